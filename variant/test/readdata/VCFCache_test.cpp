/*
 * Exercises the cached, indexed reading of VCF files by genome window, the splitting of one record
 * into columns and key/value fields, and the size settings behind the cache. Queries select a
 * contig, advance to a window and then collect the records overlapping it; the results are
 * compared with bcftools or with the fixture's own overlap rule. Counters of seeks and fills show
 * whether a move read on or went back to the index. Damaged, stale or cut files must end in an
 * exception naming the problem instead of a short answer. The settings are one process-wide
 * object, so tests that change them restore them, and environment handling is checked in a child
 * process. The file tests run bgzip, tabix, bcftools and samtools through the shell.
 */
#include "readdata/VCFCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

#include "base/Exception.h"
#include "readdata/FAHandle.h"
#include "readdata/Tabix.h"
#include "readdata/VCFHeader.h"
#include "readdata/vcf_copy_index.h"
#include "scratch.h"
#include "vcf_fixture.h"
#include "vcf_test_util.h"
#include "test_util.h"

using vcffix::Line;

namespace {

// Rebuilds the original line from a parsed event. Parsing overwrites the separating tabs with
// nulls, so the length has to come from the end-of-line offset, which lies one past the
// terminator; a search for the first null would stop after the chromosome.
std::string eventText(const VCFCache::Event* e)
{
    std::string s(e->line, e->offsets[VCFCache::Event::END_OF_LINE] - 1);
    std::replace(s.begin(), s.end(), '\0', '\t');
    return s;
}

std::vector<std::string> texts(const std::vector<const VCFCache::Event*>& events)
{
    std::vector<std::string> v;
    for (const VCFCache::Event* e : events)
        v.push_back(eventText(e));
    return v;
}

// Zero-based and half-open: start belongs to the window, end does not. The record at POS 100
// therefore has start 99 and lies in {0, 100} but not in {100, 200}.
struct Window {
    std::string chrom;
    uint32_t start, end;
};

// Genome-walk-like windows: mostly adjacent, some small gaps, some long
// jumps, a few moves backwards and repeated starts.
std::vector<Window> walk(const std::string& chrom, uint32_t length, std::mt19937& rng, size_t n)
{
    std::vector<Window> w;
    uint32_t s = 0;
    for (size_t i = 0; i < n && s < length; i++) {
        // Sizes run from 200 to 3199 bases. The first window of a round is clipped to the contig,
        // and the loop ends early once the start passes its length, so fewer than n rounds are
        // possible.
        uint32_t size = 200 + rng() % 3000;
        w.push_back({chrom, s, std::min(length, s + size)});
        // Eight of the twelve outcomes go on to the adjacent window. Outcome 3 adds a second
        // window and leaves s where it is, so the next round begins at that same start a third
        // time.
        unsigned move = rng() % 12;
        if (move == 0)
            s = s > 20000 ? s - 20000 : 0;
        else if (move == 1)
            s += 40000 + rng() % 40000;
        else if (move == 2)
            s += size + 500;
        else if (move == 3)
            w.push_back({chrom, s, s + size / 2}); // same start, smaller end
        else
            s += size;
    }
    return w;
}

// What bcftools view -H -r gives for each window, in one shell.
std::vector<std::vector<std::string>> peerWindows(const std::string& path, const std::vector<Window>& ws)
{
    // One marker line is printed ahead of each query, so a window without records still leaves an
    // empty block. Without it the answers could not be matched to the windows by position.
    std::string script;
    // bcftools regions are one-based with both ends included, so only the start is shifted: the
    // window {0, 250} becomes 1-250, and {250, 1000} becomes 251-1000.
    for (const Window& w : ws)
        script += "echo @@; bcftools view -H -r " + w.chrom + ":" + std::to_string(w.start + 1) + "-" +
                  std::to_string(w.end) + " " + testutil::quoted(path) + ";";
    std::string out = vcftest::capture("{ " + script + " } 2>/dev/null");
    std::vector<std::vector<std::string>> res;
    size_t p = 0;
    while ((p = out.find("@@\n", p)) != std::string::npos) {
        // Skips the three characters of the marker line. The search for q then finds the next
        // marker, or npos for the last window, whose block runs to the end of the output.
        p += 3;
        size_t q = out.find("@@\n", p);
        std::string block = out.substr(p, q == std::string::npos ? std::string::npos : q - p);
        std::vector<std::string> lines;
        size_t a = 0, b;
        while ((b = block.find('\n', a)) != std::string::npos) {
            lines.push_back(block.substr(a, b - a));
            a = b + 1;
        }
        res.push_back(lines);
    }
    return res;
}

// The files are built once for the suite and shared by its tests, which must leave them unchanged.
// The lines vector holds the same records in memory and is the source of the expected answers.
class VCFCacheFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new ScratchDir("vcfcache");
        // A fixed seed gives the same records on every run, so a failing window can be reproduced.
        std::mt19937 rng(7);
        contigs = {{"chr1", 400000}, {"chr2", 150000}, {"chrX", 250000}};
        for (const auto& c : contigs)
            vcffix::addContig(lines, c.name, c.length, 300, rng);
        std::string body = vcffix::text(vcffix::header(contigs), lines);
        plain = dir->file("calls.vcf");
        spit(plain, body);
        gz = dir->file("calls.vcf.gz");
        // The compressed copy gets its index from tabix, while the plain file is indexed by
        // indexVcfFile below. Tests that loop over both paths thus cover two kinds of index with
        // identical records.
        ASSERT_EQ(shell("bgzip -c " + testutil::quoted(plain) + " > " + testutil::quoted(gz) +
                        " && tabix -p vcf " + testutil::quoted(gz)),
                  0);
        VcfIndexCaller caller{"test", nullptr};
        indexVcfFile(caller, plain.c_str(), nullptr);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
        lines.clear();
    }

    static ScratchDir* dir;
    static std::vector<vcffix::ContigSpec> contigs;
    static std::vector<Line> lines;
    static std::string plain, gz;
};

ScratchDir* VCFCacheFiles::dir = nullptr;
std::vector<vcffix::ContigSpec> VCFCacheFiles::contigs;
std::vector<Line> VCFCacheFiles::lines;
std::string VCFCacheFiles::plain, VCFCacheFiles::gz;

// Runs the windows in the given order on one cache, so each result also depends on the state left
// by the window before. The contig is set only when it changes, since setting it again would
// restart the walk and hide errors in reading on. Texts are copied out before the next advance, so
// no event pointer is kept across windows.
std::vector<std::vector<std::string>> runWalk(VCFCache& cache, const std::vector<Window>& ws)
{
    std::vector<std::vector<std::string>> res;
    std::vector<const VCFCache::Event*> ev;
    std::string cur;
    for (const Window& w : ws) {
        if (w.chrom != cur) {
            cache.setContig(w.chrom.c_str());
            cur = w.chrom;
        }
        cache.advance(w.start, w.end);
        ev.clear();
        cache.getEvents(w.start, w.end, ev);
        res.push_back(texts(ev));
    }
    return res;
}

// Windows are collected for the contigs one after another, so a single walk includes the contig
// changes too. The same windows go through the compressed and the plain file and must give the
// same expected lines.
TEST_F(VCFCacheFiles, WindowWalkReturnsWhatBcftoolsReturns)
{
    std::mt19937 rng(3);
    std::vector<Window> ws;
    for (const auto& c : contigs) {
        auto w = walk(c.name, c.length, rng, 25);
        ws.insert(ws.end(), w.begin(), w.end());
    }
    // bcftools answers every fifth window; the overlap rule it confirms
    // answers the rest.
    std::vector<Window> asked;
    for (size_t i = 0; i < ws.size(); i += 5)
        asked.push_back(ws[i]);
    auto peer = peerWindows(gz, asked);
    ASSERT_EQ(peer.size(), asked.size());
    // Guards against a comparison of empty lists with empty lists. The count runs over both files,
    // so its maximum is twice the number of windows, and the check at the end asks for more than
    // half of the queries to expect records.
    size_t nonEmpty = 0;
    for (const std::string& path : {gz, plain}) {
        VCFCache cache(path, GenomeIndex::Param());
        auto ours = runWalk(cache, ws);
        for (size_t i = 0; i < ws.size(); i++) {
            // Window i was put to bcftools when i is a multiple of 5, as entry i / 5: window 10 is
            // answered by peer[2]. The remaining ones use the overlap rule on the records in
            // memory.
            auto want = i % 5 == 0 ? peer[i / 5] : vcffix::overlapping(lines, ws[i].chrom, ws[i].start, ws[i].end);
            EXPECT_EQ(ours[i], want) << path << " " << ws[i].chrom << ":" << ws[i].start << "-" << ws[i].end;
            nonEmpty += !want.empty();
        }
    }
    EXPECT_GT(nonEmpty, ws.size());
}

// Pins down when the cache goes back to the index. Correct records alone would not show a needless
// seek, so the counters are checked along with the results.
TEST_F(VCFCacheFiles, ShortForwardMovesReadOnAndBackwardMovesReadAgain)
{
    for (const std::string& path : {gz, plain}) {
        VCFCache cache(path, GenomeIndex::Param());
        cache.setContig("chr1");
        std::vector<const VCFCache::Event*> ev;
        cache.advance(10000, 11000);
        EXPECT_EQ(cache.counters().seeks, 1u) << path;
        // Adjacent windows and gaps below VCFCACHE_MINSKIP read on.
        uint32_t s = 11000;
        for (int i = 0; i < 30; i++) {
            // A gap of 1500 stays below the default minimum skip of 2000. Ten of the 30 rounds
            // have it, so s moves from 11000 by 10 * 1500 + 30 * 800 to 50000 without a second
            // seek.
            uint32_t gap = i % 3 == 0 ? 1500 : 0;
            cache.advance(s + gap, s + gap + 800);
            ev.clear();
            cache.getEvents(s + gap, s + gap + 800, ev);
            EXPECT_EQ(texts(ev), vcffix::overlapping(lines, "chr1", s + gap, s + gap + 800));
            s += gap + 800;
        }
        EXPECT_EQ(cache.counters().seeks, 1u) << path;
        // The same start with a smaller end reads nothing.
        uint64_t fills = cache.counters().fills;
        // The last window of the loop was {49200, 50000}; this one is {49200, 49900}. What it
        // needs is already held, so the fill counter must not move.
        cache.advance(s - 800, s - 100);
        EXPECT_EQ(cache.counters().fills, fills);
        // A long jump asks the index; so does a move backwards.
        cache.advance(s + 50000, s + 51000);
        EXPECT_EQ(cache.counters().seeks, 2u) << path;
        cache.advance(5000, 6000);
        EXPECT_EQ(cache.counters().seeks, 3u) << path;
        ev.clear();
        cache.getEvents(5000, 6000, ev);
        EXPECT_EQ(texts(ev), vcffix::overlapping(lines, "chr1", 5000, 6000));
        EXPECT_FALSE(ev.empty());
    }
}

TEST_F(VCFCacheFiles, UnknownContigGivesNothingAndSwitchingContigsRestarts)
{
    // A contig the index does not know, and a null contig, are valid states that yield no events;
    // neither may throw. The valid contigs afterwards show that the cache can still be used.
    VCFCache cache(gz, GenomeIndex::Param());
    std::vector<const VCFCache::Event*> ev;
    cache.setContig("chr7");
    cache.advance(0, 100000);
    cache.getEvents(0, 100000, ev);
    EXPECT_TRUE(ev.empty());
    cache.setContig(nullptr);
    cache.advance(0, 100000);
    cache.getEvents(0, 100000, ev);
    EXPECT_TRUE(ev.empty());
    // The second visit to chrX asks for the same window as the first, with chr1 read in between.
    // Anything kept from the earlier visit must not be added to or missing from the answer.
    for (const char* c : {"chrX", "chr1", "chrX"}) {
        cache.setContig(c);
        cache.advance(20000, 30000);
        ev.clear();
        cache.getEvents(20000, 30000, ev);
        EXPECT_EQ(texts(ev), vcffix::overlapping(lines, c, 20000, 30000));
    }
}

// The copies are made inside the threads, while other threads may already be loading parts of the
// shared index. The owner is declared before the threads and outlives them because they are joined
// below.
TEST_F(VCFCacheFiles, CopiesOnEightThreadsShareOneLazilyLoadedIndex)
{
    // Enough records for an index file that loads lazily.
    std::mt19937 rng(21);
    std::vector<vcffix::ContigSpec> big = {
        {"c1", 30000000}, {"c2", 30000000}, {"c3", 30000000}, {"c4", 30000000}};
    std::vector<Line> bigLines;
    for (const auto& c : big)
        vcffix::addContig(bigLines, c.name, c.length, 20000, rng, false);
    std::string path = dir->file("big.vcf.gz");
    spit(dir->file("big.vcf"), vcffix::text(vcffix::header(big, false), bigLines));
    ASSERT_EQ(shell("bgzip -c " + testutil::quoted(dir->file("big.vcf")) + " > " + testutil::quoted(path) +
                    " && tabix -p vcf " + testutil::quoted(path)),
              0);

    GenomeIndex::Param param;
    param.lazy = true;
    VCFCache owner(path, param);
    // If the index were read whole at opening, the test would still pass but would no longer cover
    // concurrent loading, so the lazy state is asserted first.
    ASSERT_TRUE(static_cast<Tabix*>(owner.index())->lazy);
    // One slot per thread: a thread writes only its own element, so no lock is needed, and the
    // slots are read after the joins.
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            VCFCache cache(owner);
            std::mt19937 r(100 + t);
            for (int round = 0; round < 3; round++) {
                // Start contigs are staggered: thread 0 reads c1, c2, c3 and thread 1 reads c2,
                // c3, c4, while threads 0 and 4 follow the same sequence. Both different and
                // identical parts of the index are thus requested at about the same time.
                const auto& c = big[(t + round) % big.size()];
                cache.setContig(c.name.c_str());
                std::vector<const VCFCache::Event*> ev;
                uint32_t s = r() % 1000000;
                while (s < c.length) {
                    uint32_t e = s + 100000 + r() % 400000;
                    cache.advance(s, e);
                    ev.clear();
                    cache.getEvents(s, e, ev);
                    if (texts(ev) != vcffix::overlapping(bigLines, c.name, s, e)) {
                        failures[t] = c.name + ":" + std::to_string(s);
                        return;
                    }
                    // About one step in four leaps 3000000 bases, far beyond the minimum skip, so
                    // that a new lookup in the shared index is needed; the others continue at the
                    // adjacent window.
                    s = e + (r() % 4 == 0 ? 3000000 : 0);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(VCFCacheFiles, HeaderFirstRecordAndContigLengths)
{
    VCFCache cache(gz, GenomeIndex::Param());
    // The walk is put on chr2 first, so that reading the first record of the file, which lies on
    // chr1, has a position to disturb and to restore.
    cache.setContig("chr2");
    cache.advance(0, 5000);
    VCFHeader h;
    std::vector<char> buf;
    const VCFCache::Event* first = cache.readFirstRecord(h, buf);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(eventText(first), lines.front().text);
    EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
    // The stream is back where the walk left it: reading on still works.
    std::vector<const VCFCache::Event*> ev;
    cache.advance(5000, 9000);
    cache.getEvents(5000, 9000, ev);
    EXPECT_EQ(texts(ev), vcffix::overlapping(lines, "chr2", 5000, 9000));
    // Still the single seek of the first window: neither reading the header and first record nor
    // the return to the walk may cost the next window another lookup.
    EXPECT_EQ(cache.counters().seeks, 1u);

    ASSERT_EQ(cache.index()->contigs().size(), 3u);
    // The tabix index names its contigs but has no lengths for them, so they start at 0.
    // fixIndexContigs changes the shown list in place, filling the lengths with those the VCF
    // header declares.
    EXPECT_EQ(cache.index()->contigs()[0].length, 0);
    cache.fixIndexContigs();
    std::map<std::string, int32_t> got;
    for (const Contig& c : cache.index()->contigs())
        got[c.name] = c.length;
    EXPECT_EQ(got, (std::map<std::string, int32_t>{{"chr1", 400000}, {"chr2", 150000}, {"chrX", 250000}}));
}

TEST_F(VCFCacheFiles, ContigCheckAgainstTheReference)
{
    VCFCache cache(gz, GenomeIndex::Param());
    // ok is the expected return value, and says is a part of the expected message. A difference in
    // size fails even when not strict; a contig absent from the reference fails only when strict.
    // With no contig in common, the lenient check passes but still writes a warning.
    struct Case {
        std::vector<std::pair<const char*, int32_t>> ref;
        bool strict, ok;
        std::string says;
    } cases[] = {
        {{{"chr1", 400000}, {"chr2", 150000}, {"chrX", 250000}}, true, true, ""},
        {{{"chr1", 400000}, {"chr2", 150000}}, false, true, ""},
        {{{"chr1", 400000}, {"chr2", 150000}}, true, false,
         "Contig chrX from the vcf file " + gz + " is not present in the reference"},
        {{{"chr1", 400000}, {"chr2", 150001}, {"chrX", 250000}}, false, false,
         "Contig chr2 has a different size in the vcf file"},
        {{{"chr9", 1}}, false, true, "do not match any contigs in the reference"},
    };
    for (const Case& c : cases) {
        std::vector<Contig> ref;
        std::map<std::string, int> names;
        for (auto& p : c.ref) {
            // The map gives the contig's position in ref, so it has to be taken before the element
            // is appended.
            names[p.first] = static_cast<int>(ref.size());
            ref.push_back({p.first, 0, p.second});
        }
        ::testing::internal::CaptureStderr();
        bool ok = cache.checkHeader(ref, names, c.strict);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.says;
        // An empty text means the check must be silent, which is stricter than not looking: a
        // lenient pass over the missing chrX may not print anything.
        if (!c.says.empty())
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST_F(VCFCacheFiles, CheckAgainstAReferenceFile)
{
    // With no reference there is nothing to compare, and the result is true even though the VCF
    // file does not exist.
    EXPECT_TRUE(check_vcf_file(nullptr, dir->file("no-such.vcf"), 1));
    struct Case {
        uint32_t chr2;
        bool withX, strict, ok;
    } cases[] = {{150000, true, true, true}, {150000, false, false, true}, {150000, false, true, false},
                 {150007, true, false, false}};
    int n = 0;
    for (const Case& c : cases) {
        std::string fa = dir->file("ref" + std::to_string(n++) + ".fa");
        std::string text;
        for (const auto& ct : contigs) {
            if (ct.name == "chrX" && !c.withX)
                continue;
            uint32_t len = ct.name == "chr2" ? c.chr2 : ct.length;
            text += ">" + ct.name + "\n";
            // Sixty bases to a line with a shorter last one: the 150007 bases of the altered chr2
            // end in a line of 7. Only the sequence lengths matter here, so every base is an A.
            for (uint32_t i = 0; i < len; i += 60)
                text += std::string(std::min<uint32_t>(60, len - i), 'A') + "\n";
        }
        spit(fa, text);
        ASSERT_EQ(shell("samtools faidx " + testutil::quoted(fa)), 0);
        std::unique_ptr<FAHandle> ref = FAHandle::open(fa.c_str());
        ::testing::internal::CaptureStderr();
        // The number in the failure message counts cases from one, because n was already raised
        // when the file name was made.
        EXPECT_EQ(check_vcf_file(ref.get(), gz, c.strict), c.ok) << n;
        ::testing::internal::GetCapturedStderr();
    }
}

// ------------------------------------------------------------- small files

std::string smallFile(ScratchDir& d, const std::string& name, const std::string& body, bool samples = false)
{
    // Writes an uncompressed file whose header declares chr1 and chr2 and builds its index beside
    // it, so the returned path can be opened at once. The index describes this exact body; a test
    // that rewrites the file afterwards must keep the line offsets if the index is to remain
    // usable.
    std::string path = d.file(name);
    spit(path, vcffix::header({{"chr1", 100000}, {"chr2", 100000}}, samples) + body);
    VcfIndexCaller caller{"test", nullptr};
    indexVcfFile(caller, path.c_str(), nullptr);
    return path;
}

// Restores the process-wide settings when the scope ends, including when an ASSERT returns early
// or an exception leaves the test. It must be created before the settings are changed, since it
// saves the values at that moment.
struct SettingsGuard {
    VCFCache::Settings saved = VCFCache::settings();
    ~SettingsGuard() { VCFCache::settings() = saved; }
};

TEST(VCFCache, LongLinesGrowTheBlockUpToTheLimit)
{
    ScratchDir d("vcfcachelong");
    SettingsGuard guard;
    VCFCache::settings().blockSize = 256;
    VCFCache::settings().maxRecordSize = 2048;
    // A block's own header is taken out of the configured size, so a block of 256 bytes holds
    // fewer than 256 bytes of text.
    const uint32_t capacity = 256 - sizeof(VCFCache::CacheBlock);
    // A line of exactly capacity - 1 bytes (newline included) fits.
    auto lineOf = [](uint32_t pos, size_t bytes) {
        std::string l = "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\tK=";
        // Pads the line to bytes - 1 characters, the newline being the last byte. For POS 100 the
        // fixed part has 21 characters, so 50 bytes need 28 fillers. bytes must exceed the fixed
        // part, or the unsigned subtraction wraps.
        l += std::string(bytes - l.size() - 1, 'x');
        return l;
    };
    // Blocks double from 256 to 512, 1024 and 2048. A line of 900 bytes fits the 1024 block, but
    // one of 1000 does not, because the block's header shares that space, and so it takes 2048. A
    // short line on either side shows that growing loses no neighbour.
    struct Case {
        size_t bytes;
        uint64_t largest; // largest block used, 0 when standard blocks did
    } cases[] = {{capacity - 1, 0}, {capacity, 512}, {900, 1024}, {1000, 2048}, {2000, 2048}};
    for (const Case& c : cases) {
        std::string body = lineOf(100, 50) + "\n" + lineOf(200, c.bytes) + "\n" + lineOf(300, 60) + "\n";
        std::string path = smallFile(d, "long" + std::to_string(c.bytes) + ".vcf", body);
        VCFCache cache(path, GenomeIndex::Param());
        cache.setContig("chr1");
        cache.advance(0, 1000);
        std::vector<const VCFCache::Event*> ev;
        cache.getEvents(0, 1000, ev);
        ASSERT_EQ(ev.size(), 3u) << c.bytes;
        EXPECT_EQ(eventText(ev[1]), lineOf(200, c.bytes));
        EXPECT_EQ(cache.counters().largestBlock, c.largest) << c.bytes;
    }
    // 3000 bytes exceed the limit of 2048, so growth has to stop with an error. Opening still
    // succeeds; the failure comes with the read, and reading the first record has the same limit.
    std::string path = smallFile(d, "toolong.vcf", lineOf(100, 3000) + "\n");
    VCFCache cache(path, GenomeIndex::Param());
    cache.setContig("chr1");
    try {
        cache.advance(0, 1000);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot handle vcf lines longer than"), std::string::npos);
    }
    std::vector<char> buf;
    VCFHeader h;
    EXPECT_THROW(cache.readFirstRecord(h, buf), RuntimeError);
}

TEST(VCFCache, BrokenFilesAreReported)
{
    ScratchDir d("vcfcachebad");
    // create tells a file that does not exist from one that exists but is empty, as content is an
    // empty string in both cases. The last case has a valid header, so it gets past the format
    // checks and fails on the index alone.
    struct Case {
        const char* name;
        bool create;
        const char* content;
        const char* message;
    } cases[] = {
        {"missing.vcf", false, "", "Failed to open vcf file"},
        {"empty.vcf", true, "", "Empty vcf file"},
        {"text.vcf", true, "hello\n", "Unrecognized format for vcf file"},
        {"old.vcf", true, "##fileformat=VCFv3.3\n", "Unsupported format v3.3 for vcf file"},
        {"noindex.vcf", true, "##fileformat=VCFv4.2\n", "Failed to load index for"},
    };
    for (const Case& c : cases) {
        std::string path = d.file(c.name);
        if (c.create)
            spit(path, c.content);
        try {
            VCFCache cache(path, GenomeIndex::Param());
            ADD_FAILURE() << c.name << " opened";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }

}

// An index left from an earlier, shorter version of the file reaches none of
// the records added since: opening must fail instead of every query
// silently coming back short.
TEST(VCFCache, AnIndexOfAnEarlierVersionOfTheFileIsRefused)
{
    ScratchDir d("vcfcachestale");
    // Makes n records ten bases apart: lines("chr1", 100, 5) covers positions 100 to 140. A larger
    // n only appends, so the shorter body is an exact prefix of the longer one.
    auto lines = [](const char* contig, int from, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += std::string(contig) + "\t" + std::to_string(from + 10 * i) +
                 "\t.\tA\tC\t50\tPASS\tDP=" + std::string(40, '9') + "\n";
        return s;
    };
    const std::string header = vcffix::header({{"chr1", 1000000}, {"chr2", 1000000}}, false);
    struct Case {
        const char* what;
        // The third case grows from about 54 KB to about 206 KB of text. A BGZF block holds at
        // most 64 KB, so the first body fits in one block and the second needs several.
        std::string before, after;
    } cases[] = {
        // The old end falls inside the data: records follow it.
        {"records added on the same contig", lines("chr1", 100, 5), lines("chr1", 100, 8)},
        {"records added on a new contig", lines("chr1", 100, 5),
         lines("chr1", 100, 5) + lines("chr2", 100, 5)},
        // Over several blocks: the old end lands inside a block of the new file.
        {"file grown past a block", lines("chr1", 100, 800), lines("chr1", 100, 3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plain = d.file("v.vcf"), path = plain + ".gz";
        auto bgzip = [&](const std::string& body) {
            spit(plain, header + body);
            return shell("bgzip -f -c " + testutil::quoted(plain) + " > " + testutil::quoted(path));
        };
        ASSERT_EQ(bgzip(c.before), 0);
        // The cases share one file name, so -f is needed to replace the index left by the previous
        // case.
        ASSERT_EQ(shell("tabix -f -p vcf " + testutil::quoted(path)), 0);
        { VCFCache fresh(path, GenomeIndex::Param()); } // its own index opens
        // Compressing again without running tabix leaves the index of the earlier content next to
        // the new data, which is the state under test.
        ASSERT_EQ(bgzip(c.after), 0);
        try {
            VCFCache cache(path, GenomeIndex::Param());
            ADD_FAILURE() << "opened with the index of the earlier file";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("stale"), std::string::npos) << e.what();
        }
    }
}

// The file shrinks under an open cache. A cut at a block boundary ends
// cleanly: only the index shows that lines were still to come.
TEST(VCFCache, AFileCutAtABlockBoundaryAfterOpeningFailsTheRead)
{
    ScratchDir d("vcfcachecut");
    std::string body;
    for (int i = 0; i < 5; ++i)
        body += "chr1\t" + std::to_string(100 + 10 * i) + "\t.\tA\tC\t50\tPASS\tDP=10\n";
    // Digits that do not compress: the file spans many reads of the stream.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        body += "chr2\t" + std::to_string(100 + 10 * i) + "\t.\tA\tC\t50\tPASS\tDP=";
        for (int k = 0; k < 40; ++k)
            body += char('0' + rng() % 10);
        body += '\n';
    }
    const std::string header = vcffix::header({{"chr1", 1000000}, {"chr2", 1000000}}, false);
    // The wide window meets the cut within a single advance. The narrow one takes up to 200 steps,
    // so the cut is met while reading on from an earlier window that was complete.
    for (uint32_t window : {1000000u, 5000u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        const std::string plain = d.file("cut.vcf"), path = plain + ".gz";
        spit(plain, header + body);
        ASSERT_EQ(shell("bgzip -f -c " + testutil::quoted(plain) + " > " + testutil::quoted(path) +
                        " && tabix -f -p vcf " + testutil::quoted(path)),
                  0);
        // Opened while the file is whole, so the checks at opening pass and the index describes
        // the full data. Reading chr1 first confirms that the cache works before the cut.
        VCFCache cache(path, GenomeIndex::Param());
        std::vector<const VCFCache::Event*> ev;
        cache.setContig("chr1");
        cache.advance(0, 1000000);
        cache.getEvents(0, 1000000, ev);
        ASSERT_EQ(ev.size(), 5u);

        // Cut at a block in the middle: chr2 runs on past it.
        const std::vector<int64_t> starts = testutil::bgzfBlockStarts(path);
        ASSERT_GE(starts.size(), 8u);
        // Cutting at the start of a block leaves only complete blocks, so decompression itself
        // reports no damage. With at least eight blocks and just five records on chr1, the middle
        // one lies within chr2.
        ASSERT_EQ(truncate(path.c_str(), starts[starts.size() / 2]), 0);
        try {
            cache.setContig("chr2");
            for (uint32_t s = 0; s < 1000000; s += window) {
                cache.advance(s, s + window);
                ev.clear();
                cache.getEvents(s, s + window, ev);
            }
            ADD_FAILURE() << "the cut file read as whole";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
        }
    }
}

// Bodies are indexed while valid and damaged afterwards, since the indexer might refuse them
// otherwise. The errors must come out of advance; no events are collected.
TEST(VCFCache, BadRecordsStopTheReadNamingFileAndRecord)
{
    ScratchDir d("vcfcachebadline");
    const std::string sites = "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t200\t.\tA\tC\t.\t.\t.\n"
                              "chr1\t300\t.\tA\tC\t.\t.\t.\nchr1\t400\t.\tA\tC\t.\t.\t.\n";
    const std::string calls = "chr1\t100\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\nchr1\t200\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n"
                              "chr1\t300\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\n";
    // Replaces the first occurrence only. The searched text must be present, because replace
    // throws when given npos, so a mistyped pattern cannot pass unnoticed. Patterns reaching into
    // the next line, such as "C\t.\t.\t.\nchr1\t300", pick out the record at 200 from its
    // identical neighbours.
    auto edit = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Tabs are changed to spaces to lose columns without changing the length: "C . . ." becomes
    // one column, leaving 5 of 8. With two samples a record needs 9 + 2 = 11 columns. For the
    // contig of 250 bases the windows stop at 250, yet the record at 300 must still be reported.
    struct Case {
        const char* what;
        std::string body, broken; // indexed as body, then rewritten with the same line lengths
        bool readHeader;
        uint32_t referenceLength; // 0: not checked against a reference
        std::vector<std::pair<uint32_t, uint32_t>> windows;
        std::string message; // after the path
    } cases[] = {
        {"order broken where a window reads on", sites, edit(sites, "\t400\t", "\t050\t"), false, 0,
         {{0, 250}, {250, 1000}}, ": record chr1:50 comes after position 300"},
        {"order broken inside one window", sites, edit(sites, "\t300\t", "\t150\t"), false, 0, {{0, 1000}},
         ": record chr1:150 comes after position 200"},
        {"malformed POS", sites, edit(sites, "\t200\t", "\t2x0\t"), false, 0, {{0, 1000}},
         ": malformed record \"chr1 2x0 . A C . . .\""},
        {"too few columns", sites, edit(sites, "C\t.\t.\t.\nchr1\t300", "C . . .\nchr1\t300"), false, 0, {{0, 1000}},
         ": record chr1:200 has 5 columns, 8 expected"},
        {"a sample column missing", calls, edit(calls, "0/1\t0/1\nchr1\t300", "0/1 0/1\nchr1\t300"), true, 0,
         {{0, 1000}}, ": record chr1:200 has 10 columns, 11 expected"},
        {"no sample columns", calls, edit(calls, "\tGT\t0/1\t0/1\nchr1\t300", " GT 0/1 0/1\nchr1\t300"), true, 0,
         {{0, 1000}}, ": record chr1:200 has 8 columns, 11 expected"},
        {"a record past the contig's end", sites, sites, false, 250, {{0, 150}, {150, 250}},
         "Record chr1:300 of vcf file "},
        {"another contig inside the index's chunks", sites, edit(sites, "chr1\t300", "chr2\t300"), false, 0,
         {{0, 1000}}, "Corrupted index for "},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = smallFile(d, "bad" + std::to_string(n++) + ".vcf", c.body, c.readHeader);
        // Only the body is exchanged and the header stays, so the offsets stored in the index
        // still point at line starts.
        spit(path, edit(slurp(path), c.body, c.broken));
        VCFCache cache(path, GenomeIndex::Param());
        if (c.readHeader) {
            VCFHeader h;
            cache.readHeader(h);
        }
        // An empty header is passed so that its declared length of 100000 is not compared with the
        // shortened reference. The check passes here, and the reference length takes effect when
        // records are read.
        if (c.referenceLength) {
            VCFHeader none;
            std::vector<Contig> ref = {{"chr1", 0, static_cast<int32_t>(c.referenceLength)}};
            EXPECT_TRUE(cache.checkContigs(none, ref, {{"chr1", 0}}, true)) << c.what;
        }
        // The read goes through a copy, so the sample count from the header and the reference
        // lengths set on the original must have been carried over for the expected errors to
        // appear.
        VCFCache copy(cache);
        copy.setContig("chr1");
        std::string error;
        try {
            for (const auto& [from, to] : c.windows)
                copy.advance(from, to);
        } catch (const RuntimeError& e) {
            error = e.what();
        }
        // The path and the message are looked for separately, because some messages follow the
        // path and others come before it.
        EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

TEST(VCFCache, LastLineWithoutNewlineIsRead)
{
    ScratchDir d("vcfcachenonl");
    SettingsGuard guard;
    // Small blocks, so that the last line also arrives in pieces.
    VCFCache::settings().blockSize = 256;
    const std::string last = "chr1\t300\t.\tA\tC\t.\t.\tDP=" + std::string(200, '7');
    const std::string body = "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t200\t.\tA\tC\t.\t.\t.\n" + last + "\n";
    // In only.vcf the unterminated line is the first record as well as the last, so
    // readFirstRecord also has to cope with the missing newline.
    for (const char* name : {"short.vcf", "only.vcf"}) {
        const std::string b = std::string(name) == "only.vcf" ? last + "\n" : body;
        // Indexed by tabix, which reads such a file.
        const std::string plain = d.file(name), path = plain + ".gz";
        // Drops the final newline of the body before compressing. The strings kept in the test
        // still have it, which lets the first line be cut out below with a search for a newline in
        // both cases.
        spit(plain, vcffix::header({{"chr1", 100000}}, false) + b.substr(0, b.size() - 1));
        ASSERT_EQ(shell("bgzip -c " + testutil::quoted(plain) + " > " + testutil::quoted(path) + " && tabix -p vcf " +
                        testutil::quoted(path)),
                  0);
        VCFCache cache(path, GenomeIndex::Param());
        cache.setContig("chr1");
        cache.advance(0, 1000);
        std::vector<const VCFCache::Event*> ev;
        cache.getEvents(0, 1000, ev);
        ASSERT_FALSE(ev.empty()) << name;
        EXPECT_EQ(eventText(ev.back()), last) << name;
        VCFHeader h;
        std::vector<char> buf;
        const VCFCache::Event* first = cache.readFirstRecord(h, buf);
        ASSERT_NE(first, nullptr) << name;
        EXPECT_EQ(eventText(first), b.substr(0, b.find('\n'))) << name;
    }
}

// POS 0 (a telomere in VCF) parses to start -1; such a line must not hide
// the lines after it, whatever the index and however the windows move.
TEST(VCFCache, APosZeroLineDoesNotHideTheLinesAfterIt)
{
    ScratchDir d("vcfcachepos0");
    const std::string later = "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t200\t.\tG\tT\t.\t.\t.\n";
    const std::string body = "chr1\t0\t.\tN\t.[chr1:1[\t.\t.\tSVTYPE=BND\n" + later;
    const std::vector<std::string> want = {"chr1\t100\t.\tA\tC\t.\t.\t.", "chr1\t200\t.\tG\tT\t.\t.\t."};
    const std::string linear = smallFile(d, "pos0.vcf", body);
    const std::string plain = d.file("pos0tbi.vcf"), tabixed = plain + ".gz";
    spit(plain, vcffix::header({{"chr1", 100000}, {"chr2", 100000}}, false) + body);
    ASSERT_EQ(shell("bgzip -c " + testutil::quoted(plain) + " > " + testutil::quoted(tabixed) + " && tabix -p vcf " +
                    testutil::quoted(tabixed)),
              0);
    // Every window but the last only moves the cache along; each must leave it in a state from
    // which the last can still find the later records. In the final case the start stays at 0
    // while the end grows from 10 to 1000, so more has to be read although the start did not move.
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> windows; // the last one is queried
    } cases[] = {
        {"one window over the contig", {{0, 100000}}},
        {"a window ending before the first site, then reading on", {{0, 50}, {50, 1000}}},
        {"a window ending between the sites, then reading on", {{0, 150}, {150, 1000}}},
        {"the same start with a larger end", {{0, 10}, {0, 1000}}},
    };
    for (const std::string& path : {linear, tabixed}) {
        VCFCache cache(path, GenomeIndex::Param());
        for (const Case& c : cases) {
            // A fresh copy for each case keeps the position reached by one sequence of windows
            // from helping or hurting the next.
            VCFCache copy(cache);
            copy.setContig("chr1");
            for (const auto& [from, to] : c.windows)
                copy.advance(from, to);
            std::vector<const VCFCache::Event*> ev;
            copy.getEvents(c.windows.back().first, c.windows.back().second, ev);
            std::vector<std::string> got = texts(ev);
            std::vector<std::string> expected;
            for (const std::string& w : want) {
                // Reads POS after the five characters "chr1\t"; stoul stops at the next tab. These
                // records have one-base REFs, so testing the start is enough: POS 100 gives 99,
                // which is outside {150, 1000}, and POS 200 gives 199, which is inside.
                uint32_t pos = static_cast<uint32_t>(std::stoul(w.substr(5)));
                if (pos - 1 >= c.windows.back().first && pos - 1 < c.windows.back().second)
                    expected.push_back(w);
            }
            EXPECT_EQ(got, expected) << path << ": " << c.what;
        }
    }
}

TEST(VCFCache, ContigCheckLooksAtTheContigsThatHoldRecords)
{
    ScratchDir d("vcfcachecontigs");
    // chr3 holds records but has no header line.
    const std::string body = "chr1\t100\t.\tA\tC\t.\t.\t.\nchr1\t300\t.\tA\tC\t.\t.\t.\n"
                             "chr3\t10\t.\tA\tC\t.\t.\t.\nchr3\t20\t.\tA\tC\t.\t.\t.\n";
    const std::string plain = smallFile(d, "contigs.vcf", body), gz = plain + ".gz";
    ASSERT_EQ(shell("bgzip -c " + testutil::quoted(plain) + " > " + testutil::quoted(gz) + " && tabix -p vcf " +
                    testutil::quoted(gz)),
              0);
    enum Result { PASSES, FAILS, THROWS };
    // POS 20 is the last base of a contig of 20, so that case passes, while a length of 15 throws
    // even when not strict. chr3 has no declared size to compare, so the check has to look at its
    // records.
    struct Case {
        int32_t chr3; // reference length of chr3, 0: not in the reference
        bool strict;
        Result result;
        std::string says; // on standard error when it fails, thrown when it throws
    } cases[] = {
        {100, true, PASSES, ""},
        {20, true, PASSES, ""},
        {0, false, PASSES, ""},
        {0, true, FAILS, "Contig chr3 of record chr3:10 in the vcf file %s is not present in the reference"},
        {15, false, THROWS, "Record chr3:20 of vcf file %s starts past the end of contig chr3 in the reference (15 bases)"},
    };
    for (const std::string& path : {plain, gz}) {
        for (const Case& c : cases) {
            std::vector<Contig> ref = {{"chr1", 0, 100000}, {"chr2", 0, 100000}};
            std::map<std::string, int> names = {{"chr1", 0}, {"chr2", 1}};
            if (c.chr3) {
                names["chr3"] = 2;
                ref.push_back({"chr3", 0, c.chr3});
            }
            std::string says = c.says;
            // The expected texts hold a placeholder because the same cases run on two paths.
            if (!says.empty())
                says.replace(says.find("%s"), 2, path);
            VCFCache cache(path, GenomeIndex::Param());
            ::testing::internal::CaptureStderr();
            Result got = FAILS;
            std::string thrown;
            try {
                got = cache.checkHeader(ref, names, c.strict) ? PASSES : FAILS;
            } catch (const RuntimeError& e) {
                got = THROWS;
                thrown = e.what();
            }
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, c.result) << path << " chr3 " << c.chr3 << "\n" << err << thrown;
            // For passing cases the expected text is empty and is found in any string, so only the
            // result counts for them.
            EXPECT_NE((c.result == THROWS ? thrown : err).find(says), std::string::npos) << err << thrown;
        }
    }
}

// ---------------------------------------------------------- parse, iterate

TEST(VCFCacheEvent, ParseSplitsColumnsAndFindsTheEnd)
{
    // Starts are zero-based: POS 100 gives 99, and a REF of three bases ends at 99 + 3 = 102. An
    // INFO key that is exactly END overrides this, so XEND does not count. ncols leaves out CHROM
    // and POS and counts the samples together as one column, so eleven columns give 8. At least
    // three columns are required; an empty POS is accepted as start -1.
    struct Case {
        const char* line;
        int rc;
        int32_t start, end;
        uint32_t ncols;
    } cases[] = {
        {"chr1\t100\trs1\tACG\tA\t50\tPASS\tDP=3\tGT\t0/1\t1/1", 0, 99, 102, 8},
        {"chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=250;DP=3\tGT\t0/0", 0, 99, 250, 8},
        {"chr1\t100\t.\tA\tC\t.\t.\tDP=3;END=120", 0, 99, 120, 6},
        {"chr1\t100\t.\tA\tC\t.\t.\tXEND=120", 0, 99, 100, 6},
        {"chr1\t100\t.\tA\tC\t.\t.\tEND=", 0, 99, 0, 6},
        {"chr1\t\t.\tA\tC", 0, -1, 0, 3},
        {"chr1\t100\t.", 0, 99, 99, 1},
        {"chr1\t100\t.\tACGT", 0, 99, 103, 2},
        {"chr1", -1, 0, 0, 0},
        {"chr1\t10x\t.\tA", -1, 0, 0, 0},
        {"chr1\tx\t.\tA", -1, 0, 0, 0},
        {"chr1\t100", -1, 0, 0, 0},
        {"chr1\t99999999999\t.\tA", -1, 0, 0, 0},
        // The largest POS: its end saturates instead of wrapping.
        {"chr1\t2147483647\t.\tACGT", 0, INT32_MAX - 1, INT32_MAX, 2},
        {"chr1\t2147483646\t.\tA", 0, INT32_MAX - 2, INT32_MAX - 1, 2},
        {"chr1\t2147483647\t.\tA\tC\t.\t.\tEND=99999999999", 0, INT32_MAX - 1, INT32_MAX, 6},
    };
    for (const Case& c : cases) {
        // Parsing writes into the text and the event keeps pointing to it, so each case works on
        // its own copy, which must live as long as the event.
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(text.data()), c.rc) << c.line;
        if (c.rc < 0)
            continue;
        EXPECT_EQ(ev.start, c.start) << c.line;
        EXPECT_EQ(ev.end, c.end) << c.line;
        EXPECT_EQ(ev.ncols, c.ncols) << c.line;
        EXPECT_EQ(eventText(&ev), c.line);
        EXPECT_STREQ(ev.chrom(), "chr1");
        // Columns the line does not have get the offset one past the terminator. This lets
        // eventText take the length from the end-of-line offset even for a line of three columns.
        for (uint32_t k = c.ncols; k < 9; k++)
            EXPECT_EQ(ev.offsets[k], text.size() + 1) << c.line;
    }
    std::string l = "chr1\t100\trs1\tACG\tA\t50\tPASS\tDP=3\tGT\t0/1\t1/1";
    VCFCache::Event ev;
    ev.parse(l.data());
    typedef VCFCache::Event E;
    EXPECT_STREQ(ev.column(E::ID), "rs1");
    EXPECT_STREQ(ev.column(E::REF), "ACG");
    EXPECT_STREQ(ev.column(E::FILTER), "PASS");
    EXPECT_STREQ(ev.column(E::FORMAT), "GT");
    EXPECT_STREQ(ev.column(E::SAMPLE), "0/1\t1/1");
}

std::string pairs(const std::string& line, int column)
{
    // Writes the fields as "index:key=value ", with the index counted from 1. Column -1 selects
    // INFO and 0 onwards the samples. Key and value are bounded by their lengths, not by a
    // terminator.
    std::string text = line;
    VCFCache::Event ev;
    EXPECT_EQ(ev.parse(text.data()), 0);
    std::string out;
    for (EventFieldIterator it(ev, column); !it.done(); it.next()) {
        out += std::to_string(it.index) + ":" + std::string(it.key, it.keyLength);
        // A null value means there was no equals sign, as for a flag; a value that is present but
        // empty still prints the sign. "DB" gives "1:DB", whereas a sample shorter than FORMAT
        // gives "2:AD=".
        if (it.value)
            out += "=" + std::string(it.value, it.valueLength);
        out += " ";
    }
    return out;
}

TEST(VCFCacheEvent, FieldIteratorWalksInfoAndSamples)
{
    const std::string base = "chr1\t100\t.\tA\tC\t.\t.\t";
    // Only the first equals sign divides, so A=x=y has the value x=y, and a trailing semicolon
    // yields an empty key. Sample values beyond the FORMAT keys are dropped. A sample number past
    // the last sample, or any sample on a sites-only line, gives no fields.
    struct Case {
        std::string line;
        int column;
        const char* want;
    } cases[] = {
        {base + "DB;DP=12;AF=0.5,0.5\tGT:AD:DP\t./.:.:7\t0/1:3,4:9", -1, "1:DB 2:DP=12 3:AF=0.5,0.5 "},
        {base + "DB;DP=12;AF=0.5,0.5\tGT:AD:DP\t./.:.:7\t0/1:3,4:9", 0, "1:GT=./. 2:AD=. 3:DP=7 "},
        {base + "DB;DP=12;AF=0.5,0.5\tGT:AD:DP\t./.:.:7\t0/1:3,4:9", 1, "1:GT=0/1 2:AD=3,4 3:DP=9 "},
        {base + ".\tGT:AD:DP\t./.:.:7\t0/1:3,4:9", 2, ""},
        {base + ".\tGT:AD:DP\t0/1\t1/1", 0, "1:GT=0/1 2:AD= 3:DP= "},
        {base + ".\tGT\t0/1:5:6", 0, "1:GT=0/1 "},
        {base + "A=x=y;B;", -1, "1:A=x=y 2:B 3: "},
        {base + ".", -1, "1:. "},
        {base, -1, ""},
        {base + "DP=3", 0, ""}, // sites only
        {"chr1\t100\t.\tA", -1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pairs(c.line, c.column), c.want) << c.line << " column " << c.column;
}

TEST(VCFCacheEvent, CrlfLinesReadAsTheirLfForm)
{
    const std::string base = "chr1\t100\t.\tA\tC\t.\t.\t";
    // A carriage return must be removed before the end is worked out: REF "ACG" ends at 99 + 3 =
    // 102, and counting the return as a base would give 103. Repeated returns are removed as well.
    struct Case {
        std::string line;
        int column;
        const char* want;
        int32_t end;
    } cases[] = {
        // Sites-only: INFO is the last column.
        {base + "DP=3;VQSLOD=6.0\r", -1, "1:DP=3 2:VQSLOD=6.0 ", 100},
        {base + "END=401;culprit=QD\r", -1, "1:END=401 2:culprit=QD ", 401},
        {base + "DB\r", -1, "1:DB ", 100},
        // The last sample's last value.
        {base + "DP=3\tGT:PL\t0/0:0,3,30\t0/1:20,0,40\r", 1, "1:GT=0/1 2:PL=20,0,40 ", 100},
        // REF as the last column decides the end.
        {"chr1\t100\t.\tACG\r", -1, "", 102},
        {"chr1\t100\t.\tACG\r\r", -1, "", 102},
    };
    for (const Case& c : cases) {
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(text.data()), 0) << c.line;
        EXPECT_EQ(ev.end, c.end) << c.line;
        EXPECT_EQ(eventText(&ev).find('\r'), std::string::npos) << c.line;
        EXPECT_EQ(pairs(c.line, c.column), c.want) << c.line << " column " << c.column;
    }
}

TEST(VCFCacheSettings, SizesParseWithSuffixes)
{
    // The second argument, 7, is the fallback for text that is not a positive size. Characters
    // after a valid suffix are ignored, so 3Kb is 3072. Without saturation 4194305K, which is 2^32
    // + 1024, would become 1024.
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {{"64K", 65536}, {"64k", 65536}, {"2M", 2097152}, {"1g", 1073741824},
                 {"100", 100},   {"64x", 7},     {"0", 7},       {"-5", 7},
                 {"", 7},        {"abc", 7},     {"3Kb", 3072},
                 // Past 32 bits: saturated, never wrapped to a small size.
                 {"4G", UINT32_MAX}, {"4194305K", UINT32_MAX}, {"4294967360", UINT32_MAX},
                 {"99999999999999999999", UINT32_MAX}, {"4294967295", UINT32_MAX}};
    for (const Case& c : cases)
        EXPECT_EQ(VCFCache::parseSize(c.text, 7), c.want) << c.text;
    EXPECT_EQ(VCFCache::parseSize(nullptr, 7), 7u);
}

// Prints the settings this process read; the next test runs it in a child
// process with its own environment.
TEST(VCFCacheSettings, Print)
{
    const VCFCache::Settings& s = VCFCache::settings();
    printf("settings %u %u %u %d\n", s.maxRecordSize, s.blockSize, s.minSkip, s.dumpStat ? 1 : 0);
}

TEST(VCFCacheSettings, EnvironmentSizesAreBounded)
{
    struct Case {
        const char* env;
        const char* want;
        const char* message;
    } cases[] = {
        {"", "settings 16777216 16384 2000 0", nullptr},
        {"MAX_VCF_RECORD_SIZE=64K VCFCACHE_BLOCKSIZE=1k VCFCACHE_MINSKIP=10 VCFCACHE_DUMPSTAT=",
         "settings 65536 1024 10 1", nullptr},
        {"MAX_VCF_RECORD_SIZE=64x VCFCACHE_BLOCKSIZE=0", "settings 16777216 16384 2000 0", nullptr},
        {"MAX_VCF_RECORD_SIZE=8G", "settings 16777216 16384 2000 0",
         "Ignoring MAX_VCF_RECORD_SIZE=8G: the value must lie between"},
        {"VCFCACHE_BLOCKSIZE=16", "settings 16777216 16384 2000 0",
         "Ignoring VCFCACHE_BLOCKSIZE=16: the value must lie between"},
        {"MAX_VCF_RECORD_SIZE=99999999999999999999", "settings 16777216 16384 2000 0", nullptr},
    };
    for (const Case& c : cases) {
        // Clears the four variables first, so that values set outside the test run do not leak in,
        // then starts this same executable through /proc. The filter runs Print alone, which keeps
        // the child from starting children of its own. Standard error is merged in so that
        // warnings can be checked.
        std::string out = vcftest::capture(
            std::string("env -u MAX_VCF_RECORD_SIZE -u VCFCACHE_BLOCKSIZE -u VCFCACHE_MINSKIP ") +
            "-u VCFCACHE_DUMPSTAT " + c.env +
            " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=VCFCacheSettings.Print 2>&1");
        EXPECT_NE(out.find(c.want), std::string::npos) << c.env << "\n" << out;
        if (c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << c.env << "\n" << out;
        else
            EXPECT_EQ(out.find("Ignoring"), std::string::npos) << c.env << "\n" << out;
    }
}

// Groups are compared by the contig names they share with the index, whose lengths are 0 here.
// With no groups the answer is null.
TEST(VCFCacheSettings, ContigGroupPrefersTheAssemblyTheIndexKnows)
{
    std::vector<Contig> index = {{"chr1", 0, 0}, {"chr2", 0, 0}};
    std::map<std::string, std::vector<Contig>> groups;
    EXPECT_EQ(pickContigGroup(index, groups), nullptr);
    groups["b37"] = {{"1", 0, 10}, {"2", 0, 10}};
    // No name matches, but a group is still returned, so callers cannot take a result that is not
    // null as proof of a match.
    EXPECT_EQ(pickContigGroup(index, groups), &groups["b37"]);
    groups["hg38"] = {{"chr1", 0, 10}};
    EXPECT_EQ(pickContigGroup(index, groups), &groups["hg38"]);
    groups["alt"] = {{"chr2", 0, 10}};
    // alt and hg38 each share one name with the index. The map iterates in name order, so alt
    // comes first and wins even though it was added last.
    EXPECT_EQ(pickContigGroup(index, groups), &groups["alt"]); // tie: first by name
}

} // namespace
