// Matching reads to amplicons and trimming their primers, through the read
// transform as the read source runs it.

#include "algo/primer/TrimPrimer.h"

#include <gtest/gtest.h>

#include "algo/primer/TrimPrimerReadTransform.h"
#include "primer_fixture.h"

namespace {

using primerfix::findRead;
using primerfix::quals;
using primerfix::SamRead;
using primerfix::tagText;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Bases a CIGAR text reads.
int queryLength(const std::string& cigar)
{
    int n = 0;
    std::string num;
    for (char ch : cigar) {
        // Digits gather in num until an operation letter ends them. The cast is needed because
        // isdigit is undefined for negative char values.
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            num += ch;
            continue;
        }
        // D, N, H and P take no bases from the read: 10M1D90M gives 100, and 5H95M gives 95.
        if (ch == 'M' || ch == 'I' || ch == 'S' || ch == '=' || ch == 'X')
            n += std::stoi(num);
        // Cleared after skipped operations as well; otherwise the 1 of 1D90M would join the next
        // length and make it 190.
        num.clear();
    }
    return n;
}

// The tests share one small table of amplicons and send hand-made reads through the transform.
// Expected numbers follow from its 0-based spans, such as amplicon 0 at [100, 300) with insert
// [120, 280).
class TrimPrimerTest : public primerfix::PrimerTest {
protected:
    TrimPrimer& trimmer(filterfix::FilteredBam& run)
    {
        // The cast is unchecked, so the first filter of the run must be the trimming transform.
        // The reference is good only while the run exists.
        return static_cast<TrimPrimerReadTransform&>(*run.filters[0]).trimmer();
    }
};

TEST_F(TrimPrimerTest, FacingPairIsTaggedAndItsPrimerQualitiesMasked)
{
    auto [f, r] = pair("p", 102, 299);
    f.tags = "ZA:Z:old"; // replaced, not repeated
    auto run = this->run({f, r}, "");
    ASSERT_EQ(run->reads.size(), 2u);
    for (int bit : {0x40, 0x80}) {
        auto* read = const_cast<BAMRead*>(findRead(*run, "p", bit));
        ASSERT_TRUE(read);
        EXPECT_EQ(tagText(read, "ZA"), "0");
        EXPECT_EQ(read->cigarString(), "100M");
        EXPECT_EQ(read->tid, 0);
        // Counts the ZA fields one by one, because looking the tag up by name would not show a
        // second copy.
        int za = 0;
        std::vector<const uint8_t*> fields;
        bam1_aux_list(&read->bam, fields);
        for (const uint8_t* p : fields)
            za += p[0] == 'Z' && p[1] == 'A';
        EXPECT_EQ(za, 1);
    }
    // Forward mate [102, 202): 18 primer bases; reverse [199, 299): 19.
    auto* fw = const_cast<BAMRead*>(findRead(*run, "p", 0x40));
    // The insert starts at 120, so 120 - 102 = 18 bases are masked; '!' is quality 0.
    EXPECT_EQ(quals(fw), std::string(18, '!') + std::string(82, 'I'));
    EXPECT_EQ(fw->pos, 102u);
    auto* rv = const_cast<BAMRead*>(findRead(*run, "p", 0x80));
    // The insert ends at 280, so the reverse mate has 299 - 280 = 19 primer bases at its right
    // end.
    EXPECT_EQ(quals(rv), std::string(81, 'I') + std::string(19, '!'));
    EXPECT_EQ(trimmer(*run).stats().perAmplicon[0].matchBoth, 2);
}

TEST_F(TrimPrimerTest, SoftAndHardClipsCutTheLeftPrimer)
{
    const std::string bi(100, 'B');
    // The '#' part covers exactly the bases to be cut, so a text trimmed at the wrong end or by
    // the wrong length would differ.
    const std::string oq = std::string(23, '#') + std::string(77, 'O');
    struct Case {
        const char* params;
        const char* cigar;
        int len;
    } cases[] = {{"clip=soft", "23S77M", 100}, {"clip=hard", "23H77M", 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // The forward mate starts 3 bases before the amplicon. These go together with the 20
        // primer bases, which makes 23.
        auto [f, r] = pair("p", 97, 300);
        f.tags = "NM:i:0\tMD:Z:100\tBI:Z:" + bi + "\tBD:Z:" + bi + "\tOQ:Z:" + oq;
        auto run = this->run({f, r}, c.params);
        auto* fw = const_cast<BAMRead*>(findRead(*run, "p", 0x40));
        ASSERT_TRUE(fw);
        EXPECT_EQ(fw->cigarString(), c.cigar);
        EXPECT_EQ(fw->pos, 120u);
        EXPECT_EQ(fw->end, 197u);
        EXPECT_EQ(fw->len, c.len);
        // Soft clipping keeps the whole sequence (offset 0), while hard clipping drops its first
        // 23 bases.
        EXPECT_EQ(std::string(fw->bases(), static_cast<size_t>(fw->len)), f.seq.substr(100 - static_cast<size_t>(c.len)));
        EXPECT_EQ(tagText(fw, "NM"), "<none>");
        // NM and MD describe the alignment before clipping, so they are removed.
        EXPECT_EQ(bam1_aux_find(&fw->bam, "NM"), nullptr);
        EXPECT_EQ(bam1_aux_find(&fw->bam, "MD"), nullptr);
        EXPECT_EQ(tagText(fw, "OQ").size(), static_cast<size_t>(c.len));
        EXPECT_EQ(tagText(fw, "OQ"), oq.substr(100 - static_cast<size_t>(c.len)));
        EXPECT_EQ(tagText(fw, "BI").size(), static_cast<size_t>(c.len));
        // Mate fields stay.
        EXPECT_EQ(fw->mpos, 200u);
        // The template length is still 300 - 97, although the forward mate now starts at 120.
        EXPECT_EQ(fw->isize, 203);
        // The reverse mate ends at pcrEnd: its right primer goes.
        auto* rv = findRead(*run, "p", 0x80);
        ASSERT_TRUE(rv);
        EXPECT_EQ(rv->cigarString(), c.len == 100 ? "80M20S" : "80M20H");
        EXPECT_EQ(rv->pos, 200u);
        // The mate position is also the one from before trimming.
        EXPECT_EQ(rv->mpos, 97u);
    }
}

TEST_F(TrimPrimerTest, CigarCases)
{
    // Trimming runs up to reference position 120, and the CIGAR decides how many read bases that
    // takes. With 10M2I88M from 104 it is 10 + 2 + 6 = 18. An old soft clip is added (5 + 15 =
    // 20S), while an old hard clip is not (15H, not 20H).
    struct Case {
        const char* name;
        int start;      // forward mate
        std::string cigar;
        const char* params;
        const char* expectCigar;
        uint32_t expectPos;
        bool unmapped;
    } cases[] = {
        // 15 primer bases after a deletion: position + 10 + 1 + 5.
        {"deletion in primer", 104, "10M1D90M", "clip=soft", "15S85M", 120, false},
        {"insertion in primer", 104, "10M2I88M", "clip=soft", "18S82M", 120, false},
        {"soft clip kept and grown", 105, "5S95M", "clip=soft", "20S80M", 120, false},
        {"hard clip dropped when trimmed", 105, "5H95M", "clip=hard", "15H80M", 120, false},
        {"all primer, soft", 100, "20M", "clip=soft", "", 100, true},
        {"all primer, hard", 100, "20M", "clip=hard", "", 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [f, r] = pair("p", c.start, 300);
        f.cigar = c.cigar;
        // The sequence from pair fits a plain match, so it is rebuilt to the length the new CIGAR
        // reads.
        f.seq = bases(c.start, queryLength(c.cigar));
        f.tags = "NM:i:1";
        auto run = this->run({f, r}, c.params);
        const BAMRead* fw = findRead(*run, "p", 0x40);
        ASSERT_TRUE(fw);
        EXPECT_EQ(fw->pos, c.expectPos);
        EXPECT_EQ(bool(fw->flag & BAM_FUNMAP), c.unmapped);
        if (c.unmapped) {
            // A read that is all primer stays in the output as unmapped, with its CIGAR, mapping
            // quality and proper-pair flag reset.
            EXPECT_EQ(fw->n_cigar, 0);
            EXPECT_EQ(fw->mapq, 0);
            EXPECT_FALSE(fw->flag & BAM_FPROPER_PAIR);
            // An unmapped read is treated as one base long, and its bin is computed from the same
            // span so that indexing stays consistent.
            EXPECT_EQ(fw->end, c.expectPos + 1);
            EXPECT_EQ(fw->bam.core.bin, bam_reg2bin(c.expectPos, c.expectPos + 1));
            // The amplicon was found before the alignment was removed, so the tag is still there.
            EXPECT_EQ(tagText(fw, "ZA"), "0");
        } else {
            EXPECT_EQ(fw->cigarString(), c.expectCigar);
        }
    }
}

TEST_F(TrimPrimerTest, AllPrimerReadUnderLowBqLosesAllQualities)
{
    auto [f, r] = pair("p", 100, 300, 20);
    auto run = this->run({f, r}, "trim_base_qual=2");
    auto* fw = const_cast<BAMRead*>(findRead(*run, "p", 0x40));
    ASSERT_TRUE(fw);
    // The read covers [100, 120), all primer. Unlike clipping, masking leaves it mapped with its
    // CIGAR intact.
    EXPECT_EQ(quals(fw), std::string(20, '#'));
    EXPECT_EQ(fw->cigarString(), "20M");
}

TEST_F(TrimPrimerTest, ReadsThatAreNotExaminedAreSkipped)
{
    // Unmapped, secondary and supplementary reads are skipped before matching, but they count as
    // unmatched too and share their fate: dropped by default, kept with discard_unmatched=0.
    SamRead un = single("un", 150, 50), sec = single("sec", 150, 50), sup = single("sup", 150, 50);
    un.flag = 0x4;
    un.cigar = "*";
    sec.flag = 0x100;
    sup.flag = 0x800;
    for (const char* params : {"", "discard_unmatched=0"}) {
        SCOPED_TRACE(params);
        auto run = this->run({un, sec, sup}, params);
        const AmpliconStats& s = trimmer(*run).stats();
        EXPECT_EQ(s.skipped, 3);
        EXPECT_EQ(s.unmatched, 3);
        EXPECT_EQ(run->reads.size(), *params ? 3u : 0u);
        for (const auto& read : run->reads)
            EXPECT_EQ(tagText(dynamic_cast<const BAMRead*>(read.get()), "ZA"), "<none>");
    }
}

TEST_F(TrimPrimerTest, EqualDistancesGoToTheFirstInTheIndex)
{
    // Amplicon 3 is [1500, 1700) and amplicon 4 is [1502, 1698), so both ends are 1 base away from
    // either one.
    auto [f, r] = pair("p", 1501, 1699);
    auto run = this->run({f, r}, "");
    EXPECT_EQ(tagText(findRead(*run, "p", 0x40), "ZA"), "3");
    EXPECT_EQ(tagText(findRead(*run, "p", 0x80), "ZA"), "3");
}

TEST_F(TrimPrimerTest, MateOnAnotherContigMatchesByItsOwnEndOnlyOnRequest)
{
    SamRead f = single("x", 101, 100);
    f.flag = 0x1 | 0x40;
    f.mate = "chr2";
    f.mpos = 50;
    f.isize = 0;
    // With mates on different contigs there is no fragment to match, and the default mode drops
    // the read.
    EXPECT_TRUE(run({f}, "")->reads.empty());
    auto run = this->run({f}, "match_mode=0,clip=soft");
    const BAMRead* read = findRead(*run, "x", 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(tagText(read, "ZA"), "0");
    // The read starts at 101, so 120 - 101 = 19 bases are clipped.
    EXPECT_EQ(read->cigarString(), "19S81M");
    EXPECT_EQ(read->pos, 120u);
    EXPECT_EQ(trimmer(*run).stats().perAmplicon[0].matchStart, 1);
}

TEST_F(TrimPrimerTest, UnpairedEndsMatchingTwoAmplicons)
{
    // Starts at amplicon 5's start, ends at amplicon 6's end.
    const SamRead s = single("u", 1801, 157);
    struct Case {
        const char* params;
        // Amplicon 5 has its insert at [1815, 1885) and the read covers [1801, 1958): 14 bases go
        // on the left and 73 on the right. With trim_mode=0 the right side stays, leaving 14S143M.
        const char* cigar;
    } cases[] = {{"match_mode=0,clip=soft", "14S70M73S"}, {"match_mode=0,trim_mode=0,clip=soft", "14S143M"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        auto run = this->run({s}, c.params);
        const BAMRead* read = findRead(*run, "u", 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(tagText(read, "ZA"), "5");
        EXPECT_EQ(read->cigarString(), c.cigar);
        const AmpliconStats& st = trimmer(*run).stats();
        EXPECT_EQ(st.perAmplicon[5].totalMatches, 1);
        EXPECT_EQ(st.perAmplicon[5].matchStart, 1);
        EXPECT_EQ(st.perAmplicon[6].totalMatches, 0);
        // The key holds the amplicon at the read's start and then the one at its end. Amplicon 6
        // gets no count of its own.
        EXPECT_EQ(st.crossMatched.at({5, 6}), 1);
    }
    // Fragment matching only: unmatched, yet counted by its ends.
    auto run = this->run({s}, "");
    EXPECT_TRUE(run->reads.empty());
    EXPECT_EQ(trimmer(*run).stats().unmatched, 1);
    EXPECT_EQ(trimmer(*run).stats().perAmplicon[5].totalMatches, 1);
}

TEST_F(TrimPrimerTest, UnpairedEndAloneCountsMatchEnd)
{
    const SamRead s = single("u", 1600, 98); // ends at 1698: amplicon 4's end, 2 off 3's
    auto run = this->run({s}, "match_mode=0");
    const BAMRead* read = findRead(*run, "u", 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(tagText(read, "ZA"), "4");
    // The start at 1600 is 98 bases or more from the nearest amplicon start, so the end alone
    // decides.
    EXPECT_EQ(trimmer(*run).stats().perAmplicon[4].matchEnd, 1);
    EXPECT_EQ(trimmer(*run).stats().perAmplicon[4].matchStart, 0);
}

TEST_F(TrimPrimerTest, SoftClippedPrimerIsReanchored)
{
    // 5 adapter bases, amplicon 2's 25-base left primer and 2 inserted bases
    // clipped before an alignment at the insert start; the end is 2 bases
    // short of pcrEnd.
    SamRead s = single("u", 1025, 173);
    // 5 + 25 + 2 = 32 clipped bases, followed by an alignment covering [1025, 1198).
    s.cigar = "32S173M";
    s.seq = "TTTTT" + bases(1000, 25) + "GG" + bases(1025, 173);
    auto run = this->run({s}, "");
    auto* read = const_cast<BAMRead*>(findRead(*run, "u", 0));
    ASSERT_TRUE(read);
    EXPECT_EQ(tagText(read, "ZA"), "2");
    // The primer ends 2 bases before the alignment: 30 bases masked, not 32.
    EXPECT_EQ(quals(read), std::string(30, '!') + std::string(157, 'I') + std::string(18, '!'));
    // The insert start moves from 1025 to 1023 to account for the two extra bases. On the right,
    // 1198 - 1180 = 18 bases are masked.
    EXPECT_EQ(trimmer(*run).bestCandidate().insertStart, 1023u);

    // Without the search in the clipped bases, the alignment start at 1025 is 25 from the amplicon
    // start, beyond the tolerance of 5.
    EXPECT_TRUE(this->run({s}, "advanced_match=0")->reads.empty());

    // The alignment dump: side, distance, read, CIGAR of the primer on the
    // clipped bases, offset and covered length, then the primer under them.
    g_dbgAmpliconSw = 1;
    CaptureStderr();
    this->run({s}, "");
    const std::string dump = GetCapturedStderr();
    g_dbgAmpliconSw = 0;
    // The distance 25 is 1025 - 1000, and the offset 5 steps over the adapter bases.
    EXPECT_EQ(dump, "L 25\tu new cigar 25M wr1 5 match len 25\n     " + bases(1000, 25) + "\n");
    // Clipped bases that are no primer do not anchor.
    s.seq = std::string(32, 'N') + bases(1025, 173);
    EXPECT_TRUE(this->run({s}, "")->reads.empty());
}

TEST_F(TrimPrimerTest, ClonesAddTheirCountsToTheMainObject)
{
    auto [f, r] = pair("p", 102, 299);
    const std::string bam = makeBam({f, r, single("u", 1900, 50)});
    // No filters are given, so these are the untouched input reads, used again for each clone.
    filterfix::FilteredBam master(bam, {}, ref.get());
    TrimPrimer main("T");
    ASSERT_TRUE(main.parse(("amplicon_table=" + tablePath).c_str()));
    // The main object is prepared before cloning; the clones are neither parsed nor initialised
    // themselves.
    ASSERT_TRUE(main.init(ref.get()));
    for (int t = 0; t < 2; ++t) {
        std::unique_ptr<TrimPrimer> copy(main.clone(t));
        EXPECT_TRUE(copy->isClone());
        for (const auto& read : master.reads) {
            Read* out = copy->apply(read.get());
            // apply may return the read it was given, which master still owns, or another pointer
            // that the caller must delete; deleting null does nothing.
            if (out != read.get())
                delete out;
        }
        // The clone is still alive here, so the main object holds just the counts of earlier
        // clones: 0, then 2. They are added when the clone is destroyed at the end of the loop
        // body.
        EXPECT_EQ(main.stats().perAmplicon[0].totalMatches, 2 * t);
    }
    EXPECT_EQ(main.stats().perAmplicon[0].totalMatches, 4);
    EXPECT_EQ(main.stats().perAmplicon[0].matchBoth, 4);
    // The unpaired read at 1900 matches no amplicon and is counted once by each clone.
    EXPECT_EQ(main.stats().unmatched, 2);
}

} // namespace
