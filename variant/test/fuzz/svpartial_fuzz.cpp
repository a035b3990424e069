// The SV data and mate files of a sharded somatic run joined as its
// --merge_sv_data run does: the contig list from the first file's header,
// then up to three files' records merged by position into one indexed
// output. The files are cut at the split line; a missing one is left out.

#include "fuzz_util.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "algo/onco/sv/SvOutputMerge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto chunks = fuzz::splitInput(data, size, 3);
    std::vector<std::string> files;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (k > 0 && chunks[k].empty())
            break;
        const std::string suffix = std::to_string(k) + ".data.vcf";
        files.push_back(fuzz::writeScratch(suffix.c_str(), chunks[k]));
    }
    const std::string out = fuzz::scratchPath("-merged.data.vcf");
    fuzz::expectCleanRefusal([&] { mergePartialOutputs(2, "fuzz", files, out); });
    unlink(out.c_str());
    unlink((out + ".idx").c_str());
    return 0;
}
