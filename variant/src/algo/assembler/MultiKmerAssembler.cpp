// The multi-k-mer assembler's set-up: its parameters, the adaptation of
// k-mer size and prune factor to a deep region, its input, the run, and the
// thinning of a region's read clips. The graph growth is in
// MultiKmerAssembly.cpp, the haplotypes in MultiKmerHaplotypes.cpp.
#include "algo/assembler/MultiKmerAssembler.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KBestPathFinder.h"
#include "algo/assembler/KmerPathGraph.h"
#include "base/Assert.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

MultiKmerAssemblyResult::MultiKmerAssemblyResult(int s, std::unique_ptr<GRAPH::KmerPathGraph> graph,
                                                 std::unique_ptr<std::vector<PathInfo>> extra)
    : status(s), pGraph_(std::move(graph)), extraHaps(std::move(extra))
{
    // Code that sees any status but FAILED may use the graph without testing it for null.
    VASSERT(status == FAILED || pGraph_ != NULL);
}

MultiKmerAssemblyResult::~MultiKmerAssemblyResult() = default;

// Both sizes start equal; runLocalAssembly_ raises the maximum once the input lengths are known.
MultiKmerAssembler::MultiKmerAssembler(int minK, int8_t minBaseQual) : minKmerSize(minK), maxKmerSize(minK)
{
    minBaseQuality = minBaseQual;
}

MultiKmerAssembler::~MultiKmerAssembler() = default;

void MultiKmerAssembler::setParam(const MultiKmerParam& p, int depth)
{
    param = p;
    minDp = depth;
}

// ---- input -------------------------------------------------------------------------

std::unique_ptr<GraphSequenceSet> MultiKmerAssembler::collectSequences(const std::vector<ReadClip>& clips,
                                                                       const Haplotype& refHaplotype,
                                                                       const std::vector<Haplotype*>& givenAlleles,
                                                                       FILE* trace, int minLength,
                                                                       const std::vector<double>& activity) const
{
    std::unique_ptr<GraphSequenceSet> set = startInput(refHaplotype, givenAlleles, trace, minLength);
    const int64_t refStart = refHaplotype.genomeLoc.start;
    if (trace) {
        std::fputs("active locus in active region:\n", trace);
        for (size_t i = 0; i < activity.size(); ++i)
            if (activity[i] < activeLocusThreshold)
                std::fprintf(trace, "%lu:%f ", static_cast<unsigned long>(refStart + static_cast<int64_t>(i)),
                             activity[i]);
        std::fputc('\n', trace);
    }
    // A mismatch is kept only where the region is active: elsewhere it is
    // taken for a sequencing error and splits the read.
    auto inactive = [&](int64_t i) {
        // Positions past the end of the activity values count as active, so mismatches there are
        // kept. Values below the threshold are the active ones.
        return static_cast<size_t>(i) < activity.size() && !(activity[static_cast<size_t>(i)] < activeLocusThreshold);
    };
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        Read& read = *clip.read;
        const int n = std::max(clip.qstop - clip.qstart, 0);
        buffer.resize(static_cast<size_t>(n));
        const uint8_t* quals = ReadClip::getQuals(buffer.data(), clip);
        if (maskInactiveMismatch) {
            // getQuals may return a pointer other than the buffer. The masking below writes into
            // the buffer, so the qualities are copied there first and the source stays unchanged.
            if (quals != buffer.data())
                std::copy(quals, quals + n, buffer.begin());
            quals = buffer.data();
            const char* bases = read.bases();
            BlockIter it;
            Read::initBlockIter(&read, &it, clip.rstart, clip.rstop, BLOCK_ALIGNED);
            while (Read::nextBlock(&read, &it)) {
                uint32_t q = it.qbeg;
                for (uint32_t r = it.rbeg; r < it.rend; ++r, ++q) {
                    const int64_t h = static_cast<int64_t>(r) - refStart;
                    // An aligned block can reach beyond the clip or the reference haplotype, and
                    // either would index out of bounds below. The buffer starts at qstart: with
                    // qstart 5, read base 12 has its quality in buffer[7].
                    if (static_cast<int32_t>(q) < clip.qstart || static_cast<int32_t>(q) >= clip.qstop || h < 0 ||
                        h >= static_cast<int64_t>(refHaplotype.length))
                        continue;
                    if (bases[q] != refHaplotype.bases[h] && inactive(h))
                        buffer[q - static_cast<uint32_t>(clip.qstart)] = 0;
                }
            }
        }
        addClip(*set, i, clip, quals, trace);
    }
    return set;
}

// ---- the run -----------------------------------------------------------------------

void MultiKmerAssembler::adaptKmerSizeAndPruneFactor(int avgReadLen)
{
    if (minDp < param.minDepth || avgReadLen <= 0)
        return;
    const double R = avgReadLen;
    while (0.6 * R > minKmerSize) {
        // The extra 5 tests the size about to be adopted, not the current one. With R 100 and k 25
        // the factor is (100 - 5 - 25) / 100, so q is 0.7 times the allele fraction.
        const double q = param.alleleFraction * (R - 5 - minKmerSize) / R;
        // This return keeps the k reached so far and skips the prune factor step, which runs only
        // when k has grown to 0.6 of the read length.
        if (log10BinomialBelow(minDp, q, pruneFactor) > param.log10MissingRate)
            return;
        minKmerSize += 5;
    }
    const double q = param.alleleFraction * (R - minKmerSize) / R;
    const double lambda = minDp * q; // reads expected to carry a given k-mer of the allele
    int n = 0;
    if (lambda < 100) {
        // The Poisson quantile of the missing rate.
        const double bound = param.missingRate / std::exp(-lambda);
        double term = 1, sum = 1;
        while (bound > sum) {
            ++n;
            term *= lambda / n;
            sum += term;
        }
    } else {
        // For large lambda a normal approximation replaces the sum: the mean less zThreshold
        // standard deviations, with the binomial variance lambda * (1 - q). With lambda 400, q
        // 0.36 and a threshold of 3 this is 400 - 3 * 16 = 352.
        n = static_cast<int>(lambda - param.zThreshold * std::sqrt((1 - q) * lambda));
    }
    // The cap limits only the computed value; a prune factor already above it is kept.
    pruneFactor = std::max(pruneFactor, std::min(pruneFactorCap, n));
}

void MultiKmerAssembler::runLocalAssembly_(GraphSequenceSet* input, const Haplotype& refHaplotype,
                                           AssemblyResultSet* results)
{
    // No k-mer can be longer than the reference haplotype, which therefore bounds the size even
    // when reads are longer. With a longest input of 151, a reference of 400 gives 151 and one of
    // 120 gives 120.
    maxKmerSize = std::min(static_cast<int>(refHaplotype.length), std::max(maxKmerSize, input->maxLength));
    const int avgReadLen = input->count == 0 ? 0 : static_cast<int>(input->totalLength / input->count);
    adaptKmerSizeAndPruneFactor(avgReadLen);
    if (tracing())
        std::fprintf(stderr,
                     "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d "
                     "maxKmerSize=%d pruneFactor=%d\n",
                     minDp, param.alleleFraction, avgReadLen, minKmerSize, maxKmerSize, pruneFactor);
    // The reference goes in before the assembly runs, so the results contain it even when the
    // assembly fails or finds no variation.
    results->add(&refHaplotype);
    std::unique_ptr<MultiKmerAssemblyResult> assembled = assembleKmerPathGraph(*input, refHaplotype);
    if (assembled->status == MultiKmerAssemblyResult::HAS_VARIATION)
        selectAndAlignHaplotypes(*assembled, refHaplotype, results, *input);
}

// ---- downsampling ------------------------------------------------------------------

namespace {

// A uniform index below n from the minimal-standard generator: draws that
// would favour small indices are rejected.
uint32_t uniformBelow(std::minstd_rand& rng, uint32_t n)
{
    // The generator yields 1 to 2^31 - 2, so r has 2^31 - 2 equally likely values from 0. Dropping
    // the lowest ones leaves a multiple of n: for n 4 the remainder is 2, and draws of 0 and 1 are
    // repeated. n must not be 0.
    const uint32_t reject = (std::minstd_rand::modulus - 1) % n; // (2^31 - 2) mod n
    uint32_t r;
    do
        r = static_cast<uint32_t>(rng()) - 1;
    while (r < reject);
    return r % n;
}

} // namespace

void downsampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int regionLength,
                         int targetDepth)
{
    // out must not be the same vector as clips, since this would empty the input.
    out.clear();
    if (clips.empty())
        return;
    int maxLen = 0;
    uint32_t minStart = clips.front().read->pos;
    for (const ReadClip& c : clips) {
        maxLen = std::max(maxLen, c.read->len);
        minStart = std::min(minStart, c.read->pos);
    }
    if (maxLen == 0)
        return;
    // Clips overlapping the region can start across about regionLength + maxLen positions, and
    // each covers up to maxLen bases. Depth 100 over 300 bases with reads of 150 gives 100 * 450 /
    // 150 = 300 clips.
    int64_t target = static_cast<int64_t>(targetDepth) * (regionLength + maxLen) / maxLen;
    if (target >= static_cast<int64_t>(clips.size())) {
        out = clips;
        return;
    }

    const int64_t nBuckets = std::max<int64_t>(static_cast<int64_t>(regionLength) + maxLen, 1);
    std::vector<std::vector<const ReadClip*>> buckets(static_cast<size_t>(nBuckets));
    for (const ReadClip& c : clips) {
        // minStart is the smallest start, so the offset is never negative; starts beyond the span
        // share the last bucket.
        const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(c.read->pos) - minStart, 0, nBuckets - 1);
        buckets[static_cast<size_t>(b)].push_back(&c);
    }

    // Buckets below the quota are kept whole and their unused share is
    // spread over the larger ones.
    std::vector<size_t> sizes;
    sizes.reserve(buckets.size());
    for (const auto& b : buckets)
        sizes.push_back(b.size());
    std::sort(sizes.begin(), sizes.end());
    int64_t remaining = nBuckets;
    int64_t quota = target / remaining;
    for (size_t i = 0; i < sizes.size() && static_cast<int64_t>(sizes[i]) < quota; ++i) {
        target -= static_cast<int64_t>(sizes[i]);
        if (--remaining == 0)
            break;
        quota = target / remaining;
    }

    std::minstd_rand rng(1); // the same clips on every call
    for (std::vector<const ReadClip*>& b : buckets) {
        if (static_cast<int64_t>(b.size()) > quota) {
            // A Fisher-Yates shuffle from the back, after which the front of the bucket is a
            // random sample. One generator serves all buckets in turn, so a change to one thinned
            // bucket can alter the picks in later ones.
            for (size_t i = b.size(); i-- > 1;)
                std::swap(b[i], b[uniformBelow(rng, static_cast<uint32_t>(i + 1))]);
            b.resize(static_cast<size_t>(std::max<int64_t>(quota, 0)));
        }
        for (const ReadClip* c : b)
            out.push_back(*c);
    }
}
