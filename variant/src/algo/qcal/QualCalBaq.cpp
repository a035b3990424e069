// Base alignment quality (H. Li 2011, BaqKernel): errors where a read's
// place in the alignment is uncertain are shared out over the uncertain
// stretch.

#include <algorithm>
#include <cstdio>
#include <new>

#include "algo/qcal/QualCalCollector.h"
#include "readdata/Read.h"
#include "base/Exception.h"
#include "base/errmsg.h"

namespace {

// Scratch buffers grow and are not shrunk, so reads after the longest one need no allocation. Old
// contents stay, so callers have to overwrite what they read.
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

BaqParams QualCalCollector::baqParams() const
{
    return BaqParams{gapOpen, gapExtension, bandWidth, minBaqQuality, emission};
}

// Runs a single read as a batch of one. state and baq receive one entry per query base.
int QualCalCollector::baqHmm(const char* window, int32_t lref, const char* query, int32_t lq,
                             const uint8_t* quals, int32_t* state, uint8_t* baq)
{
    const BaqJob job{window, lref, query, lq, quals, state, baq};
    runBaq(&job, 1);
    return 0;
}

// Running out of memory is turned into the program's own error, so callers see one kind of
// failure.
void QualCalCollector::runBaq(const BaqJob* jobs, size_t count)
{
    try {
        baqBatch_.run(baqParams(), jobs, count);
    } catch (const std::bad_alloc&) {
        throw RuntimeError(ERRMSG_FORMAT("Out of memory\n"));
    }
}

// Tells whether a read with errors can be aligned again at all. countRead asks before queueing a
// read and fractionalErrors before aligning one, so the aligner does not see an empty or one-base
// query.
bool QualCalCollector::baqCanPlace(int32_t queryLength, bool pastContigEnd)
{
    if (queryLength <= 0 || pastContigEnd)
        return false;
    if (queryLength == 1) {
        std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return false;
    }
    return true;
}

// Handles one read at once, where flushPending handles a batch; both end in spreadErrors. Returns
// 1 with outs untouched when the read cannot be placed.
int QualCalCollector::fractionalErrors(int32_t n, const uint8_t* quals, const char* bases,
                                       const char* window, int32_t windowLength,
                                       const Block* blocks, int32_t blockCount,
                                       int32_t alignedStartOffset, int32_t firstAligned,
                                       int32_t lastAligned, bool pastContigEnd,
                                       const int32_t* const flags[3], double* const outs[3])
{
    if (!baqCanPlace(lastAligned - firstAligned, pastContigEnd))
        return 1;
    const size_t len = static_cast<size_t>(n);
    grow(state_, len);
    grow(baq_, len);
    // The buffers are shifted by firstAligned so that state_ and baq_ are indexed by read offset.
    // Entries outside the aligned part may be left over from an earlier read.
    baqHmm(window, windowLength, bases + firstAligned, lastAligned - firstAligned, quals + firstAligned,
           state_.data() + firstAligned, baq_.data() + firstAligned);
    return spreadErrors(n, quals, blocks, blockCount, alignedStartOffset, firstAligned, lastAligned,
                        state_.data(), baq_.data(), flags, outs);
}

// Turns 0/1 error flags into fractions in two steps: a walk over the blocks marks the bases whose
// placement is uncertain, then each run of marked bases shares its errors evenly. Returns 1 on an
// unknown block kind, and the read is then not to be counted.
int QualCalCollector::spreadErrors(int32_t n, const uint8_t* quals, const Block* blocks,
                                   int32_t blockCount, int32_t alignedStartOffset,
                                   int32_t firstAligned, int32_t lastAligned, const int32_t* state,
                                   const uint8_t* baq, const int32_t* const flags[3],
                                   double* const outs[3])
{
    const size_t len = static_cast<size_t>(n);
    grow(uncertainty_, len);
    uint8_t* unc = uncertainty_.data();
    std::fill(unc, unc + len, 0);
    // l counts read bases and m reference bases from the start of the BAQ window, the same origin
    // the states use.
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
                const int32_t st = state[x];
                // A base is placed when its state is four times the window offset the alignment
                // gives it. At offset 7 state 28 agrees, while 29 or 32 does not. The range test
                // keeps leftover entries from deciding anything.
                const bool placed = x >= firstAligned && x < lastAligned && st % 4 == 0 &&
                                    st / 4 == m + j;
                // Only zero or not zero matters later. A placed base of quality 30 with BAQ 25
                // gets 5 and is uncertain; with BAQ 30 or more it gets 0.
                unc[x] = static_cast<uint8_t>(placed ? q - std::min(q, static_cast<int>(baq[x]))
                                                     : q - minBaqQuality);
            }
            l += b.length;
            m += b.length;
            break;
        // Inserted bases keep 0, so they count as certain and end a run.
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
    // If the blocks do not cover the read exactly, no base is marked and the flags pass through
    // unchanged.
    if (!walked || l != n)
        std::fill(unc, unc + len, 0);

    // Errors of an uncertain stretch, and of the base before it, become
    // their mean over the stretch.
    for (int ev = 0; ev < 3; ++ev) {
        const int32_t* flag = flags[ev];
        double* out = outs[ev];
        int64_t open = -1;
        // The flags are 0 or 1, so the mean lies between 0 and 1.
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
                // The range also takes in base i, which ended the run. With flags 0 1 0 0 and
                // bases 1 and 2 uncertain, the run closes at i = 3 and all four bases get 0.25,
                // overwriting the value already written for base 0.
                spread(std::max<int64_t>(0, open - 1), i + 1);
                open = -1;
            } else {
                out[i] = flag[i];
            }
        }
        // A run still open at the end of the read has no certain base after it, so it stops at n.
        if (open >= 0)
            spread(std::max<int64_t>(0, open - 1), n);
    }
    return 0;
}
