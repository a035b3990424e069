/*
 * Configures a haplotype-assembling variant caller on top of Haplotyper and can run a
 * model-applying pipe next to it. Construction sets this caller's defaults, parses the command
 * line over them and then builds the pipe if an apply path is left. From there the pipe depends on
 * the order of the run: init() starts it on the path being written, merge() flushes after each
 * shard so that it has data to follow, and outputClosed() stops it. Assembly and calling
 * themselves stay in the base class; the overrides here add to its steps or replace the pair-HMM
 * set-up.
 */
#include "algo/vcall/Dravolin.h"

#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "algo/caller_option_rows.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/assembly_option_rows.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/text.h"
#include "readdata/OutputFile.h"
#include "readdata/VCFWriter.h"

namespace {

// The rows both assembling callers spell alike are in assembly_option_rows.h.
const OptionDef kOptions[] = {
    caller_options::kAnnotation,
    {"apply", 1, 0, nullptr},
    caller_options::kDbsnp,
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    caller_options::kCallConf,
    caller_options::kEmitConf,
    assembly_options::kEmitMode,
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping", OptionKind::Int},
    caller_options::kGenotypeModel,
    caller_options::kGiven,
    assembly_options::kGqBands,
    caller_options::kIndelHeterozygosity,
    // Sizes in C notation, as 0x1f; the list must keep at least one.
    {"kmer_sizes", 1, 0, nullptr, OptionKind::IntList, HCLocalAssembler::kMinKmerSize,
     HCLocalAssembler::kMaxKmerSize, nullptr, ": kmer size list ", true},
    assembly_options::kKmerMissingRate,
    caller_options::kMerge,
    assembly_options::kMaxAltAlleles,
    assembly_options::kMinBaseQual,
    assembly_options::kMinMapQual,
    // A level by name, or a model file.
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)", OptionKind::Text, 0,
     0, "NONE|HOSTILE|AGGRESSIVE|CONSERVATIVE", ": invalid PCR indel model "},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)",
     OptionKind::Int},
    assembly_options::kPhmmChunkSize,
    caller_options::kPhmmParam,
    assembly_options::kPloidy,
    assembly_options::kPruneFactor,
    {"prune_min_depth", 1, 0, nullptr, OptionKind::Int, 0},
    assembly_options::kRefconfMargin,
    caller_options::kSnpHeterozygosity,
    caller_options::kSample,
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 0)", OptionKind::Int},
    {"trim_large_insert", 1, 0, "Trim off long insertions", OptionKind::Int, 0},
    assembly_options::kTrimSoftClip,
    {"trim_str_errors", 1, 0, nullptr, OptionKind::Int, 0},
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
    // 0 or less keeps the profile's own threshold.
    {"active_thresh", 1, 0, nullptr, OptionKind::Real},
    assembly_options::kExpectDcovMK,
    assembly_options::kOutputAssembleMetric,
    assembly_options::kCleanNocallBase,
    {"min_base_qual_asm", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr, ": invalid min_base_qual_asm "},
    assembly_options::kReadFlagMask,
    assembly_options::kCoalignHap,
    {nullptr, 0, 0, nullptr},
};

// Goes into calling_flag_mask, where it sits above the 16 bits of a SAM flag and so collides with
// none of them.
constexpr uint32_t kChimericReadBit = 0x10000;
constexpr uint32_t kTrimAdaptorBit = 2;

// Follows symbolic links and accepts a directory as well as a file. Any failure of stat counts as
// absent, including a parent directory that may not be searched.
bool pathExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

// The order matters: the defaults must be in place before construct(), so that options overwrite
// them and not the reverse. The pipe comes after it because applyPath, modelPath and modelDocument
// have their final values only then. parseOptions() empties applyPath when there is nothing to
// call, which also means no pipe.
Dravolin::Dravolin(AlgoContext& ctx, int argc, char** argv) : Haplotyper(ctx, argv[0])
{
    // Where this caller's defaults differ from Haplotyper's.
    param.assemble_mode = 8;
    // Starts with no bits set, since trim_adaptor switches only its own bit and leaves the others
    // as they are.
    param.read_clip_flags = 0;
    param.assembly_min_base_qual = 6;
    param.calling_flag_mask = 0; // set after parsing, by filter_chimeric_reads and var_type
    param.log_tag = "Dravolin";
    param.trim_cover_deletions = true;
    param.annotate_excluded_reads = true;
    param.warn_long_indel = 100;
    fileOptions.insert("apply");
    keepModelDocument = true;
    construct(argc, argv, kOptions);
    if (!applyPath.empty() && ctx.mode != MODE_HELP && ctx.mode != MODE_NON_TRAVERSAL)
        modelApply = std::make_unique<ModelApplyPipe>(outputPath, applyPath, modelPath, name_, modelDocument);
    // Emptied whether or not a pipe was built, so code that runs after construction cannot count
    // on finding the document here.
    modelDocument.reset();
}

Dravolin::~Dravolin() = default;

// Works in two stages. The loop only records values, so options may come in any order; checks and
// defaults that depend on several options wait until after it. setUpRun() comes before the apply
// checks, and setUpCalling() follows once they have passed.
void Dravolin::parseOptions(OptionParser& parser, int argc, char** argv)
{
    Param& p = param;
    CallerOptions common;
    int filterChimeric = -1; // not given
    // Builds the exception and leaves the throw to the caller, so each failing branch visibly ends
    // where it stands.
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + message); };

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0 && c != 'd')
            throw fail(": unknown option");
        // The shared rows get the first try; only an option that neither helper takes reaches the
        // chain of names below.
        if (takeCallerOption(parser, common) || takeAssemblyOption(parser))
            continue;
        const std::string option = parser.row().name;
        const char* value = parser.text();
        if (option == "apply") {
            applyPath = value;
        } else if (option == "var_type") {
            // Cleared for each occurrence, so a later var_type replaces the earlier one: "snp"
            // followed by "indel" calls indels only. Within one list the bits are combined, so a
            // repeated item changes nothing. "all" counts only as the whole value; "snp,all" is
            // refused as an unknown type.
            varType = 0;
            if (strcasecmp(value, "all") == 0) {
                varType = VT_SNP | VT_INDEL | VT_BREAKEND;
                continue;
            }
            for (const std::string& item : splitString(value, ',')) {
                if (strcasecmp(item.c_str(), "snp") == 0)
                    varType |= VT_SNP;
                else if (strcasecmp(item.c_str(), "indel") == 0)
                    varType |= VT_INDEL;
                else if (strcasecmp(item.c_str(), "bnd") == 0)
                    varType |= VT_BREAKEND;
                else
                    throw fail(": unknown variant type " + item);
            }
        } else if (option == "filter_chimeric_reads") {
            filterChimeric = parser.intValue() != 0;
        } else if (option == "pcr_indel_model") {
            // A later value replaces an earlier one, a file included.
            const int level = parser.wordIndex();
            // A level name wins over a file of the same name. Clearing the path first matters
            // because setUpPairHMM() looks at it before anything else: a file left from an earlier
            // option would override the level chosen now.
            pcrIndelModelFile.clear();
            if (level >= 0)
                p.pcr_indel_model = level;
            else if (pathExists(value))
                pcrIndelModelFile = value;
            else
                parser.refuse();
        } else if (option == "prune_min_depth") {
            p.prune_min_depth = parser.intValue();
        } else if (option == "trim_adaptor") {
            // No value, or a value other than 0, switches it on.
            if (!value || parser.intValue() != 0)
                p.read_clip_flags |= kTrimAdaptorBit;
            else
                p.read_clip_flags &= ~kTrimAdaptorBit;
        } else if (option == "trim_large_insert") {
            p.trim_large_insert = parser.intValue();
        } else if (option == "trim_str_errors") {
            p.trim_str_errors = parser.intValue();
        } else if (option == "active_thresh") {
            p.active_thresh = parser.realValue();
        } else if (option == "min_base_qual_asm") {
            p.assembly_min_base_qual = parser.intValue();
        } else {
            throw fail(": unknown option");
        }
    }

    if (!setUpRun(argc, argv, common)) {
        applyPath.clear(); // no calls to apply the model to
        return;
    }
    if (!applyPath.empty()) {
        if (modelPath.empty())
            throw fail(": --apply needs a model file (--model)");
        // The applier follows the output file as it grows.
        if (outputPath == "-")
            throw fail(": --apply needs the output in a file, not on standard output");
        // A sharded run writes a partial file whose edge records the merge
        // settles by its block lines; the applied copy has neither, so its
        // pieces repeat records and cannot be merged.
        if (ctx_->mode == MODE_SHARDED)
            throw fail(": --apply cannot be used with --shard; apply the model to the merged calls");
        declareOutput(applyPath);
    }
    setUpCalling(common, true);
    // Breakend calling needs the chimeric reads unless told otherwise.
    const bool filter = filterChimeric >= 0 ? filterChimeric != 0 : !(varType & VT_BREAKEND);
    // With var_type "snp,bnd" and no filter_chimeric_reads, the breakend bit makes filter false
    // and the mask stays without 0x10000; with "snp,indel" filter is true and the bit is set. An
    // explicit value decides in either case.
    if (filter)
        p.calling_flag_mask |= kChimericReadBit;
}

// A model file bypasses the base set-up entirely, so the pair-HMM parameters from the command line
// have to be applied here as well.
void Dravolin::setUpPairHMM(const CallerOptions& common)
{
    if (pcrIndelModelFile.empty()) {
        Haplotyper::setUpPairHMM(common);
        return;
    }
    addInputFile(pcrIndelModelFile, "PCR indel model file");
    pairHMM = std::make_unique<PairHMM>(pcrIndelModelFile);
    applyPhmmParam(*pairHMM, common);
}

// The base class goes first, as the writer is examined right after it. The pipe is given the path
// that the output file reports for writing, not outputPath, because the two may differ. Output
// written in place cannot be followed and ends the run.
void Dravolin::init()
{
    Haplotyper::init();
    if (!modelApply || !writer)
        return;
    const OutputFile* file = writer->outputFile();
    if (!file || file->inPlace())
        throw RuntimeError(name_ + ": --apply needs the output in a regular file: " + outputPath);
    modelApply->start(*ctx_->pool, file->writePath());
}

// The base merge must come first: the flush can only push out records that have already reached
// the writer.
void Dravolin::merge(const ShardRecord* shard, Algo::Result* result)
{
    Haplotyper::merge(shard, result);
    // The applier follows the output file: each shard goes there as it is
    // merged, not when the writer's buffer happens to fill.
    if (modelApply && writer)
        writer->flushWritten();
}

// Stopping waits for the closed output, since ending the pipe after the last merge() could miss
// what closing still writes.
void Dravolin::outputClosed()
{
    if (modelApply)
        modelApply->stop();
}

// The caller takes ownership of the engine; no pointer to it is kept here.
Algo::Engine* Dravolin::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// The base constructor has already run, so the settings made here have the last word over its own.
Dravolin::Engine::Engine(AlgoContext& ctx, Dravolin& algo) : Haplotyper::Engine(ctx, algo)
{
    activity_.repeatAtCentre = false;
    if (active_thresh > 0)
        activity_.activeThreshold = active_thresh;
}

// Registers the same option table that the constructor hands to construct(), so both work from one
// list.
REGISTER_ALGO(Dravolin, "Dravolin", "", kOptions);
