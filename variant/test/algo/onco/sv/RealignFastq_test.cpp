/*
 * Checks the FASTQ text through which event candidates reach the mapper. One test compares the
 * output of both dump writers with literal records; the other maps a dump with bwa and compares
 * where each read lands. The read names carry the link back: prefix, contig or side letter, and
 * index in the candidate list identify the candidate a mapped read belongs to.
 */
#include "algo/onco/sv/RealignFastq.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/sv/EventCandidate.h"
#include "algo/onco/sv/PackedSequence.h"
#include "driver/run_process.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

using svtest::written;

EventCandidate candidate(const std::string& contig, const std::string& seq1, const std::string& seq2 = "")
{
    EventCandidate e;
    e.contig = contig;
    e.seq1 = seq1;
    e.seq2 = seq2;
    return e;
}

// The number in a name is the candidate's place in the whole list, not within its contig, so chrX
// gets 1. The quality line repeats the bases, which keeps both lines equally long. An empty seq2
// still yields a four-line record, so L and R stay paired.
TEST(RealignFastq, RecordsAndNames)
{
    const std::vector<EventCandidate> list = {candidate("chr1", "ACGT", "GG"), candidate("chrX", "TTA")};
    const std::string longContig(1500, 'c');
    const struct {
        std::function<void(FILE*)> write;
        const char* text;
    } cases[] = {
        {[&](FILE* f) { writeSingleSequenceDump(list, f, "IS"); }, "@IS_chr1_0\nACGT\n+\nACGT\n@IS_chrX_1\nTTA\n+\nTTA\n"},
        {[&](FILE* f) { writeSingleSequenceDump(list, f, "DS"); }, "@DS_chr1_0\nACGT\n+\nACGT\n@DS_chrX_1\nTTA\n+\nTTA\n"},
        {[&](FILE* f) { writePairedSequenceDump(list, f, "ID"); },
         "@ID_L_0\nACGT\n+\nACGT\n@ID_R_0\nGG\n+\nGG\n@ID_L_1\nTTA\n+\nTTA\n@ID_R_1\n\n+\n\n"},
        {[&](FILE* f) { writePairedSequenceDump(list, f, "DD"); },
         "@DD_L_0\nACGT\n+\nACGT\n@DD_R_0\nGG\n+\nGG\n@DD_L_1\nTTA\n+\nTTA\n@DD_R_1\n\n+\n\n"},
        {[&](FILE* f) { writeSingleSequenceDump({}, f, "IS"); }, ""},
        {[&](FILE* f) { writePairedSequenceDump({}, f, "ID"); }, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.write), c.text);
    // Long names are kept whole.
    EXPECT_EQ(written([&](FILE* f) { writeSingleSequenceDump({candidate(longContig, "A")}, f, "RS"); }),
              "@RS_" + longContig + "_0\nA\n+\nA\n");
}

TEST(RealignFastq, MapperReadsTheDump)
{
    const std::string dir = testutil::scratchDir("svfastq");
    std::mt19937 rng(93);
    const std::string ref = svtest::randomBases(rng, 3000);
    {
        std::ofstream fa(dir + "/ref.fa");
        fa << ">chr1\n" << ref << "\n";
    }
    // Inverted junctions: a forward piece joined to a reverse-complemented one.
    const std::vector<EventCandidate> single = {
        candidate("chr1", ref.substr(200, 80)),
        candidate("chr1", ref.substr(900, 80) + reverseComplement(ref.substr(2000, 50)))};
    const std::vector<EventCandidate> paired = {
        candidate("chr1", ref.substr(1200, 70), reverseComplement(ref.substr(2500, 70)))};
    const std::string fastq = dir + "/events.fq";
    FILE* f = std::fopen(fastq.c_str(), "w");
    ASSERT_TRUE(f);
    // Both dumps share one file and both count from 0; the different prefixes keep the read names
    // apart.
    writeSingleSequenceDump(single, f, "IS");
    writePairedSequenceDump(paired, f, "ID");
    // Closing flushes the buffered records before bwa opens the file.
    std::fclose(f);

    const std::string q = testutil::quoted(dir);
    testutil::shellOk("bwa index " + q + "/ref.fa 2>/dev/null");
    const std::string sam = testutil::shellOk("bwa mem " + q + "/ref.fa " + testutil::quoted(fastq) + " 2>/dev/null");
    std::map<std::string, std::string> positions; // primary name -> POS
    std::istringstream lines(sam);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '@')
            continue;
        std::istringstream fields(line);
        std::string name, flag, rname, pos;
        fields >> name >> flag >> rname >> pos;
        // Drops secondary (0x100) and supplementary (0x800) lines: the joined read may map in two
        // pieces, and its primary line is the one compared.
        if ((std::stoi(flag) & 0x900) == 0)
            positions[name] = rname + ":" + pos;
    }
    // SAM positions count from 1, so the piece cut at offset 200 maps to 201. The joined read is
    // placed by its longer 80-base piece, and a reverse-complemented half still reports its
    // leftmost reference base, 2501.
    const std::map<std::string, std::string> want = {
        {"IS_chr1_0", "chr1:201"}, {"IS_chr1_1", "chr1:901"}, {"ID_L_0", "chr1:1201"}, {"ID_R_0", "chr1:2501"}};
    EXPECT_EQ(positions, want) << sam;
}

} // namespace
