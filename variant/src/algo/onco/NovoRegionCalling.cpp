// The small-variant detector's region caller: per event position two read
// classes (all reads, and with syn mode the low-mapping-quality ones too),
// the normal's genotype as the tumor's null model, a triallelic recount,
// and one record per passing alternate allele with its high-confidence
// depths, normal LOD at the tumor fraction and QUAL.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/AreaInfo.h"
#include "algo/onco/NovoRegion.h"
#include "algo/onco/TumorNormalPhaser.h"
#include "algo/vcall/PairHMM.h"
#include "base/log10_tables.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"

namespace {

using Engine = VIdevurizida::Engine;
// These two masks define the read classes: calcTNInfo fills V from kOverlap and W from kLowMq, and
// calcAltRefCnt fills HC and HCL the same way.
constexpr int kOverlap = VIdevurizida::CLIP_ALLELE_PASS_OVERLAP;
constexpr int kLowMq = VIdevurizida::CLIP_ALLELE_PASS_OVERLAP_LOWMQ;

} // namespace

// Margins of 2 and 3 give a = 0.01, b = 0.001 and q = 0.011 / 1.011, a QUAL of about 19.6. A
// margin of 0 without a normal gives q = 0.5 and a QUAL of about 3.
double novoCallQuality(double tlodMargin, double nlodMargin, bool paired)
{
    const double a = pow10_d(-tlodMargin);
    const double b = paired ? pow10_d(-nlodMargin) : 0.0;
    // A margin far below its threshold makes q 1 (no confidence), not NaN.
    if (std::isinf(a) || std::isinf(b))
        return 0.0;
    const double q = (a + b) / (1 + a + b);
    // When the powers underflow to 0 the logarithm would be infinite; 10 * tlodMargin is what the
    // formula tends to for a large margin without a normal.
    return q == 0 ? 10 * tlodMargin : -10 * std::log10(q);
}

namespace {

// Gives the denominator that calcTNInfo used for AF[j], so AFDP matches AF: count is nonzero only
// after a triallelic recount.
int depthOf(const TNInfo& info, size_t j)
{
    return info.count != 0 ? info.count : info.refCount[j] + info.altCount[j];
}

// A sample's fraction, its depth, high-confidence alt count and depth of
// one read class; the low-mapping-quality class writes three decimals.
void setClassValues(VCFRecord& rec, const std::string& sample, bool lowMq, double af, int afdp, int altHc, int dpHc)
{
    const char* name = sample.c_str();
    if (lowMq) {
        rec.setFormat(name, "AFLOWMQ", "%0.3f", af);
        rec.setFormatInt(name, "AFDPLOWMQ", afdp);
        rec.setFormatInt(name, "ALTHCLOWMQ", altHc);
        rec.setFormatInt(name, "DPHCLOWMQ", dpHc);
        return;
    }
    rec.setFormat(name, "AF", "%g", af);
    rec.setFormatInt(name, "AFDP", afdp);
    rec.setFormatInt(name, "ALTHC", altHc);
    rec.setFormatInt(name, "DPHC", dpHc);
}

// A depth of 0 yields a fraction of 0 instead of a division by zero.
double fraction(int alt, int depth)
{
    return depth < 1 ? 0.0 : static_cast<double>(alt) / depth;
}

} // namespace

// Each position goes through likelihoods, downsampling, read classes, statistics and allele
// selection before records are built. Phasing, finishing and emission wait until the whole region
// is done, because they work on the set of records. The clip status words are updated in place
// along the way.
void callNovoRegion(Engine& e, const NovoCallerSettings& settings, VIdevurizida::CalledRegion& region)
{
    std::vector<ReadClip>& clips = *region.clips;
    std::vector<int>& status = *region.clipStatus;
    std::vector<int>& mates = *region.mates;
    const std::vector<double>& hapRows = *region.likelihoods;
    const size_t H = region.haplotypes->size();
    const int F = region.debugFlags;
    const bool debug = (F & 0x100) != 0;
    const bool paired = e.normalIndex != -1;
    const bool syn = settings.synMode >= 1 && settings.synMode <= 4;
    const bool given = settings.given;
    const std::string& tumorName = e.algo.tumorSample;
    const std::string& normalName = e.algo.normalSample;

    e.eventBuffer.assign(Engine::eventBufferSize(region.calling, *region.events), 0);
    // The cursor and the carried flags below live outside the position loop, so what
    // computeAlleleLikelihoods leaves in them reaches the next position.
    size_t cursor = 0;
    std::vector<VCFRecord> records;
    std::vector<NovoCallSummary> summaries;
    std::vector<int> selected;
    std::unique_ptr<BuggyTNPhaser> phaser;
    if (e.phasing) {
        selectPhasingHaplotypes(clips.size(), H, hapRows.data(), selected, e.prune_factor);
        // The phaser is given the addresses of records and selected. Both are declared before it
        // and so outlive it, and selected must be filled first.
        phaser = std::make_unique<BuggyTNPhaser>(H, &records, &selected);
    }
    std::vector<char> carried(H, 0);

    // What the statistics see of each read.
    std::vector<int> sample(clips.size()), mapq(clips.size());
    for (size_t r = 0; r < clips.size(); r++) {
        sample[r] = readSampleNumber(clips[r].read);
        mapq[r] = clips[r].read->mapq;
    }
    NovoLocusReads reads;
    // The view holds pointers, not copies: status bits set later in the loop are seen by the
    // statistics without refreshing anything here.
    reads.status = &status;
    reads.sample = &sample;
    reads.mapq = &mapq;
    reads.tumorIndex = e.tumorIndex;
    reads.normalIndex = e.normalIndex;
    reads.debugFlags = F;
    reads.clips = &clips;

    Engine::LocusAlleles L;
    TNInfo V, W;
    AltRefCounts HC{}, HCL{};
    std::vector<const VCFCache::Event*> found;
    for (auto& [p, events] : *region.events) {
        // The calling range is half open: for 100 to 200, position 100 is called and position 200
        // is not.
        if (p < region.calling.start || p >= region.calling.end)
            continue;
        const bool covered = e.computeAlleleLikelihoods(p, clips, events, F, cursor, hapRows, status, carried, L);
        // In given-alleles mode a position is worked through even when the likelihood step reports
        // it as not covered.
        if (!covered && !given)
            continue;
        e.applyContaminationDownsampling(clips, L.texts, F, status);
        // Syn mode nests the classes: a read that passed downsampling joins the
        // low-mapping-quality class, and the main one too if its quality suffices. With
        // min_map_qual at 20, a read of quality 5 enters only the first. This has to follow
        // downsampling, which decides the bit tested here.
        if (syn) {
            for (size_t r = 0; r < clips.size(); r++)
                if (status[r] & VIdevurizida::CLIP_PASS_DOWNSAMPLE) {
                    status[r] |= kLowMq;
                    if (mapq[r] >= e.min_map_qual)
                        status[r] |= kOverlap;
                }
        } else if (settings.keepOverlap != 0) {
            for (int& s : status)
                if (s & VIdevurizida::CLIP_PASS_DOWNSAMPLE)
                    s |= kOverlap;
        } else {
            e.call_region_removeOverlap(p, clips, F, mates, status);
        }

        std::vector<AlleleSpan>& alts = e.locusAlts;
        const size_t A = alts.size(), C = A + 1;
        // The likelihood pointer and the allele count belong to the current position and must be
        // set again before any statistics run.
        reads.likelihoods = e.locusLikelihoods.data();
        reads.alleles = C;
        // Fills V and W together so that a recount never leaves the two classes counted in
        // different ways. W is read further down only in syn mode.
        auto computeInfo = [&](bool triallelic) {
            if (debug)
                fprintf(stderr, triallelic ? "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP at triallelic sites:\n"
                                           : "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
            calcTNInfo(reads, kOverlap, V, triallelic, settings.stats);
            if (debug)
                fprintf(stderr, triallelic
                                    ? "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ at triallelic sites:\n"
                                    : "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
            calcTNInfo(reads, kLowMq, W, triallelic, settings.stats);
        };
        computeInfo(false);

        // Without a normal the threshold is the lowest double, which makes nlodMargin a huge
        // finite number; novoCallQuality ignores it when paired is false.
        double theta = std::numeric_limits<double>::lowest();
        bool atRisk = false;
        if (paired) {
            atRisk = e.knownSiteFlags(p, F);
            // A position flagged by knownSiteFlags is judged against its own normal LOD threshold.
            theta = atRisk ? static_cast<double>(e.min_dbsnp_normal_lod) : e.min_normal_lod;
            if (debug)
                fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", theta);
        }

        // Candidates by V; a failing allele's length becomes 0, which takes
        // it out of the recount and of phasing.
        auto passes = [&](size_t j) {
            if (given)
                return true;
            // Both values are log10 odds, with opposite directions: tumor sums of -90 for the
            // alternate and -100 for the null model give a TLOD of 10, while the NLOD is positive
            // when the normal fits the reference better than a heterozygote.
            const double tlod = V.tumorGLs[j + 1] - V.tumorGLs[0];
            const double nlod = V.normalGLs[0] - V.normalGLs[j + 1];
            // These initial thresholds decide whether a record exists at all. The final ones,
            // min_tumor_lod and theta, only add filters to a record already made.
            return tlod >= static_cast<double>(e.min_init_tumor_lod) && (!paired || nlod >= e.min_init_normal_lod);
        };
        // Returns the number of alleles still in play. Since failed alleles are skipped on a
        // second run, the set can only shrink. lastPass stays 0 when nothing passes, and its value
        // goes only into the debug output.
        auto select = [&](int& lastPass) {
            int n = 0;
            lastPass = 0;
            for (size_t j = 0; j < A; j++) {
                if (alts[j].length == 0)
                    continue;
                if (passes(j)) {
                    n++;
                    lastPass = static_cast<int>(j);
                } else {
                    alts[j].length = 0;
                }
            }
            return n;
        };
        int callAlt = 0;
        int numPass = select(callAlt);
        if (debug)
            fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, callAlt);
        if (numPass == 0)
            continue;
        // Pairwise counting can credit one read to several alternates: likelihoods of -10 for the
        // reference and -2 and -6 for two alternates support both. The recount gives such a read
        // to one allele, so fractions and LODs change and the selection must be repeated.
        if (numPass > 1) {
            computeInfo(true);
            numPass = select(callAlt);
            if (debug)
                fprintf(stderr, "Recalc at triallelic sites, numPass %d call_alt_idx %d\n", numPass, callAlt);
            if (numPass == 0)
                continue;
        }
        // Taken from the second selection. If the recount leaves one allele, V and W keep their
        // recounted values, while calcAltRefCnt compares that allele with the reference alone.
        const bool triallelic = numPass > 1;

        if (debug) {
            fprintf(stderr, "recover filtered reads\n");
            for (size_t r = 0; r < clips.size(); r++)
                if ((status[r] & VIdevurizida::CLIP_COVERS_ALLELE) && !(status[r] & VIdevurizida::CLIP_PASS_BASE_FILTER))
                    printNovoRead(reads, "", r, false);
            fprintf(stderr, "annotation read likelihoods per allele\n");
            for (const bool tumorPass : {false, true})
                for (size_t r = 0; r < clips.size(); r++)
                    if ((status[r] & VIdevurizida::CLIP_FOR_ANNOTATION) && (sample[r] == e.tumorIndex) == tumorPass)
                        printNovoRead(reads, "", r, true);
        }

        const AlleleSpan locusRef{L.ref.bases, L.refLength};
        for (size_t j = 0; j < A; j++) {
            if (alts[j].length == 0)
                continue;
            // Two index bases run side by side: j for the alternates, AF and the counts, c for the
            // likelihood sums and L.haplotypes, where 0 is the reference.
            const size_t c = j + 1;
            if (debug)
                fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
            calcAltRefCnt(reads, kOverlap, static_cast<int>(j), HC, triallelic, settings.stats);
            if (syn) {
                if (debug)
                    fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
                // Only the normal side depends on the mask, so the tumor entries of HCL equal
                // those of HC.
                calcAltRefCnt(reads, kLowMq, static_cast<int>(j), HCL, triallelic, settings.stats);
            }
            // After a triallelic recount refCount is 0 throughout, so the test then asks for at
            // least one supporting tumor read.
            if (V.refCount[j] + V.altCount[j] == 0 && !given)
                continue;

            // The two vectors grow together and share their index, which finishNovoRegion relies
            // on. The references taken below are valid only until the next allele adds an element.
            records.emplace_back();
            summaries.emplace_back();
            VCFRecord& rec = records.back();
            NovoCallSummary& sum = summaries.back();
            const VIdevurizida::AlleleEvent& ev = *e.locusEvents[j];
            rec.contig = e.contigName();
            rec.position = static_cast<int32_t>(p);
            rec.ref = ev.ref;
            rec.refLength = ev.refLength;
            // The end is exclusive: a reference allele of length 3 at position 100 ends at 103.
            rec.end = rec.position + ev.refLength;
            rec.alts.push_back(AlleleSpan{ev.alt, ev.altLength - ev.flags});

            if (e.ann_entropy) {
                if (region.tumorArea)
                    rec.setFormat(tumorName.c_str(), "HENTROPY", "%0.3f", region.tumorArea->entropy);
                if (paired && region.normalArea)
                    rec.setFormat(normalName.c_str(), "HENTROPY", "%0.3f", region.normalArea->entropy);
            }

            sum.germlineAtRisk = atRisk;
            sum.tlod = V.tumorGLs[c] - V.tumorGLs[0];
            sum.tlodMargin = sum.tlod - static_cast<double>(e.min_tumor_lod);
            sum.nlod = V.normalGLs[0] - V.normalGLs[c];
            sum.nlodMargin = sum.nlod - theta;
            sum.nlodf = V.normalGLFs[0] - V.normalGLFs[c];
            // A weak normal LOD marks the record and keeps it; the phaser is told about this
            // filter further down.
            if (paired && sum.nlod < theta)
                sum.filters.insert("germline_risk");
            if (triallelic) {
                sum.filters.insert("triallelic_site");
                rec.filters.insert("triallelic_site");
            }
            // The genotypes are fixed, 0/1 here and 0/0 for the normal; the genotype that
            // calcTNInfo found shapes the null model but is not written.
            rec.setFormat(tumorName.c_str(), "GT", "0/1");
            rec.setInfoInt("HCNT", static_cast<int>(L.haplotypes[c].size()));
            rec.setInfoFloat("NLOD", sum.nlod);
            rec.setInfoFloat("NLODF", sum.nlodf);
            rec.setInfoFloat("TLOD", sum.tlod);
            if (syn) {
                sum.tlodLowMq = W.tumorGLs[c] - W.tumorGLs[0];
                sum.nlodLowMq = W.normalGLs[0] - W.normalGLs[c];
                sum.nlodfLowMq = W.normalGLFs[0] - W.normalGLFs[c];
                rec.setInfoFloat("TLODLOWMQ", sum.tlodLowMq);
                rec.setInfoFloat("NLODLOWMQ", sum.nlodLowMq);
                rec.setInfoFloat("NLODFLOWMQ", sum.nlodfLowMq);
            }

            sum.tumorAf = V.AF[j];
            sum.tumorAfdp = depthOf(V, j);
            sum.tumorAltHc = HC[0];
            // AFDP counts tumor reads of the class, while DPHC takes tumor reads whatever their
            // class, so DPHC can be the larger of the two.
            setClassValues(rec, tumorName, false, sum.tumorAf, sum.tumorAfdp, HC[0], HC[6]);
            if (syn) {
                sum.tumorAfLowMq = W.AF[j];
                sum.tumorAfdpLowMq = depthOf(W, j);
                sum.tumorAltHcLowMq = HCL[0];
                setClassValues(rec, tumorName, true, sum.tumorAfLowMq, sum.tumorAfdpLowMq, HCL[0], HCL[6]);
            }

            for (int& s : status) {
                // The annotation bit is worked out afresh for annotateSite. Of the reads covering
                // the allele, those that failed the base filter are kept, and those that passed it
                // must also have passed the haplotype-error test.
                s &= ~VIdevurizida::CLIP_FOR_ANNOTATION;
                const bool usable =
                    !(s & VIdevurizida::CLIP_PASS_BASE_FILTER) || (s & VIdevurizida::CLIP_PASS_HAP_ERROR);
                if ((s & VIdevurizida::CLIP_COVERS_ALLELE) && usable)
                    s |= VIdevurizida::CLIP_FOR_ANNOTATION;
            }

            sum.normalAltCount = HC[2];
            if (paired) {
                // The normal's fraction uses the informative reads, not the high-confidence ones
                // written as ALTHC and DPHC: 2 alt reads of 40 give 0.05.
                sum.normalAf = fraction(HC[2], HC[7]);
                sum.normalAfdp = HC[7];
                sum.normalAltHc = HC[4];
                rec.setFormat(normalName.c_str(), "GT", "0/0");
                setClassValues(rec, normalName, false, sum.normalAf, HC[7], HC[4], HC[8]);
                if (syn) {
                    sum.normalAfLowMq = fraction(HCL[2], HCL[7]);
                    sum.normalAfdpLowMq = HCL[7];
                    sum.normalAltHcLowMq = HCL[4];
                    setClassValues(rec, normalName, true, sum.normalAfLowMq, HCL[7], HCL[4], HCL[8]);
                }
            }

            // Has to run before the filters below, which need the normal's alt quality sum and the
            // repeat counts it returns.
            const TNAnnotationResults got = e.annotateSite(p, locusRef, alts, locusRef, &e.locusOrigins,
                                                           *region.reads, clips, e.locusLikelihoods, status,
                                                           static_cast<int>(j), rec);
            sum.normalAltQualSum = got.normalAltQualSum;
            sum.repeatUnitLength = got.repeatUnitLength;
            sum.repeatUnit = got.repeatUnit;
            sum.repeatCounts[0] = got.repeatCounts[0];
            sum.repeatCounts[1] = got.repeatCounts[1];

            if (sum.tlod < static_cast<double>(e.min_tumor_lod))
                sum.filters.insert("t_lod_fstar");
            if (sum.tumorAf < e.filter_t_alt_frac)
                sum.filters.insert("low_t_alt_frac");
            // With detect_pon set, the panel, normal-evidence and repeat filters are all left out;
            // the two tumor filters above still apply.
            if (!e.detect_pon) {
                for (auto& pon : e.ponCaches) {
                    found.clear();
                    pon->getEvents(p, p + 1, found);
                    // A copy: not every compiler lets a lambda take a structured binding.
                    const auto at = static_cast<int64_t>(p);
                    // Only an event starting exactly at p counts. Its alleles are not compared,
                    // and a single hit in one panel is enough.
                    if (std::any_of(found.begin(), found.end(),
                                    [at](const VCFCache::Event* x) { return x->start == at; })) {
                        sum.filters.insert("panel_of_normals");
                        break;
                    }
                }
                // Count or fraction alone is not enough: the alt reads in the normal must also
                // exceed the quality sum limit.
                if (paired &&
                    (sum.normalAltCount >= e.max_normal_alt_cnt || sum.normalAf >= e.max_normal_alt_frac) &&
                    sum.normalAltQualSum > e.max_normal_alt_qsum)
                    sum.filters.insert("alt_allele_in_normal");
                // Applies to repeat units of two bases or more when the first count is exactly one
                // above the second: 8 and 7 qualify, 7 and 8 do not.
                if (e.filterOn(VIdevurizida::kFilterStrContraction) && sum.repeatUnitLength >= 2 &&
                    sum.repeatCounts[0] - sum.repeatCounts[1] == 1)
                    sum.filters.insert("str_contraction");
            }
            e.setDbsnpId(p, rec, locusRef, alts[j]);
            rec.quality = novoCallQuality(sum.tlodMargin, sum.nlodMargin, paired);

            if (phaser)
                phaser->add(alts, L.haplotypes, sum.filters.count("germline_risk") != 0);
        }
    }

    // Phasing comes before finishing because the phaser works on the records vector, from which
    // finishNovoRegion may drop entries. The span is handed back even when the region produced no
    // record.
    if (phaser) {
        if (!records.empty()) {
            if (e.tumorIndex != -1)
                phaser->phase(tumorName);
            if (paired)
                phaser->phase(normalName);
        }
        region.phaseSpan = phaser->phasedSpan;
    }
    if (records.empty())
        return;
    NovoFinishSettings finishing;
    finishing.synMode = settings.synMode;
    finishing.given = given;
    finishing.paired = paired;
    finishing.thresholds = settings.thresholds;
    // Emission must follow this call, which sets FILTER and the values that depend on the
    // neighbouring records.
    finishNovoRegion(records, summaries, finishing);
    for (VCFRecord& rec : records)
        e.emitVariant(rec, e.refWindowStart, e.refWindowEnd, e.refWindow);
}
