#ifndef VARIANT_ALGO_ONCO_SV_VADI_H
#define VARIANT_ALGO_ONCO_SV_VADI_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"

class FAHandle;
class Read;
class VcfSorter;
class thread_coop;

// INFO keys of the evidence lines: clip evidence (data file) and mate
// evidence (mate file). The later structural-variant stages read them back.
namespace sv_keys {
extern const char* const kEnd;
extern const char* const kReadCount;
extern const char* const kType;
extern const char* const kRef;
extern const char* const kAlt;
extern const char* const kMapqSum;
extern const char* const kDepth;
extern const char* const kCategory;
extern const char* const kSample;
extern const char* const kStrand;
extern const char* const kReadContig;
extern const char* const kReadPos;
extern const char* const kReadMapq;
extern const char* const kReadEnd;
} // namespace sv_keys

// First stage of the short-read somatic structural-variant caller: collects
// soft-clip breakpoints of the tumor and abnormal pairs of both samples into
// two sorted, indexed evidence files.
class VAdi : public Algo {
public:
    class Engine;
    class Result;

    // The numeric parameters of all three stages, copied as a whole.
    struct NumericParams {
        int32_t max_locus_gap = 0;
        int32_t min_read_support = 3;
        int32_t max_seq_padding = 150;
        int32_t min_mut_len = 10;
        int32_t init_min_read_support = 1;
        int32_t gaptolinit = 20;
        int32_t SVIntrusionThres = 10;
        int32_t MinSVSize = 150;
        int32_t MaxSVSize = 1000000;
        int32_t MinMutLen = 40;
        int32_t MinReadSupport = 8;
        int32_t InitMinMutLen = 70;
        int32_t InitMinReadSupport = 5;
        int32_t MinSVMatchedLen = 40;
        int32_t MinReadPairSupport = 10;
        int32_t isize_margin = 500;
        int32_t min_mapQ = 6;
        int32_t syn_mode = 0;
        int32_t min_isize = -500;
        int32_t max_isize = 1000;
        int32_t pairend_mode = 1;
        int32_t final_min_read_support = -1000; // below -999: the later stages choose
        uint8_t minMapQGiven = 0;
        uint8_t maxSVSizeGiven = 0;
        uint8_t minSVSizeGiven = 0;
        uint8_t intrusionThresGiven = 0;
        int32_t readFlagMask = 0;
    };
    // The parameter record an embedding algo fills.
    struct OncoSVAlgoParam : NumericParams {
        int32_t readFlagFixed = 0;
        std::string read_flag_mask;
        std::string sv_type;
    };

    static constexpr int32_t kDefaultFlagMask = 0x360604;
    static constexpr int32_t kFixedFlagBits = 0x360204;

    VAdi(AlgoContext& ctx, int argc, char** argv);
    // names: normal sample, tumor sample, output, data file, mate file.
    VAdi(AlgoContext& ctx, const char* name, const OncoSVAlgoParam& record, const std::string names[5]);
    ~VAdi() override;

    // Nothing to add to a freshly defaulted record; kept for embedding algos.
    static void initParam(OncoSVAlgoParam& record);

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    NumericParams params;
    int32_t readFlagFixed = kFixedFlagBits;
    std::string readFlagMaskText;
    std::string svType;
    std::string tumorSample;
    std::string normalSample;
    int32_t tumorId = -1;
    int32_t normalId = -1;
    std::string output;
    std::string mateFile;
    std::string dataFile;
    std::unique_ptr<VcfSorter> dataSorter;
    std::unique_ptr<VcfSorter> mateSorter;

private:
    bool standalone_ = false;
    void setDefaults();
    void checkSamples();
    void declareOutputs();
    std::unique_ptr<VcfSorter> makeSorter(std::string& file, const char* suffix);
};

class VAdi::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, Algo& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    VAdi& vadi;
    std::string dataPath;
    std::string matePath;
    FILE* dataOut = nullptr;
    FILE* mateOut = nullptr;
    uint32_t winStart = 0;
    uint32_t winEnd = 0;
    uint32_t readStart = 0;
    uint32_t readEnd = 0;

private:
    void closeFiles();
};

class VAdi::Result : public Algo::Result {
public:
    ~Result() override;
    std::string dataPath;
    std::string matePath;
};

// One clipped end of one read, later the consensus of several. The sequence
// pointers point into the bases of the window's reads.
struct SoftClipStruct {
    uint32_t pos = 0;
    const char* clipSeq = nullptr;
    uint32_t clipLen = 0;
    const char* anchorSeq = nullptr;
    uint32_t anchorLen = 0;
    int side = 0; // 0: clip before the breakpoint, 1: after it
    uint32_t readCount = 1;
    uint32_t mapqSum = 0;
    uint32_t intrusionLen = 0;
    uint32_t supportClipLen = 0;
    std::map<uint32_t, int> intrusionCounts;
    int status = 0; // 0 open, 1 taken or evaluated, 2 dropped
};

// The reference span a consensus is checked over, per side.
struct ClipExtents {
    uint32_t lo[2] = {0, 0};
    uint32_t hi[2] = {0, 0};
};

// Where the evidence of one window goes.
struct EvidenceSink {
    FILE* data = nullptr;
    FILE* mate = nullptr;
};

// The window's evidence: mate lines, then clip lines. True when a clip line
// was written.
bool collectEvidence(const EvidenceSink& out, const char* contig, uint32_t winStart, uint32_t winEnd,
                     std::vector<Read*>& reads, const VAdi::NumericParams& params, int tumorId,
                     uint32_t fetchStart, uint32_t fetchEnd, thread_coop* pool, FAHandle* reference);

// Counts the reads of others that support or contradict the consensus.
void evaluateClipSupport(const std::vector<Read*>& others, SoftClipStruct& record, const ClipExtents& extents,
                         int minMutLen, int tumorId, int synMode);

#endif
