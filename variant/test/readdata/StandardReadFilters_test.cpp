/*
 * Tests the read filters from option text to kept reads. Filters are made either by
 * filterfix::makeFilter from a "Name,params" string or by calling parse on a filter object, and
 * apply then returns the read to keep it or null to drop it. Most tests run single reads, built
 * from SAM text by samLine and readOf, against tables of expected outcomes. The last test filters
 * a generated BAM file and compares the counts with those of samtools, so the rules are also
 * checked against an independent implementation.
 */
#include "readdata/StandardReadFilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "bam_record_builder.h"
#include "filter_fixture.h"
#include "readdata/Read.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::unique_ptr<BAMRead> readOf(const std::string& samLine, bool withReadGroup = true)
{
    // The list holds the contig names the SAM line may refer to; samLine puts its reads on c1.
    BamPtr b = recordFromSam(samLine, {"c1"});
    // A null read group marks the read malformed; a stand-in keeps it clean.
    static const ReadGroup rg{};
    // rg is static, so the pointer handed to the read stays valid after this function returns.
    return std::make_unique<BAMRead>(b.get(), withReadGroup ? &rg : nullptr, 0);
}

// Builds an unpaired, forward-strand record at position 100. len must equal the bases the cigar
// takes from the read: M and S count, while D, N and H do not, so 5H10S20M needs 30 and 5M100N5M
// needs 10.
std::string samLine(const std::string& cigar, int len, int mapq = 30,
                    const std::string& tags = "")
{
    std::string line = "r\t0\tc1\t100\t" + std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" +
                       std::string(len, 'A') + "\t" + std::string(len, 'I');
    // The tab is added only with tags, since a trailing one would start an empty field.
    return tags.empty() ? line : line + "\t" + tags;
}

// err is compared as a whole, so an ok case with an empty string also demands that parsing prints
// nothing.
struct ParseCase {
    const char* option; // "Name,params" or "Name"
    bool ok;
    const char* err;  // expected standard error
};

// Numbers may be hexadecimal, and trailing text such as 12abc is refused rather than cut to 12.
// The min and max check gives the same message in either order of the keys. Parsing does not stop
// at the first problem: with min_align_len=x,foo=1 both are reported, the unknown option first. A
// tag pattern needs both colons but may have an empty value, and its message leaves out the
// leading minus. In 0x4:0x8 the value has bit 8, which the mask 4 lacks.
TEST(StandardReadFilters, ParseMessages)
{
    const ParseCase cases[] = {
        {"MapQualFilter", true, ""},
        {"MapQualFilter,", true, ""},
        {"MapQualFilter,min_map_qual=0x10", true, ""},
        {"MapQualFilter,min_map_qual=256", false,
         "MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"},
        {"MapQualFilter,min_map_qual=abc", false, "MapQualFilter: Invalid min_map_qual value abc\n"},
        {"MapQualFilter,min_map_qual=30,max_map_qual=20", false,
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"MapQualFilter,max_map_qual=20,min_map_qual=30", false,
         "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
        {"MapQualFilter,minmq=3", false, "MapQualFilter: Unknown option minmq\n"},
        {"ReadLengthFilter,min_read_len=-1", false,
         "ReadLengthFilter: min_read_len val -1 is out of range [0, 4294967295]\n"},
        {"ReadLengthFilter,min_read_len=50,max_read_len=10", false,
         "ReadLengthFilter: min_read_len 50 is larger than max_read_len 10\n"},
        {"OverclippingFilter,count_both_ends=TRUE", true, ""},
        {"OverclippingFilter,count_both_ends=yes", false,
         "OverclippingFilter: Unknown count_both_ends val yes\n"},
        {"OverclippingFilter,min_align_len=-5", false,
         "OverclippingFilter: min_align_len need be non-negative\n"},
        {"OverclippingFilter,min_align_len=x,foo=1", false,
         "OverclippingFilter: Unknown option foo\nOverclippingFilter: Invalid min_align_len value x\n"},
        {"OverclippingFilter,min_align_len=12abc", false,
         "OverclippingFilter: Invalid min_align_len value 12abc\n"},
        {"MapQualFilter,min_map_qual=20x", false, "MapQualFilter: Invalid min_map_qual value 20x\n"},
        {"ReadTagFilter", false, "ReadTagFilter: tag missing\n"},
        {"ReadTagFilter,RG:Z", false, "ReadTagFilter: invalid tag RG:Z\n"},
        {"ReadTagFilter,-RGZ:x", false, "ReadTagFilter: invalid tag RGZ:x\n"},
        {"ReadTagFilter,NM:i:", true, ""},
        {"WellformedReadFilter,0x4:0x8", false,
         "WellformedReadFilter: Invalid value 8, having bits not included mask\n"},
    };
    for (const ParseCase& c : cases) {
        // Only one capture can be open at a time, so each round must end with GetCapturedStderr
        // before the next begins.
        CaptureStderr();
        std::unique_ptr<ReadFilter> f = filterfix::makeFilter(c.option);
        EXPECT_EQ(f != nullptr, c.ok) << c.option;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.option;
    }
}

// Numbers follow the C prefixes, so 010 is octal and gives 8. The range holds because the later
// min of 5 has replaced 0x10, which is 16 and would exceed that max.
TEST(StandardReadFilters, ParsedValuesStay)
{
    MapQualFilter m("M");
    ASSERT_TRUE(m.parse("min_map_qual=0x10,min_map_qual=5,max_map_qual=010"));
    EXPECT_EQ(m.min_map_qual, 5u); // the later of a repeated key
    EXPECT_EQ(m.max_map_qual, 8u);
    MapQualFilter clamped("M");
    CaptureStderr();
    EXPECT_FALSE(clamped.parse("min_map_qual=256"));
    // Ends the capture and drops the message, whose text ParseMessages already checks.
    GetCapturedStderr();
    // A failed parse still changes the field: 256 is brought down to the upper limit of 255.
    EXPECT_EQ(clamped.min_map_qual, 255u);
    OverclippingFilter o("O");
    EXPECT_TRUE(o.parse("min_align_len=12"));
    EXPECT_EQ(o.min_align_len, 12);
}

// Both limits are inclusive: 20 to 20 keeps quality 20, and 10 to 10 keeps length 10 but drops 11.
// The default upper limit lets 255 through, so dropping such reads takes an explicit
// max_map_qual=254.
TEST(StandardReadFilters, MapQualAndLength)
{
    auto mq255 = readOf(samLine("10M", 10, 255));
    MapQualFilter def("M");
    EXPECT_EQ(def.apply(mq255.get()), mq255.get());
    MapQualFilter capped("M");
    ASSERT_TRUE(capped.parse("max_map_qual=254"));
    EXPECT_EQ(capped.apply(mq255.get()), nullptr);
    auto mq20 = readOf(samLine("10M", 10, 20));
    MapQualFilter exact("M");
    ASSERT_TRUE(exact.parse("min_map_qual=20,max_map_qual=20"));
    EXPECT_EQ(exact.apply(mq20.get()), mq20.get());

    ReadLengthFilter len("L");
    ASSERT_TRUE(len.parse("min_read_len=10,max_read_len=10"));
    EXPECT_EQ(len.apply(mq20.get()), mq20.get());
    auto longer = readOf(samLine("11M", 11));
    EXPECT_EQ(len.apply(longer.get()), nullptr);
    // The caller owns what clone returns. The copy must carry the parsed limits and the name, or
    // it would keep the read of length 11.
    std::unique_ptr<ReadFilter> copy(len.clone(nullptr));
    EXPECT_EQ(copy->apply(longer.get()), nullptr);
    EXPECT_EQ(copy->name, "L");
}

// A read is dropped only when it is soft-clipped and has too few aligned bases. With
// count_both_ends, the default, both ends must be clipped, so 75S25M stays; with false, one end is
// enough and it goes. The unclipped 20M stays in both modes however short it is. The default
// minimum lies above 25 and at most at 30, as 25M75S is dropped by the second filter and 35S30M35S
// is kept.
TEST(StandardReadFilters, Overclipping)
{
    struct Case {
        std::string cigar;
        int len;
        bool keptBoth, keptEither;
    } cases[] = {
        {"40S20M40S", 100, false, false},
        {"75S25M", 100, true, false},
        {"25M75S", 100, true, false},
        {"20M", 20, true, true},
        {"35S30M35S", 100, true, true}, // 30 aligned: enough
        {"5H10S20M", 30, true, false},  // hard clips are not soft clips
    };
    OverclippingFilter both("O");
    ASSERT_TRUE(both.parse(""));
    OverclippingFilter either("O");
    ASSERT_TRUE(either.parse("count_both_ends=false"));
    for (const Case& c : cases) {
        auto r = readOf(samLine(c.cigar, c.len));
        EXPECT_EQ(both.apply(r.get()) != nullptr, c.keptBoth) << c.cigar;
        EXPECT_EQ(either.apply(r.get()) != nullptr, c.keptEither) << c.cigar;
    }
}

// A value must match whole, so grp1 does not match grp10 and NM:i:1 does not match 10. An empty
// value asks only for the tag with that type, which is why NM:Z: finds nothing among integer tags.
// Values are compared as text: the float 1.5 reads as 1.500000, and an array matches only "-". A
// leading minus inverts the result, so reads without the tag are kept as well.
TEST(StandardReadFilters, ReadTag)
{
    auto g1 = readOf(samLine("4M", 4, 30, "RG:Z:grp1\tNM:i:10"));
    auto g10 = readOf(samLine("4M", 4, 30, "RG:Z:grp10\tNM:i:1"));
    auto none = readOf(samLine("4M", 4, 30, "XF:f:1.5\tXB:B:c,1,2"));
    // -70000 does not fit in 16 bits, so this covers the 32-bit integer form of a tag.
    auto big = readOf(samLine("4M", 4, 30, "NM:i:-70000"));
    struct Case {
        const char* pattern;
        bool g1, g10, none, big;
    } cases[] = {
        {"RG:Z:grp1", true, false, false, false},
        {"-RG:Z:grp1", false, true, true, true},
        {"+RG:Z:grp10", false, true, false, false},
        {"NM:i:", true, true, false, true},
        {"NM:i:1", false, true, false, false},
        {"NM:i:-70000", false, false, false, true},
        {"NM:Z:", false, false, false, false},
        {"XF:f:1.500000", false, false, true, false},
        {"XF:f:1.5", false, false, false, false},
        {"XB:B:-", false, false, true, false},
        {"XB:B:c,1,2", false, false, false, false},
    };
    for (const Case& c : cases) {
        ReadTagFilter f("T");
        ASSERT_TRUE(f.parse(c.pattern)) << c.pattern;
        EXPECT_EQ(f.apply(g1.get()) != nullptr, c.g1) << c.pattern;
        EXPECT_EQ(f.apply(g10.get()) != nullptr, c.g10) << c.pattern;
        EXPECT_EQ(f.apply(none.get()) != nullptr, c.none) << c.pattern;
        EXPECT_EQ(f.apply(big.get()) != nullptr, c.big) << c.pattern;
    }
    // A plain Read carries no tags.
    Read plain;
    ReadTagFilter f("T");
    ASSERT_TRUE(f.parse("-RG:Z:grp1"));
    // The inverted pattern is used because a read without tags must then be kept; a plain pattern
    // would drop it.
    EXPECT_EQ(f.apply(&plain), &plain);
}

// Each of these names says which reads are kept, not which are dropped: MalformedReadFilter passes
// the malformed ones. The missing read group and the spliced cigar both count as malformed here,
// while a bad cigar is a separate mark, so WellformedReadFilter still keeps badCigar.
TEST(StandardReadFilters, FixedMasksOnReadMarks)
{
    auto clean = readOf(samLine("10M", 10));
    auto noGroup = readOf(samLine("10M", 10), false); // malformed mark
    auto spliced = readOf(samLine("5M100N5M", 10));  // Ncigar mark
    auto badCigar = readOf(samLine("1D10M", 10));    // starts with a deletion
    // The marks are checked first, so that a failure in the table points to the filters and not to
    // the way the reads were built.
    ASSERT_TRUE(noGroup->xflag & BAM_MARK_MALFORMED);
    ASSERT_TRUE(spliced->xflag & BAM_MARK_NCIGAR);
    ASSERT_TRUE(badCigar->xflag & BAM_MARK_BADCIGAR);
    struct Case {
        const char* name;
        bool clean, noGroup, spliced, badCigar;
    } cases[] = {
        {"MalformedReadFilter", false, true, true, false},
        {"WellformedReadFilter", true, false, false, true},
        {"BadCigarReadFilter", false, false, false, true},
        {"GoodCigarReadFilter", true, true, true, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadFilter> f = filterfix::makeFilter(c.name);
        ASSERT_TRUE(f);
        // The clone runs through the same table as its source, which shows that mask and values
        // are copied along.
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        for (ReadFilter* x : {f.get(), copy.get()}) {
            EXPECT_EQ(x->apply(clean.get()) != nullptr, c.clean) << c.name;
            EXPECT_EQ(x->apply(noGroup.get()) != nullptr, c.noGroup) << c.name;
            EXPECT_EQ(x->apply(spliced.get()) != nullptr, c.spliced) << c.name;
            EXPECT_EQ(x->apply(badCigar.get()) != nullptr, c.badCigar) << c.name;
        }
    }
    // Parameters replace the mask and add values.
    std::unique_ptr<ReadFilter> f = filterfix::makeFilter("GoodCigarReadFilter,0x4:0x4");
    ASSERT_TRUE(f);
    // mask and values belong to ReadFlagFilter, so the named filter must really be of that type.
    auto* g = dynamic_cast<ReadFlagFilter*>(f.get());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->mask, 0x4u);
    // The 0 is the value the filter had by default and the 4 comes from the parameter. Together
    // they accept either state of bit 0x4.
    EXPECT_EQ(g->values, (std::set<uint32_t>{0, 4}));
}

// The argument of listReadFilters decides whether hidden filters are included. Hidden ones are
// still found by name and still print their help, so hiding affects the listing alone.
TEST(StandardReadFilters, HelpAndListing)
{
    const std::vector<std::string> visible = listReadFilters(false);
    const std::vector<std::string> all = listReadFilters(true);
    for (const char* n : {"MapQualFilter", "ReadLengthFilter", "ReadTagFilter", "MalformedReadFilter",
                          "WellformedReadFilter", "BadCigarReadFilter", "GoodCigarReadFilter"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
        EXPECT_EQ(std::find(visible.begin(), visible.end(), n), visible.end()) << n;
    }
    EXPECT_NE(std::find(visible.begin(), visible.end(), "OverclippingFilter"), visible.end());

    struct Help {
        const char* name;
        const char* text;
    } helps[] = {
        {"MapQualFilter",
         "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n"},
        {"ReadLengthFilter",
         "ReadLengthFilter option:\n\n  --read_filter ReadLengthFilter,min_read_len=INT,max_read_len=INT\n\n"},
        {"OverclippingFilter",
         "OverclippingFilter option:\n\n  --read_filter "
         "OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n\n"},
        {"ReadTagFilter", "ReadTagFilter option:\n\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n\n"},
    };
    for (const Help& h : helps) {
        CaptureStderr();
        findReadFilterBuilder(h.name)->printHelp(h.name);
        EXPECT_EQ(GetCapturedStderr(), h.text);
    }
    CaptureStderr();
    findReadFilterBuilder("BadCigarReadFilter")->printHelp("BadCigarReadFilter");
    // rfind with position 0 can only match at the start, which makes this a prefix test. The rest
    // of this help text is not compared.
    EXPECT_EQ(GetCapturedStderr().rfind("BadCigarReadFilter option:\n  BadCigarReadFilter option supports", 0),
              0u);
}

// Counts kept by our filters agree with samtools view -c on the same file.
TEST(StandardReadFilters, AgreeWithSamtools)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("stdfilt");
    // The fixed seed repeats the same records run after run, so a mismatch can be reproduced.
    std::mt19937 rng(11);
    std::ostringstream sam;
    // grp1 is a prefix of grp10 on purpose: a filter that compared only the start of the value
    // would count too many reads.
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n"
        << "@RG\tID:grp1\tSM:s\n@RG\tID:grp10\tSM:s\n@RG\tID:grp2\tSM:s\n";
    // The unmapped bit 0x4 is left out, since every record has a position and a cigar. Each listed
    // bit is set in about a quarter of the reads, so the pair 0x42 still turns up in roughly 25 of
    // 400.
    const int flagBits[] = {0x1, 0x2, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800};
    // Values on both sides of the limits 20 and 60 expose a comparison that is off by one.
    const int mapqs[] = {0, 5, 10, 19, 20, 21, 30, 60, 61, 255};
    const char* groups[] = {"grp1", "grp10", "grp2"};
    for (int i = 0; i < 400; ++i) {
        int flag = 0;
        for (int b : flagBits)
            if (rng() % 4 == 0)
                flag |= b;
        // Lengths run from 20 to 100, which reaches past both ends of the 50 to 80 range tested
        // below.
        const int len = 20 + static_cast<int>(rng() % 81);
        const int clip = static_cast<int>(rng() % 3) * 5;
        // Clip and match add up to len, as the sequence requires: length 20 with clip 5 gives
        // 5S15M.
        const std::string cigar =
            clip ? std::to_string(clip) + "S" + std::to_string(len - clip) + "M" : std::to_string(len) + "M";
        // Positions rise by 10 with each record, which keeps the coordinate order the header
        // declares.
        sam << "q" << i << "\t" << flag << "\tc1\t" << 1 + i * 10 << "\t" << mapqs[rng() % 10] << "\t"
            << cigar << "\t*\t0\t0\t" << std::string(len, 'C') << "\t" << std::string(len, 'I')
            << "\tRG:Z:" << groups[rng() % 3];
        // About a third of the reads get no NM tag, so the test for its presence has something to
        // drop. Values go from 0 to 11, so 1, 10 and 11 can all occur.
        if (rng() % 3)
            sam << "\tNM:i:" << rng() % 12;
        sam << "\n";
    }
    const std::string bam = samtoolsBam(dir, "mix.bam", sam.str());
    auto samtoolsCount = [&](const std::string& opt) {
        return std::stoi(bamfix::capture("samtools view -c " + opt + " " + bam));
    };
    // A read must pass every filter in the list, just as samtools combines its options. For the
    // dropped flags, 0xb00 is 0x100 for secondary plus 0x200 for failed quality checks plus 0x800
    // for supplementary.
    struct Case {
        std::vector<std::string> filters;
        std::string samtools;
    } cases[] = {
        {{"MapQualFilter,min_map_qual=20"}, "-q 20"},
        {{"MapQualFilter,min_map_qual=20,max_map_qual=60"}, "-q 20 -e 'mapq<=60'"},
        {{"ReadFlagFilter,0x2:0x2"}, "-f 0x2"},
        {{"ReadFlagFilter,0x42:0x42"}, "-f 0x42"},
        {{"ReadFlagFilter,0x904:0"}, "-F 0x904"},
        {{"AlgoFlagFilterModifier,drop=SECONDARY+SUPPLEMENTARY+QCFAIL"}, "-F 0xb00"},
        {{"ReadTagFilter,RG:Z:grp1"}, "-r grp1"},
        {{"ReadTagFilter,RG:Z:grp10"}, "-r grp10"},
        {{"ReadTagFilter,NM:i:"}, "-d NM"},
        {{"ReadTagFilter,NM:i:10"}, "-d NM:10"},
        {{"ReadLengthFilter,min_read_len=50,max_read_len=80"}, "-e 'length(seq)>=50 && length(seq)<=80'"},
        {{"MapQualFilter,min_map_qual=10", "ReadFlagFilter,0x400:0", "ReadTagFilter,RG:Z:grp2"},
         "-q 10 -F 0x400 -r grp2"},
    };
    for (const Case& c : cases) {
        filterfix::FilteredBam run(bam, c.filters);
        ASSERT_EQ(run.total, 400);
        const int expected = samtoolsCount(c.samtools);
        // Without this, a case that selects nothing would pass as 0 equal to 0 and prove nothing.
        EXPECT_GT(expected, 0) << c.samtools;
        EXPECT_EQ(static_cast<int>(run.reads.size()), expected) << c.samtools;
    }
    // Every record has a read group, so the inverted filter must keep exactly the reads that -r
    // grp1 leaves out, and the two counts add up to 400.
    filterfix::FilteredBam notGrp1(bam, {"ReadTagFilter,-RG:Z:grp1"});
    EXPECT_EQ(static_cast<int>(notGrp1.reads.size()), 400 - samtoolsCount("-r grp1"));
}

} // namespace
