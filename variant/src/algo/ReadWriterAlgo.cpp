/*
 * Copies the input reads that pass the output filters into one BAM or CRAM file. The constructor
 * parses options and declares the outputs; init then settles the format, builds the header and
 * opens the final writer, which must happen before engines are created because they take the
 * format and header from the algo. Each engine writes its windows to a temporary part file, and
 * its finish hands that part over as a Result. merge passes the parts to the final writer, and
 * finish closes it.
 */
#include "algo/ReadWriterAlgo.h"

#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/HeaderSpec.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/Region.h"
#include "readdata/bam_record.h"
#include "readdata/IOHandle.h"
#include "readdata/Read.h"

namespace {

const OptionDef kOptions[] = {
    kBamCompressionOption,
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr"},
    {"output_mapq_filter", 1, 0, "Filter output by mapq using min_map_qual/max_map_qual"},
    {nullptr, 0, 0, nullptr},
};

// The values are row indexes into kOptions, so both lists must keep the same order; the switch in
// the constructor relies on it.
enum OptionRow {
    OPT_BAM_COMPRESSION,
    OPT_OUTPUT_FORMAT,
    OPT_CRAM_WRITE_OPTIONS,
    OPT_OUTPUT_FLAG_FILTER,
    OPT_OUTPUT_MAPQ_FILTER,
};

const char* const kShardedOutput = "QUORVANE_SHARDED_BAM_OUTPUT";

} // namespace

// ---------------------------------------------------------------- ReadWriterAlgo

ReadWriterAlgo::ReadWriterAlgo(AlgoContext& ctx, const char* name) : Algo(ctx, name) {}

ReadWriterAlgo::ReadWriterAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    // Before parsing: the scanner permutes argv.
    setCommandLine(argc, argv);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Once help has been printed, construction ends here: no output path is set and no output file
    // is declared.
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s [algo_options] output.bam\n\n"))
        return;

    auto addFilter = [&](const char* builderName, const char* option) {
        ReadFilterBuilder* builder = findReadFilterBuilder(builderName);
        if (!builder)
            std::fprintf(stderr, "Unknown ReadFilter %s\n", builderName);
        // optarg is getopt's global, so this reads the value of the option being parsed. An
        // unknown builder also ends in the exception below, and the catch block then frees the
        // filters gathered so far.
        ReadFilter* f = builder ? builder->create(option, optarg) : nullptr;
        if (!f)
            throw InvalidArgument(name_ + ": invalid " + option + " " + optarg);
        outputFilters_.push_back(f);
    };

    try {
        int row = -1;
        int c;
        while ((c = parser.parse(argc, argv, &row)) != -1) {
            if (c != 0)
                throw InvalidArgument(name_ + ": unknown option");
            switch (row) {
            case OPT_BAM_COMPRESSION:
                writerOptions_["bam_compression"] = optarg;
                break;
            case OPT_OUTPUT_FORMAT:
                outputFormat_ = optarg;
                break;
            case OPT_CRAM_WRITE_OPTIONS:
                parse_key_values(optarg, ",", "=", writerOptions_);
                break;
            case OPT_OUTPUT_FLAG_FILTER:
                addFilter("ReadFlagFilter", "output_flag_filter");
                break;
            case OPT_OUTPUT_MAPQ_FILTER:
                addFilter("MapQualFilter", "output_mapq_filter");
                break;
            default:
                throw InvalidArgument(name_ + ": unknown option");
            }
        }
        const int left = argc - optind;
        if (left < 1)
            throw InvalidArgument(name_ + ": missing output file");
        if (left > 1)
            throw InvalidArgument(name_ + ": extra argument after output");
        if (!ctx.reads)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
        output_ = argv[optind];
    } catch (...) {
        // The destructor does not run for a half-built object.
        for (ReadFilter* f : outputFilters_)
            delete f;
        outputFilters_.clear();
        throw;
    }
    addMode(MODE_SHARDED);
    declareOutputs();
}

void ReadWriterAlgo::declareOutputs()
{
    declareOutput(output_);
    // A format that is neither is refused at init; its index would be a .bai.
    const std::string format = formatName();
    for (const std::string& index :
         ReadWriter::indexFiles(output_, writerOptions_, format.empty() ? "bam" : format.c_str()))
        declareOutput(index);
}

// An explicit format is matched without regard to case, so "CRAM" gives "cram". Without one the
// suffix decides, and "out.CRAM" gives "bam". Any other explicit value, such as "sam", gives an
// empty string, which init turns into an error.
std::string ReadWriterAlgo::formatName() const
{
    if (outputFormat_.empty())
        return output_.ends_with(".cram") ? "cram" : "bam"; // only the exact lower-case suffix
    if (strcasecmp(outputFormat_.c_str(), "bam") == 0)
        return "bam";
    if (strcasecmp(outputFormat_.c_str(), "cram") == 0)
        return "cram";
    return "";
}

ReadWriterAlgo::~ReadWriterAlgo()
{
    delete writer_;
    releaseHeader();
    for (ReadFilter* f : outputFilters_)
        delete f;
}

void ReadWriterAlgo::releaseHeader()
{
    if (header_) {
        bam_hdr_destroy(header_);
        std::free(header_);
        header_ = nullptr;
    }
}

// Builds the command text for the header. In a sharded run it cuts out each shard option with its
// value and puts a fixed word in place of the last argument, so shards that differ only in those
// two yield the same text. For example, "driver --shard 1:1-100 -i a.bam" becomes "driver -i
// a.bam" before the algo's arguments are added.
std::string ReadWriterAlgo::joinCommandLine(const std::string& driver, int argc, char** argv)
{
    static const char kShard[] = "--shard";
    constexpr size_t kShardLen = sizeof(kShard) - 1;
    std::string text;
    const bool sharded = driver.find(kShard) != std::string::npos;
    if (sharded) {
        size_t from = 0;
        size_t at;
        while ((at = driver.find(kShard, from)) != std::string::npos) {
            text.append(driver, from, at - from);
            size_t p = at + kShardLen;
            while (p < driver.size() && driver[p] == ' ')
                ++p;
            // Skips the value. In the "--shard=1:1-100" form the previous loop finds no space, and
            // this one runs over the equals sign and value together.
            while (p < driver.size() && driver[p] != ' ')
                ++p;
            while (p < driver.size() && driver[p] == ' ')
                ++p;
            from = p;
        }
        text.append(driver, from, std::string::npos);
    } else {
        text = driver;
    }
    text += " --algo";
    for (int i = 0; i + 1 < argc; ++i) {
        text += ' ';
        text += argv[i];
    }
    if (argc > 0) {
        text += ' ';
        text += sharded ? kShardedOutput : argv[argc - 1];
    }
    return text;
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv)
{
    commandLine_ = joinCommandLine(ctx_->cmdline, argc, argv);
}

void ReadWriterAlgo::updateHeader(HeaderSpec& spec)
{
    addProgramLine(spec, "quorvane-" + name_, commandLine_, "");
}

Read* ReadWriterAlgo::filterOutput(Read* read)
{
    // A filter's answer is used as keep or drop only: output filters must
    // not replace reads that the read source owns.
    for (ReadFilter* f : outputFilters_)
        if (!f->apply(read))
            return nullptr;
    return read;
}

void ReadWriterAlgo::init()
{
    Algo::init();
    if (output_ == "-")
        throw InvalidArgument(name_ + ": Don't support using \"-\" as output file name");
    if (!ctx_->reads)
        throw InvalidArgument(name_ + ": missing bam input");
    BamHeader* input = ctx_->reads->header();

    bool filtersOk = true;
    // init is called before the && test, so every filter is initialised, and can report its own
    // problem, even after an earlier one has failed.
    for (ReadFilter* f : outputFilters_)
        filtersOk = f->init(input, ctx_->reference, ctx_->pool) && filtersOk;
    if (!filtersOk)
        throw RuntimeError(name_ + ": failed to initialize read filters");

    {
        HeaderSpec spec;
        spec.inputHeader = input;
        updateHeader(spec);
        releaseHeader();
        header_ = buildOutputHeader(spec);
    }

    const std::string format = formatName();
    if (format.empty())
        throw InvalidArgument(name_ + ": Invalid output_format " + outputFormat_);
    // Stores the normalised name, since both the final writer and the engines' writers read the
    // format from here.
    outputFormat_ = format;

    delete writer_;
    writer_ = nullptr;
    // Held by a unique_ptr until open succeeds: if open throws, the writer is freed and writer_
    // stays null for the destructor.
    std::unique_ptr<ParallelReadWriter> writer(ParallelReadWriter::create(
        output_.c_str(), ctx_->reference, writerOptions_, outputFormat_.c_str()));
    writer->setOwner(name_);
    writer->open(header_);
    writer_ = writer.release();
}

Algo::Engine* ReadWriterAlgo::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void ReadWriterAlgo::merge(const ShardRecord*, Algo::Result* result)
{
    // Every result comes from this algo's engines; the writer's merge takes
    // it over, part file and all.
    ParallelReadWriter::Result* part = static_cast<Result*>(result);
    // With no open writer nobody would take the result over, so it is deleted here.
    if (!writer_) {
        delete part;
        return;
    }
    writer_->merge(part);
}

void ReadWriterAlgo::finish()
{
    releaseHeader();
    if (writer_) {
        // writer_ is cleared before close, so an exception from close still frees the writer
        // exactly once and a second finish does nothing here.
        std::unique_ptr<ParallelReadWriter> writer(writer_);
        writer_ = nullptr;
        writer->close();
    }
}

void ReadWriterAlgo::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    // Looks at the file on disk, so the size is final only after finish has closed the writer.
    info["output file size"].push_back(std::to_string(getFileSize(output_.c_str())));
}

// ---------------------------------------------------------------- Engine

ReadWriterAlgo::Engine::Engine(AlgoContext& ctx, ReadWriterAlgo& algo) : Algo::Engine(ctx, algo)
{
    writer_ = ReadWriter::create(algo.output().c_str(), ctx.reference, algo.writerOptions(),
                                 algo.outputFormat().c_str());
    writer_->setOwner(algo.name());
}

ReadWriterAlgo::Engine::~Engine()
{
    delete writer_;
}

void ReadWriterAlgo::Engine::init()
{
    Algo::Engine::init();
    ReadWriterAlgo& algo = rwAlgo();
    const std::string part = tempfile(*this, algo.output(), 0);
    // The part carries the algo's finished header, so the algo's init must have run first.
    writer_->open(part.c_str(), algo.header(), false, true);
    if (ctx_->pool)
        writer_->setThreadPool(ctx_->pool);
}

void ReadWriterAlgo::Engine::writeFailed()
{
    ReadWriterAlgo& algo = rwAlgo();
    throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to %s: %s\n", algo.name().c_str(),
                                     writer_->path().c_str(), writer_->errorMessage()));
}

void ReadWriterAlgo::Engine::writeRecord(const bam1_t* record)
{
    // write reports failure as a negative number; this turns it into an exception, so callers such
    // as writeRead need no check.
    if (write(record) < 0)
        writeFailed();
}

void ReadWriterAlgo::Engine::writeRead(Read* read, bam1_t* scratch)
{
    read->toBam(scratch);
    writeRecord(scratch);
}

int ReadWriterAlgo::Engine::write(const bam1_t* record)
{
    return writer_->write(record);
}

namespace {

// A zeroed record whose buffer is released with it.
struct ScratchRecord {
    bam1_t rec{};
    ~ScratchRecord() { std::free(rec.data); }
};

} // namespace

void ReadWriterAlgo::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end; // nothing left of the window end is needed again
    const uint32_t threshold = ownReadsFrom(start);
    ReadWriterAlgo& algo = rwAlgo();
    list_.clear();
    ctx_->reads->getReads(start, end, algo.readFlagMask(), list_);
    // One record is packed again for each read, and its buffer is freed on leaving the function,
    // also when writeRead throws.
    ScratchRecord scratch;
    for (Read* r : list_) {
        if (!algo.filterOutput(r))
            continue;
        // getReads also returns reads that start earlier and reach into the window. With a
        // threshold of 1000, a read at 990 is skipped and one at 1000 is written, which keeps a
        // read spanning two windows from being written twice.
        if (r->pos < threshold)
            continue; // an earlier window or shard wrote it
        writeRead(r, &scratch.rec);
    }
    list_.clear();
}

void ReadWriterAlgo::Engine::exec_no_coor()
{
    ReadWriterAlgo& algo = rwAlgo();
    list_.clear();
    // There are no windows here, so no start threshold applies: every read returned is written if
    // the output filters keep it.
    ctx_->reads->getAllReads(algo.readFlagMask(), list_);
    ScratchRecord scratch;
    for (Read* r : list_)
        if (algo.filterOutput(r))
            writeRead(r, &scratch.rec);
    list_.clear();
}

Algo::Result* ReadWriterAlgo::Engine::finish()
{
    // Closing comes before the Result is built, so a failure that shows up only at close throws
    // instead of passing a broken part to merge.
    if (writer_->close() < 0)
        writeFailed();
    return new Result(writer_->openedPath(), writer_->takeData());
}

// ---------------------------------------------------------------- registration

REGISTER_ALGO(ReadWriterAlgo, "ReadWriter", "ReadWriter", kOptions);
