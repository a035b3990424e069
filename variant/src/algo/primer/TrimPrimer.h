#ifndef VARIANT_ALGO_PRIMER_TRIMPRIMER_H
#define VARIANT_ALGO_PRIMER_TRIMPRIMER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/primer/Amplicon.h"
#include "algo/primer/AmpliconStats.h"

class FAHandle;
class OutputFile;
class Read;
class ReadLite;
struct bam1_t;
namespace SMITHWATERMAN {
struct SWParameters;
}

// Primer trimming of amplicon reads: each read is matched to one amplicon of
// a table by the span of its fragment (or, on request, by its own ends), tagged
// with the amplicon's number, and its primer bases are masked with a low
// quality or soft or hard clipped. The main object parses and loads; each
// worker thread works on a clone, whose counts go back into the main
// object's when the clone is destroyed; the main object's finish reports.
class TrimPrimer {
public:
    enum Clip : int32_t { CLIP_UNSET = -1, CLIP_LOW_BQ = 0, CLIP_SOFT = 1, CLIP_HARD = 2 };
    enum Ends : int { END_START = 1, END_END = 2, END_BOTH = 3 };

    struct Span {
        int64_t start, end;
    };
    // A soft-clipped end re-anchored on a primer: its insert bounds replace
    // the amplicon's when the read is trimmed.
    struct Candidate {
        const Amplicon* amplicon = nullptr;
        uint32_t insertStart = 0, insertEnd = 0;
        int32_t startDist = 0, endDist = 0;
    };

    explicit TrimPrimer(const std::string& name);
    TrimPrimer(const TrimPrimer&) = delete;
    TrimPrimer& operator=(const TrimPrimer&) = delete;
    // A clone adds its counts into the main object's.
    virtual ~TrimPrimer();

    // A copy for one worker thread sharing the table and the reference bases.
    virtual TrimPrimer* clone(int threadIndex);
    // key=value pairs separated by ","; null is accepted. False after
    // printing every problem.
    virtual bool parse(const char* text);
    // Loads the table and its reference bases; false after printing why.
    virtual bool init(FAHandle* reference);
    // Main object, once every clone is gone: prints the summary on standard
    // error and writes the metrics file. Throws RuntimeError when the metrics
    // file cannot be written.
    void finish();

    // The read itself (unmatched, with discard_unmatched=0), a trimmed copy,
    // or null (dropped).
    Read* apply(Read* read);

    const Amplicon* findAmplicon(const ReadLite& read, int& ends);
    const Amplicon* matchSpan(const ReadLite& read, Span span, int ends, int advanced);
    void matchEnds(const ReadLite& read, bool pairTried, int& ends, const Amplicon*& first,
                   const Amplicon*& second);
    void countMatch(const Amplicon* first, const Amplicon* second, bool pairTried, int ends);

    const std::string& name() const { return name_; }
    bool isClone() const { return isClone_; }
    // Names of the reference contigs in reference order; null before init.
    const std::vector<std::string>* contigList() const { return contigs_.get(); }
    const std::vector<Amplicon>& amplicons() const { return *amplicons_; }
    const AmpliconStats& stats() const { return stats_; }
    AmpliconStats& stats() { return stats_; }
    const Candidate& bestCandidate() const { return best_; }

    // Parameters.
    std::string ampliconTable;
    std::string ampliconTag = "ZA";
    uint32_t trimBaseQual = 0;
    int32_t alignTol = 5;
    int32_t matchMode = 1;       // 1: fragment only; 0: fall back to the read's own ends
    int32_t trimMode = 1;        // 1: trim both ends once matched; 0: only the ends that matched
    int32_t discardUnmatched = -1;
    int32_t advancedMatch = 1;   // re-anchor soft-clipped ends on the primers
    int32_t clip = CLIP_UNSET;
    int32_t calcStat = 1;
    std::string metrics;
    int32_t swOverhangStrategy = 0;

private:
    friend void bam1_trim(TrimPrimer& trimmer, const Amplicon* amplicon, const ReadLite& read,
                          bam1_t* record, int ends, int clip);

    const Amplicon* reanchor(const ReadLite& read, Span span, const AmpliconPositions& positions,
                             uint64_t lo, uint64_t hi);
    // The integer of key, clamped into [lo, hi]; false after printing.
    bool parseInt(const std::string& key, const std::string& value, int64_t lo, int64_t hi,
                  int32_t& out) const;

    std::string name_;
    bool isClone_ = false;
    std::shared_ptr<std::vector<std::string>> contigs_;
    std::shared_ptr<std::vector<Amplicon>> amplicons_;
    std::shared_ptr<AmpliconIndex> index_;
    std::shared_ptr<SMITHWATERMAN::SWParameters> swParameters_;
    AmpliconStats stats_;
    AmpliconStats* parentStats_ = nullptr;
    // Claimed at parse so that a bad path fails before the run; written by
    // finish.
    std::unique_ptr<OutputFile> metricsFile_;

    // Per read.
    std::string cachedContig_;
    const AmpliconPositions* cachedPositions_ = nullptr;
    Candidate best_, current_;
    bam1_t* scratch_ = nullptr;
    bam1_t* rebuilt_ = nullptr;
    std::vector<uint32_t> cigar_;
    std::vector<char> bases_;
    std::string readSegment_, primerSegment_; // the two sides of a re-anchoring
};

// Switch of the primer alignment dumps on standard error (dbg_amplicon_sw).
extern int g_dbgAmpliconSw;

#endif
