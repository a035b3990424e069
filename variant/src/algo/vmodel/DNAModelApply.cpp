// The algo DNAModelApply: options, the genome walk's engines, the merge of
// their shard files and the output's end.
#include "algo/vmodel/DNAModelApply.h"

#include <getopt.h>
#include <unistd.h>

#include <map>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFWriter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s -m model -v input.vcf [algo_options] output.vcf\n\n";

const OptionDef kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

// Records this far on either side of a window lend it their features.
constexpr uint32_t kNeighborSpan = 1000;

} // namespace

// One object serves both sides of a shard's hand-over: the writer's flush fills it as a
// VCFWriter::Result, and merge receives it as an Algo::Result and casts it back.
class DNAModelApply::Result : public Algo::Result, public VCFWriter::Result {
};

// Each engine has its own copy of the input cache and its own clone of the writer, so shards do
// not share a read position or an output buffer. The names, header and model stay references into
// the algo, which must outlive its engines.
class DNAModelApply::Engine : public Algo::Engine, public DNAModelApply::Predictor {
public:
    // Dereferences the algo's input_ and writer_, so an engine can be made only after the
    // traversal branch of DNAModelApply::init has set both.
    Engine(AlgoContext& ctx, DNAModelApply& algo)
        : Algo::Engine(ctx, algo), Predictor(algo.name_, algo.header_, algo.model_), outputPath_(algo.outputPath_),
          cache_(std::make_unique<VCFCache>(*algo.input_)), writer_(algo.writer_->clone())
    {
    }

    void init() override
    {
        Algo::Engine::init();
        const char* contig = ctx_->shard.contig ? ctx_->shard.contig : "";
        cache_->setContig(contig);
        // The part's file is made only if it outgrows memory.
        writer_->openPart(outputPath_, [this] { return shardOutputTempfile(*this, outputPath_); });
        writer_->beginContig(contig);
    }

    void exec(uint32_t start, uint32_t end) override
    {
        fetch_start_ = end;
        // The widening stops at 0 and UINT32_MAX because unsigned arithmetic would wrap. A window
        // 10000-20000 fetches 9000-21000, while one starting at 400 fetches from 0.
        const uint32_t lo = start > kNeighborSpan ? start - kNeighborSpan : 0;
        const uint32_t hi = end > UINT32_MAX - kNeighborSpan ? UINT32_MAX : end + kNeighborSpan;
        events_.clear();
        cache_->advance(lo, hi);
        cache_->getEvents(lo, hi, events_);
        const char* contig = ctx_->shard.contig ? ctx_->shard.contig : "";
        // The unwidened bounds go in here: a record near a border is fetched by both windows but
        // predicted, and so written, by the one it starts in.
        predict(contig, start, end, events_, predictions_);
        writeRecords(*writer_, events_, predictions_);
    }

    // The result is held by a unique_ptr until flush and close have both returned, so an exception
    // from either frees it; after that the caller owns it.
    Algo::Result* finish() override
    {
        std::unique_ptr<Result> r(new Result);
        writer_->flush(*r);
        writer_->close(); // the result's part owns any file from here
        return r.release();
    }

private:
    const std::string& outputPath_;
    std::unique_ptr<VCFCache> cache_;
    std::unique_ptr<VCFWriter> writer_;
    Events events_;
    std::vector<Prediction> predictions_;
};

const OptionDef* DNAModelApply::options()
{
    return kOptions;
}

// Checks the options and records the paths, but opens no output; that waits for init. A help
// request returns early with the paths still empty.
DNAModelApply::DNAModelApply(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;

    // Before parsing: the scanner permutes argv.
    commandLine_ = algoCommandLine(argc, argv);

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        const char* value = parser.text();
        switch (c) {
        case 'm':
            if (access(value, F_OK) != 0)
                throw InvalidArgument(name_ + ": Cannot access the model file");
            modelPath_ = value;
            break;
        case 'v':
            if (!check_vcf_file(ctx.reference, value, 1))
                throw InvalidArgument(name_ + ": Contigs in vcf " + value + " are not compatible with reference");
            vcfPath_ = value;
            break;
        default:
            throw InvalidArgument(name_ + ": unkown option");
        }
    }
    // After the options are consumed, optind is the index of the first plain argument, and exactly
    // one is accepted: the output.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    outputPath_ = argv[optind];
    // Without a genome walk the input may be left out, since the streamer takes an empty path as
    // standard input.
    if (vcfPath_.empty() && ctx.mode != MODE_NON_TRAVERSAL)
        throw InvalidArgument(name_ + ": no vcf file for analysis");
    if (modelPath_.empty())
        throw InvalidArgument(name_ + ": no model file is provided");
    if (!ctx.reference && ctx.mode != MODE_NON_TRAVERSAL)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));

    if (ctx.files) {
        ctx.files->addInput(modelPath_, "model file");
        // "&N" names a descriptor, not a file.
        if (!vcfPath_.empty() && vcfPath_[0] != '&')
            ctx.files->addInput(vcfPath_, "call set");
    }
    declareOutput(outputPath_);
}

DNAModelApply::~DNAModelApply() = default;

// Takes one of two routes. The streaming one does all its work here and leaves writer_ and input_
// null; the traversal one prepares the input, model and output header that createEngine and merge
// rely on.
void DNAModelApply::init()
{
    addMode(MODE_NON_TRAVERSAL);
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    if (ctx_->mode == MODE_NON_TRAVERSAL) {
        // The whole input is read, scored and written here.
        streamer_ = std::make_unique<Streamer>(vcfPath_, outputPath_, modelPath_, name_, commandLine_);
        thread_coop& pool = *ctx_->pool;
        // Four ring slots per worker: a pool of 8 threads has at most 32 windows in flight.
        streamer_->run(pool, static_cast<int>(4 * pool.numThreads()));
        return;
    }

    input_ = std::make_unique<VCFCache>(vcfPath_, GenomeIndex::Param());
    std::vector<Contig> contigs;
    std::map<std::string, int> contigMap;
    ctx_->reference->getContigs(contigs, contigMap);
    // A record past its reference contig would lie outside every window.
    if (!input_->checkHeader(contigs, contigMap, true))
        throw InvalidArgument(name_ + ": Contigs in vcf " + vcfPath_ + " are not compatible with reference");
    std::vector<char> buffer;
    const VCFCache::Event* first = input_->readFirstRecord(header_, buffer);
    // The model is checked against the header as the input gave it, so loading precedes
    // addHeaderLines. An input without records returns null above, and then no ploidy is taken
    // from it.
    model_.load(modelPath_, header_, name_);
    if (first)
        model_.ploidy = checkPloidy(*first, header_, model_.modelData, name_);
    model_.addHeaderLines(header_, name_, commandLine_);

    GenomeIndex::Param param;
    param.format = "vcf";
    param.coarse = model_.isGVCF;
    writer_ = std::make_unique<VCFWriter>(name_, param);
    // The header goes out before any shard's part is appended, as appendPart adds to the same
    // output.
    writer_->open(outputPath_);
    writer_->index()->setContigs(contigs);
    writer_->writeHeader(header_);
}

Algo::Engine* DNAModelApply::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// Takes ownership of the result, which is freed on every path out, including the early return for
// a result of another type. A null result adds nothing.
void DNAModelApply::merge(const ShardRecord*, Algo::Result* result)
{
    if (!result)
        return;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    writer_->appendPart(r);
}

// Works for both routes, since whichever of the streamer and the writer was not made is null here.
// It must follow the last merge, because it closes the output that merge appends to.
void DNAModelApply::finish()
{
    streamer_.reset(); // closes its output
    if (writer_)
        writer_->close();
    input_.reset();
}

REGISTER_ALGO(DNAModelApply, "DNAModelApply", "DNAModelApply", kOptions);
