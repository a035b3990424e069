#ifndef VARIANT_ALGO_PHASER_VARIANTPHASER_H
#define VARIANT_ALGO_PHASER_VARIANTPHASER_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/ReadVariantTracker.h"
#include "readdata/Contig.h"
#include "readdata/Region.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

class OutputFile;
class Read;

// Phases the heterozygous single-letter variants of a one-sample VCF with
// the run's reads. Each engine phases its shard into blocks; the output
// thread joins blocks across shard seams and writes every input record once,
// in genome order, phased where a block phases it.
class VariantPhaser : public Algo {
public:
    struct Param {
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed = 0x360204; // bits --read_flag_mask cannot change
        int32_t var_type = 1;                // 1 SNP, 2 INDEL, 3 both
        int32_t ploidy = 2;
        double call_conf = 30.0;
        uint32_t shard_buffer = 10000; // bases read before and after each shard
        int32_t max_region_size = 100000000;
        int32_t max_region_vars = 50000000;
        int32_t min_region_link = 1;
        bool trust_input_gt = false;
        int32_t prune_factor = 3;
        double prune_ratio = 0.15;
        int32_t min_phase_depth = 0;
        double min_phase_depth_ratio = 0.2;
        double min_phase_relative_ratio = 0.2;
        double max_poor_depth_ratio = 1.0;
        int32_t ignore_del_len = 300;
        std::string out_bed;
        bool output_bed_tag = false;
    };

    class Engine;
    class Result;

    VariantPhaser(AlgoContext& ctx, int argc, char** argv);
    ~VariantPhaser() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;

    static const OptionDef* options();

    const Param& param() const { return param_; }
    const VCFHeader& header() const { return header_; }
    const VCFCache* inputCache() const { return vcf_.get(); }
    // BED entries that a later seam may still change.
    const BedList& queuedBedEntries() const { return bedQueue_; }

    // Joins pb1 (later) into pb0 when the reads both hold favour one pairing
    // of their haplotypes by at least callConf; true when pb0 now holds both.
    static bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf);
    // Makes the extension ranges of two neighbouring blocks disjoint and
    // trims their loci to them.
    static void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);
    // Trims the BED entries where two blocks meet and stay apart: a ends with
    // pb0's entries, b starts with pb1's.
    static void adjustSeamBeds(const PhaseBlock& pb0, const PhaseBlock& pb1, BedList& a, BedList& b);

    // One BED line: three columns, and the flag words when tagged.
    static std::string bedLine(const BedEntry& entry, bool tagged);
    // One sites-VCF line for a block locus.
    static std::string extLine(const PhaseLocus& locus, const std::string& ps, const std::vector<int32_t>& alleles);
    // One output line for an input record: phased with ps and alleles; with
    // ps empty unphased ('|' in GT become '/', PS goes); unchanged when the
    // record has no GT or its values do not pair with its keys.
    static void eventLine(const VCFCache::Event& event, const std::string& ps, const std::vector<int32_t>& alleles,
                          std::string& line);

private:
    // Output side (output thread only).
    void selectOutputContig(const char* contig);
    void writeOutUnphasedRegion(const char* contig, uint32_t start, uint32_t end);
    void writeOutPhaseBlock(const PhaseBlock& pb);
    void writeOutEventWithPhase(VCFWriter& writer, const VCFCache::Event& event, const std::string& ps,
                                const std::vector<int32_t>& alleles);
    void writeOutExtRecord(const PhaseLocus& locus, const std::string& ps, const std::vector<int32_t>& alleles);
    void printBedEntry(const BedEntry& entry);
    void writeLine(VCFWriter& writer, const std::string& line, uint32_t begin, uint32_t end);
    void writePendingTail();
    // Writes the stretches left of the current contig, to its end.
    void flushUnphasedRegions();
    // Writes, unchanged, the records of the reference contigs before the
    // contig with index `upTo` that no shard walked.
    void writeUnwalkedContigs(size_t upTo);
    void writeUnreferencedContigs();
    void selectCacheContig(const char* contig);
    uint32_t contigLength(const char* contig) const;

    Param param_;
    std::string vcfPath_;
    std::string outPath_;
    std::string extPath_;
    std::string commandLine_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFWriter> extWriter_;
    std::unique_ptr<VCFCache> vcf_;
    VCFHeader header_;
    std::unique_ptr<OutputFile> bedOut_;
    FILE* bedFile_ = nullptr;
    std::unique_ptr<PhaseBlock> tailBlock_; // pending: may still be joined
    std::string currentContig_;
    std::string cacheContig_;           // selected in vcf_
    const char* walkContig_ = nullptr;  // contig of the last merged shard
    std::deque<Region> unphasedRegions;
    BedList bedQueue_;
    std::vector<Contig> contigs_; // the reference's, in its order
    std::map<std::string, int> contigIndex_;
    size_t nextContig_ = 0; // first reference contig not yet begun
    // Output position on the current contig: records starting before it
    // are written.
    uint32_t writtenTo_ = 0;
    std::string line_; // reused for each output line
    std::vector<const VCFCache::Event*> events_;
};

class VariantPhaser::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, VariantPhaser& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    // Phases the regions collected so far; final at the shard end.
    void processRegions(bool final);
    // Phases one cut region.
    void execRegionByClustering(std::vector<PhaseLocus>& loci, int32_t regionStart, int32_t regionEnd);

    const Param* param;
    std::unique_ptr<VCFCache> vcfcache; // this walker's copy
    uint32_t vcfcache_start = 0;
    std::deque<PendingLocus> pendingLoci;
    ReadVariantTracker readVariantTracker;

    // Blocks of the shard in ascending position, each with its BED list.
    std::deque<PhaseBlock> blocks;
    std::deque<BedList> blockBeds;

private:
    // Collects loci, coverage and read extents of [a, b).
    void execLoci(uint32_t a, uint32_t b);
    // Keeps an input record as a locus of this shard when it is a
    // heterozygous single-letter variant that passed its filters.
    void collectVcfLocus(const VCFCache::Event* ev);

    // Reused by execLoci.
    std::vector<Read*> reads_;
    std::vector<char> refSeq_;
    std::vector<PileupCounts> counts_;
    std::vector<int32_t> readCoverage_;
    std::vector<PhaseLocus> candidates_;
    std::vector<EventLocus> vcfLoci_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<ReadSpan> spans_;
};

class VariantPhaser::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::unique_ptr<PhaseBlock> headBlock;
    std::unique_ptr<PhaseBlock> tailBlock;
    std::deque<PhaseBlock> blocks; // the middle ones, without read scores
    BedList beds;
};

#endif
