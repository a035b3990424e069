// Loading the solver's breakends: one pass over the input VCF, keeping the
// single-breakend alleles whose haplotype is long enough, not a tandem
// repeat at its start, and supported by enough reads.
#include <algorithm>
#include <cstring>

#include "algo/sv/SVSolver.h"
#include "algo/sv/SvBreakendVcf.h"
#include "base/string_parse.h"
#include "readdata/VCFHeader.h"

// The header is read only for its number of samples, which tells loadRecord how many sample
// columns to go through for AD. Contig boundaries do not matter here, so both contig callbacks are
// empty.
void SVSolver::loadBreakends()
{
    VCFCache cache(vcfPath, GenomeIndex::Param());
    VCFHeader header;
    cache.readHeader(header);
    const size_t samples = header.samples.size();
    walkRecords(
        cache, [](const Contig&) {}, [&](const VCFCache::Event& ev) { loadRecord(ev, samples); },
        [](const Contig&) {});
}

// Collects the record's single breakends first, then fills in haplotype and support by allele
// index, and only at the end applies the filters, since these need all the fields.
void SVSolver::loadRecord(const VCFCache::Event& ev, size_t samples)
{
    using E = VCFCache::Event;
    const std::string_view alts = ev.column(E::ALT);
    if (alts == "." || ev.start < 0)
        return;
    std::vector<Breakend> found;
    std::string_view allele;
    for (int32_t i = 0; nthField(alts, ',', static_cast<size_t>(i), allele); ++i) {
        if (!isSingleBreakend(allele))
            continue;
        Breakend& b = found.emplace_back();
        b.chrom = ev.chrom();
        b.pos = static_cast<uint32_t>(ev.start);
        b.end = static_cast<uint32_t>(ev.end);
        b.alt.assign(allele);
        // The index counts all ALT entries, including the ones skipped above, because BNDHAP and
        // AD are lined up with the full list. For "G,ACG." the breakend has allele 1.
        b.allele = i;
        b.side = allele.back() == '.' ? 1 : 0;
    }
    if (found.empty())
        return;
    // Returns null for alleles that are not single breakends. The pointers stay valid because
    // found no longer grows.
    auto byAllele = [&found](int64_t i) -> Breakend* {
        for (Breakend& b : found)
            if (b.allele == i)
                return &b;
        return nullptr;
    };

    // Entry i of BNDHAP belongs to allele i; a key met again is read again.
    for (EventFieldIterator it(ev, -1); !it.done(); it.next()) {
        if (std::string_view(it.key, static_cast<size_t>(it.keyLength)) != "BNDHAP" || !it.value)
            continue;
        const std::string_view value(it.value, static_cast<size_t>(it.valueLength));
        std::string_view entry;
        for (size_t i = 0; nthField(value, ',', i, entry); ++i) {
            Breakend* b = byAllele(static_cast<int64_t>(i));
            if (!b)
                continue;
            const size_t bar = entry.find('|');
            const std::string_view seq = entry.substr(0, bar);
            // Drops the dot and the anchor base, leaving the inserted bases: "CG" for both "ACG."
            // and ".CGT".
            const std::string_view inner = std::string_view(b->alt).substr(1, b->alt.size() - 2);
            if (bar != std::string_view::npos)
                b->cigar.assign(entry.substr(bar + 1));
            if (b->side == 0) {
                b->hap.assign(inner);
                b->hap.append(seq);
            } else {
                // Side R is turned round so that both sides read from the inserted bases into the
                // flank. "ACG." with the sequence "TTA" joins to "TTACG" and becomes "CGTAA", the
                // same haplotype that ".CGT" with "TAA" gives on side L.
                std::string joined(seq);
                joined.append(inner);
                b->hap = reverseComplementIupac(joined);
            }
        }
    }

    // Support: -1 plus the AD counts summed over the samples, REF's count
    // left out; without AD it stays -1 and no min_support takes it.
    std::string number;
    for (size_t s = 0; s < samples; ++s) {
        for (EventFieldIterator it(ev, static_cast<int>(s)); !it.done(); it.next()) {
            if (std::string_view(it.key, static_cast<size_t>(it.keyLength)) != "AD")
                continue;
            if (!it.value)
                continue;
            const std::string_view value(it.value, static_cast<size_t>(it.valueLength));
            std::string_view count;
            // Field 0 is the reference count, so field k belongs to allele k - 1. Counts of 3 and
            // 0 in two samples give a support of -1 + 3 + 0 = 2.
            for (size_t k = 1; nthField(value, ',', k, count); ++k) {
                Breakend* b = byAllele(static_cast<int64_t>(k) - 1);
                if (!b)
                    continue;
                number.assign(count);
                int64_t n = 0;
                // Counts that are not numbers (".") add nothing.
                if (parse_integer(number.c_str(), 10, 0, INT32_MAX, n) == 0)
                    b->support = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{b->support} + n));
            }
        }
    }

    for (Breakend& b : found) {
        // The haplotype must reach the anchor: the joined text shows it.
        if (b.hap.size() <= static_cast<size_t>(b.ins()))
            continue;
        // The minMatch test also upholds the assertion in solveChunk, whose seed is never longer
        // than minMatch.
        if (isLowComplexity(b.hap) || static_cast<int64_t>(b.hap.size()) < param.minMatch)
            continue;
        if (b.support < param.minSupport)
            continue;
        // The null value marks the breakend as unpaired until matchBreakends sets it. The
        // adjacencies later point at these keys.
        breakends.emplace(std::move(b), nullptr);
    }
}

// Tries each period and compares the first block with the ones after it, so only a repeat starting
// at the first base is found. In a haplotype that is the end farthest from the anchor.
bool SVSolver::isLowComplexity(std::string_view seq) const
{
    const int64_t n = static_cast<int64_t>(seq.size());
    const int64_t c = param.repeatMinCopies;
    const int64_t s = param.repeatMinSpan;
    const int64_t maxPeriod = param.repeatMaxPeriod;
    // The test of c also keeps the division n / c below from dividing by zero.
    if (n < c || maxPeriod == 0 || c <= 0)
        return false;
    for (int64_t p = 1; p <= maxPeriod && p <= n / c; ++p) {
        // Bases to look at before the repeat is long enough by both limits. With 3 copies and a
        // span of 20, period 3 gives max(9, 20) = 20.
        const int64_t limit = std::max(p * c, s);
        int64_t copies = 1;
        if (p < n && p < limit) {
            for (int64_t k = 1;; ++k) {
                // The last block may be cut off by the end of seq; it is compared over the bases
                // it has and still counts as a full copy. Twenty bases of a period 3 repeat thus
                // make 7 copies, and 7 * 3 = 21 reaches the span of 20.
                const int64_t m = std::min(p, n - k * p);
                if (seq.compare(0, static_cast<size_t>(m), seq.substr(static_cast<size_t>(k * p), static_cast<size_t>(m))) != 0)
                    break;
                ++copies;
                if ((k + 1) * p >= n || (k + 1) * p >= limit)
                    break;
            }
        }
        if (copies >= c && copies * p >= s)
            return true;
    }
    return false;
}
