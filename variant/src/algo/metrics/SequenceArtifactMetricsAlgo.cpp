/*
 * Counts, per library and read orientation, which bases the reads show at reference positions in
 * their sequence context, and writes the sums as six tables. The constructor parses the options,
 * opens the outputs and maps read groups to libraries. For a window, an engine codes the reference
 * contexts, blanks known sites and tallies the bases of reads that pass the filters. Its finish
 * packs the counts into a sparse result, merge adds that to the algo's libraries, and the algo's
 * finish writes the rows. contextCodes builds the codes that exec takes apart, so both must agree
 * on the layout.
 */
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "algo/metrics/MetricsFile.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s  artifact_metrics\n\n";

// At 5 a context is 11 bases or 22 bits, which fits the 32-bit codes. Each step up multiplies the
// number of contexts by 16. The refusal text in the constructor names the limit too.
const int kMaxContextSize = 5;

const OptionDef kOptions[] = {
    {"dbsnp", 1, 0, "Exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "Minimum base quality score for a base to be included\n(default: 20)",
     OptionKind::Int, 0, 255},
    {"min_map_qual", 1, 0, "Minimum mapping quality to include a read\n(default: 30)",
     OptionKind::Int, 0, 255},
    {"min_insert_size", 1, 0, "Minimum insert size to include a read (default: 60)",
     OptionKind::Int, 0, INT32_MAX},
    {"max_insert_size", 1, 0, "Maximum insert size to include a read (default: 600)",
     OptionKind::Int, 0, INT32_MAX},
    {"include_unpaired", 1, 0, "Include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "Include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "Include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "If mate pairs are being sequenced from the same strand\n(default: false)"},
    {"context_size", 1, 0, "Number of context bases to include on each side\n(default: 1)",
     OptionKind::Int, 0, kMaxContextSize},
    {nullptr, 0, 0, nullptr},
};

// Row numbers of kOptions, which the parser returns through row; both lists must keep the same
// order, or an option's value lands in another setting.
enum OptionRow {
    OPT_DBSNP,
    OPT_MIN_BASE_QUAL,
    OPT_MIN_MAP_QUAL,
    OPT_MIN_INSERT_SIZE,
    OPT_MAX_INSERT_SIZE,
    OPT_INCLUDE_UNPAIRED,
    OPT_INCLUDE_DUPLICATES,
    OPT_INCLUDE_NON_PF_READS,
    OPT_TANDEM_READS,
    OPT_CONTEXT_SIZE,
};

// Unmapped and secondary records are never counted.
const uint32_t kReadMask = 0x104;

} // namespace

// ---------------------------------------------------------------- ArtifactShardCounts

void ArtifactShardCounts::spill()
{
    // Within one call the indexes come out in ascending order, but a slot filled again after a
    // spill is listed a second time. The algo's merge adds entry by entry, so repeats sum up.
    for (size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i]) {
            spilled_.index.push_back(static_cast<uint32_t>(i));
            spilled_.count.push_back(counts_[i]);
            counts_[i] = 0;
        }
    }
    counted_ = 0;
}

SparseArtifactCounts ArtifactShardCounts::take()
{
    if (counted_)
        spill();
    SparseArtifactCounts out = std::move(spilled_);
    // Leaves the object empty, so it can count again in the same dense table.
    spilled_ = SparseArtifactCounts();
    out.index.shrink_to_fit();
    out.count.shrink_to_fit();
    return out;
}

// ---------------------------------------------------------------- Result

class SequenceArtifactMetricsAlgo::Result : public Algo::Result {
public:
    // By library index; empty for a library without reads in the shard.
    std::vector<SparseArtifactCounts> libraries;

    // What it holds, so that the scheduler's memory cap sees large
    // context sizes.
    size_t size() const override
    {
        size_t n = sizeof(*this) + libraries.capacity() * sizeof(SparseArtifactCounts);
        for (const auto& l : libraries)
            n += l.bytes();
        return n;
    }
};

// ---------------------------------------------------------------- Engine

class SequenceArtifactMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, SequenceArtifactMetricsAlgo& algo)
        : Algo::Engine(ctx, algo), g_(algo.options_.context_size)
    {
        // One empty slot per library; counts fills a slot when that library's first read arrives.
        counts_.resize(algo.libraries_.size());
        // Built from the algo's cache but held per engine, because init and exec move it to this
        // engine's contig and window.
        if (algo.knownSites_)
            knownSites_ = std::make_unique<VCFCache>(*algo.knownSites_);
    }

    void init() override
    {
        Algo::Engine::init();
        if (knownSites_)
            knownSites_->setContig(ctx_->shard.contig);
    }

    void exec(uint32_t start, uint32_t end) override;

    Algo::Result* finish() override
    {
        // The algo's merge deletes the result. The dense tables stay in counts_, zeroed by take,
        // ready for further counting.
        auto* result = new Result;
        result->libraries.resize(counts_.size());
        for (size_t i = 0; i < counts_.size(); ++i)
            if (counts_[i])
                result->libraries[i] = counts_[i]->take();
        return result;
    }

private:
    const SequenceArtifactMetricsAlgo& owner() const
    {
        return static_cast<const SequenceArtifactMetricsAlgo&>(*algo_);
    }
    // The context code (centre * D + flank) of every position of
    // [from, from + n - 2k) from the reference buffer of n bases starting at
    // from - k; -1 where the context is not all bases.
    void contextCodes(size_t n);
    // Known polymorphisms of the window count nothing.
    void excludeKnownSites(uint32_t start, uint32_t end, uint32_t from, uint32_t to);
    ArtifactShardCounts& counts(size_t library)
    {
        auto& c = counts_[library];
        if (!c) // made on first use: large for large contexts
            c = std::make_unique<ArtifactShardCounts>(LibraryArtifacts::rawSize(g_));
        return *c;
    }

    const ArtifactContexts g_;
    std::vector<std::unique_ptr<ArtifactShardCounts>> counts_;
    std::unique_ptr<VCFCache> knownSites_;
    // Reused from window to window.
    std::vector<char> ref_;
    std::vector<int32_t> codes_;
    std::vector<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
};

// Rolls base by base through a context of 2k + 1 bases. With k = 1 and reference ACG, v is binary
// 000110, pre 0, centre 1 and post 2; with side 4 and D 16 the code is 1 * 16 + 0 * 4 + 2 = 18. n
// must be at least 2k, or the size given to assign wraps; exec returns early for shorter
// sequences.
void SequenceArtifactMetricsAlgo::Engine::contextCodes(size_t n)
{
    const SequenceArtifactMetricsAlgo& algo = owner();
    const int k = g_.k;
    const size_t width = static_cast<size_t>(2 * k + 1);
    const uint32_t mask = (1u << (2 * width)) - 1;
    codes_.assign(n - 2 * static_cast<size_t>(k), -1);
    // v: the last bases read, two bits each, the first one highest.
    uint32_t v = 0;
    size_t run = 0; // bases in a row up to here
    for (size_t b = 0; b < n; ++b) {
        const int c = algo.baseCode_[static_cast<uint8_t>(ref_[b])];
        if (c < 0) {
            // v keeps its old bits: by the time run reaches width again, the mask has pushed them
            // out.
            run = 0;
            continue;
        }
        v = (v << 2 | static_cast<uint32_t>(c)) & mask;
        if (++run < width)
            continue;
        const uint32_t pre = v >> (2 * k + 2), centre = (v >> 2 * k) & 3, post = v & (g_.side - 1);
        // b is the last base of the context and the buffer starts k before from, so the context
        // ending at b has its centre at from + b + 1 - width. With k = 1, b = 2 fills entry 0.
        codes_[b + 1 - width] = static_cast<int32_t>(centre * g_.D + pre * g_.side + post);
    }
}

void SequenceArtifactMetricsAlgo::Engine::excludeKnownSites(uint32_t start, uint32_t end,
                                                            uint32_t from, uint32_t to)
{
    knownSites_->advance(start, end);
    events_.clear();
    knownSites_->getEvents(start, end, events_);
    // Clipped to the counted positions: a long known event costs no more
    // than the window.
    for (const VCFCache::Event* ev : events_) {
        // Signed 64-bit bounds let an event outside the range give e below b and skip the loop.
        // With from 100 and an event from 95 to 103, entries 0 to 2 become -1.
        const int64_t b = std::max<int64_t>(ev->start, from);
        const int64_t e = std::min<int64_t>(ev->end, to);
        for (int64_t p = b; p < e; ++p)
            codes_[static_cast<size_t>(p - from)] = -1;
    }
}

void SequenceArtifactMetricsAlgo::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end; // nothing before the window end is needed again
    const SequenceArtifactMetricsAlgo& algo = owner();
    const ArtifactOptions& opt = algo.options_;
    const uint32_t k = static_cast<uint32_t>(g_.k);
    // The first and last k positions of a contig have no whole context.
    const uint32_t from = std::max(start, k);
    if (from >= end || !ctx_->reference || !ctx_->reads)
        return;
    ref_.resize(static_cast<size_t>(end - from) + 2 * k);
    const int64_t n = ctx_->reference->getSequence(ctx_->shard.contig, from - k, end + k, ref_.data());
    // Too few bases for one whole context; this also keeps the unsigned arithmetic below from
    // wrapping.
    if (n <= static_cast<int64_t>(2 * k))
        return;
    // Goes by the number of bases received, not asked for. With k = 1, start 0, end 100 and only
    // 100 bases received, from is 1 and to is 99, so position 99 is left out.
    const uint32_t to = from + static_cast<uint32_t>(n) - 2 * k;
    contextCodes(static_cast<size_t>(n));
    if (knownSites_)
        excludeKnownSites(start, end, from, to);

    reads_.clear();
    ctx_->reads->getReads(from, to, kReadMask, reads_);
    const int32_t* codes = codes_.data();
    const int8_t* baseCode = algo.baseCode_;
    const uint32_t D = g_.D;
    const int centreShift = 4 * g_.k;
    for (Read* r : reads_) {
        const uint16_t flag = r->flag;
        if ((flag & 0x200) && !opt.include_non_pf_reads)
            continue;
        if ((flag & 0x400) && !opt.include_duplicates)
            continue;
        if (r->mapq < opt.min_map_qual)
            continue;
        // isize is negative for one mate of a pair, hence the absolute value. Unpaired reads are
        // dropped here through their usual isize of 0, which is below a min_insert_size of 60;
        // their flag is not tested. With include_unpaired set, neither limit applies to any read.
        // A max_insert_size of 0 switches off the upper limit.
        if (!opt.include_unpaired) {
            const int64_t insert = std::llabs(static_cast<long long>(r->isize));
            if ((opt.max_insert_size != 0 && insert > opt.max_insert_size) ||
                insert < opt.min_insert_size)
                continue;
        }
        const bool second = (flag & 0x1) && (flag & 0x80);
        const bool reverse = flag & 0x10;
        // Without tandem_reads, a forward first read and a reverse second read share one
        // orientation: flags 99 and 147 give o = 0, flags 83 and 163 give o = 1. With tandem_reads
        // the strand alone decides.
        const bool pro = opt.tandem_reads ? !reverse : second == reverse;
        const int o = pro ? 0 : 1;

        const auto* b = dynamic_cast<const BAMRead*>(r);
        // The group index picks the library below, so a read without a valid group stops the run.
        // Reads dropped by the filters above are not checked.
        if (!b || !b->rg || b->rg->index < 0 ||
            static_cast<size_t>(b->rg->index) >= algo.libraryOfGroup_.size())
            throw RuntimeError(ERRMSG_FORMAT("%s: read %s has no read group of the input header\n",
                                             algo.name_.c_str(), r->name));
        ArtifactShardCounts& table = counts(static_cast<size_t>(algo.libraryOfGroup_[b->rg->index]));

        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        const uint32_t len = static_cast<uint32_t>(std::max(r->len, 0));
        BlockIter it;
        Read::initBlockIter(r, &it, from, to, BLOCK_ALIGNED);
        while (Read::nextBlock(r, &it)) {
            // Also keeps len - it.qbeg below from wrapping.
            if (it.qbeg >= len)
                break;
            // A CIGAR longer than the stored bases reads no further.
            const uint32_t last = std::min(it.rend, it.rbeg + (len - it.qbeg));
            // initBlockIter got from and to as bounds, which is what keeps p - from inside codes.
            for (uint32_t p = it.rbeg, q = it.qbeg; p < last; ++p, ++q) {
                if (quals[q] < opt.min_base_qual)
                    continue;
                const int base = baseCode[static_cast<uint8_t>(bases[q])];
                const int32_t x = codes[p - from];
                if (base < 0 || x < 0)
                    continue;
                // The flanks take 4k bits, so the shift leaves the reference base. With k = 1,
                // code 18 gives 18 >> 4 = 1, a C, and flank 18 & 15 = 2. A read base T there goes
                // to the cell of C, T and flank 2; a read base C goes to the reference count.
                const int centre = x >> centreShift;
                if (base == centre) {
                    table.add(LibraryArtifacts::refIndex(static_cast<uint32_t>(x), o));
                } else {
                    const uint32_t cell =
                        g_.cellIndex(centre, base, static_cast<uint32_t>(x) & (D - 1));
                    table.add(LibraryArtifacts::altIndex(g_, cell, o));
                }
            }
        }
    }
    reads_.clear();
}

// ---------------------------------------------------------------- the algo

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0])
{
    std::fill(std::begin(baseCode_), std::end(baseCode_), static_cast<int8_t>(-1));
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    // Before parsing: the scanner permutes argv.
    const std::string header = ReadMetricsAlgo::headerLine(ctx.cmdline, argc, argv);
    // Returning leaves the parser's standard text, so the texts here are used only for a
    // context_size number out of range.
    auto refusal = [this](const OptionDef& row, const char*, OptionRefused why) {
        if (std::strcmp(row.name, "context_size") != 0 || why == OptionRefused::Malformed)
            return;
        throw InvalidArgument(name_ + (why == OptionRefused::BelowMin
                                           ? ": context_size should be a positive number"
                                           : ": context_size above 5 is not supported"));
    };
    int row = -1;
    int c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, refusal)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option " + std::string(1, static_cast<char>(c)));
        const char* value = parser.text();
        auto truth = [&]() {
            if (std::strcmp(value, "true") == 0)
                return true;
            if (std::strcmp(value, "false") == 0)
                return false;
            throw InvalidArgument(name_ + ": set true or false for argument " + kOptions[row].name);
        };
        switch (row) {
        case OPT_DBSNP:
            if (!check_vcf_file(ctx.reference, value, 1))
                throw InvalidArgument(name_ + ": Contigs in vcf " + value +
                                      " are not compatible with reference");
            options_.dbsnp = value;
            if (ctx.files)
                ctx.files->addInput(value, "known sites");
            knownSites_ = std::make_unique<VCFCache>(options_.dbsnp, GenomeIndex::Param());
            break;
        case OPT_MIN_BASE_QUAL:
            options_.min_base_qual = parser.intValue();
            break;
        case OPT_MIN_MAP_QUAL:
            options_.min_map_qual = parser.intValue();
            break;
        case OPT_MIN_INSERT_SIZE:
            options_.min_insert_size = parser.intValue();
            break;
        case OPT_MAX_INSERT_SIZE:
            options_.max_insert_size = parser.intValue();
            break;
        case OPT_INCLUDE_UNPAIRED:
            options_.include_unpaired = truth();
            break;
        case OPT_INCLUDE_DUPLICATES:
            options_.include_duplicates = truth();
            break;
        case OPT_INCLUDE_NON_PF_READS:
            options_.include_non_pf_reads = truth();
            break;
        case OPT_TANDEM_READS:
            options_.tandem_reads = truth();
            break;
        case OPT_CONTEXT_SIZE:
            options_.context_size = parser.intValue();
            break;
        default:
            break;
        }
    }
    // The scanner leaves optind at the first argument that is not an option; exactly one must
    // remain, the prefix of the table files' paths.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    if (!ctx.reference) {
        if (ctx.reads)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference and bam input", name_.c_str()));
    }
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    outputPath_ = argv[optind];
    openOutputs(header);

    // Libraries by LB in header order; sample names joined for every row.
    const std::vector<ReadGroup>& groups = ctx.reads->header()->readGroups;
    std::unordered_map<std::string, int32_t> libraryIndex;
    libraryIndex.max_load_factor(1.0f);
    std::unordered_map<std::string, bool> samples;
    libraryOfGroup_.assign(groups.size(), 0);
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string lib = groups[i].library ? groups[i].library : "UnknownLibrary";
        // emplace keeps an existing entry, so groups that share a library share its index.
        // Libraries A, B, A give the names A, B and libraryOfGroup_ 0, 1, 0.
        auto [it, added] = libraryIndex.emplace(lib, static_cast<int32_t>(libraryNames_.size()));
        if (added)
            libraryNames_.push_back(lib);
        libraryOfGroup_[i] = it->second;
        const std::string sample = groups[i].sample ? groups[i].sample : "UnknownSample";
        // Each distinct sample is joined once, in header order, as in S1,S2; the same joined text
        // goes to the rows of every library.
        if (samples.emplace(sample, true).second)
            sampleAlias_ += (sampleAlias_.empty() ? "" : ",") + sample;
    }
    // Runs parallel to libraryNames_. Engines size their tables from it, so it has to be complete
    // before createEngine is called.
    libraries_.reserve(libraryNames_.size());
    for (size_t i = 0; i < libraryNames_.size(); ++i)
        libraries_.emplace_back(options_.context_size);
    // Only these four capital letters get a code, 0 to 3. Other bytes keep -1, which breaks a
    // context in contextCodes and skips a read base in exec.
    for (int i = 0; i < 4; ++i) {
        baseCode_[static_cast<uint8_t>("ACGT"[i])] = static_cast<int8_t>(i);
    }
}

// A run that did not reach finish leaves no table behind: the outputs remove
// their temporaries.
SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() = default;

void SequenceArtifactMetricsAlgo::openOutputs(const std::string& header)
{
    // Every open is tried; the first failure is reported, and the
    // temporaries of the others go with their objects.
    std::string failed;
    int failedErr = 0;
    for (int t = 0; t < kArtifactTables; ++t) {
        const std::string path = outputPath_ + kArtifactTableSuffix[t];
        declareOutput(path);
        int err = 0;
        // A failure does not leave the loop. err is passed in so that a code can survive the
        // throw, and EIO stands in when none is known, so the message has a reason to print.
        try {
            outputs_[t] = std::make_unique<OutputFile>(path, name_, &err);
            files_[t].reset(outputs_[t]->openFile());
            if (!files_[t])
                err = errno ? errno : EIO;
        } catch (const RuntimeError&) {
            err = err ? err : EIO;
        }
        if (!files_[t] && failed.empty()) {
            failed = path;
            failedErr = err;
        }
    }
    if (!failed.empty())
        throw InvalidArgument("cannot open file " + failed + ", " + std::strerror(failedErr));
    for (auto& f : files_)
        std::fprintf(f.get(), "%s\n", header.c_str());
}

Algo::Engine* SequenceArtifactMetricsAlgo::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void SequenceArtifactMetricsAlgo::merge(const ShardRecord*, Algo::Result* result)
{
    // Takes ownership, so the result is freed on each way out.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    for (size_t lib = 0; lib < r->libraries.size() && lib < libraries_.size(); ++lib) {
        const SparseArtifactCounts& s = r->libraries[lib];
        // raw and the shard's dense table are built for the same context size, so an index means
        // the same slot in both.
        std::vector<uint64_t>& raw = libraries_[lib].raw();
        for (size_t i = 0; i < s.index.size(); ++i)
            raw[s.index[i]] += s.count[i];
    }
}

void SequenceArtifactMetricsAlgo::finish()
{
    // No files are open in help mode, nor after a first finish, since closeOutputs releases them.
    if (!files_[0])
        return;
    for (LibraryArtifacts& lib : libraries_)
        lib.finalize();
    for (int t = 0; t < kArtifactTables; ++t) {
        std::fprintf(files_[t].get(), "%s\n", kArtifactTableTitle[t]);
        for (size_t lib = 0; lib < libraries_.size(); ++lib)
            libraries_[lib].appendRows(static_cast<ArtifactTable>(t), sampleAlias_,
                                       libraryNames_[lib], files_[t].get());
    }
    closeOutputs();
}

// Closes the streams before committing a single output, so a late write error is seen while the
// tables are still temporaries.
void SequenceArtifactMetricsAlgo::closeOutputs()
{
    std::string failed;
    int failedErr = 0;
    for (int t = 0; t < kArtifactTables; ++t) {
        // release keeps the owner from closing the stream a second time.
        FILE* f = files_[t].release();
        if (!f)
            continue;
        // A write that failed (a full disk) fails the run as a failed close.
        const int err = closeStream(f);
        if (err && failed.empty()) {
            failed = outputs_[t]->path();
            failedErr = err;
        }
    }
    // All six or none: the temporaries of a failed set are removed.
    if (!failed.empty()) {
        for (auto& o : outputs_)
            o.reset();
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", name_.c_str(),
                                         failed.c_str(), std::strerror(failedErr)));
    }
    for (auto& o : outputs_) {
        o->commit();
        o.reset();
    }
}

REGISTER_ALGO(SequenceArtifactMetricsAlgo, "SequenceArtifactMetricsAlgo", "", kOptions);
