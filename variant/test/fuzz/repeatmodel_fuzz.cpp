// The repeat model DravolinHP reads (repeat_model / pcr_indel_model): the
// whole file as text, built into the per-class table, then every class's
// row looked up for reads of a few lengths, as the genotyper does.

#include "fuzz_util.h"
#include "algo/vcall/hifihp/RepeatGenotyper.h"
#include "algo/vcall/hifihp/RepeatModelTable.h"
#include "readdata/IOHandle.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".model.txt", data, size);
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    std::string text;
    if (!in || !readRest(*in, text, 4096))
        std::abort();
    fuzz::expectCleanRefusal([&] {
        RepeatModelTable table;
        loadRepeatModelTable(text, "DravolinHP", table);
        std::vector<double> matrix;
        for (const auto& [key, row] : table) {
            const int count = repeatKeyCount(key);
            const int unitLength = repeatKeyUnitLength(key);
            if (count < 1 || unitLength < 1 || unitLength > kMaxRepeatKeyUnit ||
                row.size() != 3 * static_cast<size_t>(count) || repeatKeyUnit(key).size() != size_t(unitLength))
                std::abort();
            const std::vector<int32_t> alleles = {count * unitLength, (count + 1) * unitLength};
            const std::vector<int32_t> observed = {0, count * unitLength, 3 * count * unitLength + 1};
            const std::vector<int32_t> quals = {0, 30, 60};
            repeatReadLikelihoods(table, repeatKeyUnitKey(key), unitLength, alleles, observed, quals, 0.01,
                                  matrix);
            if (matrix.size() != observed.size() * alleles.size())
                std::abort();
        }
    });
    return 0;
}
