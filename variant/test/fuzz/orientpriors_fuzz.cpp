// The orientation prior table reader on any bytes: it refuses by exception,
// and a table it takes holds twelve priors for every key it read, with the
// logs of exactly those priors.

#include "fuzz_util.h"
#include "algo/onco/orientation/OrientationBiasModel.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".tsv", data, size);
    OrientationBiasModel model;
    fuzz::expectCleanRefusal([&] {
        model.readPriorTable(path, "T");
        if (model.priors.size() != model.logPriors.size())
            std::abort();
        model.initDistributions();
        for (const auto& [key, p] : model.priors) {
            const StateValues& lp = model.logPriors.at(key);
            for (int s = 0; s < kOrientationStates; ++s) {
                const double want = std::log(p[s]);
                if (std::isnan(want) ? !std::isnan(lp[s]) : want != lp[s])
                    std::abort();
            }
        }
    });
    return 0;
}
