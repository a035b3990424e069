/*
 * Tests a read transform that hard-clips a soft-clipped read end when it matches the reverse
 * complement of the reference at the far end of its fragment. The fixture writes a small
 * two-contig FASTA, and its builders lay out mates whose ends are copied from the opposite side of
 * the fragment with a chosen number of mismatches. These records go into a BAM, a filter run reads
 * them back, and the tests compare CIGARs, bases and qualities. Further tests call the transform
 * directly for its window arithmetic, its reference cache and its option parsing.
 */
#include "readdata/ClipPalindromeReadTransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "filter_fixture.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Letters other than A, C, G and T change place but keep their value.
std::string revcomp(const std::string& s)
{
    std::string out(s.rbegin(), s.rend());
    for (char& c : out)
        c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
    return out;
}

// Changes the first n bases so that they no longer match.
std::string spoil(std::string s, int n)
{
    // The replacement differs from the original whatever it was: A becomes C and everything else
    // becomes A. n must not exceed the length of s.
    for (int i = 0; i < n; ++i)
        s[i] = s[i] == 'A' ? 'C' : 'A';
    return s;
}

struct SamRead {
    std::string name;
    int flag;
    int pos; // 0-based
    std::string cigar;
    int mpos; // 0-based
    int isize;
    std::string seq;
    std::string tags;

    // Positions go out 1-based, so a pos of 1000 is written as 1001. The mate contig is "=", which
    // puts both mates on the same contig, and the quality string is built from seq.size() so that
    // the two lengths agree.
    std::string line(const std::string& contig) const
    {
        std::string l = name + "\t" + std::to_string(flag) + "\t" + contig + "\t" +
                        std::to_string(pos + 1) + "\t60\t" + cigar + "\t=\t" + std::to_string(mpos + 1) +
                        "\t" + std::to_string(isize) + "\t" + seq + "\t" + std::string(seq.size(), 'I');
        return tags.empty() ? l : l + "\t" + tags;
    }
};

class PalindromeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SAMTOOLS();
        // The fixed seed gives the same reference on each run.
        std::mt19937 rng(5);
        chr1.resize(2000);
        for (char& c : chr1)
            c = "ACGT"[rng() % 4];
        chr2 = std::string(400, 'A');
        // The codes fill the last 15 positions, so a fragment that ends at 400 has exactly them as
        // its window.
        chr2.replace(385, 15, "SSSSSWWWWWNNNNN");
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < chr1.size(); i += 60)
            fa += chr1.substr(i, 60) + "\n";
        // chr1 is wrapped at 60 while chr2 stays on one line of 400. The index allows this because
        // line length is recorded per contig.
        fa += ">chr2\n" + chr2 + "\n";
        faPath = dir.file("ref.fa");
        spit(faPath, fa);
        ASSERT_EQ(shell("samtools faidx " + testutil::quoted(faPath)), 0);
        ref = FAHandle::open(faPath.c_str());
    }

    // A forward proper-pair read at 1000, 10S90M, isize 300, whose first 15
    // bases match the reverse complement of the reference at [1285, 1300)
    // but for the first `spoiled` of them.
    SamRead forward(const std::string& name, int spoiled) const
    {
        std::string head = spoil(revcomp(chr1.substr(1285, 15)), spoiled);
        // The head covers the 10 clipped bases and the 5 aligned ones at [1000, 1005), so the
        // reference copy starts at 1005: 15 + 85 = 100 bases.
        std::string seq = head + chr1.substr(1005, 85);
        return {name, 0x1 | 0x2 | 0x20 | 0x40, 1000, "10S90M", 1210, 300, seq, ""};
    }

    // Its reverse mate: 90M10S ending at 1300, last 15 bases against [1000, 1015).
    SamRead reverse(const std::string& name, int spoiled) const
    {
        std::string tail = revcomp(chr1.substr(1000, 15));
        // spoil() works from the front, so the tail is turned round before and after it. The
        // mismatches then land on the outermost bases of the read, mirroring forward().
        std::reverse(tail.begin(), tail.end());
        tail = spoil(tail, spoiled);
        std::reverse(tail.begin(), tail.end());
        std::string seq = chr1.substr(1210, 85) + tail;
        return {name, 0x1 | 0x2 | 0x10 | 0x80, 1210, "90M10S", 1000, -300, seq, ""};
    }

    std::string makeBam(const std::vector<SamRead>& reads, const std::string& contig = "chr1")
    {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:400\n"
            << "@RG\tID:g\tSM:s\n";
        std::vector<SamRead> sorted = reads;
        // The header declares coordinate order, so the records must follow it. Reads with equal
        // positions keep the order in which the test gave them.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const SamRead& a, const SamRead& b) { return a.pos < b.pos; });
        for (const SamRead& r : sorted) {
            SamRead g = r;
            g.tags = g.tags.empty() ? "RG:Z:g" : g.tags + "\tRG:Z:g";
            sam << g.line(contig) << "\n";
        }
        // The counter gives each BAM its own name, so one test can build several.
        return samtoolsBam(dir, "p" + std::to_string(++bams) + ".bam", sam.str());
    }

    ScratchDir dir{"palin"};
    std::string chr1, chr2, faPath;
    std::unique_ptr<FAHandle> ref;
    int bams = 0;
};

// The result is still owned by run. It is null when no read has that name, for instance because a
// filter dropped it.
const Read* find(const filterfix::FilteredBam& run, const std::string& name)
{
    for (const auto& r : run.reads)
        if (name == r->name)
            return r.get();
    return nullptr;
}

TEST_F(PalindromeTest, ClipsMatchingEndsOfBothMates)
{
    // The default fraction is 0.9. One mismatch in 15 leaves 14/15 = 0.933, which is clipped; two
    // leave 13/15 = 0.867, which is not.
    SamRead f14 = forward("f14", 1), f13 = forward("f13", 2);
    // One BI value per base, with a different letter for the clipped part, shows below that the
    // tag is trimmed together with the bases.
    f14.tags = "BI:Z:" + std::string(10, '#') + std::string(90, 'B') + "\tNM:i:3";
    const std::string bam = makeBam({f14, f13, reverse("r14", 1), reverse("r13", 2)});
    filterfix::FilteredBam run(bam, {"ClipPalindromeReadTransform"}, ref.get());
    ASSERT_EQ(run.reads.size(), 4u);

    auto* a = dynamic_cast<const BAMRead*>(find(run, "f14"));
    ASSERT_TRUE(a);
    // Only the 10 soft-clipped bases go; the 5 aligned bases that were also compared stay. Clipped
    // bases consume no reference, so pos and end do not move.
    EXPECT_EQ(a->cigarString(), "10H90M");
    EXPECT_EQ(a->len, 90);
    EXPECT_EQ(a->pos, 1000u);
    EXPECT_EQ(a->end, 1090u);
    EXPECT_EQ(a->tid, 0);
    EXPECT_EQ(std::string(const_cast<BAMRead*>(a)->bases(), 90), f14.seq.substr(10));
    EXPECT_EQ(std::string(const_cast<BAMRead*>(a)->insQuals(), 90), std::string(90, 'B'));
    const uint8_t* nm = bam1_aux_find(&a->bam, "NM");
    ASSERT_TRUE(nm);
    EXPECT_EQ(bam1_aux2i(nm), 3);

    EXPECT_EQ(find(run, "f13")->cigarString(), "10S90M");
    EXPECT_EQ(find(run, "f13")->len, 100);

    auto* b = dynamic_cast<const BAMRead*>(find(run, "r14"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cigarString(), "90M10H");
    EXPECT_EQ(std::string(const_cast<BAMRead*>(b)->bases(), 90), reverse("r14", 1).seq.substr(0, 90));
    EXPECT_EQ(b->end, 1300u);
    EXPECT_EQ(find(run, "r13")->cigarString(), "90M10S");
}

TEST_F(PalindromeTest, WindowFollowsTheParts)
{
    ClipPalindromeReadTransform t("P");
    const std::string bam = makeBam({forward("f", 0), reverse("r", 0)});
    // No transform is named, so the reads arrive with their soft clips intact. makeBam sorts by
    // position, which puts the forward read (1000) before the reverse one (1210).
    filterfix::FilteredBam run(bam, {});
    ASSERT_EQ(run.reads.size(), 2u);
    int64_t start, end;
    int32_t clip, length;
    // The length is the clip plus the default min_palindrome_size, 10 + 5 = 15, counted back from
    // the fragment end at 1000 + 300 = 1300.
    ASSERT_TRUE(t.palindromeWindow(run.reads[0].get(), start, end, clip, length));
    EXPECT_EQ(start, 1285);
    EXPECT_EQ(end, 1300);
    EXPECT_EQ(clip, 10);
    EXPECT_EQ(length, 15);
    ASSERT_TRUE(t.palindromeWindow(run.reads[1].get(), start, end, clip, length));
    EXPECT_EQ(start, 1000);
    EXPECT_EQ(end, 1015);
    // The window grows to the whole read and no further.
    ASSERT_TRUE(t.parse("min_palindrome_size=200"));
    // 10 + 200 would be 210, but the read has 100 bases, so the window is [1200, 1300).
    ASSERT_TRUE(t.palindromeWindow(run.reads[0].get(), start, end, clip, length));
    EXPECT_EQ(length, 100);
    EXPECT_EQ(start, 1200);
}

TEST_F(PalindromeTest, ReadsThatDoNotQualifyPassUnchanged)
{
    std::vector<SamRead> reads;
    SamRead m = forward("firstM", 0);
    // Each read breaks one condition and is otherwise a perfect palindrome. This one has no soft
    // clip at its start.
    m.cigar = "100M";
    reads.push_back(m);
    SamRead improper = forward("improper", 0);
    improper.flag &= ~0x2;
    reads.push_back(improper);
    SamRead sameStrand = forward("same", 0);
    // Without the mate-reverse flag both mates are on the forward strand.
    sameStrand.flag &= ~0x20;
    reads.push_back(sameStrand);
    SamRead unpaired = forward("unpaired", 0);
    unpaired.flag = 0;
    reads.push_back(unpaired);
    SamRead zero = forward("zero", 0);
    zero.isize = 0;
    reads.push_back(zero);
    // Its mate lies beyond the contig end.
    SamRead past = forward("past", 0);
    // The fragment would end at 1000 + 1500 = 2500, while chr1 has 2000 bases.
    past.isize = 1500;
    past.mpos = 1400;
    reads.push_back(past);
    const std::string bam = makeBam(reads);
    // A required fraction of 0 rules out a poor match as the reason for leaving a read alone. A
    // clipped read would have 90 bases.
    filterfix::FilteredBam run(bam, {"ClipPalindromeReadTransform,min_match_fraction=0"},
                               ref.get());
    ASSERT_EQ(run.reads.size(), reads.size());
    for (const auto& r : run.reads)
        EXPECT_EQ(r->len, 100) << r->name;

    // With no match required every qualifying read is clipped.
    const std::string any = makeBam({forward("f", 15)});
    // All 15 compared bases are spoiled, and 0/15 still meets a minimum of 0.
    filterfix::FilteredBam all(any, {"ClipPalindromeReadTransform,min_match_fraction=0"}, ref.get());
    ASSERT_EQ(all.reads.size(), 1u);
    EXPECT_EQ(all.reads[0]->cigarString(), "10H90M");
}

TEST_F(PalindromeTest, AmbiguityCodesMatchTheirComplements)
{
    // chr2[385, 400) reads SSSSSWWWWWNNNNN; S and W are their own
    // complements, and N matches only N.
    SamRead exact{"exact", 0x1 | 0x2 | 0x20, 100, "10S90M", 300, 300,
                  "NNNNNWWWWWSSSSS" + std::string(85, 'A'), ""};
    SamRead twoOff = exact;
    twoOff.name = "twoOff";
    // Two of the five N positions now hold A, which does not match the reference N, leaving 13/15
    // and so no clip.
    twoOff.seq.replace(0, 2, "AA");
    const std::string bam = makeBam({exact, twoOff}, "chr2");
    filterfix::FilteredBam run(bam, {"ClipPalindromeReadTransform"}, ref.get());
    ASSERT_EQ(run.reads.size(), 2u);
    EXPECT_EQ(find(run, "exact")->cigarString(), "10H90M");
    EXPECT_EQ(find(run, "twoOff")->cigarString(), "10S90M");
}

TEST_F(PalindromeTest, WindowCache)
{
    ClipPalindromeReadTransform t("P");
    const char* a = t.fetchWindow(ref.get(), "chr1", 100, 200);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a, 100), chr1.substr(100, 100));
    // Inside the cached window: served from it.
    EXPECT_EQ(t.fetchWindow(ref.get(), "chr1", 150, 160), a + 50);
    // This range starts inside the first window but ends past 200, so only the contents are
    // compared, and a is not used again.
    const char* b = t.fetchWindow(ref.get(), "chr1", 150, 260);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b, 110), chr1.substr(150, 110));
    // Null is returned for a range that runs one base past the contig end, an empty range, an
    // unknown contig and a null contig name.
    EXPECT_EQ(t.fetchWindow(ref.get(), "chr1", 1990, 2001), nullptr);
    EXPECT_EQ(t.fetchWindow(ref.get(), "chr1", 10, 10), nullptr);
    EXPECT_EQ(t.fetchWindow(ref.get(), "chrX", 0, 10), nullptr);
    EXPECT_EQ(t.fetchWindow(ref.get(), nullptr, 0, 10), nullptr);
    // The same coordinates mean other bases on another contig, so the cache must also go by contig
    // name.
    const char* c = t.fetchWindow(ref.get(), "chr2", 385, 400);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c, 15), "SSSSSWWWWWNNNNN");
}

TEST(ClipPalindromeReadTransform, Parameters)
{
    // size and fraction are the values after parsing, even a failed one. An out-of-range number is
    // reported and clamped to the nearest limit (1 becomes 2, 1.5 becomes 1.0), while unreadable
    // text or an unknown option leaves the defaults 5 and 0.9.
    struct Case {
        const char* text;
        bool ok;
        const char* err;
        int32_t size;
        double fraction;
    } cases[] = {
        {"min_palindrome_size=7,min_match_fraction=0.5", true, "", 7, 0.5},
        {"min_palindrome_size=0x10", true, "", 16, 0.9},
        {"min_palindrome_size=1", false, "P: min_palindrome_size val 1 is out of range [2, 2147483647]\n",
         2, 0.9},
        {"min_palindrome_size=99999999999", false,
         "P: min_palindrome_size val 99999999999 is out of range [2, 2147483647]\n", 2147483647, 0.9},
        {"min_palindrome_size=x", false, "P: Invalid min_palindrome_size value x\n", 5, 0.9},
        {"min_match_fraction=1.5", false, "P: min_match_fraction val 1.5 is out of range [0, 1]\n", 5,
         1.0},
        {"min_match_fraction=abc", false, "P: Invalid min_match_fraction value abc\n", 5, 0.9},
        {"clip=1", false, "P: Unknown option clip\n", 5, 0.9},
    };
    for (const Case& c : cases) {
        // A new transform for each case keeps one case's values from showing up as the next one's
        // defaults.
        ClipPalindromeReadTransform t("P");
        CaptureStderr();
        EXPECT_EQ(t.parse(c.text), c.ok) << c.text;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.text;
        EXPECT_EQ(t.min_palindrome_size, c.size) << c.text;
        EXPECT_DOUBLE_EQ(t.min_match_fraction, c.fraction) << c.text;
    }

    ClipPalindromeReadTransform t("P");
    CaptureStderr();
    EXPECT_FALSE(t.init(nullptr, nullptr, nullptr));
    EXPECT_EQ(GetCapturedStderr(), "P: requires reference\n");

    CaptureStderr();
    // The help uses the name passed in, not the one the builder is registered under.
    findReadFilterBuilder("ClipPalindromeReadTransform")->printHelp("CPRT");
    EXPECT_EQ(GetCapturedStderr(),
              "CPRT option:\n\n  --read_filter CPRT,min_palindrome_size=INT,min_match_fraction=FLOAT\n\n");
    // The death test runs the statement in a child process, so the abort does not end the test
    // program.
    EXPECT_DEATH(delete t.clone(nullptr), "fah != nullptr");
}

} // namespace
