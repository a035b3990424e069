#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDANOVOBASE_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDANOVOBASE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/VIdevurizida.h"

class ReadFilterChain;
struct NovoSetup;

// The small-variant detector of the combined somatic caller: the
// tumor-normal caller's engine built from a filled record instead of a
// command line, reading its input through its own read-filter chain. Not an
// algo of its own: the combined caller builds it and drives it.
class VIdevurizidaNovoBase : public VIdevurizida {
public:
    class Engine;
    using Result = VIdevurizida::Result;

    // The tumor-normal record with the novo caller's additions.
    struct Param : VIdevurizida::Param {
        // Graph pruning of the novo assembly step.
        double prune_init_err = 0.001;
        double prune_min_lod = 1.0;
        double prune_min_seed_lod = 4.0;
        int32_t prune_max_variants = 100;
        std::string trim_primer; // amplicon table of primer trimming
        int32_t keep_overlap = 1;
        // Set by no option.
        double hcSignalScale = 0.5;
        double tumorAfFloor = 0;
        double normalAfFloor = 0.2;
        int32_t synMode = 0;
    };

    ~VIdevurizidaNovoBase() override;

    // Adds the read-filter chain (and primer trimming) before the
    // tumor-normal set-up of the run.
    void init() override;
    Algo::Engine* createEngine(AlgoContext& ctx) override = 0;
    // The tumor-normal header without FORMAT DP.
    void setupHeader() override;

    // The record as handed in, novo fields included.
    Param novoParam;
    std::unique_ptr<ReadFilterChain> readFilters;

protected:
    // The samples, known-site lists, output names and command line come from
    // setup; the inputs are checked as the tumor-normal caller checks them.
    VIdevurizidaNovoBase(AlgoContext& ctx, const char* name, const Param& param, const NovoSetup& setup);
};

// The shared engine of the novo callers: the tumor-normal engine with its
// reads fetched through a clone of the algo's read-filter chain. callRegion
// is left to the caller built on it.
class VIdevurizidaNovoBase::Engine : public VIdevurizida::Engine {
public:
    Engine(AlgoContext& ctx, VIdevurizidaNovoBase& algo);
    ~Engine() override;

    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;
    // The tumor-normal rule with the record's min_clip_len.
    void filterReadClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                         std::vector<int>& clipStatus, std::vector<double>& likelihoods) override;
    void fetchReads(uint32_t start, uint32_t end, std::vector<Read*>& reads) override;
    void callRegion(CalledRegion& region) override = 0;

    VIdevurizidaNovoBase& novoAlgo;
    // This engine's copy of the novo record.
    VIdevurizidaNovoBase::Param novo;
    std::unique_ptr<ReadFilterChain> filters;
};

// What the small-variant detector is built from besides its record.
struct NovoSetup {
    std::string normalSample;
    std::string tumorSample;
    std::string dbsnp;
    std::string areaInfo;
    std::string vcfOutput;
    std::string bamOutput;
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    std::string commandLine;
    std::string given;
    std::string novoOutputName;
};

#endif
