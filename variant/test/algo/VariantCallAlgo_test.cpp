/*
 * Checks the set-up half of the variant calling base class in process, without calling any
 * variants: band parsing, variant typing, annotation choice, header lines, output splitting,
 * statistics and run modes. Most tests configure a TestCaller built on a shared small reference,
 * run init() and finish(), and search the header text that was written. Annotators made up for
 * this purpose are registered during static initialisation, so that selection can be tested with
 * known names. Refused settings are checked twice where details are printed: the exception carries
 * the summary and stderr the single problems.
 */
#include "algo/VariantCallAlgo.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/AnnotatorRegistry.h"
#include "algo/vcall_fixture.h"
#include "base/Exception.h"
#include "readdata/VCFSplitWriter.h"
#include "test_util.h"

using namespace vcalltest;

namespace {

// Builders of this test only; "V_" names stay clear of every other test's.
class NoteAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // Sets just V_ONE although its builder also offers V_TWO and V_FMT. The tests here look at
    // which fields are selected and declared, and none of them calls annotate() itself.
    void annotate(VCFRecord& r, const AnnotationContext&) const override { setInfoInt(r, "V_ONE", 1); }
};

// Adds nothing but a distinct type, by which the algo-specific builder can tell its caller from a
// plain TestCaller. The inherited constructors keep the access they have in TestCaller, so they
// stay usable although the using-declaration stands in the private part.
class OtherCaller : public TestCaller {
    using TestCaller::TestCaller;
};

// The row of zero and nulls ends the table. Descriptions carry their own quotes, because the
// header shows them as given: "\"two\"" becomes Description="two".
const AnnotatorField kNoteFields[] = {
    {ANNOTATION_INFO, "V_ONE", "1", "Integer", "\"one\""},
    {ANNOTATION_INFO, "V_TWO", "1", "Integer", "\"two\""},
    {ANNOTATION_FORMAT, "V_FMT", "1", "Integer", "\"format\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotatorField kOtherFields[] = {
    {ANNOTATION_INFO, "V_OTHER", "1", "Integer", "\"other only\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Both builders are defined above the registration, and objects of one source file are initialised
// in order of definition, so they are constructed before their addresses are handed over.
TemplateAnnotatorBuilder<NoteAnnotator> noteBuilder(kNoteFields);
AlgoSpecificAnnotatorBuilder<NoteAnnotator, OtherCaller> otherBuilder(kOtherFields);

// The variable exists for the side effect of its initialiser. The two lists separate INFO names
// from FORMAT names, and a name can later be selected just as the kind it was registered for.
const bool registered = [] {
    registerAnnotatorBuilder(&noteBuilder, {"V_ONE", "V_TWO"}, {"V_FMT"});
    registerAnnotatorBuilder(&otherBuilder, {"V_OTHER"}, {});
    return true;
}();

class VariantCallAlgoTest : public testing::Test {
protected:
    // dir is declared before ref, and ref before ctx, because ref is built inside dir and ctx
    // points into ref without owning it. Destruction runs in reverse, so the pointer does not
    // outlive the reference.
    VariantCallAlgoTest() : dir("vcalgo"), ref(dir)
    {
        ctx.reference = ref.fa.get();
        ctx.cmdline = "driver -r ref.fa";
    }

    // init() on a caller writing a plain VCF; the header text comes back.
    std::string initHeader(TestCaller& c)
    {
        // The counter gives each call its own file, so a test may run several callers without one
        // overwriting another. The path stays in c.outputPath, where the statistics test picks it
        // up again.
        c.outputPath = dir.file("out" + std::to_string(++outputs) + ".vcf");
        c.init();
        // finish() has to come before the file is read, so that the text is that of a completed
        // output.
        c.finish();
        return slurp(c.outputPath);
    }

    ScratchDir dir;
    Reference ref;
    AlgoContext ctx;
    int outputs = 0;
};

// Wants a newline on both sides, so a prefix or a longer line does not count. The very first line
// of a text can therefore never match.
bool hasLine(const std::string& text, const std::string& line)
{
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ParseGQBands, Table)
{
    // Ranges exclude their end and step by 1 unless told otherwise: 5-8 gives 5, 6, 7 and 20-41/10
    // gives 20, 30, 40. INT_MAX closes the list and is not doubled when the text names it. Empty
    // text, zero bounds or steps, overlapping or descending ranges and non-numbers are refused.
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> bands;
    } cases[] = {
        {nullptr, true, {INT_MAX}},
        {"10", true, {10, INT_MAX}},
        {"5-8,20-41/10", true, {5, 6, 7, 20, 30, 40, INT_MAX}},
        {"1,2147483647", true, {1, INT_MAX}},
        {"", false, {}},
        {"0", false, {}},
        {"1-10/0", false, {}},
        {"1-60,50-99/10", false, {}},
        {"10-5", false, {}},
        {"x", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        // Starts with a stray value to show that a successful parse replaces the contents and does
        // not append to them.
        std::vector<int> bands = {7};
        ASSERT_EQ(parseGQBands(bands, c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(bands, c.bands);
        }
    }
    std::vector<int> dflt;
    ASSERT_TRUE(parseGQBands(dflt, "1-60,60-99/10,99"));
    // 1-60 gives 59 values, 60-99/10 gives 60, 70, 80 and 90, then come 99 and INT_MAX: 59 + 4 + 2
    // = 65.
    ASSERT_EQ(dflt.size(), 65u);
    EXPECT_EQ(dflt[0], 1);
    EXPECT_EQ(dflt[58], 59);
    EXPECT_EQ(std::vector<int>(dflt.begin() + 59, dflt.end()),
              (std::vector<int>{60, 70, 80, 90, 99, INT_MAX}));
}

TEST(GetVariantType, Table)
{
    using A = VCFRecord::Allele;
    // The result is the union of the bits of all alternatives. An alternative that is empty or
    // equal to the reference adds nothing. A leading or trailing dot marks a breakend, while the
    // bracketed form in the last row adds no bit beside those of its neighbours.
    struct Case {
        const char* ref;
        std::vector<const char*> alts;
        int bits;
    } cases[] = {
        {"A", {}, 0},
        {"A", {"A"}, 0},
        {"A", {""}, 0},
        {"A", {"G"}, VT_SNP},
        {"A", {"AT"}, VT_INDEL},
        {"AT", {"A"}, VT_INDEL},
        {"AC", {"GT"}, VT_MNP},
        {"A", {"A."}, VT_BREAKEND},
        {"A", {".A"}, VT_BREAKEND},
        {"A", {"G", "AT", "A", ""}, VT_SNP | VT_INDEL},
        {"AC", {"GT", "A", "C]chr2:5]"}, VT_MNP | VT_INDEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        // An Allele is a pointer with a length; the literals in the table outlive both the alleles
        // and the call.
        A ref{c.ref, static_cast<int32_t>(strlen(c.ref))};
        std::vector<A> alts;
        for (const char* a : c.alts)
            alts.push_back({a, static_cast<int32_t>(strlen(a))});
        EXPECT_EQ(getVariantType(ref, alts), c.bits);
    }
}

TEST_F(VariantCallAlgoTest, DefaultsAndAnnotationSelection)
{
    // The loop over default names compares the selection with the registry itself, so the test
    // holds whichever annotators are linked into the binary.
    TestCaller c(ctx);
    EXPECT_EQ(c.callConf, 30);
    EXPECT_EQ(c.emitConf, 30);
    EXPECT_EQ(c.emitMode, EMIT_VARIANT);
    EXPECT_EQ(c.varType, 3);
    EXPECT_EQ(c.priors.snpHeterozygosity, 0.001);
    EXPECT_EQ(c.priors.indelHeterozygosity, 0.000125);
    // Defaults the registries do not offer are left out without a word.
    for (const char* name : {"AC", "AF", "AN", "DP", "MQ", "FS", "QD", "ExcessHet"})
        EXPECT_EQ(c.infoAnnotations.count(name) == 1,
                  InfoAnnotatorRegistry().resolve(name, &c) != nullptr)
            << name;
    EXPECT_FALSE(c.addInfoAnnotation("V_OTHER")); // another algo's builder only
    EXPECT_TRUE(c.addInfoAnnotation("V_TWO"));
    // V_FMT is registered for FORMAT alone, so it is refused as an INFO name and accepted by the
    // call that follows.
    EXPECT_FALSE(c.addInfoAnnotation("V_FMT"));
    EXPECT_TRUE(c.addFormatAnnotation("V_FMT"));

    // "none" clears what was selected before, including the V_TWO added above, and the empty name
    // is skipped. The remaining names are sorted into the INFO and FORMAT sets by the kind they
    // were registered for.
    c.setAnnotations({"none", "", "V_ONE", "V_FMT"});
    EXPECT_EQ(c.infoAnnotations, (std::set<std::string>{"V_ONE"}));
    EXPECT_EQ(c.formatAnnotations, (std::set<std::string>{"V_FMT"}));
    // Known but disabled: accepted.
    c.setAnnotations({"!V_TWO", "!V_FMT"});
    // Without "none" the call edits the current selection: V_ONE survives, V_FMT is removed, and
    // removing V_TWO, which was not selected, is no error.
    EXPECT_EQ(c.infoAnnotations, (std::set<std::string>{"V_ONE"}));
    EXPECT_TRUE(c.formatAnnotations.empty());

    // The same name that TestCaller refused above is accepted here, as the builder is tied to this
    // caller's type.
    OtherCaller other(ctx, "OtherCaller");
    other.setAnnotations({"V_OTHER"});
    EXPECT_EQ(other.infoAnnotations.count("V_OTHER"), 1u);
}

TEST_F(VariantCallAlgoTest, UnknownAnnotationsAreListedThenRefused)
{
    TestCaller c(ctx);
    testing::internal::CaptureStderr();
    try {
        // One good name among three bad ones. Disabling an unknown name is as wrong as enabling
        // it, and V_OTHER is known but belongs to another caller.
        c.setAnnotations({"V_ONE", "V_NOPE", "!V_GONE", "V_OTHER"});
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("TestCaller: unknown annotations"), std::string::npos)
            << e.what();
    }
    // Reading the capture also ends it, so it stands after the try block, where both outcomes
    // arrive. Names are reported without the leading '!', and V_ONE must not be mentioned.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TestCaller: unknown annotation V_NOPE\n"), std::string::npos) << err;
    EXPECT_NE(err.find("TestCaller: unknown annotation V_GONE\n"), std::string::npos) << err;
    EXPECT_NE(err.find("TestCaller: unknown annotation V_OTHER\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("V_ONE"), std::string::npos) << err;
}

TEST_F(VariantCallAlgoTest, HeaderOfAVariantRun)
{
    TestCaller c(ctx);
    c.samples = {"S1", "S2"};
    // Writable arrays, because argv is an array of plain char pointers. The quotes in the last
    // argument are there to test escaping in the header line.
    char a0[] = "TestCaller", a1[] = "-o", a2[] = "x \"y\".vcf";
    char* argv[] = {a0, a1, a2};
    c.addCommandLine(3, argv);
    c.setAnnotations({"none", "V_TWO", "V_FMT"});
    // The annotator knows V_ONE but it is not selected, so a definition already in the header has
    // to be removed by init() and not merely left unadded.
    c.header.addInfo("V_ONE", "1", "Integer", "\"stale copy from an input\"");
    std::string h = initHeader(c);

    EXPECT_TRUE(hasLine(h, "##reference=file://" + ref.path)) << h;
    EXPECT_TRUE(hasLine(h, "##contig=<ID=chr1,length=1000,assembly=unknown>")) << h;
    EXPECT_TRUE(hasLine(h, "##contig=<ID=chr2,length=500,assembly=unknown>")) << h;
    size_t cl = h.find("##QuorvaneCommandLine.TestCaller=<ID=TestCaller,Version=\"quorvane-genomics-202112.05\","
                       "Date=\"");
    ASSERT_NE(cl, std::string::npos) << h;
    std::string line = h.substr(cl, h.find('\n', cl) - cl);
    // Starts at the Z that ends the date, so the varying time is not compared. The context's
    // command line comes first, then --algo with argv[0] as the name, then the arguments, with
    // inner quotes escaped by a backslash.
    EXPECT_NE(line.find("Z\",CommandLine=\"driver -r ref.fa --algo TestCaller -o x \\\"y\\\".vcf\">"),
              std::string::npos)
        << line;
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"})
        EXPECT_NE(h.find(std::string("##FORMAT=<ID=") + f + ","), std::string::npos) << f;
    EXPECT_NE(h.find("##INFO=<ID=V_TWO,Number=1,Type=Integer,Description=\"two\">"), std::string::npos);
    EXPECT_NE(h.find("##FORMAT=<ID=V_FMT,"), std::string::npos);
    EXPECT_EQ(h.find("V_ONE"), std::string::npos) << "a disabled field's definition stays out";
    EXPECT_EQ(h.find("LowQual"), std::string::npos);
    EXPECT_EQ(h.find("NON_REF"), std::string::npos);
    EXPECT_EQ(h.find("GVCFBlock"), std::string::npos);
    EXPECT_EQ(h.find("SVTYPE"), std::string::npos);
    EXPECT_NE(h.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"), std::string::npos);
    // V_TWO and V_FMT come from the same builder, so a single annotator serves both, and its INFO
    // names list just the selected field.
    ASSERT_EQ(c.annotators.size(), 1u);
    EXPECT_EQ(c.annotators[0]->infoNames, (Annotator::NameSet{"V_TWO"}));
}

TEST_F(VariantCallAlgoTest, LowQualAndBreakendLines)
{
    // LowQual is declared when the emit threshold lies below the call threshold, as in 10 against
    // 30, or when everything is emitted. Equal or reversed thresholds in the other modes leave it
    // out.
    struct Case {
        double call, emit;
        int mode;
        bool lowQual;
    } cases[] = {
        {30, 10, EMIT_VARIANT, true},
        {30, 30, EMIT_VARIANT, false},
        {10, 30, EMIT_CONFIDENT, false},
        {30, 30, EMIT_ALL, true},
    };
    for (const Case& k : cases) {
        TestCaller c(ctx);
        c.callConf = k.call;
        c.emitConf = k.emit;
        c.emitMode = k.mode;
        std::string h = initHeader(c);
        EXPECT_EQ(hasLine(h, "##FILTER=<ID=LowQual,Description=\"Low quality\">"), k.lowQual) << h;
    }
    TestCaller c(ctx);
    c.varType = 3 | VT_BREAKEND;
    std::string h = initHeader(c);
    EXPECT_TRUE(hasLine(h, "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend "
                           "haplotype\">"))
        << h;
    EXPECT_TRUE(hasLine(h, "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">"));
}

TEST_F(VariantCallAlgoTest, GVCFHeaderAndBands)
{
    TestCaller c(ctx);
    c.samples = {"S1"};
    c.emitMode = EMIT_GVCF;
    std::string h = initHeader(c);
    EXPECT_TRUE(hasLine(h, "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this "
                           "location\">"))
        << h;
    EXPECT_TRUE(hasLine(h, "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">"));
    size_t n = 0;
    // Moves on by one character after each hit, past the newline just matched, so each block line
    // is counted once.
    for (size_t p = h.find("\n##GVCFBlock"); p != std::string::npos; p = h.find("\n##GVCFBlock", p + 1))
        n++;
    // One block for each default band limit: the first starts at 0 and each limit ends one block
    // and starts the next, up to INT_MAX.
    EXPECT_EQ(n, 65u);
    EXPECT_TRUE(hasLine(h, "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)"));
    EXPECT_TRUE(hasLine(h, "##GVCFBlock90-99=minGQ=90(inclusive),maxGQ=99(exclusive)"));
    EXPECT_TRUE(hasLine(h, "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)"));

    TestCaller b(ctx);
    b.samples = {"S1"};
    b.emitMode = EMIT_GVCF;
    // Limits 10 and INT_MAX leave two blocks, 0-10 and 10-2147483647. The absent 0-1 block shows
    // that the defaults were replaced.
    ASSERT_TRUE(parseGQBands(b.gqBands, "10"));
    h = initHeader(b);
    EXPECT_TRUE(hasLine(h, "##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)")) << h;
    EXPECT_TRUE(hasLine(h, "##GVCFBlock10-2147483647=minGQ=10(inclusive),maxGQ=2147483647(exclusive)"));
    EXPECT_EQ(h.find("GVCFBlock0-1="), std::string::npos);

    // Exactly one sample is required, so an empty list is refused with the same message as a list
    // of two.
    for (std::vector<std::string> samples : {std::vector<std::string>{"S1", "S2"}, std::vector<std::string>{}}) {
        TestCaller two(ctx);
        two.samples = samples;
        two.emitMode = EMIT_GVCF;
        two.outputPath = dir.file("two.g.vcf");
        try {
            two.init();
            ADD_FAILURE() << "no exception";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("TestCaller: Only a single sample is allowed in GVCF emit mode"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(VariantCallAlgoTest, DbsnpContigsMustFitTheReference)
{
    // bgzip replaces the plain file with a .gz beside it, so the returned path carries that
    // suffix. Just chr1 is declared: the good file shows that the VCF need not name all contigs of
    // the reference.
    auto makeVcf = [&](const std::string& name, int chr1Length) {
        std::string path = dir.file(name);
        spit(path, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(chr1Length) +
                       ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       "chr1\t5\trs5\tA\tG\t.\t.\t.\n");
        EXPECT_EQ(shell("bgzip -f " + testutil::quoted(path) + " && tabix -p vcf " + testutil::quoted(path) +
                        ".gz"),
                  0);
        return path + ".gz";
    };
    TestCaller good(ctx);
    good.dbsnpPath = makeVcf("good.vcf", 1000);
    std::string h = initHeader(good);
    EXPECT_TRUE(hasLine(h, "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">")) << h;

    TestCaller bad(ctx);
    // One base short of the 1000 in the reference. The exception names the file, while the contig
    // at fault is reported on stderr.
    bad.dbsnpPath = makeVcf("bad.vcf", 999);
    bad.outputPath = dir.file("bad_out.vcf");
    testing::internal::CaptureStderr();
    try {
        bad.init();
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("TestCaller: contigs in vcf " + bad.dbsnpPath +
                                             " are not compatible with the reference"),
                  std::string::npos)
            << e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Contig chr1 has a different size"), std::string::npos) << err;
}

TEST_F(VariantCallAlgoTest, SplitGroupProblemsAreAllReported)
{
    VCFHeader h;
    for (const char* s : {"A", "B", "C"})
        h.addSample(s);
    GenomeIndex::Param p;
    p.format = "vcf";
    // Holds one example of each problem: an empty group, B in two groups, Z unknown and C in no
    // group. The map is ordered by path, so g1 is met before g2 and the message on B names g2
    // first.
    std::map<std::string, std::vector<std::string>> groups = {
        {dir.file("g0.vcf"), {}},
        {dir.file("g1.vcf"), {"A", "B"}},
        {dir.file("g2.vcf"), {"B", "Z"}},
    };
    testing::internal::CaptureStderr();
    try {
        delete VariantCallAlgo::createWriter("TestCaller", dir.file("split.vcf"), groups, h, p);
        ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("TestCaller: split group configuration error"), std::string::npos);
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (std::string m : {"TestCaller: empty split group '" + dir.file("g0.vcf") + "'\n",
                          "TestCaller: sample name 'B' in both split group '" + dir.file("g2.vcf") + "' and '" +
                              dir.file("g1.vcf") + "'\n",
                          "TestCaller: unknown sample name 'Z' in split group '" + dir.file("g2.vcf") + "'\n",
                          std::string("TestCaller: sample name 'C' not in any split group\n")})
        EXPECT_NE(err.find(m), std::string::npos) << m << err;

    // Valid groups split the output and link the lines by RECID; a
    // sharded-traversal run (exact index) never splits.
    groups = {{dir.file("g1.vcf"), {"A", "C"}}, {dir.file("g2.vcf"), {"B"}}};
    // createWriter() also adds the RECID definition to h, so it must run before writeHeader(). The
    // caller owns the writer and closes it before deleting it.
    VCFWriter* w = VariantCallAlgo::createWriter("TestCaller", dir.file("split.vcf"), groups, h, p);
    EXPECT_NE(dynamic_cast<VCFSplitWriter*>(w), nullptr);
    const char* number;
    const char* type;
    const char* desc;
    EXPECT_TRUE(h.getInfo("RECID", number, type, desc));
    w->writeHeader(h);
    w->close();
    delete w;
    EXPECT_NE(slurp(dir.file("g2.vcf")).find("FORMAT\tB\n"), std::string::npos);

    VCFHeader h2 = h;
    // The earlier call left RECID in h, so the copy is cleaned first; otherwise the check that an
    // exact-index run does not add it would fail.
    h2.removeInfo("RECID");
    p.exact = true;
    w = VariantCallAlgo::createWriter("TestCaller", dir.file("exact.vcf"), groups, h2, p);
    EXPECT_EQ(dynamic_cast<VCFSplitWriter*>(w), nullptr);
    EXPECT_FALSE(h2.getInfo("RECID", number, type, desc));
    w->close();
    delete w;
}

TEST_F(VariantCallAlgoTest, MultinomialPseudocountsAndStats)
{
    TestCaller c(ctx);
    c.genotypeModel = MODEL_MULTINOMIAL;
    // The second path does not exist and must be reported as -1, keeping its place in the list.
    c.inputFiles = {ref.path, dir.file("missing")};
    initHeader(c);
    // The expected values follow from the default priors times the reference pseudocount of 10:
    // 0.001 gives 0.01 and 0.000125 gives 0.00125.
    EXPECT_DOUBLE_EQ(c.priors.refPseudocount, 10);
    EXPECT_DOUBLE_EQ(c.priors.snpPseudocount, 0.01);
    EXPECT_DOUBLE_EQ(c.priors.indelPseudocount, 0.00125);
    std::map<std::string, std::vector<std::string>> info;
    c.collectStats(info);
    EXPECT_EQ(info["input file size"], (std::vector<std::string>{std::to_string(slurp(ref.path).size()), "-1"}));
    EXPECT_EQ(info["output file size"], (std::vector<std::string>{std::to_string(slurp(c.outputPath).size())}));
}

TEST_F(VariantCallAlgoTest, StandardOutput)
{
    TestCaller c(ctx);
    c.outputPath = "-";
    testing::internal::CaptureStdout();
    c.init();
    c.finish();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match just at the start, so this checks that nothing is printed
    // ahead of the VCF header.
    EXPECT_EQ(out.rfind("##fileformat=VCFv4.2\n", 0), 0u) << out;
    EXPECT_NE(out.find("#CHROM\tPOS"), std::string::npos);
}

TEST_F(VariantCallAlgoTest, HelpAndModeChecks)
{
    // A copy of the context, so the changed mode stays out of the fixture's own. No output path is
    // set either, as help mode must not open a writer.
    AlgoContext help = ctx;
    help.mode = MODE_HELP;
    TestCaller h(help);
    h.init(); // nothing to set up
    EXPECT_EQ(h.writer, nullptr);

    AlgoContext merge = ctx;
    merge.mode = MODE_NON_TRAVERSAL;
    TestCaller m(merge);
    bool ran = false;
    // In non-traversal mode init() itself runs the merge job and opens no writer. The lambda
    // refers to the local flag, which lives until the end of the test.
    m.mergeJob = [&] { ran = true; };
    m.init();
    EXPECT_TRUE(ran);
    EXPECT_EQ(m.writer, nullptr);
}

} // namespace
