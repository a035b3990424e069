// SVSolver through the real driver: single breakends of a bgzipped, tabix
// indexed VCF joined into mate breakends, every other line written as read,
// the output read back by bcftools, the same at any thread count.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/breakend_fixture.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;

using testutil::runProcess;
using testutil::shellOk;
using testutil::shellOut;

namespace {

using svtest::junction;
using svtest::Junction;
using svtest::randomBases;
using svtest::revcomp;

// Runs the driver program with the SVSolver algorithm on small VCFs and compares the data lines it
// writes with text built in the test. The fixture makes one scratch directory and one indexed
// reference for the whole suite. From there vcf writes, compresses and indexes an input, solve
// runs the driver on it and returns the output without its header, and run serves the cases that
// look at the exit status or stderr. The tests share the directory, so inputs and outputs that
// must not overwrite each other need different names.
const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##contig=<ID=chr1,length=10000>\n"
                       "##contig=<ID=chr2,length=10000>\n"
                       "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part\">\n"
                       "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// One data line; pos is 1-based.
std::string line(const std::string& chrom, uint32_t pos, const std::string& ref, const std::string& alt,
                 const std::string& info, const std::string& sample = "0/1:3,5")
{
    // AD needs one depth for REF and one for each ALT. The default 3,5 suits a single ALT; the
    // lines with two ALTs pass three depths.
    return chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info + "\tGT:AD\t" +
           sample + "\n";
}

// The lines of the two breakends of a junction, with their own CIGARs.
std::string xLine(const Junction& j, const std::string& alt, const std::string& cigar = "40M")
{
    // Junction positions are 0-based, so 999 is written as POS 1000. REF is the anchor base, A
    // here and C in yLine, which stays next to the bracket in the joined ALT.
    return line(j.x.chrom, j.x.pos + 1, "A", alt, "BNDHAP=" + j.left + "|" + cigar);
}
std::string yLine(const Junction& j, const std::string& alt, const std::string& cigar = "40M")
{
    return line(j.y.chrom, j.y.pos + 1, "C", alt, "BNDHAP=" + j.right + "|" + cigar);
}

// The reference is built once for the suite, as no test changes it.
class SVSolverRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before anything else here, because file() and ref() read the directory through this
        // pointer.
        dir_ = new std::string(testutil::scratchDir("svsolver_e2e"));
        std::ostringstream fa;
        for (const char* name : {"chr1", "chr2"}) {
            // The digit in the contig name is the second argument, so the two contigs differ. The
            // length is the 10000 of the header's contig lines.
            const std::string bases = randomBases(10000, name[3]);
            fa << ">" << name << "\n";
            // A FASTA index needs lines of equal length except the last of a contig: 10000 bases
            // give 166 lines of 60 and one of 40.
            for (size_t i = 0; i < bases.size(); i += 60)
                fa << bases.substr(i, 60) << "\n";
        }
        spit(ref(), fa.str());
        shellOk("samtools faidx " + testutil::quoted(ref()));
    }
    static void TearDownTestSuite()
    {
        // The directory goes first, as its name is read through the pointer deleted next.
        shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
    }

    static std::string file(const std::string& name) { return *dir_ + "/" + name; }
    static std::string ref() { return file("ref.fa"); }
    static void spit(const std::string& path, const std::string& text)
    {
        // ASSERT_NE works here because the function returns void. A failure leaves this function
        // only, and the caller carries on.
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    static std::string vcf(const std::string& name, const std::string& body, const std::string& header = kHeader)
    {
        const std::string path = file(name + ".vcf");
        spit(path, header + body);
        // bgzip replaces the plain file by the .gz, and -f lets both tools overwrite earlier
        // results. tabix needs the body sorted, with the lines of a contig together and in order
        // of position.
        shellOk("bgzip -f " + testutil::quoted(path) + " && tabix -f -p vcf " + testutil::quoted(path + ".gz"));
        return path + ".gz";
    }
    static testutil::ProcessResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo)
    {
        // The order matters on the command line: driver options come before --algo, the
        // algorithm's own options and its output file after it.
        std::vector<std::string> args = driver;
        args.insert(args.end(), {"--algo", "SVSolver"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::driverPath(), args);
    }
    // Solves input into name.vcf.gz; the data lines of the output.
    static std::string solve(const std::string& input, const std::string& name, const std::string& threads = "2",
                             std::vector<std::string> options = {})
    {
        std::vector<std::string> algo = {"--vcf", input};
        algo.insert(algo.end(), options.begin(), options.end());
        // The output path is the last argument, after the caller's extra options.
        algo.push_back(file(name + ".out.vcf.gz"));
        const auto r = run({"-t", threads, "-r", ref()}, algo);
        EXPECT_EQ(r.status, 0) << r.err;
        // The pipe ends with grep's status, which is 1 if no data line is left, so the input needs
        // at least one line that reaches the output.
        return shellOk("bgzip -dc " + testutil::quoted(file(name + ".out.vcf.gz")) + " | grep -v '^#'");
    }

    inline static std::string* dir_ = nullptr;
};

TEST_F(SVSolverRun, JoinsBreakendsAndCopiesTheRest)
{
    // x at chr1:1000 and y at chr2:5001 share 30 aligned bases that begin
    // with y's anchor and end with x's; neither has inserted bases.
    const std::string shared = "C" + randomBases(28, 1) + "A";
    const std::string xHap = randomBases(10, 2) + shared, yHap = shared + randomBases(10, 3);
    // A side R and a side L breakend of a junction with 3 novel bases, on
    // one line with a base allele, and a lone breakend next to them.
    const Junction n3 = junction(20, "TTG", 3, 28, "chr1", 2999, "chr2", 7999);
    const std::string lone = randomBases(30, 4), lone2 = randomBases(30, 8);
    // The lines at chr1:3500 and chr2:9000 hold single breakends that have to come out unchanged:
    // the first has two haplotypes without a partner, the second has no BNDHAP entry.
    const std::string input =
        line("chr1", 500, "G", "T", ".") + line("chr1", 999, "T", ".", ".") +
        line("chr1", 1000, "A", "A.", "BNDHAP=" + xHap + "|40M") +
        // Windows of 1000 bases: lines at their edges and one that spans
        // three of them.
        line("chr1", 1001, "G", "C", ".") + line("chr1", 1500, "G", "<DEL>", "END=4200") +
        line("chr1", 2000, "G", "C", ".") + line("chr1", 2001, "G", "C", ".") +
        line("chr1", 3000, "A", "A.,ATTG.", "BNDHAP=" + lone + "|30M," + n3.left + "|40M", "1/2:0,3,5") +
        line("chr1", 3500, "A", "A.,.A", "BNDHAP=" + lone + "|30M," + lone2 + "|30M", "1/2:0,3,5") +
        line("chr2", 5001, "C", ".C", "BNDHAP=" + yHap + "|40M") + line("chr2", 8000, "C", "." + n3.y.alt.substr(1), "BNDHAP=" + n3.right + "|40M") +
        line("chr2", 9000, "A", "ACGTTGCAAGGTCCATGCAATTGCA.", ".");
    const std::string in = vcf("main", input);
    const std::string out = solve(in, "main");

    // The expected text starts as a copy of the input, so a line that no change below touches is
    // compared as it was written.
    std::string expected = input;
    auto change = [&](const std::string& from, const std::string& to) {
        // Only the first match is replaced. The searched texts hold a haplotype, which keeps them
        // from matching another line. A failed ASSERT_NE leaves the lambda, not the test.
        const size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // Both aligned parts reach the junction without inserted bases, so the joined ALT keeps the
    // anchor alone. BNDOVL is the 30 shared bases, and the mate position is 1-based.
    change("\tA.\t50\tPASS\tBNDHAP=" + xHap + "|40M", "\tA[chr2:5001[\t50\tPASS\tBNDHAP=" + xHap + "|40M;BNDOVL=30");
    change("\t.C\t50\tPASS\tBNDHAP=" + yHap + "|40M", "\t]chr1:1000]C\t50\tPASS\tBNDHAP=" + yHap + "|40M;BNDOVL=30");
    // BNDOVL has one value for each ALT: 0 for the lone breakend, which keeps its text, and 28 for
    // the joined one.
    change("\tA.,ATTG.\t50\tPASS\tBNDHAP=" + lone + "|30M," + n3.left + "|40M",
           "\tA.,ATTG[chr2:8000[\t50\tPASS\tBNDHAP=" + lone + "|30M," + n3.left + "|40M;BNDOVL=0,28");
    // Of the 28 inserted bases the joined ALT keeps the 3 novel ones before the anchor C.
    change("\t." + n3.y.alt.substr(1) + "\t50\tPASS\tBNDHAP=" + n3.right + "|40M",
           "\t]chr1:3000]TTGC\t50\tPASS\tBNDHAP=" + n3.right + "|40M;BNDOVL=28");
    EXPECT_EQ(out, expected);

    // bcftools reads the output and its index.
    const std::string region =
        shellOk("bcftools view -H -r chr2:5001 " + testutil::quoted(file("main.out.vcf.gz")) + " | cut -f 2,5,8");
    EXPECT_EQ(region, "5001\t]chr1:1000]C\tBNDHAP=" + yHap + "|40M;BNDOVL=30\n");
    // CIPOS and BNDOVL are not in the input header; the solver has to add their definitions.
    const std::string header = shellOk("bcftools view -h " + testutil::quoted(file("main.out.vcf.gz")));
    EXPECT_TRUE(contains(header, "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around "
                                 "POS for imprecise variants\">"))
        << header;
    EXPECT_TRUE(contains(header, "##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between "
                                 "breakend mates\">"))
        << header;

    // The same at any thread count.
    EXPECT_EQ(solve(in, "main1", "1"), out);
    EXPECT_EQ(solve(in, "main8", "8"), out);
    // The dump lists every join found, paired or not, with each side's
    // support: its AD count less one.
    const auto r = run({"-r", ref()}, {"--vcf", in, "--dump_matches", file("dump.vcf.gz")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "30\t30\tchr1:1000:R\t4\tchr2:5001:L\t4\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "28\t-3\tchr1:3000:R\t4\tchr2:8000:L\t4\n")) << r.err;
}

TEST_F(SVSolverRun, JoinedTextsAndConfidenceIntervals)
{
    struct Case {
        const char* what;
        std::string novel;
        // Number of inserted bases on the chr1 side. With 3 of them and the five novel bases
        // TTGCA, that side shows TTG and the CA has to come from its mate.
        size_t insX;
        std::string xCigar, yCigar;
        std::string x, y; // the joined ALTs and what INFO gains
    };
    const Case cases[] = {
        // The inserted bases of x belong to y's aligned part.
        {"homology 0", "", 3, "40M", "40M", "A[chr2:5001[\t50\tPASS\tBNDHAP=L;BNDOVL=28",
         "]chr1:1000]C\t50\tPASS\tBNDHAP=R;BNDOVL=28"},
        {"homology -3", "TTG", 3, "40M", "40M", "ATTG[chr2:5001[\t50\tPASS\tBNDHAP=L;BNDOVL=28",
         "]chr1:1000]TTGC\t50\tPASS\tBNDHAP=R;BNDOVL=28"},
        // Two of the novel bases come from y's inserted bases.
        {"homology -5", "TTGCA", 3, "40M", "40M", "ATTGCA[chr2:5001[\t50\tPASS\tBNDHAP=L;BNDOVL=28",
         "]chr1:1000]TTGCAC\t50\tPASS\tBNDHAP=R;BNDOVL=28"},
        // Homology 0 gives no interval, whatever the CIGARs.
        {"homology 0, long CIGARs", "", 3, "40I7M1S", "1S7M40I", "A[chr2:5001[\t50\tPASS\tBNDHAP=L;BNDOVL=28",
         "]chr1:1000]C\t50\tPASS\tBNDHAP=R;BNDOVL=28"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The chr2 side gets 25 inserted bases plus the novel ones, which keeps the overlap at 28
        // in every row: 3 + 25 + 0, 3 + 28 - 3 and 3 + 30 - 5.
        const Junction j = junction(30, c.novel, c.insX, 25 + c.novel.size(), "chr1", 999, "chr2", 5000);
        // The counter goes up in the next line only, so input and output of a case carry the same
        // number.
        const std::string in = vcf("alt" + std::to_string(n), xLine(j, j.x.alt, c.xCigar) + yLine(j, j.y.alt, c.yCigar));
        const std::string out = solve(in, "alt" + std::to_string(n++));
        auto named = [&](std::string text, const std::string& cigar, const std::string& entry, char mark) {
            // The table holds L or R in place of the haplotype, which is known only once the
            // junction is made. The 8 characters replaced are BNDHAP= and that letter.
            text.replace(text.find(std::string("BNDHAP=") + mark), 8, "BNDHAP=" + entry + "|" + cigar);
            return text;
        };
        const std::string expected =
            "chr1\t1000\t.\tA\t" + named(c.x, c.xCigar, j.left, 'L') + "\tGT:AD\t0/1:3,5\n" + "chr2\t5001\t.\tC\t" +
            named(c.y, c.yCigar, j.right, 'R') + "\tGT:AD\t0/1:3,5\n";
        EXPECT_EQ(out, expected);
    }

    // Shared aligned bases (homology 30): the reference offsets of that
    // homology move the mate positions and make the interval.
    const std::string shared = "C" + randomBases(28, 5) + "A";
    const std::string xHap = randomBases(10, 6) + shared, yHap = shared + randomBases(10, 7);
    const std::string in = vcf("cipos", line("chr1", 1000, "A", "A.", "BNDHAP=" + xHap + "|40I7M1S") +
                                            line("chr2", 5001, "C", ".C", "BNDHAP=" + yHap + "|1S7M40I"));
    // Walking the 30 shared bases skips the 1S, uses 7M and ends inside 40I, so the offset is 7
    // reference bases: -7 on chr1 and +7 on chr2. Each mate position takes the mate's offset, 5001
    // + 7 = 5008 and 1000 - 7 = 993, while CIPOS spans the line's own offset and 0.
    EXPECT_EQ(solve(in, "cipos"),
              "chr1\t1000\t.\tA\tA[chr2:5008[\t50\tPASS\tBNDHAP=" + xHap + "|40I7M1S;CIPOS=-7,0;BNDOVL=30" +
                  "\tGT:AD\t0/1:3,5\n" + "chr2\t5001\t.\tC\t]chr1:993]C\t50\tPASS\tBNDHAP=" + yHap +
                  "|1S7M40I;CIPOS=0,7;BNDOVL=30\tGT:AD\t0/1:3,5\n");
}

TEST_F(SVSolverRun, ContigsWithoutLengthAndLinesPastTheEnd)
{
    // chr3 has no contig line; chr1's last line lies past its length.
    const std::string body = line("chr1", 500, "G", "T", ".") + line("chr1", 12000, "G", "T", ".") +
                             line("chr3", 4, "G", "T", ".") + line("chr3", 250000, "G", "T", ".");
    // There is no breakend here, so the output has to equal the input. It shows that no line is
    // dropped when the header gives no length, or one too short, for its contig.
    EXPECT_EQ(solve(vcf("nolength", body), "nolength"), body);
    // Without any contig line, and without samples.
    std::string header = kHeader;
    // Both contig lines stand together before the first INFO line, so one erase takes them out.
    header.erase(header.find("##contig"), header.find("##INFO") - header.find("##contig"));
    // Ten characters are the two column names with their tabs; the newline that ends the header
    // stays.
    header.erase(header.find("\tFORMAT\tS1"), 10);
    // Eight columns, to agree with the shortened header. The second position is far from the
    // first, with no contig length to bound the search for it.
    const std::string sites = "chr2\t7\t.\tA\tC\t50\tPASS\t.\nchr2\t7000000\t.\tA\tC\t50\tPASS\t.\n";
    EXPECT_EQ(solve(vcf("sites", sites, header), "sites"), sites);
}

TEST_F(SVSolverRun, CommandLine)
{
    const std::string in = vcf("cmd", line("chr1", 500, "G", "T", "."));
    // The failing cases share this path, so an output left by one of them would also show in those
    // that follow.
    const std::string out = file("cmd.out.vcf.gz");
    struct Case {
        const char* what;
        std::vector<std::string> driver, algo;
        // A part of the text expected on stderr; for bad values and files it is just the option's
        // or file's name.
        std::string message;
    };
    const Case cases[] = {
        {"unknown option", {"-r", ref()}, {"--vcf", in, "--no_such", "1", out}, "SVSolver: unknown option"},
        {"missing output", {"-r", ref()}, {"--vcf", in}, "SVSolver: missing output file"},
        {"missing reference", {}, {"--vcf", in, out}, "SVSolver: Missing reference"},
        {"missing vcf", {"-r", ref()}, {out}, "SVSolver: missing input vcf file"},
        {"a value that is no number", {"-r", ref()}, {"--vcf", in, "--min_match", "ten", out}, "min_match"},
        {"a negative value", {"-r", ref()}, {"--vcf", in, "--max_overlap", "-1", out}, "max_overlap"},
        {"an input that is not there", {"-r", ref()}, {"--vcf", file("none.vcf.gz"), out}, "none.vcf.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.driver, c.algo);
        // Both checks are needed: the message alone would not show that the driver also reports
        // the failure through its exit status.
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Passes for an output that is absent or empty; what may not remain is a file with
        // content.
        EXPECT_FALSE(testutil::readFile(out).size()) << "an output was left";
    }

    // Help is a success with status 0, yet its text is read from stderr.
    const auto r = runProcess(testutil::driverPath(), {"--help", "algo", "SVSolver"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Usage for SVSolver:\n  driver -r reference.fasta [driver_options] \\\n"
                                "         --algo SVSolver [algo_options] output.vcf[.gz]\n\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Options for SVSolver:\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  -v, --vcf")) << r.err;
    EXPECT_TRUE(contains(r.err, "Input VCF file")) << r.err;
    // These options can be given but are not shown to the user, so a new one that should stay
    // hidden belongs in this list.
    for (const char* hidden : {"min_support", "min_match", "max_insertion", "max_overlap", "dump_matches"})
        EXPECT_FALSE(contains(r.err, hidden)) << hidden;
    // The hidden options are taken.
    const auto ok = run({"-r", ref()}, {"-v", in, "--min_support", "0", "--min_match", "25", "--max_insertion", "10",
                                        "--max_overlap", "10", "--dump_matches", out, "ignored.vcf"});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

} // namespace
