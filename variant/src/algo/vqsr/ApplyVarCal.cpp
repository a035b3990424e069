/*
 * Prepares and closes a run that filters a call set by recalibration models. The constructor turns
 * the options into one or more models, each with its own variant type, and checks the input's
 * contigs against the reference. init then loads the models' tranches and recalibration readers,
 * opens the output and writes a header merged from the input, the recalibration files and the
 * models' own FILTER lines. finish releases the readers and models and closes the writer. The
 * models must be loaded before the header is written, because its FILTER lines are built from
 * their tranches and cutoffs.
 */
#include "algo/vqsr/ApplyVarCal.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/vqsr/tranches.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/BGZFHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                      "         --recal recal.vcf --sensitivity 99 \\\n"
                      "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n";

// The values are row numbers of kOptions: the parser hands back a row, and the constructor both
// switches on it and uses kOptions[row].name as the settings key. The two lists must therefore
// stay in the same order.
enum OptionRow {
    OPT_VCF,
    OPT_VAR_TYPE,
    OPT_RECAL,
    OPT_VQSR_MODEL,
    OPT_IGNORE_INPUT_FILTERS,
    OPT_TRANCHES_FILE,
    OPT_SENSITIVITY,
    OPT_VQSLOD_CUTOFF,
    OPT_COUNT,
};

// Every value is text to the parser: a model's settings are checked
// together, each problem printed, by VqsrModel::parseParams.
const OptionDef kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// Eight options and the null terminator make nine rows. Only the count is checked, so swapping two
// rows still compiles and would send a value to the wrong option.
static_assert(sizeof kOptions / sizeof kOptions[0] == OPT_COUNT + 1, "one row per OptionRow");

const char kVersion[] = "quorvane-genomics-202112.05";

// One whole header line, newline kept; false at the end of the stream.
bool readHeaderLine(IOHandle* in, std::string& line, const std::string& algo, const std::string& path)
{
    // Lines longer than buf arrive in pieces and are joined in line until a piece ends in a
    // newline. At the end of the stream a last line without a newline is still returned as true,
    // so callers can't rely on the newline being there.
    line.clear();
    char buf[4096];
    for (;;) {
        const int64_t n = in->read_until(buf, sizeof buf, '\n');
        if (n < 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read from file %s, %s\n", algo.c_str(), path.c_str(),
                                             in->strerror()));
        if (n == 0)
            return !line.empty();
        line.append(buf, static_cast<size_t>(n));
        // The carriage return is looked for in the joined line, not in buf, because it may have
        // ended the previous piece.
        if (buf[n - 1] == '\n') {
            // Header lines are copied: keep the output's line ends uniform.
            if (line.size() >= 2 && line[line.size() - 2] == '\r')
                line.erase(line.size() - 2, 1);
            return true;
        }
    }
}

std::unique_ptr<IOHandle> openHeader(const std::string& algo, const std::string& path)
{
    std::unique_ptr<IOHandle> in(openIOHandleGz(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to open file %s, %s\n", algo.c_str(), path.c_str(),
                                         std::strerror(errno)));
    return in;
}

// Meant to follow a loop over readHeaderLine: it turns an error recorded on the handle into an
// exception, so that a damaged stream is not taken for a short header.
void checkStream(IOHandle* in, const std::string& algo)
{
    if (in->error())
        throw RuntimeError(ERRMSG_FORMAT("%s: %s\n", algo.c_str(), in->strerror()));
}

template <class... Args>
std::string formatted(const char* fmt, Args... args)
{
    // The first pass only measures, the second writes. The size + 1 covers the terminating null,
    // which std::string keeps room for past its last character. A formatting error gives a
    // negative n and so an empty string.
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// The output writer whose shard files end on a compressed block boundary:
// the merge then appends their blocks as they are, instead of decompressing
// and recompressing each shard's last block on the output thread, which a
// run of many small shards waits for.
class ShardBlockWriter : public VCFWriter {
public:
    using VCFWriter::VCFWriter;

    VCFWriter* clone() override
    {
        // The clone must itself be a ShardBlockWriter for the flush override below to act on it.
        // The caller gets a raw pointer and owns it.
        auto* w = new ShardBlockWriter(name_, param_);
        w->makeCloneOf(*this);
        return w;
    }

    GenomeIndex::ContigIndex* flush(Result& result) override
    {
        // Only a clone that has records for the current contig ends its block early; the main
        // writer and empty shards go straight to the base class. The order matters: the block is
        // ended first, then the offset is read again, and only then does the base flush see the
        // contig's index.
        if (isClone_ && out_ && current_ && current_->count > 0) {
            recordIndexer_.drain();
            if (out_->flush() < 0)
                throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to temp file %s, %s\n", name_.c_str(),
                                                 path_.c_str(), out_->strerror()));
            // The same place in the data, now at the start of the next block.
            current_->currentOffset = out_->seek(0, SEEK_CUR);
        }
        return VCFWriter::flush(result);
    }
};

} // namespace

// ---------------------------------------------------------------- model

ApplyVarCal::VqsrModel::VqsrModel(const VqsrModel& o)
    : name(o.name), params(o.params), varType(o.varType), recalPath(o.recalPath), tranchesPath(o.tranchesPath),
      tranches(o.tranches), recalReader(o.recalReader ? std::make_unique<VCFCache>(*o.recalReader) : nullptr),
      sensitivity(o.sensitivity), vqslodCutoff(o.vqslodCutoff), plusName_(o.plusName_)
{
}

ApplyVarCal::VqsrModel::~VqsrModel() = default;

// The copy gets a VCFCache of its own, made from this model's reader, so the two do not share a
// reader. The copy constructor leaves window out, so the clone starts with an empty one whatever
// this model has gathered.
std::unique_ptr<ApplyVarCal::VqsrModel> ApplyVarCal::VqsrModel::clone() const
{
    return std::make_unique<VqsrModel>(*this);
}

bool ApplyVarCal::VqsrModel::parseParams(const std::map<std::string, std::string>& settings)
{
    // Kept as typed, because addModel and load quote the original text in names and messages.
    params = settings;
    // Problems only clear this flag and the loop goes on, so one call reports every bad setting
    // rather than the first.
    bool ok = true;
    const char* model = name.c_str();
    auto invalid = [&](const std::string& key, const std::string& value) {
        ERRMSG_PRINT(stderr, "%s: Invalid %s value %s\n", model, key.c_str(), value.c_str());
        ok = false;
    };
    for (const auto& [key, value] : settings) {
        if (key == "var_type") {
            if (strcasecmp(value.c_str(), "SNP") == 0)
                varType = RecalModel::SNP;
            else if (strcasecmp(value.c_str(), "INDEL") == 0)
                varType = RecalModel::INDEL;
            else if (strcasecmp(value.c_str(), "BOTH") == 0)
                varType = RecalModel::BOTH;
            else
                invalid(key, value);
        } else if (key == "recal") {
            recalPath = value;
        } else if (key == "tranches_file") {
            tranchesPath = value;
        } else if (key == "sensitivity") {
            // Two kinds of failure get different messages: EINVAL means the text is no number, as
            // in "abc", while another nonzero code is reported as out of range, as for "101".
            const int rc = parse_double_range(value.c_str(), 0.0, 100.0, sensitivity);
            // "nan" passes the range test, and would read as "not set".
            if (rc == EINVAL || (rc == 0 && std::isnan(sensitivity))) {
                invalid(key, value);
            } else if (rc != 0) {
                ERRMSG_PRINT(stderr, "%s: %s val %s is out of range [%s, %s]\n", model, key.c_str(),
                             value.c_str(), "0.000000", "100.000000");
                ok = false;
            }
        } else if (key == "vqslod_cutoff") {
            // A NaN cutoff would pass every record.
            if (parse_double(value.c_str(), vqslodCutoff) != 0 || std::isnan(vqslodCutoff))
                invalid(key, value);
        } else {
            ERRMSG_PRINT(stderr, "%s: Unknown param %s\n", model, key.c_str());
            ok = false;
        }
    }
    // An empty recalibration path leaves the engines nothing to read.
    for (const char* key : {"recal", "var_type", "tranches_file"}) {
        // All three keys must be present, but only recal must also be non-empty; an empty var_type
        // has already failed as an invalid value above.
        const auto it = settings.find(key);
        if (it == settings.end() || (it->second.empty() && std::strcmp(key, "recal") == 0)) {
            ERRMSG_PRINT(stderr, "%s: Missing param %s\n", model, key);
            ok = false;
        }
    }
    return ok;
}

bool ApplyVarCal::VqsrModel::load()
{
    bool ok = true;
    // A negative sensitivity and kNotSet both mean that the option was not given. Exactly one of
    // the two criteria may be in force, and with neither the cutoff becomes 0.
    if (sensitivity >= 0.0 && vqslodCutoff != kNotSet) {
        ERRMSG_PRINT(stderr, "%s: Cannot set both --sensitivity and --vqslod_cutoff\n", name.c_str());
        ok = false;
    } else if (sensitivity < 0.0 && vqslodCutoff == kNotSet) {
        vqslodCutoff = 0.0;
    }
    tranches = readTranches(tranchesPath);
    // Keeps the tranches whose target is at least the requested sensitivity: with 99, targets 99,
    // 99.9 and 100 stay and 90 goes. An unset, negative sensitivity keeps them all. Written as a
    // negated test, it also drops a tranche whose target is NaN.
    std::erase_if(tranches, [&](const Tranche& t) { return !(t.targetTruthSensitivity >= sensitivity); });
    if (tranches.empty()) {
        if (sensitivity >= 0.0) {
            // Otherwise every record would pass without a word.
            ERRMSG_PRINT(stderr, "%s: No tranche in the tranches file %s reaches sensitivity %s\n",
                         name.c_str(), tranchesPath.c_str(), params["sensitivity"].c_str());
            ok = false;
        } else {
            std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
        }
    } else {
        // Must stay the same text as the "+" FILTER ID that writeHeader builds from the first
        // remaining tranche.
        plusName_ = tranches.front().name + "+";
    }
    if (!recalPath.empty())
        recalReader = std::make_unique<VCFCache>(recalPath, GenomeIndex::Param());
    return ok;
}

void ApplyVarCal::VqsrModel::unload()
{
    // Drops what was loaded or gathered for the run but keeps the settings and paths, from which
    // load can fill the reader and tranches again.
    window.clear();
    recalReader.reset();
    tranches.clear();
}

// ---------------------------------------------------------------- algo

const OptionDef* ApplyVarCal::options()
{
    return kOptions;
}

ApplyVarCal::ApplyVarCal(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;

    // Before parsing: the scanner permutes argv.
    commandLine_ = algoCommandLine(argc, argv);

    // Has to come before the option loop, since the vcf option checks the file's contigs against
    // these as soon as it is met.
    if (ctx.reference)
        ctx.reference->getContigs(contigs_, contigMap_);
    // Collects the single-model options by name; if one is repeated, the last value stays. They
    // become a model only after the loop, once it is known that no --vqsr_model was given.
    std::map<std::string, std::string> single;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == '?' || c == ':' || row < 0)
            throw InvalidArgument(name_ + ": unknown option");
        const char* value = parser.text();
        switch (row) {
        case OPT_VCF:
            vcfPath_ = value;
            // Checked as it is named, and the checked reader kept for the
            // walk: the check reads past every contig's end.
            inputReader_.reset();
            // Without a reference there is nothing to check against, so no reader is opened here;
            // the missing reference is reported after the loop.
            if (ctx.reference) {
                inputReader_ = std::make_unique<VCFCache>(vcfPath_, GenomeIndex::Param());
                if (!inputReader_->checkHeader(contigs_, contigMap_, true))
                    throw InvalidArgument(name_ + ": Contigs in vcf " + vcfPath_ +
                                          " are not compatible with reference");
            }
            break;
        case OPT_VAR_TYPE:
        case OPT_RECAL:
        case OPT_TRANCHES_FILE:
        case OPT_SENSITIVITY:
        case OPT_VQSLOD_CUTOFF:
            single[kOptions[row].name] = value;
            break;
        case OPT_VQSR_MODEL:
            addModel(value);
            break;
        case OPT_IGNORE_INPUT_FILTERS:
            // "." names no filter; an empty piece is kept as a name.
            forEachField(value, ",", LastField::Always, [&](std::string_view name) {
                if (name != ".")
                    ignoreFilters_.emplace(name);
            });
            break;
        default:
            throw InvalidArgument(name_ + ": unknown option");
        }
    }

    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    if (vcfPath_.empty())
        throw InvalidArgument(name_ + ": missing input vcf file");
    if (models_.empty()) {
        auto model = std::make_unique<VqsrModel>();
        model->name = name_;
        // emplace leaves a var_type given by the user alone and supplies SNP only when there is
        // none.
        single.emplace("var_type", "SNP");
        if (!model->parseParams(single))
            throw InvalidArgument(ERRMSG_FORMAT("%s: Failed to parse recal model\n", name_.c_str()));
        models_.push_back(std::move(model));
    } else if (!single.empty()) {
        throw InvalidArgument(ERRMSG_FORMAT(
            "%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] "
            "are exclusive\n",
            name_.c_str()));
    }
    outputPath_ = argv[optind];

    GenomeIndex::Param param;
    param.format = "vcf";
    param.exact = ctx.mode == MODE_SHARDED;
    // Only constructed here; init opens the file, after the models have loaded.
    writer_ = std::make_unique<ShardBlockWriter>(name_, param);

    // Every file the run reads, before any output is opened.
    if (ctx.files) {
        ctx.files->addInput(vcfPath_, "call set");
        for (const auto& m : models_) {
            ctx.files->addInput(m->recalPath, "recalibration file");
            ctx.files->addInput(m->tranchesPath, "tranches file");
        }
    }
    declareOutput(outputPath_);
}

void ApplyVarCal::addModel(const std::string& text)
{
    // The text is a comma-separated list of key=value pairs, for example
    // "var_type=SNP,recal=r.vcf,tranches_file=t.txt,sensitivity=99". It passes through the same
    // parseParams as the single options, but var_type has no default here and must be named.
    std::map<std::string, std::string> settings;
    parse_key_values(text, ",", "=", settings);
    auto model = std::make_unique<VqsrModel>();
    if (!model->parseParams(settings))
        throw InvalidArgument(ERRMSG_FORMAT("%s: Failed to parse recal model \"%s\"\n", name_.c_str(), text.c_str()));
    // A reference into the model's own params. It stays valid while the model lives, so it is used
    // only before the model is moved into models_ at the end.
    const std::string& type = model->params["var_type"];
    model->name = "vqsl_model_" + type;
    for (const auto& m : models_) {
        // Equal types are tested first to give the clearer message. The bitwise test below then
        // refuses types that merely overlap, so the models kept in models_ never share a type bit.
        if (m->varType == model->varType)
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: Duplicated vqsr model for var_type %s\n", name_.c_str(), type.c_str()));
        if (m->varType & model->varType)
            throw InvalidArgument(
                ERRMSG_FORMAT("%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                              name_.c_str(), type.c_str(), m->params["var_type"].c_str()));
    }
    models_.push_back(std::move(model));
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::init()
{
    if (ctx_->mode == MODE_HELP)
        return;
    // The reader was opened and checked with the options (a record beyond its
    // reference contig would lie outside every window).
    VASSERT(inputReader_);
    // Loading comes before the output is opened, so a bad tranches file or conflicting criteria
    // stop the run without touching the output path.
    for (const auto& m : models_)
        if (!m->load())
            throw InvalidArgument(ERRMSG_FORMAT("%s: Failed to load vqsr model\n", name_.c_str()));
    writer_->open(outputPath_);
    writer_->index()->setContigs(contigs_);
    IOHandle* out = writer_->out();
    writeHeader(out);
    // The one check for all header writes: writeHeader ignores the result of each write and relies
    // on the error staying on the handle.
    if (out->error())
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write vcf header to file %s, %s\n", name_.c_str(),
                                         outputPath_.c_str(), out->strerror()));
}

void ApplyVarCal::writeHeader(IOHandle* out)
{
    // The header is put together from three sources. Recalibration files and models fill the INFO
    // and FILTER maps first, so with emplace their definitions win over the input's for the same
    // ID. The input's other lines are copied in their own order as they are read, and the
    // collected FILTER and INFO lines follow them, then the column line.
    std::unique_ptr<IOHandle> input = openHeader(name_, vcfPath_);
    std::map<std::string, std::string> infoLines, filterLines;
    std::vector<std::string> commandLines;
    std::string line;
    for (const auto& m : models_) {
        std::unique_ptr<IOHandle> in = openHeader(name_, m->recalPath);
        // Stops at the column line, so the recalibration records are not read here.
        while (readHeaderLine(in.get(), line, name_, m->recalPath) && !startsWith(line, "#CHROM")) {
            if (startsWith(line, "##INFO"))
                infoLines.emplace(headerLineId(line), line);
            else if (startsWith(line, "##QuorvaneCommandLine"))
                commandLines.push_back(line);
        }
        checkStream(in.get(), name_);
    }

    // The models' FILTER definitions; the first definition of an ID stays.
    std::vector<const VqsrModel*> cutoffModels;
    // load has made sure that a model without a sensitivity has a cutoff, so the sign alone tells
    // the two kinds apart.
    for (const auto& m : models_)
        if (m->sensitivity < 0.0)
            cutoffModels.push_back(m.get());
    for (const auto& m : models_) {
        if (m->sensitivity >= 0.0) {
            const std::vector<Tranche>& t = m->tranches;
            // Each tranche but the last covers the scores from its own minimum up to the next
            // one's. With minimums -5, 0 and 3, the first gets -5 <= x < 0 and the second 0 <= x <
            // 3. The "+" filter below takes x < -5, and the last tranche gets no line because no
            // filter starts at its minimum.
            for (size_t i = 0; i + 1 < t.size(); ++i)
                filterLines.emplace(
                    t[i].name,
                    formatted("##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: "
                              "%f <= x < %f\">\n",
                              t[i].name.c_str(), recalModelName(t[i].model), t[i].minVQSLod, t[i + 1].minVQSLod));
            if (!t.empty())
                filterLines.emplace(
                    t[0].name + "+",
                    formatted("##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod "
                              "< %f\">\n",
                              t[0].name.c_str(), recalModelName(t[0].model), t[0].minVQSLod));
        } else if (m.get() == cutoffModels.front()) {
            // With several cutoff models the one line names each cutoff.
            std::string text;
            // All cutoff models share the ID LOW_VQSLOD, so the first of them writes the line for
            // the whole group. Cutoffs 2 and 1.5 give "VQSLOD < 2.000000 for ..., VQSLOD <
            // 1.500000 for ...", each with its model's type; a lone cutoff goes without the type.
            for (const VqsrModel* c : cutoffModels) {
                if (!text.empty())
                    text += ", ";
                text += formatted("VQSLOD < %f", c->vqslodCutoff);
                if (cutoffModels.size() > 1)
                    text += formatted(" for %s", recalModelName(c->varType));
            }
            filterLines.emplace("LOW_VQSLOD", "##FILTER=<ID=LOW_VQSLOD,Description=\"" + text + "\">\n");
        }
        // Repeated for each model without effect after the first, and it takes precedence over a
        // PASS line in the input.
        filterLines.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }

    std::string block;
    bool blockWritten = false, commandLineSeen = false, columns = false;
    auto put = [&](const std::string& text) { (void)out->write(text.data(), text.size()); };
    // Writes the command lines gathered from the recalibration files, then the one for this run,
    // stamped in UTC. blockWritten keeps the block from appearing twice.
    auto putBlock = [&] {
        for (const std::string& l : commandLines)
            put(l);
        char date[32];
        const time_t now = time(nullptr);
        struct tm tm;
        gmtime_r(&now, &tm);
        strftime(date, sizeof date, "%FT%TZ", &tm);
        // The command line is free text: quoted and escaped.
        put("##QuorvaneCommandLine." + name_ + "=<ID=" + name_ + ",Version=\"" + kVersion + "\",Date=\"" + date +
            "\",CommandLine=" + VCFHeader::quote(commandLine_) + ">\n");
        blockWritten = true;
    };
    while (readHeaderLine(input.get(), line, name_, vcfPath_)) {
        if (startsWith(line, "#CHROM")) {
            columns = true;
            break;
        }
        const bool isCommandLine = line.find("CommandLine.") != std::string::npos;
        // Places the block right after the input's first run of command lines: for the lines A,
        // XCommandLine.1, XCommandLine.2, B it goes out just before B. If the input has no such
        // lines, or nothing but the column line follows them, the block is written after the loop
        // instead.
        if (!isCommandLine && commandLineSeen && !blockWritten)
            putBlock();
        commandLineSeen |= isCommandLine;
        // Held back rather than copied, so that a definition already collected from a model or
        // recalibration file is not written a second time.
        if (startsWith(line, "##INFO"))
            infoLines.emplace(headerLineId(line), line);
        else if (startsWith(line, "##FILTER"))
            filterLines.emplace(headerLineId(line), line);
        else
            put(line);
    }
    checkStream(input.get(), name_);
    // Without its column line the output would be no VCF at all.
    if (!columns)
        throw RuntimeError(ERRMSG_FORMAT("%s: No #CHROM line in the header of %s\n", name_.c_str(), vcfPath_.c_str()));
    // The maps are ordered by ID, so these lines come out sorted by ID and not in the order they
    // were read.
    for (const auto& [id, l] : filterLines)
        put(l);
    for (const auto& [id, l] : infoLines)
        put(l);
    if (!blockWritten)
        putBlock();
    // line still holds the column line the loop stopped at, so it is not empty and back() is
    // valid. A file that ends right there may lack the newline, which is then added.
    put(line);
    if (line.back() != '\n')
        put("\n");
}

void ApplyVarCal::finish()
{
    if (ctx_->mode == MODE_HELP)
        return;
    // Readers and models go before the writer is closed. In help mode nothing was opened, hence
    // the early return above.
    inputReader_.reset();
    for (auto& m : models_)
        m->unload();
    models_.clear();
    if (writer_)
        writer_->close();
    writer_.reset();
}

void ApplyVarCal::collectStats(std::map<std::string, std::vector<std::string>>& info)
{
    if (ctx_->mode == MODE_HELP)
        return;
    // The size is taken from the file on disk, so it is the final one only after finish has closed
    // the writer.
    info["output file size"].push_back(std::to_string(getFileSize(outputPath_.c_str())));
}

std::string headerLineId(std::string_view line)
{
    // Finds the ID by splitting the part between "=<" and ">" at commas outside quotes. For
    // ##INFO=<ID=DP,Number=1,Description="a,ID=b"> the first field is ID=DP and the result is DP;
    // the ID= inside the description is never taken for a field. Lines without "=<" or without an
    // ID field give an empty string.
    const size_t open = line.find("=<");
    if (open == std::string_view::npos)
        return "";
    std::string_view rest = line.substr(open + 2);
    // The newline has to go first, or the closing bracket would not be the last character.
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == '>')
        rest.remove_suffix(1);
    bool quoted = false;
    size_t fieldStart = 0;
    // Runs one step past the last character so that the final field, which no comma ends, is
    // examined too.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size()) {
            // A quote after a backslash belongs to the text and does not open or close it.
            if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\'))
                quoted = !quoted;
            if (quoted || rest[i] != ',')
                continue;
        }
        const std::string_view field = rest.substr(fieldStart, i - fieldStart);
        if (startsWith(field, "ID="))
            return std::string(field.substr(3));
        fieldStart = i + 1;
    }
    return "";
}

REGISTER_ALGO(ApplyVarCal, "ApplyVarCal", "ApplyVarCal", kOptions);
