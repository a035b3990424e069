#ifndef VARIANT_READDATA_CRAM_CRAMIMPL_H
#define VARIANT_READDATA_CRAM_CRAMIMPL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "readdata/BAMHandle.h"
#include "readdata/cram/cram_api.h"

class CramRef;

// The alignment-file handle of a CRAM file: BAMHandle operations turned into
// calls of the CRAM codec interface. Positions are CRAM virtual offsets,
// container offset << 16 | slice number. The reference reader stays with
// the caller; bases reach the codec through its CramRef cache.
class CRAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        using BAMHandle::FetchState::FetchState;
        // Restricts decoding to the region, then reads as the BAM cursor does.
        void fetch(int32_t tid, int32_t beg, int32_t end, int32_t minStart) override;
        // Always seeks, even to where the handle stands.
        int seek(uint64_t offset) override;
        ~FetchState() override;
    };

    explicit CRAMImpl(const char* path);
    // Over an open stream ("-" with standard output for the writers).
    CRAMImpl(IOHandle* stream, const char* path);
    ~CRAMImpl() override;

    void open(const char* mode) override;
    [[nodiscard]] int close() override;
    void setReference(FAHandle* reference) override;
    // Key=value options of the direction; InvalidArgument for unknown keys
    // (after the help text) and refused values.
    bool setOptions(const Options& options) override;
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
    int nextPlace(int32_t& tid, int32_t& pos) override;
    [[nodiscard]] int seek(int64_t offset) override;
    [[nodiscard]] int flush(int flag) override;
    void setIndex(BamIndexBase* index) override;
    // Throws when the .crai names a reference the header lacks.
    void checkIndexAgainstHeader() const;
    void setHeader(bam_hdr_t* header) override;
    // As setHeader, with the header already parsed for the codec (the file
    // takes one more reference to it): a writer that opens a file per shard
    // parses it once. Null parsed: as a header without @SQ names.
    void setHeader(bam_hdr_t* header, sam_hdr* parsed);
    int eofMarkerSize() const override { return 38; }
    const char* indexSuffix() const override { return ".crai"; }

    // Help topics "cram_read_options" (0) and "cram_write_options" (1).
    static void printOptionsHelp(int write);

    // The codec file the container functions work on; null while closed.
    cram_file* codecFile() const { return fd_; }

    // Queues one index entry per slice (per reference run of a
    // multi-reference slice) of a container about to be written.
    static void indexContainer(CRAMImpl* handle, cram_container* c,
                               std::deque<CramIndexEntry>& entries);
    // Writes a container kept from a part file into this handle's file and
    // restamps its index entries from cursor on: 0, or negative.
    static int writeContainerAt(CRAMImpl* handle, cram_container* c, int64_t partPosition,
                                IOHandle* partHandle, std::deque<CramIndexEntry>& entries,
                                size_t& cursor);

private:
    int writeFailed();
    // Why reading failed: otherwise, or the reference when it caused the
    // failure, as the data file is then most likely sound.
    std::string readFailure(const char* otherwise) const;
    void freeOwnedHeader();

    cram_file* fd_ = nullptr;
    int atEnd_ = 0;
    bool writing_ = false;
    bool ownsHeader_ = false;
    CramRef* refHandle_ = nullptr;  // not owned
};

#endif
