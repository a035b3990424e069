#ifndef VARIANT_READDATA_GVCFWRITER_H
#define VARIANT_READDATA_GVCFWRITER_H

#include <string>

#include "readdata/GQBlock.h"
#include "readdata/VCFWriter.h"

// A VCFWriter that joins GVCF reference blocks cut by shard seams. Each
// shard hands over its first finished block (head) and its unfinished last
// block (tail); the writer keeps one pending block across shards and joins
// it with each head and tail, so every block is written once. With the
// index parameter `exact` (partial outputs merged later) the blocks at the
// file's open edges go out as "#FGQB" lines, which merge() joins again.
class GVCFWriter : public VCFWriter {
public:
    class Result : public VCFWriter::Result {
    public:
        GQBlock head; // the shard's first finished block, not in its file
        GQBlock tail; // the block unfinished at the shard's end
    };

    GVCFWriter(const std::string& name, const GenomeIndex::Param& param);
    ~GVCFWriter() override;

    void append(VCFWriter::Result* result, IOHandle* temp) override;
    VCFWriter* clone() override;
    // Appends a partial GVCF file, joining the blocks at its edges.
    void merge(const std::string& path) override;

    // Mode 0: a reference-block record (nothing for an empty or reversed
    // block); 1: a "#FGQB" line; -1: a "#FGQB" line after which the current
    // contig's indexed range starts. The block is emptied.
    void writeGQBlock(GQBlock& block, int mode);

    const GQBlock& pending() const { return pending_; }

private:
    void writeBlockLine(GQBlock& block, const std::string& contig, bool restart);
    // Drops or folds the shard's leading lines that the pending block
    // already covers; may fill head from a block line.
    void reconcile(IOHandle* temp, GenomeIndex::ContigIndex* ci, GQBlock& head);

    GQBlock pending_;
    bool leadingBlockPending_ = false;
    // Set by merge for the next append: the section's leading lines are
    // not reconciled with the pending block.
    bool wholeSection_ = false;
    // The last section merge() took whole (its contig, file, indexed range
    // and first position): a later whole section of that contig must start
    // after every record of it.
    struct WholeSection {
        std::string contig, path;
        int64_t from = 0, to = 0;
        unsigned long long first = 0;
    } lastWhole_;
};

// Block data and lines read back from a file that do not add up: while a
// partial file is merged (on this thread) the file's fault, thrown as an
// error naming it; otherwise, read back from a shard's own temporary file, a
// broken invariant that stops the process as VASSERT does.
#define GVCF_CHECK(expr) ((expr) ? (void)0 : gvcfDataFault(__func__, __FILE__, __LINE__, #expr))
[[noreturn]] void gvcfDataFault(const char* func, const char* file, int line, const char* expr);

// Fills a block whose start and end are set from the FORMAT and sample
// texts of one reference-block line.
void parseGQBlock(GQBlock& block, const char* format, const char* sample);

// Joins an earlier block b1 with a later block b2: afterwards b1 holds what
// must be written now (nothing when empty or reversed) and b2 what may
// still grow.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

#endif
