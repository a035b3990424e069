/*
 * Assembles candidate haplotypes of a region from k-mer graphs. runLocalAssembly adds the
 * reference haplotype, then assembleKmerSizes builds a graph per k-mer size, which is pruned,
 * optionally repaired at its dangling ends, turned into a sequence graph and cleaned. Graphs with
 * status HAS_VARIATION go on to findBestPaths, which aligns their non-reference paths to the
 * reference and adds those that span it. A null result means that a k-mer size was turned down,
 * while a FAILED one still counts as a result. The steps change a graph in place and rely on what
 * earlier ones removed, so their order matters.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Chain.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KBestPathFinder.h"
#include "algo/assembler/KmerTable.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqGraph.h"
#include "algo/assembler/SeqKmerGraphUtil.h"
#include "algo/assembler/SeqStringGraphUtil.h"
#include "base/Assert.h"
#include "base/Logger.h"
#include "readdata/ReadClip.h"

using GRAPH::KmerEdgeHandle;
using GRAPH::KmerVertexHandle;
using GRAPH::SeqEdgeHandle;
using GRAPH::SeqKmerGraph;
using GRAPH::SeqStringGraph;
using GRAPH::SeqVertexHandle;

namespace {

// The format must hold exactly one int conversion, which receives k; text beyond 255 characters is
// cut off.
void logInfo(const char* format, int k)
{
    char msg[256];
    std::snprintf(msg, sizeof msg, format, k);
    hcAssemblerLog.log(Logger::INFO, msg);
}

// Deletes the vertices without edges, except the reference source: the
// stored one, else the vertex get_ref_source() finds (an isolated vertex
// only when it is the graph's only one).
template <class G> void removeSingletonOrphanVertices(G& g)
{
    // Looked up once before any vertex goes, because the answer for an isolated vertex depends on
    // how many vertices the graph has.
    const auto keep = g.get_ref_source();
    for (auto v : g.vertexList())
        if (v != keep && g.inDegree(v) == 0 && g.outDegree(v) == 0)
            g.eraseVertex(v);
}

// Deletes every vertex on no path from the reference source to the sink.
template <class G> void removePathsNotConnectedToRef(G& g)
{
    const auto refSourceVertex = g.get_ref_source();
    const auto refSinkVertex = g.get_ref_sink();
    VASSERT(refSourceVertex != g.null_vertex());
    VASSERT(refSinkVertex != g.null_vertex());
    // Two walks, down from the source and up from the sink, share the vertex colours. The first
    // outcome is therefore saved in fromSource, in the order of vs, before the second walk runs; a
    // vertex stays only if both reached it.
    GRAPH::markReachable(g, refSourceVertex, false, true);
    std::vector<char> fromSource;
    const auto vs = g.vertexList();
    fromSource.reserve(vs.size());
    for (auto v : vs)
        fromSource.push_back(g.color(v) == boost::black_color);
    GRAPH::markReachable(g, refSinkVertex, true, false);
    for (size_t i = 0; i < vs.size(); ++i)
        if (!fromSource[i] || g.color(vs[i]) != boost::black_color)
            g.eraseVertex(vs[i]);
}

// Non-reference edges into the reference source (and on upwards) or out of
// the sink (and on downwards) lead nowhere a haplotype can use.
void removeNonRefEdgesBeyondRefEnds(SeqStringGraph& g)
{
    const SeqVertexHandle source = g.get_ref_source();
    const SeqVertexHandle sink = g.get_ref_sink();
    if (source == g.null_vertex() || sink == g.null_vertex())
        return;
    // The first round climbs in-edges from the source, the second descends out-edges from the
    // sink. Reference edges are neither removed nor crossed, so a walk goes on only through the
    // edges it deletes.
    for (const bool up : {true, false}) {
        ArenaVector<SeqVertexHandle> stack{up ? source : sink};
        std::unordered_set<SeqVertexHandle, std::hash<SeqVertexHandle>, std::equal_to<SeqVertexHandle>,
                           ArenaAllocator<SeqVertexHandle>>
            seen(stack.begin(), stack.end());
        // The edges are copied because removeEdge changes the very lists that are being walked.
        ArenaVector<SeqEdgeHandle> edges;
        while (!stack.empty()) {
            const SeqVertexHandle v = stack.back();
            stack.pop_back();
            edges.clear();
            if (up)
                edges.assign(g.inEdges(v).begin(), g.inEdges(v).end());
            else
                edges.assign(g.outEdges(v).begin(), g.outEdges(v).end());
            for (const SeqEdgeHandle& e : edges) {
                if (g.data(e).isRef)
                    continue;
                // The far end has to be read before the edge is removed. The seen set keeps a
                // vertex with several such edges from being visited twice.
                const SeqVertexHandle next = up ? g.source(e) : g.target(e);
                g.removeEdge(e);
                if (seen.insert(next).second)
                    stack.push_back(next);
            }
        }
    }
    // Removing the edges can leave vertices with none at all, which go here.
    removeSingletonOrphanVertices(g);
}

bool hasCigarOp(const Cigar& c, uint32_t code)
{
    for (CigarOp op : c)
        if (cigarOpCode(op) == code)
            return true;
    return false;
}

} // namespace

// ---- results -----------------------------------------------------------------------

AssemblyResult::AssemblyResult(int s, std::unique_ptr<Graph> graph) : status(s), pGraph_(std::move(graph))
{
    // Only a FAILED result may come without a graph. It may also carry one, when cleaning the
    // sequence graph is what failed.
    VASSERT(status == FAILED || pGraph_ != NULL);
}

AssemblyResult::~AssemblyResult() = default;

// ---- input -------------------------------------------------------------------------

HCLocalAssembler::HCLocalAssembler(const std::vector<int>* sizes, int8_t minBaseQual) : kmerSizes(sizes)
{
    minBaseQuality = minBaseQual;
}

HCLocalAssembler::~HCLocalAssembler() = default;

std::unique_ptr<GraphSequenceSet> HCLocalAssembler::collectSequences(const std::vector<ReadClip>& clips,
                                                                     const Haplotype& refHaplotype,
                                                                     const std::vector<Haplotype*>& givenAlleles,
                                                                     FILE* trace, int minLength) const
{
    std::unique_ptr<GraphSequenceSet> set = startInput(refHaplotype, givenAlleles, trace, minLength);
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        // One buffer serves all clips and is resized to each clip's query span. A negative span
        // counts as zero, since the cast to size_t would turn it into a huge size.
        buffer.resize(static_cast<size_t>(std::max(clip.qstop - clip.qstart, 0)));
        addClip(*set, i, clip, ReadClip::getQuals(buffer.data(), clip), trace);
    }
    return set;
}

// ---- the k-mer loop ------------------------------------------------------------------

void HCLocalAssembler::runLocalAssembly(GraphSequenceSet* input, const Haplotype& refHaplotype,
                                        AssemblyResultSet* results)
{
    // The reference goes in first, so results hold it even when no k-mer size gives a usable
    // graph.
    results->add(&refHaplotype);
    std::vector<std::unique_ptr<AssemblyResult>> assembled = assembleKmerSizes(*input, refHaplotype);
    std::vector<AssemblyResult::Graph*> graphs;
    for (const auto& r : assembled) {
        if (r->status != AssemblyResult::HAS_VARIATION)
            continue;
        // Each graph is checked against the reference bases before paths are taken from it. The
        // graphs list only borrows the pointers, so assembled must live until findBestPaths
        // returns.
        GRAPH::sanityCheckReferenceGraph(*r->pGraph_, refHaplotype.bases, refHaplotype.length);
        graphs.push_back(r->pGraph_.get());
    }
    findBestPaths(graphs, refHaplotype, results);
}

// Tries each configured size and keeps every non-null result. Larger sizes come into play only
// when all configured ones returned null and increases are allowed.
std::vector<std::unique_ptr<AssemblyResult>> HCLocalAssembler::assembleKmerSizes(const GraphSequenceSet& input,
                                                                                  const Haplotype& refHaplotype)
{
    std::vector<std::unique_ptr<AssemblyResult>> out;
    int largest = 0;
    for (int k : *kmerSizes) {
        largest = std::max(largest, k);
        if (auto r = assembleKmerSize(input, refHaplotype, k, noKmerSizeIncrease, allowNonUniqueRefKmers,
                                      cycleCheckAfterPruning))
            out.push_back(std::move(r));
    }
    if (!out.empty() || noKmerSizeIncrease)
        return out;
    // With a largest configured size of 25 the attempts use 35, 45, 55, 65, 75 and 85, stopping at
    // the first result. The sixth drops the complexity check and accepts repeated reference
    // k-mers, so it is the most lenient; a cycle can still turn it down.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        const bool last = attempt == 6;
        auto r = assembleKmerSize(input, refHaplotype, largest + 10 * attempt, last, last || allowNonUniqueRefKmers,
                                  cycleCheckAfterPruning);
        if (r) {
            out.push_back(std::move(r));
            break;
        }
    }
    return out;
}

// Runs the whole pipeline for one k. Null tells the caller that this size does not suit the region
// (no graph, a cycle or too little complexity); otherwise the result carries the status of the
// cleaning.
std::unique_ptr<AssemblyResult> HCLocalAssembler::assembleKmerSize(const GraphSequenceSet& input,
                                                                   const Haplotype& refHaplotype, int k,
                                                                   bool allowLowComplexity, bool allowNonUniqueRef,
                                                                   bool cycleCheckAfterPruning_)
{
    // A reference shorter than k holds no k-mer of that size. The FAILED result is not null, so it
    // also keeps assembleKmerSizes from trying larger sizes.
    if (refHaplotype.length < static_cast<size_t>(k))
        return std::make_unique<AssemblyResult>(AssemblyResult::FAILED, nullptr);

    const bool dump = dumping();
    const std::string loc = dump ? refHaplotype.genomeLoc.toString() : std::string();
    char name[1024];
    // Each call overwrites the shared name buffer, so a returned name is good only until the next
    // call.
    auto stage = [&](const char* format) {
        std::snprintf(name, sizeof name, format, loc.c_str(), k);
        return name;
    };

    // Builder and dangling-end recovery share this table, which must outlive both. It ends with
    // this call, and the sequence graph that is returned holds its own copies of the bases.
    KmerTable table;
    ReadSequenceKmerGraphBuilder builder(table, input, k, !recoverDanglingBranches, pruningSampleCount,
                                         allowNonUniqueRef);
    std::unique_ptr<SeqKmerGraph> graph = builder.buildGraph(&kmerVertexIdCounter, traceFlags);
    if (!graph)
        return nullptr;
    if (dump)
        dumpKmerGraph(*this, *graph, stage("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot"));

    auto rejectCycle = [&]() {
        if (!GRAPH::hasCycle(*graph))
            return false;
        if (dumpGraphs)
            logInfo("Not using kmer size of %d in read threading assembler because it contains a cycle", k);
        return true;
    };
    // An early check also rejects graphs whose cycle runs through weak edges that pruning would
    // remove; the late check gives those a chance. Just one of the two runs.
    if (!cycleCheckAfterPruning_ && rejectCycle())
        return nullptr;

    if (!allowLowComplexity) {
        size_t nonUnique = 0, unique = 0;
        // Counts the repeated k-mers, not how often each one occurs.
        for (int c : builder.repeatCounts())
            nonUnique += c != 0;
        for (KmerVertexHandle v : builder.uniqueVertices())
            unique += v != SeqKmerGraph::null_vertex();
        // At least four unique vertices are needed per repeated k-mer: with 10 repeated ones, 40
        // unique vertices pass and 39 do not. No repeats means the test passes.
        if (unique < 4 * nonUnique) {
            if (dumpGraphs)
                logInfo("Not using kmer size of %d in read threading assembler because it does not produce a graph "
                        "with enough complexity",
                        k);
            return nullptr;
        }
    }

    // Both branches remove edges by chain and then drop the vertices left without edges; only the
    // way of picking weak chains differs.
    if (adaptivePruning) {
        const Chains chains = collectChains(*graph);
        removeChainEdges(*graph, adaptiveWeakChains(*graph, chains, pruneMaxVariants, pruneInitErr, pruneMinLod,
                                                    pruneMinSeedLod));
        removeSingletonOrphanVertices(*graph);
    } else {
        pruneLowWeightChains(*graph, pruneFactor);
    }
    if (dump)
        dumpKmerGraph(*this, *graph, stage("%s-sequenceGraph.%d.0.0.pruneLowWeightChains.dot"));

    if (cycleCheckAfterPruning_ && rejectCycle())
        return nullptr;

    // Runs after pruning, so branches already dropped as weak are not reattached, and before the
    // cut to source-sink paths, which would delete dangling branches instead of letting them
    // rejoin the reference.
    if (recoverDanglingBranches) {
        SeqKmerGraphUtil util(*graph, table);
        util.recoverDanglingTails(pruneFactor, minDanglingBranchLength);
        if (dump)
            dumpKmerGraph(*this, *graph, stage("%s-sequenceGraph.%d.0.0.recoverDanglingTails.dot"));
        util.recoverDanglingHeads(pruneFactor, minDanglingBranchLength);
        if (dump)
            dumpKmerGraph(*this, *graph, stage("%s-sequenceGraph.%d.0.0.recoverDanglingHeads.dot"));
    }
    if (removeUnconnectedKmerPaths) {
        removePathsNotConnectedToRef(*graph);
        if (dump)
            dumpKmerGraph(*this, *graph, stage("%s-sequenceGraph.%d.0.1.cleaned_readthreading_graph.dot"));
    }

    std::unique_ptr<SeqStringGraph> seqGraph = toSequenceGraph(*graph);
    if (dump)
        dumpSeqGraph(*this, *seqGraph, stage("%s-sequenceGraph.%d.0.1.initial_seqgraph.dot"));
    // The early return skips all cleaning, yet has status HAS_VARIATION, so runLocalAssembly would
    // take paths from the raw graph.
    if (returnRawSeqGraph)
        return std::make_unique<AssemblyResult>(AssemblyResult::HAS_VARIATION, std::move(seqGraph));
    if (dumpGraphs)
        logInfo("Using kmer size of %d in read threading assembler", seqGraph->kmerSize);
    if (dump)
        dumpSeqGraph(*this, *seqGraph, stage("%s-sequenceGraph.%d.0.2.initial_seqgraph.dot"));
    removeNonRefEdgesBeyondRefEnds(*seqGraph);
    // Cleaning edits the graph in place and has to finish before the pointer is moved into the
    // result, hence the separate statement.
    const int status = cleanSequenceGraph(*seqGraph);
    return std::make_unique<AssemblyResult>(status, std::move(seqGraph));
}

// Removes the chains in which no edge is a reference edge or reaches factor. One strong edge saves
// the whole chain: with factor 2, edge counts 1, 1, 3 stay and 1, 1, 1 go. The weak list points
// into chains, which must stay unchanged until the edges are removed.
void HCLocalAssembler::pruneLowWeightChains(SeqKmerGraph& g, int factor)
{
    const Chains chains = collectChains(g);
    ChainRefs weak;
    for (const Chain& c : chains) {
        bool keep = false;
        for (const KmerEdgeHandle& e : c.edges)
            keep = keep || g.data(e).isRef || g.data(e).pruningCount() >= factor;
        if (!keep)
            weak.push_back(&c);
    }
    removeChainEdges(g, weak);
    removeSingletonOrphanVertices(g);
}

// Gives each k-mer vertex a sequence vertex holding only the bases it adds to a path. A vertex
// without in-edges keeps its whole k-mer, the others their last base: ACG, CGT, GTA become ACG, T,
// A, which spell ACGTA.
std::unique_ptr<SeqStringGraph> HCLocalAssembler::toSequenceGraph(SeqKmerGraph& kg)
{
    auto sg = std::make_unique<SeqStringGraph>(kg.kmerSize, &seqVertexIdCounter);
    ArenaVector<SeqVertexHandle> copy;
    copy.reserve(kg.vertexCount());
    for (KmerVertexHandle v : kg.vertexRange()) {
        const GRAPH::MultiSampleKmerVertex& d = kg.data(v);
        GRAPH::SeqStringVertex s;
        if (kg.inDegree(v) == 0)
            s.sequence.assign(d.kmer->bases, d.kmer->length);
        else
            s.sequence.assign(1, d.kmer->bases[d.kmer->length - 1]);
        s.mark = d.mark;
        // The vertex's index is overwritten with its position in copy, which lets the edge loop
        // find both ends without a map. All vertices must be numbered before that loop starts.
        kg.index(v) = copy.size();
        copy.push_back(sg->newVertex(std::move(s)));
    }
    for (const KmerEdgeHandle& e : kg.edgeRange())
        sg->addOrUpdateEdge(copy[kg.index(kg.source(e))], copy[kg.index(kg.target(e))], kg.data(e).multiplicity,
                            kg.data(e).isRef);
    return sg;
}

// Zips, trims and simplifies the graph in place and returns the status. The first trim keeps what
// hangs together with the reference source; the strict cut to source-sink paths waits until one
// simplification has run, and a second one then merges what the cut left simplifiable.
int HCLocalAssembler::cleanSequenceGraph(SeqStringGraph& g)
{
    const bool dump = dumping();
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "sequenceGraph.%d.", g.kmerSize);
    char name[1024];
    auto stage = [&](const char* suffix) {
        std::snprintf(name, sizeof name, "%s%s", prefix, suffix);
        return name;
    };

    if (dump)
        dumpSeqGraph(*this, g, stage("1.dot"));
    GRAPH::zipChains(g);
    if (dump)
        dumpSeqGraph(*this, g, stage("2.zipped.dot"));
    removeSingletonOrphanVertices(g);
    if (dump)
        dumpSeqGraph(*this, g, stage("3.removeSingletonOrphanVertices.dot"));

    const SeqVertexHandle source = g.get_ref_source();
    // Without a reference source nothing can be anchored, so the graph is emptied.
    if (source == g.null_vertex()) {
        for (SeqVertexHandle v : g.vertexList())
            g.eraseVertex(v);
    } else {
        // Edges are followed both up and down here, so branches that never reach the sink survive
        // for now.
        GRAPH::markReachable(g, source, true, true);
        for (SeqVertexHandle v : g.vertexList())
            if (g.color(v) != boost::black_color)
                g.eraseVertex(v);
    }
    if (dump)
        dumpSeqGraph(*this, g, stage("3.pruned.dot"));

    const bool debug = traceFlags == 4;
    const GraphDumpFiles* files = dumpGraphs ? &dumpFiles : nullptr;
    if (!GRAPH::simplifyGraph(debug, g, std::string(prefix) + "1_", INT_MAX, files))
        return AssemblyResult::FAILED;
    if (dump)
        dumpSeqGraph(*this, g, stage("4.merged.dot"));
    // Simplification may leave the graph without a reference end. This test must come before the
    // next call, which asserts that both ends exist.
    if (g.get_ref_source() == g.null_vertex() || g.get_ref_sink() == g.null_vertex())
        return AssemblyResult::REFERENCE_ONLY;
    removePathsNotConnectedToRef(g);
    if (!GRAPH::simplifyGraph(debug, g, std::string(prefix) + "2_", INT_MAX, files))
        return AssemblyResult::FAILED;
    if (g.vertexCount() == 1) {
        // A graph of one vertex gets an empty sink so that it has a path.
        const SeqVertexHandle only = *boost::vertices(g).first;
        const SeqVertexHandle end = g.newVertex(GRAPH::SeqStringVertex());
        // The edge is marked as reference so that the path through it counts as the reference
        // path; the empty vertex adds no bases to it.
        g.addOrUpdateEdge(only, end, 0, true);
    }
    if (dump)
        dumpSeqGraph(*this, g, stage("5.final.dot"));
    return AssemblyResult::HAS_VARIATION;
}

// ---- best paths ----------------------------------------------------------------------

void HCLocalAssembler::findBestPaths(const std::vector<SeqStringGraph*>& graphs, const Haplotype& refHaplotype,
                                     AssemblyResultSet* results)
{
    // There is nothing to align against, so results stay as they are.
    if (refHaplotype.length == 0) {
        hcAssemblerLog.log(Logger::WARN, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    const int refLength = static_cast<int>(refHaplotype.length);
    std::vector<PathInfo> paths;
    std::vector<const PathInfo*> alts;
    std::vector<std::pair<const char*, int>> altSeqs;
    std::vector<Cigar> cigars;
    for (SeqStringGraph* g : graphs) {
        findKBestPaths(*g, maxPathsPerGraph, paths, false);
        // Both lists refer to elements of paths, so they are emptied for each graph, and paths
        // must not change until the loop over alts is done.
        alts.clear();
        altSeqs.clear();
        for (const PathInfo& hi : paths) {
            if (hi.isRef) {
                // A reference path has to spell as many bases as the reference, or the single
                // match operation below would not fit it.
                if (refHaplotype.length != hi.bases.size())
                    variant_assert_fail(__func__, __FILE__, __LINE__, "refHaplotype.length() == hi.bases.size()");
                Haplotype h(hi.bases.data(), hi.bases.size(), refHaplotype.genomeLoc, true, hi.score);
                h.cigar.assign(1, makeCigarOp(static_cast<uint32_t>(refLength), BAM_CMATCH));
                results->add(&h);
            } else {
                alts.push_back(&hi);
                altSeqs.emplace_back(hi.bases.data(), static_cast<int>(hi.bases.size()));
            }
        }
        if (altSeqs.empty())
            continue;
        alignPathsToReference(cigars, refHaplotype.bases, refLength, altSeqs);
        VASSERT(altSeqs.size() == cigars.size());
        for (size_t j = 0; j < alts.size(); ++j) {
            const Cigar& cigar = cigars[j];
            // An alignment must cover the reference from end to end without skips. For a 300-base
            // reference, 100M3D197M is kept, as 100 + 3 + 197 = 300, while one covering 290 is
            // dropped. Since both length tests apply, a reference under 30 bases yields no
            // alternative haplotypes here.
            if (cigar.empty() || hasCigarOp(cigar, BAM_CREF_SKIP) || cigar.getReferenceLength() < 30 ||
                static_cast<int>(cigar.getReferenceLength()) != refLength)
                continue;
            Haplotype h(alts[j]->bases.data(), alts[j]->bases.size(), refHaplotype.genomeLoc, false, alts[j]->score);
            h.cigar = cigar;
            results->add(&h);
            if (dumping()) {
                char msg[1024];
                std::snprintf(msg, sizeof msg, "Adding haplotype %s from graph with kmer %d",
                              cigarOpsToString(cigar).c_str(), g->kmerSize);
                hcAssemblerLog.log(Logger::INFO, msg);
            }
        }
    }
}

// ---- evaluation --------------------------------------------------------------------------

void HCLocalAssembler::evaluateHaplotypes(const GraphSequenceSet& input, const std::vector<Haplotype*>& haplotypes,
                                          std::vector<HapCoverInfo>& out)
{
    std::vector<std::string> copies;
    // The reserve is required: bases keeps pointers into these strings, and a growing vector would
    // move them, leaving the pointers of short strings stored in place dangling.
    copies.reserve(haplotypes.size());
    std::vector<const char*> bases;
    for (const Haplotype* h : haplotypes) {
        copies.emplace_back(h->bases, h->length); // NUL-terminated even when borrowed
        bases.push_back(copies.back().c_str());
    }
    // The pointers in bases follow the order of haplotypes and last only as long as copies, that
    // is, until this method returns.
    evaluateHaps(input, bases, out);
}
