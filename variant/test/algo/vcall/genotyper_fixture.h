#ifndef VARIANT_TEST_ALGO_VCALL_GENOTYPER_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_GENOTYPER_FIXTURE_H

// Hand-made pile-ups for the Genotyper: a random reference contig, reads cut
// from it with the bases, indels and qualities a case needs, written as SAM
// and turned into an indexed BAM by samtools; runs of the real driver and
// the data lines of its plain-text VCF.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/scratch.h"

namespace genotest {

inline bool haveSamtools()
{
    return shell("samtools --version >/dev/null 2>&1") == 0;
}

// One read of contig chrT in SAM terms.
struct SamRead {
    std::string name;
    int pos = 0; // 0-based
    std::string cigar;
    std::string seq;
    std::string qual; // empty: all 'I' (40)
    int flag = 0;
    int mapq = 60;
    int matePos = -1; // 0-based; -1 without a mate
    int tlen = 0;
    std::string sample = "S1";
};

class PileupData {
public:
    // A contig "chrT" of random bases (fixed seed).
    explicit PileupData(int length = 1000, unsigned seed = 7) : dir_("geno")
    {
        std::mt19937 rng(seed);
        for (int i = 0; i < length; i++)
            ref += "ACGT"[rng() % 4];
    }

    // The bases a read at pos shows for cigar (M, I, D, S): the reference's
    // on M except where snps (reference position -> base) say, the letters
    // of inserted for I and S in turn (A once they run out).
    std::string bases(int pos, const std::string& cigar, const std::map<int, char>& snps = {},
                      const std::string& inserted = "") const
    {
        std::string out;
        size_t extra = 0;
        int r = pos;
        std::istringstream in(cigar);
        int n;
        char op;
        while (in >> n >> op) {
            for (int k = 0; k < n; k++) {
                if (op == 'M') {
                    auto s = snps.find(r);
                    out += s != snps.end() ? s->second : ref[static_cast<size_t>(r)];
                    r++;
                } else if (op == 'D') {
                    r++;
                } else {
                    out += extra < inserted.size() ? inserted[extra] : 'A';
                    extra++;
                }
            }
        }
        return out;
    }

    // Adds a read at pos with its bases made by bases().
    SamRead& add(const std::string& name, int pos, const std::string& cigar, const std::map<int, char>& snps = {},
                 const std::string& inserted = "")
    {
        SamRead r;
        r.name = name;
        r.pos = pos;
        r.cigar = cigar;
        r.seq = bases(pos, cigar, snps, inserted);
        reads.push_back(r);
        return reads.back();
    }

    // n reads named prefix0.. at pos, all alike.
    void addMany(int n, const std::string& prefix, int pos, const std::string& cigar,
                 const std::map<int, char>& snps = {}, const std::string& inserted = "")
    {
        for (int i = 0; i < n; i++)
            add(prefix + std::to_string(i), pos, cigar, snps, inserted);
    }

    // Writes ref.fa and reads.bam (sorted, indexed) for the reads so far;
    // every sample gets a read group of its own name.
    void write()
    {
        std::string fa = ">chrT\n";
        for (size_t i = 0; i < ref.size(); i += 60)
            fa += ref.substr(i, 60) + "\n";
        spit(file("ref.fa"), fa);
        ASSERT_EQ(shell("samtools faidx " + testutil::quoted(file("ref.fa"))), 0);
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrT\tLN:" + std::to_string(ref.size()) + "\n";
        std::map<std::string, bool> groups;
        for (const SamRead& r : reads)
            groups[r.sample] = true;
        for (const auto& g : groups)
            sam += "@RG\tID:" + g.first + "\tSM:" + g.first + "\n";
        for (const SamRead& r : reads) {
            const std::string qual = r.qual.empty() ? std::string(r.seq.size(), 'I') : r.qual;
            sam += r.name + "\t" + std::to_string(r.flag) + "\tchrT\t" + std::to_string(r.pos + 1) + "\t" +
                   std::to_string(r.mapq) + "\t" + r.cigar + "\t" + (r.matePos < 0 ? "*" : "=") + "\t" +
                   std::to_string(r.matePos + 1) + "\t" + std::to_string(r.tlen) + "\t" + r.seq + "\t" + qual +
                   "\tRG:Z:" + r.sample + "\n";
        }
        spit(file("reads.sam"), sam);
        const std::string bam = testutil::quoted(file("reads.bam"));
        ASSERT_EQ(shell("samtools sort -o " + bam + " " + testutil::quoted(file("reads.sam")) +
                        " 2>/dev/null && samtools index " + bam),
                  0);
    }

    // The driver on ref.fa and reads.bam with the Genotyper writing out.vcf.
    testutil::ProcessResult run(const std::vector<std::string>& algoArgs, const std::vector<std::string>& driverArgs = {})
    {
        std::vector<std::string> args = {"-r", file("ref.fa"), "-i", file("reads.bam")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "Genotyper"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        args.push_back(file("out.vcf"));
        return testutil::runProcess(testutil::driverPath(), args);
    }

    // The data lines of out.vcf, split at tabs.
    std::vector<std::vector<std::string>> records() const
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(slurp(file("out.vcf")));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::vector<std::string> cols;
            std::istringstream f(line);
            std::string c;
            while (std::getline(f, c, '\t'))
                cols.push_back(c);
            out.push_back(cols);
        }
        return out;
    }

    std::string file(const std::string& name) const { return dir_.file(name); }

    std::string ref;
    std::vector<SamRead> reads;

private:
    ScratchDir dir_;
};

// Columns of a data line.
enum { CHROM, POS, ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, SAMPLE1, SAMPLE2 };

// A FORMAT value of one sample column: the value of key, empty when absent.
inline std::string formatValue(const std::vector<std::string>& rec, const std::string& key, int column = SAMPLE1)
{
    std::vector<std::string> keys, values;
    std::istringstream k(rec[FORMAT]), v(rec[static_cast<size_t>(column)]);
    std::string s;
    while (std::getline(k, s, ':'))
        keys.push_back(s);
    while (std::getline(v, s, ':'))
        values.push_back(s);
    for (size_t i = 0; i < keys.size() && i < values.size(); i++)
        if (keys[i] == key)
            return values[i];
    return "";
}

} // namespace genotest

#endif
