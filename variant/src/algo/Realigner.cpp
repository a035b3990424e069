/*
 * Shifts reads around indels onto a better alignment and writes them, moved or unchanged, in order
 * through a mate fixer. The algo object parses the options once and holds the settings, intervals
 * and known sites; an engine made from it works through one shard in successive exec calls. In
 * exec, collectEvents turns loci into events, then emitReads passes on the reads before an event
 * and processTarget takes in those at it, handing the ones fit for cleaning to cleanReads. The
 * queue pending_, its index next_ and the pointer lastEmitted_ tie these steps together, so they
 * must run in ascending position. An event that reads of the next window may still reach is
 * carried over to the next call.
 */
#include "algo/Realigner.h"

#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "algo/AlignedRead.h"
#include "algo/RealignConsensus.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "base/timer.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"
#include "readdata/bam_record.h"

namespace {

// The parser hands back a row number of this table, so the row order must match OptionRow; the
// null row ends the table.
const OptionDef kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr, OptionKind::Int, 0},
    kBamCompressionOption,
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr, OptionKind::Int, 0},
    {nullptr, 0, 0, nullptr},
};

// Row numbers of kOptions. A row added or moved there needs the same change here, or the
// constructor's switch stores a value under the wrong setting.
enum OptionRow {
    OPT_KNOWN_SITES,
    OPT_CHUNK_SIZE,
    OPT_BAM_COMPRESSION,
    OPT_OUTPUT_FORMAT,
    OPT_CRAM_WRITE_OPTIONS,
    OPT_INTERVAL_LIST,
    OPT_MAX_ISIZE_FOR_MATEFIX,
};

// Reads of a target beyond this many pass through unchanged.
constexpr size_t kMaxTargetReads = 20000;
// Flag word of reads never realigned: unmapped, secondary, QC-failed, and
// the marks Malformed-Ncigar, zeromapqual, badCigar and Ncigar.
constexpr uint32_t kNotToCleanMask = 0x3A0304;

// Shared by the whole process. Relaxed access is enough because the level guards no other data.
std::atomic<uint32_t> g_debugLevel{0};

} // namespace

uint32_t realignerDebugLevel()
{
    return g_debugLevel.load(std::memory_order_relaxed);
}

// An engine copies the level in init, so a change shows from its next init on, not within a
// running shard.
void setRealignerDebugLevel(uint32_t level)
{
    g_debugLevel.store(level, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- algo

bool Realigner::excludedPlatform(const char* pl)
{
    return pl && (std::strcmp(pl, "454") == 0 || std::strcmp(pl, "LS454") == 0 ||
                  std::strcmp(pl, "IONTORRENT") == 0);
}

// Checks the arguments before it loads anything. When help was printed it returns early, leaving
// the output, the intervals and the known sites unset.
Realigner::Realigner(AlgoContext& ctx, int argc, char** argv) : ReadWriterAlgo(ctx, argv[0])
{
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.bam\n\n"))
        return;

    std::vector<std::string> knownSitesPaths;
    std::string intervalPath;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // The option with a letter is returned as that letter, so its row is set by hand; the
        // others return 0 and come with the row filled in.
        if (c == 'k')
            row = OPT_KNOWN_SITES;
        else if (c != 0)
            throw InvalidArgument("Realigner: unknown option");
        switch (row) {
        case OPT_KNOWN_SITES:
            knownSitesPaths.push_back(optarg);
            // Checked while parsing, so a VCF that doesn't fit the reference stops the run before
            // the caches are opened further down.
            if (!check_vcf_file(ctx.reference, optarg, 1))
                throw InvalidArgument(name_ + ": Contigs in vcf " + optarg +
                                      " are not compatible with reference");
            break;
        case OPT_CHUNK_SIZE:
            chunkSize_ = static_cast<uint32_t>(parser.intValue());
            break;
        case OPT_BAM_COMPRESSION:
            writerOptions_["bam_compression"] = optarg;
            break;
        case OPT_OUTPUT_FORMAT:
            outputFormat_ = optarg;
            break;
        case OPT_CRAM_WRITE_OPTIONS:
            parse_key_values(optarg, ",", "=", writerOptions_);
            break;
        case OPT_INTERVAL_LIST:
            intervalPath = optarg;
            break;
        case OPT_MAX_ISIZE_FOR_MATEFIX:
            maxIsizeForMatefix_ = static_cast<uint32_t>(parser.intValue());
            break;
        default:
            throw InvalidArgument("Realigner: unknown option");
        }
    }
    // Exactly one argument must remain after the options: the output file.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument("Realigner: missing output file");
    if (left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? ERRMSG_FORMAT("%s: Missing reference", name_.c_str())
                                        : ERRMSG_FORMAT("%s: Missing reference and bam input",
                                                        name_.c_str()));
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    output_ = argv[optind];
    addMode(MODE_SHARDED);

    if (!intervalPath.empty()) {
        if (ctx.files)
            ctx.files->addInput(intervalPath, "interval list");
        intervalList_ = std::make_unique<IntervalList>();
        if (!intervalList_->load(intervalPath))
            throw RuntimeError(name_ + ": Failed to load interval list " + intervalPath);
        // Merged before toMap because intervalFrom walks the intervals with a forward cursor and
        // needs them sorted.
        intervalList_->merge();
        std::vector<Contig> contigs;
        std::map<std::string, int> names;
        ctx.reference->getContigs(contigs, names);
        if (intervalList_->checkContigs(contigs) < 1)
            throw RuntimeError(name_ + ": the contigs in target list don't match the reference");
        // Kept apart from the map's content: a contig without intervals then yields no events,
        // instead of being treated as unrestricted.
        hasIntervalList_ = true;
        intervalList_->toMap(intervals_);
    }

    for (const std::string& path : knownSitesPaths) {
        if (ctx.files)
            ctx.files->addInput(path, "known sites");
        knownSites_.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
    }

    if (const char* level = envKnob(EnvKnob::DebugLevel))
        setRealignerDebugLevel(static_cast<uint32_t>(std::atoi(level)));
    // Targets come from the reads and the interval_list option; the
    // driver's intervals would cut the reads the mate fixer needs.
    if (ctx.intervals)
        throw InvalidArgument(name_ + ": interval is not supported");

    // Starts true and is cleared by the first group of another platform. Groups 454 and ILLUMINA
    // give some = true, all = false; 454 alone gives both true. Without read groups it stays true,
    // and excludedRead then turns every read down.
    allGroupsExcluded_ = true;
    for (const ReadGroup& rg : ctx.reads->header()->readGroups) {
        if (excludedPlatform(rg.platform))
            someGroupsExcluded_ = true;
        else
            allGroupsExcluded_ = false;
    }
    declareOutputs();
}

Realigner::~Realigner() = default;

// The engine keeps a pointer to this object's interval map, so the algo must outlive it.
Algo::Engine* Realigner::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// ---------------------------------------------------------------- engine

Realigner::Engine::Engine(AlgoContext& ctx, Realigner& algo)
    : ReadWriterAlgo::Engine(ctx, algo),
      mateFixer_(&ctx, writer_, static_cast<int32_t>(algo.maxIsizeForMatefix()), 200, 150000),
      chunkSize_(algo.chunkSize()), allGroupsExcluded_(algo.allGroupsExcluded()),
      someGroupsExcluded_(algo.someGroupsExcluded()), maxIsizeForMatefix_(algo.maxIsizeForMatefix()),
      hasIntervalList_(algo.hasIntervalList()), intervals_(&algo.intervals())
{
    mateFixer_.setOwnerName(algo.name());
    // Each engine gets its own cache objects, since setContig and advance move a cache along the
    // engine's own shard.
    for (const auto& v : algo.knownSites())
        knownSites_.push_back(std::make_unique<VCFCache>(*v));
}

Realigner::Engine::~Engine() = default;

// Prepares the engine for one shard: widens the fetch window and resets the cursors, pending
// events and mate fixer left from the shard before.
void Realigner::Engine::init()
{
    if (ctx_->mode == MODE_HELP)
        return;
    // Must come first: the widening below starts from the window as it stands after this call.
    ReadWriterAlgo::Engine::init();
    debug_ = realignerDebugLevel();
    // The window grows by w on both sides. With a mate-fix limit of 3000, w is 3500 and a shard
    // 10000-20000 is fetched as 6500-23500.
    const uint32_t w = maxIsizeForMatefix_ + 500;
    // Compared before subtracting, because the unsigned difference would wrap near the contig
    // start; there the window begins at 0.
    fetch_start_ = fetch_start_ > w ? fetch_start_ - w : 0;
    // Without a contig or a known length the upper bound is the largest position, so the end is
    // not cut back.
    const uint64_t contigLength =
        ctx_->current_contig && ctx_->current_contig->length >= 0
            ? static_cast<uint64_t>(ctx_->current_contig->length)
            : UINT32_MAX;
    // Added in 64 bits so that an end near the 32-bit maximum is clamped rather than wrapped.
    fetch_end_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{fetch_end_} + w, contigLength));
    // The first exec therefore marks loci from the widened start, not from the shard's own.
    lastLocus_ = fetch_start_;
    lastEmitted_ = nullptr;
    events_.clear();
    for (const auto& v : knownSites_)
        v->setContig(ctx_->shard.contig);
    mateFixer_.setDebugStream(debug_ & 0x20 ? stderr : nullptr);
    mateFixer_.reset(static_cast<int32_t>(fetch_start_));
    intervalIndex_ = 0;
    // Stays null when the list has nothing on this contig, which collectEvents takes as no
    // targets.
    contigIntervals_ = nullptr;
    if (hasIntervalList_ && ctx_->shard.contig) {
        auto it = intervals_->find(ctx_->shard.contig);
        if (it != intervals_->end())
            contigIntervals_ = &it->second;
    }
}

// Prints rec if given, else the read as it stands. The entry around rec is made without
// OWNS_RECORD, so the record stays with the caller.
void Realigner::Engine::debugRecord(const char* title, Read* r, const bam1_t* rec)
{
    if (title)
        std::fputs(title, stderr);
    std::unique_ptr<MateFixRecord> e;
    if (rec) {
        e.reset(new MateFixRecord(const_cast<bam1_t*>(rec), 0));
    } else {
        e.reset(unchangedEntry(r));
    }
    RealignMateFixer::printEntry(stderr, *e, false);
    std::fputc('\n', stderr);
}

// Marks the loci [from, to) from known sites and reads, then appends the resulting events to
// events_ or merges them into the last one there. Index i of loci_ stands for position from + i.
void Realigner::Engine::collectEvents(uint32_t from, uint32_t to)
{
    if (to <= from)
        return;
    if (hasIntervalList_) {
        if (!contigIntervals_)
            return;
        // The cursor only moves forward, which works because exec never passes a lower from than
        // before. If the next interval starts at or after to, the window holds no listed locus and
        // the marking is skipped.
        const Region* iv = intervalFrom(*contigIntervals_, intervalIndex_, from);
        if (!iv || iv->start >= to)
            return;
    }
    loci_.assign(to - from, LocusMark{});
    TargetDebug dbg;
    // 0x18 joins the two bits of TargetDebug::level, 0x8 and 0x10. Otherwise dbg.out stays null,
    // and markRead may leave work for settleMarks.
    if (debug_ & 0x18) {
        dbg.out = stderr;
        dbg.level = debug_;
        dbg.shardStart = ctx_->shard_start;
        dbg.shardEnd = ctx_->shard_end;
        dbg.contig = ctx_->shard.contig;
    }
    std::vector<const VCFCache::Event*> sites;
    for (const auto& v : knownSites_) {
        sites.clear();
        v->getEvents(from, to, sites);
        for (const VCFCache::Event* s : sites)
            markKnownSite(loci_, from, s->start, std::strlen(s->column(VCFCache::Event::REF)),
                          s->column(VCFCache::Event::ALT), s->column(VCFCache::Event::ID), dbg);
    }
    listed_.clear();
    ctx_->reads->getReads(from, to, realigner().targetReadMask(), listed_);
    for (const Read* r : listed_)
        markRead(loci_, from, r, dbg);
    // Has to follow the last markRead and precede makeEvents, which would otherwise see loci whose
    // farestPos is still incomplete.
    settleMarks(loci_, from);
    listed_.clear();
    makeEvents(loci_, from, ctx_->shard.contig, contigIntervals_, intervalIndex_, events_, dbg);
}

// Finds where writing stopped in a freshly listed pending_, setting first to the index after
// lastEmitted_. The match is by pointer, so it relies on the read being listed again as the same
// object. Returns false if it is gone, as going on could write reads twice; before the first
// write, first is 0.
bool Realigner::Engine::dropEmitted(size_t& first)
{
    first = 0;
    if (!lastEmitted_)
        return true;
    for (size_t i = 0; i < pending_.size(); ++i)
        if (pending_[i] == lastEmitted_) {
            first = i + 1;
            return true;
        }
    return false;
}

// Writes unchanged the reads from next_ on that end at or before position. It stops at the first
// one reaching further, even if shorter reads follow, which keeps the list order. For position
// 1000 a read ending at 1000 goes out and one ending at 1001 waits.
void Realigner::Engine::emitReads(uint32_t position)
{
    while (next_ < pending_.size()) {
        Read* r = pending_[next_];
        if (r->end > position)
            break;
        ++next_;
        lastEmitted_ = r;
        if (debug_ & 0x1)
            debugRecord("emit ", r);
        mateFixer_.addRead(unchangedEntry(r), true);
    }
}

// Tells whether a read in the target must keep its alignment: it ends before the event begins, its
// platform or flags rule it out, or its insert size is too large. A read without a read group is
// not ruled out by platform.
bool Realigner::Engine::excludedRead(const Read* r, const RealignEvent& e) const
{
    if (static_cast<int64_t>(r->end) <= e.eventStart || allGroupsExcluded_)
        return true;
    if ((r->xflag & BAM_MARK_BADMATE) || (r->flagWord() & kNotToCleanMask))
        return true;
    // A read moved beyond the mate fixer's insert-size limit would leave
    // its mate pointing at its old place: such reads are not cleaned.
    const int64_t limit = maxIsizeForMatefix_;
    // The limit is held in 64 bits so that its negation works; on the unsigned member it would
    // wrap. With 3000, an isize of -3000 passes and -3001 is excluded.
    if (r->isize > limit || r->isize < -limit)
        return true;
    if (someGroupsExcluded_) {
        const auto* br = dynamic_cast<const BAMRead*>(r);
        if (br && br->rg && excludedPlatform(br->rg->platform))
            return true;
    }
    return false;
}

// Takes the reads from next_ on that start at or before eventStop, splits them by excludedRead,
// cleans the fit ones and writes both groups. An event that isn't reportable leaves next_
// untouched, so its reads go out through a later emitReads.
void Realigner::Engine::processTarget(const RealignEvent& e)
{
    if (!e.reportable())
        return;
    // Events in the widened flanks are not printed; positions are shown 1-based.
    if ((debug_ & 0x4) && static_cast<uint32_t>(e.eventStart) >= ctx_->shard_start &&
        static_cast<uint32_t>(e.eventStart) < ctx_->shard_end) {
        std::fprintf(stderr, "%s:%d", ctx_->shard.contig, e.eventStart + 1);
        if (e.eventStop > e.eventStart)
            std::fprintf(stderr, "-%d", e.eventStop + 1);
        std::fputc('\n', stderr);
    }
    std::vector<Read*> toClean, notToClean;
    CleanedMap cleaned;
    while (next_ < pending_.size()) {
        Read* r = pending_[next_];
        // Ends the scan at the first read past the event, which relies on pending_ being sorted by
        // start.
        if (static_cast<int64_t>(r->pos) > e.eventStop)
            break;
        ++next_;
        lastEmitted_ = r;
        (excludedRead(r, e) ? notToClean : toClean).push_back(r);
        if (static_cast<int64_t>(r->end) > e.eventStart &&
            toClean.size() + notToClean.size() >= kMaxTargetReads) {
            // At the cap cleaned is still empty, so the reads gathered so far go out unchanged.
            // The rest of the target stays in pending_ for the calls that follow.
            emitTargetReads(toClean, notToClean, cleaned);
            return;
        }
    }
    if (!toClean.empty())
        cleanReads(e, toClean, cleaned);
    if (!toClean.empty() || !notToClean.empty())
        emitTargetReads(toClean, notToClean, cleaned);
}

// Merges both groups into one sorted run for the mate fixer. A read found in cleaned goes out as
// its new record, the others as they are.
void Realigner::Engine::emitTargetReads(const std::vector<Read*>& toClean,
                                        const std::vector<Read*>& notToClean, CleanedMap& cleaned)
{
    // Runs before the loop below, which takes the records over; getRecord(false) leaves them with
    // the AlignedRead.
    if (debug_ & 0x2) {
        std::fputs("readsNotToClean:\n", stderr);
        for (Read* r : notToClean)
            debugRecord(nullptr, r);
        std::fputs("readsToClean:\n", stderr);
        for (Read* r : toClean) {
            auto it = cleaned.find(r);
            bam1_t* rec = it != cleaned.end() ? it->second->getRecord(false) : nullptr;
            debugRecord(nullptr, r, rec);
        }
        std::fputs("-----\n", stderr);
    }
    std::vector<std::unique_ptr<MateFixRecord>> entries;
    entries.reserve(toClean.size() + notToClean.size());
    for (Read* r : notToClean)
        entries.emplace_back(unchangedEntry(r));
    for (Read* r : toClean) {
        auto it = cleaned.find(r);
        // With true the record passes to this function, which must either destroy it or give it to
        // an entry that owns it.
        bam1_t* rec = it != cleaned.end() ? it->second->getRecord(true) : nullptr;
        // A moved read that would land before reads already written keeps
        // its alignment; so does one whose record could not be built.
        if (rec && static_cast<uint32_t>(rec->core.pos) < static_cast<uint32_t>(mateFixer_.floor()) &&
            static_cast<uint32_t>(r->pos) >= static_cast<uint32_t>(mateFixer_.floor())) {
            // With a floor of 5000, a read moved from 5010 to 4990 goes back to 5010. One that
            // started at 4995 keeps its move, since its old place is below the floor as well.
            bam1_destroy(rec);
            rec = nullptr;
        }
        if (rec)
            entries.emplace_back(new MateFixRecord(rec, MateFixRecord::MODIFIED | MateFixRecord::OWNS_RECORD));
        else
            entries.emplace_back(unchangedEntry(r));
    }
    // Moved reads may have changed places, so the groups are sorted together. On a tie the stable
    // sort keeps the uncleaned reads first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::unique_ptr<MateFixRecord>& a, const std::unique_ptr<MateFixRecord>& b) {
                         return compareMateFixRecords(*a, *b) < 0;
                     });
    for (auto& e : entries) {
        if (debug_ & 0x1) {
            std::fputs("emit ", stderr);
            RealignMateFixer::printEntry(stderr, *e, false);
            std::fputc('\n', stderr);
        }
        mateFixer_.addRead(e.release(), false);
    }
}

// Builds candidate consensuses from known indels and from the reads' own indels, picks the one the
// reads fit best, and fills cleaned with the reads that gain a new alignment. Every early return
// leaves cleaned empty, so the target is then written unchanged. toClean must not be empty.
void Realigner::Engine::cleanReads(const RealignEvent& e, const std::vector<Read*>& toClean,
                                   CleanedMap& cleaned)
{
    const bool dbg = debug_ & 0x2;
    // Taken as the lowest start of the target, which holds because toClean keeps the order of
    // pending_.
    const Read* first = toClean.front();
    // Reads near what a full queue already wrote may not move.
    if (mateFixer_.lastFlushedPos() != -1 &&
        int64_t{mateFixer_.lastFlushedPos()} + mateFixer_.maxInsertSize() >= first->pos)
        return;
    if (dbg) {
        std::fprintf(stderr, "clean reads for %s:%d", ctx_->shard.contig, e.eventStart + 1);
        if (e.eventStop > e.eventStart)
            std::fprintf(stderr, "-%d", e.eventStop + 1);
        std::fputc('\n', stderr);
        for (Read* r : toClean)
            debugRecord(nullptr, r);
        std::fputs("-----\n", stderr);
    }

    // The reference window around the reads.
    int32_t lead = 0, trail = 0;
    toClean.front()->softClipLengths(lead, trail);
    // Soft clips count as if aligned: a read at 100 with 10 leading clipped bases gives lo = 90.
    // The minimum with eventStop keeps the event inside the window.
    const int64_t lo = std::min<int64_t>(e.eventStop, std::max<int64_t>(0, int64_t{first->pos} - lead));
    int64_t hi = e.eventStart;
    for (Read* r : toClean) {
        r->softClipLengths(lead, trail);
        hi = std::max<int64_t>(hi, int64_t{r->end} + trail);
    }
    // 30 more bases on each side, cut off at the contig start: lo = 90 gives ws = 60, lo = 20
    // gives 0. From here on, ws is the offset between reference positions and indexes into ref and
    // coverage.
    const int32_t ws = static_cast<int32_t>(lo < 30 ? 0 : lo - 30);
    const int64_t we = hi + 30;
    std::vector<uint8_t> coverage(static_cast<size_t>(we - ws));
    for (Read* r : toClean)
        for (int64_t p = r->pos; p < r->end && p < we; ++p)
            if (p >= ws)
                coverage[static_cast<size_t>(p - ws)] = 1;
    std::string ref(static_cast<size_t>(we - ws), '\0');
    const int64_t got = ctx_->reference->getSequence(ctx_->shard.contig, static_cast<uint32_t>(ws),
                                                     static_cast<uint32_t>(we), ref.data());
    if (got <= 0)
        return;
    // The reference may return fewer bases than asked for, so later bounds use ref.size() and not
    // we - ws.
    ref.resize(static_cast<size_t>(got));
    if (dbg)
        std::fprintf(stderr, "leftMostIndex=%d ref=%s\n", ws + 1, ref.c_str());

    std::vector<Consensus> cons;
    // Consensuses are unique by sequence and the first one stays. Known sites are added before the
    // reads, so they win over an equal one built from a read.
    std::set<std::string> seen;
    auto addConsensus = [&](Consensus&& c) {
        if (seen.insert(c.str).second) {
            cons.push_back(std::move(c));
            return true;
        }
        return false;
    };

    // Known indels under the reads.
    std::vector<const VCFCache::Event*> sites, candidates;
    for (const auto& v : knownSites_)
        v->getEvents(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), sites);
    // Lets a site become a candidate once, however many reads overlap it.
    std::vector<bool> taken(sites.size());
    for (Read* r : toClean)
        for (size_t k = 0; k < sites.size(); ++k)
            if (!taken[k] && sites[k]->end >= static_cast<int64_t>(r->pos) &&
                sites[k]->start < static_cast<int64_t>(r->end)) {
                taken[k] = true;
                candidates.push_back(sites[k]);
            }
    for (const VCFCache::Event* v : candidates) {
        const char* refText = v->column(VCFCache::Event::REF);
        const char* altText = v->column(VCFCache::Event::ALT);
        const int32_t p = v->start;
        const int32_t r = static_cast<int32_t>(std::strlen(refText));
        const int32_t a = static_cast<int32_t>(std::strlen(altText));
        // Accepts a single-allele indel with one shared anchor base whose REF lies inside the
        // window. A to ATG and ATG to A pass; AT to ATG fails, as neither side is one base long.
        bool ok = v->end > lo && p < hi && !(r == 1 && a == 1) && !std::strchr(altText, ',') &&
                  classifyAllele(static_cast<size_t>(r), altText, static_cast<size_t>(a)) == ALLELE_INDEL &&
                  ((r == 1 && a > 1) || (r > a && a == 1)) && altText[0] == refText[0] && p >= ws &&
                  int64_t{p} + r < we;
        if (ok) {
            ok = false;
            // At least one position of the site must lie under an aligned read of the target.
            for (int64_t q = std::max<int64_t>(p, ws); q < v->end && q < we; ++q)
                ok = ok || coverage[static_cast<size_t>(q - ws)];
        }
        // ref holds the window's bases, from ws on.
        if (ok && int64_t{p} - ws + r <= static_cast<int64_t>(ref.size())) {
            Consensus c;
            createKnownIndelConsensus(ref, ws, p, r, altText, c);
            addConsensus(std::move(c));
        }
    }
    if (dbg) {
        std::fputs("altConsenses from knownIndels:\n", stderr);
        for (const Consensus& c : cons)
            std::fprintf(stderr, "%s\n", c.text().c_str());
    }

    // The reads: scores, left-aligned indels and their consensuses.
    std::vector<Read*> refReads;
    // owned and alt run in parallel, so an index from choice.reads fits both. The objects sit
    // behind pointers, so those in alt hold while owned grows.
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> alt;
    uint64_t totalRawMismatchSum = 0;
    std::vector<uint8_t> refCodes;
    realignBaseCodes(ref, refCodes);
    for (Read* r : toClean) {
        // Reads without a CIGAR, and below those without mismatches, get no AlignedRead. They take
        // no part in the scoring and are written unchanged.
        if (r->n_cigar == 0) {
            refReads.push_back(r);
            continue;
        }
        int32_t s1 = 0, s2 = 0;
        r->softClipLengths(s1, s2);
        const int32_t m = mismatchQualitySum(r, refCodes, ws, s1, s2, 0, INT32_MAX);
        if (m <= 0) {
            refReads.push_back(r);
            continue;
        }
        owned.push_back(std::make_unique<AlignedRead>(r, s1, s2));
        AlignedRead& a = *owned.back();
        alt.push_back(&a);
        const int matchOps = matchOpCount(r);
        // Two match operations leave an indel between them that can be slid left, so that reads
        // placing the same indel differently in a repeat yield the same consensus.
        if (matchOps == 2) {
            a.stripClipOps();
            std::vector<uint32_t> left =
                leftAlignIndel(a.newCigar, ref.data(), static_cast<int32_t>(ref.size()),
                               r->bases() + s1, a.alignedLength(), static_cast<int32_t>(r->pos) - ws, 0);
            // A deletion slid to the very start: the read starts after it.
            if (!left.empty() && bam_cigar_op(left.front()) == BAM_CDEL) {
                // For a read at 100 with 3D47M, newPos becomes 103 and the CIGAR 47M.
                a.newPos = static_cast<int32_t>(r->pos + bam_cigar_oplen(left.front()));
                left.erase(left.begin());
            }
            a.newCigar = std::move(left);
        }
        a.mismatchScore = m;
        a.alignedScore = alignedMismatchQualitySum(r, ref, ws);
        // Duplicates don't add to the score the consensus must beat, yet they stay in alt and can
        // be moved.
        if (!(r->flag & BAM_FDUP))
            totalRawMismatchSum += static_cast<uint64_t>(m);
        if (matchOps == 2) {
            Consensus c;
            if (createReadConsensus(ref, ws, a, c)) {
                // Taken before the consensus is moved away in the next statement.
                const std::string text = dbg ? c.text() : std::string();
                if (addConsensus(std::move(c)) && dbg) {
                    std::fputs("generate consensus by read:\n", stderr);
                    a.print(stderr);
                    std::fprintf(stderr, "%s\n", text.c_str());
                }
            }
        }
    }
    if (dbg) {
        std::fprintf(stderr, "From reads totalRawMismatchSum=%lu\n",
                     static_cast<unsigned long>(totalRawMismatchSum));
        std::fputs("altConsenses:\n", stderr);
        for (const Consensus& c : cons)
            std::fprintf(stderr, "%s\n", c.text().c_str());
        std::fputs("refReads:\n", stderr);
        for (Read* r : refReads)
            debugRecord(nullptr, r);
        std::fputs("altReads:\n", stderr);
        for (AlignedRead* a : alt)
            a->print(stderr);
    }

    // The best consensus, and whether it is enough better than the reference.
    const bool parallel = chunkSize_ > 0 && ctx_->pool && cons.size() >= 2 &&
                          uint64_t{cons.size()} * alt.size() > chunkSize_;
    // Work is split when there is a pool, at least two consensuses and more read-consensus pairs
    // than chunkSize_. With 4 consensuses and 300 reads, 1200 pairs exceed a chunk size of 1000; a
    // chunk size of 0 keeps it serial.
    const ConsensusChoice choice = parallel
                                       ? findBestConsensusParallel(ctx_->pool, ws, alt, cons, chunkSize_)
                                       : findBestConsensus(ws, alt, cons);
    // Null when no consensus was chosen. It points into cons, which must not grow from here on.
    Consensus* bestPtr = choice.best >= 0 ? &cons[static_cast<size_t>(choice.best)] : nullptr;
    const double improvement = realignImprovement(totalRawMismatchSum, bestPtr);
    if (dbg && bestPtr) {
        const Consensus& best = *bestPtr;
        std::fprintf(stderr, "bestConsensus:%s\nreadIdx", best.text().c_str());
        for (const auto& [j, p] : choice.reads)
            std::fprintf(stderr, ":%d-%d", j, p);
        std::fputc('\n', stderr);
    }
    if (dbg)
        std::fprintf(stderr, "realign improve:%ld*0.001\n", std::lround(improvement * 1000));
    if (!bestPtr || !improvementAccepted(improvement))
        return;
    Consensus& best = *bestPtr;

    // Onto the consensus.
    best.cigar = leftAlignIndel(best.cigar, ref.data(), static_cast<int32_t>(ref.size()), best.str.data(),
                                static_cast<int32_t>(best.str.size()), best.positionOnReference,
                                best.positionOnReference);
    if (dbg)
        std::fprintf(stderr, "left aligned bestConsensus:%s\nupdated reads:\n", best.text().c_str());
    // Stops at the first read that can't be placed. If the second of three fails, the second and
    // third lose their new alignment and the first keeps its own.
    for (size_t k = 0; k < choice.reads.size(); ++k) {
        AlignedRead& a = *alt[static_cast<size_t>(choice.reads[k].first)];
        if (!updateRead(best, ws, a, choice.reads[k].second)) {
            // Reads not placed on the consensus keep their alignment.
            for (size_t rest = k; rest < choice.reads.size(); ++rest) {
                AlignedRead& b = *alt[static_cast<size_t>(choice.reads[rest].first)];
                b.newCigar.clear();
                b.newPos = -1;
            }
            break;
        }
    }
    // The new alignments are judged as a group first; if they fail, none is taken over, whatever
    // the single reads gained.
    if (!alternateReducesEntropy(alt, ref, ws, dbg ? stderr : nullptr))
        return;
    for (const auto& [j, p] : choice.reads) {
        std::unique_ptr<AlignedRead>& a = owned[static_cast<size_t>(j)];
        if (!a->acceptNewAlignment(200))
            continue;
        // 255 means in SAM that the quality is unavailable, so it is left alone. Others rise by 10
        // up to 254 and never turn into 255: 60 becomes 70, 250 becomes 254.
        if (a->read->mapq != 255)
            a->mapq = std::min(a->read->mapq + 10, 254);
        // MD and NM describe the old alignment and must be worked out again for the new position
        // and CIGAR.
        a->computeMdNm(ref, ws);
        if (dbg)
            a->print(stderr);
        Read* r = a->read;
        // The map takes ownership and leaves a null in owned, so a read must not occur twice in
        // choice.reads.
        cleaned[r] = std::move(a);
    }
}

// Handles one window of the shard. Calls must come in ascending order, because the event cursor,
// the last written read and the fetch start carry over between them.
void Realigner::Engine::exec(uint32_t start, uint32_t end)
{
    // The last window also takes in the widened flank, so a shard 10000-20000 with w = 3500 ends
    // at 23500.
    if (end == ctx_->shard_end)
        end = fetch_end_;
    const bool last = end == fetch_end_;
    for (const auto& v : knownSites_)
        v->advance(fetch_start_, end);
    collectEvents(lastLocus_, end);
    // Loci up to here are done; the next call goes on from this point and doesn't mark them again.
    lastLocus_ = std::max(lastLocus_, end);

    // The list starts at the last written read so that this read is in it again and dropEmitted
    // can find its place.
    const uint32_t listStart = lastEmitted_ ? lastEmitted_->pos : fetch_start_;
    if (debug_ & 0x40)
        std::fprintf(stderr, "s = %d e = %d s_ = %d \n", start, end, listStart);
    pending_.clear();
    ctx_->reads->getReads(listStart, end, rwAlgo().readFlagMask(), pending_);
    if (!dropEmitted(next_))
        throw RuntimeError(ERRMSG_FORMAT("%s: read %s left the read window before it was written\n",
                                         algo_->name().c_str(), lastEmitted_->name));
    const size_t listed = pending_.size();

    if (events_.empty()) {
        emitReads(end);
    } else {
        // The last event is set apart because makeEvents may still merge one from the next window
        // into it. The earlier ones are final and are worked off in order.
        RealignEvent tail = std::move(events_.back());
        events_.pop_back();
        for (const RealignEvent& e : events_) {
            emitReads(e.entryPos());
            processTarget(e);
        }
        // Emptied after the loop, so events_ holds at most the tail when the next call begins.
        events_.clear();
        emitReads(tail.entryPos());
        // Done now if this is the last window, or if no read of the event reaches past end.
        if (last || tail.farestPos <= 0 || static_cast<uint32_t>(tail.farestPos) <= end) {
            processTarget(tail);
            emitReads(end);
        } else {
            // Reads of the next window may still reach it.
            const bool reportable = tail.reportable();
            // A held reportable event keeps its reads in pending_ unwritten, and the next call
            // lists them again. One without a usable span is kept just for merging, so reads up to
            // end can go out.
            events_.push_back(std::move(tail));
            if (!reportable)
                emitReads(end);
        }
    }
    if (last) {
        // No end exceeds this position, so whatever is left is written before the mate fixer is
        // flushed.
        emitReads(UINT32_MAX);
        mateFixer_.flushAtShardEnd();
    }

    // Finds the new fetch_start_: the lowest of end, the held event's entry, the last written read
    // and the mate fixer's floor, but never below the old one. With end 20000, entry 19500, last
    // read 19400 and floor 18900, it becomes 18900.
    uint32_t c = end;
    if (!events_.empty()) {
        const RealignEvent& p = events_.front();
        if (p.eventStart >= 0 && p.reportable() && p.entryPos() > 0)
            c = p.entryPos();
    }
    if (lastEmitted_)
        c = std::max(std::min(c, lastEmitted_->pos), fetch_start_);
    // A negative floor turns into a huge unsigned value here and so doesn't lower c.
    c = std::max(std::min(c, static_cast<uint32_t>(mateFixer_.floor())), fetch_start_);
    fetch_start_ = c;
    if (debug_ & 0x80) {
        std::fprintf(stderr,
                     "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu "
                     "curr_mem=%d peak_mem=%d ",
                     start, lastEmitted_ ? static_cast<int>(lastEmitted_->pos) : -1,
                     mateFixer_.floor(), c, static_cast<unsigned long>(listed),
                     static_cast<int>(get_resident_memory() >> 20), static_cast<int>(get_peak_rss() >> 20));
        if (!events_.empty())
            std::fprintf(stderr, "remaining ev : %d-%d\n", events_.back().eventStart + 1,
                         events_.back().farestPos + 1);
        else
            std::fputc('\n', stderr);
    }
    // The pointers hold for this call's listing; the next call lists the reads afresh.
    pending_.clear();
}

REGISTER_ALGO(Realigner, "Realigner", "Realigner", kOptions);
