#ifndef VARIANT_ALGO_READWRITERALGO_H
#define VARIANT_ALGO_READWRITERALGO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionParser.h"
#include "readdata/BamWriter.h"

class Read;
class ReadFilter;
struct HeaderSpec;
struct bam1_t;
struct bam_hdr_t;

// The algo "ReadWriter": every read the read source delivers, less those its
// output filters drop, goes into one coordinate-sorted BAM (or CRAM) with its
// index. Each walker writes its shards into part files of their own; the
// output thread appends the parts in shard order without recompressing.
//
// Also the base of the algos that rewrite reads: they replace the engine's
// window step and reuse the options, the output header, the part files, the
// merge and the finish.
// The bam_compression row of every algo that writes reads through this one:
// its text goes to the writer as given, so the level is checked here.
inline constexpr OptionDef kBamCompressionOption = {
    "bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)", OptionKind::Int, 0, 9};

class ReadWriterAlgo : public Algo {
public:
    class Engine;
    class Result;

    // argv[0] is the algo name; its options, then exactly one output path.
    ReadWriterAlgo(AlgoContext& ctx, int argc, char** argv);
    ~ReadWriterAlgo() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    // Unmapped reads are written too, after all mapped ones.
    bool ignoreNoCoor() const override { return false; }
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;

    // The @PG CL of this run, made from the driver part and these arguments.
    virtual void setCommandLine(int argc, char** argv);
    // Adds this algo's @PG line to the output header.
    virtual void updateHeader(HeaderSpec& spec);
    // The read, or null when an output filter drops it. Called from every
    // walker at once: output filters keep no per-call state.
    virtual Read* filterOutput(Read* read);

    // The @PG CL text: the driver part without its "--shard" arguments,
    // " --algo", the algo arguments, and the output path, or
    // "QUORVANE_SHARDED_BAM_OUTPUT" in a shard-restricted run so that every
    // shard run of a job writes the same header.
    static std::string joinCommandLine(const std::string& driver, int argc, char** argv);

    const std::string& output() const { return output_; }
    const std::string& outputFormat() const { return outputFormat_; }
    const std::string& commandLine() const { return commandLine_; }
    const ReadWriter::Options& writerOptions() const { return writerOptions_; }
    bam_hdr_t* header() const { return header_; }
    uint32_t readFlagMask() const { return readFlagMask_; }

protected:
    // For derived algos: name and traversal mode set, nothing parsed.
    ReadWriterAlgo(AlgoContext& ctx, const char* name);
    // Names the output and its index files to the run, once output_ is known.
    void declareOutputs();
    // "bam" or "cram" as --output_format or else the output's name says;
    // empty for a format that is neither.
    std::string formatName() const;

    bam_hdr_t* header_ = nullptr;
    std::string commandLine_;
    std::string output_;
    std::string outputFormat_;
    ReadWriter::Options writerOptions_;
    ParallelReadWriter* writer_ = nullptr;
    uint32_t readFlagMask_ = 0;
    std::vector<ReadFilter*> outputFilters_;

private:
    void releaseHeader();
};

// One walker's writer: one part file per shard.
class ReadWriterAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, ReadWriterAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    void exec_no_coor() override;
    Algo::Result* finish() override;
    // Negative on failure.
    virtual int write(const bam1_t* record);
    // Writes one record; a failure throws RuntimeError naming the output.
    void writeRecord(const bam1_t* record);

protected:
    ReadWriterAlgo& rwAlgo() const { return static_cast<ReadWriterAlgo&>(*algo_); }
    // Packs and writes one read; throws on a write failure.
    void writeRead(Read* read, bam1_t* scratch);
    [[noreturn]] void writeFailed();

    ReadWriter* writer_ = nullptr;
    std::vector<Read*> list_; // reused by every window
};

// A shard's part file and its index data, merged by the output thread.
class ReadWriterAlgo::Result : public Algo::Result, public ParallelReadWriter::Result {
public:
    Result(std::string partPath, WriterDataImpl* data)
        : ParallelReadWriter::Result(std::move(partPath), data)
    {
    }
};

#endif
