#ifndef VARIANT_ALGO_VCALL_DRAVOLIN_H
#define VARIANT_ALGO_VCALL_DRAVOLIN_H

#include <memory>
#include <string>

#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/ModelApplyPipe.h"

// Germline SNP, indel and breakend caller with a trained model applied to its
// own calls. It runs Haplotyper's machinery (detection, region dispatch, the
// task queue, assembly, genotyping, the haplotype BAM and the assembly
// histograms) with its own options and defaults: multi-k-mer assembly,
// breakends, phasing in every emit mode, a PCR indel model file, and an
// activity profile that spreads soft-clip evidence over neighbouring
// positions instead of repeating it at the centre.
//
// With --apply the model of --model is applied to the output while it is
// written (ModelApplyPipe): started in init once the output is open, stopped
// in finish once the output is complete and before the haplotype BAM is
// closed.
class Dravolin : public Haplotyper {
public:
    class Engine;

    Dravolin(AlgoContext& ctx, int argc, char** argv);
    ~Dravolin() override;

    void init() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    std::string pcrIndelModelFile; // --pcr_indel_model naming a file
    std::string applyPath;
    std::unique_ptr<ModelApplyPipe> modelApply; // with --apply

protected:
    void parseOptions(OptionParser& parser, int argc, char** argv) override;
    void outputClosed() override;
    void setUpPairHMM(const CallerOptions& common) override;
};

class Dravolin::Engine : public Haplotyper::Engine {
public:
    Engine(AlgoContext& ctx, Dravolin& algo);
};

#endif
