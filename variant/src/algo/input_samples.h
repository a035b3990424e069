#ifndef VARIANT_ALGO_INPUT_SAMPLES_H
#define VARIANT_ALGO_INPUT_SAMPLES_H

#include <string>
#include <vector>

struct AlgoContext;

// The sample names of the run's merged read-input header, in input order;
// empty without read inputs. Kept apart so that VCF-side code need not see
// the BAM headers.
std::vector<std::string> inputSampleNames(const AlgoContext& ctx);

#endif
