#include "readdata/Read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "bamfixture.h"
#include "bam_record_builder.h"
#include "readdata/BamHeader.h"

namespace {

BamPtr rec(const std::string& cigar, int32_t pos, const std::string& seq = "",
           const std::string& qual = "*")
{
    RecordFields f;
    f.cigar = cigar;
    f.pos = pos;
    f.seq = seq;
    if (seq.empty() && cigar != "*") {
        // As many bases as the CIGAR reads.
        int n = 0;
        for (uint32_t w : cigarWords(cigar))
            if (bam_cigar_type(bam_cigar_op(w)) & 1)
                n += static_cast<int>(bam_cigar_oplen(w));
        f.seq = std::string(static_cast<size_t>(n), 'A');
    }
    f.qual = qual;
    return makeRecord(f);
}

struct Block {
    uint32_t rbeg, rend, qbeg, qend;
    char op;
    uint32_t prevKind, nextKind;
    bool operator==(const Block& o) const
    {
        return rbeg == o.rbeg && rend == o.rend && qbeg == o.qbeg && qend == o.qend &&
               op == o.op && prevKind == o.prevKind && nextKind == o.nextKind;
    }
};

std::ostream& operator<<(std::ostream& os, const Block& b)
{
    return os << "{" << b.rbeg << "," << b.rend << "," << b.qbeg << "," << b.qend << ",'" << b.op
              << "'," << b.prevKind << "," << b.nextKind << "}";
}

std::vector<Block> walk(const Read& r, uint32_t beg, uint32_t end, uint32_t kinds)
{
    BlockIter it;
    Read::initBlockIter(&r, &it, beg, end, kinds);
    std::vector<Block> out;
    while (Read::nextBlock(&r, &it) && out.size() < 100)
        out.push_back({it.rbeg, it.rend, it.qbeg, it.qend, static_cast<char>(it.op), it.prevKind,
                       it.nextKind});
    return out;
}

const char* const HD0 = "@HD\tVN:1.6\tSO:coordinate\n";

constexpr uint32_t A = BLOCK_ALIGNED, I = BLOCK_INSERTION, D = BLOCK_DELETION,
                   S = BLOCK_SOFTCLIP, O = BLOCK_OTHER;

TEST(Read, InitTakesFieldsAndComputesEnd)
{
    BamPtr b = rec("*", 500, "ACGT", "IIII");
    b->end = 0;
    Read r;
    r.input = 3;
    r.xflag = 5;
    r.init(b.get());
    EXPECT_EQ(r.end, 501u); // no CIGAR: one base
    EXPECT_EQ(r.input, 3);
    EXPECT_EQ(r.xflag, 5);
    EXPECT_STREQ(r.name, "r");
    EXPECT_EQ(r.len, 4);
    EXPECT_EQ(r.quals_, bam1_qual(b.get()));
    EXPECT_EQ(r.bases(), nullptr);

    BamPtr c = rec("5S10M2D5M", 100);
    c->end = 0;
    r.init(c.get());
    EXPECT_EQ(r.end, 117u);
    EXPECT_EQ(r.n_cigar, 4);
    EXPECT_EQ(r.cigarString(), "5S10M2D5M");
    c->end = 999; // a cached end wins
    r.init(c.get());
    EXPECT_EQ(r.end, 999u);
}

TEST(Read, BlockWalk)
{
    struct Case {
        const char* cigar;
        uint32_t pos, beg, end, kinds;
        std::vector<Block> want;
    } cases[] = {
        // An M cut on both sides: one block, both ends clipped, walk ends.
        {"100M", 1000, 1010, 1020, A, {{1010, 1020, 10, 20, 'M', A, A}}},
        // Insertion at the window start is reported; the M ending there is not.
        {"50M10I50M", 1000, 1050, 1060, I, {{1050, 1050, 50, 60, 'I', A, A}}},
        {"50M10I50M",
         1000,
         1050,
         1060,
         A | I,
         {{1050, 1050, 50, 60, 'I', A, A}, {1050, 1060, 60, 70, 'M', I, A}}},
        // A deletion ending exactly at the window start is not reported.
        {"50M10D50M", 1000, 1060, 1070, D, {}},
        {"50M10D50M",
         1000,
         1055,
         1070,
         A | D,
         {{1055, 1060, 50, 50, 'D', D, A}, {1060, 1070, 50, 60, 'M', D, A}}},
        // Clips on both ends; the trailing clip sits at the window end.
        {"5S100M5S",
         1000,
         0,
         5000,
         A | S,
         {{1000, 1000, 0, 5, 'S', 0, A}, {1000, 1100, 5, 105, 'M', S, S},
          {1100, 1100, 105, 110, 'S', A, 0}}},
        // H has kind 0 before a block and counts as other after it.
        {"5H10M5H", 100, 0, 1000, A, {{100, 110, 0, 10, 'M', 0, O}}},
        {"10M100N10M",
         100,
         0,
         1000,
         A,
         {{100, 110, 0, 10, 'M', 0, O}, {210, 220, 10, 20, 'M', O, 0}}},
        // Windows that miss the read.
        {"100M", 1000, 1100, 1200, A | I | D, {}},
        {"100M", 1000, 0, 900, A, {}},
        // A zero-length clipped block ends the walk.
        {"10M10M", 100, 105, 110, A | I, {{105, 110, 5, 10, 'M', A, A}}},
    };
    for (const Case& c : cases) {
        BamPtr b = rec(c.cigar, static_cast<int32_t>(c.pos));
        Read r;
        r.init(b.get());
        EXPECT_EQ(walk(r, c.beg, c.end, c.kinds), c.want)
            << c.cigar << " [" << c.beg << "," << c.end << ") kinds " << c.kinds;
    }
}

TEST(Read, SeekCigarStopsBeforeTheOperationReachingAPosition)
{
    BamPtr b = rec("10M5I10D20M", 100);
    Read r;
    r.init(b.get());
    const struct {
        uint32_t beg, index, ref, query;
    } cases[] = {
        {125, 3, 120, 15}, // the last operation is never passed
        {115, 2, 110, 15},
        {110, 0, 100, 0},  // 10M ends at 110: a walk from 110 still looks at it
        {50, 0, 100, 0},
        {121, 3, 120, 15},
    };
    // In this order the read's point goes forward, back and forward again.
    for (const auto& c : cases) {
        const Read::CigarPoint p = r.seekCigar(c.beg);
        EXPECT_EQ(p.index, c.index) << c.beg;
        EXPECT_EQ(p.ref, c.ref) << c.beg;
        EXPECT_EQ(p.query, c.query) << c.beg;
    }
}

// Walks that start from the point an earlier walk of the read reached give
// what a walk of a fresh read gives, whatever the order of the windows.
TEST(Read, BlockWalkFromAnEarlierPointMatchesAFreshWalk)
{
    uint64_t seed = 12345;
    auto pick = [&seed](uint32_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>((seed >> 33) % n);
    };
    const char kOps[] = "MIDNSHP=X";
    const uint32_t kKinds[] = {A, A | I | D, A | D, I | S, A | I | D | S | O};
    for (int round = 0; round < 200; ++round) {
        std::string cigar;
        const uint32_t n = 1 + pick(60);
        for (uint32_t k = 0; k < n; ++k)
            cigar += std::to_string(1 + pick(12)) + kOps[pick(9)];
        const uint32_t pos = 1000 + pick(50);
        BamPtr b = rec(cigar, static_cast<int32_t>(pos));
        Read warm;
        warm.init(b.get());
        const uint32_t span = warm.end - pos + 40;
        for (int w = 0; w < 30; ++w) {
            // Mostly forward steps, some back, some empty or outside the read.
            const uint32_t beg = pos - 20 + pick(span);
            const uint32_t end = pick(8) == 0 ? beg - pick(5) : beg + pick(30);
            const uint32_t kinds = kKinds[pick(5)];
            Read fresh;
            fresh.init(b.get());
            BlockIter a, c;
            Read::initBlockIter(&warm, &a, beg, end, kinds);
            Read::initBlockIter(&fresh, &c, beg, end, kinds);
            std::vector<Block> got, want;
            for (;;) {
                const bool ha = Read::nextBlock(&warm, &a), hc = Read::nextBlock(&fresh, &c);
                ASSERT_EQ(ha, hc) << cigar << " [" << beg << "," << end << ")";
                if (!ha)
                    break;
                got.push_back({a.rbeg, a.rend, a.qbeg, a.qend, static_cast<char>(a.op), a.prevKind, a.nextKind});
                want.push_back({c.rbeg, c.rend, c.qbeg, c.qend, static_cast<char>(c.op), c.prevKind, c.nextKind});
            }
            EXPECT_EQ(got, want) << cigar << " [" << beg << "," << end << ") kinds " << kinds;
            // What a caller may read once the walk is over.
            EXPECT_EQ(0, std::memcmp(&a, &c, sizeof a)) << cigar << " [" << beg << "," << end << ")";
        }
    }
}

TEST(Read, NewOperationsForgetTheWalkPoint)
{
    BamPtr b = rec("10M10D10M10D10M", 100);
    Read r;
    r.init(b.get());
    EXPECT_EQ(r.seekCigar(135).index, 3u);
    // The same words rewritten in place, read bases where the first
    // deletion was: the old point (operation 3 at 130, offset 20) is wrong.
    std::vector<uint32_t> ops = cigarWords("10M10D10M10D10M");
    r.setCigar(ops.data(), 5);
    EXPECT_EQ(r.seekCigar(135).index, 3u);
    const std::vector<uint32_t> other = cigarWords("10M10I10M10D10M");
    std::copy(other.begin(), other.end(), ops.begin());
    r.setCigar(ops.data(), 5);
    const Read::CigarPoint p = r.seekCigar(135);
    EXPECT_EQ(p.index, 4u);
    EXPECT_EQ(p.ref, 130u);
    EXPECT_EQ(p.query, 30u);
    EXPECT_EQ(walk(r, 130, 135, A | D), (std::vector<Block>{{130, 135, 30, 35, 'M', D, A}}));
}

TEST(Read, GetAlignment)
{
    struct Case {
        const char* cigar;
        uint32_t pos, beg, end;
        bool ok;
        int32_t qbeg, qend;
    } cases[] = {
        {"5S100M", 1000, 1000, 1100, true, 5, 105},
        {"5S100M5S", 1000, 1000, 1100, true, 5, 110},
        {"5S100M", 1000, 900, 1010, true, 5, 15},
        {"100M", 1000, 1010, 1020, true, 10, 20},
        // Inserted bases belong to the aligned base before them.
        {"50M10I50M", 1000, 1000, 1050, true, 0, 60},
        {"50M10I50M", 1000, 1050, 1100, true, 60, 110},
        // Windows starting or lying inside a deletion.
        {"50M10D50M", 1000, 1052, 1058, true, 50, 50},
        {"50M10D50M", 1000, 1055, 1070, true, 50, 60},
        // A trailing clip is inside only when the window reaches the read end.
        {"10M5S", 1000, 1005, 1010, true, 5, 15},
        {"10M5S", 1000, 1005, 1009, true, 5, 9},
        {"100M", 1000, 900, 1000, false, 0, 0},
        {"100M", 1000, 1100, 1200, false, 0, 0},
    };
    for (const Case& c : cases) {
        BamPtr b = rec(c.cigar, static_cast<int32_t>(c.pos));
        Read r;
        r.init(b.get());
        int32_t qb = -1, qe = -1;
        const bool ok = r.getAlignment(c.beg, c.end, qb, qe);
        EXPECT_EQ(ok, c.ok) << c.cigar << " [" << c.beg << "," << c.end << ")";
        if (ok && c.ok) {
            EXPECT_EQ(qb, c.qbeg) << c.cigar << " [" << c.beg << "," << c.end << ")";
            EXPECT_EQ(qe, c.qend) << c.cigar << " [" << c.beg << "," << c.end << ")";
        }
    }
}

TEST(Read, ClipLengths)
{
    struct Case {
        const char* cigar;
        uint32_t pos, unclipped;
        int32_t softLead, softTrail, hardLead, hardTrail;
    } cases[] = {
        {"10S90M", 5, 0, 10, 0, 0, 0},
        {"5H10S80M3S2H", 100, 90, 10, 3, 5, 2},
        {"10M", 100, 100, 0, 0, 0, 0},
        {"20S", 100, 80, 20, 20, 0, 0}, // clips only: counted at both ends
        {"5H", 100, 100, 0, 0, 5, 0},   // a trailing H needs two operations
        {"*", 100, 100, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        BamPtr b = rec(c.cigar, static_cast<int32_t>(c.pos), c.cigar[0] == '*' ? "A" : "");
        Read r;
        r.init(b.get());
        int32_t l, t;
        EXPECT_EQ(r.unclippedStart(), c.unclipped) << c.cigar;
        r.softClipLengths(l, t);
        EXPECT_EQ(l, c.softLead) << c.cigar;
        EXPECT_EQ(t, c.softTrail) << c.cigar;
        r.hardClipLengths(l, t);
        EXPECT_EQ(l, c.hardLead) << c.cigar;
        EXPECT_EQ(t, c.hardTrail) << c.cigar;
    }

    // Qualities 30 10 30 | 4 aligned | 30 5, minimum 20.
    BamPtr b = rec("3S4M2S", 100, "ACGTACGTA", "?+?IIII?&");
    Read r;
    r.init(b.get());
    int32_t l, t;
    r.countHighQualSoftClips(l, t, 20);
    EXPECT_EQ(l, 2);
    EXPECT_EQ(t, 1);
}

TEST(Read, ToBamPacksAPlainRead)
{
    // Zero reference length at a bin boundary is binned as one base.
    struct Case {
        const char* cigar;
        int32_t pos;
        const char* seq;
    } cases[] = {{"5S10M1I4M", 16383, "ACGTNACGTNACGTNACGTN"}, {"5I", 16384, "ACGTN"},
                 {"*", 16383, "ACG"}};
    for (const Case& c : cases) {
        const char* cigar = c.cigar;
        BamPtr b = rec(cigar, c.pos, c.seq, std::string(std::strlen(c.seq), 'I'));
        Read r;
        r.init(b.get());
        std::string letters = seqString(b.get());
        r.bases_ = letters.data();

        BamPtr out(bam1_init());
        // A large stale buffer is reused.
        out->data = static_cast<uint8_t*>(std::malloc(4096));
        out->m_data = 4096;
        uint8_t* before = out->data;
        r.toBam(out.get());
        EXPECT_EQ(out->data, before) << cigar;
        EXPECT_EQ(std::memcmp(&out->core, &b->core, sizeof(bam1_core_t)), 0) << cigar;
        ASSERT_EQ(out->data_len, b->data_len) << cigar;
        EXPECT_EQ(std::memcmp(out->data, b->data, static_cast<size_t>(b->data_len)), 0) << cigar;
        EXPECT_EQ(static_cast<uint32_t>(out->end), r.end) << cigar;
    }

    // A buffer that is too small is replaced by one of exactly the size.
    BamPtr b = rec("4M", 10, "ACGT", "IIII");
    Read r;
    r.init(b.get());
    std::string letters = "ACGT";
    r.bases_ = letters.data();
    BamPtr out(bam1_init());
    r.toBam(out.get());
    EXPECT_EQ(out->m_data, out->data_len);
    EXPECT_EQ(seqString(out.get()), "ACGT");
}

// A read of more operations than a record counts is stored with the BAM
// stand-in "<len>S<span>N" and its operations in a CG tag, and read back
// with them.
TEST(Read, ToBamStoresMoreOperationsThanARecordCountsInACgTag)
{
    std::vector<uint32_t> ops; // 35,000 x 1M1I, then 1M: 70,001 operations
    for (int k = 0; k < 35000; ++k) {
        ops.push_back(bam_cigar_gen(1, BAM_CMATCH));
        ops.push_back(bam_cigar_gen(1, BAM_CINS));
    }
    ops.push_back(bam_cigar_gen(1, BAM_CMATCH));
    std::string seq(70001, 'A');
    std::vector<uint8_t> qual(seq.size(), 30);
    Read r;
    r.name = "long";
    r.tid = 0;
    r.pos = 100;
    r.end = 100 + 35001;
    r.len = static_cast<int32_t>(seq.size());
    r.mapq = 60;
    r.cigar = reinterpret_cast<cigar_word_t*>(ops.data());
    r.n_cigar = static_cast<int32_t>(ops.size());
    r.bases_ = seq.data();
    r.quals_ = qual.data();
    BamPtr out(bam1_init());
    r.toBam(out.get());
    EXPECT_EQ(cigarToString(out->core.n_cigar, reinterpret_cast<const cigar_word_t*>(bam1_cigar(out.get()))),
              "70001S35001N");
    int32_t n = 0;
    const uint32_t* cg = bam1_cg_cigar(out.get(), &n);
    ASSERT_NE(cg, nullptr);
    ASSERT_EQ(n, 70001);
    EXPECT_EQ(std::memcmp(cg, ops.data(), 4 * ops.size()), 0);
    EXPECT_EQ(bam1_read_marks(out.get()) & (BAM_MARK_MALFORMED | BAM_MARK_BADCIGAR | BAM_MARK_NCIGAR), 0);

    BAMRead back(out.get(), nullptr, 0);
    EXPECT_EQ(back.n_cigar, 70001);
    EXPECT_EQ(back.end, r.end);
    EXPECT_EQ(back.cigarString().substr(0, 8), "1M1I1M1I");

    // Only a stand-in whose tag reads the sequence and spans the N is read
    // as one.
    const struct {
        const char* cigar;
        const char* tag; // CG operations as text; "" for no tag
        bool taken;
    } cases[] = {
        {"8S5N", "", false}, {"8S5N", "5M", false}, {"8S5N", "8M", false},
        {"8S8N", "8M", true}, {"8S8N", "3M1I4M", false}, {"8S7N", "3M1I4M", true},
    };
    for (const auto& c : cases) {
        RecordFields f;
        f.cigar = c.cigar;
        f.seq = "ACGTACGT";
        BamPtr b = makeRecord(f);
        if (*c.tag) {
            const std::vector<uint32_t> words = cigarWords(c.tag);
            std::string value = "I";
            const uint32_t count = static_cast<uint32_t>(words.size());
            value.append(reinterpret_cast<const char*>(&count), 4);
            value.append(reinterpret_cast<const char*>(words.data()), 4 * words.size());
            ASSERT_EQ(bam1_aux_append(b.get(), "CG", 'B', static_cast<int>(value.size()), value.data()), 0);
        }
        EXPECT_EQ(bam1_cg_cigar(b.get(), &n) != nullptr, c.taken) << c.cigar << " " << c.tag;
    }
}

TEST(BAMRead, CopiesTheRecordWithRoomForTagsAndBases)
{
    BamPtr b = rec("5M", 100, "ACGTN", "IIIII");
    addAux(b.get(), "NM:i:1");
    const int extra = 7;
    BAMRead r(b.get(), nullptr, extra);
    EXPECT_EQ(r.input, 0);
    EXPECT_NE(r.bam.data, b->data);
    EXPECT_EQ(r.bam.data_len, b->data_len);
    EXPECT_EQ(r.bam.m_data, b->data_len + extra + 5);
    EXPECT_EQ(std::memcmp(r.bam.data, b->data, static_cast<size_t>(b->data_len)), 0);
    EXPECT_EQ(r.name, reinterpret_cast<const char*>(r.bam.data));
    EXPECT_EQ(r.end, 105u);

    const char* bases = r.bases();
    EXPECT_EQ(std::string(bases, 5), "ACGTN");
    EXPECT_EQ(bases, reinterpret_cast<const char*>(r.bam.data + r.bam.m_data - 5));
    EXPECT_EQ(r.bases(), bases); // decoded once

    // A filter's tag fits in the reserved room: no move, bases intact.
    uint8_t* data = r.bam.data;
    ASSERT_EQ(bam1_aux_append(&r.bam, "XA", 'Z', 4, "abc"), 0);
    EXPECT_EQ(r.bam.data, data);
    EXPECT_EQ(std::string(r.bases(), 5), "ACGTN");
}

// A reused read is the read the constructor makes of the new record: nothing
// of the one before shows through, and its buffer is kept while it fits.
TEST(BAMRead, AssignForgetsThePreviousRecord)
{
    BamPtr first = rec("2S8M", 100, "ACGTACGTAC", "IIIIIIIIII");
    addAux(first.get(), "BI:Z:ABCDEFGHIJ");
    RecordFields f;
    f.cigar = "4M";
    f.seq = "TTGA";
    f.mapq = 0;
    f.pos = 500;
    BamPtr second = makeRecord(f);
    BamPtr longer = rec("300M", 7, std::string(300, 'C'), std::string(300, 'I'));

    BAMRead r(first.get(), nullptr, 16, 1);
    ASSERT_NE(r.insQuals(), nullptr);
    ASSERT_NE(r.bases(), nullptr);
    const uint8_t* buffer = r.bam.data;
    const int32_t room = r.bam.m_data;

    for (const bam1_t* next : {second.get(), longer.get()}) {
        r.assign(next, nullptr, 0, 3);
        BAMRead fresh(next, nullptr, 0, 3);
        EXPECT_EQ(r.input, 3);
        EXPECT_EQ(r.pos, fresh.pos);
        EXPECT_EQ(r.end, fresh.end);
        EXPECT_EQ(r.len, fresh.len);
        EXPECT_EQ(r.xflag, fresh.xflag);
        EXPECT_EQ(r.cigarString(), fresh.cigarString());
        EXPECT_STREQ(r.name, reinterpret_cast<const char*>(r.bam.data));
        EXPECT_EQ(r.bam.data_len, next->data_len);
        EXPECT_EQ(std::memcmp(r.bam.data, next->data, static_cast<size_t>(next->data_len)), 0);
        EXPECT_EQ(std::string(r.bases(), static_cast<size_t>(r.len)), seqString(next));
        EXPECT_EQ(r.insQuals(), nullptr) << "BI of the record before";
        EXPECT_GE(r.bam.m_data, r.bam.data_len + r.len);
        if (next == second.get()) {
            EXPECT_EQ(r.bam.data, buffer) << "the short record fits the first buffer";
        }
    }
    EXPECT_GT(r.bam.m_data, room);
}

// Taking a record's buffer instead of copying it: the read gets the bytes,
// the record the read's old buffer, grown first when the record's is short.
TEST(BAMRead, TakeSwapsBuffersWithTheRecord)
{
    BamPtr first = rec("10M", 100, "ACGTACGTAC", "IIIIIIIIII");
    BamPtr want = rec("2S4M", 300, "TTGACC", "ABCDEF");
    for (int spare : {0, 64}) {
        BamPtr given = rec("2S4M", 300, "TTGACC", "ABCDEF");
        const int32_t need = given->data_len + 6 + 8;
        if (spare) {
            given->data = static_cast<uint8_t*>(
                std::realloc(given->data, static_cast<size_t>(need + spare)));
            given->m_data = need + spare;
        }
        BAMRead r(first.get(), nullptr, 0);
        uint8_t* readBuffer = r.bam.data;
        const int32_t readRoom = r.bam.m_data;
        r.take(given.get(), nullptr, 8, 2);
        BAMRead fresh(want.get(), nullptr, 8, 2);
        EXPECT_EQ(given->data, readBuffer) << spare;
        EXPECT_EQ(given->m_data, readRoom) << spare;
        EXPECT_GE(r.bam.m_data, need) << spare;
        EXPECT_EQ(r.bam.data_len, want->data_len) << spare;
        EXPECT_EQ(std::memcmp(r.bam.data, want->data, static_cast<size_t>(want->data_len)), 0)
            << spare;
        EXPECT_EQ(r.input, 2);
        EXPECT_EQ(r.pos, fresh.pos);
        EXPECT_EQ(r.end, fresh.end);
        EXPECT_EQ(r.xflag, fresh.xflag);
        EXPECT_EQ(std::string(r.bases(), 6), "TTGACC");
    }
}

// A read in a lent buffer (a batch slab) reads like any other, never hands
// that buffer to a record, and moves to its own buffer to grow.
TEST(BAMRead, LentBufferStaysWithItsLender)
{
    BamPtr first = rec("5M", 100, "ACGTN", "IIIII");
    std::vector<uint8_t> lender(static_cast<size_t>(BAMRead::room(first.get(), 4)));
    {
        BAMRead r(first.get(), nullptr, 4, 1, lender.data());
        BAMRead fresh(first.get(), nullptr, 4, 1);
        EXPECT_EQ(r.bam.data, lender.data());
        EXPECT_TRUE(r.bam.borrowed);
        EXPECT_EQ(r.bam.m_data, fresh.bam.m_data);
        EXPECT_EQ(r.end, fresh.end);
        EXPECT_EQ(r.xflag, fresh.xflag);
        EXPECT_EQ(std::string(r.bases(), 5), "ACGTN");

        BamPtr given = rec("3M", 200, "TTG", "ABC");
        uint8_t* givenData = given->data;
        r.take(given.get(), nullptr, 4, 1);
        EXPECT_EQ(given->data, givenData) << "the record keeps its own buffer";
        EXPECT_EQ(r.bam.data, lender.data()) << "the shorter record fits the lent buffer";
        EXPECT_EQ(r.pos, 200u);

        BamPtr longer = rec("300M", 7, std::string(300, 'C'), std::string(300, 'I'));
        r.assign(longer.get(), nullptr, 0, 1);
        EXPECT_NE(r.bam.data, lender.data());
        EXPECT_FALSE(r.bam.borrowed);
        EXPECT_EQ(std::string(r.bases(), 300), std::string(300, 'C'));
    } // the read frees its own buffer, not the lender's
}

TEST(BAMRead, MarksAndMalformedWithoutReadGroup)
{
    RecordFields f;
    f.cigar = "4M";
    f.seq = "ACGT";
    f.mapq = 0;
    BamPtr b = makeRecord(f);
    BAMRead r(b.get(), nullptr, 0, 2);
    EXPECT_EQ(r.input, 2);
    EXPECT_EQ(r.xflag, bam1_read_marks(b.get()) | BAM_MARK_MALFORMED);
    EXPECT_TRUE(r.xflag & BAM_MARK_ZEROMAPQ);
    EXPECT_EQ(r.flagWord(), static_cast<uint32_t>(r.xflag) << 16);
    EXPECT_EQ(r.contigName(), nullptr);
}

TEST(BAMRead, MalformedWhenEndPassesTheContigOfItsInput)
{
    // Input 1 lists its contigs in another order than the merged header.
    ScratchDir dir("bamread");
    const std::string rg = "@RG\tID:g\tSM:s\n";
    Inputs inputs;
    inputs.add(rawBam(dir, "a.bam", std::string(HD0) + "@SQ\tSN:chr1\tLN:1000\n" + rg,
                      {{"chr1", 1000}}));
    inputs.add(rawBam(dir, "b.bam",
                      std::string(HD0) + "@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chr1\tLN:1000\n" + rg,
                      {{"chr2", 500}, {"chr1", 1000}}));
    BamHeader header(inputs.handles, nullptr);
    const ReadGroup* g = &header.readGroups.at(0);
    ASSERT_EQ(header.getContigIndex("chr2"), 1);
    EXPECT_EQ(header.getContigIndex("chrX"), -1);
    EXPECT_EQ(header.getContigIndex(nullptr), -1);

    struct Case {
        int input;
        int32_t tid, pos;
        bool malformed;
    } cases[] = {
        {0, 0, 980, false}, // chr1, ends at 1000
        {0, 0, 981, true},
        {1, 1, 600, false}, // chr1 of input 1
        {1, 0, 600, true},  // chr2 of input 1, 500 long
        {1, 0, 480, false},
    };
    for (const Case& c : cases) {
        RecordFields f;
        f.tid = c.tid;
        f.pos = c.pos;
        f.cigar = "20M";
        f.seq = std::string(20, 'A');
        BamPtr b = makeRecord(f);
        BAMRead r(b.get(), g, 0, c.input);
        EXPECT_EQ((r.xflag & BAM_MARK_MALFORMED) != 0, c.malformed)
            << "input " << c.input << " tid " << c.tid << " pos " << c.pos;
    }

    // Names come from the merged header once the contigs are merged numbers.
    RecordFields f;
    f.tid = 1;
    f.mtid = 0;
    f.cigar = "4M";
    f.seq = "ACGT";
    BamPtr b = makeRecord(f);
    BAMRead r(b.get(), g, 0, 0);
    EXPECT_STREQ(r.contigName(), "chr2");
    EXPECT_STREQ(r.mateContigName(), "chr1");
    r.mtid = -1;
    EXPECT_EQ(r.mateContigName(), nullptr);
    r.tid = 2;
    EXPECT_EQ(r.contigName(), nullptr);
}

TEST(BAMRead, BaseInsertionAndDeletionQualities)
{
    BamPtr b = rec("4M", 100, "ACGT", "IIII");
    addAux(b.get(), "BI:Z:ABCD");
    BAMRead r(b.get(), nullptr, 0);
    EXPECT_STREQ(r.insQuals(), "ABCD");
    EXPECT_GT(r.bi_offset, 0);
    EXPECT_EQ(r.delQuals(), nullptr);
    EXPECT_EQ(r.bd_offset, -1);

    BamPtr bad = rec("4M", 100, "ACGT", "IIII");
    addAux(bad.get(), "BD:Z:ABC");
    BAMRead rb(bad.get(), nullptr, 0);
    EXPECT_EQ(rb.insQuals(), nullptr);
    try {
        rb.delQuals();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read r has BD length not consistent with seq length\n");
    }

    // A plain Read has none.
    Read plain;
    EXPECT_EQ(plain.insQuals(), nullptr);
    EXPECT_EQ(plain.delQuals(), nullptr);
}

TEST(BAMRead, ToBamKeepsTheRecordButTakesContigsAndFlag)
{
    BamPtr b = rec("4M", 100, "ACGT", "IIII");
    addAux(b.get(), "RG:Z:g1");
    addAux(b.get(), "PG:Z:bwa");
    addAux(b.get(), "NM:i:0");
    BAMRead r(b.get(), nullptr, 16);
    r.tid = 5;
    r.mtid = 6;
    r.flag |= BAM_FDUP;
    r.pos = 7; // positions stay those of the record

    BamPtr out(bam1_init());
    out->data = static_cast<uint8_t*>(std::malloc(4096));
    out->m_data = 4096;
    out->end = 123456; // stale end of an earlier record
    uint8_t* before = out->data;
    r.toBam(out.get());
    EXPECT_EQ(out->data, before);
    EXPECT_EQ(out->core.tid, 5);
    EXPECT_EQ(out->core.mtid, 6);
    EXPECT_EQ(out->core.flag, b->core.flag | BAM_FDUP);
    EXPECT_EQ(out->core.pos, 100);
    EXPECT_EQ(out->core.bin, b->core.bin);
    EXPECT_EQ(out->end, 0);
    EXPECT_EQ(bam1_aux_find(out.get(), "PG"), nullptr);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(out.get(), "RG")), "g1");
    EXPECT_NE(bam1_aux_find(out.get(), "NM"), nullptr);
    EXPECT_EQ(out->data_len, b->data_len - 7);
    EXPECT_EQ(out->l_aux, b->l_aux - 7);
}

TEST(Read, CigarToString)
{
    std::vector<uint32_t> ops = cigarWords("3H10M2I5D1N4S2P3=4X1B");
    EXPECT_EQ(cigarToString(static_cast<int>(ops.size()), ops.data()), "3H10M2I5D1N4S2P3=4X1B");
    EXPECT_EQ(cigarToString(0, nullptr), "");
}

} // namespace
