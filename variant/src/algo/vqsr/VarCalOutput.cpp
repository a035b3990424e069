// What VarCal writes once trained: the recalibration VCF that ApplyVarCal
// reads back, and the plot data of the two models.

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "algo/metrics/MetricsFile.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/VarCal.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

// Turns the trained state into text: one routine writes a VCF record per scored site, the other
// writes, for each pair of annotations, the sampled sites and a grid of model scores. Both depend
// on earlier steps having filled the scores, labels, contigs_ and annotations_, and the plot also
// needs mean_ and sigma_. The plot routine rescales the sampled sites in place, so work that needs
// their standardised values has to come before it.
void VarCal::writeRecalFile(const std::vector<VariantDatum*>& scored)
{
    VCFWriter writer(name_);
    writer.open(outputPath_);
    VCFHeader header;
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
    const FAHandle* ref = ctx_->reference;
    header.setContigs(contigs_, ref ? ref->build().c_str() : "");
    if (ref)
        header.addMeta("reference", "file://" + ref->path());
    header.addRunLine(name_, commandLine_);
    writer.index()->setContigs(contigs_);
    writer.writeHeader(header);

    // No contig has index -1, so the first site triggers beginContig.
    int32_t contig = -1;
    std::string info;
    for (const VariantDatum* s : scored) {
        char text[64];
        // start is 0-based, so start + length is the 1-based last position: start 99 with length 1
        // gives POS 100 and END=100. assign copies the characters out, which frees text for the
        // VQSLOD field below.
        info.assign(text, static_cast<size_t>(std::snprintf(text, sizeof text, "END=%d", s->start + s->length)));
        if (s->bad)
            info += ";NEGATIVE_TRAIN_SITE";
        if (s->training)
            info += ";POSITIVE_TRAIN_SITE";
        info.append(text, static_cast<size_t>(std::snprintf(text, sizeof text, ";VQSLOD=%.4f", s->lod)));
        info += ";culprit=";
        // A negative culprit means no annotation was picked, and it must not be used as an index.
        info += s->culprit >= 0 ? annotations_[static_cast<size_t>(s->culprit)] : std::string("NULL");
        // A contig's sites arrive together: beginContig finishes the
        // previous one's index.
        if (s->contig != contig) {
            contig = s->contig;
            writer.beginContig(contigs_[static_cast<size_t>(contig)].name);
        }
        const uint32_t begin = static_cast<uint32_t>(s->start);
        // The record line takes the 0-based start and the exclusive end, while the printed POS is
        // 1-based.
        VCFWriter::RecordLine line(&writer, begin, begin + static_cast<uint32_t>(s->length));
        // REF, ALT, QUAL and FILTER are fixed placeholders; the result of a site is carried in
        // INFO.
        line.printf("%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contigs_[static_cast<size_t>(contig)].name, s->start + 1,
                    info.c_str());
    }
    writer.close();
}

// Expects the sample in model units and with no site twice, since a repeated pointer would be
// rescaled twice.
void VarCal::writePlotData(MetricsFile& plot, const std::vector<VariantDatum*>& sample,
                           GaussianMixtureModel& positive, GaussianMixtureModel& negative)
{
    const size_t n = annotations_.size();
    // Rescaling undoes only the standardisation, so a transformed MQ stays on its logit scale and
    // its column title says so.
    std::vector<std::string> titles = annotations_;
    if (params_.max_mq > 0)
        for (std::string& t : titles)
            if (strcasecmp(t.c_str(), "MQ") == 0)
                t = "logit_MQ";

    // The span of the sample on each axis, in model units; none without a
    // sample, and then no grid either.
    std::vector<double> lo(n, INFINITY), hi(n, -INFINITY);
    // Has to run before the rescaling below, because the grid built from these bounds is fed to
    // the models in model units.
    for (const VariantDatum* s : sample)
        for (size_t k = 0; k < n; ++k) {
            lo[k] = std::min(lo[k], s->values[k]);
            hi[k] = std::max(hi[k], s->values[k]);
        }
    for (VariantDatum* s : sample)
        for (size_t k = 0; k < n; ++k)
            s->values[k] = s->values[k] * sigma_[k] + mean_[k];

    const int steps = plotSimuSteps_;
    // Both ends of the span are grid points, so 60 steps give 61 points per axis and 3721 per
    // pair.
    const size_t g = sample.empty() ? 0 : static_cast<size_t>(steps) + 1;
    std::vector<VariantDatum> grid(g * g);
    for (VariantDatum& d : grid)
        d.resize(n);
    std::vector<Datum*> gridData;
    // These pointers hold for all pairs because grid is never resized afterwards.
    for (VariantDatum& d : grid)
        gridData.push_back(&d);

    FILE* f = plot.file();
    const char* type = varType_.c_str();
    // Each unordered pair comes once: three annotations give (0,1), (0,2) and (1,2), and a single
    // one gives no section.
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b) {
            const double stepA = (hi[a] - lo[a]) / steps, stepB = (hi[b] - lo[b]) / steps;
            for (size_t i = 0; i < g; ++i)
                for (size_t j = 0; j < g; ++j) {
                    // The grid is reused, so each point is reset from the previous pair's raw
                    // values and scores. Only a and b count as present, and a lod left at NAN
                    // later prints as nan.
                    VariantDatum& d = grid[i * g + j];
                    d.prior = 0;
                    d.lod = NAN;
                    std::fill(d.values.begin(), d.values.end(), 0.0);
                    std::fill(d.missing.begin(), d.missing.end(), true);
                    d.missing[a] = d.missing[b] = false;
                    d.values[a] = lo[a] + static_cast<double>(i) * stepA;
                    d.values[b] = lo[b] + static_cast<double>(j) * stepB;
                }
            if (!grid.empty()) {
                positive.evaluate(gridData, false);
                negative.evaluate(gridData, true);
            }
            // A model that met a NaN stopped part way: no grid score of the
            // pair can be trusted.
            const bool scored = positive.valid && negative.valid;
            // Back to raw units only after both models have scored the points; the other
            // annotations are not printed.
            for (VariantDatum& d : grid) {
                d.values[a] = d.values[a] * sigma_[a] + mean_[a];
                d.values[b] = d.values[b] * sigma_[b] + mean_[b];
            }

            const int ia = static_cast<int>(a), ib = static_cast<int>(b);
            std::fprintf(f, "#%s_vqsr_data_%d_%d\n", type, ia, ib);
            std::fprintf(f, "%s,%s,outcome,training,known\n", titles[a].c_str(), titles[b].c_str());
            // Unlabeled sites are left out here, though they did widen the span. A site that is
            // both bad and training prints -1 for training.
            for (const VariantDatum* s : sample)
                if (s->bad || s->training)
                    std::fprintf(f, "%.4f,%.4f,%d,%d,%d\n", s->values[a], s->values[b],
                                 s->lod < params_.bad_lod_thresh ? -1 : 1, s->bad ? -1 : 1, s->known ? 1 : -1);
            std::fprintf(f, "#%s_vqsr_simu_%d_%d\n", type, ia, ib);
            std::fprintf(f, "%s,%s,lod\n", titles[a].c_str(), titles[b].c_str());
            for (const VariantDatum& d : grid) {
                // Tested before the clamp, which limits printed scores to -4 to 4: a lod of 7.3
                // prints as 4.0000.
                if (!scored || std::isnan(d.lod))
                    std::fprintf(f, "%.4f,%.4f,nan\n", d.values[a], d.values[b]);
                else
                    std::fprintf(f, "%.4f,%.4f,%.4f\n", d.values[a], d.values[b], std::clamp(d.lod, -4.0, 4.0));
            }
        }
    plot.close();
}
