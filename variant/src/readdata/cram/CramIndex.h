#ifndef VARIANT_READDATA_CRAM_CRAMINDEX_H
#define VARIANT_READDATA_CRAM_CRAMINDEX_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamIndex.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_index.h"

class FAHandle;
class OutputFile;
struct cram_file;

// The index of a CRAM file: its .crai table, or a .bai whose virtual offsets
// are CRAM virtual offsets (container offset << 16 | slice number). Queries
// answer chunks of such offsets, one slice each before merging.
class CramIndex : public BamIndexBase {
public:
    // Loads the .crai (first, unless cram_index_crai_first is 0) or the .bai
    // of the CRAM file at path; InvalidArgument when neither loads.
    CramIndex(const char* path, FAHandle* reference, const char* modeText);
    ~CramIndex() override;

    void finish() override;
    int query(int32_t tid, int32_t beg, int32_t end, BAMHandle::FetchState& out) override;
    int query2(int32_t tid, int32_t beg, int32_t end, std::vector<Chunk>& out) override;

    // Lends the .crai table to a codec file (nothing for a .bai).
    void attach(cram_file* fd) const;
    bool hasCrai() const { return table_ != nullptr; }
    // The largest reference id the .crai has lines for; -1 for none (or a .bai).
    int32_t largestRefId() const { return table_ && size_ > 0 ? table_[size_ - 1].refId : -1; }
    // The index file loaded.
    std::string indexFile() const { return table_ ? path_ + ".crai" : bai_ ? bai_->indexFile : ""; }

    // The chunks of the slices of tid overlapping [beg, end) (0-based), from
    // entry first of the list of tid on, merged: their number.
    static int collectChunks(cram_index* table, int size, int32_t tid, int32_t beg, int32_t end,
                             cram_index* first, std::vector<Chunk>& out);

private:
    static void addChunks(cram_index* entries, int from, int count, int32_t tid, int32_t pos,
                          int32_t end, std::vector<Chunk>& out);

    int size_ = 0;
    cram_index* table_ = nullptr;
    BamIndex* bai_ = nullptr;
};

// The index files written for the CRAM file at path: a .crai, a .bai, both
// or none (CRAM_INDEX_OUTPUT_FORMAT: BOTH by default, CRAI, BAI, NONE).
// indexPath null: named after path; empty: none; else one ".crai" or ".bai"
// path. An empty name is a file not written. Throws InvalidArgument.
struct CramIndexFiles {
    std::string crai, bai;
};
CramIndexFiles cramIndexFiles(const std::string& path, const char* indexPath);

// Writes the index files of a CRAM file (cramIndexFiles) as its containers
// are written. Both are claimed as outputs of owner when it is made, and
// written under temporary names until close.
class CramIndexHelper : public BamIndexBaseHelper {
public:
    CramIndexHelper(const char* path, int32_t nContigs, const char* indexPath,
                    const std::string& owner = "");
    ~CramIndexHelper() override;

    int32_t mergeContig(BamIndexBaseHelper& other, int32_t tid, uint64_t shift,
                        bool minusOneMissing) override;
    void mergeIndex(BamIndexBaseHelper& other, uint64_t shift) override;
    // Writes what is queued and completes the index files.
    void close() override;
    void addEntry(const CramIndexEntry& entry);
    void flush();

    const std::string& craiPath() const { return craiPath_; }
    const std::string& baiPath() const { return baiPath_; }

private:
    void dropBai();

    std::deque<CramIndexEntry> queue_;
    std::string path_;
    std::string craiPath_;
    std::string baiPath_;
    std::unique_ptr<OutputFile> craiFile_;
    std::unique_ptr<OutputFile> baiFile_;
    void* crai_ = nullptr;  // gzFile
    std::unique_ptr<BamIndex> bai_;
    std::unique_ptr<BamIndexHelper> baiHelper_;
    uint64_t lastVoffset_ = 0;
    cram_slice_numbering slices_;  // of the entries given to the .bai
};

#endif
