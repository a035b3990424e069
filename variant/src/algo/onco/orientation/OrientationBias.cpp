// OrientationBias: options, inputs and outputs, the in-order merge of shard
// counts and the finish that fits the model and writes the prior table.

#include "algo/onco/orientation/OrientationBias.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "algo/ReadFilterChain.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/onco/orientation/trinucleotide_contexts.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/OptionParser.h"
#include "base/describe_range.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/BamHeader.h"
#include "readdata/OutputFile.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output_orientation_prior.tsv\n\n";

// The depth bins hold 16-bit depths in the table files' readers.
constexpr int kMaxDepthLimit = 32767;

// These values index kOptions and are what parseOptions switches on, so both lists must keep the
// same order. OPT_COUNT is the number of real options, without the terminating row.
enum OptionRow {
    OPT_MIN_BASE_QUAL,
    OPT_MIN_MAP_QUAL,
    OPT_MIN_MEDIAN_MAP_QUAL,
    OPT_MAX_DEPTH,
    OPT_TUMOR_SAMPLE,
    OPT_MAX_INDEL_RATIO,
    OPT_F1R2_STATS,
    OPT_TRIM_ITR_ERRORS,
    OPT_READ_FLAG_MASK,
    OPT_COUNT,
};

// The bounds travel as doubles, which hold every 32-bit int exactly, so the refusal in
// parseOptions can cast them back for its message.
constexpr OptionDef intRow(const char* name, const char* help, int lo, int hi)
{
    return OptionDef{name, 1, 0, help, OptionKind::Int, static_cast<double>(lo), static_cast<double>(hi),
                     nullptr, nullptr, true};
}

// The row with a null name ends the table.
const OptionDef kOptions[] = {
    intRow("min_base_qual", "Minimum base quality (default: 20)", 0, 255),
    intRow("min_map_qual", nullptr, 0, 255),
    intRow("min_median_map_qual", "Minimum median mapping quality for model training (default: 50)", 0, 255),
    intRow("max_depth", "Depth larger than this value will be under the same group (default: 200)", 1,
           kMaxDepthLimit),
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_indel_ratio", 2, 0, nullptr, OptionKind::Real},
    {"f1r2_stats", 1, 0, nullptr},
    intRow("trim_itr_errors", nullptr, 0, 1),
    {"read_flag_mask", 2, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// The extra one is the terminating row. This catches a missing row but not two swapped ones, which
// would still compile and store each value in the other's member.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

const Logger& logger()
{
    static const Logger log("OrientationBias");
    return log;
}

// The message takes its reason from errno, so call this straight after the failed open, before
// another library call can change it.
[[noreturn]] void cannotOpen(const std::string& algo, const std::string& path)
{
    throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
}

// Standard output is flushed, not closed.
void closeOrThrow(FILE* f, const std::string& path)
{
    // The error flag has to be read first, because the stream no longer exists after fclose. An
    // earlier write may have failed even if the close itself succeeds.
    const bool failed = std::ferror(f) != 0;
    // The flush or close stands on the left of the || so that it runs even when an earlier write
    // has already failed.
    if ((f == stdout ? std::fflush(f) : std::fclose(f)) != 0 || failed)
        throw RuntimeError(ERRMSG_FORMAT("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}

// Splits a line at tabs or runs of blanks; an empty field (two tabs, or a
// tab and a blank) ends it.
std::vector<std::string> altTableFields(const std::string& text)
{
    // Trimming both ends also drops a carriage return, and it keeps a leading tab from producing
    // an empty first field.
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const size_t e = text.find_last_not_of(" \t\r\n");
    const std::string line = text.substr(b, e - b + 1);
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = i;
        while (j < line.size() && line[j] != '\t' && line[j] != ' ')
            ++j;
        // For "ACG\t\t12" the first field ends at index 3 and i becomes 4, which is again a tab; j
        // stays at 4 and the result is just "ACG". readAltTable then skips such a line for having
        // too few fields.
        if (j == i)
            break;
        fields.push_back(line.substr(i, j - i));
        if (j == line.size())
            break;
        if (line[j] == '\t') {
            i = j + 1;
        } else {
            while (j < line.size() && line[j] == ' ')
                ++j;
            i = j;
        }
    }
    return fields;
}

// Text that does not start with a number gives 0, not an error.
int fieldInt(const std::string& text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

} // namespace

REGISTER_ALGO(OrientationBias, "OrientationBias", "OrientationBias", kOptions);

// When printHelp returns true, construction stops here with binning_ null and no output declared.
// init has its own exit for MODE_HELP, ahead of its first use of binning_.
OrientationBias::OrientationBias(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    {
        OptionParser help;
        help.setOwner(name_);
        help.addOptions(kOptions);
        if (printHelp(help, kUsage))
            return;
    }
    parseOptions(argc, argv);
    // This must follow parseOptions, which settles maxDepth. Engines size their counters by the
    // same maxDepth, so a bin from this object fits them.
    binning_ = std::make_unique<DepthBinning>(maxDepth);

    // The option loop leaves optind at the first argument that is not an option; exactly one such
    // argument, the output path, is accepted.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    output_ = argv[optind];
    if (output_.empty())
        throw InvalidArgument(name_ + ": missing output file");
    requireReferenceAndReads();

    if (tumorSample.empty())
        throw InvalidArgument(name_ + ": Missing tumor sample name");
    // Entries without a name are skipped, and if a name occurs twice the later index wins.
    // countRead compares this index with the sample index of each read's group.
    const BamHeader* h = ctx.reads->header();
    for (size_t i = 0; i < h->samples.size(); ++i)
        if (h->samples[i] && tumorSample == h->samples[i])
            tumorSampleIndex = static_cast<int>(i);
    if (tumorSampleIndex < 0)
        throw InvalidArgument(name_ + ": sample name not found: " + tumorSample + ".");

    // Without a stats prefix the three statistics paths stay empty, and init puts the alt table in
    // a temporary file instead.
    declareOutput(output_);
    if (!statsPrefix_.empty()) {
        refHistogramPath_ = statsPrefix_ + ".ref_histogram";
        altHistogramPath_ = statsPrefix_ + ".alt_histogram";
        altTablePath_ = statsPrefix_ + ".alt_table";
        declareOutput(refHistogramPath_);
        declareOutput(altHistogramPath_);
        declareOutput(altTablePath_);
    }
}

OrientationBias::~OrientationBias()
{
    // closeAltTable sets the pointer to null, so a stream that finish has already closed is not
    // closed again here.
    if (altTable_)
        std::fclose(altTable_);
    // A run that fails before finish leaves no alt table behind.
    if (statsPrefix_.empty() && !altTableWritePath_.empty() && isTempFile(altTableWritePath_))
        removeTempFile(altTableWritePath_);
}

void OrientationBias::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // Both paths throw, so a refused value ends parsing before it can reach a member. A value that
    // is not malformed is reported with the range of its row.
    const OptionRefusal refusal = [this](const OptionDef& row, const char* value, OptionRefused why) {
        if (why == OptionRefused::Malformed)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Invalid %s value %s.\n", name_.c_str(), row.name, value));
        const std::string range = describeRange(static_cast<int32_t>(row.min), static_cast<int32_t>(row.max));
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: %s value %s is %s.\n", name_.c_str(), row.name, value, range.c_str()));
    };
    std::string flagText;
    bool flagGiven = false;
    int row = -1;
    int c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, refusal)) != -1) {
        if (c != 0) {
            const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            throw InvalidArgument(name_ + ": unknown option " + word);
        }
        const OptionDef& def = parser.row();
        // An optional argument is taken only from the --name=VALUE form. With "--max_indel_ratio
        // 0.05" the text is null and 0.05 would be left as a positional argument, so the option is
        // refused here.
        if (def.has_arg == 2 && !parser.text())
            throw InvalidArgument(name_ + ": option --" + def.name + " needs a value (--" + def.name +
                                  "=VALUE)");
        switch (row) {
        case OPT_MIN_BASE_QUAL: minBaseQual = parser.intValue(); break;
        case OPT_MIN_MAP_QUAL: minMapQual = parser.intValue(); break;
        case OPT_MIN_MEDIAN_MAP_QUAL: minMedianMapQual = parser.intValue(); break;
        case OPT_MAX_DEPTH: maxDepth = parser.intValue(); break;
        case OPT_TUMOR_SAMPLE: tumorSample = parser.text(); break;
        case OPT_MAX_INDEL_RATIO: maxIndelRatio = static_cast<float>(parser.realValue()); break;
        case OPT_F1R2_STATS: statsPrefix_ = parser.text(); break;
        case OPT_TRIM_ITR_ERRORS: trimItrErrors = parser.intValue(); break;
        case OPT_READ_FLAG_MASK:
            flagText = parser.text();
            flagGiven = true;
            break;
        // An option whose row is none of this table's changes nothing here.
        default: break;
        }
    }
    // The mask is built once, after the loop, so of several --read_flag_mask options the last one
    // counts, and it starts from the default mask. Without the option the default stays as it is.
    if (flagGiven)
        readFlagMask = parseReadFlagMask(readFlagMask, flagText.c_str(), kFixedReadFlagBits);
}

void OrientationBias::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;

    // Each engine clones this chain in its constructor, so all filters have to be added before
    // createEngine is called.
    chain_ = std::make_unique<ReadFilterChain>(&name_, ctx_, static_cast<int>(readFlagMask));
    char text[64];
    std::snprintf(text, sizeof text, "min_map_qual=%d", minMapQual);
    if (!chain_->add("MapQualFilter", text))
        throw RuntimeError(name_ + ": failed to instantiate the \"MapQualFilter\" read filter\n");
    std::snprintf(text, sizeof text, "min_read_len=%d", 30);
    if (!chain_->add("ReadLengthFilter", text))
        throw RuntimeError(name_ + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
    if (trimItrErrors != 0) {
        std::snprintf(text, sizeof text, "min_palindrome_size=%d", 5);
        if (!chain_->add("ClipPalindromeReadTransform", text))
            throw RuntimeError(name_ + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
    }

    refSet_ = std::make_unique<HistogramSet>(allContexts(), *binning_);
    altSet_ = std::make_unique<HistogramSet>(allArtifactNames(), *binning_);
    // The position in these vectors is the index that engines put into BinCount::name, so they
    // must follow the order of allContexts and allArtifactNames. The pointers lead into map
    // entries and hold only while those entries are not erased.
    for (const std::string& c : allContexts())
        refByIndex_.push_back(refSet_->find(c));
    for (const std::string& n : allArtifactNames())
        altByIndex_.push_back(altSet_->find(n));

    if (!statsPrefix_.empty()) {
        altTableOutput_ = std::make_unique<OutputFile>(altTablePath_, name_);
        altTableWritePath_ = altTableOutput_->writePath();
        altTable_ = altTableOutput_->openFile();
        if (!altTable_)
            cannotOpen(name_, altTablePath_);
    } else {
        // No stats were asked for, but finish still needs the records, so they go through a
        // temporary file that is removed once read.
        altTableWritePath_ = tempfile(ctx_->tmpdir, output_ + ".alt_table", 10);
        altTable_ = std::fopen(altTableWritePath_.c_str(), "w");
        if (!altTable_)
            cannotOpen(name_, altTableWritePath_);
    }
    // readAltTable relies on this layout: it skips lines starting with '#', then takes the next
    // line as column names.
    std::fprintf(altTable_, "#<METADATA>SAMPLE=%s\n", tumorSample.c_str());
    std::fputs("context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n", altTable_);
}

// The engine keeps a reference to this object and reads its options and binning while counting, so
// this object must outlive it.
Algo::Engine* OrientationBias::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

size_t OrientationBias::Result::size() const
{
    return (refCounts.size() + altCounts.size()) * sizeof(BinCount) + altRecords.size() * sizeof(SiteCounts);
}

void OrientationBias::merge(const ShardRecord*, Algo::Result* result)
{
    // Ownership is taken before the checks, so the result is also freed on the early return.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r || !altTable_)
        return;
    // A bin is below the binning's bin count because engines get it from the same binning. The
    // 32-bit shard counts are summed in 64 bits.
    auto add = [](const std::vector<Result::BinCount>& counts, const std::vector<DepthHistogram*>& to) {
        for (const Result::BinCount& c : counts) {
            DepthHistogram* h = to[c.name];
            h->counts[c.bin] += c.count;
            h->total += c.count;
        }
    };
    add(r->refCounts, refByIndex_);
    add(r->altCounts, altByIndex_);
    // The depth column is the reference count plus the count of the chosen alternate, so other
    // bases drop out. Counts of A 10, C 3 and G 1 at a reference A are written as depth 13,
    // although the site's own depth is 14, and 13 is what readAltTable gives the model.
    for (const SiteCounts& s : r->altRecords)
        std::fprintf(altTable_, "%s\t%d\t%d\t%d\t%d\t%d\t%c\n", s.context.c_str(), s.refCount, s.altCount,
                     s.refF1r2, s.altF1r2, s.refCount + s.altCount, s.alt);
}

void OrientationBias::closeAltTable()
{
    FILE* f = altTable_;
    // Cleared before the close, which may throw; otherwise the destructor would close the same
    // stream a second time.
    altTable_ = nullptr;
    closeOrThrow(f, altTableWritePath_);
}

AltSites OrientationBias::readAltTable(const std::string& path) const
{
    AltSites sites;
    // Each canonical context gets an entry, possibly empty, so one without alternate sites is
    // still present in the result.
    for (const std::string& c : canonicalContexts())
        sites[c];
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    if (!f)
        cannotOpen(name_, path);
    std::string line;
    bool header = false;
    for (;;) {
        line.clear();
        int ch;
        while ((ch = std::fgetc(f.get())) != EOF && ch != '\n')
            line.push_back(static_cast<char>(ch));
        // A last line without a newline is still processed; the next pass then meets the end with
        // nothing read and stops.
        if (ch == EOF && line.empty())
            break;
        if (!line.empty() && line[0] == '#')
            continue;
        if (!header) {
            header = true;
            continue;
        }
        const std::vector<std::string> fields = altTableFields(line);
        if (fields.size() < 7)
            continue;
        SiteCounts s;
        s.context = fields[0].substr(0, 3);
        s.refCount = fieldInt(fields[1]);
        s.altCount = fieldInt(fields[2]);
        s.refF1r2 = fieldInt(fields[3]);
        s.altF1r2 = fieldInt(fields[4]);
        s.depth = fieldInt(fields[5]);
        s.alt = fields[6][0];
        // This drops contexts the table does not know, such as one with an N, before canonicalize
        // and the insertion below could add a key for them.
        if (!contextToCanonical().count(s.context))
            continue;
        s.canonicalize();
        sites[s.context].push_back(s);
    }
    // fgetc returns EOF for a read error too, so without this check a truncated read would pass
    // for a complete table.
    if (std::ferror(f.get()))
        throw RuntimeError(name_ + ": failed to read " + path + ": " + strerror(errno));
    return sites;
}

void OrientationBias::writeHistogram(const HistogramSet& set, const std::string& path) const
{
    OutputFile out(path, name_);
    FILE* f = out.openFile();
    if (!f)
        cannotOpen(name_, path);
    std::fprintf(f, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n", tumorSample.c_str());
    std::fputs("## HISTOGRAM    java.lang.Integer\n", f);
    set.writeTable(f);
    // The commit comes only after a successful close, so a failed write throws while the output is
    // still uncommitted.
    closeOrThrow(f, path);
    out.commit();
}

void OrientationBias::writeOrientationPriorTable(const OrientationBiasModel& model, const std::string& path) const
{
    OutputFile out(path, name_);
    FILE* f = out.openFile();
    if (!f)
        cannotOpen(name_, path);
    std::fprintf(f, "#<METADATA>SAMPLE=%s\n", tumorSample.c_str());
    std::fputs("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
               "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n",
               f);
    // The other strand's row swaps the orientations and complements the
    // alternate bases: f1r2 of A C G T is f2r1 of T G C A.
    static const int kSwapped[kOrientationStates] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11};
    // The model holds canonical contexts only, yet each context gets a row; two contexts of
    // opposite strands share one set of priors and the same example counts.
    for (const std::string& w : allContexts()) {
        std::fprintf(f, "%s\t%s", w.c_str(), reverseComplement(w).c_str());
        const std::string& c = contextToCanonical().at(w);
        const StateValues& p = model.priors.at(c);
        // On the canonical strand the columns are the states in order. On the other, column 0
        // (f1r2_a) takes state 7 (f2r1_t) and column 4 (f2r1_a) takes state 3 (f1r2_t), while
        // states 8 to 11 do not depend on the strand and stay in place.
        for (int s = 0; s < kOrientationStates; ++s)
            std::fprintf(f, "\t%g", p[c == w ? s : kSwapped[s]]);
        // A context without examples may be absent from the map and then counts as 0.
        auto count = [](const std::map<std::string, int64_t>& m, const std::string& key) {
            auto it = m.find(key);
            return it == m.end() ? int64_t{0} : it->second;
        };
        std::fprintf(f, "\t%lld\t%lld\n", static_cast<long long>(count(model.numExamples, c)),
                     static_cast<long long>(count(model.numAltExamples, c)));
    }
    closeOrThrow(f, path);
    out.commit();
}

void OrientationBias::finish()
{
    // The stream is null if init returned early for help or if finish has already run.
    if (!altTable_)
        return;
    // Closing flushes the buffered lines; the read below would otherwise miss the last of them.
    closeAltTable();
    const AltSites altSites = readAltTable(altTableWritePath_);
    // The histograms are written before foldStrands, which drops the partner names, so the files
    // keep a column for each strand.
    if (!statsPrefix_.empty()) {
        writeHistogram(*refSet_, refHistogramPath_);
        writeHistogram(*altSet_, altHistogramPath_);
    } else {
        removeTempFile(altTableWritePath_);
    }
    // readAltTable has already moved its records to the canonical strand; folding brings both
    // histogram sets to the same names before the model combines them.
    refSet_->foldStrands(canonicalContexts(), [](const std::string& c) { return reverseComplement(c); });
    altSet_->foldStrands(canonicalArtifactNames(), partnerArtifactName);
    // Folding erased map entries, so some of these pointers no longer lead anywhere.
    refByIndex_.clear();
    altByIndex_.clear();

    OrientationBiasModel model;
    model.init();
    // learn returns the contexts that did not converge. They only cause a warning, and their
    // priors are written like the others.
    for (const std::string& c : model.learn(*refSet_, *altSet_, altSites, ctx_->pool)) {
        const std::string message = "Reference context " + c + " failed to converge in " +
                                    std::to_string(model.maxIterations) + " iterations; its last priors are kept.";
        logger().log(Logger::WARN, message.c_str());
    }
    writeOrientationPriorTable(model, output_);
    // Committed last, so a failure while fitting or writing the priors leaves the alt table
    // uncommitted.
    if (altTableOutput_)
        altTableOutput_->commit();
}
