/*
 * Decides which reads are duplicates within a marking window. build counts the window's reads,
 * turns mates at hand or mate records into PairEnds and leftover reads into FragmentEnds, then
 * sorts each list so that the best member of a group comes last and marks those before it. Pairs
 * go first because the ends of the kept pairs make some fragments duplicates outright. The member
 * vectors are scratch, cleared on each call; counters, histograms, duplicates and fixes belong to
 * the caller and are added to.
 */
#include "algo/demo/DuplicateSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/demo/MateInfo.h"
#include "algo/demo/OpticalDuplicates.h"
#include "algo/demo/ScoreFile.h"
#include "readdata/BamHeader.h"
#include "readdata/bam_record.h"

namespace {

// Positions are compared as unsigned, so a negative one sorts after the others: -1 becomes
// 4294967295. The sorts and the choice of a pair's first end must agree on this.
uint32_t u(int32_t v)
{
    return static_cast<uint32_t>(v);
}

// Packs library, 5' position and strand bit into one sortable number. Library 1, position 100 and
// bit 1 give 2^33 + 200 + 1 = 8589934793. The unsigned cast keeps a negative position out of the
// library's bits.
uint64_t pairEndKey(int32_t library, int32_t pos, int bit)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(library)) << 33 | static_cast<uint64_t>(u(pos)) << 1 |
           static_cast<uint64_t>(bit & 1);
}

// Sort order of pair records: the grouping fields, the score, then the
// tie-breaks; the best record of a group comes last.
bool pairLess(const PairEnds& a, const PairEnds& b, bool byName)
{
    if (a.library != b.library)
        return a.library < b.library;
    if (a.pos1 != b.pos1)
        return u(a.pos1) < u(b.pos1);
    if (a.orientation != b.orientation)
        return a.orientation < b.orientation;
    if (a.mateContig != b.mateContig)
        return a.mateContig < b.mateContig;
    if (a.pos2 != b.pos2)
        return u(a.pos2) < u(b.pos2);
    if (a.score != b.score)
        return a.score < b.score;
    // From here the comparisons are reversed, so on equal scores the smaller name, position or
    // order sorts last and is kept: of pairs at 100 and 200, the one at 100 wins.
    const char* na = a.present()->name;
    const char* nb = b.present()->name;
    if (byName) {
        const int c = std::strcmp(na, nb);
        if (c != 0)
            return c > 0;
    }
    const uint32_t sa = a.read1 ? a.read1->pos : a.read2->mpos;
    const uint32_t sb = b.read1 ? b.read1->pos : b.read2->mpos;
    if (sa != sb)
        return sa > sb;
    if (a.order != b.order)
        return a.order > b.order;
    return std::strcmp(na, nb) > 0;
}

bool fragmentLess(const FragmentEnds& a, const FragmentEnds& b, bool byName)
{
    if (a.library != b.library)
        return a.library < b.library;
    if (a.pos != b.pos)
        return u(a.pos) < u(b.pos);
    if (a.strand != b.strand)
        return a.strand < b.strand;
    // Reads with a mapped mate sort after the others at the same end whatever their score, so if
    // there is one, it comes last and the others are marked.
    if (a.mateMapped != b.mateMapped)
        return !a.mateMapped;
    if (a.score != b.score)
        return a.score < b.score;
    if (byName)
        return std::strcmp(a.read->name, b.read->name) > 0;
    return a.order > b.order;
}

bool sameGroup(const PairEnds& a, const PairEnds& b)
{
    // These are the fields pairLess compares before the score. The two must stay alike, or members
    // of one group might not be neighbours after the sort.
    return a.library == b.library && a.mateContig == b.mateContig && a.pos1 == b.pos1 && a.pos2 == b.pos2 &&
           a.orientation == b.orientation;
}

} // namespace

// Library 0 takes a read that is not a BAMRead, has no read group, or has a group index outside
// the table.
int32_t DuplicateSetBuilder::libraryOf(const Read& read, const std::vector<int32_t>& rgToLibrary)
{
    const auto* b = dynamic_cast<const BAMRead*>(&read);
    if (!b || !b->rg || b->rg->index < 0 || static_cast<size_t>(b->rg->index) >= rgToLibrary.size())
        return 0;
    return rgToLibrary[static_cast<size_t>(b->rg->index)];
}

int32_t DuplicateSetBuilder::score(Read* r)
{
    ReadInfo& i = info(r);
    // Scores are worked out on first use and kept; build enters each read with -1, meaning not yet
    // known.
    if (i.score < 0)
        i.score = qualityScore(*r);
    return i.score;
}

int32_t DuplicateSetBuilder::fivePrime(const Read& r) const
{
    if (clip_)
        return unclipped5(r);
    // Without clipping, the 5' end of a reverse read is its last base, one before end: a read from
    // 100 to 150 gives 149.
    return static_cast<int32_t>((r.flag & BAM_FREVERSE) ? r.end - 1 : r.pos);
}

void DuplicateSetBuilder::build(const DedupParams& params, const MateInfoBase& mateInfo,
                                const MarkingWindow& window, const std::vector<Read*>& reads, uint32_t mask,
                                DuplicateReadSet& duplicates, const std::vector<int32_t>& rgToLibrary,
                                std::vector<LibraryDupCounters>& counters, int32_t opticalDistance,
                                std::vector<LocusStatHistogram>& histograms, MateFixMap* fixes)
{
    clip_ = params.clip;
    const bool fixing = fixes != nullptr;
    const bool byName = params.nameTieBreak != 0;
    infos_.clear();
    candidates_.clear();
    pairs_.clear();
    pairEnds_.clear();
    fragments_.clear();
    singles_.clear();
    pairEndKeys_.clear();
    optical_.assign(counters.size(), 0);
    if (reads.empty())
        return;
    // Grows counters for a new library index. Growth may move the elements, so a returned
    // reference must not be kept across another call.
    auto countersOf = [&counters](int32_t library) -> LibraryDupCounters& {
        if (library < 0 || static_cast<size_t>(library) >= counters.size())
            counters.resize(static_cast<size_t>(std::max(library, 0)) + 1);
        return counters[static_cast<size_t>(std::max(library, 0))];
    };

    // 1. Count the window's reads; pick the candidates; number every read
    // from the first one at or after the window start.
    size_t k = 0;
    // With a window start of 100 and reads at 80, 90, 100 and 110, k is 2 and the orders are -2,
    // -1, 0 and 1. They thus do not depend on how many earlier reads came along.
    while (k < reads.size() && reads[k]->pos < window.start)
        ++k;
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        const int32_t library = libraryOf(*r, rgToLibrary);
        infos_[r] = {static_cast<int32_t>(static_cast<int64_t>(i) - static_cast<int64_t>(k)), library, -1};
        if (window.contains(*r)) {
            LibraryDupCounters& c = countersOf(library);
            c[DUP_READS] += 1;
            if (r->tid != r->mtid && r->tid >= 0 && r->mtid >= 0)
                c[DUP_CHIMERIC_PAIRED] += 1;
            // The first match wins, so each read falls into one class: a QC-failed secondary read
            // counts as qcfail only. Chimeric reads are counted apart from this chain.
            if (r->flag & BAM_FQCFAIL)
                c[DUP_QCFAIL] += 1;
            else if (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
                c[DUP_SECONDARY_SUPPLEMENTARY] += 1;
            else if (r->flag & BAM_FUNMAP)
                c[DUP_UNMAPPED] += 1;
            else if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
                c[DUP_PAIRED] += 1;
            else
                c[DUP_UNPAIRED] += 1;
        }
        if (!(r->flagWord() & mask))
            candidates_.push_back(r);
    }
    if (optical_.size() < counters.size())
        optical_.resize(counters.size(), 0);
    const int32_t currentContig = reads.front()->tid;

    // 2, 3. Pairs with both mates at hand.
    collectMatePairs(candidates_, pairs_, fixing ? 0 : BAM_FMUNMAP);
    for (const auto& pr : pairs_) {
        Read* a = pr.first;
        Read* b = pr.second;
        if (fixing)
            fixMatePair(*fixes, *a, *b, window);
        // The reads' own unmapped flags decide here. A mapped read goes back to the candidates to
        // be handled as a single; an unmapped one takes no further part.
        if ((a->flag & BAM_FUNMAP) || (b->flag & BAM_FUNMAP)) {
            if (!(a->flag & BAM_FUNMAP))
                candidates_.push_back(a);
            if (!(b->flag & BAM_FUNMAP))
                candidates_.push_back(b);
            continue;
        }
        const int32_t fa = fivePrime(*a);
        const int32_t fb = fivePrime(*b);
        // The ends are ordered by 5' position, not by read number. Without clipping, a forward
        // read at 100 and a reverse read with end 300 give pos1 100, pos2 299 and orientation 2:
        // bit 0 is the strand of the first end, bit 1 that of the second.
        const bool aFirst = u(fa) <= u(fb);
        Read* r1 = aFirst ? a : b;
        Read* r2 = aFirst ? b : a;
        PairEnds p{};
        p.library = info(a).library;
        p.mateContig = r1->mtid;
        p.pos1 = aFirst ? fa : fb;
        p.pos2 = aFirst ? fb : fa;
        p.score = score(r1) + score(r2);
        p.order = info(r1).order;
        p.read1 = r1;
        p.read2 = r2;
        p.orientation = static_cast<uint8_t>(((r1->flag & BAM_FREVERSE) ? 1 : 0) | ((r2->flag & BAM_FREVERSE) ? 2 : 0));
        pairEnds_.push_back(p);
    }

    // 4. Singles: fragments, far pairs from the mate's record, or halves.
    for (Read* r : candidates_) {
        const bool paired = (r->flag & BAM_FPAIRED) != 0;
        if (!paired || ((r->flag & BAM_FMUNMAP) && !fixing)) {
            singles_.push_back(r);
            continue;
        }
        const bool sameOrNone = r->tid == r->mtid || r->tid < 0 || r->mtid < 0;
        const int64_t distance = std::llabs(static_cast<int64_t>(r->pos) - static_cast<int64_t>(r->mpos));
        if (sameOrNone && distance < params.pairStartDistThr) {
            singles_.push_back(r);
            continue;
        }
        const ScoreRecord* m = mateInfo.lookup(*r);
        // The fix comes before unmapped reads are dropped, so they get theirs too. When fixing, a
        // read without a mate record becomes a single, so half pairs arise only when fixes is
        // null.
        if (fixing) {
            if (m)
                fixMateFromInfo(*fixes, *r, *m, window);
            if (r->flag & BAM_FUNMAP)
                continue;
            if (!m || (m->flags & BAM_FUNMAP)) {
                singles_.push_back(r);
                continue;
            }
        }
        const ReadInfo& ri = info(r);
        const int32_t read5 = fivePrime(*r);
        const int readRev = (r->flag & BAM_FREVERSE) ? 1 : 0;
        const int mateRev = (r->flag & BAM_FMREVERSE) ? 1 : 0;
        PairEnds p{};
        p.library = ri.library;
        p.mateContig = r->mtid;
        if (m) {
            const int32_t mate5 = clip_ ? m->unclipped5 : (mateRev ? m->end - 1 : static_cast<int32_t>(r->mpos));
            p.score = score(r) + m->score;
            // The end on the lower contig, or at the lower position on one contig, goes first. A
            // read on contig 3 with its mate on contig 1 becomes read2, so both sides of such a
            // pair lay out its ends alike. The order used is that of the first end in both
            // branches.
            if (currentContig > r->mtid || (currentContig == r->mtid && u(read5) > u(mate5))) {
                p.read2 = r;
                p.pos1 = mate5;
                p.pos2 = read5;
                p.orientation = static_cast<uint8_t>(mateRev | readRev << 1);
                p.order = m->order;
            } else {
                p.read1 = r;
                p.pos1 = read5;
                p.pos2 = mate5;
                p.orientation = static_cast<uint8_t>(readRev | mateRev << 1);
                p.order = ri.order;
            }
        } else {
            // Without a record just this read's end and score are known, and the other position
            // stays 0. A half is never marked below, but its end still goes into the keys for the
            // fragments.
            p.score = score(r);
            p.half = true;
            if (currentContig > r->mtid) {
                p.read2 = r;
                p.pos2 = read5;
                p.orientation = static_cast<uint8_t>(mateRev | readRev << 1);
            } else {
                p.read1 = r;
                p.pos1 = read5;
                p.orientation = static_cast<uint8_t>(readRev | mateRev << 1);
                p.order = ri.order;
            }
        }
        pairEnds_.push_back(p);
    }

    // 5, 6. Sort the pairs and mark all but the last of each group.
    std::sort(pairEnds_.begin(), pairEnds_.end(),
              [byName](const PairEnds& a, const PairEnds& b) { return pairLess(a, b, byName); });
    // Scores rise within a group, so three pairs with 50, 60 and 90 leave only the 90 unmarked.
    for (size_t i = 1; i < pairEnds_.size(); ++i)
        if (!pairEnds_[i - 1].half && !pairEnds_[i].half && sameGroup(pairEnds_[i - 1], pairEnds_[i]))
            pairEnds_[i - 1].duplicate = true;

    // 7. Duplicates into the set, optical duplicates per group, and the 5'
    // ends of the kept pairs for the fragments.
    size_t run = 0;
    for (size_t i = 0; i < pairEnds_.size(); ++i) {
        const PairEnds& p = pairEnds_[i];
        if (!p.duplicate) {
            // run counts the duplicates just before this kept pair, so the group is the last run +
            // 1 entries: duplicates at 4 and 5 with the kept pair at 6 pass three entries from
            // index 4.
            if (run + 1 >= 2 && opticalDistance > 0) {
                const int n = countOpticalDuplicates(&pairEnds_[i - run], static_cast<int>(run + 1), window,
                                                     opticalDistance);
                if (n > 0) {
                    countersOf(p.library);
                    if (optical_.size() < counters.size())
                        optical_.resize(counters.size(), 0);
                    optical_[static_cast<size_t>(p.library)] += n;
                    if (histograms.size() < counters.size())
                        histograms.resize(counters.size());
                    histograms[static_cast<size_t>(p.library)].add(n);
                }
            }
            run = 0;
        } else {
            ++run;
        }
        if (p.read1) {
            if (p.duplicate)
                duplicates.insert(p.read1);
            else
                pairEndKeys_.push_back(pairEndKey(p.library, p.pos1, p.orientation & 1));
        }
        if (p.read2) {
            if (p.duplicate)
                duplicates.insert(p.read2);
            else
                pairEndKeys_.push_back(pairEndKey(p.library, p.pos2, p.orientation >> 1 & 1));
        }
    }
    for (size_t l = 0; l < optical_.size() && l < counters.size(); ++l)
        counters[l][DUP_OPTICAL_DUP] += optical_[l];
    std::sort(pairEndKeys_.begin(), pairEndKeys_.end());

    // 8. Fragments: one at the 5' end of a kept pair is a duplicate outright.
    for (Read* r : singles_) {
        const ReadInfo& ri = info(r);
        FragmentEnds f{};
        f.library = ri.library;
        f.pos = fivePrime(*r);
        f.strand = (r->flag & BAM_FREVERSE) ? 1 : 0;
        f.mateMapped = r->mtid >= 0 && !(r->flag & BAM_FMUNMAP);
        f.read = r;
        // A match needs the same library, position and strand as an end of a kept pair, which is
        // why the keys were sorted for the binary search. No score is needed then.
        if (!f.mateMapped &&
            std::binary_search(pairEndKeys_.begin(), pairEndKeys_.end(), pairEndKey(f.library, f.pos, f.strand))) {
            duplicates.insert(r);
            continue;
        }
        f.score = score(r);
        f.order = ri.order;
        fragments_.push_back(f);
    }

    // 9, 10. Sort the fragments; mark all but the last of each group, never
    // a mate-mapped one.
    std::sort(fragments_.begin(), fragments_.end(),
              [byName](const FragmentEnds& a, const FragmentEnds& b) { return fragmentLess(a, b, byName); });
    for (size_t i = 1; i < fragments_.size(); ++i) {
        FragmentEnds& a = fragments_[i - 1];
        const FragmentEnds& b = fragments_[i];
        // mateMapped is no part of the group test, so a read with a mapped mate and score 10 still
        // beats two others with 30 and 40 at the same end; both are marked.
        if (a.library == b.library && a.pos == b.pos && a.strand == b.strand && !a.mateMapped) {
            a.duplicate = true;
            duplicates.insert(a.read);
        }
    }
}
