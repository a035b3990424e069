/*
 * Tallies, window by window, the reads that keep or change the length of tandem repeats, and turns
 * the tallies into a table of insertion and deletion qualities. An engine's exec() adds its
 * windows to a private map, its finish() hands that map over as a Result, and merge() folds the
 * Result into the algorithm's own map, from which finish() writes the output. The detail file
 * works both ways: with reads it is written from the merged counts, without reads it is their
 * source.
 */
#include "algo/demo/RepeatStat.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "algo/vcall/hifihp/RepeatKey.h"
#include "algo/vcall/hifihp/TextOutput.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.txt\n\n";

const OptionDef kOptions[] = {
    // A repeat unit is at most ten bases, as in the repeat model.
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 3)", OptionKind::Int, 1, kMaxRepeatKeyUnit,
     nullptr, ": invalid max_repeat_unit_size "},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 3)", OptionKind::Int},
    // Below 1 there is no entry to file a locus in.
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)", OptionKind::Int, 1, 2147483647.0, nullptr,
     ": invalid max_repeat_count "},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 20)", OptionKind::Int},
    {"min_depth", 1, 0, "Minimum depth (default: 1)", OptionKind::Int},
    {"max_allele_frac", 1, 0, "Maximum allele fraction (default: 0.1)", OptionKind::Real},
    {"detail", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The entries follow kOptions row for row, because the parser reports the matched option as a row
// number that the constructor's switch compares with them: "detail" is row 6, as is OPT_DETAIL. An
// option added to the table at one place must be added here at the same place.
enum OptionRow {
    OPT_MAX_REPEAT_UNIT_SIZE,
    OPT_MIN_REPEAT_COUNT,
    OPT_MAX_REPEAT_COUNT,
    OPT_MIN_MAP_QUAL,
    OPT_MIN_DEPTH,
    OPT_MAX_ALLELE_FRAC,
    OPT_DETAIL,
};

// Reads that are unmapped, secondary, QC-failed or duplicates.
constexpr uint32_t kSkippedReadFlags = 0x704;

} // namespace

// ---------------------------------------------------------------- Engine

class RepeatStat::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, RepeatStat& algo) : Algo::Engine(ctx, algo), opt_(algo.options()) {}

    void exec(uint32_t start, uint32_t end) override;

    Algo::Result* finish() override
    {
        auto* result = new RepeatStat::Result;
        result->counts.swap(counts_);
        counts_.clear();
        return result;
    }

private:
    // Refers to the options inside the algorithm object, so that object must outlive the engine.
    const RepeatStatOptions& opt_;
    std::vector<char> ref_;
    std::vector<Read*> reads_;
    std::vector<RepeatSite> sites_;
    std::vector<RepeatCounts> loci_;
    // Grows over all windows this engine runs until finish() takes it; it is not cleared between
    // exec() calls.
    RepeatCountMap counts_;
};

void RepeatStat::Engine::exec(uint32_t start, uint32_t end)
{
    // Set ahead of the early returns, so that a skipped window leaves the same values as a counted
    // one.
    fetch_start_ = end;
    fetch_end_ = end;
    if (!ctx_->reads || !ctx_->reference)
        return;
    // With the defaults the length passed on is 3 * 100 = 300 bases. The product is formed in 64
    // bits because the largest settings, 10 * 2147483647, do not fit in 32.
    const uint32_t d = static_cast<uint32_t>(opt_.maxUnit);
    uint32_t refStart, valid;
    if (!readRepeatReference(*ctx_, start, end, d, uint64_t{d} * opt_.maxCount, ref_, refStart, valid))
        return;

    reads_.clear();
    ctx_->reads->getReads(start, end, kSkippedReadFlags, reads_);
    if (reads_.empty())
        return;
    // The order matters: the sites found here select what the reads are counted against, and
    // filing needs both lists, which share the slot numbering relative to start.
    findRepeatStarts(ref_.data(), refStart, valid, start, end, opt_, sites_);
    countRepeatReads(reads_, sites_, start, opt_, loci_);
    fileRepeatCounts(ref_.data(), refStart, sites_, loci_, opt_, counts_);
    reads_.clear();
}

// ---------------------------------------------------------------- RepeatStat

RepeatStat::RepeatStat(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;

    // parse() fills in the row for long options and returns 0 for them; another return value is
    // rejected before row is used.
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option");
        switch (row) {
        case OPT_MAX_REPEAT_UNIT_SIZE:
            opt_.maxUnit = parser.intValue();
            break;
        case OPT_MIN_REPEAT_COUNT:
            opt_.minCount = parser.intValue();
            break;
        case OPT_MAX_REPEAT_COUNT:
            // The table limits this option to 1 and above, so the cast to unsigned cannot wrap.
            opt_.maxCount = static_cast<uint32_t>(parser.intValue());
            break;
        case OPT_MIN_MAP_QUAL:
            opt_.minMapQual = parser.intValue();
            break;
        case OPT_MIN_DEPTH:
            opt_.minDepth = static_cast<uint32_t>(parser.intValue());
            break;
        case OPT_MAX_ALLELE_FRAC:
            opt_.maxAlleleFrac = parser.realValue();
            break;
        case OPT_DETAIL:
            detail_ = optarg;
            break;
        default:
            throw InvalidArgument(name_ + ": invalid option");
        }
    }
    // After the option loop optind stands at the first argument that is not an option; exactly
    // one, the output path, may remain.
    const int positional = argc - optind;
    if (positional < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (positional > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output_ = argv[optind];
    if (!ctx.reads && detail_.empty())
        throw InvalidArgument(name_ + ": missing bam input");
    declareOutput(output_);
    // The same path is declared as an output when reads will fill it, and as an input when it
    // replaces them.
    if (!detail_.empty()) {
        if (ctx.reads)
            declareOutput(detail_);
        else if (ctx.files)
            ctx.files->addInput(detail_, "detail file");
    }
}

RepeatStat::~RepeatStat() = default;

void RepeatStat::init()
{
    addMode(MODE_NON_TRAVERSAL);
    Algo::init();
}

Algo::Engine* RepeatStat::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void RepeatStat::merge(const ShardRecord*, Algo::Result* result)
{
    // Takes ownership of the result: the counts are added first, then the object is deleted. A
    // null pointer passes through both steps without effect.
    if (auto* r = dynamic_cast<RepeatStat::Result*>(result))
        mergeRepeatCounts(counts_, r->counts);
    delete result;
}

void RepeatStat::finish()
{
    // The constructor returns early for a help request, before output_ gets a path, so there is
    // nothing to open here.
    if (ctx_->mode == MODE_HELP)
        return;
    if (!detail_.empty()) {
        if (ctx_->reads) {
            TextOutput detail(detail_, name_, "detail file");
            writeRepeatCountDetail(detail.file(), counts_);
            detail.commit(name_);
        } else {
            FILE* in = std::fopen(detail_.c_str(), "r");
            if (!in)
                throw RuntimeError(name_ + ": Failed open detail file " + detail_ + ": " + std::strerror(errno));
            readRepeatCountDetail(in, opt_.maxCount, name_, counts_);
            const bool failed = std::ferror(in) != 0;
            // errno is saved before fclose() can overwrite it; if it is zero, the message falls
            // back to EIO.
            const int error = errno;
            std::fclose(in);
            if (failed)
                throw RuntimeError(name_ + ": Failed to read detail file " + detail_ + ": " +
                                   std::strerror(error ? error : EIO));
        }
    }
    TextOutput output(output_, name_, "output file");
    writeRepeatStatistics(output.file(), counts_);
    output.commit(name_);
}

REGISTER_ALGO(RepeatStat, "RepeatStat", "", kOptions);
