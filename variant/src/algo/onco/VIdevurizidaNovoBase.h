#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDANOVOBASE_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDANOVOBASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/VIdevurizida.h"

// The small-variant detector of the combined somatic caller: the
// tumor-normal caller's engine built from a filled record instead of a
// command line.
class VIdevurizidaNovoBase {
public:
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
