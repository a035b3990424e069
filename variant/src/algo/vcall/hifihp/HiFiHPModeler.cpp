/*
 * Runs the repeat-model algorithm from the command line to the written model. The constructor
 * parses and checks the options, init() opens the known sites, and each engine then copies them
 * and gathers histograms of repeat counts window by window. An engine's finish() hands its
 * histograms over in a Result, which merge() adds to the algorithm's own and deletes. The final
 * finish() writes the optional detail file and then the fitted model. In help mode init() and
 * finish() return early, as the constructor may have stopped before any option was read.
 */
#include "algo/vcall/hifihp/HiFiHPModeler.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/vcall/hifihp/RepeatFit.h"
#include "algo/vcall/hifihp/TextOutput.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/GenomeIndex.h"
#include "readdata/OutputFile.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] repeat_model.txt\n\n";

// The rows must stay in the order of OptionRow, since the parser reports an option by its row and
// the constructor switches on that number. The numeric bounds stand here, so the switch can take
// the parsed values as they are. The null row ends the table.
const OptionDef kOptions[] = {
    {"detail", 1, 0, nullptr},
    // A repeat key holds ten unit bases.
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)", OptionKind::Int, 1,
     kMaxRepeatKeyUnit, nullptr, ": invalid max_repeat_unit_size "},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)", OptionKind::Int, 3, 2147483647.0, nullptr,
     ": invalid min_repeat_count "},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)", OptionKind::Int, 3, 2147483647.0, nullptr,
     ": invalid max_repeat_count "},
    {"min_map_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr, ": invalid min_map_qual "},
    {"min_decay", 1, 0, nullptr, OptionKind::Real, 1.0, 1.7976931348623157e308, nullptr, ": invalid min_decay "},
    {"min_group_count", 1, 0, nullptr, OptionKind::Int, 0, 2147483647.0, nullptr, ": invalid min_group_count "},
    {"phased", 2, 0, nullptr, OptionKind::Int, 0, 1, nullptr, ": invalid phased "},
    {"read_flag_mask", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {nullptr, 0, 0, nullptr},
};

// Row numbers of kOptions. An option added to the table needs its entry at the same place here, or
// later options would be stored in the wrong fields.
enum OptionRow {
    OPT_DETAIL,
    OPT_MAX_REPEAT_UNIT_SIZE,
    OPT_MIN_REPEAT_COUNT,
    OPT_MAX_REPEAT_COUNT,
    OPT_MIN_MAP_QUAL,
    OPT_MIN_DECAY,
    OPT_MIN_GROUP_COUNT,
    OPT_PHASED,
    OPT_READ_FLAG_MASK,
    OPT_KNOWN_SITES,
};

} // namespace

// ---------------------------------------------------------------- Engine

class HiFiHPModeler::Engine : public Algo::Engine {
public:
    // The known sites are copied because each engine sets its own contig on them. init() of the
    // algorithm must have opened them before the engine is created.
    Engine(AlgoContext& ctx, HiFiHPModeler& algo) : Algo::Engine(ctx, algo), scan_(algo.options())
    {
        for (const auto& k : algo.knownSites_)
            knownSites_.push_back(std::make_unique<VCFCache>(*k));
    }

    void init() override
    {
        Algo::Engine::init();
        // Reads that start past a window still count the errors of a
        // repeat that reaches beyond it.
        const uint64_t ahead = uint64_t{fetch_end_} + modeler().options().lookAhead() + 1;
        // Capped in 64-bit arithmetic, so the widened end cannot wrap to a small position.
        fetch_end_ = static_cast<uint32_t>(std::min<uint64_t>(ahead, UINT32_MAX));
        for (const auto& k : knownSites_)
            k->setContig(ctx_->shard.contig);
    }

    void exec(uint32_t start, uint32_t end) override;

    Algo::Result* finish() override
    {
        // The result owns the histograms after the swap and leaves this engine empty for its next
        // shard. merge() deletes the result.
        auto* result = new HiFiHPModeler::Result;
        result->histograms.swap(histograms_);
        histograms_.clear();
        return result;
    }

private:
    // The cast holds because the constructor accepts only a HiFiHPModeler as its algorithm.
    HiFiHPModeler& modeler() const { return static_cast<HiFiHPModeler&>(*algo_); }

    RepeatScan scan_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    std::vector<char> ref_;
    std::vector<Read*> reads_;
    std::vector<uint32_t> blocked_;
    std::vector<const VCFCache::Event*> events_;
    RepeatHistograms histograms_;
};

// Adds the window's repeats to histograms_, which keeps growing over the windows until finish()
// takes it. A window without usable reference or without reads adds nothing.
void HiFiHPModeler::Engine::exec(uint32_t start, uint32_t end)
{
    // The next window needs no read that ends before it.
    fetch_start_ = end;
    const RepeatScanOptions& opt = modeler().options();
    // A negative length becomes 0 before the unsigned conversion, which would otherwise turn it
    // into a huge one.
    const uint64_t contigLength = static_cast<uint64_t>(std::max<int64_t>(ctx_->current_contig->length, 0));
    uint32_t refStart, valid;
    if (!readRepeatReference(*ctx_, start, end, static_cast<uint32_t>(opt.maxUnit), opt.lookAhead(), ref_, refStart,
                             valid))
        return;

    reads_.clear();
    // Reaches to valid, past the window's end, so that reads starting behind the window are seen
    // for repeats that extend there.
    ctx_->reads->getReads(start, valid, modeler().readFlagMask(), reads_);
    if (reads_.empty())
        return;

    blocked_.clear();
    // Collects the anchors in the window that known sites rule out. The scan receives them, so
    // real variants there are not learned as read errors.
    knownSiteAnchors(knownSites_, start, end, events_, blocked_);
    scan_.run(ref_.data(), refStart, valid, static_cast<uint32_t>(std::min<uint64_t>(contigLength, UINT32_MAX)), start,
              end, blocked_, reads_, histograms_);
    reads_.clear();
}

// ---------------------------------------------------------------- HiFiHPModeler

HiFiHPModeler::HiFiHPModeler(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Returns before the required arguments are checked, so help can be shown without an output
    // file, a reference or reads.
    if (printHelp(parser, kUsage))
        return;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // Long options without a short form return 0 and known_sites returns 'k'. In both cases
        // row tells which option it was.
        if (c != 0 && c != 'k')
            throw InvalidArgument(name_ + ": invalid option");
        switch (row) {
        case OPT_DETAIL:
            detail_ = optarg;
            break;
        case OPT_MAX_REPEAT_UNIT_SIZE:
            opt_.maxUnit = parser.intValue();
            break;
        case OPT_MIN_REPEAT_COUNT:
            opt_.minCount = static_cast<uint32_t>(parser.intValue());
            break;
        case OPT_MAX_REPEAT_COUNT:
            opt_.maxCount = static_cast<uint32_t>(parser.intValue());
            break;
        case OPT_MIN_MAP_QUAL:
            opt_.minMapQual = parser.intValue();
            break;
        case OPT_MIN_DECAY:
            opt_.minDecay = parser.realValue();
            break;
        case OPT_MIN_GROUP_COUNT:
            minGroupCount_ = parser.intValue();
            break;
        case OPT_PHASED:
            // The value is optional: a bare --phased turns phasing on, and --phased=0 turns it
            // off.
            opt_.phased = !parser.text() || parser.intValue() != 0;
            break;
        case OPT_READ_FLAG_MASK:
            // The current mask goes in along with the fixed bits, so a repeated option starts from
            // the result of the one before.
            readFlagMask_ = parseReadFlagMask(readFlagMask_, optarg, kFixedReadFlagBits);
            break;
        case OPT_KNOWN_SITES:
            // May be given several times; each use adds another file.
            knownSitePaths_.push_back(optarg);
            break;
        default:
            throw InvalidArgument(name_ + ": invalid option");
        }
    }
    // After parsing, optind is the index of the first argument that is not an option. Exactly one
    // must remain, the model path.
    const int positional = argc - optind;
    if (positional < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (positional > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output_ = argv[optind];
    // Checked only after all options are read, since the two limits can come in either order and
    // either may keep its default. A minimum of 120 with the default maximum of 100 stops here.
    if (opt_.maxCount < opt_.minCount)
        throw InvalidArgument(name_ + ": max_repeat_count smaller than min_repeat_count (" +
                              std::to_string(opt_.maxCount) + " < " + std::to_string(opt_.minCount) + ")");
    // The reference is tested first, so one message can name both inputs when both are absent.
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? ERRMSG_FORMAT("%s: Missing reference", name_.c_str())
                                        : ERRMSG_FORMAT("%s: Missing reference and bam input", name_.c_str()));
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    declareOutput(output_);
    // The detail file is optional; an empty path means that none is written.
    if (!detail_.empty())
        declareOutput(detail_);
    if (ctx.files)
        for (const std::string& path : knownSitePaths_)
            ctx.files->addInput(path, "known sites");
}

HiFiHPModeler::~HiFiHPModeler() = default;

void HiFiHPModeler::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    // The caches opened here are the ones the engines copy. Opening them takes the reference and
    // the algorithm's name as well as the path.
    for (const std::string& path : knownSitePaths_)
        knownSites_.push_back(openCheckedVcf(ctx_->reference, path, name_));
}

Algo::Engine* HiFiHPModeler::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void HiFiHPModeler::merge(const ShardRecord*, Algo::Result* result)
{
    // The histograms are merged only from a result of this class, but the result is deleted
    // whatever its type, because ownership ends here.
    if (auto* r = dynamic_cast<HiFiHPModeler::Result*>(result))
        mergeRepeatHistograms(histograms_, r->histograms);
    delete result;
}

void HiFiHPModeler::finish()
{
    if (ctx_->mode == MODE_HELP)
        return;
    // The detail file is whole before the model is written.
    if (!detail_.empty()) {
        TextOutput detail(detail_, name_, "detail file");
        writeRepeatDetail(detail.file(), histograms_);
        detail.commit(name_);
    }
    // The model is fitted from the merged histograms of all shards, so this must wait until the
    // last merge() is done.
    TextOutput model(output_, name_, "output file");
    writeRepeatModel(model.file(), histograms_, opt_.minDecay, minGroupCount_);
    model.commit(name_);
}

// Makes the algorithm selectable as RepeatModel and registers the same option table that the
// constructor parses.
REGISTER_ALGO(HiFiHPModeler, "RepeatModel", "", kOptions);
