#ifndef VARIANT_READDATA_CRAMWRITER_H
#define VARIANT_READDATA_CRAMWRITER_H

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamWriter.h"
#include "readdata/cram/cram_api.h"

class CRAMImpl;
class OutputFile;
class CramIndexHelper;

// The index data of a CRAM part: its index entries and its containers,
// encoded and with their bulk in the part file, headers kept for the merge.
class CramData : public WriterDataImpl {
public:
    CramData();
    ~CramData() override;

    std::deque<CramIndexEntry> entries;
    std::vector<cram_container*> containers;
};

// A CRAM stream. Records are grouped into containers; the first containers
// are encoded on the writing thread until one leaves its statistics in the
// codec file, later ones start from those statistics, as pool jobs when a
// pool is set, all written in order.
class CramWriter : public ReadWriter {
public:
    struct Block {
        std::future<void> future;
        cram_file* fd = nullptr;
        cram_container* container = nullptr;
        int result = 0;
    };
    struct AsyncState;

    // Takes "bases_per_container" and "output_index_file" out of the
    // options; the rest goes to the CRAM layer.
    CramWriter(const char* path, FAHandle* reference, const Options& options);
    ~CramWriter() override;

    void open(const char* path, bam_hdr_t* header, bool fullFile, bool index) override;
    [[nodiscard]] int close() override;
    [[nodiscard]] int write(const bam1_t* rec) override;
    void setThreadPool(thread_coop* pool) override;

    int64_t basesLimit() const { return limit_; }

private:
    int flushContainer();
    int writeContainer(cram_file* fd, cram_container* c);
    int containerFailed();
    // Waits for a job and writes its container: 0, or -1 with the error set.
    int retire(Block* b);
    void feedIndex();

    std::unique_ptr<OutputFile> file_; // a whole file: written under a temporary
    std::unique_ptr<CRAMImpl> out_;
    FAHandle* reference_;
    std::unique_ptr<CramIndexHelper> indexer_;
    bam_hdr_t* header_ = nullptr;
    std::unique_ptr<AsyncState> async_;
    CramData pending_;
    int64_t limit_ = 10485760;
    int64_t bases_ = 0;
    int savedStats_ = 0;
    int32_t lastTid_ = -2;
    int multiRef_ = 0;
    std::string indexFile_;
    // The header parsed for the codec, kept from one part to the next while
    // it is the same header (object, text and length): a part per shard,
    // each parsing every @SQ line, would cost contigs x shards.
    struct PartHeader {
        const bam_hdr_t* header = nullptr;
        const char* text = nullptr;
        uint32_t length = 0;
        sam_hdr* parsed = nullptr;
    } partHeader_;
    sam_hdr* partHeader(const bam_hdr_t* header);
};

// The final CRAM file from per-shard parts: each container's headers are
// encoded for the final file, its bulk copied from the part.
class ParallelCramWriter : public ParallelReadWriter {
public:
    ParallelCramWriter(const char* path, FAHandle* reference, const Options& options);
    ~ParallelCramWriter() override;

    void open(bam_hdr_t* header) override;
    void merge(Result* result) override;
    void close() override;

private:
    FAHandle* reference_;
    std::unique_ptr<OutputFile> file_; // a whole file: written under a temporary
    std::unique_ptr<CRAMImpl> out_;
    std::unique_ptr<CramIndexHelper> indexer_;
    std::string indexFile_;
};

#endif
