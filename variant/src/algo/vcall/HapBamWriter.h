#ifndef VARIANT_ALGO_VCALL_HAPBAMWRITER_H
#define VARIANT_ALGO_VCALL_HAPBAMWRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BamHeader;
class ReadWriter;
struct HeaderSpec;
struct bam1_t;
struct bam_hdr_t;

// The haplotype callers' BAM of assembled haplotypes and realigned reads.
// The algo's main writer owns the output and its header; each engine's shard
// writer buffers its records in record order, writes them to a temporary
// BAM as its walk passes them, and the main writer appends the shard files
// in shard order, dropping what the previous shard already wrote for a
// region that straddled the seam. Every record pushed carries a "ZH" tag
// whose text begins "A<region start>_<region end>".
class HapBamWriter {
public:
    typedef std::map<std::string, std::string> Options;

    // Main writer: the output header is built from the HeaderSpec,
    // whose read groups become the input header's.
    HapBamWriter(const BamHeader* inputHeader, HeaderSpec& spec, const Options& options);
    // Shard writer: shares the main writer's header and options.
    explicit HapBamWriter(const HapBamWriter* main);
    HapBamWriter(const HapBamWriter&) = delete;
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // Opens a BAM on path (whatever its extension); the main writer's output
    // gets its index. Throws on failure; 0 otherwise.
    int open(const char* path);
    // Takes rec over into the record-ordered buffer.
    void push(bam1_t* rec);
    // Writes and frees the buffered records that start before pos.
    void flush(int32_t pos);
    // A shard writer first writes everything it holds.
    void close();
    // Main writer, output thread: appends one shard file and removes it.
    void merge(const char* path);

    // Record order: the heap keeps the smallest on top with this as its
    // "less" (a is after b).
    static bool recordAfter(const bam1_t* a, const bam1_t* b);

    std::vector<bam1_t*> buffer;
    bam_hdr_t* header = nullptr;
    Options options;
    ReadWriter* writer = nullptr;
    bool isShard = false;
    int32_t lastTid = -2;
    int32_t lastRegionEnd = 0;
};

#endif
