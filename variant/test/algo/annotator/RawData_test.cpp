/*
 * Checks how annotation values from several inputs are merged into one: medians and sums of plain
 * numbers, sums and key/count histograms per allele, and the choice of merger by key. Cases go
 * through run(), which feeds texts to accumulate() and then asks output() for the result. The case
 * loops reuse an object after reset() to show that nothing survives it. The last test depends on
 * two builders that are registered during static initialisation, before the tests run.
 */
#include "algo/annotator/RawData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatorRegistry.h"

namespace {

// The position is the merged allele and the value is the '|' field of the input that holds it, -1
// when the input lacks it. So {0, -1, 1} with "5,6|7,8" gives "5,6|0,0|7,8".
typedef std::vector<int32_t> AlleleMap;

struct Feed {
    AlleleMap amap;
    const char* text;
    // False does not mean that nothing was merged: the per-allele mergers keep what they read
    // before the error.
    bool ok;
};

// Feeds the texts in order, checking each accumulate's answer, and returns
// the output value ("-" when output declines).
std::string run(Annotator::RawData& d, const std::vector<Feed>& feeds)
{
    // A mismatch must not stop the feeding, because the merged value is compared afterwards;
    // gtest's ASSERT macros also cannot be used in a function that returns a value.
    for (const Feed& f : feeds)
        EXPECT_EQ(d.accumulate(f.amap, f.text, strlen(f.text)), f.ok) << f.text;
    std::string key, value;
    // Declining is not the same as an empty value: a histogram fed only a loose key outputs "",
    // while one that was never fed gives "-".
    if (!d.output(key, value))
        return "-";
    return value;
}

// The median is the element at index n/2 of the sorted values: 30, 40, 50, 60 gives index 2, so
// 50. One text with a sign or a decimal point is enough to print the result with three decimals,
// even when the chosen value came from a plain integer, as "2.0" and "4" give "4.000".
TEST(RawData, MedianAndSumOfPlainValues)
{
    struct Case {
        const char* what;
        bool sum;
        std::vector<Feed> feeds;
        const char* want;
    } cases[] = {
        {"median of four takes the upper middle", false,
         {{{}, "30", true}, {{}, "60", true}, {{}, "50", true}, {{}, "40", true}}, "50"},
        {"median of a fraction", false, {{{}, "30", true}, {{}, "40.5", true}}, "40.500"},
        {"a sign makes the median fractional", false, {{{}, "-3", true}}, "-3.000"},
        {"2.0 is not integral text", false, {{{}, "2.0", true}, {{}, "4", true}}, "4.000"},
        {"unreadable values are ignored", false,
         {{{}, "7x", false}, {{}, "", false}, {{}, "9", true}}, "9"},
        {"median of nothing", false, {{{}, "abc", false}}, "-"},
        {"integral sum", true, {{{}, "7", true}, {{}, "8", true}}, "15"},
        {"fractional sum", true, {{{}, "7", true}, {{}, "8.5", true}}, "15.500"},
        {"fractional stays fractional", true, {{{}, "0.5", true}, {{}, "8", true}}, "8.500"},
        {"sum of nothing", true, {{{}, "", false}, {{}, "1 ", false}}, "-"},
        {"long values are cut to 15 characters", true, {{{}, "123456789012.25", true}},
         "123456789012.25"},
        {"integral sums beyond int", true, {{{}, "3000000000", true}, {{}, "3000000000", true}},
         "6000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MedianRawData median("M");
        SumRawData sum("S");
        // Both branches need one common type for the conditional, so the cast on one side lets the
        // other convert to the base reference.
        Annotator::RawData& d = c.sum ? static_cast<Annotator::RawData&>(sum) : median;
        EXPECT_EQ(run(d, c.feeds), c.want);
        // The reset must also clear the fractional mark: after a case such as "-3.000", a single
        // "1" has to print as "1" and not "1.000".
        d.reset();
        EXPECT_EQ(run(d, {}), "-");
        EXPECT_EQ(run(d, {{{}, "1", true}}), "1");
    }
    SumRawData sum("RAW_MQ");
    std::string key, value;
    sum.accumulate({}, "1.5", 3);
    ASSERT_TRUE(sum.output(key, value));
    EXPECT_EQ(key, "RAW_MQ");
}

// Errors are not rolled back. "1,2|3,4,5" is refused at the 5 but leaves "1,2|3,4", and "1,2|3"
// leaves the missing number at zero. A map of only -1 is accepted, yet output declines because no
// allele ever received numbers.
TEST(RawData, AlleleSpecificSums)
{
    struct Case {
        const char* what;
        // How many comma-separated numbers each allele has.
        int dim;
        std::vector<Feed> feeds;
        const char* want;
    } cases[] = {
        {"allele missing from the input stays zero", 2, {{{0, -1, 1}, "5,6|7,8", true}},
         "5,6|0,0|7,8"},
        {"inputs with alleles in another order add into the right allele", 2,
         {{{0, 1, 2}, "1,1|2,2|3,3", true}, {{0, 2, 1}, "10,10|30,30|20,20", true}},
         "11,11|22,22|33,33"},
        {"a trailing comma is one more zero", 2, {{{0, 1}, "5,|1,2", true}}, "5,0|1,2"},
        {"base 0 integers", 2, {{{0, 1}, "0x10,010|1,1", true}}, "16,8|1,1"},
        {"too many numbers: earlier alleles stay", 2, {{{0, 1}, "1,2|3,4,5", false}}, "1,2|3,4"},
        {"a bad number: earlier numbers stay", 2, {{{0, 1}, "1,2|3,x", false}}, "1,2|3,0"},
        {"too few numbers", 2, {{{0, 1}, "1,2|3", false}}, "1,2|3,0"},
        {"fewer fields than the map needs", 2, {{{0, 1}, "1,2", false}}, "1,2|0,0"},
        // The allele's numbers are made before its first token is read.
        {"nothing readable", 2, {{{0, 1}, "x", false}}, "0,0|0,0"},
        {"nothing accumulated", 2, {{{-1, -1}, "1,1", true}}, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSumRawData<int> d("AS_SB_TABLE", c.dim);
        EXPECT_EQ(run(d, c.feeds), c.want);
        d.reset();
        EXPECT_EQ(run(d, {}), "-");
    }

    // Doubles print three decimals even for whole sums: 7200 + 7200.0 gives "14400.000".
    ASSumRawData<double> mq("AS_RAW_MQ", 1);
    EXPECT_EQ(run(mq, {{{0, 1}, "7200|3600", true}, {{0, 1}, "7200.0|3600.5", true}}),
              "14400.000|7200.500");
    // An allele's text is cut to 14 characters, one fewer than the 15 of the plain sum, so the
    // last digit is lost along with the decimals.
    ASSumRawData<double> wide("X", 1);
    EXPECT_EQ(run(wide, {{{0}, "123456789012345", true}}), "12345678901234");
}

// Each allele holds key,count pairs, added by key and written in ascending key order. A key whose
// total is zero is left out: "30,2,30,-2" cancels to nothing, and the allele's field stays empty
// between its separators.
TEST(RawData, AlleleSpecificHistograms)
{
    struct Case {
        const char* what;
        std::vector<Feed> feeds;
        const char* want;
    } cases[] = {
        {"counts add by key", {{{0, 1}, "20,3|30,1", true}, {{0, 1}, "20,3|30,1", true}},
         "20,6|30,2"},
        {"keys merge in ascending order", {{{0, 1}, "25,1,20,3|", true}, {{0, 1}, "22,2|", true}},
         "20,3,22,2,25,1|"},
        {"an empty allele in the middle", {{{0, 1, 2}, "20,3||30,2", true}}, "20,3||30,2"},
        {"zero counts are skipped", {{{0, 1}, "20,3,21,0|30,2,30,-2", true}}, "20,3|"},
        {"an empty first allele", {{{0, 1}, "|30,2", true}}, "|30,2"},
        {"through the allele map", {{{1, -1, 0}, "20,3|30,2", true}}, "30,2||20,3"},
        {"a key without its count", {{{0}, "20", false}}, ""},
        {"nothing accumulated", {{{-1}, "20,1", true}}, "-"},
        {"pairs before the loose key stay", {{{0}, "20,1,21", false}}, "20,1"},
        {"a bad token", {{{0, 1}, "20,3|x,1", false}}, "20,3|"},
        {"fewer fields than the map needs", {{{0, 1}, "20,3", false}}, "20,3|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASKVRawData<int, int> d("AS_RAW_MQRankSum");
        EXPECT_EQ(run(d, c.feeds), c.want);
        d.reset();
        EXPECT_EQ(run(d, {}), "-");
    }
}

// A builder that merges its key as a sum, and one that does not merge.
const AnnotatorField kFields[] = {
    {ANNOTATION_INFO, "T_RAW_SUM", "1", "Integer", "\"sum\""},
    {ANNOTATION_INFO, "T_RAW_NONE", "1", "Integer", "\"none\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Gives the builders a class to create; these tests only use the merging side, so annotate() has
// nothing to do.
class NoopAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};
class SumBuilder : public TemplateAnnotatorBuilder<NoopAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const std::string& name) const override
    {
        return std::make_unique<SumRawData>(name);
    }
};
// Both builders are registered by address, so they live as long as the program. They stand above
// the registration because objects in one file are initialised in order of definition.
SumBuilder sumBuilder(kFields);
TemplateAnnotatorBuilder<NoopAnnotator> noneBuilder(kFields);
// The initialiser exists for its side effect; the value only lets the test confirm that it ran.
const bool registered = [] {
    registerAnnotatorBuilder(&sumBuilder, {"T_RAW_SUM"}, {});
    registerAnnotatorBuilder(&noneBuilder, {"T_RAW_NONE"}, {});
    return true;
}();

TEST(RawData, ChosenByTheKeysBuilder)
{
    ASSERT_TRUE(registered);
    auto sum = createRawData(nullptr, "T_RAW_SUM");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(run(*sum, {{{}, "7", true}, {{}, "8", true}}), "15");
    // Null means that the key has a builder but is not merged; a key without a builder gets a
    // merger, as checked next.
    EXPECT_EQ(createRawData(nullptr, "T_RAW_NONE"), nullptr);
    auto unknown = createRawData(nullptr, "T_RAW_UNKNOWN");
    ASSERT_NE(unknown, nullptr);
    // The fallback is a median: 7, 8, 9 gives 8, where a sum would give 24.
    EXPECT_EQ(run(*unknown, {{{}, "7", true}, {{}, "8", true}, {{}, "9", true}}), "8");
    std::string key, value;
    // run() has already called output() once, so this also shows that reading the result does not
    // use it up.
    EXPECT_TRUE(unknown->output(key, value));
    EXPECT_EQ(key, "T_RAW_UNKNOWN");
}

} // namespace
