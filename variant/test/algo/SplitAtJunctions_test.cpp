/*
 * Checks how spliced reads are cut at their N operations into hard-clipped pieces, how a read is
 * clipped to a window or at another read's junction, and how a histogram picks its bucket width.
 * Reads are built in memory from CIGAR text and sent through splitAtJunctions, which queues
 * ClippedRead entries, and the results are compared as short shape strings. With an
 * OverhangClipper the entries stay pending until drainInto moves them to the queue. Pieces come
 * from a ReadPieces object, and owned ones are released to it while it is still alive.
 */
#include "algo/SplitAtJunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/RNASplitReadsAtJunction.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

// The output of mt19937 is fixed by the C++ standard, so a given seed yields the same bases on
// every platform.
std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

// A read at pos with the CIGAR text and bases (random ones when empty).
std::unique_ptr<BAMRead> makeRead(int pos, const std::string& cigarText, std::string bases = "")
{
    Cigar cigar = parseCigar(cigarText);
    int64_t rlen = 0;
    // Bit 2 of bam_cigar_type marks operations that use the reference, so rlen is the span
    // including deletions and introns: 1100 for 50M1000N50M.
    for (CigarOp w : cigar)
        if (bam_cigar_type(bam_cigar_op(w)) & 2)
            rlen += bam_cigar_oplen(w);
    if (bases.empty())
        bases = randomBases(static_cast<size_t>(cigar.getReadLength()), 7);
    // Makes the base count match the CIGAR: longer text is cut and shorter text is padded with
    // 'A'.
    bases.resize(static_cast<size_t>(cigar.getReadLength()), 'A');
    // Each quality is the read offset modulo 40, so a piece's first quality shows where it was
    // cut: offset 50 gives 10.
    std::vector<uint8_t> quals(bases.size());
    for (size_t k = 0; k < quals.size(); ++k)
        quals[k] = static_cast<uint8_t>(k % 40);
    bam1_t* b = bam1_init();
    // Binary BAM layout of one tag: name XS, type Z, then the text. The closing NUL is appended as
    // a char so that aux.size() counts it.
    const std::string aux = std::string("XSZ") + "tag" + '\0';
    EXPECT_EQ(bam1_set(b, "read", 4, 0x63, 0, pos, static_cast<int32_t>(pos + rlen), 37,
                       static_cast<int>(cigar.size()), cigar.data(), 1, 500, 250,
                       static_cast<int>(bases.size()), bases.data(), quals.data(),
                       static_cast<int>(aux.size()),
                       reinterpret_cast<const uint8_t*>(aux.data())),
              0);
    auto r = std::make_unique<BAMRead>(b, nullptr, 0, 0);
    bam1_destroy(b);
    return r;
}

// "CIGAR@pos:bases" of a read.
std::string shape(Read* r)
{
    // The last number is the count of stored bases, which leaves out hard clips, and the position
    // is 0-based: 3H97M@1003:97.
    return r->cigarString() + "@" + std::to_string(r->pos) + ":" + std::to_string(r->len);
}

// Joins the shapes in queue order with single spaces. An empty queue gives "", which is how a case
// says that no piece is expected.
std::string shapes(const std::deque<ClippedRead>& q)
{
    std::string s;
    for (const ClippedRead& c : q)
        s += (s.empty() ? "" : " ") + shape(c.read);
    return s;
}

// A read without N is queued as the caller's own object with owned false; its unique_ptr frees it,
// so it must not be released here. Clearing the queue drops the pointers to released pieces.
void releaseAll(std::deque<ClippedRead>& q, ReadPieces& pieces)
{
    for (ClippedRead& c : q)
        if (c.owned)
            pieces.release(c.read);
    q.clear();
}

TEST(SplitAtJunctions, PiecesKeepTheUnclippedEnds)
{
    struct Case {
        const char* cigar;
        int lo, hi;
        const char* pieces;
    };
    // Each hard clip spans the reference from the piece to the read's unclipped end. For
    // 10M5D20M100N30M the second piece gets 10+5+20+100 = 135H, and 1135-135 leads back to 1000.
    // With 5S in front, 150H at 1145 leads back to 995. In the range [1050, 2050) the first
    // section ends at lo and the second starts at hi, so neither counts.
    const Case cases[] = {
        {"50M1000N50M", 0, 10000, "50M1050H@1000:50 1050H50M@2050:50"},
        {"5S45M100N50M", 0, 10000, "5S45M150H@1000:50 150H50M@1145:50"},
        {"30M200N40M300N30M", 0, 10000, "30M570H@1000:30 230H40M330H@1230:40 570H30M@1570:30"},
        {"10M5D20M100N30M", 0, 10000, "10M5D20M130H@1000:30 135H30M@1135:30"},
        // A deletion next to the cut folds into the hard clip.
        {"20M100N5D30M", 0, 10000, "20M135H@1000:20 125H30M@1125:30"},
        {"50M1000N45M5S", 0, 10000, "50M1050H@1000:50 1050H45M5S@2050:50"},
        // Sections outside [lo, hi) make no piece.
        {"50M1000N50M", 2000, 3000, "1050H50M@2050:50"},
        {"50M1000N50M", 0, 1050, "50M1050H@1000:50"},
        {"50M1000N50M", 1050, 2050, ""},
        // Without N the read itself goes on.
        {"10S90M", 0, 10000, "10S90M@1000:100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.lo));
        auto read = makeRead(1000, c.cigar);
        ReadPieces pieces;
        std::deque<ClippedRead> q;
        splitAtJunctions(read.get(), q, c.lo, c.hi, nullptr, pieces);
        EXPECT_EQ(shapes(q), c.pieces);
        // Only the 10S90M case queues the read itself; pieces are separate objects and must be
        // marked as owned.
        for (const ClippedRead& p : q)
            EXPECT_EQ(p.owned, p.read != read.get());
        releaseAll(q, pieces);
    }
}

TEST(SplitAtJunctions, PiecesKeepTheReadsFields)
{
    const std::string bases = randomBases(100, 3);
    auto read = makeRead(1000, "5S45M100N50M", bases);
    read->tid = 4; // merged-header numbers stay on the read
    read->mtid = 5;
    ReadPieces pieces;
    std::deque<ClippedRead> q;
    splitAtJunctions(read.get(), q, 0, 10000, nullptr, pieces);
    ASSERT_EQ(q.size(), 2u);
    // The second piece starts at read offset 50, after 5S and 45M, and at reference position
    // 1000+45+100 = 1145.
    Read* p = q[1].read;
    EXPECT_EQ(std::string(p->bases(), 50), bases.substr(50));
    EXPECT_EQ(p->quals()[0], 50 % 40);
    EXPECT_EQ(p->flag, 0x63);
    EXPECT_EQ(p->mapq, 37);
    EXPECT_EQ(p->tid, 4);
    EXPECT_EQ(p->mtid, 5);
    EXPECT_EQ(p->mpos, 500u);
    EXPECT_EQ(p->isize, 250);
    EXPECT_EQ(p->end, 1195u);
    // Zeroed so that toBam starts from an empty record. As out lives on the stack, only its data
    // buffer is freed below.
    bam1_t out{};
    p->toBam(&out);
    ASSERT_NE(bam1_aux_find(&out, "XS"), nullptr);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(&out, "XS")), "tag");
    EXPECT_EQ(out.core.tid, 4);
    EXPECT_EQ(out.core.bin, bam_reg2bin(1145, 1195));
    std::free(out.data);
    // The clipped-read window of a piece is its own extent.
    EXPECT_EQ(q[0].unclippedStart, 995);
    // The window counts soft clips but not the new hard clips: 5S45M150H at 1000 spans 995 to
    // 1045, and 150H50M starts at 1145 rather than 995.
    EXPECT_EQ(q[0].unclippedEnd, 1045);
    EXPECT_EQ(q[1].unclippedStart, 1145);
    releaseAll(q, pieces);
}

TEST(SplitAtJunctions, ClipToWindowCutsToTheWindow)
{
    struct Case {
        int pos;
        const char* cigar;
        int clipStart, clipEnd; // -1: unchanged
        const char* result;     // "" when the read comes back as it was
    };
    // Cuts are measured from the unclipped start: 5S95M at 1000 starts at 995, so clipStart 1003
    // removes 8 bases. Hard clips count reference span instead of bases. In 10M5D90M cutting 10
    // bases leaves the deletion at the edge, giving 15H; in 10M2I88M cutting 11 bases takes one
    // inserted base, giving 10H. clipEnd is exclusive, so 1098 removes 2 bases from a read ending
    // at 1100.
    const Case cases[] = {
        {1000, "100M", 1003, -1, "3H97M@1003:97"},
        {1000, "100M", -1, 1098, "98M2H@1000:98"},
        {1000, "100M", 1003, 1098, "3H95M2H@1003:95"},
        // A soft clip inside the cut becomes part of the hard clip.
        {1000, "5S95M", 998, -1, "3H2S95M@1000:97"},
        {1000, "5S95M", 1003, -1, "8H92M@1003:92"},
        {1000, "95M5S", -1, 1093, "93M7H@1000:93"},
        {1000, "10M5D90M", 1010, -1, "15H90M@1015:90"},
        {1000, "90M5D10M", -1, 1095, "90M15H@1000:90"},
        {1000, "10M2I88M", 1011, -1, "10H1I88M@1010:89"},
        {1003, "3H97M", -1, 1098, "3H95M2H@1003:95"},
        // Nothing to cut, or nothing would remain.
        {1000, "100M", 1000, 1100, ""},
        {1000, "100M", 1060, 1040, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.clipStart) + " " +
                     std::to_string(c.clipEnd));
        const std::string bases = randomBases(100, 11);
        auto read = makeRead(c.pos, c.cigar, bases);
        ClippedRead r(read.get(), 0);
        if (c.clipStart >= 0)
            r.clipStart = c.clipStart;
        if (c.clipEnd >= 0)
            r.clipEnd = c.clipEnd;
        ReadPieces pieces;
        Read* out = clipToWindow(r, pieces);
        // With nothing to cut, the very same pointer must come back, and there is no piece to
        // release.
        if (!*c.result) {
            EXPECT_EQ(out, read.get());
            continue;
        }
        ASSERT_NE(out, read.get());
        EXPECT_EQ(shape(out), c.result);
        // The bases kept are the middle of the read's.
        const int head = c.clipStart >= 0 ? c.clipStart - r.unclippedStart : 0;
        EXPECT_EQ(std::string(out->bases(), static_cast<size_t>(out->len)),
                  bases.substr(static_cast<size_t>(head), static_cast<size_t>(out->len)));
        pieces.release(out);
    }
}

TEST(SplitAtJunctions, FoldClipGaps)
{
    struct Case {
        const char* in;
        const char* out;
        int headFold;
    };
    // Only D and N lying against a hard clip are folded, at either end. The return value covers
    // the head alone: 5D3N turns 10H into 18H and returns 8, while 4N2D before 7H gives 13H and
    // returns 0.
    const Case cases[] = {
        {"10H5D3N20M", "18H20M", 8},
        {"20M4N2D7H", "20M13H", 0},
        {"10H20M", "10H20M", 0},
        {"5D20M5D", "5D20M5D", 0},
    };
    for (const Case& c : cases) {
        Cigar cigar = parseCigar(c.in);
        EXPECT_EQ(foldClipGaps(cigar), c.headFold) << c.in;
        EXPECT_EQ(cigarOpsToString(cigar), c.out) << c.in;
    }
}

// A reference of 400 bases; junction [100, 200) of another read.
class OverhangTest : public testing::Test {
protected:
    std::string ref_ = randomBases(400, 5);

    // Bases of [from, from + n) of the reference with the listed offsets
    // changed.
    std::string basesAt(int from, int n, std::vector<int> changed = {})
    {
        std::string s = ref_.substr(static_cast<size_t>(from), static_cast<size_t>(n));
        // 'A' becomes 'C' and other bases become 'A', so a listed offset is sure to differ from
        // the reference. Offsets must be below n.
        for (int k : changed)
            s[static_cast<size_t>(k)] = s[static_cast<size_t>(k)] == 'A' ? 'C' : 'A';
        return s;
    }
};

TEST_F(OverhangTest, ClipsDifferingOverhangs)
{
    struct Case {
        const char* what;
        int pos, len;
        std::vector<int> changed; // read offsets that differ from the reference
        int maxBases, refStart, refEnd;
        const char* result;
    };
    // At 197 a read has 3 bases left of the junction end 200; two mismatches clip them, one does
    // not. At 2 it covers [2, 102), so 2 bases pass the junction start 100. At 155 the overhang is
    // 45 bases, above a limit of 40 but within 50. At 189 it is 11 of 20 bases, over half the
    // read. With the reference held from 198, base 197 cannot be compared and the read stays
    // whole.
    const Case cases[] = {
        {"left 3, 2 differ", 197, 100, {0, 1}, 40, 0, 400, "3H97M@200:97"},
        {"left 3, 1 differs", 197, 100, {1}, 40, 0, 400, "100M@197:100"},
        {"left 1 differs", 199, 100, {0}, 40, 0, 400, "1H99M@200:99"},
        {"left 1 matches", 199, 100, {}, 40, 0, 400, "100M@199:100"},
        {"right 2 differ", 2, 100, {98, 99}, 40, 0, 400, "98M2H@2:98"},
        {"over max bases", 155, 100, {0, 1, 2, 3, 4, 5}, 40, 0, 400, "100M@155:100"},
        {"max bases raised", 155, 100, {0, 1, 2, 3, 4, 5}, 50, 0, 400, "45H55M@200:55"},
        {"over half the read", 189, 20, {0, 1, 2, 3, 4, 5}, 40, 0, 400, "20M@189:20"},
        {"reference not held", 197, 100, {0, 1}, 40, 198, 400, "100M@197:100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result must not depend on whether the junction is registered before or after the
        // overhanging read arrives.
        for (bool junctionFirst : {true, false}) {
            auto read = makeRead(c.pos, std::to_string(c.len) + "M",
                                 basesAt(c.pos, c.len, c.changed));
            auto spliced = makeRead(50, "50M100N50M", basesAt(50, 50) + basesAt(200, 50));
            ReadPieces pieces;
            OverhangClipper clipper(pieces);
            // The pointer is moved by refStart because the clipper is given the base at refStart
            // first, not the base at 0.
            clipper.reset(c.maxBases, 1, ref_.data() + c.refStart, c.refStart, c.refEnd);
            std::deque<ClippedRead> q;
            if (!junctionFirst)
                splitAtJunctions(read.get(), q, 0, 400, &clipper, pieces);
            splitAtJunctions(spliced.get(), q, 0, 400, &clipper, pieces);
            if (junctionFirst)
                splitAtJunctions(read.get(), q, 0, 400, &clipper, pieces);
            EXPECT_EQ(clipper.junctionCount(), 1u);
            // One unspliced read and the two pieces of the spliced one. They come out in order of
            // arrival, which fixes the indices used below.
            EXPECT_EQ(clipper.pendingCount(), 3u);
            clipper.drainInto(q);
            ASSERT_EQ(q.size(), 3u);
            const ClippedRead& mine = junctionFirst ? q[2] : q[0];
            EXPECT_EQ(shape(mine.read), c.result) << "junction first: " << junctionFirst;
            // The other read's pieces match the reference: left alone.
            EXPECT_EQ(shape(q[junctionFirst ? 0 : 1].read), "50M150H@50:50");
            releaseAll(q, pieces);
        }
    }
}

TEST_F(OverhangTest, JunctionsRegisterOnceWhenTheyOverlapTheRange)
{
    // Both reads skip [100, 200): 50+50 and 60+40 give the same start, so the second adds no
    // junction.
    auto a = makeRead(50, "50M100N50M", basesAt(50, 50) + basesAt(200, 50));
    auto b = makeRead(60, "40M100N60M", basesAt(60, 40) + basesAt(200, 60));
    ReadPieces pieces;
    OverhangClipper clipper(pieces);
    clipper.reset(40, 1, ref_.data(), 0, 400);
    std::deque<ClippedRead> q;
    splitAtJunctions(a.get(), q, 0, 400, &clipper, pieces);
    splitAtJunctions(b.get(), q, 0, 400, &clipper, pieces);
    EXPECT_EQ(clipper.junctionCount(), 1u);
    // A junction outside the range is not registered, though one of the
    // read's pieces lies inside it.
    auto c = makeRead(300, "20M50N20M", basesAt(300, 20) + basesAt(370, 20));
    splitAtJunctions(c.get(), q, 375, 400, &clipper, pieces);
    EXPECT_EQ(clipper.junctionCount(), 1u);
    // Two pieces each from a and b, and one from c: its junction [320, 370) and first section end
    // before 375, while its second section [370, 390) reaches into the range.
    EXPECT_EQ(clipper.pendingCount(), 5u);
    clipper.drainInto(q);
    EXPECT_EQ(clipper.pendingCount(), 0u);
    releaseAll(q, pieces);
}

TEST(RnaHistogram, RoundBucketWidths)
{
    struct Case {
        std::map<int32_t, int32_t> h;
        size_t lines;
        const char* head; // the first lines
    };
    // Buckets start at 0 and empty ones are printed, so the line count is the largest key divided
    // by the width, plus one: 600 with width 50 gives 13, 130 with width 10 gives 14, 50 with
    // width 5 gives 11. A key falls into the bucket at or below it, so 0 and 49 add up to 5 in the
    // first.
    const Case cases[] = {
        {{}, 0, ""},
        {{{0, 4}}, 1, "0 4\n"},
        // Small ranges get width 1, not a division by zero.
        {{{0, 1}, {3, 2}}, 4, "0 1\n1 0\n2 0\n3 2\n"},
        {{{600, 1}, {0, 2}, {49, 3}, {50, 1}}, 13, "0 5\n50 1\n100 0\n"},
        {{{100, 1}, {4, 1}, {5, 1}}, 21, "0 1\n5 1\n"},
        {{{200, 1}, {15, 2}}, 21, "0 0\n10 2\n"},
        {{{130, 1}}, 14, "0 0\n10 0\n"},
        {{{50, 1}, {30, 2}}, 11, "0 0\n5 0\n"},
    };
    for (const Case& c : cases) {
        char* buf = nullptr;
        size_t size = 0;
        // open_memstream sets buf and size reliably only after a flush or close, so the stream is
        // closed before text is built. The buffer is malloc memory that the caller must free.
        FILE* f = open_memstream(&buf, &size);
        writeHistogram(c.h, f);
        std::fclose(f);
        const std::string text(buf, size);
        std::free(buf);
        SCOPED_TRACE(text);
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines);
        EXPECT_EQ(text.substr(0, std::string(c.head).size()), c.head);
    }
}

} // namespace
