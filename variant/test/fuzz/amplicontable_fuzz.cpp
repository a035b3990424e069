// Amplicon tables of the primer trimming, plain or named .gz (read through
// the BGZF layer): a table that loads holds only well-ordered amplicons
// numbered in order, and its index finds each one under both ends.

#include "fuzz_util.h"
#include "algo/primer/Amplicon.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool gz = data[0] & 1;
    const std::string path = fuzz::writeScratch(gz ? ".gz" : ".txt", data + 1, size - 1);
    fuzz::expectCleanRefusal([&] {
        std::vector<Amplicon> amplicons;
        if (!loadAmpliconTable(path.c_str(), amplicons))
            return;
        for (size_t i = 0; i < amplicons.size(); ++i) {
            const Amplicon& a = amplicons[i];
            if (a.ordinal != static_cast<int32_t>(i) || a.pcrStart > a.insertStart ||
                a.insertStart > a.insertEnd || a.insertEnd > a.pcrEnd || a.contig.empty())
                std::abort();
        }
        AmpliconIndex index;
        buildAmpliconIndex(amplicons, index);
        size_t entries = 0;
        for (const auto& [contig, positions] : index)
            entries += positions.size();
        if (entries != 2 * amplicons.size())
            std::abort();
    });
    return 0;
}
