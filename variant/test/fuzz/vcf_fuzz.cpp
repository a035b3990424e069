// VCF files as the program reads a user's: the header with its lookups, the
// indexer that indexes the file in place, then the region cache over the
// file walking every contig with each line parsed into a record. Plain text
// is also copied to bgzip with a tabix index and read back through that;
// input that is gzip data already is taken as a .vcf.gz.

#include "fuzz_util.h"
#include "vcf_fuzz_util.h"

#include <cstring>
#include <string>
#include <vector>

#include "readdata/VCFHeader.h"
#include "readdata/IOHandle.h"
#include "readdata/vcf_copy_index.h"

namespace {

void touchHeader(const uint8_t* data, size_t size)
{
    MemoryIOHandle in(data, static_cast<int64_t>(size));
    VCFHeader h;
    h.read(&in);
    size_t sum = 0;
    unsigned cursor = 0;
    while (const char* m = h.getMeta(nullptr, cursor))
        sum += strlen(m);
    cursor = 0;
    while (const char* m = h.getMeta("source", cursor))
        sum += strlen(m);
    for (const char* kind : {"INFO", "FORMAT", "FILTER", "ALT", "contig"}) {
        cursor = 0;
        while (VCFHeader::Definition* d = h.findDefinition(kind, nullptr, cursor)) {
            const char *number = nullptr, *type = nullptr, *description = nullptr;
            if (h.getInfo(d->id.c_str(), number, type, description) ||
                h.getFormat(d->id.c_str(), number, type, description))
                sum += (number ? strlen(number) : 0) + (type ? strlen(type) : 0) +
                       (description ? strlen(description) : 0);
        }
    }
    for (const auto& g : h.getContigs())
        for (const Contig& c : g.second)
            sum += strlen(c.name) + static_cast<uint32_t>(c.length);
    VCFHeader merged = h;
    std::vector<int> indexMap;
    merged.merge(h, indexMap);
    merged.uniquifySamples();
    sum += merged.text().size();
    fuzz::sink(static_cast<int64_t>(sum));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    touchHeader(data, size);

    const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    std::string path = fuzz::writeScratch(gz ? ".vcf.gz" : ".vcf", data, size);
    fuzz::removeIndexes(path);
    VcfIndexCaller caller;
    caller.name = "fuzz";
    fuzz::expectCleanRefusal([&] {
        indexVcfFile(caller, path.c_str(), nullptr);
        fuzz::readIndexedVcf(path);
    });
    if (!gz) {
        std::string copy = fuzz::scratchPath("-copy.vcf.gz");
        fuzz::removeIndexes(copy);
        fuzz::expectCleanRefusal([&] {
            indexVcfFile(caller, path.c_str(), copy.c_str());
            fuzz::readIndexedVcf(copy);
        });
        unlink(copy.c_str());
        fuzz::removeIndexes(copy);
    }
    fuzz::removeIndexes(path);
    return 0;
}
