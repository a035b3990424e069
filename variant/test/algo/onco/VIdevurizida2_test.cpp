// VIdevurizida2 outside the driver: option and sample set-up, the per-locus
// activity test on SAM fixtures, the cutting, assembly and trimming of
// active regions, and the scoring steps of a region (events, allele
// likelihoods, clip marks, realignment, pair-HMM chunks, fragments and
// contamination downsampling).

#include "algo/onco/VIdevurizida2.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RealignedRead.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/dravolin_fixture.h"
#include "base/Exception.h"
#include "readdata/Read.h"

namespace {

using dravolin::CallerRun;
using dravolin::Genome;
using dravolin::SamRead;
using dravolin::matchingRead;
using dravolin::otherBase;

// P is a 0-based offset: the fixtures index the contig string with it, while VCF text writes the
// same base as P + 1.
constexpr uint32_t P = 500; // the locus the activity cases look at

// Tests reach the engine in two ways. Those that call its methods directly go through prepare()
// first and end with finish(); those that need whole regions pass the engine to run.walkShard()
// and look at what the hooks receive. In both cases algo() supplies the options, and the run and
// the algo must outlive the engine, which refers to them. Declaring them in the order run, algo,
// engine ensures that, since locals are destroyed in reverse.
class VIdevurizida2Test : public testing::Test {
protected:
    VIdevurizida2Test() : dir("videvurizida2") {}

    // The algo over run with these options (output and samples added),
    // initialised.
    std::unique_ptr<VIdevurizida2> algo(CallerRun& run, std::vector<std::string> args,
                                        const std::string& output = "out.vcf")
    {
        // The program name fills the argv[0] slot and the output path goes last, after the options
        // of the case, so a case lists nothing but its own options.
        args.insert(args.begin(), "VIdevurizida2");
        args.push_back(dir.file(output));
        std::vector<char*> argv;
        // The pointers refer to the strings inside args, so args must not grow or change after
        // this loop. It is taken by value, which gives the parser writable text without touching
        // the caller's copy.
        for (std::string& a : args)
            argv.push_back(a.data());
        // A C argument vector ends with a null pointer that argc does not count, so argc below is
        // args.size() and not argv.size().
        argv.push_back(nullptr);
        auto a = std::make_unique<VIdevurizida2>(run.ctx, static_cast<int>(args.size()), argv.data());
        a->init();
        return a;
    }

    // Gives the message of the Exception thrown while the algo is built or initialised, or "" when
    // the options are accepted. Another exception type is not caught here and fails the test. The
    // algo made on success is destroyed at once.
    std::string errorOf(CallerRun& run, const std::vector<std::string>& args)
    {
        try {
            algo(run, args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }

    // The engine's shard [start, end) of chr1 set up with its reads loaded,
    // as the walker would before the first window.
    void prepare(CallerRun& run, Algo::Engine& e, uint32_t start, uint32_t end)
    {
        // The contig, the owned range and the shard have to be in place before e.init(). The range
        // to load is then asked of the engine, so fill() comes last. The contig is fixed to chr1,
        // with run.contigs[0] as its entry.
        run.cache->setContig("chr1");
        run.cache->setOwnedRange(start, end);
        run.ctx.current_contig = &run.contigs[0];
        run.ctx.shard = Shard();
        run.ctx.shard.contig = run.contigs[0].name;
        // The shard's bounds are held twice in the context, in ctx.shard and in separate fields.
        // Both are set together here so that the engine finds the same range whichever it reads.
        run.ctx.shard.start = run.ctx.shard_start = start;
        run.ctx.shard.end = run.ctx.shard_end = end;
        // The number grows with each call, so a test that prepares several engines over one run,
        // as the contamination cases do, gives every shard a number of its own.
        run.ctx.shard.number = run.ctx.shard_number = run.shardNumber++;
        e.init();
        run.cache->fill(e.fetchStart(), e.fetchEnd());
    }

    ScratchDir dir;
    Genome genome;
};

// S1 is the sample of read group g1 and S2 that of g2, as the two-sample header in the filter test
// spells out. A read's rg therefore decides whether it counts as tumor or normal.
const std::vector<std::string> kPair = {"--tumor_sample", "S1", "--normal_sample", "S2"};

// The sample options go in front of the case's own. The filter test depends on this order: it
// looks at argument 2 to tell a paired case, where that is --normal_sample, from a tumor-only one.
std::vector<std::string> with(std::vector<std::string> args)
{
    args.insert(args.begin(), kPair.begin(), kPair.end());
    return args;
}

// ---------------------------------------------------------------- options

TEST_F(VIdevurizida2Test, RefusedOptionsAndSamples)
{
    CallerRun run(dir, genome, {});
    spit(dir.file("model.txt"), "not a model\n");
    // Messages are compared word for word, prefix included. The one exception is "*", which stands
    // for any non-empty message and is used where only the failure to open a missing file matters.
    // Pairs of cases pin the limits: 255 is accepted as min_base_qual and 256 is not;
    // insQualCap=40 passes, but the same key without a value does not.
    const struct Case {
        std::vector<std::string> args;
        const char* error; // "" when accepted
    } cases[] = {
        {with({"--min_base_qual", "256"}), "VIdevurizida2: invalid min_base_qual 256"},
        {with({"--min_base_qual", "-1"}), "VIdevurizida2: invalid min_base_qual -1"},
        {with({"--min_base_qual", "255"}), ""},
        {with({"--fg_min_base_qual", "300"}), "VIdevurizida2: invalid fg_min_base_qual 300"},
        {with({"--pcr_indel_model", "sloppy"}), "VIdevurizida2: invalid PCR indel model sloppy"},
        {with({"--kmer_sizes", "10,x"}), "VIdevurizida2: kmer size list 10,x"},
        {with({"--kmer_sizes", ""}), "VIdevurizida2: kmer size list "},
        {with({"--kmer_sizes", "0"}), "VIdevurizida2: kmer size list 0"},
        {with({"--callable_depth", "1x"}), "VIdevurizida2: invalid value for callable_depth: 1x"},
        {with({"--phmm_param", "insQualCap=40,delQualCap"}),
         "VIdevurizida2: invalid phmm_param format insQualCap=40,delQualCap"},
        {with({"--phmm_param", "insQualCap="}), "VIdevurizida2: invalid phmm_param format insQualCap="},
        {with({"--phmm_param", "noSuchKey=1"}), "VIdevurizida2: invalid phmm_param settings noSuchKey=1"},
        {with({"--phmm_param", "insQualCap=40"}), ""},
        {with({"--output_original_names"}), "VIdevurizida2: option --output_original_names is not supported"},
        {with({"--filter_t_alt_frac", "0.1"}), "VIdevurizida2: option --filter_t_alt_frac is not supported"},
        {with({"--merge"}), "VIdevurizida2: --merge must not have input reference or bam files"},
        {{"--tumor_sample", "S9", "--normal_sample", "S2"},
         "VIdevurizida2: tumor sample SM tag \"S9\" is not present in the bam file"},
        {{"--tumor_sample", "S1", "--normal_sample", "S9"},
         "VIdevurizida2: normal sample SM tag \"S9\" is not present in the bam file"},
        {{"--tumor_sample", "S1"}, "VIdevurizida2: the input bam file has SM tags that are not being used"},
        {{"--detect_pon"}, "VIdevurizida2: multiple tumor sample id"},
        {with({"--germline_vcf", dir.file("missing.vcf.gz")}), "*"},
    };
    // All cases share one run, but errorOf() builds a fresh algo for each, so options of one case
    // cannot leak into the next.
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& a : c.args)
            text += a + " ";
        SCOPED_TRACE(text);
        const std::string error = errorOf(run, c.args);
        // c.error is a char pointer. Turning it into a std::string makes == compare the text; two
        // pointers would be compared by address.
        if (std::string(c.error) == "*")
            EXPECT_NE(error, "");
        else
            EXPECT_EQ(error, c.error);
    }
}

TEST_F(VIdevurizida2Test, SampleSetUpFromTheReadGroups)
{
    // One read group per sample; a second group of the tumor is fine.
    const struct Case {
        // A header may name a sample in several read groups, but a sample that is neither tumor
        // nor normal is an error. S1 in g1 and g3 passes with --tumor_sample S1 alone, while S3
        // beside the named S1 and S2 is refused. --detect_pon needs no sample name when the header
        // has just one.
        const char* groups;
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {"@RG\tID:g1\tSM:S1\n@RG\tID:g3\tSM:S1\n", {"--tumor_sample", "S1"}, ""},
        {"@RG\tID:g1\tSM:S1\n", {"--detect_pon"}, ""},
        {"@RG\tID:g1\tSM:S1\n@RG\tID:g2\tSM:S2\n@RG\tID:g3\tSM:S3\n", with({}),
         "VIdevurizida2: the input bam file has SM tags that are not being used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        // The header differs from case to case, so each case needs a run of its own, and each run
        // gets its own directory.
        ScratchDir sub("videvurizida2_rg");
        CallerRun run(sub, genome, {}, 0, c.groups);
        EXPECT_EQ(errorOf(run, c.args), c.error);
    }
    // A read group without a sample is refused by the input itself.
    ScratchDir sub("videvurizida2_nosm");
    EXPECT_THROW(CallerRun(sub, genome, {}, 0, "@RG\tID:g1\n"), Exception);
}

TEST_F(VIdevurizida2Test, OptionValuesReachTheParameters)
{
    CallerRun run(dir, genome, {});
    spit(dir.file("pcr.model"), "x\n");
    // The two panels hold no records: the test only looks at the paths kept in ponPaths, which
    // must come out in the order the options were given.
    for (const char* name : {"a.vcf", "b.vcf"}) {
        spit(dir.file(name), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        // bgzip -f replaces a.vcf by a.vcf.gz, and tabix then indexes that file. The order matters
        // because tabix needs block-compressed input; && stops the chain, and so fails the
        // assertion, if the first step fails.
        ASSERT_EQ(shell("bgzip -f " + testutil::quoted(dir.file(name)) + " && tabix -p vcf " +
                        testutil::quoted(dir.file(name) + ".gz")),
                  0);
    }
    {
        auto a = algo(run, with({}));
        // p refers to the param inside the algo, so it is good only while a lives. That is why the
        // checks of the defaults sit in this block together with their algo.
        const VIdevurizida2::Param& p = a->param;
        EXPECT_EQ(p.kmer_sizes, (std::vector<int>{10, 25}));
        EXPECT_EQ(p.pcr_indel_model, 3);
        EXPECT_EQ(p.read_flag_mask, 0x360704u);
        EXPECT_EQ(a->trim.indelPadding, 75);
        EXPECT_EQ(a->trim.maxExtension, 100);
        // The indices follow the samples: S1, the tumor, is 0 and S2, the normal, is 1.
        EXPECT_EQ(a->tumorIndex, 0);
        EXPECT_EQ(a->normalIndex, 1);
    }
    // Several of these options reach further than their own field. --default_af sets the value for
    // both the paired and the tumor-only case, --min_base_qual also moves the assembly's limit to
    // 12, and with --prune_factor given adaptive pruning must be off. A negative
    // --max_mnp_distance ends up as 0, and "+31" extends the default sizes 10 and 25 instead of
    // replacing them.
    auto a = algo(run, with({"--kmer_sizes", "+31", "--max_mnp_distance", "-3", "--default_af", "0.001",
                             "--pcr_indel_model", "hostile", "--pon", dir.file("a.vcf.gz"), "--pon", dir.file("b.vcf.gz"),
                             "--prune_factor", "3", "--trim_soft_clip", "--min_base_qual", "12", "--phasing", "0"}),
                    "x.vcf");
    const VIdevurizida2::Param& p = a->param;
    EXPECT_EQ(p.kmer_sizes, (std::vector<int>{10, 25, 31}));
    EXPECT_EQ(p.max_mnp_distance, 0);
    EXPECT_EQ(p.default_af_tn, 0.001);
    EXPECT_EQ(p.default_af_to, 0.001);
    EXPECT_EQ(p.pcr_indel_model, 1);
    EXPECT_EQ(a->ponPaths, (std::vector<std::string>{dir.file("a.vcf.gz"), dir.file("b.vcf.gz")}));
    EXPECT_EQ(p.prune_factor, 3);
    EXPECT_FALSE(p.adaptive_pruning);
    EXPECT_EQ(p.clip_mode, 3);
    EXPECT_EQ(p.min_base_qual, 12);
    EXPECT_EQ(p.assembly_min_base_qual, 12);
    EXPECT_FALSE(p.phasing);
    // Turning phasing off must also take PGT out of the list of FORMAT fields, not just clear the
    // flag.
    EXPECT_EQ(a->formatAnnotations.count("PGT"), 0u);

    const std::string model = dir.file("pcr.model");
    // param is copied out, since the algo returned here is a temporary that is gone at the end of
    // the statement. The case shows two rules: a model argument that is not a known name but an
    // existing file is kept as a path, and k-mer sizes may be hexadecimal, 0x15 being 16 + 5 = 21.
    VIdevurizida2::Param q = algo(run, with({"--kmer_sizes", "15,0x15", "--pcr_indel_model", model}), "y.vcf")->param;
    EXPECT_EQ(q.kmer_sizes, (std::vector<int>{15, 21}));
    EXPECT_EQ(q.pcr_indel_model_file, model);
    // A repeated --kmer_sizes keeps its last value: "+31" adds to the defaults.
    q = algo(run, with({"--kmer_sizes", "15", "--kmer_sizes", "+31"}), "z.vcf")->param;
    EXPECT_EQ(q.kmer_sizes, (std::vector<int>{10, 25, 31}));
}

TEST_F(VIdevurizida2Test, DebugLociComeFromTheEnvironment)
{
    CallerRun run(dir, genome, {});
    // The number after # is the level, and loci before it limit where it applies. "#3" names no
    // locus and holds everywhere. In the second value the locus that does not parse is left out,
    // so one region remains: 150 lies in 100-200 and gets level 1, while 300-400 lies outside and
    // gets 0. "*" counts as one region that covers everything, with level 1.
    const struct Case {
        const char* value;
        size_t loci;
        int level;
        int at150;
        int at300;
    } cases[] = {{"#3", 0, 3, 3, 3}, {"chr1:100-200,nonsense:x-y#1", 1, 1, 1, 0}, {"*", 1, 1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The variable has to be set before the algo is made, and it is removed again before the
        // checks. The checks therefore see what was stored at set-up, not a fresh look at the
        // environment.
        setenv("dbgloc", c.value, 1);
        algo(run, with({}));
        unsetenv("dbgloc");
        EXPECT_EQ(VIdevurizida2::debugLoci().regions.size(), c.loci);
        EXPECT_EQ(VIdevurizida2::debugLoci().level, c.level);
        EXPECT_EQ(VIdevurizida2::debugLevelAt("chr1", 150, 151), c.at150);
        EXPECT_EQ(VIdevurizida2::debugLevelAt("chr1", 300, 400), c.at300);
    }
    // The loci are reached through static functions and so outlast a single algo. Making one
    // without the variable has to clear what the last case left behind.
    algo(run, with({}));
    EXPECT_EQ(VIdevurizida2::debugLevelAt("chr1", 150, 151), 0);
}

// ---------------------------------------------------------------- activity

// A read of 60 bases around P, matching the reference, quality 30.
SamRead around(const Genome& g, const std::string& name, const std::string& rg)
{
    // The read covers [P - 30, P + 30), so read offset 30 is the base at P. carrying() relies on
    // this when it edits index 30.
    SamRead r = matchingRead(g, name, "chr1", P - 30, 60);
    r.rg = rg;
    return r;
}

// The same carrying base b (or the other base) at P with quality q.
SamRead carrying(const Genome& g, const std::string& name, const std::string& rg, int q, char b = 0)
{
    SamRead r = around(g, name, rg);
    r.seq[30] = b ? b : otherBase(r.seq[30]);
    // SAM stores a quality as a character 33 above its value, so 25 becomes ':' (58). The '?' used
    // for whole reads further down is 63, which is quality 30.
    r.qual[30] = static_cast<char>(q + 33);
    return r;
}

// Adds refReads matching reads to the given ones. The names begin with the read group, so tumor
// and normal sets can be mixed without two unrelated reads sharing a name and being taken for
// mates.
std::vector<SamRead> reads(const Genome& g, int refReads, std::vector<SamRead> more, const std::string& rg = "g1")
{
    for (int i = 0; i < refReads; i++)
        more.push_back(around(g, rg + "ref" + std::to_string(i), rg));
    return more;
}

TEST_F(VIdevurizida2Test, ActivityOfALocus)
{
    const Genome& g = genome;
    const char refBase = g.seq("chr1")[P];
    // Two alternates of the same quality sum: the lower code wins.
    const char low = refBase == 'A' ? 'C' : 'A';
    // Whatever the reference base is, low and high differ from it and from each other, and low has
    // the smaller code. For a reference A they are C and T, for T they are A and G, and otherwise
    // A and T.
    const char high = refBase == 'T' ? 'G' : 'T';
    // The name ends in the requested base, or in x when none is given. The tie case joins two such
    // sets, and without that letter alt0 and alt1 would appear twice under the same names.
    auto alts = [&](int n, int q, const std::string& rg = "g1", char b = 0) {
        std::vector<SamRead> v;
        for (int i = 0; i < n; i++)
            v.push_back(carrying(g, rg + "alt" + std::to_string(i) + std::string(1, b ? b : 'x'), rg, q, b));
        return v;
    };
    auto join = [](std::vector<SamRead> a, const std::vector<SamRead>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A paired read whose mate starts 10 before it: the mate covers P.
    SamRead overlapped = carrying(g, "pair", "g1", 25);
    // The flag bits say paired, mate on the reverse strand and first of the pair. The mate starts
    // at P - 40 and the template is 70 long, so it runs to P + 30, which is the end of this read.
    overlapped.flag = 0x1 | 0x20 | 0x40;
    overlapped.matePos = P - 40;
    overlapped.tlen = 70;
    SamRead inserted = around(g, "ins", "g1");
    // The 31 matched bases run from P - 30 to P itself, so P is the base the insertion is anchored
    // at. The sequence is 31 + 12 + 29 = 72 long, and the quality string has to match that length.
    inserted.cigar = "31M12I29M";
    inserted.seq = g.seq("chr1").substr(P - 30, 31) + std::string(12, 'A') + g.seq("chr1").substr(P + 1, 29);
    inserted.qual = std::string(72, '?');
    SamRead deleted = around(g, "del", "g1");
    // The matched part ends at P, the deletion takes P + 1 to P + 3, and the read resumes at P +
    // 4. The read has 31 + 29 = 60 bases but spans 63 on the reference.
    deleted.cigar = "31M3D29M";
    deleted.seq = g.seq("chr1").substr(P - 30, 31) + g.seq("chr1").substr(P + 4, 29);
    deleted.qual = std::string(60, '?');
    SamRead lowQual = carrying(g, "low", "g1", 6);

    // The expected base sums come to quality plus 5 per read: four reads at 25 give 4 * 30 = 120,
    // and the one capped at 20 by its mate gives 25. altCode is left at -1 where the alternate
    // depends on the genome's base at P; 5 is the code expected for both indels. flags 0 means
    // that the locus is active.
    const struct Case {
        const char* name;
        std::vector<SamRead> reads;
        int depth;
        int altCode; // -1: not checked
        int altCount;
        int altQualSum;
        double lod; // NaN: not checked
        int flags;
    } cases[] = {
        {"8 ref, 4 alt at q25", reads(g, 8, alts(4, 25)), 12, -1, 4, 120, 8.18, 0},
        {"no alternate", reads(g, 12, {}), 12, 0, 0, 0, 0.0, 0x4},
        {"tie goes to the lower code", reads(g, 8, join(alts(2, 25, "g1", high), alts(2, 25, "g1", low))), 12,
         low == 'A' ? 0 : 1, 2, 60, NAN, 0},
        {"mate overlap caps at 20", reads(g, 8, {overlapped}), 9, -1, 1, 25, NAN, 0x4},
        {"quality 6 is depth only", reads(g, 8, {lowQual}), 9, 0, 0, 0, NAN, 0x4},
        {"12-base insertion", reads(g, 8, {inserted}), 9, 5, 1, 127, NAN, 0},
        {"3-base deletion anchor", reads(g, 8, {deleted}), 9, 5, 1, 50, NAN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida2_act");
        CallerRun run(sub, genome, c.reads);
        auto a = algo(run, with({}));
        VIdevurizida2::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        // The window starts at P - 10, so slot 10 of the engine's per-position arrays is P.
        e.computeLocusActivity(P - 10, P + 10);
        const auto& t = e.tumor[10];
        EXPECT_EQ(t.depth, c.depth);
        if (c.altCode >= 0) {
            EXPECT_EQ(t.altCode, c.altCode);
        }
        EXPECT_EQ(t.altCount, c.altCount);
        EXPECT_EQ(t.altQualSum, c.altQualSum);
        if (!std::isnan(c.lod)) {
            // The three terms are natural logarithms. The factor is 1 / ln 10 and turns their sum
            // into the log10 odds that the table lists.
            EXPECT_NEAR((t.logBeta + t.weightedLogOdds + t.entropy) * 0.4342944819032518, c.lod, 0.01);
        }
        // Only the low byte is compared, so higher bits of the flags may be set without failing
        // the case. A locus with any of the low bits in the table must get activity 0, and one
        // with none of them activity 1.
        EXPECT_EQ(e.flags[10] & 0xff, c.flags);
        EXPECT_EQ(e.activityValues()[10], c.flags == 0 ? 1.0 : 0.0);
        // Deleted positions carry the deletion's quality too.
        if (std::string(c.name) == "3-base deletion anchor")
            for (int k = 11; k <= 13; k++) {
                // Slots 11 to 13 are P + 1 to P + 3, the bases that the read deletes. They must
                // show the same code and quality sum as the anchor at slot 10.
                EXPECT_EQ(e.tumor[static_cast<size_t>(k)].altCode, 5);
                EXPECT_EQ(e.tumor[static_cast<size_t>(k)].altQualSum, 50);
            }
        // finish() hands over an object that the caller has to delete. These tests have no use for
        // its contents.
        delete e.finish();
    }
}

TEST_F(VIdevurizida2Test, NormalSupportAndPopulationFiltersSilenceALocus)
{
    const Genome& g = genome;
    auto alts = [&](int n, int q, const std::string& rg) {
        std::vector<SamRead> v;
        for (int i = 0; i < n; i++)
            v.push_back(carrying(g, rg + "alt" + std::to_string(i), rg, q));
        return v;
    };
    // These are the reads of the first activity case, 8 reference and 4 alternate at quality 25,
    // which is active with flags 0. A flag seen in the cases below therefore comes from the normal
    // sample, the germline file or the panel.
    std::vector<SamRead> tumor = reads(g, 8, alts(4, 25, "g1"));
    // Adds 6 reference and 4 alternate reads of the normal. With 5 added to each quality as above,
    // alternates at 25 sum to 120 and silence the locus, while at 20 they sum to 100 and do not.
    // The reads share one start, so appending them keeps the position order.
    auto pair = [&](int normalQ) {
        std::vector<SamRead> v = tumor;
        for (const SamRead& r : reads(g, 6, alts(4, normalQ, "g2"), "g2"))
            v.push_back(r);
        return v;
    };
    // Population and panel files: one record at P.
    const std::string vcfHead = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                                "##contig=<ID=chr2,length=1000>\n"
                                "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // carrying() also picks its alternate with otherBase(), so the record made from these two
    // strings names exactly the allele that the tumor reads show.
    const std::string ref(1, g.seq("chr1")[P]), alt(1, otherBase(g.seq("chr1")[P]));
    auto vcf = [&](const std::string& name, const std::string& info) {
        const std::string path = dir.file(name);
        spit(dir.file(name + ".vcf"),
             vcfHead + "chr1\t" + std::to_string(P + 1) + "\t.\t" + ref + "\t" + alt + "\t.\tPASS\t" + info + "\n");
        // The check is EXPECT and not ASSERT because a fatal assertion returns without a value,
        // which does not compile in a lambda that returns the path. bgzip -c writes to standard
        // output, so the redirect chooses the name.
        EXPECT_EQ(shell("bgzip -c " + testutil::quoted(dir.file(name + ".vcf")) + " > " + testutil::quoted(path) +
                        " && tabix -p vcf " + testutil::quoted(path)),
                  0);
        return path;
    };
    const std::string germline = vcf("germline.vcf.gz", "AF=0.02");
    const std::string pon = vcf("pon.vcf.gz", ".");

    // Each source has its own bit: 0x10 for the normal, 0x20 for the germline file, 0x40 for the
    // panel. The germline file acts only without a normal: the same file and reads give 0x20 with
    // S1 alone and 0 with the pair. The panel acts with a normal present too, and the two "sites
    // called" options keep the bit from being set.
    const struct Case {
        const char* name;
        std::vector<SamRead> reads;
        std::vector<std::string> args;
        int flags;
    } cases[] = {
        {"normal sum 120", pair(25), kPair, 0x10},
        {"normal sum 100", pair(20), kPair, 0},
        {"germline AF 0.02", tumor, {"--tumor_sample", "S1", "--germline_vcf", germline}, 0x20},
        {"germline sites called", tumor, {"--tumor_sample", "S1", "--germline_vcf", germline, "--call_germline_sites"},
         0},
        {"germline only tumor-only", tumor, with({"--germline_vcf", germline}), 0},
        {"panel of normals", tumor, with({"--pon", pon}), 0x40},
        {"panel sites called", tumor, with({"--pon", pon, "--call_pon_sites"}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir sub("videvurizida2_filters");
        const bool tumorOnly = c.args.size() > 1 && c.args[2] != "--normal_sample";
        // A tumor-only case must not have S2 in its header, as a sample that no option names is
        // refused at set-up.
        CallerRun run(sub, genome, c.reads, 0, tumorOnly ? "@RG\tID:g1\tSM:S1\n" : "@RG\tID:g1\tSM:S1\n@RG\tID:g2\tSM:S2\n");
        auto a = algo(run, c.args);
        VIdevurizida2::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        e.computeLocusActivity(P - 10, P + 10);
        EXPECT_EQ(e.flags[10] & 0xff, c.flags);
        delete e.finish();
    }
}

TEST_F(VIdevurizida2Test, GivenPositionsAreActiveWithoutReads)
{
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                             "##FILTER=<ID=LowQual,Description=\"x\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Three reference bases make the first record cover P to P + 2. Those are slots 10 to 12 of
    // the window from P - 10, so slots 9 and 13 must stay inactive.
    const std::string ref = genome.seq("chr1").substr(P, 3);
    // The second record has POS P + 8, which is 0-based P + 7 and hence slot 17. Its FILTER is not
    // PASS, so it counts only with --given_include_all.
    const std::string body = "chr1\t" + std::to_string(P + 1) + "\t.\t" + ref + "\tA\t.\tPASS\t.\n" + "chr1\t" +
                             std::to_string(P + 8) + "\t.\t" + ref.substr(0, 1) + "\tA\t.\tLowQual\t.\n";
    spit(dir.file("given.vcf"), head + body);
    ASSERT_EQ(shell("bgzip -f " + testutil::quoted(dir.file("given.vcf")) + " && tabix -p vcf " +
                    testutil::quoted(dir.file("given.vcf.gz"))),
              0);
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        CallerRun run(dir, genome, {});
        std::vector<std::string> args = with({"--given", dir.file("given.vcf.gz")});
        if (all)
            args.insert(args.end(), {"--given_include_all", "1"});
        auto a = algo(run, args);
        VIdevurizida2::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        e.computeLocusActivity(P - 10, P + 10);
        const std::vector<double>& v = e.activityValues();
        EXPECT_EQ(v[9], 0.0);
        EXPECT_EQ(v[10], 1.0);
        EXPECT_EQ(v[12], 1.0);
        EXPECT_EQ(v[13], 0.0);
        EXPECT_EQ(v[17], all ? 1.0 : 0.0);
        delete e.finish();
    }
}

TEST_F(VIdevurizida2Test, DistantMateDuplicatesKeepOneOfTheMajorMate)
{
    // Three first-of-pair reads at one start with mates elsewhere: two on
    // chr2 (kept as one), one on another contig that is alone (dropped).
    std::vector<SamRead> v;
    // The three reads share start, strand and flag and differ in where the mate lies. far0 and
    // far1 point to the same place on chr2, which makes that the majority.
    for (int i = 0; i < 3; i++) {
        SamRead r = around(genome, "far" + std::to_string(i), "g1");
        r.flag = 0x1 | 0x40;
        r.mateContig = i < 2 ? "chr2" : "chr1";
        r.matePos = i < 2 ? 100 : 2900;
        r.tlen = 0;
        v.push_back(r);
    }
    // The test contig is only 3000 bases long, so no real pair on it could be this far apart. The
    // distance has to be stated through the template length.
    v[2].tlen = 2000000; // same contig, far enough to count
    // This read is unpaired and has no mate to compare, so it must come through although it starts
    // at the same base as the others.
    v.push_back(around(genome, "near", "g1"));
    CallerRun run(dir, genome, v);
    auto a = algo(run, with({}));
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> list;
    run.cache->getReads(0, 3000, 0, list);
    ASSERT_EQ(list.size(), 4u);
    // The list is edited in place. The assertion before it shows that all four reads were loaded,
    // so a shorter list afterwards is the work of this call.
    e.removeDistantMateDuplicates(list);
    std::vector<std::string> names;
    for (Read* r : list)
        names.push_back(r->name);
    // Only which reads survive is tested, not their order in the list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"far0", "near"}));
    delete e.finish();
}

// ---------------------------------------------------------------- assembly

TEST_F(VIdevurizida2Test, AssembleModesPickTheAssemblers)
{
    struct Case {
        int mode;
        bool deep;
        bool readThreading, featureGraph, fallback, multiKmer;
    };
    // Depth matters only to modes 1, 4, 9 and 12 here, which trade read threading for the feature
    // graph when deep. Mode 3 runs both and mode 5 neither. Adding 8 turns on the multi-k-mer
    // assembler and keeps the choice of the base mode: 8, 9 and 10 follow 0, 1 and 2. Mode 12
    // chooses as 4 does, but without the fallback.
    const Case cases[] = {
        {0, false, true, false, false, false},  {0, true, true, false, false, false},
        {1, false, true, false, false, false},  {1, true, false, true, false, false},
        {2, false, false, true, false, false},  {3, false, true, true, false, false},
        {4, false, true, false, true, false},   {4, true, false, true, true, false},
        {5, false, false, false, false, false}, {8, false, true, false, false, true},
        {9, true, false, true, false, true},    {10, false, false, true, false, true},
        {12, false, true, false, false, true},  {12, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " deep " << c.deep);
        // The limit itself counts as deep: 100000 against 100000 is deep, 99999 is not.
        const SomaticAssemblers a = somaticAssemblers(c.mode, c.deep ? 100000 : 99999, 100000);
        EXPECT_EQ(a.readThreading, c.readThreading);
        EXPECT_EQ(a.featureGraph, c.featureGraph);
        EXPECT_EQ(a.fallback, c.fallback);
        EXPECT_EQ(a.multiKmer, c.multiKmer);
    }
}

namespace {

// Haplotypes over 60 reference bases of chr1 from 1000.
struct HaplotypeSet {
    explicit HaplotypeSet(const Genome& g) : bases(g.seq("chr1").substr(1000, 60))
    {
        ref = std::make_unique<Haplotype>(bases.data(), bases.size(), loc(), true, 0);
        ref->cigar.add(60, BAM_CMATCH);
        // The reference goes in first and so has index 0; haplotypes from addSnps() follow in the
        // order of the calls.
        results.add(ref.get());
    }
    GenomeLoc loc() const { return GenomeLoc{1000, 1060, "chr1"}; }
    // A haplotype with the other base at each reference offset of snps.
    void addSnps(const std::vector<int>& snps, double score = 0)
    {
        std::string s = bases;
        for (int o : snps)
            s[static_cast<size_t>(o)] = otherBase(s[static_cast<size_t>(o)]);
        Cigar c;
        c.add(60, BAM_CMATCH);
        // h is freed when the function returns while results lives on, so this helper relies on
        // add() not holding on to the pointer it is given.
        std::unique_ptr<Haplotype> h(Haplotype::makeOwned(s.data(), s.size(), loc(), false, score, c));
        results.add(h.get());
    }
    std::string bases;
    std::unique_ptr<Haplotype> ref;
    AssemblyResultSet results;
};

std::string textOf(const Haplotype& h)
{
    return std::string(h.bases, h.length);
}

} // namespace

TEST_F(VIdevurizida2Test, GivenAllelesTheAssemblyLacksAddHaplotypes)
{
    // The starting set is the reference at index 0 and one haplotype with the SNP at offset 10 at
    // index 1. What the call adds therefore begins at index 2, where the loop that collects the
    // results starts.
    HaplotypeSet set(genome);
    set.addSnps({10});
    const std::string& r = set.bases;
    const std::string snp(1, otherBase(r[10]));
    GivenAlleleMap given;
    // At 1010 the SNP is carried (nothing new), and an insertion there is
    // in the way of the SNP; one right after the SNP is too, as an indel.
    given[1010] = {{r.substr(10, 1), snp}, {r.substr(10, 1), r.substr(10, 1) + "TT"}};
    given[1011] = {{r.substr(11, 1), r.substr(11, 1) + "TT"}};
    given[1020] = {{r.substr(20, 1), std::string(1, otherBase(r[20]))}}; // on both haplotypes
    // The REF has three bases and the ALT keeps the first, so offsets 31 and 32 go. The CIGAR is
    // 31M2D27M, which still spans 31 + 2 + 27 = 60 reference bases.
    given[1030] = {{r.substr(30, 3), r.substr(30, 1)}};                  // a 2-base deletion
    given[1040] = {{r.substr(40, 1), ""}};                               // no alternate: ignored
    addGivenAlleleHaplotypes(*set.ref, given, 1, set.results);

    std::vector<std::string> got;
    for (size_t i = 2; i < set.results.haplotypes.size(); i++)
        got.push_back(textOf(*set.results.haplotypes[i]) + " " + cigarOpsToString(set.results.haplotypes[i]->cigar));
    std::string withSnp = r;
    withSnp[10] = snp[0];
    auto spliced = [](std::string s, size_t at, size_t refLength, const std::string& alt) {
        return s.replace(at, refLength, alt);
    };
    // Six haplotypes come out: each insertion on the reference only, the SNP at 1020 and the
    // deletion on both starting haplotypes. Given alleles are not combined with one another: no
    // result has both an insertion and the SNP at 1020. The order is by position, then by starting
    // haplotype.
    const std::vector<std::string> expected = {
        spliced(r, 10, 1, r.substr(10, 1) + "TT") + " 11M2I49M",
        spliced(r, 11, 1, r.substr(11, 1) + "TT") + " 12M2I48M",
        spliced(r, 20, 1, std::string(1, otherBase(r[20]))) + " 60M",
        spliced(withSnp, 20, 1, std::string(1, otherBase(r[20]))) + " 60M",
        spliced(r, 30, 3, r.substr(30, 1)) + " 31M2D27M",
        spliced(withSnp, 30, 3, r.substr(30, 1)) + " 31M2D27M",
    };
    EXPECT_EQ(got, expected);

    // Only the first five haplotypes take a given allele.
    HaplotypeSet many(genome);
    // Six SNP haplotypes and the reference make seven, two more than the limit, so the final count
    // of 7 + 5 shows the last two being passed over.
    for (int o = 2; o < 8; o++)
        many.addSnps({o});
    GivenAlleleMap one;
    // r was cut from the first set, but both sets use the same 60 bases, so it serves as the REF
    // here as well.
    one[1050] = {{r.substr(50, 1), std::string(1, otherBase(r[50]))}};
    addGivenAlleleHaplotypes(*many.ref, one, 1, many.results);
    EXPECT_EQ(many.results.haplotypes.size(), 7u + 5u);
}

// Twelve reads of 100 bases over P, every one with the other base at P.
std::vector<SamRead> snpReads(const Genome& g)
{
    return dravolin::tiledReads(g, "chr1", P - 95, P + 105, {P});
}

TEST_F(VIdevurizida2Test, RegionsOfOneHaplotypeAreNotScored)
{
    // A k-mer size longer than the window fails read threading and leaves the
    // reference alone; mode 4 then turns to the feature graph.
    struct Case {
        std::vector<std::string> options;
        bool scored;
    };
    // The failing cases each take away the assembler that would find the SNP. The dozen reads
    // cannot give a support of 1000, mode 5 runs no assembler at all, and with k-mers of 2000 read
    // threading has nothing to build from unless mode 4 allows the feature graph to step in.
    const Case cases[] = {
        {{}, true},
        {{"--assemble_mode", "2"}, true},
        {{"--assemble_mode", "2", "--fg_min_snp_support", "1000"}, false},
        {{"--assemble_mode", "5"}, false},
        {{"--kmer_sizes", "2000"}, false},
        {{"--kmer_sizes", "2000", "--assemble_mode", "4"}, true},
        {{"--assemble_mode", "8"}, true},
    };
    CallerRun run(dir, genome, snpReads(genome), 0, "@RG\tID:g1\tSM:S1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {"--tumor_sample", "S1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto a = algo(run, args);
        int regions = 0;
        std::vector<SomaticRegion> scored;
        VIdevurizida2::Engine e(run.ctx, *a);
        // regionHook sees the region whether or not assembly succeeds, and scoreHook only when
        // there is more than the reference to score. Counting both tells a region that was found
        // but not scored from one that was not found.
        e.regionHook = [&](VIdevurizida2::Engine&, SomaticRegion&) { regions++; };
        e.scoreHook = [&](VIdevurizida2::Engine&, SomaticRegion& r) {
            // A fatal assertion only leaves the lambda. The region is then not added to scored, so
            // the count after the walk fails as well.
            ASSERT_GE(r.haplotypes->size(), 2u);
            EXPECT_LE(r.calling.start, P);
            EXPECT_GT(r.calling.end, P);
            EXPECT_LE(r.padded.start, r.calling.start);
            EXPECT_GE(r.padded.end, r.calling.end);
            EXPECT_TRUE(r.refHaplotype->isRef);
            // Everything about the region is checked inside the hook; of the copies, only the
            // number is used after the walk.
            scored.push_back(r);
        };
        // walkShard() takes the place of prepare() here and drives the engine through its windows.
        // Like finish(), it returns an object for the caller to delete.
        delete run.walkShard(e, "chr1", 0, 3000, 0, 100);
        EXPECT_EQ(regions, 1);
        EXPECT_EQ(scored.size(), c.scored ? 1u : 0u);
    }
}

// The feature graph takes every read that min_map_qual admits.
TEST_F(VIdevurizida2Test, FeatureGraphTakesReadsOfTheGivenMappingQuality)
{
    std::vector<SamRead> reads = snpReads(genome);
    for (SamRead& r : reads)
        r.mapq = 15;
    CallerRun run(dir, genome, reads, 0, "@RG\tID:g1\tSM:S1\n");
    // Mode 2 uses the feature graph alone, so read threading cannot hide a graph that refuses the
    // reads. With the limit at 10 and the reads at 15, a stricter fixed limit inside the graph
    // would leave no alternate and scored at 0.
    auto a = algo(run, {"--tumor_sample", "S1", "--assemble_mode", "2", "--min_map_qual", "10"});
    int scored = 0;
    VIdevurizida2::Engine e(run.ctx, *a);
    e.scoreHook = [&](VIdevurizida2::Engine&, SomaticRegion&) { scored++; };
    delete run.walkShard(e, "chr1", 0, 3000, 0, 100);
    EXPECT_EQ(scored, 1);
}

// The multi-k-mer assembler of the somatic callers keeps up to 128
// haplotypes: every combination of five SNPs, each on reads of its own.
TEST_F(VIdevurizida2Test, MultiKmerAssemblyKeepsManyHaplotypes)
{
    std::vector<SamRead> reads;
    // The SNPs lie 20 apart from P - 40 to P + 40. A read of 100 bases starting anywhere from P -
    // 55 to P - 45 reaches at least P + 45, so it carries the state of all five.
    const uint32_t snps[] = {P - 40, P - 20, P, P + 20, P + 40};
    // Bit b of combo says whether SNP b is present; combo 5 is binary 00101 and has the first and
    // the third. Combo 0 is the plain reference. Three starts per combination give 32 * 3 = 96
    // reads.
    for (int combo = 0; combo < 32; combo++) {
        for (uint32_t start = P - 55; start <= P - 45; start += 5) {
            SamRead r = dravolin::matchingRead(genome, "c" + std::to_string(combo) + "_" + std::to_string(start),
                                               "chr1", start, 100);
            for (int b = 0; b < 5; b++)
                if (combo >> b & 1)
                    r.seq[snps[b] - start] = otherBase(r.seq[snps[b] - start]);
            reads.push_back(r);
        }
    }
    // The reads were made combination by combination, so their starts run 445, 450, 455 and then
    // begin again. They are put in position order before the run is built from them.
    std::sort(reads.begin(), reads.end(), [](const SamRead& x, const SamRead& y) { return x.pos < y.pos; });
    CallerRun run(dir, genome, reads, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1", "--assemble_mode", "8", "--kmer_sizes", "10"});
    size_t most = 0;
    VIdevurizida2::Engine e(run.ctx, *a);
    e.scoreHook = [&](VIdevurizida2::Engine&, SomaticRegion& r) { most = std::max(most, r.haplotypes->size()); };
    delete run.walkShard(e, "chr1", 0, 3000, 0, 100);
    // Five SNPs allow 2^5 = 32 haplotypes with the reference among them. More than 16 cannot be
    // reached if the assembler stops at 16.
    EXPECT_GT(most, 16u);
}

TEST_F(VIdevurizida2Test, AGivenAlleleWithoutReadsIsScored)
{
    // No reads at all: the given SNP makes the region active, and the
    // haplotype made for it gives the reference a partner.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const char refBase = genome.seq("chr1")[P];
    spit(dir.file("given.vcf"), head + "chr1\t" + std::to_string(P + 1) + "\t.\t" + refBase + "\t" +
                                    otherBase(refBase) + "\t.\tPASS\t.\n");
    ASSERT_EQ(shell("bgzip -f " + testutil::quoted(dir.file("given.vcf")) + " && tabix -p vcf " +
                    testutil::quoted(dir.file("given.vcf.gz"))),
              0);
    CallerRun run(dir, genome, {}, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1", "--given", dir.file("given.vcf.gz")});
    // Starts at 0 so that the final check also fails when the region is never scored, not only
    // when the given allele adds no haplotype.
    size_t haplotypes = 0;
    VIdevurizida2::Engine e(run.ctx, *a);
    e.scoreHook = [&](VIdevurizida2::Engine&, SomaticRegion& r) { haplotypes = r.haplotypes->size(); };
    delete run.walkShard(e, "chr1", 0, 3000, 0, 100);
    EXPECT_EQ(haplotypes, 2u);
}

// ---------------------------------------------------------------- regions

// Reads of 100 bases every 10 over [from, to) on chr1; every read covering
// an entry of snps carries the other base there.
std::vector<SamRead> tumorTiles(const Genome& g, uint32_t from, uint32_t to, const std::vector<uint32_t>& snps)
{
    return dravolin::tiledReads(g, "chr1", from, to, snps);
}

TEST_F(VIdevurizida2Test, RegionsAreCutAtIntervalGapsAndShardEnds)
{
    // Variants everywhere in [600, 1500): a long active stretch.
    std::vector<uint32_t> snps;
    // A SNP every 7 bases, the last at 600 + 128 * 7 = 1496, leaves no quiet stretch where a
    // region could end by itself. Cuts must then come from the length limit, the interval gap or
    // the shard's end.
    for (uint32_t p = 600; p < 1500; p += 7)
        snps.push_back(p);
    CallerRun run(dir, genome, tumorTiles(genome, 400, 1700, snps), 0, "@RG\tID:g1\tSM:S1\n");
    // The intervals leave out [1000, 1050), which lies in the middle of the active stretch, and
    // reads cover the gap as well. Only the interval list can keep regions out of it.
    run.regions = {Region{"chr1", 0, 1000}, Region{"chr1", 1050, 3000}};
    auto a = algo(run, {"--tumor_sample", "S1"});
    std::vector<Region> seen;
    auto hook = [&](VIdevurizida2::Engine&, SomaticRegion& r) {
        seen.push_back(r.active);
        // The variants begin at 600 and end before 1500 on a contig of 3000 bases, so the full
        // margin of 100 fits on both sides and the subtraction cannot pass below 0.
        EXPECT_EQ(r.window.start, r.active.start - 100);
        EXPECT_EQ(r.window.end, r.active.end + 100);
        EXPECT_FALSE(r.reads->empty());
    };
    {
        VIdevurizida2::Engine e(run.ctx, *a);
        e.regionHook = hook;
        // The 1 goes with the second entry of run.regions, the interval that starts at 1050, and
        // the shard covers that whole interval.
        delete run.walkShard(e, "chr1", 1050, 3000, 1, 100);
    }
    ASSERT_FALSE(seen.empty());
    for (const Region& r : seen) {
        EXPECT_LE(r.end - r.start, 300u);
        EXPECT_GE(r.start, 1050u) << r.start;
    }
    // Regions must arrive in order and may touch but not overlap, otherwise the same variant could
    // be scored twice.
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_GE(seen[i].start, seen[i - 1].end);

    // The first interval's shard [0, 800): regions past its end only as the
    // continuation of one that began inside it, and none across the gap.
    seen.clear();
    {
        VIdevurizida2::Engine e(run.ctx, *a);
        e.regionHook = hook;
        delete run.walkShard(e, "chr1", 0, 800, 0, 100);
    }
    ASSERT_FALSE(seen.empty());
    // This shard ends at 800, inside the active stretch. The first region has to begin within the
    // shard; one that begins at or past 800 is allowed only when it joins the region before it, as
    // the loop checks.
    EXPECT_LT(seen.front().start, 800u);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_LE(seen[i].end, 1000u);
        if (seen[i].start >= 800u) {
            ASSERT_GT(i, 0u);
            EXPECT_GE(seen[i - 1].end, seen[i].start);
        }
    }
}

} // namespace

// ---------------------------------------------------------------- events and scoring

namespace {

// A haplotype over the reference window [1000, 1060) of chr1.
std::unique_ptr<Haplotype> haplotype(const std::string& bases, const std::string& cigar, bool isRef = false)
{
    // The location is the whole window whatever the number of bases, so the CIGAR must use up 60
    // reference bases: 21M2D37M does with 58 bases, and 41M2I19M does with 62.
    return std::unique_ptr<Haplotype>(
        Haplotype::makeOwned(bases.data(), bases.size(), GenomeLoc{1000, 1060, "chr1"}, isRef, 0, parseCigar(cigar)));
}

// The reference window, a haplotype with each event kind, and the
// haplotype list the scoring takes.
struct EventCase {
    // The position of a haplotype in the list is its number in the tests: it is the prefix in
    // entries(), the column of the likelihood matrix and the index in the per-allele haplotype
    // lists. New ones therefore belong at the end. list borrows the pointers that haps owns.
    explicit EventCase(const Genome& g) : r(g.seq("chr1").substr(1000, 60))
    {
        std::string snp = r, mnp = r, snpIns = r, snp50 = r;
        snp[10] = otherBase(r[10]);
        for (int o : {30, 31, 32})
            mnp[o] = otherBase(r[o]);
        snpIns[40] = otherBase(r[40]);
        // The bases go in after offset 40, the one just changed, so the SNP and the insertion's
        // anchor share position 1040.
        snpIns.insert(41, "TT");
        snp50[50] = otherBase(r[50]);
        std::string n = r;
        n[45] = 'N';
        haps.push_back(haplotype(r, "60M", true));                           // 0
        haps.push_back(haplotype(snp, "60M"));                               // 1
        haps.push_back(haplotype(r.substr(0, 21) + r.substr(23), "21M2D37M")); // 2: deletes 1021-1022
        haps.push_back(haplotype(mnp, "60M"));                               // 3
        haps.push_back(haplotype(snpIns, "41M2I19M"));                       // 4: SNP and insertion at 1040
        haps.push_back(haplotype(snp50, "60M"));                             // 5
        // Taking out offsets 51 and 52 anchors this deletion at 1050, where haplotype 5 has its
        // SNP. The likelihood test uses that locus because its two alleles have references of
        // different length.
        haps.push_back(haplotype(r.substr(0, 51) + r.substr(53), "51M2D7M")); // 6: deletes 1051-1052
        haps.push_back(haplotype(n, "60M"));                                 // 7: an N, no event
        for (auto& h : haps)
            list.push_back(h.get());
    }
    std::string r;
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<Haplotype*> list;
};

// The reads of a prepared run sorted by name, then position, each as a
// clip of the whole read.
std::vector<ReadClip> wholeReadClips(CallerRun& run)
{
    std::vector<Read*> reads;
    run.cache->getReads(0, 3000, 0, reads);
    // Sorting by name lets a test address a clip by a fixed index, however the reads lie on the
    // contig. The position breaks ties between records of one name, which the fragment test needs
    // for its pairs.
    std::sort(reads.begin(), reads.end(), [](Read* x, Read* y) {
        const int n = strcmp(x->name, y->name);
        return n != 0 ? n < 0 : x->pos < y->pos;
    });
    std::vector<ReadClip> clips(reads.size());
    for (size_t k = 0; k < reads.size(); k++) {
        clips[k].read = reads[k];
        clips[k].rstart = reads[k]->pos;
        clips[k].rstop = reads[k]->end;
        // qstart is left as a new ReadClip has it. The read pointers come from the run's cache, so
        // the reads must be loaded with prepare() first.
        clips[k].qstop = reads[k]->len;
    }
    return clips;
}

// "h:ref/alt" per event of a position; "-" for an empty alternate.
std::string entries(const std::vector<VIdevurizida2::LocusEvent>& events)
{
    // An indel gets an "i" at the end. ref and alt are read with their lengths, since they may
    // point into longer sequences that do not stop at the allele's end.
    std::string s;
    for (const auto& e : events)
        s += (s.empty() ? "" : " ") + std::to_string(e.haplotype) + ":" + std::string(e.ref, size_t(e.refLength)) +
             "/" + (e.altLength ? std::string(e.alt, size_t(e.altLength)) : "-") + (e.indel ? "i" : "");
    return s;
}

} // namespace

TEST_F(VIdevurizida2Test, EventsAreListedByPosition)
{
    CallerRun run(dir, genome, {}, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    EventCase c(genome);
    VIdevurizida2::LocusEventMap events;
    std::vector<Allele> list;
    // The call fills two outputs: the events keyed by position, and one Allele per haplotype in
    // the order of the input. Haplotype 4 is 62 long there, its 60 window bases and the two
    // inserted ones.
    e.buildEventMap(*c.haps[0], c.list, events, list);
    ASSERT_EQ(list.size(), c.list.size());
    EXPECT_TRUE(list[0].isRef);
    EXPECT_EQ(list[4].length, 62);

    const std::string& r = c.r;
    auto o = [&](int k) { return std::string(1, otherBase(r[size_t(k)])); };
    // An event sits at its first reference base, which for a deletion is the base before the
    // deleted ones: haplotype 2 loses 1021 and 1022 and is listed at 1020 with three reference
    // bases against one. Haplotype 4 has no "i", as its SNP and insertion are merged. Haplotypes 0
    // and 7 do not appear, because an N makes no event.
    const std::map<uint32_t, std::string> expected = {
        {1010, "1:" + r.substr(10, 1) + "/" + o(10)},
        // The deletion, then the haplotype under the empty allele where it
        // deletes.
        {1020, "2:" + r.substr(20, 3) + "/" + r.substr(20, 1) + "i"},
        {1021, "2:" + r.substr(21, 1) + "/-"},
        {1022, "2:" + r.substr(22, 1) + "/-"},
        // A three-base MNP spans its second and third bases.
        {1030, "3:" + r.substr(30, 3) + "/" + o(30) + o(31) + o(32)},
        {1031, "3:" + r.substr(31, 1) + "/-"},
        {1032, "3:" + r.substr(32, 1) + "/-"},
        // A SNP and an insertion at one position make one entry.
        {1040, "4:" + r.substr(40, 1) + "/" + o(40) + "TT"},
        {1050, "5:" + r.substr(50, 1) + "/" + o(50) + " 6:" + r.substr(50, 3) + "/" + r.substr(50, 1) + "i"},
        {1051, "6:" + r.substr(51, 1) + "/-"},
        {1052, "6:" + r.substr(52, 1) + "/-"},
    };
    std::map<uint32_t, std::string> got;
    // The whole maps are compared, so an event at a position that is not expected fails the test
    // just as a missing one does.
    for (const auto& [pos, list] : events)
        got[pos] = entries(list);
    EXPECT_EQ(got, expected);
}

TEST_F(VIdevurizida2Test, AllelesAndTheirLikelihoodsAtALocus)
{
    constexpr uint32_t p = 1050;
    // Unclipped read ends around the locus (maxRefLen 3 there): reads end
    // two and three bases before it, and start at p + 4 and p + 5.
    std::vector<SamRead> v = {matchingRead(genome, "end2", "chr1", p - 31, 30),
                              matchingRead(genome, "end3", "chr1", p - 32, 30),
                              matchingRead(genome, "over", "chr1", p - 10, 30),
                              matchingRead(genome, "start4", "chr1", p + 4, 30),
                              matchingRead(genome, "start5", "chr1", p + 5, 30)};
    CallerRun run(dir, genome, v, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    const std::vector<ReadClip> clips = wholeReadClips(run); // end2, end3, over, start4, start5
    ASSERT_EQ(clips.size(), 5u);

    EventCase c(genome);
    VIdevurizida2::LocusEventMap events;
    std::vector<Allele> list;
    e.buildEventMap(*c.haps[0], c.list, events, list);
    // The scratch is sized from the whole event map before the first locus is computed, and the
    // calls for p and p + 1 below both come after this one reset.
    e.resetAlleleScratch(VIdevurizida2::Engine::alleleScratchNeed(events));
    const size_t H = c.list.size();
    // One row per clip and one column per haplotype. Row 0 runs -1.0, -1.1, -1.2 and on to -1.7,
    // so every value tells its clip and haplotype, and in a row the lower haplotype number is the
    // better one.
    std::vector<double> matrix(clips.size() * H);
    for (size_t k = 0; k < clips.size(); k++)
        for (size_t h = 0; h < H; h++)
            matrix[k * H + h] = -double(k + 1) - 0.1 * double(h);

    // The SNP extends to the deletion's reference: TAG against CAG > C.
    const std::string& r = c.r;
    // Alleles at a locus are written against the longest reference, here the deletion's three
    // bases. The SNP's single base gets the two reference bases that follow it, which is what
    // appended counts.
    const std::string snpAllele = std::string(1, otherBase(r[50])) + r.substr(51, 2);
    const GivenAlleleMap::mapped_type deletionOnly = {{r.substr(50, 3), r.substr(50, 1)}};
    const GivenAlleleMap::mapped_type both = {{r.substr(50, 1), std::string(1, otherBase(r[50]))},
                                              {r.substr(50, 3), r.substr(50, 1)}};
    const int all = VIdevurizida2::CLIP_PASS_BASE_FILTER | VIdevurizida2::CLIP_WELL_ALIGNED;
    // The third clip passes the base filter but is not well aligned, so it is at the locus and
    // still gets no row. Its extra 0x80 stands for a bit left from an earlier locus and must be
    // gone afterwards.
    std::vector<int> status = {all, all, VIdevurizida2::CLIP_PASS_BASE_FILTER | 0x80, all, all};
    e.computeAlleleLikelihoods(p, clips, matrix.data(), H, events.at(p), &deletionOnly, 0, nullptr, status);
    // L refers to the engine's own locus, which the next call overwrites. The checks after each
    // computeAlleleLikelihoods() therefore see that call's result.
    const VIdevurizida2::LocusAlleles& L = e.locus;
    EXPECT_EQ(L.maxRefLen, 3);
    EXPECT_EQ(std::string(L.ref, 3), r.substr(50, 3));
    ASSERT_EQ(L.alleles.size(), 2u);
    EXPECT_EQ(std::string(L.alleles[0].bases, size_t(L.alleles[0].length)), snpAllele);
    EXPECT_EQ(L.alleles[0].appended, 2);
    EXPECT_EQ(std::string(L.alleles[1].bases, size_t(L.alleles[1].length)), r.substr(50, 1));
    EXPECT_EQ(L.alleles[1].appended, 0);
    EXPECT_EQ(L.forced, (std::vector<int>{0, 1}));
    // Entry 0 holds the haplotypes without an event at this locus, which speak for the reference;
    // entry i + 1 belongs to alternate i. Haplotypes 1 to 4 have events, but at other positions.
    EXPECT_EQ(L.haplotypes, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 7}, {5}, {6}}));
    std::vector<std::pair<std::string, int>> sorted = {{r.substr(50, 3), 0}, {snpAllele, 1}, {r.substr(50, 1), 2}};
    // Which alternate sorts first depends on the genome's bases, so the test sorts too. The
    // reference stays in front, and each number is the column of that allele in readRows.
    std::stable_sort(sorted.begin() + 1, sorted.end());
    EXPECT_EQ(L.sorted, sorted);

    // Independent mates: a row needs the clip at the locus, passing and
    // well aligned; the locus bits of the status are rewritten.
    const std::vector<bool> atLocus = {true, false, true, true, false};
    const std::vector<bool> rowKept = {true, false, false, true, false};
    for (size_t k = 0; k < clips.size(); k++) {
        SCOPED_TRACE(clips[k].read->name);
        EXPECT_EQ((status[k] & VIdevurizida2::CLIP_AT_LOCUS) != 0, atLocus[k]);
        EXPECT_EQ(status[k] & 0x80, 0);
        // A row has three values: the reference, the SNP and the deletion. NaN in the first marks
        // a clip that takes no part.
        const double* row = L.readRows.data() + k * 3;
        ASSERT_EQ(!std::isnan(row[0]), rowKept[k]);
        if (rowKept[k]) {
            EXPECT_DOUBLE_EQ(row[0], -double(k + 1)); // best of the haplotypes without an event
            EXPECT_DOUBLE_EQ(row[1], -double(k + 1) - 0.5);
            EXPECT_DOUBLE_EQ(row[2], -double(k + 1) - 0.6);
        }
    }
    EXPECT_TRUE(L.fragmentRows.empty());

    // Mates combined: a numeric first value suffices for the read row; the
    // fragment row follows its span.
    const std::vector<double> fragment = {-1, -2, -3, -4, -5, -6, -7, -8};
    // The locus covers p to p + 2, and fragment ends are exclusive. Fragment 0 ends at p + 1 and
    // still includes p, fragment 2 begins on the last base p + 2. Fragment 3 stops just before p
    // and fragment 4 starts just after the locus. Fragment 1 is left without a row.
    std::vector<VIdevurizida2::Fragment> fragments(clips.size());
    fragments[0] = {fragment.data(), p - 40, p + 1};
    fragments[2] = {fragment.data(), p + 2, p + 40};
    fragments[3] = {fragment.data(), p - 40, p};
    fragments[4] = {fragment.data(), p + 3, p + 40};
    // With the pass and alignment bits cleared, the rows expected below can only come from the
    // rule for combined mates, which does not ask for them.
    status.assign(clips.size(), 0);
    e.computeAlleleLikelihoods(p, clips, matrix.data(), H, events.at(p), &both, 0, &fragments, status);
    EXPECT_EQ(L.forced, (std::vector<int>{1, 1}));
    for (size_t k = 0; k < clips.size(); k++) {
        SCOPED_TRACE(clips[k].read->name);
        EXPECT_EQ(!std::isnan(L.readRows[k * 3]), atLocus[k]);
        EXPECT_EQ((status[k] & VIdevurizida2::CLIP_AT_LOCUS) != 0, atLocus[k]);
        // Haplotype h has the value -(h + 1) in the fragment's row. The reference takes the best
        // of the haplotypes without an event, -1, and haplotypes 5 and 6 give -6 and -7.
        const double* frow = L.fragmentRows.data() + k * 3;
        if (k == 0 || k == 2) {
            EXPECT_EQ(frow[0], -1.0);
            EXPECT_EQ(frow[1], -6.0);
            EXPECT_EQ(frow[2], -7.0);
        } else {
            EXPECT_TRUE(std::isnan(frow[0]));
        }
    }

    // Only the deletion's haplotype at the next base: the empty allele.
    e.computeAlleleLikelihoods(p + 1, clips, matrix.data(), H, events.at(p + 1), nullptr, 0, nullptr, status);
    // At 1051 only haplotype 6 has an entry, the base it deletes. This leaves one alternate of
    // length 0, and haplotype 5 with its SNP at 1050 goes back to the reference's group.
    ASSERT_EQ(L.alleles.size(), 1u);
    EXPECT_EQ(L.alleles[0].length, 0);
    EXPECT_EQ(L.haplotypes[1], std::vector<int>{6});
    delete e.finish();
}

TEST_F(VIdevurizida2Test, ClipsTooShortOrPoorlyExplainedAreMarked)
{
    std::vector<SamRead> v;
    for (int n : {9, 10, 40, 100, 100, 100})
        v.push_back(matchingRead(genome, "len" + std::to_string(n) + "_" + std::to_string(v.size()), "chr1", 1000,
                                 uint32_t(n)));
    CallerRun run(dir, genome, v, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    // len100_3, len100_4, len100_5, len10_1, len40_2, len9_0
    const std::vector<ReadClip> clips = wholeReadClips(run);
    std::vector<double> matrix(clips.size() * 2, 0.0);
    std::vector<int> status(clips.size(), 0);
    e.markClips({}, clips, status, matrix);
    // The 9-base read is too short: its row is voided with a NaN whose sign bit is set and its
    // status stays 0. The 10-base read keeps its values and gets the filter bit, so 10 is the
    // shortest length accepted.
    EXPECT_TRUE(std::isnan(matrix[5 * 2]) && std::signbit(matrix[5 * 2]));
    EXPECT_EQ(status[5], 0);
    EXPECT_EQ(matrix[3 * 2], 0.0);
    EXPECT_EQ(status[3], VIdevurizida2::CLIP_PASS_BASE_FILTER);

    // 100 bases with max_error_per_read 2: the limit is -8; 40 bases: -4.
    const std::vector<std::pair<double, double>> values = {{-9, -8}, {-8.01, -9}, {-20, -7.99}, {-3, -3},
                                                           {-4.01, -5}, {0, 0}};
    for (size_t k = 0; k < values.size(); k++) {
        // The last row keeps the NaN that markClips() left in its first column while its second
        // becomes 0, the best value possible. Its expected status of 0 shows that a voided clip is
        // not revived by a good value elsewhere in the row.
        matrix[k * 2] = k == 5 ? matrix[k * 2] : values[k].first;
        matrix[k * 2 + 1] = values[k].second;
    }
    std::fill(status.begin(), status.end(), 0);
    markWellAligned(clips, matrix, 2, 2.0, VIdevurizida2::CLIP_WELL_ALIGNED, status);
    // The better of the two values counts, and the limit itself is enough: -8 passes for 100 bases
    // and -8.01 does not, while 40 bases fail at -4.01.
    EXPECT_EQ(status, (std::vector<int>{2, 0, 2, 2, 0, 0}));
    delete e.finish();
}

TEST_F(VIdevurizida2Test, ReadsRealignToTheSimplestOfTheNearBestHaplotypes)
{
    EventCase c(genome);
    // Reads of the window's 60 bases (the read "in" clipped to [5, 55)).
    std::vector<SamRead> v = {matchingRead(genome, "a", "chr1", 1000, 60), matchingRead(genome, "b", "chr1", 1000, 60),
                              matchingRead(genome, "c", "chr1", 1000, 60), matchingRead(genome, "in", "chr1", 1000, 60)};
    CallerRun run(dir, genome, v, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<ReadClip> clips = wholeReadClips(run);
    // Five bases are cut from both ends of the query and of the reference span together. The read
    // matches the reference base for base, so the two must move by the same amount for the clip to
    // stay consistent.
    clips[3].qstart = 5;
    clips[3].qstop = 55;
    clips[3].rstart = 1005;
    clips[3].rstop = 1055;
    // Haplotypes: the reference, a SNP (one CIGAR element), a deletion
    // (three).
    const std::vector<Haplotype*> haps = {c.list[0], c.list[1], c.list[2]};
    // The score alone does not decide. Haplotypes within 0.2 of the best compete, the reference
    // wins if it is among them, and otherwise the shortest CIGAR does. Read b is the case for the
    // second rule: its reference is 1.0 behind, and the deletion only 0.05.
    const std::vector<double> matrix = {
        -1.1, -1.0, -5.0,  // a: the reference within 0.2 of the SNP: the reference
        -2.0, -1.0, -1.05, // b: the SNP and the deletion near: the SNP (fewer elements)
        -5.0, -1.0, -9.0,  // c: the SNP alone
        -1.0, -3.0, -3.0,  // in: the reference
    };
    std::vector<std::unique_ptr<RealignedRead>> owned(clips.size());
    // The new reads belong to owned, and the clips are pointed at them, so owned must live as long
    // as the clips are used.
    e.realign(*c.haps[0], haps, matrix, 0x10, clips, owned);
    ASSERT_TRUE(owned[0] && owned[1] && owned[2] && owned[3]);
    EXPECT_EQ(owned[0]->haplotypeIndex, 0);
    EXPECT_EQ(owned[1]->haplotypeIndex, 1);
    EXPECT_EQ(owned[2]->haplotypeIndex, 1);
    EXPECT_EQ(owned[3]->haplotypeIndex, 0);
    // The clip's 50 bases are aligned and the 5 cut from either end show as hard clips, 5 + 50 + 5
    // = 60. The position is the clip's start, not the original read's.
    EXPECT_EQ(owned[3]->cigarString(), "5H50M5H");
    EXPECT_EQ(owned[3]->pos, 1005u);
    EXPECT_EQ(clips[3].read, owned[3].get());
    delete e.finish();
}

// A read that ends inside a haplotype's insertion gets the inserted bases
// soft-clipped, not a trailing insertion.
TEST_F(VIdevurizida2Test, RealignedReadsClipAnInsertionAtTheirEnd)
{
    EventCase c(genome);
    SamRead tail = matchingRead(genome, "tail", "chr1", 1000, 43);
    // Haplotype 4 is 41M2I19M, so its first 43 bases are the 41 matched ones and the two inserted.
    // The read stops exactly where the insertion does, with no matched base after it to anchor the
    // far side.
    tail.seq = std::string(c.haps[4]->bases, 43); // the SNP at 1040, then TT
    CallerRun run(dir, genome, {tail}, 0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<ReadClip> clips = wholeReadClips(run);
    ASSERT_EQ(clips.size(), 1u);
    const std::vector<Haplotype*> haps = {c.list[0], c.list[4]};
    const std::vector<double> matrix = {-9.0, -1.0};
    std::vector<std::unique_ptr<RealignedRead>> owned(clips.size());
    e.realign(*c.haps[0], haps, matrix, 0x10, clips, owned);
    ASSERT_TRUE(owned[0]);
    // The index counts within haps as passed to realign(): haplotype 4 of the event set is entry 1
    // here.
    EXPECT_EQ(owned[0]->haplotypeIndex, 1);
    EXPECT_EQ(owned[0]->cigarString(), "41M2S");
    EXPECT_EQ(owned[0]->pos, 1000u);
    delete e.finish();
}

TEST_F(VIdevurizida2Test, PairHMMChunksSplitTheMatrixOnThePool)
{
    const std::vector<SamRead> v = {matchingRead(genome, "r", "chr1", 1000, 60)};
    CallerRun run(dir, genome, v, 2, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> reads;
    run.cache->getReads(0, 3000, 0, reads);
    ASSERT_EQ(reads.size(), 1u);
    ReadClip clip;
    clip.read = reads[0];
    clip.rstart = reads[0]->pos;
    clip.rstop = reads[0]->end;
    clip.qstop = reads[0]->len;
    // One read repeated 1000 times against three haplotypes makes a matrix of 3000 cells, which is
    // large enough to split without having to load that many reads.
    const std::vector<ReadClip> clips(1000, clip);
    EventCase c(genome);
    std::vector<Allele> haps;
    for (int h : {0, 1, 2})
        haps.push_back(Allele{reinterpret_cast<const uint8_t*>(c.list[size_t(h)]->bases),
                              int32_t(c.list[size_t(h)]->length), h == 0});
    const Region calling{"chr1", 1000, 1060};
    struct Case {
        int chunk;
        bool pool;
        std::string line; // the split, "" for one call
    };
    // The chunk size counts cells: 3000 cells make 3 chunks of 1000 or 2 of 1500. A matrix no
    // larger than one chunk is not split, nor is one with chunk size 0 or without a pool, and in
    // those cases nothing is printed.
    const Case cases[] = {
        {1000, true, "CHUNK chr1:1000-1060 R1000xH3 split into 3 chunks\n"},
        {0, true, ""},
        {3000, true, ""},
        {1500, true, "CHUNK chr1:1000-1060 R1000xH3 split into 2 chunks\n"},
        {1000, false, ""},
    };
    std::vector<double> single(clips.size() * 3);
    // The reference result comes from a single call without pool or chunk size. The cases must
    // equal it exactly, not just nearly, because splitting the work may not change any value.
    computePairHMMChunks(*a->pairHMM, nullptr, clips, haps, single.data(), 0, 0, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.chunk << " " << k.pool);
        std::vector<double> matrix(clips.size() * 3);
        // The capture is opened just before the call and read right after it, so the text compared
        // is what this one call wrote.
        testing::internal::CaptureStderr();
        computePairHMMChunks(*a->pairHMM, k.pool ? run.ctx.pool : nullptr, clips, haps, matrix.data(), k.chunk, 0,
                             &calling);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
        EXPECT_EQ(matrix, single);
    }
    delete e.finish();
}

TEST_F(VIdevurizida2Test, ContaminationDownsamplingKeepsACleanGenotype)
{
    // 100 tumor reads t000..t099 and 3 normal reads; the rows of each case
    // say which allele a tumor read supports.
    std::vector<SamRead> v;
    char name[16];
    for (int i = 0; i < 100; i++) {
        // The padding to three digits makes the order by name the order by number; without it t10
        // would come before t2. Names with n sort before t, which puts the normal reads at clips 0
        // to 2.
        snprintf(name, sizeof name, "t%03d", i);
        v.push_back(matchingRead(genome, name, "chr1", 1000, 60));
    }
    for (int i = 0; i < 3; i++) {
        SamRead r = matchingRead(genome, "n" + std::to_string(i), "chr1", 1000, 60);
        r.rg = "g2";
        v.push_back(r);
    }
    CallerRun run(dir, genome, v);
    struct Case {
        const char* what;
        std::string fraction;
        int mode;
        int refReads, altReads, tieReads; // in clip order; tie: alleles 0.2 apart
        std::vector<int> removed;         // tumor clips left without CLIP_KEPT
    };
    // The number removed is the fraction of the reads with evidence, rounded down: 100 * 0.1 = 10,
    // 50 * 0.1 = 5, and 19 * 0.05 = 0.95 gives 0. Both 30/20 cases lose five reads, all of them
    // reference reads as their numbers are below 30. The modes differ only in which five.
    const Case cases[] = {
        {"90/10 at 0.1 drops every alternate", "0.1", 1, 90, 10, 0,
         {90, 91, 92, 93, 94, 95, 96, 97, 98, 99}},
        {"19 reads at 0.05 remove none", "0.05", 1, 15, 4, 0, {}},
        {"a 0.2 lead is no evidence", "0.1", 1, 0, 0, 30, {}},
        {"mode 0 takes the first reads", "0.1", 0, 30, 20, 0, {0, 1, 2, 3, 4}},
        {"mode 1 spreads them", "0.1", 1, 30, 20, 0, {3, 7, 10, 11, 28}},
        {"no fraction keeps all", "0", 1, 90, 10, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = algo(run, {"--tumor_sample", "S1", "--normal_sample", "S2", "--tumor_contamination_frac", c.fraction,
                            "--contamination_downsample_mode", std::to_string(c.mode)});
        VIdevurizida2::Engine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        const std::vector<ReadClip> clips = wholeReadClips(run);
        ASSERT_EQ(clips.size(), 103u); // n0..n2 first
        VIdevurizida2::LocusAlleles& L = e.locus;
        // The locus is filled by hand in place of computeAlleleLikelihoods(): one alternate, and
        // rows of two values, reference and alternate, that start out equal.
        L.alleles.assign(1, {});
        L.sorted = {{"A", 0}, {"C", 1}};
        L.readRows.assign(clips.size() * 2, 0.0);
        // 7 is a clip that passes the filter, is well aligned and is at the locus; 3 lacks the
        // locus bit. The call adds 8 to a clip it keeps, so 15 is kept, 7 is removed and 3 is
        // untouched.
        std::vector<int> status(clips.size(), 7);
        for (size_t k = 0; k < clips.size(); k++) {
            const int t = int(k) - 3; // tumor read number
            // The row is shaped by the read's number: the first refReads lead by 1 for the
            // reference, the next altReads by 1 for the alternate, the tie reads by only 0.2. The
            // normal reads have negative numbers and look like reference reads; one that lost its
            // place would show up in removed as a negative number.
            double* row = L.readRows.data() + k * 2;
            if (t < 0 || t < c.refReads)
                row[1] = -1;
            else if (t < c.refReads + c.altReads)
                row[0] = -1;
            else if (t < c.refReads + c.altReads + c.tieReads)
                row[1] = -0.2;
            else
                status[k] = 3; // not at the locus
        }
        e.downsampleForContamination(clips, status, 0);
        std::vector<int> removed;
        for (size_t k = 0; k < clips.size(); k++) {
            const int t = int(k) - 3;
            if (status[k] == 7)
                removed.push_back(t);
            else
                EXPECT_EQ(status[k], status[k] == 3 ? 3 : 15) << k;
        }
        EXPECT_EQ(removed, c.removed);
        delete e.finish();
    }
}

TEST_F(VIdevurizida2Test, MatesMakeOneFragment)
{
    auto read = [&](const std::string& name, uint32_t pos, int flag) {
        SamRead r = matchingRead(genome, name, "chr1", pos, 30);
        // The flags decide the roles: 0x41 is paired and first, 0x481 is paired, second and
        // duplicate, 0x100 is secondary and 0x800 supplementary. The two c clips with such flags
        // add to the sums but not to the span.
        r.flag = flag;
        return r;
    };
    // b: a pair whose second read is a duplicate; c: three clips, only the
    // third primary; d: not scored.
    CallerRun run(dir, genome,
                  {read("a", 1000, 0), read("b", 1010, 0x41), read("b", 1050, 0x481), read("c", 1000, 0x100),
                   read("c", 1020, 0x800), read("c", 1060, 0), read("d", 1000, 0)},
                  0, "@RG\tID:g1\tSM:S1\n");
    auto a = algo(run, {"--tumor_sample", "S1"});
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    const std::vector<ReadClip> clips = wholeReadClips(run);
    ASSERT_EQ(clips.size(), 7u);
    std::vector<double> matrix;
    // Clip k has the row {k, 10k}, so a sum tells which clips went into it. The row of d, clip 6,
    // begins with NaN and must not produce a fragment.
    for (size_t k = 0; k < clips.size(); k++) {
        matrix.push_back(k == 6 ? std::nan("") : double(k));
        matrix.push_back(10.0 * double(k));
    }
    std::vector<VIdevurizida2::Fragment> fragments;
    std::vector<double> sums;
    buildFragments(clips, matrix, 2, fragments, sums);
    struct Expect {
        bool has;
        double first, second;
        int64_t start, end;
    };
    // The result stands at the first clip of each name and the others stay empty. For b, clips 1
    // and 2, the sums are 1 + 2 = 3 and 10 + 20 = 30; for c they are 3 + 4 + 5 = 12 and 30 + 40 +
    // 50 = 120. Spans are two bases wider on either side: b covers 1010 to 1080 and gives 1008 to
    // 1082.
    const Expect expected[] = {
        {true, 0, 0, 998, 1032},     // a alone
        {true, 3, 30, 1008, 1082},   // b: both reads, duplicate or not
        {false, 0, 0, 0, 0},
        {true, 12, 120, 1058, 1092}, // c: the primary read's span
        {false, 0, 0, 0, 0},
        {false, 0, 0, 0, 0},
        {false, 0, 0, 0, 0},         // d: no score
    };
    for (size_t k = 0; k < clips.size(); k++) {
        SCOPED_TRACE(k);
        const VIdevurizida2::Fragment& f = fragments[k];
        ASSERT_EQ(f.row != nullptr, expected[k].has);
        if (!f.row)
            continue;
        EXPECT_EQ(f.row[0], expected[k].first);
        EXPECT_EQ(f.row[1], expected[k].second);
        EXPECT_EQ(f.start, expected[k].start);
        EXPECT_EQ(f.end, expected[k].end);
    }
    // The row of a single clip is not copied: it points into the matrix. The matrix must therefore
    // stay alive and keep its storage for as long as the fragments are used.
    EXPECT_EQ(fragments[0].row, matrix.data()); // a lone clip's own row
    delete e.finish();
}

TEST_F(VIdevurizida2Test, ReadsAreAssignedToAnAlleleLeadingByMoreThanATenthOfTwo)
{
    constexpr uint32_t p = 1050;
    // Rows over (reference, C, a dropped allele); every read covers p at
    // read offset 10 but r7 (offset 25) and n0, a normal read.
    const double nan = std::nan("");
    struct Row {
        const char* name;
        std::vector<double> row;
        int mapq;
        uint32_t start;
    };
    // The names are in sorted order because the rows are copied into the locus as listed while the
    // clips are sorted by name. Both orders must agree, or a read would be judged by another
    // read's values.
    const std::vector<Row> rows = {
        {"n0", {-5, -1, -9}, 60, p - 10},      // C, in the normal
        {"r0", {-1, -5, 0}, 60, p - 10},       // the reference: the dropped allele takes no part
        {"r1", {-5, -1, -9}, 60, p - 10},      // C
        {"r2", {0, 0.2, -9}, 60, p - 10},      // C only 0.2 ahead: none
        {"r3", {0.2, 0, -9}, 60, p - 10},      // the reference only 0.2 ahead: none
        {"r4", {-5, -1, -9}, 0, p - 10},       // mapping quality 0: none
        {"r5", {-5, -1, -9}, 255, p - 10},     // 255: none
        {"r6", {nan, -1, -9}, 60, p - 10},     // excluded
        {"r7", {-1, -0.75, -9}, 60, p - 25},   // C by 0.25
    };
    std::vector<SamRead> v;
    for (const Row& r : rows) {
        SamRead s = matchingRead(genome, r.name, "chr1", r.start, 30);
        s.mapq = r.mapq;
        s.rg = r.name[0] == 'n' ? "g2" : "g1";
        v.push_back(s);
    }
    CallerRun run(dir, genome, v);
    auto a = algo(run, with({}));
    VIdevurizida2::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    const std::vector<ReadClip> clips = wholeReadClips(run);
    ASSERT_EQ(clips.size(), rows.size());
    e.locus.readRows.clear();
    for (const Row& r : rows)
        e.locus.readRows.insert(e.locus.readRows.end(), r.row.begin(), r.row.end());
    const std::string ref = genome.seq("chr1").substr(p, 1);
    // The number says whether the allele is kept: C takes part and T does not. T still has the
    // third column in readRows, so the rows keep their width of three.
    const std::vector<VCFRecord::Allele> alleles = {{"C", 1}, {"T", 0}};
    std::vector<Read*> reads;
    for (const ReadClip& c : clips)
        reads.push_back(c.read);
    VCFRecord rec;
    e.annotateSite(p, {ref.c_str(), 1}, reads, clips, alleles, rec);
    auto format = [&](const char* sample, const char* key) {
        std::string s;
        for (const std::string& x : rec.format[sample][key])
            s += (s.empty() ? "" : ",") + x;
        return s;
    };
    // Of the tumor reads, r0 goes to the reference and r1 and r7 to C, which makes AD 1,2 and DP
    // 3. r7 leads by 0.25 and counts, r2 and r3 by exactly 0.2 and do not.
    EXPECT_EQ(format("S1", "AD"), "1,2");
    EXPECT_EQ(format("S1", "DP"), "3");
    EXPECT_EQ(format("S2", "AD"), "0,1");
    ASSERT_EQ(rec.info["DP"].size(), 1u);
    // The site's depth counts 8 of the 9 reads over both samples, although only four are assigned
    // to an allele. It is thus a wider count than the DP of the samples.
    EXPECT_EQ(rec.info["DP"][0], "8");
    // The C reads of the tumor at read offsets 10 and 25 of 30 bases, 10 and
    // 4 from an end, and the normal one at 10.
    ASSERT_EQ(rec.info["MPOS"].size(), 1u);
    // The value is the middle one of the distances 4, 10 and 10. Offset 25 of 30 bases is 4 from
    // the last base, and offset 10 is nearer to the first.
    EXPECT_EQ(rec.info["MPOS"][0], "10");
    delete e.finish();
}
