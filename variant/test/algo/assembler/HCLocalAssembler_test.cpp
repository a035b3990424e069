/*
 * Runs whole local assemblies on simulated regions and also calls the single stages to look at
 * their graphs. A region supplies a reference and reads; collectSequences turns them into the
 * input, and runLocalAssembly builds graphs from that input and puts haplotypes into the result
 * set. Tests that need other input than Assembly::run collects call these steps themselves, in the
 * same order. Random data comes from fixed seeds, so expected sequences and positions can be
 * stated exactly. The last tests cover trace text and graph dump files.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SeqGraph.h"
#include "algo/assembler/graph_fixture.h"
#include "algo/assembler/region_sim.h"
#include "driver/run_process.h"
#include "test_util.h"

using asmtest::Rng;
using asmtest::SimRegion;

namespace {

const char* const CONTIG = "chr1";

// One region's assembly, as a caller runs it.
struct Assembly {
    // The assembler is given the address of the member kmerSizes, not of the argument. That member
    // is declared first and members are initialised in declaration order, so the sizes are in
    // place when the assembler is constructed.
    Assembly(const SimRegion& region, std::vector<int> sizes, int windowStart = 1000)
        : kmerSizes(std::move(sizes)), assembler(&kmerSizes, 10)
    {
        GenomeLoc loc;
        loc.start = windowStart;
        loc.end = windowStart + static_cast<int>(region.ref.size());
        loc.contigName = CONTIG;
        ref = std::make_unique<Haplotype>(region.ref.data(), region.ref.size(), loc, true);
        // The reference aligns to itself with a single match over the whole window.
        ref->cigar = parseCigar(std::to_string(region.ref.size()) + "M");
        assembler.pruneFactor = 2;
    }
    // Replaces input and adds to results. It passes no given alleles, and hands the first k-mer
    // size to collectSequences, so a test that needs other values has to collect for itself and
    // call the assembler directly.
    void run(const SimRegion& region, FILE* trace = nullptr)
    {
        input = assembler.collectSequences(region.clips, *ref, {}, trace, kmerSizes.front());
        assembler.runLocalAssembly(input.get(), *ref, &results);
    }
    // The haplotype's events as "type@start-end/alt ".
    std::string events(size_t i) const
    {
        std::string out;
        const Haplotype* h = results.haplotypes[i];
        // The last argument 0 keeps neighbouring mismatches apart as separate events. The
        // alternative bases are a slice of the haplotype's own bases, located by offset and
        // length.
        EventMap events;
        h->getEvents(*ref, events, 0);
        for (const HaplotypeEvent& e : events)
            out += std::to_string(e.type) + "@" + std::to_string(e.loc.start) + "-" + std::to_string(e.loc.end) +
                   "/" + std::string(h->bases + e.altOffset, e.altLength) + " ";
        return out;
    }

    // Keep this ahead of assembler, whose constructor takes its address.
    std::vector<int> kmerSizes;
    HCLocalAssembler assembler;
    std::unique_ptr<Haplotype> ref;
    std::unique_ptr<GraphSequenceSet> input;
    AssemblyResultSet results;
};

// ---- whole assemblies -----------------------------------------------------------

TEST(HCLocalAssembler, FindsThePlantedSnpAndDeletionAfterTheReference)
{
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        Rng rng(seed);
        SimRegion region = asmtest::plantEvents(rng, 300, 120, 180, 3);
        asmtest::tileReads(region, region.alt, 100, 3);
        Assembly a(region, {10, 25});
        a.run(region);
        // A fatal check, because the lines below index the second haplotype.
        ASSERT_GE(a.results.haplotypes.size(), 2u) << seed;
        EXPECT_TRUE(a.results.haplotypes[0]->isRef);
        EXPECT_EQ(std::string(a.results.haplotypes[1]->bases, a.results.haplotypes[1]->length), region.alt) << seed;
        // With the window at 1000, offset 120 becomes 1120. The deletion event starts at its
        // anchor base at 1180 and ends after the three deleted bases, at 1184; its alternative
        // text is the anchor alone. Taking the anchor from the reference works because the SNP
        // before it does not shift offsets. The CIGAR agrees: 181 bases up to and including the
        // anchor, 3 deleted, 116 left, 300 in total.
        const std::string snp = std::string(1, region.alt[120]);
        const std::string anchor = std::string(1, region.ref[180]);
        const std::string expected = "0@1120-1121/" + snp + " 2@1180-1184/" + anchor + " ";
        EXPECT_EQ(a.events(0), "") << seed;
        EXPECT_EQ(a.events(1), expected) << seed;
        EXPECT_EQ(cigarOpsToString(a.results.haplotypes[1]->cigar), "181M3D116M") << seed;
    }
}

TEST(HCLocalAssembler, ReferenceReadsGiveTheReferenceOnly)
{
    Rng rng(7);
    SimRegion region = asmtest::plantEvents(rng, 300, 120, 180, 3);
    asmtest::tileReads(region, region.ref, 100, 4);
    Assembly a(region, {10, 25});
    a.run(region);
    ASSERT_EQ(a.results.haplotypes.size(), 1u);
    EXPECT_TRUE(a.results.haplotypes[0]->isRef);
    // Both sizes collapse to one vertex, which gets an empty sink.
    const auto graphs = a.assembler.assembleKmerSizes(*a.input, *a.ref);
    ASSERT_EQ(graphs.size(), 2u);
    for (const auto& r : graphs) {
        // The status is HAS_VARIATION although the reads show only the reference, so it does not
        // prove that another haplotype exists.
        EXPECT_EQ(r->status, AssemblyResult::HAS_VARIATION);
        EXPECT_EQ(r->pGraph_->vertexCount(), 2u);
        // The edge from the collapsed vertex to the empty sink is marked as reference and carries
        // a multiplicity of 0.
        const auto e = *boost::edges(*r->pGraph_).first;
        EXPECT_TRUE(r->pGraph_->data(e).isRef);
        EXPECT_EQ(r->pGraph_->data(e).multiplicity, 0);
        EXPECT_EQ(r->pGraph_->data(r->pGraph_->target(e)).sequence, "");
    }
}

TEST(HCLocalAssembler, WindowShorterThanEveryKmerFailsWithoutRetry)
{
    SimRegion region;
    // Eight bases cannot hold a k-mer of 10 or 25.
    region.ref = "ACGTTGCA";
    region.addRead("ACGTTGCA", 0);
    Assembly a(region, {10, 25});
    a.input = a.assembler.collectSequences(region.clips, *a.ref, {}, nullptr, 10);
    const auto results = a.assembler.assembleKmerSizes(*a.input, *a.ref);
    // A size that fails this way still returns a result, with a null graph. That differs from a
    // cyclic graph, which leaves no entry in the list.
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_EQ(r->status, AssemblyResult::FAILED);
        EXPECT_EQ(r->pGraph_, nullptr);
    }
    // Even with no graph, the reference itself ends up in the results.
    a.run(region);
    EXPECT_EQ(a.results.haplotypes.size(), 1u);
}

// Reads P+Q and Q+P close a cycle through P and Q (30 bases each) at every
// k-mer size up to 30. The cycle has no vertex without in-edges.
SimRegion cyclicRegion()
{
    Rng rng(11);
    SimRegion region;
    region.ref = asmtest::randomBases(rng, 120);
    const std::string p = asmtest::randomBases(rng, 30), q = asmtest::randomBases(rng, 30);
    // P+Q supplies the step from P to Q and Q+P the step back. Three copies of each put the
    // support above the pruneFactor of 2 that Assembly sets.
    for (int i = 0; i < 3; ++i) {
        region.addRead(p + q, 10);
        region.addRead(q + p, 40);
    }
    region.addRead(region.ref, 0);
    return region;
}

TEST(HCLocalAssembler, CyclicGraphsRetryAtLargerKmers)
{
    SimRegion region = cyclicRegion();
    // The largest size is listed first, so the test can tell largest + 10 = 35 from last + 10 =
    // 20.
    Assembly a(region, {25, 10});
    a.input = a.assembler.collectSequences(region.clips, *a.ref, {}, nullptr, 10);
    const auto results = a.assembler.assembleKmerSizes(*a.input, *a.ref);
    // Neither 25 nor 10 leaves a result; the single entry is the retry. A k-mer of 35 no longer
    // fits inside a 30-base piece, so P+Q and Q+P share none and the cycle is gone.
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0]->pGraph_, nullptr);
    EXPECT_EQ(results[0]->pGraph_->kmerSize, 35); // largest + 10

    Assembly fixed(region, {25, 10});
    // Without the retry nothing is left, and the list is empty rather than holding failed entries.
    fixed.assembler.noKmerSizeIncrease = true;
    fixed.input = fixed.assembler.collectSequences(region.clips, *fixed.ref, {}, nullptr, 10);
    EXPECT_TRUE(fixed.assembler.assembleKmerSizes(*fixed.input, *fixed.ref).empty());
}

TEST(HCLocalAssembler, CycleTestAfterPruningSeesThePrunedGraph)
{
    // The cycle rests on one read each way (the second read credits a few
    // edges before its start, so up to 2) and is entered from a lead-in X,
    // so it is one chain: pruning at 3 removes it.
    Rng rng(11);
    SimRegion region;
    region.ref = asmtest::randomBases(rng, 120);
    const std::string p = asmtest::randomBases(rng, 30), q = asmtest::randomBases(rng, 30);
    const std::string x = asmtest::randomBases(rng, 20);
    region.addRead(x + p + q, 10);
    region.addRead(q + p, 40);
    Assembly before(region, {10});
    // Raised from the 2 set by Assembly so that it lies above the cycle's support of up to 2.
    before.assembler.pruneFactor = 3;
    before.input = before.assembler.collectSequences(region.clips, *before.ref, {}, nullptr, 10);
    // The two calls differ only in the last argument. With false the cycle is met in the unpruned
    // graph and the result is null; with true pruning comes first, and the graph that remains
    // passes.
    EXPECT_EQ(before.assembler.assembleKmerSize(*before.input, *before.ref, 10, true, false, false), nullptr);
    EXPECT_NE(before.assembler.assembleKmerSize(*before.input, *before.ref, 10, true, false, true), nullptr);
}

TEST(HCLocalAssembler, RankingIsTheSameRunToRun)
{
    // A diploid region with errors: many paths of close scores.
    auto haplotypes = [] {
        // The seed is set inside the lambda, so each call builds the same region with newly
        // allocated objects. A difference between runs would have to come from the assembly
        // itself, for example from ordering by pointer.
        Rng rng(21);
        SimRegion region = asmtest::plantEvents(rng, 300, 100, 200, 3);
        asmtest::sampleReads(region, rng, 100, 60, 0.5, 0.01);
        Assembly a(region, {10, 25});
        a.run(region);
        std::vector<std::string> out;
        for (const Haplotype* h : a.results.haplotypes)
            out.push_back(std::string(h->bases, h->length) + " " + std::to_string(h->score) + " " +
                          cigarOpsToString(h->cigar));
        return out;
    };
    const auto first = haplotypes();
    // With fewer haplotypes the order would hardly be tested.
    EXPECT_GE(first.size(), 3u);
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(haplotypes(), first);
}

TEST(HCLocalAssembler, GivenAllelesEnterWithTheirWeight)
{
    Rng rng(3);
    SimRegion region = asmtest::plantEvents(rng, 200, 100, 150, 3);
    // The reads show only the reference, so the changed base can reach the result only through the
    // given haplotype.
    asmtest::tileReads(region, region.ref, 100, 5);
    Assembly a(region, {10, 25});
    std::string allele = region.ref;
    // Only the SNP is taken over from alt; the planted deletion stays out, so allele keeps the
    // reference's length.
    allele[100] = region.alt[100];
    Haplotype given(allele.data(), allele.size(), a.ref->genomeLoc, false);
    a.input = a.assembler.collectSequences(region.clips, *a.ref, {&given}, nullptr, 10);
    ASSERT_GE(a.input->entries.size(), 2u);
    // Entry 0 is the reference and the given allele follows it, ahead of the reads. Its count of
    // 1000 stands for far more support than the reads here can give.
    EXPECT_STREQ(a.input->entries[1].sequence.name, "activeAllele");
    EXPECT_EQ(a.input->entries[1].sequence.count, 1000);
    // Called directly, because run would collect the input again without the given allele.
    a.assembler.runLocalAssembly(a.input.get(), *a.ref, &a.results);
    ASSERT_EQ(a.results.haplotypes.size(), 2u);
    EXPECT_EQ(std::string(a.results.haplotypes[1]->bases, a.results.haplotypes[1]->length), allele);
}

// A SNP bubble in the middle of a window of the given length.
struct Bubble {
    // Builds four vertices: the bases before the middle, the reference base, alt, and the bases
    // after it. For 30 bases that is 15, 1, 1 and 14. Only the two edges through the reference
    // base are marked as reference.
    Bubble(const std::string& ref, char alt, int refMult, int altMult) : f(25)
    {
        const size_t mid = ref.size() / 2;
        auto src = f.add(ref.substr(0, mid)), a = f.add(ref.substr(mid, 1)), b = f.add(std::string(1, alt)),
             sink = f.add(ref.substr(mid + 1));
        f.edge(src, a, refMult, true);
        f.edge(a, sink, refMult, true);
        f.edge(src, b, altMult);
        f.edge(b, sink, altMult);
    }
    asmtest::SeqGraphFixture f;
};

TEST(HCLocalAssembler, BestPathsKeepTheFirstGraphsScoreAndNeedThirtyReferenceBases)
{
    for (int length : {29, 30}) {
        Rng rng(9);
        SimRegion region;
        region.ref = asmtest::randomBases(rng, length);
        const char alt = asmtest::otherBase(region.ref[length / 2], rng);
        Assembly a(region, {25});
        // The reference is added by hand since only the path search is run here, so a count of 1
        // below means that the search added nothing.
        a.results.add(a.ref.get());
        // Both graphs spell the same alternative sequence but with different support, 1 of 10
        // against 5 of 10.
        Bubble first(region.ref, alt, 9, 1), second(region.ref, alt, 5, 5);
        a.assembler.findBestPaths({&first.f.graph, &second.f.graph}, *a.ref, &a.results);
        if (length == 29) {
            EXPECT_EQ(a.results.haplotypes.size(), 1u);
            continue;
        }
        ASSERT_EQ(a.results.haplotypes.size(), 2u);
        const Haplotype& h = *a.results.haplotypes[1];
        EXPECT_FALSE(h.isRef);
        // One of ten gives log10(0.1) = -1. The second graph would give log10(0.5), about -0.3,
        // but its path repeats a known sequence and does not change the score.
        EXPECT_NEAR(h.score, std::log10(0.1), 1e-12);
        EXPECT_EQ(cigarOpsToString(h.cigar), "30M");
        EXPECT_EQ(h.genomeLoc.start, a.ref->genomeLoc.start);
        EXPECT_EQ(h.bases[length / 2], alt);
    }
}

// ---- input and diagnostics ----------------------------------------------------------------

TEST(HCLocalAssembler, CollectSequencesTracesEveryClipWithItsQualities)
{
    SimRegion region;
    region.ref = "ACGTACGTAGGT";
    region.addRead("ACGTNCGTAG", 4);
    // Quality 5 is printed as '&', character 33 + 5 = 38, and it splits the read at index 2.
    region.quals.back()[2] = 5;
    Assembly a(region, {3});
    char* buf = nullptr;
    size_t len = 0;
    FILE* trace = open_memstream(&buf, &len);
    a.input = a.assembler.collectSequences(region.clips, *a.ref, {}, trace, 3);
    // The stream has to be closed before buf and len are read, since open_memstream sets them only
    // on a flush or close. The buffer then belongs to the caller and is freed after the copy.
    std::fclose(trace);
    const std::string text(buf, len);
    std::free(buf);
    EXPECT_EQ(text, "sorted read clips : \n 0:5:r0\nACGTNCGTAG Q:??&???????\n");
    // ref, then the pieces around the low base and the N: [3,4) is too short.
    ASSERT_EQ(a.input->entries.size(), 2u);
    // The low base at 2 and the N at 4 leave [0,2), [3,4) and [5,10); only the last is long
    // enough.
    EXPECT_EQ(a.input->entries[1].sequence.toString(), "r0:5-10:1:CGTAG:-");
}

TEST(HCLocalAssembler, EvaluatesHaplotypesAgainstItsInput)
{
    SimRegion region;
    region.ref = "ACGTACGTAGGTCCA";
    region.addRead("ACGTACG", 0);
    region.addRead("TAGGTCC", 7);
    Assembly a(region, {3});
    a.input = a.assembler.collectSequences(region.clips, *a.ref, {}, nullptr, 3);
    std::string other = "TAGGTCCAAA";
    Haplotype h(other.data(), other.size(), a.ref->genomeLoc, false);
    std::vector<HapCoverInfo> out;
    // The other haplotype contains just the read TAGGTCC, so the reference ranks ahead of it.
    HCLocalAssembler::evaluateHaplotypes(*a.input, {a.ref.get(), &h}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].iH, 0); // the reference holds itself and both reads
    EXPECT_EQ(out[0].o_cover, 3);
}

TEST(HCLocalAssembler, DumpsStageGraphsOnlyUnderTheNamedDirectory)
{
    Rng rng(5);
    SimRegion region = asmtest::plantEvents(rng, 150, 60, 100, 3);
    asmtest::tileReads(region, region.alt, 100, 5);
    const std::string dir = testutil::scratchDir("asmdump");
    // A link where a dump would go is left alone.
    Assembly a(region, {25}, 0);
    // The slashes in this contig name would lead out of the directory if used as they stand. The
    // expected names show each of them as an underscore, while the dots stay.
    a.ref->genomeLoc.contigName = "../chr/1";
    a.assembler.dumpGraphs = true;
    a.assembler.dumpFiles = GraphDumpFiles(dir);
    // The link has to be in place before the run, at exactly the path of the first stage dump.
    const std::string first = a.assembler.dumpFiles.pathFor("sequenceGraph.25.1.dot");
    ASSERT_EQ(symlink("/dev/null", first.c_str()), 0);
    a.run(region);

    const std::vector<std::string> names = testutil::listDir(dir);
    // Takes the leading part of the file name up to and including its first dot. The search starts
    // after the directory, so a dot in the directory's own name does not matter.
    const std::string number = first.substr(dir.size() + 1, first.find('.', dir.size() + 1) - dir.size());
    std::vector<std::string> expected;
    for (const char* n : {"sequenceGraph.25.1.dot", "sequenceGraph.25.2.zipped.dot",
                          "sequenceGraph.25.3.removeSingletonOrphanVertices.dot", "sequenceGraph.25.3.pruned.dot",
                          "sequenceGraph.25.4.merged.dot", "sequenceGraph.25.5.final.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.0.raw_readthreading_graph.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.0.pruneLowWeightChains.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.0.recoverDanglingTails.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.0.recoverDanglingHeads.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.1.cleaned_readthreading_graph.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.1.initial_seqgraph.dot",
                          ".._chr_1:1-150-sequenceGraph.25.0.2.initial_seqgraph.dot"})
        expected.push_back(number + n);
    // The names are written above by group, so they are sorted before being compared with the
    // listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and describe /dev/null.
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)); // not followed, not replaced
    const std::string final = a.assembler.dumpFiles.pathFor("sequenceGraph.25.5.final.dot");
    // Graphviz has to parse the dump without error, which a search for text alone would not show.
    const auto r = testutil::runProcess("/usr/bin/dot", {"-Tcanon", final});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testutil::readFile(final).find("digraph assemblyGraphs {\n"), std::string::npos);

    // A second assembly of the same window writes names of its own.
    Assembly b(region, {25}, 0);
    b.assembler.dumpGraphs = true;
    b.assembler.dumpFiles = GraphDumpFiles(dir);
    EXPECT_NE(b.assembler.dumpFiles.pathFor("x"), a.assembler.dumpFiles.pathFor("x"));
}

TEST(HCLocalAssembler, TraceWritesStagesToStandardErrorAndNoFiles)
{
    Rng rng(5);
    SimRegion region = asmtest::plantEvents(rng, 150, 60, 100, 3);
    asmtest::tileReads(region, region.alt, 100, 5);
    Assembly a(region, {25}, 0);
    // This flag alone makes the stages appear, each after a line with "C " and its name;
    // dumpGraphs is not set. The trace also has simplification steps that the dump files do not
    // include.
    a.assembler.traceFlags = 4;
    testing::internal::CaptureStderr();
    a.run(region);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("C chr1:1-150-sequenceGraph.25.0.0.raw_readthreading_graph.dot\ndigraph assemblyGraphs {\n"),
              std::string::npos);
    EXPECT_NE(err.find("C sequenceGraph.25.5.final.dot\n"), std::string::npos);
    EXPECT_NE(err.find("sequenceGraph.25.1_simplifyGraph.0.1.dot\n"), std::string::npos);

    // With the flags left at their default the same assembly must print nothing.
    Assembly quiet(region, {25}, 0);
    testing::internal::CaptureStderr();
    quiet.run(region);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
