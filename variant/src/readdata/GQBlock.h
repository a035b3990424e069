#ifndef VARIANT_READDATA_GQBLOCK_H
#define VARIANT_READDATA_GQBLOCK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/value_runs.h"

class IOHandle;

// A GVCF reference block: a run of reference positions whose genotype
// quality stays in [bandLow, bandHigh). start == end is empty; start > end
// is a reversed block marking that [end, start) is covered by a variant,
// holding one base: the reference base at start.
struct GQBlock {
    int32_t bandLow = -1;
    int32_t bandHigh = -1;
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<int32_t> minPL;
    // Per position, as runs: a long uncovered block is a few runs.
    ValueRuns<int32_t> GQs;
    ValueRuns<int32_t> DPs;
    ValueRuns<char> bases;

    bool empty() const { return start == end; }
    bool reversed() const { return start > end; }
    // Empty at `pos`, bands -1, lists cleared.
    void clear(uint32_t pos);
    void swap(GQBlock& other);

    // The "#FGQB" line that carries an unfinished block in a partial GVCF.
    static void formatLine(const GQBlock& block, const char* contig, std::string& line);
    // True when the stream reports no error afterwards.
    static bool writeLine(const GQBlock& block, IOHandle* out, const char* contig);
    // The length of a contig, -1 when it is not known.
    typedef std::function<int64_t(const char* contig)> ContigLength;
    // Reads a "#FGQB" line when the stream is at one; otherwise leaves the
    // stream where it was and gives an empty block and an empty name.
    // False on a malformed line. With contigLength, a block that does not
    // fit a known contig is malformed too.
    static bool readLine(GQBlock& block, IOHandle* in, char* name, size_t nameSize,
                         const ContigLength& contigLength = nullptr);
    // The parser behind readLine: `line` is the text after "#FGQB\t",
    // newline included.
    static bool parseLine(GQBlock& block, const char* line, size_t len, char* name,
                          size_t nameSize, const ContigLength& contigLength = nullptr);
};

#endif
