/*
 * Derives artifact rates and qualities per substitution and reference context from raw
 * forward-strand counts, and writes them as six tab-separated tables. The cell method combines a
 * context's raw numbers with those of its reverse complement, and computeRates turns the eight
 * resulting counts into rates and qualities for both views. Once counting is over, finalize builds
 * the mirror table that makes cell cheap, then walks all cells to fill the summaries and error
 * records. The detail and OxoG rows recompute their cells while being written, whereas the other
 * tables read what finalize stored.
 */
#include "algo/metrics/LibraryArtifacts.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

const char* const kBase[4] = {"A", "C", "G", "T"};

enum View { kPreAdapter, kBaitBias };

// G>T is oxidation and C>T deamination before the adapters are ligated;
// G>T and C>A at the bait are the reference-strand biases of capture.
const char* artifactName(int r, int a, View view)
{
    if (view == kPreAdapter) {
        if (r == 2 && a == 3)
            return "OxoG";
        if (r == 1 && a == 3)
            return "Deamination";
    } else {
        if (r == 2 && a == 3)
            return "Gref";
        if (r == 1 && a == 0)
            return "Cref";
    }
    return "NA";
}

// The rate has to be above 0, which the floor in computeRates ensures. A rate of 0.001 gives 30
// and the floor of 1e-10 gives 100, so qualities lie between 0 and 100.
double quality(double rate)
{
    // + 0.0: a rate of 1 gives 0, not -0.
    return std::round(-10.0 * std::log10(rate)) + 0.0;
}

// The first cell of least quality in a view.
size_t findWorstContext(const std::vector<ArtifactCounts>& cells, View view)
{
    // The cells need their rates computed beforehand. An empty vector would also give 0, so a
    // caller that indexes with the result has to pass at least one cell.
    size_t worst = 0;
    for (size_t i = 1; i < cells.size(); ++i) {
        const double q = view == kPreAdapter ? cells[i].qscore : cells[i].baitQscore;
        const double w = view == kPreAdapter ? cells[worst].qscore : cells[worst].baitQscore;
        if (q < w)
            worst = i;
    }
    return worst;
}

// Rows are built in one buffer, written out in large pieces.
class RowWriter {
public:
    // The stream is borrowed and not closed here. The destructor writes the last partial buffer,
    // and copying is disabled because two copies would each write the same pending rows.
    explicit RowWriter(FILE* out) : out_(out) {}
    ~RowWriter() { flush(); }
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    RowWriter& text(const std::string& s) { return text(s.data(), s.size()); }
    RowWriter& text(const char* s) { return text(s, std::strlen(s)); }
    RowWriter& text(const char* s, size_t n)
    {
        tab();
        buf_.append(s, n);
        return *this;
    }
    RowWriter& count(uint64_t v)
    {
        tab();
        // The largest uint64_t has 20 digits, so the conversion fits and its error code needs no
        // check.
        char tmp[24];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        buf_.append(tmp, r.ptr);
        return *this;
    }
    // The cast loses nothing: qualities are already rounded to whole numbers and are not negative.
    RowWriter& qual(double q) { return count(static_cast<uint64_t>(q)); }
    RowWriter& rate(double r)
    {
        tab();
        buf_ += formatArtifactRate(r);
        return *this;
    }
    void end()
    {
        buf_ += '\n';
        first_ = true;
        // Checked only at a row's end, so the buffer is handed over in whole rows once it reaches
        // 1 MiB.
        if (buf_.size() >= (1u << 20))
            flush();
    }

private:
    void tab()
    {
        // Each field puts the separator before itself, except the first of a row, so a row has no
        // trailing tab.
        if (!first_)
            buf_ += '\t';
        first_ = false;
    }
    void flush()
    {
        // A failed write shows in the stream's error state, checked at close.
        if (!buf_.empty())
            (void)std::fwrite(buf_.data(), 1, buf_.size(), out_);
        buf_.clear();
    }

    FILE* out_;
    std::string buf_;
    bool first_ = true;
};

} // namespace

// Indexed by ArtifactTable, like the titles below; a new table needs its entry at the same place
// in both.
const char* const kArtifactTableSuffix[kArtifactTables] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

// The columns have to stay in the order in which appendRows writes the fields.
const char* const kArtifactTableTitle[kArtifactTables] = {
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\t"
    "CON_REF_BASES\tCON_ALT_BASES\tERROR_RATE\tQSCORE",
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\t"
    "WORST_PRE_CXT\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME",
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
    "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE",
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\t"
    "WORST_PRE_CXT\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME",
    "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE",
    "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
    "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\t"
    "C_REF_REF_BASES\tG_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\t"
    "C_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q",
};

// ---------------------------------------------------------------- geometry

ArtifactContexts::ArtifactContexts(int k)
    : k(k), side(1u << (2 * k)), D(1u << (4 * k))
{
}

uint32_t ArtifactContexts::reverseFlank(uint32_t f) const
{
    // Complemented digits, last one first.
    uint32_t out = 0;
    // With k = 1, flank A_C is code 1: the last digit C becomes G (2), then A becomes T (3),
    // giving 2 * 4 + 3 = 11, which is G_T. Applying it twice returns the original code.
    for (int j = 0; j < 2 * k; ++j, f >>= 2)
        out = out << 2 | (3 - (f & 3));
    return out;
}

std::string ArtifactContexts::kmer(uint32_t v) const
{
    std::string s(static_cast<size_t>(k), 'A');
    // Filled from the last base, which is the lowest digit: with k = 2, v = 6 = 1 * 4 + 2 gives
    // CG.
    for (int j = k - 1; j >= 0; --j, v >>= 2)
        s[static_cast<size_t>(j)] = "ACGT"[v & 3];
    return s;
}

std::string ArtifactContexts::context(int centre, uint32_t f) const
{
    // The quotient holds the bases before the centre and the remainder those after it: with k = 1,
    // code 11 around C gives GCT.
    return kmer(f / side) + kBase[centre] + kmer(f % side);
}

// ---------------------------------------------------------------- cells

void ArtifactCounts::add(const ArtifactCounts& o)
{
    // Rates and qualities do not add up, so they are left alone; computeRates has to run on the
    // sum afterwards.
    proRefBases += o.proRefBases;
    proAltBases += o.proAltBases;
    conRefBases += o.conRefBases;
    conAltBases += o.conAltBases;
    fwdCxtRefBases += o.fwdCxtRefBases;
    fwdCxtAltBases += o.fwdCxtAltBases;
    revCxtRefBases += o.revCxtRefBases;
    revCxtAltBases += o.revCxtAltBases;
}

void computeRates(ArtifactCounts& c)
{
    const uint64_t total = c.proRefBases + c.proAltBases + c.conRefBases + c.conAltBases;
    // Stays at the floor when nothing was observed, which gives quality 100.
    c.errorRate = c.minErrorRate;
    if (total > 0) {
        // In doubles: more con than pro errors is a negative rate, floored.
        const double r = (static_cast<double>(c.proAltBases) - static_cast<double>(c.conAltBases)) /
                         static_cast<double>(total);
        // 30 pro and 10 con errors in a million bases give 2e-5, quality 47. Errors spread evenly
        // over both orientations cancel out, so only the excess on the pro side counts.
        if (r > c.minErrorRate)
            c.errorRate = r;
    }
    c.qscore = quality(c.errorRate);

    auto strandRate = [&](uint64_t ref, uint64_t alt) {
        const uint64_t n = ref + alt;
        const double r = n > 0 ? static_cast<double>(alt) / static_cast<double>(n) : 0.0;
        return n > 0 && r > c.minErrorRate ? r : c.minErrorRate;
    };
    c.fwdErrorRate = strandRate(c.fwdCxtRefBases, c.fwdCxtAltBases);
    c.revErrorRate = strandRate(c.revCxtRefBases, c.revCxtAltBases);
    // Only an excess on the forward strand counts: 0.002 against 0.0005 leaves 0.0015, quality 28.
    // An excess on the reverse strand is floored here and shows in the complementary cell, where
    // the two strands are exchanged.
    const double d = c.fwdErrorRate - c.revErrorRate;
    c.baitErrorRate = d > c.minErrorRate ? d : c.minErrorRate;
    c.baitQscore = quality(c.baitErrorRate);
}

std::string formatArtifactRate(double rate)
{
    // The single-precision step is part of the printed result and can change the last digits. A
    // rate of 0.0123456789 becomes 12346 and prints as 0.012346; the floor of 1e-10 prints as
    // 0.000000.
    const float scaled = static_cast<float>(rate * 1e6);
    const double n = static_cast<double>(std::round(scaled));
    char buf[64];
    // Negative, very large and NaN values fail this test and take the printf path; the bound also
    // keeps the integer cast in range.
    if (n >= 0 && n < 1e15) {
        // The digits of n with the point six places in: what printf %.6f
        // prints for n / 10^6, without its cost on millions of rows.
        const auto v = static_cast<uint64_t>(n);
        char* p = std::to_chars(buf, buf + 24, v / 1000000).ptr;
        *p++ = '.';
        uint64_t frac = v % 1000000;
        // Six digits are always filled, from the right, so leading zeros of the fraction survive.
        for (int d = 5; d >= 0; --d, frac /= 10)
            p[d] = static_cast<char>('0' + frac % 10);
        return std::string(buf, p + 6);
    }
    std::snprintf(buf, sizeof buf, "%.6f", n / 1e6);
    return buf;
}

// ---------------------------------------------------------------- LibraryArtifacts

LibraryArtifacts::LibraryArtifacts(int k) : g_(k), raw_(rawSize(g_), 0) {}

ArtifactCounts LibraryArtifacts::cell(uint32_t i) const
{
    // The cell at context X and its mirror: the complementary substitution
    // at the reverse-complement context, whose forward observations are
    // this cell's reverse ones and whose orientations are swapped.
    int r, a;
    g_.substitutionBases(i, r, a);
    const uint32_t D = g_.D;
    const uint32_t f = i % D;
    // Reference counts are kept per centre and flank only, so the three substitutions of one
    // centre share them.
    const uint32_t x = static_cast<uint32_t>(r) * D + f;
    const uint64_t* p = raw_.data();
    const uint64_t refPro = p[refIndex(x, 0)], refCon = p[refIndex(x, 1)];
    const uint64_t altPro = p[altIndex(g_, i, 0)], altCon = p[altIndex(g_, i, 1)];
    uint64_t mirrorRefPro, mirrorRefCon, mirrorAltPro, mirrorAltCon;
    // After finalize the partner's numbers lie at this cell's own index. Before it, the else
    // branch looks them up through the reverse complement; both ways give the same counts while
    // the raw numbers stay unchanged.
    if (mirror_) {
        const uint64_t* m = mirror_.get();
        mirrorRefPro = m[refIndex(x, 0)];
        mirrorRefCon = m[refIndex(x, 1)];
        mirrorAltPro = m[altIndex(g_, i, 0)];
        mirrorAltCon = m[altIndex(g_, i, 1)];
    } else {
        const uint32_t rf = g_.reverseFlank(f);
        const uint32_t rx = static_cast<uint32_t>(3 - r) * D + rf;
        // The partner of C>A (1, 0) is G>T (2, 3).
        const uint32_t j = g_.cellIndex(3 - r, 3 - a, rf);
        mirrorRefPro = p[refIndex(rx, 0)];
        mirrorRefCon = p[refIndex(rx, 1)];
        mirrorAltPro = p[altIndex(g_, j, 0)];
        mirrorAltCon = p[altIndex(g_, j, 1)];
    }

    ArtifactCounts c;
    // Orientations cross over while strands do not. With 10 pro and 4 con here and 3 pro and 5 con
    // at the mirror, pro is 15 and con 7, forward 14 and reverse 8; both views split the same 22
    // observations.
    c.proRefBases = refPro + mirrorRefCon;
    c.conRefBases = refCon + mirrorRefPro;
    c.fwdCxtRefBases = refPro + refCon;
    c.revCxtRefBases = mirrorRefPro + mirrorRefCon;
    c.proAltBases = altPro + mirrorAltCon;
    c.conAltBases = altCon + mirrorAltPro;
    c.fwdCxtAltBases = altPro + altCon;
    c.revCxtAltBases = mirrorAltPro + mirrorAltCon;
    return c;
}

void LibraryArtifacts::buildMirror()
{
    // Reversing single k-mers takes a table of side entries instead of one of D = side * side.
    const uint32_t D = g_.D, side = g_.side;
    // The reverse flank of pre * side + post is rev(post) * side + rev(pre).
    std::vector<uint32_t> rev(side);
    for (uint32_t v = 0; v < side; ++v) {
        uint32_t out = 0, w = v;
        for (int j = 0; j < g_.k; ++j, w >>= 2)
            out = out << 2 | (3 - (w & 3));
        rev[v] = out;
    }
    // Not zeroed first: fresh pages are costly enough to touch once.
    mirror_.reset(new uint64_t[raw_.size()]);
    // Planes of D contexts, two numbers each: 4 of reference bases by
    // centre, then 12 of alternative bases by substitution (cell index / D).
    // A plane's mirror holds the complementary centre or substitution.
    for (uint32_t plane = 0; plane < 16; ++plane) {
        const bool alt = plane >= 4;
        const uint32_t own = alt ? plane - 4 : plane;
        // The centre's complement, for the reference planes; the alternative planes replace it
        // below.
        uint32_t other = 3 - own;
        if (alt) {
            int r, a;
            // own * D is the plane's first cell, at flank code 0. Plane 0, A>C, finds its partner
            // T>G in plane 11.
            g_.substitutionBases(own * D, r, a);
            other = g_.cellIndex(3 - r, 3 - a, 0) / D;
        }
        // The reference planes take 4 * 2D = 8D numbers and the alternative ones 12 * 2D = 24D.
        // Together they cover the whole buffer, which matters because it starts uninitialised.
        const size_t base = alt ? size_t{8} * D : 0;
        const size_t from = base + 2 * size_t{other} * D;
        const size_t to = base + 2 * size_t{own} * D;
        for (uint32_t pre = 0; pre < side; ++pre) {
            for (uint32_t post = 0; post < side; ++post) {
                const size_t f = size_t{pre} * side + post;
                const size_t rf = size_t{rev[post]} * side + rev[pre];
                // The two orientations are copied unswapped; cell does the swapping when it adds
                // them up.
                mirror_[to + 2 * f] = raw_[from + 2 * rf];
                mirror_[to + 2 * f + 1] = raw_[from + 2 * rf + 1];
            }
        }
    }
}

void LibraryArtifacts::finalize()
{
    // Comes first, because the cell calls below read the mirror. The mirror is a snapshot, so a
    // count changed later would disagree with it.
    buildMirror();
    summaries_.clear();
    errors_.clear();
    const uint32_t D = g_.D, side = g_.side;
    const std::string noBases(static_cast<size_t>(g_.k), 'N');
    std::vector<ArtifactCounts> preAgg(side), postAgg(side);
    for (int r = 0; r < 4; ++r) {
        for (int s = 0; s < 3; ++s) {
            // Undoes slot: for r = 1, s = 0, 1, 2 gives A, G, T.
            const int a = s >= r ? s + 1 : s;
            ArtifactCounts totals;
            preAgg.assign(side, ArtifactCounts());
            postAgg.assign(side, ArtifactCounts());
            uint32_t worstPre = 0, worstBait = 0;
            double worstPreQ = 0, worstBaitQ = 0;
            for (uint32_t f = 0; f < D; ++f) {
                ArtifactCounts c = cell(g_.cellIndex(r, a, f));
                computeRates(c);
                // Strictly smaller: ties keep the first context.
                if (f == 0 || c.qscore < worstPreQ) {
                    worstPre = f;
                    worstPreQ = c.qscore;
                }
                if (f == 0 || c.baitQscore < worstBaitQ) {
                    worstBait = f;
                    worstBaitQ = c.baitQscore;
                }
                // Sums counts rather than averaging rates, so contexts with many bases weigh more.
                // The same cell also goes to the aggregate of the k-mer before the centre and to
                // that of the k-mer after it.
                totals.add(c);
                preAgg[f / side].add(c);
                postAgg[f % side].add(c);
            }
            // The sums are complete only now that every flank code has been added.
            computeRates(totals);
            for (uint32_t v = 0; v < side; ++v) {
                computeRates(preAgg[v]);
                computeRates(postAgg[v]);
            }

            ArtifactSummary sum;
            sum.refBase = kBase[r];
            sum.altBase = kBase[a];
            auto fill = [&](ArtifactSummary::View& out, View view, uint32_t worst, double worstQ) {
                auto q = [view](const ArtifactCounts& c) {
                    return view == kPreAdapter ? c.qscore : c.baitQscore;
                };
                out.totalQscore = q(totals);
                out.worstCxt = g_.context(r, worst);
                out.worstCxtQscore = worstQ;
                const size_t wp = findWorstContext(preAgg, view);
                // The side that was summed over is shown as N: with k = 2, the worst leading k-mer
                // AC before G gives ACGNN.
                out.worstPreCxt = g_.kmer(static_cast<uint32_t>(wp)) + kBase[r] + noBases;
                out.worstPreCxtQscore = q(preAgg[wp]);
                const size_t wq = findWorstContext(postAgg, view);
                out.worstPostCxt = noBases + kBase[r] + g_.kmer(static_cast<uint32_t>(wq));
                out.worstPostCxtQscore = q(postAgg[wq]);
                out.artifactName = artifactName(r, a, view);
            };
            fill(sum.pre, kPreAdapter, worstPre, worstPreQ);
            fill(sum.bait, kBaitBias, worstBait, worstBaitQ);
            summaries_.push_back(std::move(sum));

            SubstitutionErrors e;
            e.refBase = kBase[r];
            e.altBase = kBase[a];
            // Pro and con together, so the error records do not depend on orientation.
            e.refCount = totals.proRefBases + totals.conRefBases;
            e.altCount = totals.proAltBases + totals.conAltBases;
            errors_.push_back(std::move(e));
        }
    }
}

void LibraryArtifacts::appendRows(ArtifactTable table, const std::string& sample,
                                  const std::string& library, FILE* out) const
{
    RowWriter w(out);
    const uint32_t D = g_.D, side = g_.side;
    // Built once, because the detail tables name a context on each of their 12 * D rows.
    std::vector<std::string> kmers(side);
    for (uint32_t v = 0; v < side; ++v)
        kmers[v] = g_.kmer(v);
    std::string cxt;
    // Returns one reused string, so the result holds only until the next call; the row writer
    // copies it at once.
    auto context = [&](const char* centre, uint32_t f) -> const std::string& {
        cxt = kmers[f / side];
        cxt += centre;
        cxt += kmers[f % side];
        return cxt;
    };

    switch (table) {
    case kPreAdapterDetail:
    case kBaitBiasDetail:
        for (uint32_t i = 0; i < 12 * D; ++i) {
            ArtifactCounts c = cell(i);
            // The cells are not stored with their rates, so these are computed anew for each row.
            computeRates(c);
            int r, a;
            g_.substitutionBases(i, r, a);
            w.text(sample).text(library).text(kBase[r]).text(kBase[a]).text(context(kBase[r], i % D));
            if (table == kPreAdapterDetail) {
                w.count(c.proRefBases).count(c.proAltBases).count(c.conRefBases).count(c.conAltBases);
                w.rate(c.errorRate).qual(c.qscore);
            } else {
                w.count(c.fwdCxtRefBases).count(c.fwdCxtAltBases).count(c.revCxtRefBases);
                w.count(c.revCxtAltBases).rate(c.fwdErrorRate).rate(c.revErrorRate);
                w.rate(c.baitErrorRate).qual(c.baitQscore);
            }
            w.end();
        }
        break;
    case kPreAdapterSummary:
    case kBaitBiasSummary:
        // Filled by finalize; before that the loop writes no rows.
        for (const ArtifactSummary& s : summaries_) {
            const ArtifactSummary::View& v = table == kPreAdapterSummary ? s.pre : s.bait;
            w.text(sample).text(library).text(s.refBase).text(s.altBase).qual(v.totalQscore);
            w.text(v.worstCxt).qual(v.worstCxtQscore).text(v.worstPreCxt).qual(v.worstPreCxtQscore);
            w.text(v.worstPostCxt).qual(v.worstPostCxtQscore).text(v.artifactName);
            w.end();
        }
        break;
    case kErrorSummary:
        // A substitution and its complement are one error: A>C with T>G, ...
        for (size_t j = 0; j < 6 && errors_.size() == 12; ++j) {
            const SubstitutionErrors& e = errors_[j];
            // The complement sits at the mirrored place in the order A>C ... T>G: C>A at 3 pairs
            // with G>T at 8. The size check in the loop writes nothing before finalize has filled
            // the twelve records.
            const SubstitutionErrors& m = errors_[11 - j];
            const uint64_t ref = e.refCount + m.refCount, alt = e.altCount + m.altCount;
            const double rate =
                ref + alt ? static_cast<double>(alt) / static_cast<double>(ref + alt) : 0.0;
            // This table has no sample and library columns, unlike the other five.
            w.text(e.refBase).text(e.altBase).text(e.refBase + ">" + e.altBase).count(ref).count(alt);
            w.rate(rate).end();
        }
        break;
    case kOxoG:
        // Every C-centred context in string order: its C>A cell gives the
        // reference-strand columns, the G>T cell of its reverse complement
        // the oxidation columns.
        for (uint32_t f = 0; f < D; ++f) {
            ArtifactCounts ca = cell(g_.cellIndex(1, 0, f));
            // The reversed flank keeps both cells on one piece of sequence: with k = 1, the row
            // ACA takes its G>T numbers from TGT.
            ArtifactCounts gt = cell(g_.cellIndex(2, 3, g_.reverseFlank(f)));
            computeRates(ca);
            computeRates(gt);
            // TOTAL_SITES is a constant 0 in each row, as sites are not counted here.
            w.text(sample).text(library).text(context("C", f)).count(0);
            w.count(gt.proRefBases + gt.proAltBases + gt.conRefBases + gt.conAltBases);
            // The con counts fill the NONOXO columns and the pro counts the OXO ones, so the pro
            // excess in errorRate is the oxidation rate.
            w.count(gt.conRefBases).count(gt.proRefBases).count(gt.proRefBases + gt.conRefBases);
            w.count(gt.conAltBases).count(gt.proAltBases).rate(gt.errorRate).qual(gt.qscore);
            w.count(ca.fwdCxtRefBases).count(ca.revCxtRefBases).count(ca.fwdCxtAltBases);
            w.count(ca.revCxtAltBases).rate(ca.baitErrorRate).qual(ca.baitQscore);
            // The G_REF rate is the forward-strand excess of the G>T cell, as the C_REF rate is
            // that of the C>A cell.
            w.rate(gt.baitErrorRate).qual(gt.baitQscore);
            w.end();
        }
        break;
    default:
        break;
    }
}
