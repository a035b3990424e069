#ifndef VARIANT_ALGO_ONCO_TUMOR_NORMAL_H
#define VARIANT_ALGO_ONCO_TUMOR_NORMAL_H

#include <cstdint>
#include <string>

struct AlgoContext;
class BamHeader;

// Set-up steps the tumor-normal callers share.

// Finds the tumor and normal sample indexes among the read groups of the
// merged input header, in header order. With detectPon the first sample
// becomes the tumor (tumorSample is renamed to it). Every sample of the
// inputs must be the tumor or the named normal; a read group without SM
// matches no name. Throws InvalidArgument, algo name first, when a sample
// is missing, doubled or left over.
void findTumorNormalSamples(const BamHeader& header, const std::string& algo, bool detectPon,
                            std::string& tumorSample, const std::string& normalSample, int& tumorIndex,
                            int& normalIndex);

// The run's region that holds the current shard: an interval, or the whole
// contig.
void currentInterval(const AlgoContext& ctx, uint32_t& from, uint32_t& to);

#endif
