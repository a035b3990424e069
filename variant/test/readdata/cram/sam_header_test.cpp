/*
 * Tests the SAM header model: parsing, lookup, editing, program chains, use counts and writing the
 * text back. Parsing builds lines, tags and tables for references, read groups and programs, while
 * the text as read stays available until sam_hdr_regenerate_text rebuilds it from the model. The
 * helpers hold a header through HdrPtr, rebuild its text with regenerated and fetch single lines
 * with lineText, so that checks can compare plain strings. The last test passes a regenerated
 * header through samtools and back.
 */
#include "readdata/cram/sam_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "readdata/scratch.h"
#include "test_util.h"

namespace {

// Drops one use of the header instead of destroying it outright; it goes when the count reaches
// zero.
struct HdrDeleter {
    void operator()(sam_hdr* h) const { sam_hdr_release(h); }
};
using HdrPtr = std::unique_ptr<sam_hdr, HdrDeleter>;

HdrPtr parse(const std::string& text) { return HdrPtr(sam_hdr_parse_text(text.data(), text.size())); }

std::string regenerated(sam_hdr* h)
{
    EXPECT_EQ(sam_hdr_regenerate_text(h), 0);
    return std::string(sam_hdr_text(h), sam_hdr_text_length(h));
}

// A null key takes the first line of the type. The returned string is the caller's to free, and
// freeing null does nothing when no line matched.
std::string lineText(sam_hdr* h, const char* type, const char* key, const char* value)
{
    char* s = sam_hdr_line_text(h, type, key, value);
    std::string r = s ? s : "(none)";
    std::free(s);
    return r;
}

TEST(SamHeader, ParseErrorsNameTheLine)
{
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"@HD\tVN:1.6\nSQ\tSN:a\tLN:1\n", "Header line does not start with '@' at line 2: \"SQ\tSN:a\tLN:1\"\n"},
        {"@1D\tVN:1.6\n", "Header line does not have a two character key at line 1: \"@1D\tVN:1.6\"\n"},
        {"@H", "Header line does not have a two character key at line 1: \"@H\"\n"},
        {"@SQ SN:a\n", "Missing tab at line 1: \"@SQ SN:a\"\n"},
        {"@CO comment\n", "Missing tab at line 1: \"@CO comment\"\n"},
        {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN\n", "Malformed key:value pair at line 2: \"@SQ\tSN:chr1\tLN\"\n"},
        {"@SQ\tSN:chr1\t\tLN:5\n", "Malformed key:value pair at line 1: \"@SQ\tSN:chr1\t\tLN:5\"\n"},
        {"@SQ\tSN=chr1\n", "Malformed key:value pair at line 1: \"@SQ\tSN=chr1\"\n"},
        {"@HD\tVN:1.6\n\n", "Header line does not start with '@' at line 2: \"\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parse(c.text));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // Lines before the error stay in the model.
    HdrPtr h(sam_hdr_create());
    testing::internal::CaptureStderr();
    // Length 0 makes the call read up to the terminating NUL.
    EXPECT_EQ(sam_hdr_add_lines(h.get(), "@SQ\tSN:a\tLN:5\n@SQ\tSN:b\tLN\n", 0), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sam_hdr_reference_index(h.get(), "a"), 0);
    // The faulty line leaves nothing behind, neither an index entry nor text.
    EXPECT_EQ(sam_hdr_reference_index(h.get(), "b"), -1);
    EXPECT_EQ(regenerated(h.get()), "@SQ\tSN:a\tLN:5\n");
}

TEST(SamHeader, RegeneratesWithHdFirstAndTypesGrouped)
{
    // @HD goes first, then the types in order of first appearance, with each type's lines in their
    // own order: SQ PG HD SQ CO PG becomes HD SQ SQ PG PG CO.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"@HD\n@SQ\tSN:a\tLN:1\n", "@SQ\tSN:a\tLN:1\n"},  // a bare type makes no line
        {"@SQ\tSN:a\tLN:1\n@PG\tID:p\n@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:b\tLN:2\n@CO\tx\ty  z\n@PG\tID:q\tPP:p",
         "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n@PG\tID:p\n@PG\tID:q\tPP:p\n@CO\tx\ty  z\n"},
        {"@HD\tVN:1.6\r\n@SQ\tSN:a\tLN:1\r\n", "@HD\tVN:1.6\r\n@SQ\tSN:a\tLN:1\r\n"},  // CR kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        HdrPtr h = parse(c.in);
        ASSERT_TRUE(h);
        EXPECT_EQ(std::string(sam_hdr_text(h.get())), c.in);  // the text as read
        EXPECT_EQ(regenerated(h.get()), c.out);
        HdrPtr copy(sam_hdr_copy(h.get()));
        ASSERT_TRUE(copy);
        EXPECT_EQ(regenerated(copy.get()), c.out);
    }
}

TEST(SamHeader, TablesFindReferencesReadGroupsAndComments)
{
    HdrPtr h = parse(
        "@SQ\tSN:chr1\tLN:248956422\n@SQ\tSN:chr2\tLN:12\n@SQ\tSN:chr1\tLN:7\n@SQ\tLN:3\n"
        "@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s2\tLB:x\n@CO\tfree\ttext\n");
    ASSERT_TRUE(h);
    // A repeated name and a line without SN still take a slot, so an index matches the position
    // among the @SQ lines.
    ASSERT_EQ(h->ref.size(), 4u);
    EXPECT_EQ(h->ref[0].len, 248956422);
    EXPECT_FALSE(h->ref[3].has_name);
    EXPECT_EQ(sam_hdr_reference_index(h.get(), "chr1"), 2);  // the later SN wins
    EXPECT_EQ(sam_hdr_reference_index(h.get(), "chr2"), 1);
    EXPECT_EQ(sam_hdr_reference_index(h.get(), "chr3"), -1);
    ASSERT_TRUE(sam_hdr_read_group(h.get(), "rg2"));
    EXPECT_EQ(sam_hdr_read_group(h.get(), "rg2")->id, 1);
    EXPECT_EQ(sam_hdr_read_group(h.get(), "rg3"), nullptr);

    EXPECT_EQ(lineText(h.get(), "SQ", "SN", "chr1"), "@SQ\tSN:chr1\tLN:7");
    EXPECT_EQ(lineText(h.get(), "RG", "SM", "s2"), "@RG\tID:rg2\tSM:s2\tLB:x");
    // Values must match whole: s does not find s1 or s2.
    EXPECT_EQ(lineText(h.get(), "RG", "SM", "s"), "(none)");
    EXPECT_EQ(lineText(h.get(), "RG", nullptr, nullptr), "@RG\tID:rg1\tSM:s1");
    EXPECT_EQ(lineText(h.get(), "CO", nullptr, nullptr), "@CO\tfree\ttext");  // one field, tabs kept
    EXPECT_EQ(lineText(h.get(), "PG", nullptr, nullptr), "(none)");

    sam_hdr_line* rg2 = sam_hdr_lookup(h.get(), "RG", "ID", "rg2");
    ASSERT_TRUE(rg2);
    EXPECT_EQ(rg2->order, 1);
    // prev is set to the tag before the match, or to the last tag on a miss.
    sam_hdr_tag* prev = nullptr;
    sam_hdr_tag* sm = sam_hdr_line_tag(h.get(), rg2, "SM", &prev);
    ASSERT_TRUE(sm && prev);
    EXPECT_EQ(std::string(prev->str), "ID:rg2");
    EXPECT_EQ(sam_hdr_line_tag(h.get(), rg2, "PU", &prev), nullptr);
    EXPECT_EQ(std::string(prev->str), "LB:x");  // the last tag
}

TEST(SamHeader, SetTagsReplacesOrAppendsFields)
{
    HdrPtr h = parse("@HD\tVN:1.6\n@SQ\tSN:a\tLN:10\n@SQ\tSN:b\tLN:20\n");
    sam_hdr_line* b = sam_hdr_lookup(h.get(), "SQ", "SN", "b");
    ASSERT_TRUE(b);
    std::string longValue(9000, '7');
    // Key and value pairs end with a null pointer, without which the call would read past its
    // arguments. LN is replaced where it stands; M5 and UR are new and go to the end in the order
    // given.
    EXPECT_EQ(sam_hdr_set_tags(h.get(), b, "M5", "0123456789abcdef0123456789abcdef", "LN", "21", "UR",
                               longValue.c_str(), nullptr),
              0);
    EXPECT_EQ(regenerated(h.get()),
              "@HD\tVN:1.6\n@SQ\tSN:a\tLN:10\n@SQ\tSN:b\tLN:21\tM5:0123456789abcdef0123456789abcdef\tUR:" +
                  longValue + "\n");

    EXPECT_EQ(sam_hdr_add_line(h.get(), "RG", "ID", "new", "SM", "x", nullptr), 0);
    // Returns the new line's index within its type: a and b hold 0 and 1, so c gets 2.
    EXPECT_EQ(sam_hdr_add_line(h.get(), "SQ", "SN", "c", "LN", "5", nullptr), 2);
    EXPECT_EQ(sam_hdr_reference_index(h.get(), "c"), 2);
    EXPECT_EQ(h->ref[2].len, 5);
    EXPECT_TRUE(sam_hdr_read_group(h.get(), "new"));
}

TEST(SamHeader, ProgramChainsAndUniqueIds)
{
    // q names p, defined later: only the link after parsing finds it.
    HdrPtr h = parse("@PG\tID:q\tPP:p\n@PG\tID:p\tPN:tool\n@PG\tID:r\tPP:missing\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pg[0].prev_id, 1);
    // Chain ends are programs that no PP names. p is named by q, which leaves q at 0 and r at 2.
    EXPECT_EQ(h->pg_end, (std::vector<int>{0, 2}));
    EXPECT_EQ(sam_hdr_link_programs(h.get()), -1);  // r's PP names no PG

    HdrPtr one = parse("@PG\tID:driver\tPN:driver\n");
    // The ID driver is taken, so the new line becomes driver.1 and its PP names the old chain end.
    // The second call then finds driver.1 as the end and adds driver.2.
    EXPECT_EQ(sam_hdr_add_program(one.get(), "driver", "VN", "1.0", nullptr), 0);
    EXPECT_EQ(sam_hdr_add_program(one.get(), "driver", nullptr), 0);
    EXPECT_EQ(regenerated(one.get()),
              "@PG\tID:driver\tPN:driver\n@PG\tID:driver.1\tPN:driver\tPP:driver\tVN:1.0\n"
              "@PG\tID:driver.2\tPN:driver\tPP:driver.1\n");
    EXPECT_EQ(one->pg_end, (std::vector<int>{2}));

    // One new line per chain end; none without any PG.
    HdrPtr two = parse("@PG\tID:a\n@PG\tID:b\n");
    // Two ends, a and b, give two lines; the second cannot be x again and becomes x.1.
    EXPECT_EQ(sam_hdr_add_program(two.get(), "x", nullptr), 0);
    EXPECT_EQ(regenerated(two.get()), "@PG\tID:a\n@PG\tID:b\n@PG\tID:x\tPN:x\tPP:a\n@PG\tID:x.1\tPN:x\tPP:b\n");
    // With no program to follow, one line is still added, but without a PP.
    HdrPtr none(sam_hdr_create());
    EXPECT_EQ(sam_hdr_add_program(none.get(), "x", "CL", "driver -t 4", nullptr), 0);
    EXPECT_EQ(regenerated(none.get()), "@PG\tID:x\tPN:x\tCL:driver -t 4\n");
    EXPECT_STREQ(sam_hdr_unique_program_id(none.get(), "y"), "y");

    testing::internal::CaptureStdout();
    sam_hdr_print_debug(one.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "===DUMP===\nType PG, count 3\n>>>0 \"ID\":\"driver\"\t\"PN\":\"driver\"\t\n"
              ">>>1 \"ID\":\"driver.1\"\t\"PN\":\"driver\"\t\"PP\":\"driver\"\t\"VN\":\"1.0\"\t\n"
              ">>>2 \"ID\":\"driver.2\"\t\"PN\":\"driver\"\t\"PP\":\"driver.1\"\t\n"
              "\n@PG chains:\n  0: 2(driver.2)->1(driver.1)->0(driver)\n===END DUMP===\n");
}

TEST(SamHeader, UseCountAndJoinedArguments)
{
    sam_hdr* h = sam_hdr_create();
    // The count goes from 1 to 2 and back to 1, so h may still be read; the last release frees it.
    sam_hdr_retain(h);
    sam_hdr_release(h);
    EXPECT_EQ(h->ref_count, 1);  // still alive
    sam_hdr_release(h);

    const char* args[] = {"driver", "-r", "ref\tx.fa"};
    char* joined = sam_hdr_join_args(3, const_cast<char**>(args));
    // The tab becomes a space, since tabs separate the fields of a header line, and a space
    // follows each argument, the last included.
    EXPECT_STREQ(joined, "driver -r ref x.fa ");
    std::free(joined);
}

TEST(SamHeader, RegeneratedHeaderReadsTheSameInSamtools)
{
    if (shell("samtools --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "samtools not installed";
    // Already in the order that regenerating gives, so the output can be compared with the input
    // itself.
    const std::string text =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\tM5:0123456789abcdef0123456789abcdef\n"
        "@SQ\tSN:chr2\tLN:500\n@RG\tID:rg1\tSM:s1\tLB:l1\tPL:ILLUMINA\n@PG\tID:bwa\tPN:bwa\tVN:0.7\n"
        "@PG\tID:driver\tPN:driver\tPP:bwa\tCL:driver -t 4\n@CO\tfree text\twith a tab\n";
    HdrPtr h = parse(text);
    ASSERT_TRUE(h);
    std::string out = regenerated(h.get());
    EXPECT_EQ(out, text);
    ScratchDir dir("samhdr");
    spit(dir.file("h.sam"), out);
    std::string sam = testutil::quoted(dir.file("h.sam"));
    std::string bam = testutil::quoted(dir.file("h.bam"));
    // Without --no-PG samtools adds a @PG line of its own and the comparison would fail.
    ASSERT_EQ(shell("samtools view --no-PG -b -o " + bam + " " + sam), 0);
    ASSERT_EQ(shell("samtools view --no-PG -H " + bam + " > " + testutil::quoted(dir.file("h.txt"))), 0);
    std::string seen = slurp(dir.file("h.txt"));
    EXPECT_EQ(seen, out);
    HdrPtr again = parse(seen);
    ASSERT_TRUE(again);
    EXPECT_EQ(regenerated(again.get()), out);
}

}  // namespace
