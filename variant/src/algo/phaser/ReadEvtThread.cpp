/*
 * Reduces a read to the bases and qualities it shows at a sorted list of loci, and weighs its
 * mismatches against the reference or a pair of haplotypes. getReadEvtThread must run first, with
 * positions that match the loci passed later, since the other functions use one locus index k for
 * the thread, the loci and the haplotypes. Mismatches are summed as quality weights, and
 * compareWithHaplotypes turns the difference between two sums into a phase.
 */
#include "algo/phaser/ReadEvtThread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Assert.h"
#include "readdata/Read.h"

namespace {

// Quality 20 weighs 100 and quality 30 weighs 1000; the cap at 40 keeps a single base from adding
// more than 10000.
std::array<double, 256> makeQualityWeight()
{
    std::array<double, 256> w{};
    for (int q = 0; q < 255; ++q)
        w[q] = std::pow(10.0, std::min(q, 40) / 10.0);
    w[255] = 0;
    return w;
}

// Lower-case letters fall into slot 4 as well.
std::array<uint8_t, 256> makeBaseIndex()
{
    std::array<uint8_t, 256> t{};
    t.fill(4);
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}

} // namespace

const std::array<double, 256> qualityWeight = makeQualityWeight();
const std::array<uint8_t, 256> baseIndex = makeBaseIndex();

char alleleLetter(const PhaseLocus& locus, int32_t a)
{
    // An allele number beyond the alternatives yields 0, a letter that no base equals.
    if (a <= 0)
        return locus.ref;
    return static_cast<size_t>(a) <= locus.alts.size() ? locus.alts[a - 1] : 0;
}

void getReadEvtThread(Read* read, const std::vector<int32_t>& totLocus, ReadEvtThread& out)
{
    out.read = read;
    out.name = read->name;
    out.start = static_cast<int32_t>(read->pos);
    out.end = static_cast<int32_t>(read->end);
    out.len = read->len;
    // Both bounds use lower_bound, so a locus exactly at the exclusive end stays out.
    out.iEvt_s = std::lower_bound(totLocus.begin(), totLocus.end(), out.start) - totLocus.begin();
    out.iEvt_e = std::lower_bound(totLocus.begin(), totLocus.end(), out.end) - totLocus.begin();
    out.basequals.clear();
    if (out.iEvt_s >= out.iEvt_e)
        return;
    VASSERT_TEXT((out.iEvt_s >= out.iEvt_e) || (out.iEvt_s < static_cast<int64_t>(totLocus.size())),
                 "(readthread.iEvt_s >= readthread.iEvt_e) || (readthread.iEvt_s < totLocus.size())");
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    int64_t k = out.iEvt_s;
    BlockIter it;
    Read::initBlockIter(read, &it, read->pos, read->end, BLOCK_ALIGNED);
    while (k < out.iEvt_e && Read::nextBlock(read, &it)) {
        // Loci before this block lie in a deletion or skip; they still get an entry, because
        // base() and quality() index by k - iEvt_s.
        for (; k < out.iEvt_e && static_cast<uint32_t>(totLocus[k]) < it.rbeg; ++k)
            out.basequals.push_back(kGapPlaceholder);
        for (; k < out.iEvt_e && static_cast<uint32_t>(totLocus[k]) < it.rend; ++k) {
            // In a block with rbeg 100 and qbeg 5, the locus at 103 reads base 8 of the query.
            const uint32_t q = it.qbeg + (static_cast<uint32_t>(totLocus[k]) - it.rbeg);
            out.basequals.push_back(static_cast<uint16_t>(quals[q] << 8 | static_cast<uint8_t>(bases[q])));
        }
    }
    // A read ending in a deletion or skip still spans the loci after its
    // last aligned base.
    for (; k < out.iEvt_e; ++k)
        out.basequals.push_back(kGapPlaceholder);
    VASSERT(static_cast<int64_t>(out.basequals.size()) == out.iEvt_e - out.iEvt_s);
}

int alleleCode(const ReadEvtThread& thread, const PhaseLocus& locus, int64_t k)
{
    // The range test has to come first, since quality() does not check k. A gap placeholder has
    // quality 10 and passes, but its N matches no A, C, G or T and so ends as unknown.
    if (k < thread.iEvt_s || k >= thread.iEvt_e || thread.quality(k) < 10)
        return -1;
    const char b = thread.base(k);
    for (size_t j = 0; j < locus.alts.size(); ++j)
        if (locus.alts[j] == b)
            return static_cast<int>(j) + 1;
    return b == locus.ref ? 0 : -1;
}

double regionMismatchWeight(const ReadEvtThread& thread, const std::vector<PhaseLocus>& loci, int& mask)
{
    double sum = 0;
    // Low qualities count here too, and a gap adds 10. For length 150 the limit is 300: three
    // mismatches at quality 20 stay unmasked, one at quality 30 is over it.
    for (int64_t k = thread.iEvt_s; k < thread.iEvt_e; ++k)
        if (loci[k].tag == 0 && loci[k].ref != thread.base(k))
            sum += qualityWeight[thread.quality(k)];
    mask = sum > 2.0 * thread.len ? 1 : 0;
    return sum;
}

PairVerdict compareWithHaplotypes(const ReadEvtThread& thread, const std::vector<PhaseLocus>& loci,
                                  const std::vector<int32_t>& h0, const std::vector<int32_t>& h1, int64_t from,
                                  int64_t to, VerdictRule rule, const std::vector<uint8_t>* flags, int readIndex)
{
    PairVerdict v;
    const int64_t lo = std::max(from, thread.iEvt_s);
    const int64_t hi = std::min(to, thread.iEvt_e);
    for (int64_t k = lo; k < hi; ++k) {
        if (rule == VerdictRule::Final && flags && ((*flags)[k] & (TAG_POOR | TAG_BIASED | TAG_LOW_DEPTH)))
            continue;
        int32_t a0 = h0[k], a1 = h1[k];
        if (a0 == -1 && a1 == -1)
            continue;
        // With one haplotype unknown both take the known allele, so the locus adds the same to
        // both sums: it can make the read poor but cannot favour a phase.
        if (a0 == -1)
            a0 = a1;
        if (a1 == -1)
            a1 = a0;
        const char l0 = alleleLetter(loci[k], a0);
        const char l1 = alleleLetter(loci[k], a1);
        const char b = thread.base(k);
        const int q = thread.quality(k);
        if (phaseDebugLevel >= 8 && l0 != b && l1 != b)
            fprintf(stderr, "%d/%d ", static_cast<int>(k), static_cast<int>(loci[k].pos));
        if (q < 10)
            continue;
        if (l0 != b)
            v.mm0 += qualityWeight[q];
        if (l1 != b)
            v.mm1 += qualityWeight[q];
    }
    const double d = std::fabs(v.mm0 - v.mm1);
    const double m = std::min(v.mm0, v.mm1);
    v.weight = d;
    if (rule == VerdictRule::Range) {
        // Sums of 1000 and 4000 give d = 3000 and 3 * m = 3000, which is not poor, and phase 1;
        // 1000 and 3000 give d = 2000, which is poor.
        v.poor = m > 10000 || 3 * m > d;
        v.phase = v.poor || d < 1000 ? 0 : (v.mm0 < v.mm1 ? 1 : 2);
    } else {
        v.phase = d < 100 ? 0 : (v.mm0 < v.mm1 ? 1 : 2);
        // Poor needs both limits: a read of length 150 over 2 loci must reach 300 and 6000 even
        // against its better haplotype.
        v.poor = static_cast<int64_t>(m) >= 2 * static_cast<int64_t>(thread.len) &&
                 m >= 0.3 * qualityWeight[40] * static_cast<double>(thread.iEvt_e - thread.iEvt_s);
        if (v.poor)
            v.phase = 0;
    }
    if (phaseDebugLevel >= 4) {
        fprintf(stderr, " R%d %s mismatch %f %f", readIndex, thread.name ? thread.name : "", v.mm0, v.mm1);
        fprintf(stderr, rule == VerdictRule::Range ? " phase_ret %d %s \n" : "final phase_ret %d %s \n", v.phase,
                v.poor ? "POOR_READ_POST" : "");
    }
    return v;
}
