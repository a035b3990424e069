#ifndef VARIANT_ALGO_ONCO_PELORIX_H
#define VARIANT_ALGO_ONCO_PELORIX_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/VIdevurizidaNovoBase.h"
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
    Pelorix(AlgoContext& ctx, int argc, char** argv);
    ~Pelorix() override;

    void init() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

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

#endif
