/*
 * Drives base-quality recalibration from option parsing to the written table or plot. The
 * constructor checks the mode and its inputs, and in merge mode already folds the partial files
 * into collector_. While reads are traversed, each Engine::exec call picks the reads of a window,
 * fetches their reference and known sites, and passes them in chunks to processChunk, which counts
 * into a collector owned by the calling thread. finish then folds those collectors into collector_
 * and writes the table opened by init. collector_ must stay unchanged while chunks run, because
 * threads copy it without a lock.
 */
#include "algo/qcal/QualCal.h"

#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include "algo/qcal/QualCalTableWriter.h"
#include "algo/qcal/ReadQualCal.h"
#include "algo/qcal/RecalArguments.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

const OptionDef kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"chunk_size", 1, 0, nullptr, OptionKind::Int}, // 0 or less: no chunks
    // The count arrays grow with it: refuse what no table may hold.
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle", OptionKind::Int, 1, RecalArguments::kMaxCycleValue},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Row numbers in kOptions, in the same order: the constructor switches on the row the parser
// reports, so an entry added or moved in one must be added or moved in the other.
enum OptionRow {
    OPT_KNOWN_SITES,
    OPT_MERGE,
    OPT_PLOT,
    OPT_CHUNK_SIZE,
    OPT_CYCLE_VAL_MAX,
    OPT_BEFORE,
    OPT_AFTER,
    OPT_QCAL,
    OPT_READ_FLAG_MASK,
};

// Hands each QualCal a number that is not used again in the process. processChunk relies on this,
// since a thread's slot for a destroyed instance keeps its old pointer.
std::atomic<int64_t> instances{0};

} // namespace

// ---------------------------------------------------------------- QualCal::Engine

class QualCal::Engine : public Algo::Engine {
public:
    // Builds the translation from a read group's place in the header to its group in the
    // collector. Groups must be registered by then, which the QualCal constructor does.
    Engine(AlgoContext& ctx, QualCal& algo) : Algo::Engine(ctx, algo)
    {
        // An entry is pushed even for a read group without an ID, so positions stay in step with
        // the header.
        if (const ReadCache* reads = ctx.reads)
            for (const ReadGroup& rg : reads->header()->readGroups)
                rgMap_.push_back(rg.id ? algo.collector_.getRGId(rg.id, rg.platformUnit, rg.platform)
                                       : -1);
        // Each engine gets caches of its own, because setContig and advance move them along with
        // this engine's windows.
        for (const auto& k : algo.knownSites_)
            knownSites_.push_back(std::make_unique<VCFCache>(*k));
    }

    void init() override
    {
        Algo::Engine::init();
        for (const auto& k : knownSites_)
            k->setContig(ctx_->shard.contig);
    }

    void exec(uint32_t start, uint32_t end) override;
    // Counts stay in the threads' collectors until QualCal::finish, so there is no result to hand
    // over.
    Result* finish() override { return nullptr; }

private:
    QualCal& qualCal() const { return static_cast<QualCal&>(*algo_); }

    // Indexed by the read group's index; -1 marks one that is not counted.
    std::vector<int32_t> rgMap_;
    std::vector<int32_t> intervals_; // {begin, end} pairs relative to the window base
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    std::vector<Read*> reads_, kept_;
    std::vector<char> ref_;
    std::vector<const VCFCache::Event*> events_;
};

// Works in two passes over the window. The first screens the reads and finds the range of
// reference they need together; the second, in processChunk, counts them against that one shared
// stretch of reference and one list of known-site intervals.
void QualCal::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end; // no read left of the window end is needed again
    QualCal& algo = qualCal();
    const uint32_t from = ownReadsFrom(start);
    reads_.clear();
    kept_.clear();
    ctx_->reads->getReads(start, end, algo.readFlagMask, reads_);
    const uint32_t contigLength = static_cast<uint32_t>(ctx_->current_contig->length);
    // The minima start at the window end and the maxima at its start, so if no read is kept base
    // stays at or above lastEnd and the function returns early.
    uint32_t base = end, lastEnd = start, refStart = end, refEnd = start;
    int maxBlocks = 0;
    for (Read* r : reads_) {
        // Mapping quality 255 means unavailable in SAM, so it is dropped along with 0.
        if (r->pos < from || r->mapq == 0 || r->mapq == 255)
            continue;
        if (storedWithoutQualities(r->quals(), r->len)) {
            ++algo.readsWithoutQualities_;
            continue;
        }
        // A null block list only measures the read: it gives the BAQ window and the number of
        // blocks without storing them.
        const QualCalCollector::ReadLayout lay = algo.collector_.readLayout(r, contigLength, nullptr);
        if (lay.skip)
            continue;
        kept_.push_back(r);
        base = std::min(base, r->pos);
        lastEnd = std::max(lastEnd, r->end);
        refStart = std::min(refStart, lay.baqStart);
        refEnd = std::max(refEnd, lay.baqEnd);
        // Lets processReads size its block list once for the whole chunk.
        maxBlocks = std::max(maxBlocks, lay.blocks);
    }
    reads_.clear();
    if (base >= lastEnd)
        return;
    // The BAQ windows may be narrower than the reads, so the range is widened to cover both.
    refStart = std::min(refStart, base);
    refEnd = std::max(refEnd, lastEnd);
    // One zero byte more than the range, which refLength leaves out again below.
    ref_.assign(static_cast<size_t>(refEnd - refStart) + 1, 0);
    const int64_t got = ctx_->reference->getSequence(ctx_->shard.contig, refStart, refEnd, ref_.data());
    if (got <= 0)
        return;
    // The reference may come back shorter than asked for; known sites are then clipped to the part
    // that arrived.
    const uint32_t e = static_cast<uint32_t>(std::min<int64_t>(lastEnd, refStart + got));

    // Known sites as intervals relative to the window base.
    intervals_.clear();
    // One base of margin before the first read, guarded because base is unsigned and 0 - 1 would
    // wrap.
    const uint32_t f = base ? base - 1 : 0;
    for (const auto& k : knownSites_) {
        k->advance(f, e + 1);
        events_.clear();
        k->getEvents(f, e + 1, events_);
        for (const VCFCache::Event* ev : events_) {
            const int64_t s = ev->start, t = ev->end;
            if (t <= f)
                continue;
            // Stopping here relies on events coming in order of start.
            if (s >= static_cast<int64_t>(e) + 1)
                break;
            // With base 1000 and f 999, a site at [998, 1003) is clipped to [999, 1003) and stored
            // as -1, 3. Offsets may thus be negative.
            const int64_t b = std::max<int64_t>(s, f), c = std::min<int64_t>(t, static_cast<int64_t>(e) + 1);
            if (b < c) {
                intervals_.push_back(static_cast<int32_t>(b - base));
                intervals_.push_back(static_cast<int32_t>(c - base));
            }
        }
    }

    // processReads takes this from base to get back the position of ref_[0].
    const int64_t offset = static_cast<int64_t>(base) - refStart;
    const int64_t refLength = static_cast<int64_t>(ref_.size()) - 1;
    const int count = static_cast<int>(intervals_.size() / 2);
    Read* const* first = kept_.data();
    const size_t n = kept_.size();
    thread_coop* pool = ctx_->pool;
    const int32_t chunk = algo.chunkSize;
    // Chunks are used just when there is more than one to make and a pool to run them. With 2500
    // reads and a chunk size of 1000 the chunks hold 1000, 1000 and 500 reads.
    if (chunk > 0 && static_cast<size_t>(chunk) < n && pool) {
        std::vector<std::future<void>> futures;
        for (size_t at = 0; at < n; at += static_cast<size_t>(chunk)) {
            Read* const* b = first + at;
            Read* const* stop = first + std::min(n, at + static_cast<size_t>(chunk));
            // The tasks point into ref_, intervals_, kept_ and rgMap_, so none of these may change
            // before the wait below returns.
            futures.push_back(pool->submit([=, &algo, this] {
                algo.processChunk(base, e, offset, ref_.data(), refLength, intervals_.data(), count, b,
                                  stop, maxBlocks, contigLength, rgMap_);
            }));
        }
        pool->wait(futures); // an error in a chunk comes back here
    } else {
        algo.processChunk(base, e, offset, ref_.data(), refLength, intervals_.data(), count, first,
                          first + n, maxBlocks, contigLength, rgMap_);
    }
    kept_.clear();
}

// ---------------------------------------------------------------- QualCal

QualCal::QualCal(AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), instance_(instances++)
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Help needs no inputs, so it returns before any of the checks on arguments.
    if (ctx.mode == MODE_HELP) {
        modes_ |= 1u << MODE_HELP;
        const char* n = name_.c_str();
        std::fprintf(stderr,
                     "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta "
                     "[driver_options] \\\n         --algo %s [algo_options] output.txt\nor in plot "
                     "mode,\n  driver --algo %s --plot [plot_options] plot.txt\n\n",
                     n, n, n);
        parser.printUsage(stderr, "Options for %s:\n", n);
        return;
    }

    bool merge = false, plot = false;
    std::string before, after, qcal;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // The short form -k comes back as its character, so the row is set by hand; long options
        // without a character give 0 and keep the parser's row.
        if (c == 'k') {
            row = OPT_KNOWN_SITES;
        } else if (c != 0) {
            throw InvalidArgument("QualCal: unknown option");
        }
        switch (row) {
        case OPT_KNOWN_SITES:
            knownSitePaths_.push_back(optarg);
            if (!check_vcf_file(ctx.reference, optarg, 1))
                throw InvalidArgument(name_ + ": Contigs in vcf " + optarg +
                                      " are not compatible with reference");
            break;
        case OPT_MERGE:
            merge = true;
            break;
        case OPT_PLOT:
            plot = true;
            break;
        case OPT_CHUNK_SIZE:
            chunkSize = parser.intValue();
            break;
        case OPT_CYCLE_VAL_MAX:
            // The limit decides how many cells a group has, so it has to be set before the partial
            // files are loaded further down.
            collector_.setCycleLimit(parser.intValue());
            break;
        case OPT_BEFORE:
            before = optarg;
            break;
        case OPT_AFTER:
            after = optarg;
            break;
        case OPT_QCAL:
            qcal = optarg;
            break;
        case OPT_READ_FLAG_MASK:
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadFlagBits);
            break;
        default:
            break;
        }
    }
    const int positional = argc - optind;
    if (positional < 1)
        throw InvalidArgument("QualCal: missing output file");
    // The output comes first and partial files follow it, so more than one positional argument
    // makes sense for a merge alone.
    if (!merge && positional > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output_ = argv[optind];
    declareOutput(output_);
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);

    if (ctx.mode == MODE_NON_TRAVERSAL) {
        if (!merge && !plot)
            throw InvalidArgument("QualCal: --merge or --plot option is expected, or missing input "
                                  "reference and bam files");
        if (merge && plot)
            throw InvalidArgument("QualCal: --merge and --plot options are mutally exclusive");
        if (merge) {
            if (positional < 2)
                throw InvalidArgument("QualCal: no partial files for merge");
            // A shard missing from the merge would pass for a whole table.
            for (int i = optind + 1; i < argc; ++i) {
                if (ctx.files)
                    ctx.files->addInput(argv[i], "partial table");
                QualCalCollector::ArraySet set;
                // Each file is loaded into a set of its own and then added to the running totals.
                if (!collector_.loadPartial(argv[i], set))
                    throw InvalidArgument(name_ + ": cannot merge partial file " + argv[i]);
                collector_.addArrays(set);
            }
            // plotInputs_ stays empty here, so init opens the table and finish writes it as after
            // a traversal.
            return;
        }
        if (!before.empty())
            plotInputs_.emplace_back(before, "Before");
        if (!after.empty())
            plotInputs_.emplace_back(after, "After");
        if (!qcal.empty())
            plotInputs_.emplace_back(qcal, "QCal");
        if (plotInputs_.empty())
            throw InvalidArgument("QualCal: no input for plot");
        if (ctx.files)
            for (const auto& input : plotInputs_)
                ctx.files->addInput(input.first, "recalibration table");
        return;
    }

    if (merge)
        throw InvalidArgument("QualCal: --merge must not have input reference or bam files");
    if (plot)
        throw InvalidArgument("QualCal: --plot must not have input reference or bam files");
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? ERRMSG_FORMAT("%s: Missing reference", name_.c_str())
                                        : ERRMSG_FORMAT("%s: Missing reference and bam input",
                                                        name_.c_str()));
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    const std::vector<ReadGroup>& groups = ctx.reads->header()->readGroups;
    // This is a warning: the run goes on with no group registered.
    if (groups.empty())
        std::fprintf(stderr, "%s: No read group in input bam files, skipped\n", name_.c_str());
    for (const ReadGroup& rg : groups) {
        if (!rg.id)
            continue; // merged read groups are keyed by ID; a line without one has none
        if (!rg.platform) {
            std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n",
                         name_.c_str(), rg.id);
            continue;
        }
        // Has to happen before createEngine, whose read group map looks these up.
        collector_.registerRGId(rg.id, rg.platformUnit, rg.platform);
    }
    if (knownSitePaths_.empty())
        std::fprintf(stderr,
                     "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate "
                     "results\n",
                     name_.c_str());
    for (const std::string& path : knownSitePaths_) {
        if (ctx.files)
            ctx.files->addInput(path, "known sites");
        knownSites_.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
    }
}

QualCal::~QualCal() {}

// Engines return no result, and deleting a null pointer does nothing.
void QualCal::merge(const ShardRecord*, Result* result)
{
    delete result;
}

Algo::Engine* QualCal::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// The first chunk a thread runs for this instance makes its collector, and later chunks find it
// again through the thread-local slot. Since no two threads share one, its scratch buffers and
// counts need no lock.
int QualCal::processChunk(uint32_t base, uint32_t windowEnd, int64_t baseOffset, const char* ref,
                          int64_t refLength, const int32_t* intervals, int intervalCount,
                          Read* const* first, Read* const* last, int maxBlocks,
                          uint32_t contigLength, const std::vector<int32_t>& rgMap)
{
    // Each thread counts into its own copy, found by this algo's instance
    // number, so counting takes no lock.
    thread_local std::vector<QualCalCollector*> copies;
    const size_t slot = static_cast<size_t>(instance_);
    // instances is already above this slot's number, so the resize covers the slot and those of
    // instances created since.
    if (copies.size() <= slot)
        copies.resize(static_cast<size_t>(instances.load()) + 1, nullptr);
    if (!copies[slot]) {
        // The copy takes over the groups but starts with no counts, so folding it back adds just
        // what this thread counted.
        auto copy = std::make_unique<QualCalCollector>(collector_);
        copies[slot] = copy.get();
        // The lock guards the list alone. The list may reallocate without harm to copies[slot],
        // which points at the collector itself.
        std::lock_guard<std::mutex> lock(mutex_);
        threadCollectors_.push_back(std::move(copy));
    }
    return copies[slot]->processReads(base, windowEnd, baseOffset, ref, refLength, intervals,
                                      intervalCount, first, last, maxBlocks, contigLength, rgMap);
}

void QualCal::init()
{
    Algo::init();
    // A table that cannot be made fails the run before any read is counted.
    if (plotInputs_.empty())
        table_ = openQualCalTable(output_, ctx_->mode == MODE_SHARDED);
}

// Must run after the traversal's chunks are done, because absorb takes the count arrays out of the
// threads' collectors.
void QualCal::finish()
{
    // In plot mode init opened no table and nothing was counted.
    if (!plotInputs_.empty()) {
        writePlot();
        return;
    }
    if (const int64_t n = readsWithoutQualities_.load())
        std::fprintf(stderr, "%s: %ld reads without base qualities were skipped\n",
                     name_.c_str(), static_cast<long>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& copy : threadCollectors_)
        collector_.absorb(*copy);
    if (table_)
        writeQualCalTable(collector_, *table_, ctx_->mode == MODE_SHARDED);
    table_.reset();
}

REGISTER_ALGO(QualCal, "QualCal", "", kOptions);
