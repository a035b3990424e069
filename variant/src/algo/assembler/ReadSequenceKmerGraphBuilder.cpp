/*
 * Builds a k-mer graph by threading sequences through it, so that sequences meet at the vertices
 * of k-mers that repeat within none of them. Construction turns each long enough sequence into a
 * row of k-mer ids, grouped by sample. A build then resets the arrays indexed by those ids, counts
 * repeats unless all k-mers are to be treated as unique, and threads group by group, crediting
 * edges that exist and adding those that do not. The reference has to be the first sequence, since
 * the repeat check looks at that one alone and later reads merge into its vertices. The evidence
 * query works on the same id rows and needs no graph.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "algo/assembler/GraphSequenceSet.h"
#include "algo/assembler/KmerTable.h"
#include "algo/assembler/smithwaterman.h"
#include "base/Assert.h"
#include "base/Logger.h"

namespace {
Logger kmerGraphBuilderLog("KmerGraphBuilder");
} // namespace

using GRAPH::KmerEdgeHandle;
using GRAPH::KmerVertexHandle;
using GRAPH::SeqKmerGraph;

// All k-mers are interned here, before a build sizes its arrays by the table's count. The id rows
// point at the entries of the sequence set, which must therefore stay in place while the builder
// is in use.
ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KmerTable& kmerTable, const GraphSequenceSet& sequences,
                                                           int k, bool startAtKnownVertex, int capacity,
                                                           bool toleratesRefRepeats)
    : kmerSize(k), singleSampleCapacity(capacity), kmerTable_(kmerTable), sequences_(sequences),
      toleratesRefRepeats_(toleratesRefRepeats), startAtKnownVertex_(startAtKnownVertex)
{
    VASSERT(kmerSize >= 1);
    groupSequences();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() = default;

std::string ReadSequenceKmerGraphBuilder::toString() const
{
    return "ReadThreadingAssembler{kmerSize=" + std::to_string(kmerSize) + "}";
}

std::string kmerToString(const Kmer& kmer) { return "Kmer{" + std::string(kmer.bases, kmer.length) + "}"; }

// ---- k-mer ids ----------------------------------------------------------------

void ReadSequenceKmerGraphBuilder::groupSequences()
{
    const uint64_t k = static_cast<uint64_t>(kmerSize);
    const uint64_t lead = kmerLeadWeight(k);
    for (const GraphSequenceSet::Entry& entry : sequences_.entries) {
        const GraphSequence& s = entry.sequence;
        // A sequence shorter than one k-mer is left out, so the rows kept have an element 0.
        if (s.stop - s.start < kmerSize)
            continue;
        // Names are compared as pointers, so entries of one sample must carry the same pointer to
        // share a group. Groups keep the order in which their samples first appear.
        auto group = std::find_if(groups_.begin(), groups_.end(),
                                  [&entry](const SampleGroup& g) { return g.sample == entry.sampleName; });
        if (group == groups_.end())
            group = groups_.insert(groups_.end(), SampleGroup{entry.sampleName, {}});
        SequenceKmers& sk = group->sequences.emplace_back();
        sk.sequence = &s;
        // Ids are counted from base 0, not from s.start, so kmerIds[i] is the k-mer beginning at
        // bases[i]. For ACGTA and k = 3 there are three: ACG, CGT and GTA.
        const int n = s.stop - kmerSize + 1;
        sk.kmerIds.resize(static_cast<size_t>(n));
        const char* b = s.bases;
        uint64_t h = kmerHash(b, k);
        sk.kmerIds[0] = kmerTable_.intern(b, k, h);
        for (int i = 1; i < n; ++i) {
            const char c = b[i + kmerSize - 1];
            const int slot = SMITHWATERMAN::baseIndexTable[static_cast<uint8_t>(c)];
            const int prev = sk.kmerIds[i - 1];
            int id;
            // The reference hashes each k-mer and records its successor links; reads follow those
            // links and hash only where none exists yet.
            if (s.isRef) {
                h = kmerRoll(h, lead, b[i - 1], c);
                id = kmerTable_.intern(b + i, k, h);
                kmerTable_.entry(prev).next[slot] = id;
            } else {
                // Slot 4 is shared by every byte other than A, C, G and T, so
                // it cannot tell which k-mer follows: look those up.
                id = slot < 4 ? kmerTable_.entry(prev).next[slot] : -1;
                if (id == -1) {
                    const Kmer* pk = kmerTable_.entry(prev).kmer;
                    // On the read path h still belongs to the first k-mer, so the roll starts from
                    // the hash kept with the previous one. The new link spares later reads the
                    // same lookup.
                    id = kmerTable_.intern(b + i, k, kmerRoll(pk->hash, lead, pk->bases[0], c));
                    kmerTable_.entry(prev).next[slot] = id;
                }
            }
            sk.kmerIds[i] = id;
        }
    }
}

void ReadSequenceKmerGraphBuilder::countRepeatedKmers(const SequenceKmers& sk)
{
    // The index of the last k-mer; at 0 there is just one, which cannot repeat.
    const int d = sk.sequence->stop - kmerSize;
    if (d <= 0)
        return;
    // One pass with per-id stamps instead of sorting the ids: an id counts
    // once per sequence it repeats in.
    const int stamp = ++stamp_;
    // For ids 7, 9, 7, 7 the third step raises the count of 7 to 1, and the fourth finds it
    // already stamped and leaves it there.
    for (int i = 0; i <= d; ++i) {
        const int id = sk.kmerIds[i];
        if (seenIn_[id] != stamp)
            seenIn_[id] = stamp;
        else if (countedIn_[id] != stamp) {
            countedIn_[id] = stamp;
            ++repeatCounts_[id];
        }
    }
}

// Counts repeats in all sequences but reports only whether the first one has any. That works
// because resetBuild zeroed the counts, so whatever is nonzero after the first pass came from that
// sequence.
bool ReadSequenceKmerGraphBuilder::findNonUniqueKmers()
{
    bool refRepeats = false;
    bool first = true;
    for (const SampleGroup& g : groups_) {
        for (const SequenceKmers& sk : g.sequences) {
            countRepeatedKmers(sk);
            if (first) {
                refRepeats = std::any_of(repeatCounts_.begin(), repeatCounts_.end(), [](int c) { return c != 0; });
                first = false;
            }
        }
    }
    return refRepeats;
}

// ---- building ------------------------------------------------------------------

void ReadSequenceKmerGraphBuilder::resetBuild(size_t kmerCount)
{
    // Stamps restart at 0 together with both stamp arrays, as the first sequence is given stamp 1
    // and 0 has to mean not seen.
    repeatCounts_.assign(kmerCount, 0);
    seenIn_.assign(kmerCount, 0);
    countedIn_.assign(kmerCount, 0);
    stamp_ = 0;
    uniqueVertices_.assign(kmerCount, SeqKmerGraph::null_vertex());
    refSourceIdx_ = -1;
    dumpCount_ = 0;
}

// Returns null when the first sequence repeats a k-mer and that is not tolerated. The groups are
// dropped in that case, leaving the builder nothing to thread or to report as evidence.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int* vertexIdCounter, int traceFlags)
{
    resetBuild(static_cast<size_t>(kmerTable_.count()));
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, singleSampleCapacity, vertexIdCounter);
    if (findNonUniqueKmers() && !toleratesRefRepeats_) {
        groups_.clear();
        return nullptr;
    }
    threadGroups(*graph, traceFlags);
    return graph;
}

// Skips the repeat count, so all counts stay 0 and each k-mer keeps a single vertex, even where
// the reference repeats it. The two switches set here remain set for later builds on this object.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraphAllUnique(int* vertexIdCounter, int traceFlags)
{
    creditBackwards_ = false;
    alwaysMergeUnique_ = true;
    resetBuild(static_cast<size_t>(kmerTable_.count()));
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, singleSampleCapacity, vertexIdCounter);
    threadGroups(*graph, traceFlags);
    return graph;
}

void ReadSequenceKmerGraphBuilder::threadGroups(Graph& g, int traceFlags)
{
    for (const SampleGroup& group : groups_) {
        for (const SequenceKmers& sk : group.sequences) {
            handleReadSequence(g, sk);
            if (traceFlags & 0x20) {
                const GraphSequence& s = *sk.sequence;
                std::fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, dumpCount_++,
                             group.sample ? group.sample : "", s.name ? s.name : "", s.start, s.stop);
                std::fflush(stderr);
                GRAPH::writeKmerGraphDot(g, std::cerr, 0, true);
            }
        }
        // With one kept count per edge, ending an uncounted edge's group
        // changes nothing; a larger heap keeps the zero counts too.
        if (singleSampleCapacity == 1) {
            for (const KmerEdgeHandle& e : counted_)
                g.data(e).flushSampleCount();
        } else {
            for (const KmerEdgeHandle& e : g.edgeRange())
                g.data(e).flushSampleCount();
        }
        counted_.clear();
    }
    // Marks the vertices registered as shared; copies made for repeated k-mers are not in this
    // array and stay unmarked.
    for (Vertex v : uniqueVertices_)
        if (v != Graph::null_vertex())
            g.data(v).mark = '+';
}

// An edge joins counted_ on its first nonzero credit within a sample group. The test has to come
// before the increment, which would hide that the count was still zero.
void ReadSequenceKmerGraphBuilder::credit(Graph& g, const KmerEdgeHandle& e, int count)
{
    GRAPH::MultiSampleEdge& d = g.data(e);
    if (!d.sampleCount && count)
        counted_.push_back(e);
    d.increment(count);
}

// The vertex borrows its k-mer from the table, so the table must outlive the graph. Registering
// the vertex as shared is left to the caller.
KmerVertexHandle ReadSequenceKmerGraphBuilder::makeVertex(Graph& g, int kmerId)
{
    GRAPH::MultiSampleKmerVertex d;
    d.kmer = kmerTable_.entry(kmerId).kmer;
    d.kmerId = kmerId;
    return g.newVertex(d);
}

// Finds where a read enters the graph: at a k-mer that already has a shared vertex, or at one
// without repeats, depending on startAtKnownVertex_. The last k-mer is not tried, since no edge
// would follow it; with start 0, stop 12 and k = 10 only 0 and 1 are candidates.
int ReadSequenceKmerGraphBuilder::findThreadingStart(const SequenceKmers& sk) const
{
    const GraphSequence& s = *sk.sequence;
    for (int i = s.start; i < s.stop - kmerSize; ++i) {
        const int id = sk.kmerIds[i];
        if (startAtKnownVertex_ ? uniqueVertices_[id] != Graph::null_vertex() : repeatCounts_[id] == 0)
            return i;
    }
    return -1;
}

void ReadSequenceKmerGraphBuilder::handleReadSequence(Graph& g, const SequenceKmers& sk)
{
    const GraphSequence& s = *sk.sequence;
    const ArenaVector<int>& ids = sk.kmerIds;
    const int a = s.isRef ? 0 : findThreadingStart(sk);
    if (a < 0)
        return;
    Vertex v = uniqueVertices_[ids[a]];
    // A repeated k-mer gets a vertex of its own that is not registered, so other sequences cannot
    // merge into it by id.
    if (v == Graph::null_vertex()) {
        v = makeVertex(g, ids[a]);
        if (repeatCounts_[ids[a]] == 0)
            uniqueVertices_[ids[a]] = v;
    }
    if (creditBackwards_)
        creditPrecedingEdges(g, s, v, *g.data(v).kmer, kmerSize - 2);

    Vertex prev = v;
    for (int i = a + 1; i <= s.stop - kmerSize; ++i) {
        const int h = ids[i];
        bool found = false;
        // Out-edges are tried before any shared vertex, which lets a sequence follow an existing
        // path through repeated k-mers too.
        for (const KmerEdgeHandle& e : g.outEdges(prev)) {
            const Vertex t = g.target(e);
            if (g.data(t).kmerId == h) {
                credit(g, e, s.count);
                prev = t;
                found = true;
                break;
            }
        }
        if (!found)
            prev = traceNextKmerNotFound(g, prev, sk, h);
    }

    // These are set after the walk, so refSourceIdx_ is still -1 and matches no id while the
    // reference itself is threaded. v is still the start vertex, as only prev has moved.
    if (s.isRef) {
        VASSERT(refSourceIdx_ == -1);
        refSourceIdx_ = ids[s.start];
        g.refSource = v;
        g.refSink = prev;
        g.refSourceKmerId = ids[a];
        g.refSinkKmerId = ids[s.stop - kmerSize];
    }
}

void ReadSequenceKmerGraphBuilder::creditPrecedingEdges(Graph& g, const GraphSequence& s, Vertex v,
                                                        const Kmer& startKmer, int pos)
{
    // Back along vertices with a single in-edge, while each predecessor's
    // last base is the base the read would have had there.
    for (; pos >= 0; --pos) {
        // With no in-edge the path ends, and with several it is unclear which one the read came
        // by. For a start k-mer ACGT the predecessors must end in G, then C, then A, so at most
        // three edges are credited.
        if (g.inDegree(v) != 1)
            return;
        const KmerEdgeHandle e = *boost::in_edges(v, g).first;
        const Vertex u = g.source(e);
        const Kmer& uk = *g.data(u).kmer;
        if (uk.bases[uk.length - 1] != startKmer.bases[pos])
            return;
        credit(g, e, s.count);
        v = u;
    }
}

KmerVertexHandle ReadSequenceKmerGraphBuilder::traceNextKmerNotFound(Graph& g, Vertex prev, const SequenceKmers& sk,
                                                                    int h)
{
    const GraphSequence& s = *sk.sequence;
    Vertex uniqueMergeVertex;
    if (alwaysMergeUnique_) {
        uniqueMergeVertex = uniqueVertices_[h];
    } else {
        // Reads never merge back into the reference's first k-mer.
        uniqueMergeVertex = h == refSourceIdx_ ? Graph::null_vertex() : uniqueVertices_[h];
        // A k-mer unique in the reference comes up once, and a repeated one is not registered, so
        // the reference finds no vertex here as long as it is threaded first.
        if (s.isRef)
            VASSERT(uniqueMergeVertex == g.null_vertex());
    }
    Vertex w = uniqueMergeVertex;
    if (w == Graph::null_vertex()) {
        w = makeVertex(g, h);
        // The second test matters for the reference's first k-mer: a read reaching it gets a new
        // vertex, which must not replace the registered one.
        if (repeatCounts_[h] == 0 && uniqueVertices_[h] == Graph::null_vertex())
            uniqueVertices_[h] = w;
    }
    const KmerEdgeHandle e = boost::add_edge(prev, w, g).first;
    g.data(e).init(s.isRef, s.count, singleSampleCapacity);
    // A new edge that starts with a count is listed here, because credit lists only edges whose
    // count is still zero.
    if (g.data(e).sampleCount)
        counted_.push_back(e);
    if (s.isRef) {
        g.data(prev).onRefEdge = true;
        g.data(w).onRefEdge = true;
    }
    return w;
}

// ---- evidence ---------------------------------------------------------------------

void ReadSequenceKmerGraphBuilder::getInvEvidence(const std::vector<bool>& excludedKmerIds, InvEvidence& out) const
{
    // Occurrences are appended and point into groups_, so they are valid only while the groups
    // stay unchanged.
    out.kmerSize = kmerSize;
    for (const SampleGroup& g : groups_) {
        for (const SequenceKmers& sk : g.sequences) {
            if (sk.sequence->isRef)
                continue;
            // Ids before the sequence's start exist in the row but are not evidence.
            for (size_t i = static_cast<size_t>(sk.sequence->start); i < sk.kmerIds.size(); ++i) {
                const size_t id = static_cast<size_t>(sk.kmerIds[i]);
                // An id beyond the end of the exclusion list counts as not excluded; the size test
                // also keeps the lookup in range.
                if (id >= excludedKmerIds.size() || !excludedKmerIds[id])
                    out.occurrences.push_back({&sk, static_cast<int>(i)});
            }
        }
    }
}
