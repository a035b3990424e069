// Region calling step by step: break costs and flanks, clip clusters,
// haplotype CIGARs and the records of a region's indels.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/sv/SvRegion.h"
#include "sv_reads_fixture.h"

using svtest::randomBases;

namespace {

// The clip spans the read's full query range, qstart 0 up to but not including qstop = len. The
// other fields keep their defaults until alignToConsensus is run on the clip.
ConsensusClip wholeClip(Read* read)
{
    ConsensusClip c;
    c.rc.read = read;
    c.rc.qstart = 0;
    c.rc.qstop = read->len;
    return c;
}

// Removes the n bases from offset at, which makes a deletion allele of s. at + n may equal the
// length but not exceed it, as substr throws beyond the end.
std::string cut(const std::string& s, size_t at, size_t n)
{
    return s.substr(0, at) + s.substr(at + n);
}

} // namespace

// ---------------------------------------------------------------- window

TEST(SvRegionWindow, BreakCosts)
{
    // Padded window [1000, 4000), region [2500, 3000), min_sv_size 25.
    struct Case {
        const char* name;
        const char* cigar;
        uint32_t pos;
        uint32_t lo, hi; // positions raised
        int32_t by;
    };
    // The 30-base leading clip at 2000 costs 10 from 100 bases before it up to the region's start
    // at 2500. The trailing one, after 3100 + 500 = 3600, costs 10 from the region's end at 3000
    // up to 3700. The indels lie at 2200 + 100 = 2300 and cost 1 over 100 bases on either side, so
    // the 5-base deletion reaches 2305 + 100 = 2405 and the insertion, which takes no reference
    // bases, 2400.
    const std::vector<Case> cases = {
        {"leading clip", "30S500M", 2000, 1900, 2500, 10},
        {"trailing clip", "500M30S", 3100, 3000, 3700, 10},
        {"short clip", "24S500M", 2000, 0, 0, 0},
        {"4-base deletion", "100M4D100M", 2200, 0, 0, 0},
        {"5-base deletion", "100M5D100M", 2200, 2200, 2405, 1},
        {"5-base insertion", "100M5I100M", 2200, 2200, 2400, 1},
    };
    for (const Case& k : cases) {
        svtest::Reads reads;
        const std::vector<uint32_t> words = cigarWords(k.cigar);
        int64_t readLength = 0;
        for (uint32_t w : words)
            if (bam_cigar_type(bam_cigar_op(w)) & 1)
                readLength += bam_cigar_oplen(w);
        Read* r = reads.add("r", randomBases(static_cast<size_t>(readLength), 1), k.cigar, static_cast<int32_t>(k.pos));
        std::vector<int32_t> cost(3000, 0);
        addBreakCosts(*r, 1000, 2500, 3000, 25, cost);
        // Each position of the window is checked, so a cost that spills over a boundary by one
        // base fails. Cases with lo = hi = 0 have an empty range and expect zero everywhere.
        for (uint32_t p = 1000; p < 4000; ++p)
            ASSERT_EQ(cost[p - 1000], p >= k.lo && p < k.hi ? k.by : 0) << k.name << " at " << p;
    }
}

TEST(SvRegionWindow, QuietFlanks)
{
    // With no cost anywhere the flanks stay at their default distance of 100: 2500 - 100 = 2400
    // and 3000 + 100 = 3100.
    std::vector<int32_t> quiet(3000, 0);
    RegionWindow w = extendWindow(quiet, 1000, 4000, 2500, 3000);
    EXPECT_EQ(w.sExt, 2400u);
    EXPECT_EQ(w.eExt, 3100u);

    // A region that starts at 60 has no room for 100 bases before it, so the start stops at the
    // window's first position. With unsigned positions, 60 - 100 would wrap to a huge number.
    std::vector<int32_t> nearStart(1100, 0);
    w = extendWindow(nearStart, 0, 1100, 60, 100);
    EXPECT_EQ(w.sExt, 0u);
    EXPECT_EQ(w.eExt, 200u);

    // Costs over [1900, 2405) and [2950, 3300): the flanks move to the
    // nearest positions of the least cost outside them.
    std::vector<int32_t> cost(3000, 0);
    // The default start 2400 lies inside this costly stretch, so the flank moves outward to 1899,
    // the last free position before it. The free positions from 2405 to 2499 are not taken, as
    // they are closer to the region than the default flank.
    for (uint32_t p = 1900; p < 2405; ++p)
        cost[p - 1000] = 3;
    // The default end 3100 is covered here too, and 3300 is the first position past the half-open
    // range. A cost of 1 is enough to move a flank when a position of cost 0 can be reached.
    for (uint32_t p = 2950; p < 3300; ++p)
        cost[p - 1000] = 1;
    w = extendWindow(cost, 1000, 4000, 2500, 3000);
    EXPECT_EQ(w.sExt, 1899u);
    EXPECT_EQ(w.eExt, 3300u);
    EXPECT_EQ(w.minH, 0);
    EXPECT_EQ(w.minT, 0);
}

TEST(SvRegionWindow, PreviousRegion)
{
    // A previous end of 3100 reaches the end of this window and leaves nothing to call, so the
    // answer is false. One base less, 3099, is accepted.
    RegionWindow w{2400, 3100, 0, 0};
    EXPECT_FALSE(clearOfPrevious(w, 3100, 25, 0));
    EXPECT_TRUE(clearOfPrevious(w, 3099, -1, 0));

    // The start may lie at most 25 bases before the previous end: 2430 - 25 = 2405 moves it, while
    // 2425 - 25 = 2400 is where it already stands. The call changes w, so each case sets it
    // afresh.
    w = {2400, 3100, 0, 0};
    EXPECT_TRUE(clearOfPrevious(w, 2430, 25, 0));
    EXPECT_EQ(w.sExt, 2405u);
    w = {2400, 3100, 0, 0};
    EXPECT_TRUE(clearOfPrevious(w, 2425, 25, 0));
    EXPECT_EQ(w.sExt, 2400u);
}

TEST(SvRegionWindow, ClipPairsAtTheFlanks)
{
    // Window [1000, 2000), min_sv_size 25.
    svtest::Reads reads;
    const std::string bases = randomBases(3000, 2);
    // The order matters, as the pairs are looked up below by index in this list. The reads cover
    // both window ends, only the start, only the end, neither, and finally [800, 2000), which
    // stops exactly at the window's end.
    std::vector<Read*> list = {
        reads.add("span", bases.substr(0, 1500), "1500M", 800),
        reads.add("left", bases.substr(0, 600), "600M", 900),
        reads.add("right", bases.substr(0, 600), "100S500M", 1600),
        reads.add("inside", bases.substr(0, 100), "100M", 1400),
        // Ends at the window's end: its right offset would be its length.
        reads.add("atEnd", bases.substr(0, 1200), "1200M", 800),
    };
    ClipPairs pairs;
    regionClipPairs(list, 1000, 2000, 25, pairs);
    // Five reads give four pairs. "inside" keeps an entry with both ends empty, while "atEnd" gets
    // no entry, although it covers the window's start.
    ASSERT_EQ(pairs.pairs.size(), 4u);
    const ClipPair& span = pairs.pairs.at(0);
    // The offsets count read bases up to the window's boundary: 1000 - 800 = 200 at the start and
    // 2000 - 800 = 1200 at the end.
    EXPECT_EQ(span.bnds[0].pos, 1000);
    EXPECT_EQ(span.bnds[0].off, 200);
    EXPECT_EQ(span.bnds[1].pos, 2000);
    EXPECT_EQ(span.bnds[1].off, 1200);
    const ClipPair& left = pairs.pairs.at(1);
    EXPECT_EQ(left.bnds[0].off, 100);
    EXPECT_EQ(left.bnds[1].read, nullptr);
    const ClipPair& right = pairs.pairs.at(2);
    EXPECT_EQ(right.bnds[0].read, nullptr);
    // Soft-clipped bases count towards the offset: 100 clipped bases plus the 2000 - 1600 = 400
    // aligned ones give 500.
    EXPECT_EQ(right.bnds[1].off, 500);
    EXPECT_FALSE(pairs.pairs.at(3).bnds[0].read || pairs.pairs.at(3).bnds[1].read);
    EXPECT_EQ(pairs.pairs.count(4), 0u);
}

// ---------------------------------------------------------------- clusters

TEST(SvRegionClusters, MatchRule)
{
    const LongReadSV::Param param;
    const std::string cons = randomBases(200, 3);
    struct Case {
        const char* name;
        std::string seq;
        int32_t mode;
        bool oneSided;
        bool matches;
    };
    // On 200 consensus bases a gap of 10 is 5 % and still matches, while one of 11 is 5.5 % and
    // does not. The prefix of 188 bases lacks the last 12: that fails end to end but passes as a
    // one-sided clip, which need not reach the consensus's end.
    const std::vector<Case> cases = {
        {"identical", cons, SMITHWATERMAN::SW_MODE_GLOBAL, false, true},
        {"10-base gap", cut(cons, 100, 10), SMITHWATERMAN::SW_MODE_GLOBAL, false, true},
        {"11-base gap", cut(cons, 100, 11), SMITHWATERMAN::SW_MODE_GLOBAL, false, false},
        {"94 % of the consensus", cons.substr(0, 188), SMITHWATERMAN::SW_MODE_GLOBAL, false, false},
        {"94 % as a one-sided clip", cons.substr(0, 188), SMITHWATERMAN::SW_MODE_CLIP, true, true},
    };
    for (const Case& k : cases) {
        svtest::Reads reads;
        ConsensusClip c = wholeClip(reads.add("r", k.seq));
        // clipMatches is given the length of the consensus but not its bases, so the alignment
        // must first be stored in the same clip, made with the mode that fits oneSided.
        alignToConsensus(cons, c, false, k.mode);
        EXPECT_EQ(clipMatches(param, c, cons.size(), k.oneSided), k.matches) << k.name;
    }
}

TEST(SvRegionClusters, TwoLargestSurvive)
{
    const LongReadSV::Param param;
    const std::string a = randomBases(300, 4);
    const std::string b = cut(a, 120, 60), c = cut(a, 200, 50), outlier = randomBases(300, 5);
    struct Case {
        const char* name;
        std::vector<std::string> seqs;
        std::vector<std::string> kept;
        size_t unsupported;
    };
    // In the second case a has six clips, b three and the outlier one, so the outlier's clip is
    // left over. In the last case all three have four clips, and the tie goes to the first ones
    // seen: c and b stay, and a's four clips become unsupported.
    const std::vector<Case> cases = {
        {"one allele", std::vector<std::string>(10, a), {a}, 0},
        {"6, 3 and an outlier", {b, a, a, outlier, a, b, a, a, b, a}, {a, b}, 1},
        {"4, 4 and 4", {c, b, a, a, b, c, a, b, c, a, b, c}, {c, b}, 4},
    };
    for (const Case& k : cases) {
        svtest::Reads reads;
        std::vector<ConsensusClip> clips;
        for (const std::string& s : k.seqs)
            clips.push_back(wholeClip(reads.add("r" + std::to_string(clips.size()), s)));
        std::vector<ClipCluster> clusters;
        // Clustering takes the clips out of the input vector, so afterwards they are found only
        // through the clusters.
        clusterConsensus(param, clips, clusters);
        EXPECT_TRUE(clips.empty());
        std::vector<ConsensusClip> unsupported;
        // The empty map means that no one-sided clips take part here. Every unsupported clip thus
        // comes from a cluster that was dropped.
        selectClusters(param, clusters, {}, 0, 0, unsupported);
        // A fatal check, because the loop below indexes k.kept by the number of clusters.
        ASSERT_EQ(clusters.size(), k.kept.size()) << k.name;
        for (size_t i = 0; i < clusters.size(); ++i)
            EXPECT_EQ(clusters[i].consensus, k.kept[i]) << k.name << " cluster " << i;
        EXPECT_EQ(unsupported.size(), k.unsupported) << k.name;
    }
}

TEST(SvRegionClusters, OneSidedClips)
{
    const LongReadSV::Param param;
    const std::string a = randomBases(200, 6);
    const std::string b = cut(a, 100, 40);
    svtest::Reads reads;
    std::vector<ClipCluster> clusters(2);
    clusters[0].consensus = a;
    clusters[1].consensus = b;
    // Three clips per cluster give both alleles equal support before the one-sided clips are
    // handed out.
    for (int i = 0; i < 3; ++i) {
        clusters[0].clips.push_back(wholeClip(reads.add("a" + std::to_string(i), a)));
        clusters[1].clips.push_back(wholeClip(reads.add("b" + std::to_string(i), b)));
    }
    // Left ends only: one reaching into the shared first 100 bases, one
    // through b's deletion; a right end only, on a's last bases.
    Read* shared = reads.add("shared", "GG" + a.substr(0, 90));
    Read* second = reads.add("second", b);
    Read* tail = reads.add("tail", a.substr(120));
    std::map<std::string, ClipPair> combined;
    // The last value is the offset in the read. A left end's clip starts there, which skips the
    // two G's of "shared", and a right end's clip stops there, so "tail" is used in full.
    combined["shared"].bnds[0] = {shared, false, 0, 2};
    combined["second"].bnds[0] = {second, false, 0, 0};
    combined["tail"].bnds[1] = {tail, false, 0, tail->len};
    std::vector<ConsensusClip> unsupported;
    selectClusters(param, clusters, combined, 0, 0, unsupported);
    // "shared" fits both consensuses equally well over their common first 100 bases, so it must
    // support neither. "second" runs across the junction at base 100 and fits only b. "tail"
    // starts at base 120 of a, inside the 40 bases that b lacks, and so fits only a.
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].clips.size(), 4u);
    EXPECT_EQ(clusters[0].clips.back().rc.read, tail);
    EXPECT_EQ(clusters[1].clips.size(), 4u);
    EXPECT_EQ(clusters[1].clips.back().rc.read, second);
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(unsupported[0].rc.read, shared);
    // Built for the last cluster: from its offset, at most that consensus long.
    EXPECT_EQ(unsupported[0].rc.qstart, 2);
    // b is 200 - 40 = 160 bases long, so the limit would be 2 + 160 = 162, but the read ends
    // first, at 2 + 90 = 92.
    EXPECT_EQ(unsupported[0].rc.qstop, 92);
}

// ---------------------------------------------------------------- haplotypes

TEST(SvRegionHaplotypes, LeftAnchoring)
{
    // A leading indel borrows one base from the match after it, so that it has an anchor on its
    // left: 3I10M becomes 1M3I9M. A match of one base is used up and disappears, as in 3I1M5D20M.
    // Without a match right after the indel, or when the CIGAR already starts with one, nothing
    // changes. Read and reference lengths stay the same.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3I10M5D20M", "1M3I9M5D20M"}, {"3I1M5D20M", "1M3I5D20M"}, {"3I2S", "3I2S"},
        {"4D10M", "1M4D9M"},           {"10M5D5M", "10M5D5M"},     {"2I", "2I"},
    };
    for (const auto& [in, expected] : cases) {
        Cigar c = parseCigar(in);
        leftAnchorCigar(c);
        EXPECT_EQ(cigarOpsToString(c), expected) << in;
    }
}

TEST(SvRegionHaplotypes, SmallerEventAlignedThroughTheLarger)
{
    LongReadSV::Param param;
    const std::string ref = randomBases(1200, 7);
    std::vector<ClipCluster> clusters(2);
    // Haplotype 1: 30 bases deleted; haplotype 2: 500 bases deleted at the
    // same place.
    clusters[0].consensus = cut(ref, 400, 30);
    clusters[1].consensus = cut(ref, 400, 500);
    RegionHaplotypes haps;
    // The reference bases are set before the build, and their 1200 bases match the window from
    // 1000 to 2200. The result holds the reference at index 0 and the clusters after it in order.
    haps.reference = ref;
    buildRegionHaplotypes(param, clusters, "1", 1000, 2200, haps);
    ASSERT_EQ(haps.haplotypes.size(), 3u);
    // Both CIGARs must span the whole reference: 400 + 30 + 770 and 400 + 500 + 300 are each 1200.
    // The two events share their left breakpoint at offset 400.
    EXPECT_EQ(cigarOpsToString(haps.haplotypes[1]->cigar), "400M30D770M");
    EXPECT_EQ(cigarOpsToString(haps.haplotypes[2]->cigar), "400M500D300M");

    // A cluster equal to the reference adds no haplotype but its clips.
    svtest::Reads reads;
    std::vector<ClipCluster> withRef(2);
    withRef[0].consensus = ref;
    withRef[0].clips.push_back(wholeClip(reads.add("r", ref)));
    withRef[1].consensus = cut(ref, 400, 30);
    RegionHaplotypes two;
    two.reference = ref;
    buildRegionHaplotypes(param, withRef, "1", 1000, 2200, two);
    ASSERT_EQ(two.haplotypes.size(), 2u);
    // The clip of the cluster equal to the reference is counted at index 0, so the reference keeps
    // its read support, and the other cluster moves up to index 1.
    EXPECT_EQ(two.hapReads[0].size(), 1u);
    EXPECT_EQ(cigarOpsToString(two.haplotypes[1]->cigar), "400M30D770M");
}

// ---------------------------------------------------------------- alleles

namespace {

// An alternative haplotype as the caller would have built it. The bases and the CIGAR against the
// reference must describe the same event, and reads becomes the haplotype's share of the record's
// ad.
struct HapSpec {
    std::string bases;
    std::string cigar;
    int reads;
};

// Haplotypes over the window [sExt, sExt + reference length) of "chr1", the
// reference first, each with its number of clips.
void makeHaplotypes(RegionHaplotypes& haps, const std::string& reference, uint32_t sExt,
                    const std::vector<HapSpec>& alts, int refReads, svtest::Reads& reads,
                    std::vector<std::string>& storage)
{
    haps.reference = reference;
    const GenomeLoc loc{static_cast<int32_t>(sExt), static_cast<int32_t>(sExt + reference.size()), "chr1"};
    // The haplotype is built from a pointer into haps.reference, so that string is filled in first
    // and is left alone from here on.
    auto* ref = new Haplotype(haps.reference.data(), haps.reference.size(), loc, true);
    ref->cigar = parseCigar(std::to_string(reference.size()) + "M");
    haps.haplotypes.push_back(ref);
    // The haplotypes get pointers into these strings. Room is reserved for all of them, because a
    // vector that grows would move the earlier strings, and short ones keep their bases inside the
    // string object.
    storage.reserve(alts.size());
    // Only the number of clips matters for the expected depths. The reads share one name and the
    // same four bases, and each is still counted.
    auto clips = [&](int n) {
        std::vector<ConsensusClip> v;
        for (int i = 0; i < n; ++i)
            v.push_back(wholeClip(reads.add("r", "ACGT")));
        return v;
    };
    // hapReads runs parallel to haplotypes, so the reference's clips must go in first, at index 0.
    haps.hapReads.push_back(clips(refReads));
    for (const HapSpec& a : alts) {
        storage.push_back(a.bases);
        auto* h = new Haplotype(storage.back().data(), storage.back().size(), loc, false);
        h->cigar = parseCigar(a.cigar);
        haps.haplotypes.push_back(h);
        haps.hapReads.push_back(clips(a.reads));
    }
}

} // namespace

TEST(SvRegionAlleles, Records)
{
    LongReadSV::Param param;
    const std::string ref = randomBases(1000, 8);
    const std::string del300 = cut(ref, 400, 300), del100 = cut(ref, 400, 100);
    const std::string ins = ref.substr(0, 500) + randomBases(40, 9) + ref.substr(500);
    const std::string insN = ref.substr(0, 500) + std::string(40, 'N') + ref.substr(500);
    const std::string del24 = cut(ref, 500, 24);
    // The later deletion is cut first, so that offset 200 still means the same place in the
    // reference. In the CIGAR, 200 + 2 + 498 = 700 is where the larger one starts.
    const std::string two = cut(cut(ref, 700, 40), 200, 2);
    struct Case {
        const char* name;
        std::vector<HapSpec> alts;
        std::vector<uint32_t> positions; // records' anchors, window offsets
        std::vector<std::vector<std::string>> alleles;
        std::vector<std::vector<std::vector<int32_t>>> groups;
        std::vector<std::vector<int32_t>> ad;
        std::vector<uint32_t> ends;
    };
    // An anchor is the last base before the event, 399 for a deletion that starts at 400, and the
    // end is the first base after it, 400 + 300 = 700. Equal alleles from two haplotypes merge,
    // with 4 + 5 = 9 clips. Two deletions at one anchor share a record that spans the longer one,
    // so the 100-base allele keeps the 200 bases from 500 to 700. An inserted run of N and a
    // deletion of 24 bases give no record.
    const std::vector<Case> cases = {
        {"reference only", {}, {}, {}, {}, {}, {}},
        {"one deletion on two haplotypes",
         {{del300, "400M300D300M", 4}, {del300, "400M300D300M", 5}},
         {399},
         {{ref.substr(399, 1)}},
         {{{0}, {1, 2}}},
         {{3, 9}},
         {700}},
        {"two deletions at one anchor",
         {{del300, "400M300D300M", 4}, {del100, "400M100D500M", 5}},
         {399},
         {{ref.substr(399, 1), ref.substr(399, 1) + ref.substr(500, 200)}},
         {{{0}, {1}, {2}}},
         {{3, 4, 5}},
         {700}},
        {"insertion", {{ins, "500M40I500M", 6}}, {499}, {{ref.substr(499, 1) + ins.substr(500, 40)}}, {{{0}, {1}}}, {{3, 6}}, {500}},
        {"insertion of N", {{insN, "500M40I500M", 6}}, {}, {}, {}, {}, {}},
        {"24-base deletion", {{del24, "500M24D476M", 6}}, {}, {}, {}, {}, {}},
        {"small and large deletion", {{two, "200M2D498M40D260M", 6}}, {699}, {{ref.substr(699, 1)}}, {{{0}, {1}}}, {{3, 6}}, {740}},
    };
    for (const Case& k : cases) {
        // The reads and the strings are declared before haps, so they are destroyed after it and
        // its pointers into them stay valid.
        svtest::Reads reads;
        std::vector<std::string> storage;
        RegionHaplotypes haps;
        makeHaplotypes(haps, ref, 812, k.alts, 3, reads, storage);
        std::deque<SVCalledCandidate> out;
        // 5230 is not the window's end, which is 812 + 1000 = 1812. It returns only in the
        // expected pid, which is made of the name and the two numbers passed here.
        callRegionAlleles(param, haps, 0, "chr1", 812, 5230, out);
        ASSERT_EQ(out.size(), k.positions.size()) << k.name;
        for (size_t i = 0; i < out.size(); ++i) {
            const SVCalledCandidate& r = out[i];
            EXPECT_EQ(r.end1.pos, 812 + k.positions[i]) << k.name;
            EXPECT_TRUE(r.end1.plus) << k.name;
            EXPECT_EQ(r.end2.pos, 812 + k.ends[i]) << k.name;
            EXPECT_FALSE(r.end2.plus) << k.name;
            EXPECT_TRUE(r.junction) << k.name;
            EXPECT_EQ(r.consensuses, k.alleles[i]) << k.name;
            EXPECT_EQ(r.hapGroups, k.groups[i]) << k.name;
            EXPECT_EQ(r.ad, k.ad[i]) << k.name;
            // The count includes the reference, so a record with one alternative haplotype has 2.
            EXPECT_EQ(r.hapCount, haps.haplotypes.size()) << k.name;
            EXPECT_EQ(r.pid, "chr1_812_5230") << k.name;
            EXPECT_EQ(r.cid, -1) << k.name;
        }
    }
}

// ---------------------------------------------------------------- match bound

namespace {

// seq with edits drawn at rate: substitutions, insertions and deletions of
// 1 to maxRun bases, and (with lowerCase) some bases in lower case or N.
std::string mutate(const std::string& seq, double rate, int maxRun, std::mt19937& rng, bool odd)
{
    // The standard fixes the output of mt19937 but not that of this distribution, so the edits may
    // differ between standard libraries even with the same seed.
    std::uniform_real_distribution<double> u(0, 1);
    std::string out;
    for (size_t i = 0; i < seq.size(); ++i) {
        if (u(rng) >= rate) {
            out += odd && u(rng) < 0.01 ? (u(rng) < 0.5 ? 'N' : 'a') : seq[i];
            continue;
        }
        const int run = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxRun));
        switch (rng() % 3) {
        case 0:
            // The shift of 1 to 3 letters never gives back the old one: C at index 1 becomes G, T
            // or A. For a letter outside ACGT, find returns npos, which wraps to 0 when 1 is
            // added.
            out += "ACGT"[(std::string("ACGT").find(seq[i]) + 1 + rng() % 3) % 4];
            break;
        case 1:
            out += seq[i];
            for (int k = 0; k < run; ++k)
                out += "ACGT"[rng() % 4];
            break;
        default:
            // The loop's own step skips one base, so only run - 1 are added here. A run past the
            // end of seq just ends the loop.
            i += static_cast<size_t>(run) - 1;
            break;
        }
    }
    return out;
}

} // namespace

TEST(SvRegionClusters, WordBoundNeverRulesOutAMatch)
{
    // Pairs around the match threshold, long and short, in every shape the
    // clips take: the bound may only rule out pairs that the alignment
    // would not match, and it should rule out reads of long-read accuracy.
    const LongReadSV::Param param;
    // One generator serves all shapes in turn, so a change to one shape's length or rate, or to
    // the number of rounds, also changes the data of the shapes after it.
    std::mt19937 rng(106);
    struct Shape {
        const char* name;
        size_t length;
        double rate;
        int maxRun;
        bool odd;
        const char* repeat; // the consensus repeats this unit, when set
        bool twoReads;      // the consensus carries edits of its own
    };
    // At a rate of 0.02, 400 bases get about 8 edits. With runs of up to 4 they average 2 bases
    // each, about 16 bases or 4 % in all, close to the 5 % gap that still matches in MatchRule.
    const std::vector<Shape> shapes = {
        {"near identical", 400, 0.005, 3, false, nullptr, false},
        {"at the threshold", 400, 0.02, 4, false, nullptr, false},
        {"long indels", 600, 0.01, 12, false, nullptr, false},
        {"other letters", 300, 0.01, 2, true, nullptr, false},
        {"two reads of long-read accuracy", 2000, 0.1, 3, false, nullptr, true},
        {"short", 40, 0.03, 2, false, nullptr, false},
        {"tandem repeat", 300, 0.02, 4, false, "ACGTTGCA", false},
        {"homopolymer", 200, 0.02, 3, false, "A", false},
    };
    for (const Shape& s : shapes) {
        int ruledOut = 0, tries = 0, matched = 0;
        for (int k = 0; k < 40; ++k) {
            // For repeats about one base in ten stays random. The others take the unit's letter
            // for their position, so with 8 bases position 10 gets the third letter, G.
            std::string cons = randomBases(s.length, static_cast<uint32_t>(rng()));
            if (s.repeat)
                for (size_t i = 0; i < cons.size(); ++i)
                    if (rng() % 10 != 0)
                        cons[i] = s.repeat[i % std::strlen(s.repeat)];
            // The read is drawn from the consensus before the latter gets its own edits. Both then
            // differ from a common source, and their differences add up to about twice the rate.
            const std::string seq = mutate(cons, s.rate, s.maxRun, rng, s.odd);
            if (s.twoReads)
                cons = mutate(cons, s.rate, s.maxRun, rng, s.odd);
            // The words are taken from the consensus in its final form, the one the alignments
            // below use.
            const ConsensusWords words(cons);
            svtest::Reads reads;
            ConsensusClip whole = wholeClip(reads.add("r", seq));
            alignToConsensus(cons, whole, false, SMITHWATERMAN::SW_MODE_GLOBAL);
            const bool endToEnd = mayMatchEndToEnd(param, words, seq, cons.size());
            // The check goes one way only: a match requires the bound to say yes, but a yes
            // without a match is allowed and costs just an alignment.
            if (clipMatches(param, whole, cons.size(), false)) {
                EXPECT_TRUE(endToEnd) << s.name << " " << k;
                ++matched;
            }
            // A one-sided clip: a prefix of the sequence, as long as the
            // consensus at most.
            const std::string head = seq.substr(0, std::min(seq.size(), cons.size() - s.length / 4));
            ConsensusClip side = wholeClip(reads.add("h", head));
            alignToConsensus(cons, side, false, SMITHWATERMAN::SW_MODE_CLIP);
            const bool oneSided = mayMatchOneSided(param, words, head);
            if (clipMatches(param, side, cons.size(), true)) {
                EXPECT_TRUE(oneSided) << s.name << " " << k;
                ++matched;
            }
            // Each round tests both bounds, so a shape has 80 tries. More than 20 must match at
            // the lower rates, and more than 60 must be ruled out at the rate of 0.1.
            tries += 2;
            ruledOut += !endToEnd + !oneSided;
        }
        // The cases test the bound only where some pairs match.
        if (s.rate < 0.1)
            EXPECT_GT(matched, tries / 4) << s.name;
        else
            EXPECT_GT(ruledOut, tries * 3 / 4) << s.name;
    }
}
