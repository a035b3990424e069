#ifndef VARIANT_ALGO_METRICS_LIBRARYARTIFACTS_H
#define VARIANT_ALGO_METRICS_LIBRARYARTIFACTS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Substitution errors of one sequencing library by reference context, and
// the six tables made of them.
//
// Bases are coded A 0, C 1, G 2, T 3; the complement of c is 3 - c. A
// context is the 2k + 1 reference bases around a centre; its flank code f
// is the base-4 number of the k bases before the centre then the k after it
// (leftmost most significant), so there are D = 16^k flank codes. A cell is
// one substitution r>a at one flank code, at index (3r + slot(r, a)) * D + f.

// The context geometry for k bases on each side.
struct ArtifactContexts {
    explicit ArtifactContexts(int k);

    // The alternatives of r in A, C, G, T order without r.
    static int slot(int r, int a) { return a > r ? a - 1 : a; }
    uint32_t cellIndex(int r, int a, uint32_t f) const
    {
        return (3 * static_cast<uint32_t>(r) + static_cast<uint32_t>(slot(r, a))) * D + f;
    }
    // r>a of a cell index.
    void substitutionBases(uint32_t i, int& r, int& a) const
    {
        r = static_cast<int>(i / (3 * D));
        const int s = static_cast<int>((i % (3 * D)) / D);
        a = s >= r ? s + 1 : s;
    }
    // The flank code of the same context read on the other strand.
    uint32_t reverseFlank(uint32_t f) const;
    // The k-mer of base-4 value v, A < C < G < T.
    std::string kmer(uint32_t v) const;
    // kmer(pre) + centre + kmer(post) of flank code f.
    std::string context(int centre, uint32_t f) const;

    int k;
    uint32_t side; // 4^k k-mers on each side
    uint32_t D;    // 16^k flank codes
};

// The counts of one cell in both views and, after computeRates, its rates
// and Phred-scaled qualities. Pre-adapter view: the read's fragment
// orientation is pro or con the context; bait-bias view: the context is met
// on the forward or the reverse reference strand.
struct ArtifactCounts {
    uint64_t proRefBases = 0;
    uint64_t proAltBases = 0;
    uint64_t conRefBases = 0;
    uint64_t conAltBases = 0;
    double errorRate = 0;
    double qscore = 0;
    uint64_t fwdCxtRefBases = 0;
    uint64_t fwdCxtAltBases = 0;
    uint64_t revCxtRefBases = 0;
    uint64_t revCxtAltBases = 0;
    double fwdErrorRate = 0;
    double revErrorRate = 0;
    double baitErrorRate = 0;
    double baitQscore = 0;
    double minErrorRate = 1e-10; // the floor of every rate

    // Adds the eight counts of o.
    void add(const ArtifactCounts& o);
};

// Rates floored at 1e-10, qualities -10 log10(rate) rounded half away from
// zero.
void computeRates(ArtifactCounts& c);

struct ArtifactSummary {
    std::string refBase, altBase;
    // Pre-adapter view, then bait-bias view: total quality, then the worst
    // whole context, the worst k bases before and after the centre.
    struct View {
        double totalQscore = 0;
        std::string worstCxt;
        double worstCxtQscore = 0;
        std::string worstPreCxt;
        double worstPreCxtQscore = 0;
        std::string worstPostCxt;
        double worstPostCxtQscore = 0;
        std::string artifactName;
    } pre, bait;
};

struct SubstitutionErrors {
    std::string refBase, altBase;
    uint64_t refCount = 0;
    uint64_t altCount = 0;
};

// The six tables, in the order of the output files.
enum ArtifactTable {
    kPreAdapterDetail,
    kPreAdapterSummary,
    kBaitBiasDetail,
    kBaitBiasSummary,
    kErrorSummary,
    kOxoG,
    kArtifactTables
};

// File name suffix and title line of each table.
extern const char* const kArtifactTableSuffix[kArtifactTables];
extern const char* const kArtifactTableTitle[kArtifactTables];

// One library's counts. They are kept as observations on the forward
// strand only, which is all the eight counts of every cell derive from: per
// context X and orientation o (0 pro, 1 con) the reference bases seen,
// raw[2X + o], X = centre * D + f; per cell i and orientation the
// alternative bases seen, raw[8D + 2i + o]. A base adds to one number.
class LibraryArtifacts {
public:
    explicit LibraryArtifacts(int k);

    static size_t rawSize(const ArtifactContexts& g) { return size_t{32} * g.D; }
    static size_t refIndex(uint32_t context, int orientation)
    {
        return 2 * size_t{context} + static_cast<size_t>(orientation);
    }
    static size_t altIndex(const ArtifactContexts& g, uint32_t cell, int orientation)
    {
        return size_t{8} * g.D + 2 * size_t{cell} + static_cast<size_t>(orientation);
    }

    const ArtifactContexts& geometry() const { return g_; }
    std::vector<uint64_t>& raw() { return raw_; }
    const std::vector<uint64_t>& raw() const { return raw_; }

    // The eight counts of cell i; rates not computed.
    ArtifactCounts cell(uint32_t i) const;

    // Summaries and error records of the twelve substitutions, in the order
    // A>C, A>G, A>T, C>A, ..., T>G; no count may change after it.
    void finalize();
    const std::vector<ArtifactSummary>& summaries() const { return summaries_; }
    const std::vector<SubstitutionErrors>& errors() const { return errors_; }

    // Writes this library's rows of a table (after finalize).
    void appendRows(ArtifactTable table, const std::string& sample, const std::string& library,
                    FILE* out) const;

private:
    // The mirror of every raw number: the same kind of observation at the
    // reverse-complement context (and complementary substitution), so that
    // the cells are read in one pass over both tables rather than by
    // random access into large ones.
    void buildMirror();

    ArtifactContexts g_;
    std::vector<uint64_t> raw_;
    // Null until finalize; every element is written by buildMirror.
    std::unique_ptr<uint64_t[]> mirror_;
    std::vector<ArtifactSummary> summaries_;
    std::vector<SubstitutionErrors> errors_;
};

// A rate as the tables print it: times 10^6 in single precision, rounded
// half away from zero, six decimals.
std::string formatArtifactRate(double rate);

#endif
