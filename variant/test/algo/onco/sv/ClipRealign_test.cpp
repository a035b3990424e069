/*
 * Checks the realignment of clipped sequences: which clips go to a mapper, how its hits turn into
 * DEL, DUP and FUS lines, and how junction sequences are built and compared. writeClipRealignFastq
 * sizes the hit list to the selected records and numbers the reads by their place in it;
 * readRealignmentHits fills that list from a SAM file; callClipRealignments then walks records and
 * hits in step, writes calls, retires records and collects junctions. Two tests set the hits by
 * hand, while the round trip runs the three steps in that order, with a stub mapper and with bwa,
 * which has to be installed.
 */
#include "algo/onco/sv/ClipRealign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvTables.h"
#include "driver/run_process.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using svtest::makeRecord;

using svtest::written;

// "<TYPE> POS END" of each imprecise line.
std::vector<std::string> calls(const std::string& vcf)
{
    std::vector<std::string> out;
    std::istringstream lines(vcf);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string contig, pos, id, ref, alt;
        fields >> contig >> pos >> id >> ref >> alt;
        // The leading semicolon keeps the search from stopping at CIEND=, which ends in the same
        // letters. The 5 is the length of ";END=", and the value runs to the tab that closes the
        // INFO column.
        const size_t end = line.find(";END=");
        out.push_back(alt + " " + pos + " " + line.substr(end + 5, line.find('\t', end) - end - 5));
    }
    return out;
}

// Holds the column setting as a member, so it is in place before SetUp and lasts through the test
// body. With true the lines carry one sample column.
class SingleSample : public testing::Test {
private:
    svtest::SampleColumns columns_{true};
};

TEST(ClipJunctions, SequencesAndOverlap)
{
    SequencePool pool;
    const BreakpointRecord left = makeRecord(pool, 'L', 100, "AAC", "GTTT");
    const BreakpointRecord right = makeRecord(pool, 'R', 100, "AAC", "GTTT");
    const auto l = clipJunctionSequences(left), r = clipJunctionSequences(right);
    EXPECT_EQ(l[0].sequence, "AACGTTT");
    EXPECT_EQ(l[0].split, 3);
    // The second entry is the same junction on the other strand: AACGTTT turned is AAACGTT, and
    // the split becomes 7 - 3 = 4.
    EXPECT_EQ(l[1].sequence, "AAACGTT");
    EXPECT_EQ(l[1].split, 4);
    // A right clip follows its anchor, so the split is the anchor's length, 4, and on the other
    // strand the clip's 3.
    EXPECT_EQ(r[0].sequence, "GTTTAAC");
    EXPECT_EQ(r[0].split, 4);
    EXPECT_EQ(r[1].sequence, "GTTAAAC");
    EXPECT_EQ(r[1].split, 3);

    std::mt19937 rng(113);
    const std::string s = svtest::randomBases(rng, 80);
    // The split counts the bases before the breakpoint. A candidate cut from s at 10 with split 30
    // therefore breaks at 40 of s, as the listed one does; with split 25 it breaks at 35 and is
    // still found by shifting. The turned copy of s does not match, so junctionsOverlap compares
    // the strand it is given and does not turn it.
    const struct {
        JunctionSequence listed, candidate;
        bool overlap;
    } cases[] = {
        {{s, 40}, {s, 40}, true},
        {{s, 40}, {s.substr(10, 50), 30}, true},   // same breakpoint inside a shorter stretch
        {{s, 40}, {s.substr(10, 50), 25}, true},   // found a few shifts away
        {{s, 40}, {svtest::randomBases(rng, 80), 40}, false},
        {{s, 40}, {s.substr(45), 5}, false},       // the candidate ends before the listed breakpoint
        {{s, 40}, {reverseComplement(s), 40}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(junctionsOverlap(c.listed, c.candidate), c.overlap) << c.candidate.sequence << c.candidate.split;
}

TEST(ClipRealignFastq, WhatIsSentToTheMapper)
{
    SequencePool pool;
    std::mt19937 rng(7);
    const std::string anchored = svtest::randomBases(rng, 50);
    // With the limits 40, 8, 70 and 5 passed below, a clip is sent if it is longer than 40 with at
    // least 8 reads, or longer than 70 with at least 5. Its mean mapping quality, mapqSum /
    // support, must also reach 5. The row order matters, because rows 9 to 11 are changed by index
    // further down.
    const struct {
        uint32_t support, mapqSum;
        int clipped;
        bool written;
    } cases[] = {
        {8, 480, 41, true},   // first rule
        {8, 480, 40, false},  // clipped length equal to MinMutLen
        {7, 420, 41, false},  // support below MinReadSupport
        {5, 300, 71, true},   // second rule
        {5, 300, 70, false},
        {4, 240, 100, false},
        {10, 49, 100, false}, // mean mapping quality 4.9
        {10, 50, 41, true},   // 5.0
        {0, 0, 100, false},   // no reads: no mean to judge
        {10, 600, 100, false}, // inactive, below
        {4, 240, 45, true},   // merged with the next one: 8 reads together
        {4, 240, 45, true},
    };
    RecordLists all;
    std::vector<BreakpointRecord>& list = all["chr_1"];
    std::vector<std::string> clips;
    for (const auto& c : cases) {
        clips.push_back(svtest::randomBases(rng, c.clipped));
        list.push_back(makeRecord(pool, 'R', 1000, clips.back(), anchored, c.support, c.mapqSum));
    }
    // With 10 reads, a mean of 60 and a clip of 100 this record would pass the first rule, so only
    // the flag can keep it out.
    list[9].active = 0;
    std::vector<MergeGroup> groups(1);
    // Members are named by contig and index into the full record lists, which is where their reads
    // are summed. Alone each has 4 reads and fails both rules; 4 + 4 = 8 with a clip of 45 passes
    // the first, and both are sent.
    groups[0].members = {{"chr_1", 10}, {"chr_1", 11}};
    list[10].group = list[11].group = 0;
    // These pointers refer to elements of list, so nothing may be added to it from here on.
    std::vector<BreakpointRecord*> selected;
    for (BreakpointRecord& r : list)
        selected.push_back(&r);

    // The list starts with the wrong size and an old position, to show that the writer resizes it
    // to one entry per record and clears what was there.
    std::vector<RealignHit> hits(2);
    hits[0].hitPos = 5;
    const std::string fastq = written(
        [&](FILE* f) { writeClipRealignFastq(selected, "chr_1", groups, all, hits, f, 40, 8, 70, 5); });
    std::string want;
    ASSERT_EQ(hits.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(hits[i].hitPos, kNoRealignHit);
        if (cases[i].written) {
            // The read name ends in the index within the selected records, skipped ones counted,
            // so numbers have gaps. This contig name has an underscore of its own, so only the
            // last one sets off the index. The bases are repeated as the quality line, which gives
            // it the required length.
            want += "@RS_chr_1_" + std::to_string(i) + "\n" + clips[i] + "\n+\n" + clips[i] + "\n";
            EXPECT_DOUBLE_EQ(hits[i].recordMeanMapq, double(cases[i].mapqSum) / cases[i].support) << i;
            // Grouped records report the sum over their group, here 8, not their own 4.
            EXPECT_EQ(hits[i].recordSupport, i >= 10 ? 8 : int(cases[i].support)) << i;
        } else {
            EXPECT_EQ(hits[i].recordSupport, 0) << i;
        }
    }
    EXPECT_EQ(fastq, want);
}

class ClipRealignCalls : public SingleSample {};

TEST_F(ClipRealignCalls, RecordsFromHits)
{
    SequencePool pool;
    std::mt19937 rng(31);
    const std::string anchored = svtest::randomBases(rng, 50);
    const std::string clip60 = svtest::randomBases(rng, 60);
    // For a right clip the hit position is the far breakpoint. A left clip joins its anchor at its
    // right end, so its 60 bases are added: 940 + 60 = 1000. A right clip that lands at least two
    // bases ahead is a deletion, otherwise a duplication. Both size limits are inclusive: 1100 -
    // 1000 = 100 and 6000 - 1000 = 5000 pass, 99 and 5001 do not. Fusions are not held to them.
    const struct {
        char side;
        uint32_t pos;
        const char* hitContig;
        int32_t hitPos;
        bool fusion;
        uint32_t minSize, maxSize;
        const char* call; // "" for none
    } cases[] = {
        {'R', 1000, "chr1", 3000, false, 100, 5000, "<DEL> 1000 3000"},
        {'R', 3000, "chr1", 1000, false, 100, 5000, "<DUP> 1000 3000"},
        {'L', 3000, "chr1", 940, false, 100, 5000, "<DEL> 1000 3000"}, // clip lands 60 before
        {'L', 1000, "chr1", 2940, false, 100, 5000, "<DUP> 1000 3000"},
        {'R', 1000, "chr1", 1001, false, 0, 5000, "<DUP> 1000 1001"},  // K = L - 1
        {'R', 1000, "chr1", 1002, false, 0, 5000, "<DEL> 1000 1002"},
        {'R', 1000, "chr1", 1099, false, 100, 5000, ""},                // 99 below the size limit
        {'R', 1000, "chr1", 1100, false, 100, 5000, "<DEL> 1000 1100"},
        {'R', 1000, "chr1", 6000, false, 100, 5000, "<DEL> 1000 6000"},
        {'R', 1000, "chr1", 6001, false, 100, 5000, ""},
        {'R', 1000, "chr2", 500, false, 100, 5000, ""},                 // fusion off
        {'R', 1000, "chr2", 500, true, 100, 5000, "<FUS> 500 1060"},
        {'L', 1000, "chr2", 5000, true, 100, 5000, "<FUS> 1000 5000"},
        {'L', 1000, "chr2", 1000000, true, 100, 5000, "<FUS> 1000 1000000"}, // no size limit
    };
    for (const auto& c : cases) {
        // The record is built anew for each case because the call retires it.
        std::vector<BreakpointRecord> stored = {makeRecord(pool, c.side, c.pos, clip60, anchored)};
        SelectedRecords selected;
        selected["chr1"] = {&stored[0]};
        // Hits are matched to records by contig and by index, so this list needs one entry per
        // selected record.
        RealignHitLists hits;
        hits["chr1"].resize(1);
        hits["chr1"][0].hitContig = c.hitContig;
        hits["chr1"][0].hitPos = c.hitPos;
        std::vector<MergeGroup> groups;
        // One entry is there beforehand, so a size of 2 afterwards shows that junctions are
        // appended and the list is not cleared.
        std::vector<JunctionSequence> support(1);
        uint32_t counter = 7;
        const std::string vcf = written([&](FILE* f) {
            callClipRealignments(selected, hits, f, counter, groups, support, c.fusion, c.minSize, c.maxSize);
        });
        const std::vector<std::string> got = calls(vcf);
        EXPECT_EQ(got, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.pos << c.hitPos;
        // The counter moves only when a line is written; hits dropped for size or for fusion being
        // off use no number.
        EXPECT_EQ(counter, *c.call ? 8u : 7u);
        if (*c.call) {
            EXPECT_EQ(vcf.substr(0, 5), "chr1\t"); // on the record's contig, fusions too
        }
        // Deactivated and its junction kept either way.
        EXPECT_FALSE(isActive(stored[0], groups));
        ASSERT_EQ(support.size(), 2u);
        // The expected junction has the anchor before the clip for both sides, so its split is the
        // anchor's 50 bases in all cases.
        EXPECT_EQ(support[1].sequence, anchoredSequence(stored[0]) + clip60);
        EXPECT_EQ(support[1].split, 50);
    }
    // The REF base is the first clipped base.
    std::vector<BreakpointRecord> stored = {makeRecord(pool, 'R', 1000, "GTTTT", anchored)};
    SelectedRecords selected;
    selected["chr1"] = {&stored[0]};
    RealignHitLists hits;
    hits["chr1"] = {RealignHit{"chr1", 3000, 60, 10, 60}};
    std::vector<MergeGroup> groups;
    std::vector<JunctionSequence> support;
    uint32_t counter = 0;
    // SVLEN is 3000 - 1000 = 2000. The clip's own length of 5 does not enter, since a right clip's
    // hit position is used as it stands.
    EXPECT_EQ(written([&](FILE* f) {
                  callClipRealignments(selected, hits, f, counter, groups, support, false, 100, 5000);
              }),
              "chr1\t1000\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2000;SOMATIC;"
              "CIEND=-100,100;END=3000\tGT\t./.\n");
}

TEST_F(ClipRealignCalls, SkippedRecordsAndMissingHitLists)
{
    SequencePool pool;
    // Three equal records, each passed over for its own reason: the first has an empty hit, the
    // second is retired although its hit is good, and the third is on a contig without a hit list.
    std::vector<BreakpointRecord> stored = {makeRecord(pool, 'R', 1000, "ACGTACGT", "TTTT"),
                                            makeRecord(pool, 'R', 1000, "ACGTACGT", "TTTT"),
                                            makeRecord(pool, 'R', 1000, "ACGTACGT", "TTTT")};
    stored[1].active = 0;
    SelectedRecords selected;
    selected["chr1"] = {&stored[0], &stored[1]};
    selected["chrX"] = {&stored[2]};
    RealignHitLists hits;
    hits["chr1"] = {RealignHit(), RealignHit{"chr1", 3000, 60, 10, 60}};
    std::vector<MergeGroup> groups;
    std::vector<JunctionSequence> support;
    uint32_t counter = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(written([&](FILE* f) {
                  callClipRealignments(selected, hits, f, counter, groups, support, true, 100, 5000);
              }),
              "");
    // A contig without hits is reported and passed over instead of ending the run. Unlike a hit
    // that is too short or too long, having no hit keeps no junction and leaves the record active.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find hit record for chrX\n");
    EXPECT_TRUE(support.empty());
    EXPECT_TRUE(isActive(stored[0], groups));
    EXPECT_TRUE(isActive(stored[2], groups));
}

// Round trip through a mapper: the records' clipped parts come from elsewhere
// on the reference.
class ClipRealignRoundTrip : public SingleSample {
protected:
    void SetUp() override
    {
        dir = testutil::scratchDir("svclipmap");
        // A fixed seed gives the same reference on each run. In random bases a stretch of 60 is
        // practically unique, so an exact search finds the place it was cut from.
        std::mt19937 rng(2024);
        contigs["chr1"] = svtest::randomBases(rng, 6000);
        contigs["chr2"] = svtest::randomBases(rng, 3000);
        std::ofstream fa(dir + "/ref.fa");
        for (const auto& [name, bases] : contigs)
            fa << ">" << name << "\n" << bases << "\n";
    }
    // GoogleTest also runs this after a failed ASSERT in the test body, so the directory is
    // removed then too.
    void TearDown() override
    {
        testutil::shellOut("rm -rf " + testutil::quoted(dir));
    }
    // 1-based positions [from, from + n) of a contig.
    std::string at(const std::string& contig, int from, int n) const
    {
        // String indices start at 0, so position 3000 is index 2999, and 60 bases from there end
        // at position 3059.
        return contigs.at(contig).substr(static_cast<size_t>(from - 1), static_cast<size_t>(n));
    }
    // Places every read where its sequence occurs exactly, forward strand.
    void stubMapper(const std::string& fastq, const std::string& sam) const
    {
        std::ifstream in(fastq);
        std::ofstream out(sam);
        for (const auto& [name, bases] : contigs)
            out << "@SQ\tSN:" << name << "\tLN:" << bases.size() << "\n";
        std::string name, seq, plus, qual;
        // A FASTQ record is four lines; the loop ends at the first one that cannot be read in
        // full.
        while (std::getline(in, name) && std::getline(in, seq) && std::getline(in, plus) && std::getline(in, qual)) {
            std::string where = "*";
            size_t pos = std::string::npos;
            for (const auto& [contig, bases] : contigs)
                if ((pos = bases.find(seq)) != std::string::npos) {
                    where = contig;
                    // Without leaving here, the search in the next contig would overwrite pos.
                    break;
                }
            // The leading @ is dropped from the name. SAM positions start at 1, hence pos + 1, and
            // flag 4 marks a read that was not placed.
            out << name.substr(1) << "\t" << (where == "*" ? 4 : 0) << "\t" << where << "\t"
                << (where == "*" ? 0 : pos + 1) << "\t60\t" << seq.size() << "M\t*\t0\t0\t" << seq << "\t" << qual
                << "\n";
        }
    }

    std::string dir;
    std::map<std::string, std::string> contigs;
};

TEST_F(ClipRealignRoundTrip, StubAndBwa)
{
    SequencePool pool;
    RecordLists all;
    std::vector<BreakpointRecord>& list = all["chr1"];
    // Deletion 1000 .. 3000, duplication 1000 .. 3000, a junction to chr2
    // and a poorly mapped record that is never sent.
    list.push_back(makeRecord(pool, 'R', 1000, at("chr1", 3000, 60), at("chr1", 900, 100)));
    // The anchor covers 2900 to 2999 and the clip goes on from 1000, so the read jumps back, as at
    // the seam of a duplication.
    list.push_back(makeRecord(pool, 'R', 3000, at("chr1", 1000, 60), at("chr1", 2900, 100)));
    // A left clip's anchor begins at the record's own position, so 5000 is its first base.
    list.push_back(makeRecord(pool, 'L', 5000, at("chr2", 2000, 60), at("chr1", 5000, 100)));
    // Its clip would map exactly, but 49 / 10 = 4.9 is under the mean quality limit of 5.
    list.push_back(makeRecord(pool, 'R', 4000, at("chr1", 200, 60), at("chr1", 3900, 100), 10, 49));
    // Kept because calling retires the records, and each round below has to start with active
    // ones.
    const std::vector<BreakpointRecord> fresh = list;

    const std::string fastq = dir + "/clips.fq";
    RealignHitLists hits;
    SelectedRecords selected;
    for (BreakpointRecord& r : list)
        selected["chr1"].push_back(&r);
    std::vector<MergeGroup> groups;
    FILE* f = std::fopen(fastq.c_str(), "w");
    ASSERT_TRUE(f);
    writeClipRealignFastq(selected["chr1"], "chr1", groups, all, hits["chr1"], f, 40, 8, 70, 5);
    // The file must be closed before the mappers read it, or buffered reads might not be on disk
    // yet.
    std::fclose(f);

    const std::string q = testutil::quoted(dir);
    stubMapper(fastq, dir + "/stub.sam");
    // bwa mem needs the index files that this step writes beside the reference.
    testutil::shellOk("bwa index " + q + "/ref.fa 2>/dev/null");
    testutil::shellOk("bwa mem " + q + "/ref.fa " + testutil::quoted(fastq) + " > " + q + "/bwa.sam 2>/dev/null");

    for (const char* mapper : {"stub", "bwa"}) {
        for (bool fusion : {false, true}) {
            // The vector already has room for the copy, so its elements are overwritten in place
            // and the pointers in selected stay valid.
            list = fresh;
            // Positions from the previous round are cleared, so a mapper cannot pass on the hits
            // of the one before. The support and mean quality set by the writer are kept.
            for (RealignHit& h : hits["chr1"])
                h.hitPos = kNoRealignHit;
            std::vector<CoverageFileMap> maps;
            std::vector<EventCandidate> none1, none2, none3, none4;
            ASSERT_EQ(readRealignmentHits(dir + "/" + mapper + ".sam", selected, maps, {}, hits, none1, none2, none3,
                                          none4, 5000, true),
                      0)
                << mapper;
            std::vector<JunctionSequence> support;
            uint32_t counter = 0;
            const std::string vcf = written([&](FILE* out) {
                callClipRealignments(selected, hits, out, counter, groups, support, fusion, 100, 5000);
            });
            std::vector<std::string> want = {"<DEL> 1000 3000", "<DUP> 1000 3000"};
            if (fusion)
                want.push_back("<FUS> 2000 5000");
            EXPECT_EQ(calls(vcf), want) << mapper << " fusion " << fusion << "\n" << vcf;
            // The junction to chr2 is kept and its record retired even when fusion is off and no
            // line is written for it.
            EXPECT_EQ(support.size(), 3u);
            for (size_t i = 0; i < 3; ++i)
                EXPECT_FALSE(isActive(list[i], groups)) << mapper << i;
            EXPECT_TRUE(isActive(list[3], groups));
            EXPECT_EQ(hits["chr1"][3].hitPos, kNoRealignHit);
        }
    }
}

} // namespace
