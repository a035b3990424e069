#ifndef VARIANT_ALGO_ONCO_SV_REALIGNFASTQ_H
#define VARIANT_ALGO_ONCO_SV_REALIGNFASTQ_H

// FASTQ records of event sequences sent to the mapper. The read names let
// the hit reader find each alignment's candidate again; the sequence text
// stands in for the qualities.

#include <cstdio>
#include <string>
#include <vector>

struct EventCandidate;

void writeFastqRecord(FILE* out, const std::string& name, const std::string& sequence);
// <type>_<contig>_<i> with seq1, one record per candidate.
void writeSingleSequenceDump(const std::vector<EventCandidate>& candidates, FILE* out, const std::string& type);
// <type>_L_<i> with seq1, then <type>_R_<i> with seq2.
void writePairedSequenceDump(const std::vector<EventCandidate>& candidates, FILE* out, const std::string& type);

#endif
