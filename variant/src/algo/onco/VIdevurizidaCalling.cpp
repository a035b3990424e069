// The tumor-normal region caller: per event position the tumor and normal
// log-odds of each alternate allele, the allele called, its record with
// INFO, FORMAT and filters; at the region's end the event counts and
// distances, the region-level filters, phasing and emission in order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/BuggyPhaser.h"
#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/onco/VIdevurizidaAnnotators.h"
#include "algo/onco/contamination_downsample.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/PairHMM.h"
#include "base/log10_tables.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"

namespace {

// One tolerance serves all the informativeAllele calls below, so the tumor, strand and normal
// counts treat near ties alike.
constexpr double kTieTolerance = 1e-6;

// What the region's end needs of a record besides the record.
struct CallSummary {
    double tumorFraction = 0;
    int normalAltCount = 0;
    double normalFraction = 0;
    int normalAltQualSum = 0;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int repeatCounts[2] = {0, 0};
    // Minus one marks an end that was not measured; clusteredEnd refuses negative values, so the
    // defaults cannot raise a filter.
    double positionMedian[2] = {-1, -1}; // left, right
    double positionMad[2] = {-1, -1};
};

// A null list counts as having no such annotator. The answer decides whether callRegion copies the
// position medians and MADs; without them the defaults stay and clustered_read_position cannot be
// set.
bool hasPositionAnnotator(const std::vector<std::unique_ptr<Annotator>>* annotators)
{
    if (annotators)
        for (const auto& a : *annotators)
            if (dynamic_cast<const videvurizida::PositionInReadAnnotator*>(a.get()))
                return true;
    return false;
}

// Whether the offsets of one read end (median, MAD) lie within the limits.
bool clusteredEnd(double median, double mad, double maxMedian, double maxMad)
{
    // Both limits are inclusive, and a negative median or MAD means no measurement and fails the
    // test.
    return median >= 0 && median <= maxMedian && mad >= 0 && mad <= maxMad;
}

} // namespace

// Works in two stages. The loop over event positions makes at most one record per site and keeps
// in a CallSummary what later filters need, because members such as locusAlts and locusLikelihoods
// describe one site at a time. Event counts, distances and phasing depend on all the records, so
// nothing is emitted until the loop has ended. clipStatus and mates are indexed in step with
// clips.
void VIdevurizida::Engine::callRegion(CalledRegion& region)
{
    std::vector<ReadClip>& clips = *region.clips;
    std::vector<int>& status = *region.clipStatus;
    std::vector<int>& mates = *region.mates;
    const std::vector<double>& hapRows = *region.likelihoods;
    const size_t H = region.haplotypes->size();
    const int F = region.debugFlags;
    const bool paired = normalIndex != -1;
    const bool strandBias = filterOn(kFilterStrandBias);
    const double log10Half = std::log10(0.5);
    auto isTumor = [&](size_t j) { return readSampleNumber(clips[j].read) == tumorIndex; };
    const std::string& tumorName = algo.tumorSample;
    const std::string& normalName = algo.normalSample;

    eventBuffer.assign(eventBufferSize(region.calling, *region.events), 0);
    size_t cursor = 0;
    std::vector<VCFRecord> records;
    // Runs parallel to records: entry i of one belongs to entry i of the other, so the two must
    // grow together.
    std::vector<CallSummary> summaries;
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing)
        phaser = makeRegionPhaser(*region.haplotypes, &records);
    // One flag per haplotype, set up before the loop and handed to computeAlleleLikelihoods at
    // each site.
    std::vector<char> carried(H, 0);
    const bool positionStats = hasPositionAnnotator(annotators);

    LocusAlleles L;
    std::vector<int> n, m;
    std::vector<double> f, T, N;
    std::vector<const VCFCache::Event*> found;
    for (auto& [p, events] : *region.events) {
        // The calling range is half-open, so an event at its end is left out.
        if (p < region.calling.start || p >= region.calling.end)
            continue;
        // The order matters: downsampling needs the allele texts in L, and both it and the overlap
        // step work on the status words that counted() tests. All three must be done before the
        // first count.
        computeAlleleLikelihoods(p, clips, events, F, cursor, hapRows, status, carried, L);
        applyContaminationDownsampling(clips, L.texts, F, status);
        call_region_removeOverlap(p, clips, F, mates, status);
        const size_t A = locusAlts.size(), C = A + 1;
        // The likelihoods lie flat, one row of C values per clip with the reference in column 0.
        // With two alternates C is 3, and clip 3 starts at element 9.
        auto row = [&](size_t j) { return locusLikelihoods.data() + j * C; };
        auto counted = [&](size_t j) { return (status[j] & CLIP_ALLELE_PASS_OVERLAP) != 0; };

        // Tumor reads vote for the allele they clearly favour; a negative answer means no clear
        // favourite and adds to no count.
        n.assign(C, 0);
        for (size_t j = 0; j < clips.size(); j++)
            if (counted(j) && isTumor(j) && clips[j].read->mapq != 0) {
                const int b = informativeAllele(row(j), C, kTieTolerance);
                if (b >= 0)
                    n[static_cast<size_t>(b)]++;
            }
        // Each alternate is weighed against the reference alone. Counts of 90, 10 and 5 give
        // 10/100 = 0.1 and 5/95 = 0.053. With neither reference nor alternate reads the fraction
        // stays 0, which also avoids a division by zero.
        f.assign(C, 0.0);
        for (size_t a = 1; a < C; a++)
            if (n[0] + n[a] > 0)
                f[a] = static_cast<double>(n[a]) / (n[0] + n[a]);

        T.assign(C, 0.0);
        N.assign(C, 0.0);
        for (size_t j = 0; j < clips.size(); j++) {
            if (!counted(j))
                continue;
            const double* r = row(j);
            if (isTumor(j)) {
                T[0] += r[0];
                // Each read is scored as a mixture holding the alternate at fraction f. With f =
                // 0.1, r[a] = -1 and r[0] = -4 the term is log10(0.01 + 0.00009), about -2.0, a
                // gain of 2 over the reference. At f = 0 or 1 one logarithm is minus infinity,
                // which log10_add has to accept.
                for (size_t a = 1; a < C; a++)
                    T[a] += log10_add(std::log10(f[a]) + r[a], std::log10(1 - f[a]) + r[0]);
                continue;
            }
            // A read whose later mate passed the base filter is as well
            // mapped as that mate.
            int mq = clips[j].read->mapq;
            const int mate = mates[j];
            if (mate > static_cast<int>(j) && (status[static_cast<size_t>(mate)] & CLIP_PASS_BASE_FILTER))
                mq = clips[static_cast<size_t>(mate)].read->mapq;
            if (mq == 0)
                continue;
            N[0] += r[0];
            // The normal is tested against a heterozygous site, half of each allele. A read with
            // r[0] = -1 and r[a] = -4 adds -1 to N[0] and about -1.3 to N[a], so each clear
            // reference read raises N[0] - N[a] by about 0.3.
            for (size_t a = 1; a < C; a++)
                N[a] += log10_add(r[a], r[0]) + log10Half;
        }
        if (F & 0x100) {
            fprintf(stderr, "Calculated allelic fraction :");
            for (size_t a = 1; a < C; a++)
                fprintf(stderr, "\t%.6f", f[a]);
            fprintf(stderr, "\nCalculated tumorGLs :");
            for (double v : T)
                fprintf(stderr, "\t%.6f", v);
            fprintf(stderr, "\nCalculated normalGLs :");
            for (double v : N)
                fprintf(stderr, "\t%.6f", v);
            fputc('\n', stderr);
        }

        // Without a normal sample the threshold stays at the lowest double. With one, a site with
        // known-site flags uses its own limit.
        double theta = std::numeric_limits<double>::lowest();
        if (paired) {
            theta = knownSiteFlags(p, F) ? static_cast<double>(min_dbsnp_normal_lod) : min_normal_lod;
            if (F & 0x100)
                fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", theta);
        }

        int numPass = 0;
        size_t c = 0;
        // An alternate must pass the initial tumor limit and, with a normal, the initial normal
        // limit. The best tumor log-odds wins, and on a tie the earlier allele stays. Here c = 0
        // means none yet, as column 0 is the reference. The negated comparisons also reject NaN.
        for (size_t a = 1; a < C; a++) {
            const double tlod = T[a] - T[0], nlod = N[0] - N[a];
            if (!(tlod >= static_cast<double>(min_init_tumor_lod)) || (paired && !(nlod >= min_init_normal_lod)))
                continue;
            numPass++;
            if (c == 0 || tlod > T[c] - T[0])
                c = a;
        }
        if (F & 0x100)
            fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, static_cast<int>(c) - 1);
        // Leaving before anything is appended keeps records, summaries and the phaser in step.
        if (numPass == 0)
            continue;

        const double tlod = T[c] - T[0];
        const double nlod = paired ? N[0] - N[c] : 0.0;
        records.emplace_back();
        summaries.emplace_back();
        // These references hold until the next emplace_back, so they must not be kept beyond this
        // pass of the loop.
        VCFRecord& rec = records.back();
        CallSummary& sum = summaries.back();
        // Events and alternates count from 0 without the reference, so column c is entry c - 1.
        const AlleleEvent& ev = *locusEvents[c - 1];
        const int t = ev.flags;
        rec.contig = contigName();
        rec.position = static_cast<int32_t>(p);
        rec.ref = ev.ref;
        rec.refLength = ev.refLength;
        rec.end = rec.position + ev.refLength;
        rec.alts.push_back(AlleleSpan{ev.alt, ev.altLength - t});
        // The allele has passed the initial normal limit but falls short of the stricter one for
        // this site; equality is enough to avoid the filter.
        if (paired && theta > nlod)
            rec.filters.insert("germline_risk");
        if (numPass > 1)
            rec.filters.insert("triallelic_site");
        rec.setInfoInt("HCNT", static_cast<int>(L.haplotypes[c].size()));
        if (paired)
            rec.setInfoFloat("NLOD", nlod);
        rec.setInfoFloat("TLOD", tlod);

        // Splits the tumor evidence by strand, where flag bit 0x10 marks a reverse read. The first
        // pass gets each strand's own allele fraction, and the second sums the log-odds with it,
        // so the fractions must be complete before the sums begin. A strand without called-allele
        // reads has fraction 0 and gains nothing from any read.
        if (numPass == 1 && strandBias) {
            int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
            for (size_t j = 0; j < clips.size(); j++) {
                if (!counted(j) || !isTumor(j) || clips[j].read->mapq == 0)
                    continue;
                const int s = (clips[j].read->flag & 0x10) ? 1 : 0;
                // Depth is counted before the informative test, so reads without a clear allele
                // still add to the strand's power.
                depth[s]++;
                const int b = informativeAllele(row(j), C, kTieTolerance);
                if (b == 0)
                    refCount[s]++;
                else if (b == static_cast<int>(c))
                    altCount[s]++;
            }
            double af[2], lod[2] = {0, 0}, power[2];
            for (int s = 0; s < 2; s++)
                af[s] = refCount[s] + altCount[s] > 0 ? static_cast<double>(altCount[s]) / (refCount[s] + altCount[s])
                                                      : 0.0;
            for (size_t j = 0; j < clips.size(); j++) {
                if (!counted(j) || !isTumor(j))
                    continue;
                const int s = (clips[j].read->flag & 0x10) ? 1 : 0;
                const double* r = row(j);
                lod[s] += log10_add(r[c] + std::log10(af[s]), r[0] + std::log10(1 - af[s])) - r[0];
            }
            // Power is taken at the fraction of the whole site, not the strand's own, which would
            // be 0 on just the strand that lacks the allele.
            for (int s = 0; s < 2; s++)
                power[s] = algo.strandBiasPower.power(depth[s], f[c]);
            if (F != 0) {
                for (int s = 0; s < 2; s++) {
                    fprintf(stderr, s ? "tumorLOD_REV depth=%d\n" : "tumorLOD_FWD depth=%d\n", depth[s]);
                    fprintf(stderr, "ref_cnt=%d alt_cnt=%d af=%f\n", refCount[s], altCount[s], af[s]);
                }
                fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", f[c], power[0], power[1]);
            }
            rec.setInfoFloat("TLOD_FWD", lod[0]);
            rec.setInfoFloat("TLOD_REV", lod[1]);
            rec.setInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
            rec.setInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
            const double minPower = min_strand_bias_power, minLod = min_strand_bias_lod;
            // Weak evidence counts against the call only on a strand with enough power to have
            // shown the allele; a thinly covered strand does not raise the filter.
            if ((power[0] > minPower && lod[0] < minLod) || (power[1] > minPower && lod[1] < minLod))
                rec.filters.insert("strand_artifact");
        }

        // Marks the reads for annotation, so it must come before annotateSite receives the status
        // words. A read that failed the base filter still qualifies; one that passed it must also
        // have passed the haplotype error test. The overlap is half-open: at p = 100 with one
        // reference base, a read starting at 100 qualifies and one ending at 100 does not.
        const uint32_t locusEnd = p + static_cast<uint32_t>(L.refLength);
        for (size_t j = 0; j < clips.size(); j++) {
            const int st = status[j];
            const bool usable = !(st & CLIP_PASS_BASE_FILTER) || (st & CLIP_PASS_HAP_ERROR);
            const Read* r = clips[j].read;
            if ((st & CLIP_COVERS_ALLELE) && usable && r->end > p && r->pos < locusEnd)
                status[j] |= CLIP_FOR_ANNOTATION;
        }
        if (F & 0x100) {
            fprintf(stderr, "annotation read likelihoods per allele\n");
            for (const bool tumorPass : {true, false})
                for (size_t j = 0; j < clips.size(); j++) {
                    if (!(status[j] & CLIP_FOR_ANNOTATION) || isTumor(j) != tumorPass)
                        continue;
                    printClipLine("ANN ", static_cast<int>(j), clips[j]);
                    for (size_t a = 0; a < C; a++)
                        fprintf(stderr, "\t%f", row(j)[a]);
                    fputc('\n', stderr);
                }
        }

        // The genotypes are fixed texts, 0/1 for the tumor and 0/0 for the normal, not derived
        // from the likelihoods.
        rec.setFormat(tumorName.c_str(), "GT", "0/1");
        rec.setFormat(tumorName.c_str(), "AF", "%0.3f", f[c]);
        sum.tumorFraction = f[c];
        if (paired) {
            // Normal reads are counted as the tumor's were, but without the test on mapping
            // quality.
            m.assign(C, 0);
            for (size_t j = 0; j < clips.size(); j++) {
                if (!counted(j) || isTumor(j))
                    continue;
                const int b = informativeAllele(row(j), C, kTieTolerance);
                if (b < 0)
                    continue;
                m[static_cast<size_t>(b)]++;
                if ((F & 0x100) && b == static_cast<int>(c)) {
                    printClipLine("normalAlt ", static_cast<int>(j), clips[j]);
                    for (size_t a = 0; a < C; a++)
                        fprintf(stderr, "\t%f", row(j)[a]);
                    fputc('\n', stderr);
                }
            }
            rec.setFormat(normalName.c_str(), "GT", "0/0");
            // With no informative read for either allele the AF field is not written, and
            // normalFraction keeps its 0.
            if (m[0] + m[c] > 0) {
                sum.normalFraction = static_cast<double>(m[c]) / (m[0] + m[c]);
                rec.setFormat(normalName.c_str(), "AF", "%0.3f", sum.normalFraction);
            }
            if (F & 0x100)
                fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", m[0], m[c], sum.normalFraction);
        }

        const AlleleSpan locusRef{L.ref.bases, L.refLength};
        // The called alternate is passed as a zero-based index, hence c - 1. The returned values
        // are copied to the summary because the filters below and those at the region's end read
        // them.
        const TNAnnotationResults got =
            annotateSite(p, locusRef, locusAlts, locusRef, &locusOrigins, *region.reads, clips, locusLikelihoods,
                         status, static_cast<int>(c) - 1, rec);
        sum.normalAltCount = got.normalAltCount;
        sum.normalAltQualSum = got.normalAltQualSum;
        sum.repeatUnitLength = got.repeatUnitLength;
        sum.repeatUnit = got.repeatUnit;
        sum.repeatCounts[0] = got.repeatCounts[0];
        sum.repeatCounts[1] = got.repeatCounts[1];
        if (positionStats)
            for (int s = 0; s < 2; s++) {
                sum.positionMedian[s] = got.positionMedian[s];
                sum.positionMad[s] = got.positionMad[s];
            }

        // This limit is separate from the initial one: an allele that passed that one but not this
        // still gets a record, carrying the filter.
        if (tlod < static_cast<double>(min_tumor_lod))
            rec.filters.insert("t_lod_fstar");
        if (f[c] < filter_t_alt_frac)
            rec.filters.insert("low_t_alt_frac");
        // The filters in this block are skipped when detect_pon is set, as are the event-based
        // ones at the region's end.
        if (!detect_pon) {
            for (auto& pon : ponCaches) {
                found.clear();
                pon->getEvents(p, p + 1, found);
                // A copy: not every compiler lets a lambda take a structured binding.
                const auto at = static_cast<int64_t>(p);
                // Only an event that starts exactly at p counts, and its alleles are not compared.
                // One hit in any panel is enough.
                if (std::any_of(found.begin(), found.end(), [at](const VCFCache::Event* e) { return e->start == at; })) {
                    rec.filters.insert("panel_of_normals");
                    break;
                }
            }
            // The quality sum must exceed its limit in addition to either the count or the
            // fraction; values equal to a limit are tolerated.
            if ((sum.normalAltCount > max_normal_alt_cnt || sum.normalFraction > max_normal_alt_frac) &&
                sum.normalAltQualSum > max_normal_alt_qsum)
                rec.filters.insert("alt_allele_in_normal");
            // Needs a repeat unit of two bases or more and a difference of exactly one: counts of
            // 8 and 7 raise the filter, 8 and 6 do not.
            if (filterOn(kFilterStrContraction) && sum.repeatUnitLength >= 2 &&
                sum.repeatCounts[0] - sum.repeatCounts[1] == 1)
                rec.filters.insert("str_contraction");
            // Despite their names the two min_pir values act as upper limits here. One read end
            // meeting both is enough.
            if (filterOn(kFilterClusteredReadPosition) &&
                (clusteredEnd(sum.positionMedian[0], sum.positionMad[0], min_pir_median, min_pir_mad) ||
                 clusteredEnd(sum.positionMedian[1], sum.positionMad[1], min_pir_median, min_pir_mad)))
                rec.filters.insert("clustered_read_position");
        }
        setDbsnpId(p, rec, locusRef, locusAlts[c - 1]);

        // The alternates not called are emptied rather than erased, so the remaining entry keeps
        // its place in the list. This spoils locusAlts for the site and therefore comes last.
        if (phaser) {
            for (size_t a = 0; a < A; a++)
                if (a != c - 1)
                    locusAlts[a].length = 0;
            phaser->add(locusAlts, L.haplotypes);
        }
    }

    if (records.empty())
        return;
    // Phasing waits until all sites have been added and runs before emission, once for each sample
    // present.
    if (phaser) {
        if (tumorIndex != -1)
            phaser->phase(tumorName);
        if (normalIndex != -1)
            phaser->phase(normalName);
        region.phaseSpan += phaser->phasedSpan;
    }
    const size_t k = records.size();
    int minEd = 0, maxEd = 0;
    // Distances are taken from the first record, not between neighbours: positions 100, 110 and
    // 150 give a minimum of 10 and a maximum of 50. A lone record keeps zeros, and a dot is
    // written for it instead.
    for (size_t i = 1; i < k; i++) {
        const int d = records[i].position - records[0].position;
        minEd = i == 1 ? d : std::min(minEd, d);
        maxEd = i == 1 ? d : std::max(maxEd, d);
    }
    // Two records 2 bases apart are not clustered; 3 apart they are.
    const bool clustered = k > 1 && maxEd > 2;
    for (size_t i = 0; i < k; i++) {
        VCFRecord& rec = records[i];
        rec.setInfoInt("ECNT", static_cast<int>(k));
        if (k >= 2) {
            rec.setInfoInt("MIN_ED", minEd);
            rec.setInfoInt("MAX_ED", maxEd);
        } else {
            rec.setInfo("MIN_ED", ".");
            rec.setInfo("MAX_ED", ".");
        }
        if (!detect_pon) {
            // At most one of these two filters is set. Called-allele reads in the normal give the
            // first when the region has two records or more; without such reads the second needs
            // at least three.
            if (!rec.filters.count("alt_allele_in_normal") && k >= 2) {
                if (summaries[i].normalAltCount > 0)
                    rec.filters.insert("multi_event_alt_allele_in_normal");
                else if (k >= 3)
                    rec.filters.insert("homologous_mapping_event");
            }
            if (clustered)
                rec.filters.insert("clustered_events");
        }
        // PASS stands for an empty filter set, so this must follow the last filter.
        if (rec.filters.empty())
            rec.filters.insert("PASS");
        emitVariant(rec, refWindowStart, refWindowEnd, refWindow);
    }
}
