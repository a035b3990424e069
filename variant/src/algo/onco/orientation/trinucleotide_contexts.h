#ifndef VARIANT_ALGO_ONCO_ORIENTATION_TRINUCLEOTIDE_CONTEXTS_H
#define VARIANT_ALGO_ONCO_ORIENTATION_TRINUCLEOTIDE_CONTEXTS_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/onco/sv/PackedSequence.h" // complementBase, reverseComplement

// The reference contexts of the read-orientation model: the 64
// trinucleotides, their strand-independent (canonical) forms and the names
// of the orientation artifacts they may carry. Built once, then only read.

// Codes by character: A 0, C 1, G 2, T 3 (either case), N 4, D 5; any other
// byte 78. A code above 3 is not a base.
const std::array<uint8_t, 256>& baseCodeTable();
inline uint8_t baseCode(char c)
{
    return baseCodeTable()[static_cast<uint8_t>(c)];
}

// AAA, AAC, ... TTT: first base slowest.
const std::vector<std::string>& allContexts();
// The contexts that are lexicographically smaller than their reverse
// complement, in the order of allContexts.
const std::vector<std::string>& canonicalContexts();
// Each of the 64 contexts to the smaller of it and its reverse complement.
const std::map<std::string, std::string>& contextToCanonical();
// Place of a context of four bases in allContexts, -1 otherwise.
int contextIndex(const char* bases);

// "<context>_<alt>_F1R2" then "..._F2R1" for each base other than the
// middle one, in base order; for allContexts (384) and canonicalContexts (192).
const std::vector<std::string>& allArtifactNames();
const std::vector<std::string>& canonicalArtifactNames();
// Place in allArtifactNames of a context (index in allContexts), an alt base
// code other than the middle base's, and the orientation.
int artifactIndex(int context, int altCode, bool f1r2);
// The same artifact seen from the other strand: ACG_T_F1R2 -> CGT_A_F2R1.
std::string partnerArtifactName(const std::string& name);

#endif
