/*
 * Copies a called site into a VCFRecord: the site columns, each sample's genotype, qualities and
 * depths, and the dbSNP match. An alternate of length 0 is a dropped allele; both fill functions
 * skip it in the same order, so the numbers in GT agree with the record's ALT list.
 * fillGenotypeFields passes over the samples twice: the first pass calls genotypes and may empty a
 * sample's likelihoods, the second counts reads for samples that still have them. markDbsnp
 * compares with the record's REF and ALT, so it has to run after fillSiteFields.
 */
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

const double kMinReadAdvantage = 0.2; // log10 lead a read needs to count for an allele

// Phred value of a log10 likelihood: -2.3 gives 23. Infinities clamp to the int32 ends and NaN
// gives INT32_MAX, since casting a double outside the int range is undefined. The negated
// comparison is what catches NaN.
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
    // Two chromosomes over three alleles go 1, 3, 6. Each intermediate value is itself a binomial
    // coefficient, so the divisions come out whole while double holds the products exactly.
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

// The read's base at pos from its aligned blocks, inside the span the read
// counts for: a short fragment's mates read the same DNA, so each counts
// only up to where the other begins. 0 when the read has no such base.
char baseAt(Read* r, uint32_t pos)
{
    uint32_t from = r->pos, to = r->end;
    const uint16_t f = r->flag;
    const bool paired = (f & 0x1) && !(f & 0x4) && !(f & 0x8);
    const bool opposite = ((f & 0x10) != 0) != ((f & 0x20) != 0);
    // Take 100-base reads from a 60-base fragment at 1000: the forward one covers 1000 to 1100 and
    // counts up to 1060, the reverse one covers 960 to 1060 and counts from 1000. The sums run in
    // int64 because isize can be negative while positions are unsigned.
    if (r->isize != 0 && r->isize <= 100 && paired && opposite) {
        if (f & 0x10) {
            if (static_cast<int64_t>(r->mpos) + 1 < static_cast<int64_t>(r->end))
                from = std::max(from, r->mpos);
        } else if (static_cast<int64_t>(r->isize) + r->mpos >= static_cast<int64_t>(r->pos)) {
            int64_t cut = static_cast<int64_t>(r->pos) + std::abs(static_cast<int64_t>(r->isize));
            to = static_cast<uint32_t>(std::min<int64_t>(to, cut));
        }
    }
    if (pos < from || pos >= to)
        return 0;
    BlockIter it;
    // Asks for the one-base window at pos. A deletion there has no aligned block, so the loop
    // finds nothing and the result is 0.
    Read::initBlockIter(r, &it, pos, pos + 1, BLOCK_ALIGNED);
    while (Read::nextBlock(r, &it)) {
        if (it.rbeg <= pos && pos < it.rend && it.qbeg < static_cast<uint32_t>(r->len)) {
            const char* bases = r->bases();
            return bases ? bases[it.qbeg + (pos - it.rbeg)] : 0;
        }
    }
    return 0;
}

bool isACGT(char c)
{
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// The kept allele with the largest likelihood in a read's row, and whether it
// leads the next one by more than the margin.
int bestAllele(const std::vector<double>& row, const std::vector<AlleleSpan>& alts, bool& clear)
{
    int best = -1;
    double b = -INFINITY, second = -INFINITY;
    // Dropped alleles count neither as best nor as runner-up: for -1.0, -1.1, -3.0 the lead is 0.1
    // and not clear, but with allele 1 dropped it is 2.0 and clear. Ties keep the lower allele. An
    // empty row gives -1 with clear false, so callers may index by the result only when clear is
    // set.
    for (size_t k = 0; k < row.size() && k <= alts.size(); k++) {
        if (k > 0 && alts[k - 1].length == 0)
            continue;
        double v = row[k];
        if (best < 0 || v > b) {
            second = b;
            b = v;
            best = static_cast<int>(k);
        } else if (v > second) {
            second = v;
        }
    }
    clear = best >= 0 && b - second > kMinReadAdvantage;
    return best;
}

// True when an event allele e (against the event's reference of length le)
// and a record allele a (against the record's reference) describe the same
// change once the reference bases one of them carries at its end are
// trimmed.
bool allelesMatch(const char* e, int elen, const char* eref, int le, const char* a, int alen,
                  const char* aref, int la)
{
    // Both references must begin at the same position. Event CA>C and record CAT>CT match: both
    // shrink by 1, the shared C agrees, and the record's extra T equals its reference base after
    // CA.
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
    // Length 0 is how computeAlleleCounts marks an alternate that failed. The pushes append, so
    // the record should arrive with no alternates.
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
    // Alternate lengths 1, 0, 2 give kept 0, 1, -1, 2.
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
            // ac has to step once per genotype, dropped or not, to stay on the counts that belong
            // to gl[h].
            if (h > 0)
                ac.next();
            bool dropped = false;
            for (int k = 1; k < nalleles && !dropped; k++)
                dropped = kept[k] < 0 && ac.counts[k] > 0;
            if (!dropped) {
                int32_t pl = phredRound(g.gl[h]);
                pls.push_back(pl);
                sum += pl;
                // The strict comparison lets the earlier genotype win a tie; second then equals
                // best and GQ is 0. With a single genotype second stays INT32_MAX and GQ reaches
                // its cap of 99.
                if (pl < best) {
                    second = best;
                    best = pl;
                    called.assign(ac.counts.begin(), ac.counts.end());
                } else if (pl < second) {
                    second = pl;
                }
            }
        }
        const int64_t c = static_cast<int64_t>(pls.size());
        // Zero spread means the kept genotypes are equally likely. With none dropped, the sum
        // alone is tested, which fits likelihoods normalised to a best of 0. Otherwise the best
        // one may be gone, and kept values 10, 10, 10 give 30 - 3 * 10 = 0.
        const int64_t spread = static_cast<size_t>(c) < g.gl.size() ? sum - c * best : sum;
        const bool informative = spread != 0;
        if (informative && variant && (c < 101 || (g.ploidy == 2 && readData)))
            for (int32_t pl : pls)
                record.setFormatInt(name, "PL", static_cast<int>(static_cast<int64_t>(pl) - best));
        if (!informative && variant) {
            // The empty list also makes the depth pass skip this sample, and the GQ statistics
            // leave it out.
            g.gl.clear();
            setNoCall(record, name, g.ploidy);
            continue;
        }
        std::string gt;
        for (int k = 0; k < nalleles && k < static_cast<int>(called.size()); k++) {
            if (kept[k] < 0)
                continue;
            // Counts 1, 0, 1 with kept 0, -1, 1 build /0/1; the leading slash is skipped when GT
            // is written.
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
    // Sample standard deviation from running sums: GQs 20 and 40 give (2000 - 30 * 60) / 1 = 200,
    // so about 14.1.
    ctx.gqStdDev = gqCount > 1 ? std::sqrt((gqSquares - ctx.gqMean * gqSum) / (gqCount - 1)) : NAN;

    // Allele depths: one counter per allele, dropped ones included.
    std::vector<int> ad(nalleles);
    int firstBase[256];
    if (!ctx.readLikelihoods && ctx.pileup) {
        std::fill(firstBase, firstBase + 256, -1);
        // Maps an allele's first base to its number, for the branch with a pileup and no read
        // likelihoods. Where two alleles start alike, the later one holds the entry.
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
            // clips[i] and rows[i] must describe the same read.
            const size_t n = std::min(clips.size(), rows.size());
            if (g.ploidy != 2 && ctx.pileup) {
                for (size_t i = 0; i < n; i++) {
                    if (readSample(clips[i].read) != R)
                        continue;
                    // Outside ploidy 2, DP comes from the base at the site, whatever the
                    // likelihood row says, while AD needs a clear row.
                    if (isACGT(baseAt(clips[i].read, ctx.pos)))
                        dp++;
                    if (rows[i].empty() || std::isnan(rows[i][0]))
                        continue;
                    bool clear;
                    int b = bestAllele(rows[i], alts, clear);
                    if (clear)
                        ad[b]++;
                }
            } else {
                for (size_t i = 0; i < n; i++) {
                    if (readSample(clips[i].read) != R)
                        continue;
                    // A read without usable likelihoods counts towards DP when there is a pileup;
                    // without one, DP is just the sum of the AD counts.
                    if (rows[i].empty() || std::isnan(rows[i][0])) {
                        if (ctx.pileup)
                            dp++;
                        continue;
                    }
                    bool clear;
                    int b = bestAllele(rows[i], alts, clear);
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
                // Stopping here relies on the pileup being sorted by start position.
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
            // PGT has to be in the record before this function is called. This branch writes
            // neither AD nor DP.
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
        // Events must be sorted by start, or the break below would cut off matching ones.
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
        // Alternates of the event that the record lacks. For a record with T, an event T,G scores
        // 1 with slack 1 and loses to an event T with slack 0; on a full tie the earlier event
        // stays.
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
