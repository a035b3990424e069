// Per-locus tumor and normal evidence of the tumor-normal engine: counts,
// a tumor allele fraction, a tumor log-odds against a reference-only model
// and a normal log-odds against a heterozygous one decide which loci are
// active. Every counted base is scored at quality 30; a base's own quality
// only decides whether it counts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/AlgoContext.h"
#include "algo/annotator/fisher_exact.h"
#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// The model's quality: its row of the per-quality table.
constexpr size_t kModelQual = 30;

// Lower-case letters and N are not bases here; lociCalcTumorAf() rules out a locus whose reference
// fails this test.
bool isBase(char c)
{
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// The neighbours that make the base next to them count as non-reference.
bool indelOrClip(uint32_t kind)
{
    return kind == BLOCK_INSERTION || kind == BLOCK_DELETION || kind == BLOCK_SOFTCLIP;
}

// What a read shows at a locus of the walk.
struct LocusBase {
    char base;    // 'D' inside a deletion
    int qual;     // 30 inside a deletion
    bool nonRef;  // differs from the reference, or borders an indel or clip
    bool deleted;
};

// One aligned or deleted block of a read inside the walk's range. The read's
// bases and qualities (either may be null) start at q0 for reference position
// s; edgeFirst / edgeLast: an indel or clip borders the first / last base.
struct WalkBlock {
    // The end e is exclusive. The read offset for position p is q0 + (p - s): with s 1000 and q0
    // 20, position 1005 is read base 25. A deletion has no read bases, so its offset is not used.
    uint32_t s, e, q0;
    bool deletion, edgeFirst, edgeLast;
    const char* bases;
    const uint8_t* quals;
};

// Calls block(WalkBlock) for the aligned and deleted blocks of read inside
// [a, b), cut to its fragment. With prefix (candidates before each offset,
// one entry more than the range), a read without candidates is skipped.
template <class Block>
void walkBlocks(Read* read, uint32_t a, uint32_t b, const int* prefix, Block&& block)
{
    const ReadSpan span = adapterClippedSpan(*read);
    const uint32_t from = std::max(a, span.from), to = std::min(b, span.to);
    if (from >= to)
        return;
    // The prefix counts turn the search for candidates into one comparison. With a = 1000 and a
    // read over [1010, 1060), equal values in prefix[10] and prefix[60] mean that no candidate
    // lies between them.
    if (prefix) {
        const uint32_t lo = std::max(read->pos, a), hi = std::min(read->end, b);
        if (lo >= hi || prefix[hi - a] == prefix[lo - a])
            return;
    }
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    BlockIter it;
    // Only aligned and deleted blocks are asked for; insertions and soft clips show up just as the
    // previous or next kind, which sets the edge marks.
    Read::initBlockIter(read, &it, from, to, BLOCK_ALIGNED | BLOCK_DELETION);
    while (Read::nextBlock(read, &it)) {
        // Callers count on at least one base per block: lociCalcSingleRead1() works with n - 1,
        // which would wrap for an empty one.
        if (it.rend <= it.rbeg)
            continue;
        block(WalkBlock{it.rbeg, it.rend, it.qbeg, it.kind == BLOCK_DELETION, indelOrClip(it.prevKind),
                        indelOrClip(it.nextKind), bases, quals});
    }
}

// Walks the aligned and deleted loci of read inside [a, b), cut to its
// fragment, calling visit(offset, base). With candidates, only the loci
// listed there are visited and a read without any is skipped whole.
template <class Visit>
void walkRead(Read* read, uint32_t a, uint32_t b, const char* ref, const uint32_t* candidates, const int* prefix,
              Visit&& visit)
{
    // Turns blocks into single loci. Offsets passed to visit are relative to a, the same index as
    // in ref and in the evidence array.
    walkBlocks(read, a, b, prefix, [&](const WalkBlock& k) {
        auto at = [&](uint32_t p) {
            const size_t i = p - a;
            if (k.deletion) {
                // A deleted locus is non-reference whatever the reference holds. Its quality is
                // the fixed model value, not one taken from the read.
                visit(i, LocusBase{'D', 30, true, true});
                return;
            }
            const uint32_t o = k.q0 + (p - k.s);
            // Aligned bases next to an indel or clip count as non-reference even when they match.
            // In a block of one base, either side is enough.
            const bool edge = (p == k.s && k.edgeFirst) || (p + 1 == k.e && k.edgeLast);
            // Missing bases read as N and missing qualities as 0, so such bases drop out under any
            // quality threshold of 0 or more.
            const char c = k.bases ? k.bases[o] : 'N';
            visit(i, LocusBase{c, k.quals ? k.quals[o] : 0, edge || c != ref[i], false});
        };
        if (!candidates) {
            for (uint32_t p = k.s; p < k.e; p++)
                at(p);
            return;
        }
        // The prefix also maps positions to indexes into the candidate list: for a block over
        // [1010, 1020) with a = 1000, prefix[10] = 3 and prefix[20] = 5, entries 3 and 4 are
        // visited. List and prefix must therefore be built from the same loci, in rising order.
        for (int j = prefix[k.s - a]; j < prefix[k.e - a]; j++)
            at(candidates[j]);
    });
}

// A base left out of the counts prints as N at the end, even if it matches the reference.
void debugBase(const char* pass, const Read* read, const LocusBase& b, bool counted)
{
    fprintf(stderr, "%s %s %d %c %d %c\n", pass, read->name, read->mapq, b.base, b.qual,
            b.nonRef || !counted ? 'N' : 'R');
}

} // namespace

// Decides which loci of [a, b) are active and passes activity and depth on. Tumor counts give
// candidates by allele fraction, tumor log-odds thin them out, and the normal reads then strike
// out more. Each pass works only on what the one before left, so the order is fixed. A status of 0
// means that a locus has failed nothing so far.
void VIdevurizida::Engine::lociCalcActivity(uint32_t a, uint32_t b)
{
    // Called even for an empty range or without a reference, ahead of the early returns.
    if (lociHook)
        lociHook(a, b);
    if (a >= b || !ctx_->reference)
        return;
    refWindow.resize(b - a);
    const int64_t got = ctx_->reference->getSequence(contigName(), a, b, refWindow.data());
    if (got <= 0)
        return;
    // The reference may end early, and everything below then covers only [a, c): for a = 9900, b =
    // 10100 and 100 bases returned, c is 10000.
    const size_t n = static_cast<size_t>(got);
    const uint32_t c = a + static_cast<uint32_t>(n);
    refWindow.resize(n);
    refWindowStart = a;
    refWindowEnd = c;
    reads_.clear();
    fetchReads(a, c, reads_);

    // All per-locus buffers start afresh for each range, because the passes below only add to the
    // counts and sums and only set status bits.
    evidence_.assign(n, LocusEvidence());
    status_.assign(n, 0);
    activityValues_.assign(n, 0.0);
    depths_.assign(n, 0);
    eventLengths_.assign(n, 0);

    const int word = VIdevurizida::debugFlags();
    const bool debugRange = VIdevurizida::debugWindow(contigName(), a, c);
    if (debugRange && (word & 0xc0))
        for (size_t i = 0; i < n; i++) {
            const uint32_t p = a + static_cast<uint32_t>(i);
            // The debug word is stored one bit higher, because bit 0 of flags records that a
            // normal read was seen at the locus.
            if (VIdevurizida::debugWindow(contigName(), p, p + 1))
                evidence_[i].flags |= (word & 0xffff) << 1;
        }

    if (!reads_.empty()) {
        lociCalcSingleRead1(a, reads_, debugRange && (word & 0x80));
        lociCalcTumorAf(a, c);
        lociCalcSingleRead2(a, c, reads_);
        lociCalcTumorLod(a, c);
        // With this filter on, the normal reads are not walked: no locus fails because of them,
        // and depth holds tumor reads only.
        if (!filterOn(kIgnoreNormalLodLoc)) {
            lociCalcSingleRead3(a, c, reads_);
            lociCalcNormalLod(a);
        }
        // Nothing outside the run's intervals becomes active. (The mask has
        // its own buffer: the reference window stays what it says.)
        inside_.assign(n, 0);
        // Regions are cut to [a, c) so that p - a cannot wrap. With a = 1000, a region over [950,
        // 1050) marks offsets 0 to 49.
        for (const Region* r : regionsReaching(a))
            for (uint32_t p = std::max(r->start, a); p < std::min(r->end, c); p++)
                inside_[p - a] = 1;
        for (size_t i = 0; i < n; i++) {
            // Loci outside the intervals keep an activity of 0, but their depth is still passed
            // on.
            if (inside_[i])
                activityValues_[i] = status_[i] == 0 ? 1.0 : 0.0;
            depths_[i] = evidence_[i].depth;
        }
        if ((word & 0x40) && debugRange)
            printLoci(a);
    }

    // Runs after the interval mask and even without reads, so a given site becomes active whatever
    // the evidence or the intervals say.
    if (given) {
        given->advance(fetch_start_, c);
        events_.clear();
        given->getEvents(a, c, events_);
        for (const VCFCache::Event* ev : events_) {
            // An event that overlaps the range but starts outside it is passed over; its start
            // would give an index outside activityValues_.
            if (ev->start < int64_t{a} || ev->start >= int64_t{c})
                continue;
            // A missing FILTER is treated like a dot; events with a value other than dot or PASS
            // do not force activity.
            const char* filter = ev->has(VCFCache::Event::FILTER) ? ev->column(VCFCache::Event::FILTER) : ".";
            if (strcmp(filter, ".") == 0 || strcmp(filter, "PASS") == 0)
                activityValues_[static_cast<size_t>(ev->start - a)] = 1.0;
        }
    }

    // Both calls get the whole range even when nothing was found, so quiet stretches are passed on
    // as zeros. The event lengths are still all zero at this point.
    activity.addRange(a, c, activityValues_.data(), eventLengths_.data());
    depthQueue.assign(a, c, depths_.data());
}

// First pass: depth and the reference and alternate counts from tumor reads with enough mapping
// quality. The debug path goes locus by locus to print, the other block by block for speed. Both
// must count alike, so a change to the rule belongs in both.
void VIdevurizida::Engine::lociCalcSingleRead1(uint32_t a, const std::vector<Read*>& reads, bool debugLoci)
{
    const uint32_t b = a + static_cast<uint32_t>(evidence_.size());
    // A deletion stands for quality 30, and bases must be above the threshold, so deletions count
    // exactly while the threshold is 29 or less.
    const bool countDeletions = min_base_qual <= 29;
    const char* ref = refWindow.data();
    for (Read* read : reads) {
        if (readSampleNumber(read) != tumorIndex || read->mapq < min_map_qual)
            continue;
        if (debugLoci) {
            walkRead(read, a, b, ref, nullptr, nullptr, [&](size_t i, const LocusBase& x) {
                LocusEvidence& L = evidence_[i];
                // Depth rises before the quality test, so a low-quality base adds to the depth but
                // to neither count.
                L.depth++;
                const bool counted = x.deleted ? countDeletions : x.qual > min_base_qual;
                if ((L.debugFlags() & 0x80) && (counted || x.deleted))
                    debugBase("lociCalcSingleRead1", read, x, counted);
                if (!counted)
                    return;
                if (x.nonRef)
                    L.tumorAltCnt++;
                else
                    L.tumorRefCnt++;
            });
            continue;
        }
        // The same counts block by block: this pass sees every base of every
        // tumor read, the later ones only candidates.
        walkBlocks(read, a, b, nullptr, [&](const WalkBlock& k) {
            // From here on offsets run from the block's start: L, r, bases and quals all share the
            // index j.
            LocusEvidence* L = evidence_.data() + (k.s - a);
            const uint32_t n = k.e - k.s;
            if (k.deletion) {
                for (uint32_t j = 0; j < n; j++) {
                    L[j].depth++;
                    L[j].tumorAltCnt += countDeletions;
                }
                return;
            }
            // Locals: the counts are ints, which could alias the block's
            // fields and the threshold for the compiler.
            const char* r = ref + (k.s - a);
            const char* bases = k.bases ? k.bases + k.q0 : nullptr;
            const uint8_t* quals = k.quals ? k.quals + k.q0 : nullptr;
            const int minQual = min_base_qual;
            // The same rule as in walkRead(): a missing quality is 0, a missing base is N, and an
            // edge base is alternate even when it matches.
            auto count = [&](uint32_t j, bool edge) {
                L[j].depth++;
                if ((quals ? quals[j] : 0) <= minQual)
                    return;
                if (edge || (bases ? bases[j] : 'N') != r[j])
                    L[j].tumorAltCnt++;
                else
                    L[j].tumorRefCnt++;
            };
            // Here the first base is also the last. Going on would count the locus twice, so both
            // edges are folded into one call.
            if (n == 1) {
                count(0, k.edgeFirst || k.edgeLast);
                return;
            }
            count(0, k.edgeFirst);
            if (bases && quals) {
                // Inner bases cannot be edges, so only the comparison with the reference remains.
                // The bound j + 1 < n leaves the last base to the call after the loop.
                for (uint32_t j = 1; j + 1 < n; j++) {
                    L[j].depth++;
                    if (quals[j] <= minQual)
                        continue;
                    if (bases[j] != r[j])
                        L[j].tumorAltCnt++;
                    else
                        L[j].tumorRefCnt++;
                }
            } else {
                for (uint32_t j = 1; j + 1 < n; j++)
                    count(j, false);
            }
            count(n - 1, k.edgeLast);
        });
    }
}

// Works out each locus's tumor alternate fraction and keeps those at or above the minimum as
// candidates. For example, 2 alternate and 98 reference bases give 0.02, which fails a minimum of
// 0.05.
void VIdevurizida::Engine::lociCalcTumorAf(uint32_t a, uint32_t b)
{
    const size_t n = evidence_.size();
    const char* ref = refWindow.data();
    candidates1_.clear();
    prefix1_.assign(n + 1, 0);
    for (size_t i = 0; i < n; i++) {
        LocusEvidence& L = evidence_[i];
        const int total = L.tumorRefCnt + L.tumorAltCnt;
        if (!isBase(ref[i])) {
            status_[i] |= LOCUS_BAD_REF;
        } else if (total == 0) {
            // Kept apart from a low fraction because there is nothing to divide by; such a locus
            // may still have depth from low-quality bases.
            status_[i] |= LOCUS_NO_TUMOR;
        } else {
            L.tumorf = static_cast<double>(L.tumorAltCnt) / total;
            if (L.tumorf < min_tumor_allele_frac)
                status_[i] |= LOCUS_LOW_AF;
            else
                candidates1_.push_back(a + static_cast<uint32_t>(i));
        }
        // Counts the loci with status 0, which are exactly the ones pushed above. That is what
        // lets walkRead() use these values as indexes into candidates1_.
        prefix1_[i + 1] = prefix1_[i] + (status_[i] == 0);
    }
    // The range's end closes the list, so loops over it stop one short and a size of 1 means no
    // candidates.
    candidates1_.push_back(b);
}

// Second pass: adds up log10 likelihoods of the tumor bases at the candidates, once for a
// reference-only model and once for a mixture at the observed fraction.
void VIdevurizida::Engine::lociCalcSingleRead2(uint32_t a, uint32_t b, const std::vector<Read*>& reads)
{
    const QualityRow& q = VIdevurizida::qualityRows()[kModelQual];
    const double R0 = q[0], E0 = q[2], p1 = q[3], p2 = q[4], p3 = q[5];
    const bool countDeletions = min_base_qual <= 29;
    if (candidates1_.size() <= 1)
        return;
    // A locus adds one of two terms per read: work them out once.
    altTerms_.resize(evidence_.size());
    for (size_t k = 0; k + 1 < candidates1_.size(); k++) {
        const size_t i = candidates1_[k] - a;
        const double f = evidence_[i].tumorf;
        // Entry 0 is for a base that matches and entry 1 for one that does not, each mixing two
        // table values by f. With f = 0.1, the first is log10(0.1 * p3 + 0.9 * p1). This needs the
        // tumorf set by lociCalcTumorAf().
        altTerms_[i] = {std::log10(f * p3 + (1 - f) * p1), std::log10(f * p1 + (1 - f) * p2)};
    }
    for (Read* read : reads) {
        if (readSampleNumber(read) != tumorIndex || read->mapq < min_map_qual)
            continue;
        walkRead(read, a, b, refWindow.data(), candidates1_.data(), prefix1_.data(),
                 [&](size_t i, const LocusBase& x) {
                     LocusEvidence& L = evidence_[i];
                     const bool counted = x.deleted ? countDeletions : x.qual > min_base_qual;
                     if ((L.debugFlags() & 0x80) && ((counted && x.nonRef) || x.deleted))
                         debugBase("lociCalcSingleRead2", read, x, counted);
                     if (!counted)
                         return;
                     // Each counted base adds to both sums, so their difference compares the two
                     // models on the same data. nonRef serves as the index 0 or 1 below.
                     L.tumorNullSum += x.nonRef ? E0 : R0;
                     L.tumorAltSum += altTerms_[i][x.nonRef];
                 });
    }
}

// Keeps candidates whose log-odds are strictly above the threshold. Sums of -10 for the mixture
// and -16.5 for the reference-only model give 6.5. The others get LOCUS_LOW_TLOD.
void VIdevurizida::Engine::lociCalcTumorLod(uint32_t a, uint32_t b)
{
    candidates2_.clear();
    for (size_t k = 0; k + 1 < candidates1_.size(); k++) {
        const size_t i = candidates1_[k] - a;
        if (status_[i] != 0)
            continue;
        LocusEvidence& L = evidence_[i];
        L.tumorLOD = L.tumorAltSum - L.tumorNullSum;
        if (L.tumorLOD > min_init_tumor_lod)
            candidates2_.push_back(candidates1_[k]);
        else
            status_[i] = LOCUS_LOW_TLOD;
    }
    candidates2_.push_back(b);
    const size_t n = evidence_.size();
    // The prefix is rebuilt because prefix1_ indexes the longer list. Losers already have a
    // non-zero status, so the counts match candidates2_.
    prefix2_.assign(n + 1, 0);
    for (size_t i = 0; i < n; i++)
        prefix2_[i + 1] = prefix2_[i] + (status_[i] == 0);
}

// Third pass: the same for reads outside the tumor sample, at the remaining candidates only. There
// is no mapping-quality test here, unlike in the tumor passes.
void VIdevurizida::Engine::lociCalcSingleRead3(uint32_t a, uint32_t b, const std::vector<Read*>& reads)
{
    const QualityRow& q = VIdevurizida::qualityRows()[kModelQual];
    const double R0 = q[0], H0 = q[1], E0 = q[2], H1 = q[6];
    const bool countDeletions = min_base_qual <= 29;
    if (candidates2_.size() <= 1)
        return;
    for (Read* read : reads) {
        if (readSampleNumber(read) == tumorIndex)
            continue;
        walkRead(read, a, b, refWindow.data(), candidates2_.data(), prefix2_.data(),
                 [&](size_t i, const LocusBase& x) {
                     LocusEvidence& L = evidence_[i];
                     // Normal reads add depth only at these candidates; at other loci the depth is
                     // that of the tumor reads.
                     L.depth++;
                     // Set before the quality test, so a normal read covering the locus is noted
                     // even if its base is not counted. lociCalcNormalLod() fails a locus only
                     // when this bit is set.
                     L.flags |= 1;
                     const bool counted = x.deleted ? countDeletions : x.qual > min_base_qual;
                     if ((L.debugFlags() & 0x80) && ((counted && x.nonRef) || x.deleted))
                         debugBase("lociCalcSingleRead3", read, x, counted);
                     if (!counted)
                         return;
                     if (x.nonRef) {
                         L.normalAltCnt++;
                         L.normalNullSum += E0;
                         L.normalHetSum += H1;
                     } else {
                         L.normalRefCnt++;
                         L.normalNullSum += R0;
                         L.normalHetSum += H0;
                     }
                 });
    }
}

// Rejects candidates whose normal reads do not look reference-only: the log-odds are at or below
// the minimum, or there are too many alternate bases and Fisher's test does not set tumor and
// normal apart.
void VIdevurizida::Engine::lociCalcNormalLod(uint32_t a)
{
    const double bound = max_fisher_pv_active;
    const bool paired = !algo.normalSample.empty();
    for (size_t k = 0; k + 1 < candidates2_.size(); k++) {
        const size_t i = candidates2_[k] - a;
        if (status_[i] != 0)
            continue;
        LocusEvidence& L = evidence_[i];
        double p = 0;
        // Outside these limits the test is not run and p stays 0. A bound of 1 or more then
        // switches the alternate-count condition off, while a bound of 0 or less leaves the count
        // alone to decide.
        if (bound > 1e-10 && bound < 1) {
            int32_t table[4] = {L.tumorRefCnt, L.normalRefCnt, L.tumorAltCnt, L.normalAltCnt};
            p = fisherExactTest(2000, table, true).first; // one tail
        }
        // Reference-only minus heterozygous, so higher values speak for a clean normal: -2 against
        // -8 gives 6.
        L.normalLOD = L.normalNullSum - L.normalHetSum;
        const bool fails =
            L.normalLOD <= min_normalLOD_active || (L.normalAltCnt >= max_normalAlt_active && p >= bound);
        // Without a normal sample, or with no normal read over the locus, there is nothing to hold
        // against it and it stays active.
        if (fails && paired && (L.flags & 1))
            status_[i] |= LOCUS_NORMAL_FAIL;
    }
}

// Prints the loci by how far they got: tumor evidence first, then normal evidence, then the
// verdict. It reads inside_ and the final statuses, so it has to come after all passes.
void VIdevurizida::Engine::printLoci(uint32_t a)
{
    const char* contig = contigName();
    for (size_t i = 0; i < evidence_.size(); i++) {
        const LocusEvidence& L = evidence_[i];
        const int st = status_[i];
        // Loci that dropped out before the log-odds step have none to show.
        if (!inside_[i] || !(L.debugFlags() & 0x40) || (st & (LOCUS_BAD_REF | LOCUS_LOW_AF | LOCUS_NO_TUMOR)))
            continue;
        // Positions are printed 1-based: a = 1000 and i = 4 show as 1005.
        const unsigned long pos = a + i + 1;
        fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                contig, pos, L.tumorRefCnt, L.tumorAltCnt, L.tumorf, L.tumorAltSum, L.tumorNullSum, L.tumorLOD);
        if (st & LOCUS_LOW_TLOD)
            continue;
        fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig,
                pos, L.normalRefCnt, L.normalAltCnt, L.normalNullSum, L.normalHetSum, L.normalLOD);
        if (st & LOCUS_NORMAL_FAIL)
            continue;
        if (L.flags & 1)
            fprintf(stderr, "Locus %s:%lu is active after check normal.\n", contig, pos);
        else
            fprintf(stderr, "Locus %s:%lu is active without normal.\n", contig, pos);
    }
}
