// Somatic calls of a scored region: per event position the tumor's log odds
// of each alternate allele, the normal's germline and artifact log odds,
// the alleles that pass, and the record with their fractions and
// population frequencies; the region's records are phased and emitted in
// position order.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/annotator/site_evidence.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/VIdevurizida2.h"
#include "algo/onco/VIdevurizida2Annotators.h"
#include "algo/onco/tumor_normal.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/Read.h"
#include "readdata/VCFCache.h"

namespace {

// This is log10 of one half, the weight of each allele in the half-and-half mix that callRegion
// holds against the reference.
constexpr double kLog10Half = -0.3010299956639812;

std::string decodeAllele(const std::string& a)
{
    if (a.size() > 2 && a.front() == '<' && a.back() == '>')
        return std::string(lookupSymbolicAllele(a.c_str(), a.size()));
    return a;
}

// Whether a germline REF/ALT pair names the site's REF/ALT: equal, or the
// same once the longer REF's extra tail is taken off both.
bool sameVariant(const std::string& r1, const std::string& a1, const std::string& r2, const std::string& a2)
{
    if (r1.size() == r2.size())
        return r1 == r2 && a1 == a2;
    const bool firstShorter = r1.size() < r2.size();
    const std::string& rs = firstShorter ? r1 : r2;
    const std::string& as = firstShorter ? a1 : a2;
    const std::string& rl = firstShorter ? r2 : r1;
    const std::string& al = firstShorter ? a2 : a1;
    // The sizes are unsigned, so a shorter al would wrap in the subtraction; the second test turns
    // that case away.
    if (rl.size() - rs.size() != al.size() - as.size() || al.size() < as.size())
        return false;
    // REF ACGT with ALT AT names the same variant as REF ACG with ALT A: the extra T is the tail
    // of both longer strings and the rest is equal.
    return rl.compare(0, rs.size(), rs) == 0 && al.compare(0, as.size(), as) == 0 &&
           rl.compare(rs.size(), std::string::npos, al, as.size(), std::string::npos) == 0;
}

} // namespace

void VIdevurizida2::Engine::callRegion(ScoredRegion& region)
{
    const std::vector<ReadClip>& clips = *region.clips;
    std::vector<int>& clipstatus = *region.clipstatus;
    const std::vector<double>& matrix = *region.matrix;
    const size_t nHap = region.haplotypes->size();
    const int level = region.debugLevel;
    const bool paired = algo.normalIndex != -1;
    auto isTumor = [&](size_t c) { return readSampleNumber(clips[c].read) == algo.tumorIndex; };

    std::vector<Fragment> fragments;
    std::vector<double> sums;
    // Unless mates count as independent, reads are grouped into fragments once, and
    // computeAlleleLikelihoods then gets them for each position below.
    if (!independent_mates)
        buildFragments(clips, matrix, nHap, fragments, sums);
    if (level & 0x100) {
        int tumorReads = 0, normalReads = 0;
        for (size_t c = 0; c < clips.size(); c++)
            if ((clipstatus[c] & 3) == 3)
                (isTumor(c) ? tumorReads : normalReads)++;
        fprintf(stderr, "Total tumor reads: %d, normal reads: %d\n", tumorReads, normalReads);
    }
    resetAlleleScratch(alleleScratchNeed(*region.events));

    // Records wait here until the region is done, because ECNT needs their total and phasing runs
    // after the last position. The phaser gets the vector's address, so this very vector must stay
    // in place while it is in use.
    std::vector<VCFRecord> pending;
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing)
        phaser = makeRegionPhaser(*region.haplotypes, &pending);

    const std::string tumorName = algo.tumorSample;
    const std::string normalName = algo.normalSample.empty() ? "NORMAL" : algo.normalSample;
    std::vector<double> rows, linear, tlod, nlod, nalod, alpha, prior;
    std::vector<const VCFCache::Event*> found;
    std::vector<VCFRecord::Allele> siteAlleles;
    for (const auto& [p, events] : *region.events) {
        // Positions outside the half-open calling span give no record, even when the haplotypes
        // carry events there.
        if (p < region.calling.start || p >= region.calling.end)
            continue;
        // Without a given map g is a default-made iterator. It must not be compared, so
        // region.given is tested first in the next statement.
        const auto g = region.given ? region.given->find(p) : GivenAlleleMap::const_iterator();
        const auto* givenHere = region.given && g != region.given->end() ? &g->second : nullptr;
        computeAlleleLikelihoods(p, clips, matrix.data(), nHap, events, givenHere, level,
                                 independent_mates ? nullptr : &fragments, clipstatus);
        LocusAlleles& L = locus;
        const size_t nAlt = L.alleles.size(), C = L.columns();
        // A zero length marks an allele that is not reported, so a lone one leaves nothing to
        // call.
        if (nAlt == 0 || (nAlt == 1 && L.alleles[0].length == 0))
            continue;
        downsampleForContamination(clips, clipstatus, level);
        // S has one row of C values per clip, reference first, in either case. It is a reference,
        // so later writes to readRows show through it when there are no fragment rows.
        const std::vector<double>& S = L.fragmentRows.empty() ? L.readRows : L.fragmentRows;

        // The usable rows of one sample.
        auto sampleRows = [&](bool tumor, std::vector<double>& out) {
            // Rows with a NaN first cell are left out. out is cleared first, so rows can serve the
            // tumor and then the normal; tlod has to be computed before the second use.
            out.clear();
            for (size_t c = 0; c < clips.size(); c++)
                if (isTumor(c) == tumor && !std::isnan(S[c * C]))
                    out.insert(out.end(), S.begin() + static_cast<ptrdiff_t>(c * C),
                               S.begin() + static_cast<ptrdiff_t>((c + 1) * C));
            return out.size() / C;
        };
        const size_t nT = sampleRows(true, rows);
        SomaticLikelihoodModel::log10OddsPerAllele(nT, C, rows, tlod);
        nlod.assign(nAlt, 0.0);
        nalod.assign(nAlt, 0.0);
        if (paired) {
            const size_t nN = sampleRows(false, rows);
            double s0 = 0;
            std::vector<double> sa(nAlt, 0.0);
            // nlod compares the reference alone with an equal mix of reference and alternate. A
            // read with log10 values 0 and -3 gives log10(1.001) - 0.301, about -0.3006, for the
            // mix, so it adds about 0.30 to nlod; ten such reads give about 3.0.
            for (size_t r = 0; r < nN; r++) {
                const double* row = rows.data() + r * C;
                s0 += row[0];
                for (size_t a = 0; a < nAlt; a++)
                    sa[a] += log10_add(row[a + 1], row[0]) + kLog10Half;
            }
            SomaticLikelihoodModel::log10OddsPerAllele(nN, C, rows, nalod);
            for (size_t a = 0; a < nAlt; a++) {
                nlod[a] = s0 - sa[a];
                // The sign is turned so that evidence for the allele in the normal makes NALOD
                // negative. The debug print turns it back.
                nalod[a] = -nalod[a];
            }
        }
        if (level & 0x100) {
            auto print = [&](const char* what, const std::vector<double>& v, double sign) {
                fprintf(stderr, "%s", what);
                for (size_t a = 0; a < nAlt; a++)
                    if (L.alleles[a].length > 0)
                        fprintf(stderr, "\t%.2f", sign * v[a]);
                fprintf(stderr, "\n");
            };
            print("Calculated tumor LOD :", tlod, 1);
            if (paired) {
                print("Calculated normal LOD :", nlod, 1);
                print("Calculated normal artifact LOD :", nalod, -1);
            }
        }

        // One allele that is somatic by both samples opens the site; then
        // every allele with tumor evidence (or given) is reported.
        if (paired && !call_germline_sites) {
            // The gate is skipped without a normal, where nlod holds zeros, and when germline
            // sites are wanted. A forced allele opens the site whatever its scores.
            bool opens = false;
            for (size_t a = 0; a < nAlt; a++)
                opens = opens || (L.alleles[a].length > 0 &&
                                  (L.forced[a] || (nlod[a] >= double(min_normal_lod) && tlod[a] >= min_tumor_lod)));
            if (!opens)
                continue;
        }
        // A rejected allele gets length 0 and stays in the list, so that index a keeps pointing to
        // column a + 1 of the rows and to its scores.
        size_t kept = 0;
        for (size_t a = 0; a < nAlt; a++) {
            if (L.alleles[a].length > 0 && (L.forced[a] || tlod[a] >= min_tumor_lod))
                kept++;
            else
                L.alleles[a].length = 0;
        }
        if (kept == 0)
            continue;

        // Alleles are padded with reference bases up to the longest REF of the site. If the
        // deletion ACG to A was dropped and an SNV remains as TCG with 2 appended bases, pad is
        // min(2, 2) = 2 and the record becomes A to T. The start at maxRefLen - 1 leaves REF at
        // least one base.
        int pad = L.maxRefLen - 1;
        for (const SiteAllele& a : L.alleles)
            if (a.length > 0)
                pad = std::min(pad, a.appended);
        for (SiteAllele& a : L.alleles)
            if (a.length > 0) {
                a.length -= pad;
                a.appended = 0;
            }
        const int refLength = L.maxRefLen - pad;

        pending.emplace_back();
        VCFRecord& rec = pending.back();
        rec.contig = contigName();
        rec.position = static_cast<int32_t>(p);
        // ref points into refWindow instead of owning its bases, so the window has to stay
        // unchanged until the records are emitted.
        rec.ref = refWindow.data() + (p - refWindowStart);
        rec.refLength = refLength;
        rec.end = rec.position + refLength;
        // keptIndex leads from the record's alternates back to the site alleles: with allele 1 of
        // 0, 1, 2 dropped it holds 0 and 2, and perAllele prints v[0] and v[2].
        std::vector<size_t> keptIndex;
        for (size_t a = 0; a < nAlt; a++)
            if (L.alleles[a].length > 0) {
                rec.alts.push_back(VCFRecord::Allele{L.alleles[a].bases, L.alleles[a].length});
                keptIndex.push_back(a);
            }
        auto perAllele = [&](const std::vector<double>& v) {
            std::string s;
            char num[32];
            for (size_t a : keptIndex) {
                snprintf(num, sizeof num, "%.3g", v[a]);
                s += (s.empty() ? "" : ",") + std::string(num);
            }
            return s;
        };
        rec.setInfo("TLOD", "%s", perAllele(tlod).c_str());
        if (paired) {
            rec.setInfo("NLOD", "%s", perAllele(nlod).c_str());
            rec.setInfo("NALOD", "%s", perAllele(nalod).c_str());
        }
        // The tumor genotype lists the reference and each reported alternate; two of them give
        // 0/1/2.
        std::string gt = "0";
        for (size_t k = 1; k <= kept; k++)
            gt += "/" + std::to_string(k);
        rec.setFormat(tumorName.c_str(), "GT", "%s", gt.c_str());
        // Tumor-only: the default normal name may be the tumor's own column.
        if (paired)
            rec.setFormat(normalName.c_str(), "GT", "0/0");

        // Allele fractions of the kept alleles.
        for (const bool tumor : {true, false}) {
            if (!tumor && !paired)
                break;
            // The fractions use rows cut down to the reference and the kept alleles, in linear
            // scale; the dropped columns are left out, so the width is kept + 1 and not C.
            linear.clear();
            for (size_t c = 0; c < clips.size(); c++) {
                const double* row = S.data() + c * C;
                if (isTumor(c) != tumor || std::isnan(row[0]))
                    continue;
                linear.push_back(pow10_d(row[0]));
                for (size_t a : keptIndex)
                    linear.push_back(pow10_d(row[a + 1]));
            }
            prior.assign(kept + 1, 1.0);
            SomaticLikelihoodModel::getAlleleFractionsPosterior(linear.size() / (kept + 1), kept + 1, linear, prior,
                                                               alpha);
            double sum = 0;
            for (double x : alpha)
                sum += x;
            if (!(sum > 0))
                continue;
            std::string af;
            char num[32];
            for (size_t j = 1; j <= kept; j++) {
                // The reference takes part in the sum but is not written: alpha of 9 and 3 gives 3
                // / 12 = 0.25.
                snprintf(num, sizeof num, "%.3g", alpha[j] / sum);
                af += (af.empty() ? "" : ",") + std::string(num);
            }
            rec.setFormat((tumor ? tumorName : normalName).c_str(), "AF", "%s", af.c_str());
        }

        for (auto& pon : pons_) {
            found.clear();
            pon->getEvents(p, p + 1, found);
            bool hit = false;
            // An event that merely spans p is no hit; it has to start there. Alleles are not
            // compared, and one panel with a hit is enough.
            for (const VCFCache::Event* ev : found)
                hit = hit || ev->start == int64_t{p};
            if (hit) {
                rec.setInfoFlag("PON", true);
                break;
            }
        }

        // The default depends on whether a normal is present. It stays for alleles without a
        // match; of several matches the last one wins.
        std::vector<double> frequency(nAlt, paired ? default_af_tn : default_af_to);
        if (germline_) {
            const std::string siteRef(rec.ref, static_cast<size_t>(refLength));
            found.clear();
            germline_->getEvents(p, p + 1, found);
            for (const VCFCache::Event* ev : found) {
                if (!(ev->start <= int64_t{p} && int64_t{p} < ev->end))
                    continue;
                const std::string gref = decodeAllele(ev->column(VCFCache::Event::REF));
                std::vector<std::string> alts, values;
                split_string(ev->column(VCFCache::Event::ALT), ",", alts);
                for (EventFieldIterator it(*ev, -1); !it.done(); it.next())
                    if (it.keyLength == 2 && strncmp(it.key, "AF", 2) == 0) {
                        split_string(std::string(it.value ? it.value : "", it.value ? size_t(it.valueLength) : 0),
                                     ",", values);
                        break;
                    }
                if (values.empty())
                    continue;
                // Values pair with alternates by place, so unequal counts end the work on this
                // region with an exception rather than give an allele another's frequency.
                if (values.size() != alts.size())
                    throw RuntimeError(ERRMSG_FORMAT(
                        "%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n",
                        algo.name().c_str(), contigName(), static_cast<int>(ev->start + 1),
                        germline_->path().c_str()));
                for (size_t k = 0; k < alts.size(); k++) {
                    const std::string galt = decodeAllele(alts[k]);
                    // An unknown frequency leaves the default.
                    if (values[k] == ".")
                        continue;
                    const double value = germlineAfValue(germline_->path(), *ev, values[k]);
                    for (size_t a : keptIndex)
                        if (sameVariant(gref, galt, siteRef,
                                        std::string(L.alleles[a].bases, static_cast<size_t>(L.alleles[a].length))))
                            frequency[a] = value;
                }
            }
        }
        std::string popaf;
        // POPAF is the negative log10, so a frequency of 0.001 is written as 3.
        for (size_t a : keptIndex) {
            char num[32];
            snprintf(num, sizeof num, "%.3g", -std::log10(frequency[a]));
            popaf += (popaf.empty() ? "" : ",") + std::string(num);
        }
        rec.setInfo("POPAF", "%s", popaf.c_str());

        // This has to follow the allele fractions: S may be readRows itself, and the NaN written
        // here would take clips out of them. The NaN is what the annotators and annotateSite read
        // as excluded.
        for (size_t c = 0; c < clips.size(); c++) {
            if ((clipstatus[c] & CLIP_AT_LOCUS) && (clipstatus[c] & CLIP_KEPT))
                clipstatus[c] |= CLIP_ANNOTATE;
            if (!(clipstatus[c] & CLIP_ANNOTATE))
                L.readRows[c * C] = std::numeric_limits<double>::quiet_NaN();
        }
        // Dropped alleles go in too, with length 0, because annotateSite takes the row width from
        // the size of this list.
        siteAlleles.clear();
        for (const SiteAllele& a : L.alleles)
            siteAlleles.push_back(VCFRecord::Allele{a.bases, a.length});
        annotateSite(p, VCFRecord::Allele{rec.ref, rec.refLength}, *region.reads, clips, siteAlleles, rec);
        // add runs just for positions that got a record, so its calls follow pending one for one.
        if (phaser)
            phaser->add(siteAlleles, L.haplotypes);
    }
    if (pending.empty())
        return;
    if (phaser) {
        if (algo.tumorIndex != -1)
            phaser->phase(tumorName);
        if (algo.normalIndex != -1)
            phaser->phase(normalName);
    }
    for (VCFRecord& rec : pending) {
        rec.setInfoInt("ECNT", static_cast<int>(pending.size()));
        emitVariant(rec, refWindowStart, refWindowEnd, refWindow);
    }
}

void VIdevurizida2::Engine::annotateSite(uint32_t p, const VCFRecord::Allele& ref, const std::vector<Read*>& reads,
                                         const std::vector<ReadClip>& clips,
                                         const std::vector<VCFRecord::Allele>& alleles, VCFRecord& record)
{
    const size_t C = alleles.size() + 1;
    const std::vector<double>& rows = locus.readRows;
    readAlleles_.assign(clips.size(), -1);
    alleleReadCounts_.assign(C, 0);
    readOffsets_.assign(clips.size(), SomaticAnnotationContext::kNoOffset);
    for (size_t c = 0; c < clips.size(); c++) {
        const double* row = rows.data() + c * C;
        const Read* read = clips[c].read;
        if (std::isnan(row[0]) || read->mapq == 0 || read->mapq == 255)
            continue;
        // An alternate must lead the reference and every other allele by
        // more than 0.2 to be credited; otherwise the read counts for none.
        double lead;
        const int b = bestAllele(row, C, alleles, true, lead);
        if (b < 0 || lead <= kAlleleLeadMin || (b != 0 && !(row[b] > row[0] + kAlleleLeadMin)))
            continue;
        readAlleles_[c] = b;
        // The read is counted before its offset is looked up. One without an alignment at p still
        // adds to AD but, with kNoOffset, not to F1R2, F2R1, MBQ or MPOS.
        alleleReadCounts_[static_cast<size_t>(b)]++;
        int32_t qbeg, qend;
        if (!read->getAlignment(p, p + 1, qbeg, qend))
            continue;
        int offset = qbeg;
        BlockIter it;
        Read::initBlockIter(read, &it, read->pos, read->end,
                            BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION | BLOCK_SOFTCLIP);
        while (Read::nextBlock(read, &it))
            if (it.rbeg <= p && p < it.rend) {
                // The sign marks a soft-clipped base: orientation counts and base quality skip
                // negative offsets, while the distance from the read end takes the absolute value.
                if (it.op == 'S')
                    offset = -offset;
                break;
            }
        readOffsets_[c] = offset;
    }

    // The context holds pointers to locals, arguments and engine buffers, so it is good for the
    // calls below and no longer.
    SomaticAnnotationContext ctx;
    ctx.contig = contigName();
    ctx.pos = p;
    ctx.ref = &ref;
    ctx.alts = &alleles;
    ctx.variantType = static_cast<uint32_t>(getVariantType(ref, alleles));
    std::vector<GenotypeLikelihoods> genotypes(2);
    ctx.likelihoods = &genotypes;
    ctx.pileup = &reads;
    ctx.reads = &clips;
    ctx.refWindowStart = refWindowStart;
    ctx.refWindowEnd = refWindowEnd;
    ctx.refWindow = &refWindow;
    ctx.samples = samples;
    ctx.sampleInputIndex = sampleInputIndex;
    ctx.inputSampleColumn = inputSampleColumn;
    ctx.normalSampleIndex = algo.normalIndex;
    ctx.tumorSampleIndex = algo.tumorIndex;
    ctx.readAlleles = &readAlleles_;
    ctx.alleleReadCounts = &alleleReadCounts_;
    ctx.readOffsets = &readOffsets_;
    ctx.alleleRows = rows.data();
    for (const auto& annotator : *annotators)
        annotator->annotate(record, ctx);
}
