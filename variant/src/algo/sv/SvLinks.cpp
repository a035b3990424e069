// Stage 1, after clustering: aligned segments whose two bounding junctions
// lead to one place elsewhere become insertion-like candidates there.
#include <algorithm>
#include <cstdio>

#include "algo/sv/SvCluster.h"
#include "algo/sv/SvContigs.h"
#include "algo/sv/SvStageFiles.h"

// Starts from empty maps, so a second build does not file candidates twice. The position in cands_
// is the number that find hands back.
void BreakendIndex::build(size_t contigCount)
{
    byContig_.assign(contigCount, {});
    for (size_t i = 0; i < cands_.size(); ++i)
        add(cands_[i], static_cast<int32_t>(i));
}

// Files the candidate under both of its ends, so a search near either one finds it. An end without
// a contig (tid below 0) is left out, and a tid past the built size makes the table grow.
void BreakendIndex::add(const SVCandidateWithReads& cand, int32_t index)
{
    for (const SvEdgeEnd* end : {&cand.end1, &cand.end2}) {
        if (end->tid < 0)
            continue;
        if (static_cast<size_t>(end->tid) >= byContig_.size())
            byContig_.resize(static_cast<size_t>(end->tid) + 1);
        byContig_[static_cast<size_t>(end->tid)][end->pos].push_back(index);
    }
}

// Both lo and hi are included. The result is a set, so a candidate with both ends in the range
// appears once, and the indices come out ascending, which strongest relies on for its ties. An
// unknown contig or an inverted range gives an empty result.
void BreakendIndex::find(int32_t tid, uint32_t lo, uint32_t hi, bool junctionsOnly, std::set<int32_t>& out) const
{
    out.clear();
    if (tid < 0 || static_cast<size_t>(tid) >= byContig_.size() || lo > hi)
        return;
    const auto& map = byContig_[static_cast<size_t>(tid)];
    for (auto it = map.lower_bound(lo); it != map.end() && it->first <= hi; ++it)
        for (int32_t index : it->second)
            if (!junctionsOnly || cands_[static_cast<size_t>(index)].junction)
                out.insert(index);
}

namespace {

void printWithReads(const char* lead, const SVCandidateWithReads& c, const std::vector<Contig>& contigs)
{
    std::fputs(lead, stderr);
    printCandidateReads(c, stderr, contigs);
}

// The member with the largest support, the smallest index on ties.
int32_t strongest(const std::set<int32_t>& found, const std::deque<SVCandidateWithReads>& cands)
{
    // Stays -1 for an empty set, so the caller has to test for emptiness before it indexes with
    // the result.
    int32_t best = -1;
    for (int32_t i : found)
        if (best < 0 || cands[static_cast<size_t>(i)].support > cands[static_cast<size_t>(best)].support)
            best = i;
    return best;
}

void printMembers(const char* title, const std::set<int32_t>& found, int32_t marked,
                  const std::deque<SVCandidateWithReads>& cands, const std::vector<Contig>& contigs)
{
    std::fprintf(stderr, title, static_cast<int>(found.size()));
    for (int32_t i : found) {
        printWithReads("", cands[static_cast<size_t>(i)], contigs);
        std::fputs(i == marked ? " *\n" : "\n", stderr);
    }
}

// A junction's end near a link and the far end with its range.
struct FarEnd {
    SvEdgeEnd near, far;
    uint32_t farMin, farMax;
};

FarEnd farEnd(const SVCandidateWithReads& c, const SVCandidateWithReads& link)
{
    // The contig alone decides: end1 is the near end whenever it lies on the link's contig, even
    // if end2 does too.
    if (c.end1.tid == link.end1.tid)
        return {c.end1, c.end2, c.pos2Min, c.pos2Max};
    return {c.end2, c.end1, c.pos1Min, c.pos1Max};
}

} // namespace

// Works in two passes. The first reads the candidates and collects new ones in made, so that the
// searches see the clustered input alone; the second merges them into cands or appends them.
void generate_sv(const SvCluster& cluster, std::deque<SVCandidateWithReads>& cands)
{
    const LongReadSV::Param& param = cluster.param();
    const auto& contigs = cluster.contigs();
    const bool trace = cluster.debug() > 1;
    BreakendIndex index(cands);
    index.build(contigs.size());

    std::vector<SVCandidateWithReads> made;
    std::set<int32_t> left, right;
    const size_t links = cands.size();
    for (size_t vi = 0; vi < links; ++vi) {
        const SVCandidateWithReads& v = cands[vi];
        if (v.junction || v.support < param.min_sv_cluster)
            continue;
        if (trace) {
            printWithReads("generate_sv for link:", v, contigs);
            std::fputc('\n', stderr);
        }
        // The junctions that bound the segment are those with an end inside the range merged into
        // the segment's own end.
        index.find(v.end1.tid, v.pos1Min, v.pos1Max, true, left);
        index.find(v.end2.tid, v.pos2Min, v.pos2Max, true, right);
        const int32_t hi = strongest(left, cands);
        const int32_t li = strongest(right, cands);
        if (trace) {
            printMembers("left bnds %d:\n", left, hi, cands, contigs);
            printMembers("right bnds %d:\n", right, li, cands, contigs);
        }
        if (left.empty() || right.empty()) {
            if (trace)
                std::fputs("Skip due to bnd sizes\n", stderr);
            continue;
        }
        const SVCandidateWithReads& h = cands[static_cast<size_t>(hi)];
        const SVCandidateWithReads& l = cands[static_cast<size_t>(li)];
        const FarEnd hf = farEnd(h, v);
        const FarEnd lf = farEnd(l, v);
        // The contig number is checked before it indexes contigs, so the order of these tests
        // matters.
        if (hf.far.tid != lf.far.tid || hf.far.tid < 0 || static_cast<size_t>(hf.far.tid) >= contigs.size() ||
            isSecondaryContig(contigs[static_cast<size_t>(hf.far.tid)].name)) {
            if (trace)
                std::fputs("Skip due to left/right bnd chrome check\n", stderr);
            continue;
        }
        // pf is meant to be the far end with '+', mf the one with '-'. If both have the same sign,
        // one of the two sign tests below fails and the link is dropped.
        const FarEnd& pf = hf.far.plus ? hf : lf;
        const FarEnd& mf = hf.far.plus ? lf : hf;
        // Sizes in wrapping 32-bit arithmetic, as positions are unsigned.
        const uint32_t sum = (v.end1.pos - hf.near.pos) + (lf.near.pos - v.end2.pos) + (pf.far.pos - mf.far.pos) +
                             static_cast<uint32_t>(h.dist_off) + static_cast<uint32_t>(l.dist_off) +
                             static_cast<uint32_t>(v.dist_off);
        // The inserted length. For a segment 1000 to 1500 of length 500, near ends 1005 and 1498,
        // far ends 8000 and 8003 and junction gaps 2 and 3, the sum is -5 - 2 - 3 + 2 + 3 + 500 =
        // 495. The cast turns a wrapped sum back into a negative number, which the size test
        // rejects.
        const int32_t d = static_cast<int32_t>(sum);
        if (!pf.far.plus || mf.far.plus || !(param.min_sv_size < d && d < param.max_sv_size)) {
            if (trace)
                std::fputs("Skip due to left/right bnd orientaiton check\n", stderr);
            continue;
        }
        // Both ends are put at the midpoint of the two far ends; the ranges below are stretched to
        // contain it.
        const uint32_t mid = (pf.far.pos + mf.far.pos) / 2;
        SVCandidateWithReads s;
        s.end1 = {pf.far.tid, mid, true};
        s.end2 = {mf.far.tid, mid, false};
        s.dist_off = d;
        s.junction = true;
        s.pos1Min = std::min(mid, pf.farMin);
        s.pos1Max = std::max(mid, pf.farMax);
        s.pos2Min = std::min(mid, mf.farMin);
        s.pos2Max = std::max(mid, mf.farMax);
        // Support comes from the reads of the segment, not from those of the two junctions.
        s.reads = v.reads;
        s.support = static_cast<int32_t>(s.reads.size());
        if (trace) {
            printWithReads("new sv : ", s, contigs);
            std::fputc('\n', stderr);
        }
        made.push_back(std::move(s));
    }
    std::fprintf(stderr, "Recovered sv : %d\n", static_cast<int>(made.size()));

    std::set<int32_t> found;
    for (const SVCandidateWithReads& s : made) {
        if (trace)
            printWithReads("Merge : ", s, contigs);
        // Both ends lie on one contig, so a single search over the union of their ranges is
        // enough. Candidates appended by earlier rounds are in the index too, so new ones can
        // merge with each other.
        index.find(s.end1.tid, std::min(s.pos2Min, s.pos1Min), std::max(s.pos1Max, s.pos2Max), true, found);
        int32_t bi = -1;
        double best = 0;
        for (int32_t i : found) {
            const double dist = cluster.distance(s, cands[static_cast<size_t>(i)]);
            // The nearest junction within the merge distance wins, the lowest index on equal
            // distance.
            if (dist <= param.cluster_merge_dist && (bi < 0 || dist < best)) {
                bi = i;
                best = dist;
            }
        }
        if (bi >= 0) {
            SVCandidateWithReads& b = cands[static_cast<size_t>(bi)];
            if (trace) {
                printWithReads(" to : ", b, contigs);
                std::fputc('\n', stderr);
            }
            // The ends of the better supported side are kept. This has to be decided before the
            // reads are united below, as that changes the count compared here.
            if (b.reads.size() < s.reads.size()) {
                b.end1 = s.end1;
                b.end2 = s.end2;
                b.dist_off = s.dist_off;
            }
            b.widen(s);
            b.reads.insert(s.reads.begin(), s.reads.end());
            // Counts distinct names: 3 reads joined with 4, of which 2 are shared, give 5.
            b.support = static_cast<int32_t>(b.reads.size());
        } else {
            if (trace)
                std::fputs(" failed, insert\n", stderr);
            cands.push_back(s);
            index.add(cands.back(), static_cast<int32_t>(cands.size() - 1));
        }
    }
}
