// Reads of known haplotype over a hand-made phased VCF on the bundled
// reference, written as a sorted, indexed BAM with samtools.
#ifndef VARIANT_TEST_ALGO_PHASER_READ_PHASER_FIXTURE_H
#define VARIANT_TEST_ALGO_PHASER_READ_PHASER_FIXTURE_H

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "phaser_fixture.h"

namespace readphasertest {

// The bundled reference, contig by contig.
inline std::map<std::string, std::string> reference()
{
    std::ifstream in(testutil::sourceDir() + "/example/ref.fa");
    std::map<std::string, std::string> seqs;
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>')
            name = line.substr(1, line.find_first_of(" \t") - 1);
        else
            seqs[name] += line;
    }
    return seqs;
}

struct PlantedRead {
    PlantedRead(std::string name, std::string contig, int pos) : name(std::move(name)), contig(std::move(contig)), pos(pos)
    {
    }

    std::string name;
    std::string contig;
    int pos = 0; // 0-based
    std::map<int, char> bases; // by 0-based reference position
    std::map<int, int> quals;
    int qual = 30;
    std::string cigar = "100M";
    int length = 100;
    std::string tags; // extra SAM fields, each with its leading tab
};

inline std::string samLine(const std::map<std::string, std::string>& ref, const PlantedRead& r)
{
    std::string seq = ref.at(r.contig).substr(static_cast<size_t>(r.pos), static_cast<size_t>(r.length));
    std::string qual(seq.size(), static_cast<char>(33 + r.qual));
    for (const auto& [p, b] : r.bases)
        seq[static_cast<size_t>(p - r.pos)] = b;
    for (const auto& [p, q] : r.quals)
        qual[static_cast<size_t>(p - r.pos)] = static_cast<char>(33 + q);
    std::ostringstream s;
    s << r.name << "\t0\t" << r.contig << "\t" << r.pos + 1 << "\t60\t" << r.cigar << "\t*\t0\t0\t" << seq << "\t"
      << qual << "\tRG:Z:rg1" << r.tags << "\n";
    return s.str();
}

// Writes dir/reads.bam (sorted, indexed) from the reads; false on failure.
inline bool writeBam(const std::string& dir, const std::vector<PlantedRead>& reads)
{
    const auto ref = reference();
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr20a\tLN:100000\n@SQ\tSN:chr20b\tLN:100000\n"
                      "@RG\tID:rg1\tSM:S1\n";
    for (const PlantedRead& r : reads)
        sam += samLine(ref, r);
    const std::string path = dir + "/reads.sam";
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fputs(sam.c_str(), f) < 0 || fclose(f) != 0)
        return false;
    int st = -1;
    testutil::shellOut("samtools sort -o " + phasertest::q(dir + "/reads.bam") + " " + phasertest::q(path) +
                           " && samtools index " + phasertest::q(dir + "/reads.bam"),
                       &st);
    return st == 0;
}

inline const char* vcfMeta()
{
    return "##fileformat=VCFv4.2\n"
           "##contig=<ID=chr20a,length=100000>\n"
           "##contig=<ID=chr20b,length=100000>\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
}

// A record at 0-based pos with the reference letter and alt.
inline std::string site(const std::map<std::string, std::string>& ref, const std::string& contig, int pos,
                        const std::string& alt, const std::string& sample, const std::string& format = "GT:PS")
{
    return contig + "\t" + std::to_string(pos + 1) + "\t.\t" + ref.at(contig)[static_cast<size_t>(pos)] + "\t" + alt +
           "\t50\tPASS\t.\t" + format + "\t" + sample + "\n";
}

// A letter other than the reference one and other than avoid.
inline char otherBase(char refBase, char avoid = 0)
{
    for (char c : std::string("ACGT"))
        if (c != refBase && c != avoid)
            return c;
    return 'N';
}

} // namespace readphasertest

#endif
