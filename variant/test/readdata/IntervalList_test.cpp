/*
 * Tests loading genomic intervals from Picard, BED, VCF and region text into one IntervalList, and
 * what can be done with them afterwards. The readers turn the coordinates into 0-based half-open
 * intervals, grouped by contig in the order the contigs first appear. Most tests feed in-memory
 * text through readText, which also captures stderr, because problems are reported there with a
 * line number while the call returns false. Padding, merging, splitting and shrinking then work in
 * place on such lists. The last test goes through real files, plain and bgzip-compressed, where
 * load has to detect the format itself.
 */
#include "readdata/IntervalList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/IOHandle.h"
#include "scratch.h"
#include "test_util.h"

namespace {

// The largest 32-bit position. As an end it stands for the whole contig, whatever its length.
constexpr uint32_t kWhole = 0xffffffffu;

// An interval with its contig held as text, so that two of them compare by name and not by
// pointer.
struct Iv {
    std::string contig;
    uint32_t start, end;
    std::string name;
    bool minus;
    bool operator==(const Iv&) const = default;
};

// Lets gtest print an interval readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Iv& iv)
{
    return os << iv.contig << ":[" << iv.start << "," << iv.end << ")" << iv.name
              << (iv.minus ? "-" : "+");
}

// Flattens the list contig by contig. Expected values therefore follow the order of contigs(), not
// that of the input lines: with a Picard header chr1 comes before chr2 even if the first data line
// is on chr2.
std::vector<Iv> all(const IntervalList& list)
{
    std::vector<Iv> out;
    for (const auto& v : list.intervals())
        for (const NamedInterval& iv : v)
            out.push_back({iv.contig, iv.start, iv.end, iv.name, iv.minus_strand});
    return out;
}

// Runs one reader over in-memory text, capturing stderr.
bool readText(const std::string& text, IntervalList& list,
              const std::function<bool(IntervalList&, IOHandle*)>& reader, std::string& err)
{
    // The handle only views text, which has to stay alive until the reader returns.
    MemoryIOHandle in(text.data(), static_cast<int64_t>(text.size()));
    testing::internal::CaptureStderr();
    bool ok = reader(list, &in);
    // Overwrites err on every call, so messages of an earlier reading cannot satisfy a later
    // check.
    err = testing::internal::GetCapturedStderr();
    return ok;
}

// Gives the four member functions one signature, so that tables and readText can take them as
// values.
const auto kPicard = [](IntervalList& l, IOHandle* in) { return l.loadPicard(in); };
const auto kBed = [](IntervalList& l, IOHandle* in) { return l.loadBed(in); };
const auto kVcf = [](IntervalList& l, IOHandle* in) { return l.loadVcf(in); };
const auto kRegions = [](IntervalList& l, IOHandle* in) { return l.loadRegions(in); };

const char* const kPicardHeader = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
const char* const kVcfHeader = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

} // namespace

TEST(IntervalList, DetectFormat)
{
    struct Case {
        std::string text;
        int kind;
    };
    // Comments and blank lines are passed over before deciding. A run of blanks counts as one
    // separator, so "chr1  0   100 name" is BED, while two tabs enclose an empty column. A line
    // with no BED coordinates falls back to regions.
    const Case cases[] = {
        {"", IntervalList::FORMAT_NONE},
        {"# only a comment\n\n   \n", IntervalList::FORMAT_NONE},
        {"\n@HD\tVN:1.6\n", IntervalList::FORMAT_PICARD},
        {"@SQ\tSN:chr1\n@HD\tVN:1\n", IntervalList::FORMAT_PICARD},
        {"@HD VN:1\nchr1 1 2 3\n", IntervalList::FORMAT_BED}, // @HD needs a tab
        {"##fileformat=VCFv4.2\n", IntervalList::FORMAT_VCF},
        {"#comment\n##fileformat=VCFv4.1\n", IntervalList::FORMAT_VCF},
        {"track name=x\n", IntervalList::FORMAT_BED},
        {"browser position chr1\n", IntervalList::FORMAT_BED},
        {"chr1\t0\t100\n", IntervalList::FORMAT_BED},
        {"chr1  0   100 name\n", IntervalList::FORMAT_BED},
        {"chr1:1-100\n", IntervalList::FORMAT_REGIONS},
        {"chr1:1-100\tnote\n", IntervalList::FORMAT_REGIONS},
        {"chr1\t\t0\t100\n", IntervalList::FORMAT_REGIONS}, // the empty column ends the cutting
    };
    for (const Case& c : cases) {
        MemoryIOHandle in(c.text.data(), static_cast<int64_t>(c.text.size()));
        IntervalList list;
        EXPECT_EQ(list.detectFormat(&in), c.kind) << c.text;
    }
}

TEST(IntervalList, SameIntervalFromEveryFormat)
{
    struct Case {
        std::string text;
        std::function<bool(IntervalList&, IOHandle*)> reader;
        Iv want;
    };
    // BED 0 to 100 is already half-open, while Picard and region text count from 1 with the end
    // included, so 1 to 100 becomes [0,100). In the VCF case POS 1 and the four bases of REF give
    // [0,4).
    const Case cases[] = {
        {"chr1 0 100\n", kBed, {"chr1", 0, 100, "", false}},
        {std::string(kPicardHeader) + "chr1\t1\t100\t+\tt1\n", kPicard, {"chr1", 0, 100, "t1", false}},
        {"chr1:1-100\n", kRegions, {"chr1", 0, 100, "", false}},
        {std::string(kVcfHeader) + "chr1\t1\t.\tACGT\tA\t.\t.\tDP=3\n", kVcf, {"chr1", 0, 4, "", false}},
    };
    for (const Case& c : cases) {
        IntervalList list;
        std::string err;
        ASSERT_TRUE(readText(c.text, list, c.reader, err)) << c.text << err;
        EXPECT_EQ(all(list), std::vector<Iv>{c.want}) << c.text;
    }
}

TEST(IntervalList, Picard)
{
    IntervalList list;
    std::string err;
    // Columns are separated by tabs alone, so the name keeps its space; the carriage return at the
    // end is dropped.
    std::string text = std::string(kPicardHeader) + "#comment\n" + "chr2\t10\t20\t-\tneg\n" +
                       "chr1\t5\t1200\t+\tlong name\r\n";
    ASSERT_TRUE(readText(text, list, kPicard, err)) << err;
    // Start 5 becomes 4. The end 1200 lies past chr1's length of 1000, but it is kept as it is and
    // only warned about.
    EXPECT_EQ(all(list), (std::vector<Iv>{{"chr1", 4, 1200, "long name", false},
                                          {"chr2", 9, 20, "neg", true}}));
    EXPECT_NE(err.find("Warning: target out of bound at line 6"), std::string::npos) << err;
    ASSERT_EQ(list.contigs().size(), 2u);
    EXPECT_EQ(list.contigs()[1].length, 500u);

    struct Case {
        std::string text;
        const char* message;
    };
    const std::string h = kPicardHeader;
    // A blank line is no separator here as it is in BED: it counts as a line with one column and
    // fails. Position 0 is invalid because Picard counts from 1, and a contig must be declared in
    // the header first.
    const Case bad[] = {
        {"@HD\tVN:1\n@SQ\tLN:10\n", "Missing SN in @SQ header at line 2"},
        {"@HD\tVN:1\n@SQ\tSN:c\n", "Missing LN in @SQ header at line 2"},
        {h + "@SQ\tSN:chr1\tLN:999\n", "Inconsistent LN in @SQ header at line 4"},
        {h + "chr1\t1\t100\t+\n", "5 tab separated columns expected, got 4 at line 4"},
        {h + "chr1 1 100 + x\n", "5 tab separated columns expected, got 1 at line 4"},
        {h + "chr1\t1\t100\t+\tx\n\n", "5 tab separated columns expected, got 1 at line 5"},
        {h + "chr3\t1\t100\t+\tx\n", "Cannot find contig chr3 at line 4"},
        {h + "chr1\t0\t100\t+\tx\n", "Invalid interval [0,100] at line 4"},
        {h + "chr1\t101\t100\t+\tx\n", "Invalid interval [101,100] at line 4"},
        {h + "chr1\t1\t100\t.\tx\n", "Invalid strand flag . at line 4"},
    };
    for (const Case& c : bad) {
        // A new list per case, so that contigs declared by one case cannot affect another.
        IntervalList l;
        EXPECT_FALSE(readText(c.text, l, kPicard, err)) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " -> " << err;
    }
}

TEST(IntervalList, Bed)
{
    IntervalList list;
    std::string err;
    // The track, browser, comment and blank lines are skipped. In the last line two tabs enclose
    // an empty name, so the fifth column must not move up into its place.
    const std::string text = "track name=t\nbrowser x\n#c\n\n"
                             "chr2\t10\t20\n"
                             "chr1 5 6 a   7\n"
                             "chr1\t30\t30\t\tnot-a-name\n";
    ASSERT_TRUE(readText(text, list, kBed, err)) << err;
    // chr2 appears first in the text and so leads the result. The interval from 30 to 30 is empty
    // but accepted.
    EXPECT_EQ(all(list), (std::vector<Iv>{{"chr2", 10, 20, "", false},
                                          {"chr1", 5, 6, "a", false},
                                          {"chr1", 30, 30, "", false}}));
    // BED text carries no contig lengths, so they are marked as unknown.
    EXPECT_EQ(list.contigs()[0].length, IntervalList::UNKNOWN_LENGTH);

    // A name past the old fixed line length stays whole.
    IntervalList longName;
    const std::string name(3000, 'n');
    ASSERT_TRUE(readText("chr1\t1\t2\t" + name + "\n", longName, kBed, err));
    EXPECT_EQ(all(longName)[0].name, name);

    struct Case {
        std::string text;
        std::vector<const char*> messages;
    };
    // 4294967296 is one more than 32 bits can hold and is refused rather than wrapped to 0. When
    // both numbers on a line are bad, both are reported.
    const Case bad[] = {
        {"chr1 5\n", {"Failed to parse line 1"}},
        // Decimal only: a hex or octal looking number is no silent other value.
        {"chr1 0x10 20\n", {"Invalid chromStart value 0x10 at line 1"}},
        {"chr1 10 2e3\n", {"Invalid chromEnd value 2e3 at line 1"}},
        {"chr1 -1 x\n", {"Invalid chromStart value -1 at line 1", "Invalid chromEnd value x at line 1"}},
        {"chr1 0 4294967296\n", {"Invalid chromEnd value 4294967296 at line 1"}},
        {"chr1 20 10\nchr1 1 5\n", {"chromStart > chromEnd at line 1"}},
    };
    for (const Case& c : bad) {
        IntervalList l;
        EXPECT_FALSE(readText(c.text, l, kBed, err)) << c.text;
        for (const char* m : c.messages)
            EXPECT_NE(err.find(m), std::string::npos) << c.text << " -> " << err;
        // In the last case the second line is valid, but it follows an error and so is read for
        // its own errors alone.
        EXPECT_EQ(l.size(), 0u) << "nothing is added after an error";
    }
    // 0 and 010 are plain decimal numbers.
    IntervalList dec;
    ASSERT_TRUE(readText("chr1 010 0100\n", dec, kBed, err));
    EXPECT_EQ(all(dec), (std::vector<Iv>{{"chr1", 10, 100, "", false}}));

    // Errors go on being reported up to ten, then the reading stops.
    std::string many;
    // Fifteen bad lines, of which the first ten are reported.
    for (int i = 0; i < 15; ++i)
        many += "chr1 x 5\n";
    IntervalList l;
    EXPECT_FALSE(readText(many, l, kBed, err));
    // The newline in the pattern marks the end of the number, so a longer one such as 100 would
    // not match.
    EXPECT_NE(err.find("at line 10\n"), std::string::npos);
    EXPECT_EQ(err.find("at line 11\n"), std::string::npos) << err;
}

TEST(IntervalList, Vcf)
{
    IntervalList list;
    std::string err;
    // END in INFO gives the end: POS 100 with END=150 is [99,150). The tag must match in full, so
    // XEND and END_X do not count, and without END the length of REF decides. The last line stops
    // after ALT, which is enough.
    const std::string text = std::string("##fileformat=VCFv4.2\n") +
                             "##contig=<ID=chr1,length=1000,assembly=\"x\">\n"
                             "##contig=<ID=chr2>\n##contig=<ID=chr2,length=50>\n" +
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                             "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=150;DP=2\n" +
                             "chr1\t200\t.\tAC\tA\t.\t.\tXEND=9;END=210\n" +
                             "chr3\t5\t.\tG\tT\t.\t.\tEND_X=7\n" + "chr2\t7\t.\tT\tC\n";
    ASSERT_TRUE(readText(text, list, kVcf, err)) << err;
    EXPECT_EQ(all(list), (std::vector<Iv>{{"chr1", 99, 150, "", false},
                                          {"chr1", 199, 210, "", false},
                                          {"chr2", 6, 7, "", false},
                                          {"chr3", 4, 5, "", false}}));
    // chr2 was first declared without a length; the second header line supplies it and is no
    // conflict.
    EXPECT_EQ(list.contigs()[1].length, 50u);

    // END lies past the old fixed line length behind a long INFO field.
    IntervalList longInfo;
    const std::string info = "CSQ=" + std::string(2000, 'x') + ";END=500";
    ASSERT_TRUE(readText(std::string(kVcfHeader) + "chr1\t100\t.\tA\t<*>\t.\t.\t" + info + "\n",
                         longInfo, kVcf, err));
    // A cut INFO field would lose END, and the end would fall back to 100 from the single base of
    // REF.
    EXPECT_EQ(all(longInfo)[0].end, 500u);

    // At the largest position REF's length does not wrap the end round.
    IntervalList last;
    // The start is 4294967294. Adding REF's four bases would wrap to a small number, so the end
    // stops at kWhole.
    ASSERT_TRUE(
        readText(std::string(kVcfHeader) + "chr1\t4294967295\t.\tACGT\tA\n", last, kVcf, err));
    EXPECT_EQ(all(last), (std::vector<Iv>{{"chr1", kWhole - 1, kWhole, "", false}}));

    struct Case {
        std::string text;
        const char* message;
    };
    const std::string h = kVcfHeader;
    // END=99 with POS 100 is refused because the end must not lie before the position.
    const Case bad[] = {
        {"##fileformat=VCFv4.2\n##contig=<length=5>\n", "Missing ID in contig header at line 2"},
        {"##contig=<ID=a,length=5>\n##contig=<ID=a,length=6>\n",
         "Inconsistent length in contig header at line 2"},
        {h + "chr1\t5\t.\n", "Too few columns at line 4"},
        {h + "chr1\t100\t.\tA\t<*>\t.\t.\tEND=99\n", "Invalid END value 99 < 100 at line 4"},
    };
    for (const Case& c : bad) {
        IntervalList l;
        EXPECT_FALSE(readText(c.text, l, kVcf, err)) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " -> " << err;
    }
}

TEST(IntervalList, RegionsAndParse)
{
    IntervalList list;
    std::string err;
    // The first word of a line is the region and the rest is ignored. A name without a range
    // covers the whole contig, and NO_COOR is stored like another contig name.
    ASSERT_TRUE(readText("#c\n\nchr1:1-100 second\nchr2\nNO_COOR\n", list, kRegions, err)) << err;
    EXPECT_EQ(all(list), (std::vector<Iv>{{"chr1", 0, 100, "", false},
                                          {"chr2", 0, kWhole, "", false},
                                          {"NO_COOR", 0, kWhole, "", false}}));

    IntervalList bad;
    EXPECT_FALSE(readText("chr1:1-5\nchr1:0-5\n", bad, kRegions, err));
    EXPECT_NE(err.find("Failed to parse interval string chr1:0-5 at line 2"), std::string::npos)
        << err;
    // The good line before the bad one stays in the list, although the load as a whole failed.
    EXPECT_EQ(bad.size(), 1u);

    IntervalList p;
    // The empty piece between two commas is skipped, and a single position 3 becomes [2,3).
    EXPECT_TRUE(p.parse("chr1:5-10,,chr2:3"));
    EXPECT_EQ(all(p), (std::vector<Iv>{{"chr1", 4, 10, "", false}, {"chr2", 2, 3, "", false}}));
    testing::internal::CaptureStderr();
    // The pieces are added one at a time until one fails, here because 9 is larger than 5.
    EXPECT_FALSE(p.parse("chr3:1-2,chr1:9-5,chr4"));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to parse interval string chr1:9-5\n"), std::string::npos) << err;
    EXPECT_EQ(p.size(), 3u); // chr3 stays, chr4 never comes
    // Neither the format mask nor the loaded count takes note of intervals added by parse.
    EXPECT_EQ(p.formats(), 0);
    EXPECT_EQ(p.loadedCount(), 0u);
}

TEST(IntervalList, PadMergeSplitShrink)
{
    // Builds a list through parse, which reads 1-based text, hence start + 1 with the end
    // unchanged. The name and strand of the Iv are not passed on.
    auto make = [](const std::vector<Iv>& ivs) {
        auto list = std::make_unique<IntervalList>();
        std::string text;
        for (const Iv& iv : ivs) {
            EXPECT_TRUE(list->parse(iv.contig + ":" + std::to_string(iv.start + 1) + "-" +
                                    std::to_string(iv.end)));
        }
        return list;
    };

    auto padded = make({{"chr1", 50, 1000, "", false}, {"chr1", 0, kWhole, "", false},
                        {"chr2", 10, 20, "", false}});
    // The start 50 - 100 stops at 0 instead of wrapping. An end of kWhole stays as it is, and 1000
    // may grow to 1100 because no contig length is known.
    padded->pad(100);
    EXPECT_EQ(all(*padded), (std::vector<Iv>{{"chr1", 0, 1100, "", false},
                                             {"chr1", 0, kWhole, "", false},
                                             {"chr2", 0, 120, "", false}}));
    auto narrowed = make({{"chr1", 50, 1000, "", false}, {"chr1", 10, 20, "", false}});
    // A negative pad narrows. For [10,20) the start becomes 40 and the end stops at 0; a start
    // beyond the end marks the interval as emptied.
    narrowed->pad(-30);
    EXPECT_EQ(all(*narrowed),
              (std::vector<Iv>{{"chr1", 80, 970, "", false}, {"chr1", 40, 0, "", false}}));
    narrowed->pad(1000); // the emptied one is left alone
    EXPECT_EQ(all(*narrowed)[1], (Iv{"chr1", 40, 0, "", false}));

    // Names come from a BED text; merging joins them.
    IntervalList m;
    std::string err;
    // The lines are out of order on purpose, touch at 100, and include an empty interval and a
    // nested one.
    ASSERT_TRUE(readText("chr1 150 300\nchr1 100 200 b\nchr1 0 100 a\nchr1 500 500 e\n"
                         "chr1 400 450 c\nchr1 410 420 d\nchr2 5 6\n",
                         m, kBed, err));
    m.merge();
    // Sorted by start, a and b touch and the unnamed third overlaps b, which gives [0,300) with
    // the two names joined. The empty interval at 500 is gone, and d lies inside c but still adds
    // its name.
    EXPECT_EQ(all(m), (std::vector<Iv>{{"chr1", 0, 300, "a|b", false},
                                       {"chr1", 400, 450, "c|d", false},
                                       {"chr2", 5, 6, "", false}}));

    IntervalList s;
    ASSERT_TRUE(readText("c 0 30 x\nc 100 135 y\nc 200 219\nc 300 340\n", s, kBed, err));
    // The number of pieces is the length divided by 10, rounded down. A length of 35 gives three
    // pieces of 35 / 3 = 11, the last taking the rest and so 13 long. 19 gives one piece and stays
    // whole. Names get a piece number, while unnamed intervals stay unnamed.
    s.split(10);
    EXPECT_EQ(all(s), (std::vector<Iv>{{"c", 0, 10, "x_0", false},
                                       {"c", 10, 20, "x_1", false},
                                       {"c", 20, 30, "x_2", false},
                                       {"c", 100, 111, "y_0", false},
                                       {"c", 111, 122, "y_1", false},
                                       {"c", 122, 135, "y_2", false},
                                       {"c", 200, 219, "", false},
                                       {"c", 300, 310, "", false},
                                       {"c", 310, 320, "", false},
                                       {"c", 320, 330, "", false},
                                       {"c", 330, 340, "", false}}));

    IntervalList o;
    ASSERT_TRUE(readText("c 0 100\nc 90 200\nc 150 160\nc 300 400\n", o, kBed, err));
    // Neighbours are cut at the middle of their overlap: 90 to 100 meets at 95. The second, now
    // [95,200), then meets [150,160) halfway between 150 and 200, at 175. That leaves the third
    // with its start after its end, so later code has to expect such emptied intervals.
    o.shrinkOverlaps();
    EXPECT_EQ(all(o), (std::vector<Iv>{{"c", 0, 95, "", false},
                                       {"c", 95, 175, "", false},
                                       {"c", 175, 160, "", false},
                                       {"c", 300, 400, "", false}}));
}

TEST(IntervalList, CheckContigsExportAndMap)
{
    IntervalList list;
    std::string err;
    // The later interval comes first, so that the map check below can tell list order from sorted
    // order.
    ASSERT_TRUE(readText(std::string(kPicardHeader) + "chr2\t300\t400\t+\tb\nchr2\t1\t10\t+\ta\n",
                         list, kPicard, err));
    const std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 10}};
    testing::internal::CaptureStderr();
    // Three answers are told apart: 1 when the list's contigs are all known with equal lengths, 0
    // when one is missing from the reference, and -1 when a length differs. Additional reference
    // contigs such as chr3 do no harm.
    EXPECT_EQ(list.checkContigs(ref), 1);
    EXPECT_EQ(list.checkContigs({{"chr2", 0, 500}}), 0);
    EXPECT_EQ(list.checkContigs({{"chr1", 0, 1001}, {"chr2", 0, 500}}), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Contig chr1 from the interval list has an unexpected size 1000 != 1001"),
              std::string::npos)
        << err;
    // An empty list has no contig that could be missing.
    EXPECT_EQ(IntervalList().checkContigs(ref), 1);

    // Intervals on contigs the caller does not know are counted out loud.
    testing::internal::CaptureStderr();
    // Both intervals lie on chr2, so the warning counts 2 intervals on 1 contig.
    EXPECT_EQ(list.checkContigs({{"chr1", 0, 1000}}), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: 2 intervals lie on 1 contigs that are not in the contig list: chr2\n"),
              std::string::npos)
        << err;

    // Read through a reader, not loaded from a file: no format to export.
    std::map<std::string, std::vector<NamedInterval>> sorted;
    EXPECT_FALSE(list.exportSorted(sorted));
    RegionMap map;
    list.toMap(map);
    // chr1 is known from the header but holds no interval, so it gets no entry in the map.
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map["chr2"].size(), 2u);
    EXPECT_EQ(map["chr2"][0].start, 299u); // list order
    EXPECT_STREQ(map["chr2"][0].contig, "chr2");
}

TEST(IntervalList, LoadFiles)
{
    ScratchDir dir("intervals");
    struct Case {
        const char* name;
        std::string text;
        int format;
        size_t count;
    };
    // The third value is the expected format bit: 1 for regions, 2 for Picard, 4 for BED and 8 for
    // VCF.
    const Case cases[] = {
        {"a.interval_list", std::string(kPicardHeader) + "chr1\t1\t100\t+\tt1\n", 2, 1},
        {"b.bed", "chr1\t0\t100\nchr2\t5\t9\n", 4, 2},
        {"c.vcf", std::string(kVcfHeader) + "chr1\t5\t.\tA\tC\t.\t.\t.\n", 8, 1},
        {"d.txt", "chr1:1-100\nchr1:200-300\nchr2\n", 1, 3},
    };
    // The second round compresses the same texts and expects the same formats and counts.
    for (bool compressed : {false, true}) {
        for (const Case& c : cases) {
            std::string path = dir.file(c.name);
            spit(path, c.text);
            if (compressed) {
                ASSERT_EQ(
                    shell("bgzip -c " + testutil::quoted(path) + " > " + testutil::quoted(path) + ".gz"), 0);
                path += ".gz";
            }
            IntervalList list;
            testing::internal::CaptureStderr();
            ASSERT_TRUE(list.load(path)) << path;
            // A clean load prints nothing, not even a warning.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(list.formats(), c.format) << path;
            EXPECT_EQ(list.loadedCount(), c.count) << path;
            EXPECT_EQ(list.size(), c.count) << path;
        }
    }

    // Two loads add up; exportSorted needs a Picard or BED file among them.
    IntervalList both;
    ASSERT_TRUE(both.load(dir.file("d.txt.gz")));
    std::map<std::string, std::vector<NamedInterval>> sorted;
    EXPECT_FALSE(both.exportSorted(sorted));
    EXPECT_TRUE(sorted.empty());
    ASSERT_TRUE(both.load(dir.file("b.bed")));
    // The formats of the two loads are combined as bits: 1 for regions and 4 for BED make 5. The
    // counts add up as 3 + 2.
    EXPECT_EQ(both.formats(), 5);
    EXPECT_EQ(both.loadedCount(), 5u);
    // Three empty entries under chr2 let the check below see whether the export added to or
    // replaced them.
    sorted["chr2"].resize(3); // an entry already there is kept as it is
    EXPECT_TRUE(both.exportSorted(sorted));
    EXPECT_EQ(sorted["chr2"].size(), 3u);
    ASSERT_EQ(sorted["chr1"].size(), 3u);
    // The region file gave [0,100) and [199,300), the BED file another [0,100). Sorting puts the
    // two equal ones first, and duplicates are kept.
    EXPECT_EQ(sorted["chr1"][0].end, 100u);
    EXPECT_EQ(sorted["chr1"][1].start, 0u);
    EXPECT_EQ(sorted["chr1"][2].start, 199u);

    struct Bad {
        std::string path;
        std::string content; // written when not empty
        std::vector<std::string> messages;
        bool ok;
    };
    // Reader errors come in pairs: the first names the line, the second the kind of file that
    // failed to load. The ok column is true for the file with nothing but a comment, which loads
    // with a warning.
    const Bad bad[] = {
        {dir.file("missing.bed"), "", {"Failed to open file " + dir.file("missing.bed") + ": No such file"}, false},
        {dir.file("bad.bed"), "chr1 1 x\n", {"Invalid chromEnd value x at line 1", "Failed to load BED file " + dir.file("bad.bed")}, false},
        {dir.file("bad.list"), std::string(kPicardHeader) + "chr9\t1\t2\t+\tx\n",
         {"Cannot find contig chr9 at line 4", "Failed to load Picard style interval list"}, false},
        {dir.file("bad.vcf"), std::string(kVcfHeader) + "x\n",
         {"Too few columns at line 4", "Failed to load VCF file " + dir.file("bad.vcf") + " as interval list"}, false},
        {dir.file("bad.txt"), "chr1:5-1\n",
         {"Failed to parse interval string chr1:5-1 at line 1", "Failed to load intervals from file"}, false},
        // Nothing recognised, or nothing in it: loads, but says so.
        {dir.file("empty.bed"), "#nothing\n", {"Warning: no intervals found in " + dir.file("empty.bed")}, true},
        // Named .gz but not compressed.
        {dir.file("plain.bed.gz"), "chr1 0 10\n", {"Failed to read header at line 0"}, false},
    };
    for (const Bad& b : bad) {
        // The missing file has empty content here and must not be created, or opening it would
        // succeed.
        if (!b.content.empty())
            spit(b.path, b.content);
        IntervalList list;
        testing::internal::CaptureStderr();
        EXPECT_EQ(list.load(b.path), b.ok) << b.path;
        std::string err = testing::internal::GetCapturedStderr();
        for (const std::string& m : b.messages)
            EXPECT_NE(err.find(m), std::string::npos) << b.path << " -> " << err;
    }

    // A truncated bgzip file is a read error, not a shorter list.
    std::string big;
    // Twenty thousand lines make the file long enough to span several bgzip blocks, so that many
    // lines still read well before the cut.
    for (int i = 0; i < 20000; ++i)
        big += "chr1\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 5) + "\n";
    std::string path = dir.file("big.bed");
    spit(path, big);
    // bgzip replaces big.bed by big.bed.gz, and -f lets it overwrite an older one without asking.
    ASSERT_EQ(shell("bgzip -f " + testutil::quoted(path)), 0);
    std::string gz = slurp(path + ".gz");
    spit(path + ".gz", gz.substr(0, gz.size() / 2));
    IntervalList cut;
    testing::internal::CaptureStderr();
    // The intervals read before the cut do not turn this into a success, so a caller cannot
    // mistake half a list for the whole.
    EXPECT_FALSE(cut.load(path + ".gz"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to read file at line"), std::string::npos) << err;
}
