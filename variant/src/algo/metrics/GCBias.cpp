/*
 * Relates coverage to the GC content of the reference: it counts reference windows by GC
 * percentage, counts the reads that start in them, and turns the two into coverage relative to the
 * mean. The constructor settles the list of level entries once, and metrics and engines index
 * their counts by position in that list. An engine's exec tallies windows and then calls the base
 * class, while processReads places reads; both use gcAt on a sliding piece of reference maintained
 * by reach. Raw counts have to be merged before finalize derives bins, dropouts and bands, and the
 * text getters print just the entries finalize marked as written.
 */
#include "algo/metrics/GCBias.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/text.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n";

// The constructor's option callback tells these rows apart by name and sends whatever is neither
// summary nor accum_level to its last branch, so a new row needs a test of its own there. The row
// of nulls ends the table.
const OptionDef kOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

// For a shard with this contig name processReads looks up no windows, yet its reads can still
// count as clusters.
const char kNoCoor[] = "NO_COOR";

// The value a read group stands for at a level.
std::string groupValue(const std::string& level, const ReadGroup& rg)
{
    const char* v = nullptr;
    if (level == "SAMPLE")
        v = rg.sample;
    else if (level == "LIBRARY")
        v = rg.library;
    else
        v = rg.platformUnit ? rg.platformUnit : rg.id;
    // Read groups that lack the field all get "unknown" and so share one entry at that level. At
    // the read-group level this takes both platform unit and id to be null, as the id stands in
    // for a missing unit.
    return v ? v : "unknown";
}

const char* levelDisplayName(const std::string& level)
{
    if (level == "ALL_READS")
        return "All Reads";
    if (level == "SAMPLE")
        return "Sample";
    if (level == "LIBRARY")
        return "Library";
    return "Read Group";
}

void appendf(std::string& out, const char* fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    out += buf;
}

} // namespace

// ---------------------------------------------------------------- levels

std::vector<GCBiasLevel> gcBiasLevels(const GCBiasOptions& options,
                                      const std::vector<ReadGroup>& readGroups)
{
    std::vector<GCBiasLevel> levels;
    // The UNIQUE twin directly follows its plain entry. Both carry the same level and value, so
    // they match the same read groups and differ just in whether processReads skips duplicates.
    const auto add = [&](const std::string& level, const std::string& value) {
        levels.push_back({level, false, value});
        if (options.alsoIgnoreDuplicates)
            levels.push_back({level, true, value});
    };
    // Added whatever accumLevels holds, so the list is never empty and a read without a read group
    // still has an entry to count for.
    add("ALL_READS", "All Reads");
    for (const char* level : {"SAMPLE", "LIBRARY", "READ_GROUP"}) {
        if (!options.accumLevels.count(level))
            continue;
        // Starts afresh for each level, so a sample and a library of the same name both get an
        // entry. Two read groups with sample S1 and libraries L1 and L2 give, with SAMPLE and
        // LIBRARY asked for, the entries All Reads, S1, L1 and L2, or eight when the UNIQUE twins
        // are added.
        std::set<std::string> seen;
        for (const ReadGroup& rg : readGroups) {
            const std::string value = groupValue(level, rg);
            if (seen.insert(value).second)
                add(level, value);
        }
    }
    return levels;
}

bool gcBiasLevelMatches(const GCBiasLevel& level, const ReadGroup* rg)
{
    if (level.level == "ALL_READS")
        return true;
    // Compares through groupValue, the function that made the entry's value, so groups filed under
    // "unknown" find their entry again. A null group matches nothing past ALL_READS.
    return rg && groupValue(level.level, *rg) == level.value;
}

// ---------------------------------------------------------------- metric

GCBiasMetric::GCBiasMetric(const GCBiasOptions& options)
    : options_(&options), counts_(options.levels ? options.levels->size() : 0),
      written_(counts_.size(), 0)
{
}

void GCBiasMetric::handleRead(Read&, const std::string&, uint32_t)
{
    // A single read comes without the engine's read-group lists and sliding reference, so this
    // entry point refuses rather than counting wrongly.
    throw RuntimeError("Not support handleRead in GCBiasMetric");
}

// Adds entry by entry by position, which means something only if both metrics were built from the
// same level list. Bins, dropouts and bands are not combined, so merging has to be done before
// finalize.
void GCBiasMetric::merge(const ReadMetrics& other)
{
    const auto& o = static_cast<const GCBiasMetric&>(other);
    for (size_t i = 0; i < counts_.size() && i < o.counts_.size(); ++i) {
        GCBiasLevelCounts& a = counts_[i];
        const GCBiasLevelCounts& b = o.counts_[i];
        a.totalClusters += b.totalClusters;
        a.alignedReads += b.alignedReads;
        for (int g = 0; g < GCBiasLevelCounts::kBins; ++g) {
            a.windows[g] += b.windows[g];
            a.readStarts[g] += b.readStarts[g];
            a.bases[g] += b.bases[g];
            a.errors[g] += b.errors[g];
        }
    }
}

void GCBiasMetric::finalize()
{
    // The finalized flag makes a second call pass over an entry. Without it the bins would be
    // appended twice and the dropouts would double. Entries with no placed reads keep written_ at
    // 0 and are left out of both tables.
    for (size_t i = 0; i < counts_.size(); ++i)
        if (!counts_[i].finalized && finalizeLevel(i))
            written_[i] = 1;
}

bool GCBiasMetric::finalizeLevel(size_t i)
{
    GCBiasLevelCounts& c = counts_[i];
    c.finalized = true;
    int64_t wt = 0, rt = 0;
    for (int g = 0; g < GCBiasLevelCounts::kBins; ++g) {
        wt += c.windows[g];
        rt += c.readStarts[g];
    }
    // Without read starts the mean would be zero and the divisions by it below meaningless.
    if (rt == 0)
        return false;
    // Read starts per window over all GC values, the yardstick for coverage 1. With 1000 windows
    // and 100 read starts it is 0.1.
    const double mean = static_cast<double>(rt) / static_cast<double>(wt);
    for (int g = 0; g < GCBiasLevelCounts::kBins; ++g) {
        // Protects the divisions by w. Reads placed in a bin without windows get no line, though
        // they remain part of rt and so of the mean.
        if (c.windows[g] <= 0)
            continue;
        GCBiasBin bin;
        bin.gc = g;
        bin.windows = c.windows[g];
        bin.readStarts = c.readStarts[g];
        // The error rate expressed as a Phred score: 5 errors in 5000 bases are a rate of 0.001
        // and give 30. A bin without errors has no finite score and keeps 0.
        if (c.errors[g] >= 1) {
            const double rate = std::max(
                static_cast<double>(c.errors[g]) / static_cast<double>(c.bases[g]), 1e-20);
            bin.meanBaseQuality = static_cast<int32_t>(std::round(-10 * std::log10(rate)));
        }
        const double w = static_cast<double>(c.windows[g]);
        // With a mean of 0.1, a bin of 50 windows and 10 read starts has 10 / 50 / 0.1 = 2, twice
        // the average coverage. The error bar scales the square root of the count in the same way:
        // 3.16 / 50 / 0.1, about 0.63.
        bin.normalizedCoverage = static_cast<double>(c.readStarts[g]) / w / mean;
        bin.errorBarWidth = std::sqrt(static_cast<double>(c.readStarts[g])) / w / mean;
        c.bins.push_back(bin);
        // Percentage points of windows short of reads, GC 50 on both sides.
        const double d = 100 * (w / static_cast<double>(wt) -
                                static_cast<double>(c.readStarts[g]) / static_cast<double>(rt));
        // Surpluses are ignored, so a rich bin does not make up for a poor one. A bin with 8 % of
        // the windows and 5 % of the read starts adds 3.
        if (d > 0) {
            if (g <= 50)
                c.atDropout += d;
            if (g >= 50)
                c.gcDropout += d;
        }
    }
    // Band limits are inclusive and together cover bins 0 to 100. Their order is that of the GC_NC
    // columns in getSummaryTitles.
    static const int kBands[5][2] = {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 100}};
    for (int b = 0; b < 5; ++b) {
        int64_t wb = 0, rb = 0;
        for (int g = kBands[b][0]; g <= kBands[b][1]; ++g)
            if (c.windows[g] > 0) {
                wb += c.windows[g];
                rb += c.readStarts[g];
            }
        // Counts are pooled before dividing, so bins weigh by their windows instead of equally.
        // With a mean of 0.1, 200 windows and 30 read starts give 30 / (200 * 0.1) = 1.5. A band
        // without windows reports 0.
        c.bandCoverage[b] =
            wb == 0 ? 0 : static_cast<double>(rb) / (static_cast<double>(wb) * mean);
    }
    return true;
}

std::string GCBiasMetric::levelFields(size_t i) const
{
    const GCBiasLevel& l = (*options_->levels)[i];
    return std::string(levelDisplayName(l.level)) + (l.unique ? "\tUNIQUE" : "\tALL");
}

std::string GCBiasMetric::groupFields(size_t i) const
{
    const GCBiasLevel& l = (*options_->levels)[i];
    const bool sample = l.level == "SAMPLE", library = l.level == "LIBRARY";
    const bool group = !sample && !library && l.level != "ALL_READS";
    // The leading tab lets callers append this straight after a number. At most one of the three
    // fields is filled; an ALL_READS entry yields three bare tabs, which keeps the column count
    // constant.
    return "\t" + (sample ? l.value : "") + "\t" + (library ? l.value : "") + "\t" +
           (group ? l.value : "");
}

void GCBiasMetric::getTitles(std::vector<std::string>& out) const
{
    // One title for the one table that getTextOutputs appends; the column order here has to follow
    // the order in which that method builds its lines.
    out.emplace_back("ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
                     "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& out) const
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < counts_.size(); ++i) {
        // The flag is set by finalize alone, so calling this earlier yields an empty table.
        if (!written_[i])
            continue;
        const std::string level = levelFields(i), groups = groupFields(i);
        for (const GCBiasBin& b : counts_[i].bins) {
            std::string line = level + "\t" + std::to_string(b.gc) + "\t" +
                               std::to_string(b.windows) + "\t" + std::to_string(b.readStarts) +
                               "\t" + std::to_string(b.meanBaseQuality);
            appendf(line, "\t%lf", b.normalizedCoverage);
            appendf(line, "\t%lf", b.errorBarWidth);
            lines.push_back(line + groups);
        }
    }
    // Pushed even when there are no lines, so that the table still pairs with its title.
    out.push_back(std::move(lines));
}

void GCBiasMetric::getSummaryTitles(std::string& out) const
{
    out = "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\t"
          "GC_DROPOUT\tGC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\t"
          "LIBRARY\tREAD_GROUP";
}

void GCBiasMetric::getSummaryOutputs(std::vector<std::string>& out) const
{
    // Replaces what the caller passed in, unlike getTextOutputs, which appends.
    out.clear();
    for (size_t i = 0; i < counts_.size(); ++i) {
        if (!written_[i])
            continue;
        const GCBiasLevelCounts& c = counts_[i];
        std::string line = levelFields(i) + "\t" + std::to_string(options_->windowSize) + "\t" +
                           std::to_string(c.totalClusters) + "\t" + std::to_string(c.alignedReads);
        appendf(line, "\t%lf", c.atDropout);
        appendf(line, "\t%lf", c.gcDropout);
        for (double v : c.bandCoverage)
            appendf(line, "\t%lf", v);
        out.push_back(line + groupFields(i));
    }
}

// ---------------------------------------------------------------- algo

GCBias::GCBias(AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0])
{
    GCBiasOptions options;
    auto option = [&](int c, int, const OptionParser& parser) {
        if (c != 0)
            throw InvalidArgument(std::string("GCBias: invalid option ") + static_cast<char>(c));
        const char* opt = parser.row().name;
        const char* value = parser.text();
        if (std::strcmp(opt, "summary") == 0) {
            summaryPath_ = value;
        } else if (std::strcmp(opt, "accum_level") == 0) {
            // The first use drops the default, and a repeated option replaces the earlier list
            // instead of adding to it. Words are not checked here; gcBiasLevels ignores the ones
            // it does not know.
            options.accumLevels.clear();
            for (const std::string& word : splitString(value, ','))
                options.accumLevels.insert(word);
        } else {
            options.alsoIgnoreDuplicates = true;
        }
    };
    // On this early return no factory is added here and the summary stays unopened, which is why
    // finish tests isOpen.
    if (!parseCommandLine(argc, argv, kUsage, kOptions, option))
        return;
    // The output was opened by now; it is removed again when this throws.
    if (summaryPath_.empty())
        throw InvalidArgument(name_ + ": missing option --summary");
    summary_.open(summaryPath_, name_);
    declareOutput(summary_.target());
    std::fprintf(summary_.file(), "%s\n", headerLine(ctx.cmdline, argc, argv).c_str());

    static const std::vector<ReadGroup> kNoGroups;
    levels_ = gcBiasLevels(options, ctx.reads && ctx.reads->header()
                                        ? ctx.reads->header()->readGroups
                                        : kNoGroups);
    // The options keep a pointer into this object's levels_, and the builder's copy of them serves
    // both metrics and engines. The list must therefore be complete before the factory is added
    // and stay unchanged afterwards, since counts are sized and indexed by it.
    options.levels = &levels_;
    addFactory(std::make_unique<GCBiasMetricMetricBuilder>(std::move(options)));
}

Algo::Engine* GCBias::createEngine(AlgoContext& ctx)
{
    // Relies on the first factory being the builder added by the constructor; the cast is
    // unchecked.
    const auto& builder = static_cast<const GCBiasMetricMetricBuilder&>(*factories()[0]);
    return new Engine(ctx, *this, builder.options());
}

void GCBias::finish()
{
    if (summary_.isOpen() && !metrics().empty()) {
        auto& metric = static_cast<GCBiasMetric&>(*metrics()[0]);
        // Has to come before the summary getters, which print nothing for entries not yet marked
        // as written. The summary is written and closed here before the base class finishes.
        metric.finalize();
        std::string title;
        metric.getSummaryTitles(title);
        std::vector<std::string> lines;
        metric.getSummaryOutputs(lines);
        FILE* f = summary_.file();
        std::fprintf(f, "%s\n", title.c_str());
        for (const std::string& line : lines)
            std::fprintf(f, "%s\n", line.c_str());
        std::fputc('\n', f);
        summary_.close();
    }
    ReadMetricsAlgo::finish();
}

// ---------------------------------------------------------------- engine

GCBias::Engine::Engine(AlgoContext& ctx, GCBias& algo, const GCBiasOptions& options)
    : ReadMetricsAlgo::Engine(ctx, algo), options_(&options)
{
    const BamHeader* header = ctx.reads ? ctx.reads->header() : nullptr;
    const size_t groups = header ? header->readGroups.size() : 0;
    // Matching strings for each read and entry would be costly, so the matches are worked out once
    // per read group. With entries 0 All Reads, 1 S1 and 2 S2 and two groups of samples S1 and S2,
    // the lists are {0, 1}, {0, 2} and, for reads without a group, {0}.
    entriesOfGroup_.resize(groups + 1);
    for (size_t i = 0; i < options.levels->size(); ++i) {
        const GCBiasLevel& level = (*options.levels)[i];
        for (size_t k = 0; k < groups; ++k)
            if (gcBiasLevelMatches(level, &header->readGroups[k]))
                entriesOfGroup_[k].push_back(i);
        if (gcBiasLevelMatches(level, nullptr))
            entriesOfGroup_[groups].push_back(i);
    }
}

void GCBias::Engine::init()
{
    if (ctx_->mode != MODE_HELP)
        ReadMetricsAlgo::Engine::init();
    const Contig* contig = ctx_->current_contig;
    // A missing contig or a length of 0 or less gives 0, which makes exec and processReads skip
    // all window work. The held reference is dropped as well, because positions on a new contig
    // would otherwise be served from the old one's bases.
    contigLength_ = contig && contig->length > 0 ? static_cast<uint32_t>(contig->length) : 0;
    refStart_ = 0;
    seq_.clear();
    gc_.clear();
    evaluated_ = 0;
}

void GCBias::Engine::reach(uint32_t lo, uint32_t hi)
{
    hi = std::min(hi, contigLength_);
    const uint32_t held = refStart_ + static_cast<uint32_t>(seq_.size());
    if (lo < refStart_ || lo > held) {
        // Far back (a region's first window) or past a gap: start over.
        refStart_ = lo;
        seq_.clear();
        gc_.clear();
        evaluated_ = 0;
    } else if (lo > refStart_) {
        // The three pieces move together so that index 0 means refStart_ again. With refStart_
        // 1000, 300 windows evaluated and lo 1200, 100 stay evaluated and the last of them is
        // still window 1299, so the running counts in gcAt remain valid. If every evaluated window
        // is dropped, evaluated_ becomes 0 and gcAt counts afresh.
        const size_t drop = lo - refStart_;
        seq_.erase(0, drop);
        gc_.erase(gc_.begin(), gc_.begin() + static_cast<std::ptrdiff_t>(drop));
        evaluated_ = evaluated_ > drop ? evaluated_ - drop : 0;
        refStart_ = lo;
    }
    const uint32_t from = refStart_ + static_cast<uint32_t>(seq_.size());
    if (hi <= from)
        return;
    const size_t old = seq_.size();
    seq_.resize(old + (hi - from));
    const char* contig = ctx_->shard.contig;
    const int64_t got = ctx_->reference->getSequence(contig, from, hi, seq_.data() + old);
    if (got < 0)
        throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
    // The fetch may return fewer bases than asked for. Shrinking to what came keeps the end of
    // seq_ truthful, which the bounds checks in gcAt and countMismatchesWithInsDel depend on.
    seq_.resize(old + static_cast<size_t>(got));
    // New entries start at -1 until gcAt evaluates them, and gc_ keeps the length of seq_.
    gc_.resize(seq_.size(), -1);
}

int GCBias::Engine::gcAt(uint32_t s)
{
    const uint32_t w = static_cast<uint32_t>(options_->windowSize);
    if (s < refStart_ || s >= contigLength_)
        return -1;
    // Windows reaching the contig's last base are never counted; reads
    // placed there go under GC 0, as other tools count them.
    if (static_cast<uint64_t>(s) + w >= contigLength_)
        return 0;
    if (s + w > refStart_ + seq_.size())
        return -1;
    const size_t i = s - refStart_;
    // Evaluated in order from the first held window, one base in and one
    // out per step.
    for (; evaluated_ <= i; ++evaluated_) {
        const size_t k = evaluated_;
        const char* win = seq_.data() + k;
        if (k == 0) {
            gcCount_ = nCount_ = 0;
            for (uint32_t j = 0; j < w; ++j) {
                gcCount_ += win[j] == 'C' || win[j] == 'G';
                nCount_ += win[j] == 'N';
            }
        } else {
            // The base that left sits just before the window. It is still held, because k is at
            // least 1 in this branch.
            const char in = win[w - 1], out = win[-1];
            gcCount_ += (in == 'C' || in == 'G') - (out == 'C' || out == 'G');
            nCount_ += (in == 'N') - (out == 'N');
        }
        // Five or more N make a window unusable, for reads as well as for the window tally. The
        // percentage is truncated and N stay in the denominator: 61 G or C in a window of 150 give
        // 6100 / 150 = 40.
        gc_[k] = static_cast<int8_t>(nCount_ > 4 ? -1
                                                 : std::min(100, gcCount_ * 100 / static_cast<int>(w)));
    }
    return gc_[i];
}

void GCBias::Engine::exec(uint32_t start, uint32_t end)
{
    const uint32_t w = static_cast<uint32_t>(options_->windowSize);
    const char* contig = ctx_->shard.contig;
    if (ctx_->reference && contig && contigLength_ > 0) {
        // The last window tallied starts at end - 1 and needs bases up to end - 1 + w. The w bases
        // before start are held too, since a reverse-strand read's window can begin ahead of the
        // read.
        reach(start >= w ? start - w : 0, end + w);
        auto& counts = static_cast<GCBiasMetric&>(*metrics_[0]).counts();
        const uint64_t last = contigLength_ > w ? contigLength_ - w : 0; // never counted
        // Every level entry counts every window: tallied once, then added
        // to each (thousands with read-group levels).
        int64_t windows[GCBiasLevelCounts::kBins] = {};
        bool any = false;
        // Window 0 is left out, just as processReads places no read at 0. For a contig of 1000
        // bases and w 100 the starts run from 1 to 899.
        for (uint32_t s = std::max(start, 1u); s < end && s < last; ++s) {
            const int g = gcAt(s);
            if (g < 0)
                continue;
            ++windows[g];
            any = true;
        }
        if (any)
            for (GCBiasLevelCounts& c : counts)
                for (int g = 0; g < GCBiasLevelCounts::kBins; ++g)
                    c.windows[g] += windows[g];
    }
    ReadMetricsAlgo::Engine::exec(start, end);
}

int GCBias::Engine::countMismatchesWithInsDel(Read* read)
{
    const char* bases = read->bases();
    const uint32_t len = read->len > 0 ? static_cast<uint32_t>(read->len) : 0;
    const uint32_t held = refStart_ + static_cast<uint32_t>(seq_.size());
    int errors = 0;
    BlockIter it;
    // Stopping at the end of the held reference keeps the index into seq_ in range; aligned bases
    // before refStart_ are passed over by the test in the loop.
    Read::initBlockIter(read, &it, read->pos, std::min(read->end, held),
                        BLOCK_ALIGNED | BLOCK_INSERTION | BLOCK_DELETION);
    while (Read::nextBlock(read, &it)) {
        // Gaps count by length, not as one event: a mismatch, a 2-base deletion and a 3-base
        // insertion make 6 errors.
        if (it.kind == BLOCK_DELETION) {
            errors += static_cast<int>(it.rend - it.rbeg);
        } else if (it.kind == BLOCK_INSERTION) {
            errors += static_cast<int>(it.qend - it.qbeg);
        } else {
            for (uint32_t p = it.rbeg, q = it.qbeg; p < it.rend && q < len; ++p, ++q)
                if (p >= refStart_ &&
                    std::toupper(static_cast<unsigned char>(bases[q])) !=
                        std::toupper(static_cast<unsigned char>(seq_[p - refStart_])))
                    ++errors;
        }
    }
    return errors;
}

void GCBias::Engine::processReads(std::vector<Read*>& reads, uint32_t lowBound, uint32_t windowEnd,
                                  uint32_t maxEnd)
{
    const uint32_t w = static_cast<uint32_t>(options_->windowSize);
    const char* contig = ctx_->shard.contig;
    const bool mapped = ctx_->reference && contig && std::strcmp(contig, kNoCoor) != 0 &&
                        contigLength_ > 0;
    // Low enough for a reverse read, whose window starts w before its end, and high enough for the
    // window a base after a forward read's start and for comparing bases up to maxEnd.
    if (mapped)
        reach(lowBound >= w ? lowBound - w : 0, std::max(windowEnd, maxEnd) + w + 1);
    auto& metric = static_cast<GCBiasMetric&>(*metrics_[0]);
    auto& counts = metric.counts();
    const auto& levels = *options_->levels;
    for (Read* read : reads) {
        const uint16_t flag = read->flag;
        if (read->len <= 0)
            continue;
        const ReadGroup* rg = static_cast<BAMRead*>(read)->rg;
        // A missing group or an index outside the header's list falls to the last slot, the one
        // for reads without a group.
        const size_t group = rg && rg->index >= 0 && static_cast<size_t>(rg->index) + 1 < entriesOfGroup_.size()
                                 ? static_cast<size_t>(rg->index)
                                 : entriesOfGroup_.size() - 1;
        // Where the read starts: the window that ends with its last aligned
        // base on the reverse strand, else the one a base after its first.
        int g = -1;
        if (mapped && !(flag & 0x4)) {
            // A forward read at 500 goes to window 501; a reverse read ending at 1150 with w 100
            // goes to 1050, whose last base is 1149. Signed arithmetic lets a reverse read ending
            // within the first w bases come out at 0 or below, and it is then not placed.
            const int64_t pos = (flag & 0x10) ? static_cast<int64_t>(read->end) - w
                                              : static_cast<int64_t>(read->pos) + 1;
            if (pos > 0)
                g = gcAt(static_cast<uint32_t>(pos));
        }
        // Counted at the first entry that needs it and reused for the others, as the comparison is
        // the costly part; -1 means not yet done.
        int errors = -1;
        for (size_t i : entriesOfGroup_[group]) {
            if (levels[i].unique && (flag & 0x400))
                continue;
            GCBiasLevelCounts& c = counts[i];
            // Counts a cluster once per pair, at its first read, or at an unpaired read. This
            // comes before the unmapped test, so clusters include unmapped reads while
            // alignedReads does not.
            if (!(flag & 0x1) || (flag & 0x40))
                ++c.totalClusters;
            if (flag & 0x4)
                continue;
            ++c.alignedReads;
            // An aligned read without a usable window counts as aligned but enters no GC bin.
            if (g < 0)
                continue;
            if (errors < 0)
                errors = countMismatchesWithInsDel(read);
            ++c.readStarts[g];
            c.bases[g] += read->len;
            c.errors[g] += errors;
        }
    }
}

REGISTER_ALGO(GCBias, "GCBias", "GCBias", kOptions);
