/*
 * Builds a compact graph of k-mers joined by base-carrying paths, tests it for cycles and long
 * indels, shortens its chains and prints it. Vertices and paths refer to each other by index, so a
 * change to a path's ends must be matched in the inPaths and outPaths of the vertices it touches.
 * Both searches run through one depth-first helper and share the mark bits in the vertices, which
 * each search resets first. The long-indel search also needs the reference positions set
 * beforehand, and it writes provisional ones into off-reference vertices.
 */
#include "algo/assembler/KmerPathGraph.h"

#include <algorithm>
#include <utility>

#include "base/Assert.h"

namespace GRAPH {

KmerPathGraph::~KmerPathGraph() = default;

void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, ArenaString& seq, bool isRef)
{
    KmerPath& curr = paths.emplace_back();
    curr.seq = std::move(seq);
    // A moved-from string has an unspecified value, so the clear is what guarantees the caller an
    // empty string to reuse.
    seq.clear();
    curr.start_kmer_id = start_kmer_id;
    curr.end_kmer_id = end_kmer_id;
    curr.set(KmerPath::IS_REF, isRef);
    VASSERT((int)curr.seq.size()>k);
    VASSERT(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size());
    VASSERT(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size());
    const int index = static_cast<int>(paths.size()) - 1;
    kmers[start_kmer_id].outPaths.push_back(index);
    kmers[end_kmer_id].inPaths.push_back(index);
}

// Needs ref_source, ref_sink and the evidence lists filled in. A reference k-mer that occurs more
// than once takes the offset of its first listed occurrence, and a vertex without reference
// occurrences keeps the position it had. The unique flags are only ever switched on here, when the
// end k-mer has exactly one reference occurrence.
void KmerPathGraph::set_refidx_start_end()
{
    VASSERT(ref_source >= 0);
    VASSERT(ref_sink >= 0);
    if (kmers[ref_source].notValid())
        variant_assert_fail(__func__, __FILE__, __LINE__, "!kmers[ref_source].not_valid");
    if (kmers[ref_sink].notValid())
        variant_assert_fail(__func__, __FILE__, __LINE__, "!kmers[ref_sink].not_valid");
    for (KmerVertex& v : kmers)
        if (v.isRef() && v.refEvidence != -1 && !evidence[v.refEvidence].occurrences.empty())
            v.setRefidx(evidence[v.refEvidence].occurrences.front().offset);
    auto once = [this](const KmerVertex& v) {
        return v.refEvidence != -1 && evidence[v.refEvidence].occurrences.size() == 1;
    };
    if (once(kmers[ref_source]))
        kmers[ref_source].set(KmerVertex::UNIQUE_START, true);
    if (once(kmers[ref_sink]))
        kmers[ref_sink].set(KmerVertex::UNIQUE_END, true);
}

namespace {

enum class Step { NEXT, DESCEND, STOP };

// Depth-first over out-paths from root, with a stack of (vertex, next
// out-path) of its own so that deep graphs cannot overflow the call stack.
// step(v, p, t) sees each out-path p of v, ending at t, in order: DESCEND
// marks t 1 and searches it next, STOP ends the search (true). A vertex is
// marked 2 when its out-paths are done.
template <class F> bool depthFirst(KmerPathGraph& g, int root, F step)
{
    ArenaVector<std::pair<int, size_t>> stack;
    stack.push_back({root, 0});
    g.kmers[root].setMark(1);
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        KmerVertex& vx = g.kmers[v];
        if (next == vx.outPaths.size()) {
            vx.setMark(2);
            stack.pop_back();
            continue;
        }
        // The index advances before step runs, because the push_back below may reallocate the
        // stack and leave v and next dangling. The vertex and path references stay good, since
        // they point into the deques.
        KmerPath& p = g.paths[vx.outPaths[next++]];
        const int t = p.end_kmer_id;
        switch (step(vx, p, g.kmers[t])) {
        case Step::STOP:
            return true;
        case Step::DESCEND:
            g.kmers[t].setMark(1);
            stack.push_back({t, 0});
            break;
        case Step::NEXT:
            break;
        }
    }
    return false;
}

} // namespace

// A path is a back edge when its end is still on the current search path (mark 1). An end marked 2
// has been searched to its leaves and is not entered again, so two branches that merely rejoin are
// no loop. New roots are tried until no valid vertex is unvisited, which covers parts the
// reference source cannot reach. Which path of a cycle gets flagged depends on the vertex order.
bool KmerPathGraph::hasLoop()
{
    for (KmerPath& p : paths)
        p.set(KmerPath::IN_LOOP, false);
    for (KmerVertex& v : kmers)
        v.setMark(0);
    bool found = false;
    for (size_t root = 0; root < kmers.size(); ++root) {
        if (kmers[root].notValid() || kmers[root].mark() != 0)
            continue;
        depthFirst(*this, static_cast<int>(root), [&found](KmerVertex&, KmerPath& p, KmerVertex& t) {
            if (t.mark() == 1) { // a back edge
                p.set(KmerPath::IN_LOOP, true);
                found = true;
            }
            return t.mark() == 0 ? Step::DESCEND : Step::NEXT;
        });
    }
    return found;
}

bool KmerPathGraph::hasLongIndel(int maxIndelLength)
{
    for (KmerVertex& v : kmers)
        v.setMark(0);
    if (ref_source < 0)
        return false;
    return depthFirst(*this, ref_source, [this, maxIndelLength](KmerVertex& v, KmerPath& p, KmerVertex& t) {
        // The end k-mer's k bases overlap the next path, so only the rest counts as progress. With
        // k 25, a non-reference path of 35 bases adds 10; if it runs from position 100 to 140 the
        // expected span is 40, and a limit of 20 makes 10 < 40 - 20 a long indel. A difference
        // equal to the limit passes.
        const int added = static_cast<int>(p.seq.size()) - k;
        if (!p.isRef() && (t.isRef() || t.mark() == 2)) {
            const int expected = t.refidx() - v.refidx();
            if (added > expected + maxIndelLength || added < expected - maxIndelLength)
                return Step::STOP;
        }
        if (t.mark() != 0)
            return Step::NEXT;
        // An off-reference vertex gets its position from the first path that reaches it. Later
        // non-reference paths into it are measured against that value once it is marked 2, so
        // bubbles away from the reference are tested too.
        if (!t.isRef())
            t.setRefidx(v.refidx() + added);
        return Step::DESCEND;
    });
}

void KmerPathGraph::mergePaths()
{
    for (size_t i = 0; i < kmers.size(); ++i) {
        KmerVertex& v = kmers[i];
        if (v.notValid() || static_cast<int>(i) == ref_source || static_cast<int>(i) == ref_sink ||
            v.inPaths.size() != 1 || v.outPaths.size() != 1)
            continue;
        const int c = v.inPaths[0], e = v.outPaths[0];
        // Merging can itself create this case: with A to B and B to A, joining at B leaves a
        // single path from A to A.
        if (c == e) // a path that loops back to its own start has nothing to join
            continue;
        KmerPath& pc = paths[c];
        KmerPath& pe = paths[e];
        // The first k bases of pe repeat the last k of pc and are skipped. With k 3, ACGTA and
        // GTACC join to ACGTACC.
        pc.seq.append(pe.seq, static_cast<size_t>(k), std::string::npos);
        if (c < e) {
            pe.set(KmerPath::NOT_VALID, true);
            pc.end_kmer_id = pe.end_kmer_id;
            pc.set(KmerPath::IS_REF, pc.isRef() && pe.isRef());
            std::replace(kmers[pc.end_kmer_id].inPaths.begin(), kmers[pc.end_kmer_id].inPaths.end(), e, c);
        } else {
            // The joined bases were built in pc, but here e is the lower index and must survive,
            // so the strings trade places. The start vertex then has to list e instead of c, just
            // as the other branch repairs the end vertex.
            pc.seq.swap(pe.seq);
            pc.set(KmerPath::NOT_VALID, true);
            pe.start_kmer_id = pc.start_kmer_id;
            pe.set(KmerPath::IS_REF, pe.isRef() && pc.isRef());
            std::replace(kmers[pe.start_kmer_id].outPaths.begin(), kmers[pe.start_kmer_id].outPaths.end(), c, e);
        }
        v.set(KmerVertex::NOT_VALID, true);
    }
}

int KmerPathGraph::validKmerCount() const
{
    return static_cast<int>(std::count_if(kmers.begin(), kmers.end(), [](const KmerVertex& v) { return !v.notValid(); }));
}

void KmerPathGraph::dump(FILE* out) const
{
    const int validPaths =
        static_cast<int>(std::count_if(paths.begin(), paths.end(), [](const KmerPath& p) { return !p.notValid(); }));
    std::fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validKmerCount(), validPaths, ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& p = paths[i];
        if (p.notValid())
            continue;
        std::fprintf(out, "P%d[%d(%d) ", static_cast<int>(i), p.start_kmer_id, kmers[p.start_kmer_id].refidx());
        std::fwrite(p.seq.data(), 1, p.seq.size(), out);
        std::fprintf(out, " %d(%d)]%c%c\n", p.end_kmer_id, kmers[p.end_kmer_id].refidx(), p.isRef() ? 'R' : ' ',
                     p.inLoop() ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerVertex& v = kmers[i];
        if (v.notValid())
            continue;
        for (int l : v.inPaths)
            std::fprintf(out, "%d ", l);
        std::fprintf(out, "> V%d(%d)[%d,%d]%s%s%s >", static_cast<int>(i), v.refidx(), v.refEvidence, v.readEvidence,
                     v.isRef() ? "R" : "", v.uniqueStart() ? "S" : "", v.uniqueEnd() ? "E" : "");
        for (int m : v.outPaths)
            std::fprintf(out, " %d", m);
        std::fputc('\n', out);
    }
    std::fputs("}\n", out);

    // Flagged vertices are skipped because merging leaves their path lists as they were.
    // Mismatches are only reported, and the graph is not changed.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerVertex& v = kmers[i];
        if (v.notValid())
            continue;
        const int vi = static_cast<int>(i);
        for (int l : v.inPaths) {
            if (paths[l].notValid())
                std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", l, vi);
            if (paths[l].end_kmer_id != vi)
                std::fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", l, vi,
                             paths[l].end_kmer_id);
        }
        for (int m : v.outPaths) {
            if (paths[m].notValid())
                std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", m, vi);
            if (paths[m].start_kmer_id != vi)
                std::fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", m, vi,
                             paths[m].start_kmer_id);
        }
    }
}

} // namespace GRAPH
