/*
 * Gathers structural-variant evidence from reads shard by shard and sorts it into two files, data
 * and mate. The algo is built either from a command line or from a parameter record of an
 * embedding algo, and both routes resolve the samples before any shard runs. VAdi::init() creates
 * the sorters and settles the file names from which each Engine derives its temporary files. An
 * Engine writes evidence window by window and passes the finished paths on in a Result. merge()
 * feeds those files to the sorters and deletes them, and finish() closes the sorters.
 */
#include "algo/onco/sv/VAdi.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/AlgoContext.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/GenomeIndex.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"

namespace sv_keys {
const char* const kEnd = "end";
const char* const kReadCount = "rct";
const char* const kType = "type";
const char* const kRef = "ref";
const char* const kAlt = "alt";
const char* const kMapqSum = "tmapq";
const char* const kDepth = "rd";
const char* const kCategory = "AR";
const char* const kSample = "TN";
const char* const kStrand = "OR";
const char* const kReadContig = "aprrname";
const char* const kReadPos = "aprpos";
const char* const kReadMapq = "aprmapq";
const char* const kReadEnd = "aprend";
} // namespace sv_keys

namespace {

// Each value is the row of its option in kOptions, and the constructor switches on that row. A new
// option goes at the same place in both lists; the assertion below checks their length but not
// their order.
enum {
    OPT_NORMAL_SAMPLE,
    OPT_TUMOR_SAMPLE,
    OPT_MAX_LOCUS_GAP,
    OPT_MIN_READ_SUPPORT,
    OPT_MAX_SEQ_PADDING,
    OPT_MIN_MUT_LEN,
    OPT_INIT_MIN_READ_SUPPORT,
    OPT_MIN_MAQ_SV,
    OPT_DATA_TMP_OUTPUT,
    OPT_BAM_TMP_OUTPUT,
    OPT_MATE_TMP_OUTPUT,
    OPT_READ_FLAG_MASK,
    OPT_COUNT
};

const OptionDef kOptions[] = {
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"max_locus_gap", 1, 0, nullptr, OptionKind::Int},
    {"min_read_support", 1, 0, nullptr, OptionKind::Int},
    {"max_seq_padding", 1, 0, nullptr, OptionKind::Int},
    {"min_mut_len", 1, 0, nullptr, OptionKind::Int},
    {"init_min_read_support", 1, 0, nullptr, OptionKind::Int},
    {"min_maq_sv", 1, 0, nullptr, OptionKind::Int},
    {"data_tmp_output", 1, 0, nullptr},
    {"bam_tmp_output", 1, 0, nullptr},
    {"mate_tmp_output", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
const char kUsage[] = "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --tumor_sample NAME [--normal_sample NAME] [algo_options] output\n\n";

static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

} // namespace

// The tag's leading '_' keeps the algo out of the help listing.
REGISTER_ALGO(VAdi, "VAdi", "_sv", kOptions);

void VAdi::setDefaults()
{
    params = NumericParams{};
    params.readFlagMask = kDefaultFlagMask;
    readFlagFixed = kFixedFlagBits;
    modes_ = 1;
}

VAdi::VAdi(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    setDefaults();
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // After printing help the constructor stops here, with no samples checked and no outputs
    // declared.
    if (printHelp(parser, kUsage))
        return;
    // Last value of each option, applied in option-name order.
    std::map<std::string, std::pair<int, std::string>> given;
    // Parsed integers, under the same names as `given`. A repeated option overwrites both entries,
    // so they stay in step.
    std::map<std::string, int> numbers;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0) {
            // optind has already moved past the offending word; the range test keeps the lookup
            // inside argv.
            const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            throw InvalidArgument(name_ + ": unknown option " + word);
        }
        given[parser.row().name] = {row, parser.text() ? parser.text() : ""};
        if (parser.row().kind == OptionKind::Int)
            numbers[parser.row().name] = parser.intValue();
    }
    for (const auto& [option, entry] : given) {
        const std::string& value = entry.second;
        switch (entry.first) {
        case OPT_NORMAL_SAMPLE: normalSample = value; break;
        case OPT_TUMOR_SAMPLE: tumorSample = value; break;
        case OPT_MAX_LOCUS_GAP: params.max_locus_gap = numbers[option]; break;
        case OPT_MIN_READ_SUPPORT: params.min_read_support = numbers[option]; break;
        case OPT_MAX_SEQ_PADDING: params.max_seq_padding = numbers[option]; break;
        case OPT_MIN_MUT_LEN: params.min_mut_len = numbers[option]; break;
        case OPT_INIT_MIN_READ_SUPPORT: params.init_min_read_support = numbers[option]; break;
        case OPT_MIN_MAQ_SV: params.min_mapQ = numbers[option]; break;
        case OPT_DATA_TMP_OUTPUT: dataFile = value; break;
        case OPT_MATE_TMP_OUTPUT: mateFile = value; break;
        case OPT_READ_FLAG_MASK: readFlagMaskText = value; break;
        default: break; // bam_tmp_output: accepted, unused
        }
    }
    // Exactly one argument has to remain after the options, the output name.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output = argv[optind];
    if (output.empty())
        throw InvalidArgument(name_ + ": missing output file");
    modes_ = 3;
    // Read by makeSorter() to choose where files without a name of their own go.
    standalone_ = true;
    // Needs the options applied above: it turns sample names into ids and the mask text into bits.
    checkSamples();
    declareOutputs();
}

// `names` holds, in order, the normal sample, tumor sample, output, data file and mate file.
VAdi::VAdi(AlgoContext& ctx, const char* name, const OncoSVAlgoParam& record, const std::string names[5])
    : Algo(ctx, name)
{
    setDefaults();
    params = static_cast<const NumericParams&>(record);
    readFlagMaskText = record.read_flag_mask;
    svType = record.sv_type;
    // Replaces the numeric mask just copied from the record; only the record's mask text has a
    // say, through checkSamples().
    params.readFlagMask = kDefaultFlagMask;
    readFlagFixed = kFixedFlagBits;
    normalSample = names[0];
    tumorSample = names[1];
    output = names[2];
    dataFile = names[3];
    mateFile = names[4];
    checkSamples();
    // Outputs are declared only when all three are named. Otherwise makeSorter() may pick a
    // temporary path, which is not an output.
    if (!output.empty() && !dataFile.empty() && !mateFile.empty())
        declareOutputs();
}

VAdi::~VAdi() = default;

void VAdi::initParam(OncoSVAlgoParam& record)
{
    (void)record;
}

void VAdi::checkSamples()
{
    // Both constructors have stored the mask text by now. From here on the field holds the parsed
    // mask that exec() filters reads with.
    params.readFlagMask = static_cast<int32_t>(parseReadFlagMask(static_cast<uint32_t>(params.readFlagMask),
                                                                 readFlagMaskText.c_str(),
                                                                 static_cast<uint32_t>(readFlagFixed)));
    requireReferenceAndReads();

    // Every read group is the tumor's or the normal's: a third sample would
    // otherwise be taken for normal evidence.
    for (const ReadGroup& rg : ctx_->reads->header()->readGroups) {
        const int id = rg.sampleIndex;
        // Several read groups may share a sample, so an id already resolved passes. The test for
        // id >= 0 keeps a negative index from matching an id that is still unset.
        if (id >= 0 && (id == tumorId || id == normalId))
            continue;
        const std::string sm = rg.sample ? rg.sample : "";
        if (rg.sample && sm == tumorSample) {
            // A group with the known id has passed above, so reaching this point with the id set
            // means the same name under a second index.
            if (tumorId >= 0)
                throw InvalidArgument(name_ + ": multiple tumor sample id");
            tumorId = id;
        } else if (rg.sample && sm == normalSample) {
            if (normalId >= 0)
                throw InvalidArgument(name_ + ": multiple normal sample id");
            normalId = id;
        } else {
            // A tumor-only run ends here too if the input holds another named sample.
            throw InvalidArgument(name_ + ": unmatched sample name");
        }
    }
    // The tumor sample is required; the normal one only has to be found when it was named.
    if (tumorId < 0)
        throw InvalidArgument(name_ + ": tumor sample id not initialized");
    if (!normalSample.empty() && normalId < 0)
        throw InvalidArgument(name_ + ": normal sample id not initialized");
    modes_ = 3;
}

void VAdi::declareOutputs()
{
    for (const auto& [file, suffix] : {std::pair{&dataFile, ".data.vcf.gz"}, std::pair{&mateFile, ".mat.vcf.gz"}}) {
        // Has to form the same default name as makeSorter() does in the standalone form, or the
        // declared path and the written one would differ.
        const std::string path = file->empty() ? output + suffix : *file;
        declareOutput(path);
        declareOutput(outputIndexFile(path));
    }
}

// `file` is updated in place: an empty name is replaced by the chosen path, and Engine::init()
// later builds its shard file names from it.
std::unique_ptr<VcfSorter> VAdi::makeSorter(std::string& file, const char* suffix)
{
    // The standalone form writes the named files; an embedding algo's
    // evidence is intermediate and goes to the temporary directory.
    if (file.empty())
        file = standalone_ ? output + suffix : tempfile(ctx_->tmpdir, output + suffix, 7);
    // Refers to the header's own list, so the address given to the sorter is not that of a local.
    const std::vector<Contig>& contigs = ctx_->reads->header()->contigs;
    VCFHeader header;
    header.setContigs(contigs, nullptr);
    auto sorter = std::make_unique<VcfSorter>(name_, &contigs, file, 1000000, 256);
    sorter->setHeader(header);
    sorter->pool = ctx_->pool;
    sorter->tmpdir = ctx_->tmpdir;
    return sorter;
}

void VAdi::init()
{
    Algo::init();
    // Without an output both sorters stay null; feedSorter() and finish() allow for that.
    if (output.empty())
        return;
    dataSorter = makeSorter(dataFile, ".data.vcf.gz");
    mateSorter = makeSorter(mateFile, ".mat.vcf.gz");
}

namespace {

// Reports errno, so nothing that may change it should come between the failed open and this call.
[[noreturn]] void cannotOpen(const std::string& algo, const std::string& path)
{
    throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
}

// Consumes the shard file at `path`: it is deleted after sorting, when sorting throws, and also
// when there is no sorter. If it cannot be opened, deletion is left to the Result that still holds
// the path.
void feedSorter(const std::string& algo, VcfSorter* sorter, const std::string& path)
{
    if (path.empty())
        return;
    if (sorter) {
        FILE* in = fopen(path.c_str(), "r");
        if (!in)
            cannotOpen(algo, path);
        try {
            sorter->addLines(in);
        } catch (...) {
            // The handle is closed and the file deleted before the error travels on, as the lines
            // after the block are not reached.
            fclose(in);
            remove(path.c_str());
            throw;
        }
        fclose(in);
    }
    remove(path.c_str());
}

} // namespace

void VAdi::merge(const ShardRecord* shard, Algo::Result* result)
{
    (void)shard;
    // Takes over the pointer released by Engine::finish(). If the first feed throws, the Result's
    // destructor still deletes the mate file.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    feedSorter(name_, dataSorter.get(), r->dataPath);
    feedSorter(name_, mateSorter.get(), r->matePath);
}

void VAdi::finish()
{
    for (auto* sorter : {&dataSorter, &mateSorter}) {
        if (*sorter) {
            (*sorter)->close();
            // Dropping the sorter makes a second finish() do nothing.
            sorter->reset();
        }
    }
}

Algo::Engine* VAdi::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// ---------------------------------------------------------------- engine

VAdi::Engine::Engine(AlgoContext& ctx, Algo& algo) : Algo::Engine(ctx, algo), vadi(static_cast<VAdi&>(algo)) {}

VAdi::Engine::~Engine()
{
    closeFiles();
}

void VAdi::Engine::closeFiles()
{
    // Only on an abandoned shard: its files are of no use.
    for (auto* f : {&dataOut, &mateOut}) {
        if (*f) {
            fclose(*f);
            *f = nullptr;
        }
    }
    // Engine::finish() empties the paths it hands over, so only files the engine still owns are
    // deleted here.
    for (const std::string* p : {&dataPath, &matePath})
        if (!p->empty())
            remove(p->c_str());
    dataPath.clear();
    matePath.clear();
}

void VAdi::Engine::init()
{
    // Clears whatever an earlier shard left open before new files replace the members.
    closeFiles();
    Algo::Engine::init();
    // A negative length counts as 0, which would otherwise become a huge unsigned value.
    const uint32_t contigLength = static_cast<uint32_t>(std::max(ctx_->current_contig->length, 0));
    // Reads are wanted from 150 before the shard to 150 after it, held to the contig. A shard
    // [100, 1000) on a long contig reads [0, 1150).
    readStart = fetch_start_ = ctx_->shard_start > 150 ? ctx_->shard_start - 150 : 0;
    readEnd = fetch_end_ = std::min<uint64_t>(contigLength, uint64_t(ctx_->shard_end) + 150);
    // Without an output name nothing is written (the sorters are absent too).
    if (vadi.output.empty())
        return;
    // `path` is set only once the file is open. If the second call throws, the first file is
    // already recorded in the members and closeFiles() removes it.
    auto open = [this](const std::string& base, std::string& path, FILE*& out) {
        const std::string tried = tempfile(*this, base, 0);
        out = fopen(tried.c_str(), "w");
        if (!out) {
            // Name the file that failed, and leave no empty one behind.
            const int err = errno;
            std::remove(tried.c_str());
            errno = err;
            cannotOpen(vadi.name(), tried);
        }
        path = tried;
    };
    // Relies on VAdi::init() having run, since makeSorter() fills in names that were empty.
    open(vadi.dataFile, dataPath, dataOut);
    open(vadi.mateFile, matePath, mateOut);
}

void VAdi::Engine::exec(uint32_t a, uint32_t b)
{
    const uint32_t shardStart = ctx_->shard_start, shardEnd = ctx_->shard_end;
    // Inner edges move back by 150 so that each window has reads on both sides. For a shard [1000,
    // 4000) cut at 2000 and 3000 the evidence windows are [1000, 1850), [1850, 2850) and [2850,
    // 4000), with no gap or overlap. The middle one fetches [1700, 3000).
    winStart = a == shardStart ? a : (a > 150 ? a - 150 : 0);
    winEnd = b == shardEnd ? b : (b > 150 ? b - 150 : 0);
    const uint32_t fetchStart = winStart > 150 ? winStart - 150 : 0;
    // The last window is not moved back, so it takes its reads past the shard end from the margin
    // set in init().
    const uint32_t fetchEnd = b == shardEnd ? readEnd : b;
    // The next window starts at b - 150 and fetches from b - 300. Set before the early returns, so
    // it also advances when this window yields nothing.
    fetch_start_ = b > 300 ? b - 300 : 0;
    // A first window of 150 or less that does not reach the shard end is empty after the shift.
    // dataOut is null when there is no output.
    if (winStart >= winEnd || !dataOut)
        return;
    std::vector<Read*> reads;
    ctx_->reads->getReads(fetchStart, fetchEnd, static_cast<uint32_t>(vadi.params.readFlagMask), reads);
    if (reads.empty())
        return;
    collectEvidence(EvidenceSink{dataOut, mateOut}, ctx_->current_contig->name, winStart, winEnd, reads,
                    vadi.params, vadi.tumorId, fetchStart, fetchEnd, ctx_->pool, ctx_->reference);
}

Algo::Result* VAdi::Engine::finish()
{
    auto result = std::make_unique<Result>();
    for (auto [f, path] : {std::pair{&dataOut, &dataPath}, std::pair{&mateOut, &matePath}}) {
        if (!*f)
            continue;
        // Buffered text may be written only now, so a failed close means incomplete evidence and
        // is an error. The handle is cleared before the throw so that closeFiles() does not close
        // it again; the path is still set, and the file gets removed.
        const int rc = fclose(*f);
        *f = nullptr;
        if (rc != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", vadi.name().c_str(),
                                             path->c_str(), strerror(errno)));
    }
    result->dataPath = std::move(dataPath);
    result->matePath = std::move(matePath);
    // A moved-from string may still hold text. Clearing both makes sure closeFiles() does not
    // delete files that now belong to the Result.
    dataPath.clear();
    matePath.clear();
    return result.release();
}

VAdi::Result::~Result()
{
    // A result never merged leaves no shard file behind.
    for (const std::string* p : {&dataPath, &matePath})
        if (!p->empty())
            remove(p->c_str());
}
