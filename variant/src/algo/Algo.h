#ifndef VARIANT_ALGO_ALGO_H
#define VARIANT_ALGO_ALGO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "base/tempfile.h"

class OptionParser;
struct OptionDef;
struct Shard;

// An analysis stage of a run. The driver creates it through the registry,
// calls init, asks it for one Engine per walker, merges the engines' per-shard
// Results in shard order on the output thread, then calls finish.
class Algo {
public:
    class Engine;
    class Result;
    using ShardRecord = Shard; // the driver's record of a merged shard

    Algo(AlgoContext& ctx, const char* name) : ctx_(&ctx), name_(name ? name : "") {}
    virtual ~Algo() = default;
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;

    // Base: checks that the run mode is supported.
    virtual void init();
    virtual void finish() {}
    // Output thread only, shard order, non-null results; takes ownership.
    virtual void merge(const ShardRecord* shard, Result* result) = 0;
    virtual Engine* createEngine(AlgoContext& ctx) = 0;
    virtual void destroyEngine(Engine* engine);
    virtual bool ignoreNoCoor() const { return true; }
    virtual void collectStats(std::map<std::string, std::vector<std::string>>& info) { (void)info; }

    const std::string& name() const { return name_; }
    AlgoContext& context() const { return *ctx_; }
    uint32_t supportedModes() const { return modes_; }

protected:
    void addMode(uint32_t mode) { modes_ |= 1u << (mode % 32); }
    // Refuses a run without reference or without read input, naming what is
    // missing.
    void requireReferenceAndReads() const;
    // Names a file this algo will write, from its constructor: the driver
    // refuses the run, before any algo's init, when it is an input or
    // another algo's output.
    void declareOutput(const std::string& path);
    // When the run only asks for help: supports the help mode, prints usage
    // (a format taking the algo name twice) and the parser's options to
    // stderr, and returns true.
    bool printHelp(const OptionParser& parser, const char* usage);
    // "<driver part> --algo <argv...>", as run-header lines record it, with
    // URL credentials redacted. Call before parsing: the scanner permutes argv.
    std::string algoCommandLine(int argc, char* const* argv) const;

    AlgoContext* ctx_;
    std::string name_;
    uint32_t modes_ = 1; // traversal only
};

class Algo::Engine {
public:
    Engine(AlgoContext& ctx, Algo& algo) : ctx_(&ctx), algo_(&algo) {}
    virtual ~Engine() {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts a shard: the fetch range becomes the shard's range.
    virtual void init();
    virtual void exec(uint32_t start, uint32_t end) = 0;
    virtual void exec_no_coor();
    // Ends the shard; the result (may be null) goes to Algo::merge.
    virtual Result* finish() = 0;

    AlgoContext& context() const { return *ctx_; }
    Algo& algo() const { return *algo_; }
    // The smallest read start the window [start, ...) of the current shard
    // takes as its own, so that each read is handled once: start itself,
    // except in a shard record's first window, which also takes the reads
    // that start before it (all of them on the contig's first record, else
    // those after the end of the record before).
    uint32_t ownReadsFrom(uint32_t start) const;
    // The reads the engine still needs; the walker loads [fetchStart, ...).
    uint32_t fetchStart() const { return fetch_start_; }
    uint32_t fetchEnd() const { return fetch_end_; }

protected:
    AlgoContext* ctx_;
    Algo* algo_;
    uint32_t fetch_start_ = 0;
    uint32_t fetch_end_ = 0;
};

// The smallest read start that the window [start, ...) of shard takes as its
// own (Algo::Engine::ownReadsFrom); the driver's read source counts reads by
// the same rule.
uint32_t ownReadsFrom(const Shard& shard, uint32_t start);

class Algo::Result {
public:
    virtual ~Result() = default;
    // Bytes held while waiting to be merged, for the scheduler's memory cap.
    virtual size_t size() const { return 1024; }
};

class AlgoBuilder {
public:
    virtual Algo* create(AlgoContext& ctx, int argc, char** argv) = 0;
    virtual bool visibleInHelp() const = 0;
    // The algo's option table, the one its constructor parses with.
    virtual const OptionDef* options() const = 0;

protected:
    // Builders are static objects, never deleted through this class: a
    // trivial destructor leaves them out of the work done at exit.
    ~AlgoBuilder() = default;
};

void registerAlgo(const std::string& name, AlgoBuilder* builder);

// One static object per algo kind registers it before main. A tag that
// begins with '_' keeps the algo out of the help listing.
template <class T>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    TemplateAlgoBuilder(const char* name, const char* tag, const OptionDef* options)
        : tag_(tag ? tag : ""), options_(options)
    {
        registerAlgo(name, this);
    }
    Algo* create(AlgoContext& ctx, int argc, char** argv) override { return new T(ctx, argc, argv); }
    bool visibleInHelp() const override { return tag_[0] != '_'; }
    const OptionDef* options() const override { return options_; }

private:
    const char* tag_; // a literal: the builder lives as long as the process
    const OptionDef* options_;
};

#define REGISTER_ALGO_CAT2_(a, b) a##b
#define REGISTER_ALGO_CAT_(a, b) REGISTER_ALGO_CAT2_(a, b)
#define REGISTER_ALGO(Class, name, tag, options) \
    static TemplateAlgoBuilder<Class> REGISTER_ALGO_CAT_(algo_builder_, __COUNTER__)(name, tag, options)

// The registry: name (byte-wise order) to builder.
const std::map<std::string, AlgoBuilder*>& algoRegistry();

// argv[0] is the algo name. Unknown: "Unknown algo %s\n" on stderr, null.
Algo* createAlgo(AlgoContext& ctx, int argc, char** argv);
std::vector<std::string> listAlgos();
// Help topic "algo": words[0] is the topic word itself.
void printAlgoHelp(int nwords, char** words);

// Per-shard name of an output: file name with "_<shard>" before its last
// slen characters, made unique in the context's temporary directory (the
// directory form is in base/tempfile.h).
std::string tempfile(const Algo::Engine& engine, const std::string& file, size_t slen);
// The same for the shard's part of an output, whole file name; an output
// to standard output ("-") takes "stdout<pid>".
std::string shardOutputTempfile(const Algo::Engine& engine, const std::string& output);

#endif
