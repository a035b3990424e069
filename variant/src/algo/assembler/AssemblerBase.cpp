#include "algo/assembler/AssemblerBase.h"

#include <iostream>
#include <sstream>

#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SeqGraph.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

AssemblerBase::~AssemblerBase() = default;

std::unique_ptr<GraphSequenceSet> AssemblerBase::startInput(const Haplotype& refHaplotype,
                                                            const std::vector<Haplotype*>& givenAlleles,
                                                            FILE* trace, int minLength) const
{
    auto set = std::make_unique<GraphSequenceSet>(minLength, minBaseQuality);
    set->addSequence("ref", UNNAMED_SAMPLE, refHaplotype.bases, 0, static_cast<int>(refHaplotype.length), 1, true);
    for (const Haplotype* h : givenAlleles)
        set->addSequence("activeAllele", UNNAMED_SAMPLE, h->bases, 0, static_cast<int>(h->length), 1000, false);
    if (trace)
        std::fputs("sorted read clips : \n", trace);
    return set;
}

void AssemblerBase::addClip(GraphSequenceSet& input, size_t i, const ReadClip& clip, const uint8_t* quals,
                            FILE* trace)
{
    Read& read = *clip.read;
    if (trace) {
        const char* sample = readSampleName(read);
        std::fprintf(trace, "%s %d:%u:%s\n", sample ? sample : "", static_cast<int>(i), clip.rstart + 1, read.name);
        std::fwrite(read.bases() + clip.qstart, 1, static_cast<size_t>(clip.qstop - clip.qstart), trace);
        std::fputs(" Q:", trace);
        for (int j = 0; j < clip.qstop - clip.qstart; ++j)
            std::fputc(quals[j] + 33, trace);
        std::fputc('\n', trace);
    }
    input.addRead(read, clip.qstart, clip.qstop, quals);
}

namespace {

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
