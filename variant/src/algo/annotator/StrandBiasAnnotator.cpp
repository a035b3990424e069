/*
 * Measures whether reads for the reference and the alternate alleles fall unevenly on the two
 * strands. annotate takes its counts from a pileup, from read likelihoods or from tables already
 * stored in the record, and each way ends in writeSiteTests. Two site tables are kept apart: odds
 * sums the samples with at least one counted read and feeds SOR, while test takes only samples
 * with enough reads and feeds FS. addHeaders must run first, since it swaps the enabled names
 * between raw tables and finished tests.
 */
#include "algo/annotator/StrandBiasAnnotator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "algo/annotator/RawData.h"
#include "algo/annotator/fisher_exact.h"
#include "algo/annotator/site_evidence.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

// AS_SB_TABLE is declared as one string because it packs a forward,reverse pair per allele,
// separated by '|', which ASSumRawData can add up across samples. The row of zeros ends the table.
const AnnotatorField StrandBiasAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "FS", "1", "Float",
     "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {ANNOTATION_INFO, "SOR", "1", "Float",
     "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {ANNOTATION_INFO, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {ANNOTATION_INFO, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {ANNOTATION_INFO, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {ANNOTATION_FORMAT, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand "
     "bias\""},
    {ANNOTATION_FORMAT, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including "
     "reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Below this base quality a pileup base is not trusted for its strand.
constexpr int kMinBaseQual = 6;
// Both qualities above this put a pileup base in the filtered table too.
constexpr int kFilteredQual = 16;
// A sample's table takes part in the test from this many reads on.
constexpr int64_t kMinTestReads = 3;

struct Table {
    int32_t c[4] = {0, 0, 0, 0};
    // Widening the first cell makes the whole sum 64-bit, so four large counts cannot overflow it.
    int64_t total() const { return int64_t{c[0]} + c[1] + c[2] + c[3]; }
    void add(const Table& t)
    {
        for (int i = 0; i < 4; i++)
            c[i] += t.c[i];
    }
};

// Bit 0x10 of the SAM flag marks a reverse-strand read. The result is added to a row start to pick
// a cell: an alternate read on the reverse strand goes to 2 + 1 = 3.
int strandOf(const Read* r)
{
    return (r->flag & 0x10) ? 1 : 0;
}

// Buffers kept per thread to avoid allocating at each site. They hold the values of the previous
// site or sample until assigned again.
struct Scratch {
    std::vector<int32_t> sac;    // per sample: forward, reverse per allele
    std::vector<int32_t> as;     // per sample, by the best of all alleles
    std::vector<int32_t> siteAs; // summed over the samples that count
    std::vector<int32_t> ints;
};

} // namespace

// Adding one to each count keeps the divisions finite. A balanced {10,10,10,10} gives ln(2) =
// 0.693, and so does an empty table. For {9,9,9,0} the odds ratio is 10, refRatio is 1 and
// altRatio 0.1, so the result is ln(10.1 / 0.1) = 4.615. Using r + 1/r makes the result the same
// when the strands are swapped.
double symmetricOddsRatio(const int32_t t[4])
{
    const double refF = t[0] + 1.0, refR = t[1] + 1.0, altF = t[2] + 1.0, altR = t[3] + 1.0;
    const double r = (refR * altF) / (refF * altR);
    const double refRatio = std::min(refF, refR) / std::max(refF, refR);
    const double altRatio = std::min(altF, altR) / std::max(altF, altR);
    return std::log((r + 1 / r) * refRatio / altRatio);
}

// Only the raw table can be added across samples, with two numbers per allele. The finished tests
// cannot be summed, so their merged value is a median.
std::unique_ptr<Annotator::RawData> StrandBiasAnnotator::rawData(const std::string& name)
{
    if (name == "AS_SB_TABLE")
        return std::make_unique<ASSumRawData<int>>(name, 2);
    return std::make_unique<MedianRawData>(name);
}

void StrandBiasAnnotator::addHeaders(VCFHeader& header)
{
    // Asking for either test in a GVCF replaces both by the table they come from. The sets have to
    // change before the base class call below, which is given the header to fill. SAC is left as
    // requested in both modes.
    if (gvcf) {
        if (infoEnabled("FS") || infoEnabled("SOR")) {
            eraseInfoName("FS");
            eraseInfoName("SOR");
            formatNames.insert("SB");
        }
        if (infoEnabled("AS_FS") || infoEnabled("AS_SOR")) {
            eraseInfoName("AS_FS");
            eraseInfoName("AS_SOR");
            infoNames.insert("AS_SB_TABLE");
        }
    } else {
        // The reverse swap: a request for SB in a final output becomes FS and SOR.
        if (formatEnabled("SB")) {
            eraseFormatName("SB");
            infoNames.insert("FS");
            infoNames.insert("SOR");
        }
        if (infoEnabled("AS_SB_TABLE")) {
            eraseInfoName("AS_SB_TABLE");
            infoNames.insert("AS_FS");
            infoNames.insert("AS_SOR");
        }
    }
    Annotator::addHeaders(header);
}

double StrandBiasAnnotator::phred(const int32_t table[4]) const
{
    // The test works on a copy, so the caller can pass the same unscaled table to
    // symmetricOddsRatio afterwards.
    int32_t t[4] = {table[0], table[1], table[2], table[3]};
    const double p = fisherExactTest(fisherTableTarget, t, false).first;
    // A p of 0.001 gives 30. The clamp covers a p that rounding puts slightly above 1, and with
    // 0.0 as first argument it also turns the -0.0 of p = 1 into 0.0.
    return std::max(0.0, -10 * std::log10(p));
}

void StrandBiasAnnotator::writeSiteTests(VCFRecord& record, double p, const int32_t odds[4]) const
{
    setInfo(record, "FS", "%.3f", std::max(0.0, -10 * std::log10(p)));
    setInfo(record, "SOR", "%.3f", symmetricOddsRatio(odds));
}

// The order of the tests matters: a pileup is used only for variantType 1, and then it wins over
// likelihoods. The stored tables are used only when there are neither reads nor a pileup; a pileup
// of another type without reads leaves the record unchanged.
void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (ctx.variantType == 1 && ctx.pileup)
        pileupWay(record, ctx);
    else if (ctx.reads)
        likelihoodWay(record, ctx);
    else if (!ctx.pileup)
        recordWay(record, ctx);
}

void StrandBiasAnnotator::pileupWay(VCFRecord& record, const AnnotationContext& ctx) const
{
    const uint32_t pos = ctx.pos;
    Table odds, test, filteredTest;
    int64_t readsSeen = 0;
    for (size_t s = 0; s < sampleColumns(ctx); s++) {
        const int number = sampleNumber(ctx, s);
        Table all, filtered;
        for (Read* r : *ctx.pileup) {
            // Stopping here relies on the pileup being sorted by start position; an unsorted one
            // would lose reads.
            if (r->pos > pos)
                break;
            if (r->end <= pos || readSampleNumber(r) != number)
                continue;
            // Counted before the quality filters, so a site whose covering reads are all filtered
            // out still gets FS and SOR, while a site without coverage gets neither.
            readsSeen++;
            if (r->mapq == 0 || r->mapq == 255)
                continue;
            int32_t offset;
            int q;
            const int allele = pileupAllele(ctx, *r, kMinBaseQual, offset, q);
            if (allele < 0)
                continue;
            // All alternate alleles share the second row of the table.
            const int row = allele == 0 ? 0 : 2;
            const int cell = row + strandOf(r);
            all.c[cell]++;
            if (std::min<int>(r->mapq, q) > kFilteredQual)
                filtered.c[cell]++;
        }
        // The limits apply per sample and per table. A sample with four counted reads, two of them
        // above the filter, enters odds and test but not filteredTest.
        if (all.total() > 0)
            odds.add(all);
        if (all.total() >= kMinTestReads)
            test.add(all);
        if (filtered.total() >= kMinTestReads)
            filteredTest.add(filtered);
    }
    if (readsSeen == 0)
        return;
    // The larger p wins, so a bias shows in FS only when both the full and the filtered table
    // support it.
    const double p = std::max(fisherExactTest(fisherTableTarget, test.c, false).first,
                              fisherExactTest(fisherTableTarget, filteredTest.c, false).first);
    writeSiteTests(record, p, odds.c);
}

void StrandBiasAnnotator::likelihoodWay(VCFRecord& record, const AnnotationContext& ctx) const
{
    thread_local Scratch scratch;
    Scratch& w = scratch;
    const size_t nAlleles = alleleCount(ctx);
    const std::vector<ReadClip>& clips = *ctx.reads;
    w.siteAs.assign(2 * nAlleles, 0);
    Table odds, test;
    int64_t readsSeen = 0;
    for (size_t s = 0; s < sampleColumns(ctx); s++) {
        const int number = sampleNumber(ctx, s);
        const char* name = sampleName(ctx, s);
        w.sac.assign(2 * nAlleles, 0);
        w.as.assign(2 * nAlleles, 0);
        Table sb;
        for (size_t j = 0; j < clips.size(); j++) {
            const Read* r = clips[j].read;
            // Clips without a read, reads of other samples and reads without a reference
            // likelihood take no part, not even in readsSeen.
            if (!r || readSampleNumber(r) != number || std::isnan(referenceCell(ctx, j)))
                continue;
            readsSeen++;
            const int strand = strandOf(r);
            const double* row = likelihoodRow(ctx, j);
            const size_t n = likelihoodRowSize(ctx, j);
            double lead;
            // Each read is assigned twice. SAC uses the best allele when its lead exceeds
            // kAlleleLeadMin; SB and the per-allele table use supportedAllele. The two counts can
            // therefore differ for the same sample.
            int best = bestAllele(row, n, *ctx.alts, true, lead);
            if (best >= 0 && lead > kAlleleLeadMin)
                w.sac[2 * best + strand]++;
            best = supportedAllele(ctx, j);
            if (best < 0)
                continue;
            // A reverse read for allele 2 lands in as[5] and in the pooled cell 3.
            w.as[2 * best + strand]++;
            sb.c[(best == 0 ? 0 : 2) + strand]++;
        }
        for (size_t i = 0; i < nAlleles; i++) {
            if (!alleleKept(ctx, i))
                continue;
            // One call per value, so the call order is the order in the field: forward then
            // reverse, allele by allele.
            setFormat(record, name, "SAC", w.sac[2 * i]);
            setFormat(record, name, "SAC", w.sac[2 * i + 1]);
        }
        for (int i = 0; i < 4; i++)
            setFormat(record, name, "SB", sb.c[i]);
        if (sb.total() > 0)
            odds.add(sb);
        if (sb.total() >= kMinTestReads)
            test.add(sb);
        int64_t asTotal = 0;
        for (int32_t v : w.as)
            asTotal += v;
        // Each read counted in as is also counted in sb, so this is the same limit of three reads
        // as kMinTestReads; change them together.
        if (asTotal > 2)
            for (size_t i = 0; i < w.as.size(); i++)
                w.siteAs[i] += w.as[i];
    }
    // The FORMAT fields are already written by now, zeros included; only the site values are
    // skipped.
    if (readsSeen == 0)
        return;
    const double p = fisherExactTest(fisherTableTarget, test.c, false).first;
    if (gvcf && infoEnabled("AS_SB_TABLE")) {
        // The reference pair always comes first, then the kept alternates: {10,8,3,0} becomes
        // "10,8|3,0".
        std::string text = std::to_string(w.siteAs[0]) + "," + std::to_string(w.siteAs[1]);
        for (size_t a = 1; a < nAlleles; a++)
            if (alleleKept(ctx, a))
                text += "|" + std::to_string(w.siteAs[2 * a]) + "," +
                        std::to_string(w.siteAs[2 * a + 1]);
        setInfo(record, "AS_SB_TABLE", "%s", text.c_str());
    } else if (infoEnabled("AS_FS") || infoEnabled("AS_SOR")) {
        for (size_t a = 1; a < nAlleles; a++) {
            if (!alleleKept(ctx, a))
                continue;
            // Each alternate is tested alone against the shared reference pair, not against the
            // other alternates.
            const int32_t t[4] = {w.siteAs[0], w.siteAs[1], w.siteAs[2 * a], w.siteAs[2 * a + 1]};
            setInfo(record, "AS_FS", "%.3f", phred(t));
            setInfo(record, "AS_SOR", "%.3f", symmetricOddsRatio(t));
        }
    }
    writeSiteTests(record, p, odds.c);
}

void StrandBiasAnnotator::recordWay(VCFRecord& record, const AnnotationContext& ctx) const
{
    thread_local Scratch scratch;
    Scratch& w = scratch;
    if (infoEnabled("AS_FS") || infoEnabled("AS_SOR")) {
        const std::vector<std::string>* v = infoValues(record, "AS_SB_TABLE");
        const std::string text = v ? joinedValues(*v) : std::string();
        if (!text.empty()) {
            // The merged table has one field per allele of the site.
            const size_t fields =
                static_cast<size_t>(std::count(text.begin(), text.end(), '|')) + 1;
            // The sum class serves as a parser here: an identity map over all fields copies
            // "10,8|3,0" into the sums 10, 8, 3, 0.
            std::vector<int32_t> identity(fields);
            for (size_t i = 0; i < fields; i++)
                identity[i] = static_cast<int32_t>(i);
            ASSumRawData<int> table("AS_SB_TABLE", 2);
            if (table.accumulate(identity, text.data(), static_cast<unsigned>(text.size()))) {
                const auto& sums = table.values();
                // Old values go only once the table has parsed, so a malformed table leaves the
                // record's AS_FS and AS_SOR in place.
                record.info.erase("AS_FS");
                record.info.erase("AS_SOR");
                for (size_t a = 1; a < alleleCount(ctx); a++) {
                    if (!alleleKept(ctx, a) || a >= fields)
                        continue;
                    const int32_t t[4] = {
                        static_cast<int32_t>(sums[0]), static_cast<int32_t>(sums[1]),
                        static_cast<int32_t>(sums[2 * a]), static_cast<int32_t>(sums[2 * a + 1])};
                    setInfo(record, "AS_FS", "%.3f", phred(t));
                    setInfo(record, "AS_SOR", "%.3f", symmetricOddsRatio(t));
                }
            }
        }
    }
    // Raw tables do not belong in the final record, so this one is removed whether or not it was
    // used.
    record.info.erase("AS_SB_TABLE");

    Table odds, test;
    int counted = 0;
    for (size_t s = 0; s < sampleColumns(ctx); s++) {
        const char* name = sampleName(ctx, s);
        auto fs = record.format.find(name);
        if (fs == record.format.end())
            continue;
        auto sbIt = fs->second.find("SB");
        if (sbIt == fs->second.end())
            continue;
        if (sampleHasData(ctx, s)) {
            valueInts(sbIt->second, w.ints);
            Table t;
            for (size_t i = 0; i < 4 && i < w.ints.size(); i++)
                t.c[i] = w.ints[i];
            if (t.total() > 0)
                odds.add(t);
            if (t.total() >= kMinTestReads)
                test.add(t);
            counted++;
        }
        // Erased last because sbIt is read above. A sample without data loses its SB too but is
        // not counted.
        fs->second.erase(sbIt);
    }
    // Without a usable SB the FS and SOR already in the record stay.
    if (counted == 0)
        return;
    record.info.erase("FS");
    record.info.erase("SOR");
    writeSiteTests(record, fisherExactTest(fisherTableTarget, test.c, false).first, odds.c);
}
