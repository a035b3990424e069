// Signature and candidate lines: printed, read back, and the lines the
// reader refuses, each with its message.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/SvStageFiles.h"

namespace {

// Printing turns an index into a name through kContigs, and parsing turns the name back through
// kNames. The index in kNames must therefore be the contig's place in kContigs, or the round trips
// fail.
const std::vector<Contig> kContigs = {{"1", 0, 100000}, {"chr2", 0, 100000}};
const SvContigNames kNames = {{"1", 0}, {"chr2", 1}};

// Runs f on a stream held in memory and returns all that it wrote, so that the printers, which
// want a FILE*, can be compared with plain strings.
template <class F>
std::string printed(F f)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    // buf and len are only sure to be up to date after a flush or a close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

SvEdgeSignature signature()
{
    SvEdgeSignature s;
    s.end1 = {0, 1000, true};
    s.end2 = {1, 2000000000u, false};
    s.dist_off = -12;
    s.junction = true;
    s.name = "read/1";
    return s;
}

TEST(SvStageFiles, SignatureLineRoundTrip)
{
    const SvEdgeSignature s = signature();
    // printSignature writes no line end of its own. It is added here because the reader refuses a
    // line without one.
    const std::string line = printed([&](FILE* f) { printSignature(s, f, kContigs); }) + "\n";
    EXPECT_EQ(line, "1\t1000\t+\tchr2\t2000000000\t-\t-12\tS\tread/1\n");
    std::string buf = line;
    SvEdgeSignature back;
    ASSERT_TRUE(parseSignatureLine(kNames, buf.data(), buf.size(), back, 0));
    EXPECT_EQ(compareEdges(back, s), 0);
    // The name is compared on its own, apart from the edge fields that compareEdges looks at.
    EXPECT_EQ(back.name, "read/1");
}

TEST(SvStageFiles, CandidateLineRoundTrip)
{
    SVCandidateWithReads c;
    c.end1 = {1, 500, false};
    c.end2 = {1, 900, true};
    c.dist_off = 400;
    c.junction = false;
    c.support = 3;
    c.pos1Min = 480;
    c.pos1Max = 520;
    c.pos2Min = 880;
    c.pos2Max = 910;
    // The names go in out of order and are expected in sorted order, a,b,c, in the printed line.
    c.reads = {"b", "a", "c"};
    // Unlike printSignature, this printer ends the line itself, so nothing is added before
    // parsing.
    const std::string line = printed([&](FILE* f) { printCandidateLine(c, f, kContigs); });
    EXPECT_EQ(line, "chr2\t500\t-\tchr2\t900\t+\t400\tR\t3\t480\t520\t880\t910\ta,b,c\n");
    std::string buf = line;
    SVCandidateWithReads back;
    ASSERT_TRUE(parseCandidateLine(kNames, buf.data(), buf.size(), back, 7));
    EXPECT_EQ(compareEdges(back, c), 0);
    EXPECT_EQ(back.support, 3);
    EXPECT_EQ(back.pos1Min, 480u);
    EXPECT_EQ(back.pos2Max, 910u);
    EXPECT_TRUE(back.reads.empty()); // the reads column is not read back

    // A candidate without reads keeps its tab and an empty last column.
    c.reads.clear();
    EXPECT_EQ(printed([&](FILE* f) { printCandidateLine(c, f, kContigs); }),
              "chr2\t500\t-\tchr2\t900\t+\t400\tR\t3\t480\t520\t880\t910\t\n");
}

TEST(SvStageFiles, AlignmentLineMarksReversedBlocks)
{
    SvReadAlignment a;
    a.name = "r";
    // The second block has both ranges running downwards, 50-40 and 30-20, and ends in a star
    // where the forward one has a space.
    a.blocks = {{0, 10, 20, 0, 10}, {0, 50, 40, 30, 20}};
    EXPECT_EQ(printed([&](FILE* f) { printAlignmentLine(a, 2, f); }), "r\t2\t0:10-20:0-10 \t0:50-40:30-20*\n");
}

TEST(SvStageFiles, ReaderRefusesBadLinesWithTheirMessage)
{
    struct Case {
        const char* line;
        bool candidate;
        bool accepted;
        const char* message;
    };
    // A signature needs 9 columns and a candidate 13. The candidate's column for reads may be
    // absent, so 13 columns pass and 12 do not. Further line ends after the first are ignored, but
    // a bare one counts as a single column. The 4 in the messages is the line number passed in
    // below.
    const Case cases[] = {
        {"1\t10\t+\t1\t20\t-\t0\tS\tr", false, false, "Incomplete line (without EOL) for line 4 1\t10\t+\t1\t20\t-\t0\tS\tr\n"},
        {"1\t10\t+\t1\t20\t-\t0\tS\tr\n\n\n", false, true, ""},
        {"1\t10\t+\t1\t20\t-\t0\tS\n", false, false, "parse candidate 4 failed due to columen size 8\n"},
        {"1\t10\t+\t1\t20\t-\t0\tS\t3\t1\t2\t3\n", true, false, "parse candidate 4 failed due to columen size 12\n"},
        {"1\t10\t+\t1\t20\t-\t0\tS\t3\t1\t2\t3\t4\n", true, true, ""},
        {"chrX\t10\t+\t1\t20\t-\t0\tS\tr\n", false, false, "Failed to parse tid0 for candidate 4\n"},
        {"1\t10\t+\tchrX\t20\t-\t0\tS\tr\n", false, false, "Failed to parse tid1 for candidate 4\n"},
        {"\n", false, false, "parse candidate 4 failed due to columen size 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string buf = c.line;
        // Only one capture may be active at a time, so every round must reach GetCapturedStderr
        // before the next one starts. An accepted line must also leave stderr empty.
        testing::internal::CaptureStderr();
        bool ok;
        if (c.candidate) {
            SVCandidateWithReads rec;
            ok = parseCandidateLine(kNames, buf.data(), buf.size(), rec, 4);
        } else {
            SvEdgeSignature rec;
            ok = parseSignatureLine(kNames, buf.data(), buf.size(), rec, 4);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(ok, c.accepted);
    }
}

TEST(SvStageFiles, FilesSavedWithWindowsShapesReadLikeTheCleanFile)
{
    const std::string clean = "1\t10\t+\tchr2\t20\t-\t0\tS\tr1\n1\t30\t-\t1\t40\t+\t5\tR\tr2\n";
    struct Case {
        const char* what;
        // The damage sits at the edges of the lines: a mark before the first contig name, or
        // characters after the read name. If left in place, the first would make the name unknown
        // and the second would end up in r1 or r2.
        std::string text;
    } cases[] = {
        {"crlf", "1\t10\t+\tchr2\t20\t-\t0\tS\tr1\r\n1\t30\t-\t1\t40\t+\t5\tR\tr2\r\n"},
        {"crlf on one line", "1\t10\t+\tchr2\t20\t-\t0\tS\tr1\r\n1\t30\t-\t1\t40\t+\t5\tR\tr2\n"},
        {"byte-order mark", "\xEF\xBB\xBF" + clean},
        {"spaces after the name", "1\t10\t+\tchr2\t20\t-\t0\tS\tr1  \n1\t30\t-\t1\t40\t+\t5\tR\tr2 \r\n"},
    };
    // The text is taken by value, because fmemopen needs a writable buffer that lasts until
    // fclose. Refused lines are skipped, so they show up as a smaller number of results.
    auto read = [](std::string text) {
        std::vector<SvEdgeSignature> out;
        FILE* in = fmemopen(text.data(), text.size(), "r");
        EXPECT_TRUE(forEachLine(in, [&](char* line, size_t len, int lineNo) {
            SvEdgeSignature s;
            if (parseSignatureLine(kNames, line, len, s, lineNo))
                out.push_back(s);
        }));
        std::fclose(in);
        return out;
    };
    const std::vector<SvEdgeSignature> want = read(clean);
    // Makes sure that the clean text itself gives both records. Otherwise two empty results would
    // compare as equal.
    ASSERT_EQ(want.size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<SvEdgeSignature> got = read(c.text);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(compareEdges(got[i], want[i]), 0);
            EXPECT_EQ(got[i].name, want[i].name);
        }
    }
}

TEST(SvStageFiles, StrandAndTypeLettersOtherThanPlusAndSReadAsMinusAndR)
{
    struct Case {
        const char* strand;
        const char* type;
        bool plus, junction;
    };
    // The whole field must be exactly "+" or "S": doubled letters, lower case and empty fields all
    // fall back to minus and R. An empty field still counts as a column, so the line is accepted.
    const Case cases[] = {{"+", "S", true, true}, {"-", "R", false, false}, {"x", "s", false, false},
                          {"", "", false, false}, {"++", "SS", false, false}};
    for (const Case& c : cases) {
        std::string buf = std::string("1\t10\t") + c.strand + "\t1\t20\t" + c.strand + "\t5\t" + c.type + "\tr\n";
        SCOPED_TRACE(buf);
        SvEdgeSignature rec;
        ASSERT_TRUE(parseSignatureLine(kNames, buf.data(), buf.size(), rec, 0));
        EXPECT_EQ(rec.end1.plus, c.plus);
        EXPECT_EQ(rec.end2.plus, c.plus);
        EXPECT_EQ(rec.junction, c.junction);
    }
}

} // namespace
