/*
 * Turns model indices into names and builds tranche records, checking the target sensitivity.
 */
#include "algo/vqsr/Tranche.h"

#include <utility>

#include "base/Assert.h"

const char* recalModelName(int32_t index)
{
    static const char* const kNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
    // The bound 5 must follow the length of kNames when a name is added.
    return index >= 0 && index < 5 ? kNames[index] : "";
}

Tranche::Tranche(std::string n, double ts, double minLod, double knownRatio, double novelRatio, int32_t known,
                 int32_t novel, int32_t m, int32_t accessible, int32_t called)
    : name(std::move(n)), targetTruthSensitivity(ts), minVQSLod(minLod), knownTiTv(knownRatio),
      novelTiTv(novelRatio), numKnown(known), numNovel(novel), model(m), accessibleTruthSites(accessible),
      callsAtTruthSites(called)
{
    // NaN fails both comparisons, so the condition is false for it too.
    VASSERT(ts >= 0.0 && ts <= 100.0);
}
