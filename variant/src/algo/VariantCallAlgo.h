#ifndef VARIANT_ALGO_VARIANTCALLALGO_H
#define VARIANT_ALGO_VARIANTCALLALGO_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>


#include "algo/Algo.h"
#include "algo/vcall/AlleleFrequencyPriors.h"
#include "readdata/GenomeIndex.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

class Annotator;
class ModelText;
class OptionParser;
class PairHMM;
class Read;
class VCFWriter;
struct GenotypeLikelihoods;
struct OptionDef;
struct ReadClip;

enum EmitMode { EMIT_VARIANT = 0, EMIT_CONFIDENT = 1, EMIT_ALL = 2, EMIT_GVCF = 3 };
enum GenotypeModel { MODEL_COALESCENT = 0, MODEL_MULTINOMIAL = 1 };
// Bits of a site's variant type.
enum VariantTypeBits { VT_SNP = 1, VT_INDEL = 2, VT_MNP = 4, VT_BREAKEND = 8 };

// The common base of the algos that write a VCF or GVCF call set: settings,
// output header, enabled annotations and their annotators, the dbSNP and
// "given" readers and the output writer. A caller parses its own options
// into these members, then init() builds the header and the writer; engines
// read all of it without locks during the walk.
class VariantCallAlgo : public Algo {
public:
    class Engine;
    class Result;

    VariantCallAlgo(AlgoContext& ctx, const char* name);
    ~VariantCallAlgo() override;

    void init() override;
    void finish() override;
    // Appends one shard's temporary VCF to the output, joining reference
    // blocks cut by the shard seam; takes the result over.
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;
    virtual bool loadModel(std::string_view text)
    {
        (void)text;
        return true;
    }

    // False when no annotator offers the name to this algo.
    bool addInfoAnnotation(const std::string& name);
    bool removeInfoAnnotation(const std::string& name);
    bool addFormatAnnotation(const std::string& name);
    bool removeFormatAnnotation(const std::string& name);
    // Disables the INFO annotations every caller starts with.
    void removeDefaultInfoAnnotations();
    // An `annotation` option list: "none" clears, "!name" disables, any other
    // name enables. Throws InvalidArgument after listing the unknown names.
    void setAnnotations(const std::vector<std::string>& names);

    // The run header line: the whole command line, from the program name to
    // the algo's last argument.
    void addCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& text);

    // The annotate step of one site a caller emits: fills the engine's record
    // with the site, genotype and dbSNP fields, runs the annotators, marks a
    // low-quality site and emits the record, keeping the engine's reference
    // blocks in step. Null pileup, reads and readLikelihoods are allowed.
    void annotate(Engine& engine, const char* contig, uint32_t pos, const VCFRecord::Allele& ref,
                  const std::vector<VCFRecord::Allele>& alts, std::vector<GenotypeLikelihoods>& likelihoods,
                  const std::vector<Read*>* pileup, double qual, const std::vector<ReadClip>* reads,
                  const std::vector<std::vector<double>>* readLikelihoods, uint32_t refWindowStart,
                  uint32_t refWindowEnd, const std::vector<char>& refWindow,
                  const std::vector<const VCFCache::Event*>& dbsnpEvents);

    // Takes the first --model option out of the arguments before the caller
    // parses them: the model file's document goes to loadModel, its model ID
    // to the header and its parameter words in place of the option. The
    // words may set only options of the caller's table that are not in
    // fileOptions; a second --model is refused. Throws InvalidArgument.
    void loadModelFile(int* argc, char*** argv, const OptionDef* options);
    // The model document's part of loadModelFile: checks and takes the
    // document read from path and returns its parameter words (pointing
    // into modelParams). Throws InvalidArgument.
    std::vector<char*> loadModelDocument(const std::string& path, std::string_view text,
                                         const OptionDef* options);
    // Reads the sample groups of split_by_sample into splitGroups.
    void loadSplitConfig(const std::string& path);
    // The --merge run: appends partial outputs of sharded runs, in order,
    // into outputPath (one file per group when groups are set).
    void mergePartialFiles(int n, char* const* files);

    // Set-up steps the callers share; each throws InvalidArgument with the
    // algo's name in front of its message.
    // What the options every caller spells alike leave for its set-up.
    struct CallerOptions {
        bool merge = false;
        std::vector<std::string> annotations;
        std::vector<std::string> samples;
        std::string given;
        std::string phmmParam; // the --phmm_param values joined by ","
    };
    // The option the parser returned last, when it is one that all callers
    // share and spell alike (annotation, dbsnp, call_conf, emit_conf,
    // emit_mode, genotype_model, given, merge, phmm_param, sample,
    // snp_heterozygosity, indel_heterozygosity): takes its checked value and
    // returns true. The caller's table gives each its kind, range and words.
    bool takeCallerOption(const OptionParser& parser, CallerOptions& out);
    // The output from the arguments left at optind, declared as this algo's
    // output; more arguments (partial files in merge mode, or inputs) only
    // when the caller takes them.
    void takeOutputArgument(int argc, char** argv, bool moreArguments);
    // Merge mode: a run without reference and reads, whose init merges the
    // partial files that follow the output.
    void bindMergeArguments(int argc, char** argv);
    // --given: opens the VCF of given alleles and checks its contigs
    // against the reference.
    void openGiven(const std::string& path);
    // --sample: the output columns, in this order, of these input samples;
    // every bad name is printed before the one error.
    void selectSamples(const std::vector<std::string>& names);
    // --phmm_param: checks the items of every occurrence as one list and
    // hands them to the model, which must know every key.
    void applyPhmmParam(PairHMM& hmm, const CallerOptions& options) const;

    // One annotator per chosen builder, in builder registration order, each
    // adding its header lines.
    void initAnnotators();
    // Replaces the output's sample columns by these {name, input sample
    // index} pairs, in order, and adds each to the header.
    void setSampleColumns(const std::vector<std::pair<std::string, int>>& columns);
    // Creates the writer on outputPath (sharded runs index exactly), gives its
    // index the header's contigs and writes the header.
    void openOutput(bool coarseIndex, bool usePool);
    // A GVCFWriter, or a split writer when groups are given outside a
    // sharded-traversal run; opened on path.
    static VCFWriter* createWriter(const std::string& name, const std::string& path,
                                   const std::map<std::string, std::vector<std::string>>& splitGroups,
                                   VCFHeader& header, const GenomeIndex::Param& param);

    VCFHeader header;
    std::vector<std::unique_ptr<Annotator>> annotators;
    std::set<std::string> infoAnnotations;
    std::set<std::string> formatAnnotations;
    std::vector<std::string> samples;
    std::vector<int> sampleInputIndex;  // per output column: its input sample
    std::vector<int> inputSampleColumn; // per input sample: its column, -1 when not written
    double callConf = 30;
    double emitConf = 30;
    int emitMode = EMIT_VARIANT;
    int genotypeModel = MODEL_COALESCENT;
    int varType = VT_SNP | VT_INDEL;
    VCFWriter* writer = nullptr; // owned
    std::vector<int> gqBands;
    std::vector<std::string> inputFiles;
    std::string outputPath;
    // Sets outputPath and declares it, with its index, as this algo's
    // output, so the driver refuses it when it names an input of the run.
    void setOutputPath(const std::string& path);
    // Registers a file the algo reads (given alleles, known sites, ...).
    void addInputFile(const std::string& path, const std::string& what);
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    VCFCache* dbsnp = nullptr; // owned
    VCFCache* given = nullptr; // owned
    AlleleFrequencyPriors priors;
    std::function<void()> mergeJob;
    std::string modelPath;
    std::string modelId;
    std::vector<std::string> modelParams;
    // The model file's document, kept by loadModelFile when
    // keepModelDocument is set, for a caller that uses the model again.
    bool keepModelDocument = false;
    std::shared_ptr<const ModelText> modelDocument;
    std::vector<char*> argvStore;
    // Options naming input or output files, or switching the run's inputs,
    // which a model file's parameters may not set; a caller adds its own.
    std::set<std::string> fileOptions{"dbsnp", "given", "split_by_sample", "merge", "bam_output", "model"};
};

// GQ band starts from a text such as "1-60,60-99/10,99", always ending with
// INT32_MAX. False for an invalid text.
bool parseGQBands(std::vector<int>& bands, const char* text);

// Variant-type bits of one alternate allele against the reference: 0 for a
// dropped allele (length 0) or one equal to the reference.
int alleleVariantType(const char* ref, int refLength, const char* alt, int altLength);

// Variant-type bits of a site: the union over its alternate alleles. Any
// allele type with `bases` and `length` members will do.
template <class AlleleT>
int getVariantType(const AlleleT& ref, const std::vector<AlleleT>& alts)
{
    int bits = 0;
    for (const AlleleT& a : alts)
        bits |= alleleVariantType(ref.bases, ref.length, a.bases, a.length);
    return bits;
}

#endif
