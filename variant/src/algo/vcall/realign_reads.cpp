// Reads realigned to their most likely haplotypes and projected back onto
// the reference, for annotation and the haplotype BAM.
#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/RealignedRead.h"
#include "base/Assert.h"
#include "base/coop.h"
#include "readdata/Read.h"

namespace {

constexpr size_t kChunkReads = 200;

// Opening a gap costs more than a mismatch (260 against 150) while lengthening it costs little
// (11), so one long gap is favoured over several short ones.
SMITHWATERMAN::SWParameters readToHaplotypeScoring()
{
    SMITHWATERMAN::SWParameters p;
    p.w_match = 200;
    p.w_mismatch = -150;
    p.w_open = -260;
    p.w_extend = -11;
    return p;
}

} // namespace

// Picks the best-scoring haplotype for each read in [first, end), aligns the clipped bases to it,
// and carries that alignment through the haplotype's own CIGAR to reference coordinates, where
// gaps are shifted left. Row i of matrix holds one score per haplotype for clips[i]. A read
// skipped at one of the checks keeps its clip as it was. Only elements first to end - 1 of clips
// and realigned are written, which lets disjoint ranges run in parallel.
void realignReadChunk(const std::vector<Haplotype*>& haplotypes, const double* matrix, const Haplotype& ref,
                      std::vector<ReadClip>& clips, size_t first, size_t end, int debugFlags,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned, double tieTolerance)
{
    const SMITHWATERMAN::SWParameters params = readToHaplotypeScoring();
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SW_MODE_CLIP);
    const size_t H = haplotypes.size();
    Cigar swCigar, cigar1, cigar2;
    SMITHWATERMAN::SWResult result;
    result.cigar = &swCigar;
    for (size_t i = first; i < end; i++) {
        const double* row = matrix + i * H;
        if (H == 0 || std::isnan(row[0]))
            continue;
        size_t best = H;
        double top = -std::numeric_limits<double>::infinity();
        for (size_t h = 0; h < H; h++) {
            // A later haplotype must beat the current best by more than the tolerance, so near
            // ties stay with the earlier index. With tolerance 0.1 and scores -5, -4.95 and -4.8,
            // the second is passed over and the third wins. A row of minus infinities leaves best
            // at H.
            if (row[h] > top + tieTolerance) {
                top = row[h];
                best = h;
            }
        }
        if (best == H)
            continue;
        ReadClip& clip = clips[i];
        const Haplotype& hap = *haplotypes[best];
        const int len = clip.qstop - clip.qstart;
        const char* bases = clip.read->bases() + clip.qstart;
        if (len <= 0 || hap.length == 0)
            continue;
        result.reset();
        // Most reads are a verbatim stretch of their haplotype.
        if (!SMITHWATERMAN::alignUniqueExact(result, hap.bases, static_cast<int32_t>(hap.length), bases, len,
                                             &params))
            aligner.align(result, hap.bases, static_cast<int32_t>(hap.length), bases, len, &params);
        if (result.offset < 0)
            continue;
        cigar1.clear();
        const int offset = projectCigarToReference(swCigar, hap.cigar, cigar1, result.offset);
        // Signed 64-bit arithmetic, so a start left of the reference haplotype gives a negative
        // index instead of wrapping around.
        const int64_t newStart = int64_t{hap.genomeLoc.start} + offset;
        const int64_t refIndex = newStart - ref.genomeLoc.start;
        if (refIndex < 0 || refIndex > static_cast<int64_t>(ref.length))
            continue;
        leftAlignCigarSequentially(cigar1, ref.bases, bases, static_cast<int>(refIndex), 0, cigar2, false);
        if (debugFlags & 16) {
            VASSERT(swCigar.getReadLength() == len);
            VASSERT(cigar1.getReadLength() == len);
            VASSERT(cigar2.getReadLength() == len);
        }
        // A read object left from an earlier region is placed anew.
        if (realigned[i])
            realigned[i]->reset(clip, static_cast<uint32_t>(newStart), cigar2.data(), cigar2.size(),
                                static_cast<int32_t>(best), true);
        else
            realigned[i] = std::make_unique<RealignedRead>(clip, static_cast<uint32_t>(newStart), cigar2,
                                                           static_cast<int32_t>(best), true);
        // The clip now points to an object owned by realigned[i], which therefore has to outlive
        // the clip's use of it.
        clip.read = realigned[i].get();
    }
}

// Returns the number of chunk calls made, 0 when refIndex is negative or there are no clips. The
// realigned vector only grows, and does so before a job starts, because the jobs write to its
// elements.
size_t Haplotyper::Engine::realignReads(AssemblyTask& task, std::vector<ReadClip>& clips,
                                      const std::vector<double>& matrix, int refIndex, const Region& calling,
                                      std::vector<std::unique_ptr<RealignedRead>>& realigned)
{
    if (realigned.size() < clips.size())
        realigned.resize(clips.size());
    if (refIndex < 0 || clips.empty())
        return 0;
    const Haplotype& ref = *task.haplotypes[static_cast<size_t>(refIndex)];
    const int flags = debugFlags(calling.contig, calling.start, calling.end);
    const size_t R = clips.size();
    if (R > kChunkReads && ctx_->pool) {
        std::vector<std::future<void>> jobs;
        // With 450 reads the jobs cover [0, 200), [200, 400) and [400, 450), and the result is 3.
        for (size_t first = 0; first < R; first += kChunkReads) {
            const size_t end = std::min(first + kChunkReads, R);
            jobs.push_back(ctx_->pool->submit([&, first, end] {
                realignReadChunk(task.haplotypes, matrix.data(), ref, clips, first, end, flags, realigned);
            }));
        }
        const size_t calls = jobs.size();
        // The jobs hold references to locals of this call, so it must not return before they
        // finish.
        ctx_->pool->wait(jobs);
        return calls;
    }
    realignReadChunk(task.haplotypes, matrix.data(), ref, clips, 0, R, flags, realigned);
    return 1;
}
