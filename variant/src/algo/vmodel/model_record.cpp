// Filling a model feature record from one VCF record, and its mirror image.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "algo/annotator/fisher_exact.h"
#include "algo/vmodel/DNAModelData.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

typedef DNAModelData::Record R;

constexpr int32_t kMissing = -999;
constexpr int32_t kStrandTableTarget = 200;

// Integer features wrap as 32-bit arithmetic does instead of overflowing.
int32_t wrap32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Positions are held zero-based, so the message adds one.
[[noreturn]] void badNumber(const VCFRecord& vcf, const char* key, const std::string& text)
{
    throw RuntimeError(ERRMSG_FORMAT("Invalid number '%s' for %s at %s:%d\n", text.c_str(), key,
                                     vcf.contig.c_str(), vcf.position + 1));
}

// The leading number of a text, as the standard conversions read it.
double toDouble(const VCFRecord& vcf, const char* key, const std::string& text)
{
    const char* s = text.c_str();
    char* end;
    double v = std::strtod(s, &end);
    // Only a text without any leading number is refused: "12x" reads as 12, while "." throws.
    if (end == s)
        badNumber(vcf, key, text);
    return v;
}

int32_t toInt(const VCFRecord& vcf, const char* key, const std::string& text, size_t* consumed = nullptr)
{
    const char* s = text.c_str();
    char* end;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. The explicit bounds matter where long is 64 bits wide.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        badNumber(vcf, key, text);
    if (consumed)
        *consumed = end - s;
    return static_cast<int32_t>(v);
}

const VCFRecord::Values* infoValues(const VCFRecord& vcf, const char* key)
{
    auto it = vcf.info.find(key);
    return it == vcf.info.end() ? nullptr : &it->second;
}

const VCFRecord::Values* sampleValues(const VCFRecord& vcf, const std::string* sample, const char* key)
{
    // No sample, an unknown sample and an absent key all give null, which the readers below turn
    // into their default.
    if (!sample)
        return nullptr;
    auto s = vcf.format.find(*sample);
    if (s == vcf.format.end())
        return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() ? nullptr : &it->second;
}

double firstDouble(const VCFRecord& vcf, const VCFRecord::Values* v, const char* key)
{
    return v && !v->empty() ? toDouble(vcf, key, v->front()) : kMissing;
}

int32_t firstInt(const VCFRecord& vcf, const VCFRecord::Values* v, const char* key)
{
    return v && !v->empty() ? toInt(vcf, key, v->front()) : kMissing;
}

// Value number i of a list, or a default when the list is absent or shorter.
int32_t intAt(const VCFRecord& vcf, const VCFRecord::Values* v, const char* key, int64_t i, int32_t dflt)
{
    return v && i >= 0 && i < static_cast<int64_t>(v->size()) ? toInt(vcf, key, (*v)[i]) : dflt;
}

double doubleAt(const VCFRecord& vcf, const VCFRecord::Values* v, const char* key, int64_t i, double dflt)
{
    return v && i >= 0 && i < static_cast<int64_t>(v->size()) ? toDouble(vcf, key, (*v)[i]) : dflt;
}

std::string joined(const VCFRecord::Values* v)
{
    std::string s;
    if (v)
        for (size_t i = 0; i < v->size(); i++) {
            if (i)
                s += ',';
            s += (*v)[i];
        }
    return s;
}

int64_t genotypeIndex(int64_t j, int64_t k)
{
    // The VCF order of diploid genotypes, for j <= k: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 are 0 to 5.
    // Swapped arguments would name another entry.
    return k * (k + 1) / 2 + j;
}

// The features that depend on which allele is allele 1 and which allele 2.
void derivePairFeatures(R& r)
{
    int64_t sum = int64_t(r.pl0) + r.pl1 + r.pl2;
    int32_t hi = std::max({r.pl0, r.pl1, r.pl2});
    int32_t lo = std::min({r.pl0, r.pl1, r.pl2});
    // Taking the largest and smallest from the sum leaves the median: 0, 30 and 400 give 30. The
    // sum is 64-bit so that it cannot overflow on the way.
    r.plMiddle = static_cast<double>(wrap32(sum - hi - lo));
    r.plDiffOverDP = r.plMiddle / (double(r.dp) + 1);
    r.pl12DiffRatio = r.pl1Ratio - r.pl2Ratio;
    r.pl34DiffRatio = r.pl3Ratio - r.pl4Ratio;
    r.pl35DiffRatio = r.pl3Ratio - r.pl5Ratio;
    r.ad12Diff = wrap32(int64_t(r.adAllele1) - r.ad2);
    r.pl12DiffDP = (double(r.pl1) - r.pl2) / r.dp;
    r.pl23DiffDP = (double(r.pl2) - r.pl3) / r.dp;
    r.pl13DiffDP = (double(r.pl1) - r.pl3) / r.dp;
    r.pl01Diff = wrap32(int64_t(r.pl1) - r.pl0);
    r.pl02Diff = wrap32(int64_t(r.pl2) - r.pl0);
}

// Strand-table statistics of a GVCF line that lacks FS and SOR.
void repairStrandBias(const VCFRecord& vcf, const VCFRecord::Values* sb, R& r)
{
    int32_t c[4];
    for (int i = 0; i < 4; i++) {
        // One absent or negative count abandons the repair and leaves both fs and sor as they
        // were.
        c[i] = intAt(vcf, sb, "SB", i, kMissing);
        if (c[i] < 0)
            return;
    }
    // One is added to each cell so that an empty cell neither divides by zero nor sends a zero to
    // the logarithm.
    double a = double(c[0]) + 1;
    double b = double(c[1]) + 1;
    double cc = double(c[2]) + 1;
    double d = double(c[3]) + 1;
    double ratio = (a * d) / (b * cc);
    const double refRatio = std::min(a, b) / std::max(a, b);
    const double altRatio = std::min(cc, d) / std::max(cc, d);
    // A balanced table such as 10, 10, 5, 5 has a ratio of 1 and both strand ratios 1, giving
    // log(2), about 0.69.
    r.sor = std::log(refRatio * (ratio + 1 / ratio) / altRatio);
    // With two reads or fewer fs stays at the missing value, though sor has been set.
    if (int64_t(c[0]) + c[1] + c[2] + c[3] > 2) {
        double p = fisherExactTest(kStrandTableTarget, c, false).first;
        double fs = -10 * std::log10(p);
        // A p of 0.001 gives 30. A p of 1 or slightly above it would give negative zero or less,
        // and becomes 0.
        r.fs = fs > 0 ? fs : 0;
    }
}

} // namespace

void DNAModelData::encodeRecord(const VCFRecord& vcf, const VCFHeader& header, Record& r) const
{
    // A reused record keeps its buffers but none of its texts.
    r.altText.clear();
    r.acText.clear();
    r.refAltText.clear();
    r.acMleafText.clear();
    VCFRecord::Allele refAllele;
    refAllele.bases = vcf.ref;
    refAllele.length = vcf.refLength;
    r.refText = alleleToString(refAllele);
    // Type 0 is a SNP and 1 an INDEL; a longer alternate allele below can still turn 0 into 1.
    // Type -1 marks a record without a feature row.
    r.type = r.refText.size() == 1 ? 0 : 1;

    std::vector<std::string> alts;
    alts.reserve(vcf.alts.size());
    for (const VCFRecord::Allele& a : vcf.alts)
        alts.push_back(alleleToString(a));
    const int n = static_cast<int>(alts.size());
    // Indexed by allele number, with the reference at 0.
    std::vector<int32_t> counts(n + 1, 0);

    const std::string* sample = header.samples.empty() ? nullptr : &header.samples[0];
    const std::string gt = joined(sampleValues(vcf, sample, "GT"));
    r.ploidy = 0;
    // Each turn reads one allele and steps over the separator without looking at it, so "0/1" and
    // "0|1" read alike. "./." has ploidy 2 and counts no allele, and "10/2" works because consumed
    // is 2 for the first number.
    for (size_t pos = 0; pos < gt.size();) {
        size_t consumed = 1;
        if (gt[pos] != '.') {
            int32_t allele = toInt(vcf, "GT", gt.substr(pos), &consumed);
            // Allele numbers the record does not have count toward the
            // ploidy only.
            if (allele >= 0 && allele <= n)
                counts[allele]++;
        }
        pos += consumed + 1;
        r.ploidy++;
    }

    r.altCount = 0;
    r.hasNonRef = n > 0 && alts.back() == "<NON_REF>";
    const int real = r.hasNonRef ? n - 1 : n;
    // Leaves before the other features are filled, so a reused record still holds older values
    // there. Callers must test type first; ploidy is already valid.
    if (real == 0 || (r.hasNonRef && counts[0] == r.ploidy)) {
        r.type = -1;
        return;
    }

    // n + 1 stands for "no such allele". It lies just past the end of lists with one value per
    // allele, and its genotype index just past the diploid PL list, so the lookups below fall back
    // to their defaults.
    r.allele1 = r.allele2 = n + 1;
    for (int i = 1; i <= real; i++) {
        // With <NON_REF> only alleles named by the genotype are taken; without it the first two
        // alternates are, whatever the genotype says. The ascending loop makes allele1 smaller
        // than allele2 when both are set, as genotypeIndex needs.
        if (r.hasNonRef && counts[i] == 0)
            continue;
        if (r.altCount == 2)
            break;
        (r.altCount == 0 ? r.allele1 : r.allele2) = i;
        r.altCount++;
        if (alts[i - 1].size() != 1)
            r.type = 1;
        if (!r.altText.empty())
            r.altText += ',';
        r.altText += alts[i - 1];
    }

    if (r.hasNonRef) {
        // Here the allele count comes from the genotype: 0/1 gives "1", 1/1 gives "2" and 1/2
        // gives "1,1".
        if (r.altCount == 1)
            r.acText = counts[0] > 0 ? "1" : "2";
        else if (r.altCount == 2)
            r.acText = "1,1";
    } else {
        r.acText = joined(infoValues(vcf, "AC"));
    }

    r.position = static_cast<uint32_t>(vcf.position);
    r.qual = vcf.quality;

    // Absent values become -999 here, which the negative tests further down recognise as missing.
    r.mqRankSum = firstDouble(vcf, infoValues(vcf, "MQRankSum"), "MQRankSum");
    r.fs = firstDouble(vcf, infoValues(vcf, "FS"), "FS");
    r.mq = firstDouble(vcf, infoValues(vcf, "MQ"), "MQ");
    r.mq0 = firstInt(vcf, infoValues(vcf, "MQ0"), "MQ0");
    r.sor = firstDouble(vcf, infoValues(vcf, "SOR"), "SOR");
    r.dp = firstInt(vcf, infoValues(vcf, "DP"), "DP");
    r.qd = firstDouble(vcf, infoValues(vcf, "QD"), "QD");
    r.nbq = firstDouble(vcf, infoValues(vcf, "NBQ"), "NBQ");
    r.gq = firstInt(vcf, sampleValues(vcf, sample, "GQ"), "GQ");
    r.gc = firstDouble(vcf, infoValues(vcf, "GC"), "GC");
    r.sampleDP = firstInt(vcf, sampleValues(vcf, sample, "DP"), "DP");
    r.UDP = firstInt(vcf, infoValues(vcf, "UDP"), "UDP");
    r.readPosEndDist = firstDouble(vcf, infoValues(vcf, "ReadPosEndDist"), "ReadPosEndDist");
    r.entropy = firstDouble(vcf, infoValues(vcf, "Entropy"), "Entropy");
    r.dbFlag = vcf.info.count("DB") != 0;

    if (r.hasNonRef) {
        // These substitutes must come before the ratios below, which read mq. A RAW_MQ of 36000 at
        // a depth of 10 gives sqrt(3600) = 60.
        if (r.mq < 0 && r.dp > 0) {
            double rawMq = firstDouble(vcf, infoValues(vcf, "RAW_MQ"), "RAW_MQ");
            if (rawMq >= 0)
                r.mq = std::sqrt(rawMq / r.dp);
        }
        if (r.qd < 0 && r.sampleDP > 0)
            r.qd = r.qual / r.sampleDP;
        if (r.fs < 0 && r.sor < 0)
            repairStrandBias(vcf, sampleValues(vcf, sample, "SB"), r);
    }

    const VCFRecord::Values* mleaf = infoValues(vcf, "MLEAF");
    // A lone allele at 0.5 gives "[0.5]", two at 0.5 each cancel to "[0.5, 0.5]", and any other
    // difference gives "[1.0]". Without MLEAF both terms are 0, which also selects "[0.5, 0.5]".
    double d = doubleAt(vcf, mleaf, "MLEAF", r.allele1 - 1, 0.0) -
               doubleAt(vcf, mleaf, "MLEAF", r.allele2 - 1, 0.0);
    r.mleafText = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";

    r.ruText = joined(infoValues(vcf, "RU"));

    const VCFRecord::Values* rpa = infoValues(vcf, "RPA");
    r.rpa0 = intAt(vcf, rpa, "RPA", 0, 0);
    r.rpaAllele1 = intAt(vcf, rpa, "RPA", r.allele1, 0);
    r.rpaAllele2 = intAt(vcf, rpa, "RPA", r.allele2, 0);
    // A missing second allele reads as 0 repeats, so its difference is then -rpa0.
    r.rpa1Diff = wrap32(int64_t(r.rpaAllele1) - r.rpa0);
    r.rpa2Diff = wrap32(int64_t(r.rpaAllele2) - r.rpa0);

    const VCFRecord::Values* ad = sampleValues(vcf, sample, "AD");
    r.ad0 = intAt(vcf, ad, "AD", 0, 0);
    r.adAllele1 = intAt(vcf, ad, "AD", r.allele1, 0);
    r.ad2 = intAt(vcf, ad, "AD", r.allele2, 0);

    const VCFRecord::Values* pl = sampleValues(vcf, sample, "PL");
    const int64_t a = r.allele1;
    const int64_t b = r.allele2;
    // With a and b the two alleles, pl0 to pl5 belong to 0/0, 0/a, a/a, 0/b, a/b and b/b.
    // mirrorRecord relies on this layout.
    r.pl0 = intAt(vcf, pl, "PL", 0, kMissing);
    r.pl1 = intAt(vcf, pl, "PL", genotypeIndex(0, a), kMissing);
    r.pl2 = intAt(vcf, pl, "PL", genotypeIndex(a, a), kMissing);
    r.pl3 = intAt(vcf, pl, "PL", genotypeIndex(0, b), kMissing);
    r.pl4 = intAt(vcf, pl, "PL", genotypeIndex(a, b), kMissing);
    r.pl5 = intAt(vcf, pl, "PL", genotypeIndex(b, b), kMissing);

    // Held as a double so that a PL of 0 for 0/0 gives an infinity or NaN instead of an integer
    // division by zero.
    const double pl0 = r.pl0;
    r.pl1Ratio = r.pl1 / pl0;
    r.pl2Ratio = r.pl2 / pl0;
    r.pl3Ratio = r.pl3 / pl0;
    r.pl4Ratio = r.pl4 / pl0;
    r.pl5Ratio = r.pl5 / pl0;
    r.dpDiffRatio = (double(r.dp) - r.sampleDP) * 100 / (double(r.dp) + 1);
    r.ad1Ratio = (double(r.adAllele1) + 1) / (double(r.ad0) + 1);
    r.ad2Ratio = (double(r.ad2) + 1) / (double(r.ad0) + 1);
    r.adDiffDP = (double(std::max(r.adAllele1, r.ad2)) - r.ad0) / r.dp;
    r.mqByNbq = (r.mq + 1) / (r.nbq + 1);
    r.mqrsByDP = (r.mqRankSum + 1) / (double(r.dp) + 1);
    r.udpRatio = double(r.dp) / r.UDP;
    r.gqByDP = (double(r.gq) + 1) / (double(r.dp) + 1);
    r.udpDiff = wrap32(int64_t(r.UDP) - r.dp);
    derivePairFeatures(r);
}

bool mirrorable(const DNAModelData& data, const DNAModelData::Record& r)
{
    // Mode 0 mirrors nothing, mode 1 only INDELs with a repeat unit, and other modes every diploid
    // row with two alternates.
    if (data.mirror == 0 || r.ploidy != 2 || r.altCount != 2)
        return false;
    return data.mirror != 1 || (r.type == 1 && !r.ruText.empty());
}

// Rewrites the row as if its two alternates had been listed in the other order. A row that does
// not qualify is left untouched and gives false.
bool mirrorRecord(const DNAModelData& data, DNAModelData::Record& r)
{
    if (!mirrorable(data, r))
        return false;

    std::swap(r.allele1, r.allele2);
    size_t comma = r.altText.find(',');
    // "A,CT" becomes "CT,A".
    if (comma != std::string::npos)
        r.altText = r.altText.substr(comma + 1) + "," + r.altText.substr(0, comma);

    std::swap(r.rpaAllele1, r.rpaAllele2);
    std::swap(r.rpa1Diff, r.rpa2Diff);
    std::swap(r.adAllele1, r.ad2);
    std::swap(r.ad1Ratio, r.ad2Ratio);
    // 0/a trades places with 0/b, and a/a with b/b. pl0 and pl4 stay, since 0/0 and a/b read the
    // same either way round.
    std::swap(r.pl1, r.pl3);
    std::swap(r.pl2, r.pl5);
    std::swap(r.pl1Ratio, r.pl3Ratio);
    std::swap(r.pl2Ratio, r.pl5Ratio);
    // These differences have a direction, so swapping fields is not enough; they are computed
    // again from the swapped values.
    derivePairFeatures(r);
    return true;
}
