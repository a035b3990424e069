#ifndef VARIANT_ALGO_SV_LONGREADSV_H
#define VARIANT_ALGO_SV_LONGREADSV_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/sv/SvEdge.h"
#include "readdata/Contig.h"
#include "readdata/VCFHeader.h"

class Read;

// Calls structural variants from long reads in three stages that run in one
// process or one at a time: 0 reduces the reads to edge signatures, 1
// clusters them into candidates, 2 calls the candidates.
class LongReadSV : public Algo {
public:
    struct Param {
        int32_t stage = -1;
        int32_t debug = 0;
        int32_t min_map_qual = 20;
        uint32_t read_flag_mask = 0x360704;
        uint32_t read_flag_fixed = 0x360204;
        int32_t min_sv_size = 25;
        int32_t max_sv_size = 20000;
        int32_t max_bnd_off_dist = 5000;
        int32_t min_bridge = 1000;
        int32_t cluster_group_min = 1000;
        int32_t cluster_group_gap = 10000;
        double cluster_merge_dist = 3.0;
        int32_t min_sv_cluster = 3;
        int32_t min_dp = 2;
        double min_af = 0.15;
        int32_t max_var_size_bndf = 300;
        int32_t max_depth = 500;
        bool indel_ignore_bnd = true;
        int32_t call_cluster_pad = 1000;
        int32_t clusterMaxSpan = 10000;
        int32_t clusterMaxSize = 1000;
        int32_t group_shard_size = 100000;
        int32_t max_clip_gap = 10;
        double min_clip_match = 0.95;
        int32_t flank = 25;
        bool ignore_bnd = true;
    };

    class Engine;
    class Result;

    LongReadSV(AlgoContext& ctx, int argc, char** argv);
    ~LongReadSV() override;

    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // Stage 1: the signatures clustered into candidates.
    void buildCandidates();
    // Stage 2: the candidates called into the output VCF.
    void call();

    Param param;
    std::string signature, candidate, bnd_vcf, bam_output, output;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::deque<SvReadAlignment> alignments;
    std::deque<SvEdgeSignature> signatures;
    std::deque<SVCandidateWithReads> candidates;
    VCFHeader header;
};

class LongReadSV::Engine : public Algo::Engine, public LongReadSV::Param {
public:
    Engine(AlgoContext& ctx, LongReadSV& algo) : Algo::Engine(ctx, algo), LongReadSV::Param(algo.param) {}

    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

private:
    std::deque<SvReadAlignment> alignments_;
    std::vector<Read*> reads_;
    std::string contigName_;
    int32_t tid_ = -1;
};

class LongReadSV::Result : public Algo::Result {
public:
    std::deque<SvReadAlignment> alignments;
};

// Reduces one read's alignment on contig tid to aligned blocks, cut at
// indels of at least min_sv_size; false when it gives no block (no CIGAR, or
// an operator the reduction does not handle, which is warned about).
bool parseAlignment(const LongReadSV::Param& param, int32_t tid, const Read& read, SvReadAlignment& out);

// Stage 0: the algo's alignment list turned into its signature list; the
// signature and alignment files are written when the stage asks for them.
void collect(LongReadSV& algo);

#endif
