/*
 * Computes a site's depth, mapping quality and quality by depth from the evidence the context has:
 * a pileup, realigned read clips, or, with neither, the merged fields of a joint site. addHeaders
 * first swaps raw and final names to suit gvcf, and annotate relies on the names it leaves.
 * annotate sums AD over the samples, gathers squared mapping qualities, writes raw sums for a GVCF
 * or the root mean for a final output, and ends with QD. rawData picks how a field is merged
 * across inputs.
 */
#include "algo/annotator/CoverageAnnotator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/annotator/RawData.h"
#include "algo/annotator/site_evidence.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

// The header declares this array without a size, so the row of nulls is what marks its end.
const AnnotatorField CoverageAnnotator::fieldTable[] = {
    {ANNOTATION_INFO, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {ANNOTATION_INFO, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {ANNOTATION_INFO, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {ANNOTATION_INFO, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {ANNOTATION_INFO, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {ANNOTATION_INFO, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {ANNOTATION_INFO, "AS_RAW_MQ", "1", "String",
     "\"Allele-specific raw data for RMS mapping quality\""},
    {ANNOTATION_INFO, "AS_QD", "A", "Float",
     "\"Allele-specific variant Confidence/Quality by Depth\""},
    {ANNOTATION_FORMAT, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Mapping quality 255 means the aligner gave none.
constexpr uint8_t kMapqUnavailable = 255;

// The integer a field's text starts with, 0 when none does: sums over many
// samples need all 64 bits.
int64_t leadingInt(const char* text)
{
    int64_t v = 0;
    const char* end = text + std::strlen(text);
    if (text != end && *text == '+')
        ++text;
    // Stops at the first non-digit, so 12.50 gives 12. Without digits, or on overflow, v is left
    // at 0. A plus sign is skipped above because from_chars does not accept one.
    std::from_chars(text, end, v);
    return v;
}

// Each thread reuses one of these from site to site, so annotate has to reset the sums before
// adding to them.
struct Scratch {
    // Sums over all samples: 64-bit, as a joint site may sum past 2^31.
    std::vector<int64_t> adAll, adVar; // per record allele
    std::vector<int64_t> alleleMq;     // per allele of the site
    std::vector<int64_t> sampleDepth;  // v >= 0 a depth, v < 0 the depth -1 - v
    std::vector<int32_t> ints;
};

// The first value of an INFO or FORMAT key, or null.
const char* firstValue(const std::vector<std::string>* v)
{
    return v && !v->empty() ? (*v)[0].c_str() : nullptr;
}

// One number as the per-allele raw texts write it.
std::string rawNumber(double v)
{
    char buf[32];
    // Three decimals, then at most 14 characters: 3600 gives 3600.000, and 12345678901.5 gives
    // 12345678901.50.
    snprintf(buf, sizeof buf, "%.3f", v);
    return std::string(buf, std::min(strlen(buf), size_t(14)));
}

} // namespace

std::unique_ptr<Annotator::RawData> CoverageAnnotator::rawData(const std::string& name)
{
    if (name == "DP" || name == "RAW_MQ" || name == "UDP")
        return std::make_unique<SumRawData>(name);
    if (name == "AS_RAW_MQ")
        return std::make_unique<ASSumRawData<double>>(name, 1);
    // No merger for these two: they are ratios, which annotate works out from the depths and the
    // quality.
    if (name == "QD" || name == "AS_QD")
        return nullptr;
    return std::make_unique<MedianRawData>(name);
}

void CoverageAnnotator::addHeaders(VCFHeader& header)
{
    // The names are swapped before the base call, so that the base works with the final set. GVCFs
    // take the raw forms because sums of squares can be added up across inputs, while root means
    // cannot.
    if (gvcf) {
        if (infoEnabled("DP"))
            formatNames.insert("MIN_DP");
        if (infoEnabled("MQ")) {
            eraseInfoName("MQ");
            infoNames.insert("RAW_MQ");
        }
        if (infoEnabled("AS_MQ")) {
            eraseInfoName("AS_MQ");
            infoNames.insert("AS_RAW_MQ");
        }
    } else {
        // MIN_DP belongs to the GVCF blocks; a final output has QD instead.
        if (formatEnabled("MIN_DP")) {
            eraseFormatName("MIN_DP");
            infoNames.insert("QD");
        }
        if (infoEnabled("RAW_MQ")) {
            eraseInfoName("RAW_MQ");
            infoNames.insert("MQ");
        }
        if (infoEnabled("AS_RAW_MQ")) {
            eraseInfoName("AS_RAW_MQ");
            infoNames.insert("AS_MQ");
        }
    }
    Annotator::addHeaders(header);
}

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    thread_local Scratch scratch;
    Scratch& w = scratch;
    const uint32_t pos = ctx.pos;
    const size_t nAlleles = alleleCount(ctx);
    const size_t nSamples = sampleColumns(ctx);
    int32_t udp = 0, dp = 0;
    int64_t varDepth = 0, mqCount = 0;
    int64_t mqSquareSum = 0;
    w.adAll.clear();
    w.adVar.clear();
    w.alleleMq.assign(nAlleles, 0);
    w.sampleDepth.assign(nSamples, -1);

    // Allele depths of the samples; those called with an alternate allele
    // and more than one alternate read stand for the variant's depth.
    for (size_t s = 0; s < nSamples; s++) {
        if (!sampleHasData(ctx, s))
            continue;
        const std::vector<std::string>* ad = formatValues(record, sampleName(ctx, s), "AD");
        if (!ad)
            continue;
        valueInts(*ad, w.ints);
        // The first sample with AD fixes the number of alleles; extra values of later samples are
        // ignored.
        if (w.adAll.empty()) {
            w.adAll.assign(w.ints.size(), 0);
            w.adVar.assign(w.ints.size(), 0);
        }
        for (size_t i = 0; i < w.ints.size() && i < w.adAll.size(); i++)
            w.adAll[i] += w.ints[i];
        // Hom-ref samples keep -1 here, and countDown skips them too, so they add nothing to the
        // QD depth.
        if (calledHomRef(ctx, s))
            continue;
        int64_t sum = 0;
        for (int32_t v : w.ints)
            sum += v;
        // AD 10,1 fails (11 > 11), while 10,2 passes (12 > 11) and adds 12, reference reads
        // included.
        if (w.ints.size() >= 2 && sum > int64_t{w.ints[0]} + 1) {
            for (size_t i = 0; i < w.ints.size() && i < w.adVar.size(); i++)
                w.adVar[i] += w.ints[i];
            varDepth += sum;
        }
        w.sampleDepth[s] = sum;
    }

    if (!gvcf && !w.adVar.empty() && ctx.afResult) {
        const AlleleFrequencyResult& af = *ctx.afResult;
        size_t k = 0;
        for (size_t a = 1; a < nAlleles; a++) {
            if (!alleleKept(ctx, a))
                continue;
            // k counts kept alleles, since AD is per record allele, while a runs over the site's
            // alleles: if allele 2 of 3 is dropped, a = 3 goes with k = 2.
            k++;
            if (k >= w.adVar.size())
                break;
            const double log10p = af.log10PAbsent.size() >= 2 && a - 1 < af.log10PAbsent.size()
                                      ? af.log10PAbsent[a - 1]
                                      : af.log10PosteriorAC0;
            // The divisor holds the reference reads and this allele's reads only: log10p -30 with
            // 10 and 10 reads gives 300 / 20 = 15.00.
            setInfo(record, "AS_QD", "%.2f", -10 * log10p / (w.adVar[k] + w.adVar[0]));
        }
    }

    // A read of a sample called with an alternate allele counts towards its
    // depth while its AD gave none.
    auto countDown = [&](const Read* r) {
        const int col = sampleColumnOf(ctx, readSampleNumber(r));
        if (col < 0 || static_cast<size_t>(col) >= nSamples || !sampleHasData(ctx, col) ||
            calledHomRef(ctx, col))
            return;
        // Counts down from -1: after three reads the value is -4, read back as -1 - (-4) = 3. A
        // depth taken from AD is 0 or more and stays untouched.
        if (w.sampleDepth[col] < 0)
            w.sampleDepth[col] -= 1;
    };

    if (ctx.pileup) {
        for (const Read* r : *ctx.pileup) {
            // Stopping here needs the pileup sorted by start position; end is exclusive.
            if (r->pos > pos)
                break;
            if (r->end <= pos)
                continue;
            // UDP takes each read that spans the site, DP only those whose span still holds pos
            // after adapter clipping.
            udp++;
            if (!adapterClippedSpan(*r).contains(pos))
                continue;
            dp++;
            if (r->mapq != kMapqUnavailable) {
                mqSquareSum += int64_t{r->mapq} * r->mapq;
                mqCount++;
            }
            countDown(r);
        }
        // Leaves before DP, UDP and the mapping quality fields are written; AS_QD may already be
        // set.
        if (dp == 0)
            return;
    } else if (ctx.reads) {
        const std::vector<ReadClip>& clips = *ctx.reads;
        for (size_t j = 0; j < clips.size(); j++) {
            const Read* r = clips[j].read;
            if (!r)
                continue;
            if (r->pos <= pos && pos < r->end)
                udp++;
            const double refCell = referenceCell(ctx, j);
            if (clipAbsent(refCell))
                continue;
            if (r->mapq != kMapqUnavailable) {
                const int64_t q2 = int64_t{r->mapq} * r->mapq;
                mqSquareSum += q2;
                mqCount++;
                // A read with a NaN cell, or one that supports no allele, still counts for MQ and
                // DP but is credited to no allele.
                if (!std::isnan(refCell)) {
                    const int best = supportedAllele(ctx, j);
                    if (best >= 0)
                        w.alleleMq[best] += q2;
                }
            }
            dp++;
            countDown(r);
        }
    } else {
        // Joint genotyping: MQ from the summed raw values unless the inputs
        // carried MQ itself, whose merged median stays.
        const char* dpText = firstValue(infoValues(record, "DP"));
        const char* rawText = firstValue(infoValues(record, "RAW_MQ"));
        // From here on an mqCount below 0 means that no MQ is written from the sums.
        if (infoValues(record, "MQ")) {
            mqCount = -1;
        } else if (dpText && rawText) {
            mqCount = leadingInt(dpText);
            mqSquareSum = static_cast<int64_t>(std::atof(rawText));
        } else {
            mqCount = -1;
        }
        // Erased only after the parsing above, as rawText points into this entry's text.
        record.info.erase("RAW_MQ");
        const std::vector<std::string>* asRaw = infoValues(record, "AS_RAW_MQ");
        if (infoEnabled("AS_MQ") && asRaw) {
            const std::string text = joinedValues(*asRaw);
            if (!text.empty()) {
                const size_t fields =
                    static_cast<size_t>(std::count(text.begin(), text.end(), '|')) + 1;
                // The accumulator takes a map from input alleles to output alleles. Here both are
                // the same, so 3600|7200, with one bar and two fields, gets {0, 1}.
                std::vector<int32_t> identity(fields);
                for (size_t i = 0; i < fields; i++)
                    identity[i] = static_cast<int32_t>(i);
                ASSumRawData<double> sums("AS_RAW_MQ", 1);
                if (sums.accumulate(identity, text.data(), static_cast<unsigned>(text.size())))
                    for (size_t i = 0; i < sums.values().size() && i < nAlleles; i++)
                        w.alleleMq[i] = std::llround(sums.values()[i]);
            }
        }
        record.info.erase("AS_RAW_MQ");
        for (size_t s = 0; s < nSamples; s++) {
            const char* name = sampleName(ctx, s);
            if (sampleHasData(ctx, s)) {
                const bool homRef = calledHomRef(ctx, s);
                const char* sampleDp = firstValue(formatValues(record, name, "DP"));
                const char* minDp = firstValue(formatValues(record, name, "MIN_DP"));
                // Same coding as in countDown: a DP of 25 turns -1 into -26, read back as 25.
                if (!homRef && w.sampleDepth[s] < 0 && sampleDp)
                    w.sampleDepth[s] -= leadingInt(sampleDp);
                // Takes the depth of hom-ref samples out of the divisor: DP 100 less MIN_DP 30 and
                // 20 leaves 50, and RAW_MQ 180000 then gives MQ 60. If the count falls below 0 the
                // subtraction stops and MQ is not written.
                if (homRef && mqCount >= 0 && minDp)
                    mqCount -= leadingInt(minDp);
            }
            auto fs = record.format.find(name);
            if (fs != record.format.end())
                fs->second.erase("MIN_DP");
        }
    }

    if (ctx.pileup || ctx.reads) {
        setInfoInt(record, "UDP", udp);
        setInfoInt(record, "DP", dp);
    }
    if (gvcf) {
        setInfo(record, "RAW_MQ", "%.2f", static_cast<double>(mqSquareSum));
        if (infoEnabled("AS_RAW_MQ")) {
            // Reference first, then the kept alleles in site order, joined by bars: the layout
            // that the joint branch above splits again.
            std::string text = rawNumber(static_cast<double>(w.alleleMq[0]));
            for (size_t a = 1; a < nAlleles; a++)
                if (alleleKept(ctx, a))
                    text += "|" + rawNumber(static_cast<double>(w.alleleMq[a]));
            setInfo(record, "AS_RAW_MQ", "%s", text.c_str());
        }
    } else {
        // Mapping qualities 60 and 30 give sqrt((3600 + 900) / 2), about 47.4.
        if (mqCount >= 0)
            setInfoFloat(record, "MQ",
                         mqCount == 0 ? 0.0
                                      : std::sqrt(static_cast<double>(mqSquareSum) / mqCount));
        if (!w.adAll.empty()) {
            size_t k = 0;
            for (size_t a = 1; a < nAlleles; a++) {
                if (!alleleKept(ctx, a))
                    continue;
                k++;
                if (k >= w.adAll.size())
                    break;
                // alleleMq goes by site allele a, the AD sums by record allele k. An allele
                // without reads gets 0, which avoids dividing by zero.
                setInfoFloat(record, "AS_MQ",
                             w.adAll[k] == 0
                                 ? 0.0
                                 : std::sqrt(static_cast<double>(w.alleleMq[a]) / w.adAll[k]));
            }
        }
    }

    int64_t depth = varDepth;
    // Falls back to the depths of the individual samples when none of them passed the
    // alternate-read test; entries below 0 are decoded here.
    if (depth == 0)
        for (size_t s = 0; s < nSamples; s++)
            depth += w.sampleDepth[s] >= 0 ? w.sampleDepth[s] : -1 - w.sampleDepth[s];
    if (depth <= 0 || ctx.variantType == 0)
        return;
    double factor = 1;
    if (ctx.variantType != 1 && ctx.pileup && ctx.reads) {
        // The pileup caller's indel sites: a long indel is seen by fewer
        // reads than a short one.
        double weighted = 0, count = 0;
        const AlleleSpan& ref = *ctx.ref;
        for (size_t a = 1; a < nAlleles; a++) {
            if (!alleleKept(ctx, a))
                continue;
            const AlleleSpan& alt = (*ctx.alts)[a - 1];
            int64_t weight = std::abs(int64_t{ref.length} - alt.length);
            if (weight == 0)
                for (int32_t i = 0; i < ref.length; i++)
                    weight += ref.bases[i] != alt.bases[i];
            int64_t c = 0;
            for (size_t s = 0; s < nSamples; s++)
                if (sampleHasData(ctx, s))
                    c += calledCopies(ctx, s, a);
            weighted += static_cast<double>(weight * c);
            count += static_cast<double>(c);
        }
        // A 12-base and a 3-base indel with one called copy each give 15 / 2 / 3 = 2.5, so quality
        // 300 at depth 20 makes QD 6. The floor of 1 keeps short indels from shrinking the
        // divisor.
        if (count > 0)
            factor = std::max(1.0, weighted / count / 3);
    }
    setInfoFloat(record, "QD", ctx.qual / (static_cast<double>(depth) * factor));
}
