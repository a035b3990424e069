// The multi-k-mer assembly of one region: the read-threading k-mer graph at
// the smallest k, pruned and compacted into a k-mer path graph, then grown
// one base of k at a time. Each growth step keeps every path's sequence and
// lets the reference and read occurrences of each old vertex decide which
// in-path continues into which out-path, so repeats that closed cycles at a
// small k come apart, and branches no read supports fall away.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "algo/assembler/Chain.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KBestPathFinder.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/KmerTable.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqGraph.h"
#include "algo/assembler/smithwaterman.h"
#include "base/Assert.h"
#include "base/Logger.h"

using GRAPH::KmerEdgeHandle;
using GRAPH::KmerEvidence;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;
using GRAPH::KmerVertex;
using GRAPH::KmerVertexHandle;
using GRAPH::SeqKmerGraph;

// ---- pruning -------------------------------------------------------------------------

void pruneLowWeightChains(int pruneFactor, SeqKmerGraph& g)
{
    if (pruneFactor < 1)
        return;
    for (const KmerEdgeHandle& e : g.edgeRange())
        g.color(e) = boost::white_color;
    // A chain stands or falls as a whole: one reference edge, or one edge whose pruningCount
    // reaches pruneFactor, saves it. With pruneFactor 2, counts of 1, 3, 1 keep all three edges
    // and 1, 1, 1 lose them. An edge in no chain stays white and is dropped.
    for (const Chain& c : collectBranchChains(g)) {
        bool keep = false;
        for (const KmerEdgeHandle& e : c.edges)
            keep = keep || g.data(e).isRef || g.data(e).pruningCount() >= pruneFactor;
        if (keep)
            for (const KmerEdgeHandle& e : c.edges)
                g.color(e) = boost::black_color;
    }
    ArenaVector<KmerEdgeHandle> drop;
    for (const KmerEdgeHandle& e : g.edgeRange())
        if (g.color(e) != boost::black_color)
            drop.push_back(e);
    for (const KmerEdgeHandle& e : drop)
        g.removeEdge(e);
    // Removed edges leave their vertices behind. The reference source stays even without edges,
    // because the conversion to the path graph asserts that it can still be mapped.
    for (KmerVertexHandle v : g.vertexList())
        if (g.inDegree(v) == 0 && g.outDegree(v) == 0 && !g.isRefSource(v))
            g.eraseVertex(v);
}

// ---- conversion ----------------------------------------------------------------------

namespace {

// A vertex that a path of the path graph cannot pass through.
bool isNonPathVertex(const SeqKmerGraph& g, KmerVertexHandle v)
{
    // The reference source and sink count as non-path even with one edge in and one out, so that
    // they become vertices of the path graph. A vertex without edges counts too.
    const int id = g.data(v).kmerId;
    return g.inDegree(v) != 1 || g.outDegree(v) != 1 || id == g.refSourceKmerId || id == g.refSinkKmerId;
}

// A cleared occurrence list of the given k: the next reusable one from the
// top down, else a new one.
int allocateEvidence(KmerPathGraph& g, int length)
{
    // evidenceReuse is the highest list not yet handed out in this build. With three old lists the
    // calls return 2, 1, 0 and then 3, 4 from the growing end. Callers keep the index, not a
    // reference, because emplace_back can move the lists.
    if (g.evidenceReuse >= 0) {
        KmerEvidence& e = g.evidence[static_cast<size_t>(g.evidenceReuse)];
        e.occurrences.clear();
        e.length = length;
        return g.evidenceReuse--;
    }
    g.evidence.emplace_back().length = length;
    return static_cast<int>(g.evidence.size()) - 1;
}

// Growth indexes five-slot arrays with the result, so the bases that occur must map to 0 through
// 4. The cast keeps a negative char from becoming a negative index.
int baseCode(char c) { return SMITHWATERMAN::baseIndexTable[static_cast<uint8_t>(c)]; }

} // namespace

// Non-path vertices become the vertices of pg, and each of their out-edges starts a path that
// swallows the interior vertices up to the next one. pg may hold an earlier graph: its vertices
// and paths are cleared, its occurrence lists reused.
void convertKmerGraphToKmerPathGraph(const SeqKmerGraph& kg, const KmerTable& table,
                                     const ReadSequenceKmerGraphBuilder& builder, KmerPathGraph& pg)
{
    ArenaVector<int> idMap(static_cast<size_t>(table.count()), -1);
    ArenaVector<KmerVertexHandle> nonPath;
    ArenaVector<char> isRef;
    for (KmerVertexHandle v : kg.vertexRange()) {
        if (!isNonPathVertex(kg, v))
            continue;
        idMap[static_cast<size_t>(kg.data(v).kmerId)] = static_cast<int>(nonPath.size());
        nonPath.push_back(v);
        isRef.push_back(kg.data(v).onRefEdge);
    }
    const int n = static_cast<int>(nonPath.size());
    if (n <= 0)
        variant_assert_fail(__func__, __FILE__, __LINE__, "non_path_vertex_num > 0");

    pg.k = kg.kmerSize;
    pg.kmers.clear();
    pg.paths.clear();
    pg.evidenceReuse = static_cast<int>(pg.evidence.size()) - 1;
    pg.kmers.resize(static_cast<size_t>(n));
    // Slots 0 to n - 1 name the reference lists and n to 2n - 1 the read lists. With n = 4, vertex
    // 1 has its reference list at slot 1 and its read list at slot 5.
    ArenaVector<int> entries(2 * static_cast<size_t>(n));
    for (int& e : entries)
        e = allocateEvidence(pg, pg.k);
    builder.collectKmerEvidence(idMap, n, [&](int list, const GraphSequence* sequence, int offset) {
        pg.evidence[static_cast<size_t>(entries[static_cast<size_t>(list)])].occurrences.push_back({sequence, offset});
    });

    for (int j = 0; j < n; ++j) {
        KmerVertex& v = pg.kmers[static_cast<size_t>(j)];
        v.set(KmerVertex::IS_REF, isRef[static_cast<size_t>(j)]);
        v.refEvidence = isRef[static_cast<size_t>(j)] ? entries[static_cast<size_t>(j)] : -1;
        v.readEvidence = entries[static_cast<size_t>(n + j)];
    }
    auto mapped = [&](int kmerId) { return kmerId < 0 ? -1 : idMap[static_cast<size_t>(kmerId)]; };
    pg.ref_source = mapped(kg.refSourceKmerId);
    pg.ref_sink = mapped(kg.refSinkKmerId);
    if (pg.ref_source < 0)
        variant_assert_fail(__func__, __FILE__, __LINE__, "kmerPathGraph.ref_source>=0");
    if (pg.ref_sink < 0)
        variant_assert_fail(__func__, __FILE__, __LINE__, "kmerPathGraph.ref_sink>=0");

    ArenaString seq;
    for (int j = 0; j < n; ++j) {
        const KmerVertexHandle v = nonPath[static_cast<size_t>(j)];
        // A path spells its start k-mer plus the last base of each further k-mer, k plus the
        // number of edges in length. With k = 3, ACG to CGT to GTA gives ACGTA when CGT is
        // interior.
        for (const KmerEdgeHandle& first : kg.outEdges(v)) {
            const Kmer& kmer = *kg.data(v).kmer;
            seq.assign(kmer.bases, kmer.length);
            KmerVertexHandle t = kg.target(first);
            for (;;) {
                const Kmer& tk = *kg.data(t).kmer;
                seq += tk.bases[tk.length - 1];
                // The walk must end here at some point: an interior vertex has a single edge in,
                // so a walk from a non-path vertex cannot enter a ring made of interior vertices
                // alone. Such a ring yields no path.
                if (isNonPathVertex(kg, t))
                    break;
                t = kg.target(*boost::out_edges(t, kg).first);
            }
            pg.addPath(j, idMap[static_cast<size_t>(kg.data(t).kmerId)], seq, kg.data(first).isRef);
        }
    }
    pg.set_refidx_start_end();
}

// ---- growth ------------------------------------------------------------------------------

void fixupKmerPathGraph(KmerPathGraph& old, KmerPathGraph& g, bool oldClean, int maxKmerSize, bool dump,
                        std::vector<PathInfo>& extraHaps)
{
    const int k = old.k;       // the new graph's k is k + 1
    const size_t w = static_cast<size_t>(k) + 1;
    // old and g must be different graphs: g is emptied here, while old's paths and lists are read
    // until the links are made.
    g.k = k + 1;
    g.kmers.clear();
    g.paths.clear();
    g.evidenceReuse = static_cast<int>(g.evidence.size()) - 1;

    // Every old path keeps its sequence; its ends become (k + 1)-mer
    // vertices, one vertex when the path is exactly k + 1 long.
    ArenaVector<std::pair<int, int>> pathMap(old.paths.size(), {-1, -1});
    ArenaString vertexSeq; // w bases per new vertex
    // A vertex number is also its position in vertexSeq, counted in steps of w bases. Both
    // containers can move as they grow, so code holds numbers and takes seqOf pointers once all
    // vertices exist.
    auto newVertex = [&](bool isRef, const char* bases) {
        KmerVertex& v = g.kmers.emplace_back(); // flags clear, refidx -1
        v.set(KmerVertex::IS_REF, isRef);
        vertexSeq.append(bases, w);
        return static_cast<int>(g.kmers.size()) - 1;
    };
    auto seqOf = [&](int v) { return vertexSeq.data() + static_cast<size_t>(v) * w; };
    for (size_t pi = 0; pi < old.paths.size(); ++pi) {
        KmerPath& p = old.paths[pi];
        if (p.notValid())
            continue;
        const KmerVertex& from = old.kmers[static_cast<size_t>(p.start_kmer_id)];
        const KmerVertex& to = old.kmers[static_cast<size_t>(p.end_kmer_id)];
        int s, e;
        // A path longer than k + 1 gets a vertex at each end and keeps its sequence between them.
        // With k = 3, ACGTA gives the vertices ACGT and CGTA, while ACGT gives a single vertex
        // that is both ends. pathMap hides the difference from the linking below.
        if (p.seq.size() > w) {
            s = newVertex(p.isRef(), p.seq.data());
            e = newVertex(p.isRef(), p.seq.data() + p.seq.size() - w);
            g.kmers[static_cast<size_t>(s)].set(KmerVertex::UNIQUE_START, from.uniqueStart());
            g.kmers[static_cast<size_t>(e)].set(KmerVertex::UNIQUE_END, to.uniqueEnd());
            g.addPath(s, e, p.seq, p.isRef());
        } else {
            s = e = newVertex(p.isRef(), p.seq.data());
            g.kmers[static_cast<size_t>(s)].set(KmerVertex::UNIQUE_START, from.uniqueStart());
            g.kmers[static_cast<size_t>(s)].set(KmerVertex::UNIQUE_END, to.uniqueEnd());
        }
        pathMap[pi] = {s, e};
        if (p.isRef() && p.start_kmer_id == old.ref_source)
            g.ref_source = s;
        if (p.isRef() && p.end_kmer_id == old.ref_sink)
            g.ref_sink = e;
    }
    if (dump) {
        std::fputs("After kmerpth add path:\n", stderr);
        g.dump(stderr);
    }

    // At each old vertex, link its in-paths to its out-paths as the
    // occurrences of its k-mer say: an occurrence spells the base before
    // and the base after, which name one in-path and one out-path.
    ArenaVector<uint8_t> matrix;
    ArenaVector<int> inEntries, outEntries;
    ArenaString seq;
    for (size_t vi = 0; vi < old.kmers.size(); ++vi) {
        const KmerVertex& V = old.kmers[vi];
        if (V.notValid())
            continue;
        const ArenaVector<int>& I = V.inPaths;
        const ArenaVector<int>& O = V.outPaths;
        const size_t a = I.size(), b = O.size();
        std::array<int, 5> inByBase, outByBase;
        inByBase.fill(-1);
        outByBase.fill(-1);
        // An in-path ends with the base before V followed by V's k-mer, so base 0 of its last
        // vertex names it; an out-path is named by base k of its first vertex. With k = 3 and V =
        // CGT, ACGT is filed under A and CGTG under G. A slot of -1 means no path has that base.
        for (size_t i = 0; i < a; ++i)
            inByBase[static_cast<size_t>(baseCode(seqOf(pathMap[static_cast<size_t>(I[i])].second)[0]))] =
                static_cast<int>(i);
        for (size_t j = 0; j < b; ++j)
            outByBase[static_cast<size_t>(baseCode(seqOf(pathMap[static_cast<size_t>(O[j])].first)[k]))] =
                static_cast<int>(j);
        // Rows are in-paths, columns out-paths. A cell collects bits: 1 for a read that spans
        // both, 2 for the reference, 4 for a pair joined without such evidence.
        matrix.assign(a * b, 0);

        auto link = [&](int evidenceIndex, uint8_t bit, bool ref) {
            inEntries.resize(a);
            outEntries.resize(b);
            for (int& e : inEntries)
                e = allocateEvidence(g, k + 1);
            for (int& e : outEntries)
                e = allocateEvidence(g, k + 1);
            for (const KmerEvidence::Occurrence& o : old.evidence[static_cast<size_t>(evidenceIndex)].occurrences) {
                const GraphSequence& s = *o.sequence;
                const int off = o.offset;
                if (off < s.start || off + k > s.stop)
                    continue;
                int i = -1, j = -1;
                // The occurrence grows to the left by starting at off - 1 and to the right by
                // staying at off, if the extra base lies within start and stop. With k = 3 and off
                // = 5, base 4 picks the in-path and base 8 the out-path.
                if (off > s.start)
                    i = inByBase[static_cast<size_t>(baseCode(s.bases[off - 1]))];
                if (i >= 0)
                    g.evidence[static_cast<size_t>(inEntries[static_cast<size_t>(i)])].occurrences.push_back(
                        {&s, off - 1});
                if (off + k < s.stop)
                    j = outByBase[static_cast<size_t>(baseCode(s.bases[off + k]))];
                if (j >= 0)
                    g.evidence[static_cast<size_t>(outEntries[static_cast<size_t>(j)])].occurrences.push_back(
                        {&s, off});
                // Seeing both neighbours at once, k + 2 bases in a row, is what shows that this
                // in-path continues into this out-path. Paths that merely share V's k-mer get no
                // bit here, and so repeats come apart.
                if (i >= 0 && j >= 0)
                    matrix[static_cast<size_t>(i) * b + static_cast<size_t>(j)] |= bit;
                if (!ref)
                    continue;
                // The reference's first k-mer has nothing before it, so the new source is the
                // first vertex of the out-path it continues into. That takes one base after the
                // k-mer; the assembly loop tests k against the reference length before each
                // growth.
                if (off == s.start) {
                    const int outIdx = outByBase[static_cast<size_t>(baseCode(s.bases[off + k]))];
                    if (outIdx < 0)
                        variant_assert_fail(__func__, __FILE__, __LINE__, "out_idx >= 0");
                    g.ref_source = pathMap[static_cast<size_t>(O[static_cast<size_t>(outIdx)])].first;
                }
                if (off + k == s.stop) {
                    const int inIdx = inByBase[static_cast<size_t>(baseCode(s.bases[off - 1]))];
                    if (inIdx < 0)
                        variant_assert_fail(__func__, __FILE__, __LINE__, "in_idx >= 0");
                    g.ref_sink = pathMap[static_cast<size_t>(I[static_cast<size_t>(inIdx)])].second;
                }
            }
            // An empty list is not attached, and the vertex keeps the index it had. A path of
            // exactly k + 1 bases has one vertex, reached from the old vertices at both its ends,
            // so the later list replaces the earlier one.
            for (size_t i = 0; i < a; ++i)
                if (!g.evidence[static_cast<size_t>(inEntries[i])].occurrences.empty()) {
                    KmerVertex& t = g.kmers[static_cast<size_t>(pathMap[static_cast<size_t>(I[i])].second)];
                    (ref ? t.refEvidence : t.readEvidence) = inEntries[i];
                }
            for (size_t j = 0; j < b; ++j)
                if (!g.evidence[static_cast<size_t>(outEntries[j])].occurrences.empty()) {
                    KmerVertex& t = g.kmers[static_cast<size_t>(pathMap[static_cast<size_t>(O[j])].first)];
                    (ref ? t.refEvidence : t.readEvidence) = outEntries[j];
                }
        };
        if (V.isRef() && V.refEvidence >= 0)
            link(V.refEvidence, 2, true);
        if (V.readEvidence >= 0)
            link(V.readEvidence, 1, false);
        // With a single path on one side there is nothing to tell apart, so a graph free of loops
        // and long indels joins every pair. One in-path and two out-paths get bit 4 in both cells,
        // and a branch survives where no read spans V. The old reference ends rely on evidence
        // alone.
        if (oldClean && static_cast<int>(vi) != old.ref_source && static_cast<int>(vi) != old.ref_sink &&
            ((a == 1 && b > 0) || (b == 1 && a > 0)))
            for (uint8_t& cell : matrix)
                cell |= 4;

        for (size_t i = 0; i < a; ++i) {
            for (size_t j = 0; j < b; ++j) {
                const uint8_t cell = matrix[i * b + j];
                if (cell == 0)
                    continue;
                const int from = pathMap[static_cast<size_t>(I[i])].second;
                const int to = pathMap[static_cast<size_t>(O[j])].first;
                // The two vertices overlap by V's k bases, so the link is k + 2 long: ACGT and
                // CGTG give ACGTG. It is a reference path just when bit 2 is set.
                seq.assign(seqOf(from), w);
                seq += seqOf(to)[k];
                g.addPath(from, to, seq, cell & 2);
                if (dump)
                    std::fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, cell);
            }
        }
    }
    g.set_refidx_start_end();
    if (dump) {
        std::fputs("After kmerpath add connect path:\n", stderr);
        g.dump(stderr);
    }
    // Merging has to come after all links are in place. It must not renumber vertices, because the
    // scan below still finds their bases in vertexSeq by number.
    g.mergePaths();

    // A (k + 1)-mer nothing links to is dropped while k is small; later it
    // may be a real sequence the graph cannot place, kept for alignment.
    const bool keepIsolated = g.k >= maxKmerSize / 3;
    for (size_t vi = 0; vi < g.kmers.size(); ++vi) {
        KmerVertex& v = g.kmers[vi];
        if (v.notValid() || !v.inPaths.empty() || !v.outPaths.empty())
            continue;
        v.set(KmerVertex::NOT_VALID, true);
        const char* bases = seqOf(static_cast<int>(vi));
        if (dump)
            std::fprintf(stderr, "remove iso kmer : %.*s\n", static_cast<int>(w), bases);
        if (keepIsolated) {
            // With both ends marked as off the reference ends, the haplotype step treats this
            // sequence as dangling and places it by alignment.
            PathInfo& p = extraHaps.emplace_back();
            p.bases.assign(bases, w);
            p.startsAtRefSource = p.endsAtRefSink = false;
        }
    }
    if (dump) {
        std::fputs("After kmerpth merge path:\n", stderr);
        g.dump(stderr);
    }
}

namespace {

// Whether a valid vertex of g has several in-paths and several out-paths;
// otherwise the shortest path between such vertices bounds the k at which
// the graph can next change (at most limit).
int nextTopChange(const KmerPathGraph& g, int limit)
{
    for (const KmerVertex& v : g.kmers)
        if (!v.notValid() && v.inPaths.size() > 1 && v.outPaths.size() > 1)
            return g.k;
    int top = limit;
    for (const KmerPath& p : g.paths) {
        if (p.notValid())
            continue;
        // Such a path keeps its sequence while k grows and becomes a single vertex when k reaches
        // its length. At k = 10, a path of 14 bases turns at k = 14 into a vertex with several
        // paths on both sides, where links must be decided again.
        if (g.kmers[static_cast<size_t>(p.start_kmer_id)].inPaths.size() > 1 &&
            g.kmers[static_cast<size_t>(p.end_kmer_id)].outPaths.size() > 1)
            top = std::min(top, static_cast<int>(p.seq.size()));
    }
    return top;
}

} // namespace

// ---- the assembly ------------------------------------------------------------------------

std::unique_ptr<MultiKmerAssemblyResult> MultiKmerAssembler::assembleKmerPathGraph(const GraphSequenceSet& input,
                                                                                  const Haplotype& refHaplotype)
{
    typedef MultiKmerAssemblyResult Result;
    const int refLength = static_cast<int>(refHaplotype.length);
    // This result carries no graph, and neither does the one for too many vertices, so a caller
    // must look at the status before using it.
    if (refLength < maxKmerSize || maxKmerSize < minKmerSize)
        return std::make_unique<Result>(Result::FAILED, nullptr, nullptr);

    const bool dump = dumping();
    const bool trace = tracing();
    const std::string loc = refHaplotype.genomeLoc.toString();
    auto current = std::make_unique<KmerPathGraph>();
    auto spare = std::make_unique<KmerPathGraph>();
    int k = minKmerSize;
    {
        // The table, the builder and the graph end with this block. The occurrence lists live on
        // and hold GraphSequence pointers, which therefore must not point into any of the three.
        KmerTable table;
        ReadSequenceKmerGraphBuilder builder(table, input, k, false, 1, true);
        std::unique_ptr<SeqKmerGraph> graph = builder.buildGraphAllUnique(&kmerVertexIdCounter, traceFlags);
        char name[1024];
        if (dump) {
            std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", loc.c_str(), k);
            dumpKmerGraph(*this, *graph, name);
        }
        pruneLowWeightChains(pruneFactor, *graph);
        int nonPathVertexNum = 0;
        // Counted after pruning and with the conversion's own test, so this is the number of
        // vertices the path graph would start with.
        for (KmerVertexHandle v : graph->vertexRange())
            nonPathVertexNum += isNonPathVertex(*graph, v);
        if (dump) {
            std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", loc.c_str(),
                          k, pruneFactor, nonPathVertexNum);
            dumpKmerGraph(*this, *graph, name);
        }
        if (nonPathVertexNum > maxNonPathVertexNum) {
            std::snprintf(name, sizeof name, "failed to assemble %s due to big non_path_vertex_num %d\n", loc.c_str(),
                          nonPathVertexNum);
            hcAssemblerLog.log(Logger::WARN, name);
            return std::make_unique<Result>(Result::FAILED, nullptr, nullptr);
        }
        convertKmerGraphToKmerPathGraph(*graph, table, builder, *current);
    }
    if (dump) {
        std::fputs("Converted ", stderr);
        current->dump(stderr);
    }

    auto extraHaps = std::make_unique<std::vector<PathInfo>>();
    // Once a graph has passed a test, its successors are not tested again.
    bool cycle = true, longIndel = false;
    bool testLoop = true, testIndel = true;
    int topChange = 0; // no change of shape expected below this k
    for (;;) {
        // Growing to k + 1 takes a reference of more than k bases. If the loop stops here on its
        // first pass, cycle still has its initial true and the result is FAILED.
        if (k >= refLength)
            break;
        if (testLoop) {
            cycle = current->hasLoop();
            longIndel = false;
            if (cycle && trace)
                std::fputs("Graph has loop\n", stderr);
        } else {
            cycle = false;
        }
        if (!cycle) {
            longIndel = testIndel && current->hasLongIndel(maxIndelLength);
            if (longIndel && trace)
                std::fputs("Graph has long indel\n", stderr);
            testLoop = false;
            testIndel = longIndel;
        }
        if (dump) {
            std::fputs("prev kmerpath graph:\n", stderr);
            current->dump(stderr);
        }
        const bool clean = !cycle && !longIndel;
        fixupKmerPathGraph(*current, *spare, clean, maxKmerSize, dump, *extraHaps);
        // The scan is skipped until k reaches topChange, since no vertex is expected to branch on
        // both sides before that. With maxKmerSize 85, an answer of 40 lets growth run to k = 40
        // before the next scan, while 85 ends it at once with spare as the result.
        if (topChange <= k && clean) {
            topChange = nextTopChange(*spare, maxKmerSize);
            if (trace)
                std::fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
            if (topChange >= maxKmerSize) {
                std::swap(current, spare);
                break;
            }
        }
        std::swap(current, spare);
        ++k;
        // maxKmerSize ends growth for a clean graph alone. While a loop or a long indel remains, k
        // rises past it, up to the reference length. Both flags describe the graph before this
        // step.
        if (!cycle && !longIndel && k >= maxKmerSize)
            break;
    }
    spare.reset();
    // A long indel that is still there does not make the assembly fail; a loop does. The graph is
    // handed over in either case.
    if (!cycle)
        return std::make_unique<Result>(Result::HAS_VARIATION, std::move(current), std::move(extraHaps));
    if (trace)
        std::fputs("Failed to assemble, still has loop!\n", stderr);
    return std::make_unique<Result>(Result::FAILED, std::move(current), std::move(extraHaps));
}
