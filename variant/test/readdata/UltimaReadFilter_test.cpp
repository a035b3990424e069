/*
 * Checks a read filter that turns the per-base flow values in a read's tp and t0 tags into
 * insertion, deletion and base qualities, kept in the BI and BD tags and the quality array. Most
 * tests write one SAM line, wrap it in a BAMRead with the spare room extraSpace asks for, apply
 * the filter and compare tags and qualities. Others cover the reverse mode, which restores
 * qualities from OQ, and the parsing of options. The final test sends a real BAM file through the
 * whole read path.
 */
#include "readdata/UltimaReadFilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "bam_record_builder.h"
#include "base/Exception.h"
#include "filter_fixture.h"
#include "readdata/Read.h"

namespace {

using ::testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A read of the given bases (quality 30 each) and extra SAM tags, with the
// room the filter asks for (or none).
std::unique_ptr<BAMRead> flowRead(UltimaReadFilter& f, const std::string& seq,
                                  const std::string& tags, bool reserve = true,
                                  const std::string& qual = "")
{
    // '?' is character 63, which less the SAM offset of 33 is quality 30. The CIGAR is one match
    // over the full length, so seq can have any length.
    std::string line = "fr\t0\tc1\t100\t60\t" + std::to_string(seq.size()) + "M\t*\t0\t0\t" + seq +
                       "\t" + (qual.empty() ? std::string(seq.size(), '?') : qual);
    if (!tags.empty())
        line += "\t" + tags;
    BamPtr rec = recordFromSam(line, {"c1"});
    // Static, because the read is given its address and outlives this call.
    static const ReadGroup rg{};
    return std::make_unique<BAMRead>(rec.get(), &rg, reserve ? f.extraSpace(&rg, rec.get()) : 0);
}

std::string tagText(const BAMRead& r, const char* tag)
{
    const uint8_t* p = bam1_aux_find(&r.bam, tag);
    return p ? std::string(reinterpret_cast<const char*>(p + 1)) : std::string("<none>");
}

// Plain numbers without the offset of 33 that the tag strings carry.
std::vector<int> quals(Read& r)
{
    const uint8_t* q = r.quals();
    return std::vector<int>(q, q + r.len);
}

TEST(UltimaReadFilter, FlowValuesBecomeRunQualities)
{
    UltimaReadFilter f("U");
    auto r = flowRead(f, "AAAC", "tp:B:c,0,-1,0,0");
    EXPECT_EQ(f.apply(r.get()), r.get());
    // AAA: m 3, u 5, BI from the first negative value's base: 30+5+33 = 'D'.
    EXPECT_EQ(tagText(*r, "BI"), "DDDI");
    // No positive value in the read, so deletions keep the default of 40, written as 40 + 33 =
    // 'I'. Each base quality is the smaller of the two: 35 for the A run and 40 for C.
    EXPECT_EQ(tagText(*r, "BD"), "IIII");
    EXPECT_EQ(quals(*r), (std::vector<int>{35, 35, 35, 40}));
    EXPECT_EQ(std::string(r->insQuals(), 4), "DDDI");
    EXPECT_EQ(std::string(r->bases(), 4), "AAAC");
}

// Rows are compared with hand-worked results. The run term u is 10 log10 of the run length,
// rounded: 3 for two bases, 5 for three, 6 for four. So AAAA with a positive value at its second
// base gets 30 + 6 = 36, written 'E'. Unless flat_base_qual is set, the base quality is the lower
// of insertion and deletion quality.
TEST(UltimaReadFilter, RunRules)
{
    struct Case {
        std::string params, seq, tags, bi, bd;
        std::vector<int> quals;
    } cases[] = {
        // A positive value only in the second half of a run sets nothing.
        {"", "AAAA", "tp:B:c,0,0,1,0", "IIII", "IIII", {40, 40, 40, 40}},
        {"", "AAAA", "tp:B:c,0,1,0,0", "IIII", "EEEE", {36, 36, 36, 36}},
        // With t0: D = max(3, round(-10 log10(10^-3 + 10^-2))) = 20, u 3
        // for the AA run; C without a positive value takes t0 of its last
        // base.
        {"", "AAC", "tp:B:c,1,0,0\tt0:Z:555", "III", "885", {23, 23, 20}},
        {"", "AAC", "tp:B:c,1,0,0\tt0:Z:'''", "III", "**'", {9, 9, 6}},
        // Flat base quality: fixed, or left alone.
        {"flat_base_qual=50", "AAAC", "tp:B:c,0,-1,0,0", "DDDI", "IIII", {50, 50, 50, 50}},
        {"flat_base_qual=0,flat_ins_qual=10,flat_del_qual=20", "ACGT", "tp:B:c,0,0,0,0", "++++",
         "5555", {30, 30, 30, 30}},
        // Present BI/BD are refilled.
        {"", "AC", "tp:B:c,0,0\tBI:Z:##\tBD:Z:##", "II", "II", {40, 40}},
        // Wider arrays work alike; characters stop at 255.
        {"", "AA", "tp:B:s,-1,0", "BB", "II", {33, 33}},
        {"flat_ins_qual=255", "AC", "tp:B:c,0,0", "\xff\xff", "II", {40, 40}},
    };
    // A new filter for each row, so options from one row cannot leak into the next.
    for (const Case& c : cases) {
        UltimaReadFilter f("U");
        ASSERT_TRUE(f.parse(c.params.c_str()));
        auto r = flowRead(f, c.seq, c.tags);
        f.apply(r.get());
        SCOPED_TRACE(c.seq + " " + c.tags + " " + c.params);
        EXPECT_EQ(tagText(*r, "BI"), c.bi);
        EXPECT_EQ(tagText(*r, "BD"), c.bd);
        EXPECT_EQ(quals(*r), c.quals);
    }
}

TEST(UltimaReadFilter, WithoutFlowValuesNothingChanges)
{
    UltimaReadFilter f("U");
    auto r = flowRead(f, "ACGT", "XX:i:1");
    // The filter edits the record in place, so the bytes are copied before it runs.
    const std::vector<uint8_t> before(r->bam.data, r->bam.data + r->bam.data_len);
    f.apply(r.get());
    EXPECT_EQ(std::vector<uint8_t>(r->bam.data, r->bam.data + r->bam.data_len), before);
    Read plain;
    // A read that is not a BAMRead has no tags to look at and is handed back as it came.
    EXPECT_EQ(f.apply(&plain), &plain);
}

TEST(UltimaReadFilter, KeepsOriginalQualitiesInOQ)
{
    UltimaReadFilter f("U");
    ASSERT_TRUE(f.parse("keep_oq=true"));
    // The qualities differ from base to base, so OQ must hold exactly the string from before the
    // filter overwrote them, already in its printable form.
    auto r = flowRead(f, "AAAC", "tp:B:c,0,-1,0,0", true, "?5?+");
    f.apply(r.get());
    EXPECT_EQ(tagText(*r, "OQ"), "?5?+");
    // An OQ already there stays.
    auto kept = flowRead(f, "AC", "tp:B:c,0,0\tOQ:Z:!!");
    f.apply(kept.get());
    EXPECT_EQ(tagText(*kept, "OQ"), "!!");
}

TEST(UltimaReadFilter, GrowsAReadWithoutReservedRoom)
{
    UltimaReadFilter f("U");
    ASSERT_TRUE(f.parse("keep_oq=true"));
    for (bool reserve : {true, false}) {
        auto r = flowRead(f, "AAAC", "tp:B:c,0,-1,0,0", reserve);
        r->tid = 7; // a merged number unlike the record's
        // Bases decoded before the tags are appended stay right.
        EXPECT_EQ(std::string(r->bases(), 4), "AAAC");
        const uint8_t* before = r->bam.data;
        f.apply(r.get());
        // With reserved room the tags must fit without moving the buffer. Without it the buffer
        // may or may not move, so the address is not checked then.
        if (reserve) {
            EXPECT_EQ(r->bam.data, before);
        }
        // The read's own tid and the one inside the record are separate values, and growing the
        // record must leave both alone.
        EXPECT_EQ(r->tid, 7);
        EXPECT_EQ(r->bam.core.tid, 0);
        // Name, bases, qualities and insertion qualities are all read again after the growth: a
        // pointer left on the old buffer would show up here.
        EXPECT_STREQ(r->name, "fr");
        EXPECT_EQ(std::string(r->bases(), 4), "AAAC");
        EXPECT_EQ(quals(*r), (std::vector<int>{35, 35, 35, 40}));
        EXPECT_EQ(std::string(r->insQuals(), 4), "DDDI");
        EXPECT_EQ(tagText(*r, "OQ"), "????");
        // Beyond the record's data the buffer must still have one spare byte per base.
        EXPECT_LE(r->bam.data_len + r->len, r->bam.m_data);
    }
}

TEST(UltimaReadFilter, LengthMismatchesAreErrors)
{
    struct Case {
        std::string params, tags, message;
    } cases[] = {
        {"", "tp:B:c,0,0,0", "tp tag length is different from the read length for read fr.\n"},
        {"", "tp:i:0", "tp tag length is different from the read length for read fr.\n"},
        {"", "tp:B:c,0,0,0,0\tt0:Z:555", "t0 tag length is different from the read length for read fr.\n"},
        {"", "tp:B:c,0,0,0,0\tBI:Z:III", "Read fr has BI length not consistent with seq length\n"},
        {"", "tp:B:c,0,0,0,0\tBD:Z:IIIII", "Read fr has BD length not consistent with seq length\n"},
        {"keep_oq=true", "tp:B:c,0,0,0,0\tOQ:Z:I", "Read fr has OQ length not consistent with seq length\n"},
        {"use_oq=true", "OQ:Z:I", "Read fr has OQ length not consistent with seq length\n"},
    };
    // The read has four bases, and each row has one tag of another length, or a tp that is not an
    // array. An error must name the read, so the message includes "fr".
    for (const Case& c : cases) {
        UltimaReadFilter f("U");
        ASSERT_TRUE(f.parse(c.params.c_str()));
        auto r = flowRead(f, "ACGT", c.tags);
        try {
            f.apply(r.get());
            // Records the failure and goes on, so the remaining rows are still tried.
            ADD_FAILURE() << c.tags;
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.tags;
        }
    }
    // Without keep_oq a wrong OQ is not looked at.
    UltimaReadFilter f("U");
    auto r = flowRead(f, "ACGT", "tp:B:c,0,0,0,0\tOQ:Z:I");
    EXPECT_NO_THROW(f.apply(r.get()));
}

TEST(UltimaReadFilter, UseOQRestoresQualities)
{
    // "+5?I" decodes to 10, 20, 30 and 40. By default use_oq removes OQ, BI and BD once the
    // qualities are restored, and each removal can be switched off. The last row carries flow
    // values too, which are ignored in this mode: the qualities stay 30.
    struct Case {
        std::string params, tags, oq, bi;
        std::vector<int> quals;
    } cases[] = {
        {"use_oq=true", "OQ:Z:+5?I\tBI:Z:AAAA\tBD:Z:AAAA", "<none>", "<none>", {10, 20, 30, 40}},
        {"use_oq=true,remove_oq=false", "OQ:Z:+5?I\tBI:Z:AAAA", "+5?I", "<none>", {10, 20, 30, 40}},
        {"use_oq=true,remove_bi_bd=false", "OQ:Z:+5?I\tBI:Z:AAAA", "<none>", "AAAA",
         {10, 20, 30, 40}},
        // No OQ: qualities stay, BI and BD still go.
        {"use_oq=true", "BI:Z:AAAA\tBD:Z:AAAA\ttp:B:c,1,1,1,1", "<none>", "<none>", {30, 30, 30, 30}},
    };
    for (const Case& c : cases) {
        UltimaReadFilter f("U");
        ASSERT_TRUE(f.parse(c.params.c_str())) << c.params;
        auto r = flowRead(f, "ACGT", c.tags);
        // Restoring only takes tags away, so no extra room is requested.
        EXPECT_EQ(f.extraSpace(nullptr, &r->bam), 0);
        (void)r->insQuals(); // cached before the tags go
        f.apply(r.get());
        SCOPED_TRACE(c.params + " " + c.tags);
        EXPECT_EQ(tagText(*r, "OQ"), c.oq);
        EXPECT_EQ(tagText(*r, "BI"), c.bi);
        // insQuals was called before the filter ran, so a cached result must be forgotten when BI
        // goes, or the read would still offer qualities it no longer has.
        if (c.bi == "<none>") {
            EXPECT_EQ(r->insQuals(), nullptr);
        }
        EXPECT_EQ(quals(*r), c.quals);
        EXPECT_EQ(std::string(r->bases(), 4), "ACGT");
    }
}

TEST(UltimaReadFilter, ExtraSpace)
{
    UltimaReadFilter f("U");
    BamPtr bare = recordFromSam("a\t0\tc1\t1\t60\t4M\t*\t0\t0\tACGT\tIIII", {"c1"});
    BamPtr withBI = recordFromSam("a\t0\tc1\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\tBI:Z:IIII", {"c1"});
    // A text tag costs 2 bytes of name, 1 of type, one per base and a NUL, so 8 for four bases. BI
    // and BD make 16, a BI already present saves 8, and keep_oq adds 8 for OQ.
    EXPECT_EQ(f.extraSpace(nullptr, bare.get()), 16);
    EXPECT_EQ(f.extraSpace(nullptr, withBI.get()), 8);
    ASSERT_TRUE(f.parse("keep_oq=true"));
    EXPECT_EQ(f.extraSpace(nullptr, bare.get()), 24);
}

TEST(UltimaReadFilter, Parameters)
{
    // base and flags are the filter's state after parse, and they are checked after a failure as
    // well. The rows show the flag bits: 1 for keep_oq, 2 for use_oq, 8 for remove_oq and, from 14
    // = 2 + 4 + 8, 4 for remove_bi_bd. An unset flat_base_qual is -1, while an out-of-range one is
    // reported but leaves the nearest limit behind, 255 for 300 and 0 for -3.
    struct Case {
        const char* text;
        bool ok;
        const char* err;
        int32_t base;
        uint8_t flags;
    } cases[] = {
        {"flat_base_qual=0x10,keep_oq=TRUE", true, "", 16, 1},
        {"use_oq=true", true, "", -1, 14},
        {"use_oq=true,remove_oq=false,remove_bi_bd=false", true, "", -1, 2},
        {"keep_oq=true,keep_oq=false", true, "", -1, 0},
        {"flat_base_qual=300", false, "U: flat_base_qual val 300 is out of range [0, 255]\n", 255, 0},
        {"flat_base_qual=-3", false, "U: flat_base_qual val -3 is out of range [0, 255]\n", 0, 0},
        {"flat_base_qual=abc", false, "U: Invalid flat_base_qual value abc\n", -1, 0},
        {"keep_oq=maybe", false, "U: Unknown keep_oq val maybe\n", -1, 0},
        {"remove_oq=true", false, "U: remove_oq should be used with use_oq=true\n", -1, 8},
        {"use_oq=1", false, "U: Unknown use_oq val 1\n", -1, 0},
        {"quals=1", false, "U: Unknown option quals\n", -1, 0},
    };
    for (const Case& c : cases) {
        UltimaReadFilter f("U");
        CaptureStderr();
        EXPECT_EQ(f.parse(c.text), c.ok) << c.text;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.text;
        EXPECT_EQ(f.flat_base_qual, c.base) << c.text;
        EXPECT_EQ(f.flags, c.flags) << c.text;
    }
    CaptureStderr();
    // A failed parse must also surface at the factory, which returns null and no half-configured
    // filter.
    EXPECT_EQ(filterfix::makeFilter("UltimaReadFilter,flat_base_qual=300"), nullptr);
    GetCapturedStderr();

    CaptureStderr();
    // The help text uses whatever name it is given, here "UF", in place of the registered one.
    findReadFilterBuilder("UltimaReadFilter")->printHelp("UF");
    EXPECT_EQ(GetCapturedStderr(), "UF option:\n\n  --read_filter UF,flat_base_qual=INT,keep_oq=true/false\n"
                                   "\n  --read_filter UF,use_oq=true\n");
    // The filter can be found by name, yet the list requested with false leaves it out.
    const std::vector<std::string> visible = listReadFilters(false);
    EXPECT_EQ(std::find(visible.begin(), visible.end(), "UltimaReadFilter"), visible.end());
}

// Through the read source's steps on a file samtools wrote: the reserved room
// is used, and the result packs into a record samtools reads back.
TEST(UltimaReadFilter, ReadsFromABamFile)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("ultima");
    // Only read a has flow values. Read b goes through the same filter without them and must come
    // out with no BI tag.
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n"
                            "a\t0\tc1\t10\t60\t4M\t*\t0\t0\tAAAC\t????\ttp:B:c,0,-1,0,0\tRG:Z:g\n"
                            "b\t0\tc1\t20\t60\t4M\t*\t0\t0\tACGT\t????\tRG:Z:g\n";
    const std::string bam = samtoolsBam(dir, "flow.bam", sam);
    filterfix::FilteredBam run(bam, {"UltimaReadFilter,keep_oq=true"});
    ASSERT_EQ(run.reads.size(), 2u);
    // The cast gives null for any other kind of read, so it is asserted before a is used.
    auto* a = dynamic_cast<BAMRead*>(run.reads[0].get());
    ASSERT_TRUE(a);
    EXPECT_EQ(tagText(*a, "BI"), "DDDI");
    EXPECT_EQ(tagText(*a, "OQ"), "????");
    EXPECT_EQ(quals(*a), (std::vector<int>{35, 35, 35, 40}));
    auto* b = dynamic_cast<BAMRead*>(run.reads[1].get());
    EXPECT_EQ(tagText(*b, "BI"), "<none>");

    // toBam packs the filtered read into a separate record, which is then printed as SAM text.
    // Finding BI there shows that the appended tag belongs to the record itself and not just to
    // the read's cached view.
    bam1_t* out = bam1_init();
    a->toBam(out);
    std::vector<char> text(4096);
    const int n = bam1_text(out, text.data(), text.size(), 2, run.header->inputs[0]->header()->target_name,
                            run.header->inputs[0]->header()->n_targets);
    // Freed before the check, since the text has already been copied out; n is the number of
    // characters written.
    bam1_destroy(out);
    EXPECT_THAT(std::string(text.data(), n), HasSubstr("BI:Z:DDDI"));
}

} // namespace
