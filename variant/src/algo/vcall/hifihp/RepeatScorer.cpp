/*
 * Turns trial gap qualities into an expected distribution of observed copy counts, and searches
 * for the qualities whose distribution lies nearest a target. The constructors build the simulated
 * reads and the single allele once; each call to score then only sets new qualities and reruns the
 * pair-HMM over the same clips. The search calls score repeatedly and compares its output with the
 * target.
 */
#include "algo/vcall/hifihp/RepeatScorer.h"

#include <cmath>
#include <limits>
#include <map>

#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

namespace {

constexpr char kLeftFlank[] = "012345";
constexpr char kRightFlank[] = "543210";
// Length of each flank; the quality buffer is sized from it, so it has to change together with the
// two strings.
constexpr int32_t kFlank = 6;
constexpr uint8_t kBaseQual = 40;

// A read over texts the scorer owns; no CIGAR, no gap qualities of its own.
class SimRead : public Read {
public:
    SimRead(const std::string& bases, const uint8_t* quals)
    {
        bases_ = const_cast<char*>(bases.data());
        quals_ = const_cast<uint8_t*>(quals);
        len = static_cast<int32_t>(bases.size());
        mapq = 254;
        pos = 0;
        end = static_cast<uint32_t>(len);
    }
};

double distance(const std::vector<double>& a, const std::vector<double>& b, int32_t skip)
{
    double d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (static_cast<int64_t>(i) == skip)
            continue;
        const double x = a[i] - b[i];
        d += x * x;
    }
    return d;
}

} // namespace

RepeatScorer::RepeatScorer(const std::string& unit, int32_t m, int32_t lo, int32_t hi)
    : unit_(unit), m_(m), first_(lo), size_(hi - lo + 1)
{
    build(lo, hi);
}

RepeatScorer::RepeatScorer(const std::string& unit, int32_t m, int32_t w)
    : unit_(unit), m_(m), first_(m - w), size_(2 * w + 1)
{
    build(std::max(0, m - w), m + w);
}

// Defined here, where PairHMM and Read are complete types, as deleting them through unique_ptr
// requires.
RepeatScorer::~RepeatScorer() = default;

std::string RepeatScorer::haplotype(int32_t c) const
{
    std::string h(kLeftFlank);
    for (int32_t i = 0; i < c; ++i)
        h += unit_;
    h += kRightFlank;
    return h;
}

void RepeatScorer::build(int32_t simFirst, int32_t simLast)
{
    hmm_ = std::make_unique<PairHMM>(0);
    // With m 2 and w 5, entry 0 stands for count -3 and simulation begins at count 0, so the
    // offset is 3 and entries 0 to 2 get no likelihood.
    offset_ = simFirst - first_;
    const int32_t top = std::max(simLast, m_);
    // The reads share this one buffer, so it is made long enough for the longest text.
    quals_.assign(static_cast<size_t>(unit_.size()) * static_cast<size_t>(std::max(top, 0)) + 2 * kFlank, kBaseQual);
    for (int32_t c = simFirst; c <= simLast; ++c)
        haplotypes_.push_back(haplotype(c));
    allele_ = haplotype(m_);
    alleles_.push_back({reinterpret_cast<const uint8_t*>(allele_.data()), static_cast<int32_t>(allele_.size()), 0});
    // Reads are made only after haplotypes_ is complete: they keep pointers into its strings,
    // which growth of the vector could move.
    for (const std::string& h : haplotypes_) {
        reads_.push_back(std::make_unique<SimRead>(h, quals_.data()));
        ReadClip clip;
        clip.read = reads_.back().get();
        clip.qstart = 0;
        clip.qstop = clip.read->len;
        clip.rstart = clip.alignStart = 0;
        clip.rstop = clip.alignEnd = static_cast<uint32_t>(clip.read->len);
        clips_.push_back(clip);
    }
}

bool RepeatScorer::score(int32_t insQual, int32_t delQual, std::vector<double>& out)
{
    if (insQual < 10 || insQual > 254 || delQual < 10 || delQual > 254)
        return false;
    hmm_->setParams({{"insQualCap", insQual}, {"delQualCap", delQual}, {"filterPoorlyModeledRead", 0}});
    out.assign(static_cast<size_t>(size_), -std::numeric_limits<double>::infinity());
    if (!clips_.empty())
        hmm_->computeLikelihoods(clips_, alleles_, out.data() + offset_, 0, static_cast<uint32_t>(clips_.size()), 0);
    double sum = 0;
    for (double& x : out) {
        // The likelihoods are log10 values; entries without a read still hold minus infinity and
        // become 0.
        x = std::pow(10.0, x);
        sum += x;
    }
    for (double& x : out)
        x /= sum;
    return true;
}

void refineGapQualities(RepeatScorer& scorer, int32_t& insQual, int32_t& delQual, const std::vector<double>& target)
{
    const int32_t skip = scorer.trueIndex();
    std::vector<double> out;
    if (!scorer.score(insQual, delQual, out))
        return;
    double current = distance(out, target, skip);
    static const int32_t kMoves[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (;;) {
        double best = current;
        int chosen = -1;
        for (int k = 0; k < 4; ++k) {
            // A move out of the accepted range is passed over, which keeps both qualities within
            // 10 to 254.
            if (!scorer.score(insQual + kMoves[k][0], delQual + kMoves[k][1], out))
                continue;
            const double d = distance(out, target, skip);
            if (d < best) {
                best = d;
                chosen = k;
            }
        }
        // Each move taken strictly lowers the distance, so no pair of qualities comes up twice and
        // the loop ends.
        if (chosen < 0)
            return;
        insQual += kMoves[chosen][0];
        delQual += kMoves[chosen][1];
        current = best;
    }
}
