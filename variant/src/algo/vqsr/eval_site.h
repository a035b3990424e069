#ifndef VARIANT_ALGO_VQSR_EVAL_SITE_H
#define VARIANT_ALGO_VQSR_EVAL_SITE_H

// What the call-set evaluation knows of one VCF data line (Site), the pair
// of an eval line and a comp line that strata and evaluators receive
// (SitePair), the comparisons of two lines, and the walk over stratum
// combinations.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "algo/vcf_genotype.h"
#include "readdata/VCFCache.h"

// Kinds of the ALT alleles that differ from REF.
enum SiteType : int {
    SITE_SNP = 1,
    SITE_INDEL = 2,
    SITE_MNP = 4,
    SITE_SYMBOLIC = 8,
};

// One data line of one track, summarised once per window. It points into
// the event's text, which stays valid for the window.
struct Site {
    const VCFCache::Event* event = nullptr; // null: the empty side of a pair
    int track = -1;     // among the eval or the comp tracks, as the side says
    int typeFlags = 0;  // SiteType bits; 0 when no ALT differs from REF ("*" does not)
    int altCount = 0;   // ALT alleles other than "."
    // REF and the first ALT; a symbolic one is its one-byte code.
    const char* ref = nullptr;
    int refLen = 0;
    const char* alt = nullptr;
    int altLen = 0;
    // genotypeCodes of the line, filled by the engine (never empty for a
    // site with an event).
    std::span<const int> codes;

    Site() = default;
    // The summary of event as a line of the given track (codes left empty).
    Site(const VCFCache::Event& event, int track);
    // An empty side standing for the given track.
    static Site empty(int track)
    {
        Site s;
        s.track = track;
        return s;
    }

    std::string_view refText() const { return {ref, static_cast<size_t>(refLen)}; }
    std::string_view altText() const { return {alt, static_cast<size_t>(altLen)}; }
};

// An eval line with the comp line paired to it for the current comp track
// (comp side empty when none), or a comp line no eval line took (eval side
// empty, standing for the current eval track).
struct SitePair {
    Site eval;
    Site comp;
};

// 0: both sides typed and of different types; 1: one typed and one not,
// or other alleles; 2: same REF and first ALT.
int matchQuality(const Site& a, const Site& b);
// REF, then every ALT of the line (symbolic ones as their codes); out is
// cleared first.
void alleleList(const Site& site, std::vector<std::string_view>& out);
// Whether a's alleles are among b's: for two bi-allelic lines, a's REF and
// ALT each equal b's REF or ALT; else every allele of a's list is in b's.
bool allelesConcordant(const Site& a, const Site& b);
// FILTER is anything but empty, "PASS" or ".".
bool isFiltered(const VCFCache::Event& line);
// The line has at least one sample column.
bool hasSamples(const VCFCache::Event& line);
// One GenotypeClass per sample column, read from the column's start (a
// number, one separator, a number); a line without sample columns gives
// the single code GT_OTHER. Appended to out.
void genotypeCodes(const VCFCache::Event& line, std::vector<int>& out);
// Alternate alleles the samples carry: 1 per het, 2 per hom-var code.
int carriedAlleles(std::span<const int> codes);
// (A, G), (G, A), (C, T) or (T, C), upper case only.
bool isTransitionPair(char ref, char alt);

// Walks the stratum combinations that a set of masks (one per stratifier,
// one flag per state) enables, in ascending combination index: the first
// stratifier is the most significant digit.
class StratumWalk {
public:
    // The first combination; false when some mask enables nothing.
    bool start(const std::vector<std::vector<uint8_t>>& masks);
    // The next combination; false at the end.
    bool next();
    uint32_t index() const { return index_; }
    // The state chosen in each stratifier.
    const std::vector<int>& states() const { return states_; }

private:
    bool firstFrom(size_t k, int from);
    void computeIndex();

    const std::vector<std::vector<uint8_t>>* masks_ = nullptr;
    std::vector<int> states_;
    uint32_t index_ = 0;
};

#endif
