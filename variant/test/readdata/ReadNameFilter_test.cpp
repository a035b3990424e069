/*
 * Checks a filter that keeps, drops or marks reads by name, with names given inline, in text files
 * or in LMDB databases. Option groups are separated by semicolons and names or files within a
 * group by bars. The fixture tests run a small BAM file through a chain of filters and compare the
 * names that remain. The others call the filter on hand-made records, or create it through its
 * builder to see how bad parameters and damaged databases are reported.
 */
#include "readdata/ReadNameFilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "bam_record_builder.h"
#include "base/Exception.h"
#include "filter_fixture.h"
#include "readdata/Read.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using Names = std::vector<std::string>;

class ReadNameFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SAMTOOLS();
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n@RG\tID:g\tSM:s\n";
        // The reads lie ten bases apart in the order of their numbers, so the results can be
        // compared as ordered lists.
        for (int i = 1; i <= 5; ++i)
            sam << "r" << i << "\t0\tc1\t" << i * 10 << "\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
        bam = samtoolsBam(dir, "names.bam", sam.str());
    }

    Names kept(const std::vector<std::string>& filters)
    {
        filterfix::FilteredBam run(bam, filters);
        return run.names();
    }

    ScratchDir dir{"rnf"};
    std::string bam;
};

TEST_F(ReadNameFilterTest, InlineNames)
{
    // Without any names the filter passes everything. With both modes in use a read must be in the
    // include names and absent from the exclude names: r1|r2|r3 minus r2 leaves r1 and r3. Boolean
    // values may be upper case.
    struct Case {
        std::string option;
        Names kept;
    } cases[] = {
        {"ReadNameFilter", {"r1", "r2", "r3", "r4", "r5"}},
        {"ReadNameFilter,", {"r1", "r2", "r3", "r4", "r5"}},
        {"ReadNameFilter,read_name=r1|r2", {"r1", "r2"}},
        {"ReadNameFilter,read_name=r1,exclude=true", {"r2", "r3", "r4", "r5"}},
        {"ReadNameFilter,read_name=r1,include=false", {"r2", "r3", "r4", "r5"}},
        {"ReadNameFilter,read_name=r1,exclude=FALSE", {"r1"}},
        // Include decides when both are given.
        {"ReadNameFilter,read_name=r1,include=true,exclude=true", {"r1"}},
        {"ReadNameFilter,read_name=r1;read_name=r2,include=false", {"r1"}},
        {"ReadNameFilter,read_name=r1|r2|r3;read_name=r2,exclude=true", {"r1", "r3"}},
        // Both groups of one mode share the in-memory set.
        {"ReadNameFilter,read_name=r1;read_name=r4", {"r1", "r4"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept({c.option}), c.kept) << c.option;
}

TEST_F(ReadNameFilterTest, MarkDuplicatesInsteadOfDropping)
{
    filterfix::FilteredBam run(bam, {"ReadNameFilter,read_name=r2|r4,exclude=true,mark_dup=1"});
    // Marking replaces dropping, so all five reads come out.
    ASSERT_EQ(run.reads.size(), 5u);
    for (const auto& r : run.reads) {
        const bool dup = std::string(r->name) == "r2" || std::string(r->name) == "r4";
        EXPECT_EQ((r->flag & BAM_FDUP) != 0, dup) << r->name;
        // The mark has to show in the flag field, in the combined flag word and in the record
        // written by toBam(), since later steps may look at any of them.
        EXPECT_EQ((r->flagWord() & BAM_FDUP) != 0, dup) << r->name;
        bam1_t* out = bam1_init();
        r->toBam(out);
        EXPECT_EQ((out->core.flag & BAM_FDUP) != 0, dup) << r->name;
        bam1_destroy(out);
    }
    // Later flag masks see the mark.
    EXPECT_EQ(kept({"ReadNameFilter,read_name=r2|r4,exclude=true,mark_dup=1",
                    "ReadFlagFilter,0x400:0"}),
              (Names{"r1", "r3", "r5"}));
    // mark_dup applies to the whole filter, whatever group names it.
    EXPECT_EQ(kept({"ReadNameFilter,read_name=r2,exclude=true;mark_dup", "ReadFlagFilter,0x400:0x400"}),
              (Names{"r2"}));
}

TEST(ReadNameFilter, MarkedReadKeepsMergedContigNumbers)
{
    RecordFields f;
    f.name = "dup";
    f.tid = 0;
    f.mtid = 0;
    f.mpos = 500;
    f.cigar = "4M";
    f.seq = "ACGT";
    BamPtr rec = makeRecord(f);
    BAMRead r(rec.get(), nullptr, 0, 1);
    // These numbers differ from the record's own 0 on purpose: if the filter set the read up again
    // from its record after marking it, they would fall back to 0.
    r.tid = 3; // as the read source renumbers it
    r.mtid = 3;
    (void)r.bases();
    ReadNameFilter filter("N");
    ASSERT_TRUE(filter.parse("read_name=dup,exclude=true,mark_dup=true"));
    ASSERT_EQ(filter.apply(&r), &r);
    EXPECT_EQ(r.tid, 3);
    EXPECT_EQ(r.mtid, 3);
    EXPECT_EQ(r.flag, BAM_FDUP);
    EXPECT_EQ(r.bam.core.flag, BAM_FDUP);
    EXPECT_EQ(r.bam.core.tid, 0);
    // The bases were decoded before the filter ran, and the decoded letters must survive the
    // marking.
    EXPECT_EQ(std::string(r.bases(), 4), "ACGT");

    // A read that is not a BAMRead is replaced by one carrying the mark and
    // the read's group.
    struct GroupedRead : Read {
        const ReadGroup* group = nullptr;
        const ReadGroup* readGroup() const override { return group; }
    };
    ReadGroup group{};
    group.id = "g7";
    GroupedRead plain;
    plain.group = &group;
    plain.init(rec.get());
    // init() leaves a plain Read without decoded bases, so the test supplies them.
    plain.bases_ = const_cast<char*>("ACGT");
    plain.tid = 2;
    Read* out = filter.apply(&plain);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, &plain);
    // The replacement is a new object that the caller has to free; plain still belongs to the
    // test.
    std::unique_ptr<Read> owned(out);
    EXPECT_NE(dynamic_cast<BAMRead*>(out), nullptr);
    EXPECT_EQ(out->flag & BAM_FDUP, BAM_FDUP);
    EXPECT_STREQ(out->name, "dup");
    // The contig number comes from the replaced read, not from the record, which says 0.
    EXPECT_EQ(out->tid, 2);
    EXPECT_EQ(out->readGroup(), &group);
    EXPECT_EQ(std::string(out->bases(), 4), "ACGT");
}

TEST_F(ReadNameFilterTest, NamesFromTextAndLmdbFiles)
{
    // A line starting with # is skipped and blanks around a name are trimmed, so this file holds
    // r1 and r3.
    spit(dir.file("a.txt"), "# duplicates\nr1\n  r3 \n");
    {
        // The inner block closes the database before a filter opens it.
        StringMdbSet db(dir.file("b.db"), "w", 10485760);
        db.insert("r4");
    }
    // With -T, mdb_load reads pairs of lines, key then value: the name r5 with an empty value. The
    // -n option makes the database a single file instead of a directory.
    spit(dir.file("c.txt"), "r5\n\n");
    ASSERT_EQ(shell("mdb_load -n -T -f " + testutil::quoted(dir.file("c.txt")) + " " +
                    testutil::quoted(dir.file("c.db"))),
              0);

    const std::string a = dir.file("a.txt"), b = dir.file("b.db"), c = dir.file("c.db");
    EXPECT_EQ(kept({"ReadNameFilter,read_name_file=" + a}), (Names{"r1", "r3"}));
    EXPECT_EQ(kept({"ReadNameFilter,read_name_file=" + b}), (Names{"r4"}));
    EXPECT_EQ(kept({"ReadNameFilter,read_name_file=" + a + "|" + b + "|" + c}),
              (Names{"r1", "r3", "r4", "r5"}));
    // As duplicate marking builds it for its second pass.
    EXPECT_EQ(kept({"ReadNameFilter,read_name_file=" + a + "|" + b + ",exclude=true"}),
              (Names{"r2", "r5"}));
    // Exclusion holds across groups and sources: r5 is named inline for inclusion, but the
    // database excludes it.
    EXPECT_EQ(kept({"ReadNameFilter,read_name_file=" + c + ",exclude=true;read_name=r1|r5|r2"}),
              (Names{"r1", "r2"}));
}

TEST_F(ReadNameFilterTest, AgreesWithSamtoolsNameFile)
{
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@RG\tID:g\tSM:s\n";
    std::string names;
    // The 300 records share 120 names, so a name occurs two or three times and the filter must
    // catch each occurrence. Listed numbers from 120 up match nothing. That leaves 17 names, 9 of
    // them on three records and 8 on two, which makes 43 records.
    for (int i = 0; i < 300; ++i) {
        sam << "read" << i % 120 << "\t0\tc1\t" << 1 + i * 7 << "\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
        if (i % 7 == 3)
            names += "read" + std::to_string(i) + "\n";
    }
    const std::string many = samtoolsBam(dir, "many.bam", sam.str());
    spit(dir.file("n.txt"), names);
    const int expected = std::stoi(bamfix::capture(
        "samtools view -c -N " + testutil::quoted(dir.file("n.txt")) + " " + testutil::quoted(many)));
    // A count of zero would let the comparison pass without testing anything.
    ASSERT_GT(expected, 0);
    filterfix::FilteredBam in(many, {"ReadNameFilter,read_name_file=" + dir.file("n.txt")});
    EXPECT_EQ(static_cast<int>(in.reads.size()), expected);
    filterfix::FilteredBam out(many,
                               {"ReadNameFilter,read_name_file=" + dir.file("n.txt") + ",exclude=true"});
    // Excluding must give the exact complement, 300 - 43 = 257 records.
    EXPECT_EQ(static_cast<int>(out.reads.size()), 300 - expected);
}

TEST(ReadNameFilter, ParameterProblems)
{
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"read_name=", "ReadNameFilter: Empty read_name param\n"},
        {"read_name_file=", "ReadNameFilter: Empty read_name_file param\n"},
        {"read_name=r1,exclude=maybe", "ReadNameFilter: Invalid exclude value maybe\n"},
        {"readname=r1", "ReadNameFilter: Unknown option readname\n"},
        {"read_name_file=/nonexistent/names.txt",
         "ReadNameFilter: Failed to open file /nonexistent/names.txt, No such file or directory\n"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        // A bad parameter makes create() return null after writing its message to stderr; it does
        // not throw.
        ReadFilter* f = findReadFilterBuilder("ReadNameFilter")->create("ReadNameFilter", c.text);
        EXPECT_EQ(f, nullptr) << c.text;
        delete f;
        const std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(c.err)) << c.text;
        // Exactly one line break means that no second message follows the first.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    CaptureStderr();
    findReadFilterBuilder("ReadNameFilter")->printHelp("ReadNameFilter");
    EXPECT_EQ(GetCapturedStderr(), "");
    // The filter can be created by name but is left out of this listing, and its help prints
    // nothing.
    const std::vector<std::string> visible = listReadFilters(false);
    EXPECT_EQ(std::find(visible.begin(), visible.end(), "ReadNameFilter"), visible.end());
}

TEST(ReadNameFilter, MissingDatabaseThrows)
{
    ScratchDir dir("rnfdb");
    const std::string text = "read_name_file=" + dir.file("a.db");
    CaptureStderr();
    // Unlike a missing text file, which yields null, a missing database throws, and the message on
    // stderr contains the text of the failing call.
    EXPECT_THROW(findReadFilterBuilder("ReadNameFilter")->create("ReadNameFilter", text.c_str()),
                 RuntimeError);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(": mdb_env_open(env, filename.c_str(), "));
}

TEST(ReadNameFilter, CutShortDatabaseIsRefused)
{
    ScratchDir dir("rnfcut");
    const std::string full = dir.file("full.db");
    {
        StringMdbSet db(full, "w", 10485760);
        std::vector<std::string> names;
        for (int i = 0; i < 2000; ++i)
            names.push_back("read-" + std::to_string(i) + "_d");
        db.insertMany(names);
    }
    // The map is written at its full size; the pages in use end at the last
    // byte that is not zero.
    std::ifstream in(full, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t used = bytes.find_last_not_of('\0') + 1;
    // More than three pages must be in use, so that the file with its last page cut off is still
    // longer than the two meta pages of the first case.
    ASSERT_GT(used, 3 * 4096u);

    struct Case {
        const char* what;
        size_t size;
    } cases[] = {
        {"meta pages only", 8192},
        {"half the pages", used / 2},
        {"last page missing", used - 4096},
    };
    for (const Case& c : cases) {
        const std::string cut = dir.file("cut.db");
        // All cases reuse one file name, so each starts by overwriting the previous cut with the
        // full file.
        std::filesystem::copy_file(full, cut, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(cut, c.size);
        const std::string text = "read_name_file=" + cut;
        CaptureStderr();
        // Before the check, the lookups of the first read raised SIGBUS or
        // missed names on zero-filled pages.
        EXPECT_THROW(findReadFilterBuilder("ReadNameFilter")->create("ReadNameFilter", text.c_str()),
                     RuntimeError)
            << c.what;
        // Ends the capture, because only one may be active when the next round starts.
        GetCapturedStderr();
    }

    // The whole file, and one cut after its last used page, still load.
    const std::string trimmed = dir.file("trimmed.db");
    std::filesystem::copy_file(full, trimmed);
    // Rounds up to a whole page: 12289 used bytes would give 16384.
    std::filesystem::resize_file(trimmed, (used + 4095) / 4096 * 4096);
    for (const std::string& path : {full, trimmed}) {
        ReadNameFilter f("N");
        EXPECT_TRUE(f.parse(("read_name_file=" + path).c_str())) << path;
    }
}

TEST(ReadNameFilter, ClonesShareTheSets)
{
    ScratchDir dir("rnfclone");
    {
        StringMdbSet db(dir.file("x.db"), "w", 1 << 20);
        db.insert("x");
    }
    ReadNameFilter master("N");
    ASSERT_TRUE(master.parse(("read_name=a;read_name_file=" + dir.file("x.db")).c_str()));
    // The inline name sits in one set and the database forms the other.
    ASSERT_EQ(master.includeSets.size(), 2u);
    RecordFields f;
    f.name = "x";
    f.cigar = "4M";
    f.seq = "ACGT";
    BamPtr rec = makeRecord(f);
    BAMRead r(rec.get(), nullptr, 0);
    {
        std::unique_ptr<ReadFilter> c(master.clone(nullptr));
        auto* nc = dynamic_cast<ReadNameFilter*>(c.get());
        ASSERT_TRUE(nc);
        EXPECT_TRUE(nc->isClone);
        // The elements are pointers, so equality means that the clone uses the very same sets and
        // not copies of them.
        EXPECT_EQ(nc->includeSets, master.includeSets);
        // The name x is only in the database, so this lookup goes through the shared handle.
        EXPECT_EQ(c->apply(&r), &r);
    }
    // The clone freed nothing: the master's sets still answer.
    EXPECT_EQ(master.apply(&r), &r);
    EXPECT_TRUE(master.includeSets[0]->contains("a"));
}

} // namespace
