#ifndef VARIANT_ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H
#define VARIANT_ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H

// Threads the reference, the given alleles and the read pieces of a region
// into a k-mer graph for one k-mer size. A k-mer that repeats inside some
// sequence is non-unique and gets a new vertex wherever a path meets it; a
// unique k-mer has one vertex shared by every sequence. Edge counts are kept
// per sample group for pruning.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/GraphSequence.h"
#include "algo/assembler/SeqGraph.h"

class KmerTable;
class GraphSequenceSet;

class ReadSequenceKmerGraphBuilder {
public:
    // A kept sequence and the id of the k-mer at each of its positions
    // 0 .. stop - kmerSize (from the start of its bases, not from start).
    struct SequenceKmers {
        const GraphSequence* sequence;
        ArenaVector<int> kmerIds;
    };
    struct SampleGroup {
        const char* sample; // told apart by pointer, one per sample
        ArenaVector<SequenceKmers> sequences;
    };
    // One k-mer occurrence: a sequence and a position in it.
    typedef std::pair<const SequenceKmers*, int> Occurrence;
    struct InvEvidence {
        int kmerSize = 0;
        std::vector<Occurrence> occurrences;
    };

    // The table, the input and its bases must outlive the builder and the
    // graphs it makes; the input must not change meanwhile.
    ReadSequenceKmerGraphBuilder(KmerTable& kmerTable, const GraphSequenceSet& sequences, int kmerSize,
                                 bool startAtKnownVertex, int singleSampleCapacity, bool toleratesRefRepeats);
    ~ReadSequenceKmerGraphBuilder();
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

    // Null when the reference repeats a k-mer and that is not tolerated;
    // the builder cannot build again after that.
    std::unique_ptr<GRAPH::SeqKmerGraph> buildGraph(int* vertexIdCounter, int traceFlags);
    // Every k-mer unique: one vertex per threaded k-mer.
    std::unique_ptr<GRAPH::SeqKmerGraph> buildGraphAllUnique(int* vertexIdCounter, int traceFlags);

    // For every position of every sequence whose k-mer has an index c >= 0,
    // in sequence order: sink(list, sequence, position) with list c for the
    // reference and readOffset + c for reads.
    template <class Sink> void collectKmerEvidence(const ArenaVector<int>& indexOfKmer, int readOffset, Sink sink) const
    {
        for (const SampleGroup& g : groups_)
            for (const SequenceKmers& sk : g.sequences) {
                const bool isRef = sk.sequence->isRef;
                for (size_t i = static_cast<size_t>(sk.sequence->start); i < sk.kmerIds.size(); ++i) {
                    const int c = indexOfKmer[static_cast<size_t>(sk.kmerIds[i])];
                    if (c >= 0)
                        sink(isRef ? c : readOffset + c, sk.sequence, static_cast<int>(i));
                }
            }
    }
    // The read occurrences of k-mers outside the excluded set (indexed by id).
    void getInvEvidence(const std::vector<bool>& excludedKmerIds, InvEvidence& out) const;

    std::string toString() const;

    const ArenaVector<int>& repeatCounts() const { return repeatCounts_; }
    const ArenaVector<GRAPH::KmerVertexHandle>& uniqueVertices() const { return uniqueVertices_; }
    const std::vector<SampleGroup>& groups() const { return groups_; }

    const int kmerSize;
    const int singleSampleCapacity;

private:
    typedef GRAPH::SeqKmerGraph Graph;
    typedef GRAPH::KmerVertexHandle Vertex;

    void groupSequences();
    bool findNonUniqueKmers();
    void countRepeatedKmers(const SequenceKmers& sk);
    void resetBuild(size_t kmerCount);
    void threadGroups(Graph& g, int traceFlags);
    void handleReadSequence(Graph& g, const SequenceKmers& sk);
    int findThreadingStart(const SequenceKmers& sk) const;
    Vertex makeVertex(Graph& g, int kmerId);
    void creditPrecedingEdges(Graph& g, const GraphSequence& s, Vertex v, const Kmer& startKmer, int pos);
    Vertex traceNextKmerNotFound(Graph& g, Vertex prev, const SequenceKmers& sk, int h);
    // Adds a sequence's count to an edge, noting the edge when it is the
    // first count of the sample group.
    void credit(Graph& g, const GRAPH::KmerEdgeHandle& e, int count);

    KmerTable& kmerTable_;
    int dumpCount_ = 0;
    const GraphSequenceSet& sequences_;
    ArenaVector<int> repeatCounts_;
    ArenaVector<Vertex> uniqueVertices_;
    // Work space of countRepeatedKmers: the last sequence each id was seen
    // in, and counted as repeating in.
    ArenaVector<int> seenIn_, countedIn_;
    int stamp_ = 0;
    bool creditBackwards_ = true;
    int refSourceIdx_ = -1;
    const bool toleratesRefRepeats_;
    const bool startAtKnownVertex_;
    bool alwaysMergeUnique_ = false;
    std::vector<SampleGroup> groups_;
    // Edges the current sample group counted on: only they have a count to
    // end, where going over every edge per group costs samples x edges.
    std::vector<GRAPH::KmerEdgeHandle> counted_;
};

// "Kmer{<bases>}"
std::string kmerToString(const Kmer& kmer);

#endif
