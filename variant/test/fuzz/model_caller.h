#ifndef VARIANT_TEST_FUZZ_MODEL_CALLER_H
#define VARIANT_TEST_FUZZ_MODEL_CALLER_H

// A caller over the VariantCallAlgo base that takes --model as a real caller
// does, without a reference or reads.

#include <string>

#include "algo/AlgoContext.h"
#include "algo/VariantCallAlgo.h"
#include "base/OptionParser.h"

namespace fuzz {

class ModelCaller : public VariantCallAlgo {
public:
    explicit ModelCaller(AlgoContext& ctx) : VariantCallAlgo(ctx, "Haplotyper") {}
    Algo::Engine* createEngine(AlgoContext&) override { return nullptr; }
};

// Tuning options with and without values, and options that name files.
inline const OptionDef* modelOptions()
{
    static const OptionDef kOptions[] = {
        {"emit_conf", 1, 0, "Emit confidence"},
        {"emit_mode", 1, 0, "Emit mode"},
        {"call_conf", 1, 'c', "Call confidence"},
        {"phasing", 2, 0, "Phasing"},
        {"trim", 0, 'x', "Trim"},
        {"dbsnp", 1, 'd', "dbSNP file"},
        {"split_by_sample", 1, 0, "Split groups"},
        {nullptr, 0, 0, nullptr},
    };
    return kOptions;
}

} // namespace fuzz

#endif
