/*
 * Maps position ranges on each contig to chunks of file offsets. LinearIndex carries the file-wide
 * fields and hands out per-contig objects through newContigIndex; both kinds of these derive from
 * ChrIndex, so one interface covers adding, querying, reading and writing. The interval kind also
 * gathers records in a pending block beside its tree.
 */
#ifndef VARIANT_READDATA_LINEARINDEX_H
#define VARIANT_READDATA_LINEARINDEX_H

#include <boost/intrusive/avl_set.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/GenomeIndex.h"

class IOHandle;

// The ".idx" index (feature index layout, version 3) of a plain,
// position-sorted text file: per contig either linear bins or an interval
// tree of record blocks.
class LinearIndex : public GenomeIndex {
public:
    // These numbers are also the ones VCF_INDEX_TYPE takes, so renumbering them would change what
    // a user's setting selects.
    enum { LINEAR = 1, INTERVAL_TREE = 2 };

    class ChrIndex : public ContigIndex {
    public:
        using ContigIndex::ContigIndex;
        virtual void optimize(double density) = 0;
        virtual bool read(IOHandle* in) = 0;
        virtual bool write(IOHandle* out) = 0;
    };

    explicit LinearIndex(const Param& param);

    GenomeIndex* clone() override;
    ContigIndex* newContigIndex(const char* name) override;
    bool load(const std::string& dataPath) override;
    bool save(const std::string& dataPath) override;

    // The kind new indexes get: VCF_INDEX_TYPE, read once per process.
    static int defaultType();
    // The kind a VCF_INDEX_TYPE value asks for: 1 or 2, else 1.
    static int parseType(const char* value);

    int32_t magic;
    int32_t type;
    int32_t version = 3;
    std::string indexedFile;
    // 4294967295 is 2^32 - 1, too large for a signed 32-bit integer, so the field must stay 64
    // bits wide.
    int64_t indexedFileSize = 4294967295LL;
    int64_t indexedFileTime = 4294967295LL;
    std::string md5;
    int32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
    int32_t binWidth;
    double density;
};

class LinearChrIndex : public LinearIndex::ChrIndex {
public:
    LinearChrIndex(const std::string& name, int32_t binWidth)
        : ChrIndex(name), binWidth(binWidth)
    {
    }

    bool query(uint32_t begin, uint32_t end, ChunkList& chunks) override;
    void finish() override;
    void add(uint32_t begin, uint32_t end, int64_t offset) override;
    void addChunk(ContigIndex* shard, const OffsetMap& map) override;
    void setOffsetFloor(int64_t n, int64_t floor) override;
    void optimize(double density) override;
    bool read(IOHandle* in) override;
    bool write(IOHandle* out) override;

    int32_t firstBin = 0;
    int32_t binWidth;
    int32_t longestFeature = 0;
    std::vector<int64_t> bins;
};

// One block of up to 600 consecutive records.
struct Interval : public boost::intrusive::avl_set_base_hook<> {
    uint32_t start = 0;
    uint32_t end = 0;
    // If this is 50, no interval in the subtree can overlap a query that starts at 60.
    uint32_t maxEnd = 0; // over the node's subtree
    int64_t blockStart = 0;
    int64_t blockEnd = 0;

    // Compares start first and file offsets last: 10-20 sorts before 10-30, and two blocks at
    // 10-20 sort by blockStart.
    friend bool operator<(const Interval& a, const Interval& b)
    {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.end != b.end)
            return a.end < b.end;
        if (a.blockStart != b.blockStart)
            return a.blockStart < b.blockStart;
        return a.blockEnd < b.blockEnd;
    }
};

// Intrusive: the links live inside each Interval and the tree neither copies nor frees its nodes,
// so a node must outlive its membership. Intervals equal in all four compared fields can coexist.
typedef boost::intrusive::avl_multiset<Interval> IntervalTree;

class IntervalTreeChrIndex : public LinearIndex::ChrIndex {
public:
    // At this limit, 1500 records need at least three blocks, such as 600, 600 and 300.
    static const int kBlockRecords = 600;

    explicit IntervalTreeChrIndex(const std::string& name) : ChrIndex(name) {}
    ~IntervalTreeChrIndex() override;

    bool query(uint32_t begin, uint32_t end, ChunkList& chunks) override;
    void start(int64_t offset) override;
    void finish() override;
    void add(uint32_t begin, uint32_t end, int64_t offset) override;
    void addChunk(ContigIndex* shard, const OffsetMap& map) override;
    void setOffsetFloor(int64_t n, int64_t floor) override;
    // There are no bins to resize here, so the density is ignored.
    void optimize(double) override {}
    bool read(IOHandle* in) override;
    bool write(IOHandle* out) override;

    IntervalTree intervals;
    Interval pending;
    int32_t pendingCount = 0;

private:
    // A const reference cannot itself be linked into the tree, which needs a modifiable node that
    // stays alive.
    void insert(const Interval& iv);
    void updateMaxEnds();
    // Starts true because an empty tree has no maxEnd to be out of date.
    bool maxEndsValid_ = true;
};

#endif
