#ifndef VARIANT_ALGO_VCALL_HAPLOTYPER_H
#define VARIANT_ALGO_VCALL_HAPLOTYPER_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/ActivityWindow.h"
#include "algo/PositionQueue.h"
#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerParam.h"
#include "readdata/ReadClip.h"
#include "readdata/Region.h"

class GenotypeLikelihoodTable;
class AssemblyResultSet;
class HapBamWriter;
class PairHMM;
struct Allele;
class Read;
class RealignedRead;
class thread_coop;

// The four assembly-metric counters of a run, shard or engine.
struct AssemblyMetricHistograms {
    AssemblyMetricHistograms();
    void add(const AssemblyMetricHistograms& other);
    void clear();

    std::vector<int64_t> hist_org_hcnt;             // haplotypes assembled, capped at 128
    std::vector<int64_t> hist_unmatched_read_ratio; // percent of inputs in no haplotype
    std::vector<int64_t> hist_hcnt;                 // haplotypes scored, capped at 128
    std::vector<int64_t> hist_poor_read_ratio;      // percent of scored reads poorly modelled
};

// One candidate allele of a region's site: a haplotype's event (haplotype
// >= 0) or a given allele (haplotype < 0). The bases point into the
// haplotype, the region's reference or the given record's storage.
struct SiteAllele {
    static constexpr int kIndel = int(0x80000000u);
    // Breakends: the haplotype's clipped bases before the anchor base
    // (kBreakendStart) or after it.
    static constexpr int kBreakendStart = 0x40000000;
    static constexpr int kBreakendEnd = 0x20000000;
    static constexpr int kBreakend = kBreakendStart | kBreakendEnd;

    int haplotype = -1;
    const char* ref = nullptr;
    int refLength = 0;
    const char* alt = nullptr;
    int altLength = 0;
    int flags = 0;
};
using SiteMap = std::map<uint32_t, std::vector<SiteAllele>>;

// Germline SNP and indel caller: active regions of the reads are assembled
// into candidate haplotypes, every read is scored against every haplotype
// and the sites are genotyped into VCF or GVCF. Dravolin builds on it with
// its own option table and defaults; where the two differ, Param or the
// set-up steps' arguments say so.
class Haplotyper : public VariantCallAlgo {
public:
    class Engine;
    class AssemblyTask;
    class Result;

    // The option record; every engine holds a copy.
    struct Param {
        int prune_factor = 2;
        int min_base_qual = 10;
        int min_map_qual = 20;
        int max_alt_alleles = 0;
        int ploidy = 2;
        int phasing = -1;
        int phmm_chunk_size = 1000;
        int pcr_indel_model = 3;
        std::string phmm_param;
        uint32_t calling_flag_mask = 0x10000;
        uint32_t read_clip_flags = 2;
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed = 0x360204;
        int assemble_qlen = -1;
        int refconf_margin = 20;
        std::vector<int> kmer_sizes{10, 25};
        double kmer_missing_rate = 1e-9;
        int assemble_mode = 1;
        int resample_depth = 10000;
        int resample_read_len = 100;
        int max_region_size = 300;
        int region_extension = 100;
        bool output_assemble_metric = false;
        bool clean_nocall_base = false;
        bool coalign_hap = false;
        int expect_dcov_MK = 1000;
        int assembly_min_base_qual = 10;
        // Derived from kmer_sizes, prune_factor, ploidy and kmer_missing_rate.
        MultiKmerParam multi_kmer;
        // The feature-graph assembler's block.
        int fg_min_read_len = 10;
        int fg_min_map_qual = 20;
        int fg_min_base_qual = 15;
        int fg_min_depth = 0;
        int fg_min_indel_support = 2;
        double fg_min_indel_ratio = 0.01;
        int fg_min_snp_support = 2;
        double fg_min_snp_ratio = 0.01;
        int fg_min_scaffold_support = 0;
        int fg_max_haplotype = 128;
        bool fg_haplotype_align = true;
        bool fg_extend_softclip = false;
        int fg_extend_softclip_thresh = -10;
        // Dravolin's own settings; Haplotyper leaves them off.
        int trim_str_errors = 0;
        int trim_large_insert = 0;
        int prune_min_depth = 0;
        double active_thresh = 0.0; // > 0: the profile's activity threshold
        bool trim_cover_deletions = false; // trimmed haplotypes widen over deletions
        bool annotate_excluded_reads = false; // reads kept out of genotyping still count in DP and MQ
        int warn_long_indel = 0; // > 0: a debug region warns of an assembled indel longer than this
        const char* log_tag = "Haplotyper";
    };

    // The debug loci of the environment variable dbgloc.
    struct DebugLoci {
        std::vector<std::string> texts; // the parsed pieces the regions point into
        std::vector<Region> regions;
        int flags = 1;
    };

    Haplotyper(AlgoContext& ctx, int argc, char** argv);
    ~Haplotyper() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // The report of output_assemble_metric.
    static void printHistograms(FILE* out, const AssemblyMetricHistograms& h);

    static const DebugLoci& debugLoci();

    // Debug loci of the environment variable dbgloc: the flags of the first
    // locus that is "*" or overlaps [start, end) of contig, else 0.
    static int debugFlags(const char* contig, uint32_t start, uint32_t end);
    static std::mutex& debugMutex();
    // An INFO line under the log tag of the caller ("Haplotyper" or
    // "Dravolin").
    static void logInfo(const char* message, const char* tag = "Haplotyper");
    static std::mutex& histogramMutex();

    Param param;
    std::unique_ptr<PairHMM> pairHMM;
    std::unique_ptr<GenotypeLikelihoodTable> likelihoodTable;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> bamWriter;
    AssemblyMetricHistograms histograms;
    std::string commandLine;

protected:
    // The VariantCallAlgo part only: a caller built on this one runs
    // construct with its own table.
    Haplotyper(AlgoContext& ctx, const char* name);
    // The command line, the model file and help, then parseOptions.
    void construct(int argc, char** argv, const OptionDef* options);
    virtual void parseOptions(OptionParser& parser, int argc, char** argv);
    // In finish, once the output file is complete and before the haplotype
    // BAM is closed.
    virtual void outputClosed() {}
    // The option the parser returned last, when it is one of the rows the
    // assembling callers share: takes its value and returns true.
    bool takeAssemblyOption(const OptionParser& parser);
    // The set-up steps after parsing, in order. setUpRun takes the output
    // and the inputs; false in merge mode, where nothing else follows.
    // phasingEveryMode: phasing also outside GVCF mode.
    bool setUpRun(int argc, char** argv, const CallerOptions& common);
    void setUpCalling(const CallerOptions& common, bool phasingEveryMode);
    virtual void setUpPairHMM(const CallerOptions& common);
    void readDebugLoci();
};

class Haplotyper::Result : public Algo::Result {
public:
    ~Result() override;
    size_t size() const override;

    VariantCallAlgo::Result* vcResult = nullptr; // owned until merged
    std::string bamPath;
    AssemblyMetricHistograms histograms;
};

// One piece of an active region with its reference bases, reads and the
// outputs of its assembly.
class Haplotyper::AssemblyTask {
public:
    AssemblyTask() = default;
    AssemblyTask(const AssemblyTask&) = delete;
    AssemblyTask& operator=(const AssemblyTask&) = delete;
    ~AssemblyTask();

    // The assembly of the task (a pool job, or run by the engine).
    void operator()();
    // Runs the assemblers chosen by assemble_mode over the clips and the
    // given haplotypes, and trims their haplotypes to the calling region.
    void assemble(const Haplotype& ref, const std::vector<std::unique_ptr<Haplotype>>& givenHaplotypes,
                  const EventMap& givenEvents, int flags);
    // Trims the assembled haplotypes to the calling region into haplotypes.
    void trim(const AssemblyResultSet& results, const Haplotype& ref, const EventMap& givenEvents, int flags);

    int state = 0; // 0 created, 1 assembled, 2 called
    std::future<void> job;
    // Set by whichever thread starts the assembly: the pool job or the
    // engine, which takes its own tasks while their reads are still in its
    // caches. Shared with the job, which may run after the task is gone.
    std::shared_ptr<std::atomic<bool>> taken;
    Region gap;
    Region active;
    Region window;
    Region calling;
    Region extendedCalling;
    std::vector<char> refBases;
    std::vector<Read*> reads; // owned by the read source
    std::vector<ReadClip> clips;
    std::vector<Haplotype*> haplotypes; // owned
    std::vector<double> activity;
    SiteMap given;
    // The given records' trimmed bases, which the site map points into.
    std::list<std::string> givenBases;
    int depthEstimate = 0;
    bool gvcf = false;
    int varType = 0;
    const Param* param = nullptr;
    AssemblyMetricHistograms* histograms = nullptr;
    // The engine's assembleHook when set.
    const std::function<void(AssemblyTask&)>* assembleHook = nullptr;
    // The assemblers that ran, for tests.
    enum : int { kRanReadThreading = 1, kRanMultiKmer = 2, kRanFeatureGraph = 4 };
    int assemblersRan = 0;
};

class Haplotyper::Engine : public VariantCallAlgo::Engine, public Haplotyper::Param {
public:
    Engine(AlgoContext& ctx, Haplotyper& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;
    void emit(VCFRecord& record) override;
    void emitBlock(GQBlock& block) override;

    // The likelihood rows of sample s at position index i (E doubles).
    double* likelihoods(size_t s, size_t i) { return &work_[s * stride_ + i * kE_]; }
    // Reference-confidence rows of sample s: ploidy + 1 doubles a position.
    double* refRows(size_t s) { return &work_[s * stride_]; }
    int32_t* depths() { return depth_.data(); }
    int32_t* informative() { return intScratch_.data(); }
    const GenotypeLikelihoodTable& table() const { return *table_; }
    void prepareBuffers(size_t n);

    // Region calling of an assembled task.
    void calcRegion(AssemblyTask& task);
    void calcRegion(AssemblyTask& task, const Region& active, const Region& calling,
                    const Region& extCalling);

    const PairHMM* pairHMM = nullptr;
    HapBamWriter* shardWriter = nullptr; // owned
    std::string shardBamPath;
    AssemblyMetricHistograms histograms;
    bool phasingOn = false;
    std::vector<VCFRecord> held;
    // BNDHAP values of the site being annotated, put on its record in emit.
    std::vector<std::string> bndHaps;
    uint32_t bndHapPos = 0;

    // Test seams. scanHook sees every scanned stretch [s, c) with its
    // activity, spread and depth (evidence bits cleared) before they go to
    // the profile; assembleHook, when set, takes the place of the assembly
    // of every task that has a region.
    std::function<void(uint32_t s, uint32_t c, const double* activity, const int32_t* spread,
                       const int32_t* depth)>
        scanHook;
    std::function<void(AssemblyTask&)> assembleHook;
    // regionWorkHook sees every scored region's read rows and haplotypes
    // with the number of pair-HMM calls and realignment calls it made.
    std::function<void(size_t rows, size_t haplotypes, size_t likelihoodCalls, size_t realignCalls)>
        regionWorkHook;

protected:
    ActivityWindow activity_;

private:
    void scanWindow(uint32_t s, uint32_t e);
    void scoreReads(uint32_t s, uint32_t c, const std::vector<Read*>& reads);
    void computeActivity(uint32_t s, uint32_t c, double* activity, int32_t* lengths);
    void cutRegions(bool final);
    // Calls the finished tasks at the front of the queue, then the others
    // until at most the queue limit (none when final) are left.
    void callTasks(bool final);
    // Assembles the task on this thread when no worker is idle and its pool
    // job has not started it; whether it did.
    bool assembleHere(AssemblyTask& task);
    uint32_t regionSize() const { return static_cast<uint32_t>(std::max(max_region_size, 1)); }
    void addRegionTask(const Region& piece);
    void addGiven(AssemblyTask& task);
    void loadWindow(const Region& window, std::vector<Read*>& reads);
    void finishTask(std::unique_ptr<AssemblyTask> task);
    void addGapRefConfidence(uint32_t a, uint32_t b);
    // Which of the trimming options shape a clip set: none for reference
    // confidence; assembly clips and genotyping clips (the latter keep the
    // candidate positions whole).
    enum class ClipUse { Plain, Assembly, Genotyping };
    void makeClips(const Region& window, const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                   ClipUse use = ClipUse::Plain, const SiteMap* candidates = nullptr) const;
    // The haplotypes' events into the site map; the index of the reference
    // haplotype, -1 without haplotypes.
    // candidates receives one pair-HMM candidate per haplotype.
    int addHaplotypeEvents(AssemblyTask& task, SiteMap& sites, std::vector<Allele>& candidates);
    // Read-by-haplotype log10 likelihoods of the clips, in pool chunks of
    // about phmm_chunk_size cells; the number of pair-HMM calls.
    size_t scoreHaplotypes(const std::vector<ReadClip>& clips, const std::vector<Allele>& candidates,
                         std::vector<double>& matrix, const Region& calling);
    // Puts a RealignedRead of every scored read on its best haplotype in
    // place of the clip's read; realigned owns them and keeps them for the
    // next region to reuse. The number of realignment calls.
    size_t realignReads(AssemblyTask& task, std::vector<ReadClip>& clips, const std::vector<double>& matrix,
                      int refIndex, const Region& calling, std::vector<std::unique_ptr<RealignedRead>>& realigned);
    // The haplotypes and every scored read's likelihoods on standard error.
    void dumpLikelihoods(const AssemblyTask& task, const std::vector<ReadClip>& clips,
                         const std::vector<double>& matrix) const;
    // The region's haplotypes and reads into the shard's haplotype BAM.
    void writeHaplotypeBam(AssemblyTask& task, std::vector<ReadClip>& clips, const std::vector<double>& matrix,
                           int refIndex, const Region& active);

    // Waits for the pool jobs of every queued task.
    void awaitJobs();

    const GenotypeLikelihoodTable* table_ = nullptr;
    PositionQueue<int32_t> depthQueue_;
    PositionQueue<double> activityQueue_;
    // Per selected sample capacity x E doubles, then the per-position arrays.
    std::vector<double> work_;
    std::vector<int32_t> depth_;
    std::vector<int32_t> intScratch_;
    std::vector<double> doubleScratch_;
    size_t capacity_ = 0;
    size_t stride_ = 0;
    size_t kE_ = 3;
    std::vector<AlleleSpan> activityAlleles_;
    std::vector<GenotypeLikelihoods> sampleRecords_;
    std::list<std::unique_ptr<AssemblyTask>> queue_;
    uint32_t lastTaskStart_ = 0;
    uint32_t coveredEnd_ = 0;
    uint32_t popEnd_ = 0;
    std::vector<Read*> readScratch_;
    std::vector<const VCFCache::Event*> eventScratch_;
    std::vector<char> refScratch_;
    // The containers of region calling, kept from region to region.
    struct RegionScratch;
    std::unique_ptr<RegionScratch> regionScratch_;
};

// Reference-confidence likelihoods of positions [from, to) into the
// engine's arrays at index p - base: per position
// the genotype rows of every sample, the depth and the indel-informative
// read count. refEnd bounds the reference the scan reads.
void computeRefConfidence(Haplotyper::Engine& engine, uint32_t from, uint32_t to, uint32_t base,
                          uint32_t refEnd, const std::vector<ReadClip>& clips, int minBaseQual,
                          int maxIndelSize);

// For count aligned positions from read offset r and reference offset g:
// out[k] = -1 when the read cannot tell an indel of up to maxIndel bases at
// k from the gapless alignment, else the gapless mismatch sum from k on.
void indelInformativeScan(const char* readBases, const uint8_t* quals, int r, int readEnd,
                          const char* refBases, int g, int refLength, int maxIndel, int count,
                          int32_t* out);

// The haplotypes of the task's given alleles over its window, and one
// event per allele (a deletion on ref for an allele without alternate).
void buildGivenHaplotypes(const Haplotyper::AssemblyTask& task, const Haplotype& ref,
                          std::vector<std::unique_ptr<Haplotype>>& haplotypes, EventMap& events);

// The assemblers assemble_mode (without bit 8) chooses for a region: read
// threading first, then the feature graph; mode 4 also runs the feature
// graph when read threading left fewer than two haplotypes (fallback).
// Given alleles always go through read threading first.
struct AssemblerChoice {
    bool readThreading = false;
    bool featureGraph = false;
    bool fallback = false;
};
AssemblerChoice chooseAssemblers(int mode, bool hasGiven, bool deep);

// The pool job of one pair-HMM chunk: rows [first, end) of the matrix.
void computePairHMMChunk(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                         const std::vector<Allele>& candidates, double* matrix, uint32_t first, uint32_t end,
                         int debug);

// Fills matrix with the pair-HMM values of clips x candidates: as pool jobs
// of about chunkCells cells each when the matrix is larger and there is a
// pool (all of them waited for before a failure is rethrown), else in one
// call. With trace the split is reported for that span. Returns the number
// of likelihood calls made.
size_t computePairHMMChunks(const PairHMM& hmm, thread_coop* pool, const std::vector<ReadClip>& clips,
                            const std::vector<Allele>& candidates, double* matrix, int chunkCells, int debug,
                            const Region* trace);

// The scheduling of computePairHMMChunks: job(first, end) over rows [0,
// rows) of a rows x cols matrix, as pool tasks of ceil(chunkCells / cols)
// rows each when 1 <= chunkCells < rows x cols and there is a pool (all of
// them waited for before a failure is rethrown), else in one call on this
// thread. With trace the split is reported for that span. Returns the
// number of calls.
size_t runRowChunks(thread_coop* pool, size_t rows, size_t cols, int chunkCells,
                    const std::function<void(uint32_t, uint32_t)>& job, const Region* trace);

// The haplotype-BAM records of a region pushed to writer: each haplotype
// tagged ZH "A<s>_<e>_H<i>", then each clip's read (its RealignedRead, or its
// own alignment cut to the clip) tagged ZH and ZR "A<s>_<e>_H<h>_R<k>" with
// the mapping quality 10 x the lead of its best matrix value over the next,
// within [0, 255] (0 when the region has one haplotype); 0 for a row left
// NaN, the read's own for a row marked unscored (a NaN with the sign bit), or
// for every NaN row with nanKeepsMapq. [s, e) is the reference haplotype's.
// With leads given, a scored clip k whose leads[k] is 0 gets 0 instead.
void pushHaplotypeBamRecords(HapBamWriter& writer, const std::vector<Haplotype*>& haplotypes, uint32_t s,
                             uint32_t e, std::vector<ReadClip>& clips, const double* matrix,
                             bool nanKeepsMapq = false, const std::vector<char>* leads = nullptr);

// Realigns clips [first, end) to their best haplotype by the matrix rows
// (haplotypes columns); a realigned read replaces its clip's read and is
// kept in realigned[i], which is reused when set. Reads not scored, or not
// aligned, stay as they are.
// A later haplotype is better only by more than tieTolerance.
void realignReadChunk(const std::vector<Haplotype*>& haplotypes, const double* matrix, const Haplotype& ref,
                      std::vector<ReadClip>& clips, size_t first, size_t end, int debugFlags,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned, double tieTolerance = 0);

// "haplotype after assembleReads:<n>", then "<i> : " and the events of each
// assembled haplotype, in rank order.
void printAssembledHaplotypes(FILE* out, const AssemblyResultSet& results, const Haplotype& ref);

// "R<i>\t<name>\t<start>\t<bases>[\t<quals>]" per clip.
void printReadClips(FILE* out, const std::vector<ReadClip>& clips);

#endif
