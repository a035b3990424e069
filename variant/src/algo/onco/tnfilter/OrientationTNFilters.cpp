/*
 * Gives two site-wide opinions, one from a flag on the record and one from a read orientation
 * model. The model is loaded once in the constructor, and without it predict has no opinion and
 * annotate writes nothing. For a substitution, predict picks the ALT with the highest TLOD, asks
 * the model about each of its bases in reference context, and keeps the largest artifact
 * posterior. That one value is repeated for each ALT, which is why annotate can take the first
 * element for ROQ.
 */
#include "algo/onco/tnfilter/OrientationTNFilters.h"

#include <algorithm>
#include <cmath>

#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

PanelofNormalTNFilter::PanelofNormalTNFilter(const TNFilterOptions&, const TNFilterContext&,
                                             const std::string& name)
    : NamedTNFilter(name)
{
}

TNPrediction PanelofNormalTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    // Only the presence of the key counts; its value is not read.
    if (!record.info.count("PON"))
        return {};
    return TNPrediction(record.alts.size(), 1.0);
}

ReadOrientationTNFilter::ReadOrientationTNFilter(const TNFilterOptions& options,
                                                 const TNFilterContext& context,
                                                 const std::string& name)
    : NamedTNFilter(name), tumorSample(context.tumorSample)
{
    const std::string path = textOption(options, "orientation_priors");
    if (path.empty())
        return;
    auto model = std::make_shared<OrientationBiasModel>();
    // The priors are read before the distributions are set up, and both steps work on a mutable
    // local because the member points to a const model.
    model->readPriorTable(path, tumorSample);
    model->initDistributions();
    orientationModel = std::move(model);
}

TNPrediction ReadOrientationTNFilter::predict(const VCFRecord& record, std::string_view refBases,
                                              int64_t windowStart) const
{
    if (!orientationModel)
        return {};
    const size_t n = record.alts.size();
    if (n == 0 || record.alts[0].length == 0)
        return {};
    // One symbolic ALT, or one whose length differs from the REF, silences the whole site: REF A
    // with ALT G,AT gives no opinion.
    for (size_t j = 0; j < n; ++j)
        if (isSymbolicAllele(record, j) || record.alts[j].length != record.refLength)
            return {};
    const std::string_view ref(record.ref ? record.ref : "", static_cast<size_t>(record.refLength));
    if (n == 1 && std::string_view(record.alts[0].bases, static_cast<size_t>(record.alts[0].length)) == ref)
        return {};

    const auto tlod = getInfoDoubles(record, "TLOD");
    if (!tlod || tlod->empty())
        return {};
    const auto f1r2 = getFormatInts(record, tumorSample, "F1R2");
    const auto f2r1 = getFormatInts(record, tumorSample, "F2R1");
    if (!f1r2 || !f2r1 || f1r2->empty() || f2r1->empty())
        return {};
    // On a tie max_element returns the first, so the lower index wins. TLOD 3.1,9.4 gives b = 1,
    // whose reads stand at index 2 because the REF comes first.
    const size_t b = static_cast<size_t>(std::max_element(tlod->begin(), tlod->end()) - tlod->begin());
    if (b >= n || f1r2->size() < b + 2 || f2r1->size() < b + 2)
        return {};
    const int d = (*f1r2)[b + 1], e = (*f2r1)[b + 1];
    const int refReads = (*f1r2)[0] + (*f2r1)[0];

    const VCFRecord::Allele& alt = record.alts[b];
    const int64_t windowEnd = windowStart + static_cast<int64_t>(refBases.size());
    double g = 0;
    for (int32_t i = 0; i < alt.length; ++i) {
        // A window starting at 100 with 10 bases admits h from 101 to 108, so the three bases
        // around h always exist.
        const int64_t h = static_cast<int64_t>(record.position) + i;
        // The bases before and after must lie in the window too.
        if (!(windowStart < h && h < windowEnd - 1))
            continue;
        const std::string context(refBases.substr(static_cast<size_t>(h - windowStart - 1), 3));
        if (context.find('N') != std::string::npos)
            continue;
        // A context without priors ends the whole site, whereas an N or a window edge skips just
        // that base.
        if (!orientationModel->logPriors.count(context))
            return {};
        const char base = alt.bases[i];
        const int a = OrientationBiasModel::f1r2StateIndex(base);
        const int c = OrientationBiasModel::f2r1StateIndex(base);
        if (a == OrientationBiasModel::kNoState || c == OrientationBiasModel::kNoState)
            continue;
        // Reads of other ALT alleles are left out of the depth. F1R2 20,6 and F2R1 18,1 pass 7, 6
        // and 45.
        const StateValues post =
            orientationModel->logPosteriors(context, base, d + e, d, refReads + d + e, true);
        // The worst base decides for a longer substitution; if all bases were skipped, g stays 0
        // and the site passes.
        g = std::max({g, post[static_cast<size_t>(c)], post[static_cast<size_t>(a)]});
    }
    return TNPrediction(n, g);
}

void ReadOrientationTNFilter::annotate(VCFRecord& record, const TNPrediction& prediction,
                                       const TNFilterThreshold*, double) const
{
    if (!orientationModel)
        return;
    record.setInfo("ROQ", "%d", phredInfoQuality(prediction.empty() ? 0.0 : prediction[0]));
}

void ReadOrientationTNFilter::addHeader(VCFHeader& header) const
{
    addFilterLine(header, name_, kDescription);
    header.addInfo("ROQ", "1", "Float",
                   "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
}
