#ifndef VARIANT_ALGO_VMODEL_DNAMODELTRAIN_H
#define VARIANT_ALGO_VMODEL_DNAMODELTRAIN_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/booster_training.h"
#include "readdata/VCFHeader.h"

class OutputFile;
class VCFCache;
struct OptionDef;

// The algo "DNAModelTrain": makes model files for DNAModelApply. From
// training VCFs, each labelled by a truth VCF or by its own INFO LABEL
// values, the walk writes feature matrices (one per variant class and
// set: train, valid, test); finish trains a SNP and an INDEL booster on
// them and writes the model file, with the identity of a model stencil.
// Without a reference or inputs, it turns a parameter file into a model
// file instead.
class DNAModelTrain : public Algo {
public:
    class Engine;

    // A shard's twelve matrix files, in the fixed order.
    class Result : public Algo::Result {
    public:
        ~Result() override;
        std::vector<std::string> paths;
    };

    typedef std::unordered_map<std::string, std::string> HyperParams;

    // The matrix files, in their fixed order: SNP train features, SNP train
    // weights, SNP valid ..., SNP test ..., then the same for INDEL.
    static constexpr int kMatrixCount = 12;
    enum VariantClass { SNP = 0, INDEL = 1 };
    enum RowSet { TRAIN = 0, VALID = 1, TEST = 2 };
    static int matrixIndex(int variantClass, int set, bool weights) { return variantClass * 6 + set * 2 + weights; }
    // ".SNP.train", ".SNP.train.weight", ...
    static std::string matrixSuffix(int index);

    DNAModelTrain(AlgoContext& ctx, int argc, char** argv);
    ~DNAModelTrain() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    static const OptionDef* options();

    // The hyper-parameter file: top-level members go to both maps, the
    // members of "SNP" and "INDEL" to one each, replacing. Values are kept
    // as compact JSON text. Throws RuntimeError when the file cannot be
    // read or parsed.
    static void readHyperParams(const std::string& algo, const std::string& path, HyperParams& snp,
                                HyperParams& indel);
    // Prints "<algo>: Invalid <key> value <text>" for every bad value and
    // throws InvalidArgument after them when there was one.
    static void checkHyperParams(const std::string& algo, const HyperParams& params);

    const std::vector<std::string>& matrixPaths() const { return matrixPaths_; }
    int outMat() const { return outMat_; }
    // The 0-based positions of the categorical columns of a class's
    // feature list, joined by ",".
    std::string categoricalFeatureList(int variantClass) const;
    // What training takes of a hyper-parameter map: its eight user keys.
    static TrainingParams userTrainingParams(const HyperParams& hyper);

private:
    friend class Engine;

    void parseOptions(int argc, char** argv);
    void convertParamFile(const std::string& paramPath);
    // The parameter file as JSON; false when it cannot be opened.
    bool readParamFile(const std::string& path, nlohmann::json& doc) const;
    std::string loadModelStencil(const std::string& path);
    // Prints each problem of the training and truth VCFs; false when any.
    bool openInputs();
    void openMatrixFiles();
    void closeMatrixFiles();
    void removeMatrixFiles();
    // Trains the SNP and the INDEL booster from the matrix files and
    // writes the model file.
    void trainModels();

    std::vector<std::string> truthFiles_;
    std::vector<std::string> vcfFiles_;
    std::vector<float> weights_;
    HyperParams snpHyperParams_;
    HyperParams indelHyperParams_;
    std::string holdoutContig_;
    std::string outputPath_;
    std::string paramPath_;
    bool paramGiven_ = false;
    std::string stencilPath_;
    std::string hyperParamPath_;
    int outMat_ = 0;
    std::vector<std::unique_ptr<VCFCache>> truthCaches_;
    std::vector<std::unique_ptr<VCFCache>> vcfCaches_;
    std::vector<VCFHeader> truthHeaders_;
    std::vector<VCFHeader> vcfHeaders_;
    std::vector<int32_t> vcfHasDB_;
    DNAModelData modelData_;
    std::vector<std::string> snpFeatureNames_;
    std::vector<std::string> indelFeatureNames_;
    std::map<std::string, std::string> modelParams_;
    uint64_t modelVersion_;
    std::vector<std::string> matrixPaths_; // where the rows are written
    std::vector<std::string> matrixNames_; // what messages name
    std::vector<std::unique_ptr<OutputFile>> matrixOutputs_; // kept matrices only
    std::vector<FILE*> matrixFiles_;
    std::unique_ptr<nlohmann::json> modelDoc_; // the document being made
};

#endif
