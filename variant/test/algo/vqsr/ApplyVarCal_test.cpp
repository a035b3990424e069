// ApplyVarCal up to the walk and per record: its command line with the
// order of its errors, the model settings and their messages, the loading
// of tranches, and what one record becomes: the recalibration record it
// matches, its INFO and its FILTER.

#include "algo/vqsr/ApplyVarCal.h"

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
using Model = ApplyVarCal::VqsrModel;

// Data lines split as the reader splits them; the texts live as long as the
// events.
class Lines {
public:
    // The text is handed to parse() as a writable pointer into the stored string. Text and event
    // each sit in their own heap object, so later calls that grow the vectors move just the owning
    // pointers and earlier events stay valid. A line that does not parse fails the test, but the
    // pointer is still returned.
    const Event* add(const std::string& line)
    {
        texts_.push_back(std::make_unique<std::string>(line));
        events_.push_back(std::make_unique<Event>());
        EXPECT_EQ(events_.back()->parse(texts_.back()->data()), 0) << line;
        return events_.back().get();
    }

private:
    // Declared before the events, so destroyed after them: members go in reverse order.
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<Event>> events_;
};

// A recalibration record as VarCal writes it.
std::string recal(int pos, int end, const std::string& extra)
{
    // END comes first in INFO, so extra must be empty or start with ";". For example recal(500,
    // 502, ";VQSLOD=-1.0000") gives the INFO text "END=502;VQSLOD=-1.0000". The line has no
    // newline; a caller that writes it to a file adds one.
    return "chr20a\t" + std::to_string(pos) + "\t.\tN\t<VQSR>\t.\t.\tEND=" + std::to_string(end) + extra;
}

// Builds the files once per suite and offers the argument lists and wrappers that capture what is
// printed. Both suites below rest on it, so set-up and tear-down run once for each, and the
// statics are assigned anew each time.
class ApplyVarCalTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = testutil::scratchDir("applyvarcal");
        // The static pointer takes ownership from the smart pointer; TearDownTestSuite deletes it.
        // Contexts made by make() just borrow it.
        ref_ = FAHandle::open((testutil::sourceDir() + "/example/ref.fa").c_str()).release();
        // Both contigs are declared in each VCF. other.vcf adds chrX, which is what makes its
        // contig list clash with the reference in the first set-up case.
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr20a,length=100000>\n"
                                 "##contig=<ID=chr20b,length=100000>\n";
        const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // Each stream is a temporary, so it is flushed and closed at the end of its statement. The
        // shell command further down depends on that, because it reads these files.
        std::ofstream(dir_ + "/calls.vcf") << head << columns << "chr20a\t100\t.\tA\tG\t50\tPASS\tQD=2\n";
        std::ofstream(dir_ + "/recal.vcf") << head << columns << recal(100, 100, ";VQSLOD=1.0000;culprit=QD") << "\n";
        std::ofstream(dir_ + "/other.vcf") << head << "##contig=<ID=chrX,length=500>\n" << columns
                                           << "chrX\t10\t.\tA\tG\t50\tPASS\t.\n";
        // bgzip replaces each .vcf with a .vcf.gz and tabix puts an index beside it, so the tests
        // name the .vcf.gz files. Tabix needs sorted positions, which a second data line in one of
        // these files would have to respect.
        testutil::shellOk("cd " + testutil::quoted(dir_) +
                          " && for f in calls recal other; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done");
        // Cuts -10, -2 and 1.5 at 100, 99 and 90, written out of order.
        std::ofstream(dir_ + "/t.tranches")
            << "# Variant quality score tranches file\n# Version number 5\n"
               "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
               "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
               "99.00,5,20,2.1000,1.9000,-2.0000,VQSRTrancheSNP90.00to99.00,SNP,100,99,0.9900\n"
               "90.00,5,18,2.1000,2.0000,1.5000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9000\n"
               "100.00,6,30,2.0000,1.5000,-10.0000,VQSRTrancheSNP99.00to100.00,SNP,100,100,1.0000\n";
    }
    static void TearDownTestSuite()
    {
        delete ref_;
        testutil::shellOut("rm -rf " + testutil::quoted(dir_));
    }

    // Gives a full path in the scratch directory, so it is meaningful only once SetUpTestSuite has
    // set dir_.
    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    // --vcf and the output around the given options.
    static std::vector<std::string> with(const std::vector<std::string>& options)
    {
        // The valid --vcf goes first and the output last as the positional argument, so a case
        // built this way gets past the checks of both and reaches the model settings.
        std::vector<std::string> args = {"--vcf", file("calls.vcf.gz")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file("out.vcf.gz"));
        return args;
    }
    static std::vector<std::string> single(const std::vector<std::string>& extra = {})
    {
        // These two options are what a model needs at least; var_type falls back to its default
        // unless extra gives one.
        std::vector<std::string> options = {"--recal", file("recal.vcf.gz"), "--tranches_file", file("t.tranches")};
        options.insert(options.end(), extra.begin(), extra.end());
        return with(options);
    }
    // A --vqsr_model text with the recalibration and tranches files.
    static std::string model(const std::string& settings)
    {
        // The given settings follow the two paths, so a test can add a key, repeat one or append
        // an unknown one. The whole text is also what the parse error quotes back.
        return "recal=" + file("recal.vcf.gz") + ",tranches_file=" + file("t.tranches") + "," + settings;
    }

    // What one construction left behind. The context is on the heap because the algorithm is built
    // from a reference to it, and its address must not change when a Made is returned or moved.
    struct Made {
        std::unique_ptr<AlgoContext> ctx;
        std::unique_ptr<ApplyVarCal> algo;
        std::string error; // the constructor's message, empty when it passed
        std::string err;   // standard error
    };

    // Runs the constructor as the driver would, with a context and an argv. An InvalidArgument
    // becomes the error text and leaves algo null; an exception of another type is not caught here
    // and fails the test.
    static Made make(const std::vector<std::string>& args, bool withReference = true,
                     uint32_t mode = MODE_TRAVERSAL)
    {
        Made m;
        m.ctx = std::make_unique<AlgoContext>();
        m.ctx->mode = mode;
        m.ctx->reference = withReference ? ref_ : nullptr;
        m.ctx->cmdline = "driver -r ref.fa";
        // The first word takes the place of the program name, as in main(), and options start at
        // the second.
        std::vector<std::string> words = {"ApplyVarCal"};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers refer to the characters of the strings in words, so words must be complete
        // before this loop and must not change until the constructor has returned.
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // The closing null follows the convention for argv. It is not counted: the argc passed
        // below is the size of words.
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        try {
            m.algo = std::make_unique<ApplyVarCal>(*m.ctx, static_cast<int>(words.size()), argv.data());
        } catch (const InvalidArgument& e) {
            m.error = e.what();
        }
        // Reached after a throw as well, so a capture is closed before the next one begins;
        // GoogleTest allows one stderr capture at a time.
        m.err = testing::internal::GetCapturedStderr();
        return m;
    }

    // Loads a model, capturing what it prints.
    static bool load(Model& m, std::string& err)
    {
        // The result is kept in a local so that the capture can end before the function returns,
        // on success and on failure.
        testing::internal::CaptureStderr();
        const bool ok = m.load();
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    static inline std::string dir_;
    static inline FAHandle* ref_ = nullptr;
};

// ---------------------------------------------------------------- set-up

using ApplyVarCalSetup = ApplyVarCalTest;

// Most cases carry a second, later problem, so the message shows which check ran first. The
// duplicated model, for instance, has neither an output nor a reference, yet the duplicate is what
// gets reported. Moving a check in the constructor can therefore break a case that seems
// unrelated.
TEST_F(ApplyVarCalSetup, ErrorsComeInTheirOrder)
{
    // Only the type is wrong here; both files exist, so the failure comes from var_type alone.
    const std::string bad = model("var_type=MNP");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool withReference;
        std::string message; // contained in the error
    };
    // The rows follow the order of the checks: options as they are read, with the contigs of --vcf
    // among them, then each model text and clashes between models, then the output, the reference,
    // the input VCF, the single model, and last the mix of both forms. SNP and snp count as the
    // same type, and BOTH overlaps with SNP.
    const std::vector<Case> cases = {
        {"contigs of --vcf, before a later unknown option",
         {"--vcf", file("other.vcf.gz"), "--foo", "out.vcf"}, true,
         "ApplyVarCal: Contigs in vcf " + file("other.vcf.gz") + " are not compatible with reference"},
        {"unknown option", {"--foo", "out.vcf"}, true, "ApplyVarCal: unknown option"},
        {"option without its value", {"out.vcf", "--recal"}, true, "ApplyVarCal: unknown option"},
        {"a model that does not parse, before the missing output", {"--vqsr_model", bad}, false,
         "ApplyVarCal: Failed to parse recal model \"" + bad + "\"\n"},
        {"duplicated model", {"--vqsr_model", model("var_type=SNP"), "--vqsr_model", model("var_type=snp")}, false,
         "ApplyVarCal: Duplicated vqsr model for var_type snp\n"},
        {"conflicting model",
         {"--vqsr_model", model("var_type=SNP"), "--vqsr_model", model("var_type=BOTH"), "x", "y"}, false,
         "ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP\n"},
        {"missing output, before the missing reference", {"--recal", "r"}, false, "ApplyVarCal: missing output file"},
        {"extra argument", {"a.vcf", "b.vcf"}, false, "ApplyVarCal: extra argument after output"},
        {"missing reference, before the missing vcf", {"out.vcf"}, false, "ApplyVarCal: Missing reference"},
        {"missing vcf, before the model", {"out.vcf"}, true, "ApplyVarCal: missing input vcf file"},
        {"single model", with({"--var_type", "MNP"}), true, "ApplyVarCal: Failed to parse recal model\n"},
        {"exclusive", with({"--vqsr_model", model("var_type=SNP"), "--sensitivity", "99"}), true,
         "ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
         "vqslod_cutoff] are exclusive\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Made m = make(c.args, c.withReference);
        EXPECT_FALSE(m.algo);
        EXPECT_TRUE(contains(m.error, c.message)) << m.error;
    }
}

// The exception carries just the general message; the details go to standard error, one line per
// problem. Parsing must therefore go on after the first bad setting.
TEST_F(ApplyVarCalSetup, EveryProblemOfAModelIsPrintedBeforeTheThrow)
{
    // Keys in byte order, then the missing ones.
    Made m = make(with({"--var_type", "MNP", "--sensitivity", "100.5", "--vqslod_cutoff", "x"}));
    EXPECT_TRUE(contains(m.error, "ApplyVarCal: Failed to parse recal model\n")) << m.error;
    // By bytes "sensitivity" sorts before "var_type", and that before "vqslod_cutoff" because 'a'
    // is less than 'q'. The option order on the command line happens to be different, so this also
    // shows that the lines are not printed as read.
    EXPECT_EQ(m.err, "Error: ApplyVarCal: sensitivity val 100.5 is out of range [0.000000, 100.000000]\n"
                     "Error: ApplyVarCal: Invalid var_type value MNP\n"
                     "Error: ApplyVarCal: Invalid vqslod_cutoff value x\n"
                     "Error: ApplyVarCal: Missing param recal\n"
                     "Error: ApplyVarCal: Missing param tranches_file\n");

    // A model is named "recal_mode" while it is parsed; an unknown key fails
    // a model whose other settings are good.
    const std::string text = model("var_type=SNP,sensitivity=99,foo=1");
    m = make(with({"--vqsr_model", text}));
    EXPECT_TRUE(contains(m.error, "ApplyVarCal: Failed to parse recal model \"" + text + "\"\n")) << m.error;
    EXPECT_EQ(m.err, "Error: recal_mode: Unknown param foo\n");

    // An empty recalibration path is a missing one, in either form.
    m = make(with({"--vqsr_model", "var_type=INDEL,recal=,tranches_file=" + file("t.tranches")}));
    // The tranches path is given and the type is valid, so the empty recal value is the one
    // problem and the one line.
    EXPECT_EQ(m.err, "Error: recal_mode: Missing param recal\n");
    m = make(with({"--recal", "", "--tranches_file", file("t.tranches")}));
    EXPECT_EQ(m.err, "Error: ApplyVarCal: Missing param recal\n");
    EXPECT_FALSE(m.algo);
}

// Each case changes one setting of an otherwise good command. Both ends of the sensitivity range
// are accepted. Text that is no number, "nan", and a cutoff such as 1e999 that overflows a double
// are invalid rather than out of range. Types are matched without regard to case, and messages
// repeat the value as typed.
TEST_F(ApplyVarCalSetup, SettingValues)
{
    struct Case {
        std::string key, value;
        std::string printed; // empty: accepted
    };
    const Case cases[] = {
        {"sensitivity", "100", ""},
        {"sensitivity", "0", ""},
        {"sensitivity", "99.9", ""},
        {"sensitivity", "100.5", "sensitivity val 100.5 is out of range [0.000000, 100.000000]"},
        {"sensitivity", "-1", "sensitivity val -1 is out of range [0.000000, 100.000000]"},
        {"sensitivity", "abc", "Invalid sensitivity value abc"},
        {"sensitivity", "nan", "Invalid sensitivity value nan"},
        {"vqslod_cutoff", "-2.5", ""},
        {"vqslod_cutoff", "abc", "Invalid vqslod_cutoff value abc"},
        {"vqslod_cutoff", "nan", "Invalid vqslod_cutoff value nan"},
        {"vqslod_cutoff", "1e999", "Invalid vqslod_cutoff value 1e999"},
        {"var_type", "indel", ""},
        {"var_type", "Both", ""},
        {"var_type", "MNP", "Invalid var_type value MNP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.value);
        const Made m = make(single({"--" + c.key, c.value}));
        if (c.printed.empty()) {
            EXPECT_TRUE(m.algo) << m.error;
            // An accepted value must leave standard error empty, so a new warning in the
            // constructor would show up here.
            EXPECT_EQ(m.err, "");
        } else {
            EXPECT_FALSE(m.algo);
            EXPECT_EQ(m.err, "Error: ApplyVarCal: " + c.printed + "\n");
        }
    }
    const Made m = make(single({"--var_type", "indel", "--sensitivity", "99.9"}));
    ASSERT_TRUE(m.algo) << m.error;
    // The type is stored as a number: 2 for INDEL here, 1 for SNP in the next test.
    EXPECT_EQ(m.algo->models()[0]->varType, 2);
    EXPECT_EQ(m.algo->models()[0]->sensitivity, 99.9);
}

// Construction and loading are separate steps. After the constructor both thresholds are still
// kNotSet; load() then finds no sensitivity, chooses cutoff mode and fills in 0. Code that reads
// vqslodCutoff before load() would see the unset marker.
TEST_F(ApplyVarCalSetup, ThreeOptionsMakeOneSnpModelWithCutoffZero)
{
    const Made m = make(single());
    ASSERT_TRUE(m.algo) << m.error;
    ASSERT_EQ(m.algo->models().size(), 1u);
    // Taken as a mutable reference because load() changes the model in place.
    Model& model = *m.algo->models()[0];
    EXPECT_EQ(model.name, "ApplyVarCal");
    EXPECT_EQ(model.varType, 1);
    EXPECT_EQ(model.params.at("var_type"), "SNP");
    EXPECT_EQ(model.recalPath, file("recal.vcf.gz"));
    EXPECT_EQ(model.tranchesPath, file("t.tranches"));
    EXPECT_EQ(model.sensitivity, ApplyVarCal::kNotSet);
    EXPECT_EQ(model.vqslodCutoff, ApplyVarCal::kNotSet);
    std::string err;
    ASSERT_TRUE(load(model, err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_FALSE(model.trancheMode());
    EXPECT_EQ(model.vqslodCutoff, 0.0);
    EXPECT_TRUE(model.recalReader);
    EXPECT_EQ(model.tranches.size(), 3u); // every tranche, without a sensitivity
    // The algorithm's own arguments are appended to the driver's command line behind --algo, in
    // the order given and with the output last. The default var_type is not added, since it was
    // not typed.
    EXPECT_EQ(m.algo->commandLine(), "driver -r ref.fa --algo ApplyVarCal --vcf " + file("calls.vcf.gz") +
                                         " --recal " + file("recal.vcf.gz") + " --tranches_file " +
                                         file("t.tranches") + " " + file("out.vcf.gz"));
}

// A SNP and an INDEL model may stand side by side, each with its own kind of threshold, and they
// keep the order of the options. The name joins a fixed prefix to the type as typed, so the second
// is "vqsl_model_indel" while its varType is the same 2 as for "INDEL".
TEST_F(ApplyVarCalSetup, ModelsOfVqsrModel)
{
    Made m = make(with({"--vqsr_model", model("var_type=SNP,vqslod_cutoff=-2.5"), "--vqsr_model",
                        model("var_type=indel,sensitivity=99")}));
    ASSERT_TRUE(m.algo) << m.error;
    ASSERT_EQ(m.algo->models().size(), 2u);
    const Model& snp = *m.algo->models()[0];
    const Model& indel = *m.algo->models()[1];
    EXPECT_EQ(snp.name, "vqsl_model_SNP");
    EXPECT_EQ(snp.varType, 1);
    EXPECT_EQ(snp.vqslodCutoff, -2.5);
    EXPECT_EQ(indel.name, "vqsl_model_indel"); // as written
    EXPECT_EQ(indel.varType, 2);
    EXPECT_EQ(indel.sensitivity, 99.0);
    // A repeated key keeps its last value; a piece without "=" is a key.
    m = make(with({"--vqsr_model", model("var_type=SNP,var_type=INDEL,bare")}));
    // Giving var_type twice adds no complaint; the one line printed is for "bare".
    EXPECT_EQ(m.err, "Error: recal_mode: Unknown param bare\n");
}

TEST_F(ApplyVarCalSetup, IgnoredFilterNames)
{
    const Made m = make(single({"--ignore_input_filters", "LowQual,,.,", "--ignore_input_filters", "q10"}));
    ASSERT_TRUE(m.algo) << m.error;
    // Names are split at commas and gathered over both options. The empty pieces leave a single
    // empty name in the set, and "." does not appear in it as a name of its own.
    EXPECT_EQ(m.algo->ignoreFilters(), (FilterSet{"", "LowQual", "q10"}));
}

// Tranches end up from the lowest cut to the highest, whatever their order in the file, and those
// whose target is below the sensitivity are dropped. With 99, the targets 100 and 99 stay and 90
// goes; with 100 a single one is left.
TEST_F(ApplyVarCalSetup, LoadingPicksTheModeAndTheTranches)
{
    struct Case {
        const char* what;
        double sensitivity, cutoff;
        bool ok;
        std::vector<std::string> names; // retained, in order
        std::string printed;            // contained in standard error
    };
    // Marks a threshold as not given. Zero would not do, because 0 is a valid sensitivity and a
    // valid cutoff.
    const double unset = ApplyVarCal::kNotSet;
    const Case cases[] = {
        {"sensitivity 99 keeps 100 and 99", 99, unset, true,
         {"VQSRTrancheSNP99.00to100.00", "VQSRTrancheSNP90.00to99.00"}, ""},
        {"sensitivity 0 keeps all", 0, unset, true,
         {"VQSRTrancheSNP99.00to100.00", "VQSRTrancheSNP90.00to99.00", "VQSRTrancheSNP0.00to90.00"}, ""},
        {"sensitivity 100 keeps one", 100, unset, true, {"VQSRTrancheSNP99.00to100.00"}, ""},
        {"both set", 99, 1.0, false, {"VQSRTrancheSNP99.00to100.00", "VQSRTrancheSNP90.00to99.00"},
         "Error: m: Cannot set both --sensitivity and --vqslod_cutoff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        model.name = "m";
        model.tranchesPath = file("t.tranches");
        model.sensitivity = c.sensitivity;
        model.vqslodCutoff = c.cutoff;
        std::string err;
        // When both thresholds are set load() returns false, yet the tranches are already filtered
        // and trancheMode() is true. A caller must go by the return value, not by the state of the
        // model.
        EXPECT_EQ(load(model, err), c.ok);
        EXPECT_TRUE(contains(err, c.printed)) << err;
        std::vector<std::string> names;
        for (const Tranche& t : model.tranches)
            names.push_back(t.name);
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(model.trancheMode());
    }
}

// The highest target in low.tranches is 90, below 99.5, so the filter leaves nothing. A file with
// no tranche at all ends in the same error, because tranche mode cannot name a filter without one.
TEST_F(ApplyVarCalSetup, ASensitivityAboveEveryTrancheFailsNamingTheFile)
{
    std::ofstream(file("low.tranches"))
        << "# Variant quality score tranches file\n# Version number 5\n"
           "90.00,5,18,2.1000,2.0000,1.5000,VQSRTrancheSNP0.00to90.00,SNP,100,90,0.9000\n";
    std::ofstream(file("empty.tranches")) << "# Variant quality score tranches file\n";
    for (const char* name : {"low.tranches", "empty.tranches"}) {
        Model model;
        model.name = "m";
        model.tranchesPath = file(name);
        model.params["sensitivity"] = "99.5";
        model.sensitivity = 99.5;
        std::string err;
        EXPECT_FALSE(load(model, err));
        EXPECT_EQ(err, "Error: m: No tranche in the tranches file " + file(name) + " reaches sensitivity 99.5\n");
    }
    // In cutoff mode no tranche is needed: a warning.
    Model model;
    model.tranchesPath = file("empty.tranches");
    std::string err;
    EXPECT_TRUE(load(model, err));
    EXPECT_EQ(err, "Warning: no tranche in the tranches file " + file("empty.tranches") + "\n");
    // With no threshold set, load() used the cutoff 0, so -1 falls below it and gets the fixed
    // filter name.
    EXPECT_EQ(model.filterFor(-1), "LOW_VQSLOD");
}

// In help mode the constructor prints the usage and returns normally, although no output, VCF or
// model is given. Options such as --vqsr_model, --vqslod_cutoff and --ignore_input_filters work
// but are absent from the text.
TEST_F(ApplyVarCalSetup, HelpListsOnlyTheRowsWithHelpText)
{
    const Made m = make({}, true, MODE_HELP);
    ASSERT_TRUE(m.algo) << m.error;
    // A mode is a bit position and supportedModes() a mask, hence the shift.
    EXPECT_TRUE(m.algo->supportedModes() & (1u << MODE_HELP));
    EXPECT_EQ(m.err, "Usage for ApplyVarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo ApplyVarCal --vcf input.vcf --var_type SNP \\\n"
                     "         --recal recal.vcf --sensitivity 99 \\\n"
                     "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n"
                     "Options for ApplyVarCal:\n"
                     "  -v, --vcf             VCF file\n"
                     "      --var_type        Variant type: SNP, INDEL, or BOTH (default: SNP)\n"
                     "      --recal           Recalibration file, output from algo VarCal \n"
                     "      --tranches_file   Tranches file, output from algo VarCal\n"
                     "      --sensitivity     Truth sensitivity level\n");
}

// ---------------------------------------------------------------- records

class ApplyVarCalRecord : public ApplyVarCalTest {
protected:
    // A tranche-mode model with the cuts -10, -2 and 1.5, or a cutoff model.
    static Model tranches()
    {
        Model m;
        m.tranchesPath = file("t.tranches");
        // The lowest target in the file is 90, so this sensitivity keeps all three tranches and
        // with them all three cuts.
        m.sensitivity = 90;
        std::string err;
        EXPECT_TRUE(load(m, err)) << err;
        return m;
    }
    // An explicit 0 counts as a set cutoff, unlike kNotSet, though load() would arrive at the same
    // value.
    static Model cutoff(double value = 0.0)
    {
        Model m;
        m.tranchesPath = file("t.tranches");
        m.vqslodCutoff = value;
        std::string err;
        EXPECT_TRUE(load(m, err)) << err;
        return m;
    }

    // The record line after the model applied the window to it.
    std::string applied(const Model& model, const std::string& line)
    {
        // Fresh records for each call, so nothing carries over between cases. The window is filled
        // by hand in the tests, which lets apply() run without a recalibration file. write() adds
        // the newline seen in the expected lines.
        ApplyVarCal::ParsedRecord record, scratch;
        record.parse(*lines_.add(line));
        model.apply(record, scratch);
        std::string out;
        record.write(out);
        return out;
    }

    // Owns the events that the windows point to as well as the input lines. It belongs to the
    // fixture object, so it outlives the models, which are local to the test bodies.
    Lines lines_;
};

// Cuts are inclusive. In tranche mode the highest cut gives PASS: 1.5 passes, 0.0 misses 1.5 but
// reaches -2 and takes the tranche ending at 99, and -9.99 reaches just -10. Below the lowest cut,
// as with -20, the name of the lowest tranche gets a "+".
TEST_F(ApplyVarCalRecord, FilterForAValue)
{
    const Model t = tranches(), c = cutoff(), c2 = cutoff(-2.5);
    // Every ordered comparison with NaN is false, so it reaches no cut and must land in the worst
    // class of either mode instead of passing.
    const double nan = std::nan("");
    struct Case {
        const Model* model;
        double x;
        std::string filter;
    };
    const Case cases[] = {
        {&t, 2.0, "PASS"},
        {&t, 1.5, "PASS"},
        {&t, 0.0, "VQSRTrancheSNP90.00to99.00"},
        {&t, -2, "VQSRTrancheSNP90.00to99.00"},
        {&t, -9.99, "VQSRTrancheSNP99.00to100.00"},
        {&t, -10, "VQSRTrancheSNP99.00to100.00"},
        {&t, -20, "VQSRTrancheSNP99.00to100.00+"},
        {&t, nan, "VQSRTrancheSNP99.00to100.00+"},
        {&c, 3.2, "PASS"},
        {&c, 0.0, "PASS"},
        {&c, -0.5, "LOW_VQSLOD"},
        {&c, nan, "LOW_VQSLOD"},
        {&c2, -2.5, "PASS"},
        {&c2, -2.6, "LOW_VQSLOD"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.x));
        EXPECT_EQ(k.model->filterFor(k.x), k.filter);
    }
    // Text that is not a whole number is below every cut.
    for (const char* text : {"nan", "abc", "", "3.2x", "-"})
        EXPECT_TRUE(std::isnan(readVqslod(text))) << text;
    // Trailing zeros do no harm, while "3.2x" above is NaN because the whole text has to be a
    // number. Negative infinity is read as a value and sorts below finite cuts.
    EXPECT_EQ(readVqslod("3.2000"), 3.2);
    EXPECT_EQ(readVqslod("-inf"), -INFINITY);
}

// A match needs the same POS and the same end, where the end of an input record is its own END if
// it has one and otherwise POS plus the REF length minus 1. ACG at 500 ends at 502 and matches; A
// at 500 with END=510 does not. A match adds the recalibration's INFO except END.
TEST_F(ApplyVarCalRecord, TheMatchingRecordAnnotatesAndFilters)
{
    Model c = cutoff();
    // The entries are in order of POS. Two share 400 so that a search which stops at the first
    // equal position would take the one ending at 401, with VQSLOD 5.0000, and wrongly pass the
    // record.
    c.window = {lines_.add(recal(100, 100, ";POSITIVE_TRAIN_SITE;VQSLOD=3.2000;culprit=QD")),
                lines_.add(recal(200, 200, ";NEGATIVE_TRAIN_SITE;VQSLOD=-0.5000;culprit=MQ")),
                lines_.add(recal(300, 300, ";VQSLOD=0.0000;culprit=NULL")),
                // Two at one POS: the first ends elsewhere.
                lines_.add(recal(400, 401, ";VQSLOD=5.0000;culprit=QD")),
                lines_.add(recal(400, 400, ";VQSLOD=-7.0000;culprit=FS")),
                // A deletion of 3 bases ends at POS + 2.
                lines_.add(recal(500, 502, ";VQSLOD=-1.0000;culprit=QD")),
                // No VQSLOD: not a match.
                lines_.add(recal(600, 600, ";culprit=QD")),
                lines_.add(recal(700, 700, ";VQSLOD=-3.0000;culprit=QD"))};
    struct Case {
        const char* what;
        std::string in, out;
    };
    // INFO comes out sorted by bytes, so upper-case keys stand before "culprit". FILTER changes if
    // the merged INFO holds a VQSLOD, whether from the window or from the input: -4 without a
    // match is filtered, and "high" counts as below the cutoff. With no VQSLOD, FILTER stays as it
    // was, but INFO is still sorted and repeated keys are merged.
    const Case cases[] = {
        {"above the cutoff", "chr20a\t100\t.\tA\tG\t50\tPASS\tQD=2;AC=1",
         "chr20a\t100\t.\tA\tG\t50\tPASS\tAC=1;POSITIVE_TRAIN_SITE;QD=2;VQSLOD=3.2000;culprit=QD\n"},
        {"below", "chr20a\t200\trs1\tA\tG\t50\t.\tQD=2",
         "chr20a\t200\trs1\tA\tG\t50\tLOW_VQSLOD\tNEGATIVE_TRAIN_SITE;QD=2;VQSLOD=-0.5000;culprit=MQ\n"},
        {"equal to the cutoff, INFO \".\"", "chr20a\t300\t.\tA\tG\t50\tpass\t.",
         "chr20a\t300\t.\tA\tG\t50\tPASS\tVQSLOD=0.0000;culprit=NULL\n"},
        {"second record at the POS matched by END", "chr20a\t400\t.\tA\tG\t50\t.\tDP=3",
         "chr20a\t400\t.\tA\tG\t50\tLOW_VQSLOD\tDP=3;VQSLOD=-7.0000;culprit=FS\n"},
        {"3-base REF", "chr20a\t500\t.\tACG\tA\t50\tPASS\tDP=3",
         "chr20a\t500\t.\tACG\tA\t50\tLOW_VQSLOD\tDP=3;VQSLOD=-1.0000;culprit=QD\n"},
        {"own END other than REF's: no match", "chr20a\t500\t.\tA\tG\t50\tPASS\tEND=510;DP=3",
         "chr20a\t500\t.\tA\tG\t50\tPASS\tDP=3;END=510\n"},
        {"own END equal to the recalibration's: matched, END removed", "chr20a\t500\t.\tA\t<DEL>\t50\tPASS\tEND=502",
         "chr20a\t500\t.\tA\t<DEL>\t50\tLOW_VQSLOD\tVQSLOD=-1.0000;culprit=QD\n"},
        {"recalibration record without VQSLOD", "chr20a\t600\t.\tA\tG\t50\tPASS\tB=1;A=2",
         "chr20a\t600\t.\tA\tG\t50\tPASS\tA=2;B=1\n"},
        {"no recalibration record, own VQSLOD", "chr20a\t650\t.\tA\tG\t50\tPASS\tVQSLOD=-4",
         "chr20a\t650\t.\tA\tG\t50\tLOW_VQSLOD\tVQSLOD=-4\n"},
        {"no recalibration record", "chr20a\t660\t.\tA\tG\t50\tq10\tZ;Y=1",
         "chr20a\t660\t.\tA\tG\t50\tq10\tY=1;Z\n"},
        {"keys in order, one repeated", "chr20a\t670\t.\tA\tG\t50\tq10\tA=1;A=2;B;C=3",
         "chr20a\t670\t.\tA\tG\t50\tq10\tA=2;B;C=3\n"},
        {"the input's value wins; a repeated key keeps its last", "chr20a\t700\t.\tA\tG\t50\tPASS\tculprit=X;Q=1;Q=2",
         "chr20a\t700\t.\tA\tG\t50\tLOW_VQSLOD\tQ=2;VQSLOD=-3.0000;culprit=X\n"},
        {"a VQSLOD that is no number", "chr20a\t800\t.\tA\tG\t50\tPASS\tVQSLOD=high",
         "chr20a\t800\t.\tA\tG\t50\tLOW_VQSLOD\tVQSLOD=high\n"},
        {"sample columns kept", "chr20a\t100\t.\tA\tG\t50\tPASS\t.\tGT:DP\t0/1:3\t1/1:4",
         "chr20a\t100\t.\tA\tG\t50\tPASS\tPOSITIVE_TRAIN_SITE;VQSLOD=3.2000;culprit=QD\tGT:DP\t0/1:3\t1/1:4\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(applied(c, k.in), k.out);
    }
}

// The same steps with tranche names in FILTER. The VQSLOD text is copied as written, so "nan"
// remains in INFO while its FILTER is that of a value below every cut.
TEST_F(ApplyVarCalRecord, TrancheModeNamesTheTranche)
{
    Model t = tranches();
    t.window = {lines_.add(recal(10, 10, ";VQSLOD=2.0000")), lines_.add(recal(20, 20, ";VQSLOD=0.0000")),
                lines_.add(recal(30, 30, ";VQSLOD=-20.0000")), lines_.add(recal(40, 40, ";VQSLOD=nan"))};
    EXPECT_EQ(applied(t, "chr20a\t10\t.\tA\tG\t50\t.\t."), "chr20a\t10\t.\tA\tG\t50\tPASS\tVQSLOD=2.0000\n");
    EXPECT_EQ(applied(t, "chr20a\t20\t.\tA\tG\t50\t.\t."),
              "chr20a\t20\t.\tA\tG\t50\tVQSRTrancheSNP90.00to99.00\tVQSLOD=0.0000\n");
    EXPECT_EQ(applied(t, "chr20a\t30\t.\tA\tG\t50\t.\t."),
              "chr20a\t30\t.\tA\tG\t50\tVQSRTrancheSNP99.00to100.00+\tVQSLOD=-20.0000\n");
    EXPECT_EQ(applied(t, "chr20a\t40\t.\tA\tG\t50\t.\t."),
              "chr20a\t40\t.\tA\tG\t50\tVQSRTrancheSNP99.00to100.00+\tVQSLOD=nan\n");
}

// An empty FILTER, "." or one whose first name is PASS in any case is replaced whole, so
// "PASS;LowQual" becomes "T1" and loses LowQual. Otherwise the name is appended unless it is there
// already. That comparison is exact: "LowQual;pass" still gains PASS, while "LowQual;PASS" stays
// as it is.
TEST_F(ApplyVarCalRecord, SetFilter)
{
    struct Case {
        std::string filter, name, out;
    };
    const Case cases[] = {
        {"", "LOW_VQSLOD", "LOW_VQSLOD"},
        {".", "PASS", "PASS"},
        {"Pass", "LOW_VQSLOD", "LOW_VQSLOD"},
        {"PASS;LowQual", "T1", "T1"},
        {"LowQual", "PASS", "LowQual;PASS"},
        {"LowQual;PASS", "PASS", "LowQual;PASS"},
        {"LowQual;pass", "PASS", "LowQual;pass;PASS"},
        {"LowQual;;", "T1", "LowQual;;T1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter + " " + c.name);
        ApplyVarCal::ParsedRecord r;
        // An empty filter leaves two tabs in a row, which is an empty column and not a lost one,
        // so the later columns keep their places.
        r.parse(*lines_.add("chr20a\t1\t.\tA\tG\t50\t" + c.filter + "\t."));
        r.setFilter(c.name);
        std::string out;
        r.write(out);
        EXPECT_EQ(out, "chr20a\t1\t.\tA\tG\t50\t" + c.out + "\t.\n");
    }
}

// The ID is looked for outside quoted text and need not be the first key. In the third case the
// escaped quote does not end the description, so "ID=B" is still inside it and C is found. A line
// with no ID, an empty one or no <...> part gives an empty string, and the newline at the end is
// optional.
TEST(ApplyVarCalHeader, LineIds)
{
    struct Case {
        std::string line, id;
    };
    const Case cases[] = {
        {"##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n", "VQSLOD"},
        {"##FILTER=<Description=\"a, ID=B\",ID=LowQual>\n", "LowQual"},
        {"##FILTER=<Description=\"a \\\", ID=B\",ID=C>", "C"},
        {"##INFO=<Number=1>\n", ""},
        {"##source=foo\n", ""},
        {"##INFO=<ID=>\n", ""},
        {"##INFO=<ID=AC>", "AC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(headerLineId(c.line), c.id) << c.line;
}

} // namespace
