#include "algo/demo/Dedup.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/BamHeader.h"
#include "readdata/GenomeIndex.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadNameFilter.h"
#include "readdata/VCFCache.h"
#include "readdata/bam_record.h"

namespace {

const OptionDef kOptions[] = {
    kBamCompressionOption,
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr, OptionKind::Int},
    {"fun", 1, 0, nullptr, OptionKind::Word, 0, 0, "score_info|dedup|fixmate", ": unknown function "},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    // 0 or less counts no optical duplicates.
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)", OptionKind::Int},
    {"pair_start_dist_thr", 1, 0, nullptr, OptionKind::Int, 0},
    // Below 1: the default. readbehind defaults to twice readahead.
    {"readahead", 1, 0, nullptr, OptionKind::Int, INT32_MIN, INT32_MAX / 2},
    {"readbehind", 1, 0, nullptr, OptionKind::Int},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {"score_info_reduce", 1, 0, nullptr, OptionKind::Int},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

enum OptionRow {
    OPT_BAM_COMPRESSION,
    OPT_OUTPUT_FORMAT,
    OPT_CRAM_WRITE_OPTIONS,
    OPT_CLIP,
    OPT_FUN,
    OPT_MERGE,
    OPT_METRICS,
    OPT_OPTICAL_DUP_PIX_DIST,
    OPT_PAIR_START_DIST_THR,
    OPT_READAHEAD,
    OPT_READBEHIND,
    OPT_OPTICAL_DUP_HISTOGRAM,
    OPT_RMDUP,
    OPT_FIXMATE,
    OPT_FIXISIZE,
    OPT_SCORE_INFO,
    OPT_OUTPUT_DUP_READ_NAME,
    OPT_DUP_READ_NAME,
    OPT_SCORE_INFO_REDUCE,
    OPT_BLOCK_SIZE,
};

constexpr uint64_t kNamesMapSize = 0xa00000; // first map of a name database; it grows as needed
constexpr size_t kCopyBlock = 16384;

// a - b, or 0 when that would go below 0.
uint32_t minusOrZero(uint32_t a, int32_t b)
{
    return a > static_cast<uint32_t>(b) ? a - static_cast<uint32_t>(b) : 0;
}

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

std::string join(const std::vector<std::string>& parts, const char* sep)
{
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i)
        s += (i ? sep : "") + parts[i];
    return s;
}

} // namespace

// ---------------------------------------------------------------- set-up

Dedup::Dedup(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    if (ctx.intervals)
        throw InvalidArgument(name_ + ": interval not supported.");
    commandLine_ = ReadWriterAlgo::joinCommandLine(ctx.cmdline, argc, argv);
    args_.assign(argv, argv + argc); // before the parser permutes them
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.addOptions(kOptions);
        printHelp(parser, "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                          "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n");
        return;
    }
    try {
        parseOptions(argc, argv);
        if (ctx.mode == MODE_NON_TRAVERSAL) {
            if (!mergeRun_)
                throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
            metricsPath_ = positionals_[0];
            if (positionals_.size() < 2)
                throw InvalidArgument("Dedup: no partial files for merge");
            declareOutput(metricsPath_);
            std::vector<std::string> parts(positionals_.begin() + 1, positionals_.end());
            for (const std::string& p : parts)
                if (ctx.files)
                    ctx.files->addInput(p, "partial metrics file");
            std::vector<char*> paths = argvOf(parts);
            mergeMetricsFiles(static_cast<int>(parts.size()), paths.data());
        } else {
            setUpTraversal();
        }
    } catch (...) {
        // The destructor does not run for a half-built object.
        for (ReadFilter* f : nameFilters_)
            delete f;
        nameFilters_.clear();
        throw;
    }
}

void Dedup::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    writerArgs_ = {name_};
    collectorArgs_ = {name_};
    auto passOn = [](std::vector<std::string>& list, const char* option) {
        list.push_back(std::string("--") + option);
        list.push_back(optarg);
    };
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option " + static_cast<char>(c));
        const char* option = kOptions[row].name;
        switch (row) {
        case OPT_BAM_COMPRESSION:
        case OPT_OUTPUT_FORMAT:
        case OPT_CRAM_WRITE_OPTIONS:
            passOn(writerArgs_, option);
            break;
        case OPT_CLIP:
            params_.clip = parser.intValue();
            break;
        case OPT_FUN:
            if (strcasecmp(optarg, "score_info") == 0)
                function_ = FUN_SCORE_INFO;
            else if (strcasecmp(optarg, "dedup") == 0)
                function_ = FUN_DEDUP;
            else
                function_ = FUN_FIXMATE;
            passOn(collectorArgs_, option);
            break;
        case OPT_MERGE:
            mergeRun_ = true;
            break;
        case OPT_METRICS:
            metricsPath_ = optarg;
            break;
        case OPT_OPTICAL_DUP_PIX_DIST:
            opticalDistance_ = parser.intValue();
            break;
        case OPT_PAIR_START_DIST_THR:
            params_.pairStartDistThr = parser.intValue();
            passOn(collectorArgs_, option);
            break;
        case OPT_READAHEAD:
            params_.readahead = parser.intValue();
            passOn(collectorArgs_, option);
            break;
        case OPT_READBEHIND:
            params_.readbehind = parser.intValue();
            passOn(collectorArgs_, option);
            break;
        case OPT_OPTICAL_DUP_HISTOGRAM:
            opticalHistogram_ = 1;
            break;
        case OPT_RMDUP:
            rmdup_ = 1;
            break;
        case OPT_FIXMATE:
            fixmate_ = 1;
            break;
        case OPT_FIXISIZE:
            fixisize_ = 1;
            break;
        case OPT_SCORE_INFO:
            scorePaths_.push_back(optarg);
            break;
        case OPT_OUTPUT_DUP_READ_NAME:
            namesMode_ = true;
            params_.nameTieBreak = 1;
            break;
        case OPT_DUP_READ_NAME:
            nameListPaths_.push_back(optarg);
            break;
        default: // score_info_reduce, block_size
            passOn(collectorArgs_, option);
            break;
        }
    }
    if (function_ == FUN_FIXMATE)
        fixmate_ += 2;
    if (!nameListPaths_.empty())
        function_ = FUN_NAME_LIST;
    flagMask_ = fixmate_ ? 0x20900 : 0x20B04;

    positionals_.assign(argv + optind, argv + argc);
    if (positionals_.empty())
        throw InvalidArgument(name_ + ": missing output file");
    if (positionals_.size() > 1 && !mergeRun_)
        throw InvalidArgument(name_ + ": extra argument after output");
    writerArgs_.insert(writerArgs_.end(), positionals_.begin(), positionals_.end());
    collectorArgs_.insert(collectorArgs_.end(), positionals_.begin(), positionals_.end());
}

void Dedup::setUpTraversal()
{
    AlgoContext& ctx = *ctx_;
    if (mergeRun_)
        throw InvalidArgument("Dedup: --merge must not have input reference or bam files");
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    if (params_.readahead < 1) {
        params_.readahead = 600;
        if (params_.readbehind < 1)
            params_.readbehind = 1200;
    } else if (params_.readbehind < 1) {
        params_.readbehind = 2 * params_.readahead;
    }
    // Reads between the fetch start and the lagging marking window would be
    // neither grouped nor written.
    if (params_.readbehind < params_.readahead)
        throw InvalidArgument(name_ + ": --readbehind " + std::to_string(params_.readbehind) +
                              " is below --readahead " + std::to_string(params_.readahead) +
                              "; reads between them would not be written");
    if (namesMode_) {
        // The names mode writes no reads: what these would write has no output.
        if (fixmate_)
            throw InvalidArgument(name_ + ": --output_dup_read_name cannot be used with --fixmate or --fun fixmate");
        if (function_ == FUN_NAME_LIST)
            throw InvalidArgument(name_ + ": --output_dup_read_name cannot be used with --dup_read_name");
        if (function_ == FUN_SCORE_INFO)
            throw InvalidArgument(name_ + ": --output_dup_read_name cannot be used with --fun score_info");
        namesPath_ = positionals_[0];
        declareOutput(namesPath_);
    } else if (function_ == FUN_SCORE_INFO) {
        std::vector<char*> argv = argvOf(collectorArgs_);
        collector_ = std::make_unique<LocusCollector>(ctx, static_cast<int>(collectorArgs_.size()), argv.data());
        return;
    } else {
        std::vector<char*> argv = argvOf(writerArgs_);
        writer_ = std::make_unique<ReadWriterAlgo>(ctx, static_cast<int>(writerArgs_.size()), argv.data());
        std::vector<char*> own = argvOf(args_);
        writer_->setCommandLine(static_cast<int>(args_.size()), own.data());
    }

    buildLibraries();
    if (function_ != FUN_NAME_LIST) {
        if (scorePaths_.empty())
            throw InvalidArgument("Dedup: missing score_info file");
        if (metricsPath_.empty())
            opticalDistance_ = -1;
        for (const std::string& path : scorePaths_) {
            if (ctx.files)
                ctx.files->addInput(path, "score file");
            scoreFiles_.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
        }
        totals_.histograms.assign(totals_.libraries.size(), LocusStatHistogram());
    } else {
        if (!scorePaths_.empty())
            throw InvalidArgument(name_ + ": --score_info and --dup_read_name are exclusive\n");
        for (const std::string& path : nameListPaths_)
            if (ctx.files)
                ctx.files->addInput(path, "read name list");
    }
    if (!metricsPath_.empty())
        declareOutput(metricsPath_);
}

void Dedup::buildLibraries()
{
    const std::vector<ReadGroup>& groups = ctx_->reads->header()->readGroups;
    rgToLibrary_.assign(groups.size(), 0);
    for (const ReadGroup& rg : groups) {
        const size_t library = totals_.library(rg.library ? rg.library : "");
        if (rg.index >= 0 && static_cast<size_t>(rg.index) < rgToLibrary_.size())
            rgToLibrary_[static_cast<size_t>(rg.index)] = static_cast<int32_t>(library);
    }
}

Dedup::~Dedup()
{
    for (ReadFilter* f : nameFilters_)
        delete f;
}

void Dedup::init()
{
    Algo::init();
    if (writer_)
        writer_->init();
    if (collector_)
        collector_->init();
    if (namesMode_)
        openNamesOutput();
    // Made now, so that a place it cannot go fails the run before the walk.
    if (!metricsPath_.empty() && function_ != FUN_NAME_LIST)
        metricsOutput_ = std::make_unique<OutputFile>(metricsPath_, name_);
    if (function_ == FUN_NAME_LIST) {
        // The paths go to the filter as they are: none of their characters
        // can be taken for a parameter separator.
        const std::string joined = join(nameListPaths_, "|");
        std::unique_ptr<ReadNameFilter> filter(new ReadNameFilter("ReadNameFilter"));
        bool ok = false;
        try {
            ok = filter->addNameFiles(nameListPaths_, true) &&
                 filter->init(ctx_->reads->header(), ctx_->reference, ctx_->pool);
        } catch (const Exception& e) {
            // The cause (a damaged database, say) would be lost behind ours.
            std::fputs(e.what(), stderr);
            ok = false;
        }
        if (!ok)
            throw InvalidArgument(name_ + ": Cannot open files " + joined);
        nameFilters_.push_back(filter.release());
    }
}

void Dedup::openNamesOutput()
{
    namesOutput_ = std::make_unique<OutputFile>(namesPath_, name_);
    if (endsWith(namesPath_, ".db")) {
        namesDb_ = std::make_unique<StringMdbSet>(namesOutput_->writePath(), "w", kNamesMapSize);
        return;
    }
    namesText_.reset(namesOutput_->openStream());
    if (!namesText_)
        throw RuntimeError("Dedup: cannot open file " + namesPath_ + ", " + std::strerror(errno));
}

void Dedup::mergeNames(const std::string& part)
{
    auto writeFailed = [this](const char* why) {
        throw RuntimeError(ERRMSG_FORMAT("Failed to write to file %s, %s\n", namesPath_.c_str(), why));
    };
    if (namesDb_) {
        if (!namesDb_->loadFile(part.c_str()))
            writeFailed(std::strerror(errno));
        return;
    }
    std::unique_ptr<IOHandle> in(openIOHandle(part.c_str(), "r"));
    if (!in)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s: %s\n", part.c_str(), std::strerror(errno)));
    char buffer[kCopyBlock];
    int64_t n;
    while ((n = in->read(buffer, sizeof buffer)) > 0)
        if (namesText_->write(buffer, static_cast<size_t>(n)) != n)
            writeFailed(namesText_->strerror());
    if (n < 0 || in->error())
        throw RuntimeError(ERRMSG_FORMAT("Failed to read file %s: %s\n", part.c_str(), in->strerror()));
}

void Dedup::closeNamesOutput()
{
    if (!namesOutput_)
        return;
    if (namesText_) {
        // A failing close can be the first news of lost data.
        if (namesText_->flush() != 0 || namesText_->close() != 0)
            throw RuntimeError("Dedup: Failed to write to file " + namesPath_ + ", " + namesText_->strerror());
        namesText_.reset();
    }
    namesDb_.reset();
    namesOutput_->commit();
    namesOutput_.reset();
}

Algo::Engine* Dedup::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void Dedup::destroyEngine(Algo::Engine* engine)
{
    auto* e = static_cast<Engine*>(engine);
    if (collector_ && e->collectorEngine())
        collector_->destroyEngine(e->collectorEngine());
    delete e;
}

bool Dedup::ignoreNoCoor() const
{
    return collector_ ? collector_->ignoreNoCoor() : false;
}

void Dedup::merge(const ShardRecord* shard, Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    totals_.add(r->counters, r->histograms);
    if (writer_ && r->written)
        writer_->merge(shard, r->written.release());
    if (namesOutput_ && !r->namesPath.empty()) {
        mergeNames(r->namesPath);
        removeTempFile(r->namesPath);
    }
    if (collector_ && r->collected)
        collector_->merge(shard, r->collected.release());
}

void Dedup::mergeMetricsFiles(int count, char** paths)
{
    for (int i = 0; i < count; ++i)
        mergePartialMetrics(paths[i], totals_);
}

void Dedup::finish()
{
    if (collector_) {
        collector_->finish();
        collector_.reset();
    }
    if (writer_) {
        writer_->finish();
        writer_.reset();
    }
    if (function_ == FUN_NAME_LIST)
        return;
    printDupSummary(stderr, totals_, opticalHistogram_ != 0);
    if (metricsOutput_) {
        writeDupMetrics(totals_, *metricsOutput_, ctx_->mode == MODE_SHARDED, commandLine_);
        metricsOutput_.reset();
    }
    scoreFiles_.clear();
    closeNamesOutput();
}

// ---------------------------------------------------------------- Engine

Dedup::Engine::Engine(AlgoContext& ctx, Dedup& algo) : Algo::Engine(ctx, algo)
{
    if (LocusCollector* collector = algo.collector()) {
        collector_ = collector->createEngine(ctx);
        return;
    }
    if (ReadWriterAlgo* writer = algo.writerAlgo())
        writer_.reset(static_cast<ReadWriterAlgo::Engine*>(writer->createEngine(ctx)));
    for (const auto& f : algo.scoreFiles())
        scoreFiles_.push_back(std::make_unique<VCFCache>(*f));
    counters_.resize(algo.libraries().size());
    histograms_.resize(algo.libraries().size());
    for (ReadFilter* f : algo.nameFilters())
        filters_.emplace_back(f->clone(ctx.reference));
    scratch_ = bam1_init();
}

Dedup::Engine::~Engine()
{
    if (namesFile_)
        std::fclose(namesFile_);
    if (scratch_)
        bam1_destroy(scratch_);
}

void Dedup::Engine::init()
{
    Algo::Engine::init();
    if (collector_) {
        collector_->init();
        fetch_start_ = collector_->fetchStart();
        fetch_end_ = collector_->fetchEnd();
        return;
    }
    const DedupParams& params = dedup().params();
    if (writer_)
        writer_->init();
    fetch_start_ = minusOrZero(ctx_->shard_start, params.readbehind);
    fetch_end_ = ctx_->shard_end + static_cast<uint32_t>(params.readahead);
    for (LibraryDupCounters& c : counters_)
        c = LibraryDupCounters();
    for (LocusStatHistogram& h : histograms_)
        h.reset();
    for (auto& f : scoreFiles_)
        f->setContig(ctx_->shard.contig);
    namesTemp_.clear();
    owned_ = ownReadsFrom(ctx_->shard_start);
}

MarkingWindow Dedup::Engine::markingWindow(uint32_t start, uint32_t end)
{
    const int32_t ahead = dedup().params().readahead;
    MarkingWindow w;
    w.start = std::max(minusOrZero(start, ahead), ctx_->shard_start);
    const uint32_t markEnd = end == ctx_->shard_end ? end : minusOrZero(end, ahead);
    // A window whose lagging end is still short of the shard start takes
    // nothing; the next one goes on from where the last one stopped, so no
    // read is taken twice.
    w.lower = owned_;
    w.end = std::max(markEnd, owned_);
    owned_ = w.end;
    return w;
}

void Dedup::Engine::exec(uint32_t start, uint32_t end)
{
    const Dedup& algo = dedup();
    const DedupParams& params = algo.params();
    fetch_start_ = minusOrZero(end, params.readbehind);
    if (collector_) {
        collector_->exec(start, end);
        fetch_start_ = collector_->fetchStart();
        return;
    }
    const uint32_t from = minusOrZero(start, params.readbehind);
    const uint32_t to = end == ctx_->shard_end ? end + static_cast<uint32_t>(params.readahead) : end;
    reads_.clear();
    ctx_->reads->getReads(from, to, 0, reads_);
    if (!scoreFiles_.empty() && !reads_.empty()) {
        const uint32_t f = std::min(from, reads_.front()->pos);
        events_.clear();
        for (size_t i = 0; i < scoreFiles_.size(); ++i) {
            scoreFiles_[i]->advance(f, to);
            scoreFiles_[i]->getEvents(f, to, events_.events);
            events_.files.emplace_back(algo.scorePaths()[i], events_.events.size());
        }
        mateInfo_.build(events_, ctx_->pool);
    }
    processWindow(markingWindow(start, end));
    reads_.clear();
}

void Dedup::Engine::processWindow(const MarkingWindow& window)
{
    switch (dedup().function()) {
    case FUN_FIXMATE:
        fixMatesWindow(window);
        break;
    case FUN_NAME_LIST:
        applyNameListWindow(window);
        break;
    default:
        markWindow(window);
        break;
    }
}

LibraryDupCounters& Dedup::Engine::countersOf(const Read& read)
{
    const int32_t library = DuplicateSetBuilder::libraryOf(read, dedup().rgToLibrary());
    if (static_cast<size_t>(library) >= counters_.size())
        counters_.resize(static_cast<size_t>(library) + 1);
    return counters_[static_cast<size_t>(library)];
}

void Dedup::Engine::markWindow(const MarkingWindow& window)
{
    const Dedup& algo = dedup();
    const bool fixing = algo.fixmate() != 0;
    const bool names = algo.namesMode();
    duplicates_.clear();
    if (fixing)
        fixes_.clear();
    builder_.build(algo.params(), mateInfo_, window, reads_, algo.flagMask(), duplicates_, algo.rgToLibrary(),
                   counters_, algo.opticalDistance(), histograms_, fixing ? &fixes_ : nullptr);
    for (Read* r : reads_) {
        if (!window.contains(*r))
            continue;
        LibraryDupCounters& c = countersOf(*r);
        const bool duplicate = duplicates_.count(r) != 0;
        if (duplicate) {
            c[DUP_DUPED] += 1;
            if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
                c[DUP_DUPED_PAIRED] += 1;
            else
                c[DUP_DUPED_UNPAIRED] += 1;
            if (r->tid != r->mtid && r->tid >= 0 && r->mtid >= 0)
                c[DUP_DUPED_CHIMERIC_PAIRED] += 1;
            if (names)
                windowNames_.insert(r->name);
            if (algo.rmdup())
                continue;
        }
        if (names)
            continue;
        r->toBam(scratch_);
        if (fixing)
            applyMateFix(fixes_, *r, scratch_, algo.fixisize(), c);
        if (duplicate)
            scratch_->core.flag |= BAM_FDUP;
        writeRecord(scratch_);
    }
    if (windowNames_.empty())
        return;
    openNamesFile();
    for (const std::string& n : windowNames_) {
        std::fputs(n.c_str(), namesFile_);
        std::fputc('\n', namesFile_);
    }
    windowNames_.clear();
}

void Dedup::Engine::fixMatesWindow(const MarkingWindow& window)
{
    const Dedup& algo = dedup();
    fixes_.clear();
    collectMateFixes(algo.params(), mateInfo_, window, reads_, algo.flagMask(), fixes_, candidates_, pairs_);
    for (Read* r : reads_) {
        if (!window.contains(*r))
            continue;
        r->toBam(scratch_);
        applyMateFix(fixes_, *r, scratch_, algo.fixisize(), countersOf(*r));
        writeRecord(scratch_);
    }
}

bool Dedup::Engine::listed(Read* read)
{
    for (const auto& f : filters_)
        if (!f->apply(read))
            return true;
    return false;
}

void Dedup::Engine::applyNameListWindow(const MarkingWindow& window)
{
    const bool rmdup = dedup().rmdup();
    for (Read* r : reads_) {
        if (!window.contains(*r))
            continue;
        const bool duplicate = listed(r);
        if (duplicate && rmdup)
            continue;
        r->toBam(scratch_);
        if (duplicate)
            scratch_->core.flag |= BAM_FDUP;
        writeRecord(scratch_);
    }
}

void Dedup::Engine::exec_no_coor()
{
    if (collector_) {
        collector_->exec_no_coor();
        return;
    }
    const Dedup& algo = dedup();
    reads_.clear();
    ctx_->reads->getAllReads(0, reads_);
    for (Read* r : reads_) {
        LibraryDupCounters& c = countersOf(*r);
        c[(r->flag & BAM_FQCFAIL) ? DUP_QCFAIL : DUP_UNMAPPED] += 1;
        // A listed read is marked like any other, never dropped unasked.
        const bool duplicate = !filters_.empty() && listed(r);
        if (algo.namesMode() || (duplicate && algo.rmdup()))
            continue;
        r->toBam(scratch_);
        if (duplicate)
            scratch_->core.flag |= BAM_FDUP;
        writeRecord(scratch_);
    }
    reads_.clear();
}

void Dedup::Engine::writeRecord(const bam1_t* record)
{
    writer_->writeRecord(record);
}

void Dedup::Engine::openNamesFile()
{
    if (namesFile_)
        return;
    namesTemp_ = tempfile(*this, dedup().namesPath(), 0);
    namesFile_ = std::fopen(namesTemp_.c_str(), "w");
    if (!namesFile_)
        throw RuntimeError(ERRMSG_FORMAT("%s: Cannot open file %s: %s\n", dedup().name().c_str(),
                                         namesTemp_.c_str(), std::strerror(errno)));
}

void Dedup::Engine::closeNamesFile()
{
    if (!namesFile_)
        return;
    FILE* f = namesFile_;
    namesFile_ = nullptr;
    const bool failed = std::ferror(f) != 0;
    const int savedErrno = errno;
    if (std::fclose(f) != 0 || failed)
        throw RuntimeError(ERRMSG_FORMAT("%s: Cannot write file %s: %s\n", dedup().name().c_str(),
                                         namesTemp_.c_str(),
                                         std::strerror(failed ? (savedErrno ? savedErrno : EIO) : errno)));
}

Algo::Result* Dedup::Engine::finish()
{
    if (collector_)
        return new Result(nullptr, collector_->finish(), {}, {}, "");
    Algo::Result* written = writer_ ? writer_->finish() : nullptr;
    closeNamesFile();
    std::string names;
    names.swap(namesTemp_);
    return new Result(written, nullptr, counters_, histograms_, std::move(names));
}

REGISTER_ALGO(Dedup, "Dedup", "Dedup", kOptions);
