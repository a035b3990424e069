// A tranches file as the recalibration's filter reads it: every tranche it
// accepts has a target in [0, 100] and a model of SNP, INDEL or BOTH, and
// the list comes back in descending target order.

#include "fuzz_util.h"

#include <cstdlib>
#include <vector>

#include "algo/vqsr/tranches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".tranches", data, size);
    fuzz::expectCleanRefusal([&] {
        const std::vector<Tranche> tranches = readTranches(path);
        for (size_t i = 0; i < tranches.size(); ++i) {
            const Tranche& t = tranches[i];
            if (!(t.targetTruthSensitivity >= 0 && t.targetTruthSensitivity <= 100))
                std::abort();
            if (t.model < RecalModel::SNP || t.model > RecalModel::BOTH)
                std::abort();
            if (i > 0 && tranches[i - 1].targetTruthSensitivity < t.targetTruthSensitivity)
                std::abort();
        }
    });
    return 0;
}
