/*
 * Puts BAM records into a fixed order through a heap and writes them out as the caller's position
 * advances. A shard writer collects records with push, releases them with flush and drains the
 * rest in close; the main writer then reads each shard file back in merge. The last region seen,
 * kept in lastTid and lastRegionEnd, decides which leading records of the next file are dropped,
 * so files must be merged in shard order. A writer must be open before records are flushed, merged
 * or closed.
 */
#include "algo/vcall/HapBamWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/BamWriter.h"
#include "readdata/HeaderSpec.h"
#include "readdata/bam_record.h"

namespace {

struct RecordFree {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};

[[noreturn]] void writeFailed(const ReadWriter* w)
{
    throw RuntimeError(ERRMSG_FORMAT("Failed to write to %s: %s\n", w->path().c_str(),
                                     w->errorMessage()));
}

// The numbers of a "A<start>_<end>..." region tag.
int64_t regionStart(const char* aiStr)
{
    return std::strtoll(aiStr + 1, nullptr, 10);
}

// For a tag beginning "A100_250", regionStart gives 100 and this gives 250. The separator is
// required.
int64_t regionEnd(const char* aiStr)
{
    const char* sep = std::strchr(aiStr, '_');
    VASSERT(sep);
    return std::strtoll(sep + 1, nullptr, 10);
}

} // namespace

bool HapBamWriter::recordAfter(const bam1_t* a, const bam1_t* b)
{
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    if (x.tid != y.tid)
        return x.tid > y.tid;
    // Compared as unsigned, a position of -1 sorts after all real positions on the same reference.
    if (x.pos != y.pos)
        return static_cast<uint32_t>(x.pos) > static_cast<uint32_t>(y.pos);
    const int sx = x.flag & BAM_FREVERSE, sy = y.flag & BAM_FREVERSE;
    if (sx != sy)
        return sx > sy;
    // The remaining fields only break ties, so that output does not depend on the order in which
    // records were pushed.
    const int n = std::strcmp(bam1_qname(a), bam1_qname(b));
    if (n != 0)
        return n > 0;
    if (x.flag != y.flag)
        return x.flag > y.flag;
    if (x.mapq != y.mapq)
        return x.mapq > y.mapq;
    if (x.mtid != y.mtid)
        return x.mtid > y.mtid;
    if (x.mpos != y.mpos)
        return static_cast<uint32_t>(x.mpos) > static_cast<uint32_t>(y.mpos);
    return x.isize > y.isize;
}

HapBamWriter::HapBamWriter(const BamHeader* inputHeader, HeaderSpec& spec, const Options& options)
    : options(options)
{
    // The caller's spec is modified here: a missing input header is filled in and the read groups
    // are replaced before the header is built.
    if (inputHeader) {
        if (!spec.inputHeader)
            spec.inputHeader = inputHeader;
        if (spec.rgLines != inputHeader->rgLines)
            spec.rgLines = inputHeader->rgLines;
    }
    header = buildOutputHeader(spec);
}

// The header pointer is shared, not copied. The main writer frees it, so it must outlive its shard
// writers.
HapBamWriter::HapBamWriter(const HapBamWriter* main)
    : header(main->header), options(main->options), isShard(true)
{
}

HapBamWriter::~HapBamWriter()
{
    // Only reached with records left or a writer open when a failure cut
    // the walk short.
    for (bam1_t* b : buffer)
        bam1_destroy(b);
    delete writer;
    if (!isShard && header) {
        bam_hdr_destroy(header);
        std::free(header);
    }
}

int HapBamWriter::open(const char* path)
{
    std::unique_ptr<BamWriter> w(new BamWriter(path, options));
    // Shard files carry the header so the merge can read them as BAM; only
    // the final output is indexed (a shard index would also go to the
    // output's "output_index_file").
    w->open(path, header, true, !isShard);
    // The old writer is replaced only after the new one has opened, so an exception leaves the
    // current one in place.
    delete writer;
    writer = w.release();
    // No record has reference -2, not even an unplaced one with -1, so the first merged shard
    // loses nothing.
    lastTid = -2;
    return 0;
}

void HapBamWriter::push(bam1_t* rec)
{
    buffer.push_back(rec);
    std::push_heap(buffer.begin(), buffer.end(), recordAfter);
}

void HapBamWriter::flush(int32_t pos)
{
    // Records starting exactly at pos stay, as others at that position may still be pushed.
    while (!buffer.empty() && buffer.front()->core.pos < pos) {
        VASSERT(writer != nullptr);
        std::pop_heap(buffer.begin(), buffer.end(), recordAfter);
        // Ownership passes to a smart pointer so the record is freed even if the write fails and
        // throws.
        std::unique_ptr<bam1_t, RecordFree> rec(buffer.back());
        buffer.pop_back();
        if (writer->write(rec.get()) < 0)
            writeFailed(writer);
    }
}

void HapBamWriter::close()
{
    VASSERT(writer != nullptr);
    if (isShard)
        flush(2147483647);
    if (writer->close() < 0)
        writeFailed(writer);
    delete writer;
    writer = nullptr;
}

void HapBamWriter::merge(const char* path)
{
    VASSERT(writer != nullptr);
    std::unique_ptr<BAMHandle> in;
    try {
        in.reset(BAMHandle::create(path, nullptr, false));
    } catch (const Exception&) {
        throw RuntimeError(ERRMSG_FORMAT("Failed to read %s: %s\n", path, std::strerror(errno)));
    }
    if (in->skipHeader() < 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to read %s: %s\n", path, in->errorMessage()));

    bam1_t* raw = nullptr;
    bool skipping = true;
    bool any = false;
    int32_t tid = 0;
    int64_t end = 0;
    int r;
    // The same record is reused for each read, and is freed once after the loop or just before a
    // write failure throws.
    while ((r = in->readRecord(raw)) > 0) {
        const uint8_t* tagAI = bam1_aux_find(raw, "ZH");
        VASSERT(tagAI);
        const char* aiStr = bam1_aux2Z(tagAI);
        VASSERT(aiStr);
        VASSERT(*aiStr == 'A');
        any = true;
        tid = raw->core.tid;
        end = regionEnd(aiStr);
        // Only the leading records are tested. With a previous end of 500, a region 450_700 is
        // dropped; a region starting at 500 is kept and ends the skipping for the rest of the
        // file.
        if (skipping && raw->core.tid == lastTid) {
            // The previous shard assembled this region already. A region
            // that starts there but reaches past it goes too: its records
            // can start before ones already written, and the output must
            // stay sorted.
            if (regionStart(aiStr) < lastRegionEnd)
                continue;
            skipping = false;
        }
        if (writer->write(raw) < 0) {
            bam1_destroy(raw);
            writeFailed(writer);
        }
    }
    bam1_destroy(raw);
    if (r < 0 || in->errorCode() != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to read %s: %s\n", path, in->errorMessage()));
    // An empty shard leaves the remembered region alone, so the next file is still compared with
    // the last one that held records.
    if (any) {
        lastTid = tid;
        lastRegionEnd = static_cast<int32_t>(end);
    }
    removeTempFile(path);
    // A part read to its end: closing it cannot lose anything written.
    (void)in->close();
}
