// DNAModelTrain through the real driver: the checks of its inputs, the
// twelve training matrices, truth labels, the same rows at any thread
// count, parameter files turned into model files, and trained models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/gbt_model.h"
#include "algo/vmodel/model_file.h"
#include "driver/run_process.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/scratch.h"
#include "test_util.h"

using testing::HasSubstr;
using testutil::contains;
using testutil::runProcess;

namespace {

// Used on the paths that go into shell command lines, where each must arrive as one word.
// Arguments for runProcess travel in a vector and are not quoted.
std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

// The final newline adds no empty entry and an empty text gives an empty vector, so the size
// equals the number of rows in a matrix or weight file.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// False on any failure of stat, not just a missing file; true for a directory as well.
bool exists(const std::string& path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0;
}

// Each matrix is followed by its weight file, with the six SNP names before the six INDEL names.
// The loop over the matrices relies on this: it steps by 2, takes k + 1 for the weights and k < 6
// for SNP.
const char* const kSuffixes[] = {".SNP.train",   ".SNP.train.weight",   ".SNP.valid",   ".SNP.valid.weight",
                                 ".SNP.test",    ".SNP.test.weight",    ".INDEL.train", ".INDEL.train.weight",
                                 ".INDEL.valid", ".INDEL.valid.weight", ".INDEL.test",  ".INDEL.test.weight"};

// The contig lengths must equal those of ref.fa written by the fixture, as inputs with other
// contigs are refused. One case below also edits the c1 line with an anchored sed pattern, so the
// text of that line must stay exactly as it is.
const char kHeader[] = "##fileformat=VCFv4.2\n"
                       "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"Training label\">\n"
                       "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Quality by depth\">\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
                       "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"Decision\">\n"
                       "##contig=<ID=c1,length=30000>\n##contig=<ID=c2,length=4000>\n";

// One scratch directory and one set of input files serve the whole suite. Tests add their own
// files beside them, so a new test must not write other content under a shared name such as calls,
// truth or many.
class DNAModelTrainE2E : public testing::Test {
protected:
    // Runs once, before the first test. Without bgzip, tabix or samtools it returns early and
    // leaves dir_ null, which SetUp turns into a skip for each test.
    static void SetUpTestSuite()
    {
        // Starts as a failure, so the tools count as missing if no status is stored.
        int st = -1;
        testutil::shellOut("bgzip --version >/dev/null 2>&1 && tabix --version >/dev/null 2>&1 && "
                           "samtools --version >/dev/null 2>&1",
                           &st);
        if (st != 0)
            return;
        testutil::useRepositoryModelKeys();
        dir_ = new ScratchDir("dnamodeltrain_e2e");
        // A fixed seed makes the reference and the many records the same on each run. Draws are
        // taken in one sequence, so an added or moved draw changes everything generated after it.
        std::mt19937 rng(7207);
        {
            // The enclosing block closes the stream, and so flushes it, before samtools reads the
            // file.
            std::ofstream fa(file("ref.fa"));
            for (auto [name, len] : {std::pair<const char*, int>{"c1", 30000}, {"c2", 4000}}) {
                fa << '>' << name << '\n';
                // Lines hold 60 bases except the last of a contig: c2 ends with 4000 - 66 * 60 =
                // 40. faidx computes offsets from the line length, so the other lines of a contig
                // must be equally long.
                for (int i = 0; i < len; i += 60) {
                    for (int j = i; j < std::min(len, i + 60); j++)
                        fa << "ACGT"[rng() % 4];
                    fa << '\n';
                }
            }
        }
        testutil::shellOk("samtools faidx " + q(file("ref.fa")));
        stencil("stencil.model", R"({"model_ID":"","algo_name":"Haplotyper","algo_param":"","model_version":20220301})");
        spit(file("hp.json"), "{}");

        // Labels in the records, at the positions that pick the sets.
        vcf("calls", "S1",
            {rec("c1", 501, "A", "C", 31, "QD=3", "0/1"), rec("c1", 601, "A", "C", 32, "QD=3;LABEL=2", "1/1"),
             rec("c1", 1080, "A", "C", 33, "LABEL=1", "0/1"), rec("c1", 1081, "A", "G", 34, "LABEL=0", "0/1"),
             rec("c1", 1100, "A", "C", 35, "LABEL=1", "0/1"), rec("c1", 1101, "A", "T", 36, "LABEL=3", "0/1"),
             rec("c1", 2001, "ACT", "A", 37, "LABEL=1", "0/1"), rec("c1", 2101, "A", "AT", 38, "LABEL=-1", "0/1"),
             rec("c1", 2201, "A", ".", 39, "LABEL=1", "0/0"), rec("c2", 101, "A", "C", 40, "LABEL=0", "0/1"),
             rec("c2", 2181, "A", "ACC", 41, "LABEL=2", "1/1")});
        vcf("more", "S1", {rec("c1", 1451, "C", "G", 42, "LABEL=1", "0/1")});

        // Truth labels: one case per position, QUAL naming the case.
        vcf("query", "S1",
            {rec("c1", 101, "A", "C", 11, ".", "0/1"), rec("c1", 201, "A", "C", 12, ".", "1/1"),
             rec("c1", 301, "A", "C,G", 13, ".", "1/2"), rec("c1", 401, "A", "C", 14, ".", "0/1"),
             rec("c1", 501, "A", "C", 15, ".", "0/1"), rec("c1", 601, "A", "C", 16, ".", "0/1"),
             rec("c1", 701, "ACTG", "AG", 17, ".", "0/1"), rec("c1", 801, "A", "C", 18, ".", "0/1"),
             rec("c1", 901, "A", "C,G,T", 19, ".", "1/2"), rec("c1", 1001, "A", "C,G", 20, ".", "1/2"),
             rec("c1", 1101, "A", "C", 21, ".", "0/1")});
        // The decision goes into the QUERY sample, while gt fills the TRUTH sample with a genotype
        // and a BD of its own. The record at 701 thus ends in 1/1:. and, after a tab, ./.:FP.
        auto truth = [](int pos, const char* ref, const char* alt, const char* gt, const char* bd) {
            return rec("c1", pos, ref, alt, 50, ".", std::string(gt) + "\t./.:" + bd, "GT:BD");
        };
        vcf("truth", "TRUTH\tQUERY",
            {truth(101, "A", "C", ".:.", "TP"), truth(201, "A", "C", ".:.", "TP"), truth(301, "A", "C", ".:.", "TP"),
             truth(401, "A", "C", "./.:.", "FP"), truth(501, "A", "C", "0/0:.", "FP"),
             truth(601, "A", "G", "0/1:.", "FP"), truth(701, "ACT", "A", "1/1:.", "FP"),
             truth(801, "AC", "A", ".:.", "TP"), truth(901, "A", "C", ".:.", "TP"),
             truth(1001, "A", "C", "0/1:.", "FP"), truth(1101, "A", "C", "0/1:.", "."),
             truth(1201, "A", "C", "0/1:.", "TP")});

        // Many records for the thread test and for training: the label
        // follows QD, with noise.
        std::vector<std::string> many;
        for (const char* contig : {"c1", "c2"}) {
            const int len = contig[1] == '1' ? 30000 : 4000;
            // Steps are 2 to 10 bases, so the two-base REF of a deletion never reaches the next
            // record. Positions rise within each contig, as tabix requires.
            for (int pos = 1 + static_cast<int>(rng() % 5); pos < len - 10; pos += 2 + static_cast<int>(rng() % 9)) {
                const int label = static_cast<int>(rng() % 4);
                // Each label has a QD range of its own: label 2 with a draw of 30 gives 2 * 5 +
                // 1.5 = 11.50, and its range ends at 14.95, below the 15.00 where label 3 starts.
                const double qd = label * 5 + (rng() % 100) / 20.0;
                const bool indel = rng() % 4 == 0;
                char info[64];
                std::snprintf(info, sizeof info, "QD=%.2f;DP=%d;LABEL=%d", qd, 20 + static_cast<int>(rng() % 30),
                              label);
                many.push_back(rec(contig, pos, indel ? "AC" : "A", indel ? "A" : "G",
                                   10 + static_cast<int>(rng() % 90), info,
                                   label == 2 ? "1/1" : "0/1"));
            }
        }
        vcf("many", "S1", many);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "samtools, bgzip or tabix not installed";
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // pos is 1-based, as in VCF, while the positions quoted for the training and validation sets
    // are 0-based. sample may hold several columns joined by tabs, which is how the truth records
    // get two.
    static std::string rec(const std::string& contig, int pos, const std::string& ref, const std::string& alt,
                           int qual, const std::string& info, const std::string& sample,
                           const std::string& format = "GT")
    {
        return contig + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + std::to_string(qual) +
               "\tPASS\t" + info + "\t" + format + "\t" + sample + "\n";
    }

    // name.vcf.gz with its index.
    static void vcf(const std::string& name, const std::string& samples, const std::vector<std::string>& records,
                    const std::string& extraHeader = "")
    {
        std::string text = std::string(kHeader) + extraHeader + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
                           samples + "\n";
        for (const std::string& r : records)
            text += r;
        // bgzip replaces the plain file with the .gz, and -f lets a name be written again. Records
        // must come grouped by contig and sorted by position, or tabix fails.
        spit(file(name + ".vcf"), text);
        testutil::shellOk("bgzip -f " + q(file(name + ".vcf")) + " && tabix -f -p vcf " + q(file(name + ".vcf.gz")));
    }

    // Returns void because ASSERT_TRUE needs it. A failed write ends this helper alone; the
    // calling test goes on and is marked failed.
    static void stencil(const std::string& name, const std::string& document)
    {
        ASSERT_TRUE(writeModelFile(file(name), "##Created for a test\n", document));
    }

    // Options before --algo belong to the driver and those after it to DNAModelTrain. The
    // difference matters for -t, which is the thread count in the first group and the truth VCF in
    // the second.
    static testutil::ProcessResult train(const std::vector<std::string>& args, const std::string& out,
                                         const std::vector<std::string>& driver = {})
    {
        std::vector<std::string> all = {"-r", file("ref.fa")};
        all.insert(all.end(), driver.begin(), driver.end());
        all.insert(all.end(), {"--algo", "DNAModelTrain"});
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(out);
        return runProcess(testutil::driverPath(), all);
    }

    // The stencil and hyper-parameter options every training run needs.
    static std::vector<std::string> with(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-m", file("stencil.model"), "-h", file("hp.json")});
        return args;
    }

    // QUAL (the first feature) to the labels of its rows, for one matrix.
    static std::multimap<int, int> labelsByQual(const std::string& path)
    {
        // A row is the label, then the features: 2,32,3,-999 gives key 32 with label 2. Rows with
        // equal keys keep their file order, and comparing two multimaps checks that order too, so
        // a call's row and its mirror with another label cannot change places unnoticed.
        std::multimap<int, int> out;
        for (const std::string& line : linesOf(slurp(path))) {
            const size_t c1 = line.find(',');
            // With a single feature there is no second comma; c2 is then npos and the length below
            // runs past the end, so substr takes the rest of the line.
            const size_t c2 = line.find(',', c1 + 1);
            out.emplace(std::stoi(line.substr(c1 + 1, c2 - c1 - 1)), std::stoi(line.substr(0, c1)));
        }
        return out;
    }

    inline static ScratchDir* dir_ = nullptr;
};

// A case gives just enough to get as far as its check. The bad weights come without -m and -h, for
// instance, so weights must be examined before those files are.
TEST_F(DNAModelTrainE2E, OptionAndInputProblemsAreReportedInOrder)
{
    stencil("old.model", R"({"model_ID":"","algo_name":"H","algo_param":"","model_version":20220112})");
    stencil("unversioned.model", R"({"model_ID":"","algo_name":"H","algo_param":""})");
    stencil("new.model", R"({"model_ID":"","algo_name":"H","algo_param":"","model_version":20220302})");
    stencil("partial.model", R"({"model_ID":"","algo_param":"","model_version":20220301})");
    stencil("id.model", R"({"model_ID":"m-7","algo_name":"H","algo_param":"","model_version":20220301})");
    spit(file("snp_only.json"), R"({"SNP_features":["QUAL"]})");
    // One bad value at the top level and one under SNP: both are reported before the run stops,
    // hence two Invalid lines in the expected output.
    spit(file("bad_hp.json"), R"({"num_leaves":0,"SNP":{"learning_rate":1.5}})");
    const std::string calls = file("calls.vcf.gz"), more = file("more.vcf.gz");
    vcf("foreign", "S1", {}, "##contig=<ID=cX,length=100>\n");
    testutil::shellOk("zcat " + q(file("foreign.vcf.gz")) + " | sed 's/^##contig=<ID=c1,length=30000>$/##contig=<ID=c1,"
                      "length=29999>/' | bgzip > " + q(file("resized.vcf.gz")) + " && tabix -f -p vcf " +
                      q(file("resized.vcf.gz")));
    // The header still declares GT and the record carries only DP, so the refusal has to come from
    // the record's own FORMAT.
    vcf("nogt", "S1", {rec("c1", 10, "A", "C", 50, ".", "7", "DP")});
    vcf("haploid", "S1", {rec("c1", 10, "A", "C", 50, ".", "1")});
    testutil::shellOk("zcat " + q(file("haploid.vcf.gz")) + " | grep -v '^##INFO=<ID=LABEL' | bgzip > " +
                      q(file("unlabelled.vcf.gz")) + " && tabix -f -p vcf " + q(file("unlabelled.vcf.gz")));
    vcf("triploid", "S1", {rec("c1", 10, "A", "C", 50, ".", "0/1/1")});
    // With no sample name the column line ends in FORMAT and a tab. The sed below cuts both, which
    // leaves a sites-only VCF of eight columns.
    vcf("nosample", "", {});
    testutil::shellOk("zcat " + q(file("nosample.vcf.gz")) + " | sed 's/\\tFORMAT\\t$//' | bgzip > " +
                      q(file("sitesonly.vcf.gz")) + " && tabix -f -p vcf " + q(file("sitesonly.vcf.gz")));
    vcf("onesample_truth", "T", {});
    // Matches the m-7 of id.model; the next file has another ID, and calls.vcf.gz has no such line
    // at all.
    vcf("tagged", "S1", {}, "##QuorvaneModelID=m-7\n");
    vcf("mistagged", "S1", {}, "##QuorvaneModelID=m-8\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> lines; // in order; the last is the exception's
    };
    const std::string hp = file("hp.json"), st = file("stencil.model");
    // 1e-50 is above zero as written but below the smallest float, about 1.4e-45, and must be
    // refused like 0. The case with six bad files expects a message for each in command-line
    // order, so checking goes on after the first bad one. In the ploidy case the haploid file
    // comes first and the diploid one is reported as inconsistent. In the model ID case the first
    // file matches, and the two after it must still be reported.
    const Case cases[] = {
        {"weight with a letter", {"-v", calls, "-w", "1.5x"}, {"DNAModelTrain: Invalid weights input, only numbers are allowed"}},
        {"weight 0", {"-v", calls, "-w", "0"}, {"DNAModelTrain: Invalid weights input, weight must be positive"}},
        {"weight -2", {"-v", calls, "-w", "-2"}, {"DNAModelTrain: Invalid weights input, weight must be positive"}},
        {"weight 1e-50", {"-v", calls, "-w", "1e-50"}, {"DNAModelTrain: Invalid weights input, weight must be positive"}},
        {"weight nan", {"-v", calls, "-w", "nan"}, {"DNAModelTrain: Invalid weights input, only numbers are allowed"}},
        {"out_mat 3", {"--out_mat", "3"}, {"DNAModelTrain: Invalid out_mat value"}},
        {"out_mat 1x", {"--out_mat", "1x"}, {"DNAModelTrain: Invalid out_mat value"}},
        {"unknown option", {"--nothing", "1"}, {"DNAModelTrain: Unkown option"}},
        {"no hyper-parameter file", {"-m", st}, {"DNAModelTrain: Hyper parameter file  is not readable"}},
        {"param named but missing", {"-p", file("none.json"), "-h", hp, "-m", st},
         {"DNAModelTrain: Missing parameter file " + file("none.json")}},
        {"param without INDEL features", {"-p", file("snp_only.json"), "-h", hp, "-m", st},
         {"DNAModelTrain: The parameter file does not contain features information."}},
        {"bad hyper-parameters, SNP first", {"-h", file("bad_hp.json"), "-m", st},
         {"DNAModelTrain: Invalid ", "DNAModelTrain: Invalid ",
          "DNAModelTrain: Please double check the hyperparameters defined in json file"}},
        {"stencil missing", {"-h", hp, "-m", file("none.model")},
         {"DNAModelTrain: Failed to load model file " + file("none.model")}},
        {"stencil without algo_name", {"-h", hp, "-m", file("partial.model")},
         {"DNAModelTrain: The model file " + file("partial.model") + " is invalid, some required parameters are missing"}},
        {"stencil too new", {"-h", hp, "-m", file("new.model")},
         {"DNAModelTrain: The model file " + file("new.model") + " version 20220302 is not supported"}},
        {"stencil too old", {"-h", hp, "-m", file("old.model")},
         {"DNAModelTrain: Model with version older than 20220301 is no longer supported"}},
        {"stencil without version", {"-h", hp, "-m", file("unversioned.model")},
         {"DNAModelTrain: Model with version older than 20220301 is no longer supported"}},
        {"weights count", with({"-v", calls, "-v", more, "-w", "2"}),
         {"DNAModelTrain: Number of weights does not match number of training VCF files."}},
        {"truth count", with({"-v", calls, "-v", more, "-t", file("truth.vcf.gz")}),
         {"DNAModelTrain: Number of truth VCF files does not match number of training VCF files."}},
        {"every bad file", with({"-v", file("foreign.vcf.gz"), "-v", file("nogt.vcf.gz"), "-v", file("unlabelled.vcf.gz"),
                                 "-v", file("resized.vcf.gz"), "-v", file("triploid.vcf.gz"), "-v",
                                 file("sitesonly.vcf.gz")}),
         {"DNAModelTrain: Contigs in vcf " + file("foreign.vcf.gz") + " are not compatible with reference",
          "DNAModelTrain: missing GT annotation in vcf " + file("nogt.vcf.gz"),
          "DNAModelTrain: annotation INFO/LABEL is required for vcf " + file("unlabelled.vcf.gz") + " with ploidy 1",
          "DNAModelTrain: Contigs in vcf " + file("resized.vcf.gz") + " are not compatible with reference",
          "DNAModelTrain: unsupported ploidy 3 in vcf " + file("triploid.vcf.gz"),
          "DNAModelTrain: no sample column in vcf " + file("sitesonly.vcf.gz"),
          "DNAModelTrain: Invalid input files"}},
        {"diploid after haploid", with({"-v", file("haploid.vcf.gz"), "-v", calls}),
         {"DNAModelTrain: inconsistent ploidy 2 in vcf " + calls, "DNAModelTrain: Invalid input files"}},
        {"truth of one sample", with({"-v", calls, "-t", file("onesample_truth.vcf.gz")}),
         {"DNAModelTrain: Truth vcf " + file("onesample_truth.vcf.gz") + " has other than 2 samples",
          "DNAModelTrain: Invalid input files"}},
        {"model IDs", {"-h", hp, "-m", file("id.model"), "-v", file("tagged.vcf.gz"), "-v", calls, "-v",
                       file("mistagged.vcf.gz")},
         {"DNAModelTrain: The Dravolin output VCF " + calls +
              " does not contain a model ID. Please include the model file when running Dravolin.",
          "DNAModelTrain: The Model ID does not match. Please check your VCF input. " + file("mistagged.vcf.gz"),
          "DNAModelTrain: Invalid input files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = train(c.args, file("fail.model"));
        EXPECT_EQ(r.status, 1) << r.err;
        // The search resumes after the previous match. That enforces the order and makes the two
        // equal Invalid entries of one case match two separate places.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            const size_t found = r.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n---\n" << r.err;
            if (found != std::string::npos)
                at = found + line.size();
        }
        // The cases can share this name because a refused run creates neither model nor matrices.
        EXPECT_FALSE(exists(file("fail.model")));
        EXPECT_FALSE(exists(file("fail.model.SNP.train")));
    }
}

TEST_F(DNAModelTrainE2E, KeptMatricesHoldEachLabelledRowOnceInItsSet)
{
    const std::string out = file("m.model");
    // Weights pair with inputs by their place in the list: calls gets 2.5, more gets 1. TRUE asks
    // for the matrices alone, as 1 does in the second run, so no model appears.
    const auto r = train(with({"-v", file("calls.vcf.gz"), "-w", "2.5", "-v", file("more.vcf.gz"), "-w", "1",
                               "--holdout", "c2", "--out_mat", "TRUE"}),
                         out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(out));
    std::map<std::string, std::multimap<int, int>> rows;
    for (int k = 0; k < 12; k += 2) {
        const std::string path = out + kSuffixes[k];
        rows[kSuffixes[k]] = labelsByQual(path);
        // One weight per row.
        EXPECT_EQ(linesOf(slurp(out + kSuffixes[k + 1])).size(), rows[kSuffixes[k]].size()) << path;
        // The label, then one value per default feature.
        for (const std::string& line : linesOf(slurp(path)))
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), k < 6 ? 71 : 74) << line;
    }
    using M = std::multimap<int, int>;
    // 0-based 1079 and 1100 train, 1080 and 1099 valid; LABEL 2 kept,
    // none and -1 left out, the refused 0/0 record left out.
    EXPECT_EQ(rows[".SNP.train"], (M{{32, 2}, {33, 1}, {36, 3}, {42, 1}}));
    EXPECT_EQ(rows[".SNP.valid"], (M{{34, 0}, {35, 1}}));
    EXPECT_EQ(rows[".SNP.test"], (M{{40, 0}}));
    EXPECT_EQ(rows[".INDEL.train"], (M{{37, 1}}));
    EXPECT_EQ(rows[".INDEL.valid"], M{});
    // c2:2181 would be a validation row by its position, but the holdout takes precedence. In the
    // run without a holdout below, the same row lands in .INDEL.valid.
    EXPECT_EQ(rows[".INDEL.test"], (M{{41, 2}}));
    // Rows keep the order of the inputs: 32, 33 and 36 come from calls with weight 2.5, then 42
    // from more with weight 1.
    EXPECT_EQ(slurp(out + ".SNP.train.weight"), "2.5\n2.5\n2.5\n1\n");
    EXPECT_EQ(slurp(out + ".INDEL.test.weight"), "2.5\n");

    // Without a holdout the test files are there and empty.
    const std::string plain = file("p.model");
    ASSERT_EQ(train(with({"-v", file("calls.vcf.gz"), "--out_mat", "1"}), plain).status, 0);
    for (const char* s : {".SNP.test", ".SNP.test.weight", ".INDEL.test", ".INDEL.test.weight"}) {
        ASSERT_TRUE(exists(plain + s)) << s;
        EXPECT_EQ(slurp(plain + s), "") << s;
    }
    EXPECT_EQ(labelsByQual(plain + ".SNP.valid"), (M{{34, 0}, {35, 1}}));
    EXPECT_EQ(labelsByQual(plain + ".INDEL.valid"), (M{{41, 2}}));
}

TEST_F(DNAModelTrainE2E, FeatureListsComeFromTheParameterFileUnlessTheStencilHasThem)
{
    spit(file("features.json"), R"({"SNP_features":["QUAL","QD","DP"],"INDEL_features":["QUAL","QD"],"x":1})");
    // This stencil has the SNP list alone, so the two lists must be resolved one by one: SNP from
    // the stencil with 1 column, INDEL from the parameter file with 2.
    stencil("snp_list.model", R"({"model_ID":"","algo_name":"H","algo_param":"","model_version":20220301,)"
                              R"("SNP_features":["QUAL"]})");
    struct Case {
        std::string stencil;
        size_t snpColumns, indelColumns;
    };
    for (const Case& c : {Case{"stencil.model", 3, 2}, Case{"snp_list.model", 1, 2}}) {
        SCOPED_TRACE(c.stencil);
        const std::string out = file("f.model");
        const auto r = train({"-v", file("calls.vcf.gz"), "-p", file("features.json"), "-m", file(c.stencil), "-h",
                              file("hp.json"), "--out_mat", "1"},
                             out);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string snp = linesOf(slurp(out + ".SNP.train")).at(0);
        const std::string indel = linesOf(slurp(out + ".INDEL.train")).at(0);
        EXPECT_EQ(static_cast<size_t>(std::count(snp.begin(), snp.end(), ',')), c.snpColumns) << snp;
        EXPECT_EQ(static_cast<size_t>(std::count(indel.begin(), indel.end(), ',')), c.indelColumns) << indel;
        // QUAL 32 is the first training row because the record before it has no LABEL. A value
        // absent from INFO, here DP, is written as -999.
        EXPECT_EQ(snp, c.snpColumns == 1 ? "2,32" : "2,32,3,-999"); // QUAL 32, QD 3, no DP
    }
}

// A TP decision confirms the call, so the label comes from the call's own genotype; the truth
// genotype is just a dot in those records. An FP decision takes the truth genotype: call 17 says
// 0/1, its truth says 1/1, and the label is 2.
TEST_F(DNAModelTrainE2E, TruthLabelsTheCallsThatStartWithIt)
{
    const std::string out = file("t.model");
    // The truth record at 1201 has no call and must add no row.
    const auto r = train(with({"-v", file("query.vcf.gz"), "-t", file("truth.vcf.gz"), "--out_mat", "1"}), out);
    ASSERT_EQ(r.status, 0) << r.err;
    using M = std::multimap<int, int>;
    // 11-13 true positives (the 1/2 row and its mirror both 3); 14 and 15
    // false with no true copy; 16 an allele the call lacks; 18 truth with
    // a longer REF; 19 three ALTs; 20 true 0/1 of a two-ALT call and its
    // mirror 0; 21 no decision.
    EXPECT_EQ(labelsByQual(out + ".SNP.train"), (M{{11, 1}, {12, 2}, {13, 3}, {13, 3}, {14, 0}, {15, 0}, {20, 1}, {20, 0}}));
    // Truth ACT to A fits the call ACTG to AG: the call's REF starts with the truth REF, and the
    // remaining G added to the truth ALT gives AG. Call 18 is the reverse, with a truth REF longer
    // than its own, and gets no row.
    EXPECT_EQ(labelsByQual(out + ".INDEL.train"), (M{{17, 2}}));
}

TEST_F(DNAModelTrainE2E, TheSameRowsAtAnyThreadCountAndShardSize)
{
    // Joins the twelve files into one text with each name in front, so a row that moved from one
    // file to another shows as a difference.
    auto matrices = [&](const std::vector<std::string>& driver, const std::string& name) {
        const std::string out = file(name);
        const auto r = train(with({"-v", file("many.vcf.gz"), "--holdout", "c2", "--out_mat", "1"}), out, driver);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // string.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string all;
        for (const char* s : kSuffixes)
            all += std::string(s) + "\n" + slurp(out + s);
        return all;
    };
    const std::string one = matrices({"-t", "1"}, "one.model");
    // Guards against runs that agree only because they wrote almost nothing.
    EXPECT_GT(one.size(), 100000u);
    EXPECT_EQ(matrices({"-t", "8"}, "eight.model"), one);
    EXPECT_EQ(matrices({"-t", "8", "--traverse_param", "2000/300"}, "small.model"), one);
}

TEST_F(DNAModelTrainE2E, ALabelOutsideTheClassesStopsTheRun)
{
    vcf("badlabel", "S1", {rec("c1", 100, "A", "C", 50, "LABEL=7", "0/1")});
    // The message gives the 1-based position of the record. Its lower limit, -1, is a legal label
    // for a row to be left out, like QUAL 38 in calls.
    const auto r = train(with({"-v", file("badlabel.vcf.gz"), "--out_mat", "1"}), file("bl.model"));
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("DNAModelTrain: Invalid LABEL value in vcf " + file("badlabel.vcf.gz") +
                                 " at c1:100, it must be an integer from -1 to 3"));
    EXPECT_FALSE(exists(file("bl.model.SNP.train")));
}

TEST_F(DNAModelTrainE2E, AParameterFileBecomesAModelFileWithoutAWalk)
{
    // The parameter file names these two files by path; their text, newlines included, must end up
    // inside the model document.
    spit(file("snp.txt"), "tree\nsnp\n");
    spit(file("indel.txt"), "tree\nindel\n");
    // Paths are pasted in without JSON escaping, so the scratch path must hold no quote or
    // backslash.
    spit(file("param.json"), R"({"model_ID":"m-1","algo_name":"Haplotyper","algo_param":"--pcr_indel_model none",)"
                             R"("model_params":{"mirror":"1"},"SNP_features":["QUAL"],"INDEL_features":["QD"],)"
                             R"("SNP_model":")" + file("snp.txt") + R"(","INDEL_model":")" + file("indel.txt") + "\"}");
    const std::string out = file("param.model");
    // Runs the driver directly, since train() would add -r; this conversion needs no reference,
    // stencil, hyper-parameters or VCF.
    const auto r = runProcess(testutil::driverPath(), {"--algo", "DNAModelTrain", "-p", file("param.json"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header, text;
    ASSERT_TRUE(readModelFile(out, header, text));
    EXPECT_THAT(header, testing::StartsWith("##Created on "));
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["model_ID"], "m-1");
    // The parameter file gives no version, so this number is supplied by the program.
    EXPECT_EQ(doc["model_version"], 20220301u);
    EXPECT_EQ(doc["SNP_model"], "tree\nsnp\n");
    EXPECT_EQ(doc["INDEL_model"], "tree\nindel\n");
    EXPECT_FALSE(exists(out + ".SNP.train"));

    const auto missing = runProcess(testutil::driverPath(), {"--algo", "DNAModelTrain", file("np.model")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("DNAModelTrain: Missing parameter file \n"));
    spit(file("broken.json"), "{");
    const auto broken =
        runProcess(testutil::driverPath(), {"--algo", "DNAModelTrain", "-p", file("broken.json"), file("np.model")});
    EXPECT_THAT(broken.err, HasSubstr("DNAModelTrain: The parameter file " + file("broken.json") + " is corrupted: "));
    EXPECT_FALSE(exists(file("np.model")));
}

TEST_F(DNAModelTrainE2E, TrainsBothBoostersIntoAModelFile)
{
    // Used at the end of the test. The seed under INDEL is checked even though the other INDEL
    // keys are not taken.
    spit(file("hp_small.json"), R"({"num_trees": 12, "num_leaves": 7, "INDEL": {"max_depth": 2, "seed": "x"}})");
    // Few trees and leaves keep training short. The INDEL values 2 and 9 must not reach the
    // trained model, whose parameters are checked below for 7 and 1.3.
    spit(file("hp_train.json"), R"({"num_trees": 12, "num_leaves": 7, "INDEL": {"max_depth": 2, "reg_alpha": 9}})");
    const std::string out = file("trained.model");
    const auto r = train({"-v", file("many.vcf.gz"), "--holdout", "c2", "--out_mat", "2", "-m",
                          file("stencil.model"), "-h", file("hp_train.json")},
                         out, {"-t", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header, text;
    ASSERT_TRUE(readModelFile(out, header, text));
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (const char* key : {"model_ID", "algo_name", "algo_param", "model_params", "model_version", "SNP_features",
                            "INDEL_features", "SNP_model", "INDEL_model"})
        EXPECT_TRUE(doc.contains(key)) << key;
    for (const char* key : {"SNP_model", "INDEL_model"}) {
        SCOPED_TRACE(key);
        const std::string model = doc[key];
        std::string error;
        const auto booster = GbtModel::load(model, error);
        ASSERT_TRUE(booster) << error;
        EXPECT_EQ(booster->classCount(), 4);
        EXPECT_EQ(static_cast<size_t>(booster->featureCount()), doc[std::string(key) == "SNP_model" ? "SNP_features"
                                                                                                   : "INDEL_features"]
                                                                    .size());
        // The INDEL settings are fixed; the file's own keys are not taken.
        const bool indel = std::string(key) == "INDEL_model";
        // If the section is absent, find gives npos and substr throws, which fails the test.
        const std::string params = model.substr(model.find("\nparameters:\n"));
        EXPECT_THAT(params, HasSubstr(indel ? "[max_depth: 7]" : "[max_depth: -1]"));
        EXPECT_THAT(params, HasSubstr(indel ? "[lambda_l1: 1.3]" : "[lambda_l1: 0.5]"));
        EXPECT_THAT(params, HasSubstr("[num_leaves: 7]"));
        // These are places in the selected feature list, not catalogue numbers. RU is 77 in the
        // catalogue but 73 among the 74 INDEL columns.
        EXPECT_THAT(params, HasSubstr(indel ? "[categorical_feature: 11,12,13,14,73]"
                                            : "[categorical_feature: 11,12,13,14,69,70]"));
    }
    // Model application takes it for calls of the same kind.
    {
        VCFCache cache(file("many.vcf.gz"), GenomeIndex::Param());
        VCFHeader callsHeader;
        cache.readHeader(callsHeader);
        DNAModelApply::ModelInfo info;
        info.load(out, callsHeader, "DNAModelApply");
        ASSERT_TRUE(info.snpBooster && info.indelBooster);
        EXPECT_EQ(DNAModelApply::LoadedModel::read(out, "DNAModelApply")->snpModelText, doc["SNP_model"]);
        EXPECT_EQ(info.modelVersion, 20220301u);
    }

    // The same models at one thread.
    const std::string single = file("single.model");
    ASSERT_EQ(train({"-v", file("many.vcf.gz"), "--holdout", "c2", "-m", file("stencil.model"), "-h",
                     file("hp_train.json")},
                    single, {"-t", "1"})
                  .status,
              0);
    std::string singleText;
    ASSERT_TRUE(readModelFile(single, header, singleText));
    const nlohmann::json singleDoc = nlohmann::json::parse(singleText);
    // EXPECT_TRUE on == keeps two whole model texts out of the failure output. Training with 4
    // threads and with 1 must give the same text byte for byte.
    EXPECT_TRUE(singleDoc["SNP_model"] == doc["SNP_model"]);
    EXPECT_TRUE(singleDoc["INDEL_model"] == doc["INDEL_model"]);
    // out_mat 0 leaves no matrix behind, under any name.
    for (const auto& entry : std::filesystem::directory_iterator(dir_->path()))
        EXPECT_EQ(entry.path().filename().string().rfind("single.model.", 0), std::string::npos) << entry.path();

    // out_mat 2 keeps the matrices beside the model.
    EXPECT_GT(slurp(out + ".SNP.train").size(), 1000u);
    EXPECT_GT(slurp(out + ".SNP.test").size(), 100u);

    // A bad seed in the file is refused before the walk.
    const auto seed = train({"-v", file("many.vcf.gz"), "-m", file("stencil.model"), "-h", file("hp_small.json")},
                            file("seed.model"));
    EXPECT_THAT(seed.err, HasSubstr("DNAModelTrain: Invalid seed value \"x\"\n"));

    // No INDEL validation rows: nothing is written, matrices neither.
    const std::string none = file("none.model");
    // The INDEL rows of calls are QUAL 37, which trains, and QUAL 41, which the holdout sends to
    // the test set, so validation is empty. The failure comes once training has begun, yet the
    // matrices asked for with out_mat 2 must not be left behind.
    const auto failed = train(with({"-v", file("calls.vcf.gz"), "--holdout", "c2", "--out_mat", "2"}), none);
    EXPECT_NE(failed.status, 0);
    EXPECT_THAT(failed.err, HasSubstr("Model Training: Import validation data.\n"));
    EXPECT_FALSE(exists(none));
    EXPECT_FALSE(exists(none + ".SNP.train"));
}

// The benchmark's truth maker (bench/model_train_truth.py) compares planted
// and called alleles left-aligned: an indel in a repeat is true however
// either side places it, a wrong genotype is false with the planted one,
// and an allele never planted is false with 0/0.
TEST_F(DNAModelTrainE2E, TheBenchTruthMatchesAllelesHoweverTheyAreSpelled)
{
    // Here the REF alleles have to fit the sequence. Bases 5 to 8 are a run of T: deleting one,
    // written as TT to T at 7 or as AT to A at 4, leaves the same sequence, so the first call
    // counts as true.
    spit(file("spelling.fa"), ">c1\nCCGATTTTGCCAGTCCAGTCAGGTCAGTCA\n");
    vcf("planted", "S1", {rec("c1", 7, "TT", "T", 50, ".", "0|1"), rec("c1", 10, "C", "G", 50, ".", "1|1")});
    vcf("spelled", "S1",
        {rec("c1", 4, "AT", "A", 50, ".", "0/1"), rec("c1", 10, "C", "G", 50, ".", "0/1"),
         rec("c1", 12, "A", "T", 50, ".", "0/1")});
    int st = -1;
    const std::string out = file("spelled.truth.vcf");
    // Redirecting stderr puts the script's error text into err, which the assertion then prints.
    const std::string err = testutil::shellOut("python3 " + q(testutil::sourceDir() + "/bench/model_train_truth.py") +
                                                   " " + q(file("spelling.fa")) + " " + q(file("planted.vcf.gz")) +
                                                   " " + q(file("spelled.vcf.gz")) + " " + q(out) + " 2>&1",
                                               &st);
    ASSERT_EQ(st, 0) << err;
    std::vector<std::string> records;
    for (const std::string& line : linesOf(slurp(out)))
        if (!line.empty() && line[0] != '#')
            records.push_back(line);
    // The records keep the positions and alleles of the calls, 4 AT A and not the planted 7 TT T.
    // They have the two-sample layout of the truth records above, with the decision in the second
    // sample.
    EXPECT_EQ(records, (std::vector<std::string>{"c1\t4\t.\tAT\tA\t.\tPASS\t.\tGT:BD\t0/1:.\t./.:TP",
                                                  "c1\t10\t.\tC\tG\t.\tPASS\t.\tGT:BD\t1/1:.\t./.:FP",
                                                  "c1\t12\t.\tA\tT\t.\tPASS\t.\tGT:BD\t0/0:.\t./.:FP"}));
}

} // namespace
