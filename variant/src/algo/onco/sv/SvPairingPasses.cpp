#include "algo/onco/sv/SvStep.h"

// The breaking-point pairing passes and the realignment of weak candidates
// are not part of this build yet: the step writes only what the other
// passes find.

void runInversionPass(SvStepRun&) {}

void runDeletionDuplicationPass(SvStepRun&) {}

void runFusionPass(SvStepRun&) {}

void runInsertionPass(SvStepRun&) {}

void runRealignment(SvStepRun&) {}
