#ifndef VARIANT_ALGO_ONCO_VIDEVURIZIDANOVO_H
#define VARIANT_ALGO_ONCO_VIDEVURIZIDANOVO_H

#include <string>
#include <vector>

#include "algo/onco/VIdevurizidaNovoBase.h"

struct SynThresholds;

// The small-variant detector of Pelorix: the novo base with its own region
// caller. Made by Pelorix from its options; never registered.
class VIdevurizidaNovo : public VIdevurizidaNovoBase {
public:
    class Engine;

    VIdevurizidaNovo(AlgoContext& ctx, const char* name, const Param& param, const NovoSetup& setup);
    ~VIdevurizidaNovo() override;

    // Moves an unnamed output to the run's temporary directory, then sets
    // up the run; haplotypes are widened over indels and deletions.
    void init() override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    // The tumor-normal header with the novo caller's lines.
    void setupHeader() override;

    // The syn-mode thresholds of the Pelorix object that made this detector.
    const SynThresholds* synThresholds = nullptr;
    // The detector's output name when the run gave none (made a temporary
    // name by init); empty when the output is named.
    std::string novoOutputName;
};

class VIdevurizidaNovo::Engine : public VIdevurizidaNovoBase::Engine {
public:
    Engine(AlgoContext& ctx, VIdevurizidaNovo& algo);
    ~Engine() override;

    // Activity of an event is spread over the positions it covers.
    void init() override;
    void filterReadClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                         std::vector<int>& clipStatus, std::vector<double>& likelihoods) override;
    void callRegion(CalledRegion& region) override;
    // With keep_overlap, overlapping mates are linked (their shared bases
    // capped) and their likelihoods added at each locus.
    void linkOverlappingMates(std::vector<ReadClip>& clips) override;
    void combineMateLikelihoods(const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                                int debugFlags) override;

    const SynThresholds* synThresholds;
};

#endif
