#ifndef VARIANT_ALGO_SV_SVCANDIDATEBASES_H
#define VARIANT_ALGO_SV_SVCANDIDATEBASES_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/sv/SvBreakendVcf.h"
#include "algo/sv/SvCaller.h"
#include "algo/sv/SvRegion.h"

// Calls one candidate: a linear one through region calling over its span, a
// breakend one between its breakends with the breakend alleles that the
// breakend VCF gives at its two ends. Leaves the verdict in the candidate's
// status bits.
class SvCandidateBaseCaller : public SvRegionBaseCaller {
public:
    using SvRegionBaseCaller::SvRegionBaseCaller;
    void callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out) override;
};

// The indel alleles (not single-base substitutions, not single breakends,
// REF and ALT lengths differing) of the passing records of contig that start
// in [lo, hi).
void fetchCalledIndels(VCFCache* reader, const char* contig, uint32_t lo, uint32_t hi, std::vector<BndAllele>& out);

// Whether the indels explain an edge with the given reference and read
// distances between its ends: a deletion is expected when distOff is below
// distLoc, else an insertion, of |distLoc - distOff| bases.
bool indelsMatchEdge(const std::vector<BndAllele>& indels, int32_t distLoc, int32_t distOff, int debug);

#endif
