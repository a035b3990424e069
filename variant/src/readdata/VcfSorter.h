#ifndef VARIANT_READDATA_VCFSORTER_H
#define VARIANT_READDATA_VCFSORTER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/Contig.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

// Sorts VCF-shaped lines given in any order into one indexed output. Lines
// go by contig into buckets of consecutive contigs, written unsorted into
// chunk files of a bounded number of lines; at the end each bucket is
// sorted chunk by chunk, merged into one bucket file, and the bucket files
// are appended in order.
class VcfSorter {
public:
    // One bucket's work item.
    struct Data {
        virtual ~Data() = default;
        int bucket = 0;
        int count = 0;
        std::string path;
    };

    VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output,
              int linesPerChunk, int buckets);
    // A sorter never closed belongs to a failed run: it removes its chunk
    // files and writes no output.
    virtual ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    virtual void setHeader(const VCFHeader& header);
    // Distributes every line of the stream.
    virtual void addLines(FILE* in);
    virtual void addFile(const std::string& path);
    // Sorts, merges and writes the output with its index.
    virtual void finish();
    // finish() unless it has run, then drops the header.
    virtual void close();

    const std::vector<int>& bucketOfContig() const { return bucketOfContig_; }

    // Set by the owner before finish().
    thread_coop* pool = nullptr;
    std::string tmpdir;

private:
    struct ChunkFile {
        FILE* fp = nullptr;
        std::string path;
        int lines = 0;
    };

    void addLine(const char* line, size_t n);
    void sortBucket(Data& item);
    void appendBucket(VCFWriter& writer, Data& item);
    void removeChunkFiles();

    std::string name_;
    const std::vector<Contig>* contigs_;
    std::string output_;
    std::vector<std::vector<ChunkFile>> buckets_;
    std::vector<int> bucketOfContig_;
    std::map<std::string, int, std::less<>> contigMap_;
    int linesPerChunk_;
    std::unique_ptr<VCFHeader> header_;
    bool finished_ = false;
    uint64_t kept_ = 0;
    uint64_t skipped_ = 0; // no tab or a contig outside the list
};

// Sorts whole files (1,000,000 lines per chunk file, 256 buckets); without a
// header the first input's is used.
void sort_vcf(const std::string& name, const std::vector<Contig>* contigs,
              const std::vector<std::string>& inputs, const std::string& output, const std::string& tmpdir,
              VCFHeader* header, thread_coop* pool);

#endif
