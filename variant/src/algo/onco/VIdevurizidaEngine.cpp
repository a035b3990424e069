// The tumor-normal caller's engine: its life over each shard.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/AlgoContext.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/tumor_normal.h"
#include "algo/shard_files.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"

namespace {

// Loci are scored this far behind the window, so a shard reads at least
// this much beyond its ends.
constexpr uint32_t kLag = 100;

} // namespace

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

VIdevurizida::Engine::~Engine()
{
    if (areaInfo_)
        std::fclose(areaInfo_);
    if (!areaInfoTempPath_.empty())
        unlink(areaInfoTempPath_.c_str());
    if (!bamTempPath_.empty())
        unlink(bamTempPath_.c_str());
}

void VIdevurizida::Engine::init()
{
    VariantCallAlgo::Engine::init();
    const uint32_t shardStart = ctx_->shard.start;
    uint32_t from = 0, to = 0;
    currentInterval(*ctx_, from, to);
    activity.reset(std::max(from, shardStart));
    const uint32_t margin = std::max<uint32_t>(kLag, activity.spreadDistance());
    const uint64_t length = ctx_->current_contig ? static_cast<uint64_t>(ctx_->current_contig->length) : 0;
    fetch_start_ = fetch_start_ > margin ? fetch_start_ - margin : 0;
    fetch_end_ = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{fetch_end_} + margin + 600));
    lastStart = lastEnd = shardStart;
    depthQueue.reset(fetch_start_, resample_read_len);
    for (auto& c : cosmicCaches)
        c->setContig(contigName());
    for (auto& p : ponCaches)
        p->setContig(contigName());
    if (!algo.areaInfoPath.empty()) {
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

void VIdevurizida::Engine::exec(uint32_t start, uint32_t end)
{
    // Locus evidence, active regions and calling come with the region
    // pipeline; until then a window yields no records.
    (void)start;
    (void)end;
}

Algo::Result* VIdevurizida::Engine::finish()
{
    uint32_t from = 0, to = 0;
    currentInterval(*ctx_, from, to);
    activity.truncate(to);
    auto r = std::make_unique<Result>();
    if (areaInfo_) {
        FILE* f = areaInfo_;
        areaInfo_ = nullptr;
        if (std::ferror(f) != 0 || std::fclose(f) != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", algo.name().c_str(),
                                             areaInfoTempPath_.c_str(), std::strerror(errno)));
        r->areaInfoTempPath = areaInfoTempPath_;
        areaInfoTempPath_.clear();
    }
    if (shardWriter_) {
        shardWriter_->close();
        r->bamTempPath = bamTempPath_;
        bamTempPath_.clear();
    }
    r->vcfResult = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::finish());
    return r.release();
}
