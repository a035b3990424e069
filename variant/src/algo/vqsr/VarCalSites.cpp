/*
 * Turns one call-set record into the numbers recalibration works on, and holds the tests on ALT
 * and FILTER that go with it. A site's type and allele count, in the form alleleTypeMask gives
 * them, must be set before fillVariantDatum, which derives the SNP and transition flags from them.
 * It then takes QUAL, lets isFilteredOut judge each FILTER entry, and reads annotations last, so a
 * failing record costs no annotation lookup. No state is kept between calls.
 */
#include "algo/vqsr/VarCalSites.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/string_parse.h"
#include "base/text.h"

int16_t alleleTypeMask(std::string_view ref, std::string_view alt, int16_t* alleleCount)
{
    int16_t bits = 0;
    int count = 0;
    forEachField(alt, ",", LastField::Always, [&](std::string_view a) {
        // Counted before the early return: REF "A" with ALT "G,,AT" gives a count of 3 and bits 1
        // | 2 = 3.
        ++count;
        if (a.empty() || a == ref)
            return;
        if (a.size() != ref.size())
            bits |= ALLELE_TYPE_LENGTH;
        else
            bits |= ref.size() == 1 ? ALLELE_TYPE_SNP : ALLELE_TYPE_MNP;
    });
    // Capped at 32767, since a larger count would not fit the int16_t.
    if (alleleCount)
        *alleleCount = static_cast<int16_t>(std::min(count, 0x7fff));
    return bits;
}

bool isFilteredOut(const FilterSet& ignore, std::string_view entry)
{
    // The view need not end in a NUL, so the length is tested first; this also keeps "PASSED" from
    // matching.
    if (entry.empty() || entry == "." ||
        (entry.size() == 4 && strncasecmp(entry.data(), "PASS", 4) == 0))
        return false;
    return ignore.find(entry) == ignore.end();
}

namespace {

// The value of an annotation as training reads it: a finite number, else
// NaN. A value that is there but unreadable is reported at debug 10.
double annotationValue(std::string_view key, const char* value, int length, int debug)
{
    if (!value || length == 0)
        return NAN;
    // The value ends at ';' or at the column's end, where strtod stops too.
    double v = 0;
    const int rc = parse_double(value, v);
    if (rc == 0 && std::isfinite(v))
        return v;
    // A value that parses as NaN counts as missing and stays quiet; an infinity or a failed parse
    // is reported.
    if (debug >= 10 && !(rc == 0 && std::isnan(v))) {
        const std::string k(key), text(value, static_cast<size_t>(length));
        std::fprintf(stderr, "Invalid %s=%s\n", k.c_str(), text.c_str());
    }
    return NAN;
}

} // namespace

bool fillVariantDatum(const VCFCache::Event& event, VariantDatum& site,
                      const std::vector<std::string>& names, const ContigMap& contigs,
                      const FilterSet* ignore, int debug)
{
    using E = VCFCache::Event;
    const char* ref = event.has(E::REF) ? event.column(E::REF) : "";
    const char* alt = event.has(E::ALT) ? event.column(E::ALT) : "";
    site.start = event.start;
    site.length = static_cast<int32_t>(std::strlen(ref));
    const auto contig = contigs.find(std::string_view(event.chrom()));
    site.contig = contig == contigs.end() ? -1 : contig->second;

    // An exact match, not a bit test: a mask that also holds the length bit is no SNP here.
    if (site.type == ALLELE_TYPE_SNP) {
        site.snp = site.alleleCount == 1;
        if (site.snp) {
            // By character code, A and G differ by 6 (65, 71) and C and T by 17 (67, 84); the
            // other base pairs give 2, 4, 13 or 19.
            const int d = std::abs(static_cast<unsigned char>(alt[0]) - static_cast<unsigned char>(ref[0]));
            site.ti = d == 6 || d == 17;
        }
    } else {
        site.snp = false;
    }
    // A missing QUAL or "." has no digits to read and becomes 0.
    site.qual = std::strtod(event.has(E::QUAL) ? event.column(E::QUAL) : "", nullptr);

    if (ignore) {
        bool fails = false;
        forEachField(event.has(E::FILTER) ? event.column(E::FILTER) : "", ";", LastField::UnlessEmpty,
                     [&](std::string_view entry) { fails = fails || isFilteredOut(*ignore, entry); });
        if (fails)
            return false;
    }

    if (!names.empty()) {
        // One value is pushed per name, found or not, so values[k] belongs to names[k].
        site.values.clear();
        site.values.reserve(names.size());
        for (const std::string& name : names) {
            // A key given twice counts with its last value.
            const char* value = nullptr;
            int length = 0;
            for (EventFieldIterator f(event, -1); !f.done(); f.next()) {
                if (static_cast<size_t>(f.keyLength) == name.size() &&
                    std::memcmp(f.key, name.data(), name.size()) == 0) {
                    value = f.value;
                    length = f.valueLength;
                }
            }
            site.values.push_back(annotationValue(name, value, length, debug));
        }
    }
    return true;
}

double priorLogOdds(double phred)
{
    // At 150, 1 - a is still about 1e-15; much higher, a would round to 1 and the second logarithm
    // would be of 0. A prior of 10 gives a = 0.9 and log odds of about 0.95.
    const double q = std::min(phred, 150.0);
    const double a = 1 - std::pow(10.0, -q / 10);
    return std::log10(a) - std::log10(1 - a);
}
