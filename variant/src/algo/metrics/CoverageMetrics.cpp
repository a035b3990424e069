/*
 * Writes depth of coverage per reference position and gathers the statistics behind the summary
 * tables, split by groups of read groups such as samples or libraries. The constructor reads the
 * options, turns the header's read groups into partitions, groups and slots, and opens the main
 * table. An Engine then works shard by shard: init() clears its state, exec() counts reads over a
 * window and handles its loci one by one, and finish() hands a Result with the statistics and a
 * temporary text file to merge(). merge() appends that text and sums the statistics region by
 * region, so results must arrive in output order. The final finish() closes the last region,
 * writes the remaining tables and commits the main one.
 */
#include "algo/metrics/CoverageMetrics.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "algo/metrics/MetricsFile.h"
#include "algo/shard_files.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/OutputFile.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadClip.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/RefSeqTable.h"
#include "readdata/Region.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] depth\n\n";

// Bin indices of the depth lookup are 16-bit.
constexpr int32_t kMaxBinCount = 32765;

// The quality bounds and the count type take any 32-bit value: -1 and the
// largest value are their "no bound" defaults, any count type beyond 1 is
// the same-base rule.
const OptionDef kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)", OptionKind::Int},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)", OptionKind::Int},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)", OptionKind::Int},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)", OptionKind::Int},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)", OptionKind::Int},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center "
     "(default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics", OptionKind::Int, 0, INT32_MAX},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)", OptionKind::Int, 0, INT32_MAX},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)", OptionKind::Int, 1,
     INT32_MAX},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)", OptionKind::Int, 1,
     kMaxBinCount},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)",
     OptionKind::Word, 0, 0, "log|linear", ": unknown histogram_scale "},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Bits of the read-flag mask the option cannot change.
constexpr uint32_t kFixedReadFlagBits = 0x320204;

} // namespace

// ---------------------------------------------------------------- TextFile

CoverageMetrics::TextFile::TextFile(const std::string& path, const std::string& algo) : path_(path)
{
    // Receives the system error from OutputFile. If the constructor throws and leaves it at 0, the
    // message falls back to EIO so that it does not report success as the cause.
    int err = 0;
    try {
        output_ = std::make_unique<OutputFile>(path, algo, &err);
    } catch (const RuntimeError&) {
        throw InvalidArgument(algo + ": cannot open file " + path + ", " +
                              std::strerror(err ? err : EIO));
    }
    file_ = output_->openFile();
    if (!file_) {
        // Saved before output_.reset(), whose cleanup may overwrite errno.
        err = errno;
        output_.reset();
        throw InvalidArgument(algo + ": cannot open file " + path + ", " + std::strerror(err));
    }
}

CoverageMetrics::TextFile::~TextFile()
{
    // Not closed: the run failed, the temporary goes with the OutputFile.
    if (file_)
        std::fclose(file_);
}

// Closes the stream first and commits only if that succeeded, so a failed last write leaves the
// output uncommitted. A second call does nothing.
void CoverageMetrics::TextFile::close()
{
    if (!file_)
        return;
    FILE* f = file_;
    // Cleared before closing: if closeStream reports an error and this throws, the destructor must
    // not close the same stream again.
    file_ = nullptr;
    if (const int err = closeStream(f))
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to close file %s: %s\n", path_.c_str(), std::strerror(err)));
    output_->commit();
    output_.reset();
}

// ---------------------------------------------------------------- construction

CoverageMetrics::CoverageMetrics(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    // When help is printed the constructor returns early and output_ stays null, which finish()
    // takes as the sign that there is nothing to write.
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;

    int low = 1, high = 500, bins = 499;
    bool logScale = true;
    // Gives the bin count its own message when the value is a number outside the permitted range.
    // Malformed numbers and the other options pass through this callback without an exception from
    // it.
    auto refusal = [this](const OptionDef& row, const char*, OptionRefused why) {
        if (std::strcmp(row.name, "histogram_bin_count") == 0 && why != OptionRefused::Malformed)
            throw InvalidArgument(name_ + ": histogram_bin_count must lie in [1, " +
                                  std::to_string(kMaxBinCount) + "]");
    };
    int row = -1;
    int c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, refusal)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        // Options are told apart by name rather than by row number, so rows of kOptions can be
        // moved without touching this chain. A new row needs a branch here, or its value is
        // silently dropped.
        const std::string opt = kOptions[row].name;
        const char* v = parser.text();
        if (opt == "min_map_qual")
            count_.minMapQual = parser.intValue();
        else if (opt == "max_map_qual")
            count_.maxMapQual = parser.intValue();
        else if (opt == "min_base_qual")
            count_.minBaseQual = parser.intValue();
        else if (opt == "max_base_qual")
            count_.maxBaseQual = parser.intValue();
        else if (opt == "count_type")
            count_.countType = parser.intValue();
        else if (opt == "gene_list") {
            // The table replaces genes_ only after it has loaded. With several gene_list options
            // the last one is kept, though each is registered as an input.
            auto table = std::make_unique<RefSeqTable>();
            if (!table->load(v))
                throw InvalidArgument(name_ + ": failed to load " + v);
            if (ctx.files)
                ctx.files->addInput(v, "gene list");
            genes_ = std::move(table);
        } else if (opt == "overlapping_transcript_count_multiple")
            perTranscript_ = true;
        else if (opt == "print_base_counts")
            printBaseCounts_ = true;
        else if (opt == "omit_base_output")
            omitBaseOutput_ = true;
        else if (opt == "omit_locus_stat")
            omitLocusStat_ = true;
        else if (opt == "omit_interval_stat")
            omitIntervalStat_ = true;
        else if (opt == "omit_sample_stat")
            omitSampleStat_ = true;
        else if (opt == "include_ref_N")
            includeRefN_ = true;
        else if (opt == "ignore_del_sites")
            count_.ignoreDelSites = true;
        else if (opt == "include_del")
            count_.includeDel = true;
        else if (opt == "partition")
            parsePartition(v);
        else if (opt == "cov_thresh")
            thresholds_.push_back(parser.intValue());
        else if (opt == "histogram_low")
            low = parser.intValue();
        else if (opt == "histogram_high")
            high = parser.intValue();
        else if (opt == "histogram_bin_count")
            bins = parser.intValue();
        else if (opt == "histogram_scale")
            logScale = strcasecmp(v, "log") == 0;
        else if (opt == "read_flag_mask")
            readFlagMask_ = parseReadFlagMask(readFlagMask_, v, kFixedReadFlagBits);
    }

    // A layout whose lookup would not cover every depth below high.
    if (high <= std::max(low, logScale ? 1 : 0))
        throw InvalidArgument(name_ + ": histogram_high must be above histogram_low");
    // The check before this runs after the option loop because the histogram options may come in
    // any order. On the log scale high must exceed 1 as well as low: low 0 with high 1 is refused
    // there but accepted on the linear scale.
    layout_.build(low, high, bins, logScale);
    // Base counts are printed only with the per-locus base cells.
    count_.baseCounts = printBaseCounts_;

    // optind is where option parsing stopped, so the output argument can be looked up only after
    // the loop.
    outputPath_ = metricsOutputArgument(ctx, name_, argc, argv, optind);
    // A table is a file: "-" names one in the working directory.
    if (outputPath_ == "-")
        outputPath_ = "./-";

    // The defaults apply only when the option was not given at all: one cov_thresh replaces 15
    // rather than adding to it, and one partition replaces the sample partition.
    if (thresholds_.empty())
        thresholds_.push_back(15);
    if (masks_.empty())
        masks_.insert(PARTITION_SAMPLE);
    // The order matters: buildPartitions() groups the rows that buildNameTables() fills, and the
    // gene statistics, output names and title below depend on the finished partitions.
    buildNameTables();
    buildPartitions();

    if (genes_) {
        // Entry 0 is kept for "UNKNOWN", so the first gene of the table gets index 1 here, the
        // second index 2, and so on.
        geneNames_.emplace_back("UNKNOWN");
        for (const RefSeqTable::Gene* g : genes_->genesByIndex())
            geneNames_.push_back(g->name);
        // Each gene gets its group vectors at full size for each partition now, so group indices
        // are valid even for a gene that receives no coverage.
        geneStats_.resize(geneNames_.size());
        for (CoverageStats& s : geneStats_)
            for (const Partition& p : partitions_)
                s.groups[p.mask].resize(p.groups.size());
    }

    declareOutputs();
    output_ = std::make_unique<TextFile>(outputPath_, name_);
    if (!omitBaseOutput_)
        writeTitle();
}

CoverageMetrics::~CoverageMetrics() = default;

// Turns a comma-separated list of kinds into one bit mask. The order of the names and repeats make
// no difference, since each name only sets its bit. Repeating the option adds another partition
// with its own set of tables; the kinds within one value are combined into a single partition.
void CoverageMetrics::parsePartition(const char* value)
{
    const std::string text = value ? value : "";
    uint32_t mask = 0;
    size_t from = 0;
    while (from < text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string piece = text.substr(from, comma - from);
        from = comma + 1;
        int kind = 0;
        while (kind < kPartitionKinds && piece != kPartitionKindNames[kind])
            ++kind;
        if (kind == kPartitionKinds)
            throw InvalidArgument(name_ + ": unknown partition " + text);
        mask |= 1u << kind;
    }
    if ((mask & PARTITION_READGROUP) && mask != PARTITION_READGROUP)
        throw InvalidArgument(name_ + ": unsupported partition " + text +
                              ", readgroup cannot combine with the others");
    masks_.insert(mask);
}

// Replaces the text tags of the read groups by small integers, numbered per kind in order of first
// appearance: samples A, B, A become 0, 1, 0. Later grouping compares numbers, and values_ leads
// back to the text.
void CoverageMetrics::buildNameTables()
{
    const BamHeader* header = ctx_->reads->header();
    for (const ReadGroup& rg : header->readGroups) {
        // The order of this array defines which kind each index and mask bit stands for, so it
        // must agree with the kind names and the PARTITION_ bits.
        const char* tags[kPartitionKinds] = {rg.sample, rg.id, rg.library, rg.platform, rg.center};
        ReadGroupRow row;
        for (int k = 0; k < kPartitionKinds; ++k) {
            // -1 marks a tag the header does not give; formatGroupKey() prints it as "null".
            row[k] = -1;
            if (!tags[k])
                continue;
            // The size is taken before the insertion, so a new name gets the next free index,
            // which is where push_back then stores its text.
            auto [it, fresh] = names_[k].emplace(tags[k], static_cast<int32_t>(values_[k].size()));
            if (fresh)
                values_[k].push_back(tags[k]);
            row[k] = it->second;
        }
        rows_.push_back(row);
    }
}

// Builds each partition's sorted list of distinct groups, then gives read groups that fall into
// the same group in all partitions one shared slot. Depth is counted per slot and summed into
// groups later. With only the sample partition, read groups of samples S1, S2, S1 get slots 0, 1,
// 0, so two counters serve three read groups.
void CoverageMetrics::buildPartitions()
{
    for (uint32_t mask : masks_) {
        Partition p;
        p.mask = mask;
        p.title = partitionTitle(mask);
        // The first read group of each group, in header order.
        std::vector<size_t> firsts;
        for (size_t r = 0; r < rows_.size(); ++r) {
            const GroupKey key{rows_[r], mask};
            bool known = false;
            for (size_t f : firsts)
                known = known || compareGroupKeys(GroupKey{rows_[f], mask}, key) == 0;
            if (!known)
                firsts.push_back(r);
        }
        for (size_t f : firsts)
            p.groups.push_back(GroupKey{rows_[f], mask});
        std::stable_sort(p.groups.begin(), p.groups.end(), [](const GroupKey& a, const GroupKey& b) {
            return compareGroupKeys(a, b) < 0;
        });
        for (const GroupKey& g : p.groups)
            p.texts.push_back(formatGroupKey(g));
        partitions_.push_back(std::move(p));
    }
    // A read group's slot: the first read group with its groups in every
    // partition. Most headers have many read groups and few groups.
    std::map<std::vector<int32_t>, int32_t> slots;
    std::vector<int32_t> groups(partitions_.size());
    for (const ReadGroupRow& row : rows_) {
        for (size_t pi = 0; pi < partitions_.size(); ++pi) {
            const Partition& p = partitions_[pi];
            const GroupKey key{row, p.mask};
            // Finds an exact match, because each row's key was put into groups above. The
            // comparison must stay the one used for sorting, or the search returns wrong indices.
            auto it = std::lower_bound(p.groups.begin(), p.groups.end(), key,
                                       [](const GroupKey& a, const GroupKey& b) {
                                           return compareGroupKeys(a, b) < 0;
                                       });
            groups[pi] = static_cast<int32_t>(it - p.groups.begin());
        }
        // A new combination gets the next slot number. Its groups are appended to groupOfSlot in
        // that same order, so position in groupOfSlot equals slot number.
        auto [it, fresh] = slots.emplace(groups, static_cast<int32_t>(slots.size()));
        if (fresh)
            for (size_t pi = 0; pi < partitions_.size(); ++pi)
                partitions_[pi].groupOfSlot.push_back(groups[pi]);
        slotOf_.push_back(it->second);
    }
    slotCount_ = slots.size();
}

// The sample comes first even when the mask does not contain it; the other kinds in the mask
// follow as short name and value. Two groups that differ only in sample under a mask without
// samples are one group, shown with the sample of its first read group.
std::string CoverageMetrics::formatGroupKey(const GroupKey& key) const
{
    auto value = [&](int kind) -> std::string {
        const int32_t i = key.row[kind];
        return i < 0 ? "null" : values_[kind][static_cast<size_t>(i)];
    };
    std::string text = value(0);
    for (int k = 1; k < kPartitionKinds; ++k)
        if (key.mask & (1u << k))
            text += std::string("_") + kPartitionShortNames[k] + "_" + value(k);
    return text;
}

std::string CoverageMetrics::partitionFileName(uint32_t mask, const char* suffix) const
{
    return outputPath_ + "." + partitionTitle(mask) + "_" + suffix;
}

const CoverageMetrics::Partition& CoverageMetrics::partition(uint32_t mask) const
{
    for (const Partition& p : partitions_)
        if (p.mask == mask)
            return p;
    throw RuntimeError(name_ + ": no partition " + std::to_string(mask));
}

// Announces the main table and, for each partition, the tables that the omit options leave in
// place. The conditions here have to match those under which the tables are written.
void CoverageMetrics::declareOutputs()
{
    declareOutput(outputPath_);
    for (const Partition& p : partitions_) {
        std::vector<const char*> suffixes;
        if (!omitIntervalStat_)
            suffixes.insert(suffixes.end(), {kIntervalSummary, kIntervalStatistics});
        if (!omitSampleStat_)
            suffixes.insert(suffixes.end(), {kSampleSummary, kStatistics});
        if (!omitLocusStat_)
            suffixes.insert(suffixes.end(), {kCumulativeCounts, kCumulativeProportions});
        if (genes_)
            suffixes.push_back(kGeneSummary);
        for (const char* s : suffixes)
            declareOutput(partitionFileName(p.mask, s));
    }
}

// The column order is a contract with Engine::writeLine(): position, total, one mean per
// partition, then the depth of each group with its base counts directly after it when requested.
void CoverageMetrics::writeTitle()
{
    FILE* f = output_->file();
    std::fputs("Locus\tTotal_Depth", f);
    for (const Partition& p : partitions_)
        std::fprintf(f, "\t%s_Average_Depth", p.title.c_str());
    for (const Partition& p : partitions_)
        for (const std::string& text : p.texts) {
            std::fprintf(f, "\t%s_Depth", text.c_str());
            if (printBaseCounts_)
                std::fprintf(f, "\t%s_base_counts", text.c_str());
        }
    std::fputc('\n', f);
}

Algo::Engine* CoverageMetrics::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// ---------------------------------------------------------------- merge and finish

void CoverageMetrics::merge(const ShardRecord* shard, Algo::Result* result)
{
    // Takes ownership, so the result and any temporary file it still holds are released on each
    // way out, exceptions included.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    if (!r->tempPath.empty()) {
        appendShardFile(output_->file(), outputPath_, r->tempPath, name_, name_ + ": cannot open file ");
        // Cleared only after the append succeeded. If it throws, the path is still set and the
        // destructor of Result removes the file.
        r->tempPath.clear();
    }
    RegionCopy region;
    region.present = true;
    if (shard) {
        // The bounds of the whole region win over those of the shard. Region 1000-5000 cut into
        // shards 1000-3000 and 3000-5000 gives the same key twice, so both are summed into one
        // interval row. Results without a shard share the default key.
        const Region* reg = shard->region;
        const char* contig = reg ? reg->contig : shard->contig;
        region.hasContig = contig != nullptr;
        region.contig = contig ? contig : "";
        region.start = reg ? reg->start : shard->start;
        region.end = reg ? reg->end : shard->end;
    }
    if (!current_.present)
        current_ = region;
    const bool same = current_.start == region.start && current_.end == region.end &&
                      current_.hasContig == region.hasContig && current_.contig == region.contig;
    if (same) {
        mergeCoverageStats(region_, r->stats);
        return;
    }
    // The region has changed, so the finished one goes into the total and gets its row before
    // region_ is overwritten. Regions are recognised only by comparison with the previous one:
    // shards of one region must arrive one after the other, or it gets several rows.
    mergeCoverageStats(total_, region_);
    writeIntervalSummary(current_, region_);
    region_ = std::move(r->stats);
    current_ = region;
}

void CoverageMetrics::finish()
{
    if (!output_)
        return;
    // The last region has no successor to trigger its row in merge(). It must enter total_ here,
    // before the summaries below are written.
    if (current_.present) {
        mergeCoverageStats(total_, region_);
        writeIntervalSummary(current_, region_);
        current_ = RegionCopy{};
    }
    writeSampleSummary();
    writeStatistics();
    writeCumulativeCoverage();
    for (auto& [mask, file] : intervalFiles_)
        file->close();
    writeIntervalStatistics();
    writeGeneSummary();
    // Closed last, so the main table is committed only if none of the writers before it threw.
    output_->close();
}

// Removes the temporary file of a result that was dropped or whose text could not be appended;
// merge() clears the path otherwise.
CoverageMetrics::Result::~Result()
{
    if (!tempPath.empty())
        removeTempFile(tempPath);
}

// ---------------------------------------------------------------- Engine

CoverageMetrics::Engine::Engine(AlgoContext& ctx, CoverageMetrics& algo)
    : Algo::Engine(ctx, algo), counter_(algo.countOptions())
{
    counter_.mapReadGroups(algo.slotOf());
}

// The stream is closed before its file is removed. Both are still set only when the shard did not
// get as far as finish().
CoverageMetrics::Engine::~Engine()
{
    if (file_)
        std::fclose(file_);
    if (!tempPath_.empty())
        removeTempFile(tempPath_);
}

// Prepares for a new shard. The pointers in groupStats_ and locusHistograms_ lead into stats_, so
// they must be set to null whenever stats_ is replaced; countLocus() fills them in again. With
// base output omitted file_ stays null, and the later steps use that as the sign to write no
// lines.
void CoverageMetrics::Engine::init()
{
    Algo::Engine::init();
    CoverageMetrics& algo = cov();
    stats_ = CoverageStats{};
    const size_t np = algo.partitions().size();
    groupStats_.assign(np, nullptr);
    locusHistograms_.assign(np, nullptr);
    groupCounts_.resize(np);
    linesUsed_ = 0;
    if (algo.omitBaseOutput())
        return;
    tempPath_ = tempfile(*this, algo.outputPath(), 0);
    file_ = openShardFile(tempPath_, "w", O_WRONLY | O_TRUNC);
    if (!file_)
        throw RuntimeError(algo.name() + ": Cannot open file " + tempPath_ + ", " +
                           std::strerror(errno));
}

// Counts the reads over [start, end) into the counter, then walks over the loci in ascending
// order, which is also the order of the output lines. Loci skipped here enter neither the lines
// nor the number of loci.
void CoverageMetrics::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end; // nothing before the window end is needed again
    CoverageMetrics& algo = cov();
    const char* contig = ctx_->shard.contig;
    if (!ctx_->reference || !ctx_->reads || !contig || start >= end)
        return;
    ref_.resize(end - start);
    const int64_t got = ctx_->reference->getSequence(contig, start, end, ref_.data());
    if (got < 1)
        return;
    // The reference may yield fewer bases than asked for, as at the end of a contig. The window is
    // cut to what arrived, so ref_ is not read past its filled part.
    const uint32_t last = static_cast<uint32_t>(std::min<int64_t>(end, start + got));

    counter_.reset(start, last, algo.slotCount());
    reads_.clear();
    pairs_.clear();
    ctx_->reads->getReads(start, last, algo.readFlagMask(), reads_);
    // With count type 0 pairs_ stays empty, so overlapping mates are not combined. Other types
    // collect the pairs here for countMatePairs().
    if (algo.countOptions().countType != 0)
        pairOverlappingMates(reads_, pairs_);
    counter_.countSingleReads(reads_);
    counter_.countMatePairs(pairs_);

    if (file_) {
        // The contig is the same for the whole window, so the line prefix and the size limit for a
        // line are computed once here instead of per locus.
        linePrefix_.assign(contig);
        linePrefix_ += ':';
        lineBound_ = linePrefix_.size() + lineBoundAfterPrefix();
    }
    const bool anyBase = algo.includeRefN();
    for (uint32_t x = start; x < last; ++x) {
        // Only A, C, G and T in either case count as known bases. Without include_ref_N other
        // codes are skipped too, not just N.
        switch (ref_[x - start]) {
        case 'A': case 'C': case 'G': case 'T':
        case 'a': case 'c': case 'g': case 't':
            break;
        default:
            if (!anyBase)
                continue;
        }
        countLocus(x);
    }
    // Lines are collected over several windows and written once 64 KiB have gathered; closeFile()
    // writes the rest.
    if (linesUsed_ >= (1u << 16))
        flushLines();
}

namespace {

// Widest cells of a per-locus line: a count, a mean ("\t%.2f" of an int64
// over a group count), and the base counts "\tA:n C:n G:n T:n N:n D:n".
constexpr size_t kIntWidth = 20;
// An int64 with sign, tab, two decimals and terminator needs 25 characters, so snprintf() with
// this limit does not cut the number.
constexpr size_t kMeanWidth = 48;
constexpr size_t kBaseCountsWidth = 1 + 6 * (3 + kIntWidth);

// v in decimal at p; returns the end.
char* putInt(char* p, int64_t v)
{
    char buf[kIntWidth];
    char* q = buf + sizeof buf;
    const bool negative = v < 0;
    // Negating in unsigned arithmetic also handles the smallest int64, whose magnitude does not
    // fit the signed type. That value has 19 digits and a sign, exactly the 20 characters of buf.
    uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // Digits are produced from the last to the first, hence the filling from the end of buf. The
    // loop tests at its end so that 0 still yields one digit.
    do {
        *--q = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative)
        *--q = '-';
    const size_t n = static_cast<size_t>(buf + sizeof buf - q);
    std::memcpy(p, q, n);
    return p + n;
}

} // namespace

// An upper limit for a line without its prefix, which lets writeLine() check the space once
// instead of at each cell. One partition with two groups and no base counts gives 43 + 48 + 2 * 21
// = 133. A new column in writeLine() must be added here too, or the buffer can be overrun.
size_t CoverageMetrics::Engine::lineBoundAfterPrefix() const
{
    const CoverageMetrics& algo = cov();
    size_t bound = 2 * (1 + kIntWidth) + 1; // position, total depth, newline
    for (const CoverageMetrics::Partition& p : algo.partitions())
        bound += kMeanWidth + p.groups.size() * (1 + kIntWidth + (algo.printBaseCounts() ? kBaseCountsWidth : 0));
    return bound;
}

void CoverageMetrics::Engine::writeLine(uint32_t pos, int64_t total)
{
    CoverageMetrics& algo = cov();
    const auto& parts = algo.partitions();
    // Doubling keeps the number of reallocations low. The pointer p is taken only afterwards,
    // since resize() may move the buffer.
    if (lines_.size() - linesUsed_ < lineBound_)
        lines_.resize(std::max(2 * lines_.size(), linesUsed_ + lineBound_));
    char* p = lines_.data() + linesUsed_;
    std::memcpy(p, linePrefix_.data(), linePrefix_.size());
    p += linePrefix_.size();
    // Positions are 0-based inside and printed 1-based.
    p = putInt(p, static_cast<int64_t>(pos) + 1);
    *p++ = '\t';
    p = putInt(p, total);
    for (const CoverageMetrics::Partition& part : parts) {
        const size_t n = part.groups.size();
        if (n == 1) {
            // s / 1 prints exactly as the integer.
            *p++ = '\t';
            p = putInt(p, total);
            std::memcpy(p, ".00", 3);
            p += 3;
        } else {
            // The mean is the depth of all slots divided by this partition's number of groups:
            // total 10 over three groups prints 3.33. Without groups it prints 0.00.
            p += std::snprintf(p, kMeanWidth, "\t%.2f",
                               n ? static_cast<double>(total) / static_cast<double>(n) : 0.0);
        }
    }
    for (size_t pi = 0; pi < parts.size(); ++pi) {
        const std::vector<int32_t>& gc = groupCounts_[pi];
        for (size_t g = 0; g < parts[pi].groups.size(); ++g) {
            const int32_t* c = &gc[g * kDepthSlots];
            *p++ = '\t';
            p = putInt(p, c[SLOT_DEPTH]);
            if (!algo.printBaseCounts())
                continue;
            static const char kLetters[] = "ACGTN";
            *p++ = '\t';
            for (int k = 0; k < 5; ++k) {
                *p++ = kLetters[k];
                *p++ = ':';
                p = putInt(p, c[SLOT_A + k]);
                *p++ = ' ';
            }
            if (algo.countOptions().includeDel) {
                *p++ = 'D';
                *p++ = ':';
                p = putInt(p, c[SLOT_D]);
            }
        }
    }
    *p++ = '\n';
    linesUsed_ = static_cast<size_t>(p - lines_.data());
}

// Sums the slot depths for the total, folds the slots into the groups of each partition, writes
// the line and then updates the histograms. groupCounts_ must be filled before writeLine(), which
// reads it.
void CoverageMetrics::Engine::countLocus(uint32_t pos)
{
    CoverageMetrics& algo = cov();
    const size_t slots = counter_.slots();
    int64_t s = 0;
    for (size_t k = 0; k < slots; ++k)
        s += counter_.at(k, pos)[SLOT_DEPTH];
    stats_.loci += 1;
    stats_.total += s;

    const auto& parts = algo.partitions();
    for (size_t pi = 0; pi < parts.size(); ++pi) {
        const CoverageMetrics::Partition& p = parts[pi];
        std::vector<int32_t>& gc = groupCounts_[pi];
        gc.assign(p.groups.size() * kDepthSlots, 0);
        for (size_t k = 0; k < slots; ++k) {
            const int32_t* c = counter_.at(k, pos);
            int32_t* g = &gc[static_cast<size_t>(p.groupOfSlot[k]) * kDepthSlots];
            for (int k = 0; k < kDepthSlots; ++k)
                g[k] += c[k];
        }
    }

    if (file_)
        writeLine(pos, s);

    const HistogramLayout& layout = algo.layout();
    for (size_t pi = 0; pi < parts.size(); ++pi) {
        const uint32_t mask = parts[pi].mask;
        const size_t n = parts[pi].groups.size();
        std::vector<GroupStats>*& gs = groupStats_[pi];
        // The statistics are created at the first locus of the shard and the pointer is kept,
        // which saves a lookup by mask at each locus.
        if (!gs) {
            gs = &stats_.groups[mask];
            gs->resize(n);
            for (GroupStats& g : *gs)
                g.hist.init(layout);
        }
        // With many groups most depths are 0: only the others are added
        // here, the zeros in bulk when the shard ends (addZeroDepths).
        depths_.clear();
        const std::vector<int32_t>& gc = groupCounts_[pi];
        for (size_t g = 0; g < n; ++g) {
            const int64_t d = gc[g * kDepthSlots + SLOT_DEPTH];
            if (d == 0)
                continue;
            (*gs)[g].hist.add(d);
            (*gs)[g].sum += d;
            // Keeps the nonzero depths for the ranking below. Depths 0, 7, 3 leave 7 and 3:
            // histogram 0 gets 7, histogram 1 gets 3, and histogram 2 gets its zero from
            // addZeroDepths().
            depths_.push_back(d);
        }
        if (algo.omitLocusStat())
            continue;
        std::vector<DepthHistogram>*& lh = locusHistograms_[pi];
        if (!lh) {
            lh = &stats_.locusHistograms[mask];
            lh->resize(n);
            for (DepthHistogram& h : *lh)
                h.init(layout);
        }
        const size_t nz = depths_.size();
        if (nz > 1)
            std::sort(depths_.begin(), depths_.end());
        // Histogram j counts the (j+1)-th largest group depth.
        for (size_t j = 0; j < nz; ++j)
            (*lh)[j].add(depths_[nz - 1 - j]);
    }
}

// Every histogram of a partition sees each locus of the shard once; the
// loci it was not given a value for had depth 0.
void CoverageMetrics::Engine::addZeroDepths()
{
    auto fill = [this](DepthHistogram& h) {
        // The count of a histogram is the number of loci it was given a value for: 100 loci with
        // 40 values leave 60 zeros. Running this again adds nothing, since count then equals the
        // number of loci.
        const int64_t zeros = static_cast<int64_t>(stats_.loci) - h.count;
        if (zeros <= 0 || !h.layout)
            return;
        h.bins[h.layout->binOf(0)] += zeros;
        h.count += zeros;
    };
    for (std::vector<GroupStats>* gs : groupStats_)
        if (gs)
            for (GroupStats& g : *gs)
                fill(g.hist);
    for (std::vector<DepthHistogram>* lh : locusHistograms_)
        if (lh)
            for (DepthHistogram& h : *lh)
                fill(h);
}

void CoverageMetrics::Engine::flushLines()
{
    if (file_ && linesUsed_ != 0)
        std::fwrite(lines_.data(), 1, linesUsed_, file_); // errors are seen at close
    linesUsed_ = 0;
}

void CoverageMetrics::Engine::closeFile()
{
    if (!file_)
        return;
    flushLines();
    FILE* f = file_;
    // Cleared before closing, so the destructor does not close the stream a second time if this
    // throws. tempPath_ remains set and the file is still removed.
    file_ = nullptr;
    if (const int err = closeStream(f))
        throw RuntimeError(
            ERRMSG_FORMAT("Failed to close file %s: %s\n", tempPath_.c_str(), std::strerror(err)));
}

// Hands the shard over as a new Result that the caller owns. The lines must be flushed and the
// zeros added before the move, because the cached histogram pointers refer to the contents of
// stats_. init() has to run before the engine counts again.
Algo::Result* CoverageMetrics::Engine::finish()
{
    closeFile();
    addZeroDepths();
    auto* result = new Result(std::move(tempPath_), std::move(stats_));
    // A moved-from string has no guaranteed content. Clearing it makes sure the engine's
    // destructor does not remove the file that now belongs to the result.
    tempPath_.clear();
    stats_ = CoverageStats{};
    return result;
}

// ---------------------------------------------------------------- registration

REGISTER_ALGO(CoverageMetrics, "CoverageMetrics", "CoverageMetrics", kOptions);
