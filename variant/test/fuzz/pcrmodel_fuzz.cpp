// A PCR indel model file (pcr_indel_model=FILE): load it, then look up the
// caps of repeats whose units and counts follow the input, and check that
// they only ever lower the qualities.

#include "fuzz_util.h"
#include "algo/vcall/IndelQualModel.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".pcr.txt", data, size);
    fuzz::expectCleanRefusal([&] {
        const IndelQualCalTable table(path);
        static const char* const units[] = {"A", "C", "AC", "AT", "ACG", "AAAT", "ACGTACGT"};
        for (size_t i = 0; i < 32; ++i) {
            const uint8_t pick = size ? data[i % size] : 0;
            const std::string unit = units[pick % 7];
            const int count = static_cast<int>(pick) - 8 + static_cast<int>(i) * 40;
            uint8_t ins = static_cast<uint8_t>(pick ^ 0x5A), del = pick;
            const uint8_t ins0 = ins, del0 = del;
            table.adjust(reinterpret_cast<const uint8_t*>(unit.data()), static_cast<int32_t>(unit.size()), count,
                         ins, del);
            if (ins > ins0 || del > del0)
                std::abort();
        }
    });
    return 0;
}
