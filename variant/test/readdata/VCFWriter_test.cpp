/*
 * Writes generated records through VCFWriter in one pass, as shards from clones, or by merging
 * finished files, and checks the data and its index. Most tests start from makeRecords(), which
 * knows the extent of each record, so expectedQuery() can answer a region by a plain scan while
 * ourQuery() goes through the index under test. The VCFWriterPeer tests share one data set and the
 * answers of the peer tools, prepared once for the suite. The later tests cover replaced and
 * unfinished outputs, error messages, ownership of temporary files and the rules for merging.
 */
#include "readdata/VCFWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "base/Exception.h"
#include "base/tempfile.h"
#include "base/coop.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "readdata/VCFHeader.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/SpillIOHandle.h"
#include "scratch.h"
#include "vcf_test_util.h"
#include "test_util.h"

using vcftest::capture;

namespace {

// begin and end are 0-based and half-open, and line ends with its newline: POS 101 with the REF
// bases AC is [100, 102).
struct Rec {
    std::string chrom;
    uint32_t begin, end;
    std::string line;
};

struct ContigDef {
    const char* name;
    uint32_t length;
};

// Records are generated in this order and writeSharded() walks the contigs in the same order, so
// its single pass over the records depends on it.
const ContigDef kContigs[] = {{"chr1", 300000}, {"chr2", 200000}, {"chr3", 100000}};

VCFHeader makeHeader()
{
    VCFHeader h;
    std::vector<Contig> contigs;
    for (const ContigDef& c : kContigs)
        contigs.push_back({c.name, 0, static_cast<int32_t>(c.length)});
    h.setContigs(contigs, nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("END", "1", "Integer", "\"End position\"");
    h.addDefinition("FILTER", "PASS", "Description", "\"All filters passed\"", nullptr);
    // No ALT definition: bcftools moves FILTER=PASS to the front, and with
    // ALT lines before it the header would not pass through unchanged.
    h.addStandardFormat("GT");
    h.addSample("S1");
    return h;
}

// Sorted records with long deletions and END= blocks among short ones.
std::vector<Rec> makeRecords(unsigned seed = 11)
{
    // A fixed seed and plain remainders, not library distributions, give the same records on each
    // run and with each standard library.
    std::mt19937 rng(seed);
    std::vector<Rec> recs;
    const char* bases = "ACGT";
    for (const ContigDef& c : kContigs) {
        uint32_t pos = 1 + rng() % 50;
        // The longest REF has 60 bases, so stopping 100 before the end keeps the deletions inside
        // the contig.
        while (pos < c.length - 100) {
            Rec r;
            r.chrom = c.name;
            r.begin = pos - 1;
            // Of 40 kinds, 0 makes an END= block, 1 and 2 make a REF of 1 to 60 bases, and the
            // remaining 37 have a REF of one base.
            unsigned kind = rng() % 40;
            std::string ref(1, bases[rng() % 4]);
            std::string alt(1, bases[(ref[0] == 'A') + 1]);
            std::string info = "DP=" + std::to_string(rng() % 60);
            if (kind == 0) {
                // The cap keeps the block inside the contig. END is 1-based and inclusive, which
                // is the same number as the 0-based exclusive end, so it goes into r.end
                // unchanged.
                uint32_t end = std::min(pos + 1 + static_cast<uint32_t>(rng() % 20000), c.length);
                info += ";END=" + std::to_string(end);
                alt = "<NON_REF>";
                r.end = end;
            } else {
                if (kind < 3)
                    for (unsigned k = rng() % 60; k > 0; k--)
                        ref += bases[rng() % 4];
                r.end = r.begin + ref.size();
            }
            r.line = r.chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" +
                     info + "\tGT\t0/1\n";
            recs.push_back(r);
            // The step is at least 1, so starts strictly increase within a contig, while a long
            // block can still reach over many of the records after it.
            pos += 1 + rng() % 150;
        }
    }
    return recs;
}

std::string headerText()
{
    VCFHeader h = makeHeader();
    return h.text();
}

std::string allText(const std::vector<Rec>& recs)
{
    std::string s = headerText();
    for (const Rec& r : recs)
        s += r.line;
    return s;
}

struct Region {
    const char* text;
    const char* chrom;
    uint32_t b, e; // 0-based half-open
};

// The text and the numbers of an entry must name the same range: chr1:1-1000 is [0, 1000). The
// list covers a whole contig, single bases and contig ends; chr2:65536-70000 starts on the last
// base of a 16 kb window, as 65536 is 4 * 16384.
const Region kRegions[] = {
    {"chr1", "chr1", 0, 4294967295u},
    {"chr1:1-1000", "chr1", 0, 1000},
    {"chr1:50000-60000", "chr1", 49999, 60000},
    {"chr1:150001-150001", "chr1", 150000, 150001},
    {"chr1:290000-300000", "chr1", 289999, 300000},
    {"chr2:100-100", "chr2", 99, 100},
    {"chr2:65536-70000", "chr2", 65535, 70000},
    {"chr2:199000-200000", "chr2", 198999, 200000},
    {"chr3:1-100000", "chr3", 0, 100000},
    {"chr3:77777-77800", "chr3", 77776, 77800},
};

// Every region, or every other one (each peer call costs a process).
std::string regionList(int step = 1)
{
    std::string s;
    for (size_t i = 0; i < std::size(kRegions); i += step)
        s += std::string(" ") + kRegions[i].text;
    return s;
}

// Each region's lines as a peer tool prints them, one block per region.
std::string peerQueries(const std::string& tool, const std::string& file, int step = 1)
{
    // The marker line keeps the answers apart even when one is empty, and error output is
    // included, so a complaint shows up as a difference.
    return capture("for r in" + regionList(step) + "; do echo \"== $r\"; " + tool + " " +
                   testutil::quoted(file) + " $r 2>&1; done");
}

const char kBcftoolsRegion[] = "bcftools view --no-version -H -r";

// Works out a record's exclusive end from its text alone, as a reader of the file must. The line
// needs at least eight columns, because REF and INFO are taken by their place.
uint32_t lineEnd(const std::string& line, uint32_t begin)
{
    std::vector<std::string> f;
    size_t p = 0;
    for (int i = 0; i < 8; i++) {
        size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t - p));
        p = t + 1;
    }
    size_t e = f[7].find("END=");
    // END= counts at the start of INFO or after a semicolon, so a longer key that ends in END is
    // passed over. In "DP=3;END=500" the match is at 5 with a semicolon before it, which gives
    // 500.
    if (e != std::string::npos && (e == 0 || f[7][e - 1] == ';'))
        return std::stoul(f[7].substr(e + 4));
    return begin + f[3].size();
}

// The lines of a region read through one of our indexes.
std::string ourQuery(GenomeIndex* idx, const std::string& data, const Region& r)
{
    std::string out;
    GenomeIndex::ContigIndex* ci = idx->getContigIndex(r.chrom);
    ChunkList chunks;
    // An unknown contig, or a query that finds nothing, gives an empty answer.
    if (!ci || !ci->query(r.b, r.e, chunks))
        return out;
    std::unique_ptr<IOHandle> in(openIOHandleGz(data.c_str(), "r"));
    char buf[8192];
    for (const OffsetRange& c : chunks) {
        EXPECT_GE(in->seek(c.first, SEEK_SET), 0);
        // A chunk covers whole stretches of the file, so reading goes on to the chunk's end and
        // the lines are filtered below. Should two chunks hold the same line, it would be added
        // twice and the comparison would fail.
        while (in->seek(0, SEEK_CUR) < c.second) {
            // The buffer must hold a whole line, since the parsing below expects all its columns.
            // The generated lines are far shorter than 8192 bytes.
            int64_t n = in->read_until(buf, sizeof buf, '\n');
            if (n <= 0)
                break;
            std::string line(buf, n);
            // The name is compared together with its tab, so that chr1 does not match a contig
            // such as chr10.
            if (line[0] == '#' || line.compare(0, strlen(r.chrom) + 1, std::string(r.chrom) + "\t"))
                continue;
            uint32_t b = std::stoul(line.substr(line.find('\t') + 1)) - 1;
            uint32_t e = std::max(lineEnd(line, b), b + 1);
            // Both ranges are half-open: the region [99, 100) takes a record [99, 100) but not one
            // that starts at 100.
            if (b < r.e && e > r.b)
                out += line;
        }
    }
    idx->releaseContigIndex(ci);
    return out;
}

// The reference answer: a scan over all records without any index, using the same overlap rule as
// ourQuery().
std::string expectedQuery(const std::vector<Rec>& recs, const Region& r)
{
    std::string out;
    for (const Rec& x : recs)
        if (x.chrom == r.chrom && x.begin < r.e && std::max(x.end, x.begin + 1) > r.b)
            out += x.line;
    return out;
}

void writeRecord(VCFWriter& w, const Rec& r)
{
    // The record enters the index when the RecordLine goes out of scope, so its text has to be
    // written within that lifetime.
    VCFWriter::RecordLine l(&w, r.begin, r.end);
    l.printf("%s", r.line.c_str());
}

// Every record in one pass through the output writer.
void writeOnePass(const std::string& path, const std::vector<Rec>& recs, thread_coop* pool,
                  int indexType = 0)
{
    VCFWriter w("test");
    w.open(path);
    // Zero keeps the index the writer chose. Another value needs a plain output, whose index is a
    // LinearIndex, and has to be set before the first record: 1 stands for linear bins and 2 for
    // interval trees.
    if (indexType)
        static_cast<LinearIndex*>(w.index())->type = indexType;
    if (pool) {
        EXPECT_GT(w.setThreadPool(pool), 0);
    }
    VCFHeader h = makeHeader();
    w.writeHeader(h);
    std::string chrom;
    for (const Rec& r : recs) {
        // chrom starts empty, so the first record also begins its contig.
        if (r.chrom != chrom)
            w.beginContig((chrom = r.chrom).c_str());
        writeRecord(w, r);
    }
    w.close();
}

// Parts opened without a file (openPart), which make one in the temporary
// directory only when they outgrow memory: made counts the files made,
// filled the parts with records.
struct LateParts {
    int made = 0;
    int filled = 0;
};

// Shards of `width` bases written by clones into temporary files and
// appended in order; some shards have no records. partLimit: the bytes a
// clone keeps in memory; onDisk counts the parts that made their file. With
// late, a part's own file is checked to be there until the part is
// appended and gone after.
void writeSharded(const std::string& path, const std::string& tmpDir, const std::vector<Rec>& recs,
                  uint32_t width, thread_coop* pool, int indexType = 0,
                  size_t partLimit = VCFWriter::kPartMemoryLimit, int* onDisk = nullptr,
                  LateParts* late = nullptr)
{
    VCFWriter w("test");
    // Set before the clones are made, since it is the clones that keep the parts in memory.
    w.setPartMemoryLimit(partLimit);
    w.open(path);
    if (indexType)
        static_cast<LinearIndex*>(w.index())->type = indexType;
    if (pool) {
        EXPECT_GT(w.setThreadPool(pool), 0);
    }
    VCFHeader h = makeHeader();
    w.writeHeader(h);
    // One cursor runs through the records for all shards, which works because they are sorted. The
    // check after the loops shows that no record was left over.
    size_t i = 0;
    int shard = 0;
    for (const ContigDef& c : kContigs) {
        // The last shard of a contig may be shorter: 200000 bases at a width of 30000 give seven
        // shards, the last with 20000. The shard number goes on across contigs, which keeps the
        // file names apart.
        for (uint32_t s = 0; s < c.length; s += width, shard++) {
            // Temporary files need the format of the output; append() refuses a plain part for a
            // compressed file.
            std::string tmp = tmpDir + "/shard" + std::to_string(shard) + (path.ends_with(".gz") ? ".gz" : "");
            std::unique_ptr<VCFWriter> clone(w.clone());
            if (late) {
                clone->openPart(path, [&] {
                    late->made++;
                    return tempfile(tmpDir, "late" + std::to_string(shard), 0);
                });
            } else {
                clone->open(tmp);
            }
            clone->beginContig(c.name);
            // A record belongs to the shard in which it starts, even if it ends in a later one. At
            // a width of 25000, a record [24999, 40000) goes whole into the first shard.
            while (i < recs.size() && recs[i].chrom == c.name && recs[i].begin < s + width)
                writeRecord(*clone, recs[i++]);
            VCFWriter::Result result;
            // The flush hands the clone's index to the result and the close finishes the data; the
            // parent needs both before it appends.
            clone->flush(result);
            clone->close();
            if (!late) {
                // A clone opened by name makes its file when the part outgrows memory, so the
                // file's existence tells whether the part spilled. This has to be looked up before
                // the unlink below.
                if (onDisk)
                    *onDisk += access(tmp.c_str(), F_OK) == 0;
                w.appendTempFile(&result, tmp);
                unlink(tmp.c_str());
                continue;
            }
            late->filled += result.ci->count > 0;
            ASSERT_TRUE(result.part);
            // A copy, because the path is needed again after the append to see that the file is
            // gone.
            const std::string file = result.part->path;
            EXPECT_EQ(!file.empty(), result.part->spilled);
            if (!file.empty()) {
                EXPECT_EQ(access(file.c_str(), F_OK), 0) << file;
            }
            w.appendPart(&result);
            if (!file.empty()) {
                EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
            }
        }
    }
    EXPECT_EQ(i, recs.size());
    w.close();
}

class VCFWriterPeer : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the costly calls to the peer tools are
    // shared. The tests just read what it prepares.
    static void SetUpTestSuite()
    {
        dir_ = new ScratchDir("vcfw");
        recs_ = new std::vector<Rec>(makeRecords());
        text_ = new std::string(allText(*recs_));
        spit(dir_->file("peer.vcf"), *text_);
        // The commands are chained, so "ok" is printed only if compression and indexing both
        // worked.
        ASSERT_EQ(vcftest::capture("bgzip -c " + testutil::quoted(dir_->file("peer.vcf")) + " > " +
                                   testutil::quoted(dir_->file("peer.vcf.gz")) + " && tabix -p vcf " +
                                   testutil::quoted(dir_->file("peer.vcf.gz")) + " && echo ok"),
                  "ok\n");
        tabixPeer_ = new std::string(peerQueries("tabix", dir_->file("peer.vcf.gz")));
        bcftoolsPeer_ = new std::string(peerQueries(kBcftoolsRegion, dir_->file("peer.vcf.gz"), 2));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        delete recs_;
        delete text_;
        delete tabixPeer_;
        delete bcftoolsPeer_;
    }

    // What every compressed output must satisfy.
    void checkCompressed(const std::string& file)
    {
        int st = -1;
        capture("bgzip -t " + testutil::quoted(file), &st);
        EXPECT_EQ(st, 0) << file;
        EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(file)), *text_) << file;
        EXPECT_EQ(capture("bcftools view --no-version " + testutil::quoted(file)), *text_) << file;
        EXPECT_EQ(capture("tabix -l " + testutil::quoted(file)), "chr1\nchr2\nchr3\n") << file;
        EXPECT_EQ(peerQueries("tabix", file), *tabixPeer_) << file;
        EXPECT_EQ(peerQueries(kBcftoolsRegion, file, 2), *bcftoolsPeer_) << file;
        GenomeIndex::Param p;
        // The peers have read our index by now; here our own reader loads it from disk and has to
        // find the same records as the plain scan.
        Tabix ours(p);
        ASSERT_TRUE(ours.load(file));
        for (const Region& r : kRegions)
            EXPECT_EQ(ourQuery(&ours, file, r), expectedQuery(*recs_, r)) << file << " " << r.text;
    }

    void checkPlain(const std::string& file, int type)
    {
        EXPECT_EQ(slurp(file), *text_);
        GenomeIndex::Param p;
        LinearIndex ours(p);
        ASSERT_TRUE(ours.load(file));
        // The type comes back from the saved index, which shows that the kind set by the writing
        // test reached the file.
        EXPECT_EQ(ours.type, type);
        EXPECT_EQ(ours.contigs().size(), 3u);
        for (const Region& r : kRegions)
            EXPECT_EQ(ourQuery(&ours, file, r), expectedQuery(*recs_, r)) << file << " " << r.text;
    }

    static ScratchDir* dir_;
    static std::vector<Rec>* recs_;
    static std::string* text_;
    static std::string* tabixPeer_;
    static std::string* bcftoolsPeer_;
};

ScratchDir* VCFWriterPeer::dir_;
std::vector<Rec>* VCFWriterPeer::recs_;
std::string* VCFWriterPeer::text_;
std::string* VCFWriterPeer::tabixPeer_;
std::string* VCFWriterPeer::bcftoolsPeer_;

} // namespace

// Tries our index reader and ourQuery() on an index made by tabix, so that a failure here points
// to the reading side and not to the writer.
TEST_F(VCFWriterPeer, PeerIndexLoadsAndAnswersLikeTabix)
{
    GenomeIndex::Param p;
    std::string peer = dir_->file("peer.vcf.gz");
    Tabix t(p);
    ASSERT_TRUE(t.load(peer));
    for (const Region& r : kRegions)
        EXPECT_EQ(ourQuery(&t, peer, r), expectedQuery(*recs_, r)) << r.text;
    EXPECT_EQ(t.contigs().size(), 3u);
}

TEST_F(VCFWriterPeer, OnePassCompressed)
{
    std::string out = dir_->file("one.vcf.gz");
    writeOnePass(out, *recs_, nullptr);
    checkCompressed(out);
}

TEST_F(VCFWriterPeer, ShardsAppendedInOrderCompressed)
{
    std::string out = dir_->file("shards.vcf.gz");
    // Gives 24 shards: 12, 8 and 4 for the three contigs.
    writeSharded(out, dir_->path(), *recs_, 25000, nullptr);
    checkCompressed(out);
}

TEST_F(VCFWriterPeer, ParallelCompressionOnThePool)
{
    thread_coop pool;
    for (int i = 0; i < 3; i++)
        pool.addThread();
    std::string one = dir_->file("par.vcf.gz");
    writeOnePass(one, *recs_, &pool);
    checkCompressed(one);
    std::string sh = dir_->file("parshards.vcf.gz");
    // 40000 does not divide 300000 or 100000, so chr1 and chr3 end in a shorter shard.
    writeSharded(sh, dir_->path(), *recs_, 40000, &pool);
    checkCompressed(sh);
    // Both writers are closed and gone by now, so no compression work is left when the threads
    // stop.
    pool.shutdown();
}

TEST_F(VCFWriterPeer, PlainOutputWithLinearAndIntervalTreeIndexes)
{
    for (int type : {1, 2}) {
        std::string one = dir_->file("one" + std::to_string(type) + ".vcf");
        writeOnePass(one, *recs_, nullptr, type);
        checkPlain(one, type);
        std::string sh = dir_->file("shards" + std::to_string(type) + ".vcf");
        writeSharded(sh, dir_->path(), *recs_, 30000, nullptr, type);
        checkPlain(sh, type);
    }
}

TEST_F(VCFWriterPeer, PartsKeptInMemoryOrSpilledGiveTheSameOutput)
{
    // limit 0: every part goes to its file; 2000: parts spill part-way
    // through; the default: none reaches the disk, unless the budget of all
    // parts held at once is too small for one.
    const size_t whole = PartBytes::kDefaultBudget;
    // The last case has the same limit per part as the one before it; parts spill there just
    // because the shared budget is 2000 bytes.
    const struct {
        size_t limit, budget;
        bool someOnDisk, allInMemory;
    } cases[] = {{0, whole, true, false},
                 {2000, whole, true, false},
                 {VCFWriter::kPartMemoryLimit, whole, false, true},
                 {VCFWriter::kPartMemoryLimit, 2000, true, false}};
    for (const auto& c : cases) {
        for (int type : {0, 1}) {
            const std::string out = dir_->file("spill" + std::to_string(c.limit) + "-" + std::to_string(c.budget) +
                                               (type ? ".vcf" : ".vcf.gz"));
            int onDisk = 0;
            PartBytes::setBudget(c.budget);
            writeSharded(out, dir_->path(), *recs_, 30000, nullptr, type, c.limit, &onDisk);
            // The budget is a static setting that outlives the writer, so it is put back before
            // the next case or test can be affected.
            PartBytes::setBudget(whole);
            if (type)
                checkPlain(out, type);
            else
                checkCompressed(out);
            EXPECT_EQ(onDisk > 0, c.someOnDisk) << out;
            EXPECT_EQ(onDisk == 0, c.allInMemory) << out;
        }
    }
}

TEST_F(VCFWriterPeer, PartsMakeTheirFileOnlyWhenTheySpill)
{
    // The late parts get a directory of their own, so that the listing at the end shows any file
    // left behind.
    const std::string tmp = dir_->file("late");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // With a limit of 2000 some parts must spill, but whether all of them do is left open. With 0,
    // each part that has records must make a file.
    const struct {
        size_t limit;
        bool someMade;
        int allMade; // -1: either
    } cases[] = {{VCFWriter::kPartMemoryLimit, false, 0}, {2000, true, -1}, {0, true, 1}};
    int written = 0;
    for (const auto& c : cases) {
        for (const char* ext : {".vcf.gz", ".vcf"}) {
            const std::string out = dir_->file("late" + std::to_string(c.limit) + ext);
            LateParts late;
            writeSharded(out, tmp, *recs_, 30000, nullptr, 0, c.limit, nullptr, &late);
            const int made = late.made, filled = late.filled;
            SCOPED_TRACE(out);
            if (std::string(ext) == ".vcf")
                checkPlain(out, 1);
            else
                checkCompressed(out);
            // The same bytes as parts that never left memory.
            const std::string inMemory = dir_->file(std::string("late-mem") + ext);
            writeSharded(inMemory, dir_->path(), *recs_, 30000, nullptr, 0);
            // Compared as a truth value, so a failure does not print two whole files, one of them
            // possibly binary.
            EXPECT_TRUE(slurp(out) == slurp(inMemory));
            EXPECT_EQ(made > 0, c.someMade);
            // A part without records writes nothing, so it never spills.
            if (c.allMade >= 0) {
                // At the default limit made is 0 while filled is not, so the counts differ as
                // allMade 0 asks; at limit 0 they must be equal.
                EXPECT_EQ(made == filled, c.allMade == 1) << made << " of " << filled;
            }
            written += filled;
            EXPECT_EQ(capture("ls -A " + testutil::quoted(tmp)), "");
        }
    }
    // Guards the comparison of counts above, which would mean nothing if no part had held a
    // record.
    EXPECT_GT(written, 0);
}

namespace {

// An empty string means that nothing was thrown. Exceptions of other types pass through and fail
// the test.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

std::vector<Rec> recordsOf(const std::vector<Rec>& all, const char* chrom)
{
    std::vector<Rec> out;
    for (const Rec& r : all)
        if (r.chrom == chrom)
            out.push_back(r);
    return out;
}

} // namespace

TEST(VCFWriter, StandardOutputGetsRecordsWithoutIndex)
{
    ScratchDir dir("vcfw");
    std::string file = dir.file("stdout.vcf");
    // Text already buffered must leave before descriptor 1 is redirected, or it would end up in
    // the file.
    fflush(stdout);
    int saved = dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    ::close(fd);
    std::vector<Rec> recs = makeRecords();
    recs.resize(50);
    writeOnePass("-", recs, nullptr);
    // Flushed again while descriptor 1 still points to the file, so that no output is lost to the
    // real standard output.
    fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(slurp(file), allText(recs));
    EXPECT_FALSE(std::filesystem::exists("-.idx"));
    EXPECT_FALSE(std::filesystem::exists("-.tbi"));
}

TEST(VCFWriter, OutputReplacesStaleIndexOfTheOtherKind)
{
    ScratchDir dir("vcfw");
    std::string out = dir.file("o.vcf.gz");
    // A compressed output is indexed by a .tbi and a plain one by an .idx, so this old file would
    // not simply be overwritten by the new index.
    spit(out + ".idx", "left over from a plain run");
    std::vector<Rec> recs = makeRecords();
    recs.resize(20);
    writeOnePass(out, recs, nullptr);
    EXPECT_FALSE(std::filesystem::exists(out + ".idx"));
    EXPECT_TRUE(std::filesystem::exists(out + ".tbi"));
    // A reader now finds the right index.
    std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out, GenomeIndex::Param()));
    EXPECT_TRUE(idx->load(out));
    EXPECT_EQ(idx->total() > 0, true);
}

TEST(VCFWriter, AnUnfinishedOutputLeavesThePreviousOneAsItWas)
{
    // Written under temporary names until close: a writer that goes before
    // close (a failed run) leaves the earlier output and index alone.
    ScratchDir dir("vcfw");
    for (const char* name : {"o.vcf.gz", "o.vcf"}) {
        SCOPED_TRACE(name);
        const std::string out = dir.file(name);
        std::vector<Rec> recs = makeRecords();
        recs.resize(20);
        writeOnePass(out, recs, nullptr);
        // Both files are read before the second writer starts, as the state that must survive.
        const std::string data = slurp(out), index = slurp(outputIndexFile(out));
        {
            // The writer goes out of scope with a header and a record written but without close(),
            // as when a run fails.
            VCFWriter w("test");
            w.open(out);
            VCFHeader h = makeHeader();
            w.writeHeader(h);
            w.beginContig(recs[0].chrom.c_str());
            writeRecord(w, recs[0]);
        }
        EXPECT_EQ(slurp(out), data);
        EXPECT_EQ(slurp(outputIndexFile(out)), index);
    }
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    // Two outputs with one index each. A fifth file would be a temporary one that the abandoned
    // writers left behind.
    EXPECT_EQ(files, 4u);
}

TEST(VCFWriter, TabixOutputRejectsPositionsBeyondItsRange)
{
    ScratchDir dir("vcfw");
    for (const char* name : {"big.vcf.gz", "big.vcf"}) {
        VCFWriter w("caller");
        w.open(dir.file(name));
        w.beginContig("chrHuge");
        w.out()->printf("chrHuge\t600000000\t.\tA\tC\t.\t.\t.\n");
        // A tabix index covers positions up to 2^29 = 536870912, so 600000000 is beyond it and the
        // error must name the contig. The index of a plain file takes the same position.
        std::string err = errorOf([&] { w.indexRecord(599999999, 600000000); });
        if (std::string(name).ends_with(".gz"))
            EXPECT_NE(err.find("chrHuge"), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
        w.close();
    }
}

TEST(VCFWriter, ExactRegistersContigsWithoutRecordsAndNullResultEndsContig)
{
    ScratchDir dir("vcfw");
    for (bool exact : {false, true}) {
        GenomeIndex::Param p;
        p.format = "vcf";
        p.exact = exact;
        VCFWriter w("caller", p);
        std::string out = dir.file(exact ? "exact.vcf.gz" : "loose.vcf.gz");
        w.open(out);
        VCFHeader h = makeHeader();
        w.writeHeader(h);
        std::vector<Rec> recs = recordsOf(makeRecords(), "chr2");
        recs.resize(5);
        // chr1: one empty shard; chr2: records; then a null result.
        const char* contigs[] = {"chr1", "chr2"};
        // The shard for chr1 begins the contig but writes no record, yet it is flushed and
        // appended like the other. Whether the index then lists chr1 depends on exact alone.
        for (int s = 0; s < 2; s++) {
            std::string tmp = dir.file("t" + std::to_string(s) + ".gz");
            std::unique_ptr<VCFWriter> c(w.clone());
            c->open(tmp);
            c->beginContig(contigs[s]);
            if (s == 1)
                for (const Rec& r : recs)
                    writeRecord(*c, r);
            VCFWriter::Result res;
            c->flush(res);
            c->close();
            w.appendTempFile(&res, tmp);
        }
        // A null result brings no data. It ends the contig that is open, after which current() is
        // null.
        w.append(nullptr, nullptr);
        EXPECT_EQ(w.current(), nullptr);
        w.close();
        EXPECT_EQ(capture("tabix -l " + testutil::quoted(out)), exact ? "chr1\nchr2\n" : "chr2\n");
        EXPECT_EQ(capture("tabix " + testutil::quoted(out) + " chr2"), [&] {
            std::string s;
            for (const Rec& r : recs)
                s += r.line;
            return s;
        }());
    }
}

TEST(VCFWriter, RecordLineIndexesWhileAnExceptionPasses)
{
    ScratchDir dir("vcfw");
    std::string out = dir.file("x.vcf");
    VCFWriter w("caller");
    w.open(out);
    w.beginContig("chr1");
    try {
        // Leaving the block by the exception still destroys the RecordLine, and that enters the
        // record. Its text is already in the output, so the index has to know about it.
        VCFWriter::RecordLine l(&w, 10, 11);
        l.printf("chr1\t11\t.\tA\tC\t.\t.\t.\n");
        throw std::runtime_error("mid-line");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(w.current()->count, 1);
    w.close();
}

TEST(VCFWriter, OpenAndAppendErrors)
{
    ScratchDir dir("vcfw");
    VCFWriter bad("caller");
    EXPECT_EQ(errorOf([&] { bad.open(dir.file("no/such/dir/x.vcf")); }),
              "Error: caller: Failed to create output file " + dir.file("no/such/dir/x.vcf") +
                  ": No such file or directory\n");

    VCFWriter w("caller");
    w.open(dir.file("out.vcf.gz"));
    VCFWriter::Result res;
    // A result built by hand, with a count of 1 so that it claims a record, lets the append fail
    // for reasons that a real clone would not produce.
    res.ci = w.index()->newContigIndex("chr1");
    res.ci->count = 1;
    // The message is compared up to the comma, as the system's reason follows it.
    std::string err = errorOf([&] { w.appendTempFile(&res, dir.file("missing.gz")); });
    EXPECT_EQ(err.rfind("Error: caller: Failed to open temp file " + dir.file("missing.gz") + ", ", 0), 0u)
        << err;
    // A plain temporary file cannot be appended to a compressed output.
    spit(dir.file("plain.txt"), "chr1\t1\t.\tA\tC\t.\t.\t.\n");
    std::unique_ptr<IOHandle> plain(openIOHandle(dir.file("plain.txt").c_str(), "r"));
    // Claims ten bytes of data, so that the append has something to take from the plain file.
    res.ci->currentOffset = 10;
    EXPECT_EQ(errorOf([&] { w.append(&res, plain.get()); }), "Error: caller: Incompatible temp file format\n");

    // A part that outgrows memory and cannot make its file fails its close.
    w.setPartMemoryLimit(10);
    std::unique_ptr<VCFWriter> clone(w.clone());
    // The missing directory goes unnoticed here because no file is made yet. Writing and flushing
    // must pass as well, since they stand outside errorOf(); the error belongs to close().
    clone->open(dir.file("no/such/dir/part.gz"));
    clone->beginContig("chr1");
    writeRecord(*clone, {"chr1", 0, 1, "chr1\t1\t.\tA\tC\t.\t.\t.\n"});
    VCFWriter::Result part;
    clone->flush(part);
    EXPECT_EQ(errorOf([&] { clone->close(); }).rfind("Error: caller: Failed to close output file " +
                                                       dir.file("no/such/dir/part.gz") + ", ", 0),
              0u);

    // The same when the part makes its file late: the message says why.
    std::unique_ptr<VCFWriter> late(w.clone());
    // The part has no path of its own at this point, so the message names the output given here
    // and adds the reason from the failed callback.
    late->openPart("out.vcf.gz", [&] { return tempfile(dir.file("no/such/dir"), "part", 0); });
    late->beginContig("chr1");
    writeRecord(*late, {"chr1", 0, 1, "chr1\t1\t.\tA\tC\t.\t.\t.\n"});
    VCFWriter::Result latePart;
    late->flush(latePart);
    err = errorOf([&] { late->close(); });
    EXPECT_EQ(err.rfind("Error: caller: Failed to close output file out.vcf.gz, Failed to create temporary file " +
                            dir.file("no/such/dir") + "/part_",
                        0),
              0u)
        << err;
    EXPECT_TRUE(err.ends_with(": No such file or directory\n")) << err;

    // A part's own file goes with it when a failed run drops it: a result
    // never appended, or a clone destroyed half-way.
    w.setPartMemoryLimit(0);
    for (bool closed : {true, false}) {
        std::string made;
        std::unique_ptr<VCFWriter> c(w.clone());
        // Keeps the name in made as well, so the test can look for the file after its owner is
        // gone.
        c->openPart("out.vcf.gz", [&] { return made = tempfile(dir.path(), "dropped", 0); });
        c->beginContig("chr1");
        writeRecord(*c, {"chr1", 0, 1, "chr1\t1\t.\tA\tC\t.\t.\t.\n"});
        {
            // In the closed case the result owns the file and is destroyed at the end of this
            // block, after the clone. In the other case the clone goes while it still has the
            // part, so the check has to wait until the block is left.
            VCFWriter::Result dropped;
            if (closed) {
                c->flush(dropped);
                c->close();
                EXPECT_EQ(access(made.c_str(), F_OK), 0) << made;
            }
            c.reset();
        }
        // Without a name there was no file, and its absence below would prove nothing.
        ASSERT_FALSE(made.empty());
        EXPECT_NE(access(made.c_str(), F_OK), 0) << made;
    }
    w.close();
}

namespace {

// A partial output: a header (with this run's command line) and the
// records of some contigs.
void writePart(const std::string& path, const std::vector<Rec>& recs, const std::string& cmdline,
               const std::string& extraMeta = "", int indexType = 0)
{
    VCFWriter w("part");
    w.open(path);
    if (indexType)
        static_cast<LinearIndex*>(w.index())->type = indexType;
    VCFHeader h = makeHeader();
    // The command line differs from part to part, and merge() must accept that. Text in extraMeta
    // makes a difference that it must refuse.
    h.addDefinition("QuorvaneCommandLine.part", "part", "CommandLine", VCFHeader::quote(cmdline).c_str(),
                    nullptr);
    if (!extraMeta.empty())
        h.addMeta("extra", extraMeta);
    w.writeHeader(h);
    std::string chrom;
    for (const Rec& r : recs) {
        if (r.chrom != chrom)
            w.beginContig((chrom = r.chrom).c_str());
        writeRecord(w, r);
    }
    w.close();
}

} // namespace

TEST(VCFWriter, MergeJoinsIndexedFiles)
{
    ScratchDir dir("vcfw");
    std::vector<Rec> all = makeRecords();
    std::vector<Rec> c1 = recordsOf(all, "chr1"), c2 = recordsOf(all, "chr2"), c3 = recordsOf(all, "chr3");
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        std::string a = dir.file(std::string("a") + ext), b = dir.file(std::string("b") + ext),
                    e = dir.file(std::string("e") + ext), c = dir.file(std::string("c") + ext);
        // Four inputs: e has no records, a has chr1, b has chr2 and chr3, and c has a header that
        // does not match.
        writePart(e, {}, "run 0");
        writePart(a, c1, "run 1");
        std::vector<Rec> rest = c2;
        rest.insert(rest.end(), c3.begin(), c3.end());
        writePart(b, rest, "run \"2\"");
        writePart(c, c1, "run 3", "different");

        std::string out = dir.file(std::string("merged") + ext);
        VCFWriter w("merge");
        w.open(out);
        w.merge(e); // no records: nothing, not even its header
        EXPECT_EQ(w.out()->seek(0, SEEK_CUR), 0);
        w.merge(a);
        w.merge(b);
        w.close();

        bool gz = ext == std::string(".vcf.gz");
        // The expected result is the whole of a, with its header, followed by the bare records of
        // b. The header of b is dropped, and so is that of e although e came first.
        std::string expect = gz ? capture("bgzip -dc " + testutil::quoted(a)) : slurp(a);
        for (const Rec& r : rest)
            expect += r.line;
        if (gz) {
            EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(out)), expect);
            EXPECT_EQ(capture("tabix -l " + testutil::quoted(out)), "chr1\nchr2\nchr3\n");
            std::string peer = dir.file("peer.vcf");
            spit(peer, expect);
            // The peer tools compress and index the same text afresh, so the merged index is
            // compared with one built from scratch.
            capture("bgzip -f " + testutil::quoted(peer) + " && tabix -p vcf " + testutil::quoted(peer) +
                    ".gz");
            EXPECT_EQ(peerQueries("tabix", out), peerQueries("tabix", peer + ".gz"));
        } else {
            EXPECT_EQ(slurp(out), expect);
        }
        std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out, GenomeIndex::Param()));
        ASSERT_TRUE(idx->load(out));
        for (const Region& r : kRegions)
            EXPECT_EQ(ourQuery(idx.get(), out, r), expectedQuery(all, r)) << ext << " " << r.text;

        // A header that differs in more than the command line is refused.
        VCFWriter w2("merge");
        std::string out2 = dir.file(std::string("bad") + ext);
        w2.open(out2);
        w2.merge(a);
        EXPECT_EQ(errorOf([&] { w2.merge(c); }), "Error: merge: Inconsistent header in file " + c + "\n");
        // A contig that comes back after another is refused, not crashed on.
        VCFWriter w3("merge");
        w3.open(dir.file(std::string("order") + ext));
        w3.merge(a);
        w3.merge(b);
        // The output already holds chr1, chr2 and chr3, so chr1 would come a second time.
        EXPECT_EQ(errorOf([&] { w3.merge(a); }), "Error: merge: Input file " + a + " out of order\n");
        EXPECT_EQ(errorOf([&] { w3.merge(dir.file("none.vcf.gz")); }),
                  "Error: merge: Failed to load index for file " + dir.file("none.vcf.gz") + "\n");
        // Closing must still work after a refused merge.
        w2.close();
        w3.close();
        if (!gz) {
            // Linear bins and interval trees do not mix.
            std::string t2 = dir.file("tree.vcf");
            // The header differs in the command line alone and chr2 properly follows chr1, so the
            // kind of index is the one reason left for refusing this file.
            writePart(t2, c2, "run 4", "", 2);
            VCFWriter w4("merge");
            w4.open(dir.file("mixed.vcf"));
            w4.merge(a);
            EXPECT_EQ(errorOf([&] { w4.merge(t2); }),
                      "Error: merge: Index of file " + t2 + " is not of the output's kind\n");
            w4.close();
        }
    }
}

TEST(VCFWriter, MergeOfFilesWithoutRecordsKeepsTheFirstHeader)
{
    ScratchDir dir("vcfw");
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        const std::string e1 = dir.file(std::string("e1") + ext), e2 = dir.file(std::string("e2") + ext);
        writePart(e1, {}, "run 1");
        writePart(e2, {}, "run 2");
        const std::string out = dir.file(std::string("merged") + ext);
        VCFWriter w("merge");
        w.open(out);
        // The header of a file without records is held back, not written at once. If a file with
        // records followed, its header would be used; as none comes, the first one held is
        // written.
        w.merge(e1);
        w.merge(e2);
        w.close();
        const bool gz = ext == std::string(".vcf.gz");
        const std::string first = gz ? capture("bgzip -dc " + testutil::quoted(e1)) : slurp(e1);
        EXPECT_EQ(gz ? capture("bgzip -dc " + testutil::quoted(out)) : slurp(out), first) << ext;
        if (gz) {
            // The merged file must still open as a valid VCF and simply contain no records.
            EXPECT_EQ(capture("bcftools view -H " + testutil::quoted(out)), "");
        }
    }
}
