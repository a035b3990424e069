// DNAModelTrain: options, the checks of every input before the walk, the
// hyper-parameter file, the matrix files of the run and the model file
// made from a parameter file.
#include "algo/vmodel/DNAModelTrain.h"

#include <fcntl.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "algo/shard_files.h"
#include "algo/vcf_line_record.h"
#include "algo/vmodel/json_util.h"
#include "algo/vmodel/model_document.h"
#include "algo/vmodel/model_file.h"
#include "algo/vmodel/training_rows.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/coop.h"
#include "base/string_parse.h"
#include "base/temp_files.h"
#include "readdata/FAHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output_model\n\n";

// Each enumerator is the index of its row in kOptions. The parser reports the matched row and
// parseOptions() switches on it, so a new option must go in at the same position in both lists.
enum OptionRow { OPT_TRUTH, OPT_VCF, OPT_PARAM, OPT_MODEL, OPT_WEIGHT, OPT_HYPER_PARAM, OPT_OUT_MAT, OPT_HOLDOUT, OPT_COUNT };

// All text: weights and out_mat have messages of their own, checked below.
const OptionDef kOptions[] = {
    {"truth", 1, 't', "Truth File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model Stencil"},
    {"weight", 1, 'w', "Sample weights"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"out_mat", 1, 0, nullptr},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};
// Compares the number of rows only: 8 options plus the null terminator make 9. Two rows in swapped
// order would still compile and send values to the wrong option.
static_assert(sizeof kOptions / sizeof kOptions[0] == OPT_COUNT + 1, "one row per OptionRow");

// Models older than this cannot be trained on any more.
constexpr uint64_t kOldestTrainedVersion = 20220301;

// Whole numbers from 1 to INT32_MAX, checked by badHyperValue() and rewritten in plain decimal by
// userTrainingParams(). bagging_freq is handled apart from these in both places because it may
// also be 0.
const char* const kHyperIntegers[] = {"num_trees", "num_leaves", "early_stopping_round"};
// Each of these must be above 0 and at most 1.
const char* const kHyperFractions[] = {"learning_rate", "feature_fraction", "bagging_fraction"};

// strtoll with automatic base: leading blanks and a sign, the text after the
// number not looked at. False when no digit was read or on overflow.
bool leadingInteger(const std::string& text, long long& v)
{
    // Base 0 lets the prefix choose the notation: "0x40" reads as 64, "010" as 8 and "100.7" as
    // 100. errno is cleared first because strtoll sets it on overflow but never resets it, so an
    // older ERANGE would reject a good number.
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(text.c_str(), &end, 0);
    return end != text.c_str() && errno != ERANGE;
}

// The keys a hyper-parameter file hands to the trainer; it ignores others.
const char* const kTrainerKeys[] = {"early_stopping_round", "num_trees", "learning_rate", "num_leaves",
                                    "feature_fraction",     "bagging_freq", "bagging_fraction", "seed"};

// True when the value must stop the run. A key outside kTrainerKeys passes whatever its value,
// since userTrainingParams() never hands it on.
bool badHyperValue(const std::string& key, const std::string& value)
{
    if (std::none_of(std::begin(kTrainerKeys), std::end(kTrainerKeys), [&](const char* k) { return key == k; }))
        return false;
    // A value goes into the trainer's "name=value name=value" text: a blank
    // or "=" in it would add parameters of its own.
    for (char c : value)
        if (c == '=' || std::isspace(static_cast<unsigned char>(c)))
            return true;
    long long n = 0;
    for (const char* name : kHyperIntegers)
        if (key == name)
            return !leadingInteger(value, n) || n < 1 || n > INT32_MAX;
    if (key == "bagging_freq")
        return !leadingInteger(value, n) || n < 0 || n > INT32_MAX;
    // The range given to the parser includes 0, so 0 is refused by a test of its own: 1 passes, 0
    // does not.
    for (const char* name : kHyperFractions) {
        if (key == name) {
            double v = 0;
            return parse_double_range(value.c_str(), 0.0, 1.0, v) != 0 || v == 0.0;
        }
    }
    // The seed may be negative but must fit 32 bits. Unlike the integer keys it is parsed strictly
    // as base 10, and its text goes to the trainer unchanged.
    if (key == "seed") {
        int64_t s = 0;
        return parse_integer(value.c_str(), 10, INT32_MIN, INT32_MAX, s) != 0;
    }
    // Every key now in kTrainerKeys has returned by here. A key added to that list without a rule
    // above would be accepted with nothing checked but blanks and "=".
    return false;
}

// The members of one level into map; null and an empty list hold none.
void collectMembers(const nlohmann::json& level, DNAModelTrain::HyperParams* a, DNAModelTrain::HyperParams* b,
                    bool skipSections, const std::string& where)
{
    // An absent set of parameters is no error, but a non-empty list or a plain value at this level
    // throws below.
    if (level.is_null() || (level.is_array() && level.empty()))
        return;
    if (!level.is_object())
        throw RuntimeError(where + ": " + std::string(level.type_name()) + " where an object of parameters belongs");
    for (auto it = level.begin(); it != level.end(); ++it) {
        // At the top level these two members are sections, not parameters; readHyperParams()
        // collects their contents in calls of their own.
        if (skipSections && (it.key() == "SNP" || it.key() == "INDEL"))
            continue;
        // The value is kept as JSON text, so 0.05 becomes "0.05" while a JSON string keeps its
        // quotes. A number written as a string therefore fails the integer check, which finds a
        // quote where a digit belongs.
        const std::string text = it.value().dump();
        (*a)[it.key()] = text;
        if (b)
            (*b)[it.key()] = text;
    }
}

} // namespace

// The index, 0 to 11, packs class * 6 + set * 2 + weight. For 9: 9 / 6 = 1 gives ".INDEL", (9 % 6)
// / 2 = 1 gives ".valid", and odd adds ".weight", so ".INDEL.valid.weight". trainModels() cuts its
// path list by the same layout, so the two must change together.
std::string DNAModelTrain::matrixSuffix(int index)
{
    static const char* const classes[] = {".SNP", ".INDEL"};
    static const char* const sets[] = {".train", ".valid", ".test"};
    std::string s = std::string(classes[index / 6]) + sets[(index % 6) / 2];
    if (index % 2)
        s += ".weight";
    return s;
}

const OptionDef* DNAModelTrain::options()
{
    return kOptions;
}

// ---------------------------------------------------------------- hyper-parameters

void DNAModelTrain::readHyperParams(const std::string& algo, const std::string& path, HyperParams& snp,
                                    HyperParams& indel)
{
    // An empty path is refused like an unreadable file, which makes the hyper-parameter file
    // mandatory for training. An empty object in it is enough to keep the built-in settings.
    std::ifstream in(path);
    if (path.empty() || !in)
        throw RuntimeError(algo + ": Hyper parameter file " + path + " is not readable");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(algo + ": Failed to parse hyper parameter file " + path + ": " + e.what());
    }
    const std::string where = algo + ": The hyper parameter file " + path;
    // Shared members go into both maps first, then each section overwrites its own map. With
    // num_trees 500 at the top and 200 under SNP, the SNP model gets 200 and the INDEL model 500.
    // Reading the sections first would let the shared values win.
    collectMembers(doc, &snp, &indel, true, where);
    if (jsonHasKey("SNP", doc))
        collectMembers(doc["SNP"], &snp, nullptr, false, where + ", section SNP");
    if (jsonHasKey("INDEL", doc))
        collectMembers(doc["INDEL"], &indel, nullptr, false, where + ", section INDEL");
}

// Prints a line for each bad value and throws once at the end, so one run shows all the mistakes
// in a map. The constructor checks the SNP map first; if that throws, the INDEL map is not looked
// at.
void DNAModelTrain::checkHyperParams(const std::string& algo, const HyperParams& params)
{
    bool bad = false;
    for (const auto& [key, value] : params) {
        if (!badHyperValue(key, value))
            continue;
        std::fprintf(stderr, "%s: Invalid %s value %s\n", algo.c_str(), key.c_str(), value.c_str());
        std::fflush(stderr);
        bad = true;
    }
    if (bad)
        throw InvalidArgument(algo + ": Please double check the hyperparameters defined in json file");
}

// ---------------------------------------------------------------- construction

DNAModelTrain::DNAModelTrain(AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), modelVersion_(currentModelVersion), modelDoc_(std::make_unique<nlohmann::json>())
{
    // This parser serves the help text only; parseOptions() builds its own to read the arguments.
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    parseOptions(argc, argv);

    // Without a traversal the whole job is turning a parameter file into a model file, and it is
    // done here in the constructor. No reference, VCF or hyper-parameter file is needed, and
    // init() and finish() return early in this mode.
    if (ctx.mode == MODE_NON_TRAVERSAL) {
        convertParamFile(paramPath_);
        return;
    }
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));

    // The feature names are settled in three steps, later ones winning: these defaults, the
    // parameter file, then the model stencil. All three must precede modelData_.init(), which
    // turns the names into columns.
    snpFeatureNames_ = DNAModelData::defaultSnpFeatures();
    indelFeatureNames_ = DNAModelData::defaultIndelFeatures();
    if (paramGiven_) {
        nlohmann::json param;
        // Named but unreadable is a mistake, not a wish for the defaults.
        if (!readParamFile(paramPath_, param))
            throw RuntimeError(name_ + ": Missing parameter file " + paramPath_);
        // Both lists are required; a file with only one of them is refused rather than completed
        // from the defaults.
        if (!jsonHasKey("SNP_features", param) || !jsonHasKey("INDEL_features", param))
            throw RuntimeError(name_ + ": The parameter file does not contain features information.");
        const std::string where = name_ + ": The parameter file " + paramPath_;
        snpFeatureNames_ = jsonStringList(param, "SNP_features", where);
        indelFeatureNames_ = jsonStringList(param, "INDEL_features", where);
    }

    if (ctx.files && !hyperParamPath_.empty())
        ctx.files->addInput(hyperParamPath_, "hyper parameter file");
    readHyperParams(name_, hyperParamPath_, snpHyperParams_, indelHyperParams_);
    checkHyperParams(name_, snpHyperParams_);
    checkHyperParams(name_, indelHyperParams_);

    // Must follow the parameter file, because the stencil may replace the feature names and the
    // final lists are copied into the model document during this call.
    const std::string modelId = loadModelStencil(stencilPath_);
    // A stencil that gives no model_version was loaded as version 0 and is therefore refused here
    // too.
    if (modelVersion_ < kOldestTrainedVersion)
        throw RuntimeError(name_ + ": Model with version older than " + std::to_string(kOldestTrainedVersion) +
                           " is no longer supported");
    // Has to run before openInputs(), which encodes the first record of each VCF with modelData_.
    modelData_.init(modelVersion_, modelParams_, snpFeatureNames_, indelFeatureNames_);

    // Weights are all or nothing: none given means 1.0 for each VCF, otherwise the counts must
    // agree. Three VCFs with two weights stop the run.
    if (weights_.empty())
        weights_.assign(vcfFiles_.size(), 1.0f);
    if (weights_.size() != vcfFiles_.size())
        throw InvalidArgument(name_ + ": Number of weights does not match number of training VCF files.");
    if (!truthFiles_.empty() && truthFiles_.size() != vcfFiles_.size())
        throw InvalidArgument(name_ + ": Number of truth VCF files does not match number of training VCF files.");

    // A bad input clears ok instead of throwing at once, so the file checks and the model ID
    // checks below can both report before the run stops. An empty model ID in the stencil turns
    // the ID comparison off.
    bool ok = openInputs();
    if (!modelId.empty()) {
        for (size_t i = 0; i < vcfFiles_.size(); i++) {
            // No cache means openInputs() could not accept this file and has already reported it.
            if (!vcfCaches_[i])
                continue;
            unsigned cursor = 0;
            const char* id = vcfHeaders_[i].getMeta("QuorvaneModelID", cursor);
            if (!id) {
                std::fprintf(stderr,
                             "%s: The Dravolin output VCF %s does not contain a model ID. Please include the model "
                             "file when running Dravolin.\n",
                             name_.c_str(), vcfFiles_[i].c_str());
                ok = false;
            } else if (modelId != id) {
                std::fprintf(stderr, "%s: The Model ID does not match. Please check your VCF input. %s\n",
                             name_.c_str(), vcfFiles_[i].c_str());
                ok = false;
            }
        }
    }
    if (!ok)
        throw InvalidArgument(name_ + ": Invalid input files");
    // One entry per training VCF, in the order of vcfFiles_: 1 when the header declares INFO DB.
    // The three pointers only satisfy the call; their contents are not used.
    for (const VCFHeader& h : vcfHeaders_) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        vcfHasDB_.push_back(h.getInfo("DB", number, type, description) ? 1 : 0);
    }

    // out_mat selects the outputs: 0 gives the model only, 1 the matrices only, 2 both. Hence the
    // two tests are independent, and finish() follows the same rule.
    if (outMat_ != 1)
        declareOutput(outputPath_);
    if (outMat_ != 0)
        for (int k = 0; k < kMatrixCount; k++)
            declareOutput(outputPath_ + matrixSuffix(k));
}

// Repeated truth, vcf and weight options add up in command-line order, which is what pairs them by
// index; for the other options the last value wins.
void DNAModelTrain::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == '?' || c == ':' || row < 0)
            throw InvalidArgument(name_ + ": Unkown option");
        const std::string value = parser.text() ? parser.text() : "";
        switch (row) {
        case OPT_TRUTH:
            truthFiles_.push_back(value);
            break;
        case OPT_VCF:
            vcfFiles_.push_back(value);
            break;
        case OPT_PARAM:
            // paramGiven_ is kept apart from the path so that an option with an empty value still
            // counts as given and fails as a missing file, instead of falling back to the default
            // features.
            paramPath_ = value;
            paramGiven_ = true;
            break;
        case OPT_MODEL:
            stencilPath_ = value;
            break;
        case OPT_HYPER_PARAM:
            hyperParamPath_ = value;
            break;
        case OPT_HOLDOUT:
            holdoutContig_ = value;
            break;
        case OPT_WEIGHT: {
            char* end = nullptr;
            // The tests below look at the float, not the double: "1e-50" is a valid double but
            // becomes 0 as a float and is refused as not positive. Empty text passes the end test,
            // reads as 0 and is refused the same way.
            const float w = static_cast<float>(std::strtod(value.c_str(), &end));
            // "nan" and "inf" read as numbers but weigh nothing sensible.
            if (*end != '\0' || std::isnan(w) || std::isinf(w))
                throw InvalidArgument(name_ + ": Invalid weights input, only numbers are allowed");
            if (w <= 0)
                throw InvalidArgument(name_ + ": Invalid weights input, weight must be positive");
            weights_.push_back(w);
            break;
        }
        case OPT_OUT_MAT: {
            // Accepts "true" and "false" in any letter case as 1 and 0, or a number from 0 to 2.
            // Mode 2 has no word form.
            int64_t mode = 0;
            if (strcasecmp(value.c_str(), "true") == 0)
                mode = 1;
            else if (strcasecmp(value.c_str(), "false") == 0)
                mode = 0;
            else if (parse_integer(value.c_str(), 10, 0, 2, mode) != 0)
                throw InvalidArgument(name_ + ": Invalid out_mat value");
            outMat_ = static_cast<int>(mode);
            break;
        }
        default:
            throw InvalidArgument(name_ + ": Unkown option");
        }
    }
    // After the loop optind stands at the first argument that is not an option; exactly one must
    // remain, the output path.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": Missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": Extra argument after output");
    outputPath_ = argv[optind];
}

// Returns false only when the file cannot be opened, leaving the wording of that error to the
// caller; a file that opens but does not parse throws. It is registered as an input only once it
// has opened.
bool DNAModelTrain::readParamFile(const std::string& path, nlohmann::json& doc) const
{
    std::ifstream in(path);
    if (path.empty() || !in)
        return false;
    if (ctx_->files)
        ctx_->files->addInput(path, "parameter file");
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name_ + ": The parameter file " + path + " is corrupted: " + e.what());
    }
    return true;
}

void DNAModelTrain::convertParamFile(const std::string& paramPath)
{
    nlohmann::json param;
    if (!readParamFile(paramPath, param))
        throw RuntimeError(name_ + ": Missing parameter file " + paramPath);
    saveModelFromParam(name_, outputPath_, param, paramPath);
}

// Loads the settings to train with and starts the document that trainModels() completes with the
// two boosters. Returns the stencil's model ID, which the constructor compares with the IDs in the
// training VCFs.
std::string DNAModelTrain::loadModelStencil(const std::string& path)
{
    if (ctx_->files && !path.empty())
        ctx_->files->addInput(path, "model stencil");
    std::string header, text;
    if (path.empty() || !readModelFile(path, header, text))
        throw RuntimeError(name_ + ": Failed to load model file " + path);
    nlohmann::json stencil;
    try {
        stencil = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(name_ + ": The model file " + path + " is corrupted: " + e.what());
    }
    const std::string where = name_ + ": The model file " + path;
    // These three are mandatory and are copied into the new document unchanged, so the trained
    // model carries the same model ID as its stencil.
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        if (!jsonHasKey(key, stencil))
            throw RuntimeError(where + " is invalid, some required parameters are missing");
    const std::string modelId = jsonString(stencil, "model_ID", where);
    nlohmann::json& doc = *modelDoc_;
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        doc[key] = stencil[key];
    if (jsonHasKey("model_params", stencil))
        modelParams_ = jsonStringMap(stencil, "model_params", where);
    // Written as an object even when the stencil has no parameters, so the key is present in every
    // document built here.
    doc["model_params"] = nlohmann::json::object();
    for (const auto& [key, value] : modelParams_)
        doc["model_params"][key] = value;
    // An absent version becomes 0. That passes the upper limit here, but the constructor then
    // refuses it as too old.
    const uint64_t version = jsonHasKey("model_version", stencil) ? jsonUnsigned(stencil, "model_version", where) : 0;
    if (version > currentModelVersion)
        throw RuntimeError(where + " version " + std::to_string(version) + " is not supported");
    modelVersion_ = version;
    doc["model_version"] = version;
    // Each list is replaced on its own: a stencil with only SNP_features leaves the INDEL names
    // from the parameter file or the defaults in force.
    if (jsonHasKey("SNP_features", stencil))
        snpFeatureNames_ = jsonStringList(stencil, "SNP_features", where);
    if (jsonHasKey("INDEL_features", stencil))
        indelFeatureNames_ = jsonStringList(stencil, "INDEL_features", where);
    // Records the names actually used for training, wherever they came from.
    doc["SNP_features"] = snpFeatureNames_;
    doc["INDEL_features"] = indelFeatureNames_;
    return modelId;
}

// Opens and checks the training and truth VCFs. The problems found by these checks are printed and
// turn the result false while the loop goes on to the next file.
bool DNAModelTrain::openInputs()
{
    bool ok = true;
    auto problem = [&](const std::string& text) {
        std::fprintf(stderr, "%s%s\n", name_.c_str(), text.c_str());
        ok = false;
    };
    std::vector<Contig> contigs;
    std::map<std::string, int> contigMap;
    ctx_->reference->getContigs(contigs, contigMap);

    // Opens one VCF checked against the reference, or null after its line.
    auto open = [&](const std::string& path, const char* what, VCFHeader& header) -> std::unique_ptr<VCFCache> {
        if (ctx_->files)
            ctx_->files->addInput(path, what);
        if (!check_vcf_file(ctx_->reference, path, 1)) {
            problem(": Contigs in vcf " + path + " are not compatible with reference");
            return nullptr;
        }
        auto cache = std::make_unique<VCFCache>(path, GenomeIndex::Param());
        cache->readHeader(header);
        // From here on a record past the end of its contig stops the run
        // instead of lying outside every window.
        if (!cache->checkContigs(header, contigs, contigMap, true)) {
            problem(": Contigs in vcf " + path + " are not compatible with reference");
            return nullptr;
        }
        return cache;
    };

    int commonPloidy = 0;
    // Sized before the loop so that index i means the same file in all three vectors; a file that
    // fails to open leaves a null cache in its slot.
    vcfHeaders_.resize(vcfFiles_.size());
    vcfCaches_.resize(vcfFiles_.size());
    for (size_t i = 0; i < vcfFiles_.size(); i++) {
        const std::string& path = vcfFiles_[i];
        VCFHeader& header = vcfHeaders_[i];
        vcfCaches_[i] = open(path, "training VCF", header);
        if (!vcfCaches_[i])
            continue;
        // The first sample is the one trained on; without one no row could
        // carry a genotype.
        if (header.samples.empty()) {
            problem(": no sample column in vcf " + path);
            continue;
        }
        std::vector<char> buffer;
        const VCFCache::Event* first = vcfCaches_[i]->readFirstRecord(header, buffer);
        // A VCF without records is accepted and has no say in the common ploidy.
        if (!first)
            continue;
        VCFRecord record;
        FeatureRecord row;
        // The ploidy is taken from the first record alone, which is encoded here just for that
        // purpose and then dropped.
        encodeTrainingRow(modelData_, *first, header, record, row);
        const int ploidy = row.ploidy;
        if (ploidy == 0) {
            problem(": missing GT annotation in vcf " + path);
        } else if (ploidy > 2) {
            problem(": unsupported ploidy " + std::to_string(ploidy) + " in vcf " + path);
        } else if (commonPloidy != 0 && ploidy != commonPloidy) {
            problem(": inconsistent ploidy " + std::to_string(ploidy) + " in vcf " + path);
        } else if (ploidy == 2) {
            commonPloidy = 2;
        } else {
            // Haploid data cannot be used with truth files, so the header must declare INFO/LABEL.
            // The common ploidy is set even when it does not, so that later files are still
            // compared.
            const char *number = nullptr, *type = nullptr, *description = nullptr;
            if (!header.getInfo("LABEL", number, type, description))
                problem(": annotation INFO/LABEL is required for vcf " + path + " with ploidy " +
                        std::to_string(ploidy));
            commonPloidy = 1;
        }
    }
    if (commonPloidy == 1 && !truthFiles_.empty()) {
        problem(": truth files not supported for ploidy " + std::to_string(commonPloidy));
        // The run is already bound to stop; emptying the list keeps the loop below from opening
        // files that cannot be used.
        truthFiles_.clear();
    }
    truthHeaders_.resize(truthFiles_.size());
    truthCaches_.resize(truthFiles_.size());
    for (size_t i = 0; i < truthFiles_.size(); i++) {
        truthCaches_[i] = open(truthFiles_[i], "truth VCF", truthHeaders_[i]);
        if (truthCaches_[i] && truthHeaders_[i].samples.size() != 2)
            problem(": Truth vcf " + truthFiles_[i] + " has other than 2 samples");
    }
    return ok;
}

// Closes what an aborted run left open. closeMatrixFiles() empties each slot it handles, so no
// file is closed twice.
DNAModelTrain::~DNAModelTrain()
{
    for (FILE* f : matrixFiles_)
        if (f)
            std::fclose(f);
}

// ---------------------------------------------------------------- matrix files

void DNAModelTrain::init()
{
    addMode(MODE_NON_TRAVERSAL);
    Algo::init();
    // Conversion finished in the constructor and help has no rows to store, so neither mode needs
    // matrix files.
    if (ctx_->mode == MODE_NON_TRAVERSAL || ctx_->mode == MODE_HELP)
        return;
    openMatrixFiles();
}

// For each matrix, matrixPaths_ holds where the rows are written and read back, and matrixNames_
// the name shown in messages. They differ when matrices are kept, since those go to a write path
// until finish() commits them.
void DNAModelTrain::openMatrixFiles()
{
    matrixPaths_.assign(kMatrixCount, std::string());
    matrixNames_.assign(kMatrixCount, std::string());
    matrixFiles_.assign(kMatrixCount, nullptr);
    matrixOutputs_.clear();
    for (int k = 0; k < kMatrixCount; k++) {
        FILE* f = nullptr;
        int err = 0;
        if (outMat_ != 0) {
            // Kept beside the output, put in place with the run's other
            // outputs once the run succeeds.
            matrixNames_[k] = outputPath_ + matrixSuffix(k);
            try {
                matrixOutputs_.push_back(std::make_unique<OutputFile>(matrixNames_[k], name_, &err));
                matrixPaths_[k] = matrixOutputs_.back()->writePath();
                f = matrixOutputs_.back()->openFile();
                // Overwrites the code that the OutputFile constructor may have stored through
                // &err. If something throws, f stays null and the failure is reported below with
                // whatever code was recorded, or EIO when there is none.
                err = errno;
            } catch (const RuntimeError&) {
            }
        } else {
            // Matrices that are not kept live as temporary files, and finish() removes them after
            // training.
            matrixPaths_[k] = tempfile(ctx_->tmpdir, outputPath_ + matrixSuffix(k), 0);
            matrixNames_[k] = matrixPaths_[k];
            f = openShardFile(matrixPaths_[k], "w", O_WRONLY | O_TRUNC);
            err = errno;
        }
        if (!f)
            throw InvalidArgument(name_ + ": failed to create output file " + matrixNames_[k] + ": " +
                                  std::strerror(err ? err : EIO));
        matrixFiles_[k] = f;
    }
}

void DNAModelTrain::merge(const ShardRecord*, Algo::Result* result)
{
    if (!result)
        return;
    // Takes ownership before the type check, so the result is freed on every way out, including a
    // throw from the append.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    // Appends the shard's twelve-way split file by file, each to the run's matrix of the same
    // index. A path is cleared only after its rows are in, so if an append throws, the result
    // still names the files not yet taken.
    for (int k = 0; k < kMatrixCount; k++) {
        appendShardFile(matrixFiles_[k], matrixNames_[k], r->paths[k], name_, name_ + ": Failed to open tmp file ");
        r->paths[k].clear();
    }
}

void DNAModelTrain::closeMatrixFiles()
{
    for (int k = 0; k < kMatrixCount; k++) {
        FILE* f = matrixFiles_[k];
        // The slot is emptied before the close, because after fclose the pointer is invalid even
        // on failure and the destructor would otherwise close it again. A failed close matters:
        // buffered rows are written out at that point, so a full disk may show up only here.
        matrixFiles_[k] = nullptr;
        if (f && std::fclose(f) != 0)
            throw RuntimeError(name_ + ": Failed to close file " + matrixNames_[k] + ": " + std::strerror(errno));
    }
}

void DNAModelTrain::removeMatrixFiles()
{
    for (const std::string& path : matrixPaths_)
        if (isTempFile(path))
            removeTempFile(path);
}

void DNAModelTrain::finish()
{
    if (ctx_->mode == MODE_NON_TRAVERSAL || ctx_->mode == MODE_HELP)
        return;
    // Must come before training, which reads the matrices by path: rows still in the stdio buffers
    // would be missing from the files.
    closeMatrixFiles();
    // Trained from where the rows are now; kept matrices go into place
    // after, with the model.
    if (outMat_ != 1)
        trainModels();
    // Reached only if training did not throw, so a failed run puts no matrix in place. The list is
    // empty when the matrices are temporary.
    for (auto& output : matrixOutputs_)
        output->commit();
    if (outMat_ == 0)
        removeMatrixFiles();
}

// ---------------------------------------------------------------- boosters

std::string DNAModelTrain::categoricalFeatureList(int variantClass) const
{
    // The numbers are positions in this class's column list, counted from 0 without the label, not
    // catalogue indexes. If columns 0 and 3 are categorical the result is "0,3".
    const std::vector<DNAModelData::Column>& columns =
        variantClass == SNP ? modelData_.snpColumns : modelData_.indelColumns;
    std::string list;
    for (size_t i = 0; i < columns.size(); i++) {
        if (!columns[i].categorical)
            continue;
        if (!list.empty())
            list += ',';
        list += std::to_string(i);
    }
    return list;
}

void DNAModelTrain::trainModels()
{
    // Describes the matrix text: no header line and the label in column 0. These settings are also
    // merged into the training parameters below, so both steps read the files alike.
    TrainingParams datasetParams = {
        {"header", "false"}, {"label_column", "0"}, {"verbosity", "-1"}, {"two_round", "true"},
        {"subsample_for_bin", "300000"},
    };
    const size_t workers = ctx_->pool ? ctx_->pool->numThreads() : 1;
    const TrainingParams defaults = {
        {"objective", "multiclass"}, {"num_class", "4"}, {"boosting", "gbdt"},
        {"metric", "multi_logloss,multi_error"}, {"num_trees", "10000"}, {"early_stopping_round", "1000"},
        {"learning_rate", "0.05"}, {"num_leaves", "21"}, {"feature_fraction", "0.6"}, {"bagging_freq", "5"},
        {"bagging_fraction", "0.8"}, {"min_data_in_leaf", "20"}, {"max_depth", "-1"}, {"min_child_weight", "10"},
        {"min_split_gain", "0"}, {"reg_alpha", "0.5"}, {"reg_lambda", "0.07"}, {"seed", "2019"},
        {"verbosity", "-1"}, {"num_threads", std::to_string(workers)},
    };
    const TrainingParams indelOverrides = {
        {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};
    nlohmann::json& doc = *modelDoc_;
    // Parameters are layered with later ones winning: defaults, dataset settings, INDEL overrides,
    // then the user's values. max_depth is -1 for SNP and 7 for INDEL, and the user's file cannot
    // change it because it is not in kTrainerKeys.
    for (int cls : {SNP, INDEL}) {
        datasetParams["categorical_feature"] = categoricalFeatureList(cls);
        TrainingParams params = defaults;
        for (const auto& [name, value] : datasetParams)
            params[name] = value;
        if (cls == INDEL)
            for (const auto& [name, value] : indelOverrides)
                params[name] = value;
        for (const auto& [name, value] : userTrainingParams(cls == SNP ? snpHyperParams_ : indelHyperParams_))
            params[name] = value;
        // Takes the six files of one class: 0 to 5 for SNP, 6 to 11 for INDEL. This needs SNP to
        // be 0 and INDEL to be 1, in step with the index / 6 of matrixSuffix().
        std::vector<std::string> paths(matrixPaths_.begin() + cls * 6, matrixPaths_.begin() + cls * 6 + 6);
        BoosterTrainer trainer(params, datasetParams, paths, ctx_->pool);
        trainer.train();
        doc[cls == SNP ? "SNP_model" : "INDEL_model"] = trainer.saveModel();
    }
    // Written once, after both boosters are in the document, so a failure in the INDEL training
    // leaves no half-filled model from this call.
    saveModel(name_, outputPath_, doc);
}

// Walks kTrainerKeys rather than the user's map, which drops unknown keys before they reach the
// trainer. Expects values that checkHyperParams() has accepted.
TrainingParams DNAModelTrain::userTrainingParams(const HyperParams& hyper)
{
    TrainingParams out;
    for (const char* key : kTrainerKeys) {
        const auto it = hyper.find(key);
        if (it == hyper.end())
            continue;
        // Fractions and the seed keep this text. The integer keys are replaced below: a JSON value
        // of 1e3 is stored as "1000.0" and handed over as "1000".
        out[key] = it->second;
        // Checked as a leading integer in C notation ("100.7", "0x40"):
        // the trainer is given the number that was checked.
        long long n = 0;
        for (const char* name : kHyperIntegers)
            if (it->first == name && leadingInteger(it->second, n))
                out[key] = std::to_string(n);
        if (it->first == "bagging_freq" && leadingInteger(it->second, n))
            out[key] = std::to_string(n);
    }
    return out;
}
