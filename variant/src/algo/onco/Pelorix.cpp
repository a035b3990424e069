// The combined somatic caller's set-up: its options, the records its two
// detectors are built from, and the run's file names.
#include "algo/onco/Pelorix.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>

#include "algo/AlgoContext.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/caller_option_rows.h"
#include "algo/onco/sv/SvOutputMerge.h"
#include "algo/vcall/assembly_option_rows.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/describe_range.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/GenomeIndex.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/VCFCache.h"

namespace {

// The bounds are read back from the table by intOption and cast to int32_t, so they must fit that
// type.
constexpr OptionDef intRow(const char* name, double lo = 0, double hi = INT32_MAX, const char* help = nullptr)
{
    return {name, 1, 0, help, OptionKind::Int, lo, hi, nullptr, nullptr, true};
}

// The defaults suit the syn threshold rows, whose values applySynMode and checkSynThresholds check
// against the same 0 to DBL_MAX.
constexpr OptionDef realRow(const char* name, double lo = 0, double hi = DBL_MAX, const char* help = nullptr)
{
    return {name, 1, 0, help, OptionKind::Real, lo, hi};
}

constexpr OptionDef textRow(const char* name, const char* help = nullptr)
{
    return {name, 1, 0, help};
}

// The second field follows getopt's convention: 0 for no argument, 1 for a required one and 2 for
// an optional one, as trim_adaptor has.
constexpr OptionDef flagRow(const char* name)
{
    return {name, 0, 0, nullptr};
}

// Both defaults are negative, so the whole int range is taken.
constexpr double kAnyInt = INT32_MIN;

// The rows before the syn thresholds.
const OptionDef kLeadRows[] = {
    intRow("max_locus_gap"),
    intRow("min_read_support"),
    intRow("max_seq_padding"),
    intRow("min_mut_len"),
    intRow("init_min_read_support"),
    intRow("min_maq_sv", 0, 255),
    textRow("sv_data_tmp_output"),
    textRow("sv_mate_tmp_output"),
    intRow("SVIntrusionThres"),
    intRow("MinSVSize"),
    intRow("MaxSVSize"),
    // Taken and kept, without an effect.
    textRow("MinMutLen"),
    textRow("MinReadSupport"),
    textRow("InitMinMutLen"),
    textRow("InitMinReadSupport"),
    textRow("gaptolinit"),
    textRow("svtype"),
    textRow("MinSVMatchedLen"),
    textRow("isize_margin"),
    textRow("MinReadPairSupport"),
    textRow("normal_sample", "Normal sample name"),
    textRow("tumor_sample", "Tumor sample name"),
    intRow("min_map_qual", 0, 255),
    flagRow("syn_mode"),
    intRow("max_isize"),
    intRow("min_isize", kAnyInt),
    intRow("min_base_qual", 0, 255, "Minimal base quality to consider in calling\n(default: 15)"),
    intRow("min_base_qual_asm", 0, 255),
    intRow("min_clip_len", 0, 255),
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
     OptionKind::Text, 0, 0, nullptr, ": invalid PCR indel model "},
    intRow("phasing", 0, 1, "Disable/enable phasing: 0 or 1 (default: 1)"),
    intRow("phmm_chunk_size"),
    textRow("phmm_param"),
    intRow("prune_factor", 0, INT32_MAX, "Pruning factor in the kmer graph (default: 2)"),
    realRow("prune_init_err", 0, 1),
    realRow("prune_min_lod", -20, 200),
    realRow("prune_min_seed_lod", -20, 200),
    intRow("prune_max_variants"),
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)", OptionKind::Int, 0, 1, nullptr,
     nullptr, true},
    assembly_options::kTrimSoftClip,
    intRow("assemble_mode"),
    intRow("resample_depth"),
    intRow("resample_read_len"),
    intRow("fg_min_base_qual", 0, 255),
    intRow("fg_min_depth"),
    intRow("fg_min_indel_support"),
    realRow("fg_min_indel_ratio", 0, 1),
    intRow("fg_min_snp_support"),
    realRow("fg_min_snp_ratio", 0, 1),
    intRow("fg_min_scaffold_support"),
    intRow("fg_max_haplotype"),
    intRow("fg_extend_softclip", 0, 1),
    intRow("fg_extend_softclip_thresh", kAnyInt),
    // Second rows of the sample names: the first rows take the options.
    textRow("normal_sample"),
    textRow("tumor_sample"),
    caller_options::kDbsnp,
    textRow("cosmic", "Cosmic file"),
    textRow("pon", "Panel-of-normal file"),
    realRow("min_init_tumor_lod", 0, DBL_MAX, "Minimum tumorLOD for candidate selection (default: 4.0)"),
    realRow("min_init_normal_lod", 0, DBL_MAX, "Minimum normalLOD for candidate selection (default: 0.5)"),
    realRow("min_tumor_lod", 0, DBL_MAX, "Minimum tumorLOD (default: 6.3)"),
    realRow("min_normal_lod", 0, DBL_MAX, "Minimum normalLOD (default: 2.2)"),
    realRow("min_dbsnp_normal_lod", 0, DBL_MAX, "Minimum normalLOD at dbSNP site (default: 5.5)"),
    intRow("max_normal_alt_cnt"),
    intRow("max_normal_alt_qsum"),
    realRow("max_normal_alt_frac", 0, 1),
    realRow("min_tumor_allele_frac", 0, 1),
    realRow("tumor_contamination_frac", 0, 1, "Estimated tumor contamination fraction (default: 0.)"),
    realRow("normal_contamination_frac", 0, 1, "Estimated normal contamination fraction (default: 0.)"),
    intRow("contamination_downsample_mode"),
    // Sizes in C notation, as 0x1f; "+" appends to the current list.
    {"kmer_sizes", 1, 0, nullptr, OptionKind::IntList, HCLocalAssembler::kMinKmerSize,
     HCLocalAssembler::kMaxKmerSize, nullptr, ": kmer size list ", true},
    intRow("no_mapq_cap", 0, 1),
    intRow("ignore_normal_lod_loc", 0, 1),
    intRow("filter_str_contraction", 0, 1),
    realRow("max_error_per_read"),
    intRow("clip_by_minbq", 0, 1),
    textRow("trim_primer", "Trim primer"),
    realRow("filter_t_alt_frac", 0, 1),
    realRow("min_normalLOD_active"),
    intRow("max_normalAlt_active"),
    realRow("max_fisher_pv_active", 0, 1),
    textRow("area_info"),
    caller_options::kGiven,
    flagRow("ann_entropy"),
    assembly_options::kBamOutput,
};

// The rows after the syn thresholds.
const OptionDef kTailRows[] = {
    intRow("sv_mask_ext"),
    textRow("sv_map_cmd"),
    flagRow("output_sv_pileup"),
    flagRow("sv_debug"),
    assembly_options::kReadFlagMask,
    textRow("disable_detector", "Disable variant detector: snv_indel or sv"),
    textRow("enable_detector"),
    caller_options::kMerge,
    flagRow("merge_sv_data"),
    flagRow("merge_sv_mate"),
    flagRow("sv_solver"),
    flagRow("keep_tmp_output"),
    textRow("pre_output"),
    intRow("keep_overlap"),
};

// The classes in the order of their option rows.
constexpr SynThresholds::Class kRowClasses[] = {SynThresholds::Snv, SynThresholds::Indel, SynThresholds::SnvChrx,
                                                SynThresholds::IndelChrx};

// The table and the later lookups both build names here, so they cannot drift apart. Class 1 with
// threshold 4 gives "snv:chrx:syn_max_pv".
std::string synOptionName(int cls, int threshold)
{
    return std::string(SynThresholds::kPrefixes[cls]) + SynThresholds::kNames[threshold];
}

const std::vector<OptionDef>& optionTable()
{
    // The rows keep bare pointers into these strings, so the strings must live as long as the
    // table and must not move. A static deque grants both: adding at its end leaves the earlier
    // elements where they are.
    static const std::deque<std::string> synNames = [] {
        std::deque<std::string> names;
        for (SynThresholds::Class cls : kRowClasses)
            for (int t = 0; t < SynThresholds::kPerClass; t++)
                names.push_back(synOptionName(cls, t));
        return names;
    }();
    // Built once, on first use, after the names it points to. Options with the same name may occur
    // twice, and the order of the rows then decides which one tableRow finds.
    static const std::vector<OptionDef> table = [] {
        std::vector<OptionDef> rows(std::begin(kLeadRows), std::end(kLeadRows));
        for (const std::string& name : synNames)
            rows.push_back(realRow(name.c_str()));
        rows.insert(rows.end(), std::begin(kTailRows), std::end(kTailRows));
        // The row with a null name ends the table for readers that get only a pointer to it, as
        // the parser and the registration do.
        rows.push_back({nullptr, 0, 0, nullptr});
        return rows;
    }();
    return table;
}

// Returns the first row of that name, so the second sample name rows are not reached from here.
// The name test skips the closing row, on which strcmp would read a null pointer.
const OptionDef& tableRow(const char* option)
{
    for (const OptionDef& row : optionTable())
        if (row.name && std::strcmp(row.name, option) == 0)
            return row;
    // Reached only when the code asks for an option that has no row, for instance after a row was
    // renamed without its setInt or setReal call.
    throw RuntimeError(std::string("no option row ") + option);
}

// For text that is a number but lies outside the range. Text that is no number goes to refuseText,
// so the user can tell a typo from a bad limit.
[[noreturn]] void refuseNumber(const std::string& algo, const char* option, const char* value,
                               const std::string& reason)
{
    throw RuntimeError(
        ERRMSG_FORMAT("%s: %s val %s is %s\n", algo.c_str(), option, value, reason.c_str()));
}

[[noreturn]] void refuseText(const std::string& algo, const char* option, const char* value)
{
    throw RuntimeError(ERRMSG_FORMAT("%s: Invalid %s value %s\n", algo.c_str(), option, value));
}

} // namespace

// ---------------------------------------------------------------- value checks

int32_t checkIntOption(const char* value, const char* option, const std::string& algo, int32_t min, int32_t max)
{
    // Parsed as 64 bits over the full range first, so that 3000000000 arrives intact and is
    // refused by the range test rather than wrapping in 32 bits.
    int64_t v = 0;
    const int rc = parse_integer(value, 0, INT64_MIN, INT64_MAX, v);
    // Trailing text is refused: a typo must not read as a number.
    if (rc == EINVAL)
        refuseText(algo, option, value);
    // A nonzero rc left at this point means that the number did not fit even 64 bits. Once past
    // this test v lies within min and max, and the cast below loses nothing.
    if (rc != 0 || v < min || v > max)
        refuseNumber(algo, option, value, describeRange(min, max));
    return static_cast<int32_t>(v);
}

double checkRealOption(const char* value, const char* option, const std::string& algo, double min, double max)
{
    double v = 0;
    // Gives the value and the range verdict. The verdict is held back until the spelling has been
    // checked, so malformed text is reported as such even if its leading number is out of range
    // too.
    const int rc = parse_double_range(value, min, max, v);
    char* end = nullptr;
    // A second reading shows where the number ends. For "0.5x" end stops at the x, and for empty
    // text it stays at value; both are refused. strtod skips leading blanks by itself, hence the
    // separate isspace test.
    const double whole = std::strtod(value, &end);
    if (rc == EINVAL || end == value || *end != '\0' || std::isnan(whole) ||
        std::isspace(static_cast<unsigned char>(*value)))
        refuseText(algo, option, value);
    if (rc != 0)
        refuseNumber(algo, option, value, describeRange(min, max));
    return v;
}

// ---------------------------------------------------------------- syn thresholds

const char* const SynThresholds::kNames[kPerClass] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

// The position in this list is the class number, which also selects the row in rows. The order
// differs from kRowClasses, which only sets the order of the option rows.
const char* const SynThresholds::kPrefixes[kClasses] = {"snv:", "snv:chrx:", "indel:", "indel:chrx:"};

// One row per class in the order of kPrefixes, with columns in the order of kNames. Limits on
// counts end in .5, so whole numbers fall clearly on one side: a homologous limit of 2.5 is
// reached with 3 events, and one of 7.5 with 8.
SynThresholds::SynThresholds()
    : rows{{
          {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
          {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
          {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5},
          {20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5},
      }}
{
}

// ---------------------------------------------------------------- construction

Pelorix::Pelorix(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    // The header line quotes it, as every algo's.
    novoSetup.commandLine = algoCommandLine(argc, argv);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(optionTable().data());
    // After printing help the constructor stops before any default, file or detector is set up.
    // The object is then only half filled, and init and finish do nothing in help mode.
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
        return;

    // Pelorix's own defaults over the record's.
    VIdevurizidaNovoBase::Param& p = novoParam;
    p.max_normal_alt_cnt = 1;
    p.prune_factor = 2;
    p.min_base_qual = 15;
    p.min_base_qual_asm = 20;
    p.min_clip_len = 10;
    p.phmm_chunk_size = 1000;
    p.pcr_indel_model = 3;
    p.assemble_mode = 1;
    p.resample_depth = 10000;
    p.resample_read_len = 100;
    p.fg_extend_softclip_thresh = -10;
    // This also becomes the default of filter_t_alt_frac and of both fg ratios, which applyOptions
    // derives from it.
    p.min_tumor_allele_frac = 0.03f;
    // The list a kmer_sizes value starting with "+" is appended to, so it must be in place before
    // applyOptions runs.
    p.kmer_sizes = {10, 25};
    p.readFlagMask = 0x360704;
    p.readFlagFixed = 0x360204;
    // Off by default here; filter_str_contraction with value 1 sets the bit again.
    p.filterFlags = static_cast<uint8_t>(p.filterFlags & ~VIdevurizida::kFilterStrContraction);
    p.max_normalAlt_active = 4;
    p.max_fisher_pv_active = 0;
    p.clip_by_minbq = true;
    p.psAnnotations = true;
    p.ann_entropy = false;
    p.trimFlags |= VIdevurizida::kTrimAdaptor;
    VAdi::initParam(svParam);

    // First pass over the command line: parseOption acts on a few options at once and stores the
    // rest as text. The stored ones are applied after the syn mode is known, whatever their
    // position on the line.
    int row = -1;
    for (;;) {
        int c;
        try {
            c = parser.parse(argc, argv, &row);
        } catch (const InvalidArgument&) {
            // Numbers are checked in the order options are applied, with
            // the value checks' own messages.
            if (!parser.text())
                throw;
            // A refused option that has text carries on like an accepted one: it is stored, and
            // intOption or realOption judges it once it is applied. Without text there is nothing
            // to judge later, so the error goes on.
            c = parser.row().letter;
        }
        if (c == -1)
            break;
        if (c != 0 && c != 'd')
            throw InvalidArgument(name_ + ": unknown option ");
        parseOption(parser.row(), parser.text());
    }

    if (svDisabled && snvIndelDisabled)
        throw InvalidArgument(name_ + ": sv and snv_indel detectors cannot be both disabled\n");
    if (svDisabled && sv_solver)
        throw InvalidArgument(name_ + ": Cannot run --sv_solver when --disable_detector sv is on\n");
    // Calling from a given file switches the SV detector off, so no svDetector is built further
    // down.
    if (given("given")) {
        svDisabled = true;
        novoSetup.given = value("given");
    }

    // The flag stands for mode 4. The environment knob is read afterwards and wins, so it can
    // select any mode from 0 to 4 and can also turn the flag off.
    if (given("syn_mode"))
        p.synMode = 4;
    if (const char* mode = envKnob(EnvKnob::SynDebugMode))
        p.synMode = checkIntOption(mode, "syndbgmode", name_, 0, 4);
    // The SV side is told only whether a syn mode is on: modes 1 to 4 all become 1.
    svParam.syn_mode = p.synMode != 0 ? 1 : 0;
    // Has to run before applyOptions, which overwrites these defaults with whatever the user set.
    if (p.synMode >= 1 && p.synMode <= 4)
        applySynMode();
    else
        checkSynThresholds();

    applyOptions();
    // The built-in mask extension holds only in mode 4. In other modes it is 0 unless sv_mask_ext
    // was on the command line, which svMaskGiven_ records, so a user's value is kept in any mode.
    if (!svMaskGiven_ && p.synMode != 4)
        sv_mask_ext = 0;

    // Needs the parse loop to be finished, since optind marks the first argument after the options
    // only then.
    takePositional(argc, argv);
    // Merging joins files that already exist, so the constructor leaves here without building
    // detectors. init does the merge itself.
    if (mergeMode != 0) {
        if (ctx_->mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(name_ + ": --merge must not have input reference or bam files");
        if (partialFiles.empty())
            throw InvalidArgument(name_ + ": no partial files for merge");
        if (RunFiles* files = ctx_->files)
            for (const std::string& path : partialFiles)
                files->addInput(path, "partial file");
        declareOutput(outputPath);
        addMode(MODE_NON_TRAVERSAL);
        return;
    }
    // Comes before the default file name below, because it may fill vcfOutput: with the output
    // path itself when sharded or when the SV detector is off.
    checkRunMode();
    svNames[2] = outputPath + "_sv.data";
    // Without a named small-variant output the detector gets a name derived from the final one:
    // "out.vcf" leads to "out.vcf_pre.vcf.gz".
    if (novoSetup.vcfOutput.empty())
        novoSetup.novoOutputName = outputPath + "_pre.vcf.gz";
    declareFiles();
    // The solver run reads evidence made earlier and calls nothing itself, so it has neither
    // detector and the rest of the class must allow for null pointers.
    if (!sv_solver) {
        // Built even if snv_indel is disabled. The Engine constructor then creates no snv engine,
        // but the detector's init and finish still run and provide the path used by the later
        // steps.
        snvDetector = std::make_unique<VIdevurizidaNovo>(*ctx_, name_.c_str(), novoParam, novoSetup);
        // The detector only borrows the thresholds. They are a member of this object, which must
        // therefore stay in place while the detector exists.
        snvDetector->synThresholds = &synThresholds;
        if (!svDisabled)
            svDetector = std::make_unique<VAdi>(*ctx_, name_.c_str(), svParam, svNames.data());
    }
    addMode(MODE_SHARDED);
}

Pelorix::~Pelorix() = default;

// Returns the last text stored for the option, or null if there is none. The pointer refers to the
// string inside optionValues and is good only while that entry is left alone.
const char* Pelorix::value(const char* option) const
{
    const auto it = optionValues.find(option);
    if (it == optionValues.end() || it->second.empty())
        return nullptr;
    return it->second.back().c_str();
}

// The option must have a stored value, which callers make sure of by testing given first. The
// range comes from the option's table row, so a limit is changed there and not here.
int32_t Pelorix::intOption(const char* option)
{
    const OptionDef& row = tableRow(option);
    return checkIntOption(value(option), option, name_, static_cast<int32_t>(row.min), static_cast<int32_t>(row.max));
}

double Pelorix::realOption(const char* option)
{
    const OptionDef& row = tableRow(option);
    return checkRealOption(value(option), option, name_, row.min, row.max);
}

// Options handled here take effect at once and in command line order. Those in the last branch
// wait in optionValues until applyOptions, so that they can override the syn mode defaults. A new
// option needs a table row and either a branch here or a line there.
void Pelorix::parseOption(const OptionDef& row, const char* text)
{
    const std::string option = row.name;
    if (option == "sv_mask_ext") {
        sv_mask_ext = checkIntOption(text, row.name, name_, 0, INT32_MAX);
        // Remembered apart from the value, since an explicit 0 could not be told from the reset
        // made in the constructor.
        svMaskGiven_ = true;
    } else if (option == "sv_map_cmd") {
        sv_map_cmd = text;
    } else if (option == "output_sv_pileup") {
        output_sv_pileup = true;
    } else if (option == "sv_debug") {
        sv_debug = true;
    } else if (option == "sv_solver") {
        sv_solver = true;
    } else if (option == "keep_tmp_output") {
        keep_tmp_output = true;
    } else if (option == "merge") {
        // One field holds the merge kind, so if several merge options are present the last one
        // counts.
        mergeMode = 1;
    } else if (option == "merge_sv_data") {
        mergeMode = 2;
    } else if (option == "merge_sv_mate") {
        mergeMode = 3;
    } else if (option == "disable_detector" || option == "enable_detector") {
        // The first letter tells the two options apart, and each only touches the detectors it
        // lists. With "--disable_detector sv --enable_detector sv" the detector ends up on.
        const bool off = option[0] == 'd';
        std::vector<std::string> pieces;
        split_string(text, ",", pieces);
        for (const std::string& piece : pieces) {
            if (strcasecmp(piece.c_str(), "snv_indel") == 0)
                snvIndelDisabled = off;
            else if (strcasecmp(piece.c_str(), "sv") == 0)
                svDisabled = off;
            else
                throw InvalidArgument(
                    ERRMSG_FORMAT("%s: Unknown detector %s\n", name_.c_str(), piece.c_str()));
        }
    } else if (option == "pre_output") {
        novoSetup.vcfOutput = text;
    } else if (option == "sv_data_tmp_output") {
        // The slots of svNames are: 0 normal sample, 1 tumor sample, 2 the "_sv.data" file named
        // after the output, 3 the SV data file and 4 the mate file. The array goes to the SV
        // detector as a whole, so the positions must not change.
        svNames[3] = text;
    } else if (option == "sv_mate_tmp_output") {
        svNames[4] = text;
    } else if (option == "read_flag_mask") {
        // Both detectors get the same text, so they work with the same read mask.
        svParam.read_flag_mask = text;
        novoParam.read_flag_mask = text;
    } else {
        VIdevurizida::collectOption(optionValues, option, text);
    }
}

void Pelorix::applySynMode()
{
    VIdevurizidaNovoBase::Param& p = novoParam;
    // Defaults only: the same options given are applied afterwards.
    p.pcr_indel_model = 0;
    // These bits are only defaults as well: no_mapq_cap or ignore_normal_lod_loc with value 0
    // clears them again in applyOptions.
    p.filterFlags |= VIdevurizida::kNoMapqCap | VIdevurizida::kIgnoreNormalLodLoc;
    p.setMinMapQual(6);
    p.assemble_mode = 4;
    p.max_error_per_read = 3.0;
    for (int cls = 0; cls < SynThresholds::kClasses; cls++) {
        for (int t = 0; t < SynThresholds::kPerClass; t++) {
            // The class number picks both the option prefix and the row to change. Thresholds not
            // on the command line keep the values from the SynThresholds constructor.
            const std::string option = synOptionName(cls, t);
            if (given(option.c_str()))
                synThresholds.rows[static_cast<size_t>(cls)][static_cast<size_t>(t)] =
                    checkRealOption(value(option.c_str()), option.c_str(), name_, 0, DBL_MAX);
        }
    }
}

void Pelorix::checkSynThresholds()
{
    // Outside syn mode the thresholds are unused, but a bad value is still refused.
    for (int cls = 0; cls < SynThresholds::kClasses; cls++) {
        for (int t = 0; t < SynThresholds::kPerClass; t++) {
            const std::string option = synOptionName(cls, t);
            if (given(option.c_str()))
                checkRealOption(value(option.c_str()), option.c_str(), name_, 0, DBL_MAX);
        }
    }
}

// Writes a field only if its option is present, so defaults and syn mode settings survive
// otherwise. Several options share a field or derive from one another, and for those the later
// line wins; keep the order when adding lines.
void Pelorix::applyOptions()
{
    VIdevurizidaNovoBase::Param& p = novoParam;
    VAdi::OncoSVAlgoParam& sv = svParam;
    // The option name must have a row in the table, because intOption takes the limits from there
    // and tableRow throws without one.
    auto setInt = [this](const char* option, int32_t& field) {
        if (given(option))
            field = intOption(option);
    };
    auto setReal = [this](const char* option, double& field) {
        if (given(option))
            field = realOption(option);
    };
    // Handles both directions, since a bit may already be set by the syn mode or cleared by the
    // constructor and the user's 0 or 1 has to replace it.
    auto setFlag = [&p](int bit, bool on) {
        p.filterFlags = static_cast<uint8_t>(on ? (p.filterFlags | bit) : (p.filterFlags & ~bit));
    };

    if (given("normal_sample"))
        novoSetup.normalSample = svNames[0] = value("normal_sample");
    if (given("tumor_sample"))
        novoSetup.tumorSample = svNames[1] = value("tumor_sample");
    if (given("min_map_qual")) {
        p.setMinMapQual(intOption("min_map_qual"));
        // The SV detector follows the small-variant mapping quality unless min_maq_sv, applied at
        // the very end, says otherwise. With min_map_qual 20 and min_maq_sv 30 the small-variant
        // side uses 20 and the SV side 30.
        sv.min_mapQ = p.min_map_qual;
        // Marks the value as the user's own, as the flags for the sizes and the intrusion
        // threshold below do for theirs.
        sv.minMapQGiven = 1;
    }
    if (given("MaxSVSize")) {
        sv.MaxSVSize = intOption("MaxSVSize");
        sv.maxSVSizeGiven = 1;
    }
    if (given("MinSVSize")) {
        sv.MinSVSize = intOption("MinSVSize");
        sv.minSVSizeGiven = 1;
    }
    if (given("SVIntrusionThres")) {
        sv.SVIntrusionThres = intOption("SVIntrusionThres");
        sv.intrusionThresGiven = 1;
    }
    if (given("min_tumor_allele_frac"))
        p.min_tumor_allele_frac = static_cast<float>(realOption("min_tumor_allele_frac"));
    // Start of a chain of defaults. With only min_tumor_allele_frac at 0.1, the filter fraction
    // and both fg ratios become 0.1 too. Adding filter_t_alt_frac 0.05 moves those three to 0.05
    // and leaves the first at 0.1. This must come after the assignment above.
    p.filter_t_alt_frac = p.min_tumor_allele_frac;
    setReal("filter_t_alt_frac", p.filter_t_alt_frac);
    // Set before the fg options are read, so that fg_min_indel_ratio and fg_min_snp_ratio can
    // still replace their own ratio.
    p.fg_min_indel_ratio = p.fg_min_snp_ratio = p.filter_t_alt_frac;
    if (given("ann_entropy"))
        p.ann_entropy = true;

    setInt("min_base_qual", p.min_base_qual);
    setInt("min_base_qual_asm", p.min_base_qual_asm);
    setInt("min_clip_len", p.min_clip_len);
    if (given("pcr_indel_model"))
        VIdevurizida::setPcrIndelModel(p, name_, value("pcr_indel_model"));
    if (given("phmm_param")) {
        // The user's settings are added behind any text already there, separated by a comma,
        // rather than replacing it.
        if (!p.phmm_param.empty())
            p.phmm_param += ",";
        p.phmm_param += value("phmm_param");
    }
    if (given("phasing"))
        p.phasing = intOption("phasing") != 0;
    setInt("phmm_chunk_size", p.phmm_chunk_size);
    setInt("prune_factor", p.prune_factor);
    setReal("prune_init_err", p.prune_init_err);
    setReal("prune_min_lod", p.prune_min_lod);
    setReal("prune_min_seed_lod", p.prune_min_seed_lod);
    setInt("prune_max_variants", p.prune_max_variants);
    setInt("assemble_mode", p.assemble_mode);
    setInt("resample_depth", p.resample_depth);
    setInt("resample_read_len", p.resample_read_len);
    setInt("fg_min_base_qual", p.fg_min_base_qual);
    setInt("fg_min_depth", p.fg_min_depth);
    setInt("fg_min_indel_support", p.fg_min_indel_support);
    setReal("fg_min_indel_ratio", p.fg_min_indel_ratio);
    setInt("fg_min_snp_support", p.fg_min_snp_support);
    setReal("fg_min_snp_ratio", p.fg_min_snp_ratio);
    setInt("fg_min_scaffold_support", p.fg_min_scaffold_support);
    setInt("fg_max_haplotype", p.fg_max_haplotype);
    if (given("fg_extend_softclip"))
        p.fg_extend_softclip = intOption("fg_extend_softclip") != 0;
    setInt("fg_extend_softclip_thresh", p.fg_extend_softclip_thresh);

    if (given("dbsnp")) {
        novoSetup.dbsnp = value("dbsnp");
        // An empty name is stored but neither registered as input nor compared with the reference.
        // The contig check also needs a loaded reference, so it is skipped without one.
        if (!novoSetup.dbsnp.empty()) {
            if (ctx_->files)
                ctx_->files->addInput(novoSetup.dbsnp, "dbSNP file");
            if (ctx_->reference && !check_vcf_file(ctx_->reference, novoSetup.dbsnp, 1))
                throw InvalidArgument(name_ + ": Contigs in vcf " + novoSetup.dbsnp +
                                      " are not compatible with reference");
        }
    }
    // All stored values are taken here, not just the last one that value would return, so cosmic
    // and pon can each name several files.
    if (given("cosmic"))
        novoSetup.cosmic = optionValues["cosmic"];
    if (given("pon"))
        novoSetup.pon = optionValues["pon"];

    if (given("min_init_tumor_lod"))
        p.min_init_tumor_lod = static_cast<float>(realOption("min_init_tumor_lod"));
    setReal("min_init_normal_lod", p.min_init_normal_lod);
    if (given("min_tumor_lod"))
        p.min_tumor_lod = static_cast<float>(realOption("min_tumor_lod"));
    setReal("min_normal_lod", p.min_normal_lod);
    if (given("min_dbsnp_normal_lod"))
        p.min_dbsnp_normal_lod = static_cast<float>(realOption("min_dbsnp_normal_lod"));
    setInt("max_normal_alt_cnt", p.max_normal_alt_cnt);
    setInt("max_normal_alt_qsum", p.max_normal_alt_qsum);
    setReal("max_normal_alt_frac", p.max_normal_alt_frac);
    setReal("tumor_contamination_frac", p.tumor_contamination_frac);
    setReal("normal_contamination_frac", p.normal_contamination_frac);
    setInt("contamination_downsample_mode", p.contamination_downsample_mode);
    // Checked first so that setKmerSizes only sees a list that passed the row's limits for the
    // kmer size.
    if (given("kmer_sizes")) {
        // The list's own message for a bad item.
        checkOptionValue(name_, tableRow("kmer_sizes"), value("kmer_sizes"));
        VIdevurizida::setKmerSizes(p, value("kmer_sizes"));
    }
    if (given("no_mapq_cap"))
        setFlag(VIdevurizida::kNoMapqCap, intOption("no_mapq_cap") != 0);
    if (given("ignore_normal_lod_loc"))
        setFlag(VIdevurizida::kIgnoreNormalLodLoc, intOption("ignore_normal_lod_loc") != 0);
    if (given("filter_str_contraction"))
        setFlag(VIdevurizida::kFilterStrContraction, intOption("filter_str_contraction") != 0);
    setReal("max_error_per_read", p.max_error_per_read);
    if (given("clip_by_minbq"))
        p.clip_by_minbq = intOption("clip_by_minbq") != 0;
    if (given("trim_primer")) {
        p.trim_primer = value("trim_primer");
        // Placed after clip_by_minbq on purpose: primer trimming turns the clipping on even if
        // that option was 0.
        p.clip_by_minbq = true;
    }
    setReal("min_normalLOD_active", p.min_normalLOD_active);
    setInt("max_normalAlt_active", p.max_normalAlt_active);
    setReal("max_fisher_pv_active", p.max_fisher_pv_active);
    if (given("area_info"))
        novoSetup.areaInfo = value("area_info");
    if (given("bam_output"))
        novoSetup.bamOutput = value("bam_output");
    if (given("trim_adaptor")) {
        // The argument is optional, and the bare option means on. The null test must come first,
        // as intOption needs a text to read.
        const bool on = !value("trim_adaptor") || intOption("trim_adaptor") == 1;
        p.trimFlags = on ? (p.trimFlags | VIdevurizida::kTrimAdaptor) : (p.trimFlags & ~VIdevurizida::kTrimAdaptor);
    }
    // This can only switch the trimming on; the bit is otherwise left as it was.
    if (given("trim_soft_clip"))
        p.trimFlags |= VIdevurizida::kTrimSoftClip;
    setInt("keep_overlap", p.keep_overlap);

    setInt("max_locus_gap", sv.max_locus_gap);
    setInt("min_read_support", sv.min_read_support);
    setInt("max_seq_padding", sv.max_seq_padding);
    setInt("min_mut_len", sv.min_mut_len);
    setInt("init_min_read_support", sv.init_min_read_support);
    setInt("max_isize", sv.max_isize);
    setInt("min_isize", sv.min_isize);
    // Comes after min_map_qual, which writes the same field, and so takes precedence for the SV
    // detector.
    setInt("min_maq_sv", sv.min_mapQ);
}

// The first argument after the options is the output and the rest are partial files. Only the
// merge modes accept more than one, so partialFiles is empty in every other run.
void Pelorix::takePositional(int argc, char** argv)
{
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1 && mergeMode == 0)
        throw InvalidArgument(name_ + ": extra argument after output");
    outputPath = argv[optind];
    partialFiles.assign(argv + optind + 1, argv + argc);
}

// Settles where intermediate results go. A sharded run writes three partial files, the solver run
// reads the same three, and a run without the SV detector writes its small variants straight to
// the output. For any other run nothing is changed here.
void Pelorix::checkRunMode()
{
    const bool sharded = ctx_->mode == MODE_SHARDED;
    if (sv_solver || sharded) {
        if (sv_solver && sharded)
            throw InvalidArgument(name_ + ": --sv_solver and sharded mode are exclusive");
        if (sharded) {
            if (!novoSetup.vcfOutput.empty())
                throw InvalidArgument(name_ + ": sharded mode doesn't need --pre_output\n");
            // The evidence files are demanded only when the SV detector will write them; a sharded
            // run for small variants alone needs just its output.
            if (!svDisabled && (svNames[3].empty() || svNames[4].empty()))
                throw InvalidArgument(name_ + ": sharded mode requires options --sv_data_tmp_output "
                                              "--sv_mate_tmp_output\n");
            // The shard's output argument is its small-variant file, which is why pre_output is
            // refused above.
            novoSetup.vcfOutput = outputPath;
        } else if (novoSetup.vcfOutput.empty() || svNames[3].empty() || svNames[4].empty()) {
            throw InvalidArgument(name_ + ": --sv_solver requires options --pre_output --sv_data_tmp_output "
                                          "--sv_mate_tmp_output");
        }
        // Kept as members for finish and the steps after it. A run that builds detectors replaces
        // them there with the paths the detectors report.
        snvVcfPath = novoSetup.vcfOutput;
        svDataPath = svNames[3];
        svMatePath = svNames[4];
    } else if (svDisabled) {
        // With no SV records to add, the small-variant file is already the final one, so no
        // separate "_pre" file is named.
        novoSetup.vcfOutput = snvVcfPath = outputPath;
    }
}

void Pelorix::declareFiles()
{
    // The registry may be absent, so each use of it is guarded. Only names that are set are
    // registered as inputs.
    if (RunFiles* files = ctx_->files) {
        for (const std::string& path : novoSetup.cosmic)
            files->addInput(path, "COSMIC file");
        for (const std::string& path : novoSetup.pon)
            files->addInput(path, "panel-of-normals file");
        if (!novoSetup.given.empty())
            files->addInput(novoSetup.given, "given file");
        if (!novoParam.pcrIndelModelFile.empty())
            files->addInput(novoParam.pcrIndelModelFile, "PCR indel model file");
        if (!novoParam.trim_primer.empty())
            files->addInput(novoParam.trim_primer, "amplicon table");
    }
    declareOutput(outputPath);
    // A path equal to the output was declared just above and must not be declared twice. In a
    // solver run vcfOutput is an input, so this loop declares nothing then.
    for (const std::string* path : {&novoSetup.vcfOutput, &novoSetup.areaInfo, &novoSetup.bamOutput})
        if (!path->empty() && *path != outputPath && !sv_solver)
            declareOutput(*path);
    // A whole run reads its named small-variant and SV evidence files back
    // in finish (SV step, final merge): they must be in place by then.
    if (!sv_solver && ctx_->mode != MODE_SHARDED)
        for (const std::string* path : {&novoSetup.vcfOutput, &svNames[3], &svNames[4]})
            if (!path->empty() && *path != outputPath) {
                // The index belongs to the file and is read along with it, so both have to be in
                // place. Sharded runs are left out because they end before any file is read back.
                commitAtOnce(*path);
                commitAtOnce(outputIndexFile(*path));
            }
    if (!novoSetup.bamOutput.empty())
        declareOutput(novoSetup.bamOutput + ".bai");
    if (sv_solver) {
        // The files of the sharded runs are this run's inputs.
        if (RunFiles* files = ctx_->files)
            for (const std::string* path : {&novoSetup.vcfOutput, &svNames[3], &svNames[4]})
                files->addInput(*path, "partial output");
    }
    // The SV detector declares its evidence files when both are named; a
    // single named one is declared here.
    if (!sv_solver && !svDisabled && (svNames[3].empty() || svNames[4].empty())) {
        // At most one of the two names is set at this point, since the condition above needs the
        // other to be empty; the loop finds which.
        for (const std::string* path : {&svNames[3], &svNames[4]}) {
            if (!path->empty()) {
                declareOutput(*path);
                declareOutput(outputIndexFile(*path));
            }
        }
    }
}

// ---------------------------------------------------------------- run

void Pelorix::init()
{
    if (ctx_->mode == MODE_HELP)
        return;
    Algo::init();
    // The merge modes do their whole work here: building the algo stays
    // free of file effects.
    if (mergeMode != 0) {
        // The inputs and the output were declared in the constructor, so by now only the joining
        // is left. In either case the detectors are skipped, as none were built.
        if (ctx_->mode == MODE_NON_TRAVERSAL)
            ::mergePartialOutputs(mergeMode, name_, partialFiles, outputPath);
        return;
    }
    if (ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    if (snvDetector)
        snvDetector->init();
    if (svDetector)
        svDetector->init();
}

// Hands a new engine to the caller, one per call. The detectors inside this object are shared by
// all engines, while each engine has its own snv and sv parts.
Algo::Engine* Pelorix::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void Pelorix::merge(const ShardRecord* shard, Algo::Result* result)
{
    // Takes ownership at once, so the result is freed on every way out, including the early
    // returns and a result of another type.
    std::unique_ptr<Algo::Result> owned(result);
    if (sv_solver)
        return;
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    // Each part passes to its detector, which owns it from then on. A part without a detector
    // stays in the result and is freed with it.
    if (snvDetector && r->snv)
        snvDetector->merge(shard, r->snv.release());
    if (svDetector && r->sv)
        svDetector->merge(shard, r->sv.release());
}

namespace {

// What the later SV stages are told the collector ran with.
VAdi::OncoSVAlgoParam finalSvParams(const VAdi& vadi)
{
    VAdi::OncoSVAlgoParam p;
    // Copies just the numeric base part of the parameters; the text and flag fields follow one by
    // one. A field added outside NumericParams needs its own line here, or the SV step will see
    // its default.
    static_cast<VAdi::NumericParams&>(p) = vadi.params;
    p.readFlagFixed = vadi.readFlagFixed;
    p.read_flag_mask = vadi.readFlagMaskText;
    p.sv_type = vadi.svType;
    return p;
}

} // namespace

void Pelorix::finish()
{
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    bool svStepDue = false;
    int tumorIndex = -1;
    VAdi::OncoSVAlgoParam finalParams;
    if (svDetector) {
        // Read before the detector is reset below, because the SV step runs after it is gone and
        // still needs the sample index and parameters.
        tumorIndex = svDetector->tumorId;
        finalParams = finalSvParams(*svDetector);
        svDetector->finish();
        // The paths are taken between finish and reset: after the evidence is complete and while
        // the detector still exists. The later steps read from them.
        svDataPath = svDetector->dataFile;
        svMatePath = svDetector->mateFile;
        svDetector.reset();
        svStepDue = true;
    } else if (sv_solver) {
        // Only for the sample index and the parameters: its init would
        // open sorters over the evidence files this run reads.
        const VAdi collector(*ctx_, name_.c_str(), svParam, svNames.data());
        tumorIndex = collector.tumorId;
        finalParams = finalSvParams(collector);
        svStepDue = true;
    }
    if (snvDetector) {
        snvDetector->finish();
        // The detector knows the name it really wrote to, which may be the derived "_pre" name, so
        // its path replaces the one from checkRunMode.
        snvVcfPath = snvDetector->outputPath;
        snvDetector.reset();
    }
    // A shard's work ends with its partial files. The SV step and the final merge need the
    // evidence of all shards and are left to the solver run.
    if (ctx_->mode == MODE_SHARDED)
        return;
    if (svStepDue)
        runSvStep(tumorIndex, finalParams);
    // Last, because it needs both the finished small-variant file and whatever the SV step
    // produced.
    mergeSvRecords();
}

// Measures the file on disk at the time of the call, so it is meaningful only after finish has
// written the output.
void Pelorix::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    info["output file size"].push_back(std::to_string(getFileSize(outputPath.c_str())));
}

// ---------------------------------------------------------------- engine

Pelorix::Engine::Engine(AlgoContext& ctx, Pelorix& algo) : Algo::Engine(ctx, algo), svSolver(algo.sv_solver)
{
    if (svSolver)
        return;
    // This is where disabling snv_indel takes effect: the detector exists, but without an engine
    // it is sent no regions.
    if (algo.snvDetector && !algo.snvIndelDisabled)
        snv.reset(algo.snvDetector->createEngine(ctx));
    if (algo.svDetector)
        sv.reset(algo.svDetector->createEngine(ctx));
}

Pelorix::Engine::~Engine() = default;

void Pelorix::Engine::init()
{
    if (svSolver) {
        Algo::Engine::init();
        return;
    }
    // Starts from an empty range, with start at the maximum and end at 0, so the first part sets
    // both. Parts asking for 900 to 2100 and 500 to 2500 give 500 to 2500, wide enough for both.
    fetch_start_ = UINT32_MAX;
    fetch_end_ = 0;
    for (Algo::Engine* e : {snv.get(), sv.get()}) {
        if (!e)
            continue;
        e->init();
        fetch_start_ = std::min(fetch_start_, e->fetchStart());
        fetch_end_ = std::max(fetch_end_, e->fetchEnd());
    }
}

void Pelorix::Engine::exec(uint32_t start, uint32_t end)
{
    // Begins with end, the furthest the start may advance, and is lowered below to the earliest
    // start a part still reports. With end 2000 and parts at 1900 and 1500 it becomes 1500. The
    // solver has no parts and keeps start.
    fetch_start_ = svSolver ? start : end;
    if (svSolver)
        return;
    for (Algo::Engine* e : {snv.get(), sv.get()}) {
        if (!e)
            continue;
        e->exec(start, end);
        fetch_start_ = std::min(fetch_start_, e->fetchStart());
    }
}

Algo::Result* Pelorix::Engine::finish()
{
    auto r = std::make_unique<Result>();
    // The solver still returns a result, though an empty one, and merge drops it.
    if (svSolver)
        return r.release();
    if (snv) {
        std::unique_ptr<Algo::Result> part(snv->finish());
        // Ownership moves only after the type has been confirmed. If the cast fails, part still
        // owns the object and frees it, and snv stays empty, which merge accepts.
        if (auto* p = dynamic_cast<VIdevurizidaNovoBase::Result*>(part.get())) {
            part.release();
            r->snv.reset(p);
        }
    }
    if (sv) {
        std::unique_ptr<Algo::Result> part(sv->finish());
        if (auto* p = dynamic_cast<VAdi::Result*>(part.get())) {
            part.release();
            r->sv.reset(p);
        }
    }
    return r.release();
}

// Registers the same table the constructor parses with, so a row added to it is known in both
// places.
REGISTER_ALGO(Pelorix, "Pelorix", "", optionTable().data());
