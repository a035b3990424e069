// The tumor-normal haplotype caller's set-up, header, merge and finish.
#include "algo/onco/VIdevurizida.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/AlgoContext.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/caller_option_rows.h"
#include "algo/debug_loci.h"
#include "algo/onco/tumor_normal.h"
#include "algo/shard_files.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/assembly_option_rows.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "base/text.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/HeaderSpec.h"
#include "readdata/OutputFile.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

// Thresholds without a stated range take any number: the caller reads them
// as they come.
const OptionDef kOptions[] = {
    assembly_options::kMinBaseQual,
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)",
     OptionKind::Text, 0, 0, "NONE|HOSTILE|AGGRESSIVE|CONSERVATIVE", ": invalid PCR indel model "},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)", OptionKind::Int},
    assembly_options::kPhmmChunkSize,
    caller_options::kPhmmParam,
    assembly_options::kPruneFactor,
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
    caller_options::kDbsnp,
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)", OptionKind::Real},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)", OptionKind::Real},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)", OptionKind::Real},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)", OptionKind::Real},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)", OptionKind::Real},
    {"max_normal_alt_cnt", 1, 0, nullptr, OptionKind::Int},
    {"max_normal_alt_qsum", 1, 0, nullptr, OptionKind::Int},
    {"max_normal_alt_frac", 1, 0, nullptr, OptionKind::Real},
    {"min_tumor_allele_frac", 1, 0, nullptr, OptionKind::Real},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)", OptionKind::Real, 0,
     1},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)", OptionKind::Real,
     0, 1},
    {"contamination_downsample_mode", 1, 0, nullptr, OptionKind::Int},
    // Sizes in C notation, as 0x1f; "+" appends to the current list.
    {"kmer_sizes", 1, 0, nullptr, OptionKind::IntList, HCLocalAssembler::kMinKmerSize,
     HCLocalAssembler::kMaxKmerSize, nullptr, ": kmer size list ", true},
    assembly_options::kMinMapQual,
    {"no_mapq_cap", 1, 0, nullptr, OptionKind::Int},
    {"ignore_normal_lod_loc", 1, 0, nullptr, OptionKind::Int},
    {"filter_str_contraction", 1, 0, nullptr, OptionKind::Int},
    {"filter_clustered_read_position", 1, 0, "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)",
     OptionKind::Int},
    {"min_pir_median", 1, 0, "Threshold of median read position for clustered \nread position filter (default: 10.)",
     OptionKind::Real},
    {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter (default: 3.)",
     OptionKind::Real},
    {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)", OptionKind::Int},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)", OptionKind::Real},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)", OptionKind::Real},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr, OptionKind::Real},
    {"clip_by_minbq", 1, 0, nullptr, OptionKind::Int},
    {"filter_t_alt_frac", 1, 0, nullptr, OptionKind::Real},
    {"min_normalLOD_active", 1, 0, nullptr, OptionKind::Real},
    {"max_normalAlt_active", 1, 0, nullptr, OptionKind::Int},
    {"area_info", 1, 0, nullptr},
    caller_options::kMerge,
    assembly_options::kReadFlagMask,
    assembly_options::kBamOutput,
    assembly_options::kTrimSoftClip,
    {nullptr, 0, 0, nullptr},
};

// The texts must stay unchanged for as long as the regions are in use: growing the vector could
// move the strings and leave the regions pointing at freed memory.
struct DebugState {
    std::vector<std::string> texts; // the regions point into these
    std::vector<Region> regions;
    int flags = 0;
};

// Function-local static, so it is built on first use and does not depend on the order in which
// other globals are initialised.
DebugState& debugState()
{
    static DebugState state;
    return state;
}

// Until buildTables has run, each byte maps to 0, which is also the code of A, so a lookup made
// too early gives a plausible but meaningless answer.
std::array<uint8_t, 256>& baseCodeTable()
{
    static std::array<uint8_t, 256> table{};
    return table;
}

// Filled by buildTables and shared by the whole process; the index is the quality value itself.
std::array<VIdevurizida::QualityRow, VIdevurizida::kQualityRows>& qualityTable()
{
    static std::array<VIdevurizida::QualityRow, VIdevurizida::kQualityRows> table{};
    return table;
}

// True for anything that stat can reach, a directory included; it does not tell whether the file
// can be read.
bool pathExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

// ---------------------------------------------------------------- process-wide tables

const std::array<uint8_t, 256>& VIdevurizida::baseCodes()
{
    return baseCodeTable();
}

const std::array<VIdevurizida::QualityRow, VIdevurizida::kQualityRows>& VIdevurizida::qualityRows()
{
    return qualityTable();
}

// Fills both process-wide tables without a lock, so it has to finish before other threads read
// them. checkInputs calls it, which means a merge or help run leaves them zeroed. Running it again
// writes the same values.
void VIdevurizida::buildTables()
{
    auto& codes = baseCodeTable();
    // Everything but the four upper-case letters gets 4, so N and lower-case bases count as no
    // base.
    codes.fill(4);
    codes['A'] = 0;
    codes['C'] = 1;
    codes['G'] = 2;
    codes['T'] = 3;
    const double log10Two = std::log10(2.0);
    // Row q belongs to the error probability e = 10^(-q/10). For q = 10, e is 0.1, so row[0] is
    // log10(0.9) = -0.046, row[2] is -1.477, row[3] is 0.9, row[4] is 0.3, row[5] is 0.033 and
    // row[6] is log10(0.6) = -0.222. For q = 0, e is 1 and row[0] is minus infinity.
    for (int q = 0; q < kQualityRows; q++) {
        const double e = std::pow(10.0, -q / 10.0);
        const double logCorrect = std::log10(1 - e);
        // The constant is log10(3), so this is log10(e / 3) without a round trip through pow and
        // log10.
        const double logErrorThird = -q / 10.0 - 0.47712125471966244;
        QualityRow& row = qualityTable()[static_cast<size_t>(q)];
        row[0] = logCorrect;
        // Subtracting log10(2) halves each term, so the correct and the one-third error
        // probability enter with equal weight.
        row[1] = log10_add(logCorrect - log10Two, std::log10(e / 3) - log10Two);
        row[2] = logErrorThird;
        row[3] = 1 - e;
        row[4] = (1 - e) / 3;
        row[5] = e / 3;
        row[6] = std::log10(2 * (1 - e) / 3);
    }
}

// ---------------------------------------------------------------- debug loci

void VIdevurizida::readDebugLoci()
{
    // Without the variable the state keeps its defaults: no regions and flags 0. The texts are
    // handed over along with the regions because they have to outlive the parsing.
    DebugState& state = debugState();
    const char* env = envKnob(EnvKnob::DebugLoci);
    if (!env)
        return;
    state.flags = parseDebugLoci(env, state.texts, state.regions);
}

// Stays 0 until readDebugLoci has found and parsed the variable.
int VIdevurizida::debugFlags()
{
    return debugState().flags;
}

bool VIdevurizida::debugWindow(const char* contig, uint32_t start, uint32_t end)
{
    return debugRegionsMatch(debugState().regions, contig, start, end);
}

// ---------------------------------------------------------------- construction

VIdevurizida::VIdevurizida(AlgoContext& ctx, const char* name) : VariantCallAlgo(ctx, name)
{
    // Defaults for every run. checkInputs later raises snpPadding to 50 for a calling run, so the
    // 20 here lasts only where checkInputs is not reached, as in a merge.
    regionSettings.indelPadding = 150;
    regionSettings.snpPadding = 20;
    regionSettings.repeatPadding = 75;
    regionSettings.maxExtension = 25;
}

// Collects all options before applying any of them, then splits in two: a merge run only binds its
// arguments, while a calling run checks its inputs and prepares the models. Errors in the options
// are thrown from here, before an output is opened.
VIdevurizida::VIdevurizida(AlgoContext& ctx, int argc, char** argv) : VIdevurizida(ctx, argv[0])
{
    fileOptions.insert({"cosmic", "pon", "pcr_indel_model", "area_info"});

    // Kept as a member because makeHapBamWriter later puts the same text into the program line of
    // the haplotype BAM.
    commandLine = algoCommandLine(argc, argv);
    addCommandLineHeader(commandLine);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // After printing help the object keeps its defaults, and nothing has been checked or opened.
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
        return;

    // The last value of each option counts; they are applied in name order.
    OptionMap options;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // The parser returns 0 or 'd' for an option it accepted and -1 at the end; any other code
        // is refused.
        if (c != 0 && c != 'd')
            throw InvalidArgument(name_ + ": unknown option ");
        collectOption(options, parser.row().name, parser.text());
    }
    parseOptions(options, argc, argv, true);
    // Only the bit with value 8 counts: mode 9 turns indel covering on, mode 7 leaves it off. It
    // is read after parseOptions because that is where assemble_mode gets its value.
    regionSettings.coverIndels = (param.assemble_mode & 8) != 0;

    if (mergeMode) {
        // A merge run has no input header to build the haplotype BAM from.
        if (!bamOutput.empty())
            throw InvalidArgument(name_ + ": --bam_output cannot be used with --merge");
        // Returning here skips checkInputs, so a merge run has no lookup tables, no pairHmm and no
        // sample indexes.
        bindMergeArguments(argc, argv);
        return;
    }
    checkInputs();

    // Has to follow checkInputs, which makes sure that there are reads; makeHapBamWriter uses
    // their header without a test of its own.
    if (!bamOutput.empty()) {
        declareOutput(bamOutput);
        declareOutput(bamOutput + ".bai");
        makeHapBamWriter();
    }
}

// Only prepares the writer: the input's header plus a program line naming this algo and its
// command line. The file itself is opened in init, so a run that fails before then has not created
// it.
void VIdevurizida::makeHapBamWriter()
{
    HeaderSpec header;
    const BamHeader* input = ctx_->reads->header();
    header.inputHeader = input;
    addProgramLine(header, "quorvane-" + name_, commandLine, "");
    hapBamWriter = std::make_unique<HapBamWriter>(input, header, HapBamWriter::Options());
}

// finish sets areaInfoFile to null before closing it, so the file is still set here only when the
// run did not get that far. Standard output belongs to the process and is left open.
VIdevurizida::~VIdevurizida()
{
    // A failed run leaves no table: the output removes its temporary.
    if (areaInfoFile && !areaInfoOutput->isStdout())
        std::fclose(areaInfoFile);
}

// Moves the collected text values into param and the path members. Several are stored as plain
// text and interpreted later in checkInputs, such as phmm_param and read_flag_mask. With strict
// set, a name that no branch handles throws; otherwise it is passed over.
void VIdevurizida::parseOptions(const OptionMap& options, int argc, char** argv, bool strict)
{
    Param& p = param;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + message); };
    // The parser checked each value as it came; here they are read again
    // from the kept text, in name order.
    for (const auto& [option, values] : options) {
        // An option without a value reads as an empty string, which the numeric helpers below turn
        // into 0.
        const char* value = values.empty() ? "" : values.back().c_str();
        // Base 10 only, so 0x1f reads as 0 here, unlike the entries of kmer_sizes.
        auto decimal = [value]() { return static_cast<int>(std::strtol(value, nullptr, 10)); };
        auto realValue = [value]() { return std::strtod(value, nullptr); };
        // Looks at the lowest bit alone: 1 and 3 switch a filter on, 0 and 2 switch it off.
        auto odd = [&decimal]() { return (decimal() & 1) != 0; };
        // Changes one bit and leaves the other filters as they are. The cast is there because the
        // bit operators widen to int.
        auto setFlag = [&p](int bit, bool on) {
            p.filterFlags = static_cast<uint8_t>(on ? (p.filterFlags | bit) : (p.filterFlags & ~bit));
        };
        if (option == "min_base_qual") {
            // One option sets two thresholds, the general one and the one with the _asm suffix;
            // setting only one would let them drift apart.
            p.min_base_qual = p.min_base_qual_asm = decimal();
        } else if (option == "pcr_indel_model") {
            setPcrIndelModel(p, name_, value);
        } else if (option == "phasing") {
            // Any non-zero number turns phasing on. setupHeader uses this to decide whether PID
            // and PGT are written to the header.
            p.phasing = decimal() != 0;
        } else if (option == "phmm_chunk_size") {
            p.phmm_chunk_size = decimal();
        } else if (option == "phmm_param") {
            p.phmm_param = value;
        } else if (option == "prune_factor") {
            p.prune_factor = decimal();
        } else if (option == "assemble_mode") {
            p.assemble_mode = decimal();
        } else if (option == "resample_depth") {
            p.resample_depth = decimal();
        } else if (option == "resample_read_len") {
            p.resample_read_len = decimal();
        } else if (option == "fg_min_base_qual") {
            p.fg_min_base_qual = decimal();
        } else if (option == "fg_min_depth") {
            p.fg_min_depth = decimal();
        } else if (option == "fg_min_indel_support") {
            p.fg_min_indel_support = decimal();
        } else if (option == "fg_min_indel_ratio") {
            p.fg_min_indel_ratio = realValue();
        } else if (option == "fg_min_snp_support") {
            p.fg_min_snp_support = decimal();
        } else if (option == "fg_min_snp_ratio") {
            p.fg_min_snp_ratio = realValue();
        } else if (option == "fg_min_scaffold_support") {
            p.fg_min_scaffold_support = decimal();
        } else if (option == "fg_max_haplotype") {
            p.fg_max_haplotype = decimal();
        } else if (option == "fg_extend_softclip") {
            // Exactly 1 turns this on; unlike phasing, a 2 counts as off.
            p.fg_extend_softclip = decimal() == 1;
        } else if (option == "fg_extend_softclip_thresh") {
            p.fg_extend_softclip_thresh = decimal();
        } else if (option == "normal_sample") {
            normalSample = value;
        } else if (option == "tumor_sample") {
            tumorSample = value;
        } else if (option == "dbsnp") {
            dbsnpPath = value;
        } else if (option == "cosmic") {
            // The whole list is taken, not just the last value, because cosmic and pon may be
            // given several times, one file each.
            cosmic = values;
        } else if (option == "pon") {
            pon = values;
        } else if (option == "detect_pon") {
            // Being present is enough; the option takes no value.
            p.detect_pon = true;
        } else if (option == "min_init_tumor_lod") {
            p.min_init_tumor_lod = static_cast<float>(realValue());
        } else if (option == "min_init_normal_lod") {
            p.min_init_normal_lod = realValue();
        } else if (option == "min_tumor_lod") {
            p.min_tumor_lod = static_cast<float>(realValue());
        } else if (option == "min_normal_lod") {
            p.min_normal_lod = realValue();
        } else if (option == "min_dbsnp_normal_lod") {
            p.min_dbsnp_normal_lod = static_cast<float>(realValue());
        } else if (option == "max_normal_alt_cnt") {
            p.max_normal_alt_cnt = decimal();
        } else if (option == "max_normal_alt_qsum") {
            p.max_normal_alt_qsum = decimal();
        } else if (option == "max_normal_alt_frac") {
            p.max_normal_alt_frac = realValue();
        } else if (option == "min_tumor_allele_frac") {
            p.min_tumor_allele_frac = static_cast<float>(realValue());
        } else if (option == "tumor_contamination_frac") {
            p.tumor_contamination_frac = realValue();
        } else if (option == "normal_contamination_frac") {
            p.normal_contamination_frac = realValue();
        } else if (option == "contamination_downsample_mode") {
            p.contamination_downsample_mode = decimal();
        } else if (option == "kmer_sizes") {
            // Since collectOption keeps just the last kmer_sizes, repeated lists with a plus sign
            // do not add up: only the last one is appended to the defaults.
            setKmerSizes(p, value);
        } else if (option == "min_map_qual") {
            p.setMinMapQual(decimal());
        } else if (option == "no_mapq_cap") {
            setFlag(kNoMapqCap, odd());
        } else if (option == "ignore_normal_lod_loc") {
            setFlag(kIgnoreNormalLodLoc, odd());
        } else if (option == "filter_str_contraction") {
            setFlag(kFilterStrContraction, odd());
        } else if (option == "filter_clustered_read_position") {
            setFlag(kFilterClusteredReadPosition, odd());
        } else if (option == "min_pir_median") {
            p.min_pir_median = realValue();
        } else if (option == "min_pir_mad") {
            p.min_pir_mad = realValue();
        } else if (option == "filter_strand_bias") {
            setFlag(kFilterStrandBias, odd());
        } else if (option == "min_strand_bias_lod") {
            p.min_strand_bias_lod = static_cast<float>(realValue());
        } else if (option == "min_strand_bias_power") {
            p.min_strand_bias_power = static_cast<float>(realValue());
        } else if (option == "max_error_per_read") {
            p.max_error_per_read = realValue();
        } else if (option == "clip_by_minbq") {
            p.clip_by_minbq = decimal() != 0;
        } else if (option == "filter_t_alt_frac") {
            p.filter_t_alt_frac = realValue();
        } else if (option == "min_normalLOD_active") {
            p.min_normalLOD_active = realValue();
        } else if (option == "max_normalAlt_active") {
            p.max_normalAlt_active = decimal();
        } else if (option == "area_info") {
            areaInfoPath = value;
        } else if (option == "merge") {
            // The constructor tests this right after parsing, and takeOutputArgument below needs
            // it too.
            mergeMode = true;
        } else if (option == "read_flag_mask") {
            p.read_flag_mask = value;
        } else if (option == "bam_output") {
            bamOutput = value;
        } else if (option == "trim_soft_clip") {
            // Sets the bit whatever value came with the option; no value clears it.
            p.trimFlags |= kTrimSoftClip;
        } else if (strict) {
            // output_original_names: offered by the table, without an effect.
            throw fail(": unknown option");
        }
    }
    // Must come after the loop, as mergeMode is known only once all options have been applied.
    takeOutputArgument(argc, argv, mergeMode);
}

// Gathers values by option name. Looking up the name creates its entry even when there is no
// value, which is how a bare switch such as detect_pon reaches parseOptions.
void VIdevurizida::collectOption(OptionMap& options, const std::string& option, const char* value)
{
    std::vector<std::string>& values = options[option];
    // A repeated option replaces its earlier value; the two file-list options keep theirs in
    // command-line order.
    if (option != "cosmic" && option != "pon")
        values.clear();
    if (value)
        values.push_back(value);
}

// Takes either a level name, in any letter case, or the path of a model file. Names win: a file
// called none in the working directory is reached only as ./none.
void VIdevurizida::setPcrIndelModel(Param& p, const std::string& algo, const char* value)
{
    static const char* const kLevels[] = {"none", "hostile", "aggressive", "conservative"};
    // The position in kLevels is the stored number, so hostile gives 1. A new level needs the loop
    // bound raised, and inserting one in the middle would renumber those after it.
    for (int i = 0; i < 4; i++) {
        if (strcasecmp(value, kLevels[i]) == 0) {
            p.pcr_indel_model = i;
            return;
        }
    }
    if (!pathExists(value))
        throw InvalidArgument(algo + ": invalid PCR indel model " + value);
    // The level number keeps its earlier value; checkInputs ignores it when a file is set.
    p.pcrIndelModelFile = value;
}

// Replaces the list, or extends it after a leading plus sign: with 10 and 25 in the list, +35
// gives 10, 25, 35, while 35 alone leaves just 35. Duplicates are not removed here.
void VIdevurizida::setKmerSizes(Param& p, const char* value)
{
    const char* list = value;
    if (*list == '+')
        list++;
    else
        p.kmer_sizes.clear();
    std::vector<std::string> items;
    split_string(list, ",", items);
    // Base 0 follows C notation: 0x1f is 31, and a leading zero means octal, so 010 is 8.
    for (const std::string& item : items)
        p.kmer_sizes.push_back(static_cast<int>(std::strtol(item.c_str(), nullptr, 0)));
}

// Validates what a calling run needs and builds the objects that depend on the options. The order
// matters: reference and reads are required before their header is used, and the sample indexes
// must be found before the PairHMM is made.
void VIdevurizida::checkInputs()
{
    Param& p = param;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + message); };
    // The current mask goes in as well as the option text, so the result can build on the default.
    p.readFlagMask = parseReadFlagMask(p.readFlagMask, p.read_flag_mask.c_str(), p.readFlagFixed);
    requireReferenceAndReads();
    buildTables();
    // Needs min_strand_bias_lod in its final form, hence after option parsing.
    strandBiasPower.init(p.powerMaxDepth, p.powerErrorRate, 0, p.min_strand_bias_lod, 0);
    readDebugLoci();

    if (!dbsnpPath.empty()) {
        addInputFile(dbsnpPath, "dbSNP file");
        // Stops a dbSNP file made for another reference before calling starts. The cosmic and pon
        // files below are only registered as inputs, without this check.
        if (!check_vcf_file(ctx_->reference, dbsnpPath, 1))
            throw fail(": Contigs in vcf " + dbsnpPath + " are not compatible with reference");
    }
    for (const std::string& path : cosmic)
        addInputFile(path, "COSMIC file");
    for (const std::string& path : pon)
        addInputFile(path, "panel-of-normals file");

    // Yields the names and indexes of the two samples. setupHeader treats a negative normalIndex
    // as a run without a normal and then writes the tumor column alone.
    findTumorNormalSamples(*ctx_->reads->header(), name_, p.detect_pon, tumorSample, normalSample, tumorIndex,
                           normalIndex);

    if (!areaInfoPath.empty()) {
        areaInfoOutput = std::make_unique<OutputFile>(areaInfoPath, name_);
        areaInfoFile = areaInfoOutput->openFile();
        if (!areaInfoFile)
            throw RuntimeError(name_ + ": failed to create area info file.");
        // The column line goes out once, here, so the rows that merge appends from the shard files
        // need no header of their own.
        std::fputs("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
                   "poor_read_ratio\tentropy\thap_cnt\tphase_span\n",
                   areaInfoFile);
    }

    // The model is told which sample is the normal one, so this cannot move above
    // findTumorNormalSamples.
    const PairHMM::NormalSample normal{normalIndex};
    // A model file takes precedence over a level; the level is used only when no file was given.
    if (!p.pcrIndelModelFile.empty()) {
        addInputFile(p.pcrIndelModelFile, "PCR indel model file");
        pairHmm = std::make_unique<PairHMM>(p.pcrIndelModelFile, normal);
    } else {
        pairHmm = std::make_unique<PairHMM>(p.pcr_indel_model, normal);
    }
    // Set ahead of phmm_param, so that parameters given by the user are applied last.
    if (p.filterOn(kNoMapqCap))
        pairHmm->setParams({{"tumor:mapQualCap", 60.0}});
    if (!p.phmm_param.empty()) {
        CallerOptions phmm;
        phmm.phmmParam = p.phmm_param;
        applyPhmmParam(*pairHmm, phmm);
    }

    emitMode = EMIT_VARIANT;
    // Clears the inherited INFO annotations first; setupHeader then adds the ones this caller
    // wants.
    removeDefaultInfoAnnotations();
    // Replaces the 20 from the constructor; the other region settings keep their values.
    regionSettings.snpPadding = 50;
}

// ---------------------------------------------------------------- run

void VIdevurizida::init()
{
    // These modes do no calling, so the databases, annotators and haplotype BAM below are not set
    // up. finish tests the same two modes and must stay in step.
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL) {
        // Merge mode: the base merges the partial files.
        VariantCallAlgo::init();
        return;
    }
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    // Calls Algo::init directly rather than VariantCallAlgo::init, because the header, the
    // annotators and the output are set up by this method itself below.
    Algo::init();
    log10_cache_reserve(5);

    if (!dbsnpPath.empty())
        dbsnp = new VCFCache(dbsnpPath, GenomeIndex::Param());
    // One cache per file, in command-line order, so that each panel or COSMIC file can be looked
    // up separately.
    for (const std::string& path : cosmic)
        cosmicCaches.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
    for (const std::string& path : pon)
        ponCaches.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));

    // Definitions and annotations have to be complete before the annotators are set up and the
    // output is opened, so anything added to the header belongs in setupHeader.
    setupHeader();
    initAnnotators();
    openOutput(false, true);
    // The writer exists only when bam_output was given; it was prepared in the constructor.
    if (hapBamWriter)
        hapBamWriter->open(bamOutput.c_str());
}

// Declares the filters, fields and sample columns of the output VCF. Optional entries follow the
// same switches in param that turn the features on, so options must be final by now.
void VIdevurizida::setupHeader()
{
    // Descriptions carry their own double quotes, as VCF header lines need them; a new one has to
    // do the same.
    auto filter = [this](const char* id, const char* description) {
        header.addDefinition("FILTER", id, "Description", description, static_cast<const char*>(nullptr));
    };
    filter("PASS", "\"Accept as a confident somatic mutation\"");
    filter("alt_allele_in_normal", "\"Evidence seen in the normal sample\"");
    filter("clustered_events", "\"Clustered events observed in the tumor\"");
    filter("germline_risk", "\"Evidence indicates this site is germline, not somatic\"");
    filter("homologous_mapping_event", "\"More than three events were observed in the tumor\"");
    filter("multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\"");
    filter("panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\"");
    filter("str_contraction", "\"Site filtered due to contraction of short tandem repeat region\"");
    filter("t_lod_fstar", "\"Tumor does not meet likelihood threshold\"");
    filter("triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\"");
    filter("low_t_alt_frac", "\"Site filtered due to low alt allele fraction\"");

    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    for (const char* id : {"GQ", "GT", "PL"})
        header.addStandardFormat(id);

    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");

    // Names without an annotator for this algo are left out of the header.
    for (const char* a : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        addFormatAnnotation(a);
    for (const char* a : {"RPA", "RU", "STR"})
        addInfoAnnotation(a);
    if (param.psAnnotations)
        for (const char* a : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                              "ReadPosEndDistPS", "NBQPS"})
            addFormatAnnotation(a);
    // Removed explicitly when phasing is off, so that they are gone even if they had been asked
    // for before.
    for (const char* a : {"PID", "PGT"}) {
        if (param.phasing)
            addFormatAnnotation(a);
        else
            removeFormatAnnotation(a);
    }

    // The tumor is the first column and the normal, if there is one, the second, whatever their
    // order in the input.
    std::vector<std::pair<std::string, int>> columns{{tumorSample, tumorIndex}};
    if (normalIndex >= 0)
        columns.push_back({normalSample, normalIndex});
    setSampleColumns(columns);

    // The filter name and the offsets behind it are declared only when the filter is on.
    if (param.filterOn(kFilterClusteredReadPosition)) {
        filter("clustered_read_position", "\"Evidence for somatic variant clusters near the ends of reads\"");
        for (const char* a : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addInfoAnnotation(a);
    }
    // As above: without the filter, neither its name nor the per-strand fields appear in the
    // header.
    if (param.filterOn(kFilterStrandBias)) {
        filter("strand_artifact", "\"Evidence for alt allele comes from one read direction only\"");
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
    if (param.ann_entropy)
        header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

// Folds the result of one shard into the open outputs: VCF records, haplotype reads and area rows.
// It takes ownership of result, and whatever has not been handed on is cleaned up by the
// destructor of Result, also when a step throws.
void VIdevurizida::merge(const ShardRecord* shard, Algo::Result* result)
{
    if (!result)
        return;
    // A result of another type would give null here, which the assertion catches.
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);
    VariantCallAlgo::Result* vc = r->vcfResult;
    // Detached before the base class gets it; otherwise the destructor of Result would delete it
    // as well.
    r->vcfResult = nullptr;
    VariantCallAlgo::merge(shard, vc);
    if (hapBamWriter && !r->bamTempPath.empty()) {
        hapBamWriter->merge(r->bamTempPath.c_str());
        // Cleared only after the merge has returned, so the temporary is still removed if merging
        // throws.
        r->bamTempPath.clear();
    }
    if (areaInfoFile && !r->areaInfoTempPath.empty()) {
        const std::string temp = r->areaInfoTempPath;
        // Here the path is cleared before the call, which leaves the temporary to appendShardFile
        // instead of the destructor.
        r->areaInfoTempPath.clear();
        appendShardFile(areaInfoFile, areaInfoPath, temp, name_, name_ + ": failed to open temp file ");
    }
}

// Completes the VCF first, then the area table and the haplotype BAM. Each output is optional and
// tested on its own.
void VIdevurizida::finish()
{
    VariantCallAlgo::finish();
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    if (areaInfoOutput) {
        FILE* f = areaInfoFile;
        // From here on the destructor no longer sees the stream and cannot close it a second time.
        areaInfoFile = nullptr;
        // The error flag has to be read before fclose, which ends the stream. Closing can fail
        // too, as buffered rows are written only then. Standard output is flushed and stays open.
        const bool failed = std::ferror(f) != 0 ||
                            (areaInfoOutput->isStdout() ? std::fflush(f) != 0 : std::fclose(f) != 0);
        if (failed)
            throw RuntimeError(
                ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", name_.c_str(), areaInfoPath.c_str(), strerror(errno)));
        // Reached only after a clean close, so an incomplete table is not committed.
        areaInfoOutput->commit();
    }
    // init is where the writer is opened, so a prepared but unopened one has nothing to close.
    if (hapBamWriter && hapBamWriter->writer)
        hapBamWriter->close();
}

// Makes a new Engine on each call and keeps no pointer to it, so its lifetime is up to the caller.
Algo::Engine* VIdevurizida::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// merge clears each member as it hands it on, so after a complete merge there is nothing left to
// do here.
VIdevurizida::Result::~Result()
{
    // A result dropped before its merge takes its files along.
    delete vcfResult;
    if (!bamTempPath.empty())
        unlink(bamTempPath.c_str());
    if (!areaInfoTempPath.empty())
        unlink(areaInfoTempPath.c_str());
}

// Registers the same option table that the constructor gives to its parser, so the two cannot
// disagree about which options exist.
REGISTER_ALGO(VIdevurizida, "VIdevurizida", "", kOptions);
