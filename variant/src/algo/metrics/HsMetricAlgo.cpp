/*
 * Sets up the hybrid-selection metrics from the command line; no read is handled here. The
 * constructor does all the work in a fixed order: parse the options, load and merge the target and
 * bait lists, check both against the reference contigs, derive the territories and GC fractions,
 * then register one HsMetricBuilder that takes over the interval maps. Bad options, unreadable
 * lists and contig mismatches are thrown as exceptions before a factory is added.
 */
#include "algo/metrics/HsMetricAlgo.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/describe_range.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --targets_list targets --baits_list baits \\\n"
                      "         hs_metrics.txt\n\n";

// Row numbers of kOptions, in the same order. The option handler switches on them, so a row added
// or moved in one place alone would send values to the wrong setting.
enum { OPT_TARGETS, OPT_BAITS, OPT_CLIP, OPT_MAPQ, OPT_BASEQ, OPT_CAP };

// The depths are 16-bit: a larger cap would only add empty lines.
constexpr int32_t kMaxCoverageCap = 32767;

const OptionDef kOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)", OptionKind::Word, 0,
     0, "true|false"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)", OptionKind::Int, 0, 255},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)", OptionKind::Int, 0, 255},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram", OptionKind::Int, 1,
     kMaxCoverageCap},
    {nullptr, 0, 0, nullptr},
};

} // namespace

HsMetricAlgo::HsMetricAlgo(AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0])
{
    // Starts with the struct's defaults, so an option left out keeps them, such as a coverage cap
    // of 200.
    HsMetricOptions opt;
    std::string targetPath, baitPath;
    auto option = [&](int c, int row, const OptionParser& parser) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option " + std::string(1, static_cast<char>(c)));
        switch (row) {
        case OPT_TARGETS:
            targetPath = parser.text();
            break;
        case OPT_BAITS:
            baitPath = parser.text();
            break;
        case OPT_CLIP:
            // Case is ignored, and a word other than "true" that gets this far turns clipping off.
            opt.clipOverlappingReads = strcasecmp(parser.text(), "true") == 0;
            break;
        case OPT_MAPQ:
            opt.minMapQual = parser.intValue();
            break;
        case OPT_BASEQ:
            opt.minBaseQual = parser.intValue();
            break;
        case OPT_CAP:
            opt.coverageCap = parser.intValue();
            break;
        default:
            break;
        }
    };
    // Gives two options their own error text; for the others it returns without throwing. It is
    // kept in a member, so it captures only this, unlike the neighbouring lambdas, which hold
    // references to constructor locals.
    optionRefusal_ = [this](const OptionDef& row, const char* value, OptionRefused why) {
        if (std::strcmp(row.name, "clip_overlapping_reads") == 0)
            throw InvalidArgument(name_ + ": clip_overlapping_reads possible values: {true, false} ");
        if (std::strcmp(row.name, "coverage_cap") == 0 && why != OptionRefused::Malformed)
            throw InvalidArgument(name_ + ": coverage_cap " + value + " is " +
                                  describeRange(1, kMaxCoverageCap));
    };
    // One list may serve as both. With only targets given, the baits are the same intervals and
    // the bait-set name comes from the targets file.
    auto checks = [&] {
        if (targetPath.empty() && baitPath.empty())
            throw InvalidArgument(name_ + ": missing options --targets_list and --baits_list");
        if (targetPath.empty())
            targetPath = baitPath;
        if (baitPath.empty())
            baitPath = targetPath;
    };
    nameInOpenError_ = true;
    // On a false return no factory is added and both interval lists stay null.
    if (!parseCommandLine(argc, argv, kUsage, kOptions, option, checks))
        return;

    HsIntervalMap targets, baits;
    targets_ = std::make_unique<IntervalList>();
    baits_ = std::make_unique<IntervalList>();
    loadIntervals(targetPath, *targets_, targets);
    loadIntervals(baitPath, *baits_, baits);
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ctx.reference->getContigs(contigs, names);
    if (targets_->checkContigs(contigs) < 1)
        throw RuntimeError(name_ + ": the contigs in target list don't match the reference");
    if (baits_->checkContigs(contigs) < 1)
        throw RuntimeError(name_ + ": the contigs in baits list don't match the reference");

    // Needs both maps intact, so it must run before they are moved into the builder.
    BaitSetInfo info = describeBaitSet(baitPath, targets, baits, *ctx.reference);
    const int64_t loaded = static_cast<int64_t>(targets_->loadedCount());
    addFactory(std::make_unique<HsMetricBuilder>(opt, std::move(info), std::move(targets),
                                                 std::move(baits), loaded));
}

HsMetricAlgo::~HsMetricAlgo() = default;

void HsMetricAlgo::loadIntervals(const std::string& path, IntervalList& list,
                                 HsIntervalMap& out) const
{
    if (ctx_->files)
        ctx_->files->addInput(path, "interval list");
    if (!list.load(path))
        throw InvalidArgument(name_ + ": cannot open interval list file " + path);
    // Merging keeps shared bases from counting twice in the territories: 100-200 and 150-250
    // become 100-250, 150 bases rather than 200.
    list.merge();
    if (!list.exportSorted(out))
        throw InvalidArgument(name_ + ": invalid interval list file " + path);
}

BaitSetInfo describeBaitSet(const std::string& baitPath, const HsIntervalMap& targets,
                            const HsIntervalMap& baits, FAHandle& reference)
{
    BaitSetInfo info;
    info.name = baitSetName(baitPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    reference.getContigs(contigs, names);
    for (const Contig& c : contigs)
        info.genomeSize += c.length > 0 ? c.length : 0;
    for (const auto& [contig, list] : baits)
        for (const NamedInterval& b : list)
            info.baitTerritory += b.end - b.start;
    std::string bases;
    for (const auto& [contig, list] : targets) {
        auto at = names.find(contig);
        // A contig unknown to the reference gets length 0, so its targets fall back to the neutral
        // fraction below.
        const int64_t length = at == names.end() ? 0 : contigs[at->second].length;
        std::vector<double>& gc = info.targetGc[contig];
        for (const NamedInterval& t : list) {
            info.targetTerritory += t.end - t.start;
            double fraction = 0.5;
            // Only the part inside the contig is read. For a target 900-1100 on a contig of 1000
            // bases, GC comes from 100 bases while the territory still grows by 200.
            const int64_t end = std::min<int64_t>(t.end, length);
            if (end > t.start) {
                bases.assign(static_cast<size_t>(end - t.start), '\0');
                (void)reference.getSequence(contig.c_str(), t.start, static_cast<uint32_t>(end),
                                            bases.data());
                int64_t n = 0;
                for (char b : bases)
                    n += b == 'C' || b == 'G' || b == 'c' || b == 'g';
                // Divides by all bases read, so an N counts as non-GC: ACGN gives 2/4 = 0.5.
                fraction = static_cast<double>(n) / static_cast<double>(bases.size());
            }
            // Pushed even when no base was read, since the fractions are matched to targets by
            // position.
            gc.push_back(fraction);
        }
    }
    return info;
}

REGISTER_ALGO(HsMetricAlgo, "HsMetricAlgo", "HsMetricAlgo", kOptions);
