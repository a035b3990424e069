/*
 * Combines result files: a small-variant VCF with an SV VCF, or a set of partial outputs.
 * mergeSvRecords loads the passing SV records into a queue, streams the small variants past it and
 * writes both in reference order, dropping small variants that overlap the mask of a neighbouring
 * SV record. Both inputs go through MergeInput, which hands lines to parseMergedRecord and throws
 * when they are out of order. Records keep their text, and parsing supplies the coordinates and
 * filter result. Inputs are checked for read errors before the writer is closed, and temporaries
 * are removed last.
 */
#include "algo/onco/sv/SvOutputMerge.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/BGZFHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/GVCFWriter.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/merge_sorted_vcfs.h"

namespace {

// The integer at the start of text, or an error naming where.
int64_t leadingInteger(const char* text, const std::string& where)
{
    int64_t v = 0;
    const char* end = text + std::strlen(text);
    // Parsing stops at the first character that is not part of the number, so "-50,50" gives -50.
    // No digits, or a value beyond 32 bits, is an error.
    const auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || v < INT32_MIN || v > INT32_MAX)
        throw RuntimeError("bad number in " + where);
    return v;
}

// Saturates instead of wrapping, so a mask end pushed past the 32-bit range does not turn
// negative.
int32_t clampToInt(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Reads one line of any length, line end included; false at the end of
// the stream. A failed read is left for the caller's error check.
bool readLine(IOHandle* in, std::string& line)
{
    line.clear();
    char buf[65536];
    for (;;) {
        // A line longer than the buffer arrives in pieces that are joined; a last line without a
        // line end is returned as it is.
        const int64_t n = in->read_until(buf, sizeof buf, '\n');
        if (n <= 0)
            return !line.empty();
        line.append(buf, static_cast<size_t>(n));
        if (line.back() == '\n')
            return true;
    }
}

// A data line read from one input, checked for reference order.
class MergeInput {
public:
    MergeInput(const std::string& algo, const std::string& path) : algo_(algo), path_(path)
    {
        in_.reset(openIOHandleGz(path.c_str(), "r"));
        if (!in_)
            throw RuntimeError("Failed to open file " + path + ", " + std::strerror(errno));
    }

    // The header, then back to the start: data lines are counted from the
    // first line of the file.
    void readHeader(VCFHeader& header)
    {
        if (!header.read(in_.get()) || in_->error())
            throw RuntimeError(algo_ + ": " + path_ + " has no valid VCF header");
        // After the rewind the header lines come by again, which is why next() skips those
        // starting with '#'.
        if (in_->seek(0, SEEK_SET) < 0)
            throw RuntimeError(algo_ + ": cannot rewind " + path_ + ", " + in_->strerror());
    }

    // The next data line as a record; false at the end.
    bool next(MergedRecord& record, bool& pass, const std::map<std::string, int>& contigMap, int32_t extension)
    {
        while (readLine(in_.get(), line_)) {
            ++lineNo_;
            if (line_[0] == '#')
                continue;
            // The text is copied to the output as it is, so without this a following record would
            // run on in the same line.
            if (line_.back() != '\n')
                line_ += '\n';
            const std::string where = path_ + " line " + std::to_string(lineNo_);
            pass = parseMergedRecord(record, line_, contigMap, extension, where);
            // Equal starts are allowed. Records that fail their filter are checked too, since
            // acting on pass is left to the caller.
            if (record.contig < lastContig_ || (record.contig == lastContig_ && record.start < lastStart_))
                throw RuntimeError(algo_ + ": records out of order in " + where);
            lastContig_ = record.contig;
            lastStart_ = record.start;
            return true;
        }
        return false;
    }

    // Reports a read error, then closes.
    void close()
    {
        // readLine treats a failed read as the end of the stream, so without this check a
        // truncated input would look complete.
        if (in_->error())
            throw RuntimeError(algo_ + ": " + in_->strerror());
        const int rc = in_->close();
        (void)rc;
    }

    const std::string& path() const { return path_; }

private:
    std::string algo_;
    std::string path_;
    std::unique_ptr<IOHandle> in_;
    std::string line_;
    uint64_t lineNo_ = 0;
    // Lower than a real contig index, so the first record passes the order check.
    int32_t lastContig_ = -1;
    int32_t lastStart_ = 0;
};

bool sameSamples(const VCFHeader& a, const VCFHeader& b)
{
    return a.samples == b.samples;
}

// Formats the names for the error message, as in "(a, b)"; no samples give "()".
std::string sampleList(const VCFHeader& h)
{
    std::string s;
    for (const std::string& name : h.samples)
        s += (s.empty() ? "" : ", ") + name;
    return "(" + s + ")";
}

// Masked by an SV record: same contig and overlapping its mask interval.
bool maskedBy(const MergedRecord& snv, const MergedRecord& sv)
{
    // Both intervals are half-open: a variant at [100, 101) is not masked by [90, 100).
    return snv.contig == sv.contig && snv.start < sv.maskEnd && sv.maskStart < snv.end;
}

} // namespace

// Gives the 0-based half-open interval in which an SV record hides small variants. An IMPRECISE
// record starting at 999 with END=2000, CIPOS=-50,50 and CIEND=-20,30 and an extension of 10 gives
// [939, 2040).
std::pair<int32_t, int32_t> svMaskInterval(const VCFCache::Event& event, int32_t extension)
{
    const std::string where = std::string(event.chrom()) + ":" + std::to_string(event.start + 1);
    int64_t maskStart = event.start;
    int64_t maskEnd = event.end;
    const char* info = event.has(VCFCache::Event::INFO) ? event.column(VCFCache::Event::INFO) : "";
    for (const char* p = info; *p;) {
        // Tested at the start of an INFO entry, so the END inside CIEND= is not taken for it. END
        // is 1-based and inclusive, which equals a 0-based exclusive end and needs no adjustment.
        if (std::strncmp(p, "END=", 4) == 0) {
            maskEnd = leadingInteger(p + 4, where);
            break;
        }
        const char* semi = std::strchr(p, ';');
        if (!semi)
            break;
        p = semi + 1;
    }
    if (std::strstr(info, "IMPRECISE")) {
        // The outer edges of the uncertainty count: the first CIPOS value here and the second
        // CIEND value below.
        if (const char* cipos = std::strstr(info, "CIPOS="))
            maskStart = std::max<int64_t>(0, maskStart + leadingInteger(cipos + 6, where));
        if (const char* ciend = std::strstr(info, "CIEND="))
            if (const char* comma = std::strchr(ciend, ','))
                maskEnd = std::max<int64_t>(0, maskEnd + leadingInteger(comma + 1, where));
    }
    maskStart = maskStart - extension > 0 ? maskStart - extension : 0;
    maskEnd += extension;
    return {clampToInt(maskStart), clampToInt(maskEnd)};
}

// Fills record from one line and returns whether its FILTER is "." or PASS. An extension of -1
// means no mask is wanted and leaves the mask fields as they were. Malformed lines and unknown
// contigs throw, naming the place given in where.
bool parseMergedRecord(MergedRecord& record, const std::string& line, const std::map<std::string, int>& contigMap,
                       int32_t extension, const std::string& where)
{
    record.line = line;
    // Parsing works on a copy without the line end, so record.line keeps the input text for
    // writing.
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    VCFCache::Event ev;
    if (ev.parse(text.data()) != 0 || ev.start < 0 || !ev.has(VCFCache::Event::INFO))
        throw RuntimeError("malformed record in " + where);
    const auto it = contigMap.find(ev.chrom());
    if (it == contigMap.end())
        throw RuntimeError("contig " + std::string(ev.chrom()) + " is not in the reference, in " + where);
    record.contig = it->second;
    record.start = ev.start;
    record.end = ev.end;
    if (extension != -1) {
        const auto [lo, hi] = svMaskInterval(ev, extension);
        record.maskStart = lo;
        record.maskEnd = hi;
    }
    const char* filter = ev.column(VCFCache::Event::FILTER);
    return std::strcmp(filter, ".") == 0 || std::strcmp(filter, "PASS") == 0;
}

void writeMergedRecord(const MergedRecord& record, VCFWriter& writer, int32_t& currentContig,
                       const std::vector<Contig>& contigs)
{
    // The writer is told of a contig before its first record. currentContig belongs to the caller
    // and starts at -1, so the first record begins a contig as well.
    if (record.contig != currentContig) {
        writer.beginContig(contigs[record.contig].name);
        currentContig = record.contig;
    }
    const int64_t n = static_cast<int64_t>(record.line.size());
    if (writer.out()->write(record.line.data(), record.line.size()) != n)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", writer.name().c_str(),
                                         writer.path().c_str(), writer.out()->strerror()));
    writer.indexRecord(static_cast<uint32_t>(record.start), static_cast<uint32_t>(record.end));
}

// Removes the file first, then companions chosen by suffix: x.vcf.gz leads to x.vcf.gz.tbi. The
// first name that cannot be removed ends the loop without an error.
void removeFileWithIndex(const std::string& path)
{
    static const struct {
        const char* suffix;
        const char* companion;
    } kCompanions[] = {{".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
                       {".vcf", ".idx"}, {".gvcf", ".idx"},  {".gz", ".tbi"}};
    std::vector<std::string> names{path};
    for (const auto& c : kCompanions) {
        const size_t n = std::strlen(c.suffix);
        if (path.size() >= n && path.compare(path.size() - n, n, c.suffix) == 0)
            names.push_back(path + c.companion);
    }
    for (const std::string& name : names)
        if (std::remove(name.c_str()) != 0)
            return;
}

void mergeSvRecords(const SvMergeJob& job)
{
    MergeInput snv(job.algoName, job.snvVcfPath);
    MergeInput sv(job.algoName, job.svVcfPath);

    VCFHeader header, svHeader;
    snv.readHeader(header);
    sv.readHeader(svHeader);
    if (!sameSamples(header, svHeader))
        throw RuntimeError(job.algoName + ": the samples of " + job.snvVcfPath + " " + sampleList(header) +
                           " differ from those of " + job.svVcfPath + " " + sampleList(svHeader));
    // Only the meta lines join: the samples are already the same, and the
    // contigs are the small-variant file's.
    VCFHeader meta = svHeader;
    meta.samples.clear();
    meta.definitions.erase("contig");
    std::vector<int> unused;
    header.merge(meta, unused);

    std::vector<Contig> contigs;
    std::map<std::string, int> contigMap;
    // These indices order the records of both inputs and look up the contig name when a record is
    // written.
    job.reference->getContigs(contigs, contigMap);

    VCFWriter writer(job.algoName);
    writer.open(job.outputPath);
    writer.writeHeader(header);

    std::deque<MergedRecord> queue;
    {
        MergedRecord r;
        bool pass = false;
        // SV records are held in memory and need a passing filter. Small variants are read one at
        // a time below and written whatever their FILTER says.
        while (sv.next(r, pass, contigMap, job.maskExtension))
            if (pass)
                queue.push_back(r);
    }
    std::stable_sort(queue.begin(), queue.end(), [](const MergedRecord& a, const MergedRecord& b) {
        if (a.contig != b.contig)
            return a.contig < b.contig;
        return static_cast<uint32_t>(a.start) < static_cast<uint32_t>(b.start);
    });

    MergedRecord prev; // contig -1, [0, 0)
    // prev and next are the SV records around the reading position. With SVs A and B they go from
    // (none, A) to (A, B) once A is written and stay so after B, so later small variants are still
    // tested against both.
    MergedRecord next = queue.empty() ? prev : queue.front();
    auto masked = [&](const MergedRecord& r) {
        // An extension of 0 turns masking off altogether; it does not mean masking the bare SV
        // interval.
        return job.maskExtension != 0 && (maskedBy(r, prev) || maskedBy(r, next));
    };

    int32_t current = -1;
    MergedRecord small;
    bool pass = false;
    bool haveSmall = snv.next(small, pass, contigMap, -1);
    while (haveSmall && !queue.empty()) {
        const MergedRecord& head = queue.front();
        // The comparison is strict, so on equal starts the SV record goes first.
        const bool smallFirst = small.contig < head.contig ||
                                (small.contig == head.contig &&
                                 static_cast<uint32_t>(small.start) < static_cast<uint32_t>(head.start));
        if (smallFirst) {
            if (!masked(small))
                writeMergedRecord(small, writer, current, contigs);
            haveSmall = snv.next(small, pass, contigMap, -1);
        } else {
            writeMergedRecord(head, writer, current, contigs);
            // head refers to this queue entry, so it has to be written before the move empties it
            // and must not be used after the pop.
            MergedRecord written = std::move(queue.front());
            queue.pop_front();
            if (!queue.empty()) {
                prev = std::move(written);
                next = queue.front();
            }
        }
    }
    // At most one of these two loops has work, as the main loop ends when either input runs out.
    for (; haveSmall; haveSmall = snv.next(small, pass, contigMap, -1))
        if (!masked(small))
            writeMergedRecord(small, writer, current, contigs);
    for (const MergedRecord& r : queue)
        writeMergedRecord(r, writer, current, contigs);
    // A failed read leaves no output: the writer is closed only after.
    snv.close();
    sv.close();
    writer.close();

    // Reached after the output is closed, so an exception above leaves the input files in place.
    // Below, a file whose Named flag is set is kept.
    if (job.keepTemporaries)
        return;
    if (!job.snvNamed && !job.snvVcfPath.empty())
        removeFileWithIndex(job.snvVcfPath);
    removeFileWithIndex(job.svVcfPath);
    if (!job.dataNamed && !job.svDataPath.empty())
        removeFileWithIndex(job.svDataPath);
    if (!job.mateNamed && !job.svMatePath.empty())
        removeFileWithIndex(job.svMatePath);
}

// Mode 1 joins the pieces through GVCFWriter in the listed order; other modes go to
// merge_sorted_vcfs with the header and first contig group of the first file.
void mergePartialOutputs(int mode, const std::string& algoName, const std::vector<std::string>& files,
                         const std::string& outputPath)
{
    if (files.empty())
        throw InvalidArgument(algoName + ": no partial files for merge");
    if (mode == 1) {
        GVCFWriter writer(algoName, GenomeIndex::Param());
        writer.open(outputPath);
        for (const std::string& path : files)
            writer.merge(path);
        writer.close();
        return;
    }
    const std::string& first = files.front();
    VCFHeader header;
    readHeaderFile(first, header);
    const auto groups = header.getContigs();
    std::fprintf(stderr, "hdr contig set size %d\n", static_cast<int>(groups.size()));
    // Has to come before groups.begin() is dereferenced below, which is not allowed on an empty
    // container.
    if (groups.empty())
        throw RuntimeError(algoName + ": " + first + " has no contig lines in its header");
    merge_sorted_vcfs(algoName, groups.begin()->second, files, outputPath, &header, 1, nullptr);
}
