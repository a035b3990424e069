#ifndef VARIANT_ALGO_VMODEL_DNAMODELAPPLY_H
#define VARIANT_ALGO_VMODEL_DNAMODELAPPLY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "readdata/Region.h"
#include "readdata/VCFCache.h"

class GbtModel;
class VCFHeader;

// Model application: scores each record of a call set with the SNP and
// INDEL boosters of a model file and rewrites its genotype or filter.
class DNAModelApply {
public:
    // What model application keeps of a model file and of its input's
    // header. Loaded once by its owner (the algo, or a streamer) before any
    // engine exists; then read by every engine at once, except ploidy, which
    // the owner sets from the first record before scoring starts.
    struct ModelInfo {
        std::string modelId;
        DNAModelData modelData;
        std::string snpModelText;
        std::string indelModelText;
        std::map<std::string, std::string> modelParams;
        bool hasDB = false;
        uint64_t modelVersion = 0;
        int ploidy = 0;
        bool isGVCF = false;
        int debugLevel = 0;
        std::vector<Region> debugRegions; // pointing into debugTexts
        std::vector<std::string> debugTexts;
        // The boosters read from the two texts. Prediction is const and
        // thread safe, so every engine holds these same two and the model's
        // trees are in memory once however many engines run.
        std::shared_ptr<const GbtModel> snpBooster;
        std::shared_ptr<const GbtModel> indelBooster;

        ModelInfo();
        ~ModelInfo();
        ModelInfo(const ModelInfo&) = delete;
        ModelInfo& operator=(const ModelInfo&) = delete;

        // Reads and checks the model file against the input's header; algo
        // prefixes the messages. Throws RuntimeError or InvalidArgument; the
        // record is then not usable.
        void load(const std::string& path, const VCFHeader& header, const std::string& algo);
        // The output's lines: FORMAT ML for a GVCF, else FILTER MLrejected
        // and INFO ML_PROB; and the run's command line unless commandLine
        // is empty (given as typed: it is quoted here).
        void addHeaderLines(VCFHeader& header, const std::string& algo, const std::string& commandLine) const;
    };

    // The ploidy (1 or 2) of the first sample of an input record; throws
    // InvalidArgument when it has no GT or more than two alleles.
    static int checkPloidy(const VCFCache::Event& event, const VCFHeader& header, const DNAModelData& data,
                           const std::string& algo);
};

#endif
