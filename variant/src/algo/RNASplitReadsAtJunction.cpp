/*
 * Splits reads at their splice junctions, clips overhangs unless told not to, and writes the
 * pieces as sorted records. For each walker window an engine's exec works out a write range that
 * lags by the read-ahead, loads reference and reads around it, and passes them to writePieces.
 * That calls splitWindow for the sorted pieces and writes those the range owns. The engine's
 * finish hands the shard's output and per-window counts to merge, which sums the counts for the
 * histograms written at the end of the run. Pieces marked owned come from the engine's pool and
 * must go back to it.
 */
#include "algo/RNASplitReadsAtJunction.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/bam_record.h"

namespace {

const OptionDef kOptions[] = {
    kBamCompressionOption,
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    // Window sizes and counts: a negative one would make windows overlap and
    // write pieces twice.
    {"readahead", 1, 0, nullptr, OptionKind::Int, 0},
    {"readbehind", 1, 0, nullptr, OptionKind::Int, 0},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)", OptionKind::Int, 0},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)", OptionKind::Int,
     0},
    {nullptr, 0, 0, nullptr},
};

// Each value is the index of the matching row in kOptions, which the parser reports through row. A
// row added to or moved in one list needs the same change in the other, or options reach the wrong
// case.
enum OptionRow {
    OPT_BAM_COMPRESSION,
    OPT_OUTPUT_FORMAT,
    OPT_CRAM_WRITE_OPTIONS,
    OPT_READAHEAD,
    OPT_READBEHIND,
    OPT_SPLICES_HIST,
    OPT_READS_HIST,
    OPT_REASSIGN_MAPQ,
    OPT_IGNORE_OVERHANG,
    OPT_OVERHANG_MAX_BASES,
    OPT_OVERHANG_MAX_MISMATCHES,
};

// a - b, or 0 where that would be negative.
uint32_t sub0(uint32_t a, uint32_t b)
{
    return a > b ? a - b : 0;
}

} // namespace

// ---------------------------------------------------------------- algo

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argv[0])
{
    // Taken before the parse loop, which may reorder argv.
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Help leaves the constructor here, before the output, reference and read checks, since a help
    // request brings none of these.
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n"
                  "         output.bam\n\n"))
        return;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option " + static_cast<char>(c));
        switch (row) {
        case OPT_BAM_COMPRESSION:
            writerOptions_["bam_compression"] = optarg;
            break;
        case OPT_OUTPUT_FORMAT:
            outputFormat_ = optarg;
            break;
        case OPT_CRAM_WRITE_OPTIONS:
            parse_key_values(optarg, ",", "=", writerOptions_);
            break;
        case OPT_READAHEAD:
            readahead_ = parser.intValue();
            break;
        case OPT_READBEHIND:
            readbehind_ = parser.intValue();
            break;
        case OPT_SPLICES_HIST:
            splicesHistPath_ = optarg;
            break;
        case OPT_READS_HIST:
            readsHistPath_ = optarg;
            break;
        case OPT_REASSIGN_MAPQ: {
            // Two whole numbers and nothing else: "255:6O" must not read as 255:6.
            const char* text = optarg;
            const char* colon = std::strchr(text, ':');
            int64_t from = 0, to = 0;
            // A missing colon is treated like malformed text. EINVAL leads to the format message
            // and any other non-zero code to the range message; "255:60" turns mapping quality 255
            // into 60.
            const int rcFrom = colon ? parse_integer(std::string(text, colon).c_str(), 10, 0, 255, from) : EINVAL;
            const int rcTo = colon ? parse_integer(colon + 1, 10, 0, 255, to) : EINVAL;
            if (rcFrom == EINVAL || rcTo == EINVAL)
                throw InvalidArgument(name_ + ": invalid reassign_mapq value, \"from:to\" expected");
            if (rcFrom != 0 || rcTo != 0)
                throw InvalidArgument(name_ + ": invalid mapq values, [0,255] expected");
            reassignFrom_ = static_cast<int32_t>(from);
            reassignTo_ = static_cast<int32_t>(to);
            break;
        }
        case OPT_IGNORE_OVERHANG:
            ignoreOverhang_ = 1;
            break;
        case OPT_OVERHANG_MAX_BASES:
            overhangMaxBases_ = parser.intValue();
            break;
        case OPT_OVERHANG_MAX_MISMATCHES:
            overhangMaxMismatches_ = parser.intValue();
            break;
        default:
            throw InvalidArgument(name_ + ": invalid option " + static_cast<char>(c));
        }
    }
    // After the loop optind points at the first argument that is not an option, and exactly one,
    // the output, has to remain.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output_ = argv[optind];
    // Traversal is already set by the base class, so all three run modes are accepted.
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference and bam input", name_.c_str()));
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    declareOutputs();
    // Declared in the constructor because the driver compares the outputs with inputs and other
    // algos' outputs before any init, and init opens these files.
    for (const std::string* hist : {&readsHistPath_, &splicesHistPath_})
        if (!hist->empty())
            declareOutput(*hist);
}

void RNASplitReadsAtJunction::init()
{
    ReadWriterAlgo::init();
    if (!readsHistPath_.empty())
        readsHist_.open(readsHistPath_, name_, name_ + ": cannot open file ");
    if (!splicesHistPath_.empty())
        splicesHist_.open(splicesHistPath_, name_, name_ + ": cannot open file ");
}

Algo::Engine* RNASplitReadsAtJunction::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void RNASplitReadsAtJunction::merge(const ShardRecord* shard, Algo::Result* result)
{
    auto* r = static_cast<Result*>(result);
    // Both count maps are read before the base merge, which takes ownership of the result.
    for (const auto& [k, n] : r->readsPerStep)
        readsPerStep_[k] += n;
    for (const auto& [k, n] : r->splicesPerStep)
        splicesPerStep_[k] += n;
    ReadWriterAlgo::merge(shard, result);
}

void RNASplitReadsAtJunction::finish()
{
    ReadWriterAlgo::finish();
    // The map is ordered, so its last key is the largest count seen in a window; an empty map
    // reports 0.
    auto largest = [](const Histogram& h) { return h.empty() ? 0 : h.rbegin()->first; };
    std::fprintf(stderr, "max reads per step %d\n", largest(readsPerStep_));
    std::fprintf(stderr, "max splices per step %d\n", largest(splicesPerStep_));
    writeHistogramFile(readsPerStep_, readsHist_);
    writeHistogramFile(splicesPerStep_, splicesHist_);
}

void RNASplitReadsAtJunction::writeHistogramFile(const Histogram& h, MetricsFile& file)
{
    // A histogram whose path was not given was never opened and is skipped.
    if (!file.isOpen())
        return;
    writeHistogram(h, file.file());
    file.close();
}

void writeHistogram(const std::map<int32_t, int32_t>& h, FILE* out)
{
    if (h.empty())
        return;
    const int64_t largest = std::max<int64_t>(h.rbegin()->first, 0);
    // A round width near a twentieth of the range: 1, 2 or 5 times a power
    // of ten (10 for a leading 6 to 9). At least 1, also for small ranges.
    const std::string q = std::to_string((largest + 10) / 20);
    // A largest key of 437 gives 447 / 20 = 22, hence width 20; 1500 gives 75, hence 100; 9 gives
    // 0, hence 1.
    int64_t width = 1;
    if (q != "0") {
        const int d = q[0] - '0';
        width = d <= 2 ? d : d <= 5 ? 5 : 10;
        for (size_t k = 1; k < q.size(); ++k)
            width *= 10;
    }
    // One bucket per width up to and including the largest key: 437 / 20 + 1 = 22 buckets.
    std::vector<int64_t> buckets(static_cast<size_t>(largest / width + 1), 0);
    // Negative keys have no bucket and are left out.
    for (const auto& [k, n] : h)
        if (k >= 0)
            buckets[static_cast<size_t>(k / width)] += n;
    // Each line shows a bucket's lower bound and its total, empty buckets included; with width 20,
    // key 45 is counted on the line for 40.
    for (size_t i = 0; i < buckets.size(); ++i)
        std::fprintf(out, "%zu %d\n", i * static_cast<size_t>(width),
                     static_cast<int>(buckets[i]));
}

// ---------------------------------------------------------------- engine

RNASplitReadsAtJunction::Engine::Engine(AlgoContext& ctx, RNASplitReadsAtJunction& algo)
    : ReadWriterAlgo::Engine(ctx, algo), clipper_(pieces_)
{
}

RNASplitReadsAtJunction::Engine::~Engine()
{
    // packed_ owns the record buffers, which are reused from window to window; a Piece merely
    // points at one.
    for (bam1_t* b : packed_)
        bam1_destroy(b);
}

void RNASplitReadsAtJunction::Engine::init()
{
    ReadWriterAlgo::Engine::init();
    const RNASplitReadsAtJunction& algo = rnaAlgo();
    fetch_start_ = sub0(ctx_->shard_start, static_cast<uint32_t>(algo.readbehind()));
    fetch_end_ = ctx_->shard_end + static_cast<uint32_t>(algo.readahead());
    // Unsigned addition wraps past the top, which shows as an end below the shard's end; the range
    // is then open to the largest position.
    if (fetch_end_ < ctx_->shard_end)
        fetch_end_ = UINT32_MAX;
    // finish moved these maps into the last shard's result, so they are emptied before counting
    // starts again.
    readsPerStep_.clear();
    splicesPerStep_.clear();
}

void RNASplitReadsAtJunction::Engine::exec(uint32_t a, uint32_t b)
{
    const RNASplitReadsAtJunction& algo = rnaAlgo();
    const uint32_t r = static_cast<uint32_t>(algo.readahead());
    // Set ahead of the early returns, so the fetch range advances even when a window writes
    // nothing. The next window asks for reads from up to 2 * readahead before b, so readbehind has
    // to reach that far for them to stay in range.
    fetch_start_ = sub0(b, static_cast<uint32_t>(algo.readbehind()));
    // The range written lags the walker's window by the read-ahead, so that
    // the reads after it are there to show their junctions.
    const uint32_t ps = std::max(ctx_->shard_start, sub0(a, r));
    // The shard's last window also writes the part held back so far. With read-ahead 100 and shard
    // [1000, 2000), windows [1000, 1500) and [1500, 2000) write [1000, 1400) and [1400, 2000).
    const uint32_t pe = b == ctx_->shard_end ? b : sub0(b, r);
    // The reference reaches 2 * r beyond the write range and the reads r, which leaves room for
    // bases of reads that stick out of the read range.
    const uint32_t refStart = sub0(ps, 2 * r);
    // Within the contig: a large readahead must not size the buffer.
    uint64_t refEnd = uint64_t{pe} + 2 * uint64_t{r};
    if (ctx_->current_contig && ctx_->current_contig->length >= 0)
        refEnd = std::min<uint64_t>(refEnd, static_cast<uint64_t>(ctx_->current_contig->length));
    // Positions are kept as signed 32-bit values from here on.
    refEnd = std::min<uint64_t>(refEnd, INT32_MAX);
    if (refEnd <= refStart)
        return;
    refBases_.resize(static_cast<size_t>(refEnd - refStart));
    const int64_t got = ctx_->reference->getSequence(ctx_->shard.contig, refStart,
                                                     static_cast<uint32_t>(refEnd), refBases_.data());
    if (got <= 0)
        return;
    refStart_ = static_cast<int32_t>(refStart);
    // The end follows from the number of bases received, which may be fewer than asked for.
    refEnd_ = static_cast<int32_t>(refStart + got);
    list_.clear();
    // Saturates instead of wrapping, which would turn the read range into an empty or wrong one.
    const uint32_t readsEnd = pe > UINT32_MAX - r ? UINT32_MAX : pe + r;
    ctx_->reads->getReads(sub0(ps, r), readsEnd, algo.readFlagMask(), list_);
    writePieces(ps, pe, list_);
    list_.clear();
}

// Fills out with the pieces that overlap [lo, hi), sorted in record order. An entry with owned set
// must be released to pieces_ by the caller, and its record stays valid until the next call reuses
// packed_.
void RNASplitReadsAtJunction::Engine::splitWindow(int32_t lo, int32_t hi,
                                                  const std::vector<Read*>& reads,
                                                  std::vector<Piece>& out)
{
    const RNASplitReadsAtJunction& algo = rnaAlgo();
    const int32_t r = algo.readahead();
    const bool fix = !algo.ignoreOverhang();
    clipper_.reset(algo.overhangMaxBases(), algo.overhangMaxMismatches(), refBases_.data(),
                   refStart_, refEnd_);
    queue_.clear();
    const int32_t from = std::max(0, lo - r);
    const int32_t to = static_cast<int32_t>(std::min<int64_t>(int64_t{hi} + r, INT32_MAX));
    // Without the clipper, as ignore_overhang asks, reads are split but their overhangs are left
    // as they are.
    for (Read* read : reads)
        splitAtJunctions(read, queue_, from, to, fix ? &clipper_ : nullptr, pieces_);
    // Counted before drainInto, so the numbers are those that splitting this window left in the
    // clipper.
    ++readsPerStep_[static_cast<int32_t>(clipper_.pendingCount())];
    ++splicesPerStep_[static_cast<int32_t>(clipper_.junctionCount())];
    if (fix)
        clipper_.drainInto(queue_);

    out.clear();
    for (ClippedRead& c : queue_) {
        // Clipping comes before the range test, so the bounds compared below are the final ones.
        c.applyClip(pieces_);
        Read* p = c.read;
        const int64_t pos = p->pos, end = p->end;
        // A piece with pos equal to end counts as one base long: at lo = 100, a piece with both at
        // 100 still overlaps.
        if (pos < hi && end + (pos == end) > lo) {
            out.push_back({p, c.owned != 0, nullptr});
        } else if (c.owned) {
            // Pool pieces outside the range would otherwise never be returned; reads that are not
            // owned are left alone.
            pieces_.release(p);
        }
    }
    queue_.clear();

    // Packed now: the order is that of the records, and writing needs them.
    while (packed_.size() < out.size())
        packed_.push_back(bam1_init());
    for (size_t k = 0; k < out.size(); ++k) {
        out[k].read->toBam(packed_[k]);
        out[k].record = packed_[k];
    }
    // Splitting breaks the input order: 50M1000N50M at 100 has its second part at 1150, behind
    // reads that come later in the list. The sort is stable, so equal records keep their queue
    // order.
    std::stable_sort(out.begin(), out.end(), [](const Piece& x, const Piece& y) {
        return bam1_compare_fields(x.record, y.record, 4) < 0;
    });
}

void RNASplitReadsAtJunction::Engine::writePieces(uint32_t ps, uint32_t pe,
                                                  const std::vector<Read*>& reads)
{
    const RNASplitReadsAtJunction& algo = rnaAlgo();
    // Pieces overlapping ps but starting before this bound belong to an earlier window: inside a
    // record at ps = 300, one covering [290, 350) is skipped.
    const uint32_t threshold = ownReadsFrom(ps);
    splitWindow(static_cast<int32_t>(ps), static_cast<int32_t>(pe), reads, pieces_out_);
    const int32_t from = algo.reassignFrom();
    try {
        for (Piece& piece : pieces_out_) {
            const uint32_t p = piece.read->pos;
            // The signed comparison rejects a start of -1, which as an unsigned number is
            // 4294967295 and passes the first test. The test on end matters where the threshold
            // lies below ps, in a record's first window.
            if (p >= threshold && static_cast<int32_t>(p) >= static_cast<int32_t>(threshold) &&
                p < pe && piece.read->end >= ps) {
                // A negative from turns reassignment off. The packed record is changed, not the
                // read, and after sorting, so the order is unaffected.
                if (from >= 0 && piece.record->core.mapq == from)
                    piece.record->core.mapq = static_cast<uint8_t>(algo.reassignTo());
                writeRecord(piece.record);
            }
            if (piece.owned)
                pieces_.release(piece.read);
            // Null marks the piece as dealt with, so the handler below does not release it twice
            // if a later write throws.
            piece.read = nullptr;
        }
    } catch (...) {
        // Returns the pieces not yet reached, and the one being written, to the pool before the
        // exception goes on.
        for (Piece& piece : pieces_out_)
            if (piece.owned && piece.read)
                pieces_.release(piece.read);
        pieces_out_.clear();
        throw;
    }
    pieces_out_.clear();
}

Algo::Result* RNASplitReadsAtJunction::Engine::finish()
{
    // The writer is closed before its path and data are taken, so a failed close is caught before
    // a result exists.
    if (writer_->close() < 0)
        writeFailed();
    return new Result(writer_->openedPath(), writer_->takeData(), std::move(readsPerStep_),
                      std::move(splicesPerStep_));
}

// The tag does not begin with '_', so the algo appears in the help listing.
REGISTER_ALGO(RNASplitReadsAtJunction, "RNASplitReadsAtJunction", "RNASplitReadsAtJunction", kOptions);
