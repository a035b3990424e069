/*
 * Checks how realigned reads and haplotypes are written to one sorted, indexed BAM. A shard
 * writer, built from the main writer and sharing its header, buffers pushed records, writes them
 * in order on flush() and close(), and leaves a plain BAM. The main writer then merges those files
 * in shard order, and reads each record's region from its ZH tag to drop regions that were already
 * covered. Main and shard writers must be opened before use, and a shard must be closed before its
 * file is merged.
 */
#include "algo/vcall/HapBamWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/HapRead.h"
#include "algo/vcall/RealignedRead.h"
#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/HeaderSpec.h"
#include "readdata/ReadClip.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/bam_record.h"
#include "readdata/bam_record_builder.h"
#include "readdata/Read.h"
#include "hap_fixture.h"
#include "test_util.h"

namespace {

using testing::HasSubstr;
using hapfix::FakeHaplotype;
using hapfix::tag;

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t b = 0;
    // The loop stops at the last tab, so the text behind it is added afterwards; a line without
    // tabs gives one field.
    for (size_t e; (e = line.find('\t', b)) != std::string::npos; b = e + 1)
        out.push_back(line.substr(b, e - b));
    out.push_back(line.substr(b));
    return out;
}

// Builds the ZH value that merge() parses: region(100, 200, 0) gives "A100_200_H0".
std::string region(uint32_t s, uint32_t e, int h)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "A%u_%u_H%d", s, e, h);
    return buf;
}

// A record of the region [s, e) as the callers push it.
bam1_t* regionRecord(const std::string& name, uint16_t flag, int32_t tid, int32_t pos, uint32_t s,
                     uint32_t e)
{
    RecordFields f;
    f.name = name;
    f.flag = flag;
    f.tid = tid;
    f.pos = pos;
    f.cigar = "10M";
    f.seq = "ACGTACGTAC";
    f.qual = "IIIIIIIIII";
    BamPtr b = makeRecord(f);
    // Haplotype records get index 0 and reads get -1; both carry the same region bounds, which are
    // what the merge tests turn on.
    tag(b.get(), "ZH", region(s, e, name == "HAPLOTYPE" ? 0 : -1));
    // The caller receives a raw pointer and hands it on to push().
    return b.release();
}

class HapBamWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!bamfix::haveSamtools())
            return;
        dir = new ScratchDir("hapbam");
        const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n"
                                "@SQ\tSN:c2\tLN:50000\n@RG\tID:g\tSM:s\n@PG\tID:aligner\tPN:aligner\n"
                                "x\t0\tc1\t1\t30\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
        // The path stays null when samtools is missing, and SetUp() skips on that.
        inputPath = new std::string(bamfix::makeBam(*dir, "input", sam, false));
    }
    static void TearDownTestSuite()
    {
        delete inputPath;
        delete dir;
        inputPath = nullptr;
        dir = nullptr;
    }

    void SetUp() override
    {
        if (!inputPath)
            GTEST_SKIP() << "samtools not installed";
        input.reset(BAMHandle::create(inputPath->c_str(), nullptr, false));
        std::vector<BAMHandle*> inputs{input.get()};
        header = std::make_unique<BamHeader>(inputs, nullptr);
        // The spec holds a plain pointer to the header. The header member is declared before the
        // spec, so it is destroyed after it.
        spec.inputHeader = header.get();
        // The finished header must chain this program line to the input's own one, which the merge
        // test checks as PP:aligner.
        addProgramLine(spec, "quorvane-Test", "driver --algo Test", "");
        // The scratch directory is shared by the suite, so each output is named after its test.
        out = dir->file(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                        ".bam");
    }

    // One engine's shard: a shard writer on its own file, filled and closed.
    std::string shard(HapBamWriter& main, int n, const std::function<void(HapBamWriter&)>& fill)
    {
        // Building the writer from another one is what makes it a shard writer, and it uses that
        // writer's header object instead of a copy.
        HapBamWriter w(&main);
        EXPECT_TRUE(w.isShard);
        EXPECT_EQ(w.header, main.header);
        const std::string path = out + "_" + std::to_string(n) + ".bam";
        EXPECT_EQ(w.open(path.c_str()), 0);
        fill(w);
        // Records still in the buffer are written only now, so the path must not be merged before
        // this call.
        w.close();
        EXPECT_EQ(w.writer, nullptr);
        return path;
    }

    static inline ScratchDir* dir = nullptr;
    static inline std::string* inputPath = nullptr;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<BamHeader> header;
    HeaderSpec spec;
    std::string out;
};

TEST_F(HapBamWriterTest, ShardFilesMergeInShardOrderDroppingSeamRecords)
{
    HapBamWriter main(header.get(), spec, {});
    // Constructing the main writer also leaves the spec with the input's read-group lines.
    EXPECT_EQ(spec.rgLines, header->rgLines);
    EXPECT_FALSE(main.isShard);
    ASSERT_EQ(main.open(out.c_str()), 0);
    // BAM uses -1 for a record without a contig, so -2 can match no record's contig before the
    // first merge.
    EXPECT_EQ(main.lastTid, -2);

    // A read and a haplotype made the way the callers make them.
    ReadGroup rg{};
    rg.id = "g";
    RecordFields tf;
    tf.name = "t1";
    tf.pos = 120;
    tf.cigar = "10M";
    tf.seq = "GGCCAATTAC";
    tf.qual = "ABCDEFGHIJ";
    BamPtr trec = makeRecord(tf);
    // This tag must not reach the output: the expected t1 line further down has only RG and ZH.
    tag(trec.get(), "NM", "x");
    BAMRead tmpl(trec.get(), &rg, 0);
    FakeHaplotype hap{"ACGTACGTAC", 10, {100, 110}, {bam_cigar_gen(10, BAM_CMATCH)}};

    std::vector<std::string> parts;
    parts.push_back(shard(main, 0, [&](HapBamWriter& w) {
        BamPtr b(bam1_init());
        HapRead hr(hap, tmpl);
        hr.toBam(b.get());
        tag(b.get(), "ZH", region(100, 200, 0));
        w.push(b.release());
        ReadClip clip;
        clip.read = &tmpl;
        // Clipping to [2, 10) drops the leading GG and its qualities AB, which leaves CCAATTAC
        // with CDEFGHIJ.
        clip.qstart = 2;
        clip.qstop = 10;
        // The leading 2-base deletion is not written; it moves the start from 105 to 107 instead.
        // The output line thus shows 108, counted from one, and the cigar 8M.
        RealignedRead rr(clip, 105, {bam_cigar_gen(2, BAM_CDEL), bam_cigar_gen(8, BAM_CMATCH)}, 0,
                         true);
        b.reset(bam1_init());
        rr.toBam(b.get());
        tag(b.get(), "ZH", region(100, 200, 0));
        w.push(b.release());
        // r2 and r3 start together and r2 is pushed first, yet r3 comes out first because forward
        // reads sort before reverse ones.
        w.push(regionRecord("r2", BAM_FREVERSE, 0, 110, 100, 200));
        w.push(regionRecord("r3", 0, 0, 110, 100, 200));
        w.push(regionRecord("A1", 0, 0, 100, 100, 200));
        // The region's records are pushed out of order, 1050 before 900 and 950, to make the
        // buffer do the sorting.
        w.push(regionRecord("r5", 0, 0, 1050, 900, 1100));
        w.push(regionRecord("HAPLOTYPE", 64, 0, 900, 900, 1100));
        w.push(regionRecord("r4", 0, 0, 950, 900, 1100));
        w.flush(500);
        // Five of the eight records start before 500 and are written; those at 900, 950 and 1050
        // stay until close().
        EXPECT_EQ(w.buffer.size(), 3u);
    }));
    // The region that straddled the seam comes again; its records go.
    parts.push_back(shard(main, 1, [&](HapBamWriter& w) {
        // The previous shard ended with region 900 to 1100, so these three records are dropped.
        // The region at 1200 starts past 1100 and is kept.
        w.push(regionRecord("HAPLOTYPE", 64, 0, 900, 900, 1100));
        w.push(regionRecord("r4", 0, 0, 950, 900, 1100));
        w.push(regionRecord("r5", 0, 0, 1050, 900, 1100));
        w.push(regionRecord("HAPLOTYPE", 64, 0, 1200, 1200, 1300));
        w.push(regionRecord("r6", 0, 0, 1210, 1200, 1300));
    }));
    // Another contig: copied whole.
    parts.push_back(shard(main, 2, [&](HapBamWriter& w) {
        w.push(regionRecord("HAPLOTYPE", 64, 1, 100, 100, 300));
        w.push(regionRecord("r7", 0, 1, 150, 100, 300));
        w.push(regionRecord("r8", 0, 1, 250, 100, 300));
    }));
    // An empty shard still gives a readable file, and merging it must leave lastTid and
    // lastRegionEnd as they were.
    parts.push_back(shard(main, 3, [](HapBamWriter&) {}));
    // A region starting within the last one written goes, also when it
    // reaches past it: its reads can start before records already written
    // (r12 before r8), which would leave the output unsorted.
    parts.push_back(shard(main, 4, [&](HapBamWriter& w) {
        w.push(regionRecord("r11", 0, 1, 200, 150, 300));
        w.push(regionRecord("r12", 0, 1, 240, 250, 400));
        w.push(regionRecord("HAPLOTYPE", 64, 1, 250, 250, 400));
        w.push(regionRecord("r9", 0, 1, 260, 250, 400));
        w.push(regionRecord("HAPLOTYPE", 64, 1, 500, 500, 600));
        w.push(regionRecord("r10", 0, 1, 510, 500, 600));
    }));

    // Contig and region end after each merge. The fourth pair repeats the third because that shard
    // is empty, and the fifth ends at 600 because regions 150-300 and 250-400 start before 300 and
    // are dropped.
    const std::vector<std::pair<int32_t, int32_t>> after = {{0, 1100}, {0, 1300}, {1, 300}, {1, 300}, {1, 600}};
    for (size_t i = 0; i < parts.size(); ++i) {
        main.merge(parts[i].c_str());
        // merge() removes the shard file once it has been read.
        EXPECT_FALSE(std::filesystem::exists(parts[i])) << parts[i];
        EXPECT_EQ(main.lastTid, after[i].first) << i;
        EXPECT_EQ(main.lastRegionEnd, after[i].second) << i;
    }
    main.close();

    bamfix::capture("samtools quickcheck " + testutil::quoted(out));
    // Contig c1 keeps 8 records of the first shard and 2 of the second; c2 keeps 3 of the third
    // and 2 of the last. The command reads the index, so it also shows that close() wrote one.
    EXPECT_EQ(bamfix::capture("samtools idxstats " + testutil::quoted(out)),
              "c1\t100000\t10\t0\nc2\t50000\t5\t0\n*\t0\t0\t0\n");
    const std::vector<std::string> lines = bamfix::samtoolsView(out);
    std::vector<std::string> order;
    for (const std::string& l : lines) {
        const std::vector<std::string> f = fields(l);
        order.push_back(f[0] + "@" + f[2] + ":" + f[3]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "A1@c1:101", "HAPLOTYPE@c1:101", "t1@c1:108", "r3@c1:111", "r2@c1:111",
                         "HAPLOTYPE@c1:901", "r4@c1:951", "r5@c1:1051", "HAPLOTYPE@c1:1201",
                         "r6@c1:1211", "HAPLOTYPE@c2:101", "r7@c2:151", "r8@c2:251",
                         "HAPLOTYPE@c2:501", "r10@c2:511"}));
    ASSERT_EQ(lines.size(), 15u);
    // The haplotype's base quality of 40 prints as I, and its mate position repeats its own start.
    EXPECT_EQ(lines[1], "HAPLOTYPE\t64\tc1\t101\t60\t10M\t*\t101\t0\tACGTACGTAC\tIIIIIIIIII\tZH:Z:A100_200_H0");
    EXPECT_EQ(lines[2], "t1\t0\tc1\t108\t60\t8M\t*\t0\t0\tCCAATTAC\tCDEFGHIJ\tRG:Z:g\tZH:Z:A100_200_H0");

    // The index answers region queries.
    EXPECT_EQ(bamfix::samtoolsView(out, "c1:1000-1300").size(), 3u);
    const std::string head = bamfix::capture("samtools view -H " + testutil::quoted(out));
    EXPECT_THAT(head, HasSubstr("@RG\tID:g\tSM:s\n"));
    EXPECT_THAT(head, HasSubstr("@PG\tID:quorvane-Test\t"));
    EXPECT_THAT(head, HasSubstr("\tPP:aligner"));
}

TEST_F(HapBamWriterTest, RecordOrderIsPositionThenStrandNameAndMateFields)
{
    struct Case {
        const char* what;
        RecordFields first, second;
    };
    auto f = [](const char* name, int32_t tid, int32_t pos, uint16_t flag) {
        RecordFields r;
        r.name = name;
        r.tid = tid;
        r.pos = pos;
        r.flag = flag;
        return r;
    };
    // In the first rows the lower-ranking fields point the other way, so only the named one can
    // give the right answer. For example, contig 0 at 500 precedes contig 1 at 5, and HAPLOTYPE
    // precedes a because capitals have smaller byte values.
    std::vector<Case> cases = {
        {"contig", f("b", 0, 500, 0), f("a", 1, 5, 0)},
        {"position", f("b", 0, 5, 16), f("a", 0, 6, 0)},
        {"forward first", f("z", 0, 5, 0), f("a", 0, 5, 16)},
        {"name bytes", f("HAPLOTYPE", 0, 5, 64), f("a", 0, 5, 0)},
        {"name prefix", f("r1", 0, 5, 0), f("r10", 0, 5, 0)},
        {"flag", f("a", 0, 5, 64), f("a", 0, 5, 128)},
    };
    // mq2 is copied before mapq is set, so it keeps the default, which sorts after 20.
    RecordFields mq = f("a", 0, 5, 0), mq2 = mq;
    mq.mapq = 20;
    cases.push_back({"mapq", mq, mq2});
    RecordFields m1 = f("a", 0, 5, 1), m2 = m1;
    m1.mtid = 0;
    m2.mtid = 1;
    cases.push_back({"mate contig", m1, m2});
    // Copying m1 again makes the mate contigs equal, so the next pair differs in mate position
    // alone. The same is done for the insert size, where -5 must sort before 3 as a signed number.
    m2 = m1;
    m1.mpos = 10;
    m2.mpos = 20;
    cases.push_back({"mate position", m1, m2});
    m2 = m1;
    m1.isize = -5;
    m2.isize = 3;
    cases.push_back({"insert size", m1, m2});
    for (const Case& c : cases) {
        BamPtr a = makeRecord(c.first), b = makeRecord(c.second);
        // Asking both ways shows a strict order; a tie would fail the first check.
        EXPECT_TRUE(HapBamWriter::recordAfter(b.get(), a.get())) << c.what;
        EXPECT_FALSE(HapBamWriter::recordAfter(a.get(), b.get())) << c.what;
    }
}

TEST_F(HapBamWriterTest, FlushWritesOnlyRecordsStartingBeforeThePosition)
{
    HapBamWriter main(header.get(), spec, {});
    HapBamWriter w(&main);
    w.open(out.c_str());
    for (int32_t pos : {300, 100, 250, 200, 100})
        w.push(regionRecord("r", 0, 0, pos, 0, 1000));
    // Both records at 100 start exactly at the limit, so none is written yet.
    w.flush(100);
    EXPECT_EQ(w.buffer.size(), 5u);
    // Writes 100, 100 and 200. The earliest of the rest, 250, is at the front of the buffer
    // although 300 was pushed before it.
    w.flush(250);
    EXPECT_EQ(w.buffer.size(), 2u);
    EXPECT_EQ(w.buffer.front()->core.pos, 250);
    w.close();
    EXPECT_TRUE(w.buffer.empty());
    // A shard file is a plain BAM with the output header and no index.
    bamfix::capture("samtools quickcheck " + testutil::quoted(out));
    EXPECT_EQ(bamfix::samtoolsView(out).size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
}

TEST_F(HapBamWriterTest, FailuresNameTheFile)
{
    HapBamWriter main(header.get(), spec, {});
    {
        HapBamWriter w(&main);
        // On Linux, writes to this device fail with "no space left". One small record is held back
        // until close(), so that is where the error has to surface.
        w.open("/dev/full");
        w.push(regionRecord("r", 0, 0, 10, 0, 100));
        try {
            w.close();
            FAIL() << "no error on a full device";
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Failed to write to /dev/full: "));
        }
    }
    EXPECT_THROW(main.open((dir->path() + "/no/such/dir/out.bam").c_str()), Exception);

    // The same writer opens normally after the failed open above.
    main.open(out.c_str());
    const std::string missing = dir->file("missing.bam");
    try {
        main.merge(missing.c_str());
        FAIL() << "no error on a missing shard";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Failed to read " + missing + ": "));
    }

    // A shard file cut short.
    const std::string cut = shard(main, 0, [](HapBamWriter& w) {
        for (int i = 0; i < 2000; ++i)
            w.push(regionRecord("r" + std::to_string(i), 0, 0, i, 0, 3000));
    });
    // Half the file loses later records and BGZF's end marker, so the header still reads but the
    // data breaks off.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    try {
        main.merge(cut.c_str());
        FAIL() << "no error on a truncated shard";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Failed to read " + cut + ": "));
    }
}

TEST_F(HapBamWriterTest, ShardRecordsWithoutARegionTagAreAnInternalError)
{
    HapBamWriter main(header.get(), spec, {});
    // A death test runs its statement in a child process, so main can still be opened afterwards.
    // The expected text is glibc's assert message, which needs a build with assertions on.
    EXPECT_DEATH(main.close(), "Assertion `writer != nullptr' failed");
    EXPECT_DEATH(main.merge("x.bam"), "Assertion `writer != nullptr' failed");
    main.open(out.c_str());
    struct Case {
        const char* assertion;
        std::function<void(bam1_t*)> tagIt;
    } cases[] = {
        {"tagAI", [](bam1_t*) {}},
        {"aiStr", [](bam1_t* b) {
             // The tag is present here but holds an integer, so reading it as a string gives
             // nothing.
             int32_t v = 7;
             ASSERT_EQ(bam1_aux_append(b, "ZH", 'i', 4, &v), 0);
         }},
        {"\\*aiStr == 'A'", [](bam1_t* b) { tag(b, "ZH", "B1_2"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = shard(main, n++, [&](HapBamWriter& w) {
            RecordFields f;
            f.cigar = "4M";
            f.seq = "ACGT";
            BamPtr b = makeRecord(f);
            c.tagIt(b.get());
            w.push(b.release());
        });
        // The assertion name is used as a regular expression, which is why the row with *aiStr
        // escapes its star.
        EXPECT_DEATH(main.merge(path.c_str()), std::string("Assertion `") + c.assertion + "' failed");
    }
}

} // namespace
