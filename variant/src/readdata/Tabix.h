#ifndef VARIANT_READDATA_TABIX_H
#define VARIANT_READDATA_TABIX_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/GenomeIndex.h"
#include "readdata/binning.h"

class IOHandle;

// The ".tbi" index of a bgzip-compressed, position-sorted text file.
class Tabix : public GenomeIndex {
public:
    // Positions a tabix index can address: bins are defined below 2^29.
    static const uint32_t kMaxEnd = static_cast<uint32_t>(kIndexMaxPos);

    class Index : public ContigIndex {
    public:
        explicit Index(const std::string& name) : ContigIndex(name, kMaxEnd) {}
        ~Index() override;

        bool query(uint32_t begin, uint32_t end, ChunkList& chunks) override;
        void add(uint32_t begin, uint32_t end, int64_t offset) override;
        void addChunk(ContigIndex* shard, const OffsetMap& map) override;
        void setOffsetFloor(int64_t n, int64_t floor) override;

        int32_t refcnt = 0;
        int32_t baseWindow = 0; // -1: bins not loaded (lazy mode)
        int64_t dataOffset = -1;
        std::vector<int64_t> linear;
        std::map<uint32_t, ChunkList> bins;
        std::map<uint32_t, ChunkList>::iterator lastBin = bins.end();
    };

    explicit Tabix(const Param& param);
    ~Tabix() override;

    GenomeIndex* clone() override;
    ContigIndex* newContigIndex(const char* name) override;
    bool load(const std::string& dataPath) override;
    bool save(const std::string& dataPath) override;
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* ci) override;

    static uint32_t reg2bin(uint32_t begin, uint32_t end);
    // Moves bins whose chunks span less than `distance` into their parents.
    static void compressBins(Index* ci, int64_t distance, bool compressedOffsets);

    // magic, n_ref, format, col_seq, col_beg, col_end, meta, skip, l_nm
    int32_t header[9] = {};
    uint64_t nNoCoor = 0;
    int64_t compressDistance;

private:
    bool readContigData(IOHandle* in, Index* ci);

    std::mutex lock_;
    std::string indexPath_;
    IOHandle* reader_ = nullptr;
};

#endif
