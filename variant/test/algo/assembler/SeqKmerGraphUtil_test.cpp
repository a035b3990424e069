#include "algo/assembler/SeqKmerGraphUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/graph_fixture.h"

using namespace GRAPH;
using asmtest::BuildFixture;
using asmtest::describe;
using asmtest::findKmer;
using asmtest::KmerGraphFixture;
using Alignment = SeqKmerGraphUtil::DanglingBranchAlignment;

namespace {

// 40 bases whose 5-mers are all distinct.
const std::string REF = "GATTACAGGCTTCAGCAATGCCGTAACTGGATCCTAGCAT";

std::string withBase(std::string s, size_t pos, char b)
{
    s[pos] = b;
    return s;
}

// ---- whole recoveries ---------------------------------------------------------

TEST(SeqKmerGraphUtil, TailWithASnpNearItsEndJoinsTheReferenceAfterTheSnp)
{
    BuildFixture f(REF);
    const std::string read = withBase(REF, 22, 'A').substr(5, 20); // ends two bases after the SNP
    for (int i = 0; i < 3; ++i)
        f.add(read);
    auto g = f.build(5);
    ASSERT_NE(g, nullptr);
    const size_t edges = g->edgeCount();
    SeqKmerGraphUtil util(*g, f.table);
    EXPECT_EQ(util.recoverDanglingTails(2, 2), 1);
    ASSERT_EQ(g->edgeCount(), edges + 1);
    // From the first k-mer holding the SNP to the reference k-mer that ends
    // one base after it.
    const auto from = findKmer(*g, read.substr(13, 5));
    const auto to = findKmer(*g, REF.substr(19, 5));
    KmerEdgeHandle e;
    ASSERT_TRUE(g->findEdge(from, to, e));
    EXPECT_FALSE(g->data(e).isRef);
    EXPECT_EQ(g->data(e).multiplicity, 1);
    // Too short a branch (four vertices) for a minimum length of 4.
    BuildFixture strict(REF);
    for (int i = 0; i < 3; ++i)
        strict.add(read);
    auto h = strict.build(5);
    SeqKmerGraphUtil strictUtil(*h, strict.table);
    EXPECT_EQ(strictUtil.recoverDanglingTails(2, 4), 0);
    // Weak branch edges collapse the branch to its branch point.
    EXPECT_EQ(strictUtil.recoverDanglingTails(4, 1), 0);
}

TEST(SeqKmerGraphUtil, HeadIsExtendedFromTheReferenceAndJoinedAboveItsSnp)
{
    BuildFixture f(REF);
    const std::string read = withBase(REF, 6, 'C').substr(3, 27); // starts three bases before the SNP
    for (int i = 0; i < 3; ++i)
        f.add(read);
    auto g = f.build(5);
    ASSERT_NE(g, nullptr);
    const auto dangling = findKmer(*g, read.substr(0, 5));
    SeqKmerGraphUtil util(*g, f.table);
    EXPECT_EQ(util.recoverDanglingHeads(2, 2), 1);
    // The dangling vertex lost its edge; two new vertices lead from the
    // reference k-mer at offset 1 into the branch.
    EXPECT_EQ(g->inDegree(dangling) + g->outDegree(dangling), 0u);
    const std::string alt = withBase(REF, 6, 'C');
    const auto top = findKmer(*g, alt.substr(2, 5));
    const auto next = findKmer(*g, alt.substr(3, 5), 1); // the copy of the dangling k-mer
    ASSERT_NE(top, g->null_vertex());
    ASSERT_NE(next, g->null_vertex());
    KmerEdgeHandle e;
    ASSERT_TRUE(g->findEdge(findKmer(*g, REF.substr(1, 5)), top, e));
    EXPECT_EQ(g->data(e).multiplicity, 1);
    ASSERT_TRUE(g->findEdge(top, next, e));
    EXPECT_EQ(g->data(e).multiplicity, 3); // the dangling vertex's count
    EXPECT_EQ(g->data(e).pruningCount(), 1);
    ASSERT_TRUE(g->findEdge(next, findKmer(*g, alt.substr(4, 5)), e));
    EXPECT_EQ(g->data(e).multiplicity, 3);
}

TEST(SeqKmerGraphUtil, BranchesThatNeverLeftABranchPointStayAlone)
{
    BuildFixture f(REF);
    for (int i = 0; i < 3; ++i)
        f.add("CCCCGGGGAAA"); // an island: its tail's top has a single out-edge
    auto g = f.build(5);
    ASSERT_NE(g, nullptr);
    const size_t edges = g->edgeCount();
    SeqKmerGraphUtil util(*g, f.table);
    EXPECT_EQ(util.recoverDanglingTails(2, 0), 0);
    EXPECT_EQ(g->edgeCount(), edges);
    const auto last = findKmer(*g, "GGAAA");
    EXPECT_DEATH(util.recoverDanglingTail(findKmer(*g, "CCCCG"), 2, 0), "graph.out_degree\\(vertex\\) == 0");
    Alignment a;
    EXPECT_FALSE(util.alignDanglingTail(last, 2, 0, a));
}

// ---- merges of given alignments ------------------------------------------------------

// Vertices for reference and branch paths; the branch starts at the
// reference path's first vertex.
struct Paths {
    Paths(int refVertices, int branchVertices) : f(3)
    {
        for (int i = 0; i < refVertices; ++i)
            a.referencePath.push_back(f.add("R" + std::to_string(10 + i)));
        a.branchPath.push_back(a.referencePath[0]);
        for (int i = 1; i < branchVertices; ++i)
            a.branchPath.push_back(f.add("B" + std::to_string(10 + i)));
    }
    // "from->to" of the edges added, by k-mer text.
    std::string joins(size_t before) const
    {
        std::string out;
        size_t i = 0;
        for (const auto& e : f.graph.edgeRange()) {
            if (i++ < before)
                continue;
            const Kmer* s = f.graph.data(f.graph.source(e)).kmer;
            const Kmer* t = f.graph.data(f.graph.target(e)).kmer;
            out += std::string(s->bases, 3) + "->" + std::string(t->bases, 3) + " ";
        }
        return out;
    }
    KmerGraphFixture f;
    Alignment a;
};

TEST(SeqKmerGraphUtil, TailMergeJoinsWhereTheMatchingSuffixStarts)
{
    struct Case {
        const char* name;
        int refVertices;
        const char* refBases;
        const char* branchBases;
        const char* cigar;
        int merged;
        const char* joins;
    } cases[] = {
        {"snp", 7, "ACGTACG", "ATGT", "4M", 1, "B11->R12 "},
        {"whole branch inserted: joins its own branch point", 7, "ACGTACG", "GGAC", "2I2M", 0, ""},
        {"leading deletion joins one further on", 7, "ACGTACG", "GTA", "2D3M", 1, "R10->R13 "},
        {"never past the reference path", 5, "ACGTA", "A", "4D1M", 0, ""},
        {"last bases differ", 7, "ACGTACG", "AGCA", "4M", 0, ""},
        {"match limited by the last M", 7, "ACGTACG", "ACCGT", "2M1I2M", 1, "B12->R12 "},
    };
    for (const Case& c : cases) {
        Paths p(c.refVertices, static_cast<int>(std::string(c.branchBases).size()));
        p.a.referenceBases = c.refBases;
        p.a.branchBases = c.branchBases;
        p.a.cigar = parseCigar(c.cigar);
        const size_t before = p.f.graph.edgeCount();
        SeqKmerGraphUtil util(p.f.graph, p.f.table);
        EXPECT_EQ(util.mergeDanglingTail(p.a), c.merged) << c.name;
        EXPECT_EQ(p.joins(before), c.joins) << c.name;
    }
}

TEST(SeqKmerGraphUtil, MergeReportsAnEdgeThatIsAlreadyThere)
{
    Paths p(7, 4);
    p.a.referenceBases = "ACGTACG";
    p.a.branchBases = "ATGT";
    p.a.cigar = parseCigar("4M");
    p.f.edge(p.a.branchPath[1], p.a.referencePath[2], 5);
    SeqKmerGraphUtil util(p.f.graph, p.f.table);
    EXPECT_EQ(util.mergeDanglingTail(p.a), 1);
    EXPECT_EQ(p.f.graph.edgeCount(), 1u);
    EXPECT_EQ(p.f.graph.data(*boost::edges(p.f.graph).first).multiplicity, 5);
}

TEST(SeqKmerGraphUtil, HeadMergeJoinsAboveTheLastDifference)
{
    struct Case {
        const char* name;
        int refVertices, branchVertices;
        const char* refBases;
        const char* branchBases;
        const char* cigar;
        int maxHeadMismatches;
        int merged;
        const char* joins;
    } cases[] = {
        {"last difference inside the branch", 6, 4, "ACGTAC", "ACTTAC", "6M", -1, 1, "R13->B12 "},
        {"no difference", 6, 4, "ACGTAC", "ACGTAC", "6M", -1, 0, ""},
        {"difference at the meeting vertex", 6, 4, "ACGTAC", "TCGTAC", "6M", -1, 0, ""},
        {"difference next to the reference path's end", 6, 6, "ACGTAC", "ACGTAG", "6M", -1, 0, ""},
        {"too many differences for the branch length", 6, 4, "ACGTAC", "ATTAAC", "6M", -1, 0, ""},
        {"a given limit allows them", 6, 4, "ACGTAC", "ATTAAC", "6M", 3, 1, "R14->B13 "},
    };
    for (const Case& c : cases) {
        Paths p(c.refVertices, c.branchVertices);
        p.a.referenceBases = c.refBases;
        p.a.branchBases = c.branchBases;
        p.a.cigar = parseCigar(c.cigar);
        SeqKmerGraphUtil util(p.f.graph, p.f.table, c.maxHeadMismatches);
        EXPECT_EQ(util.mergeDanglingHead(p.a), c.merged) << c.name;
        EXPECT_EQ(p.joins(0), c.joins) << c.name;
    }
}

TEST(SeqKmerGraphUtil, HeadBeyondItsBranchIsLengthenedToTheDifference)
{
    // k = 3; genome order: ... GGA (reference above) and the head S = ACG -> m.
    KmerGraphFixture f(3);
    Alignment a;
    const char* refKmers[] = {"CGT", "ACG", "AAC", "GAA", "GGA", "TGG"}; // upwards from m
    for (const char* k : refKmers)
        a.referencePath.push_back(f.add(k));
    const auto s = f.add("ACG");
    a.branchPath = {a.referencePath[0], s};
    f.edge(s, a.referencePath[0], 7);
    a.referenceBases = "TGCT";
    a.branchBases = "TGCA";
    a.cigar = parseCigar("4M");
    SeqKmerGraphUtil util(f.graph, f.table);
    EXPECT_EQ(util.mergeDanglingHead(a), 1);
    ASSERT_EQ(a.branchPath.size(), 4u); // index 3 + 1
    EXPECT_EQ(f.graph.inDegree(s) + f.graph.outDegree(s), 0u);
    // Extension text GGA + ACG: new k-mers ACG, AAC, GAA, each leading to
    // the one before with the head's count, and GGA -> GAA joins them.
    EXPECT_EQ(describe(f.graph), "0:CGT 1:ACG 2:AAC 3:GAA 4:GGA 5:TGG 6:ACG 7:ACG 8:AAC 9:GAA | "
                                 "7->0:7 8->7:7 9->8:7 4->9:1");
}

TEST(SeqKmerGraphUtil, BranchLengthLimitsDifferForHeadsAndTails)
{
    // A single dangling head vertex right on the reference path passes a
    // minimum length of 0; a tail always needs two vertices.
    BuildFixture f(REF);
    for (int i = 0; i < 3; ++i)
        f.add("T" + REF.substr(10, 10)); // one base before reference offset 10
    auto g = f.build(5);
    ASSERT_NE(g, nullptr);
    SeqKmerGraphUtil util(*g, f.table);
    Alignment a;
    const auto head = findKmer(*g, "T" + REF.substr(10, 4));
    EXPECT_TRUE(util.alignDanglingHead(head, 2, 0, a));
    EXPECT_EQ(a.branchPath.size(), 2u);
    // The meeting vertex's last base, then the head's whole k-mer backwards.
    EXPECT_EQ(a.branchBases, REF.substr(14, 1) + "ACTT" + "T");
    EXPECT_EQ(REF.substr(10, 4), "TTCA");
    EXPECT_FALSE(util.alignDanglingHead(head, 2, 2, a));
}

} // namespace
