/*
 * Runs the calling output of one shard and hands back a result that the algo appends to the final
 * file. Reference positions enter through addRefConfidence, which grows one pending block per GQ
 * band; variants enter through emitVariant, which closes that block first. The first block is
 * parked in head and the last open one may stay in pending, so finish can return both unwritten
 * for joining at the shard seams. init must run before the walk, and positions are expected in
 * ascending order.
 */
#include "algo/VariantCallEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/Shard.h"
#include "algo/annotator/site_evidence.h"
#include "algo/vcall/site_quality.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"
#include "readdata/IOHandle.h"
#include "readdata/Region.h"

namespace {

const uint32_t kNoBlock = UINT32_MAX; // start of a head block not yet placed

// round(-10 * x) within the 32-bit signed range.
int32_t phredRound(double x)
{
    // A log10 difference of -2.56 becomes 25.6 and then 26.
    double v = std::round(-10.0 * x);
    if (!(v > INT32_MIN))
        return v < 0 ? INT32_MIN : INT32_MAX; // -inf and NaN
    // Casting a double outside the int32_t range is undefined, so large values, +inf included, are
    // capped first.
    if (v >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

} // namespace

size_t VariantCallAlgo::Result::memorySize() const
{
    // An estimate: a fixed 1024 bytes plus 16 for each position held in the two edge blocks.
    size_t n = 1024;
    if (tail.end > tail.start)
        n += 16 * static_cast<size_t>(tail.end - tail.start);
    if (head.end > head.start)
        n += 16 * static_cast<size_t>(head.end - head.start);
    return n;
}

VariantCallAlgo::Engine::Engine(AlgoContext& ctx, VariantCallAlgo& algo)
    : Algo::Engine(ctx, algo),
      header(&algo.header),
      annotators(&algo.annotators),
      samples(&algo.samples),
      sampleInputIndex(&algo.sampleInputIndex),
      inputSampleColumn(&algo.inputSampleColumn),
      outputPath(algo.outputPath),
      callConf(algo.callConf),
      emitConf(algo.emitConf),
      emitMode(algo.emitMode),
      genotypeModel(algo.genotypeModel),
      varType(algo.varType),
      gqBands(&algo.gqBands),
      priors(algo.priors)
{
    pending.clear(0);
    head.clear(0);
    if (algo.writer)
        writer = algo.writer->clone();
    // The destructor does not run when a constructor throws, so the members already allocated are
    // released here. given is the last allocation and is still null if its copy fails.
    try {
        if (algo.dbsnp)
            dbsnp = new VCFCache(*algo.dbsnp);
        if (algo.given)
            given = new VCFCache(*algo.given);
    } catch (...) {
        delete dbsnp;
        delete writer;
        throw;
    }
}

VariantCallAlgo::Engine::~Engine()
{
    delete given;
    delete dbsnp;
    delete writer;
}

const char* VariantCallAlgo::Engine::contigName() const
{
    const char* c = ctx_->shard.contig;
    return c ? c : "";
}

// Returns, in ascending order, the regions of this contig that end after pos, looking back from
// the shard's group. The scan stops at the first region that fails, which relies on the list being
// sorted by position within a contig.
std::vector<const Region*> VariantCallAlgo::Engine::regionsReaching(uint32_t pos) const
{
    std::vector<const Region*> out;
    const std::vector<Region>* regions = ctx_->regions;
    const char* contig = contigName();
    if (!regions || regions->empty()) {
        // A run without a region list walks whole contigs.
        static thread_local Region whole;
        // The returned pointer refers to this per-thread object, so the next such call on the same
        // thread overwrites it.
        whole.contig = contig;
        whole.start = 0;
        whole.end = ctx_->current_contig ? static_cast<uint32_t>(ctx_->current_contig->length) : 0;
        if (whole.end > pos)
            out.push_back(&whole);
        return out;
    }
    int i = std::min<int>(ctx_->shard.group, static_cast<int>(regions->size()) - 1);
    for (; i >= 0; i--) {
        const Region& r = (*regions)[static_cast<size_t>(i)];
        if (strcmp(r.contig, contig) != 0 || r.end <= pos)
            break;
        out.push_back(&r);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Cuts the part of [s, e) that lies inside regions into pieces of at most size bases; pieces never
// cross a region boundary. For one region covering 100 to 350 and size 100 the pieces are 100-200,
// 200-300 and 300-350. size must be above zero, or p would not advance.
void VariantCallAlgo::Engine::splitRegion(uint32_t s, uint32_t e, uint32_t size, std::vector<Region>& pieces) const
{
    pieces.clear();
    for (const Region* r : regionsReaching(s)) {
        const uint32_t from = std::max(r->start, s), to = std::min(r->end, e);
        // Taking the smaller of size and the remainder keeps p + size from wrapping near the top
        // of uint32_t.
        for (uint32_t p = from; p < to; p += std::min(size, to - p)) {
            Region piece;
            piece.contig = contigName();
            piece.start = p;
            piece.end = p + std::min(size, to - p);
            pieces.push_back(piece);
        }
    }
}

void VariantCallAlgo::Engine::init()
{
    Algo::Engine::init();
    if (writer) {
        // The part's file is made only if it outgrows memory.
        writer->openPart(outputPath, [this] { return shardOutputTempfile(*this, outputPath); });
        // Each shard opens a new stream, which compresses on the pool only
        // once told so.
        if (ctx_->pool && ctx_->pool->numThreads() >= 2)
            writer->setThreadPool(ctx_->pool);
        writer->beginContig(contigName());
    }
    // Marks that no block of this shard has been closed yet, which flushGVCFBlock, emitVariant and
    // finish test.
    head.clear(kNoBlock);
    pending.clear(0);
    if (dbsnp)
        dbsnp->setContig(contigName());
    if (given)
        given->setContig(contigName());
}

int VariantCallAlgo::Engine::computeAlleleCounts(const AlleleSpan& ref, std::vector<AlleleSpan>& alts,
                                                 const std::vector<GenotypeLikelihoods>& likelihoods, double& qual,
                                                 int mode, double call, double emit, int model, bool snp)
{
    // The leading :: selects the free function, which the member of the same name would otherwise
    // hide.
    return ::computeAlleleCounts(priors, afResult, given != nullptr, ref, alts, likelihoods, qual, mode, call, emit,
                                 model, snp);
}

const std::vector<double>& VariantCallAlgo::Engine::logPriors(int n, bool snp)
{
    return ::logPriors(priors, n, snp);
}

void VariantCallAlgo::Engine::emit(VCFRecord& rec)
{
    if (!writer)
        return;
    // The buffer is kept per thread so that its capacity is reused from record to record.
    thread_local std::string line;
    line.clear();
    rec.appendLine(line, *samples);
    writeLine(line, static_cast<uint32_t>(rec.position), static_cast<uint32_t>(rec.end));
}

void VariantCallAlgo::Engine::emitBlock(GQBlock& block)
{
    VCFRecord rec(block, contigName(), samples->empty() ? "" : (*samples)[0].c_str());
    emit(rec);
}

void VariantCallAlgo::Engine::writeBlock(GQBlock& block)
{
    if (!writer)
        return;
    thread_local std::string line;
    line.clear();
    VCFRecord::appendBlockLine(line, block, contigName(), samples->empty() ? "" : (*samples)[0].c_str(), *samples);
    writeLine(line, block.start, block.end);
}

void VariantCallAlgo::Engine::writeLine(const std::string& line, uint32_t start, uint32_t end)
{
    IOHandle* out = writer->out();
    // A failed write leaves the handle's error set.
    (void)out->write(line.data(), line.size());
    if (out->error()) {
        fprintf(stderr, "%s: %s\n", writer->path().c_str(), out->strerror());
        throw RuntimeError(ERRMSG_FORMAT("%s: failed to write to temp file", algo_->name().c_str()));
    }
    // Indexing follows the error check, so a line whose write failed is not indexed.
    writer->indexRecord(start, end);
}

// Adds positions [a, e) to the pending block. rows holds k + 1 log10 likelihoods per position, in
// step with bases and depths. Positions already recorded or covered by the last variant are
// skipped, and a gap or a change of GQ band starts a new block.
void VariantCallAlgo::Engine::addRefConfidence(uint32_t a, uint32_t e, const char* bases,
                                               const int32_t* depths, const double* rows, int k)
{
    VASSERT(k >= 1);
    const size_t width = static_cast<size_t>(k) + 1;
    // emitVariant leaves end below start to mark the variant's span. Once a batch reaches past
    // that span, the block becomes an empty one at the variant's end.
    if (pending.end < pending.start) {
        // [end, start) is covered by a variant.
        if (pending.start >= e)
            return;
        pending.end = pending.start;
        pending.bases.clear();
    }
    if (pending.end >= e)
        return;
    if (pending.end < a) {
        if (pending.start < pending.end)
            flushGVCFBlock();
        pending.start = a;
        // An empty block keeps its position as its end.
        pending.end = a;
    } else if (a < pending.end) {
        // With pending.end 105 and a 100, the first five positions are already in the block, so
        // the three inputs advance together by five positions.
        uint32_t skip = pending.end - a;
        bases += skip;
        depths += skip;
        rows += skip * width;
        a = pending.end;
    }
    const std::vector<int>& bands = *gqBands;
    for (uint32_t i = a; i < e; i++, bases++, depths++, rows += width) {
        double best = -INFINITY, second = -INFINITY;
        for (size_t j = 0; j < width; j++) {
            double v = rows[j];
            if (v > best) {
                second = best;
                best = v;
            } else if (v > second) {
                second = v;
            }
        }
        // GQ is the phred distance between the two best likelihoods, truncated and capped at 99:
        // -0.1 against -2.66 gives 25.6, so 25.
        double g = 10.0 * (best - second);
        // No likelihoods at all (NaN) give no confidence.
        int gq = std::isnan(g) ? 0 : g >= 100.0 ? 99 : static_cast<int>(g);
        if (gq < pending.bandLow || gq >= pending.bandHigh) {
            pending.end = i;
            if (pending.start < i)
                flushGVCFBlock();
            // Finds the first band start above gq. With starts 1, 20, 60 and INT32_MAX, a GQ of 25
            // gives the band [20, 60) and a GQ of 0 gives [0, 1). The closing INT32_MAX guarantees
            // a match.
            auto it = std::upper_bound(bands.begin(), bands.end(), gq);
            VASSERT(it != bands.end());
            pending.bandHigh = *it;
            pending.bandLow = it == bands.begin() ? 0 : *(it - 1);
            pending.start = i;
        }
        pending.GQs.push_back(gq);
        pending.DPs.push_back(*depths);
        if (pending.minPL.empty())
            pending.minPL.assign(width, INT32_MAX);
        VASSERT(pending.minPL.size() == width);
        // Keeps the smallest PL per genotype over the block: positions with 0,26,300 and 0,31,280
        // give 0,26,280.
        for (size_t j = 0; j < width; j++)
            pending.minPL[j] = std::min(pending.minPL[j], phredRound(rows[j] - best));
        pending.bases.push_back(*bases);
    }
    pending.end = e;
}

void VariantCallAlgo::Engine::flushGVCFBlock()
{
    // The shard's first closed block is held back, since it may continue the previous shard's
    // tail. Later blocks are written at once.
    if (head.start == kNoBlock) {
        head.swap(pending);
        pending.clear(head.end);
        return;
    }
    emitBlock(pending);
    pending.clear(pending.end);
}

// Closes the reference block before writing the variant, so that lines stay in position order,
// then leaves pending in the covered state that addRefConfidence recognises.
void VariantCallAlgo::Engine::emitVariant(VCFRecord& rec, uint32_t windowStart, uint32_t windowEnd,
                                          const std::vector<char>& window)
{
    uint32_t start = static_cast<uint32_t>(rec.position);
    uint32_t end = static_cast<uint32_t>(rec.end);
    if (pending.start < pending.end)
        flushGVCFBlock();
    else if (head.start == kNoBlock)
        head.start = head.end = start;
    emit(rec);
    // For a variant over [500, 503) this gives end 500 and start 503. The bands of -1 make the
    // next position open a new block.
    pending.end = start;
    pending.start = end;
    pending.bandLow = pending.bandHigh = -1;
    pending.minPL.clear();
    pending.GQs.clear();
    pending.DPs.clear();
    pending.bases.clear();
    char base = '.';
    // Testing end against windowStart first keeps the unsigned subtraction from wrapping. Outside
    // the window the base stays '.'.
    if (end >= windowStart && end < windowEnd && end - windowStart < window.size())
        base = window[end - windowStart];
    pending.bases.push_back(base);
}

// Returns the output column of the read's sample, or -1 when the sample is unknown or not written.
int VariantCallAlgo::Engine::sampleColumn(const Read* read) const
{
    const int input = readSampleNumber(read);
    if (input < 0 || static_cast<size_t>(input) >= inputSampleColumn->size())
        return -1;
    return (*inputSampleColumn)[static_cast<size_t>(input)];
}

Algo::Result* VariantCallAlgo::Engine::finish()
{
    const uint32_t shardEnd = ctx_->shard.end;
    const Contig* contig = ctx_->current_contig;
    // At the contig's end no later shard can extend the block, so it is closed here. Elsewhere it
    // stays open and becomes the tail.
    if (pending.start < pending.end && contig && contig->length >= 0 &&
        shardEnd >= static_cast<uint32_t>(contig->length))
        flushGVCFBlock();
    // Nothing was closed or emitted, so the open block covers the shard's reference output. It
    // travels as the tail, with an empty head at its start; without one, both sit empty at the
    // shard's end.
    if (head.start == kNoBlock) {
        uint32_t p = pending.start;
        if (p >= pending.end) {
            p = shardEnd;
            pending.start = pending.end = p;
        }
        head.start = head.end = p;
    }
    if (!writer)
        return nullptr;
    std::unique_ptr<Result> r(newResult());
    r->head.swap(head);
    r->tail.swap(pending);
    writer->flush(*r);
    writer->close(); // the result's part owns any file from here
    return r.release();
}

void VariantCallAlgo::merge(const ShardRecord* shard, Algo::Result* result)
{
    (void)shard;
    if (!result)
        return;
    // Ownership is taken here, so the result is freed on return, after appendPart has used it.
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);
    writer->appendPart(r.get());
}
