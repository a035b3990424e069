#ifndef VARIANT_ALGO_PRIMER_AMPLICON_H
#define VARIANT_ALGO_PRIMER_AMPLICON_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One line of an amplicon table: the PCR product [pcrStart, pcrEnd) with its
// primers [pcrStart, insertStart) and [insertEnd, pcrEnd), 0-based.
struct Amplicon {
    std::string contig;
    uint32_t pcrStart = 0;
    uint32_t pcrEnd = 0;
    std::string col4, col5, col6; // kept as given, never read
    uint32_t insertStart = 0;
    uint32_t insertEnd = 0;
    // Reference bases [pcrStart, pcrEnd), upper case; zero bytes where the
    // reference has none to give.
    std::vector<char> refSeq;
    int32_t ordinal = 0; // table order from 0: the number in tags and statistics
};

// Per contig, every amplicon under its pcrStart and under its pcrEnd, so a
// position range query finds the amplicons with an end in it. Equal keys
// keep table order.
typedef std::multimap<uint32_t, const Amplicon*> AmpliconPositions;
typedef std::map<std::string, AmpliconPositions, std::less<>> AmpliconIndex;

// Reads the tab- or blank-separated table of 8 columns (contig, PCR start,
// PCR end, three free columns, insert start, insert end). Every bad line is
// printed with its line number; reading stops at the tenth error. True, with
// out filled in table order, only when the table had no error.
bool loadAmpliconTable(const char* path, std::vector<Amplicon>& out);

// The index of amplicons, which must not move while the index is in use.
void buildAmpliconIndex(const std::vector<Amplicon>& amplicons, AmpliconIndex& index);

#endif
