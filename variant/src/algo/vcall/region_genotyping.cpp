// Sites, read-by-allele likelihoods and genotype likelihoods of an
// assembled region.
#include "algo/vcall/region_genotyping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/log10_tables.h"

namespace {

// The log10 of a zero probability: the start value for the maxima and log10 sums below, and what
// an allele without carriers keeps.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

} // namespace

void RegionSite::clear()
{
    pos = 0;
    refLength = 0;
    texts.clear();
    appended.clear();
    carriers.clear();
    snp = true;
    nonRef = false;
}

// Extends the entries to the same L reference bases and merges equal texts into one allele,
// numbered in entry order. With reference CAT and L = 3, a C>G entry of reference length 1 becomes
// GAT with 2 appended bases, while a deletion of AT stays C with 0.
void buildSiteAlleles(uint32_t pos, const std::vector<SiteAllele>& entries, const char* ref, int nHaplotypes,
                      bool givenOnly, bool gvcf, RegionSite& site)
{
    site.clear();
    site.pos = pos;
    int L = 0;
    // With givenOnly the span comes from the given alleles alone (haplotype < 0); a haplotype
    // entry with a longer span is passed over below.
    for (const SiteAllele& a : entries)
        if (!givenOnly || a.haplotype < 0)
            L = std::max(L, a.refLength);
    site.refLength = L;
    site.texts.emplace_back(ref, static_cast<size_t>(L));
    site.appended.push_back(0);
    site.carriers.emplace_back();

    std::vector<char> hasEvent(static_cast<size_t>(std::max(nHaplotypes, 0)), 0);
    for (const SiteAllele& a : entries) {
        if (a.altLength <= 0)
            continue;
        const bool fromHaplotype = a.haplotype >= 0 && a.haplotype < nHaplotypes;
        // Marked before the givenOnly tests: a haplotype whose event makes no allele here must not
        // be taken for a REF carrier at the end, so it may land in no list.
        if (fromHaplotype)
            hasEvent[static_cast<size_t>(a.haplotype)] = 1;
        if (givenOnly && a.refLength > L)
            continue;
        const bool indel = (a.flags & SiteAllele::kIndel) != 0;
        std::string text;
        int appended = 0;
        if (a.flags & SiteAllele::kBreakend) {
            // "." on the clipped side; the reference tail is counted, not written.
            if (a.flags & SiteAllele::kBreakendStart) {
                text = ".";
                text.append(a.alt, static_cast<size_t>(std::max(a.altLength - 1, 0)));
                text += a.ref[0];
            } else {
                text = a.ref[0];
                text.append(a.alt + 1, static_cast<size_t>(std::max(a.altLength - 1, 0)));
                text += '.';
            }
            appended = L - a.refLength;
        } else if (a.refLength < L || indel) {
            text += indel ? a.ref[0] : a.alt[0];
            text.append(a.alt + 1, static_cast<size_t>(a.altLength - 1));
            appended = L - a.refLength;
            text.append(ref + a.refLength, static_cast<size_t>(std::max(appended, 0)));
        } else {
            text.assign(a.alt, static_cast<size_t>(a.altLength));
        }
        // A haplotype whose change comes back to the reference carries REF.
        if (text == site.texts[0]) {
            if (fromHaplotype)
                site.carriers[0].push_back(a.haplotype);
            continue;
        }
        auto found = std::find(site.texts.begin() + 1, site.texts.end(), text);
        if (found != site.texts.end()) {
            if (fromHaplotype)
                site.carriers[static_cast<size_t>(found - site.texts.begin())].push_back(a.haplotype);
            continue;
        }
        // With givenOnly a haplotype entry can join an allele already listed but cannot add one,
        // so given entries have to come before the haplotype entries that match them.
        if (givenOnly && a.haplotype >= 0)
            continue;
        site.texts.push_back(text);
        site.appended.push_back(appended);
        site.carriers.emplace_back();
        if (fromHaplotype)
            site.carriers.back().push_back(a.haplotype);
        site.snp = site.snp && a.refLength == 1 && a.altLength == 1;
    }
    for (int h = 0; h < nHaplotypes; h++)
        if (!hasEvent[static_cast<size_t>(h)])
            site.carriers[0].push_back(h);
    // Ascending order makes the first-on-ties choice in bestHaplotypeForAllele the lowest
    // haplotype number.
    for (auto& c : site.carriers)
        std::sort(c.begin(), c.end());
    if (gvcf) {
        // <NON_REF> goes last with empty text and no carriers; readAlleleLikelihoods and
        // capAlternates find it by that position.
        site.texts.emplace_back();
        site.appended.push_back(0);
        site.carriers.emplace_back();
        site.nonRef = true;
    }
}

void readAlleleLikelihoods(const RegionSite& site, const double* matrix, size_t rows, size_t nHaplotypes,
                           const std::vector<char>& takesPart, std::vector<std::vector<double>>& out,
                           std::vector<double>& totals, bool keepExcluded)
{
    const size_t nAlleles = site.texts.size();
    const size_t nReal = site.nonRef ? nAlleles - 1 : nAlleles;
    out.resize(rows);
    totals.assign(nAlleles, 0.0);
    for (size_t i = 0; i < rows; i++) {
        std::vector<double>& row = out[i];
        const double* m = matrix + i * nHaplotypes;
        // NaN in the first cell rules out the whole row. The row still gets nAlleles cells, so
        // capAlternates can squeeze it like the others.
        if (!takesPart[i] || std::isnan(m[0])) {
            const bool excluded = takesPart[i] && keepExcluded && std::signbit(m[0]);
            row.assign(nAlleles, excluded ? m[0] : std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        row.assign(nAlleles, kNegInf);
        for (size_t a = 0; a < nReal; a++)
            for (int h : site.carriers[a])
                row[a] = std::max(row[a], m[h]);
        if (site.nonRef) {
            // Finds the second largest of the real alleles: -1, -3, -2 gives -2, a tie for first
            // place gives the tied value, and REF alone gives minus infinity.
            double best = kNegInf, second = kNegInf;
            for (size_t a = 0; a < nReal; a++) {
                if (row[a] > best) {
                    second = best;
                    best = row[a];
                } else if (row[a] > second) {
                    second = row[a];
                }
            }
            row[nReal] = second;
        }
        for (size_t a = 1; a < nReal; a++)
            totals[a] += row[a];
    }
}

void capAlternates(int maxAlt, const std::vector<double>& totals, RegionSite& site,
                   std::vector<std::vector<double>>& readLikelihoods)
{
    // Counts <NON_REF> as well. Its total stays 0, so it outranks alternates whose sums are
    // negative. A maxAlt of 0 or less means no cap.
    const size_t nAlts = site.texts.size() - 1;
    if (maxAlt <= 0 || static_cast<size_t>(maxAlt) >= nAlts)
        return;
    std::vector<size_t> order(nAlts);
    std::iota(order.begin(), order.end(), 1);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return totals[a] > totals[b]; });
    std::vector<char> keep(nAlts + 1, 0);
    keep[0] = 1;
    for (size_t k = 0; k < static_cast<size_t>(maxAlt); k++)
        keep[order[k]] = 1;
    // Compacts v in place and keeps the order: with keep 1, 0, 1 the third element moves to slot 1
    // and the size becomes 2. The w != a test avoids moving an element onto itself, which could
    // lose its contents.
    auto squeeze = [&](auto& v) {
        size_t w = 0;
        for (size_t a = 0; a < v.size(); a++) {
            if (!keep[a])
                continue;
            if (w != a)
                v[w] = std::move(v[a]);
            w++;
        }
        v.resize(w);
    };
    if (site.nonRef && !keep[nAlts])
        site.nonRef = false;
    squeeze(site.texts);
    squeeze(site.appended);
    squeeze(site.carriers);
    for (auto& row : readLikelihoods)
        squeeze(row);
}

void genotypeLikelihoods(int ploidy, size_t nAlleles, const std::vector<const double*>& rows,
                         GenotypeLikelihoods& out)
{
    out.ploidy = ploidy;
    out.gl.clear();
    if (ploidy == 2) {
        const double log2 = std::log10(2.0);
        for (size_t b = 0; b < nAlleles; b++) {
            // A read comes from either chromosome with probability one half, hence log10_add minus
            // log10 of 2. The order 0/0, 0/1, 1/1, 0/2 puts genotype a/b at index b(b+1)/2 + a.
            for (size_t a = 0; a <= b; a++) {
                double g = 0;
                for (const double* r : rows)
                    g += log10_add(r[a], r[b]) - log2;
                out.gl.push_back(g);
            }
        }
    } else {
        // For other ploidies a read's probability is the mean over the chromosomes, so allele a
        // weighs counts[a] / ploidy.
        const double logP = log10_int(ploidy);
        std::vector<int> counts(nAlleles, 0);
        counts[0] = ploidy;
        for (;;) {
            double g = 0;
            for (const double* r : rows) {
                double acc = kNegInf;
                for (size_t a = 0; a < nAlleles; a++)
                    if (counts[a] > 0)
                        acc = log10_add(acc, log10_int(counts[a]) + r[a]);
                g += acc - logP;
            }
            out.gl.push_back(g);
            // The next genotype in VCF order.
            if (nAlleles < 2)
                break;
            if (counts[0] > 0) {
                counts[0]--;
                counts[1]++;
                continue;
            }
            // REF copies have run out: the lowest allele still present passes one copy to the next
            // allele and its others return to REF. For ploidy 3, counts 0, 3, 0 become 2, 0, 1.
            // The walk ends once the last allele holds all copies.
            size_t j = 1;
            while (j < nAlleles && counts[j] == 0)
                j++;
            if (j + 1 >= nAlleles)
                break;
            counts[0] = counts[j] - 1;
            counts[j] = 0;
            counts[j + 1]++;
        }
    }
    if (out.gl.empty())
        return;
    const double best = *std::max_element(out.gl.begin(), out.gl.end());
    // A g of -5.26 against a best of -3 becomes -2.3. Without reads all genotypes end at 0, which
    // fillGenotypeFields takes as uninformative.
    for (double& g : out.gl)
        g = -0.1 * std::round(-10.0 * (g - best));
}

int bestHaplotypeForAllele(size_t a, const RegionSite& site, const double* matrix, size_t nHaplotypes,
                           const std::vector<std::vector<double>>& readLikelihoods)
{
    const std::vector<int>& carriers = site.carriers[a];
    if (carriers.empty())
        return -1;
    // Row i of the matrix and of readLikelihoods must be the same read. When no read favours a,
    // the sums stay 0 and the first carrier is returned.
    std::vector<double> sums(carriers.size(), 0.0);
    for (size_t i = 0; i < readLikelihoods.size(); i++) {
        const std::vector<double>& row = readLikelihoods[i];
        if (row.empty() || std::isnan(row[0]))
            continue;
        bool favours = true;
        for (size_t j = 0; j < row.size() && favours; j++)
            favours = j == a || row[a] - 0.2 >= row[j];
        if (!favours)
            continue;
        for (size_t k = 0; k < carriers.size(); k++)
            sums[k] += matrix[i * nHaplotypes + static_cast<size_t>(carriers[k])];
    }
    size_t best = 0;
    for (size_t k = 1; k < sums.size(); k++)
        if (sums[k] > sums[best])
            best = k;
    return carriers[best];
}
