// A het-site file given as the tumor's sites (tumor_het): read it, and when
// it is accepted write it back and read that again: the same records.

#include "fuzz_util.h"
#include "algo/cnv/HetPileup.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeScratch(".het", data, size);
    std::vector<HetPileup> sites;
    try {
        sites = readHetPileupFile(path);
    } catch (const std::exception&) {
        return 0;
    }
    for (const HetPileup& s : sites)
        if (s.refCount < 0 || s.altCount < 0 || s.refCount + s.altCount == 0)
            std::abort();
    const std::string again = fuzz::scratchPath(".again.het");
    FILE* f = std::fopen(again.c_str(), "w");
    if (!f || !writeHetPileups(f, sites, true) || std::fclose(f) != 0)
        std::abort();
    // Contig names with a tab, a newline or a NUL do not survive; those
    // that do must read back the same.
    for (const HetPileup& s : sites)
        if (s.contig.find_first_of(std::string_view("\t\n\0", 3)) != std::string::npos ||
            s.contig.rfind("CONTIG", 0) == 0 ||
            s.contig.empty() || s.contig[0] == '#')
            return 0;
    if (readHetPileupFile(again) != sites)
        std::abort();
    return 0;
}
