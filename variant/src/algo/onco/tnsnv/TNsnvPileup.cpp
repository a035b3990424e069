// The TNsnv candidate screens after the fraction screen: a first tumor LOD
// per alternate base from the tumor reads, then, at the positions that keep
// one, the tumor and normal pile-ups with the read filter's verdict and the
// indel marks on each element.

#include <algorithm>

#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/onco/tnsnv/TNsnvWalk.h"
#include "readdata/Read.h"
#include "readdata/bam_record.h"

namespace {

// A deletion stands in the pile-up as base A of quality 60.
constexpr uint8_t kDeletionQual = 60;
// Has to agree with kDeletionQual: 10^(-60/10) = 10^-6.
constexpr double kDeletionErrorProb = 1e-6;

} // namespace

// The LOD is a log10 ratio, so the evidence of single bases adds up. Each base counts for every
// live alternate, not just the one it shows: a base equal to the reference also adds its term. The
// reference letter and alternates below the fraction minimum are not live and keep their sum
// unchanged.
void TNsnv::Engine::addLodEvidence(SnvLocus& locus, int r, int b, int q) const
{
    for (int j = 0; j < 4; ++j)
        if (locus.altStatus[j] == ALT_LIVE)
            locus.initTumorLod[j] += algo->tables.lodTerm(r, j, b, q, locus.tumorAlleleFrac[j]);
}

// Adds the evidence of reads taken one at a time; screenOverlappingPairs adds that of the pairs.
// Both have to finish before applyLodScreen judges the sums.
void TNsnv::Engine::screenSingleReads(const std::vector<Read*>& singles)
{
    const int minBaseQual = algo->minBaseQual;
    for (Read* r : singles) {
        if (r->mapq == 0 || !isTumor(r))
            continue;
        const uint32_t lo = std::max(winStart, r->pos), hi = std::min(winEnd, r->end);
        // candidateCount1 is a running count of candidates before each offset. Equal values at
        // both ends, say 3 at offsets 10 and 60, mean that the read covers no candidate and need
        // not be walked.
        if (lo >= hi || candidateCount1[lo - winStart] == candidateCount1[hi - winStart])
            continue;
        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        const uint32_t len = static_cast<uint32_t>(std::max(r->len, 0));
        walkBlocks(r, BLOCK_ALIGNED, [&](const BlockIter& it) {
            for (uint32_t p = it.rbeg, q = it.qbeg; p < it.rend && q < len; ++p, ++q) {
                // There is no range check on this index, so the blocks must already be cut to the
                // window.
                const uint32_t i = p - winStart;
                if (positionStatus[i] != 0)
                    continue;
                const uint8_t b = baseIndexTable[static_cast<uint8_t>(bases[q])];
                if (b > 3 || quals[q] < minBaseQual)
                    continue;
                // A position with status 0 has a reference base of A, C, G or T, so the table
                // gives an index from 0 to 3 here.
                addLodEvidence(loci[i], baseIndexTable[static_cast<uint8_t>(loci[i].refBase)], b, quals[q]);
            }
        });
    }
}

// Uses the base and quality that resolvePair reports for a position, with the same limits as for
// single reads. Only the lead is tested for being tumor, so both mates must belong to the same
// sample.
void TNsnv::Engine::screenOverlappingPairs(const ReadPairs& pairs)
{
    const int minBaseQual = algo->minBaseQual;
    for (const auto& [lead, second] : pairs) {
        if (!isTumor(lead))
            continue;
        const uint32_t lo = std::max(winStart, std::min(lead->pos, second->pos));
        const uint32_t hi = std::min(winEnd, std::max(lead->end, second->end));
        if (lo >= hi || candidateCount1[lo - winStart] == candidateCount1[hi - winStart])
            continue;
        resolvePair(lead, second, algo->detectPon, false, [&](uint32_t p, const Read* picked, int base, int qual) {
            const uint32_t i = p - winStart;
            if (positionStatus[i] != 0 || picked->mapq == 0 || qual < minBaseQual)
                return;
            addLodEvidence(loci[i], baseIndexTable[static_cast<uint8_t>(loci[i].refBase)], base, qual);
        });
    }
}

void TNsnv::Engine::applyLodScreen()
{
    const TNsnv& a = *algo;
    // The last entry of the list is the window end, not a candidate, hence k + 1. Written this way
    // the loop is also right for an empty list, where size() - 1 would wrap around.
    for (size_t k = 0; k + 1 < candidates1.size(); ++k) {
        const int32_t pos = candidates1[k];
        const size_t i = static_cast<size_t>(pos) - winStart;
        if (positionStatus[i] != 0)
            continue;
        SnvLocus& locus = loci[i];
        bool live = false;
        for (int j = 0; j < 4; ++j) {
            if (locus.altStatus[j] != ALT_LIVE)
                continue;
            // A LOD equal to the minimum passes. With outAllLocus no alternate is turned down
            // here, and the position stays even if none is live.
            if (locus.initTumorLod[j] < a.minInitTumorLod && !a.outAllLocus)
                locus.altStatus[j] = ALT_LOW_LOD;
            else
                live = true;
        }
        if (!live && !a.outAllLocus)
            positionStatus[i] = POSITION_LOW_LOD;
        else
            candidates2.push_back(pos);
    }
    candidates2.push_back(static_cast<int32_t>(winEnd));
    const uint32_t n = winEnd - winStart;
    // Statuses 0, 4, 0 give the counts 0, 1, 1, 2. Position i is a candidate exactly when entries
    // i and i + 1 differ, and entry i is then its pile-up's index. buildPileups relies on both.
    for (uint32_t i = 0; i < n; ++i)
        candidateCount2[i + 1] = candidateCount2[i] + (positionStatus[i] == 0 ? 1 : 0);
}

// Fills one mark per read base: 1 near an insertion, 2 near a deletion, 0 otherwise. Where two
// ranges overlap, the earlier CIGAR operation keeps the base. For 50M2D50M, before is 50 at the
// deletion, so offsets 45 to 55 get mark 2; the range is cut to the read's length.
void TNsnv::Engine::readIndelMarks(const Read* read, std::vector<uint8_t>& marks)
{
    const int64_t len = std::max(read->len, 0);
    marks.assign(static_cast<size_t>(len), 0);
    int64_t before = 0; // length of every operation before this one
    for (int32_t k = 0; k < read->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(read->cigar[k]);
        if (op == BAM_CINS || op == BAM_CDEL) {
            const uint8_t mark = op == BAM_CINS ? 1 : 2;
            const int64_t to = std::min(len, before + 6);
            for (int64_t o = std::max<int64_t>(0, before - 5); o < to; ++o)
                if (marks[static_cast<size_t>(o)] == 0)
                    marks[static_cast<size_t>(o)] = mark;
        }
        before += bam_cigar_oplen(read->cigar[k]);
    }
}

bool TNsnv::Engine::failsReadFilter(Read* read) const
{
    // Only BAM reads carry this tag; other kinds go straight on to the tests below.
    if (const auto* b = dynamic_cast<const BAMRead*>(read)) {
        const uint8_t* xt = bam1_aux_find(&b->bam, "XT");
        if (xt && bam1_aux2A(xt) == 'M')
            return true;
    }
    if (read->len <= 0)
        return true;
    uint64_t total = 0, clipped = 0;
    for (int32_t k = 0; k < read->n_cigar; ++k) {
        const uint32_t len = bam_cigar_oplen(read->cigar[k]);
        total += len;
        if (bam_cigar_op(read->cigar[k]) == BAM_CSOFT_CLIP)
            clipped += len;
    }
    // Every CIGAR operation counts towards the total, so 30S70M gives 0.3. A fraction equal to the
    // limit already fails the read. Without a CIGAR the total is 0 and the test is skipped.
    if (total != 0 && static_cast<float>(clipped) / static_cast<float>(total) >= algo->maxReadClipFrac)
        return true;
    // Mismatch qualities over the whole read, as far as refBuf reaches.
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    const uint32_t len = static_cast<uint32_t>(read->len);
    // Added in 64 bits so that the end cannot wrap around.
    const uint64_t refEnd = uint64_t{refStart} + refBuf.size();
    int64_t sum = 0;
    BlockIter it;
    Read::initBlockIter(read, &it, 0, UINT32_MAX, BLOCK_ALIGNED);
    while (Read::nextBlock(read, &it)) {
        for (uint32_t p = it.rbeg, q = it.qbeg; p < it.rend && q < len; ++p, ++q) {
            // Positions outside refBuf add nothing. Any other letter than the reference one
            // counts, an N in the read included.
            if (p < refStart || p >= refEnd || bases[q] == refBuf[p - refStart])
                continue;
            sum += quals[q];
        }
    }
    // A sum equal to the limit still passes: with a limit of 100, mismatches of quality 30, 30 and
    // 40 are accepted, and one more of quality 2 rejects the read.
    return sum > algo->maxMismatchQualSum;
}

// Needs candidateCount2 from applyLodScreen and a pile-up ready for each candidate. Reads with
// mapping quality 0 or a failed filter are still added, with the matching flag clear, so users of
// the pile-up must test the flags. PILEUP_KEPT is not set here.
void TNsnv::Engine::buildPileups(const std::vector<Read*>& reads)
{
    const TNsnv& a = *algo;
    for (Read* r : reads) {
        const uint32_t lo = std::max(winStart, r->pos), hi = std::min(winEnd, r->end);
        if (lo >= hi || candidateCount2[lo - winStart] == candidateCount2[hi - winStart])
            continue;
        const bool tumor = isTumor(r);
        uint32_t readFlags = (r->flag & 0x10) ? PILEUP_REVERSE : PILEUP_FORWARD;
        if (r->mapq > 0)
            readFlags |= PILEUP_MAPPED;
        if (!failsReadFilter(r))
            readFlags |= PILEUP_READ_OK;
        if (tumor)
            readFlags |= PILEUP_TUMOR;
        // indelMarks_ is reused from read to read. When marked is false it may hold another read's
        // marks and must not be looked at.
        const bool marked = tumor && hasIndel(r);
        if (marked)
            readIndelMarks(r, indelMarks_);
        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        const uint32_t len = static_cast<uint32_t>(std::max(r->len, 0));
        walkBlocks(r, BLOCK_ALIGNED | BLOCK_DELETION, [&](const BlockIter& it) {
            for (uint32_t p = it.rbeg; p < it.rend; ++p) {
                const uint32_t i = p - winStart;
                if (candidateCount2[i + 1] == candidateCount2[i])
                    continue;
                const size_t k = static_cast<size_t>(candidateCount2[i]);
                std::vector<PileupElement>& pileup = tumor ? tumorPileups[k] : normalPileups[k];
                if (it.kind == BLOCK_DELETION) {
                    pileup.push_back({readFlags, kDeletionErrorProb, r, 0, kDeletionQual});
                    continue;
                }
                // Worked out from p each time, because the skip of non-candidates above would
                // leave a running offset behind. With rbeg 1000 and qbeg 10, position 1004 is base
                // 14.
                const uint32_t q = it.qbeg + (p - it.rbeg);
                if (q >= len)
                    continue;
                const uint8_t b = baseIndexTable[static_cast<uint8_t>(bases[q])];
                if (b > 3)
                    continue;
                const uint8_t qual = quals[q];
                uint32_t flags = readFlags | PILEUP_BASE;
                if (qual >= a.minBaseQual)
                    flags |= PILEUP_QUAL_OK;
                if (marked) {
                    if (indelMarks_[q] == 2)
                        flags |= PILEUP_NEAR_DEL;
                    else if (indelMarks_[q] == 1)
                        flags |= PILEUP_NEAR_INS;
                }
                pileup.push_back({flags, a.tables.errorProbTable[qual], r, b, qual});
            }
        });
    }
}
