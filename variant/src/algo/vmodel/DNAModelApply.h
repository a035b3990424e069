#ifndef VARIANT_ALGO_VMODEL_DNAMODELAPPLY_H
#define VARIANT_ALGO_VMODEL_DNAMODELAPPLY_H

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/model_rows.h"
#include "readdata/Region.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

class GbtModel;
class IOHandle;
class VCFWriter;
class thread_coop;
struct OptionDef;

// The algo "DNAModelApply": scores each record of a call set with the SNP
// and INDEL boosters of a model file and rewrites its genotype or filter.
// In the genome walk each engine scores its shard's windows into a
// temporary VCF that the merge appends in shard order.
class DNAModelApply : public Algo {
public:
    class Predictor;
    class Engine;
    class Result;
    class Streamer;
    struct LoadedModel;

    // What model application keeps of a model file and of its input's
    // header. Loaded once by its owner (the algo, or a streamer) before any
    // engine exists; then read by every engine at once, except ploidy, which
    // the owner sets from the first record before scoring starts.
    struct ModelInfo {
        std::string modelId;
        DNAModelData modelData;
        std::map<std::string, std::string> modelParams;
        bool hasDB = false;
        uint64_t modelVersion = 0;
        int ploidy = 0;
        bool isGVCF = false;
        int debugLevel = 0;
        std::vector<Region> debugRegions; // pointing into debugTexts
        std::vector<std::string> debugTexts;
        // The boosters read from the model's two texts, which the load
        // checks against the feature lists; read once and shared by every
        // Predictor. The texts themselves are not kept.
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
        // The same with a model already read.
        void load(const LoadedModel& model, const VCFHeader& header, const std::string& algo);
        // The output's lines: FORMAT ML for a GVCF, else FILTER MLrejected
        // and INFO ML_PROB; and the run's command line unless commandLine
        // is empty (given as typed: it is quoted here).
        void addHeaderLines(VCFHeader& header, const std::string& algo, const std::string& commandLine) const;
    };

    // What a model file holds, read and checked, whatever input it is then
    // applied to: a caller that has read the file's document already hands
    // it over, as text or parsed, instead of reading the file again.
    struct LoadedModel {
        std::string path;
        std::string modelId;
        std::string snpModelText;
        std::string indelModelText;
        std::vector<std::string> snpFeatures;
        std::vector<std::string> indelFeatures;
        uint64_t modelVersion = 0;
        std::map<std::string, std::string> modelParams; // the mirror default set
        std::shared_ptr<const GbtModel> snpBooster;
        std::shared_ptr<const GbtModel> indelBooster;

        // Throw RuntimeError with algo in front of the message.
        static std::shared_ptr<const LoadedModel> read(const std::string& path, const std::string& algo);
        // path names the file in messages.
        static std::shared_ptr<const LoadedModel> fromText(std::string_view text, const std::string& path,
                                                           const std::string& algo);
        // The document's model texts are moved out of it.
        static std::shared_ptr<const LoadedModel> fromDocument(nlohmann::json doc, const std::string& path,
                                                               const std::string& algo);
    };

    // The scores of one record of a window.
    struct Prediction {
        int32_t eventIndex = 0; // in the window's record list
        // The record's row (-1: not scored) until the rows are built; then
        // the modelled alleles a << 16 | b.
        int32_t rowOrAlleles = 0;
        int32_t flags = 0;  // kDebugLocus
        int16_t rows = 0;   // scored rows folded in: 0, 1, or 2 when mirrored
        int16_t best = 0;   // index of the largest prob
        // Genotypes over the alleles [0, a, b]: 0/0, 0/a, a/a, 0/b, a/b, b/b.
        double prob[6] = {};
    };
    static constexpr int32_t kDebugLocus = INT32_MIN; // bit 31

    // The ploidy (1 or 2) of the first sample of an input record; throws
    // InvalidArgument when it has no GT or more than two alleles.
    static int checkPloidy(const VCFCache::Event& event, const VCFHeader& header, const DNAModelData& data,
                           const std::string& algo);

    DNAModelApply(AlgoContext& ctx, int argc, char** argv);
    ~DNAModelApply() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    static const OptionDef* options();

private:
    std::string vcfPath_;
    std::string outputPath_;
    std::string modelPath_;
    VCFHeader header_; // the input's, with the output's lines added
    std::unique_ptr<VCFCache> input_;
    std::unique_ptr<VCFWriter> writer_;
    std::string commandLine_;
    ModelInfo model_;
    std::unique_ptr<Streamer> streamer_; // non-traversal mode
};

// Scores the records of one window of a contig with a model's two boosters
// and rewrites them. A window's record list holds the records that overlap
// it widened by 1000 bases each side, in input order: those that start
// inside it are scored and written, the others lend their features to
// their neighbours. One thread at a time: format takes over the records
// the predict before it parsed.
class DNAModelApply::Predictor {
public:
    using Events = std::vector<const VCFCache::Event*>;
    // Rewritten records as text: each line ends at its own `end` offset,
    // and [begin, last) is the record's extent for the index.
    struct Lines {
        struct Line {
            size_t end;
            uint32_t begin;
            uint32_t last;
        };
        std::string text;
        std::vector<Line> lines;
        void clear()
        {
            text.clear();
            lines.clear();
        }
    };

    // name prefixes the messages; header is the input's (its first sample is
    // scored); both and the model are kept by reference.
    Predictor(const std::string& name, const VCFHeader& header, const ModelInfo& model);
    ~Predictor();
    Predictor(const Predictor&) = delete;
    Predictor& operator=(const Predictor&) = delete;

    // The predictions of the records that start in [start, end), in list
    // order, into out. Throws RuntimeError for a record whose ploidy is not
    // the model's, and what the encoder throws.
    void predict(const char* contig, uint32_t start, uint32_t end, const Events& events,
                 std::vector<Prediction>& out);
    // Rewrites the predicted records into out. The records the last predict
    // parsed for its predictions are rewritten as they stand, once; any
    // other is parsed here.
    void format(const Events& events, const std::vector<Prediction>& predictions, Lines& out);
    // Writes the lines through writer, indexing each; name prefixes the
    // message of a failed write.
    static void write(VCFWriter& writer, const Lines& lines, const std::string& name);
    // Both of the above.
    void writeRecords(VCFWriter& writer, const Events& events, const std::vector<Prediction>& predictions);
    // Folds the scores of rows (classCount per row) into their owners'
    // predictions.
    void mergePredictions(const std::vector<double>& scores, const std::vector<int32_t>& owners,
                          std::vector<Prediction>& predictions) const;
    // A row as the debug output shows it: the label, then name=value per
    // feature of its model.
    std::string featureText(const FeatureRecord& row) const;

private:
    // One booster's rows of a window: the matrix, and the prediction owning
    // each row.
    struct Batch {
        std::vector<double> matrix;
        std::vector<int32_t> owners;
        std::vector<double> scores;
    };
    // Completes a row and adds it to its booster's batch, owned by
    // prediction `owner`; mirrored tells the debug line which row it is.
    void addRow(const char* contig, const Prediction& p, int32_t owner, FeatureRecord& row, int mirrored);
    void score(const GbtModel& booster, Batch& batch, std::vector<Prediction>& predictions);
    void rewrite(VCFRecord& record, const Prediction& p) const;

    const std::string& name_;
    const VCFHeader& header_;
    const ModelInfo& model_;

    // predict's scratch
    ModelRows rows_;
    FeatureRecord encoded_;
    std::vector<FeatureRecord> windowRows_;
    Batch snp_;
    Batch indel_;
    // The records of the last predict's predictions, parsed while encoded,
    // in prediction order; the first parsedCount_ are not yet rewritten.
    struct Parsed {
        const VCFCache::Event* event = nullptr;
        VCFRecord record;
    };
    std::vector<Parsed> parsed_;
    size_t parsedCount_ = 0;
    // format's scratch
    VCFRecord record_;
    Lines lines_; // writeRecords'

};

// Scores a VCF that arrives as a text stream, in one pass and without an
// index: a file, standard input, or a descriptor already open (the far end
// of a socket pair a caller writes into). Each contig is cut into windows
// of 10,000 bases, scored as tasks of a pool with one Predictor per worker,
// and written in input order through a ring of slots, whose depth bounds
// the windows in flight and the memory they pin.
class DNAModelApply::Streamer {
public:
    // input: "" reads standard input, "&N" the open descriptor N (the
    // streamer owns it from then on and closes it), anything else is opened
    // as a path or URL; a name longer than two characters ending in ".gz"
    // is read as BGZF. Reads the header and loads the model, then opens the
    // output (".gz": bgzip with a .tbi index) and writes its header; an
    // empty commandLine adds no run line. Throws RuntimeError or
    // InvalidArgument prefixed by name.
    Streamer(const std::string& input, const std::string& output, const std::string& modelPath,
             const std::string& name, const std::string& commandLine);
    // The same with the model already read.
    Streamer(const std::string& input, const std::string& output, const LoadedModel& model,
             const std::string& name, const std::string& commandLine);
    // Closes the output when run has completed: an output whose run failed
    // is left unwritten.
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Reads the whole input and writes every record; depth >= 1 is the number
    // of ring slots. Call once, from a thread outside the pool. On an error
    // every window submitted has finished before it is thrown.
    void run(thread_coop& pool, int depth);
    // The output is not to be kept (its input was cut short): the
    // destructor leaves it unwritten.
    void discard() { completed_ = false; }

    const ModelInfo& model() const { return model_; }
    // The windows run scored: windows without records are skipped.
    size_t windowsScored() const { return windowsScored_; }

private:
    struct Chunk;
    struct ContigState;
    struct Slot;
    struct State; // one run's chunks, contigs and ring

    void openInput(const std::string& input);
    void openOutput(const std::string& output, const std::string& commandLine);
    void readAll(State& st);
    void schedule(State& st);
    Slot& takeSlot(State& st);
    void drain(State& st, bool all);
    void writeSlot(State& st, Slot& slot);
    void submit(State& st, Slot& slot);
    // Waits for every window still being scored, whatever its outcome.
    void settle(State& st);

    std::string name_;
    std::string inputName_;
    VCFHeader header_;
    std::unique_ptr<IOHandle> input_;
    std::unique_ptr<VCFWriter> writer_;
    ModelInfo model_;
    std::vector<std::unique_ptr<Predictor>> predictors_;
    thread_coop* pool_ = nullptr;
    size_t windowsScored_ = 0;
    bool completed_ = false;
};

#endif
