#ifndef VARIANT_READDATA_FAHANDLE_H
#define VARIANT_READDATA_FAHANDLE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

// One line of a .fai index.
struct FaiEntry {
    int32_t index;      // position of the name in FaiIndex::names
    uint32_t length;    // bases of the contig
    uint32_t lineBases; // bases on each full line
    uint32_t lineWidth; // bytes of each full line with its terminator
    uint64_t offset;    // byte position of the first base
};

// A loaded .fai. Filled once, never changed afterwards, so the name texts
// stay where they are for the life of the handle that owns the index.
struct FaiIndex {
    std::vector<std::string> names;                       // file order
    std::map<std::string, FaiEntry, std::less<>> entries; // byte-wise order
};

// Random access to a plain FASTA file through its .fai index. The master
// handle owns the index; every thread that reads bases takes a copy of its
// own, which borrows the index and reads through a duplicated stream.
class FAHandle {
public:
    // Opens path and its index; throws InvalidArgument on every failure.
    static std::unique_ptr<FAHandle> open(const char* path);

    // Per-thread copy; throws RuntimeError when the stream cannot be
    // duplicated. The master must outlive its copies.
    FAHandle(const FAHandle& parent);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Drops what the CRAM reference cache holds for this handle; owners call
    // it just before deleting the handle.
    void release();

    // Copies bases [beg, end) of contig name, upper-cased, into buf (at least
    // end - beg bytes). Returns the bases stored, 0 for an empty range, -1 on
    // failure (an unknown name, or a read error that is printed).
    int64_t getSequence(const char* name, uint32_t beg, uint32_t end, char* buf);
    // Whether a seek, a read or a short contig failed getSequence in this
    // handle or any copy of its master since it was opened: a caller that
    // skipped such a window lost its bases.
    bool readFailed() const { return failed_->load(std::memory_order_relaxed); }

    // Appends the contigs in index order, skipping names already in nameMap,
    // and maps each appended name to its position in out.
    void getContigs(std::vector<Contig>& out, std::map<std::string, int>& nameMap) const;

    const std::string& path() const { return path_; }
    // The .fai file the index was loaded from.
    const std::string& indexPath() const { return indexPath_; }
    const FaiIndex* index() const { return index_; }
    // "hg38", "b37", "b36", "hg19", "hg18" or "unknown": from the first
    // header line, else from the file name.
    const std::string& build() const { return build_; }

private:
    FAHandle() = default;
    void scanHeader();
    void openIndex();

    std::string path_;
    std::string indexPath_;
    FaiIndex* index_ = nullptr;
    IOHandle* handle_ = nullptr;
    bool sharedIndex_ = false;
    std::string build_;
    // One flag for the master and its copies.
    std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

const FaiEntry* findContig(const FaiIndex* index, const char* name);
// 0, or -1 with the reason printed on standard error.
int loadFaiIndex(FaiIndex* index, const char* indexName);
// One of the constant texts "hg38", "b37", "b36", "hg19", "hg18", "unknown".
const char* guessGenomeBuild(const char* text);

#endif
