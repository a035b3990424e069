/*
 * Checks the k-mer graph threaded from a reference and sample reads. Most tests fill a
 * BuildFixture with a reference and reads, build at a small k and compare the graph as text:
 * numbered vertices, then edges with their multiplicity, where R marks a reference edge. The
 * reference is threaded first, so its vertices take the lowest numbers and read-only ones follow.
 * Other tests look at the builder's sequence groups, repeat counts and trace output, which are
 * read after the build.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/graph_fixture.h"

using namespace GRAPH;
using asmtest::describe;

namespace {

using asmtest::BuildFixture;
using asmtest::SAMPLE_A;
using asmtest::SAMPLE_B;

TEST(ReadSequenceKmerGraphBuilder, ReferenceWithARepeatedKmerBuildsOnlyWhenTolerated)
{
    BuildFixture f("ACGTACGTA");
    // Among the six 4-mers of this reference ACGT and CGTA each occur twice, so the build gives
    // up, returns null and leaves no groups behind.
    EXPECT_EQ(f.build(4), nullptr);
    EXPECT_TRUE(f.builder->groups().empty());
    BuildFixture g("ACGTACGTA");
    auto graph = g.build(4, false, true);
    ASSERT_NE(graph, nullptr);
    // ACGT repeats, so each occurrence threads its own vertex.
    EXPECT_EQ(describe(*graph), "0:ACGT 1:CGTA 2:GTAC 3:TACG 4:ACGT 5:CGTA | 0->1:1R 1->2:1R 2->3:1R 3->4:1R 4->5:1R");
    EXPECT_EQ(graph->refSource, graph->vertexList().front());
    EXPECT_EQ(graph->refSink, graph->vertexList().back());
}

TEST(ReadSequenceKmerGraphBuilder, ReadInsideTheReferenceCreditsTheEdgesBeforeIt)
{
    BuildFixture f("AACCGGTTAC");
    f.add("CGGTTA"); // k-mers CGG GGT GTT TTA
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    // Reference k-mers AAC ACC CCG CGG GGT GTT TTA TAC: the read adds no
    // vertex; it covers CGG->GGT->GTT->TTA and credits k-1 = 2 edges
    // before CGG (ACC->CCG and CCG->CGG).
    EXPECT_EQ(describe(*g), "0:AAC 1:ACC 2:CCG 3:CGG 4:GGT 5:GTT 6:TTA 7:TAC | "
                            "0->1:1R 1->2:2R 2->3:2R 3->4:2R 4->5:2R 5->6:2R 6->7:1R");
    // The ten reference bases give 10 - 3 + 1 = 8 k-mers, numbered 0 to 7 in reference order.
    EXPECT_EQ(g->refSourceKmerId, 0);
    EXPECT_EQ(g->refSinkKmerId, 7);
    for (auto v : g->vertexRange())
        EXPECT_EQ(g->data(v).mark, '+');
}

TEST(ReadSequenceKmerGraphBuilder, ThreadingStartsAtTheFirstUniqueKmer)
{
    BuildFixture f("GATCCAGT");
    // The edge GAT->ATC stays at 1R because the read enters ATC from CAT; the credit for edges
    // before a read applies where its threading starts.
    f.add("AAAACATCC"); // AAA repeats inside the read
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    // The read starts at AAC (its first unique k-mer, position 2), makes
    // AAC, ACA and CAT, then joins ATC and follows ATC->TCC.
    EXPECT_EQ(describe(*g), "0:GAT 1:ATC 2:TCC 3:CCA 4:CAG 5:AGT 6:AAC 7:ACA 8:CAT | "
                            "0->1:1R 1->2:2R 2->3:1R 3->4:1R 4->5:1R 6->7:1 7->8:1 8->1:1");
}

TEST(ReadSequenceKmerGraphBuilder, StartAtKnownVertexSkipsReadsOutsideTheGraph)
{
    BuildFixture f("GATCCAGT");
    f.add("TTTGCA");
    // The second argument restricts starts to k-mers already in the graph. None of TTT, TTG, TGC
    // and GCA is in the reference, so its six vertices remain alone.
    auto g = f.build(3, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->vertexCount(), 6u);
}

TEST(ReadSequenceKmerGraphBuilder, ReadOfExactlyKBasesIsKeptButNotThreaded)
{
    BuildFixture f("GATCCAGT");
    f.add("TTT");
    f.add("TTTT"); // a repeat of TTT inside a read of k + 1 bases
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    // Group 0 holds the reference, group 1 the reads.
    ASSERT_EQ(f.builder->groups().size(), 2u);
    EXPECT_EQ(f.builder->groups()[1].sequences.size(), 2u);
    EXPECT_EQ(f.builder->groups()[1].sequences[0].kmerIds.size(), 1u);
    EXPECT_EQ(g->vertexCount(), 6u);
    const int ttt = f.builder->groups()[1].sequences[0].kmerIds[0];
    // TTT occurs three times over the two reads, but only its second occurrence within TTTT is a
    // repeat; sharing a k-mer between reads is not.
    EXPECT_EQ(f.builder->repeatCounts()[ttt], 1);
}

TEST(ReadSequenceKmerGraphBuilder, SampleGroupsCountSeparately)
{
    BuildFixture f("GATCCAGT");
    for (const char* s : {SAMPLE_A, SAMPLE_B})
        for (int i = 0; i < 3; ++i)
            f.add("ATCG", s); // ATC -> TCG leaves the reference
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    for (const auto& e : g->edgeRange()) {
        // Picks out the edge into TCG; no reference k-mer has T first and G last.
        if (g->data(g->target(e)).kmer->bases[0] == 'T' && g->data(g->target(e)).kmer->bases[2] == 'G') {
            EXPECT_EQ(g->data(e).multiplicity, 6);
            // Multiplicity adds up both samples, 3 + 3 = 6, while the pruning count stays at the 3
            // reads of a single sample.
            EXPECT_EQ(g->data(e).pruningCount(), 3);
        }
    }
    EXPECT_EQ(f.builder->groups().size(), 3u);
}

TEST(ReadSequenceKmerGraphBuilder, OneKmerReferenceIsItsOwnSourceAndSink)
{
    BuildFixture f("ACG");
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->vertexCount(), 1u);
    EXPECT_EQ(g->edgeCount(), 0u);
    // With one k-mer there is no edge, and the same vertex serves as both ends of the reference.
    EXPECT_EQ(g->refSource, g->refSink);
}

TEST(ReadSequenceKmerGraphBuilder, ReadsNeverMergeBackIntoTheFirstReferenceKmer)
{
    BuildFixture f("GATCCAGT");
    // The k-mers are TTG, TGA, GAT and ATC. Giving GAT a second vertex keeps the reference source
    // free of incoming edges.
    f.add("TTGATC"); // reaches GAT from a new path
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    // GAT gets a second vertex; ATC after it is the reference's again.
    EXPECT_EQ(describe(*g), "0:GAT 1:ATC 2:TCC 3:CCA 4:CAG 5:AGT 6:TTG 7:TGA 8:GAT | "
                            "0->1:1R 1->2:1R 2->3:1R 3->4:1R 4->5:1R 6->7:1 7->8:1 8->1:1");
}

TEST(ReadSequenceKmerGraphBuilder, OtherBytesThanACGTDoNotShareASuccessor)
{
    BuildFixture f("GATCCAGT");
    f.add("ATCR");
    f.add("ATCY");
    auto g = f.build(3);
    ASSERT_NE(g, nullptr);
    std::string ends;
    for (auto v : g->vertexRange())
        ends += g->data(v).kmer->bases[2];
    // Last bases in vertex order: TCCAGT from the reference, then R and Y. Had the two bytes been
    // treated as one, the second read would have added no vertex.
    EXPECT_EQ(ends, "TCCAGTRY");
}

TEST(ReadSequenceKmerGraphBuilder, AllUniqueBuildGivesEveryKmerOneVertex)
{
    BuildFixture f("ACGTACGTA");
    f.add("GTACG");
    f.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(f.table, f.input, 4, false, 1, true);
    auto g = f.builder->buildGraphAllUnique(&f.counter, 0);
    // Repeats share a vertex here, so TACG->ACGT closes a cycle. ACGT->CGTA has 2 because the
    // reference passes it twice, GTAC->TACG because the reference and the read each pass it once.
    EXPECT_EQ(describe(*g), "0:ACGT 1:CGTA 2:GTAC 3:TACG | 0->1:2R 1->2:1R 2->3:2R 3->0:1R");
}

TEST(ReadSequenceKmerGraphBuilder, TextForms)
{
    BuildFixture f("ACGT");
    // The graph itself is not needed; the build is run so that the builder and the k-mer table can
    // be read below.
    f.build(3);
    EXPECT_EQ(f.builder->toString(), "ReadThreadingAssembler{kmerSize=3}");
    EXPECT_EQ(kmerToString(*f.table.entry(0).kmer), "Kmer{ACG}");
}

TEST(ReadSequenceKmerGraphBuilder, TraceWritesEveryThreadingStep)
{
    BuildFixture f("GATCCAGT");
    f.add("ATCC");
    f.builder = std::make_unique<ReadSequenceKmerGraphBuilder>(f.table, f.input, 3, false, 1, false);
    // Capture has to start before the build, since the trace is written to stderr while sequences
    // are being threaded.
    testing::internal::CaptureStderr();
    f.builder->buildGraph(&f.counter, 0x20);
    const std::string err = testing::internal::GetCapturedStderr();
    // Position 0 means the reference step opens the output; ref_0_8 spans its eight bases, as
    // read_0_4 spans the four of the read.
    EXPECT_EQ(err.find("threading_3.0.XXX_UNNAMED_XXX.ref_0_8.dot\ndigraph assemblyGraphs {\n"), 0u) << err;
    EXPECT_NE(err.find("threading_3.1.A.read_0_4.dot\n"), std::string::npos);
}

} // namespace
