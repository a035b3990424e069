/*
 * Takes a run from the command line to the exit status. driverMain settles the options and the
 * mode, then builds a Run, whose execute() opens the inputs, lists the contigs, creates the algos
 * and checks their declared outputs before any worker thread exists. After that the workers start,
 * the algos are initialised, walk() sends the shards through the walkers and one output thread,
 * and the algos finish. The outputs are committed together at the end, so a failure on the way
 * leaves earlier files in place. The stages share the options, the contig list and the algos, and
 * each relies on what the one before it filled in.
 */
#include "driver/Driver.h"

#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "algo/Algo.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/coop.h"
#include "base/crash_handler.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "base/sysinfo.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "driver/DriverCommandLine.h"
#include "driver/DriverOptions.h"
#include "driver/HelpTopics.h"
#include "driver/RunTempDir.h"
#include "driver/ShardPieces.h"
#include "driver/Sharder.h"
#include "driver/Walker.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/IOHandle.h"
#include "readdata/OutputFile.h"

namespace {

// hardware_concurrency() may give 0 when the count is not known; that becomes 1, so the default
// thread count is at least one.
int hardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

// Everything main owns from the algo context on, torn down in order.
class Run {
public:
    // Keeps references only: the options, the command line and the commits must outlive the Run.
    Run(DriverOptions& opts, const CommandLine& cl, OutputCommits& commits)
        : opts_(opts), cl_(cl), commits_(commits)
    {
    }
    ~Run()
    {
        // Algos still present here come from a return before startWorkers(), when the pool has no
        // worker yet. After failAfterStart() or a full run the list is already empty and
        // shutdown() is called a second time.
        if (pool_)
            pool_->shutdown();
        algos_.clear();
    }

    // Returns 0 on success, 1 for a failure it has reported, or the first positive status an
    // algo's finish() ended with.
    int execute();

private:
    int openInputs();
    int buildContigs();
    int createAlgos();
    int walk();
    // A set-up failure once the pool runs: drop the algos, then stop the
    // pool and drop the temporary directory. The algos go first: closing
    // their open writers hands compression jobs to the pool's workers, and
    // after the shutdown no worker is left to run them.
    int failAfterStart()
    {
        // Nothing may still be using the algos at this point, so callers come here before any
        // walker task is submitted.
        algos_.clear();
        pool_->shutdown();
        removeAllTempFiles();
        return 1;
    }
    // Starts the pool's workers; false after saying why one could not start.
    bool startWorkers();

    DriverOptions& opts_;
    const CommandLine& cl_;
    OutputCommits& commits_;
    // Log text waiting to be printed: first the head of the run log, then, after a flush before
    // the workers start, the contig line and the resource summary.
    std::string log_;
    RunStatistics stats_;
    std::unique_ptr<thread_coop> pool_;
    // Handed to createAlgo() for each algo, so its fields must be filled before createAlgos()
    // reaches that call.
    AlgoContext ctx_;
    std::vector<Contig> contigs_;
    // Contig name to its index in contigs_.
    std::map<std::string, int> contigMap_;
    // In command line order, which is also the order of init(), finish() and the statistics.
    std::vector<std::unique_ptr<Algo>> algos_;
};

// Opens the reference first, because each read file is created with the reference reader.
// Everything opened is registered with RunFiles, so that the declared outputs can be checked
// against it later. Exceptions go up to execute().
int Run::openInputs()
{
    RunFiles& files = RunFiles::instance();
    if (!opts_.reference.empty()) {
        // From here opts_ holds the reader as a plain pointer; execute() calls releaseRunObjects()
        // once the algos are gone.
        opts_.reference_reader = FAHandle::open(opts_.reference.c_str()).release();
        files.addInput(opts_.reference, "reference");
    }
    // One size per input, in command line order, all taken before the first input is opened.
    for (const std::string& path : opts_.inputs)
        stats_["input file size"].push_back(std::to_string(getFileSize(path.c_str())));
    for (const std::string& path : opts_.inputs) {
        // Stored before its options are set, so a reader that refuses them is already in opts_.
        opts_.readers.push_back(BAMHandle::create(path.c_str(), opts_.reference_reader, true));
        files.addInput(path, "input");
        if (!opts_.readers.back()->setOptions(opts_.cram_read_options))
            return 1;
    }
    for (const auto& [path, what] : opts_.side_inputs)
        files.addInput(path, what);
    if (!opts_.readers.empty()) {
        std::vector<ReadHeaderModifier*> modifiers;
        modifiers.swap(opts_.rg_modifiers); // the read source takes them over
        opts_.read_source = new ReadCache(opts_.readers, std::move(modifiers));
    }
    return 0;
}

// The reference decides the contig list when there is one, and the read header is only checked
// against it; without a reference the header supplies the list. With chr1 and chr2 in the header
// they get indexes 0 and 1, and the entry for reads without coordinates gets 2.
int Run::buildContigs()
{
    BamHeader* header = opts_.read_source ? opts_.read_source->header() : nullptr;
    if (opts_.reference_reader) {
        opts_.reference_reader->getContigs(contigs_, contigMap_);
        if (header && checkContigsAgainstReference(header, contigs_) < 0)
            return 1;
    } else if (header) {
        for (const Contig& c : header->contigs) {
            // The size before the push is the index the contig is about to get. A repeated name
            // leaves the map pointing at its last entry.
            contigMap_[c.name] = static_cast<int>(contigs_.size());
            contigs_.push_back({c.name, 0, c.length});
        }
    }
    // Added last and with length 0, so the indexes of the real contigs stay as the reference or
    // header gave them.
    contigMap_[NO_COOR_CONTIG] = static_cast<int>(contigs_.size());
    contigs_.push_back({NO_COOR_CONTIG, 0, 0});
    if (opts_.intervals) {
        const int check = opts_.intervals->checkContigs(contigs_);
        // A result of 0 is refused with a reference but accepted below, where only the read
        // headers are there to compare with.
        if (opts_.reference_reader && check <= 0) {
            std::fputs("The contigs in the interval list don't match the reference", stderr);
            return 1;
        }
        if (!opts_.reference_reader && check < 0) {
            std::fputs("The contigs in the interval list don't match the bam headers", stderr);
            return 1;
        }
    }
    // One reader that cannot count is enough to leave the "reads" line out of the statistics.
    for (BAMHandle* h : opts_.readers)
        if (!h->canCountReads())
            opts_.reads_countable = false;
    if (opts_.reads_countable)
        stats_["reads"].push_back(
            std::to_string(opts_.read_source ? opts_.read_source->estimateReadCount() : 0));
    return 0;
}

// Creates one algo for each segment and stops at the first failure; those already created stay in
// algos_ for the destructor.
int Run::createAlgos()
{
    ctx_.intervals = opts_.intervals.get();
    log_ += "algo:";
    for (const CommandLine::Segment& seg : cl_.segments) {
        // This happens when "--algo" is the last argument or is directly followed by another
        // "--algo".
        if (seg.argc == 0) {
            std::fprintf(stderr, "Missing algo name\n");
            return 1;
        }
        // optind is getopt's global scan position, left where the previous parse stopped. Back at
        // 1, the next parse starts just after the algo name in argv[0].
        optind = 1;
        Algo* algo = createAlgo(ctx_, seg.argc, seg.argv);
        if (!algo)
            return 1;
        algos_.emplace_back(algo);
        log_ += ' ';
        log_ += seg.argv[0];
    }
    log_ += '\n';
    return 0;
}

// Cuts the regions into pieces and runs them through one walker per thread, with a separate thread
// for output. Each failure return lies before the first walker task is submitted, so
// failAfterStart() can drop the algos.
int Run::walk()
{
    // Reads without coordinates are skipped only if every algo ignores them; one algo that wants
    // them keeps them in, unless --skip_no_coor was given.
    bool allIgnore = true;
    for (const auto& a : algos_)
        allIgnore = allIgnore && a->ignoreNoCoor();
    if (allIgnore)
        opts_.skip_no_coor = true;

    std::vector<Region> regions;
    buildRegionList(contigs_, opts_.intervals.get(), regions);
    if (opts_.intervals && regions.empty()) {
        // Nothing would be walked and the run would look successful.
        std::fprintf(stderr, "No interval of the interval list lies on a contig of the run\n");
        return failAfterStart();
    }
    // Unknown shard contigs are only warned about as long as one shard contig is known: with chr1
    // and chrZ on a run that has chr1, the walk goes on.
    bool shardOnRun = false;
    for (const auto& [name, list] : opts_.shard_regions) {
        if (contigMap_.count(name))
            shardOnRun = true;
        else
            std::fprintf(stderr, "Warning: shard contig %s is not in the contig list, ignored\n",
                         name.c_str());
    }
    if (!opts_.shard_regions.empty() && !shardOnRun) {
        std::fprintf(stderr, "No shard region lies on a contig of the run\n");
        return failAfterStart();
    }
    // A shard whose stretch holds no interval walks nothing and still ends
    // well: one process of a split analysis may get no targets.
    std::vector<Shard> pieces;
    uint64_t bases = 0;
    if (!buildShardPieces(contigs_, regions, opts_.shard_regions, pieces, bases))
        return failAfterStart();
    log_ += contigLogLine(regions.size(), bases);
    opts_.walk_regions = &regions;

    std::vector<Algo*> algos;
    for (const auto& a : algos_)
        algos.push_back(a.get());
    Sharder sharder(pieces, opts_);
    std::thread output;
    // The output thread starts before any walker, so if it cannot be created there is no running
    // task to stop.
    try {
        output = std::thread(outputThreadMain, std::ref(sharder), algos);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed to start the output thread: %s\n",
                     std::strerror(e.code().value()));
        return failAfterStart();
    }
    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < opts_.thread_count; ++i) {
        walkers.push_back(std::make_unique<Walker>(sharder, contigs_, contigMap_, opts_, algos,
                                                   pool_.get(), i));
        // The Walker stays at the same address when the vector grows, since the vector moves only
        // the owning pointers. The task can therefore keep this plain pointer.
        Walker* w = walkers.back().get();
        futures.push_back(pool_->submit([w] { runWalkerTask(*w); }));
    }
    pool_->wait(futures);
    // Only after the wait, because the submitted tasks use these objects through plain pointers.
    walkers.clear();
    // The thread works on sharder, a local, so it must end before this method returns.
    output.join();
    // regions ends with this method, so opts_ must not keep pointing at it.
    opts_.walk_regions = nullptr;
    return 0;
}

// Workers started before a failure keep running; the caller stops them through failAfterStart().
// If the third of eight cannot start, the message says "thread 3 of 8".
bool Run::startWorkers()
{
    for (int i = 0; i < opts_.thread_count; ++i) {
        try {
            pool_->addThread();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "Failed to start thread %d of %d: %s\n", i + 1,
                         opts_.thread_count, std::strerror(e.code().value()));
            return false;
        }
    }
    return true;
}

// How a failure ends depends on the stage. Before startWorkers() it is a plain return of 1; from
// there to the end of the walk it is failAfterStart(), except that exceptions from init() go to
// abortRun(), as do those from finish() and the commit.
int Run::execute()
{
    // Run log head.
    std::fprintf(stderr, "cmdline: %s\n", redactCredentials(cl_.full).c_str());
    log_ += "sw version: ";
    log_ += kDriverVersion;
    log_ += '\n';
    if (const char* report = systemReport())
        log_ += report;
    log_ += "threads: " + std::to_string(opts_.thread_count) + " max " +
            std::to_string(hardwareThreads()) + "\n";
    if (const char* tag = envKnob(EnvKnob::JobTag))
        log_ += std::string("job tag: ") + tag + "\n";

    // The pool exists early because algos receive a pointer to it when they are created, but it
    // gets its threads only after the command line and the outputs have passed their checks.
    pool_ = std::make_unique<thread_coop>(getNamedTimer("idle"));
    ctx_.mode = static_cast<uint32_t>(opts_.mode);
    ctx_.pool = pool_.get();
    ctx_.files = &RunFiles::instance();
    ctx_.tmpdir = opts_.tmpdir;
    ctx_.cmdline = opts_.cmdline;
    try {
        if (openInputs() != 0)
            return 1;
        // Set only now, because openInputs() creates both objects.
        ctx_.reference = opts_.reference_reader;
        ctx_.reads = opts_.read_source;
        if (opts_.mode != MODE_NON_TRAVERSAL && buildContigs() != 0)
            return 1;
        if (createAlgos() != 0)
            return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", redactCredentials(failureText(e)).c_str());
        return 1;
    }

    // Every output against every input, and against each other, before any
    // algo's init opens one.
    if (!RunFiles::instance().checkDeclaredOutputs())
        return 1;

    if (!opts_.tmpdir.empty()) {
        if (!createRunTempDir(opts_.tmpdir))
            return 1;
        // Registered once it exists; a successful run takes it off the register again just before
        // removing it.
        registerTempDir(opts_.tmpdir);
    }
    // Printed before the long work begins, then cleared so that the end of the run does not print
    // it twice.
    std::fputs(log_.c_str(), stderr);
    log_.clear();

    if (!startWorkers())
        return failAfterStart();

    if (opts_.read_source && !opts_.read_filters.empty()) {
        bool ok = true;
        // init() stands before "&& ok", so the remaining filters are still initialised, and can
        // report their own trouble, after one has failed.
        for (ReadFilter* f : opts_.read_filters)
            ok = f->init(opts_.read_source->header(), opts_.reference_reader, pool_.get()) && ok;
        if (!ok) {
            std::fprintf(stderr, "Failed to initialize some read filters\n");
            return failAfterStart();
        }
        // The read source gets the filters only once all of them are ready, and before the algos'
        // init() and the walk.
        opts_.read_source->setReadFilters(opts_.read_filters);
    }

    for (const auto& a : algos_) {
        try {
            a->init();
        } catch (const std::exception& e) {
            abortRun(e);
        }
    }

    if (opts_.mode != MODE_NON_TRAVERSAL && walk() != 0)
        return 1;

    // An algo that ends the run with a status of its own has completed its
    // outputs: the others finish and everything is committed first.
    int status = 0;
    for (const auto& a : algos_) {
        try {
            a->finish();
        } catch (const RuntimeError& e) {
            // RuntimeError has to be caught before std::exception, or its status would be lost. A
            // status of 0 or below counts as an ordinary failure.
            if (e.exitStatus() <= 0)
                abortRun(e);
            // The first positive status wins: 3 from one algo and 5 from a later one give 3.
            if (status == 0)
                status = e.exitStatus();
        } catch (const std::exception& e) {
            abortRun(e);
        }
    }
    // The walkers' filter clones are gone: their counts are in the masters.
    if (opts_.read_source) {
        try {
            opts_.read_source->finishReadFilters();
        } catch (const std::exception& e) {
            abortRun(e);
        }
    }
    // A window whose reference bases could not be read was skipped, its
    // records missing from the outputs: they must not replace earlier ones.
    if (opts_.reference_reader && opts_.reference_reader->readFailed())
        abortRun(RuntimeError(ERRMSG_FORMAT(
            "Failed to read reference %s: the outputs would be incomplete\n",
            opts_.reference.c_str())));
    // Every output is complete: together they replace the earlier ones.
    try {
        // Comes after the last check that can fail the run, so an abort above leaves earlier files
        // unreplaced.
        commits_.commitAll();
    } catch (const std::exception& e) {
        abortRun(e);
    }

    pool_->shutdown();
    // Each algo adds its statistics just before it is destroyed; they are printed further down.
    for (auto& a : algos_) {
        a->collectStats(stats_);
        a.reset();
    }
    algos_.clear();
    // Must follow the end of the algos, which were given plain pointers to the reference reader
    // and the read source.
    opts_.releaseRunObjects();
    if (!opts_.tmpdir.empty()) {
        forgetTempDir(opts_.tmpdir);
        removeRunTempDir(opts_.tmpdir);
    }

    // One line per key with its values side by side: two inputs of 100 and 200 bytes print "input
    // file size: 100 200".
    for (const auto& [key, values] : stats_) {
        std::fprintf(stderr, "%s:", key.c_str());
        for (const std::string& v : values)
            std::fprintf(stderr, " %s", v.c_str());
        std::fputc('\n', stderr);
    }
    printResourceSummary(log_);
    std::fputs(log_.c_str(), stderr);
    return status;
}

// Help mode with algo segments: each algo prints its own usage.
int printAlgoUsages(const CommandLine& cl)
{
    // A segment without a name is reported and passed over, while an exception from an algo ends
    // the listing with status 1.
    for (size_t i = 0; i < cl.segments.size(); ++i) {
        if (i)
            std::fputc('\n', stderr);
        const CommandLine::Segment& seg = cl.segments[i];
        if (seg.argc == 0) {
            std::fprintf(stderr, "Missing algo name\n");
            continue;
        }
        // Only the mode is set: no input is opened and no pool exists when an algo is asked for
        // help.
        AlgoContext help;
        help.mode = MODE_HELP;
        optind = 1;
        try {
            std::unique_ptr<Algo> algo(createAlgo(help, seg.argc, seg.argv));
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s\n", redactCredentials(e.what()).c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

// Checks and defaults are settled in order, since later ones read earlier results: the mode first,
// then the thread count that depends on it. Usage, help and version requests return before a Run
// is built.
int driverMain(int argc, char** argv)
{
    installCrashHandlers();
    // A write past the file size limit fails with EFBIG instead of killing
    // the process, so the run reports it and removes its temporaries.
    std::signal(SIGXFSZ, SIG_IGN);
    // Joint genotyping opens every input once per thread: a cohort of a
    // thousand GVCFs passes the usual soft limit of 1024 descriptors.
    struct rlimit files;
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the run goes on
    // with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Before any thread starts: they all inherit the blocked signals.
    removeTempFilesOnSignals();
    OptionParser parser;
    parser.addOptions(kDriverOptionTable);
    const char* program = argc > 0 ? argv[0] : "driver";
    if (argc < 2) {
        printDriverUsage(program, parser);
        return 0;
    }

    CommandLine cl = cutCommandLine(argc, argv);
    DriverOptions opts;
    // Set before the options are parsed, so --temp_dir replaces the value from the environment.
    if (const char* t = envKnob(EnvKnob::TmpDir))
        opts.tmpdir = t;
    ParsedArgs parsed;
    try {
        switch (parseDriverOptions(parser, cl, opts, parsed)) {
        case OptionOutcome::EXIT_OK:
            return 0;
        case OptionOutcome::EXIT_ERROR:
            return 1;
        case OptionOutcome::RUN:
            break;
        }
        if (!parsed.leftover.empty()) {
            // In help mode the leftover words go to dispatchHelp(); if it returns, they are
            // reported as in any other mode.
            if (opts.mode == MODE_HELP)
                dispatchHelp(static_cast<int>(parsed.leftover.size()), parsed.leftover.data());
            std::fprintf(stderr, "driver: extra argument \"%s\"\n", parsed.leftover[0]);
            return 1;
        }
        // A negative mode means no option chose one. With neither input nor reference there is
        // nothing to walk; otherwise --shard decides between the two walking modes. --shard alone
        // ends up as non-traversal and is refused below.
        if (opts.mode < 0) {
            if (opts.inputs.empty() && opts.reference.empty())
                opts.mode = MODE_NON_TRAVERSAL;
            else
                opts.mode = opts.shard_regions.empty() ? MODE_TRAVERSAL : MODE_SHARDED;
        }
        for (const std::string& in : opts.inputs) {
            if (in == "-") {
                std::fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
                return 1;
            }
        }
        if (!opts.shard_regions.empty() && opts.mode != MODE_SHARDED) {
            std::fprintf(stderr, "Non-sharded mode with --shard options\n");
            return 1;
        }
        if (parsed.replaceRgWithoutInput)
            std::fputs(ERRMSG_FORMAT("Warning: No input BAM is after option --replace_rg %s\n",
                                     parsed.lastReplaceRg.c_str()),
                       stderr);
        // --thread_count accepts only values from 1, so a negative count means the option was not
        // given.
        if (opts.thread_count < 0)
            opts.thread_count = opts.mode == MODE_NON_TRAVERSAL ? 1 : hardwareThreads();
        if (opts.traverse_group_ref_len < 1)
            opts.traverse_group_ref_len = 1;
        if (opts.intervals) {
            // Padding comes first because it can make neighbours overlap: 100-200 and 250-300
            // padded by 50 become 50-250 and 200-350, which merge() can then join.
            opts.intervals->pad(opts.interval_padding);
            opts.intervals->merge();
        }
        // Each process gets a directory of its own: "/tmp" in process 4242 becomes "/tmp/job4242".
        // An empty name stays empty, and then execute() creates no directory.
        if (!opts.tmpdir.empty())
            opts.tmpdir += "/job" + std::to_string(getpid());
    } catch (const std::exception& e) {
        abortRun(e);
    }

    // "--algo NAME --help" asks for that algo's help, as "--help --algo NAME" does.
    for (const CommandLine::Segment& seg : cl.segments)
        for (int i = 1; i < seg.argc; ++i)
            if (std::strcmp(seg.argv[i], "--help") == 0)
                opts.mode = MODE_HELP;
    // Tested before the check for a missing algo, so that "--help" alone prints the usage and
    // returns 0.
    if (opts.mode == MODE_HELP) {
        if (cl.segments.empty()) {
            printDriverUsage(program, parser);
            return 0;
        }
        return printAlgoUsages(cl);
    }
    if (cl.segments.empty()) {
        std::fprintf(stderr, "Please specify at least one algo.\n");
        printDriverUsage(program, parser);
        return 1;
    }
    int status;
    {
        // No output replaces an earlier file until the run has succeeded.
        OutputCommits commits;
        // Declared after commits, so it is destroyed first, and the inner scope ends both before
        // the cleanup below looks for leftover files.
        Run run(opts, cl, commits);
        status = run.execute();
    }
    // The algos' writers removed their own unfinished outputs; this catches
    // what a failure left registered besides.
    if (status != 0)
        removeAllTempFiles();
    return status;
}
