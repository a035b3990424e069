#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDA2_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDA2_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/ActivityWindow.h"
#include "algo/PositionQueue.h"
#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/assembler/Trimmer.h"
#include "readdata/ReadClip.h"
#include "readdata/Region.h"

struct Allele;
class AssemblyResultSet;
class HapBamWriter;
class Haplotype;
class PairHMM;
class Read;
class RealignedRead;
class ReadFilterChain;

// Tumor-normal (or tumor-only) somatic caller: loci where the tumor shows
// evidence of an allele the normal does not carry become active regions,
// which are assembled into haplotypes and called with an allele-fraction
// model. The algo also counts the callable loci of the run into a
// statistics file beside the VCF.
class VIdevurizida2 : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // The calling parameters; every engine holds a copy.
    struct Param {
        int prune_factor = 0;
        int assembly_min_base_qual = 10;
        std::vector<int> kmer_sizes{10, 25};
        int assemble_mode = 1;
        int resample_depth = 100000;
        int resample_read_len = 100;
        bool adaptive_pruning = true;
        double prune_init_err = 0.001;
        double prune_min_lod = 1.0;
        double prune_min_seed_lod = 4.0;
        int prune_max_variants = 100;
        int prune_fixed = 10;
        int min_map_qual_asm = 20;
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
        int contamination_downsample_mode = 1;
        float min_init_tumor_lod = 2.0f;
        float min_normal_lod = 2.2f;
        double min_tumor_lod = 3.0;
        float fixed_af = 0.02f;
        int fixed_zero = 0;
        double tumor_contamination_frac = 0.0;
        double normal_contamination_frac = 0.0;
        double default_af_tn = 1e-6;
        double default_af_to = 5e-8;
        double fixed_log10 = -6.0;
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed = 0x360204;
        bool call_germline_sites = false;
        int min_base_qual = 10;
        int min_map_qual = 20;
        int min_read_len = 30;
        int min_clip_len = 10;
        int phmm_chunk_size = 1000;
        int pcr_indel_model = 3;
        std::string pcr_indel_model_file;
        std::string phmm_param;
        double max_error_per_read = 2.0;
        double fixed_zero_real = 0.0;
        int max_mnp_distance = 1;
        bool independent_mates = false;
        bool phasing = true;
        std::string read_flag_mask_text;
        bool call_pon_sites = false;
        double max_germline_af = 0.01;
        int clip_mode = 2;
        int callable_depth = 10;
        bool given_include_all = false;
    };

    // Status bits of the clips of a scored region; the bits from
    // CLIP_AT_LOCUS up describe the current locus only.
    enum ClipStatus : int {
        CLIP_PASS_BASE_FILTER = 0x1, // long enough to be scored
        CLIP_WELL_ALIGNED = 0x2,     // some haplotype explains it within the error allowance
        CLIP_AT_LOCUS = 0x4,
        CLIP_KEPT = 0x8, // kept by contamination downsampling
        CLIP_ANNOTATE = 0x80,
    };

    // One haplotype's event at a position: reference bases from the
    // reference haplotype, alternate bases from the haplotype.
    struct LocusEvent {
        int haplotype = 0;
        const char* ref = nullptr;
        int refLength = 0;
        const char* alt = nullptr;
        int altLength = 0; // 0: the haplotype deletes or replaces this base (spanning deletion)
        bool indel = false;
    };
    typedef std::map<uint32_t, std::vector<LocusEvent>> LocusEventMap;

    // An alternate allele of a site: its bases and how many reference bases
    // were appended to reach the site's reference length. Length 0: the
    // spanning deletion, or an allele dropped; its columns stay.
    struct SiteAllele {
        const char* bases = nullptr;
        int length = 0;
        int appended = 0;
    };

    // Mates scored together: the summed rows of a read name's clips, held
    // at its first clip, and the span of the fragment.
    struct Fragment {
        const double* row = nullptr; // null: the clip holds no fragment
        int64_t start = 0;
        int64_t end = 0;
    };

    // What a site's events give: its alleles and the likelihoods of each
    // clip (and fragment) for each allele, reference column first.
    struct LocusAlleles {
        const char* ref = nullptr;
        int maxRefLen = 0;
        std::vector<SiteAllele> alleles;
        std::vector<int> forced;
        std::vector<std::vector<int>> haplotypes; // per column: the haplotypes that carry it
        std::vector<std::pair<std::string, int>> sorted; // reference, then alternates by bases
        std::vector<double> readRows;
        std::vector<double> fragmentRows; // empty with independent mates
        size_t columns() const { return alleles.size() + 1; }
    };

    // The dbgloc loci: "*" or contig ranges, and the dump bits.
    struct DebugLoci {
        std::vector<std::string> texts; // the regions point into these
        std::vector<Region> regions;
        int level = 0;
    };

    VIdevurizida2(AlgoContext& ctx, int argc, char** argv);
    ~VIdevurizida2() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    virtual void addHeaderLines();

    // The dbgloc level for [start, end) of contig: the level when the list
    // is empty or holds "*" or an overlapping region, else 0.
    static int debugLevelAt(const char* contig, uint32_t start, uint32_t end);
    static const DebugLoci& debugLoci();
    // Reads dbgloc; a test may call it again after changing the variable.
    static void readDebugLoci();
    static std::mutex& debugMutex();

    // The statistics file beside the VCF.
    std::string statsPath() const { return outputPath + ".stats"; }

    TrimParams trim;
    Param param;
    std::unique_ptr<PairHMM> pairHMM;
    std::unique_ptr<ReadFilterChain> filters;
    std::string tumorSample;
    std::string normalSample;
    int tumorIndex = -1;
    int normalIndex = -1;
    std::string germlineVcf;
    std::vector<std::string> ponPaths;
    std::unique_ptr<VCFCache> germline;
    std::vector<std::unique_ptr<VCFCache>> pons;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> bamWriter;
    uint64_t callableTotal = 0;
    // --merge: the partial VCFs, whose callable statistics are summed.
    std::vector<std::string> mergedParts;
    int trim_itr_errors = 1;
    std::string commandLine;

private:
    void addDefaultAnnotations();
    void parseArgs(OptionParser& parser, int argc, char** argv);
    void setupSamples(const CallerOptions& common);
    void writeStats() const;
};

class VIdevurizida2::Result : public Algo::Result {
public:
    ~Result() override;
    size_t size() const override;

    VariantCallAlgo::Result* vcResult = nullptr; // owned until merged
    std::string bamPath;
    uint64_t callable = 0;
};

// Given alleles of a region by position: {reference, alternate}, trimmed of
// the bases they share.
typedef std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> GivenAlleleMap;

// One cut of an active region on its way to scoring: what processRegion has
// gathered when it hands the region on. The trimmed fields are set once the
// region is assembled and trimmed.
struct SomaticRegion {
    Region active;
    Region window; // the region padded by 100 bases, within the contig
    std::vector<Read*>* reads = nullptr;
    std::vector<ReadClip>* clips = nullptr;
    GivenAlleleMap* given = nullptr;
    int depth = 0;
    int debugLevel = 0;
    const Haplotype* refHaplotype = nullptr;
    Region calling; // where loci are called
    Region padded;  // where reads are clipped to
    std::vector<Haplotype*>* haplotypes = nullptr;
};

// A scored region as the locus caller takes it.
struct ScoredRegion {
    Region calling;
    const Haplotype* refHaplotype = nullptr;
    const std::vector<Read*>* reads = nullptr;
    std::vector<ReadClip>* clips = nullptr; // realigned reads in place of the clips' reads
    const std::vector<Allele>* haplotypes = nullptr;
    int debugLevel = 0;
    std::vector<double>* matrix = nullptr; // clips x haplotypes, log10
    const VIdevurizida2::LocusEventMap* events = nullptr;
    const GivenAlleleMap* given = nullptr;
    std::vector<int>* clipstatus = nullptr;
};

// The fragments of the scored clips, by read name: one clip's row and span
// widened by 2 each side, or at the first clip of a name the sum of its
// clips' rows (held in sums) and the span of two of them.
void buildFragments(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHap,
                    std::vector<VIdevurizida2::Fragment>& out, std::vector<double>& sums);

// One AF value of a germline record: 0 for "." or nothing; other text that
// is not a number stops the run naming the file and position.
double germlineAfValue(const std::string& path, const VCFCache::Event& ev, const std::string& text);

// Which assemblers an assemble_mode runs for a region of the given depth
// estimate: read threading, the feature graph, and the feature graph again
// when read threading left fewer than two haplotypes (fallback).
struct SomaticAssemblers {
    bool readThreading = false;
    bool featureGraph = false;
    bool fallback = false;
    bool multiKmer = false; // read threading by the multi-k-mer assembler
};
SomaticAssemblers somaticAssemblers(int mode, int depth, int resampleDepth);

// Haplotypes for given alleles that no event of the first five assembled
// haplotypes carries: each such allele spliced into every one of those
// haplotypes that spans it and has no event in its way. The new haplotypes
// are added to results.
void addGivenAlleleHaplotypes(const Haplotype& ref, const GivenAlleleMap& given, int maxMnpDistance,
                              AssemblyResultSet& results);

class VIdevurizida2::Engine : public VariantCallAlgo::Engine, public VIdevurizida2::Param {
public:
    // Per-position flags of the activity test; a position is active when the
    // low byte is clear.
    enum LocusFlag : int {
        kLowTumorLod = 0x4,
        kNoTumorRead = 0x8,
        kNormalSupports = 0x10,
        kGermline = 0x20,
        kPon = 0x40,
        kMarkPositions = 0x100,
        kMarkPileup = 0x200,
    };
    static constexpr int kIndelCode = 5;

    Engine(AlgoContext& ctx, VIdevurizida2& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // Activity test of [start, end): profile, depth queue, callable count.
    void computeLocusActivity(uint32_t start, uint32_t end);
    void lociCalcSingleRead1(uint32_t start, uint32_t end, const std::vector<Read*>& reads);
    void decideActiveLoci(uint32_t start);
    // Reads of pairs with a distant mate: one per start and mate contig
    // when that contig holds more than half of them, else none.
    void removeDistantMateDuplicates(std::vector<Read*>& reads) const;
    void processActiveRegions();
    void processRegion(const Region& piece);
    // Candidate haplotypes of a padded window into out (level: the region's
    // dbgloc bits).
    void assembleReads(const Region& window, const Haplotype& ref, const std::vector<ReadClip>& clips,
                       AssemblyResultSet& out, int depth, const GivenAlleleMap& given, int level);
    // The calling and padded spans of an assembled span and its haplotypes
    // cut to the padded span (owned by the caller).
    void trimRegion(const Region& piece, const AssemblyResultSet& assembled, const Haplotype& ref,
                    Region& calling, Region& padded, std::vector<Haplotype*>& trimmed, int level) const;
    void calcRegion(SomaticRegion& region);

    // The events of every haplotype by position, and the haplotypes as the
    // pair-HMM takes them.
    void buildEventMap(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes, LocusEventMap& out,
                       std::vector<Allele>& list) const;
    // Room for every allele computeAlleleLikelihoods can extend in a region.
    static size_t alleleScratchNeed(const LocusEventMap& events);
    void resetAlleleScratch(size_t bytes);
    // The site alleles of the events at p into locus, and the clips' (and
    // fragments') rows for them; fragments null with independent mates.
    void computeAlleleLikelihoods(uint32_t p, const std::vector<ReadClip>& clips, const double* matrix, size_t nHap,
                                  const std::vector<LocusEvent>& events,
                                  const std::vector<std::pair<std::string, std::string>>* givenAlleles, int level,
                                  const std::vector<Fragment>* fragments, std::vector<int>& clipstatus);
    // CLIP_KEPT on the usable clips that survive each sample's contamination
    // fraction, over the locus's read rows: the normal sample, then the
    // tumor.
    void downsampleForContamination(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus, int level);
    void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus, bool tumorSample,
                                 bool debug, double fraction);
    // Clips too short to score get a negative NaN in their first cell; the
    // others CLIP_PASS_BASE_FILTER.
    virtual void markClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                           std::vector<int>& clipstatus, std::vector<double>& matrix);
    void pairhmm(const Region& calling, const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                 int level, std::vector<int>& clipstatus, std::vector<double>& matrix);
    // Each scored clip aligned to its preferred haplotype and placed on the
    // reference: its read becomes a RealignedRead kept in owned.
    void realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes, const std::vector<double>& matrix,
                 int level, std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned) const;
    // The locus calls of a scored region.
    virtual void callRegion(ScoredRegion& region);
    // Assigns the clips of the site's read-allele rows (locus.readRows) to
    // alleles and runs the algo's annotators on the record. alleles: the
    // site allele list, length 0 for those not reported.
    void annotateSite(uint32_t p, const VCFRecord::Allele& ref, const std::vector<Read*>& reads,
                      const std::vector<ReadClip>& clips, const std::vector<VCFRecord::Allele>& alleles,
                      VCFRecord& record);

    LocusAlleles locus;

    // Per-position results of the last window scored.
    struct TumorLocus {
        int depth = 0;
        int altCode = 0;
        int altCount = 0;
        int altQualSum = 0;
        double logBeta = 0;
        double entropy = 0;
        double weightedLogOdds = 0;
    };
    struct NormalLocus {
        int depth = 0;
        int altCode = 0;
        int altCount = 0;
        int altQualSum = 0;
    };
    std::vector<TumorLocus> tumor;
    std::vector<NormalLocus> normal;
    std::vector<int> flags;
    uint64_t callable = 0;
    // Activity values and depths of the last window scored.
    const std::vector<double>& activityValues() const { return activityValues_; }
    const std::vector<int32_t>& windowDepths() const { return depths_; }

    // Sees each region once its reads and clips are gathered, before
    // assembly.
    std::function<void(Engine&, SomaticRegion&)> regionHook;
    // Sees each trimmed region of two or more haplotypes before it is
    // scored.
    std::function<void(Engine&, SomaticRegion&)> scoreHook;

private:
    bool regionCovered(uint32_t s, uint32_t e) const;
    void addGiven(const Region& piece, const Region& window, GivenAlleleMap& out);
    void dumpPileupForRead(const char* ref, uint32_t start, uint32_t end, Read* read, uint32_t at) const;
    void dumpReads(const std::vector<Read*>& reads) const;

    VIdevurizida2& algo;
    ActivityWindow activity_;
    PositionQueue<int32_t> depthQueue_;
    std::unique_ptr<ReadFilterChain> filters_;
    std::unique_ptr<VCFCache> germline_;
    std::vector<std::unique_ptr<VCFCache>> pons_;
    HapBamWriter* shardWriter_ = nullptr; // owned
    std::string shardBamPath_;
    uint32_t lastStart_ = 0;
    uint32_t lastEnd_ = 0;

    // Scratch, reused across windows.
    std::vector<std::vector<int32_t>> evidence_; // per position: code << 16 | quality
    std::vector<int32_t> normalCounts_;          // 6 per position
    std::vector<int32_t> normalQuals_;
    std::vector<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<double> activityValues_;
    std::vector<int32_t> eventLengths_;
    std::vector<int32_t> depths_;
    std::vector<char> mask_;
    std::vector<ReadClip> clips_;
    std::vector<char> alleleScratch_; // never grown within a region: alleles point into it
    std::vector<int> readAlleles_;
    std::vector<int> alleleReadCounts_;
    std::vector<int> readOffsets_;
    size_t alleleScratchUsed_ = 0;
};

#endif
