// Loading a model file for model application and checking it against the
// input: DNAModelApply::ModelInfo and the ploidy of the input.
#include "algo/vmodel/DNAModelApply.h"

#include <algorithm>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "algo/debug_loci.h"
#include "algo/vcf_line_record.h"
#include "algo/vmodel/gbt_model.h"
#include "algo/vmodel/json_util.h"
#include "algo/vmodel/model_document.h"
#include "algo/vmodel/model_file.h"
#include "base/Exception.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

// Models from this version on say their mirror mode themselves; older ones
// with an RPA_0 feature mirror INDELs only.
constexpr uint64_t kLastRpaMirrorVersion = 20220111;
// Scores per row: 0/0, 0/a, a/a and a/b.
constexpr int kModelClasses = 4;

// Parses one booster and checks its shape against the model file; kind serves only to name the
// booster in messages.
std::shared_ptr<const GbtModel> loadBooster(const std::string& text, const char* kind, size_t features,
                                            const std::string& path, const std::string& algo)
{
    std::string error;
    std::shared_ptr<const GbtModel> booster = GbtModel::load(text, error);
    if (!booster)
        throw RuntimeError(ERRMSG_FORMAT("%s: The model file %s is invalid, its %s model does not load: %s",
                                         algo.c_str(), path.c_str(), kind, error.c_str()));
    if (booster->classCount() != kModelClasses)
        throw RuntimeError(ERRMSG_FORMAT("%s: The model file %s is invalid, its %s model has %d classes, not %d",
                                         algo.c_str(), path.c_str(), kind, booster->classCount(),
                                         kModelClasses));
    // Only the counts are compared, not the names: a list of 20 features with a booster that takes
    // 21 is refused.
    if (static_cast<size_t>(booster->featureCount()) != features)
        throw RuntimeError(ERRMSG_FORMAT("%s: The model file %s is invalid, its %s model takes %d features "
                                         "where its feature list has %zu",
                                         algo.c_str(), path.c_str(), kind, booster->featureCount(), features));
    return booster;
}

} // namespace

DNAModelApply::ModelInfo::ModelInfo() = default;
DNAModelApply::ModelInfo::~ModelInfo() = default;

// readModelFile has already printed the detailed reason, so the exception adds just the algorithm
// and the path. The view handed on points into text, which lives until fromText returns.
std::shared_ptr<const DNAModelApply::LoadedModel> DNAModelApply::LoadedModel::read(const std::string& path,
                                                                                   const std::string& algo)
{
    std::string fileHeader;
    ModelText text;
    if (!readModelFile(path, fileHeader, text))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to load model file %s", algo.c_str(), path.c_str()));
    return fromText(text.view(), path, algo);
}

std::shared_ptr<const DNAModelApply::LoadedModel>
DNAModelApply::LoadedModel::fromText(std::string_view text, const std::string& path, const std::string& algo)
{
    // The quick scan reads a plain document, as the writers make it, far
    // faster than the full parser, which is left with the rest.
    std::optional<nlohmann::json> members =
        jsonObjectMembers(text, {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model", "SNP_features",
                                 "INDEL_features", "model_version", "model_params"});
    // An empty result means only that the quick scan declined the text, not that the file is bad;
    // that verdict is left to the full parser below.
    if (members)
        return fromDocument(std::move(*members), path, algo);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(ERRMSG_FORMAT("%s: The model file %s is corrupted, %s", algo.c_str(), path.c_str(),
                                         e.what()));
    }
    return fromDocument(std::move(doc), path, algo);
}

std::shared_ptr<const DNAModelApply::LoadedModel>
DNAModelApply::LoadedModel::fromDocument(nlohmann::json doc, const std::string& path, const std::string& algo)
{
    // "algo_name" and "algo_param" have to be present but are not read any further here.
    for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
        if (!jsonHasKey(key, doc))
            throw RuntimeError(ERRMSG_FORMAT("%s: The model file %s is invalid, some required parameters are missing",
                                             algo.c_str(), path.c_str()));
    const std::string where = algo + ": The model file " + path;
    auto model = std::make_shared<LoadedModel>();
    model->path = path;
    model->modelId = jsonString(doc, "model_ID", where);
    model->snpModelText = jsonTakeString(doc, "SNP_model", where);
    model->indelModelText = jsonTakeString(doc, "INDEL_model", where);
    // A model without its own list uses the default one, whose length the booster must then match.
    model->snpFeatures = jsonHasKey("SNP_features", doc) ? jsonStringList(doc, "SNP_features", where)
                                                         : DNAModelData::defaultSnpFeatures();
    model->indelFeatures = jsonHasKey("INDEL_features", doc) ? jsonStringList(doc, "INDEL_features", where)
                                                             : DNAModelData::defaultIndelFeatures();

    // A model that names no version counts as version 0 and so falls under the rule for old models
    // below.
    model->modelVersion = jsonHasKey("model_version", doc) ? jsonUnsigned(doc, "model_version", where) : 0;
    // The newest version itself, 20220301, still passes; anything above it is refused.
    if (model->modelVersion > currentModelVersion)
        throw RuntimeError(ERRMSG_FORMAT("%s: The model file %s version %llu is not supported", algo.c_str(),
                                         path.c_str(), static_cast<unsigned long long>(model->modelVersion)));
    if (jsonHasKey("model_params", doc))
        for (const auto& [key, value] : jsonStringMap(doc, "model_params", where))
            model->modelParams[key] = value;
    // The bound is inclusive: an INDEL list with "RPA_0" gets "mirror" set to "1" at version
    // 20220111, while version 20220112 keeps what its own parameters say. For old models this
    // replaces a "mirror" from "model_params". It has to happen before the feature check, which
    // receives these parameters.
    if (model->modelVersion <= kLastRpaMirrorVersion &&
        std::find(model->indelFeatures.begin(), model->indelFeatures.end(), "RPA_0") != model->indelFeatures.end())
        model->modelParams["mirror"] = "1";

    // Unknown features are refused before the boosters are read.
    DNAModelData().init(model->modelVersion, model->modelParams, model->snpFeatures, model->indelFeatures);
    // The two boosters are read side by side; a fault of the SNP one is
    // reported first, as when they were read in turn.
    std::future<std::shared_ptr<const GbtModel>> indel = std::async(std::launch::async, [&] {
        // The task uses model, path and algo by reference, so it must have ended before this
        // function leaves. It reads the INDEL fields while the other thread sets only snpBooster,
        // so the two do not touch the same member.
        return loadBooster(model->indelModelText, "INDEL", model->indelFeatures.size(), path, algo);
    });
    try {
        model->snpBooster = loadBooster(model->snpModelText, "SNP", model->snpFeatures.size(), path, algo);
    } catch (...) {
        // Waits for the task that still uses the locals, then passes the SNP fault on; an INDEL
        // fault is dropped with the future.
        indel.wait();
        throw;
    }
    // Rethrows here whatever loadBooster threw in the task, so an INDEL fault surfaces only when
    // the SNP booster loaded.
    model->indelBooster = indel.get();
    return model;
}

// The freshly read model lives until the inner load returns; what has to last longer is copied or
// shared there.
void DNAModelApply::ModelInfo::load(const std::string& path, const VCFHeader& header, const std::string& algo)
{
    load(*LoadedModel::read(path, algo), header, algo);
}

// Ties a loaded model to one input. The boosters are shared, not parsed again, so one LoadedModel
// can serve several calls.
void DNAModelApply::ModelInfo::load(const LoadedModel& model, const VCFHeader& header, const std::string& algo)
{
    modelId = model.modelId;
    // A model with an empty ID is accepted for any input; otherwise the input's header must carry
    // the same ID. The check stands first, so a mismatch throws before the other members change.
    if (!modelId.empty()) {
        unsigned cursor = 0;
        const char* inputId = header.getMeta("QuorvaneModelID", cursor);
        if (!inputId)
            throw InvalidArgument(ERRMSG_FORMAT("%s: The Dravolin output VCF does not contain a model ID. "
                                                "Please include the model file when running Dravolin.",
                                                algo.c_str()));
        if (modelId != inputId)
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: The Model ID does not match. Please check your VCF input.", algo.c_str()));
    }

    modelVersion = model.modelVersion;
    modelParams = model.modelParams;
    // Set up from this object's own version and parameters, so both have to be assigned first.
    modelData.init(modelVersion, modelParams, model.snpFeatures, model.indelFeatures);

    const char* number;
    const char* type;
    const char* description;
    // Only whether the header declares DB matters; the three values filled in are not used.
    hasDB = header.getInfo("DB", number, type, description);
    // Zero stands for not yet known: checkPloidy refuses 0, so it cannot be confused with the
    // ploidy of an input.
    ploidy = 0;
    bool nonRef = false;
    auto alts = header.definitions.find("ALT");
    if (alts != header.definitions.end())
        for (const VCFHeader::Definition& d : alts->second)
            nonRef = nonRef || d.id == "NON_REF";
    // rfind with position 0 tests for a prefix, so a line such as "GVCFBlock0-1=..." counts and
    // one with the word further along does not.
    const bool blocks = std::any_of(header.metaLines.begin(), header.metaLines.end(),
                                    [](const std::string& l) { return l.rfind("GVCFBlock", 0) == 0; });
    // Both signs are required: a NON_REF allele without block lines, or the reverse, is treated as
    // a plain VCF. addHeaderLines picks its declarations by this flag.
    isGVCF = nonRef && blocks;

    // Cleared first so that loading again does not keep the loci of an earlier call when the
    // setting is absent.
    debugLevel = 0;
    debugRegions.clear();
    debugTexts.clear();
    if (const char* loci = envKnob(EnvKnob::DebugLoci))
        debugLevel = parseDebugLoci(loci, debugTexts, debugRegions);

    // Shared ownership keeps the boosters alive after the LoadedModel is gone, as happens when
    // loading by path.
    snpBooster = model.snpBooster;
    indelBooster = model.indelBooster;
}

void DNAModelApply::ModelInfo::addHeaderLines(VCFHeader& header, const std::string& algo,
                                              const std::string& commandLine) const
{
    // GVCF output declares genotype probabilities per sample; number "G" means one value per
    // possible genotype, 3 for a diploid call with two alleles. Other output declares a reject
    // filter and one probability per record instead.
    if (isGVCF) {
        header.addFormat("ML", "G", "Float", "\"Machine learned genotype probabilities\"");
    } else {
        header.addDefinition("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"",
                             static_cast<const char*>(nullptr));
        header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    }
    if (!commandLine.empty())
        header.addRunLine(algo, commandLine);
}

// Judges the ploidy from the one event given, by encoding it as for a prediction and reading the
// ploidy found on the way.
int DNAModelApply::checkPloidy(const VCFCache::Event& event, const VCFHeader& header, const DNAModelData& data,
                               const std::string& algo)
{
    VCFRecord record;
    parseVCFLine(event, header, record);
    FeatureRecord features;
    data.encodeRecord(record, header, features);
    // Zero is taken to mean that the record has no genotype. Of the positive values only 1 and 2
    // get past both checks.
    if (features.ploidy == 0)
        throw InvalidArgument(ERRMSG_FORMAT("%s: missing GT annotation", algo.c_str()));
    if (features.ploidy >= 3)
        throw InvalidArgument(ERRMSG_FORMAT("%s: unsupported ploidy %d", algo.c_str(), features.ploidy));
    return features.ploidy;
}
