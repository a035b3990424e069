/*
 * Decides which reads count as pair evidence and adds them to the counters of the candidates they
 * support. classifyPairRead rejects on the read's own flags and position first, then finds the
 * mate's stored line by read name and cross-checks it before the pair is accepted.
 * countPairSupport takes the class, strand and positions found there, picks one table cell and
 * raises counters in place. Between the two calls the caller has to turn the mate contig name into
 * the contig index that candidates use.
 */
#include "algo/onco/sv/PairSupport.h"

#include <atomic>
#include <cstring>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/sv/VAdi.h"
#include "base/string_parse.h"
#include "readdata/Read.h"

namespace {

// Marks an absent field, so a line that really holds this number is treated as lacking it.
constexpr int64_t kMissing = 2147483647;

bool keyIs(const EventFieldIterator& it, const char* key)
{
    // The length is compared first, so a key that is a prefix of another does not match and memcmp
    // stays inside the field.
    return it.keyLength == static_cast<int>(std::strlen(key)) && std::memcmp(it.key, key, size_t(it.keyLength)) == 0;
}

// The value as an integer; fallback when it is absent or not a number.
int64_t integerValue(const EventFieldIterator& it, int64_t fallback)
{
    if (!it.value)
        return fallback;
    int64_t v = 0;
    return parse_integer(std::string(it.value, size_t(it.valueLength)).c_str(), 10, INT64_MIN, INT64_MAX, v) == 0
               ? v
               : fallback;
}

void raise(int32_t& counter)
{
    // Relaxed order is enough for a bare count, but totals may be read only after the scan tasks
    // have been joined.
    std::atomic_ref<int32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

} // namespace

const char* classifyPairRead(const Read* read, uint32_t windowStart, uint32_t lowerBound, uint32_t windowEnd,
                             const std::string& contig, const std::unordered_set<std::string>& excludedNames,
                             PairRead& out, const MateRecordMap& mateRecords, int tumorId, int minMapq)
{
    // In SAM 255 means that the mapping quality is not available, so it must not pass as a high
    // one.
    if (!(read->mapq >= minMapq && read->mapq != 255))
        return nullptr;
    if (!(read->flag & 0x1) || (read->flag & 0x4))
        return nullptr;
    out.position = read->pos;
    if (out.position < windowStart)
        return nullptr;
    // 0x900 joins the secondary (0x100) and supplementary (0x800) bits.
    if ((read->flag & 0x900) || !(lowerBound <= out.position && out.position < windowEnd))
        return nullptr;
    if (excludedNames.count(read->name))
        return nullptr;
    out.forward = !(read->flag & 0x10);
    out.isTumor = readSampleNumber(read) == tumorId ? 1 : 0;
    // Such a read needs no mate line; the mate fields of out stay as the caller left them.
    if (read->flag & 0x8) {
        out.pairClass = PAIR_MATE_UNMAPPED;
        out.end = read->end;
        return read->name;
    }

    out.matePosition = read->mpos;
    auto found = mateRecords.find(read->name);
    if (found == mateRecords.end())
        return nullptr;
    const VCFCache::Event* line = nullptr;
    for (const VCFCache::Event& e : found->second) {
        if (contig != e.chrom() || e.start != static_cast<int64_t>(out.position))
            continue;
        if (line)
            return nullptr; // two lines for one read: which mate is unknown
        line = &e;
    }
    if (!line)
        return nullptr;
    int64_t mateFlag = 0;
    // In these lines the QUAL column carries the mate's SAM flag, whose 0x10 bit gives the mate's
    // strand.
    if (parse_integer(line->column(VCFCache::Event::QUAL), 10, 0, 65535, mateFlag) != 0)
        return nullptr;
    out.pairClass = (mateFlag & 0x10) == (read->flag & 0x10) ? PAIR_SAME_STRAND : PAIR_OPPOSITE_STRAND;

    // The defaults are values that fail the check after the loop: 4 is no pair class and -1 is
    // neither value of isTumor. A missing key therefore rejects the read.
    int64_t ar = 4, tn = -1, aprpos = kMissing, aprmapq = -1, aprend = kMissing;
    std::string mateContig;
    for (EventFieldIterator it(*line, -1); !it.done(); it.next()) {
        if (keyIs(it, sv_keys::kCategory))
            ar = integerValue(it, ar);
        else if (keyIs(it, sv_keys::kSample))
            tn = integerValue(it, tn);
        else if (keyIs(it, sv_keys::kReadContig))
            mateContig = it.value ? std::string(it.value, size_t(it.valueLength)) : std::string();
        else if (keyIs(it, sv_keys::kReadPos))
            aprpos = integerValue(it, aprpos);
        else if (keyIs(it, sv_keys::kReadMapq))
            aprmapq = integerValue(it, aprmapq);
        else if (keyIs(it, sv_keys::kReadEnd))
            aprend = integerValue(it, aprend);
    }
    // The line must tell the same story as the read: class, sample and mate position all agree.
    // The mate's mapping quality only has to be present and not negative.
    if (ar != out.pairClass || aprend == kMissing || aprpos == kMissing || aprmapq < 0 || tn != out.isTumor ||
        aprpos != int64_t(out.matePosition))
        return nullptr;
    out.mateEnd = static_cast<uint32_t>(aprend);
    out.mateContig = std::move(mateContig);
    // The pair is counted from the read that sorts first.
    const int order = out.mateContig.compare(contig);
    // Contigs compare as text, not by index. On one contig a read at 500 with its mate at 900
    // counts, the read at 900 does not, and with equal positions neither does.
    if (!(order > 0 || (order == 0 && out.position < out.matePosition)))
        return nullptr;
    out.end = read->end;
    return read->name;
}

void countPairSupport(const SupportTables& tables, int32_t mateContigIndex, uint32_t position, int pairClass,
                      int isTumor, bool forward, uint32_t matePosition)
{
    const SupportCell& cell = tables[size_t(pairClass)][forward ? 1 : 0];
    if (!cell.enabled)
        return;
    // Windows starting after the read cannot hold it.
    const auto last = cell.windows.upper_bound(position);
    // Windows are sorted by start only, so the end of each one up to here must be tested. With
    // starts 100, 200 and 300, a read at 200 visits the first two.
    for (auto w = cell.windows.begin(); w != last; ++w)
        for (const SupportItem& item : w->second) {
            if (item.end <= position)
                continue;
            BndCandidate& c = *item.candidate;
            // The candidate's fields serve as counters here; writeInsertionRecords reads them back
            // with the same meaning.
            if (pairClass == PAIR_MATE_UNMAPPED) {
                if (isTumor)
                    raise(forward ? c.backLen : c.fwdLen);
                else
                    raise(forward ? c.hits1 : c.hits2);
            } else if (c.contig2 == mateContigIndex && item.mateLow <= matePosition &&
                       matePosition < item.mateHigh) {
                // hits1 is the tumor count here but a normal count for unmapped mates, so one
                // candidate's counters make sense for only one of the two uses.
                raise(isTumor ? c.hits1 : c.hits2);
            }
        }
}
