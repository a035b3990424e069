// Inputs of the model application benchmark (model_apply_bench.sh).
//   model_apply_bench data DIR RECORDS SEED
//       DIR/ref.fa (and .fai) and DIR/calls.vcf: RECORDS diploid calls of
//       one sample spread over four contigs, with the INFO and FORMAT values
//       a caller writes (SNPs, indels with repeat units, two-ALT calls).
//   model_apply_bench model OUT SNP_TREES INDEL_TREES [ALGO]
//       A model file with the default feature lists whose boosters are the
//       two LightGBM text models given, for ALGO (default Haplotyper).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/model_file.h"

namespace {

std::string slurp(const char* path)
{
    // Binary mode keeps the bytes unchanged, so the tree text goes into the model as it is on
    // disk.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Embeds both tree texts as JSON strings, where dump() escapes their newlines, and turns the
// writer's success into an exit status.
int makeModel(const char* out, const char* snp, const char* indel, const char* algo)
{
    const nlohmann::json doc = {{"model_ID", ""},
                                {"algo_name", algo},
                                {"algo_param", ""},
                                {"model_version", 20220301},
                                {"SNP_model", slurp(snp)},
                                {"INDEL_model", slurp(indel)}};
    return writeModelFile(out, "##Created on 2022-03-01 by Quorvane Inc\n", doc.dump()) ? 0 : 1;
}

// Draws everything from one seeded generator, first the reference and then the calls, so an added
// or removed draw changes all the data generated after it.
int makeData(const std::string& dir, long records, unsigned seed)
{
    std::mt19937_64 rng(seed);
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&](uint64_t n) { return static_cast<long>(rng() % n); };
    const int contigs = 4;
    const long spacing = 20; // mean distance between calls
    // Room for the average walk plus 10000 spare bases: 4000 records give 1000 per contig and a
    // length of 30000. The division drops a remainder, so 10 records become 2 per contig.
    const long length = records / contigs * spacing + 10000;
    std::vector<std::string> ref(contigs);
    {
        std::ofstream fa(dir + "/ref.fa");
        std::ofstream fai(dir + "/ref.fa.fai");
        // Byte position in ref.fa, running on across contigs because the index needs the place of
        // each contig's first base. With length 30000, chr1 starts at 6, after its header; 500
        // lines of 61 bytes and the next header put chr2 at 30512.
        long offset = 0;
        for (int c = 0; c < contigs; c++) {
            const std::string name = "chr" + std::to_string(c + 1);
            std::string& s = ref[c];
            s.resize(static_cast<size_t>(length));
            for (char& b : s)
                b = "ACGT"[rng() & 3];
            const std::string head = ">" + name + "\n";
            fa << head;
            offset += static_cast<long>(head.size());
            fai << name << '\t' << length << '\t' << offset << "\t60\t61\n";
            // The step must match the 60 bases and 61 bytes per line written to the index; substr
            // shortens the last line when fewer bases remain.
            for (long i = 0; i < length; i += 60) {
                const std::string line = s.substr(static_cast<size_t>(i), 60);
                fa << line << '\n';
                offset += static_cast<long>(line.size()) + 1;
            }
        }
    }
    std::ofstream vcf(dir + "/calls.vcf");
    vcf << "##fileformat=VCFv4.2\n##FILTER=<ID=PASS,Description=\"All filters passed\">\n";
    for (const char* info : {"AC,A,Integer", "AF,A,Float", "AN,1,Integer", "DP,1,Integer", "FS,1,Float",
                             "MLEAF,A,Float", "MQ,1,Float", "MQRankSum,1,Float", "QD,1,Float",
                             "ReadPosRankSum,1,Float", "SOR,1,Float", "RU,1,String", "RPA,.,Integer"}) {
        std::string s(info);
        // Splits ID, Number and Type at the first two commas; "RPA,.,Integer" gives a = 3 and b =
        // 5, so Number is ".".
        const size_t a = s.find(','), b = s.find(',', a + 1);
        vcf << "##INFO=<ID=" << s.substr(0, a) << ",Number=" << s.substr(a + 1, b - a - 1)
            << ",Type=" << s.substr(b + 1) << ",Description=\"" << s.substr(0, a) << "\">\n";
    }
    vcf << "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
           "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
           "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
           "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled likelihoods\">\n";
    for (int c = 0; c < contigs; c++)
        vcf << "##contig=<ID=chr" << c + 1 << ",length=" << length << ">\n";
    vcf << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE\n";
    char buf[1024];
    for (int c = 0; c < contigs; c++) {
        const std::string& s = ref[c];
        long pos = 1 + pick(spacing);
        // Steps are 1 to 39 bases, 20 on average, so positions strictly increase and the calls
        // come out sorted without duplicates.
        for (long k = 0; k < records / contigs; k++, pos += 1 + pick(2 * spacing - 1)) {
            // Keeps the reference slices below inside the contig; a contig that gets this far ends
            // with fewer records.
            if (pos + 100 >= length)
                break;
            // pos is 1-based as in VCF, the string 0-based: s[pos - 1] is the called base and
            // s[pos] the one after it.
            std::string r(1, s[static_cast<size_t>(pos - 1)]), a;
            std::string ru;
            const long kind = pick(100);
            // A shift of 1 to 3 modulo 4 cannot land on the reference base itself: G (2) shifted
            // by 2 gives index 0, A.
            const std::string other(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1 + static_cast<size_t>(pick(3))) % 4]);
            bool twoAlts = false;
            // Of the 100 values, 80 make SNPs, 8 insertions, 7 deletions and 5 two-ALT calls.
            if (kind < 80) {
                a = other;
            } else if (kind < 88) {
                // Inserts a copy of the 1 to 3 bases that follow the anchor, so the unit repeats
                // the reference: A followed by CG becomes ACG.
                ru = s.substr(static_cast<size_t>(pos), 1 + pick(3));
                a = r + ru;
            } else if (kind < 95) {
                const size_t n = static_cast<size_t>(1 + pick(6));
                // REF is the anchor plus 1 to 6 deleted bases, ALT the anchor alone; the unit is
                // at most the first two deleted bases.
                r = s.substr(static_cast<size_t>(pos - 1), n + 1);
                a = r.substr(0, 1);
                ru = r.substr(1, std::min<size_t>(n, 2));
            } else {
                // One SNP allele and one inserted T: for REF C and other G, ALT is "G,CT".
                a = other + "," + r + "T";
                twoAlts = true;
            }
            const int dp = static_cast<int>(10 + pick(50));
            // At most dp, so the reference depth dp - alt cannot go negative.
            const int alt = static_cast<int>(pick(static_cast<uint64_t>(dp) + 1));
            const bool hom = !twoAlts && pick(3) == 0;
            const double qual = 30 + pick(2000) / 3.0;
            std::string info;
            // AC, AF and MLEAF are declared with one value per ALT, hence the pairs for two-ALT
            // calls. dp is at least 10, so the QD division is defined.
            std::snprintf(buf, sizeof buf,
                          "AC=%s;AF=%s;AN=2;DP=%d;FS=%.3f;MLEAF=%s;MQ=%.2f;MQRankSum=%.3f;QD=%.2f;"
                          "ReadPosRankSum=%.3f;SOR=%.3f",
                          twoAlts ? "1,1" : hom ? "2" : "1", twoAlts ? "0.5,0.5" : hom ? "1.00" : "0.5", dp,
                          pick(6000) / 100.0, twoAlts ? "0.5,0.5" : hom ? "1.00" : "0.5", 40 + pick(2100) / 100.0,
                          (pick(600) - 300) / 100.0, qual / dp, (pick(600) - 300) / 100.0, pick(400) / 100.0);
            // Copied out because buf is reused for the sample column and the leading columns.
            info = buf;
            // Only insertions and deletions set a unit. The two RPA counts are random draws, not
            // counted from the sequence.
            if (!ru.empty())
                info += ";RU=" + ru + ";RPA=" + std::to_string(2 + pick(8)) + "," + std::to_string(3 + pick(8));
            std::string sample;
            // Splitting alt as alt / 2 and the rest keeps the depths summing to dp: 7 becomes 3
            // and 4. The six PL values follow VCF genotype order, so the 0 in fifth place belongs
            // to 1/2, the genotype written.
            if (twoAlts)
                std::snprintf(buf, sizeof buf, "1/2:%d,%d,%d:%d:%ld:%ld,%ld,%ld,%ld,0,%ld", dp - alt, alt / 2,
                              alt - alt / 2, dp, 20 + pick(80), 300 + pick(900), 200 + pick(400), 300 + pick(700),
                              200 + pick(400), 300 + pick(700));
            else
                std::snprintf(buf, sizeof buf, "%s:%d,%d:%d:%ld:%ld,%ld,%ld", hom ? "1/1" : "0/1", dp - alt, alt, dp,
                              20 + pick(80), hom ? 600 + pick(900) : 200 + pick(900), hom ? 30 + pick(60) : 0,
                              hom ? 0 : 200 + pick(900));
            sample = buf;
            std::snprintf(buf, sizeof buf, "chr%d\t%ld\t.\t%s\t%s\t%.2f\tPASS\t", c + 1, pos, r.c_str(), a.c_str(),
                          qual);
            vcf << buf << info << "\tGT:AD:DP:GQ:PL\t" << sample << '\n';
        }
    }
    return vcf ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // An empty mode when no argument is given falls through to the usage text; so does a known
    // mode with the wrong argument count.
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "data" && argc == 5)
        return makeData(argv[2], std::atol(argv[3]), static_cast<unsigned>(std::atol(argv[4])));
    if (what == "model" && (argc == 5 || argc == 6))
        return makeModel(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "Haplotyper");
    std::fprintf(stderr, "usage: %s data DIR RECORDS SEED | model OUT SNP_TREES INDEL_TREES [ALGO]\n", argv[0]);
    return 2;
}
