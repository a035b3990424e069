// End-to-end runs of the driver with the test-only FixtureCaller, whose
// sites and reference-confidence rows follow from the position alone: the
// VCF and GVCF outputs must pass bcftools and tabix and must not depend on
// the shard size or the thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/scratch.h"
#include "test_util.h"

using testutil::runProcess;

namespace {

// Returns what the command wrote to stdout; stderr goes through to the test's own unless the
// command redirects it. The exit code lands in *status, or -1 when the shell did not exit
// normally. If popen fails, *status is left untouched, which is why callers start it at -1.
std::string shellOut(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // fread may return fewer bytes than asked, so the loop appends exactly n each time and ends at
    // the first empty read.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The && chain gives status 0 just when all three version calls succeed. With st starting at -1, a
// popen failure also counts as tools missing.
bool haveTools()
{
    int st = -1;
    shellOut("bcftools --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && samtools --version "
             ">/dev/null 2>&1",
             &st);
    return st == 0;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The reference is built once for the suite and shared through static members, while each test
// writes outputs under its own file names in the same directory. Without the tools dir_ stays
// null, so file() may be called only after SetUp has let the test go on.
class VariantCallEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!haveTools())
            return;
        dir_ = new ScratchDir("vcall_e2e");
        ref_ = dir_->file("ref.fa");
        // The fixed seed yields the same bases in each run, because the standard fixes the mt19937
        // sequence. Expected sites and dbSNP alleles therefore stay reproducible.
        std::mt19937 rng(20211205);
        std::string fa;
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", 3000}, {"chr2", 1500}, {"chr3", 800}}) {
            fa += std::string(">") + name + "\n";
            for (int i = 0; i < len; i++) {
                fa += "ACGT"[rng() % 4];
                // faidx needs equal line lengths within a contig except for the last line. chr1
                // ends exactly on a 60-base line, where both conditions hold at i = 2999 but add
                // one newline; chr3 ends with a 20-base line closed by the second condition.
                if (i % 60 == 59 || i == len - 1)
                    fa += "\n";
            }
        }
        spit(ref_, fa);
        // The result is kept in a flag and asserted in SetUp, so a failed index makes each test
        // fail there instead of later inside the driver.
        ready_ = shell("samtools faidx " + testutil::quoted(ref_)) == 0;
    }
    static void TearDownTestSuite()
    {
        // Deleting null is harmless, which covers the early return of SetUpTestSuite when the
        // tools are missing.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so no body sees a null
        // dir_.
        if (!haveTools())
            GTEST_SKIP() << "bcftools, tabix or samtools not installed";
        ASSERT_TRUE(ready_);
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    testutil::ProcessResult run(std::vector<std::string> driverArgs, const std::vector<std::string>& algoArgs)
    {
        // Order matters on the command line: driver options come before --algo, the caller's own
        // options after it, with the output path last in algoArgs. The CommandLine check in the
        // GVCF test spells out this same order.
        std::vector<std::string> args = {"-r", ref_};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "FixtureCaller"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::testAlgosDriverPath(), args);
    }

    // The decompressed text without the run header line, which holds the
    // date and the command line.
    static std::string textWithoutRunLine(const std::string& path)
    {
        int st = -1;
        std::string text = shellOut("bgzip -dc " + testutil::quoted(path), &st);
        EXPECT_EQ(st, 0) << path;
        std::string out;
        size_t p = 0;
        while (p < text.size()) {
            // A last line without a newline is still taken whole, as end then falls back to the
            // size of the text.
            size_t nl = text.find('\n', p);
            size_t end = nl == std::string::npos ? text.size() : nl + 1;
            // 22 is the length of the prefix, including the final dot. compare() clips at the end
            // of the text, so a shorter last line just compares unequal and is kept.
            if (text.compare(p, 22, "##QuorvaneCommandLine.") != 0)
                out.append(text, p, end - p);
            p = end;
        }
        return out;
    }

    // bcftools and tabix read the file and its index, and agree with it.
    static void checkWithPeers(const std::string& path, size_t records)
    {
        int st = -1;
        // Every key is declared: a BCF conversion, which types every
        // field, succeeds without a warning.
        std::string bcf = shellOut("bcftools view -Ob -o /dev/null " + testutil::quoted(path) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << bcf;
        EXPECT_EQ(bcf, "");
        // With -H the view holds records and no header, so its newline count must equal the
        // caller's own count of the lines not starting with '#'.
        std::string view = shellOut("bcftools view -H " + testutil::quoted(path), &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), static_cast<long>(records));
        std::string stats = shellOut("bcftools stats " + testutil::quoted(path) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << stats;
        EXPECT_TRUE(contains(stats, "SN\t0\tnumber of records:\t" + std::to_string(records) + "\n")) << stats;
        // Our index against one tabix builds over the same bytes.
        std::string copy = path + ".copy.vcf.gz";
        // The copy has the same bytes but gets its index from tabix, so a difference in the region
        // queries below can come only from the two indexes.
        EXPECT_EQ(shell("cp " + testutil::quoted(path) + " " + testutil::quoted(copy) +
                        " && tabix -f -p vcf " + testutil::quoted(copy)),
                  0);
        // The regions cover a whole contig, a short inner range, the last bases of chr1, a range
        // on the second contig and the full length of the third.
        for (const char* region : {"chr1", "chr1:100-160", "chr1:2990-3000", "chr2:450-520", "chr3:1-800"}) {
            std::string ours = shellOut(std::string("tabix ") + testutil::quoted(path) + " " + region, &st);
            EXPECT_EQ(st, 0) << region;
            EXPECT_EQ(ours, shellOut(std::string("tabix ") + testutil::quoted(copy) + " " + region, &st))
                << region;
            // Two empty answers would compare equal, so the whole-contig query must also return
            // something.
            if (std::string(region) == "chr1") {
                EXPECT_FALSE(ours.empty());
            }
        }
        // tabix -l takes the names from the index, so this checks both that the three contigs are
        // present and that they keep the reference order.
        EXPECT_EQ(shellOut("tabix -l " + testutil::quoted(path), &st), "chr1\nchr2\nchr3\n");
    }

    static ScratchDir* dir_;
    static std::string ref_;
    static bool ready_;
};

ScratchDir* VariantCallEndToEnd::dir_ = nullptr;
std::string VariantCallEndToEnd::ref_;
bool VariantCallEndToEnd::ready_ = false;

TEST_F(VariantCallEndToEnd, GVCFIsTheSameForEveryShardingAndPassesThePeers)
{
    // The first shard size exceeds every contig, so that run is the unsharded baseline. The others
    // cut the contigs at different places, 137 and 777 being no divisors of any contig length, and
    // two of them use four threads.
    struct Run {
        const char* threads;
        const char* traverse; // shard size / step
    } runs[] = {{"1", "1000000/1000"}, {"4", "300/100"}, {"4", "137/50"}, {"1", "777/100"}};
    std::string first;
    int n = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.traverse);
        std::string out = file("g" + std::to_string(n++) + ".g.vcf.gz");
        auto p = run({"-t", r.threads, "--traverse_param", r.traverse},
                     {"--emit_mode", "gvcf", "--sample", "S1", out});
        ASSERT_EQ(p.status, 0) << p.err;
        std::string text = textWithoutRunLine(out);
        // The first run's text becomes the reference for the later ones, so a failure names the
        // traversal setting that differs from run 0.
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first);
    }
    std::string out = file("g0.g.vcf.gz");
    size_t records = 0;
    // Counts the lines that do not start with '#'. Each line must end in a newline, since nl + 1
    // is taken as the start of the next one.
    for (size_t p = 0; p < first.size();) {
        size_t nl = first.find('\n', p);
        if (first[p] != '#')
            records++;
        p = nl + 1;
    }
    checkWithPeers(out, records);

    // Reference blocks and calls tile each contig without gaps or overlaps.
    int st = -1;
    std::string q =
        shellOut("bcftools query -f '%CHROM %POS %INFO/END %REF\\n' " + testutil::quoted(out), &st);
    ASSERT_EQ(st, 0);
    std::map<std::string, long> nextPos;
    std::istringstream in(q);
    std::string chrom, end, refText;
    long pos;
    while (in >> chrom >> pos >> end >> refText) {
        // A contig not seen before must start at position 1; after that each record must start
        // right where the previous one stopped.
        long next = nextPos.count(chrom) ? nextPos[chrom] : 1;
        EXPECT_EQ(pos, next) << chrom << ":" << pos;
        // bcftools prints "." for a record without END, whose span is then its REF length: a
        // 3-base REF at 211 makes 214 the next start. A block with END=96 makes it 97.
        nextPos[chrom] = end == "." ? pos + static_cast<long>(refText.size()) : std::stol(end) + 1;
    }
    // One past each contig's length, which shows that the last record reaches the final base; the
    // loop alone would not notice a tail left out.
    EXPECT_EQ(nextPos["chr1"], 3001);
    EXPECT_EQ(nextPos["chr2"], 1501);
    EXPECT_EQ(nextPos["chr3"], 801);

    // The cut drops the #CHROM line and the newline before it. The contig entry in the list below
    // is left open, without '>', because more attributes may follow the length.
    std::string header = first.substr(0, first.find("\n#CHROM"));
    for (const char* line : {"##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this "
                             "location\">",
                             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
                             "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within "
                             "the GVCF block\">",
                             "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)",
                             "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)",
                             "##contig=<ID=chr2,length=1500"})
        EXPECT_TRUE(contains(header, line)) << line;
    EXPECT_TRUE(contains(header, "##reference=file://" + ref_)) << header;
    // The run line was stripped from the compared text, so the file is read again in full. It has
    // to be g0, since the command line expected below is that of the first run.
    std::string full = shellOut("bgzip -dc " + testutil::quoted(out), &st);
    EXPECT_TRUE(contains(full, "\n##QuorvaneCommandLine.FixtureCaller=<ID=FixtureCaller,Version=\"quorvane-genomics-"
                               "202112.05\",Date=\""));
    EXPECT_TRUE(contains(full, ",CommandLine=\"" + testutil::testAlgosDriverPath() + " -r " + ref_ +
                                   " -t 1 --traverse_param 1000000/1000 --algo FixtureCaller --emit_mode gvcf "
                                   "--sample S1 " + out + "\">\n"))
        << full.substr(0, 600);
}

TEST_F(VariantCallEndToEnd, VCFIsTheSameForEveryShardingAndPassesThePeers)
{
    // dbSNP: chr1:111 G>T written with a trailing reference base, chr2:14
    // with another allele only.
    int st = -1;
    std::string fixtureBases =
        shellOut("samtools faidx " + testutil::quoted(ref_) + " chr1:111-112 chr2:14-14 | grep -v '>'", &st);
    ASSERT_EQ(st, 0);
    // After grep the text is two bases, a newline and one base, hence offsets 0 and 3.
    std::string b1 = fixtureBases.substr(0, 2), b2 = fixtureBases.substr(3, 1);
    // Maps A to C, C to G, G to T and T to A. Applied once it gives the allele that should match
    // the call on chr1; applied twice, as for chr2 (A to G), it gives a different one that must
    // not match.
    auto nextBase = [](char c) { return std::string(1, "CGTA"[std::string("ACGT").find(c)]); };
    std::string db = file("dbsnp.vcf");
    spit(db, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1500>\n"
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
             "chr1\t111\trs111\t" + b1 + "\t" + nextBase(b1[0]) + b1.substr(1) + "\t.\t.\t.\n"
             "chr2\t14\trs14\t" + b2 + "\t" + nextBase(nextBase(b2[0])[0]) + "\t.\t.\t.\n");
    ASSERT_EQ(
        shell("bgzip -f " + testutil::quoted(db) + " && tabix -f -p vcf " + testutil::quoted(db) + ".gz"), 0);

    std::string first;
    int n = 0;
    // The baseline run is again larger than any contig; the second uses four threads and 211-base
    // shards.
    for (auto [threads, traverse] : {std::pair<const char*, const char*>{"1", "1000000/1000"}, {"4", "211/50"}}) {
        std::string out = file("v" + std::to_string(n++) + ".vcf.gz");
        auto p = run({"-t", threads, "--traverse_param", traverse},
                     {"--emit_conf", "10", "-d", db + ".gz", "--sample", "S1", "--sample", "S2", out});
        ASSERT_EQ(p.status, 0) << p.err;
        std::string text = textWithoutRunLine(out);
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first);
    }
    EXPECT_TRUE(contains(first, "\n##FILTER=<ID=LowQual,Description=\"Low quality\">\n"));
    EXPECT_TRUE(contains(first, "\n##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">\n"));
    EXPECT_TRUE(contains(first, "\nchr1\t111\trs111\t")) << first;
    // The position is the same but the allele differs, so the ID must not be copied: a match on
    // position alone would fail here.
    EXPECT_FALSE(contains(first, "rs14"));
    EXPECT_FALSE(contains(first, "<NON_REF>"));
    // With the spacings named below, the three contigs have room for 30 + 15 + 8 = 53 SNPs and 14
    // + 7 + 3 = 24 deletions, so a bound of 60 cannot be met by SNPs alone.
    size_t records = 0;
    for (size_t p = 0; p < first.size(); p = first.find('\n', p) + 1)
        if (first[p] != '#')
            records++;
    // 3000 + 1500 + 800 bases: SNPs every 97 and deletions every 211.
    EXPECT_GT(records, 60u);
    checkWithPeers(file("v0.vcf.gz"), records);

    // A plain-text output with its .idx opens in bcftools too.
    std::string plain = file("plain.vcf");
    auto p = run({"-t", "2"}, {"--sample", "S1", plain});
    ASSERT_EQ(p.status, 0) << p.err;
    std::string view = shellOut("bcftools view -H " + testutil::quoted(plain) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << view;
    // test -s wants the index to exist and to be non-empty. The suffix follows the closing quote,
    // and the shell joins both into one word.
    EXPECT_EQ(shell("test -s " + testutil::quoted(plain) + ".idx"), 0);
}

TEST_F(VariantCallEndToEnd, SetUpErrors)
{
    // Each case lists all messages that one run must print, so several problems of the same kind
    // have to be reported before the driver gives up. In the group case B is used twice, Z is
    // unknown and C is left out.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> messages;
    } cases[] = {
        {{"--annotation", "NOPE1,NOPE2", file("e1.vcf")},
         {"FixtureCaller: unknown annotation NOPE1\n", "FixtureCaller: unknown annotation NOPE2\n",
          "FixtureCaller: unknown annotations"}},
        {{"--emit_mode", "gvcf", "--sample", "A", "--sample", "B", file("e2.g.vcf")},
         {"FixtureCaller: Only a single sample is allowed in GVCF emit mode"}},
        {{"--sample", "A", "--sample", "B", "--sample", "C", "--group", "g1.vcf:A,B", "--group", "g2.vcf:B,Z",
          file("e3.vcf")},
         {"FixtureCaller: sample name 'B' in both split group 'g2.vcf' and 'g1.vcf'\n",
          "FixtureCaller: unknown sample name 'Z' in split group 'g2.vcf'\n",
          "FixtureCaller: sample name 'C' not in any split group\n", "FixtureCaller: split group configuration error"}},
    };
    for (const Case& c : cases) {
        auto p = run({}, c.args);
        EXPECT_NE(p.status, 0);
        for (const std::string& m : c.messages)
            EXPECT_TRUE(contains(p.err, m)) << m << "\n" << p.err;
    }

    // chr1 is declared one base shorter than the 3000 of the reference, the smallest mismatch that
    // must still be refused.
    std::string db = file("short.vcf");
    spit(db, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2999>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
             "chr1\t5\trs5\tA\tG\t.\t.\t.\n");
    ASSERT_EQ(
        shell("bgzip -f " + testutil::quoted(db) + " && tabix -f -p vcf " + testutil::quoted(db) + ".gz"), 0);
    auto p = run({}, {"-d", db + ".gz", file("e4.vcf")});
    EXPECT_NE(p.status, 0);
    EXPECT_TRUE(contains(p.err, "FixtureCaller: contigs in vcf " + db + ".gz are not compatible with the reference"))
        << p.err;
}

} // namespace
