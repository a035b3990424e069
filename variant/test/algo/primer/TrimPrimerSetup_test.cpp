// Parameters, loading against the reference, and the statistics report of
// the primer trimming.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "algo/primer/TrimPrimer.h"
#include "algo/primer/TrimPrimerReadTransform.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "primer_fixture.h"
#include "readdata/ReadFilter.h"

namespace {

using primerfix::SamRead;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks the primer trimmer in the order a run uses it: parse takes the parameter text, init loads
// the amplicon table against the reference, and finish reports the counts. Tables of cases drive
// the larger tests, and messages captured from stderr are mostly compared as whole strings, so
// their wording and order matter. The statistics test sends a small BAM through the read filter
// before it calls finish. RunFiles is reached through a shared instance that outlives the trimmers
// made here, so it is cleared after each test.
class TrimPrimerSetupTest : public primerfix::PrimerTest {
protected:
    void TearDown() override { RunFiles::instance().clear(); }

    // parse on a new object labelled T; stderr in err.
    std::unique_ptr<TrimPrimer> parsed(const char* text, bool& ok, std::string& err)
    {
        // The label becomes the "T: " prefix of the expected messages; the amplicon_tag length
        // message is the one parse error below without it.
        auto t = std::make_unique<TrimPrimer>("T");
        // The capture spans parse alone, so err holds nothing from construction or from the checks
        // that follow.
        CaptureStderr();
        ok = t->parse(text);
        err = GetCapturedStderr();
        return t;
    }
};

TEST_F(TrimPrimerSetupTest, Parameters)
{
    // Numbers may be hexadecimal (0x10 gives 16) and trailing text is dropped (7x gives 7), but a
    // value without leading digits, such as x7, is an error.
    struct Case {
        const char* text;
        bool ok;
        std::string err;
        // Runs after failed parses too, which shows that an out-of-range number is reported and
        // still stored at the nearest limit: align_tol=200 leaves 100 and match_mode=-1 leaves 0.
        // A null check means that only the result and the messages matter.
        std::function<bool(const TrimPrimer&)> check;
    } cases[] = {
        {nullptr, true, "", [](const TrimPrimer& t) { return t.alignTol == 5 && t.clip == -1; }},
        {"", false, "T: requires amplicon_table\n", nullptr},
        {"amplicon_table=a.txt", true, "",
         [](const TrimPrimer& t) {
             // Only the table is given, so these are the defaults. discardUnmatched has a third
             // state, -1, for a key that was not set.
             return t.ampliconTable == "a.txt" && t.ampliconTag == "ZA" && t.trimBaseQual == 0 &&
                    t.matchMode == 1 && t.trimMode == 1 && t.discardUnmatched == -1 &&
                    t.advancedMatch == 1 && t.calcStat == 1;
         }},
        {"amplicon_table=a,align_tol=200", false, "T: align_tol val 200 is out of range [0, 100]\n",
         [](const TrimPrimer& t) { return t.alignTol == 100; }},
        {"amplicon_table=a,align_tol=0x10", true, "", [](const TrimPrimer& t) { return t.alignTol == 16; }},
        {"amplicon_table=a,align_tol=7x", true, "", [](const TrimPrimer& t) { return t.alignTol == 7; }},
        {"amplicon_table=a,align_tol=x7", false, "T: Invalid align_tol value x7\n", nullptr},
        {"amplicon_table=a,match_mode=-1", false, "T: match_mode val -1 is out of range [0, 1]\n",
         [](const TrimPrimer& t) { return t.matchMode == 0; }},
        {"amplicon_table=a,advanced_match=9,discard_unmatched=1,trim_mode=0,calc_stat=0", true, "",
         [](const TrimPrimer& t) {
             // advanced_match=9 is stored as it is, unlike match_mode, which is held to [0, 1].
             return t.advancedMatch == 9 && t.discardUnmatched == 1 && t.trimMode == 0 && t.calcStat == 0;
         }},
        {"amplicon_table=a,trim_base_qual=256", false, "T: trim_base_qual val 256 is out of range [0, 255]\n",
         nullptr},
        {"amplicon_table=a,trim_base_qual=q", false, "T: Invalid trim_base_qual value q\n", nullptr},
        {"amplicon_table=a,trim_base_qual=0x0a", true, "", [](const TrimPrimer& t) { return t.trimBaseQual == 10; }},
        {"amplicon_table=a,amplicon_tag=XYZ", false, "Invalid amplicon_tag 'XYZ': 2 bytes exact\n", nullptr},
        {"amplicon_table=a,amplicon_tag=XA", true, "", [](const TrimPrimer& t) { return t.ampliconTag == "XA"; }},
        {"amplicon_table=a,clip=Soft", false, "T: Unknown clip value Soft\n", nullptr},
        {"amplicon_table=a,clip=hard", true, "", [](const TrimPrimer& t) { return t.clip == 2; }},
        {"amplicon_table=a,clip=low_bq", true, "", [](const TrimPrimer& t) { return t.clip == 0; }},
        // Every problem is reported, in key order, and the last value of a key wins.
        {"zeta=1,align_tol=1,align_tol=2,clip=x", false, "T: Unknown clip value x\nT: Unknown option zeta\n"
                                                          "T: requires amplicon_table\n",
         [](const TrimPrimer& t) { return t.alignTol == 2; }},
    };
    for (const Case& c : cases) {
        // Names the failing row; the null text needs something printable.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        bool ok = false;
        std::string err;
        auto t = parsed(c.text, ok, err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
        if (c.check) {
            EXPECT_TRUE(c.check(*t));
        }
    }
}

TEST_F(TrimPrimerSetupTest, MetricsPathIsCheckedWithoutTouchingAnOldFile)
{
    // The old file has content, so that a truncating open during the path check would show.
    const std::string old = dir.file("old.txt");
    spit(old, "keep me\n");
    bool ok = false;
    std::string err;
    // The temporary string behind c_str() lives until the end of this statement, which is long
    // enough because parsed finishes parsing before it returns.
    auto t = parsed(("amplicon_table=a,calc_stat=0,metrics=" + old).c_str(), ok, err);
    EXPECT_TRUE(ok) << err;
    // Naming a metrics file turns the statistics back on, even though the text says calc_stat=0.
    EXPECT_EQ(t->calcStat, 1);
    EXPECT_EQ(slurp(old), "keep me\n");
    // Destroying a trimmer that never reached finish must not write the report either.
    t.reset();
    EXPECT_EQ(slurp(old), "keep me\n");

    const std::string bad = dir.file("no/such/dir/m.txt");
    // The returned trimmer is dropped at once; the outcome is read from ok and err, which parsed
    // overwrites on each call.
    parsed(("amplicon_table=a,metrics=" + bad).c_str(), ok, err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Failed to open file " + bad + ": No such file or directory\n");
    struct stat st;
    // A failed check must leave nothing behind at the path.
    EXPECT_NE(stat(bad.c_str(), &st), 0);
}

TEST_F(TrimPrimerSetupTest, InitAgainstTheReference)
{
    struct Case {
        const char* name;
        std::string table; // empty: no amplicon_table parameter
        bool withReference;
        bool ok;
        std::string err;
    } cases[] = {
        {"no reference", "chr1\t1\t10\ta\tb\tc\t2\t9\n", false, false, "T: requires reference\n"},
        {"no table", "", true, false, "T: failed to load amplicon_table \n"},
        {"contig not in the reference", "chr1\t1\t10\ta\tb\tc\t2\t9\nchrX\t1\t10\ta\tb\tc\t2\t9\n", true, false,
         "T: contig chrX in the amplicon table don't match the reference"},
        {"past the contig end", "chr2\t590\t700\ta\tb\tc\t595\t650\n", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrimPrimer t("T");
        const std::string path = c.table.empty() ? "" : writeTable(c.table, "init.txt");
        // A null text is how a row gets past parse without a table; a text that lacks
        // amplicon_table would already fail there, before init could be tested.
        ASSERT_TRUE(t.parse(path.empty() ? nullptr : ("amplicon_table=" + path).c_str()));
        CaptureStderr();
        EXPECT_EQ(t.init(c.withReference ? ref.get() : nullptr), c.ok);
        const std::string err = GetCapturedStderr();
        // Without a table the open failure comes first.
        EXPECT_EQ(c.table.empty() ? err.substr(err.find("T: ")) : err, c.err);
        if (c.ok) {
            const Amplicon& a = t.amplicons().at(0);
            // The table asks for [590, 700) on chr2, but ten bases are left from 590, so the
            // contig is 600 long. The sequence is cut short and init still succeeds.
            ASSERT_EQ(a.refSeq.size(), 10u); // as far as the contig goes
            EXPECT_EQ(std::string(a.refSeq.begin(), a.refSeq.end()), bases(590, 10, "chr2"));
        }
    }
}

TEST_F(TrimPrimerSetupTest, BuilderRefusesBadParametersAndPrintsItsHelp)
{
    // The builder is borrowed and not freed here, while the filter that create returns is owned by
    // the caller, hence the unique_ptr below.
    ReadFilterBuilder* b = findReadFilterBuilder("TrimPrimerReadTransform");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->visibleInHelp());
    CaptureStderr();
    // Bad parameters give a null filter, not an exception. The name passed first is the label that
    // appears in the message.
    EXPECT_EQ(b->create("TrimPrimerReadTransform", "amplicon_table=a,align_tol=200"), nullptr);
    // A null text is accepted although no table is named.
    std::unique_ptr<ReadFilter> f(b->create("TrimPrimerReadTransform", nullptr));
    EXPECT_NE(f, nullptr);
    b->printHelp("TrimPrimerReadTransform");
    // One capture covers both create calls and the help, so the successful create must print
    // nothing.
    EXPECT_EQ(GetCapturedStderr(),
              "TrimPrimerReadTransform: align_tol val 200 is out of range [0, 100]\n"
              "TrimPrimerReadTransform option:\n\n  --read_filter TrimPrimerReadTransform,"
              "amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n\n");
}

TEST_F(TrimPrimerSetupTest, StatisticsReport)
{
    // A matched pair of amplicon 0, a read whose ends match 5 and 6, one
    // secondary read.
    auto [f, r] = pair("p", 102, 299);
    SamRead sec = single("s", 150, 50);
    // 0x100 is the secondary alignment flag; such a read is counted as skipped and also as
    // unmatched.
    sec.flag = 0x100;
    const std::string bam = makeBam({f, r, single("u", 1801, 157), sec});
    const std::string metrics = dir.file("m.txt");
    // Both mates count for amplicon 0, and u counts once for amplicon 5, which makes 3 matched.
    // Since u fits no single amplicon it is unmatched as well, together with the secondary read,
    // so the matched and unmatched totals overlap.
    const std::string summary = "Amplicon stat:\ntotal_matched : 3\nmatch_start : 1\nmatch_end : 0\n"
                                "match_both_ends : 2\nunmatched : 2\nskipped : 1\ncross_matched : 1\n";
    std::string rows;
    // Printed spans are 1-based and inclusive: amplicon 0, [100, 300) with insert [120, 280),
    // appears as 101 300 121 280.
    const int spans[][4] = {{101, 300, 121, 280},    {501, 700, 521, 680},    {1001, 1200, 1026, 1180},
                            {1501, 1700, 1521, 1680}, {1503, 1698, 1523, 1678}, {1801, 1900, 1816, 1885},
                            {1851, 1960, 1866, 1945}, {21, 220, 41, 200}};
    // The columns are total, start, end and both. Read u covers [1801, 1958), so its start is 1
    // off amplicon 5 and its end 2 off amplicon 6; the count goes to the amplicon at its start.
    const char* counts[] = {"2 0 0 2", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "1 1 0 0", "0 0 0 0", "0 0 0 0"};
    for (int i = 0; i < 8; ++i)
        rows += std::to_string(i) + " " + counts[i] + (i == 7 ? " chr2 " : " chr1 ") + std::to_string(spans[i][0]) +
                " " + std::to_string(spans[i][1]) + " " + std::to_string(spans[i][2]) + " " +
                std::to_string(spans[i][3]) + "\n";
    const std::string rule(67, '-');
    const std::string detailed = summary + rule + "\nid total_matches match_start match_end match_both chr "
                                 "pcr_start pcr_end insert_start insert_end\n" +
                                 rows + rule + "\ncross matched:\namp1 amp2 matches\n5 6 1\n";

    struct Case {
        const char* params;
        std::string err;
        std::string file; // empty: none written
    } cases[] = {
        {"", summary, ""},
        {"calc_stat=0", "", ""},
        {"calc_stat=0,metrics=", "", ""},
        {"calc_stat=0,metrics=M", summary, detailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Removes what an earlier row wrote, so that the file's existence below speaks for this
        // row.
        std::remove(metrics.c_str());
        std::string params = "amplicon_table=" + tablePath;
        if (*c.params)
            params += std::string(",") + c.params;
        // Swaps the M for the real path. The search covers the whole text, so the table path must
        // not contain "=M".
        const size_t m = params.find("=M");
        if (m != std::string::npos)
            params.replace(m + 1, 1, metrics);
        filterfix::FilteredBam run(bam, {"TrimPrimerReadTransform," + params}, ref.get());
        // Just the pair is kept; u and the secondary read are dropped as unmatched.
        EXPECT_EQ(run.reads.size(), 2u);
        // Capturing starts after the reads have passed, so the text compared is what finish
        // prints.
        CaptureStderr();
        run.filters[0]->finish();
        EXPECT_EQ(GetCapturedStderr(), c.err);
        struct stat st;
        EXPECT_EQ(stat(metrics.c_str(), &st) == 0, !c.file.empty());
        if (!c.file.empty()) {
            EXPECT_EQ(slurp(metrics), c.file);
        }
        // The filters go before the shared RunFiles state, and the next row starts with neither.
        run.filters.clear();
        RunFiles::instance().clear();
    }
}

TEST_F(TrimPrimerSetupTest, MetricsWriteFailureIsAnError)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    TrimPrimer t("T");
    CaptureStderr();
    // /dev/full can be opened, so the path check in parse passes; it is writing to it that fails,
    // and that happens in finish.
    ASSERT_TRUE(t.parse(("metrics=/dev/full,amplicon_table=" + tablePath).c_str()));
    ASSERT_TRUE(t.init(ref.get()));
    EXPECT_THROW(t.finish(), RuntimeError);
    const std::string err = GetCapturedStderr();
    // rfind from position 0 tests for a prefix: the summary reaches stderr before the file error
    // is thrown, and parse and init printed nothing before it.
    EXPECT_EQ(err.rfind("Amplicon stat:\n", 0), 0u) << err;
}

} // namespace
