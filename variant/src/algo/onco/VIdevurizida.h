#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDA_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDA_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/ActivityWindow.h"
#include "algo/PositionQueue.h"
#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/tnsnv/PowerCalc.h"
#include "readdata/Region.h"

class HapBamWriter;
class OutputFile;
class PairHMM;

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
        bool fgBlockFlag = true;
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
    };
    // Bits of Param::filterFlags.
    static constexpr int kNoMapqCap = 0x1;
    static constexpr int kIgnoreNormalLodLoc = 0x2;
    static constexpr int kFilterStrContraction = 0x4;
    static constexpr int kFilterClusteredReadPosition = 0x8;
    static constexpr int kFilterStrandBias = 0x10;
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
};

class VIdevurizida::Result : public Algo::Result {
public:
    ~Result() override;

    std::string areaInfoTempPath;
    VariantCallAlgo::Result* vcfResult = nullptr; // owned until merged
    std::string bamTempPath;
};

class VIdevurizida::Engine : public VariantCallAlgo::Engine, public VIdevurizida::Param {
public:
    Engine(AlgoContext& ctx, VIdevurizida& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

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

private:
    std::unique_ptr<HapBamWriter> shardWriter_;
    std::string areaInfoTempPath_;
    FILE* areaInfo_ = nullptr;
    std::string bamTempPath_;
};

#endif
