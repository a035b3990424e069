// Scoring of a trimmed somatic region: every read clip against every
// haplotype with the pair-HMM, the clips some haplotype explains, the reads
// realigned to their haplotypes, and the haplotype-BAM records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/AlgoContext.h"
#include "algo/annotator/site_evidence.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/onco/VIdevurizida2.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/RealignedRead.h"
#include "base/Assert.h"
#include "readdata/Read.h"

namespace {

constexpr int kMinClipLength = 10; // shorter clips are not scored
// A later haplotype must beat the current best by more than this to replace it, so for practically
// equal values the lower index stays.
constexpr double kTieTolerance = 0.0001;
constexpr double kNearBest = 0.2; // haplotypes this close to the best compete by their form

// A NaN with the sign bit: the row of a clip too short to score.
double unscored()
{
    return -std::numeric_limits<double>::quiet_NaN();
}

// Prints only the clipped part of the read, with a 1-based start and qualities offset by 33 as in
// FASTQ; the quality column is left out when the read has none.
void dumpClip(int number, const ReadClip& c, char sample)
{
    Read* r = c.read;
    fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t%d\t", number, sample, r->name, c.rstart + 1, r->mapq, r->flag);
    fwrite(r->bases() + c.qstart, 1, static_cast<size_t>(c.qstop - c.qstart), stderr);
    if (const uint8_t* q = r->quals()) {
        fputc('\t', stderr);
        for (int i = c.qstart; i < c.qstop; i++)
            fputc(q[i] + 33, stderr);
    }
    fputc('\n', stderr);
}

void dumpHaplotypes(const std::vector<Haplotype*>& haplotypes)
{
    for (const Haplotype* h : haplotypes) {
        fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->genomeLoc.start + 1,
                static_cast<unsigned long>(h->length), cigarOpsToString(h->cigar).c_str());
        fwrite(h->bases, 1, h->length, stderr);
        fputc('\n', stderr);
    }
}

// A mismatch turns +10 into -15, so an alignment needs two more matches beyond it to regain the
// loss: -15 + 20 = 5.
SMITHWATERMAN::SWParameters readToHaplotypeScores()
{
    SMITHWATERMAN::SWParameters p;
    p.w_match = 10;
    p.w_mismatch = -15;
    p.w_open = -30;
    p.w_extend = -5;
    return p;
}

} // namespace

// Puts a NaN in the first cell of a too-short clip's row and sets the pass flag on the others.
// That one cell marks the entire row, which is why later code tests only column 0.
void VIdevurizida2::Engine::markClips(const std::vector<Allele>&, const std::vector<ReadClip>& clips,
                                      std::vector<int>& clipstatus, std::vector<double>& matrix)
{
    // The row width is derived from the matrix, so the matrix must already have its full size.
    // Having no clips would divide by zero, and with no haplotypes there is no cell to mark.
    const size_t H = clips.empty() ? 0 : matrix.size() / clips.size();
    for (size_t c = 0; c < clips.size(); c++) {
        if (clips[c].qstop - clips[c].qstart < min_clip_len) {
            if (H)
                matrix[c * H] = unscored();
        } else {
            clipstatus[c] |= CLIP_PASS_BASE_FILTER;
        }
    }
}

void VIdevurizida2::Engine::pairhmm(const Region& calling, const std::vector<Allele>& haplotypes,
                                    const std::vector<ReadClip>& clips, int level, std::vector<int>& clipstatus,
                                    std::vector<double>& matrix)
{
    const size_t R = clips.size(), H = haplotypes.size();
    // Status and matrix are reset before markClips, which only adds flag bits and takes the row
    // width from the matrix size.
    clipstatus.assign(R, 0);
    matrix.assign(R * H, 0.0);
    markClips(haplotypes, clips, clipstatus, matrix);
    if (level & 8) {
        fprintf(stderr, "c reads after filtering:\n");
        int dumped = 0;
        for (size_t c = 0; c < R; c++) {
            if (H && std::isnan(matrix[c * H])) {
                // A marked row and the pass flag exclude each other, as markClips sets one or the
                // other for a clip.
                VASSERT_TEXT(!(clipstatus[c] & CLIP_PASS_BASE_FILTER), "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            dumpClip(dumped++, clips[c], readSampleNumber(clips[c].read) == algo.tumorIndex ? 'T' : 'N');
        }
        fprintf(stderr, "+%s:%u-%u R%dxH%zu\n", calling.contig, calling.start + 1, calling.end, dumped, H);
    }
    computePairHMMChunks(*algo.pairHMM, ctx_->pool, clips, haplotypes, matrix.data(), phmm_chunk_size,
                         (level & 8) ? -1 : 0, (level & 8) ? &calling : nullptr);
}

// Picks a haplotype for each scored clip, aligns the clip to it and carries that alignment over to
// the reference. The new read goes into owned[c] and the clip is pointed at it, so owned needs a
// slot per clip and must outlive the use of clips. A clip skipped on the way keeps its original
// read.
void VIdevurizida2::Engine::realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                    const std::vector<double>& matrix, int level, std::vector<ReadClip>& clips,
                                    std::vector<std::unique_ptr<RealignedRead>>& owned) const
{
    const size_t H = haplotypes.size();
    if (H == 0)
        return;
    // Among near-equal haplotypes the reference and the simpler forms win.
    std::vector<int> preference(H);
    // One point for the reference, less one for each CIGAR operation beyond the first. A reference
    // with a single operation scores 1, another haplotype with one operation 0, and one with a
    // single internal indel (three operations) -2.
    for (size_t h = 0; h < H; h++)
        preference[h] = (haplotypes[h]->isRef ? 1 : 0) +
                        (haplotypes[h]->cigar.empty() ? 0 : 1 - static_cast<int>(haplotypes[h]->cigar.size()));
    const SMITHWATERMAN::SWParameters scores = readToHaplotypeScores();
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SW_MODE_CLIP);
    Cigar swCigar, cigar1, cigar2;
    SMITHWATERMAN::SWResult result;
    result.cigar = &swCigar;
    for (size_t c = 0; c < clips.size(); c++) {
        const double* row = matrix.data() + c * H;
        if (std::isnan(row[0]))
            continue;
        // A second of H means that no runner-up was found, as happens with a single haplotype.
        size_t best = 0, second = H;
        double bestValue = row[0], secondValue = -std::numeric_limits<double>::infinity();
        for (size_t h = 1; h < H; h++) {
            // The dethroned best becomes the runner-up, so secondValue need not be searched for
            // again.
            if (row[h] > bestValue + kTieTolerance) {
                second = best;
                secondValue = bestValue;
                best = h;
                bestValue = row[h];
            } else if (row[h] > secondValue + kTieTolerance) {
                second = h;
                secondValue = row[h];
            }
        }
        size_t choice = best;
        // With a best of -10.0 for a haplotype with an indel and -10.15 for the reference, the
        // reference is chosen. Only a strictly higher preference changes the choice, so the best
        // scorer wins among equal forms. In log10 units, 0.2 is a likelihood ratio of about 1.6.
        if (second < H && secondValue > bestValue - kNearBest)
            for (size_t h = 0; h < H; h++)
                if (row[h] >= bestValue - kNearBest && preference[h] > preference[choice])
                    choice = h;

        ReadClip& clip = clips[c];
        const Haplotype& hap = *haplotypes[choice];
        const int len = clip.qstop - clip.qstart;
        if (len <= 0 || hap.length == 0)
            continue;
        const char* bases = clip.read->bases() + clip.qstart;
        result.reset();
        // Most reads are a verbatim stretch of their haplotype.
        if (!SMITHWATERMAN::alignUniqueExact(result, hap.bases, static_cast<int32_t>(hap.length), bases, len,
                                             &scores))
            aligner.align(result, hap.bases, static_cast<int32_t>(hap.length), bases, len, &scores);
        if (result.offset < 0)
            continue;
        cigar1.clear();
        // Combines read-to-haplotype with haplotype-to-reference. The returned offset counts from
        // the haplotype's genome start, so 25 on a haplotype starting at 1000 gives 1025.
        const int offset = projectCigarToReference(swCigar, hap.cigar, cigar1, result.offset);
        int64_t start = int64_t{hap.genomeLoc.start} + offset;
        int indels = 0;
        for (CigarOp op : cigar1)
            indels += cigarOpCode(op) == BAM_CINS || cigarOpCode(op) == BAM_CDEL;
        const int64_t refIndex = start - ref.genomeLoc.start;
        // Only a lone indel is shifted left, and only if the start falls within the reference
        // haplotype, because refIndex is used to index ref.bases. Otherwise the projected CIGAR is
        // kept as it is.
        if (indels == 1 && refIndex >= 0 && refIndex <= static_cast<int64_t>(ref.length))
            leftAlignCigarSequentially(cigar1, ref.bases, bases, static_cast<int>(refIndex), 0, cigar2, false);
        else
            cigar2 = cigar1;
        if (level & 0x10) {
            VASSERT_TEXT(swCigar.getReadLength() == len, "swCigar.getReadLength() == len");
            VASSERT_TEXT(cigar1.getReadLength() == len, "cigar1.getReadLength() == len");
            VASSERT_TEXT(cigar2.getReadLength() == len, "cigar2.getReadLength() == len");
        }
        // The read keeps its bases outside the clip as hard clips; a leading
        // deletion only moves its start.
        size_t first = 0;
        // For example, 2D50M at 1025 becomes 50M at 1027.
        if (!cigar2.empty() && cigarOpCode(cigar2[0]) == BAM_CDEL) {
            start += cigarOpLength(cigar2[0]);
            first = 1;
        }
        Cigar ops;
        // A read of 100 bases clipped to 5 through 95 becomes 5H, the 90 aligned bases, then 5H,
        // so the operations still account for the full read length.
        ops.add(static_cast<uint32_t>(clip.qstart), BAM_CHARD_CLIP);
        for (size_t i = first; i < cigar2.size(); i++)
            ops.add(cigarOpLength(cigar2[i]), cigarOpCode(cigar2[i]));
        ops.add(static_cast<uint32_t>(clip.read->len - clip.qstop), BAM_CHARD_CLIP);
        // The start is stored unsigned, so a negative one would turn into a huge position.
        if (start < 0)
            continue;
        // Built while the clip still refers to the original read; only afterwards is the clip
        // redirected to the new one.
        owned[c] = std::make_unique<RealignedRead>(clip, static_cast<uint32_t>(start), ops,
                                                   static_cast<int32_t>(choice), true);
        clip.read = owned[c].get();
    }
}

// Runs one region from haplotypes to calling: events and alleles, read clips, pair-HMM scores,
// realignment, quality flags, optional BAM records, then callRegion. Clips, status flags and
// matrix rows share one index throughout, so no step may drop or reorder clips.
void VIdevurizida2::Engine::calcRegion(SomaticRegion& region)
{
    // Runs before anything is taken from the region, so any change it makes to the region is seen
    // by the steps below.
    if (scoreHook)
        scoreHook(*this, region);
    const std::vector<Haplotype*>& haplotypes = *region.haplotypes;
    const Haplotype& ref = *region.refHaplotype;
    LocusEventMap events;
    std::vector<Allele> list;
    buildEventMap(ref, haplotypes, events, list);

    // The mates' clips stay while the region's clips point into them.
    std::vector<ReadClip> clips, mateClips;
    makeReadClipsMinQual(region.padded.start, region.padded.end, min_base_qual, *region.reads, clips,
                         clip_mode | ReadClip::NO_SHIFT);
    makePairedReadClips(clips, *region.reads, mateClips, 20, 255, 20);

    const int level = debugLevelAt(region.calling.contig, region.calling.start, region.calling.end);
    if (level & 8) {
        fprintf(stderr, "c reads before phmm\n");
        for (size_t c = 0; c < clips.size(); c++)
            if (clips[c].qstop - clips[c].qstart >= kMinClipLength)
                dumpClip(static_cast<int>(c), clips[c],
                         readSampleNumber(clips[c].read) == algo.tumorIndex ? 'T' : 'N');
        dumpHaplotypes(haplotypes);
    }
    std::vector<int> clipstatus;
    std::vector<double> matrix;
    pairhmm(region.calling, list, clips, level, clipstatus, matrix);

    // Realignment works on a copy, so clips keeps the original reads for markWellAligned and the
    // debug output.
    std::vector<ReadClip> realigned = clips;
    std::vector<std::unique_ptr<RealignedRead>> owned(realigned.size());
    realign(ref, haplotypes, matrix, level, realigned, owned);

    const size_t H = list.size();
    // Needs the finished matrix, and its flag is later required of a read when
    // computeAlleleLikelihoods works without fragments.
    markWellAligned(clips, matrix, H, max_error_per_read, CLIP_WELL_ALIGNED, clipstatus);

    if (shardWriter_ && !realigned.empty()) {
        // Flushes up to 100 bases before the active start, or to 0 near the contig's beginning:
        // 5000 gives 4900 and 60 gives 0. This comes before the region's own records are pushed.
        shardWriter_->flush(static_cast<int32_t>(region.active.start > 100 ? region.active.start - 100 : 0));
        pushHaplotypeBamRecords(*shardWriter_, haplotypes, static_cast<uint32_t>(ref.genomeLoc.start),
                                static_cast<uint32_t>(ref.genomeLoc.end), realigned, matrix.data());
    }

    if (level & 0x10) {
        dumpHaplotypes(haplotypes);
        for (const bool tumorPass : {true, false})
            for (size_t c = 0; c < realigned.size(); c++) {
                const Read* r = clips[c].read;
                const bool isTumor = readSampleNumber(r) == algo.tumorIndex;
                if (isTumor != tumorPass || !(clipstatus[c] & CLIP_WELL_ALIGNED))
                    continue;
                fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", static_cast<int>(c), r->name, clips[c].rstart + 1,
                        clips[c].qstop - clips[c].qstart, r->cigarString().c_str(), isTumor ? 'T' : 'N');
                // The factor is the natural logarithm of 10, so log10 values are printed as
                // natural logs: -1.00 appears as -2.30.
                for (size_t h = 0; h < H; h++)
                    fprintf(stderr, "\t%.2f", matrix[c * H + h] * 2.302585092994046);
                fprintf(stderr, "\n");
            }
    }

    // Holds pointers to this function's locals, so it is valid only until callRegion returns. It
    // is given the realigned clips, whose indices still match the matrix rows and clipstatus.
    ScoredRegion scored;
    scored.calling = region.calling;
    scored.refHaplotype = &ref;
    scored.reads = region.reads;
    scored.clips = &realigned;
    scored.haplotypes = &list;
    scored.debugLevel = level;
    scored.matrix = &matrix;
    scored.events = &events;
    scored.given = region.given;
    scored.clipstatus = &clipstatus;
    callRegion(scored);
}

