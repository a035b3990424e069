#ifndef VARIANT_ALGO_ASSEMBLER_SEQSTRINGGRAPHUTIL_H
#define VARIANT_ALGO_ASSEMBLER_SEQSTRINGGRAPHUTIL_H

// Simplification of a sequence graph: linear chains zipped into single
// vertices, shared prefixes and suffixes factored out of diamonds and sibling
// tails, common suffixes split off the predecessors of a vertex, identical
// predecessors merged, in cycles until the graph settles.
//
// New vertices take ids from the graph's shared counter in a fixed order;
// the order is part of the result (ids are compared between cycles).

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/SeqGraph.h"

class GraphDumpFiles;

namespace GRAPH {

// Sibling vertices split into one shared prefix, their distinct middles and
// one shared suffix.
class SplitSharedSequence {
public:
    SplitSharedSequence(SeqStringGraph& graph, ArenaVector<SeqVertexHandle>& toSplit);
    virtual ~SplitSharedSequence();
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

    // The small graph prefix -> middles -> suffix.
    void buildSplitGraph();
    // Replaces the siblings in the outer graph by the split graph, joined to
    // top and bottom where they are given.
    void update(SeqVertexHandle top, SeqVertexHandle bottom);

    SeqStringGraph* graph;
    std::string prefix;
    std::string suffix;
    SeqVertexHandle prefixVertex = nullptr;
    SeqVertexHandle suffixVertex = nullptr;
    ArenaVector<SeqVertexHandle>* toSplit;
    std::unique_ptr<SeqStringGraph> splitGraph;
    ArenaVector<SeqVertexHandle> newMiddles;
};

// True when simplification settled, false when it hit the cycle limit.
// files, when given, receives the graph of a run that does not settle.
bool simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& dumpPrefix, int maxCycles,
                   const GraphDumpFiles* files = nullptr);
bool zipChains(SeqStringGraph& graph);
bool simplifyCycle(SeqStringGraph& graph, int cycle, const std::string& dumpPrefix, bool debug);

bool mergeDiamond(SeqStringGraph& graph, SeqVertexHandle top);
bool mergeTails(SeqStringGraph& graph, SeqVertexHandle top);
bool split(SeqStringGraph& graph, SeqVertexHandle v);
bool mergeCommonSuffix(SeqStringGraph& graph, SeqVertexHandle v);
// Vertex ids whose suffixes were tried, in the assembly arena.
typedef std::set<int, std::less<int>, ArenaAllocator<int>> TriedIdSet;
bool splitCommonSuffixes(SeqStringGraph& graph, TriedIdSet& triedIds);

bool sameGraph(const SeqStringGraph& a, const SeqStringGraph& b);
std::unique_ptr<SeqStringGraph> cloneGraph(const SeqStringGraph& graph);

// With debug: the name, then the graph's dot text, on standard error.
void dumpGraphStage(const SeqStringGraph& graph, const std::string& name, bool debug);

} // namespace GRAPH

#endif
