#ifndef VARIANT_ALGO_VCALL_GENOTYPER_H
#define VARIANT_ALGO_VCALL_GENOTYPER_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/annotator/site_evidence.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/BaseLikelihoodTable.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"

// The pile-up germline caller: SNPs from the bases the reads show at each
// position, indels from the reads' CIGARs scored with the pair-HMM against
// one haplotype per allele; no assembly. Writes VCF in emit modes variant,
// confident and all, or genotypes the sites of a given VCF.
class Genotyper : public VariantCallAlgo {
public:
    class Engine;

    struct Param {
        int32_t var_type = VT_SNP;  // VT_SNP and / or VT_INDEL
        int32_t min_base_qual = 17; // least base quality (and mapping quality for indels) used
        int32_t cap_base_qual = 1;  // 1: a base's quality is capped at its read's mapping quality
        int32_t ploidy = 2;
    };

    static constexpr uint32_t kReadFlagMask = 0x370704;
    // Unmapped and QC-failed reads stay dropped whatever --read_flag_mask says.
    static constexpr uint32_t kReadFlagFixed = 0x360204;

    // argv[0] is the algo's name, then its options and output. Throws
    // InvalidArgument on a bad option or input set-up.
    Genotyper(AlgoContext& ctx, int argc, char** argv);
    ~Genotyper() override;

    Algo::Engine* createEngine(AlgoContext& ctx) override;

    Param param;
    std::string phmmParam;
    uint32_t readFlagMask = kReadFlagMask;
    std::unique_ptr<PairHMM> pairHMM; // null in merge mode
    BaseLikelihoodTable table;        // empty in merge mode

private:
    void parseOptions(OptionParser& parser, int argc, char** argv);
};

// One allele of a candidate site. Alleles read from the given VCF start at
// the site (their reference text holds the base before an indel); alleles
// found in reads are anchored on the base before the indel, the site, and
// their texts (deleted and inserted bases) start one base after it.
struct PileupAllele {
    static constexpr int32_t kAnchored = INT32_MIN;

    const char* ref = nullptr;
    int32_t refLength = 0;
    const char* alt = nullptr;
    int32_t altLength = 0;
    int32_t anchor = 0; // kAnchored or 0

    // Where the allele's text starts on the reference: one past the site for
    // read-found alleles.
    int32_t offset() const { return anchor == kAnchored ? 1 : 0; }
};

// One record of the given VCF as the Genotyper takes it: REF and the usable
// ALT alleles (symbolic, "*", empty and non-base ones dropped), trimmed of
// the bases they all share at the end and then at the front, which moves
// the position right; type is their variant-type bits.
struct GivenAlleles {
    uint32_t pos = 0;
    AlleleSpan ref;
    std::vector<AlleleSpan> alts; // empty: a site without alternates
    int type = 0;

    // False for a record a FILTER other than "." or "PASS" leaves out. The
    // alleles point into the texts (NUL-terminated columns).
    bool read(uint32_t position, const char* refText, const char* altText, const char* filter);
};

// The per-walker worker: per window it loads the reference with a margin,
// piles the reads up into per-sample genotype log-likelihoods through the
// base likelihood table, finds indel candidates in the CIGARs (or takes the
// given sites), and then calls SNPs and indels position by position.
class Genotyper::Engine : public VariantCallAlgo::Engine {
public:
    using SiteMap = std::map<uint32_t, std::vector<PileupAllele>>;

    Engine(AlgoContext& ctx, Genotyper& algo);
    ~Engine() override;

    void exec(uint32_t start, uint32_t end) override;

    // Window steps, in the order exec runs them.
    // The given sites of [start, end) into the site maps, the window narrowed
    // to them; false when there is none.
    bool loadGivenAlleles(uint32_t& start, uint32_t& end);
    // Zeroes the pile-up of a window of that many positions.
    void prepareWindow(uint32_t length);
    // Indel candidates supported by enough reads, into indelSites.
    void findIndelCandidates(const std::vector<Read*>& reads, uint32_t start, uint32_t end);
    void pileupReads(const std::vector<Read*>& reads, uint32_t start, uint32_t end);
    // Ploidy 2: overlapping mates, each pair scored once where both read a base.
    void pileupPairs(const ReadPairs& pairs, uint32_t start, uint32_t end);
    void callSnp(uint32_t pos, uint32_t start, const std::vector<Read*>& reads);
    void callIndel(uint32_t pos, uint32_t start, const std::vector<Read*>& reads);

    // Starts a walk of the read's blocks of kinds over [start, end) cut to
    // its adapter-clipped span; false when no part of the read is left.
    static bool beginBlockWalk(Read* read, BlockIter& it, uint32_t start, uint32_t end, uint32_t kinds,
                               ReadSpan& span);

    // Per window: indel sites, given SNP sites, given sites without alternates.
    SiteMap indelSites;
    SiteMap givenSnpSites;
    std::set<uint32_t> givenRefSites;

private:
    // An indel seen in reads at one position: deleted or inserted bases.
    struct Candidate {
        const char* del;
        int32_t delLength;
        const char* ins;
        int32_t insLength;
        int32_t count; // reads; 0 once merged into a longer insertion
        int32_t next;  // the position's next candidate, -1 at the end
    };
    // The reference with one allele applied, in haplotypeBases_.
    struct Haplotype {
        size_t offset;
        int32_t length;
        int32_t change; // alternate minus reference length
    };

    // Sample s's accumulated values at window offset i.
    double* pileupAt(int s, uint32_t i) const
    {
        return pileup_.get() + (static_cast<size_t>(s) * capacity_ + i) * static_cast<size_t>(width_);
    }
    char refBase(uint32_t pos) const { return refWindow[pos - refWindowStart]; }
    void addBase(double* acc, int q, int b) const;
    // A data-less record of the site: no likelihoods, QUAL not a number.
    void emitWithoutData(uint32_t pos, const AlleleSpan& ref, const std::vector<Read*>& reads,
                         const std::vector<ReadClip>* clips,
                         const std::vector<std::vector<double>>* matrix);
    void addCandidate(uint32_t c, const char* del, int32_t delLength, const char* ins, int32_t insLength,
                      bool partial);
    // Each sample's genotype likelihoods from the scored rows of its reads;
    // false when no sample has a usable row.
    bool indelGenotypes(size_t nHaplotypes);
    // Phred-scaled values rounded to tenths, the best reading 0; fromMax
    // first makes them relative to the largest.
    static void roundRelative(std::vector<double>& gl, bool fromMax);

    const Param& param_;
    const PairHMM& hmm_;
    const BaseLikelihoodTable& table_;
    const uint32_t readFlagMask_;
    const int width_; // doubles per pile-up entry

    struct Free {
        void operator()(double* p) const;
    };
    std::unique_ptr<double, Free> pileup_; // samples x capacity_ entries
    std::vector<int32_t> depth_;           // per position: bases, deletions
    uint32_t capacity_ = 0;

    std::vector<Read*> reads_;
    std::vector<Read*> singles_;
    ReadPairs pairs_;
    std::vector<AlleleSpan> alts_;
    std::vector<int> siteBases_; // base index of each site allele, REF first
    std::vector<GenotypeLikelihoods> likelihoods_;
    AlleleCount siteGenotype_;
    AlleleCount baseGenotype_;

    // Pair pile-up: the first mate's base per window offset, for the pair
    // whose number the stamp holds.
    std::vector<uint32_t> mateStamp_;
    std::vector<uint8_t> mateBase_;
    std::vector<uint8_t> mateQual_;
    std::vector<uint32_t> matePositions_;
    uint32_t pairNumber_ = 0;

    // Indel candidate search.
    std::vector<int32_t> coverage_;   // per position, current sample
    std::vector<int32_t> indelReads_; // per position, current sample
    std::vector<int32_t> windowIns_;  // per position, all samples
    std::vector<int32_t> windowDel_;
    std::vector<int32_t> firstCandidate_; // per position, -1 for none
    std::vector<Candidate> candidates_;
    std::vector<const Candidate*> keptCandidates_;
    std::vector<size_t> sampleOrder_; // read indices, sample by sample
    std::vector<size_t> sampleStart_; // per sample, its first entry in sampleOrder_
    std::vector<size_t> sampleFill_;

    // Given alleles.
    std::vector<const VCFCache::Event*> givenEvents_;
    GivenAlleles givenRecord_;
    // Upper-case copies of the window's given REF and ALT texts; the site maps point into them.
    std::deque<std::string> givenText_;

    // Indel calling.
    std::vector<Haplotype> haplotypes_;
    std::vector<uint8_t> haplotypeBases_;
    std::vector<Allele> windows_;
    std::vector<ReadClip> clips_;
    std::vector<int> rowSample_;
    std::vector<double> matrix_;
    std::vector<std::vector<double>> rows_;
};

#endif
