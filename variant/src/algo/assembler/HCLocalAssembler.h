#ifndef VARIANT_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
#define VARIANT_ALGO_ASSEMBLER_HCLOCALASSEMBLER_H

// The read-threading local assembler: one k-mer graph per k-mer size,
// pruned, its dangling branches joined back, turned into a sequence graph,
// simplified, and searched for the best haplotypes. When no size gives a
// usable graph it retries with larger k-mers.

#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/HaplotypeCoverage.h"

struct ReadClip;

// The outcome of one k-mer size. The graph is null only when FAILED.
struct AssemblyResult {
    enum Status { FAILED = 0, REFERENCE_ONLY = 1, HAS_VARIATION = 2 };
    typedef GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge> Graph;

    AssemblyResult(int status, std::unique_ptr<Graph> graph);
    ~AssemblyResult();

    int status;
    std::unique_ptr<Graph> pGraph_;
};

class HCLocalAssembler : public AssemblerBase {
public:
    // When no size gives a usable graph: kRetries more sizes, each
    // kRetryStep above the one before, from the largest.
    static constexpr int kRetries = 6;
    static constexpr int kRetryStep = 10;
    // The k-mer sizes the assembler takes: a k-mer has a base, and the
    // retries stay within an int. A size beyond the reference window or the
    // reads is no fault: it gives FAILED, or the reference alone.
    static constexpr int kMinKmerSize = 1;
    static constexpr int kMaxKmerSize = INT_MAX - kRetries * kRetryStep;

    // kmerSizes is the caller's and must not be empty.
    HCLocalAssembler(const std::vector<int>* kmerSizes, int8_t minBaseQuality);
    ~HCLocalAssembler() override;

    // The reference, the given alleles and the usable pieces of the clips.
    std::unique_ptr<GraphSequenceSet> collectSequences(const std::vector<ReadClip>& clips,
                                                       const Haplotype& refHaplotype,
                                                       const std::vector<Haplotype*>& givenAlleles, FILE* trace,
                                                       int minLength) const;
    void runLocalAssembly(GraphSequenceSet* input, const Haplotype& refHaplotype,
                          AssemblyResultSet* results) override;
    // The haplotypes ranked by how much of the input each explains alone.
    static void evaluateHaplotypes(const GraphSequenceSet& input, const std::vector<Haplotype*>& haplotypes,
                                   std::vector<HapCoverInfo>& out);

    // Steps, in calling order.
    std::vector<std::unique_ptr<AssemblyResult>> assembleKmerSizes(const GraphSequenceSet& input,
                                                                   const Haplotype& refHaplotype);
    std::unique_ptr<AssemblyResult> assembleKmerSize(const GraphSequenceSet& input, const Haplotype& refHaplotype,
                                                     int k, bool allowLowComplexity, bool allowNonUniqueRef,
                                                     bool cycleCheckAfterPruning);
    int cleanSequenceGraph(AssemblyResult::Graph& graph);
    void findBestPaths(const std::vector<AssemblyResult::Graph*>& graphs, const Haplotype& refHaplotype,
                       AssemblyResultSet* results);

    int maxPathsPerGraph = 128;
    bool recoverDanglingBranches = true;
    int minDanglingBranchLength = 4;
    const std::vector<int>* kmerSizes;
    bool noKmerSizeIncrease = false;
    int pruningSampleCount = 1;
    bool removeUnconnectedKmerPaths = true;
    bool returnRawSeqGraph = false;
    bool allowNonUniqueRefKmers = false;
    bool cycleCheckAfterPruning = false;
    int kmerVertexIdCounter = 0;
    int seqVertexIdCounter = 0;
    bool adaptivePruning = false;
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int pruneMaxVariants = 100;

private:
    std::unique_ptr<AssemblyResult::Graph> toSequenceGraph(GRAPH::SeqKmerGraph& kmerGraph);
    void pruneLowWeightChains(GRAPH::SeqKmerGraph& graph, int factor);
};

#endif
