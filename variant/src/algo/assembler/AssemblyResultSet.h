#ifndef VARIANT_ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H
#define VARIANT_ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H

#include <set>
#include <vector>

#include "algo/assembler/Haplotype.h"

// The haplotypes of one active region: each distinct sequence once, in the
// order of insertion. The set owns the haplotypes and deletes them.
class AssemblyResultSet {
public:
    AssemblyResultSet() = default;
    ~AssemblyResultSet();
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

    // Adds an owned copy of h (not null); false, and nothing changes, when a
    // haplotype with the same bases is already present.
    bool add(const Haplotype* h);

    size_t getHaplotypeCount() const { return haplotypes.size(); }

    std::set<Haplotype*, HaplotypeLess> haplotypeSet;
    std::vector<Haplotype*> haplotypes;
    Haplotype* refHaplotype = nullptr; // the first reference haplotype added
};

#endif
