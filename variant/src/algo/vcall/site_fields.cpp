#include "algo/vcall/site_fields.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "algo/VariantCallAlgo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/site_evidence.h"
#include "algo/vcall/AlleleCount.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/Read.h"

namespace {

int32_t phredRound(double x)
{
    double v = std::round(-10.0 * x);
    if (!(v > INT32_MIN))
        return v < 0 ? INT32_MIN : INT32_MAX;
    if (v >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Genotypes of `ploidy` chromosomes over `alleles` alleles: C(p + a - 1, a - 1).
size_t genotypeCount(int ploidy, int alleles)
{
    if (ploidy <= 0 || alleles <= 0)
        return ploidy == 0 ? 1 : 0;
    double n = 1;
    for (int i = 1; i < alleles; i++)
        n = n * (ploidy + i) / i;
    return static_cast<size_t>(std::llround(n));
}

void setNoCall(VCFRecord& record, const char* sample, int ploidy)
{
    std::string gt;
    for (int i = 0; i < ploidy; i++)
        gt += i ? "/." : ".";
    record.setFormat(sample, "GT", "%s", gt.c_str());
}

// Realigned reads carry their input read's read group too.
int readSample(const Read* r)
{
    return readSampleNumber(r);
}

// The read's aligned base at pos inside the span the read counts for (see
// adapterClippedSpan); 0 when the read has no such base.
char baseAt(Read* r, uint32_t pos)
{
    int32_t offset;
    if (!alignedBaseAt(*r, adapterClippedSpan(*r), pos, offset))
        return 0;
    const char* bases = r->bases();
    return bases ? bases[offset] : 0;
}

bool isACGT(char c)
{
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// The kept allele with the largest likelihood in a read's row, and whether it
// leads the next one by enough to count.
int keptBestAllele(const std::vector<double>& row, const std::vector<AlleleSpan>& alts, bool& clear)
{
    double lead;
    const int best =
        bestAllele(row.data(), std::min(row.size(), alts.size() + 1), alts, true, lead);
    clear = best >= 0 && lead > kAlleleLeadMin;
    return best;
}

// True when an event allele e (against the event's reference of length le)
// and a record allele a (against the record's reference) describe the same
// change once the reference bases one of them carries at its end are
// trimmed.
bool allelesMatch(const char* e, int elen, const char* eref, int le, const char* a, int alen,
                  const char* aref, int la)
{
    if (elen - alen != le - la)
        return false;
    int common = std::min(elen, alen);
    if (memcmp(e, a, common) != 0)
        return false;
    if (alen > elen)
        return memcmp(a + elen, aref + le, alen - elen) == 0;
    if (elen > alen)
        return memcmp(e + alen, eref + la, elen - alen) == 0;
    return true;
}

} // namespace

void fillSiteFields(const AnnotationContext& ctx, VCFRecord& record)
{
    record.contig = ctx.contig ? ctx.contig : "";
    record.position = static_cast<int32_t>(ctx.pos);
    record.end = static_cast<int32_t>(ctx.pos + ctx.ref->length);
    record.ref = ctx.ref->bases;
    record.refLength = ctx.ref->length;
    for (const AlleleSpan& a : *ctx.alts)
        if (a.length > 0)
            record.alts.push_back(a);
    record.quality = ctx.qual;
    if (ctx.variantType & VT_BREAKEND)
        record.setInfo("SVTYPE", "%s", "BND");
}

void fillGenotypeFields(AnnotationContext& ctx, VCFRecord& record)
{
    std::vector<GenotypeLikelihoods>& gls = *ctx.likelihoods;
    const std::vector<AlleleSpan>& alts = *ctx.alts;
    const std::vector<std::string>& samples = *ctx.samples;
    const int nalleles = static_cast<int>(alts.size()) + 1;
    const bool variant = ctx.variantType != 0;
    const bool readData = ctx.pileup || ctx.readLikelihoods;
    const size_t nsamples = std::min(samples.size(), gls.size());

    ctx.sampleAlleleCounts.assign(samples.size(), std::vector<int32_t>());
    std::vector<int32_t> pls;
    AlleleCount ac;
    double gqSum = 0, gqSquares = 0;
    int gqCount = 0;

    // kept[k]: GT number of allele k, -1 for a dropped allele.
    std::vector<int> kept(nalleles, -1);
    int nkept = 0;
    for (int k = 0; k < nalleles; k++)
        if (k == 0 || alts[k - 1].length > 0)
            kept[k] = nkept++;

    for (size_t d = 0; d < nsamples; d++) {
        const char* name = samples[d].c_str();
        GenotypeLikelihoods& g = gls[d];
        if (g.gl.empty()) {
            setNoCall(record, name, g.ploidy);
            continue;
        }
        const size_t ngt = std::min(genotypeCount(g.ploidy, nalleles), g.gl.size());
        pls.clear();
        int32_t best = INT32_MAX, second = INT32_MAX;
        int64_t sum = 0;
        std::vector<int32_t>& called = ctx.sampleAlleleCounts[d];
        ac.init(nalleles - 1, g.ploidy);
        for (size_t h = 0; h < ngt; h++) {
            if (h > 0)
                ac.next();
            bool dropped = false;
            for (int k = 1; k < nalleles && !dropped; k++)
                dropped = kept[k] < 0 && ac.counts[k] > 0;
            if (!dropped) {
                int32_t pl = phredRound(g.gl[h]);
                pls.push_back(pl);
                sum += pl;
                if (pl < best) {
                    second = best;
                    best = pl;
                    called.assign(ac.counts.begin(), ac.counts.end());
                } else if (pl < second) {
                    second = pl;
                }
            }
        }
        // All considered PLs equal: nothing to tell the genotypes apart, also
        // when the likelihoods are not relative to the best (joint genotyping).
        const int64_t c = static_cast<int64_t>(pls.size());
        const int64_t spread = sum - c * best;
        const bool informative = spread != 0;
        if (informative && variant && (c < 101 || (g.ploidy == 2 && readData)))
            for (int32_t pl : pls)
                record.setFormatInt(name, "PL", static_cast<int>(static_cast<int64_t>(pl) - best));
        if (!informative && variant) {
            g.gl.clear();
            setNoCall(record, name, g.ploidy);
            continue;
        }
        std::string gt;
        for (int k = 0; k < nalleles && k < static_cast<int>(called.size()); k++) {
            if (kept[k] < 0)
                continue;
            for (int n = 0; n < called[k]; n++)
                gt += "/" + std::to_string(kept[k]);
        }
        record.setFormat(name, "GT", "%s", gt.empty() ? "" : gt.c_str() + 1);
        if (variant) {
            int gq = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(second) - best, 99));
            record.setFormatInt(name, "GQ", gq);
            gqSum += gq;
            gqSquares += static_cast<double>(gq) * gq;
            gqCount++;
        }
    }
    ctx.gqMean = gqCount > 0 ? gqSum / gqCount : NAN;
    ctx.gqStdDev = gqCount > 1 ? std::sqrt((gqSquares - ctx.gqMean * gqSum) / (gqCount - 1)) : NAN;

    // Allele depths: one counter per allele, dropped ones included.
    std::vector<int> ad(nalleles);
    int firstBase[256];
    if (!ctx.readLikelihoods && ctx.pileup) {
        std::fill(firstBase, firstBase + 256, -1);
        for (int k = 0; k < nalleles; k++) {
            const AlleleSpan& a = k == 0 ? *ctx.ref : alts[k - 1];
            if (a.length > 0)
                firstBase[static_cast<unsigned char>(a.bases[0])] = k;
        }
    }
    for (size_t d = 0; d < nsamples; d++) {
        GenotypeLikelihoods& g = gls[d];
        if (g.gl.empty())
            continue;
        const char* name = samples[d].c_str();
        const int R = d < ctx.sampleInputIndex->size() ? (*ctx.sampleInputIndex)[d] : -1;
        std::fill(ad.begin(), ad.end(), 0);
        int dp = 0;
        if (ctx.readLikelihoods) {
            static const std::vector<ReadClip> noClips;
            const std::vector<ReadClip>& clips = ctx.reads ? *ctx.reads : noClips;
            const std::vector<std::vector<double>>& rows = *ctx.readLikelihoods;
            const size_t n = std::min(clips.size(), rows.size());
            if (g.ploidy != 2 && ctx.pileup) {
                for (size_t i = 0; i < n; i++) {
                    if (readSample(clips[i].read) != R)
                        continue;
                    if (isACGT(baseAt(clips[i].read, ctx.pos)))
                        dp++;
                    if (rows[i].empty() || std::isnan(rows[i][0]))
                        continue;
                    bool clear;
                    int b = keptBestAllele(rows[i], alts, clear);
                    if (clear)
                        ad[b]++;
                }
            } else {
                for (size_t i = 0; i < n; i++) {
                    if (readSample(clips[i].read) != R)
                        continue;
                    if (rows[i].empty() || std::isnan(rows[i][0])) {
                        if (ctx.pileup)
                            dp++;
                        continue;
                    }
                    bool clear;
                    int b = keptBestAllele(rows[i], alts, clear);
                    if (clear) {
                        ad[b]++;
                        dp++;
                    } else if (ctx.pileup) {
                        dp++;
                    }
                }
            }
        } else if (ctx.pileup) {
            for (Read* r : *ctx.pileup) {
                if (r->pos > ctx.pos)
                    break;
                if (r->end <= ctx.pos || readSample(r) != R)
                    continue;
                char base = baseAt(r, ctx.pos);
                if (!base)
                    continue;
                int k = firstBase[static_cast<unsigned char>(base)];
                if (k >= 0)
                    ad[k]++;
                if (isACGT(base))
                    dp++;
            }
        } else {
            // Joint genotyping: a phased hom-alt call keeps its phase as 1|1.
            const std::vector<int32_t>& called = ctx.sampleAlleleCounts[d];
            auto fs = record.format.find(name);
            if (g.ploidy == 2 && fs != record.format.end() && fs->second.count("PGT") &&
                !called.empty() && called[0] == 0) {
                bool homAlt = false;
                for (int k = 1; k < nalleles && k < static_cast<int>(called.size()); k++)
                    homAlt = homAlt || (kept[k] >= 0 && called[k] == 2);
                if (homAlt) {
                    fs->second.erase("PGT");
                    record.setFormat(name, "PGT", "%s", "1|1");
                }
            }
            continue;
        }
        if (variant)
            for (int k = 0; k < nalleles; k++)
                if (kept[k] >= 0)
                    record.setFormatInt(name, "AD", ad[k]);
        record.setFormatInt(name, "DP", dp);
    }
}

void markDbsnp(const AnnotationContext& ctx, VCFRecord& record,
               const std::vector<const VCFCache::Event*>& events)
{
    const VCFCache::Event* chosen = nullptr;
    int bestScore = 0, bestSlack = 0;
    const char* aref = record.ref;
    const int la = record.refLength;
    for (const VCFCache::Event* ev : events) {
        if (static_cast<uint32_t>(ev->start) < ctx.pos)
            continue;
        if (static_cast<uint32_t>(ev->start) > ctx.pos)
            break;
        // A line cut before ALT has no alleles to match; its missing
        // columns point past the line's end.
        if (!ev->has(VCFCache::Event::ALT))
            continue;
        const char* eref = ev->column(VCFCache::Event::REF);
        const int le = static_cast<int>(strlen(eref));
        const char* alt = ev->column(VCFCache::Event::ALT);
        int score = 0, nalts = 0;
        while (*alt) {
            const char* comma = strchr(alt, ',');
            int elen = static_cast<int>(comma ? comma - alt : strlen(alt));
            const char* e = alt;
            if (elen > 1 && e[0] == '<' && e[elen - 1] == '>') {
                e = lookupSymbolicAllele(alt, elen);
                elen = 1;
            }
            if (!(elen == 1 && e[0] == '.')) {
                nalts++;
                for (const VCFRecord::Allele& a : record.alts)
                    if (a.length > 0 && allelesMatch(e, elen, eref, le, a.bases, a.length, aref, la))
                        score++;
            }
            if (!comma)
                break;
            alt = comma + 1;
        }
        if (score == 0)
            continue;
        int slack = nalts - score;
        if (!chosen || score > bestScore || (score == bestScore && slack < bestSlack)) {
            chosen = ev;
            bestScore = score;
            bestSlack = slack;
        }
    }
    if (chosen) {
        record.id = chosen->column(VCFCache::Event::ID);
        record.setInfoFlag("DB", true);
    }
}
