#ifndef VARIANT_ALGO_SV_SVSOLVER_H
#define VARIANT_ALGO_SV_SVSOLVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/Algo.h"
#include "readdata/VCFCache.h"

// Joins single breakends of an indexed VCF whose haplotypes (INFO BNDHAP)
// continue into each other into mate breakends, and writes the VCF again
// with each joined allele in bracket notation. All the work is done in
// finish: load, match, write.
class SVSolver : public Algo {
public:
    struct Param {
        int64_t repeatMinCopies = 3;
        int64_t repeatMinSpan = 20;
        int64_t repeatMaxPeriod = 6;
        int64_t minSupport = 2;
        int64_t minMatch = 20;
        int64_t maxSeedLength = 20;
        int64_t maxInsertion = 30;
        int64_t maxOverlap = 50;
        int64_t chunkSize = 100; // breakends per matching task
        bool dumpMatches = false;
    };

    // One single-breakend allele of the input. Side L alleles begin with
    // '.', side R alleles end with it.
    struct Breakend {
        std::string chrom;
        uint32_t pos = 0; // 0-based
        uint32_t end = 0; // 0-based exclusive end of the record
        std::string alt;
        // From the inserted bases (the farthest from the anchor first)
        // through the anchor into the aligned flank.
        std::string hap;
        std::string cigar;
        int32_t allele = 0;
        int32_t side = 0;     // 0 L, 1 R
        int32_t support = -1; // summed AD counts; -1 when the record has no AD

        int32_t ins() const { return static_cast<int32_t>(alt.size()) - 2; }
    };
    // Map order: chrom byte-wise, pos, end, allele; nothing else counts.
    struct BreakendOrder {
        bool operator()(const Breakend& a, const Breakend& b) const;
    };

    // A candidate join of b1 (which gave the seed) and b2, b1 never after
    // b2 in map order; they may be one breakend.
    struct Adjacency {
        int32_t overlap = 0;  // positions where both haplotypes agree
        int32_t homology = 0; // > 0 shared bases, < 0 novel inserted bases
        int32_t offset1 = 0;  // reference offsets of b1 and b2 for homology
        int32_t offset2 = 0;
        const Breakend* b1 = nullptr;
        const Breakend* b2 = nullptr;
    };
    using BreakendMap = std::map<Breakend, const Adjacency*, BreakendOrder>;

    class Engine;

    SVSolver(AlgoContext& ctx, int argc, char** argv);
    ~SVSolver() override;

    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // Fills the breakend map from the input VCF.
    void loadBreakends();
    // The breakends of one data line that pass the tests, into the map
    // (the first of two equal keys stays).
    void loadRecord(const VCFCache::Event& event, size_t samples);
    // Whether seq begins with a short tandem repeat.
    bool isLowComplexity(std::string_view seq) const;

    // Finds the adjacencies, ranks them and pairs the breakends.
    void matchBreakends();
    // Appends the adjacencies whose b1 lies in [first, last); reads only the
    // map and the parameters.
    void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                    BreakendMap::const_iterator last) const;
    // Reference bases spanned by n haplotype bases from the anchor into
    // b's flank, signed by side (negative for side R).
    static int32_t referenceOffset(const Breakend& b, int32_t n);

    void writeOutput();
    // The joined ALT text of self, one end of a.
    static std::string mateAlt(const Adjacency& a, const Breakend& self);

    // Every data line of the cache's file once, contig by contig in index
    // order and in file order within a contig, in windows of 1000 bases;
    // a contig is read while its index has records.
    static void walkRecords(VCFCache& cache, const std::function<void(const Contig&)>& beginContig,
                            const std::function<void(const VCFCache::Event&)>& record,
                            const std::function<void(const Contig&)>& endContig);

    Param param;
    std::string vcfPath;
    std::string outputPath;
    BreakendMap breakends;
    std::vector<Adjacency> adjacencies;
};

class SVSolver::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, SVSolver& algo) : Algo::Engine(ctx, algo) {}
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;
};

// The reverse IUPAC complement of text.
std::string reverseComplementIupac(std::string_view text);

#endif
