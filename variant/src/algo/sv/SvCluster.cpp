// Stage 1: signatures clustered into candidates.
#include "algo/sv/SvCluster.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <utility>

#include "algo/sv/SvFileOutput.h"
#include "algo/sv/SvStageFiles.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/timer.h"

namespace {

// Turns breakend signatures into structural variant candidates. Signatures are loaded from a file
// or taken from memory, sorted, and cut into groups at large positional gaps; inside a group,
// identical edges collapse into nodes and close nodes merge pairwise into trees whose roots become
// candidates. The distance function decides both which pairs are tried and whether their current
// clusters may still join. Sorting must come before clustering, because grouping and collapsing
// look only at neighbours. Higher-level candidates are then generated, weakly supported ones
// dropped, and the rest sorted and optionally saved.
void printMemory()
{
    std::fprintf(stderr, " , peakmem = %d\n", peakMemoryMiB());
}

// Subtracts the smaller value from the larger because an unsigned difference would wrap: 100 and
// 130 give 30 in either order.
uint32_t absDiff(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

// 0 insertion-like, 1 deletion-like, 3 anything else.
int junctionKind(const SvEdge& e, int32_t maxSvSize)
{
    if (e.end1.tid != e.end2.tid || e.end1.plus == e.end2.plus)
        return 3;
    // Signed 64-bit arithmetic keeps the span negative when end2 lies before end1, instead of
    // letting it wrap to a huge value.
    const int64_t span = static_cast<int64_t>(e.end2.pos) - static_cast<int64_t>(e.end1.pos);
    // With ends at 1000 and 1050, an offset of 300 exceeds the span of 50 and gives 0. With ends
    // at 1000 and 1500 and offset 0, the result is 1 as long as max_sv_size is above 500.
    if (e.dist_off > span)
        return 0;
    return span < maxSvSize ? 1 : 3;
}

// Walks both sorted sets in step, advancing the side with the smaller name, so the cost is linear
// in their sizes and the walk stops at the first common name.
bool shareRead(const std::set<std::string>& a, const std::set<std::string>& b)
{
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j)
            ++i;
        else if (*j < *i)
            ++j;
        else
            return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- distance

double SvCluster::distance(const SvEdge& x, const SvEdge& y) const
{
    if (x.end1.tid != y.end1.tid || x.end2.tid != y.end2.tid || x.end1.plus != y.end1.plus ||
        x.end2.plus != y.end2.plus || x.junction != y.junction)
        return 1000;
    // Edges that are not junctions take kind 3 and so use the fixed-scale formula at the end; only
    // two edges of the same kind are ever compared by size.
    const int kx = x.junction ? junctionKind(x, param_.max_sv_size) : 3;
    const int ky = y.junction ? junctionKind(y, param_.max_sv_size) : 3;
    if (kx != ky)
        return 1000;
    const double oX = x.dist_off, oY = y.dist_off;
    if (kx == 0 || kx == 1) {
        const double sX = absDiff(x.end2.pos, x.end1.pos);
        const double sY = absDiff(y.end2.pos, y.end1.pos);
        // The largest size or offset of the two edges is the scale, so the same shift weighs less
        // on a large event. Deletions 1000-1500 and 1010-1530 with offset 0 have scale 520: the
        // size term is 20 * 0.5 / 520 * 10, about 0.19, and the midpoint term 20 / 520, about
        // 0.04.
        const double a = std::max(std::max(oX, sX), std::max(oY, sY));
        // Reached when both edges have coinciding ends and no positive offset; infinity avoids
        // dividing by zero and fails any finite merge threshold.
        if (!(a > 0))
            return std::numeric_limits<double>::infinity();
        const uint32_t mX = (x.end1.pos + x.end2.pos) / 2;
        const uint32_t mY = (y.end1.pos + y.end2.pos) / 2;
        return (std::fabs(sX - sY) + std::fabs(oX - oY)) * 0.5 / a * 10 + static_cast<double>(absDiff(mX, mY)) / a;
    }
    // Without a meaningful size the scale is fixed at 500. Offsets 50 apart add 1.0, and ends
    // shifted by 100 and 200 add 0.3, giving 1.3.
    return std::fabs(oX - oY) / 500 * 10 +
           (static_cast<double>(absDiff(x.end1.pos, y.end1.pos)) + static_cast<double>(absDiff(x.end2.pos, y.end2.pos))) *
               0.5 / 500;
}

// ---------------------------------------------------------------- clustering

void SvCluster::cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidateWithReads>& out) const
{
    const int n = static_cast<int>(sigs.size());
    // Fewer signatures than the minimum cluster size cannot form a cluster, so out is left as it
    // was.
    if (n < param_.min_sv_cluster)
        return;
    std::vector<std::pair<int, int>> groups;
    int c = 0;
    for (int m = 1; m < n; ++m) {
        const SvEdgeSignature& a = sigs[static_cast<size_t>(m - 1)];
        const SvEdgeSignature& b = sigs[static_cast<size_t>(m)];
        const bool brk = a.end1.tid != b.end1.tid || a.end2.tid != b.end2.tid || a.junction != b.junction ||
                         absDiff(a.end1.pos, b.end1.pos) > static_cast<uint32_t>(param_.cluster_group_gap) ||
                         absDiff(a.end2.pos, b.end2.pos) > static_cast<uint32_t>(param_.cluster_group_gap);
        // A gap closes a group only once it holds cluster_group_min signatures. With a minimum of
        // 100, a gap after 40 signatures is passed over and the group runs on to the first gap at
        // or after 100, so a group can span distant signatures; the distance test keeps those
        // apart.
        if (m - c >= param_.cluster_group_min && brk) {
            groups.emplace_back(c, m);
            c = m;
        }
    }
    // The last group takes the remainder whatever its size, so that every signature belongs to
    // exactly one group.
    groups.emplace_back(c, n);
    if (debug_ != 0)
        std::fprintf(stderr, "SvCluster::cluster : %d groups\n", static_cast<int>(groups.size()));

    if (pool_ && pool_->numThreads() != 1) {
        // One output slot per group, sized before any task starts: each task writes only its own
        // slot, and no slot moves while tasks run.
        std::vector<std::deque<SVCandidateWithReads>> parts(groups.size());
        std::vector<std::future<void>> futures;
        futures.reserve(groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            futures.push_back(pool_->submit([this, &sigs, &groups, &parts, g] {
                cluster_fine(sigs, groups[g].first, groups[g].second, parts[g]);
            }));
        }
        // The tasks hold references to groups and parts, so they must finish before the results
        // are read and before these locals go away.
        pool_->wait(futures);
        for (auto& part : parts)
            for (SVCandidateWithReads& cand : part)
                out.push_back(std::move(cand));
    } else {
        for (const auto& [start, end] : groups)
            cluster_fine(sigs, start, end, out);
    }
}

// Builds a forest: leaves are the distinct edges, each merge appends a node that becomes the
// parent of two roots, and the nodes still without a parent at the end are the output. Node
// indexes stay valid throughout because nodes are only appended.
void SvCluster::cluster_fine(const std::deque<SvEdgeSignature>& sigs, int start, int end,
                             std::deque<SVCandidateWithReads>& out) const
{
    const auto& first = sigs[static_cast<size_t>(start)];
    const auto& last = sigs[static_cast<size_t>(end - 1)];
    if (debug_ != 0) {
        std::fprintf(stderr, "cluster_fine %d signatures : ", end - start);
        printSignature(first, stderr, contigs_);
        std::fputs(" ===> ", stderr);
        printSignature(last, stderr, contigs_);
        std::fputc('\n', stderr);
    }
    if (end - start < param_.min_sv_cluster) {
        if (debug_ > 1)
            std::fputs("Skip due to low cov\n", stderr);
        return;
    }

    std::deque<SVCandidateWithReads> nodes;
    for (int i = start; i < end; ++i) {
        const SvEdgeSignature& sig = sigs[static_cast<size_t>(i)];
        // Comparing with the last node alone relies on the sorted order placing equal edges next
        // to each other.
        if (!nodes.empty() && nodes.back().sameEdge(sig)) {
            // Support counts signatures here, while reads is a set of names: two equal signatures
            // of one read give support 2 but a single name.
            nodes.back().support++;
            nodes.back().reads.insert(sig.name);
            continue;
        }
        SVCandidateWithReads node;
        static_cast<SvEdge&>(node) = sig;
        node.support = 1;
        node.reads.insert(sig.name);
        // The position ranges start as single points and grow only when clusters merge.
        node.pos1Min = node.pos1Max = sig.end1.pos;
        node.pos2Min = node.pos2Max = sig.end2.pos;
        nodes.push_back(std::move(node));
    }
    const size_t distinct = nodes.size();
    // A node that is its own parent is a root; this list must grow together with nodes.
    std::deque<int> parent;
    for (size_t i = 0; i < distinct; ++i)
        parent.push_back(static_cast<int>(i));

    struct Pair {
        int i, j;
        double d;
    };
    // All pairs of distinct edges are tested, so time grows with the square of their number; the
    // grouping before this step bounds that.
    std::vector<Pair> pairs;
    for (size_t i = 0; i < distinct; ++i)
        for (size_t j = i + 1; j < distinct; ++j) {
            const double d = distance(nodes[i], nodes[j]);
            if (d <= param_.cluster_merge_dist)
                pairs.push_back({static_cast<int>(i), static_cast<int>(j), d});
        }
    // Stable: pairs at equal distance keep their (i, j) order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });

    // Climbs to the current cluster of a node. A parent always has a higher index than its child,
    // so the walk ends.
    auto root = [&](int x) {
        while (parent[static_cast<size_t>(x)] != x)
            x = parent[static_cast<size_t>(x)];
        return x;
    };
    // Root pairs rejected for a shared read, kept in both orders so a later pair leading to the
    // same two roots is skipped without another set comparison.
    std::set<std::pair<int, int>> refused;
    for (const Pair& p : pairs) {
        const int e = root(p.i);
        const int l = root(p.j);
        if (e == l || refused.count({e, l}))
            continue;
        // The listed distance belongs to the two original edges. After earlier merges the roots
        // may carry other representative edges, so the clusters themselves must pass the threshold
        // too.
        if (distance(nodes[static_cast<size_t>(e)], nodes[static_cast<size_t>(l)]) > param_.cluster_merge_dist)
            continue;
        const SVCandidateWithReads& ne = nodes[static_cast<size_t>(e)];
        const SVCandidateWithReads& nl = nodes[static_cast<size_t>(l)];
        if (debug_ > 1) {
            std::fputs("Merge ", stderr);
            printCandidateReads(ne, stderr, contigs_);
            std::fputs(" and ", stderr);
            printCandidateReads(nl, stderr, contigs_);
        }
        if (!ne.reads.empty() && !nl.reads.empty() && shareRead(ne.reads, nl.reads)) {
            refused.insert({e, l});
            refused.insert({l, e});
            if (debug_ > 1)
                std::fputs(" failed due to readname check\n", stderr);
            continue;
        }
        // The better supported side supplies the representative edge, ne on a tie; the ranges are
        // then widened over both sides.
        SVCandidateWithReads merged = nl.support > ne.support ? nl : ne;
        merged.widen(ne);
        merged.widen(nl);
        merged.reads = ne.reads;
        merged.reads.insert(nl.reads.begin(), nl.reads.end());
        // The shared-read check has passed, so the name sets are disjoint and their union has the
        // summed size: clusters with 3 and 2 names give support 5.
        merged.support = static_cast<int32_t>(merged.reads.size());
        const int k = static_cast<int>(nodes.size());
        nodes.push_back(std::move(merged));
        parent[static_cast<size_t>(e)] = k;
        parent[static_cast<size_t>(l)] = k;
        parent.push_back(k);
        if (debug_ > 1) {
            std::fputs(" to ", stderr);
            printCandidateReads(nodes.back(), stderr, contigs_);
            std::fprintf(stderr, " by dist %f\n", p.d);
        }
    }

    // Roots come out in node order: edges that never merged first, then merged clusters in the
    // order they were created.
    size_t roots = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (parent[i] == static_cast<int>(i)) {
            out.push_back(nodes[i]);
            ++roots;
        }
    }
    if (debug_ != 0) {
        std::fprintf(stderr, "cluster_fine done %d signatures : ", end - start);
        printSignature(first, stderr, contigs_);
        std::fputs(" ===> ", stderr);
        printSignature(last, stderr, contigs_);
        std::fprintf(stderr, "%d org candidates, %d dist, %d tree nodes and %d final candidates\n",
                     static_cast<int>(distinct), static_cast<int>(pairs.size()), static_cast<int>(parent.size()),
                     static_cast<int>(roots));
        if (debug_ > 1) {
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (parent[i] == static_cast<int>(i)) {
                    printCandidateReads(nodes[i], stderr, contigs_);
                    std::fputc('\n', stderr);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- stage 1

void LongReadSV::buildCandidates()
{
    // Stage 1 starts from the saved signature file and discards what is in memory; otherwise the
    // signatures already held are used.
    if (param.stage == 1) {
        signatures.clear();
        std::fputs("Loaded signatures ...\n", stderr);
        FILE* in = std::fopen(signature.c_str(), "r");
        if (!in)
            throw InvalidArgument(name_ + ": can't open signature align file " + signature + ": " +
                                  std::strerror(errno));
        // Lines for which the parser returns false add no signature. The outcome is kept in a flag
        // so the file is closed before the error is thrown.
        const bool failed = !forEachLine(in, [&](char* line, size_t len, int lineNo) {
            SvEdgeSignature sig;
            if (parseSignatureLine(contigIndex, line, len, sig, lineNo))
                signatures.push_back(std::move(sig));
        });
        std::fclose(in);
        if (failed)
            throw RuntimeError(name_ + ": failed to read signature file " + signature);
    }
    std::fprintf(stderr, " Cluster %d signatures", static_cast<int>(signatures.size()));
    printMemory();

    SvCluster clusterer(contigs, param, ctx_->pool, param.debug);
    // Required by the clusterer, which compares neighbours only. The stable sort keeps equal edges
    // in input order, making the result repeatable.
    std::stable_sort(signatures.begin(), signatures.end(),
                     [](const SvEdgeSignature& a, const SvEdgeSignature& b) { return compareEdges(a, b) < 0; });
    clusterer.cluster(signatures, candidates);
    std::fprintf(stderr, "After cluster, candidates count : %d ", static_cast<int>(candidates.size()));
    printMemory();
    // Runs before the support filter, so candidates it adds or strengthens are judged by the same
    // minimum as the others.
    generate_sv(clusterer, candidates);
    std::fprintf(stderr, "After generate high-level candiates from Bnds, candidates count : %d  ",
                 static_cast<int>(candidates.size()));
    printMemory();

    const size_t before = candidates.size();
    std::deque<SVCandidateWithReads> kept;
    for (SVCandidateWithReads& c : candidates)
        if (c.support >= param.min_sv_cluster)
            kept.push_back(std::move(c));
    candidates.swap(kept);
    std::fprintf(stderr, "Filter %d weak clusters, remain %d clusters\n", static_cast<int>(before - candidates.size()),
                 static_cast<int>(candidates.size()));
    // Clustering emits merged nodes after unmerged ones, so the order has to be restored before
    // saving.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SVCandidateWithReads& a, const SVCandidateWithReads& b) { return compareEdges(a, b) < 0; });

    if (param.stage == 1 || (param.stage == -1 && param.debug != 0)) {
        std::fputs("Save candidates ...\n", stderr);
        SvFileOutput out(candidate, name_, "candidate file");
        for (const SVCandidateWithReads& c : candidates)
            printCandidateLine(c, out.file(), contigs);
        // Reached only after every candidate line has been written.
        out.commit();
    }
    signatures.clear();
}
