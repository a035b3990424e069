// Consensus of read clips: alignment of one clip to the consensus, and the
// per-position vote that updates it.
#include "algo/sv/SvConsensus.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "algo/assembler/smithwaterman.h"
#include "algo/sv/SvStageFiles.h"
#include "base/Assert.h"
#include "base/coop.h"
#include "readdata/Read.h"

// Refines a consensus sequence from read clips by alternating two steps: each clip is aligned to
// the current consensus, then the aligned clips vote on every position, where an allele may be one
// base, several bases or nothing. The CIGAR and anchor stored in a clip link the steps and are
// valid only for the consensus they were computed against, so a changed consensus needs new
// alignments before another vote. Separately, an index of the consensus's 8-base words bounds how
// many words of a sequence an alignment could leave intact, without running one.
const SMITHWATERMAN::SWParameters CONSENSUS_SW_PARAMETERS{1, -4, -6, -1};

namespace {

// Byte -> 0 A, 1 C, 2 G, 3 T, 4 N, 5 D, 4 for anything else.
struct BaseCodes {
    uint8_t code[256];
    constexpr BaseCodes() : code()
    {
        // Everything starts as 4, so any byte not named below is treated like N.
        for (int i = 0; i < 256; ++i)
            code[i] = 4;
        const char* letters = "ACGTND";
        for (uint8_t k = 0; k < 6; ++k) {
            code[static_cast<uint8_t>(letters[k])] = k;
            code[static_cast<uint8_t>(letters[k] - 'A' + 'a')] = k;
        }
    }
};
constexpr BaseCodes kBaseCodes;
// Indexed by base code: A has code 0 and gives T, C has code 1 and gives G; codes 4 and 5 both
// give N.
constexpr char kComplements[] = "TGCANN";

// The votes of one consensus position: alleles and their counts, few.
using VoteTable = std::vector<std::pair<std::string, int32_t>>;

// A linear search suffices for the few alleles of a position. The string is moved from only when
// the allele is new, so callers must clear a string they want to reuse.
void vote(VoteTable& table, std::string&& allele)
{
    for (auto& v : table)
        if (v.first == allele) {
            ++v.second;
            return;
        }
    table.emplace_back(std::move(allele), 1);
}

// Upper case only, unlike the word scan, which accepts either case.
bool plainBases(const std::string& s)
{
    for (char c : s)
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T')
            return false;
    return true;
}

// Calls fn(j, word, plain) for the word at each position j of seq, plain
// when it holds only A, C, G and T (in either case), until fn returns false.
template <class Fn>
void forEachWord(const std::string& seq, Fn fn)
{
    constexpr int64_t k = ConsensusWords::kWord;
    // Two bits per base make 16 bits for a word of 8, so the mask is 65535 and drops the base that
    // leaves the window.
    constexpr uint32_t mask = (1u << (2 * k)) - 1;
    const int64_t n = static_cast<int64_t>(seq.size());
    uint32_t word = 0;
    int64_t odd = -1; // the last position of another letter
    for (int64_t p = 0; p < n; ++p) {
        const uint8_t code = kBaseCodes.code[static_cast<uint8_t>(seq[static_cast<size_t>(p)])];
        if (code > 3)
            odd = p;
        // Another letter still shifts in two bits to keep the window aligned; those bits mean
        // nothing, which is why the word is flagged as not plain.
        word = (word << 2 | (code & 3u)) & mask;
        // The word ending at p starts at p + 1 - k and is plain when the last odd letter lies
        // before that start. An N at position 3 spoils the words starting at 0 to 3; the one
        // starting at 4 is plain again.
        if (p + 1 >= k && !fn(p + 1 - k, word, odd <= p - k))
            return;
    }
}

} // namespace

// A counting sort in two scans: the first counts each word one slot ahead, the running sum turns
// counts into start offsets, and the second scan places the positions. The extra last slot lets
// first_[w + 1] end the range of every word, even the highest.
ConsensusWords::ConsensusWords(const std::string& consensus)
    : length_(static_cast<int64_t>(consensus.size())), first_((size_t{1} << (2 * kWord)) + 1, 0)
{
    forEachWord(consensus, [&](int64_t, uint32_t w, bool plain) {
        if (plain)
            ++first_[w + 1];
        return true;
    });
    for (size_t w = 1; w < first_.size(); ++w)
        first_[w] += first_[w - 1];
    positions_.resize(first_.back());
    // A separate write cursor per word, so that first_ keeps the range starts needed by lookups.
    std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
    // Scanning left to right leaves each word's positions ascending, which the binary search in
    // inBand depends on.
    forEachWord(consensus, [&](int64_t i, uint32_t w, bool plain) {
        if (plain)
            positions_[next[w]++] = static_cast<int32_t>(i);
        return true;
    });
}

int64_t ConsensusWords::inBand(const std::string& seq, int64_t lo, int64_t hi, int64_t enough) const
{
    int64_t count = 0;
    forEachWord(seq, [&](int64_t j, uint32_t w, bool plain) {
        bool hit = !plain;
        if (plain) {
            const auto b = positions_.begin() + first_[w], e = positions_.begin() + first_[w + 1];
            // Finds the first occurrence not before the band; if that one is past the band, none
            // is inside. With j = 10, lo = -2, hi = 2 and occurrences at 5 and 40, the search for
            // 8 lands on 40, beyond 12, so there is no hit.
            const auto it = std::lower_bound(b, e, j + lo);
            hit = it != e && *it <= j + hi;
        }
        count += hit;
        // Once enough is reached the scan ends, so the result then means "at least this many"
        // rather than the full count.
        return count < enough;
    });
    return count;
}

int64_t ConsensusWords::inWindow(const std::string& seq, int64_t width) const
{
    const int64_t n = static_cast<int64_t>(seq.size());
    // Diagonal i - j at index i - j + n, i in [0, length), j in [0, n).
    std::vector<int32_t> pairs(static_cast<size_t>(length_ + n + 1), 0);
    int64_t odd = 0, total = 0;
    // Low-complexity sequence can pair every word with many: no bound then.
    const int64_t cap = 64 * (length_ + n);
    bool capped = false;
    forEachWord(seq, [&](int64_t j, uint32_t w, bool plain) {
        if (!plain) {
            ++odd;
            return true;
        }
        // Adding n keeps the index positive. For a consensus of 100 and a sequence of 50, i = 0
        // with j = 49 falls at index 1, and i = 99 with j = 0 at 149.
        for (uint32_t k = first_[w]; k < first_[w + 1]; ++k)
            ++pairs[static_cast<size_t>(positions_[k] - j + n)];
        total += first_[w + 1] - first_[w];
        capped = total > cap;
        return !capped;
    });
    // The largest value stands for "no bound known", so a caller must not read it as a count of
    // words.
    if (capped)
        return std::numeric_limits<int64_t>::max();
    const int64_t span = static_cast<int64_t>(pairs.size());
    // A negative width is treated as 0, and the window never exceeds the array, so it holds
    // between one diagonal and all of them.
    const int64_t w = std::min(std::max<int64_t>(width, 0) + 1, span);
    int64_t sum = 0, best = 0;
    for (int64_t d = 0; d < span; ++d) {
        sum += pairs[static_cast<size_t>(d)];
        // Slides the window by removing the diagonal that drops out: for width 2 the window is 3,
        // so at d = 3 diagonal 0 leaves and 1 to 3 remain.
        if (d >= w)
            sum -= pairs[static_cast<size_t>(d - w)];
        best = std::max(best, sum);
    }
    // Words with other letters were never placed on a diagonal, so all of them are added to keep
    // the result an upper bound.
    return best + odd;
}

char consensusComplement(char c)
{
    return kComplements[kBaseCodes.code[static_cast<uint8_t>(c)]];
}

void reverseComplement(std::string& seq)
{
    std::reverse(seq.begin(), seq.end());
    for (char& c : seq)
        c = consensusComplement(c);
}

void clipSequence(ConsensusClip& clip, std::string& out)
{
    out.clear();
    const ReadClip& rc = clip.rc;
    // An empty clip returns before its read is touched.
    if (rc.qstop <= rc.qstart)
        return;
    const char* bases = rc.read->bases();
    VASSERT(bases && rc.qstart >= 0 && rc.qstop <= rc.read->len);
    out.assign(bases + rc.qstart, bases + rc.qstop);
    if (clip.reversed)
        reverseComplement(out);
}

void alignToConsensus(const std::string& consensus, ConsensusClip& clip, bool debug, int32_t overhangStrategy)
{
    // Clips are aligned again in each round, so the counts and CIGAR of the previous alignment
    // must go first, or they would add up.
    clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = clip.maxGap = 0;
    clip.cigar.clear();
    clip.anchorStart = clip.anchorEnd = 0;
    std::string seq;
    clipSequence(clip, seq);
    // The engines need a base on either side; an empty alignment is skipped
    // by the vote.
    if (!seq.empty() && seq == consensus && plainBases(seq)) {
        // Every base matched is the one best alignment in every mode, and a
        // lone clip's consensus is its own sequence.
        clip.cigar.add(static_cast<uint32_t>(seq.size()), BAM_CMATCH);
    } else if (!seq.empty() && !consensus.empty()) {
        SMITHWATERMAN::SWPairwiseAlignment sw(overhangStrategy);
        SMITHWATERMAN::SWResult result;
        result.cigar = &clip.cigar;
        result.reset();
        sw.align(result, consensus.data(), static_cast<int32_t>(consensus.size()), seq.data(),
                 static_cast<int32_t>(seq.size()), &CONSENSUS_SW_PARAMETERS);
        // Starting the end at the start means an alignment without M or D covers no consensus
        // base.
        clip.anchorStart = clip.anchorEnd = result.offset;
    }
    // Walks the alignment with c in the consensus and q in the sequence. From anchor 10, 5M2D3M
    // takes c to 15, 17 and 20, so anchorEnd is 20, with nGap 1, nExt 2 and maxGap 2.
    int32_t c = clip.anchorStart, q = 0;
    for (CigarOp op : clip.cigar) {
        const int32_t k = static_cast<int32_t>(cigarOpLength(op));
        const uint32_t code = cigarOpCode(op);
        if (code == BAM_CMATCH) {
            for (int32_t i = 0; i < k; ++i, ++c, ++q) {
                if (consensus[static_cast<size_t>(c)] == seq[static_cast<size_t>(q)])
                    ++clip.nMatch;
                else
                    ++clip.nMismatch;
            }
            if (k > 0)
                clip.anchorEnd = c;
            continue;
        }
        // Soft clips are counted here too: 3S5M gives nGap 1 and nExt 3.
        clip.maxGap = std::max(clip.maxGap, k);
        ++clip.nGap;
        clip.nExt += k;
        if (code == BAM_CINS || code == BAM_CSOFT_CLIP) {
            q += k;
        } else if (code == BAM_CDEL) {
            c += k;
            clip.anchorEnd = c;
        } else {
            VASSERT_TEXT(false, "alignment operation other than M, I, D or S");
        }
    }
    if (debug)
        std::fprintf(stderr,
                     "Clip %s align to anchor at %d-%d, cigar %s, nMatch=%d nMismatch=%d nGap=%d nExt=%d maxGap=%d\n",
                     clip.rc.read->name, clip.anchorStart, clip.anchorEnd, cigarOpsToString(clip.cigar).c_str(),
                     clip.nMatch, clip.nMismatch, clip.nGap, clip.nExt, clip.maxGap);
}

// Every position has its own table of alleles. A clip votes only where its alignment covers the
// consensus, so positions are decided by different numbers of clips.
bool updateConsensus(std::string& consensus, std::vector<ConsensusClip>& clips, bool debug)
{
    std::vector<VoteTable> votes(consensus.size());
    std::string seq, pending;
    for (ConsensusClip& clip : clips) {
        if (clip.cigar.empty())
            continue;
        // The clip votes with the bases it was aligned with: reversed clips
        // with their reverse complement.
        clipSequence(clip, seq);
        size_t c = static_cast<size_t>(clip.anchorStart), r = 0;
        pending.clear();
        for (CigarOp op : clip.cigar) {
            const size_t k = cigarOpLength(op);
            switch (cigarOpCode(op)) {
            case BAM_CMATCH:
                for (size_t i = 0; i < k; ++i) {
                    VASSERT(c + i < votes.size() && r + i < seq.size());
                    std::string allele;
                    // Inserted bases go before the base that follows them.
                    if (i == 0 && !pending.empty())
                        allele = std::move(pending);
                    // Also resets the string after the move, whose content is otherwise
                    // unspecified, so the inserted bases are voted once only.
                    pending.clear();
                    allele += seq[r + i];
                    vote(votes[c + i], std::move(allele));
                }
                c += k;
                r += k;
                break;
            case BAM_CINS:
                VASSERT(r + k <= seq.size());
                // Held until the next consensus position. For consensus ACGT and clip ACTGT with
                // 2M1I2M, the T waits and position 2 receives the vote "TG"; if that wins, the new
                // consensus is ACTGT.
                pending.assign(seq, r, k);
                r += k;
                break;
            case BAM_CDEL:
                for (size_t i = 0; i < k; ++i) {
                    VASSERT(c + i < votes.size());
                    // A deleted base votes for the empty allele. When an insertion comes directly
                    // before, its bases become the vote of the first deleted position instead.
                    vote(votes[c + i], std::move(pending));
                    pending.clear();
                }
                c += k;
                break;
            case BAM_CSOFT_CLIP:
                // Clipped bases are stepped over without voting, so unaligned ends do not
                // influence the consensus.
                r += k;
                break;
            default:
                break;
            }
        }
    }

    std::string updated;
    updated.reserve(consensus.size() + 16);
    std::string changes;
    for (size_t p = 0; p < votes.size(); ++p) {
        VoteTable& table = votes[p];
        if (table.empty()) {
            // No clip covers this position, so its base is kept.
            updated += consensus[p];
            if (debug) {
                const auto* first = dynamic_cast<const BAMRead*>(clips.front().rc.read);
                const char* contig = first ? first->contigName() : nullptr;
                std::fprintf(stderr, "Err : allele empty around %s:%u\n", contig ? contig : "",
                             clips.front().rc.rstart);
            }
            continue;
        }
        // Key order: on equal counts the first allele wins.
        std::sort(table.begin(), table.end());
        // The empty allele sorts first, and a later one needs strictly more votes: with 2 votes
        // for a deletion and 2 for A, the position is deleted.
        size_t best = 0;
        for (size_t i = 1; i < table.size(); ++i)
            if (table[i].second > table[best].second)
                best = i;
        const std::string& chosen = table[best].first;
        updated += chosen;
        if (debug && !(table.size() == 1 && chosen.size() == 1 && chosen[0] == consensus[p])) {
            std::fprintf(stderr, "%d", static_cast<int>(p));
            for (size_t i = 0; i < table.size(); ++i)
                std::fprintf(stderr, "/%s%s(%d)", table[i].first.c_str(), i == best ? "*" : "",
                             table[i].second);
            std::fputc(' ', stderr);
            if (!(chosen.size() == 1 && chosen[0] == consensus[p]))
                changes += std::to_string(p) + ":" + consensus[p] + "->" + chosen + " ";
        }
    }
    const bool changed = updated != consensus;
    if (debug)
        std::fprintf(stderr, "\nChanged:%s\nnewConsensus len=%d : %s %s\n", changes.c_str(),
                     static_cast<int>(updated.size()), updated.c_str(), changed ? "update" : "no change");
    // From here on the stored anchors and CIGARs describe the old sequence, whose length may
    // differ.
    if (changed)
        consensus.swap(updated);
    return changed;
}

void refineConsensus(std::string& consensus, std::vector<ConsensusClip>& clips, int32_t debugLevel,
                     thread_coop* pool)
{
    // The traces of one thread must not interleave.
    if (debugLevel >= 2)
        pool = nullptr;
    // The limit ends the loop even if votes keep changing the consensus. After a stop without
    // change the clips' alignments fit the returned consensus; after a fifth round that changed
    // it, they still refer to the one before.
    for (int i = 0; i < 5; ++i) {
        if (debugLevel >= 2)
            std::fprintf(stderr, "align/update consensus iter %d mem=%d\n", i, peakMemoryMiB());
        // Each call reads the shared consensus and writes only its own clip, so the calls do not
        // depend on one another; the vote needs all of them done.
        forEachIndex(pool, clips.size(), [&](size_t k) {
            alignToConsensus(consensus, clips[k], debugLevel >= 2, SMITHWATERMAN::SW_MODE_CLIP);
        });
        if (!updateConsensus(consensus, clips, debugLevel >= 2))
            break;
    }
}
