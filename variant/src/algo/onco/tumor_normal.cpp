#include "algo/onco/tumor_normal.h"

#include <climits>
#include <cstdint>

#include "algo/AlgoContext.h"
#include "base/Exception.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/Region.h"

void findTumorNormalSamples(const BamHeader& header, const std::string& algo, bool detectPon,
                            std::string& tumorSample, const std::string& normalSample, int& tumorIndex,
                            int& normalIndex)
{
    auto fail = [&algo](const std::string& message) { return InvalidArgument(algo + message); };
    bool unused = false;
    for (const ReadGroup& rg : header.readGroups) {
        const int si = rg.sampleIndex;
        if ((tumorIndex >= 0 && si == tumorIndex) || (normalIndex >= 0 && si == normalIndex))
            continue;
        // Without SM the group has no name to match: an empty normal name
        // would otherwise take it as the normal.
        const bool named = rg.sample != nullptr;
        const std::string sm = named ? rg.sample : "";
        if (detectPon && named) {
            if (tumorIndex >= 0)
                throw fail(": multiple tumor sample id");
            tumorIndex = si;
            tumorSample = sm;
        } else if (named && sm == tumorSample) {
            if (tumorIndex >= 0)
                throw fail(": multiple tumor sample id");
            tumorIndex = si;
        } else if (named && !normalSample.empty() && sm == normalSample) {
            if (normalIndex >= 0)
                throw fail(": multiple normal sample id");
            normalIndex = si;
        } else {
            unused = true;
        }
    }
    if (tumorIndex < 0)
        throw fail(": tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
    if (!normalSample.empty() && normalIndex < 0)
        throw fail(": normal sample SM tag \"" + normalSample + "\" is not present in the bam file");
    if (unused)
        throw fail(": the input bam file has SM tags that are not being used");
}

void currentInterval(const AlgoContext& ctx, uint32_t& from, uint32_t& to)
{
    from = 0;
    to = ctx.current_contig ? static_cast<uint32_t>(ctx.current_contig->length) : UINT32_MAX;
    if (ctx.regions && !ctx.regions->empty() && ctx.shard.group >= 0 &&
        static_cast<size_t>(ctx.shard.group) < ctx.regions->size()) {
        const Region& r = (*ctx.regions)[static_cast<size_t>(ctx.shard.group)];
        from = r.start;
        to = r.end;
    }
}
