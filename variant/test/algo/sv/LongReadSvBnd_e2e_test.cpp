// LongReadSV calling breakends through the real driver: reads split
// between two contigs (a primary alignment and a soft-clipped supplementary
// one, on the same or the other strand) give one BND record per junction.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;

namespace {

// The breakend VCF header below repeats this length as a literal 30000, so change both together.
constexpr int kContigLength = 30000;
constexpr int kReads = 8; // per junction

// Handles upper-case A, C, G and T only; any other character falls through to A.
std::string reverseComplement(const std::string& s)
{
    std::string out(s.rbegin(), s.rend());
    for (char& c : out)
        c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

// The reference and the reads are built once per suite and shared by the tests, which therefore
// write their own outputs under distinct names.
class LongReadSvBnd : public ::testing::Test {
protected:
    // The order matters: file() and ref() dereference dir_, and writeReads() cuts its sequences
    // out of contigs_, so both must be filled first.
    static void SetUpTestSuite()
    {
        dir_ = new std::string(testutil::scratchDir("longreadsvbnd"));
        // The fixed seed gives the same contigs, and so the same reads, on each run.
        std::mt19937 rng(24161);
        std::ostringstream fa;
        contigs_ = new std::vector<std::string>;
        for (const char* name : {"1", "2"}) {
            std::string seq(kContigLength, 'A');
            for (char& c : seq)
                c = "ACGT"[rng() % 4];
            contigs_->push_back(seq);
            fa << ">" << name << "\n";
            // faidx needs lines of equal length within a sequence; 30000 bases make 500 full lines
            // of 60.
            for (size_t i = 0; i < seq.size(); i += 60)
                fa << seq.substr(i, 60) << "\n";
        }
        spit(ref(), fa.str());
        testutil::shellOk("samtools faidx " + testutil::quoted(ref()));
        writeReads();
    }
    // The directory is removed before dir_ is deleted because the command reads its path.
    static void TearDownTestSuite()
    {
        testutil::shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
        delete contigs_;
    }

    static std::string file(const std::string& name) { return *dir_ + "/" + name; }
    static std::string ref() { return file("ref.fa"); }
    static std::string reads() { return file("split.bam"); }
    // ASSERT_NE needs a function returning void; on failure it leaves only this function, not the
    // caller.
    static void spit(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Takes a 0-based half-open range, and contig index 0 is the one named "1"; bases(0, 9999,
    // 10000) is the base at VCF position 10000.
    static std::string bases(int contig, int beg, int end)
    {
        return (*contigs_)[static_cast<size_t>(contig)].substr(static_cast<size_t>(beg), static_cast<size_t>(end - beg));
    }

    // Junction 1: 1:10000 (reads coming from the left) joined to 2:20000 on
    // the same strand. Junction 2: 1:15000 joined to 2:5600 read backwards,
    // so the supplementary alignment lies on the other strand.
    static void writeReads()
    {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:1\tLN:" << kContigLength << "\n@SQ\tSN:2\tLN:" << kContigLength
            << "\n@RG\tID:g\tSM:s\n";
        auto row = [&](const std::string& name, int flag, const char* contig, int pos, const std::string& cigar,
                       const std::string& seq, const std::string& sa) {
            // pos arrives 0-based and is written 1-based, while the SA texts built by the callers
            // must already be 1-based.
            sam << name << "\t" << flag << "\t" << contig << "\t" << pos + 1 << "\t60\t" << cigar << "\t*\t0\t0\t"
                << seq << "\t*\tRG:Z:g\tSA:Z:" << sa << "\n";
        };
        for (int i = 0; i < kReads; ++i) {
            // Lengths vary per read (l 600 to 670, r 600 to 649), so the outer ends differ while
            // each read still breaks at the same base.
            const int l = 600 + 10 * i, r = 600 + 7 * i;
            const std::string n = std::to_string(i);
            const std::string left = std::to_string(l), right = std::to_string(r);
            // Same strand.
            const std::string seq1 = bases(0, 10000 - l, 10000) + bases(1, 20000, 20000 + r);
            // For i = 0 this is 600M600S at position 9401, so the last aligned base is 1:10000 and
            // the clipped half starts at 2:20001.
            row("same" + n, 0, "1", 10000 - l, left + "M" + right + "S", seq1,
                "2," + std::to_string(20001) + ",+," + left + "S" + right + "M,60,0;");
            // The supplementary row carries the whole read with the clip on the opposite side, and
            // its SA entry points back to the primary at 10001 - l.
            row("same" + n, 2048, "2", 20000, left + "S" + right + "M", seq1,
                "1," + std::to_string(10001 - l) + ",+," + left + "M" + right + "S,60,0;");
            // Other strand: the read continues into contig 2 backwards from 5600.
            const std::string seq2 = bases(0, 15000 - l, 15000) + reverseComplement(bases(1, 5600 - r, 5600));
            // For i = 0 the second half covers 2:5001 to 2:5600. Its CIGAR in SA is 600M600S,
            // matched part first, because it is given in reference direction.
            row("other" + n, 0, "1", 15000 - l, left + "M" + right + "S", seq2,
                "2," + std::to_string(5601 - r) + ",-," + right + "M" + left + "S,60,0;");
            // SAM stores a reverse-strand read as its reverse complement, so flag 16 goes with the
            // flipped sequence and the contig 2 bases come first.
            row("other" + n, 2048 | 16, "2", 5600 - r, right + "M" + left + "S", reverseComplement(seq2),
                "1," + std::to_string(15001 - l) + ",+," + left + "M" + right + "S,60,0;");
        }
        spit(file("split.sam"), sam.str());
        // The rows were written unsorted, and indexing needs coordinate order, so the index step
        // runs only after a successful sort.
        testutil::shellOk("samtools sort -o " + testutil::quoted(reads()) + " " + testutil::quoted(file("split.sam")) +
                          " 2>&1 && samtools index " + testutil::quoted(reads()));
    }

    // Driver options go before --algo and algorithm options after it; callers put the output VCF
    // last in algo.
    static testutil::ProcessResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo)
    {
        std::vector<std::string> args = driver;
        args.insert(args.end(), {"-r", ref(), "-i", reads(), "--algo", "LongReadSV"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::driverPath(), args);
    }

    // -H drops the header, so comparisons between runs see the records alone.
    static std::string records(const std::string& vcf)
    {
        return testutil::shellOut("bcftools view -H " + testutil::quoted(vcf));
    }

    // Owned by the suite: null until SetUpTestSuite allocates them, freed in TearDownTestSuite.
    inline static std::string* dir_ = nullptr;
    inline static std::vector<std::string>* contigs_ = nullptr;
};

TEST_F(LongReadSvBnd, OneRecordPerJunction)
{
    std::string first;
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const std::string out = file(std::string("bnd") + threads + ".vcf.gz");
        const auto r = run({"-t", threads}, {"--ignore_bnd", "0", out});
        ASSERT_EQ(r.status, 0) << r.err;
        int status = 0;
        const std::string body = records(out);
        // With --check-ref e, bcftools exits with an error when a REF allele disagrees with the
        // reference, so status 0 confirms the REF bases.
        testutil::shellOut("bcftools norm --check-ref e -f " + testutil::quoted(ref()) + " -o /dev/null " +
                               testutil::quoted(out) + " 2>&1",
                           &status);
        EXPECT_EQ(status, 0);
        // The single-threaded records become the reference that the run with 8 threads must match
        // exactly.
        if (first.empty())
            first = body;
        else
            EXPECT_EQ(body, first);
    }
    std::istringstream lines(first);
    std::string line;
    std::vector<std::string> bnds;
    while (std::getline(lines, line))
        if (contains(line, "SVTYPE=BND"))
            bnds.push_back(line);
    // Two junctions give two records, so the contig 2 end of a junction must not appear as a
    // record of its own.
    ASSERT_EQ(bnds.size(), 2u) << first;
    // Every split read reaches both breakends.
    for (const std::string& b : bnds)
        EXPECT_TRUE(contains(b, ":0," + std::to_string(kReads))) << b;
    // The position is the last contig 1 base before the junction, where the M part of the primary
    // alignments ends.
    EXPECT_TRUE(contains(bnds[0], "1\t10000\t")) << bnds[0];
    EXPECT_TRUE(contains(bnds[1], "1\t15000\t")) << bnds[1];

    // With the default ignore_bnd no breakend is called.
    const auto r = run({"-t", "2"}, {file("nobnd.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(file("nobnd.vcf.gz")), "");
}

// Breakend alleles of a breakend VCF at the first junction: one allele
// whose haplotype the reads do not show makes the first pass call nothing
// and the second, with default alleles, call the junction; alleles deeper
// than max_depth at both ends stop the candidate.
TEST_F(LongReadSvBnd, BreakendAllelesSetTheCallStatus)
{
    // 30 bases, matching the 30M that follows it in BNDHAP.
    const std::string badHap = "ACGTTGCAACGTTGCAACGTTGCAACGTTG";
    // This is a printf format whose only conversion is the depth. The dot after the base in ALT
    // marks a breakend that continues to the right of 1:10000.
    const std::string left = "1\t10000\t.\t" + bases(0, 9999, 10000) + "\t" + bases(0, 9999, 10000) +
                             ".\t50\tPASS\tDP=%d;BNDHAP=" + badHap + "|30M\n";
    // Here the dot precedes the base: the joined sequence lies to the left of 2:20001, the first
    // base of the contig 2 half.
    const std::string right = "2\t20001\t.\t" + bases(1, 20000, 20001) + "\t." + bases(1, 20000, 20001) +
                              "\t50\tPASS\tDP=%d;BNDHAP=" + badHap + "|30M\n";
    struct Case {
        const char* name;
        int dpLeft, dpRight; // -1: no allele
        const char* status;
        bool called;
    };
    // In the expected statuses L goes with a left allele alone and LR with both; 600 with 400 is
    // still called because only one end is too deep.
    const Case cases[] = {
        {"one", 10, -1, "L2", true},
        {"deep", 600, 501, "0", false},
        {"halfdeep", 600, 400, "LR2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=1,length=30000>\n##contig=<ID=2,length=30000>\n"
                          "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                          "##INFO=<ID=BNDHAP,Number=.,Type=String,Description=\"Breakend haplotype\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        char buf[512];
        std::snprintf(buf, sizeof buf, left.c_str(), c.dpLeft);
        vcf += buf;
        // The contig 2 record is appended after the contig 1 record, keeping the file in the
        // sorted order tabix needs.
        if (c.dpRight >= 0) {
            std::snprintf(buf, sizeof buf, right.c_str(), c.dpRight);
            vcf += buf;
        }
        const std::string base = file(c.name);
        spit(base + ".bnd.vcf", vcf);
        // bgzip replaces the plain file with the .gz one, and tabix can index only that compressed
        // form.
        testutil::shellOk("bgzip -f " + testutil::quoted(base + ".bnd.vcf") + " && tabix -f -p vcf " +
                          testutil::quoted(base + ".bnd.vcf.gz"));
        const auto r = run({"-t", "2"}, {"--ignore_bnd", "0", "--debug", "1", "--bnd_vcf", base + ".bnd.vcf.gz",
                                         "--signature", base + ".sig", "--candidate", base + ".cand",
                                         base + ".vcf.gz"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream calls(readFile(base + ".cand.call"));
        std::string line;
        std::vector<std::string> status;
        // Keeps the last tab-separated field; without a tab, rfind gives npos, which plus 1 is 0,
        // so the whole line is kept.
        while (std::getline(calls, line))
            status.push_back(line.substr(line.rfind('\t') + 1));
        // One line per candidate, junction 1 first. Junction 2 has no supplied alleles, so its
        // status stays 1 in each case.
        EXPECT_EQ(status, (std::vector<std::string>{c.status, "1"}));
        const std::string body = records(base + ".vcf.gz");
        EXPECT_EQ(contains(body, "1\t10000\t"), c.called) << body;
        // Junction 2 serves as the control: it must be called even when the first candidate is
        // stopped.
        EXPECT_TRUE(contains(body, "1\t15000\t")) << body;
    }
}

} // namespace
