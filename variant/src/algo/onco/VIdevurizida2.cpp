// The somatic haplotype caller's set-up, header, merge and finish.
#include "algo/onco/VIdevurizida2.h"
#include "algo/onco/tumor_normal.h"
#include "algo/onco/tnfilter/TNFilterAlgo.h"

#include "algo/debug_loci.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/AlgoContext.h"
#include "algo/ReadFilterChain.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/caller_option_rows.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/assembly_option_rows.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "readdata/OutputFile.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "base/text.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/HeaderSpec.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

// Each row makes an option acceptable to the parser; its effect lies in the branch of parseArgs
// that tests the same name. A row without a branch parses and then ends in the "not supported"
// error, so a new option needs both. The number pair after a kind bounds the value, as 0, 1 does
// for fractions. The row with a null name ends the table.
const OptionDef kOptions[] = {
    assembly_options::kMinBaseQual,
    // A level by name, or a model file.
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)", OptionKind::Text, 0,
     0, "NONE|HOSTILE|AGGRESSIVE|CONSERVATIVE", ": invalid PCR indel model "},
    {"phasing", 1, 0, nullptr, OptionKind::Int},
    assembly_options::kPhmmChunkSize,
    caller_options::kPhmmParam,
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)",
     OptionKind::Int, 0},
    assembly_options::kAssembleMode,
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
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency"},
    {"default_af", 1, 0,
     "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, 5e-8 for "
     "tumor-only)",
     OptionKind::Real, 0, 1},
    {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)",
     OptionKind::Real},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_pon_sites", 0, 0, "Call candidates even in the PoN"},
    {"detect_pon", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)", OptionKind::Real},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)", OptionKind::Real},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit (default: 3.0)", OptionKind::Real},
    {"tumor_contamination_frac", 1, 0, nullptr, OptionKind::Real, 0, 1},
    {"normal_contamination_frac", 1, 0, nullptr, OptionKind::Real, 0, 1},
    {"contamination_downsample_mode", 1, 0, nullptr, OptionKind::Int},
    // Sizes in C notation, as 0x1f; the list must keep at least one.
    {"kmer_sizes", 1, 0, nullptr, OptionKind::IntList, HCLocalAssembler::kMinKmerSize,
     HCLocalAssembler::kMaxKmerSize, nullptr, ": kmer size list ", true},
    assembly_options::kMinMapQual,
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr, OptionKind::Real},
    {"max_mnp_distance", 1, 0, nullptr, OptionKind::Int},
    {"independent_mates", 1, 0, nullptr, OptionKind::Int},
    {"filter_t_alt_frac", 1, 0, nullptr, OptionKind::Real},
    caller_options::kMerge,
    assembly_options::kReadFlagMask,
    assembly_options::kBamOutput,
    assembly_options::kTrimSoftClip,
    {"prune_init_err", 1, 0, nullptr, OptionKind::Real, 0, 1},
    {"prune_min_lod", 1, 0, nullptr, OptionKind::Real},
    {"prune_min_seed_lod", 1, 0, nullptr, OptionKind::Real},
    {"prune_max_variants", 1, 0, nullptr, OptionKind::Int, 0},
    {"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics (default 10)",
     OptionKind::Int},
    {"trim_itr_errors", 1, 0, nullptr, OptionKind::Int},
    {"given", 1, 0, "Call the variants given in a vcf file, in addition to others"},
    {"given_include_all", 1, 0, nullptr, OptionKind::Int},
    {"call_germline_sites", 0, 0, "Call candidates even at germline sites"},
    {"min_read_len", 1, 0, nullptr, OptionKind::Int, 0},
    {nullptr, 0, 0, nullptr},
};

// Holds the one debug setting of the process, created on first use. Only readDebugLoci changes it
// and the readers take no lock, so it has to be filled before engines start asking; setupSamples
// does that while the algo is being constructed.
VIdevurizida2::DebugLoci& debugLociState()
{
    static VIdevurizida2::DebugLoci loci;
    return loci;
}

// True when stat succeeds. It follows symbolic links, so a link to a missing target counts as
// absent.
bool pathExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

// ---------------------------------------------------------------- debug loci

int VIdevurizida2::debugLevelAt(const char* contig, uint32_t start, uint32_t end)
{
    // Without regions the level holds everywhere, which also gives 0 when debugging is off. With
    // regions it holds only for a window that matches one: at level 3 with a single region on
    // chr1, a window on chr2 gets 0.
    const DebugLoci& loci = debugLociState();
    if (loci.regions.empty())
        return loci.level;
    return debugRegionsMatch(loci.regions, contig, start, end) ? loci.level : 0;
}

const VIdevurizida2::DebugLoci& VIdevurizida2::debugLoci()
{
    return debugLociState();
}

// One mutex for the whole process, shared by every instance of the algo, so output guarded by it
// does not interleave even between two callers.
std::mutex& VIdevurizida2::debugMutex()
{
    static std::mutex m;
    return m;
}

void VIdevurizida2::readDebugLoci()
{
    // The state outlives a single algo, so it is emptied first. Otherwise a second set-up with the
    // variable unset would keep the regions and level of the first.
    DebugLoci& loci = debugLociState();
    loci.regions.clear();
    loci.texts.clear();
    loci.level = 0;
    const char* env = envKnob(EnvKnob::DebugLoci);
    if (!env)
        return;
    // "*" parses as a contig name, which debugLevelAt takes for every locus.
    loci.level = parseDebugLoci(env, loci.texts, loci.regions);
}

// ---------------------------------------------------------------- construction

VIdevurizida2::VIdevurizida2(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    // These values stand where setupSamples is not reached, as in help and merge mode; a calling
    // run gets its own set there.
    trim.indelPadding = 150;
    trim.snpPadding = 20;
    trim.repeatPadding = 75;
    trim.maxExtension = 25;
    // pcr_indel_model belongs here although it usually takes a level name, because its value may
    // also be the path of a model file.
    fileOptions.insert({"germline_vcf", "pon", "pcr_indel_model"});

    commandLine = algoCommandLine(argc, argv);
    addCommandLineHeader(commandLine);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // After printing help nothing else is set up: no options, samples or pair-HMM. finish returns
    // early in help mode and so writes no statistics.
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
        return;
    parseArgs(parser, argc, argv);
    // Has to follow parseArgs, which may change assemble_mode. Only the bit of value 8 counts:
    // mode 9 (8 + 1) turns coverIndels on, mode 7 leaves it off. setupSamples does not touch this
    // field.
    trim.coverIndels = (param.assemble_mode & 8) != 0;

    // The writer is built from the input header plus a program line for this run, so it needs the
    // reads as well as a path. No file is opened yet; init does that on the traversal path, and a
    // null bamWriter later means no haplotype BAM was asked for.
    if (!bamOutput.empty() && ctx_->reads) {
        HeaderSpec spec;
        const BamHeader* input = ctx_->reads->header();
        spec.inputHeader = input;
        addProgramLine(spec, "quorvane-" + name_, commandLine, "");
        bamWriter = std::make_unique<HapBamWriter>(input, spec, HapBamWriter::Options());
    }
    // Summed from two sources depending on the mode: merge adds the count of each shard, while
    // finish adds the counts read beside the partial files.
    callableTotal = 0;
}

VIdevurizida2::~VIdevurizida2() = default;

// Adjusts the base's annotation sets for somatic calling. INFO and FORMAT are separate sets, so
// MBQ, MFRL, MMQ and MPOS can be added to one and removed from the other. It must run after the
// option loop, because param.phasing decides whether PID, PGT and PS are written.
void VIdevurizida2::addDefaultAnnotations()
{
    for (const char* a : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
        addInfoAnnotation(a);
    for (const char* a : {"AS_FS", "FS", "AS_SOR", "SOR", "AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS",
                          "SOR", "GERMQ", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                          "InbreedingCoeff", "ExcessHet"})
        removeInfoAnnotation(a);
    for (const char* a : {"AD", "DP", "F1R2", "F2R1", "SB"})
        addFormatAnnotation(a);
    for (const char* a : {"SA_MAP_AF", "SA_POST_PROB", "MBQ", "MFRL", "MMQ", "MPOS"})
        removeFormatAnnotation(a);
    for (const char* a : {"PID", "PGT", "PS"}) {
        if (param.phasing)
            addFormatAnnotation(a);
        else
            removeFormatAnnotation(a);
    }
}

// Reads the options into param and the members, then settles annotations, outputs and, unless
// merging, the samples. Options that need other inputs are only stored in the loop and acted on
// after it, so their order on the command line does not matter.
void VIdevurizida2::parseArgs(OptionParser& parser, int argc, char** argv)
{
    Param& p = param;
    CallerOptions common;
    // Builds the exception and leaves the throw to the caller, so each failing path visibly ends
    // at its own throw statement.
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + message); };
    // A repeated --kmer_sizes keeps its last value, which a leading '+'
    // adds to the defaults, not to an earlier occurrence.
    const std::vector<int> defaultKmerSizes = p.kmer_sizes;
    int row = -1;
    int c;
    // The parser returns 0 for a recognised long option and -1 at the end; anything else is
    // refused. Values are read from the parser's current row, so they must be taken before the
    // next parse call.
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw fail(": unknown option ");
        const std::string option = parser.row().name;
        const char* value = parser.text();
        if (option == "merge" || option == "given" || option == "phmm_param") {
            // Collected in common rather than param: the merge flag and given file are used after
            // the loop, and phmm_param once the pair-HMM exists.
            takeCallerOption(parser, common);
        } else if (assembly_options::takeFeatureGraphOption(option, parser, p)) {
            // one of the assembly settings the callers share
        } else if (option == "min_base_qual") {
            // One option sets the quality bound of both calling and assembly, so the two cannot be
            // given apart through it.
            p.min_base_qual = p.assembly_min_base_qual = parser.intValue();
        } else if (option == "pcr_indel_model") {
            const int level = parser.wordIndex();
            // Clearing the file first lets the last occurrence win. A model file followed by
            // "none" uses the level; without the clearing, setupSamples would still prefer the
            // file. A recognised level name also wins over a file of the same name.
            p.pcr_indel_model_file.clear();
            if (level >= 0)
                p.pcr_indel_model = level;
            else if (pathExists(value))
                p.pcr_indel_model_file = value;
            else
                parser.refuse();
        } else if (option == "phasing") {
            p.phasing = parser.intValue() != 0;
        } else if (option == "phmm_chunk_size") {
            p.phmm_chunk_size = parser.intValue();
        } else if (option == "prune_factor") {
            p.prune_factor = parser.intValue();
            // Recomputed on each occurrence, so 0 followed by 2 ends with adaptive pruning off and
            // a factor of 2.
            p.adaptive_pruning = p.prune_factor == 0;
        } else if (option == "normal_sample") {
            normalSample = value;
        } else if (option == "tumor_sample") {
            tumorSample = value;
        } else if (option == "germline_vcf") {
            germlineVcf = value;
        } else if (option == "default_af") {
            // Replaces both defaults, tumor-normal and tumor-only, so a given value applies
            // whether or not a normal sample is found.
            p.default_af_tn = p.default_af_to = parser.realValue();
        } else if (option == "max_germline_af") {
            p.max_germline_af = parser.realValue();
        } else if (option == "pon") {
            // Every panel counts.
            ponPaths.push_back(value);
        } else if (option == "call_pon_sites") {
            p.call_pon_sites = true;
        } else if (option == "detect_pon") {
            p.detect_pon = true;
        } else if (option == "min_init_tumor_lod") {
            p.min_init_tumor_lod = static_cast<float>(parser.realValue());
        } else if (option == "min_normal_lod") {
            p.min_normal_lod = static_cast<float>(parser.realValue());
        } else if (option == "min_tumor_lod") {
            p.min_tumor_lod = parser.realValue();
        } else if (option == "tumor_contamination_frac") {
            p.tumor_contamination_frac = parser.realValue();
        } else if (option == "normal_contamination_frac") {
            p.normal_contamination_frac = parser.realValue();
        } else if (option == "contamination_downsample_mode") {
            p.contamination_downsample_mode = parser.intValue();
        } else if (option == "kmer_sizes") {
            // Starting again from the saved defaults is what drops an earlier occurrence. "+35"
            // gives the defaults and then 35; "35" gives 35 alone.
            p.kmer_sizes = defaultKmerSizes;
            if (!parser.appends())
                p.kmer_sizes.clear();
            p.kmer_sizes.insert(p.kmer_sizes.end(), parser.intList().begin(), parser.intList().end());
        } else if (option == "min_map_qual") {
            p.min_map_qual = p.min_map_qual_asm = parser.intValue();
        } else if (option == "max_error_per_read") {
            p.max_error_per_read = parser.realValue();
        } else if (option == "max_mnp_distance") {
            // Negative distances count as 0: -3 is stored as 0.
            p.max_mnp_distance = std::max(parser.intValue(), 0);
        } else if (option == "independent_mates") {
            p.independent_mates = parser.intValue() != 0;
        } else if (option == "read_flag_mask") {
            p.read_flag_mask_text = value;
        } else if (option == "bam_output") {
            bamOutput = value;
        } else if (option == "trim_soft_clip") {
            // Sets bit 0 alone and keeps the other bits of clip_mode.
            p.clip_mode |= 1;
        } else if (option == "prune_init_err") {
            p.prune_init_err = parser.realValue();
        } else if (option == "prune_min_lod") {
            p.prune_min_lod = parser.realValue();
        } else if (option == "prune_min_seed_lod") {
            p.prune_min_seed_lod = parser.realValue();
        } else if (option == "prune_max_variants") {
            p.prune_max_variants = parser.intValue();
        } else if (option == "callable_depth") {
            p.callable_depth = parser.intValue();
        } else if (option == "trim_itr_errors") {
            trim_itr_errors = parser.intValue();
        } else if (option == "given_include_all") {
            p.given_include_all = parser.intValue() != 0;
        } else if (option == "call_germline_sites") {
            p.call_germline_sites = true;
        } else if (option == "min_read_len") {
            p.min_read_len = parser.intValue();
        } else {
            // output_original_names, filter_t_alt_frac: offered but without
            // an effect here.
            throw fail(": option --" + option + " is not supported");
        }
    }
    addDefaultAnnotations();

    takeOutputArgument(argc, argv, common.merge);
    if (!bamOutput.empty()) {
        declareOutput(bamOutput);
        declareOutput(bamOutput + ".bai");
    }
    // Declared before the merge branch because both a calling run and a merge run write the
    // statistics.
    declareOutput(statsPath());
    if (common.merge) {
        bindMergeArguments(argc, argv);
        // argv[optind] is the output and the rest are the partial files. With optind 3 and argc 6,
        // argv[3] is the output and argv[4] and argv[5] are the parts, whose statistics finish
        // adds up. Returning here skips the samples and the pair-HMM, which merging does not use.
        mergedParts.assign(argv + optind + 1, argv + argc);
        return;
    }
    if (!common.given.empty()) {
        // Must be tested before setupSamples, which sets emitMode to EMIT_VARIANT and would hide a
        // gVCF request.
        if (emitMode == EMIT_GVCF)
            throw fail(": cannot specify a given vcf in gvcf emit mode");
        if (!ctx_->reference)
            requireReferenceAndReads();
        openGiven(common.given);
    }
    setupSamples(common);
}

// Prepares what only a calling run needs: the read mask, input files, sample indexes and pair-HMM.
// The reference and reads are required early because the contig check and the sample search below
// use them.
void VIdevurizida2::setupSamples(const CallerOptions& common)
{
    Param& p = param;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + message); };
    // The current mask goes in as the starting value and the result replaces it. init hands this
    // final mask to the read filter chain, so it has to be settled here.
    p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, p.read_flag_mask_text.c_str(), p.read_flag_fixed);
    requireReferenceAndReads();
    readDebugLoci();

    if (!germlineVcf.empty()) {
        addInputFile(germlineVcf, "germline VCF");
        if (!check_vcf_file(ctx_->reference, germlineVcf, 1))
            throw fail(": Contigs in vcf " + germlineVcf + " are not compatible with reference");
    }
    for (const std::string& pon : ponPaths)
        addInputFile(pon, "panel-of-normals VCF");

    // Settles the sample names and their indexes from the input header. A negative normalIndex
    // afterwards means tumor-only, which is what addHeaderLines tests.
    findTumorNormalSamples(*ctx_->reads->header(), name_, p.detect_pon, tumorSample, normalSample, tumorIndex,
                           normalIndex);

    // A model file takes precedence over a level. parseArgs clears the path whenever a level is
    // named, so a non-empty path means the file was the last choice.
    if (!p.pcr_indel_model_file.empty()) {
        addInputFile(p.pcr_indel_model_file, "PCR indel model file");
        pairHMM = std::make_unique<PairHMM>(p.pcr_indel_model_file);
    } else {
        pairHMM = std::make_unique<PairHMM>(p.pcr_indel_model);
    }
    // Set before applyPhmmParam, so that the user's pair-HMM settings are applied on top of this
    // one.
    pairHMM->setParams({{"useSymmetricalCap", 1.0}});
    p.phmm_param = common.phmmParam;
    applyPhmmParam(*pairHMM, common);

    emitMode = EMIT_VARIANT;
    trim.indelPadding = 75;
    trim.snpPadding = 20;
    trim.repeatPadding = 75;
    trim.maxExtension = 100;
}

// ---------------------------------------------------------------- run

void VIdevurizida2::init()
{
    // Chooses between two set-ups. Help and merge runs use the full base init; a calling run calls
    // only Algo::init and then builds its filters, site readers, annotators, header and output
    // itself.
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL) {
        // Merge mode: the base merges the partial files.
        VariantCallAlgo::init();
        return;
    }
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    Algo::init();

    // The chain starts from the flag mask, then gets each filter by name with a "key=value" text,
    // such as "min_map_qual=20". A filter that cannot be created stops the run, since calling
    // without it would admit reads the options exclude.
    filters = std::make_unique<ReadFilterChain>(&name_, ctx_, static_cast<int>(param.read_flag_mask));
    char text[256];
    snprintf(text, sizeof text, "min_map_qual=%d", param.min_map_qual);
    if (!filters->add("MapQualFilter", text))
        throw RuntimeError(name_ + ": failed to instantiate the \"MapQualFilter\" read filter\n");
    snprintf(text, sizeof text, "min_read_len=%d", param.min_read_len);
    if (!filters->add("ReadLengthFilter", text))
        throw RuntimeError(name_ + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
    // Any non-zero trim_itr_errors switches the transform on; its value is not passed along, and
    // the palindrome size is fixed at 5.
    if (trim_itr_errors != 0) {
        snprintf(text, sizeof text, "min_palindrome_size=%d", 5);
        if (!filters->add("ClipPalindromeReadTransform", text))
            throw RuntimeError(name_ + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
    }
    log10_cache_reserve(5);

    // The readers stay null or empty when no file was given, so code using germline has to test it
    // first.
    if (!germlineVcf.empty())
        germline = std::make_unique<VCFCache>(germlineVcf, GenomeIndex::Param());
    for (const std::string& path : ponPaths)
        pons.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));

    // The order matters: the header lines and sample columns have to be in place before openOutput
    // opens the VCF.
    initAnnotators();
    addHeaderLines();
    openOutput(false, false);

    if (bamWriter)
        bamWriter->open(bamOutput.c_str());
}

void VIdevurizida2::addHeaderLines()
{
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NALOD", "A", "Float",
                   "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
    header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
    header.addInfo("TLOD", "A", "Float",
                   "\"Log 10 likelihood ratio score of variant existing versus not existing\"");
    header.addMeta("tumor_sample", tumorSample);
    const bool paired = normalIndex >= 0;
    // A normal can be found by index yet have no name; it then appears as NORMAL in both the
    // header line and its column.
    const std::string normalName = normalSample.empty() ? "NORMAL" : normalSample;
    if (paired)
        header.addMeta("normal_sample", normalName);

    // Columns go in byte order of the sample names, not tumor first: tumor "T1" with normal "N1"
    // gives N1, T1, while tumor "A" with normal "B" gives A, B. Each name travels with its sample
    // index, so reordering does not mix up the samples.
    std::vector<std::pair<std::string, int>> columns{{tumorSample, tumorIndex}};
    if (paired) {
        if (strcmp(normalName.c_str(), tumorSample.c_str()) < 0)
            columns.insert(columns.begin(), {normalName, normalIndex});
        else
            columns.push_back({normalName, normalIndex});
    }
    setSampleColumns(columns);
}

// Takes ownership of result; a null one is ignored. The VCF part goes to the base, the haplotype
// BAM part to bamWriter, and the callable count into the total.
void VIdevurizida2::merge(const ShardRecord* shard, Algo::Result* result)
{
    if (!result)
        return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);
    VariantCallAlgo::Result* vc = r->vcResult;
    // Cleared before the hand-over, so that r's destructor does not delete the VCF result a second
    // time, even if the base merge throws.
    r->vcResult = nullptr;
    VariantCallAlgo::merge(shard, vc);
    if (bamWriter && !r->bamPath.empty()) {
        bamWriter->merge(r->bamPath.c_str());
        // An empty path keeps the destructor from unlinking the part. If bamWriter->merge throws,
        // the path is still set and the file is removed.
        r->bamPath.clear();
    }
    callableTotal += r->callable;
}

// Completes the VCF through the base first, then writes the callable total. A merge run has to
// gather that total from the parts, whereas a calling run already has it from merge.
void VIdevurizida2::finish()
{
    VariantCallAlgo::finish();
    if (ctx_->mode == MODE_HELP)
        return;
    if (ctx_->mode == MODE_NON_TRAVERSAL) {
        // The merged call set counts the loci of every part: a total of 0
        // would tell the filter that nothing was callable.
        for (const std::string& part : mergedParts) {
            const std::string stats = part + ".stats";
            // The total is all or nothing: if the second of three parts lacks its statistics, none
            // are written, because a partial sum would look complete. The run itself still
            // succeeds with a warning. ENOENT is accepted below, since there may be no old file to
            // remove.
            if (access(stats.c_str(), F_OK) != 0) {
                std::fprintf(stderr, "%s: no callable statistics %s beside a partial file; none written for %s\n",
                             name_.c_str(), stats.c_str(), outputPath.c_str());
                // A file left by an earlier run would pass for this call set's.
                if (std::remove(statsPath().c_str()) != 0 && errno != ENOENT)
                    throw RuntimeError(ERRMSG_FORMAT("%s: Failed to remove %s: %s\n", name_.c_str(),
                                                     statsPath().c_str(), std::strerror(errno)));
                return;
            }
            const double v = TNFilterAlgo::readCallable(stats, name_);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too. The bound of 4294967295 applies to each part, not to the sum. The cast drops
            // any fraction, so 12.7 adds 12.
            if (!(v >= 0 && v <= static_cast<double>(UINT32_MAX)))
                throw InvalidArgument(name_ + ": callable value in " + stats + " is out of range");
            callableTotal += static_cast<uint64_t>(v);
        }
        writeStats();
        return;
    }
    writeStats();
    if (bamWriter && bamWriter->writer)
        bamWriter->close();
}

// Writes a heading row and one "callable" row, separated by tabs. The output is committed only
// after writing and closing have succeeded; a failure throws before that.
void VIdevurizida2::writeStats() const
{
    const std::string path = statsPath();
    OutputFile output(path, name_);
    FILE* f = output.openFile();
    if (!f)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open %s: %s", path.c_str(), std::strerror(errno)));
    std::fprintf(f, "statistic\tvalue\ncallable\t%llu\n", static_cast<unsigned long long>(callableTotal));
    const bool failed = std::ferror(f) != 0;
    // Kept because the flush or close on the next line may overwrite errno. If the stream failed
    // but errno is 0, EIO is reported instead of a message saying success.
    const int savedErrno = errno;
    // Standard output is only flushed, as it belongs to the process. Buffered data may reach the
    // disk only here, so a full disk can first show up as a failed close.
    const bool closeFailed = output.isStdout() ? std::fflush(f) != 0 : std::fclose(f) != 0;
    if (failed || closeFailed)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open %s: %s", path.c_str(),
                                         std::strerror(failed ? (savedErrno ? savedErrno : EIO) : errno)));
    output.commit();
}

// Nothing here keeps the pointer, so the caller owns the new engine.
Algo::Engine* VIdevurizida2::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// After a complete merge both members are empty and this does nothing.
VIdevurizida2::Result::~Result()
{
    // A result dropped before its merge takes its files along.
    delete vcResult;
    if (!bamPath.empty())
        unlink(bamPath.c_str());
}

// Falls back to a nominal 1024 when there is no VCF result, including after merge has taken it.
size_t VIdevurizida2::Result::size() const
{
    return vcResult ? vcResult->size() : 1024;
}

// Registers the same table the constructor gives its parser, so a changed row takes effect in both
// places.
REGISTER_ALGO(VIdevurizida2, "VIdevurizida2", "", kOptions);
