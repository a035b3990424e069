/*
 * Builds VCF text from a random generator and keeps, beside each data line, the interval it
 * covers, so overlaps can be found without parsing the text. Calls to addContig append to one
 * vector, a contig at a time; text joins that vector to the output of header, and overlapping
 * scans it linearly. The samples flag must be the same for header and addContig, or the column
 * counts disagree.
 */
#ifndef VARIANT_TEST_READDATA_VCF_FIXTURE_H
#define VARIANT_TEST_READDATA_VCF_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Sorted VCF data lines for reader tests: SNPs, deletions, GVCF blocks with
// END=, look-alike XEND= keys, repeated positions, two sample columns.
namespace vcffix {

struct Line {
    std::string chrom;
    uint32_t start; // 0-based
    uint32_t end;   // 0-based exclusive
    std::string text; // without newline
};

struct ContigSpec {
    std::string name;
    uint32_t length;
};

inline std::string header(const std::vector<ContigSpec>& contigs, bool samples = true)
{
    std::string h = "##fileformat=VCFv4.2\n";
    for (const ContigSpec& c : contigs)
        h += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
         "##INFO=<ID=XEND,Number=1,Type=Integer,Description=\"Not an end\">\n"
         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
         "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    h += samples ? "\tFORMAT\tS1\tS2\n" : "\n";
    return h;
}

// Lines of one contig, positions growing by up to `step`.
inline void addContig(std::vector<Line>& out, const std::string& chrom, uint32_t length,
                      uint32_t step, std::mt19937& rng, bool samples = true)
{
    // The generator is taken by reference, so calls continue one sequence and a given seed
    // reproduces the same lines. A step of zero would divide by zero.
    const char* bases = "ACGT";
    uint32_t pos = 1 + rng() % step;
    // The margin of 3000 keeps END, at most pos + 2500, inside the contig; a contig of 3001 bases
    // or fewer gets no lines.
    while (pos + 3000 < length) {
        Line l;
        l.chrom = chrom;
        l.start = pos - 1;
        std::string ref(1, bases[rng() % 4]);
        std::string alt(1, bases[(rng() % 3 + 1 + (ref[0] == 'A')) % 4]);
        std::string info = "DP=" + std::to_string(rng() % 90);
        unsigned kind = rng() % 20;
        if (kind == 0) {
            uint32_t end = pos + 1 + rng() % 2500;
            info = "END=" + std::to_string(end) + ";" + info;
            alt = "<NON_REF>";
            // A 1-based inclusive END equals the 0-based exclusive end, so no adjustment is
            // needed: POS 100 with END=150 gives start 99, end 150.
            l.end = end;
        } else if (kind == 1) {
            uint32_t end = pos + 1 + rng() % 400;
            info += ";END=" + std::to_string(end);
            alt += ",<NON_REF>";
            l.end = end;
        } else {
            if (kind < 5)
                for (unsigned k = 1 + rng() % 60; k > 0; k--)
                    ref += bases[rng() % 4];
            // XEND leaves the interval alone: l.end still comes from the REF length.
            if (kind == 5)
                info += ";XEND=" + std::to_string(pos + 100000);
            l.end = l.start + static_cast<uint32_t>(ref.size());
        }
        l.text = chrom + "\t" + std::to_string(pos) + "\t" + (kind == 6 ? "rs" + std::to_string(pos) : ".") +
                 "\t" + ref + "\t" + alt + "\t" + std::to_string(rng() % 100) + "\t.\t" + info;
        if (samples)
            l.text += "\tGT:DP\t0/1:" + std::to_string(rng() % 30) + "\t1/1:7";
        out.push_back(l);
        // Now and then a second line at the same position.
        if (rng() % 15)
            pos += 1 + rng() % step;
    }
}

inline std::string text(const std::string& head, const std::vector<Line>& lines)
{
    std::string s = head;
    for (const Line& l : lines)
        s += l.text + "\n";
    return s;
}

// Lines of chrom overlapping [start, end), in file order.
inline std::vector<std::string> overlapping(const std::vector<Line>& lines, const std::string& chrom,
                                            uint32_t start, uint32_t end)
{
    std::vector<std::string> v;
    // Both intervals are half-open, so touching is not overlapping: a line covering [99, 100) is
    // left out for a query of [100, 200).
    for (const Line& l : lines)
        if (l.chrom == chrom && l.start < end && l.end > start)
            v.push_back(l.text);
    return v;
}

} // namespace vcffix

#endif
