/*
 * Counts reads per target and sample, and from the counts writes a coverage table, builds a panel
 * of normals, or calls copy-number segments for one sample against a panel. Targets come from a
 * target file, a coverage table or the panel, and are fixed in init, since the rows of the count
 * matrix and the engines' lookups depend on them. Each engine counts into its own map while it
 * walks the windows, merge adds these maps into the shared matrix, and finish picks the output.
 * The raw counts are written before anything is normalised.
 */
#include "algo/cnv/CNV.h"

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <unordered_map>

#include "algo/cnv/PanelMath.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/cnv_stats.h"
#include "algo/cnv/cnv_text.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

constexpr uint32_t kFixedFlagBits = 0x220204;
// Reads are fetched only for windows that end within this many bases of the
// next target.
constexpr int32_t kTargetLookAhead = 1000;

// Takes the algo name three times, as the constructor passes it.
const char kUsage[] =
    "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n         "
    "--create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n         "
    "--pon input_pon.h5 output_vcall\n";

// Same order as the rows of kOptions: the switch in parseOptions works on the row index, so a new
// option needs its entry at the same place in both.
enum {
    OPT_TARGET,
    OPT_PADDING,
    OPT_MIN_SPLIT,
    OPT_CREATE_PON,
    OPT_CREATE_COVERAGE,
    OPT_COVERAGE,
    OPT_PON,
    OPT_MIN_MEDIAN_TARGET,
    OPT_MAX_ZERO_SAMPLE,
    OPT_MAX_ZERO_TARGET,
    OPT_OUTLIER_MEDIAN,
    OPT_TRUNCATE,
    OPT_EIGEN,
    OPT_NO_QC,
    OPT_ALPHA,
    OPT_NPERM,
    OPT_MIN_TARGET_PER_SEGMENT,
    OPT_KMAX,
    OPT_NMIN,
    OPT_TRIM,
    OPT_UNDO_SPLITS,
    OPT_UNDO_PRUNE,
    OPT_UNDO_SD,
    OPT_OUTLIER_CUTOFF,
    OPT_NEUTRAL_THRESHOLD,
    OPT_DUMP_PON,
    OPT_DEBUG,
    OPT_READ_FLAG_MASK,
};

// The largest int32 value; a double holds it exactly, and the bounds in the option table are
// doubles.
constexpr double kIntMax = 2147483647;

// The row with a null name ends the table.
const OptionDef kOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps", OptionKind::Int, 0, kIntMax},
    {"target_min_split", 1, 0, "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split.",
     OptionKind::Int, -1, kIntMax},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr, OptionKind::Real, 0, 100},
    {"max_zero_sample_percentile", 1, 0, nullptr, OptionKind::Real, 0, 100},
    {"max_zero_target_percentile", 1, 0, nullptr, OptionKind::Real, 0, 100},
    {"outlier_median_sample_percentile", 1, 0, nullptr, OptionKind::Real, 0, 50},
    {"truncate_percentile", 1, 0, nullptr, OptionKind::Real, 0, 49},
    {"num_eigen_samples", 1, 0, nullptr, OptionKind::Int},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr, OptionKind::Real},
    {"nperm", 1, 0, nullptr, OptionKind::Int, 100, kIntMax},
    {"min_target_per_segment", 1, 0, nullptr, OptionKind::Int, 2, 5},
    {"kmax", 1, 0, nullptr, OptionKind::Int},
    {"nmin", 1, 0, nullptr, OptionKind::Int},
    {"trim", 1, 0, nullptr, OptionKind::Real},
    {"undo_splits", 1, 0, nullptr, OptionKind::Word, -DBL_MAX, DBL_MAX, "prune|sdundo",
     ": undoSplits option can only be 'prune' or 'sdundo'."},
    {"undo_prune", 1, 0, nullptr, OptionKind::Real},
    {"undo_SD", 1, 0, nullptr, OptionKind::Int, 1, kIntMax},
    {"outlier_cutoff", 1, 0, nullptr, OptionKind::Real},
    {"neutral_threshold", 1, 0, nullptr, OptionKind::Real},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr, OptionKind::Int},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// A row whose kind alone bounds its values.
bool unbounded(const OptionDef& row)
{
    return row.min == -DBL_MAX && row.max == DBL_MAX;
}

// Whether text is a well-formed number, of any size.
bool looksNumeric(const OptionDef& row, const char* text)
{
    // Null or empty text counts as malformed rather than as a number.
    if (!text || !*text)
        return false;
    // One leading sign is allowed. For the integer kinds just digits may follow, so "99999999999"
    // passes although it does not fit an int, while "12.5" does not.
    const char* p = text + (*text == '-' || *text == '+');
    if (row.kind != OptionKind::Real) {
        if (!*p)
            return false;
        for (; *p; ++p)
            if (*p < '0' || *p > '9')
                return false;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    (void)std::strtod(text, &end);
    // The whole text must have been used: "1e5x" fails, and "1e999" passes, because overflow is
    // not looked at here.
    return end && end != text && *end == '\0';
}

// A null contig becomes an empty string, as a std::string cannot be built from null.
Target toTarget(const NamedInterval& r)
{
    Target t;
    t.contig = r.contig ? r.contig : "";
    t.start = r.start;
    t.end = r.end;
    t.name = r.name;
    return t;
}

} // namespace

// Help mode prints the usage and returns before parsing, so the required options are not asked
// for. init and finish test the same mode because nothing has been set up then.
CNV::CNV(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.addOptions(kOptions);
        addMode(MODE_HELP);
        std::fprintf(stderr, kUsage, name_.c_str(), name_.c_str(), name_.c_str());
        parser.printUsage(stderr, "Options for %s:\n", name_.c_str());
        return;
    }
    parseOptions(argc, argv);
}

CNV::~CNV() = default;

// Reads the options, then checks them against each other, works out the output paths and declares
// the inputs and outputs. The cross-checks wait until the loop is over so that the order of
// options on the command line does not matter.
void CNV::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Chooses the message for a refused value. On a row without bounds of its own, a well-formed
    // number can only have been too large for its type, so "99999999999" for kmax is reported as
    // out of range and "abc" as malformed. Word rows carry their message in the table.
    const OptionRefusal refusal = [this](const OptionDef& row, const char* value, OptionRefused why) {
        if (row.kind == OptionKind::Word)
            return;
        if (unbounded(row) && looksNumeric(row, value))
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: %s value %s is out of range.\n", name_.c_str(), row.name, value));
        if (unbounded(row))
            why = OptionRefused::Malformed;
        refuseOptionValue(name_, row, value, why);
    };
    bool havePon = false, haveCoverage = false, haveTarget = false;
    int row = -1;
    int c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, refusal)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option");
        switch (row) {
        case OPT_TARGET:
            targetFile_ = parser.text();
            haveTarget = true;
            if (ctx_->files)
                ctx_->files->addInput(targetFile_, "target list");
            // Loaded while parsing, so an unreadable target file stops the run before any reads
            // are touched. The padding and splitting wait for prepareTargets, when those options
            // are known.
            targetList_ = std::make_unique<IntervalList>();
            if (!targetList_->load(targetFile_))
                throw InvalidArgument(name_ + ": cannot load target file " + targetFile_);
            break;
        case OPT_PADDING: targetPadding_ = parser.intValue(); break;
        case OPT_MIN_SPLIT: targetMinSplit_ = parser.intValue(); break;
        case OPT_CREATE_PON: createPon_ = true; break;
        case OPT_CREATE_COVERAGE: createCoverage_ = true; break;
        case OPT_COVERAGE:
            coverageFile_ = parser.text();
            haveCoverage = true;
            break;
        case OPT_PON:
            ponFile_ = parser.text();
            havePon = true;
            break;
        case OPT_MIN_MEDIAN_TARGET: minMedianTargetPercentile_ = parser.realValue(); break;
        case OPT_MAX_ZERO_SAMPLE: maxZeroSamplePercentile_ = parser.realValue(); break;
        case OPT_MAX_ZERO_TARGET: maxZeroTargetPercentile_ = parser.realValue(); break;
        case OPT_OUTLIER_MEDIAN: outlierMedianSamplePercentile_ = parser.realValue(); break;
        case OPT_TRUNCATE: truncatePercentile_ = parser.realValue(); break;
        case OPT_EIGEN: numEigenSamples_ = parser.intValue(); break;
        case OPT_NO_QC: noQc_ = true; break;
        case OPT_ALPHA: alpha_ = parser.realValue(); break;
        case OPT_NPERM: nperm_ = parser.intValue(); break;
        case OPT_MIN_TARGET_PER_SEGMENT: minTargetPerSegment_ = parser.intValue(); break;
        case OPT_KMAX: kmax_ = parser.intValue(); break;
        case OPT_NMIN: nmin_ = parser.intValue(); break;
        case OPT_TRIM: trim_ = parser.realValue(); break;
        // The index follows the row's word list "prune|sdundo", so 0 is prune.
        case OPT_UNDO_SPLITS: undoSplits_ = parser.wordIndex() == 0 ? "prune" : "sdundo"; break;
        case OPT_UNDO_PRUNE: undoPrune_ = parser.realValue(); break;
        case OPT_UNDO_SD: undoSD_ = parser.intValue(); break;
        case OPT_OUTLIER_CUTOFF: outlierCutoff_ = parser.realValue(); break;
        case OPT_NEUTRAL_THRESHOLD: neutralThreshold_ = parser.realValue(); break;
        case OPT_DUMP_PON: dumpPon_ = true; break;
        case OPT_DEBUG: cnvDebugLevel = parser.intValue(); break;
        case OPT_READ_FLAG_MASK:
            // Each occurrence edits the mask the ones before it left.
            readFlagMask_ = parseReadFlagMask(readFlagMask_, parser.text(), kFixedFlagBits);
            break;
        default: break;
        }
    }
    // The hybrid search cuts a segment into n / kmax blocks: 0 divides by
    // zero, a negative value makes the tail probability undefined.
    if (kmax_ < 1)
        throw InvalidArgument(name_ + ": kmax should be a positive integer.");
    // Widened to 64 bits because 4 * kmax overflows an int for kmax above 536870911. With kmax =
    // 25 the smallest accepted nmin is 101.
    if (static_cast<int64_t>(nmin_) <= 4 * static_cast<int64_t>(kmax_))
        throw InvalidArgument(name_ + ": nmin should be larger than 4 * kmax.");
    // The option table already refuses values below -1, so this rejects 0 to 9; -1 turns merging
    // and splitting off.
    if (targetMinSplit_ != -1 && targetMinSplit_ < 10)
        throw InvalidArgument(name_ + ": Split size is too small to be feasible for CNV.");
    // A coverage table brings its own target list, and so does a panel in the next check; a target
    // file beside them could disagree with the rows.
    if (haveCoverage && haveTarget)
        throw InvalidArgument(name_ + ": No need to specify --target when coverage file is specified.");
    if (havePon && haveTarget)
        throw InvalidArgument(name_ +
                              ": No need to specify --target when Panel of Normal (PoN) file is specified.");
    if (!havePon && !haveCoverage && !haveTarget)
        throw InvalidArgument(name_ + ": missing target file.");
    // optind is the first argument that is not an option; exactly one, the output path, must
    // remain.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    outputPath_ = argv[optind];
    if (!ctx_->reference)
        throw InvalidArgument(name_ + ": missing reference");
    // Without reads the counts must come from a coverage table, which is checked further down.
    noInputReads_ = ctx_->reads == nullptr;
    if (createPon_ && havePon)
        throw InvalidArgument(name_ + ": You should not define input Panel of Normals(PoN) file to create PoN.");
    // Coverage alone is the main result and takes the output path itself. When a panel is built or
    // used, that path is needed for the main result and the counts get a suffix.
    if (createCoverage_)
        targetWeightsPath_ = outputPath_;
    else if (createPon_ || havePon)
        // With both mode flags the panel takes the output path, so the
        // count table goes beside it.
        targetWeightsPath_ = outputPath_ + ".targetWeights";
    else
        throw InvalidArgument(name_ + ": You need to define the file of Panel of Normals to run CNV, or use "
                                      "--create_pon option to create Panel of Normals.");
    if (createPon_ && createCoverage_)
        targetWeightsPath_ = outputPath_ + ".targetWeights";
    if (noInputReads_ && !haveCoverage)
        throw InvalidArgument(name_ + ": You need to specify either the input BAM file(s) or input target "
                                      "weight file (use --coverage algo option).");
    if (haveCoverage && ctx_->files)
        ctx_->files->addInput(coverageFile_, "target coverage");
    if (havePon && ctx_->files)
        ctx_->files->addInput(ponFile_, "panel of normals");
    declareOutput(targetWeightsPath_);
    if (targetWeightsPath_ != outputPath_)
        declareOutput(outputPath_);
    // A panel as input excludes building one, so this is the calling mode, the one that ends in
    // callCopyNumber.
    if (havePon && !createCoverage_)
        declareOutput(outputPath_ + ".tn.tsv");
    if (cnvDebugLevel != 0)
        printParameters(stderr);
}

void CNV::printParameters(FILE* out) const
{
    std::fprintf(out, "cmdline = %s.\n", ctx_->cmdline.c_str());
    std::fprintf(out, "target = %s.\n", targetFile_.c_str());
    std::fprintf(out, "padding = %d.\n", targetPadding_);
    std::fprintf(out, "split size = %d.\n", targetMinSplit_);
    std::fprintf(out, "createPON = %s.\n", createPon_ ? "True" : "False");
    std::fprintf(out, "pon = %s.\n", ponFile_.c_str());
    std::fprintf(out, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile_);
    std::fprintf(out, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile_);
    std::fprintf(out, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile_);
    std::fprintf(out, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile_);
    std::fprintf(out, "truncate_percentile = %g.\n", truncatePercentile_);
    std::fprintf(out, "numEigenSamples = %d.\n", numEigenSamples_);
    std::fprintf(out, "output file = %s.\n", outputPath_.c_str());
    std::fprintf(out, "targetWeights = %s.\n", targetWeightsPath_.c_str());
}

// Null when the contig has no targets, which callers must test for. The engine takes it as a sign
// that nothing on the contig needs counting.
const std::vector<Target>* CNV::contigTargets(const std::string& contig) const
{
    auto it = contigTargets_.find(contig);
    return it == contigTargets_.end() ? nullptr : &it->second;
}

// Rows follow the list (a repeated name keeps its first row); each run of
// one contig's targets is that contig's entry.
void CNV::setTargets(std::vector<Target> list)
{
    targets_ = std::move(list);
    for (size_t i = 0; i < targets_.size(); ++i)
        targetIndex_.emplace(targets_[i].name, static_cast<int32_t>(i));
    for (size_t i = 0; i < targets_.size();) {
        size_t j = i;
        while (j < targets_.size() && targets_[j].contig == targets_[i].contig)
            ++j;
        // Replaces the entry instead of appending to it, so the list must hold each contig's
        // targets in one unbroken run.
        contigTargets_[targets_[i].contig].assign(targets_.begin() + static_cast<ptrdiff_t>(i),
                                                  targets_.begin() + static_cast<ptrdiff_t>(j));
        i = j;
    }
    if (cnvDebugLevel == 3)
        for (const auto& [contig, list] : contigTargets_)
            std::fprintf(stderr, "Contig %s: %zu targets.\n", contig.c_str(), list.size());
}

// Turns the loaded intervals into rows: pads them, resolves overlaps, checks the result and
// numbers the targets in the reference's contig order.
void CNV::prepareTargets()
{
    if (!targetList_)
        throw InvalidArgument("Invalid target file format");
    IntervalList& list = *targetList_;
    list.pad(targetPadding_);
    // With splitting off the targets stay separate and just their overlaps are shrunk; otherwise
    // overlapping targets are merged first and the result is cut by the split size.
    if (targetMinSplit_ < 0) {
        list.shrinkOverlaps();
    } else {
        list.merge();
        list.split(static_cast<uint32_t>(targetMinSplit_));
    }
    std::map<std::string, std::vector<NamedInterval>> sorted;
    if (!list.exportSorted(sorted))
        throw InvalidArgument("Invalid target file format");
    for (const auto& [contig, intervals] : sorted) {
        const NamedInterval* prev = nullptr;
        for (const NamedInterval& r : intervals) {
            if (r.start >= r.end)
                throw InvalidArgument(errmsg_format(
                    "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), "
                    "after padding and removing overlaps.",
                    r.name.c_str(), r.start, r.end));
            // Targets may touch, as in 100-200 and 200-300, but not overlap. The walk in countRead
            // relies on sorted targets without overlaps.
            if (prev && r.start < prev->end)
                throw InvalidArgument(errmsg_format("Error: Invalid input bed file with overlapping intervals "
                                                    "between target %s ending at %u and %s staring at %u.",
                                                    prev->name.c_str(), prev->end, r.name.c_str(), r.start));
            prev = &r;
        }
        auto& own = contigTargets_[contig];
        for (const NamedInterval& r : intervals)
            own.push_back(toTarget(r));
    }
    // The map of contigs is ordered by name, so the rows are laid out by a second walk in
    // reference order. Targets on a contig that the reference lacks get no row.
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ctx_->reference->getContigs(contigs, names);
    for (const Contig& c : contigs) {
        auto it = contigTargets_.find(c.name ? c.name : "");
        if (it == contigTargets_.end())
            continue;
        for (const Target& t : it->second) {
            if (t.name.empty())
                throw InvalidArgument("Target name cannot be empty in the input bed file. Exiting.");
            // The name is the key from a target to its row, so it must be unique. The row number
            // is the current size of targets_, which makes it necessary to insert here before the
            // push_back.
            if (!targetIndex_.emplace(t.name, static_cast<int32_t>(targets_.size())).second)
                throw InvalidArgument(errmsg_format("Target name %s is not unique.", t.name.c_str()));
            targets_.push_back(t);
        }
    }
}

// Fixes the target list first, then the samples, then the matrix that merge adds to. The list
// comes from the coverage table, else from the panel, else from the target file.
void CNV::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    std::vector<Target> given;
    if (!coverageFile_.empty()) {
        coverageMatrix_ = std::make_unique<TargetWeightMatrix>(loadTargetTable(coverageFile_, false));
        if (coverageMatrix_->nRows == 0 || coverageMatrix_->nCols == 0)
            throw InvalidArgument("Input target Covrerage cannot be empty.");
        given = coverageMatrix_->targets;
    }
    if (!ponFile_.empty()) {
        panel_ = std::make_unique<PanelOfNormals>(ponFile_);
        if (dumpPon_)
            panel_->dump(outputPath_ + ".pon");
        if (given.empty())
            given = panel_->rawTargets;
        else if (!matchTargets(*coverageMatrix_, panel_->rawTargets, false))
            throw InvalidArgument("ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
    }
    if (given.empty())
        prepareTargets();
    else
        setTargets(std::move(given));

    if (cnvDebugLevel != 0) {
        // Beside the output: runs in one directory do not overwrite each
        // other's dump.
        CnvTextFile bed(outputPath_ + ".processed.bed");
        for (const Target& t : targets_)
            std::fprintf(bed.get(), "%s\t%u\t%u\t%s\n", t.contig.c_str(), t.start, t.end, t.name.c_str());
        bed.close();
    }
    const size_t numTargets = targetIndex_.size();
    if (numTargets == 0)
        throw InvalidArgument("Target file does not contain any valid entries.");
    if (numTargets < 5)
        throw InvalidArgument("Need more target probes for CNV calling.");

    size_t tableSamples = 0;
    if (noInputReads_) {
        samples_ = coverageMatrix_->sampleNames;
        // The move leaves coverageMatrix_ null, so finish cannot append the table to itself.
        countMatrix_ = std::move(coverageMatrix_);
    } else {
        const BamHeader* header = ctx_->reads->header();
        for (const char* s : header->samples)
            if (s)
                samples_.emplace_back(s);
        // Several read groups can name the same sample. After sorting and removing repeats, a
        // sample's position is its column in the matrix.
        std::sort(samples_.begin(), samples_.end());
        samples_.erase(std::unique(samples_.begin(), samples_.end()), samples_.end());
        for (size_t i = 0; i < samples_.size(); ++i)
            sampleIndex_[samples_[i]] = static_cast<int32_t>(i);
        // Holds the reads' samples alone for now; the columns of a coverage table are appended in
        // finish, once the shards have been added.
        countMatrix_ = std::make_unique<TargetWeightMatrix>(static_cast<int32_t>(targets_.size()),
                                                            static_cast<int32_t>(samples_.size()));
        countMatrix_->sampleNames = samples_;
        countMatrix_->targets = targets_;
        coverageFromReads_ = true;
        if (coverageMatrix_)
            tableSamples = static_cast<size_t>(coverageMatrix_->nCols);
    }
    // With a coverage table beside the reads the final number of samples is not tested here;
    // checkPanelSize does so when the panel is built.
    if (createPon_ && !coverageMatrix_ && !noInputReads_ && samples_.size() <= 2)
        throw InvalidArgument(
            "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.");
    // The segment table holds one sample: a count table's columns count too.
    if (!createPon_ && !createCoverage_ && samples_.size() + tableSamples >= 2)
        throw InvalidArgument("ERROR: Only a single-sample BAM file is supported for CNV call.");

    if (!noInputReads_) {
        std::fprintf(stderr, "Sample list (total %zu):\n", samples_.size());
        if (cnvDebugLevel != 0)
            for (size_t i = 0; i < samples_.size(); ++i)
                std::fprintf(stderr, "%zu. %s\n", i + 1, samples_[i].c_str());
    }
    std::fprintf(stderr, "Target list (total %zu).\n", targets_.size());
}

Algo::Engine* CNV::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// Takes ownership of the result and frees it even if adding throws. The counts are simply summed,
// so the order in which shards arrive does not change the totals. The columns are those of the
// reads' samples, in the order init gave them.
void CNV::merge(const ShardRecord* shard, Algo::Result* result)
{
    (void)shard;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = static_cast<Result*>(result);
    const int32_t n = numSamples();
    for (const auto& [row, counts] : r->counts)
        for (int32_t c = 0; c < n; ++c)
            countMatrix_->set(row, c, countMatrix_->get(row, c) + static_cast<double>(counts[static_cast<size_t>(c)]));
}

// Writes the counts and then stops, builds the panel or calls segments, depending on the mode.
// With both create flags set the panel is built as well as the table.
void CNV::finish()
{
    if (ctx_->mode == MODE_HELP || !countMatrix_)
        return;
    // Reads and a coverage table were both given: the table's samples become further columns, and
    // samples_ is renewed to keep names and columns in step.
    if (coverageMatrix_ && coverageFromReads_) {
        countMatrix_->appendSamples(*coverageMatrix_);
        samples_ = countMatrix_->sampleNames;
    }
    writeReadCounts(*countMatrix_, targetWeightsPath_);
    if (createCoverage_ && !createPon_)
        return;
    if (createPon_) {
        // Totals in double: no overflow on deep panels, and an empty sample
        // is named rather than turned into a column of NaN.
        for (int32_t c = 0; c < countMatrix_->nCols; ++c) {
            double total = 0;
            for (int32_t r = 0; r < countMatrix_->nRows; ++r)
                total += countMatrix_->get(r, c);
            if (total == 0)
                throw RuntimeError(name_ + ": sample " + countMatrix_->sampleNames[static_cast<size_t>(c)] +
                                   " has no reads on the targets");
            // Each sample becomes fractions of its own total, which makes samples of different
            // depth comparable: counts of 30 and 70 turn into 0.3 and 0.7.
            for (int32_t r = 0; r < countMatrix_->nRows; ++r)
                countMatrix_->set(r, c, countMatrix_->get(r, c) / total);
        }
        createPanel();
        return;
    }
    // callCopyNumber drops rows and rescales values, so it works on a copy.
    TargetWeightMatrix counts = countMatrix_->clone();
    callCopyNumber(counts);
}

// Called after each filtering step, since the filters may remove rows and columns; at least three
// samples and five targets must remain.
void CNV::checkPanelSize(const TargetWeightMatrix& m) const
{
    if (m.nCols <= 2) {
        std::fprintf(stderr, "Only %d samples left after filtering.\n", m.nCols);
        throw RuntimeError("Not enough samples left to create Panel of Normals. Exiting...\n");
    }
    if (m.nRows <= 4) {
        std::fprintf(stderr, "Only %d target probes left after filtering.\n", m.nRows);
        throw RuntimeError("Not enough target probes left to create Panel of Normals. Exiting...\n");
    }
}

// Works in two rounds. An optional first panel serves to find suspicious samples, which are taken
// out of the counts; the panel that is saved is then built from what remains.
void CNV::createPanel()
{
    TargetWeightMatrix& counts = *countMatrix_;
    // At most 20, and no more than the matrix has rows or columns.
    const int32_t qcEigenSamples = std::min({20, counts.nCols, counts.nRows});
    const std::vector<double> factors = calcTargetFactors(counts, minMedianTargetPercentile_);
    checkPanelSize(counts);
    // The panel refers to the count and log matrices it was built from.
    const auto complete = [&](PanelOfNormals& panel, TargetWeightMatrix& logNormals) {
        panel.fntControlMatrix = &counts;
        panel.logNormals = &logNormals;
        panel.targetFactors = factors;
        panel.rawTargets = targets_;
    };
    // Filtering may have dropped targets from the log matrix, so a copy of the counts is brought
    // to the same rows before it is projected onto the panel.
    const auto normalize = [&](const TargetWeightMatrix& logNormals, const PanelOfNormals& panel) {
        TargetWeightMatrix aligned = counts.clone();
        aligned.alignTargets(logNormals.targets);
        return tangentNormalize(aligned, panel);
    };
    if (!noQc_) {
        TargetWeightMatrix work = counts.clone();
        filterAndNormalize(work, maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                           truncatePercentile_);
        checkPanelSize(work);
        std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcEigenSamples);
        std::unique_ptr<PanelOfNormals> preliminary = buildPanel(work, qcEigenSamples);
        std::fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
        const TangentResult tangent = normalize(work, *preliminary);
        preliminary->targetVariances = rowVariances(tangent.tangentNormals, true);
        std::fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify "
                             "suspicious samples.\n");
        // Done before the search for suspicious samples, and the dump below also needs the
        // references filled in.
        complete(*preliminary, work);
        const std::vector<std::string> suspicious = findSuspiciousSamples(tangent);
        if (!suspicious.empty()) {
            std::fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
            for (const std::string& name : suspicious) {
                // Removal from counts is what affects the final panel; removal from work keeps the
                // QC files in line with it.
                counts.removeSample(name);
                work.removeSample(name);
            }
        }
        if (cnvDebugLevel != 0) {
            std::fprintf(stderr, "Saving QC results into %s.\n", (outputPath_ + ".QC.*").c_str());
            writeMatrixText(work, outputPath_ + ".QC.logNorm.txt", std::string(), {});
            writeMatrixText(counts, outputPath_ + ".QC.norm.txt", std::string(), {});
            writeTangentNormalization(tangent, outputPath_ + ".QC");
            preliminary->dump(outputPath_ + ".QC");
        }
        if (counts.nCols == 0)
            std::fprintf(stderr, "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
    }

    // Starts again from the reduced counts rather than from the QC matrix, so the filters are
    // applied to the samples that are left.
    TargetWeightMatrix work = counts.clone();
    filterAndNormalize(work, maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                       truncatePercentile_);
    checkPanelSize(work);
    std::unique_ptr<PanelOfNormals> panel = buildPanel(work, numEigenSamples_);
    // Prints the panel's own number of eigen-samples, not the option value that was passed in.
    std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                 panel->numEigenSamples);
    const TangentResult tangent = normalize(work, *panel);
    std::fprintf(stderr, "Calculating target variances.\n");
    panel->targetVariances = rowVariances(tangent.tangentNormals, false);
    complete(*panel, work);
    std::fprintf(stderr, "Saving panel of normals to %s.\n", outputPath_.c_str());
    if (cnvDebugLevel != 0) {
        panel->dump(outputPath_);
        writeTangentNormalization(tangent, outputPath_);
    }
    panel->save(outputPath_);
}

// Divides the sample's counts by the panel's target factors, removes the panel's shared noise by
// tangent normalisation, then segments the result, calls the segments and writes them. panel_ is
// set here because a run without one ends earlier in finish.
void CNV::callCopyNumber(TargetWeightMatrix& matrix)
{
    const PanelOfNormals& panel = *panel_;
    matrix.alignTargets(panel.logNormals->targets);
    // The factors follow the panel's count matrix, while the sample now follows its log matrix,
    // which may hold fewer targets. Rows are therefore matched by name and not by index.
    std::unordered_map<std::string, double> factorOf;
    const std::vector<Target>& factorTargets = panel.fntControlMatrix->targets;
    for (size_t i = 0; i < factorTargets.size() && i < panel.targetFactors.size(); ++i)
        factorOf.emplace(factorTargets[i].name, panel.targetFactors[i]);
    for (int32_t i = 0; i < matrix.nRows; ++i) {
        const std::string& name = matrix.targets[size_t(i)].name;
        auto it = factorOf.find(name);
        if (it == factorOf.end())
            throw RuntimeError(name_ + ": the panel of normals has no target factor for " + name);
        // A target whose panel median is 0 gives 0, as in the panel.
        const double f = it->second;
        for (int32_t j = 0; j < matrix.nCols; ++j)
            matrix.set(i, j, f == 0 ? 0.0 : matrix.get(i, j) / f);
    }
    const TangentResult tangent = tangentNormalize(matrix, panel);
    if (cnvDebugLevel != 0)
        writeReadCounts(matrix, outputPath_ + "fnt.txt");
    writeTangentNormalization(tangent, outputPath_);

    // Column by column, so sample c starts at c * rows: with 1000 targets the second sample would
    // begin at element 1000.
    const std::vector<double> ratios = tangent.tangentNormals.toColumnMajorArray();
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ctx_->reference->getContigs(contigs, names);
    std::vector<std::string> contigOrder;
    for (const Contig& c : contigs)
        contigOrder.emplace_back(c.name ? c.name : "");
    const std::vector<Probe> probes = probesOf(tangent.input.targets);
    const auto rows = size_t(tangent.tangentNormals.nRows);
    // In practice one pass, as init refuses a call with two or more samples.
    for (size_t c = 0; c < samples_.size() && c < size_t(tangent.tangentNormals.nCols); ++c) {
        Segments segments(probes, ratios.data() + c * rows);
        // Parameters and thread pool are set before the segmentation uses them; calling needs the
        // finished segments, and writing comes last. eta_ is the one value here that has no
        // command-line option.
        segments.setParameters(minTargetPerSegment_, nperm_, kmax_, nmin_, undoSplits_, alpha_, eta_, trim_,
                               undoPrune_, undoSD_);
        segments.setPool(ctx_->pool);
        segments.prepare(true, false);
        segments.segment();
        segments.callSegments(outlierCutoff_, neutralThreshold_);
        segments.writeSegments(outputPath_, samples_[c], contigOrder);
    }
}

// ---------------------------------------------------------------- Engine

CNV::Engine::Engine(AlgoContext& ctx, CNV& algo)
    : Algo::Engine(ctx, algo), numSamples_(algo.numSamples()), sampleIndex_(algo.sampleIndex()),
      targetIndex_(algo.targetIndex())
{
}

// Clears the counts and the target cursor, so that an engine used again does not carry over
// numbers from its previous work.
void CNV::Engine::init()
{
    Algo::Engine::init();
    counts_.clear();
    targetCursor_ = 0;
    haveCursor_ = false;
    cursorContig_.clear();
}

// Counts the reads of one window. Windows of a contig must come in ascending order, since the
// target cursor moves forward only and starts over just when the contig changes.
void CNV::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end;
    fetch_end_ = end;
    const CNV& algo = static_cast<const CNV&>(*algo_);
    const char* contig = ctx_->shard.contig;
    if (algo.noInputReads() || !contig || !ctx_->reads || start >= end)
        return;
    const std::vector<Target>* list = algo.contigTargets(contig);
    if (!list || list->empty()) {
        dropPassedReads(start, algo.readFlagMask());
        return;
    }
    baseBuffer_.assign(end - start, 0);
    const int64_t got = ctx_->reference->getSequence(contig, start, end, baseBuffer_.data());
    if (got < 1)
        return;
    // Reference bases are fetched here for their number alone: the window is cut to what the
    // reference has. Start 9000, end 10000 and 400 bases received give 9400.
    const uint32_t last = static_cast<uint32_t>(std::min<int64_t>(end, start + got));
    if (!haveCursor_ || cursorContig_ != contig) {
        cursorContig_ = contig;
        haveCursor_ = true;
        targetCursor_ = 0;
    }
    // A region's first window also owns reads that start before it.
    const uint32_t own = ownReadsFrom(start);
    // Targets that end at or before own cannot overlap a read counted from here on. The cursor
    // stops at the last target, so it remains a valid index even when all of them have been
    // passed.
    while (targetCursor_ + 1 < list->size() && (*list)[targetCursor_].end <= own)
        ++targetCursor_;
    // Signed 64-bit, because a target that starts before the end of the window gives a negative
    // difference, which would wrap to a huge unsigned one. With last = 5000 a target at 6500 skips
    // the window and one at 5800 does not.
    if (static_cast<int64_t>((*list)[targetCursor_].start) - last > kTargetLookAhead) {
        dropPassedReads(start, algo.readFlagMask());
        return;
    }
    reads_.clear();
    ctx_->reads->getReads(start, last, algo.readFlagMask(), reads_);
    for (Read* read : reads_) {
        // A read reaching in from the previous window was counted there, so only the window that
        // owns its start takes it. Reads without bases or without extent on the reference are
        // passed over.
        if (read->len == 0 || read->end == read->pos || read->pos < own)
            continue;
        const ReadGroup* rg = static_cast<BAMRead*>(read)->rg;
        if (!rg || !rg->sample)
            continue;
        // Reads of a sample the set-up does not know are not counted.
        auto s = sampleIndex_.find(rg->sample);
        if (s == sampleIndex_.end())
            continue;
        countRead(*read, s->second, *list);
    }
    reads_.clear();
}

// The read source frees the reads the window start has passed only while it
// hands reads out: a skipped window still asks for one base, or every read of
// a stretch without targets (a whole contig) stays cached until the next one.
void CNV::Engine::dropPassedReads(uint32_t start, uint32_t mask)
{
    reads_.clear();
    ctx_->reads->getReads(start, start + 1, mask, reads_);
    reads_.clear();
}

// Adds one for each target the read overlaps, however short the overlap. For a read 100-150 and
// targets 50-100, 120-130 and 140-200, the first gets nothing and the other two get one each.
void CNV::Engine::countRead(const Read& read, int32_t column, const std::vector<Target>& list)
{
    for (size_t i = targetCursor_; i < list.size(); ++i) {
        const Target& t = list[i];
        // Targets are sorted by start, so none of the later ones can reach the read either.
        if (t.start >= read.end)
            break;
        if (t.end < read.pos) {
            // The cursor moves past targets that lie wholly behind this read, which is correct as
            // long as reads arrive in order of position. It moves just from the front of the list,
            // so no target is jumped over.
            if (i == targetCursor_ && targetCursor_ + 1 < list.size())
                ++targetCursor_;
            continue;
        }
        // Ends are exclusive, so a target ending where the read starts shares no base with it.
        if (t.end == read.pos)
            continue;
        auto row = targetIndex_.find(t.name);
        if (row == targetIndex_.end())
            continue;
        auto& v = counts_[row->second];
        // A row gets its counters at its first read, so the result holds just the targets that
        // were hit.
        if (v.empty())
            v.assign(static_cast<size_t>(numSamples_), 0);
        ++v[static_cast<size_t>(column)];
    }
}

// Hands the counts over to the caller, who owns the result; merge frees it. A moved-from map has
// no guaranteed content, hence the clear.
Algo::Result* CNV::Engine::finish()
{
    auto* r = new Result(std::move(counts_));
    counts_.clear();
    return r;
}

// Registers the same option table that the constructor parses, so the two cannot drift apart.
REGISTER_ALGO(CNV, "CNV", "CNV", kOptions);
