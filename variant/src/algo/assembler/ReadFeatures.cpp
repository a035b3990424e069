// Read features: what the reads show at every position of the window, and
// the alleles well enough supported to build haplotypes from.

#include <algorithm>
#include <cstdio>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/ReadFeatureWalk.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

using Feature = FeatureGraphAssembler::Feature;

namespace {
// An allele list of up to 16 entries is searched in order; the 17th entry makes addFeature build
// the hash index.
constexpr size_t kScannedAlleles = 16;
} // namespace

// Returns the position of the sequence in alleles, or -1. An empty index means the list is still
// short enough to scan; once the index has entries it is trusted alone, so it has to cover the
// whole list.
int Feature::findAllele(const std::string& sequence) const
{
    if (alleleIndex.empty()) {
        for (size_t i = 0; i < alleles.size(); ++i)
            if (alleles[i].sequence == sequence)
                return static_cast<int>(i);
        return -1;
    }
    auto it = alleleIndex.find(sequence);
    return it == alleleIndex.end() ? -1 : it->second;
}

// Adds count to the allele with this sequence, or appends the allele. The depth grows by one per
// call whatever count is, so it equals the number of reads only when each read calls this once per
// position.
void addFeature(Feature& feature, const std::string& sequence, int count)
{
    const int i = feature.findAllele(sequence);
    if (i >= 0) {
        feature.alleles[static_cast<size_t>(i)].count += count;
    } else {
        feature.alleles.push_back(FeatureGraphAssembler::FeatureAllele{sequence, count});
        // An existing index takes just the new allele, under the position it was appended at.
        // Otherwise, on passing the scan limit, all alleles are indexed at once, because
        // findAllele stops scanning from then on.
        if (!feature.alleleIndex.empty())
            feature.alleleIndex.emplace(sequence, static_cast<int>(feature.alleles.size() - 1));
        else if (feature.alleles.size() > kScannedAlleles)
            for (size_t k = 0; k < feature.alleles.size(); ++k)
                feature.alleleIndex.emplace(feature.alleles[k].sequence, static_cast<int>(k));
    }
    feature.depth += 1;
}

// The length tested is that of the clip's kept part, not of the whole read. Both intervals are
// half-open: for a window starting at 100, a read with rstop 100 does not overlap it.
bool isFeatureRead(const ReadClip& clip, Locus hapStart, Locus hapEnd, int minReadLength, int minMapQual)
{
    return clip.qstop - clip.qstart >= minReadLength && clip.read->mapq >= minMapQual && !(clip.read->xflag & 1) &&
           clip.rstart < hapEnd && clip.rstop > hapStart;
}

namespace {

// A soft clip before every aligned base is leading, also behind a hard clip.
bool isLeadingClip(const Read* read, const BlockIter& it)
{
    // The bound leaves out the operation just before it.index. With an index of 2 only operation 0
    // is tested, and with 1 none is, which makes the clip leading. Adding to k instead of
    // subtracting from the index avoids unsigned wrap-around at 0.
    for (uint32_t k = 0; k + 1 < it.index; ++k)
        if (bam_cigar_op(read->cigar[k]) != BAM_CHARD_CLIP)
            return false;
    return true;
}

// The good bases of a soft clip next to the alignment: rightwards from the
// block start for a trailing clip, leftwards from its end for a leading one
// (then reversed, so that both begin at the alignment).
void collectSoftClip(const ReadClip& clip, const BlockIter& it, Locus hapStart, int minBaseQual,
                     FeatureGraphAssembler::SoftClipTable& clips)
{
    Read* read = clip.read;
    const uint8_t* quals = read->quals();
    auto qual = [&](int32_t x) { return featurewalk::baseQual(clip, quals, x); };
    const int32_t qbeg = static_cast<int32_t>(it.qbeg), qend = static_cast<int32_t>(it.qend);
    // The walk reports only soft clips with rbeg inside the window, so this offset stays within
    // the table.
    FeatureGraphAssembler::SoftClips& entry = clips[it.rbeg - hapStart];
    if (isLeadingClip(read, it)) {
        if (qend > clip.qstop)
            return;
        int32_t s = qend;
        // Bases are taken from the alignment outwards up to the first poor one. For a block [0,
        // 12) with offset 6 at or below minBaseQual and 7 to 11 above it, s stops at 7 and five
        // bases are kept.
        const int32_t floor = std::max(qbeg, clip.qstart);
        while (s > floor && qual(s - 1) > minBaseQual)
            --s;
        if (s == qend)
            return;
        std::string key(read->bases() + s, static_cast<size_t>(qend - s));
        std::reverse(key.begin(), key.end());
        entry.leading[key].push_back(read);
    } else {
        // A block that begins before the clip's kept part has lost the bases touching the
        // alignment, so it gives no key.
        if (qbeg < clip.qstart)
            return;
        int32_t e = qbeg;
        const int32_t ceiling = std::min(qend, clip.qstop);
        while (e < ceiling && qual(e) > minBaseQual)
            ++e;
        if (e == qbeg)
            return;
        entry.trailing[std::string(read->bases() + qbeg, static_cast<size_t>(e - qbeg))].push_back(read);
    }
}

} // namespace

void collectReadFeatures(Locus hapStart, Locus hapEnd, const std::vector<ReadClip>& reads, const char* refBases,
                         std::vector<Feature>& features, FeatureGraphAssembler::SoftClipTable& clips, int minBaseQual,
                         bool extendSoftclip, int minReadLength, int minMapQual)
{
    // An empty or inverted window gives 0 here instead of a wrapped difference, and both tables
    // come back empty.
    const size_t n = hapEnd > hapStart ? hapEnd - hapStart : 0;
    features.assign(n, Feature());
    clips.assign(n, FeatureGraphAssembler::SoftClips());
    if (n == 0)
        return;
    for (size_t i = 0; i < n; ++i) {
        features[i].pos = hapStart + static_cast<Locus>(i);
        features[i].refBase = refBases[i];
    }
    uint32_t kinds = BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION;
    if (extendSoftclip)
        kinds |= BLOCK_SOFTCLIP;
    featurewalk::Pending pending;
    for (const ReadClip& clip : reads) {
        if (!isFeatureRead(clip, hapStart, hapEnd, minReadLength, minMapQual))
            continue;
        // A deleted position arrives as an empty text and is counted as an allele like any other,
        // so deletions add to the depth too.
        featurewalk::walk(
            clip, hapStart, hapEnd, minBaseQual, kinds, featurewalk::Deletions::Always, pending,
            [&](Locus pos, const std::string& text) { addFeature(features[pos - hapStart], text, 1); },
            [&](const BlockIter& it) { collectSoftClip(clip, it, hapStart, minBaseQual, clips); });
    }
}

// Sorts positions by how many alleles survive the support tests: two or more go to multi, a lone
// allele other than the reference base to single, and the rest are dropped. Results are appended
// in the order of features, without clearing either list.
void selectFeatures(const std::vector<Feature>& features, std::vector<Feature>& multi, std::vector<Feature>& single,
                    const FeatureGraphAssembler::Param& param)
{
    for (const Feature& f : features) {
        if (f.depth < param.minDepth)
            continue;
        Feature kept;
        kept.pos = f.pos;
        kept.refBase = f.refBase;
        kept.depth = f.depth;
        const double depth = f.depth;
        for (const FeatureGraphAssembler::FeatureAllele& a : f.alleles) {
            // Only a one-base text counts as a SNP; the empty text of a deletion and the longer
            // text of an insertion both use the indel limits.
            const bool snp = a.sequence.size() == 1;
            const int support = snp ? param.minSnpSupport : param.minIndelSupport;
            const double ratio = snp ? param.minSnpRatio : param.minIndelRatio;
            // Both limits must hold. With a support of 3, a ratio of 0.25 and a depth of 20, a
            // count of 4 fails because 5 are needed.
            if (a.count >= support && a.count >= depth * ratio)
                addFeature(kept, a.sequence, a.count);
        }
        if (kept.alleles.size() >= 2)
            multi.push_back(std::move(kept));
        else if (kept.alleles.size() == 1 &&
                 !(kept.alleles[0].sequence.size() == 1 && kept.alleles[0].sequence[0] == kept.refBase))
            single.push_back(std::move(kept));
    }
}

// Alleles A seen 12 times and a deletion seen 3 times give "A(12) -(3) " and a newline. Only the
// number passes through the fixed buffer, so a long insertion cannot be cut short.
std::string featureAllelesToString(const Feature& feature)
{
    std::string out;
    char buf[32];
    for (const FeatureGraphAssembler::FeatureAllele& a : feature.alleles) {
        if (a.sequence.empty()) {
            std::snprintf(buf, sizeof buf, "-(%d) ", a.count);
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "(%d) ", a.count);
            out += a.sequence + buf;
        }
    }
    out += '\n';
    return out;
}
