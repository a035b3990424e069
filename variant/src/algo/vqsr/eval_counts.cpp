// Evaluators of overlap with the comp set, variant counts and indels.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "algo/vqsr/eval_evaluators.h"

using evalutil::cellFor;
using evalutil::countersOf;
using evalutil::ratio;

namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using Cell = std::unique_ptr<Evaluation>;

// Writes the leading tab itself, so a row is built from calls in column order with no separator to
// track. The cast fits %llu to uint64_t on platforms where that type is unsigned long.
void printCount(FILE* out, uint64_t v)
{
    std::fprintf(out, "\t%llu", static_cast<unsigned long long>(v));
}

// A bi-allelic indel that keeps its first base: an insertion or deletion
// in the usual spelling rather than a complex change.
bool isSimpleIndel(const Site& s)
{
    // The length tests must come before the base comparison, which would otherwise read past an
    // empty allele. REF A with ALT ATG passes; REF AT with ALT G fails on the first base, and two
    // alternates fail on altCount.
    return s.altCount == 1 && s.refLen >= 1 && s.altLen >= 1 && s.ref[0] == s.alt[0];
}

// ---------------------------------------------------------------- CompOverlap

class CompOverlap : public Evaluator {
public:
    // The counts nest: nConcordant <= nVariantsAtComp <= nEvalVariants. update keeps this order
    // and merge preserves it, so the unsigned subtraction in printRow cannot wrap.
    struct Counters : Evaluation {
        uint64_t nEvalVariants = 0, nVariantsAtComp = 0, nConcordant = 0;
    };

    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    void update(Cell& cell, const SitePair& pair) const override
    {
        // Returning before cellFor leaves the cell empty, so pairs with only a comp record never
        // create counters.
        if (!pair.eval.event)
            return;
        Counters& c = cellFor<Counters>(cell);
        ++c.nEvalVariants;
        // A filtered comp record does not count as a comp site.
        if (pair.comp.event && !isFiltered(*pair.comp.event)) {
            ++c.nVariantsAtComp;
            // The test runs one way: each eval allele must occur in the comp record, which may
            // have more. Eval A to G agrees with comp A to G,T, but not the other way round.
            if (allelesConcordant(pair.eval, pair.comp))
                ++c.nConcordant;
        }
    }

    // Plain sums, so the order in which shards arrive does not change the result.
    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        a.nEvalVariants += b.nEvalVariants;
        a.nVariantsAtComp += b.nVariantsAtComp;
        a.nConcordant += b.nConcordant;
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const Counters& c = countersOf<Counters>(cell);
        printCount(out, c.nEvalVariants);
        // Novel sites are derived rather than stored. Eval records that meet only a filtered comp
        // record land here too: 10 records with 7 at comp sites give 3.
        printCount(out, c.nEvalVariants - c.nVariantsAtComp);
        printCount(out, c.nVariantsAtComp);
        // ratio divides by 1 when the divisor is zero, so an empty count prints as 0.00 rather
        // than nan. 7 of 10 prints 70.00.
        std::fprintf(out, "\t%.2f", ratio(c.nVariantsAtComp, c.nEvalVariants) * 100);
        printCount(out, c.nConcordant);
        // The base is the records at comp sites, not all eval records: 5 concordant of 7 prints
        // 71.43.
        std::fprintf(out, "\t%.2f", ratio(c.nConcordant, c.nVariantsAtComp) * 100);
    }

private:
    // The order must match the values printRow writes, as a name and its value are paired by
    // position.
    static inline const std::vector<ReportColumn> kColumns = {
        {"nEvalVariants", "%d"}, {"novelSites", "%d"},  {"nVariantsAtComp", "%d"},
        {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"},
    };
};

// ---------------------------------------------------------------- CountVariants

class CountVariants : public Evaluator {
public:
    // Genotype counts grow by sample, the locus and class counts by record. All fields share one
    // type so that kFields can address them through a single kind of member pointer.
    struct Counters : Evaluation {
        uint64_t nCalledLoci = 0, nRefLoci = 0, nVariantLoci = 0, nSNPs = 0, nMNPs = 0, nInsertions = 0,
                 nDeletions = 0, nSymbolic = 0, nMixed = 0, nComplex = 0, nNoCalls = 0, nHets = 0, nHomRef = 0,
                 nHomVar = 0, nSingletons = 0, nHomDerived = 0;
    };

    // Keeps the address, not the value, because the number is read only in printRow. The
    // pointed-to counter must outlive this evaluator.
    explicit CountVariants(const uint64_t* processedLoci) : loci_(processedLoci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    void update(Cell& cell, const SitePair& pair) const override
    {
        const Site& e = pair.eval;
        if (!e.event)
            return;
        Counters& c = cellFor<Counters>(cell);
        // Genotypes are tallied before the site is classified, so samples at reference and
        // symbolic sites count as well. Codes outside the four cases add nothing.
        for (int code : e.codes) {
            switch (code) {
            case GT_NO_CALL: ++c.nNoCalls; break;
            case GT_HOM_REF: ++c.nHomRef; break;
            case GT_HOM_VAR: ++c.nHomVar; break;
            case GT_HET: ++c.nHets; break;
            default: break;
            }
        }
        ++c.nCalledLoci;
        // Switches on the whole flag set, not on single bits. REF A with ALT G,AT carries both the
        // SNP and the indel flag, matches no single-kind case and ends up as mixed.
        switch (e.typeFlags) {
        case 0:
            // No flag is set when ALT is missing, is "*" or repeats REF.
            ++c.nRefLoci;
            break;
        case SITE_SNP:
        case SITE_MNP:
            ++c.nVariantLoci;
            ++(e.typeFlags == SITE_SNP ? c.nSNPs : c.nMNPs);
            // One copy across all samples means one het and no hom-var, since a hom-var sample
            // alone already carries two. Only SNP and MNP sites are tested for this.
            if (carriedAlleles(e.codes) == 1)
                ++c.nSingletons;
            break;
        case SITE_INDEL:
            ++c.nVariantLoci;
            // Complex shapes go first, so a reference length of 1 then proves an insertion. REF A,
            // ALT ATG is an insertion and REF ATG, ALT A a deletion; REF AT, ALT ATGG has no
            // single-base side and is complex, as is an indel with several alternates.
            if (!isSimpleIndel(e))
                ++c.nComplex;
            else if (e.refLen == 1)
                ++c.nInsertions;
            else if (e.altLen == 1)
                ++c.nDeletions;
            else
                ++c.nComplex;
            break;
        case SITE_SYMBOLIC:
            // Purely symbolic sites stay out of nVariantLoci, so nCalledLoci is the sum of
            // nRefLoci, nVariantLoci and nSymbolic.
            ++c.nSymbolic;
            break;
        default: // two or more kinds
            ++c.nVariantLoci;
            ++c.nMixed;
        }
    }

    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        // Only fields listed in kFields are added. A new counter left out of that list would
        // silently lose the counts of the merged-in shard.
        for (auto f : kFields)
            a.*f += b.*f;
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const Counters& c = countersOf<Counters>(cell);
        // This is the total of the whole walk, not of one stratum, so rows of different cells
        // divide by the same number.
        const uint64_t loci = *loci_;
        // Multi-allelic indels are included through nComplex; indels at mixed sites are not.
        const uint64_t indels = c.nInsertions + c.nDeletions + c.nComplex;
        printCount(out, loci);
        printCount(out, c.nCalledLoci);
        printCount(out, c.nRefLoci);
        printCount(out, c.nVariantLoci);
        // A rate and its inverse: 4 variant loci in 1000 print 0.00400000 and 250.00000000.
        // Without variant loci the inverse prints the locus count itself, because ratio then
        // divides by 1.
        std::fprintf(out, "\t%.8f\t%.8f", ratio(c.nVariantLoci, loci), ratio(loci, c.nVariantLoci));
        // The list follows the column order from nSNPs to nHomDerived, which differs from the
        // declaration order in Counters.
        for (uint64_t v : {c.nSNPs, c.nMNPs, c.nInsertions, c.nDeletions, c.nComplex, c.nSymbolic, c.nMixed,
                           c.nNoCalls, c.nHets, c.nHomRef, c.nHomVar, c.nSingletons, c.nHomDerived})
            printCount(out, v);
        // Hets are summed over samples but divided by loci, so these values depend on the number
        // of samples in the call set.
        std::fprintf(out, "\t%.2e\t%.2f\t%.2f", ratio(c.nHets, loci), ratio(loci, c.nHets),
                     ratio(c.nHets, c.nHomVar));
        std::fprintf(out, "\t%.2e\t%.2f\t%.2f", ratio(indels, loci), ratio(loci, indels),
                     ratio(c.nInsertions, c.nDeletions));
    }

private:
    // Order is free here, since merge only needs each counter to appear exactly once; a duplicate
    // would be added twice.
    static constexpr uint64_t Counters::*kFields[] = {
        &Counters::nCalledLoci, &Counters::nRefLoci,  &Counters::nVariantLoci, &Counters::nSNPs,
        &Counters::nMNPs,       &Counters::nInsertions, &Counters::nDeletions, &Counters::nSymbolic,
        &Counters::nMixed,      &Counters::nComplex,  &Counters::nNoCalls,     &Counters::nHets,
        &Counters::nHomRef,     &Counters::nHomVar,   &Counters::nSingletons,  &Counters::nHomDerived,
    };
    static inline const std::vector<ReportColumn> kColumns = {
        {"nProcessedLoci", "%d"},
        {"nCalledLoci", "%d"},
        {"nRefLoci", "%d"},
        {"nVariantLoci", "%d"},
        {"variantRate", "%.8f"},
        {"variantRatePerBp", "%.8f"},
        {"nSNPs", "%d"},
        {"nMNPs", "%d"},
        {"nInsertions", "%d"},
        {"nDeletions", "%d"},
        {"nComplex", "%d"},
        {"nSymbolic", "%d"},
        {"nMixed", "%d"},
        {"nNoCalls", "%d"},
        {"nHets", "%d"},
        {"nHomRef", "%d"},
        {"nHomVar", "%d"},
        {"nSingletons", "%d"},
        {"nHomDerived", "%d"},
        {"heterozygosity", "%.2e"},
        {"heterozygosityPerBp", "%.2f"},
        {"hetHomRatio", "%.2f"},
        {"indelRate", "%.2e"},
        {"indelRatePerBp", "%.2f"},
        {"insertionDeletionRatio", "%.2f"},
    };

    // Borrowed, never freed or written here.
    const uint64_t* loci_;
};

// ---------------------------------------------------------------- IndelLengthHistogram

class IndelLengthHistogram : public Evaluator {
public:
    // Sets both the bin array and the row count: 10 gives 21 bins and 20 rows.
    static constexpr int kMaxLength = 10;

    struct Counters : Evaluation {
        // Length differences -10 .. 10; the middle bin holds the total.
        int32_t bins[2 * kMaxLength + 1] = {};
        // Shifts a signed length to an array index: -10 maps to 0, 0 to 10 and 10 to 20. There is
        // no range check, so callers must keep d within the limit.
        int32_t& bin(int d) { return bins[d + kMaxLength]; }
        int32_t bin(int d) const { return bins[d + kMaxLength]; }
    };

    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }
    // One row fewer than there are bins, as the middle bin is the divisor and not a length.
    unsigned rowCount() const override { return 2 * kMaxLength; }

    void update(Cell& cell, const SitePair& pair) const override
    {
        const Site& e = pair.eval;
        // Takes the same shapes that CountVariants calls insertions and deletions. An indel with
        // several alternates, or with more than one base on both sides, is left out.
        if (!e.event || e.typeFlags != SITE_INDEL || !isSimpleIndel(e) || (e.refLen != 1 && e.altLen != 1))
            return;
        // Positive for insertions: REF A, ALT ATG gives 2, and REF ATGC, ALT A gives -3.
        const int d = e.altLen - e.refLen;
        // Longer indels are left out of the total as well, so the frequencies describe lengths 1
        // to 10 only.
        if (d == 0 || std::abs(d) > kMaxLength)
            return;
        // Reached only for a pair that is counted, so an existing cell has a total of at least 1
        // and printRow can divide by it without a zero check.
        Counters& c = cellFor<Counters>(cell);
        ++c.bin(d);
        ++c.bin(0);
    }

    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        // Summing the middle bin along with the rest keeps it equal to the sum of all the others.
        for (size_t i = 0; i < std::size(a.bins); ++i)
            a.bins[i] += b.bins[i];
    }

    // Rows -10 .. -1, then 1 .. 10.
    void printRow(FILE* out, const Evaluation& cell, unsigned row) const override
    {
        const Counters& c = countersOf<Counters>(cell);
        const int r = static_cast<int>(row);
        // Skips length 0: row 9 is -1 and row 10 is 1, while row 19 reaches 10.
        const int d = r < kMaxLength ? r - kMaxLength : r - kMaxLength + 1;
        // A fraction, not a percentage: 3 of 12 indels print 0.25.
        std::fprintf(out, "\t%d\t%.2f", d, static_cast<double>(c.bin(d)) / static_cast<double>(c.bin(0)));
    }

private:
    static inline const std::vector<ReportColumn> kColumns = {{"Length", "%d"}, {"Freq", "%.2f"}};
};

// ---------------------------------------------------------------- IndelSummary

class IndelSummary : public Evaluator {
public:
    // 64-bit: the genotype counts grow with sites times samples, past 2^31
    // in a cohort of a thousand genomes.
    struct Counters : Evaluation {
        // The units differ: n_indels counts alternate alleles, nIndelRecords counts records and
        // the het and hom-var fields count samples. nIndelRecords has no column and serves only as
        // a divisor.
        int64_t n_SNPs = 0, n_singleton_SNPs = 0, n_indels = 0, n_singleton_indels = 0,
                n_indels_matching_gold_standard = 0, nIndelRecords = 0, n_multiallelic_indel_sites = 0,
                n_novel_indels = 0, n_insertions = 0, n_deletions = 0, n_large_deletions = 0,
                n_large_insertions = 0, n_coding_indels_frameshifting = 0, n_coding_indels_in_frame = 0,
                snpHets = 0, snpHomVars = 0, indelHets = 0, indelHomVars = 0, insertionsOf1bp = 0,
                insertionsOf2bp = 0, insertionsOf3bp = 0, deletionsOf1bp = 0, deletionsOf2bp = 0,
                deletionsOf3bp = 0;
    };

    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    const std::vector<ReportColumn>& columns() const override { return kColumns; }

    void update(Cell& cell, const SitePair& pair) const override
    {
        const Site& e = pair.eval;
        if (!e.event)
            return;
        // The cell is made for any eval record, even one that is neither SNP nor indel, so a
        // stratum of such records still prints a row.
        Counters& c = cellFor<Counters>(cell);
        int hets = 0, homVars = 0;
        for (int code : e.codes) {
            hets += code == GT_HET;
            homVars += code == GT_HOM_VAR;
        }
        // One het and no hom-var across all samples, the same condition as carriedAlleles
        // returning 1.
        const bool singleton = homVars == 0 && hets == 1;
        if (e.typeFlags == SITE_SNP) {
            // Counts alleles, not records: A to G,T adds 2.
            c.n_SNPs += e.altCount;
            c.snpHets += hets;
            c.snpHomVars += homVars;
            c.n_singleton_SNPs += singleton;
        } else if (e.typeFlags == SITE_INDEL) {
            ++c.nIndelRecords;
            c.indelHets += hets;
            c.indelHomVars += homVars;
            if (e.altCount == 1) {
                size(c, e.altLen - e.refLen);
            } else {
                ++c.n_multiallelic_indel_sites;
                // Per thread: engines share the evaluator.
                thread_local std::vector<std::string_view> alleles;
                // The list starts with REF, which is why the loop below begins at 1. REF AT with
                // ALT A,ATGG is sized as -1 and 2.
                alleleList(e, alleles);
                for (size_t i = 1; i < alleles.size(); ++i)
                    size(c, static_cast<int>(alleles[i].size()) - e.refLen);
            }
            c.n_indels += e.altCount;
            if (singleton)
                c.n_singleton_indels += e.altCount;
            // Novel means no comp record at all. A filtered comp record still makes the indel
            // known here, unlike in CompOverlap.
            if (!pair.comp.event)
                c.n_novel_indels += e.altCount;
        }
    }

    void merge(Cell& into, Cell& from) const override
    {
        Counters& a = countersOf<Counters>(into);
        const Counters& b = countersOf<Counters>(from);
        // Driven by kFields, so a counter missing there keeps only the counts of one side.
        for (auto f : kFields)
            a.*f += b.*f;
    }

    void printRow(FILE* out, const Evaluation& cell, unsigned) const override
    {
        const Counters& c = countersOf<Counters>(cell);
        // The counters are signed here, so they need PRId64 rather than printCount, which takes
        // unsigned values.
        const auto count = [out](int64_t v) { std::fprintf(out, "\t%" PRId64, v); };
        const auto rate = [out](double v) { std::fprintf(out, "\t%.2f", v); };
        count(c.n_SNPs);
        count(c.n_singleton_SNPs);
        count(c.n_indels);
        count(c.n_singleton_indels);
        count(c.n_indels_matching_gold_standard);
        rate(ratio(c.n_indels_matching_gold_standard, c.n_indels) * 100);
        count(c.n_multiallelic_indel_sites);
        // Divides by records because the numerator counts records: 2 multi-allelic sites among 8
        // indel records print 25.00.
        rate(ratio(c.n_multiallelic_indel_sites, c.nIndelRecords) * 100);
        rate(ratio(c.n_SNPs, c.n_indels));
        rate(ratio(c.n_singleton_SNPs, c.n_singleton_indels));
        count(c.n_novel_indels);
        rate(ratio(c.n_novel_indels, c.n_indels) * 100);
        count(c.n_insertions);
        count(c.n_deletions);
        // With 5 insertions and no deletions this prints 5.00, as ratio replaces a zero divisor
        // with 1.
        rate(ratio(c.n_insertions, c.n_deletions));
        count(c.n_large_deletions);
        count(c.n_large_insertions);
        rate(ratio(c.n_large_insertions, c.n_large_deletions));
        count(c.n_coding_indels_frameshifting);
        count(c.n_coding_indels_in_frame);
        rate(ratio(c.n_coding_indels_frameshifting, c.n_coding_indels_frameshifting + c.n_coding_indels_in_frame) *
             100);
        rate(ratio(c.snpHets, c.snpHomVars));
        rate(ratio(c.indelHets, c.indelHomVars));
        // With 6, 2 and 4 insertions of 1, 2 and 3 bases this prints 2.00.
        rate(ratio(c.insertionsOf1bp + c.insertionsOf2bp, c.insertionsOf3bp));
        rate(ratio(c.deletionsOf1bp + c.deletionsOf2bp, c.deletionsOf3bp));
    }

private:
    // One alternate allele d bases longer (shorter when negative) than REF.
    static void size(Counters& c, int d)
    {
        // Each allele counts once in its direction, then at most once by size. Length 2 also goes
        // to the 2-base counter and length 12 to the large ones, while 4 to 10 add only to the
        // direction total. A difference of 0 counts nowhere.
        if (d > 0) {
            ++c.n_insertions;
            if (d >= 11)
                ++c.n_large_insertions;
            else if (d <= 3)
                ++(d == 1 ? c.insertionsOf1bp : d == 2 ? c.insertionsOf2bp : c.insertionsOf3bp);
        } else if (d < 0) {
            ++c.n_deletions;
            if (d <= -11)
                ++c.n_large_deletions;
            else if (d >= -3)
                ++(d == -1 ? c.deletionsOf1bp : d == -2 ? c.deletionsOf2bp : c.deletionsOf3bp);
        }
    }

    // Must name every counter exactly once, as merge adds nothing else.
    static constexpr int64_t Counters::*kFields[] = {
        &Counters::n_SNPs,
        &Counters::n_singleton_SNPs,
        &Counters::n_indels,
        &Counters::n_singleton_indels,
        &Counters::n_indels_matching_gold_standard,
        &Counters::nIndelRecords,
        &Counters::n_multiallelic_indel_sites,
        &Counters::n_novel_indels,
        &Counters::n_insertions,
        &Counters::n_deletions,
        &Counters::n_large_deletions,
        &Counters::n_large_insertions,
        &Counters::n_coding_indels_frameshifting,
        &Counters::n_coding_indels_in_frame,
        &Counters::snpHets,
        &Counters::snpHomVars,
        &Counters::indelHets,
        &Counters::indelHomVars,
        &Counters::insertionsOf1bp,
        &Counters::insertionsOf2bp,
        &Counters::insertionsOf3bp,
        &Counters::deletionsOf1bp,
        &Counters::deletionsOf2bp,
        &Counters::deletionsOf3bp,
    };
    // Pairs with printRow by position. The formats here do not drive the printing, which uses its
    // own, so "%s" beside a number is harmless to the values.
    static inline const std::vector<ReportColumn> kColumns = {
        {"n_SNPs", "%d"},
        {"n_singleton_SNPs", "%d"},
        {"n_indels", "%d"},
        {"n_singleton_indels", "%d"},
        {"n_indels_matching_gold_standard", "%d"},
        {"gold_standard_matching_rate", "%s"},
        {"n_multiallelic_indel_sites", "%s"},
        {"percent_of_sites_with_more_than_2_alleles", "%s"},
        {"SNP_to_indel_ratio", "%s"},
        {"SNP_to_indel_ratio_for_singletons", "%s"},
        {"n_novel_indels", "%d"},
        {"indel_novelty_rate", "%s"},
        {"n_insertions", "%s"},
        {"n_deletions", "%s"},
        {"insertion_to_deletion_ratio", "%s"},
        {"n_large_deletions", "%s"},
        {"n_large_insertions", "%s"},
        {"insertion_to_deletion_ratio_for_large_indels", "%s"},
        {"n_coding_indels_frameshifting", "%s"},
        {"n_coding_indels_in_frame", "%s"},
        {"frameshift_rate_for_coding_indels", "%s"},
        {"SNP_het_to_hom_ratio", "%s"},
        {"indel_het_to_hom_ratio", "%s"},
        {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
        {"ratio_of_1_and_2_to_3_bp_deletions", "%s"},
    };
};

} // namespace

// The evaluator classes are local to this source, so callers reach them only through these
// factories and the Evaluator interface.
EvaluatorPtr makeCompOverlap()
{
    return std::make_unique<CompOverlap>();
}

EvaluatorPtr makeCountVariants(const uint64_t* processedLoci)
{
    return std::make_unique<CountVariants>(processedLoci);
}

EvaluatorPtr makeIndelLengthHistogram()
{
    return std::make_unique<IndelLengthHistogram>();
}

EvaluatorPtr makeIndelSummary()
{
    return std::make_unique<IndelSummary>();
}
