#ifndef VARIANT_READDATA_VCFHANDLE_H
#define VARIANT_READDATA_VCFHANDLE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

// One VCF-shaped text line held in memory by the sorters and run merges.
struct VcfLine {
    int32_t contig = 0; // index of CHROM in the caller's contig list
    int32_t pos = 0;    // POS as written (1-based)
    int32_t len = 0;    // bytes with the newline, without the NUL
    int32_t reflen = 1; // extent on the reference, for the index entry
    char* text = nullptr; // newline included, NUL-terminated
    int32_t cap = 0;    // bytes of text owned by the line; 0 when borrowed
};

// The order of every sort and merge: contig, then POS, then the text.
bool vcfLineLess(const VcfLine& a, const VcfLine& b);

// Frees the text a line owns.
void vcfLineFree(VcfLine& line);

// Copies the text of src into dst's own buffer, grown when needed.
void vcfLineCopy(VcfLine& dst, const VcfLine& src);

// POS of a VCF-shaped line, the integer at the start of text (0 when there
// is none), or -1 when it is negative or beyond 32 bits: lines are sorted
// by the signed value and indexed by the unsigned one less 1, which must
// come in the same order.
int32_t vcfLinePos(const char* text);

// VCF_MAX_LEN (default 1 MiB): the longest run line plus one; read once.
int32_t vcfMaxLen();

// The reader of one run file of sorted VCF-shaped lines.
class VcfHandle {
public:
    // Reads the lines of [begin, end) in batches into one arena.
    class FetchState {
    public:
        explicit FetchState(VcfHandle* handle);
        ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        // The next batch; false when the run has no more lines.
        bool fetchBatch();
        // Moves the current line on; false (and released) at the end.
        bool next();
        // Frees the buffers and detaches the handle.
        void release();

        VcfHandle* handle;
        VcfLine* current = nullptr;

    private:
        // Copies a line of n bytes (NUL included) into the arena.
        void parse(const char* line, int32_t n);

        bool pending_ = false;
        int32_t pendingLength_ = 0; // bytes in lineBuffer_ with the NUL
        char* lineBuffer_ = nullptr;
        char* arena_ = nullptr;
        int32_t arenaUsed_ = 0;
        std::vector<VcfLine> batch_;
        size_t readIndex_ = 0;
        // The last line taken: each run must come sorted.
        int32_t lastContig_ = -1;
        int32_t lastPos_ = 0;
    };
    typedef std::shared_ptr<FetchState> iterator;

    // Throws RuntimeError when the file cannot be opened.
    VcfHandle(const std::string& name, const std::vector<Contig>* contigs, const std::string& path);
    virtual ~VcfHandle();
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;

    // A handle on a duplicate of the stream; the range is unset.
    VcfHandle* clone();
    void setRange(int64_t begin, int64_t end);
    bool atEnd();

    std::string name;
    const std::vector<Contig>* contigs;
    std::map<std::string, int, std::less<>> contigMap;
    IOHandle* stream = nullptr;
    std::string path;
    int64_t begin = 0;
    int64_t end = -1; // -1: to the end of the file
    // Lines passed over for a CHROM outside the contig list, counted over
    // the handle and its clones.
    std::shared_ptr<std::atomic<uint64_t>> skipped;

private:
    VcfHandle(const VcfHandle& other, IOHandle* stream);
};

#endif
