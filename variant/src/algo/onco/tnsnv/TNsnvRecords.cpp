// What TNsnv writes for a reported alternate base: the call-statistics row
// and the VCF record.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/onco/tnsnv/TNsnv.h"
#include "base/log10_tables.h"
#include "readdata/IOHandle.h"

namespace {

// The names of the reason bits, in bit order, joined by sep.
std::string reasonNames(int32_t reasons, char sep)
{
    // With no bit set the result is empty: the call-statistics row then has an empty reasons
    // column and the detailed VCF filter becomes PASS.
    std::string names;
    for (int b = 0; b < kSnvReasonCount; ++b) {
        // Bit b pairs with kSnvReasonNames[b], so bits 0 and 2 give the first and third names with
        // one sep between them.
        if (!(reasons & (1 << b)))
            continue;
        if (!names.empty())
            names += sep;
        names += kSnvReasonNames[b];
    }
    return names;
}

const char* siteKind(uint8_t flags)
{
    const bool dbsnp = flags & LOCUS_DBSNP, cosmic = flags & LOCUS_COSMIC;
    return dbsnp && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : dbsnp ? "DBSNP" : "NOVEL";
}

// The %lu conversions below need exactly unsigned long, which uint64_t is not on every platform.
unsigned long ul(uint64_t v)
{
    return static_cast<unsigned long>(v);
}

// A ratio of counts in single precision; 0 over 0.
float ratio(uint64_t num, uint64_t den)
{
    return den == 0 ? 0.0f : static_cast<float>(num) / static_cast<float>(den);
}

} // namespace

// Sums the allele counts of the first AC entry in an INFO text: "MLEAC=9;AC=2,3" gives 5. A null
// text or one without AC gives 0.
int TNsnv::Engine::observedInNormals(const char* info)
{
    // Only the entry whose key is AC: MLEAC and the like are other counts.
    const char* entry = info;
    while (entry && *entry) {
        const char* end = std::strchr(entry, ';');
        const size_t len = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        if (len >= 3 && std::strncmp(entry, "AC=", 3) == 0) {
            // The copy ends where the entry ends. Searching info itself for commas would run on
            // into the entries that follow.
            const std::string values(entry + 3, len - 3);
            long long sum = 0;
            const char* v = values.c_str();
            while (true) {
                // Each value read as a leading integer; text reads as 0.
                errno = 0;
                // strtoll sets errno only on failure, hence the reset before each call. A value
                // too large for long long then counts as 0 instead of as the limit strtoll
                // returns.
                const long long n = std::strtoll(v, nullptr, 10);
                sum += errno == ERANGE ? 0 : n;
                const char* comma = std::strchr(v, ',');
                if (!comma)
                    break;
                v = comma + 1;
            }
            // The sum is kept in 64 bits and clamped, so AC=3000000000 returns INT_MAX and not a
            // wrapped negative number.
            return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, sum)));
        }
        entry = end ? end + 1 : nullptr;
    }
    return 0;
}

// Writes one tab-separated line through a run of fprintf calls whose order is the column order; a
// column added or moved here shifts all that follow it. A null out means that no table is wanted.
void TNsnv::Engine::writeCallStatsRow(FILE* out, int32_t pos, const SnvLocusCall& L, const SnvCandidate& c) const
{
    if (!out)
        return;
    const TNsnv& A = *algo;
    char context[8];
    for (int d = -3; d <= 3; ++d) {
        // Signed 64-bit arithmetic lets positions before the contig start go negative instead of
        // wrapping. At pos 1 the context is two dashes, base 0, x, then bases 2 to 4.
        const int64_t p = int64_t{pos} + d;
        context[d + 3] = d == 0 ? 'x' : p < 0 ? '-' : refAt(static_cast<uint32_t>(p));
    }
    context[7] = '\0';
    int observed = 0;
    if (L.ponEvent && L.ponEvent->has(VCFCache::Event::INFO))
        observed = observedInNormals(L.ponEvent->column(VCFCache::Event::INFO));
    // genotypeTable holds two letters per genotype, so genotype 3 has its letters at 6 and 7.
    const char* gt = genotypeTable + 2 * c.normalBestGenotype;

    // Positions are 0-based inside the engine and 1-based in this table. The eighth column is a
    // constant 0.
    std::fprintf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contig.c_str(), pos + 1, context, L.refBase, c.altBase,
                 A.tumorSample.c_str(), A.normalSample.empty() ? "none" : A.normalSample.c_str(), 0,
                 siteKind(L.flags));
    std::fprintf(out, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t", L.flags & LOCUS_COVERED ? "COVERED" : "UNCOVERED",
                 L.sitePower, L.siteTumorPower, L.siteNormalPower, L.siteNormalPowerNsp, L.siteNormalPowerWsp,
                 ul(L.totalReads));
    std::fprintf(out, "%lu\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", ul(L.mapq0Reads), c.initTumorLod,
                 c.tumorLodFstar, c.tumorLodForward, c.tumorLodReverse, c.tumorF,
                 static_cast<double>(A.contaminationFrac), c.contaminantLod);
    std::fprintf(out, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", ul(L.tumorQ20), ul(c.tRefCount), ul(c.tAltCount),
                 ul(c.tRefSum), ul(c.tAltSum), c.tRefMaxMapq, c.tAltMaxMapq, L.insCount, L.delCount);
    std::fprintf(out, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t", gt[0], gt[1], c.initNormalLod, c.normalF,
                 ul(L.normalQ20), ul(c.nRefCount), ul(c.nAltCount), ul(c.nRefSum), ul(c.nAltSum),
                 c.powerPositiveStrand);
    std::fprintf(out, "%.6f\t(%lu,%lu,%lu,%lu)\t", c.powerNegativeStrand, ul(c.strandCounts[0]),
                 ul(c.strandCounts[1]), ul(c.strandCounts[2]), ul(c.strandCounts[3]));
    // A negative median, which medianAndMad gives for no values, turns both of its columns into
    // n/a so that the column count stays the same.
    const double offsets[2][2] = {{c.fpirMedian, c.fpirMad}, {c.rpirMedian, c.rpirMad}};
    for (const auto& o : offsets) {
        if (o[0] < 0)
            std::fputs("n/a\tn/a\t", out);
        else
            std::fprintf(out, "%.6f\t%.6f\t", o[0], o[1]);
    }
    std::fprintf(out, "%d\t", observed);
    std::fputs(reasonNames(c.reasons, ',').c_str(), out);
    std::fprintf(out, "\t%s\n", c.reasons == 0 ? "KEEP" : "REJECT");
}

// Fills the engine's reusable record_ from the locus and the candidate and hands it to the VCF
// writer. Rejected candidates are written too, with their filter set.
void TNsnv::Engine::writeVcfRecord(int32_t pos, const SnvLocusCall& L, const SnvCandidate& c)
{
    // This comes before the early return, so the statistics row is written even when there is no
    // VCF output.
    writeCallStatsRow(outFiles[OUT_CALL_STATS], pos, L, c);
    if (!vcfWriter || !vcfWriter->out())
        return;
    const TNsnv& A = *algo;
    const bool normal = !A.normalSample.empty();
    VCFRecord& rec = record_;
    // record_ still holds the previous call's fields. Optional ones such as DB, SOMATIC or BQ
    // would otherwise carry over to this record.
    rec.clear();
    // rec.ref points at this local, so the record has to be written before the function returns.
    const char refBase = L.refBase, altBase = c.altBase;
    rec.contig = contig;
    rec.position = pos;
    rec.end = pos + 1;
    rec.ref = &refBase;
    rec.refLength = 1;
    rec.alts.push_back({&altBase, 1});
    if (L.flags & LOCUS_DBSNP) {
        rec.setInfoFlag("DB", true);
        rec.id = L.dbsnpId ? L.dbsnpId : "";
    }
    if (A.moreInfoInVcf) {
        const std::string names = reasonNames(c.reasons, ';');
        // All reason names go in as one filter entry already joined with semicolons, not as one
        // entry for each reason.
        rec.filters.insert(names.empty() ? "PASS" : names);
    } else {
        rec.filters.insert(c.reasons != 0 ? "REJECT" : "PASS");
    }
    if (c.reasons == 0) {
        rec.setInfo("VT", "%s", "SNP");
        rec.setInfoFlag("SOMATIC", true);
    }
    const char* tumor = A.tumorSample.c_str();
    const char* norm = A.normalSample.c_str();
    // The genotypes are fixed texts, 0/1 for the tumor and 0/0 for the normal; normalBestGenotype
    // appears only in the statistics row.
    rec.setFormat(tumor, "GT", "%s", "0/1");
    rec.setFormat(tumor, "AD", "%d,%d", static_cast<int>(c.tRefCount), static_cast<int>(c.tAltCount));
    rec.setFormat(tumor, "FA", "%0.3f", c.tumorF);
    rec.setFormat(tumor, "DP", "%lu", ul(c.t2Depth));
    // An integer mean: a sum of 95 over 3 reads gives 31. Without alternate reads the field is
    // left unset, which also avoids dividing by zero.
    if (c.tAltCount != 0)
        rec.setFormat(tumor, "BQ", "%lu", ul(c.tAltSum / c.tAltCount));
    if (normal) {
        rec.setFormat(norm, "GT", "%s", "0/0");
        rec.setFormat(norm, "AD", "%d,%d", static_cast<int>(c.nRefCount), static_cast<int>(c.nAltCount));
        rec.setFormat(norm, "FA", "%0.3f", c.normalF);
        rec.setFormat(norm, "DP", "%lu", ul(L.normalDepth));
        rec.setFormat(norm, "BQ", "%s", ".");
    }
    if (c.reasons == 0) {
        rec.setFormatInt(tumor, "SS", 2);
        if (normal)
            rec.setFormatInt(norm, "SS", 0);
    }
    if (A.moreInfoInVcf) {
        auto setRatio = [&](const char* sample, const char* key, float value) {
            rec.setFormat(sample, key, "%0.3f", static_cast<double>(value));
        };
        // The share of kept reads that failed the quality test: 20 kept and 15 passed give 0.25.
        // The subtraction relies on the passed count never exceeding the kept one.
        setRatio(tumor, "RLOWBQ", ratio(L.tumorKept - L.tumorQualOk, L.tumorKept));
        if (normal)
            setRatio(norm, "RLOWBQ", ratio(L.normalKept - L.normalQualOk, L.normalKept));
        setRatio(tumor, "RMAPQ0", ratio(L.tumorMapq0, L.tumorQualOk));
        if (normal)
            setRatio(norm, "RMAPQ0", ratio(L.normalMapq0, L.normalQualOk));
        setRatio(tumor, "RSC", ratio(L.tumorFilteredReads, L.tumorFinal));
        if (normal)
            setRatio(norm, "RSC", ratio(L.normalFilteredReads, L.normalFinal));
        rec.setInfoFloat("NLOD", static_cast<double>(static_cast<float>(c.initNormalLod)));
        rec.setInfoFloat("TLOD", static_cast<double>(static_cast<float>(c.tumorLodFstar)));
        // Each margin is a log10 value, and x adds up 10^-margin as the odds against the call. x /
        // (1 + x) makes a probability of it, which is then Phred-scaled. A tumor margin of 2 alone
        // gives x = 0.01 and a quality near 20.04; a normal margin of 2 as well gives x = 0.02 and
        // about 17.08.
        double x = pow10_d(-c.tumorLodMargin);
        if (normal)
            x += pow10_d(-c.normalLodMargin);
        rec.quality = -10 * std::log10(x / (1 + x));
    }
    IOHandle* out = vcfWriter->out();
    rec.write(out, A.header.samples);
    vcfWriter->indexRecord(static_cast<uint32_t>(rec.position), static_cast<uint32_t>(rec.end));
}
