/*
 * Collects the sequences from which the graphs are built, cutting reads at N and low-quality
 * bases. addRead passes each long enough piece to addSequence and updates the totals itself, so
 * sequences added directly do not count in them.
 */
#include "algo/assembler/GraphSequenceSet.h"

#include <algorithm>

#include "readdata/BamHeader.h"
#include "readdata/Read.h"

const char* const UNNAMED_SAMPLE = "XXX_UNNAMED_XXX";

void GraphSequenceSet::addSequence(const char* name, const char* sampleName, const char* bases, int start, int stop,
                                   int weight, bool isRef)
{
    Entry& e = entries.emplace_back();
    e.sampleName = sampleName;
    e.sequence.name = name;
    e.sequence.bases = bases;
    e.sequence.start = start;
    e.sequence.stop = stop;
    e.sequence.count = weight;
    e.sequence.isRef = isRef;
}

void GraphSequenceSet::addRead(Read& read, int begin, int end, const uint8_t* quals)
{
    // Shifted by begin so that one index serves bases and quals; the stored start and stop are
    // relative to begin as well.
    const char* bases = read.bases() + begin;
    const char* sample = readSampleName(read);
    const int n = end - begin;
    for (int s = 0; s < n;) {
        auto usable = [&](int i) { return bases[i] != 'N' && static_cast<int>(quals[i]) >= minBaseQuality; };
        if (!usable(s)) {
            ++s;
            continue;
        }
        int e = s + 1;
        while (e < n && usable(e))
            ++e;
        // With minLength 4 and good qualities, ACGTNAC yields [0, 4) only: the run AC at [5, 7) is
        // too short.
        if (e - s >= minLength) {
            addSequence(read.name, sample, bases, s, e, 1, false);
            maxLength = std::max(maxLength, e - s);
            totalLength += e - s;
            ++count;
        }
        s = e;
    }
}

const char* readSampleName(const Read& read)
{
    // The cast gives null for a read of another type, which then has no sample name.
    const BAMRead* b = dynamic_cast<const BAMRead*>(&read);
    return b && b->rg ? b->rg->sample : nullptr;
}
