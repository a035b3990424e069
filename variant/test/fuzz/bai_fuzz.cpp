// BAI indexes: loaded beside a small fixed BAM (three contigs, records on
// each and an unmapped tail), queried for a few regions, then walked with a
// region cursor, which seeks to the chunks the index gives.

#include "fuzz_util.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Feeds arbitrary bytes to the BAI reader as the index of a BAM whose contents never change. The
// first input builds that BAM, and each input then overwrites the index file next to it. The same
// index object is first queried directly with fixed windows, then handed to a BAM handle whose
// cursor reads records through it. The name and length tables here are parallel, and a position in
// them is the tid used by records and windows.
const char* const kNames[] = {"chr1", "chr2", "chr3"};
const uint32_t kLengths[] = {200000, 50000, 1000};

bam_hdr_t* fixedHeader()
{
    auto* h = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
    const char text[] = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n"
                        "@SQ\tSN:chr2\tLN:50000\n@SQ\tSN:chr3\tLN:1000\n"
                        "@RG\tID:rg\tSM:s\n";
    // The length leaves out the terminating NUL, while the allocation and copy below include it,
    // so the text is also a valid C string.
    h->l_text = sizeof text - 1;
    h->text = static_cast<char*>(std::malloc(sizeof text));
    std::memcpy(h->text, text, sizeof text);
    h->n_targets = 3;
    h->target_name = static_cast<char**>(std::calloc(3, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(3, sizeof(uint32_t)));
    // Names and lengths must agree with the @SQ lines in the text above, in the same order.
    for (int i = 0; i < 3; ++i) {
        h->target_name[i] = strdup(kNames[i]);
        h->target_len[i] = kLengths[i];
    }
    return h;
}

// Written once per process by our own writer; the index under test sits
// beside it.
const std::string& fixedBam()
{
    static const std::string path = [] {
        std::string p = fuzz::scratchPath(".fixed.bam");
        bam_hdr_t* hdr = fixedHeader();
        BAMImpl out(p.c_str());
        out.open("w");
        out.setHeader(hdr);
        if (out.writeHeader() < 0)
            std::abort();
        bam1_t* r = bam1_init();
        const char seq[] = "ACGTACGTAC";
        const uint8_t qual[10] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
        const uint32_t cigar[1] = {bam_cigar_gen(10, BAM_CMATCH)};
        int serial = 0;
        // A negative tid makes an unmapped record: flag set, no CIGAR operation, end equal to
        // start. Otherwise the end is pos + 10, matching the single 10M operation.
        auto put = [&](int32_t tid, int32_t pos) {
            char name[16];
            int n = std::snprintf(name, sizeof name, "r%d", serial++);
            bool mapped = tid >= 0;
            if (bam1_set(r, name, n, mapped ? 0 : BAM_FUNMAP, tid, pos, mapped ? pos + 10 : pos,
                         mapped ? 60 : 0, mapped ? 1 : 0, cigar, -1, -1, 0, 10, seq, qual, 0,
                         nullptr) < 0 ||
                out.writeRecord(r) < 0)
                std::abort();
        };
        // Positions must ascend, as the header declares coordinate order. The read at 16380 ends
        // at 16390, so it crosses the 16384 boundary of BAI's linear index; the one at 199990 ends
        // exactly at the contig's length.
        for (int32_t pos : {0, 5, 100, 16380, 20000, 40000, 70000, 150000, 199990})
            put(0, pos);
        for (int32_t pos : {10, 30000, 49990})
            put(1, pos);
        put(2, 500);
        for (int k = 0; k < 3; ++k)
            put(-1, -1);
        bam1_destroy(r);
        if (out.close() < 0)
            std::abort();
        bam_hdr_destroy(hdr);
        std::free(hdr);
        return p;
    }();
    return path;
}

struct Window {
    int32_t tid, beg, end;
};
// Includes a tid past the last contig (3), a negative start and a range beyond the end of chr1.
const Window kWindows[] = {{0, 0, 200000}, {0, 90, 110},   {0, 16000, 17000}, {0, 150000, 150010},
                           {1, 0, 50000},  {1, 29000, 31000}, {2, 0, 1000},   {3, 0, 10},
                           {0, -5, 3},     {0, 500000, 600000}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& bam = fixedBam();
    fuzz::writeScratch(".fixed.bam.bai", data, size);
    fuzz::expectCleanRefusal([&] {
        auto* index = new BamIndex(bam.c_str(), "0");
        std::unique_ptr<BamIndexBase> owned(index);
        std::vector<Chunk> chunks;
        for (const Window& w : kWindows) {
            chunks.clear();
            index->query2(w.tid, w.beg, w.end, chunks);
        }
        (void)BamIndex::unmappedOffset(*index, 0);
        (void)BamIndex::unmappedOffset(*index, 1);
        (void)index->countReads();

        std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, false));
        if (!h->getHeader())
            return;
        // Ownership leaves the unique_ptr here, so the direct queries have to come before this
        // point.
        h->setIndex(owned.release());
        // Windows in order along the genome, as the shard walkers ask them;
        // each cursor drains its window.
        std::shared_ptr<BAMHandle::FetchState> fs = h->newFetchState();
        // A refusal ends the walk, as it ends the program's.
        int budget = 1000;
        for (const Window& w : kWindows) {
            // Negative starts are exercised only by the direct queries above.
            if (w.beg < 0)
                continue;
            fs->fetch(w.tid, w.beg, w.end, w.beg);
            while (fs->cur) {
                if (--budget < 0)
                    return;
                fs->next();
            }
        }
        fs->fetch(-1, 0, 0, 0);
        while (fs->cur && --budget > 0)
            fs->next();
    });
    return 0;
}
