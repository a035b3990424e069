#ifndef VARIANT_ALGO_ONCO_SV_SVRECORDS_H
#define VARIANT_ALGO_ONCO_SV_SVRECORDS_H

// Record lines of the structural-variant output: imprecise symbolic calls
// and mated breakend pairs. Both add a second sample column unless
// singleSampleOutput is set, and bump the caller's record counter.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class FAHandle;
struct BreakpointRecord;

// QUAL of a score, rounded half up.
int svQual(double score);
// "PASS" when qual reaches the threshold rounded half up, else "q<threshold>".
std::string svFilter(int qual, double threshold);

// The reference base at 1-based position pos of contig; false without a
// reference or when the base cannot be read.
bool referenceBase(FAHandle* reference, const std::string& contig, uint32_t pos, char& base);

// The letter of the record's stored base at offset, complemented on request:
// the REF fallback without a reference.
char storedBaseLetter(const BreakpointRecord& record, size_t offset, bool complement);

// Name of contig index in names; empty when out of range.
const std::string& contigNameAt(const std::vector<std::string>& names, int32_t index);

// A same-contig event (mateContig "=" or contig) as one <svType> record
// from min(p1, p2) to max(p1, p2) + 1. Any other mate contig writes nothing
// to out, only a line naming both contigs on standard error when echo is
// set. Counts 1 in every case.
void writeImpreciseRecord(FILE* out, const char* svType, const std::string& contig, uint32_t p1, uint32_t p2,
                          uint32_t& counter, char refBase, bool echo, const std::string& mateContig);

// Two mated BND records "bnd_<counter>" and "bnd_<counter + 1>"; QUAL is the
// score and the threshold rounded half up, FILTER "PASS" or "q<threshold>";
// AD is (depth - support floored at 0, support). Counts 2.
void writeBndPair(FILE* out, bool firstIsLeftClip, bool secondIsRightClip, const std::string& insertedSeq1,
                  const std::string& insertedSeq2, const std::string& contig1, double score, double threshold,
                  const std::string& contig2, uint32_t pos1, uint32_t pos2, char refBase1, char refBase2,
                  uint32_t support1, int32_t depth1, uint32_t support2, int32_t depth2, uint32_t& counter);

#endif
