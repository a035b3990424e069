/*
 * Bridges the step's shared state and the read-pair clustering: one ClusterPairsInput is filled
 * from the run and handed to clusterPairs. Most containers and counters go in by address, so the
 * clustering works on the run's own objects. The pair intervals and their largest span come from
 * the fusion and insertion passes, which therefore have to be finished first.
 */
#include <algorithm>

#include "algo/onco/sv/SvStep.h"
#include "algo/onco/sv/ThirdStage.h"

void runPairClustering(SvStepRun& run)
{
    const SvStepParams& args = run.args;
    const VAdi::OncoSVAlgoParam& p = args.param;
    ClusterPairsInput in;
    in.pool = args.pool;
    in.mateCache = run.mateCache.get();
    in.reads = args.readCache;
    in.reference = args.reference;
    in.out = run.out;
    in.bndCounter = &run.bndCounter;
    in.insCounter = &run.insCounter;
    in.verbose = args.debug;
    in.records = &run.records;
    in.groups = &run.groups;
    in.ordinals = &run.contigOrdinals;
    in.orderedContigs = &run.orderedContigs;
    in.orderedNames = &run.orderedNames;
    in.intervals = &run.pairIntervals;
    in.maxIntervalSpan = run.maxIntervalSpan;
    in.called = &run.calledPositions;
    in.scores = &run.scores;
    in.fusionPairs = &run.fusionPairs;
    in.insertionPairs = &run.insertionPairs;
    in.callBreakends = (run.settings.kinds & SV_BIT_FUS) != 0;
    in.callInsertions = p.syn_mode == 0;
    in.minSupport = run.pairSupport;
    in.isizeMargin = p.isize_margin;
    in.minSvSize = run.settings.minSvSize;
    in.maxSvSize = run.settings.maxSvSize;
    in.minMatchLen = p.MinSVMatchedLen;
    in.minGap = p.min_isize;
    in.maxGap = p.max_isize;
    // Clamped before the cast because a negative setting would wrap: -1 becomes 0 here, not
    // 4294967295.
    in.minReadPairSupport = static_cast<uint32_t>(std::max(p.MinReadPairSupport, 0));
    in.tumorId = args.tumorSampleId;
    in.readMask = static_cast<uint32_t>(args.firstStageParam.readFlagMask);
    in.minMapq = args.firstStageParam.min_mapQ;
    clusterPairs(in);
}
