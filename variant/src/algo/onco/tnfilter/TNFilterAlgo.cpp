// The algo TNfilter: options, inputs, the three learning passes, the merge
// of the writing pass's shard files and the statistics file.
#include "algo/onco/tnfilter/TNFilterAlgo.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <set>

#include "algo/Shard.h"
#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilterEngine.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/OutputFile.h"
#include "readdata/Region.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFWriter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s -v input.vcf[.gz] [algo_options] output.vcf[.gz]\n\n";

// Probabilities and rates are read as text here: their messages name the
// accepted range.
const OptionDef kOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file"},
    {"input_stats", 1, 0, nullptr},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0,
     "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: "
     "f_score)"},
    {"f_score_beta", 1, 0,
     "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)",
     OptionKind::Real},
    {"max_fp_rate", 1, 0,
     "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr},
    {"debug_prob", 1, 0, nullptr, OptionKind::Int},
    {nullptr, 0, 0, nullptr},
};

// Learning shards hold at most this many bases, and a region's last shard takes the remainder:
// 2,500,000 bases give two full shards and one of 500,000.
constexpr uint32_t kShardLength = 1000000;
// An engine works through its shard in windows of this many bases.
constexpr uint32_t kStepLength = 1000;
// The first two passes each end in a refit of the filters and the clustering model; the third
// picks the threshold with those fitted models.
constexpr unsigned kLearningPasses = 3;

// A probability option in [0, 1].
double probabilityOption(const std::string& algo, const char* option, const char* text)
{
    double v = 0;
    const int rc = parse_double_range(text, 0.0, 1.0, v);
    // Result 34 leads to the message that names the range, any other nonzero result to the one for
    // an invalid value. With %f the range reads [0.000000, 1.000000].
    if (rc == 34) {
        char range[96];
        snprintf(range, sizeof range, "out of range [%f, %f]", 0.0, 1.0);
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: %s value %s is %s.\n", algo.c_str(), option, text, range));
    }
    if (rc != 0)
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    return v;
}

std::string shardText(const Shard& s)
{
    // Shards count from 0 with an exclusive end, the text from 1 with an inclusive end: start 0
    // and end 1000000 on chr1 become chr1:1-1000000.
    return std::string(s.contig) + ":" + std::to_string(s.start + 1) + "-" + std::to_string(s.end);
}

} // namespace

const OptionDef* TNFilterAlgo::options()
{
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid. The nameless rows that end the separate tables are dropped while joining, since one
    // in the middle would cut off the rows after it, and a single one is added at the end.
    static const std::vector<OptionDef> rows = [] {
        std::vector<OptionDef> out;
        for (const OptionDef* r = kOptions; r->name; ++r)
            out.push_back(*r);
        for (const auto& b : builders())
            for (const OptionDef* r = b.second->options; r && r->name; ++r)
                out.push_back(*r);
        out.push_back(OptionDef{nullptr, 0, 0, nullptr});
        return out;
    }();
    return rows.data();
}

// Returns the number stored under "callable" in a file of tab-separated names and values. The file
// is read in full before the lookup, and a missing file, a missing entry and text without a number
// each get their own error.
double TNFilterAlgo::readCallable(const std::string& path, const std::string& name)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errno));
    std::map<std::string, std::string> stats;
    std::string line;
    bool first = true;
    int c;
    auto take = [&] {
        // The first line is skipped as a heading, whatever it holds. Later lines without a tab are
        // ignored, and a name that occurs twice keeps its first value.
        if (!first) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos)
                stats.emplace(line.substr(0, tab), line.substr(tab + 1));
        }
        first = false;
        line.clear();
    };
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n')
            take();
        else
            line += static_cast<char>(c);
    }
    // A last line without a newline still counts.
    if (!line.empty())
        take();
    // The error flag has to be read before fclose, after which the stream may no longer be used.
    const bool readFailed = ferror(f) != 0;
    if (fclose(f) != 0 || readFailed)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
    auto it = stats.find("callable");
    if (it == stats.end())
        throw InvalidArgument(name + ": Callable statistic is not found in Mutect2 stats file " + path);
    double v = 0;
    if (!leadingDouble(it->second, v))
        throw InvalidArgument(name + ": callable value " + it->second + " in " + path +
                              " is not a number");
    return v;
}

TNFilterAlgo::TNFilterAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    // Help prints the usage and the options of each filter, then returns before anything is parsed
    // or opened. The members set further down stay unset in that mode, so init() returns early as
    // well.
    if (ctx.mode == MODE_HELP) {
        OptionParser own;
        own.addOptions(kOptions);
        printHelp(own, kUsage);
        fprintf(stderr, "\nAvailable filters:\n");
        for (const auto& b : builders()) {
            fprintf(stderr, "  %-22s%s\n", b.first.c_str(), b.second->title);
            OptionParser rows;
            rows.addOptions(b.second->options);
            rows.printUsage(stderr, "%s", "");
        }
        return;
    }

    // Before parsing: the scanner permutes argv.
    commandLine_ = algoCommandLine(argc, argv);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(options());
    // Lets the parsing loop hand a filter's parameter to the filter that declares it, without
    // knowing any parameter by name.
    std::map<std::string, std::string> optionFilter; // option name -> filter name
    for (const auto& b : builders())
        for (const OptionDef* r = b.second->options; r && r->name; ++r)
            optionFilter.emplace(r->name, b.first);

    // The filters all start enabled, so enable_filter matters only for undoing an earlier
    // disable_filter.
    std::set<std::string> enabled;
    for (const auto& b : builders())
        enabled.insert(b.first);
    std::map<std::string, TNFilterOptions> filterOptions;
    std::string strategyText = "f_score";
    double fScoreBeta = 1.0, maxFpRate = 0.05, thresholdValue = 0.1;

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        const char* value = parser.text() ? parser.text() : "";
        // The input option arrives as its short letter; the other options arrive as 0 and are told
        // apart by the name of their row.
        if (c == 'v') {
            inputVcf_ = value;
            continue;
        }
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        const std::string option = parser.name(row);
        if (option == "enable_filter" || option == "disable_filter") {
            // Lists are applied in command-line order and the last mention wins: disabling a,b and
            // then enabling b leaves only a switched off.
            for (const std::string& f : splitString(value, ',')) {
                if (!builders().count(f))
                    throw InvalidArgument(name_ + ": unknown filter " + f);
                if (option == "enable_filter")
                    enabled.insert(f);
                else
                    enabled.erase(f);
            }
        } else if (option == "input_stats") {
            inputStats_ = value;
        } else if (option == "tumor_sample") {
            tumorSample_ = value;
        } else if (option == "normal_sample") {
            normalSample_ = value;
        } else if (option == "output_stats") {
            outputStats_ = value;
        } else if (option == "threshold_strategy") {
            strategyText = value;
            // Lowercased before the comparison, so "Precision" is accepted as well. The cast to
            // unsigned char in the lambda matters because tolower is undefined for negative values
            // other than EOF.
            std::transform(strategyText.begin(), strategyText.end(), strategyText.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            if (strategyText != "f_score" && strategyText != "precision" && strategyText != "constant")
                throw InvalidArgument(name_ +
                                      ": unknown threshold strategy (f_score, precision, or constant).");
        } else if (option == "f_score_beta") {
            fScoreBeta = parser.realValue();
            if (fScoreBeta < 0)
                throw InvalidArgument(name_ + ": fscore_beta has to be non-negative.");
        } else if (option == "max_fp_rate") {
            maxFpRate = probabilityOption(name_, "max_fp_rate", value);
        } else if (option == "threshold") {
            thresholdValue = probabilityOption(name_, "threshold", value);
        } else if (option == "debug_prob") {
            debugProb_ = parser.intValue() != 0;
        } else {
            // A filter's parameter; the first value given stays.
            filterOptions[optionFilter.at(option)].emplace(option, value);
        }
    }
    // After parsing, optind points at the first argument that is not an option. That is the
    // output, and the input may follow it if -v was not given: "out.vcf in.vcf" works, a third
    // name is refused.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    output_ = argv[optind];
    if (argc - optind >= 2) {
        if (!inputVcf_.empty() || argc - optind >= 3)
            throw InvalidArgument(name_ + ": extra argument after output");
        inputVcf_ = argv[optind + 1];
    }

    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    if (tumorSample_.empty())
        throw InvalidArgument(name_ + ": Missing tumor sample name");
    if (inputVcf_.empty())
        throw InvalidArgument(name_ + ": Missing input VCF");
    // The tumor's column read as the normal's fails every call as a normal
    // artifact.
    if (normalSample_ == tumorSample_)
        throw InvalidArgument(name_ + ": tumor and normal sample are both " + tumorSample_);
    // The default statistics names are built from the final input and output names, so this has to
    // wait until the positional arguments are read.
    if (inputStats_.empty())
        inputStats_ = inputVcf_ + ".stats";
    if (outputStats_.empty())
        outputStats_ = output_ + ".stats";
    if (ctx.files) {
        ctx.files->addInput(inputVcf_, "call set");
        ctx.files->addInput(inputStats_, "caller statistics file");
        // The side tables of the filters, enabled or not.
        const std::pair<const char*, const char*> tables[] = {
            {"contamination", "contamination table"},
            {"tumor_segments", "tumor segment table"},
            {"orientation_priors", "orientation prior table"}};
        // Looks through the parameters of each filter, because the tables are known here only as
        // option texts. An empty text names no file and is left out.
        for (const auto& [option, what] : tables) {
            for (const auto& fo : filterOptions) {
                auto it = fo.second.find(option);
                if (it != fo.second.end() && !it->second.empty())
                    ctx.files->addInput(it->second, what);
            }
        }
    }
    declareOutput(output_);
    declareOutput(outputStats_);

    input_ = std::make_unique<VCFCache>(inputVcf_, GenomeIndex::Param());
    // The header has to be read before the contig and sample checks that follow, as both work on
    // header_.
    input_->readHeader(header_);
    // Fills the contig list and the map from name to index; the learning pass later uses both to
    // place its shards.
    ctx.reference->getContigs(contigs_, contigMap_);
    if (!input_->checkContigs(header_, contigs_, contigMap_, true))
        throw InvalidArgument("contigs in input vcf " + inputVcf_ +
                              " are not compatible with the reference");
    auto hasSample = [&](const std::string& s) {
        return std::find(header_.samples.begin(), header_.samples.end(), s) != header_.samples.end();
    };
    if (!hasSample(tumorSample_))
        throw InvalidArgument("Tumor sample " + tumorSample_ + " does not exist in the input vcf " +
                              inputVcf_);
    if (!normalSample_.empty() && !hasSample(normalSample_))
        throw InvalidArgument("Normal sample " + normalSample_ +
                              " does not exist in the input vcf " + inputVcf_);
    header_.addRunLine(name_, commandLine_);

    // The callable count is read before the clustering model is made, since the model is
    // constructed from it.
    callable_ = readCallable(inputStats_, name_);
    clustering_ = std::make_unique<SomaticClustering>(callable_);
    // The text was checked during parsing, so the last branch can only mean "constant".
    threshold_.strategy = strategyText == "f_score"     ? TNFilterThreshold::FScore
                          : strategyText == "precision" ? TNFilterThreshold::Precision
                                                        : TNFilterThreshold::Constant;
    threshold_.fScoreBeta = fScoreBeta;
    threshold_.maxFpRate = maxFpRate;
    threshold_.thresholdValue = thresholdValue;
    // Gives the threshold a starting value under each strategy, 0.1 by default, for use until
    // choose() runs after the last learning pass.
    threshold_.current = thresholdValue;

    // Only the names and options are kept here; the filters themselves are created in init(). The
    // set yields the names in sorted order, which then fixes the order of the filters and of their
    // header lines. Parameters given for a disabled filter are dropped.
    for (const std::string& f : enabled) {
        auto it = filterOptions.find(f);
        filterSpecs_.emplace_back(f, it == filterOptions.end() ? TNFilterOptions() : it->second);
    }
    // Standard output carries the records: debug lines go elsewhere.
    if (output_ == "-")
        debugOut_ = stderr;
}

TNFilterAlgo::~TNFilterAlgo() = default;

// Runs the shards once, on the pool if it has threads and otherwise one after another on this
// thread, and then folds what the engines gathered into the algo. contexts must hold at least one
// entry, whose last one is the spare. A failed shard ends the pass with an exception before
// anything is folded.
void TNFilterAlgo::runLearningPass(const std::vector<Shard>& shards,
                                   std::vector<AlgoContext>& contexts)
{
    // One engine per worker, and one more for a task that would run on a
    // thread outside the pool.
    std::vector<std::unique_ptr<Engine>> engines;
    for (AlgoContext& c : contexts)
        engines.emplace_back(new Engine(c, *this));
    const size_t spare = contexts.size() - 1;

    auto runShard = [this, &engines, &contexts, spare](const Shard& shard) {
        const int t = thread_coop::threadIndex();
        // With 4 workers there are 5 slots: thread 2 uses slot 2, while an index of -1 or of 4 and
        // above uses slot 4. Since each worker keeps to its own slot, engines need no lock between
        // workers.
        const size_t slot = t < 0 || static_cast<size_t>(t) >= spare ? spare : static_cast<size_t>(t);
        AlgoContext& c = contexts[slot];
        const int index = contigMap_.at(shard.contig);
        // The engine in this slot was built on this context, so the shard's position has to be in
        // place before e.init().
        c.shard = shard;
        c.shard_start = shard.start;
        c.shard_end = shard.end;
        c.shard_number = shard.number;
        c.contig = index;
        c.current_contig = &contigs_[static_cast<size_t>(index)];
        Engine& e = *engines[slot];
        e.init();
        // The last step is shortened so that w lands exactly on the end: a shard from 0 to 2500
        // gives windows at 0, 1000 and 2000, the last one 500 bases long.
        for (uint32_t w = shard.start; w < shard.end; w += std::min(kStepLength, shard.end - w))
            e.exec(w, std::min(w + kStepLength, shard.end));
        e.finish();
    };

    // One slot per shard lets tasks fail independently. Nothing is thrown while tasks are still
    // running, because they hold references to local variables of this function.
    std::vector<std::exception_ptr> errors(shards.size());
    thread_coop* pool = ctx_->pool;
    if (pool && pool->numThreads() > 0) {
        std::vector<std::future<void>> futures;
        futures.reserve(shards.size());
        // The task keeps a reference to the shard, so the caller's vector must stay unchanged
        // until the futures are done.
        for (const Shard& s : shards)
            futures.push_back(pool->submit([&runShard, &s] { runShard(s); }));
        for (size_t i = 0; i < futures.size(); ++i) {
            pool->serve(0);
            try {
                futures[i].get();
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    } else {
        for (size_t i = 0; i < shards.size(); ++i) {
            try {
                runShard(shards[i]);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    }
    // Going through the shards in order makes the lowest failed shard the one reported, whichever
    // thread failed first.
    for (size_t i = 0; i < errors.size(); ++i) {
        if (!errors[i])
            continue;
        const std::string where = name_ + ": learning pass failed in " + shardText(shards[i]) + ": ";
        // The exception is thrown again with the shard's position in front. InvalidArgument keeps
        // its type, so a caller can still tell bad input from other failures, which become
        // RuntimeError.
        try {
            std::rethrow_exception(errors[i]);
        } catch (const InvalidArgument& e) {
            throw InvalidArgument(where + e.what());
        } catch (const std::exception& e) {
            throw RuntimeError(where + e.what());
        }
    }
    // Folding runs on this thread after the shards are finished, in slot order, so the engines'
    // results can be combined without locks.
    for (auto& e : engines)
        e->fold(*this);
}

// Hands out a reader that was returned earlier, or a new copy of the input reader if none is
// spare. The caller owns it and gives it back through returnReader, which saves making a copy for
// each use.
std::unique_ptr<VCFCache> TNFilterAlgo::takeReader()
{
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        if (!spareReaders_.empty()) {
            std::unique_ptr<VCFCache> r = std::move(spareReaders_.back());
            spareReaders_.pop_back();
            return r;
        }
    }
    // The lock is already released here, so making a copy does not hold up other threads that take
    // or return readers.
    return std::make_unique<VCFCache>(*input_);
}

void TNFilterAlgo::returnReader(std::unique_ptr<VCFCache> reader)
{
    // A null reader must not enter the list, or takeReader would later hand it out as a usable
    // one.
    if (!reader)
        return;
    std::lock_guard<std::mutex> lock(readersMutex_);
    spareReaders_.push_back(std::move(reader));
}

// Does the learning before any output exists: creates the filters, cuts the regions into shards,
// runs the passes, and only then completes the header and opens the output. The engines made later
// by createEngine work with the filters and the threshold left by this step.
void TNFilterAlgo::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    // The filters receive a plain pointer to the clustering model, which stays owned by the algo.
    TNFilterContext fctx{tumorSample_, normalSample_, clustering_.get()};
    // A filter option with a bad value is reported here, when create() reads it, and not during
    // parsing.
    for (const auto& [f, options] : filterSpecs_)
        filters_.emplace_back(builders().at(f)->create(options, fctx, f));

    // Regions: the run's intervals on reference contigs, else whole contigs.
    std::vector<Region> regions;
    if (ctx_->intervals) {
        RegionMap map;
        ctx_->intervals->toMap(map);
        // Walking the reference contigs puts the regions in reference order and drops intervals on
        // contigs the reference lacks.
        for (const Contig& c : contigs_) {
            auto it = map.find(c.name);
            if (it == map.end())
                continue;
            for (const Region& r : it->second) {
                const uint32_t len = static_cast<uint32_t>(std::max(c.length, 0));
                // Intervals are cut at the contig's end. With a length of 1000, the interval 900
                // to 1200 becomes 900 to 1000, and 1000 to 1200 is dropped as empty.
                const uint32_t end = std::min(r.end, len);
                if (r.start < end)
                    regions.push_back(Region{c.name, r.start, end});
            }
        }
    } else {
        for (const Contig& c : contigs_)
            if (c.length > 0)
                regions.push_back(Region{c.name, 0, static_cast<uint32_t>(c.length)});
    }
    std::vector<Shard> shards;
    for (size_t g = 0; g < regions.size(); ++g) {
        for (uint32_t s = regions[g].start; s < regions[g].end;) {
            // Comparing the remaining length instead of s + kShardLength avoids wrapping around in
            // 32 bits near the top of the range.
            const uint32_t e = regions[g].end - s > kShardLength ? s + kShardLength : regions[g].end;
            Shard shard;
            shard.contig = regions[g].contig;
            shard.start = s;
            shard.end = e;
            shard.group = static_cast<int>(g);
            shard.number = static_cast<int>(shards.size());
            // Points into regions, which therefore must be complete before this loop and may not
            // grow while the shards are in use.
            shard.region = &regions[g];
            shards.push_back(shard);
            s = e;
        }
    }

    const size_t workers = ctx_->pool ? ctx_->pool->numThreads() : 0;
    std::vector<std::unique_ptr<FAHandle>> references;
    // One context per worker plus the spare; without a pool that leaves the spare alone, and the
    // pass runs serially.
    std::vector<AlgoContext> contexts(workers + 1, *ctx_);
    for (AlgoContext& c : contexts) {
        // Each context gets its own reference handle, so workers do not share one. The handles
        // live on the heap, so the raw pointers stay valid when the vector grows.
        references.emplace_back(new FAHandle(*ctx_->reference));
        c.reference = references.back().get();
    }
    for (unsigned pass = 0; pass < kLearningPasses; ++pass) {
        runLearningPass(shards, contexts);
        // After passes 0 and 1 the filters are refitted, then the clustering model, and the
        // samples are dropped because they came from the older parameters. After pass 2 nothing is
        // refitted, so the threshold is chosen for the same models that produced its samples.
        if (pass + 1 < kLearningPasses) {
            for (auto& f : filters_)
                f->endPass();
            clustering_->fit(contigs_, ctx_->pool);
            threshold_.samples.clear();
        } else {
            threshold_.choose(contigs_);
        }
    }
    // The contexts go first because they hold plain pointers to the handles in references.
    contexts.clear();
    references.clear();

    header_.addDefinition("FILTER", "PASS", "Description",
                          "\"Site contains at least one allele that passes filters\"",
                          static_cast<const char*>(nullptr));
    header_.addDefinition("FILTER", "FAIL", "Description",
                          "\"Fail the site if all alleles fail but for different reasons.\"",
                          static_cast<const char*>(nullptr));
    header_.addInfo("AS_FilterStatus", "1", "String",
                    "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that "
                    "the VCF filter field will reflect the most lenient/sensitive status across all "
                    "alleles.\"");
    // Filter lines must be added before writeHeader below, as later additions to header_ would not
    // reach the output.
    for (auto& f : filters_)
        f->addHeader(header_);

    GenomeIndex::Param param;
    param.format = "vcf";
    writer_ = std::make_unique<VCFWriter>(name_, param);
    // The file is open, its index knows the contigs and the header is written before merge()
    // appends the first part.
    writer_->open(output_);
    writer_->index()->setContigs(contigs_);
    writer_->writeHeader(header_);
}

Algo::Engine* TNFilterAlgo::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void TNFilterAlgo::merge(const ShardRecord*, Algo::Result* result)
{
    if (!result)
        return;
    // Takes ownership at once, so the result is freed on each way out, including when it has
    // another type or there is no writer.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r || !writer_)
        return;
    // r points to the object that owned holds, so it stays valid for both calls.
    writer_->appendPart(r);
    totals_.add(r->stats);
}

void TNFilterAlgo::finish()
{
    // Help mode never creates a writer, so there is nothing to close and no statistics to write.
    if (!writer_)
        return;
    writer_->close();
    OutputFile out(outputStats_, name_);
    FILE* f = out.openFile();
    if (!f)
        throw InvalidArgument(name_ + ": cannot open file " + outputStats_ + ", " + strerror(errno));
    // The fitted model parameters come first in the statistics file, followed by the totals with
    // the threshold in use.
    clustering_->write_parameters(f);
    totals_.write(f, threshold_.current);
    const bool failed = ferror(f) != 0;
    // Standard output is only flushed, since closing it would take it away from the rest of the
    // program. A failed flush or close counts as a write error, because buffered data may be
    // written only then.
    const int rc = f == stdout ? fflush(f) : fclose(f);
    if (rc != 0 || failed)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", outputStats_.c_str(),
                                         strerror(errno)));
    // Reached only after the data was written and closed without error; the exceptions above leave
    // the file uncommitted.
    out.commit();
}

void TNFilterAlgo::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    // The sizes are looked up by name at the time of the call, so the output size is complete only
    // once finish() has closed the file.
    info["input file size"].push_back(std::to_string(getFileSize(inputVcf_.c_str())));
    info["output file size"].push_back(std::to_string(getFileSize(output_.c_str())));
}

// Registers the same joined table that the constructor parses with, so both know the same options.
REGISTER_ALGO(TNFilterAlgo, "TNfilter", "TNfilter", TNFilterAlgo::options());
