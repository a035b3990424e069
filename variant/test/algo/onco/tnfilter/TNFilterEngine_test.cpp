// How the ratings of one record become its combined probabilities, its
// per-allele status and its FILTER column.
#include "algo/onco/tnfilter/TNFilterEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/tnfilter_records.h"

namespace {

// A filter of a given name, level and error type whose values the test sets.
class FixedFilter : public TNFilter {
public:
    // The level is fixed here: a site filter answers through the site-level helper, an allele
    // filter through the two allele-level helpers.
    FixedFilter(std::string name, bool site, int type = Artifact)
        : name_(std::move(name)), site_(site), type_(type)
    {
    }
    TNFilter* clone() const override { return new FixedFilter(*this); }
    // Stays empty because the tests hand their predictions straight to the engine, so nothing
    // needs to be computed from a record.
    TNPrediction predict(const VCFRecord&, std::string_view, int64_t) const override { return {}; }
    void addHeader(VCFHeader&) const override {}
    std::vector<std::string> alleleStatus(const TNPrediction& p, double t) const override
    {
        return site_ ? std::vector<std::string>() : alleleLevelStatus(name_, p, t);
    }
    std::map<std::string, double> siteFilters(const TNPrediction& p, double t) const override
    {
        return site_ ? siteLevelSiteFilters(name_, p, t) : alleleLevelSiteFilters(name_, p, t);
    }
    int errorType(double) const override { return type_; }
    std::string statName() const override { return name_; }

private:
    std::string name_;
    bool site_;
    int type_;
};

struct Status {
    std::string filter;
    std::string alleles;
};

// Runs setStatus on a one-line record and flattens the result into two strings. The genotype is
// 0/0 when ALT is ".", since there is then no allele 1 to refer to.
Status statusOf(const std::string& alt, const TNPredictions& predictions, double threshold)
{
    auto line = tnfilter_test::call("A", alt, "DP=9", "GT", alt == "." ? "0/0" : "0/1");
    TNFilterAlgo::Engine::setStatus(line->rec, predictions, threshold);
    Status s;
    for (const std::string& f : line->rec.filters)
        s.filter += (s.filter.empty() ? "" : ";") + f;
    // at() throws when the key is absent, so setStatus has to write AS_FilterStatus even for a
    // record without ALT; an empty value list reads as "".
    const auto& v = line->rec.info.at("AS_FilterStatus");
    s.alleles = v.empty() ? "" : v[0];
    return s;
}

TEST(TNFilterEngine, StatusAndSiteFilter)
{
    // The predictions hold the addresses of these filters, so they must outlive the case table.
    const FixedFilter bq("base_qual", false), mq("map_qual", false), slip("slippage", true);
    struct Case {
        const char* what;
        std::string alt;
        TNPredictions predictions;
        std::string filter, alleles;
    };
    // In the status, "|" separates alleles and "," joins the reasons of one allele. FILTER names
    // an allele filter only when it fails every real ALT: with {1, 0} and {0, 1} both alleles
    // fail, but for different reasons, hence the plain FAIL. A symbolic ALT is left out of that
    // count, so base_qual failing C alone is enough in the <NON_REF> case.
    const std::vector<Case> cases = {
        {"different reasons", "C,G", {{&bq, {1, 0}}, {&mq, {0, 1}}}, "FAIL", "base_qual|map_qual"},
        {"one reason for all", "C,G", {{&bq, {1, 1}}, {&mq, {0, 0}}}, "base_qual", "base_qual|base_qual"},
        {"one allele passes", "C,G", {{&bq, {1, 0}}}, "PASS", "base_qual|SITE"},
        {"both reasons on one allele", "C,G", {{&bq, {1, 0}}, {&mq, {1, 0}}}, "PASS", "base_qual,map_qual|SITE"},
        {"symbolic ALT is SITE", "C,<NON_REF>", {{&bq, {1, 1}}}, "base_qual", "base_qual|SITE"},
        {"no opinion at all", "C", {{&bq, {}}}, "PASS", "SITE"},
        {"no ALT", ".", {}, "FAIL", ""},
        {"site value above the threshold, not above 0.1", "C", {{&slip, {0.05}}}, "PASS", "SITE"},
        {"site value above 0.1", "C", {{&slip, {0.2}}}, "slippage", "SITE"},
        {"site value beside allele failures", "C,G", {{&slip, {0.5}}, {&bq, {1, 0}}, {&mq, {0, 1}}},
         "slippage", "base_qual|map_qual"},
        {"not a number is no value", "C,G", {{&bq, {NAN, 1}}}, "PASS", "SITE|base_qual"},
    };
    for (const Case& c : cases) {
        // The low threshold of 0.02 leaves room to test the separate 0.1 floor for site values:
        // 0.05 exceeds the threshold and still passes, 0.2 does not.
        const Status s = statusOf(c.alt, c.predictions, 0.02);
        EXPECT_EQ(s.filter, c.filter) << c.what;
        EXPECT_EQ(s.alleles, c.alleles) << c.what;
    }
}

TEST(TNFilterEngine, CombinesTheLargestOfEachErrorType)
{
    const FixedFilter a1("a1", false, Artifact), a2("a2", false, Artifact),
        n("n", false, NonSomatic), w("w", false, WeakEvidence);
    // For the first ALT the artifact maximum is max(0.1, 0.3) = 0.3, the others are 0.5 and 0.2,
    // giving 1 - 0.7 * 0.5 * 0.8 = 0.72. For the second, NAN is skipped and the value missing from
    // w counts as 0, so only the artifact 0.5 remains.
    const TNPredictions p = {{&a1, {0.1, 0.5, 0.9}},  // a third value past the ALTs
                             {&a2, {0.3, NAN}},
                             {&n, {0.5, 0.0}},
                             {&w, {0.2}}};
    std::vector<double> combined;
    // One list per error type, indexed by the same constants that errorType returns.
    std::array<std::vector<double>, 3> maxima;
    TNFilterAlgo::Engine::combine(p, 2, combined, maxima);
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_DOUBLE_EQ(maxima[Artifact][0], 0.3);
    EXPECT_DOUBLE_EQ(maxima[Artifact][1], 0.5);
    EXPECT_DOUBLE_EQ(maxima[NonSomatic][0], 0.5);
    EXPECT_DOUBLE_EQ(maxima[WeakEvidence][1], 0.0);
    EXPECT_DOUBLE_EQ(combined[0], 1 - 0.7 * 0.5 * 0.8);
    EXPECT_DOUBLE_EQ(combined[1], 0.5);
}

} // namespace
