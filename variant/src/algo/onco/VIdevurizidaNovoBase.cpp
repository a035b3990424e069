// The novo callers' base: the tumor-normal caller set up from a record,
// with its own read-filter chain.
#include "algo/onco/VIdevurizidaNovoBase.h"

#include <cstdint>

#include "algo/AlgoContext.h"
#include "algo/ReadFilterChain.h"
#include "base/Exception.h"

VIdevurizidaNovoBase::VIdevurizidaNovoBase(AlgoContext& ctx, const char* name, const Param& p,
                                           const NovoSetup& setup)
    : VIdevurizida(ctx, name), novoParam(p)
{
    // The mask text, if any, is applied over the caller's own pair.
    novoParam.readFlagMask = 0x360704;
    novoParam.readFlagFixed = 0x360204;
    // Only the tumor-normal part is copied: param has no room for the novo fields, so those must
    // be read through novoParam.
    param = novoParam;

    tumorSample = setup.tumorSample;
    normalSample = setup.normalSample;
    dbsnpPath = setup.dbsnp;
    areaInfoPath = setup.areaInfo;
    outputPath = setup.vcfOutput;
    bamOutput = setup.bamOutput;
    cosmic = setup.cosmic;
    pon = setup.pon;
    commandLine = setup.commandLine;
    if (!commandLine.empty())
        addCommandLineHeader(commandLine);

    checkInputs();
    // checkInputs works on param, and the mask is the one field brought back afterwards. The
    // engines copy novoParam, so any other change made to param does not show up in their novo
    // record.
    novoParam.readFlagMask = param.readFlagMask;

    if (!bamOutput.empty())
        makeHapBamWriter();
}

VIdevurizidaNovoBase::~VIdevurizidaNovoBase() = default;

void VIdevurizidaNovoBase::init()
{
    // In these two modes no chain is built; the engines then hold a null filters pointer and
    // fetchReads leaves its vector as it was.
    if (ctx_->mode != MODE_HELP && ctx_->mode != MODE_NON_TRAVERSAL) {
        readFilters = std::make_unique<ReadFilterChain>(&name_, ctx_, static_cast<int>(param.readFlagMask));
        if (!novoParam.trim_primer.empty()) {
            const std::string table = "amplicon_table=" + novoParam.trim_primer;
            if (!readFilters->add("TrimPrimerReadTransform", table.c_str()))
                throw RuntimeError(name_ + ": failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
        }
    }
    VIdevurizida::init();
}

void VIdevurizidaNovoBase::setupHeader()
{
    VIdevurizida::setupHeader();
    header.removeFormat("DP");
}

// ---------------------------------------------------------------- engine

VIdevurizidaNovoBase::Engine::Engine(AlgoContext& ctx, VIdevurizidaNovoBase& a)
    : VIdevurizida::Engine(ctx, a), novoAlgo(a), novo(a.novoParam)
{
    // Makes calcRegion write reads that failed the error test to the haplotype BAM as they were
    // read.
    novoRules_ = true;
    // Each engine filters through its own clone, so the algo's init must have built the chain
    // before an engine is made.
    if (a.readFilters)
        filters.reset(a.readFilters->clone(&ctx));
}

VIdevurizidaNovoBase::Engine::~Engine() = default;

void VIdevurizidaNovoBase::Engine::exec(uint32_t start, uint32_t end)
{
    // The chain is moved to the fetch start before the base begins asking for reads through
    // fetchReads.
    if (filters)
        filters->advance(fetch_start_);
    VIdevurizida::Engine::exec(start, end);
}

Algo::Result* VIdevurizidaNovoBase::Engine::finish()
{
    // The chain is run to its end only after the base has finished, since the base's last work may
    // still fetch reads.
    Algo::Result* r = VIdevurizida::Engine::finish();
    // The shard is done: nothing it filtered is asked for again.
    if (filters)
        filters->advance(UINT32_MAX);
    return r;
}

void VIdevurizidaNovoBase::Engine::filterReadClips(const std::vector<Allele>& haplotypes,
                                                   const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                                                   std::vector<double>& likelihoods)
{
    filterClipsByLength(haplotypes, clips, clipStatus, likelihoods, novo.min_clip_len);
}

void VIdevurizidaNovoBase::Engine::fetchReads(uint32_t start, uint32_t end, std::vector<Read*>& reads)
{
    if (filters)
        filters->fetch(start, end, reads);
}
