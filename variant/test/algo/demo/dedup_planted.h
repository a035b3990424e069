#ifndef VARIANT_TEST_ALGO_DEMO_DEDUP_PLANTED_H
#define VARIANT_TEST_ALGO_DEMO_DEDUP_PLANTED_H

// A small coordinate-sorted BAM with planted duplicates, one case per stretch
// of the example reference's contig chr20a (and chr20b for far mates), so
// that the duplicates of every case are known by name:
//   exact copies of a pair, a group of three pairs two of which are optical
//   neighbours, unpaired fragments (one at the 5' end of a kept pair), a
//   pair split across the contigs, a pair with mates 3 kb apart, reads whose
//   mate is unmapped, an unmapped pair, a secondary and a QC-failed read;
//   and three pairs with broken mate fields for mate fixing.
// The duplicate of each group has lower base qualities than its original.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "driver/run_process.h"

namespace deduptest {

struct Planted {
    std::string bam;
    std::set<std::string> duplicates; // names of the reads marked, both mates of a pair
    int duplicateReads = 0;           // reads flagged 0x400
    int pairDuplicates = 0;           // READ_PAIR_DUPLICATES
    int fragmentDuplicates = 0;       // UNPAIRED_READ_DUPLICATES
    int totalReads = 0;
};

inline std::string plantedName(int tile, int x, int y)
{
    return "M1:7:FC:1:" + std::to_string(tile) + ":" + std::to_string(x) + ":" + std::to_string(y);
}

inline Planted makePlantedBam(const std::string& dir)
{
    Planted p;
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr20a\tLN:100000\n@SQ\tSN:chr20b\tLN:100000\n"
        << "@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n";
    const std::string seq(50, 'A');
    auto qual = [](int q) { return std::string(50, static_cast<char>(33 + q)); };
    // pos and mpos 1-based; contig 0 chr20a, 1 chr20b, -1 none.
    auto record = [&](const std::string& name, int flag, int contig, int pos, int mcontig, int mpos, int tlen,
                      int q) {
        static const char* names[] = {"chr20a", "chr20b"};
        const bool unmapped = flag & 4;
        sam << name << "\t" << flag << "\t" << (contig < 0 ? "*" : names[contig]) << "\t" << (contig < 0 ? 0 : pos)
            << "\t" << (unmapped ? 0 : 60) << "\t" << (unmapped ? "*" : "50M") << "\t"
            << (mcontig < 0 ? "*" : mcontig == contig ? "=" : names[mcontig]) << "\t" << (mcontig < 0 ? 0 : mpos)
            << "\t" << tlen << "\t" << seq << "\t" << qual(q) << "\tRG:Z:rg1\n";
        ++p.totalReads;
    };
    // A proper pair: forward first mate at pos, reverse second mate at mpos.
    auto pair = [&](const std::string& name, int pos, int mpos, int q) {
        const int tlen = mpos - pos + 50;
        record(name, 99, 0, pos, 0, mpos, tlen, q);
        record(name, 147, 0, mpos, 0, pos, -tlen, q);
    };
    auto duplicatePair = [&](const std::string& name) {
        p.duplicates.insert(name);
        p.duplicateReads += 2;
        p.pairDuplicates += 1;
    };
    auto duplicateFragment = [&](const std::string& name) {
        p.duplicates.insert(name);
        p.duplicateReads += 1;
        p.fragmentDuplicates += 1;
    };

    // Exact copies.
    pair(plantedName(1101, 1000, 1000), 1001, 1201, 30);
    pair(plantedName(1101, 5000, 5000), 1001, 1201, 20);
    duplicatePair(plantedName(1101, 5000, 5000));
    // Three copies; the second lies within 100 pixels of the first: one
    // optical duplicate.
    pair(plantedName(1102, 1000, 1000), 5001, 5301, 30);
    pair(plantedName(1102, 1050, 1040), 5001, 5301, 25);
    pair(plantedName(1102, 9000, 9000), 5001, 5301, 22);
    duplicatePair(plantedName(1102, 1050, 1040));
    duplicatePair(plantedName(1102, 9000, 9000));
    // Unpaired fragments: the weaker of two at one 5' end and strand, one at
    // the 5' end of the kept exact copy, and one on the other strand.
    record(plantedName(1103, 100, 100), 0, 0, 10001, -1, 0, 0, 30);
    record(plantedName(1103, 200, 200), 0, 0, 10001, -1, 0, 0, 20);
    record(plantedName(1103, 300, 300), 16, 0, 9952, -1, 0, 0, 20);
    record(plantedName(1103, 400, 400), 0, 0, 1001, -1, 0, 0, 40);
    duplicateFragment(plantedName(1103, 200, 200));
    duplicateFragment(plantedName(1103, 400, 400));
    // Mates on the two contigs.
    for (int copy = 0; copy < 2; ++copy) {
        const std::string name = plantedName(1104, 100 + copy * 5000, 100);
        record(name, 97, 0, 20001, 1, 30001, 0, copy ? 20 : 30);
        record(name, 145, 1, 30001, 0, 20001, 0, copy ? 20 : 30);
    }
    duplicatePair(plantedName(1104, 5100, 100));
    // Mates 3 kb apart on one contig.
    pair(plantedName(1105, 100, 100), 40001, 43001, 30);
    pair(plantedName(1105, 5100, 100), 40001, 43001, 20);
    duplicatePair(plantedName(1105, 5100, 100));
    // Mate unmapped, placed at the read: the mapped reads are fragments.
    for (int copy = 0; copy < 2; ++copy) {
        const std::string name = plantedName(1106, 100 + copy * 5000, 100);
        record(name, 73, 0, 50001, 0, 50001, 0, copy ? 20 : 30);
        record(name, 133, 0, 50001, 0, 50001, 0, copy ? 20 : 30);
    }
    duplicateFragment(plantedName(1106, 5100, 100));
    // A secondary alignment of the first exact copy, a QC-failed read.
    record(plantedName(1101, 1000, 1000), 355, 0, 60001, 0, 1201, 0, 30);
    record(plantedName(1107, 100, 100), 512, 0, 70001, -1, 0, 0, 30);
    // Broken mate fields: the first mate of X lacks the mate-reverse flag
    // and both lengths are 0; Y's mapped read lacks the mate-unmapped flag;
    // Z, with its mate on chr20b, lacks the mate-reverse flag.
    record("X", 65, 0, 80001, 0, 80301, 0, 30);
    record("X", 145, 0, 80301, 0, 80001, 0, 30);
    record("Y", 65, 0, 85001, 0, 85001, 0, 30);
    record("Y", 133, 0, 85001, 0, 85001, 0, 30);
    record("Z", 65, 0, 90001, 1, 5001, 0, 30);
    record("Z", 145, 1, 5001, 0, 90001, 0, 30);
    // A pair without coordinates.
    record(plantedName(1108, 100, 100), 77, -1, 0, -1, 0, 0, 30);
    record(plantedName(1108, 100, 100), 141, -1, 0, -1, 0, 0, 30);

    const std::string samPath = dir + "/planted.sam";
    p.bam = dir + "/planted.bam";
    {
        std::ofstream out(samPath);
        out << sam.str();
    }
    testutil::shellOk("samtools sort -o " + testutil::quoted(p.bam) + " " + testutil::quoted(samPath) +
                      " 2>&1 && samtools index " + testutil::quoted(p.bam));
    return p;
}

} // namespace deduptest

#endif
