// How call-set records are classified and counted: SNPs against
// multi-allelic SNPs, simple against complex indels, filtered records,
// haploid and missing genotypes, allele depths, singletons and the derived
// ratios.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/metrics/CollectVCMetrics.h"

namespace {

// Counts of a summary or sample row, the ones the cases check.
struct Counts {
    // countsOf() fills this struct by position from a brace list, so the order of the members here
    // must match the order of the values there. The zero defaults let a case name just the counts
    // it expects to change.
    int64_t snps = 0, knownSnps = 0, filteredSnps = 0, indels = 0, knownIndels = 0,
            filteredIndels = 0;
    // These two are doubles and the rest are integers, which is also what lets a call of only()
    // pick its overload from the type of the member pointer.
    double multi = 0, complex = 0;
    int64_t singletons = 0, ti = 0, tv = 0, ins = 0, del = 0, refDepth = 0, altDepth = 0;
    // Comparing whole structs means that a count a case does not mention is still checked: it has
    // to be zero.
    bool operator==(const Counts&) const = default;
};

// Known and novel changes are added up, so ti, tv, ins and del tell the kind of change and not its
// split. The sample rows pass through the same function as the summary row.
Counts countsOf(const VCSummaryMetrics& m)
{
    return {m.totalSnps,
            m.numInDbSnp,
            m.filteredSnps,
            m.totalIndels,
            m.numInDbSnpIndels,
            m.filteredIndels,
            m.totalMultiallelicSnps,
            m.totalComplexIndels,
            m.numSingletons,
            m.knownTransitions + m.novelTransitions,
            m.knownTransversions + m.novelTransversions,
            m.knownInsertions + m.novelInsertions,
            m.knownDeletions + m.novelDeletions,
            m.refDepth,
            m.altDepth};
}

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Counts. Without it a failed comparison would show raw bytes.
void PrintTo(const Counts& c, std::ostream* os)
{
    *os << "snps " << c.snps << " known " << c.knownSnps << " filtered " << c.filteredSnps
        << " indels " << c.indels << " known " << c.knownIndels << " filtered " << c.filteredIndels
        << " multi " << c.multi << " complex " << c.complex << " singletons " << c.singletons
        << " ti/tv " << c.ti << "/" << c.tv << " ins/del " << c.ins << "/" << c.del << " AD "
        << c.refDepth << "/" << c.altDepth;
}

// Counts one data line (REF, ALT, FILTER, FORMAT and two samples) into a
// counter of two samples.
VCCounter countLine(const std::string& fields, bool knownSnp = false, bool knownIndel = false,
                    size_t samples = 2)
{
    // The caller's text starts at REF. Contig, position and ID are fixed, and whether a record is
    // known comes from the two flags passed to countRecord().
    std::string text = "c1\t100\t.\t" + fields;
    // parse() gets a writable buffer. The iterators of text stop before its terminator, so one is
    // appended by hand, and the buffer is declared ahead of ev to outlive it.
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    VCFCache::Event ev;
    // An ASSERT macro would not compile here, because it returns without a value and this function
    // returns a counter. A failed parse is reported and the counting still runs.
    EXPECT_EQ(ev.parse(line.data()), 0);
    VCCounter counter(samples);
    counter.countRecord(ev, knownSnp, knownIndel);
    return counter;
}

// One record with what it should add to the summary row and to both sample rows. The het and
// hom-var counts stand apart from Counts because they are compared for the samples and not for the
// summary.
struct Case {
    const char* what;
    std::string fields; // REF ALT QUAL FILTER INFO FORMAT S1 S2
    bool knownSnp, knownIndel;
    Counts summary, first, second;
    int64_t het1, homvar1, het2, homvar2;
};

class VCCountCases : public testing::TestWithParam<Case> {};

TEST_P(VCCountCases, CountsTheRecord)
{
    const Case& c = GetParam();
    VCCounter v = countLine(c.fields, c.knownSnp, c.knownIndel);
    EXPECT_EQ(countsOf(v.summary), c.summary) << c.what;
    EXPECT_EQ(countsOf(v.samples[0]), c.first) << c.what;
    EXPECT_EQ(countsOf(v.samples[1]), c.second) << c.what;
    EXPECT_EQ(v.samples[0].hetCount, c.het1) << c.what;
    EXPECT_EQ(v.samples[0].homvarCount, c.homvar1) << c.what;
    EXPECT_EQ(v.samples[1].hetCount, c.het2) << c.what;
    EXPECT_EQ(v.samples[1].homvarCount, c.homvar2) << c.what;
}

// Counts with one field set: snps, ti or tv, singletons, depths...
Counts snp(bool ti, int64_t singletons = 0, int64_t refDepth = 0, int64_t altDepth = 0,
           bool known = false)
{
    Counts c;
    c.snps = 1;
    // The flag is stored as 1 or 0. The conditional on the next line yields the chosen member
    // itself, so exactly one of ti and tv is set to 1.
    c.knownSnps = known;
    (ti ? c.ti : c.tv) = 1;
    c.singletons = singletons;
    c.refDepth = refDepth;
    c.altDepth = altDepth;
    return c;
}
Counts indel(bool insertion, int64_t singletons = 0, bool known = false)
{
    // Allele depths stay zero here, which fits the indel cases: their FORMAT has no AD.
    Counts c;
    c.indels = 1;
    c.knownIndels = known;
    (insertion ? c.ins : c.del) = 1;
    c.singletons = singletons;
    return c;
}
// The member pointer selects the one field to set. A call such as only(&Counts::multi) lands here,
// while one with an integer field takes the overload below.
Counts only(double Counts::*field, double v = 1)
{
    Counts c;
    c.*field = v;
    return c;
}
Counts only(int64_t Counts::*field, int64_t v = 1)
{
    Counts c;
    c.*field = v;
    return c;
}

// The rows show how samples feed the summary. With AD 10,5 on 0/1 and 9,0 on 0/0 the summary
// expects 10/5, so the hom-ref depths are left out. That lone het is a singleton, whereas 1/1
// beside a missing column is not. An AD of 99999999999 is expected as 2147483647. Tests are named
// by index because the descriptions hold spaces and punctuation, which test names may not contain.
INSTANTIATE_TEST_SUITE_P(
    Records, VCCountCases,
    testing::Values(
        Case{"SNP het and hom-ref: the first sample only, a singleton",
             "A\tG\t50\tPASS\t.\tGT:AD\t0/1:10,5\t0/0:9,0", false, false, snp(true, 1, 10, 5),
             snp(true, 1, 10, 5), Counts{}, 1, 0, 0, 0},
        Case{"known SNP, hom-var in both", "C\tA\t50\t.\t.\tGT\t1/1\t1|1", true, false,
             snp(false, 0, 0, 0, true), snp(false, 0, 0, 0, true), snp(false, 0, 0, 0, true), 0,
             1, 0, 1},
        Case{"AD of three values uses the first two", "A\tG\t50\tPASS\t.\tGT:AD\t0/1:10,5,3\t0/1:.",
             false, false, snp(true, 0, 10, 5), snp(true, 0, 10, 5), snp(true), 1, 0, 1, 0},
        Case{"AD values held to 32 bits", "A\tG\t50\tPASS\t.\tGT:AD\t0/1:99999999999,5\t0/0",
             false, false, snp(true, 1, 2147483647, 5), snp(true, 1, 2147483647, 5), Counts{}, 1, 0,
             0, 0},
        Case{"genotype numbers beyond 32 bits", "A\tG\t50\tPASS\t.\tGT\t0/99999999999\t1/1",
             false, false, snp(true), snp(true), snp(true), 1, 0, 0, 1},
        Case{"single AD value adds nothing", "A\tG\t50\tPASS\t.\tGT:AD\t0/1:7\t./.:.", false, false,
             snp(true, 1), snp(true, 1), Counts{}, 1, 0, 0, 0},
        Case{"transition test is case-sensitive", "a\tg\t50\tPASS\t.\tGT\t0/1\t0/0", false, false,
             snp(false, 1), snp(false, 1), Counts{}, 1, 0, 0, 0},
        Case{"only one of two ALTs carried: multi-allelic", "A\tC,T\t50\tPASS\t.\tGT\t0/1\t1/1",
             true, false, [] { Counts c = only(&Counts::multi); return c; }(),
             only(&Counts::multi), only(&Counts::multi), 1, 0, 0, 1},
        Case{"SNP and indel alleles carried: genotypes only", "A\tC,AT\t50\tPASS\t.\tGT\t1/2\t0/0",
             false, false, only(&Counts::singletons), only(&Counts::singletons), Counts{}, 1, 0, 0,
             0},
        Case{"simple deletion", "AT\tA\t50\tPASS\t.\tGT\t0/1\t1/1", false, false, indel(false),
             indel(false), indel(false), 1, 0, 0, 1},
        Case{"known simple insertion", "A\tATT\t50\tPASS\t.\tGT\t0/1\t0/0", false, true,
             indel(true, 1, true), indel(true, 1, true), Counts{}, 1, 0, 0, 0},
        Case{"multi-base substitution: genotypes only", "AT\tGC\t50\tPASS\t.\tGT\t0/1\t0/1", false,
             false, Counts{}, Counts{}, Counts{}, 1, 0, 1, 0},
        Case{"lengths 3 and 2: complex indel", "ATG\tAC\t50\tPASS\t.\tGT\t0/1\t0/0", false, true,
             [] { Counts c = only(&Counts::complex); c.singletons = 1; return c; }(),
             [] { Counts c = only(&Counts::complex); c.singletons = 1; return c; }(), Counts{}, 1,
             0, 0, 0},
        Case{"filtered SNP: filtered count only", "A\tG\t50\tLowQual\t.\tGT\t0/1\t0/0", true, false,
             only(&Counts::filteredSnps), only(&Counts::filteredSnps), Counts{}, 0, 0, 0, 0},
        Case{"filtered indel", "AT\tA\t50\tq10\t.\tGT\t1/1\t0/1", false, false,
             only(&Counts::filteredIndels), only(&Counts::filteredIndels),
             only(&Counts::filteredIndels), 0, 0, 0, 0},
        Case{"filtered multi-base substitution: nothing", "AT\tGC\t50\tq10\t.\tGT\t1/1\t0/1", false,
             false, Counts{}, Counts{}, Counts{}, 0, 0, 0, 0},
        Case{"haploid genotype: the summary only", "A\tG\t50\tPASS\t.\tGT\t1\t0/0", false, false,
             snp(true), Counts{}, Counts{}, 0, 0, 0, 0},
        Case{"all hom-ref: skipped", "A\tG\t50\tPASS\t.\tGT\t0/0\t0|0", false, false, Counts{},
             Counts{}, Counts{}, 0, 0, 0, 0},
        Case{"no GT: skipped", "A\tG\t50\tPASS\t.\tAD\t3,4\t5,6", false, false, Counts{}, Counts{},
             Counts{}, 0, 0, 0, 0},
        Case{"missing second sample column: no shift", "A\tG\t50\tPASS\t.\tGT\t1/1", false, false,
             snp(true), snp(true), Counts{}, 0, 1, 0, 0},
        Case{"0/. and lone dot are no calls", "A\tG\t50\tPASS\t.\tGT\t0/.\t.", false, false,
             Counts{}, Counts{}, Counts{}, 0, 0, 0, 0},
        Case{"symbolic allele: genotypes only", "A\t<DEL>\t50\tPASS\t.\tGT\t0/1\t0/0", false,
             false, only(&Counts::singletons), only(&Counts::singletons), Counts{}, 1, 0, 0, 0}),
    [](const testing::TestParamInfo<Case>& info) { return "r" + std::to_string(info.index); });

TEST(VCCount, AlleleClasses)
{
    // The bits of several ALTs are combined: G,AT against A is a SNP plus an indel. A dot or a
    // copy of REF gives no bit. The empty pair <> does not count as symbolic and falls to the
    // length rule, two characters against one.
    const struct {
        const char* ref;
        const char* alt;
        int bits;
    } cases[] = {
        {"A", "G", ALLELE_SNP},           {"A", ".", 0},
        {"A", "A", 0},                    {"AT", "A", ALLELE_INDEL},
        {"AT", "GC", ALLELE_MNP},         {"A", "<NON_REF>", ALLELE_SYMBOLIC},
        {"A", "G]c1:5]", ALLELE_SYMBOLIC}, {"A", "[c1:5[G", ALLELE_SYMBOLIC},
        {"A", ".AC.", ALLELE_SYMBOLIC},
        {"A", "G,AT", ALLELE_SNP | ALLELE_INDEL}, {"A", "<>", ALLELE_INDEL},
    };
    for (const auto& c : cases) {
        std::vector<AlleleText> alts;
        splitAlleles(c.alt, alts);
        EXPECT_EQ(classifyAlleles({c.ref, std::strlen(c.ref)}, alts), c.bits) << c.ref << " " << c.alt;
    }
}

TEST(VCCount, DerivedRatiosAndTheirFormat)
{
    VCDetailMetrics m;
    m.totalSnps = 3;
    m.numInDbSnp = 2;
    m.totalIndels = 4;
    m.numInDbSnpIndels = 1;
    // These give the known ratio 29/14 = 2.0714..., which the row prints as 2.07143. The novel
    // counts stay zero, and so does their ratio.
    m.knownTransitions = 29;
    m.knownTransversions = 14;
    m.refDepth = 1;
    m.altDepth = 0;
    m.hetCount = 5;
    m.totalMultiallelicSnps = 1234567;
    m.derive();
    // The novel counts are derived, 3 - 2 = 1 SNP and 4 - 1 = 3 indels, and the known shares are
    // 2/3 and 1/4. Numbers print with six significant digits, which turns 1234567 into
    // 1.23457e+06.
    EXPECT_EQ(m.row(), "3\t2\t1\t0\t0.666667\t2.07143\t0\t4\t3\t0\t0.25\t1\t0\t0\t1.23457e+06\t0\t0\t"
                       "0\t1\t0");
    // Five hets over no hom-vars give 0 rather than infinity.
    EXPECT_EQ(m.hetHomvarRatio, 0);
    m.homvarCount = 2;
    // Calling derive() again works the ratio out afresh from the changed count: 5/2 = 2.5.
    m.derive();
    EXPECT_EQ(m.hetHomvarRatio, 2.5);
    // Nothing to divide: zeros.
    VCSummaryMetrics z;
    z.derive();
    EXPECT_EQ(z.row(), "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
}

} // namespace
