#ifndef VARIANT_ALGO_ONCO_SV_SVSTEP_H
#define VARIANT_ALGO_ONCO_SV_SVSTEP_H

// The second and third structural-variant stages, run once after the walk:
// load the clip evidence, fix the thresholds, run the passes in order
// (inversions, deletions and duplications, fusion breakends, insertions,
// read-pair clustering, realignment), then sort the records written on the
// way into the indexed SV VCF.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakendPairing.h"
#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/ConnectedIntervals.h"
#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/SvCoverage.h"
#include "algo/onco/sv/SvEventCalls.h"
#include "algo/onco/sv/SvTables.h"
#include "algo/onco/sv/VAdi.h"

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

// One whole contig of the run, or a region of it; end is exclusive.
struct SvRegion {
    std::string contig;
    int32_t start = 0;
    int32_t end = 0;
};

// What the caller hands to the step; nothing here is changed by it.
struct SvStepParams {
    std::string algoName; // names the final sort
    thread_coop* pool = nullptr; // null runs every task on the caller
    std::string dataPath;
    std::string matePath;
    std::string outputPath; // the SV VCF, sorted and indexed
    VAdi::OncoSVAlgoParam param;
    std::string normalSample; // empty: tumor only
    std::string tumorSample;
    std::optional<std::string> mapCommand; // none: no realignment
    std::string referencePath;
    std::string mapTempBase; // base of the mapper's FASTQ and SAM files
    std::vector<std::string> coverageStems;
    std::vector<SvRegion> contigs; // reference order
    bool debug = false;
    FAHandle* reference = nullptr;
    ReadCache* readCache = nullptr;
    int tumorSampleId = -1;
    VAdi::OncoSVAlgoParam firstStageParam;
    std::string tempDir; // the run's private temporary directory
};

// FILTER threshold of the SV records: a record below it is "q30".
constexpr double kSvFilterThreshold = 30.0;

// Bits of the selected SV kinds, in the order the log names them.
constexpr uint32_t kSvKindOrder[4] = {SV_BIT_DEL, SV_BIT_INV, SV_BIT_DUP, SV_BIT_FUS};

// The settings fixed before anything is read.
struct SvSettings {
    uint32_t minSvSize = 150;
    uint32_t maxSvSize = 2147483647;
    uint32_t kinds = SV_BIT_FUS;
    float mapqThreshold = 6.0f;
};
SvSettings effectiveSvSettings(const VAdi::OncoSVAlgoParam& param);

// The read-support threshold for n breaking points with more than 3 reads,
// before any override.
int automaticReadSupport(uint64_t n);
// The minimum pair support handed to the read-pair clustering.
int pairSupportFor(uint64_t n);

// Ordinals of the contigs that hold breaking points and are among the
// regions, in contig-name order; the same order lists their regions.
void indexCandidateContigs(const std::vector<SvRegion>& regions, const RecordLists& records,
                           std::map<std::string, int>& ordinals, std::vector<SvRegion>& ordered);

// Everything the passes share while the step runs.
struct SvStepRun {
    explicit SvStepRun(const SvStepParams& p);
    ~SvStepRun();
    SvStepRun(const SvStepRun&) = delete;
    SvStepRun& operator=(const SvStepRun&) = delete;

    const SvStepParams& args;
    SvSettings settings;
    SVScoreParams scores = SVScoreParams::standard();

    // Loaded breaking points, contigs in name order.
    RecordLists records;
    SequencePool pool;
    std::vector<MergeGroup> groups;
    uint64_t recordsRead = 0;
    uint64_t supportedCount = 0; // breaking points with more than 3 reads
    int readSupport = 3;         // in force from the fusion pass on
    int pairSupport = 2;

    std::vector<SvRegion> regions; // walked when loading, the output's contig order
    std::map<std::string, int> contigOrdinals;
    std::vector<SvRegion> orderedContigs;
    std::vector<std::string> orderedNames; // names of orderedContigs

    std::unique_ptr<VCFCache> dataCache;
    std::unique_ptr<VCFCache> mateCache; // for the read-pair clustering only

    // Shared by the passes.
    std::vector<JunctionSequence> calledJunctions;
    std::vector<EventCandidate> inversionSingles;
    std::vector<EventCandidate> inversionPairs;
    std::vector<EventCandidate> delDupSingles;
    std::vector<EventCandidate> delDupPairs;
    std::vector<CoverageFileMap> coverage; // one per coverage stem
    BndResults fusionPairs;
    BndResults insertionPairs;
    BreakendPositionIndex calledPositions;
    uint32_t bndCounter = 0;
    uint32_t insCounter = 0;
    uint32_t svCallCount = 0;

    // Where the reads of each pair must lie, for the read-pair clustering;
    // the widest first-end interval.
    PairIntervalIndex pairIntervals;
    uint32_t maxIntervalSpan = 0;

    FILE* out = nullptr; // the unsorted records
    std::string unsortedPath;

    // Seconds since the last checkpoint; moves the checkpoint.
    double lap();
    double checkpoint = 0;
};

// The passes, in run order. Each is called only when its kinds or mode are
// selected; the default versions do nothing.
void runInversionPass(SvStepRun& run);
void runDeletionDuplicationPass(SvStepRun& run);
void runFusionPass(SvStepRun& run);
void runInsertionPass(SvStepRun& run);
void runPairClustering(SvStepRun& run);
void runRealignment(SvStepRun& run);

// Loads the breaking points of the data file into run.records and counts
// them; opens both evidence files.
void loadBreakingPoints(SvStepRun& run);

// The whole step: writes args.outputPath (and its index). Throws
// RuntimeError or the readers' errors; the unsorted file is removed on every
// path.
void RunSVDetection(const SvStepParams& args);

#endif
