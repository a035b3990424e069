#include "algo/onco/sv/SvStep.h"

// The read-pair clustering of the third stage is not part of this build
// yet.

void runPairClustering(SvStepRun&) {}
