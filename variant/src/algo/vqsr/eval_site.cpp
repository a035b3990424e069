/*
 * Reduces VCF records to sites, compares sites allele by allele and enumerates the stratum
 * combinations a pair belongs to. A Site keeps the first alternate's text and merges the kinds of
 * all alternates into flags; comparisons that need more alleles split the ALT column again. Allele
 * texts are views rather than copies, so the event must outlive its Site. A stratum walk begins
 * with start and, if that succeeds, continues with next until it returns false; the masks must
 * stay alive and unchanged meanwhile.
 */
#include "algo/vqsr/eval_site.h"

#include <cstring>

#include "algo/vcf_genotype.h"
#include "readdata/VCFRecord.h"

namespace {

using Event = VCFCache::Event;

bool isSymbolic(const char* text, size_t length)
{
    return length >= 3 && text[0] == '<' && text[length - 1] == '>';
}

std::string_view allele(const char* text, size_t length)
{
    // A symbolic allele is reduced to one character, so its length is 1 whatever its name.
    if (isSymbolic(text, length))
        return {lookupSymbolicAllele(text, length), 1};
    return {text, length};
}

const char* columnText(const Event& ev, int column)
{
    return ev.has(column) ? ev.column(column) : "";
}

// Calls f(text, length) for each comma-separated piece of text.
template <class F>
void forEachAllele(const char* text, F&& f)
{
    // Empty text still yields one empty piece, so f runs at least once.
    for (const char* p = text;;) {
        const char* c = std::strchr(p, ',');
        const size_t n = c ? static_cast<size_t>(c - p) : std::strlen(p);
        f(p, n);
        if (!c)
            return;
        p = c + 1;
    }
}

} // namespace

Site::Site(const Event& ev, int trackIndex) : event(&ev), track(trackIndex)
{
    const char* refText = columnText(ev, Event::REF);
    const size_t refLength = std::strlen(refText);
    const std::string_view r = allele(refText, refLength);
    ref = r.data();
    refLen = static_cast<int>(r.size());
    const char* altColumn = columnText(ev, Event::ALT);
    bool first = true;
    forEachAllele(altColumn, [&](const char* a, size_t n) {
        const bool dot = n == 1 && a[0] == '.';
        // Counted before the filter below, so "*" adds to altCount without setting a type flag.
        if (!dot)
            ++altCount;
        if (first) {
            const std::string_view v = dot ? std::string_view(altColumn) : allele(a, n);
            alt = v.data();
            altLen = static_cast<int>(v.size());
            first = false;
        }
        // "*" stands for a deletion that starts upstream: no variant of
        // its own here.
        if (dot || n == 0 || (n == 1 && a[0] == '*') || (n == refLength && std::memcmp(a, refText, n) == 0))
            return;
        // Must precede the length tests, or "<DEL>" would pass for an indel.
        if (isSymbolic(a, n))
            typeFlags |= SITE_SYMBOLIC;
        else if (n == refLength)
            typeFlags |= refLength == 1 ? SITE_SNP : SITE_MNP;
        else
            typeFlags |= SITE_INDEL;
    });
}

int matchQuality(const Site& a, const Site& b)
{
    // Different kinds never match; a typed and an untyped record match weakly. Otherwise equal
    // texts give 2 and differing ones 1.
    if (a.typeFlags && b.typeFlags && a.typeFlags != b.typeFlags)
        return 0;
    if (!a.typeFlags != !b.typeFlags)
        return 1;
    // Two untyped records ("*" of split joint calls) still find their twin.
    return a.altText() == b.altText() && a.refText() == b.refText() ? 2 : 1;
}

void alleleList(const Site& site, std::vector<std::string_view>& out)
{
    out.clear();
    out.push_back(site.refText());
    forEachAllele(columnText(*site.event, Event::ALT),
                  [&](const char* a, size_t n) { out.push_back(allele(a, n)); });
}

bool allelesConcordant(const Site& a, const Site& b)
{
    if (a.altCount == 1 && b.altCount == 1) {
        // Membership ignores roles, so A to G agrees with G to A.
        const auto inB = [&](std::string_view x) { return x == b.refText() || x == b.altText(); };
        return inB(a.refText()) && inB(a.altText());
    }
    thread_local std::vector<std::string_view> la, lb;
    alleleList(a, la);
    alleleList(b, lb);
    // Checks a subset, not equality: extra alleles in b are accepted.
    for (std::string_view x : la) {
        bool found = false;
        for (std::string_view y : lb)
            found = found || x == y;
        if (!found)
            return false;
    }
    return true;
}

bool isFiltered(const Event& line)
{
    const char* f = columnText(line, Event::FILTER);
    return *f && std::strcmp(f, "PASS") != 0 && std::strcmp(f, ".") != 0;
}

bool hasSamples(const Event& line)
{
    return *columnText(line, Event::SAMPLE) != 0;
}

// Appends without clearing, one code per sample in column order; without samples it adds a single
// GT_OTHER.
void genotypeCodes(const Event& line, std::vector<int>& out)
{
    const char* s = columnText(line, Event::SAMPLE);
    if (!*s) {
        out.push_back(GT_OTHER);
        return;
    }
    for (;;) {
        const char* tab = std::strchr(s, '\t');
        const char* end = tab ? tab : s + std::strlen(s);
        out.push_back(genotypeClass(s, end));
        if (!tab)
            return;
        s = tab + 1;
    }
}

int carriedAlleles(std::span<const int> codes)
{
    int n = 0;
    for (int c : codes)
        n += c == GT_HET ? 1 : c == GT_HOM_VAR ? 2 : 0;
    return n;
}

// Upper-case bases only; the order of the two does not matter.
bool isTransitionPair(char ref, char alt)
{
    return (ref == 'A' && alt == 'G') || (ref == 'G' && alt == 'A') || (ref == 'C' && alt == 'T') ||
           (ref == 'T' && alt == 'C');
}

// ---------------------------------------------------------------- walk

bool StratumWalk::firstFrom(size_t k, int from)
{
    const std::vector<uint8_t>& mask = (*masks_)[k];
    for (size_t s = static_cast<size_t>(from); s < mask.size(); ++s) {
        if (mask[s]) {
            states_[k] = static_cast<int>(s);
            return true;
        }
    }
    // The state of k is left as it was when no flag is found.
    return false;
}

void StratumWalk::computeIndex()
{
    uint32_t index = 0;
    // Mixed-radix number: sizes 3 and 4 with states 2 and 1 give 2 * 4 + 1 = 9.
    for (size_t k = 0; k < states_.size(); ++k)
        index = index * static_cast<uint32_t>((*masks_)[k].size()) + static_cast<uint32_t>(states_[k]);
    index_ = index;
}

bool StratumWalk::start(const std::vector<std::vector<uint8_t>>& masks)
{
    masks_ = &masks;
    states_.assign(masks.size(), 0);
    for (size_t k = 0; k < masks.size(); ++k)
        if (!firstFrom(k, 0))
            return false;
    computeIndex();
    return true;
}

bool StratumWalk::next()
{
    // Counts like an odometer, last dimension fastest: masks {1,0,1} and {1,1} visit indices 0, 1,
    // 4 and 5.
    for (size_t k = states_.size(); k-- > 0;) {
        if (firstFrom(k, states_[k] + 1)) {
            computeIndex();
            return true;
        }
        // Rewinds this digit before carrying to the one on its left; start has ensured that a set
        // flag exists.
        firstFrom(k, 0);
    }
    return false;
}
