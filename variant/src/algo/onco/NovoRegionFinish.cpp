// The end of a small-variant region of the combined caller: which records
// stay in syn modes, their Fisher p-values against the normal, the event
// count and distances, the syn-mode filter chain and FILTER.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/VariantCallAlgo.h"
#include "algo/annotator/fisher_exact.h"
#include "algo/onco/NovoRegion.h"
#include "algo/onco/Pelorix.h"

namespace {

// Passed to fisherExactTest unchanged by each of the four tests computePValues makes, so all
// p-values of a record are worked out under the same setting.
constexpr int32_t kFisherTarget = 2000;
// The evidence a record needs to stay in syn modes 2 to 4.
constexpr double kWeakTlod = 4;
// Like the LOD limit, this one counts only when both tumor fractions are below it: 0.03 in one
// read set and 0.05 in the other is enough to stay.
constexpr double kWeakAf = 0.04;
constexpr double kWeakNlodf = 0.5;
constexpr int kWeakNormalAltHc = 2;
constexpr double kWeakNormalAf = 0.05;
// A loose first cut that decides whether the record exists at all. In mode 4 the thresholds then
// judge the survivors more strictly: a p-value of 0.05 stays in the output but exceeds the default
// SNV limit of 0.0075.
constexpr double kMaxPv = 0.2;

// The one-sided test of (tumor depth, normal depth) against (tumor alt,
// normal alt): only the tail of the observed table counts.
double fisher(int tumorDepth, int normalDepth, int tumorAlt, int normalAlt)
{
    int32_t table[4] = {tumorDepth, normalDepth, tumorAlt, normalAlt};
    return fisherExactTest(kFisherTarget, table, true).first;
}

// Turns a fraction back into a read count, since the test takes whole numbers. Depth 37 with
// fraction 0.1 gives 3.7 and so 4; halves round away from zero.
int roundedAlt(int depth, double af)
{
    return static_cast<int>(std::lround(depth * af));
}

// Fills two pairs of p-values: pv and pvLowMq use alt counts rebuilt from the fractions, pv2 and
// pvLowMq2 the high-confidence alt counts. Within a pair the depths are the same, so only the alt
// counts make the difference.
void computePValues(NovoCallSummary& s)
{
    s.pv = fisher(s.tumorAfdp, s.normalAfdp, roundedAlt(s.tumorAfdp, s.tumorAf), roundedAlt(s.normalAfdp, s.normalAf));
    s.pv2 = fisher(s.tumorAfdp, s.normalAfdp, s.tumorAltHc, s.normalAltHc);
    s.pvLowMq = fisher(s.tumorAfdpLowMq, s.normalAfdpLowMq, roundedAlt(s.tumorAfdpLowMq, s.tumorAfLowMq),
                       roundedAlt(s.normalAfdpLowMq, s.normalAfLowMq));
    s.pvLowMq2 = fisher(s.tumorAfdpLowMq, s.normalAfdpLowMq, s.tumorAltHcLowMq, s.normalAltHcLowMq);
}

bool weak(const NovoCallSummary& s, bool paired)
{
    // A tumor LOD or fraction is weak only if it is low in both read sets. The normal tests below
    // work the other way round: a single failing value drops the record. Values equal to a limit
    // pass, so a normalAltHc of 2 stays and 3 goes.
    bool w = (s.tlod < kWeakTlod && s.tlodLowMq < kWeakTlod) || (s.tumorAf < kWeakAf && s.tumorAfLowMq < kWeakAf);
    if (paired)
        w = w || s.nlodf < kWeakNlodf || s.nlodfLowMq < kWeakNlodf || s.normalAltHc > kWeakNormalAltHc ||
            s.normalAf > kWeakNormalAf;
    return w;
}

// The first syn filter whose test holds, or null.
const char* synFilter(const NovoCallSummary& s, const std::array<double, SynThresholds::kPerClass>& t, bool paired)
{
    // The indexes into t follow SynThresholds::kNames. The order of the tests matters because only
    // the first match is reported, so a record failing here gets no germline or cluster filter.
    if (s.tlodLowMq < t[0] || s.tumorAfLowMq < t[1])
        return "t_lod_fstar";
    // A record at germline risk is held to its own limit. With the default SNV row a normal LOD of
    // 5 passes the usual 0.45 but fails 6.95 when germlineAtRisk is set.
    if (paired && s.nlodfLowMq < (s.germlineAtRisk ? t[3] : t[2]))
        return "germline_risk";
    // Relies on finishNovoRegion having run computePValues, which it does for each paired record
    // that survives in mode 4.
    if (paired && (s.pv > t[4] || s.pv2 > t[5]))
        return "germline_risk";
    // The quality sum must be exceeded first, then either a share of the depth or a plain count.
    // At depth 300 and share 0.01 the first limit is 3, so a count of 2 is caught by the second,
    // 1.5. Taking the depth as at least 1 keeps the share limit above zero without any reads.
    if (paired && s.normalAltQualSum > t[6] &&
        (s.normalAltHcLowMq > std::max(s.normalAfdpLowMq, 1) * t[7] || s.normalAltHcLowMq > t[8]))
        return "alt_allele_in_normal";
    // A minEd of 0 stands for a lone record, or for a neighbour at the same position, and is not
    // taken as a cluster.
    if (s.ecnt > t[9] && s.minEd != 0 && s.minEd < t[10])
        return "clustered_events";
    if (s.ecnt >= t[11])
        return "homologous_mapping_event";
    if (paired && s.ecnt > t[12] && s.normalAltHcLowMq > t[13])
        return "multi_event_alt_allele_in_normal";
    return nullptr;
}

} // namespace

void addNovoHeaderLines(VariantCallAlgo& algo, int synMode)
{
    algo.addInfoAnnotation("FS");
    algo.addInfoAnnotation("SOR");
    VCFHeader& h = algo.header;
    h.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
    h.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
    h.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
    h.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
    h.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
    h.addFormat("DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\"");
    h.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
    h.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    h.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    h.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // The FORMAT lines for low mapq reads are declared in every mode; only the INFO lines below
    // depend on syn mode.
    if (synMode < 1)
        return;
    h.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
    h.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
    h.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
    h.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
    h.addInfo("PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
}

// Only the first alt decides. Equal lengths count as SNV, so a two-base substitution does too,
// while a record without alts falls into the indel classes. Contig names must match one of the
// four spellings exactly.
int synThresholdClass(const VCFRecord& record)
{
    const bool snv = !record.alts.empty() && record.alts[0].length == record.refLength;
    const std::string& c = record.contig;
    const bool chrx = c == "X" || c == "x" || c == "chrX" || c == "chrx";
    if (snv)
        return chrx ? SynThresholds::SnvChrx : SynThresholds::Snv;
    return chrx ? SynThresholds::IndelChrx : SynThresholds::Indel;
}

// Works in three passes whose order matters: weak records are dropped first, so that the event
// count and distances cover survivors only, and the filters come last because they read both.
// Entry i of summaries belongs to entry i of records throughout, and records must be in position
// order, as distances are plain differences.
void finishNovoRegion(std::vector<VCFRecord>& records, std::vector<NovoCallSummary>& summaries,
                      const NovoFinishSettings& settings)
{
    const int mode = settings.synMode;
    const bool paired = settings.paired;
    if (mode >= 2 && mode <= 4) {
        size_t kept = 0;
        for (size_t i = 0; i < records.size(); i++) {
            NovoCallSummary& s = summaries[i];
            // With settings.given set no record is dropped, neither here nor by the p-value limit
            // below, though its p-values are still computed and written.
            const bool isWeak = !settings.given && weak(s, paired);
            bool keep = !isWeak;
            if (paired && mode >= 3 && !isWeak) {
                computePValues(s);
                keep = (s.pv <= kMaxPv && s.pv2 <= kMaxPv) || settings.given;
                if (keep) {
                    records[i].setInfo("PV", "%.2f", s.pv);
                    records[i].setInfo("PV2", "%.2f", s.pv2);
                    records[i].setInfo("PVLOWMQ", "%.2f", s.pvLowMq);
                    records[i].setInfo("PVLOWMQ2", "%.2f", s.pvLowMq2);
                }
            }
            if (!keep)
                continue;
            // Filters collected in the summary so far are discarded in these modes. This has to
            // come before the move, which carries the emptied set along.
            s.filters.clear();
            // Survivors slide down over dropped entries in both vectors alike. While nothing has
            // been dropped, kept equals i and an object would be moved onto itself.
            if (kept != i) {
                records[kept] = std::move(records[i]);
                summaries[kept] = std::move(summaries[i]);
            }
            kept++;
        }
        records.resize(kept);
        summaries.resize(kept);
    } else if (paired) {
        // Outside modes 2 to 4 no record is dropped, and the p-values are written with four
        // decimals instead of two.
        for (size_t i = 0; i < records.size(); i++) {
            computePValues(summaries[i]);
            records[i].setInfo("PV", "%.4f", summaries[i].pv);
            records[i].setInfo("PV2", "%.4f", summaries[i].pv2);
        }
    }

    const size_t k = records.size();
    for (size_t i = 0; i < k; i++) {
        NovoCallSummary& s = summaries[i];
        VCFRecord& rec = records[i];
        s.ecnt = static_cast<int>(k);
        rec.setInfoInt("ECNT", s.ecnt);
        if (k == 1) {
            s.minEd = s.maxEd = 0;
            rec.setInfo("MIN_ED", ".");
            rec.setInfo("MAX_ED", ".");
            continue;
        }
        // The value -1 marks that there is no left neighbour. Positions 100, 110 and 140 give
        // nearest distances 10, 10 and 30, and a MAX_ED of 40 on all three.
        int minEd = -1;
        if (i > 0)
            minEd = rec.position - records[i - 1].position;
        if (i + 1 < k) {
            const int next = records[i + 1].position - rec.position;
            minEd = minEd < 0 ? next : std::min(minEd, next);
        }
        s.minEd = minEd;
        s.maxEd = records[k - 1].position - records[0].position;
        rec.setInfoInt("MIN_ED", s.minEd);
        rec.setInfoInt("MAX_ED", s.maxEd);
    }

    for (size_t i = 0; i < k; i++) {
        NovoCallSummary& s = summaries[i];
        VCFRecord& rec = records[i];
        if (mode == 4 && settings.thresholds) {
            const auto& row = settings.thresholds->rows[static_cast<size_t>(synThresholdClass(rec))];
            if (const char* f = synFilter(s, row, paired))
                s.filters.insert(f);
        }
        // PASS is written only if neither the record nor its summary holds a filter.
        rec.filters.insert(s.filters.begin(), s.filters.end());
        if (rec.filters.empty())
            rec.filters.insert("PASS");
    }
}
