// Dravolin outside the driver: its options and set-up, the per-position
// detection of active sites on small SAM fixtures, and the dispatch of active
// regions into tasks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/dravolin_fixture.h"
#include "algo/vcall_fixture.h"
#include "base/Exception.h"

using namespace dravolin;

namespace {

// Scanned stretches as the engine hands them to its profile.
struct Scans {
    // One stretch covers the half-open range [s, c), and element i of each vector belongs to
    // position s + i.
    struct Scan {
        uint32_t s, c;
        std::vector<double> activity;
        std::vector<int32_t> spread, depth;
    };
    void attach(Haplotyper::Engine& e)
    {
        // Copies c - s values from each pointer, so the tests can look at them after the walk. The
        // hook keeps a pointer to this object, which must therefore stay in place while the engine
        // runs.
        e.scanHook = [this](uint32_t s, uint32_t c, const double* a, const int32_t* sp, const int32_t* d) {
            list.push_back({s, c, {a, a + (c - s)}, {sp, sp + (c - s)}, {d, d + (c - s)}});
        };
    }
    // Throws for a position outside the recorded stretches, so a test cannot mistake an unscanned
    // position for one with zero activity or depth.
    const Scan& at(uint32_t p) const
    {
        for (const Scan& s : list)
            if (s.s <= p && p < s.c)
                return s;
        throw std::runtime_error("position " + std::to_string(p) + " not scanned");
    }
    // The index is relative to the stretch: position 200 in a stretch that starts at 150 is
    // element 50.
    double activity(uint32_t p) const { return at(p).activity[p - at(p).s]; }
    int32_t spread(uint32_t p) const { return at(p).spread[p - at(p).s]; }
    int32_t depth(uint32_t p) const { return at(p).depth[p - at(p).s]; }
    std::vector<Scan> list;
};

// The engine that tests may look into.
class ProbeEngine : public Dravolin::Engine {
public:
    using Dravolin::Engine::Engine;
    const ActivityWindow& profile() const { return activity_; }
    // Lets a test move the start of the engine's window, as the callback given to walk() does in
    // the test of the detection lag.
    void setFetchStart(uint32_t p) { fetch_start_ = p; }
};

class DravolinTest : public testing::Test {
protected:
    DravolinTest() : dir("dravolin") {}

    // Builds the engine straight from the run's context, so a test can set hooks on it before
    // walk() drives it.
    std::unique_ptr<ProbeEngine> engine(CallerRun& run, Dravolin& algo)
    {
        return std::make_unique<ProbeEngine>(run.ctx, algo);
    }

    ScratchDir dir;
    Genome genome;
};

// ---------------------------------------------------------------- options

std::string errorOf(CallerRun& run, const std::vector<std::string>& args)
{
    try {
        // The algo object is dropped at once, as only the outcome of its set-up matters. An
        // exception of another type is not caught and fails the test; an empty result means the
        // options were accepted.
        run.algo(args);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

TEST_F(DravolinTest, RefusedOptionsNameTheirValue)
{
    CallerRun run(dir, genome, {});
    // The messages are compared in full. They quote the value as the option's parser holds it:
    // "+0" is reported as 0, without its plus sign, and repeated --phmm_param values are reported
    // joined by a comma.
    const struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--var_type", "snp,all"}, "Dravolin: unknown variant type all"},
        {{"--var_type", "snp,"}, "Dravolin: unknown variant type "},
        {{"--min_base_qual", "256"}, "Dravolin: invalid min_base_qual 256"},
        {{"--min_base_qual", "-1"}, "Dravolin: invalid min_base_qual -1"},
        {{"--min_base_qual_asm", "256"}, "Dravolin: invalid min_base_qual_asm 256"},
        {{"--max_alt_alleles", "-1"}, "Dravolin: invalid max_alt_alleles -1"},
        {{"--ploidy", "0"}, "Dravolin: invalid ploidy 0"},
        {{"--kmer_sizes", "21a"}, "Dravolin: kmer size list 21a"},
        {{"--kmer_sizes", ""}, "Dravolin: kmer size list "},
        {{"--kmer_sizes", "+0"}, "Dravolin: kmer size list 0"},
        {{"--kmer_sizes", "-5"}, "Dravolin: kmer size list -5"},
        {{"--phmm_param", "a=1,b"}, "Dravolin: invalid phmm_param format a=1,b"},
        {{"--phmm_param", "a=1x"}, "Dravolin: invalid phmm_param format a=1x"},
        {{"--phmm_param", "insQualCap=40", "--phmm_param", "nosuchkey=1"},
         "Dravolin: invalid phmm_param settings insQualCap=40,nosuchkey=1"},
        {{"--emit_mode", "gvcf", "--given", dir.file("given.vcf.gz")},
         "Dravolin: cannot specify a given vcf in gvcf emit mode"},
        {{"--given", dir.file("given.vcf.gz"), "--emit_mode", "GVCF"},
         "Dravolin: cannot specify a given vcf in gvcf emit mode"},
        {{"--emit_mode", "gvc"}, "Dravolin: unknown emit mode gvc"},
        {{"--genotype_model", "x"}, "Dravolin: unknown genotype model x"},
        {{"--ploidy", "1", "--phasing", "1"}, "Dravolin: phasing is only support for diploid samples"},
        {{"--pcr_indel_model", dir.file("no-such-model")},
         "Dravolin: invalid PCR indel model " + dir.file("no-such-model")},
        {{"--gq_bands", "x"}, "Dravolin: invalid GQ bands x"},
        {{"--apply", dir.file("applied.vcf")}, "Dravolin: --apply needs a model file (--model)"},
        {{"--merge"}, "Dravolin: --merge must not have input reference or bam files"},
        {{"--region_extension", "-1"}, "Dravolin: invalid value for region_extension: -1"},
        {{"--nosuchoption"}, "Dravolin: unknown option"},
    };
    // Stops getopt from printing its own message for the unknown option. The variable is global
    // and stays 0 for the rest of the process.
    opterr = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(errorOf(run, c.args), c.error);
    }
}

TEST_F(DravolinTest, RepeatedSampleIsPrintedBeforeTheError)
{
    CallerRun run(dir, genome, {});
    testing::internal::CaptureStderr();
    // S1 is repeated inside one value and S9 comes in a second option. Both are reported on stderr
    // before the one exception, so the check does not stop at the first bad name.
    const std::string error = errorOf(run, {"--sample", "S1,S1", "--sample", "S9"});
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Dravolin: invalid sample list");
    EXPECT_EQ(printed, "Dravolin: sample name S1 is already specified\nDravolin: sample name S9 is not in input\n");
}

TEST_F(DravolinTest, PositionalArgumentsAndInputs)
{
    CallerRun run(dir, genome, {});
    // Takes the context and arguments by value, so a case can change them freely. The name is
    // inserted before the pointers are taken, because the insertion can move the strings; the
    // array ends with a null pointer, as argv does.
    auto construct = [&](AlgoContext ctx, std::vector<std::string> args) -> std::string {
        args.insert(args.begin(), "Dravolin");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        try {
            Dravolin d(ctx, static_cast<int>(args.size()), argv.data());
        } catch (const InvalidArgument& e) {
            return e.what();
        }
        return "";
    };
    // Copies of one valid context, each with the reference, the reads or both taken away, so that
    // a case fails for just that reason.
    AlgoContext noRef = run.ctx, noReads = run.ctx, none = run.ctx, merge = run.ctx;
    noRef.reference = nullptr;
    noReads.reads = nullptr;
    none.reference = nullptr;
    none.reads = nullptr;
    merge.reference = nullptr;
    merge.reads = nullptr;
    // A merge walks no reads, so its context has neither input and the non-traversal mode.
    merge.mode = MODE_NON_TRAVERSAL;
    const std::string out = dir.file("o.vcf");
    EXPECT_EQ(construct(run.ctx, {}), "Dravolin: missing output file");
    EXPECT_EQ(construct(run.ctx, {out, out + "2"}), "Dravolin: extra argument after output");
    EXPECT_EQ(construct(noRef, {out}), "Error: Dravolin: Missing reference");
    EXPECT_EQ(construct(noReads, {out}), "Error: Dravolin: Missing bam input");
    EXPECT_EQ(construct(none, {out}), "Error: Dravolin: Missing reference and bam input");
    // With --merge the first positional argument is the output and the ones after it are the
    // partial files, so a lone path leaves nothing to merge.
    EXPECT_EQ(construct(merge, {"--merge", out}), "Dravolin: no partial files for merge");
    // Here --apply is accepted without --model, which is refused outside a merge. Construction
    // also succeeds although this test has written none of the named files.
    EXPECT_EQ(construct(merge, {"--merge", "--apply", out + "3", out, out + "2"}), "");
}

TEST_F(DravolinTest, OptionValuesReachTheRecord)
{
    CallerRun run(dir, genome, {});
    const std::string pcrModel = dir.file("pcr.model");
    // The file must exist before the cases run: a value that is no model name is taken as a path,
    // and a path without a file is refused.
    spit(pcrModel, "AC 3 40 38\nA 1 20 25\n");
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Dravolin&)> check;
    };
    const std::vector<Case> cases = {
        {{},
         [](const Dravolin& d) {
             EXPECT_EQ(d.param.assemble_mode, 8);
             // --trim_adaptor sets the value 2 and a later --trim_adaptor=0 clears it again.
             // Together with --trim_soft_clip the flags become 3.
             EXPECT_EQ(d.param.read_clip_flags, 0u);
             EXPECT_EQ(d.param.assembly_min_base_qual, 6);
             // A plain list replaces these defaults, while a leading plus adds to the list so far:
             // "+31" gives 10, 25, 31. Numbers follow the C prefixes, so 0x1f is 31 and 011 is 9,
             // and a lone "+" adds nothing.
             EXPECT_EQ(d.param.kmer_sizes, (std::vector<int>{10, 25}));
             EXPECT_EQ(d.varType, VT_SNP | VT_INDEL);
             EXPECT_EQ(d.param.calling_flag_mask, 0x10000u);
             EXPECT_EQ(d.param.pcr_indel_model, 3);
             // The default depends on the ploidy and matches a limit of 1,000,000 genotypes. For
             // ploidy 2, 1412 ALT alleles and REF make 1413 x 1414 / 2 = 998,991 genotypes, and
             // one more allele makes 1,000,405. The same limit gives 999999, 179 and 67 for
             // ploidies 1, 3 and 4 below, where an explicit 0 also selects the computed value.
             EXPECT_EQ(d.param.max_alt_alleles, 1412);
             // Left at -1 when not given. Ploidy 1 turns it into 0, which also takes away the PGT
             // annotation.
             EXPECT_EQ(d.param.phasing, -1);
             // Phased in every emit mode; MQ0 is off by default.
             EXPECT_TRUE(d.formatAnnotations.count("PGT"));
             EXPECT_FALSE(d.infoAnnotations.count("MQ0"));
             EXPECT_TRUE(d.infoAnnotations.count("QD"));
         }},
        {{"--var_type", "ALL"},
         [](const Dravolin& d) {
             EXPECT_EQ(d.varType, VT_SNP | VT_INDEL | VT_BREAKEND);
             // Breakend calling keeps the chimeric reads.
             EXPECT_EQ(d.param.calling_flag_mask, 0u);
         }},
        {{"--var_type", "bnd", "--var_type", "Snp,BND", "--filter_chimeric_reads", "1"},
         [](const Dravolin& d) {
             // Repeated and comma-separated types add up, whatever their letter case, and BND
             // given twice counts once. The explicit filter option wins over the breakend default,
             // so the mask stays set.
             EXPECT_EQ(d.varType, VT_SNP | VT_BREAKEND);
             EXPECT_EQ(d.param.calling_flag_mask, 0x10000u);
         }},
        {{"--filter_chimeric_reads", "0"}, [](const Dravolin& d) { EXPECT_EQ(d.param.calling_flag_mask, 0u); }},
        {{"--kmer_sizes", "+31"},
         [](const Dravolin& d) { EXPECT_EQ(d.param.kmer_sizes, (std::vector<int>{10, 25, 31})); }},
        {{"--kmer_sizes", "21,0x1f"},
         [](const Dravolin& d) { EXPECT_EQ(d.param.kmer_sizes, (std::vector<int>{21, 31})); }},
        {{"--kmer_sizes", "011", "--kmer_sizes", "+"},
         [](const Dravolin& d) { EXPECT_EQ(d.param.kmer_sizes, (std::vector<int>{9})); }},
        {{"--min_base_qual", "255", "--min_base_qual_asm", "20"},
         [](const Dravolin& d) {
             // 255 is the largest value accepted; 256 is among the refused options.
             EXPECT_EQ(d.param.min_base_qual, 255);
             EXPECT_EQ(d.param.assembly_min_base_qual, 20);
         }},
        {{"--trim_adaptor"}, [](const Dravolin& d) { EXPECT_EQ(d.param.read_clip_flags, 2u); }},
        {{"--trim_adaptor", "--trim_adaptor=0"}, [](const Dravolin& d) { EXPECT_EQ(d.param.read_clip_flags, 0u); }},
        {{"--trim_adaptor=3", "--trim_soft_clip"},
         [](const Dravolin& d) { EXPECT_EQ(d.param.read_clip_flags, 3u); }},
        {{"--fg_extend_softclip", "2"}, [](const Dravolin& d) { EXPECT_FALSE(d.param.fg_extend_softclip); }},
        {{"--fg_extend_softclip", "1"}, [](const Dravolin& d) { EXPECT_TRUE(d.param.fg_extend_softclip); }},
        {{"--pcr_indel_model", "hostile"},
         [](const Dravolin& d) {
             // A built-in name selects a model number and leaves the file path empty, also when
             // written in another letter case, as NONE below.
             EXPECT_EQ(d.param.pcr_indel_model, 1);
             EXPECT_TRUE(d.pcrIndelModelFile.empty());
         }},
        {{"--pcr_indel_model", pcrModel},
         [&](const Dravolin& d) {
             // With a model file the number stays at its default of 3; the path is kept beside it.
             EXPECT_EQ(d.param.pcr_indel_model, 3);
             EXPECT_EQ(d.pcrIndelModelFile, pcrModel);
             EXPECT_NE(d.pairHMM, nullptr);
         }},
        {{"--pcr_indel_model", pcrModel, "--pcr_indel_model", "NONE"},
         [](const Dravolin& d) {
             // The last option wins: a built-in name given after a file clears the path as well.
             EXPECT_EQ(d.param.pcr_indel_model, 0);
             EXPECT_TRUE(d.pcrIndelModelFile.empty());
         }},
        {{"--emit_mode", "GVCF", "--call_conf", "50", "--annotation", "QD,MQ0", "--sample", "S1"},
         [](const Dravolin& d) {
             EXPECT_EQ(d.emitMode, EMIT_GVCF);
             // The gVCF mode sets both thresholds to 0, so the 50 given with --call_conf has no
             // effect.
             EXPECT_EQ(d.callConf, 0);
             EXPECT_EQ(d.emitConf, 0);
             // Both annotations are named in the option, yet QD, present by default, ends up
             // absent and MQ0, absent by default, ends up present.
             EXPECT_FALSE(d.infoAnnotations.count("QD"));
             EXPECT_TRUE(d.infoAnnotations.count("MQ0"));
         }},
        {{"--ploidy", "1"},
         [](const Dravolin& d) {
             EXPECT_EQ(d.param.phasing, 0);
             EXPECT_FALSE(d.formatAnnotations.count("PGT"));
             EXPECT_EQ(d.param.max_alt_alleles, 999999);
         }},
        {{"--ploidy", "3"}, [](const Dravolin& d) { EXPECT_EQ(d.param.max_alt_alleles, 179); }},
        {{"--ploidy", "4", "--max_alt_alleles", "0"},
         [](const Dravolin& d) { EXPECT_EQ(d.param.max_alt_alleles, 67); }},
        {{"--max_alt_alleles", "6"}, [](const Dravolin& d) { EXPECT_EQ(d.param.max_alt_alleles, 6); }},
        {{"--phasing", "0"}, [](const Dravolin& d) { EXPECT_FALSE(d.formatAnnotations.count("PID")); }},
        {{"--trim_str_errors", "2", "--trim_large_insert", "3", "--prune_min_depth", "4", "--active_thresh",
          "0.25", "--sample", "S2"},
         [](const Dravolin& d) {
             EXPECT_EQ(d.param.trim_str_errors, 2);
             EXPECT_EQ(d.param.trim_large_insert, 3);
             EXPECT_EQ(d.param.prune_min_depth, 4);
             EXPECT_EQ(d.param.active_thresh, 0.25);
             EXPECT_EQ(d.samples, (std::vector<std::string>{"S2"}));
             // One entry per input sample: S1 is not selected and gets -1, S2 becomes output
             // column 0.
             EXPECT_EQ(d.inputSampleColumn, (std::vector<int>{-1, 0}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::unique_ptr<Dravolin> d;
        // A refused option ends the test here, before the check would use an empty pointer.
        ASSERT_NO_THROW(d = run.algo(c.args));
        c.check(*d);
    }
}

TEST_F(DravolinTest, ReferenceConfidenceTableHoldsTheIndelRow)
{
    CallerRun run(dir, genome, {});
    auto d = run.algo({});
    const double* row = d->likelihoodTable->row(GenotypeLikelihoodTable::kIndelRow);
    // The comparison is exact, with no tolerance, so even a tiny change in how the row is computed
    // shows up.
    EXPECT_EQ(row[0], -1.3733814532412263e-05);
    EXPECT_EQ(row[2], -4.5);
}

TEST_F(DravolinTest, DebugLociComeFromTheEnvironment)
{
    CallerRun run(dir, genome, {});
    // Loci are separated by commas, and a number after "#" gives the flags, which are 1 without
    // it. The entry that does not parse is skipped and the one before it is kept.
    const struct Case {
        const char* value;
        size_t loci;
        int flags;
    } cases[] = {{"chr1:100-200,chr2:5#3", 2, 3}, {"chr1:100-200", 1, 1}, {"chr1:100-200,nonsense:x-y", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The variable has to be set before the algo is built, as its construction reads it. It is
        // removed straight after, before an assertion can leave the test and pass it on to others.
        setenv("dbgloc", c.value, 1);
        auto d = run.algo({});
        unsetenv("dbgloc");
        const Haplotyper::DebugLoci& loci = Haplotyper::debugLoci();
        ASSERT_EQ(loci.regions.size(), c.loci);
        EXPECT_EQ(loci.flags, c.flags);
        EXPECT_STREQ(loci.regions[0].contig, "chr1");
        // The 1-based inclusive range 100-200 becomes the half-open range [99, 200).
        EXPECT_EQ(loci.regions[0].start, 99u);
        EXPECT_EQ(loci.regions[0].end, 200u);
        // A query that overlaps a locus gets the flags; one beyond its end, such as 300 to 400,
        // gets 0.
        EXPECT_EQ(Haplotyper::debugFlags("chr1", 150, 151), c.flags);
        EXPECT_EQ(Haplotyper::debugFlags("chr1", 300, 400), 0);
    }
    // An empty value only has to be accepted without an exception.
    setenv("dbgloc", "", 1);
    run.algo({});
    unsetenv("dbgloc");
}

TEST_F(DravolinTest, ProfileThresholdAndSpreading)
{
    CallerRun run(dir, genome, {});
    // Zero and negative thresholds fall back to 0.002.
    for (const auto& [value, threshold] : std::vector<std::pair<std::string, double>>{
             {"0.25", 0.25}, {"0", 0.002}, {"-1", 0.002}}) {
        auto d = run.algo({"--active_thresh", value});
        auto e = engine(run, *d);
        EXPECT_EQ(e->profile().activeThreshold, threshold) << value;
        EXPECT_FALSE(e->profile().repeatAtCentre);
    }
}

// ---------------------------------------------------------------- detection

// The activity of a position whose one sample has these observations
// (quality, matches the reference), from the algo's likelihood rows: their
// sums rounded to 0.1 below the best, scored as a <NON_REF> site.
double expectedActivity(Haplotyper::Engine& e, const Dravolin& d, const std::vector<std::pair<int, bool>>& obs)
{
    // Sums of log10 likelihoods, one for each genotype, indexed by m from 0 to 2.
    double L[3] = {0, 0, 0};
    for (const auto& [q, isRef] : obs) {
        const double* row = d.likelihoodTable->row(GenotypeLikelihoodTable::kActivityRow + q);
        // An observation that differs from the reference uses the same row mirrored: genotype 0
        // gets row[2] and genotype 2 gets row[0], while genotype 1 gets row[1] in both cases.
        for (int m = 0; m <= 2; m++)
            L[m] += isRef ? row[m] : row[2 - m];
    }
    // Taking the best sum away gives the best genotype 0 and the others values at or below it. A
    // difference of -1.234 is then rounded to -1.2. The engine's numbers are compared for
    // equality, so this rounding has to match its own.
    const double best = std::max({L[0], L[1], L[2]});
    // One entry per selected sample, but only the first is filled, so the helper suits runs with a
    // single selected sample.
    std::vector<GenotypeLikelihoods> g(d.samples.size());
    g[0].ploidy = 2;
    for (int m = 0; m <= 2; m++)
        g[0].gl.push_back(-0.1 * std::round(-10.0 * (L[m] - best)));
    std::vector<AlleleSpan> alts{VCFRecord::nonRefAllele};
    // A fixed base stands for REF at each position, so the expected score depends on the
    // observations alone.
    const char base = 'A';
    double qual = 0;
    const int called = e.computeAlleleCounts(AlleleSpan{&base, 1}, alts, g, qual, EMIT_VARIANT, 4.0, 4.0,
                                             MODEL_COALESCENT, true);
    // A called site with QUAL 30 scores 1 - 0.001 = 0.999. A site that is not called gets its QUAL
    // negated, so QUAL 12 gives -12, which cannot pass a positive threshold.
    return called != 0 ? 1.0 - std::pow(10.0, -qual / 10.0) : -qual;
}

std::vector<std::pair<int, bool>> observations(int n, int quality, bool isRef)
{
    return std::vector<std::pair<int, bool>>(static_cast<size_t>(n), {quality, isRef});
}

TEST_F(DravolinTest, DetectionScoresEachPositionFromThePileup)
{
    const std::string& c1 = genome.seq("chr1");
    std::vector<SamRead> reads;
    // Overwrites the name with a running number, so the two mates further down get different names
    // too. Their pairing shows only in the flag, the mate position and the template length.
    auto add = [&](SamRead r) {
        r.name = "r" + std::to_string(reads.size());
        reads.push_back(r);
    };
    // A het SNP at 200: three of six reads.
    for (int i = 0; i < 6; i++) {
        // Starts 160 to 165 with a length of 80 put position 200 inside each read; the odd ones
        // carry the other base.
        SamRead r = matchingRead(genome, "", "chr1", 160 + i, 80);
        if (i % 2)
            r.seq[200 - r.pos] = otherBase(r.seq[200 - r.pos]);
        add(r);
    }
    // The other base at 400 exactly at min_base_qual (10), at 500 just above.
    for (int i = 0; i < 4; i++) {
        for (uint32_t p : {400u, 500u}) {
            SamRead r = matchingRead(genome, "", "chr1", p - 40 + i, 80);
            r.seq[p - r.pos] = otherBase(r.seq[p - r.pos]);
            // With the usual offset of 33, '+' is quality 10 and ',' is quality 11.
            r.qual[p - r.pos] = p == 400 ? '+' : ',';
            add(r);
        }
    }
    // A 2-base insertion after 639: the matching bases beside it.
    for (int i = 0; i < 6; i++) {
        SamRead r = matchingRead(genome, "", "chr1", 600, 78);
        // 40 + 2 + 38 makes 80 read bases over 78 reference bases, so sequence and quality are
        // rebuilt to length 80. The quality '?' is 30. The insertion lies between positions 639
        // and 640.
        r.cigar = "40M2I38M";
        r.seq = c1.substr(600, 40) + "TT" + c1.substr(640, 38);
        r.qual = std::string(80, '?');
        add(r);
    }
    // Reads starting after 8 or 9 high-quality soft-clipped bases at 800
    // (mean 8.5), after 6 at 1000.
    for (int i = 0; i < 4; i++) {
        for (uint32_t p : {800u, 1000u}) {
            // The four reads at 800 get clips of 8, 9, 8 and 9 bases; those at 1000 get 6 each.
            const int clip = p == 800 ? 8 + i % 2 : 6;
            SamRead r = matchingRead(genome, "", "chr1", p, 70);
            r.cigar = std::to_string(clip) + "S70M";
            // The clipped bases go in front while the position stays p, since POS names the first
            // aligned base and not the first base of the read.
            r.seq = std::string(static_cast<size_t>(clip), 'G') + r.seq;
            r.qual = std::string(r.seq.size(), '?');
            add(r);
        }
    }
    // Mates of a 60-base fragment: forward at 1200, reverse aligned over
    // [1160, 1260).
    SamRead fwd = matchingRead(genome, "", "chr1", 1200, 100);
    // 99 marks a properly paired first read whose mate is on the reverse strand; 147 below is that
    // reverse mate.
    fwd.flag = 99;
    fwd.matePos = 1160;
    fwd.tlen = 60;
    add(fwd);
    SamRead rev = matchingRead(genome, "", "chr1", 1160, 100);
    rev.flag = 147;
    rev.matePos = 1200;
    // The fragment spans [1200, 1260). The forward read runs past its end to 1300 and the reverse
    // read starts 40 bases before it, so both carry bases from outside the fragment.
    rev.tlen = -60;
    add(rev);
    // One read of ten shows another base at 1700: evidence, but no call.
    for (int i = 0; i < 10; i++) {
        SamRead r = matchingRead(genome, "", "chr1", 1660 + i, 80);
        if (i == 0)
            r.seq[1700 - r.pos] = otherBase(r.seq[1700 - r.pos]);
        add(r);
    }
    // A SNP seen only by reads of the unselected sample S2.
    for (int i = 0; i < 6; i++) {
        SamRead r = matchingRead(genome, "", "chr1", 2360 + i, 80);
        r.seq[2400 - r.pos] = otherBase(r.seq[2400 - r.pos]);
        r.rg = "g2";
        add(r);
    }

    CallerRun run(dir, genome, reads);
    auto d = run.algo({"--sample", "S1"});
    auto e = engine(run, *d);
    // The regions found need no assembly here, as the test looks only at what the scan reports.
    e->assembleHook = [](Haplotyper::AssemblyTask&) {};
    Scans scans;
    scans.attach(*e);
    run.walk(*e, "chr1", 0, 3000, 0, 1000);

    // Stretches follow each other without gap or overlap.
    for (size_t i = 1; i < scans.list.size(); i++)
        EXPECT_EQ(scans.list[i].s, scans.list[i - 1].c) << i;

    const auto snp = expectedActivity(*e, *d, [] {
        auto o = observations(3, 30, true);
        auto alt = observations(3, 30, false);
        o.insert(o.end(), alt.begin(), alt.end());
        return o;
    }());
    EXPECT_GT(snp, 0.99);
    // The equality is exact: the engine and the helper must reach the same double from three
    // matching and three differing bases of quality 30.
    EXPECT_EQ(scans.activity(200), snp);
    EXPECT_EQ(scans.spread(200), 0);
    EXPECT_EQ(scans.depth(200), 6);
    EXPECT_EQ(scans.activity(199), 0);

    // At min_base_qual a base counts for the depth only.
    EXPECT_EQ(scans.activity(400), 0);
    EXPECT_EQ(scans.depth(400), 4);
    // Quality 11 is one above the limit of 10, so these four bases enter the likelihoods; the same
    // bases at quality 10 left the activity at 0.
    EXPECT_EQ(scans.activity(500), expectedActivity(*e, *d, observations(4, 11, false)));
    EXPECT_GT(scans.activity(500), 0);
    EXPECT_EQ(scans.depth(500), 4);

    // A matching base beside an insertion is a non-reference observation.
    const double edge = expectedActivity(*e, *d, observations(6, 30, false));
    EXPECT_GT(edge, 0.99);
    // Positions 639 and 640 flank the insertion. Their bases match the reference in the six reads,
    // yet score as six differing ones, while the next positions outwards stay at 0.
    EXPECT_EQ(scans.activity(639), edge);
    EXPECT_EQ(scans.activity(640), edge);
    EXPECT_EQ(scans.activity(638), 0);
    EXPECT_EQ(scans.activity(641), 0);
    EXPECT_EQ(scans.depth(639), 6);

    // Soft clips: the mean count of the reads' high-quality clipped bases
    // becomes the spread when above 6.
    const double clipEdge = expectedActivity(*e, *d, observations(4, 30, false));
    EXPECT_GT(clipEdge, 0);
    EXPECT_EQ(scans.activity(800), clipEdge);
    // The mean of 8.5 is cut down to a whole number. At 1000 the mean is exactly 6, which is not
    // above the limit, so its spread is 0 although its activity is the same.
    EXPECT_EQ(scans.spread(800), 8);
    EXPECT_EQ(scans.activity(1000), clipEdge);
    EXPECT_EQ(scans.spread(1000), 0);
    EXPECT_EQ(scans.spread(801), 0);

    // The 60-base fragment: both mates count on [1200, 1260) only.
    for (uint32_t p : {1160u, 1199u, 1260u, 1299u})
        EXPECT_EQ(scans.depth(p), 0) << p;
    // These are the first and last positions inside the fragment; 1199 and 1260 lie just outside
    // it.
    for (uint32_t p : {1200u, 1259u})
        EXPECT_EQ(scans.depth(p), 2) << p;

    // A site the evidence does not call stays inactive: its QUAL, the
    // confidence that it holds no variant, is no activity.
    EXPECT_EQ(scans.activity(1700), expectedActivity(*e, *d, [] {
                  auto o = observations(9, 30, true);
                  o.emplace_back(30, false);
                  return o;
              }()));
    EXPECT_LE(scans.activity(1700), 0);
    EXPECT_EQ(scans.depth(1700), 10);

    // Reads of an unselected sample count for nothing.
    EXPECT_EQ(scans.depth(2400), 0);
    EXPECT_EQ(scans.activity(2400), 0);
}

// A PASS given allele is active without reads, also outside the intervals; a
// LowQual one is not.
TEST_F(DravolinTest, NothingOutsideTheIntervalsIsActiveButGivenAlleles)
{
    std::vector<SamRead> reads;
    for (int i = 0; i < 6; i++) {
        SamRead r = matchingRead(genome, "r" + std::to_string(i), "chr2", 660 + i, 80);
        r.seq[700 - r.pos] = otherBase(r.seq[700 - r.pos]);
        reads.push_back(r);
    }
    const std::string given = dir.file("given.vcf");
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
                      "##FILTER=<ID=LowQual,Description=\"low\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Positions are 0-based here and written as POS + 1. They are listed in ascending order
    // because tabix needs a sorted file.
    for (const auto& [p, filter] : std::vector<std::pair<uint32_t, std::string>>{{300, "LowQual"}, {400, "PASS"},
                                                                                {800, "PASS"}, {900, "LowQual"}}) {
        const char ref = genome.seq("chr2")[p];
        vcf += "chr2\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" + otherBase(ref) + "\t50\t" + filter + "\t.\n";
    }
    spit(given, vcf);
    // bgzip replaces the plain file by one ending in .gz, which is the name the option gets below.
    ASSERT_EQ(shell("bgzip -f " + testutil::quoted(given) + " && tabix -p vcf " + testutil::quoted(given + ".gz")),
              0);
    CallerRun run(dir, genome, reads);
    for (bool withIntervals : {false, true}) {
        SCOPED_TRACE(withIntervals);
        // Entry 1 is chr2. Ending it at 500 puts both the reads' SNP at 700 and the given allele
        // at 800 outside the interval.
        run.regions[1].end = withIntervals ? 500 : 1000;
        auto d = run.algo({"--given", given + ".gz"});
        auto e = engine(run, *d);
        Scans scans;
        scans.attach(*e);
        run.walk(*e, "chr2", 0, run.regions[1].end, 1, 1000);
        // With the short interval the six reads over 700 are not even counted for the depth.
        EXPECT_EQ(scans.depth(700), withIntervals ? 0 : 6);
        if (withIntervals) {
            EXPECT_EQ(scans.activity(700), 0);
        } else {
            EXPECT_GT(scans.activity(700), 0.99);
        }
        for (uint32_t p : {400u, 800u}) {
            // A given allele sets the activity to exactly 1. Position 800 is checked with the
            // short interval too, so the scan has to reach beyond the interval's end; otherwise
            // the lookup would throw.
            EXPECT_EQ(scans.activity(p), 1.0) << p;
            EXPECT_EQ(scans.spread(p), 0) << p;
        }
        EXPECT_EQ(scans.activity(300), 0);
        EXPECT_EQ(scans.activity(900), 0);
    }
}

// ---------------------------------------------------------------- dispatch

TEST_F(DravolinTest, DetectionLagsTheWindowByTheRegionExtension)
{
    CallerRun run(dir, genome, {});
    auto d = run.algo({"--region_extension", "100"});
    auto e = engine(run, *d);
    Scans scans;
    scans.attach(*e);
    // Shard [1000, 2500) whose engine window starts at 500.
    run.walk(*e, "chr1", 1000, 2500, 0, 1000, [&] { e->setFetchStart(500); });
    // The stretches end 100 before 1000, 2000 and 2500, the distance set by --region_extension.
    // The last one has no lag: its window would end at 3200 and is cut at the contig's length of
    // 3000.
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& s : scans.list)
        got.emplace_back(s.s, s.c);
    // The engine window ends at 2500 + 100 + 2 x 300, within chr1.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {500, 900}, {900, 1900}, {1900, 2400}, {2400, 3000}};
    EXPECT_EQ(got, expected);
}

// The regions whose tasks were assembled, in the order they ran.
struct Bodies {
    // The hook may run on several workers at once, so the lock covers both appends. This keeps
    // entry i of the two vectors about the same task.
    void attach(Haplotyper::Engine& e)
    {
        e.assembleHook = [this](Haplotyper::AssemblyTask& t) {
            std::lock_guard<std::mutex> lock(mutex);
            regions.emplace_back(t.active.start, t.active.end);
            // The walking thread shows up as -1 and a pool worker as an index from 0.
            threads.push_back(thread_coop::threadIndex());
        };
    }
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    std::vector<int> threads;
};

// The end is included: 1400 to 1700 in steps of 20 gives 16 positions. The step must not be 0, or
// the loop would not end.
std::vector<uint32_t> every(uint32_t from, uint32_t to, uint32_t step)
{
    std::vector<uint32_t> v;
    for (uint32_t p = from; p <= to; p += step)
        v.push_back(p);
    return v;
}

TEST_F(DravolinTest, RegionsAreCutIntoPiecesWithinTheInterval)
{
    // The second cluster, 1960 to 2040, straddles the end of the interval at 2000.
    std::vector<uint32_t> snps = every(1400, 1700, 20);
    for (uint32_t p : every(1960, 2040, 20))
        snps.push_back(p);
    CallerRun run(dir, genome, tiledReads(genome, "chr1", 1000, 2300, snps));
    // Two intervals on one contig with a gap of 20 bases. The walk below takes the second, so the
    // fifth argument of walk() is 1.
    run.regions = {Region{"chr1", 0, 1040}, Region{"chr1", 1060, 2000}, Region{"chr2", 0, 1000}};
    // A queue length of 0 keeps the tasks on the walking thread, so the regions are recorded in
    // the order they were dispatched.
    auto d = run.algo({"--assemble_qlen", "0", "--max_region_size", "100"});
    auto e = engine(run, *d);
    Bodies bodies;
    bodies.attach(*e);
    run.walk(*e, "chr1", 1060, 2000, 1, 300);
    const auto& r = bodies.regions;
    ASSERT_GE(r.size(), 5u);
    bool endsAtTheBorder = false;
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_GT(r[i].second, r[i].first);
        EXPECT_LE(r[i].second - r[i].first, 100u);
        EXPECT_GE(r[i].first, 1060u);
        EXPECT_LE(r[i].second, 2000u);
        // At least one piece must end exactly at 2000, which shows that the active stretch is cut
        // at the border and not dropped.
        endsAtTheBorder |= r[i].second == 2000;
        if (i > 0) {
            EXPECT_GE(r[i].first, r[i - 1].second);
        }
    }
    EXPECT_TRUE(endsAtTheBorder);
    // The first cluster is covered by pieces that follow each other.
    size_t n = 0;
    // Moves n on to the last piece that touches its predecessor. Ends are exclusive, so that piece
    // must end above 1700 to cover the last SNP of the first cluster.
    while (n + 1 < r.size() && r[n + 1].first == r[n].second)
        n++;
    EXPECT_LE(r[0].first, 1400u);
    EXPECT_GT(r[n].second, 1700u);
    for (int t : bodies.threads)
        EXPECT_EQ(t, -1);
}

TEST_F(DravolinTest, ARegionPastTheShardEndIsTakenOnlyAsAContinuation)
{
    // The cluster from 900 to 1160 crosses the shard end at 1000, while 1260 is apart from it and
    // belongs to the next shard.
    std::vector<uint32_t> snps = every(900, 1160, 20);
    snps.push_back(1260);
    CallerRun run(dir, genome, tiledReads(genome, "chr1", 700, 1500, snps));
    auto d = run.algo({"--assemble_qlen", "0", "--max_region_size", "100"});
    auto e = engine(run, *d);
    Bodies bodies;
    bodies.attach(*e);
    run.walk(*e, "chr1", 0, 1000, 0, 250);
    const auto& r = bodies.regions;
    size_t past = 0;
    for (size_t i = 0; i < r.size(); i++) {
        // A piece that starts at or after 1000 must begin where a piece from inside the shard
        // ended. Only one such piece is allowed, so the shard does not follow the cluster to its
        // end.
        if (r[i].first < 1000)
            continue;
        past++;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(r[i].first, r[i - 1].second);
        EXPECT_LT(r[i - 1].first, 1000u);
    }
    EXPECT_EQ(past, 1u) << testing::PrintToString(r);
    // No piece reaches 1200, so the separate SNP at 1260 was left alone.
    EXPECT_LT(r.back().second, 1200u);
}

TEST_F(DravolinTest, GvcfBlocksTileEveryShard)
{
    CallerRun run(dir, genome, tiledReads(genome, "chr1", 0, 3000, every(1500, 1520, 20)));
    auto d = run.algo({"--emit_mode", "gvcf", "--max_region_size", "120", "--sample", "S1"}, "out.g.vcf");
    auto e = engine(run, *d);
    e->assembleHook = [](Haplotyper::AssemblyTask&) {};
    for (uint32_t s = 0; s < 3000; s += 1000) {
        auto r = run.walk(*e, "chr1", s, s + 1000, 0, 300);
        // merge() takes a raw pointer, so release() gives up the ownership. The shards are merged
        // in position order, chr1 before chr2, and finish() comes before the file is read.
        d->merge(&run.ctx.shard, r.release());
    }
    // chr2 has no reads, and its blocks must still cover it from end to end.
    auto r = run.walk(*e, "chr2", 0, 1000, 1, 300);
    d->merge(&run.ctx.shard, r.release());
    d->finish();
    // Blocks and records from POS to END, in order, for each contig.
    std::map<std::string, uint32_t> next;
    for (const std::string& line : vcalltest::dataLines(slurp(dir.file("out.g.vcf")))) {
        const auto f = vcalltest::tabs(line);
        const uint32_t pos = static_cast<uint32_t>(std::stoul(f[1]));
        const size_t at = f[7].find("END=");
        ASSERT_NE(at, std::string::npos) << line;
        const uint32_t end = static_cast<uint32_t>(std::stoul(f[7].substr(at + 4)));
        // The first block of a contig must start at 1. END is inclusive, so a block from 1 to 1000
        // makes 1001 the only valid next POS; a gap or an overlap fails at the line where it
        // occurs.
        uint32_t& expected = next.try_emplace(f[0], 1).first->second;
        EXPECT_EQ(pos, expected) << line;
        expected = end + 1;
    }
    // chr1 is 3000 bases long, so a complete tiling leaves 3001 as the next position.
    EXPECT_EQ(next["chr1"], 3001u);
    EXPECT_EQ(next["chr2"], 1001u);
}

TEST_F(DravolinTest, TasksGoToThePoolOnlyWithAQueueAndTwoWorkers)
{
    const std::vector<uint32_t> snps = {300, 800, 1300, 1800, 2300};
    // The pool is used with four workers and a queue length of -1 or 3. A length of 0, or fewer
    // than two workers, keeps the tasks on the walking thread.
    const struct Case {
        int threads;
        std::string qlen;
        bool pooled;
    } cases[] = {{4, "-1", true}, {4, "3", true}, {4, "0", false}, {1, "-1", false}, {0, "-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, assemble_qlen " + c.qlen);
        ScratchDir caseDir("dravolin_pool");
        CallerRun run(caseDir, genome, tiledReads(genome, "chr1", 0, 3000, snps), c.threads);
        auto d = run.algo({"--assemble_qlen", c.qlen});
        auto e = engine(run, *d);
        Bodies bodies;
        bodies.attach(*e);
        // Every worker up and waiting: the first region goes to one of them.
        while (run.pool.idleWorkers() < c.threads)
            std::this_thread::yield();
        run.walk(*e, "chr1", 0, 3000, 0, 500);
        // The SNPs lie 500 apart, so each one gives its own region. The vectors are read without
        // the lock, which relies on the tasks having ended when walk() returns.
        ASSERT_EQ(bodies.regions.size(), snps.size());
        // Pooled, a task runs on an idle worker, or on the walking thread
        // when every worker is busy at that moment.
        const bool onWorker = std::any_of(bodies.threads.begin(), bodies.threads.end(), [](int t) { return t >= 0; });
        // Asks for at least one task on a worker and not for all of them, since how many go there
        // depends on timing.
        EXPECT_EQ(onWorker, c.pooled);
    }
}

TEST_F(DravolinTest, WithEveryWorkerBusyTheWalkingThreadAssemblesItsOwnTasks)
{
    const std::vector<uint32_t> snps = {300, 800, 1300, 1800, 2300};
    ScratchDir plainDir("dravolin_plain");
    CallerRun plain(plainDir, genome, tiledReads(genome, "chr1", 0, 3000, snps));
    auto p = plain.algo({});
    auto pe = engine(plain, *p);
    Bodies alone;
    alone.attach(*pe);
    plain.walk(*pe, "chr1", 0, 3000, 0, 500);

    CallerRun run(dir, genome, tiledReads(genome, "chr1", 0, 3000, snps), 2);
    auto d = run.algo({});
    auto e = engine(run, *d);
    Bodies bodies;
    bodies.attach(*e);
    // Both workers held until the walk is over: its jobs queue behind them.
    std::promise<void> release;
    // A shared future lets both held workers wait for the same promise.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    std::vector<std::future<void>> holds;
    for (int i = 0; i < 2; i++)
        holds.push_back(run.pool.submit([&] {
            holding++;
            released.wait();
        }));
    // The walk must not start before both workers are taken, or its first task could still find an
    // idle one.
    while (holding < 2)
        std::this_thread::yield();
    // The workers are released only after this call, so it would hang if it waited for them to run
    // its queued tasks. Its return already shows that the walking thread did the work.
    run.walk(*e, "chr1", 0, 3000, 0, 500);
    release.set_value();
    // The held jobs refer to local variables of this test, so they have to end before it does.
    run.pool.wait(holds);

    // The same regions must come in the same order as in the undisturbed run, since one thread
    // worked through them.
    EXPECT_EQ(bodies.regions, alone.regions);
    for (int t : bodies.threads)
        EXPECT_EQ(t, -1);
}

TEST_F(DravolinTest, AFailedTaskSurfacesFromExecAfterTheOthersEnd)
{
    // The SNPs from 200 to 2800 in steps of 200 are 14 positions, enough to have several tasks
    // under way when the first one fails.
    CallerRun run(dir, genome, tiledReads(genome, "chr1", 0, 3000, every(200, 2800, 200)), 4);
    auto d = run.algo({"--assemble_qlen", "3"});
    auto e = engine(run, *d);
    // Atomic, because the hook changes them from several threads.
    std::atomic<int> started{0}, ended{0};
    e->assembleHook = [&](Haplotyper::AssemblyTask&) {
        const int n = started++;
        // The first task fails after 5 ms while the others take 40 ms, so some are still running
        // at that moment. It raises the count of ended tasks before it throws, so it is included
        // in the comparison below.
        std::this_thread::sleep_for(std::chrono::milliseconds(n == 0 ? 5 : 40));
        ended++;
        if (n == 0)
            throw RuntimeError("assembly failed");
    };
    std::string error;
    try {
        run.walk(*e, "chr1", 0, 3000, 0, 300);
    } catch (const RuntimeError& ex) {
        error = ex.what();
    }
    EXPECT_EQ(error, "assembly failed");
    // The exception has to leave the walk in its exec stage and not in a later one.
    EXPECT_EQ(run.stage, "exec");
    // Taken right after the catch: a task still running then would leave the number of ended tasks
    // below the number started.
    const int endedAtCatch = ended;
    EXPECT_EQ(endedAtCatch, started.load());
    EXPECT_GT(endedAtCatch, 1);
    // The wait is longer than the 40 ms of a task, so one that had been left queued or running
    // would end in this time and change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended.load(), endedAtCatch);
}

} // namespace
