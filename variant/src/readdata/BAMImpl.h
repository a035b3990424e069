#ifndef VARIANT_READDATA_BAMIMPL_H
#define VARIANT_READDATA_BAMIMPL_H

#include <cstdint>

#include "readdata/BAMHandle.h"

class BGZFHandle;
class BamIndex;

// Error codes of a BAM handle (besides the stream's own).
enum : uint32_t {
    BAM_ERR_HEADER = 32,     // "Invalid BAM header"
    BAM_ERR_TRUNCATED = 64,  // "corrupted or truncated"
    BAM_ERR_TID = 128,       // "out of bound tid"
    BAM_ERR_QNAME = 256,     // "empty query name" / "output empty query name"
    BAM_ERR_POS = 512,       // a position outside its contig
    BAM_ERR_CIGAR = 1024,    // CIGAR and sequence lengths differ
    BAM_ERR_INPUT = 2048,    // the stream could not deliver the bytes (disk, network)
};

// A BAM file over a BGZF stream.
class BAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        using BAMHandle::FetchState::FetchState;
        ~FetchState() override;
    };

    explicit BAMImpl(const char* path);
    BAMImpl(IOHandle* stream, const char* path);
    ~BAMImpl() override;

    void open(const char* mode) override;
    [[nodiscard]] int close() override;
    BAMHandle* reopen() override;
    void setParallelFlush(thread_coop* pool, IOHandle::BlockCallback blockCallback, void* userData,
                          IOHandle::BudgetFunc budget) override;
    std::shared_ptr<BAMHandle::FetchState> newFetchState() override;
    [[nodiscard]] int readHeader() override;
    [[nodiscard]] int writeHeader() override;
    [[nodiscard]] int skipHeader() override;
    [[nodiscard]] int seekNoCoor() override;
    [[nodiscard]] int readRecord(bam1_t*& rec) override;
    [[nodiscard]] int writeRecord(const bam1_t* rec) override;
    int64_t tell() override;
    [[nodiscard]] int seek(int64_t offset) override;
    [[nodiscard]] int flush(int flag) override;
    void setIndex(BamIndexBase* index) override;
    int eofMarkerSize() const override { return 28; }
    const char* indexSuffix() const override { return ".bai"; }
    int64_t countReads() override;
    bool canCountReads() const override { return true; }
    // Writes one record from its core and a data block of length bytes:
    // length + 36, or -1.
    virtual int writeRaw(const bam1_t* rec, int32_t length, const uint8_t* data);

    // Makes room for n bytes in the current output block, so that a record
    // of n bytes does not straddle two blocks; throws when that fails.
    int reserve(int n);

    BGZFHandle* bgzfStream() const { return bgzf; }

private:
    // Throws when a placed read follows the last one the loaded index knows.
    void checkIndexReachesLastPlacedRead(const BamIndex& bai);
    int copyStreamError();
    int fail(uint32_t code, const char* message);
    int readExact(void* buf, size_t n);
    int readGrowing(char** out, size_t n);
    int endOfUnplaced();

    BGZFHandle* bgzf = nullptr;
    bool ownsHeader = false;
    // Unplaced records read since seekNoCoor, held against the index's
    // count at the end of the file; -1 when not reading the unplaced tail.
    int64_t unplacedRead_ = -1;
};

#endif
