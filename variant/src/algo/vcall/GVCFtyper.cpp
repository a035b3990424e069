/*
 * Parses the options and input list of a joint genotyping run over many gVCFs, merges the inputs'
 * headers and chooses how the work is run. The constructor only collects and checks arguments; the
 * inputs are opened by mergeVCFHeaders, which init calls before the base class's init. That step
 * fills caches, columnMaps, ploidies and samples, which share merged sample numbers. With
 * io_threads of 1 or more, init also creates the streamer, and from then on createEngine, merge
 * and finish all branch on that one pointer.
 */
#include "algo/vcall/GVCFtyper.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Assert.h"
#include "base/Exception.h"
#include "algo/caller_option_rows.h"
#include "base/OptionParser.h"
#include "base/errmsg.h"
#include "base/timer.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"

namespace {

// The io_ values take any int: 0 or less leaves the streamer its default.
const OptionDef kOptions[] = {
    caller_options::kAnnotation,
    caller_options::kDbsnp,
    {"vcf", 1, 'v', "Input gVCF file"},
    caller_options::kCallConf,
    caller_options::kEmitConf,
    caller_options::kEmitMode,
    caller_options::kGenotypeModel,
    caller_options::kIndelHeterozygosity,
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)", OptionKind::Int, 0, INT_MAX,
     nullptr, ": invalid max_alt_alleles "},
    caller_options::kMerge,
    caller_options::kSnpHeterozygosity,
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {"io_threads", 1, 0, nullptr, OptionKind::Int},
    {"io_qdepth", 1, 0, nullptr, OptionKind::Int},
    {"io_winsize", 1, 0, nullptr, OptionKind::Int},
    {"io_minskip", 1, 0, nullptr, OptionKind::Int},
    {nullptr, 0, 0, nullptr},
};

// Row numbers of kOptions, compared with the row the parser reports, so the enumerators must stand
// in the same order as the table.
enum OptionRow {
    OPT_ANNOTATION,
    OPT_DBSNP,
    OPT_VCF,
    OPT_CALL_CONF,
    OPT_EMIT_CONF,
    OPT_EMIT_MODE,
    OPT_GENOTYPE_MODEL,
    OPT_INDEL_HET,
    OPT_MAX_ALT_ALLELES,
    OPT_MERGE,
    OPT_SNP_HET,
    OPT_SPLIT_BY_SAMPLE,
    OPT_UNIQUIFY_SAMPLES,
    OPT_IO_THREADS,
    OPT_IO_QDEPTH,
    OPT_IO_WINSIZE,
    OPT_IO_MINSKIP,
    OPT_COUNT,
};
// The extra one is the closing null row. This catches a row added on one side only, but not two
// rows swapped.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

// Inputs beyond which contig indexes are loaded on demand and progress is
// reported.
const size_t kManyInputs = 100;

// compare cuts its range at the end of text, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Field k (from 0) of text cut at sep; false when there are fewer.
bool nthField(std::string_view text, char sep, size_t k, std::string_view& out)
{
    // For "GT:AD:DP" and k = 1, from moves to 3 and the next separator is at 5, giving "AD". k = 3
    // runs out of separators and returns false. Empty text still has a field 0, which is empty.
    size_t from = 0;
    for (size_t i = 0; i < k; i++) {
        const size_t at = text.find(sep, from);
        if (at == std::string_view::npos)
            return false;
        from = at + 1;
    }
    const size_t at = text.find(sep, from);
    out = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    return true;
}

// format must hold exactly one %ld, which receives the peak memory in megabytes.
void progressLine(const char* format)
{
    fprintf(stderr, format, static_cast<long>(get_peak_rss() >> 20));
}

// Ploidy of each mapped column from a first record's GT; 2 where it tells
// nothing.
void firstRecordPloidies(const VCFCache::Event* record, const std::vector<int>& columnMap,
                         std::vector<int>& ploidies)
{
    // The highest merged sample number this input uses. It stays -1 when no column is used, and
    // then ploidies is left alone.
    int largest = -1;
    for (int m : columnMap)
        largest = std::max(largest, m);
    if (largest < 0)
        return;
    // Grows only, so values set by earlier inputs remain. It comes before the record checks so
    // that an input without a record still has its samples counted, at 2.
    if (ploidies.size() < static_cast<size_t>(largest) + 1)
        ploidies.resize(static_cast<size_t>(largest) + 1, 2);
    typedef VCFCache::Event E;
    if (!record || !record->has(E::SAMPLE))
        return;
    // k: the place of GT among the FORMAT keys.
    size_t k = 0;
    std::string_view format = record->column(E::FORMAT);
    // Without a GT key the loop ends with k one past the last key, so the lookup below fails and
    // the defaults stay.
    for (std::string_view key; nthField(format, ':', k, key); k++)
        if (key == "GT")
            break;
    std::string_view key;
    if (!nthField(format, ':', k, key))
        return;
    std::string_view columns = record->column(E::SAMPLE);
    for (size_t j = 0; j < columnMap.size(); j++) {
        std::string_view column, gt;
        if (!nthField(columns, '\t', j, column))
            break;
        // Column j of the input belongs to merged sample m; a negative m marks a column that is
        // not used.
        const int m = columnMap[j];
        // A cut-short column has no GT: its ploidy stays.
        if (m >= 0 && nthField(column, ':', k, gt))
            ploidies[static_cast<size_t>(m)] = GVCFtyper::genotypePloidy(gt);
    }
}

} // namespace

// Separators plus one: "0/1" gives 2, "0|1|1" gives 3, and "0" or an empty value gives 1.
int GVCFtyper::genotypePloidy(std::string_view gt)
{
    int n = 1;
    for (char c : gt)
        n += c == '/' || c == '|';
    return n;
}

// ---------------------------------------------------------------- construction

GVCFtyper::GVCFtyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    addCommandLine(argc, argv);
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Help returns before any parsing, so neither inputs nor a reference have to be given for it.
    if (ctx.mode == MODE_HELP) {
        addMode(MODE_HELP);
        const char* n = name_.c_str();
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n",
                n, n);
        fprintf(stderr, "Or,\n");
        fprintf(stderr,
                "  driver -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                n);
        parser.printUsage(stderr, "Options for %s:\n", n);
        return;
    }
    parseOptions(parser, argc, argv);
}

GVCFtyper::~GVCFtyper()
{
    // The streamer goes first because its destructor hands its readers back to this object, whose
    // caches are deleted next. Entries of inputs that were never opened are null, which delete
    // ignores.
    delete streamer;
    for (VCFCache* c : caches)
        delete c;
}

void GVCFtyper::parseOptions(OptionParser& parser, int argc, char** argv)
{
    CallerOptions common;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + ": " + message); };
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // A short option is returned as its letter and has to be turned into its row by hand; 0
        // means a long option, whose row is already set.
        if (c == 'd')
            row = OPT_DBSNP;
        else if (c == 'v')
            row = OPT_VCF;
        else if (c != 0)
            throw fail("unknown option");
        // Options shared with other callers are taken here, which is why their rows have no case
        // in the switch.
        if (takeCallerOption(parser, common))
            continue;
        switch (row) {
        case OPT_VCF:
            inputFiles.push_back(optarg);
            break;
        case OPT_MAX_ALT_ALLELES:
            maxAltAlleles = parser.intValue();
            break;
        case OPT_SPLIT_BY_SAMPLE:
            loadSplitConfig(optarg);
            break;
        case OPT_UNIQUIFY_SAMPLES:
            uniquifySamples = true;
            break;
        case OPT_IO_THREADS:
            ioThreads = parser.intValue();
            break;
        case OPT_IO_QDEPTH:
            ioQdepth = parser.intValue();
            break;
        case OPT_IO_WINSIZE:
            ioWinsize = parser.intValue();
            break;
        case OPT_IO_MINSKIP:
            ioMinskip = parser.intValue();
            break;
        default:
            throw fail("unknown option");
        }
    }
    annotationList = common.annotations;

    // The arguments after the output are inputs, or partial files to merge.
    takeOutputArgument(argc, argv, true);
    if (common.merge) {
        bindMergeArguments(argc, argv);
        return;
    }
    // Files given with -v come first, then the positional ones. This order is the input numbering
    // used by caches and columnMaps.
    for (int i = optind + 1; i < argc; i++)
        inputFiles.push_back(argv[i]);
    // "-" stands for the list on standard input only as the last input; the paths read replace it
    // and follow those already given.
    if (!inputFiles.empty() && inputFiles.back() == "-") {
        inputFiles.pop_back();
        readInputList();
    }
    if (inputFiles.empty())
        throw fail("missing input vcf files");

    // Counts each path once. A repeated file only draws a warning and stays in inputFiles, but it
    // is registered with addInputFile a single time.
    std::map<std::string, int> seen;
    for (const std::string& p : inputFiles)
        seen[p]++;
    for (const auto& [path, count] : seen)
        if (count > 1)
            fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name_.c_str(), path.c_str());

    if (ioThreads >= 1 && !splitGroups.empty())
        throw fail("option --split_by_sample and --io_threads are mutually exclusive");
    if (!ctx_->reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));

    // Known before any algo opens an output, so the driver refuses a clash.
    for (const auto& [path, count] : seen)
        addInputFile(path, "input gvcf");
    if (!dbsnpPath.empty())
        addInputFile(dbsnpPath, "dbSNP file");
}

// Standard input, one path a line: whole lines of any length, empty ones
// skipped, line ends ("\n", "\r\n") removed.
void GVCFtyper::readInputList()
{
    std::string line;
    char buf[4096];
    for (;;) {
        // line is kept from one block to the next, so a path cut by the 4096-byte boundary is
        // joined again.
        const size_t n = fread(buf, 1, sizeof buf, stdin);
        for (size_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                inputFiles.push_back(line);
            line.clear();
        }
        // A short read means end of input or an error; ferror below tells them apart before an
        // unfinished last line is accepted as a path.
        if (n < sizeof buf)
            break;
    }
    if (ferror(stdin))
        throw InvalidArgument(name_ + ": failed to read the input list from standard input");
    // The last line may lack its "\n" and so never reached the branch above.
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!line.empty())
        inputFiles.push_back(line);
}

// ---------------------------------------------------------------- inputs

void GVCFtyper::loadInputHeaders(const std::vector<std::string>& inputs, size_t first, size_t last,
                                 const GenomeIndex::Param& param, std::vector<VCFCache*>& caches,
                                 VCFHeader& header, std::vector<std::vector<int>>& columnMaps,
                                 std::vector<int>& ploidies, const std::vector<Contig>& contigs,
                                 const std::map<std::string, int>& contigMap)
{
    std::vector<char> buffer;
    // Parallel jobs run this on separate ranges. Each writes only the caches and columnMaps
    // elements of its own inputs, and is given a header and ploidies of its own.
    for (size_t i = first; i < last; i++) {
        const std::string& path = inputs[i];
        // Stored before the checks below, so that the reader is still owned by the list, and freed
        // with it, when one of them throws.
        caches[i] = new VCFCache(path, param);
        VCFHeader h;
        const VCFCache::Event* record = caches[i]->readFirstRecord(h, buffer);
        if (!caches[i]->checkContigs(h, contigs, contigMap, true))
            throw InvalidArgument("contigs in vcf " + path + " are not compatible with the reference");
        // An input counts as a gVCF when it has a GVCFBlock meta line, an ALT definition of
        // NON_REF and an INFO definition of END. cursor is the search position and starts again at
        // 0 for each of the three searches.
        unsigned cursor = 0;
        bool block = false;
        for (const char* m; !block && (m = h.getMeta(nullptr, cursor));)
            block = strncmp(m, "GVCFBlock", 9) == 0;
        cursor = 0;
        const bool nonRef = h.findDefinition("ALT", "NON_REF", cursor) != nullptr;
        cursor = 0;
        const bool end = h.findDefinition("INFO", "END", cursor) != nullptr;
        if (!block || !nonRef || !end)
            throw InvalidArgument("Input file " + path + " is not a gvcf file");
        if (!header.merge(h, columnMaps[i]))
            throw InvalidArgument("Incompatible input file " + path);
        // Has to follow the header merge, which fills the column map used here, and to come before
        // the next input reuses buffer.
        firstRecordPloidies(record, columnMaps[i], ploidies);
    }
}

void GVCFtyper::mergeVCFHeaders()
{
    std::vector<Contig> contigs;
    std::map<std::string, int> contigMap;
    ctx_->reference->getContigs(contigs, contigMap);

    const size_t n = inputFiles.size();
    GenomeIndex::Param param;
    param.coarse = true;
    param.lazy = n > kManyInputs;
    const bool progress = n > kManyInputs;
    if (progress)
        progressLine("Preparing input files (mem %ldMB)\n");

    // Both lists get their full size before any job starts, so no job's write can move the
    // elements of another.
    columnMaps.assign(n, std::vector<int>());
    caches.assign(n, nullptr);
    thread_coop* pool = ctx_->pool;
    const size_t T = pool ? pool->numThreads() : 0;
    if (T >= 1) {
        // Contiguous ranges, the first ones one input longer.
        const size_t w = (n + T - 1) / T;
        // With 10 inputs and 4 threads, w is 3 and longer is 10 - 4 * 2 = 2, so the ranges hold 3,
        // 3, 2 and 2 inputs. With 3 inputs they hold 1, 1, 1 and 0.
        const size_t longer = n - T * (w - 1);
        std::vector<VCFHeader> jobHeaders(T, header);
        std::vector<std::vector<int>> jobPloidies(T);
        std::vector<size_t> bounds(T + 1, 0);
        for (size_t j = 0; j < T; j++)
            bounds[j + 1] = bounds[j] + (j < longer ? w : w - 1);
        std::vector<std::future<void>> futures;
        for (size_t j = 0; j < T; j++) {
            // j is captured by value because the loop goes on changing it; the rest is captured by
            // reference and has to stay in place until the wait below.
            futures.push_back(pool->submit([&, j] {
                loadInputHeaders(inputFiles, bounds[j], bounds[j + 1], param, caches, jobHeaders[j], columnMaps,
                                 jobPloidies[j], contigs, contigMap);
            }));
        }
        // The lowest-numbered failed job's error, once every job has ended.
        pool->wait(futures);
        if (progress)
            progressLine("Merging input headers (mem %ldMB)\n");
        for (size_t j = 0; j < T; j++) {
            std::vector<int> newIndex;
            // Headers are merged in job order, hence in input order. newIndex maps a job's sample
            // number to the final one.
            if (!header.merge(jobHeaders[j], newIndex)) {
                // The conflict is known only for the whole range, so its first input is named; an
                // empty range at the end has none.
                const std::string first = bounds[j] < n ? inputFiles[bounds[j]] : std::string();
                throw InvalidArgument(name_ + ": Incompatible input file " + first);
            }
            // The maps still hold numbers local to the job. If newIndex[0] is 5, an entry 0
            // becomes 5, while -1 stays.
            for (size_t i = bounds[j]; i < bounds[j + 1]; i++)
                for (int& k : columnMaps[i])
                    if (k >= 0)
                        k = newIndex[static_cast<size_t>(k)];
            for (size_t k = 0; k < newIndex.size(); k++) {
                const size_t m = static_cast<size_t>(newIndex[k]);
                if (ploidies.size() < m + 1)
                    ploidies.resize(m + 1, 2);
                ploidies[m] = k < jobPloidies[j].size() ? jobPloidies[j][k] : 2;
            }
        }
    } else {
        loadInputHeaders(inputFiles, 0, n, param, caches, header, columnMaps, ploidies, contigs, contigMap);
        if (progress)
            progressLine("Merging input headers (mem %ldMB)\n");
    }
    // Samples for which no ploidy was found count as diploid.
    ploidies.resize(header.samples.size(), 2);
    VASSERT(header.samples.size() == ploidies.size());
    if (progress)
        progressLine("Input files ready (mem %ldMB)\n");

    std::map<std::string, int> occurrences;
    for (const std::string& s : header.samples)
        occurrences[s]++;
    // Fewer distinct names than samples means a repeated name: A, B, A gives 2 against 3.
    if (occurrences.size() < header.samples.size()) {
        if (!uniquifySamples) {
            // Every column with a repeated name is printed together with its file before the
            // error, so one run shows all the clashes.
            for (size_t i = 0; i < n; i++)
                for (int m : columnMaps[i])
                    if (m >= 0 && occurrences[header.samples[static_cast<size_t>(m)]] > 1)
                        fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name_.c_str(),
                                header.samples[static_cast<size_t>(m)].c_str(), inputFiles[i].c_str());
            throw InvalidArgument(name_ + ": Duplicate sample names");
        }
        header.uniquifySamples();
    }
    samples.swap(header.samples);
    header.samples.clear();
    // Samples are already in merged order, so both index tables are the identity.
    sampleInputIndex.resize(samples.size());
    inputSampleColumn.resize(samples.size());
    for (size_t s = 0; s < samples.size(); s++)
        sampleInputIndex[s] = inputSampleColumn[s] = static_cast<int>(s);

    // Definitions that belong to the gVCF inputs leave the output header here. END must go before
    // the INFO definitions are turned into annotations below, or it would become one of them.
    header.metaLines.erase(std::remove_if(header.metaLines.begin(), header.metaLines.end(),
                                          [](const std::string& m) { return startsWith(m, "GVCFBlock"); }),
                           header.metaLines.end());
    header.removeDefinition("ALT", "NON_REF");
    header.removeDefinition("FILTER", "LowQual");
    header.removeInfo("END");

    infoAnnotations.clear();
    formatAnnotations.clear();
    for (const char* a : {"AC", "AF", "AN"})
        addInfoAnnotation(a);
    for (const VCFHeader::Definition& d : header.definitions["INFO"])
        addInfoAnnotation(d.id);
    for (const VCFHeader::Definition& d : header.definitions["FORMAT"])
        addFormatAnnotation(d.id);
    // Applied last, on top of the annotations collected from the merged header.
    if (!annotationList.empty())
        setAnnotations(annotationList);
}

// ---------------------------------------------------------------- run

void GVCFtyper::init()
{
    if (ctx_->mode != MODE_NON_TRAVERSAL && ctx_->mode != MODE_HELP)
        mergeVCFHeaders();
    VariantCallAlgo::init();
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    // Collected after the base init, so INFO definitions it adds to the header are included.
    for (const VCFHeader::Definition& d : header.definitions["INFO"])
        declaredInfo.insert(d.id);
    // Must exist before the first engine is created, since createEngine and merge choose their
    // path by this pointer.
    if (ioThreads >= 1)
        streamer = new Streamer(*ctx_, *this);
}

void GVCFtyper::finish()
{
    if (streamer) {
        // close writes the windows still pending, and the destructor then returns the writer and
        // readers to this object, so both come before the base finish. The null keeps the
        // destructor from deleting the streamer again.
        streamer->close();
        delete streamer;
        streamer = nullptr;
    }
    VariantCallAlgo::finish();
}

void GVCFtyper::merge(const ShardRecord* shard, Algo::Result* result)
{
    if (!streamer) {
        VariantCallAlgo::merge(shard, result);
        return;
    }
    if (!result)
        return;
    // While streaming, the result is owned and freed here. It carries only window boundaries; the
    // genotyping of those windows happens in the streamer.
    std::unique_ptr<Algo::Result> owned(result);
    if (auto* r = dynamic_cast<StreamResult*>(result))
        streamer->submit(*shard, r->steps);
}

Algo::Engine* GVCFtyper::createEngine(AlgoContext& ctx)
{
    // A StreamEngine yields the StreamResult that merge looks for, while a ShardEngine's result
    // goes to the base merge.
    if (streamer)
        return new StreamEngine(ctx, *this, *streamer);
    return new ShardEngine(ctx, *this);
}

REGISTER_ALGO(GVCFtyper, "GVCFtyper", "", kOptions);
