#ifndef VARIANT_ALGO_VQSR_TRANCHE_H
#define VARIANT_ALGO_VQSR_TRANCHE_H

#include <cstdint>
#include <string>

// The recalibration model, stored as an int: its index in the name table.
// The recalibration itself uses SNP, INDEL and BOTH; a tranches file may
// hold only those.
namespace RecalModel {
enum : int32_t { NON_VARIANT = 0, SNP = 1, INDEL = 2, BOTH = 3, MNP = 4 };
}

// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP" for 0 to 4; "" otherwise.
const char* recalModelName(int32_t index);

// One tranche: the lowest VQSLOD at which at most the target share of the
// truth sites is kept, with what is kept at that cut.
struct Tranche {
    // ts, the target in percent, must lie in [0, 100].
    Tranche(std::string name, double ts, double minVQSLod, double knownTiTv, double novelTiTv, int32_t numKnown,
            int32_t numNovel, int32_t model, int32_t accessibleTruthSites, int32_t callsAtTruthSites);

    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;
};

#endif
