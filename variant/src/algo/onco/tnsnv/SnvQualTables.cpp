/*
 * Fills the quality-indexed tables in one pass, then combines them into the reference-model table,
 * whose loop reads the error values and neither-allele logs stored by that first pass.
 */
#include "algo/onco/tnsnv/SnvQualTables.h"

#include <cmath>

#include "base/log10_tables.h"

void SnvQualTables::build(int minBaseQual)
{
    for (int q = 0; q < 256; ++q) {
        const double e = pow10_d(-q / 10.0);
        errorProbTable[q] = e;
        log10OtherBaseTable[q] = std::log10(2 * e / 3);
        passMinBaseQualTable[q] = q >= minBaseQual;
        q20Table[q] = q >= 20;
    }
    for (int ref = 0; ref < 4; ++ref)
        for (int alt = 0; alt < 4; ++alt)
            for (int obs = 0; obs < 4; ++obs)
                for (int q = 0; q < 256; ++q) {
                    const double e = errorProbTable[q];
                    double& v = refModelTable[ref][alt][obs][q];
                    // Tested before alt, so where ref equals alt a matching base gets log10(1 -
                    // e), not log10(e / 3).
                    if (obs == ref)
                        v = std::log10(1 - e);
                    else if (obs == alt)
                        v = std::log10(e / 3);
                    else
                        v = log10OtherBaseTable[q];
                }
}
