#include "algo/vcall/clip_shaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

// A read with its own bases, Q30 qualities and a CIGAR from text.
struct CigarRead {
    CigarRead(const std::string& seq, uint32_t start, const std::string& cigarText, bool reverse = false)
        : text(seq), qual(seq.size(), 30)
    {
        uint32_t n = 0;
        uint32_t refLength = 0;
        for (char c : cigarText) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + static_cast<uint32_t>(c - '0');
                continue;
            }
            const uint32_t op = c == 'M' ? BAM_CMATCH : c == 'I' ? BAM_CINS : c == 'D' ? BAM_CDEL : BAM_CSOFT_CLIP;
            ops.push_back(bam_cigar_gen(n, op));
            if (bam_cigar_type(op) & 2)
                refLength += n;
            n = 0;
        }
        read.name = "r";
        read.bases_ = text.data();
        read.quals_ = qual.data();
        read.len = static_cast<int32_t>(seq.size());
        read.pos = start;
        read.end = start + refLength;
        read.cigar = ops.data();
        read.n_cigar = static_cast<int>(ops.size());
        read.mapq = 60;
        read.flag = reverse ? BAM_FREVERSE : 0;
    }
    // The whole read, soft clips at the positions they would take.
    ReadClip clip()
    {
        ReadClip c;
        c.read = &read;
        c.qstart = 0;
        c.qstop = read.len;
        int32_t lead = 0, trail = 0;
        read.softClipLengths(lead, trail);
        c.rstart = read.pos - static_cast<uint32_t>(lead);
        c.rstop = read.end + static_cast<uint32_t>(trail);
        c.alignStart = read.pos;
        c.alignEnd = read.end;
        return c;
    }
    std::string text;
    std::vector<uint8_t> qual;
    std::vector<uint32_t> ops;
    Read read;
};

char other(char b)
{
    return b == 'C' ? 'G' : 'C';
}

// 20 mixed bases, a run of A of the given length, 30 mixed bases; from 1000.
std::string referenceWithRun(int run)
{
    return "GTCAGTCGTGCTGACTGTCG" + std::string(static_cast<size_t>(run), 'A') + "CGTGTCGATCGTGCAGCTGTCAGTCGTGCT";
}

constexpr uint32_t kRefStart = 1000;

struct StrCase {
    const char* what;
    int run;          // homopolymer length
    bool reverse;     // read strand
    int errors;       // mismatches past the run (before it for a reverse read)
    int candidateGap; // candidate this far before the first error (forward) or after the last (reverse); 0 none
    bool cut;
};

TEST(ClipStrErrors, CutsAfterAHomopolymerRunWithEnoughErrors)
{
    const StrCase cases[] = {
        {"run of 10, 3 errors", 10, false, 3, 0, true},
        {"run of 9 is no run", 9, false, 3, 0, false},
        {"2 errors are too few", 10, false, 2, 0, false},
        {"reverse read, 3 errors", 10, true, 3, 0, true},
        {"reverse read, 2 errors", 10, true, 2, 0, false},
        {"candidate one base before the cut", 10, false, 3, 1, false},
        {"candidate two bases before the cut", 10, false, 3, 2, true},
        {"reverse: candidate one base past the cut", 10, true, 3, 1, false},
        {"reverse: candidate two bases past the cut", 10, true, 3, 2, true},
    };
    for (const StrCase& t : cases) {
        SCOPED_TRACE(t.what);
        const std::string ref = referenceWithRun(t.run);
        const uint32_t runStart = 20, runEnd = 20 + static_cast<uint32_t>(t.run);
        std::string seq = ref;
        // Errors 3, 6, 9... bases away from the run.
        std::vector<uint32_t> at;
        for (int k = 0; k < t.errors; k++)
            at.push_back(t.reverse ? runStart - 3 - 3 * static_cast<uint32_t>(k) : runEnd + 3 + 3 * static_cast<uint32_t>(k));
        for (uint32_t x : at)
            seq[x] = other(seq[x]);
        CigarRead r(seq, kRefStart, std::to_string(seq.size()) + "M", t.reverse);
        std::vector<ReadClip> clips = {r.clip()};
        SiteMap candidates;
        if (t.candidateGap > 0) {
            // The error nearest the run: the first for a forward read, the
            // last in read order for a reverse one.
            const uint32_t edge = at.front() + kRefStart;
            const uint32_t pos = t.reverse ? edge + static_cast<uint32_t>(t.candidateGap) - 1
                                           : edge - static_cast<uint32_t>(t.candidateGap);
            candidates[pos].push_back(SiteAllele{});
        }
        const int n = clipStrErrors(clips, 3, 20, ref.data(), kRefStart, static_cast<uint32_t>(ref.size()),
                                    t.candidateGap > 0 ? &candidates : nullptr);
        EXPECT_EQ(n, t.cut ? 1 : 0);
        ASSERT_EQ(clips.size(), 1u);
        const ReadClip& c = clips[0];
        if (!t.cut) {
            EXPECT_EQ(c.qstart, 0);
            EXPECT_EQ(c.qstop, static_cast<int32_t>(seq.size()));
        } else if (!t.reverse) {
            // Ends before the first error.
            EXPECT_EQ(c.qstop, static_cast<int32_t>(at.front()));
            EXPECT_EQ(c.rstop, kRefStart + at.front());
            EXPECT_EQ(c.qstart, 0);
        } else {
            // Starts at the error nearest the run.
            EXPECT_EQ(c.qstart, static_cast<int32_t>(at.front()));
            EXPECT_EQ(c.rstart, kRefStart + at.front());
            EXPECT_EQ(c.qstop, static_cast<int32_t>(seq.size()));
        }
    }
}

TEST(ClipStrErrors, LowQualityMismatchesAreNoErrorsAndCutClipsAreSorted)
{
    const std::string ref = referenceWithRun(10);
    std::string seq = ref;
    for (uint32_t x : {33u, 36u, 39u})
        seq[x] = other(seq[x]);
    CigarRead a(seq, kRefStart, "60M");
    a.qual[36] = 20; // not above the threshold
    std::vector<ReadClip> clips = {a.clip()};
    EXPECT_EQ(clipStrErrors(clips, 3, 20, ref.data(), kRefStart, static_cast<uint32_t>(ref.size()), nullptr), 0);

    // A reverse read cut at its start moves behind a forward read that
    // started later.
    std::string rseq = ref;
    for (uint32_t x : {17u, 14u, 11u})
        rseq[x] = other(rseq[x]);
    CigarRead rev(rseq, kRefStart, "60M", true);
    CigarRead fwd(ref.substr(5, 40), kRefStart + 5, "40M");
    clips = {rev.clip(), fwd.clip()};
    EXPECT_EQ(clipStrErrors(clips, 3, 20, ref.data(), kRefStart, static_cast<uint32_t>(ref.size()), nullptr), 1);
    EXPECT_EQ(clips[0].read, &fwd.read);
    EXPECT_EQ(clips[1].rstart, kRefStart + 17);
}

TEST(TrimLargeInserts, HalfOfTheOption)
{
    const int expected[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}};
    for (const auto& e : expected)
        EXPECT_EQ(largeInsertHalf(e[0]), e[1]) << e[0];
}

TEST(TrimLargeInserts, LongInsertionsSplitAndSoftClipsShrink)
{
    // h = 2: an insertion of 4 stays, one of 5 splits with 2 inserted bases on each side.
    const std::string left(20, 'A'), right(20, 'C');
    CigarRead four(left + "GGGG" + right, 1000, "20M4I20M");
    CigarRead five(left + "GGGGG" + right, 1000, "20M5I20M");
    std::vector<ReadClip> clips = {four.clip()};
    trimLargeInserts(clips, 2);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].qstart, 0);
    EXPECT_EQ(clips[0].qstop, 44);

    clips = {five.clip()};
    trimLargeInserts(clips, 2);
    ASSERT_EQ(clips.size(), 2u);
    // In clip order: the part before the insertion first.
    EXPECT_EQ(clips[0].qstart, 0);
    EXPECT_EQ(clips[0].qstop, 22);
    EXPECT_EQ(clips[0].rstart, 1000u);
    EXPECT_EQ(clips[0].rstop, 1020u);
    EXPECT_EQ(clips[1].qstart, 23);
    EXPECT_EQ(clips[1].qstop, 45);
    EXPECT_EQ(clips[1].rstart, 1020u);
    EXPECT_EQ(clips[1].rstop, 1040u);

    // Soft clips keep h bases: 5 leading, 6 trailing clipped bases.
    CigarRead soft(std::string(5, 'T') + left + std::string(6, 'G'), 1000, "5S20M6S");
    clips = {soft.clip()};
    ASSERT_EQ(clips[0].rstart, 995u);
    trimLargeInserts(clips, 2);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].qstart, 3);
    EXPECT_EQ(clips[0].rstart, 998u);
    EXPECT_EQ(clips[0].qstop, 27);
    EXPECT_EQ(clips[0].rstop, 1022u);
    // A clip that leaves the soft clips out is not changed.
    ReadClip aligned = soft.clip();
    aligned.qstart = 5;
    aligned.qstop = 25;
    aligned.rstart = 1000;
    aligned.rstop = 1020;
    clips = {aligned};
    trimLargeInserts(clips, 2);
    EXPECT_EQ(clips[0].qstart, 5);
    EXPECT_EQ(clips[0].qstop, 25);
    EXPECT_EQ(clips[0].rstart, 1000u);
    EXPECT_EQ(clips[0].rstop, 1020u);
}

} // namespace
