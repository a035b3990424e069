// VarCal's site collection through the real driver: the merged site list
// (VarCalSites writes it) is the same at any thread count and shard size,
// aggregate sites included, takes every record once although it may span
// windows, and counts a resource record reaching into the next window once.
// The run of VarCal itself is refused in other modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;

namespace {

// Paths pass through this quoting before they are joined into the shell command strings below.
std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// getline drops each newline and yields no empty entry after the last one, so "a\nb\n" gives two
// entries and an empty text gives none. The size of the result can therefore be compared with a
// record count.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The fields of a site line of VarCalSites.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    // Extraction skips any run of blanks, so an empty field would vanish and shift the indexes
    // after it. The tests read indexes up to 15, so a site line has to carry 16 non-empty fields.
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

// The reference and the five VCF files are built once and shared through the static members, and
// the tests only read them. Each test writes to its own out_ directory. An empty dir_ means that
// the tools are missing, which SetUp turns into a skip.
class VarCalRun : public testing::Test {
protected:
    // Both the FASTA and the VCF headers take their contig lengths from here, so the two stay in
    // agreement.
    static constexpr int kLen1 = 30000, kLen2 = 8000;
    // A deletion whose REF crosses the 1,000-base window edge: 0-based 990,
    // 20 bases, in the call set and in the truth and consensus resources.
    static constexpr int kEdgePos = 991;

    static void SetUpTestSuite()
    {
        int st = -1;
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1",
                           &st);
        // Leaving here keeps dir_ empty, which SetUp and TearDownTestSuite both test.
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("varcal_e2e");
        // The standard fixes the output of mt19937 for a given seed, while the library's
        // distributions may differ between implementations, hence the plain remainder in pick. One
        // generator feeds everything, so an added or removed draw changes all records after it.
        std::mt19937 rng(6601);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::map<std::string, std::string> ref;
        {
            // The inner block ends the life of the stream, so ref.fa is flushed and closed before
            // samtools indexes it.
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                std::string& s = ref[name];
                for (int i = 0; i < len; ++i)
                    s += "ACGT"[pick(4)];
                fa << '>' << name << '\n';
                // faidx needs lines of equal length except for a contig's last one. c1 fills
                // exactly 500 lines of 60; c2 has 133 full lines and one of 20.
                for (int i = 0; i < len; i += 60)
                    fa << s.substr(i, 60) << '\n';
            }
        }
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(kLen1) +
                                 ">\n##contig=<ID=c2,length=" + std::to_string(kLen2) +
                                 ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::ostringstream calls, truth, cons, bad, agg;
        for (auto* f : {&calls, &truth, &cons, &bad, &agg})
            *f << head;
        auto line = [](const std::string& contig, int pos, const std::string& r, const std::string& a,
                       const std::string& filter, const std::string& info) {
            // QUAL follows from the position and lies between 10 and 99, for example 10 + 991 % 90
            // = 11 at the edge deletion.
            return contig + "\t" + std::to_string(pos) + "\t.\t" + r + "\t" + a + "\t" + std::to_string(10 + pos % 90) +
                   "\t" + filter + "\t" + info + "\n";
        };
        // With LowQual ignored, "LowQual;q10" is the only entry here that still fails. The awk
        // count at the end of the setup relies on that when it looks for q10 alone.
        static const char* const filters[] = {"PASS", "PASS", "PASS", "PASS", ".", "LowQual", "LowQual;q10", "pass"};
        for (const char* contig : {"c1", "c2"}) {
            const std::string& s = ref[contig];
            // Steps are 3 to 52 bases, so a contig never has two calls at one position and the
            // strict order check of the first test can hold. Stopping 60 bases before the end
            // leaves room for the longest REF, 41 bases.
            for (int pos = 1 + pick(20); pos + 60 < static_cast<int>(s.size()); pos += 3 + pick(50)) {
                // On c1 this holds for positions 951 to 1016, where no random record is written. A
                // 41-base deletion at 950 ends at 990, just before the edge deletion, which covers
                // 991 to 1010.
                const bool edge = std::string(contig) == "c1" && pos + 40 >= kEdgePos && pos <= kEdgePos + 25;
                if (edge) {
                    // The deletion is written when the walk lands on 951 to 991. Moving pos to 992
                    // then keeps it from being written again, and the next step goes on from
                    // there.
                    if (pos <= kEdgePos) {
                        const std::string r = s.substr(kEdgePos - 1, 20), a = r.substr(0, 1);
                        calls << line(contig, kEdgePos, r, a, "PASS", "QD=3.25;MQ=60");
                        truth << line(contig, kEdgePos, r, a, "PASS", ".");
                        cons << line(contig, kEdgePos, r, a, ".", ".");
                        pos = kEdgePos + 1;
                    }
                    continue;
                }
                std::string r(1, s[pos - 1]), a;
                // An offset of 1 to 3 around the four bases never returns to the REF base: G is
                // index 2, and a draw of 2 gives (2 + 1 + 2) % 4 = 1, which is C.
                const std::string other(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1 + pick(3)) % 4]);
                switch (pick(10)) {
                case 0: // insertion
                    a = r + std::string(1 + pick(3), "ACGT"[pick(4)]);
                    break;
                case 1: // deletion, some long enough to cross a window edge
                    r = s.substr(pos - 1, 2 + pick(40));
                    a = r.substr(0, 1);
                    break;
                case 2: // two bases changed
                    r = s.substr(pos - 1, 2);
                    // The second base becomes C when it was A and A otherwise, so both bases
                    // differ from REF.
                    a = other + (r[1] == 'A' ? "C" : "A");
                    break;
                case 3:
                    // The second allele may equal REF, as in REF A with ALT "G,A". The record
                    // still counts as expected, because the whole ALT text differs from REF.
                    a = other + "," + (other == "A" ? "C" : "A");
                    break;
                case 4:
                    // Only the form with ALT equal to REF is left out of the expected count. ALT
                    // "." differs from REF as text and stays in it.
                    a = pick(2) ? "." : r; // no variant
                    break;
                default:
                    a = other;
                }
                // QD is present on each random call, MQ is left out of about a quarter of them,
                // and FS is "nan" in about a fifth, so the compared lists also hold missing
                // values.
                std::string info = "QD=" + std::to_string(pick(4000) / 100.0);
                if (pick(4))
                    info += ";MQ=" + std::to_string(40 + pick(21));
                info += pick(5) ? ";FS=" + std::to_string(pick(600) / 10.0) : ";FS=nan";
                calls << line(contig, pos, r, a, filters[pick(8)], info);
                // A call gets a partner in at most one of the four other files, and draws of 4 and
                // 5 give it none.
                switch (pick(6)) {
                case 0:
                    truth << line(contig, pos, r, a, pick(4) ? "PASS" : "LowQual", ".");
                    break;
                case 1:
                    cons << line(contig, pos, r, a, ".", ".");
                    break;
                case 2:
                    // This is a two-base deletion whatever class the call has, so the bad resource
                    // also meets SNP calls at their own position.
                    bad << line(contig, pos, s.substr(pos - 1, 3), r.substr(0, 1), "PASS", ".");
                    break;
                case 3:
                    // An aggregate site lies on the position of a call, which gives the join test
                    // its shared positions.
                    agg << line(contig, pos, std::string(1, s[pos - 1]), other, "PASS", "QD=1;MQ=50;FS=2");
                    break;
                default:
                    break;
                }
            }
        }
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before bgzip reads them.
        std::ofstream(dir_ + "/calls.vcf") << calls.str();
        std::ofstream(dir_ + "/truth.vcf") << truth.str();
        std::ofstream(dir_ + "/cons.vcf") << cons.str();
        std::ofstream(dir_ + "/bad.vcf") << bad.str();
        std::ofstream(dir_ + "/agg.vcf") << agg.str();
        // agg comes last in the loop, so SetUp can take its index as the sign that the loop got to
        // its end.
        testutil::shellOk("cd " + q(dir_) + " && samtools faidx ref.fa && for f in calls truth cons bad agg; do "
                          "bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
        // The records VarCal takes at --var_type BOTH ignoring LowQual: a
        // variant allele and no other failing FILTER name.
        expected_ = std::stoi(testutil::shellOk(
            "cd " + q(dir_) + " && zcat calls.vcf.gz | awk -F'\\t' '!/^#/ && $5 != $4 && $7 !~ /q10/' | wc -l"));
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        if (dir_.empty() || stat((dir_ + "/agg.vcf.gz.tbi").c_str(), &s) != 0)
            GTEST_SKIP() << "bgzip, tabix or samtools not installed";
        out_ = testutil::scratchDir("varcal_out");
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a skip in SetUp, and out_ is then still empty.
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    // The algo's options after the driver's.
    static std::vector<std::string> varcal(const std::string& algo, const std::vector<std::string>& extra,
                                           const std::string& output)
    {
        // Each --resource needs its --resource_param before the next --resource. The output path
        // is the one positional argument, so the extra options go in front of it.
        std::vector<std::string> args = {"--algo",        algo,
                                         "-v",            file("calls.vcf.gz"),
                                         "--resource",    file("truth.vcf.gz"),
                                         "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
                                         "--resource",    file("cons.vcf.gz"),
                                         "--resource_param", "cons,consensus=true,prior=8",
                                         "--resource",    file("bad.vcf.gz"),
                                         "--resource_param", "bad,bad=true,known=true",
                                         "--annotation",  "QD",
                                         "--annotation",  "MQ",
                                         "--annotation",  "FS",
                                         "--var_type",    "both",
                                         "--ignore_input_filters", "LowQual",
                                         "--tranches_file", output + ".tranches"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(output);
        return args;
    }

    // The site list of a run, one line per site.
    std::vector<std::string> sites(const std::vector<std::string>& driver, const std::vector<std::string>& extra = {})
    {
        // A number for each run keeps the lists apart when one test runs the driver several times,
        // so no run can pass on the output of an earlier one.
        const std::string out = out_ + "/sites" + std::to_string(runs_++) + ".txt";
        std::vector<std::string> args = {"-r", file("ref.fa")};
        args.insert(args.end(), driver.begin(), driver.end());
        const std::vector<std::string> algo = varcal("VarCalSites", extra, out);
        args.insert(args.end(), algo.begin(), algo.end());
        const testutil::ProcessResult r = runProcess(testutil::testAlgosDriverPath(), args);
        // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // here and the comparison in the caller still follows.
        EXPECT_EQ(r.status, 0) << r.err;
        return linesOf(readFile(out));
    }

    static inline std::string dir_;
    static inline int expected_ = 0;
    std::string out_;
    int runs_ = 0;
};

TEST_F(VarCalRun, SiteListIsTheSameAtAnyThreadCountAndShardSize)
{
    const std::vector<std::string> one = sites({"-t", "1"});
    ASSERT_EQ(static_cast<int>(one.size()), expected_);
    // Each record once, in position order within each contig.
    for (size_t i = 1; i < one.size(); ++i) {
        const auto a = fieldsOf(one[i - 1]), b = fieldsOf(one[i]);
        // The contig index is compared as a number, and positions must strictly rise within a
        // contig, so a record taken twice by neighbouring windows fails here.
        EXPECT_TRUE(std::stoi(a[0]) < std::stoi(b[0]) || (a[0] == b[0] && std::stoi(a[1]) < std::stoi(b[1])))
            << one[i - 1] << "\n" << one[i];
    }
    // The sizes 777 and 1001 do not line up with the 1,000-base window edge, so cuts and edges
    // fall at differing places.
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "5000/250"},
          {"-t", "3", "--traverse_param", "777/100"}, {"-t", "8", "--traverse_param", "1001/1001"}}) {
        SCOPED_TRACE(driver.size() > 2 ? driver[3] : driver[1]);
        EXPECT_EQ(sites(driver), one);
    }
}

TEST_F(VarCalRun, AggregateSitesJoinByPositionAtAnyShardSize)
{
    const std::vector<std::string> aggregate = {"--aggregate_data", file("agg.vcf.gz")};
    const std::vector<std::string> one = sites({"-t", "1"}, aggregate);
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8"}, {"-t", "4", "--traverse_param", "777/100"},
          {"-t", "3", "--traverse_param", "5000/250"}}) {
        SCOPED_TRACE(driver.size() > 2 ? driver[3] : driver[1]);
        EXPECT_EQ(sites(driver, aggregate), one);
    }
    const std::vector<std::string> plain = sites({"-t", "1"});
    // Without this, an ignored aggregate file would leave two equal lists, and the checks below
    // would pass without testing anything.
    ASSERT_GT(one.size(), plain.size());
    // By position; at a shared one the call set's sites come first. Without
    // the aggregate sites the list is the call set's.
    std::vector<std::string> own;
    for (size_t i = 0; i < one.size(); ++i) {
        const auto f = fieldsOf(one[i]);
        if (i > 0) {
            const auto p = fieldsOf(one[i - 1]);
            // Field 12 is the aggregate flag. As text "0" sorts before "1", so at a shared
            // position the site of the call set has to come first.
            const auto key = [](const std::vector<std::string>& x) {
                return std::make_tuple(std::stoi(x[0]), std::stoi(x[1]), x[12]);
            };
            EXPECT_LE(key(p), key(f)) << one[i - 1] << "\n" << one[i];
        }
        if (f[12] == "0")
            own.push_back(one[i]);
    }
    // Whole lines are compared, so aggregate sites may change neither the labels nor the values of
    // the call set's own sites.
    EXPECT_EQ(own, plain);
}

TEST_F(VarCalRun, AResourceRecordAcrossAWindowEdgeCountsOnce)
{
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "1"}, {"-t", "2", "--traverse_param", "500/250"}}) {
        const std::vector<std::string> list = sites(driver);
        std::vector<std::string> edge;
        // The blank after the start matters: "0 990 " does not match a site at 9900.
        for (const std::string& l : list)
            if (l.rfind("0 " + std::to_string(kEdgePos - 1) + " ", 0) == 0)
                edge.push_back(l);
        ASSERT_EQ(edge.size(), 1u);
        const auto f = fieldsOf(edge[0]);
        // contig start length type alleles qual snp ti known truth training bad aggre cc prior values
        EXPECT_EQ(f[2], "20");
        EXPECT_EQ(f[3], "2");
        // Known, truth, training, bad and aggregate in that order: the truth resource sets the
        // second and third and says known=false.
        EXPECT_EQ(f[8] + f[9] + f[10] + f[11] + f[12], "01100");
        // Taken again in the window that the deletion reaches into, the consensus record would
        // give 2.
        EXPECT_EQ(f[13], "1");
        // The prior of 15 wins over the consensus resource's 8. The probability is 1 - 10^-1.5 =
        // 0.968377, the odds are 30.62, and their log10 is 1.486.
        EXPECT_NEAR(std::stod(f[14]), 1.486044, 1e-6); // Phred 15 as log10 odds
        // The deletion's INFO has no FS, so the third value is nan.
        EXPECT_EQ(f[15], "3.25,60,nan");
    }
}

TEST_F(VarCalRun, OtherModesAreRefused)
{
    const std::string out = out_ + "/recal.vcf.gz";
    std::vector<std::string> args = {"-r", file("ref.fa"), "--shard", "c1:1-5000"};
    const std::vector<std::string> algo = varcal("VarCal", {}, out);
    args.insert(args.end(), algo.begin(), algo.end());
    testutil::ProcessResult r = runProcess(testutil::driverPath(), args);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Algo VarCal does not support sharded traversal mode")) << r.err;
    // The refusal has to come before the output and its companion files are created.
    EXPECT_EQ(testutil::shellOk("ls -A " + q(out_)), "");

    // The walk over the whole reference is the run it takes.
    args.erase(args.begin() + 2, args.begin() + 4);
    r = runProcess(testutil::driverPath(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "maxGaussians = 8\n")) << r.err;
    // The exact listing also fails if a temporary file is left beside the output, its index and
    // the tranches.
    EXPECT_EQ(testutil::shellOk("ls -A " + q(out_)), "recal.vcf.gz\nrecal.vcf.gz.tbi\nrecal.vcf.gz.tranches\n");
}

} // namespace
