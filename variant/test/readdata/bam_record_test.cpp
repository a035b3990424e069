/*
 * Builds small records and headers from literal fields, runs one operation on each and checks the
 * result against values worked out by hand. Most tests get a record from makeRecord, add aux
 * fields with addAux, and read it back as text through the small helpers at the top. Tests that
 * need exact or damaged bytes call bam1_set themselves. The same rule is checked after many edits:
 * data_len must equal the sum of the block's parts. The tables hold one case per row, and the
 * row's text is printed on failure.
 */
#include "readdata/bam_record.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/bam_record_builder.h"
#include "readdata/quality_tags.h"

namespace {

std::string auxText(const bam1_t* b, const char* tag)
{
    const uint8_t* s = bam1_aux_find(b, tag);
    if (!s)
        return "<none>";
    char buf[256];
    bam1_aux_format(buf, sizeof buf, s - 2);
    return buf;
}

// Unlike bam1_aux_find, bam1_aux_list hands out the starts of the fields, so they go to the
// formatter unchanged. The order is that of the block, which lets tests check that an edit kept
// the fields in place.
std::vector<std::string> auxTexts(const bam1_t* b)
{
    std::vector<const uint8_t*> fields;
    bam1_aux_list(b, fields);
    std::vector<std::string> out;
    for (const uint8_t* f : fields) {
        char buf[256];
        bam1_aux_format(buf, sizeof buf, f);
        out.push_back(buf);
    }
    return out;
}

// The block is name with NUL, four bytes per CIGAR word, two bases per byte rounded up, one
// quality per base, then aux. An edit that changes one part must change data_len by the same
// amount, or this sum no longer matches.
int expectedDataLen(const bam1_t* b)
{
    const bam1_core_t& c = b->core;
    return c.l_qname + 4 * c.n_cigar + (c.l_qseq + 1) / 2 + c.l_qseq + b->l_aux;
}

// v & (v - 1) clears the lowest set bit, so a power of two leaves nothing: 32 & 31 is 0, while 26
// & 25 is 24. The first test keeps out zero, which would otherwise pass.
bool isPow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// ---- packing -------------------------------------------------------------

TEST(BamRecordSet, FillsCoreAndBlockInFileOrder)
{
    // A CIGAR word holds the length above the four op bits, so 2S is 2 << 4 | 4 = 0x24 and 3M is 3
    // << 4 | 0 = 0x30.
    const uint32_t cigar[] = {bam_cigar_gen(2, BAM_CSOFT_CLIP), bam_cigar_gen(3, BAM_CMATCH)};
    const uint8_t qual[] = {10, 20, 30, 40, 50};
    // One raw aux field: two tag letters, the type and a one-byte value, four bytes in all.
    const uint8_t aux[] = {'X', 'A', 'A', 'q'};
    BamPtr b(bam1_init());
    b->end = 1234;  // bam1_set leaves the cache alone
    // The name length is passed without the NUL, 5 here, and stored with it, so l_qname below is
    // 6.
    ASSERT_EQ(bam1_set(b.get(), "read1", 5, 0x63, 2, 1000, 1003, 37, 2, cigar, 3, 2000, 777, 5,
                       "ACGTN", qual, 4, aux),
              0);
    const bam1_core_t& c = b->core;
    EXPECT_EQ(c.tid, 2);
    EXPECT_EQ(c.pos, 1000);
    EXPECT_EQ(c.flag, 0x63);
    EXPECT_EQ(c.mapq, 37);
    EXPECT_EQ(c.l_qname, 6);
    EXPECT_EQ(c.n_cigar, 2);
    EXPECT_EQ(c.l_qseq, 5);
    EXPECT_EQ(c.mtid, 3);
    EXPECT_EQ(c.mpos, 2000);
    EXPECT_EQ(c.isize, 777);
    EXPECT_EQ(c.bin, 4681);  // [1000, 1003) lies in the first 16k bin
    EXPECT_EQ(b->end, 1234);
    EXPECT_EQ(b->l_aux, 4);
    // Name 6, two CIGAR words 8, five bases 3, qualities 5 and aux 4 make 26 bytes. The capacity
    // is a power of two, so it must be at least 32.
    EXPECT_EQ(b->data_len, 6 + 8 + 3 + 5 + 4);
    EXPECT_EQ(b->data_len, expectedDataLen(b.get()));
    EXPECT_TRUE(isPow2(b->m_data));
    EXPECT_GE(b->m_data, b->data_len);

    EXPECT_STREQ(bam1_qname(b.get()), "read1");
    EXPECT_EQ(cigarString(b.get()), "2S3M");
    const uint8_t* seq = bam1_seq(b.get());
    // The first base of a pair sits in the high nibble. A, C, G and T are the single bits 1, 2, 4
    // and 8, and N is all four, 15.
    EXPECT_EQ(seq[0], 0x12);  // A C
    EXPECT_EQ(seq[1], 0x48);  // G T
    EXPECT_EQ(seq[2], 0xf0);  // N, odd length leaves the low nibble 0
    EXPECT_EQ(0, std::memcmp(bam1_qual(b.get()), qual, 5));
    EXPECT_EQ(auxText(b.get(), "XA"), "XA:A:q");
}

TEST(BamRecordSet, NoQualitiesFillsFF)
{
    BamPtr b = makeRecord({.cigar = "4M", .seq = "ACGT", .qual = "*"});
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bam1_qual(b.get())[i], 0xff);
}

TEST(BamRecordSet, BinFollowsTheSpan)
{
    // The bin is the smallest one that holds both the first and the last base, end - 1. For 16383
    // to 16385 those are 16383 and 16384: shifted by 14 they give 0 and 1, shifted by 17 both give
    // 0, so the bin is 585 + 0. The unplaced case shifts -1, which stays -1, and 4681 - 1 is 4680.
    struct Case {
        int32_t pos, end;
        uint16_t bin;
    } cases[] = {
        {0, 1, 4681},
        {16383, 16384, 4681},
        {16383, 16385, 585},         // crosses a 16k boundary
        {131071, 131073, 73},        // crosses a 128k boundary
        {1 << 26, (1 << 26) + 1, 4681 + (1 << 12)},
        {0, (1 << 26) + 1, 0},
        {-1, 0, 4680},               // unplaced: [-1, 0)
    };
    for (const Case& k : cases) {
        BamPtr b(bam1_init());
        // Null pointers go with zero counts here: no CIGAR, no bases and no aux.
        ASSERT_EQ(bam1_set(b.get(), "r", 1, 0, 0, k.pos, k.end, 0, 0, nullptr, -1, -1, 0, 0, "",
                           nullptr, 0, nullptr),
                  0);
        EXPECT_EQ(b->core.bin, k.bin) << k.pos << "-" << k.end;
    }
}

// The stored length includes the NUL and has one byte: 254 + 1 = 255 still fits, 255 + 1 = 256
// does not and gives -1.
TEST(BamRecordSet, RejectsNamesThatDoNotFitTheLengthByte)
{
    BamPtr b(bam1_init());
    const std::string ok(254, 'n'), tooLong(255, 'n');
    EXPECT_EQ(bam1_set(b.get(), ok.c_str(), 254, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "",
                       nullptr, 0, nullptr),
              0);
    EXPECT_EQ(b->core.l_qname, 255);
    EXPECT_EQ(bam1_set(b.get(), tooLong.c_str(), 255, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "",
                       nullptr, 0, nullptr),
              -1);
}

// The second record needs 2 + 0 + 1 + 2 = 5 bytes, far less than the first one left behind, so
// neither the pointer nor the capacity may change.
TEST(BamRecordSet, ReusesALargeEnoughBlock)
{
    BamPtr b = makeRecord({.cigar = "20M", .seq = std::string(20, 'A'), .qual = std::string(20, 'I')});
    uint8_t* data = b->data;
    const int32_t m = b->m_data;
    ASSERT_EQ(bam1_set(b.get(), "x", 1, 0, 0, 0, 2, 0, 0, nullptr, -1, -1, 0, 2, "AC", nullptr, 0,
                       nullptr),
              0);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->m_data, m);
}

TEST(BamRecordSeq, PackAndUnpackBothDirections)
{
    // A letter's place in this string is its 4-bit code, which is why the first loop expects code
    // i at base i. The complement string holds the partner of each letter at the same place: M at
    // 3 is A or C, and its partner K is G or T.
    const std::string letters = "=ACMGRSVTWYHKDBN";
    const std::string lower = "=acmgrsvtwyhkdbn";
    const std::string complement = "=TGKCYSBAWRDMHVN";
    std::vector<uint8_t> packed(8);
    std::string out(16, '?');

    bam1_pack_seq(16, packed.data(), letters.c_str(), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(bam1_seqi(packed.data(), i), i);
    bam1_unpack_seq(16, packed.data(), out.data(), 0);
    EXPECT_EQ(out, letters);

    bam1_pack_seq(16, packed.data(), lower.c_str(), 0);
    bam1_unpack_seq(16, packed.data(), out.data(), 0);
    EXPECT_EQ(out, letters);

    // Reverse packing stores the reverse complement; reverse unpacking undoes it.
    bam1_pack_seq(16, packed.data(), letters.c_str(), 1);
    bam1_unpack_seq(16, packed.data(), out.data(), 0);
    EXPECT_EQ(out, std::string(complement.rbegin(), complement.rend()));
    bam1_unpack_seq(16, packed.data(), out.data(), 1);
    EXPECT_EQ(out, letters);

    // Unknown letters become N.
    bam1_pack_seq(3, packed.data(), "X.a", 0);
    EXPECT_EQ(bam1_seqi(packed.data(), 0), 15);
    EXPECT_EQ(bam1_seqi(packed.data(), 1), 15);
    EXPECT_EQ(bam1_seqi(packed.data(), 2), 1);
}

// The packed bytes hold ACG, whose reverse complement is CGT. Reversing must start from the third
// base, in the high nibble of the second byte, and not from the unused low nibble behind it.
TEST(BamRecordSeq, OddLengthUsesHighNibbleOfLastByte)
{
    const uint8_t packed[] = {0x12, 0x40};  // A C G
    std::string out(3, '?');
    bam1_unpack_seq(3, packed, out.data(), 0);
    EXPECT_EQ(out, "ACG");
    bam1_unpack_seq(3, packed, out.data(), 1);
    EXPECT_EQ(out, "CGT");
    // Filled with ones so that a low nibble left untouched by packing would show: the last byte
    // must come out as 0x40, not 0x4f.
    uint8_t buf[2] = {0xff, 0xff};
    bam1_pack_seq(3, buf, "ACG", 0);
    EXPECT_EQ(buf[1], 0x40);
    bam1_pack_seq(3, buf, "CGT", 1);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x40);
}

// ---- aux fields ----------------------------------------------------------

TEST(BamRecordAux, AppendFindAndRead)
{
    BamPtr b = makeRecord({.cigar = "4M", .seq = "ACGT", .qual = "IIII"});
    for (const char* f : {"XA:A:z", "Xc:i:-5", "XC:i:200", "Xs:i:-300", "XS:i:60000",
                          "Xi:i:-70000", "XI:i:70000", "Xf:f:1.5", "XZ:Z:hello", "XH:H:1AE3",
                          "XB:B:s,1,-2,3"})
        addAux(b.get(), f);
    // The double is appended as raw bytes, since SAM text has no 'd' type that addAux could be
    // given.
    const double dv = 2.25;
    ASSERT_EQ(bam1_aux_append(b.get(), "Xd", 'd', 8, reinterpret_cast<const uint8_t*>(&dv)), 0);
    addAux(b.get(), "ZZ:Z:last");
    EXPECT_EQ(b->data_len, expectedDataLen(b.get()));
    EXPECT_TRUE(isPow2(b->m_data));

    // The pointer from bam1_aux_find goes straight into a getter, which reads the type byte first
    // and then the value. The integers need different widths: 200 is past int8_t, 60000 past
    // int16_t and 70000 past uint16_t, so a getter that assumed one width or sign would return
    // another number.
    EXPECT_EQ(bam1_aux2A(bam1_aux_find(b.get(), "XA")), 'z');
    EXPECT_EQ(bam1_aux2i(bam1_aux_find(b.get(), "Xc")), -5);
    EXPECT_EQ(bam1_aux2i(bam1_aux_find(b.get(), "XC")), 200);
    EXPECT_EQ(bam1_aux2i(bam1_aux_find(b.get(), "Xs")), -300);
    EXPECT_EQ(bam1_aux2i(bam1_aux_find(b.get(), "XS")), 60000);
    EXPECT_EQ(bam1_aux2i(bam1_aux_find(b.get(), "Xi")), -70000);
    EXPECT_EQ(bam1_aux2i(bam1_aux_find(b.get(), "XI")), 70000);
    EXPECT_EQ(bam1_aux2f(bam1_aux_find(b.get(), "Xf")), 1.5f);
    EXPECT_EQ(bam1_aux2d(bam1_aux_find(b.get(), "Xd")), 2.25);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(b.get(), "XZ")), "hello");
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(b.get(), "XH")), "1AE3");
    // A field behind an array and a double is still found.
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(b.get(), "ZZ")), "last");
    EXPECT_EQ(bam1_aux_find(b.get(), "NO"), nullptr);

    // Getters of the wrong type give 0 / null.
    const uint8_t* z = bam1_aux_find(b.get(), "XZ");
    EXPECT_EQ(bam1_aux2i(z), 0);
    EXPECT_EQ(bam1_aux2f(z), 0.0f);
    EXPECT_EQ(bam1_aux2A(z), 0);
    EXPECT_EQ(bam1_aux2Z(bam1_aux_find(b.get(), "XA")), nullptr);
    EXPECT_EQ(bam1_aux2i(nullptr), 0);

    // The dump prints the integers as type i whatever their stored width, floats and doubles with
    // six decimals, and an array as a lone "-". The order is the order of the appends.
    EXPECT_EQ(auxTexts(b.get()),
              (std::vector<std::string>{"XA:A:z", "Xc:i:-5", "XC:i:200", "Xs:i:-300",
                                        "XS:i:60000", "Xi:i:-70000", "XI:i:70000",
                                        "Xf:f:1.500000", "XZ:Z:hello", "XH:H:1AE3", "XB:B:-",
                                        "Xd:d:2.250000", "ZZ:Z:last"}));
}

TEST(BamRecordAux, UpdateKeepsPlaceAndMovesLaterFields)
{
    BamPtr b = makeRecord({.cigar = "4M", .seq = "ACGT", .qual = "IIII"});
    addAux(b.get(), "RG:Z:g1");
    addAux(b.get(), "XZ:Z:ab");
    addAux(b.get(), "NM:i:3");
    const int32_t len0 = b->data_len, aux0 = b->l_aux;

    const std::string longer = "abcdefghij";
    // The value's size counts the NUL. The old value "ab" took 3 bytes and the new one takes 11,
    // so both lengths grow by 8.
    ASSERT_EQ(bam1_aux_update(b.get(), "XZ", 'Z', static_cast<int>(longer.size() + 1),
                              reinterpret_cast<const uint8_t*>(longer.c_str())),
              0);
    EXPECT_EQ(b->data_len, len0 + 8);
    EXPECT_EQ(b->l_aux, aux0 + 8);
    EXPECT_EQ(auxTexts(b.get()), (std::vector<std::string>{"RG:Z:g1", "XZ:Z:abcdefghij", "NM:i:3"}));

    // Shorter, and with another type.
    const uint8_t one = 7;
    ASSERT_EQ(bam1_aux_update(b.get(), "XZ", 'C', 1, &one), 0);
    // The three bytes of "ab" and its NUL became one byte, so the record is 2 shorter than at the
    // start. The comparison is with len0, not with the longer state in between.
    EXPECT_EQ(b->data_len, len0 - 2);
    EXPECT_EQ(auxTexts(b.get()), (std::vector<std::string>{"RG:Z:g1", "XZ:i:7", "NM:i:3"}));

    // Absent: appended.
    ASSERT_EQ(bam1_aux_update(b.get(), "XN", 'A', 1, reinterpret_cast<const uint8_t*>("n")), 0);
    EXPECT_EQ(auxTexts(b.get()),
              (std::vector<std::string>{"RG:Z:g1", "XZ:i:7", "NM:i:3", "XN:A:n"}));
    EXPECT_EQ(b->data_len, expectedDataLen(b.get()));
}

TEST(BamRecordAux, DeleteAndStripPG)
{
    BamPtr b = makeRecord({.cigar = "4M", .seq = "ACGT", .qual = "IIII"});
    for (const char* f : {"PG:Z:bwa", "XB:B:i,1,2,3", "RG:Z:g1", "PG:Z:second"})
        addAux(b.get(), f);
    // bam1_aux_del takes the pointer as bam1_aux_find returns it, at the type byte. The array in
    // the middle must go with its element type, its count and its three values for RG to be found
    // behind it.
    ASSERT_EQ(bam1_aux_del(b.get(), bam1_aux_find(b.get(), "XB")), 0);
    EXPECT_EQ(auxTexts(b.get()), (std::vector<std::string>{"PG:Z:bwa", "RG:Z:g1", "PG:Z:second"}));
    // Each call removes the first PG field and no more, so the second one survives here.
    bam1_strip_pg(b.get());
    EXPECT_EQ(auxTexts(b.get()), (std::vector<std::string>{"RG:Z:g1", "PG:Z:second"}));
    EXPECT_EQ(b->data_len, expectedDataLen(b.get()));
    bam1_strip_pg(b.get());
    // No PG field is left at this point; the call must change nothing.
    bam1_strip_pg(b.get());
    EXPECT_EQ(auxTexts(b.get()), (std::vector<std::string>{"RG:Z:g1"}));
}

TEST(BamRecordAux, WalksStopAtTheRecordEnd)
{
    // Fields whose values would run past data_len are not found, and lookups
    // never read behind the block.
    struct Case {
        const char* what;
        // Raw field bytes that go into the block as they are. In the array case the count ff ff 00
        // 00 says 65535 four-byte integers, but a single one follows.
        std::vector<uint8_t> aux;
    } cases[] = {
        {"text without NUL", {'X', 'Z', 'Z', 'a', 'b'}},
        {"int cut short", {'X', 'Z', 'i', 1, 2}},
        {"array count too large", {'X', 'Z', 'B', 'i', 0xff, 0xff, 0, 0, 1, 0, 0, 0}},
        {"half a tag", {'X'}},
    };
    for (const Case& k : cases) {
        // bam1_set accepts the aux bytes without a look at their structure, so the damaged field
        // does get into the record and it is the walk that has to stop.
        BamPtr b(bam1_init());
        ASSERT_EQ(bam1_set(b.get(), "r", 1, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr,
                           static_cast<int>(k.aux.size()), k.aux.data()),
                  0);
        // A first good field stays visible in front of the damaged one.
        BamPtr g(bam1_init());
        std::vector<uint8_t> withGood = {'R', 'G', 'Z', 'g', 0};
        withGood.insert(withGood.end(), k.aux.begin(), k.aux.end());
        ASSERT_EQ(bam1_set(g.get(), "r", 1, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr,
                           static_cast<int>(withGood.size()), withGood.data()),
                  0);
        EXPECT_EQ(bam1_aux_find(b.get(), "XZ"), nullptr) << k.what;
        EXPECT_EQ(bam1_aux_find(g.get(), "XZ"), nullptr) << k.what;
        EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(g.get(), "RG")), "g") << k.what;
        std::vector<const uint8_t*> list;
        bam1_aux_list(g.get(), list);
        // The list ends in front of the damaged field, so RG is its one entry.
        EXPECT_EQ(list.size(), 1u) << k.what;
    }
}

TEST(BamRecordAux, CompareByValueClass)
{
    BamPtr b = makeRecord({.cigar = "1M", .seq = "A", .qual = "I"});
    for (const char* f : {"i1:i:5", "i2:i:300", "i3:i:5", "f1:f:1.0", "f2:f:2.0", "A1:A:a",
                          "A2:A:b", "Z1:Z:abc", "Z2:Z:abd", "B1:B:c,1", "B2:B:c,2"})
        addAux(b.get(), f);
    // Looks the field up by tag. The record must not be edited while such pointers are in use, as
    // an edit can move the block.
    auto f = [&](const char* t) { return bam1_aux_find(b.get(), t); };
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"i1", "i3", 0},  {"i1", "i2", -1}, {"i2", "i1", 1},     // integers of different widths
        {"f1", "f2", 0},                                         // floats compare equal
        {"A1", "A2", -1}, {"Z1", "Z2", -1}, {"Z2", "Z2", 0},
        {"B1", "B2", 0},                                         // arrays compare equal
        {"i1", "f1", -1}, {"f1", "A1", -1}, {"A1", "Z1", -1},    // class order
        {"B1", "i1", -1},
    };
    for (const Case& k : cases) {
        const int r = bam1_aux_compare(f(k.a), f(k.b));
        // Reduces the result to -1, 0 or 1, because the sign is what counts and not the size.
        // Together the rows give the class order: arrays, integers, floats, characters, text.
        EXPECT_EQ((r > 0) - (r < 0), k.sign) << k.a << " vs " << k.b;
    }
    // A missing field sorts before a present one, and two missing fields are equal.
    EXPECT_EQ(bam1_aux_compare(nullptr, nullptr), 0);
    EXPECT_LT(bam1_aux_compare(nullptr, f("i1")), 0);
    EXPECT_GT(bam1_aux_compare(f("i1"), nullptr), 0);
}

TEST(BamRecordAux, FormatIsBoundedAndUnboundedAgree)
{
    BamPtr b = makeRecord({.cigar = "1M", .seq = "A", .qual = "I"});
    addAux(b.get(), "XZ:Z:abcdefgh");
    const uint8_t* field = bam1_aux_find(b.get(), "XZ") - 2;
    char small[8];
    // The return value is the length of the full text, 13, even when it was cut. The buffer of 8
    // gets seven characters and the NUL.
    EXPECT_EQ(bam1_aux_format(small, sizeof small, field), 13);
    EXPECT_STREQ(small, "XZ:Z:ab");
    char big[64];
    EXPECT_EQ(bam1_aux_sprint(big, field), 13);
    EXPECT_STREQ(big, "XZ:Z:abcdefgh");

    // A type byte the formatter does not know gives length 0 in both versions.
    const uint8_t unknown[] = {'X', 'Q', 'q', 0};
    EXPECT_EQ(bam1_aux_format(big, sizeof big, unknown), 0);
    EXPECT_EQ(bam1_aux_sprint(big, unknown), 0);
}

TEST(BamRecordAux, TrimBIBD)
{
    // front and back are the characters cut from each end of a ten-letter value. With 2 and 3 the
    // characters 2 to 6 stay; with 6 and 6 the cuts overlap and the value becomes empty, but its
    // field stays.
    struct Case {
        int front, back;
        std::string bi;
    } cases[] = {{2, 3, "23456"}, {6, 6, ""}, {0, 0, "0123456789"}, {0, 10, ""}, {9, 0, "9"}};
    for (const Case& k : cases) {
        BamPtr b = makeRecord({.cigar = "1M", .seq = "A", .qual = "I"});
        addAux(b.get(), "RG:Z:g");
        addAux(b.get(), "BI:Z:0123456789");
        addAux(b.get(), "NM:i:1");
        addAux(b.get(), "BD:Z:abcdefghij");
        int outSize = -1;
        // When there is something to trim, the result is a new block that the caller must free and
        // the input is left as it was. The new size comes back through outSize.
        uint8_t* out = bam1_aux_trim_bibd(bam1_aux(b.get()), b->l_aux, &outSize, k.front, k.back);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out, bam1_aux(b.get()));
        BamPtr t(bam1_init());
        // The trimmed bytes are put into a record of their own so that auxTexts can walk them.
        ASSERT_EQ(bam1_set(t.get(), "r", 1, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr,
                           outSize, out),
                  0);
        std::free(out);
        // The same cut applied to the BD text. The start is capped at 10, the largest one substr
        // accepts for ten letters, and the length is that of the expected BI value.
        const std::string bd = std::string("abcdefghij").substr(
            static_cast<size_t>(std::min(k.front, 10)), k.bi.size());
        EXPECT_EQ(auxTexts(t.get()), (std::vector<std::string>{"RG:Z:g", "BI:Z:" + k.bi, "NM:i:1",
                                                               "BD:Z:" + bd}))
            << k.front << "/" << k.back;
        // BI and BD each lose the same number of bytes: for 2 and 3 that is 5 each, so the block
        // shrinks by 10.
        EXPECT_EQ(outSize, b->l_aux - 2 * static_cast<int>(10 - k.bi.size()));
    }

    BamPtr plain = makeRecord({.cigar = "1M", .seq = "A", .qual = "I"});
    addAux(plain.get(), "RG:Z:g");
    int outSize = -1;
    // With neither BI nor BD present the input pointer itself comes back and outSize is not
    // written. A caller must compare the pointers before it frees the result or reads the size.
    EXPECT_EQ(bam1_aux_trim_bibd(bam1_aux(plain.get()), plain->l_aux, &outSize, 1, 1),
              bam1_aux(plain.get()));
    EXPECT_EQ(outSize, -1);
}

// ---- CIGAR ---------------------------------------------------------------

TEST(BamRecordCigar, RefEnd)
{
    struct Case {
        std::string cigar;
        // In 5M3N5M6B2M1B1M the end is first 113. Six bases back cross the last 5M, the 3N and one
        // more M, giving 104; then 2M, one back and 1M give 106.
        int32_t end;
    } cases[] = {
        {"*", 100},
        {"10M", 110},
        {"5S10M3D2I4M5H", 117},
        {"3M2N4M", 109},
        {"4=1X", 105},
        {"10M5B10M", 115},
        {"10M2B", 110},            // trailing B ignored
        {"5B10M", 110},            // leading B: counted from pos
        {"10M20B5M", 105},         // B past the first op: back to pos
        {"4M2D4M3B2M", 109},
        {"4M2I1M4B2M", 105},       // steps back over I without reference
        // Several B ops: each walks back over the ops before it as written.
        {"10M5B10M5B3M", 113},
        {"4M2I1M4B2M3B1M", 103},
        {"2M1D2M3B0M2B4M", 103},
        {"3M2B0B1M", 102},
        {"5M3N5M6B2M1B1M", 106},
    };
    for (const Case& k : cases) {
        BamPtr b = makeRecord({.pos = 100, .cigar = k.cigar});
        EXPECT_EQ(bam1_ref_end(b.get(), bam1_cigar(b.get())), k.end) << k.cigar;
    }
}

// A position read from a file may be near the largest: the end stops there
// instead of wrapping round to a negative one.
TEST(BamRecordCigar, RefEndStopsAtTheLargestPosition)
{
    // The first row lands exactly on the largest value and the second would pass it by one.
    // 268435455 is the longest op a CIGAR word can hold, as the length has 28 bits.
    struct Case {
        int32_t pos;
        std::string cigar;
        int32_t end;
    } cases[] = {
        {INT32_MAX - 10, "10M", INT32_MAX},
        {INT32_MAX - 10, "11M", INT32_MAX},
        {INT32_MAX - 5, "10M", INT32_MAX},
        {INT32_MAX, "268435455M268435455N", INT32_MAX},
        {INT32_MAX, "*", INT32_MAX},
    };
    for (const Case& k : cases) {
        BamPtr b = makeRecord({.pos = k.pos, .cigar = k.cigar});
        // bam1_calc_end is used here, not bam1_ref_end. Without a CIGAR it gives pos + 1, so the
        // "*" row has to be capped too.
        EXPECT_EQ(bam1_calc_end(b.get()), k.end) << k.pos << " " << k.cigar;
    }
}

TEST(BamRecordCigar, RefEndOfManyBackOps)
{
    // Every B op here walks back past the first op; the end falls back to
    // pos and the last M adds one.
    const int m = 32767;
    // Each B op has length 2^27, so sixteen of them already sum to 2^31. Back steps added up in 32
    // bits would overflow long before the last op.
    std::string cigar;
    for (int k = 0; k < m; ++k)
        cigar += "1M";
    for (int k = 0; k < m; ++k)
        cigar += "134217728B";
    cigar += "1M";
    BamPtr b = makeRecord({.pos = 100, .cigar = cigar});
    // The ops number 65535, the largest count that n_cigar can hold in 16 bits.
    ASSERT_EQ(b->core.n_cigar, 2 * m + 1);
    EXPECT_EQ(bam1_ref_end(b.get(), bam1_cigar(b.get())), 101);
}

// S, M, I, = and X use up read bases; M, D, N, = and X use up reference. Both sums are 12 here,
// but from different ops. H and P count in neither.
TEST(BamRecordCigar, QueryAndReferenceLengths)
{
    BamPtr b = makeRecord({.cigar = "2H3S4M1I2D3N2=1X5P1S"});
    EXPECT_EQ(bam1_cigar_qlen(b.get(), bam1_cigar(b.get())), 3 + 4 + 1 + 2 + 1 + 1);
    EXPECT_EQ(bam1_cigar_rlen(b.get(), bam1_cigar(b.get())), 4 + 2 + 3 + 2 + 1);
}

TEST(BamRecordCigar, CheckBits)
{
    // The rows show the bits: 1 for a read length that does not fit the CIGAR, 2 for ops in a bad
    // order or place, 4 for an N op and 8 when no op aligns to the reference. They add up: 10S
    // over 9 bases gives 1 | 2 | 8 = 11.
    struct Case {
        std::string cigar;
        int l_qseq;
        int bits;
    } cases[] = {
        {"10M", 10, 0},
        {"10M", 9, 1},
        {"5M3N5M", 10, 4},
        {"10S", 10, 2 | 8},
        {"10S", 9, 1 | 2 | 8},
        {"5M2I3D5M", 12, 2},       // D right after I
        {"5S5M5S5M", 20, 2},       // S in the middle
        {"5H5M", 5, 0},
        {"5M5H5M", 10, 2},         // H in the middle
        {"*", 0, 2 | 8},
        {"*", 5, 1 | 2 | 8},
        {"0M", 0, 2 | 8},          // empty op, no reference
        {"2D5M", 5, 2},            // leading D
        {"1P5M", 5, 0},            // leading P before an aligned op
        {"1P5S", 5, 2 | 2 | 8},
        {"5M1P", 5, 2},            // trailing P
        {"5M1P5S", 10, 2},
        {"5H5S5M", 10, 0},
        {"5M5S5H", 10, 0},
        {"5M2D5S", 10, 2},         // D before a clip
        {"5M1D", 5, 2},            // trailing D
        {"5S2D5M", 10, 2},         // D after a clip
        {"5M2I3I5M", 15, 2},       // I after I
        {"5M1X1=3M", 10, 0},
        {"3M2B3M", 6, 0},
    };
    for (const Case& k : cases) {
        RecordFields s{.cigar = k.cigar, .seq = std::string(static_cast<size_t>(k.l_qseq), 'A')};
        BamPtr b = makeRecord(s);
        EXPECT_EQ(bam1_check_cigar(b.get(), bam1_cigar(b.get())), k.bits)
            << k.cigar << " l_qseq " << k.l_qseq;
    }

    // An op code above 9 is flagged once and otherwise ignored.
    BamPtr b = makeRecord({.cigar = "10M", .seq = std::string(10, 'A')});
    // The second word has op code 11. The read has ten bases, as 10M asks for, so the length
    // itself fits and the expected bit 1 comes from the unknown op.
    const uint32_t words[] = {bam_cigar_gen(10, BAM_CMATCH), bam_cigar_gen(3, 11)};
    ASSERT_EQ(bam1_set(b.get(), "r", 1, 0, 0, 0, 10, 0, 2, words, -1, -1, 0, 10,
                       std::string(10, 'A').c_str(), nullptr, 0, nullptr),
              0);
    EXPECT_EQ(bam1_check_cigar(b.get(), bam1_cigar(b.get())), 1);
}

TEST(BamRecordCigar, ReadMarks)
{
    const std::string ten(10, 'A');
    // Each mark has a bit: 0x01 mapped mate on another contig, 0x02 malformed record, 0x04 mapping
    // quality 255, 0x08 mapping quality 0, 0x10 bad CIGAR, 0x20 N op, 0x40 no aligned reference. A
    // mapped read without a CIGAR gets 0x10 | 0x40 = 0x50. The mate mark needs the paired flag,
    // and the CIGAR marks need a mapped read.
    struct Case {
        const char* what;
        RecordFields fields;
        uint8_t marks;
    } cases[] = {
        {"clean, mapq 0", {.mapq = 0, .cigar = "10M", .seq = ten}, 0x08},
        {"clean", {.mapq = 30, .cigar = "10M", .seq = ten}, 0x00},
        {"mate on other contig",
         {.flag = BAM_FPAIRED, .tid = 0, .mapq = 30, .cigar = "10M", .mtid = 1, .seq = ten}, 0x01},
        {"unmapped mate elsewhere",
         {.flag = BAM_FPAIRED | BAM_FMUNMAP, .tid = 0, .mapq = 30, .cigar = "10M", .mtid = -1,
          .seq = ten},
         0x00},
        {"unpaired, mate field differs",
         {.tid = 0, .mapq = 30, .cigar = "10M", .mtid = 1, .seq = ten}, 0x00},
        {"unmapped, no bases", {.flag = BAM_FUNMAP, .mapq = 30}, 0x02},
        {"unmapped, bad CIGAR not checked",
         {.flag = BAM_FUNMAP, .mapq = 30, .cigar = "5M3N", .seq = ten}, 0x00},
        {"mapped at -1", {.pos = -1, .mapq = 30, .cigar = "10M", .seq = ten}, 0x02},
        {"length mismatch", {.mapq = 30, .cigar = "9M", .seq = ten}, 0x02},
        {"no mapq", {.mapq = 255, .cigar = "10M", .seq = ten}, 0x04},
        {"N op", {.mapq = 30, .cigar = "5M3N5M", .seq = ten}, 0x20},
        {"bad CIGAR", {.mapq = 30, .cigar = "5M5H5M", .seq = ten}, 0x10},
        // Without a CIGAR the length mismatch does not count as malformed.
        {"mapped, no CIGAR", {.mapq = 30, .seq = ten}, 0x10 | 0x40},
        {"clips only", {.mapq = 30, .cigar = "10S", .seq = ten}, 0x10 | 0x40},
    };
    for (const Case& k : cases) {
        BamPtr b = makeRecord(k.fields);
        EXPECT_EQ(bam1_read_marks(b.get()), k.marks) << k.what;
    }
}

// ---- mates ---------------------------------------------------------------

TEST(BamRecordMates, CalcIsize)
{
    // The size runs between the 5' ends, which is pos for a forward read and end - 1 for a reverse
    // one, with one added away from zero. The first row has 100 and 249, so 149 + 1 = 150; two
    // forward reads at 100 and 120 give 20 + 1 = 21. Equal 5' ends give 0, as do different contigs
    // or an unmapped side.
    struct Case {
        int32_t tid, flag, pos, end, mtid, mflag, mpos, mend, isize;
    } cases[] = {
        {0, 0, 100, 150, 0, 0x10, 200, 250, 150},
        {0, 0x10, 200, 250, 0, 0, 100, 150, -150},
        {0, 0, 100, 150, 1, 0x10, 200, 250, 0},     // other contig
        {0, 0x4, 100, 150, 0, 0x10, 200, 250, 0},   // unmapped read
        {0, 0, 100, 150, 0, 0x14, 200, 250, 0},     // unmapped mate
        {0, 0, 100, 150, 0, 0, 100, 150, 0},        // same 5' end
        {0, 0, 100, 150, 0, 0, 120, 170, 21},       // both forward
        {0, 0x10, 100, 150, 0, 0x10, 120, 170, 21}, // both reverse
    };
    for (const Case& k : cases)
        EXPECT_EQ(bam1_calc_isize(k.tid, static_cast<uint32_t>(k.flag), k.pos, k.end, k.mtid,
                                  static_cast<uint32_t>(k.mflag), k.mpos, k.mend),
                  k.isize)
            << k.pos << "/" << k.mpos;
}

TEST(BamRecordMates, CalcTlenUsesTheAlignmentEnds)
{
    BamPtr a = makeRecord({.flag = 0x41, .pos = 100, .cigar = "50M"});
    // 20M5D30M covers 55 reference bases, so this reverse read ends at 255 and the size is 255 -
    // 100 = 155. Counting read bases alone would give 150.
    BamPtr b = makeRecord({.flag = 0x91, .pos = 200, .cigar = "20M5D30M"});
    EXPECT_EQ(bam1_calc_tlen(a.get(), b.get()), 155);
    EXPECT_EQ(bam1_calc_tlen(b.get(), a.get()), -155);
    // Without a CIGAR the end is pos + 1.
    BamPtr c = makeRecord({.flag = 0x91, .pos = 200});
    // The mate ends at 201, hence 201 - 100 = 101.
    EXPECT_EQ(bam1_calc_tlen(a.get(), c.get()), 101);
}

TEST(BamRecordMates, SyncMateFlags)
{
    // Unmapped 0x4 in one read must show as 0x8 in the other, and reverse 0x10 as 0x20. Old mate
    // bits are dropped first, so 0x8 and 0x8 both become 0. With 0x14 on both sides each gains
    // 0x28 and ends as 0x3c.
    struct Case {
        uint16_t a, b, wantA, wantB;
    } cases[] = {
        {0x4, 0x0, 0x4, 0x8},
        {0x0, 0x4, 0x8, 0x4},
        {0x8, 0x8, 0x0, 0x0},
        {0x10, 0x0, 0x10, 0x20},
        {0x20, 0x20, 0x0, 0x0},
        {0x14, 0x14, 0x3c, 0x3c},
        {0x3c, 0x3c, 0x3c, 0x3c},
        {0x41, 0x81, 0x41, 0x81},
    };
    for (const Case& k : cases) {
        uint16_t a = k.a, b = k.b;
        // Both flags are changed through the pointers, so each side must be derived from the
        // other's own bits and not from its mate bits, which may be stale.
        bam1_sync_mate_flags(&a, &b);
        EXPECT_EQ(a, k.wantA) << std::hex << k.a << "/" << k.b;
        EXPECT_EQ(b, k.wantB) << std::hex << k.a << "/" << k.b;
    }
}

// ---- comparison ----------------------------------------------------------

int sgn(int v) { return (v > 0) - (v < 0); }

TEST(BamRecordCompare, CoreOrder)
{
    const RecordFields base{.name = "m", .flag = 0x1, .tid = 1, .pos = 100, .mapq = 30,
                          .cigar = "4M", .mtid = 1, .mpos = 300, .isize = 200, .seq = "ACGT"};
    // Copies the base fields and changes the copy, so a case differs from b0 in what its lambda
    // sets and nothing else. Some lambdas set a second field that points the other way, to show
    // which of the two is compared first: a larger tid with pos 0 still sorts later.
    auto with = [&](auto change) {
        RecordFields s = base;
        change(s);
        return makeRecord(s);
    };
    BamPtr b0 = makeRecord(base);
    struct Case {
        const char* what;
        BamPtr other;  // compared as bam1_compare(b0, other)
        int ignoreTid;
        // The low bits name flag bits to leave out of the comparison, such as 0x400. Of the high
        // bits, 0x10000000 leaves out the insert size and 0x20000000 the bin.
        uint32_t mask;
        int sign;
    };
    Case cases[] = {
        {"equal", makeRecord(base), 0, 0, 0},
        {"larger tid", with([](RecordFields& s) { s.tid = 2; s.pos = 0; }), 0, 0, -1},
        {"no tid sorts last", with([](RecordFields& s) { s.tid = -1; s.pos = 0; }), 0, 0, -1},
        {"ignoreTid: pos decides", with([](RecordFields& s) { s.tid = -1; s.pos = 0; }), 1, 0, 1},
        {"pos", with([](RecordFields& s) { s.pos = 101; }), 0, 0, -1},
        {"reverse after forward", with([](RecordFields& s) { s.flag |= 0x10; s.name = "a"; }), 0, 0, -1},
        {"name", with([](RecordFields& s) { s.name = "n"; }), 0, 0, -1},
        {"flag", with([](RecordFields& s) { s.flag |= 0x400; }), 0, 0, -1},
        {"flag masked", with([](RecordFields& s) { s.flag |= 0x400; }), 0, 0x400, 0},
        {"mapq", with([](RecordFields& s) { s.mapq = 10; }), 0, 0, 1},
        {"mate tid", with([](RecordFields& s) { s.mtid = -1; }), 0, 0, -1},
        {"mate pos", with([](RecordFields& s) { s.mpos = 299; }), 0, 0, 1},
        {"isize", with([](RecordFields& s) { s.isize = 201; }), 0, 0, -1},
        {"isize masked", with([](RecordFields& s) { s.isize = 201; }), 0, 0x10000000, 0},
    };
    for (Case& k : cases)
        EXPECT_EQ(sgn(bam1_compare(b0.get(), k.other.get(), k.ignoreTid, k.mask)), k.sign) << k.what;
    // Antisymmetric on a differing field.
    BamPtr later = with([](RecordFields& s) { s.tid = -1; });
    // With the arguments swapped the sign turns round: the record without a contig is the later
    // one from either side.
    EXPECT_EQ(sgn(bam1_compare(later.get(), b0.get())), 1);

    // Bin: compared last, ignored with 0x20000000, not with 0x10000000.
    BamPtr binned = makeRecord(base);
    // Written straight into the core, because bam1_set takes no bin argument and works it out from
    // the span.
    binned->core.bin = static_cast<uint16_t>(b0->core.bin + 1);
    EXPECT_LT(bam1_compare(b0.get(), binned.get()), 0);
    EXPECT_LT(bam1_compare(b0.get(), binned.get(), 0, 0x10000000), 0);
    EXPECT_EQ(bam1_compare(b0.get(), binned.get(), 0, 0x20000000), 0);
}

TEST(BamRecordCompare, FieldsByLevel)
{
    // Builds records that share name, position and mapping quality, so a difference comes from the
    // CIGAR, the bases or the aux fields passed in.
    auto rec = [](const std::string& cigar, const std::string& seq,
                  const std::vector<std::string>& aux) {
        BamPtr b = makeRecord({.name = "q", .cigar = cigar, .seq = seq,
                               .qual = std::string(seq.size(), 'I')});
        for (const std::string& f : aux)
            addAux(b.get(), f);
        return b;
    };
    const std::string s10 = "ACGTACGTAC";
    // Folding merges M/=/X runs.
    BamPtr m = rec("10M", s10, {});
    BamPtr eqx = rec("5=1X4M", s10, {});
    EXPECT_NE(bam1_compare_fields(m.get(), eqx.get(), 1), 0);
    EXPECT_EQ(bam1_compare_fields(m.get(), eqx.get(), 1, nullptr, nullptr, 0, 0x40000000), 0);
    BamPtr other = rec("5=1I4M", s10, {});
    EXPECT_NE(bam1_compare_fields(m.get(), other.get(), 1, nullptr, nullptr, 0, 0x40000000), 0);

    // Bases differ: level 0 ignores them, level 1 sees them.
    BamPtr diffBase = rec("10M", "ACGTACGTAA", {});
    EXPECT_EQ(bam1_compare_fields(m.get(), diffBase.get(), 0), 0);
    // The last bases are C and A, with codes 2 and 1, so the first record is the greater one.
    EXPECT_GT(bam1_compare_fields(m.get(), diffBase.get(), 1), 0);

    // Core result is reported.
    BamPtr moved = makeRecord({.name = "q", .pos = 5, .cigar = "10M", .seq = s10});
    // Set to 0 first, so that a positive value afterwards must have been written by the call. It
    // is the result for the core alone, here from position 100 against 5.
    int core = 0;
    EXPECT_GT(bam1_compare_fields(m.get(), moved.get(), 3, nullptr, &core), 0);
    EXPECT_GT(core, 0);

    // Aux: listed tags at levels 2-3, raw block otherwise.
    BamPtr a1 = rec("10M", s10, {"RG:Z:g", "NM:i:1", "XT:A:U"});
    BamPtr a2 = rec("10M", s10, {"XT:A:R", "NM:i:1", "RG:Z:g"});
    const std::vector<std::string> nm = {"NM", "RG"};
    const std::vector<std::string> xt = {"XT"};
    const std::vector<std::string> none;
    EXPECT_EQ(bam1_compare_fields(a1.get(), a2.get(), 1), 0);
    EXPECT_EQ(bam1_compare_fields(a1.get(), a2.get(), 2, &nm), 0);
    // An empty list is not the same as no list: it names no tag, so nothing is compared, while a
    // null list falls back to the raw block.
    EXPECT_EQ(bam1_compare_fields(a1.get(), a2.get(), 3, &none), 0);
    EXPECT_GT(bam1_compare_fields(a1.get(), a2.get(), 2, &xt), 0);
    EXPECT_NE(bam1_compare_fields(a1.get(), a2.get(), 2), 0);
    // Level 5 compares the raw block although a list is given.
    EXPECT_NE(bam1_compare_fields(a1.get(), a2.get(), 5, &nm), 0);
    // Level 4: fields in any order; XT listed, so its difference is ignored.
    EXPECT_EQ(bam1_compare_fields(a1.get(), a2.get(), 4, &xt), 0);
    EXPECT_NE(bam1_compare_fields(a1.get(), a2.get(), 4), 0);
    BamPtr a3 = rec("10M", s10, {"XT:A:R", "NM:i:2", "RG:Z:g"});
    // XT is left out by the list, and then NM decides: 1 against 2.
    EXPECT_LT(bam1_compare_fields(a1.get(), a3.get(), 4, &xt), 0);
    BamPtr a4 = rec("10M", s10, {"NM:i:1", "RG:Z:g"});
    EXPECT_GT(bam1_compare_fields(a1.get(), a4.get(), 4), 0);  // one more field
    BamPtr a5 = rec("10M", s10, {"NM:i:1", "RG:Z:g", "XU:A:U"});
    EXPECT_LT(bam1_compare_fields(a1.get(), a5.get(), 4), 0);  // tag XT < XU
}

// A BI value must cover the read. Here it has 3 characters for 10 bases, and at levels 2 and 3 a
// listed BI of that kind raises an error instead of a sort result.
TEST(BamRecordCompare, ShortBIFieldIsCorruption)
{
    const std::string s10 = "ACGTACGTAC";
    auto rec = [&](const std::string& bi) {
        BamPtr b = makeRecord({.name = "readX", .cigar = "10M", .seq = s10});
        addAux(b.get(), "BI:Z:" + bi);
        return b;
    };
    BamPtr good = rec("ABCDEFGHIJ"), shortBI = rec("ABC");
    const std::vector<std::string> tags = {"BI"};
    EXPECT_EQ(bam1_compare_fields(good.get(), rec("ABCDEFGHIJ").get(), 2, &tags), 0);
    try {
        bam1_compare_fields(shortBI.get(), good.get(), 2, &tags);
        // Reached when the call returns normally, which would mean that the short value was taken
        // as valid.
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        // The message must name the tag, which of the two inputs holds the bad value, and the
        // read. The second call swaps the arguments to check the other side.
        EXPECT_NE(std::string(e.what()).find(
                      "Corrupted aux data for tag BI in the first bam file, read name readX"),
                  std::string::npos)
            << e.what();
    }
    try {
        bam1_compare_fields(good.get(), shortBI.get(), 3, &tags);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("in the second bam file, read name readX"),
                  std::string::npos)
            << e.what();
    }
    // Unlisted, or at level 4, it is just a value.
    EXPECT_NE(bam1_compare_fields(shortBI.get(), good.get(), 4), 0);
}

// ---- editing -------------------------------------------------------------

TEST(BamRecordEdit, RemoveBackOps)
{
    // A B op makes the next bases overlap the ones before it, and each overlapping pair becomes
    // one base. In "different bases" G with quality 5 meets C with 30, so C stays with 25, printed
    // as ':'. Then T with 40 meets A with 5, and T stays with 35, printed as 'D'.
    struct Case {
        const char* what;
        std::string cigar, seq, qual;
        int rc;
        std::string wantCigar, wantSeq, wantQual;
    } cases[] = {
        // Overlap of 2: equal bases keep the higher quality.
        {"equal bases", "4M2B4M", "ACGTGTAA", "+5?I:&S]", 0, "6M", "ACGTAA", "+5?IS]"},
        // Different bases: the better base wins with the quality difference.
        {"different bases", "4M2B4M", "ACGTCAAA", "+5&I?&S]", 0, "6M", "ACCTAA", "+5:DS]"},
        // A tie keeps the destination base with quality 0.
        {"tie", "2M1B2M", "ACGT", "IIII", 0, "3M", "ACT", "I!I"},
        {"trailing B", "4M2B", "ACGT", "IIII", 0, "4M", "ACGT", "IIII"},
        {"back into an earlier op", "2S3M4B3M", "ACGTAGTA", "IIII5555", 0, "1S3M", "ACGT", "I555"},
        {"no back op", "4M", "ACGT", "IIII", 0, "4M", "ACGT", "IIII"},
        {"leading B", "2B4M", "ACGT", "IIII", -1, "2B4M", "ACGT", "IIII"},
        {"B past the bases", "2M3B4M", "ACGTAC", "IIIIII", -1, "2M3B4M", "ACGTAC", "IIIIII"},
    };
    for (const Case& k : cases) {
        BamPtr b = makeRecord({.cigar = k.cigar, .seq = k.seq, .qual = k.qual});
        // Two aux fields sit behind the part that shrinks, so they must be moved down with it and
        // still read the same afterwards.
        addAux(b.get(), "RG:Z:grp");
        addAux(b.get(), "NM:i:2");
        EXPECT_EQ(bam1_remove_back_ops(b.get()), k.rc) << k.what;
        EXPECT_EQ(cigarString(b.get()), k.wantCigar) << k.what;
        EXPECT_EQ(seqString(b.get()), k.wantSeq) << k.what;
        std::string qual;
        // Adds 33 to get the printable form used in SAM text, so the result can be compared with
        // wantQual.
        for (int i = 0; i < b->core.l_qseq; ++i)
            qual += static_cast<char>(bam1_qual(b.get())[i] + 33);
        EXPECT_EQ(qual, k.wantQual) << k.what;
        // On failure the CIGAR, bases and qualities stay as they were, but the record is marked
        // unmapped. A return of 0 must leave that flag clear.
        EXPECT_EQ((b->core.flag & BAM_FUNMAP) != 0, k.rc != 0) << k.what;
        EXPECT_EQ(auxTexts(b.get()), (std::vector<std::string>{"RG:Z:grp", "NM:i:2"})) << k.what;
        EXPECT_EQ(b->data_len, expectedDataLen(b.get())) << k.what;
        if (k.wantSeq.size() % 2) {
            // With an odd number of bases the last low nibble is unused and must be 0, even though
            // it held a base before the merge.
            EXPECT_EQ(bam1_seq(b.get())[k.wantSeq.size() / 2] & 0xf, 0) << k.what;
        }
    }

    // Unmapped records are left alone; missing qualities stay missing.
    BamPtr un = makeRecord({.flag = BAM_FUNMAP, .cigar = "2B4M", .seq = "ACGT"});
    EXPECT_EQ(bam1_remove_back_ops(un.get()), 0);
    EXPECT_EQ(cigarString(un.get()), "2B4M");
    BamPtr nq = makeRecord({.cigar = "4M2B4M", .seq = "ACGTGTAA"});
    EXPECT_EQ(bam1_remove_back_ops(nq.get()), 0);
    EXPECT_EQ(bam1_qual(nq.get())[0], 0xff);
}

TEST(BamRecordEdit, DupAndCopy)
{
    BamPtr b = makeRecord({.name = "orig", .cigar = "4M", .seq = "ACGT", .qual = "ABCD"});
    addAux(b.get(), "RG:Z:g");
    // Set by hand to the end of 4M from 100, to see what each way of copying does with this cached
    // value.
    b->end = 104;

    BamPtr d(bam1_dup(b.get()));
    ASSERT_TRUE(d);
    EXPECT_NE(d->data, b->data);
    // A duplicate gets a block of exactly the used size and starts with an empty end cache.
    // bam1_copy below keeps the end, and its grown block has a power of two as capacity.
    EXPECT_EQ(d->m_data, b->data_len);
    EXPECT_EQ(d->end, 0);
    EXPECT_EQ(bam1_compare_fields(b.get(), d.get(), 5), 0);
    EXPECT_EQ(0, std::memcmp(&d->core, &b->core, sizeof(bam1_core_t)));

    BamPtr small = makeRecord({.name = "x"});
    EXPECT_EQ(bam1_copy(small.get(), b.get()), small.get());
    EXPECT_EQ(small->end, 104);
    EXPECT_EQ(small->data_len, b->data_len);
    EXPECT_TRUE(isPow2(small->m_data));
    EXPECT_EQ(bam1_compare_fields(b.get(), small.get(), 5), 0);
    EXPECT_EQ(auxText(small.get(), "RG"), "RG:Z:g");
}

TEST(BamRecordEdit, BorrowedBlockIsCopiedToGrowAndNeverFreed)
{
    BamPtr src = makeRecord({.name = "orig", .cigar = "4M", .seq = "ACGT", .qual = "ABCD"});
    addAux(src.get(), "RG:Z:g");
    // A snapshot of the packed bytes, taken once, so that each case can lend out its own copy and
    // compare it with this one afterwards.
    const std::vector<uint8_t> block(src->data, src->data + src->data_len);
    // Each edit needs more room than the lent block has.
    const struct {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing. An ASSERT inside a
        // lambda leaves the lambda alone, so the checks after the edit still run.
        void (*edit)(bam1_t*);
        const char* tag; // an aux field the edited record holds
    } cases[] = {
        {"aux append", [](bam1_t* b) { ASSERT_EQ(bam1_aux_append(b, "XZ", 'Z', 4, "abc"), 0); },
         "XZ:Z:abc"},
        {"reserve room", [](bam1_t* b) { EXPECT_EQ(reserveRecordRoom(b, 100), 2); }, "RG:Z:g"},
        {"copy a larger record in",
         [](bam1_t* b) {
             BamPtr big = makeRecord({.name = "bigger", .cigar = "8M", .seq = "ACGTACGT"});
             addAux(big.get(), "XB:Z:0123456789");
             ASSERT_EQ(bam1_copy(b, big.get()), b);
         },
         "XB:Z:0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> lender(block);
        // A record on the stack whose data points into a vector. The capacity equals the used
        // length, so there is no spare byte and any growth needs a new block.
        bam1_t b{};
        b.core = src->core;
        b.l_aux = src->l_aux;
        b.data_len = src->data_len;
        b.m_data = src->data_len;
        b.data = lender.data();
        b.borrowed = true;
        c.edit(&b);
        // Once the bytes are copied the record owns its block, so the mark must be cleared;
        // otherwise bam1_free_data would leave the copy unfreed.
        EXPECT_FALSE(b.borrowed);
        EXPECT_NE(b.data, lender.data());
        EXPECT_EQ(lender, block); // the lender's bytes are left alone
        // The tag is the first two characters of the expected text, so one string serves both for
        // the lookup and for the comparison.
        EXPECT_EQ(auxText(&b, std::string(c.tag, 2).c_str()), c.tag);
        bam1_free_data(&b); // frees the copy, not the lender's block
        EXPECT_EQ(b.data, nullptr);
    }
    // Dropped unedited, a borrowed block stays its lender's.
    std::vector<uint8_t> lender(block);
    bam1_t b{};
    b.data = lender.data();
    b.m_data = static_cast<int32_t>(lender.size());
    b.borrowed = true;
    // The memory belongs to the vector, so passing it to free would corrupt the heap. The call
    // just has to let go of it and clear the mark.
    bam1_free_data(&b);
    EXPECT_FALSE(b.borrowed);
    EXPECT_EQ(lender, block);
}

TEST(BamRecordEdit, SwapDataTwiceRestores)
{
    BamPtr b = makeRecord({.cigar = "3M1I", .seq = "ACGT", .qual = "IIII"});
    // Holds two-byte and four-byte integers, a float and an array next to text and single bytes,
    // which have nothing to swap. Each value needs its own width, and a wrong step would spoil the
    // fields behind it.
    for (const char* f : {"XS:i:1000", "XI:i:100000", "XZ:Z:text", "XB:B:s,1,2", "XA:A:a",
                          "Xf:f:2.5", "NM:i:1"})
        addAux(b.get(), f);
    std::vector<uint8_t> before(b->data, b->data + b->data_len);
    bam1_swap_data(b.get(), b->data_len, b->data, 1);
    const uint8_t* cig = b->data + b->core.l_qname;
    // The word for 3M is 0x00000030. With its bytes reversed the low byte comes last, so 0x30 is
    // found at index 3.
    EXPECT_EQ(cig[3], bam_cigar_gen(3, BAM_CMATCH) & 0xff);  // first word reversed
    std::vector<uint8_t> swapped(b->data, b->data + b->data_len);
    EXPECT_NE(swapped, before);
    // The last argument is 1 on the way out and 0 on the way back. It matters because the array's
    // count has to be read in the right byte order to know how many elements follow.
    bam1_swap_data(b.get(), b->data_len, b->data, 0);
    EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->data_len), before);
}

// ---- flags and text ------------------------------------------------------

TEST(BamRecordText, FlagLetters)
{
    // The text runs from the highest bit to the lowest, so 0x10, bit 4, is the fifth character
    // from the right. A flag with bits from 0x10000 up widens the text from 12 to 23 characters,
    // which with the NUL still fits the buffer of 32.
    struct Case {
        uint32_t flag;
        const char* text;
    } cases[] = {
        {0x10, "-------r----"},
        {0x10010, "------b-----------r----"},
        {0x0, "------------"},
        {0xfff, "Sdqs21RrUuPp"},
        {0x7f0000, "zNC0nMb----------------"},
    };
    char buf[32];
    for (const Case& k : cases) {
        bam1_flag2str(k.flag, buf);
        EXPECT_STREQ(buf, k.text) << std::hex << k.flag;
    }
}

TEST(BamRecordText, FlagLegend)
{
    // The legend goes to standard error, so it is captured there. Each capture must be ended
    // before the next one begins.
    testing::internal::CaptureStderr();
    bam1_flag_legend(0);
    const std::string plain = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start alone, which makes this a test for a
    // prefix.
    EXPECT_EQ(plain.rfind("-------------------------\nabbr\tflag\tdescr\np\t0x1\tpaired\n", 0), 0u);
    EXPECT_NE(plain.find("S\t0x800\tSupplementary\n"), std::string::npos);
    EXPECT_EQ(plain.find("badmate"), std::string::npos);
    testing::internal::CaptureStderr();
    bam1_flag_legend(1);
    const std::string ext = testing::internal::GetCapturedStderr();
    EXPECT_NE(ext.find("S\t0x800\tSupplementary\nb\t0x10000\tbadmate\n"), std::string::npos);
    EXPECT_NE(ext.find("z\t0x400000\tzeroreflen\n"), std::string::npos);
    // The extended rows go from 0x800 straight to 0x10000. The tab is part of the search, as
    // "0x1000" alone would also be found in "0x10000".
    EXPECT_EQ(ext.find("0x1000\t"), std::string::npos);
}

TEST(BamRecordText, Levels)
{
    const char* names[] = {"chr1", "chr2"};
    BamPtr b = makeRecord({.name = "r1", .flag = 0x63, .tid = 0, .pos = 99, .mapq = 60,
                           .cigar = "2S3M1D", .mtid = 0, .mpos = 199, .isize = 150,
                           .seq = "ACGTN", .qual = "ABCDE"});
    addAux(b.get(), "NM:i:1");
    addAux(b.get(), "XB:B:c,1");
    char buf[512];
    // Level 0 prints start and end, both 1-based: pos 99 gives 100, and the exclusive end 99 + 3 +
    // 1 = 103 gives 104.
    bam1_text(b.get(), buf, sizeof buf, 0, names, 2);
    EXPECT_STREQ(buf, "chr1 100 104 99 r1 60 chr1 200 150");
    bam1_text(b.get(), buf, sizeof buf, 1, names, 2);
    EXPECT_STREQ(buf, "r1\t99\tchr1\t100\t60\t2S3M1D\t=\t200\t150\tACGTN\tABCDE");
    const int n = bam1_text(b.get(), buf, sizeof buf, 2, names, 2);
    EXPECT_STREQ(buf, "r1\t99\tchr1\t100\t60\t2S3M1D\t=\t200\t150\tACGTN\tABCDE\tNM:i:1\tXB:B:-");
    // The return value is the length of the text without the NUL, which the samtools test relies
    // on to build its string.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));

    // A stale bin is shown; contigs out of range and absent are named.
    b->core.bin = 1;
    b->core.mtid = 7;
    bam1_text(b.get(), buf, sizeof buf, 2, names, 2);
    EXPECT_STREQ(buf, "r1\t99\tchr1\t100\t60\t2S3M1D\tINVALID_TID\t200\t150\tACGTN\tABCDE\tNM:i:1"
                      "\tXB:B:-\tbin=1(!)");
    b->core.tid = -1;
    bam1_text(b.get(), buf, sizeof buf, 0, names, 2);
    EXPECT_STREQ(buf, "* 100 104 99 r1 60 INVALID_TID 200 150");

    // Cut at the buffer size.
    char small[10];
    // When the text is cut, this returns what was written, 9 characters, and not the full length
    // as bam1_aux_format does.
    EXPECT_EQ(bam1_text(b.get(), small, sizeof small, 2, names, 2), 9);
    EXPECT_STREQ(small, "r1\t99\t*\t1");

    // Long reads are abbreviated; no CIGAR prints "*".
    const std::string longSeq(2049, 'A');
    // With 2049 bases the CIGAR, bases and qualities each print as "...", so the line still fits
    // the buffer of 512.
    BamPtr l = makeRecord({.name = "long", .cigar = "2049M", .seq = longSeq});
    bam1_text(l.get(), buf, sizeof buf, 1, names, 2);
    EXPECT_STREQ(buf, "long\t0\tchr1\t101\t60\t...\t*\t0\t0\t...\t...");
    BamPtr u = makeRecord({.name = "u", .flag = 4, .tid = -1, .pos = -1, .mapq = 0, .seq = "AC",
                           .qual = "II"});
    // Both contigs are -1 and therefore equal, so the mate column prints "=" although the contig
    // column is "*".
    bam1_text(u.get(), buf, sizeof buf, 2, names, 2);
    EXPECT_STREQ(buf, "u\t4\t*\t0\t0\t*\t=\t0\t0\tAC\tII");

    // The largest position a file can hold prints its 1-based successor.
    BamPtr m = makeRecord({.name = "m", .seq = "A", .qual = "I"});
    // Set directly in the core, as a file could hold it. Adding one in 32 bits would wrap to a
    // negative number, so the expected 2147483648 needs a wider type when printing.
    m->core.pos = m->core.mpos = INT32_MAX;
    EXPECT_EQ(bam1_calc_end(m.get()), INT32_MAX);
    bam1_text(m.get(), buf, sizeof buf, 0, names, 2);
    EXPECT_STREQ(buf, "chr1 2147483648 2147483648 0 m 60 * 2147483648 0");
    bam1_text(m.get(), buf, sizeof buf, 1, names, 2);
    EXPECT_STREQ(buf, "m\t0\tchr1\t2147483648\t60\t*\t*\t2147483648\t0\tA\tI");
}

TEST(BamRecordText, LegendAndTidNames)
{
    char buf[80];
    bam1_text_legend(buf, 1);
    EXPECT_STREQ(buf, "#qname flag tid pos qual cigar mtid mpos isize bases quals");
    bam1_text_legend(buf, 0);
    EXPECT_STREQ(buf, "#tid pos end flag qname qual mtid mpos isize");
    const char* names[] = {"a", "b"};
    EXPECT_STREQ(bam1_tid_name(names, 2, -1), "*");
    EXPECT_STREQ(bam1_tid_name(names, 2, 1), "b");
    EXPECT_STREQ(bam1_tid_name(names, 2, 2), "INVALID_TID");
}

// ---- header --------------------------------------------------------------

bam_hdr_t* makeHeader(const std::vector<std::pair<std::string, uint32_t>>& contigs,
                      const std::string& text)
{
    // The struct, both arrays and the strings come from calloc and strdup, so they match the
    // std::free in HeaderDeleter. The arrays get one spare element, which avoids a zero-sized
    // calloc when there are no contigs.
    auto* h = static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t)));
    h->n_targets = static_cast<int32_t>(contigs.size());
    h->target_name = static_cast<char**>(std::calloc(contigs.size() + 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(contigs.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < contigs.size(); ++i) {
        h->target_name[i] = strdup(contigs[i].first.c_str());
        h->target_len[i] = contigs[i].second;
    }
    h->l_text = static_cast<uint32_t>(text.size());
    h->text = strdup(text.c_str());
    return h;
}

// Two steps in this order: bam_hdr_destroy releases what the header points to and leaves the
// struct itself, which is then freed here. Freeing first would leave the call with a dead pointer.
struct HeaderDeleter {
    void operator()(bam_hdr_t* h) const
    {
        bam_hdr_destroy(h);
        std::free(h);
    }
};
using HeaderPtr = std::unique_ptr<bam_hdr_t, HeaderDeleter>;

TEST(BamHeader, DupDestroyCompare)
{
    HeaderPtr h(makeHeader({{"chr1", 1000}, {"chr2", 500}}, "@HD\tVN:1.6\n"));
    HeaderPtr d(bam_hdr_dup(h.get()));
    ASSERT_TRUE(d);
    // The copy must have its own arrays; with shared ones the two HeaderPtr objects would release
    // the same memory twice.
    EXPECT_NE(d->target_name, h->target_name);
    EXPECT_STREQ(d->target_name[1], "chr2");
    EXPECT_EQ(d->target_len[0], 1000u);
    EXPECT_EQ(d->l_text, h->l_text);
    EXPECT_STREQ(d->text, "@HD\tVN:1.6\n");
    EXPECT_EQ(bam_hdr_compare(h.get(), d.get()), 0);
    // A null header is accepted by both calls: duplicating it gives null, and destroying it does
    // nothing.
    EXPECT_EQ(bam_hdr_dup(nullptr), nullptr);
    bam_hdr_destroy(nullptr);

    HeaderPtr fewer(makeHeader({{"chr1", 1000}}, ""));
    HeaderPtr longer(makeHeader({{"chr1", 1000}, {"chr2", 600}}, ""));
    HeaderPtr renamed(makeHeader({{"chr1", 1000}, {"chr3", 500}}, ""));
    // All zero, so it has no contigs and its pointers are null. The comparisons below must decide
    // by the count and not touch the arrays.
    HeaderPtr empty(static_cast<bam_hdr_t*>(std::calloc(1, sizeof(bam_hdr_t))));
    // One contig more sorts later. With equal counts the first differing contig decides, by length
    // (500 before 600) or by name (chr2 before chr3).
    EXPECT_GT(bam_hdr_compare(h.get(), fewer.get()), 0);
    EXPECT_LT(bam_hdr_compare(h.get(), longer.get()), 0);
    EXPECT_LT(bam_hdr_compare(h.get(), renamed.get()), 0);
    EXPECT_LT(bam_hdr_compare(empty.get(), fewer.get()), 0);
    EXPECT_GT(bam_hdr_compare(fewer.get(), empty.get()), 0);
    EXPECT_EQ(bam_hdr_compare(empty.get(), empty.get()), 0);
    // The text does not take part.
    HeaderPtr otherText(makeHeader({{"chr1", 1000}, {"chr2", 500}}, "@CO\tx\n"));
    EXPECT_EQ(bam_hdr_compare(h.get(), otherText.get()), 0);
}

}  // namespace
