/*
 * Runs a set of read metrics over windows of reads and writes their tables to one text file.
 * parseCommandLine checks the arguments and opens the output, and addFactory registers the
 * metrics. Each engine builds its own set from the factories, feeds it reads window by window and
 * gives it up in a Result, which mergeResult folds into the algo's set by index. finish prints the
 * merged tables and commits the file. Factory order ties the sets together, so no factory may be
 * added once engines are set up.
 */
#include "algo/metrics/MultiLevelMetrics.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/describe_range.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "base/text.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"

namespace {

const char kNoCoor[] = "NO_COOR";

// Whether the row takes value once widened: whole numbers to 64 bits.
bool takes(OptionDef row, const char* value)
{
    if (row.kind == OptionKind::Int)
        row.kind = OptionKind::Int64;
    try {
        checkOptionValue(std::string(), row, value);
        return true;
    } catch (const InvalidArgument&) {
        return false;
    }
}

// Expects a value already refused, lifts one bound at a time and tries again. For a range of 1 to
// 10, 0 passes once the minimum is gone, 11 once the maximum is gone, and abc passes neither way,
// so it is malformed.
OptionRefused whyRefused(const OptionDef& row, const char* value)
{
    constexpr double kNone = std::numeric_limits<double>::max();
    OptionDef open = row;
    open.min = -kNone;
    if (takes(open, value))
        return OptionRefused::BelowMin;
    open = row;
    open.max = kNone;
    if (takes(open, value))
        return OptionRefused::AboveMax;
    return OptionRefused::Malformed;
}

} // namespace

void refuseOptionValue(const std::string& algo, const OptionDef& row, const char* value, OptionRefused why)
{
    if (why == OptionRefused::Malformed)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Invalid %s value %s.\n", algo.c_str(), row.name, value));
    const std::string bounds = row.kind == OptionKind::Real
                                   ? describeRange(row.min, row.max)
                                   : describeRange(static_cast<int32_t>(row.min), static_cast<int32_t>(row.max));
    throw InvalidArgument(
        ERRMSG_FORMAT("%s: %s value %s is %s.\n", algo.c_str(), row.name, value, bounds.c_str()));
}

int parseMetricsOption(OptionParser& parser, int argc, char** argv, int* row,
                       const OptionRefusal& refusal)
{
    try {
        return parser.parse(argc, argv, row);
    } catch (const InvalidArgument&) {
        // The parser still holds the refused row and value.
        if (refusal && parser.text())
            refusal(parser.row(), parser.text(), whyRefused(parser.row(), parser.text()));
        // Reached when no refusal handler is set, the parser holds no value, or the handler
        // returned without throwing.
        throw;
    }
}

// index is the first argument left after the options, and exactly one must remain. The result
// points into argv.
const char* metricsOutputArgument(const AlgoContext& ctx, const std::string& algo, int argc,
                                  char** argv, int index)
{
    if (index >= argc)
        throw InvalidArgument(algo + ": missing output file");
    if (argc - index > 1)
        throw InvalidArgument(algo + ": extra argument after output");
    if (!ctx.reference) {
        if (ctx.reads)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", algo.c_str()));
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference and bam input", algo.c_str()));
    }
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", algo.c_str()));
    return argv[index];
}

// ---------------------------------------------------------------- ReadMetricsAlgo

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext& ctx, const char* name) : Algo(ctx, name) {}

// A run that did not reach finish leaves no table behind: the output file
// removes its temporary.
ReadMetricsAlgo::~ReadMetricsAlgo() = default;

std::string ReadMetricsAlgo::headerLine(const std::string& driver, int argc, char* const* argv,
                                        bool quoteEmpty)
{
    std::string line = "#QuorvaneCommandLine: " + driver + " --algo";
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        line += quoteEmpty && !*argv[i] ? std::string("''") : redactCredentials(argv[i]);
    }
    // One comment line, whatever the paths on the command line hold.
    return escapeLineBreaks(line, false);
}

bool ReadMetricsAlgo::trueOrFalse(const char* option, const char* value) const
{
    if (value && std::strcmp(value, "true") == 0)
        return true;
    if (value && std::strcmp(value, "false") == 0)
        return false;
    throw InvalidArgument(name_ + ": set true or false for argument " + option);
}

bool ReadMetricsAlgo::parseCommandLine(int argc, char** argv, const char* usage,
                                       const OptionDef* options, const OptionHandler& handler,
                                       const std::function<void()>& beforeOpen)
{
    OptionParser parser;
    parser.setOwner(name_);
    if (options)
        parser.addOptions(options);
    if (printHelp(parser, usage))
        return false;

    // Before parsing: the scanner permutes argv.
    const std::string header = headerLine(ctx_->cmdline, argc, argv, quoteEmptyArguments_);
    int row = -1;
    int c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, optionRefusal_)) != -1) {
        if (!handler)
            throw InvalidArgument(name_ + ": unknown option");
        handler(c, row, parser);
    }
    // optind is getopt's global and marks the output argument only once the loop above has run to
    // its end.
    const char* output = metricsOutputArgument(*ctx_, name_, argc, argv, optind);
    // Runs once the arguments are accepted but before the output is opened, so a throw here leaves
    // no file behind.
    if (beforeOpen)
        beforeOpen();
    outputPath_ = output;
    openOutput(header);
    // A table is a file: "-" names one in the working directory.
    declareOutput(out_.target());
    return true;
}

void ReadMetricsAlgo::openOutput(const std::string& header)
{
    // Messages name the argument as given.
    try {
        out_.open(outputPath_, name_);
    } catch (const InvalidArgument& e) {
        if (!nameInOpenError_)
            throw;
        throw InvalidArgument(name_ + ": " + e.what());
    }
    std::fprintf(out_.file(), "%s\n", header.c_str());
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory)
{
    // The metric at each index comes from the factory at the same index; mergeResult and the cast
    // in a metric's merge rely on it.
    metrics_.emplace_back(factory->create());
    factories_.push_back(std::move(factory));
}

Algo::Engine* ReadMetricsAlgo::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void ReadMetricsAlgo::merge(const ShardRecord*, Algo::Result* result)
{
    mergeResult(result);
}

// Takes ownership of result; a null one adds nothing.
void ReadMetricsAlgo::mergeResult(Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    VASSERT(r->metrics.size() == metrics_.size());
    for (size_t i = 0; i < metrics_.size(); ++i)
        metrics_[i]->merge(*r->metrics[i]);
}

// Both counts are checked before the first line is printed. Each table is its title, its lines and
// an empty line.
void ReadMetricsAlgo::writeTables(ReadMetrics& m)
{
    m.finalize();
    const int nType = m.getNumTypes();
    std::vector<std::string> titles;
    m.getTitles(titles);
    if (titles.size() != static_cast<size_t>(nType))
        throw RuntimeError("titles.size() != nType");
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    if (lines.size() != static_cast<size_t>(nType))
        throw RuntimeError("lines.size() != nType");
    FILE* f = out_.file();
    for (int t = 0; t < nType; ++t) {
        std::fputs(titles[t].c_str(), f);
        std::fputc('\n', f);
        for (const std::string& line : lines[t]) {
            std::fputs(line.c_str(), f);
            std::fputc('\n', f);
        }
        std::fputc('\n', f);
    }
}

void ReadMetricsAlgo::finish()
{
    if (out_.isOpen())
        for (auto& m : metrics_)
            writeTables(*m);
    // Does nothing after a help run, where no file was opened.
    out_.close();
    // Metrics go before their factories, since a metric may point into its factory's settings, as
    // MeanQualityByCycleMetric does.
    metrics_.clear();
    factories_.clear();
}

// ---------------------------------------------------------------- Engine

ReadMetricsAlgo::Engine::Engine(AlgoContext& ctx, ReadMetricsAlgo& algo) : Algo::Engine(ctx, algo) {}

void ReadMetricsAlgo::Engine::init()
{
    if (ctx_->mode == MODE_HELP)
        return;
    Algo::Engine::init();
    const auto& factories = metricsAlgo().factories();
    metrics_.clear();
    metrics_.reserve(factories.size());
    for (const auto& f : factories)
        metrics_.emplace_back(f->create());
}

void ReadMetricsAlgo::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end; // nothing before the window end is needed again
    if (!ctx_->reads)
        return;
    // Each read once: in the window holding its start, or in a region's
    // first window for the reads that start before it.
    const uint32_t own = ownReadsFrom(start);
    list_.clear();
    ctx_->reads->getReads(start, end, metricsAlgo().readMask(), list_);

    // Pairing sees the full list, before reads that start below own are dropped, so a kept read
    // can still find a mate that is not kept.
    unpaired_ = list_;
    pairs_.clear();
    pairOverlappingMates(unpaired_, pairs_);
    mates_.clear();
    for (const auto& [a, b] : pairs_) {
        mates_.emplace_back(a, b);
        mates_.emplace_back(b, a);
    }
    // Ordered by read pointer for the binary search in mateOf; each pair was entered both ways
    // round, so either mate can be looked up.
    std::sort(mates_.begin(), mates_.end());

    uint32_t lowBound = UINT32_MAX;
    uint32_t maxEnd = 0;
    size_t kept = 0;
    for (Read* r : list_) {
        // Moves the kept reads to the front in place. With own 100 and reads at 90, 120 and 150,
        // two are kept and lowBound is 120; maxEnd follows the furthest read end, which may pass
        // the window end.
        if (r->pos < own)
            continue;
        list_[kept++] = r;
        lowBound = std::min(lowBound, r->pos);
        maxEnd = std::max(maxEnd, r->end);
    }
    list_.resize(kept);
    // The reference is wanted from the first read kept on: a region's first
    // window may own reads from far back, but holds none before that read.
    if (kept)
        processReads(list_, lowBound, end, maxEnd);
    mates_.clear();
}

void ReadMetricsAlgo::Engine::exec_no_coor()
{
    if (!ctx_->reads)
        return;
    list_.clear();
    ctx_->reads->getAllReads(metricsAlgo().readMask(), list_);
    // Mates of an earlier window must not be looked up for these reads. The range 0 to 1 merely
    // passes the length test in processReads and gives a reference of one zero byte when the
    // contig is NO_COOR.
    mates_.clear();
    processReads(list_, 0, 1, 1);
}

// Needs mates_ sorted; null when the read has no overlapping mate.
Read* ReadMetricsAlgo::Engine::mateOf(Read* read) const
{
    auto it = std::lower_bound(mates_.begin(), mates_.end(), read,
                               [](const std::pair<Read*, Read*>& e, Read* r) { return e.first < r; });
    return it != mates_.end() && it->first == read ? it->second : nullptr;
}

void ReadMetricsAlgo::Engine::processReads(std::vector<Read*>& reads, uint32_t lowBound,
                                           uint32_t windowEnd, uint32_t maxEnd)
{
    (void)windowEnd;
    if (maxEnd <= lowBound || reads.empty())
        return;
    // ref_[0] stands for lowBound: with lowBound 100, a read at 120 starts at ref_[20].
    ref_.assign(maxEnd - lowBound, '\0');
    const char* contig = ctx_->shard.contig;
    // A failed fetch leaves zero bytes, as past the contig end.
    if (ctx_->reference && contig && std::strcmp(contig, kNoCoor) != 0)
        (void)ctx_->reference->getSequence(contig, lowBound, maxEnd, ref_.data());
    for (Read* r : reads) {
        Read* mate = mates_.empty() ? nullptr : mateOf(r);
        for (auto& m : metrics_)
            m->handleReadWithMate(*r, mate, ref_, lowBound);
    }
}

Algo::Result* ReadMetricsAlgo::Engine::finish()
{
    // Leaves this engine without metrics, so init must build new ones before it can count again.
    // mergeResult deletes the Result.
    auto* result = new Result(std::move(metrics_));
    metrics_.clear();
    return result;
}
