/*
 * Two filters estimate how likely a record's ALT alleles are to be something other than somatic
 * mutations: one weighs contamination by another individual's DNA, the other germline inheritance.
 * Each constructor reads an optional tab-separated table once; predict then combines the tumor's
 * AD counts, the population frequency from POPAF and the somatic model taken from the context. An
 * empty prediction means that the needed values were unusable or that the filter does not apply.
 * The binomial helper works in log10 and the model in natural logs, so predict has to bring both
 * to one base before adding or comparing them.
 */
#include "algo/onco/tnfilter/ContaminationGermlineFilters.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

// log10(e): dividing a log10 value by it gives the natural log, multiplying a natural log by it
// goes back. For example, -2 in log10 becomes about -4.605.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// log10 of the binomial probability, also where the success probability is
// 0 or 1 (no 0 times infinity).
double log10Binomial(int n, int k, double log10p)
{
    // A log10p of minus infinity means p = 0: zero successes are then certain (log10 of 1 is 0)
    // and any other k is impossible. The next test mirrors this for p = 1, where k must equal n.
    if (log10p == -kInfinity)
        return k == 0 ? 0.0 : -kInfinity;
    if (log10p == 0)
        return k == n ? 0.0 : -kInfinity;
    return log10_binomial_prob(n, k, log10p);
}

// Whole lines of f, without their newline; false at the end.
bool readLine(FILE* f, std::string& line)
{
    line.clear();
    // An int, not a char, so that EOF stays distinct from every byte value.
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n')
            return true;
        line += static_cast<char>(c);
    }
    // A last line without a newline still counts as a line. A blank line in the middle returns
    // true with empty text, so callers must cope with that.
    return !line.empty();
}

void closeTable(FILE* f, const std::string& path)
{
    if (std::fclose(f) != 0)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
}

} // namespace

// ---------------------------------------------------------------- contamination

ContaminationTNFilter::ContaminationTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                                             const std::string& name)
    : NamedTNFilter(name), tumor_(context.tumorSample), model_(context.model)
{
    const std::string path = textOption(options, "contamination");
    if (!path.empty()) {
        const auto table = readContaminationTable(path);
        // A tumor sample with no row keeps a contamination of 0, which makes predict return no
        // prediction at all.
        const auto it = table.find(tumor_);
        if (it != table.end())
            contamination_ = it->second;
    }
    // A share of reads: above 1 the likelihoods would be NaN.
    contamination_ = std::isnan(contamination_) ? 0.0 : std::clamp(contamination_, 0.0, 1.0);
    // At a contamination of 0 both logs are minus infinity; predict returns before using them.
    log10Contamination_ = std::log10(contamination_);
    log10HalfContamination_ = std::log10(contamination_ * 0.5);
}

std::map<std::string, double> ContaminationTNFilter::readContaminationTable(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        throw InvalidArgument("ContaminationTNFilter: cannot open contamination file " + path + ", " +
                              std::strerror(errno));
    std::map<std::string, double> table;
    std::string line;
    // The first line is taken as the column header and dropped without being looked at, so a table
    // without a header loses its first sample.
    if (!readLine(f, line)) {
        std::fclose(f);
        throw RuntimeError("ContaminationTNFilter: Empty input contamination file " + path);
    }
    while (readLine(f, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        // The value must be closed by a second tab: a row with just two columns is skipped
        // silently, like a row with no tab.
        const size_t tab2 = line.find('\t', tab + 1);
        if (tab2 == std::string::npos)
            continue;
        const std::string value = line.substr(tab + 1, tab2 - tab - 1);
        char* end = nullptr;
        double c = std::strtod(value.c_str(), &end);
        // Text that does not start with a number counts as no contamination instead of stopping
        // the run.
        if (end == value.c_str())
            c = 0.0;
        table.emplace(line.substr(0, tab), c);
    }
    closeTable(f, path);
    return table;
}

// The clone must be a ContaminationTNFilter too, since the cast is unchecked. What is merged is
// the model's priors; the contamination values stay as the constructor set them.
void ContaminationTNFilter::merge(const TNFilter& clone)
{
    model_->merge_priors(*static_cast<const ContaminationTNFilter&>(clone).model_);
}

// Compares, for each ALT, how well a somatic mutation and a contaminant explain k ALT reads out of
// depth, then turns the log odds and the somatic prior into an error probability.
TNPrediction ContaminationTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    if (contamination_ < 1e-10)
        return {};
    const size_t n = record.alts.size();
    // The fallback of infinity stands for an allele not seen in the population, as 10^-infinity
    // gives a frequency of 0.
    const auto popaf = getInfoDoubles(record, "POPAF", std::vector<double>(n, kInfinity));
    if (!popaf || popaf->size() < n)
        return {};
    // An AD that reads as an empty list scores 0 for each ALT, whereas one that alleleCounts
    // refuses gives no prediction.
    const auto raw = getFormatInts(record, tumor_, "AD");
    if (raw && raw->empty())
        return TNPrediction(n, 0.0);
    const auto ad = alleleCounts(record, tumor_, "AD");
    if (!ad)
        return {};
    const int depth = *countTotal(*ad);
    TNPrediction out(n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        // AD lists the REF first, so ALT j has its count at j + 1.
        const int k = (*ad)[j + 1];
        const double somatic = model_->log_somatic_likelihood(k, depth);
        const double v = (*popaf)[j];
        const double f = pow10_d(-v);
        // One contaminant, homozygous (all of c) or heterozygous (c / 2).
        const double full = pow10_d(log10Binomial(depth, k, log10Contamination_));
        const double half = pow10_d(log10Binomial(depth, k, log10HalfContamination_));
        // The genotypes are weighted by their population shares: with f = 0.1 the homozygous one
        // gets 0.01 and the heterozygous one 0.18. The other 0.81 carries no ALT allele and adds
        // nothing.
        const double single = std::log(full * f * f + half * 2 * f * (1 - f));
        // Many contaminants: the allele at c times its frequency.
        const double many = f > 0 ? log10Binomial(depth, k, log10Contamination_ - v) / kLog10E
                                  : (k == 0 ? 0.0 : -kInfinity);
        // The somatic model has to beat the better of the two contamination explanations. With f =
        // 0 and k > 0 both are minus infinity, so the odds become plus infinity and the allele
        // scores 0 below.
        const double odds = somatic - std::max(single, many);
        const double prior = model_->log_somatic_prior(alleleTextLengthChange(record, j));
        // No contaminant explains the reads: certainly not contamination.
        out[j] = odds == kInfinity ? 0.0 : SomaticClustering::error_posterior(odds, prior);
    }
    return out;
}

// ---------------------------------------------------------------- germline

GermlineTNFilter::GermlineTNFilter(const TNFilterOptions& options, const TNFilterContext& context,
                                   const std::string& name)
    : NamedTNFilter(name), tumorSample_(context.tumorSample), model_(context.model)
{
    const std::string path = textOption(options, "tumor_segments");
    if (!path.empty())
        segments_ = readSegmentationTable(path, tumorSample_);
}

// Parses the rows into segments in file order. Lines starting with '#' are headers, and a SAMPLE=
// entry there must match the tumor sample up to the end of the line. A blank line has a single
// empty field and is rejected as incomplete.
std::vector<TumorSegment> GermlineTNFilter::readSegmentationTable(const std::string& path,
                                                                  const std::string& tumorSample)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        throw InvalidArgument("GermlineTNFilter: cannot open segmentation table file " + path + ", " +
                              std::strerror(errno));
    const std::string empty = "GermlineTNFilter: Empty segmentation table file " + path;
    std::vector<TumorSegment> segments;
    bool hasHeader = false;
    std::string line;
    if (!readLine(f, line)) {
        std::fclose(f);
        throw RuntimeError(empty);
    }
    // The line read for the emptiness check is handled first. A continue jumps to the loop
    // condition, so it still reads the next line.
    do {
        if (line[0] == '#') {
            hasHeader = true;
            const size_t at = line.find("SAMPLE=");
            if (at != std::string::npos && line.substr(at + 7) != tumorSample) {
                std::fclose(f);
                throw InvalidArgument("GermlineTNFilter: sample name in segmentation table file " + path +
                                      " does not match tumor sample name.");
            }
            continue;
        }
        std::vector<std::string> fields;
        size_t p = 0;
        for (size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1)
            fields.push_back(line.substr(p, t - p));
        fields.push_back(line.substr(p));
        // Only the column header has "contig" as its first field.
        if (fields[0] == "contig")
            continue;
        if (fields.size() < 4) {
            std::fclose(f);
            throw InvalidArgument("GermlineTNFilter: Incomplete line in segmentation table file " + path);
        }
        TumorSegment s;
        s.contig = fields[0];
        // The start column is 1-based and inclusive: a row with 101 and 200 becomes [100, 200),
        // the end needing no shift.
        s.start = static_cast<int64_t>(std::strtoul(fields[1].c_str(), nullptr, 10)) - 1;
        s.end = static_cast<int64_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
        s.minorAlleleFraction = std::strtod(fields[3].c_str(), nullptr);
        segments.push_back(std::move(s));
    } while (readLine(f, line));
    // At least one '#' line is required; data rows alone are refused with the same message as an
    // empty file.
    if (!hasHeader) {
        std::fclose(f);
        throw RuntimeError(empty);
    }
    closeTable(f, path);
    return segments;
}

double GermlineTNFilter::segmentMinorAlleleFraction(const VCFRecord& record) const
{
    // The first overlapping segment in table order wins, even if a later one overlaps more. Ends
    // are exclusive: with [100, 200) a record at position 199 matches and one at 200 does not.
    // Without a match the default of 0.5 means balanced alleles.
    for (const TumorSegment& s : segments_)
        if (s.contig == record.contig && record.position < s.end && s.start < record.end)
            return s.minorAlleleFraction;
    return defaultMinorAlleleFraction_;
}

// Judges the site by its strongest ALT and gives every ALT that same probability.
TNPrediction GermlineTNFilter::predict(const VCFRecord& record, std::string_view, int64_t) const
{
    const size_t alts = record.alts.size();
    const auto tlod = getInfoDoubles(record, "TLOD");
    if (!tlod || tlod->empty())
        return {};
    // Index of the highest TLOD, the first one on a tie. Lists without a REF entry are read at b
    // and AD at b + 1, hence the different size checks below.
    const size_t b = static_cast<size_t>(std::max_element(tlod->begin(), tlod->end()) - tlod->begin());
    const auto popaf = getInfoDoubles(record, "POPAF");
    if (!popaf || popaf->size() <= b)
        return {};
    const double p = pow10_d(-(*popaf)[b]);
    // Written as a negated comparison so that a NaN frequency is turned away as well.
    if (!(p >= 1e-10))
        return {};
    // Settled early because log(1 - p) below runs to minus infinity as p reaches 1.
    if (p > 0.9999999999)
        return TNPrediction(alts, 1.0);
    const auto nlod = getInfoDoubles(record, "NLOD");
    if (!nlod || (!nlod->empty() && nlod->size() <= b))
        return {};
    // An empty NLOD list leaves the odds neutral at 0; otherwise the log10 value is converted to a
    // natural log.
    const double normalLogOdds = nlod->empty() ? 0.0 : (*nlod)[b] / kLog10E;

    const auto ad = getFormatInts(record, tumorSample_, "AD");
    if (!ad || ad->size() < b + 2)
        return {};
    const auto depthSum = countTotal(*ad);
    if (!depthSum || *depthSum <= 0)
        return {};
    const int n = *depthSum, k = (*ad)[b + 1];
    if (k < 0 || k > n)
        return {};
    const auto af = getFormatDoubles(record, tumorSample_, "AF");
    if (!af || af->size() <= b)
        return {};
    const double f = (*af)[b];
    const double m = segmentMinorAlleleFraction(record);

    // A germline heterozygote's ALT may sit on the minor or the major copy, so both fractions are
    // tried with equal weight: m = 0.3 tests 0.3 and 0.7. With m = 0.5 both agree and h is the
    // plain binomial probability.
    const std::array<double, 2> het{log10Binomial(n, k, std::log10(m)), log10Binomial(n, k, std::log10(1 - m))};
    const double h = pow10_d(log10_sum_log10(het)) * 0.5;
    const double somaticLikelihood = model_->log_somatic_likelihood(k, n);
    const int length = static_cast<int>(record.alts[b].length) - record.refLength;
    const double prior = std::exp(model_->log_somatic_prior(length));

    // Adds up to the log of h over the somatic likelihood, times the heterozygote frequency 2p(1 -
    // p), which is 0.18 for p = 0.1.
    const double hetTerm = std::log(h) - somaticLikelihood + std::log(p) + std::log(1 - p) + std::log(2.0);
    // The homozygous genotype, with frequency p squared, is considered just when the tumor's AF
    // reaches the cut; otherwise minus infinity gives it zero weight.
    const double homTerm = f >= homAltMinTumorAf_ ? std::log(p * p) : -kInfinity;
    // Applies to both genotypes: a higher NLOD speaks against the allele being in the normal and
    // so lowers the germline weight.
    const double notSomatic = std::log(1 - prior) - normalLogOdds;
    const std::array<double, 2> germline{(hetTerm + notSomatic) * kLog10E, (homTerm + notSomatic) * kLog10E};
    // The two competing weights in log10: germline first, then somatic with neither inherited copy
    // carrying the allele, (1 - p) squared. After normalising, the first is the germline share
    // that is returned.
    std::array<double, 2> v{log10_sum_log10(germline), (std::log(prior) + 2 * std::log(1 - p)) * kLog10E};
    normalize_log10(v, false);
    return TNPrediction(alts, v[0]);
}

void GermlineTNFilter::addHeader(VCFHeader& header) const
{
    addFilterLine(header, name_, kDescription);
    header.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
}

void GermlineTNFilter::annotate(VCFRecord& record, const TNPrediction& prediction, const TNFilterThreshold*,
                                double) const
{
    const auto tlod = getInfoDoubles(record, "TLOD");
    const auto popaf = getInfoDoubles(record, "POPAF");
    if (!tlod || tlod->empty() || !popaf || popaf->empty())
        return;
    // The first entry is enough because predict gives all ALTs one value. An empty prediction is
    // written as an error probability of 0.
    record.setInfo("GERMQ", "%d", phredInfoQuality(prediction.empty() ? 0.0 : prediction[0]));
}
