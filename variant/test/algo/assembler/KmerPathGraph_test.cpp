/*
 * Checks KmerPathGraph on small graphs addressed by index: vertices are appended first, paths are
 * added between them, and only then are positions, loops, long indels or merges asked for. A
 * vertex lists the indexes of its in- and out-paths, and consecutive paths share k bases. Several
 * results are read back through dump(), whose text shows both sides of these links, and
 * preconditions are checked by death tests on the assert text.
 */
#include "algo/assembler/KmerPathGraph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;
using GRAPH::KmerVertex;

namespace {

std::string dumpText(const KmerPathGraph& g)
{
    // open_memstream makes buf and len valid only after a flush or close, so the stream is closed
    // before they are read. The buffer belongs to the caller and is freed here.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.dump(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

void addVertices(KmerPathGraph& g, int n)
{
    for (int i = 0; i < n; ++i)
        g.kmers.emplace_back();
}

void addPath(KmerPathGraph& g, int from, int to, const std::string& bases, bool isRef = false)
{
    // addPath empties the string it is given, so the caller's text is copied first.
    ArenaString seq(bases.data(), bases.size());
    g.addPath(from, to, seq, isRef);
}

// Reference vertex i at reference offset pos, its occurrences in list i.
void placeOnReference(KmerPathGraph& g, int i, std::vector<int> offsets)
{
    // List i must exist before it is filled; lists skipped on the way stay empty. The null
    // sequence is enough, since these tests look at offsets alone.
    while (g.evidence.size() <= static_cast<size_t>(i))
        g.evidence.emplace_back();
    for (int o : offsets)
        g.evidence[i].occurrences.push_back({nullptr, o});
    g.kmers[i].refEvidence = i;
    g.kmers[i].set(KmerVertex::IS_REF, true);
}

TEST(KmerPathGraph, AddPathNeedsMoreThanKBases)
{
    KmerPathGraph g;
    g.k = 3;
    addVertices(g, 2);
    ArenaString seq = "ACGT";
    g.addPath(0, 1, seq, true);
    EXPECT_TRUE(seq.empty());
    EXPECT_EQ(g.paths[0].seq, "ACGT");
    EXPECT_TRUE(g.paths[0].isRef());
    EXPECT_EQ(g.kmers[0].outPaths, ArenaVector<int>{0});
    EXPECT_EQ(g.kmers[1].inPaths, ArenaVector<int>{0});
    // Four bases pass with k = 3 and three do not: a path needs a base beyond its start k-mer.
    // Each death test runs in a child process, so g keeps its one path.
    EXPECT_DEATH(addPath(g, 0, 1, "ACG"), "\\(int\\)curr.seq.size\\(\\)>k");
    EXPECT_DEATH(addPath(g, 0, 2, "ACGT"), "end_kmer_id >= 0");
    EXPECT_DEATH(addPath(g, -1, 1, "ACGT"), "start_kmer_id >= 0");
}

TEST(KmerPathGraph, ReferencePositionsAndUniqueEnds)
{
    KmerPathGraph g;
    g.k = 3;
    addVertices(g, 3);
    placeOnReference(g, 0, {0, 7}); // the source occurs twice in the reference
    placeOnReference(g, 2, {9});
    g.kmers[1].set(KmerVertex::IS_REF, true); // on the reference, no list
    g.ref_source = 0;
    g.ref_sink = 2;
    // Vertex 0 takes the first of its offsets, 0, but with two occurrences it cannot be a unique
    // start. Vertex 1 has no list and stays at -1.
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[0].refidx(), 0);
    EXPECT_EQ(g.kmers[1].refidx(), -1);
    EXPECT_EQ(g.kmers[2].refidx(), 9);
    EXPECT_FALSE(g.kmers[0].uniqueStart());
    EXPECT_TRUE(g.kmers[2].uniqueEnd());

    KmerPathGraph none;
    addVertices(none, 1);
    EXPECT_DEATH(none.set_refidx_start_end(), "ref_source >= 0");
    none.ref_source = 0;
    none.ref_sink = 0;
    none.kmers[0].set(KmerVertex::NOT_VALID, true);
    EXPECT_DEATH(none.set_refidx_start_end(), "!kmers\\[ref_source\\].not_valid");
}

TEST(KmerVertex, FlagFieldsDoNotOverlap)
{
    KmerVertex v;
    EXPECT_EQ(v.refidx(), -1);
    EXPECT_EQ(v.flags & ~KmerVertex::REFIDX_MASK, 0u);
    // A negative position must keep its sign without its high bits spilling into the other fields;
    // 32767 is the top of the signed 16-bit range.
    v.setRefidx(-300);
    v.setMark(2);
    v.set(KmerVertex::UNIQUE_END, true);
    EXPECT_EQ(v.refidx(), -300);
    EXPECT_EQ(v.mark(), 2);
    EXPECT_TRUE(v.uniqueEnd());
    EXPECT_FALSE(v.isRef());
    v.setRefidx(32767);
    EXPECT_EQ(v.refidx(), 32767);
    EXPECT_EQ(v.mark(), 2);
    EXPECT_LT(v.flags, 1u << 23);
}

TEST(KmerPathGraph, LoopTestMarksEveryBackEdge)
{
    KmerPathGraph g;
    g.k = 2;
    addVertices(g, 3);
    addPath(g, 0, 1, "AAC");
    addPath(g, 1, 2, "ACG");
    EXPECT_FALSE(g.hasLoop());
    addPath(g, 2, 1, "CGA"); // back to 1
    addPath(g, 2, 0, "CGT"); // back to 0
    EXPECT_TRUE(g.hasLoop());
    std::string flags;
    for (const KmerPath& p : g.paths)
        flags += p.inLoop() ? 'L' : '.';
    // One character per path in the order added: the two that close a cycle are marked, not the
    // paths they lead back to.
    EXPECT_EQ(flags, "..LL");
    const std::string text = dumpText(g);
    EXPECT_NE(text.find("P2[2(-1) CGA 1(-1)] L\n"), std::string::npos) << text;
}

TEST(KmerPathGraph, LongIndelIsJudgedAgainstTheReferenceSpan)
{
    // A non-reference route from the source (reference offset 0) to the
    // sink at offset span, adding the given bases in one path or in two
    // through an off-reference vertex.
    struct Case {
        int span;
        std::vector<int> added;
        bool isLong;
    } cases[] = {
        {20, {130}, true},     {20, {120}, false},    {200, {99}, true},
        {200, {100}, false},   {20, {60, 70}, true},  {20, {60, 60}, false},
    };
    // Added bases and reference span must differ by more than 100: 130 - 20 = 110 and 200 - 99 =
    // 101 are long, 120 - 20 = 100 and 200 - 100 = 100 are not. Bases of consecutive paths add up,
    // 60 + 70 = 130.
    for (const Case& c : cases) {
        KmerPathGraph g;
        g.k = 3;
        addVertices(g, 3);
        placeOnReference(g, 0, {0});
        placeOnReference(g, 2, {c.span});
        g.ref_source = 0;
        g.ref_sink = 2;
        g.set_refidx_start_end();
        addPath(g, 0, 2, "AAA" + std::string(c.span, 'C'), true);
        if (c.added.size() == 1) {
            addPath(g, 0, 2, "AAA" + std::string(c.added[0], 'G'));
        } else {
            addPath(g, 0, 1, "AAA" + std::string(c.added[0], 'G'));
            addPath(g, 1, 2, "GGG" + std::string(c.added[1], 'T'));
        }
        EXPECT_EQ(g.hasLongIndel(100), c.isLong) << c.span << " " << c.added[0];
    }
}

TEST(KmerPathGraph, MergePathsJoinsThroughPassVerticesButNotThroughReferenceEnds)
{
    KmerPathGraph g;
    g.k = 2;
    addVertices(g, 5);
    g.ref_source = 0;
    g.ref_sink = 4;
    addPath(g, 3, 4, "GTA", true); // 0: out-path of 3, lower than its in-path
    addPath(g, 0, 1, "AAC", true); // 1
    addPath(g, 1, 2, "ACG", true); // 2
    addPath(g, 2, 3, "CGT", true); // 3
    addPath(g, 4, 0, "TAA");       // 4: makes the source and sink pass vertices too
    // Joining drops the k shared bases, so AAC, ACG, CGT and GTA become AACGTA. Surviving paths
    // keep their index, so P4 follows P0 in the dump, while the KC and EC totals count valid
    // entries only.
    g.mergePaths();
    // Vertex 1 joins paths 1 and 2 into 1; vertex 2 joins 1 and 3 into 1;
    // vertex 3 joins 1 and 0 into 0. The source and sink stay.
    EXPECT_EQ(dumpText(g),
              "PathGraph_K2_KC2_EC2_RS0_RE4{\n"
              "P0[0(-1) AACGTA 4(-1)]R \n"
              "P4[4(-1) TAA 0(-1)]  \n"
              "4 > V0(-1)[-1,-1] > 0\n"
              "0 > V4(-1)[-1,-1] > 4\n"
              "}\n");
    EXPECT_EQ(g.validKmerCount(), 2);
}

TEST(KmerPathGraph, DumpListsPathsVerticesAndChecksConsistency)
{
    KmerPathGraph g;
    g.k = 2;
    addVertices(g, 3);
    placeOnReference(g, 0, {0});
    placeOnReference(g, 2, {3});
    // No lists stand behind 3, 4 and 5; distinct indexes just make the second number in the
    // brackets traceable, as in V0(0)[0,3].
    g.kmers[0].readEvidence = 3;
    g.kmers[1].readEvidence = 4;
    g.kmers[2].readEvidence = 5;
    g.ref_source = 0;
    g.ref_sink = 2;
    g.set_refidx_start_end();
    addPath(g, 0, 2, "AACGT", true);
    addPath(g, 0, 1, "AAG");
    EXPECT_EQ(dumpText(g),
              "PathGraph_K2_KC3_EC2_RS0_RE2{\n"
              "P0[0(0) AACGT 2(3)]R \n"
              "P1[0(0) AAG 1(-1)]  \n"
              "> V0(0)[0,3]RS > 0 1\n"
              "1 > V1(-1)[-1,4] >\n"
              "0 > V2(3)[2,5]RE >\n"
              "}\n");

    g.paths[1].set(KmerPath::NOT_VALID, true);
    // Path 0 starts at vertex 0, so listing it under vertex 2 breaks the agreement between the two
    // sides. Path 1 is now invalid but still listed at both its ends. The errors go to stderr,
    // apart from the dump's own stream.
    g.kmers[2].outPaths.push_back(0);
    testing::internal::CaptureStderr();
    dumpText(g);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error : in edge 1 of kmer 0 is not valid\n"
              "error : in edge 1 of kmer 1 is not valid\n"
              "error : in edge 0 of kmer 2 , start kmer id is 0\n");
}

} // namespace
