#ifndef VARIANT_READDATA_VCFCHUNKSORTER_H
#define VARIANT_READDATA_VCFCHUNKSORTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/VcfHandle.h"
#include "readdata/merge_sorted_vcfs.h"

class IOHandle;

// Buffers lines the caller has already keyed (contig index, POS) up to a
// byte limit and writes each full buffer as one sorted run into a
// temporary file; the owner merges the runs of all its sorters with
// merge_sorted_vcfs and removes the files.
class VcfChunkSorter {
public:
    VcfChunkSorter(const std::string& name, const std::string& output, const std::string& tmpdir,
                   uint64_t byteLimit);
    ~VcfChunkSorter();
    VcfChunkSorter(const VcfChunkSorter&) = delete;
    VcfChunkSorter& operator=(const VcfChunkSorter&) = delete;

    // text holds length bytes (newline included) and a NUL.
    void add(int contig, int pos, const char* text, int length);
    // Writes the buffered lines as one sorted run.
    void spill();
    // The last spill, then closes the temporary file.
    void close();

    // Temporary file -> its runs, for the owner's merge.
    VcfRunMap runs;

    // vcf_merge_one_file_per_worker (unset: 1): 0 opens a file per spill.
    static bool oneFilePerWorker();

private:
    void freeArenas();

    std::string name_;
    std::string output_;
    std::string tmpdir_;
    std::string tempPath_;
    uint64_t limit_;
    std::vector<VcfLine> lines_;
    uint64_t buffered_ = 0;
    IOHandle* stream_ = nullptr;
    int64_t runStart_ = 0;
    char* arena_ = nullptr;
    int64_t arenaUsed_ = 0;
    int64_t arenaSize_ = 0;
    std::vector<char*> arenas_;
};

#endif
