// Joint genotyping of one position, first half: the inputs' records at the
// position, their alleles merged into one REF and one ALT list, pruned to
// max_alt_alleles, and every sample's likelihoods and FORMAT values
// expressed in the merged alleles.

#include <algorithm>
#include <cstring>

#include "algo/assembler/CigarUtils.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/VCFRecord.h"

namespace {

// Picks one record per input for a position and expresses its alleles and sample values in one
// merged allele list. For a window, beginWindow comes first and loadSitesAt then follows for
// ascending positions; prepareSite merges, prunes if needed and fills the likelihoods. The steps
// are tied together by the index of each input allele: above 0 it is a merged ALT number,
// otherwise a code for a spanning deletion, <NON_REF> or absence. A merged "*" is placed last, so
// a deletion can be sent to the last number without a search. Allele texts are pointers into
// records, reference bases or alleleBuffer, which must outlive their use.
typedef VCFCache::Event Event;

// A breakend of a record that starts at the site ("A." or ".A").
bool isBreakend(const AlleleRef& a)
{
    return a.length > 0 && !a.isNonRef() && !a.isStar() && (a.text[0] == '.' || a.text[a.length - 1] == '.');
}

bool startsAt(const Event* record, uint32_t pos)
{
    // A null record starts nowhere, so callers can pass an input that has none.
    return record && record->start == static_cast<int64_t>(pos);
}

// The part of a BNDHAP entry before '|', and the CIGAR after it.
std::string_view hapPart(std::string_view entry)
{
    // Without a bar find gives npos and the whole entry is the haplotype.
    return entry.substr(0, entry.find('|'));
}

std::string_view cigarPart(std::string_view entry)
{
    const size_t bar = entry.find('|');
    return bar == std::string_view::npos ? std::string_view() : entry.substr(bar + 1);
}

// Entry q (from 0) of the record's INFO BNDHAP value; empty when missing.
std::string_view bndHapEntry(const Event& record, size_t q)
{
    for (EventFieldIterator it(record, -1); !it.done(); it.next()) {
        if (std::string_view(it.key, static_cast<size_t>(it.keyLength)) != "BNDHAP" || !it.value)
            continue;
        std::string_view value(it.value, static_cast<size_t>(it.valueLength));
        // Drops q entries from the front. For "ACG|3M,TTA|3M" and q 1 this leaves "TTA|3M"; a
        // value with too few entries gives an empty result.
        for (size_t i = 0; i < q; i++) {
            const size_t comma = value.find(',');
            if (comma == std::string_view::npos)
                return {};
            value.remove_prefix(comma + 1);
        }
        return value.substr(0, value.find(','));
    }
    return {};
}

// C(alleles + ploidy - 1, ploidy): the PL values of a sample; saturates.
int64_t genotypeCount(int alleles, int ploidy)
{
    int64_t c = 1;
    for (int i = 1; i <= ploidy; i++) {
        // The division leaves no remainder, because after step i the value is itself a binomial
        // coefficient. Three alleles with ploidy 2 give 3, then 3 * 4 / 2 = 6.
        c = c * (alleles - 1 + i) / i;
        // Stopping here keeps the next product far from overflow. The result is compared with the
        // length of a parsed list, so its exact size no longer matters.
        if (c > (int64_t(1) << 40))
            return c;
    }
    return c;
}

// Comma-separated integers, "." standing for 0; false for a lone "." or
// nothing.
bool parseInts(std::string_view text, std::vector<int32_t>& out)
{
    out.clear();
    if (text.empty() || text == ".")
        return false;
    size_t i = 0;
    for (;;) {
        int64_t v = 0;
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            negative = text[i++] == '-';
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // The clamp on each digit keeps v * 10 within 64 bits however long the number is.
            v = std::min<int64_t>(v * 10 + (text[i++] - '0'), INT32_MAX);
        }
        out.push_back(static_cast<int32_t>(negative ? -v : v));
        // Whatever follows the digits is skipped up to the comma, so "5,.,7" gives 5, 0, 7 and
        // "12.5,3" gives 12, 3. A comma at the end adds a 0.
        while (i < text.size() && text[i] != ',')
            i++;
        if (i >= text.size())
            return true;
        i++;
    }
}

// Where an input keeps its <NON_REF> and its first SPAN_DEL allele (ALT
// numbers from 1; 0: none), and how many SPAN_DEL alleles it has.
struct InputAlleles {
    int32_t nonRef = 0;
    int32_t firstDel = 0;
    int dels = 0;

    // Reads the index codes, so it must be built after mergeAlleles and, where alleles are pruned,
    // again after that. For "C,*,<NON_REF>" in a record starting at the site, firstDel is 2 and
    // nonRef is 3.
    explicit InputAlleles(const SampleSite& s)
    {
        for (size_t q = 0; q < s.alts.size(); q++) {
            const int32_t number = static_cast<int32_t>(q) + 1;
            if (!nonRef && s.alts[q].isNonRef())
                nonRef = number;
            if (s.alts[q].index == AlleleRef::SPAN_DEL && !dels++)
                firstDel = number;
        }
    }
};

// Genotype index of a diploid pair.
inline size_t diploidIndex(int32_t a, int32_t b)
{
    // VCF orders diploid genotypes 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. The pair 2 and 1 has lo 1 and hi
    // 2 and gives 1 + 2 * 3 / 2 = 4, in whichever order it is passed.
    const size_t lo = static_cast<size_t>(std::min(a, b)), hi = static_cast<size_t>(std::max(a, b));
    return lo + hi * (hi + 1) / 2;
}

} // namespace

// ---------------------------------------------------------------- engine base

GVCFtyper::Engine::Engine(AlgoContext& ctx, GVCFtyper& algo)
    : VariantCallAlgo::Engine(ctx, algo),
      maxAltAlleles(&algo.maxAltAlleles),
      minBndOverlap(&algo.minBndOverlap),
      columnMaps(&algo.columnMaps),
      ploidies(&algo.ploidies),
      sites(algo.inputFiles.size()),
      alleleMaps(algo.inputFiles.size()),
      genotypes(algo.samples.size()),
      formats(algo.samples.size()),
      cursors_(algo.inputFiles.size())
{
}

GVCFtyper::Engine::~Engine() = default;

void GVCFtyper::Engine::loadSampleSite(SampleSite& site, const VCFCache::Event* record)
{
    // A block can cover many positions, so its ALT text is parsed once. The indexes belong to the
    // previous position's merged list and must be cleared.
    if (record == site.record) {
        for (AlleleRef& a : site.alts)
            a.index = 0;
        return;
    }
    site.alts.clear();
    site.record = record;
    // An empty text instead of null lets later code read the REF of a site without one.
    site.ref = "";
    site.refLength = 0;
    if (!record)
        return;
    if (record->has(Event::REF)) {
        site.ref = record->column(Event::REF);
        site.refLength = static_cast<int32_t>(strlen(site.ref));
    }
    if (!record->has(Event::ALT))
        return;
    const char* text = record->column(Event::ALT);
    if (strcmp(text, ".") == 0)
        return;
    for (;;) {
        const char* comma = strchr(text, ',');
        // The allele texts stay inside the ALT column and have no terminator of their own, so the
        // length must go with them.
        const int32_t length = static_cast<int32_t>(comma ? comma - text : strlen(text));
        AlleleRef a;
        a.text = text;
        a.length = length;
        // This spelling of a spanning deletion is turned into "*" so that one test for a star
        // finds both.
        if (length == 7 && memcmp(text, "<*:DEL>", 7) == 0) {
            a.text = VCFRecord::spanningDeletionAllele.bases;
            a.length = 1;
        } else if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
            // A symbolic allele gets the looked-up text and length 1 whatever the length of its
            // name, so comparisons with the REF length do not count the name's characters.
            a.text = lookupSymbolicAllele(text, static_cast<size_t>(length));
            a.length = 1;
        }
        site.alts.push_back(a);
        if (!comma)
            break;
        text = comma + 1;
    }
}

void GVCFtyper::Engine::resetSites()
{
    // Loading null clears the alleles along with the record, so the next load parses afresh.
    for (SampleSite& s : sites)
        loadSampleSite(s, nullptr);
}

void GVCFtyper::Engine::beginWindow(const std::vector<std::vector<const VCFCache::Event*>>& records)
{
    for (size_t i = 0; i < cursors_.size(); i++) {
        // Keeps a pointer to the caller's list, which must stay in place and unchanged until the
        // window has been walked.
        cursors_[i].records = &records[i];
        cursors_[i].next = 0;
        cursors_[i].active.clear();
    }
}

void GVCFtyper::Engine::loadSitesAt(uint32_t pos, int& starting, int& covering)
{
    starting = covering = 0;
    const int64_t p = pos;
    for (size_t i = 0; i < cursors_.size(); i++) {
        Cursor& c = cursors_[i];
        const std::vector<const Event*>& recs = *c.records;
        // Relies on records sorted by start and positions that do not go back: a record passed by
        // next is not looked at again unless it is still active.
        while (c.next < recs.size() && recs[c.next]->start <= p)
            c.active.push_back(recs[c.next++]);
        // end is exclusive, so a record 95 to 103 is still active at 102 and gone at 103.
        c.active.erase(std::remove_if(c.active.begin(), c.active.end(),
                                      [p](const Event* e) { return e->end <= p; }),
                       c.active.end());
        // The record that became active first is the fallback. One that starts at p is preferred,
        // since its alleles describe this position, while the fallback can give no more than
        // blocks and deletions.
        const Event* chosen = c.active.empty() ? nullptr : c.active.front();
        for (const Event* e : c.active) {
            if (e->start == p) {
                chosen = e;
                break;
            }
        }
        loadSampleSite(sites[i], chosen);
        if (chosen)
            (chosen->start == p ? starting : covering)++;
    }
}

void GVCFtyper::Engine::trimCigar(std::vector<uint32_t>& cigar, int from, int to)
{
    // Cuts the CIGAR to the read bases from (included) to to (excluded). 10M2D5M cut to 4 and 12
    // gives 6M2D2M: 4 bases go from the first operation, and 2 of the last remain.
    Cigar out;
    int64_t c = 0;
    for (uint32_t op : cigar) {
        if (c >= to)
            break;
        const uint32_t code = cigarOpCode(op);
        const int64_t length = cigarOpLength(op);
        if (cigarConsumesRead(code)) {
            // Adds the overlap of this operation with the range; one that ends at or before from
            // adds nothing.
            if (c + length > from)
                out.add(static_cast<uint32_t>(std::min<int64_t>(to, c + length) - std::max<int64_t>(c, from)), code);
            // An operation that uses no read bases has no width in c. It is kept when c is past
            // from, so the result does not begin with a deletion.
            c += length;
        } else if (c > from) {
            out.add(static_cast<uint32_t>(length), code);
        }
    }
    cigar.assign(out.begin(), out.end());
}

// ---------------------------------------------------------------- merging

void GVCFtyper::Engine::mergeBndHap(uint32_t pos, std::vector<SampleSite>& inputs)
{
    struct Bnd {
        size_t input;
        size_t alt;
    };
    // Candidates are held as input and allele numbers, because the alleles are changed in place
    // further down.
    std::vector<Bnd> found;
    for (size_t i = 0; i < inputs.size(); i++) {
        if (!startsAt(inputs[i].record, pos))
            continue;
        for (size_t q = 0; q < inputs[i].alts.size(); q++)
            if (isBreakend(inputs[i].alts[q]))
                found.push_back({i, q});
    }
    if (found.empty())
        return;
    // Longest first; among equal lengths the later-found first.
    std::reverse(found.begin(), found.end());
    // With the longest first, an allele met later is at most as long as those already in alts. The
    // assertion and the memcmp below depend on that.
    std::stable_sort(found.begin(), found.end(), [&](const Bnd& x, const Bnd& y) {
        return inputs[x.input].alts[x.alt].length > inputs[y.input].alts[y.alt].length;
    });
    // A negative minimum counts as 0, which lets breakends merge on their inserted bases alone.
    const size_t minOverlap = static_cast<size_t>(std::max(*minBndOverlap, 0));
    for (const Bnd& f : found) {
        AlleleRef& a = inputs[f.input].alts[f.alt];
        const std::string_view hap = bndHapEntry(*inputs[f.input].record, f.alt);
        const std::string_view mine = hapPart(hap);
        bool merged = false;
        for (size_t k = 0; k < alts.size() && !merged; k++) {
            AlleleRef& b = alts[k];
            VASSERT(a.length <= b.length);
            const size_t n = static_cast<size_t>(a.length) - 1;
            // The shorter text must match the longer one at its anchored end. "AC." fits "ACGT."
            // by its first two characters, and ".GT" fits ".ACGT" by its last two.
            const bool trailing = a.text[a.length - 1] == '.' && b.text[b.length - 1] == '.' &&
                                  memcmp(a.text, b.text, n) == 0;
            const bool leading = !trailing && a.text[0] == '.' && b.text[0] == '.' &&
                                 memcmp(a.text + 1, b.text + b.length - n, n) == 0;
            if (!trailing && !leading)
                continue;
            const std::string_view theirs = hapPart(bndHaps[k]);
            size_t overlap = 0;
            const size_t most = std::min(mine.size(), theirs.size());
            // The haplotype parts are compared from the side where the breakends join: from their
            // ends for a trailing dot, from their starts for a leading one.
            if (trailing)
                while (overlap < most && mine[mine.size() - 1 - overlap] == theirs[theirs.size() - 1 - overlap])
                    overlap++;
            else
                while (overlap < most && mine[overlap] == theirs[overlap])
                    overlap++;
            if (overlap < minOverlap)
                continue;
            const size_t H = theirs.size();
            // What the alleles do not share is cut from the stored haplotype and its CIGAR, so a
            // third breakend is compared with the common part. With H 8, overlap 5 and b.length 4,
            // a trailing breakend keeps CIGAR read bases 3 to 10 and the last 5 haplotype bases; a
            // leading one keeps 0 to 7 and the first 5.
            if (overlap < H) {
                Cigar cigar = parseCigar(std::string(cigarPart(bndHaps[k])));
                std::string kept;
                if (trailing) {
                    trimCigar(cigar, static_cast<int>(H - overlap), static_cast<int>(H) + b.length - 2);
                    kept = std::string(theirs.substr(H - overlap));
                } else {
                    trimCigar(cigar, 0, static_cast<int>(overlap) + b.length - 2);
                    kept = std::string(theirs.substr(0, overlap));
                }
                bndHaps[k] = kept + "|" + cigarOpsToString(cigar);
            }
            // The input takes over the longer merged text, so both refer to one ALT.
            a.text = b.text;
            a.length = b.length;
            a.index = static_cast<int32_t>(k) + 1;
            merged = true;
        }
        if (merged)
            continue;
        if (hap.empty()) {
            // Nothing to merge it with or by: not an allele of this site.
            a.index = AlleleRef::ABSENT;
            continue;
        }
        // alts and bndHaps grow together, so entry k of one belongs to entry k of the other.
        // Taking the size after the push gives a number counted from 1.
        alts.push_back(a);
        bndHaps.emplace_back(hap);
        a.index = static_cast<int32_t>(alts.size());
    }
}

bool GVCFtyper::Engine::mergeAlleles(uint32_t pos, std::vector<SampleSite>& inputs, uint32_t refStart,
                                     const std::vector<char>& referenceBases, bool& refLengthAllele,
                                     bool& referenceOnly)
{
    refLengthAllele = referenceOnly = false;
    alts.clear();
    bndHaps.clear();
    // Breakends must go in first. Other alleles are added to alts alone, so bndHaps may be the
    // shorter list but still lines up from the front.
    mergeBndHap(pos, inputs);

    // 0 when no record starts here: a "*" alone then keeps the indel prior.
    int32_t L = 0;
    for (const SampleSite& s : inputs)
        if (startsAt(s.record, pos))
            L = std::max(L, s.refLength);
    const size_t at = pos - refStart;
    // One reference base is the REF when no starting record offers a longer one; pos must lie
    // inside the loaded bases.
    ref_ = AlleleRef{&referenceBases[at], 1, 0};
    int D = 0;
    size_t need = 0;
    // The first pass chooses the REF, counts deletions and adds up the buffer space. Texts are
    // built in a second pass because they depend on the final REF.
    for (const SampleSite& s : inputs) {
        if (!s.record)
            continue;
        const bool starts = startsAt(s.record, pos);
        for (const AlleleRef& a : s.alts) {
            if (a.isNonRef())
                continue;
            if (!starts) {
                // A covering allele shorter than its own REF is a deletion that reaches pos.
                D += a.length < s.refLength;
            } else if (a.isStar()) {
                D++;
            } else {
                if (s.refLength == L)
                    ref_ = AlleleRef{s.ref, L, 0};
                // An upper bound: it also counts alleles that turn out equal to one already
                // merged.
                if (s.refLength < L)
                    need += static_cast<size_t>(a.length + L - s.refLength);
            }
        }
    }
    // Only blocks or "*" records carry the longest REF: the reference gives it.
    if (ref_.length < L) {
        // If the loaded bases do not reach far enough, L falls back to the REF at hand, and the
        // extension below then works with that length.
        if (at + static_cast<size_t>(L) <= referenceBases.size())
            ref_ = AlleleRef{&referenceBases[at], L, 0};
        else
            L = ref_.length;
    }
    // Sized once before any text is built. Growing it later could move the characters and leave
    // the pointers in alts dangling.
    alleleBuffer.resize(need);
    size_t used = 0;

    for (SampleSite& s : inputs) {
        if (!s.record)
            continue;
        const bool starts = startsAt(s.record, pos);
        for (AlleleRef& a : s.alts) {
            if (a.isNonRef()) {
                a.index = AlleleRef::NON_REF;
            } else if (!starts) {
                a.index = a.length < s.refLength ? AlleleRef::SPAN_DEL : AlleleRef::ABSENT;
            } else if (a.isStar()) {
                a.index = AlleleRef::SPAN_DEL;
            } else if (isBreakend(a)) {
                // placed by mergeBndHap
            } else if (a.isSymbolic()) {
                // A symbolic name without a code has no text to write.
                a.index = AlleleRef::ABSENT;
            } else {
                const char* form = a.text;
                int32_t length = a.length;
                // An allele of a shorter REF is extended by the REF bases it lacks, so texts can
                // be compared. With REF CAAG, a record with REF CA and ALT C becomes CAG.
                if (s.refLength < L && used + static_cast<size_t>(a.length + L - s.refLength) <= need) {
                    char* dst = alleleBuffer.data() + used;
                    memcpy(dst, a.text, static_cast<size_t>(a.length));
                    memcpy(dst + a.length, ref_.text + s.refLength, static_cast<size_t>(L - s.refLength));
                    length = a.length + L - s.refLength;
                    used += static_cast<size_t>(length);
                    form = dst;
                }
                size_t k = 0;
                // Equal texts share one number, which is how the same variant from several inputs
                // becomes one ALT.
                while (k < alts.size() && !alts[k].equals(form, length))
                    k++;
                if (k == alts.size()) {
                    alts.push_back(AlleleRef{form, length, 0});
                    // Compared after extension, so a single-base change still counts as REF-length
                    // at a site with a long REF.
                    refLengthAllele = refLengthAllele || length == L;
                }
                a.index = static_cast<int32_t>(k) + 1;
            }
        }
    }
    if (D > 0) {
        // Goes in after the other alleles and once, however many deletions were counted.
        // pruneAlleles and sampleLikelihoods use the last number for it.
        alts.push_back(AlleleRef{VCFRecord::spanningDeletionAllele.bases, 1, 0});
        refLengthAllele = refLengthAllele || L == 1;
    }
    // Nothing but blocks here. Variant mode stops; the other modes use <NON_REF> as the sole ALT,
    // so the likelihoods still have something to be computed against.
    if (alts.empty()) {
        if (emitMode == EMIT_VARIANT)
            return false;
        alts.push_back(AlleleRef{VCFRecord::nonRefAllele.bases, 1, 0});
        referenceOnly = true;
    }
    return true;
}

// ---------------------------------------------------------------- sample values

void GVCFtyper::Engine::readFormatKeys(const VCFCache::Event& record, FormatKeys& k) const
{
    // Moving the old keys in and clearing them reuses their memory from record to record. The
    // views point into the record's FORMAT text, and -1 marks a key that is missing.
    k = FormatKeys{-1, -1, -1, -1, -1, -1, std::move(k.keys)};
    k.keys.clear();
    if (!record.has(Event::SAMPLE))
        return;
    std::string_view format = record.column(Event::FORMAT);
    for (size_t from = 0;;) {
        const size_t colon = format.find(':', from);
        const std::string_view key = format.substr(from, colon == std::string_view::npos ? colon : colon - from);
        const int i = static_cast<int>(k.keys.size());
        if (key == "GT")
            k.gt = i;
        else if (key == "PL")
            k.pl = i;
        else if (key == "AD")
            k.ad = i;
        else if (key == "DP")
            k.dp = i;
        else if (key == "SAC")
            k.sac = i;
        else if (key == "GQ")
            k.gq = i;
        k.keys.push_back(key);
        if (colon == std::string_view::npos)
            break;
        from = colon + 1;
    }
}

namespace {

// A record's sample columns are walked in order, each found from the one
// before: a cohort's combined GVCF has thousands per line.
const char* firstSampleColumn(const VCFCache::Event& record)
{
    return record.has(Event::SAMPLE) ? record.column(Event::SAMPLE) : nullptr;
}

const char* nextSampleColumn(const char* column)
{
    // Null is passed on, so when a record has fewer columns than its map the rest are null and
    // splitSampleValues turns them down.
    const char* tab = column ? strchr(column, '\t') : nullptr;
    return tab ? tab + 1 : nullptr;
}

// The colon-separated values of a sample column; false when there is none.
bool splitSampleValues(const char* s, std::vector<std::string_view>& out)
{
    out.clear();
    if (!s)
        return false;
    const char* end = strchr(s, '\t');
    std::string_view text(s, end ? static_cast<size_t>(end - s) : strlen(s));
    // Empty values are kept to hold their place: "0/1::12" gives three. A column may stop before
    // FORMAT does, so users of the result compare a key's number with its size.
    for (size_t from = 0;;) {
        const size_t colon = text.find(':', from);
        out.push_back(text.substr(from, colon == std::string_view::npos ? colon : colon - from));
        if (colon == std::string_view::npos)
            return true;
        from = colon + 1;
    }
}

} // namespace

int GVCFtyper::Engine::gtPloidy(const FormatKeys& keys, const std::vector<std::string_view>& values)
{
    // -1 means there is no GT to count, and callers then use the ploidy known for the sample.
    if (keys.gt < 0 || static_cast<size_t>(keys.gt) >= values.size())
        return -1;
    return genotypePloidy(values[static_cast<size_t>(keys.gt)]);
}

bool GVCFtyper::Engine::readPL(const FormatKeys& keys, const std::vector<std::string_view>& values, int alleles,
                               int ploidy, const char* contig, uint32_t pos, int sample)
{
    (void)contig;
    (void)pos;
    if (keys.pl < 0 || static_cast<size_t>(keys.pl) >= values.size() || ploidy <= 0)
        return false;
    // The PLs are left in scratch_, which other values are parsed into as well. They must be used
    // before the next parseInts call.
    if (!parseInts(values[static_cast<size_t>(keys.pl)], scratch_))
        return false;
    // A wrong count would shift each later genotype, so it ends the run with an error. Three
    // alleles at ploidy 2 need 6 values.
    if (static_cast<int64_t>(scratch_.size()) != genotypeCount(alleles, ploidy))
        throw RuntimeError(ERRMSG_FORMAT("Inconsistent PL length at %s:%u for sample %s\n", contig, pos + 1,
                                         (*samples)[static_cast<size_t>(sample)].c_str()));
    return true;
}

int GVCFtyper::Engine::bestDeletionAllele(const SampleSite& site, int ploidy)
{
    int best = 0;
    int32_t bestPL = 0;
    AlleleCount ac;
    for (size_t q = 0; q < site.alts.size(); q++) {
        if (site.alts[q].index != AlleleRef::SPAN_DEL)
            continue;
        // Compares the deletions by the PL of the genotype that carries nothing else, using the
        // PLs readPL left in scratch_. With diploid PLs 90,40,35,30,20,0 and deletions at 1 and 2,
        // the entries are 35 and 0, so 2 is returned. A tie keeps the earlier one.
        ac.counts.assign(site.alts.size() + 1, 0);
        ac.counts[q + 1] = ploidy;
        ac.recalc();
        const int32_t pl = scratch_[static_cast<size_t>(ac.index)];
        if (best == 0 || pl < bestPL) {
            best = static_cast<int>(q) + 1;
            bestPL = pl;
        }
    }
    return best;
}

// ---------------------------------------------------------------- pruning

void GVCFtyper::Engine::pruneAlleles(const char* contig, uint32_t pos, std::vector<SampleSite>& inputs)
{
    const size_t n = alts.size();
    // The caller makes sure that max is at least 1 and less than n, so max - 1 is a valid place in
    // the sorted scores.
    const size_t max = static_cast<size_t>(*maxAltAlleles);
    // Scores are sums over samples of PL gains against the all-REF genotype, so the lower, the
    // better. An allele that no sample prefers stays at 0.
    scores_.assign(n + 1, 0.0);
    std::vector<char> carried;
    AlleleCount ac;
    for (size_t i = 0; i < inputs.size(); i++) {
        const SampleSite& s = inputs[i];
        if (!s.record)
            continue;
        readFormatKeys(*s.record, keys_);
        const int A = static_cast<int>(s.alts.size()) + 1;
        const InputAlleles special(s);
        const int nonRef = special.nonRef;
        carried.assign(n + 1, 0);
        for (const AlleleRef& a : s.alts)
            if (a.index > 0)
                carried[static_cast<size_t>(a.index)] = 1;
        // The first merged allele this input lacks. Its <NON_REF> is counted for that one, since
        // it cannot be told which of the lacking alleles it stands for.
        size_t F = 0;
        for (size_t k = 1; k <= n && F == 0; k++)
            if (!carried[k])
                F = k;
        const std::vector<int>& columns = (*columnMaps)[i];
        const char* column = firstSampleColumn(*s.record);
        for (size_t j = 0; j < columns.size(); j++, column = nextSampleColumn(column)) {
            const int sample = columns[j];
            if (sample < 0 || !splitSampleValues(column, values_))
                continue;
            int p = gtPloidy(keys_, values_);
            if (p < 0)
                p = (*ploidies)[static_cast<size_t>(sample)];
            if (!readPL(keys_, values_, A, p, s.record->chrom(), static_cast<uint32_t>(s.record->start), sample))
                continue;
            const int del = special.dels > 1 ? bestDeletionAllele(s, p) : special.firstDel;
            // Merged allele of an input allele; 0 when it is not counted.
            auto merged = [&](int q) -> size_t {
                if (q == 0)
                    return 0;
                const AlleleRef& a = s.alts[static_cast<size_t>(q) - 1];
                if (a.index > 0)
                    return static_cast<size_t>(a.index);
                if (q == nonRef)
                    return F;
                if (q == del)
                    return n;
                return 0;
            };
            // Starting from the all-REF PL means a genotype must beat it to count. If none does,
            // bestCounts stays empty and the sample changes no score.
            int32_t best = scratch_[0];
            std::vector<int> bestCounts;
            ac.init(A - 1, p);
            // The generator and g advance together, so ac.counts is the genotype that PL number g
            // belongs to.
            for (size_t g = 0; ac.index >= 0 && g < scratch_.size(); g++, ac.next()) {
                bool counted = false, skip = false;
                for (int q = 1; q < A; q++) {
                    if (ac.counts[static_cast<size_t>(q)] == 0)
                        continue;
                    // When the input already carries every merged allele, <NON_REF> has none left
                    // to stand for, and genotypes with it are passed over.
                    skip = skip || (q == nonRef && F == 0);
                    counted = counted || merged(q) > 0;
                }
                if (skip || !counted || scratch_[g] >= best)
                    continue;
                best = scratch_[g];
                bestCounts = ac.counts;
            }
            // PLs 50,0,60 with one ALT give 0 - 50 = -50 for that ALT. If the best genotype has
            // two different ALTs, both receive the full amount.
            const double delta = static_cast<double>(best) - scratch_[0];
            for (size_t q = 1; q < bestCounts.size(); q++) {
                const size_t m = bestCounts[q] > 0 ? merged(static_cast<int>(q)) : 0;
                if (m > 0)
                    scores_[m] += delta;
            }
        }
    }

    // The max-th smallest score; below it alleles stay, at it the first ones.
    std::vector<double> sorted(scores_.begin() + 1, scores_.end());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(max - 1), sorted.end());
    const double T = sorted[max - 1];
    size_t below = 0;
    // Counts the scores better than T, which tells how many places are left for those equal to it.
    for (size_t k = 1; k <= n; k++)
        below += scores_[k] < T;
    std::vector<int32_t> renumber(n + 1, AlleleRef::ABSENT);
    size_t kept = 0, atT = 0;
    for (size_t k = 1; k <= n; k++) {
        // Keeps exactly max alleles. For scores -50, -30, -30, 0 and max 2, T is -30 and one score
        // is below it, so the first -30 stays and the second goes.
        const bool keep = scores_[k] < T || (scores_[k] == T && atT++ < max - below);
        if (!keep)
            continue;
        renumber[k] = static_cast<int32_t>(++kept);
        // kept never runs ahead of k, so moving entries forward in place overwrites none that is
        // still to be read.
        alts[kept - 1] = alts[k - 1];
        if (k - 1 < bndHaps.size())
            bndHaps[kept - 1] = bndHaps[k - 1];
    }
    // If a "*" was merged it had number n. Deletion alleles carry a code instead of that number,
    // so they need this flag to learn that it is gone.
    const bool lastDropped = renumber[n] == AlleleRef::ABSENT;
    size_t keptBnd = 0;
    for (size_t k = 1; k <= bndHaps.size(); k++)
        keptBnd += renumber[k] != AlleleRef::ABSENT;
    alts.resize(kept);
    bndHaps.resize(keptBnd);
    for (SampleSite& s : inputs) {
        if (!s.record)
            continue;
        // renumber starts out as ABSENT, so an input allele whose merged ALT was dropped is marked
        // absent by the same lookup that renumbers the others.
        for (AlleleRef& a : s.alts) {
            if (a.index > 0)
                a.index = renumber[static_cast<size_t>(a.index)];
            else if (a.index == AlleleRef::SPAN_DEL && lastDropped)
                a.index = AlleleRef::ABSENT;
        }
    }
    (void)contig;
    (void)pos;
}

// ---------------------------------------------------------------- likelihoods

void GVCFtyper::Engine::sampleLikelihoods(const char* contig, uint32_t pos, std::vector<SampleSite>& inputs)
{
    (void)contig;
    (void)pos;
    const size_t n = alts.size();
    // Samples are reset up front, also those whose input has no record here; otherwise they would
    // keep the previous position's values.
    for (size_t s = 0; s < genotypes.size(); s++) {
        genotypes[s].ploidy = (*ploidies)[s];
        genotypes[s].gl.clear();
        SampleFormat& f = formats[s];
        f.ad.clear();
        f.sac.clear();
        f.dp = 0;
        f.other.clear();
    }
    AlleleCount ac, inputGenotype;
    for (size_t i = 0; i < inputs.size(); i++) {
        const SampleSite& s = inputs[i];
        if (!s.record)
            continue;
        readFormatKeys(*s.record, keys_);
        const int A = static_cast<int>(s.alts.size()) + 1;
        const InputAlleles special(s);
        // Merged allele -> the input's allele; what it lacks is its <NON_REF>.
        std::vector<int32_t>& map = alleleMaps[i];
        // An input "T,<NON_REF>" at a site with ALTs G and T gets the map 0, 2, 1: the G it lacks
        // reads <NON_REF>. Without a <NON_REF> the default is 0, the REF value.
        map.assign(n + 1, special.nonRef);
        map[0] = 0;
        for (size_t q = 0; q < s.alts.size(); q++)
            if (s.alts[q].index > 0)
                map[static_cast<size_t>(s.alts[q].index)] = static_cast<int32_t>(q) + 1;
        // Deletion alleles have a code and no merged number, so the loop above leaves them out and
        // the last slot is set here.
        if (special.dels > 0)
            map[n] = special.firstDel;
        const std::vector<int>& columns = (*columnMaps)[i];
        const char* column = firstSampleColumn(*s.record);
        for (size_t j = 0; j < columns.size(); j++, column = nextSampleColumn(column)) {
            if (columns[j] < 0 || !splitSampleValues(column, values_))
                continue;
            const size_t sample = static_cast<size_t>(columns[j]);
            GenotypeLikelihoods& g = genotypes[sample];
            SampleFormat& f = formats[sample];
            // Without a GT value the sample keeps its ploidy: ploidy 0 would
            // write an empty GT, which no VCF reader takes.
            const int p = gtPloidy(keys_, values_);
            if (p >= 0)
                g.ploidy = p;
            auto value = [&](int key) {
                return key >= 0 && static_cast<size_t>(key) < values_.size() ? values_[static_cast<size_t>(key)]
                                                                             : std::string_view();
            };
            if (keys_.dp >= 0) {
                const std::string_view dp = value(keys_.dp);
                // The number is taken at once, because readPL reuses scratch_.
                f.dp = parseInts(dp, scratch_) ? scratch_[0] : 0;
            }
            if (readPL(keys_, values_, A, g.ploidy, s.record->chrom(), static_cast<uint32_t>(s.record->start),
                       static_cast<int>(sample))) {
                // Which deletion fits best depends on the sample's own PLs, so the slot is set
                // again for each sample that has them.
                if (special.dels > 1)
                    map[n] = bestDeletionAllele(s, g.ploidy);
                // PL times -0.1 gives log10 likelihoods, so 30 becomes -3. The two loops run in
                // VCF genotype order, and two merged ALTs need 3 * 4 / 2 = 6 values. With the map
                // 0, 2, 1 the merged genotype 1/2 reads PL number 4.
                if (g.ploidy == 2) {
                    g.gl.reserve((n + 1) * (n + 2) / 2);
                    for (size_t k = 0; k <= n; k++)
                        for (size_t l = 0; l <= k; l++)
                            g.gl.push_back(-0.1 * scratch_[diploidIndex(map[l], map[k])]);
                } else {
                    // Other ploidies fold the merged genotype onto the input's alleles. Counts are
                    // added because several merged alleles may share <NON_REF>: 1, 1, 1 through
                    // the map 0, 2, 2 becomes 1, 0, 2.
                    ac.init(static_cast<int>(n), g.ploidy);
                    for (; ac.index >= 0; ac.next()) {
                        inputGenotype.counts.assign(static_cast<size_t>(A), 0);
                        for (size_t k = 0; k <= n; k++)
                            inputGenotype.counts[static_cast<size_t>(map[k])] += ac.counts[k];
                        inputGenotype.recalc();
                        g.gl.push_back(-0.1 * scratch_[static_cast<size_t>(inputGenotype.index)]);
                    }
                }
            }
            const char* chrom = s.record->chrom();
            const uint32_t at = static_cast<uint32_t>(s.record->start) + 1;
            const char* name = (*samples)[sample].c_str();
            if (keys_.ad >= 0 && static_cast<size_t>(keys_.ad) < values_.size()) {
                // An AD of "." becomes zeros. That differs from no AD at all, where f.ad stays
                // empty and writeSite gives the depth to REF.
                if (!parseInts(value(keys_.ad), scratch_))
                    scratch_.assign(static_cast<size_t>(A), 0);
                if (scratch_.size() != static_cast<size_t>(A))
                    throw RuntimeError(
                        ERRMSG_FORMAT("Inconsistent AD length at %s:%u for sample %s\n", chrom, at, name));
                // Reorders to the merged alleles: with the map 0, 2, 1 the values 10, 5, 0 become
                // 10, 0, 5.
                f.ad.resize(n + 1);
                for (size_t k = 0; k <= n; k++)
                    f.ad[k] = scratch_[static_cast<size_t>(map[k])];
            }
            if (keys_.sac >= 0 && static_cast<size_t>(keys_.sac) < values_.size()) {
                if (!parseInts(value(keys_.sac), scratch_))
                    scratch_.assign(2 * static_cast<size_t>(A), 0);
                if (scratch_.size() != 2 * static_cast<size_t>(A))
                    throw RuntimeError(
                        ERRMSG_FORMAT("Inconsistent SAC length at %s:%u for sample %s\n", chrom, at, name));
                // SAC has two values per allele, so input allele 2 is read from places 4 and 5.
                f.sac.resize(2 * (n + 1));
                for (size_t k = 0; k <= n; k++) {
                    f.sac[2 * k] = scratch_[2 * static_cast<size_t>(map[k])];
                    f.sac[2 * k + 1] = scratch_[2 * static_cast<size_t>(map[k]) + 1];
                }
            }
            for (size_t v = 0; v < values_.size() && v < keys_.keys.size(); v++) {
                const int key = static_cast<int>(v);
                // These keys were handled above or are not passed on, and a "." is left out
                // instead of being copied.
                if (key == keys_.gt || key == keys_.pl || key == keys_.ad || key == keys_.dp || key == keys_.sac ||
                    key == keys_.gq || values_[v] == ".")
                    continue;
                // Comes after DP was read, so a block's MIN_DP replaces it as the depth. The key
                // itself is still passed on below.
                if (keys_.keys[v] == "MIN_DP")
                    f.dp = parseInts(values_[v], scratch_) ? scratch_[0] : 0;
                // Stores views into the record's text, so the record must stay in memory until
                // writeSite has used them.
                f.other.emplace_back(keys_.keys[v], values_[v]);
            }
        }
    }
}

bool GVCFtyper::Engine::prepareSite(const char* contig, uint32_t pos, std::vector<SampleSite>& inputs,
                                    uint32_t refStart, const std::vector<char>& referenceBases,
                                    bool& refLengthAllele, bool& referenceOnly)
{
    if (!mergeAlleles(pos, inputs, refStart, referenceBases, refLengthAllele, referenceOnly))
        return false;
    // A limit of 0 or less turns pruning off. It has to come before sampleLikelihoods, which
    // builds its maps from the final allele numbers.
    if (*maxAltAlleles > 0 && alts.size() > static_cast<size_t>(*maxAltAlleles))
        pruneAlleles(contig, pos, inputs);
    sampleLikelihoods(contig, pos, inputs);
    return true;
}
