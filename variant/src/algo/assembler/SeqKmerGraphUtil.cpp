/*
 * Ties dead-end branches of the k-mer graph back into the path they run beside. For each candidate
 * end vertex, a branch is traced to where it meets the rest of the graph, the neighbouring path is
 * walked from that same vertex, and both are spelled as base texts and aligned. The resulting
 * cigar then decides whether one join edge is added and between which vertices. Path, texts and
 * cigar travel in one DanglingBranchAlignment, which the align step must fill before the merge
 * step reads it. Tails compare forwards from the branch point, heads backwards from the meeting
 * vertex, so index 0 is the shared vertex in both.
 */
#include "algo/assembler/SeqKmerGraphUtil.h"

#include <algorithm>
#include <set>

#include "algo/assembler/KmerTable.h"
#include "algo/assembler/smithwaterman.h"
#include "base/Assert.h"

using GRAPH::KmerEdgeHandle;
using GRAPH::KmerVertexHandle;
using GRAPH::SeqKmerGraph;

namespace {

// Neighbouring k-mers overlap in all but one base, so along a path each vertex adds just this
// base. The k-mer must not be empty.
char lastBase(const SeqKmerGraph& g, KmerVertexHandle v)
{
    const Kmer* k = g.data(v).kmer;
    return k->bases[k->length - 1];
}

uint32_t opCode(CigarOp op) { return cigarOpCode(op); }
int opLength(CigarOp op) { return static_cast<int>(cigarOpLength(op)); }
constexpr uint32_t OP_M = BAM_CMATCH, OP_D = BAM_CDEL;

// Walks from v along its single in-edge (up) or out-edge while more(v)
// holds; path gets the vertices passed, emptied again after each edge below
// the prune factor, then the stopping vertex, all in reverse walk order (so
// it starts where the branch meets the rest of the graph). Returns that
// stopping vertex.
template <class More>
KmerVertexHandle traceBranch(const SeqKmerGraph& g, KmerVertexHandle v, int pruneFactor, bool up,
                             std::vector<KmerVertexHandle>& path, More more)
{
    // Example: in A->B->C->D with a weak edge B->C, the upward walk from D pushes D, clears the
    // path at C, then pushes B and the stopping vertex A. The result is A, B: what lies beyond the
    // weak edge is dropped.
    path.clear();
    while (more(v)) {
        // Taking the first edge without a test relies on more(v) having checked that the degree in
        // the walk's direction is one.
        const KmerEdgeHandle e = up ? *boost::in_edges(v, g).first : *boost::out_edges(v, g).first;
        if (g.data(e).pruningCount() < pruneFactor)
            path.clear();
        else
            path.push_back(v);
        v = up ? g.source(e) : g.target(e);
    }
    // Pushed whatever happened before, so the path is never empty and callers may read path[0].
    path.push_back(v);
    std::reverse(path.begin(), path.end());
    return v;
}

} // namespace

// ---- tails ---------------------------------------------------------------------

int SeqKmerGraphUtil::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength)
{
    int joined = 0;
    // Tail recovery only adds edges, so the walk may run over the live list.
    for (KmerVertexHandle v : graph->vertexRange())
        if (graph->outDegree(v) == 0 && !graph->isRefSink(v))
            joined += recoverDanglingTail(v, pruneFactor, minDanglingBranchLength);
    return joined;
}

int SeqKmerGraphUtil::recoverDanglingTail(KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength)
{
    if (graph->outDegree(vertex) != 0)
        variant_assert_fail(__func__, __FILE__, __LINE__, "graph.out_degree(vertex) == 0");
    DanglingBranchAlignment a;
    if (!alignDanglingTail(vertex, pruneFactor, minDanglingBranchLength, a))
        return 0;
    // At most one gap between two matching runs, as in 3M2D5M, is accepted. The last element must
    // be M because the join goes through the matching end of the branch.
    if (a.cigar.empty() || a.cigar.size() > 3 || opCode(a.cigar.back()) != OP_M)
        return 0;
    const DanglingBranchAlignment copy = a;
    return mergeDanglingTail(copy);
}

bool SeqKmerGraphUtil::alignDanglingTail(KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength,
                                         DanglingBranchAlignment& out)
{
    SeqKmerGraph& g = *graph;
    std::vector<KmerVertexHandle>& path = out.branchPath;
    const KmerVertexHandle top = traceBranch(g, vertex, pruneFactor, true, path, [&g](KmerVertexHandle v) {
        return g.inDegree(v) == 1 && g.outDegree(v) < 2;
    });
    // The walk also stops at a vertex with no in-edge or several; without a second out-edge there
    // is no other path to align the branch with.
    if (g.outDegree(top) <= 1)
        return false;
    if (g.isRefSource(path[0]))
        return false;
    // The limit is at least 1 so that path[1], read next, exists. A minimum of 4 asks for five
    // vertices: the branch point and four more.
    if (path.size() <= static_cast<size_t>(std::max(1, minDanglingBranchLength)))
        return false;

    // Holds the edge by which the branch leaves path[0]; without it the walk below could follow
    // the branch and align it with itself.
    std::set<KmerEdgeHandle> excluded;
    for (const KmerEdgeHandle& e : g.inEdges(path[1]))
        excluded.insert(e);
    out.referencePath.clear();
    // A reference edge wins at once. Failing that, the walk goes on only if exactly one edge is
    // left after the exclusion; with none or several it ends here.
    for (KmerVertexHandle r = path[0];;) {
        out.referencePath.push_back(r);
        KmerVertexHandle next = g.null_vertex();
        int others = 0;
        KmerVertexHandle other = g.null_vertex();
        for (const KmerEdgeHandle& e : g.outEdges(r)) {
            if (g.data(e).isRef) {
                next = g.target(e);
                break;
            }
            if (!excluded.count(e)) {
                ++others;
                other = g.target(e);
            }
        }
        if (next == g.null_vertex() && others == 1)
            next = other;
        if (next == g.null_vertex())
            break;
        r = next;
    }
    // One base per vertex in both texts, so a text position is also a path index.
    // mergeDanglingTail depends on this.
    out.referenceBases.clear();
    for (KmerVertexHandle r : out.referencePath)
        out.referenceBases += lastBase(g, r);
    out.branchBases.clear();
    for (KmerVertexHandle b : path)
        out.branchBases += lastBase(g, b);
    alignBranch(out);
    return true;
}

int SeqKmerGraphUtil::mergeDanglingTail(const DanglingBranchAlignment& a)
{
    const uint32_t lastElement = a.cigar.back();
    if (opCode(lastElement) != OP_M)
        variant_assert_fail(__func__, __FILE__, __LINE__, "Cigar::getOp(lastElement) == CigarOperator::M");
    // Taken from the cigar, not from the text size: alignBranch drops a trailing deletion, so the
    // alignment may end before the reference text does.
    const int refLength = static_cast<int>(a.cigar.getReferenceLength());
    const int queryLength = static_cast<int>(a.cigar.getReadLength());
    const int lastLength = opLength(lastElement);

    int suffixMatch = 0;
    for (int r = refLength - 1, b = static_cast<int>(a.branchBases.size()) - 1; r >= 0 && b >= 0; --r, --b) {
        if (a.referenceBases[r] != a.branchBases[b])
            break;
        ++suffixMatch;
    }
    // Capped at the last M run, since equal bases before it lie across a gap and are not aligned
    // with each other.
    const int match = std::min(suffixMatch, lastLength);
    if (match == 0)
        return 0;
    // Last branch vertex before the match. With 3M2D5M and four matching end bases, the lengths
    // are 10 and 8, so branch vertex 3 is joined to reference vertex 6.
    const int branchIndex = std::max(queryLength - match - 1, 0);
    // Here the whole branch matches after a deletion and branchIndex was clamped from -1 to 0, so
    // the reference side moves on by one too. With 2D6M and a match of 6, vertex 0 is joined to
    // reference vertex 8 - 6 + 1 = 3.
    const bool leadingDeletion = opCode(a.cigar.front()) == OP_D && opLength(a.cigar.front()) + match == refLength;
    const int refIndex = refLength - match + (leadingDeletion ? 1 : 0);
    if (refIndex == 0) // the branch would join its own branch point
        return 0;
    // The leading-deletion step can reach one past the reference path.
    if (refIndex >= static_cast<int>(a.referencePath.size()))
        return 0;
    addJoinEdge(a.branchPath[branchIndex], a.referencePath[refIndex]);
    return 1;
}

// ---- heads ---------------------------------------------------------------------

int SeqKmerGraphUtil::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength)
{
    // Taken before any change: head recovery adds vertices.
    std::vector<KmerVertexHandle> heads;
    // The handles stay valid during recovery, which removes edges but no vertices.
    for (KmerVertexHandle v : graph->vertexRange())
        if (graph->inDegree(v) == 0 && !graph->isRefSource(v))
            heads.push_back(v);
    int joined = 0;
    for (KmerVertexHandle v : heads)
        joined += recoverDanglingHead(v, pruneFactor, minDanglingBranchLength);
    return joined;
}

int SeqKmerGraphUtil::recoverDanglingHead(KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength)
{
    DanglingBranchAlignment a;
    if (!alignDanglingHead(vertex, pruneFactor, minDanglingBranchLength, a))
        return 0;
    // Mirrors the tail rule: both texts start at the meeting vertex, so here it is the first
    // element that must be M.
    if (a.cigar.empty() || a.cigar.size() > 3 || opCode(a.cigar.front()) != OP_M)
        return 0;
    return mergeDanglingHead(a);
}

bool SeqKmerGraphUtil::alignDanglingHead(KmerVertexHandle vertex, int pruneFactor, int minDanglingBranchLength,
                                         DanglingBranchAlignment& out)
{
    SeqKmerGraph& g = *graph;
    std::vector<KmerVertexHandle>& path = out.branchPath;
    // Stops at the first vertex on a reference edge, or where the way down ends or forks; only the
    // first kind is accepted below.
    traceBranch(g, vertex, pruneFactor, false, path,
                [&g](KmerVertexHandle v) { return !g.data(v).onRefEdge && g.outDegree(v) == 1; });
    if (!g.data(path[0]).onRefEdge)
        return false;
    if (g.isRefSink(path[0]))
        return false;
    if (path.size() <= static_cast<size_t>(std::max(0, minDanglingBranchLength)))
        return false;

    // Follows reference edges only, upwards until a vertex has none coming in. Unlike for tails,
    // no other edge is tried.
    out.referencePath.clear();
    for (KmerVertexHandle r = path[0]; r != g.null_vertex();) {
        out.referencePath.push_back(r);
        KmerVertexHandle next = g.null_vertex();
        for (const KmerEdgeHandle& e : g.inEdges(r)) {
            if (g.data(e).isRef) {
                next = g.source(e);
                break;
            }
        }
        r = next;
    }
    // Both texts read backwards in genome order from the meeting vertex; a
    // vertex without in-edges contributes its whole k-mer.
    auto spell = [&g](const std::vector<KmerVertexHandle>& vs, std::string& s) {
        s.clear();
        for (KmerVertexHandle x : vs) {
            const Kmer* k = g.data(x).kmer;
            if (g.inDegree(x) == 0)
                for (size_t i = k->length; i-- > 0;)
                    s += k->bases[i];
            else
                s += k->bases[k->length - 1];
        }
    };
    // Position i is vertex i's last base only while i is inside the path. With k = 3, four
    // vertices ending in one without in-edges spell 3 + 3 = 6 bases, hence the range checks in
    // mergeDanglingHead.
    spell(out.referencePath, out.referenceBases);
    spell(path, out.branchBases);
    alignBranch(out);
    return true;
}

int SeqKmerGraphUtil::mergeDanglingHead(DanglingBranchAlignment& a)
{
    const uint32_t firstElement = a.cigar.front();
    if (opCode(firstElement) != OP_M)
        variant_assert_fail(__func__, __FILE__, __LINE__, "Cigar::getOp(firstElement) == CigarOperator::M");
    const int firstLength = opLength(firstElement);
    if (firstLength == 0)
        return 0;
    // A positive maxHeadMismatches is used as it is; otherwise one mismatch is allowed per full
    // k-mer length, and at least one. With k = 25, a run of 60 allows 2 and a run of 20 allows 1.
    const int maxMismatches = maxHeadMismatches >= 1 ? maxHeadMismatches : std::max(1, firstLength / graph->kmerSize);
    int mismatches = 0, index = -1;
    for (int i = 0; i < firstLength; ++i) {
        if (a.referenceBases[i] != a.branchBases[i]) {
            if (++mismatches > maxMismatches)
                return 0;
            // Ends as the mismatch farthest from the meeting vertex; beyond it the two texts agree
            // for the rest of the run.
            index = i;
        }
    }
    // Without a mismatch index is still -1 and nothing is joined. The upper bound keeps
    // referencePath[index + 1] inside the path.
    if (index <= 0 || index >= static_cast<int>(a.referencePath.size()) - 1)
        return 0;
    // The mismatch may lie in the bases of the head's own k-mer, where the branch has no vertex
    // yet. With three vertices and index 4, n is 3 and the path grows to five, so branchPath[4]
    // exists.
    if (index >= static_cast<int>(a.branchPath.size()) &&
        !extendHeadBranch(a, index - static_cast<int>(a.branchPath.size()) + 2))
        return 0;
    // The reference vertex just before the last mismatch in genome order leads into the branch,
    // which keeps its differing bases.
    addJoinEdge(a.referencePath[index + 1], a.branchPath[index]);
    return 1;
}

// Replaces the last branch vertex by a chain of n new ones, reaching further back in genome order.
// The path grows by n - 1, and the caller adds the edge that ties the chain to the reference.
bool SeqKmerGraphUtil::extendHeadBranch(DanglingBranchAlignment& a, int n)
{
    SeqKmerGraph& g = *graph;
    const int refPos = static_cast<int>(a.branchPath.size()) - 1 + n;
    if (refPos >= static_cast<int>(a.referencePath.size()))
        return false;
    const KmerVertexHandle s = a.branchPath.back();
    a.branchPath.pop_back();
    const int k = g.kmerSize;
    const Kmer* refKmer = g.data(a.referencePath[refPos]).kmer;
    const Kmer* sKmer = g.data(s).kmer;
    // The first n bases of the reference k-mer go in front of the head's k-mer, giving each new
    // vertex a full k-mer to start from.
    std::string text(refKmer->bases, static_cast<size_t>(std::max(n, 0)));
    text.append(sKmer->bases, sKmer->length);
    // Interned k-mers point into the text, so the table keeps it.
    const char* ext = kmerTable->own(std::move(text));

    // Target and multiplicity must be read before removeEdge, which invalidates the edge. The old
    // head vertex stays in the graph without this edge.
    const KmerEdgeHandle out = *boost::out_edges(s, g).first;
    const int m = g.data(out).multiplicity;
    KmerVertexHandle p = g.target(out);
    g.removeEdge(out);
    // Offset n is the old head's own k-mer, and each step moves one base back. Offset 0 is left
    // out because the reference vertex joined by the caller takes that place.
    for (int i = n; i >= 1; --i) {
        const char* b = ext + i;
        const int id = kmerTable->intern(b, static_cast<uint64_t>(k), kmerHash(b, static_cast<uint64_t>(k)));
        GRAPH::MultiSampleKmerVertex d;
        d.kmer = kmerTable->entry(id).kmer;
        d.kmerId = id;
        const KmerVertexHandle x = g.newVertex(d);
        const KmerEdgeHandle e = g.addEdge(x, p, g.newEdge(false, 1));
        // Carries over the support of the removed edge; the per-group counts stay as newEdge set
        // them.
        g.data(e).multiplicity = m;
        a.branchPath.push_back(x);
        p = x;
    }
    return true;
}

// ---- shared ----------------------------------------------------------------------

void SeqKmerGraphUtil::alignBranch(DanglingBranchAlignment& out)
{
    // A mismatch cancels two matches and opening a gap outweighs four, so isolated base
    // differences tend to stay inside an M run, where the head merge counts them.
    SMITHWATERMAN::SWParameters params;
    params.w_match = 25;
    params.w_mismatch = -50;
    params.w_open = -110;
    params.w_extend = -6;
    out.cigar.clear();
    SMITHWATERMAN::SWResult result;
    result.cigar = &out.cigar;
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::SW_MODE_ANCHOR_START);
    sw.align(result, out.referenceBases.data(), static_cast<int32_t>(out.referenceBases.size()),
             out.branchBases.data(), static_cast<int32_t>(out.branchBases.size()), &params);
    // A deletion at the end is just reference running on past the branch. Dropping it turns 6M4D
    // into 6M, so the tail check sees a final M and the reference length counts only aligned
    // bases.
    if (!out.cigar.empty() && opCode(out.cigar.back()) == OP_D)
        out.cigar.pop_back();
}

// The join is never a reference edge and starts with a multiplicity of one. If the two vertices
// are already linked, addEdge leaves that edge unchanged.
void SeqKmerGraphUtil::addJoinEdge(KmerVertexHandle from, KmerVertexHandle to)
{
    graph->addEdge(from, to, graph->newEdge(false, 1));
}
