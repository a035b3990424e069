// Valid but degenerate inputs through the real driver, across the algos:
// reads without any record, without bases or qualities, with clip-only or
// zero-length CIGAR operations, at and past a contig's end; references with
// a one-base contig, an all-N contig, lower-case and ambiguity codes; VCFs
// without records, with records at a contig's first and last base, with
// symbolic, "*" and many alternates. Each run either succeeds with output
// that samtools or bcftools reads back (no read lost), or fails with a
// message naming the problem and leaves no output behind; never a signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::listDir;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;

namespace {

// The temporary stream closes at the end of the statement, so the file is complete before an
// external tool reads it. Binary mode keeps line ends as given.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the shared data files once for the suite. The static pointers are the state: dir_ stays
// null when a tool is missing, which SetUp turns into a skip, and the file, read, bam and vcf
// helpers rely on the pointers they use being set by then.
class DegenerateInputs : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // -1 counts as failure if no status gets stored. The && chain ends non-zero as soon as one
        // of the three tools is missing.
        int st = -1;
        shellOut("samtools --version && bcftools --version && bgzip --version", &st);
        if (st != 0)
            return;
        // Set only once the tools are known to be there, and before the first call of file(),
        // which dereferences it.
        dir_ = new std::string(testutil::scratchDir("degenerate"));
        const std::string ex = testutil::sourceDir() + "/example";
        for (const char* f : {"ref.fa", "ref.fa.fai"})
            writeFile(file(f), readFile(ex + "/" + f));
        // tail drops the FASTA header line and tr joins the rest, so the base at 1-based position
        // p is (*a_)[p - 1].
        a_ = new std::string(shellOut("samtools faidx " + testutil::quoted(file("ref.fa")) +
                                      " chr20a | tail -n +2 | tr -d '\\n'"));
        // samtools view without -h prints records only, so these lines can follow whichever header
        // a data set is given.
        base_ = new std::string(shellOut("samtools view " + testutil::quoted(ex + "/reads.bam") + " chr20a:1000-2500"));
        makeBams();
        makeOddReference();
        makeVcfs();
    }
    static void TearDownTestSuite()
    {
        if (dir_)
            shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
        delete a_;
        delete base_;
        dir_ = a_ = base_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "samtools, bcftools or bgzip not installed";
    }

    static std::string file(const std::string& name) { return *dir_ + "/" + name; }

    // The read's bases: the reference under its M/=/X operations (X turned
    // into another base), A for inserted and clipped ones.
    static std::string basesOf(const std::string& ref, long pos, const std::string& cigar)
    {
        // Example: 5H10S20=1X19M5H at position 1300 starts with r = 1299. 5H adds nothing, 10S
        // adds ten A, 20= copies 20 reference bases, 1X adds one mismatch, 19M copies 19 more and
        // the last 5H adds nothing, which makes 50 bases.
        std::string s;
        long n = 0, r = pos - 1;
        for (char c : cigar) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + (c - '0');
                continue;
            }
            if (c == 'M' || c == '=' || c == 'X') {
                for (long i = 0; i < n; ++i, ++r) {
                    const char b = r < long(ref.size()) ? ref[size_t(r)] : 'A';
                    // A becomes C and everything else becomes A, so an X base always differs from
                    // the reference.
                    s += c == 'X' ? (b == 'A' ? 'C' : 'A') : b;
                }
            } else if (c == 'I' || c == 'S') {
                s += std::string(size_t(n), 'A');
            } else if (c == 'D' || c == 'N') {
                // Deletions and skips move along the reference without adding bases. H and P reach
                // no branch: they touch neither the read nor the position.
                r += n;
            }
            n = 0;
        }
        return s;
    }

    // One SAM line; seq "" takes the bases from the reference, qual "" gives
    // every base quality 40.
    static std::string read(const std::string& name, int flag, const std::string& contig, long pos,
                            const std::string& cigar, std::string seq = "", std::string qual = "", int mapq = 60,
                            const std::string& ref = *a_)
    {
        // An unaligned read takes 100 reference bases from pos, so with pos 0 the caller must give
        // seq: pos - 1 would wrap to a huge offset and substr would throw. A seq of "*" is not
        // empty and passes through unchanged.
        if (seq.empty())
            seq = cigar == "*" ? ref.substr(size_t(pos - 1), 100) : basesOf(ref, pos, cigar);
        if (qual.empty())
            qual = seq == "*" ? "*" : std::string(seq.size(), 'I');
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t" +
               std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:rg1\n";
    }

    // Callers append records in any order; the sort makes them fit for the coordinate index, which
    // is built only if the sort succeeded.
    static void bam(const std::string& name, const std::string& header, const std::string& records)
    {
        writeFile(file(name + ".sam"), header + records);
        testutil::shellOk("samtools sort -o " + testutil::quoted(file(name + ".bam")) + " " + testutil::quoted(file(name + ".sam")) +
                          " 2>/dev/null && samtools index " + testutil::quoted(file(name + ".bam")));
    }

    static std::string header(const std::string& rg = "@RG\tID:rg1\tSM:S1\tLB:lib1\n")
    {
        return "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr20a\tLN:100000\n@SQ\tSN:chr20b\tLN:100000\n" + rg;
    }

    static void makeBams()
    {
        const std::string& base = *base_;
        const long len = long(a_->size());
        std::string unplaced, seqStar, clips, inserts, mapq255, flags;
        for (int i = 0; i < 5; ++i) {
            const long p = 1200 + 10 * i;
            unplaced += read("u" + std::to_string(i), 4, "*", 0, "*", a_->substr(size_t(p), 100), "", 0);
            seqStar += read("s" + std::to_string(i), 0, "chr20a", p, "100M", "*", "*");
            // 100S and the 10I below consume no reference base, so these reads have a position but
            // cover nothing.
            clips += read("c" + std::to_string(i), 0, "chr20a", p, "100S");
            inserts += read("i" + std::to_string(i), 0, "chr20a", p, "10I");
        }
        for (int i = 0; i < 30; ++i) {
            const std::string n = std::to_string(i);
            mapq255 += read("m" + n, 0, "chr20a", 1200 + 7 * i, "100M", "", "", 255);
            // Flags go round as duplicate (1024), secondary (256) and supplementary (2048), so
            // reads 0, 1 and 2 get one each and no read of the set is an ordinary primary one.
            flags += read("f" + n, i % 3 == 0 ? 1024 : i % 3 == 1 ? 256 : 2048, "chr20a", 1200 + 7 * i, "100M");
        }
        // Eight reads. The zero-length operations in z1, z2 and z3 add neither bases nor
        // reference, so each still has 100 bases; h mixes both clips with = and X, n has a
        // 100-base skip and p a padding operation.
        const std::string oddOps =
            read("h", 0, "chr20a", 1300, "5H10S20=1X19M5H") + read("n", 0, "chr20a", 1310, "30M100N70M") +
            read("p", 0, "chr20a", 1320, "40M2P10I50M") + read("z1", 0, "chr20a", 1330, "50M0I50M") +
            read("z2", 0, "chr20a", 1340, "50M0D50M") + read("z3", 0, "chr20a", 1350, "0M100M0M") +
            read("d", 0, "chr20a", 1360, "50M10D50M") + read("e", 0, "chr20a", 1370, "10S80M10S");
        bam("empty", header(), "");
        bam("unplaced", header(), unplaced);
        bam("single", header(), read("one", 0, "chr20a", 1500, "100M"));
        bam("seq_star", header(), base + seqStar);
        bam("seq_star_only", header(), seqStar);
        bam("clips", header(), base + clips + inserts);
        bam("odd_ops", header(), base + oddOps);
        // With 100000 bases, last covers 99901 to 100000 and ends exactly on the contig's end.
        // past starts at 99951, so its first 50 bases match the reference and the other 50 hang
        // over the end. tail sits on the last base alone.
        bam("contig_end", header(),
            base + read("last", 0, "chr20a", len - 99, "100M") +
                read("past", 0, "chr20a", len - 49, "100M", a_->substr(size_t(len - 50)) + std::string(50, 'A')) +
                read("tail", 0, "chr20a", len, "1M"));
        bam("mapq255", header(), mapq255);
        bam("flags_only", header(), flags);
        bam("no_rg", header(""), "");
        bam("rg_no_sm", header("@RG\tID:rg1\tLB:lib1\n"), base);
        // The sample names equal those given to --tumor_sample and --normal_sample in the cases.
        for (const char* role : {"TUMOR", "NORMAL"})
            bam(std::string(role) == "TUMOR" ? "tumor_empty" : "normal_empty",
                header(std::string("@RG\tID:") + role + "\tSM:" + role + "\n"), "");
    }

    // A one-base contig, an all-N one, lower case with ambiguity codes, and
    // a name with ':', '|' and '*'; reads on each.
    static void makeOddReference()
    {
        std::string lc = a_->substr(2000, 1000);
        // Setting bit 0x20 turns ASCII upper case into lower case, A (0x41) into a (0x61). The
        // ambiguity codes go in afterwards and so stay upper case, at 1-based positions 101 to
        // 107.
        std::transform(lc.begin(), lc.end(), lc.begin(), [](char c) { return char(c | 0x20); });
        lc.replace(100, 7, "RYKMSWN");
        const std::vector<std::pair<std::string, std::string>> contigs = {
            {"chr20a", *a_}, {"t1", "A"}, {"nn", std::string(1000, 'N')}, {"lc", lc},
            {"odd:name|x*y", a_->substr(5000, 1000)}};
        std::string fa, sq;
        for (const auto& [name, seq] : contigs) {
            fa += ">" + name + "\n";
            // faidx needs equal line lengths within a contig except for the last line: 1000 bases
            // give 16 lines of 60 and one of 40.
            for (size_t i = 0; i < seq.size(); i += 60)
                fa += seq.substr(i, 60) + "\n";
            sq += "@SQ\tSN:" + name + "\tLN:" + std::to_string(seq.size()) + "\n";
        }
        writeFile(file("odd.fa"), fa);
        testutil::shellOk("samtools faidx " + testutil::quoted(file("odd.fa")));
        // Each t1 read aligns one base, all the contig has, and carries the rest as a clip or an
        // insertion.
        std::string reads = *base_ + read("t1a", 0, "t1", 1, "1M5S", "AAAAAA") +
                            read("t1b", 0, "t1", 1, "1M3I", "ACGT") + read("t1c", 0, "t1", 1, "5S1M", "CCCCCA");
        // The reads on lc get plain upper-case bases: clearing bit 0x20 undoes the lower case, and
        // the seven ambiguity codes, N among them, become A. Reads lc0 to lc4 start at 20 to 100
        // and span those positions.
        std::string upper = lc;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(c & ~0x20); });
        for (char& c : upper)
            if (c != 'A' && c != 'C' && c != 'G' && c != 'T')
                c = 'A';
        for (int i = 0; i < 10; ++i) {
            const std::string n = std::to_string(i);
            const long p = 20 + 20 * i;
            reads += read("nn" + n, 0, "nn", p, "100M", std::string(50, 'A') + std::string(50, 'C'));
            reads += read("lc" + n, 0, "lc", p, "100M", upper.substr(size_t(p - 1), 100));
            // The last argument is the contig's own sequence; the default would take the bases
            // from the start of chr20a, since positions count from the contig's first base.
            reads += read("od" + n, 0, "odd:name|x*y", p, "100M", "", "", 60, a_->substr(5000, 1000));
        }
        reads += read("nnend", 0, "nn", 990, "11M", std::string(11, 'A'));
        bam("oddref", "@HD\tVN:1.6\tSO:coordinate\n" + sq + "@RG\tID:rg1\tSM:S1\n", reads);
    }

    // bgzip replaces name with name.gz, which is why the cases refer to the .gz files. tabix needs
    // the records in position order, so callers write them sorted.
    static void vcf(const std::string& name, const std::string& header, const std::string& records)
    {
        writeFile(file(name), header + records);
        testutil::shellOk("bgzip -f " + testutil::quoted(file(name)) + " && tabix -f -p vcf " + testutil::quoted(file(name + ".gz")));
    }

    static void makeVcfs()
    {
        const std::string& a = *a_;
        // Gives a base that differs from the reference one: T for C, and C for the others.
        const auto alt = [](char b) { return std::string(1, b == 'C' ? 'T' : 'C'); };
        // The column line is kept apart in cols because more ## lines have to fit between the two,
        // as the GVCF block line and the chrZ contig do.
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr20a,length=100000>\n"
                                 "##contig=<ID=chr20b,length=100000>\n"
                                 "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                                 "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                 "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                                 "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                                 "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Quality\">\n"
                                 "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Least depth\">\n"
                                 "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
                                 "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                                 "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n";
        const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        vcf("empty.vcf", head + cols, "");
        vcf("edges.vcf", head + cols,
            "chr20a\t1\t.\t" + a.substr(0, 1) + "\t" + alt(a[0]) + "\t50\tPASS\tDP=10\tGT:AD:DP\t0/1:5,5:10\n" +
                "chr20a\t100000\t.\t" + a.substr(99999, 1) + "\t" + alt(a[99999]) +
                "\t50\tPASS\tDP=10\tGT:AD:DP\t0/1:5,5:10\n");
        // The second record's depths are one per allele, REF first: 0 for REF, 3 for * and 4 for
        // the plain alternate, 7 in total. Genotype 1/2 pairs the two alternates.
        vcf("symbolic.vcf", head + cols,
            "chr20a\t1500\t.\t" + a.substr(1499, 1) + "\t<DEL>\t50\tPASS\tDP=10\tGT\t0/1\n" + "chr20a\t1600\t.\t" +
                a.substr(1599, 1) + "\t*," + alt(a[1599]) + "\t50\tPASS\tDP=10\tGT:AD:DP\t1/2:0,3,4:7\n");
        std::string many;
        // An alternate must not equal REF, so REF's own base is left out of the twelve, which
        // leaves eleven.
        for (const char* s : {"A", "C", "G", "T", "AA", "AC", "AG", "AT", "CA", "CC", "CG", "CT"})
            if (std::string(s) != a.substr(1799, 1))
                many += (many.empty() ? "" : ",") + std::string(s);
        vcf("many_alts.vcf", head + cols, "chr20a\t1800\t.\t" + a.substr(1799, 1) + "\t" + many + "\t50\tPASS\tDP=10\tGT\t1/2\n");
        std::string missing;
        for (int p : {1100, 1200, 1300})
            missing += "chr20a\t" + std::to_string(p) + "\t.\t" + a.substr(size_t(p - 1), 1) + "\t" + alt(a[size_t(p - 1)]) +
                       "\t50\tPASS\tDP=10\tGT:AD:DP\t./.:.:.\n";
        vcf("missing_gt.vcf", head + cols, missing);
        // chrZ is declared in the header, so the file is consistent on its own and only the
        // reference contradicts it.
        vcf("other_contig.vcf", head + "##contig=<ID=chrZ,length=1000>\n" + cols,
            "chr20a\t1100\t.\t" + a.substr(1099, 1) + "\t" + alt(a[1099]) + "\t50\tPASS\tDP=10\tGT\t0/1\n" +
                "chrZ\t100\t.\tA\tC\t50\tPASS\tDP=10\tGT\t0/1\n");
        // Sample GVCFs: one without records, one with strong calls at the
        // contig's first and last base and a site with eleven alternates.
        const std::string gvcf = head + "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)\n" + cols;
        vcf("none.g.vcf", gvcf, "");
        std::string alts;
        for (const char* s : {"A", "C", "G", "T", "AA", "AC", "AG", "AT", "CA", "CC", "CG", "CT"})
            if (std::string(s) != a.substr(1799, 1))
                alts += std::string(s) + ",";
        // Eleven commas for eleven alternates, plus REF and <NON_REF>, make 13 alleles.
        const int alleles = int(std::count(alts.begin(), alts.end(), ',')) + 2;
        std::string pl;
        // A diploid site has n(n+1)/2 genotypes, here 13 * 14 / 2 = 91. VCF puts genotype j/k at
        // k(k+1)/2 + j, so 1/2 sits at 3 + 1 = 4 and gets likelihood 0, the best.
        for (int i = 0; i < alleles * (alleles + 1) / 2; ++i)
            pl += (i ? "," : "") + std::string(i == 4 ? "0" : "900");
        std::string zeros; // the depths of the alternates not seen
        // The record writes 0,15,15 for REF and the first two alternates, so 13 - 3 = 10 zeros
        // complete the depths.
        for (int i = 0; i < alleles - 3; ++i)
            zeros += ",0";
        // Three alleles give six likelihoods in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2; the 0 in
        // third place agrees with the 1/1 call.
        const std::string hom = "\tGT:AD:DP:GQ:PL\t1/1:0,30,0:30:99:900,90,0,900,90,900\n";
        const std::string block = "\tGT:DP:GQ:MIN_DP:PL\t0/0:30:90:30:0,90,900\n";
        // The records cover the contig without gap or overlap: 1, 2 to 1799, 1800, 1801 to 99999
        // and 100000. Three of them are variant sites, the count the joint calling case expects.
        vcf("strong.g.vcf", gvcf,
            "chr20a\t1\t.\t" + a.substr(0, 1) + "\t" + alt(a[0]) + ",<NON_REF>\t500\t.\tDP=30" + hom +
                "chr20a\t2\t.\t" + a.substr(1, 1) + "\t<NON_REF>\t.\t.\tEND=1799" + block + "chr20a\t1800\t.\t" +
                a.substr(1799, 1) + "\t" + alts + "<NON_REF>\t500\t.\tDP=30\tGT:AD:DP:GQ:PL\t1/2:0,15,15" +
                zeros +
                ":30:99:" + pl + "\n" + "chr20a\t1801\t.\t" + a.substr(1800, 1) + "\t<NON_REF>\t.\t.\tEND=99999" +
                block + "chr20a\t100000\t.\t" + a.substr(99999, 1) + "\t" + alt(a[99999]) +
                ",<NON_REF>\t500\t.\tDP=30" + hom);
    }

    inline static std::string* dir_ = nullptr;
    inline static std::string* a_ = nullptr;    // chr20a's bases
    inline static std::string* base_ = nullptr; // real pairs of chr20a:1000-2500, SAM
};

// One run of the driver and what must come of it. A case with an error text needs no outputs,
// while a successful one must list at least one, because the test takes the first without checking
// for an empty list.
struct Case {
    std::string label;
    std::vector<std::string> args; // "@x" is the data file x, "%x" the output x
    std::string error;             // empty: the run succeeds
    std::vector<std::string> outputs;
    long records = -1;             // reads or VCF records of the first output, -1: any
};

// Only the first character counts, so @ref.fa becomes the data directory's ref.fa, %cov a path
// prefix in the output directory, and 255:60 stays as it is.
std::string expand(const std::string& arg, const std::string& data, const std::string& out)
{
    if (!arg.empty() && arg[0] == '@')
        return data + "/" + arg.substr(1);
    if (!arg.empty() && arg[0] == '%')
        return out + "/" + arg.substr(1);
    return arg;
}

// Picks the tool by the file's suffix. A failing status gives -2, which is below zero like no real
// count and distinct from the -1 that stands for any count in a case.
long countRecords(const std::string& path)
{
    int st = -1;
    const bool reads = path.size() > 4 && path.compare(path.size() - 4, 4, ".bam") == 0;
    const std::string text =
        shellOut((reads ? "samtools view -c " : "bcftools view -H ") + testutil::quoted(path) + (reads ? "" : " | wc -l"), &st);
    return st == 0 ? std::stol(text) : -2;
}

TEST_F(DegenerateInputs, EveryAlgoEndsWithPlausibleOutputOrAClearError)
{
    // The counts follow from the data. The real reads number 82, to which seq_star adds 5, odd_ops
    // 8, clips 10 and contig_end 3. oddref has 82 + 3 + 30 + 1 = 116. The split case expects 91,
    // one more than its input, where a single read has an N operation. Cases without a count keep
    // -1 and check only that the outputs exist and, for BAM and VCF, can be read.
    const std::vector<Case> cases = {
        // Reads: none at all, none placed, no bases, clips and insertions only,
        // zero-length and rare CIGAR operations, at and past the contig's end.
        {"write, no reads", {"-r", "@ref.fa", "-i", "@empty.bam", "--algo", "ReadWriter", "%o.bam"}, "", {"o.bam"}, 0},
        {"write, unplaced", {"-r", "@ref.fa", "-i", "@unplaced.bam", "--algo", "ReadWriter", "%o.bam"}, "", {"o.bam"}, 5},
        {"write, no bases", {"-r", "@ref.fa", "-i", "@seq_star.bam", "--algo", "ReadWriter", "%o.bam"}, "", {"o.bam"}, 87},
        {"write, odd CIGARs",
         {"-t", "8", "-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "ReadWriter", "%o.bam"}, "", {"o.bam"}, 90},
        {"write, odd contigs", {"-r", "@odd.fa", "-i", "@oddref.bam", "--algo", "ReadWriter", "%o.bam"}, "", {"o.bam"},
         116},
        {"realign, odd CIGARs", {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "Realigner", "%o.bam"}, "", {"o.bam"},
         90},
        {"realign, clips only", {"-r", "@ref.fa", "-i", "@clips.bam", "--algo", "Realigner", "%o.bam"}, "", {"o.bam"}, 92},
        {"realign, contig end", {"-r", "@ref.fa", "-i", "@contig_end.bam", "--algo", "Realigner", "%o.bam"}, "",
         {"o.bam"}, 85},
        {"split, odd CIGARs",
         {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "RNASplitReadsAtJunction", "--reassign_mapq", "255:60",
          "%o.bam"},
         "",
         {"o.bam"},
         91},
        {"dedup scores, flags only",
         {"-r", "@ref.fa", "-i", "@flags_only.bam", "--algo", "LocusCollector", "%s.txt.gz"}, "", {"s.txt.gz"}},
        {"recalibrate, no bases", {"-r", "@ref.fa", "-i", "@seq_star_only.bam", "--algo", "QualCal", "%t.table"}, "",
         {"t.table"}},
        {"metrics, no reads",
         {"-r", "@ref.fa", "-i", "@empty.bam", "--algo", "MeanQualityByCycle", "%mq.txt", "--algo", "QualDistribution",
          "%qd.txt", "--algo", "AlignmentStat", "%as.txt", "--algo", "GCBias", "--summary", "%gs.txt", "%gc.txt",
          "--algo", "InsertSizeMetricAlgo", "%is.txt", "--algo", "WgsMetricsAlgo", "%wgs.txt", "--algo",
          "QualityYield", "%qy.txt", "--algo", "BaseDistributionByCycle", "%bd.txt", "--algo", "CoverageMetrics",
          "%cov"},
         "",
         {"mq.txt", "qd.txt", "as.txt", "gc.txt", "is.txt", "wgs.txt", "qy.txt", "bd.txt", "cov.sample_summary"}},
        {"metrics, odd contigs",
         {"-r", "@odd.fa", "-i", "@oddref.bam", "--algo", "WgsMetricsAlgo", "%wgs.txt", "--algo", "CoverageMetrics",
          "%cov", "--algo", "SequenceArtifactMetricsAlgo", "%art", "--algo", "RepeatStat", "%rs.txt"},
         "",
         {"wgs.txt", "cov.sample_summary", "art.pre_adapter_detail_metrics", "rs.txt"}},
        {"haplotyper, no reads", {"-r", "@ref.fa", "-i", "@empty.bam", "--algo", "Haplotyper", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 0},
        {"haplotyper, one read", {"-r", "@ref.fa", "-i", "@single.bam", "--algo", "Haplotyper", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 0},
        {"haplotyper gvcf, contig end, small shards",
         {"-t", "4", "--traverse_param", "50/50", "-r", "@ref.fa", "-i", "@contig_end.bam", "--algo", "Haplotyper",
          "--emit_mode", "gvcf", "%o.g.vcf.gz"},
         "",
         {"o.g.vcf.gz"}},
        {"haplotyper, last base",
         {"--interval", "chr20a:100000-100000", "-r", "@ref.fa", "-i", "@contig_end.bam", "--algo", "Haplotyper",
          "%o.vcf.gz"},
         "",
         {"o.vcf.gz"},
         0},
        {"haplotyper, odd contigs",
         {"-t", "32", "-r", "@odd.fa", "-i", "@oddref.bam", "--algo", "Haplotyper", "%o.vcf.gz"}, "", {"o.vcf.gz"}},
        {"genotyper, no bases", {"-r", "@ref.fa", "-i", "@seq_star_only.bam", "--algo", "Genotyper", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 0},
        {"dravolin, MAPQ 255", {"-r", "@ref.fa", "-i", "@mapq255.bam", "--algo", "Dravolin", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}},
        {"repeat caller, odd CIGARs", {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "DravolinHP", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}},
        // Two spanning deletions at one site once compared null bases.
        {"somatic, odd CIGARs",
         {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "VIdevurizida2", "--tumor_sample", "S1", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}},
        {"somatic, odd contigs",
         {"-r", "@odd.fa", "-i", "@oddref.bam", "--algo", "VIdevurizida", "--tumor_sample", "S1", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}},
        {"tumor-normal, no reads",
         {"-r", "@ref.fa", "-i", "@tumor_empty.bam", "-i", "@normal_empty.bam", "--algo", "TNsnv", "--tumor_sample",
          "TUMOR", "--normal_sample", "NORMAL", "%o.vcf.gz"},
         "",
         {"o.vcf.gz"},
         0},
        {"tumor-normal SVs, no reads",
         {"-r", "@ref.fa", "-i", "@tumor_empty.bam", "-i", "@normal_empty.bam", "--algo", "Pelorix", "--tumor_sample",
          "TUMOR", "--normal_sample", "NORMAL", "%o.vcf.gz"},
         "",
         {"o.vcf.gz"},
         0},
        {"long-read SVs refuse hard clips",
         {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "LongReadSV", "%o.vcf.gz"},
         "LongReadSV: can't support read with hardclip", {}},
        {"no read group", {"-r", "@ref.fa", "-i", "@no_rg.bam", "--algo", "ReadWriter", "%o.bam"},
         "There is no readgroup (@RG) in BAM file", {}},
        {"read group without sample", {"-r", "@ref.fa", "-i", "@rg_no_sm.bam", "--algo", "Haplotyper", "%o.vcf.gz"},
         "has no SM tag", {}},
        // Variant files.
        {"joint calls, no records", {"-r", "@ref.fa", "--algo", "GVCFtyper", "-v", "@none.g.vcf.gz", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 0},
        {"joint calls, edges and many alternates",
         {"-t", "8", "-r", "@ref.fa", "--algo", "GVCFtyper", "-v", "@strong.g.vcf.gz", "%o.vcf.gz"}, "", {"o.vcf.gz"},
         3},
        {"joint calls need a GVCF", {"-r", "@ref.fa", "--algo", "GVCFtyper", "-v", "@edges.vcf.gz", "%o.vcf.gz"},
         "is not a gvcf file", {}},
        {"call metrics, symbolic",
         {"-r", "@ref.fa", "--algo", "CollectVCMetrics", "-v", "@symbolic.vcf.gz", "-d", "@symbolic.vcf.gz", "%m"}, "",
         {"m.variant_calling_summary_metrics"}},
        {"evaluate, many alternates",
         {"-r", "@ref.fa", "--algo", "VariantEvaluator", "--eval", "@many_alts.vcf.gz", "--comp", "@edges.vcf.gz",
          "%e.txt"},
         "",
         {"e.txt"}},
        {"phase, genotypes missing",
         {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "VariantPhaser", "-v", "@missing_gt.vcf.gz", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 3},
        {"phase, contig edges",
         {"-r", "@ref.fa", "-i", "@contig_end.bam", "--algo", "VariantPhaser", "-v", "@edges.vcf.gz", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 2},
        {"SV merge, symbolic", {"-r", "@ref.fa", "--algo", "SVSolver", "-v", "@symbolic.vcf.gz", "%o.vcf.gz"}, "",
         {"o.vcf.gz"}, 2},
        {"recalibrate, no known sites",
         {"-r", "@ref.fa", "-i", "@odd_ops.bam", "--algo", "QualCal", "-k", "@empty.vcf.gz", "%t.table"}, "",
         {"t.table"}},
        {"variant file with a foreign contig",
         {"-r", "@ref.fa", "--algo", "CollectVCMetrics", "-v", "@other_contig.vcf.gz", "-d", "@edges.vcf.gz", "%m"},
         "are not compatible with reference", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh directory for each case, so the listing below shows this run's files alone.
        const std::string out = testutil::scratchDir("degenerate_out");
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(expand(a, *dir_, out));
        const testutil::ProcessResult r = runProcess(testutil::driverPath(), args);
        // Statuses from 1000 up are taken as death by a signal. The check stands before both
        // branches because a crash is non-zero too and could otherwise look like a refusal.
        EXPECT_LT(r.status, 1000) << "died of a signal\n" << r.err;
        // A sanitizer report need not change the exit status, so the text is searched as well.
        EXPECT_FALSE(contains(r.err, "runtime error") || contains(r.err, "Sanitizer")) << r.err;
        if (c.error.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<std::string> names = listDir(out);
            for (const std::string& o : c.outputs)
                EXPECT_EQ(std::count(names.begin(), names.end(), o), 1) << o << " missing";
            const std::string first = out + "/" + c.outputs.front();
            // BAM and VCF outputs are read back even when no count is set, to show that they can
            // be parsed; text outputs are checked only for being there.
            if (c.records >= 0 || first.find(".bam") != std::string::npos || first.find("vcf.gz") != std::string::npos) {
                const long n = countRecords(first);
                EXPECT_GE(n, 0) << "unreadable " << first;
                if (c.records >= 0) {
                    EXPECT_EQ(n, c.records);
                }
            }
        } else {
            // A refusal needs all three: a non-zero status, the message, and an empty output
            // directory, so that no partial file can be mistaken for a result.
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(contains(r.err, c.error)) << r.err;
            EXPECT_EQ(listDir(out), std::vector<std::string>{}) << "a failed run left output";
        }
        shellOut("rm -rf " + testutil::quoted(out));
    }
}

// A run that builds a panel of normals from samples without coverage fails
// after counting reads; the count table it wrote on the way must not be
// left, and an earlier one stays as it was.
TEST_F(DegenerateInputs, FailedPanelLeavesEarlierOutputsAlone)
{
    const std::string out = testutil::scratchDir("degenerate_out");
    // BED starts count from 0 and ends are exclusive, so the targets are bases 1000 to 3000 and
    // 99901 to 100000, the contig's end.
    writeFile(out + "/targets.bed", "chr20a\t999\t3000\tt1\nchr20a\t99900\t100000\tt2\n");
    // Plays the result of an earlier run; its content is compared afterwards because the name
    // alone would not show an overwrite.
    writeFile(out + "/pon.h5.targetWeights", "earlier\n");
    bam("normal2", header("@RG\tID:N2\tSM:N2\n"), "");
    const testutil::ProcessResult r =
        runProcess(testutil::driverPath(),
                   {"-r", file("ref.fa"), "-i", file("tumor_empty.bam"), "-i", file("normal_empty.bam"), "-i",
                    file("normal2.bam"), "--algo", "CNV", "--target", out + "/targets.bed", "--create_pon",
                    out + "/pon.h5"});
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.status, 1000) << "died of a signal\n" << r.err;
    EXPECT_TRUE(contains(r.err, "has no reads on the targets")) << r.err;
    // Exactly the two files placed before the run, so neither the panel nor a count table or
    // temporary file may remain.
    EXPECT_EQ(listDir(out), (std::vector<std::string>{"pon.h5.targetWeights", "targets.bed"}));
    EXPECT_EQ(readFile(out + "/pon.h5.targetWeights"), "earlier\n");
    shellOut("rm -rf " + testutil::quoted(out));
}

} // namespace
