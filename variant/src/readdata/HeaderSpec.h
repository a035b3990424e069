#ifndef VARIANT_READDATA_HEADERSPEC_H
#define VARIANT_READDATA_HEADERSPEC_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class BamHeader;
struct bam_hdr_t;

// What an algo that writes alignments puts in its output header. Empty
// fields take the merged input header's values.
struct HeaderSpec {
    const BamHeader* inputHeader = nullptr;
    std::string hdLine;               // empty: "@HD\tVN:1.5\tSO:coordinate"
    std::vector<Contig> contigs;      // empty: the input header's
    std::vector<std::string> rgLines; // empty: the input header's
    std::vector<std::string> pgLines; // from collectProgramLines/addProgramLine
    std::vector<std::string> coLines;    // empty: the input header's
    std::vector<std::string> otherLines; // empty: the input header's
    std::set<std::string> pgIds;         // every @PG ID in pgLines
    std::set<std::string> pgChainEnds;   // IDs no output @PG line names as PP
};

// Appends this program's @PG line after every end of the inputs' program
// chains (one line without PP when there is none). id is the caller's
// program ID; an empty name means PN = id.
void addProgramLine(HeaderSpec& spec, const std::string& id, const std::string& commandLine,
                    const std::string& programName);
// Validates the inputs' @PG lines per input, merges program records that
// several inputs share, makes IDs unique and relinks PP. Throws RuntimeError
// for an invalid @PG set.
void collectProgramLines(HeaderSpec& spec);
// True when following PP from id does not end within n steps.
bool pgPathHasCycle(const std::map<std::string, std::map<std::string, std::string>>& ids,
                    const std::string& id, int n);
// The packed output header; the caller frees its contents with
// bam_hdr_destroy and the structure with free().
bam_hdr_t* buildOutputHeader(const HeaderSpec& spec);

#endif
