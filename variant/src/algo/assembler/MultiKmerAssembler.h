#ifndef VARIANT_ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
#define VARIANT_ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H

// The multi-k-mer assembler: one k-mer graph at the smallest k-mer size,
// pruned and turned into a k-mer path graph, then rebuilt for k + 1, k + 2,
// ... from the recorded read and reference occurrences of its k-mers until
// it is free of cycles and long-indel conflicts. Its paths become the
// candidate haplotypes, the best-covered ones when there are too many.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/MultiKmerParam.h"

struct PathInfo;
struct ReadClip;

namespace GRAPH {
class KmerPathGraph;
}

// The outcome of the graph growth. The graph is null only when FAILED;
// extraHaps is null when the run failed before the growth.
struct MultiKmerAssemblyResult {
    enum Status { FAILED = 0, HAS_VARIATION = 2 };

    MultiKmerAssemblyResult(int status, std::unique_ptr<GRAPH::KmerPathGraph> graph,
                            std::unique_ptr<std::vector<PathInfo>> extraHaps);
    ~MultiKmerAssemblyResult();

    int status;
    std::unique_ptr<GRAPH::KmerPathGraph> pGraph_;
    // Short isolated sequences kept while k grew; always dangling.
    std::unique_ptr<std::vector<PathInfo>> extraHaps;
};

class MultiKmerAssembler : public AssemblerBase {
public:
    MultiKmerAssembler(int minKmerSize, int8_t minBaseQuality);
    ~MultiKmerAssembler() override;

    // Copies the parameters and the region's depth.
    void setParam(const MultiKmerParam& p, int minDp);
    // The read-threading assembler's input, with the read bases that differ
    // from the reference outside active loci (activity values, one per
    // reference position, not below activeLocusThreshold) masked to quality
    // 0 when maskInactiveMismatch is set.
    std::unique_ptr<GraphSequenceSet> collectSequences(const std::vector<ReadClip>& clips,
                                                       const Haplotype& refHaplotype,
                                                       const std::vector<Haplotype*>& givenAlleles, FILE* trace,
                                                       int minLength, const std::vector<double>& activityValues) const;
    void runLocalAssembly(GraphSequenceSet* input, const Haplotype& refHaplotype,
                          AssemblyResultSet* results) override
    {
        runLocalAssembly_(input, refHaplotype, results);
    }
    void runLocalAssembly_(GraphSequenceSet* input, const Haplotype& refHaplotype, AssemblyResultSet* results);

    // Steps, in calling order.
    void adaptKmerSizeAndPruneFactor(int avgReadLen);
    std::unique_ptr<MultiKmerAssemblyResult> assembleKmerPathGraph(const GraphSequenceSet& input,
                                                                   const Haplotype& refHaplotype);
    void selectAndAlignHaplotypes(MultiKmerAssemblyResult& assembled, const Haplotype& refHaplotype,
                                  AssemblyResultSet* results, const GraphSequenceSet& input);
    // The two ways to place the candidates: all against the reference, the
    // dangling ones completed with reference bases; or one after another,
    // each against the most similar haplotype placed before it.
    void computeCigar(const std::vector<PathInfo>& candidates, const Haplotype& refHaplotype,
                      AssemblyResultSet* results);
    void computeCigarIterative(const std::vector<PathInfo>& candidates, const Haplotype& refHaplotype,
                               AssemblyResultSet* results);

    // The tumor-normal callers' settings: more haplotypes from smaller
    // graphs, each haplotype aligned against its nearest.
    void useTumorNormalLimits()
    {
        maxIndelLength = 100;
        maxHaplotypeCount = 128;
        maxNonPathVertexNum = 500;
        minDp = 10;
        coalignHap = true;
    }

    int minKmerSize;
    int maxKmerSize;
    int maxIndelLength = 100;
    int maxHaplotypeCount = 16;
    int maxNonPathVertexNum = 100000;
    // More candidate paths than this (counting the partial paths of every
    // vertex while they are enumerated) fail the region: their number grows
    // with the product of the graph's bubbles.
    int maxEnumeratedPaths = 4096;
    int minDp = 10;
    MultiKmerParam param;
    double activeLocusThreshold = 0;
    bool maskInactiveMismatch = false;
    bool keepDanglingSoftClips = false;
    bool coalignHap = false;
    int kmerVertexIdCounter = 0;
};

// The k-mer graph's low-weight chains removed: a chain (an edge from a
// branch point, the reference source or a vertex without in-edges, and the
// edges after it up to the next such vertex) stays when one of its edges is
// a reference edge or has a pruningCount of at least pruneFactor. Edges on
// no kept chain go, then vertices left without edges (but the reference
// source). A pruneFactor below 1 keeps everything.
void pruneLowWeightChains(int pruneFactor, GRAPH::SeqKmerGraph& graph);

class KmerTable;
class ReadSequenceKmerGraphBuilder;

// The path graph of a pruned k-mer graph (the builder's, over the table):
// its vertices the k-mers that are not plain pass-through points (and the
// reference ends), each with the reference and read occurrences of its
// k-mer; its paths every base between them.
void convertKmerGraphToKmerPathGraph(const GRAPH::SeqKmerGraph& kmerGraph, const KmerTable& table,
                                     const ReadSequenceKmerGraphBuilder& builder, GRAPH::KmerPathGraph& out);
// Rebuilds the path graph for k + 1 from the one for k (whose path
// sequences move over). oldClean: the old graph had neither a cycle nor a
// long indel, so a vertex with a single in-path or out-path links its paths
// without evidence. Isolated (k + 1)-mers go to extraHaps once k + 1 is at
// least maxKmerSize / 3.
void fixupKmerPathGraph(GRAPH::KmerPathGraph& old, GRAPH::KmerPathGraph& out, bool oldClean, int maxKmerSize,
                        bool dump, std::vector<PathInfo>& extraHaps);

// A haplotype's CIGAR against the reference made canonical: each run of
// mismatches and indels between matching bases becomes at most one M plus
// one I or D, and unmatched ends become soft clips (a leading one moves the
// haplotype's start).
void normalizeHapCigar(Haplotype& haplotype, const Haplotype& refHaplotype);

// Copies into out at most about targetDepth clips per base of the region,
// keeping every clip when there are few enough: the clips are bucketed by
// read start, the smallest buckets kept whole, and the others thinned by a
// shuffle that gives the same result on every call.
void downsampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int regionLength,
                         int targetDepth);

#endif
