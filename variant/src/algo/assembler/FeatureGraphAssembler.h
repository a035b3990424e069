#ifndef VARIANT_ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H
#define VARIANT_ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H

// The feature graph assembler builds no k-mer graph: it records, per
// reference position of the window, what the reads show in place of the
// reference base (features), optionally aligns soft-clipped read ends to the
// reference next to them, phases the positions where reads disagree through
// per-read scaffolds merged greedily into colours, and turns every allele
// combination into a haplotype.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"

class AssemblyResultSet;
class Haplotype;
class Read;
struct ReadClip;

// A 0-based reference position on the window's contig.
typedef uint32_t Locus;

class FeatureGraphAssembler {
public:
    // The caller's settings; it outlives the assembler.
    struct Param {
        int minReadLength = 10;        // read bases a clip must cover
        int minMapQual = 20;           // mapping quality a read must reach
        int minBaseQual = 15;          // a base counts when its quality is above this
        int minDepth = 0;              // positions of lower depth are not considered
        int minIndelSupport = 2;       // reads an indel-class allele needs
        double minIndelRatio = 0.01;   // ... as a fraction of the depth
        int minSnpSupport = 2;         // reads a one-base allele needs
        double minSnpRatio = 0.01;     // ... as a fraction of the depth
        int minScaffoldSupport = 0;    // scaffolds of fewer reads are dropped
        int maxHaplotypes = 128;       // colours that become haplotypes
        bool realignHaplotypes = true; // replace each built CIGAR by an alignment
        bool extendSoftclip = false;   // collect soft clips and align them
        int extendSoftclipThresh = -10; // per-base score floor of a clip alignment
    };

    // One allele of a position: the bases that take the place of the
    // reference base ("" deletes it, two or more carry an insertion).
    struct FeatureAllele {
        std::string sequence;
        int count = 0;
    };

    struct Feature {
        Locus pos = 0;
        char refBase = 0;
        int depth = 0; // addFeature calls on this record
        std::vector<FeatureAllele> alleles; // in the order first added
        // Index of alleles by sequence, -1 when absent. A scan serves the
        // few alleles of most positions; the map is filled only once noisy
        // reads give a position many.
        int findAllele(const std::string& sequence) const;
        std::map<std::string, int> alleleIndex;
    };

    // Clip keys: longer first, then byte-wise, so that prefixes follow the
    // longer clips they may merge into.
    struct ClipKeyLess {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        }
    };
    typedef std::map<std::string, std::vector<Read*>, ClipKeyLess> ClipReads;
    // Soft clips anchored at one window offset. Leading clips (anchor: the
    // read's alignment start) are stored reversed, so that both kinds begin
    // with the base next to the alignment; trailing clips are anchored one
    // past the read's last aligned base.
    struct SoftClips {
        ClipReads leading, trailing;
    };
    typedef std::vector<SoftClips> SoftClipTable; // one entry per window offset

    struct ClipFeature {
        Locus pos = 0;
        std::string sequence;
    };
    // One merged clip of an offset and the features its alignment produced
    // (none when the alignment was rejected).
    struct ClipExtension {
        std::string clip;         // as stored in the clip table
        std::vector<Read*> reads; // sorted by address, duplicates kept
        std::vector<ClipFeature> features;
    };
    struct ClipExtensions {
        std::vector<ClipExtension> leading, trailing;
    };
    typedef std::vector<ClipExtensions> ClipExtensionTable; // one entry per window offset

    // Per multi-allelic feature, the allele index a read shows there, -1 for
    // none.
    typedef std::vector<int> Scaffold;
    // Lexicographic, -1 above every index: keys come grouped by their first
    // decided entry.
    struct ScaffoldLess {
        bool operator()(const Scaffold& a, const Scaffold& b) const;
    };
    typedef std::map<Scaffold, int, ScaffoldLess> ScaffoldMap; // scaffold -> reads

    struct VertexInfo {
        Scaffold scaffold;
    };
    struct Vertex {
        VertexInfo vertexInfo;
        int support = 0;
        int firstFeature = 0; // first decided entry
        int endFeature = 0;   // one past the last decided entry
    };
    // A candidate haplotype: one allele choice per multi-allelic feature
    // (-1 undecided) and the reads merged into it.
    struct Color {
        std::vector<int> choice;
        double weight = 0;
    };

    FeatureGraphAssembler(const Param* param, uint32_t traceFlags) : param(param), traceFlags(traceFlags) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds the haplotypes built from the reads' features to results, skipping
    // those already there. refHap's bases are the reference of its genomeLoc.
    void assemble(const Haplotype& refHap, const std::vector<ReadClip>& reads, AssemblyResultSet* results);

    const Param* param;  // not owned
    uint32_t traceFlags; // 4: trace on standard error; any bit: colour coverage table
};

// The settings of a caller's fg_ options; the read-length and
// mapping-quality floors keep their defaults.
template <class Options>
FeatureGraphAssembler::Param featureGraphSettings(const Options& p)
{
    FeatureGraphAssembler::Param fg;
    fg.minBaseQual = p.fg_min_base_qual;
    fg.minDepth = p.fg_min_depth;
    fg.minIndelSupport = p.fg_min_indel_support;
    fg.minIndelRatio = p.fg_min_indel_ratio;
    fg.minSnpSupport = p.fg_min_snp_support;
    fg.minSnpRatio = p.fg_min_snp_ratio;
    fg.minScaffoldSupport = p.fg_min_scaffold_support;
    fg.maxHaplotypes = p.fg_max_haplotype;
    fg.realignHaplotypes = p.fg_haplotype_align;
    fg.extendSoftclip = p.fg_extend_softclip;
    fg.extendSoftclipThresh = p.fg_extend_softclip_thresh;
    return fg;
}

// ---- read features and feature selection ----------------------------------

// Counts one more observation of sequence (count reads) at the feature.
void addFeature(FeatureGraphAssembler::Feature& feature, const std::string& sequence, int count);

// Whether a clip takes part in feature collection and phasing.
bool isFeatureRead(const ReadClip& clip, Locus hapStart, Locus hapEnd, int minReadLength, int minMapQual);

// Fills features (one per window position) with what the eligible clips
// show, and with extendSoftclip clips with their soft-clipped ends, keyed by
// anchor offset. refBases start at hapStart.
void collectReadFeatures(Locus hapStart, Locus hapEnd, const std::vector<ReadClip>& reads, const char* refBases,
                         std::vector<FeatureGraphAssembler::Feature>& features,
                         FeatureGraphAssembler::SoftClipTable& clips, int minBaseQual, bool extendSoftclip,
                         int minReadLength, int minMapQual);

// Keeps the well-supported alleles of each position: positions with two or
// more go to multi, those with one that is not the reference base to single.
void selectFeatures(const std::vector<FeatureGraphAssembler::Feature>& features,
                    std::vector<FeatureGraphAssembler::Feature>& multi,
                    std::vector<FeatureGraphAssembler::Feature>& single, const FeatureGraphAssembler::Param& param);

// The alleles as "seq(count) ", "-(count) " for a deletion, then a newline.
std::string featureAllelesToString(const FeatureGraphAssembler::Feature& feature);

// ---- soft-clip extension ----------------------------------------------------

// Merges the clips of each offset into the longer clips they begin, aligns
// each merged clip to the reference next to its anchor, and adds the
// alleles of every accepted alignment to features, weighted by its reads.
void handleSoftClips(Locus hapStart, Locus hapEnd, const char* refBases,
                     const FeatureGraphAssembler::SoftClipTable& clips,
                     std::vector<FeatureGraphAssembler::Feature>& features,
                     FeatureGraphAssembler::ClipExtensionTable& extensions, int extendSoftclipThresh);

// "leading softclip at chr:pos CLIP generates pos:seq ...\n".
std::string clipExtensionToString(const FeatureGraphAssembler::ClipExtension& extension, bool leading,
                                  const char* contig, Locus anchor);

// ---- scaffolds and colours --------------------------------------------------

void addScaffold(FeatureGraphAssembler::ScaffoldMap& scaffolds, const FeatureGraphAssembler::Scaffold& scaffold);

// Counts, per read, the alleles it shows at the multi-allelic features, and
// drops the scaffolds of fewer than minScaffoldSupport reads.
void buildScaffolds(Locus hapStart, Locus hapEnd, const std::vector<ReadClip>& reads, int minBaseQual,
                    const std::vector<FeatureGraphAssembler::Feature>& multi,
                    const FeatureGraphAssembler::ClipExtensionTable& extensions,
                    FeatureGraphAssembler::ScaffoldMap& scaffolds, int minScaffoldSupport, bool extendSoftclip,
                    int minReadLength, int minMapQual);

// One vertex per scaffold, in map order.
std::vector<FeatureGraphAssembler::Vertex> makeVertices(const FeatureGraphAssembler::ScaffoldMap& scaffolds);

// Merges compatible vertices into colours, heaviest first, keeps the first
// maxHaplotypes and fills their undecided choices.
std::vector<FeatureGraphAssembler::Color> colorScaffolds(const std::vector<FeatureGraphAssembler::Vertex>& vertices,
                                                         const std::vector<FeatureGraphAssembler::Feature>& multi,
                                                         int maxHaplotypes, uint32_t traceFlags,
                                                         const char* contigName);

// "i:pos_allele+" per decided entry, "-" for a deletion.
std::string scaffoldToString(const FeatureGraphAssembler::Scaffold& scaffold,
                             const std::vector<FeatureGraphAssembler::Feature>& multi);

// ---- haplotypes -------------------------------------------------------------

// Appends allele index to a haplotype under construction.
void appendAllele(const std::vector<FeatureGraphAssembler::FeatureAllele>& alleles, int index, std::string& sequence,
                  Cigar& cigar);

// The reference window with every single feature and the chosen allele of
// each multi-allelic feature (choice: one entry per feature, -1 for the
// reference base, or empty for none). genomeLoc is left zero.
std::unique_ptr<Haplotype> createHaplotype(const std::vector<FeatureGraphAssembler::Feature>& multi,
                                           const std::vector<int>& choice,
                                           const std::vector<FeatureGraphAssembler::Feature>& single, Locus hapStart,
                                           Locus hapEnd, const char* refBases, bool realign);

#endif
