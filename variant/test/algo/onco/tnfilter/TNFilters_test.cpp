/*
 * Checks the tumor-normal filters on single VCF records written as text. The table tests hand
 * their rows to run(), which builds a filter by name, calls predict and compares the answer
 * exactly. An answer has one value per ALT, from 0.0 for a pass to 1.0 for a sure failure, and is
 * empty when the filter has no opinion. Filters reach the somatic model through the Context, and
 * the haplotype test also walks through clone, learn, merge and endPass, since what is learned
 * counts only after those steps. The last test feeds malformed records to the registered filters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "tnfilter_records.h"

using namespace tnfilter_test;

namespace {

// log10(e). TLOD and NALOD are base-10 logs in the record while the model takes natural logs, so
// dividing by this converts them: 2.0 / 0.4343 = 4.605, the natural log of 100.
constexpr double kLog10E = 0.4342944819032518;

// One table row. An empty options map leaves the filter at its defaults. Whole vectors are
// compared, so want needs exactly one value per ALT, or none at all for no opinion.
struct Case {
    const char* what;
    TNFilterOptions options;
    const char* ref;
    const char* alt;
    const char* info;
    const char* format;
    const char* tumor;
    const char* normal;
    TNPrediction want;
};

void run(const char* filter, const std::vector<Case>& cases, const std::string& normal = "NORMAL")
{
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(filter) + ": " + c.what);
        // A fresh context per row keeps whatever the model remembers out of later rows. It is
        // declared before the filter so that it outlives it, because the context passes on the
        // address of its own model.
        Context ctx(normal);
        auto f = ctx.make(filter, c.options);
        auto r = call(c.ref, c.alt, c.info, c.format, c.tumor, c.normal);
        // The doubles must be equal, not just close, so a computed expectation has to follow the
        // same arithmetic as the filter.
        EXPECT_EQ(f->predict(r->rec, "", 0), c.want);
    }
}

// No opinion is not the same as {0.0}, which says that the ALT passes.
const TNPrediction kNone;

// MBQ lists the REF value first and then one per ALT, and only the ALT values are judged: 20 for
// REF never counts. The cut is strict, so by default 19 fails and 20 passes, while a threshold of
// 26 fails both 10 and 25.
TEST(HardThresholdFilters, BaseQual)
{
    run("base_qual", {
        {"only the REF value", {}, "A", "T", "MBQ=20", "GT", "0/1", "0/0", kNone},
        {"below the default", {}, "A", "T", "MBQ=20,19", "GT", "0/1", "0/0", {1.0}},
        {"equal passes", {}, "A", "T", "MBQ=20,20", "GT", "0/1", "0/0", {0.0}},
        {"per ALT", {}, "A", "T,G", "MBQ=30,10,25", "GT", "0/1", "0/0", {1.0, 0.0}},
        {"own threshold", {{"min_median_base_qual", "26"}}, "A", "T,G", "MBQ=30,10,25", "GT", "0/1", "0/0", {1.0, 1.0}},
        {"absent", {}, "A", "T", "TLOD=5", "GT", "0/1", "0/0", kNone},
    });
}

// The difference is absolute and must exceed the limit: 10300 - 300 = 10000 passes and 10001 fails
// in either direction. In the row with two ALTs both fail, although 5 is only 295 away from the
// REF's 300, so an ALT's own distance from REF does not settle its answer.
TEST(HardThresholdFilters, Fragment)
{
    run("fragment", {
        {"difference at the limit", {}, "A", "T", "MFRL=300,10300", "GT", "0/1", "0/0", {0.0}},
        {"one over", {}, "A", "T", "MFRL=300,10301", "GT", "0/1", "0/0", {1.0}},
        {"shorter alt", {}, "A", "T", "MFRL=10301,300", "GT", "0/1", "0/0", {1.0}},
        {"per ALT", {}, "A", "T,G", "MFRL=300,10301,5", "GT", "0/1", "0/0", {1.0, 1.0}},
        {"own limit", {{"max_mfrl_diff", "50"}}, "A", "T", "MFRL=300,351", "GT", "0/1", "0/0", {1.0}},
        {"single value", {}, "A", "T", "MFRL=300", "GT", "0/1", "0/0", kNone},
        {"absent", {}, "A", "T", "TLOD=5", "GT", "0/1", "0/0", kNone},
    });
}

// An insertion of at least long_indel_length bases is judged by the REF's MMQ instead of its own:
// ACGTAC adds 5 bases and takes the REF value, ACGTA adds 4 and does not. The length change is
// signed, so a deletion of 7 keeps its own value. With the option at 0 even a substitution, of
// length 0, uses the REF value. <NON_REF> passes on the REF's 60 despite its own 10.
TEST(HardThresholdFilters, MapQual)
{
    run("map_qual", {
        {"L = 5 uses the REF value", {}, "A", "ACGTAC", "MMQ=20,60", "GT", "0/1", "0/0", {1.0}},
        {"L = 5, REF passes", {}, "A", "ACGTAC", "MMQ=60,20", "GT", "0/1", "0/0", {0.0}},
        {"L = 4 uses its own", {}, "A", "ACGTA", "MMQ=60,20", "GT", "0/1", "0/0", {1.0}},
        {"a deletion uses its own", {}, "ACGTACGT", "A", "MMQ=60,20", "GT", "0/1", "0/0", {1.0}},
        {"equal passes", {}, "A", "T", "MMQ=60,30", "GT", "0/1", "0/0", {0.0}},
        {"symbolic ALT", {}, "A", "T,<NON_REF>", "MMQ=60,20,10", "GT", "0/1", "0/0", {1.0, 0.0}},
        {"long_indel_length 0", {{"long_indel_length", "0"}}, "A", "T", "MMQ=60,20", "GT", "0/1", "0/0", {0.0}},
        {"only the REF value", {}, "A", "T", "MMQ=60", "GT", "0/1", "0/0", kNone},
    });
}

// The fraction must be strictly below the minimum to fail, so 0.05 passes a minimum of 0.05. In
// the last row the normal's 0.01 would fail if it were used in place of the tumor's missing value.
TEST(HardThresholdFilters, LowAlleleFrac)
{
    run("low_allele_frac", {
        {"default never fails", {}, "A", "T", "TLOD=5", "GT:AF", "0/1:0.0", "0/0:0", {0.0}},
        {"below", {{"min_tumor_af", "0.05"}}, "A", "T,G", "TLOD=5", "GT:AF", "0/1:0.01,0.05", "0/0:0,0", {1.0, 0.0}},
        {"absent", {{"min_tumor_af", "0.05"}}, "A", "T", "TLOD=5", "GT", "0/1", "0/0", kNone},
        {"normal's AF is not read", {{"min_tumor_af", "0.05"}}, "A", "T", "TLOD=5", "GT:AF", "0/1:.", "0/0:0.01", kNone},
    });
}

// MPOS has no REF entry, so its first value belongs to the first ALT. -1 is exempt from the cut;
// without that exemption it would fail as 0 does.
TEST(HardThresholdFilters, Position)
{
    run("position", {
        {"-1 never fails", {}, "A", "T", "MPOS=-1", "GT", "0/1", "0/0", {0.0}},
        {"0 fails", {}, "A", "T", "MPOS=0", "GT", "0/1", "0/0", {1.0}},
        {"equal passes", {}, "A", "T", "MPOS=1", "GT", "0/1", "0/0", {0.0}},
        {"per ALT", {{"min_median_pos", "10"}}, "A", "T,G", "MPOS=9,10", "GT", "0/1", "0/0", {1.0, 0.0}},
    });
}

// The filter counts ALTs whose TLOD is above a cut and gives the same answer to every ALT of the
// record. The cut is 5 in natural log units: 5 * 0.4342945 = 2.1714724, so 2.0 does not count and
// 2.5 does. By default one such ALT is allowed and two are too many; with max_alt_count 2 it takes
// three.
TEST(HardThresholdFilters, MultiAllelic)
{
    run("multiallelic", {
        {"one above the cut", {}, "A", "T,G", "TLOD=3.0,2.0", "GT", "0/1", "0/0", {0.0, 0.0}},
        {"two above", {}, "A", "T,G", "TLOD=3.0,2.5", "GT", "0/1", "0/0", {1.0, 1.0}},
        {"the cut itself is not above", {}, "A", "T,G", "TLOD=3.0,2.171472409516259", "GT", "0/1", "0/0", {0.0, 0.0}},
        {"own count", {{"max_alt_count", "2"}}, "A", "T,G,C", "TLOD=3,3,3", "GT", "0/1", "0/0", {1.0, 1.0, 1.0}},
        {"absent", {}, "A", "T", "MBQ=1,2", "GT", "0/1", "0/0", kNone},
    });
}

// ECNT is one number for the whole record, so its answer is repeated for each ALT. By default 2
// passes and 3 fails.
TEST(HardThresholdFilters, ClusteredEvents)
{
    run("clustered_events", {
        {"above", {}, "A", "T,G", "ECNT=3", "GT", "0/1", "0/0", {1.0, 1.0}},
        {"equal passes", {}, "A", "T", "ECNT=2", "GT", "0/1", "0/0", {0.0}},
        {"absent", {}, "A", "T", "TLOD=5", "GT", "0/1", "0/0", kNone},
    });
}

// The annotation has one count per ALT and no REF entry. The count must be below the option to
// fail, so the default lets even 0 pass.
TEST(HardThresholdFilters, Duplicate)
{
    run("duplicate", {
        {"default never fails", {}, "A", "T", "AS_UNIQ_ALT_READ_COUNT=0", "GT", "0/1", "0/0", {0.0}},
        {"below", {{"unique_alt_reads", "2"}}, "A", "T,G", "AS_UNIQ_ALT_READ_COUNT=1,2", "GT", "0/1", "0/0", {1.0, 0.0}},
    });
}

TEST(HardThresholdFilters, StrictStrand)
{
    // The option acts as a switch: with the value 5, an ALT with 3 reads on one strand still
    // passes. What fails an ALT is a strand with no reads at all.
    const TNFilterOptions on{{"min_alt_reads_per_strand", "1"}};
    // The table has one pair of strand counts per allele, REF first, separated by bars. A symbolic
    // ALT passes with 0,0 when a real ALT stands beside it, but a record with nothing but symbolic
    // ALTs gets no opinion.
    run("strict_strand", {
        {"off by default", {}, "A", "T", "AS_SB_TABLE=10,12|0,7", "GT", "0/1", "0/0", kNone},
        {"an empty strand", on, "A", "T", "AS_SB_TABLE=10,12|0,7", "GT", "0/1", "0/0", {1.0}},
        {"both strands", on, "A", "T", "AS_SB_TABLE=10,12|3,7", "GT", "0/1", "0/0", {0.0}},
        {"the option's value is not a count", {{"min_alt_reads_per_strand", "5"}}, "A", "T", "AS_SB_TABLE=10,12|3,7", "GT", "0/1", "0/0", {0.0}},
        {"brackets", on, "A", "T", "AS_SB_TABLE=[10,12]|[0,7]", "GT", "0/1", "0/0", {1.0}},
        {"symbolic ALT", on, "A", "T,<NON_REF>", "AS_SB_TABLE=10,12|3,7|0,0", "GT", "0/1", "0/0", {0.0, 0.0}},
        {"only symbolic ALTs", on, "A", "<NON_REF>", "AS_SB_TABLE=10,12|0,0", "GT", "0/1", "0/0", kNone},
        {"absent", on, "A", "T", "TLOD=5", "GT", "0/1", "0/0", kNone},
    });
}

TEST(HardThresholdFilters, NRatio)
{
    // The ratio is NCount over the alt reads of tumor and normal together, and reaching the limit
    // already fails. With 0.5, 1/2 fails and 1/3 passes. With 0.3, one normal alt read turns 1/3,
    // a failure, into 1/4, a pass. Zero alt reads give no opinion rather than a division by zero.
    const TNFilterOptions half{{"max_n_ratio", "0.5"}};
    const TNFilterOptions third{{"max_n_ratio", "0.3"}};
    run("n_ratio", {
        {"off by default", {}, "A", "T", "NCount=5", "GT:AD", "0/1:10,2", "0/0:10,0", kNone},
        {"ratio at the limit fails", half, "A", "T", "NCount=1", "GT:AD", "0/1:10,2", "0/0:10,0", {1.0}},
        {"below", half, "A", "T", "NCount=1", "GT:AD", "0/1:10,3", "0/0:10,0", {0.0}},
        {"no N", half, "A", "T", "NCount=0", "GT:AD", "0/1:10,2", "0/0:10,0", kNone},
        {"NCount absent", half, "A", "T", "TLOD=5", "GT:AD", "0/1:10,2", "0/0:10,0", kNone},
        {"no tumor AD", half, "A", "T", "NCount=2", "GT", "0/1", "0/0", kNone},
        {"no alt reads", half, "A", "T", "NCount=2", "GT:AD", "0/1:10,0", "0/0:10,0", kNone},
        {"normal alt reads count", third, "A", "T", "NCount=1", "GT:AD", "0/1:10,3", "0/0:10,1", {0.0}},
        {"normal without AD adds nothing", third, "A", "T", "NCount=1", "GT:AD", "0/1:10,3", "0/0", {1.0}},
    });
    // Same counts as the passing row above, but without a normal sample in the context the
    // normal's read is left out: 1/3 is over 0.3.
    run("n_ratio", {
        {"no normal sample", {{"max_n_ratio", "0.3"}}, "A", "T", "NCount=1", "GT:AD", "0/1:10,3", "0/0:10,1", {1.0}},
    }, "");
}

TEST(TumorEvidenceFilter, SequencingErrorOfEachAllele)
{
    Context c;
    auto f = c.make("weak_evidence");
    auto r = call("A", "T,ATT", "TLOD=6.5,2.0", "GT:AD", "0/1:30,10,4", "0/0:20,0,0");
    // A separate model built with the same argument as the Context's, so the expected values come
    // from equal starting state.
    SomaticClustering model(1e6);
    TNPrediction want;
    for (int i = 0; i < 2; ++i) {
        SomaticDatum d;
        d.tumor_log_odds = (i == 0 ? 6.5 : 2.0) / kLog10E;
        d.alt_count = i == 0 ? 10 : 4;
        // Depth is the tumor's AD summed over REF and both ALTs, 30 + 10 + 4, and is the same for
        // each ALT.
        d.depth = 44;
        d.indel_length = i == 0 ? 0 : 2;
        want.push_back(model.sequencing_error_probability(d));
    }
    EXPECT_EQ(f->predict(r->rec, "", 0), want);
    // Guards the order of the two answers: more evidence must mean a lower error probability.
    EXPECT_LT(want[0], want[1]);

    // A symbolic ALT's length is that of its text.
    auto symbolic = call("A", "<NON_REF>", "TLOD=2.0", "GT:AD", "0/1:30,4", "0/0:20,0");
    // <NON_REF> has 9 characters against the REF's 1, hence a length change of 8.
    SomaticDatum named;
    named.tumor_log_odds = 2.0 / kLog10E;
    named.alt_count = 4;
    named.depth = 34;
    named.indel_length = 8;
    EXPECT_EQ(f->predict(symbolic->rec, "", 0), TNPrediction{model.sequencing_error_probability(named)});

    auto noAd = call("A", "T", "TLOD=6.5", "GT", "0/1", "0/0");
    EXPECT_TRUE(f->predict(noAd->rec, "", 0).empty());
    auto noTlod = call("A", "T", "MBQ=20,20", "GT:AD", "0/1:30,10", "0/0:20,0");
    EXPECT_TRUE(f->predict(noTlod->rec, "", 0).empty());

    // A clone consults its own copy; merge takes over what it remembered.
    std::unique_ptr<TNFilter> clone(f->clone());
    // 17 bases against 1 make a length change of 16, which no earlier record here has used.
    // Predicting on the clone must leave the context's model without an entry for 16; merging into
    // f, which works on that model, then adds it.
    auto longIns = call("A", "ACGTACGTACGTACGTA", "TLOD=9", "GT:AD", "0/1:30,10", "0/0:20,0");
    EXPECT_EQ(clone->predict(longIns->rec, "", 0).size(), 1u);
    EXPECT_EQ(c.model.log_priors.count(16), 0u);
    f->merge(*clone);
    EXPECT_EQ(c.model.log_priors.count(16), 1u);
}

TEST(HaplotypeFilter, LearnsFromThePreviousPass)
{
    Context c;
    auto f = c.make("haplotype");
    auto orientation = c.make("orientation");
    auto weak = c.make("weak_evidence");
    const std::array<std::vector<double>, 3> maxima;
    auto phased = [](int pos1, const char* pid = "1000_A_T") {
        return call("A", "T,G", "TLOD=9,9", "GT:PGT:PID", std::string("0|1:0|1:") + pid, "0|0:.:.", pos1);
    };

    // First pass: nothing to consult.
    auto first = phased(1000);
    EXPECT_TRUE(f->predict(first->rec, "", 0).empty());
    std::unique_ptr<TNFilter> clone(f->clone());
    // Only the orientation rating may count. The weak-evidence 0.99 and the filter's own earlier
    // 0.95 are both higher than 0.9, so letting either in would change the answers expected below.
    TNPredictions rated{{orientation.get(), {0.9, 0.2}}, {weak.get(), {0.99, 0.99}}, {f.get(), {0.95, 0.95}}};
    clone->learn(first->rec, {}, maxima, rated);
    auto quiet = phased(5000, "5000_C_G");
    clone->learn(quiet->rec, {}, maxima, {{weak.get(), {0.99, 0.99}}}); // remembered as 0
    // Without a PID this call must not be remembered. It lies 50 bases from the first one, so its
    // 1.0 would show up there if it leaked in.
    auto unphased = call("A", "T", "TLOD=9", "GT:PGT", "0|1:0|1", "0|0:.", 1050);
    clone->learn(unphased->rec, {}, maxima, {{orientation.get(), {1.0}}});
    EXPECT_TRUE(f->predict(first->rec, "", 0).empty()); // not merged yet
    f->merge(*clone);
    EXPECT_TRUE(f->predict(first->rec, "", 0).empty()); // not consulted before the pass ends
    f->endPass();

    struct Case {
        int pos1;
        const char* pid;
        TNPrediction want;
    };
    // An entry applies to records with the same PID up to and including 100 bases away on either
    // side. Its largest rating goes to every ALT, so 0.9 and 0.2 come back as 0.9 and 0.9. Entries
    // that are all 0 give no opinion instead of zeros.
    const Case cases[] = {
        {1000, "1000_A_T", {0.9, 0.9}}, // its own entry, at distance 0
        {1100, "1000_A_T", {0.9, 0.9}}, // 100 bases on
        {1101, "1000_A_T", {}},         // 101 bases on
        {900, "1000_A_T", {0.9, 0.9}},
        {899, "1000_A_T", {}},
        {1000, "other", {}},
        {5000, "5000_C_G", {}}, // every entry is 0
    };
    for (const Case& k : cases) {
        auto r = phased(k.pos1, k.pid);
        EXPECT_EQ(f->predict(r->rec, "", 0), k.want) << k.pos1 << " " << k.pid;
    }
    auto noPid = call("A", "T,G", "TLOD=9,9", "GT:PGT", "0|1:0|1", "0|0:.", 1000);
    EXPECT_TRUE(f->predict(noPid->rec, "", 0).empty());
    auto noPgt = call("A", "T,G", "TLOD=9,9", "GT:PID", "0|1:1000_A_T", "0|0:.", 1000);
    EXPECT_TRUE(f->predict(noPgt->rec, "", 0).empty());

    // The next pass replaces what is consulted.
    f->endPass();
    EXPECT_TRUE(f->predict(first->rec, "", 0).empty());
}

TEST(HaplotypeFilter, DistanceOption)
{
    Context c;
    // Distance 0 still matches the same position, but one base on is already too far. Here f
    // learns directly, so no merge is needed before endPass.
    auto f = c.make("haplotype", {{"max_haplotype_distance", "0"}});
    auto orientation = c.make("orientation");
    auto a = call("A", "T", "TLOD=9", "GT:PGT:PID", "0|1:0|1:x", "0|0:.:.", 1000);
    auto b = call("A", "T", "TLOD=9", "GT:PGT:PID", "0|1:0|1:x", "0|0:.:.", 1001);
    f->learn(a->rec, {}, {}, {{orientation.get(), {0.4}}});
    f->endPass();
    EXPECT_EQ(f->predict(a->rec, "", 0), TNPrediction{0.4});
    EXPECT_TRUE(f->predict(b->rec, "", 0).empty());
}

// The closed form: the somatic model against slippage of the first ALT's reads.
double slippageValue(SomaticClustering& model, int ref, int firstAlt, int otherAlts,
                     int lengthChange, double rate)
{
    const int depth = ref + firstAlt + otherAlts;
    // All ALT reads count towards the somatic side, while the slippage side below takes only the
    // first ALT's: for 20,5,1 the somatic likelihood sees 6 of 26.
    const double s = model.log_somatic_likelihood(depth - ref, depth);
    // The regularized incomplete beta function integrates the chance of firstAlt slipped reads
    // over rates from 0 to rate. It stays in long double until after the log because the result is
    // compared exactly.
    const long double i = boost::math::ibeta(static_cast<long double>(firstAlt + 1),
                                             static_cast<long double>(ref + 1),
                                             static_cast<long double>(rate));
    return SomaticClustering::error_posterior(s - static_cast<double>(std::log(i)),
                                              model.log_somatic_prior(lengthChange));
}

TEST(SlippageFilter, Cases)
{
    SomaticClustering model(1e6);
    const double lost = slippageValue(model, 20, 5, 0, -1, 0.1);
    const double lostRate = slippageValue(model, 20, 5, 0, -1, 0.3);
    // Keeps the closed form from collapsing to 0 or 1, where a filter returning a constant could
    // match it.
    EXPECT_GT(lost, 0.0);
    EXPECT_LT(lost, 1.0);
    // Slippage is considered only for a change of one repeat unit in a long enough repeat;
    // otherwise the answer is 0.0. RU=AC;RPA=3,4 has 6 bases in the REF, too short by default but
    // accepted with a minimum of 6. Rate 0 must also give 0.0, where the closed form would take
    // the log of 0. A missing tumor AD gives 0.0 too, while a missing RU or RPA gives no opinion.
    // With two ALTs, the first one's value is repeated for both.
    run("slippage", {
        {"one unit lost", {}, "TA", "T", "RU=A;RPA=10,9", "GT:AD", "0/1:20,5", "0/0:20,0", {lost}},
        {"own rate", {{"slippage_rate", "0.3"}}, "TA", "T", "RU=A;RPA=10,9", "GT:AD", "0/1:20,5", "0/0:20,0", {lostRate}},
        {"two units", {}, "TAA", "T", "RU=A;RPA=10,8", "GT:AD", "0/1:20,5", "0/0:20,0", {0.0}},
        {"repeat too short", {}, "T", "TAC", "RU=AC;RPA=3,4", "GT:AD", "0/1:20,5", "0/0:20,0", {0.0}},
        {"own length", {{"min_slippage_length", "6"}}, "T", "TAC", "RU=AC;RPA=3,4", "GT:AD", "0/1:20,5", "0/0:20,0",
         {slippageValue(model, 20, 5, 0, 2, 0.1)}},
        {"rate 0", {{"slippage_rate", "0"}}, "TA", "T", "RU=A;RPA=10,9", "GT:AD", "0/1:20,5", "0/0:20,0", {0.0}},
        {"no tumor AD", {}, "TA", "T", "RU=A;RPA=10,9", "GT", "0/1", "0/0", {0.0}},
        {"no RU", {}, "TA", "T", "RPA=10,9", "GT:AD", "0/1:20,5", "0/0:20,0", kNone},
        {"no RPA", {}, "TA", "T", "RU=A", "GT:AD", "0/1:20,5", "0/0:20,0", kNone},
        {"per ALT", {}, "TA", "T,TAA", "RU=A;RPA=10,9,11", "GT:AD", "0/1:20,5,1", "0/0:20,0,0",
         TNPrediction(2, slippageValue(model, 20, 5, 1, -1, 0.1))},
    });
}

TEST(SlippageFilter, Strq)
{
    Context c;
    auto f = c.make("slippage");
    struct Case {
        TNPrediction p;
        const char* want;
    };
    // STRQ is -10 * log10(p), rounded and kept within 1 to 93: 0.5 gives 3.01 and so 3, 1.0 gives
    // 0 and is raised to 1, 1e-12 gives 120 and is cut to 93. An empty prediction and p = 0, which
    // has no finite score, also give 93.
    const Case cases[] = {{{0.001}, "30"}, {{0.5}, "3"}, {{1.0}, "1"}, {{1e-12}, "93"}, {{}, "93"}, {{0.0}, "93"}};
    for (const Case& k : cases) {
        auto r = call("TA", "T", "RU=A;RPA=10,9", "GT:AD", "0/1:20,5", "0/0:20,0");
        f->annotate(r->rec, k.p, nullptr, 0.5);
        EXPECT_EQ(r->rec.info.at("STRQ"), VCFRecord::Values{k.want}) << (k.p.empty() ? -1 : k.p[0]);
    }
    // A record without repeat annotations must stay without STRQ, even when a prediction is passed
    // in.
    auto noRpa = call("A", "T", "TLOD=5", "GT", "0/1", "0/0");
    f->annotate(noRpa->rec, {0.5}, nullptr, 0.5);
    EXPECT_EQ(noRpa->rec.info.count("STRQ"), 0u);

    VCFHeader h;
    f->addHeader(h);
    EXPECT_NE(h.text().find("##INFO=<ID=STRQ,Number=1,Type=Integer,Description=\"Phred-scaled quality "
                            "that alt alleles in STRs are not polymerase slippage errors\">"),
              std::string::npos);
}

TEST(NormalArtifactFilter, Cases)
{
    // The answer when nothing else decides: the posterior from NALOD, 1.5 / 0.4343 = 3.454 in
    // natural log, with a prior of 0.1.
    const double a = SomaticClustering::error_posterior(1.5 / kLog10E, std::log(0.1));
    // The ALT with the highest TLOD decides for the record, the first one on a tie. A normal
    // fraction strictly below a tenth of the tumor's gives 0.0: 1/201 = 0.005 against 0.1 * 10/100
    // = 0.01. With no alt reads, 0 is not below 0, so the posterior stands. Otherwise 1.0 means
    // base errors at the REF's MBQ cannot account for the normal's alt reads: 5 of 55 is far too
    // many at quality 30, but not at quality 5, where about 17 are expected.
    run("normal_artifact", {
        {"normal fraction below a tenth", {}, "A", "T", "TLOD=10;NALOD=1.5", "GT:AD", "0/1:90,10", "0/0:200,1", {0.0}},
        {"errors cannot explain the normal", {}, "A", "T", "TLOD=10;NALOD=1.5;MBQ=30,30", "GT:AD", "0/1:50,50", "0/0:50,5", {1.0}},
        {"no alt reads anywhere", {}, "A", "T", "TLOD=10;NALOD=1.5", "GT:AD", "0/1:50,0", "0/0:50,0", {a}},
        {"low normal quality explains it", {}, "A", "T", "TLOD=10;NALOD=1.5;MBQ=5,30", "GT:AD", "0/1:50,50", "0/0:50,5", {a}},
        {"MBQ above the table is clamped", {}, "A", "T", "TLOD=10;NALOD=1.5;MBQ=300,30", "GT:AD", "0/1:50,50", "0/0:50,5", {1.0}},
        {"only the REF's MBQ is read", {}, "A", "T", "TLOD=10;NALOD=1.5;MBQ=30", "GT:AD", "0/1:50,50", "0/0:50,5", {1.0}},
        {"a short MBQ list still gives its first value", {}, "A", "T", "TLOD=10;NALOD=1.5;MBQ=5", "GT:AD", "0/1:50,50", "0/0:50,5", {a}},
        {"MBQ below the table is clamped", {}, "A", "T", "TLOD=10;NALOD=1.5;MBQ=-5,30", "GT:AD", "0/1:50,50", "0/0:50,5", {a}},
        {"the strongest ALT", {}, "A", "T,G", "TLOD=5,9;NALOD=1.5,1.5", "GT:AD", "0/1:50,40,10", "0/0:100,0,5", {1.0, 1.0}},
        {"the first of equal TLODs", {}, "A", "T,G", "TLOD=9,9;NALOD=1.5,1.5", "GT:AD", "0/1:50,10,40", "0/0:100,0,5", {0.0, 0.0}},
        {"no NALOD", {}, "A", "T", "TLOD=10", "GT:AD", "0/1:50,50", "0/0:50,5", kNone},
        {"no normal AD", {}, "A", "T", "TLOD=10;NALOD=1.5", "GT:AD", "0/1:50,50", "0/0", kNone},
    });
    // The record still has the normal's column; without a normal sample in the context it must not
    // be used.
    run("normal_artifact", {
        {"no normal sample", {}, "A", "T", "TLOD=10;NALOD=1.5", "GT:AD", "0/1:50,50", "0/0:50,5", kNone},
    }, "");
}

// Records whose annotations do not fit their alleles or are not numbers get
// no opinion from the filters that read them, and nothing is read out of
// range.
TEST(TNFilters, MalformedRecords)
{
    // Strict strand and the N ratio are off by default and would then be silent on any record,
    // which would prove nothing, so both are switched on.
    const TNFilterOptions on{{"min_alt_reads_per_strand", "1"}, {"max_n_ratio", "0.1"}};
    struct Row {
        const char* what;
        const char* alt;
        const char* info;
        const char* format;
        const char* tumor;
        const char* normal;
        std::vector<std::string> silent; // empty: every filter
    };
    // The filters expected to go silent when AD itself is unusable. For slippage this differs from
    // an AD that is absent, which gives 0.0 in its own test.
    const std::vector<std::string> adReaders = {"n_ratio", "normal_artifact", "slippage", "weak_evidence"};
    // Rows with an empty last field expect silence from every filter, so each annotation in them
    // must be unusable or absent. ECNT is a dot in the first row because a single number cannot be
    // one short. The normal AD row names two filters only, as the tumor's AD is valid there and
    // the others may answer.
    const Row rows[] = {
        {"counts one short", "T",
         "MBQ=20;MFRL=300;MMQ=60;MPOS=1,2;TLOD=5,6;NALOD=1,2;ECNT=.;AS_UNIQ_ALT_READ_COUNT=1,2;"
         "AS_SB_TABLE=10,12;NCount=3;RPA=10;RU=A",
         "GT:AD:AF:PGT", "0/1:10:0.1,0.2:0|1", "0/0:10:0.1,0.2", {}},
        {"counts one over", "T,G",
         "MBQ=20,1,2,3;MFRL=300,1,2,3;MMQ=60,1,2,3;MPOS=1,2,3;TLOD=5,6,7;NALOD=1;"
         "AS_UNIQ_ALT_READ_COUNT=1,2,3;AS_SB_TABLE=10,12|0,1|0,1|0,1;NCount=3;RPA=10,9,9,9;RU=A",
         "GT:AD:AF:PID", "0/1:10,1,1,1:0.1,0.2,0.3:x", "0/0:10,1,1,1:0,0,0", {}},
        {"dots", "T",
         "MBQ=.,20;MFRL=300,.;MMQ=.,60;MPOS=.;TLOD=.;NALOD=.;ECNT=.;AS_UNIQ_ALT_READ_COUNT=.;"
         "AS_SB_TABLE=10,.|1,2;NCount=.;RPA=10,.;RU=A",
         "GT:AD:AF", "0/1:10,.:.", "0/0:10,.", {}},
        {"words", "T",
         "MBQ=a,b;MFRL=a,b;MMQ=a,b;MPOS=a;TLOD=a;NALOD=a;ECNT=a;AS_UNIQ_ALT_READ_COUNT=a;"
         "AS_SB_TABLE=a,b|c,d;NCount=a;RPA=a,b;RU=A",
         "GT:AD:AF", "0/1:a,b:a", "0/0:a,b", {}},
        {"negative counts", "T", "TLOD=5;NALOD=1;NCount=3;RPA=10,9;RU=A", "GT:AD", "0/1:10,-4",
         "0/0:30,-40", adReaders},
        {"AD one short", "T", "TLOD=5;NALOD=1;NCount=3;RPA=10,9;RU=A", "GT:AD", "0/1:10",
         "0/0:30,4", adReaders},
        {"normal AD one over", "T", "TLOD=5;NALOD=1;NCount=3", "GT:AD", "0/1:10,4",
         "0/0:30,4,4", {"n_ratio", "normal_artifact"}},
        {"no ALT", ".", "TLOD=5;NALOD=1;NCount=3;RPA=10,9;RU=A;MBQ=20,20;MMQ=20,20;MFRL=1,500;ECNT=5",
         "AD", "10,4", "30,4", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = call("A", row.alt, row.info, row.format, row.tumor, row.normal);
        Context c;
        // Walks the registry rather than a fixed list, so a newly registered filter is held to the
        // rows that expect silence from all.
        for (const auto& [name, builder] : builders()) {
            if (!row.silent.empty() && std::find(row.silent.begin(), row.silent.end(), name) == row.silent.end())
                continue;
            std::unique_ptr<TNFilter> f(builder->create(on, c.ctx, name));
            EXPECT_TRUE(f->predict(r->rec, "", 0).empty()) << name;
        }
    }
    // A missing normal AD: the filters that read it have no opinion, or (the N
    // ratio) count no normal reads.
    auto r = call("A", "T", "TLOD=5;NALOD=1;NCount=1", "GT:AD", "0/1:10,4", "0/0");
    Context c;
    EXPECT_TRUE(c.make("normal_artifact")->predict(r->rec, "", 0).empty());
    // Only the tumor's 4 alt reads are left to count: 1/4 is over the limit of 0.1.
    EXPECT_EQ(c.make("n_ratio", on)->predict(r->rec, "", 0), TNPrediction{1.0});
}

} // namespace
