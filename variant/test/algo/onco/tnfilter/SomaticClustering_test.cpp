/*
 * Exercises the somatic clustering model by writing straight into its data, counters, priors and
 * clusters, then calling one operation and comparing the state it leaves. Records come in through
 * accumulate, or datums are planted in the data map by contig and zero-based position; merge joins
 * partial models, and fit turns the datums into cluster shapes, weights and priors and empties the
 * map. Tests that call add_clusters, em_step or compute_af_quantiles without fit must set
 * contig_order first, since those steps walk the contigs it names. Expected values come from
 * closed forms, from hand-worked numbers, or from a second copy of the model taken before the fit,
 * often compared for exact equality.
 */
#include "algo/onco/tnfilter/SomaticClustering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/Contig.h"
#include "readdata/VCFRecord.h"

namespace {

// This is log10(e), so dividing a base-10 log by it gives the natural log: a TLOD of 6.0 becomes
// 6.0 / 0.43429 = 13.8155, which is ln(1e6).
constexpr double kLog10E = 0.4342944819032518;

// Catches what write_parameters prints to a FILE in a memory buffer, so the tests read the same
// text that a statistics file would get.
std::string parameters(const SomaticClustering& model)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    model.write_parameters(f);
    // The stream must be closed before buf and size are read, because open_memstream brings them
    // up to date only on a flush or close. The buffer then belongs to the caller, hence the free
    // after the copy.
    fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}

// Splits at each newline and leaves the newline out. Text after the last newline is dropped, so
// "a\nb" gives only "a"; a final parameter line without its newline would show up as a missing
// line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// A record of one tumor sample "T" at chr1:100; ALT texts in angle brackets
// become symbolic alleles. Keeps the allele texts alive with the record.
struct Record {
    std::string refText;
    std::vector<std::string> altTexts;
    VCFRecord rec;

    Record(const std::string& ref, std::vector<std::string> alts, VCFRecord::Values tlod,
           VCFRecord::Values ad, const std::string& contig = "chr1", int pos1 = 100)
        : refText(ref), altTexts(std::move(alts))
    {
        // Positions are given one-based as in a VCF and stored zero-based, so the default of 100
        // becomes 99. That is why the tests look for their datums at chr1:99.
        rec.contig = contig;
        rec.position = pos1 - 1;
        rec.ref = refText.c_str();
        rec.refLength = static_cast<int32_t>(refText.size());
        // The loop takes c_str() pointers from altTexts, which is complete by now. Changing or
        // growing that vector afterwards could leave such pointers dangling.
        for (const std::string& a : altTexts) {
            VCFRecord::Allele al;
            // An ALT text must not be empty, since front() has no meaning on an empty string. A
            // symbolic allele gets length 1 whatever its text, so "<NON_REF>" does not look like a
            // nine-base insertion.
            if (a.front() == '<') {
                al.bases = lookupSymbolicAllele(a.c_str(), a.size());
                al.length = 1;
            } else {
                al.bases = a.c_str();
                al.length = static_cast<int32_t>(a.size());
            }
            rec.alts.push_back(al);
        }
        // An empty list leaves the key out altogether instead of storing an empty value; the "no
        // TLOD" and "no AD" cases depend on this. GT is set regardless, so sample T exists in the
        // record even without AD.
        if (!tlod.empty())
            rec.info["TLOD"] = std::move(tlod);
        rec.format["T"]["GT"] = {"0/1"};
        if (!ad.empty())
            rec.format["T"]["AD"] = std::move(ad);
    }
};

// Looks up with find, so asking for a missing site adds nothing to the map. The result is a
// reference into the model and must not be used after the data is cleared, as fit does; a missing
// contig or position gives a shared empty vector.
const std::vector<SomaticDatum>& site(const SomaticClustering& m, const std::string& contig,
                                      uint32_t pos)
{
    static const std::vector<SomaticDatum> none;
    auto c = m.data.find(contig);
    if (c == m.data.end())
        return none;
    auto p = c->second.find(pos);
    return p == c->second.end() ? none : p->second;
}

std::vector<Contig> contigs(std::initializer_list<const char*> names)
{
    // The order of the names matters: fit takes it over as contig_order, the order in which the
    // data is walked.
    std::vector<Contig> out;
    for (const char* n : names)
        out.push_back(Contig{n, 0, 1000000});
    return out;
}

// A fixed 64-bit LCG: the same draws on every platform.
struct Draws {
    uint64_t x;
    double uniform()
    {
        // Unsigned overflow wraps modulo 2^64, which is the modulus of the generator. The shift
        // drops the 11 lowest bits, the weakest ones of such a generator, and the remaining 53
        // fill a double exactly, so the result lies in [0, 1) and cannot round up to 1.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(x >> 11) * 0x1p-53;
    }
    int binomial(int n, double p)
    {
        // Counts successes in n separate trials and so uses exactly n draws. The result lies in
        // 0..n, and later draws from the same seed do not shift with the value of p.
        int k = 0;
        for (int i = 0; i < n; ++i)
            k += uniform() < p;
        return k;
    }
};

// Takes the TLOD in base 10, as a VCF has it, and stores the natural log: the default 20 becomes
// about 46.05. The artifact and non-somatic probabilities keep the defaults of SomaticDatum, so a
// test that needs them sets them afterwards.
SomaticDatum datum(int k, int n, double tlod = 20.0, int indel = 0)
{
    SomaticDatum d;
    d.alt_count = k;
    d.depth = n;
    d.tumor_log_odds = tlod / kLog10E;
    d.indel_length = indel;
    return d;
}

// 300 candidates around allele fraction 0.3 and 100 spread evenly over
// (0, 1), at depth 100, one per position from `first` in steps of `stride`.
void addPeakedData(SomaticClustering& m, const std::string& contig, uint32_t first,
                   uint32_t stride, uint64_t seed)
{
    // The position runs on through both loops, so one call fills 400 distinct positions: first 1
    // and stride 2 give 1, 3, ..., 799. Datums are appended, so a second call over the same
    // positions without a fit in between would stack two at each.
    Draws r{seed};
    uint32_t pos = first;
    // A draw of zero is raised to one, so that each candidate has at least one supporting read.
    for (int i = 0; i < 300; ++i, pos += stride)
        m.data[contig][pos].push_back(datum(std::max(1, r.binomial(100, 0.3)), 100));
    // The alt counts run from 1 to 99 and start over, so i = 99 gives 1 again; fractions 0 and 1
    // do not occur.
    for (int i = 0; i < 100; ++i, pos += stride)
        m.data[contig][pos].push_back(datum(1 + i % 99, 100));
}

// Counts the printed binomial lines, not the entries of clusters, which also hold the background
// and high-AF clusters. The rfind with position 0 matches only at the start of a line.
int binomialClusters(const SomaticClustering& m)
{
    int n = 0;
    for (const std::string& l : lines(parameters(m)))
        n += l.rfind("#<METADATA>Binomial cluster=", 0) == 0;
    return n;
}

// With a million callable sites the untouched model prints ln(1e-6) = -13.8155 for SNVs and
// ln(1e-7) = -16.1181 for each indel length from -10 to 10. The whole text is compared, so the
// order of the lines counts too.
TEST(SomaticClustering, FreshModelParameters)
{
    SomaticClustering m(1e6);
    std::vector<std::string> want;
    for (int L = -10; L <= -1; ++L)
        want.push_back("#<METADATA>Ln prior of deletion of length " + std::to_string(L) +
                       "=-16.11809565");
    want.push_back("#<METADATA>Ln prior of SNV=-13.81551056");
    for (int L = 1; L <= 10; ++L)
        want.push_back("#<METADATA>Ln prior of insertion of length " + std::to_string(L) +
                       "=-16.11809565");
    want.push_back(
        "#<METADATA>Background beta-binomial cluster=weight = 1.0100, alpha = 1.00, beta = 1.00");
    want.push_back(
        "#<METADATA>High-AF beta-binomial cluster=weight = 0.0100, alpha = 10.00, beta = 1.00");
    EXPECT_EQ(lines(parameters(m)), want);

    // The starting prior of a real variant is ln(0.1).
    EXPECT_DOUBLE_EQ(m.log_real_variant_prior, -2.302585092994046);
    // The lookup for length 0 spreads the SNV prior over the three possible alternative bases:
    // -13.8155 - ln(3) = -14.9141. Indel lengths are not divided, so -4 gives the stored value.
    EXPECT_DOUBLE_EQ(m.log_somatic_prior(0), -14.914122846632383);
    EXPECT_DOUBLE_EQ(m.log_somatic_prior(-4), -16.11809565095832);
    // The absence has to be checked before the lookup, because log_somatic_prior itself stores the
    // length it did not find, with the smallest prior.
    EXPECT_EQ(m.log_priors.count(25), 0u);
    EXPECT_DOUBLE_EQ(m.log_somatic_prior(25), std::log(1e-7));
    ASSERT_EQ(m.log_priors.count(25), 1u);
    EXPECT_DOUBLE_EQ(m.log_priors.at(25), std::log(1e-7));
    // Remembered lengths stay out of the parameter lines.
    EXPECT_EQ(lines(parameters(m)), want);
}

TEST(SomaticClustering, AccumulateCases)
{
    struct Case {
        const char* what;
        std::vector<std::string> alts;
        VCFRecord::Values tlod, ad;
        std::vector<double> artifact, nonSomatic;
        int recorded;      // datums at chr1:99
        int artifactCount; // after the record
        int depth;         // of the recorded datums
    };
    // AD starts with the reference count, so "20,5" has depth 25. The symbolic allele's 7 reads
    // stay out (20 + 5 = 25), while an ALT dropped as an artifact still counts towards the depth
    // of the other one (20 + 5 + 3 = 28).
    const Case cases[] = {
        {"artifact at the cut-off is kept", {"T"}, {"6.0"}, {"20", "5"}, {0.9}, {0.0}, 1, 0, 25},
        {"artifact above the cut-off only counts", {"T"}, {"6.0"}, {"20", "5"}, {0.9000001}, {0.0}, 0, 1, 0},
        {"non-somatic at the cut-off is kept", {"T"}, {"6.0"}, {"20", "5"}, {0.0}, {0.9}, 1, 0, 25},
        {"non-somatic above the cut-off is dropped", {"T"}, {"6.0"}, {"20", "5"}, {0.0}, {0.9000001}, 0, 0, 0},
        {"artifact wins over non-somatic", {"T"}, {"6.0"}, {"20", "5"}, {0.95}, {0.95}, 0, 1, 0},
        {"symbolic ALT out of depth and data", {"T", "<NON_REF>"}, {"6.0", "0.0"}, {"20", "5", "7"}, {0.1, 0.1}, {0.1, 0.1}, 1, 0, 25},
        {"two ALTs share the depth", {"T", "G"}, {"6.0", "3.0"}, {"20", "5", "3"}, {0.1, 0.95}, {0.1, 0.1}, 1, 1, 28},
        {"no AD", {"T"}, {"6.0"}, {}, {0.0}, {0.0}, 0, 0, 0},
        {"no TLOD", {"T"}, {}, {"20", "5"}, {0.0}, {0.0}, 0, 0, 0},
        {"AD not a number", {"T"}, {"6.0"}, {"20", "."}, {0.0}, {0.0}, 0, 0, 0},
        {"TLOD not a number", {"T"}, {"."}, {"20", "5"}, {0.0}, {0.0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case keeps artifact_count and the data map free of the previous
        // record.
        SomaticClustering m(1e6);
        Record r("A", c.alts, c.tlod, c.ad);
        m.accumulate(r.rec, "T", c.artifact, c.nonSomatic);
        const auto& got = site(m, "chr1", 99);
        ASSERT_EQ(static_cast<int>(got.size()), c.recorded);
        EXPECT_EQ(m.artifact_count, c.artifactCount);
        for (const SomaticDatum& d : got) {
            EXPECT_EQ(d.depth, c.depth);
            EXPECT_EQ(d.alt_count, 5);
            EXPECT_DOUBLE_EQ(d.tumor_log_odds, 6.0 / kLog10E);
            EXPECT_DOUBLE_EQ(d.artifact_prob, c.artifact[0]);
            // The stored value already includes the artifact probability: with 0.1 and 0.1 it is 1
            // - 0.9 * 0.9 = 0.19, not 0.1.
            EXPECT_DOUBLE_EQ(d.non_somatic_prob, 1 - (1 - c.artifact[0]) * (1 - c.nonSomatic[0]));
        }
        // An empty result from site() could also come from an entry that was created and left
        // empty, so the map itself is checked.
        if (c.recorded == 0 && c.artifactCount == 0) {
            EXPECT_TRUE(m.data.empty());
        }
    }
}

// Indel length is ALT length minus REF length: against ACG, A gives 1 - 3 = -2, ACGTT gives 2 and
// TCG gives 0. All three datums share the depth 30 + 4 + 6 + 2 = 42, and the first one's
// non-somatic probability is 1 - 0.8 * 0.5 = 0.6.
TEST(SomaticClustering, AccumulateDatumFields)
{
    SomaticClustering m(1e6);
    Record r("ACG", {"A", "ACGTT", "TCG"}, {"2.5", "8.0", "1.0"}, {"30", "4", "6", "2"});
    m.accumulate(r.rec, "T", {0.2, 0.0, 0.0}, {0.5, 0.0, 0.0});
    Record other("A", {"T"}, {"6.0"}, {"20", "5"}, "chr1", 100);
    m.accumulate(other.rec, "N", {0.0}, {0.0}); // no AD for that sample
    const auto& got = site(m, "chr1", 99);
    // A count of three also shows that the record read for sample N added nothing; it lies at the
    // same position and would have made a fourth datum.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].indel_length, -2);
    EXPECT_EQ(got[1].indel_length, 2);
    EXPECT_EQ(got[2].indel_length, 0);
    EXPECT_EQ(got[1].alt_count, 6);
    EXPECT_EQ(got[0].depth, 42);
    EXPECT_DOUBLE_EQ(got[0].tumor_log_odds, 2.5 / kLog10E);
    EXPECT_DOUBLE_EQ(got[0].non_somatic_prob, 1 - 0.8 * 0.5);
}

// TLOD needs one value per ALT and AD one more than that. A mismatch must throw before anything is
// recorded, so data and artifact_count are checked after the catch.
TEST(SomaticClustering, AccumulateCountMismatch)
{
    struct Case {
        std::vector<std::string> alts;
        VCFRecord::Values tlod, ad;
    };
    const Case cases[] = {
        {{"T", "G"}, {"6.0", "3.0"}, {"20", "5"}},           // AD one short
        {{"T", "G"}, {"6.0", "3.0"}, {"20", "5", "3", "1"}}, // AD one over
        {{"T", "G"}, {"6.0"}, {"20", "5"}},                  // TLOD and AD agree, ALTs do not
    };
    for (const Case& c : cases) {
        SomaticClustering m(1e6);
        Record r("A", c.alts, c.tlod, c.ad);
        try {
            m.accumulate(r.rec, "T", {0, 0}, {0, 0});
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            // Only the end of the message is compared, which leaves room for a prefix. The
            // position in it is the stored zero-based one, 99 for a record at 100.
            EXPECT_THAT(e.what(), ::testing::EndsWith(
                                      "Invalid VCF format with inconsistent number of fields at chr1:99"));
        }
        EXPECT_TRUE(m.data.empty());
        EXPECT_EQ(m.artifact_count, 0);
    }
    // The counter-check: the same two ALTs with matching counts, 2 TLOD and 3 AD values, are
    // accepted, so the failures above come from the counts alone.
    SomaticClustering m(1e6);
    Record ok("A", {"T", "G"}, {"6.0", "3.0"}, {"20", "5", "3"});
    EXPECT_NO_THROW(m.accumulate(ok.rec, "T", {0, 0}, {0, 0}));
    EXPECT_EQ(site(m, "chr1", 99).size(), 2u);
}

// Two models copied from one parent collect separately and are folded back. Datums at a shared
// site are appended in merge order, artifact counts add up (2 + 3 = 5), and the priors of the
// merged model are taken over, including lengths it only remembered from a lookup.
TEST(SomaticClustering, MergeAndMergePriors)
{
    SomaticClustering algo(1e6);
    SomaticClustering a(algo), b(algo);
    a.data["chr1"][10].push_back(datum(1, 10));
    a.data["chr1"][20].push_back(datum(2, 10));
    b.data["chr1"][10].push_back(datum(3, 10));
    b.data["chr2"][5].push_back(datum(4, 10));
    a.artifact_count = 2;
    b.artifact_count = 3;
    b.log_priors[3] = -5.0;
    b.log_somatic_prior(40); // remembered in b only

    algo.merge(a);
    algo.merge(b);
    ASSERT_EQ(site(algo, "chr1", 10).size(), 2u);
    EXPECT_EQ(site(algo, "chr1", 10)[0].alt_count, 1); // this model's first, then the other's
    EXPECT_EQ(site(algo, "chr1", 10)[1].alt_count, 3);
    EXPECT_EQ(site(algo, "chr1", 20).size(), 1u);
    EXPECT_EQ(site(algo, "chr2", 5).size(), 1u);
    EXPECT_EQ(algo.artifact_count, 5);
    EXPECT_EQ(algo.log_priors.at(3), -5.0);
    EXPECT_EQ(algo.log_priors.count(40), 1u);
    EXPECT_EQ(a.data.size(), 1u); // the copies are left as they were

    // merge_priors carries over priors alone. The value for -2 differs on both sides beforehand,
    // -1.0 against the untouched start value in b, so the check can tell overwriting from keeping.
    SomaticClustering priorsOnly(1e6);
    priorsOnly.log_priors[-2] = -1.0;
    priorsOnly.merge_priors(b);
    EXPECT_EQ(priorsOnly.log_priors.at(3), -5.0);
    EXPECT_EQ(priorsOnly.log_priors.at(-2), b.log_priors.at(-2)); // overwritten
    EXPECT_EQ(priorsOnly.log_priors.count(40), 1u);               // added
    EXPECT_TRUE(priorsOnly.data.empty());
    EXPECT_EQ(priorsOnly.artifact_count, 0);
}

// ln Gamma in long double, apart from the model's own arithmetic.
long double lg(long double x)
{
    return std::lgamma(x);
}

long double logChoose(int n, int k)
{
    // Uses ln n! = lnGamma(n + 1), which holds for 0 <= k <= n. For 0 out of 0 all three terms are
    // zero, so the coefficient is 1, as the first closed-form case needs.
    return lg(n + 1.0L) - lg(k + 1.0L) - lg(n - k + 1.0L);
}

// Recomputes the likelihood, the error probability and the posterior straight from the
// beta-binomial formula in long double, and compares them with what the model gives.
TEST(SomaticClustering, ClosedForms)
{
    SomaticClustering m(1e6);
    m.clusters.push_back(SomaticCluster::binomial(0.3, std::log(0.2)));
    m.clusters[0].alpha = 1.7;
    m.clusters[0].beta = 2.4;
    // The shape was changed by hand after construction, so the normalising term must be worked out
    // again; the expected values below use the new alpha and beta.
    m.clusters[0].refresh_log_norm();
    m.log_priors[-3] = std::log(3e-6);

    struct Case {
        int k, n;
        double tlod;
        int indel;
    };
    // The edges are no reads at all, every read supporting the ALT, no supporting read with a
    // negative TLOD, and the indel lengths 12 and -25, which lie outside the stored range of -10
    // to 10.
    const Case cases[] = {
        {0, 0, 0.0, 0}, {3, 30, 5.2, 0}, {15, 40, 20.0, -3}, {1, 100, 0.5, 4},
        {50, 50, 60.0, 0}, {0, 20, -1.0, 12}, {7, 9, 3.3, -25}, {300, 1000, 150.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.k << "/" << c.n << " TLOD " << c.tlod << " L " << c.indel);
        long double mix = 0, ratioMix = 0;
        for (const SomaticCluster& cl : m.clusters) {
            const long double logBeta0 = lg(cl.alpha) + lg(cl.beta) - lg(cl.alpha + cl.beta);
            const long double logBeta = lg(c.k + cl.alpha) + lg(c.n - c.k + cl.beta) -
                                        lg(c.n + cl.alpha + cl.beta);
            // The beta-binomial probability is C(n,k) * B(k + alpha, n - k + beta) / B(alpha,
            // beta), taken in logs because the gamma values for a depth of 1000 would overflow.
            const long double logP = logChoose(c.n, c.k) + logBeta - logBeta0;
            mix += std::exp(cl.log_weight + logP);
            // The term ln(n + 1) cancels the flat background cluster: with alpha = beta = 1 each
            // count has probability 1 / (n + 1), so 3 of 30 gives ln(31) - ln(31) and only the
            // TLOD is left.
            const long double ratio = std::log(c.n + 1.0L) + logP + c.tlod / kLog10E;
            ratioMix += std::exp(cl.log_weight + ratio);
        }
        // The tolerance grows with the size of the log value, since its rounding error does too.
        EXPECT_NEAR(m.log_somatic_likelihood(c.k, c.n), static_cast<double>(std::log(mix)),
                    1e-11 * (1 + std::fabs(static_cast<double>(std::log(mix)))));

        // Unseen lengths take the smallest prior, ln 1e-7.
        const double lp = c.indel == 0    ? std::log(1e-6) - std::log(3.0)
                          : c.indel == -3 ? std::log(3e-6)
                                          : std::log(1e-7);
        const long double pi = std::exp(static_cast<long double>(lp));
        // Bayes' rule with odds: the chance of no variant against the prior times the mixed ratio.
        // For an SNV pi is 3.3e-7, so a ratio near 3e6 would put the error probability at about
        // one half.
        const long double err = (1 - pi) / ((1 - pi) + pi * ratioMix);
        SomaticDatum d = datum(c.k, c.n, c.tlod, c.indel);
        EXPECT_NEAR(m.sequencing_error_probability(d), static_cast<double>(err), 1e-12);
        EXPECT_NEAR(m.log_somatic_prior(c.indel), lp, 1e-14);

        const double a = c.tlod / kLog10E, b = lp;
        // The same rule for plain log odds a and log prior b, without any cluster: (1 - e^b) / ((1
        // - e^b) + e^(a + b)).
        const long double post = (1 - std::exp(static_cast<long double>(b))) /
                                 ((1 - std::exp(static_cast<long double>(b))) +
                                  std::exp(static_cast<long double>(a) + b));
        EXPECT_NEAR(SomaticClustering::error_posterior(a, b), static_cast<double>(post), 1e-12);
    }
    // The responsibilities sum to one and follow the weighted probabilities.
    const std::vector<double> r = m.cluster_log_likelihoods(12, 40, true, false);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NEAR(r[0] + r[1] + r[2], 1.0, 1e-15);
    // The observed fraction 12 / 40 = 0.3 lies nearer to the added cluster, with mean 1.7 / 4.1 =
    // 0.41, than to the high-AF one, with mean 10 / 11 = 0.91, and the added one also has the
    // larger weight.
    EXPECT_GT(r[2], r[1]);
}

// Each peak comes with the area under the density between its neighbouring minima, by trapezoids
// that start from zero density at fraction 0. In the second case the peak at 0.2 gets 0.05 + 0.2 +
// 0.2 = 0.45. The bottom plateau from 0.3 to 0.5 is cut at both edges and itself counts as a peak
// at 0.3 with 0.1 + 0.1 = 0.2.
TEST(SomaticClustering, IdentifyPeaks)
{
    using Peaks = std::vector<std::pair<double, double>>;
    struct Case {
        const char* what;
        std::vector<double> af, density;
        Peaks want;
    };
    const Case cases[] = {
        {"one quantile", {0.3}, {5}, {}},
        {"a minimum inside, a plateau at the bottom",
         {0.1, 0.2, 0.3, 0.4, 0.5, 0.6},
         {1, 3, 1, 1, 1, 4},
         {{0.2, 0.45}, {0.3, 0.2}, {0.6, 0.25}}},
        {"a plateau at the top keeps its first point",
         {0.1, 0.2, 0.3, 0.4},
         {1, 3, 3, 1},
         {{0.2, 0.75}}},
        {"a wide plateau at the bottom ends only at its edges",
         {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
         {4, 1, 1, 1, 1, 2, 0},
         {{0.1, 0.45}, {0.2, 0.3}, {0.6, 0.25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Peaks got = SomaticClustering::identify_peaks(c.af, c.density);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].first, c.want[i].first) << i;
            EXPECT_NEAR(got[i].second, c.want[i].second, 1e-12) << i;
        }
    }
}

// A TLOD of 200 makes the error probability practically zero, so the hundred datums weigh the same
// and the quantiles can be worked out by hand.
TEST(SomaticClustering, AfQuantiles)
{
    SomaticClustering m(1e6);
    m.contig_order = {"chr1", "chr2"};
    for (int i = 0; i < 100; ++i)
        m.data["chr1"][i].push_back(datum(i + 1, 100, 200.0));
    m.data["chrX"][0].push_back(datum(5, 10, 200.0)); // outside the order: not walked
    const std::vector<double> q = m.compute_af_quantiles(50);
    // Equal weights, two to a step: a quantile once the running weight
    // passes the threshold (strictly), the last at 1 pulled just below.
    ASSERT_EQ(q.size(), 50u);
    // With 50 quantiles a step is 0.02 of the weight. Fractions 0.01 and 0.02 only reach the first
    // step, so 0.03 is the first to pass it: (2 * 0 + 3) / 100. The next is 0.05, and so on.
    for (size_t i = 0; i + 1 < q.size(); ++i)
        EXPECT_NEAR(q[i], (2.0 * i + 3) / 100, 1e-12) << i;
    EXPECT_EQ(q.back(), 0.9999999999);

    SomaticClustering one(1e6);
    one.contig_order = {"chr1"};
    for (int i = 0; i < 20; ++i)
        one.data["chr1"][i].push_back(datum(10, 50));
    // Twenty datums with the same fraction 10 / 50 yield a single quantile, because equal values
    // are not repeated.
    EXPECT_EQ(one.compute_af_quantiles(50), std::vector<double>{0.2});
}

// Fits a planted peak at 0.3 over an even background and follows the model through three calls:
// the first finds the cluster, the second refits it with new data, and the third has no data and
// must leave the results alone.
TEST(SomaticClustering, FitFindsPeak)
{
    SomaticClustering m(1e6);
    addPeakedData(m, "chr1", 0, 1, 7);
    m.artifact_count = 40;
    // fit uses up its input: the datums are cleared and artifact_count returns to zero, so the
    // next call starts from new records only.
    m.fit(contigs({"chr1"}));
    EXPECT_TRUE(m.clusters_fitted);
    EXPECT_TRUE(m.data.empty());
    EXPECT_EQ(m.artifact_count, 0);
    ASSERT_EQ(m.clusters.size(), 3u);
    EXPECT_EQ(m.clusters[2].kind, 1);
    EXPECT_NEAR(m.clusters[2].mean, 0.3, 0.01);
    ASSERT_EQ(binomialClusters(m), 1);
    const std::string text = parameters(m);
    const size_t at = text.find("#<METADATA>Binomial cluster=weight = ");
    // Reads the mean back from the printed line; the 7 is the length of "mean = ". The search
    // starts at the binomial line so that it does not pick up a match from an earlier one.
    const double printedMean = std::atof(text.c_str() + text.find("mean = ", at) + 7);
    EXPECT_NEAR(printedMean, 0.3, 0.01);
    // The SNV prior follows the 400 candidates over a million sites.
    EXPECT_NEAR(m.log_priors.at(0), std::log(400e-6), 0.2);
    EXPECT_EQ(m.log_priors.at(1), std::log(1e-9)); // floored
    // 400 somatic against 40 artifacts.
    EXPECT_NEAR(m.log_real_variant_prior, std::log(401.0 / 442.0), 0.05);

    // A second fit only refits: no discovery, one more EM round.
    addPeakedData(m, "chr1", 0, 1, 8);
    m.fit(contigs({"chr1"}));
    EXPECT_EQ(m.clusters.size(), 3u);

    // Nothing recorded: only the contig order changes.
    const std::string before = parameters(m);
    const double prior = m.log_real_variant_prior;
    m.artifact_count = 3;
    m.fit(contigs({"chr2", "chr1"}));
    EXPECT_EQ(parameters(m), before);
    EXPECT_EQ(m.log_real_variant_prior, prior);
    EXPECT_EQ(m.artifact_count, 3);
    EXPECT_EQ(m.contig_order, (std::vector<std::string>{"chr2", "chr1"}));
}

// Checks two ways of finding no peak. In both, clusters_fitted is set although only the two
// starting clusters remain.
TEST(SomaticClustering, FitWithoutPeaks)
{
    // Fractions spread evenly: no peak reaches above the tenth quantile.
    SomaticClustering flat(1e6);
    for (int i = 0; i < 400; ++i)
        flat.data["chr1"][i].push_back(datum(1 + i % 99, 100));
    flat.fit(contigs({"chr1"}));
    EXPECT_TRUE(flat.clusters_fitted);
    EXPECT_EQ(flat.clusters.size(), 2u);
    EXPECT_EQ(binomialClusters(flat), 0);

    // One distinct fraction gives one quantile and no peak.
    SomaticClustering single(1e6);
    for (int i = 0; i < 50; ++i)
        single.data["chr1"][i].push_back(datum(30, 100));
    // add_clusters is called without fit, so the contig order has to be set by hand or the data
    // would not be walked.
    single.contig_order = {"chr1"};
    single.add_clusters();
    EXPECT_TRUE(single.clusters_fitted);
    EXPECT_EQ(single.clusters.size(), 2u);
}

// With zero callable sites there is nothing to divide by, so the length priors stay as they were.
// The real-variant prior needs no site count and still moves, here to (400 + 1) / (400 + 0 + 2).
TEST(SomaticClustering, FitWithoutCallableSites)
{
    SomaticClustering m(0);
    const std::map<int, double> priors = m.log_priors;
    addPeakedData(m, "chr1", 0, 1, 7);
    m.fit(contigs({"chr1"}));
    EXPECT_EQ(m.log_priors, priors);
    EXPECT_NE(m.log_real_variant_prior, std::log(0.1));
    EXPECT_NEAR(m.log_real_variant_prior, std::log(401.0 / 402.0), 0.05);
}

// Runs cluster discovery on two copies of the same data, allowing one attempt in the first and two
// in the second. The rejected attempt gives back the weights bit for bit, but its EM steps leave
// the shapes moved, so alpha and mean must differ.
TEST(SomaticClustering, RejectedAttemptRestoresWeightsKeepsShapes)
{
    SomaticClustering seed(1e6);
    seed.contig_order = {"chr1"};
    addPeakedData(seed, "chr1", 0, 1, 7);

    SomaticClustering once(seed);
    once.max_new_clusters = 1;
    once.add_clusters();
    ASSERT_EQ(once.clusters.size(), 3u);

    // The second attempt adds a fourth cluster, runs its EM steps and is
    // turned down.
    SomaticClustering twice(seed);
    twice.max_new_clusters = 2;
    twice.add_clusters();
    ASSERT_EQ(twice.clusters.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(twice.clusters[i].log_weight, once.clusters[i].log_weight) << i;
    EXPECT_NE(twice.clusters[0].alpha, once.clusters[0].alpha);
    EXPECT_NE(twice.clusters[2].mean, once.clusters[2].mean);
}

// The two parts use even and odd positions, so no site receives datums from both. At a shared site
// the merge order would decide the order within the vector, and sums taken in another order may
// round differently.
TEST(SomaticClustering, FitDoesNotDependOnFoldOrder)
{
    const SomaticClustering algo(2e6);
    SomaticClustering a(algo), b(algo);
    addPeakedData(a, "chr1", 0, 2, 11); // even positions
    addPeakedData(b, "chr1", 1, 2, 12); // odd positions
    b.data["chr2"][50].push_back(datum(40, 90));
    a.artifact_count = 7;
    b.artifact_count = 9;

    SomaticClustering ab(algo), ba(algo);
    ab.merge(a);
    ab.merge(b);
    ba.merge(b);
    ba.merge(a);
    ab.fit(contigs({"chr1", "chr2"}));
    ba.fit(contigs({"chr1", "chr2"}));
    EXPECT_GE(binomialClusters(ab), 1);
    EXPECT_EQ(parameters(ab), parameters(ba));
    EXPECT_EQ(ab.log_real_variant_prior, ba.log_real_variant_prior);
}

// datum_terms is the fit's own path to a datum's weight and cluster shares. It must equal the
// public lookups exactly, not nearly, so the comparisons use EXPECT_EQ on doubles.
TEST(SomaticClustering, FitDatumTermsMatchTheLookups)
{
    SomaticClustering m(1e6);
    addPeakedData(m, "chr1", 0, 1, 7);
    m.fit(contigs({"chr1"}));
    ASSERT_EQ(m.clusters.size(), 3u);
    // The one datum with both probabilities set: its weight is scaled by (1 - 0.45) * (1 - 0.3) =
    // 0.385, which the others would not show.
    SomaticDatum flagged = datum(12, 80, 9.0, 2);
    flagged.artifact_prob = 0.3;
    flagged.non_somatic_prob = 0.45;
    const SomaticDatum cases[] = {
        datum(0, 0), datum(1, 1), datum(3, 60), datum(30, 60, 40.0), datum(59, 60, 80.0, -4),
        datum(7, 250, 3.0, 31), flagged,
    };
    // Both vectors are reused from one datum to the next, so values left over from the previous
    // call must not leak into the next result.
    std::vector<double> r, scratch;
    for (const SomaticDatum& d : cases) {
        SCOPED_TRACE(std::to_string(d.alt_count) + "/" + std::to_string(d.depth));
        const double w = m.datum_terms(SomaticClustering::fit_datum(d), r, scratch);
        const double e = m.sequencing_error_probability(d);
        EXPECT_EQ(w, (1 - e) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob));
        EXPECT_EQ(r, m.cluster_log_likelihoods(d.alt_count, d.depth, true, false));
    }
}

// Fits the same data with and without a thread pool, twice over. Exact equality means that partial
// sums must be combined in an order that does not depend on which thread finishes first.
TEST(SomaticClustering, FitOnAPoolMatchesTheSerialFit)
{
    SomaticClustering serial(2e6);
    addPeakedData(serial, "chr1", 0, 1, 11);
    addPeakedData(serial, "chr2", 5, 3, 12);
    serial.artifact_count = 9;
    // The copy has to be taken before the first fit, which would empty the data it is meant to
    // share.
    SomaticClustering shared(serial);

    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    serial.fit(contigs({"chr1", "chr2"}));
    shared.fit(contigs({"chr1", "chr2"}), &pool);
    addPeakedData(serial, "chr2", 1, 2, 13);
    addPeakedData(shared, "chr2", 1, 2, 13);
    serial.fit(contigs({"chr1", "chr2"}));
    shared.fit(contigs({"chr1", "chr2"}), &pool);
    pool.shutdown();

    ASSERT_GE(binomialClusters(serial), 1);
    ASSERT_EQ(shared.clusters.size(), serial.clusters.size());
    for (size_t i = 0; i < serial.clusters.size(); ++i) {
        EXPECT_EQ(shared.clusters[i].alpha, serial.clusters[i].alpha) << i;
        EXPECT_EQ(shared.clusters[i].beta, serial.clusters[i].beta) << i;
        EXPECT_EQ(shared.clusters[i].log_weight, serial.clusters[i].log_weight) << i;
    }
    EXPECT_EQ(shared.log_priors, serial.log_priors);
    EXPECT_EQ(shared.log_real_variant_prior, serial.log_real_variant_prior);
}

// A fit keeps each cluster's terms from its shape update for the next
// E-step while the cluster stays as it is; the same steps taken one by one
// outside a fit work everything out afresh and give the same bits.
TEST(SomaticClustering, FitMatchesItsStepsTakenOneByOne)
{
    SomaticClustering fitted(2e6);
    addPeakedData(fitted, "chr1", 0, 1, 11);
    // Forty datums with indel lengths cycling from -3 to 3 bring deletions and insertions into the
    // priors, which the peaked data, all of length 0, does not.
    for (int i = 0; i < 40; ++i) {
        const uint32_t pos = static_cast<uint32_t>(i);
        fitted.data["chr2"][pos].push_back(datum(5 + i, 60 + i, 12.0, i % 7 - 3));
    }
    // Beyond the tables of lnGamma values by count.
    fitted.data["chr2"][100].push_back(datum(30000, 70000));
    fitted.artifact_count = 5;
    SomaticClustering stepped(fitted);

    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    // Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 count as different,
    // and a NaN would match an identical one.
    const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    // The size check must come first, since the loop indexes both vectors. An ASSERT in a lambda
    // leaves only the lambda, which has to return void, and the test itself goes on.
    const auto same = [&bits](const SomaticClustering& a, const SomaticClustering& b) {
        ASSERT_EQ(a.clusters.size(), b.clusters.size());
        for (size_t i = 0; i < a.clusters.size(); ++i) {
            const SomaticCluster &x = a.clusters[i], &y = b.clusters[i];
            EXPECT_EQ(bits(x.alpha), bits(y.alpha)) << i;
            EXPECT_EQ(bits(x.beta), bits(y.beta)) << i;
            EXPECT_EQ(bits(x.log_weight), bits(y.log_weight)) << i;
            EXPECT_EQ(bits(x.mean), bits(y.mean)) << i;
        }
        EXPECT_EQ(a.log_priors, b.log_priors);
        EXPECT_EQ(bits(a.log_real_variant_prior), bits(b.log_real_variant_prior));
    };

    fitted.fit(contigs({"chr1", "chr2"}), &pool);
    // These are the steps of a first fit: set the order, discover clusters, then run em_iterations
    // full EM steps. The stepped model gets no pool, so the comparison covers that difference too.
    stepped.contig_order = {"chr1", "chr2"};
    stepped.add_clusters();
    for (int i = 0; i < stepped.em_iterations; ++i)
        stepped.em_step(true);
    ASSERT_GE(binomialClusters(fitted), 1);
    same(fitted, stepped);

    // A second fit starts from the fitted clusters and new data.
    stepped.data.clear();
    stepped.artifact_count = 0;
    addPeakedData(fitted, "chr2", 200, 2, 13);
    addPeakedData(stepped, "chr2", 200, 2, 13);
    fitted.fit(contigs({"chr1", "chr2"}), &pool);
    for (int i = 0; i < stepped.em_iterations; ++i)
        stepped.em_step(true);
    pool.shutdown();
    same(fitted, stepped);
}

// Eight threads query one fitted model while lookups of unseen lengths add to its log_priors, so
// reads and insertions overlap.
TEST(SomaticClustering, LookupsFromManyThreads)
{
    SomaticClustering shared(1e6);
    addPeakedData(shared, "chr1", 0, 1, 7);
    shared.fit(contigs({"chr1"}));
    ASSERT_EQ(shared.clusters.size(), 3u);

    struct Query {
        SomaticDatum d;
        double likelihood, prior, error, posterior;
    };
    std::vector<Query> queries;
    const SomaticClustering reference(shared);
    // Expected values come from a copy, so the shared model has not yet met the unseen lengths
    // when the threads start and the insertions happen under contention.
    SomaticClustering single(reference);
    for (int i = 0; i < 64; ++i) {
        Query q;
        // Odd i give lengths from -31 to 31 and even i stay within -10 to 10, so stored and unseen
        // lengths mix. The alt count is at most 36 and the depth at least 40, so k never exceeds
        // n.
        q.d = datum(i % 37, 40 + i, 0.5 * i, i % 2 ? i - 32 : (i * 7) % 21 - 10);
        q.likelihood = single.log_somatic_likelihood(q.d.alt_count, q.d.depth);
        q.prior = single.log_somatic_prior(q.d.indel_length);
        q.error = single.sequencing_error_probability(q.d);
        q.posterior = SomaticClustering::error_posterior(q.d.tumor_log_odds, q.prior);
        queries.push_back(q);
    }

    // Each thread writes only its own counter, and the counts are read after the joins, so they
    // need no lock.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t j = 0; j < queries.size(); ++j) {
                    // The stride t + 1 and the shift by round make the threads meet the queries in
                    // different orders. For t = 1 one round visits only every second query, and
                    // the next round takes the others.
                    const Query& q = queries[(j * (t + 1) + round) % queries.size()];
                    mismatches[t] +=
                        shared.sequencing_error_probability(q.d) != q.error ||
                        shared.log_somatic_prior(q.d.indel_length) != q.prior ||
                        shared.log_somatic_likelihood(q.d.alt_count, q.d.depth) != q.likelihood ||
                        SomaticClustering::error_posterior(q.d.tumor_log_odds, q.prior) != q.posterior;
                }
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // Unseen lengths were remembered, with the smallest prior.
    EXPECT_EQ(shared.log_priors.count(-31), 1u);
    EXPECT_EQ(shared.log_priors, single.log_priors);
}

} // namespace
