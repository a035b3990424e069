/*
 * Keeps reads in a sorted queue, exchanges mate fields between the two ends of a pair, and writes
 * reads from the front of the queue. addRead drives this: it looks for the mate by read name, lets
 * fixMatePair set the fields on both entries, queues the new entry, and from time to time passes
 * the front ones to writeOut. An entry still waiting for its mate when it is written moves to
 * retained_, so the mate can still find it. The sort position lives in the entry and reaches the
 * BAM record only in writeOut. flushAtShardEnd must run before reset, because reset frees queued
 * entries without writing them.
 */
#include "algo/RealignMateFixer.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <cstring>
#include <vector>

#include "algo/AlgoContext.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/BamWriter.h"
#include "readdata/Contig.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

std::string cigarTextOf(const bam1_t* b)
{
    return cigarToString(b->core.n_cigar, reinterpret_cast<const cigar_word_t*>(bam1_cigar(b)));
}

int32_t refSpan(const bam1_t* b)
{
    // A record without CIGAR spans nothing here; place() raises that to one base before it
    // computes a bin.
    return b->core.n_cigar ? bam1_cigar_rlen(b, bam1_cigar(b)) : 0;
}

bool unmapped(const bam1_t* b)
{
    return b->core.flag & BAM_FUNMAP;
}

// Gives the sign by comparing instead of subtracting, so extreme or unsigned values cannot wrap:
// cmp(3, 7) is -1.
template <class T>
int cmp(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// ---------------------------------------------------------------- entries

MateFixRecord::MateFixRecord(bam1_t* rec, uint8_t f)
    : record(rec), pos(rec->core.pos), matePos(rec->core.mpos), insertSize(rec->core.isize),
      mateBits(rec->core.bin), nameLength(std::strlen(bam1_qname(rec))),
      nameHash(std::hash<std::string_view>()(nameView())), flags(f)
{
}

// A borrowed record stays with the read source; only a copy made for this entry is freed.
MateFixRecord::~MateFixRecord()
{
    if (ownsRecord())
        bam1_destroy(record);
}

const char* MateFixRecord::name() const
{
    return bam1_qname(record);
}

// The copy has the same content, so an entry that sits in the queue or the mate table keeps its
// sort place and its name hash. If the copy fails, the entry still borrows its old record.
void MateFixRecord::ownRecord()
{
    if (ownsRecord())
        return;
    bam1_t* copy = bam1_dup(record);
    if (!copy)
        throw RuntimeError("Realigner: out of memory");
    record = copy;
    flags |= OWNS_RECORD;
}

MateFixRecord* unchangedEntry(Read* read)
{
    // A borrowed record is written with its own tid, mtid and flag, so all three must agree with
    // the Read's values. A read of another class, or with any difference, is packed anew.
    auto* br = dynamic_cast<BAMRead*>(read);
    if (br && br->bam.core.tid == read->tid && br->bam.core.mtid == read->mtid &&
        br->bam.core.flag == read->flag)
        return new MateFixRecord(&br->bam, 0);
    bam1_t* copy = bam1_init();
    if (!copy)
        throw RuntimeError("Realigner: out of memory");
    // No entry owns the copy yet, so a failing toBam has to release it here.
    try {
        read->toBam(copy);
    } catch (...) {
        bam1_destroy(copy);
        throw;
    }
    return new MateFixRecord(copy, MateFixRecord::OWNS_RECORD);
}

int compareMateFixRecords(const MateFixRecord& ea, const MateFixRecord& eb)
{
    const bam1_core_t& a = ea.record->core;
    const bam1_core_t& b = eb.record->core;
    int c;
    // As an unsigned number tid -1 is the largest value, so reads without a contig sort last.
    if ((c = cmp(static_cast<uint32_t>(a.tid), static_cast<uint32_t>(b.tid))))
        return c;
    // Takes pos from the entry, not from the record: an unmapped read placed at its mate sorts at
    // the new position while its record still holds the old one.
    if ((c = cmp(ea.pos, eb.pos)))
        return c;
    if ((c = cmp(a.flag & BAM_FREVERSE, b.flag & BAM_FREVERSE)))
        return c;
    if ((c = std::strcmp(bam1_qname(ea.record), bam1_qname(eb.record))))
        return c < 0 ? -1 : 1;
    if ((c = cmp(a.flag, b.flag)))
        return c;
    if ((c = cmp(a.mapq, b.mapq)))
        return c;
    if ((c = cmp(static_cast<uint32_t>(a.mtid), static_cast<uint32_t>(b.mtid))))
        return c;
    if ((c = cmp(ea.matePos, eb.matePos)))
        return c;
    if ((c = cmp(ea.insertSize, eb.insertSize)))
        return c;
    // Only the bin takes part; the mapping quality and the state bits above it are masked off.
    if ((c = cmp(ea.mateBits & MateFixRecord::BIN_MASK, eb.mateBits & MateFixRecord::BIN_MASK)))
        return c;
    // CIGAR, packed bases and qualities: by length, then by bytes.
    auto bodyLength = [](const bam1_core_t& k) {
        // CIGAR words take 4 bytes, bases half a byte rounded up, qualities one byte each: 2
        // operations and 5 bases give 8 + 5 + 3 = 16. Tags are not counted, so records that differ
        // only in tags compare equal, and the multiset keeps both.
        return 4 * int64_t{k.n_cigar} + k.l_qseq + (k.l_qseq + 1) / 2;
    };
    const int64_t la = bodyLength(a), lb = bodyLength(b);
    if ((c = cmp(la, lb)))
        return c;
    c = std::memcmp(bam1_cigar(ea.record), bam1_cigar(eb.record), static_cast<size_t>(la));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---------------------------------------------------------------- fixer

RealignMateFixer::RealignMateFixer(const AlgoContext* ctx, ReadWriter* writer, int32_t maxInsertSize,
                                   int32_t moveLimit, int32_t maxPendingReads)
    : ctx_(ctx), maxInsertSize_(maxInsertSize), moveLimit_(moveLimit),
      maxPendingReads_(maxPendingReads), writer_(writer)
{
    forMateMatching_.max_load_factor(1.0f);
}

// Frees what is still held but writes nothing.
RealignMateFixer::~RealignMateFixer()
{
    reset(0);
    if (scratch_)
        bam1_destroy(scratch_);
}

// The queue and retained_ own the entries and never share one, as writeOut retains an entry only
// after it has left the queue. The mate table owns nothing: its pointers lead into those two sets,
// so it is just cleared.
void RealignMateFixer::reset(int32_t floorValue)
{
    for (MateFixRecord* r : pending_)
        delete r;
    pending_.clear();
    for (MateFixRecord* r : retained_)
        delete r;
    retained_.clear();
    forMateMatching_.clear();
    floor_ = floorValue;
    addCount_ = 0;
    lastFlushedPos_ = -1;
}

void RealignMateFixer::printEntry(FILE* out, const MateFixRecord& e, bool withAux)
{
    const bam1_t* b = e.record;
    const bam1_core_t& c = b->core;
    std::fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bam1_qname(b), c.flag, c.tid, e.pos + 1, c.mapq);
    if (c.n_cigar)
        std::fputs(cigarTextOf(b).c_str(), out);
    else
        std::fputc('*', out);
    std::fputc('\t', out);
    if (c.mtid == c.tid)
        std::fputc('=', out);
    else
        std::fprintf(out, "%d", c.mtid);
    std::fprintf(out, "\t%d\t%d\t", e.matePos + 1, e.insertSize);
    const uint8_t* seq = bam1_seq(b);
    for (int i = 0; i < c.l_qseq; ++i)
        std::fputc(BAM_BASE_STR[bam1_seqi(seq, i)], out);
    std::fputc('\t', out);
    const uint8_t* q = bam1_qual(b);
    // Adding 33 gives the printable SAM form of a quality: 30 becomes 63, which is '?'.
    for (int i = 0; i < c.l_qseq; ++i)
        std::fputc(q[i] + 33, out);
    if (withAux) {
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b, fields);
        char buf[4096];
        for (const uint8_t* f : fields) {
            bam1_aux_format(buf, sizeof buf, f);
            std::fprintf(out, "\t%s", buf);
        }
    }
    std::fflush(out);
}

void RealignMateFixer::debugEntry(const char* title, const MateFixRecord& e) const
{
    if (!debugOut_)
        return;
    std::fputs(title, debugOut_);
    printEntry(debugOut_, e, false);
    std::fputc('\n', debugOut_);
}

void RealignMateFixer::dropMateAndProgramTags(bam1_t* b)
{
    // One walk over the tags instead of one per tag; fields go from the
    // last to the first, so that the places found stay valid.
    bam1_aux_list(b, tagScratch_);
    uint8_t* drop[3] = {nullptr, nullptr, nullptr}; // MC, MQ, PG
    for (const uint8_t* t : tagScratch_) {
        const int k = t[0] == 'M' && t[1] == 'C' ? 0 : t[0] == 'M' && t[1] == 'Q' ? 1
                                                   : t[0] == 'P' && t[1] == 'G' ? 2 : -1;
        // Remembers the first field of each kind, pointing past the two name letters to the type
        // byte, which is what the delete call takes.
        if (k >= 0 && !drop[k])
            drop[k] = const_cast<uint8_t*>(t) + 2;
    }
    // In descending order the empty slots come last and are skipped.
    std::sort(std::begin(drop), std::end(drop), std::greater<>());
    for (uint8_t* s : drop)
        if (s)
            bam1_aux_del(b, s);
}

// Tells whether a read's mate is worth waiting for. addRead uses it both to enter a read in the
// mate table and to hold it back when writing from the front. It looks at the record's own fields,
// not at the entry's pending ones.
bool RealignMateFixer::movable(const bam1_t* rec) const
{
    const bam1_core_t& c = rec->core;
    if (maxInsertSize_ <= 0 || !(c.flag & BAM_FPAIRED))
        return false;
    if ((c.flag & BAM_FUNMAP) && (c.flag & BAM_FMUNMAP))
        return false;
    // The contigs are compared only when the mate is mapped.
    if (!(c.flag & BAM_FMUNMAP) && c.mtid != c.tid)
        return false;
    // With a limit of 3000, insert sizes from -3000 to 3000 pass and -3200 does not.
    return -maxInsertSize_ <= c.isize && c.isize <= maxInsertSize_;
}

// Several entries can compare equal, so the range is searched for this very pointer. The sort keys
// of r must be the same as when it was inserted, or equal_range looks in the wrong place.
bool RealignMateFixer::inPending(MateFixRecord* r, Pending::iterator* at)
{
    auto [lo, hi] = pending_.equal_range(r);
    for (auto it = lo; it != hi; ++it)
        if (*it == r) {
            if (at)
                *at = it;
            return true;
        }
    return false;
}

void RealignMateFixer::eraseMateEntry(MateTable::iterator it)
{
    MateFixRecord* r = *it;
    // Erasing may read the entry's hash, so this comes before the delete. An entry that is still
    // queued is not in retained_ and lives on in the queue.
    forMateMatching_.erase(it);
    if (retained_.erase(r))
        delete r;
}

void RealignMateFixer::outOfOrder(const MateFixRecord& e) const
{
    const char* contig = ctx_ && ctx_->current_contig ? ctx_->current_contig->name : "?";
    throw RuntimeError(ERRMSG_FORMAT("%s: read %s at %s:%d would be written out of coordinate order\n",
                                     owner_.c_str(), e.name(), contig, e.pos + 1));
}

void RealignMateFixer::addRead(MateFixRecord* e, bool canFlush)
{
    if (debugOut_) {
        debugEntry("addRead for read:", *e);
        std::fprintf(debugOut_, " isModified:%c canFlush:%c\n", e->isModified() ? 't' : 'f',
                     canFlush ? 't' : 'f');
    }
    // Compared as unsigned, so a read without a position (-1) counts as the largest value and is
    // never below the floor.
    if (static_cast<uint32_t>(e->pos) < static_cast<uint32_t>(floor_)) {
        // Reads before the floor may already have been written after it.
        if (static_cast<uint32_t>(e->pos) >= (ctx_ ? ctx_->shard_start : 0)) {
            // outOfOrder throws, and this holder then frees the entry that addRead took over.
            std::unique_ptr<MateFixRecord> bad(e);
            outOfOrder(*bad);
        }
        // Not this shard's read: the shard before writes it.
        delete e;
        return;
    }

    const int32_t ePos = e->record->core.pos;
    if (canFlush && static_cast<int32_t>(pending_.size()) >= maxPendingReads_) {
        // Only reads up to e: the reads after it may still be passed by
        // later input, and the output must stay sorted.
        while (!pending_.empty()) {
            MateFixRecord* f = *pending_.begin();
            // The unsigned comparison keeps entries at -1 behind every real position, so they stop
            // the loop unless e itself has none.
            if (static_cast<uint32_t>(f->pos) > static_cast<uint32_t>(ePos))
                break;
            debugEntry("flush read:", *f);
            // The entry leaves the queue before writeOut, which may delete it; nothing may touch f
            // after that call.
            pending_.erase(pending_.begin());
            f->queued = false;
            if (f->pos != -1)
                lastFlushedPos_ = f->pos;
            writeOut(f);
        }
        // The floor only rises here. Reads that arrive below it later can no longer be put in
        // order.
        if (lastFlushedPos_ > floor_)
            floor_ = lastFlushedPos_;
        // After such a flush, unmodified entries stop waiting for mates, and those already written
        // are freed. Modified ones stay, so that a later mate still learns their new position.
        for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
            if ((*it)->isModified()) {
                ++it;
                continue;
            }
            if (debugOut_)
                std::fprintf(debugOut_, "forMateMatching.erase (B): %s\n", (*it)->name());
            // Erasing invalidates the iterator, so the next one is taken first.
            auto next = std::next(it);
            eraseMateEntry(it);
            it = next;
        }
    }

    const uint16_t flag = e->record->core.flag;
    // Secondary and supplementary alignments carry the name of their primary and would be paired
    // in its place, so they skip the mate table.
    if (maxInsertSize_ > 0 && (flag & BAM_FPAIRED) && !(flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) {
        auto found = forMateMatching_.find(e);
        if (found != forMateMatching_.end()) {
            MateFixRecord* m = *found;
            if (debugOut_) {
                debugEntry("mate read:", *m);
                std::fprintf(debugOut_, " isModified:%c\n", m->isModified() ? 't' : 'f');
            }
            const bool mPending = m->queued;
            // An unmapped e is left alone when its mate is unmapped too or has already been
            // written. A mapped e still takes the mate's fields even if that mate is already out.
            const bool doNotFixMates = unmapped(e->record) && (unmapped(m->record) || !mPending);
            if (debugOut_)
                std::fprintf(debugOut_, "doNotFixMates:%c\n", doNotFixMates ? 't' : 'f');
            if (!doNotFixMates) {
                // fixMatePair moves an unmapped m to e's position, which is a sort key. m must
                // therefore be out of the queue during the call and go back in afterwards.
                const bool reQueueMate = !unmapped(e->record) && unmapped(m->record) && mPending;
                if (reQueueMate) {
                    // Only m itself leaves: its keys change below.
                    Pending::iterator at;
                    if (!inPending(m, &at))
                        throw RuntimeError(owner_ + ": mate fixer queue lost a read");
                    pending_.erase(at);
                    m->ownRecord();
                }
                if (debugOut_)
                    std::fprintf(debugOut_, "reQueueMate:%c\n", reQueueMate ? 't' : 'f');
                fixMatePair(*m, *e);
                if (reQueueMate) {
                    pending_.insert(m);
                    debugEntry("insert mate to bamOutputBuff:", *m);
                }
            }
            if (debugOut_)
                std::fprintf(debugOut_, "forMateMatching.erase (C): %s\n", e->name());
            // The pair is finished, fixed or not. If m was written earlier, this frees it;
            // otherwise m stays in the queue.
            eraseMateEntry(found);
        } else if (movable(e->record)) {
            if (debugOut_)
                std::fprintf(debugOut_, "forMateMatching add (D): %s\n", e->name());
            forMateMatching_.insert(e);
        }
    }

    // Most reads come in order: the hint makes their insertion one
    // comparison, at the place a plain insert would choose.
    pending_.insert(pending_.end(), e);
    e->queued = true;
    debugEntry("insert read to bamOutputBuff:", *e);
    ++addCount_;

    if (addCount_ % 1000 == 0) {
        const int64_t at = e->record->core.pos;
        while (!pending_.empty()) {
            MateFixRecord* f = *pending_.begin();
            // An entry waits until the input is more than twice moveLimit past it. With a limit of
            // 200, an entry at 1000 goes once e lies at 1401 or later. The 64-bit sums cannot
            // overflow.
            bool go = int64_t{f->pos} + 2 * int64_t{moveLimit_} < at;
            // A read whose mate is still expected also waits for the mate's position to be passed
            // by the same margin, so that both can be fixed first.
            if (go && movable(f->record))
                go = int64_t{f->matePos} + 2 * int64_t{moveLimit_} < at;
            // The first entry that has to wait stops the loop even if later ones are ready, since
            // writing those would break the order.
            if (!go) {
                debugEntry("stop emit read:", *f);
                break;
            }
            if (!(f->record->core.flag & BAM_FSECONDARY)) {
                auto it = forMateMatching_.find(f);
                if (it != forMateMatching_.end()) {
                    if (debugOut_)
                        std::fprintf(debugOut_, "forMateMatching.erase (E): %s\n", f->name());
                    // The wait for the mate ends here. Without this step writeOut would find f in
                    // the table and retain it.
                    eraseMateEntry(it);
                }
            }
            debugEntry("emit read:", *f);
            // From now on a read that starts before f is refused or dropped at the top of addRead.
            // The position is read before writeOut can delete f.
            floor_ = f->pos;
            pending_.erase(pending_.begin());
            f->queued = false;
            writeOut(f);
        }
    }
    if (debugOut_)
        std::fputs("Done add Read\n", debugOut_);
}

// Takes over an entry that has left the queue: it is deleted on return unless it still waits for
// its mate. Entries outside the shard go the same way, just without being written.
void RealignMateFixer::writeOut(MateFixRecord* e)
{
    auto entry = forMateMatching_.find(e);
    // The lookup is by name and can return the mate, so the pointer has to match as well.
    const bool retain = entry != forMateMatching_.end() && *entry == e;
    if (retain) {
        retained_.insert(e);
        // It outlives the read source's window.
        e->ownRecord();
    }
    // Gone once written, or when the write fails: nothing else holds it.
    const std::unique_ptr<MateFixRecord> written(retain ? nullptr : e);
    const bool fixed = e->mateBits & MateFixRecord::MATE_FIXED;
    const uint32_t p = static_cast<uint32_t>(e->pos);
    // The shard is half open: for 1000 to 2000, an entry at 1999 is written and one at 2000 is
    // not.
    if (ctx_ && p >= ctx_->shard_start && p < ctx_->shard_end) {
        debugEntry("writeOut read:", *e);
        bam1_t* b = e->record;
        // The read source's record is shared with the other algos: a record
        // to change goes out through the scratch copy.
        bool changed = e->ownsRecord();
        if (!changed && (fixed || bam1_aux_find(b, "PG"))) {
            if (!scratch_ && !(scratch_ = bam1_init()))
                throw RuntimeError("Realigner: out of memory");
            if (!bam1_copy(scratch_, b))
                throw RuntimeError("Realigner: out of memory");
            b = scratch_;
            changed = true;
        }
        if (fixed) {
            // The stored end belongs to the old position, so it is cleared before pos is
            // overwritten.
            if (b->core.pos != e->pos)
                b->end = 0;
            b->core.pos = e->pos;
            b->core.mpos = e->matePos;
            b->core.isize = e->insertSize;
            b->core.bin = static_cast<uint16_t>(e->mateBits & MateFixRecord::BIN_MASK);
            // The old tags go first, or the record would carry two MC or MQ fields after the
            // appends.
            dropMateAndProgramTags(b);
            // The length counts the closing zero byte of a Z field: "100M" takes 5 bytes.
            bool ok = e->mateCigar.empty() ||
                      bam1_aux_append(b, "MC", 'Z', static_cast<int>(e->mateCigar.size() + 1),
                                      e->mateCigar.c_str()) == 0;
            if (ok && !(e->mateBits & MateFixRecord::NO_MQ)) {
                // The narrowing cast drops the state bits above the quality. For quality 60 with
                // MATE_FIXED set, the shift gives 512 + 60 = 572, and the low byte is 60 again.
                const uint8_t mq = static_cast<uint8_t>(e->mateBits >> MateFixRecord::MQ_SHIFT);
                ok = bam1_aux_append(b, "MQ", 'C', 1, &mq) == 0;
            }
            if (!ok)
                throw RuntimeError("Realigner: out of memory");
        } else if (changed) {
            // Without a mate fix, only the program tag is removed and the mate fields stay as the
            // record has them.
            bam1_strip_pg(b);
        }
        if (writer_->write(b) < 0)
            throw RuntimeError(ERRMSG_FORMAT(
                "%s: Failed to write to %s: %s\n", owner_.c_str(),
                (writer_->openedPath() + " (part of " + writer_->path() + ")").c_str(),
                writer_->errorMessage()));
    }
}

void RealignMateFixer::fixMatePair(MateFixRecord& m, MateFixRecord& e)
{
    m.mateBits |= MateFixRecord::MATE_FIXED;
    e.mateBits |= MateFixRecord::MATE_FIXED;
    // Everything is computed from the records, which this method never changes, so updating one
    // entry cannot disturb the values taken for the other.
    const bam1_t* mr = m.record;
    const bam1_t* er = e.record;
    const bool mU = unmapped(mr), eU = unmapped(er);
    auto setMq = [](MateFixRecord& x, uint8_t mq) {
        // Clears the old eight bits first, as a plain OR would mix two qualities.
        x.mateBits = (x.mateBits & ~(0xffu << MateFixRecord::MQ_SHIFT)) |
                     uint32_t{mq} << MateFixRecord::MQ_SHIFT;
    };
    // Puts the unmapped read u at its mapped mate and points both mate positions there. The mate
    // gets no MQ, since an unmapped read has no mapping quality to report.
    auto place = [&](MateFixRecord& u, const bam1_t* ur, MateFixRecord& at, const bam1_t* atr) {
        const int32_t p = atr->core.pos;
        u.pos = u.matePos = at.matePos = p;
        // A read without CIGAR counts as one base long: placed at 1000 it gets the bin of 1000 to
        // 1001.
        const uint16_t bin = bam_reg2bin(p, int64_t{p} + std::max(refSpan(ur), 1));
        u.mateBits = (u.mateBits & ~MateFixRecord::BIN_MASK) | bin;
        u.mateCigar = cigarTextOf(atr);
        setMq(u, atr->core.mapq);
        at.mateBits |= MateFixRecord::NO_MQ;
    };
    if (mU && eU) {
        m.mateBits |= MateFixRecord::NO_MQ;
        e.mateBits |= MateFixRecord::NO_MQ;
    } else if (mU) {
        place(m, mr, e, er);
    } else if (eU) {
        place(e, er, m, mr);
    } else {
        m.matePos = er->core.pos;
        e.matePos = mr->core.pos;
        m.mateCigar = cigarTextOf(er);
        e.mateCigar = cigarTextOf(mr);
        setMq(m, er->core.mapq);
        setMq(e, mr->core.mapq);
    }
    // An insert size has a meaning only for two mapped reads on one contig; other pairs get 0.
    if (mU || eU || mr->core.tid != er->core.tid) {
        m.insertSize = e.insertSize = 0;
        return;
    }
    // The 5' end of a reverse read is its last aligned base, one before the exclusive end.
    auto fivePrime = [](const bam1_t* b) {
        return b->core.flag & BAM_FREVERSE ? bam1_calc_end(b) - 1 : b->core.pos;
    };
    const int64_t d = int64_t{fivePrime(er)} - fivePrime(mr);
    // Counts both end bases. With m forward at 100 and e reverse ending at 350, d is 349 - 100 =
    // 249, so m gets 250 and e gets -250. Equal ends give 1 and -1.
    m.insertSize = static_cast<int32_t>(d >= 0 ? d + 1 : d - 1);
    e.insertSize = -m.insertSize;
}

// Writes in queue order without regard to the move margin. Entries whose mates never came are
// retained by writeOut and stay in memory until reset.
void RealignMateFixer::flushAtShardEnd()
{
    if (debugOut_)
        std::fputs("flush at shard end\n", debugOut_);
    while (!pending_.empty()) {
        MateFixRecord* f = *pending_.begin();
        debugEntry("flush read:", *f);
        pending_.erase(pending_.begin());
        f->queued = false;
        writeOut(f);
    }
}
