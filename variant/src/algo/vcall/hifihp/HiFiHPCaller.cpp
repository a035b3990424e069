/*
 * Runs a variant caller that works with a repeat model, and can also pack such a model into a
 * model file. The constructor parses the options; modelText then holds the model, whether it came
 * from a model document or from an option. In a calling run init() turns that text into table and
 * opens the extra files, createEngine() hands out the workers, merge() appends their repeat
 * statistics to a text file and finish() commits it. With model_param set, parsing instead leaves
 * a job in mergeJob that writes the bundle, and init() opens nothing here.
 */
#include "algo/vcall/hifihp/HiFiHPCaller.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "algo/caller_option_rows.h"
#include "algo/vcall/hifihp/TextOutput.h"
#include "algo/vmodel/model_document.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                      "         --algo %s [algo_options]\n\n";

// An option needs a row here and a branch in parseOptions() or takeCallerOption(); a row without a
// branch ends in the invalid option error. The row with the null name closes the table.
const OptionDef kOptions[] = {
    caller_options::kAnnotation,
    caller_options::kDbsnp,
    caller_options::kCallConf,
    caller_options::kEmitConf,
    {"emit_mode", 1, 0, nullptr, OptionKind::Word, 0, 0, "variant|confident|all|gvcf", ": unknown emit mode "},
    {"genotype_model", 1, 0, nullptr, OptionKind::Word, 0, 0, "coalescent|multinomial", ": unknown genotype model "},
    {"beta", 1, 0, nullptr, OptionKind::Real},
    {"lambda", 1, 0, nullptr, OptionKind::Real},
    // A repeat key holds ten unit bases.
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)", OptionKind::Int, 1, kMaxRepeatKeyUnit,
     nullptr, ": invalid max_repeat_unit_size "},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)", OptionKind::Int, 3, INT_MAX, nullptr,
     ": invalid min_repeat_count "},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)", OptionKind::Int, 3, INT_MAX, nullptr,
     ": invalid max_repeat_count "},
    {"min_map_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr, ": invalid min_map_qual "},
    {"pcr_indel_model", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)", OptionKind::Int, 1, INT_MAX, nullptr, ": invalid ploidy "},
    {"read_flag_mask", 1, 0, nullptr},
    caller_options::kIndelHeterozygosity,
    caller_options::kSnpHeterozygosity,
    {"known_sites", 1, 'k', nullptr},
    {"model_param", 1, 0, nullptr},
    {"repeat_model", 1, 0, nullptr},
    {"repeat_stat", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

} // namespace

HiFiHPCaller::HiFiHPCaller(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    fileOptions.insert({"known_sites", "model_param", "pcr_indel_model", "repeat_model", "repeat_stat"});
    addCommandLine(argc, argv);
    // argc and argv go in by address, so the parser below works on the arguments as this call
    // leaves them, while addCommandLine() has already had the caller's own.
    loadModelFile(&argc, &argv, kOptions);
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    parseOptions(parser, argc, argv);
}

// TextOutput is a complete type here, which deleting the one held by repeatStat_ requires.
HiFiHPCaller::~HiFiHPCaller() = default;

void HiFiHPCaller::readModelText(const std::string& path)
{
    // A later model option replaces the text of an earlier one, and also text that loadModel() has
    // set.
    modelText.clear();
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw InvalidArgument(name_ + ": failed to open model file " + path + ": " + strerror(errno));
    // The size just saves reallocations: when it is 0 or negative the text is still read through
    // to the end.
    const int64_t size = in->size();
    if (size > 0)
        modelText.reserve(static_cast<size_t>(size));
    if (!readRest(*in, modelText, 4096))
        throw InvalidArgument(name_ + ": failed to load model file " + path + ": " + in->strerror());
    if (ctx_->files)
        ctx_->files->addInput(path, "repeat model");
}

void HiFiHPCaller::parseOptions(OptionParser& parser, int argc, char** argv)
{
    CallerOptions common;
    std::string modelParam;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // Rows without a short letter yield 0; 'k' is the letter of known_sites.
        if (c != 0 && c != 'd' && c != 'k')
            throw InvalidArgument(name_ + ": invalid option");
        // Options shared with other callers are taken first, so the chain below sees just the
        // rest.
        if (takeCallerOption(parser, common))
            continue;
        const std::string option = parser.row().name;
        if (option == "beta") {
            param.beta = parser.realValue();
        } else if (option == "lambda") {
            param.lambda = parser.realValue();
        } else if (option == "max_repeat_unit_size") {
            param.scan.maxUnit = parser.intValue();
        } else if (option == "min_repeat_count") {
            param.scan.minCount = static_cast<uint32_t>(parser.intValue());
        } else if (option == "max_repeat_count") {
            param.scan.maxCount = static_cast<uint32_t>(parser.intValue());
        } else if (option == "min_map_qual") {
            param.scan.minMapQual = parser.intValue();
        } else if (option == "ploidy") {
            param.ploidy = parser.intValue();
        } else if (option == "read_flag_mask") {
            // The current mask goes in and the new one comes out, so a repeated option builds on
            // the result of the one before.
            param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, parser.text(), param.read_flag_fixed);
        } else if (option == "known_sites") {
            knownSitePaths.push_back(parser.text());
        } else if (option == "model_param") {
            modelParam = parser.text();
        } else if (option == "repeat_model" || option == "pcr_indel_model") {
            readModelText(parser.text());
        } else if (option == "repeat_stat") {
            repeatStatPath = parser.text();
        } else {
            throw InvalidArgument(name_ + ": invalid option");
        }
    }

    // optind is getopt's index of the first argument that is not an option; exactly one must be
    // left, the output path.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");

    // Bundling needs no reference or reads, so this branch returns before they are required. The
    // model text is checked after the loop, which lets repeat_model come before or after
    // model_param.
    if (!modelParam.empty()) {
        if (ctx_->mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(name_ + ": invalid --model_param usage");
        if (modelText.empty())
            throw InvalidArgument(name_ + ": missing model data");
        outputPath = argv[optind];
        declareOutput(outputPath);
        if (ctx_->files)
            ctx_->files->addInput(modelParam, "param file");
        // The job runs after this function has returned, so it holds its own copy of the local
        // modelParam; outputPath is read through this when it runs.
        mergeJob = [this, modelParam]() { writeModelBundle(modelParam, outputPath); };
        return;
    }

    setOutputPath(argv[optind]);
    // Either count may come first or keep its default, so they can be compared only once all
    // options are read: a minimum of 20 with a maximum of 10 fails with "(10 < 20)".
    if (param.scan.maxCount < param.scan.minCount)
        throw InvalidArgument(name_ + ": max_repeat_count smaller than min_repeat_count (" +
                              std::to_string(param.scan.maxCount) + " < " + std::to_string(param.scan.minCount) +
                              ")");
    requireReferenceAndReads();
    if (!dbsnpPath.empty())
        addInputFile(dbsnpPath, "dbSNP file");
    for (const std::string& path : knownSitePaths)
        addInputFile(path, "known sites");
    if (!repeatStatPath.empty())
        declareOutput(repeatStatPath);
    removeInfoAnnotation("MQ0");
    if (!common.annotations.empty())
        setAnnotations(common.annotations);
}

// Expects a JSON object whose repeat_model is a string holding the whole model text. Bad JSON, a
// missing key or a value of another type gives false rather than an exception, and modelText keeps
// what it had.
bool HiFiHPCaller::loadModel(std::string_view text)
{
    try {
        const nlohmann::json doc = nlohmann::json::parse(text);
        if (!doc.is_object() || !doc.contains("repeat_model"))
            return false;
        modelText = doc["repeat_model"].get<std::string>();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

void HiFiHPCaller::writeModelBundle(const std::string& paramPath, const std::string& path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(paramPath.c_str(), "r"));
    if (!in)
        throw RuntimeError(name_ + ": failed to open param file " + paramPath + ": " + strerror(errno));
    std::string text;
    if (!readRest(*in, text))
        throw RuntimeError(name_ + ": failed to open param file " + paramPath + ": " + in->strerror());
    in.reset();
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
        // Replaces a repeat_model already in the parameters. If the document is an array or a
        // plain value, indexing by key throws, and the error is reported as a parse failure like
        // bad JSON.
        doc["repeat_model"] = modelText;
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name_ + ": failed to parse param file " + paramPath + ": " + e.what());
    }
    try {
        saveModel(name_, path, doc);
    } catch (const RuntimeError&) {
        throw RuntimeError(name_ + ": failed to save to model file " + path);
    }
}

void HiFiHPCaller::init()
{
    VariantCallAlgo::init();
    // Help and bundling runs read no sites and write no statistics, so nothing is opened or
    // created for them.
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    for (const std::string& path : knownSitePaths)
        knownSites.push_back(openCheckedVcf(ctx_->reference, path, name_));
    if (!repeatStatPath.empty())
        repeatStat_ = std::make_unique<TextOutput>(repeatStatPath, name_, "output file");
    // Without a model text the table stays as it was constructed.
    if (!modelText.empty())
        loadRepeatModelTable(modelText, name_, table);
}

Algo::Engine* HiFiHPCaller::createEngine(AlgoContext& ctx)
{
    // The engine gets this caller by reference; freeing it falls to whoever receives the pointer.
    return new Engine(ctx, *this);
}

void HiFiHPCaller::merge(const ShardRecord* shard, Algo::Result* result)
{
    // The statistics land in the file in the order of the merge() calls. An empty text passes the
    // check, as fwrite then returns 0, equal to the size. A null result fails the cast and skips
    // this step.
    if (auto* r = dynamic_cast<HiFiHPCaller::Result*>(result); r && repeatStat_) {
        if (std::fwrite(r->repeatStats.data(), 1, r->repeatStats.size(), repeatStat_->file()) !=
            r->repeatStats.size())
            throw RuntimeError(name_ + ": failed to write " + repeatStatPath + ": " + strerror(errno));
        r->repeatStats.clear();
    }
    VariantCallAlgo::merge(shard, result);
}

void HiFiHPCaller::finish()
{
    if (repeatStat_) {
        // The file is committed before the object is dropped; after the reset a second call would
        // skip this block.
        repeatStat_->commit(name_);
        repeatStat_.reset();
    }
    VariantCallAlgo::finish();
}

// Registration uses the same kOptions as the constructor's parser, so a new row reaches both.
REGISTER_ALGO(HiFiHPCaller, "DravolinHP", "", kOptions);
