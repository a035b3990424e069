// The TNsnv per-locus test: for every window position that survived both
// screens, the somatic test of each alternate base over the position's
// pile-ups, the rejection filters, and the call-statistics row and VCF
// record of the reported alternate.

#include "algo/onco/tnsnv/TNsnv.h"

void TNsnv::Engine::callLocus()
{
    // No position is reported yet: the pile-ups are built and dropped.
}
