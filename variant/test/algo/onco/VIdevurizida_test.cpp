// VIdevurizida outside the driver: how options land in the parameter
// record, the sample set-up, the process-wide tables and dbgloc.

#include "algo/onco/VIdevurizida.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/dravolin_fixture.h"
#include "base/Exception.h"
#include "base/log10_tables.h"
#include "algo/onco/tumor_normal.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadCache.h"

namespace {

using dravolin::CallerRun;
using dravolin::Genome;

// Builds one run over a tiled chr1 genome for each test; the tests then construct the algo against
// it in process, with no driver involved.
class VIdevurizidaTest : public testing::Test {
protected:
    VIdevurizidaTest() : dir("videvurizida"), run(dir, genome, dravolin::tiledReads(genome, "chr1", 400, 800, {})) {}

    // The algo constructed with these options (output added).
    std::unique_ptr<VIdevurizida> algo(std::vector<std::string> args)
    {
        // The program name takes the argv[0] slot and the output path goes last, as the positional
        // argument after the options.
        args.insert(args.begin(), "VIdevurizida");
        args.push_back(dir.file("out.vcf"));
        // The pointers are taken once args has its final size; inserting into args afterwards
        // could move the strings and leave argv dangling.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // The closing null follows the layout of main's argv and is not counted, since argc comes
        // from args.size().
        argv.push_back(nullptr);
        return std::make_unique<VIdevurizida>(run.ctx, static_cast<int>(args.size()), argv.data());
    }

    // Returns the message of an Exception thrown while constructing, or an empty string when
    // construction succeeds. Other exception types pass through and fail the test.
    std::string errorOf(const std::vector<std::string>& args)
    {
        try {
            algo(args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }

    // Declaration order matters: run is initialised from dir and genome, so both must stand before
    // it. Destruction goes in reverse, so run is gone before its directory.
    ScratchDir dir;
    Genome genome;
    CallerRun run;
};

const std::vector<std::string> kPair = {"--tumor_sample", "S1", "--normal_sample", "S2"};

// Puts the sample pair in front, so a case's own options are parsed after it.
std::vector<std::string> withPair(std::vector<std::string> v)
{
    v.insert(v.begin(), kPair.begin(), kPair.end());
    return v;
}

TEST_F(VIdevurizidaTest, DefaultsFollowTheRecord)
{
    const auto a = algo(kPair);
    const VIdevurizida::Param& p = a->param;
    // The long decimals are float constants widened to double: 2.2f becomes 2.200000047683716. A
    // value given on the command line is kept as the double 2.2 instead, as the option test
    // checks.
    EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
    EXPECT_EQ(p.powerErrorRate, 0.0010000000474974513);
    EXPECT_EQ(static_cast<double>(p.min_tumor_allele_frac), 9.999999747378752e-06);
    EXPECT_EQ(p.kmer_sizes, (std::vector<int>{10, 25}));
    // Equality with a single flag also shows that the other filter bits are off by default.
    EXPECT_EQ(p.filterFlags, VIdevurizida::kFilterStrContraction);
    EXPECT_EQ(p.trimFlags, VIdevurizida::kTrimAdaptor);
    EXPECT_EQ(p.readFlagMask, 0x360704u);
    EXPECT_EQ(a->regionSettings.snpPadding, 50);
    EXPECT_FALSE(a->regionSettings.activeIsVariantSpan);
    EXPECT_FALSE(a->regionSettings.coverIndels);
    EXPECT_FALSE(a->regionSettings.coverDeletions);
    EXPECT_EQ(a->tumorIndex, 0);
    EXPECT_EQ(a->normalIndex, 1);
    EXPECT_EQ(a->strandBiasPower.errorRate, 0.0010000000474974513);
    EXPECT_EQ(a->strandBiasPower.lodThreshold, 2.0);
}

TEST_F(VIdevurizidaTest, OptionsLandInTheRecord)
{
    // Created empty so that the path exists; the case using it expects a path, not a model name,
    // to be recognised.
    const std::string model = dir.file("pcr.model");
    spit(model, "");
    // The check takes a const algo, so the generic lambdas below can read the record but not
    // change it.
    struct Case {
        std::vector<std::string> args;
        std::function<void(const VIdevurizida&)> check;
    };
    // Each row gets a newly built algo, so nothing carries over between rows. A plain k-mer list
    // replaces the default 10,25, while a leading plus extends that default: "20" followed by
    // "+30" gives 10,25,30, without the 20. For the strand-bias and soft-clip switches 2 means
    // off, while 1 or 3 means on, so these rows follow the lowest bit.
    const std::vector<Case> cases = {
        {{"--kmer_sizes", "15,35"}, [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{15, 35})); }},
        {{"--kmer_sizes", "+40"}, [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{10, 25, 40})); }},
        {{"--kmer_sizes", "0x10"}, [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{16})); }},
        // The last value counts.
        {{"--kmer_sizes", "20", "--kmer_sizes", "+30"},
         [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int>{10, 25, 30})); }},
        {{"--min_base_qual", "5", "--min_base_qual", "255"},
         [](auto& a) {
             // The assembly threshold follows the same option, and 255 must fit in both fields.
             EXPECT_EQ(a.param.min_base_qual, 255);
             EXPECT_EQ(a.param.min_base_qual_asm, 255);
         }},
        {{"--filter_strand_bias", "2"}, [](auto& a) { EXPECT_FALSE(a.param.filterOn(VIdevurizida::kFilterStrandBias)); }},
        {{"--filter_strand_bias", "3"}, [](auto& a) { EXPECT_TRUE(a.param.filterOn(VIdevurizida::kFilterStrandBias)); }},
        {{"--filter_str_contraction", "0"},
         [](auto& a) { EXPECT_FALSE(a.param.filterOn(VIdevurizida::kFilterStrContraction)); }},
        {{"--fg_extend_softclip", "2"}, [](auto& a) { EXPECT_FALSE(a.param.fg_extend_softclip); }},
        {{"--fg_extend_softclip", "1"}, [](auto& a) { EXPECT_TRUE(a.param.fg_extend_softclip); }},
        {{"--min_normal_lod", "2.2"}, [](auto& a) { EXPECT_EQ(a.param.min_normal_lod, 2.2); }},
        {{"--min_tumor_lod", "7.1"}, [](auto& a) { EXPECT_EQ(a.param.min_tumor_lod, 7.1f); }},
        {{"--pcr_indel_model", "Aggressive"},
         [](auto& a) {
             // A model name is stored as a number with no file path; a file path yields 1 and is
             // kept in pcrIndelModelFile.
             EXPECT_EQ(a.param.pcr_indel_model, 2);
             EXPECT_TRUE(a.param.pcrIndelModelFile.empty());
         }},
        {{"--pcr_indel_model", model},
         [model](auto& a) {
             EXPECT_EQ(a.param.pcr_indel_model, 1);
             EXPECT_EQ(a.param.pcrIndelModelFile, model);
         }},
        {{"--min_map_qual", "33"},
         [](auto& a) {
             // One option feeds three thresholds, so a change to its parsing has to keep them
             // equal.
             EXPECT_EQ(a.param.min_map_qual, 33);
             EXPECT_EQ(a.param.fg_min_map_qual, 33);
             EXPECT_EQ(a.param.minMapQualRegion, 33);
         }},
        {{"--assemble_mode", "9"},
         [](auto& a) {
             // Bit value 8 widens the trimmed haplotypes over indels; the
             // calling region stays the padded span.
             EXPECT_TRUE(a.regionSettings.coverIndels);
             EXPECT_FALSE(a.regionSettings.activeIsVariantSpan);
         }},
        {{"--trim_soft_clip"}, [](auto& a) { EXPECT_EQ(a.param.trimFlags, 3); }},
        {{"--phasing", "0"}, [](auto& a) { EXPECT_FALSE(a.param.phasing); }},
        {{"--read_flag_mask", "drop=0x800"}, [](auto& a) { EXPECT_EQ(a.param.readFlagMask & 0x800, 0x800u); }},
        {{"-d", dir.file("x.vcf.gz"), "--dbsnp", ""}, [](auto& a) { EXPECT_EQ(a.dbsnpPath, ""); }},
    };
    for (const Case& c : cases) {
        // An option without a value, such as --trim_soft_clip, has no second argument to print.
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::unique_ptr<VIdevurizida> a;
        // The fatal form ends the test on a throw; otherwise the check would dereference a null
        // pointer.
        ASSERT_NO_THROW(a = algo(withPair(c.args)));
        c.check(*a);
    }
}

// Repeated list options accumulate, unlike the single-value options where the last one wins. The
// two lists are interleaved to show that they stay separate.
TEST_F(VIdevurizidaTest, KnownSiteListsKeepEveryPathInOrder)
{
    const auto a = algo(withPair({"--cosmic", "c1.vcf", "--pon", "p1.vcf", "--cosmic", "c2.vcf", "--pon",
                                  "p2.vcf"}));
    EXPECT_EQ(a->cosmic, (std::vector<std::string>{"c1.vcf", "c2.vcf"}));
    EXPECT_EQ(a->pon, (std::vector<std::string>{"p1.vcf", "p2.vcf"}));
}

TEST_F(VIdevurizidaTest, PhmmParamItemsAreChecked)
{
    // The message quotes the whole option text even if just one item is bad: in a=1,b it is b that
    // lacks a value. Malformed text gives a format error, a well-formed but unknown key a settings
    // error.
    EXPECT_EQ(errorOf(withPair({"--phmm_param", "a=1,b"})), "VIdevurizida: invalid phmm_param format a=1,b");
    EXPECT_EQ(errorOf(withPair({"--phmm_param", "a="})), "VIdevurizida: invalid phmm_param format a=");
    EXPECT_EQ(errorOf(withPair({"--phmm_param", "a=1x"})), "VIdevurizida: invalid phmm_param format a=1x");
    EXPECT_EQ(errorOf(withPair({"--phmm_param", "no_such_key=1"})),
              "VIdevurizida: invalid phmm_param settings no_such_key=1");
    EXPECT_EQ(errorOf(withPair({"--phmm_param", "tumor:mapQualCap=40,filterPoorlyModeledRead=0"})), "");
}

// Sample cases the driver's merged header cannot produce (one name always
// has one index there), on the fixture's header with its groups edited.
TEST_F(VIdevurizidaTest, SamplesAreMatchedByGroup)
{
    // The cache hands out a const header, and the rows edit it in place. The loop uses non-fatal
    // checks so that the restore at the end is reached.
    BamHeader& h = const_cast<BamHeader&>(*run.cache->header());
    ASSERT_EQ(h.readGroups.size(), 2u);
    const std::vector<ReadGroup> saved = h.readGroups;
    struct Case {
        const char* sm2;
        int index2;
        bool pon;
        std::string tumor, normal;
        std::string error;
        int tumorIndex, normalIndex;
    };
    // Just the second read group varies; the first stays S1 with index 0. Thus S1 with index 1 is
    // one name with two indices and is refused as several tumor ids, while S1 with index 0 is one
    // sample in two groups.
    const Case cases[] = {
        {"S2", 1, false, "S1", "S2", "", 0, 1},
        {"S1", 0, false, "S1", "", "", 0, -1}, // two groups, one sample
        {"S1", 1, false, "S1", "S2", "X: multiple tumor sample id", -1, -1},
        {"S2", 1, false, "S2", "S2", "X: normal sample SM tag \"S2\" is not present in the bam file", -1, -1},
        {nullptr, -1, false, "S1", "", "X: the input bam file has SM tags that are not being used", -1, -1},
        {"S2", 1, true, "", "", "X: multiple tumor sample id", -1, -1},
        {"S1", 0, true, "", "", "", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        h.readGroups[1].sample = c.sm2;
        h.readGroups[1].sampleIndex = c.index2;
        // A fresh copy per row, because the call can fill it in: the last row passes an empty name
        // and expects S1 back.
        std::string tumor = c.tumor;
        int ti = -1, ni = -1;
        std::string error;
        try {
            findTumorNormalSamples(h, "X", c.pon, tumor, c.normal, ti, ni);
        } catch (const Exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // After an error the indices are not compared.
        if (c.error.empty()) {
            EXPECT_EQ(ti, c.tumorIndex);
            EXPECT_EQ(ni, c.normalIndex);
            EXPECT_EQ(tumor, "S1");
        }
    }
    h.readGroups = saved;
}

TEST_F(VIdevurizidaTest, TablesFollowTheQualities)
{
    // Construction is run for its effect on the process-wide tables; the object itself is dropped
    // at once.
    algo(kPair);
    const auto& codes = VIdevurizida::baseCodes();
    EXPECT_EQ(codes['A'], 0);
    EXPECT_EQ(codes['C'], 1);
    EXPECT_EQ(codes['G'], 2);
    EXPECT_EQ(codes['T'], 3);
    // Lower-case bases get the same code as N; 0 and 255 are the ends of the byte range.
    for (int c : std::initializer_list<int>{'a', 'c', 'N', '-', 0, 255})
        EXPECT_EQ(codes[static_cast<size_t>(c)], 4) << c;
    const auto& rows = VIdevurizida::qualityRows();
    // Index 256 must exist, so the table needs at least 257 rows. Quality 0 gives e = 1, and
    // quality 30 gives e = 0.001.
    for (int q : {0, 30, 256}) {
        SCOPED_TRACE(q);
        const double e = std::pow(10.0, -q / 10.0);
        const auto& row = rows[static_cast<size_t>(q)];
        // These are exact comparisons, so the table must be computed with the same operations in
        // the same order.
        EXPECT_EQ(row[0], std::log10(1 - e));
        EXPECT_EQ(row[1], log10_add(std::log10(1 - e) - std::log10(2.0), std::log10(e / 3) - std::log10(2.0)));
        // This is log10(e / 3) written as a difference, the constant being log10(3).
        EXPECT_EQ(row[2], -q / 10.0 - 0.47712125471966244);
        EXPECT_EQ(row[3], 1 - e);
        EXPECT_EQ(row[4], (1 - e) / 3);
        EXPECT_EQ(row[5], e / 3);
        EXPECT_EQ(row[6], std::log10(2 * (1 - e) / 3));
    }
    // At quality 0 the chance of a correct base is 0, and its logarithm is minus infinity.
    EXPECT_TRUE(std::isinf(rows[0][0]));
    // Fixed numbers check the formula apart from the expressions above: log10(0.999), and -3 minus
    // log10(3).
    EXPECT_NEAR(rows[30][0], -0.000434511774, 1e-12);
    EXPECT_NEAR(rows[30][2], -3.47712125471966, 1e-12);
}

TEST_F(VIdevurizidaTest, DebugLociFollowDbgloc)
{
    struct Case {
        const char* value;
        int flags;
        bool onChr1At100;
        bool onChr2;
    };
    // Without a # item the flags are 1. In the third row the malformed chr1:x-y is passed over
    // while its neighbours still count, and 50-150 overlaps the queried 100-200.
    const Case cases[] = {
        {"*", 1, true, true},
        {"#64", 64, false, false},
        {"chr1:50-150,chr1:x-y,#3", 3, true, false},
        {"chr1:500-600", 1, false, false},
        {"chr2", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("dbgloc", c.value, 1);
        // Constructing again must replace the loci of the row before; those of "*" would otherwise
        // make the later false rows true.
        algo(kPair);
        EXPECT_EQ(VIdevurizida::debugFlags(), c.flags);
        EXPECT_EQ(VIdevurizida::debugWindow("chr1", 100, 200), c.onChr1At100);
        EXPECT_EQ(VIdevurizida::debugWindow("chr2", 0, 10), c.onChr2);
    }
    // The environment outlives the test, so the last value would reach algos built later in this
    // process.
    unsetenv("dbgloc");
}

} // namespace
