#ifndef VARIANT_ALGO_ONCO_SV_REALIGNHITS_H
#define VARIANT_ALGO_ONCO_SV_REALIGNHITS_H

// Reads the mapper's SAM output for the realignment FASTQ back into the
// candidates it came from. Read names are <prefix>_<name>_<index>: the
// prefix picks the candidate list, the name a contig or a side letter, the
// index the entry.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/sv/SvCoverage.h"

struct BreakpointRecord;
struct EventCandidate;

// No alignment kept.
constexpr int32_t kNoRealignHit = 2147483647;

// The best realignment of one breakpoint record.
struct RealignHit {
    std::string hitContig;
    int32_t hitPos = kNoRealignHit; // 1-based
    int32_t hitMapq = 0;
    int32_t recordSupport = 0;  // when the record was written out
    double recordMeanMapq = 0;
};

// contig -> one hit per selected record, in record order.
typedef std::map<std::string, std::vector<RealignHit>> RealignHitLists;
// contig -> the records sent to the mapper, in the order of their names.
typedef std::map<std::string, std::vector<BreakpointRecord*>> SelectedRecords;

// Reads every alignment of samPath into the candidates; 0 when the whole
// file was read, -1 (with a message on standard error) when the file cannot
// be opened, a line has fewer than 11 fields or bad numbers, or a read name
// is malformed or names no candidate. Updates made before a failure stay.
// maxSVSize bounds one-sided inversions; crossContig lets soft-clip reads
// land on any contig and strand.
int readRealignmentHits(const std::string& samPath, const SelectedRecords& records,
                        std::vector<CoverageFileMap>& coverageMaps, const std::vector<std::string>& coveragePrefixes,
                        RealignHitLists& hits, std::vector<EventCandidate>& invSingle,
                        std::vector<EventCandidate>& invDouble, std::vector<EventCandidate>& delDupSingle,
                        std::vector<EventCandidate>& delDupDouble, uint32_t maxSVSize, bool crossContig);

#endif
