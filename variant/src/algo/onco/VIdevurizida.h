#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDA_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/ActivityWindow.h"
#include "algo/PositionQueue.h"
#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/AnnotationContextTNnovo.h"
#include "algo/onco/tnsnv/PowerCalc.h"
#include "readdata/Region.h"

struct Allele;
class AssemblyResultSet;
class Haplotype;
class HapBamWriter;
class OutputFile;
class PairHMM;
class Read;
class RealignedRead;
struct VCFRecord;
struct AreaInfo;
struct ReadClip;

// Haplotype-based caller of somatic SNVs and short indels of a tumor sample,
// with an optional matched normal sample. This part holds the algo's set-up
// (options, samples, known-site readers, pair-HMM, header) and the shard
// life of its engines: temporary VCF, area-information and haplotype-BAM
// parts, merged in shard order.
class VIdevurizida : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // The calling parameters; every engine holds a copy.
    struct Param {
        // The feature-graph parameter block, in the assembler's order.
        int fgBlockLead = 10;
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

        bool detect_pon = false;
        float min_tumor_allele_frac = 1e-5f;
        float min_init_tumor_lod = 4.0f;
        float min_tumor_lod = 6.3f;
        float min_dbsnp_normal_lod = 5.5f;
        double min_normal_lod = 2.2f;
        double min_pir_median = 10.0;
        double min_pir_mad = 3.0;
        float min_strand_bias_lod = 2.0f;
        float min_strand_bias_power = 0.9f;
        double powerErrorRate = 0.001f;
        int max_normal_alt_cnt = 1;
        double max_normal_alt_frac = 0.03;
        int max_normal_alt_qsum = 20;
        int powerMaxDepth = 1024;
        uint32_t readFlagMask = 0x360704;
        uint32_t readFlagFixed = 0x360204;
        double min_init_normal_lod = 0.5;
        double tumor_contamination_frac = 0.0;
        double normal_contamination_frac = 0.0;
        int contamination_downsample_mode = 1;
        int min_map_qual = 20;
        double min_normalLOD_active = 1.0;
        int max_normalAlt_active = 4;
        double max_fisher_pv_active = 0.0;
        uint8_t filterFlags = kFilterStrContraction;
        int prune_factor = 2;
        int min_base_qual = 10;
        int min_base_qual_asm = 10;
        int minMapQualRegion = 20;
        int min_clip_len = 30;
        int phmm_chunk_size = 1000;
        int pcr_indel_model = 1;
        std::string pcrIndelModelFile;
        std::string phmm_param;
        std::vector<int> kmer_sizes{10, 25};
        int assemble_mode = 1;
        int resample_depth = 10000;
        int resample_read_len = 100;
        double max_error_per_read = 2.0;
        double filter_t_alt_frac = 0.0;
        bool clip_by_minbq = false;
        bool psAnnotations = false;
        bool phasing = true;
        bool ann_entropy = false;
        std::string read_flag_mask;
        int trimFlags = kTrimAdaptor;

        bool filterOn(int bit) const { return (filterFlags & bit) != 0; }
        // Every mapping-quality bound the min_map_qual option stands for.
        void setMinMapQual(int q) { min_map_qual = fg_min_map_qual = minMapQualRegion = q; }
    };
    // Bits of Param::filterFlags.
    static constexpr int kNoMapqCap = 0x1;
    static constexpr int kIgnoreNormalLodLoc = 0x2;
    static constexpr int kFilterStrContraction = 0x4;
    static constexpr int kFilterClusteredReadPosition = 0x8;
    static constexpr int kFilterStrandBias = 0x10;
    // Status bits of the read clips of a region, one int per clip.
    enum ReadStatus : int {
        CLIP_PASS_BASE_FILTER = 0x1,
        CLIP_PASS_HAP_ERROR = 0x2,
        CLIP_COVERS_ALLELE = 0x4,
        CLIP_PASS_DOWNSAMPLE = 0x8,
        CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
        CLIP_ALLELE_PASS_OVERLAP = 0x40,
        CLIP_FOR_ANNOTATION = 0x80,
        CLIP_PAIR_MERGED = 0x100,
    };
    // Why a locus is not active; 0 when it is.
    enum LocusStatus : int {
        LOCUS_BAD_REF = 1,
        LOCUS_LOW_AF = 2,
        LOCUS_LOW_TLOD = 4,
        LOCUS_NO_TUMOR = 8,
        LOCUS_NORMAL_FAIL = 16,
    };
    // Tumor and normal evidence of one locus.
    struct LocusEvidence {
        int tumorRefCnt = 0;
        int tumorAltCnt = 0;
        double tumorf = 0;
        double tumorNullSum = 0;
        double tumorAltSum = 0;
        double tumorLOD = 0;
        double normalNullSum = 0;
        double normalHetSum = 0;
        double normalLOD = 0;
        int normalRefCnt = 0;
        int normalAltCnt = 0;
        int depth = 0;
        int flags = 0; // bit 0: a normal read covers it; bits 1-16: its dbgloc flag word
        int debugFlags() const { return (flags >> 1) & 0xffff; }
    };
    // One allele of a region at a position: of haplotype `haplotype` (-1 for
    // a given allele), REF and ALT bases borrowed from the reference and the
    // haplotype. flags bit 31: not a substitution; once the alleles of its
    // position are made, the reference bases appended to its ALT.
    struct AlleleEvent {
        int haplotype = -1;
        const char* ref = nullptr;
        int refLength = 0;
        int reserved = 0;
        const char* alt = nullptr;
        int altLength = 0;
        int flags = 0;
    };
    typedef std::map<uint32_t, std::vector<AlleleEvent>> AlleleEventMap;
    // What the region caller gets of a scored region. Row i of the
    // likelihoods, of the mates and of the status table is clip i.
    struct CalledRegion {
        Region calling;
        const Haplotype* refHaplotype = nullptr;
        const std::vector<Read*>* reads = nullptr;
        std::vector<ReadClip>* clips = nullptr; // realigned reads in place of the clips' reads
        const std::vector<Allele>* haplotypes = nullptr;
        const AreaInfo* tumorArea = nullptr;  // with ann_entropy
        const AreaInfo* normalArea = nullptr; // with ann_entropy
        int debugFlags = 0;
        std::vector<int>* mates = nullptr; // the mate's clip, -1 none
        std::vector<double>* likelihoods = nullptr; // clips x haplotypes, log10
        AlleleEventMap* events = nullptr;
        std::vector<int>* clipStatus = nullptr;
        int phaseSpan = 0; // set by the caller
    };
    static constexpr int kNotSubstitution = static_cast<int>(0x80000000u);

    // Bits of Param::trimFlags.
    static constexpr int kTrimSoftClip = 0x1;
    static constexpr int kTrimAdaptor = 0x2;

    // Process-wide lookup tables, rebuilt by every set-up and only read
    // during the walk.
    static constexpr int kQualityRows = 257;
    using QualityRow = std::array<double, 7>;
    static const std::array<uint8_t, 256>& baseCodes();
    static const std::array<QualityRow, kQualityRows>& qualityRows();
    static void buildTables();

    // The dbgloc regions and flag word of this caller.
    static void readDebugLoci();
    static int debugFlags();
    static bool debugWindow(const char* contig, uint32_t start, uint32_t end);
    // Held while one region's dumps are written, so regions do not mix.
    static std::mutex& debugMutex();

    VIdevurizida(AlgoContext& ctx, int argc, char** argv);
    ~VIdevurizida() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    virtual void setupHeader();

    // The value texts per option name: the last given, or every one for the
    // known-site lists; an empty text for a flag.
    using OptionMap = std::map<std::string, std::vector<std::string>>;
    // Applies the options in name order, then takes the output argument.
    void parseOptions(const OptionMap& options, int argc, char** argv, bool strict);
    // One occurrence into options: every known-site file counts, in order;
    // of any other option the last value (none for a flag).
    static void collectOption(OptionMap& options, const std::string& option, const char* value);
    // A model name (any case) or an existing model file; else throws
    // ": invalid PCR indel model " after algo.
    static void setPcrIndelModel(Param& p, const std::string& algo, const char* value);
    // A list of sizes in C notation; a leading "+" appends to the current
    // list. The value has passed its row's check.
    static void setKmerSizes(Param& p, const char* value);
    void checkInputs();

    Param param;
    TrimParams regionSettings;
    std::unique_ptr<PairHMM> pairHmm;
    StrandBiasPowerCalc strandBiasPower;
    std::string tumorSample;
    std::string normalSample;
    int tumorIndex = -1;
    int normalIndex = -1;
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    std::string areaInfoPath;
    std::unique_ptr<OutputFile> areaInfoOutput;
    FILE* areaInfoFile = nullptr; // the output's stream
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    std::string commandLine;
    bool mergeMode = false;

protected:
    // For an algo that fills the record and the samples itself: no options
    // and no output argument are read here.
    VIdevurizida(AlgoContext& ctx, const char* name);
    // The haplotype BAM writer over the input header, its @PG line naming
    // this algo with commandLine.
    void makeHapBamWriter();
};

class VIdevurizida::Result : public Algo::Result {
public:
    ~Result() override;

    std::string areaInfoTempPath;
    VariantCallAlgo::Result* vcfResult = nullptr; // owned until merged
    std::string bamTempPath;
};

// Which assemblers a region gets: read threading (by the multi-k-mer
// assembler with bit value 8 of the assemble mode) and the feature graph,
// which mode 4 runs unless read threading left more than 15 haplotypes.
struct TNAssemblers {
    bool readThreading = false;
    bool multiKmer = false;
    bool featureGraph = false;
    bool featureGraphUnlessMany = false;
    bool runFeatureGraph(size_t readThreadingHaplotypes) const
    {
        if (featureGraphUnlessMany)
            return !(readThreading && readThreadingHaplotypes > 15);
        return featureGraph;
    }
};
TNAssemblers tumorNormalAssemblers(int assembleMode, int depth, int resampleDepth, bool haveGiven);

class VIdevurizida::Engine : public VariantCallAlgo::Engine, public VIdevurizida::Param {
public:
    Engine(AlgoContext& ctx, VIdevurizida& algo);
    ~Engine() override;

    void init() override;
    // Scores the loci 100 bases behind the window (and the shard's margins)
    // and processes the active regions that became final.
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // Locus evidence of [a, b): activity into the profile, depths into the
    // depth queue.
    void lociCalcActivity(uint32_t a, uint32_t b);
    // Pops the settled active regions, cuts them to the run's intervals and
    // into parts of at most 300 bases, and processes each part.
    void cutActiveRegions();
    // The per-region step: the read window of region (100 bases around it),
    // its clips and given alleles, the assembly trimmed back to the region,
    // then calcRegion. regionSink sees every region handed in.
    void processRegion(const Region& region);
    // Whether processRegion takes region, which then becomes the last
    // processed one: a region at or after the shard end only continues one
    // that began inside the shard and reached it.
    bool takeRegion(const Region& region);
    // The given alleles of region (each record at a position inside it, cut
    // to the bases its alleles do not share) into events, their bases kept
    // in store; none when they would reach past windowEnd.
    void givenEvents(const Region& region, uint32_t windowEnd, AlleleEventMap& events,
                     std::deque<std::string>& store);
    // The second half of a region: clips and mates over the clip window,
    // likelihoods, realigned reads, area information, the haplotype BAM and
    // the region caller.
    void calcRegion(const Region& active, const Region& calling, const Region& clipWindow, const Haplotype& ref,
                    const std::vector<Haplotype*>& haplotypes, const std::vector<Read*>& reads,
                    AlleleEventMap& events);
    // The read-by-haplotype log10 likelihoods of clips (row per clip) after
    // filterReadClips, in chunks of about phmm_chunk_size cells on the run's
    // task pool when the matrix is larger.
    void pairhmm(const Region& region, const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                 int debugFlags, std::vector<int>& clipStatus, std::vector<double>& likelihoods);
    // Each scored clip aligned to its most likely haplotype and placed on
    // the reference: its read becomes the RealignedRead kept in owned.
    void realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                 const std::vector<double>& likelihoods, int debugFlags, std::vector<ReadClip>& clips,
                 std::vector<std::unique_ptr<RealignedRead>>& owned) const;
    // One debug line of a clip: bases [begin, end) and, when given, their
    // qualities.
    void printReadClip(FILE* out, int index, Read* read, uint32_t refStart, int begin, int end,
                       const uint8_t* quals) const;
    // The short debug line of a clip of the locus steps, after lead.
    void printClipLine(const char* lead, int index, const ReadClip& clip) const;
    // The region caller; sees each scored region. Sets phaseSpan.
    virtual void callRegion(CalledRegion& region);
    // Runs the annotators on record for the allele called at position,
    // over copies of the rows and alleles in which only the reads marked
    // CLIP_FOR_ANNOTATION and the called allele remain; returns what they
    // leave in the context.
    TNAnnotationResults annotateSite(uint32_t position, const AlleleSpan& ref, const std::vector<AlleleSpan>& alleles,
                                     const AlleleSpan& locusRef, const std::vector<TNAlleleOrigin>* alleleOrigins,
                                     const std::vector<Read*>& reads, const std::vector<ReadClip>& clips,
                                     const std::vector<double>& likelihoods, const std::vector<int>& clipStatus,
                                     int chosenAllele, VCFRecord& record);
    // The reference of region into the reference window and the reads over
    // it appended to reads; nothing when the reference cannot be read.
    // Returns the number of bases read, 0 or less for none.
    int64_t fetchRegion(const Region& region, std::vector<Read*>& reads);
    // CLIP_PASS_BASE_FILTER on the clips long enough (and, but for the
    // normal's, mapped well enough) to be scored; the others get a NaN first
    // likelihood, which leaves their row unscored.
    virtual void filterReadClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                 std::vector<int>& clipStatus, std::vector<double>& likelihoods);
    // The rule of filterReadClips with clips shorter than minLength failing.
    void filterClipsByLength(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                             std::vector<int>& clipStatus, std::vector<double>& likelihoods, int minLength) const;
    // Appends the reads overlapping [start, end) that pass the algo's read
    // flag mask.
    virtual void fetchReads(uint32_t start, uint32_t end, std::vector<Read*>& reads);
    // Mate handling of engines that score overlapping mates as one pair
    // (none here): links the clips of overlapping mates after the
    // minimum-quality clipping, and combines the read-by-allele rows of a
    // locus's linked mates.
    virtual void linkOverlappingMates(std::vector<ReadClip>&) {}
    virtual void combineMateLikelihoods(const std::vector<ReadClip>&, std::vector<int>&, int) {}
    // The reference haplotype and the assembled haplotypes of the extended
    // region into out; given: the region's given alleles.
    void assembleRegion(const Region& extended, const Haplotype& ref, const std::vector<ReadClip>& clips,
                        AssemblyResultSet& out, int depth, const AlleleEventMap& given);
    // The assembly cut back to the active region: the calling region, the
    // clip window, and the trimmed haplotypes (owned by the caller).
    void trimRegion(const Region& active, const AssemblyResultSet& assembled, Region& calling, Region& clipWindow,
                    std::vector<Haplotype*>& haplotypes) const;
    // The events of each haplotype into events (only at positions already
    // there with restrictToMap), and each haplotype as a pair-HMM allele.
    static void collectEvents(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                              AlleleEventMap& events, std::vector<Allele>& alleles, bool restrictToMap);
    // CLIP_PASS_DOWNSAMPLE on the clips of one sample that survive its
    // contamination fraction (rows: the clips' likelihoods per allele).
    void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipStatus, int mask,
                                 bool wantTumor, bool debug, double fraction, const std::vector<double>& rows,
                                 const std::vector<std::pair<std::string, int>>& alleles) const;

    // Bytes the extended alleles of the positions of events inside region
    // need in the event buffer.
    static size_t eventBufferSize(const Region& region, const AlleleEventMap& events);
    // What computeAlleleLikelihoods gives the region caller for a locus.
    struct LocusAlleles {
        AlleleSpan ref;     // the longest REF at the position (the first of them)
        int refLength = 0;  // its length
        std::vector<std::pair<std::string, int>> texts; // REF, then the alternates by text
        std::vector<std::vector<int>> haplotypes;       // per allele, REF first
    };
    // The alleles of the events at position, each extended to the longest
    // REF (into eventBuffer at cursor, which moves on), the clips that
    // reach the locus marked CLIP_COVERS_ALLELE, and the read-by-allele
    // rows of locusLikelihoods. carried: one flag per haplotype, all clear
    // on entry and on return. Whether some clip covers the locus.
    bool computeAlleleLikelihoods(uint32_t position, const std::vector<ReadClip>& clips,
                                  std::vector<AlleleEvent>& events, int debugFlags, size_t& cursor,
                                  const std::vector<double>& likelihoods, std::vector<int>& clipStatus,
                                  std::vector<char>& carried, LocusAlleles& out);
    // CLIP_PASS_DOWNSAMPLE on the informative clips each sample's
    // contamination fraction leaves.
    void applyContaminationDownsampling(const std::vector<ReadClip>& clips,
                                        const std::vector<std::pair<std::string, int>>& texts, int debugFlags,
                                        std::vector<int>& clipStatus);
    // CLIP_ALLELE_PASS_OVERLAP on the kept clips, one of two mates that both
    // cover position; mates is relinked both ways, a single clip to itself.
    void call_region_removeOverlap(uint32_t position, const std::vector<ReadClip>& clips, int debugFlags,
                                   std::vector<int>& mates, std::vector<int>& clipStatus);
    // Whether dbSNP has a record at position and no COSMIC file does.
    bool knownSiteFlags(uint32_t position, int debugFlags);
    // The ID of the dbSNP record at position with this REF and ALT among its
    // alternates, and the DB flag, into record.
    void setDbsnpId(uint32_t position, VCFRecord& record, const AlleleSpan& ref, const AlleleSpan& alt);

    // The last locus of computeAlleleLikelihoods: its alternate alleles in
    // first-seen order, the event each came from (REF, extended ALT), and
    // the read-by-allele log10 rows (clips x (alternates + 1), REF first).
    std::vector<AlleleSpan> locusAlts;
    std::vector<TNAlleleOrigin> locusOrigins;
    std::vector<const AlleleEvent*> locusEvents;
    std::vector<double> locusLikelihoods;
    // The region's extended alleles.
    std::vector<char> eventBuffer;

    // The last range scored, by locus offset.
    const std::vector<LocusEvidence>& evidence() const { return evidence_; }
    const std::vector<int>& locusStatus() const { return status_; }
    const std::vector<double>& activityValues() const { return activityValues_; }
    const std::vector<int32_t>& locusDepths() const { return depths_; }
    // Each range lociCalcActivity was asked for.
    std::function<void(uint32_t, uint32_t)> lociHook;
    // Sees each region processRegion is handed.
    std::function<void(Engine&, const Region&)> regionSink;

    // The shard's area-information part, open between init and finish.
    FILE* areaInfo() const { return areaInfo_; }
    HapBamWriter* shardWriter() const { return shardWriter_.get(); }

    VIdevurizida& algo;
    PairHMM* pairHmm;
    int tumorIndex;
    int normalIndex;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    ActivityWindow activity;
    PositionQueue<int32_t> depthQueue;
    // The last processed region span.
    uint32_t lastStart = 0;
    uint32_t lastEnd = 0;

protected:
    // The small-variant detector's engine: AD of a triallelic site counts
    // best alleles, and its haplotype BAM keeps a read's realignment and
    // lead only when the read passed the haplotype error test.
    bool novoRules_ = false;

private:
    void lociCalcSingleRead1(uint32_t a, const std::vector<Read*>& reads, bool debugLoci);
    void lociCalcTumorAf(uint32_t a, uint32_t b);
    void lociCalcSingleRead2(uint32_t a, uint32_t b, const std::vector<Read*>& reads);
    void lociCalcTumorLod(uint32_t a, uint32_t b);
    void lociCalcSingleRead3(uint32_t a, uint32_t b, const std::vector<Read*>& reads);
    void lociCalcNormalLod(uint32_t a);
    void printLoci(uint32_t a);

    std::unique_ptr<HapBamWriter> shardWriter_;
    std::string areaInfoTempPath_;
    FILE* areaInfo_ = nullptr;
    std::string bamTempPath_;

    // Scratch of the locus passes, reused from range to range.
    std::vector<LocusEvidence> evidence_;
    std::vector<int> status_;
    std::vector<uint32_t> candidates1_, candidates2_; // positions, ended by the range end
    std::vector<int> prefix1_, prefix2_;              // candidates before each offset
    std::vector<std::array<double, 2>> altTerms_;     // a candidate's tumorAltSum terms: reference, other
    std::vector<double> activityValues_;
    std::vector<int32_t> depths_;
    std::vector<int32_t> eventLengths_;
    std::vector<char> inside_; // loci inside the run's intervals
    std::vector<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<double> annotationRows_;
    std::vector<std::vector<double>> annotationRowsByRead_; // the same rows, for the shared annotators
    std::vector<AlleleSpan> annotationAlleles_;
    std::vector<const VCFCache::Event*> knownEvents_;
};

#endif
