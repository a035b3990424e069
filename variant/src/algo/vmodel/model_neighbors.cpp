// The features comparing a record with its neighbours, and the repeat-unit
// and category features of one record.
#include <cmath>
#include <cstdint>

#include "algo/vmodel/DNAModelData.h"

namespace {

typedef DNAModelData::Record R;

constexpr int32_t kMissing = -999;
constexpr int64_t kMaxNeighborDistance = 1000;

// Truncation toward zero; NaN and values outside the 32-bit range give
// INT32_MIN, as the hardware conversion does, instead of being undefined.
int32_t truncToInt(double v)
{
    // The negated test also catches NaN, which fails both comparisons. The lower bound lies one
    // below INT32_MIN because -2147483648.5 still truncates to a value that fits.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Window sums wrap as 32-bit arithmetic does.
int32_t wrapAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapSub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

struct WindowSums {
    int32_t qual = 0;
    int32_t mq = 0;
    int32_t nbq = 0;
    int32_t gq = 0;
    int32_t readPosEndDist = 0;
    int32_t adDiffDP = 0;

    // Rows enter a window with wrapAdd and leave it with wrapSub over this one list of fields, so
    // a leaving row cancels exactly what it added. Scaling fractions to integer millionths is what
    // makes this exact; sums of doubles would keep rounding residue. The summed fields must not
    // change between the two calls.
    template <int32_t (*op)(int32_t, int32_t)>
    void apply(const R& r)
    {
        qual = op(qual, truncToInt(r.qual * 1000000));
        mq = op(mq, truncToInt(r.mq * 1000000));
        nbq = op(nbq, truncToInt(r.nbq * 1000000));
        gq = op(gq, r.gq);
        readPosEndDist = op(readPosEndDist, truncToInt(r.readPosEndDist * 1000000));
        adDiffDP = op(adDiffDP, truncToInt(r.adDiffDP * 1000000));
    }
};

// Category of an INDEL allele text.
std::string alleleCategory(const std::string& text)
{
    // "ACG" stays as it is and "ACGT" becomes "multi". The comma between two alternate alleles
    // counts: "A,C" stays, "A,CT" does not.
    return text.size() <= 3 ? text : "multi";
}

} // namespace

void DNAModelData::addNeighborFeatures(std::vector<Record>& records)
{
    const size_t n = records.size();
    for (size_t k = 0; k < n; k++) {
        R& r = records[k];
        // A neighbour behind this record (another contig) or beyond 1000
        // bases is no neighbour.
        int64_t prevDist = kMissing;
        int64_t nextDist = kMissing;
        int32_t prevMq = kMissing, prevQual = kMissing, nextMq = kMissing, nextQual = kMissing;
        if (k > 0) {
            // Widened to 64 bits so that a smaller position gives a negative distance instead of a
            // huge unsigned one.
            int64_t d = int64_t(r.position) - records[k - 1].position;
            if (d >= 0 && d <= kMaxNeighborDistance) {
                prevDist = d;
                prevMq = truncToInt(records[k - 1].mq);
                prevQual = truncToInt(records[k - 1].qual);
            }
        }
        if (k + 1 < n) {
            int64_t d = int64_t(records[k + 1].position) - r.position;
            if (d >= 0 && d <= kMaxNeighborDistance) {
                nextDist = d;
                nextMq = truncToInt(records[k + 1].mq);
                nextQual = truncToInt(records[k + 1].qual);
            }
        }
        // A missing side enters the mean as the number -999: 99 bases before and no neighbour
        // after give (99 - 999) * 0.5 = -450.
        r.posDistMean = double(prevDist + nextDist) * 0.5;
        // The neighbour's value was truncated but this row's was not: 60 against a neighbour of
        // 59.7 gives 1. A neighbour that lacks the value itself counts the same as no neighbour.
        double mqPrevDiff = prevMq == kMissing ? kMissing : r.mq - prevMq;
        double mqNextDiff = nextMq == kMissing ? kMissing : r.mq - nextMq;
        double qualPrevDiff = prevQual == kMissing ? kMissing : r.qual - prevQual;
        double qualNextDiff = nextQual == kMissing ? kMissing : r.qual - nextQual;
        r.mqDiffMean = (mqPrevDiff + mqNextDiff) * 0.5;
        r.mqPrevDiffRatio = mqPrevDiff / r.mq;
        r.mqAfterDiffRatio = mqNextDiff / r.mq;
        r.qualPrevDiffRatio = qualPrevDiff / r.qual;
        r.qualAfterDiffRatio = qualNextDiff / r.qual;
    }

    static const uint32_t kWidths[4] = {20, 100, 200, 1000};
    for (int w = 0; w < 4; w++) {
        const uint32_t width = kWidths[w];
        WindowSums sums;
        size_t i = 0;
        size_t j = 0;
        for (size_t k = 0; k < n; k++) {
            const uint64_t p = records[k].position;
            // Rows [i, j) form the window. With width 20 and positions 100, 110 and 125, the rows
            // see 1, 2 and 1 others. Row k always passes this test when j reaches it, so j ends
            // beyond k.
            while (j < n && records[j].position >= p && records[j].position <= p + width)
                sums.apply<wrapAdd>(records[j++]);
            // The check on p keeps the unsigned p - width from wrapping near the contig start, and
            // i < k keeps the row itself inside, so the divisor j - i is at least 1.
            while (i < k && p >= width && records[i].position < p - width)
                sums.apply<wrapSub>(records[i++]);

            R& r = records[k];
            const int32_t others = static_cast<int32_t>(j - i - 1);
            (w == 0 ? r.nb20 : w == 1 ? r.nb100 : w == 2 ? r.nb200 : r.nb1000) = others;
            // The narrowest window yields only a count, which is why the mean arrays are indexed
            // by w - 1.
            if (w == 0)
                continue;
            const double m = double(j - i);
            r.nbQualMean[w - 1] = sums.qual / m / 1000 / 1000;
            r.nbMqMean[w - 1] = sums.mq / m / 1000 / 1000;
            r.nbNbqMean[w - 1] = sums.nbq / m / 1000 / 1000;
            r.nbGqMean[w - 1] = sums.gq / m;
            r.nbReadPosEndDistMean[w - 1] = sums.readPosEndDist / m / 1000 / 1000;
            r.nbAdDiffDPMean[w - 1] = sums.adDiffDP / m / 1000 / 1000;
        }
    }
}

void DNAModelData::addContextFeatures(Record& r) const
{
    if (r.type != 0) {
        // The length and base counts must be taken before the text is replaced below, so a row
        // should pass through here once.
        r.ruLength = static_cast<int32_t>(r.ruText.size());
        int count[4] = {};
        for (char c : r.ruText)
            switch (c) {
            case 'A': count[0]++; break;
            case 'C': count[1]++; break;
            case 'G': count[2]++; break;
            case 'T': count[3]++; break;
            default: break;
            }
        const double denom = double(r.ruLength) + 1;
        // A quarter is added per base and one to the length: "AT" gives 1.25 / 3 for A and T and
        // 0.25 / 3 for C and G. An empty unit gives 0.25 for each.
        r.ruARatio = (count[0] + 0.25) / denom;
        r.ruCRatio = (count[1] + 0.25) / denom;
        r.ruGRatio = (count[2] + 0.25) / denom;
        r.ruTRatio = (count[3] + 0.25) / denom;
        // Units of up to 3 bases keep their text, 4 to 14 become their length ("ACGTA" becomes
        // "5"), and longer ones share one category.
        if (r.ruLength > 14)
            r.ruText = "multi";
        else if (r.ruLength > 3)
            r.ruText = std::to_string(r.ruLength);

        indelEncoders.encode(r, alleleCategory(r.refText), alleleCategory(r.altText));
        r.ruCode = indelEncoders.ru.encode(r.ruText);
    } else {
        r.refAltText = r.refText + "_" + r.altText;
        r.acMleafText = r.acText + "_" + r.mleafText;
        snpEncoders.encode(r, r.refText, r.altText);
        r.acMleafCode = snpEncoders.acMleaf.encode(r.acMleafText);
        r.refAltCode = snpEncoders.refAlt.encode(r.refAltText);
    }
}
