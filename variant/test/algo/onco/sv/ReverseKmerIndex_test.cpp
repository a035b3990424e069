/*
 * Checks the index of k-mer start positions over the reverse complement of a record's stored
 * bases. Random records are compared with a plain string implementation, and fixed cases pin the
 * number of windows and the order of the starts. The tests also check the packed reverse
 * complement that the builder leaves in the caller's buffer.
 */
#include "algo/onco/sv/ReverseKmerIndex.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/sv/BreakpointRecord.h"
#include "algo/onco/sv/PackedSequence.h"
#include "sv_test_util.h"

namespace {

using svtest::randomBases;

// Packs two bits per base with the first base lowest, A, C, G, T being 0 to 3: "GT" gives 2 + 3 *
// 4 = 14. The input must hold just these four letters and at most 32 of them.
uint64_t kmerCode(const std::string& s)
{
    uint64_t code = 0;
    for (size_t i = 0; i < s.size(); ++i)
        code |= uint64_t(std::string("ACGT").find(s[i])) << (2 * i);
    return code;
}

// Every k-mer of the reverse complement of the stored bases, highest start
// first, from letters.
std::map<uint64_t, std::vector<int32_t>> naiveIndex(const std::string& stored, int k)
{
    const std::string rc = reverseComplement(stored);
    std::map<uint64_t, std::vector<int32_t>> index;
    // The signed start matters: with fewer than k bases it is negative at once and the index stays
    // empty, where an unsigned value would wrap.
    for (int n = static_cast<int>(rc.size()) - k; n >= 0; --n)
        index[kmerCode(rc.substr(static_cast<size_t>(n), static_cast<size_t>(k)))].push_back(n);
    return index;
}

struct Indexed {
    ReverseKmerIndex index;
    std::vector<uint64_t> buffer;
    // Starts at -1 so that a length of 0 can be seen to come from the builder.
    int length = -1;
};

Indexed indexOf(const BreakpointRecord& r, int k)
{
    Indexed out;
    out.buffer.assign(packedWordCount(size_t(r.anchoredLen) + r.clippedLen), 0);
    out.index = buildReverseKmerIndex(r, k, out.buffer.data(), out.length);
    return out;
}

TEST(ReverseKmerIndex, EqualsStringVersion)
{
    std::mt19937 rng(99);
    SequencePool pool;
    for (int round = 0; round < 600; ++round) {
        // Lengths run from 0 to 300 and k from 4 to 32, where 32 bases fill the 64-bit code
        // exactly. Records shorter than k are included.
        const int length = static_cast<int>(rng() % 301);
        const int k = 4 + static_cast<int>(rng() % 29);
        const int clippedLen = static_cast<int>(rng() % (length + 1));
        BreakpointRecord r;
        r.side = round % 2 ? 'R' : 'L';
        packRecordSequence(r, randomBases(rng, clippedLen), randomBases(rng, length - clippedLen), pool);
        const std::string stored = unpackBases(r.seq, 0, static_cast<size_t>(length));
        const Indexed got = indexOf(r, k);
        EXPECT_EQ(got.length, length);
        // Sorting the keys makes the two indexes comparable; the order of starts inside each list
        // is still compared.
        const std::map<uint64_t, std::vector<int32_t>> ordered(got.index.begin(), got.index.end());
        ASSERT_EQ(ordered, naiveIndex(stored, k)) << "length " << length << " k " << k;
        // the buffer holds the reverse complement after the filler slots
        const size_t filler = got.buffer.size() * 32 - static_cast<size_t>(length);
        // A word holds 32 bases, so 40 bases in two words leave 24 filler slots in front.
        ASSERT_EQ(unpackBases(got.buffer.data(), filler, static_cast<size_t>(length)), reverseComplement(stored));
    }
}

TEST(ReverseKmerIndex, Windows)
{
    SequencePool pool;
    std::mt19937 rng(7);
    const struct {
        int length, k;
    } cases[] = {
        {40, 20}, {32, 8}, {64, 32}, {33, 32}, {10, 11}, {0, 4},
    };
    for (const auto& c : cases) {
        BreakpointRecord r;
        packRecordSequence(r, "", randomBases(rng, c.length), pool);
        const Indexed got = indexOf(r, c.k);
        EXPECT_EQ(got.length, c.length);
        size_t windows = 0;
        for (const auto& [code, list] : got.index)
            windows += list.size();
        // A sequence has length - k + 1 windows, 21 for 40 and 20, and none once k exceeds the
        // length, as with 10 and 11.
        EXPECT_EQ(windows, static_cast<size_t>(std::max(c.length - c.k + 1, 0))) << c.length << " " << c.k;
        EXPECT_EQ(got.index.max_load_factor(), 1.0f);
    }
    // L = 40, k = 20: starts 20 down to 0, one list when all bases agree
    BreakpointRecord same;
    packRecordSequence(same, "", std::string(40, 'G'), pool);
    // The reverse complement of a run of G is a run of C, so all 21 windows share one code and one
    // list.
    const Indexed g = indexOf(same, 20);
    ASSERT_EQ(g.index.size(), 1u);
    std::vector<int32_t> starts;
    for (int n = 20; n >= 0; --n)
        starts.push_back(n);
    EXPECT_EQ(g.index.begin()->second, starts);
    EXPECT_EQ(g.index.begin()->first, kmerCode(std::string(20, 'C')));
}

} // namespace
