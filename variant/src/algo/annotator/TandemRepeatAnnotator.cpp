/*
 * Recognises insertions and deletions that change the number of copies of a short repeated unit,
 * and writes the unit, a flag and the copy count per allele. annotate calls tandemRepeat for each
 * alternate, which takes the unit from the longer allele and uses Repeat to count how far each
 * allele follows it into the reference. INFO fields are written only after all tested alternates
 * have passed.
 */
#include "algo/annotator/TandemRepeatAnnotator.h"

#include <string>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "readdata/VCFRecord.h"

const AnnotatorField TandemRepeatAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The shortest period of bases[0, n) that divides n; n when none does.
int32_t repeatUnitLength(const char* bases, int32_t n)
{
    // For "ATATAT" length 1 fails at the second base and length 2 matches to the end, so 2 is
    // returned. "ATA" has no shorter divisor that fits and returns 3.
    for (int32_t u = 1; u <= n / 2; u++) {
        if (n % u != 0)
            continue;
        int32_t k = 0;
        while (k < n - u && bases[k] == bases[k + u])
            k++;
        if (k == n - u)
            return u;
    }
    return n;
}

// The unit pointer refers to the bases of the longer allele and owns nothing, so a Repeat must not
// outlive them.
struct Repeat {
    const char* unit;
    int32_t u;
    const AnnotationContext& ctx;

    // How far an allele's bases after the anchor follow the unit; when all
    // of them do, the run goes on into the reference after the site.
    // prefix: the match length within the allele alone.
    int64_t matchLength(const AlleleSpan& allele, int64_t& prefix) const
    {
        const int32_t len = allele.length - 1;
        const char* s = allele.bases + 1;
        int32_t m = 0;
        while (m < len && s[m] == unit[m % u])
            m++;
        prefix = m;
        if (m < len)
            return m;
        // The extension continues at the point in the unit where the allele stopped. An allele of
        // only the anchor has length 0 and starts at phase 0.
        const int32_t phase = m % u;
        int64_t ext = 0;
        if (ctx.refWindow) {
            const std::vector<char>& win = *ctx.refWindow;
            for (uint64_t p = uint64_t{ctx.pos} + 1; p < ctx.refWindowEnd; p++, ext++) {
                if (p < ctx.refWindowStart || p - ctx.refWindowStart >= win.size())
                    break;
                if (win[p - ctx.refWindowStart] != unit[(phase + ext) % u])
                    break;
            }
        }
        return ext + len;
    }
};

} // namespace

// For reference CAT and alternate C with ATATATG after the anchor, the unit is AT and the matches
// are 8 and 6 bases. f is 1, which gives 4 - 1 = 3 copies against 3 - 1 = 2.
bool tandemRepeat(const AlleleSpan& ref, const AlleleSpan& alt, const AnnotationContext& ctx, std::string& unit,
                  int64_t& refCount, int64_t& altCount)
{
    if (ref.length < 1 || alt.length < 1 || alt.length == ref.length)
        return false;
    const AlleleSpan& longer = alt.length > ref.length ? alt : ref;
    const int32_t n = longer.length - 1;
    const int32_t u = repeatUnitLength(longer.bases + 1, n);
    const Repeat repeat{longer.bases + 1, u, ctx};
    int64_t refPrefix, altPrefix;
    const int64_t refMatch = repeat.matchLength(ref, refPrefix);
    const int64_t altMatch = repeat.matchLength(alt, altPrefix);
    // The run in the reference after the site is counted in both alleles'
    // matches; the reference's own suffix is taken back out.
    const int64_t f = refPrefix / u;
    // An allele with no copy beyond the reference's own suffix means the change is not within a
    // repeat.
    if (refMatch / u == f || altMatch / u == f)
        return false;
    refCount = refMatch / u - f;
    altCount = altMatch / u - f;
    unit.assign(longer.bases + 1, static_cast<size_t>(u));
    return true;
}

void TandemRepeatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (!ctx.ref || !ctx.alts || ctx.ref->length < 1)
        return;
    const AlleleSpan& ref = *ctx.ref;
    thread_local std::vector<int64_t> counts;
    counts.clear();
    std::string unit;
    int64_t refCount = 0;
    for (const AlleleSpan& alt : *ctx.alts) {
        if (alt.length == 0)
            continue;
        int64_t altCount;
        // One alternate that is not a repeat change, such as a substitution of equal length, drops
        // the annotation for the whole site.
        if (!tandemRepeat(ref, alt, ctx, unit, refCount, altCount))
            return;
        counts.push_back(altCount);
    }
    if (counts.empty())
        return;
    setInfo(record, "RU", "%s", unit.c_str());
    setInfoFlag(record, "STR", true);
    // The reference count goes first because RPA lists the reference before the alternates.
    setInfo(record, "RPA", "%lld", static_cast<long long>(refCount));
    for (int64_t c : counts)
        setInfo(record, "RPA", "%lld", static_cast<long long>(c));
}
