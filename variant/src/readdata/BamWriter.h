#ifndef VARIANT_READDATA_BAMWRITER_H
#define VARIANT_READDATA_BAMWRITER_H

#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct bam1_t;
struct bam_hdr_t;
class AsyncWriteHelper;
class BAMImpl;
class BamIndex;
class BamIndexHelper;
class FAHandle;
class OutputFile;
class thread_coop;

// Index data that a part writer hands to the merge of its part.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl();
};

// One written record as the BAI builder needs it. pos is the virtual offset
// of the record's first byte (counted in blocks while parallel compression
// has not yet retired its block).
struct BamIndexEntry {
    int32_t tid;
    int32_t beg;
    int32_t end;    // exclusive
    uint32_t flag;  // flag | n_cigar << 16
    uint64_t pos;
};

// The index data of a BAM part: entries not yet fed to a builder and the
// part's own one-contig builder.
class BamIndexData : public WriterDataImpl {
public:
    BamIndexData();
    ~BamIndexData() override;
    void clear();

    std::vector<BamIndexEntry> pending;
    std::unique_ptr<BamIndexHelper> builder;
};

// One output stream of packed records: a complete file (header, records,
// end-of-file marker, optional index built on the fly) or, in part mode, the
// records of one shard without a header, with index data kept for a merge.
// Writing reports failures as -1 with errorCode/errorMessage; set-up and index
// failures throw.
class ReadWriter {
public:
    typedef std::map<std::string, std::string> Options;

    // Options read here: "bam_compression" (level, -1 when absent).
    ReadWriter(const char* path, const Options& options);
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;
    virtual ~ReadWriter();

    // path null: the writer's own path. Part mode: fullFile false.
    virtual void open(const char* path, bam_hdr_t* header, bool fullFile, bool index);
    [[nodiscard]] virtual int close() = 0;
    [[nodiscard]] virtual int write(const bam1_t* rec) = 0;
    // A pool compresses or encodes on its workers; null returns to serial
    // writing once everything in flight is written.
    virtual void setThreadPool(thread_coop* pool) = 0;
    virtual int errorCode() const { return errCode_; }
    virtual const char* errorMessage() const { return errMsg_.c_str(); }

    // The index data a part-mode close left; the caller owns it.
    WriterDataImpl* takeData() { return data_.release(); }
    const std::string& path() const { return path_; }
    const std::string& openedPath() const { return opened_; }
    int level() const { return level_; }
    // The algo that writes, named in messages about its output file.
    void setOwner(const std::string& owner) { owner_ = owner; }

    // A BamWriter when format is "bam" in any case, else a CramWriter.
    static ReadWriter* create(const char* path, FAHandle* reference, const Options& options,
                              const char* format);
    // The index files the writer of that format makes beside the full file
    // path, as the options name them; none for standard output.
    static std::vector<std::string> indexFiles(const std::string& path, const Options& options,
                                               const char* format);

protected:
    void setError(int code, const std::string& message)
    {
        errCode_ = code;
        errMsg_ = message;
    }

    std::string path_;
    std::string opened_;
    std::string owner_;
    bool fullFile_ = false;
    bool index_ = false;
    int level_ = -1;
    std::unique_ptr<WriterDataImpl> data_;
    Options options_;
    int errCode_ = 0;
    std::string errMsg_;
};

// A BAM stream, optionally compressed on a pool, with its BAI built while
// the records are written.
class BamWriter : public ReadWriter {
public:
    // Also reads "output_index_file" and "async_pool_mem".
    BamWriter(const char* path, const Options& options);
    ~BamWriter() override;

    void open(const char* path, bam_hdr_t* header, bool fullFile, bool index) override;
    [[nodiscard]] int close() override;
    [[nodiscard]] int write(const bam1_t* rec) override;
    void setThreadPool(thread_coop* pool) override;

    // Block callback of parallel compression: turns positions counted in
    // blocks into file positions as their blocks are written.
    static void translateIndexEntries(void* writer, int64_t logicalEnd, int64_t realEnd);
    // Bytes allowed for blocks in flight: "async_pool_mem", 0 when absent.
    static int64_t asyncPoolBudget(void* writer, int which);

private:
    int doneBam();
    void recordIndexEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag);
    void feedIndexEntries(int64_t endPosition);
    void rethrowCallbackError();

    bam_hdr_t* header_ = nullptr;
    // A full file and its index, under temporary names until close; they
    // outlive the stream, which writes into them until it goes.
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<OutputFile> indexFile_;
    std::unique_ptr<BAMImpl> out_;
    std::unique_ptr<BamIndex> bai_;
    std::unique_ptr<BamIndexHelper> builder_;
    BamIndexData indexData_;
    thread_coop* pool_ = nullptr;

    // Entries whose positions are still counted in blocks, oldest first.
    // Keeps its storage, so steady writing allocates nothing.
    struct EntryFifo {
        std::vector<BamIndexEntry> items;
        size_t head = 0;

        bool empty() const { return head == items.size(); }
        const BamIndexEntry& front() const { return items[head]; }
        void pop_front()
        {
            if (++head == items.size())
                clear();
        }
        void push_back(const BamIndexEntry& e)
        {
            if (head && head >= items.size() / 2) {
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            items.push_back(e);
        }
        void clear()
        {
            items.clear();
            head = 0;
        }
    };
    EntryFifo asyncBIData;
    // The last contig and start written, to name the first unsorted read:
    // the index entries that would catch it later carry no names.
    int32_t orderTid_ = -1;
    int32_t orderCoor_ = -1;
    // An index failure met inside a block callback, raised once control is
    // back in the writer (the callback runs inside the BGZF stream).
    std::exception_ptr callbackError_;
};

// The final output assembled from per-shard parts, merged in shard order on
// one thread.
class ParallelReadWriter {
public:
    typedef ReadWriter::Options Options;

    // What a shard hands to the merge: the part file and its index data.
    // An algo's shard result derives from it and from Algo::Result.
    class Result {
    public:
        Result(std::string partPath, WriterDataImpl* data);
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result();

        std::string partPath;
        std::unique_ptr<WriterDataImpl> data;
    };

    ParallelReadWriter(const char* path, const Options& options);
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;
    virtual ~ParallelReadWriter();

    virtual void open(bam_hdr_t* header) = 0;
    // Appends one part and removes its file; takes ownership of result.
    virtual void merge(Result* result) = 0;
    virtual void close() = 0;

    const std::string& path() const { return path_; }
    void setOwner(const std::string& owner) { owner_ = owner; }

    // A ParallelBamWriter when format is "bam" in any case, else a
    // ParallelCramWriter.
    static ParallelReadWriter* create(const char* path, FAHandle* reference,
                                      const Options& options, const char* format);

protected:
    std::string path_;
    std::string owner_;
    int level_ = -1;
    Options options_;
};

class ParallelBamWriter : public ParallelReadWriter {
public:
    ParallelBamWriter(const char* path, const Options& options);
    // An output never closed is incomplete: it is removed, not finished.
    ~ParallelBamWriter() override;

    void open(bam_hdr_t* header) override;
    void merge(Result* result) override;
    void close() override;

    // Merges a part's index data into builder, its offsets moved by shift.
    static void addIndexData(BamIndexHelper* builder, WriterDataImpl* data, uint64_t shift);

private:
    void openOutput(bam_hdr_t* header);

    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<OutputFile> indexFile_; // none for an output written in place
    std::unique_ptr<AsyncWriteHelper> writer_;  // set once open has finished
    FILE* out_ = nullptr;  // stdout for "-"
    int64_t outLength_ = 0;
    char eof_[28] = {};
    std::unique_ptr<BamIndex> bai_;
    std::unique_ptr<BamIndexHelper> builder_;
    bool closed_ = false;
};

#endif
