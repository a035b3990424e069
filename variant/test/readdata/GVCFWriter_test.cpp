/*
 * Checks that a GVCF writer gives the same text however the genome is cut into shards and the
 * shards into partial files. Small simulated engines walk random genomes, write finished lines to
 * temporary files and hand back the first and last block of each shard, which the writer joins
 * with the neighbours in appendTempFile. Shards, and files in merge, have to be passed in genome
 * order. The fixture's unsharded run is the reference that sharded and merged outputs are compared
 * with. Other tests feed hand-made blocks, lines and damaged files to pin down the joining rules
 * and the error messages.
 */
#include "readdata/GVCFWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <random>

#include "base/Exception.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"
#include "readdata/IOHandle.h"
#include "scratch.h"
#include "vcf_test_util.h"
#include "test_util.h"

namespace {

// ------------------------------------------------------------ block joining

GQBlock block(uint32_t s, uint32_t e, int band, std::vector<int32_t> pl = {0, 30, 300})
{
    // Three shapes come out of one helper. With s < e it is a normal block whose lists have one
    // entry per position; with s == e it is empty; with s > e it is reversed, the form that stands
    // for a variant over [e, s), and holds a single base. Bases depend on the absolute position,
    // so the first letter left after a join tells where the lists were cut: a block from 250
    // starts with G, as 250 % 4 is 2.
    GQBlock b;
    b.start = s;
    b.end = e;
    if (s < e) {
        b.bandLow = band;
        b.bandHigh = band + 10;
        for (uint32_t i = s; i < e; i++) {
            b.GQs.push_back(band + static_cast<int>(i % 3));
            b.DPs.push_back(static_cast<int>(i % 7));
            b.bases.push_back("ACGT"[i % 4]);
        }
        b.minPL = pl;
    } else if (s > e) {
        b.bases.push_back('G');
    }
    return b;
}

// Puts into one string what a join may change: span, lower band, list length and first base, as in
// 100-200/20#100:A. Empty and reversed blocks print just the span.
std::string show(const GQBlock& b)
{
    std::string s = std::to_string(b.start) + "-" + std::to_string(b.end);
    if (b.start < b.end)
        s += "/" + std::to_string(b.bandLow) + "#" + std::to_string(b.GQs.size()) + ":" +
             std::string(1, b.bases.front());
    return s;
}

TEST(MergeGQBlock, JoinTable)
{
    // The join leaves in b1 what can be written and in b2 what goes on growing. Blocks of one band
    // that touch or overlap fuse into b2, so 100-200 and 200-300 give 100-300 and an empty b1. In
    // different bands the later block is trimmed to start where the first ends. A reversed block
    // wins over the reference positions it covers: 190-150 cuts 100-200 down to 100-150, and
    // 210-190 moves the start of 200-260 to 210.
    struct Case {
        GQBlock b1, b2;
        const char* write; // what b1 holds afterwards
        const char* grow;  // what b2 holds afterwards
    } cases[] = {
        // normal, normal
        {block(100, 200, 20), block(50, 100, 20), "100-100", "100-200/20#100:A"},
        {block(100, 200, 20), block(150, 180, 20), "180-180", "100-180/20#80:A"},
        {block(100, 200, 20), block(250, 300, 20), "100-200/20#100:A", "250-300/20#50:G"},
        {block(100, 200, 20), block(150, 300, 30), "100-200/20#100:A", "200-300/30#100:A"},
        {block(100, 200, 20), block(200, 300, 30), "100-200/20#100:A", "200-300/30#100:A"},
        {block(100, 200, 20), block(200, 300, 20), "300-300", "100-300/20#200:A"},
        {block(100, 200, 20), block(150, 300, 20), "300-300", "100-300/20#200:A"},
        {block(0, 0, 0), block(10, 50, 20), "0-0", "10-50/20#40:G"},
        // reversed, normal
        {block(210, 190, 0), block(195, 205, 20), "205-205", "210-190"},
        {block(210, 190, 0), block(200, 260, 20), "210-190", "210-260/20#50:G"},
        {block(210, 190, 0), block(215, 260, 20), "210-190", "215-260/20#45:T"},
        // normal, reversed
        {block(100, 200, 20), block(95, 90, 0), "90-90", "100-200/20#100:A"},
        {block(100, 200, 20), block(260, 250, 0), "100-200/20#100:A", "260-250"},
        {block(100, 200, 20), block(190, 150, 0), "100-150/20#50:A", "190-150"},
        // reversed, reversed
        {block(210, 190, 0), block(205, 185, 0), "185-185", "210-190"},
        {block(210, 190, 0), block(230, 220, 0), "210-190", "230-220"},
    };
    for (Case& c : cases) {
        std::string before = show(c.b1) + " " + show(c.b2);
        mergeGQBlock(c.b1, c.b2);
        EXPECT_EQ(show(c.b1), c.write) << before;
        EXPECT_EQ(show(c.b2), c.grow) << before;
        // The lists always match the span.
        for (const GQBlock* b : {&c.b1, &c.b2})
            if (b->start < b->end) {
                EXPECT_EQ(b->GQs.size(), b->end - b->start) << before;
                EXPECT_EQ(b->bases.size(), b->end - b->start) << before;
            }
    }
    // Joining keeps the smallest likelihood of each genotype.
    GQBlock a = block(0, 10, 20, {0, 40, 200}), b = block(10, 20, 20, {0, 30, 400});
    mergeGQBlock(a, b);
    EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 30, 200}));
}

TEST(ParseGQBlock, FillsFromOneBlockLine)
{
    // The caller sets the span first, since one printed value is repeated for each of its
    // positions: 10 to 14 gives four entries. DP fills the list, not MIN_DP, so 7 and not 3
    // appears. With one GQ known, both band limits become 25, and the bases are dots because this
    // text carries none.
    GQBlock b;
    b.start = 10;
    b.end = 14;
    parseGQBlock(b, "GT:DP:GQ:MIN_DP:PL", "0/0:7:25:3:0,25,300");
    EXPECT_EQ(b.DPs.values(), (std::vector<int32_t>{7, 7, 7, 7}));
    EXPECT_EQ(b.GQs.values(), (std::vector<int32_t>{25, 25, 25, 25}));
    EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 25, 300}));
    EXPECT_EQ(b.bases.values(), std::vector<char>(4, '.'));
    EXPECT_EQ(b.bandLow, 25);
    EXPECT_EQ(b.bandHigh, 25);
}

// Block lines are the writer's own: a value that is no whole number is a
// malformed file, not a 0 or a truncated number.
TEST(ParseGQBlockDeathTest, RefusesValuesThatAreNoNumbers)
{
    // One sample for each way to fail: a letter, a fraction, an empty PL entry and a number beyond
    // 32 bits. The span is valid each time, so it is the value that stops the parser.
    const char* samples[] = {"0/0:x:25:3:0,25,300", "0/0:7:2.5:3:0,25,300", "0/0:7:25:3:0,,300",
                             "0/0:7:25:3:0,25,99999999999"};
    for (const char* sample : samples) {
        GQBlock b;
        b.start = 10;
        b.end = 14;
        EXPECT_DEATH(parseGQBlock(b, "GT:DP:GQ:MIN_DP:PL", sample), "Assertion") << sample;
    }
}

// ------------------------------------------------------- simulated engines

const std::vector<int> kBands = {5, 10, 20, 30, 40, 60, 100};

struct RefSite {
    int gq, dp;
    int pl[3];
};

// Positions count from 0 and variant ends are exclusive. A position in neither map, and not under
// a variant, is a gap that no output line may cover.
struct Genome {
    std::string name;
    uint32_t length;
    std::map<uint32_t, RefSite> refs;
    std::map<uint32_t, uint32_t> variants; // start -> end
    // Computed from the position alone, so each shard sees the same letters wherever it starts:
    // position 1 gives index 7, a G.
    char base(uint32_t p) const { return "ACGTACGGTCA"[(p * 7 + p / 13) % 11]; }
};

// Runs of reference positions in changing bands, gaps, variants (some back
// to back), a variant at each contig's start.
Genome makeGenome(const std::string& name, uint32_t length, std::mt19937& rng)
{
    // Draws from the caller's generator, so the seed and the order of calls fix the genome.
    // Reference positions and variants do not overlap, because each branch moves p past what it
    // has just placed. Back-to-back variants come from two variant draws in a row.
    Genome g{name, length, {}, {}};
    uint32_t p = 0;
    int gq = 25;
    g.variants[0] = 1 + rng() % 3;
    p = g.variants[0];
    while (p < length) {
        unsigned kind = rng() % 10;
        if (kind < 6) {
            uint32_t n = 1 + rng() % (kind == 0 ? 400 : 40);
            if (rng() % 3 == 0)
                gq = static_cast<int>(rng() % 100);
            for (uint32_t i = 0; i < n && p < length; i++, p++) {
                RefSite r;
                // The jitter of plus or minus 2 lets a level near a limit of kBands change band
                // within a run. The clamp to 99 matters: addRef looks for a limit above the value,
                // and the highest one is 100.
                r.gq = std::clamp(gq + static_cast<int>(rng() % 5) - 2, 0, 99);
                r.dp = static_cast<int>(rng() % 40);
                r.pl[0] = 0;
                r.pl[1] = r.gq + static_cast<int>(rng() % 3);
                r.pl[2] = 3 * r.gq + static_cast<int>(rng() % 20);
                g.refs[p] = r;
            }
        } else if (kind < 8) {
            uint32_t e = std::min(length, p + 1 + static_cast<uint32_t>(rng() % 12));
            g.variants[p] = e;
            p = e;
        } else {
            p += 1 + rng() % 30;
        }
    }
    return g;
}

// The reference-block and record logic of a caller's engine, one
// reference position at a time.
class Engine {
public:
    Engine(GVCFWriter& parent, const std::string& tempDir, int id)
        : writer_(static_cast<GVCFWriter*>(parent.clone())), dir_(tempDir), id_(id)
    {
    }

    // Walks [a, b) and splits the result in three: final lines go to the temporary file, while the
    // first and the last block come back as head and tail, because a neighbouring shard may still
    // extend or cut them. The caller owns the result and gets the file name through temp.
    GVCFWriter::Result* run(const Genome& g, uint32_t a, uint32_t b, int shard, std::string& temp)
    {
        temp = dir_ + "/shard" + std::to_string(shard) + "_" + std::to_string(id_) + ".vcf";
        contig_ = g.name;
        writer_->open(temp);
        writer_->beginContig(g.name.c_str());
        head_ = GQBlock();
        // UINT32_MAX marks a head not yet decided. The first flush or variant replaces it, and
        // flush looks at it to tell whether a block may be written.
        head_.start = head_.end = UINT32_MAX;
        pending_ = GQBlock();
        for (uint32_t p = a; p < b; p++) {
            // A variant belongs to the shard that holds its start and is written whole even when
            // it ends past b. A shard that begins inside one finds no entry for the covered
            // positions and skips them.
            auto v = g.variants.find(p);
            if (v != g.variants.end()) {
                variant(g, p, v->second);
                continue;
            }
            auto r = g.refs.find(p);
            if (r != g.refs.end())
                addRef(p, r->second, g.base(p));
        }
        // At the contig's end no later shard can extend the last block, so it is final. Anywhere
        // else it stays pending and becomes the tail.
        if (pending_.start < pending_.end && b == g.length)
            flush();
        // Nothing was flushed and no variant was met, so the shard holds one open block or none.
        // That block goes out as the tail, with an empty head at its start; without one, both are
        // empty at b. A shard [100, 150) filled by one band returns head 100-100 and tail 100-150.
        if (head_.start == UINT32_MAX) {
            uint32_t q = pending_.start;
            if (q >= pending_.end) {
                q = b;
                pending_.start = pending_.end = q;
            }
            head_.start = head_.end = q;
        }
        GVCFWriter::Result* r = new GVCFWriter::Result;
        r->head.swap(head_);
        r->tail.swap(pending_);
        writer_->flush(*r);
        writer_->close();
        return r;
    }

private:
    void emitLine(const std::string& line, uint32_t s, uint32_t e)
    {
        // Line first, then its index entry, for a half-open span counted from 0. ASSERT_GE leaves
        // the function at a failed write, so no entry is made for a missing line; it also demands
        // a void return type.
        ASSERT_GE(writer_->out()->write(line.data(), line.size()), 0);
        writer_->indexRecord(s, e);
    }

    void flush()
    {
        // The first block of a shard is kept as head and not written, as its left part may lie in
        // the shard before. Later blocks become lines. Either way pending_ is left empty at the
        // block's end, where the next position follows on.
        if (head_.start == UINT32_MAX) {
            head_.swap(pending_);
            pending_.clear(head_.end);
            return;
        }
        std::string line;
        VCFRecord rec(pending_, contig_.c_str(), "samples");
        rec.appendLine(line, {"samples"});
        emitLine(line, pending_.start, pending_.end);
        uint32_t end = pending_.end;
        pending_.clear(end);
    }

    void addRef(uint32_t i, const RefSite& r, char base)
    {
        GQBlock& P = pending_;
        // A reversed pending block means that a variant came last, and start is the variant's end.
        // Positions below it are under the variant and are passed over. The first one at or after
        // it turns the block into an empty one at that end and drops the single base kept there.
        if (P.end < P.start) {
            if (P.start >= i + 1)
                return;
            P.end = P.start;
            P.bases.clear();
        }
        if (P.end >= i + 1)
            return;
        // A gap before i ends the open block, as a block may cover only positions that were added
        // to it.
        if (P.end < i) {
            if (P.start < P.end)
                flush();
            P.start = i;
        }
        // Bands are half open, so a value equal to bandHigh starts a new block. The old one ends
        // at i and is flushed if it holds anything. For 25 upper_bound finds 30, which gives the
        // band 20 to 30; for 3 it finds the first limit, 5, and the lower one becomes 0.
        if (r.gq < P.bandLow || r.gq >= P.bandHigh) {
            P.end = i;
            if (P.start < i)
                flush();
            auto hi = std::upper_bound(kBands.begin(), kBands.end(), r.gq);
            P.bandHigh = *hi;
            P.bandLow = hi == kBands.begin() ? 0 : *(hi - 1);
            P.start = i;
        }
        P.GQs.push_back(r.gq);
        P.DPs.push_back(r.dp);
        if (P.minPL.empty())
            P.minPL.assign(3, INT_MAX);
        for (int j = 0; j < 3; j++)
            P.minPL[j] = std::min(P.minPL[j], r.pl[j]);
        // With this base all three lists have grown by one, which keeps their length equal to the
        // span when end moves to i + 1.
        P.bases.push_back(base);
        P.end = i + 1;
    }

    void variant(const Genome& g, uint32_t s, uint32_t e)
    {
        // An open block ends here and is flushed. Without one, a shard that has no head yet gets
        // an empty head at s, so that blocks after this variant are written as lines and not taken
        // for the shard's first block.
        if (pending_.start < pending_.end)
            flush();
        else if (head_.start == UINT32_MAX)
            head_.start = head_.end = s;
        std::string ref;
        for (uint32_t p = s; p < e; p++)
            ref += g.base(p);
        emitLine(g.name + "\t" + std::to_string(s + 1) + "\t.\t" + ref + "\tT\t50.00\tPASS\tDP=9\tGT:DP\t0/1:9\n",
                 s, e);
        // Start and end are swapped on purpose: a variant over [10, 13) leaves end 10 and start
        // 13, which addRef reads as covered positions. The one base is the one at e, or a dot when
        // the variant reaches the contig's end.
        pending_.end = s;
        pending_.start = e;
        pending_.bases = {e < g.length ? g.base(e) : '.'};
    }

    std::unique_ptr<GVCFWriter> writer_;
    std::string dir_;
    int id_;
    std::string contig_;
    GQBlock head_, pending_;
};

struct Shard {
    size_t genome;
    uint32_t start, end;
};

VCFHeader gvcfHeader(const std::vector<Genome>& genomes)
{
    // Whole and partial files get their header from here, so their header texts agree, which merge
    // requires.
    VCFHeader h;
    std::vector<Contig> contigs;
    for (const Genome& g : genomes)
        contigs.push_back({g.name.c_str(), 0, static_cast<int32_t>(g.length)});
    h.setContigs(contigs, nullptr);
    h.addInfo("END", "1", "Integer", "\"End\"");
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    for (const char* f : {"GT", "DP", "GQ", "PL"})
        h.addStandardFormat(f);
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum depth\"");
    h.addSample("samples");
    return h;
}

// Walks shards [from, to) of the list through engines into one writer.
void walk(GVCFWriter& out, const std::vector<Genome>& genomes, const std::vector<Shard>& shards,
          size_t from, size_t to, const std::string& tempDir)
{
    // Three engines take turns, shard i going to engine i % 3, so neighbouring shards come from
    // different clones and run has to reset its state for each shard.
    std::vector<std::unique_ptr<Engine>> engines;
    for (int i = 0; i < 3; i++)
        engines.emplace_back(new Engine(out, tempDir, i));
    for (size_t i = from; i < to; i++) {
        const Shard& s = shards[i];
        std::string temp;
        std::unique_ptr<GVCFWriter::Result> r(
            engines[i % 3]->run(genomes[s.genome], s.start, s.end, static_cast<int>(i), temp));
        // Appending in list order is what lets the writer join the former tail with this head.
        out.appendTempFile(r.get(), temp);
        unlink(temp.c_str());
    }
}

std::string runWriter(const std::string& path, const std::vector<Genome>& genomes,
                      const std::vector<Shard>& shards, const std::string& tempDir)
{
    // The default index parameter gives a complete output, without block lines at its edges, even
    // when the shards cover just part of a contig. The file is read back after close; for a .gz
    // path the returned bytes are the compressed ones.
    GVCFWriter w("gvcf", GenomeIndex::Param());
    w.open(path);
    VCFHeader h = gvcfHeader(genomes);
    w.writeHeader(h);
    walk(w, genomes, shards, 0, shards.size(), tempDir);
    w.close();
    return slurp(path);
}

// Shards [from, to) of the list as one partial file, with block lines at
// its open edges, as a sharded run writes it.
void writePartial(const std::string& path, const std::vector<Genome>& genomes, const std::vector<Shard>& shards,
                  size_t from, size_t to, const std::string& tempDir)
{
    // exact is the one setting that differs from runWriter. With it the open first and last blocks
    // are kept as #FGQB lines, so that merge can join them across files.
    GenomeIndex::Param exact;
    exact.exact = true;
    GVCFWriter w("gvcf", exact);
    w.open(path);
    VCFHeader h = gvcfHeader(genomes);
    w.writeHeader(h);
    walk(w, genomes, shards, from, to, tempDir);
    w.close();
}

std::vector<Shard> cutShards(const std::vector<Genome>& genomes, std::mt19937& rng, int meanSize)
{
    std::vector<Shard> shards;
    for (size_t gi = 0; gi < genomes.size(); gi++) {
        const Genome& g = genomes[gi];
        // Seams on and next to variant edges, and at random places.
        std::vector<uint32_t> cuts;
        for (auto& v : g.variants) {
            if (rng() % 4 == 0)
                cuts.push_back(v.first + rng() % 3);
            if (rng() % 6 == 0)
                cuts.push_back(v.second);
        }
        for (uint32_t p = 0; p < g.length; p += 1 + rng() % (2 * meanSize))
            cuts.push_back(p);
        cuts.push_back(g.length);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        uint32_t s = 0;
        // Drops 0, which would give an empty shard, and cuts past the contig, which the offset of
        // up to 2 can produce. The shards then join up without gaps: {0, 120, 300} on a contig of
        // 300 gives [0, 120) and [120, 300).
        for (uint32_t c : cuts) {
            if (c <= s || c > g.length)
                continue;
            shards.push_back({gi, s, c});
            s = c;
        }
    }
    return shards;
}

// The first line where two texts differ, or "" when they are equal.
std::string firstDiff(const std::string& got, const std::string& want)
{
    if (got == want)
        return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    // The line start found in got serves for want too, since the texts are equal up to i. A last
    // line without a line break runs to the end of the text, because npos less a is still larger
    // than what is left.
    size_t a = got.rfind('\n', i == 0 ? 0 : i - 1);
    a = a == std::string::npos ? 0 : a + 1;
    return "got:  " + got.substr(a, got.find('\n', a) - a) + "\nwant: " + want.substr(a, want.find('\n', a) - a);
}

class GVCFSharding : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed seed gives each test of the fixture the same three genomes. One shard per
        // contig produces the expected text, so no block in it was ever joined across a seam.
        std::mt19937 rng(17);
        genomes.push_back(makeGenome("chr1", 6000, rng));
        genomes.push_back(makeGenome("chr2", 1500, rng));
        genomes.push_back(makeGenome("chrM", 300, rng));
        for (size_t gi = 0; gi < genomes.size(); gi++)
            whole.push_back({gi, 0, genomes[gi].length});
        expected = runWriter(dir.file("whole.vcf"), genomes, whole, dir.path());
    }

    ScratchDir dir{"gvcfshard"};
    std::vector<Genome> genomes;
    std::vector<Shard> whole;
    std::string expected;
};

// The unsharded text is first checked on its own, because the later rounds only compare with it
// and would miss an error common to both.
TEST_F(GVCFSharding, AnyShardingGivesTheUnshardedOutput)
{
    // The unsharded output is a valid GVCF: records in order, none
    // overlapping, and the blocks cover exactly the reference positions.
    int status = 0;
    // Columns 1 to 5 and INFO are compared. The others stay out, as bcftools may print a value in
    // another form, such as a QUAL of 50.00 as 50.
    std::string cols = " | cut -f1-5,8";
    std::string peer =
        vcftest::capture("bcftools view -H " + testutil::quoted(dir.file("whole.vcf")) + cols, &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(peer.find("<NON_REF>"), std::string::npos);
    EXPECT_EQ(vcftest::capture("grep -v '^#' " + testutil::quoted(dir.file("whole.vcf")) + cols), peer);
    for (const Genome& g : genomes) {
        std::string lines =
            vcftest::capture("grep -P '^" + g.name + "\t' " + testutil::quoted(dir.file("whole.vcf")));
        std::vector<uint32_t> covered;
        uint32_t last = 0;
        size_t a = 0, b;
        while ((b = lines.find('\n', a)) != std::string::npos) {
            std::string l = lines.substr(a, b - a);
            a = b + 1;
            std::vector<std::string> f;
            size_t x = 0, y;
            while ((y = l.find('\t', x)) != std::string::npos) {
                f.push_back(l.substr(x, y - x));
                x = y + 1;
            }
            // POS counts from 1, hence the minus 1. END is an inclusive position counted from 1,
            // which is the same number as an exclusive end counted from 0, so it is used as it is.
            uint32_t s = std::stoul(f[1]) - 1;
            uint32_t e = f[7].rfind("END=", 0) == 0 ? std::stoul(f[7].substr(4)) : s + f[3].size();
            ASSERT_GE(s, last) << l;
            last = e;
            if (f[4] == "<NON_REF>")
                for (uint32_t p = s; p < e; p++)
                    covered.push_back(p);
        }
        std::vector<uint32_t> refs;
        for (auto& r : g.refs)
            refs.push_back(r.first);
        // Comparing ordered lists catches a position covered twice as well as one left out.
        EXPECT_EQ(covered, refs) << g.name;
    }

    std::mt19937 rng(5);
    for (int round = 0; round < 12; round++) {
        // Rounds 0 to 3 use means of 3, 5, 7 and 9, so that blocks often span several shards;
        // rounds 4 to 11 go from 180 to 460.
        int mean = round < 4 ? 3 + round * 2 : 20 + round * 40;
        std::vector<Shard> shards = cutShards(genomes, rng, mean);
        std::string path = dir.file("sharded" + std::to_string(round) + ".vcf");
        std::string got = runWriter(path, genomes, shards, dir.path());
        ASSERT_EQ(firstDiff(got, expected), "") << "round " << round << ", " << shards.size() << " shards";
    }
    // Compressed output holds the same text and passes the peers.
    std::vector<Shard> shards = cutShards(genomes, rng, 50);
    std::string gz = dir.file("sharded.vcf.gz");
    runWriter(gz, genomes, shards, dir.path());
    EXPECT_EQ(shell("bgzip -t " + testutil::quoted(gz)), 0);
    EXPECT_EQ(vcftest::capture("bgzip -dc " + testutil::quoted(gz)), expected);
    // The region query needs an index and none is built here, so it runs on the one the writer
    // made.
    EXPECT_EQ(vcftest::capture("bcftools view -H -r chr2 " + testutil::quoted(gz) + cols),
              vcftest::capture("grep -P '^chr2\t' " + testutil::quoted(dir.file("whole.vcf")) + cols));
}

TEST_F(GVCFSharding, PartialFilesCarryTheirEdgesAndMergeInOrder)
{
    std::mt19937 rng(9);
    for (int round = 0; round < 6; round++) {
        std::vector<Shard> shards = cutShards(genomes, rng, 10 + round * 60);
        // Cut the shard list into consecutive runs, each its own partial file.
        std::vector<size_t> cuts = {0};
        // The modulus aims at about 2 + round cuts: 100 shards in round 0 give a chance of 1 in
        // 50, or about two cuts.
        for (size_t i = 1; i < shards.size(); i++)
            if (rng() % std::max<size_t>(2, shards.size() / (2 + round)) == 0)
                cuts.push_back(i);
        cuts.push_back(shards.size());
        std::vector<std::string> parts;
        for (size_t k = 0; k + 1 < cuts.size(); k++) {
            // Partial files and the output share one stream kind.
            std::string p = dir.file("part" + std::to_string(round) + "_" + std::to_string(k) +
                                     (round % 2 ? ".vcf.gz" : ".vcf"));
            writePartial(p, genomes, shards, cuts[k], cuts[k + 1], dir.path());
            std::string text = p.size() > 3 && p.substr(p.size() - 3) == ".gz"
                                   ? vcftest::capture("bgzip -dc " + testutil::quoted(p))
                                   : slurp(p);
            // Every partial file ends with its trailing block line.
            ASSERT_NE(text.rfind("#FGQB\t"), std::string::npos);
            EXPECT_EQ(text.find('\n', text.rfind("#FGQB\t")), text.size() - 1);
            parts.push_back(p);
        }
        for (const char* ext : {round % 2 ? ".vcf.gz" : ".vcf"}) {
            std::string out = dir.file("merged" + std::to_string(round) + ext);
            GVCFWriter m("gvcf", GenomeIndex::Param());
            m.open(out);
            // Files go in by list order. Equality with the unsharded text also shows that the edge
            // blocks were joined and that no #FGQB line is left over.
            for (const std::string& p : parts)
                m.merge(p);
            m.close();
            std::string got = std::string(ext) == ".vcf"
                                  ? slurp(out)
                                  : vcftest::capture("bgzip -dc " + testutil::quoted(out));
            ASSERT_EQ(firstDiff(got, expected), "") << "round " << round << ", " << parts.size() << " parts";
        }
    }
}

// Complete outputs of runs over separate intervals (no block lines at their
// edges) merge into their records, each once and in order.
TEST_F(GVCFSharding, CompleteIntervalOutputsMergeRecordForRecord)
{
    std::mt19937 rng(11);
    // Without reference positions the engines make no blocks, which turns the output into plain
    // VCF. Steps of at least 4 and lengths of at most 3 keep the variants apart.
    Genome plain1{"chr1", 6000, {}, {}}, plain2{"chr2", 1500, {}, {}};
    for (Genome* pg : {&plain1, &plain2})
        for (uint32_t p = 3; p + 10 < pg->length; p += 4 + rng() % 90)
            pg->variants[p] = p + 1 + rng() % 3;
    const std::vector<Genome> plainGenomes = {plain1, plain2};
    struct Case {
        const char* what;
        bool gvcf;
        std::vector<std::vector<Shard>> parts; // the shards of each file
        bool peers;                            // also checked with bcftools and tabix
    } cases[] = {
        {"two intervals of one contig", true, {{{0, 0, 2500}}, {{0, 2500, 6000}}}, false},
        {"three intervals of one contig", true,
         {{{0, 0, 1000}}, {{0, 1000, 1800}, {0, 1800, 3300}}, {{0, 3300, 6000}}}, false},
        {"intervals over several contigs", true,
         {{{0, 0, 3100}}, {{0, 3100, 6000}, {1, 0, 700}}, {{1, 700, 1500}, {2, 0, 300}}}, true},
        {"a file that starts a contig inside it", true, {{{0, 0, 6000}}, {{1, 700, 1500}}}, false},
        {"plain VCF, one contig and the next", false,
         {{{0, 0, 2000}}, {{0, 2000, 6000}, {1, 0, 900}}, {{1, 900, 1500}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Genome>& g = c.gvcf ? genomes : plainGenomes;
        // The header once, then every file's records.
        std::string want;
        // The plain pass must run first: it builds want, and the compressed pass compares with
        // that text and with the plain merged file.
        for (const char* ext : {".vcf", ".vcf.gz"}) {
            SCOPED_TRACE(ext);
            const bool gz = std::string(ext) == ".vcf.gz";
            std::vector<std::string> parts;
            for (size_t k = 0; k < c.parts.size(); k++) {
                std::string p = dir.file("interval" + std::to_string(k) + ext);
                std::string t = runWriter(p, g, c.parts[k], dir.path());
                if (!gz) {
                    // Finds the #CHROM line, then the line break that ends it; the records begin
                    // one character later. The first part keeps its header and the others add only
                    // their records.
                    size_t body = t.find('\n', t.find("\n#CHROM\t") + 1) + 1;
                    ASSERT_LT(body, t.size()) << "a part without records";
                    want += k == 0 ? t : t.substr(body);
                }
                parts.push_back(p);
            }
            std::string out = dir.file(std::string("intervals_merged") + ext);
            GVCFWriter m("gvcf", GenomeIndex::Param());
            m.open(out);
            for (const std::string& p : parts)
                m.merge(p);
            m.close();
            // A block cut at an interval's edge stays two records, since these files carry no
            // block lines to join it with.
            EXPECT_EQ(firstDiff(gz ? vcftest::capture("bgzip -dc " + testutil::quoted(out)) : slurp(out), want), "");
            if (!gz || !c.peers)
                continue;
            int status = -1;
            const std::string cols = " | cut -f1,2,4,5,8";
            std::string peer = vcftest::capture("bcftools view -H " + testutil::quoted(out) + cols, &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(peer, vcftest::capture("grep -v '^#' " + testutil::quoted(dir.file("intervals_merged.vcf")) + cols));
            // Our index answers region queries as tabix's own does.
            std::string copy = dir.file("tabix_copy.vcf.gz");
            ASSERT_EQ(shell("cp " + testutil::quoted(out) + " " + testutil::quoted(copy) +
                            " && tabix -f -p vcf " + testutil::quoted(copy)),
                      0);
            // Two of the regions lie across file seams, which are at 3100 on chr1 and at 700 on
            // chr2.
            const std::string regions = " chr1:2400-2600 chr1:3000-3400 chr2:600-800 chrM";
            std::string ours = vcftest::capture("tabix " + testutil::quoted(out) + regions);
            EXPECT_NE(ours, "");
            EXPECT_EQ(ours, vcftest::capture("tabix " + testutil::quoted(copy) + regions));
        }
    }
}

// Shard results made by hand: a temporary file of lines, a head and a tail.
GVCFWriter::Result* handResult(GVCFWriter& parent, const std::string& temp,
                               const std::vector<std::string>& lines, GQBlock head, GQBlock tail)
{
    // Follows the same order as Engine::run: open, begin the contig, write and index each line,
    // flush into the result, close. Lines must be on chr1, because substr(5) skips that name and
    // its tab to reach POS.
    std::unique_ptr<VCFWriter> c(parent.clone());
    c->open(temp);
    c->beginContig("chr1");
    for (const std::string& l : lines) {
        EXPECT_GE(c->out()->write(l.data(), l.size()), 0);
        EXPECT_GE(c->out()->write("\n", 1), 0);
        uint32_t pos = std::stoul(l.substr(5)) - 1;
        size_t e = l.find("END=");
        uint32_t end = e != std::string::npos ? std::stoul(l.substr(e + 4)) : pos + 1;
        c->indexRecord(pos, end);
    }
    GVCFWriter::Result* r = new GVCFWriter::Result;
    r->head = head;
    r->tail = tail;
    c->flush(*r);
    c->close();
    return r;
}

// CHROM:POS-END and ALT of each data line.
std::string outline(const std::string& text)
{
    std::string out;
    size_t a = 0, b;
    while ((b = text.find('\n', a)) != std::string::npos) {
        std::string l = text.substr(a, b - a);
        a = b + 1;
        if (l[0] == '#')
            continue;
        std::vector<std::string> f;
        size_t x = 0, y;
        do {
            y = l.find('\t', x);
            f.push_back(l.substr(x, y == std::string::npos ? y : y - x));
            x = y + 1;
        } while (y != std::string::npos);
        uint32_t pos = std::stoul(f[1]);
        // Both forms give an inclusive end counted from 1: END as printed, or for POS 151 and REF
        // AC, 150 + 2 = 152.
        uint32_t end = f[7].rfind("END=", 0) == 0 ? std::stoul(f[7].substr(4)) : pos - 1 + f[3].size();
        out += f[0] + ":" + f[1] + "-" + std::to_string(end) + " " + f[4] + " " + f[3].substr(0, 1) + "\n";
    }
    return out;
}

TEST(GVCFReconcile, LeadingLinesUnderThePendingBlock)
{
    ScratchDir dir("gvcfrec");
    const std::string blockLine = "\t.\t.\tEND=";
    auto empty = [](uint32_t p) {
        GQBlock b;
        b.clear(p);
        return b;
    };
    struct Case {
        std::vector<std::string> lines;
        GQBlock head;
        const char* want;
    } cases[] = {
        // A variant inside the pending block cuts it.
        {{"chr1\t151\t.\tAC\tT\t50\tPASS\t."}, empty(150),
         "chr1:101-150 <NON_REF> A\nchr1:151-152 T A\n"},
        // A line before the pending block is dropped; the next one stays.
        {{"chr1\t91\t.\tA\tT\t50\tPASS\t.", "chr1\t251\t.\tA\tT\t50\tPASS\t."}, empty(90),
         "chr1:101-200 <NON_REF> A\nchr1:251-251 T A\n"},
        // A block line reaching beyond it extends it, taking its values.
        {{"chr1\t91\t.\tN\t<NON_REF>\t.\t.\tEND=230\tGT:DP:GQ:PL\t0/0:9:25:0,25,80",
          "chr1\t251\t.\tA\tT\t50\tPASS\t."},
         empty(90), "chr1:101-230 <NON_REF> A\nchr1:251-251 T A\n"},
        // So does a variant line, with repeated values.
        {{"chr1\t91\t.\t" + std::string(150, 'A') + "\tT\t50\tPASS\t.", "chr1\t251\t.\tA\tT\t50\tPASS\t."},
         empty(90), "chr1:101-240 <NON_REF> A\nchr1:251-251 T A\n"},
        // A line at the pending block's end stops the scan at once.
        {{"chr1\t201\t.\tA\tT\t50\tPASS\t."}, empty(200), "chr1:101-200 <NON_REF> A\nchr1:201-201 T A\n"},
    };
    for (Case& c : cases) {
        GVCFWriter w("gvcf", GenomeIndex::Param());
        std::string out = dir.file("out.vcf");
        w.open(out);
        // The first shard has no lines and a tail of 100-200, which becomes the writer's pending
        // block. The second shard's lines start before, inside or at the end of that block, so
        // appendTempFile has to reconcile them with it. The empty tail at 400 lies past the lines
        // and adds nothing to the output.
        std::unique_ptr<GVCFWriter::Result> r1(
            handResult(w, dir.file("t1.vcf"), {}, empty(100), block(100, 200, 20)));
        w.appendTempFile(r1.get(), dir.file("t1.vcf"));
        std::unique_ptr<GVCFWriter::Result> r2(
            handResult(w, dir.file("t2.vcf"), c.lines, c.head, empty(400)));
        w.appendTempFile(r2.get(), dir.file("t2.vcf"));
        w.close();
        EXPECT_EQ(outline(slurp(out)), c.want) << c.lines[0];
    }
}

// Contig sections of partial files that hold blocks but no records: a
// leading block line alone, or followed by the file's trailing line.
TEST(GVCFPartial, SectionsWithoutRecords)
{
    ScratchDir dir("gvcfblocks");
    Genome g{"chrB", 300, {}, {}};
    // Qualities of 25, 55 and 85 fall in three bands, so the contig is three blocks that meet at
    // 100 and 200, with no variant among them.
    for (uint32_t p = 0; p < 300; p++)
        g.refs[p] = RefSite{25 + 30 * static_cast<int>(p / 100), 10, {0, 30, 90}};
    std::mt19937 rng(8);
    std::vector<Genome> genomes = {makeGenome("chr1", 400, rng), g};
    std::vector<Shard> whole = {{0, 0, 400}, {1, 0, 300}};
    std::string expected = runWriter(dir.file("whole.vcf"), genomes, whole, dir.path());
    // Each list: the shard cuts of chrB; every shard goes to a file of its own.
    std::vector<std::vector<uint32_t>> cutLists = {
        {150}, {120, 220}, {50, 250}, {99, 100, 101}, {250}, {}};
    // The cuts at 99, 100 and 101 give files of a single position on either side of a block edge;
    // the empty list puts the contig in one file.
    for (const auto& cuts : cutLists) {
        std::vector<Shard> shards = {{0, 0, 200}, {0, 200, 400}};
        uint32_t s = 0;
        for (uint32_t c : cuts) {
            shards.push_back({1, s, c});
            s = c;
        }
        shards.push_back({1, s, 300});
        GVCFWriter m("gvcf", GenomeIndex::Param());
        std::string out = dir.file("merged.vcf");
        m.open(out);
        for (size_t k = 0; k < shards.size(); k++) {
            std::string p = dir.file("p" + std::to_string(k) + ".vcf");
            writePartial(p, genomes, shards, k, k + 1, dir.path());
            m.merge(p);
        }
        m.close();
        EXPECT_EQ(firstDiff(slurp(out), expected), "") << cuts.size() << " cuts";
    }
}

TEST_F(GVCFSharding, PartialFilesOutOfOrderFail)
{
    std::mt19937 rng(2);
    std::vector<Shard> shards = cutShards(genomes, rng, 200);
    // mid becomes the first shard of chr2. Going back two puts the seam inside chr1, so both files
    // hold part of that contig and only their order is wrong.
    size_t mid = 0;
    while (mid < shards.size() && shards[mid].genome == 0)
        mid++;
    std::vector<std::string> parts;
    for (int k = 0; k < 2; k++) {
        std::string p = dir.file("oo" + std::to_string(k) + ".vcf");
        // The first file ends inside chr1's last shard list, the second
        // starts with the rest of chr1.
        writePartial(p, genomes, shards, k == 0 ? 0 : mid - 2, k == 0 ? mid - 2 : shards.size(), dir.path());
        parts.push_back(p);
    }
    GVCFWriter m("gvcf", GenomeIndex::Param());
    m.open(dir.file("oo.vcf"));
    m.merge(parts[1]);
    try {
        m.merge(parts[0]);
        FAIL() << "merged out of order";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("gvcf: Input file " + parts[0] + " out of order"),
                  std::string::npos)
            << e.what();
    }
}

// Files that do not fit the ones merged before them: the merge stops with an
// error naming the file instead of dropping or repeating records.
TEST_F(GVCFSharding, FilesThatDoNotFitAreRefused)
{
    // chr1 in two partial files, cut in the middle, then the rest.
    const uint32_t mid = genomes[0].length / 2;
    const std::vector<Shard> shards = {{0, 0, mid}, {0, mid, genomes[0].length}, {1, 0, genomes[1].length},
                                       {2, 0, genomes[2].length}};
    std::vector<std::string> parts;
    for (size_t k = 0; k < shards.size(); k++) {
        parts.push_back(dir.file("fit" + std::to_string(k) + ".vcf"));
        writePartial(parts.back(), genomes, shards, k, k + 1, dir.path());
    }
    // The first file without its trailing block line; same size, as the
    // index records the file's size.
    std::string cut = dir.file("cut.vcf");
    std::string text = slurp(parts[0]);
    const size_t line = text.rfind("#FGQB\t");
    ASSERT_NE(line, std::string::npos);
    // Overwrites the block line with # up to its line break, so it still reads as a header-like
    // line and only the block data is gone.
    text.replace(line, text.size() - 1 - line, std::string(text.size() - 1 - line, '#'));
    spit(cut, text);
    ASSERT_EQ(shell("cp " + testutil::quoted(parts[0]) + ".idx " + testutil::quoted(cut) + ".idx"), 0);

    // Complete outputs of chr1's two halves, as runs over an interval give.
    const std::vector<std::string> halves = {dir.file("half0.vcf"), dir.file("half1.vcf")};
    runWriter(halves[0], genomes, {shards[0]}, dir.path());
    runWriter(halves[1], genomes, {shards[1]}, dir.path());
    // A complete output of chr1 from 100 bases before the middle: it starts
    // after half0's first record but inside what half0 covers.
    const std::string late = dir.file("late.vcf");
    runWriter(late, genomes, {{0, mid - 100, genomes[0].length}}, dir.path());
    // One from 100 bases after the middle, over the second half's records.
    const std::string later = dir.file("later.vcf");
    runWriter(later, genomes, {{0, mid + 100, genomes[0].length}}, dir.path());

    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::string refused; // the file named, or "" when the merge gives the whole output
    } cases[] = {
        {"all partial files", parts, ""},
        {"a complete output after the partial files of chr1", {parts[0], parts[1], dir.file("whole.vcf")},
         dir.file("whole.vcf")},
        {"a partial file without its trailing block line", {cut, parts[1], parts[2], parts[3]}, cut},
        {"a complete output given twice", {halves[0], halves[0]}, halves[0]},
        {"complete outputs in the wrong order", {halves[1], halves[0]}, halves[0]},
        {"complete outputs that overlap", {halves[0], late}, late},
        {"complete outputs that overlap, after a partial file", {parts[0], halves[1], later}, later},
    };
    for (const Case& c : cases) {
        GVCFWriter m("gvcf", GenomeIndex::Param());
        const std::string out = dir.file("fit.vcf");
        m.open(out);
        try {
            for (const std::string& f : c.files)
                m.merge(f);
            m.close();
            EXPECT_EQ(c.refused, "") << c.what << ": merged";
            if (c.refused.empty()) {
                EXPECT_EQ(firstDiff(slurp(out), expected), "") << c.what;
            }
        } catch (const RuntimeError& e) {
            // For a case that should merge, a dash takes the place of the file name, so an
            // unexpected error fails the check and its text is shown.
            EXPECT_NE(std::string(e.what()).find("gvcf: Input file " + (c.refused.empty() ? "-" : c.refused)),
                      std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(GVCFWriter, PlainVCFOnlySwitchesContigsAndCopies)
{
    ScratchDir dir("gvcfplain");
    std::mt19937 rng(4);
    Genome g1{"chr1", 400, {}, {}}, g2{"chr2", 400, {}, {}};
    for (uint32_t p = 3; p < 390; p += 1 + rng() % 40)
        (p % 2 ? g1 : g2).variants[p] = p + 1 + rng() % 3;
    std::vector<Genome> genomes = {g1, g2};
    std::vector<Shard> shards = {{0, 0, 100}, {0, 100, 250}, {0, 250, 400}, {1, 0, 400}};
    std::string out = runWriter(dir.file("plain.vcf"), genomes, shards, dir.path());
    EXPECT_EQ(out.find("NON_REF"), std::string::npos);
    std::string body = out.substr(out.find("\nchr1\t") + 1);
    size_t lines = std::count(body.begin(), body.end(), '\n');
    // One line per variant: nothing is lost or repeated at the seams at 100 and 250.
    EXPECT_EQ(lines, g1.variants.size() + g2.variants.size());
}

TEST(GVCFWriter, BrokenPartialFilesAreReported)
{
    ScratchDir dir("gvcfbad");
    std::mt19937 rng(3);
    std::vector<Genome> genomes = {makeGenome("chr1", 800, rng)};
    std::string part = dir.file("part.vcf");
    writePartial(part, genomes, {{0, 0, 300}, {0, 300, 800}}, 0, 2, dir.path());
    std::string text = slurp(part);
    // Same sizes, as the index records the file's size.
    std::string badLine = text;
    // 6 is the length of #FGQB with its tab. The tag stays, so the line is still recognised as a
    // block line, and what follows it up to the line break becomes x.
    size_t last = badLine.rfind("#FGQB\t") + 6;
    badLine.replace(last, badLine.size() - 1 - last, badLine.size() - 1 - last, 'x');
    struct Case {
        const char* what;
        std::string content;
        bool index;
        std::string message;
    } cases[] = {
        {"no index", text, false, "gvcf: Failed to load index for file "},
        {"bad block line", badLine, true,
         "gvcf: Invalid FGQB line format in file "},
    };
    for (const Case& c : cases) {
        std::string p = dir.file("broken.vcf");
        spit(p, c.content);
        if (c.index)
            ASSERT_EQ(shell("cp " + testutil::quoted(part) + ".idx " + testutil::quoted(p) + ".idx"), 0);
        else
            unlink((p + ".idx").c_str());
        GVCFWriter m("gvcf", GenomeIndex::Param());
        m.open(dir.file("out.vcf"));
        try {
            m.merge(p);
            ADD_FAILURE() << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message + p), std::string::npos) << e.what();
        }
    }
    // A second file must carry the same header.
    std::string other = dir.file("other.vcf");
    std::string otherText = text;
    // The new name has the same length, so the file keeps its size and the copied index its
    // offsets.
    otherText.replace(otherText.find("ID=chr1"), 7, "ID=chrA");
    spit(other, otherText);
    ASSERT_EQ(shell("cp " + testutil::quoted(part) + ".idx " + testutil::quoted(other) + ".idx"), 0);
    GVCFWriter m("gvcf", GenomeIndex::Param());
    m.open(dir.file("out2.vcf"));
    m.merge(part);
    try {
        m.merge(other);
        ADD_FAILURE() << "merged another header";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("gvcf: Inconsistent header in file " + other), std::string::npos)
            << e.what();
    }
}

// Partial files whose block data does not add up: errors naming the file,
// where the writer's own temporary files would stop on an assertion.
TEST(GVCFWriter, MalformedPartialFilesAreErrors)
{
    ScratchDir dir("gvcfmalformed");
    // One band throughout and no variant after the first position, so that
    // the block cut by the file boundary is joined again across it.
    Genome g{"chr1", 600, {}, {{0, 1}}};
    // GQ 45 stays in the band 40 to 60, so the first file ends with an open block and the second
    // begins with its continuation.
    for (uint32_t p = 1; p < 600; p++)
        g.refs[p] = RefSite{45, 12, {0, 45, 135}};
    const std::vector<Genome> genomes = {g};
    const std::vector<Shard> shards = {{0, 0, 300}, {0, 300, 600}};
    std::vector<std::string> parts, texts;
    for (size_t k = 0; k < shards.size(); k++) {
        parts.push_back(dir.file("p" + std::to_string(k) + ".vcf"));
        writePartial(parts.back(), genomes, shards, k, k + 1, dir.path());
        texts.push_back(slurp(parts.back()));
    }
    // The block lines' fields: length, band low and high, contig, start,
    // bases, DPs, GQs, PL. Edits keep every line's length, as the index
    // holds offsets.
    auto firstBlockLine = [](const std::string& text) { return text.find("#FGQB\t"); };
    // Returns the offset of field n, counting the #FGQB tag as field 0; that makes the contig
    // field 4 and the PL field 9.
    auto field = [](const std::string& text, size_t line, int n) {
        size_t at = line;
        for (int i = 0; i < n; i++)
            at = text.find('\t', at) + 1;
        return at;
    };
    // A leading block line naming another contig before a contig with records.
    std::string otherContig = texts[0];
    otherContig.replace(field(otherContig, firstBlockLine(otherContig), 4), 4, "chrQ");
    // The second file's leading block, joined with the first file's last
    // one, with one PL value more.
    std::string morePL = texts[1];
    const size_t pl = field(morePL, firstBlockLine(morePL), 9);
    // Points at the first digit of 135. Replacing the digit after it by a comma turns three values
    // into four without moving a byte.
    const size_t lastPL = morePL.rfind(',', morePL.find('\n', pl)) + 1;
    ASSERT_EQ(morePL.substr(pl, morePL.find('\n', pl) - pl), "0,45,135");
    morePL[lastPL + 1] = ','; // "0,45,1,5"
    struct Case {
        const char* what;
        std::vector<std::string> contents; // one per file, merged in order
    } cases[] = {
        {"leading block of another contig", {otherContig}},
        {"PL count differs across files", {texts[0], morePL}},
    };
    for (const Case& c : cases) {
        GVCFWriter m("gvcf", GenomeIndex::Param());
        m.open(dir.file("out.vcf"));
        // Ends up as the final file written, and that is the one the error has to name: a wrong PL
        // count shows only when the second file is joined to the first.
        std::string last;
        for (size_t k = 0; k < c.contents.size(); k++) {
            last = dir.file("in" + std::to_string(k) + ".vcf");
            spit(last, c.contents[k]);
            ASSERT_EQ(shell("cp " + testutil::quoted(parts[k]) + ".idx " + testutil::quoted(last) + ".idx"), 0);
        }
        try {
            for (size_t k = 0; k < c.contents.size(); k++)
                m.merge(dir.file("in" + std::to_string(k) + ".vcf"));
            ADD_FAILURE() << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("gvcf: Malformed partial file " + last), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
    // Unchanged, the two files merge.
    GVCFWriter m("gvcf", GenomeIndex::Param());
    m.open(dir.file("good.vcf"));
    for (const std::string& p : parts)
        m.merge(p);
    m.close();
}

} // namespace
