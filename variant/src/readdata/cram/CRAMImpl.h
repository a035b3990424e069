#ifndef VARIANT_READDATA_CRAM_CRAMIMPL_H
#define VARIANT_READDATA_CRAM_CRAMIMPL_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "readdata/BAMHandle.h"
#include "readdata/cram/cram_api.h"

// The CRAM alignment-file handle. Until the codec is in place it opens
// nothing: open and the cursor throw "CRAM input is not supported yet" (open
// for writing "CRAM output is not supported yet"), the other operations
// fail with that text as their error message.
class CRAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        using BAMHandle::FetchState::FetchState;
        void fetch(int32_t tid, int32_t beg, int32_t end, int32_t minStart) override;
        int seek(uint64_t offset) override;
        ~FetchState() override;
    };

    explicit CRAMImpl(const char* path);
    // Over an open stream ("-" with standard output for the writers).
    CRAMImpl(IOHandle* stream, const char* path);
    ~CRAMImpl() override;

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
    int eofMarkerSize() const override { return 38; }
    const char* indexSuffix() const override { return ".crai"; }

    // The codec file the container functions work on; null while closed.
    cram_file* codecFile() const { return nullptr; }

    // Queues one index entry per slice of a container about to be written.
    static void indexContainer(CRAMImpl* handle, cram_container* c,
                               std::deque<CramIndexEntry>& entries);
    // Writes a container kept from a part file into this handle's file and
    // restamps its index entries from cursor on: 0, or negative.
    static int writeContainerAt(CRAMImpl* handle, cram_container* c, int64_t partPosition,
                                IOHandle* partHandle, std::deque<CramIndexEntry>& entries,
                                size_t& cursor);

private:
    int unsupported();
};

#endif
