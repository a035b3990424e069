#ifndef VARIANT_ALGO_VCALL_PAIRHMM_H
#define VARIANT_ALGO_VCALL_PAIRHMM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ReadClip;

// One candidate sequence scored against reads.
struct Allele {
    const uint8_t* bases; // upper-case letters; not owned, unchanged until scoring returns
    int32_t length;       // at least 1
    int32_t isRef;        // nonzero on the reference candidate (the last such counts)
};

// Scores read clips against candidate sequences with a pair hidden Markov
// model into a caller-owned matrix of log10 likelihoods: row-major, one row
// per read of the whole read vector, one column per candidate in the
// candidate vector's order.
//
// A row whose first cell is NaN on entry is skipped and left as it is. After
// a row is filled the read model may write a positive quiet NaN into its
// first cell: the read is poorly modelled and the caller drops it.
//
// The numerical kernels (engines) are per thread: each thread makes its own
// on its first call, from the environment variable phmm or the processor's
// features, and keeps them until it exits. Every cell is computed first by
// the thread's primary engine; a single-precision result below -64.12 is
// computed again in double precision.
class PairHMM {
public:
    class Engine;
    class Model;

    // Tumor-normal scoring: reads whose sample number equals id are scored
    // with the normal parameters. A type of its own keeps it apart from the
    // two-number indel constructor.
    struct NormalSample {
        int32_t id; // -1: no normal sample
    };

    // Germline model with the PCR indel error model of a level: 0 none,
    // 1 hostile, 2 aggressive, 3 conservative.
    explicit PairHMM(int32_t pcrIndelModel);
    // Germline model with a PCR indel model file; a file that cannot be read
    // throws RuntimeError.
    explicit PairHMM(const std::string& pcrIndelModelFile);
    PairHMM(int32_t pcrIndelModel, NormalSample normal);
    PairHMM(const std::string& pcrIndelModelFile, NormalSample normal);
    // Indel candidates of the pileup genotyper: gap-open penalties from
    // homopolymer runs when a read carries no indel qualities.
    PairHMM(uint8_t indelGOP, uint8_t indelGCP);
    ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Applies named parameters to the model; names it does not know are
    // ignored. False after printing one line per rejected value; the other
    // values still apply. Must finish before any scoring.
    bool setParams(const std::map<std::string, double>& params);
    // Whether setParams takes a parameter of that name.
    bool knowsParam(const std::string& name) const;

    // Fills rows [readBegin, readEnd) of matrix. debug: 0 quiet, negative
    // every cell, v > 0 only the cell of 1-based row-major index v. May run
    // concurrently on disjoint row ranges of one matrix. Throws RuntimeError
    // when the thread's engine cannot run on this processor.
    void computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles,
                            double* matrix, uint32_t readBegin, uint32_t readEnd,
                            int32_t debug) const;

    // The engine names phmm accepts, in the order they are listed.
    static const std::vector<std::string>& engineNames();
    // The engine the processor gets when phmm is not set.
    static const char* defaultEngineName();
    // A new engine by name; null for an unknown name. A vector engine the
    // processor cannot run throws RuntimeError.
    static std::unique_ptr<Engine> makeEngine(const std::string& name);

private:
    std::unique_ptr<Model> model_;
};

// The numerical kernel: the log10 likelihood of one read given one candidate.
// Per scoring call init; per read setReadPosition for positions 0 .. R-1
// (position 0 starts a new read); then computeLikelihood per candidate.
class PairHMM::Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sizes the engine for reads and candidates up to the given lengths and
    // the model's scratch buffer to workSize bytes. Buffers only grow.
    virtual void init(int32_t maxReadLength, int32_t maxHaplotypeLength, int32_t workSize);
    // Phred values of one read position, each at most 127.
    virtual void setReadPosition(int32_t readLength, int32_t position, uint8_t baseQual,
                                 uint8_t insQual, uint8_t delQual, uint8_t gapContinuationQual) = 0;
    virtual ~Engine();
    // The candidate's bases must stay valid until the next read begins: the
    // next candidate reuses the columns it shares with this one.
    virtual double computeLikelihood(int32_t readLength, const uint8_t* readBases,
                                     int32_t haplotypeLength, const uint8_t* haplotypeBases,
                                     bool debug) = 0;

    // Each candidate split as if it were the read's first, whatever the
    // previous one was; columns it shares with the previous candidate are
    // still not computed again. Results are then those of a fresh read.
    bool freshSplit = false;
    // Scratch space the model fills for each read.
    std::vector<uint8_t> workBuffer;
    int32_t maxReadLength = 0;
    int32_t maxHaplotypeLength = 0;
};

// Turns a read clip into per-position phred values for an engine and
// post-processes the read's row of likelihoods. Read-only while scoring.
class PairHMM::Model {
public:
    Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    virtual bool setParams(const std::map<std::string, double>& params) = 0;
    virtual bool knowsParam(const std::string& name) const = 0;
    virtual ~Model();
    // Scratch bytes needed in the engine's workBuffer for reads up to that length.
    virtual int32_t workSize(int32_t maxReadLength) const = 0;
    virtual void prepareRead(const ReadClip& clip, Engine& engine, bool debug) const = 0;
    // row: the read's nAlleles values in candidate-vector order; refIndex -1
    // when there is no reference candidate.
    virtual void finishRow(const ReadClip& clip, double* row, int32_t nAlleles,
                           int32_t refIndex) const = 0;
};

#endif
