// The tumor-normal caller's engine: its life over each shard, the walk of
// its windows and the active regions cut from them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/AlgoContext.h"
#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/tumor_normal.h"
#include "algo/shard_files.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/bam_record.h"

namespace {

// Loci are scored this far behind the window, so a shard reads at least
// this much beyond its ends.
constexpr uint32_t kLag = 100;
// Active regions are processed in pieces of at most this many bases.
constexpr uint32_t kMaxRegion = 300;
// Shorter read clips are not scored.
constexpr int kMinClipLength = 30;

} // namespace

// The VCF caches are copied so that each engine can set the contig on its own ones in init(). The
// pair-HMM, the sample indexes and the shard writer's parent come from the algorithm object by raw
// pointer or value, so that object has to outlive the engine.
VIdevurizida::Engine::Engine(AlgoContext& ctx, VIdevurizida& a)
    : VariantCallAlgo::Engine(ctx, a), VIdevurizida::Param(a.param), algo(a), pairHmm(a.pairHmm.get()),
      tumorIndex(a.tumorIndex), normalIndex(a.normalIndex), activity(50, 17.0, 1e-5)
{
    for (const auto& c : a.cosmicCaches)
        cosmicCaches.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& p : a.ponCaches)
        ponCaches.push_back(std::make_unique<VCFCache>(*p));
    if (a.hapBamWriter)
        shardWriter_ = std::make_unique<HapBamWriter>(a.hapBamWriter.get());
}

// Cleans up after a shard that did not reach the end of finish(). There each path is cleared once
// it moves into the result, so a path that is still set here belongs to a temporary file nobody
// else will remove. The handle is closed before its file is unlinked.
VIdevurizida::Engine::~Engine()
{
    if (areaInfo_)
        std::fclose(areaInfo_);
    if (!areaInfoTempPath_.empty())
        unlink(areaInfoTempPath_.c_str());
    if (!bamTempPath_.empty())
        unlink(bamTempPath_.c_str());
}

// Prepares the shard: the base init() comes first, because the fetch range is widened below from
// the values already in fetch_start_ and fetch_end_.
void VIdevurizida::Engine::init()
{
    VariantCallAlgo::Engine::init();
    const uint32_t shardStart = ctx_->shard.start;
    uint32_t from = 0, to = 0;
    currentInterval(*ctx_, from, to);
    activity.reset(std::max(from, shardStart));
    // At least 100 bases, or more when activity spreads further than that, so that loci near the
    // shard's ends see all their neighbours.
    const uint32_t margin = std::max<uint32_t>(kLag, activity.spreadDistance());
    const uint64_t length = ctx_->current_contig ? static_cast<uint64_t>(ctx_->current_contig->length) : 0;
    // Guards against unsigned wrap: with a margin of 100, a start of 1000 becomes 900 and a start
    // of 40 becomes 0.
    fetch_start_ = fetch_start_ > margin ? fetch_start_ - margin : 0;
    // The sum is made in 64 bits so it cannot wrap, then capped at the contig's length. Without a
    // contig the length is 0 and so is the fetch end.
    fetch_end_ = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{fetch_end_} + margin + 600));
    lastStart = lastEnd = shardStart;
    // Has to follow the widening above, since the queue starts at the new fetch_start_.
    depthQueue.reset(fetch_start_, resample_read_len);
    for (auto& c : cosmicCaches)
        c->setContig(contigName());
    for (auto& p : ponCaches)
        p->setContig(contigName());
    if (!algo.areaInfoPath.empty()) {
        // The path is stored before the file is opened, so the destructor also removes it when a
        // later step throws.
        areaInfoTempPath_ = tempfile(*this, algo.areaInfoPath, 0);
        areaInfo_ = openShardFile(areaInfoTempPath_, "w", O_WRONLY | O_TRUNC);
        if (!areaInfo_)
            throw RuntimeError("Failed to open areainfo file");
    }
    if (shardWriter_) {
        bamTempPath_ = tempfile(*this, algo.bamOutput, 0);
        shardWriter_->open(bamTempPath_.c_str());
    }
}

// Scores the loci of [start - 100, end - 100), so that windows in a row tile without gap or
// overlap: [1000, 2000) and [2000, 3000) score [900, 1900) and [1900, 2900). Then the active
// regions completed so far are processed.
void VIdevurizida::Engine::exec(uint32_t start, uint32_t end)
{
    // Loci are scored behind the window, so that reads starting in it still
    // add to them.
    const uint32_t lo = start >= kLag ? start - kLag : 0;
    const uint32_t hi = end >= kLag ? end - kLag : 0;
    // The first window also takes the loci fetched ahead of lo. fetch_start_ still holds the value
    // from init() here, as cutActiveRegions() moves it only afterwards.
    if (start == ctx_->shard.start && fetch_start_ < lo)
        lociCalcActivity(fetch_start_, lo);
    lociCalcActivity(lo, hi);
    // No later window will reach the last loci, so the shard's final window scores them up to the
    // end of the fetch range.
    if (end == ctx_->shard.end && hi < fetch_end_)
        lociCalcActivity(hi, fetch_end_);
    cutActiveRegions();
}

// Takes finished regions from the activity profile and hands them on in pieces; exec() calls it
// after each window and finish() once more for the rest.
void VIdevurizida::Engine::cutActiveRegions()
{
    // e is declared outside the loop because its last value is used after it to move fetch_start_
    // forward. An e below 100 counts as 0 there, and the max keeps the start from going back.
    uint32_t s = 0, e = 0;
    std::vector<Region> pieces;
    while (activity.popRegion(s, e, 50, kMaxRegion)) {
        splitRegion(s, e, kMaxRegion, pieces);
        for (const Region& piece : pieces)
            processRegion(piece);
    }
    // A region still forming starts at or after e.
    fetch_start_ = std::max(fetch_start_, e >= kLag ? e - kLag : 0);
}

// Loads the reference and then the reads of a region. Returns the number of reference bases, 0 for
// an empty region or no reference, or whatever non-positive value getSequence() gave. The window
// it leaves in refWindow is what annotateSite() later passes to the annotators.
int64_t VIdevurizida::Engine::fetchRegion(const Region& region, std::vector<Read*>& reads)
{
    if (region.end <= region.start || !ctx_->reference)
        return 0;
    refWindow.resize(region.end - region.start);
    const int64_t got = ctx_->reference->getSequence(contigName(), region.start, region.end, refWindow.data());
    if (got <= 0)
        return got;
    // The reference may come back short: for [500, 800) with 250 bases the window becomes [500,
    // 750), and reads are fetched for that stretch only.
    refWindow.resize(static_cast<size_t>(got));
    refWindowStart = region.start;
    refWindowEnd = region.start + static_cast<uint32_t>(got);
    fetchReads(refWindowStart, refWindowEnd, reads);
    return got;
}

void VIdevurizida::Engine::fetchReads(uint32_t start, uint32_t end, std::vector<Read*>& reads)
{
    if (ctx_->reads)
        ctx_->reads->getReads(start, end, readFlagMask, reads);
}

void VIdevurizida::Engine::filterReadClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                           std::vector<int>& clipStatus, std::vector<double>& likelihoods)
{
    filterClipsByLength(haplotypes, clips, clipStatus, likelihoods, kMinClipLength);
}

// Sets CLIP_PASS_BASE_FILTER on the clips worth scoring. The length bound is inclusive: with a
// minimum of 30, a clip from 10 to 40 passes and one from 10 to 39 does not.
void VIdevurizida::Engine::filterClipsByLength(const std::vector<Allele>& haplotypes,
                                               const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                                               std::vector<double>& likelihoods, int minLength) const
{
    const size_t H = haplotypes.size();
    for (size_t i = 0; i < clips.size(); i++) {
        const ReadClip& c = clips[i];
        const Read* r = c.read;
        bool pass = c.qstop - c.qstart >= minLength;
        // Mapping quality and the bad-mate mark are tested only for reads outside the normal
        // sample; a normal read needs the length alone.
        if (pass && readSampleNumber(r) != normalIndex)
            pass = r->mapq >= min_map_qual && !(r->xflag & BAM_MARK_BADMATE);
        // A rejected clip gets NaN in the first cell of its row, which is enough to mark the whole
        // row. With no haplotypes there is no cell to write.
        if (pass)
            clipStatus[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            likelihoods[i * H] = std::copysign(NAN, -1.0); // the pair-HMM skips the row
    }
}

// Closes the shard: activity is cut at the interval's end, the last regions are processed, and
// only then are the outputs closed, since processing may still write to them.
Algo::Result* VIdevurizida::Engine::finish()
{
    uint32_t from = 0, to = 0;
    currentInterval(*ctx_, from, to);
    activity.truncate(to);
    cutActiveRegions();
    auto r = std::make_unique<Result>();
    if (areaInfo_) {
        FILE* f = areaInfo_;
        // Cleared before the close, so that the destructor does not close the handle a second time
        // if fclose() fails and the exception unwinds.
        areaInfo_ = nullptr;
        if (std::ferror(f) != 0 || std::fclose(f) != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", algo.name().c_str(),
                                             areaInfoTempPath_.c_str(), std::strerror(errno)));
        // Copying the path and clearing the member passes the temporary file on with the result;
        // the destructor then leaves it in place.
        r->areaInfoTempPath = areaInfoTempPath_;
        areaInfoTempPath_.clear();
    }
    if (shardWriter_) {
        shardWriter_->close();
        r->bamTempPath = bamTempPath_;
        bamTempPath_.clear();
    }
    // The cast relies on the base finish() returning a VariantCallAlgo::Result.
    r->vcfResult = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::finish());
    return r.release();
}
