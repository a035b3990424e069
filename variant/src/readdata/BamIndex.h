#ifndef VARIANT_READDATA_BAMINDEX_H
#define VARIANT_READDATA_BAMINDEX_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/BAMHandle.h"
#include "readdata/binning.h"

struct bam_hdr_t;

// One contig of a BAI index: bin number -> chunks (ascending bins), and the
// smallest record offset per 16 kb window.
typedef std::map<uint32_t, std::vector<Chunk>> BaiBins;
typedef std::vector<uint64_t> BaiLinear;

// Metadata bin of a contig: {first record, end of the last}, {mapped, unmapped}.
constexpr uint32_t BAI_PSEUDO_BIN = pseudoBin(kIndexLevels);
// Positions at or beyond this cannot be binned.
constexpr int64_t BAI_MAX_POS = kIndexMaxPos;
constexpr uint32_t BAI_MAX_CONTIG_LEN = 536870911;
// A linear entry not yet filled while building.
constexpr uint64_t BAI_MISSING = ~uint64_t(0);

// Smallest bin holding [beg, end).
int bai_reg2bin(int64_t beg, int64_t end);
// Set by the environment variable disable_bam_max_bin: no metadata bins.
bool baiPseudoBinsDisabled();

// The BAI index of a BAM file: loaded from a .bai (or built from the BAM),
// or built in memory by a writer and saved at the end.
class BamIndex : public BamIndexBase {
public:
    // Loads the index of a BAM file. modeText: "0" load only, "1" load or
    // build and save when none can be opened, "2" and up always build.
    BamIndex(const char* bamPath, const char* modeText);
    // An empty in-memory index of nRef contigs, saved to indexPath by finish.
    BamIndex(const char* indexPath, int32_t nRef);
    ~BamIndex() override;

    void finish() override;
    int query(int32_t tid, int32_t beg, int32_t end, BAMHandle::FetchState& out) override;
    int query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) override;
    // 0, or 1 when nothing can match; appends the merged chunks.
    int queryChunks(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) const;

    void load(const char* bamPath);
    void build(const char* bamPath);
    void save(const char* indexPath) const;
    void clear();

    // Where the records without coordinate start, and whether that is exact
    // (false: the caller must read forward from there). variant 0 for BAM,
    // 1 for the CRAM layer. (-1, true) when no contig has bins.
    static std::pair<int64_t, bool> unmappedOffset(const BamIndex& index, int variant);
    int64_t countReads() const;
    // The virtual offset just past the last record of tid the index knows
    // of; 0 when it lists none.
    uint64_t contigDataEnd(int32_t tid) const;
    // False, after one line per contig on standard error, when any contig is
    // too long for the index. True for a null header.
    static bool checkContigLengths(const bam_hdr_t* header);
    // Dumps the index when bam_index_print is set.
    void print(FILE* out) const;
    // True when b equals a up to one constant offset difference; differences
    // go to out when given.
    static bool compare(const BamIndex& a, const BamIndex& b, FILE* out);

    static void mergeChunks(BaiBins* bins, int32_t nRef);
    static void fillLinear(BaiLinear* linear, int32_t nRef);

    bool built = false;
    bool bigEndian = false;
    std::string indexFile; // the .bai a loaded index was read from
    int64_t indexTime = -1; // and its modification time
    int32_t n_ref = 0;
    uint64_t n_no_coor = 0;
    std::vector<BaiBins> bins;
    std::vector<BaiLinear> linear;
};

// On-the-fly index builder: fed the records of a sorted stream in order.
class BamIndexBaseHelper {
public:
    BamIndexBaseHelper() = default;
    BamIndexBaseHelper(const BamIndexBaseHelper&) = delete;
    BamIndexBaseHelper& operator=(const BamIndexBaseHelper&) = delete;
    virtual ~BamIndexBaseHelper();
    // Merges a part builder's one contig (its first slot), its offsets moved
    // by shift; returns the last position merged.
    virtual int32_t mergeContig(BamIndexBaseHelper& other, int32_t tid, uint64_t shift,
                                bool minusOneMissing) = 0;
    // Merges every contig of a whole-file builder, offsets moved by shift.
    virtual void mergeIndex(BamIndexBaseHelper& other, uint64_t shift) = 0;
    // Writes out index files kept by the builder (nothing for BAI).
    virtual void close();
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    // Fills index; its records start at firstOffset. The destructor stores
    // the count of records without coordinate into the index.
    BamIndexHelper(BamIndex* index, uint64_t firstOffset);
    // A part builder for one contig (firstTid) with arrays of its own;
    // posShift is the part's region start (a multiple of 16384).
    BamIndexHelper(int32_t firstTid, int32_t posShift, uint64_t firstOffset);
    ~BamIndexHelper() override;

    int32_t mergeContig(BamIndexBaseHelper& other, int32_t tid, uint64_t shift,
                        bool minusOneMissing) override;
    void mergeIndex(BamIndexBaseHelper& other, uint64_t shift) override;
    // Closes the open chunk at endOffset; unless partial, joins chunks that
    // meet in one block and fills the linear index.
    virtual void finish(int64_t endOffset, bool partial);
    // One record: 0; -1 for the first record without coordinate; -2 (after a
    // line on standard error) when out of range. Throws on unsorted input.
    virtual int bi_add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, uint64_t offset,
                       const char* name);
    // Whether a record at (tid, beg) named name may follow records whose
    // last contig is lastTid and last start lastCoor: true when it starts a
    // new contig, false when it continues lastTid; throws when unsorted.
    static bool checkOrder(int32_t lastTid, int32_t lastCoor, int32_t tid, int32_t beg,
                           const char* name);

    int32_t firstTid = 0;
    int32_t n_ref = 0;
    int32_t lastBin = -1;
    int32_t saveBin = -1;
    int32_t firstBin = -1;
    int32_t lastCoor = -1;
    int32_t lastTid = -1;
    int32_t saveTid = -1;
    uint64_t saveOff = 0;
    uint64_t lastOff = 0;
    uint64_t nMapped = 0;
    uint64_t nUnmapped = 0;
    uint64_t offBeg = 0;
    uint64_t offEnd = 0;
    uint64_t n_no_coor = 0;
    int64_t firstNoCoorOff = -1;
    int32_t posShift = 0;
    uint64_t* noCoorOut = nullptr;
    BaiBins* bins = nullptr;
    BaiLinear* linear = nullptr;

private:
    bool slotOk(int32_t tid) const { return tid >= firstTid && tid - firstTid < n_ref; }
    BaiBins& binsOf(int32_t tid) { return bins[tid - firstTid]; }
    BaiLinear& linearOf(int32_t tid) { return linear[tid - firstTid]; }

    // Arrays of a part builder.
    std::vector<BaiBins> ownBins;
    std::vector<BaiLinear> ownLinear;
};

#endif
