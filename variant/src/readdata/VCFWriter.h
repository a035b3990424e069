#ifndef VARIANT_READDATA_VCFWRITER_H
#define VARIANT_READDATA_VCFWRITER_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/GenomeIndex.h"

class IOHandle;
class OutputFile;
struct PartBytes;
class ShardCoverage;
class VCFHeader;
class thread_coop;

// Writes one VCF output, plain or bgzip-compressed (".gz"), and builds its
// index (".idx" or ".tbi") while writing. Sharded algos write each shard
// through a clone into a header-less temporary file and the output thread
// appends those files in shard order, copying bytes and translating index
// entries.
class VCFWriter {
public:
    // The part of a shard result that describes one temporary VCF.
    class Result {
    public:
        Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result();
        GenomeIndex::ContigIndex* ci = nullptr; // owned
        // The temporary file's bytes while they are small enough to stay in
        // memory; none, or spilled, when the file holds them.
        std::shared_ptr<PartBytes> part;
    };

    // Adds index entries for the records written to a stream. With a
    // parallel-compressing stream the entries wait until the stream reports
    // where their block landed.
    class RecordIndexer {
    public:
        struct Pending {
            uint32_t begin;
            uint32_t end;
            int64_t token;
        };
        RecordIndexer(IOHandle** stream, GenomeIndex::ContigIndex** contigIndex)
            : stream(stream), contigIndex(contigIndex)
        {
        }
        // The record [begin, end) whose line was just written.
        void add(uint32_t begin, uint32_t end);
        // Positive when the stream now compresses on the pool.
        int setThreadPool(thread_coop* pool);
        // Delivers every pending entry (waits for the stream's blocks).
        void drain();
        // Begin of the last entry still pending, or -1.
        int64_t lastPendingBegin() const { return q.empty() ? -1 : static_cast<int64_t>(q.back().begin); }

        static void onBlockFlush(void* self, int64_t token, int64_t offset);

        IOHandle** stream;
        GenomeIndex::ContigIndex** contigIndex;
        std::deque<Pending> q;
        thread_coop* pool = nullptr;
    };

    // Prints one record line and indexes it when it goes out of scope,
    // also while an exception passes.
    class RecordLine {
    public:
        RecordLine(VCFWriter* writer, uint32_t begin, uint32_t end);
        ~RecordLine() noexcept(false);
        RecordLine(const RecordLine&) = delete;
        RecordLine& operator=(const RecordLine&) = delete;
        int64_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    private:
        VCFWriter* writer_;
        uint32_t begin_;
        uint32_t end_;
        int uncaught_;
    };

    explicit VCFWriter(const std::string& name);
    VCFWriter(const std::string& name, const GenomeIndex::Param& param);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Copies one temporary file's records into the output.
    virtual void copy(IOHandle* temp, GenomeIndex::ContigIndex* ci);
    // Appends one shard's records, switching contigs as needed; null
    // finishes the last contig.
    virtual void append(Result* result, IOHandle* temp);
    virtual ~VCFWriter();
    virtual VCFWriter* clone();
    // The output is written under a temporary name until close (OutputFile);
    // "-" writes to standard output, and it and devices get no index. A
    // clone opens a part file the run made.
    virtual void open(const std::string& path);
    // A clone's open without a file yet: the part stays in memory and makes
    // its file through makeFile only when it outgrows memory, so a small
    // part costs no file-system operation. The result's part then owns the
    // file (appendTempFile with an empty path finds it). label names the
    // part in messages.
    void openPart(const std::string& label, std::function<std::string()> makeFile);
    // Finishes the last contig, closes the output, saves the index and
    // renames both into place, data first. A writer destroyed without close
    // leaves no output behind.
    virtual void close();
    virtual void beginContig(const char* contig);
    // Ends a shard in a clone: the contig index moves into the result.
    virtual GenomeIndex::ContigIndex* flush(Result& result);
    // Appends a whole indexed VCF file with a header like the first one's.
    virtual void merge(const std::string& path);
    virtual void writeHeader(VCFHeader& header);
    virtual int setThreadPool(thread_coop* pool);

    // Appends a shard's temporary VCF, from memory when its bytes stayed
    // there, then removes it (also on failure). An empty tempPath: the file
    // the part made for itself, if it made one.
    void appendTempFile(Result* result, const std::string& tempPath);
    // The same for a part opened by openPart.
    void appendPart(Result* result) { appendTempFile(result, std::string()); }
    // Bytes a clone keeps in memory before it writes its temporary file;
    // clones made afterwards take it over.
    void setPartMemoryLimit(size_t bytes) { partMemoryLimit_ = bytes; }
    static constexpr size_t kPartMemoryLimit = size_t{4} << 20;
    static void indexRecord(RecordIndexer* indexer, uint32_t begin, uint32_t end);
    // Index entry of a record just written to this writer's output.
    void indexRecord(uint32_t begin, uint32_t end) { indexRecord(&recordIndexer_, begin, end); }

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // The output file being filled (its writePath); null in a clone.
    const OutputFile* outputFile() const { return file_.get(); }
    IOHandle* out() const { return out_; }
    // Passes what is written so far to the output file, for a reader that
    // follows the file as it grows; a compressed output gets its whole
    // blocks, so its bytes are the same as without.
    void flushWritten();
    GenomeIndex* index() const { return index_; }
    GenomeIndex::ContigIndex* current() const { return current_; }
    const GenomeIndex::Param& param() const { return param_; }
    RecordIndexer& recordIndexer() { return recordIndexer_; }
    bool isClone() const { return isClone_; }

protected:
    // Makes this writer a clone of parent: same name and parameters,
    // writing through the parent's stream kind into the parent's index kind.
    void makeCloneOf(const VCFWriter& parent);
    // open and openPart of a clone: makeFile, when set, makes the file late.
    void openClone(const std::string& path, std::function<std::string()> makeFile);
    // Registers the current contig index when it has records (or `exact`
    // is set), else deletes it.
    void finishCurrent();
    // Reads the header lines of an appended file, copying them to the
    // output when it is still empty and checking them against the first
    // file's; the stream is left after the header. `stopAtBlockLine` ends
    // the header at a "#FGQB" line (partial GVCF files). The file's shard
    // regions must follow those of the file merged before it.
    void copyMergeHeader(IOHandle* in, const std::string& path, bool copyToOut,
                         bool stopAtBlockLine);

    // A file being merged: its index, its contig names in the index's order
    // and its stream, left after the header.
    struct MergeInput {
        std::unique_ptr<GenomeIndex> index;
        std::vector<std::string> contigs;
        std::unique_ptr<IOHandle> in;
    };
    // The steps every merge starts with: loads the file's index, gives the
    // output the index kind of the first file with records and checks every
    // file against it, opens the file and reads its header. A partial GVCF
    // file (partial) ends its header at a "#FGQB" line and is read while it
    // lists a contig. False when the file has nothing to give.
    bool openMergeInput(const std::string& path, bool partial, MergeInput& input);
    // False when the output already holds the contig, unless it is the one
    // being appended and currentMayContinue.
    bool mergeInOrder(const std::string& contig, bool currentMayContinue);
    [[noreturn]] void mergeOutOfOrder(const std::string& path) const;

    std::string name_;
    std::string path_;
    std::unique_ptr<OutputFile> file_; // none in a clone
    IOHandle* out_ = nullptr;
    IOHandle* parentOut_ = nullptr;
    GenomeIndex* index_ = nullptr;
    GenomeIndex::ContigIndex* current_ = nullptr;
    GenomeIndex::Param param_;
    RecordIndexer recordIndexer_;
    std::vector<unsigned char> headerDigest_;
    // The header of the first file merged: an output that gets no record
    // still gets its header.
    std::string firstMergeHeader_;
    std::unique_ptr<ShardCoverage> shards_; // while merging
    // A clone's temporary file while it may still be in memory.
    std::shared_ptr<PartBytes> part_;
    size_t partMemoryLimit_ = kPartMemoryLimit;
    bool isClone_ = false;
};

#endif
