// End-to-end runs of the driver with VariantEvaluator: the whole report of
// a small call set against a golden copy; the report's frame without comp
// tracks; track names and known tracks; pairing across tracks and windows;
// reports identical at any thread count and shard size, with counts equal
// to bcftools stats; the command-line errors, which leave no report.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/driver_run_fixture.h"

using metricstest::q;
using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
// A function pointer, so a call passes the command alone. The command's output comes back with its
// final newline, which is why the comparisons below add "\n" to the value they expect.
constexpr auto sh = &testutil::shellOk;

namespace {

// The rows of one table of a report: strata and values by column name.
std::vector<std::map<std::string, std::string>> tableRows(const std::string& report, const std::string& table)
{
    // The report is scanned from the top on each call, so nothing is kept between lookups, and a
    // table that is missing gives an empty vector rather than an error.
    std::istringstream in(report);
    std::string line, header;
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        // The tab after the name makes the match exact. The "#:GATKTable:" lines that also hold
        // the name start with '#', so they are passed over.
        if (line.rfind(table + "\t", 0) != 0)
            continue;
        // The column line starts with the table's name just as the data lines do. It comes first,
        // so the first match is taken as the header and later ones as rows.
        if (header.empty()) {
            header = line;
            continue;
        }
        std::istringstream h(header), v(line);
        std::string name, value;
        rows.emplace_back();
        // Names and values are read in step and the loop ends with the shorter line. A row with
        // too few fields therefore lacks its last columns, and a later at() on one of them throws.
        // The first column maps the table's name to itself.
        while (std::getline(h, name, '\t') && std::getline(v, value, '\t'))
            rows.back()[name] = value;
    }
    return rows;
}

// The one row of a table with these strata (comp, eval, novelty); empty
// when there is none.
std::map<std::string, std::string> row(const std::string& report, const std::string& table, const std::string& comp,
                                       const std::string& eval, const std::string& novelty)
{
    // JexlExpression is not compared, so the first row that fits the three strata wins. The
    // temporary vector lives until the loop ends, and the row is returned as a copy.
    for (const auto& r : tableRows(report, table))
        if (r.at("CompRod") == comp && r.at("EvalRod") == eval && r.at("Novelty") == novelty)
            return r;
    // Callers that index the result with [] read "" for a missing row, so their comparison fails
    // with a message. Callers that pass the value to std::stol get an exception instead.
    return {};
}

// The tag struct gives this suite its own instantiation of the base template, and with it its own
// static members such as dir_. The reference and cohort are built once for the suite in dir_,
// while the tests put their call sets and reports in out_.
class VariantEvalRun : public metricstest::DriverRun<struct VariantEvalRunTag> {
protected:
    // The lengths go into both the FASTA and the contig lines of header(), so the two agree by
    // construction. The hand-written header in CommandLineErrorsLeaveNoReport repeats 20000 for c1
    // and must be changed along with kLen1.
    static constexpr int kLen1 = 20000, kLen2 = 6000;

    // Runs once before the first test. The order is fixed: the reference comes first, because
    // makeCohort takes its REF alleles from ref_ and goes on drawing from the same generator.
    static void SetUpTestSuite()
    {
        // Starts as a failure, so the setup goes on only if the probe really stored a zero status.
        // The && chain gives a nonzero status as soon as one of the four tools is missing.
        int st = -1;
        testutil::shellOut("bcftools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1 && "
                           "tabix --version >/dev/null 2>&1 && samtools --version >/dev/null 2>&1",
                           &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("vareval");
        // The fixed seed makes repeated runs of a build see the same reference and cohort. Any
        // added or removed draw shifts all the later ones, so it changes the cohort as well.
        std::mt19937 rng(7400);
        {
            // The stream lives in a block of its own, so it is flushed and closed before samtools
            // reads the file to index it.
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                std::string s;
                for (int i = 0; i < len; ++i)
                    s += "ACGT"[rng() % 4];
                ref_[name] = s;
                fa << '>' << name << '\n';
                // Sequence lines hold 60 bases, and substr cuts the last one short: 20000 = 333 *
                // 60 + 20, so c1 ends in a line of 20 bases, while c2 fills exactly 100 lines. An
                // index needs equal line lengths within a contig, except for the last line.
                for (int i = 0; i < len; i += 60)
                    fa << s.substr(i, 60) << '\n';
            }
        }
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        makeCohort(rng);
    }

    // Three samples' calls and a truth set sharing most sites, both
    // bi-allelic records only (as bcftools norm -m -any leaves them).
    static void makeCohort(std::mt19937& rng)
    {
        // Gives a value from 0 to n - 1, so n must not be 0. A condition such as pick(5) is thus
        // true four times out of five.
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::ostringstream calls, truth;
        calls << header("\tS1\tS2\tS3");
        truth << header("\tT");
        // The order counts: entries 1 and 2 are the ones the truth set draws from, so its sample
        // carries the ALT in every record. "1/1" stands twice to make it twice as likely among the
        // calls' seven choices.
        static const char* const gts[] = {"0/0", "0/1", "1/1", "./.", "0|1", "1|0", "1/1"};
        for (const char* contig : {"c1", "c2"}) {
            const std::string& s = ref_[contig];
            // pos is 1-based and grows by 4 to 53, so the records come out sorted, as tabix needs,
            // with one record at most per position. The margin of 12 keeps the longest REF, 5
            // bases, inside the contig.
            for (int pos = 2 + pick(30); pos + 12 < static_cast<int>(s.size()); pos += 4 + pick(50)) {
                std::string r(1, s[pos - 1]), a;
                // One case in seven each for insertions, deletions and MNPs, and the other four
                // for SNPs. An insertion adds 1 to 4 copies of one base after the REF base, and a
                // deletion removes 1 to 4 bases.
                switch (pick(7)) {
                case 0:
                    a = r + std::string(1 + pick(4), "ACGT"[pick(4)]);
                    break;
                case 1:
                    r = s.substr(pos - 1, 2 + pick(4));
                    a = r.substr(0, 1);
                    break;
                case 2:
                    r = s.substr(pos - 1, 2);
                    // Both bases must differ from REF, or the record would be a SNP written long.
                    // The first moves one place along "ACGT" and the second two, so REF "AC" gives
                    // ALT "CT". The next line replaces the second base copied here.
                    a = std::string(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1) % 4]) + r[1];
                    a[1] = "ACGT"[(std::string("ACGT").find(r[1]) + 2) % 4];
                    break;
                default:
                    // The shift is 1, 2 or 3 modulo 4 and so cannot give back REF: for G at index
                    // 2 with pick(3) = 2, (2 + 1 + 2) % 4 = 1 gives C.
                    a = std::string(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1 + pick(3)) % 4]);
                }
                // The text up to FORMAT is built once for both files, so a site they share has the
                // same alleles and FILTER in each. About one site in ten is LowQual, in both files
                // alike.
                const std::string site = std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + r + "\t" + a +
                                         "\t50\t" + (pick(10) ? "PASS" : "LowQual") + "\tDP=" +
                                         std::to_string(pick(90)) + "\tGT:DP";
                // The two files take a site independently, the calls with 4/5 and the truth with
                // 3/4. About 3/5 of the sites are therefore shared, and both files also have
                // records of their own.
                if (pick(5)) {
                    calls << site;
                    for (int k = 0; k < 3; ++k)
                        calls << '\t' << gts[pick(7)] << ':' << pick(40);
                    calls << '\n';
                }
                if (pick(4))
                    truth << site << '\t' << gts[1 + pick(2)] << ":30\n";
            }
        }
        write("cohort", calls.str());
        write("truth", truth.str());
    }

    // The sample names come with their leading tab, since they are appended straight to "FORMAT".
    // Without format the samples are dropped too, which leaves the eight columns of a sites-only
    // VCF.
    static std::string header(const std::string& samples, bool format = true)
    {
        return "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(kLen1) +
               ">\n##contig=<ID=c2,length=" + std::to_string(kLen2) +
               ">\n##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
               "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
               (format ? "\tFORMAT" + samples : "") + "\n";
    }

    // dir/name.vcf.gz with its index, from a header and lines.
    static std::string write(const std::string& name, const std::string& text, const std::string& dir = dir_)
    {
        const std::string path = dir + "/" + name + ".vcf";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // bgzip runs. The lines must already be sorted by contig and position, because nothing
        // here sorts them and tabix needs that order.
        std::ofstream(path) << text;
        sh("bgzip -f " + q(path) + " && tabix -f -p vcf " + q(path + ".gz"));
        return path + ".gz";
    }

    // A call set of this test: samples S1 S2 (none: sites-only).
    std::string vcf(const std::string& name, const std::string& lines, bool samples = true)
    {
        // Goes to out_ and not to dir_, where the suite's shared truth.vcf.gz has a name that a
        // test here uses as well. A name given twice within a test replaces the earlier file.
        return write(name, header(samples ? "\tS1\tS2" : "", samples) + lines, out_);
    }

    // The index of the truth set is the last file the suite's setup makes, so if it is there, the
    // whole setup ran through. The second argument lists the tools that the setup probes for.
    void SetUp() override { startTest("truth.vcf.gz.tbi", "bcftools, bgzip, tabix or samtools"); }

    // driver -r ref [driver] --algo VariantEvaluator [algo] report
    testutil::ProcessResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo,
                                const std::string& report)
    {
        // The place of an argument decides who reads it: driver options stand before --algo, the
        // algorithm's options after it, and the report is the last, positional argument.
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa"};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "VariantEvaluator"});
        args.insert(args.end(), algo.begin(), algo.end());
        args.push_back(report);
        return runProcess(testutil::driverPath(), args);
    }

    // The report of a run that must succeed.
    std::string report(const std::vector<std::string>& algo, const std::vector<std::string>& driver = {})
    {
        // All calls within a test write the same path, so a text has to be read before the next
        // run replaces it. EXPECT is used because ASSERT cannot stand in a function that returns a
        // value.
        const auto r = run(driver, algo, out_ + "/report.txt");
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(out_ + "/report.txt");
    }

    // The sequences by contig name, as written to ref.fa. Filled in SetUpTestSuite and only read
    // from then on.
    static inline std::map<std::string, std::string> ref_;
};

// Runs on three threads and compares the whole text, so a change to a column, a format, the row
// order or a count shows up here.
TEST_F(VariantEvalRun, SmallCallSetGivesTheGoldenReport)
{
    // One record for each kind of call: two SNPs, an insertion, a deletion, a filtered two-ALT
    // SNP, an MNP, a symbolic allele and a SNP that no sample carries. The REF bases are written
    // by hand, not taken from the random reference.
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\tDP=20\tGT:DP\t0/1:10\t0/0:10\n"
                                           "c1\t2001\t.\tC\tA\t50\tPASS\t.\tGT:DP\t1/1:8\t0/1:7\n"
                                           "c1\t3001\t.\tA\tAT\t50\tPASS\t.\tGT:DP\t0/1:5\t./.:0\n"
                                           "c1\t4001\t.\tGTC\tG\t50\tPASS\t.\tGT:DP\t0/1:5\t0/0:4\n"
                                           "c1\t5001\t.\tA\tC,T\t50\tLowQual\t.\tGT:DP\t1/2:6\t0/1:3\n"
                                           "c2\t101\t.\tAT\tGC\t50\tPASS\t.\tGT:DP\t0/1:9\t0/0:9\n"
                                           "c2\t201\t.\tT\t<DEL>\t50\tPASS\t.\tGT:DP\t0/1:3\t0/1:3\n"
                                           "c2\t301\t.\tG\tA\t50\tPASS\t.\tGT:DP\t0/0:5\t0/0:5\n");
    // Leaves out 4001 and c2:101, has 6001 which the calls lack, and holds just one of the two
    // ALTs at 5001. At c2:301 the truth has a het where both called samples are 0/0.
    const std::string truth = vcf("truth", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/1\n"
                                           "c1\t2001\t.\tC\tA\t50\tPASS\t.\tGT\t1/1\t0/0\n"
                                           "c1\t3001\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\t0/1\n"
                                           "c1\t5001\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/1\n"
                                           "c1\t6001\t.\tT\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                           "c2\t301\t.\tG\tA\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    // Sites-only, and its 5001 holds the ALT that the truth set leaves out, so the two comp tracks
    // differ at that site. 7001 is in no other file.
    const std::string dbsnp = vcf("dbsnp", "c1\t1001\t.\tA\tG\t.\t.\t.\n"
                                           "c1\t3001\t.\tA\tAT\t.\t.\t.\n"
                                           "c1\t5001\t.\tA\tT\t.\t.\t.\n"
                                           "c1\t7001\t.\tG\tT\t.\t.\t.\n",
                                  false);
    const std::string text =
        report({"--eval", calls, "--comp", truth, "--dbsnp", dbsnp, "--known", dbsnp}, {"-t", "3"});
    EXPECT_EQ(text, readFile(testutil::sourceDir() + "/variant/test/algo/vqsr/VariantEvaluator_golden.txt"));
}

// With no comp track there is no stratum to print a row for, yet the eight tables keep their
// format, title and column lines.
TEST_F(VariantEvalRun, WithoutCompTracksEveryTableHasNoRows)
{
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    const std::string text = report({"--eval", calls});
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "#:GATKReport.v1.1:8");
    int tables = 0;
    while (std::getline(in, line)) {
        // Each pass takes four lines: formats, title, columns and a blank one. The check is an
        // ASSERT because one line out of step would make all the later passes fail too.
        ASSERT_EQ(line.rfind("#:GATKTable:", 0), 0u) << line;
        // The 0 is the row count, and the five %s stand for the table's name and the four strata
        // columns that lead every table.
        EXPECT_NE(line.find(":0:%s:%s:%s:%s:%s:"), std::string::npos) << line;
        std::string name, header, empty;
        ASSERT_TRUE(std::getline(in, name) && std::getline(in, header) && std::getline(in, empty));
        EXPECT_EQ(name.rfind("#:GATKTable:", 0), 0u) << name;
        EXPECT_NE(header.find("\tCompRod\tEvalRod\tJexlExpression\tNovelty\t"), std::string::npos) << header;
        EXPECT_EQ(empty, "");
        ++tables;
    }
    EXPECT_EQ(tables, 8);
    // The first number counts columns, the five leading ones included: 5 + 6 = 11 for CompOverlap
    // and 5 + 25 = 30 for the next table.
    EXPECT_TRUE(contains(text, "#:GATKReport.v1.1:8\n"
                               "#:GATKTable:11:0:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;\n"
                               "#:GATKTable:CompOverlap:The overlap between eval and comp sites\n"
                               "CompOverlap\tCompRod\tEvalRod\tJexlExpression\tNovelty\tnEvalVariants\tnovelSites\t"
                               "nVariantsAtComp\tcompRate\tnConcordant\tconcordantRate\n\n"
                               "#:GATKTable:30:0:"))
        << text;
}

TEST_F(VariantEvalRun, TrackNamesAndKnownTracks)
{
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    const std::string one = vcf("one", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    // Has one record more than the file above, so nComp tells which of them a comp track was read
    // from: 1 for the first, 2 for this one.
    const std::string two = vcf("two", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                       "c1\t1501\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    // comp track -> nComp of its ValidationReport row (all), eval names;
    // known rows of CompOverlap by comp track.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> nComp;
        std::vector<std::string> evals;
        std::vector<std::string> knownComps;
    } cases[] = {
        {"one name for both maps", {"--name", "x", "--comp", one, "--eval", calls}, {{"x", "1"}}, {"x"}, {}},
        {"the last unnamed comp wins", {"--comp", two, "--comp", one, "--eval", calls}, {{"comp", "1"}}, {"eval"}, {}},
        {"a name stays for later files",
         {"--eval", calls, "--name", "t", "--comp", one, "--eval", calls, "--name", "u", "--comp", two},
         {{"t", "1"}, {"u", "2"}},
         {"eval", "t"},
         {}},
        {"comp before dbsnp, known by path",
         {"--dbsnp", two, "--comp", one, "--eval", calls, "--known", two},
         {{"comp", "1"}, {"dbsnp", "2"}},
         {"eval"},
         {"dbsnp"}},
        {"--dbsnp replaces a comp named dbsnp",
         {"--name", "dbsnp", "--comp", two, "--dbsnp", one, "--eval", calls, "-k", one},
         {{"dbsnp", "1"}},
         {"dbsnp"},
         {"dbsnp"}},
        {"a known file that is no comp track", {"--comp", one, "--eval", calls, "--known", two}, {{"comp", "1"}}, {"eval"}, {}},
    };
    // In the third case, the first --eval comes before any --name and stays "eval". The name "t"
    // then holds for a comp and an eval track, until "u" takes over for the last comp.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = report(c.args);
        std::map<std::string, std::string> nComp;
        // Vectors and not sets, so the order of the rows and any repeated track are checked too.
        // nComp has to be filled first, because the next loop picks a comp track from it. An eval
        // track has a row under every comp track, so counting them under one is enough.
        std::vector<std::string> evals, known;
        for (const auto& r : tableRows(text, "ValidationReport"))
            if (r.at("Novelty") == "all")
                nComp[r.at("CompRod")] = r.at("nComp");
        for (const auto& r : tableRows(text, "CountVariants"))
            if (r.at("Novelty") == "all" && r.at("CompRod") == nComp.begin()->first)
                evals.push_back(r.at("EvalRod"));
        for (const auto& r : tableRows(text, "CompOverlap"))
            if (r.at("Novelty") == "known")
                known.push_back(r.at("CompRod"));
        EXPECT_EQ(nComp, c.nComp);
        EXPECT_EQ(evals, c.evals);
        EXPECT_EQ(known, c.knownComps);
    }
}

// Pairing has to give the same counts however the genome is cut up. The same records are therefore
// run whole, in small shards on four threads, and over intervals.
TEST_F(VariantEvalRun, PairingAcrossTracksAndWindows)
{
    // 1001: an eval SNP and a comp insertion; 2001: two comp SNPs, the
    // second of the eval's alleles; 3001: a comp SNP no eval record takes;
    // 4995: an eval deletion starting before a window and an interval.
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                           "c1\t2001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                           "c1\t4995\t.\tAGGGGGGGGGGG\tA\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    // The second eval track holds only the 2001 call, as a hom-var, so what is counted for "b" can
    // be told from what is counted for "eval".
    const std::string other = vcf("other", "c1\t2001\t.\tA\tG\t50\tPASS\t.\tGT\t1/1\t0/0\n");
    const std::string comp = vcf("comp", "c1\t1001\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                         "c1\t2001\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                         "c1\t2001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                         "c1\t3001\t.\tT\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    const std::string dbsnp = vcf("dbsnp", "c1\t2001\t.\tA\tG\t.\t.\t.\n", false);
    // The deletion's REF covers 4995 to 5006, so it reaches into the interval that starts at 5000
    // and has to be counted there, once. The intervals leave out no other record, so one set of
    // expected values serves all three runs.
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{}, {"--traverse_param", "1000/7", "-t", "4"},
          {"--traverse_param", "2000/13", "--interval", "c1:1-1500,c1:2001-3200,c1:5000-6000"}}) {
        SCOPED_TRACE(testing::PrintToString(driver));
        const std::string text = report({"--comp", comp, "--eval", calls, "--name", "b", "--eval", other, "--dbsnp",
                                         dbsnp, "--known", dbsnp},
                                        driver);
        // The SNP at 1001 stays unpaired, 2001 pairs with the exact comp
        // record: one comp site, concordant.
        auto overlap = row(text, "CompOverlap", "comp", "eval", "all");
        // The three are 1001, 2001 and 4995. Only 2001 has a comp record to pair with, as the
        // insertion at 1001 is of another type than the SNP.
        EXPECT_EQ(overlap["nEvalVariants"], "3");
        EXPECT_EQ(overlap["nVariantsAtComp"], "1");
        EXPECT_EQ(overlap["nConcordant"], "1");
        // Comp-only under each eval track: the insertion and 3001. A>C,
        // which the scan took before it found A>G, is neither paired nor
        // comp-only.
        for (const char* eval : {"eval", "b"}) {
            // nComp is 3: A>G at 2001, which pairs and is the TP, plus the insertion at 1001 and
            // the SNP at 3001, which no eval record meets.
            auto v = row(text, "ValidationReport", "comp", eval, "all");
            EXPECT_EQ(v["nComp"], "3") << eval;
            EXPECT_EQ(v["CompPolyEvalNoCall"], "2") << eval;
            EXPECT_EQ(v["TP"], "1") << eval;
        }
        // Each call once under each comp track; known only against dbsnp.
        EXPECT_EQ(row(text, "CountVariants", "dbsnp", "eval", "all")["nCalledLoci"], "3");
        EXPECT_EQ(row(text, "CountVariants", "dbsnp", "eval", "known")["nCalledLoci"], "1");
        // No --known names the comp file, so this track has no known row at all, rather than one
        // of zeros, and row() returns an empty map.
        EXPECT_EQ(row(text, "CountVariants", "comp", "eval", "known"), (std::map<std::string, std::string>{}));
        EXPECT_EQ(row(text, "CountVariants", "comp", "b", "novel")["nHomVar"], "1");
        EXPECT_EQ(row(text, "IndelSummary", "comp", "eval", "all")["n_large_deletions"], "1");
    }
}

TEST_F(VariantEvalRun, ReportsDoNotDependOnThreadsOrShardsAndCountAsBcftools)
{
    const std::string calls = dir_ + "/cohort.vcf.gz", truth = dir_ + "/truth.vcf.gz";
    std::string first;
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "1"}, {"-t", "8"}, {"-t", "8", "--traverse_param", "1000/7"},
          {"-t", "3", "--traverse_param", "333/100"}}) {
        // The truth set serves as comp, as dbSNP and as the known file. The known row under dbsnp
        // must therefore agree with the comp track, which the last check of this test relies on.
        const std::string text = report({"--eval", calls, "--comp", truth, "--dbsnp", truth, "-k", truth}, driver);
        if (first.empty())
            first = text;
        EXPECT_EQ(text, first) << testing::PrintToString(driver);
    }
    // SN: 4 records, 5 SNPs, 6 MNPs, 7 indels; TSTV: ts, tv; PSC per sample:
    // 5 hom-var, 6 het SNPs, 11 indel genotypes.
    const std::string stats = "bcftools stats -s - " + q(calls);
    const auto sn = [&](const char* key) {
        return sh(stats + " | awk -F'\\t' '$1 == \"SN\" && $3 == \"" + key + "\" { print $4 }'");
    };
    auto counts = row(first, "CountVariants", "comp", "eval", "all");
    EXPECT_EQ(counts["nSNPs"] + "\n", sn("number of SNPs:"));
    EXPECT_EQ(counts["nMNPs"] + "\n", sn("number of MNPs:"));
    // bcftools gives one number for indels, while the table splits them by direction. The cohort
    // has no multi-allelic records, so the two counts add up to that number.
    EXPECT_EQ(std::to_string(std::stol(counts["nInsertions"]) + std::stol(counts["nDeletions"])) + "\n",
              sn("number of indels:"));
    // Keeps the comparisons from passing on an empty cohort. Sites lie 28.5 bases apart on
    // average, so 26000 bases give about 912, of which 4/5 * 4/7, some 417, are called SNPs.
    EXPECT_GT(std::stol(counts["nSNPs"]), 200);
    auto titv = row(first, "TiTvVariantEvaluator", "comp", "eval", "all");
    EXPECT_EQ(titv["nTi"] + " " + titv["nTv"] + "\n",
              sh(stats + " | awk -F'\\t' '$1 == \"TSTV\" { print $3, $4 }'"));
    EXPECT_EQ(titv["nTiInComp"] + " " + titv["nTvInComp"] + "\n",
              sh("bcftools stats " + q(truth) + " | awk -F'\\t' '$1 == \"TSTV\" { print $3, $4 }'"));
    // Genotypes of every record (bcftools stats counts SNPs' alone).
    EXPECT_EQ(counts["nHets"] + " " + counts["nHomVar"] + "\n",
              sh("bcftools query -f '[%GT\\n]' " + q(calls) +
                 " | awk -F'[/|]' '$1 != \".\" && $2 != \".\" { h += $1 != $2; v += $1 == $2 && $1 != 0 } "
                 "END { print h, v }'"));
    // Concordant: the same position, REF and ALT in both files.
    auto overlap = row(first, "CompOverlap", "comp", "eval", "all");
    // -c none asks for equal REF and ALT, and -n=2 for presence in both files. The "-" leaves the
    // calls unfiltered, while the second -i drops LowQual truth records, as a filtered comp record
    // makes no comp site. grep -c exits with 1 on a count of 0, hence "|| true".
    EXPECT_EQ(overlap["nConcordant"] + "\n",
              sh("bcftools isec -c none -n=2 -w1 -i - -i 'FILTER!=\"LowQual\"' " + q(calls) + " " + q(truth) +
                 " | grep -vc '^#' || true"));
    EXPECT_EQ(row(first, "CompOverlap", "dbsnp", "eval", "known")["nConcordant"], overlap["nConcordant"]);
}

TEST_F(VariantEvalRun, CommandLineErrorsLeaveNoReport)
{
    const std::string calls = vcf("calls", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n");
    // A contig the reference lacks: refused for calls, ignored for dbSNP.
    const std::string extra =
        write("extra", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=20000>\n##contig=<ID=c9,length=5>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
              out_);
    const std::string ref = dir_ + "/ref.fa", rep = out_ + "/report.txt";
    // The bad file is named in the message, so the same text serves whether it comes in as an eval
    // or as a comp track.
    const std::string bad = "VariantEvaluator: Contigs in vcf " + extra + " are not compatible with reference\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls}, 1, "VariantEvaluator: missing output file\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls, rep, "x"}, 1,
         "VariantEvaluator: extra argument after output\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--vcf", calls, rep}, 1, "VariantEvaluator: unknown option\n"},
        {{"--algo", "VariantEvaluator", "--eval", calls, rep}, 1, "Error: VariantEvaluator: Missing reference\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--comp", calls, "--name", "x", rep}, 1,
         "VariantEvaluator: no evaluation track\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", extra, rep}, 1, bad},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls, "--comp", extra, rep}, 1, bad},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls, "--comp", out_ + "/none.vcf.gz", rep}, 1,
         "Failed to open vcf file " + out_ + "/none.vcf.gz: No such file or directory\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls, out_ + "/no/dir/r.txt"}, 1,
         out_ + "/no/dir/r.txt: No such file or directory\nVariantEvaluator: failed to open output file\n"},
        {{"-r", ref, "--algo", "VariantEvaluator", "--eval", calls, "--comp", calls, calls}, 1,
         "VariantEvaluator: output " + calls + " is the evaluation file " + calls + "\n"},
    };
    for (const auto& c : cases) {
        const auto r = runProcess(testutil::driverPath(), c.args);
        EXPECT_EQ(r.status, c.status) << c.message << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << r.err;
    }
    // This must stand before the first successful run below, which creates report.txt. ls -A lists
    // dot files too, so a leftover temporary file with "report" in its name would also be counted.
    EXPECT_EQ(sh("ls -A " + q(out_) + " | grep -c report || true"), "0\n");

    // Lenient for dbSNP and known files.
    const auto ok = run({}, {"--eval", calls, "-d", extra, "-k", extra}, rep);
    // The same file that was refused as a call set is accepted here. The run also leaves the
    // report that the next part needs in place.
    EXPECT_EQ(ok.status, 0) << ok.err;

    // A bad record later in the call set fails the run: the earlier report
    // stays as it was.
    const std::string broken = vcf("broken", "c1\t1001\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
                                             "c2\t501\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\n");
    // Taken before the failing run. The broken file's second record has one genotype for two
    // samples and lies on c2, behind a valid record on c1.
    const std::string before = readFile(rep);
    const auto r = run({}, {"--eval", broken}, rep);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(readFile(rep), before);
    // Just report.txt itself is left, so the failed run has dropped whatever it had begun under a
    // similar name.
    EXPECT_EQ(sh("ls -A " + q(out_) + " | grep -c report"), "1\n");

    const auto h = runProcess(testutil::driverPath(), {"--help", "algo", "VariantEvaluator"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(contains(h.err, "Usage for VariantEvaluator:\n  driver -r reference.fasta [driver_options] \\\n"
                                "         --algo VariantEvaluator [algo_options] --eval eval.vcf report.txt\n\n"
                                "Options for VariantEvaluator:\n  -d, --dbsnp"))
        << h.err;
    // The six spaces fill the place where a short form such as "-d, " would stand: --name has only
    // the long form.
    EXPECT_TRUE(contains(h.err, "      --name")) << h.err;
    // The general list leaves the algorithm out, although its own help page works. Both output
    // streams are searched, so it cannot be hidden in the other one.
    const auto list = runProcess(testutil::driverPath(), {"--help", "algo"});
    EXPECT_FALSE(contains(list.out + list.err, "VariantEvaluator")) << list.out << list.err;
}

} // namespace
