#include "readdata/GVCFWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/clamped_end.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/VCFRecord.h"
#include "readdata/IOHandle.h"
#include "readdata/ShardCoverage.h"

namespace {

const std::vector<std::string> kBlockSamples = {"samples"};

// Drops the first n per-position entries.
void trimFront(GQBlock& b, uint32_t n)
{
    n = std::min<uint32_t>(n, static_cast<uint32_t>(b.GQs.size()));
    b.GQs.eraseFront(n);
    b.DPs.eraseFront(n);
    b.bases.eraseFront(n);
}

// Shortens a normal block to end at e.
void cutTo(GQBlock& b, uint32_t e)
{
    size_t n = e - b.start;
    b.GQs.truncate(n);
    b.DPs.truncate(n);
    b.bases.truncate(n);
    b.end = e;
}

// b2 becomes empty at its end and the two change places.
void drop(GQBlock& b1, GQBlock& b2)
{
    b2.clear(b2.end);
    b1.swap(b2);
}

// The value text of INFO's END= entry, or null.
const char* infoEnd(const char* info)
{
    for (const char* p = info; *p;) {
        if (strncmp(p, "END=", 4) == 0)
            return p + 4;
        const char* semi = strchr(p, ';');
        if (!semi)
            break;
        p = semi + 1;
    }
    return nullptr;
}

// The partial file being merged on this thread and the writer's name.
struct MergeSource {
    const std::string* writer = nullptr;
    const std::string* path = nullptr;
};
thread_local MergeSource tMergeSource;

// Names the file being merged while it lives.
class MergeSourceScope {
public:
    MergeSourceScope(const std::string& writer, const std::string& path)
        : saved_(tMergeSource)
    {
        tMergeSource = MergeSource{&writer, &path};
    }
    ~MergeSourceScope() { tMergeSource = saved_; }
    MergeSourceScope(const MergeSourceScope&) = delete;
    MergeSourceScope& operator=(const MergeSourceScope&) = delete;

private:
    MergeSource saved_;
};

// The position (1-based) of the first record of a section written whole
// (no leading block line), which starts at startOffset; 0 when it names none.
unsigned long long firstRecordPos(IOHandle* in, const std::string& who, const std::string& path,
                                  int64_t startOffset)
{
    char buf[1024];
    if (in->seek(startOffset, SEEK_SET) < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", who.c_str(), path.c_str(),
                                         in->strerror()));
    const int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", who.c_str(), path.c_str(),
                                         in->strerror()));
    buf[n] = '\0';
    const char* tab = std::strchr(buf, '\t');
    return tab ? std::strtoull(tab + 1, nullptr, 10) : 0;
}

// How far the records [from, to) of a section written whole reach: the
// largest POS, and the largest END of a reference block (1-based).
void wholeSectionReach(IOHandle* in, const std::string& who, const std::string& path, int64_t from, int64_t to,
                       unsigned long long& lastPos, unsigned long long& blockEnd)
{
    lastPos = blockEnd = 0;
    auto fail = [&] {
        return RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", who.c_str(), path.c_str(),
                                          in->strerror()));
    };
    if (in->seek(from, SEEK_SET) < 0)
        throw fail();
    char buf[1024];
    while (in->seek(0, SEEK_CUR) < to) {
        const int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0)
            throw fail();
        if (n == 0)
            break;
        bool complete = buf[n - 1] == '\n';
        buf[n] = '\0';
        while (!complete) {
            char skip[1024];
            const int64_t m = in->read_until(skip, sizeof skip, '\n');
            if (m < 0)
                throw fail();
            if (m == 0)
                break;
            complete = skip[m - 1] == '\n';
        }
        char* fld[8] = {};
        int nfld = 0;
        char* p = buf;
        fld[nfld++] = p;
        while (nfld < 8 && (p = std::strchr(p, '\t'))) {
            *p++ = '\0';
            fld[nfld++] = p;
        }
        if (nfld < 2)
            continue;
        lastPos = std::max(lastPos, std::strtoull(fld[1], nullptr, 10));
        if (nfld == 8 && std::strcmp(fld[4], "<NON_REF>") == 0)
            if (const char* e = infoEnd(fld[7]))
                blockEnd = std::max(blockEnd, std::strtoull(e, nullptr, 10));
    }
}

} // namespace

void gvcfDataFault(const char* func, const char* file, int line, const char* expr)
{
    if (tMergeSource.path)
        throw RuntimeError(ERRMSG_FORMAT("%s: Malformed partial file %s\n",
                                         tMergeSource.writer->c_str(), tMergeSource.path->c_str()));
    variant_assert_fail(func, file, line, expr);
}

void parseGQBlock(GQBlock& gqblk, const char* format, const char* sample)
{
    std::vector<std::string> keys = splitString(format, ':');
    std::vector<std::string> vals = splitString(sample, ':');
    GVCF_CHECK(keys.size() == vals.size());
    size_t n = gqblk.end - gqblk.start;
    // Block lines are the writer's own: every value is a number.
    auto number = [](const std::string& text) {
        int64_t v = 0;
        GVCF_CHECK(parse_integer(text.c_str(), 10, INT32_MIN, INT32_MAX, v) == 0);
        return static_cast<int32_t>(v);
    };
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] == "DP") {
            gqblk.DPs.clear();
            gqblk.DPs.append(number(vals[i]), n);
        } else if (keys[i] == "GQ") {
            gqblk.GQs.clear();
            gqblk.GQs.append(number(vals[i]), n);
        } else if (keys[i] == "PL") {
            gqblk.minPL.clear();
            for (const std::string& v : splitString(vals[i], ','))
                gqblk.minPL.push_back(number(v));
        }
    }
    GVCF_CHECK(!gqblk.DPs.empty());
    GVCF_CHECK(!gqblk.GQs.empty());
    gqblk.bases.clear();
    gqblk.bases.append('.', n);
    gqblk.bandLow = gqblk.bandHigh = gqblk.GQs.front();
}

void mergeGQBlock(GQBlock& b1, GQBlock& b2)
{
    const uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    const bool r1 = s1 > e1, r2 = s2 > e2;
    if (!r1 && !r2) {
        if (e2 <= s1) {
            drop(b1, b2);
        } else if (e2 <= e1) { // s1 < e2
            cutTo(b1, e2);
            drop(b1, b2);
        } else if (e1 < s2) {
            // a gap: b1 is complete
        } else if (b1.bandLow != b2.bandLow) { // s2 <= e1 < e2
            trimFront(b2, e1 - s2);
            b2.start = e1;
        } else {
            size_t from = e1 - s2;
            b1.GQs.appendFrom(b2.GQs, from);
            b1.DPs.appendFrom(b2.DPs, from);
            b1.bases.appendFrom(b2.bases, from);
            GVCF_CHECK(b1.minPL.size() == b2.minPL.size());
            for (size_t i = 0; i < b1.minPL.size(); i++)
                b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
            b1.end = e2;
            drop(b1, b2);
        }
    } else if (r1 && !r2) {
        if (e2 <= s1) {
            drop(b1, b2);
        } else if (s1 >= s2) {
            trimFront(b2, s1 - s2);
            b2.start = s1;
        }
    } else if (!r1 && r2) {
        if (e2 < s1) {
            drop(b1, b2);
        } else if (e2 > e1) {
            // b2 lies beyond b1
        } else {
            cutTo(b1, e2);
        }
    } else if (e2 <= e1 || s1 >= s2) {
        drop(b1, b2);
    }
}

GVCFWriter::GVCFWriter(const std::string& name, const GenomeIndex::Param& param)
    : VCFWriter(name, param)
{
}

GVCFWriter::~GVCFWriter() = default;

VCFWriter* GVCFWriter::clone()
{
    GVCFWriter* w = new GVCFWriter(name_, param_);
    w->makeCloneOf(*this);
    return w;
}

void GVCFWriter::writeBlockLine(GQBlock& b, const std::string& contig, bool restart)
{
    if (!GQBlock::writeLine(b, out_, contig.c_str()))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_.c_str(),
                                         path_.c_str(), out_->strerror()));
    if (restart)
        current_->start(out_->seek(0, SEEK_CUR));
}

void GVCFWriter::writeGQBlock(GQBlock& b, int mode)
{
    VASSERT(current_);
    if (mode != 0) {
        writeBlockLine(b, current_->name, mode < 0);
    } else if (b.start < b.end) {
        thread_local std::string line;
        line.clear();
        VCFRecord::appendBlockLine(line, b, current_->name.c_str(), kBlockSamples[0].c_str(), kBlockSamples);
        (void)out_->write(line.data(), line.size());
        int err = out_->error();
        indexRecord(b.start, b.end);
        if (err)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s\n", name_.c_str(),
                                             path_.c_str(), out_->strerror()));
    }
    b.clear(b.end);
}

void GVCFWriter::append(VCFWriter::Result* result, IOHandle* S)
{
    GenomeIndex::ContigIndex* C = result ? result->ci : nullptr;
    Result* R = dynamic_cast<Result*>(result);
    // A plain result carries records but no blocks.
    Result plain;
    GQBlock& H = R ? R->head : plain.head;
    GQBlock& T = R ? R->tail : plain.tail;
    GQBlock& P = pending_;

    if (!C || !current_ || current_->name != C->name) {
        if (C) {
            // A partial file's only block of a contig is also its leading
            // block: it may continue the previous file's, so it stays open.
            if (param_.exact && leadingBlockPending_ && P.start < P.end)
                writeGQBlock(P, -1);
            else if (current_)
                writeGQBlock(P, 0);
        } else if (!param_.exact && current_) {
            writeGQBlock(P, 0);
        }
        std::string last = current_ ? current_->name : std::string();
        recordIndexer_.drain();
        const auto& q = recordIndexer_.q;
        VASSERT(q.empty());
        finishCurrent();
        if (!C && param_.exact && !last.empty())
            writeBlockLine(P, last, false);
        P.clear(0);
        if (!C)
            return;
        current_ = index_->newContigIndex(C->name.c_str());
        current_->start(out_->seek(0, SEEK_CUR));
        leadingBlockPending_ = param_.exact;
    }

    const bool joinLeading = !wholeSection_;
    wholeSection_ = false;
    if (C->count > 0 && joinLeading && (H.end <= P.start || H.end <= P.end))
        reconcile(S, C, H);

    mergeGQBlock(P, H);
    if (P.start < P.end) {
        writeGQBlock(P, leadingBlockPending_ ? -1 : 0);
        leadingBlockPending_ = false;
    }
    P.swap(H);

    mergeGQBlock(P, T);
    if (P.start < P.end) {
        writeGQBlock(P, leadingBlockPending_ ? -1 : 0);
        leadingBlockPending_ = false;
    }

    if (C->count > 0) {
        if (leadingBlockPending_) {
            writeGQBlock(P, -1);
            leadingBlockPending_ = false;
        }
        copy(S, C);
    }
    P.swap(T);
}

void GVCFWriter::reconcile(IOHandle* S, GenomeIndex::ContigIndex* C, GQBlock& H)
{
    GQBlock& P = pending_;
    H.clear(H.end);
    if (S->seek(C->startOffset, SEEK_SET) < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from temp file, %s\n", name_.c_str(),
                                         S->strerror()));
    int64_t consumed = 0;
    int64_t stop = C->startOffset;
    int64_t rc = 0;
    char buf[1024];
    // The head block starts at the pending block's start, where the line
    // has no base: only a reversed pending block knows it.
    auto fillHead = [&](uint32_t from, uint32_t to, int nfld, char** fld) {
        GVCF_CHECK(nfld > 9);
        H.start = from;
        H.end = to;
        parseGQBlock(H, fld[8], fld[9]);
        if (!H.bases.empty()) {
            // parseGQBlock gave every position '.'.
            const size_t n = H.bases.size();
            H.bases.clear();
            H.bases.push_back(P.reversed() && !P.bases.empty() ? P.bases.front() : '.');
            H.bases.append('.', n - 1);
        }
    };
    for (;;) {
        int64_t n = S->read_until(buf, 1023, '\n');
        if (n <= 0) {
            rc = n;
            break;
        }
        bool complete = buf[n - 1] == '\n';
        size_t len = complete ? n - 1 : n;
        while (!complete) {
            char skip[1024];
            int64_t m = S->read_until(skip, sizeof skip, '\n');
            if (m <= 0) {
                rc = m;
                break;
            }
            complete = skip[m - 1] == '\n';
        }
        if (rc < 0)
            break;
        int64_t after = S->seek(0, SEEK_CUR);
        buf[len] = '\0';
        char* fld[10] = {};
        int nfld = 0;
        char* p = buf;
        fld[nfld++] = p;
        while (nfld < 10 && (p = strchr(p, '\t'))) {
            *p++ = '\0';
            fld[nfld++] = p;
        }
        if (nfld < 4)
            continue;
        if (C->name != fld[0])
            break;
        if (nfld == 10) {
            // Only the first sample column counts.
            if (char* t = strchr(fld[9], '\t'))
                *t = '\0';
        }
        // atoi's reading of POS, without its overflow.
        const long long pos1 =
            std::clamp<long long>(strtoll(fld[1], nullptr, 10), INT32_MIN, INT32_MAX);
        uint32_t pos = static_cast<uint32_t>(pos1 - 1);
        uint32_t end = clampedEnd(pos, strlen(fld[3]));
        bool hasEnd = false;
        if (nfld >= 8) {
            if (const char* e = infoEnd(fld[7])) {
                end = static_cast<uint32_t>(strtoul(e, nullptr, 10));
                hasEnd = true;
            }
        }
        H.clear(pos);
        const uint32_t Ps = P.start, Pe = P.end;
        bool consume;
        if (pos < Ps) {
            if ((pos <= Pe || end <= Ps) && (end <= Ps || end <= Pe)) {
                consume = true;
            } else if (pos <= Pe) { // the line ends beyond both
                consume = true;
                if (Ps < Pe && !hasEnd) {
                    size_t grow = end - Pe;
                    P.bases.append('.', grow);
                    P.GQs.append(P.GQs.empty() ? 0 : P.GQs.back(), grow);
                    P.DPs.append(P.DPs.empty() ? 0 : P.DPs.back(), grow);
                    P.end = end;
                } else if (Ps < Pe) {
                    fillHead(Pe, end, nfld, fld);
                    P.end = end;
                    P.bases.appendFrom(H.bases, 0);
                    P.GQs.appendFrom(H.GQs, 0);
                    P.DPs.appendFrom(H.DPs, 0);
                    H.clear(H.end);
                } else if (hasEnd) {
                    fillHead(Ps, end, nfld, fld);
                }
            } else if (!hasEnd) { // pos > Pe: a reversed pending block
                H.clear(Ps);
                consume = false;
            } else {
                fillHead(Ps, end, nfld, fld);
                consume = true;
            }
        } else if (pos < Pe) {
            cutTo(P, pos);
            consume = false;
        } else if (!hasEnd || pos == Ps || Ps < Pe) {
            consume = false;
        } else {
            fillHead(Ps, end, nfld, fld);
            consume = true;
        }
        if (!consume)
            break;
        consumed++;
        stop = after;
        if (!H.empty())
            break;
    }
    if (rc < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from temp file, %s\n", name_.c_str(),
                                         S->strerror()));
    S->seek(stop, SEEK_SET);
    C->setOffsetFloor(consumed, stop);
}

void GVCFWriter::merge(const std::string& path)
{
    MergeInput input;
    if (!openMergeInput(path, true, input))
        return;
    const MergeSourceScope source(name_, path);
    GenomeIndex* L = input.index.get();
    std::unique_ptr<IOHandle>& in = input.in;
    const std::vector<std::string>& names = input.contigs;

    // A block line's block must fit a contig of the header.
    const GQBlock::ContigLength contigLength = [this](const char* contig) {
        return shards_ ? shards_->contigLength(contig) : int64_t{-1};
    };
    auto readBlock = [&](GQBlock& b, char* name) {
        if (!GQBlock::readLine(b, in.get(), name, 1024, contigLength))
            throw RuntimeError(ERRMSG_FORMAT("%s: Invalid FGQB line format in file %s\n",
                                             name_.c_str(), path.c_str()));
        return name[0] != '\0';
    };
    int64_t o = in->seek(0, SEEK_CUR);
    GQBlock W;
    char wname[1024];
    char bname[1024];
    // o stays after the last block line read, so that the lines of a
    // contig without records are found after its leading line.
    if (readBlock(W, wname))
        o = in->seek(0, SEEK_CUR);
    Result r;
    try {
        for (const std::string& name : names) {
            r.ci = L->getContigIndex(name.c_str());
            if (!r.ci)
                continue;
            bool fromW = false;
            if (wname[0]) {
                if (name != wname) {
                    GVCF_CHECK(r.ci->count == 0);
                    L->releaseContigIndex(r.ci);
                    r.ci = nullptr;
                    continue;
                }
                r.head.swap(W);
                W.clear(0);
                wname[0] = '\0';
                fromW = true;
            } else {
                r.head.clear(0);
            }
            // Without a line of its own after them, a contig's records end
            // its blocks in this file: the tail lies beyond them all, so the
            // pending block is written before the records are copied. A
            // contig without records keeps the pending block open.
            r.tail.clear(r.ci->count > 0 ? UINT32_MAX : 0);
            int64_t Q = r.ci->currentOffset;
            // An index of another kind may keep offsets for a contig
            // without records; its lines, if any, lie at o.
            if (Q < r.ci->startOffset || r.ci->count == 0) {
                GVCF_CHECK(r.ci->count == 0);
                Q = o;
            }
            int64_t next = Q;
            bool lineAfter = false;
            if (o < Q || fromW) {
                if (in->seek(Q, SEEK_SET) < 0)
                    throw RuntimeError(ERRMSG_FORMAT("%s: Invalid FGQB line format in file %s\n",
                                                     name_.c_str(), path.c_str()));
                GQBlock b;
                if (readBlock(b, bname)) {
                    lineAfter = true;
                    next = in->seek(0, SEEK_CUR);
                    if (name == bname) {
                        r.tail.swap(b);
                    } else {
                        W.swap(b);
                        memcpy(wname, bname, sizeof wname);
                    }
                }
            }
            // In a partial file a block line follows every contig's records:
            // its own trailing line or the next contig's leading one. Without
            // it the tail would lie past every position and swallow the next
            // file's records; an index built by another tool also ends the
            // range after the line, which would then be copied as a record.
            if (fromW && r.ci->count > 0 && !lineAfter)
                throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s has no FGQB line after its records of %s (a "
                                                 "partial file needs its trailing block line and the index "
                                                 "written with it)\n",
                                                 name_.c_str(), path.c_str(), name.c_str()));
            if (o >= Q && !fromW) {
                GVCF_CHECK(Q == o);
                GVCF_CHECK(r.ci->count == 0);
                r.tail.swap(r.head);
                r.head.clear(0);
            }
            // Only the contig being appended may continue here.
            if (!mergeInOrder(name, true))
                mergeOutOfOrder(path);
            // A section written whole is copied without reconciling: it must
            // start after the block that ended the files before it, and after
            // the start of the whole section before it on the contig (files
            // given twice or in the wrong order).
            if (!fromW && r.ci->count > 0) {
                const unsigned long long first = firstRecordPos(in.get(), name_, path, r.ci->startOffset);
                const GQBlock& P = pending_;
                const bool continues = current_ && current_->name == name;
                if (first == 0 || (continues && P.start == P.end && P.end != UINT32_MAX && first - 1 < P.end))
                    throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s overlaps the files before it on %s: it "
                                                     "starts at %llu, they end at %u\n",
                                                     name_.c_str(), path.c_str(), name.c_str(), first, P.end));
                // Two whole sections of a contig: the later one must start
                // after every record of the earlier one, not only after its
                // first (overlapping intervals repeated records unsorted).
                // The earlier one is read for its reach only then: a contig
                // written whole in one file, the common case, costs nothing.
                if (continues && lastWhole_.contig == name) {
                    unsigned long long lastPos = 0, blockEnd = 0;
                    // Opened as the inputs are: the same stream kind as the output.
                    std::unique_ptr<IOHandle> prev(out_->open(lastWhole_.path.c_str(), "r"));
                    if (!prev)
                        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s\n", name_.c_str(),
                                                         lastWhole_.path.c_str()));
                    wholeSectionReach(prev.get(), name_, lastWhole_.path, lastWhole_.from, lastWhole_.to, lastPos,
                                      blockEnd);
                    if (first <= lastPos || first <= blockEnd)
                        throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s overlaps or comes before the file "
                                                         "before it on %s: it starts at %llu, that one at %llu "
                                                         "and reaches %llu\n",
                                                         name_.c_str(), path.c_str(), name.c_str(), first,
                                                         lastWhole_.first, std::max(lastPos, blockEnd)));
                }
                lastWhole_ = {name, path, r.ci->startOffset, r.ci->currentOffset, first};
            }
            // A section without a leading block line was written whole (a
            // run over an interval): with no block pending, its first lines
            // continue nothing and are copied as they are.
            wholeSection_ = !fromW && pending_.start == pending_.end;
            append(&r, in.get());
            L->releaseContigIndex(r.ci);
            r.ci = nullptr;
            o = next;
        }
    } catch (...) {
        if (r.ci)
            L->releaseContigIndex(r.ci);
        r.ci = nullptr;
        throw;
    }
}
