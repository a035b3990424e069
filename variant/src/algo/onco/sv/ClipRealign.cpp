/*
 * Works in two passes around a separate alignment step: one writes qualifying clips as FASTQ
 * reads, the other turns the positions found for them into calls. Only the index ties the passes
 * together: hit i, and the number that ends the read name, belong to record i of the contig's
 * list, so that list must keep its order in between. Junctions are handled as plain sequences with
 * a split offset, which lets them be compared whatever record they came from.
 */
#include "algo/onco/sv/ClipRealign.h"

#include <algorithm>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/RealignFastq.h"
#include "algo/onco/sv/SvRecords.h"
#include "algo/onco/sv/SvTables.h"

namespace {

// Below this mean mapping quality the record's own reads are not trusted.
constexpr double kMinRealignMapq = 5.0;

} // namespace

std::array<JunctionSequence, 2> clipJunctionSequences(const BreakpointRecord& record)
{
    const std::string c = clippedSequence(record), a = anchoredSequence(record);
    std::array<JunctionSequence, 2> out;
    if (record.side == 'L') {
        out[0].sequence = c + a;
        out[0].split = static_cast<int32_t>(c.size());
    } else {
        out[0].sequence = a + c;
        out[0].split = record.anchoredLen;
    }
    out[1].sequence = reverseComplement(out[0].sequence);
    // The split is now counted from the other end: 30 clipped bases before 70 anchored ones split
    // at 30 forward and at 70 reversed.
    out[1].split = static_cast<int32_t>(out[0].sequence.size()) - out[0].split;
    return out;
}

bool junctionsOverlap(const JunctionSequence& listed, const JunctionSequence& candidate)
{
    int shift = 0;
    // Only the strands as given are compared, so a caller that wants either strand has to pass
    // both forms from clipJunctionSequences.
    return findBreakpointShift(listed.sequence, candidate.sequence, listed.split, candidate.split, shift);
}

void writeClipRealignFastq(const std::vector<BreakpointRecord*>& records, const std::string& contig,
                           const std::vector<MergeGroup>& groups, const RecordLists& allRecords,
                           std::vector<RealignHit>& hits, FILE* fastqOut, int32_t minMutLen, int32_t minReadSupport,
                           int32_t initMinMutLen, int32_t initMinReadSupport)
{
    // Skipped records keep their empty entry, so hits stays parallel to records.
    hits.assign(records.size(), RealignHit());
    for (size_t i = 0; i < records.size(); ++i) {
        const BreakpointRecord& r = *records[i];
        // Without reads there is no mean mapping quality to judge.
        if (!isActive(r, groups) || r.supportReads == 0)
            continue;
        const double m = meanMapq(&r);
        const int s = sumSupport(groups, allRecords, {&r});
        const uint32_t support = static_cast<uint32_t>(s);
        // Either pair of limits is enough. With 5 reads and 20 bases or 2 reads and 50 bases, a
        // 60-base clip with 3 reads passes through the second pair, while a 30-base clip with 3
        // reads fails both. Support may equal its limit, but the clip must be longer than its own.
        const bool enough =
            (support >= static_cast<uint32_t>(minReadSupport) && r.clippedLen > static_cast<uint32_t>(minMutLen)) ||
            (support >= static_cast<uint32_t>(initMinReadSupport) &&
             r.clippedLen > static_cast<uint32_t>(initMinMutLen));
        // Written as a negated >= so that a mean that is not a number is rejected too.
        if (!(m >= kMinRealignMapq) || !enough)
            continue;
        const std::string clipped = clippedSequence(r);
        writeFastqRecord(fastqOut, "RS_" + contig + "_" + std::to_string(i), clipped);
        hits[i].recordMeanMapq = m;
        hits[i].recordSupport = s;
    }
}

void callClipRealignments(const SelectedRecords& records, const RealignHitLists& hits, FILE* out,
                          uint32_t& counter, std::vector<MergeGroup>& groups,
                          std::vector<JunctionSequence>& supportSequences, bool fusionOn, uint32_t minSVSize,
                          uint32_t maxSVSize)
{
    for (const auto& [contig, list] : records) {
        auto found = hits.find(contig);
        if (found == hits.end()) {
            std::fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        const std::vector<RealignHit>& contigHits = found->second;
        for (size_t i = 0; i < list.size() && i < contigHits.size(); ++i) {
            BreakpointRecord& r = *list[i];
            const RealignHit& hit = contigHits[i];
            if (hit.hitPos == kNoRealignHit || !isActive(r, groups))
                continue;
            const uint32_t F = r.pos, l = static_cast<uint32_t>(hit.hitPos), k = r.clippedLen;
            const bool same = hit.hitContig == contig;
            uint32_t K = 0, L = 0;
            if (same) {
                // A left clip ends where its own alignment ends, hence l + k. A 40-base clip
                // placed at 1000 for a record at 5000 gives K = 1040 and L = 5000: K lies before
                // L, so it is a deletion of size 3960. A right clip at 5000 whose hit is at 2000
                // has K after L and is a duplication.
                K = r.side == 'R' ? F : l + k;
                L = r.side == 'R' ? l : F;
            } else {
                K = r.side == 'R' ? F + k : F;
                L = l;
            }
            const std::string clipped = clippedSequence(r);
            if (same || fusionOn) {
                const char ref = clipped.empty() ? 'N' : clipped[0];
                const char* type = svTypeNames[SV_FUS];
                bool write = true;
                // Positions on two contigs have no distance, so only calls within one contig are
                // held to the size limits.
                if (same) {
                    const uint32_t w = K > L ? K - L : L - K;
                    write = w >= minSVSize && w <= maxSVSize;
                    type = K < L - 1 ? svTypeNames[SV_DEL] : svTypeNames[SV_DUP];
                }
                if (write)
                    writeImpreciseRecord(out, type, contig, std::min(K, L), std::max(K, L) - 1, counter, ref, true,
                                         "=");
            }
            supportSequences.push_back({anchoredSequence(r) + clipped, r.anchoredLen});
            // For a grouped record this clears the shared flag, so members met later in this loop
            // are skipped and the group is not called again.
            deactivate(r, groups);
        }
    }
}
