/*
 * Checks how the header of an output BAM is put together from the merged headers of several
 * inputs, one new program and lines given by the caller. The fixture writes small BAM files, opens
 * them as Inputs, merges them into a BamHeader and points a HeaderSpec at it. The tests then call
 * addProgramLine, or collectProgramLines alone for error cases, and compare spec.pgLines or the
 * text from buildOutputHeader. The input header has to be in place first, because the program
 * lines are drawn from it. One test writes a BAM and has samtools read the header back.
 */
#include "readdata/HeaderSpec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/text.h"
#include "bamfixture.h"
#include "readdata/BamHeader.h"
#include "readdata/BAMImpl.h"
#include "readdata/bam_record.h"
#include "test_util.h"

namespace {

// Common to the inputs made by inputsWith, so they differ in nothing but the extra lines and a
// clash can come from those alone.
const std::string kBase = "@HD\tVN:1.6\tSO:coordinate\n@RG\tID:r\tSM:s\n";
// Closes the expected text of a line made by addProgramLine: ID comes first and the other tags
// follow in alphabetical order, CL, PN, PP, VN.
const std::string kVN = "VN:quorvane-genomics-202112.05";

class HeaderSpecTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the directory goes last, after the header and the
    // handles on its files.
    ScratchDir dir{"spec"};
    Inputs inputs;
    std::vector<std::string> paths;
    std::unique_ptr<BamHeader> header;
    // Keeps a raw pointer to *header, which the fixture owns; declared after it and so destroyed
    // before it.
    HeaderSpec spec;

    // Merges inputs whose headers are kBase plus the given lines, over one
    // contig c of length 10.
    void inputsWith(const std::vector<std::string>& extra)
    {
        // The file name comes from the number of paths so far, in0.bam, in1.bam and so on, which
        // lets a test find the path of input k as paths[k].
        for (const std::string& lines : extra) {
            paths.push_back(rawBam(dir, "in" + std::to_string(paths.size()) + ".bam",
                                   kBase + lines, {{"c", 10}}));
            inputs.add(paths.back());
        }
        // Built once the inputs are complete. Assigning a new header deletes the former one, so
        // spec.inputHeader has to be set again straight after.
        header = std::make_unique<BamHeader>(inputs.handles, nullptr);
        spec.inputHeader = header.get();
    }

    // Turns the exception into its text. A call that does not throw gives an empty string, which
    // then shows up as a mismatch with the expected message.
    std::string collectError()
    {
        try {
            collectProgramLines(spec);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(HeaderSpecTest, ChainGetsTheProgramLineAtItsEnd)
{
    // The child m stands before its parent a in the input, yet the result lists a first. No line
    // names m as its PP, so m is the end of the chain and the parent of the new line.
    inputsWith({"@PG\tID:m\tPN:markdup\tPP:a\n@PG\tID:a\tPN:bwa\tCL:bwa mem\n"});
    addProgramLine(spec, "quorvane-dedup", "driver --algo dedup", "");
    EXPECT_EQ(spec.pgLines, (std::vector<std::string>{
                                "@PG\tID:a\tCL:bwa mem\tPN:bwa",
                                "@PG\tID:m\tPN:markdup\tPP:a",
                                "@PG\tID:quorvane-dedup\tCL:driver --algo dedup\tPN:quorvane-dedup"
                                "\tPP:m\t" + kVN,
                            }));
    // The new line is not entered as a chain end. A later call therefore hangs its line on m
    // again, beside the first one.
    EXPECT_EQ(spec.pgChainEnds, std::set<std::string>{"m"});
    EXPECT_EQ(spec.pgIds, (std::set<std::string>{"a", "m", "quorvane-dedup"}));
}

TEST_F(HeaderSpecTest, ProgramRecordsMergeAcrossAndWithinInputs)
{
    // Lines equal in all but ID become one: a1 and a2 leave a1. Different lines with one ID are
    // kept, and the later one is renamed after its PN (bwa_1) or, without a PN, after its old ID
    // (a_1). Each chain end left over gets a new program line of its own, hence q and q_1 when
    // there are two.
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::vector<std::string> lines; // collected lines, then the new ones
    } cases[] = {
        {"same program, different IDs",
         {"@PG\tID:a1\tPN:bwa\tCL:x\tVN:1\n", "@PG\tID:a2\tPN:bwa\tCL:x\tVN:1\n"},
         {"@PG\tID:a1\tCL:x\tPN:bwa\tVN:1",
          "@PG\tID:q\tCL:cl\tPN:q\tPP:a1\t" + kVN}},
        {"same ID, different programs",
         {"@PG\tID:a\tPN:bwa\tCL:x\n", "@PG\tID:a\tPN:bwa\tCL:y\n"},
         {"@PG\tID:a\tCL:x\tPN:bwa", "@PG\tID:bwa_1\tCL:y\tPN:bwa",
          "@PG\tID:q\tCL:cl\tPN:q\tPP:a\t" + kVN, "@PG\tID:q_1\tCL:cl\tPN:q\tPP:bwa_1\t" + kVN}},
        {"same ID, no PN", {"@PG\tID:a\tCL:x\n", "@PG\tID:a\tCL:y\n"},
         {"@PG\tID:a\tCL:x", "@PG\tID:a_1\tCL:y", "@PG\tID:q\tCL:cl\tPN:q\tPP:a\t" + kVN,
          "@PG\tID:q_1\tCL:cl\tPN:q\tPP:a_1\t" + kVN}},
        {"one input, lines differ only in ID", {"@PG\tID:b\tPN:p\n@PG\tID:a\tPN:p\n"},
         {"@PG\tID:a\tPN:p", "@PG\tID:q\tCL:cl\tPN:q\tPP:a\t" + kVN}},
        {"an input line already named q", {"@PG\tID:q\tPN:p\n"},
         {"@PG\tID:q\tPN:p", "@PG\tID:q_1\tCL:cl\tPN:q\tPP:q\t" + kVN}},
        {"parents take their new IDs",
         {"@PG\tID:a\tPN:bwa\tCL:x\n@PG\tID:m\tPN:md\tPP:a\n",
          "@PG\tID:a\tPN:bwa\tCL:y\n@PG\tID:m\tPN:md\tPP:a\n"},
         {"@PG\tID:a\tCL:x\tPN:bwa", "@PG\tID:bwa_1\tCL:y\tPN:bwa",
          "@PG\tID:m\tPN:md\tPP:a", "@PG\tID:md_1\tPN:md\tPP:bwa_1",
          "@PG\tID:q\tCL:cl\tPN:q\tPP:m\t" + kVN, "@PG\tID:q_1\tCL:cl\tPN:q\tPP:md_1\t" + kVN}},
        // Without any input @PG the program is still recorded.
        {"no input program lines", {""}, {"@PG\tID:q\tCL:cl\tPN:q\t" + kVN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to an empty fixture, since the paths give the file names and the spec still points
        // to the previous case's header.
        paths.clear();
        inputs = Inputs();
        spec = HeaderSpec();
        inputsWith(c.inputs);
        addProgramLine(spec, "q", "cl", "");
        EXPECT_EQ(spec.pgLines, c.lines);
    }
}

TEST_F(HeaderSpecTest, SecondCallKeepsIdsUnique)
{
    inputsWith({"@PG\tID:a\tPN:bwa\n"});
    addProgramLine(spec, "q", "one", "");
    // ID q is taken by the first call, so this one gets q_1. The fourth argument replaces the
    // program name as PN, and PP is a, not q, because the chain ends are still those of the input.
    addProgramLine(spec, "q", "two", "named");
    // An ASSERT, because the next line indexes element 2.
    ASSERT_EQ(spec.pgLines.size(), 3u);
    EXPECT_EQ(spec.pgLines[2], "@PG\tID:q_1\tCL:two\tPN:named\tPP:a\t" + kVN);
}

TEST_F(HeaderSpecTest, InvalidProgramLinesFail)
{
    // A parent is looked up within its own input: b in input 1 cannot name a from input 0, and the
    // message blames input 1. In the loop case the sound line c gives the file a proper chain end,
    // yet the cycle of a and b is still reported.
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        const char* what; // %0.. input paths
    } cases[] = {
        {"no ID", {"@PG\tPN:x\n"}, "BAM file %0 has \"@PG\" line that doesn't contain 'ID'\n"},
        {"duplicate ID", {"@PG\tID:a\tPN:x\n@PG\tID:a\tPN:y\n"},
         "BAM file %0 has duplicated \"@PG\" lines for 'ID' a\n"},
        {"PP to another input", {"@PG\tID:a\n", "@PG\tID:b\tPP:a\n"},
         "BAM file %1 has \"@PG\" line that has invalid 'PP' a\n"},
        {"PP to itself", {"@PG\tID:a\tPP:a\n"},
         "BAM file %0 has \"@PG\" lines that contain 'PP' attributes that create a cycle\n"},
        {"PP loop", {"@PG\tID:a\tPP:b\n@PG\tID:b\tPP:a\n@PG\tID:c\n"},
         "BAM file %0 has \"@PG\" lines that contain 'PP' attributes that create a cycle\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paths.clear();
        inputs = Inputs();
        spec = HeaderSpec();
        inputsWith(c.inputs);
        std::string want = std::string("Error: ") + c.what;
        // The scratch paths are known at run time only, so %0 and %1 in the table are replaced by
        // paths[0] and paths[1] here.
        for (size_t k = 0; k < paths.size(); ++k) {
            std::string key = "%" + std::to_string(k);
            size_t at = want.find(key);
            if (at != std::string::npos)
                want.replace(at, key.size(), paths[k]);
        }
        EXPECT_EQ(collectError(), want);
    }
}

TEST(PgPath, CycleNeedsTheBudgetToRunOut)
{
    std::map<std::string, HeaderAttrs> ids = {
        {"a", {{"ID", "a"}}}, {"b", {{"ID", "b"}, {"PP", "a"}}}, {"c", {{"ID", "c"}, {"PP", "b"}}},
        {"x", {{"ID", "x"}, {"PP", "y"}}}, {"y", {{"ID", "y"}, {"PP", "x"}}}};
    // The path c, b, a has three lines. A budget of 3 covers it, while 2 runs out before the root
    // and counts as a cycle.
    EXPECT_FALSE(pgPathHasCycle(ids, "c", 3));
    EXPECT_TRUE(pgPathHasCycle(ids, "c", 2));
    // An unknown ID ends the walk at once.
    EXPECT_FALSE(pgPathHasCycle(ids, "nope", 1));
    // Five IDs exist, so a path that outlasts a budget of 5 must have met one of them twice.
    EXPECT_TRUE(pgPathHasCycle(ids, "x", 5));
}

TEST_F(HeaderSpecTest, DefaultsComeFromTheInputHeader)
{
    paths.push_back(rawBam(dir, "in.bam",
                           "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:10\tUR:file:x\tM5:ff\n"
                           "@SQ\tSN:d\tLN:20\n@RG\tID:r\tSM:s\n@PG\tID:a\tPN:bwa\n@CO\tnote\n"
                           "@XY\tK:v\n",
                           {{"c", 10}, {"d", 20}}));
    inputs.add(paths.back());
    header = std::make_unique<BamHeader>(inputs.handles, nullptr);
    spec.inputHeader = header.get();
    // The other spec fields stay unset, so contigs, read groups and comments come from the input
    // header.
    addProgramLine(spec, "quorvane-x", "cmd", "");

    std::unique_ptr<bam_hdr_t, void (*)(bam_hdr_t*)> h(buildOutputHeader(spec), [](bam_hdr_t* p) {
        bam_hdr_destroy(p);
        free(p);
    });
    // Not a plain copy of the input: VN becomes 1.5, M5 moves ahead of UR, and the line of
    // unlisted type @XY goes last.
    const std::string want = "@HD\tVN:1.5\tSO:coordinate\n"
                             "@SQ\tSN:c\tLN:10\tM5:ff\tUR:file:x\n"
                             "@SQ\tSN:d\tLN:20\n"
                             "@RG\tID:r\tSM:s\n"
                             "@PG\tID:a\tPN:bwa\n"
                             "@PG\tID:quorvane-x\tCL:cmd\tPN:quorvane-x\tPP:a\t" +
                             kVN +
                             "\n"
                             "@CO\tnote\n"
                             "@XY\tK:v\n";
    EXPECT_EQ(std::string(h->text), want);
    // l_text counts the characters without the closing zero byte.
    EXPECT_EQ(h->l_text, want.size());
    ASSERT_EQ(h->n_targets, 2);
    EXPECT_STREQ(h->target_name[1], "d");
    EXPECT_EQ(h->target_len[1], 20u);
}

// Inputs whose program lines clash by ID; a BAM written with the output header
// must read back in samtools unchanged, with unique @PG IDs and every PP naming one of them.
TEST_F(HeaderSpecTest, OutputHeaderReadsBackInSamtools)
{
    // The third input repeats the bwa line of the first and merges with it. As md already follows
    // that line, it does not become a third chain end.
    inputsWith({"@PG\tID:bwa\tPN:bwa\tCL:bwa mem a\n@PG\tID:md\tPN:md\tPP:bwa\n",
                "@PG\tID:bwa\tPN:bwa\tCL:bwa mem b\n@PG\tID:md\tPN:md\tPP:bwa\n",
                "@PG\tID:bwa\tPN:bwa\tCL:bwa mem a\n"});
    addProgramLine(spec, "quorvane-x", "driver -i a", "");
    std::unique_ptr<bam_hdr_t, void (*)(bam_hdr_t*)> h(buildOutputHeader(spec), [](bam_hdr_t* p) {
        bam_hdr_destroy(p);
        free(p);
    });
    const std::string text = h->text;
    std::string bam = dir.file("out.bam");
    {
        // The inner scope destroys the writer before samtools opens the file.
        BAMImpl writer(bam.c_str());
        writer.open("w");
        writer.setHeader(h.get());
        ASSERT_EQ(writer.writeHeader(), 0);
        ASSERT_EQ(writer.close(), 0);
    }
    ASSERT_EQ(shell("samtools quickcheck " + testutil::quoted(bam)), 0);
    std::string out = dir.file("out.txt");
    // Without --no-PG samtools would add a @PG line of its own and the comparison with text would
    // fail.
    ASSERT_EQ(shell("samtools view --no-PG -H " + testutil::quoted(bam) + " > " + testutil::quoted(out)), 0);
    const std::string back = slurp(out);
    EXPECT_EQ(back, text);

    std::set<std::string> ids;
    std::vector<std::string> pps;
    std::vector<std::string> lines;
    split_string(back, "\n", lines);
    int ours = 0;
    for (const std::string& line : lines) {
        std::string type;
        HeaderAttrs attrs;
        if (!parseHeaderLine(line, type, attrs) || type != "PG")
            continue;
        // insert reports false in second when the ID has been seen before.
        EXPECT_TRUE(ids.insert(attrs["ID"]).second) << line;
        if (attrs.count("PP"))
            pps.push_back(attrs["PP"]);
        ours += attrs["PN"] == "quorvane-x";
    }
    // Checked after the loop, as a parent may stand further down in the text than its child.
    for (const std::string& pp : pps)
        EXPECT_TRUE(ids.count(pp)) << pp;
    // bwa a, bwa b, md after each, and the program after both chain ends.
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(ours, 2);
}

TEST_F(HeaderSpecTest, CallerLinesAreOverridesAndSharedIdsAreSuffixed)
{
    // This comment must not show up in the output: the caller's coLines take the place of the
    // input's.
    inputsWith({"@CO\tinput\n"});
    spec.hdLine = "@HD\tVN:1.6\tSO:unsorted";
    spec.contigs = {Contig{"z", 0, 5}};
    spec.rgLines = {"@RG\tID:own\tSM:o"};
    spec.coLines = {"@CO\town"};
    // The second x cannot become x-1, which another line holds, so it ends as x-1-1 and stands
    // right after the first x. The line without an ID is left out.
    spec.pgLines = {"@PG\tID:x\tPN:one", "@PG\tID:x-1\tPN:two", "@PG\tPN:noid",
                    "@PG\tID:x\tPN:three"};
    std::unique_ptr<bam_hdr_t, void (*)(bam_hdr_t*)> h(buildOutputHeader(spec), [](bam_hdr_t* p) {
        bam_hdr_destroy(p);
        free(p);
    });
    EXPECT_EQ(std::string(h->text), "@HD\tVN:1.6\tSO:unsorted\n"
                                    "@SQ\tSN:z\tLN:5\n"
                                    "@RG\tID:own\tSM:o\n"
                                    "@PG\tID:x\tPN:one\n"
                                    "@PG\tID:x-1-1\tPN:three\n"
                                    "@PG\tID:x-1\tPN:two\n"
                                    "@CO\town\n");
}

} // namespace
