// Base alignment quality (H. Li 2011): a banded glocal profile HMM of the
// read against its reference window gives, per base, how sure its place in
// the alignment is; errors in uncertain stretches are shared out over them.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "algo/qcal/QualCalCollector.h"
#include "readdata/Read.h"
#include "base/Exception.h"
#include "base/errmsg.h"

char normalizeBase(char b)
{
    switch (b) {
    case 'A': case 'a': return 'a';
    case 'C': case 'c': return 'c';
    case 'G': case 'g': return 'g';
    case 'T': case 't': return 't';
    default: return 'n';
    }
}

namespace {

constexpr int kMaxBaqQuality = 93; // the emission table's last quality

uint8_t baseIndex(char b)
{
    switch (normalizeBase(b)) {
    case 'a': return 0;
    case 'c': return 1;
    case 'g': return 2;
    case 't': return 3;
    default: return 4;
    }
}

template <class T>
void grow(std::vector<T>& v, size_t n)
{
    if (v.size() < n) {
        try {
            v.resize(n);
        } catch (const std::bad_alloc&) {
            throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
        }
    }
}

} // namespace

int QualCalCollector::baqHmm(const char* window, int32_t lref, const char* query, int32_t lq,
                             const uint8_t* quals, int32_t* state, uint8_t* baq)
{
    const double d = gapOpen, e = gapExtension;
    int32_t bw = std::min(bandWidth, std::max(lref, lq));
    bw = std::max(bw, std::abs(lref - lq));
    const size_t width = 2 * static_cast<size_t>(bw) + 1;
    const double sM = 1.0 / (2.0 * lq + 2.0), sI = sM;
    const double beginM = (1.0 - d) / lref, beginI = d / lref;
    const double mMM = (1 - 2 * d) * (1 - sM), mMI = d * (1 - sM), mMD = d * (1 - sM);
    const double mIM = (1 - e) * (1 - sI), mII = e * (1 - sI);
    const double mDM = 1 - e, mDD = e;
    const double eI = 0.25;

    // Rows 0..lq, band columns c = k - i + bw for reference positions k
    // (1-based) of row i; three states per cell: M, I, D.
    const size_t cells = (static_cast<size_t>(lq) + 1) * width * 3;
    grow(forward_, cells);
    grow(backward_, cells);
    grow(scale_, static_cast<size_t>(lq) + 2);
    grow(codes_, static_cast<size_t>(lref) + static_cast<size_t>(lq));
    uint8_t* ref = codes_.data();
    uint8_t* qry = ref + lref;
    for (int32_t k = 0; k < lref; ++k)
        ref[k] = baseIndex(window[k]);
    for (int32_t i = 0; i < lq; ++i)
        qry[i] = baseIndex(query[i]);
    double* f = forward_.data();
    double* b = backward_.data();
    double* s = scale_.data();
    auto at = [&](double* m, int32_t i, int32_t k) {
        return m + ((static_cast<size_t>(i) * width + static_cast<size_t>(k - i + bw)) * 3);
    };
    // Emission of a match state, per query row: an n on either side emits 1.
    struct RowEmission {
        uint8_t base;
        double match, mismatch;
        double at(uint8_t rb) const { return base == 4 || rb == 4 ? 1.0 : base == rb ? match : mismatch; }
    };
    auto rowEmission = [&](int32_t i) { // query i, 1-based
        const int q = std::min<int>(quals[i - 1], kMaxBaqQuality);
        return RowEmission{qry[i - 1], emission[2 * q + 1], emission[2 * q]};
    };
    auto lo = [&](int32_t i) { return std::max(1, i - bw); };
    auto hi = [&](int32_t i) { return std::min(lref, i + bw); };

    // Forward, each row scaled to sum 1.
    for (int32_t i = 1; i <= lq; ++i) {
        double sum = 0;
        const RowEmission em = rowEmission(i);
        for (int32_t k = lo(i); k <= hi(i); ++k) {
            double* c = at(f, i, k);
            if (i == 1) {
                c[0] = em.at(ref[k - 1]) * beginM;
                c[1] = eI * beginI;
            } else {
                const bool diag = k - 1 >= lo(i - 1);
                const double* p = diag ? at(f, i - 1, k - 1) : nullptr;
                c[0] = p ? em.at(ref[k - 1]) * (mMM * p[0] + mIM * p[1] + mDM * p[2]) : 0.0;
                const double* up = k <= hi(i - 1) ? at(f, i - 1, k) : nullptr;
                c[1] = up ? eI * (mMI * up[0] + mII * up[1]) : 0.0;
            }
            const double* left = k - 1 >= lo(i) ? at(f, i, k - 1) : nullptr;
            c[2] = left ? mMD * left[0] + mDD * left[2] : 0.0;
            sum += c[0] + c[1] + c[2];
        }
        s[i] = sum;
        if (sum > 0)
            for (int32_t k = lo(i); k <= hi(i); ++k) {
                double* c = at(f, i, k);
                c[0] /= sum;
                c[1] /= sum;
                c[2] /= sum;
            }
    }
    double end = 0;
    for (int32_t k = lo(lq); k <= hi(lq); ++k) {
        const double* c = at(f, lq, k);
        end += c[0] * sM + c[1] * sI;
    }
    s[lq + 1] = end;

    // Backward with the same scales.
    for (int32_t k = hi(lq); k >= lo(lq); --k) {
        double* c = at(b, lq, k);
        c[0] = end > 0 ? sM / end : 0.0;
        c[1] = end > 0 ? sI / end : 0.0;
        c[2] = 0.0;
    }
    for (int32_t i = lq - 1; i >= 1; --i) {
        const double next = s[i + 1];
        const RowEmission em = rowEmission(i + 1);
        for (int32_t k = hi(i); k >= lo(i); --k) {
            const double* diag = k + 1 <= hi(i + 1) ? at(b, i + 1, k + 1) : nullptr;
            const double eNext = diag ? em.at(ref[k]) * diag[0] : 0.0;
            const double* down = k >= lo(i + 1) ? at(b, i + 1, k) : nullptr;
            const double iNext = down ? eI * down[1] : 0.0;
            const double* right = k + 1 <= hi(i) ? at(b, i, k + 1) : nullptr;
            const double dSame = right ? right[2] : 0.0;
            double* c = at(b, i, k);
            const double inv = next > 0 ? 1.0 / next : 0.0;
            c[0] = (mMM * eNext + mMI * iNext) * inv + mMD * dSame;
            c[1] = (mIM * eNext + mII * iNext) * inv;
            c[2] = mDM * eNext * inv + mDD * dSame;
        }
    }

    // Posterior per query base over its band: the most probable match or
    // insertion cell, and how sure it is.
    for (int32_t i = 1; i <= lq; ++i) {
        double best = -1, sum = 0;
        int32_t bestState = 0;
        for (int32_t k = lo(i); k <= hi(i); ++k) {
            const double* fc = at(f, i, k);
            const double* bc = at(b, i, k);
            for (int st = 0; st < 2; ++st) {
                const double p = fc[st] * bc[st];
                sum += p;
                if (p > best) {
                    best = p;
                    bestState = (k - 1) * 4 + st;
                }
            }
        }
        state[i - 1] = bestState;
        const double r = sum > 0 ? best / sum : 0.0;
        const double kd = -4.343 * std::log(1.0 - r) + 0.499;
        int32_t k = kd < 101.0 ? static_cast<int32_t>(kd) : 101; // 1 - r <= 0 reads as sure
        baq[i - 1] = static_cast<uint8_t>(k > 100 ? 99 : std::max(k, minBaqQuality));
    }
    return 0;
}

int QualCalCollector::fractionalErrors(int32_t n, const uint8_t* quals, const char* bases,
                                       const char* window, int32_t windowLength,
                                       const Block* blocks, int32_t blockCount,
                                       int32_t alignedStartOffset, int32_t firstAligned,
                                       int32_t lastAligned, bool pastContigEnd,
                                       const int32_t* const flags[3], double* const outs[3])
{
    const int32_t queryLength = lastAligned - firstAligned;
    if (queryLength <= 0 || pastContigEnd)
        return 1;
    const size_t len = static_cast<size_t>(n);
    grow(state_, len);
    grow(baq_, len);
    grow(uncertainty_, len);
    if (queryLength == 1) {
        std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return 1;
    }
    baqHmm(window, windowLength, bases + firstAligned, queryLength, quals + firstAligned,
           state_.data() + firstAligned, baq_.data() + firstAligned);

    uint8_t* unc = uncertainty_.data();
    std::fill(unc, unc + len, 0);
    int64_t l = 0, m = alignedStartOffset;
    bool walked = blockCount > 0;
    for (int32_t i = 0; i < blockCount && walked; ++i) {
        const Block& b = blocks[i];
        if (b.kind != BLOCK_DELETION && l + b.length > n) {
            walked = false; // more read bases in the blocks than in the read
            break;
        }
        switch (b.kind) {
        case BLOCK_ALIGNED:
            for (int32_t j = 0; j < b.length; ++j) {
                const int64_t x = l + j;
                const int q = quals[x];
                const int32_t st = state_[static_cast<size_t>(x)];
                const bool placed = x >= firstAligned && x < lastAligned && st % 4 == 0 &&
                                    st / 4 == m + j;
                unc[x] = static_cast<uint8_t>(placed ? q - std::min(q, static_cast<int>(baq_[static_cast<size_t>(x)]))
                                                     : q - minBaqQuality);
            }
            l += b.length;
            m += b.length;
            break;
        case BLOCK_INSERTION:
            l += b.length;
            break;
        case BLOCK_DELETION:
            m += b.length;
            break;
        case SOFT_CLIP:
            l += b.length;
            m += b.length;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", b.kind);
            return 1;
        }
    }
    if (!walked || l != n)
        std::fill(unc, unc + len, 0);

    // Errors of an uncertain stretch, and of the base before it, become
    // their mean over the stretch.
    for (int ev = 0; ev < 3; ++ev) {
        const int32_t* flag = flags[ev];
        double* out = outs[ev];
        int64_t open = -1;
        auto spread = [&](int64_t from, int64_t to) { // [from, to)
            double sum = 0;
            for (int64_t k = from; k < to; ++k)
                sum += flag[k];
            const double mean = sum / static_cast<double>(to - from);
            for (int64_t k = from; k < to; ++k)
                out[k] = mean;
        };
        for (int64_t i = 0; i < n; ++i) {
            if (unc[i]) {
                if (open < 0)
                    open = i;
                continue;
            }
            if (open >= 0) {
                spread(std::max<int64_t>(0, open - 1), i + 1);
                open = -1;
            } else {
                out[i] = flag[i];
            }
        }
        if (open >= 0)
            spread(std::max<int64_t>(0, open - 1), n);
    }
    return 0;
}
