#ifndef VARIANT_ALGO_VCALL_PAIRHMMMODELS_H
#define VARIANT_ALGO_VCALL_PAIRHMMMODELS_H

// The read models of the pair-HMM: how a read clip's qualities become the
// engine's per-position phred values, and what happens to the read's row of
// likelihoods afterwards.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "algo/vcall/PairHMM.h"

class IndelQualModel;

// The germline model. Fields after the PCR indel model are parameters under
// the names in the comments; setParams takes them in this order.
class HaploModel : public PairHMM::Model {
public:
    // PCR indel model level 0 (none) to 3.
    explicit HaploModel(int32_t pcrIndelModel);
    // With a PCR indel model file; throws RuntimeError when it cannot be read.
    explicit HaploModel(const std::string& pcrIndelModelFile);
    ~HaploModel() override;

    bool setParams(const std::map<std::string, double>& params) override;
    bool knowsParam(const std::string& name) const override;
    int32_t workSize(int32_t maxReadLength) const override { return 3 * maxReadLength; }
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRow(const ReadClip& clip, double* row, int32_t nAlleles,
                   int32_t refIndex) const override;

    std::unique_ptr<IndelQualModel> pcrModel; // lowers gap-open qualities in tandem repeats
    uint8_t insQualCap = 255;                 // "insQualCap"
    uint8_t delQualCap = 255;                 // "delQualCap"
    uint8_t constantGCP = 10;                 // "constantGCP": gap continuation everywhere
    uint8_t mapQualCap = 0;                   // "mapQualCap": 0 caps at the read's mapping quality
    uint8_t baseQualThresh = 18;              // "baseQualThresh": lower base qualities become 6
    double log10MismapRate = -4.5;            // "log10MismapRate": floor below the best value
    double maxErrorRatePerBase = 0.02;        // "maxErrorRatePerBase"
    double maxErrorsForRead = 2.0;            // "maxErrorsForRead"
    double log10QualPerBase = -4.0;           // "log10QualPerBase"
    int32_t filterPoorlyModeledRead = 1;      // "filterPoorlyModeledRead"
    int32_t useSymmetricalCap = 0;            // "useSymmetricalCap": the floor counts the reference too
};

// Tumor and normal reads scored with germline models of their own; a read
// goes to the normal model when its sample number is the normal sample's.
class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(int32_t pcrIndelModel, int32_t normalSampleId);
    TumorNormalModel(const std::string& pcrIndelModelFile, int32_t normalSampleId);

    // Keys "tumor:NAME" and "normal:NAME" go to one model, other keys to
    // both; the later of two keys naming the same field wins, in byte order.
    bool setParams(const std::map<std::string, double>& params) override;
    bool knowsParam(const std::string& name) const override;
    int32_t workSize(int32_t maxReadLength) const override { return tumor.workSize(maxReadLength); }
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRow(const ReadClip& clip, double* row, int32_t nAlleles,
                   int32_t refIndex) const override;

    int32_t normalSampleId;
    HaploModel tumor;
    HaploModel normal;

private:
    const HaploModel& modelOf(const ReadClip& clip) const;
    void capNormalBaseQualities();
};

// Indel candidates of the pileup genotyper: no caps and no rejection; a read
// without indel qualities gets gap-open penalties from its homopolymer runs.
class IndelModel : public PairHMM::Model {
public:
    IndelModel(uint8_t indelGOP, uint8_t indelGCP);

    bool setParams(const std::map<std::string, double>& params) override;
    bool knowsParam(const std::string& name) const override;
    int32_t workSize(int32_t maxReadLength) const override { return maxReadLength; }
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRow(const ReadClip&, double*, int32_t, int32_t) const override {}

    // Entry m: the gap-open quality in a run of m equal bases (20 or more use 19).
    std::array<uint8_t, 20> runGapOpen;
    uint8_t indelGOP; // "indelGOP"
    uint8_t indelGCP; // "indelGCP"

private:
    void buildRunTable();
};

#endif
