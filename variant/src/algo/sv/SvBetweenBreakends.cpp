// The bases between two breakends: the reads that reach both at the
// expected distance give a consensus, and the reads that reach one are
// tested against the junction the first of them shows.
#include "algo/sv/SvBetweenBreakends.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/sv/SvBreakendVcf.h"
#include "algo/sv/SvConsensus.h"
#include "algo/sv/SvStageFiles.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"

namespace {

// Summary of one Smith-Waterman alignment. The callers compare matched with a stretch of the
// reference, so they need where the aligned part starts and how far it reaches, not the CIGAR
// itself.
struct SubAlignment {
    int64_t matched = 0; // bases in M operations
    int64_t offset = 0;  // start on the reference
    int64_t span = 0;    // reference bases the alignment covers
};

// query against ref with soft-clipped overhangs; nothing aligned when
// either is empty.
SubAlignment alignBases(const char* ref, int32_t refLen, const char* query, int32_t queryLen)
{
    SubAlignment a;
    if (refLen <= 0 || queryLen <= 0)
        return a;
    std::vector<uint32_t> cigar;
    SMITHWATERMAN::SWResult result;
    result.cigar = &cigar;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SW_MODE_CLIP);
    aligner.align(result, ref, refLen, query, queryLen, &CONSENSUS_SW_PARAMETERS);
    a.offset = std::max(result.offset, 0);
    // An M operation covers mismatches as well as equal bases, so matched measures aligned
    // columns, not identity. Deletions widen span but not matched: 30M5D20M gives matched 50 and
    // span 55.
    for (uint32_t op : cigar) {
        const uint32_t code = bam_cigar_op(op), len = bam_cigar_oplen(op);
        if (code == BAM_CMATCH)
            a.matched += len;
        if (bam_cigar_type(code) & 2)
            a.span += len;
    }
    return a;
}

// Bases [beg, end) of the read.
std::string readBases(Read& read, int64_t beg, int64_t end)
{
    // Only an empty or inverted range is caught here. The callers must keep beg at 0 or above and
    // end within the read's bases.
    const char* b = read.bases();
    if (!b || beg >= end)
        return std::string();
    return std::string(b + beg, static_cast<size_t>(end - beg));
}

// head is itself the printf format and has to hold exactly one int conversion, which receives the
// number of names.
void printNames(const char* head, const std::set<std::string>& names)
{
    std::fprintf(stderr, head, static_cast<int>(names.size()));
    for (const std::string& n : names)
        std::fprintf(stderr, " %s", n.c_str());
    std::fputc('\n', stderr);
}

} // namespace

// The list must not be empty, since the element is read unconditionally. With four distances the
// index is 2, so 10, 20, 30, 40 gives 30.
int32_t upperMedian(std::vector<int32_t>& dists)
{
    std::sort(dists.begin(), dists.end());
    return dists[dists.size() / 2];
}

int32_t junctionHapLength(size_t alleleHap, int32_t off, bool forward, int32_t readLen)
{
    // The cap at INT32_MAX comes before the cast so that a huge size cannot turn negative. An
    // allele haplotype of 30 bases asks for 50; with forward set and off 40, the read has only 40
    // to give, and 40 is returned.
    const int32_t want = std::max(static_cast<int32_t>(std::min<size_t>(alleleHap, INT32_MAX)), 50);
    return std::min(want, forward ? off : readLen - off);
}

bool extractReadPiece(Read& read, int32_t pos, int32_t len, bool forward, bool reverse, std::string& out)
{
    out.clear();
    if (len < 0)
        return false;
    // A zero length succeeds with an empty piece, whatever pos is. readMatchesBndAllele relies on
    // this to leave a side with no text untested.
    if (len == 0)
        return true;
    // Reversing the read swaps the sides of the breakend, so a forward piece on an unreversed read
    // and its mirror case both start at pos, and the other two combinations end there. With pos
    // 100 and len 30 the ranges are [100, 130) and [70, 100).
    const int64_t beg = forward == reverse ? int64_t{pos} - len : int64_t{pos};
    const int64_t end = beg + len;
    if (beg < 0 || end > read.len || !read.bases())
        return false;
    out = readBases(read, beg, end);
    if (reverse)
        reverseComplement(out);
    return true;
}

bool pieceAligns(const std::string& ref, const std::string& query, int32_t len)
{
    // Pieces this short are accepted without aligning them.
    if (len < 20)
        return true;
    const int32_t refLen = std::min(len, static_cast<int32_t>(ref.size()));
    const int32_t queryLen = std::min(len, static_cast<int32_t>(query.size()));
    const SubAlignment a = alignBases(ref.data(), refLen, query.data(), queryLen);
    // The threshold is taken from len even when ref or query is shorter, so a short query counts
    // against the read. For len 25, 20 bases in M operations are needed.
    return static_cast<double>(a.matched) >= 0.8 * len;
}

bool readMatchesBndAllele(Read& read, int32_t pos, bool reverse, const std::string& hap, const std::string& alt,
                          bool forward)
{
    std::string s1, s2;
    // The alt piece and the hap piece lie on opposite sides of pos, hence forward for one and its
    // negation for the other. Both must fit into the read at full length; a read that ends inside
    // either piece fails without an alignment.
    if (!extractReadPiece(read, pos, static_cast<int32_t>(alt.size()), forward, reverse, s1) ||
        !extractReadPiece(read, pos, static_cast<int32_t>(hap.size()), !forward, reverse, s2))
        return false;
    return (s1.empty() || pieceAligns(alt, s1, static_cast<int32_t>(alt.size()))) &&
           (s2.empty() || pieceAligns(hap, s2, static_cast<int32_t>(hap.size())));
}

bool flankAligns(const std::string& ref, const std::string& query, bool fromRefStart, bool toRefEnd)
{
    const SubAlignment a = alignBases(ref.data(), static_cast<int32_t>(ref.size()), query.data(),
                                        static_cast<int32_t>(query.size()));
    // Bases that align nowhere cover nothing; without this an unrelated
    // flank passes the (true, false) test with 0 >= 0.
    if (!query.empty() && a.span == 0)
        return false;
    // The stretch of ref that must be covered runs between the chosen ends. With a ref of 100
    // bases, an alignment at offset 40 spanning 50 and the flags (false, true), the stretch is 60
    // bases, so 48 must be matched.
    const int64_t from = fromRefStart ? 0 : a.offset;
    const int64_t to = toRefEnd ? static_cast<int64_t>(ref.size()) : a.offset + a.span;
    return static_cast<double>(a.matched) >= 0.8 * static_cast<double>(to - from);
}

bool readMatchesJunction(Read& read, int32_t off, const std::string& hap, const std::string& alt, bool forward)
{
    int32_t lead = 0, trail = 0;
    read.hardClipLengths(lead, trail);
    // off counts the leading hard clips, but the stored bases do not contain them. An offset of
    // 500 with 120 bases clipped in front is index 380; a junction inside the clipped part cannot
    // be tested and fails the read.
    const int64_t q = int64_t{off} - lead;
    if (q < 0 || q > read.len)
        return false;
    const std::string& before = forward ? hap : alt;
    const std::string& after = forward ? alt : hap;
    // Unlike extractReadPiece, a read that ends early is tested with the bases it has on each
    // side.
    const int64_t nBefore = std::min<int64_t>(q, static_cast<int64_t>(before.size()));
    const int64_t nAfter = std::min<int64_t>(read.len - q, static_cast<int64_t>(after.size()));
    // Both flanks are anchored at the junction: the one before must be covered up to its end, the
    // one after from its start. The outer ends are free, because a read may stop before them.
    const bool left = flankAligns(before, readBases(read, q - nBefore, q), false, true);
    const bool right = flankAligns(after, readBases(read, q, q + nAfter), true, false);
    return left && right;
}

// Works in three steps. Reads with a complete pair are sorted into passed and failed by allele
// match and distance, and the passing ones build the consensus. The first passing read then serves
// as the template for reads that reach one breakend only. Finally the read sets become the counts
// of a copy of cand, which is appended to out. With no passing read nothing is appended, even when
// reads failed.
void callBasesBetweenBnds(SvCaller::Worker& worker, const SVCalledCandidate& cand, const BndAllele& left,
                          const BndAllele& right, std::deque<SVCalledCandidate>& out)
{
    BreakendReads found;
    if (!collectBreakendReads(worker, cand, left, right, found))
        return;
    const int debug = worker.owner->param.debug;
    // A tenth of the expected distance, but never under 20 bases: an expDist of 50 gives 20, and
    // 1000 gives 100. The comparison below is strict, so a distance off by exactly tol fails.
    const double tol = std::max(found.expDist, 200) * 0.1;
    std::set<std::string> passed, failed, matchedLeft, unmatchedLeft, matchedRight, unmatchedRight;
    std::vector<ConsensusClip> clips;
    std::vector<int32_t> dists;
    int32_t firstStart = 0, firstEnd = 0; // the first passing read's offsets
    for (const auto& [name, pair] : found.combined) {
        if (!pair.complete())
            continue;
        Read* r = pair.bnds[0].read;
        const int32_t off0 = pair.bnds[0].off, off1 = pair.bnds[1].off;
        const bool rev0 = pair.bnds[0].reversed, rev1 = pair.bnds[1].reversed;
        const int32_t dist = pair.getDist();
        if (debug >= 2)
            std::fprintf(stderr, "Read %s%c %s%s %d-%d , dist=%d", r->name, (r->flag & 0x10) ? '-' : '+',
                         rev0 ? "L*" : "L", rev1 ? "R*" : "R", off0, off1, dist);
        // By reference: not every compiler lets a lambda take a structured binding.
        const auto& readName = name;
        // Returns true when the read contradicts the allele, and has then already put it into
        // failed. An allele without a haplotype cannot be tested and does not reject the read.
        auto alleleFails = [&](const BndAllele& a, int32_t off, bool rev, const char* message) {
            if (a.hap.empty() || readMatchesBndAllele(*r, off, rev, a.hap, a.alt, a.forward != 0))
                return false;
            if (debug >= 2) {
                std::fputs(message, stderr);
                std::fputs(" failed the distance filter\n", stderr);
            }
            failed.insert(readName);
            return true;
        };
        if (alleleFails(left, off0, rev0, " match left bnd failed\n") ||
            alleleFails(right, off1, rev1, " match right bnd failed\n"))
            continue;
        if (tol > std::abs(static_cast<double>(dist) - found.expDist)) {
            if (debug >= 2)
                std::fputs(" pass the distance filter\n", stderr);
            // Has to run before the clip is appended, since the empty list is what marks the first
            // passing read. These offsets belong to clips.front(), which supplies the template
            // read further down.
            if (clips.empty()) {
                firstStart = off0;
                firstEnd = off1;
            }
            ConsensusClip& c = clips.emplace_back();
            c.rc.read = r;
            c.rc.qstart = off0;
            c.rc.qstop = off1;
            c.rc.rstart = static_cast<uint32_t>(pair.bnds[0].pos);
            c.rc.rstop = static_cast<uint32_t>(pair.bnds[1].pos);
            c.reversed = rev0;
            c.rightReversed = rev1;
            dists.push_back(dist);
            passed.insert(name);
        } else {
            if (debug >= 2)
                std::fputs(" failed the distance filter\n", stderr);
            failed.insert(name);
        }
    }
    if (clips.empty())
        return;
    if (debug >= 2) {
        std::fprintf(stderr, "Read clips matched SV : mem=%d\n", peakMemoryMiB());
        for (const ConsensusClip& c : clips)
            std::fprintf(stderr, "%s len=%d Off:%d-%d\n", c.rc.read->name, c.rc.read->len, c.rc.qstart, c.rc.qstop);
    }

    // Sorts dists, which from here on no longer run parallel to clips.
    const int32_t median = upperMedian(dists);
    // Seeded from the first clip that has bases: a mirrored clip can have
    // its start after its end.
    std::string consensus;
    // With a median of zero or less there are no bases between the breakends, and the consensus
    // stays empty.
    if (median > 0)
        for (ConsensusClip& c : clips) {
            clipSequence(c, consensus);
            if (!consensus.empty())
                break;
        }
    if (!consensus.empty())
        refineConsensus(consensus, clips, debug);

    SVCalledCandidate call(cand);
    call.end1.pos = static_cast<uint32_t>(left.pos);
    call.end2.pos = static_cast<uint32_t>(right.pos);
    // A negative median is kept as the distance. Otherwise the consensus length is used, and it
    // must be taken before the anchor base is inserted below, which is not part of the distance.
    call.dist_off = median < 0 ? median : static_cast<int32_t>(consensus.size());
    if (cand.end1.tid == cand.end2.tid && (left.pos == right.pos || consensus.empty())) {
        // The base before the junction anchors the record; 'N' where the
        // reference has none to give.
        char base = 'N';
        // Moves the record one base to the left together with the anchor: a left.pos of 100 gives
        // position 99. At position 0 there is nothing to the left, so the position stays and the
        // base is 'N'.
        if (left.pos > 0) {
            call.end1.pos = static_cast<uint32_t>(left.pos - 1);
            const auto& contigs = worker.owner->contigs;
            char buf[1] = {0};
            // The cast turns a negative tid into a huge index, so the same bound check rejects it.
            if (worker.reference && static_cast<size_t>(cand.end1.tid) < contigs.size() &&
                worker.reference->getSequence(contigs[static_cast<size_t>(cand.end1.tid)].name, call.end1.pos,
                                              call.end1.pos + 1, buf) == 1 &&
                buf[0] != 0)
                base = buf[0];
        }
        consensus.insert(consensus.begin(), base);
    }

    Read& best = *clips.front().rc.read;
    const int32_t s = firstStart, e = firstEnd, L = best.len;
    const int32_t lHapLen = junctionHapLength(left.hap.size(), s, left.forward != 0, L);
    const int32_t rHapLen = junctionHapLength(right.hap.size(), e, right.forward != 0, L);
    if (debug >= 2)
        std::fprintf(stderr,
                     "best_c_read %s soff %d eoff %d hc_head %d hc_tail %d len %d l_bndhap_len %d r_bnd_len %d "
                     "distance %d\n",
                     best.name, s, e, 0, 0, L, lHapLen, rHapLen, call.dist_off);

    // One side's reads that reach only that breakend, against the junction
    // the best read shows at off (side 0 left, 1 right).
    auto testOneSided = [&](int side, int32_t off, int32_t hapLen, int32_t altMax, bool forward,
                            std::set<std::string>& matched, std::set<std::string>& unmatched) {
        const char* sideName = side == 0 ? "l" : "r";
        // altMax is the distance between the template's two offsets plus the haplotype length of
        // the far side. With s 1000, e 1300 and rHapLen 50 the left alt takes up to 350 bases,
        // through the inserted bases and 50 into the right flank. When it is not positive no read
        // is tested and both sets stay empty.
        if (altMax > 0) {
            std::string hap, alt;
            if (forward) {
                hap = readBases(best, int64_t{off} - hapLen, off);
                // The alt is cut at the end of the template read, so it can be shorter than
                // altMax.
                alt = readBases(best, off, off + int64_t{std::min(altMax, L - off)});
            } else {
                hap = readBases(best, off, int64_t{off} + hapLen);
                alt = readBases(best, off - int64_t{std::min(altMax, off)}, off);
            }
            if (debug >= 2)
                std::fprintf(stderr, "From best_c %s_bndalt_len=%d BNDHAP=%s BNDALT=%s\n", sideName,
                             static_cast<int>(alt.size()), hap.c_str(), alt.c_str());
            for (const auto& [name, pair] : found.combined) {
                const ClipBoundary& hit = pair.bnds[side];
                // Takes only reads seen at this breakend and not at the other, so a name cannot
                // land in the sets of both sides.
                if (!hit.read || pair.bnds[1 - side].read)
                    continue;
                const bool m = readMatchesJunction(*hit.read, hit.off, hap, alt, forward);
                (m ? matched : unmatched).insert(name);
                if (debug >= 2) {
                    std::fputs(side == 0 ? "Test left-only clips " : "Test right-only clips ", stderr);
                    printClipPair(pair, stderr);
                    std::fprintf(stderr, side == 0 ? " BNDHAP=%s BNDALT=%s match %c\n" : " bndhap %s bndalt %s match %c\n",
                                 hap.c_str(), alt.c_str(), m ? 't' : 'f');
                }
            }
        }
        if (debug >= 2) {
            printNames(side == 0 ? "matched_reads_l %d :" : "matched_reads_r %d :", matched);
            printNames(side == 0 ? "unmatched_reads_l %d :" : "unmatched_reads_r %d :", unmatched);
        }
    };
    testOneSided(0, s, lHapLen, (e - s) + rHapLen, left.forward != 0, matchedLeft, unmatchedLeft);
    testOneSided(1, e, rHapLen, (e - s) + lHapLen, right.forward != 0, matchedRight, unmatchedRight);

    // The sizes are taken before the sets are moved into the record.
    const auto P = static_cast<int32_t>(passed.size()), F = static_cast<int32_t>(failed.size());
    const auto ML = static_cast<int32_t>(matchedLeft.size()), UL = static_cast<int32_t>(unmatchedLeft.size());
    const auto MR = static_cast<int32_t>(matchedRight.size()), UR = static_cast<int32_t>(unmatchedRight.size());
    // Reads reaching both breakends count once, joined with the one-sided reads of the side that
    // has fewer of them, left on a tie. With UL 1, ML 3, UR 2, MR 6, F 1 and P 5, the left side's
    // 4 against 8 gives an ad of {2, 8}: reads against the junction first, reads for it second.
    if (ML + UL <= MR + UR)
        call.ad = {UL + F, ML + P};
    else
        call.ad = {UR + F, MR + P};
    call.spanCounts = {F, P};
    call.leftCounts = {UL, ML};
    call.rightCounts = {UR, MR};
    call.consensuses.push_back(consensus);
    call.spanReads.push_back(std::move(passed));
    call.leftReads.push_back(std::move(matchedLeft));
    call.rightReads.push_back(std::move(matchedRight));
    if (debug >= 2)
        std::fprintf(stderr, "ad %d/%d dist=%d consensus %s mem=%d\n", call.ad[0], call.ad[1], call.dist_off,
                     call.consensuses.front().c_str(), peakMemoryMiB());
    out.push_back(std::move(call));
}
