/*
 * Turns fetched reads into score lines and merges those lines into one sorted output. Engines
 * fetch each window with a margin around it, hand the reads to the record writer and let a chunk
 * sorter keep the lines as sorted runs in temporary files. When an engine is destroyed, its runs
 * pass to the collector's shared map under a lock. The output is opened in init but filled in
 * finish, so the engines must be destroyed before finish merges what they left.
 */
#include "algo/demo/LocusCollector.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/BamHeader.h"
#include "readdata/GenomeIndex.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/VcfChunkSorter.h"

namespace {

// The rows stand in the order of OptionRow, since the constructor switches on the row index the
// parser reports; a row inserted here needs its enumerator at the same place.
const OptionDef kOptions[] = {
    // Not above 0: the default. readbehind defaults to twice readahead.
    {"readahead", 1, 0, nullptr, OptionKind::Int, INT32_MIN, INT32_MAX / 2},
    {"readbehind", 1, 0, nullptr, OptionKind::Int},
    {"pair_start_dist_thr", 1, 0, nullptr, OptionKind::Int, 0},
    {"score_info_reduce", 1, 0, nullptr, OptionKind::Int},
    {"fun", 1, 0, "Function (default: score_info)", OptionKind::Word, 0, 0, "score_info|fixmate",
     ": unknown function "},
    {"block_size", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

enum OptionRow {
    OPT_READAHEAD,
    OPT_READBEHIND,
    OPT_PAIR_START_DIST_THR,
    OPT_SCORE_INFO_REDUCE,
    OPT_FUN,
    OPT_BLOCK_SIZE,
    OPT_FIXMATE,
};

constexpr uint64_t kSorterBytes = 33554432; // record text buffered per engine

// a - b, or 0 when that would go below 0.
uint32_t minusOrZero(uint32_t a, int32_t b)
{
    // Comparing first keeps the unsigned subtraction from wrapping: 1000 less 1200 gives 0, not a
    // position near 2^32.
    return a > static_cast<uint32_t>(b) ? a - static_cast<uint32_t>(b) : 0;
}

} // namespace

LocusCollector::LocusCollector(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    if (ctx.intervals)
        throw InvalidArgument(name_ + ": interval not supported.");
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n"))
        return;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option " + static_cast<char>(c));
        switch (row) {
        case OPT_READAHEAD:
            readahead_ = parser.intValue();
            break;
        case OPT_READBEHIND:
            readbehind_ = parser.intValue();
            break;
        case OPT_PAIR_START_DIST_THR:
            params_.pairStartDistThr = parser.intValue();
            break;
        case OPT_SCORE_INFO_REDUCE:
            params_.scoreInfoReduce = parser.intValue();
            break;
        case OPT_FUN:
            function_ = strcasecmp(optarg, "fixmate") == 0 ? 1 : 0;
            break;
        case OPT_FIXMATE:
            fixmate_ = 1;
            break;
        default: // block_size: accepted, not used
            break;
        }
    }
    // fixmate_ ends as 1 for --fixmate, 2 for --fun fixmate and 3 for both; the engine tests it
    // for non-zero.
    if (function_ == 1)
        fixmate_ += 2;
    // The masks differ by 0x204, the SAM bits for an unmapped read and for failed quality checks,
    // which fix-mate mode leaves out.
    scoreFlagMask_ = fixmate_ ? 0x20900 : 0x20B04;

    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output_ = argv[optind];
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));

    if (readahead_ <= 0)
        readahead_ = 600;
    // Needs the settled readahead_. The option's upper limit keeps the doubling within int32_t: 2
    // * (INT32_MAX / 2) is 2147483646.
    if (readbehind_ <= 0)
        readbehind_ = 2 * readahead_;
    addMode(MODE_SHARDED);
    declareOutput(output_);
    if (output_ != "-")
        declareOutput(outputIndexFile(output_));
}

LocusCollector::~LocusCollector()
{
    // A failed run: the chunk files are registered temporaries, but need not
    // wait for the process to end.
    for (const auto& f : chunkFiles_)
        removeTempFile(f.first);
}

Algo::Engine* LocusCollector::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void LocusCollector::destroyEngine(Algo::Engine* engine)
{
    std::unique_ptr<Engine> e(static_cast<Engine*>(engine));
    // Closing comes before the runs are taken, as it writes the last one, and before the lock, so
    // that engines do not wait for each other's file output.
    e->close();
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& f : e->runs()) {
            auto& runs = chunkFiles_[f.first];
            runs.insert(runs.end(), f.second.begin(), f.second.end());
        }
        e->runs().clear();
    }
}

void LocusCollector::merge(const ShardRecord*, Algo::Result* result)
{
    delete result;
}

void LocusCollector::init()
{
    Algo::init();
    // The score file's place is taken before the walk: one it cannot have
    // fails the run before any read is looked at.
    writer_ = std::make_unique<VCFWriter>(name_);
    writer_->open(output_);
}

void LocusCollector::finish()
{
    const std::vector<Contig>& contigs = ctx_->reads->header()->contigs;
    VCFHeader header;
    thread_coop* pool = ctx_->pool;
    const int threads = pool ? static_cast<int>(pool->numThreads()) : 1;
    merge_sorted_vcfs(name_, contigs, chunkFiles_, *writer_, &header, threads, pool);
    // The writer goes before the chunk files do. Clearing the map afterwards leaves the destructor
    // nothing to remove twice; if the merge throws, the map is still full and the destructor
    // removes the files.
    writer_.reset();
    for (const auto& f : chunkFiles_)
        removeTempFile(f.first);
    chunkFiles_.clear();
}

// ---------------------------------------------------------------- Engine

LocusCollector::Engine::Engine(AlgoContext& ctx, LocusCollector& algo)
    : Algo::Engine(ctx, algo),
      sorter_(new VcfChunkSorter(algo.name(), algo.output(), ctx.tmpdir, kSorterBytes))
{
}

LocusCollector::Engine::~Engine() = default;

void LocusCollector::Engine::init()
{
    Algo::Engine::init();
    const LocusCollector& algo = collector();
    fetch_start_ = minusOrZero(ctx_->shard_start, algo.readbehind());
    fetch_end_ = ctx_->shard_end + static_cast<uint32_t>(algo.readahead());
}

void LocusCollector::Engine::exec(uint32_t start, uint32_t end)
{
    const LocusCollector& algo = collector();
    const uint32_t ahead = static_cast<uint32_t>(algo.readahead());
    const bool last = end == ctx_->shard_end;
    // Where the next window's fetch will begin, as that window starts at this end.
    fetch_start_ = minusOrZero(end, algo.readbehind());
    list_.clear();
    ctx_->reads->getReads(minusOrZero(start, algo.readbehind()), last ? end + ahead : end, 0, list_);
    // Reads are collected readahead behind the fetch, so that those following them are in the list
    // too; the last window fetches further and catches up. With readahead 600, a shard of 10000 to
    // 20000 in windows of 5000 collects [10000, 14400), then [14400, 20000): no gap and no
    // overlap.
    const uint32_t from = std::max(ctx_->shard_start, minusOrZero(start, algo.readahead()));
    const uint32_t to = last ? end : minusOrZero(end, algo.readahead());
    collect(from, to, list_);
    list_.clear();
}

void LocusCollector::Engine::collect(uint32_t start, uint32_t end, const std::vector<Read*>& reads)
{
    const LocusCollector& algo = collector();
    // A first window no longer than readahead gives an empty range here; its reads fall to the
    // next window, whose range still begins at the shard start.
    if (start >= end || reads.empty())
        return;
    writer_.write(ctx_->reads->header()->contigs, start, end, reads, algo.scoreFlagMask(), algo.params(),
                  algo.fixmate() != 0, *sorter_);
}

Algo::Result* LocusCollector::Engine::finish()
{
    return new Result;
}

void LocusCollector::Engine::close()
{
    sorter_->close();
}

VcfRunMap& LocusCollector::Engine::runs()
{
    return sorter_->runs;
}

REGISTER_ALGO(LocusCollector, "LocusCollector", "Dedup", kOptions);
