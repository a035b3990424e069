// ApplyVarCal through the real driver: records as they come out of a whole
// run, the output header, the output read back by bcftools and queried
// through our index by tabix, and the same bytes at any thread count and
// shard size.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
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

// Runs the real driver with ApplyVarCal on generated calls and recalibration files, then checks
// the records, the header, the index and the failures. The suite setup builds the reference,
// calls, SNP and indel recalibration files and tranches once, in a directory the tests share. Each
// test gets its own output directory, where run() starts the driver and text() returns the output
// without the line that names the run. A few planted records have known outcomes; the random ones
// are compared between runs or with what the tools read back. Without bgzip, tabix, samtools and
// bcftools the tests are skipped.
std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The last two rows fix the expected filters at sensitivity 99. The 99.00 row has minVQSLod -2, so
// scores from there up pass. Scores from -10 to below -2 get the name of the 100.00 row, and those
// under -10 the same name with a plus sign.
const char kTranches[] =
    "# Variant quality score tranches file\n# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
    "90.00,5,18,2.1000,2.0000,1.5000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9000\n"
    "99.00,5,20,2.1000,1.9000,-2.0000,VQSRTrancheSNP90.00to99.00,SNP,100,99,0.9900\n"
    "100.00,6,30,2.0000,1.5000,-10.0000,VQSRTrancheSNP99.00to100.00,SNP,100,100,1.0000\n";

class ApplyVarCalRun : public testing::Test {
protected:
    // The header test spells these lengths out in its expected contig lines, so change both
    // together.
    static constexpr int kLen1 = 30000, kLen2 = 8000;

    static void SetUpTestSuite()
    {
        int st = -1;
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1",
                           &st);
        // Returning early leaves dir_ empty, which SetUp takes as the sign to skip.
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("applyvarcal_e2e");
        // The seed is fixed so that repeated runs of one build see the same calls.
        std::mt19937 rng(6801);
        // Returns 0 to n - 1 as an int, so callers can subtract from it and go below zero. n must
        // not be 0.
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::map<std::string, std::string> ref;
        {
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, len] : {std::pair<const char*, int>{"c1", kLen1}, {"c2", kLen2}}) {
                std::string& s = ref[name];
                for (int i = 0; i < len; ++i)
                    s += "ACGT"[pick(4)];
                fa << '>' << name << '\n';
                // Wraps the sequence at 60 bases a line; substr shortens the last one, which for
                // the 8000 bases of c2 holds 20.
                for (int i = 0; i < len; i += 60)
                    fa << s.substr(i, 60) << '\n';
            }
        }
        // Shared by the three headers, so that calls and recalibration files agree on contigs and
        // lengths.
        const std::string contigs = "##contig=<ID=c1,length=" + std::to_string(kLen1) + ">\n##contig=<ID=c2,length=" +
                                    std::to_string(kLen2) + ">\n";
        std::ostringstream calls, snp, indel;
        // Some lines are there for the merge the header test checks: VQSLOD is also declared, with
        // another description, in the recalibration files, and one command line comes after the
        // contigs while two come before them.
        calls << "##fileformat=VCFv4.2\n"
                 "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                 "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality by depth\">\n"
                 "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                 "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"old\">\n"
                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                 "##QuorvaneCommandLine.Haplotyper=<ID=Haplotyper,CommandLine=\"hap\">\n"
                 "##QuorvaneCommandLine.Extra=<ID=Extra,CommandLine=\"extra\">\n"
              << contigs
              << "##source=test\n"
                 "##QuorvaneCommandLine.Late=<ID=Late,CommandLine=\"late\">\n"
                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        // The two headers differ just in the VarCal command line, so the merged output shows
        // whether each file's line was kept.
        for (auto [f, type] : {std::pair<std::ostringstream*, const char*>{&snp, "SNP"}, {&indel, "INDEL"}})
            *f << "##fileformat=VCFv4.2\n"
                  "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
                  "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"negative\">\n"
                  "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"positive\">\n"
                  "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
                  "##INFO=<ID=culprit,Number=1,Type=String,Description=\"worst annotation\">\n"
               << contigs << "##reference=file://ref.fa\n##QuorvaneCommandLine.VarCal=<ID=VarCal,CommandLine=\"" << type
               << "\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // The info text is appended straight to END, so it has to start with a semicolon.
        auto recal = [](std::ostringstream& f, const std::string& contig, int pos, int end, const std::string& info) {
            f << contig << '\t' << pos << "\t.\tN\t<VQSR>\t.\t.\tEND=" << end << info << '\n';
        };
        // QUAL is fixed at 50 and the sample at GT 0/1; plantedLines finds the FILTER and INFO
        // columns by these, so they cannot change alone.
        auto call = [&](const std::string& contig, int pos, const std::string& r, const std::string& a,
                        const std::string& filter, const std::string& info) {
            calls << contig << '\t' << pos << "\t.\t" << r << '\t' << a << "\t50\t" << filter << '\t' << info
                  << "\tGT\t0/1\n";
        };
        // Eight entries, to match the pick(8) that indexes them. Repeating PASS gives it three
        // chances in eight.
        static const char* const filters[] = {"PASS", "PASS", "PASS", ".", "LowQual", "LowQual;q10", "q10", "pass"};
        for (const char* contig : {"c1", "c2"}) {
            const std::string& s = ref[contig];
            // Stopping 60 bases before the end leaves room for the longest REF, 41 bases. Steps
            // are 3 to 52 bases, so positions rise and the files are already sorted for tabix.
            for (int pos = 1 + pick(20); pos + 60 < static_cast<int>(s.size()); pos += 3 + pick(50)) {
                // Keeps 900 to 1199 on c1 free of random calls. A step is at most 52, so the first
                // position to land here is 951 or less, and the planted records are written once,
                // in their sorted place.
                if (std::string(contig) == "c1" && pos >= 900 && pos < 1200) {
                    if (pos < 1000)
                        planted(s, call, recal, snp, indel);
                    // The loop's own step is still added after this, so random calls resume
                    // between 1203 and 1252.
                    pos = 1200;
                    continue;
                }
                // Positions count from 1 and the string from 0, hence the minus one.
                std::string r(1, s[pos - 1]), a;
                // Moves 1 to 3 places on around ACGT, never 0 or 4, so the result differs from the
                // reference base. T with a draw of 0 gives (3 + 1) % 4 = 0, which is A.
                const std::string other(1, "ACGT"[(std::string("ACGT").find(r[0]) + 1 + pick(3)) % 4]);
                switch (pick(10)) {
                case 0: // insertion
                    a = r + std::string(1 + pick(3), "ACGT"[pick(4)]);
                    break;
                case 1: // deletion, some across a window edge
                    // REF is 2 to 41 bases long, and ALT keeps its first base.
                    r = s.substr(pos - 1, 2 + pick(40));
                    a = r.substr(0, 1);
                    break;
                case 2: // two bases changed
                    r = s.substr(pos - 1, 2);
                    // The second base is changed as well, so both bases differ from REF. The
                    // lengths stay equal, which sends the record to the SNP file below.
                    a = other + (r[1] == 'A' ? "C" : "A");
                    break;
                case 3:
                    // A SNP and an insertion in one record; the comma sends it to the indel file.
                    a = other + "," + r + "T";
                    break;
                case 4:
                    // Either no ALT or an ALT equal to REF. Both have REF's length, so they go
                    // with the SNPs and may still get a recalibration record.
                    a = pick(2) ? "." : r; // no variant
                    break;
                default:
                    a = other;
                }
                // The keys come in two orders, and one form carries AC as well, because the output
                // is expected to sort INFO by key.
                std::string info = pick(3) ? "QD=" + std::to_string(pick(4000) / 100.0) + ";DP=" + std::to_string(pick(90))
                                           : "DP=" + std::to_string(pick(90)) + ";QD=1.5;AC=1";
                call(contig, pos, r, a, filters[pick(8)], info);
                const bool isIndel = a.size() != r.size() || contains(a, ",");
                if (pick(10) == 0)
                    continue; // no recalibration record
                std::ostringstream& f = isIndel ? indel : snp;
                // The last base REF covers: position 1030 with three bases ends at 1032.
                const int end = pos + static_cast<int>(r.size()) - 1;
                // A decoy at the same position whose END is one base too far. It comes first and
                // has a high score, so matching by position alone would pick it up.
                if (pick(8) == 0)
                    recal(f, contig, pos, end + 1, ";VQSLOD=9.0000;culprit=QD");
                char v[64];
                // Scores run from -15.000 to 5.999 and so reach above, between and below the
                // tranche limits. The longest text is 47 characters, which fits the buffer with
                // its terminator.
                std::snprintf(v, sizeof v, ";%sVQSLOD=%.4f;culprit=%s", pick(4) ? "" : "POSITIVE_TRAIN_SITE;",
                              (pick(21000) - 15000) / 1000.0, pick(2) ? "QD" : "DP");
                recal(f, contig, pos, end, v);
            }
        }
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before the shell command reads them.
        std::ofstream(dir_ + "/calls.vcf") << calls.str();
        std::ofstream(dir_ + "/snp.vcf") << snp.str();
        std::ofstream(dir_ + "/indel.vcf") << indel.str();
        std::ofstream(dir_ + "/t.tranches") << kTranches;
        // bgzip replaces each plain file with its .gz form, which tabix then indexes.
        testutil::shellOk("cd " + q(dir_) + " && samtools faidx ref.fa && for f in calls snp indel; do "
                          "bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
    }

    // Records at c1:1000-1060 with known outcomes.
    template <class Call, class Recal>
    static void planted(const std::string& s, Call& call, Recal& recal, std::ostringstream& snp,
                        std::ostringstream& indel)
    {
        auto b = [&](int pos) { return std::string(1, s[pos - 1]); };
        // Always differs from the reference base: C where that is A, otherwise A.
        auto alt = [&](int pos) { return std::string(1, s[pos - 1] == 'A' ? 'C' : 'A'); };
        call("c1", 1000, b(1000), alt(1000), "PASS", "QD=2;DP=10");
        recal(snp, "c1", 1000, 1000, ";POSITIVE_TRAIN_SITE;VQSLOD=3.2000;culprit=QD");
        // LowQual is on the ignored list, so the model still judges this call. -0.5 fails the
        // cutoff 0 but passes at sensitivity 99, whose limit is -2.
        call("c1", 1010, b(1010), alt(1010), "LowQual", "QD=2");
        recal(snp, "c1", 1010, 1010, ";VQSLOD=-0.5000;culprit=QD");
        // q10 is not ignored, so the call keeps its filters and gains no VQSLOD despite a score of
        // 4.
        call("c1", 1020, b(1020), alt(1020), "LowQual;q10", "QD=2;AC=1");
        recal(snp, "c1", 1020, 1020, ";VQSLOD=4.0000;culprit=QD");
        // A deletion of two bases, so END is 1032. A SNP model alone leaves it as PASS; the indel
        // cutoff -1 rejects its -1.5.
        call("c1", 1030, s.substr(1029, 3), b(1030), "PASS", "QD=1;AC=1");
        recal(indel, "c1", 1030, 1032, ";VQSLOD=-1.5000;culprit=DP");
        // ALT equals REF, and there is no recalibration record: the call must come through with
        // its filter unchanged.
        call("c1", 1040, b(1040), b(1040), "PASS", "QD=1");
        call("c1", 1050, b(1050), alt(1050), "PASS", "QD=1");
        // The first record's END of 1052 does not fit a one-base REF, so its 9.0 must be passed
        // over for the -3.0 that follows.
        recal(snp, "c1", 1050, 1052, ";VQSLOD=9.0000;culprit=QD");
        recal(snp, "c1", 1050, 1050, ";VQSLOD=-3.0000;culprit=FS");
        call("c1", 1060, b(1060), alt(1060), "PASS", "QD=1");
        // A score that is not a number has to end up rejected: under the cutoff in one run, in the
        // lowest tranche in the other.
        recal(snp, "c1", 1060, 1060, ";VQSLOD=nan;culprit=QD");
    }

    static void TearDownTestSuite()
    {
        // dir_ is empty when the tools were missing, and then there is nothing to remove.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        // This index is the last file the setup's shell loop makes, so its absence means the
        // inputs are not all there.
        if (dir_.empty() || stat((dir_ + "/indel.vcf.gz.tbi").c_str(), &s) != 0)
            GTEST_SKIP() << "bgzip, tabix, samtools or bcftools not installed";
        out_ = testutil::scratchDir("applyvarcal_out");
    }
    void TearDown() override
    {
        // Also runs after a skipped test, where out_ was never set.
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    static std::string model(const std::string& recal, const std::string& settings)
    {
        // The settings are one comma-separated list of key=value pairs, so the caller's part is
        // simply joined on.
        return "recal=" + file(recal) + ",tranches_file=" + file("t.tranches") + "," + settings;
    }
    // The two models: SNP by tranches at 99, INDEL by the cutoff -1.
    static std::vector<std::string> twoModels()
    {
        return {"--vqsr_model", model("snp.vcf.gz", "var_type=SNP,sensitivity=99"), "--vqsr_model",
                model("indel.vcf.gz", "var_type=INDEL,vqslod_cutoff=-1"), "--ignore_input_filters", "LowQual"};
    }

    // Runs ApplyVarCal; the output path, or "" when the run failed.
    testutil::ProcessResult run(const std::vector<std::string>& driver, const std::vector<std::string>& algo,
                                const std::string& output)
    {
        // Order matters here: driver options go before --algo, the algorithm's own after it, and
        // the output path last.
        std::vector<std::string> args = {"-r", file("ref.fa")};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "ApplyVarCal", "-v", file("calls.vcf.gz")});
        args.insert(args.end(), algo.begin(), algo.end());
        args.push_back(output);
        return runProcess(testutil::driverPath(), args);
    }
    // The output's text without this run's command-line line.
    std::string text(const std::vector<std::string>& driver, const std::vector<std::string>& algo)
    {
        // A new name for each call, since a test may run the driver several times before its
        // directory is removed.
        const std::string out = out_ + "/o" + std::to_string(runs_++) + ".vcf.gz";
        const testutil::ProcessResult r = run(driver, algo, out);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string kept;
        // The dropped line holds the date, the thread options and the output path, which differ
        // between runs that should otherwise be equal.
        for (const std::string& l : linesOf(testutil::shellOk("zcat " + q(out))))
            if (l.rfind("##QuorvaneCommandLine.ApplyVarCal=", 0) != 0)
                kept += l + "\n";
        return kept;
    }
    static std::vector<std::string> plantedLines(const std::string& text)
    {
        std::vector<std::string> out;
        for (const std::string& l : linesOf(text)) {
            // Accepts positions 1000 to 1099 on c1: the prefix fixes two digits, and the tab at
            // index 7 ends a number of exactly four. The length is tested first so that index 7
            // exists.
            if (l.rfind("c1\t10", 0) != 0 || l.size() < 8 || l[7] != '\t')
                continue;
            const int pos = std::stoi(l.substr(3, 4));
            // Keeps the text from after the QUAL of 50 up to the FORMAT column, which is FILTER, a
            // tab and INFO.
            if (pos >= 1000 && pos <= 1060) // without REF, ALT and the sample
                out.push_back(std::to_string(pos) + " " + l.substr(l.find("\t50\t") + 4, l.find("\tGT\t") - l.find("\t50\t") - 4));
        }
        return out;
    }

    // Set once for the suite and shared by its tests, which read the inputs from it; it stays
    // empty if the setup gave up.
    static inline std::string dir_;
    std::string out_;
    int runs_ = 0;
};

TEST_F(ApplyVarCalRun, RecordsOfACutoffRunAndOfATrancheRun)
{
    // One SNP model, cutoff 0: the indel is left as it was but for its INFO order.
    EXPECT_EQ(plantedLines(text({}, {"--recal", file("snp.vcf.gz"), "--tranches_file", file("t.tranches"),
                                     "--ignore_input_filters", "LowQual"})),
              (std::vector<std::string>{
                  "1000 PASS\tDP=10;POSITIVE_TRAIN_SITE;QD=2;VQSLOD=3.2000;culprit=QD",
                  "1010 LowQual;LOW_VQSLOD\tQD=2;VQSLOD=-0.5000;culprit=QD",
                  "1020 LowQual;q10\tAC=1;QD=2",
                  "1030 PASS\tAC=1;QD=1",
                  "1040 PASS\tQD=1",
                  "1050 LOW_VQSLOD\tQD=1;VQSLOD=-3.0000;culprit=FS",
                  "1060 LOW_VQSLOD\tQD=1;VQSLOD=nan;culprit=QD",
              }));
    // With a limit of -2 the call at 1010 now passes, and its ignored LowQual stays in front of
    // PASS. The score -3 at 1050 falls in the tranche from -10 to -2, and the indel's -1.5 is
    // under its own cutoff of -1.
    EXPECT_EQ(plantedLines(text({}, twoModels())),
              (std::vector<std::string>{
                  "1000 PASS\tDP=10;POSITIVE_TRAIN_SITE;QD=2;VQSLOD=3.2000;culprit=QD",
                  "1010 LowQual;PASS\tQD=2;VQSLOD=-0.5000;culprit=QD",
                  "1020 LowQual;q10\tAC=1;QD=2",
                  "1030 LOW_VQSLOD\tAC=1;QD=1;VQSLOD=-1.5000;culprit=DP",
                  "1040 PASS\tQD=1",
                  "1050 VQSRTrancheSNP99.00to100.00\tQD=1;VQSLOD=-3.0000;culprit=FS",
                  "1060 VQSRTrancheSNP99.00to100.00+\tQD=1;VQSLOD=nan;culprit=QD",
              }));
}

TEST_F(ApplyVarCalRun, HeaderAndOutputReadBackByTheTools)
{
    const std::string out = out_ + "/two.vcf.gz";
    const testutil::ProcessResult r = run({"-t", "2"}, twoModels(), out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = testutil::shellOk("zcat " + q(out) + " | grep '^#'");
    // From here on, run is a position in the header and hides the method of that name. It marks
    // where this run's own line begins.
    const size_t run = header.find("##QuorvaneCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=\"quorvane-genomics-"
                                   "202112.05\",Date=\"");
    ASSERT_NE(run, std::string::npos) << header;
    // One past the newline, so the header splits into the part before the line, the line, and the
    // rest.
    const size_t runEnd = header.find('\n', run) + 1;
    const std::string runLine = header.substr(run, runEnd - run);
    EXPECT_TRUE(contains(runLine, "\",CommandLine=\"" + testutil::driverPath() + " -r " + file("ref.fa") +
                                      " -t 2 --algo ApplyVarCal -v " + file("calls.vcf.gz") + " --vqsr_model recal=" +
                                      file("snp.vcf.gz")))
        << runLine;
    // Command lines that stood before the contigs in the calls come first, followed by one from
    // each model's file in the order the models were given.
    EXPECT_EQ(header.substr(0, run),
              "##fileformat=VCFv4.2\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##QuorvaneCommandLine.Haplotyper=<ID=Haplotyper,CommandLine=\"hap\">\n"
              "##QuorvaneCommandLine.Extra=<ID=Extra,CommandLine=\"extra\">\n"
              "##QuorvaneCommandLine.VarCal=<ID=VarCal,CommandLine=\"SNP\">\n"
              "##QuorvaneCommandLine.VarCal=<ID=VarCal,CommandLine=\"INDEL\">\n");
    // The late command line keeps its place after the source line. FILTER and INFO lines are
    // sorted by ID, and VQSLOD takes the recalibration files' description over the one in the
    // calls. The two better tranches have no FILTER line, as their scores pass at sensitivity 99.
    EXPECT_EQ(header.substr(runEnd),
              "##contig=<ID=c1,length=30000>\n##contig=<ID=c2,length=8000>\n"
              "##source=test\n"
              "##QuorvaneCommandLine.Late=<ID=Late,CommandLine=\"late\">\n"
              "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < -1.000000\">\n"
              "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
              "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"
              "##FILTER=<ID=VQSRTrancheSNP99.00to100.00,Description=\"Truth sensitivity tranche level for SNP model "
              "at VQS Lod: -10.000000 <= x < -2.000000\">\n"
              "##FILTER=<ID=VQSRTrancheSNP99.00to100.00+,Description=\"Truth sensitivity tranche level for SNP model "
              "at VQS Lod < -10.000000\">\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
              "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"negative\">\n"
              "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"positive\">\n"
              "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality by depth\">\n"
              "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
              "##INFO=<ID=culprit,Number=1,Type=String,Description=\"worst annotation\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");

    // Every record, also those without a variant allele, in input order.
    const std::string records = testutil::shellOk("bcftools view -H " + q(out) + " | cut -f1-5");
    // The first five columns must equal the input's line for line, so a lost, repeated or moved
    // record shows up.
    EXPECT_EQ(records, testutil::shellOk("zcat " + q(file("calls.vcf.gz")) + " | grep -v '^#' | cut -f1-5"));
    // Our index answers region queries as the records say.
    EXPECT_EQ(testutil::shellOk("tabix -l " + q(out)), "c1\nc2\n");
    EXPECT_EQ(testutil::shellOk("tabix " + q(out) + " c2 | cut -f1-5"),
              testutil::shellOk("bcftools view -H " + q(out) + " | awk '$1 == \"c2\"' | cut -f1-5"));
    // A region query also returns deletions that begin before it: a 20 base REF at 4990 ends at
    // 5009 and counts. The awk condition computes the same overlap from the records themselves.
    const std::string region = testutil::shellOk("tabix " + q(out) + " c1:5000-9000 | cut -f2,4");
    EXPECT_EQ(region, testutil::shellOk("bcftools view -H " + q(out) +
                                        " | awk -F'\\t' '$1 == \"c1\" && $2 <= 9000 && $2 + length($4) - 1 >= 5000' | "
                                        "cut -f2,4"));
    // Guards against two empty results comparing equal.
    EXPECT_GT(region.size(), 100u);
}

TEST_F(ApplyVarCalRun, TheSameAtAnyThreadCountAndShardSize)
{
    const std::string one = text({"-t", "1"}, twoModels());
    // Makes sure the lowest tranche occurs in the records; the tab after the plus sign rules out
    // the header line, where a comma follows.
    ASSERT_TRUE(contains(one, "VQSRTrancheSNP99.00to100.00+\t"));
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "2000/300"},
          {"-t", "3", "--traverse_param", "777/100"}}) {
        // Labels a failure with the traverse setting if there is one, otherwise with the thread
        // count.
        SCOPED_TRACE(driver.size() > 2 ? driver[3] : driver[1]);
        EXPECT_EQ(text(driver, twoModels()), one);
    }
}

TEST_F(ApplyVarCalRun, TwoCutoffModelsAndASensitivityAboveEveryTranche)
{
    // The type is accepted in lower case, and a model given neither a sensitivity nor a cutoff
    // uses 0, as the expected FILTER line shows.
    const std::string two =
        text({}, {"--vqsr_model", model("snp.vcf.gz", "var_type=snp"), "--vqsr_model",
                  model("indel.vcf.gz", "var_type=INDEL,vqslod_cutoff=-2.5")});
    EXPECT_TRUE(contains(two, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000 for SNP, VQSLOD < -2.500000 "
                              "for INDEL\">\n"))
        << two.substr(0, 2000);

    const std::string out = out_ + "/none.vcf.gz";
    const testutil::ProcessResult r =
        run({}, {"--vqsr_model", model("snp.vcf.gz", "var_type=SNP,sensitivity=99.5")}, out);
    // Each retained tranche must reach the sensitivity; 100 does.
    EXPECT_EQ(r.status, 0) << r.err;
    // The single tranche stops at 90, so sensitivity 99 cannot be reached and loading the model
    // has to fail.
    std::ofstream(out_ + "/low.tranches") << "90.00,5,18,2.1000,2.0000,1.5000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9\n";
    const std::string failed = out_ + "/failed.vcf.gz";
    const testutil::ProcessResult f = run(
        {}, {"--recal", file("snp.vcf.gz"), "--tranches_file", out_ + "/low.tranches", "--sensitivity", "99"}, failed);
    EXPECT_NE(f.status, 0);
    EXPECT_TRUE(contains(f.err, "No tranche in the tranches file " + out_ + "/low.tranches reaches sensitivity 99\n"))
        << f.err;
    EXPECT_TRUE(contains(f.err, "ApplyVarCal: Failed to load vqsr model")) << f.err;
    struct stat s;
    // The failed run must not leave an output file behind.
    EXPECT_NE(stat(failed.c_str(), &s), 0);
}

TEST_F(ApplyVarCalRun, RecalFilesWithCrlfLineEndsGiveTheSameOutput)
{
    // culprit, or VQSLOD when it comes last, ends each sites-only line.
    testutil::shellOk("cd " + q(dir_) +
                      " && for f in snp indel; do zcat $f.vcf.gz | sed 's/$/\\r/' | bgzip > crlf_$f.vcf.gz &&"
                      " tabix -f -p vcf crlf_$f.vcf.gz; zcat $f.vcf.gz | sed 's/;culprit=[A-Z]*$//; s/$/\\r/' |"
                      " bgzip > last_$f.vcf.gz && tabix -f -p vcf last_$f.vcf.gz; done");
    // The prefix picks the plain, crlf_ or last_ pair of recalibration files; settings and
    // tranches stay the same, so differences can come only from the files.
    auto models = [&](const std::string& prefix) {
        return std::vector<std::string>{"--vqsr_model", model(prefix + "snp.vcf.gz", "var_type=SNP,sensitivity=99"),
                                        "--vqsr_model", model(prefix + "indel.vcf.gz", "var_type=INDEL,vqslod_cutoff=-1")};
    };
    // LowQual is not ignored in these runs, unlike in twoModels(), but that holds for the three
    // outputs alike.
    const std::string lf = text({}, models(""));
    const std::string crlf = text({}, models("crlf_"));
    EXPECT_EQ(crlf.find('\r'), std::string::npos);
    EXPECT_EQ(crlf, lf);
    // With culprit removed, the carriage return directly follows the VQSLOD value, so it has to be
    // dropped before the number is read or printed.
    const std::string last = text({}, models("last_"));
    EXPECT_EQ(last.find('\r'), std::string::npos);
    // Same filters as with culprit present.
    std::vector<std::string> want, got;
    // INFO now differs by the missing culprit, so each line is cut at its first tab, which leaves
    // the position and the filter, such as 1000 PASS.
    for (const std::string& l : plantedLines(lf))
        want.push_back(l.substr(0, l.find('\t')));
    for (const std::string& l : plantedLines(last))
        got.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(got, want);
}

} // namespace
