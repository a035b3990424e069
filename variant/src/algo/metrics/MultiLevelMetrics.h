#ifndef VARIANT_ALGO_METRICS_MULTILEVELMETRICS_H
#define VARIANT_ALGO_METRICS_MULTILEVELMETRICS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/MetricsFile.h"
#include "readdata/Read.h"

class OptionParser;
struct OptionDef;

// The read-metrics framework. An algo owns an ordered list of metric kinds
// (factories) and one accumulating metric per kind; each walker's engine
// hands every read of the walk, once, to a fresh metric per kind for each
// shard; the shard's metrics are added into the algo's in shard order; at
// the end every metric writes its tables, one after the other, into one
// tab-separated text file under a command-line header line.

// One accumulator of one kind of statistic.
class ReadMetrics {
public:
    virtual ~ReadMetrics() = default;
    // ref holds the reference bases from refStart on (zero bytes where there
    // are none: unmapped reads, no reference, past the contig end).
    virtual void handleRead(Read& read, const std::string& ref, uint32_t refStart) = 0;
    // mate: the read's mate when the two overlap in the window, else null.
    virtual void handleReadWithMate(Read& read, Read* mate, const std::string& ref,
                                    uint32_t refStart)
    {
        (void)mate;
        handleRead(read, ref, refStart);
    }
    // other is of this metric's own class.
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void reset() = 0;
    // Derives what the tables print, once all reads are in.
    virtual void finalize() {}
    virtual int getNumTypes() const { return 1; }
    // One title line per table, columns tab-separated, no line end.
    virtual void getTitles(std::vector<std::string>& out) const = 0;
    // The data lines of each table.
    virtual void getTextOutputs(std::vector<std::vector<std::string>>& out) const = 0;
    virtual int64_t getReadCount() const = 0;
    // Bytes held while a shard's copy waits to be merged, for the
    // scheduler's memory cap; metrics whose tables grow with the read
    // groups say so.
    virtual size_t bytes() const { return 1024; }
};

// Makes the metrics of one kind and holds their settings.
class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() = default;
    virtual ReadMetrics* create() const = 0;
};

// Why an option row refused a value: not a number of its kind, or one
// outside its range.
enum class OptionRefused : uint8_t { Malformed, BelowMin, AboveMax };

// An algo's own text for a value its option table refused, for the options
// whose messages its users already know: throws it. Returning leaves the
// table's standard text.
using OptionRefusal =
    std::function<void(const OptionDef& row, const char* value, OptionRefused why)>;

// The texts "<algo>: Invalid <option> value <value>." and "<algo>: <option>
// value <value> is <range>." for a refused value.
[[noreturn]] void refuseOptionValue(const std::string& algo, const OptionDef& row, const char* value,
                                    OptionRefused why);

// One step of a metrics algo's option loop (OptionParser::parse): a refused
// value goes to refusal, when there is one, before the parser's text is
// thrown.
int parseMetricsOption(OptionParser& parser, int argc, char** argv, int* row,
                       const OptionRefusal& refusal);

class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    ~ReadMetricsAlgo() override;

    // Writes every metric's tables and commits the file.
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    // Unmapped reads are measured too.
    bool ignoreNoCoor() const override { return false; }
    // Adds a shard's metrics into the algo's own; takes the result over.
    virtual void mergeResult(Algo::Result* result);

    const std::string& outputPath() const { return outputPath_; }
    uint32_t readMask() const { return readMask_; }
    const std::vector<std::unique_ptr<ReadMetricsFactory>>& factories() const { return factories_; }
    const std::vector<std::unique_ptr<ReadMetrics>>& metrics() const { return metrics_; }

    // "#QuorvaneCommandLine: ", the driver part, " --algo" and the algo
    // arguments, credentials of URLs removed; an empty argument as "''" when
    // quoteEmpty is set.
    static std::string headerLine(const std::string& driver, int argc, char* const* argv,
                                  bool quoteEmpty = false);

protected:
    // Traversal mode only; nothing opened.
    ReadMetricsAlgo(AlgoContext& ctx, const char* name);

    // Handles one option the parser returned (its short letter, or 0 with
    // the row index); the parser holds its checked value. Throws
    // InvalidArgument for a bad one.
    using OptionHandler = std::function<void(int c, int row, const OptionParser& parser)>;

    // The constructor steps of the metrics algos. In help mode: prints the
    // usage text (a printf format taking the algo name twice) and the
    // option table, and returns false. Otherwise parses the options (without
    // a handler any option is ": unknown option"), takes the one output
    // argument, checks for a reference and read input, runs beforeOpen (the
    // algo's own checks), opens the output and writes the header line;
    // returns true.
    bool parseCommandLine(int argc, char** argv, const char* usage,
                          const OptionDef* options = nullptr, const OptionHandler& handler = {},
                          const std::function<void()>& beforeOpen = {});
    // Appends a metric kind and its accumulating metric (after
    // parseCommandLine, in output order).
    void addFactory(std::unique_ptr<ReadMetricsFactory> factory);
    // A "true" or "false" option value, exactly; anything else throws
    // InvalidArgument "<algo>: set true or false for argument <option>".
    bool trueOrFalse(const char* option, const char* value) const;

    // Write empty algo arguments into the header line as "''".
    bool quoteEmptyArguments_ = false;
    // Put "<algo>: " before the message of an output that cannot be opened.
    bool nameInOpenError_ = false;
    // The algo's own texts for option values its table refuses.
    OptionRefusal optionRefusal_;

private:
    // Opens the file the output argument names, under a temporary.
    void openOutput(const std::string& header);
    void writeTables(ReadMetrics& m);

    std::string outputPath_;
    MetricsFile out_; // not open in help mode
    std::vector<std::unique_ptr<ReadMetrics>> metrics_;
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories_;
    // Reads whose flag word has a bit of it never reach a metric: the read
    // source's mark of a malformed read.
    uint32_t readMask_ = 0x20000;
};

// One walker's engine: a fresh metric per kind for each shard.
class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, ReadMetricsAlgo& algo);
    ~Engine() override = default;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    void exec_no_coor() override;
    Algo::Result* finish() override;
    // Hands each read to every metric with the reference from lowBound to
    // maxEnd (refStart may be later, at the first read's start).
    virtual void processReads(std::vector<Read*>& reads, uint32_t lowBound, uint32_t windowEnd,
                              uint32_t maxEnd);

protected:
    ReadMetricsAlgo& metricsAlgo() const { return static_cast<ReadMetricsAlgo&>(*algo_); }
    Read* mateOf(Read* read) const;

    std::vector<std::unique_ptr<ReadMetrics>> metrics_;
    // Overlapping mates of the window, both ways, sorted by read.
    std::vector<std::pair<Read*, Read*>> mates_;
    // Buffers reused by every window.
    std::vector<Read*> list_;
    std::vector<Read*> unpaired_;
    std::vector<std::pair<Read*, Read*>> pairs_;
    std::string ref_;
};

// A shard's metrics, one per kind in the algo's order.
class ReadMetricsAlgo::Result : public Algo::Result {
public:
    explicit Result(std::vector<std::unique_ptr<ReadMetrics>> metrics)
        : metrics(std::move(metrics))
    {
    }
    size_t size() const override
    {
        size_t n = sizeof(*this);
        for (const auto& m : metrics)
            n += m ? m->bytes() : 0;
        return n;
    }
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
};

// Whether a quality metric takes a read: never a secondary or supplementary
// alignment; QC-failed and unmapped reads as the metric's settings say.
inline bool metricTakesRead(uint16_t flag, bool passFilterOnly, bool alignedOnly)
{
    if (passFilterOnly && (flag & 0x200))
        return false;
    if (flag & (0x100 | 0x800))
        return false;
    return !(alignedOnly && (flag & 0x4));
}

// The one output argument a metrics algo takes after its options (at the
// scanner's index); then the reference and read inputs it needs. Throws
// InvalidArgument "<algo>: missing output file", "...: extra argument after
// output", or the catalogue's "<algo>: Missing reference", "... Missing bam
// input" or "... Missing reference and bam input".
const char* metricsOutputArgument(const AlgoContext& ctx, const std::string& algo, int argc,
                                  char** argv, int index);

// A stored quality of 255 marks a read kept without qualities.
constexpr uint8_t kNoQuality = 0xff;

// A metric of kind M kept per read category: "UNPAIRED", "FIRST_OF_PAIR",
// "SECOND_OF_PAIR" and "PAIR" (every paired read). Each read is measured
// alone in a scratch metric and added to its categories. B is M's factory.
template <class M, class B>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    static constexpr int kCategories = 4;
    static constexpr const char* kNames[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR",
                                                        "SECOND_OF_PAIR", "PAIR"};

    explicit MultiCategroyReadMetric(const B& builder)
    {
        for (auto& c : categories_)
            c.reset(static_cast<M*>(builder.create()));
        scratch_.reset(static_cast<M*>(builder.create()));
    }

    void handleRead(Read& read, const std::string& ref, uint32_t refStart) override
    {
        scratch_->reset();
        scratch_->handleRead(read, ref, refStart);
        const uint16_t flag = read.flag;
        if (!(flag & 0x1)) {
            categories_[0]->merge(*scratch_);
            return;
        }
        categories_[(flag & 0x40) ? 1 : 2]->merge(*scratch_);
        categories_[3]->merge(*scratch_);
    }
    void merge(const ReadMetrics& other) override
    {
        const auto& o = static_cast<const MultiCategroyReadMetric&>(other);
        for (int k = 0; k < kCategories; ++k)
            categories_[k]->merge(*o.categories_[k]);
    }
    void reset() override
    {
        for (auto& c : categories_)
            c->reset();
    }
    void finalize() override
    {
        for (auto& c : categories_)
            c->finalize();
    }
    int getNumTypes() const override { return categories_[0]->getNumTypes(); }
    int64_t getReadCount() const override
    {
        return categories_[0]->getReadCount() + categories_[3]->getReadCount();
    }
    void getTitles(std::vector<std::string>& out) const override
    {
        std::vector<std::string> titles;
        categories_[0]->getTitles(titles);
        for (const std::string& t : titles)
            out.push_back("CATEGORY\t" + t);
    }
    // The pair categories when there are paired reads, then UNPAIRED when
    // there are unpaired reads or no paired ones.
    void getTextOutputs(std::vector<std::vector<std::string>>& out) const override
    {
        const size_t nType = static_cast<size_t>(getNumTypes());
        std::vector<std::vector<std::string>> lines[kCategories];
        for (int k = 0; k < kCategories; ++k)
            categories_[k]->getTextOutputs(lines[k]);
        const size_t first = out.size();
        out.resize(first + nType);
        auto add = [&](int k) {
            for (size_t t = 0; t < nType && t < lines[k].size(); ++t)
                for (const std::string& line : lines[k][t])
                    out[first + t].push_back(std::string(kNames[k]) + "\t" + line);
        };
        if (categories_[1]->getReadCount() > 0)
            for (int k = 1; k < kCategories; ++k)
                add(k);
        if (categories_[0]->getReadCount() > 0 || categories_[1]->getReadCount() <= 0)
            add(0);
    }

    const M& category(int k) const { return *categories_[k]; }

private:
    std::unique_ptr<M> categories_[kCategories];
    std::unique_ptr<M> scratch_;
};

#endif
