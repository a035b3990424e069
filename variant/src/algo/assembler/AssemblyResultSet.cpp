/*
 * Collects distinct haplotypes as owned copies, with the set finding duplicates and the vector
 * keeping order and ownership.
 */
#include "algo/assembler/AssemblyResultSet.h"

#include "base/Assert.h"

AssemblyResultSet::~AssemblyResultSet()
{
    for (Haplotype* h : haplotypes)
        delete h;
}

bool AssemblyResultSet::add(const Haplotype* h)
{
    VASSERT(h != NULL);
    if (haplotypeSet.count(const_cast<Haplotype*>(h)))
        return false;
    Haplotype* copy = Haplotype::makeOwned(h->bases, h->length, h->genomeLoc, h->isRef, h->score, h->cigar);
    haplotypeSet.insert(copy);
    haplotypes.push_back(copy);
    // Duplicates returned earlier, so a reference haplotype is recorded only if its bases were not
    // already added.
    if (copy->isRef && !refHaplotype)
        refHaplotype = copy;
    return true;
}
