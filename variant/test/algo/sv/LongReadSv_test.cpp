// The reduction of one read to aligned blocks, for CIGARs that the driver's
// default read filters never let through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/LongReadSv.h"
#include "base/Exception.h"
#include "readdata/Read.h"

namespace {

// Checks how parseAlignment turns one read's CIGAR into aligned blocks, and what it does with
// CIGARs that give none. The helper packs (length, operator) pairs into words and points its read
// at them, so the helper has to outlive the use of that read. The tests then look at the return
// value, the filled SvReadAlignment, the warnings on stderr or the exception.
struct CigarRead {
    std::vector<uint32_t> words;
    Read read;
    CigarRead(const std::vector<std::pair<uint32_t, uint32_t>>& ops, uint16_t flag = 0)
    {
        // The length sits above a 4-bit operator: 50M is 50 << 4 | 0 = 800.
        for (const auto& [len, op] : ops)
            words.push_back(len << 4 | op);
        read.name = "q1";
        read.pos = 1000;
        read.flag = flag;
        // Taken after the loop, because push_back may move the buffer while the words are added.
        read.cigar = reinterpret_cast<cigar_word_t*>(words.data());
        read.n_cigar = static_cast<int32_t>(words.size());
    }
};

TEST(LongReadSvReduction, OperatorsThatGiveNoBlock)
{
    const LongReadSV::Param param;
    for (uint32_t op : {3u, 6u, 9u}) { // N, P, B
        SCOPED_TRACE(op);
        // The 50M on both sides would be blocks on their own; with the operator between them the
        // whole read is refused.
        CigarRead r({{50, 0}, {100, op}, {50, 0}});
        SvReadAlignment out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parseAlignment(param, 0, r.read, out));
        const char letter = "MIDNSHP=XB"[op];
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Read q1 Unhandled CIGAR operator ") + letter + " op " + std::to_string(op) +
                      "\nSAM parsing warning: Unhandled CIGAR operator \n");
        EXPECT_TRUE(out.blocks.empty());
    }
    // A read without any operation is refused too, here with no exception.
    CigarRead none({});
    SvReadAlignment out;
    EXPECT_FALSE(parseAlignment(param, 0, none.read, out));
}

TEST(LongReadSvReduction, BadCigarsStopTheRun)
{
    const LongReadSV::Param param;
    SvReadAlignment out;
    // 12 fits the 4-bit field but lies past B, which is 9, the last operator.
    CigarRead unknown({{50, 0}, {10, 12}});
    try {
        parseAlignment(param, 0, unknown.read, out);
        FAIL() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("SAM parsing error: Unrecognized CIGAR operator, at read \"q1\""),
                  std::string::npos)
            << e.what();
    }
    // The operators are plain 1M and 1I, so only their number, one more than 16 bits hold, can be
    // refused.
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (int i = 0; i < 65536; ++i)
        many.push_back({1, i % 2 ? 1u : 0u});
    CigarRead tooMany(many);
    try {
        parseAlignment(param, 0, tooMany.read, out);
        FAIL() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("SAM parsing error: Too many CIGAR operations, at read \"q1\""),
                  std::string::npos)
            << e.what();
    }
}

TEST(LongReadSvReduction, ReverseReadCountsFromItsLastBase)
{
    const LongReadSV::Param param;
    // 30S 100M 40I 100M 20S on the reverse strand: 290 bases.
    CigarRead r({{30, 4}, {100, 0}, {40, 1}, {100, 0}, {20, 4}}, 0x10);
    SvReadAlignment out;
    ASSERT_TRUE(parseAlignment(param, 3, r.read, out));
    EXPECT_EQ(out.readLength, 290);
    ASSERT_EQ(out.blocks.size(), 2u);
    const SvAlignedBlock& a = out.blocks[0];
    const SvAlignedBlock& b = out.blocks[1];
    // The walk starts at the CIGAR's end: 20S puts the first block at query 20 to 120, 40I moves
    // the next to 160 to 260, and 30S fills up 290. The reference runs down from 1200 to 1000, so
    // refStart is above refEnd.
    EXPECT_EQ(std::vector<int64_t>({a.tid, a.refStart, a.refEnd, a.queryStart, a.queryEnd}),
              std::vector<int64_t>({3, 1200, 1100, 20, 120}));
    EXPECT_EQ(std::vector<int64_t>({b.tid, b.refStart, b.refEnd, b.queryStart, b.queryEnd}),
              std::vector<int64_t>({3, 1100, 1000, 160, 260}));
}

} // namespace
