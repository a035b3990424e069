// Primer trimming of packed records, alone and by whole templates with the
// mates' fields made to agree afterwards.

#include "algo/primer/TrimPrimerAndFixmate.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/primer/TrimPrimer.h"
#include "algo/primer/TrimPrimerRawReadTransform.h"
#include "base/Exception.h"
#include "primer_fixture.h"
#include "readdata/BamHeader.h"

namespace {

using primerfix::SamRead;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Lets unique_ptr release records through bam1_destroy, the counterpart of the bam1_dup that makes
// them.
struct RecordDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
typedef std::unique_ptr<bam1_t, RecordDeleter> Record;

std::string cigarText(const bam1_t* b)
{
    return cigarToString(b->core.n_cigar, reinterpret_cast<const cigar_word_t*>(bam1_cigar(b)));
}

std::string tag(const bam1_t* b, const char t[2])
{
    const uint8_t* s = bam1_aux_find(b, t);
    return s && *s == 'Z' ? reinterpret_cast<const char*>(s + 1) : "<none>";
}

class TrimPrimerAndFixmateTest : public primerfix::PrimerTest {
protected:
    // The records of the reads, in file order.
    std::vector<Record> records(const std::vector<SamRead>& reads)
    {
        Inputs in;
        in.add(makeBam(reads));
        BamHeader header(in.handles, nullptr); // reads the header
        std::vector<Record> out;
        bam1_t* rec = nullptr;
        // readRecord fills the same record on each pass, so a copy is kept of each one and the
        // working record is freed after the loop.
        while (in.handles[0]->readRecord(rec) > 0)
            out.emplace_back(bam1_dup(rec));
        bam1_destroy(rec);
        return out;
    }

    // Follows the order parse, reference, init. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    std::unique_ptr<TrimPrimerRawReadTransform> transform(const std::string& params)
    {
        auto t = std::make_unique<TrimPrimerRawReadTransform>("R");
        EXPECT_TRUE(t->parse(("amplicon_table=" + tablePath + (params.empty() ? "" : "," + params)).c_str()));
        t->setReference(ref.get());
        EXPECT_TRUE(t->init());
        return t;
    }

    // Here the constructor takes the same parameter text and reports a failure by throwing.
    std::unique_ptr<TrimPrimerAndFixmate> fixmate(const std::string& params = "")
    {
        return std::make_unique<TrimPrimerAndFixmate>(
            ref.get(), ("amplicon_table=" + tablePath + (params.empty() ? "" : "," + params)).c_str());
    }

    // Runs one template through the holder; the kept count and flags.
    int applyTemplate(TrimPrimerAndFixmate& h, std::vector<Record>& recs, std::vector<uint8_t>& dropped)
    {
        std::vector<bam1_t*> ptrs;
        for (auto& r : recs)
            ptrs.push_back(r.get());
        // 9 is neither kept (0) nor dropped (1), so an entry that apply leaves unwritten shows up
        // in the comparison.
        dropped.assign(recs.size(), 9);
        return h.apply(ptrs.data(), static_cast<int>(ptrs.size()), dropped.data());
    }
};

// By default unmatched records are kept, and with clip=hard they are dropped; an explicit
// discard_unmatched overrides either. A kept primary becomes unmapped in place, while a kept
// secondary keeps its cigar and mapping quality.
TEST_F(TrimPrimerAndFixmateTest, UnmatchedRecords)
{
    SamRead m = single("m", 800, 50), s = single("s", 800, 50);
    s.flag = 0x100;
    struct Case {
        const char* params;
        bool kept;
    } cases[] = {{"", true}, {"clip=hard", false}, {"clip=hard,discard_unmatched=0", true}, {"discard_unmatched=1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        auto t = transform(c.params);
        auto recs = records({m, s});
        ASSERT_EQ(recs.size(), 2u);
        for (auto& r : recs) {
            // A shallow copy that shares the record's data, so only its core fields are usable
            // later. The cigar is saved as text for that reason.
            const bam1_t before = *r;
            const std::string cigar = cigarText(r.get());
            bam1_t* out = t->apply(r.get(), 0);
            EXPECT_EQ(out != nullptr, c.kept);
            if (!out)
                continue;
            EXPECT_EQ(out->core.pos, 800);
            if (out->core.flag & BAM_FSECONDARY) {
                EXPECT_EQ(cigarText(out), cigar);
                EXPECT_EQ(out->core.mapq, before.core.mapq);
            } else {
                EXPECT_TRUE(out->core.flag & BAM_FUNMAP);
                EXPECT_EQ(out->core.n_cigar, 0);
                EXPECT_EQ(out->core.mapq, 0);
                // Without a cigar the record spans one base, [800, 801), and its bin must agree
                // with that.
                EXPECT_EQ(out->end, 801);
                EXPECT_EQ(out->core.bin, bam_reg2bin(800, 801));
            }
        }
        // Counted whether kept or dropped, and the secondary counts too.
        EXPECT_EQ(t->trimmer().stats().unmatched, 2);
    }
}

TEST_F(TrimPrimerAndFixmateTest, MatchedRecordsAreSoftClippedByDefault)
{
    auto [f, r] = pair("p", 97, 300);
    auto t = transform("");
    auto recs = records({f, r});
    // The same pointer comes back: the record is trimmed in place.
    for (auto& rec : recs)
        ASSERT_EQ(t->apply(rec.get(), 0), rec.get());
    // The insert starts at 120, so 120 - 97 = 23 bases are clipped and the start moves by as many;
    // the end stays at 197.
    EXPECT_EQ(cigarText(recs[0].get()), "23S77M");
    EXPECT_EQ(recs[0]->core.pos, 120);
    EXPECT_EQ(recs[0]->end, 197);
    EXPECT_EQ(tag(recs[0].get(), "ZA"), "0");
    // The reverse read spans [200, 300) and loses the 20 bases past the insert end at 280.
    // Clipping its tail leaves the start at 200.
    EXPECT_EQ(cigarText(recs[1].get()), "80M20S");
}

TEST_F(TrimPrimerAndFixmateTest, UnmappedMateMovesToItsMappedMate)
{
    // The reverse mate lies wholly in the right primer.
    auto [f, r] = pair("p", 102, 299, 100, 19);
    // Both reads begin with the other's untrimmed cigar, so a stale MC would be noticed.
    f.tags = "MC:Z:19M";
    r.tags = "MC:Z:100M";
    auto recs = records({f, r});
    std::vector<uint8_t> dropped;
    auto h = fixmate();
    EXPECT_EQ(applyTemplate(*h, recs, dropped), 2);
    EXPECT_EQ(dropped, (std::vector<uint8_t>{0, 0}));
    const bam1_t* r1 = recs[0].get();
    const bam1_t* r2 = recs[1].get();
    // 120 - 102 = 18 bases clipped.
    EXPECT_EQ(cigarText(r1), "18S82M");
    EXPECT_TRUE(r2->core.flag & BAM_FUNMAP);
    EXPECT_EQ(r2->core.tid, 0);
    // The reverse mate was at [280, 299). With nothing left to align it takes the trimmed start of
    // its mate, 120 and not 102, so the mates must be trimmed before they are made to agree.
    EXPECT_EQ(r2->core.pos, 120);
    EXPECT_EQ(r2->end, 121);
    EXPECT_EQ(r2->core.bin, bam_reg2bin(120, 121));
    EXPECT_TRUE(r1->core.flag & BAM_FMUNMAP);
    EXPECT_FALSE(r2->core.flag & BAM_FMUNMAP);
    EXPECT_EQ(r1->core.mpos, 120);
    EXPECT_EQ(r2->core.mpos, 120);
    EXPECT_EQ(r1->core.isize, 0);
    EXPECT_EQ(r2->core.isize, 0);
    // An unmapped mate has no cigar to quote, so the tag goes away; the unmapped read still quotes
    // its mapped mate.
    EXPECT_EQ(tag(r1, "MC"), "<none>");
    EXPECT_EQ(tag(r2, "MC"), "18S82M");
}

TEST_F(TrimPrimerAndFixmateTest, SupplementaryTakesItsPrimaryMateFields)
{
    auto [f, r] = pair("p", 97, 300);
    f.tags = "MC:Z:100M";
    r.tags = "MC:Z:100M";
    SamRead sup = single("p", 300, 40);
    sup.contig = "chr2";
    // Paired, first of the pair, supplementary, mate on the reverse strand. The 0x40 links it to
    // f, the primary whose mate fields it has to take.
    sup.flag = 0x1 | 0x40 | 0x800 | 0x20;
    sup.mate = "chr1";
    sup.mpos = 200;
    sup.isize = 0;
    auto recs = records({f, r, sup});
    ASSERT_EQ(recs.size(), 3u);
    std::vector<uint8_t> dropped;
    auto h = fixmate();
    EXPECT_EQ(applyTemplate(*h, recs, dropped), 3);
    const bam1_t* r1 = recs[0].get();
    const bam1_t* r2 = recs[1].get();
    const bam1_t* s = recs[2].get();
    ASSERT_TRUE(s->core.flag & BAM_FSUPPLEMENTARY);
    EXPECT_EQ(r1->core.pos, 120);
    // Still 200, because the reverse mate was clipped at its far end only.
    EXPECT_EQ(r1->core.mpos, 200);
    EXPECT_EQ(r2->core.mpos, 120);
    // 5' ends 120 and 279.
    EXPECT_EQ(r1->core.isize, 160);
    // 279 - 120 + 1 = 160, negative for the rightmost read.
    EXPECT_EQ(r2->core.isize, -160);
    EXPECT_EQ(tag(r1, "MC"), "80M20S");
    EXPECT_EQ(tag(r2, "MC"), "23S77M");
    EXPECT_EQ(s->core.mtid, r1->core.mtid);
    EXPECT_EQ(s->core.mpos, r1->core.mpos);
    // It came in with 0 and now has 160, though its own position and cigar are untouched.
    EXPECT_EQ(s->core.isize, r1->core.isize);
    EXPECT_EQ(s->core.pos, 300);
    EXPECT_EQ(cigarText(s), "40M");
}

TEST_F(TrimPrimerAndFixmateTest, LoneRecordKeepsItsMateFieldsAndDroppedOnesStay)
{
    auto [f, r] = pair("p", 97, 300);
    auto recs = records({f});
    std::vector<uint8_t> dropped;
    auto h = fixmate();
    EXPECT_EQ(applyTemplate(*h, recs, dropped), 1);
    EXPECT_EQ(cigarText(recs[0].get()), "23S77M");
    // With no mate in the template, the position and the insert size of 203 (300 - 97) stay as
    // read, even though this record's own start moved to 120.
    EXPECT_EQ(recs[0]->core.mpos, 200);
    EXPECT_EQ(recs[0]->core.isize, 203);

    // A mate dropped by clip=hard still counts for its mate's fields.
    SamRead far = single("q", 800, 50);
    // Second of the pair and reverse. At 800 it matches no amplicon, so clip=hard drops it.
    far.flag = 0x1 | 0x80 | 0x10;
    far.mate = "=";
    far.mpos = 97;
    auto [g, unused] = pair("q", 97, 300);
    auto two = records({g, far});
    auto hard = fixmate("clip=hard");
    EXPECT_EQ(applyTemplate(*hard, two, dropped), 1);
    EXPECT_EQ(dropped, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(two[0]->core.mpos, 800);
    // The dropped record is updated as well, with its mate's trimmed start.
    EXPECT_EQ(two[1]->core.mpos, 120);
}

TEST_F(TrimPrimerAndFixmateTest, ClonesAndConstructionFailures)
{
    auto h = fixmate();
    auto [f, r] = pair("p", 97, 300);
    {
        // The copy is destroyed at the end of this block, before the original's counters are read.
        // The original trimmed nothing itself, so the 2 it shows are the copy's two records.
        std::unique_ptr<TrimPrimerAndFixmate> copy(h->clone(1));
        auto recs = records({f, r});
        std::vector<uint8_t> dropped;
        EXPECT_EQ(applyTemplate(*copy, recs, dropped), 2);
    }
    EXPECT_EQ(h->transform().trimmer().stats().perAmplicon[0].matchBoth, 2);

    // Two stages fail with different messages: rejected parameters say create, while good
    // parameters naming an absent table say initialize. Stderr is captured just to keep the
    // expected complaints out of the test log.
    CaptureStderr();
    try {
        TrimPrimerAndFixmate bad(ref.get(), "align_tol=500");
        ADD_FAILURE() << "made";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to create TrimPrimerAndFixmate"), std::string::npos);
    }
    try {
        TrimPrimerAndFixmate bad(ref.get(), ("amplicon_table=" + dir.file("none")).c_str());
        ADD_FAILURE() << "made";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to initialize TrimPrimerAndFixmate"), std::string::npos);
    }
    GetCapturedStderr();
}

} // namespace
