#ifndef VARIANT_ALGO_VQSR_VARCAL_H
#define VARIANT_ALGO_VQSR_VARCAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/vqsr/VarCalSites.h"
#include "algo/vqsr/vqsr_types.h"
#include "base/JavaRandom.h"
#include "readdata/Contig.h"

class GaussianMixtureModel;
class MetricsFile;
struct OptionDef;

// The algo "VarCal": learns from the annotations of one call set which of
// its calls are real. During the walk its engines turn the records of the
// chosen variant type into sites and label them from the training
// resources; merge gathers the sites in shard order for training.
class VarCal : public Algo {
public:
    class Engine;
    class Result;

    // One training resource: a VCF and what its records say about a site.
    struct Resource {
        std::unique_ptr<VCFCache> reader;
        bool known = false;
        bool training = false;
        bool bad = false;
        bool truth = false;
        bool consensus = false;
        double prior = 0.0; // Phred
        std::string name;

        Resource();
        // Flags, prior and name, with a per-thread copy of the reader.
        Resource(const Resource& other);
        Resource& operator=(const Resource&) = delete;
        ~Resource();
    };

    VarCal(AlgoContext& ctx, int argc, char** argv);
    ~VarCal() override;

    // Opens the readers; sharded and non-traversal runs are refused.
    void init() override;
    // Trains the two mixtures on the sites, scores them and writes the
    // recalibration VCF, the tranches and, when asked, the plot data. An
    // unusable model fails the run ("VarCal failed"), leaving no output.
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // The option table the constructor parses with.
    static const OptionDef* options();
    // The seed of a --srand value: 0 asks device for one, widened with its sign.
    static int64_t resolveSeed(int64_t srand, int32_t (*device)() = JavaUtil::randomSeed);

    // The sites merged so far: shard order; inside a shard, window order;
    // inside a window, by start, the call set's sites in file order before
    // the aggregate files' at a shared start. Priors are log10 odds.
    const std::vector<VariantDatum>& sites() const { return sites_; }
    const ModelParams& params() const { return params_; }
    const std::vector<std::string>& annotations() const { return annotations_; }
    const std::vector<std::unique_ptr<Resource>>& resources() const { return resources_; }
    const FilterSet& ignoreFilters() const { return ignoreFilters_; }
    const std::vector<double>& trancheTargets() const { return tranches_; }
    int32_t variantTypeMask() const { return varTypeMask_; }
    const std::string& variantType() const { return varType_; }
    int64_t seed() const { return seed_; }
    JavaUtil::Random& random() { return *rng_; }
    // The driver part and the algo's arguments, unquoted.
    const std::string& commandLine() const { return commandLine_; }

protected:
    // The steps of finish, in their order.
    // Jitter of near-zero values, the MQ cap and logit, the missing bits.
    void prepareAnnotations();
    // Standardises every annotation on the training sites, replaces missing
    // values by draws, marks outliers and reorders the annotations. Throws
    // RuntimeError for an annotation without training value or spread.
    void normalizeAnnotations(JavaUtil::Random& random);
    // Training, scoring and the outputs; plot is open when asked for.
    void recalibrate(MetricsFile* plot);
    void writeRecalFile(const std::vector<VariantDatum*>& scored);
    void writeTranches(const std::vector<VariantDatum*>& scored);
    // Samples of the unlabeled, positive and negative sites, each site once,
    // shuffled.
    std::vector<VariantDatum*> plotSample(std::vector<VariantDatum*> positive, std::vector<VariantDatum*> negative);
    // Turns the sample's values back into raw units.
    void writePlotData(MetricsFile& plot, const std::vector<VariantDatum*>& sample, GaussianMixtureModel& positive,
                       GaussianMixtureModel& negative);

    int32_t varTypeMask_ = 1; // 1 SNP, 2 INDEL, 3 BOTH
    std::string varType_ = "SNP"; // as typed, for messages
    bool allPoly_ = false;
    double targetTitv_ = 2.15;
    int32_t plotSampleSize_ = 1000;
    int32_t plotSimuSteps_ = 60;
    std::vector<std::string> annotations_;
    std::string outputPath_;
    std::string plotPath_;
    std::string inputPath_;
    std::vector<double> tranches_;
    std::string tranchesPath_;
    FilterSet ignoreFilters_;
    std::vector<std::string> aggregatePaths_;
    std::vector<std::pair<std::string, std::string>> resourceSpecs_; // path, resource_param
    std::vector<VariantDatum> sites_;
    std::vector<double> mean_, sigma_;
    ModelParams params_;
    std::vector<Contig> contigs_;
    ContigMap contigMap_;
    int64_t seed_ = 47382911;
    std::unique_ptr<JavaUtil::Random> rng_;
    std::vector<std::unique_ptr<VCFCache>> aggregates_;
    std::vector<std::unique_ptr<Resource>> resources_;
    std::unique_ptr<VCFCache> input_;
    std::string commandLine_;
};

// Fills a resource from its resource_param text (name, then key=value pairs
// separated by ',') and opens its reader on path. Throws RuntimeError.
void parseResource(VarCal::Resource& resource, const std::string& path, const std::string& text);

// The sites one window made (those from index first on), by start, for the
// resources' look-ups. Reused from window to window.
class WindowSiteIndex {
public:
    void build(const std::vector<VariantDatum>& sites, size_t first);
    // Indices of the sites at start, in site-list order.
    std::pair<const uint32_t*, const uint32_t*> at(int32_t start) const;

private:
    std::vector<std::pair<int32_t, uint32_t>> pairs_;
    std::vector<int32_t> starts_;   // ascending
    std::vector<uint32_t> indices_; // beside starts_; ties in list order
};

// Labels the window's sites from the resource records that start in the
// window [start, end): a record at a site's position marks it bad when the
// resource is bad; one of the site's length class, with an ALT other than
// "." and a passing FILTER, also passes on known, truth and training, a
// higher prior and a consensus count. A record is matched only in the
// window that holds its start, so one reaching into the next window counts
// once.
void labelSites(const VarCal::Resource& resource, const std::vector<const VCFCache::Event*>& events,
                uint32_t start, uint32_t end, const WindowSiteIndex& index,
                std::vector<VariantDatum>& sites);

#endif
