#ifndef VARIANT_ALGO_PHASER_READPHASER_H
#define VARIANT_ALGO_PHASER_READPHASER_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/VCFCache.h"

class Read;
struct bam1_t;

// One record of a phased VCF that carries a phase set.
struct PhasedSite {
    int32_t pos = 0; // 0-based
    std::vector<std::string> alleles; // REF, then each ALT
    std::vector<int32_t> gt; // first sample's GT values; -1 for "."
    int32_t ps = -1; // first sample's PS; -1 when the record has none
};

// Assigns reads, given in position order contig by contig, to a haplotype
// of the phase set each read spans longest in a phased VCF. Keeps a window
// of the phased sites around the recent reads.
class ReadPhaser {
public:
    struct Verdict {
        int32_t phaseId = -1; // the chosen phase set, -1 none
        int32_t validEvt = 0; // sites in the chosen run
        double m1 = 0, m2 = 0; // mismatch weight against each haplotype
        int phase_ret = 0; // 0 undecided, 1 first haplotype, 2 second
        bool poor_read = false;
    };

    // mask 0 tags every read with its phase; otherwise bit k keeps reads
    // of phase k. The cache is not owned.
    ReadPhaser(uint32_t phaseSelectMask, const char phaseTag[2], VCFCache* cache, bool debug);
    ReadPhaser(const ReadPhaser&) = delete;
    ReadPhaser& operator=(const ReadPhaser&) = delete;
    ~ReadPhaser();

    // The read to keep (itself or a tagged copy that takes its place) or
    // null to drop it.
    Read* phaseRead(Read* read);
    // Moves the site window to cover the read.
    void loadSites(const Read* read);
    void clearSites();
    // False when the record carries no phase set.
    static bool parseSite(const VCFCache::Event& event, PhasedSite& site);
    // The scoring of one read against the loaded sites.
    Verdict scoreRead(Read* read) const;

    const std::deque<PhasedSite>& sites() const { return sites_; }
    uint32_t windowStart() const { return windowStart_; }
    uint32_t windowEnd() const { return windowEnd_; }

private:
    void loadRange(uint32_t start, uint32_t end, bool atFront);
    Read* retag(Read* read, const Verdict& v);

    uint32_t phaseSelectMask_;
    char phaseTag_[3];
    VCFCache* cache_;
    bool debug_;
    const char* contig_ = nullptr;
    bool contigSet_ = false;
    uint32_t windowStart_ = 0, windowEnd_ = 0;
    std::deque<PhasedSite> sites_;
    // Site positions, searched by bisection; kept contiguous for the
    // read-event thread.
    std::vector<int32_t> positions_;
    bam1_t* scratch_ = nullptr;
    std::vector<const VCFCache::Event*> events_;
};

#endif
