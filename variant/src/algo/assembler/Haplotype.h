#ifndef VARIANT_ALGO_ASSEMBLER_HAPLOTYPE_H
#define VARIANT_ALGO_ASSEMBLER_HAPLOTYPE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/GenomeLoc.h"

class Haplotype;

// One variant of a haplotype against the reference haplotype. The reference
// allele is the reference bases of loc; the alternate allele is altLength
// bases of the haplotype from altOffset. Indels carry the anchor base before
// them in both alleles.
struct HaplotypeEvent {
    enum : int32_t { SUBSTITUTION = 0, INSERTION = 1, DELETION = 2, SOFT_CLIP = 3 };

    int32_t type = SUBSTITUTION;
    GenomeLoc loc;
    const Haplotype* haplotype = nullptr; // not owned
    int32_t altOffset = 0;
    int32_t altLength = 0;
};

// The events of one haplotype, left to right.
typedef std::vector<HaplotypeEvent> EventMap;

// A candidate sequence of an active region with its CIGAR against the
// reference window. Assemblers build haplotypes over borrowed bases; the
// copies an AssemblyResultSet or the trimmer makes own theirs.
class Haplotype {
public:
    Haplotype() = default;
    // Borrows bases, which must outlive the haplotype.
    Haplotype(const char* bases, size_t length, const GenomeLoc& genomeLoc, bool isRef = false,
              double score = 0);
    // An owning haplotype over a copy of bases[0, length).
    static Haplotype* makeOwned(const char* bases, size_t length, const GenomeLoc& genomeLoc,
                                bool isRef, double score, const Cigar& cigar);
    virtual ~Haplotype();
    Haplotype(const Haplotype&) = delete;
    Haplotype& operator=(const Haplotype&) = delete;

    // "bases=...,len=..,GenomeLoc=..,isRef=t|f,score=<score x 1000>*.001,cigar=..";
    // the score shows as 0 without withScore.
    std::string toString(bool withScore) const;

    // Appends this haplotype's events against refHap to events. Mismatches
    // less than maxMnpDistance matching bases apart form one substitution
    // (0: every mismatch is its own). Bases other than ACGT suppress the
    // events that would hold them.
    void getEvents(const Haplotype& refHap, EventMap& events, int maxMnpDistance) const;

    // The haplotype's text, then ",events=EventMap{<loc>/<alt>,...}"; no
    // line break.
    void printEvents(FILE* out, const Haplotype& refHap, bool withScore) const;

    const char* bases = nullptr;
    size_t length = 0;
    GenomeLoc genomeLoc;
    bool isRef = false;
    bool ownsBases = false; // bases came from strndup and are freed here
    double score = 0;
    Cigar cigar; // against the reference haplotype's bases
};

// A new haplotype (owning its bases, at ref's location) of ref with the
// refLength bases at reference position pos replaced by altLength bases of
// alt; pos + refLength must lie within ref. Its CIGAR against ref is one M
// for equal lengths, else M up to the bases both alleles share, then the I
// or D of the length difference, then M to the end.
Haplotype* spliceAllele(const Haplotype& ref, int64_t pos, int64_t refLength, const char* alt, int64_t altLength);

// The result-set order: shorter first, then by the bases byte by byte.
// Haplotypes equal under it are the same candidate.
struct HaplotypeLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
};

// The order in which assembled haplotypes are listed and handed on: a
// reference first, then the higher score (scores equal to a millionth are
// equal), then shorter, then the smaller bases.
struct HaplotypeRankLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
};

#endif
