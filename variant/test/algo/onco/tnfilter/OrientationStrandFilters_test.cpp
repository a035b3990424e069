// The panel-of-normals, read-orientation and model-based strand-bias filters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/trinucleotide_contexts.h"
#include "algo/onco/tnfilter/StrandBiasTNFilter.h"
#include "base/Exception.h"
#include "base/log10_tables.h"
#include "driver/run_process.h"
#include "test_util.h"
#include "tnfilter_records.h"

using namespace tnfilter_test;

namespace {

// Checks three artifact filters: the panel-of-normals flag, the read-orientation filter and the
// strand-bias filter. For orientation, a prior table is written to disk and loaded both by the
// filter and by a model held in the fixture, and the two answers must be identical. For strand
// bias, the expected values come from the three-way model written out in strandModel. The last
// test follows the learning cycle: records go to clones through learn, merge gathers the clones in
// the main filter, and endPass then fits the parameters.
constexpr double kLog10E = 0.4342944819032518;

TEST(PanelOfNormalsFilter, PonFlag)
{
    Context c;
    auto f = c.make("panel_of_normals");
    auto pon = call("A", "T,<NON_REF>", "TLOD=5,1;PON", "GT", "0/1", "0/0");
    // The flag belongs to the site, so both ALT alleles get 1.0, the symbolic one included.
    EXPECT_EQ(f->predict(pon->rec, "", 0), (TNPrediction{1.0, 1.0}));
    EXPECT_EQ(f->siteFilters({1.0, 1.0}, 0.5).at("panel_of_normals"), 1.0);
    auto plain = call("A", "T", "TLOD=5", "GT", "0/1", "0/0");
    const TNPrediction none = f->predict(plain->rec, "", 0);
    EXPECT_TRUE(none.empty());
    // An empty prediction yields no entry at all rather than one of 0.
    EXPECT_TRUE(f->siteFilters(none, 0.5).empty());
    EXPECT_EQ(f->errorType(1.0), Artifact);
}

// A prior table of every upper-case context: artifacts of the middle base 0,
// F1R2 G>T (and, on the other strand, F2R1 C>A) likely, the rest flat.
std::string writePriors(const std::string& dir, const std::string& sample, const std::string& skip = "")
{
    // The name is fixed, so a second call in the same directory replaces the first table.
    const std::string path = dir + "/priors.tsv";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "#<METADATA>SAMPLE=%s\ncontext\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\t"
                    "f2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\t"
                    "num_alt_examples\n",
                 sample.c_str());
    // The skipped context stays out of the table, which lets a test ask for one that has no
    // priors.
    for (const std::string& c : allContexts()) {
        if (c == skip)
            continue;
        // Indices follow the header's columns: 0..3 are F1R2 artifacts to A, C, G, T, 4..7 the
        // same for F2R1, then hom_ref, germline_het, somatic_het and hom_var.
        double p[12];
        for (double& v : p)
            v = 0.001;
        p[8] = 0.98;
        // An artifact cannot turn a base into itself. For AGC the middle G has code 2, so entries
        // 2 and 6 become 0.
        const int r = baseCode(c[1]);
        p[r] = p[r + 4] = 0;
        if (c[1] == 'G')
            p[3] = 0.01;
        if (c[1] == 'C')
            p[4] = 0.01;
        std::fprintf(f, "%s\t%s", c.c_str(), reverseComplement(c).c_str());
        for (double v : p)
            std::fprintf(f, "\t%g", v);
        std::fprintf(f, "\t10\t1\n");
    }
    std::fclose(f);
    return path;
}

class OrientationFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("orientation_filter");
        path_ = writePriors(dir_, "TUMOR", "CGT");
        // Loads the very file the filters get, so expected() and the filter work from equal
        // priors. The table is read before the distributions are set up, and CGT is missing from
        // it.
        model_.readPriorTable(path_, "TUMOR");
        model_.initDistributions();
    }
    void TearDown() override { testutil::shellOut("rm -rf " + testutil::quoted(dir_)); }

    // The filter's answer for one base: the larger orientation posterior.
    double expected(const std::string& context, char alt, int d, int e, int refReads) const
    {
        // d and e are the ALT reads in F1R2 and F2R1 orientation; the depth passed on is REF plus
        // this one ALT, leaving out reads of other alleles.
        const StateValues p = model_.logPosteriors(context, alt, d + e, d, refReads + d + e, true);
        return std::max(p[static_cast<size_t>(OrientationBiasModel::f1r2StateIndex(alt))],
                        p[static_cast<size_t>(OrientationBiasModel::f2r1StateIndex(alt))]);
    }

    std::string dir_, path_;
    OrientationBiasModel model_;
};

TEST_F(OrientationFilterTest, Predictions)
{
    Context c;
    auto f = c.make("orientation", {{"orientation_priors", path_}});
    // Record chr1:1000 (0-based 999); the window starts at 990.
    const int64_t s = 990;
    auto window = [](const std::string& around) { // bases 998, 999, 1000, 1001
        // With the window starting at 990, eight filler bases cover 990..997 and the four given
        // ones land on 998..1001. The second of them is thus the record's base at 999, with its
        // neighbours on both sides.
        return std::string(8, 'A') + around + std::string(8, 'A');
    };
    const std::string fmt = "GT:F1R2:F2R1";
    // REF reads add up over both orientations of the tumor, 10 + 10. The normal also carries
    // counts in these records, and they stay out.
    const double gt = expected("AGC", 'T', 6, 0, 20);
    struct Row {
        const char* what;
        std::string ref, alt, info, tumor, bases;
        TNPrediction want;
    };
    // Two kinds of nothing are kept apart: an N in the context or as ALT gives 0, whereas a
    // context without priors, a length change or a missing input gives no opinion. With TLOD 3,10
    // the T allele is used, and the C allele's reads do not enter its depth.
    const std::vector<Row> rows = {
        {"G>T on F1R2 reads", "G", "T", "TLOD=10", "0/1:10,6:10,0", window("AGCA"), {gt}},
        {"every ALT gets the strongest's", "G", "C,T", "TLOD=3,10", "0/1:10,1,6:10,1,0", window("AGCA"),
         {gt, gt}},
        {"N beside the base", "G", "T", "TLOD=10", "0/1:10,6:10,0", window("NGCA"), {0.0}},
        {"context not in the table", "G", "A", "TLOD=10", "0/1:10,6:10,0", window("CGTA"), {}},
        {"lower-case reference", "G", "T", "TLOD=10", "0/1:10,6:10,0", window("aGCA"), {}},
        {"ALT base N", "G", "N", "TLOD=10", "0/1:10,6:10,0", window("AGCA"), {0.0}},
        {"deletion", "GC", "G", "TLOD=10", "0/1:10,6:10,0", window("AGCA"), {}},
        {"insertion", "G", "GT", "TLOD=10", "0/1:10,6:10,0", window("AGCA"), {}},
        {"symbolic", "G", "<NON_REF>", "TLOD=10", "0/1:10,6:10,0", window("AGCA"), {}},
        {"ALT equal to REF", "G", "G", "TLOD=10", "0/1:10,6:10,0", window("AGCA"), {}},
        {"no TLOD", "G", "T", "DP=5", "0/1:10,6:10,0", window("AGCA"), {}},
        {"F2R1 list too short", "G", "T", "TLOD=10", "0/1:10,6:10", window("AGCA"), {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto rec = call(r.ref, r.alt, r.info, fmt, r.tumor, "0/0:10,0:10,0");
        EXPECT_EQ(f->predict(rec->rec, r.bases, s), r.want);
    }
    // A two-base substitution whose second base is the window's last: the
    // first base alone is rated.
    {
        const std::string bases = std::string(8, 'A') + "AGC"; // ends at 1000
        auto mnp = call("GC", "TA", "TLOD=10", fmt, "0/1:10,6:10,0", "0/0:10,0:10,0");
        EXPECT_EQ(f->predict(mnp->rec, bases, s), TNPrediction{gt});
        auto snv = call("G", "T", "TLOD=10", fmt, "0/1:10,6:10,0", "0/0:10,0:10,0");
        EXPECT_EQ(f->predict(snv->rec, bases, s), TNPrediction{gt});
    }
    // Both bases of an MNP: the larger of the two.
    {
        auto mnp = call("GC", "TA", "TLOD=10", fmt, "0/1:10,0:10,6", "0/0:10,0:10,0");
        // The same six F2R1 reads are rated for G>T in AGC and for C>A in GCA. The table makes
        // F2R1 C>A ten times likelier a priori than F2R1 G>T, 0.01 against 0.001, so rating the
        // first base alone would not do.
        const double want = std::max(expected("AGC", 'T', 0, 6, 20), expected("GCA", 'A', 0, 6, 20));
        EXPECT_EQ(f->predict(mnp->rec, window("AGCA"), s), TNPrediction{want});
    }
}

TEST_F(OrientationFilterTest, RoqAndHeader)
{
    Context c;
    auto f = c.make("orientation", {{"orientation_priors", path_}});
    struct Case {
        TNPrediction p;
        const char* want;
    };
    // ROQ is -10 * log10 of the prediction as a whole number: 0.5 gives 3.01, written as 3. It is
    // kept within 1 and 93, and an empty prediction gives the top value.
    for (const Case& k : {Case{{0.5}, "3"}, Case{{1e-4}, "40"}, Case{{}, "93"}, Case{{1.0}, "1"}}) {
        auto r = call("G", "T", "TLOD=10", "GT", "0/1", "0/0");
        f->annotate(r->rec, k.p, nullptr, 0.5);
        EXPECT_EQ(r->rec.info.at("ROQ"), VCFRecord::Values{k.want});
    }
    auto none = c.make("orientation");
    // Only a filter with a table makes the engine read the window's bases.
    EXPECT_TRUE(f->readsReference());
    EXPECT_TRUE(std::unique_ptr<TNFilter>(f->clone())->readsReference());
    EXPECT_FALSE(none->readsReference());
    auto r = call("G", "T", "TLOD=10", "GT:F1R2:F2R1", "0/1:10,6:10,0", "0/0");
    // Without a table the filter neither predicts nor writes ROQ, though it still declares its
    // FILTER and INFO lines below.
    EXPECT_TRUE(none->predict(r->rec, "AAAAAAAAAGCAAAA", 990).empty());
    none->annotate(r->rec, {0.5}, nullptr, 0.5);
    EXPECT_EQ(r->rec.info.count("ROQ"), 0u);
    VCFHeader h;
    none->addHeader(h);
    EXPECT_NE(h.text().find("##FILTER=<ID=orientation,Description=\"Orientation bias detected by the "
                            "orientation bias mixture model\">"),
              std::string::npos);
    EXPECT_NE(h.text().find("##INFO=<ID=ROQ,Number=1,Type=Float,Description=\"Phred-scaled qualities "
                            "that alt allele are not due to read orientation artifact\">"),
              std::string::npos);
}

TEST_F(OrientationFilterTest, ForeignTableStopsTheFilter)
{
    Context c;
    // This overwrites the fixture's own table with one for another sample. The mismatch must
    // surface when the filter is made, before a record is rated.
    const std::string other = writePriors(dir_, "SOMEONE");
    EXPECT_THROW(c.make("orientation", {{"orientation_priors", other}}), InvalidArgument);
    EXPECT_THROW(c.make("orientation", {{"orientation_priors", dir_ + "/none.tsv"}}), InvalidArgument);
}

// The probabilities of the strand model as written out, for an error
// component of the given shape.
std::pair<double, double> strandModel(int f, int r, int kf, int kr, double errorBeta, double prior = 0.001,
                                      double alpha = 1, double beta = 20)
{
    // Three beta-binomials over the ALT fraction: a for a strand with the artifact (mean 1/21 by
    // default), e for a strand with just sequencing errors, u flat for a real allele.
    const BetaBinomial a(alpha, beta), e(1, errorBeta), u(1, 1);
    // The first two entries put the artifact on the forward or the reverse strand, each with half
    // the prior. The third draws all ALT reads from the pooled depth and then multiplies by the
    // chance of their split over the strands: 1 and 6 of 20 and 20 gives 20 * 38760 / 18643560,
    // about 0.042. kLog10E turns logProb's natural logs into log10, which the coefficients already
    // are.
    double x[3] = {
        std::log10(prior / 2) + kLog10E * (a.logProb(f, kf) + e.logProb(r, kr)),
        std::log10(prior / 2) + kLog10E * (e.logProb(f, kf) + a.logProb(r, kr)),
        std::log10(1 - prior) + kLog10E * u.logProb(f + r, kf + kr) + log10_binomial_coeff(f, kf) +
            log10_binomial_coeff(r, kr) - log10_binomial_coeff(f + r, kf + kr)};
    normalize_log10(x, false);
    return {x[0], x[1]};
}

TEST(StrandBiasFilter, Predictions)
{
    Context c;
    auto f = c.make("strand_bias");
    {
        auto r = call("A", "T", "AS_SB_TABLE=10,10|0,5", "GT", "0/1", "0/0");
        const TNPrediction p = f->predict(r->rec, "", 0);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_NEAR(p[0], 0.0014038, 5e-7);
        const auto probs = static_cast<StrandBiasTNFilter&>(*f).strandRecords(r->rec);
        // No ALT read lies on the forward strand, so an artifact there is all but ruled out and
        // the prediction comes from the reverse strand.
        EXPECT_NEAR(probs[0].forwardArtifactProb, 5.1e-11, 1e-12);
        // Strand totals include ALT reads: 10 + 0 forward and 10 + 5 reverse.
        EXPECT_EQ(probs[0].forwardTotal, 10);
        EXPECT_EQ(probs[0].reverseTotal, 15);
    }
    // The table 19,14|1,6 gives totals of 19 + 1 and 14 + 6, hence 20 and 20. The two differ in
    // the error component alone, whose beta depends on the deletion's length.
    const auto del3 = strandModel(20, 20, 1, 6, 50000), del2 = strandModel(20, 20, 1, 6, 5000);
    struct Row {
        const char* what;
        const char* ref;
        const char* alt;
        const char* table;
        TNPrediction want;
    };
    // An allele without ALT reads, a 5-base deletion and a symbolic allele each get 0. The
    // symbolic allele's 50,50 must not raise the totals of 20. A table with a missing group or
    // number gives no opinion.
    const std::vector<Row> rows = {
        {"no alt reads", "A", "T", "AS_SB_TABLE=10,10|0,0", {0.0}},
        {"5-base deletion", "ACCCCC", "A", "AS_SB_TABLE=19,14|1,6", {0.0}},
        {"3-base deletion", "ACCC", "A", "AS_SB_TABLE=19,14|1,6", {del3.first + del3.second}},
        {"2-base deletion", "ACC", "A", "AS_SB_TABLE=19,14|1,6", {del2.first + del2.second}},
        {"symbolic allele out of the totals", "ACC", "A,<NON_REF>", "AS_SB_TABLE=19,14|1,6|50,50",
         {del2.first + del2.second, 0.0}},
        {"table split at commas", "ACC", "A", "AS_SB_TABLE=19,14|1,6", {del2.first + del2.second}},
        {"no table", "A", "T", "TLOD=3", {}},
        {"one group", "A", "T", "AS_SB_TABLE=10,10", {}},
        {"a group of one number", "A", "T", "AS_SB_TABLE=10,10|5", {}},
        {"REF group of one number", "A", "T", "AS_SB_TABLE=10|0,5", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = call(row.ref, row.alt, row.table, "GT", "0/1", "0/0");
        const TNPrediction p = f->predict(r->rec, "", 0);
        ASSERT_EQ(p.size(), row.want.size());
        for (size_t i = 0; i < p.size(); ++i)
            EXPECT_NEAR(p[i], row.want[i], 1e-15);
    }
}

TEST(StrandBiasFilter, EndPass)
{
    Context c;
    std::unique_ptr<TNFilter> f = c.make("strand_bias");
    auto& sb = static_cast<StrandBiasTNFilter&>(*f);
    // Nothing above the learning threshold: the prior still moves, the mean
    // stays at the pseudo-counts' 1/21.
    auto zero = call("A", "T", "AS_SB_TABLE=10,10|0,0", "GT", "0/1", "0/0");
    auto weak = call("A", "T", "AS_SB_TABLE=10,10|5,5", "GT", "0/1", "0/0", 1200);
    // Taken before endPass, which changes the prior that predict uses.
    const double p = f->predict(weak->rec, "", 0)[0];
    f->learn(zero->rec, {}, {}, {});
    f->learn(weak->rec, {}, {}, {});
    f->endPass();
    // Neither record adds to the numerator, which stays at 1. In the denominator the record
    // without ALT reads adds 1 and the weak one 1 - p, so with p near 0 the prior is close to
    // 1/1003.
    EXPECT_DOUBLE_EQ(sb.artifactPrior, 1 / ((1 + (1 - p)) + 1001));
    EXPECT_NEAR(sb.artifactBeta / sb.artifactAlpha, 20.0, 1e-9);

    // Clones folded in either order fit the same model.
    std::vector<std::unique_ptr<Line>> lines;
    // ALT reads number 10 to 16 and all lie on the forward strand, a clear artifact in each of the
    // 40 records.
    for (int i = 0; i < 40; ++i)
        lines.push_back(call("A", "T", "AS_SB_TABLE=30,30|" + std::to_string(i % 7 + 10) + ",0", "GT", "0/1",
                             "0/0", 1000 + i));
    // A learning pass's predictToLearn answers as predict and hands its
    // records to the learn that follows.
    auto fit = [&](bool reversed, bool predictFirst = false) {
        std::unique_ptr<TNFilter> main = c.make("strand_bias");
        std::unique_ptr<TNFilter> a(main->clone()), b(main->clone());
        for (size_t i = 0; i < lines.size(); ++i) {
            // The shares are uneven on purpose of the modulus: b gets the 14 multiples of three, a
            // the other 26, so the merge order makes a real difference to the order of the
            // records.
            TNFilter& to = *(i % 3 ? a : b);
            if (predictFirst) {
                EXPECT_EQ(to.predictToLearn(lines[i]->rec, "", 0), to.predict(lines[i]->rec, "", 0));
            }
            to.learn(lines[i]->rec, {}, {}, {});
        }
        main->merge(reversed ? *b : *a);
        main->merge(reversed ? *a : *b);
        // Fitting must come after both merges, because the main filter learned nothing itself and
        // has just what the clones hand over.
        main->endPass();
        const auto& s = static_cast<StrandBiasTNFilter&>(*main);
        return std::vector<double>{s.artifactPrior, s.artifactAlpha, s.artifactBeta};
    };
    const std::vector<double> one = fit(false), two = fit(true);
    // Exact equality, with no tolerance: even the rounding of the sums must not depend on the
    // merge order.
    EXPECT_EQ(one, two);
    EXPECT_EQ(fit(false, true), one);
    // Forty records without artifacts would give 1 / (1001 + 40); the bound is twice that.
    EXPECT_GT(one[0], 2.0 / 1041); // above what records without artifacts give
}

} // namespace
