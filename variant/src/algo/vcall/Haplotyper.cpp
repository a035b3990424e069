/*
 * Sets up and closes down the haplotype-based caller and folds shard results into its outputs.
 * Construction runs from construct through parseOptions to setUpRun and setUpCalling, turning the
 * command line into a Param record plus the pair-HMM, likelihood table and haplotype BAM writer;
 * help and merge mode leave that path early. Engines come from createEngine, and the Result of
 * each shard is handed to merge, which takes ownership of it. The debug loci are process-wide
 * state, written during set-up and read through static functions.
 */
#include "algo/vcall/Haplotyper.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/HCLocalAssembler.h"
#include "algo/debug_loci.h"
#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "algo/caller_option_rows.h"
#include "algo/vcall/assembly_option_rows.h"
#include "base/OptionParser.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/HeaderSpec.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"

namespace {

// The rows the assembling callers share are in assembly_option_rows.h.
const OptionDef kOptions[] = {
    caller_options::kAnnotation,
    caller_options::kDbsnp,
    caller_options::kCallConf,
    caller_options::kEmitConf,
    assembly_options::kEmitMode,
    caller_options::kGenotypeModel,
    caller_options::kGiven,
    assembly_options::kGqBands,
    caller_options::kIndelHeterozygosity,
    {"kmer_sizes", 1, 0, nullptr, OptionKind::IntList, HCLocalAssembler::kMinKmerSize,
     HCLocalAssembler::kMaxKmerSize, nullptr, ": kmer size list "},
    assembly_options::kKmerMissingRate,
    caller_options::kMerge,
    assembly_options::kMaxAltAlleles,
    assembly_options::kMinBaseQual,
    assembly_options::kMinMapQual,
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)", OptionKind::Word, 0,
     0, "NONE|HOSTILE|AGGRESSIVE|CONSERVATIVE", ": invalid PCR indel model "},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)",
     OptionKind::Int},
    assembly_options::kPhmmChunkSize,
    caller_options::kPhmmParam,
    assembly_options::kPloidy,
    assembly_options::kPruneFactor,
    assembly_options::kRefconfMargin,
    caller_options::kSnpHeterozygosity,
    caller_options::kSample,
    assembly_options::kTrimSoftClip,
    assembly_options::kAssembleMode,
    assembly_options::kAssembleQlen,
    assembly_options::kResampleDepth,
    assembly_options::kResampleReadLen,
    assembly_options::kFgMinBaseQual,
    assembly_options::kFgMinDepth,
    assembly_options::kFgMinIndelSupport,
    assembly_options::kFgMinIndelRatio,
    assembly_options::kFgMinSnpSupport,
    assembly_options::kFgMinSnpRatio,
    assembly_options::kFgMinScaffoldSupport,
    assembly_options::kFgMaxHaplotype,
    assembly_options::kFgExtendSoftclip,
    assembly_options::kFgExtendSoftclipThresh,
    assembly_options::kBamOutput,
    assembly_options::kMaxRegionSize,
    assembly_options::kRegionExtension,
    assembly_options::kExpectDcovMK,
    assembly_options::kOutputAssembleMetric,
    assembly_options::kCleanNocallBase,
    assembly_options::kReadFlagMask,
    assembly_options::kCoalignHap,
    {nullptr, 0, 0, nullptr},
};

// The function-local static is built on first use, so it does not depend on the initialization
// order of globals in other source files.
const Logger& haplotyperLogger()
{
    static const Logger logger("Haplotyper");
    return logger;
}

// One instance per process, shared by all callers. It is filled without a lock, so set-up must be
// over before other threads read it.
Haplotyper::DebugLoci& debugLociState()
{
    static Haplotyper::DebugLoci loci;
    return loci;
}

// Alternate alleles beyond which the genotypes of a site would exceed a
// million: N - 1 for the smallest N >= 2 with C(ploidy + N, N) > 10^6.
int defaultMaxAltAlleles(int ploidy)
{
    // A double holds the large intermediate products that an int could not. Since the loop starts
    // at n = 2, the result is at least 1.
    double c = ploidy + 1.0; // C(ploidy + 1, 1)
    for (int n = 2;; n++) {
        // Turns C(ploidy + n - 1, n - 1) into C(ploidy + n, n). For ploidy 2 the values run 3, 6,
        // 10 and so on; n = 1413 gives 1000405, the first above a million, so the function returns
        // 1412.
        c = c * (ploidy + n) / n;
        if (c > 1e6)
            return n - 1;
    }
}

} // namespace

// ---------------------------------------------------------------- histograms

AssemblyMetricHistograms::AssemblyMetricHistograms()
    : hist_org_hcnt(129), hist_unmatched_read_ratio(101), hist_hcnt(129), hist_poor_read_ratio(101)
{
}

void AssemblyMetricHistograms::add(const AssemblyMetricHistograms& o)
{
    // Stops at the shorter vector. The constructor gives both sides the same bin counts, so
    // normally every bin is added.
    auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            a[i] += b[i];
    };
    sum(hist_org_hcnt, o.hist_org_hcnt);
    sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
    sum(hist_hcnt, o.hist_hcnt);
    sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

// Assigning a fresh object keeps the bin counts at 129 and 101. Emptying the vectors instead would
// make add skip everything afterwards, because it stops at the shorter side.
void AssemblyMetricHistograms::clear()
{
    *this = AssemblyMetricHistograms();
}

void Haplotyper::printHistograms(FILE* out, const AssemblyMetricHistograms& h)
{
    // Prints the counters and returns their sum, so the total can only be written after its row;
    // the calls below must keep the order title, counters, total.
    auto counters = [out](const std::vector<int64_t>& v) {
        long total = 0;
        for (int64_t c : v) {
            fprintf(out, "%ld\t", static_cast<long>(c));
            total += static_cast<long>(c);
        }
        return total;
    };
    fprintf(out, "hist_org_hcnt : \n");
    long total = counters(h.hist_org_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", total);
    total = counters(h.hist_unmatched_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", total);
    fprintf(out, "hist_hcnt : \n");
    total = counters(h.hist_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", total);
    total = counters(h.hist_poor_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", total);
}

// ---------------------------------------------------------------- debug loci

int Haplotyper::debugFlags(const char* contig, uint32_t start, uint32_t end)
{
    // The loci share a single flags value, so which one matches makes no difference to the result.
    // Without any locus the answer is 0, even though flags itself starts at 1.
    const DebugLoci& loci = debugLociState();
    for (const Region& r : loci.regions) {
        if (strcmp(r.contig, "*") == 0)
            return loci.flags;
        // Both intervals are half-open: a locus [100, 200) matches the query [199, 300) but not
        // [200, 300). A null contig can match only the "*" locus above.
        if (contig && strcmp(r.contig, contig) == 0 && r.start < end && start < r.end)
            return loci.flags;
    }
    return 0;
}

const Haplotyper::DebugLoci& Haplotyper::debugLoci()
{
    return debugLociState();
}

// Any tag other than "Dravolin" is logged as Haplotyper.
void Haplotyper::logInfo(const char* message, const char* tag)
{
    static const Logger dravolin("Dravolin");
    (strcmp(tag, "Dravolin") == 0 ? dravolin : haplotyperLogger()).log(Logger::INFO, message);
}

// Handed out by reference; locking is up to the caller.
std::mutex& Haplotyper::debugMutex()
{
    static std::mutex m;
    return m;
}

// Separate from debugMutex, so holding one does not block users of the other.
std::mutex& Haplotyper::histogramMutex()
{
    static std::mutex m;
    return m;
}

// With the variable unset the loci stay empty and debugFlags returns 0 everywhere. The regions
// point into texts, so both are kept together in the same static object.
void Haplotyper::readDebugLoci()
{
    const char* env = envKnob(EnvKnob::DebugLoci);
    if (!env)
        return;
    DebugLoci& loci = debugLociState();
    loci.flags = parseDebugLoci(env, loci.texts, loci.regions);
}

// ---------------------------------------------------------------- construction

Haplotyper::Haplotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    // construct calls virtual functions. While this constructor runs they resolve to this class's
    // versions, not to those of a derived class.
    construct(argc, argv, kOptions);
}

// Does no option handling, so a derived caller can run construct from its own constructor body,
// when its overrides of parseOptions and setUpPairHMM are already in effect.
Haplotyper::Haplotyper(AlgoContext& ctx, const char* name) : VariantCallAlgo(ctx, name) {}

// Defined here because the header only forward-declares the classes held by unique_ptr, and
// destroying them needs their full definitions.
Haplotyper::~Haplotyper() = default;

void Haplotyper::construct(int argc, char** argv, const OptionDef* options)
{
    // Taken before loadModelFile, which receives argc and argv by address and may change them, so
    // the header records the command line as it was given.
    commandLine = algoCommandLine(argc, argv);
    addCommandLineHeader(commandLine);
    loadModelFile(&argc, &argv, options);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(options);
    // After printing help nothing is parsed or set up: pairHMM, likelihoodTable and bamWriter stay
    // null.
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
        return;
    parseOptions(parser, argc, argv);
}

void Haplotyper::parseOptions(OptionParser& parser, int argc, char** argv)
{
    CallerOptions common;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0 && c != 'd')
            throw InvalidArgument(name_ + ": unknown option");
        // The shared handlers go first and report whether they took the option. What they leave
        // over must be pcr_indel_model, the one row handled here.
        if (takeCallerOption(parser, common) || takeAssemblyOption(parser))
            continue;
        if (strcmp(parser.row().name, "pcr_indel_model") != 0)
            throw InvalidArgument(name_ + ": unknown option");
        // The index follows the word order in the option row. Param's default of 3 corresponds to
        // CONSERVATIVE, counting from 0, so reordering the words would change the default's
        // meaning.
        param.pcr_indel_model = parser.wordIndex();
    }
    // The assemblers take the base quality floor of the calling.
    param.assembly_min_base_qual = param.min_base_qual;
    // setUpRun returns false in merge mode, which needs no calling tools. Passing false keeps
    // phasing limited to GVCF mode.
    if (setUpRun(argc, argv, common))
        setUpCalling(common, false);
}

// Returning false leaves the option to the caller, which may have rows of its own; param is then
// unchanged by the branches here.
bool Haplotyper::takeAssemblyOption(const OptionParser& parser)
{
    Param& p = param;
    const std::string option = parser.row().name;
    if (assembly_options::takeFeatureGraphOption(option, parser, p))
        return true;
    // Switches read as 0 or not 0.
    if (option == "gq_bands") {
        if (!parseGQBands(gqBands, parser.text()))
            parser.refuse();
    } else if (option == "kmer_sizes") {
        // A lone "+" keeps the list.
        if (!parser.appends())
            p.kmer_sizes.clear();
        // With the default list 10,25, a plain 15,35 yields 15,35, while an appending one yields
        // 10,25,15,35. Neither sorting nor removal of duplicates happens here.
        p.kmer_sizes.insert(p.kmer_sizes.end(), parser.intList().begin(), parser.intList().end());
    } else if (option == "kmer_missing_rate") {
        p.kmer_missing_rate = parser.realValue();
    } else if (option == "max_alt_alleles") {
        p.max_alt_alleles = parser.intValue();
    } else if (option == "min_base_qual") {
        p.min_base_qual = parser.intValue();
    } else if (option == "min_map_qual") {
        p.min_map_qual = parser.intValue();
    } else if (option == "phasing") {
        p.phasing = parser.intValue();
    } else if (option == "phmm_chunk_size") {
        p.phmm_chunk_size = parser.intValue();
    } else if (option == "ploidy") {
        p.ploidy = parser.intValue();
    } else if (option == "prune_factor") {
        p.prune_factor = parser.intValue();
    } else if (option == "refconf_margin") {
        p.refconf_margin = parser.intValue();
    } else if (option == "trim_soft_clip") {
        // Adds a bit to the flags already set: the default 2 becomes 3.
        p.read_clip_flags |= 1;
    } else if (option == "assemble_qlen") {
        p.assemble_qlen = parser.intValue();
    } else if (option == "bam_output") {
        // Only the path is stored here. setUpRun declares it, setUpCalling creates the writer and
        // init opens the file.
        bamOutput = parser.text();
    } else if (option == "max_region_size") {
        p.max_region_size = parser.intValue();
    } else if (option == "region_extension") {
        p.region_extension = parser.intValue();
    } else if (option == "expect_dcov_MK") {
        p.expect_dcov_MK = parser.intValue();
    } else if (option == "output_assemble_metric") {
        p.output_assemble_metric = true;
    } else if (option == "clean_nocall_base") {
        p.clean_nocall_base = parser.intValue() != 0;
    } else if (option == "read_flag_mask") {
        // The current mask goes in and the result replaces it, so a repeated option starts from
        // the value the previous one left.
        p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, parser.text(), p.read_flag_fixed);
    } else if (option == "coalign_hap") {
        p.coalign_hap = parser.intValue() != 0;
    } else {
        return false;
    }
    return true;
}

bool Haplotyper::setUpRun(int argc, char** argv, const CallerOptions& common)
{
    Param& p = param;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + ": " + message); };
    p.phmm_param = common.phmmParam;
    // The multi-k-mer assembler's depth figures are derived for reads of 80
    // bases, which must have room for a k-mer, and a rate it can reach. The
    // search is left out where the assembler is not used: its cost grows
    // with the prune factor.
    if (p.assemble_mode & 8) {
        const int minKmerSize = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
        // Fills p.multi_kmer and reports failure by its return value. The fourth argument shrinks
        // with ploidy: 0.5 / 2 = 0.25 for diploid, 0.125 for ploidy 4.
        if (!MultiKmerParam::init(minKmerSize, p.prune_factor, p.multi_kmer, 0.5 / p.ploidy, p.kmer_missing_rate,
                                  80.0))
            throw fail("assemble_mode " + std::to_string(p.assemble_mode) +
                       " needs kmer sizes below 80, a kmer_missing_rate between 0 and 1, and a prune_factor "
                       "and ploidy that give a minimum depth below 2^31");
    }

    takeOutputArgument(argc, argv, common.merge);
    // Known before any algo opens an output, so the driver refuses a clash.
    if (!dbsnpPath.empty())
        addInputFile(dbsnpPath, "dbSNP file");
    // The index is declared as an output of its own, so a clash with its name is noticed too.
    if (!bamOutput.empty()) {
        declareOutput(bamOutput);
        declareOutput(bamOutput + ".bai");
    }
    if (common.merge) {
        // Merge mode ends before the check for reference and reads, so a merge can run without
        // them.
        bindMergeArguments(argc, argv);
        return false;
    }
    requireReferenceAndReads();

    if (!common.given.empty()) {
        if (emitMode == EMIT_GVCF)
            throw fail("cannot specify a given vcf in gvcf emit mode");
        openGiven(common.given);
    }
    return true;
}

void Haplotyper::setUpCalling(const CallerOptions& common, bool phasingEveryMode)
{
    Param& p = param;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + ": " + message); };
    if (!common.samples.empty())
        selectSamples(common.samples);

    // Precedes setAnnotations, so the user's list is applied to a set from which MQ0 is already
    // gone.
    removeInfoAnnotation("MQ0");
    if (!common.annotations.empty())
        setAnnotations(common.annotations);

    // Runs after the user's annotations, so these four are dropped even when asked for, and both
    // thresholds become 0 whatever was set before.
    if (emitMode == EMIT_GVCF) {
        callConf = 0;
        emitConf = 0;
        for (const char* a : {"AC", "AF", "AN", "QD"})
            removeInfoAnnotation(a);
    }
    // Clearing phasing before the ploidy check means that phasing 1 with ploidy 4 is refused in
    // GVCF mode but merely ignored in other modes, unless phasingEveryMode is set.
    if (!phasingEveryMode && emitMode != EMIT_GVCF)
        p.phasing = 0;
    // The default -1 means on where possible: it stays nonzero for ploidy 2 and quietly becomes 0
    // otherwise, whereas an explicit 1 throws. Past this block a nonzero value implies a diploid
    // sample, and it may be -1, so test it against 0 rather than for being positive.
    if (p.phasing != 0) {
        if (p.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (p.phasing > 0) {
            throw fail("phasing is only support for diploid samples");
        } else {
            p.phasing = 0;
        }
    }
    if (p.phasing == 0) {
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }

    // A virtual step, so a derived caller can build its own model here.
    setUpPairHMM(common);

    // 0 stands for not set. The replacement depends on the final ploidy, so it has to wait until
    // all options are parsed.
    if (p.max_alt_alleles == 0)
        p.max_alt_alleles = defaultMaxAltAlleles(p.ploidy);
    likelihoodTable = std::make_unique<GenotypeLikelihoodTable>(p.ploidy);

    if (!bamOutput.empty()) {
        HeaderSpec spec;
        // The haplotype BAM starts from the header of the input reads, to which a program line
        // with this command line is added.
        const BamHeader* input = ctx_->reads->header();
        spec.inputHeader = input;
        addProgramLine(spec, "quorvane-" + name_, commandLine, "");
        bamWriter = std::make_unique<HapBamWriter>(input, spec, HapBamWriter::Options());
    }
    readDebugLoci();
}

void Haplotyper::setUpPairHMM(const CallerOptions& common)
{
    // The PCR indel model is fixed at construction; the parameters from the command line are
    // applied to the finished object afterwards.
    pairHMM = std::make_unique<PairHMM>(param.pcr_indel_model);
    applyPhmmParam(*pairHMM, common);
}

// ---------------------------------------------------------------- run

void Haplotyper::init()
{
    VariantCallAlgo::init();
    // Returning here means that no haplotype BAM is opened in modes that do not traverse the
    // reads.
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    if (bamWriter)
        bamWriter->open(bamOutput.c_str());
}

void Haplotyper::finish()
{
    VariantCallAlgo::finish();
    // The hook's place is part of its contract: after the base class has finished, before the
    // haplotype BAM is closed.
    outputClosed();
    // The inner writer is tested as well, because init may have returned before opening it.
    if (bamWriter && bamWriter->writer)
        bamWriter->close();
    // Printed last, from the totals that merge has accumulated over the shards.
    if (param.output_assemble_metric)
        printHistograms(stdout, histograms);
}

void Haplotyper::merge(const ShardRecord* shard, Algo::Result* result)
{
    if (!result)
        return;
    // Takes ownership at once, so the Result and whatever it still holds are released on every
    // later exit, including an exception.
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);
    VariantCallAlgo::Result* vc = r->vcResult;
    // Cleared before the base merge receives the pointer; otherwise the Result destructor would
    // delete the same object again.
    r->vcResult = nullptr;
    VariantCallAlgo::merge(shard, vc);
    if (bamWriter && !r->bamPath.empty()) {
        bamWriter->merge(r->bamPath.c_str());
        // Keeps the destructor from unlinking a file already passed to the writer. If the merge
        // throws, the path is still set and the file is removed during unwinding.
        r->bamPath.clear();
    }
    if (param.output_assemble_metric)
        histograms.add(r->histograms);
}

Algo::Engine* Haplotyper::createEngine(AlgoContext& ctx)
{
    // The engine works on its own copy of Param, so changes made to param later do not reach
    // engines that already exist.
    return new Engine(ctx, *this);
}

Haplotyper::Result::~Result()
{
    // A result dropped before its merge takes its files along.
    delete vcResult;
    if (!bamPath.empty())
        unlink(bamPath.c_str());
}

size_t Haplotyper::Result::size() const
{
    // Counts only the variant part; the BAM path and histograms are left out. Without that part,
    // as after a merge, a nominal 1024 is reported.
    return vcResult ? vcResult->size() : 1024;
}

// Registers the same table that the constructor parses, so both see the same set of options.
REGISTER_ALGO(Haplotyper, "Haplotyper", "", kOptions);
