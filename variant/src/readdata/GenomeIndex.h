#ifndef VARIANT_READDATA_GENOMEINDEX_H
#define VARIANT_READDATA_GENOMEINDEX_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

// Source stream offset -> destination offset of the same byte, filled by a
// byte-range copy; the difference of an entry holds up to the next key.
typedef std::map<int64_t, int64_t> OffsetMap;
// Half-open range of stream offsets (virtual offsets for BGZF files); the
// alignment layer's Chunk is the same range with named ends.
typedef std::pair<int64_t, int64_t> OffsetRange;
typedef std::vector<OffsetRange> ChunkList;

// Sorts chunks and merges those whose ends meet once both offsets are
// shifted right by `shift` bits (16: inside the same BGZF block).
void mergeChunks(ChunkList& chunks, int shift);

// Moves offsets of a shard file into the output it was appended to.
class OffsetTranslator {
public:
    // Empty map: a plain shift by destCurrent - srcStart.
    OffsetTranslator(const OffsetMap& map, int64_t destCurrent, int64_t srcStart)
        : map_(map), shift_(destCurrent - srcStart)
    {
    }
    int64_t operator()(int64_t x) const;

private:
    const OffsetMap& map_;
    int64_t shift_;
};

// The index of one position-sorted text file: a contig list and one
// ContigIndex per contig that has records.
class GenomeIndex {
public:
    struct Param {
        std::string format; // tabix preset; empty: the data file's extension decides
        bool exact = false;  // save without coarsening; writers register empty contigs
        bool coarse = false; // wider linear bins / coarser lazily loaded tabix bins
        bool lazy = false;   // tabix: load contig bins on first use
    };

    class ContigIndex {
    public:
        explicit ContigIndex(const std::string& name, uint32_t maxEnd = UINT32_MAX)
            : name(name), maxEnd(maxEnd)
        {
        }
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;
        virtual ~ContigIndex();

        // Chunks that cover every record overlapping [begin, end); false
        // when no record can overlap.
        virtual bool query(uint32_t begin, uint32_t end, ChunkList& chunks) = 0;
        virtual void start(int64_t offset);
        virtual void finish();
        // A record [begin, end) whose line ends at `offset`.
        virtual void add(uint32_t begin, uint32_t end, int64_t offset) = 0;
        // Appends a shard index of the same kind whose bytes were copied
        // to this index's file, translating its offsets through `map`.
        virtual void addChunk(ContigIndex* shard, const OffsetMap& map) = 0;
        // Forgets the first n records, which lie before `floor`.
        virtual void setOffsetFloor(int64_t n, int64_t floor) = 0;

        // Throws RuntimeError naming the contig when [begin, end) lies
        // beyond what this kind of index can address.
        void checkRange(uint32_t begin, uint32_t end) const;

        std::string name;
        int64_t startOffset = 0;
        int64_t currentOffset = 0;
        uint32_t lastBegin = 0;
        int64_t count = 0;
        const uint32_t maxEnd;

    protected:
        // The count once the first n records, those before floor, are
        // forgotten. A loaded tabix index counts chunks, not records, so the
        // count alone cannot tell: records remain exactly while bytes before
        // the current offset do.
        int64_t countAfterFloor(int64_t n, int64_t floor) const
        {
            const int64_t left = count - n;
            return floor < currentOffset ? (left > 0 ? left : 1) : 0;
        }
    };

    explicit GenomeIndex(const Param& param);
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;
    virtual ~GenomeIndex();

    // A new empty index of the same kind with the same contig list.
    virtual GenomeIndex* clone() = 0;
    // A new unregistered contig index of this kind.
    virtual ContigIndex* newContigIndex(const char* name) = 0;
    // Read/write the index file that belongs to a data file; false after
    // printing why.
    virtual bool load(const std::string& dataPath) = 0;
    virtual bool save(const std::string& dataPath) = 0;
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* ci);

    void setContigs(const std::vector<Contig>& contigs);
    // For a writer whose outputs wait under temporary names: save writes the
    // index to indexFile, and reads the size and time it records from
    // dataFile, while it still names the data path it is given.
    void setSaveTarget(const std::string& indexFile, const std::string& dataFile)
    {
        saveFile_ = indexFile;
        statFile_ = dataFile;
    }
    // Takes over a finished contig index; returns its record count.
    int64_t addContigIndex(ContigIndex* ci);

    const std::vector<Contig>& contigs() const { return contigs_; }
    int64_t total() const { return total_; }

    std::string format;
    bool exact;
    bool coarse;
    bool lazy;

protected:
    // Enters a contig index under its name; a new name is appended to the
    // contig list with length 0.
    void registerContigIndex(ContigIndex* ci);
    // The file save writes, and the one whose size and time it records.
    std::string saveFile(const std::string& dataPath, const char* suffix) const
    {
        return saveFile_.empty() ? dataPath + suffix : saveFile_;
    }
    const std::string& statFile(const std::string& dataPath) const
    {
        return statFile_.empty() ? dataPath : statFile_;
    }

    std::string saveFile_;
    std::string statFile_;
    std::vector<Contig> contigs_;
    std::map<std::string, ContigIndex*> contigMap_;
    int64_t total_ = 0;
};

// The index for an existing data file: an ".idx" next to it gives a linear
// index, else a ".tbi" or a ".gz" name gives a tabix index, else linear.
GenomeIndex* createGenomeIndex(const std::string& dataPath, const GenomeIndex::Param& param);

// The index for a file about to be written: the kind follows the name only
// (".gz": tabix, else linear).
GenomeIndex* createOutputIndex(const std::string& dataPath, const GenomeIndex::Param& param);
// The index file of that kind for dataPath, and the one of the other kind,
// which must not stay next to a rewritten file for readers to pick up.
std::string outputIndexFile(const std::string& dataPath);
std::string otherIndexFile(const std::string& dataPath);

// True when the last path component ends in ".gz".
bool hasGzExtension(const std::string& path);

#endif
