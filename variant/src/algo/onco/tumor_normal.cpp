/*
 * Matches the header's samples to tumor and normal, works out which interval and active regions a
 * shard handles, marks clips that a haplotype explains, and prepares given alleles. The functions
 * keep no state between calls; results come back as return values or through reference arguments.
 * For given alleles, usableGivenAlt expects text that decodeGivenAllele has already handled, since
 * it turns down symbolic codes by their letter.
 */
#include "algo/onco/tumor_normal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/AlgoContext.h"
#include "algo/annotator/BuggyPhaser.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Region.h"

// The two indexes are both input and output: pass them negative to have the samples searched for,
// as a non-negative one counts as already found.
void findTumorNormalSamples(const BamHeader& header, const std::string& algo, bool detectPon,
                            std::string& tumorSample, const std::string& normalSample, int& tumorIndex,
                            int& normalIndex)
{
    auto fail = [&algo](const std::string& message) { return InvalidArgument(algo + message); };
    bool unused = false;
    for (const ReadGroup& rg : header.readGroups) {
        const int si = rg.sampleIndex;
        // Further read groups of a matched sample are skipped here, so the "multiple" errors arise
        // only when another sample index brings a matching name.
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
            // Only noted for now: a missing tumor or normal is reported first, which is the more
            // useful message when a sample name was mistyped.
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
    // shard.group indexes the region list. A negative or out-of-range group, or an empty list,
    // leaves the whole contig.
    if (ctx.regions && !ctx.regions->empty() && ctx.shard.group >= 0 &&
        static_cast<size_t>(ctx.shard.group) < ctx.regions->size()) {
        const Region& r = (*ctx.regions)[static_cast<size_t>(ctx.shard.group)];
        from = r.start;
        to = r.end;
    }
}

bool regionInShard(uint32_t shardStart, uint32_t shardEnd, uint32_t lastStart, uint32_t lastEnd, uint32_t s,
                   uint32_t e)
{
    if (e <= shardStart)
        return false;
    // For shard [100, 200) and last region [180, 230), a region [230, 260) is still taken. The one
    // after it is not, because the last start is then 230. An empty last region continues nothing.
    if (s >= shardEnd)
        return lastStart < shardEnd && lastEnd >= s && lastEnd > lastStart;
    return true;
}

void markWellAligned(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHap,
                     double maxErrorPerRead, int bit, std::vector<int>& clipStatus)
{
    for (size_t c = 0; c < clips.size(); c++) {
        const double* row = matrix.data() + c * nHap;
        if (nHap == 0 || std::isnan(row[0]))
            continue;
        const int length = clips[c].qstop - clips[c].qstart;
        // A 120-base clip expects ceil(2.4) = 3 errors, so the limit is -12; with maxErrorPerRead
        // at 2 it is -8.
        const double limit = -4.0 * std::min(std::ceil(0.02 * length), maxErrorPerRead);
        for (size_t h = 0; h < nHap; h++)
            if (row[h] >= limit) {
                clipStatus[c] |= bit;
                break;
            }
    }
}

std::unique_ptr<BuggyPhaser> makeRegionPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>* records)
{
    int refHaplotype = -1;
    for (size_t h = 0; h < haplotypes.size() && refHaplotype < 0; h++)
        if (haplotypes[h].isRef)
            refHaplotype = static_cast<int>(h);
    return std::make_unique<BuggyPhaser>(static_cast<int>(haplotypes.size()), refHaplotype, records);
}

std::string decodeGivenAllele(const std::string& text)
{
    // The length test leaves "<>" as it is, since it has no name to look up.
    if (text.size() >= 3 && text.front() == '<' && text.back() == '>')
        return std::string(lookupSymbolicAllele(text.c_str(), text.size()), 1);
    return text;
}

void splitAlleleList(const std::string& text, std::vector<std::string>& out)
{
    out.clear();
    size_t from = 0;
    // The <= lets a trailing comma yield a last empty field and an empty text yield one empty
    // field. "A,,G" gives "A" and ",G".
    while (from <= text.size()) {
        size_t to = text.find(',', from);
        if (to == from || to == std::string::npos)
            to = text.size();
        out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
}

bool usableGivenAlt(const std::string& alt)
{
    // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
    // explicitly.
    return !alt.empty() &&
           std::all_of(alt.begin(), alt.end(), [](char c) { return c != 0 && strchr("ACGTNacgtn", c) != nullptr; });
}

void trimSharedBases(uint32_t& pos, std::string& ref, std::vector<std::string>& alts)
{
    auto shared = [&](bool suffix) {
        size_t k = 0;
        for (;; k++) {
            if (alts.empty() || k + 1 >= ref.size())
                return k;
            const char c = suffix ? ref[ref.size() - 1 - k] : ref[k];
            for (const std::string& a : alts)
                if (k + 1 >= a.size() || (suffix ? a[a.size() - 1 - k] : a[k]) != c)
                    return k;
        }
    };
    // The tail is cut before the head is measured, so no base is counted in both. At pos 10, CAG
    // with CTG first becomes CA with CT, then A with T at pos 11.
    const size_t tail = shared(true);
    ref.resize(ref.size() - tail);
    for (std::string& a : alts)
        a.resize(a.size() - tail);
    const size_t head = shared(false);
    ref.erase(0, head);
    for (std::string& a : alts)
        a.erase(0, head);
    pos += static_cast<uint32_t>(head);
}
