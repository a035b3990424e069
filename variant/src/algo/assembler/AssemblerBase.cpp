/*
 * Writes an assembler's graphs as debugging text to its dump files, to standard error, to both or
 * to neither, as its settings ask.
 */
#include "algo/assembler/AssemblerBase.h"

#include <iostream>
#include <sstream>

#include "algo/assembler/SeqGraph.h"

AssemblerBase::~AssemblerBase() = default;

namespace {

// The writer comes in as a callable, so no graph is rendered when both outputs are off; with both
// on it runs once for each. The file text is built in memory first and handed over whole.
template <class Write> void dumpGraph(const AssemblerBase& a, const char* fileName, Write write)
{
    if (a.dumpGraphs && a.dumpFiles.enabled()) {
        std::ostringstream text;
        write(text);
        a.dumpFiles.write(fileName, text.str());
    }
    if (a.traceFlags == 4) {
        std::cerr << "C " << fileName << '\n';
        std::cerr.flush();
        write(std::cerr);
    }
}

} // namespace

void dumpSeqGraph(const AssemblerBase& a, const GRAPH::SeqStringGraph& g, const char* fileName)
{
    dumpGraph(a, fileName, [&](std::ostream& out) { GRAPH::writeSeqGraphDot(g, out, a.pruneFactor, true); });
}

void dumpKmerGraph(const AssemblerBase& a, const GRAPH::SeqKmerGraph& g, const char* fileName)
{
    dumpGraph(a, fileName, [&](std::ostream& out) { GRAPH::writeKmerGraphDot(g, out, a.pruneFactor, true); });
}
