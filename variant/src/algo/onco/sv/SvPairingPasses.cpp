/*
 * Unpacks the step run into the arguments of the scans, the interval generation and the
 * realignment. The inversion and deletion/duplication passes queue candidates in four lists of the
 * run, and the realignment takes up those lists, so it has to follow both. The fusion pass assigns
 * the pair intervals and the insertion pass then hands the same object to its own generator, so
 * fusion has to come before insertion.
 */
#include <iostream>

#include "algo/onco/sv/ConnectedIntervals.h"
#include "algo/onco/sv/SvPairingScans.h"
#include "algo/onco/sv/SvRealign.h"
#include "algo/onco/sv/SvStep.h"
#include "base/timer.h"

// The second stage's passes and the realignment, on the step's shared
// state. All pairs and intervals use the same constants: reads reach 100
// bases past the pair windows, and both thresholds are QUAL 30.

namespace {

constexpr uint32_t kIntervalLead = 100;
constexpr int kScoreMode = 0;

// Built anew for each pass from the run's current state. The values are positional, so their order
// must follow what EventCallContext expects.
EventCallContext eventContext(SvStepRun& run)
{
    return {run.out, run.calledJunctions, run.groups, run.records, run.svCallCount, run.coverage,
            run.args.coverageStems};
}

} // namespace

void runInversionPass(SvStepRun& run)
{
    EventCallContext ctx = eventContext(run);
    scanInversions(ctx, run.inversionSingles, run.inversionPairs, static_cast<uint32_t>(run.args.param.gaptolinit),
                   run.settings.minSvSize, run.settings.maxSvSize);
}

void runDeletionDuplicationPass(SvStepRun& run)
{
    EventCallContext ctx = eventContext(run);
    scanDeletionsAndDuplications(ctx, run.delDupSingles, run.delDupPairs, run.settings.minSvSize,
                                 run.settings.maxSvSize);
}

void runFusionPass(SvStepRun& run)
{
    const int minMatchLen = run.args.param.MinSVMatchedLen;
    // The seeds are pointers into run.records, so those lists must not grow or be reordered until
    // the pairing below is done.
    SeedLists seeds;
    const int k = seedBreakpoints(run.records, minMatchLen, run.readSupport, seeds);
    if (run.args.debug)
        std::cerr << "Elapsed time in preparation " << run.lap() << " seconds; KmerSize = " << k
                  << "; After setassem: Current mem: " << (get_resident_memory() >> 20)
                  << "; peak mem: " << (get_peak_rss() >> 20) << std::endl;
    pairFusionBreakpoints(seeds, k, run.groups, run.readSupport, minMatchLen, run.settings.minSvSize,
                          run.contigOrdinals, run.args.pool, run.fusionPairs);
    // The assignment replaces whatever pairIntervals held before, which is why no other pass may
    // fill it earlier.
    run.pairIntervals = GenerateIntervalsFromConnectedBNDs(
        run.fusionPairs, run.groups, run.args.param.pairend_mode, kIntervalLead, true, kSvFilterThreshold,
        kSvFilterThreshold, kScoreMode, run.scores, run.calledPositions, run.out, run.args.reference,
        run.maxIntervalSpan, run.orderedNames, run.bndCounter);
}

void runInsertionPass(SvStepRun& run)
{
    pairInsertionBreakpoints(run.records, run.groups, run.contigOrdinals, run.readSupport, run.insertionPairs);
    GenerateIntervalsFromConnectedBNDs(run.insertionPairs, run.args.param.pairend_mode, run.out, run.groups,
                                       run.calledPositions, true, kSvFilterThreshold, kSvFilterThreshold,
                                       run.pairIntervals, run.scores, kScoreMode, run.insCounter, kIntervalLead,
                                       run.args.reference, run.maxIntervalSpan, run.orderedNames);
}

void runRealignment(SvStepRun& run)
{
    const VAdi::OncoSVAlgoParam& p = run.args.param;
    RealignSettings s;
    // Without a configured mapper the command is empty, and realignCandidates then returns at
    // once.
    s.mapCommand = run.args.mapCommand.value_or("");
    s.referencePath = run.args.referencePath;
    s.mapTempBase = run.args.mapTempBase;
    s.debug = run.args.debug;
    s.minMutLen = static_cast<uint32_t>(p.MinMutLen);
    s.minReadSupport = static_cast<uint32_t>(p.MinReadSupport);
    s.initMinMutLen = static_cast<uint32_t>(p.InitMinMutLen);
    s.initMinReadSupport = static_cast<uint32_t>(p.InitMinReadSupport);
    s.minSVSize = run.settings.minSvSize;
    s.maxSVSize = run.settings.maxSvSize;
    s.fusionOn = (run.settings.kinds & SV_BIT_FUS) != 0;
    EventCallContext ctx = eventContext(run);
    // The result is not used: a missing or failing mapper leaves the queued candidates unwritten
    // and the step goes on. A FASTQ file that cannot be created or written still throws through
    // here.
    realignCandidates(s, ctx, run.inversionSingles, run.inversionPairs, run.delDupSingles, run.delDupPairs);
}
