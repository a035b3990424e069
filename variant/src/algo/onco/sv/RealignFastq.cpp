/*
 * Formats candidate sequences as FASTQ text in list order, with the list index as the last part of
 * each name. RealignHits.cpp uses that index to reach the entry again, so the lists must keep
 * their order until the hits are read.
 */
#include "algo/onco/sv/RealignFastq.h"

#include "algo/onco/sv/EventCandidate.h"

void writeFastqRecord(FILE* out, const std::string& name, const std::string& sequence)
{
    // FASTQ needs as many quality characters as bases, which repeating the sequence gives.
    std::fprintf(out, "@%s\n%s\n+\n%s\n", name.c_str(), sequence.c_str(), sequence.c_str());
}

void writeSingleSequenceDump(const std::vector<EventCandidate>& candidates, FILE* out, const std::string& type)
{
    for (size_t i = 0; i < candidates.size(); ++i)
        writeFastqRecord(out, type + "_" + candidates[i].contig + "_" + std::to_string(i), candidates[i].seq1);
}

void writePairedSequenceDump(const std::vector<EventCandidate>& candidates, FILE* out, const std::string& type)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string index = std::to_string(i);
        writeFastqRecord(out, type + "_L_" + index, candidates[i].seq1);
        writeFastqRecord(out, type + "_R_" + index, candidates[i].seq2);
    }
}
