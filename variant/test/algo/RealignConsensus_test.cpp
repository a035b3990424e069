// Consensus candidates, mismatch scores, the best-consensus search and the
// reads' new alignments on the chosen consensus.

#include "algo/RealignConsensus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/AlignedRead.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

std::string text(const std::vector<uint32_t>& ops)
{
    std::string s;
    for (uint32_t w : ops)
        s += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
    return s;
}

std::unique_ptr<BAMRead> makeRead(int32_t pos, const std::string& cigar, const std::string& seq,
                                  char qual = '+', uint16_t flag = 0)
{
    RecordFields f;
    f.name = "r";
    f.pos = pos;
    f.cigar = cigar;
    f.seq = seq;
    f.flag = flag;
    f.qual = std::string(seq.size(), qual); // '+' is quality 10
    BamPtr rec = makeRecord(f);
    return std::make_unique<BAMRead>(rec.get(), nullptr, 0);
}

Consensus consensusOf(const char* cigar, int32_t positionOnReference = 0)
{
    Consensus c;
    c.cigar = cigarWords(cigar);
    c.positionOnReference = positionOnReference;
    return c;
}

} // namespace

TEST(RealignConsensus, BaseCodes)
{
    EXPECT_TRUE(isRegularBase('A') && isRegularBase('C') && isRegularBase('G') && isRegularBase('T'));
    for (char c : std::string("acgtN=*-"))
        EXPECT_FALSE(isRegularBase(c)) << c;
}

TEST(RealignConsensus, MismatchQualitySums)
{
    const std::string c = "ACGTACGTAC"; // window starting at 100
    struct Case {
        int32_t pos;
        const char* cigar;
        const char* seq;
        int32_t shift, limit;
        int32_t want;
    } cases[] = {
        {102, "4M", "GTAC", 0, INT32_MAX, 0},
        {102, "4M", "GAAC", 0, INT32_MAX, 10},
        {102, "4M", "GNAC", 0, INT32_MAX, 0},         // N is not a regular base
        {102, "1S3M", "TGTA", 0, INT32_MAX, 0},       // the clipped base is left out
        {100, "4M", "GTAC", 2, INT32_MAX, 0},         // shifted onto its match
        {108, "4M", "ACGG", 0, INT32_MAX, 198},       // two bases past the end
        {108, "4M", "TCGG", 0, INT32_MAX, 208},
        {100, "6M", "TTTTTT", 0, 15, 20},             // stops once above the limit
    };
    for (const Case& k : cases) {
        auto r = makeRead(k.pos, k.cigar, k.seq);
        int32_t s1 = 0, s2 = 0;
        r->softClipLengths(s1, s2);
        EXPECT_EQ(mismatchQualitySum(r.get(), c, 100, s1, s2, k.shift, k.limit), k.want)
            << k.cigar << " " << k.seq << " " << k.shift;
    }
    // 100 bases whose last 10 run past the consensus: 990 plus mismatches.
    const std::string longRef(95, 'A');
    std::string seq(100, 'A');
    seq[3] = 'C';
    auto r = makeRead(5, "100M", seq);
    EXPECT_EQ(mismatchQualitySum(r.get(), longRef, 0, 0, 0, 0, INT32_MAX), 990 + 10);
    // Along the read's own CIGAR every base counts, N included.
    auto d = makeRead(100, "2M2D2M", "ACNC");
    EXPECT_EQ(alignedMismatchQualitySum(d.get(), c, 100), 10);
}

TEST(RealignConsensus, MismatchSumOfLongReadsMatchesBaseByBase)
{
    // Reads long enough for whole blocks of bases, with N, lower case and
    // varied qualities, against a consensus with the same, at every shift
    // from hanging off the left end to past the right one, with limits from
    // none to one hit at once. Packed read bases have no lower case.
    uint32_t x = 777;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    };
    const char kLetters[] = "ACGTACGTACGTNa", kReadLetters[] = "ACGTACGTACGTNR";
    std::string c;
    for (int i = 0; i < 300; ++i)
        c += kLetters[next(14)];
    // The base-by-base definition; s1 / s2 clip the read.
    auto expected = [&c](const std::string& seq, const std::string& qual, int64_t o, int32_t limit) {
        int64_t sum = 0;
        const int64_t len = static_cast<int64_t>(seq.size()) - 2, n = static_cast<int64_t>(c.size());
        for (int64_t j = std::max<int64_t>(0, -o); j < std::min(len, n - o); ++j) {
            const char a = seq[static_cast<size_t>(j + 1)], b = c[static_cast<size_t>(o + j)];
            if (a != b && isRegularBase(a) && isRegularBase(b)) {
                sum += qual[static_cast<size_t>(j + 1)] - 33;
                if (sum > limit)
                    return static_cast<int32_t>(sum);
            }
        }
        if (o + len > n)
            sum += 99 * (o + len - std::max(n, o));
        return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
    };
    for (int length : {18, 33, 64, 151, 250}) {
        std::string seq, qual;
        for (int i = 0; i < length; ++i) {
            // Mostly the consensus, so that sums run long before the limit.
            const char base = c[static_cast<size_t>(20 + i) % c.size()];
            seq += next(4) == 0 || base == 'a' ? kReadLetters[next(14)] : base;
            qual += static_cast<char>(33 + 2 + next(40));
        }
        RecordFields f;
        f.pos = 1020;
        f.cigar = "1S" + std::to_string(length - 2) + "M1S";
        f.seq = seq;
        f.qual = qual;
        BamPtr rec = makeRecord(f);
        BAMRead r(rec.get(), nullptr, 0);
        for (int32_t shift = -length - 30; shift <= 300; shift += 7)
            for (int32_t limit : {INT32_MAX, 500, 60, 0}) {
                const int64_t o = 1020 - 1000 + int64_t{shift};
                ASSERT_EQ(mismatchQualitySum(&r, c, 1000, 1, 1, shift, limit), expected(seq, qual, o, limit))
                    << length << " " << shift << " " << limit;
            }
    }
}

TEST(RealignConsensus, LeftAlignIndel)
{
    //                       0         1
    //                       0123456789012345
    const std::string ref = "GCATTTTTGCAGCAGC";
    struct Case {
        const char* cigar;
        const char* seq; // the read's aligned bases
        int32_t ri;
        const char* want;
    } cases[] = {
        // A T of the run deleted at its end slides to the run's start.
        {"7M1D4M", "GCATTTTGCAG", 0, "3M1D8M"},
        // An inserted T likewise.
        {"7M1I5M", "GCATTTTTTGCAG", 0, "3M1I9M"},
        // A CAG repeat unit.
        {"11M3D2M", "GCATTTTTGCAGC", 0, "8M3D5M"},
        // Down to the start of the block: a leading deletion.
        {"5M1D3M", "ATTTTGCA", 2, "1M1D7M"},
        {"4M1D3M", "TTTTGCA", 3, "1D7M"},
        // Nothing to move, more than one indel, or none.
        {"3M1D8M", "GCATTTTGCAG", 0, "3M1D8M"},
        {"2M1D2M1I3M", "GCTTTTGCA", 0, "2M1D2M1I3M"},
        {"4M4M", "GCATTTTT", 0, "4M4M"},
    };
    for (const Case& c : cases) {
        const std::string seq = c.seq;
        auto got = leftAlignIndel(cigarWords(c.cigar), ref.data(), static_cast<int32_t>(ref.size()),
                                  seq.data(), static_cast<int32_t>(seq.size()), c.ri, 0);
        EXPECT_EQ(text(got), c.want) << c.cigar;
    }
}

TEST(RealignConsensus, KnownIndelConsensuses)
{
    const std::string ref = "AAAACCCCGGGGTTTT"; // window from 1000
    Consensus ins;
    createKnownIndelConsensus(ref, 1000, 1005, 1, "CT", ins);
    EXPECT_EQ(ins.str, "AAAACCTCCGGGGTTTT");
    EXPECT_EQ(text(ins.cigar), "6M1I10M");
    Consensus del;
    createKnownIndelConsensus(ref, 1000, 1007, 3, "C", del);
    EXPECT_EQ(del.str, "AAAACCCCGGTTTT");
    EXPECT_EQ(text(del.cigar), "8M2D6M");
    Consensus bad;
    EXPECT_THROW(createKnownIndelConsensus(ref, 1000, 1007, 2, "CA", bad), RuntimeError);
}

TEST(RealignConsensus, ReadConsensuses)
{
    const std::string ref = "AAAACCCCGGGGTTTTACGT"; // window from 200
    struct Case {
        int32_t pos;
        const char* cigar;
        const char* seq;
        bool ok;
        const char* str;
        const char* consensusCigar;
    } cases[] = {
        {202, "4M2D4M", "AACCGGGG", true, "AAAACCGGGGTTTTACGT", "4M2D4M"},
        {202, "1S3M1I4M", "GAACTCCCG", true, "AAAACTCCCGGGGTTTTACGT", "3M1I4M"},
        {202, "4M1I4M", "AACCNCCGG", false, "", ""}, // N inserted
        {202, "8M", "AACCCCGG", false, "", ""},      // no indel
        {214, "2M2D6M", "TTTTTTTT", false, "", ""},  // runs past the window
    };
    for (const Case& c : cases) {
        auto r = makeRead(c.pos, c.cigar, c.seq);
        int32_t s1 = 0, s2 = 0;
        r->softClipLengths(s1, s2);
        AlignedRead a(r.get(), s1, s2);
        a.stripClipOps();
        Consensus k;
        EXPECT_EQ(createReadConsensus(ref, 200, a, k), c.ok) << c.cigar;
        if (c.ok) {
            EXPECT_EQ(k.str, c.str);
            EXPECT_EQ(text(k.cigar), c.consensusCigar);
            EXPECT_EQ(k.positionOnReference, c.pos - 200);
        }
    }
}

TEST(RealignConsensus, ReadUpdateTable)
{
    struct Case {
        const char* consensus;
        int32_t aligned;
        const char* readCigar;
        int32_t p;
        bool ok;
        int32_t newPos;
        const char* newCigar;
    } cases[] = {
        {"50M2D60M", 40, "40M", 10, true, 1010, ""},     // ends where the deletion begins
        {"50M2D60M", 40, "40M", 30, true, 1030, "20M2D20M"},
        {"50M2D60M", 40, "40M", 55, true, -1, ""},      // after it
        {"50M3I60M", 40, "40M", 20, true, 1020, "30M3I7M"},
        {"50M3I60M", 40, "40M", 51, true, 1050, "2I38M"},  // starts inside the insertion
        {"50M3I60M", 31, "31M", 20, true, 1020, "30M1I"},  // ends inside it
        {"50M100I60M", 40, "40M", 60, true, -1, "40I"},    // lies inside it
        {"50M3I60M", 40, "3S40M2S", 20, true, 1020, "3S30M3I7M2S"},
        {"2D50M", 40, "40M", 20, false, -1, ""},
        {"50M60M", 40, "40M", 20, false, -1, ""},
    };
    for (const Case& c : cases) {
        int32_t clips = 0;
        for (uint32_t w : cigarWords(c.readCigar))
            clips += bam_cigar_op(w) == BAM_CSOFT_CLIP ? static_cast<int32_t>(bam_cigar_oplen(w)) : 0;
        auto r = makeRead(900, c.readCigar, std::string(static_cast<size_t>(c.aligned + clips), 'A'));
        int32_t s1 = 0, s2 = 0;
        r->softClipLengths(s1, s2);
        AlignedRead a(r.get(), s1, s2);
        EXPECT_EQ(updateRead(consensusOf(c.consensus), 1000, a, c.p), c.ok) << c.consensus << " " << c.p;
        EXPECT_EQ(a.newPos, c.newPos) << c.consensus << " " << c.p;
        EXPECT_EQ(text(a.newCigar), c.newCigar) << c.consensus << " " << c.p;
    }
}

TEST(RealignConsensus, ColumnTest)
{
    // Ten reads of one base over the same column: before, three mismatch.
    const std::string ref = "ACGTA";
    struct Case {
        int before, after;
        bool reduces;
    } cases[] = {
        {3, 0, true},  // a prior column only
        {3, 1, false}, // 0.1 is above 0.25 * 0.3: cleaned too
        {1, 0, true},  // 0.1 of the prior total: not a prior column, none after
        {4, 2, false}, // half the mismatches left: both
        {1, 2, true},  // no prior column at all
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<BAMRead>> reads;
        std::vector<std::unique_ptr<AlignedRead>> owned;
        std::vector<AlignedRead*> alt;
        for (int i = 0; i < 10; ++i) {
            // Mismatching before: placed at column 2 with a C; moved or not.
            const bool mis = i < c.before, misAfter = i < c.after;
            reads.push_back(makeRead(502, "1M", mis ? "C" : "G"));
            owned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
            AlignedRead& a = *owned.back();
            if (mis && !misAfter) {
                a.newPos = 501; // the C now sits on the reference C
                a.newCigar = cigarWords("1M");
            } else if (!mis && misAfter) {
                a.newPos = 503;
                a.newCigar = cigarWords("1M");
            }
            alt.push_back(&a);
        }
        EXPECT_EQ(alternateReducesEntropy(alt, ref, 500, nullptr), c.reduces) << c.before << " " << c.after;
    }
}

TEST(RealignConsensus, ImprovementThreshold)
{
    Consensus c;
    c.mismatchSum = 100;
    EXPECT_TRUE(improvementAccepted(realignImprovement(150, &c)));
    EXPECT_FALSE(improvementAccepted(realignImprovement(149, &c)));
    EXPECT_DOUBLE_EQ(realignImprovement(149, &c), 4.9);
    EXPECT_EQ(realignImprovement(149, nullptr), -1.0);
}

namespace {

// Reads around a 2-base deletion at window index 60 of a 160-base window;
// half carry it, half show the bases after it as mismatches.
struct SearchCase {
    std::string ref;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alt;
    std::vector<Consensus> cons;

    explicit SearchCase(int nreads)
    {
        // Fixed pseudo-random bases: no repeat makes two deletions alike.
        uint32_t x = 12345;
        for (int i = 0; i < 160; ++i) {
            x = x * 1103515245u + 12345u;
            ref += "ACGT"[(x >> 16) & 3];
        }
        const std::string hap = ref.substr(0, 60) + ref.substr(62);
        for (int i = 0; i < nreads; ++i) {
            const int start = 10 + (i * 7) % 45;
            const std::string seq = hap.substr(static_cast<size_t>(start), 50);
            reads.push_back(makeRead(1000 + start, "50M", seq, '5', i % 5 == 4 ? BAM_FDUP : 0));
            owned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
            AlignedRead& a = *owned.back();
            a.mismatchScore = mismatchQualitySum(a.read, ref, 1000, 0, 0, 0, INT32_MAX);
            a.alignedScore = alignedMismatchQualitySum(a.read, ref, 1000);
            alt.push_back(&a);
        }
        // A wrong deletion first, then the right one, then a duplicate of
        // the right one created later (ties go to the first).
        for (int at : {40, 60, 90, 60}) {
            Consensus c;
            createKnownIndelConsensus(ref, 1000, 1000 + at - 1, 3, ref.substr(static_cast<size_t>(at - 1), 1), c);
            cons.push_back(c);
        }
    }
};

} // namespace

TEST(RealignConsensus, SerialAndPoolSearchesChooseTheSame)
{
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    // One read left of the deletion matches the reference everywhere.
    for (int nreads : {0, 1, 12, 40}) {
        SearchCase serial(nreads), parallel(nreads);
        const ConsensusChoice a = findBestConsensus(1000, serial.alt, serial.cons);
        for (uint32_t chunk : {1u, 7u, 50u, 10000u}) {
            SearchCase p(nreads);
            const ConsensusChoice b = findBestConsensusParallel(&pool, 1000, p.alt, p.cons, chunk);
            EXPECT_EQ(a.best, b.best) << nreads << " " << chunk;
            EXPECT_EQ(a.reads, b.reads) << nreads << " " << chunk;
            if (a.best >= 0) {
                EXPECT_EQ(serial.cons[static_cast<size_t>(a.best)].mismatchSum,
                          p.cons[static_cast<size_t>(b.best)].mismatchSum);
            }
        }
        if (nreads <= 1) {
            EXPECT_EQ(a.best, 0); // every sum is 0: the first wins
            continue;
        }
        EXPECT_EQ(a.best, 1) << nreads; // the planted deletion, not its later copy
        // Reads past the deletion are listed; a duplicate adds nothing.
        EXPECT_FALSE(a.reads.empty());
    }
    pool.shutdown();
}

TEST(RealignConsensus, ContributionRules)
{
    SearchCase s(10);
    // A read whose best placement scores exactly its reference score is
    // not listed; one below it but above its own alignment's score neither.
    const ConsensusChoice before = findBestConsensus(1000, s.alt, s.cons);
    ASSERT_EQ(before.best, 1);
    ASSERT_FALSE(before.reads.empty());
    const int32_t j = before.reads.front().first;
    const int32_t listedScore = [&] {
        SearchCase t(10);
        return t.alt[static_cast<size_t>(j)]->mismatchScore;
    }();
    AlignedRead& a = *s.alt[static_cast<size_t>(j)];
    a.mismatchScore = 0; // never listed: the placement cannot beat 0
    ConsensusChoice c = findBestConsensus(1000, s.alt, s.cons);
    for (const auto& r : c.reads)
        EXPECT_NE(r.first, j);
    a.mismatchScore = listedScore;
    a.alignedScore = -1; // beats the reference but not its own alignment
    c = findBestConsensus(1000, s.alt, s.cons);
    for (const auto& r : c.reads)
        EXPECT_NE(r.first, j);
}

namespace {

// Random targets: a reference window with N and lower case, known-indel
// consensuses (some twice, some equal in score), and reads from the window
// or a consensus with errors, clips, duplicates and placements hanging off
// either end.
struct RandomSearch {
    std::string ref;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alt;
    std::vector<Consensus> cons;
    static constexpr int32_t kWs = 5000;

    explicit RandomSearch(uint32_t seed)
    {
        uint32_t x = seed * 2654435761u + 1;
        auto next = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        const int n = 60 + static_cast<int>(next(260));
        for (int i = 0; i < n; ++i)
            ref += next(40) == 0 ? "Nacgt"[next(5)] : "ACGT"[next(4)];
        const int nc = static_cast<int>(next(6));
        for (int k = 0; k < nc; ++k) {
            Consensus c;
            if (k > 0 && next(4) == 0) {
                c = cons[next(static_cast<uint32_t>(cons.size()))];
            } else {
                const int at = 1 + static_cast<int>(next(static_cast<uint32_t>(n - 12)));
                const int len = 1 + static_cast<int>(next(6));
                std::string alt = ref.substr(static_cast<size_t>(at), 1);
                if (next(2))
                    for (int i = 0; i < len; ++i)
                        alt += "ACGT"[next(4)];
                createKnownIndelConsensus(ref, kWs, kWs + at, alt.size() > 1 ? 1 : len + 1, alt, c);
            }
            cons.push_back(std::move(c));
        }
        const int nr = static_cast<int>(next(40));
        for (int i = 0; i < nr; ++i) {
            const std::string& src = cons.empty() || next(3) == 0 ? ref : cons[next(static_cast<uint32_t>(cons.size()))].str;
            const int len = 20 + static_cast<int>(next(140));
            const int from = static_cast<int>(next(static_cast<uint32_t>(src.size()))) - 10;
            std::string seq, qual;
            for (int j = 0; j < len; ++j) {
                const int at = from + j;
                char b = at >= 0 && at < static_cast<int>(src.size()) ? src[static_cast<size_t>(at)] : "ACGT"[next(4)];
                if (b >= 'a')
                    b = static_cast<char>(b - 'a' + 'A');
                if (next(25) == 0)
                    b = "ACGTN"[next(5)];
                seq += b;
                qual += static_cast<char>(33 + 2 + next(40));
            }
            const int s1 = next(4) == 0 ? 1 + static_cast<int>(next(5)) : 0;
            const int s2 = next(4) == 0 ? 1 + static_cast<int>(next(5)) : 0;
            std::string cigar = (s1 ? std::to_string(s1) + "S" : "") + std::to_string(len - s1 - s2) + "M" +
                                (s2 ? std::to_string(s2) + "S" : "");
            RecordFields f;
            f.pos = kWs + std::max(0, from + s1);
            f.cigar = cigar;
            f.seq = seq;
            f.qual = qual;
            f.flag = next(6) == 0 ? BAM_FDUP : 0;
            BamPtr rec = makeRecord(f);
            reads.push_back(std::make_unique<BAMRead>(rec.get(), nullptr, 0));
            owned.push_back(std::make_unique<AlignedRead>(reads.back().get(), s1, s2));
            AlignedRead& a = *owned.back();
            a.mismatchScore = mismatchQualitySum(a.read, ref, kWs, s1, s2, 0, INT32_MAX);
            a.alignedScore = alignedMismatchQualitySum(a.read, ref, kWs);
            alt.push_back(&a);
        }
    }
};

// The search as the rules state it, base by base and without cutting any
// sum short: every placement of every read on every consensus.
ConsensusChoice plainSearch(const RandomSearch& s, std::vector<int32_t>& sums)
{
    auto placement = [](const AlignedRead& a, const std::string& c, int64_t o) {
        int64_t sum = 0;
        const int64_t len = a.alignedLength(), n = static_cast<int64_t>(c.size());
        const char* b = a.read->bases() + a.leadingSoftClip;
        const uint8_t* q = a.read->quals() + a.leadingSoftClip;
        for (int64_t j = std::max<int64_t>(0, -o); j < std::min(len, n - o); ++j)
            if (b[j] != c[static_cast<size_t>(o + j)] && isRegularBase(b[j]) && isRegularBase(c[static_cast<size_t>(o + j)]))
                sum += q[j];
        if (o + len > n)
            sum += 99 * (o + len - std::max(n, o));
        return sum;
    };
    ConsensusChoice choice;
    sums.assign(s.cons.size(), 0);
    for (size_t ci = 0; ci < s.cons.size(); ++ci) {
        const std::string& c = s.cons[ci].str;
        std::vector<std::pair<int32_t, int32_t>> listed;
        for (size_t j = 0; j < s.alt.size(); ++j) {
            const AlignedRead& a = *s.alt[j];
            const int64_t o0 = int64_t{a.read->pos} - RandomSearch::kWs;
            int64_t best = placement(a, c, o0), at = o0;
            for (int64_t o = 0; o + a.alignedLength() <= static_cast<int64_t>(c.size()); ++o)
                if (const int64_t v = placement(a, c, o); v < best) { // ties: own place, then leftmost
                    best = v;
                    at = o;
                }
            const bool isListed = best <= a.alignedScore && best < a.mismatchScore;
            if (isListed)
                listed.emplace_back(static_cast<int32_t>(j), static_cast<int32_t>(at));
            if (!(a.read->flag & BAM_FDUP))
                sums[ci] += static_cast<int32_t>(isListed ? best : a.mismatchScore);
        }
        if (choice.best < 0 || sums[ci] < sums[static_cast<size_t>(choice.best)]) {
            choice.best = static_cast<int32_t>(ci);
            choice.reads = listed;
        }
    }
    return choice;
}

} // namespace

TEST(RealignConsensus, RandomSearchesFollowTheRules)
{
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    for (uint32_t seed = 0; seed < 400; ++seed) {
        RandomSearch s(seed);
        std::vector<int32_t> sums;
        const ConsensusChoice want = plainSearch(s, sums);
        const ConsensusChoice serial = findBestConsensus(RandomSearch::kWs, s.alt, s.cons);
        ASSERT_EQ(serial.best, want.best) << seed;
        ASSERT_EQ(serial.reads, want.reads) << seed;
        if (want.best >= 0) {
            ASSERT_EQ(s.cons[static_cast<size_t>(want.best)].mismatchSum, sums[static_cast<size_t>(want.best)]) << seed;
        }
        for (uint32_t chunk : {1u, 13u, 100u, 10000u}) {
            const ConsensusChoice pooled = findBestConsensusParallel(&pool, RandomSearch::kWs, s.alt, s.cons, chunk);
            ASSERT_EQ(pooled.best, want.best) << seed << " " << chunk;
            ASSERT_EQ(pooled.reads, want.reads) << seed << " " << chunk;
            if (want.best >= 0) {
                ASSERT_EQ(s.cons[static_cast<size_t>(want.best)].mismatchSum, sums[static_cast<size_t>(want.best)])
                    << seed << " " << chunk;
            }
        }
    }
    pool.shutdown();
}
