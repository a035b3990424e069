/*
 * Checks the multi-k-mer assembler from its parts up to whole regions: deriving depth and pruning
 * parameters, thinning and masking reads, pruning and growing the k-mer path graph, turning
 * candidate paths into haplotypes with CIGARs, and running all of it on simulated reads.
 * MkAssembly holds the state of one region: the reference haplotype, the collected input and the
 * results. collect() must fill the input before a graph is built from it, and run() does both
 * steps. Random data comes from seeded generators, so exact indexes, bases and CIGARs can be
 * expected.
 */
#include "algo/assembler/MultiKmerAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KBestPathFinder.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/graph_fixture.h"
#include "algo/assembler/region_sim.h"
#include "readdata/Read.h"

using asmtest::Rng;
using asmtest::SimRegion;
using GRAPH::KmerPathGraph;
using GRAPH::KmerVertex;

namespace {

const char* const CONTIG = "chr1";

// One region's multi-k-mer assembly, as a caller runs it.
struct MkAssembly {
    // The reference interval is half-open: 200 bases from 1000 end at 1200, which messages print
    // as chr1:1001-1200. refText is declared before ref, so its characters exist when the
    // haplotype is built from them and outlive it.
    MkAssembly(const std::string& refBases, int minK, int windowStart = 1000) : refText(refBases), assembler(minK, 10)
    {
        GenomeLoc loc;
        loc.start = windowStart;
        loc.end = windowStart + static_cast<int>(refText.size());
        loc.contigName = CONTIG;
        ref = std::make_unique<Haplotype>(refText.data(), refText.size(), loc, true);
        ref->cigar = parseCigar(std::to_string(refText.size()) + "M");
        assembler.pruneFactor = 2;
    }
    void collect(const SimRegion& region) { collect(region.clips); }
    void collect(const std::vector<ReadClip>& clips)
    {
        // Collection uses the k set at this moment, so a test that wants another minKmerSize must
        // set it first. No trace and no activity values are passed.
        input = assembler.collectSequences(clips, *ref, {}, nullptr, assembler.minKmerSize, {});
    }
    void run(const SimRegion& region)
    {
        collect(region);
        // The assembly needs the input collected just before. It stays a member, so tests can also
        // call the steps singly on the same data.
        assembler.runLocalAssembly(input.get(), *ref, &results);
    }
    bool has(const std::string& b) const { return find(b) != nullptr; }
    // Matches whole haplotypes: length and bases must both agree, so one that merely contains b is
    // not found. Null means none.
    const Haplotype* find(const std::string& b) const
    {
        for (const Haplotype* h : results.haplotypes)
            if (std::string(h->bases, h->length) == b)
                return h;
        return nullptr;
    }

    std::string refText;
    MultiKmerAssembler assembler;
    std::unique_ptr<Haplotype> ref;
    std::unique_ptr<GraphSequenceSet> input;
    AssemblyResultSet results;
};

std::string repeat(const std::string& unit, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

// ---- parameters ------------------------------------------------------------------------

TEST(MultiKmerParam, DerivesMinDepthAndZThreshold)
{
    const MultiKmerParam d;
    EXPECT_EQ(d.alleleFraction, 0.2);
    EXPECT_EQ(d.missingRate, 1e-9);
    EXPECT_EQ(d.log10MissingRate, -9.0);
    EXPECT_EQ(d.zThreshold, 3.0);
    EXPECT_EQ(d.minDepth, 200);

    struct Case {
        int k, pruneFactor;
        double alleleFraction, missingRate;
        int minDepth;
        double z;
    };
    const Case cases[] = {
        {10, 2, 0.25, 1e-9, 100, 6.000000000000003},
        {10, 2, 0.25, 0.01, 30, 3.0},
        {25, 2, 0.25, 1e-9, 130, 6.000000000000003},
        {10, 4, 0.5, 1e-6, 40, 4.800000000000002},
        // Below the double's resolution near 1: z stops where Phi reaches 1.
        {10, 2, 0.25, 1e-20, 205, 8.400000000000002},
    };
    // With k 10 an 80-base read shows a given k-mer of the allele with chance 0.25 * 70 / 80 =
    // 0.21875. Fewer than 2 such reads has probability about 1.8e-9 at depth 95 and 5.5e-10 at
    // 100, so 100 is the first step below 1e-9. A larger k lowers the chance and asks for more
    // depth, 130 at k 25.
    for (const Case& c : cases) {
        MultiKmerParam p;
        ASSERT_TRUE(MultiKmerParam::init(c.k, c.pruneFactor, p, c.alleleFraction, c.missingRate, 80));
        EXPECT_EQ(p.alleleFraction, c.alleleFraction);
        EXPECT_EQ(p.missingRate, c.missingRate);
        EXPECT_EQ(p.log10MissingRate, std::log10(c.missingRate));
        EXPECT_EQ(p.minDepth, c.minDepth) << c.k << " " << c.missingRate;
        // Compared exactly, so the trailing digits belong to the expectation: another order of
        // floating-point steps inside init() could change them. A rate of 0.01 would need a z of
        // only about 2.3, yet the result is 3.0.
        EXPECT_EQ(p.zThreshold, c.z) << c.k << " " << c.missingRate;
    }
}

TEST(MultiKmerParam, RefusesWhatHasNoAnswer)
{
    struct Case {
        int k;
        double missingRate;
    };
    // No read carries a k-mer as long as the read; a rate of 0 or 1 or more
    // (or NaN) is never reached. Each would search forever.
    for (const Case& c : {Case{80, 1e-9}, Case{95, 1e-9}, Case{10, 0.0}, Case{10, -1.0}, Case{10, 1.0},
                          Case{10, NAN}}) {
        MultiKmerParam p;
        EXPECT_FALSE(MultiKmerParam::init(c.k, 2, p, 0.25, c.missingRate, 80)) << c.k << " " << c.missingRate;
        // A refused init() leaves p as constructed, not half filled.
        EXPECT_EQ(p.minDepth, 200);
        EXPECT_EQ(p.zThreshold, 3.0);
    }
}

// The minimum depth for k 10, allele fraction 0.25, rate 1e-9, 80-base
// reads: the first d of 10, 15, ... with P(X < pruneFactor) below the rate.
// A factor far above the first steps once summed NaN terms at each step
// below it and scanned every step (a factor of 100,000 did not end).
TEST(MultiKmerParam, PruneFactorsAboveTheFirstDepthStep)
{
    struct Case {
        int pruneFactor;
        int minDepth;
    };
    for (const Case& c : {Case{2, 100}, Case{13, 200}, Case{50, 450}, Case{200, 1310}, Case{1000, 5390}}) {
        MultiKmerParam p;
        ASSERT_TRUE(MultiKmerParam::init(10, c.pruneFactor, p, 0.25, 1e-9, 80));
        EXPECT_EQ(p.minDepth, c.minDepth) << c.pruneFactor;
        // The scan the search stands for: every step below fails, this one passes.
        const double q = 0.25 * 70 / 80;
        EXPECT_LT(log10BinomialBelow(p.minDepth, q, c.pruneFactor), -9.0);
        // log10(1e-9) is -9. The negated less-than also counts a NaN as a step that does not pass.
        for (int d = 10; d < p.minDepth; d += 5)
            ASSERT_FALSE(log10BinomialBelow(d, q, c.pruneFactor) < -9.0) << c.pruneFactor << " " << d;
    }
    // A depth past the int range has no answer.
    MultiKmerParam p;
    EXPECT_FALSE(MultiKmerParam::init(10, INT_MAX, p, 0.25, 1e-9, 80));
    // At a fraction of 1e-12 a read carries the k-mer with a chance near 9e-13, so even two
    // billion reads would be expected to show it far less than once.
    EXPECT_FALSE(MultiKmerParam::init(10, 2, p, 1e-12, 1e-9, 80));
}

TEST(MultiKmerAssembler, AdaptsKmerSizeAndPruneFactorToDeepRegions)
{
    struct Case {
        const char* name;
        int minDp, minK, pruneFactor, cap, readLength;
        double alleleFraction, z;
        int wantK, wantPrune;
    };
    // Where the normal quantile is used, the prune factor is about mean - z * sd of the reads
    // carrying a k-mer. Depth 2000, fraction 0.2 and k 60 of 100 bases give 2000 * 0.2 * 0.4 = 160
    // with sd sqrt(160 * 0.92) = 12.13, and 160 - 6 * 12.13 = 87. Depth 500 at 0.5 gives 100 - 3 *
    // 8.94 = 73. The fall from 73 to 46 at depth 499 comes from changing the formula, not from the
    // depth.
    const Case cases[] = {
        {"shallower than minDepth", 100, 10, 2, 15, 100, 0.2, 6.0, 10, 2},
        {"missing already too likely at the first k", 200, 10, 50, 15, 100, 0.2, 6.0, 10, 50},
        {"k grows until a k-mer could be missed", 200, 10, 2, 1000, 100, 0.2, 6.0, 40, 2},
        {"k grows to 0.6 of the reads, prune factor capped", 2000, 10, 2, 15, 100, 0.2, 6.0, 60, 15},
        {"normal quantile above 100 expected reads", 2000, 10, 2, 1000, 100, 0.2, 6.0, 60, 87},
        {"exactly 100 expected reads: normal quantile", 500, 60, 2, 1000, 100, 0.5, 3.0, 60, 73},
        {"just below 100: Poisson quantile", 499, 60, 2, 1000, 100, 0.5, 3.0, 60, 46},
        {"never below the configured factor", 500, 60, 90, 1000, 100, 0.5, 3.0, 60, 90},
        {"no reads", 500, 10, 2, 15, 0, 0.2, 6.0, 10, 2},
    };
    for (const Case& c : cases) {
        // A new assembler for each case, because the call writes its results back into minKmerSize
        // and pruneFactor.
        MultiKmerAssembler a(c.minK, 10);
        MultiKmerParam p;
        // Two fields change, so the depth gate is the default minDepth: 100 stays below 200 and
        // adapts nothing, while 200 is deep enough.
        p.alleleFraction = c.alleleFraction;
        p.zThreshold = c.z;
        a.setParam(p, c.minDp);
        a.pruneFactor = c.pruneFactor;
        a.pruneFactorCap = c.cap;
        a.adaptKmerSizeAndPruneFactor(c.readLength);
        EXPECT_EQ(a.minKmerSize, c.wantK) << c.name;
        EXPECT_EQ(a.pruneFactor, c.wantPrune) << c.name;
    }
}

// ---- downsampling ------------------------------------------------------------------------

TEST(DownsampleReadClips, KeepsEveryClipUpToTheTarget)
{
    SimRegion region;
    for (int i = 0; i < 12; ++i)
        region.addRead(std::string(10, 'A'), static_cast<uint32_t>(100 + (i * 7) % 5));
    // Three stale clips check that the output is replaced, not appended to.
    std::vector<ReadClip> out(3);
    // target = 2 * (50 + 10) / 10 = 12: all, in input order.
    downsampleReadClips(region.clips, out, 50, 2);
    ASSERT_EQ(out.size(), 12u);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].read, region.clips[i].read);
    downsampleReadClips({}, out, 50, 2);
    EXPECT_TRUE(out.empty());
    SimRegion empty;
    // Read length divides the target, so reads without bases are a case of their own; the result
    // is empty.
    empty.addRead("", 100);
    downsampleReadClips(empty.clips, out, 50, 2);
    EXPECT_TRUE(out.empty());
}

// The uniform draw rejects r - 1 below (2^31 - 2) mod n: with n = 76461 that
// is 0, so the generator's first output, 48271, is taken at once.
TEST(DownsampleReadClips, UniformDrawRejectsBelowTheGeneratorsRemainder)
{
    SimRegion region;
    for (int i = 0; i < 76461; ++i)
        region.addRead(std::string(10, 'G'), 100);
    // target 69509 * (1 + 10) / 10 = 76459 in the one bucket holding reads.
    std::vector<ReadClip> out;
    downsampleReadClips(region.clips, out, 1, 69509);
    ASSERT_EQ(out.size(), 76459u);
    std::unordered_map<const Read*, size_t> index;
    for (size_t i = 0; i < region.clips.size(); ++i)
        index[region.clips[i].read] = i;
    std::vector<bool> kept(region.clips.size());
    for (const ReadClip& c : out)
        kept[index.at(c.read)] = true;
    std::vector<size_t> dropped;
    for (size_t i = 0; i < kept.size(); ++i)
        if (!kept[i])
            dropped.push_back(i);
    // 48270 is the first draw, 48271 - 1. Together with the expected first element this pins the
    // shuffle as well as the count.
    EXPECT_EQ(dropped, (std::vector<size_t>{19313, 48270}));
    EXPECT_EQ(out.front().read, region.clips[75981].read);
}

TEST(DownsampleReadClips, ThinsLargeStartBucketsTheSameWayEveryTime)
{
    // 25 clips start at 100, 2 at 105, 30 at 110, and 8 at 129 .. 136, which
    // all fall in the last of the 30 buckets; interleaved in input order.
    std::vector<std::vector<uint32_t>> groups(4);
    groups[0].assign(25, 100);
    groups[1].assign(2, 105);
    groups[2].assign(30, 110);
    for (uint32_t p = 129; p <= 136; ++p)
        groups[3].push_back(p);
    SimRegion region;
    // One clip from each group per round, until a group runs out, scatters the groups over 25 + 2
    // + 30 + 8 = 65 input positions.
    for (size_t i = 0; i < 30; ++i)
        for (const auto& g : groups)
            if (i < g.size())
                region.addRead(std::string(10, 'C'), g[i]);
    // target 10 * (20 + 10) / 10 = 30 over 30 buckets; the small buckets
    // leave a quota of 10 to the two large ones, each shuffled with the
    // minimal-standard generator seeded once with 1.
    const std::vector<size_t> expected = {17, 11, 28, 40, 23, 30, 20, 4, 34, 32, 1,  5,  21, 24, 62,
                                          59, 39, 2,  27, 45, 35, 6,  3, 7,  10, 13, 16, 19, 22, 25};
    // The expected indexes come bucket by bucket: ten shuffled ones from the clips at 100, both at
    // 105 in input order (1, 5), ten shuffled ones from 110, then all eight of the last bucket in
    // input order. The second call must agree, so the generator may not carry state from one call
    // to the next.
    for (int call = 0; call < 2; ++call) {
        std::vector<ReadClip> out;
        downsampleReadClips(region.clips, out, 20, 10);
        std::vector<size_t> kept;
        for (const ReadClip& c : out)
            for (size_t i = 0; i < region.clips.size(); ++i)
                if (region.clips[i].read == c.read)
                    kept.push_back(i);
        EXPECT_EQ(kept, expected) << call;
    }
}

// ---- input ---------------------------------------------------------------------------

// A read over the reference window [0, 40) with its own CIGAR.
struct MaskFixture {
    MaskFixture()
    {
        Rng rng(11);
        refBases = asmtest::randomBases(rng, 40);
        readBases = refBases;
        readBases[10] = asmtest::otherBase(readBases[10], rng); // in an active locus
        readBases[30] = asmtest::otherBase(readBases[30], rng); // outside
        region.addRead(readBases, 0);
        // BAM packs a CIGAR element as length * 16 + operation, and operation 0 is M.
        cigarWord = 40u << 4; // 40M
        // The read points into this fixture, so a copied or moved fixture would still refer to the
        // cigarWord of the old one.
        region.reads[0].cigar = &cigarWord;
        region.reads[0].n_cigar = 1;
        // Low values mark active loci: 0.5 lies below the threshold of 90 used with the mask and
        // 100 above it, so [5, 15) is active.
        activity.assign(40, 100.0);
        for (int i = 5; i < 15; ++i)
            activity[static_cast<size_t>(i)] = 0.5;
    }
    std::vector<std::string> pieces(bool mask, FILE* trace = nullptr)
    {
        // The window starts at 0, so read offsets, activity indexes and the printed intervals
        // coincide.
        MkAssembly a(refBases, 5, 0);
        a.assembler.activeLocusThreshold = mask ? 90 : 0;
        a.assembler.maskInactiveMismatch = mask;
        auto input = a.assembler.collectSequences(region.clips, *a.ref, {}, trace, 5, activity);
        std::vector<std::string> out;
        for (const auto& e : input->entries)
            out.push_back(e.sequence.toString());
        return out;
    }

    std::string refBases, readBases;
    SimRegion region;
    uint32_t cigarWord;
    std::vector<double> activity;
};

TEST(MultiKmerAssembler, MasksMismatchesOutsideActiveLoci)
{
    MaskFixture f;
    const std::string ref = "ref:0-40:1:" + f.refBases + ":r";
    EXPECT_EQ(f.pieces(false), (std::vector<std::string>{ref, "r0:0-40:1:" + f.readBases + ":-"}));
    // The mismatch at 10 lies in the active stretch and stays. The one at 30 is cut out, which
    // splits the read into [0, 30) and [31, 40).
    EXPECT_EQ(f.pieces(true), (std::vector<std::string>{ref, "r0:0-30:1:" + f.readBases.substr(0, 30) + ":-",
                                                         "r0:31-40:1:" + f.readBases.substr(31) + ":-"}));
    // Unmasked, the input is the read-threading assembler's.
    HCLocalAssembler hc(nullptr, 10);
    MkAssembly a(f.refBases, 5, 0);
    auto theirs = hc.collectSequences(f.region.clips, *a.ref, {}, nullptr, 5);
    std::vector<std::string> texts;
    for (const auto& e : theirs->entries)
        texts.push_back(e.sequence.toString());
    EXPECT_EQ(f.pieces(false), texts);
}

TEST(MultiKmerAssembler, TracesActiveLociThenTheMaskedClips)
{
    MaskFixture f;
    char* buf = nullptr;
    size_t len = 0;
    FILE* trace = open_memstream(&buf, &len);
    f.pieces(true, trace);
    std::fclose(trace);
    const std::string text(buf, len);
    std::free(buf);
    // The mask leaves the base as read and drops its quality to '!', Phred 0 in the usual offset
    // of 33; the untouched bases show '?', which is 30.
    std::string quals(40, '?');
    quals[30] = '!';
    EXPECT_EQ(text, "sorted read clips : \nactive locus in active region:\n"
                    "5:0.500000 6:0.500000 7:0.500000 8:0.500000 9:0.500000 10:0.500000 11:0.500000 "
                    "12:0.500000 13:0.500000 14:0.500000 \n"
                    " 0:1:r0\n" +
                        f.readBases + " Q:" + quals + "\n");
}

// ---- graph growth ----------------------------------------------------------------------

TEST(MultiKmerAssembly, PruningKeepsChainsWithSupportOrTheReference)
{
    asmtest::KmerGraphFixture f(3);
    auto a = f.add("AAA"), b = f.add("CCC"), c = f.add("GGG"), d = f.add("TTT");
    auto x = f.add("ACA"), y = f.add("CAC"), u = f.add("AGA"), v = f.add("GAG");
    auto s = f.add("ATA"), t = f.add("TAT"), w = f.add("CGC"), p = f.add("GCG"), q = f.add("CTC");
    f.graph.refSource = a;
    f.edge(a, b, 1, true);
    f.edge(b, c, 1, true);
    f.edge(c, d, 1, true);
    f.edge(b, x, 1);
    f.edge(x, y, 3); // keeps the chain b -> x -> y
    f.edge(c, u, 1);
    f.edge(u, v, 1);
    f.edge(s, t, 1); // a start without in-edges, joining the reference
    f.edge(t, c, 1);
    f.edge(w, a, 1); // a chain ends at the reference source
    f.edge(p, q, 5); // a cycle no chain reaches
    f.edge(q, p, 5);
    const std::string all = asmtest::describe(f.graph);
    // A factor of 0 removes nothing, not even the unreachable cycle.
    pruneLowWeightChains(0, f.graph);
    EXPECT_EQ(asmtest::describe(f.graph), all);
    // A chain stays whole if it is on the reference or one of its edges reaches the factor, so b
    // -> x of weight 1 survives through x -> y of 3. The branch to u and v and the two lead-ins
    // have weight 1 throughout and go. The cycle goes in spite of its weight of 5, since no chain
    // reaches it.
    pruneLowWeightChains(2, f.graph);
    EXPECT_EQ(asmtest::describe(f.graph),
              "0:AAA 1:CCC 2:GGG 3:TTT 4:ACA 5:CAC | 0->1:1R 1->2:1R 2->3:1R 1->4:1 4->5:3");
}

// An old graph at k = 3: the reference AACGTACC through V0 (source), V1,
// and V2 (sink), and a branch from V1 to V3; V4 -> V5 is a lone 4-base path.
struct GrowthFixture {
    GrowthFixture()
    {
        // Neighbouring paths share the k = 3 bases of the vertex between them: AACGTA ends in GTA,
        // V1's k-mer, and GTACC and GTATT begin with it.
        old.k = 3;
        for (int i = 0; i < 6; ++i)
            old.kmers.emplace_back();
        for (int i : {0, 1, 2})
            old.kmers[static_cast<size_t>(i)].set(KmerVertex::IS_REF, true);
        old.kmers[0].set(KmerVertex::UNIQUE_START, true);
        old.kmers[2].set(KmerVertex::UNIQUE_END, true);
        old.ref_source = 0;
        old.ref_sink = 2;
        path(0, 1, "AACGTA", true);
        path(1, 2, "GTACC", true);
        path(1, 3, "GTATT", false);
        path(4, 5, "TTTG", false);
        // refSeq and readSeq point into the strings of this object, so the fixture must stay where
        // it is.
        refSeq.bases = reference.c_str();
        refSeq.stop = static_cast<int>(reference.size());
        refSeq.isRef = true;
        readSeq.bases = read.c_str();
        readSeq.stop = static_cast<int>(read.size());
    }
    void path(int from, int to, const std::string& bases, bool isRef)
    {
        ArenaString seq(bases.data(), bases.size());
        old.addPath(from, to, seq, isRef);
    }
    // V1's k-mer GTA as the sequence holds it at offset 3.
    void evidence(bool inReference, bool inRead)
    {
        if (inReference) {
            // The index is taken before the list is appended, so it names the new list.
            old.kmers[1].refEvidence = static_cast<int>(old.evidence.size());
            old.evidence.emplace_back().occurrences.push_back({&refSeq, 3});
        }
        if (inRead) {
            old.kmers[1].readEvidence = static_cast<int>(old.evidence.size());
            old.evidence.emplace_back().occurrences.push_back({&readSeq, 3});
        }
    }
    std::vector<std::string> grow(bool clean, int maxK = 15)
    {
        fixupKmerPathGraph(old, next, clean, maxK, false, extra);
        std::vector<std::string> out;
        for (const auto& p : next.paths)
            if (!p.notValid())
                out.push_back(std::string(p.seq.data(), p.seq.size()) + (p.isRef() ? "R" : ""));
        return out;
    }

    std::string reference = "AACGTACC", read = "AACGTATT";
    GraphSequence refSeq, readSeq;
    KmerPathGraph old, next;
    std::vector<PathInfo> extra;
};

TEST(MultiKmerAssembly, GrowthLinksPathsByEvidenceOrByTheShapeOfACleanGraph)
{
    struct Case {
        const char* name;
        bool clean, reference, read;
        std::vector<std::string> paths;
    };
    // At k 4 the shared GTA is too short to join two paths, so each in/out pair at V1 needs a
    // reason to be linked. The read AACGTATT has C before and T after its GTA at offset 3, which
    // picks the pair AACGTA and GTATT; the reference AACGTACC picks AACGTA and GTACC. In the clean
    // case both out-paths are extended to the left by the in-path's C, giving CGTACC and CGTATT.
    const Case cases[] = {
        {"clean: one in-path links to both out-paths", true, false, false, {"AACGTAR", "CGTACC", "CGTATT"}},
        {"a cycle: nothing links without evidence", false, false, false, {"AACGTAR", "GTACCR", "GTATT"}},
        // With one link the paths through the source's successor merge.
        {"a cycle: the read links its pair", false, false, true, {"AACGTATT", "GTACCR"}},
        {"a cycle: the reference links its pair as reference", false, true, false, {"AACGTACCR", "GTATT"}},
    };
    for (const Case& c : cases) {
        GrowthFixture f;
        f.evidence(c.reference, c.read);
        EXPECT_EQ(f.grow(c.clean), c.paths) << c.name;
        EXPECT_EQ(f.next.k, 4);
        EXPECT_TRUE(f.extra.empty()) << c.name;
        // The source's k-mer has grown by one base as well, from AAC to AACG.
        EXPECT_EQ(f.next.paths[static_cast<size_t>(f.next.kmers[static_cast<size_t>(f.next.ref_source)]
                                                        .outPaths.front())]
                      .seq.substr(0, 4),
                  "AACG");
    }
    // The occurrences move to the new vertices, one base earlier for the
    // in-side (the (k + 1)-mer CGTA starts at offset 2).
    GrowthFixture f;
    f.evidence(false, true);
    f.grow(false);
    std::vector<std::pair<std::string, int>> moved;
    // Vertices are scanned whether or not merging left them valid; a negative index means no list.
    for (size_t i = 0; i < f.next.kmers.size(); ++i) {
        const int e = f.next.kmers[i].readEvidence;
        if (e >= 0)
            for (const auto& o : f.next.evidence[static_cast<size_t>(e)].occurrences)
                moved.emplace_back(std::string(o.sequence->bases + o.offset, 4), o.offset);
    }
    EXPECT_EQ(moved, (std::vector<std::pair<std::string, int>>{{"CGTA", 2}, {"GTAT", 3}}));
}

TEST(MultiKmerAssembly, IsolatedShortPathsAreKeptOnlyOnceKIsAThirdOfTheLargest)
{
    // TTTG has 4 bases, and at the new k of 4 a path needs at least 5. It is handed out through
    // extra when 3 * 4 reaches the largest k, as with 12, and is dropped with 15.
    for (const auto& [maxK, kept] : {std::pair<int, bool>{15, false}, {12, true}}) {
        GrowthFixture f;
        const auto paths = f.grow(true, maxK);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "TTTG"), 0) << maxK;
        ASSERT_EQ(f.extra.size(), kept ? 1u : 0u) << maxK;
        if (kept) {
            EXPECT_EQ(f.extra[0].bases, "TTTG");
            EXPECT_FALSE(f.extra[0].isRef || f.extra[0].startsAtRefSource || f.extra[0].endsAtRefSink);
        }
    }
}

TEST(MultiKmerAssembly, ATandemRepeatThatCyclesAtTheSmallestKResolvesAtALargerK)
{
    Rng rng(21);
    const std::string unit = asmtest::randomBases(rng, 12);
    SimRegion region;
    region.ref = asmtest::randomBases(rng, 80) + repeat(unit, 3) + asmtest::randomBases(rng, 80);
    // Both changes lie outside the repeat, which covers offsets 80 to 115, so the repeat is the
    // same in both haplotypes.
    region.alt = region.ref;
    region.alt[40] = asmtest::otherBase(region.alt[40], rng);
    region.alt[150] = asmtest::otherBase(region.alt[150], rng);
    asmtest::tileReads(region, region.alt, 100, 2);
    asmtest::tileReads(region, region.ref, 100, 2);

    MkAssembly a(region.ref, 10);
    a.collect(region);
    // assembleKmerPathGraph() is called directly here so that the final k and the trace can be
    // inspected; the largest k is set by hand for it.
    a.assembler.maxKmerSize = 100;
    a.assembler.traceFlags = 4;
    testing::internal::CaptureStderr();
    auto r = a.assembler.assembleKmerPathGraph(*a.input, *a.ref);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r->status, MultiKmerAssemblyResult::HAS_VARIATION);
    EXPECT_NE(trace.find("Graph has loop\n"), std::string::npos);
    // The 12-base unit repeats every k-mer up to 24 bases long.
    EXPECT_GT(r->pGraph_->k, 24);
    EXPECT_FALSE(r->pGraph_->hasLoop());

    // A fresh object repeats the case through the whole run, without the hand-set k and trace.
    MkAssembly b(region.ref, 10);
    b.run(region);
    EXPECT_TRUE(b.has(region.alt));
    EXPECT_TRUE(b.results.haplotypes[0]->isRef);
}

TEST(MultiKmerAssembly, FailsOnReferencesItCannotGrowOver)
{
    struct Case {
        const char* name;
        std::string ref;
        int minK, maxK;
        bool graph;
    };
    // The first two cases fail before a graph exists, so both pointers are null. In the last two a
    // graph is built but still counts as cyclic at the largest k: thirty A's hold the same 10-mer
    // 21 times. A null graph is thus not the sign of failure; the status is.
    const Case cases[] = {
        {"reference shorter than the largest k", "ACGTTGCAAGTC", 10, 13, false},
        {"largest k below the smallest", "ACGTTGCAAGTCAGT", 10, 9, false},
        {"reference exactly the smallest k", "ACGTTGCAAG", 10, 10, true},
        {"a homopolymer cycles up to its own length", std::string(30, 'A'), 10, 10, true},
    };
    for (const Case& c : cases) {
        MkAssembly a(c.ref, c.minK);
        a.assembler.maxKmerSize = c.maxK;
        a.collect(SimRegion());
        a.assembler.traceFlags = 4;
        testing::internal::CaptureStderr();
        auto r = a.assembler.assembleKmerPathGraph(*a.input, *a.ref);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r->status, MultiKmerAssemblyResult::FAILED) << c.name;
        EXPECT_EQ(r->pGraph_ != nullptr, c.graph) << c.name;
        EXPECT_EQ(r->extraHaps != nullptr, c.graph) << c.name;
        EXPECT_EQ(trace.find("Failed to assemble, still has loop!\n") != std::string::npos, c.graph) << c.name;
    }
}

TEST(MultiKmerAssembly, RefusesGraphsWithTooManyBranchPoints)
{
    Rng rng(5);
    SimRegion region = asmtest::plantEvents(rng, 200, 60, 120, 2);
    asmtest::sampleReads(region, rng, 80, 30, 0.5, 0.01);
    MkAssembly probe(region.ref, 10);
    probe.collect(region);
    // A limit of 0 makes the probe fail, and its warning tells the region's actual count. The
    // limit is then tried at that count and at one below, which shows that it is inclusive.
    probe.assembler.maxNonPathVertexNum = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(probe.assembler.assembleKmerPathGraph(*probe.input, *probe.ref)->pGraph_, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string what = "failed to assemble chr1:1001-1200 due to big non_path_vertex_num ";
    const size_t at = log.find(what);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("HCAssembler WARN "), std::string::npos) << log;
    // atoi stops at the first character that is not a digit, so the rest of the log does no harm.
    const int count = std::atoi(log.c_str() + at + what.size());
    ASSERT_GT(count, 2);
    for (const auto& [limit, ok] : {std::pair<int, bool>{count, true}, {count - 1, false}}) {
        MkAssembly a(region.ref, 10);
        a.collect(region);
        a.assembler.maxNonPathVertexNum = limit;
        testing::internal::CaptureStderr();
        auto r = a.assembler.assembleKmerPathGraph(*a.input, *a.ref);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r->pGraph_ != nullptr, ok) << limit;
    }
}

// ---- haplotypes --------------------------------------------------------------------------

// A reference window of 60 random bases and candidates made from it.
struct CandidateFixture {
    // rng is declared before a, so it is already seeded when the base window is drawn from it;
    // swapping the two members would read an uninitialized generator. The fixed seed gives each
    // fixture the same 60 bases.
    CandidateFixture() : a(asmtest::randomBases(rng, 60), 10)
    {
        // The reference goes in first, so it counts in the expected sizes and candidates start at
        // index 1.
        a.results.add(a.ref.get());
    }
    std::string refBases() const { return std::string(a.ref->bases, a.ref->length); }
    std::string snp(int pos) const
    {
        std::string s = refBases();
        // A generator seeded by the position yields the same base at each call and leaves the
        // shared rng where it was.
        Rng r(static_cast<uint64_t>(pos));
        s[static_cast<size_t>(pos)] = asmtest::otherBase(s[static_cast<size_t>(pos)], r);
        return s;
    }
    static PathInfo record(const std::string& bases, bool complete)
    {
        PathInfo p;
        p.bases = bases;
        p.startsAtRefSource = p.endsAtRefSink = complete;
        return p;
    }

    Rng rng{3};
    MkAssembly a;
};

TEST(MultiKmerHaplotypes, SelectsTheBestCoveredCandidatesBeyondSixteen)
{
    for (int n : {16, 17}) {
        CandidateFixture f;
        // n parallel paths from the reference source to the sink, each with
        // its own SNP; the reads cover all but the seventeenth.
        MultiKmerAssemblyResult r(MultiKmerAssemblyResult::HAS_VARIATION, std::make_unique<KmerPathGraph>(), nullptr);
        KmerPathGraph& g = *r.pGraph_;
        g.k = 3;
        g.kmers.resize(2);
        g.kmers[0].set(KmerVertex::IS_REF | KmerVertex::UNIQUE_START, true);
        g.kmers[1].set(KmerVertex::IS_REF | KmerVertex::UNIQUE_END, true);
        std::vector<std::string> variants;
        GraphSequenceSet input(10, 0);
        const std::string ref = f.refBases();
        input.addSequence("ref", UNNAMED_SAMPLE, ref.c_str(), 0, 60, 1, true);
        // A deque does not move its elements when it grows at the end, so the c_str() pointers
        // passed to input stay good.
        std::deque<std::string> texts;
        for (int i = 0; i < n; ++i) {
            variants.push_back(f.snp(10 + 2 * i));
            ArenaString seq(variants.back().data(), variants.back().size());
            g.addPath(0, 1, seq, false);
            // Candidate i gets i + 1 reads over its SNP: [2i, 2i + 20) has position 10 + 2i in the
            // middle.
            if (i < 16)
                for (int copy = 0; copy <= i; ++copy)
                    input.addSequence("read", "S", texts.emplace_back(variants.back()).c_str(), 2 * i, 2 * i + 20, 1,
                                      false);
        }
        f.a.assembler.selectAndAlignHaplotypes(r, *f.a.ref, &f.a.results, input);
        // 17 both times: the reference plus all 16 candidates, or the reference plus the best 16
        // of 17, where the one without reads is left out.
        EXPECT_EQ(f.a.results.haplotypes.size(), 17u) << n;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(f.a.has(variants[static_cast<size_t>(i)]), i < 16) << n << " " << i;
        for (const Haplotype* h : f.a.results.haplotypes)
            EXPECT_EQ(cigarOpsToString(h->cigar), "60M");
    }
}

TEST(MultiKmerHaplotypes, KeepsEveryCandidateWhenRankingThemWouldCostTooMuch)
{
    // The reference path and 540 candidates, each a 40-base piece of a
    // 200-base window around its own SNP, against just enough input entries
    // that entries x candidates passes 99,999,999: no ranking.
    Rng rng(17);
    MkAssembly a(asmtest::randomBases(rng, 200), 10);
    a.results.add(a.ref.get());
    const std::string ref = a.refText;
    MultiKmerAssemblyResult r(MultiKmerAssemblyResult::HAS_VARIATION, std::make_unique<KmerPathGraph>(),
                              std::make_unique<std::vector<PathInfo>>());
    KmerPathGraph& g = *r.pGraph_;
    g.k = 3;
    g.kmers.resize(2);
    g.kmers[0].set(KmerVertex::IS_REF | KmerVertex::UNIQUE_START, true);
    g.kmers[1].set(KmerVertex::IS_REF | KmerVertex::UNIQUE_END, true);
    g.ref_source = 0;
    g.ref_sink = 1;
    ArenaString refPath(ref.data(), ref.size());
    g.addPath(0, 1, refPath, true);
    // 180 positions times 3 other bases make the 540 candidates.
    for (int pos = 10; pos < 190; ++pos) {
        for (char alt : {'A', 'C', 'G', 'T'}) {
            if (alt == ref[static_cast<size_t>(pos)])
                continue;
            std::string s = ref;
            s[static_cast<size_t>(pos)] = alt;
            // Clamping keeps the 40-base piece inside the 200-base window: position 10 gives the
            // piece from 0, position 189 the one from 160, and the SNP keeps at least 10 bases on
            // either side.
            const int from = std::clamp(pos - 20, 0, 160);
            r.extraHaps->push_back(CandidateFixture::record(s.substr(static_cast<size_t>(from), 40), false));
        }
    }
    const size_t records = 1 + r.extraHaps->size();
    ASSERT_EQ(records, 541u);
    // One more than the quotient: 184843 * 541 = 100000063 passes the bound, while 184842 * 541 =
    // 99999522 would not.
    const size_t entries = 99999999 / records + 1;
    GraphSequenceSet input(10, 0);
    input.addSequence("ref", UNNAMED_SAMPLE, ref.c_str(), 0, 200, 1, true);
    while (input.entries.size() < entries)
        input.addSequence("read", "S", ref.c_str(), 0, 50, 1, false);
    testing::internal::CaptureStderr();
    a.assembler.selectAndAlignHaplotypes(r, *a.ref, &a.results, input);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("HCAssembler WARN :skip selectHaplotype chr1:1001-1200 due to big read number " +
                       std::to_string(entries) + " and big hap number 541\n"),
              std::string::npos)
        << log;
    // The reference was added up front and the graph's reference path does not add a second copy,
    // so the total is 1 + 540.
    EXPECT_EQ(a.results.haplotypes.size(), records);
}

TEST(MultiKmerHaplotypes, CompletesDanglingCandidatesWithReferenceBases)
{
    CandidateFixture f;
    const std::string ref = f.refBases();
    const std::string alt = f.snp(25);
    // Off the reference start: five bases the reference lacks, then the SNP.
    const std::string head = "GGGGG" + alt.substr(0, 45);
    // Ends inside the reference span with ten bases unlike the reference.
    std::string clip;
    for (size_t i = 50; i < 60; ++i)
        clip += asmtest::otherBase(ref[i], f.rng);
    // The piece begins at offset 10, so completion has to supply the first ten bases; the last ten
    // are either kept as a clip or replaced by the reference.
    const std::string tail = ref.substr(10, 40) + clip;
    for (bool keep : {false, true}) {
        // The same seed gives g the reference that head and tail were cut from.
        CandidateFixture g;
        g.a.assembler.keepDanglingSoftClips = keep;
        g.a.assembler.computeCigar({CandidateFixture::record(head, false), CandidateFixture::record(tail, false)},
                                   *g.a.ref, &g.a.results);
        const Haplotype* h = g.a.find(alt);
        ASSERT_NE(h, nullptr) << keep;
        EXPECT_EQ(cigarOpsToString(h->cigar), "60M");
        const std::string clipped = ref.substr(0, 50) + clip;
        const Haplotype* c = g.a.find(clipped);
        EXPECT_EQ(c != nullptr, keep);
        if (c) {
            EXPECT_EQ(cigarOpsToString(c->cigar), "50M10S");
            EXPECT_EQ(c->genomeLoc.start, 1000);
            // The interval covers aligned bases only: the ten clipped ones are outside it, so it
            // ends at 1050.
            EXPECT_EQ(c->genomeLoc.end, 1050);
        }
        // Without clips the tail candidate turns into the reference itself and adds nothing.
        EXPECT_EQ(g.a.results.haplotypes.size(), keep ? 3u : 2u);
    }
}

TEST(MultiKmerHaplotypes, IterativelyACompleteCandidateGoesBeforeDanglingOnes)
{
    // Complete candidates score 200 a match, dangling ones 1: a complete
    // one of 30 bases with a SNP every fourth base (23 x 200 - 7 x 150) is
    // outscored by a dangling one of more than 3550 bases.
    Rng rng(8);
    MkAssembly a(asmtest::randomBases(rng, 3700), 10);
    a.results.add(a.ref.get());
    a.assembler.coalignHap = true;
    const std::string ref = a.refText;
    std::string complete = ref.substr(0, 30);
    // Offsets 2, 6, ..., 26 make 7 mismatches among 30 bases, hence 23 * 200 - 7 * 150 = 3550,
    // just below the 3595 of the dangling candidate.
    for (size_t i = 2; i < complete.size(); i += 4)
        complete[i] = asmtest::otherBase(complete[i], rng);
    std::string withSnp = ref;
    withSnp[2000] = asmtest::otherBase(withSnp[2000], rng);
    const std::string dangling = withSnp.substr(100); // local score 3595
    // The dangling record is passed first, so neither the input order nor the plain score explains
    // the complete one coming out ahead.
    a.assembler.computeCigarIterative(
        {CandidateFixture::record(dangling, false), CandidateFixture::record(complete, true)}, *a.ref, &a.results);
    ASSERT_EQ(a.results.haplotypes.size(), 3u);
    const Haplotype* first = a.results.haplotypes[1];
    EXPECT_EQ(std::string(first->bases, first->length), complete + ref.substr(30));
    // The stored score is the alignment score times 0.001, here 3.55; the product is written out
    // so that the doubles match exactly.
    EXPECT_EQ(first->score, 0.001 * 3550);
    const Haplotype* second = a.results.haplotypes[2];
    EXPECT_EQ(std::string(second->bases, second->length), withSnp);
}

TEST(MultiKmerHaplotypes, IterativelyALaterCandidateIsPlacedThroughTheHaplotypeItFitsBest)
{
    CandidateFixture f;
    f.a.assembler.coalignHap = true;
    const std::string complete = f.snp(20);
    // Against the first haplotype the second candidate differs at offset 40 alone, against the
    // reference at 20 and 40.
    std::string both = complete;
    both[40] = f.snp(40)[40];
    // The dangling candidate carries both SNPs but starts inside the window.
    const std::string dangling = both.substr(8);
    f.a.assembler.computeCigarIterative(
        {CandidateFixture::record(dangling, false), CandidateFixture::record(complete, true)}, *f.a.ref,
        &f.a.results);
    ASSERT_EQ(f.a.results.haplotypes.size(), 3u);
    const Haplotype* first = f.a.results.haplotypes[1];
    EXPECT_EQ(std::string(first->bases, first->length), complete);
    EXPECT_EQ(cigarOpsToString(first->cigar), "60M");
    EXPECT_EQ(first->score, 0.001 * (59 * 200 - 150));
    // The second is placed on the first and completed from it.
    const Haplotype* second = f.a.results.haplotypes[2];
    EXPECT_EQ(std::string(second->bases, second->length), both);
    // Although placed on the first haplotype, its CIGAR and interval are given against the
    // reference.
    EXPECT_EQ(cigarOpsToString(second->cigar), "60M");
    EXPECT_EQ(second->genomeLoc.start, 1000);
    EXPECT_EQ(second->genomeLoc.end, 1060);
}

TEST(MultiKmerHaplotypes, NormalizeHapCigar)
{
    struct Case {
        const char* name;
        const char* ref;
        const char* hap;
        const char* cigar;
        int start;
        const char* want;
        int wantStart;
    };
    // In the first case 5M1I5M puts T on reference C right after the inserted G. Moving the
    // insertion one base on makes G the mismatch inside 6M and T the insertion, and GTAC matches.
    // The deletion shifts the same way, from 4M2D4M to 5M2D3M. Leading mismatches turned into a
    // clip move the start by their length, while a leading insertion uses no reference and leaves
    // it.
    const Case cases[] = {
        {"a mismatch after an insertion joins it", "ACGTACGTAC", "ACGTAGTGTAC", "5M1I5M", 0, "6M1I4M", 0},
        {"a mismatch after a deletion joins it", "ACGTACGTAC", "ACGTTTAC", "4M2D4M", 0, "5M2D3M", 0},
        {"lone mismatches stay inside M", "ACGTACGTAC", "ACGTTCGTAC", "10M", 0, "10M", 0},
        {"unmatched first bases clip and move the start", "ACGTACGTAC", "TTGTACGTAC", "10M", 0, "2S8M", 2},
        {"unmatched last bases clip", "ACGTACGTAC", "ACGTACGTAA", "10M", 0, "9M1S", 0},
        {"a leading insertion clips", "ACGTACGTAC", "GGACGTACGTAC", "2I10M", 0, "2S10M", 0},
        {"placed later on the reference", "ACGTACGTAC", "TACGTA", "6M", 3, "6M", 3},
    };
    for (const Case& c : cases) {
        GenomeLoc refLoc{100, 110, CONTIG};
        Haplotype ref(c.ref, std::strlen(c.ref), refLoc, true);
        // The end is left at 0, since the checks look at the CIGAR and the start alone.
        GenomeLoc loc{100 + c.start, 0, CONTIG};
        Haplotype h(c.hap, std::strlen(c.hap), loc);
        h.cigar = parseCigar(c.cigar);
        normalizeHapCigar(h, ref);
        EXPECT_EQ(cigarOpsToString(h.cigar), c.want) << c.name;
        EXPECT_EQ(h.genomeLoc.start, 100 + c.wantStart) << c.name;
    }
}

// ---- whole assemblies ----------------------------------------------------------------

TEST(MultiKmerAssembler, FindsThePlantedSnpAndDeletionInBothModes)
{
    for (bool iterative : {false, true}) {
        for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
            Rng rng(seed);
            SimRegion region = asmtest::plantEvents(rng, 300, 120, 180, 3);
            asmtest::sampleReads(region, rng, 100, 40, 0.5, 0.005);
            MkAssembly a(region.ref, 10);
            a.assembler.coalignHap = iterative;
            a.run(region);
            ASSERT_GE(a.results.haplotypes.size(), 2u) << seed;
            EXPECT_TRUE(a.results.haplotypes[0]->isRef);
            const Haplotype* h = a.find(region.alt);
            ASSERT_NE(h, nullptr) << seed << " iterative " << iterative;
            // 181 + 3 + 116 = 300 covers the window and 181 + 116 = 297 the alternate bases; the
            // SNP does not show, as M spans mismatches too.
            EXPECT_EQ(cigarOpsToString(h->cigar), "181M3D116M") << seed;
        }
    }
}

TEST(MultiKmerAssembler, WithoutReadsOnlyTheReferenceIsAdded)
{
    Rng rng(9);
    MkAssembly a(asmtest::randomBases(rng, 120), 10);
    a.assembler.traceFlags = 4;
    testing::internal::CaptureStderr();
    a.run(SimRegion());
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(a.results.haplotypes.size(), 1u);
    EXPECT_TRUE(a.results.haplotypes[0]->isRef);
    EXPECT_NE(trace.find("MultiKmerAssembler::runLocalAssembly_ minDp=10 af=0.200000 avgReadLen=0 minKmerSize=10 "
                         "maxKmerSize=10 pruneFactor=2\n"),
              std::string::npos)
        << trace.substr(0, 500);
}

TEST(MultiKmerAssembler, TooManyCandidatePathsFailTheRegion)
{
    Rng rng(4);
    SimRegion region = asmtest::plantEvents(rng, 200, 60, 120, 2);
    asmtest::sampleReads(region, rng, 80, 30, 0.5, 0.0);
    MkAssembly a(region.ref, 10);
    // The region has a reference path and at least one alternate, so a limit of one must be
    // exceeded.
    a.assembler.maxEnumeratedPaths = 1;
    testing::internal::CaptureStderr();
    a.run(region);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.results.haplotypes.size(), 1u);
    EXPECT_NE(log.find("failed to assemble chr1:1001-1200 due to more than 1 haplotype paths"), std::string::npos)
        << log;
}

// Random windows with tandem repeats, indels and sequencing errors: every
// haplotype's CIGAR spells its bases and its interval.
TEST(MultiKmerAssembler, HaplotypesAreConsistentOnRepetitiveRegions)
{
    for (int seed = 0; seed < 60; ++seed) {
        Rng rng(static_cast<uint64_t>(seed));
        const int length = 80 + rng.below(300);
        SimRegion region;
        region.ref = asmtest::randomBases(rng, length);
        for (int t = rng.below(4); t > 0; --t) {
            // Units of 1 to 12 bases are repeated 2 to 9 times; what would run past the end is cut
            // off, so the window keeps its length.
            const std::string r = repeat(asmtest::randomBases(rng, 1 + rng.below(12)), 2 + rng.below(8));
            const int at = rng.below(length);
            region.ref.replace(static_cast<size_t>(at), std::min(r.size(), static_cast<size_t>(length - at)),
                               r.substr(0, static_cast<size_t>(length - at)));
        }
        region.alt = region.ref;
        for (int e = rng.below(5); e > 0; --e) {
            // p lies between 1 and size - 5, so an erase of at most 4 bases leaves the first and
            // last base in place.
            const size_t p = static_cast<size_t>(rng.below(static_cast<int>(region.alt.size()) - 5) + 1);
            switch (rng.below(3)) {
            case 0:
                region.alt[p] = asmtest::otherBase(region.alt[p], rng);
                break;
            case 1:
                region.alt.erase(p, static_cast<size_t>(1 + rng.below(4)));
                break;
            default:
                region.alt.insert(p, asmtest::randomBases(rng, 1 + rng.below(6)));
            }
        }
        // Insertions and deletions make the two sequences differ in length; a read may not be
        // longer than the shorter one.
        const int readLength =
            std::min({50 + rng.below(100), static_cast<int>(region.alt.size()), static_cast<int>(region.ref.size())});
        asmtest::sampleReads(region, rng, readLength, 5 + rng.below(80), rng.unit(), rng.unit() * 0.02);
        MkAssembly a(region.ref, 10 + 5 * rng.below(3));
        a.assembler.coalignHap = rng.below(2);
        a.assembler.keepDanglingSoftClips = rng.below(2);
        // Values from 0 to 399 fall on both sides of the default minDepth of 200.
        a.assembler.setParam(MultiKmerParam(), rng.below(400));
        a.run(region);
        ASSERT_FALSE(a.results.haplotypes.empty());
        EXPECT_TRUE(a.results.haplotypes[0]->isRef);
        for (const Haplotype* h : a.results.haplotypes) {
            // Soft-clipped bases count towards the read length but not the reference length, so
            // 50M10S agrees with 60 bases and an interval of 50.
            EXPECT_EQ(h->cigar.getReadLength(), static_cast<int64_t>(h->length)) << seed;
            EXPECT_EQ(h->genomeLoc.end - h->genomeLoc.start, h->cigar.getReferenceLength()) << seed;
        }
    }
}

} // namespace
