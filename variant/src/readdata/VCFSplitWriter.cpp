/*
 * Splits temporary VCF files into a sites file and one file per sample group while they are
 * appended to the output. open() builds the group writers and the table from sample column to
 * group, writeHeader() gives each file its own sample list, and copy() reads one contig's lines in
 * chunks and sends each column to the files that need it. A running record number, carried on from
 * one copy() to the next, ties the rows of the files together. open() has to come before
 * writeHeader() and setThreadPool(), since both walk the group writers; close() finishes and frees
 * them.
 */
#include "readdata/VCFSplitWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/clamped_end.h"
#include "base/errmsg.h"
#include "readdata/VCFHeader.h"
#include "readdata/IOHandle.h"

namespace {

// The size of one read, not a limit on lines: a longer line arrives in several chunks, so copy()
// keeps its column state between reads.
const size_t kBufferSize = 65536;

inline void put(IOHandle* out, const char* data, size_t n)
{
    // A failed write leaves the handle's error set; close reports it.
    if (n)
        (void)out->write(data, n);
}

// Finds INFO's END=<digits> entry in pieces: the entry must start INFO or
// follow a ';', and its digits must end at ';', TAB or the line's end.
class EndScanner {
public:
    void reset()
    {
        // value_ is left as it is, because step() zeroes it at the first digit and it only counts
        // once found() is true.
        state_ = 0;
        found_ = false;
    }
    void feed(const char* p, size_t n)
    {
        // Stops at the first complete END entry, so a later one in the same INFO cannot replace
        // it.
        for (size_t i = 0; i < n && !found_; i++)
            step(p[i]);
    }
    // The end of the INFO column.
    void finish()
    {
        if (state_ == 5)
            found_ = true;
    }
    bool found() const { return found_; }
    uint32_t value() const { return static_cast<uint32_t>(std::min<uint64_t>(value_, UINT32_MAX)); }

private:
    void step(char c)
    {
        static const char kKey[] = "END=";
        if (state_ < 0) {
            if (c == ';')
                state_ = 0;
            return;
        }
        if (state_ < 4) {
            // For "DP=3;END=150;" the 'D' gives -1, the ';' gives 0, "END=" climbs to 4, the
            // digits build 150 in state 5 and the last ';' sets found_. A key such as "ENDX" falls
            // to -1 at the 'X'.
            state_ = c == kKey[state_] ? state_ + 1 : (c == ';' ? 0 : -1);
            return;
        }
        if (c >= '0' && c <= '9') {
            if (state_ == 4)
                value_ = 0;
            // The cap at 2^40 keeps the next multiplication by ten far from 64-bit overflow,
            // however many digits follow; value() then lowers the result to UINT32_MAX.
            value_ = std::min<uint64_t>(value_ * 10 + (c - '0'), UINT64_C(1) << 40);
            state_ = 5;
            return;
        }
        if (c == ';' && state_ == 5) {
            found_ = true;
            return;
        }
        state_ = c == ';' ? 0 : -1;
    }

    int state_ = 0; // 0 entry start, 1-4 "END=" matched so far, 5 digits, -1 other entry
    uint64_t value_ = 0;
    bool found_ = false;
};

} // namespace

VCFSplitWriter::VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param)
    : GVCFWriter(name, param)
{
}

VCFSplitWriter::~VCFSplitWriter()
{
    // close() empties this list, so only writers that were not closed through it are freed here.
    for (VCFWriter* w : groupWriters_)
        delete w;
}

void VCFSplitWriter::open(const std::string& mainPath,
                          const std::map<std::string, std::vector<int>>& groups)
{
    VCFWriter::open(mainPath);
    int32_t g = 0;
    // The map iterates in path order, and g, the position in that order, also indexes
    // groupWriters_ and groupPaths_.
    for (const auto& group : groups) {
        VCFWriter* w = new VCFWriter(name_);
        // Stored before it is opened, so that the destructor frees it if open() throws.
        groupWriters_.push_back(w);
        w->open(group.first);
        std::vector<int32_t>& smgrps = sampleGroup_;
        int largest = -1;
        for (int is : group.second) {
            VASSERT(is >= 0);
            if (smgrps.size() < static_cast<size_t>(is) + 1)
                smgrps.resize(is + 1, -1);
            // A sample column belongs to at most one group; listing it twice, even within one
            // group, trips this.
            VASSERT(smgrps[is] < 0);
            smgrps[is] = g;
            largest = std::max(largest, is);
        }
        // With groups a = {0, 2} and b = {1}, the table becomes 0, 1|kLastOfGroup, 0|kLastOfGroup.
        // The flagged column is where copy() ends that group's line.
        if (largest >= 0)
            smgrps[largest] |= kLastOfGroup;
        groupPaths_.push_back(group.first);
        g++;
    }
    recordCounter_ = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader& header)
{
    VCFHeader copy = header;
    copy.samples.clear();
    VCFWriter::writeHeader(copy);
    for (size_t g = 0; g < groupWriters_.size(); g++) {
        copy.samples.clear();
        // The test for a negative entry comes before the mask, since -1 has all bits set. Samples
        // are taken in column order, the order in which copy() writes their values.
        for (size_t s = 0; s < header.samples.size() && s < sampleGroup_.size(); s++)
            if (sampleGroup_[s] >= 0 && (sampleGroup_[s] & ~kLastOfGroup) == static_cast<int32_t>(g))
                copy.samples.push_back(header.samples[s]);
        groupWriters_[g]->writeHeader(copy);
    }
}

int VCFSplitWriter::setThreadPool(thread_coop* pool)
{
    for (VCFWriter* w : groupWriters_)
        w->setThreadPool(pool);
    return VCFWriter::setThreadPool(pool);
}

void VCFSplitWriter::copy(IOHandle* T, GenomeIndex::ContigIndex* tci)
{
    GenomeIndex::ContigIndex* ci = current_;
    VASSERT(ci->name == tci->name);
    // A group writer follows the main output's contig here, on the first copy that brings records
    // for it; beginContig() also finishes the contig it had open.
    for (VCFWriter* w : groupWriters_)
        if (!w->current() || w->current()->name != tci->name)
            w->beginContig(tci->name.c_str());

    std::vector<char> storage(kBufferSize);
    char* buf = storage.data();
    const int64_t rangeEnd = tci->currentOffset;
    bool readFailed = false, corrupt = false;
    bool lineStart = true, comment = false, fieldStart = true;
    int col = 0;
    uint32_t pos = 0;
    uint64_t refLength = 0;
    EndScanner endScan;
    char recid[32];
    int recidLength = 0;

    auto toGroups = [this](const char* d, size_t n) {
        for (VCFWriter* w : groupWriters_)
            put(w->out(), d, n);
    };
    auto sampleWriter = [this](int column) -> std::pair<VCFWriter*, bool> {
        size_t s = static_cast<size_t>(column - 9);
        if (s >= sampleGroup_.size() || sampleGroup_[s] < 0)
            return {nullptr, false};
        return {groupWriters_[sampleGroup_[s] & ~kLastOfGroup], (sampleGroup_[s] & kLastOfGroup) != 0};
    };
    // Routes part of one field. The sites file gets columns 0 to 7; the groups get CHROM, POS, a
    // "." for each of ID to FILTER, the record number as INFO, then FORMAT and their own samples.
    // A field may come in several parts, so whatever is written once per field depends on
    // fieldStart.
    auto piece = [&](const char* d, size_t n) {
        if (col <= 1) {
            put(out_, d, n);
            toGroups(d, n);
        } else if (col <= 6) {
            put(out_, d, n);
            if (fieldStart)
                toGroups(".", 1);
            if (col == 3)
                refLength += n;
        } else if (col == 7) {
            endScan.feed(d, n);
            if (fieldStart) {
                // A missing INFO is replaced, not extended: for record 7, "." becomes "RECID=7"
                // while "DP=3" becomes "RECID=7;DP=3". The groups get the number without the ';'
                // in both cases.
                bool missing = n > 0 && d[0] == '.';
                put(out_, recid, recidLength - (missing ? 1 : 0));
                toGroups(recid, recidLength - 1);
                if (missing) {
                    d++;
                    n--;
                }
            }
            put(out_, d, n);
        } else if (col == 8) {
            toGroups(d, n);
        } else if (VCFWriter* w = sampleWriter(col).first) {
            put(w->out(), d, n);
        }
    };
    // Ends a field. The sites line stops after INFO, whatever follows in the input, and a group's
    // line stops after its last sample, even where the input has a TAB. A newline also completes
    // the record.
    auto terminator = [&](char term) {
        if (col <= 6) {
            put(out_, &term, 1);
            toGroups(&term, 1);
        } else if (col == 7) {
            endScan.finish();
            put(out_, "\n", 1);
            toGroups(&term, 1);
        } else if (col == 8) {
            toGroups(&term, 1);
        } else {
            auto sw = sampleWriter(col);
            if (sw.first)
                put(sw.first->out(), sw.second ? "\n" : &term, 1);
        }
        if (term != '\n')
            return;
        // POS is 1-based, and an inclusive 1-based END equals an exclusive 0-based one: POS 100
        // with END=150 gives 99 to 150. Without END the extent comes from the REF length.
        uint32_t begin = pos - 1;
        uint32_t end = endScan.found() ? endScan.value() : clampedEnd(begin, refLength);
        // Has to follow the newline, because the indexer takes the stream's position at this
        // moment as the record's offset.
        indexRecord(begin, end);
        for (VCFWriter* w : groupWriters_)
            w->indexRecord(begin, end);
        recordCounter_++;
        lineStart = true;
    };

    if (T->seek(tci->startOffset, SEEK_SET) < 0)
        readFailed = true;
    while (!readFailed && !corrupt) {
        int64_t at = T->seek(0, SEEK_CUR);
        if (at < 0) {
            readFailed = true;
            break;
        }
        if (at >= rangeEnd) {
            readFailed = !lineStart; // the last line had no newline
            break;
        }
        size_t cap = static_cast<size_t>(std::min<int64_t>(kBufferSize, rangeEnd - at));
        int64_t n = T->read_until(buf, cap, '\n');
        if (n <= 0) {
            readFailed = true;
            break;
        }
        const char* p = buf;
        const char* e = buf + n;
        if (lineStart) {
            lineStart = false;
            comment = *p == '#';
            if (!comment) {
                const char* ptr = static_cast<const char*>(memchr(buf, '\t', n));
                if (!ptr) {
                    ERRMSG_PRINT(stderr, "%s: corrupted temp file, no POS column at record %llu\n",
                            name_.c_str(), static_cast<unsigned long long>(recordCounter_));
                    corrupt = true;
                    break;
                }
                GVCF_CHECK(ci->name == std::string(buf, ptr - buf));
                const char* q = ptr + 1;
                uint64_t v = 0;
                // Stopping once v exceeds UINT32_MAX keeps the sum within 64 bits and still leaves
                // an oversized value for the check below to reject.
                while (q < e && *q >= '0' && *q <= '9' && v <= UINT32_MAX)
                    v = v * 10 + (*q++ - '0');
                if (q == ptr + 1 || q >= e || *q != '\t' || v > UINT32_MAX) {
                    ERRMSG_PRINT(stderr,
                            "%s: corrupted temp file, invalid POS column at record %llu\n",
                            name_.c_str(), static_cast<unsigned long long>(recordCounter_));
                    corrupt = true;
                    break;
                }
                pos = static_cast<uint32_t>(v);
                col = 0;
                fieldStart = true;
                refLength = 0;
                endScan.reset();
                recidLength = snprintf(recid, sizeof recid, "RECID=%llu;",
                                       static_cast<unsigned long long>(recordCounter_));
            }
        }
        // Lines starting with '#' go to the sites file alone and are neither counted nor indexed.
        if (comment) {
            put(out_, p, n);
            if (e[-1] == '\n')
                lineStart = true;
            continue;
        }
        while (p < e) {
            const char* q = p;
            while (q < e && *q != '\t' && *q != '\n')
                q++;
            piece(p, q - p);
            // The chunk ended inside a field, so the next read continues the same column and must
            // not repeat its once-only output.
            if (q == e) {
                fieldStart = false;
                break;
            }
            terminator(*q);
            col++;
            fieldStart = true;
            p = q + 1;
        }
    }

    bool reported = corrupt;
    if (readFailed) {
        ERRMSG_PRINT(stderr, "%s: Failed to read from temp file, %s\n", name_.c_str(),
                T->error() ? T->strerror() : "truncated");
        reported = true;
    }
    // put() ignores failures, so the error state of each output is looked at once here, after the
    // loop; every problem is printed before the single exception.
    for (size_t g = 0; g < groupWriters_.size(); g++) {
        IOHandle* o = groupWriters_[g]->out();
        if (o && o->error()) {
            ERRMSG_PRINT(stderr, "%s: Failed to write to file %s, %s\n", name_.c_str(),
                    groupPaths_[g].c_str(), o->strerror());
            reported = true;
        }
    }
    if (out_->error()) {
        ERRMSG_PRINT(stderr, "%s: Failed to write to file %s, %s\n", name_.c_str(),
                path_.c_str(), out_->strerror());
        reported = true;
    }
    if (reported)
        throw RuntimeError(ERRMSG_FORMAT("%s: Error splitting output", name_.c_str()));
}

void VCFSplitWriter::close()
{
    // Only the first failure is kept and rethrown, once all writers have been closed and the lists
    // cleared.
    std::exception_ptr first;
    try {
        VCFWriter::close();
    } catch (...) {
        first = std::current_exception();
    }
    // Every group file is closed and indexed, also after a failure.
    for (VCFWriter* w : groupWriters_) {
        try {
            w->close();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
        delete w;
    }
    groupWriters_.clear();
    groupPaths_.clear();
    sampleGroup_.clear();
    if (first)
        std::rethrow_exception(first);
}
