// Partial VCF and GVCF outputs of sharded runs joined as a --merge run does:
// each file's index loaded, its header checked against the first file's,
// its records copied by the index's offsets and, for a GVCF, the reference
// blocks left open at its edges ("#FGQB" lines) joined with the next file's.
// The first byte picks the writer (bit 0: GVCF) and the kind of files
// (bit 1: bgzip with .tbi, else plain with .idx); the rest holds up to two
// partial files, each its data then its index, cut at the split line.

#include "fuzz_util.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "readdata/GVCFWriter.h"
#include "readdata/VCFWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool gvcf = data[0] & 1;
    const bool bgzip = data[0] & 2;
    const auto chunks = fuzz::splitInput(data + 1, size - 1, 4);
    const char* ext = bgzip ? ".vcf.gz" : ".vcf";
    const std::string idx = bgzip ? ".tbi" : ".idx";
    std::string parts[2];
    for (int k = 0; k < 2; ++k) {
        const std::string suffix = std::to_string(k) + ext;
        parts[k] = fuzz::writeScratch(suffix.c_str(), chunks[2 * k]);
        fuzz::writeScratch((suffix + idx).c_str(), chunks[2 * k + 1]);
    }
    const std::string out = fuzz::scratchPath((std::string("-merged") + ext).c_str());
    fuzz::expectCleanRefusal([&] {
        std::unique_ptr<VCFWriter> writer;
        if (gvcf)
            writer = std::make_unique<GVCFWriter>("fuzz", GenomeIndex::Param());
        else
            writer = std::make_unique<VCFWriter>("fuzz", GenomeIndex::Param());
        writer->open(out);
        // An empty second data file stands for a run of one file.
        writer->merge(parts[0]);
        if (!chunks[2].empty())
            writer->merge(parts[1]);
        writer->close();
    });
    unlink(out.c_str());
    unlink((out + idx).c_str());
    return 0;
}
