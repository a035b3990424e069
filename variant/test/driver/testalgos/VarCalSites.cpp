// Test-only algo, linked into the driver_testalgos executable.
//
// VarCalSites is VarCal up to the merge: same options, readers, engines and
// merge; its finish writes the merged site list to the output path, one
// line per site, every field, reals in full precision:
//   contig start length type alleles qual snp ti known truth training bad
//   aggre cc prior value,value,...

#include <cstdio>
#include <string>

#include "algo/vqsr/VarCal.h"
#include "base/Exception.h"

namespace {

class VarCalSites : public VarCal {
public:
    using VarCal::VarCal;

    void finish() override
    {
        FILE* f = std::fopen(outputPath_.c_str(), "w");
        if (!f)
            throw RuntimeError("VarCalSites: cannot open " + outputPath_);
        for (const VariantDatum& s : sites()) {
            std::fprintf(f, "%d %d %d %d %d %.17g %d %d %d %d %d %d %d %d %.17g ", s.contig, s.start,
                         s.length, s.type, s.alleleCount, s.qual, s.snp, s.ti, s.known, s.truth,
                         s.training, s.bad, s.aggre, s.cc, s.prior);
            for (size_t i = 0; i < s.values.size(); ++i)
                std::fprintf(f, "%s%.17g", i ? "," : "", s.values[i]);
            std::fputc('\n', f);
        }
        if (std::fclose(f) != 0)
            throw RuntimeError("VarCalSites: cannot write " + outputPath_);
    }
};

REGISTER_ALGO(VarCalSites, "VarCalSites", "_test", VarCal::options());

} // namespace
