/*
 * Composes SAM text in memory from random draws, writes it to a directory, and has samtools sort
 * and index it. The lambdas share one generator and one text stream, so the order of calls shapes
 * the data: an added or moved draw changes the records after it. Each round of the main loop fixes
 * the places and CIGARs of a pair, then emits it once or several times under fresh names.
 */
#ifndef VARIANT_TEST_ALGO_DEMO_DEDUP_DATA_H
#define VARIANT_TEST_ALGO_DEMO_DEDUP_DATA_H

// A coordinate-sorted BAM of read pairs over the example reference's two
// contigs, made from a fixed seed: near and far mates, mates on the other
// contig, duplicate copies of pairs and of single ends, soft clips,
// secondary reads and pairs with an unmapped mate.

#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "driver/run_process.h"

namespace deduptest {

// Returns the path of the BAM, with its index beside it; dir must exist. The count leaves out the
// extra copies, of which a pair gets one to three in about a quarter of cases.
inline std::string makeDedupBam(const std::string& dir, int pairs = 3000)
{
    std::mt19937 rng(20240611);
    // Gives 0 to n - 1, so n must not be 0.
    auto pick = [&rng](uint32_t n) { return static_cast<int>(rng() % n); };
    const char* contigs[] = {"chr20a", "chr20b"};
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr20a\tLN:100000\n@SQ\tSN:chr20b\tLN:100000\n"
        << "@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n";
    auto seq = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "ACGT"[pick(4)];
        return s;
    };
    // Phred 2 to 40, that is the characters # to I.
    auto qual = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(33 + 2 + pick(39));
        return s;
    };
    int serial = 0;
    // The serial number at the end keeps names distinct even when the drawn coordinates repeat.
    auto name = [&]() {
        ++serial;
        return "M1:7:FC:1:" + std::to_string(1101 + serial % 3) + ":" + std::to_string(1000 + pick(400)) + ":" +
               std::to_string(2000 + pick(400)) + "#" + std::to_string(serial);
    };
    // Takes 0-based positions and writes them 1-based. len must equal the bases the CIGAR
    // consumes: 7S93M, 95M5S and 100M all make 100.
    auto record = [&](const std::string& n, int flag, int c, int pos, const std::string& cigar, int mc, int mpos,
                      int len) {
        sam << n << "\t" << flag << "\t" << contigs[c] << "\t" << pos + 1 << "\t60\t" << cigar << "\t"
            << (mc == c ? "=" : contigs[mc]) << "\t" << mpos + 1 << "\t0\t" << seq(len) << "\t" << qual(len)
            << "\tRG:Z:rg1\n";
    };
    for (int i = 0; i < pairs; ++i) {
        const int c1 = pick(2);
        const int p1 = 200 + pick(99000);
        // Of 20 values, 0 to 3 give a far mate, 4 a mate on the other contig, 5 an unmapped mate,
        // and the rest a mate 150 to 499 bases on.
        const int kind = pick(20);
        int c2 = c1;
        int p2 = p1 + 150 + pick(350);
        if (kind < 4)
            p2 = p1 + 600 + pick(4000); // far
        else if (kind == 4)
            c2 = 1 - c1, p2 = 200 + pick(99000);
        // Keeps the mate inside the contig. Since p1 is at most 99199, a far mate moved here is
        // still at least 601 bases away.
        if (p2 > 99800)
            p2 = 99800;
        const bool clip1 = pick(5) == 0;
        const std::string cig1 = clip1 ? "7S93M" : "100M";
        const std::string cig2 = pick(5) == 0 ? "95M5S" : "100M";
        const int copies = pick(4) == 0 ? 1 + pick(3) : 0;
        for (int k = 0; k <= copies; ++k) {
            const std::string n = name();
            // Only the first copy loses its mate; later ones are full pairs at the same p1, so a
            // single end and pairs share a 5' end.
            if (kind == 5 && k == 0) {
                // Mate unmapped, placed at the read.
                record(n, 1 | 8 | 64, c1, p1, cig1, c1, p1, 100);
                record(n, 1 | 4 | 128, c1, p1, "*", c1, p1, 100);
                continue;
            }
            record(n, 1 | 32 | 64, c1, p1, cig1, c2, p2, 100);
            record(n, 1 | 16 | 128, c2, p2, cig2, c1, p1, 100);
            if (pick(30) == 0)
                record(n, 1 | 256 | 64 | 32, c1, p1 + 3, "100M", c2, p2, 100);
        }
    }
    const std::string samPath = dir + "/dedup.sam";
    const std::string bam = dir + "/dedup.bam";
    {
        // The inner scope closes the file, and so flushes it, before samtools reads it.
        std::ofstream out(samPath);
        out << sam.str();
    }
    testutil::shellOk("samtools sort -o " + testutil::quoted(bam) + " " + testutil::quoted(samPath) + " 2>&1 && samtools index " + testutil::quoted(bam));
    return bam;
}

} // namespace deduptest

#endif
