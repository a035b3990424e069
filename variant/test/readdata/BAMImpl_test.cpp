// BAM reader and writer: samtools-made files read back record for record,
// files we write satisfy samtools, and corrupt files are refused with the
// handle's error codes without reading out of bounds.

#include "readdata/BAMImpl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/bam_record.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "scratch.h"
#include "test_util.h"

using namespace bamfix;

namespace {

// The readback test relies on this order and these lengths: it expects three targets, index 1 to
// be 20000 long and index 2 to be chrM. Changing an entry means changing those checks.
const std::vector<Contig> kContigs = {{"chr1", 30000}, {"chr2", 20000}, {"chrM", 500}};

// Compresses raw bytes into a BGZF file (a BAM file when the bytes are).
void writeBgzf(const std::string& path, const std::string& bytes)
{
    // A failed ASSERT returns from this helper only, so the calling test goes on and the failure
    // is reported alongside whatever it does next.
    BGZFHandle z(openIOHandle(path.c_str(), "w"), -1);
    ASSERT_EQ(z.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(z.close(), 0);
}

// Copies the value in host byte order. BAM fields are little-endian, so the bytes come out right
// on a little-endian host.
template <typename T>
void put(std::string& s, T v)
{
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Overwrites sizeof(T) bytes in place and never grows the string, so at + sizeof(T) must not pass
// its end. T decides how many bytes change, which is why callers spell it out. memcpy is used
// because the fields need not be aligned.
template <typename T>
void poke(std::string& s, size_t at, T v)
{
    std::memcpy(&s[at], &v, sizeof v);
}

// A one-contig header ("c1", 1000 bases) and one record "q1" 4M ACGT.
struct RawBam {
    std::string header;
    std::string record;
    // Positions of the header fields, noted while the header is built, so that a corruption case
    // can hit one field without counting bytes. The length word of the text has no entry of its
    // own: it sits at textAt - 4.
    size_t textAt, nRefAt, lNameAt, nameAt, lRefAt;

    RawBam()
    {
        header = "BAM\1";
        std::string text = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:1000\n";
        put<uint32_t>(header, static_cast<uint32_t>(text.size()));
        textAt = header.size();
        header += text;
        nRefAt = header.size();
        put<int32_t>(header, 1);
        lNameAt = header.size();
        // The name length counts the terminating NUL: "c1" plus NUL is 3.
        put<int32_t>(header, 3);
        nameAt = header.size();
        // The explicit length keeps the NUL, which appending a plain C string would drop.
        header.append("c1\0", 3);
        lRefAt = header.size();
        put<uint32_t>(header, 1000);

        std::string data("q1\0", 3);
        // A CIGAR operation holds its length in the upper 28 bits and its kind in the low 4, where
        // M is 0. So 4M is 4 << 4 = 64.
        put<uint32_t>(data, 4u << 4);  // 4M
        // Two bases per byte, the first in the high half, with A=1, C=2, G=4 and T=8.
        data += static_cast<char>(0x12);  // AC
        data += static_cast<char>(0x48);  // GT
        // Qualities are stored as raw values without the +33 of SAM text, so each base has quality
        // 30.
        data.append("\x1e\x1e\x1e\x1e", 4);
        // One auxiliary field: tag XA, type A (a single character), value x. These are the 4 bytes
        // that l_aux is checked against.
        data += "XAAx";
        // The length word does not count itself. The data is 3 name + 4 CIGAR + 2 sequence + 4
        // quality + 4 auxiliary = 17 bytes, so it holds 32 + 17 = 49 and the whole record takes 53
        // bytes, the result the tests expect from readRecord.
        put<int32_t>(record, static_cast<int32_t>(32 + data.size()));
        put<int32_t>(record, 0);                               // tid
        put<int32_t>(record, 99);                              // pos
        // Three fields share this word: the name length with its NUL in the low 8 bits, the
        // mapping quality in the next 8 and the bin in the upper 16. A case that pokes kNameWord
        // therefore replaces all three.
        put<uint32_t>(record, 4680u << 16 | 60u << 8 | 3u);    // bin mapq l_qname
        put<uint32_t>(record, 0u << 16 | 1u);                  // flag n_cigar
        put<int32_t>(record, 4);                               // l_qseq
        put<int32_t>(record, -1);                              // mtid
        put<int32_t>(record, -1);                              // mpos
        put<int32_t>(record, 0);                               // isize
        record += data;
    }
    // Offsets inside the record.
    static constexpr size_t kBlockSize = 0, kTid = 4, kNameWord = 12, kCigarWord = 16,
                            kLQseq = 20, kMtid = 24, kName = 36;
};

// The exact message expected for a code when reading. Null means that the text is not compared, as
// for code 0.
const char* codeText(uint32_t code)
{
    switch (code) {
    case 32: return "Invalid BAM header";
    case 64: return "corrupted or truncated";
    case 128: return "out of bound tid";
    case 256: return "empty query name";
    default: return nullptr;
    }
}

class BamImplTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so tests can reuse file names such as
    // "in" without meeting each other's files.
    ScratchDir dir{"bamimpl"};
};

} // namespace

TEST_F(BamImplTest, SamtoolsBamReadsBackRecordForRecord)
{
    REQUIRE_SAMTOOLS();
    std::string bam = makeBam(dir, "in", randomSam(7, kContigs, 300, 20), false);
    BAMImpl h(bam.c_str());
    h.open("r");
    std::vector<std::string> ours = dumpAll(h);
    EXPECT_EQ(ours, samtoolsView(bam));
    ASSERT_NE(h.header(), nullptr);
    // Built from pointer and length, so the comparison covers exactly l_text bytes. --no-PG keeps
    // samtools from adding a @PG line of its own, which would make the headers differ.
    EXPECT_EQ(std::string(h.header()->text, h.header()->l_text),
              capture("samtools view --no-PG -H " + testutil::quoted(bam)));
    ASSERT_EQ(h.header()->n_targets, 3);
    EXPECT_STREQ(h.header()->target_name[2], "chrM");
    EXPECT_EQ(h.header()->target_len[1], 20000u);
    EXPECT_EQ(h.close(), 0);
}

TEST_F(BamImplTest, WrittenBamPassesSamtoolsAndShowsTheSameRecords)
{
    REQUIRE_SAMTOOLS();
    // Enough records for many BGZF blocks.
    std::string in = makeBam(dir, "in", randomSam(11, kContigs, 2500, 50), false);
    std::string out = dir.file("out.bam");
    BAMImpl src(in.c_str());
    src.open("r");
    ASSERT_EQ(src.readHeader(), 0);
    BAMImpl dst(out.c_str());
    dst.open("w");
    dst.setHeader(src.header());
    ASSERT_EQ(dst.writeHeader(), 0);
    // A BGZF position holds the file offset of the compressed block in its upper bits and the
    // offset inside the uncompressed block in the low 16. Zero low bits mean the start of a block.
    EXPECT_EQ(dst.tell() & 0xFFFF, 0) << "records start a new block";
    bam1_t* r = nullptr;
    int n = 0;
    while (src.readRecord(r) > 0) {
        // The 36 bytes are the 4-byte length word and the 32-byte fixed part. data_len covers only
        // the variable data after them.
        ASSERT_EQ(dst.writeRecord(r), r->data_len + 36);
        ++n;
    }
    bam1_destroy(r);
    // The loop above also ends on a read error, which returns a negative value. The count shows
    // that the source was not cut short, since the later comparison alone would not say how much
    // was copied.
    EXPECT_GT(n, 2500 * 3);
    ASSERT_EQ(dst.close(), 0);

    EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(out)), 0);
    EXPECT_EQ(samtoolsView(out), samtoolsView(in));
    EXPECT_EQ(capture("samtools view --no-PG -H " + testutil::quoted(out)),
              capture("samtools view --no-PG -H " + testutil::quoted(in)));

    // No record straddles two blocks: each ends in the block it starts in.
    BAMImpl back(out.c_str());
    back.open("r");
    ASSERT_EQ(back.readHeader(), 0);
    r = nullptr;
    for (;;) {
        int64_t before = back.tell();
        if (back.readRecord(r) <= 0)
            break;
        int64_t after = back.tell();
        // Equal upper bits mean the same block. A record that fills its block to the end leaves
        // the position at offset 0 of the next one, so the upper bits differ although nothing was
        // split; the second condition allows that.
        EXPECT_TRUE(after >> 16 == before >> 16 || (after & 0xFFFF) == 0)
            << "record at " << before << " ends at " << after;
    }
    bam1_destroy(r);
    EXPECT_EQ(back.errorCode(), 0u);
}

TEST_F(BamImplTest, ReopenedHandleReadsIndependently)
{
    REQUIRE_SAMTOOLS();
    std::string bam = makeBam(dir, "in", randomSam(3, kContigs, 50, 5), false);
    BAMImpl h(bam.c_str());
    h.open("r");
    ASSERT_EQ(h.readHeader(), 0);
    // Right after the header, the position is that of the first record. It is kept so that the
    // clone can seek to it.
    int64_t first = h.tell();
    bam1_t* r = nullptr;
    ASSERT_GT(h.readRecord(r), 0);
    std::string firstRec = dump(r, h.header());

    std::unique_ptr<BAMHandle> clone(h.reopen());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->header(), h.header()) << "a clone borrows the header, to check records";
    ASSERT_EQ(clone->seek(first), 0);
    bam1_t* c = nullptr;
    ASSERT_GT(clone->readRecord(c), 0);
    EXPECT_EQ(dump(c, h.header()), firstRec);
    // The primary continues where it was.
    ASSERT_GT(h.readRecord(r), 0);
    // Had the clone's seek and read moved the primary's position, this read could not be relied on
    // to give the second record. The check needs the first two records of the generated file to
    // differ.
    EXPECT_NE(dump(r, h.header()), firstRec);
    bam1_destroy(r);
    bam1_destroy(c);
    // The clone goes while h, whose header it borrows, is still alive.
    clone.reset();

    BAMImpl closed(bam.c_str());
    // A handle that was never opened has nothing to clone and gives null.
    EXPECT_EQ(closed.reopen(), nullptr);
}

// An index of an empty file, or of one with unplaced reads only, would send
// every window back empty: opening fails instead. (One whose end falls
// inside the newer file's data fails where a read starts there.) Unplaced
// reads after the indexed ones are what a good index leaves out.
TEST_F(BamImplTest, AnIndexThatEndsBeforeTheLastPlacedReadIsStale)
{
    REQUIRE_SAMTOOLS();
    const std::string head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n@SQ\tSN:c2\tLN:10000\n";
    // A SAM line for a 4-base read placed at the 1-based position pos. The loop below yields
    // positions 100 to 5000, inside the 10000 bases of each contig.
    auto line = [](const std::string& name, const char* contig, int pos) {
        return name + "\t0\t" + contig + "\t" + std::to_string(pos) + "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
    };
    // Flag 4 with contig * and position 0 makes a read with no place on any contig.
    auto unplaced = [](const std::string& name) { return name + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"; };
    std::string c1, c2;
    for (int i = 0; i < 50; ++i) {
        // Positions rise within each contig and c1 is put before c2, so the files are sorted by
        // coordinate as the header claims and as indexing requires.
        c1 += line("a" + std::to_string(i), "c1", 100 + 100 * i);
        c2 += line("b" + std::to_string(i), "c2", 100 + 100 * i);
    }
    const struct {
        const char* what;
        std::string indexed, data; // the index is made for `indexed`
        // True when opening must throw. The deciding question is whether placed reads lie beyond
        // what the index covers, not whether the two files differ: the last case differs and must
        // still open.
        bool stale;
    } cases[] = {
        {"index of the file itself", c1 + c2 + unplaced("u"), c1 + c2 + unplaced("u"), false},
        {"index of an empty file", "", c1 + c2, true},
        {"index of a file of unplaced reads", unplaced("u"), c1 + unplaced("u"), true},
        {"unplaced reads added after the placed ones", c1 + c2, c1 + c2 + unplaced("u"), false},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "stale" + std::to_string(k++);
        // Two files per case: the old one is built with an index, the new one without. Moving the
        // old index to the new file's name is what pairs an index with data it was not made for.
        const std::string old = makeBam(dir, name + "old", head + c.indexed, true);
        const std::string bam = makeBam(dir, name, head + c.data, false);
        ASSERT_EQ(std::rename((old + ".bai").c_str(), (bam + ".bai").c_str()), 0);
        try {
            std::unique_ptr<BAMHandle> h(BAMHandle::create(bam.c_str(), nullptr, true));
            ASSERT_EQ(h->readHeader(), 0) << h->errorMessage();
            bam1_t* r = nullptr;
            EXPECT_GT(h->readRecord(r), 0) << "the probe leaves the handle at the first record";
            bam1_destroy(r);
            // Reached only when nothing threw, so a stale case fails here and a good one passes.
            EXPECT_FALSE(c.stale) << "opened";
        } catch (const RuntimeError& e) {
            // A good index that is refused fails here, with the exception's text as the
            // explanation.
            EXPECT_TRUE(c.stale) << e.what();
            EXPECT_NE(std::string(e.what()).find("the index is stale"), std::string::npos) << e.what();
        }
    }
}

TEST_F(BamImplTest, SkipHeaderKeepsTheHeaderAndFindsTheFirstRecord)
{
    RawBam raw;
    std::string path = dir.file("a.bam");
    writeBgzf(path, raw.header + raw.record);
    BAMImpl h(path.c_str());
    h.open("r");
    ASSERT_EQ(h.readHeader(), 0);
    bam_hdr_t* hdr = h.header();
    bam1_t* r = nullptr;
    ASSERT_GT(h.readRecord(r), 0);
    // A result of 0 means a clean end of file, as opposed to the negative result of a failed read.
    EXPECT_EQ(h.readRecord(r), 0) << "ends exactly after the record";
    // Called at the end of the file, so it has to go back to the first record and not merely step
    // over a header lying ahead.
    ASSERT_EQ(h.skipHeader(), 0);
    // The same pointer, not just equal contents: pointers taken from header() before the call stay
    // usable.
    EXPECT_EQ(h.header(), hdr);
    ASSERT_EQ(h.readRecord(r), static_cast<int>(raw.record.size()));
    EXPECT_STREQ(bam1_qname(r), "q1");
    // Start 99 counted from 0 plus 4 matched bases gives 103, the position just past the last
    // base.
    EXPECT_EQ(r->end, 103);
    EXPECT_EQ(r->l_aux, 4);
    bam1_destroy(r);
}

TEST_F(BamImplTest, EmptyQueryNameIsNotWritten)
{
    std::string path = dir.file("w.bam");
    BAMImpl h(path.c_str());
    h.open("w");
    Rec r(bam1_init());
    ASSERT_EQ(bam1_set(r.get(), "x", 1, 4, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr, 0,
                       nullptr),
              0);
    // The name length counts the NUL, so 1 stands for an empty name. It is set by hand after the
    // record was built with the one-letter name "x".
    r->core.l_qname = 1;
    EXPECT_EQ(h.writeRecord(r.get()), -1);
    EXPECT_EQ(h.errorCode(), 256u);
    // Writing reports the same code as reading but with its own text, so codeText does not apply
    // here.
    EXPECT_STREQ(h.errorMessage(), "output empty query name");
}

TEST_F(BamImplTest, OpenFailureNamesThePath)
{
    std::string path = dir.file("missing.bam");
    BAMImpl h(path.c_str());
    try {
        h.open("r");
        FAIL() << "opened a missing file";
    } catch (const RuntimeError& e) {
        // The whole message is compared, including the system's error text and the closing
        // newline, so any change of wording shows up here.
        EXPECT_EQ(std::string(e.what()), "Error: Failed to open " + path + ": No such file or directory\n");
    }
}

// Each case corrupts a valid file; the handle must refuse it with the code.
TEST_F(BamImplTest, CorruptFilesAreRefusedWithTheirCodes)
{
    struct Case {
        const char* what;
        // The lambda gets a RawBam built anew for its case and may edit it in place; no damage
        // carries over to the next case.
        std::function<std::string(RawBam&)> bytes;  // whole file content
        bool raw;        // written as plain bytes, not BGZF
        int header;      // expected readHeader result
        uint32_t code;   // expected error code (header or record)
        // Not looked at when the header is expected to fail, so those rows simply hold 0.
        int record;      // expected readRecord result when the header reads
    };
    const Case cases[] = {
        {"wrong magic", [](RawBam& b) { b.header[3] = 2; return b.header; }, false, -1, 32, 0},
        {"empty file", [](RawBam&) { return std::string(); }, false, -1, 32, 0},
        {"not BGZF", [](RawBam&) { return std::string("plain text, no blocks at all........"); },
         true, -1, BGZFHandle::ERR_HEADER, 0},
        {"text cut short", [](RawBam& b) { return b.header.substr(0, b.textAt + 5); }, false, -1,
         64, 0},
        {"huge l_text", [](RawBam& b) { poke<uint32_t>(b.header, b.textAt - 4, 0xFFFFFFF0u);
                                        // The length claims almost 4 GiB of text while the file
                                        // holds a few dozen bytes. It must end as truncated, code
                                        // 64, not as an invalid header.
                                        return b.header; }, false, -1, 64, 0},
        {"negative n_ref", [](RawBam& b) { poke<int32_t>(b.header, b.nRefAt, -1); return b.header; },
         false, -1, 32, 0},
        {"huge n_ref", [](RawBam& b) { poke<int32_t>(b.header, b.nRefAt, 1 << 30); return b.header; },
         false, -1, 64, 0},
        {"zero l_name", [](RawBam& b) { poke<int32_t>(b.header, b.lNameAt, 0); return b.header; },
         false, -1, 32, 0},
        {"huge l_name", [](RawBam& b) { poke<int32_t>(b.header, b.lNameAt, 0x7FFFFFFF);
                                        // The field is a legal positive number that the file
                                        // cannot satisfy, hence 64. Values that can never be
                                        // right, such as a zero length or a missing NUL, give 32.
                                        return b.header; }, false, -1, 64, 0},
        {"name without NUL", [](RawBam& b) { b.header[b.nameAt + 2] = 'x'; return b.header; },
         false, -1, 32, 0},
        {"cut in l_ref", [](RawBam& b) { return b.header.substr(0, b.lRefAt + 2); }, false, -1, 64,
         0},
        {"valid", [](RawBam& b) { return b.header + b.record; }, false, 0, 0, 53},
        {"no records", [](RawBam& b) { return b.header; }, false, 0, 0, 0},
        {"cut in length word", [](RawBam& b) { return b.header + b.record.substr(0, 2); }, false, 0,
         64, -1},
        {"cut in fixed part", [](RawBam& b) { return b.header + b.record.substr(0, 20); }, false, 0,
         64, -1},
        {"cut in data", [](RawBam& b) { return b.header + b.record.substr(0, 40); }, false, 0, 64,
         -1},
        {"block_size too small", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kBlockSize, 20);
                                                 // 20 is less than the 32 bytes of the fixed part, so
                                                 // no record can have this size.
                                                 return b.header + b.record; }, false, 0, 64, -1},
        {"negative block_size", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kBlockSize, -5);
                                                return b.header + b.record; }, false, 0, 64, -1},
        {"huge block_size", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kBlockSize, 0x7FFFFFF0);
                                            return b.header + b.record; }, false, 0, 64, -1},
        {"l_qname 1", [](RawBam& b) { poke<uint32_t>(b.record, RawBam::kNameWord, 4680u << 16 | 1u);
                                      // A length of 1 leaves room for the NUL only. It gets the
                                      // code for empty names, not the one for corrupt data.
                                      return b.header + b.record; }, false, 0, 256, -1},
        {"l_qname 0", [](RawBam& b) { poke<uint32_t>(b.record, RawBam::kNameWord, 4680u << 16);
                                      return b.header + b.record; }, false, 0, 256, -1},
        {"name longer than block", [](RawBam& b) {
             poke<uint32_t>(b.record, RawBam::kNameWord, 4680u << 16 | 200u);
             // The block has 49 - 32 = 17 bytes after the fixed part, far fewer than the 200
             // claimed for the name.
             return b.header + b.record; }, false, 0, 64, -1},
        {"n_cigar beyond block", [](RawBam& b) { poke<uint32_t>(b.record, RawBam::kCigarWord, 1000u);
                                                 // 1000 operations of 4 bytes need 4000 bytes where
                                                 // only 17 are left.
                                                 return b.header + b.record; }, false, 0, 64, -1},
        {"negative l_qseq", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kLQseq, -4);
                                            return b.header + b.record; }, false, 0, 64, -1},
        {"l_qseq beyond block", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kLQseq, 1 << 20);
                                                // 1 << 20 bases would need 524288 bytes of sequence
                                                // and 1048576 of qualities, again more than the
                                                // block has.
                                                return b.header + b.record; }, false, 0, 64, -1},
        {"name without NUL in record", [](RawBam& b) { b.record[RawBam::kName + 2] = 'z';
                                                       // Byte 2 of the name is its NUL. The length still
                                                       // fits the block, so only a look at the byte itself
                                                       // can find this.
                                                       return b.header + b.record; }, false, 0, 64,
         -1},
        {"tid past the contigs", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kTid, 1);
                                                 // With one contig the only valid index is 0, so 1 is
                                                 // the smallest index out of bounds.
                                                 return b.header + b.record; }, false, 0, 128, -1},
        {"mtid is not checked", [](RawBam& b) { poke<int32_t>(b.record, RawBam::kMtid, 7);
                                                // The mate's contig index 7 does not exist either,
                                                // yet the record is read as usual and returns all 53
                                                // bytes.
                                                return b.header + b.record; }, false, 0, 0, 53},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawBam raw;
        std::string path = dir.file("c" + std::to_string(k++) + ".bam");
        if (c.raw)
            spit(path, c.bytes(raw));
        else
            writeBgzf(path, c.bytes(raw));
        BAMImpl h(path.c_str());
        // Opening is expected to succeed even for plain text or an empty file. The refusal comes
        // from readHeader.
        h.open("r");
        int hr = h.readHeader();
        EXPECT_EQ(hr, c.header);
        if (hr < 0) {
            EXPECT_EQ(h.errorCode(), c.code) << h.errorMessage();
            if (codeText(c.code)) {
                EXPECT_STREQ(h.errorMessage(), codeText(c.code));
            }
            // A refused header must not leave a partly filled one behind for callers to use.
            EXPECT_EQ(h.header(), nullptr);
            continue;
        }
        bam1_t* r = nullptr;
        EXPECT_EQ(h.readRecord(r), c.record);
        EXPECT_EQ(h.errorCode(), c.code) << h.errorMessage();
        if (codeText(c.code)) {
            EXPECT_STREQ(h.errorMessage(), codeText(c.code));
        }
        bam1_destroy(r);
    }
}

// Random damage to a valid file: every read either succeeds or fails with
// a code, never reads outside its buffers (run under the address sanitizer).
TEST_F(BamImplTest, RandomlyDamagedFilesFailCleanly)
{
    RawBam raw;
    std::string good = raw.header;
    for (int i = 0; i < 6; ++i)
        good += raw.record;
    // The fixed seed repeats the same damage on each run, so a trial number printed by a failure
    // can be looked into again.
    std::mt19937 rng(12345);
    std::vector<char> text(1 << 16);
    for (int trial = 0; trial < 400; ++trial) {
        std::string bytes = good;
        if (trial % 4 == 0) {
            // Every fourth trial cuts the file. The new length lies between 0 and one less than
            // the old, so at least one byte is lost and the file may end up empty.
            bytes.resize(rng() % bytes.size());
        } else {
            // Otherwise 1 to 4 bytes are overwritten. A new value may equal the old one or hit
            // harmless data, so a trial may well read without error.
            int n = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < n; ++k)
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
        }
        std::string path = dir.file("f.bam");
        // The damage is done before compression. The blocks themselves stay intact, so the bad
        // bytes reach the header and record parsing instead of being stopped by the block
        // checksum.
        writeBgzf(path, bytes);
        BAMImpl h(path.c_str());
        h.open("r");
        if (h.readHeader() < 0) {
            EXPECT_NE(h.errorCode(), 0u);
            continue;
        }
        bam1_t* r = nullptr;
        int n;
        while ((n = h.readRecord(r)) > 0) {
            // What a reader does with a record next must stay inside it.
            bam1_text(r, text.data(), text.size(), 2, h.header()->target_name,
                      h.header()->n_targets);
            // The result is ignored: the call matters for the memory it touches, as does the text
            // conversion above it.
            h.validRecord(r);
        }
        // Since damage need not be noticeable, the test cannot demand a failure. It demands
        // agreement: a negative result comes with a code, and a clean end with none.
        EXPECT_EQ(n < 0, h.errorCode() != 0) << "trial " << trial;
        bam1_destroy(r);
    }
}

// Blocks compressed on the pool: the same file as without it, and record
// positions counted in blocks become the real ones through the callback.
TEST_F(BamImplTest, ParallelCompressionWritesTheSameFile)
{
    REQUIRE_SAMTOOLS();
    std::string in = makeBam(dir, "in", randomSam(13, kContigs, 1500, 10), false);
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    // Collects record starts as logical positions and turns them into real ones as blocks are
    // finished. It relies on pending being in rising order and on blocks being reported in file
    // order.
    struct Positions {
        std::deque<int64_t> pending;
        std::vector<int64_t> real;
        static void onBlock(void* self, int64_t logicalEnd, int64_t realEnd)
        {
            auto* p = static_cast<Positions*>(self);
            // Takes the positions up to the end of this block and leaves later ones for the next
            // call. As earlier blocks have already removed theirs, the distance computed below
            // stays within one block.
            while (!p->pending.empty() && p->pending.front() <= logicalEnd) {
                // Both kinds of position count uncompressed bytes inside a block, so the distance
                // to the block's end is the same in both. With logicalEnd 5000, realEnd 90000 and
                // a record at 4900, the distance is 100 and the real position 89900.
                p->real.push_back(realEnd - (logicalEnd - p->pending.front()));
                p->pending.pop_front();
            }
        }
    };
    std::vector<int64_t> serialTells;
    Positions par;
    // The serial pass comes first and provides both the reference file and the real positions that
    // the callback's results are compared with.
    for (bool parallel : {false, true}) {
        BAMImpl src(in.c_str());
        src.open("r");
        ASSERT_EQ(src.readHeader(), 0);
        BAMImpl dst(dir.file(parallel ? "par.bam" : "ser.bam").c_str());
        dst.open("w");
        dst.setHeader(src.header());
        ASSERT_EQ(dst.writeHeader(), 0);
        // Switched on only after the header is written, so the callback's positions concern record
        // blocks.
        if (parallel)
            dst.setParallelFlush(&pool, &Positions::onBlock, &par, nullptr);
        bam1_t* r = nullptr;
        while (src.readRecord(r) > 0) {
            // Must come before the position is taken. If the record does not fit in the current
            // block, a new one is started here, and the position noted next is where the record
            // really begins.
            dst.reserve(r->data_len + 36);
            if (parallel)
                par.pending.push_back(dst.bgzfStream()->blockTell());
            else
                serialTells.push_back(dst.tell());
            ASSERT_GT(dst.writeRecord(r), 0);
        }
        bam1_destroy(r);
        // Closing finishes the last block, and with it the positions still pending. The file and
        // the collected positions are complete only after this.
        ASSERT_EQ(dst.close(), 0);
    }
    // The pool is stopped after the writer that used it is closed and destroyed, and before the
    // results are compared.
    pool.shutdown();
    EXPECT_EQ(slurp(dir.file("par.bam")), slurp(dir.file("ser.bam")));
    // Besides the values, this compares the number of positions, so a record that was never
    // resolved shows up too.
    EXPECT_EQ(par.real, serialTells);
    EXPECT_EQ(shell("samtools quickcheck " + testutil::quoted(dir.file("par.bam"))), 0);
}
