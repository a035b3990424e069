/*
 * Checks how an index kind is picked for a variant file and how the pieces of an index behave. The
 * first tests go from a path, and for reading also from index files beside it, to a Tabix or
 * another GenomeIndex. Later ones feed small hand-made values to chunk merging, offset translation
 * and contig registration, comparing exact results. The registration tests follow a fixed order:
 * create a contig index, fill it, then hand it to addContigIndex.
 */
#include "readdata/GenomeIndex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "scratch.h"

namespace {

bool isTabix(GenomeIndex* g)
{
    // The cast gives null for another kind and also for a null g, so both count as not Tabix.
    return dynamic_cast<Tabix*>(g) != nullptr;
}

} // namespace

TEST(GenomeIndex, FactoryChoosesKind)
{
    ScratchDir dir("gidx");
    std::filesystem::create_directories(dir.file("d.gz"));
    spit(dir.file("withidx.vcf.gz.idx"), "");
    spit(dir.file("withtbi.vcf.tbi"), "");
    struct Case {
        std::string path;
        bool tabix;
    };
    // An existing .idx or .tbi beside the data decides first, so withidx.vcf.gz is not Tabix
    // although it ends in .gz. Otherwise the file name's suffix decides: a .gz directory and a
    // .gzip ending don't count.
    std::vector<Case> cases = {
        {dir.file("a.vcf.gz"), true},
        {dir.file("a.vcf"), false},
        {dir.file("withidx.vcf.gz"), false},
        {dir.file("withtbi.vcf"), true},
        {dir.file("d.gz/a.vcf"), false},
        {dir.file("a.gzip"), false},
    };
    GenomeIndex::Param p;
    for (const Case& c : cases) {
        std::unique_ptr<GenomeIndex> g(createGenomeIndex(c.path, p));
        EXPECT_EQ(isTabix(g.get()), c.tabix) << c.path;
    }
}

TEST(GenomeIndex, OutputIndexFollowsTheName)
{
    GenomeIndex::Param p;
    std::unique_ptr<GenomeIndex> gz(createOutputIndex("o.vcf.gz", p));
    EXPECT_TRUE(isTabix(gz.get()));
    EXPECT_EQ(outputIndexFile("o.vcf.gz"), "o.vcf.gz.tbi");
    EXPECT_EQ(otherIndexFile("o.vcf.gz"), "o.vcf.gz.idx");
    std::unique_ptr<GenomeIndex> plain(createOutputIndex("p.vcf", p));
    EXPECT_FALSE(isTabix(plain.get()));
    EXPECT_EQ(outputIndexFile("p.vcf"), "p.vcf.idx");
    EXPECT_EQ(otherIndexFile("p.vcf"), "p.vcf.tbi");
}

TEST(GenomeIndex, MergeChunks)
{
    struct Case {
        ChunkList in;
        int shift;
        ChunkList out;
    };
    // With shift 16, ends 0x10020 and 0x10030 both become 1, so the gap closes; with shift 0 it
    // stays. Unsorted input comes out sorted, touching chunks join, and a contained chunk must not
    // shorten the outer end of 100.
    std::vector<Case> cases = {
        {{{0x10000, 0x10020}, {0x10030, 0x20000}}, 16, {{0x10000, 0x20000}}},
        {{{0x10000, 0x10010}, {0x10050, 0x10060}}, 16, {{0x10000, 0x10060}}},
        {{{0x10000, 0x10010}, {0x10050, 0x10060}}, 0, {{0x10000, 0x10010}, {0x10050, 0x10060}}},
        {{{50, 60}, {10, 20}, {20, 30}}, 0, {{10, 30}, {50, 60}}},
        {{{10, 100}, {20, 30}, {40, 50}}, 0, {{10, 100}}},
        {{}, 0, {}},
    };
    for (Case& c : cases) {
        mergeChunks(c.in, c.shift);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(GenomeIndex, OffsetTranslation)
{
    OffsetMap m = {{100, 5000}, {200, 9000}};
    OffsetTranslator t(m, 0, 0);
    EXPECT_EQ(t(100), 5000);
    // The nearest entry at or below applies: 150 lies 50 past 100, giving 5000 + 50.
    EXPECT_EQ(t(150), 5050);
    EXPECT_EQ(t(200), 9000);
    EXPECT_EQ(t(250), 9050);
    OffsetMap empty;
    OffsetTranslator shift(empty, 7000, 100);
    EXPECT_EQ(shift(100), 7000);
    // With an empty map the two bases decide: 180 - 100 + 7000 = 7080.
    EXPECT_EQ(shift(180), 7080);
}

TEST(GenomeIndex, ContigRegistration)
{
    GenomeIndex::Param p;
    Tabix t(p);
    t.setContigs({{"chr1", 0, 100}, {"chr2", 0, 200}});
    auto* c2 = t.newContigIndex("chr2");
    c2->start(0);
    c2->add(1, 5, 10);
    c2->add(3, 5, 20);
    // The result is the number of records added, here two; chr3 gets none and returns 0.
    EXPECT_EQ(t.addContigIndex(c2), 2);
    auto* c3 = t.newContigIndex("chr3");
    EXPECT_EQ(t.addContigIndex(c3), 0);
    ASSERT_EQ(t.contigs().size(), 3u);
    EXPECT_STREQ(t.contigs()[0].name, "chr1");
    EXPECT_STREQ(t.contigs()[1].name, "chr2");
    EXPECT_EQ(t.contigs()[1].length, 200);
    EXPECT_STREQ(t.contigs()[2].name, "chr3");
    EXPECT_EQ(t.contigs()[2].length, 0);
    EXPECT_EQ(t.total(), 2);
    EXPECT_EQ(t.getContigIndex("chr1"), nullptr);
    EXPECT_EQ(t.getContigIndex("chr2"), c2);
    EXPECT_EQ(t.getContigIndex("nope"), nullptr);

    // A new list keeps contigs that already hold an index.
    t.setContigs({{"chr0", 0, 5}, {"chr2", 0, 200}});
    ASSERT_EQ(t.contigs().size(), 3u);
    EXPECT_STREQ(t.contigs()[0].name, "chr0");
    EXPECT_STREQ(t.contigs()[1].name, "chr2");
    EXPECT_STREQ(t.contigs()[2].name, "chr3");
}

TEST(GenomeIndexDeathTest, SecondIndexForAContigIsInternalError)
{
    GenomeIndex::Param p;
    Tabix t(p);
    t.addContigIndex(t.newContigIndex("chr1"));
    auto* again = t.newContigIndex("chr1");
    EXPECT_DEATH(t.addContigIndex(again), "pib.first->second");
    // EXPECT_DEATH runs its statement in a child process, so this process still owns the object.
    delete again;
}
