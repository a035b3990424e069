#ifndef VARIANT_ALGO_SV_SVCONTIGS_H
#define VARIANT_ALGO_SV_SVCONTIGS_H

#include <string>

// Unplaced, alternate, viral and decoy sequences: names holding '_', or
// beginning chrUn, HLA- or chrEBV, or naming a decoy. Events whose far ends
// land there are not taken as evidence of a copied segment.
bool isSecondaryContig(const std::string& name);

#endif
