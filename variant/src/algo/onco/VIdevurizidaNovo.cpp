// Pelorix's small-variant detector: set-up and engines.
#include "algo/onco/VIdevurizidaNovo.h"

#include "algo/AlgoContext.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/VCFCache.h"

VIdevurizidaNovo::VIdevurizidaNovo(AlgoContext& ctx, const char* name, const Param& param, const NovoSetup& setup)
    : VIdevurizidaNovoBase(ctx, name, param, setup), novoOutputName(setup.novoOutputName)
{
    // The member is set only when a file was named; processRegion and callRegion test the pointer
    // itself to decide whether given alleles drive the calling.
    if (!setup.given.empty())
        given = openCheckedVcf(ctx_->reference, setup.given, name_).release();
    // Rows no candidate explains stay: the caller weighs them itself.
    pairHmm->setParams({{"filterPoorlyModeledRead", 0}});
}

VIdevurizidaNovo::~VIdevurizidaNovo() = default;

void VIdevurizidaNovo::init()
{
    if (!novoOutputName.empty())
        outputPath = tempfile(ctx_->tmpdir, novoOutputName, 7);
    VIdevurizidaNovoBase::init();
    // Set after the base set-up, so nothing that does to regionSettings can undo them.
    regionSettings.coverIndels = true;
    regionSettings.coverDeletions = true;
}

Algo::Engine* VIdevurizidaNovo::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// The thresholds pointer is copied here, so it must be set on the detector before createEngine
// runs; a later change does not reach this engine.
VIdevurizidaNovo::Engine::Engine(AlgoContext& ctx, VIdevurizidaNovo& algo)
    : VIdevurizidaNovoBase::Engine(ctx, algo), synThresholds(algo.synThresholds)
{
}

VIdevurizidaNovo::Engine::~Engine() = default;

void VIdevurizidaNovo::Engine::init()
{
    VIdevurizidaNovoBase::Engine::init();
    activity.repeatAtCentre = false;
}
