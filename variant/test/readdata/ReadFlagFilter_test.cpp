/*
 * Tests how flag texts turn into masks and how two read filters apply them. Single names and
 * numbers come first, then sums joined by "+", then the drop and pass rules that change an
 * existing mask. Both filters are parsed from text, cloned and judged through kept(), and their
 * counts are checked against samtools on a generated BAM file. The environment variable
 * PRINT_READ_FLAG_MASK adds output on stderr, so it must be unset wherever stderr is compared
 * without it.
 */
#include "readdata/ReadFlagFilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "bamfile_fixture.h"
#include "readdata/BAMHandle.h"
#include "readdata/Read.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ReadFlagMask, FlagNamesAndSums)
{
    // Names match in either case, and numbers follow their prefix, so "010" is 8. The result is an
    // int with -1 for failure, which makes 2147483647 the largest number accepted.
    struct Name {
        const char* token;
        int bit;
    } names[] = {
        {"DUP", 0x400},       {"dup", 0x400},        {"Proper_Pair", 0x2},
        {"0x10", 16},         {"010", 8},            {"12abc", -1},
        {"2147483647", 2147483647}, {"4294967295", -1}, {"NOPE", -1},
        {"", -1},             {"-1", -1},
    };
    for (const Name& n : names)
        EXPECT_EQ(parseBamFlagName(n.token), n.bit) << n.token;

    // An empty text is a valid sum of 0, and one trailing "+" is ignored, but an empty part in the
    // middle fails.
    struct Sum {
        const char* text;
        int rc;
        uint32_t bits;
    } sums[] = {
        {"DUP+SECONDARY", 0, 0x500}, {"", 0, 0},        {"DUP+", 0, 0x400},
        {"DUP++SECONDARY", -1, 0},   {"4+NOPE", -1, 0}, {"1+2+0x4", 0, 7},
    };
    for (const Sum& s : sums) {
        // Starts at a value no case expects, so a successful parse that stored nothing would show
        // up.
        uint32_t out = 0xdead;
        EXPECT_EQ(parseBamFlagSum(s.text, out), s.rc) << s.text;
        // The output is compared only on success; callers shouldn't rely on what it holds after a
        // failure.
        if (s.rc == 0) {
            EXPECT_EQ(out, s.bits) << s.text;
        }
    }
}

TEST(ReadFlagMask, ParseReadFlagMask)
{
    // A value inherited from the environment would make each call below print its mask.
    unsetenv("PRINT_READ_FLAG_MASK");
    // drop sets bits and pass clears them, so 0x500 with "pass=DUP" becomes 0x100. "all" covers
    // the twelve BAM flag bits, 0xFFF, and higher bits such as 0x10000 stay as they were. With
    // 0x704, "pass=all" and 0x4 fixed, the whole mask is cleared but for the fixed bit, leaving
    // 0x4.
    struct Case {
        uint32_t current;
        const char* text;
        // A fixed bit can be held clear as well as set: with current 0 and 0x400 fixed,
        // "drop=DUP+READ1" yields only 0x40.
        uint32_t fixed;
        uint32_t want;
    } cases[] = {
        {0, "drop=DUP+SECONDARY", 0, 0x500},
        {0x500, "pass=DUP", 0, 0x100},
        {0, "drop=all", 0, 0xFFF},
        {0x704, "pass=all", 0x4, 0x4},
        {0, "drop=4095", 0, 0xFFF},
        {0, "drop=dup", 0, 0x400},
        {0, "drop=all,pass=PROPER_PAIR", 0, 0xFFD},
        {0x10000, "drop=DUP", 0, 0x10400},
        // Fixed bits keep their value whatever the text says.
        {0x400, "pass=DUP,drop=SECONDARY", 0x400, 0x500},
        {0, "drop=DUP+READ1", 0x400, 0x40},
        {0x1, "drop=all", 0x1, 0xFFF},
        {0x1, "pass=all", 0x100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseReadFlagMask(c.current, c.text, c.fixed), c.want) << c.text;
}

TEST(ReadFlagMask, BadTextsPrintTheirLineAndThrow)
{
    // Option names are case-sensitive, unlike flag names, so "DROP" is unknown. In the last case
    // both X and Y are reported, which shows that parsing goes on after the first bad flag.
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"DROP=DUP", "read_flag_mask: Unknown option DROP\n"},
        {"drop=all+DUP",
         "read_flag_mask: \"all\" cannot be combined with other flags with \"+\"\n"},
        {"drop=", "read_flag_mask: Empty drop\n"},
        {"drop=NOPE", "read_flag_mask: Unknown bam flag value NOPE\n"},
        {"pass=DUP,drop=X+Y", "read_flag_mask: Unknown bam flag value X\n"
                              "read_flag_mask: Unknown bam flag value Y\n"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        try {
            parseReadFlagMask(0, c.text, 0);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const InvalidArgument& e) {
            // The exception quotes the whole text, while the lines on stderr name the single parts
            // that failed.
            EXPECT_EQ(e.what(), "Error: read_flag_mask: Invalid value \"" + std::string(c.text) +
                                    "\"\n");
        }
        // Read after the catch block, so the capture is closed whether or not the call threw.
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.text;
    }
}

TEST(ReadFlagMask, PrintsTheNewMaskWhenAsked)
{
    // An empty value is enough: what counts is that the variable exists.
    setenv("PRINT_READ_FLAG_MASK", "", 1);
    CaptureStderr();
    const uint32_t m = parseReadFlagMask(0, "drop=DUP+UNMAP", 0);
    const std::string err = GetCapturedStderr();
    // Unset again so that later tests in this process don't get the extra line on stderr.
    unsetenv("PRINT_READ_FLAG_MASK");
    char letters[24];
    bam1_flag2str(m, letters);
    EXPECT_EQ(err, std::string("read_flag_mask: ") + letters + "\n");
    // One character for each of the twelve flags, highest bit first: DUP (0x400) comes second,
    // after 0x800, and UNMAP (0x4) third from the end.
    EXPECT_EQ(std::string(letters), "-d-------u--");
}

// Runs one filter on a read that has only its flags set. The low 16 bits of flagWord go to flag
// and the next 8 to xflag, so 0x20000 becomes xflag 2 with flag 0; higher bits are lost.
bool kept(ReadFilter& f, uint32_t flagWord)
{
    Read r;
    r.flag = static_cast<uint16_t>(flagWord);
    r.xflag = static_cast<uint8_t>(flagWord >> 16);
    return f.apply(&r) == &r;
}

TEST(ReadFlagMask, RuleFilter)
{
    // With "drop=all" even a read with no flag bits is dropped, and a pass rule then lets reads
    // back in: PROPER_PAIR (0x2) is set in 0x3 but not in 0x1. When the same flag is in both
    // rules, pass wins.
    struct Case {
        const char* text;
        uint32_t flagWord;
        bool kept;
    } cases[] = {
        {nullptr, 0xFFF, true},
        {"drop=all", 0, false}, // as a filter drop=all drops every read
        {"drop=all", 0x400, false},
        {"drop=all,pass=PROPER_PAIR", 0x3, true},
        {"drop=all,pass=PROPER_PAIR", 0x1, false},
        {"drop=DUP", 0x401, false},
        {"drop=DUP", 0x1, true},
        {"drop=DUP", 0x20000, true}, // rules reach only the BAM flags
        {"drop=DUP,pass=DUP", 0x400, true},
    };
    for (const Case& c : cases) {
        AlgoFlagFilterModifier f("AlgoFlagFilterModifier");
        ASSERT_TRUE(f.parse(c.text));
        // The clone is tested instead of the parsed filter, so a rule lost in copying would show.
        std::unique_ptr<ReadFilter> copy(f.clone(nullptr));
        EXPECT_EQ(kept(*copy, c.flagWord), c.kept)
            << (c.text ? c.text : "(null)") << " flags " << std::hex << c.flagWord;
    }
}

TEST(ReadFlagMask, ValueFilter)
{
    // The text is a mask and the values allowed under it. For "UNMAP+MUNMAP:0,MUNMAP" the mask is
    // 0xC; flags 0x9 leave 0x8 under it, which is MUNMAP and listed, so the read is kept. Under
    // "12:0" the same 0x8 would be dropped.
    struct Case {
        const char* text;
        uint32_t flagWord;
        bool kept;
    } cases[] = {
        {nullptr, 0, false}, // no values: every read dropped
        {"0x2:0x2", 0x3, true},
        {"0x2:0x2", 0x1, false},
        {"12:0", 0x1, true},
        {"12:0", 0x8, false},
        {"12:0", 0x4, false},
        {"UNMAP+MUNMAP:0,MUNMAP", 0x9, true},
        {"0x20000:0", 0x20000, false}, // masks reach the read marks
        {"0x20000:0", 0x1, true},
    };
    for (const Case& c : cases) {
        ReadFlagFilter f("ReadFlagFilter");
        ASSERT_TRUE(f.parse(c.text));
        std::unique_ptr<ReadFilter> copy(f.clone(nullptr));
        EXPECT_EQ(kept(*copy, c.flagWord), c.kept)
            << (c.text ? c.text : "(null)") << " flags " << std::hex << c.flagWord;
    }

    // A value with bits outside its mask could never equal a masked flag, so it is refused with
    // its own message, which prints 0x8 as decimal 8. The other errors quote the whole text.
    struct Bad {
        const char* text;
        const char* err;
    } bad[] = {
        {"0x4:0x8", "F: Invalid value 8, having bits not included mask\n"},
        {"0x2", "F: Invalid value 0x2. Should be \"mask:v1[,v2,v3]\"\n"},
        {"0x2:", "F: Invalid value 0x2:. Should be \"mask:v1[,v2,v3]\"\n"},
        {"1:2:3", "F: Invalid value 1:2:3. Should be \"mask:v1[,v2,v3]\"\n"},
        {"NOPE:0", "F: Invalid value NOPE:0. Should be \"mask:v1[,v2,v3]\"\n"},
        {"3:0,X", "F: Invalid value 3:0,X. Should be \"mask:v1[,v2,v3]\"\n"},
    };
    for (const Bad& b : bad) {
        ReadFlagFilter f("F");
        CaptureStderr();
        // Here a bad text makes parse() return false, whereas parseReadFlagMask throws.
        EXPECT_FALSE(f.parse(b.text)) << b.text;
        EXPECT_EQ(GetCapturedStderr(), b.err) << b.text;
    }
}

// Counts of reads kept by our filters agree with samtools view -c -f/-F.
TEST(ReadFlagMask, AgreesWithSamtools)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("flagmask");
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n";
    const int flags[] = {0,   1,    3,   16, 83,  99, 147, 163,  1024, 1107,
                         256, 2048, 512, 77, 141, 73, 137, 1187, 2129};
    int pos = 1;
    for (int i = 0; i < 200; ++i) {
        // The table has 19 entries and 7 shares no factor with 19, so stepping by 7 reaches every
        // flag; over 200 reads each is used 10 or 11 times.
        const int f = flags[(i * 7) % (sizeof flags / sizeof flags[0])];
        const bool unmapped = f & 4;
        // Unmapped reads get quality 0 and no CIGAR but keep a position, so the file stays in the
        // coordinate order its header declares.
        sam << "q" << i << "\t" << f << "\tc1\t" << pos << "\t" << (unmapped ? 0 : 30) << "\t"
            << (unmapped ? "*" : "4M") << "\t*\t0\t0\tACGT\tIIII\n";
        // Positions only grow, and the last read starts at 598, well inside the 100000 bases of
        // c1.
        pos += 3;
    }
    const std::string bam = bamfix::makeBam(dir, "flags", sam.str(), false);

    std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, false));
    // The header comes before the records in a BAM file, so it has to be read first.
    ASSERT_EQ(h->readHeader(), 0);
    std::vector<uint16_t> seen;
    // Starts null and is filled in through the reference by readRecord; the test frees it after
    // the loop.
    bam1_t* rec = nullptr;
    while (h->readRecord(rec) > 0)
        seen.push_back(rec->core.flag);
    bam1_destroy(rec);
    // The loop stops at any result that isn't positive, so this count shows whether it ended
    // before the last read.
    ASSERT_EQ(seen.size(), 200u);

    // kept() looks at flags alone, so the saved flags can be counted again for each filter without
    // reading the file anew.
    auto count = [&](ReadFilter& f) {
        int n = 0;
        for (uint16_t fl : seen)
            n += kept(f, fl);
        return n;
    };
    // samtools prints just the count; stoi throws if the output doesn't start with a number.
    auto samtoolsCount = [&](const std::string& opt) {
        return std::stoi(bamfix::capture("samtools view -c " + opt + " " + bam));
    };
    for (const char* bits : {"0x1", "0x4", "0x400", "0x2", "0x900", "0x10+0x40", "DUP+SECONDARY"}) {
        uint32_t v = 0;
        ASSERT_EQ(parseBamFlagSum(bits, v), 0);
        const std::string num = std::to_string(v);

        // Using the mask as its own value asks for every bit to be set, which is what -f means.
        // With 0x900, a read flagged 0x100 gives 0x100 under the mask and is dropped.
        ReadFlagFilter need("F");
        ASSERT_TRUE(need.parse((std::string(bits) + ":" + bits).c_str()));
        EXPECT_EQ(count(need), samtoolsCount("-f " + num)) << bits;

        // The value 0 asks for none of the bits to be set, as -F does.
        ReadFlagFilter none("F");
        ASSERT_TRUE(none.parse((std::string(bits) + ":0").c_str()));
        EXPECT_EQ(count(none), samtoolsCount("-F " + num)) << bits;

        // A drop rule removes a read that has any of its bits, so it must agree with -F as well.
        AlgoFlagFilterModifier drop("F");
        ASSERT_TRUE(drop.parse((std::string("drop=") + bits).c_str()));
        EXPECT_EQ(count(drop), samtoolsCount("-F " + num)) << bits;
    }
}

TEST(ReadFlagMask, HelpTexts)
{
    // Both filter help texts below end with this table, so a change to its layout shows up in all
    // three comparisons.
    const std::string table =
        "          abbr\tflag\tdescr\n"
        "  --------------------------------------------------------------------\n"
        "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"
        "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"
        "         UNMAP\t0x4\tsegment unmapped\n"
        "        MUNMAP\t0x8\tnext segment in the template unmapped\n"
        "       REVERSE\t0x10\tSEQ is reverse complemented\n"
        "      MREVERSE\t0x20\tSEQ of the next segment in the template is reversed\n"
        "         READ1\t0x40\tthe first segment in the template\n"
        "         READ2\t0x80\tthe last segment in the template\n"
        "     SECONDARY\t0x100\tsecondary alignment\n"
        "        QCFAIL\t0x200\tnot passing quality controls\n"
        "           DUP\t0x400\tPCR or optical duplicate\n"
        "  SUPPLEMENTARY\t0x800\tsupplementary alignment\n"
        "\n";
    CaptureStderr();
    printReadFlagBits();
    EXPECT_EQ(GetCapturedStderr(), table);

    CaptureStderr();
    // The name is passed twice on purpose: once to find the builder, and once as the text to print
    // in the help.
    findReadFilterBuilder("AlgoFlagFilterModifier")->printHelp("AlgoFlagFilterModifier");
    EXPECT_EQ(GetCapturedStderr(),
              "AlgoFlagFilterModifier option:\n"
              "\n  --read_filter AlgoFlagFilterModifier,drop=xxx,pass=yyy\n\n"
              "  AlgoFlagFilterModifier option supports any combinations of drop and pass,\n"
              "  separated by ',', while drop/pass value could be 'all' or \n"
              "  combination of bam flags separated by '+'.\n"
              "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n" +
                  table);

    CaptureStderr();
    findReadFilterBuilder("ReadFlagFilter")->printHelp("ReadFlagFilter");
    EXPECT_EQ(GetCapturedStderr(),
              "ReadFlagFilter option:\n"
              "  ReadFlagFilter option supports one flag mask against one or multiple values\n"
              "  that reads will pass through if (mask & flag) is one of the listed values.\n"
              "  Multiple ReadFlagFilter will be applied one by one in order.\n"
              "  Exmaples:\n"
              "  1. Proper paired reads only\n"
              "\t--ReadFlagFilter 0x2:0x2\n"
              "  2. No unmapped or mate unmapped\n"
              "\t--ReadFlagFilter 12:0\n"
              "\n  BAM flag description:\n" +
                  table);

    // Both filters are hidden from the help list, yet the lookups above show that they can still
    // be found by name.
    EXPECT_FALSE(findReadFilterBuilder("AlgoFlagFilterModifier")->visibleInHelp());
    EXPECT_FALSE(findReadFilterBuilder("ReadFlagFilter")->visibleInHelp());
}

} // namespace
