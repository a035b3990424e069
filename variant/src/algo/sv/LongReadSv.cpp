/*
 * Drives structural variant calling from long reads through up to three stages. The constructor
 * reads the options, checks that the chosen stage has the file names it needs, and registers
 * inputs and outputs. Engines then turn the reads of their windows into alignments, merge gathers
 * these in the algo's one list, and finish runs collect, buildCandidates and call as the stage
 * asks. Stage -1 runs all three in one process; stages 1 and 2 take no reads, so their engines
 * return at once.
 */
#include "algo/sv/LongReadSv.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/input_samples.h"
#include "algo/sv/SvCluster.h"
#include "algo/sv/SvStageFiles.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// The order of rows is fixed by OptionRow below: the constructor switches on the row number the
// parser hands back.
const OptionDef kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)", OptionKind::Int, 0, 255, nullptr,
     ": svcollect: invalid min_map_qual "},
    {"read_flag_mask", 1, 0, nullptr},
    {"min_sv_size", 1, 0, "Minimum sv size (default: 25)", OptionKind::Int},
    {"max_sv_size", 1, 0, nullptr, OptionKind::Int},
    {"max_bnd_off_dist", 1, 0, nullptr, OptionKind::Int},
    {"min_bridge", 1, 0, nullptr, OptionKind::Int},
    {"min_sv_cluster", 1, 0, nullptr, OptionKind::Int},
    {"stage", 1, 0, nullptr, OptionKind::Int},
    {"debug", 1, 0, nullptr, OptionKind::Int},
    {"candidate", 1, 0, nullptr},
    {"signature", 1, 0, nullptr},
    {"min_dp", 1, 0, "Minimum depth (default: 2)", OptionKind::Int},
    {"min_af", 1, 0, "Minimum af (default 0.15)", OptionKind::Real},
    {"max_var_size_bndf", 1, 0, nullptr, OptionKind::Int},
    {"max_depth", 1, 0, nullptr, OptionKind::Int},
    {"indel_ignore_bnd", 1, 0, nullptr, OptionKind::Int},
    {"bam_output", 1, 0, nullptr},
    {"ignore_bnd", 1, 0, nullptr, OptionKind::Int},
    {"group_shard_size", 1, 0, nullptr, OptionKind::Int},
    {"bnd_vcf", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Counts from 0 in step with kOptions, from OPT_MIN_MAP_QUAL at 0 to OPT_BND_VCF at 19. A row
// added to one list alone would make the later options set the wrong parameters.
enum OptionRow {
    OPT_MIN_MAP_QUAL,
    OPT_READ_FLAG_MASK,
    OPT_MIN_SV_SIZE,
    OPT_MAX_SV_SIZE,
    OPT_MAX_BND_OFF_DIST,
    OPT_MIN_BRIDGE,
    OPT_MIN_SV_CLUSTER,
    OPT_STAGE,
    OPT_DEBUG,
    OPT_CANDIDATE,
    OPT_SIGNATURE,
    OPT_MIN_DP,
    OPT_MIN_AF,
    OPT_MAX_VAR_SIZE_BNDF,
    OPT_MAX_DEPTH,
    OPT_INDEL_IGNORE_BND,
    OPT_BAM_OUTPUT,
    OPT_IGNORE_BND,
    OPT_GROUP_SHARD_SIZE,
    OPT_BND_VCF,
};

} // namespace

// ---------------------------------------------------------------- Engine

void LongReadSV::Engine::exec(uint32_t start, uint32_t end)
{
    // No window needs the reads again; stages 1 and 2 take none.
    fetch_start_ = end;
    // Stages -1 and 0 pass this test, as both begin with collecting reads.
    if (stage > 0)
        return;
    if (!ctx_->reads || !ctx_->current_contig)
        return;
    // The contig number is looked up again only when the name changes, since successive windows
    // often share a contig. A name not in contigIndex gives -1, and the window is then left
    // without fetching reads.
    if (!ctx_->current_contig->name || contigName_ != ctx_->current_contig->name) {
        contigName_ = ctx_->current_contig->name ? ctx_->current_contig->name : "";
        const auto& names = static_cast<LongReadSV&>(*algo_).contigIndex;
        const auto it = names.find(contigName_);
        tid_ = it == names.end() ? -1 : it->second;
    }
    if (tid_ < 0)
        return;
    reads_.clear();
    ctx_->reads->getReads(start, end, read_flag_mask, reads_);
    // Reads that overlap the window but start outside [from, end) are dropped. A read starting
    // exactly at end is left out here too, as end is exclusive.
    const uint32_t from = ownReadsFrom(start);
    for (Read* read : reads_) {
        if (read->mapq < min_map_qual || read->pos < from || read->pos >= end)
            continue;
        int32_t lead = 0, trail = 0;
        read->hardClipLengths(lead, trail);
        // One hard-clipped read ends the run with an exception. The test follows the filters
        // above, so a read of too low mapping quality does not trigger it.
        if (lead > 0 || trail > 0)
            throw InvalidArgument(algo_->name() + ": can't support read with hardclip");
        SvReadAlignment aln;
        // Reads that give no aligned block are left out and the loop goes on.
        if (parseAlignment(*this, tid_, *read, aln))
            alignments_.push_back(std::move(aln));
    }
    reads_.clear();
}

// Swapping hands the gathered alignments over without copying them and leaves the engine's list
// empty. The result is allocated here and deleted by LongReadSV::merge.
Algo::Result* LongReadSV::Engine::finish()
{
    auto* result = new LongReadSV::Result;
    result->alignments.swap(alignments_);
    alignments_.clear();
    return result;
}

// ---------------------------------------------------------------- LongReadSV

LongReadSV::LongReadSV(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    header.addRunLine(name_, algoCommandLine(argc, argv));
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // After help nothing is parsed, checked or declared, so finish must test for MODE_HELP before
    // it uses the parameters.
    if (printHelp(parser, kUsage))
        return;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // The options here have long names only; they come back as 0 with their number in row.
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        switch (row) {
        case OPT_MIN_MAP_QUAL:
            param.min_map_qual = parser.intValue();
            break;
        case OPT_READ_FLAG_MASK:
            // The current mask goes in along with the fixed flags, so the new mask is worked out
            // from both and the given text.
            param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, optarg, param.read_flag_fixed);
            break;
        case OPT_MIN_SV_SIZE:
            param.min_sv_size = parser.intValue();
            break;
        case OPT_MAX_SV_SIZE:
            param.max_sv_size = parser.intValue();
            break;
        case OPT_MAX_BND_OFF_DIST:
            param.max_bnd_off_dist = parser.intValue();
            break;
        case OPT_MIN_BRIDGE:
            param.min_bridge = parser.intValue();
            break;
        case OPT_MIN_SV_CLUSTER:
            param.min_sv_cluster = parser.intValue();
            break;
        case OPT_STAGE:
            param.stage = parser.intValue();
            break;
        case OPT_DEBUG:
            param.debug = parser.intValue();
            break;
        case OPT_CANDIDATE:
            candidate = optarg;
            break;
        case OPT_SIGNATURE:
            signature = optarg;
            break;
        case OPT_MIN_DP:
            param.min_dp = parser.intValue();
            break;
        case OPT_MIN_AF:
            param.min_af = parser.realValue();
            break;
        case OPT_MAX_VAR_SIZE_BNDF:
            param.max_var_size_bndf = parser.intValue();
            break;
        case OPT_MAX_DEPTH:
            param.max_depth = parser.intValue();
            break;
        case OPT_INDEL_IGNORE_BND:
            param.indel_ignore_bnd = parser.intValue() != 0;
            break;
        case OPT_BAM_OUTPUT:
            bam_output = optarg;
            break;
        case OPT_IGNORE_BND:
            param.ignore_bnd = parser.intValue() != 0;
            break;
        case OPT_GROUP_SHARD_SIZE:
            param.group_shard_size = parser.intValue();
            break;
        case OPT_BND_VCF:
            bnd_vcf = optarg;
            break;
        default:
            throw InvalidArgument(name_ + ": unknown option");
        }
    }
    // getopt's optind now points past the options. The output name is required at every stage,
    // even for 0 and 1, which do not declare it as an output.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    output = argv[optind];

    const int stage = param.stage;
    if (stage < -1 || stage > 2)
        throw InvalidArgument(name_ + ": invaid stage");
    // All stages in one run with debug on also write the two stage files.
    const bool writeStageFiles = stage == -1 && param.debug != 0;
    // Stage 0 needs signature, stage 2 needs candidate and stage 1 needs both. Stage -1 needs
    // neither, unless debug is on, when it needs both.
    if (((stage == 0 || stage == 1 || writeStageFiles) && signature.empty()) ||
        ((stage == 1 || stage == 2 || writeStageFiles) && candidate.empty()))
        throw InvalidArgument(name_ + ": missing candidate file");
    requireReferenceAndReads();
    // Must be done before engines run, because exec finds its contig number in contigIndex.
    ctx.reference->getContigs(contigs, contigIndex);

    if (stage == 0 || writeStageFiles) {
        declareOutput(signature);
        declareOutput(signature + ".align");
    }
    if (stage == 1 || writeStageFiles)
        declareOutput(candidate);
    if (stage == -1 || stage == 2) {
        declareOutput(output);
        if (!bam_output.empty()) {
            declareOutput(bam_output);
            declareOutput(bam_output + ".bai");
        }
        // The check above ensures that candidate is not empty in either case, so the name is never
        // a bare ".call".
        if (stage == 2 || param.debug != 0)
            declareOutput(candidate + ".call");
        // The records carry one sample column.
        if (inputSampleNames(ctx).size() > 1)
            throw InvalidArgument(name_ + ": calling takes the reads of one sample only");
    }
    // Only stages run on their own take a signature or candidate file as input; with stage -1 the
    // data passes from stage to stage in memory.
    if (ctx.files) {
        if (stage == 1)
            ctx.files->addInput(signature, "signature file");
        if (stage == 2)
            ctx.files->addInput(candidate, "candidate file");
        if ((stage == -1 || stage == 2) && !bnd_vcf.empty())
            ctx.files->addInput(bnd_vcf, "breakend VCF");
    }
}

LongReadSV::~LongReadSV() = default;

Algo::Engine* LongReadSV::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// Takes ownership of result and deletes it in every case. The alignments are moved to the end of
// the shared list, so their order follows the order of the merge calls.
void LongReadSV::merge(const ShardRecord*, Algo::Result* result)
{
    if (auto* r = dynamic_cast<LongReadSV::Result*>(result)) {
        for (SvReadAlignment& aln : r->alignments)
            alignments.push_back(std::move(aln));
    }
    delete result;
}

void LongReadSV::finish()
{
    if (ctx_->mode == MODE_HELP)
        return;
    const int stage = param.stage;
    // The order matters, as the stages hand their data on through the algo's members: collect
    // turns alignments into signatures, which buildCandidates clusters into the candidates that
    // call uses.
    if (stage == -1 || stage == 0)
        collect(*this);
    if (stage == -1 || stage == 1)
        buildCandidates();
    if (stage == -1 || stage == 2)
        call();
}

REGISTER_ALGO(LongReadSV, "LongReadSV", "LongReadSV", kOptions);
