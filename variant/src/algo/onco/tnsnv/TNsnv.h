#ifndef VARIANT_ALGO_ONCO_TNSNV_TNSNV_H
#define VARIANT_ALGO_ONCO_TNSNV_TNSNV_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "algo/DebugLoci.h"
#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"
#include "algo/onco/tnsnv/PowerCalc.h"
#include "algo/onco/tnsnv/SnvQualTables.h"
#include "algo/onco/tnsnv/TNsnvLocus.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"
#include "readdata/VCFWriter.h"

class MetricsFile;
class OptionParser;

// The pile-up somatic SNV caller of a tumor sample with an optional matched
// normal in the same read input. Engines count tumor and normal bases per
// position, write the coverage tracks, screen the positions twice (an
// allele fraction, then a first tumor LOD) and build the tumor and normal
// pile-ups of the survivors for the per-locus test. Everything here is set
// by the constructor and read-only during the walk.
class TNsnv : public Algo {
public:
    class Engine;
    class Result;

    // The outputs, by index; an empty name is not written.
    enum Output {
        OUT_CALL_STATS = 0,
        OUT_VCF = 1,
        OUT_STDCOV = 2,
        OUT_Q20COV = 3,
        OUT_POWER = 4,
        OUT_TUMOR_DEPTH = 5,
        OUT_NORMAL_DEPTH = 6,
        OUTPUT_COUNT = 7,
    };
    static bool isTrack(int i) { return i >= OUT_STDCOV && i < OUTPUT_COUNT; }

    // argv[0] is the algo name as typed.
    TNsnv(AlgoContext& ctx, int argc, char** argv);
    ~TNsnv() override;

    // Opens the known-site readers and the outputs and writes their headers;
    // in merge mode joins the partial files instead.
    void init() override;
    // Closes the outputs.
    void finish() override;
    // Appends one shard's outputs in shard order; takes the result over.
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    // "output file size": the VCF output's size.
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;

    // The options and fixed settings.
    bool detectPon = false;
    bool outOnlyPass = false;
    const bool normalCountsMapq0 = true;
    bool outAllLocus = false;
    bool outAllAllele = false;
    bool verboseWiggleFile = false;
    bool moreInfoInVcf = false;
    uint8_t maxAltMapq = 20;
    int minBaseQual = 5;
    const int minAltCountQual = 13;
    float minTumorAlleleFrac = 0.005f;
    float minInitTumorLod = 4.0f;
    float contaminationFrac = 0.02f;
    float minCellMutationFrac = 0;
    const int maxMismatchQualSum = 100;
    int maxIndel = 3;
    float minTumorLod = 6.3f;
    float minNormalAlleleFrac = 0;
    float minDbsnpNormalLod = 5.5f;
    // Their defaults are single-precision values; a command-line value is
    // kept exactly.
    double minNormalLod = static_cast<double>(2.2f);
    double minPirMedian = 10;
    double minPirMad = 3;
    float maxReadClipFrac = 0.3f;
    float maxMapq0Frac = 0.5f;
    float minStrandBiasLod = 2.0f;
    float minStrandBiasPower = 0.9f;
    const double powerErrorRate = static_cast<double>(0.001f);
    double powerAlleleFrac = static_cast<double>(0.3f);
    int maxNormalAltCnt = 2;
    double maxNormalAltFrac = 0.03;
    int maxNormalAltQsum = 20;
    const int powerTableSize = 1024;
    uint32_t readFlagMask = 0x360704;
    // Bits of the mask the option cannot change.
    static constexpr uint32_t kFixedReadFlagBits = 0x360204;
    double effectiveContamination = 0;

    std::string tumorSample;
    std::string normalSample;
    int tumorSampleId = -1; // input sample index; -1 = not found
    int normalSampleId = -1;
    std::string dbsnp;
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    std::vector<std::string> outputs; // OUTPUT_COUNT names

    // Known-site readers; engines read copies.
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;

    TumorPowerCalc tumorPower;
    StrandBiasPowerCalc strandBiasPower;
    NormalPowerCalc normalPower;
    NormalPowerCalc dbsnpNormalPower;
    VarAlleleDiploidModelWithCache hetModel;
    VarAlleleDiploidModelWithCache contaminationModel;
    SnvQualTables tables;
    // From dbgloc: debugLevel 0 unless it is set.
    int debugLevel = 0;
    DebugLoci debugLoci;

    VCFHeader header;
    std::unique_ptr<VCFWriter> vcfWriter;

    // The header lines of the call-statistics table.
    static const char* const kCallStatsColumns;

private:
    void parseOptions(OptionParser& parser, int argc, char** argv);
    void identifySamples();
    // Registers the known-site files as inputs and the outputs as this
    // algo's, before the driver checks them against each other.
    void registerFiles();
    void openKnownSites();
    void writeVcfHeader();
    // Merge mode: joins the partial files into the output.
    void mergePartialFiles();

    bool mergeMode_ = false;
    bool mergeText_ = false;
    std::vector<std::string> partialFiles_;
    // The text outputs (call statistics and tracks) by index; null where
    // not requested.
    std::vector<std::unique_ptr<MetricsFile>> outputFiles_;
    // Where the joined coverage tracks end.
    std::string trackContig_;
    int64_t trackNextPos_ = 0;
    bool trackFirst_ = true;
};

// One walker's worker: one shard after another, one window after another.
class TNsnv::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, TNsnv& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // The per-locus test: runs for the window after the pile-ups are built,
    // over every position whose status is still 0. Position i's pile-ups
    // are entry candidateCount2[i] of tumorPileups and normalPileups.
    virtual void callLocus();

    // Window state, read by the per-locus test.
    TNsnv* algo;
    uint32_t winStart = 0;
    uint32_t winEnd = 0;
    std::vector<const VCFCache::Event*> dbsnpEvents;
    std::vector<const VCFCache::Event*> cosmicEvents;
    std::vector<const VCFCache::Event*> ponEvents;
    // Reference bases of [refStart, winEnd + kRefPad), 'N' where there are none.
    uint32_t refStart = 0;
    std::vector<char> refBuf;
    std::vector<SnvLocus> loci;          // one per window position
    std::vector<int32_t> positionStatus; // SnvPositionStatus bits; 0: candidate
    // Prefix counts (window length + 1) of the candidates after the
    // fraction screen and after the LOD screen, and those positions in
    // order followed by winEnd.
    std::vector<int32_t> candidateCount1;
    std::vector<int32_t> candidates1;
    std::vector<int32_t> candidateCount2;
    std::vector<int32_t> candidates2;
    std::vector<std::vector<PileupElement>> tumorPileups;
    std::vector<std::vector<PileupElement>> normalPileups;
    // Per-shard temporary outputs, indexed like the algo's outputs.
    std::vector<std::string> tempNames;
    std::vector<FILE*> outFiles;
    std::unique_ptr<VCFWriter> vcfWriter;
    std::string contig;

    // Bases held in refBuf on each side of the window.
    static constexpr uint32_t kRefPad = 350;
    // No A, C, G or T at a mate's position.
    static constexpr uint8_t kNoBase = 4;

    // Reference base at pos ('N' outside refBuf).
    char refAt(uint32_t pos) const
    {
        return pos >= refStart && pos - refStart < refBuf.size() ? refBuf[pos - refStart] : 'N';
    }
    bool isTumor(const Read* r) const;
    static bool hasIndel(const Read* r);
    // One read as a debug line: name, flag, contig, position, mapping
    // quality, CIGAR, mate, insert size, bases and qualities.
    static void dumpRead(FILE* out, Read* r, const char* contigName);

    // Pile-up lines of the elements with every bit of mask, sorted, then
    // their number.
    static void dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask);

    // The per-locus test of one position over its pile-ups (both are
    // reordered and their kept marks set).
    void callPosition(const SnvLocus& locus, std::vector<PileupElement>& tumor, std::vector<PileupElement>& normal);
    // Element index by read name, the scratch of resolveOverlappingMates.
    typedef std::unordered_map<std::string_view, size_t> MateIndex;
    // Marks the elements kept once each read name stands for one base.
    static void resolveOverlappingMates(std::vector<PileupElement>& pileup, int ref, bool retain, MateIndex& names);
    // The panel-of-normals count of a record's INFO text: the sum of the
    // values of its AC entry, 0 without one.
    static int observedInNormals(const char* info);
    // One call-statistics row; nothing when out is null.
    void writeCallStatsRow(FILE* out, int32_t pos, const SnvLocusCall& locus, const SnvCandidate& cand) const;
    // The row into the shard's call statistics, then the VCF record.
    void writeVcfRecord(int32_t pos, const SnvLocusCall& locus, const SnvCandidate& cand);

    // Candidate screening and pile-ups.
    void addLodEvidence(SnvLocus& locus, int r, int b, int q) const;
    void screenSingleReads(const std::vector<Read*>& singles);
    void screenOverlappingPairs(const ReadPairs& pairs);
    void applyLodScreen();
    void buildPileups(const std::vector<Read*>& reads);
    bool failsReadFilter(Read* read) const;
    // Marks per read offset: 1 near an insertion, 2 near a deletion, 0
    // elsewhere; marks is resized to the read length.
    static void readIndelMarks(const Read* read, std::vector<uint8_t>& marks);

protected:
    // Coverage phase.
    void countSingleReads(const std::vector<Read*>& singles);
    void countOverlappingPairs(const ReadPairs& pairs);
    void markCoverageAndCandidates();
    void writeCoverageValues(const SnvLocus& locus);

    // Walks r's blocks of the kinds inside the window, its span cut at the
    // fragment end of a short insert.
    template <class F>
    void walkBlocks(const Read* r, uint32_t kinds, F&& f) const;
    // The bases of a pair where the mates overlap, one read's base per
    // position by the mate-overlap rule: f(pos, read, base, qual) for each
    // counted base of [lo, hi), touching the positions either mate covers
    // when touch is set.
    template <class F>
    void resolvePair(Read* lead, Read* second, bool retain, bool touch, F&& f);

    uint32_t shardEnd_ = 0; // the shard end, at most the contig length
    std::unique_ptr<VCFCache> dbsnpCache_;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches_;
    std::vector<std::unique_ptr<VCFCache>> ponCaches_;
    // Coverage values written in this shard.
    std::string coverageContig_;
    int32_t firstCoveragePos_ = 0;
    uint32_t nextCoveragePos_ = 0;
    bool noCoverage_ = true;
    // Buffers reused by every window.
    std::vector<Read*> reads_;
    std::vector<Read*> singles_;
    ReadPairs pairs_;
    struct MateCell {
        uint8_t base; // 0 .. 3, or kNoBase
        uint8_t qual;
        uint8_t del;
    };
    std::vector<MateCell> mateCells_[2];
    std::vector<uint8_t> indelMarks_;
    // The per-locus test's scratch.
    MateIndex mateIndex_;
    std::vector<uint64_t> forwardOffsets_;
    std::vector<uint64_t> reverseOffsets_;
    VCFRecord record_;

private:
    // The steps of one alternate base; the filters when it stays live.
    void testAlternate(SnvLocusCall& locus, SnvCandidate& cand, int r, int a, std::vector<PileupElement>& tumor,
                       std::vector<PileupElement>& normal, uint64_t finalDepth);
    void applyFilters(const SnvLocusCall& locus, SnvCandidate& cand) const;
    void computeSitePowers(SnvLocusCall& locus) const;
};

// One shard's temporary outputs and where its coverage values lie. A result
// dropped before its merge removes the files.
class TNsnv::Result : public Algo::Result, public VCFWriter::Result {
public:
    ~Result() override;

    std::vector<std::string> tempNames;
    std::string coverageContig;
    int32_t firstCoveragePos = 0;
    std::string contig; // the shard's contig, where its values end
    int32_t nextCoveragePos = 0;
    bool noCoverage = true;
};

#endif
