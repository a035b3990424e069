/*
 * Runs an allele frequency model over the samples' genotype likelihoods, then turns its posteriors
 * into the site's quality and a result: the number of alternates that passed, -1 to emit the site
 * without one, or 0 for neither.
 */
#include "algo/vcall/site_quality.h"

#include "algo/vcall/AlleleFrequencyPriors.h"

namespace {

enum { EMIT_VARIANT = 0, EMIT_CONFIDENT = 1, EMIT_ALL = 2, EMIT_GVCF = 3 };

} // namespace

int computeAlleleCounts(AlleleFrequencyPriors& priors, AlleleFrequencyResult& afResult,
                        bool haveGiven, const VCFRecord::Allele& ref,
                        std::vector<VCFRecord::Allele>& alts,
                        const std::vector<GenotypeLikelihoods>& samples, double& qual,
                        int emitMode, double callConf, double emitConf, int genotypeModel,
                        bool snp)
{
    int n = 0;
    bool allDiploid = true;
    for (const GenotypeLikelihoods& s : samples) {
        if (s.gl.empty())
            continue;
        n += s.ploidy;
        allDiploid &= s.ploidy == 2;
    }
    if (n == 0)
        return 0;

    const int nAlts = static_cast<int>(alts.size());
    if (genotypeModel != 0) {
        thread_local std::vector<double> pseudo;
        // REF comes first, then one pseudocount per alternate; an alternate as long as REF takes
        // the SNP value.
        pseudo.assign(1, priors.refPseudocount);
        for (const VCFRecord::Allele& a : alts)
            pseudo.push_back(a.length == ref.length ? priors.snpPseudocount
                                                    : priors.indelPseudocount);
        multinomial_compute(nAlts, samples, pseudo, afResult);
    } else if (allDiploid) {
        af_diploid::compute(nAlts, samples, logPriors(priors, n, snp), afResult);
    } else {
        af_omniploid::compute(nAlts, samples, logPriors(priors, n, snp), afResult);
    }

    int passed = 0;
    for (int j = 0; j < nAlts; j++) {
        // An absence probability of 0.001 scores 30. A failed alternate is dropped by setting its
        // length to 0, except in GVCF mode or with given alleles.
        if (-10 * afResult.log10PAbsent[j] > emitConf)
            passed++;
        else if (emitMode != EMIT_GVCF && !haveGiven)
            alts[j].length = 0;
    }
    // + 0.0: a certain site reads 0.00, not -0.00.
    qual = -10 * (passed > 0 || haveGiven ? afResult.log10PosteriorAC0
                                          : afResult.log10PosteriorACgt0) +
           0.0;
    // Low means below both thresholds: a quality of 20 with callConf 30 and emitConf 10 still goes
    // on.
    const bool low = emitMode != EMIT_ALL && qual < callConf && qual < emitConf;
    if (low)
        return 0;
    if (passed > 0)
        return passed;
    return emitMode == EMIT_CONFIDENT || emitMode == EMIT_ALL ? -1 : 0;
}
