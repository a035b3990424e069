// Consensus of read clips: clip sequences, alignment counts and the
// per-position vote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/sv/SvConsensus.h"
#include "sv_reads_fixture.h"

using svtest::randomBases;

namespace {

// The range is half-open and counts on the bases as stored: 10 to 14 takes four bases. Setting
// reversed does not move the range; it only affects how the cut bases are read.
ConsensusClip clipOf(Read* read, int32_t start, int32_t end, bool reversed = false)
{
    ConsensusClip c;
    c.rc.read = read;
    c.rc.qstart = start;
    c.rc.qstop = end;
    c.reversed = reversed;
    return c;
}

// A clip over the whole read with a given alignment to the consensus.
ConsensusClip aligned(Read* read, const std::string& cigar, int32_t anchor, bool reversed = false)
{
    // The CIGAR and anchor are set by hand, so the vote can be tested without depending on what
    // the aligner would choose.
    ConsensusClip c = clipOf(read, 0, read->len, reversed);
    c.cigar = parseCigar(cigar);
    c.anchorStart = anchor;
    return c;
}

std::string capture(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(SvConsensus, ClipSequenceAndComplement)
{
    svtest::Reads reads;
    Read* r = reads.add("r", "GGGGGGGGGGAACCGGGGGGGGGGGG");
    // Filled beforehand to show that clipSequence replaces the output and does not append to it.
    std::string out = "stale";
    ConsensusClip fwd = clipOf(r, 10, 14);
    clipSequence(fwd, out);
    EXPECT_EQ(out, "AACC");
    ConsensusClip rev = clipOf(r, 10, 14, true);
    clipSequence(rev, out);
    EXPECT_EQ(out, "GGTT");
    // A stop before the start counts as an empty clip, and the result of the previous call must be
    // cleared.
    ConsensusClip empty = clipOf(r, 20, 15, true);
    clipSequence(empty, out);
    EXPECT_EQ(out, "");

    std::string s = "acgtNDx";
    reverseComplement(s);
    // Lower case is complemented into upper case, and any letter other than A, C, G and T becomes
    // N: the last three letters, N, D and x, give the leading NNN.
    EXPECT_EQ(s, "NNNACGT");
}

TEST(SvConsensus, AlignmentCounts)
{
    // 3S 20M 2D 20M 1S: the clip overhangs both ends of the consensus.
    const std::string cons = randomBases(42, 11);
    // Leaving out consensus bases 20 and 21 makes the deletion, while the three bases in front and
    // the one behind have nothing to align to.
    const std::string seq = "GTC" + cons.substr(0, 20) + cons.substr(22, 20) + "A";
    svtest::Reads reads;
    ConsensusClip c = clipOf(reads.add("r", seq), 0, static_cast<int32_t>(seq.size()));
    alignToConsensus(cons, c, false, SMITHWATERMAN::SW_MODE_CLIP);
    EXPECT_EQ(cigarOpsToString(c.cigar), "3S20M2D20M1S");
    EXPECT_EQ(c.anchorStart, 0);
    EXPECT_EQ(c.anchorEnd, 42);
    EXPECT_EQ(c.nMatch, 40);
    EXPECT_EQ(c.nMismatch, 0);
    // The soft-clipped overhangs count as gaps beside the deletion: three gaps with 3 + 2 + 1 = 6
    // bases in total, the longest being the overhang of 3.
    EXPECT_EQ(c.nGap, 3);
    EXPECT_EQ(c.nExt, 6);
    EXPECT_EQ(c.maxGap, 3);

    // A second alignment starts from zero; an empty clip aligns to nothing.
    alignToConsensus(cons, c, false, SMITHWATERMAN::SW_MODE_CLIP);
    EXPECT_EQ(c.nMatch, 40);
    // Equal start and stop give an empty sequence, which must leave the CIGAR and the counts
    // empty.
    ConsensusClip none = clipOf(reads.add("e", "ACGT"), 3, 3);
    alignToConsensus(cons, none, false, SMITHWATERMAN::SW_MODE_CLIP);
    EXPECT_TRUE(none.cigar.empty());
    EXPECT_EQ(none.nMatch + none.nGap, 0);
}

TEST(SvConsensus, Votes)
{
    struct Case {
        const char* name;
        std::string consensus;
        std::vector<std::pair<std::string, std::string>> clips; // sequence, CIGAR (anchored at 0)
        std::string expected;
    };
    // The clips vote at each consensus position with a string: a base, an empty string for a
    // deletion, or inserted bases joined to the base after them. ACTGT with 2M1I2M votes TG at
    // position 2. On a tie the string that sorts first wins, so A beats C and the empty string
    // beats both; the old consensus base has no vote. An insertion after the last base has no
    // position to attach to and is lost.
    const std::vector<Case> cases = {
        {"agreeing clip", "ACGT", {{"ACGT", "4M"}}, "ACGT"},
        {"majority", "ACGT", {{"ACCT", "4M"}, {"ACCT", "4M"}, {"ACGT", "4M"}}, "ACCT"},
        {"tie goes to the first key", "ACGT", {{"ACCT", "4M"}, {"ACAT", "4M"}}, "ACAT"},
        {"empty allele wins a tie", "ACGT", {{"ACT", "2M1D1M"}, {"ACAT", "4M"}}, "ACT"},
        // Inserted bases go before the base that follows them.
        {"insertion", "ACGT", {{"ACTGT", "2M1I2M"}}, "ACTGT"},
        {"insertion over a deletion", "ACGT", {{"ATGT", "1M1I1D2M"}}, "ATGT"},
        {"uncovered position keeps its base", "ACGTAC", {{"ACG", "3M"}}, "ACGTAC"},
        {"trailing insertion dropped", "ACGT", {{"ACGTT", "4M1I"}}, "ACGT"},
    };
    for (const Case& k : cases) {
        svtest::Reads reads;
        std::vector<ConsensusClip> clips;
        for (const auto& [seq, cigar] : k.clips)
            clips.push_back(aligned(reads.add("r", seq), cigar, 0));
        std::string cons = k.consensus;
        // The return value must be true exactly when the sequence changed, since refinement uses
        // it to decide whether to go on.
        EXPECT_EQ(updateConsensus(cons, clips, false), k.expected != k.consensus) << k.name;
        EXPECT_EQ(cons, k.expected) << k.name;
    }
}

TEST(SvConsensus, ReversedClipVotesItsReverseComplement)
{
    svtest::Reads reads;
    // Stored bases ACAGT: as a reversed clip the sequence is ACTGT.
    std::vector<ConsensusClip> clips = {aligned(reads.add("r", "ACAGT"), "2M1I2M", 0, true)};
    std::string cons = "ACGT";
    // The CIGAR describes the clip after reversal, so its inserted base is the T of ACTGT. Voting
    // with the stored bases would have given ACAGT.
    EXPECT_TRUE(updateConsensus(cons, clips, false));
    EXPECT_EQ(cons, "ACTGT");
}

TEST(SvConsensus, VoteTrace)
{
    svtest::Reads reads;
    std::vector<ConsensusClip> same = {aligned(reads.add("r", "ACGT"), "4M", 0)};
    std::string cons = "ACGT";
    EXPECT_EQ(capture([&] { updateConsensus(cons, same, true); }),
              "\nChanged:\nnewConsensus len=4 : ACGT no change\n");

    std::vector<ConsensusClip> two = {aligned(reads.add("a", "ACCT"), "4M", 0),
                                      aligned(reads.add("b", "ACCT"), "4M", 0),
                                      aligned(reads.add("c", "ACGT"), "4M", 0)};
    // Only positions where the clips disagree are listed. At position 2 the votes were two for C
    // and one for G, with a star on the winner, followed by the change from G to C.
    EXPECT_EQ(capture([&] { updateConsensus(cons, two, true); }),
              "2/C*(2)/G(1) \nChanged:2:G->C \nnewConsensus len=4 : ACCT update\n");
}

TEST(SvConsensus, RefinementRecoversTheVariant)
{
    // Seeded with the reference, five reads with a 30-base insertion and one
    // without pull the consensus to the insertion.
    const std::string left = randomBases(200, 3), right = randomBases(200, 4), ins = randomBases(30, 5);
    svtest::Reads reads;
    std::vector<ConsensusClip> clips;
    // Five votes against one carry each position of the insertion, although the consensus starts
    // out equal to the minority read.
    for (int i = 0; i < 5; ++i) {
        const std::string s = left + ins + right;
        clips.push_back(clipOf(reads.add("i" + std::to_string(i), s), 0, static_cast<int32_t>(s.size())));
    }
    const std::string plain = left + right;
    clips.push_back(clipOf(reads.add("p", plain), 0, static_cast<int32_t>(plain.size())));
    std::string cons = plain;
    const std::string trace = capture([&] { refineConsensus(cons, clips, 2); });
    EXPECT_EQ(cons, left + ins + right);
    EXPECT_NE(trace.find("align/update consensus iter 1 "), std::string::npos);
    // No round 2 in the trace means that refinement ended because the consensus had settled, well
    // before the limit on rounds tested below.
    EXPECT_EQ(trace.find("align/update consensus iter 2 "), std::string::npos);
}

TEST(SvConsensus, RefinementStopsAfterFiveUpdates)
{
    // Clips that keep moving the consensus in every round.
    svtest::Reads reads;
    std::vector<ConsensusClip> clips;
    for (const char* s : {"TGCGGTAGAACGATA", "TGAACGTCCGA", "TGCTAA", "TCGCGCAGGGAA", "TGCGTAA"})
        clips.push_back(clipOf(reads.add("r", s), 0, static_cast<int32_t>(std::string(s).size())));
    std::string cons = "TGCGTAGAA";
    const std::string trace = capture([&] { refineConsensus(cons, clips, 2); });
    // Both searches step one character past each hit, so the same match is not found twice.
    size_t rounds = 0, updates = 0;
    for (size_t at = 0; (at = trace.find("align/update consensus iter", at)) != std::string::npos; ++at)
        ++rounds;
    for (size_t at = 0; (at = trace.find(" update\n", at)) != std::string::npos; ++at)
        ++updates;
    EXPECT_EQ(rounds, 5u);
    EXPECT_EQ(updates, 5u);
    // Another round would still change it.
    for (ConsensusClip& c : clips)
        alignToConsensus(cons, c, false, SMITHWATERMAN::SW_MODE_CLIP);
    // The clips are first realigned to the final consensus, as their alignments belong to the one
    // before it. A change is still reported, which proves that the limit of five ended the loop
    // and not a stable result.
    EXPECT_TRUE(updateConsensus(cons, clips, false));
}

TEST(SvConsensus, IdenticalSequenceAlignsAsTheEngineDoes)
{
    // A clip equal to the consensus is aligned without the engine; the
    // result is the engine's, in both modes the callers use.
    const std::string cons = randomBases(500, 17);
    svtest::Reads reads;
    // The shortcut must agree with the engine in clip mode and in global mode alike, so offset,
    // CIGAR and counts are compared in each.
    for (int32_t mode : {SMITHWATERMAN::SW_MODE_CLIP, SMITHWATERMAN::SW_MODE_GLOBAL}) {
        ConsensusClip c = clipOf(reads.add("r", cons), 0, 500);
        alignToConsensus(cons, c, false, mode);
        Cigar engine;
        SMITHWATERMAN::SWResult result;
        result.cigar = &engine;
        result.reset();
        // Calls the engine directly with the same scoring parameters, which gives the reference
        // result for the comparison below.
        SMITHWATERMAN::SWPairwiseAlignment(mode).align(result, cons.data(), 500, cons.data(), 500,
                                                       &CONSENSUS_SW_PARAMETERS);
        EXPECT_EQ(cigarOpsToString(c.cigar), cigarOpsToString(engine)) << mode;
        EXPECT_EQ(c.anchorStart, result.offset);
        EXPECT_EQ(c.anchorEnd, 500);
        EXPECT_EQ(c.nMatch, 500);
        EXPECT_EQ(c.maxGap, 0);
    }
}

// Words are 8 letters long, so the 16-letter consensus has 16 - 8 + 1 = 9. A diagonal is the
// consensus position minus the sequence position: with two letters put in front, word 0 of the
// consensus sits at 2 in the sequence, on diagonal -2.
TEST(SvConsensus, WordsOnDiagonals)
{
    // Consensus words at 0 (ACGTACGT), 4 (ACGTTTTT)...; sequence words are
    // found only on the diagonals asked for.
    const ConsensusWords words("ACGTACGTTTTTGGGG");
    struct Case {
        const char* name;
        std::string seq;
        int64_t lo, hi;
        int64_t inBand;
        int64_t width;
        int64_t inWindow;
    };
    // inBand counts words on diagonals lo to hi, while inWindow looks for the best window of the
    // given width wherever it lies. ACGTACGTACGT holds the first consensus word at 0 and at 4, on
    // diagonals 0 and -4, so width 4 covers both and width 3 only one. Nine Ns make two words, and
    // both count as found.
    const std::vector<Case> cases = {
        {"same place", "ACGTACGTTTTTGGGG", 0, 0, 9, 0, 9},
        {"shifted by two", "GGACGTACGTTTTTGGGG", -2, -2, 9, 0, 9},
        {"outside the band", "GGACGTACGTTTTTGGGG", 0, 5, 0, 0, 9},
        {"two diagonals in one window", "ACGTACGTACGT", -4, 4, 2, 4, 2},
        {"window too narrow for both", "ACGTACGTACGT", -4, 4, 2, 3, 1},
        {"other letters count as found", "NNNNNNNNN", 0, 0, 2, 0, 2},
        {"shorter than a word", "ACGT", -10, 10, 0, 3, 0},
        {"absent", "CCCCCCCCCC", -20, 20, 0, 30, 0},
    };
    for (const Case& k : cases) {
        // The limit of 1000 is far above any count in the table, so counting runs to the end here.
        EXPECT_EQ(words.inBand(k.seq, k.lo, k.hi, 1000), k.inBand) << k.name;
        EXPECT_EQ(words.inWindow(k.seq, k.width), k.inWindow) << k.name;
    }
    // Counting stops once enough are found.
    EXPECT_EQ(words.inBand("ACGTACGTTTTTGGGG", 0, 0, 3), 3);
}
