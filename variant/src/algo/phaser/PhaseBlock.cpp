/*
 * Turns input variant records into single-letter loci, reads their genotypes, and trims, checks
 * and prints phase blocks. The heterozygosity test needs a locus that fillLocus has filled, since
 * it uses both the alternatives and the record kept there. In a block, variants, tags and
 * haplotypes are matched by index, so trimming cuts them alike.
 */
#include "algo/phaser/PhaseBlock.h"

#include <algorithm>
#include <cstring>

#include "base/Assert.h"

int phaseDebugLevel = 0;

// A false return can leave out half filled: evt is set in every case, contig and pos once there is
// a record, ref and alts only as far as the checks got.
bool fillLocus(EventLocus& out, const VCFCache::Event* evt)
{
    out.evt = evt;
    if (!evt)
        return false;
    out.contig = evt->chrom();
    out.pos = static_cast<uint32_t>(evt->start);
    const char* ref = evt->column(VCFCache::Event::REF);
    if (ref[0] == '\0' || ref[1] != '\0')
        return false;
    out.ref = ref[0];
    out.alts.clear();
    const char* alt = evt->column(VCFCache::Event::ALT);
    if (strcmp(alt, ".") == 0)
        return true;
    // Items between commas, each exactly one letter.
    for (const char* p = alt;; p += 2) {
        // Each step covers one letter and its comma: "A,C" gives A, then C, while "A," fails at
        // the empty item and "AT" at its second letter.
        if (p[0] == '\0' || p[0] == ',' || (p[1] != '\0' && p[1] != ','))
            return false;
        out.alts.push_back(p[0]);
        if (p[1] == '\0')
            return true;
    }
}

std::string getGT(const EventLocus& locus)
{
    if (!locus.evt || !locus.evt->has(VCFCache::Event::SAMPLE))
        return std::string();
    for (EventFieldIterator it(*locus.evt, 0); !it.done(); it.next())
        if (it.keyLength == 2 && memcmp(it.key, "GT", 2) == 0)
            return it.value ? std::string(it.value, static_cast<size_t>(it.valueLength)) : std::string();
    return std::string();
}

namespace {

// A leading decimal number as C reads it; no digits give 0.
int leadingAllele(const std::string& text, size_t from, size_t to)
{
    size_t i = from;
    bool negative = false;
    if (i < to && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    long v = 0;
    // From 100000000 on further digits are ignored, so the value stays below 1000000000 and fits
    // an int.
    for (; i < to && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v < 100000000 ? v * 10 + (text[i] - '0') : v;
    return static_cast<int>(negative ? -v : v);
}

} // namespace

bool isHetGT(const EventLocus& locus)
{
    if (locus.alts.size() > 2)
        return false;
    const std::string gt = getGT(locus);
    // Only unphased genotypes are candidates: "0|1" reads as one allele.
    std::vector<int> alleles;
    size_t from = 0;
    for (;;) {
        const size_t cut = gt.find('/', from);
        const size_t to = cut == std::string::npos ? gt.size() : cut;
        alleles.push_back(leadingAllele(gt, from, to));
        if (cut == std::string::npos)
            break;
        from = cut + 1;
    }
    // "1/2" passes; "1/1" fails, as does an empty value, which yields a single 0. A "." has no
    // digits and reads as 0, so "./1" passes too.
    return alleles.size() == 2 && alleles[0] != alleles[1];
}

void appendBedEntry(BedList& list, BedEntry entry)
{
    if (!list.empty()) {
        // Only the last entry is compared, so merging relies on entries arriving in ascending
        // order. After 100-200, an entry 150-300 extends it to 100-300 when the flags are equal;
        // otherwise 200-300 is appended and the overlap keeps the earlier flags.
        BedEntry& last = list.back();
        if (last.contig && entry.contig && strcmp(last.contig, entry.contig) == 0 && last.end >= entry.start) {
            if (last.end >= entry.end)
                return; // already covered
            entry.start = last.end;
            if (last.flags == entry.flags) {
                last.end = entry.end;
                return;
            }
        }
    }
    list.push_back(entry);
}

void check(const PhaseBlock& pb)
{
    VASSERT_TEXT(pb.s < pb.e, "s < e");
    VASSERT_TEXT(pb.rs <= pb.s, "rs <= s");
    VASSERT_TEXT(pb.re >= pb.e, "re >= e");
    VASSERT_TEXT(pb.ext_s <= pb.s, "ext_s <= s");
    VASSERT_TEXT(pb.ext_e >= pb.e, "ext_e >= e");
}

void debugoutPhaseBlock(const PhaseBlock& pb, int level, FILE* out)
{
    for (size_t i = 0; i + 1 < pb.variants.size(); ++i)
        VASSERT_TEXT(pb.variants[i].pos < pb.variants[i + 1].pos, "pb.variants[i].pos < pb.variants[i+1].pos");
    VASSERT(pb.variant_tags.size() == pb.variants.size());
    fprintf(out, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d\n", pb.chr ? pb.chr : "", static_cast<int>(pb.s),
            static_cast<int>(pb.e), static_cast<int>(pb.re), static_cast<int>(pb.ext_s), static_cast<int>(pb.ext_e),
            static_cast<int>(pb.variants.size()), static_cast<int>(pb.haps.size()),
            static_cast<int>(pb.readScores.size()));
    if (level >= 2) {
        for (size_t i = 0; i < pb.variants.size(); ++i) {
            const uint8_t tag = pb.variant_tags[i];
            fprintf(out, "%d%s%s", static_cast<int>(pb.variants[i].pos), (tag & TAG_POOR) ? "P" : "",
                    (tag & TAG_BIASED) ? "B" : "");
            for (const auto& h : pb.haps)
                fprintf(out, "/%d", i < h.size() ? h[i] : -1);
            fputc('\t', out);
        }
        fputc('\n', out);
    }
    if (level >= 3) {
        for (const auto& [name, entry] : pb.readScores) {
            fprintf(out, "%s\t%d-%d\t", name.c_str(), static_cast<int>(entry.start), static_cast<int>(entry.end));
            for (double score : entry.scores)
                fprintf(out, "%f ", score);
            fputc('\n', out);
        }
    }
}

void trimToExtension(PhaseBlock& pb)
{
    const size_t n = pb.variants.size();
    size_t i0 = 0;
    while (i0 < n && pb.variants[i0].pos < pb.ext_s)
        ++i0;
    // Starting one past i0 keeps that locus even when it lies at or after ext_e. Positions 10, 20
    // and 30 with the range 15 to 25 give i0 1 and i1 2, so only 20 stays.
    size_t i1 = i0 + 1;
    while (i1 < n && pb.variants[i1].pos < pb.ext_e)
        ++i1;
    if (i1 > n)
        i1 = n;
    if (i0 == 0 && i1 == n)
        return;
    // The tail goes first, as erasing the front would shift the positions i1 refers to.
    auto cut = [i0, i1](auto& v) {
        if (i1 <= v.size())
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i1), v.end());
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(i0, v.size())));
    };
    cut(pb.variants);
    cut(pb.variant_tags);
    for (auto& h : pb.haps)
        cut(h);
}
