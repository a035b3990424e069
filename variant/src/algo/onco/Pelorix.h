#ifndef VARIANT_ALGO_ONCO_PELORIX_H
#define VARIANT_ALGO_ONCO_PELORIX_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/VIdevurizidaNovo.h"
#include "algo/onco/sv/VAdi.h"

struct OptionDef;

// Value checks of the combined caller's numeric options: the whole text as
// one number (C notation for integers) within [min, max]; RuntimeError
// naming the algo, the option and the value otherwise.
int32_t checkIntOption(const char* value, const char* option, const std::string& algo, int32_t min, int32_t max);
double checkRealOption(const char* value, const char* option, const std::string& algo, double min, double max);

// The syn-mode FILTER thresholds: one row of 14 per variant class.
struct SynThresholds {
    enum Class { Snv, SnvChrx, Indel, IndelChrx, kClasses };
    static constexpr int kPerClass = 14;
    // Threshold names in row order, and class prefixes of the option names.
    static const char* const kNames[kPerClass];
    static const char* const kPrefixes[kClasses];
    std::array<std::array<double, kPerClass>, kClasses> rows;
    SynThresholds();
};

// Somatic SNVs, indels and structural variants of a tumor sample, with an
// optional matched normal, in one walk: a small-variant detector and the
// SV evidence collector, both built from this algo's one command-line
// segment.
class Pelorix : public Algo {
public:
    class Engine;
    class Result;

    Pelorix(AlgoContext& ctx, int argc, char** argv);
    ~Pelorix() override;

    // Each call goes to both detectors, the small-variant one first.
    void init() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    // Finishes both detectors; then, unless the run is sharded, the SV
    // stages and the final merge.
    void finish() override;
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;

    // The SV stages after the walk and the merge of their records into the
    // output (PelorixSv.cpp).
    void runSvStep(int tumorIndex, const VAdi::OncoSVAlgoParam& finalParams);
    void mergeSvRecords();

    std::unique_ptr<VIdevurizidaNovo> snvDetector;
    std::unique_ptr<VAdi> svDetector;

    // The settings block the run reads.
    int32_t sv_mask_ext = 1000;
    const char* sv_map_cmd = nullptr;
    bool output_sv_pileup = false;
    bool sv_debug = false;
    int32_t mergeMode = 0; // 1 merge, 2 merge_sv_data, 3 merge_sv_mate
    bool sv_solver = false;
    bool svDisabled = false;
    bool snvIndelDisabled = false;
    bool keep_tmp_output = false;

    VIdevurizidaNovoBase::Param novoParam;
    NovoSetup novoSetup;
    VAdi::OncoSVAlgoParam svParam;
    // Normal sample, tumor sample, SV output base, SV data file, SV mate file.
    std::array<std::string, 5> svNames;
    SynThresholds synThresholds;

    std::string outputPath;
    std::string snvVcfPath;
    std::string svDataPath;
    std::string svMatePath;
    std::string svVcfPath; // written by the SV stages
    std::vector<std::string> partialFiles; // merge mode

    // The option values kept for the fixed application order: the last
    // value of each option (none for a flag), every path of the known-site
    // lists.
    using OptionMap = std::map<std::string, std::vector<std::string>>;
    OptionMap optionValues;

private:
    const char* value(const char* option) const;
    bool given(const char* option) const { return optionValues.count(option) != 0; }
    int32_t intOption(const char* option);
    double realOption(const char* option);
    void parseOption(const OptionDef& row, const char* text);
    void applySynMode();
    void checkSynThresholds();
    void applyOptions();
    void takePositional(int argc, char** argv);
    void checkRunMode();
    void declareFiles();

    bool svMaskGiven_ = false;
};

// One sub-engine per detector; the walker fetches the union of their spans.
class Pelorix::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, Pelorix& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    std::unique_ptr<Algo::Engine> snv; // none with the small-variant detector disabled
    std::unique_ptr<Algo::Engine> sv;  // none with the SV detector disabled
    bool svSolver = false;
};

// A shard's results of both detectors; each part goes to its detector's
// merge, and a result dropped unmerged takes its parts along.
class Pelorix::Result : public Algo::Result {
public:
    std::unique_ptr<VIdevurizidaNovoBase::Result> snv;
    std::unique_ptr<VAdi::Result> sv;
};

#endif
