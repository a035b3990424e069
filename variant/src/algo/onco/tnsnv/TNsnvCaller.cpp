// The TNsnv per-locus test: for every window position that survived both
// screens, the somatic test of each alternate base over the position's
// pile-ups, the rejection filters, and the choice of the alternate that is
// reported.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/onco/tnsnv/diploid_genotypes.h"
#include "algo/onco/tnsnv/median_and_mad.h"
#include "readdata/Read.h"

namespace {

// Element flag sets the test selects by.
constexpr uint32_t kKeptAny = PILEUP_KEPT | PILEUP_BASE;                           // 0x88
// The kept masks nest: 0x88, 0x98, 0xB8 and 0xF8 each add a bit to the one before, so an element
// that passes a later mask also passes the earlier ones.
constexpr uint32_t kKeptQual = kKeptAny | PILEUP_QUAL_OK;                          // 0x98
constexpr uint32_t kFinal = kKeptQual | PILEUP_MAPPED;                             // 0xB8
constexpr uint32_t kT2 = kFinal | PILEUP_READ_OK;                                  // 0xF8
constexpr uint32_t kGoodBase = PILEUP_BASE | PILEUP_READ_OK | PILEUP_MAPPED | PILEUP_QUAL_OK;
// The strand masks leave out PILEUP_KEPT. A mate dropped by resolveOverlappingMates therefore
// still counts as evidence on its own strand, although it is missing from the kT2 sums.
constexpr uint32_t kForward = kGoodBase | PILEUP_FORWARD;                          // 0xF2
constexpr uint32_t kReverse = kGoodBase | PILEUP_REVERSE;                          // 0xF4

// Every bit of the mask must be set, so a mask of 0 accepts all elements. The "org" dump in
// callPosition relies on that.
bool has(const PileupElement& e, uint32_t mask)
{
    return (e.flags & mask) == mask;
}

// Base quality descending, then base, then mapping quality descending.
bool pileupOrder(const PileupElement& x, const PileupElement& y)
{
    // Best quality comes first because testAlternate walks the tumor pile-up in this order and
    // keeps the leading alternate bases when it models contamination.
    if (x.qual != y.qual)
        return x.qual > y.qual;
    if (x.base != y.base)
        return x.base < y.base;
    return x.read->mapq > y.read->mapq;
}

// Share of part in part + other, for example 3 against 9 gives 0.25. Testing part first also
// covers 0 against 0, which would otherwise divide zero by zero and put a NaN into the comparisons
// that follow.
double fraction(uint64_t part, uint64_t other)
{
    return part == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(part + other);
}

void printLikelihoods(const double gl[10])
{
    for (int g = 0; g < kDiploidGenotypes; ++g)
        std::fprintf(stderr, "%.6f ", gl[g]);
    std::fputc('\n', stderr);
}

// Prints the running sums after one element. The base is passed apart from the element because the
// contamination pass may have replaced it with the reference.
void printElementLikelihood(const PileupElement& e, uint8_t base, int count, const double gl[10])
{
    std::fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", indexBaseTable[base & 3],
                 e.qual, e.read->mapq, count);
    printLikelihoods(gl);
}

} // namespace

// Runs after buildPileups. A position whose status is still 0 owns one slot in both pile-up lists,
// and the slot number is read from candidateCount2; other positions own none and must be skipped
// before the lookup.
void TNsnv::Engine::callLocus()
{
    const uint32_t n = winEnd - winStart;
    for (uint32_t i = 0; i < n; ++i) {
        if (positionStatus[i] != 0)
            continue;
        const size_t k = static_cast<size_t>(candidateCount2[i]);
        callPosition(loci[i], tumorPileups[k], normalPileups[k]);
    }
}

// Prints the elements that carry every bit of the mask. The lines are sorted as text, so the
// listing does not depend on the order the pile-up happens to be in.
void TNsnv::Engine::dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask)
{
    std::vector<std::string> lines;
    char buf[1024];
    for (const PileupElement& e : pileup) {
        if (!has(e, mask))
            continue;
        std::snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, indexBaseTable[e.base & 3], e.qual,
                      e.flags & PILEUP_FORWARD ? 'P' : 'N');
        lines.emplace_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        std::fputs(l.c_str(), out);
    std::fprintf(out, "Total cnt = %lu\n", static_cast<unsigned long>(lines.size()));
}

// Leaves at most one element per read name with PILEUP_KEPT, so that a fragment covered by both
// mates is counted once. The map holds the index of the element now standing for a name, and later
// reads of that name are compared with it. When bases disagree, retain chooses between keeping one
// mate and dropping both.
void TNsnv::Engine::resolveOverlappingMates(std::vector<PileupElement>& pileup, int ref, bool retain,
                                            MateIndex& names)
{
    // A deletion is a base of its own, never the reference.
    auto baseOf = [](const PileupElement& e) { return e.flags & PILEUP_BASE ? int{e.base} : 255; };
    // The keys are views into the read names and the values index this one pile-up, so nothing may
    // carry over from the previous call.
    names.clear();
    for (size_t k = 0; k < pileup.size(); ++k) {
        PileupElement& y = pileup[k];
        // Each element starts as kept and loses the flag only when it meets another of the same
        // name.
        y.flags |= PILEUP_KEPT;
        auto [it, fresh] = names.try_emplace(std::string_view(y.read->name), k);
        if (fresh)
            continue;
        PileupElement& x = pileup[it->second];
        const int xb = baseOf(x), yb = baseOf(y);
        if (xb == yb) {
            // Mates that agree keep the better quality: with 30 first and 35 second the second
            // stays, while on a tie the first one does. Two deletions also count as agreeing.
            if (x.qual < y.qual) {
                x.flags &= ~PILEUP_KEPT;
                it->second = k;
            } else {
                y.flags &= ~PILEUP_KEPT;
            }
        } else if (retain) {
            // The newcomer gives way only if it shows the reference. Otherwise it replaces the
            // earlier element, even when that one shows another alternate or a deletion.
            if (yb == ref) {
                y.flags &= ~PILEUP_KEPT;
            } else {
                // The map must follow the survivor, or a third read of the name would be compared
                // with an element already dropped.
                x.flags &= ~PILEUP_KEPT;
                it->second = k;
            }
        } else {
            // Mates that disagree tell nothing; a third read of the name
            // starts afresh.
            x.flags &= ~PILEUP_KEPT;
            y.flags &= ~PILEUP_KEPT;
            names.erase(it);
        }
    }
}

void TNsnv::Engine::callPosition(const SnvLocus& source, std::vector<PileupElement>& tumor,
                                 std::vector<PileupElement>& normal)
{
    const TNsnv& A = *algo;
    // The call starts as a copy of the window's locus, with flags, base and debug level, and the
    // rest zeroed. The window's own entry stays as the coverage phase left it.
    SnvLocusCall L{};
    static_cast<SnvLocus&>(L) = source;
    // The test counts its depths over the pile-ups afresh.
    L.tumorDepth = L.normalDepth = L.tumorQ20 = L.normalQ20 = 0;
    SnvCandidate cands[4] = {};
    // Carries over what the two screens found for each base. The status matters most, since it
    // decides below which bases are tested.
    for (int j = 0; j < 4; ++j) {
        cands[j].status = source.altStatus[j];
        cands[j].tumorF = source.tumorAlleleFrac[j];
        cands[j].initTumorLod = source.initTumorLod[j];
    }
    // The index is at most 3 here, because exec marks a position with any other reference base and
    // callLocus passes on only positions of status 0.
    const int r = baseIndexTable[static_cast<uint8_t>(L.refBase)];
    const int debug = L.locusDebug;
    const int pos = L.pos;

    // Disagreeing tumor mates are both dropped unless this is a panel-of-normals run, whereas the
    // normal always keeps one of them. countOverlappingPairs applies the same choice in the
    // coverage phase.
    resolveOverlappingMates(tumor, r, A.detectPon, mateIndex_);
    resolveOverlappingMates(normal, r, true, mateIndex_);

    // Reads with an indel near the position.
    auto isDel = [](const PileupElement& e) { return !(e.flags & PILEUP_BASE) || (e.flags & PILEUP_NEAR_DEL); };
    // One read can raise both counts when it has an insertion and a deletion nearby. applyFilters
    // compares each count with the limit separately.
    for (const PileupElement& e : tumor) {
        if (!(e.flags & PILEUP_KEPT))
            continue;
        if (isDel(e))
            L.delCount += 1;
        if (e.flags & PILEUP_NEAR_INS)
            L.insCount += 1;
    }
    if (debug & 1) {
        std::fprintf(stderr, "c tumor ins reads at %d\n", pos);
        for (const PileupElement& e : tumor)
            if ((e.flags & PILEUP_KEPT) && (e.flags & PILEUP_NEAR_INS))
                dumpRead(stderr, e.read, contig.c_str());
        std::fprintf(stderr, "c tumor del reads at %d\n", pos);
        for (const PileupElement& e : tumor)
            if ((e.flags & PILEUP_KEPT) && isDel(e))
                dumpRead(stderr, e.read, contig.c_str());
        // The masks follow the stages of the selection, from the raw pile-up to the single
        // strands. They are written as numbers and must be changed together with the constants at
        // the top.
        const struct {
            const char* what;
            const std::vector<PileupElement>* pileup;
            uint32_t mask;
        } dumps[] = {
            {"c org tumor pileup at %d\n", &tumor, 0},
            {"c noOverlapPileup tumor pileup at %d\n", &tumor, 0x8},
            {"c qualityScoreFilteredPileup tumor pileup at %d\n", &tumor, 0x98},
            {"c qualityScoreFilteredPileup normal pileup at %d\n", &normal, 0x98},
            {"c final tumor pileup at %d\n", &tumor, 0xB8},
            {"c final normal pileup at %d\n", &normal, 0xB8},
            {"c finalPileupPositiveStrand tumor pileup at %d\n", &tumor, 0xB2},
            {"c finalPileupNegativeStrand tumor pileup at %d\n", &tumor, 0xB4},
            {"c finalPileupPositiveStrand normal pileup at %d\n", &normal, 0xB2},
            {"c finalPileupNegativeStrand normal pileup at %d\n", &normal, 0xB4},
        };
        for (const auto& d : dumps) {
            std::fprintf(stderr, d.what, pos);
            dumpPileup(stderr, *d.pileup, d.mask);
        }
    }

    // One sample's counts; qualOk sees each kept base of good quality.
    auto countPileup = [&](const std::vector<PileupElement>& pileup, uint64_t& size, uint64_t& kept,
                           uint64_t& qualOk, uint64_t& mapq0, uint64_t& depth, uint64_t& final, uint64_t& q20,
                           uint64_t& filtered, auto&& onQualOk) {
        // The size counts every element, including deletions and dropped mates. The counts that
        // follow narrow it step by step.
        size = pileup.size();
        for (const PileupElement& e : pileup) {
            if (has(e, kKeptAny))
                kept += 1;
            if (has(e, kKeptQual)) {
                // totalReads and mapq0Reads gather over both samples, as this lambda runs once for
                // each. Their ratio feeds the mapping-quality-0 filter.
                L.totalReads += 1;
                qualOk += 1;
                if (e.read->mapq == 0) {
                    L.mapq0Reads += 1;
                    mapq0 += 1;
                }
                onQualOk(e);
            }
            // kFinal adds the mapping requirement, so reads counted in mapq0 above can differ from
            // those that make up the depth.
            if (has(e, kFinal)) {
                depth += 1;
                final += 1;
                if (e.qual >= 20)
                    q20 += 1;
                // These bases are part of the depth but lack PILEUP_READ_OK, so testAlternate uses
                // them in its first screens and leaves them out of the t2 sums.
                if (!(e.flags & PILEUP_READ_OK))
                    filtered += 1;
            }
        }
    };
    // The normal's alternate bases count at mapping quality 0 as well.
    countPileup(normal, L.normalPileupSize, L.normalKept, L.normalQualOk, L.normalMapq0, L.normalDepth,
                L.normalFinal, L.normalQ20, L.normalFilteredReads,
                [&](const PileupElement& e) { L.normalCounts.add(e.base, e.qual); });
    // The tumor callback is stricter than the normal's: an alternate needs a mapped base whose
    // quality lies above minAltCountQual. testAlternate rejects an alternate that has none in
    // tumorHighQual.
    countPileup(tumor, L.tumorPileupSize, L.tumorKept, L.tumorQualOk, L.tumorMapq0, L.tumorDepth, L.tumorFinal,
                L.tumorQ20, L.tumorFilteredReads, [&](const PileupElement& e) {
                    if (e.read->mapq > 0 && e.qual > A.minAltCountQual)
                        L.tumorHighQual.add(e.base, e.qual);
                });
    // This must come before testAlternate, whose contamination step takes the first alternate
    // bases as the best ones.
    std::sort(tumor.begin(), tumor.end(), pileupOrder);
    const uint64_t finalDepth = L.tumorDepth;

    for (int a = 0; a < 4; ++a) {
        SnvCandidate& c = cands[a];
        c.altBase = indexBaseTable[a];
        // The screens are redone here over the pile-up.
        c.status &= ~(ALT_LOW_FRACTION | ALT_LOW_LOD);
        // ALT_IS_REFERENCE survives the clearing, so the reference base is skipped here along with
        // any alternate rejected for another cause.
        if (c.status != 0)
            continue;
        testAlternate(L, c, r, a, tumor, normal, finalDepth);
    }

    auto announce = [&](const SnvCandidate& c) {
        if (debug & 1) {
            std::fprintf(stderr, "candidate score = %.6f\n", c.initTumorLod);
            writeCallStatsRow(stderr, pos, L, c);
        }
    };
    // Normal output: one alternate per position goes to the VCF. The score compared is
    // initTumorLod, which testAlternate has by now replaced with the value from the t2 bases.
    if (!A.outAllAllele) {
        int best = -1, strong = 0;
        for (int a = 0; a < 4; ++a) {
            const SnvCandidate& c = cands[a];
            if (c.status != 0)
                continue;
            announce(c);
            // On equal scores the higher base wins.
            if (best < 0 || c.initTumorLod >= cands[best].initTumorLod)
                best = a;
            // The count looks at tumorLodFstar rather than at the ranking score, so it tells how
            // many alternates are convincing by themselves.
            if (c.tumorLodFstar >= A.minTumorLod)
                strong += 1;
        }
        // Two or more strong alternates mark every candidate of the site. This has to happen
        // before the next test, so that a run with outOnlyPass drops the site.
        if (strong > 1)
            for (SnvCandidate& c : cands)
                c.reasons |= REASON_TRIALLELIC_SITE;
        // No alternate may be left even though the position passed the screens, since
        // testAlternate can give each of them a status.
        if (best < 0 || (cands[best].reasons != 0 && A.outOnlyPass))
            return;
        computeSitePowers(L);
        // Coverage is judged again because the depths were recounted from the pile-ups and may
        // differ from those of the coverage phase. The tumor needs at least 14 bases; without a
        // normal sample the normal's part is waived.
        const bool normalCovered = A.normalSample.empty() || L.normalDepth >= normalDepthToCover(L.flags);
        if (normalCovered && L.tumorDepth > 13)
            L.flags |= LOCUS_COVERED;
        else
            L.flags &= static_cast<uint8_t>(~LOCUS_COVERED);
        writeVcfRecord(pos, L, cands[best]);
        if (debug & 1)
            writeCallStatsRow(stderr, pos, L, cands[best]);
        return;
    }
    // With outAllAllele every alternate that is still live gets its own call-stats row, rejected
    // or not, and no VCF record is written.
    for (int a = 0; a < 4; ++a) {
        const SnvCandidate& c = cands[a];
        if (c.status != 0)
            continue;
        announce(c);
        // Powers belong to the site, not to the alternate, so they are computed once and reused.
        // If both come out as 0 they are computed again, with the same result.
        if (L.siteTumorPower == 0 && L.siteNormalPower == 0)
            computeSitePowers(L);
        writeCallStatsRow(outFiles[OUT_CALL_STATS], pos, L, c);
    }
}

// Fills the detection powers from the depths in L, so the depths must be final before the call.
// Both normal powers are stored, while only the one that fits the site enters the product.
void TNsnv::Engine::computeSitePowers(SnvLocusCall& L) const
{
    const TNsnv& A = *algo;
    L.siteTumorPower = A.tumorPower.power(static_cast<int>(L.tumorDepth));
    L.siteNormalPowerNsp = A.normalPower.power(static_cast<int>(L.normalDepth));
    L.siteNormalPowerWsp = A.dbsnpNormalPower.power(static_cast<int>(L.normalDepth));
    L.siteNormalPower = isDbsnpOnly(L.flags) ? L.siteNormalPowerWsp : L.siteNormalPowerNsp;
    // The joint power is a product: 0.9 for the tumor and 0.8 for the normal give 0.72. Without a
    // normal sample the tumor's power stands alone.
    L.sitePower = A.normalSample.empty() ? L.siteTumorPower : L.siteTumorPower * L.siteNormalPower;
}

// Tests one alternate in order of cost: fraction and LOD screens, contamination, the normal, then
// the t2 and strand evidence, and the filters last. An early return leaves a status in c, which
// makes the caller skip it; outAllLocus turns those returns off. A candidate that gets through
// keeps status 0 and carries its filter results in reasons.
void TNsnv::Engine::testAlternate(SnvLocusCall& L, SnvCandidate& c, int r, int a, std::vector<PileupElement>& tumor,
                                  std::vector<PileupElement>& normal, uint64_t finalDepth)
{
    const TNsnv& A = *algo;
    const SnvQualTables& tables = A.tables;
    const bool all = A.outAllLocus;
    const int debug = L.locusDebug;
    const int pos = L.pos;
    const char refChar = indexBaseTable[r], altChar = indexBaseTable[a];
    // log10 likelihood ratio of fraction f against 0 over the elements with
    // every bit of mask.
    auto tumorLod = [&](uint32_t mask, double f) {
        // Each selected element adds its term, including bases that are neither r nor a.
        double lod = 0;
        for (const PileupElement& e : tumor)
            if (has(e, mask))
                lod += tables.lodTerm(r, a, e.base, e.qual, f);
        return lod;
    };

    // Fraction and first LOD over the final tumor bases.
    uint64_t alt = 0, ref = 0;
    // Other alternates count for neither side, so the fraction compares just this alternate with
    // the reference.
    for (const PileupElement& e : tumor) {
        if (!has(e, kFinal))
            continue;
        if (e.base == a)
            alt += 1;
        else if (e.base == r)
            ref += 1;
    }
    // Without a base of either kind there is no fraction to judge. An outAllLocus run goes on with
    // a fraction of 0.
    if (alt + ref == 0 && !all) {
        c.status = ALT_LOW_FRACTION;
        return;
    }
    // With 4 alternate and 36 reference bases the fraction is 0.1. This value drives the first LOD
    // and the choice of the contamination model, and is replaced further down by the t2 fraction.
    c.tumorF = fraction(alt, ref);
    if (debug & 1)
        std::fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", refChar, altChar, c.tumorF);
    if (!all && c.tumorF < A.minTumorAlleleFrac) {
        c.status |= ALT_LOW_FRACTION;
        return;
    }
    c.initTumorLod = tumorLod(kFinal, c.tumorF);
    if (debug & 1)
        std::fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", refChar, altChar, c.tumorF,
                     c.initTumorLod);
    if (!all && c.initTumorLod < A.minInitTumorLod) {
        c.status |= ALT_LOW_LOD;
        return;
    }
    // The alternate may have passed on many weak bases; at least one must also meet the stricter
    // limits set in callPosition.
    if (!all && L.tumorHighQual.count[a] == 0) {
        c.status |= CANDIDATE_NO_HQ_ALT;
        return;
    }

    // Contamination: the first share of the alternate bases (best first)
    // keep their base, the rest count as the reference.
    const double contamination = A.effectiveContamination;
    std::optional<VarAlleleDiploidModel> ownModel;
    // If the alternate is rarer than the assumed contamination, a model for the observed fraction
    // is used instead: with contamination 0.02 and a fraction of 0.01 the model is built for 0.01.
    // The optional owns it, so it must live as long as the reference bound to it.
    if (contamination > c.tumorF)
        ownModel.emplace(c.tumorF, 0);
    const DiploidLikelihoodModel& model =
        ownModel ? static_cast<const DiploidLikelihoodModel&>(*ownModel) : A.contaminationModel;
    // The cast cuts off the fraction: 0.02 of a depth of 120 is 2.4, so 2 alternate bases are
    // kept. At a depth of 40 it is 0 and all alternate bases turn into the reference.
    const int64_t keep = static_cast<int>(contamination * static_cast<double>(finalDepth));
    double gl[10] = {};
    if (debug & 2)
        std::fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", pos, altChar,
                     static_cast<int>(keep));
    int64_t kept = 0;
    int count = 0;
    for (const PileupElement& e : tumor) {
        if (!has(e, kFinal))
            continue;
        uint8_t base = e.base;
        if (base == a) {
            if (kept < keep)
                kept += 1;
            else
                base = static_cast<uint8_t>(r);
        }
        // The likelihoods add up in gl from one element to the next, which is why gl is cleared
        // before each new pass.
        model.computeLikelihoods(static_cast<uint8_t>(r), base, e.qual, gl);
        if (debug & 2)
            printElementLikelihood(e, base, ++count, gl);
    }
    GenotypeSplit split = splitGenotypeLikelihoods(gl, r, a);
    // Tells how well contamination alone explains the alternate. applyFilters adds it to the LOD
    // that the tumor has to exceed.
    c.contaminantLod = split.het - split.homRef;

    // The normal.
    c.nAltCount = static_cast<uint64_t>(L.normalCounts.count[a]);
    c.nRefCount = static_cast<uint64_t>(L.normalCounts.count[r]);
    c.nAltSum = static_cast<uint64_t>(L.normalCounts.qualSum[a]);
    c.nRefSum = static_cast<uint64_t>(L.normalCounts.qualSum[r]);
    // The fraction never falls below minNormalAlleleFrac, so a normal without any alternate base
    // still gets that value.
    c.normalF = std::max(fraction(c.nAltCount, c.nRefCount), static_cast<double>(A.minNormalAlleleFrac));
    if (debug & 2) {
        // The sort serves the printed trace alone; without debugging the normal keeps the order in
        // which it was built.
        std::sort(normal.begin(), normal.end(), pileupOrder);
        std::fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", pos, altChar);
    }
    std::fill(gl, gl + 10, 0.0);
    count = 0;
    for (const PileupElement& e : normal) {
        // The mask asks for no mapping quality, in line with normalCounts: an alternate seen in
        // poorly mapped normal reads still speaks against a somatic call.
        if (!has(e, kKeptQual))
            continue;
        A.hetModel.computeLikelihoods(static_cast<uint8_t>(r), e.base, e.qual, gl);
        if (debug & 2)
            printElementLikelihood(e, e.base, ++count, gl);
    }
    if (debug & 2) {
        std::fprintf(stderr, "c normal likelihood at locus %d alt %c\n", pos, altChar);
        printLikelihoods(gl);
    }
    c.normalBestGenotype = bestGenotype(gl);
    split = splitGenotypeLikelihoods(gl, r, a);
    // Here the reference stands first, so a high value means that the normal looks like the
    // reference. The tumor's LOD below has the opposite sign.
    c.initNormalLod = split.homRef - log10SumPair(split.het, split.homAlt);
    if (debug & 2)
        std::fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", split.homRef, split.het, split.homAlt,
                     c.initNormalLod);

    // The tumor bases of kept, filtered reads (t2), and each strand's.
    if (debug & 1) {
        std::fprintf(stderr, "c t2 pileup at %d for alt %c\n", pos, altChar);
        dumpPileup(stderr, tumor, kT2);
    }
    if (debug & 2)
        std::fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", pos, altChar);
    std::fill(gl, gl + 10, 0.0);
    count = 0;
    SnvBaseCounts t2{}, forward{}, reverse{};
    // One pass collects three overlapping selections. A base may enter t2 and one strand, or a
    // strand alone if its mate was the one kept.
    for (const PileupElement& e : tumor) {
        if (has(e, kT2)) {
            A.hetModel.computeLikelihoods(static_cast<uint8_t>(r), e.base, e.qual, gl);
            t2.add(e.base, e.qual);
            if (debug & 2)
                printElementLikelihood(e, e.base, ++count, gl);
        }
        if (has(e, kForward))
            forward.add(e.base, e.qual);
        if (has(e, kReverse))
            reverse.add(e.base, e.qual);
    }
    split = splitGenotypeLikelihoods(gl, r, a);
    // Replaces the screen's LOD with the genotype-based one over t2. callPosition ranks the
    // alternates by this value.
    c.initTumorLod = log10SumPair(split.het, split.homAlt) - split.homRef;
    if (debug & 2)
        std::fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", pos, altChar, c.initTumorLod);
    if (t2.number == 0 && !all) {
        c.status |= CANDIDATE_NO_T2_READS;
        return;
    }
    c.t2Depth = static_cast<uint64_t>(t2.number);
    c.tAltCount = static_cast<uint64_t>(t2.count[a]);
    c.tRefCount = static_cast<uint64_t>(t2.count[r]);
    c.tAltSum = static_cast<uint64_t>(t2.qualSum[a]);
    c.tRefSum = static_cast<uint64_t>(t2.qualSum[r]);
    // From here on the fraction rests on the t2 bases alone, and tumorLodFstar and the strand
    // powers are computed at this fraction.
    c.tumorF = fraction(c.tAltCount, c.tRefCount);
    c.forwardF = fraction(static_cast<uint64_t>(forward.count[a]), static_cast<uint64_t>(forward.count[r]));
    c.reverseF = fraction(static_cast<uint64_t>(reverse.count[a]), static_cast<uint64_t>(reverse.count[r]));
    c.tumorLodFstar = tumorLod(kT2, c.tumorF);
    // Each strand is tested at its own fraction rather than at the common one, so an alternate
    // confined to one strand shows a low LOD on the other.
    c.tumorLodForward = tumorLod(kForward, c.forwardF);
    c.tumorLodReverse = tumorLod(kReverse, c.reverseF);
    // The order is reference forward, reference reverse, alternate forward, alternate reverse.
    c.strandCounts[0] = static_cast<uint64_t>(forward.count[r]);
    c.strandCounts[1] = static_cast<uint64_t>(reverse.count[r]);
    c.strandCounts[2] = static_cast<uint64_t>(forward.count[a]);
    c.strandCounts[3] = static_cast<uint64_t>(reverse.count[a]);
    // A strand's artifact shows as too little evidence on the other strand.
    c.powerPositiveStrand = A.strandBiasPower.power(reverse.number, c.tumorF);
    c.powerNegativeStrand = A.strandBiasPower.power(forward.number, c.tumorF);

    // Mapping qualities and where the alternate bases sit in their reads.
    forwardOffsets_.clear();
    reverseOffsets_.clear();
    for (const PileupElement& e : tumor) {
        if (!has(e, kT2))
            continue;
        const Read* read = e.read;
        if (e.base == r) {
            c.tRefMaxMapq = std::max(c.tRefMaxMapq, read->mapq);
        } else if (e.base == a) {
            c.tAltMaxMapq = std::max(c.tAltMaxMapq, read->mapq);
            // Distances in reference positions to both ends of the alignment: a read with pos 100
            // and end 200 gives 30 and 69 at position 130. The end is exclusive, hence the extra
            // 1.
            forwardOffsets_.push_back(static_cast<uint64_t>(pos) - read->pos);
            reverseOffsets_.push_back(uint64_t{read->end} - 1 - static_cast<uint64_t>(pos));
        }
    }
    medianAndMad(forwardOffsets_, c.fpirMedian, c.fpirMad);
    medianAndMad(reverseOffsets_, c.rpirMedian, c.rpirMad);
    if (debug & 1) {
        const struct {
            const char* what;
            const std::vector<uint64_t>* offsets;
        } lists[] = {{"c forwardOffset at locus %d alt %c \n", &forwardOffsets_},
                     {"c reverseOffset at locus %d alt %c \n", &reverseOffsets_}};
        for (const auto& l : lists) {
            std::fprintf(stderr, l.what, pos, altChar);
            for (uint64_t v : *l.offsets)
                std::fprintf(stderr, "%lu ", static_cast<unsigned long>(v));
            std::fputc('\n', stderr);
        }
    }
    // Distance to the threshold, negative when the alternate falls short of it.
    c.tumorLodMargin = c.tumorLodFstar - A.minTumorLod;
    applyFilters(L, c);
}

// Adds a bit to c.reasons for each rule that the candidate breaks and does not stop at the first,
// so the output can name them all. It needs every figure that testAlternate and the pile-up counts
// have put into c and L.
void TNsnv::Engine::applyFilters(const SnvLocusCall& L, SnvCandidate& c) const
{
    const TNsnv& A = *algo;
    int32_t& why = c.reasons;
    if (c.tumorLodFstar < A.minTumorLod)
        why |= REASON_FSTAR_TUMOR_LOD;
    // A panel-of-normals run wants every site the tumor shows.
    if (A.detectPon)
        return;
    // Either kind of indel reaches the limit by itself; the two counts are not added.
    if (L.delCount >= A.maxIndel || L.insCount >= A.maxIndel)
        why |= REASON_NEARBY_GAP_EVENTS;
    // A negative contaminantLod is taken as 0. With a minimum of 6 and a contaminantLod of 2, a
    // tumorLodFstar of 8 is still marked, as equality counts, while 8.5 passes.
    if (A.effectiveContamination > 0 && std::max(c.contaminantLod, 0.0) + A.minTumorLod >= c.tumorLodFstar)
        why |= REASON_POSSIBLE_CONTAMINATION;
    if (!A.normalSample.empty()) {
        // A known germline site is held to its own, dbSNP minimum unless COSMIC lists it too. The
        // margin uses that minimum in either case.
        if (L.flags & LOCUS_DBSNP) {
            c.normalLodMargin = c.initNormalLod - A.minDbsnpNormalLod;
            if (!(L.flags & LOCUS_COSMIC) && c.initNormalLod < A.minDbsnpNormalLod)
                why |= REASON_GERMLINE_RISK;
        } else {
            c.normalLodMargin = c.initNormalLod - A.minNormalLod;
        }
        // The general minimum applies to dbSNP sites as well, so one site can carry both reasons.
        if (c.initNormalLod < A.minNormalLod)
            why |= REASON_NORMAL_LOD;
    }
    // Either many alternate bases or a high fraction is needed, and their quality sum must also
    // exceed its limit, so a few poor bases do not reject the call.
    if ((static_cast<int64_t>(c.nAltCount) >= A.maxNormalAltCnt || c.normalF >= A.maxNormalAltFrac) &&
        static_cast<int64_t>(c.nAltSum) > A.maxNormalAltQsum)
        why |= REASON_ALT_ALLELE_IN_NORMAL;
    // A median of -1: no alternate read.
    if ((c.fpirMedian >= 0 && c.fpirMedian <= A.minPirMedian && c.fpirMad <= A.minPirMad) ||
        (c.rpirMedian >= 0 && c.rpirMedian <= A.minPirMedian && c.rpirMad <= A.minPirMad))
        why |= REASON_CLUSTERED_READ_POSITION;
    if (c.tAltMaxMapq < A.maxAltMapq)
        why |= REASON_POOR_MAPPING_REGION_ALTERNATE_ALLELE_MAPQ;
    // powerNegativeStrand was computed from the forward depth, so it goes with the forward LOD,
    // and the other pair likewise. A low LOD counts against the alternate only where that strand
    // had the power to show it.
    if ((c.powerNegativeStrand >= A.minStrandBiasPower && c.tumorLodForward < A.minStrandBiasLod) ||
        (c.powerPositiveStrand >= A.minStrandBiasPower && c.tumorLodReverse < A.minStrandBiasLod))
        why |= REASON_STRAND_ARTIFACT;
    // The first condition keeps an empty pair of pile-ups from dividing by zero.
    if (L.totalReads > 0 &&
        static_cast<float>(L.mapq0Reads) / static_cast<float>(L.totalReads) >= A.maxMapq0Frac)
        why |= REASON_POOR_MAPPING_REGION_MAPQ0;
    // A site from the panel of normals is rejected unless COSMIC lists it too.
    if ((L.flags & LOCUS_PON) && !(L.flags & LOCUS_COSMIC))
        why |= REASON_SEEN_IN_PANEL_OF_NORMALS;
}
