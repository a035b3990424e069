/*
 * Searches for the two tracks through the feature graph that together explain the most read
 * threads, one locus at a time. A node is a pair of vertices at the current locus and keeps only
 * its best-scoring pair of tracks, so the search holds just the previous locus's nodes. At each
 * locus after the first, updateNode carries tracks and threads forward; addStartingThreads then
 * adds the threads that begin there. The score is the number of distinct threads on either track
 * minus the penalties for breaks in the graph. The winning pair is returned only if the threads
 * unique to each track are balanced enough.
 */
#include "algo/phaser/DiploidPath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "algo/phaser/FeatureThreadPhaser.h"
#include "base/Assert.h"

namespace {

using Vertex = FeatureThreadGraph::Vertex;

// A list that tracks share: appending puts a new head over the old list, so
// a track extended by one locus costs one node, not a copy of its history.
// Counts are plain: a search belongs to one thread. Release walks the list
// iteratively, so a long region cannot exhaust the stack.
template <class T> class SharedList {
    struct Node {
        T value;
        Node* prev;
        uint32_t refs;
    };

public:
    SharedList() = default;
    SharedList(const SharedList& o) : head_(o.head_), size_(o.size_)
    {
        if (head_)
            head_->refs++;
    }
    SharedList& operator=(const SharedList& o)
    {
        // The new head gains its reference before the old one is released, so assigning a list to
        // itself, or from one that shares its nodes, cannot free nodes still in use.
        if (o.head_)
            o.head_->refs++;
        release(head_);
        head_ = o.head_;
        size_ = o.size_;
        return *this;
    }
    ~SharedList() { release(head_); }

    void push(const T& value)
    {
        // The new node takes over this list's reference to the old head, so the old head's count
        // does not change.
        head_ = new Node{value, head_, 1};
        size_++;
    }
    size_t size() const { return size_; }
    // Needs a non-empty list, as it reads through the head.
    const T& back() const { return head_->value; }
    // Oldest first.
    void collect(std::vector<T>& out) const
    {
        out.resize(size_);
        const Node* n = head_;
        // The links run from newest to oldest, so the output is filled from its end.
        for (size_t i = size_; i-- > 0; n = n->prev)
            out[i] = n->value;
    }

private:
    static void release(Node* n)
    {
        // Stops at the first node that another list or node still refers to. Deleting a node gives
        // up its reference to prev, which the next pass subtracts.
        while (n && --n->refs == 0) {
            Node* prev = n->prev;
            delete n;
            n = prev;
        }
    }

    Node* head_ = nullptr;
    size_t size_ = 0;
};

struct Step {
    Vertex vertex;
    Feature feature;
};

using ThreadPos = std::vector<std::pair<int32_t, int32_t>>; // (thread, position)

// One haplotype's track through the loci so far.
struct HaplotypeInfo {
    SharedList<Step> path;            // the chosen vertex and feature per locus
    SharedList<int32_t> doneThreads;  // consistent to their last element
    ThreadPos threadPos;              // consistent so far, not finished
    // Break costs summed over the whole path; subtracted from the match count in the score.
    int32_t penalty = 0;
};

// One state of the search. haps.first ends at vs.first and haps.second at vs.second; both may be
// the same vertex. While filled is false the tracks carry no usable path and later steps skip the
// node.
struct DipNode {
    std::pair<Vertex, Vertex> vs;
    std::pair<HaplotypeInfo, HaplotypeInfo> haps;
    // Distinct threads among both tracks' done lists. A thread advances one
    // position per locus in every track holding it, so it finishes in all
    // of them at the same locus: a newly finished thread is new to both
    // lists and this count grows by the union of the newly finished ones.
    int32_t doneUnion = 0;
    bool filled = false; // a candidate was accepted
};

// Holds the tables and scratch space of one search. setUp appends to the locus tables without
// clearing them, so an object serves a single run, and ctx must outlive it.
class DiploidSearch {
public:
    explicit DiploidSearch(const FeatureThreadPhaser& ctx)
        : ctx_(ctx), g_(*ctx.graph), threads_(ctx.threads), debug_(ctx.debug), mark_(ctx.threads.size(), 0),
          failed_(ctx.graph->vertexCount(), 0)
    {
    }

    bool run(std::vector<std::vector<Feature>>& haps, std::vector<uint8_t>& sameVertex,
             std::vector<std::set<int32_t>>& supports);

private:
    // What one predecessor in one orientation would give a node. Only thread lists and counts are
    // computed here; the shared path is extended later, for the winner alone.
    struct Candidate {
        ThreadPos pos1, pos2;
        std::vector<int32_t> done1, done2;
        int32_t penalty1 = 0, penalty2 = 0;
        int32_t doneUnion = 0;
        int32_t match = 0;
    };

    void setUp();
    // Besides a real edge, a step is allowed out of a vertex with no successors or into one with
    // no predecessors. Such a step is a break, which updateNode may charge for.
    bool linked(Vertex from, Vertex to) const
    {
        return g_.hasEdge(from, to) || g_.outDegree(from) == 0 || g_.inDegree(to) == 0;
    }
    void advance(const HaplotypeInfo& src, const Feature& f, ThreadPos& pos, std::vector<int32_t>& done) const;
    void updateNode(size_t L, size_t index, DipNode& node, const std::vector<DipNode>& prev);
    void addStartingThreads(size_t L, DipNode& node);
    bool fullMatch(Vertex v, const std::vector<Feature>& t, size_t d);
    int32_t totalMatch(const DipNode& node);
    int32_t score(const DipNode& node) { return totalMatch(node) - node.haps.first.penalty - node.haps.second.penalty; }
    void debugPrint(const DipNode& node);

    // Distinct threads over two lists, in time linear in their lengths.
    template <class A, class B, class FA, class FB>
    int32_t unionCount(const A& a, FA fa, const B& b, FB fb)
    {
        // A new stamp makes all old marks stale without clearing mark_. When the counter wraps to
        // 0 the marks are cleared, or very old ones could match again. Lists {3,5} and {5,7} count
        // as 3.
        if (++stamp_ == 0) {
            std::fill(mark_.begin(), mark_.end(), 0);
            stamp_ = 1;
        }
        int32_t n = 0;
        for (const auto& e : a)
            if (mark_[fa(e)] != stamp_) {
                mark_[fa(e)] = stamp_;
                n++;
            }
        for (const auto& e : b)
            if (mark_[fb(e)] != stamp_) {
                mark_[fb(e)] = stamp_;
                n++;
            }
        return n;
    }

    const FeatureThreadPhaser& ctx_;
    const FeatureThreadGraph& g_;
    const std::vector<ReadFeatureThread>& threads_;
    const bool debug_;

    // Loci in search order. A position in this list is the index L used by the per-locus tables
    // below.
    std::vector<int32_t> loci_;
    std::map<int32_t, size_t> loc2Varidx_;
    std::vector<int32_t> featureCount_;
    std::vector<std::vector<int32_t>> startThreads_;
    std::vector<std::vector<Vertex>> vertices_;

    std::vector<uint32_t> mark_;
    uint32_t stamp_ = 0;
    std::vector<uint32_t> failed_; // fullMatch: vertex known to fail in this call
    uint32_t failStamp_ = 0;
    Candidate cand_, best_;
    std::vector<std::pair<Vertex, Vertex>> pairs_;
};

const auto kThreadOfPos = [](const std::pair<int32_t, int32_t>& p) { return p.first; };
const auto kThread = [](int32_t t) { return t; };

// Builds the per-locus tables. ctx_.features must be grouped by locus, since a change of locus
// opens a new index. The first locus of each non-empty thread and the locus of each vertex must
// occur there, or the assertions fail.
void DiploidSearch::setUp()
{
    for (const Feature& f : ctx_.features) {
        if (loci_.empty() || f.locus != loci_.back()) {
            loc2Varidx_[f.locus] = loci_.size();
            loci_.push_back(f.locus);
            featureCount_.push_back(0);
        }
        featureCount_.back()++;
    }
    startThreads_.assign(loci_.size(), {});
    vertices_.assign(loci_.size(), {});
    for (size_t t = 0; t < threads_.size(); t++) {
        const std::vector<Feature>& r = threads_[t].features;
        if (r.empty())
            continue;
        const int32_t loc = r[0].locus;
        VASSERT(loc2Varidx_.find(loc) != loc2Varidx_.end());
        startThreads_[loc2Varidx_[loc]].push_back(static_cast<int32_t>(t));
    }
    for (Vertex v = 0; v < g_.vertexCount(); v++) {
        const auto it = loc2Varidx_.find(g_.feature(v).locus);
        VASSERT(it != loc2Varidx_.end());
        vertices_[it->second].push_back(v);
    }
    if (debug_) {
        for (size_t L = 0; L < loci_.size(); L++) {
            fprintf(stderr, "idx %d loc %d nFeature %d nThread %d nV %d : ", static_cast<int>(L), loci_[L],
                    featureCount_[L], static_cast<int>(startThreads_[L].size()), static_cast<int>(vertices_[L].size()));
            for (int32_t t : startThreads_[L])
                fprintf(stderr, " R%d", t);
            fputc('\n', stderr);
        }
    }
}

// Moves the threads of src one locus on, to feature f. A thread stays if its next element equals f
// or has a negative allele, which fits anything; otherwise it is dropped from this track.
void DiploidSearch::advance(const HaplotypeInfo& src, const Feature& f, ThreadPos& pos,
                            std::vector<int32_t>& done) const
{
    pos.clear();
    done.clear();
    for (const auto& r_pos : src.threadPos) {
        const std::vector<Feature>& ft = threads_[r_pos.first].features;
        VASSERT(r_pos.second < (int)ft.size());
        // A thread is moved to done one locus after its last element, without a look at f. With
        // three elements, position 1 is checked against element 2, and position 2 means done.
        if (r_pos.second + 1 == (int)ft.size()) {
            done.push_back(r_pos.first);
            continue;
        }
        const Feature& next = ft[r_pos.second + 1];
        if (next == f || next.allele < 0)
            pos.emplace_back(r_pos.first, r_pos.second + 1);
    }
}

int32_t DiploidSearch::totalMatch(const DipNode& node)
{
    return node.doneUnion +
           unionCount(node.haps.first.threadPos, kThreadOfPos, node.haps.second.threadPos, kThreadOfPos);
}

// Picks the best predecessor for the pair (a, b). Pairs are stored in one order only, so each
// predecessor is tried both ways round: t = 0 is prev[0] swapped, t = 1 is prev[0] as stored.
void DiploidSearch::updateNode(size_t L, size_t index, DipNode& node, const std::vector<DipNode>& prev)
{
    const Vertex a = node.vs.first;
    const Vertex b = node.vs.second;
    const Feature& fa = g_.feature(a);
    const Feature& fb = g_.feature(b);
    if (debug_)
        fprintf(stderr, "Update node %d (V%d %d/%d,V%d %d/%d) :\n ", static_cast<int>(index), static_cast<int>(a),
                fa.locus, fa.allele, static_cast<int>(b), fb.locus, fb.allele);
    // Threads starting here that a break before a or b could cost.
    const auto startersOn = [&](const Feature& f) {
        int32_t n = 0;
        for (int32_t t : startThreads_[L]) {
            const Feature& e = threads_[t].features[0];
            if (e == f || e.allele < 0)
                n++;
        }
        return n;
    };
    // Starting threads are not in the candidates' match counts: they depend on a and b alone, so
    // they would raise each candidate equally. Here they only bound the cost of a break.
    const int32_t startersA = startersOn(fa);
    const int32_t startersB = startersOn(fb);

    int32_t best = -1;
    const DipNode* from = nullptr;
    bool fromSwapped = false;
    for (size_t t = 0; t < 2 * prev.size(); t++) {
        const DipNode& q = prev[t / 2];
        if (!q.filled)
            continue;
        // The swapped orientation first: on equal scores it stays.
        const bool swapped = t % 2 == 0;
        const HaplotypeInfo& h1 = swapped ? q.haps.second : q.haps.first;
        const HaplotypeInfo& h2 = swapped ? q.haps.first : q.haps.second;
        const Vertex pa = swapped ? q.vs.second : q.vs.first;
        const Vertex pb = swapped ? q.vs.first : q.vs.second;
        if (!linked(pa, a) || !linked(pb, b))
            continue;
        advance(h1, fa, cand_.pos1, cand_.done1);
        advance(h2, fb, cand_.pos2, cand_.done2);
        // A break costs at most the active threads of the thinner track and at most the starters
        // that fit the new vertex. With 6 and 4 active threads and 5 starters it costs 4; with a
        // real edge, nothing.
        const int32_t cap = static_cast<int32_t>(std::min(h1.threadPos.size(), h2.threadPos.size()));
        cand_.penalty1 = h1.penalty + (g_.hasEdge(pa, a) ? 0 : std::min(cap, startersA));
        cand_.penalty2 = h2.penalty + (g_.hasEdge(pb, b) ? 0 : std::min(cap, startersB));
        // With 7 threads done before, and {2,4} and {4} newly done on the two tracks, the count
        // becomes 9.
        cand_.doneUnion = q.doneUnion + unionCount(cand_.done1, kThread, cand_.done2, kThread);
        cand_.match = cand_.doneUnion + unionCount(cand_.pos1, kThreadOfPos, cand_.pos2, kThreadOfPos);
        const int32_t sc = cand_.match - cand_.penalty1 - cand_.penalty2;
        // The first linked candidate is taken whatever its score, because penalties can push it
        // below the initial -1. Later ones must score strictly higher.
        const bool accept = sc > best || from == nullptr;
        if (debug_)
            fprintf(stderr, "check linked node %d%c (V%d ,V%d) matches=%d, penalty=%d/%d, score=%d%s",
                    static_cast<int>(t / 2), swapped ? '*' : ' ', static_cast<int>(pa), static_cast<int>(pb),
                    cand_.match, cand_.penalty1, cand_.penalty2, sc, accept ? " accept\n" : " skip\n");
        if (accept) {
            best = sc;
            from = &q;
            fromSwapped = swapped;
            // Keeps the winner's buffers and hands the old ones back for reuse; the next candidate
            // overwrites each field, so stale contents do no harm.
            std::swap(cand_, best_);
        }
    }
    // No predecessor can reach this pair, so the node stays unfilled and is passed over at the
    // next locus and in the final choice.
    if (!from)
        return;
    const HaplotypeInfo& h1 = fromSwapped ? from->haps.second : from->haps.first;
    const HaplotypeInfo& h2 = fromSwapped ? from->haps.first : from->haps.second;
    // Assigning the lists shares the predecessor's history, and the pushes put new heads on top,
    // so other nodes that continue the same predecessor are unaffected.
    const auto extend = [](HaplotypeInfo& dst, const HaplotypeInfo& src, Vertex v, const Feature& f,
                           const std::vector<int32_t>& done, ThreadPos& pos, int32_t penalty) {
        dst.path = src.path;
        dst.path.push({v, f});
        dst.doneThreads = src.doneThreads;
        for (int32_t t : done)
            dst.doneThreads.push(t);
        dst.threadPos.swap(pos);
        dst.penalty = penalty;
    };
    extend(node.haps.first, h1, a, fa, best_.done1, best_.pos1, best_.penalty1);
    extend(node.haps.second, h2, b, fb, best_.done2, best_.pos2, best_.penalty2);
    node.doneUnion = best_.doneUnion;
    node.filled = true;
}

// Tells whether thread t, from element d on, can follow some route that starts at v. A negative
// allele on either side matches anything. Element d and v must lie on the same locus.
bool DiploidSearch::fullMatch(Vertex v, const std::vector<Feature>& t, size_t d)
{
    if (d >= t.size())
        return true;
    const Feature& graph_uid = g_.feature(v);
    const Feature& curr_uid = t[d];
    VASSERT(curr_uid.locus == graph_uid.locus);
    if (curr_uid.allele >= 0 && graph_uid.allele >= 0 && curr_uid.allele != graph_uid.allele)
        return false;
    // A dead end in the graph counts as a match, since the elements beyond it cannot be checked
    // along edges.
    if (d + 1 == t.size() || g_.outDegree(v) == 0)
        return true;
    // A vertex's locus fixes d, so a vertex that failed once in this call
    // fails again.
    if (failed_[v] == failStamp_)
        return false;
    for (size_t i = 0; i < g_.outDegree(v); i++)
        if (fullMatch(g_.outNeighbour(v, i), t, d + 1))
            return true;
    failed_[v] = failStamp_;
    return false;
}

// Must run after updateNode, which replaces threadPos and would lose threads added earlier. A
// thread may join both tracks; the union count still counts it once.
void DiploidSearch::addStartingThreads(size_t L, DipNode& node)
{
    const auto takes = [&](Vertex v, int32_t t) {
        const std::vector<Feature>& r = threads_[t].features;
        const Feature& e = r[0];
        if (!(e == g_.feature(v) || e.allele < 0))
            return false;
        if (r.size() == 1)
            return true;
        // Failures recorded in failed_ hold for one thread only, so each lookup starts with a
        // fresh stamp.
        if (++failStamp_ == 0) {
            std::fill(failed_.begin(), failed_.end(), 0);
            failStamp_ = 1;
        }
        return fullMatch(v, r, 0);
    };
    for (int32_t t : startThreads_[L]) {
        // Position 0 is the element at this locus, so advance checks element 1 at the next one.
        if (takes(node.vs.first, t))
            node.haps.first.threadPos.emplace_back(t, 0);
        if (takes(node.vs.second, t))
            node.haps.second.threadPos.emplace_back(t, 0);
    }
}

// Needs a filled node, because it reads the last step of both paths.
void DiploidSearch::debugPrint(const DipNode& node)
{
    const HaplotypeInfo& h1 = node.haps.first;
    const HaplotypeInfo& h2 = node.haps.second;
    VASSERT(h1.path.size() == h2.path.size());
    VASSERT(node.vs.first == h1.path.back().vertex);
    VASSERT(node.vs.second == h2.path.back().vertex);
    fprintf(stderr, "(V%d M%d T%d P%d, V%d M%d T%d P%d) TotalMatch=%d, Score=%d ", static_cast<int>(node.vs.first),
            static_cast<int>(h1.doneThreads.size()), static_cast<int>(h1.threadPos.size()), h1.penalty,
            static_cast<int>(node.vs.second), static_cast<int>(h2.doneThreads.size()),
            static_cast<int>(h2.threadPos.size()), h2.penalty, totalMatch(node), score(node));
    std::vector<Step> p1, p2;
    h1.path.collect(p1);
    h2.path.collect(p2);
    for (size_t i = 0; i < p1.size(); i++)
        fprintf(stderr, "%d/%d/%d,", p1[i].feature.locus, p1[i].feature.allele, p2[i].feature.allele);
    fputc(' ', stderr);
    const auto positions = [](const char* what, const ThreadPos& pos) {
        fputs(what, stderr);
        for (size_t i = 0; i < pos.size(); i++)
            fprintf(stderr, " %d:R%d:%d", static_cast<int>(i), pos[i].first, pos[i].second);
    };
    positions("\nThread_pos0:", h1.threadPos);
    positions("\nThread_pos1:", h2.threadPos);
    fputc(' ', stderr);
}

// Returns false, with haps empty and the other outputs untouched, if no final node scores above 0
// or the support is unbalanced. On success haps and supports have two entries, one per track, in
// the same order.
bool DiploidSearch::run(std::vector<std::vector<Feature>>& haps, std::vector<uint8_t>& sameVertex,
                        std::vector<std::set<int32_t>>& supports)
{
    setUp();
    std::vector<DipNode> prev, cur;
    for (size_t L = 0; L < loci_.size(); L++) {
        dipNodePairs(vertices_[L], pairs_);
        if (debug_)
            fprintf(stderr, "Dynamic programming for varidx %d Loc %d nV %d Node %d\n", static_cast<int>(L), loci_[L],
                    static_cast<int>(vertices_[L].size()), static_cast<int>(pairs_.size()));
        // After the swap below, cur holds nodes from two loci back. Clearing drops their
        // references and resets filled and doneUnion, which resize alone would leave in reused
        // nodes.
        cur.clear();
        cur.resize(pairs_.size());
        for (size_t n = 0; n < pairs_.size(); n++) {
            DipNode& node = cur[n];
            node.vs = pairs_[n];
            // The first locus has no predecessors, so each pair starts its own two tracks.
            if (L == 0) {
                node.haps.first.path.push({node.vs.first, g_.feature(node.vs.first)});
                node.haps.second.path.push({node.vs.second, g_.feature(node.vs.second)});
                node.filled = true;
            } else {
                updateNode(L, n, node, prev);
            }
        }
        for (DipNode& node : cur)
            addStartingThreads(L, node);
        prev.swap(cur);
        if (debug_) {
            fprintf(stderr, "After update vardix %d Loc %d node %d: \n", static_cast<int>(L), loci_[L],
                    static_cast<int>(prev.size()));
            for (size_t n = 0; n < prev.size(); n++) {
                if (!prev[n].filled)
                    continue;
                fprintf(stderr, "Node %d : ", static_cast<int>(n));
                debugPrint(prev[n]);
                fputc('\n', stderr);
            }
        }
    }

    haps.clear();
    const DipNode* chosen = nullptr;
    int32_t bestScore = 0;
    for (const DipNode& node : prev) {
        if (!node.filled)
            continue;
        const int32_t sc = score(node);
        // Ties keep the earlier node, and a score of 0 is not enough to be chosen.
        if (sc > bestScore) {
            bestScore = sc;
            chosen = &node;
        }
    }
    if (!chosen)
        return false;

    std::set<int32_t> s1, s2;
    // Threads still active at the last locus support the track as much as finished ones, in line
    // with how the score counts them.
    const auto support = [](const HaplotypeInfo& h, std::set<int32_t>& s) {
        std::vector<int32_t> done;
        h.doneThreads.collect(done);
        s.insert(done.begin(), done.end());
        for (const auto& p : h.threadPos)
            s.insert(p.first);
    };
    support(chosen->haps.first, s1);
    support(chosen->haps.second, s2);
    std::set<int32_t> all = s1;
    all.insert(s2.begin(), s2.end());
    // Compares the threads found on one track only. With {1,2,3} and {3,4} the union has 4
    // threads, so 2 are unique to the first track and 1 to the second.
    if (!balancedSupport(static_cast<int64_t>(all.size() - s2.size()), static_cast<int64_t>(all.size() - s1.size())))
        return false;

    std::vector<Step> p1, p2;
    chosen->haps.first.path.collect(p1);
    chosen->haps.second.path.collect(p2);
    haps.assign(2, {});
    for (const Step& s : p1)
        haps[0].push_back(s.feature);
    for (const Step& s : p2)
        haps[1].push_back(s.feature);
    sameVertex.assign(loci_.size(), 0);
    // Compares vertices, not features, so two different vertices are marked 0 even if their
    // features were equal.
    for (size_t i = 0; i < loci_.size() && i < p1.size() && i < p2.size(); i++)
        sameVertex[i] = p1[i].vertex == p2[i].vertex ? 1 : 0;
    supports.assign(2, {});
    supports[0].swap(s1);
    supports[1].swap(s2);
    return true;
}

} // namespace

// Lists each unordered pair once, including a vertex with itself so that both tracks can pass
// through it. Three vertices give 6 pairs.
void dipNodePairs(const std::vector<Vertex>& vertices, std::vector<std::pair<Vertex, Vertex>>& pairs)
{
    pairs.clear();
    for (size_t i = 0; i < vertices.size(); i++)
        for (size_t j = i; j < vertices.size(); j++)
            pairs.emplace_back(vertices[i], vertices[j]);
}

// Tests whether two counts fit an even split, using the normal approximation with a limit of 3
// standard deviations. Counts 20 and 5 give 2 * (12 - 5) / 5 = 2.8 and pass; 21 and 4 give 3.2 and
// fail. Small totals pass even when one-sided: 9 and 0 give about 2.67.
bool balancedSupport(int64_t x1, int64_t x2)
{
    const int64_t n = x1 + x2;
    // With no thread unique to either track, nothing tells the two apart, and the division below
    // would be by zero.
    if (n <= 0)
        return false;
    const int64_t m = std::min(x1, x2);
    const double z = 2.0 * static_cast<double>(n / 2 - m) / std::sqrt(static_cast<double>(n));
    return z < 3.0;
}

// Uses a new search object per call, so no tables or stamps carry over between regions.
bool callDipoldyByDP(const FeatureThreadPhaser& ctx, std::vector<std::vector<Feature>>& haps,
                     std::vector<uint8_t>& sameVertex, std::vector<std::set<int32_t>>& supports)
{
    DiploidSearch search(ctx);
    return search.run(haps, sameVertex, supports);
}
