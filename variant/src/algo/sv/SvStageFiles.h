#ifndef VARIANT_ALGO_SV_SVSTAGEFILES_H
#define VARIANT_ALGO_SV_SVSTAGEFILES_H

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/SvEdge.h"
#include "readdata/Contig.h"

// The tab-separated files the long-read SV stages pass on: signature lines,
// candidate lines and the diagnostic alignment lines. The printers also
// write the diagnostic lines on stderr.

using SvContigNames = std::map<std::string, int>;

// The 9 columns of a signature, no line end.
void printSignature(const SvEdgeSignature& sig, FILE* out, const std::vector<Contig>& contigs);
// Columns 1 to 13 of a candidate, no line end; the caller adds the read names.
void printCandidate(const SvCandidate& cand, FILE* out, const std::vector<Contig>& contigs);
// The 13 columns, a tab and the read names joined by ",", no line end.
void printCandidateReads(const SVCandidateWithReads& cand, FILE* out, const std::vector<Contig>& contigs);
// A whole candidate-file line: the 13 columns, the read names, the line end.
void printCandidateLine(const SVCandidateWithReads& cand, FILE* out, const std::vector<Contig>& contigs);
// One alignment-file line: the name, the record's index within its read,
// the blocks.
void printAlignmentLine(const SvReadAlignment& aln, int index, FILE* out);

// Parse one line as read (with its line end) of length len; lineNo names it
// in messages on stderr. False for a rejected line, rec then partly filled.
// The line is cut in place.
bool parseSignatureLine(const SvContigNames& names, char* line, size_t len, SvEdgeSignature& rec, int lineNo);
// The read-names column is not read.
bool parseCandidateLine(const SvContigNames& names, char* line, size_t len, SvCandidate& rec, int lineNo);

// Hands each line of in (with its line end) to fn with its number, counted
// from 0; false when reading failed midway.
bool forEachLine(FILE* in, const std::function<void(char* line, size_t len, int lineNo)>& fn);

// The process's peak resident memory in MiB, as the diagnostic lines give it.
int peakMemoryMiB();

#endif
