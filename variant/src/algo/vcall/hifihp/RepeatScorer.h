#ifndef VARIANT_ALGO_VCALL_HIFIHP_REPEATSCORER_H
#define VARIANT_ALGO_VCALL_HIFIHP_REPEATSCORER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PairHMM;
class Read;
struct Allele;
struct ReadClip;

// Scores simulated reads of a repeat against the haplotype with the true
// copy count, to see which copy counts the pair-HMM expects to observe under
// trial gap-open qualities. Each read and haplotype is the repeat between
// the flanks "012345" and "543210", which match only themselves and pin the
// alignment on both sides.
class RepeatScorer {
public:
    // Reads of every count from lo to hi; true count m.
    RepeatScorer(const std::string& unit, int32_t m, int32_t lo, int32_t hi);
    // The counts m - w to m + w, those below 0 left out (their entries stay 0).
    RepeatScorer(const std::string& unit, int32_t m, int32_t w);
    ~RepeatScorer();
    RepeatScorer(const RepeatScorer&) = delete;
    RepeatScorer& operator=(const RepeatScorer&) = delete;

    // The share of each count of the range under the qualities, summing to
    // 1; false, out untouched, for a quality outside 10 to 254.
    bool score(int32_t insQual, int32_t delQual, std::vector<double>& out);

    // Entries of score's output, and the entry of the true count.
    size_t size() const { return static_cast<size_t>(size_); }
    int32_t trueIndex() const { return m_ - first_; }
    // The simulated text of count c.
    std::string haplotype(int32_t c) const;

private:
    void build(int32_t simFirst, int32_t simLast);

    std::string unit_;
    int32_t m_;
    int32_t first_; // count of entry 0
    int32_t size_;
    int32_t offset_ = 0; // entry of the first simulated read
    std::unique_ptr<PairHMM> hmm_;
    std::vector<uint8_t> quals_;
    std::vector<std::string> haplotypes_;
    std::string allele_;
    std::vector<std::unique_ptr<Read>> reads_;
    std::vector<ReadClip> clips_;
    std::vector<Allele> alleles_;
};

// Moves the two qualities one step at a time (insertion down, up, deletion
// down, up; the first strictly best move) while a move brings the scorer's
// distribution closer to target, measured as squared differences over every
// entry but the true count's.
void refineGapQualities(RepeatScorer& scorer, int32_t& insQual, int32_t& delQual, const std::vector<double>& target);

#endif
