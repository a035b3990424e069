// The QualCalFilter transform: its parameters, binding input read groups to
// tables, and the tags it adds, checks and removes on reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/QualCalFilter.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "base/RunFiles.h"
#include "qcal_fixture.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/bamfixture.h"

namespace {

// Runs the QualCalFilter read filter end to end: parameter strings go to the filter builder, init
// binds the header's read groups to tables, and apply rewrites qualities and tags of reads built
// from SAM lines. The make helper keeps the filter, the captured stderr and the text of a thrown
// Exception together, so refusals can be checked as closely as successes. Filters share one
// process-wide table set, which the fixture resets around a test and some tests reset midway to
// start afresh. A read is processed in the order create, init, apply, and one that must be
// rewritten in place is built after the filter that states its spare room.
struct Outcome {
    std::unique_ptr<ReadFilter> filter;
    std::string err;
    std::string thrown;
};

Outcome make(const char* params)
{
    Outcome o;
    ReadFilterBuilder* b = findReadFilterBuilder("QualCalFilter");
    EXPECT_NE(b, nullptr);
    // The capture ends after the catch block, so a throwing create still closes it. GoogleTest
    // allows one stderr capture at a time, and an open one would abort the next call.
    testing::internal::CaptureStderr();
    try {
        // A refused parameter string gives a null filter with the reason in err, while a table
        // that cannot be loaded throws and fills thrown instead.
        o.filter.reset(b->create("QualCalFilter", params));
    } catch (const Exception& e) {
        o.thrown = e.what();
    }
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

class QualCalFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Tables made by an earlier test in this process would otherwise take part in this test's
        // binding.
        QualCalTableSet::instance().reset();
        qcaltest::TableText t;
        // The last two columns are observations and errors. For rg1 M that is 1000 / 100000 =
        // 0.01, or quality 20 against the reported 30, so its reads must change. Its insertions
        // have 100 / 100000, quality 30 against 45. There are no deletion rows. rg3 has a row too,
        // so when its reads pass unchanged the cause is its platform and not a lack of counts.
        t.rg = {"rg1\tM\t0\t30.0000\t100000\t1000.00", "rg1\tI\t0\t45.0000\t100000\t100.00",
                "rg2\tM\t0\t30.0000\t100000\t100.00", "rg3\tM\t0\t30.0000\t100\t1.00"};
        t.qs = {"rg1\t30\tM\t0\t100000\t1000.00", "rg1\t45\tI\t0\t100000\t100.00",
                "rg2\t30\tM\t0\t100000\t100.00"};
        table_ = dir_.file("t.txt");
        spit(table_, t.str());
        qcaltest::TableText other;
        // Overlaps the first table in rg2, which the conflict tests rely on. Its error rate of
        // 0.01 means quality 20, so applying it to bases of quality 30 gives a visible change.
        other.rg = {"rg2\tM\t0\t30.0000\t100000\t1000.00"};
        other_ = dir_.file("other.txt");
        spit(other_, other.str());
    }
    void TearDown() override
    {
        QualCalTableSet::instance().reset();
        // The tables loaded here were registered as inputs of the run.
        RunFiles::instance().clear();
    }

    // A header with rg1 (ILLUMINA), rg2 (ILLUMINA-HiSeq), rg3 (ION_TORRENT)
    // and rg4 (no platform).
    BamHeader& header()
    {
        // Built on first use because it needs samtools to write the BAM. Tests that reach this
        // start with REQUIRE_SAMTOOLS, while the parameter and help tests do without it.
        if (!header_) {
            const std::string bam = samtoolsBam(
                dir_, "h.bam",
                "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n"
                "@RG\tID:rg1\tSM:s\tPL:ILLUMINA\n@RG\tID:rg2\tSM:s\tPL:ILLUMINA-HiSeq\n"
                "@RG\tID:rg3\tSM:s\tPL:ION_TORRENT\n@RG\tID:rg4\tSM:s\n");
            inputs_.add(bam);
            header_ = std::make_unique<BamHeader>(inputs_.handles, nullptr);
        }
        return *header_;
    }

    // Runs init against the shared header and returns its result. The stderr text goes to err when
    // the caller asks for it and is dropped otherwise.
    bool init(ReadFilter& f, std::string* err = nullptr)
    {
        testing::internal::CaptureStderr();
        const bool ok = f.init(&header(), nullptr, nullptr);
        const std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        return ok;
    }

    // A read of rg (0-based header index) from a SAM line, with the spare
    // room every installed filter asks for.
    std::unique_ptr<BAMRead> read(const std::string& sam, int rg, ReadFilter* room = nullptr)
    {
        BamPtr rec = recordFromSam(sam, {"c1"});
        // The group comes from the index and not from the RG tag in the SAM line, so a read tagged
        // RG:Z:x can still belong to rg3. The pointer leads into the fixture's header, which must
        // outlive the read.
        const ReadGroup* g = &header().readGroups[static_cast<size_t>(rg)];
        // Without a filter the read gets no spare room, and tags added to it later force its
        // buffer to be reallocated.
        const int extra = room ? room->extraSpace(g, rec.get()) : 0;
        return std::make_unique<BAMRead>(rec.get(), g, extra);
    }

    static std::string text(BAMRead& r, const char* tag)
    {
        // The found pointer is at the tag's type byte and the text starts one byte later, so this
        // helper suits string tags alone.
        const uint8_t* t = bam1_aux_find(&r.bam, tag);
        return t ? std::string(reinterpret_cast<const char*>(t + 1)) : "<none>";
    }
    // Gives the qualities in SAM text form, offset by 33, to compare with the literals in the
    // tests: quality 30 becomes '?' (63).
    static std::string quals(Read& r)
    {
        std::string s;
        for (int i = 0; i < r.len; ++i)
            s += static_cast<char>(r.quals()[i] + 33);
        return s;
    }

    // Members are destroyed in reverse order: the header goes before the input handles it was
    // built from, and the scratch directory goes last, after everything that used its files.
    ScratchDir dir_{"qcalfilter"};
    std::string table_, other_;
    Inputs inputs_;
    std::unique_ptr<BamHeader> header_;
};

TEST_F(QualCalFilterTest, Parameters)
{
    struct Case {
        std::string params; // "-" for none at all; TABLE stands for the table path
        bool ok;
        // Compared with the whole of stderr, so an extra or missing line fails the case.
        const char* message;
    };
    // A bad value does not switch its option on: use_oq=maybe leaves the filter in table mode, and
    // the missing table is reported as a second message. TRUE shows that case is ignored for
    // use_oq.
    const Case cases[] = {
        {"-", true, ""},
        {"", false, "QualCalFilter: missing param table\n"},
        {"TABLE", true, ""},
        {"TABLE,b.txt", false, "QualCalFilter: Unknown param b.txt\n"},
        {"TABLE,use_oq=true", false, "QualCalFilter: table and use_oq cannot be used together\n"},
        {"TABLE,remove_oq=true", false, "QualCalFilter: remove_oq should be used with use_oq=true\n"},
        {"use_oq=TRUE,remove_bi_bd=false", true, ""},
        {"use_oq=maybe", false, "QualCalFilter: Unknown use_oq val maybe\nQualCalFilter: missing param table\n"},
        {"TABLE,indel=nope", false, "QualCalFilter: Unknown indel val nope\n"},
        {"TABLE,levels=10/-3", false, "QualCalFilter: Negative level -3\n"},
        {"TABLE,levels=10/254", false, "QualCalFilter: Level 254 exceeds the maximum 253\n"},
        {"TABLE,levels=10/20,rounding_down=true,prior=25.5,min_qual=8", true, ""},
        {"TABLE,min_qual=abc", false, "QualCalFilter: Unknown min_qual val abc\n"},
        {"TABLE,prior=x", false, "QualCalFilter: Unknown prior val x\n"},
    };
    for (const Case& c : cases) {
        std::string p = c.params;
        // Swaps the five-character placeholder for the real key and path, so "TABLE,b.txt" becomes
        // "table=", the path and ",b.txt". Cases that start otherwise are passed as written.
        if (p.rfind("TABLE", 0) == 0)
            p = "table=" + table_ + p.substr(5);
        SCOPED_TRACE(p);
        // A null pointer and an empty string are different inputs: the first is accepted without a
        // message, the second is refused for lacking a table.
        const Outcome o = make(c.params == "-" ? nullptr : p.c_str());
        EXPECT_EQ(o.filter != nullptr, c.ok);
        EXPECT_EQ(o.err, c.message);
    }
    // The table is read during create, so a missing file shows up here and not at init.
    const Outcome missing = make(("table=" + dir_.file("none.txt")).c_str());
    EXPECT_EQ(missing.thrown, "Error: QualCal failed to load table file " + dir_.file("none.txt"));

    const Outcome set = make(("table=" + table_ + ",levels=10/20,rounding_down=true,prior=25.5,min_qual=8").c_str());
    // The settings are held by the filter's table, which the ReadFilter interface does not expose.
    auto* f = dynamic_cast<QualCalFilter*>(set.filter.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->table->args.min_qual, 8);
    EXPECT_EQ(f->table->args.prior, 25.5);
    EXPECT_TRUE(f->table->roundingDown);
    EXPECT_EQ(f->table->staticLevels, (std::vector<int32_t>{10, 20}));
}

TEST_F(QualCalFilterTest, AddsRecalibratesAndKeepsTags)
{
    REQUIRE_SAMTOOLS();
    Outcome o = make(("table=" + table_ + ",keep_oq=true").c_str());
    ASSERT_NE(o.filter, nullptr) << o.err;
    std::string err;
    ASSERT_TRUE(init(*o.filter, &err));
    // rg3's platform is unknown; rg4 has none and is passed over silently.
    EXPECT_EQ(err,
              "Warning: read group rg3 has an unknown platform ION_TORRENT, quality correction will "
              "not be applied\n");

    // '?' is quality 30, the quality for which the table has rg1 counts.
    const std::string q30(100, '?');
    const std::string seq = std::string(25, 'A') + std::string(25, 'C') + std::string(25, 'G') +
                            std::string(25, 'T');
    const std::string line = "r\t0\tc1\t101\t60\t100M\t*\t0\t0\t" + seq + "\t" + q30;
    // With the room the filter asked for, the read is rewritten in place.
    auto r = read(line + "\tRG:Z:rg1", 0, o.filter.get());
    // An unchanged data pointer after apply shows that the record was not moved to a new buffer.
    const uint8_t* before = r->bam.data;
    EXPECT_EQ(o.filter->apply(r.get()), r.get());
    EXPECT_EQ(r->bam.data, before);
    EXPECT_EQ(text(*r, "OQ"), q30);
    ASSERT_EQ(text(*r, "BI").size(), 100u);
    EXPECT_NE(text(*r, "BI"), std::string(100, 'N')); // rg1 has insertion cells
    EXPECT_EQ(text(*r, "BD"), std::string(100, 'N')); // but no deletion cells
    EXPECT_NE(quals(*r), q30);
    EXPECT_EQ(std::string(r->insQuals()), text(*r, "BI"));
    // The tags lie behind the bases in the record, so this would catch writes that ran over the
    // sequence or left the read's pointers stale.
    EXPECT_EQ(std::string(r->bases(), 100), seq);

    // Without spare room the buffer is reallocated; the read still reads
    // its record, and keeps the contig numbers the read cache gave it.
    auto tight = read(line + "\tRG:Z:rg2\tOQ:Z:" + std::string(100, '5'), 1);
    // The record itself says contig 0, so a 7 after apply can only be the value set here, kept
    // through the reallocation.
    tight->mtid = 7;
    o.filter->apply(tight.get());
    EXPECT_EQ(tight->mtid, 7);
    EXPECT_EQ(text(*tight, "OQ"), std::string(100, '5')); // an existing OQ stays
    EXPECT_EQ(std::string(tight->bases(), 100), seq);
    EXPECT_EQ(std::string(tight->name), "r");
    EXPECT_EQ(tight->cigarString(), "100M");

    // Groups the table does not bind pass unchanged.
    for (int g : {2, 3}) {
        // Indexes 2 and 3 are rg3, with an unknown platform, and rg4, with none.
        auto u = read(line + "\tRG:Z:x", g, o.filter.get());
        o.filter->apply(u.get());
        EXPECT_EQ(quals(*u), q30);
        EXPECT_EQ(text(*u, "BI"), "<none>");
    }

    // A BI text of the wrong length is an error naming the read.
    auto bad = read(line + "\tRG:Z:rg1\tBI:Z:" + std::string(99, 'N'), 0);
    try {
        o.filter->apply(bad.get());
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read r has BI length not consistent with seq length\n");
    }
}

TEST_F(QualCalFilterTest, WithoutIndelsOnlyQualitiesChange)
{
    REQUIRE_SAMTOOLS();
    Outcome o = make(("table=" + table_ + ",indel=false").c_str());
    ASSERT_TRUE(init(*o.filter));
    // The BI text has 5 characters for 10 bases. With indels on, a length mismatch is an error, so
    // its survival shows that the tag is not looked at.
    auto r = read("r\t16\tc1\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\t??????????\tRG:Z:rg1\tBI:Z:short", 0,
                  o.filter.get());
    o.filter->apply(r.get());
    EXPECT_EQ(text(*r, "BI"), "short"); // not checked, not touched
    EXPECT_EQ(text(*r, "BD"), "<none>");
    EXPECT_EQ(text(*r, "OQ"), "<none>");
    EXPECT_NE(quals(*r), "??????????");
    // With indels off and keep_oq not given, no tag is added, so no room is requested.
    EXPECT_EQ(o.filter->extraSpace(&header().readGroups[0], &r->bam), 0);
}

TEST_F(QualCalFilterTest, RestoreModeTakesQualitiesFromOQ)
{
    REQUIRE_SAMTOOLS();
    struct Case {
        const char* params;
        const char* tags; // on the read
        const char* quals;
        const char* oq, *bi;
    };
    const Case cases[] = {
        {"use_oq=true", "\tOQ:Z:AAAA\tBI:Z:NNNN\tBD:Z:NNNN", "AAAA", "<none>", "<none>"},
        {"use_oq=true,remove_bi_bd=false", "\tOQ:Z:AAAA\tBI:Z:NNNN", "AAAA", "<none>", "NNNN"},
        {"use_oq=true,remove_oq=false", "\tOQ:Z:AAAA", "AAAA", "AAAA", "<none>"},
        {"use_oq=true", "\tBI:Z:NNNN", "????", "<none>", "<none>"}, // no OQ: qualities stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // Gives each case an empty table set, so its init does not depend on the filters of
        // earlier cases.
        QualCalTableSet::instance().reset();
        Outcome o = make(c.params);
        ASSERT_NE(o.filter, nullptr) << o.err;
        ASSERT_TRUE(init(*o.filter));
        // Every read with a read group, whatever its platform.
        auto r = read(std::string("r\t0\tc1\t101\t60\t4M\t*\t0\t0\tACGT\t????\tRG:Z:rg3") + c.tags, 2);
        // The OQ text 'A' is quality 32 and the read's own '?' is 30, which tells restored
        // qualities from untouched ones. BI and BD are dropped even when there is no OQ to
        // restore.
        o.filter->apply(r.get());
        EXPECT_EQ(quals(*r), c.quals);
        EXPECT_EQ(text(*r, "OQ"), c.oq);
        EXPECT_EQ(text(*r, "BI"), c.bi);
        EXPECT_EQ(text(*r, "BD"), "<none>");
    }
    // Three OQ characters for four bases: the lengths must agree before qualities are replaced.
    auto wrong = read("r\t0\tc1\t101\t60\t4M\t*\t0\t0\tACGT\t????\tOQ:Z:AAA", 0);
    Outcome o = make("use_oq=true");
    ASSERT_TRUE(init(*o.filter));
    EXPECT_THROW(o.filter->apply(wrong.get()), RuntimeError);
}

TEST_F(QualCalFilterTest, BindingAcrossInstances)
{
    REQUIRE_SAMTOOLS();
    // Both tables hold rg2: init fails.
    Outcome a = make(("table=" + table_).c_str());
    // Both tables are in the set before any init, so initializing the first filter already finds
    // the clash with the second.
    Outcome b = make(("table=" + other_).c_str());
    std::string err;
    EXPECT_FALSE(init(*a.filter, &err));
    EXPECT_NE(err.find("Error: read group rg2 is in more than one QualCal tables\n"),
              std::string::npos);
    EXPECT_NE(err.find("Conflicting QualCal tables\n"), std::string::npos);

    // A table made after the first init may not claim a group either.
    QualCalTableSet::instance().reset();
    // The reset drops the two clashing tables from the set although their filters are still alive,
    // so this init succeeds.
    Outcome first = make(("table=" + table_).c_str());
    ASSERT_TRUE(init(*first.filter));
    Outcome later = make(("table=" + other_).c_str());
    EXPECT_FALSE(init(*later.filter, &err));
    EXPECT_NE(err.find("Error: read group rg2 is in more than one QualCal tables"), std::string::npos);
}

// An instance made after the first init, as an algo's own filter chain
// makes one, binds its table in its own init.
TEST_F(QualCalFilterTest, LaterInstanceAppliesItsTable)
{
    REQUIRE_SAMTOOLS();
    // Has no table, yet its init is the first one, which makes the next filter a late arrival.
    Outcome restore = make("use_oq=true,remove_oq=false,remove_bi_bd=false");
    ASSERT_TRUE(init(*restore.filter));
    Outcome later = make(("table=" + other_).c_str());
    ASSERT_TRUE(init(*later.filter));
    auto r = read("r\t0\tc1\t101\t60\t4M\t*\t0\t0\tACGT\t????\tRG:Z:rg2", 1, later.filter.get());
    later.filter->apply(r.get());
    EXPECT_NE(quals(*r), "????");
    // The table has no insertion rows, so each base gets the default 'N', quality 45.
    EXPECT_EQ(text(*r, "BI"), "NNNN");
}

TEST_F(QualCalFilterTest, HelpAndNoTable)
{
    testing::internal::CaptureStderr();
    QualCalFilter::printHelp("QualCalFilter");
    const std::string help = testing::internal::GetCapturedStderr();
    EXPECT_EQ(help, "QualCalFilter option:\n\n  --read_filter QualCalFilter,table=qctable_file,"
                    "prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
                    "rounding_down=true/false,keep_oq=true/false\n\n  --read_filter "
                    "QualCalFilter,use_oq=true\n");
    // The name must also be registered, or it could not be chosen through --read_filter.
    const std::vector<std::string> listed = listReadFilters(false);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "QualCalFilter"), listed.end());
}

} // namespace
