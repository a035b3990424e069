// The contamination and germline filters and the two side tables they read.

#include "algo/onco/tnfilter/ContaminationGermlineFilters.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "base/Exception.h"
#include "base/log10_tables.h"
#include "readdata/VCFHeader.h"
#include "test_util.h"
#include "tnfilter_records.h"

using namespace tnfilter_test;

namespace {

// Checks the contamination and germline filters against small tables written to disk and against
// probabilities recomputed here in closed form. The fixture gives each test a scratch directory; a
// table's path goes to Context::make as a filter option, and the filter then rates records built
// by call(). An empty prediction means no opinion, which the tests keep apart from a prediction of
// 0. The closed forms read likelihoods and priors from the Context's own SomaticClustering, so
// they agree with a filter as long as both see the same model state.
constexpr double kLog10E = 0.4342944819032518;

// Each test gets its own instance, so SetUp and TearDown bracket one test and no table outlives
// it.
class SideTables : public testing::Test {
protected:
    void SetUp() override { dir_ = testutil::scratchDir("tn_tables"); }
    // The path goes through a shell, so it is quoted to stay one argument to rm -rf.
    void TearDown() override { std::system(("rm -rf " + testutil::quoted(dir_)).c_str()); }

    // Mode "w" truncates, so a loop may reuse one file name and each case still reads just its own
    // text. The returned path is what the filters take as their option and repeat in their error
    // messages.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return path;
    }

    std::string dir_;
};

double contaminationOf(Context& ctx, const std::string& table)
{
    // The filter lives until the function returns, and the rate is returned by value, so nothing
    // refers to it afterwards. The cast is unchecked and relies on the name "contamination"
    // creating this type.
    auto f = ctx.make("contamination", {{"contamination", table}});
    return static_cast<const ContaminationTNFilter&>(*f).contamination();
}

TEST_F(SideTables, ContaminationTable)
{
    struct Case {
        const char* what;
        const char* text;
        double want;
    };
    // The first line is skipped whatever it says, which is why a bare "h" serves as a header. A
    // row counts if it names TUMOR and has all three fields with a numeric rate; otherwise the
    // rate stays 0. Rates are clamped to 0..1, so 1.7 becomes 1 and -0.2 becomes 0.
    const Case cases[] = {
        {"header only", "sample\tcontamination\terror\n", 0.0},
        {"one row", "sample\tcontamination\terror\nTUMOR\t0.031\t0.002\n", 0.031},
        {"row without its error column", "sample\tcontamination\terror\nTUMOR\t0.031\n", 0.0},
        {"other sample", "sample\tcontamination\terror\nOTHER\t0.2\t0.01\n", 0.0},
        {"listed twice: the first stays", "h\nTUMOR\t0.05\t0.01\nTUMOR\t0.07\t0.01\n", 0.05},
        {"not a number", "h\nTUMOR\tx\t0.01\n", 0.0},
        {"no final newline", "h\nTUMOR\t0.25\t0.01", 0.25},
        {"above 1 is clamped", "h\nTUMOR\t1.7\t0.01\n", 1.0},
        {"below 0 is clamped", "h\nTUMOR\t-0.2\t0.01\n", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx;
        EXPECT_EQ(contaminationOf(ctx, write("c.tsv", c.text)), c.want);
    }
    Context ctx;
    // Without a table the rate is 0. The temporary filter lives to the end of the full expression,
    // long enough for the cast reference to be read.
    EXPECT_EQ(static_cast<const ContaminationTNFilter&>(*ctx.make("contamination")).contamination(), 0.0);
}

// The indel prior reads allele lengths as text: a symbolic ALT is as long as
// its name, not one base.
TEST_F(SideTables, ContaminationPriorTakesAllelesAsText)
{
    Context ctx;
    auto f = ctx.make("contamination",
                      {{"contamination", write("c.tsv", "sample\tcontamination\terror\nTUMOR\t0.05\t0.005\n")}});
    // Returns the value for the second ALT, the one that varies between calls; the first stays T.
    // The -1 lies outside the range of a probability and keeps p[1] from being read when the size
    // is wrong.
    const auto rate = [&](const char* alt) {
        auto r = call("C", alt, "POPAF=1,1", "GT:AD", "0/1:40,6,4");
        const TNPrediction p = f->predict(r->rec, "", 0);
        EXPECT_EQ(p.size(), 2u) << alt;
        return p.size() == 2 ? p[1] : -1.0;
    };
    const double symbolic = rate("T,<NON_REF>");
    EXPECT_EQ(symbolic, rate("T,CCCCCCCCC")); // nine bases, as "<NON_REF>" is nine characters
    // T,G is a plain substitution with a length change of 0, while nine characters against REF C
    // make a change of 8. A different result proves that the length reaches the prior at all.
    EXPECT_NE(symbolic, rate("T,G"));
}

TEST_F(SideTables, ContaminationTableErrors)
{
    Context ctx;
    const std::string missing = dir_ + "/none.tsv";
    // Catching one exact type is part of the check: a missing file is the caller's bad argument,
    // while the empty file below is a RuntimeError. Another exception type would leave the test
    // body and fail it.
    try {
        ctx.make("contamination", {{"contamination", missing}});
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ContaminationTNFilter: cannot open contamination file " + missing + ", No such file or directory");
    }
    const std::string empty = write("empty.tsv", "");
    try {
        ctx.make("contamination", {{"contamination", empty}});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "ContaminationTNFilter: Empty input contamination file " + empty);
    }
}

// The first line ties the table to a sample, the second names the columns. Both are needed before
// a data row in the tables that are meant to load.
const char kSegmentHeader[] = "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n";

TEST_F(SideTables, SegmentationTable)
{
    // The file's ranges are 1-based and closed, the segments 0-based and half-open: 100..200
    // becomes [99, 200), so the start drops by one and the end keeps its number. A fifth column is
    // ignored.
    const auto segments = GermlineTNFilter::readSegmentationTable(
        write("s.tsv", std::string(kSegmentHeader) + "chr1\t100\t200\t0.3\ncontig_7\t5\t9\t0.25\textra\n"), "TUMOR");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].contig, "chr1");
    EXPECT_EQ(segments[0].start, 99);
    EXPECT_EQ(segments[0].end, 200);
    EXPECT_EQ(segments[0].minorAlleleFraction, 0.3);
    // A contig whose name holds "contig" is data.
    EXPECT_EQ(segments[1].contig, "contig_7");
    EXPECT_EQ(segments[1].minorAlleleFraction, 0.25);

    // Headers without rows give an empty list and no error, unlike a file of zero bytes, which
    // throws.
    const auto headerOnly = GermlineTNFilter::readSegmentationTable(write("h.tsv", kSegmentHeader), "TUMOR");
    EXPECT_TRUE(headerOnly.empty());
}

TEST_F(SideTables, SegmentationTableErrors)
{
    struct Case {
        const char* what;
        const char* text;
        bool invalid; // else a RuntimeError
        std::string message; // after the path
    };
    // A table without its metadata line is reported as empty even though it holds a complete row.
    // The invalid cases split in two by message: a foreign sample has text after the path, an
    // incomplete row has none.
    const Case cases[] = {
        {"empty file", "", false, ""},
        {"no metadata line", "contig\tstart\tend\tminor_allele_fraction\nchr1\t1\t5\t0.4\n", false, ""},
        {"other sample", "#<METADATA>SAMPLE=NORMAL\n", true, " does not match tumor sample name."},
        {"three fields", "#<METADATA>SAMPLE=TUMOR\nchr1\t1\t5\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("bad.tsv", c.text);
        try {
            GermlineTNFilter::readSegmentationTable(path, "TUMOR");
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_TRUE(c.invalid);
            // An empty message selects the incomplete-line wording; the sample mismatch is the one
            // invalid case with a suffix.
            const std::string lead = c.message.empty() ? "GermlineTNFilter: Incomplete line in segmentation table file "
                                                       : "GermlineTNFilter: sample name in segmentation table file ";
            EXPECT_EQ(std::string(e.what()), lead + path + c.message);
        } catch (const RuntimeError& e) {
            EXPECT_FALSE(c.invalid);
            EXPECT_EQ(std::string(e.what()), "GermlineTNFilter: Empty segmentation table file " + path);
        }
    }
    EXPECT_THROW(GermlineTNFilter::readSegmentationTable(dir_ + "/none.tsv", "TUMOR"), InvalidArgument);
}

TEST_F(SideTables, SegmentCoversItsHalfOpenRange)
{
    Context ctx;
    auto f = ctx.make("germline", {{"tumor_segments",
                                    write("s.tsv", std::string(kSegmentHeader) + "chr1\t100\t200\t0.3\n")}});
    const auto& g = static_cast<const GermlineTNFilter&>(*f);
    struct Case {
        int pos1; // 1-based
        double want;
    };
    // Both edges from each side: 1-based 99 is 0-based 98, just before [99, 200), and 201 is 200,
    // just past it. Outside a segment the fraction falls back to 0.5, an even split of the two
    // haplotypes.
    for (const Case& c : {Case{99, 0.5}, Case{100, 0.3}, Case{200, 0.3}, Case{201, 0.5}}) {
        auto r = call("A", "T", "TLOD=5", "GT", "0/1", "0/0", c.pos1);
        EXPECT_EQ(g.segmentMinorAlleleFraction(r->rec), c.want) << c.pos1;
    }
    // A deletion starting before the segment overlaps it.
    auto del = call("ACGTA", "A", "TLOD=5", "GT", "0/1", "0/0", 97);
    // REF has five bases, so the record covers 97..101 and shares bases 100 and 101 with the
    // segment. Testing the start position alone would give 0.5 here.
    EXPECT_EQ(g.segmentMinorAlleleFraction(del->rec), 0.3);
}

// The germline probability in closed form, for one ALT allele.
double germlineClosedForm(SomaticClustering& model, double p, double nlod, int n, int k, double f, double m)
{
    // The chance of k alt reads in n for a heterozygous site, averaged over the alt lying on the
    // minor or the major haplotype. With m = 0.5 both terms are equal: n = 30, k = 10 gives
    // C(30,10) / 2^30, about 0.028. The coefficient is built from lgamma to avoid large
    // factorials.
    const double h = 0.5 * (std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1)) *
                            (std::pow(m, k) * std::pow(1 - m, n - k) + std::pow(1 - m, k) * std::pow(m, n - k)));
    const double l = std::exp(model.log_somatic_likelihood(k, n));
    const double pi = std::exp(model.log_somatic_prior(0));
    // Dividing by kLog10E turns a log10 value into a natural one, so the factor is 10^-nlod: NLOD
    // 2 gives 0.01 and a missing NLOD, passed as 0, gives 1. The heterozygous term is relative to
    // the somatic likelihood l; the homozygous term p * p joins from an allele fraction of 0.9
    // upwards, inclusive.
    const double g = (1 - pi) * std::exp(-nlod / kLog10E) * (2 * p * (1 - p) * h / l + (f >= 0.9 ? p * p : 0));
    const double s = pi * (1 - p) * (1 - p);
    // Undefined for p = 1 with f below 0.9, where g and s are both 0; the POPAF 0 case therefore
    // states its 1.0 literally.
    return g / (g + s);
}

TEST(GermlineTNFilter, Predict)
{
    Context ctx;
    SomaticClustering& model = ctx.model;
    auto f = ctx.make("germline");
    const char* fmt = "GT:AD:AF";
    struct Case {
        const char* what;
        const char* alt;
        const char* info;
        const char* tumor;
        double want; // -1: no opinion
    };
    // POPAF is a negative log10 frequency: 9.9 means about 1.3e-10 and is still rated, 10.5 means
    // about 3e-11 and is not.
    const double p99 = std::pow(10.0, -9.9);
    // The allele with the highest TLOD supplies the numbers. In the last two rows that is the
    // second ALT, so a POPAF or AD list that stops before it leaves nothing to rate.
    const Case cases[] = {
        {"POPAF 9.9 is rated", "T", "TLOD=6;POPAF=9.9;NLOD=2", "0/1:20,10:0.33",
         germlineClosedForm(model, p99, 2, 30, 10, 0.33, 0.5)},
        {"POPAF 10.5: no opinion", "T", "TLOD=6;POPAF=10.5;NLOD=2", "0/1:20,10:0.33", -1},
        {"POPAF 0 is germline", "T", "TLOD=6;POPAF=0", "0/1:20,10:0.33", 1.0},
        {"AF 0.9 adds the hom-alt term", "T", "TLOD=6;POPAF=1;NLOD=1", "0/1:3,27:0.9",
         germlineClosedForm(model, 0.1, 1, 30, 27, 0.9, 0.5)},
        {"AF 0.89 does not", "T", "TLOD=6;POPAF=1;NLOD=1", "0/1:3,27:0.89",
         germlineClosedForm(model, 0.1, 1, 30, 27, 0.89, 0.5)},
        {"no NLOD", "T", "TLOD=6;POPAF=2", "0/1:20,10:0.33", germlineClosedForm(model, 0.01, 0, 30, 10, 0.33, 0.5)},
        {"no TLOD", "T", "POPAF=2", "0/1:20,10:0.33", -1},
        {"no POPAF", "T", "TLOD=6", "0/1:20,10:0.33", -1},
        {"no depth", "T", "TLOD=6;POPAF=2", "0/1:0,0:0", -1},
        {"no AF", "T", "TLOD=6;POPAF=2", "0/1:20,10", -1},
        {"POPAF shorter than TLOD", "T,G", "TLOD=1,6;POPAF=2", "0/1:20,10,5:0.2,0.1", -1},
        {"AD shorter than needed", "T,G", "TLOD=1,6;POPAF=2,2", "0/1:20,10:0.2,0.1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call("A", c.alt, c.info, fmt, c.tumor);
        const TNPrediction got = f->predict(r->rec, "", 0);
        if (c.want < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), r->rec.alts.size());
        EXPECT_NEAR(got[0], c.want, 1e-9 * std::max(1.0, c.want));
        EXPECT_GE(got[0], 0.0);
        EXPECT_LE(got[0], 1.0);
    }
    // Two ALT alleles of equal TLOD: the first is used, both get its value.
    auto two = call("A", "T,G", "TLOD=5,5;POPAF=2,1", fmt, "0/1:20,10,2:0.3,0.06");
    const TNPrediction both = f->predict(two->rec, "", 0);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], both[1]);
    // Depth is the sum over all alleles, 20 + 10 + 2 = 32, while k is the first ALT's 10 and its
    // POPAF of 2 gives 0.01.
    EXPECT_NEAR(both[0], germlineClosedForm(model, 0.01, 0, 32, 10, 0.3, 0.5), 1e-9);
}

TEST(GermlineTNFilter, AnnotatesGermq)
{
    Context ctx;
    auto f = ctx.make("germline");
    struct Case {
        const char* info;
        TNPrediction prediction;
        const char* want; // null: not written
    };
    // GERMQ is -10 * log10 of the prediction, kept within 1 and 93: 1e-3 gives 30, 1.0 would give
    // 0 and is raised to 1, 0.0 would be infinite and is capped. No prediction counts as 0.
    // Without TLOD or POPAF the field is left out, whatever the prediction.
    const Case cases[] = {
        {"TLOD=5;POPAF=3", {1e-3}, "30"},
        {"TLOD=5;POPAF=3", {1.0}, "1"},
        {"TLOD=5;POPAF=3", {0.0}, "93"},
        {"TLOD=5;POPAF=3", {}, "93"},
        {"TLOD=5", {0.5}, nullptr},
        {"POPAF=3", {0.5}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        auto r = call("A", "T", c.info);
        f->annotate(r->rec, c.prediction, nullptr, 0.5);
        const auto it = r->rec.info.find("GERMQ");
        if (!c.want) {
            EXPECT_EQ(it, r->rec.info.end());
            continue;
        }
        ASSERT_NE(it, r->rec.info.end());
        ASSERT_EQ(it->second.size(), 1u);
        EXPECT_EQ(it->second[0], c.want);
    }
    VCFHeader h;
    f->addHeader(h);
    const std::string text = h.text();
    EXPECT_NE(text.find("##FILTER=<ID=germline,Description=\"Evidence indicates this site is germline, not "
                        "somatic\">"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("##INFO=<ID=GERMQ,Number=1,Type=Integer,Description=\"Phred-scaled quality that alt "
                        "alleles are not germline variants\">"),
              std::string::npos)
        << text;
}

// The contamination filter's value in closed form.
double contaminationClosedForm(SomaticClustering& model, double c, int d, int k, double popaf, int indel = 0)
{
    // Computed in log space. It needs p strictly between 0 and 1, since log(0) or log1p(-1) times
    // a zero count is NaN.
    auto binom = [&](double p) {
        return std::exp(std::lgamma(d + 1) - std::lgamma(k + 1) - std::lgamma(d - k + 1) + k * std::log(p) +
                        (d - k) * std::log1p(-p));
    };
    const double f = std::pow(10.0, -popaf);
    // One contaminating person: homozygous carriers add alt reads at rate c, heterozygous ones at
    // c / 2. For c = 0.05, POPAF 0.5 and 5 of 100 reads this is about 0.047, against 0.016 for
    // many.
    const double single = std::log(binom(c) * f * f + binom(c / 2) * 2 * f * (1 - f));
    // Many contaminating people pooled, whose alt reads come at rate c * f. This one wins without
    // alt reads: at POPAF 1 and depth 100 it is 0.995^100, about 0.61, against 0.014 for a single
    // person.
    const double many = std::log(binom(c * f));
    const double odds = model.log_somatic_likelihood(k, d) - std::max(single, many);
    return SomaticClustering::error_posterior(odds, model.log_somatic_prior(indel));
}

TEST_F(SideTables, ContaminationPredict)
{
    Context ctx;
    SomaticClustering& model = ctx.model;
    const std::string table = write("c.tsv", "sample\tcontamination\terror\nTUMOR\t0.05\t0.01\n");
    auto f = ctx.make("contamination", {{"contamination", table}});
    struct Case {
        const char* what;
        const char* alt;
        const char* info;
        const char* tumor;
        TNPrediction want;
        bool exact = false;
    };
    // Each ALT is rated on its own count over the shared depth, so 90,6,4 gives 6 of 100 and 4 of
    // 100. A missing AD yields 0 for the allele, but a list of the wrong length yields no opinion
    // at all.
    const Case cases[] = {
        {"common allele at a low fraction", "T", "POPAF=0.5", "0/1:95,5",
         {contaminationClosedForm(model, 0.05, 100, 5, 0.5)}},
        {"rare allele", "T", "POPAF=4", "0/1:95,5", {contaminationClosedForm(model, 0.05, 100, 5, 4)}},
        {"no alt reads", "T", "POPAF=1", "0/1:100,0", {contaminationClosedForm(model, 0.05, 100, 0, 1)}},
        {"two alleles", "T,G", "POPAF=1,3", "0/1:90,6,4",
         {contaminationClosedForm(model, 0.05, 100, 6, 1), contaminationClosedForm(model, 0.05, 100, 4, 3)}},
        // Without POPAF the frequency tends to 0: alt reads cannot be a
        // contaminant's, and no alt read leaves the somatic odds alone.
        {"no POPAF, alt reads", "T", "TLOD=5", "0/1:95,5", {0.0}, true},
        {"no POPAF, no alt read", "T", "TLOD=5", "0/1:100,0",
         {SomaticClustering::error_posterior(model.log_somatic_likelihood(0, 100), model.log_somatic_prior(0))},
         true},
        {"no AD", "T", "POPAF=1", "0/1", {0.0}, true},
        {"AD of the wrong length", "T", "POPAF=1", "0/1:95", {}, true},
        {"POPAF too short", "T,G", "POPAF=1", "0/1:90,6,4", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A tumor column without a colon holds the genotype alone, so FORMAT must drop AD to match
        // it.
        auto r = call("A", c.alt, c.info, std::string(c.tumor).find(':') == std::string::npos ? "GT" : "GT:AD",
                      c.tumor);
        const TNPrediction got = f->predict(r->rec, "", 0);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_GE(got[i], 0.0);
            EXPECT_LE(got[i], 1.0);
            if (c.exact)
                EXPECT_EQ(got[i], c.want[i]);
            else
                EXPECT_NEAR(got[i], c.want[i], 1e-9);
        }
    }

    // Below 1e-10 the filter has no opinion.
    auto tiny = ctx.make("contamination", {{"contamination", write("t.tsv", "h\nTUMOR\t1e-11\t0\n")}});
    auto r = call("A", "T", "POPAF=1", "GT:AD", "0/1:95,5");
    EXPECT_TRUE(tiny->predict(r->rec, "", 0).empty());
    // Without a table the rate is 0, which also lies below the cutoff.
    EXPECT_TRUE(ctx.make("contamination")->predict(r->rec, "", 0).empty());
    // A contamination of 1 (clamped) still gives probabilities.
    auto whole = ctx.make("contamination", {{"contamination", write("w.tsv", "h\nTUMOR\t3\t0\n")}});
    // No REF reads at a rate of 1 is the worst case: the plain binomial would multiply 0 by log(0)
    // and turn into NaN.
    auto all = call("A", "T", "POPAF=0.1", "GT:AD", "0/1:0,40");
    const TNPrediction p = whole->predict(all->rec, "", 0);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(std::isnan(p[0]));
}

TEST_F(SideTables, ContaminationClonesMergeTheirPriors)
{
    Context ctx;
    auto f = ctx.make("contamination", {{"contamination", write("c.tsv", "h\nTUMOR\t0.05\t0\n")}});
    std::unique_ptr<TNFilter> clone(f->clone());
    // An insertion of a length the model has no prior for: the clone's own
    // model remembers it, and merge hands it to the created filter's model.
    auto r = call("A", "ACGTACGTACGTACGTACGTACGTACGT", "POPAF=1", "GT:AD", "0/1:95,5");
    // The ALT has 28 bases against one in REF, so the cached key is the length change, 27. It must
    // be absent at first, or the later checks would prove nothing.
    ASSERT_EQ(ctx.model.log_priors.count(27), 0u);
    EXPECT_EQ(clone->predict(r->rec, "", 0).size(), 1u);
    // Predicting on the clone leaves the created filter's model untouched; the new prior arrives
    // there through merge.
    EXPECT_EQ(ctx.model.log_priors.count(27), 0u);
    f->merge(*clone);
    EXPECT_EQ(ctx.model.log_priors.count(27), 1u);
}

} // namespace
