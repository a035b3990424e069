// BAM files as the walkers read them: opened by path, the header read and
// merged (contigs, read groups, text), every record read, checked and
// dumped as text with its aux fields.
//
// An input is read as the file it is; one that is not gzip data is also
// read as the uncompressed content of a BAM file, compressed here first, so
// that mutations reach the header and records past the block checksums.

#include "fuzz_util.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/bam_record.h"
#include "readdata/BGZFHandle.h"

#include <memory>
#include <vector>

namespace {

struct RecordFree {
    void operator()(bam1_t* r) const { bam1_destroy(r); }
};

void touchRecord(const bam1_t* r, const bam_hdr_t* hdr, const BamHeader* merged)
{
    static char text[1 << 16];
    const char* const* names = hdr ? hdr->target_name : nullptr;
    int count = hdr ? hdr->n_targets : 0;
    bam1_text(r, text, sizeof text, 0, names, count);
    bam1_text(r, text, sizeof text, 2, names, count);
    (void)bam1_read_marks(r);
    (void)bam1_calc_end(r);
    thread_local std::vector<const uint8_t*> fields;
    bam1_aux_list(r, fields);
    for (const uint8_t* f : fields) {
        const uint8_t* s = f + 2;
        (void)bam1_aux2i(s);
        (void)bam1_aux2f(s);
        (void)bam1_aux2d(s);
        (void)bam1_aux2A(s);
        (void)bam1_aux_format(text, sizeof text, f);
    }
    if (const uint8_t* nm = bam1_aux_find(r, "NM"))
        (void)bam1_aux2i(nm);
    if (merged)
        fuzz::expectCleanRefusal([&] { (void)merged->getReadGroup(r, 0); });
}

void readBam(const std::string& path)
{
    fuzz::expectCleanRefusal([&] {
        std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), nullptr, false));
        const bam_hdr_t* hdr = h->getHeader();
        if (!hdr)
            return;
        std::unique_ptr<BamHeader> merged;
        fuzz::expectCleanRefusal([&] {
            std::vector<BAMHandle*> inputs{h.get()};
            merged = std::make_unique<BamHeader>(inputs, nullptr);
        });
        bam1_t* raw = nullptr;
        for (;;) {
            int n = h->readRecord(raw);
            if (n <= 0)
                break;
            (void)h->validRecord(raw);
            touchRecord(raw, hdr, merged.get());
        }
        std::unique_ptr<bam1_t, RecordFree> rec(raw);
        (void)h->errorMessage();
        (void)h->close(); // a reader: only that it does not crash matters
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readBam(fuzz::writeScratch(".bam", data, size));
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b)
        return 0;
    std::string path = fuzz::scratchPath(".wrapped.bam");
    BGZFHandle z(openIOHandle(path.c_str(), "w"), 1);
    if (z.write(data, size) != static_cast<int64_t>(size) || z.close() != 0)
        std::abort();
    readBam(path);
    return 0;
}
