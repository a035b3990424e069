// The Genotyper's window pass: reference and reads of a window, the base
// pile-up of single reads and of overlapping mates, and the SNP sites.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/site_evidence.h"
#include "algo/vcall/Genotyper.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// Reference bases the indel haplotypes reach beyond the window.
constexpr uint32_t kIndelMargin = 200;
// A position is called only when at most this share of its reads delete it.
constexpr double kMaxDeletionFraction = 0.05;

// acc += entry, two doubles at a time on aligned storage; the diploid width
// of ten gets a fixed trip count the compiler unrolls.
inline void addEntry(double* __restrict acc, const double* __restrict entry, int width)
{
    // Both pointers are promised to be 16-byte aligned. For the pile-up this rests on
    // aligned_alloc and on an even width_: entries lie width_ doubles apart, so an odd width would
    // put every second one 8 bytes off.
    double* a = static_cast<double*>(__builtin_assume_aligned(acc, 16));
    const double* e = static_cast<const double*>(__builtin_assume_aligned(entry, 16));
    if (width == 10) {
        for (int k = 0; k < 10; k++)
            a[k] += e[k];
        return;
    }
    for (int k = 0; k < width; k++)
        a[k] += e[k];
}

// The diploid genotype index of bases x <= y.
inline int diploidIndex(int x, int y)
{
    // (0,0) is 0, (0,1) is 1, (1,1) is 2 and so on to (3,3) at 9, which makes the ten diploid
    // entries. Swapped arguments hit another genotype: (2,1) would give 3, the index of (0,2).
    return y * (y + 1) / 2 + x;
}

} // namespace

// The values stay log10: -1.234 becomes 12.34, rounds to 12 and returns as -1.2. With fromMax the
// vector must not be empty, as the largest element is dereferenced.
void Genotyper::Engine::roundRelative(std::vector<double>& gl, bool fromMax)
{
    if (fromMax) {
        const double top = *std::max_element(gl.begin(), gl.end());
        for (double& v : gl)
            v -= top;
    }
    for (double& v : gl)
        v = std::round(-10 * v) * -0.1;
}

// The pile-up comes from std::aligned_alloc, so it has to go back through std::free and not
// delete.
void Genotyper::Engine::Free::operator()(double* p) const
{
    std::free(p);
}

// Dereferences algo.pairHMM, so it may run only on a Genotyper whose options were parsed through
// to the end, outside merge mode.
Genotyper::Engine::Engine(AlgoContext& ctx, Genotyper& algo)
    : VariantCallAlgo::Engine(ctx, algo),
      param_(algo.param),
      hmm_(*algo.pairHMM),
      table_(algo.table),
      readFlagMask_(algo.readFlagMask),
      width_(algo.table.width())
{
    likelihoods_.assign(samples->size(), GenotypeLikelihoods(param_.ploidy));
    // Three alternates plus the reference make four alleles, one per base; callSnp walks genotypes
    // over all four bases with it.
    baseGenotype_.init(3, param_.ploidy);
}

Genotyper::Engine::~Engine() = default;

void Genotyper::Engine::exec(uint32_t start, uint32_t end)
{
    // Taken before end can shrink, either to the given sites or to the contig's end, so it keeps
    // the end the caller asked for.
    fetch_start_ = end;
    indelSites.clear();
    if (given && !loadGivenAlleles(start, end))
        return;
    const bool snp = (param_.var_type & VT_SNP) != 0;
    const bool indel = (param_.var_type & VT_INDEL) != 0;

    const uint32_t margin = indel ? kIndelMargin : 0;
    // Positions are unsigned: a start of 150 less a margin of 200 would wrap to a huge value, so
    // it stops at 0. The end is summed in 64 bits for the same reason.
    const uint32_t refStart = start < margin ? 0 : start - margin;
    const uint32_t refEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{end} + margin, UINT32_MAX));
    refWindow.resize(refEnd - refStart);
    const int64_t got = ctx_->reference->getSequence(contigName(), refStart, refEnd, refWindow.data());
    // A window past the contig's end has no bases; a read error loses calls.
    if (got < 0)
        throw RuntimeError(ERRMSG_FORMAT("%s: failed to read the reference at %s:%u-%u", algo_->name().c_str(),
                                         contigName(), refStart + 1, refEnd));
    if (got == 0)
        return;
    refWindow.resize(static_cast<size_t>(got));
    refWindowStart = refStart;
    refWindowEnd = refStart + static_cast<uint32_t>(got);
    // Everything below indexes refWindow by position without a bounds check, so the window must
    // end where the loaded bases end.
    end = std::min(end, refWindowEnd);
    if (start >= end)
        return;
    prepareWindow(end - start);

    if (dbsnp) {
        dbsnpEvents.clear();
        dbsnp->advance(start, end);
        dbsnp->getEvents(start, end, dbsnpEvents);
    }

    reads_.clear();
    ctx_->reads->getReads(start, end, readFlagMask_, reads_);
    // Reads without a sample column go first, because the column is used as an index into the
    // pile-up.
    reads_.erase(std::remove_if(reads_.begin(), reads_.end(), [this](const Read* r) { return sampleColumn(r) < 0; }),
                 reads_.end());
    // Emit mode all goes on without reads, as its positions still get records without data.
    if (reads_.empty() && emitMode != EMIT_ALL)
        return;

    if (indel && !given)
        findIndelCandidates(reads_, start, end);
    if (snp && (!given || !givenSnpSites.empty())) {
        if (param_.ploidy == 2) {
            // Works on a copy because reads_ is still needed whole for the calls below. The
            // singles must be piled up before the pairs: pileupPairs reuses singles_ as scratch
            // space and overwrites it.
            singles_ = reads_;
            pairs_.clear();
            pairOverlappingMates(singles_, pairs_);
            pileupReads(singles_, start, end);
            pileupPairs(pairs_, start, end);
        } else {
            pileupReads(reads_, start, end);
        }
    }

    // The site containers are sorted by position, so three iterators that only move forward keep
    // step with i and no lookup per position is needed.
    auto refSite = givenRefSites.begin();
    auto snpSite = givenSnpSites.begin();
    auto indelSite = indelSites.begin();
    for (uint32_t i = start; i < end; i++) {
        while (refSite != givenRefSites.end() && *refSite < i)
            ++refSite;
        while (snpSite != givenSnpSites.end() && snpSite->first < i)
            ++snpSite;
        while (indelSite != indelSites.end() && indelSite->first < i)
            ++indelSite;
        if (refSite != givenRefSites.end() && *refSite == i) {
            if (emitMode == EMIT_ALL) {
                alts_.clear();
                emitWithoutData(i, AlleleSpan{&refWindow[i - refWindowStart], 1}, reads_, nullptr, nullptr);
            }
            // A given site without alternates ends here, whatever the emit mode; no SNP or indel
            // is called at the same position.
            continue;
        }
        // IUPAC codes other than N cannot be genotyped over four bases.
        const bool snpHere = given ? snpSite != givenSnpSites.end() && snpSite->first == i : true;
        if (snp && snpHere && kBaseIndex[static_cast<uint8_t>(refBase(i))] <= 3) {
            const int32_t bases = depth_[2 * (i - start)];
            const int32_t deletions = depth_[2 * (i - start) + 1];
            // Depths are summed over all samples. With 20 bases and 1 deletion, 0.05 * 21 = 1.05
            // covers the deletion and the site is called; with 18 bases, 0.05 * 19 = 0.95 does
            // not. Emit mode all without given sites skips this test.
            if ((!given && emitMode == EMIT_ALL) ||
                (bases > 0 && kMaxDeletionFraction * (bases + deletions) >= deletions)) {
                callSnp(i, start, reads_);
            } else if (given && emitMode == EMIT_ALL) {
                alts_.clear();
                for (const PileupAllele& a : snpSite->second)
                    alts_.push_back(AlleleSpan{a.alt, a.altLength});
                emitWithoutData(i, AlleleSpan{&refWindow[i - refWindowStart], 1}, reads_, nullptr, nullptr);
            }
        }
        // Independent of the SNP branch and its deletion limit, so one position can yield both an
        // SNP and an indel record, the SNP first.
        if (indel && indelSite != indelSites.end() && indelSite->first == i)
            callIndel(i, start, reads_);
    }
    reads_.clear();
}

void Genotyper::Engine::prepareWindow(uint32_t length)
{
    const size_t n = samples->size();
    if (length > capacity_) {
        // At least doubles, so slowly growing windows do not reallocate each time: capacity 1000
        // and length 1200 give 2000. The old contents are dropped, which is harmless because the
        // window is zeroed below.
        const uint32_t cap = std::max(length, 2 * capacity_);
        const size_t bytes = std::max<size_t>(n * cap * static_cast<size_t>(width_) * sizeof(double), 16);
        pileup_.reset(static_cast<double*>(std::aligned_alloc(16, bytes)));
        if (!pileup_) {
            // The old buffer is already gone. Keeping the old capacity would let a later, smaller
            // window skip the allocation and write through a null pointer.
            capacity_ = 0;
            throw RuntimeError(ERRMSG_FORMAT("%s: out of memory for a window of %u positions",
                                             algo_->name().c_str(), length));
        }
        capacity_ = cap;
        depth_.resize(2 * static_cast<size_t>(cap));
    }
    // Samples lie capacity_ entries apart, so each is cleared separately and only over this
    // window's length; entries beyond it may hold values from earlier windows.
    for (size_t s = 0; s < n; s++)
        std::memset(pileupAt(static_cast<int>(s), 0), 0, static_cast<size_t>(length) * width_ * sizeof(double));
    std::fill_n(depth_.begin(), 2 * static_cast<size_t>(length), 0);
}

bool Genotyper::Engine::beginBlockWalk(Read* read, BlockIter& it, uint32_t start, uint32_t end, uint32_t kinds,
                                        ReadSpan& span)
{
    span = adapterClippedSpan(*read);
    Read::initBlockIter(read, &it, start, end, kinds);
    // initBlockIter sets the walk's bounds, so the cut to the clipped span has to come after it
    // and before the first nextBlock.
    it.wbeg = std::max(it.wbeg, span.from);
    it.wend = std::min(it.wend, span.to);
    return it.wbeg < it.wend;
}

void Genotyper::Engine::addBase(double* acc, int q, int b) const
{
    // Indices above 3 are not one of the four bases. Callers count depth themselves, so a base
    // rejected here still counts as coverage.
    if (b <= 3 && q >= param_.min_base_qual)
        addEntry(acc, table_.single(q, b), width_);
}

// Calls onBase(position, base index, quality) for every aligned base of the
// read in [start, end) and onDeletion(position) for every deleted one, on
// reference bases other than N, within the read's adapter-clipped span.
// The quality is capped at the mapping quality when the caller asks.
template <class OnBase, class OnDeletion>
static void forEachPileupBase(Read* r, uint32_t start, uint32_t end, const std::vector<char>& ref,
                              uint32_t refStart, bool capQual, OnBase&& onBase, OnDeletion&& onDeletion)
{
    ReadSpan span;
    BlockIter it;
    if (!Genotyper::Engine::beginBlockWalk(r, it, start, end, BLOCK_ALIGNED | BLOCK_DELETION, span))
        return;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    // With mapping quality 20, a base of quality 37 counts as 20. A read mapped below
    // min_base_qual thus adds depth but no likelihood when scored on its own. 255 leaves 8-bit
    // qualities unchanged.
    const int cap = capQual ? r->mapq : 255;
    while (Read::nextBlock(r, &it)) {
        if (it.kind == BLOCK_DELETION) {
            for (uint32_t p = it.rbeg; p < it.rend; p++)
                if (ref[p - refStart] != 'N')
                    onDeletion(p);
        } else if (it.kind == BLOCK_ALIGNED) {
            uint32_t q = it.qbeg;
            for (uint32_t p = it.rbeg; p < it.rend; p++, q++)
                if (ref[p - refStart] != 'N')
                    onBase(p, kBaseIndex[static_cast<uint8_t>(bases[q])], std::min<int>(quals[q], cap));
        }
    }
}

// Depth is shared by all samples while likelihoods go to the read's own sample, so a position can
// have depth and still hold no likelihood data.
void Genotyper::Engine::pileupReads(const std::vector<Read*>& reads, uint32_t start, uint32_t end)
{
    for (Read* r : reads) {
        const int s = sampleColumn(r);
        if (s < 0)
            continue;
        forEachPileupBase(
            r, start, end, refWindow, refWindowStart, param_.cap_base_qual == 1,
            [&](uint32_t p, int b, int q) {
                depth_[2 * (p - start)]++;
                addBase(pileupAt(s, p - start), q, b);
            },
            [&](uint32_t p) { depth_[2 * (p - start) + 1]++; });
    }
}

// Handles each pair in three passes. The first mate's bases are only noted by window offset; the
// second mate's bases are then scored jointly where the first has one and alone elsewhere; last,
// the first mate's bases that found no partner are scored alone. Deletions are counted per mate,
// so one seen by both counts twice.
void Genotyper::Engine::pileupPairs(const ReadPairs& pairs, uint32_t start, uint32_t end)
{
    constexpr uint8_t kTaken = 0xff; // the second mate read this base too
    const size_t length = end - start;
    // Zero matches no pair, since numbering starts at 1. Comparing stamps makes the notes of
    // earlier pairs invalid without clearing the arrays for every pair.
    mateStamp_.assign(length, 0);
    mateBase_.resize(length);
    mateQual_.resize(length);
    pairNumber_ = 0;
    const bool cap = param_.cap_base_qual == 1;
    auto onDeletion = [&](uint32_t p) { depth_[2 * (p - start) + 1]++; };
    for (const auto& [first, second] : pairs) {
        const int s = sampleColumn(first);
        if (s < 0 || sampleColumn(second) != s) {
            // Mates of two samples are no pair of one fragment.
            singles_.assign({first, second});
            pileupReads(singles_, start, end);
            continue;
        }
        ++pairNumber_;
        matePositions_.clear();
        forEachPileupBase(
            first, start, end, refWindow, refWindowStart, cap,
            [&](uint32_t p, int b, int q) {
                const uint32_t i = p - start;
                mateStamp_[i] = pairNumber_;
                mateBase_[i] = static_cast<uint8_t>(b);
                mateQual_[i] = static_cast<uint8_t>(q);
                matePositions_.push_back(i);
            },
            onDeletion);
        forEachPileupBase(
            second, start, end, refWindow, refWindowStart, cap,
            [&](uint32_t p, int b2, int q2) {
                const uint32_t i = p - start;
                double* acc = pileupAt(s, i);
                // Either the first mate has no base here, or its base has already been used in a
                // joint score and must not be counted again.
                if (mateStamp_[i] != pairNumber_ || mateBase_[i] == kTaken) {
                    depth_[2 * i]++;
                    addBase(acc, q2, b2);
                    return;
                }
                const int b1 = mateBase_[i], q1 = mateQual_[i];
                mateBase_[i] = kTaken;
                // Adds for both mates, because the first pass noted its bases without counting
                // them.
                depth_[2 * i] += 2;
                if (b1 <= 3 && b2 <= 3) {
                    const int min = param_.min_base_qual;
                    // A low-quality base is not dropped as in addBase but enters with quality 0:
                    // at a minimum of 17, qualities 12 and 30 are looked up as 0 and 30.
                    addEntry(acc, table_.pair(q1 < min ? 0 : q1, q2 < min ? 0 : q2, b1, b2), width_);
                } else if (b1 <= 3) {
                    addBase(acc, q1, b1);
                } else {
                    // Also reached when neither mate shows one of the four bases; addBase then
                    // adds nothing.
                    addBase(acc, q2, b2);
                }
            },
            onDeletion);
        // What remains are bases the first mate alone read, neither counted nor scored so far.
        for (uint32_t i : matePositions_) {
            if (mateBase_[i] == kTaken)
                continue;
            depth_[2 * i]++;
            addBase(pileupAt(s, i), mateQual_[i], mateBase_[i]);
        }
    }
}

void Genotyper::Engine::emitWithoutData(uint32_t pos, const AlleleSpan& ref, const std::vector<Read*>& reads,
                                        const std::vector<ReadClip>* clips,
                                        const std::vector<std::vector<double>>* matrix)
{
    // Empty likelihoods mark a sample as having no data. alts_ is passed on as it stands, so the
    // caller has to set it beforehand.
    for (GenotypeLikelihoods& g : likelihoods_)
        g.gl.clear();
    annotate(pos, ref, alts_, likelihoods_, &reads, NAN, clips, matrix);
}

// Makes two passes over the samples. The first gathers the alternate alleles and leaves one number
// in gl for a sample with data, nothing for one without; the second takes that number as the
// offset to subtract and replaces it with the genotype likelihoods. The reference base must be one
// of the four, which exec checks before calling.
void Genotyper::Engine::callSnp(uint32_t pos, uint32_t start, const std::vector<Read*>& reads)
{
    const uint32_t i = pos - start;
    const int P = param_.ploidy;
    const int genotypes = static_cast<int>(BaseLikelihoodTable::genotypeCount(P));
    const int R = kBaseIndex[static_cast<uint8_t>(refBase(pos))];
    const AlleleSpan ref{&refWindow[pos - refWindowStart], 1};
    auto addAlt = [this](int b) {
        // Comparing pointers is enough to find duplicates, since every allele added through this
        // lambda points into kBaseChars.
        for (const AlleleSpan& a : alts_)
            if (a.bases == kBaseChars + b)
                return;
        alts_.push_back(AlleleSpan{kBaseChars + b, 1});
    };

    // Alleles: the given ones, or the bases of each sample's best genotype.
    alts_.clear();
    if (given) {
        for (const PileupAllele& a : givenSnpSites.at(pos))
            alts_.push_back(AlleleSpan{a.alt, a.altLength});
    }
    int withData = 0;
    for (size_t s = 0; s < likelihoods_.size(); s++) {
        std::vector<double>& gl = likelihoods_[s].gl;
        gl.clear();
        const double* v = pileupAt(static_cast<int>(s), i);
        // prepareWindow zeroed the entry, so all zeros is read as no scored base for this sample.
        if (std::all_of(v, v + width_, [](double x) { return x == 0.0; }))
            continue;
        withData++;
        if (given) {
            // Given alleles may leave out the sample's best genotype, so nothing is subtracted
            // yet; roundRelative scales to the largest value later.
            gl.push_back(0);
            continue;
        }
        if (P <= 2) {
            // From hom-ref, replaced only by a strictly better genotype.
            int best = P == 1 ? R : diploidIndex(R, R);
            for (int g = 0; g < genotypes; g++)
                if (v[g] > v[best])
                    best = g;
            int x = best, y = best;
            if (P == 2) {
                // Inverts diploidIndex by finding the largest y whose first index does not exceed
                // best. For best = 7 the first indices 1, 3 and 6 fit and 10 does not, so y = 3
                // and x = 7 - 6 = 1.
                for (y = 0; diploidIndex(0, y + 1) <= best; y++) {
                }
                x = best - diploidIndex(0, y);
            }
            for (int b : {x, y})
                if (b != R)
                    addAlt(b);
            gl.push_back(v[best]);
        } else {
            double best = -INFINITY;
            int counts[4] = {0, 0, 0, 0};
            AlleleCount& ac = baseGenotype_;
            // The counts are copied out because the walk goes on changing them. The strict
            // comparison keeps the earliest genotype on a tie.
            for (ac.init(3, P); ac.index >= 0; ac.next()) {
                if (v[ac.index] > best) {
                    best = v[ac.index];
                    std::copy(ac.counts.begin(), ac.counts.end(), counts);
                }
            }
            for (int b = 0; b < 4; b++)
                if (counts[b] > 0 && b != R)
                    addAlt(b);
            gl.push_back(best);
        }
    }
    if (withData == 0) {
        if (emitMode == EMIT_ALL)
            emitWithoutData(pos, ref, reads, nullptr, nullptr);
        return;
    }
    if (alts_.empty()) {
        if (emitMode == EMIT_VARIANT)
            return;
        // No sample's best genotype has a non-reference base, but a record is still wanted, so
        // another base stands in as the alternate: index 1 if the reference is index 0, otherwise
        // index 0.
        alts_.push_back(AlleleSpan{kBaseChars + (R == 0 ? 1 : 0), 1});
    }

    // Each sample's genotypes over the site's alleles, from the pile-up
    // values of the four-base genotypes with the same base counts.
    siteBases_.assign(1, R);
    for (const AlleleSpan& a : alts_)
        siteBases_.push_back(kBaseIndex[static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(a.bases[0])))]);
    const int nAlleles = static_cast<int>(siteBases_.size());
    for (size_t s = 0; s < likelihoods_.size(); s++) {
        std::vector<double>& gl = likelihoods_[s].gl;
        if (gl.empty())
            continue;
        // Must be read before the clear, as the offset sits in the vector that is about to be
        // refilled.
        const double f = gl[0];
        const double* v = pileupAt(static_cast<int>(s), i);
        gl.clear();
        if (P == 1) {
            for (int a = 0; a < nAlleles; a++)
                gl.push_back(v[siteBases_[a]] - f);
        } else if (P == 2) {
            // Site alleles are in REF, ALT order and not in base order, hence the min and max.
            // With reference 2 and alternate 0, the genotypes (0,0), (0,1) and (1,1) read entries
            // 5, 3 and 0.
            for (int k = 0; k < nAlleles; k++)
                for (int j = 0; j <= k; j++)
                    gl.push_back(v[diploidIndex(std::min(siteBases_[j], siteBases_[k]),
                                                std::max(siteBases_[j], siteBases_[k]))] -
                                 f);
        } else {
            AlleleCount& site = siteGenotype_;
            AlleleCount& four = baseGenotype_;
            for (site.init(nAlleles - 1, P); site.index >= 0; site.next()) {
                std::fill(four.counts.begin(), four.counts.end(), 0);
                for (int a = 0; a < nAlleles; a++)
                    four.counts[siteBases_[a]] += site.counts[a];
                // The counts were edited directly, so the index must be brought in line before
                // use. At ploidy 3 with site bases 2 and 0, site counts {2, 1} become base counts
                // {1, 0, 2, 0}.
                four.recalc();
                gl.push_back(v[four.index] - f);
            }
        }
        // Without given sites the offset was the sample's best value, and the bases of that
        // genotype are among the site's alleles, so the largest entry is already 0. Given sites
        // used offset 0 and still need scaling.
        roundRelative(gl, given != nullptr);
    }

    double qual = NAN;
    // A zero result means the site gets no record.
    if (computeAlleleCounts(ref, alts_, likelihoods_, qual, emitMode, callConf, emitConf, genotypeModel, true) != 0)
        annotate(pos, ref, alts_, likelihoods_, &reads, qual, nullptr, nullptr);
}
