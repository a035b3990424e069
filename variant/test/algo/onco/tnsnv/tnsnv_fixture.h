#ifndef VARIANT_TEST_ALGO_ONCO_TNSNV_TNSNV_FIXTURE_H
#define VARIANT_TEST_ALGO_ONCO_TNSNV_TNSNV_FIXTURE_H

// Small tumor/normal inputs for the somatic pile-up caller: a random
// two-contig reference, reads written as SAM text and turned into a sorted,
// indexed BAM by samtools, and known-site VCFs compressed and indexed by
// bgzip and tabix.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

namespace tnsnvtest {

inline std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

inline bool haveTools()
{
    int st = -1;
    testutil::shellOut("samtools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1 && "
                       "tabix --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1",
                       &st);
    return st == 0;
}

// The rejection reasons, in the order the outputs list them.
inline const std::vector<std::string> kReasons = {
    "fstar_tumor_lod",           "nearby_gap_events",
    "possible_contamination",    "germline_risk",
    "normal_lod",                "alt_allele_in_normal",
    "clustered_read_position",   "strand_artifact",
    "poor_mapping_region_mapq0", "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",  "triallelic_site",
};

// One SAM record. Positions are 0-based here.
struct SamRead {
    std::string name;
    int flag = 0;
    std::string contig = "chr1";
    uint32_t pos = 0;
    int mapq = 60;
    std::string cigar;
    std::string seq;
    std::string qual;
    std::string rg;
    std::string rnext = "*";
    int64_t pnext = -1;
    int64_t tlen = 0;
    std::string tags; // extra "\t"-led fields

    std::string text() const
    {
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos + 1) + "\t" +
               std::to_string(mapq) + "\t" + cigar + "\t" + rnext + "\t" + std::to_string(pnext + 1) + "\t" +
               std::to_string(tlen) + "\t" + seq + "\t" + qual + "\tRG:Z:" + rg + tags + "\n";
    }
};

// The files of one test suite under dir.
class Inputs {
public:
    static constexpr int kLen1 = 1000;
    static constexpr int kLen2 = 300;

    // Contigs chr1 and chr2 of these lengths.
    explicit Inputs(const std::string& dir, int length1 = kLen1, int length2 = kLen2)
        : dir_(dir), len1(length1), len2(length2)
    {
        std::mt19937 rng(20251);
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", len1}, {"chr2", len2}}) {
            std::string& s = ref_[name];
            for (int i = 0; i < len; ++i)
                s += "ACGT"[rng() % 4];
        }
        writeReference();
    }

    // Turns len reference bases from pos into N, in ref.fa too.
    void maskN(const std::string& contig, uint32_t pos, uint32_t len)
    {
        ref_.at(contig).replace(pos, len, len, 'N');
        writeReference();
    }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& ref(const std::string& contig) const { return ref_.at(contig); }
    std::string refSeq(const std::string& contig, uint32_t pos, uint32_t len) const
    {
        return ref(contig).substr(pos, len);
    }
    // A base other than the reference's at pos.
    char altBase(const std::string& contig, uint32_t pos) const { return ref(contig)[pos] == 'A' ? 'C' : 'A'; }

    // An aligned read of the reference bases (no indels), quality 'I'.
    SamRead read(const std::string& name, int flag, const std::string& rg, uint32_t pos, uint32_t len,
                 const std::string& contig = "chr1") const
    {
        SamRead r;
        r.name = name;
        r.flag = flag;
        r.contig = contig;
        r.pos = pos;
        r.cigar = std::to_string(len) + "M";
        r.seq = refSeq(contig, pos, len);
        r.qual = std::string(len, 'I');
        r.rg = rg;
        return r;
    }

    // The header: both contigs, and read groups rgT and rgT2 of sample T and
    // rgN of sample N unless other lines are given.
    std::string header(const std::string& readGroups = "") const
    {
        std::string h = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(len1) +
                        "\n@SQ\tSN:chr2\tLN:" + std::to_string(len2) + "\n";
        h += readGroups.empty() ? "@RG\tID:rgT\tSM:T\n@RG\tID:rgT2\tSM:T\n@RG\tID:rgN\tSM:N\n" : readGroups;
        return h;
    }

    // A sorted, indexed BAM of the reads.
    std::string bam(const std::string& name, const std::vector<SamRead>& reads, const std::string& readGroups = "")
    {
        std::string text = header(readGroups);
        for (const SamRead& r : reads)
            text += r.text();
        write(name + ".sam", text);
        testutil::shellOk("samtools sort -o " + q(file(name + ".bam")) + " " + q(file(name + ".sam")) +
                          " 2>&1 && samtools index " + q(file(name + ".bam")));
        return file(name + ".bam");
    }

    // A bgzipped, tabix-indexed sites VCF; records are "contig\t1-based
    // pos\tid", with INFO "AC=1" unless a fourth field gives the INFO text.
    std::string sites(const std::string& name, const std::vector<std::string>& records)
    {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(len1) +
                           ">\n##contig=<ID=chr2,length=" + std::to_string(len2) +
                           ">\n##INFO=<ID=AC,Number=A,Type=Integer,Description=\"count\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const std::string& r : records) {
            const size_t t1 = r.find('\t'), t2 = r.find('\t', t1 + 1), t3 = r.find('\t', t2 + 1);
            const std::string contig = r.substr(0, t1);
            const uint32_t pos = static_cast<uint32_t>(std::stoul(r.substr(t1 + 1, t2 - t1 - 1)));
            const char base = ref(contig)[pos - 1];
            const std::string info = t3 == std::string::npos ? "AC=1" : r.substr(t3 + 1);
            text += r.substr(0, t3) + "\t" + base + "\t" + (base == 'A' ? "C" : "A") + "\t.\t.\t" + info + "\n";
        }
        write(name + ".vcf", text);
        testutil::shellOk("bgzip -f " + q(file(name + ".vcf")) + " && tabix -f -p vcf " + q(file(name + ".vcf.gz")));
        return file(name + ".vcf.gz");
    }

    void write(const std::string& name, const std::string& text) const
    {
        FILE* f = std::fopen(file(name).c_str(), "w");
        ASSERT_NE(f, nullptr) << file(name);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

private:
    void writeReference() const
    {
        std::string fa;
        for (const auto& [name, bases] : ref_) {
            fa += ">" + name + "\n";
            for (size_t i = 0; i < bases.size(); i += 60)
                fa += bases.substr(i, 60) + "\n";
        }
        write("ref.fa", fa);
        testutil::shellOk("samtools faidx " + q(file("ref.fa")));
    }

    std::string dir_;

public:
    const int len1, len2;

private:
    std::map<std::string, std::string> ref_;
};

// The lines of a text.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(p, nl - p));
        p = nl + 1;
    }
    return out;
}

} // namespace tnsnvtest

#endif
