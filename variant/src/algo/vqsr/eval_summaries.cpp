// Evaluators of multi-allelic sites, Ti/Tv, validation against the comp
// set and the per-sample summary.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/vqsr/eval_evaluators.h"

using evalutil::cellFor;
using evalutil::countersOf;
using evalutil::ratio;

namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using Cell = std::unique_ptr<Evaluation>;
using Event = VCFCache::Event;

// An empty allele yields '\0', which is in no transition pair, so update counts it as a
// transversion instead of reading past the text.
char firstChar(std::string_view allele)
{
    return allele.empty() ? '\0' : allele[0];
}

// ---------------------------------------------------------------- MultiallelicSummary

class MultiallelicSummary : public Evaluator {
public:
    struct Counters : Evaluation {
        // nTi and nTv count alternate alleles of multi-allelic SNP sites, so they can exceed
        // nMultiSNPs; the other counters count sites.
        int32_t nSNPs = 0, nMultiSNPs = 0, nIndels = 0, nMultiIndels = 0, nTi = 0, nTv = 0,
                knownSNPsPartial = 0, knownSNPsComplete = 0;
    };

    explicit MultiallelicSummary(const uint64_t* processedLoci) : loci_(processedLoci) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    void update(Cell& cell, const SitePair& pair) const override
    {
        const Site& e = pair.eval;
        // The flags are compared as a whole, not bit by bit: a line with both a SNP and an indel
        // ALT has typeFlags 3 and is left out. Leaving before cellFor keeps such pairs from
        // touching the cell.
        if (!e.event || (e.typeFlags != SITE_SNP && e.typeFlags != SITE_INDEL))
            return;
        Counters& c = cellFor<Counters>(cell);
        ++(e.typeFlags == SITE_SNP ? c.nSNPs : c.nIndels);
        if (e.altCount == 1)
            return;
        if (e.typeFlags == SITE_INDEL) {
            ++c.nMultiIndels;
            return;
        }
        ++c.nMultiSNPs;
        // Kept between calls to reuse their storage. The views point into the text of the current
        // lines, so both lists must be refilled by alleleList before they are read.
        thread_local std::vector<std::string_view> alleles, comp;
        alleleList(e, alleles);
        // Entry 0 is REF, so the ALTs start at 1. REF A with ALTs G and C adds one to nTi and one
        // to nTv.
        for (size_t i = 1; i < alleles.size(); ++i)
            ++(isTransitionPair(e.ref[0], firstChar(alleles[i])) ? c.nTi : c.nTv);
        if (!pair.comp.event)
            return;
        alleleList(pair.comp, comp);
        // Counts the eval ALTs that the comp line also has; the break keeps an allele listed twice
        // in comp from counting twice. Eval ALTs G and T against comp ALT G give 1 of 2, a partial
        // match; against G, T and C they give 2 of 2, a complete one. With none found the site
        // adds to neither counter and so stays in the novelty rate.
        size_t found = 0;
        for (size_t i = 1; i < alleles.size(); ++i) {
            for (size_t j = 1; j < comp.size(); ++j) {
                if (alleles[i] == comp[j]) {
                    ++found;
                    break;
                }
            }
        }
        if (found == alleles.size() - 1)
            ++c.knownSNPsComplete;
        else if (found > 0)
            ++c.knownSNPsPartial;
    }

    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        // Goes through kFields, so a counter that is added to Counters but not to that list would
        // be lost when cells are merged.
        for (auto f : kFields)
            a.*f += b.*f;
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const Counters& c = countersOf<Counters>(cell);
        const uint64_t loci = *loci_;
        // The three calls together print one row, and their values must stay in the order of
        // kColumns.
        std::fprintf(out, "\t%llu\t%d\t%d\t%.5f\t%.3f", static_cast<unsigned long long>(loci), c.nSNPs, c.nMultiSNPs,
                     ratio(c.nMultiSNPs, loci), ratio(c.nMultiSNPs, c.nSNPs));
        std::fprintf(out, "\t%d\t%d\t%.5f\t%.3f", c.nIndels, c.nMultiIndels, ratio(c.nMultiIndels, loci),
                     ratio(c.nMultiIndels, c.nIndels));
        // Partial and complete matches both count as known: with 10 multi-allelic SNP sites, 1
        // partial and 4 complete, the last column is 100 - 0.5 * 100 = 50.
        std::fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", c.nTi, c.nTv, ratio(c.nTi, c.nTv), c.knownSNPsPartial,
                     c.knownSNPsComplete,
                     100 - ratio(c.knownSNPsPartial + c.knownSNPsComplete, c.nMultiSNPs) * 100);
    }

private:
    static constexpr int32_t Counters::*kFields[] = {
        &Counters::nSNPs, &Counters::nMultiSNPs, &Counters::nIndels,          &Counters::nMultiIndels,
        &Counters::nTi,   &Counters::nTv,        &Counters::knownSNPsPartial, &Counters::knownSNPsComplete,
    };
    static inline const std::vector<ReportColumn> kColumns = {
        {"nProcessedLoci", "%d"},
        {"nSNPs", "%d"},
        {"nMultiSNPs", "%d"},
        {"processedMultiSnpRatio", "%.5f"},
        {"variantMultiSnpRatio", "%.3f"},
        {"nIndels", "%d"},
        {"nMultiIndels", "%d"},
        {"processedMultiIndelRatio", "%.5f"},
        {"variantMultiIndelRatio", "%.3f"},
        {"nTi", "%d"},
        {"nTv", "%d"},
        {"TiTvRatio", "%.2f"},
        {"knownSNPsPartial", "%d"},
        {"knownSNPsComplete", "%d"},
        {"SNPNoveltyRate", "%s"},
    };

    // Read when a row is printed, not when the evaluator is built, so the row shows the count as
    // it stands then. The counter must outlive the evaluator.
    const uint64_t* loci_;
};

// ---------------------------------------------------------------- TiTvVariantEvaluator

class TiTvVariantEvaluator : public Evaluator {
public:
    struct Counters : Evaluation {
        uint64_t nTi = 0, nTv = 0, nTiInComp = 0, nTvInComp = 0, nTiDerived = 0, nTvDerived = 0;
    };

    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    void update(Cell& cell, const SitePair& pair) const override
    {
        // The two sides are counted independently: a comp line without an eval line still adds to
        // the comp counters, and one pair can add to both. cellFor is called inside each branch so
        // that a pair with no bi-allelic SNP leaves the cell alone.
        if (isBiallelicSnp(pair.eval)) {
            Counters& c = cellFor<Counters>(cell);
            ++(isTransitionPair(pair.eval.ref[0], pair.eval.alt[0]) ? c.nTi : c.nTv);
        }
        if (isBiallelicSnp(pair.comp)) {
            Counters& c = cellFor<Counters>(cell);
            ++(isTransitionPair(pair.comp.ref[0], pair.comp.alt[0]) ? c.nTiInComp : c.nTvInComp);
        }
    }

    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        a.nTi += b.nTi;
        a.nTv += b.nTv;
        a.nTiInComp += b.nTiInComp;
        a.nTvInComp += b.nTvInComp;
        a.nTiDerived += b.nTiDerived;
        a.nTvDerived += b.nTvDerived;
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const Counters& c = countersOf<Counters>(cell);
        using ull = unsigned long long;
        std::fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", static_cast<ull>(c.nTi),
                     static_cast<ull>(c.nTv), ratio(c.nTi, c.nTv), static_cast<ull>(c.nTiInComp),
                     static_cast<ull>(c.nTvInComp), ratio(c.nTiInComp, c.nTvInComp), static_cast<ull>(c.nTiDerived),
                     static_cast<ull>(c.nTvDerived), ratio(c.nTiDerived, c.nTvDerived));
    }

private:
    // Must hold before update reads ref[0] and alt[0], since an empty side has null pointers
    // there.
    static bool isBiallelicSnp(const Site& s) { return s.event && s.typeFlags == SITE_SNP && s.altCount == 1; }

    static inline const std::vector<ReportColumn> kColumns = {
        {"nTi", "%d"},       {"nTv", "%d"},        {"tiTvRatio", "%.2f"},       {"nTiInComp", "%d"},
        {"nTvInComp", "%d"}, {"TiTvRatioStandard", "%.2f"}, {"nTiDerived", "%d"}, {"nTvDerived", "%d"},
        {"tiTvDerivedRatio", "%.2f"},
    };
};

// ---------------------------------------------------------------- ValidationReport

class ValidationReport : public Evaluator {
public:
    // The values index both dimensions of Counters::m, and printRow loops over 0 to 3, so they
    // must stay contiguous from 0.
    enum SiteClass { NoCall = 0, Filtered = 1, Mono = 2, Poly = 3 };

    struct Counters : Evaluation {
        int32_t m[4][4] = {}; // [comp class][eval class]
    };

    const char* name() const override { return "ValidationReport"; }
    const char* description() const override
    {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    static SiteClass siteClass(const Site& s)
    {
        // Comes first because an empty side has no event for the later tests to read. A line whose
        // ALTs do not differ from REF is a NoCall too, even when it is filtered.
        if (!s.event || !s.typeFlags)
            return NoCall;
        if (isFiltered(*s.event))
            return Filtered;
        // Without sample columns the line has only the single code GT_OTHER, in which
        // carriedAlleles finds nothing; this test keeps such a line from being taken for Mono.
        if (!hasSamples(*s.event))
            return Poly;
        return carriedAlleles(s.codes) > 0 ? Poly : Mono;
    }

    void update(Cell& cell, const SitePair& pair) const override
    {
        // The report is relative to the comp set: an eval line without a comp line adds nothing,
        // not even a false positive. A comp line without an eval line is counted, with NoCall as
        // its eval class.
        if (!pair.comp.event)
            return;
        ++cellFor<Counters>(cell).m[siteClass(pair.comp)][siteClass(pair.eval)];
    }

    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                a.m[i][j] += b.m[i][j];
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const auto& m = countersOf<Counters>(cell).m;
        // Only the comp rows Poly and Mono enter the four outcomes. An eval site that is absent,
        // filtered or monomorphic counts as not called, so it is a false negative against Poly and
        // a true negative against Mono. Comp sites of class NoCall or Filtered show up only in the
        // totals.
        const int32_t tp = m[Poly][Poly];
        const int32_t fp = m[Mono][Poly];
        const int32_t fn = m[Poly][NoCall] + m[Poly][Filtered] + m[Poly][Mono];
        const int32_t tn = m[Mono][NoCall] + m[Mono][Filtered] + m[Mono][Mono];
        int32_t comp = 0, compFiltered = 0;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                comp += m[i][j];
            // Here i serves as an eval class, while the inner loop uses it as a comp class; this
            // works because both dimensions have the same size.
            compFiltered += m[Filtered][i];
        }
        // Multiplied before divided; 100 when nothing is there to divide by.
        const auto rate = [](int32_t a, int32_t b) {
            return b > 0 ? static_cast<double>(a) * 100 / static_cast<double>(b) : 100.0;
        };
        // With tp 8 and fp 2 the PPV is 80 and the FDR 20. With no positive calls rate gives 100,
        // so the FDR is then 0.
        const double ppv = rate(tp, tp + fp);
        std::fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", comp, tp, fp, fn, tn, rate(tp, tp + fn),
                     rate(tn, tn + fp), ppv, 100 - ppv);
        for (int e : {NoCall, Filtered, Mono, Poly})
            std::fprintf(out, "\t%d", m[Mono][e]);
        for (int e : {NoCall, Filtered, Mono, Poly})
            std::fprintf(out, "\t%d", m[Poly][e]);
        std::fprintf(out, "\t%d\t%d", compFiltered, 0);
    }

private:
    static inline const std::vector<ReportColumn> kColumns = {
        {"nComp", "%d"},
        {"TP", "%d"},
        {"FP", "%d"},
        {"FN", "%d"},
        {"TN", "%d"},
        {"sensitivity", "%.2f"},
        {"specificity", "%.2f"},
        {"PPV", "%.2f"},
        {"FDR", "%.2f"},
        {"CompMonoEvalNoCall", "%d"},
        {"CompMonoEvalFiltered", "%d"},
        {"CompMonoEvalMono", "%d"},
        {"CompMonoEvalPoly", "%d"},
        {"CompPolyEvalNoCall", "%d"},
        {"CompPolyEvalFiltered", "%d"},
        {"CompPolyEvalMono", "%d"},
        {"CompPolyEvalPoly", "%d"},
        {"CompFiltered", "%d"},
        {"nDifferentAlleleSites", "%d"},
    };
};

// ---------------------------------------------------------------- VariantSummary

struct VariantSummaryTally {
    // atComp is filled only in the overall tallies. Transitions and transversions cover bi-allelic
    // SNPs alone, so their sum can be less than count.
    int32_t count = 0, atComp = 0, transitions = 0, transversions = 0, withDP = 0;

    void add(const VariantSummaryTally& o)
    {
        count += o.count;
        atComp += o.atComp;
        transitions += o.transitions;
        transversions += o.transversions;
        withDP += o.withDP;
    }
};

class VariantSummary : public Evaluator {
public:
    static constexpr int kClasses = 3; // SNP, indel, SV
    // The largest length difference that is still an indel: 50 gives class 1, 51 gives class 2.
    static constexpr int kMaxIndelLength = 50;

    // The overall tallies of the classes, then each sample's.
    struct Counters : Evaluation {
        // Blocks of kClasses entries: entries 0 to 2 are overall, and class c of sample j is at 3
        // * (j + 1) + c, so the indels of sample 1 are at 7.
        std::vector<VariantSummaryTally> tallies;
    };

    explicit VariantSummary(const uint64_t* processedLoci) : loci_(processedLoci) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    // 0 SNP, 1 indel, 2 SV; -1 for the other kinds.
    static int variantClass(const Site& e)
    {
        // Matches the whole flag value, so a line that mixes kinds falls to the default and is not
        // counted.
        switch (e.typeFlags) {
        case SITE_SNP:
            return 0;
        case SITE_SYMBOLIC:
            return 2;
        case SITE_INDEL:
            break;
        default:
            return -1;
        }
        if (e.altCount == 1)
            return std::abs(e.altLen - e.refLen) > kMaxIndelLength ? 2 : 1;
        // With several ALTs, a single one beyond the limit makes the whole site an SV.
        thread_local std::vector<std::string_view> alleles;
        alleleList(e, alleles);
        for (size_t i = 1; i < alleles.size(); ++i)
            if (std::abs(static_cast<int>(alleles[i].size()) - e.refLen) > kMaxIndelLength)
                return 2;
        return 1;
    }

    void update(Cell& cell, const SitePair& pair) const override
    {
        const Site& e = pair.eval;
        if (!e.event)
            return;
        const int cls = variantClass(e);
        if (cls < 0)
            return;
        // One block for the overall tallies and one per code: three samples need 12 entries. The
        // list only grows, and new entries start at zero. As codes is never empty here, a line
        // without sample columns still gets one sample block.
        const size_t need = kClasses * (e.codes.size() + 1);
        std::vector<VariantSummaryTally>& tallies = cellFor<Counters>(cell).tallies;
        if (tallies.size() < need)
            tallies.resize(need);
        // Transition (1) or transversion (0) of a bi-allelic SNP, else -1.
        const int ti = cls == 0 && e.altCount == 1 ? isTransitionPair(e.ref[0], e.alt[0]) : -1;
        // A ti of -1 leaves both transition counters alone; otherwise 1 adds a transition and 0 a
        // transversion.
        const auto count = [ti](VariantSummaryTally& t, bool dp) {
            ++t.count;
            t.withDP += dp;
            if (ti >= 0) {
                t.transitions += ti;
                t.transversions += 1 - ti;
            }
        };
        // A missing column is replaced by an empty string, so that strstr has text to search and
        // finds nothing.
        const char* info = e.event->has(Event::INFO) ? e.event->column(Event::INFO) : "";
        const char* format = e.event->has(Event::FORMAT) ? e.event->column(Event::FORMAT) : "";
        VariantSummaryTally& all = tallies[static_cast<size_t>(cls)];
        count(all, std::strstr(info, "DP=") != nullptr);
        all.atComp += pair.comp.event != nullptr;
        // Tested once on the FORMAT keys of the line, so each carrying sample gets the same answer
        // whatever its own DP value is.
        const bool sampleDP = std::strstr(format, "DP") != nullptr;
        // Codes 2 and 3, and also -1, read as unsigned.
        for (size_t j = 0; j < e.codes.size(); ++j)
            if (static_cast<unsigned>(e.codes[j]) > 1)
                count(tallies[kClasses * (j + 1) + static_cast<size_t>(cls)], sampleDP);
    }

    // The longer list survives; the shorter one is added into its front.
    void merge(Cell& into, Cell& from) const override
    {
        // Ensures that the list added below is no longer than the one it is added to; otherwise
        // a[i] would run past the end. The references are taken after the swap because it changes
        // which cell holds which list.
        if (countersOf<Counters>(into).tallies.size() < countersOf<Counters>(from).tallies.size())
            std::swap(into, from);
        std::vector<VariantSummaryTally>& a = countersOf<Counters>(into).tallies;
        const std::vector<VariantSummaryTally>& b = countersOf<Counters>(from).tallies;
        for (size_t i = 0; i < b.size(); ++i)
            a[i].add(b[i]);
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const std::vector<VariantSummaryTally>& t = countersOf<Counters>(cell).tallies;
        // The overall block is taken off: 12 entries give 4 blocks and so 3 samples. After any
        // counted site this is at least 1, which the divisions below rely on.
        const int64_t samples = static_cast<int64_t>(t.size() / kClasses) - 1;
        const double ns = static_cast<double>(samples);
        struct Sums {
            int64_t count = 0, withDP = 0;
            double titv = 0;
        } sums[kClasses];
        // Starts after the overall block. Since each block is kClasses wide, the remainder is the
        // class: entry 7 is class 1.
        for (size_t i = kClasses; i < t.size(); ++i) {
            Sums& s = sums[i % kClasses];
            s.count += t[i].count;
            s.withDP += t[i].withDP;
            // Sums each sample's own ratio, so the printed figure is a mean of ratios: samples at
            // 2.0 and 3.0 give 2.5, whatever their counts.
            s.titv += ratio(t[i].transitions, t[i].transversions);
        }
        // The share of sites without a comp line, in percent: 8 of 10 at comp gives 20.
        const auto novelty = [&](int c) { return 100 - ratio(t[c].atComp, t[c].count) * 100; };
        std::fprintf(out, "\t%lld\t%llu", static_cast<long long>(samples), static_cast<unsigned long long>(*loci_));
        // The per-sample site count is an integer division and drops the remainder, so 7 sites
        // over 2 samples print as 3; the Ti/Tv and DP means divide by ns and keep their fractions.
        std::fprintf(out, "\t%d\t%.2f\t%.2f\t%lld\t%.2f\t%.1f", t[0].count, ratio(t[0].transitions, t[0].transversions),
                     novelty(0), static_cast<long long>(sums[0].count / samples), sums[0].titv / ns,
                     static_cast<double>(sums[0].withDP) / ns);
        std::fprintf(out, "\t%d\t%.2f\t%lld\t%.1f", t[1].count, novelty(1), static_cast<long long>(sums[1].count / samples),
                     static_cast<double>(sums[1].withDP) / ns);
        std::fprintf(out, "\t%d\t%.2f\t%lld", t[2].count, novelty(2), static_cast<long long>(sums[2].count / samples));
    }

private:
    static inline const std::vector<ReportColumn> kColumns = {
        {"nSamples", "%d"},
        {"nProcessedLoci", "%d"},
        {"nSNPs", "%d"},
        {"TiTvRatio", "%.2f"},
        {"SNPNoveltyRate", "%s"},
        {"nSNPsPerSample", "%d"},
        {"TiTvRatioPerSample", "%.2f"},
        {"SNPDPPerSample", "%.1f"},
        {"nIndels", "%d"},
        {"IndelNoveltyRate", "%s"},
        {"nIndelsPerSample", "%d"},
        {"IndelDPPerSample", "%.1f"},
        {"nSVs", "%d"},
        {"SVNoveltyRate", "%s"},
        {"nSVsPerSample", "%d"},
    };

    const uint64_t* loci_;
};

} // namespace

// The pointer is stored, not the count, so the counter behind it has to live as long as the
// evaluator.
EvaluatorPtr makeMultiallelicSummary(const uint64_t* processedLoci)
{
    return std::make_unique<MultiallelicSummary>(processedLoci);
}

EvaluatorPtr makeTiTvVariantEvaluator()
{
    return std::make_unique<TiTvVariantEvaluator>();
}

EvaluatorPtr makeValidationReport()
{
    return std::make_unique<ValidationReport>();
}

EvaluatorPtr makeVariantSummary(const uint64_t* processedLoci)
{
    return std::make_unique<VariantSummary>(processedLoci);
}
