/*
 * Scores the genotypes of a tandem repeat through free functions that hand maps and vectors to one
 * another. wholeCopyLengths has to run before repeatAlleles, which needs at least one length and
 * the span among the keys. The allele lengths from there become the columns of the read matrix,
 * and repeatGenotypeLikelihoods folds its rows into one list per sample. A NaN in a row's first
 * column is the signal between those last two steps that the read is to be skipped.
 */
#include "algo/vcall/hifihp/RepeatGenotyper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log10_tables.h"

bool wholeCopyLengths(RepeatLengths& lengths, int32_t unitLength, int32_t span)
{
    if (unitLength >= 2) {
        for (auto it = lengths.begin(); it != lengths.end();) {
            const int32_t extra = it->first % unitLength;
            if (extra == 0) {
                ++it;
                continue;
            }
            // With unit 3, reads at 10 join those at 9. The smaller key lands behind the iterator,
            // so the walk does not meet it again.
            lengths[it->first - extra] += it->second;
            it = lengths.erase(it);
        }
    }
    // emplace leaves an existing count alone, so reads already at the span are kept.
    lengths.emplace(span, 0);
    return !(lengths.begin()->first == span && lengths.rbegin()->first == span);
}

bool enoughRepeatEvidence(size_t records, uint64_t rejected, int ploidy)
{
    return records >= 2 * rejected && (ploidy < 2 || records >= 10 * rejected);
}

void repeatAlleles(char anchor, const char* unit, int32_t unitLength, int32_t span, const RepeatLengths& lengths,
                   std::vector<char>& bases, std::vector<int32_t>& alleleLengths, VCFRecord::Allele& ref,
                   std::vector<VCFRecord::Allele>& alts)
{
    const int32_t minL = lengths.begin()->first, maxL = lengths.rbegin()->first;
    // The buffer gets its full size before data() is taken, because growing it later could move
    // the bases. For lengths 6, 10 and 12 it holds the anchor and 6 unit bases, and the alleles
    // take 1, 5 and 7 of them.
    bases.resize(static_cast<size_t>(maxL - minL) + 1);
    // strchr also finds the terminating zero, so a zero anchor is tested first.
    bases[0] = anchor && std::strchr("ACGT", anchor) ? anchor : 'N';
    for (int32_t k = 0; k < maxL - minL; ++k)
        bases[static_cast<size_t>(k) + 1] = unit[k % unitLength];
    alleleLengths.assign(1, span);
    alts.clear();
    for (const auto& [length, reads] : lengths) {
        (void)reads;
        if (length == span)
            continue;
        alleleLengths.push_back(length);
        alts.push_back(VCFRecord::Allele{bases.data(), length - minL + 1});
    }
    ref = VCFRecord::Allele{bases.data(), span - minL + 1};
}

double poissonRepeatLikelihood(int32_t observedCopies, int32_t alleleCopies, int32_t qual, double lambda)
{
    // The error table ends at 127.
    const double eps = qualityErrorProbabilities()[static_cast<size_t>(std::clamp(qual, 0, 127))];
    const double mu = alleleCopies * lambda;
    double p = std::exp(-mu);
    // Multiplying by mu / k step by step builds mu^k / k! without a factorial that could overflow.
    // For 5 copies seen, 7 expected and lambda 0.01, mu is 0.07 and p is e^-0.07 x 0.07^2 / 2,
    // about 0.0023.
    for (int64_t k = std::llabs(int64_t{observedCopies} - alleleCopies); k >= 1; --k)
        p *= mu / static_cast<double>(k);
    return ((1 - eps) * std::log(p) + eps * std::log1p(-p)) * M_LOG10E;
}

void repeatReadLikelihoods(const RepeatModelTable& table, RepeatKey unitKey, int32_t unitLength,
                           const std::vector<int32_t>& alleleLengths, const std::vector<int32_t>& observed,
                           const std::vector<int32_t>& quals, double lambda, std::vector<double>& matrix)
{
    const size_t rows = observed.size(), cols = alleleLengths.size();
    matrix.assign(rows * cols, 0.0);
    // Column 0 must be filled first: a later allele marks a bad read by overwriting that cell with
    // NaN, and nothing writes to it afterwards.
    for (size_t a = 0; a < cols; ++a) {
        const int32_t copies = alleleLengths[a] / unitLength;
        const std::vector<double>* entry = nullptr;
        // A count above 255 would spill into the key's unit length bits.
        if (copies <= kMaxRepeatKeyCount && !table.empty()) {
            auto it = table.find(unitKey | static_cast<RepeatKey>(copies));
            if (it != table.end() && !it->second.empty())
                entry = &it->second;
        }
        for (size_t r = 0; r < rows; ++r) {
            const int32_t seen = observed[r] / unitLength;
            double& cell = matrix[r * cols + a];
            if (entry) {
                // Counts past the end of the entry take its last value.
                cell = static_cast<size_t>(seen) < entry->size() ? (*entry)[static_cast<size_t>(seen)] : entry->back();
                continue;
            }
            cell = poissonRepeatLikelihood(seen, copies, quals[r], lambda);
            // Quality 0 with an impossible count reads 0 x -inf: not a number.
            if (!std::isfinite(cell))
                matrix[r * cols] = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

void repeatGenotypeLikelihoods(const std::vector<double>& matrix, size_t nAlleles, const std::vector<int>& rowSample,
                               int ploidy, double beta, std::vector<GenotypeLikelihoods>& out, AlleleCount& scratch)
{
    const double log10Ploidy = std::log10(static_cast<double>(ploidy));
    for (size_t s = 0; s < out.size(); ++s) {
        std::vector<double>& gl = out[s].gl;
        gl.clear();
        out[s].ploidy = ploidy;
        double best = -INFINITY;
        for (scratch.init(static_cast<int>(nAlleles) - 1, ploidy); scratch.index >= 0; scratch.next()) {
            const bool homozygous =
                std::find(scratch.counts.begin(), scratch.counts.end(), ploidy) != scratch.counts.end();
            // A sample without usable reads keeps only this term.
            double q = homozygous ? beta : 0.0;
            for (size_t r = 0; r < rowSample.size(); ++r) {
                const double* row = &matrix[r * nAlleles];
                if (rowSample[r] != static_cast<int>(s) || std::isnan(row[0]))
                    continue;
                // Sums the read's chance over the alleles, weighted by their copies in the
                // genotype. With chances 0.8 and 0.1, a diploid heterozygote gets (0.8 + 0.1) / 2
                // = 0.45.
                double sum = -INFINITY;
                for (size_t a = 0; a < nAlleles; ++a)
                    if (scratch.counts[a] > 0)
                        sum = log10_add(sum, row[a] + log10_int(scratch.counts[a]));
                q += sum - log10Ploidy;
            }
            gl.push_back(q);
            best = std::max(best, q);
        }
        // A difference of -1.234 becomes -1.2, and the best genotype becomes 0.
        for (double& q : gl)
            q = -0.1 * std::round(-10 * (q - best));
    }
}

void trimRepeatAlleles(VCFRecord::Allele& ref, std::vector<VCFRecord::Allele>& alts)
{
    int32_t m = ref.length;
    for (const VCFRecord::Allele& a : alts)
        if (a.length > 0)
            m = std::min(m, a.length);
    // The alleles are prefixes that differ by whole copies, so cutting equal amounts off their
    // ends keeps them comparable. A reference of 7 and a kept alternate of 5 are cut by 4, to 3
    // and 1.
    const int32_t cut = std::max(m - 1, 0);
    ref.length -= cut;
    for (VCFRecord::Allele& a : alts)
        if (a.length > 0)
            a.length -= cut;
}
