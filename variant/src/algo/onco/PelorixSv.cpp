// Pelorix after the walk: the SV stages, the merge of their records into
// the output, and the merges of partial outputs.
#include "algo/onco/Pelorix.h"

#include "base/Exception.h"

bool Pelorix::svStepAvailable()
{
    return false;
}

void Pelorix::runSvStep(int tumorIndex, const VAdi::OncoSVAlgoParam& finalParams)
{
    (void)tumorIndex;
    (void)finalParams;
}

void Pelorix::mergeSvRecords()
{
    if (svDisabled)
        return;
    throw RuntimeError(name_ + ": the SV step is not available in this build");
}

void Pelorix::mergePartialOutputs()
{
    throw RuntimeError(name_ + ": merging partial outputs is not available in this build");
}
