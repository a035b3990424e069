#ifndef VARIANT_ALGO_ASSEMBLER_ASSEMBLERBASE_H
#define VARIANT_ALGO_ASSEMBLER_ASSEMBLERBASE_H

#include <cstdint>

#include "algo/assembler/GraphDumpFiles.h"

class AssemblyResultSet;
class GraphSequenceSet;
class Haplotype;

// A local assembler of one active region. The caller builds one per region,
// sets the fields, and runs it once.
class AssemblerBase {
public:
    virtual ~AssemblerBase();
    // Adds the reference and the assembled haplotypes to results.
    virtual void runLocalAssembly(GraphSequenceSet* input, const Haplotype& refHaplotype,
                                  AssemblyResultSet* results) = 0;

    bool dumpGraphs = false; // debug graph files (under dumpFiles) and k-mer size decisions in the log
    int traceFlags = 0;      // 4: the graph stages on standard error
    int8_t minBaseQuality = 0;
    int pruneFactor = 2;
    int pruneFactorCap = 15;
    // Where dumpGraphs writes; without a directory no file is written.
    GraphDumpFiles dumpFiles;

    bool dumping() const { return dumpGraphs || traceFlags == 4; }
};

namespace GRAPH {
class SeqKmerGraph;
template <class V, class E> class SeqBaseGraph;
struct SeqStringVertex;
class SimpleEdge;
} // namespace GRAPH

// One stage's graph: to the assembler's dump directory when dumpGraphs is
// set, and to standard error after "C <name>" when the trace flags are 4.
void dumpSeqGraph(const AssemblerBase& assembler, const GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>& graph,
                  const char* fileName);
void dumpKmerGraph(const AssemblerBase& assembler, const GRAPH::SeqKmerGraph& graph, const char* fileName);

#endif
