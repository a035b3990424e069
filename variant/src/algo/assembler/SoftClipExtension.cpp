// Soft-clip extension: the soft-clipped ends of the reads, merged per anchor,
// are aligned to the reference beside the anchor and become features.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/smithwaterman.h"
#include "base/Assert.h"

using Feature = FeatureGraphAssembler::Feature;
using ClipExtension = FeatureGraphAssembler::ClipExtension;

namespace {

// Clip alignments score leading gaps and end where the clip ends.
const SMITHWATERMAN::SWParameters kClipParameters{25, -50, -110, -6};

// Clips that begin another surviving clip give it their reads; keys arrive
// longest first, so a prefix always meets the clips it may join.
std::vector<std::pair<std::string, std::vector<Read*>>> mergePrefixes(const FeatureGraphAssembler::ClipReads& clips)
{
    std::vector<std::pair<std::string, std::vector<Read*>>> survivors;
    for (const auto& [key, reads] : clips) {
        auto into = std::find_if(survivors.begin(), survivors.end(), [&key = key](const auto& s) {
            return s.first.size() > key.size() && s.first.compare(0, key.size(), key) == 0;
        });
        if (into != survivors.end())
            into->second.insert(into->second.end(), reads.begin(), reads.end());
        else
            survivors.emplace_back(key, reads);
    }
    return survivors;
}

// Turns an accepted clip alignment into features, walking it in read order
// from reference position R. Inserted bases go with the base before them;
// at the window start, where there is none, they wait for the base after.
class ClipWalk {
public:
    ClipWalk(Locus hapStart, const char* refBases, std::vector<Feature>& features, ClipExtension& ext)
        : hapStart_(hapStart), ref_(refBases), features_(features), ext_(ext),
          count_(static_cast<int>(ext.reads.size()))
    {
    }

    Locus R = 0;

    void step(uint32_t op, const char* clip, size_t& ci)
    {
        const uint32_t len = cigarOpLength(op);
        switch (cigarOpCode(op)) {
        case BAM_CINS:
            if (!active_) {
                if (R > hapStart_)
                    start(R - 1, false), text_ += ref_[R - 1 - hapStart_];
                else
                    start(R, true);
            }
            text_.append(clip + ci, len);
            ci += len;
            break;
        case BAM_CMATCH:
            for (uint32_t k = 0; k < len; ++k, ++R) {
                if (active_ && open_ && pos_ == R) {
                    text_ += clip[ci++];
                    open_ = false;
                    continue;
                }
                take();
                start(R, false);
                text_ += clip[ci++];
            }
            break;
        case BAM_CDEL:
            for (uint32_t k = 0; k < len; ++k, ++R) {
                if (active_ && open_ && pos_ == R) {
                    open_ = false;
                    continue;
                }
                take();
                start(R, false);
            }
            break;
        default:
            VASSERT(0);
        }
    }

    void take()
    {
        if (active_ && !open_) {
            addFeature(features_[pos_ - hapStart_], text_, count_);
            ext_.features.push_back(FeatureGraphAssembler::ClipFeature{pos_, text_});
        }
        active_ = false;
    }

private:
    void start(Locus p, bool open)
    {
        active_ = true;
        open_ = open;
        pos_ = p;
        text_.clear();
    }

    const Locus hapStart_;
    const char* ref_;
    std::vector<Feature>& features_;
    ClipExtension& ext_;
    const int count_;
    bool active_ = false;
    bool open_ = false;
    Locus pos_ = 0;
    std::string text_;
};

// Aligns one merged clip beside anchor offset M and adds its features when
// the alignment scores at least thresh per clip base.
void extendClip(ClipExtension& ext, bool leading, Locus hapStart, Locus hapEnd, const char* refBases,
                const std::string& refRev, size_t M, std::vector<Feature>& features, int thresh)
{
    const size_t n = hapEnd - hapStart;
    // No reference base left of the window start: nothing to align to.
    if (leading && M == 0)
        return;
    const char* ref = leading ? refRev.data() + (n - M) : refBases + M;
    const int32_t refLen = static_cast<int32_t>(leading ? M : n - M);
    Cigar cigar;
    SMITHWATERMAN::SWResult result;
    result.cigar = &cigar;
    SMITHWATERMAN::align(SMITHWATERMAN::SW_MODE_ANCHOR_START, result, ref, refLen, ext.clip.data(),
                         static_cast<int32_t>(ext.clip.size()), &kClipParameters);
    if (cigar.empty() || static_cast<int64_t>(result.score) < static_cast<int64_t>(ext.clip.size()) * thresh)
        return;

    const Locus s = hapStart;
    const size_t i = M;
    ClipWalk walk(hapStart, refBases, features, ext);
    size_t ci = 0;
    if (leading) {
        const std::string clip(ext.clip.rbegin(), ext.clip.rend());
        walk.R = static_cast<Locus>(s + i - cigar.getReferenceLength());
        for (auto op = cigar.rbegin(); op != cigar.rend(); ++op)
            walk.step(*op, clip.data(), ci);
        walk.take();
        const Locus pos = walk.R;
        VASSERT((Locus)pos == s + i);
    } else {
        walk.R = static_cast<Locus>(s + i);
        for (uint32_t op : cigar)
            walk.step(op, ext.clip.data(), ci);
        walk.take();
    }
}

} // namespace

void handleSoftClips(Locus hapStart, Locus hapEnd, const char* refBases,
                     const FeatureGraphAssembler::SoftClipTable& clips, std::vector<Feature>& features,
                     FeatureGraphAssembler::ClipExtensionTable& extensions, int extendSoftclipThresh)
{
    extensions.clear();
    if (hapStart >= hapEnd)
        return;
    const size_t n = hapEnd - hapStart;
    extensions.resize(n);
    const std::string refRev(std::make_reverse_iterator(refBases + n), std::make_reverse_iterator(refBases));
    for (size_t M = 0; M < n && M < clips.size(); ++M) {
        for (bool leading : {true, false}) {
            const FeatureGraphAssembler::ClipReads& map = leading ? clips[M].leading : clips[M].trailing;
            if (map.empty())
                continue;
            std::vector<ClipExtension>& out = leading ? extensions[M].leading : extensions[M].trailing;
            for (auto& [key, reads] : mergePrefixes(map)) {
                ClipExtension& ext = out.emplace_back();
                ext.clip = key;
                ext.reads = std::move(reads);
                std::sort(ext.reads.begin(), ext.reads.end(), std::less<Read*>());
                extendClip(ext, leading, hapStart, hapEnd, refBases, refRev, M, features, extendSoftclipThresh);
            }
        }
    }
}

std::string clipExtensionToString(const ClipExtension& extension, bool leading, const char* contig, Locus anchor)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, leading ? "leading softclip at %s:%u " : "trailing softclip at %s:%u ", contig,
                  anchor);
    std::string out = buf;
    out += extension.clip;
    out += " generates ";
    for (const FeatureGraphAssembler::ClipFeature& f : extension.features) {
        std::snprintf(buf, sizeof buf, "%d:", static_cast<int>(f.pos));
        out += buf;
        out += f.sequence;
        out += ' ';
    }
    out += '\n';
    return out;
}
