// VarCal up to the walk: its option values and checks with their texts, the
// help listing, the resources, the seed and its first draws; the site rules:
// type bits, Ti, FILTER, INFO values, resource labels and priors; and the
// preparation of the annotation values for training, draw by draw.

#include "algo/vqsr/VarCal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "test_util.h"

using testutil::contains;

namespace {

using Event = VCFCache::Event;

// Data lines split as the reader splits them; the texts live as long as the
// events.
class Lines {
public:
    const Event& add(const std::string& line)
    {
        // Each text has its own heap allocation because the events may point into it. Were the
        // strings held directly in the vector, growth would move them, and a short string keeps
        // its characters inside the object.
        texts_.push_back(std::make_unique<std::string>(line));
        events_.push_back(std::make_unique<Event>());
        EXPECT_EQ(events_.back()->parse(texts_.back()->data()), 0) << line;
        // labelSites takes a list of event pointers. The events are allocated one by one as well,
        // so these pointers and the returned reference hold until the Lines object goes.
        pointers_.push_back(events_.back().get());
        return *events_.back();
    }
    const std::vector<const Event*>& events() const { return pointers_; }

private:
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<Event>> events_;
    std::vector<const Event*> pointers_;
};

// "chr\tPOS\t.\tREF\tALT\tQUAL\tFILTER\tINFO"
std::string record(int pos, const std::string& ref, const std::string& alt, const std::string& filter = "PASS",
                   const std::string& info = ".", const std::string& qual = "50", const std::string& chrom = "chr20a")
{
    // pos is the 1-based POS column, so the matching VariantDatum start is one less. ID is fixed
    // as "." because no test varies it.
    return chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\t" + filter + "\t" + info;
}

// The option, resource and preparation tests use this class under three alias names. googletest
// treats each name as a suite of its own, so the files and the reference are set up and torn down
// once for each.
class VarCalSetup : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = testutil::scratchDir("varcal");
        // A static raw pointer holds the reference for the whole suite. Each AlgoContext borrows
        // it, and TearDownTestSuite deletes it.
        ref_ = FAHandle::open((testutil::sourceDir() + "/example/ref.fa").c_str()).release();
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr20a,length=100000>\n"
                                 "##contig=<ID=chr20b,length=100000>\n";
        std::ofstream(dir_ + "/calls.vcf") << head << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                           << record(100, "A", "G", "PASS", "QD=2") << "\n";
        // The extra contig chrX is not in the reference. As the input this file is refused, while
        // as a resource it is accepted; two tests below depend on that difference.
        std::ofstream(dir_ + "/other.vcf") << head << "##contig=<ID=chrX,length=500>\n"
                                           << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                           << record(10, "A", "G", "PASS", ".", "50", "chrX") << "\n";
        testutil::shellOk("cd " + testutil::quoted(dir_) +
                          " && for f in calls other; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
    }
    static void TearDownTestSuite()
    {
        delete ref_;
        testutil::shellOut("rm -rf " + testutil::quoted(dir_));
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    // A complete command line with extra options in front of the output.
    static std::vector<std::string> valid(const std::vector<std::string>& extra = {})
    {
        // QD is already among the annotations, so it has index 0 and any annotation in extra
        // follows it. No --var_type is given, which leaves the SNP default in force.
        std::vector<std::string> args = {"--vcf", file("calls.vcf.gz"), "--resource", file("calls.vcf.gz"),
                                         "--resource_param", "truth,truth=true,training=true,prior=12",
                                         "--annotation", "QD", "--tranches_file", file("out.tranches")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(file("out.vcf.gz"));
        return args;
    }

    // Members are destroyed in reverse order, so the algo goes before the context it was built
    // with. Keep ctx declared first.
    struct Made {
        std::unique_ptr<AlgoContext> ctx;
        std::unique_ptr<VarCal> algo;
        std::string error; // the constructor's message, empty when it passed
        std::string err;   // standard error
    };

    // T lets the preparation tests build their derived class through the same steps. Exactly one
    // of algo and error is filled: an InvalidArgument leaves algo null, and other exceptions are
    // not caught here.
    template <class T = VarCal>
    static Made make(const std::vector<std::string>& args, bool withReference = true,
                     uint32_t mode = MODE_TRAVERSAL)
    {
        Made m;
        m.ctx = std::make_unique<AlgoContext>();
        m.ctx->mode = mode;
        m.ctx->reference = withReference ? ref_ : nullptr;
        m.ctx->cmdline = "driver -r ref.fa";
        // The first word stands where a program name would, so option scanning starts at the
        // second.
        std::vector<std::string> words = {"VarCal"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // The closing null pointer follows the convention of main's argv and is not part of the
        // count, which comes from words.
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        try {
            m.algo = std::make_unique<T>(*m.ctx, static_cast<int>(words.size()), argv.data());
        } catch (const InvalidArgument& e) {
            m.error = e.what();
        }
        // Both paths reach this call, so the capture is ended after a refused command line too,
        // and a later capture can start.
        m.err = testing::internal::GetCapturedStderr();
        return m;
    }

    static inline std::string dir_;
    static inline FAHandle* ref_ = nullptr;
};

using VarCalOptions = VarCalSetup;

TEST_F(VarCalOptions, ValuesOutsideTheirRuleAreRefusedWithTheirTexts)
{
    struct Case {
        std::string option, value, message;
    };
    // Text with no number at its start gives "Invalid", and a number outside the rule gives the
    // text of that rule. 2147483648 is one past the largest int and gets the ">= 1" text, while
    // options without a lower bound, such as kmeans_iter, report "out of range". As a double,
    // 1e999 overflows and is refused as well, and "nan" counts as invalid.
    const Case cases[] = {
        {"max_gaussians", "0", "VarCal: max_gaussians val 0 is not an integer >= 1\n"},
        {"max_neg_gaussians", "2147483648", "VarCal: max_neg_gaussians val 2147483648 is not an integer >= 1\n"},
        {"partsize", "-3", "VarCal: partsize val -3 is not an integer >= 1\n"},
        {"max_iter", "0", "VarCal: max_iter val 0 is not an integer >= 1\n"},
        {"plot_simu_steps", "-1", "VarCal: plot_simu_steps val -1 is not an integer >= 1\n"},
        {"max_gaussians", "x12", "VarCal: Invalid max_gaussians value x12\n"},
        {"kmeans_iter", "3000000000", "VarCal: kmeans_iter val 3000000000 is out of range\n"},
        {"kmeans_iter", "many", "VarCal: Invalid kmeans_iter value many\n"},
        {"debug", "-2147483649", "VarCal: debug val -2147483649 is out of range\n"},
        {"srand", "99999999999999999999", "VarCal: srand val 99999999999999999999 is out of range\n"},
        {"srand", "seed", "VarCal: Invalid srand value seed\n"},
        {"tranche", "100.5", "VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]\n"},
        {"tranche", "nan", "VarCal: Invalid tranche value nan\n"},
        {"max_mq", "-1", "VarCal: max_mq val -1 is not a double >= 0.000000\n"},
        {"std_thresh", "1e999", "VarCal: std_thresh val 1e999 is not a double >= 0.000000\n"},
        {"shrinkage", "1e999", "VarCal: shrinkage val 1e999 is out of range\n"},
        {"dirichlet", "tiny", "VarCal: Invalid dirichlet value tiny\n"},
        {"prior_counts", "nan", "VarCal: Invalid prior_counts value nan\n"},
        {"var_type", "MNP", "VarCal: Invalid var_type value MNP\n"},
        {"all_poly", "yes", "VarCal: Invalid all_poly value yes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.value);
        // The option goes behind a command line that is otherwise complete, so no other check can
        // be the one that fails.
        const Made m = make(valid({"--" + c.option, c.value}));
        EXPECT_TRUE(contains(m.error, c.message)) << m.error;
    }
}

TEST_F(VarCalOptions, ValuesAreReadAsStrtolAndStrtodReadThem)
{
    // Trailing letters are dropped, so "12abc" is 12. "0x10" is read as hexadecimal, and " 017"
    // loses its blank and is 1 * 8 + 7 = 15. --consistent takes no value, and "-9" after --srand
    // is its value, not a new option.
    const Made m = make(valid({"--max_gaussians", "12abc", "--partsize", "0x10", "--kmeans_iter", " 017",
                               "--max_mq", "60", "--tranche", "99.5", "--tranche", "90", "--all_poly", "TRUE",
                               "--target_titv", "3", "--consistent", "--srand", "-9", "--debug", "10"}));
    ASSERT_TRUE(m.algo) << m.error;
    const ModelParams& p = m.algo->params();
    EXPECT_EQ(p.max_gaussians, 12);
    EXPECT_EQ(p.partsize, 16);
    EXPECT_EQ(p.kmeans_iter, 15); // octal
    EXPECT_EQ(p.max_mq, 60.0);
    EXPECT_EQ(p.consistent, 1);
    EXPECT_EQ(p.debug, 10);
    // Tranche targets keep the order in which they were typed; they are not sorted here.
    EXPECT_EQ(m.algo->trancheTargets(), (std::vector<double>{99.5, 90}));
    EXPECT_EQ(m.algo->seed(), -9);
    EXPECT_EQ(m.err, "maxGaussians = 12\n");
    // The command line as typed, before the scanner reorders it.
    EXPECT_EQ(m.algo->commandLine().rfind("driver -r ref.fa --algo VarCal --vcf ", 0), 0u);
    EXPECT_TRUE(contains(m.algo->commandLine(), "--srand -9 --debug 10 " + file("out.vcf.gz")));
}

// Most command lines break several rules at once, and the message shows which check comes first.
// The maxGaussians line serves as a marker: it is printed once the options and their pairs have
// been accepted, and before the checks for output, reference and the required options.
TEST_F(VarCalOptions, ChecksRunInTheirOrder)
{
    const std::string calls = file("calls.vcf.gz");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool withReference;
        std::string message; // contained in the error
        bool printsMaxGaussians;
    };
    // An empty command line without a reference, for instance, reports the missing output. The
    // contig case gives only -v and still reports the contigs instead of the missing output, so
    // the input is compared with the reference while the options are being read.
    const std::vector<Case> cases = {
        {"an option error before the missing output", {"--max_gaussians", "0"}, false,
         "max_gaussians val 0", false},
        {"unknown option", {"--foo", "out.vcf"}, true, "VarCal: unknown option", false},
        {"option without its value", {"out.vcf", "--vcf"}, true, "VarCal: unknown option", false},
        {"two --resource in a row", {"--resource", calls, "--resource", calls, "--resource_param", "a,b=c"}, true,
         "VarCal: --resource_param need follow --resource", false},
        {"--resource_param first", {"--resource_param", "a,b=c", "out.vcf"}, true,
         "VarCal: --resource_param need follow --resource", false},
        {"a trailing --resource", {"--resource", calls}, false, "VarCal: --resource_param need follow --resource",
         false},
        {"duplicated annotation", {"--annotation", "QD", "--annotation", "MQ", "--annotation", "QD"}, true,
         "VarCal: --annotation QD duplicated", false},
        {"no output before no reference", {}, false, "VarCal: missing output file", true},
        {"extra argument", {"a.vcf", "b.vcf"}, true, "VarCal: extra argument after output", true},
        {"no reference", {"out.vcf"}, false, "VarCal: Missing reference", true},
        {"no input", {"--resource", calls, "--resource_param", "a,b", "out.vcf"}, true,
         "VarCal: missing input vcf file", true},
        {"no resource", {"-v", calls, "out.vcf"}, true, "VarCal: missing options --resource and --resource_param",
         true},
        {"no tranches file", {"-v", calls, "--resource", calls, "--resource_param", "a,b", "out.vcf"}, true,
         "VarCal: missing option --tranches_file", true},
        {"no annotation",
         {"-v", calls, "--resource", calls, "--resource_param", "a,b", "--tranches_file", "t", "out.vcf"}, true,
         "VarCal: missing option --annotation", true},
        {"input contigs not in the reference", {"-v", file("other.vcf.gz")}, true,
         "VarCal: Contigs in vcf " + file("other.vcf.gz") + " are not compatible with reference", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Made m = make(c.args, c.withReference);
        EXPECT_FALSE(m.algo);
        EXPECT_TRUE(contains(m.error, c.message)) << m.error;
        // Both directions are checked: the line must be there for the later checks and must be
        // absent for the earlier ones.
        EXPECT_EQ(contains(m.err, "maxGaussians = 8\n"), c.printsMaxGaussians) << m.err;
    }
}

// The rule for pairs concerns only the order of --resource and --resource_param among themselves,
// so --annotation may stand between them. The same file as -v is refused in the test above.
TEST_F(VarCalOptions, PairsMayEncloseOtherOptionsAndLenientResourceContigs)
{
    // A resource whose header names a contig the reference lacks is fine.
    const Made m = make({"-v", file("calls.vcf.gz"), "--resource", file("other.vcf.gz"), "--annotation", "QD",
                         "--resource_param", "other,known=true", "--tranches_file", file("t"), file("o.vcf")});
    ASSERT_TRUE(m.algo) << m.error;
    EXPECT_EQ(m.algo->annotations(), std::vector<std::string>{"QD"});
}

TEST_F(VarCalOptions, PriorCountsMustExceedTheAnnotations)
{
    const std::vector<std::string> three = {"--annotation", "MQ", "--annotation", "FS", "--annotation", "SOR"};
    struct Case {
        const char* value;
        const char* message; // empty: passes
    };
    // The message shows the value cut to an int, so 2.9 appears as 2 and -1e300 as the smallest
    // int. The comparison itself uses the full value: 4.5 passes against four annotations,
    // although cut to 4 it would not be bigger.
    const Case cases[] = {
        {"3", "VarCal: prior_counts 3 must be bigger than number of annotations 4. Please increase prior_counts.\n"},
        {"2.9", "VarCal: prior_counts 2 must be bigger than number of annotations 4. Please increase prior_counts.\n"},
        {"-1e300", "VarCal: prior_counts -2147483648 must be bigger than number of annotations 4."},
        {"4.5", ""},
    };
    // valid() brings a fourth annotation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> extra = three;
        extra.insert(extra.end(), {"--prior_counts", c.value});
        const Made m = make(valid(extra));
        if (*c.message) {
            EXPECT_TRUE(contains(m.error, c.message)) << m.error;
            // The maxGaussians line is already out when this check fails, so the check belongs to
            // the later group.
            EXPECT_EQ(m.err, "maxGaussians = 8\n");
        } else {
            EXPECT_TRUE(m.algo) << m.error;
        }
    }
    // Three annotations alone: 3 and 2.9 fail naming 3 and 2, 3.5 passes.
    for (const auto& [value, named] : {std::pair<const char*, const char*>{"3", "3"}, {"2.9", "2"}, {"3.5", ""}}) {
        // The command line is spelled out because valid() would add QD as a fourth annotation.
        // With three, 3.5 is the value that passes only when the fraction is kept.
        std::vector<std::string> args = {"-v", file("calls.vcf.gz"), "--resource", file("calls.vcf.gz"),
                                         "--resource_param", "r,truth=true", "--tranches_file", file("t")};
        args.insert(args.end(), three.begin(), three.end());
        args.insert(args.end(), {"--prior_counts", value, file("o.vcf")});
        const Made m = make(args);
        if (*named)
            EXPECT_TRUE(contains(m.error, std::string("VarCal: prior_counts ") + named +
                                              " must be bigger than number of annotations 3."))
                << m.error;
        else
            EXPECT_TRUE(m.algo) << m.error;
    }
}

TEST_F(VarCalOptions, VariantTypeFiltersAndDefaults)
{
    // Repeated --ignore_input_filters options add up. The lists "LowQual,.," and "q10" leave
    // LowQual, q10 and one empty name, and no entry is stored as ".".
    const Made indel = make(valid({"--var_type", "indel", "--ignore_input_filters", "LowQual,.,",
                                   "--ignore_input_filters", "q10"}));
    ASSERT_TRUE(indel.algo) << indel.error;
    // The mask has bit 1 for SNP and bit 2 for indel, so both gives 3. The typed word is kept
    // beside it for messages and is matched without regard to case.
    EXPECT_EQ(indel.algo->variantTypeMask(), 2);
    EXPECT_EQ(indel.algo->variantType(), "indel");
    EXPECT_EQ(indel.algo->params().max_gaussians, 4);
    EXPECT_EQ(indel.err, "maxGaussians = 4\n");
    EXPECT_EQ(indel.algo->ignoreFilters(), (FilterSet{"", "LowQual", "q10"}));

    // A --max_gaussians that was given wins over the default for the type, which is 4 for indel
    // and 8 otherwise.
    const Made both = make(valid({"--var_type", "Both", "--max_gaussians", "6"}));
    ASSERT_TRUE(both.algo) << both.error;
    EXPECT_EQ(both.algo->variantTypeMask(), 3);
    EXPECT_EQ(both.algo->params().max_gaussians, 6);

    const Made plain = make(valid());
    ASSERT_TRUE(plain.algo) << plain.error;
    EXPECT_EQ(plain.algo->variantTypeMask(), 1);
    EXPECT_EQ(plain.algo->params().max_gaussians, 8);
    EXPECT_TRUE(plain.algo->ignoreFilters().empty());
    EXPECT_TRUE(plain.algo->trancheTargets().empty());
}

TEST_F(VarCalOptions, HelpListsOnlyTheRowsWithHelpText)
{
    // In help mode an empty command line is accepted: the constructor prints the usage and skips
    // the checks for output, reference and the rest.
    const Made m = make({}, true, MODE_HELP);
    ASSERT_TRUE(m.algo) << m.error;
    EXPECT_TRUE(m.algo->supportedModes() & (1u << MODE_HELP));
    EXPECT_EQ(m.err.rfind("Usage for VarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo VarCal --vcf input.vcf --var_type SNP \\\n",
                          0),
              0u)
        << m.err;
    EXPECT_TRUE(contains(m.err, "[algo_options] recal.vcf\n\nOptions for VarCal:\n  -v, --vcf             VCF file\n"));
    EXPECT_TRUE(contains(m.err, "      --max_gaussians   Maximum of gaussians for the positive model\n"
                                "                        (default: 8/SNP, 4/INDEL)\n"));
    EXPECT_FALSE(contains(m.err, "maxGaussians"));
    int listed = 0, rows = 0;
    // The option table ends with a row whose name is null.
    for (const OptionDef* r = VarCal::options(); r->name; ++r) {
        ++rows;
        // The blank or newline after the name keeps "--resource" from being found inside
        // "--resource_param".
        const bool shown = contains(m.err, std::string("--") + r->name + " ") ||
                           contains(m.err, std::string("--") + r->name + "\n");
        EXPECT_EQ(shown, r->help != nullptr) << r->name;
        listed += shown;
    }
    // These totals pin the option table, so a new row, or a help text given to a silent one, has
    // to be counted here as well.
    EXPECT_EQ(rows, 34);
    EXPECT_EQ(listed, 14);
}

TEST_F(VarCalOptions, SeedAndItsFirstDraws)
{
    // Draws after the 801 dropped steps, from a separate implementation of
    // the 48-bit generator.
    struct Case {
        std::vector<std::string> extra;
        int64_t seed;
        double d1, d2, g1, g2;
    };
    // The first case pins the seed used when --srand is absent. The others cover a negative seed
    // and the largest 64-bit one.
    const Case cases[] = {
        {{}, 47382911, 0.8991115004368746, 0.19326814046897844, -0.9741736629464579, 0.8513899048764422},
        {{"--srand", "-7"}, -7, 0.35506765178438493, 0.968559343538261, 0.20511802654741967,
         0.005698331708714405},
        {{"--srand", "9223372036854775807"}, INT64_MAX, 0.5297183922452126, 0.091896784712172, 0.6508451985391196,
         -0.08275393836056068},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        Made m = make(valid(c.extra));
        ASSERT_TRUE(m.algo) << m.error;
        EXPECT_EQ(m.algo->seed(), c.seed);
        JavaUtil::Random& r = m.algo->random();
        // The uniform draws must match to the last bit. The Gaussian ones go through logarithm and
        // square root, so they get the small tolerance of EXPECT_DOUBLE_EQ. The four calls share
        // one generator and their order is part of the expectation.
        EXPECT_EQ(r.nextDouble(), c.d1);
        EXPECT_EQ(r.nextDouble(), c.d2);
        EXPECT_DOUBLE_EQ(r.nextGaussian(), c.g1);
        EXPECT_DOUBLE_EQ(r.nextGaussian(), c.g2);
    }
    // 0 takes the device's four bytes, widened with their sign.
    EXPECT_EQ(VarCal::resolveSeed(0, [] { return int32_t{-5}; }), -5);
    // A seed other than 0 is returned as it is, and the value of the device has no effect.
    EXPECT_EQ(VarCal::resolveSeed(-3, [] { return int32_t{7}; }), -3);
    const Made a = make(valid({"--srand", "0"})), b = make(valid({"--srand", "0"}));
    ASSERT_TRUE(a.algo && b.algo);
    EXPECT_NE(a.algo->seed(), b.algo->seed()); // fails once in 2^32 runs
    // A seed taken from the device comes from a signed 32-bit value, so it stays in that range
    // although the type is 64 bits wide.
    EXPECT_GE(a.algo->seed(), INT32_MIN);
    EXPECT_LE(a.algo->seed(), INT32_MAX);
}

using VarCalResources = VarCalSetup;

TEST_F(VarCalResources, ResourceParamTexts)
{
    struct Case {
        const char* text;
        const char* error; // contained; empty: parses
    };
    // A comma must follow the name, so "truth" alone fails. Keys are matched with their case and
    // unknown ones are skipped: "Known=yes" passes, while "known=yes" is an invalid value.
    const Case cases[] = {
        {"truth", "ValCal: Failed to parse training data source truth\n"},
        {"r,known=yes", "resource_param: Invalid known value yes\n"},
        {"r,prior=high", "resource_param: Invalid prior value high\n"},
        {"r,consensus=1", "resource_param: Invalid consensus value 1\n"},
        {"r,whatever=yes,Known=yes", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VarCal::Resource r;
        try {
            parseResource(r, file("calls.vcf.gz"), c.text);
            // Getting here means that the text was parsed, which is right only for a case with an
            // empty error.
            EXPECT_FALSE(*c.error);
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(*c.error && contains(e.what(), c.error)) << e.what();
        }
    }

    VarCal::Resource r;
    // Values of flags are read without regard to case. prior stands twice on purpose, to show that
    // the later 15 replaces 12.
    parseResource(r, file("calls.vcf.gz"), "hapmap,known=false,training=TRUE,truth=true,prior=12.0,bad=false,prior=15,consensus=True");
    EXPECT_EQ(r.name, "hapmap");
    EXPECT_FALSE(r.known);
    EXPECT_TRUE(r.training);
    EXPECT_TRUE(r.truth);
    EXPECT_FALSE(r.bad);
    EXPECT_TRUE(r.consensus);
    EXPECT_EQ(r.prior, 15.0); // the last one
    ASSERT_TRUE(r.reader);

    VarCal::Resource bare;
    // The comma is enough for a valid text, and with nothing behind it all flags stay false and
    // the prior stays 0.
    parseResource(bare, file("calls.vcf.gz"), "plain,");
    EXPECT_EQ(bare.name, "plain");
    EXPECT_FALSE(bare.known || bare.training || bare.truth || bare.bad || bare.consensus);
    EXPECT_EQ(bare.prior, 0.0);
}

TEST_F(VarCalResources, InitOpensResourcesAndRefusesOtherModes)
{
    // The text is read at init, not by the constructor.
    Made m = make({"-v", file("calls.vcf.gz"), "--resource", file("calls.vcf.gz"), "--resource_param", "truth",
                   "--annotation", "QD", "--tranches_file", file("t"), file("o.vcf")});
    // A resource text without a comma gets through the constructor, so the error has to appear in
    // init.
    ASSERT_TRUE(m.algo) << m.error;
    try {
        m.algo->init();
        ADD_FAILURE() << "init passed";
    } catch (const RuntimeError& e) {
        EXPECT_TRUE(contains(e.what(), "ValCal: Failed to parse training data source truth\n")) << e.what();
    }

    Made ok = make(valid({"--aggregate_data", file("calls.vcf.gz")}));
    ASSERT_TRUE(ok.algo) << ok.error;
    ok.algo->init();
    // The aggregate file is not counted as a resource, so the list holds just the one from
    // valid().
    ASSERT_EQ(ok.algo->resources().size(), 1u);
    EXPECT_EQ(ok.algo->resources()[0]->name, "truth");
    EXPECT_EQ(ok.algo->resources()[0]->prior, 12.0);

    for (const auto& [mode, text] : {std::pair<uint32_t, const char*>{MODE_SHARDED, "sharded traversal"},
                                     {MODE_NON_TRAVERSAL, "non-traversal"}}) {
        Made other = make(valid(), true, mode);
        // The mode does not stop construction. Refusing it is left to init, with a RuntimeError
        // where the option checks throw InvalidArgument.
        ASSERT_TRUE(other.algo) << other.error;
        try {
            other.algo->init();
            ADD_FAILURE() << "init passed in " << text << " mode";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Algo VarCal does not support ") + text + " mode");
        }
    }
}

// ---------------------------------------------------------------- sites

// A site made the way the engine makes one, before the filters.
VariantDatum siteOf(const Event& e)
{
    VariantDatum s;
    // Type and allele count come from the REF and ALT columns alone and are set first;
    // fillVariantDatum then completes the same object.
    s.type = alleleTypeMask(e.column(Event::REF), e.column(Event::ALT), &s.alleleCount);
    return s;
}

TEST(VarCalSites, TypeBitsSnpAndTransition)
{
    struct Case {
        const char *ref, *alt;
        int type, count;
        bool snp, ti;
    };
    // The type joins one bit for each allele: 1 for one base against one base, 2 for a change of
    // length, 4 for several bases of equal length. "A" to "AT,G" is 2 + 1 = 3, and "AC" to
    // "GT,ACC" is 4 + 2 = 6. An allele equal to REF adds no bit, and an empty one still counts as
    // an allele. snp needs type 1 and a single allele, so "G,T" is not one.
    const Case cases[] = {
        {"A", "G", 1, 1, true, true},    {"G", "A", 1, 1, true, true},  {"A", "T", 1, 1, true, false},
        {"c", "t", 1, 1, true, true},    {"C", "t", 1, 1, true, false}, {"a", "G", 1, 1, true, false},
        {"A", ".", 1, 1, true, false},   {"A", "*", 1, 1, true, false}, {"A", "G,T", 1, 2, false, false},
        {"A", "G,,T", 1, 3, false, false}, {"AC", "GT", 4, 1, false, false}, {"A", "AT,G", 3, 2, false, false},
        {"A", "A", 0, 1, false, false},  {"A", "A,", 0, 2, false, false}, {"A", "<NON_REF>", 2, 1, false, false},
        {"ACG", "A", 2, 1, false, false}, {"AC", "GT,ACC", 6, 2, false, false},
    };
    const ContigMap contigs = {{"chr20a", 0}, {"chr20b", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        Lines lines;
        const Event& e = lines.add(record(200, c.ref, c.alt));
        VariantDatum s = siteOf(e);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.alleleCount, c.count);
        ASSERT_TRUE(fillVariantDatum(e, s, {}, contigs, nullptr, 0));
        EXPECT_EQ(s.snp, c.snp);
        EXPECT_EQ(s.ti, c.ti);
        // POS 200 is stored 0-based as 199, the form that the window bounds and the index use too.
        EXPECT_EQ(s.start, 199);
        EXPECT_EQ(s.length, static_cast<int32_t>(std::string(c.ref).size()));
        EXPECT_EQ(s.contig, 0);
        EXPECT_TRUE(s.values.empty());
    }
}

TEST(VarCalSites, FilterQualAndContig)
{
    struct Case {
        const char* filter;
        bool takenPlain, takenIgnoringLowQual;
    };
    // PASS is recognised in any case, as are "." and an empty column. Otherwise a record is taken
    // only if each name in the list is PASS or ignored, so "LowQual;q10" fails in both columns.
    // Ignored names are matched with their case, which is why "lowqual" still fails.
    const Case cases[] = {
        {"PASS", true, true},   {"pass", true, true},         {".", true, true},
        {"", true, true},       {"LowQual", false, true},     {"LowQual;PASS", false, true},
        {"PASS;q10", false, false}, {"LowQual;q10", false, false}, {"lowqual", false, false},
    };
    const ContigMap contigs = {{"chr20a", 0}, {"chr20b", 1}};
    // An empty set and a null pointer mean different things: with the empty set FILTER is checked
    // and nothing is ignored, while with null it is not checked at all.
    const FilterSet none, lowQual = {"LowQual"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        Lines lines;
        const Event& e = lines.add(record(5, "A", "G", c.filter, "QD=1", "31.5", "chr20b"));
        VariantDatum s = siteOf(e);
        EXPECT_EQ(fillVariantDatum(e, s, {"QD"}, contigs, &none, 0), c.takenPlain);
        // Each call gets a fresh site, so nothing left from the call before can influence the
        // result.
        VariantDatum t = siteOf(e);
        EXPECT_EQ(fillVariantDatum(e, t, {"QD"}, contigs, &lowQual, 0), c.takenIgnoringLowQual);
        // Without a set every record passes.
        VariantDatum u = siteOf(e);
        EXPECT_TRUE(fillVariantDatum(e, u, {"QD"}, contigs, nullptr, 0));
        EXPECT_EQ(u.qual, 31.5);
        EXPECT_EQ(u.contig, 1);
        EXPECT_EQ(u.values, std::vector<double>{1.0});
    }
    EXPECT_FALSE(isFilteredOut({}, "Pass"));
    // The whole name has to match; beginning with PASS is not enough.
    EXPECT_TRUE(isFilteredOut({}, "PASSED"));
    EXPECT_FALSE(isFilteredOut({""}, ""));

    Lines lines;
    const Event& e = lines.add(record(9, "A", "G", "PASS", ".", ".", "chrUn"));
    VariantDatum s = siteOf(e);
    ASSERT_TRUE(fillVariantDatum(e, s, {}, contigs, nullptr, 0));
    EXPECT_EQ(s.qual, 0.0);
    // A contig that is missing from the map gives -1 and does not make the call fail, so a caller
    // has to expect that index.
    EXPECT_EQ(s.contig, -1);
}

TEST(VarCalSites, AnnotationValuesAndTheirNaNs)
{
    // Values are stored in the order of these names, not in that of the INFO column: DP comes
    // first in INFO and ninth here.
    const std::vector<std::string> names = {"QD", "MQ", "FS", "SOR", "X", "Y", "Z", "ReadPosRankSum", "DP", "W"};
    const std::string info = "DP=30;QD=2.5;MQ;FS=;SOR=abc;X=nan;Y=inf;Z=1e999;ReadPosRankSum=-1.5e-1;"
                             "W=1;W=7;qd=9";
    // A key without "=", an empty value, unreadable text, nan, infinity and overflow all become
    // NaN. W is given twice and the last value, 7, counts. "qd=9" leaves QD at 2.5 because keys
    // are matched with their case.
    const std::vector<double> want = {2.5, NAN, NAN, NAN, NAN, NAN, NAN, -0.15, 30, 7};
    // 9 and 10 lie on the two sides of the level at which messages begin. The values must be the
    // same at all three levels.
    for (const int debug : {0, 9, 10}) {
        SCOPED_TRACE(debug);
        Lines lines;
        const Event& e = lines.add(record(1, "A", "G", "PASS", info));
        VariantDatum s = siteOf(e);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(fillVariantDatum(e, s, names, {}, nullptr, debug));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(s.values.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // NaN is not equal to itself, so these entries need a test of their own.
            if (std::isnan(want[i]))
                EXPECT_TRUE(std::isnan(s.values[i])) << names[i];
            else
                EXPECT_EQ(s.values[i], want[i]) << names[i];
        }
        // Unreadable values, not missing ones nor "nan", at debug 10 on.
        EXPECT_EQ(err, debug >= 10 ? "Invalid SOR=abc\nInvalid Y=inf\nInvalid Z=1e999\n" : "");
    }
    Lines lines;
    const Event& e = lines.add(record(1, "A", "G", "PASS", "."));
    VariantDatum s = siteOf(e);
    ASSERT_TRUE(fillVariantDatum(e, s, {"QD"}, {}, nullptr, 10));
    ASSERT_EQ(s.values.size(), 1u);
    EXPECT_TRUE(std::isnan(s.values[0]));
}

TEST(VarCalSites, PriorsBecomeLogOdds)
{
    // Phred 2 is a probability of 1 - 10^-0.2 = 0.369 and odds of 0.585, with log10 -0.2329. A
    // prior below about 3 thus gives a negative result. Phred 20 is 0.99 against 0.01, odds of 99.
    EXPECT_NEAR(priorLogOdds(2), -0.232923, 5e-7);
    EXPECT_NEAR(priorLogOdds(20), 1.995635, 5e-7);
    // Past 150 the odds would become infinite: taken as 150.
    EXPECT_TRUE(std::isfinite(priorLogOdds(150)));
    EXPECT_EQ(priorLogOdds(170), priorLogOdds(150));
    EXPECT_EQ(priorLogOdds(1e300), priorLogOdds(150));
    // The tolerance is wide because 1 - 1e-15 lies only about nine steps of a double below 1, so
    // the odds are coarse there.
    EXPECT_NEAR(priorLogOdds(150), 15, 0.1);
}

// A resource without a reader: labelSites reads only its flags.
VarCal::Resource resource(bool known, bool training, bool truth, bool bad, bool consensus, double prior)
{
    // The reader stays empty because the records are passed to labelSites directly.
    VarCal::Resource r;
    r.known = known;
    r.training = training;
    r.truth = truth;
    r.bad = bad;
    r.consensus = consensus;
    r.prior = prior;
    return r;
}

TEST(VarCalSites, ResourceLabels)
{
    // Window [100, 200): a SNP site at 150 (0-based 149) and an indel site at
    // 170 (169); sites before first belong to an earlier window.
    Lines calls;
    std::vector<VariantDatum> sites;
    for (const std::string& line : {record(50, "A", "G"), record(150, "A", "G"), record(170, "AT", "A")}) {
        const Event& e = calls.add(line);
        sites.push_back(siteOf(e));
        ASSERT_TRUE(fillVariantDatum(e, sites.back(), {}, {}, nullptr, 0));
    }
    // The second argument is the first list entry that belongs to this window, so the site at 50
    // stays out of the index.
    WindowSiteIndex index;
    index.build(sites, 1);

    struct Case {
        const char* what;
        VarCal::Resource r;
        std::vector<std::string> records;
        // site at 150, then at 170: known truth training bad cc prior
        std::string snp, indel;
    };
    // A compact text makes a failure show all labels at once. An untouched site reads "0000 0 2",
    // where 2 is the prior that each site starts with.
    auto flags = [](const VariantDatum& s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d%d%d%d %d %g", s.known, s.truth, s.training, s.bad, s.cc, s.prior);
        return std::string(buf);
    };
    // Records match by start and by class, SNP or indel, and the alleles may differ. The bad flag
    // asks only for the same start, whatever the class, ALT or FILTER of the record; the other
    // labels need a passing record of the right class. The prior only rises: 10 replaces 2, while
    // 0 and NaN leave it. In the last case the deletion at 149 covers 150 but starts one base
    // earlier, so it labels nothing.
    const std::vector<Case> cases = {
        {"a matching SNP", resource(true, true, true, false, false, 10), {record(150, "A", "C")}, "1110 0 10",
         "0000 0 2"},
        {"other alleles of the same class", resource(true, false, false, false, false, 0),
         {record(150, "A", "T,C"), record(170, "ATT", "A")}, "1000 0 2", "1000 0 2"},
        {"a deletion against the SNP site, bad resource", resource(true, true, true, true, false, 30),
         {record(150, "AC", "A")}, "0001 0 2", "0000 0 2"},
        {"ALT '.', FILTER LowQual, PASS;x: only bad", resource(true, true, true, true, true, 30),
         {record(150, "A", "."), record(150, "A", "G", "LowQual"), record(170, "AT", "A", "PASS;x")}, "0001 0 2",
         "0001 0 2"},
        {"a FILTER of '.' or 'pass' passes", resource(false, true, false, false, true, 5),
         {record(150, "A", "G", "."), record(150, "A", "G", "pass")}, "0010 2 5", "0000 0 2"},
        {"a REF-only record sets only bad", resource(true, false, false, true, false, 0), {record(170, "AT", "AT")},
         "0000 0 2", "0001 0 2"},
        {"a lower or NaN prior keeps 2", resource(false, false, false, false, false, NAN),
         {record(150, "A", "G")}, "0000 0 2", "0000 0 2"},
        {"records outside the window or at other positions", resource(true, true, true, true, true, 40),
         {record(50, "A", "G"), record(149, "AAA", "A"), record(200, "A", "G"), record(151, "A", "G")},
         "0000 0 2", "0000 0 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Labels accumulate on a site, so each case works on a clean copy. The index holds
        // positions in the list and not pointers, so it fits the copy as well.
        std::vector<VariantDatum> s = sites;
        Lines lines;
        for (const std::string& r : c.records)
            lines.add(r);
        labelSites(c.r, lines.events(), 100, 200, index, s);
        EXPECT_EQ(flags(s[1]), c.snp);
        EXPECT_EQ(flags(s[2]), c.indel);
        EXPECT_EQ(flags(s[0]), "0000 0 2"); // an earlier window's site
    }

    // Two resources: the higher prior wins; consensus counts per resource.
    std::vector<VariantDatum> s = sites;
    Lines lines;
    lines.add(record(150, "A", "G"));
    labelSites(resource(false, false, false, false, true, 12), lines.events(), 100, 200, index, s);
    // The second resource has the lower prior, so 12 must survive it, and both resources add to
    // the count.
    labelSites(resource(false, false, false, false, true, 10), lines.events(), 100, 200, index, s);
    EXPECT_EQ(flags(s[1]), "0000 2 12");
}

TEST(VarCalSites, WindowIndexKeepsListOrderAtOneStart)
{
    std::vector<VariantDatum> sites(5);
    // The starts are deliberately unsorted and two of them occur twice. Entry 0 lies before the
    // first entry given to build, so its start of 9 must not be found.
    const int32_t starts[] = {9, 30, 10, 30, 10};
    for (size_t i = 0; i < sites.size(); ++i)
        sites[i].start = starts[i];
    WindowSiteIndex index;
    index.build(sites, 1);
    auto list = [&](int32_t start) {
        std::vector<uint32_t> out;
        // at returns a pair of pointers, begin and end, over list positions. A start without sites
        // gives two equal pointers and so an empty list.
        for (auto [p, end] = index.at(start); p != end; ++p)
            out.push_back(*p);
        return out;
    };
    // Entries with the same start come back in rising list order, here 2 before 4.
    EXPECT_EQ(list(10), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(list(30), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(list(9).empty());
    EXPECT_TRUE(list(11).empty());
}

// The preparation steps of finish, opened up.
class Prep : public VarCal {
public:
    using VarCal::VarCal;
    using VarCal::normalizeAnnotations;
    using VarCal::prepareAnnotations;
    // The list can be written to, so a test places its sites there directly and needs no walk over
    // a VCF.
    std::vector<VariantDatum>& list() { return sites_; }
    const std::vector<double>& means() const { return mean_; }
    const std::vector<double>& sigmas() const { return sigma_; }
};

// The algo's generator as the constructor leaves it for a --srand value.
JavaUtil::Random generatorOf(int64_t seed)
{
    // The number of steps has to equal what the constructor drops. A change on one side alone
    // makes all expected draws below differ.
    JavaUtil::Random r(seed);
    r.advance(801);
    return r;
}

VariantDatum siteOf(const std::vector<double>& values, bool training = false)
{
    // Values must be in the order of the algo's annotations, with QD first when valid() built the
    // command line. The missing flags are left to prepareAnnotations.
    VariantDatum s;
    s.values = values;
    s.training = training;
    return s;
}

std::vector<bool> missingOf(const VariantDatum& s)
{
    return s.missing;
}

using VarCalPreparation = VarCalSetup;

TEST_F(VarCalPreparation, JitterNamesAndMqAreMatchedWithoutCase)
{
    const double nan = std::nan("");
    {
        Made m = make<Prep>(valid({"--annotation", "fs", "--annotation", "Mq", "--annotation", "sqr",
                                   "--annotation", "haplotypescore", "--srand", "99"}));
        ASSERT_EQ(m.error, "");
        // The cast holds because make was called with Prep, so the object behind the base pointer
        // is one.
        Prep& p = static_cast<Prep&>(*m.algo);
        // QD first (from valid()), then fs, Mq, sqr, haplotypescore.
        p.list() = {siteOf({0.001, 0.005, 0.0, -0.003, 0.5}), siteOf({0.004, nan, 0.02, 0.009, 0.0})};
        testing::internal::CaptureStderr();
        p.prepareAnnotations();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Jitter names in their order (HaplotypeScore, FS, InbreedingCoeff,
        // SQR), then MQ, site by site.
        JavaUtil::Random r = generatorOf(99);
        // Only values close to zero take a draw: 0.005, -0.003 and 0.009 do, while 0.02 and 0.5
        // stay as they are. A NaN takes none. A skipped value does not advance the generator, so
        // one draw too many would shift all later expectations. QD is not among the jittered names
        // and keeps its 0.001.
        const double fs0 = 0.005 + 0.01 * r.nextGaussian();
        const double sqr0 = -0.003 + 0.01 * r.nextGaussian();
        const double mq0 = 0.0 + 0.05 * r.nextGaussian();
        const double hs1 = 0.0 + 0.01 * r.nextGaussian();
        const double sqr1 = 0.009 + 0.01 * r.nextGaussian();
        const std::vector<VariantDatum>& s = p.list();
        // Exact equality is possible because the test repeats the same operations on the same
        // draws.
        EXPECT_EQ(s[0].values, (std::vector<double>{0.001, fs0, mq0, sqr0, 0.5}));
        EXPECT_EQ(s[1].values[0], 0.004);
        EXPECT_TRUE(std::isnan(s[1].values[1]));
        EXPECT_EQ(std::vector<double>(s[1].values.begin() + 2, s[1].values.end()),
                  (std::vector<double>{0.02, sqr1, hs1}));
        EXPECT_EQ(missingOf(s[0]), std::vector<bool>(5, false));
        EXPECT_EQ(missingOf(s[1]), (std::vector<bool>{false, true, false, false, false}));
    }
    {
        // Of two MQ spellings the last one is MQ.
        Made m = make<Prep>(valid({"--annotation", "MQ", "--annotation", "mq", "--srand", "99"}));
        ASSERT_EQ(m.error, "");
        Prep& p = static_cast<Prep&>(*m.algo);
        p.list() = {siteOf({1.0, 0.0, 0.0})};
        p.prepareAnnotations();
        JavaUtil::Random r = generatorOf(99);
        EXPECT_EQ(p.list()[0].values, (std::vector<double>{1.0, 0.0, 0.05 * r.nextGaussian()}));
    }
}

TEST_F(VarCalPreparation, MaxMqTurnsMqIntoALogitAndCapsIt)
{
    const double nan = std::nan("");
    struct Case {
        std::vector<double> mq;
        std::string warning;
    };
    // 61 is above the limit, so it is reported and becomes missing. 60.0000005 exceeds the limit
    // by a hair and has to be treated as the cap, without the warning. The second case leaves 61
    // out to show that.
    const Case cases[] = {
        {{60.0000005, 61, 30, nan},
         "maximum values of MQ in the vcf files is 61.000000, bigger than --max_mq 60.000000\n"},
        {{60.0000005, 30, nan}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mq.size());
        Made m = make<Prep>(valid({"--annotation", "MQ", "--max_mq", "60", "--srand", "5"}));
        ASSERT_EQ(m.error, "");
        Prep& p = static_cast<Prep&>(*m.algo);
        for (double v : c.mq)
            p.list().push_back(siteOf({2.0, v}));
        testing::internal::CaptureStderr();
        p.prepareAnnotations();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        JavaUtil::Random r = generatorOf(5);
        const std::vector<VariantDatum>& s = p.list();
        // Next to the cap's own logit: a draw keeps the values apart.
        const double u = std::log((60.0000005 + 0.01) / (60.01 - 60.0000005));
        EXPECT_EQ(s[0].values[1], u + 0.05 * r.nextGaussian());
        // A tolerance of 0.3 is six times the jitter's 0.05, so it holds for practically any draw.
        EXPECT_NEAR(s[0].values[1], std::log(60.01 / 0.01), 0.3);
        for (size_t i = 1; i < s.size(); ++i) {
            const double v = c.mq[i];
            // 30 is halfway, so both parts are 30.01 and the logit is about 0. The jitter for
            // small MQ values must not apply to it once --max_mq is given.
            if (v == 30)
                EXPECT_EQ(s[i].values[1], std::log((30 + 0.01) / (60 + 0.01 - 30))); // near 0, no draw
            else
                EXPECT_TRUE(std::isnan(s[i].values[1])) << v;
            // Apart from 30, the values left after the first are 61 and NaN, and both end up
            // flagged as missing.
            EXPECT_EQ(s[i].missing[1], v != 30) << v;
        }
    }
}

TEST_F(VarCalPreparation, ValuesAreStandardisedOnTheTrainingSitesAndReordered)
{
    const double nan = std::nan("");
    // The threshold of 5 marks outliers in units of sigma, and debug 1 turns on the mean, sigma
    // and order messages compared below.
    Made m = make<Prep>(valid({"--annotation", "FS", "--annotation", "DP", "--std_thresh", "5", "--debug", "1"}));
    ASSERT_EQ(m.error, "");
    Prep& p = static_cast<Prep&>(*m.algo);
    // QD, FS, DP.
    p.list() = {siteOf({1, 10, 5}, true), siteOf({3, 30, 7}, true), siteOf({nan, 20, 6}, true),
                siteOf({2, 50, nan}), siteOf({10, nan, nan})};
    // This pass sets the missing flags that the next step fills in. No FS value here is close to
    // zero, so nothing is jittered and the means stay exact.
    p.prepareAnnotations();
    JavaUtil::Random g(17);
    testing::internal::CaptureStderr();
    p.normalizeAnnotations(g);
    const std::string err = testing::internal::GetCapturedStderr();

    // Missing values drawn annotation by annotation, site by site.
    JavaUtil::Random e(17);
    // Draws run through all sites for one annotation before the next: QD is missing at site 2, FS
    // at site 4, DP at sites 3 and 4. Declarators in one declaration are evaluated from left to
    // right, so each name gets the intended draw.
    const double qd2 = 0.1 * e.nextGaussian(), fs4 = 0.1 * e.nextGaussian();
    const double dp3 = 0.1 * e.nextGaussian(), dp4 = 0.1 * e.nextGaussian();
    // The variance divides by the number of training values present: FS has 10, 30 and 20 with
    // mean 20, which gives (100 + 100 + 0) / 3. For QD only 1 and 3 count, with mean 2 and sigma
    // 1.
    const double sFS = std::sqrt(200.0 / 3), sDP = std::sqrt(2.0 / 3);
    EXPECT_EQ(err, "an[0] QD: mean = 2.000000 sigma = 1.000000\n"
                   "an[1] FS: mean = 20.000000 sigma = 8.164966\n"
                   "an[2] DP: mean = 6.000000 sigma = 0.816497\n"
                   "reorder annotations by order of FS(8.164966) QD(1.000000) DP(0.816497) \n");
    // Keys -|training mean - other sites' normalised mean|: FS -16.3, QD -2;
    // DP has no other site and goes last.
    EXPECT_EQ(p.annotations(), (std::vector<std::string>{"FS", "QD", "DP"}));
    // Means and sigmas move together with the names; otherwise they would belong to the wrong
    // annotation after the reordering.
    EXPECT_EQ(p.means(), (std::vector<double>{20, 2, 6}));
    EXPECT_EQ(p.sigmas(), (std::vector<double>{sFS, 1, sDP}));
    struct Expected {
        std::vector<double> values;
        std::vector<bool> missing;
        bool outlier;
    };
    // Rows are in the new order FS, QD, DP. Site 4 has a QD of 10, which is (10 - 2) / 1 = 8 and
    // beyond the threshold of 5, so it is an outlier. Site 3 reaches 30 / 8.165 = 3.67 in FS and
    // is not.
    const Expected expected[] = {
        {{-10 / sFS, -1, -1 / sDP}, {false, false, false}, false},
        {{10 / sFS, 1, 1 / sDP}, {false, false, false}, false},
        {{0, qd2, 0}, {false, true, false}, false},
        {{30 / sFS, 0, dp3}, {false, false, true}, false},
        {{fs4, 8, dp4}, {true, false, true}, true},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const VariantDatum& s = p.list()[i];
        ASSERT_EQ(s.values.size(), 3u);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_DOUBLE_EQ(s.values[k], expected[i].values[k]) << k;
        EXPECT_EQ(missingOf(s), expected[i].missing);
        EXPECT_EQ(s.outlier, expected[i].outlier);
    }
}

TEST_F(VarCalPreparation, TrainingDataErrorsNameTheAnnotationTwiceAndTheTypeAsTyped)
{
    const double nan = std::nan("");
    struct Case {
        double fs0, fs1;
        std::string message;
    };
    // The first case has no FS value on any training site. The second has only equal ones, so
    // sigma would be 0 and nothing could be divided by it.
    const Case cases[] = {
        {nan, nan, "There is no training data for annotation FS for var_type snp. Please remove FS from annotations\n"},
        {5, 5, "Training data is constant for annotation FS for var_tpe snp. Please remove FS from annotations\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Made m = make<Prep>(valid({"--annotation", "FS", "--var_type", "snp"}));
        ASSERT_EQ(m.error, "");
        Prep& p = static_cast<Prep&>(*m.algo);
        // The third site has a usable FS but is no training site, so it must not prevent the
        // error.
        p.list() = {siteOf({1, c.fs0}, true), siteOf({2, c.fs1}, true), siteOf({3, 3})};
        p.prepareAnnotations();
        JavaUtil::Random g(1);
        try {
            p.normalizeAnnotations(g);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            // The whole text is compared, so a change of wording in the algo has to be made here
            // too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
