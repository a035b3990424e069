// Realigned reads (new CIGAR, tags of the old alignment, MD/NM) and the
// mate fixer (order, mate fields, unmapped mates, shard borders).

#include "algo/RealignMateFixer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/AlignedRead.h"
#include "algo/AlgoContext.h"
#include "base/Exception.h"
#include "readdata/BamWriter.h"
#include "readdata/Contig.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

// Gives a tag as its stored BAM type letter plus its value, or "-" when the record lacks it. The
// letter exposes the storage width, so a quality of 70 reads "C:70" while an NM of 300 reads
// "i:300". Types other than Z go through bam1_aux2i, so use it for text and integer tags.
std::string auxText(const bam1_t* b, const char tag[2])
{
    const uint8_t* s = bam1_aux_find(b, tag);
    if (!s)
        return "-";
    if (*s == 'Z')
        return std::string(1, static_cast<char>(*s)) + ":" + bam1_aux2Z(s);
    return std::string(1, static_cast<char>(*s)) + ":" + std::to_string(bam1_aux2i(s));
}

// Spells the packed CIGAR words as SAM text in stored order; a record with no operations gives an
// empty string, not "*".
std::string cigarOf(const bam1_t* b)
{
    std::string s;
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t w = bam1_cigar_word(bam1_cigar(b), i);
        s += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
    }
    return s;
}

// A read of the read source over a record.
std::unique_ptr<BAMRead> makeRead(const RecordFields& f, const std::vector<std::string>& aux = {})
{
    BamPtr rec = makeRecord(f);
    for (const std::string& a : aux)
        addAux(rec.get(), a);
    return std::make_unique<BAMRead>(rec.get(), nullptr, 0);
}

// One quality character per base keeps qual and seq the same length. Flag, contig and mate fields
// keep the RecordFields defaults unless the caller sets them.
RecordFields fields(const std::string& name, int32_t pos, const std::string& cigar,
                    const std::string& seq)
{
    RecordFields f;
    f.name = name;
    f.pos = pos;
    f.cigar = cigar;
    f.seq = seq;
    f.qual = std::string(seq.size(), 'I');
    return f;
}

} // namespace

// ---------------------------------------------------------------- AlignedRead

TEST(AlignedRead, NewCigarKeepsClipOpsAroundIt)
{
    // lead and trail count soft-clipped bases. Hard clips are left out of them, so 5H3S8M2S passes
    // 3 and 2, yet its 5H must still come back in want.
    struct Case {
        const char* old;
        int lead, trail;
        const char* ops;
        const char* want;
        const char* stripped;
    } cases[] = {
        {"10M", 0, 0, "4M2D6M", "4M2D6M", "10M"},
        {"3S10M", 3, 0, "4M1I5M", "3S4M1I5M", "10M"},
        {"5H3S8M2S", 3, 2, "8M", "5H3S8M2S", "8M"},
        {"4M2I4M3S", 0, 3, "10M", "10M3S", "4M2I4M"},
    };
    for (const Case& c : cases) {
        // Thirteen bases are the query length of the clipped rows: 3+10, 3+8+2 and 4+2+4+3.
        // Hard-clipped bases are not stored in a record and add nothing.
        auto r = makeRead(fields("r", 100, c.old, std::string(13, 'A')));
        AlignedRead a(r.get(), c.lead, c.trail);
        // ops covers the part between the clips; the read's own clip operations are put back
        // around it, so 4M1I5M on 3S10M becomes 3S4M1I5M.
        a.setNewCigar(cigarWords(c.ops));
        std::string got;
        for (uint32_t w : a.newCigar)
            got += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
        EXPECT_EQ(got, c.want) << c.old;
        // Brings back the old CIGAR without its clips rather than trimming the one just set:
        // 4M2I4M3S with 10M set ends as 4M2I4M.
        a.stripClipOps();
        got.clear();
        for (uint32_t w : a.newCigar)
            got += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
        EXPECT_EQ(got, c.stripped) << c.old;
    }
}

TEST(AlignedRead, AcceptsOnlyChangedAlignmentsWithinTheMoveLimit)
{
    // A newPos of -1 means no new start was chosen, and acceptance then fills in the read's own
    // start, 1000. The limit is inclusive and works in both directions: 800 and 1200 pass, 799 and
    // 1201 do not.
    struct Case {
        const char* cigar;
        int32_t newPos;
        bool accepted;
        int32_t finalPos;
    } cases[] = {
        {"", -1, false, -1},         // nothing new
        {"10M", 1300, false, 1300},  // the old CIGAR
        {"5M1D5M", -1, true, 1000},  // start kept
        {"5M1D5M", 800, true, 800},  // 200 left
        {"5M1D5M", 1200, true, 1200},
        {"5M1D5M", 799, false, 799}, // 201 left
        {"5M1D5M", 1201, false, 1201},
    };
    for (const Case& c : cases) {
        auto r = makeRead(fields("r", 1000, "10M", "ACGTACGTAC"));
        AlignedRead a(r.get(), 0, 0);
        // An empty text in the table becomes "*", the SAM spelling of no CIGAR, so the first row
        // offers no new alignment.
        a.newCigar = cigarWords(*c.cigar ? c.cigar : "*");
        a.newPos = c.newPos;
        EXPECT_EQ(a.acceptNewAlignment(200), c.accepted) << c.cigar << " " << c.newPos;
        // The start is compared for accepted rows only; finalPos of a refused row is not checked.
        if (c.accepted) {
            EXPECT_EQ(a.newPos, c.finalPos);
        }
    }
}

TEST(AlignedRead, MdAndNmOfTheNewAlignment)
{
    //              0123456789012345
    const std::string ref = "AAACCCGGGTTTACGT";
    // In the deletion row AAA lies on 0-2, CC at 3-4 is deleted and CGGG lies on 5-8, giving 3^CC4
    // and NM 2. In the last row GT matches 14 and 15 and the two A's fall past the 16 reference
    // bases. MD then needs a 0 between the adjacent N's and another at the end.
    struct Case {
        int32_t pos;
        const char* cigar;
        const char* seq;
        const char* md;
        int nm;
    } cases[] = {
        {10, "4M", "TTAC", "4", 0},
        {10, "4M", "TGAC", "1T2", 1},
        {0, "3M2D4M", "AAACGGG", "3^CC4", 2},     // inner deletion
        {0, "3M1I3M", "AAATCCC", "6", 1},         // insertion counts in NM only
        {0, "2S4M", "GGAACC", "2A1", 1},          // clip skipped: AACC on AAAC
        {14, "4M", "GTAA", "2N0N0", 0},           // past the window: N, not counted
    };
    for (const Case& c : cases) {
        auto r = makeRead(fields("r", c.pos, c.cigar, c.seq));
        AlignedRead a(r.get(), 0, 0);
        a.newCigar = cigarWords(c.cigar);
        // With 0 as the second argument the row positions index ref directly: pos 10 is compared
        // with ref[10].
        a.computeMdNm(ref, 0);
        EXPECT_EQ(a.md, c.md) << c.cigar << " " << c.seq;
        EXPECT_EQ(a.nm, c.nm) << c.cigar << " " << c.seq;
    }
}

TEST(AlignedRead, RecordKeepsTheOldAlignmentInTags)
{
    // wantOp is the old start in 1-based form, 1001 for 1000, and is expected only where the start
    // moved. wantNm shows the storage type too: 5 fits a C, 300 takes an i. The third row sets nm
    // to 2 and still expects no tag, because the read came without one.
    struct Case {
        std::vector<std::string> aux;
        int32_t newPos;
        int32_t nm;
        const char* wantNm;
        const char* wantOp;
    } cases[] = {
        {{"NM:i:1", "MD:Z:10"}, 1005, 5, "C:5", "i:1001"},
        {{"NM:i:1"}, 1000, 300, "i:300", "-"}, // same start: no OP
        {{"MD:Z:10", "XS:i:3"}, 1005, 2, "-", "i:1001"}, // no NM: none added
    };
    for (const Case& c : cases) {
        auto r = makeRead(fields("r", 1000, "10M", "ACGTACGTAC"), c.aux);
        AlignedRead a(r.get(), 0, 0);
        a.newCigar = cigarWords("4M2D6M");
        a.newPos = c.newPos;
        a.mapq = 70;
        a.nm = c.nm;
        // BamPtr takes over the returned record, so getRecord has to hand out one that its caller
        // may free.
        BamPtr rec(a.getRecord(true));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->core.pos, c.newPos);
        EXPECT_EQ(cigarOf(rec.get()), "4M2D6M");
        EXPECT_EQ(rec->core.mapq, 70);
        // 4M2D6M spans 4+2+6 = 12 reference bases, so the exclusive end is newPos + 12. The bin
        // follows from start and end and must be worked out again whenever either changes.
        EXPECT_EQ(rec->core.bin, bam_reg2bin(c.newPos, c.newPos + 12));
        EXPECT_EQ(rec->end, c.newPos + 12);
        EXPECT_EQ(auxText(rec.get(), "OC"), "Z:10M");
        EXPECT_EQ(auxText(rec.get(), "OP"), c.wantOp);
        // MD describes the old alignment; unlike NM it is dropped, not rewritten.
        EXPECT_EQ(auxText(rec.get(), "MD"), "-");
        EXPECT_EQ(auxText(rec.get(), "NM"), c.wantNm);
        // A rewritten NM stays where it was, the first tag here.
        if (c.aux[0].compare(0, 2, "NM") == 0) {
            // bam1_aux points at the first tag, whose first two bytes are its name.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bam1_aux(rec.get())), 2), "NM");
        }
        // Bases and qualities are the read's.
        EXPECT_EQ(rec->core.l_qseq, 10);
        // BAM stores the Phred value itself, without the offset of 33 that SAM text adds, so 'I'
        // is held as 40.
        EXPECT_EQ(bam1_qual(rec.get())[0], 'I' - 33);
    }
}

// ---------------------------------------------------------------- order

TEST(MateFixRecord, OrderTiesGoToTheBodyLengthThenItsBytes)
{
    // Every entry starts at 500, so the comparisons fall through to strand, then name, then the
    // record body. release() gives the record up to the entry, which owns it through OWNS_RECORD.
    auto entry = [](const std::string& name, uint16_t flag, const std::string& cigar, const std::string& seq) {
        RecordFields f = fields(name, 500, cigar, seq);
        f.flag = flag;
        return std::make_unique<MateFixRecord>(makeRecord(f).release(), MateFixRecord::OWNS_RECORD);
    };
    auto a = entry("b", 0, "4M", "ACGT");
    auto forwardLater = entry("c", 0, "4M", "ACGT");
    auto reverse = entry("a", BAM_FREVERSE, "4M", "ACGT");
    auto longer = entry("b", 0, "5M", "ACGTA");
    auto otherBases = entry("b", 0, "4M", "ACGA");
    EXPECT_LT(compareMateFixRecords(*a, *forwardLater), 0); // name
    EXPECT_LT(compareMateFixRecords(*forwardLater, *reverse), 0); // strand before name
    // Position, strand and name are equal here, so the longer body sorts later; bytes are compared
    // when the lengths agree.
    EXPECT_LT(compareMateFixRecords(*a, *longer), 0);
    EXPECT_GT(compareMateFixRecords(*a, *otherBases), 0); // 'T' packs above 'A'
    EXPECT_EQ(compareMateFixRecords(*a, *a), 0);
    // The pending position counts, not the record's.
    a->pos = 501;
    // At equal positions the forward entry would come before the reverse one. Raising pos to 501
    // while its record still says 500 turns the order round, which shows that the comparison reads
    // the entry's field.
    EXPECT_GT(compareMateFixRecords(*a, *reverse), 0);
}

// ---------------------------------------------------------------- fixer

namespace {

// Takes the place of the output file: it keeps what the fixer writes, in order, for summary() to
// read, or refuses writes while fail is set. opened_ differs from the constructor's name so that
// the failure test can tell the part from the final output in the message.
class CaptureWriter : public ReadWriter {
public:
    CaptureWriter() : ReadWriter("final.bam", {}) { opened_ = "final_3.bam"; }
    int close() override { return 0; }
    int write(const bam1_t* rec) override
    {
        if (fail) {
            // The text is set before -1 is returned because the exception raised for the failed
            // write must contain it.
            setError(5, "disk full");
            return -1;
        }
        // A copy is kept because rec belongs to the caller, which may change or free it once write
        // returns.
        written.emplace_back(bam1_dup(rec));
        return 0;
    }
    void setThreadPool(thread_coop*) override {}

    bool fail = false;
    std::vector<BamPtr> written;
};

// Positions are 0-based, and an mpos of -1 marks a read without a mate position.
struct Mate {
    std::string name;
    uint16_t flag;
    int32_t pos;
    std::string cigar;
    int32_t mpos;
    int32_t isize;
    uint8_t mapq = 60;
};

// Builds a heap entry that owns its record. The tests pass it straight to addRead and never delete
// it, so ownership goes with that call. extra adds flags such as MODIFIED for a realigned read.
MateFixRecord* entryOf(const Mate& m, uint8_t extra = 0)
{
    RecordFields f = fields(m.name, m.pos, m.cigar, std::string(10, 'A'));
    f.flag = m.flag;
    f.mapq = m.mapq;
    // An unmapped read without a position gets no contig, while one placed at its mate stays on
    // contig 0, as is usual in coordinate-sorted files.
    f.tid = (m.flag & BAM_FUNMAP) && m.pos < 0 ? -1 : 0;
    f.mtid = 0;
    f.mpos = m.mpos;
    f.isize = m.isize;
    return new MateFixRecord(makeRecord(f).release(), MateFixRecord::OWNS_RECORD | extra);
}

// "name pos mpos isize MC MQ" per written record.
std::vector<std::string> summary(const CaptureWriter& w)
{
    std::vector<std::string> out;
    // Records are listed in write order, so comparing the vectors checks order and fields
    // together.
    for (const BamPtr& b : w.written)
        out.push_back(std::string(bam1_qname(b.get())) + " " + std::to_string(b->core.pos) + " " +
                      std::to_string(b->core.mpos) + " " + std::to_string(b->core.isize) + " " +
                      auxText(b.get(), "MC") + " " + auxText(b.get(), "MQ"));
    return out;
}

// ctx_ points at contig_, and each fixer is given pointers to ctx_ and writer_. The fixers are
// locals of the tests, so they are gone before these members are destroyed.
class MateFixerTest : public testing::Test {
protected:
    void SetUp() override
    {
        contig_.name = "chr1";
        contig_.length = 100000;
        ctx_.current_contig = &contig_;
        // The shard is half-open and 0-based: a read starting at 1000 is written, one starting at
        // 50000 is not.
        ctx_.shard_start = 1000;
        ctx_.shard_end = 50000;
    }
    std::unique_ptr<RealignMateFixer> fixer(int32_t maxIsize)
    {
        // A maxIsize of 0 turns mate fixing off. reset() comes before the first addRead, and again
        // before a flushed fixer takes more reads.
        auto f = std::make_unique<RealignMateFixer>(&ctx_, &writer_, maxIsize, 200, 150000);
        f->reset(500);
        return f;
    }

    Contig contig_;
    AlgoContext ctx_;
    CaptureWriter writer_;
};

} // namespace

TEST_F(MateFixerTest, MovedReadGivesItsMateNewMateFields)
{
    auto f = fixer(3000);
    // 0x63 is the first read of a proper pair with its mate on the reverse strand; 0x93 is that
    // mate. The bool is true for a read passed on as it came and false for a realigned one, which
    // also carries MODIFIED.
    f->addRead(entryOf({"p", 0x63, 1000, "10M", 1200, 210}), true);
    // Its mate, realigned two bases left with a deletion.
    f->addRead(entryOf({"p", 0x93, 1198, "4M2D6M", 1000, -210, 70}, MateFixRecord::MODIFIED), false);
    f->addRead(entryOf({"q", 0, 1300, "10M", -1, 0}), true);
    f->flushAtShardEnd();
    // The mate now spans 12 bases, so it still ends at 1198 + 12 = 1210, and 1210 - 1000 leaves
    // the insert size at 210. Unpaired q gets neither MC nor MQ.
    EXPECT_EQ(summary(writer_), (std::vector<std::string>{
                                    "p 1000 1198 210 Z:4M2D6M C:70",
                                    "p 1198 1000 -210 Z:10M C:60",
                                    "q 1300 -1 0 - -",
                                }));
}

TEST_F(MateFixerTest, SharedRecordsGoOutChangedButStayAsTheyWere)
{
    // Records of the read source, which other algos read after the fixer.
    auto shared = [](const Mate& m, bool pg) {
        RecordFields f = fields(m.name, m.pos, m.cigar, std::string(10, 'A'));
        f.flag = m.flag, f.mtid = 0, f.mpos = m.mpos, f.isize = m.isize;
        BamPtr b = makeRecord(f);
        if (pg)
            addAux(b.get(), "PG:Z:bwa");
        return b;
    };
    BamPtr mate = shared({"p", 0x63, 1000, "10M", 1200, 210}, true);
    // This read has no mate to fix, so it covers the case where dropping PG is the sole change.
    BamPtr single = shared({"s", 0, 1100, "10M", -1, 0}, true);
    // data holds name, CIGAR, bases, qualities and tags, but not the fixed fields in core; that is
    // why mpos gets a check of its own below.
    const std::vector<uint8_t> mateBytes(mate->data, mate->data + mate->data_len);
    const std::vector<uint8_t> singleBytes(single->data, single->data + single->data_len);
    auto f = fixer(3000);
    // Flags of 0 leave ownership with the BamPtr, so the fixer may neither free nor edit the
    // record and has to write an altered copy.
    f->addRead(new MateFixRecord(mate.get(), 0), true);
    f->addRead(new MateFixRecord(single.get(), 0), true);
    f->addRead(entryOf({"p", 0x93, 1198, "4M2D6M", 1000, -210, 70}, MateFixRecord::MODIFIED), false);
    f->flushAtShardEnd();
    EXPECT_EQ(summary(writer_), (std::vector<std::string>{
                                    "p 1000 1198 210 Z:4M2D6M C:70",
                                    "s 1100 -1 0 - -",
                                    "p 1198 1000 -210 Z:10M C:60",
                                }));
    for (const BamPtr& b : writer_.written)
        EXPECT_EQ(auxText(b.get(), "PG"), "-") << bam1_qname(b.get());
    EXPECT_EQ(std::vector<uint8_t>(mate->data, mate->data + mate->data_len), mateBytes);
    EXPECT_EQ(mate->core.mpos, 1200);
    EXPECT_EQ(std::vector<uint8_t>(single->data, single->data + single->data_len), singleBytes);
}

TEST_F(MateFixerTest, UnmappedMateIsPlacedAtItsMappedMate)
{
    auto f = fixer(3000);
    // The aligner placed the unmapped end at its mate; the mate has moved.
    f->addRead(entryOf({"u", 0x49, 2000, "10M", 2000, 0}), true); // mapped, mate unmapped
    f->addRead(entryOf({"u", 0x85, 2000, "*", 2000, 0}), true);   // unmapped
    f->flushAtShardEnd();
    // An unmapped read has no alignment to describe, so the mapped end gets no MC or MQ, while the
    // unmapped end gets those of its mate.
    EXPECT_EQ(summary(writer_), (std::vector<std::string>{
                                    "u 2000 2000 0 - -",
                                    "u 2000 2000 0 Z:10M C:60",
                                }));

    // Mapped end realigned after its unmapped mate was queued: the mate
    // follows it, requeued at the new position.
    writer_.written.clear();
    f->reset(500);
    f->addRead(entryOf({"v", 0x85, 3000, "*", 3000, 0}), true);
    f->addRead(entryOf({"w", 0, 3001, "10M", -1, 0}), true);
    f->addRead(entryOf({"v", 0x49, 3004, "10M", 3000, 0}, MateFixRecord::MODIFIED), false);
    f->flushAtShardEnd();
    // The unmapped v was queued at 3000, ahead of w. It has to give up that place and go out after
    // w, or the output would leave coordinate order.
    EXPECT_EQ(summary(writer_), (std::vector<std::string>{
                                    "w 3001 -1 0 - -",
                                    "v 3004 3004 0 - -",
                                    "v 3004 3004 0 Z:10M C:60",
                                }));
}

TEST_F(MateFixerTest, PairsThatCannotMoveAreLeftAlone)
{
    // The first pair spans 4200 + 10 - 1000 = 3210, over its limit of 3000. 0x163 and 0x193 are
    // the usual pair flags plus the secondary bit 0x100. The last pair would be fixed if its limit
    // were not 0.
    struct Case {
        const char* what;
        Mate a, b;
        int32_t maxIsize;
    } cases[] = {
        {"insert size beyond the limit", {"f", 0x63, 1000, "10M", 4200, 3210}, {"f", 0x93, 4200, "10M", 1000, -3210}, 3000},
        {"secondary", {"s", 0x163, 1000, "10M", 1200, 210}, {"s", 0x193, 1200, "10M", 1000, -210}, 3000},
        {"mate fixing off", {"o", 0x63, 1000, "10M", 1200, 210}, {"o", 0x93, 1200, "10M", 1000, -210}, 0},
    };
    for (const Case& c : cases) {
        writer_.written.clear();
        auto f = fixer(c.maxIsize);
        f->addRead(entryOf(c.a), true);
        f->addRead(entryOf(c.b), true);
        f->flushAtShardEnd();
        ASSERT_EQ(writer_.written.size(), 2u) << c.what;
        for (const BamPtr& b : writer_.written) {
            EXPECT_EQ(auxText(b.get(), "MC"), "-") << c.what;
            EXPECT_EQ(auxText(b.get(), "MQ"), "-") << c.what;
        }
    }
}

TEST_F(MateFixerTest, WritesOnlyTheShardsReadsInCoordinateOrder)
{
    auto f = fixer(0);
    f->addRead(entryOf({"before", 0, 900, "10M", -1, 0}), true);
    // Realigned 150 bases to the right; later input starts before it.
    f->addRead(entryOf({"moved", 0, 1150, "10M", -1, 0}, MateFixRecord::MODIFIED), false);
    // Starts before a read that is already queued, so addRead must take input that lies behind the
    // newest entry and sort it in.
    f->addRead(entryOf({"next", 0, 1010, "10M", -1, 0}), true);
    f->addRead(entryOf({"after", 0, 50000, "10M", -1, 0}), true);
    f->flushAtShardEnd();
    EXPECT_EQ(summary(writer_), (std::vector<std::string>{
                                    "next 1010 -1 0 - -",
                                    "moved 1150 -1 0 - -",
                                }));
}

TEST_F(MateFixerTest, QueueFlushesAndEmissionKeepOrder)
{
    // Emission every 1000 reads; a realigned read 200 right of its input
    // place must still go out after the unchanged reads before it.
    auto f = std::make_unique<RealignMateFixer>(&ctx_, &writer_, 3000, 200, 1500);
    f->reset(500);
    // Eight of the 4000 reads are moved. m7 arrives in place of a read at 1007 but starts at 1207,
    // so it has to be held until r206 has gone out.
    for (int i = 0; i < 4000; ++i) {
        const int32_t pos = 1000 + i;
        if (i % 500 == 7)
            f->addRead(entryOf({"m" + std::to_string(i), 0, pos + 200, "10M", -1, 0},
                               MateFixRecord::MODIFIED),
                       false);
        else
            f->addRead(entryOf({"r" + std::to_string(i), 0, pos, "10M", -1, 0}), true);
    }
    f->flushAtShardEnd();
    ASSERT_EQ(writer_.written.size(), 4000u);
    // Equal neighbours are allowed because a moved read shares its start with an unmoved one, such
    // as m7 and r207 at 1207.
    for (size_t i = 1; i < writer_.written.size(); ++i)
        ASSERT_LE(writer_.written[i - 1]->core.pos, writer_.written[i]->core.pos) << i;
}

TEST_F(MateFixerTest, ReadBelowTheFloorInTheShardFailsNamingIt)
{
    auto f = fixer(3000);
    for (int i = 0; i < 1000; ++i)
        f->addRead(entryOf({"r" + std::to_string(i), 0, 1000 + i, "10M", -1, 0}), true);
    // Guards the setup: unless the floor has passed 1100, the late read below would be acceptable
    // and no error would be due.
    ASSERT_GT(f->floor(), 1100);
    try {
        f->addRead(entryOf({"late", 0, 1100, "10M", -1, 0}, MateFixRecord::MODIFIED), false);
        // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // The message gives the start 1-based, 1101 for the 0-based 1100.
        EXPECT_NE(std::string(e.what()).find("read late at chr1:1101"), std::string::npos) << e.what();
    }
    // Below the shard start it is the shard before's to write.
    f->addRead(entryOf({"left", 0, 600, "10M", -1, 0}), true);
}

TEST_F(MateFixerTest, WriteFailureNamesThePartAndTheOutput)
{
    auto f = fixer(3000);
    writer_.fail = true;
    // Stands outside the try on purpose of the check: one queued read must not be written before
    // the flush, or the exception would escape the test.
    f->addRead(entryOf({"x", 0, 1000, "10M", -1, 0}), true);
    try {
        f->flushAtShardEnd();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("Realigner: Failed to write to final_3.bam (part of final.bam): disk full"),
                  std::string::npos)
            << m;
    }
}

TEST_F(MateFixerTest, FixedRecordsKeepTheirOtherTagsInOrder)
{
    // Only the first MC, MQ and PG give way; the new MC and MQ go last.
    struct Case {
        // Trace of "twice": PG:Z:a and MC:Z:5M go, the later MC:Z:9M and PG:Z:b stay where they
        // were, and the mate's MC and MQ are appended, which leaves two MC tags in the record.
        const char* what;
        std::vector<std::string> tags;
        std::string want;
    } cases[] = {
        {"none", {}, "MC:Z:10M MQ:i:60"},
        {"all three", {"NM:i:1", "MC:Z:5M", "MQ:i:3", "PG:Z:bwa", "AS:i:5"}, "NM:i:1 AS:i:5 MC:Z:10M MQ:i:60"},
        {"twice", {"PG:Z:a", "MC:Z:5M", "XS:i:2", "MC:Z:9M", "PG:Z:b"}, "XS:i:2 MC:Z:9M PG:Z:b MC:Z:10M MQ:i:60"},
        {"last field", {"RG:Z:g", "MQ:i:7"}, "RG:Z:g MC:Z:10M MQ:i:60"},
    };
    // Renders tags as SAM text, where an integer shows as i whatever its stored width; auxText
    // would show the same MQ as C.
    auto tagsOf = [](const bam1_t* b) {
        std::vector<const uint8_t*> list;
        bam1_aux_list(b, list);
        std::string out;
        char buf[256];
        for (const uint8_t* t : list) {
            bam1_aux_format(buf, sizeof buf, t);
            out += (out.empty() ? "" : " ") + std::string(buf);
        }
        return out;
    };
    for (const Case& c : cases)
        for (bool shared : {true, false}) {
            writer_.written.clear();
            RecordFields f = fields("p", 1000, "10M", std::string(10, 'A'));
            f.flag = 0x63, f.mtid = 0, f.mpos = 1200, f.isize = 210;
            BamPtr first = makeRecord(f);
            for (const std::string& t : c.tags)
                addAux(first.get(), t);
            auto fx = fixer(3000);
            // A shared record stays with first, which is declared before fx and so outlives it. An
            // owned one is released to the entry, so it is freed once. Both ways must give the
            // same tags.
            fx->addRead(new MateFixRecord(shared ? first.get() : first.release(),
                                          shared ? 0 : MateFixRecord::OWNS_RECORD),
                        true);
            fx->addRead(entryOf({"p", 0x93, 1200, "10M", 1000, -210}), true);
            fx->flushAtShardEnd();
            ASSERT_EQ(writer_.written.size(), 2u) << c.what;
            EXPECT_EQ(tagsOf(writer_.written[0].get()), c.want) << c.what << (shared ? " shared" : " owned");
        }
}
