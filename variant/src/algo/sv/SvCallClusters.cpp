// The calling stage's clusters (candidates of one stretch, called together)
// and cluster shards (runs of clusters on one contig, called on one thread).
#include <algorithm>
#include <utility>
#include <vector>

#include "algo/sv/SvCaller.h"
#include "base/Assert.h"

// Linear means that both edges lie on one contig with opposite directions, and that the event is
// either longer in dist_off than the distance between the edges or shorter than max_sv_size.
// Everything else is treated as a breakend and is never merged into a cluster.
bool SvCaller::isLinear(const SVCalledCandidate& c) const
{
    if (c.end1.tid != c.end2.tid || c.end1.plus == c.end2.plus)
        return false;
    const int32_t d = static_cast<int32_t>(c.end2.pos - c.end1.pos);
    return c.dist_off > d || d < param.max_sv_size;
}

void SvCaller::linearRange(const SVCalledCandidate& c, uint32_t& lo, uint32_t& hi) const
{
    lo = c.pos1Min;
    hi = c.pos1Max;
    const int32_t d = static_cast<int32_t>(c.end2.pos - c.end1.pos);
    // Only edges at most 99999 apart, or with a dist_off beyond their distance, contribute both
    // ranges. A candidate with edges 500000 apart and dist_off 0 keeps just the range of its first
    // edge, so it does not chain together all the candidates between them.
    if (c.dist_off > d || d <= 99999) {
        lo = std::min(c.pos1Min, c.pos2Min);
        hi = std::max(c.pos1Max, c.pos2Max);
    }
}

// Clusters hold pointers into candidates, so that container must not move or drop its elements
// while they are in use. Only the pointers are sorted here.
void SvCaller::clusterCandidates(std::deque<SvCallCluster>& clusters)
{
    const uint64_t pad = static_cast<uint32_t>(param.call_cluster_pad);
    SvCallCluster open;
    int32_t openTid = -1;
    uint32_t low = 0, high = 0;
    auto close = [&] {
        // A cluster exactly at a limit is kept whole; only one beyond the size or span limit is
        // split.
        if (open.size() > static_cast<size_t>(param.clusterMaxSize) ||
            static_cast<int64_t>(high) - static_cast<int64_t>(low) > param.clusterMaxSpan)
            splitCluster(open, clusters);
        else
            clusters.push_back(std::move(open));
        open.clear();
    };
    // Regions are called in cluster order, and one that ends before the
    // last called region is skipped: a candidate file out of order (hand
    // edited, concatenated) would lose calls. Stage 1 writes this order.
    std::vector<SVCalledCandidate*> ordered;
    ordered.reserve(candidates.size());
    for (SVCalledCandidate& c : candidates)
        ordered.push_back(&c);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SVCalledCandidate* a, const SVCalledCandidate* b) { return compareEdges(*a, *b) < 0; });
    for (SVCalledCandidate* p : ordered) {
        SVCalledCandidate& c = *p;
        if (!c.junction)
            continue;
        if (!isLinear(c)) {
            // A breakend stands alone, ahead of the linear cluster still open.
            if (!param.ignore_bnd)
                clusters.push_back(SvCallCluster{&c});
            continue;
        }
        uint32_t lo, hi;
        linearRange(c, lo, hi);
        // The padded ranges must overlap: with an open range of 1000 to 2000 and a pad of 500, a
        // candidate starting at 2499 joins and one at 2500 does not. The second test covers a
        // range that lies below the open one, and the 64-bit pad keeps the sums from wrapping.
        if (!open.empty() && c.end1.tid == openTid && lo < high + pad && hi + pad > low) {
            open.push_back(&c);
            low = std::min(low, lo);
            high = std::max(high, hi);
            continue;
        }
        if (!open.empty())
            close();
        open.push_back(&c);
        openTid = c.end1.tid;
        low = lo;
        high = hi;
    }
    if (!open.empty())
        close();
}

void split(int32_t maxSpan, int32_t maxSize, const std::vector<uint32_t>& ends, const std::vector<uint32_t>& starts,
           const std::vector<int32_t>& gaps, size_t s, size_t e, std::vector<size_t>& cuts)
{
    VASSERT_TEXT(s < e, "s < e");
    // Runs are cut at their widest gap (or least overlap) until small
    // enough; a stack rather than recursion, as a chain can be long.
    std::vector<std::pair<size_t, size_t>> todo{{s, e}};
    while (!todo.empty()) {
        const auto [from, to] = todo.back();
        todo.pop_back();
        const size_t m = to - from;
        // A run is finished when it is a single candidate or strictly below both limits. This is
        // tighter than the test that sends a cluster here, where reaching a limit is still
        // allowed.
        if (m == 1 ||
            (m < static_cast<size_t>(std::max(maxSize, 0)) && static_cast<int32_t>(ends[to - 1] - starts[from]) < maxSpan))
            continue;
        size_t cut = from + 1;
        if (m > 2) {
            size_t best = from;
            // gaps[i] is the overlap between candidates i and i + 1, negative for a real gap, so
            // the smallest value is the best place. For gaps 300, -200, 50 over four candidates
            // the cut is 2, giving two runs of two; a tie keeps the leftmost. Both sides are never
            // empty, so the loop ends.
            for (size_t i = from + 1; i + 1 < to; ++i)
                if (gaps[i] < gaps[best])
                    best = i;
            cut = best + 1;
        }
        cuts.push_back(cut);
        todo.emplace_back(cut, to);
        todo.emplace_back(from, cut);
    }
}

void SvCaller::splitCluster(const SvCallCluster& cluster, std::deque<SvCallCluster>& out) const
{
    const size_t n = cluster.size();
    const uint32_t pad = static_cast<uint32_t>(param.call_cluster_pad);
    std::vector<uint32_t> ends(n), starts(n);
    for (size_t k = 0; k < n; ++k) {
        uint32_t lo, hi;
        linearRange(*cluster[k], lo, hi);
        ends[k] = hi + pad;
        starts[k] = lo <= pad ? 0 : lo - pad;
    }
    // Running maximum from the left and running minimum from the right make each gap compare all
    // candidates before it with all after it. If the first ends at 900, the second at 300 and the
    // third starts at 950, the second gap is 900 - 950 = -50, not -650.
    for (size_t k = 1; k < n; ++k)
        ends[k] = std::max(ends[k], ends[k - 1]);
    for (size_t k = n - 1; k-- > 0;)
        starts[k] = std::min(starts[k], starts[k + 1]);
    std::vector<int32_t> gaps(n > 0 ? n - 1 : 0);
    for (size_t i = 0; i + 1 < n; ++i)
        gaps[i] = static_cast<int32_t>(ends[i] - starts[i + 1]);

    // The two outer borders are in the list from the start, and split adds inner cuts in no fixed
    // order. After sorting, each neighbouring pair is one run: 0, 6, 2, 4 becomes 0-2, 2-4 and
    // 4-6.
    std::vector<size_t> cuts{0, n};
    if (n > 0)
        split(param.clusterMaxSpan, param.clusterMaxSize, ends, starts, gaps, 0, n, cuts);
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        out.emplace_back(cluster.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                         cluster.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
}

void SvCaller::makeShards(std::deque<SvCallCluster>& clusters, std::deque<SvClusterShard>& shards) const
{
    SvClusterShard open;
    int32_t tid = -1;
    uint32_t start = 0;
    for (SvCallCluster& cluster : clusters) {
        const SvEdgeEnd& first = cluster.front()->end1;
        // The distance is measured from the shard's first cluster, not the previous one. With a
        // start of 1000000 and a shard size of 5000000, a cluster at 6000000 still joins and one
        // at 6000001 opens a new shard. Whole clusters are moved, so none is divided between
        // shards.
        if (!open.empty() &&
            !(first.tid == tid && first.pos <= static_cast<uint64_t>(start) + static_cast<uint32_t>(param.group_shard_size))) {
            shards.push_back(std::move(open));
            open.clear();
        }
        if (open.empty()) {
            tid = first.tid;
            start = first.pos;
        }
        open.push_back(std::move(cluster));
    }
    if (!open.empty())
        shards.push_back(std::move(open));
    clusters.clear();
}
