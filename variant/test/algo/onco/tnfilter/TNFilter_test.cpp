/*
 * Checks the filter kinds as the registry builds them, then the option checks and text readers
 * they rest on. A table of expected facts is walked in step with the registry, and each kind is
 * built from its defaults and asked for its name, error type, header line and verdicts at chosen
 * thresholds. Further tables feed option texts through the same construction path and compare the
 * error messages. The remaining tests call the range checks, the allele table parser and the
 * record readers directly, with the C library as the reference for reading numbers.
 */
#include "algo/onco/tnfilter/TNFilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/Exception.h"
#include "readdata/VCFHeader.h"
#include "tnfilter_records.h"

using namespace tnfilter_test;

namespace {

// What the registry test expects of one filter kind. siteLevel selects which set of verdict checks
// applies, and description is the text of the kind's FILTER header line.
struct Kind {
    const char* name;
    const char* title;
    std::vector<std::pair<const char*, const char*>> options; // name, help
    bool siteLevel;
    int errorType;
    const char* description;
};

// Rows must stay sorted by name, because the test advances through the registry map and this table
// together; a new kind goes in at its sorted place. Titles and help texts are compared character
// for character, line breaks included. The table is built once, on the first call.
const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> k = {
        {"base_qual", "Median Base Quality Filter",
         {{"min_median_base_qual", "Minimum median base quality (default: 20)"}}, false, Artifact,
         "alt median base quality"},
        {"clustered_events", "Clustered Events Filter",
         {{"max_event_count", "Maximum number of events in active region (default: 2)"}}, true,
         Artifact, "Clustered events observed in the tumor"},
        {"contamination", "Contamination Filter",
         {{"contamination", "Path to the contamination table from ContaminationModel"}}, false,
         NonSomatic, "contamination"},
        {"duplicate", "Duplicate Read Filter",
         {{"unique_alt_reads", "Minimum number of unique alt reads (default: 0)"}}, false,
         Artifact, "evidence for alt allele is overrepresented by apparent duplicates"},
        {"fragment", "Median Fragment Length Difference Filter",
         {{"max_mfrl_diff", "Maximum median fragment length difference (default: 10000)"}}, true,
         Artifact, "abs(ref - alt) median fragment length"},
        {"germline", "Germline Risk Artifact Filter",
         {{"tumor_segments", "Tumor segmentation table from ContaminationModel"}}, true,
         NonSomatic, "Evidence indicates this site is germline, not somatic"},
        {"haplotype", "Haplotype Filter",
         {{"max_haplotype_distance",
           "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"}},
         true, Artifact, "Variant near filtered variant on same haplotype."},
        {"low_allele_frac", "Low Allele Fraction Filter",
         {{"min_tumor_af", "Minimum tumor allele fraction (default: 0)"}}, false, Artifact,
         "Allele fraction is below specified threshold"},
        {"map_qual", "Median Mapping Quality Filter",
         {{"min_median_map_qual", "Minimum median mapping quality (default: 30)"},
          {"long_indel_length",
           "Indels longer than this value will use reference \nmapping quality (default: 5)"}},
         false, Artifact, "ref - alt median mapping quality"},
        {"multiallelic", "Multi-Allelic Filter",
         {{"max_alt_count", "Maximum number of ALT alleles at a given site (default: 1)"}}, true,
         Artifact, "Site filtered because too many alt alleles pass tumor LOD"},
        {"n_ratio", "N-base Ratio Filter",
         {{"max_n_ratio", "Maximum ratio of N-bases to Alt (default: 1)"}}, true, Artifact,
         "Ratio of N to alt exceeds specified ratio"},
        {"normal_artifact", "Normal Artifact Filter",
         {{"normal_p_value", "P-value threshold for normal artifact (default: 0.001)"}}, true,
         Artifact, "artifact_in_normal"},
        {"orientation", "Orientation Bias Filter",
         {{"orientation_priors", "Orientation bias prior table from OrientationBias"}}, true,
         Artifact, "Orientation bias detected by the orientation bias mixture model"},
        {"panel_of_normals", "Panel of Normal Filter", {}, true, Artifact,
         "Blacklisted site in panel of normals"},
        {"position", "Median Read Position Filter",
         {{"min_median_pos", "Minimum median distance to the end of the read (default: 1)"}}, false,
         Artifact, "median distance of alt variants from end of reads"},
        {"slippage", "Polymerase Slippage Filter",
         {{"min_slippage_length",
           "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"},
          {"slippage_rate", "Slippage rate in likely area (Default: 0.1)"}},
         true, Artifact, "Alt allele in a short tandem repeat is likely polymerase slippage"},
        {"strand_bias", "Model-based strad bias artifact Filter", {}, false, Artifact,
         "Evidence for alt allele comes from one read direction only"},
        {"strict_strand", "Hard Strand Bias Filter",
         {{"min_alt_reads_per_strand", "Minimum number of ALT reads on each strand (default: 0)"}},
         false, Artifact, "Evidence for alt allele is not represented in both directions"},
        {"weak_evidence", "Tumor Evidence Filter", {}, false, WeakEvidence,
         "Mutation does not meet likelihood threshold"},
    };
    return k;
}

TEST(TNFilterRegistry, NineteenKinds)
{
    const auto& reg = builders();
    // Stops the test on a size mismatch, so the iterator below cannot run past the end of the
    // registry.
    ASSERT_EQ(reg.size(), kinds().size());
    auto it = reg.begin();
    Context c;
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(it->first, k.name); // the map's order is the order of names
        // Moves the iterator on after reading the builder, so from here it already points at the
        // next kind.
        const TNFilterBuilder& b = *(it++)->second;
        EXPECT_STREQ(b.title, k.title);
        size_t n = 0;
        // The option array has no length; a row with a null name ends it.
        for (const OptionDef* row = b.options; row->name; ++row, ++n) {
            // Must end the test at once, as an extra option row would otherwise index past the
            // expected list.
            ASSERT_LT(n, k.options.size());
            EXPECT_STREQ(row->name, k.options[n].first);
            EXPECT_STREQ(row->help, k.options[n].second);
            // Each option needs a value and has no letter of its own.
            EXPECT_EQ(row->has_arg, 1);
            EXPECT_EQ(row->letter, 0);
        }
        // Catches the opposite case, an option that is expected but no longer offered, which the
        // loop alone would let through.
        EXPECT_EQ(n, k.options.size());

        // Built from defaults alone.
        auto f = c.make(k.name);
        EXPECT_EQ(f->statName(), k.name);
        EXPECT_EQ(f->errorType(0.5), k.errorType);
        // Without side tables no kind needs the reference bases.
        EXPECT_FALSE(f->readsReference());
        VCFHeader h;
        f->addHeader(h);
        EXPECT_THAT(h.text(), ::testing::HasSubstr("##FILTER=<ID=" + std::string(k.name) +
                                                   ",Description=\"" + k.description + "\">"));

        // Levels; a value equal to the threshold passes.
        const TNPrediction p{0.7, 0.5};
        // The clone must outlive nothing but this pass of the loop; clone() hands over ownership,
        // which unique_ptr takes.
        std::unique_ptr<TNFilter> copy(f->clone());
        EXPECT_EQ(copy->statName(), k.name);
        if (k.siteLevel) {
            // A site-level kind leaves the per-allele status empty and reports its probability for
            // the whole site. At 0.7 the value equals the threshold and nothing is reported.
            EXPECT_TRUE(f->alleleStatus(p, 0.5).empty());
            EXPECT_EQ(f->siteFilters(p, 0.5), (std::map<std::string, double>{{k.name, 0.7}}));
            EXPECT_TRUE(f->siteFilters(p, 0.7).empty());
            EXPECT_TRUE(f->siteFilters({}, 0.5).empty());
        } else {
            EXPECT_EQ(f->alleleStatus(p, 0.5), (std::vector<std::string>{k.name, "SITE"}));
            EXPECT_TRUE(f->siteFilters(p, 0.5).empty());
            // Lowering the threshold to 0.4 makes both alleles fail, and only then does an
            // allele-level kind filter the site. It reports a flat 1.0 instead of one of the
            // probabilities.
            EXPECT_EQ(f->siteFilters(p, 0.4), (std::map<std::string, double>{{k.name, 1.0}}));
            // An empty prediction must not count as "all alleles failed", though that would hold
            // trivially for no alleles.
            EXPECT_TRUE(f->siteFilters({}, 0.5).empty());
        }
    }
}

// These kinds take their input from a side table given as an option. Without it they return an
// empty prediction, which the status code reads as no opinion, and do not throw.
TEST(TNFilterRegistry, TableFiltersWithoutTheirTablesHaveNoOpinion)
{
    Context c;
    // The record carries plenty of evidence fields, so an empty prediction here is not simply the
    // result of an empty record.
    auto rec = call("A", "T", "TLOD=30;NALOD=-2;POPAF=0.1;PON;AS_SB_TABLE=10,12|0,7", "GT:AD:F1R2:F2R1",
                    "0/1:20,9:10,0:10,9", "0/0:30,0:15,0:15,0");
    for (const char* name : {"contamination", "germline", "orientation"})
        EXPECT_TRUE(c.make(name)->predict(rec->rec, "", 0).empty()) << name;
}

TEST(TNFilterOptions, RangeChecks)
{
    struct Case {
        const char* filter;
        const char* option;
        const char* value;
        const char* error; // null: accepted
    };
    // Limits are inclusive: 255 is accepted and 255.5 is not. Where only a lower limit applies,
    // the message says "not an int >= 1" in place of a range. Text that yields no number, or one
    // too large for an int such as 99999999999, fails earlier with "invalid value", before the
    // range check.
    const Case cases[] = {
        {"map_qual", "min_median_map_qual", "255", nullptr},
        {"map_qual", "min_median_map_qual", "255.5",
         "TNfilter: min_median_map_qual 255.5 is out of range [0, 255]."},
        {"base_qual", "min_median_base_qual", "-1",
         "TNfilter: min_median_base_qual -1 is out of range [0, 255]."},
        {"multiallelic", "max_alt_count", "0", "TNfilter: max_alt_count 0 is not an int >= 1."},
        {"multiallelic", "max_alt_count", "1", nullptr},
        {"fragment", "max_mfrl_diff", "-5", "TNfilter: max_mfrl_diff -5 is not an int >= 0."},
        {"n_ratio", "max_n_ratio", "2", "TNfilter: max_n_ratio 2 is out of range [0, 1]."},
        {"n_ratio", "max_n_ratio", "1", nullptr},
        {"slippage", "slippage_rate", "1.5", "TNfilter: slippage_rate 1.5 is out of range [0, 1]."},
        {"normal_artifact", "normal_p_value", "0.05", nullptr},
        // Leading numbers: blanks before, text after.
        {"clustered_events", "max_event_count", " 3abc", nullptr},
        {"low_allele_frac", "min_tumor_af", "0.2x", nullptr},
        // No number at all.
        {"map_qual", "long_indel_length", "abc", "TNfilter: invalid value for long_indel_length: abc"},
        {"slippage", "slippage_rate", "", "TNfilter: invalid value for slippage_rate: "},
        {"haplotype", "max_haplotype_distance", "99999999999",
         "TNfilter: invalid value for max_haplotype_distance: 99999999999"},
    };
    Context c;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.option) + "=" + k.value);
        if (!k.error) {
            // Construction itself validates the options, so no record is needed to provoke an
            // error.
            EXPECT_NO_THROW(c.make(k.filter, {{k.option, k.value}}));
            continue;
        }
        try {
            c.make(k.filter, {{k.option, k.value}});
            // Reached only if make() did not throw; without it a missing error would go unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            // Only the end of the message is compared, so whatever text the exception puts in
            // front does not matter.
            EXPECT_THAT(e.what(), ::testing::EndsWith(k.error));
        }
    }
}

TEST(TNFilterOptions, CheckForms)
{
    // Returns the exception text, or an empty string when the check accepts the value, so both
    // outcomes can be compared in one expression.
    auto message = [](auto check) -> std::string {
        try {
            check();
        } catch (const InvalidArgument& e) {
            return e.what();
        }
        return "";
    };
    using ::testing::EndsWith;
    // A limit at the very end of the type's range counts as no limit, and the message then names
    // only the other side.
    EXPECT_THAT(message([] { checkDoubleParam(2, 1.7976931348623157e308, 1.5, "x"); }),
                EndsWith("TNfilter: x 1.5 is not a double >= 2."));
    EXPECT_THAT(message([] { checkDoubleParam(-1.7976931348623157e308, 2, 2.5, "x"); }),
                EndsWith("TNfilter: x 2.5 is not a double <= 2."));
    // The open lower end for ints is -2147483647, the negated largest int, and not INT_MIN.
    EXPECT_THAT(message([] { checkIntParam(-2147483647, 4, 5, "n"); }),
                EndsWith("TNfilter: n 5 is not an int <= 4."));
    EXPECT_THAT(message([] { checkIntParam(1, 4, 0, "n"); }),
                EndsWith("TNfilter: n 0 is out of range [1, 4]."));
    // Values equal to a limit pass: 4 in [1, 4] here, and 0 in [0, 1] below.
    EXPECT_EQ(message([] { checkIntParam(1, 4, 4, "n"); }), "");
    EXPECT_EQ(message([] { checkDoubleParam(0, 1, 0, "x"); }), "");
}

TEST(TNFilterValues, ParseAlleleTable)
{
    using Table = std::vector<std::vector<int>>;
    struct Case {
        const char* text;
        // nullopt means the text was rejected, while an empty table is the valid reading of an
        // empty text.
        std::optional<Table> want;
    };
    // Commas collect numbers into the current group, "|" closes it, and brackets are ignored.
    // Groups may differ in length, as {10, 12} and {3} do. A single unreadable entry, be it "." or
    // nothing between two commas, rejects the whole text and not just its group.
    const Case cases[] = {
        {"10,12|3,7", Table{{10, 12}, {3, 7}}},
        {"[10,12]|[3,7]|[0,1]", Table{{10, 12}, {3, 7}, {0, 1}}},
        {"|10,12||3,7", Table{{10, 12}, {3, 7}}}, // a '|' on an empty list closes nothing
        {"10,12|3,7,", Table{{10, 12}}},          // a trailing ',' drops the last group
        {"10,12|3,7|", Table{{10, 12}, {3, 7}}},  // nothing follows the last '|'
        {"10,12|3|", Table{{10, 12}, {3}}},
        {"5", Table{{5}}},
        {"", Table{}},
        {"10,.|3,7", std::nullopt},
        {"10,,12|3,7", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseAlleleTable(c.text), c.want) << c.text;
}

TEST(TNFilterValues, LeadingNumbersReadAsTheCLibraryDoes)
{
    // The library's reading: blanks skipped, what follows ignored; no
    // number, NaN or a range error is none.
    auto libraryDouble = [](const std::string& t, double& v) {
        char* end;
        // strtod sets errno on failure but never clears it, so a stale ERANGE from an earlier text
        // would reject a good number.
        errno = 0;
        v = std::strtod(t.c_str(), &end);
        // An unmoved end pointer means no digits were found. Infinity written as text is accepted,
        // while a finite number too large for a double is a range error. Whether a subnormal such
        // as 1e-310 raises ERANGE is up to the library, so the expectation follows the platform.
        return end != t.c_str() && errno != ERANGE && !std::isnan(v);
    };
    auto libraryInt = [](const std::string& t, int& v) {
        char* end;
        errno = 0;
        // Base 10 is fixed, so "0x1p3" reads as the int 0 although strtod reads it as 8.
        const long l = std::strtol(t.c_str(), &end, 10);
        v = static_cast<int>(l);
        // Where long is wider than int, 2147483648 raises no ERANGE, so the int limits are checked
        // separately. The cast value above is used only when this returns true.
        return end != t.c_str() && errno != ERANGE && l >= INT_MIN && l <= INT_MAX;
    };
    // Chosen around the edges: exponents without digits ("1e" reads as 1), hex forms, signed zero,
    // both neighbours of the int limits, and the largest double next to a text that rounds beyond
    // it.
    const char* texts[] = {"3.5", "-2.25", "19.5x", "0", "-0", "0.000", "5.", ".5", "-.5", "1.e5",
                           "1e", "1e+", "2.5e-3", "1,2", "  7", "+4", "0x1p3", "-0x10", "00x5",
                           "inf", "-Infinity", "nan", "-nan", "1e-310", "4.9e-324", "1e-400",
                           "1e400", "0.1234567890123456789012345", "123456789012345678901234567890",
                           "2147483647", "2147483648", "-2147483648", "-2147483649",
                           "99999999999999999999", "", ".", "-", "x7", "2.2250738585072014e-308",
                           "1.7976931348623157e308", "1.7976931348623159e308"};
    std::vector<std::string> all(std::begin(texts), std::end(texts));
    // Random values written the ways a caller writes them, fixed seed.
    std::mt19937_64 rng(88);
    for (int i = 0; i < 3000; ++i) {
        // The shift clears the sign bit, and the parity of i then sets the sign, so random bit
        // patterns cover the whole exponent range. Some of them are infinities or NaN, which the
        // print below replaces with 1.
        const double v = std::bit_cast<double>(rng() >> 1) * (i % 2 ? -1 : 1);
        // Everyday magnitudes from -1000 to 999.999 in steps of 0.001; a remainder of 1234567
        // gives 234.567.
        const double small = static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0;
        char buf[64];
        for (const char* fmt : {"%.17g", "%.3f", "%.6g"}) {
            // A huge value under "%.3f" can need over 300 characters. snprintf cuts it to 63 plus
            // the terminator, which still leaves a readable, if different, number; both readers
            // see the same text.
            snprintf(buf, sizeof buf, fmt, std::isfinite(v) ? v : 1.0);
            all.push_back(buf);
            snprintf(buf, sizeof buf, fmt, small);
            all.push_back(buf);
        }
    }
    for (const std::string& t : all) {
        SCOPED_TRACE(t);
        double want = 0, got = 0;
        const bool okWant = libraryDouble(t, want);
        // Agreement on whether there is a number is checked for every text; the values are
        // compared only when the library found one, so the output after a failure is left open.
        EXPECT_EQ(leadingDouble(t, got), okWant);
        if (okWant) {
            // Comparing bits tells -0 from 0 and catches an error in the last digit, neither of
            // which a tolerance would.
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want));
        }
        int iwant = 0, igot = 0;
        const bool iokWant = libraryInt(t, iwant);
        // The same texts go through the integer reader, so fractions and exponents are tested
        // there too: "3.5" has to give 3.
        EXPECT_EQ(leadingInt(t, igot), iokWant);
        if (iokWant) {
            EXPECT_EQ(igot, iwant);
        }
    }
}

TEST(TNFilterValues, Readers)
{
    // One record with three alleles, A, T and G. The first sample column is read as TUMOR and the
    // second as NORMAL.
    auto r = call("A", "T,G", "MBQ=20,19.5,x7;TLOD=3.5,4;NCount=.;ECNT=2", "GT:AD:AF", "0/1:10,5,3:0.2,0.1",
                  "0/0:8,0,0:.");
    EXPECT_EQ(getInfoDoubles(r->rec, "TLOD"), (std::vector<double>{3.5, 4}));
    EXPECT_EQ(getInfoInts(r->rec, "TLOD"), (std::vector<int>{3, 4})); // leading integers
    // One bad entry makes the whole list nullopt, although 20 and 19.5 are readable.
    EXPECT_EQ(getInfoDoubles(r->rec, "MBQ"), std::nullopt);           // "x7" is no number
    EXPECT_EQ(getInfoInts(r->rec, "MPOS", {7}), std::vector<int>{7}); // absent: the default
    EXPECT_EQ(getInfoInts(r->rec, "ECNT"), std::vector<int>{2});
    EXPECT_EQ(getFormatInts(r->rec, "TUMOR", "AD"), (std::vector<int>{10, 5, 3}));
    // A lone "." counts as missing, so the caller's default comes back.
    EXPECT_EQ(getFormatDoubles(r->rec, "NORMAL", "AF", {1.0}), std::vector<double>{1.0});
    // An unknown sample is treated like a missing field: the result is the default, here an empty
    // list, and not nullopt.
    EXPECT_EQ(getFormatInts(r->rec, "OTHER", "AD"), std::vector<int>{});
    EXPECT_EQ(alleleCounts(r->rec, "TUMOR", "AD"), (std::vector<int>{10, 5, 3}));
    // alleleCounts insists on one value per allele including the reference, so callers can index
    // its result by allele number. AD has three values and passes.
    EXPECT_EQ(alleleCounts(r->rec, "TUMOR", "AF"), std::nullopt); // two values for three alleles
}

} // namespace
