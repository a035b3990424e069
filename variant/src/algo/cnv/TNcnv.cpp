/*
 * Finds heterozygous sites in a normal sample, counts the same positions in the tumour, and joins
 * the resulting allele fractions with existing copy-ratio segments. parseOptions validates the
 * inputs and init loads them and claims the outputs. Engines then walk windows of the reference,
 * collect sites, and hand them over through merge. Without reads the walk contributes nothing, and
 * the tumour sites come from a file read in init. finish writes the site files, segments the
 * allele fractions, merges the two segmentations, and runs the model that produces the three
 * result tables.
 */
#include "algo/cnv/TNcnv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include <boost/math/distributions/binomial.hpp>

#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/Segments.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/IntervalList.h"
#include "readdata/OutputFile.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

constexpr uint32_t kFixedFlagBits = 0x220204;
constexpr double kIntMax = 2147483647;

const char kUsage[] = "Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                      "         --algo %s [algo_options] output.tsv\n";

// These values are row indices into kOptions, which the parser reports back and parseOptions
// switches on. An option added, removed or moved here needs the same change at the same place in
// the table, or values land in the wrong setting.
enum {
    OPT_TUMOR_SAMPLE,
    OPT_NORMAL_SAMPLE,
    OPT_DEBUG,
    OPT_TAN_NORMAL,
    OPT_CNV,
    OPT_MIN_MAP_QUAL,
    OPT_MIN_BASE_QUAL,
    OPT_MIN_RAW_READS,
    OPT_P_THRESH,
    OPT_NO_MERGE_NEUTRAL,
    OPT_MAX_SNP_ITER,
    OPT_MIN_SNP_WIDTH,
    OPT_TUMOR_HET,
    OPT_CR_SAMPLES,
    OPT_AF_SAMPLES,
    OPT_CR_BURNIN,
    OPT_AF_BURNIN,
    OPT_CR_THRESH,
    OPT_AF_THRESH,
    OPT_MERGING_ITER,
    OPT_RESAMPLE_AFTER,
    OPT_READ_FLAG_MASK,
};

const OptionDef kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr, OptionKind::Int},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)", OptionKind::Int, 0, 255},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)", OptionKind::Int, 0, 255},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)", OptionKind::Int, 0, kIntMax},
    {"pThresh", 1, 0, "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)",
     OptionKind::Real, 0, 1, nullptr, ": pThresh should be between 0 and 1. Value given: "},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation.", OptionKind::Int, 1, kIntMax,
     nullptr, ": Maximum SNP segmentation iteration has to be positive. Value given: "},
    {"min_snp_width", 1, 0, "Mininum SNP segment width.", OptionKind::Int, 2, 5, nullptr,
     ": Minimum SNP segmentation width has to be between 2 and 5. Value given: "},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations.", OptionKind::Int, 1, kIntMax},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations.", OptionKind::Int, 1,
     kIntMax},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard.", OptionKind::Int, 0, kIntMax},
    {"num_allelefraction_burnin", 1, 0, "Number of copy ratio burn-ins to discard.", OptionKind::Int, 0, kIntMax},
    {"copyratio_thresh", 1, 0,
     "Number of 95% credible interval widths to use for copy\nratio segment merging.", OptionKind::Real, 0},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele\nfraction segment merging.", OptionKind::Real, 0},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations.", OptionKind::Int, 0,
     kIntMax},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is\nupdated.",
     OptionKind::Int, 0, kIntMax},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Built at compile time: A, C, G and T in either case map to 0 to 3, and every other byte maps to
// 4. The value doubles as the offset into a position's five counters, so 4 is the slot for other
// letters.
constexpr std::array<int8_t, 256> makeBaseIndex()
{
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = 4;
    const char* letters = "ACGT";
    for (int k = 0; letters[k]; ++k) {
        t[static_cast<uint8_t>(letters[k])] = static_cast<int8_t>(k);
        // Shifts the letter to lower case: 'G' is 71, and 71 - 65 + 97 = 103 is 'g'.
        t[static_cast<uint8_t>(letters[k] - 'A' + 'a')] = static_cast<int8_t>(k);
    }
    return t;
}

constexpr std::array<int8_t, 256> kBaseIndex = makeBaseIndex();
static_assert(kBaseIndex['g'] == 2 && kBaseIndex['N'] == 4 && kBaseIndex['n'] == 4);

// Shared by the whole process, not kept per object: parseOptions sets it and finish reads it.
int tncnvDebugLevel = 0;

// The segment table and the two parameter tables.
const char* const kModelSuffixes[3] = {".seg", ".af.param", ".cr.param"};

} // namespace

int tncnvBaseIndex(char base)
{
    // The cast keeps a negative char from becoming a negative index.
    return kBaseIndex[static_cast<uint8_t>(base)];
}

TNcnv::TNcnv(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser help;
    help.addOptions(kOptions);
    // After printing help the object stays without options or tables, which is why init and finish
    // return early in help mode.
    if (printHelp(help, kUsage))
        return;
    parseOptions(argc, argv);
}

TNcnv::~TNcnv() = default;

void TNcnv::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    // The flag text is kept until all options are read. If the option is repeated, only the last
    // text is applied to the default mask.
    std::string flagText;
    bool flagGiven = false;
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": invalid option");
        switch (row) {
        case OPT_TUMOR_SAMPLE: tumorSample_ = parser.text(); break;
        case OPT_NORMAL_SAMPLE: normalSample_ = parser.text(); break;
        case OPT_DEBUG: tncnvDebugLevel = parser.intValue(); break;
        case OPT_TAN_NORMAL:
            tangentNormalPath_ = parser.text();
            if (ctx_->files)
                ctx_->files->addInput(tangentNormalPath_, "tangent normal table");
            // The table is loaded while options are still being parsed, so an unreadable file is
            // reported before the checks on missing arguments further down.
            tangentNormal_ = std::make_unique<TargetWeightMatrix>(loadTargetTable(tangentNormalPath_, true));
            break;
        case OPT_CNV:
            cnvPath_ = parser.text();
            if (ctx_->files)
                ctx_->files->addInput(cnvPath_, "CNV call file");
            break;
        case OPT_MIN_MAP_QUAL: minMapQual_ = parser.intValue(); break;
        case OPT_MIN_BASE_QUAL: minBaseQual_ = parser.intValue(); break;
        case OPT_MIN_RAW_READS: minRawReads_ = parser.intValue(); break;
        case OPT_P_THRESH: pThresh_ = parser.realValue(); break;
        case OPT_NO_MERGE_NEUTRAL: noMergeNeutral_ = true; break;
        case OPT_MAX_SNP_ITER: maxSnpIterations_ = parser.intValue(); break;
        case OPT_MIN_SNP_WIDTH: minSnpWidth_ = parser.intValue(); break;
        case OPT_TUMOR_HET: tumorHetPath_ = parser.text(); break;
        // mcmcCounts_ holds copy-ratio samples, copy-ratio burn-in, allele-fraction samples and
        // allele-fraction burn-in, in that order. The option rows are ordered differently, and the
        // checks below compare slot 0 with 1 and slot 2 with 3.
        case OPT_CR_SAMPLES: mcmcCounts_[0] = parser.intValue(); break;
        case OPT_CR_BURNIN: mcmcCounts_[1] = parser.intValue(); break;
        case OPT_AF_SAMPLES: mcmcCounts_[2] = parser.intValue(); break;
        case OPT_AF_BURNIN: mcmcCounts_[3] = parser.intValue(); break;
        case OPT_CR_THRESH: copyRatioThreshold_ = parser.realValue(); break;
        case OPT_AF_THRESH: alleleFractionThreshold_ = parser.realValue(); break;
        case OPT_MERGING_ITER: segmentMergingIterations_ = parser.intValue(); break;
        case OPT_RESAMPLE_AFTER: resampleAfterIterations_ = parser.intValue(); break;
        case OPT_READ_FLAG_MASK:
            flagText = parser.text();
            flagGiven = true;
            break;
        default: break;
        }
    }
    if (flagGiven)
        readFlagMask_ = parseReadFlagMask(readFlagMask_, flagText.c_str(), kFixedFlagBits);
    // The parser leaves optind at the first argument that is not an option. Exactly one must
    // remain, and it is both the output path and the prefix of the other output names.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    outputPath_ = argv[optind];
    if (!ctx_->reference)
        throw InvalidArgument(name_ + ": missing reference");
    // Without input reads there is nothing to count, so this flag switches init, merge, exec and
    // finish to tumour sites taken from a file.
    hetFileMode_ = ctx_->reads == nullptr;
    if (tncnvDebugLevel != 0) {
        std::fprintf(stderr, "cmdline = %s.\n", ctx_->cmdline.c_str());
        std::fprintf(stderr, "tumor_sample = %s.\n", tumorSample_.c_str());
        std::fprintf(stderr, "normal_sample = %s.\n", normalSample_.c_str());
    }
    intervals_ = ctx_->intervals;
    if (!intervals_)
        throw InvalidArgument(name_ + ": missing interval list or bed file.");
    if (tumorSample_.empty() || normalSample_.empty())
        throw InvalidArgument(name_ + ": required to specify tumor and normal sample name.");
    if (!tangentNormal_)
        throw InvalidArgument(name_ + ": missing tangent normal input file");
    if (cnvPath_.empty())
        throw InvalidArgument(name_ + ": missing CNV variant call input file");
    // One sample cannot be both: its reads would all count for the normal.
    if (tumorSample_ == normalSample_)
        throw InvalidArgument(name_ + ": tumor and normal sample names must differ.");
    if (mcmcCounts_[0] <= mcmcCounts_[1])
        throw InvalidArgument(name_ + ": num_copyratio_samples must be larger than num_copyratio_burnin.");
    if (mcmcCounts_[2] <= mcmcCounts_[3])
        throw InvalidArgument(name_ +
                              ": num_allelefraction_samples must be larger than num_allelefraction_burnin.");
    std::map<std::string, std::vector<NamedInterval>> sorted;
    if (!intervals_->exportSorted(sorted))
        throw InvalidArgument(name_ + ": the interval list must come from a BED or interval list file.");
    // Overlapping intervals are joined: a position counts once, and the
    // window scan can move past every interval that ends before it.
    for (const auto& [contig, list] : sorted) {
        // The entry is created even when every interval of the contig turns out empty, so
        // contigIntervals has to test for an empty list as well as a missing key.
        std::vector<Interval>& own = targetIntervals_[contig];
        for (const NamedInterval& r : list) {
            if (r.end <= r.start)
                continue;
            // Relies on the list being sorted by start. Touching intervals are joined too: [100,
            // 200) and [200, 250) become [100, 250). The maximum matters for nested ones: [150,
            // 180) inside [100, 200) must not pull the end back to 180.
            if (!own.empty() && r.start <= own.back().end)
                own.back().end = std::max(own.back().end, r.end);
            else
                own.push_back({r.start, r.end});
        }
    }
    // Read only without reads, but never written over either way.
    if (!tumorHetPath_.empty() && ctx_->files)
        ctx_->files->addInput(tumorHetPath_, "tumor het-site file");
    // The two site files are produced only when reads are counted, so they are declared as outputs
    // only then.
    if (!hetFileMode_) {
        declareOutput(outputPath_ + "_normal.het");
        declareOutput(outputPath_ + "_tumor.het");
    }
    for (const char* suffix : kModelSuffixes)
        declareOutput(outputPath_ + suffix);
}

const std::vector<TNcnv::Interval>* TNcnv::contigIntervals(const std::string& contig) const
{
    auto it = targetIntervals_.find(contig);
    return it == targetIntervals_.end() || it->second.empty() ? nullptr : &it->second;
}

// Scans from the back, so a name that occurs twice yields its last column; -1 means it does not
// occur. Testing j before decrementing it lets the unsigned index stop at zero without wrapping.
int32_t lastSampleColumn(const std::vector<std::string>& names, const std::string& sample)
{
    for (size_t j = names.size(); j-- > 0;)
        if (names[j] == sample)
            return static_cast<int32_t>(j);
    return -1;
}

std::vector<Target> targetsInContigOrder(const std::vector<Target>& rows, const std::vector<std::string>& contigs)
{
    std::map<std::string, size_t> firstRow;
    // emplace does not replace an existing key, so the map keeps the first row of each contig.
    for (size_t i = 0; i < rows.size(); ++i)
        firstRow.emplace(rows[i].contig, i);
    std::vector<Target> out;
    for (const std::string& contig : contigs) {
        auto it = firstRow.find(contig);
        if (it == firstRow.end())
            continue;
        // Copies the consecutive run that begins at the contig's first row and stops at the first
        // row of another contig. Targets on contigs outside the given list are left out.
        for (size_t i = it->second; i < rows.size() && rows[i].contig == contig; ++i)
            out.push_back(rows[i]);
    }
    return out;
}

// Puts the targets in the reference's contig order and aligns the matrix to that order. It must
// run before the tumour column is extracted, because init pairs those values with the probes by
// index.
void TNcnv::orderTargets()
{
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ctx_->reference->getContigs(contigs, names);
    std::vector<std::string> order;
    for (const Contig& c : contigs)
        order.emplace_back(c.name ? c.name : "");
    orderedTargets_ = targetsInContigOrder(tangentNormal_->targets, order);
    tangentNormal_->alignTargets(orderedTargets_);
}

void TNcnv::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    tumorColumn_ = lastSampleColumn(tangentNormal_->sampleNames, tumorSample_);
    if (tumorColumn_ < 0)
        throw InvalidArgument(name_ + ": Tumor sample is not found in the tangent norm input file.");
    orderTargets();
    tumorValues_ = columnValues(*tangentNormal_, tumorColumn_);
    // The segments keep pointers into orderedTargets_ (contig names) and tumorValues_ (source
    // values). Neither vector may be resized or replaced while cnvSegments_ is in use.
    cnvSegments_ = loadCnvCalls(tumorSample_, cnvPath_, probesOf(orderedTargets_), tumorValues_.data());
    if (hetFileMode_) {
        if (tumorHetPath_.empty())
            throw InvalidArgument(
                "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        tumorSites_ = readHetPileupFile(tumorHetPath_);
        claimModelFiles();
        return;
    }
    const BamHeader* header = ctx_->reads->header();
    // Sample names in the header may be null, so the pointer is tested before the comparison.
    auto has = [&](const std::string& sample) {
        return std::any_of(header->samples.begin(), header->samples.end(),
                           [&](const char* s) { return s && sample == s; });
    };
    if (!has(tumorSample_))
        throw InvalidArgument("Tumor sample not found in the input BAM file.");
    if (!has(normalSample_))
        throw InvalidArgument("Normal sample not found in the input BAM file.");
    // Claimed now, so that a place that cannot be written fails the run
    // before the walk.
    normalFile_ = std::make_unique<OutputFile>(outputPath_ + "_normal.het", name_);
    tumorFile_ = std::make_unique<OutputFile>(outputPath_ + "_tumor.het", name_);
    claimModelFiles();
}

// File k gets suffix k: segments first, then the allele-fraction and copy-ratio parameters. finish
// passes them to writeOutput by the same indices.
void TNcnv::claimModelFiles()
{
    for (size_t k = 0; k < modelFiles_.size(); ++k)
        modelFiles_[k] = std::make_unique<OutputFile>(outputPath_ + kModelSuffixes[k], name_);
}

Algo::Engine* TNcnv::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// Appends an engine's sites in the order the calls arrive, so the calls decide the order within
// the site files. In file mode tumorSites_ already holds what init read and must stay as it is.
void TNcnv::merge(const ShardRecord* shard, Algo::Result* result)
{
    (void)shard;
    // Ownership is taken before the early return, so the result is freed in both modes.
    std::unique_ptr<Algo::Result> owned(result);
    if (hetFileMode_)
        return;
    auto* r = static_cast<Result*>(result);
    normalSites_.insert(normalSites_.end(), r->normalSites.begin(), r->normalSites.end());
    tumorSites_.insert(tumorSites_.end(), r->tumorSites.begin(), r->tumorSites.end());
}

void TNcnv::writeHetFile(std::unique_ptr<OutputFile> file, const std::vector<HetPileup>& sites, bool normal)
{
    const std::string& path = file->path();
    FILE* out = file->openFile();
    if (!out)
        throw InvalidArgument(std::string(normal ? "Failed to create normal pileup output file "
                                                 : "Failed to create tumor pileup output file ") +
                              path);
    bool ok = writeHetPileups(out, sites, normal);
    // errno is saved at once, because closing the stream below may overwrite it.
    int err = ok ? 0 : errno;
    // Buffered data may reach the disk only here, so a failed flush or close counts as a write
    // error. Standard output is flushed but left open.
    const int rc = file->isStdout() ? std::fflush(out) : std::fclose(out);
    if (ok && rc != 0) {
        ok = false;
        err = errno;
    }
    if (!ok)
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", name_.c_str(), path.c_str(),
                                         std::strerror(err)));
    // Reached only when writing and closing both succeeded; on an error the exception leaves the
    // file uncommitted.
    file->commit();
}

// Runs the whole analysis after the walk. The site files are written first, so they exist even if
// a later step throws. Neutral copy-ratio segments are merged before the SNP segments are combined
// with them, since that merge decides which breakpoints enter the joint segments.
void TNcnv::finish()
{
    if (ctx_->mode == MODE_HELP || !tangentNormal_)
        return;
    if (!hetFileMode_) {
        writeHetFile(std::move(normalFile_), normalSites_, true);
        writeHetFile(std::move(tumorFile_), tumorSites_, false);
    }
    if (!noMergeNeutral_)
        mergeNeutralSegments(*cnvSegments_);
    allelicFraction_.inputSites = tumorSites_;
    allelicFraction_.groupSitesByContig();
    // Tested before segmentation starts, as a tumour without sites gives it nothing to work on.
    if (allelicFraction_.sites.empty())
        throw RuntimeError(name_ + ": The tumor has no heterozygous sites; its allele fractions cannot be segmented.");
    allelicFraction_.prepareSites();
    allelicFraction_.debugLevel = tncnvDebugLevel;
    allelicFraction_.debugDir = ctx_->tmpdir;
    if (tncnvDebugLevel)
        std::fprintf(stderr, "Performing SNP segmentation.\n");
    allelicFraction_.segmentSNPs(maxSnpIterations_);
    if (tncnvDebugLevel)
        std::fprintf(stderr, "Number of SNP segments: %zu.\nMerging SNP and CNV segments.\n",
                     allelicFraction_.snpSegmentation()->segments().size());
    std::vector<MergedSegment> pieces = allelicFraction_.mergeSegments(*cnvSegments_);
    for (MergedSegment& piece : pieces)
        fitSegmentBounds(piece);
    mergedSegments_ = allelicFraction_.mergeSmallSegments(std::move(pieces), minSnpWidth_);
    std::fprintf(stderr, "%s: %zu tumor het sites, %zu copy-ratio segments, %zu joint segments.\n", name_.c_str(),
                 allelicFraction_.sites.size(), cnvSegments_->segments().size(), mergedSegments_.size());
    if (tncnvDebugLevel)
        std::fprintf(stderr,
                     "Number of segments after initial merging: %zu.\nStarts merging neighboring similar segments.\n",
                     mergedSegments_.size());
    ACNVModeller modeller(mergedSegments_, &allelicFraction_, mcmcCounts_);
    runMergingSchedule(
        segmentMergingIterations_, resampleAfterIterations_, tncnvDebugLevel != 0, [&] { modeller.fit(); },
        [&] {
            // The count is read before merging because the call changes the modeller's segments;
            // the schedule receives the numbers before and after.
            const size_t before = modeller.segments().size();
            modeller.mergeSimilarSegments(copyRatioThreshold_, alleleFractionThreshold_);
            return std::make_pair(before, modeller.segments().size());
        });
    // Fetched again after the schedule, since merging may have left fewer segments than the
    // modeller was given.
    mergedSegments_ = modeller.segments();
    modeller.writeOutput(*modelFiles_[0], *modelFiles_[1], *modelFiles_[2], tumorSample_);
}

// ---------------------------------------------------------------- Engine

TNcnv::Engine::Engine(AlgoContext& ctx, TNcnv& algo) : Algo::Engine(ctx, algo), tn_(algo) {}

void TNcnv::Engine::init()
{
    Algo::Engine::init();
    // exec uses this cursor and the contig name to resume its interval scan; clearing both makes
    // the first window start at the contig's first interval.
    intervalCursor_ = 0;
    currentContig_.clear();
}

// Decides whether the normal looks heterozygous, using a two-sided binomial test against equal
// allele shares; {0, 0} means rejected. With 12 A and 8 G, n is 20 and p is about 0.50, so at a
// threshold of 0.05 the site passes, and reference A gives {12, 8}. With 17 and 3, p is about
// 0.003 and it fails.
std::pair<int32_t, int32_t> TNcnv::Engine::testNormalSite(const int32_t* counts, int refIndex, int32_t minRawReads,
                                                          double pThresh)
{
    const int64_t n = int64_t{counts[0]} + counts[1] + counts[2] + counts[3];
    // Other letters count towards the depth but not towards the test: 14 usable bases and one N
    // satisfy a minimum of 15, while n stays 14.
    if (n + counts[4] < minRawReads)
        return {0, 0};
    const int32_t major = std::max({counts[0], counts[1], counts[2], counts[3]});
    // Rejects positions without usable bases, which would leave the test no trials, and positions
    // where all bases agree.
    if (major == 0 || major == n)
        return {0, 0};
    const boost::math::binomial_distribution<double> coin(static_cast<double>(n), 0.5);
    // Doubling the lower tail can exceed 1 for an even split: 10 against 10 gives about 1.18. That
    // does no harm here because the value is only compared with the threshold.
    const double p = 2 * boost::math::cdf(coin, static_cast<double>(n - major));
    if (p <= pThresh)
        return {0, 0};
    const int32_t ref = counts[refIndex];
    // The reference count may be 0 when two other alleles share the site. Since n is above 0 here,
    // an accepted site never returns {0, 0}.
    return {ref, static_cast<int32_t>(n - ref)};
}

// Adds one read's bases to the five counters of each marked position it covers, skipping bases of
// low quality. Counter indices are relative to start and are not checked, so the blocks must lie
// within [start, stop).
void TNcnv::Engine::countRead(Read& read, int32_t* counts, uint32_t start, uint32_t stop) const
{
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    BlockIter it;
    Read::initBlockIter(&read, &it, start, stop, BLOCK_ALIGNED);
    while (Read::nextBlock(&read, &it)) {
        for (uint32_t p = it.rbeg; p < it.rend; ++p) {
            const uint32_t k = p - start;
            if (!marked_[k])
                continue;
            // Reference and read advance together inside an aligned block. With start = 1000 and a
            // block at rbeg = 1005, qbeg = 3, position 1007 gives k = 7 and q = 5; a G there
            // increments counter 7 * 5 + 2 = 37.
            const uint32_t q = it.qbeg + (p - it.rbeg);
            if (quals[q] < tn_.minBaseQual())
                continue;
            ++counts[size_t{k} * 5 + static_cast<size_t>(tncnvBaseIndex(bases[q]))];
        }
    }
}

void TNcnv::Engine::exec(uint32_t start, uint32_t end)
{
    // Set before the early returns, so it advances for windows that need no work too.
    fetch_start_ = end;
    if (tn_.hetFileMode() || start >= end)
        return;
    const char* contig = ctx_->shard.contig;
    if (!contig)
        return;
    const std::vector<Interval>* list = tn_.contigIntervals(contig);
    if (!list)
        return;
    refBases_.assign(end - start, 0);
    const int64_t got = ctx_->reference->getSequence(contig, start, end, refBases_.data());
    if (got < 1)
        return;
    // The reference may supply fewer bases than requested, for instance at a contig's end. The
    // window is cut to that length, and the arrays below are sized by it.
    const uint32_t h = static_cast<uint32_t>(std::min<int64_t>(got, end - start));
    const uint32_t stop = start + h;
    if (currentContig_ != contig) {
        currentContig_ = contig;
        intervalCursor_ = 0;
    }
    // The cursor never moves back within a contig, so windows must arrive in ascending order. It
    // stops at the last interval to remain a valid index; the loop below then skips that one if it
    // ends before the window.
    while (intervalCursor_ + 1 < list->size() && (*list)[intervalCursor_].end <= start)
        ++intervalCursor_;
    marked_.assign(h, 0);
    bool any = false;
    for (size_t i = intervalCursor_; i < list->size() && (*list)[i].start < stop; ++i) {
        const Interval& iv = (*list)[i];
        if (iv.end <= start)
            continue;
        // Clips the interval to the window: for a window starting at 1000, the interval [900,
        // 1100) marks offsets 0 to 99.
        std::fill(marked_.begin() + (std::max(iv.start, start) - start),
                  marked_.begin() + (std::min(iv.end, stop) - start), uint8_t{1});
        any = true;
    }
    if (!any)
        return;
    // Five counters per position, reset for each window and stored flat, so position k begins at k
    // * 5.
    normalCounts_.assign(size_t{h} * 5, 0);
    tumorCounts_.assign(size_t{h} * 5, 0);
    reads_.clear();
    ctx_->reads->getReads(start, stop, tn_.readFlagMask(), reads_);
    for (Read* read : reads_) {
        if (read->len == 0 || read->end == read->pos)
            continue;
        const ReadGroup* rg = static_cast<BAMRead*>(read)->rg;
        // Reads are assigned to a sample through their read group; without one, or without a
        // sample name in it, they cannot be counted.
        if (!rg || !rg->sample)
            continue;
        int32_t* counts;
        if (tn_.normalSample() == rg->sample)
            counts = normalCounts_.data();
        else if (tn_.tumorSample() == rg->sample)
            counts = tumorCounts_.data();
        else
            continue;
        if (read->mapq < tn_.minMapQual())
            continue;
        countRead(*read, counts, start, stop);
    }
    reads_.clear();
    for (uint32_t k = 0; k < h; ++k) {
        if (!marked_[k])
            continue;
        // A reference letter other than A, C, G, T has no reference count.
        const int refIndex = tncnvBaseIndex(refBases_[k]);
        if (refIndex > 3)
            continue;
        const auto [r, a] = testNormalSite(&normalCounts_[size_t{k} * 5], refIndex, tn_.minRawReads(), tn_.pThresh());
        if (r == 0 && a == 0)
            continue;
        // Recorded before the tumour is examined, so the normal file also lists sites where the
        // tumour has too little depth.
        normalSites_.push_back({currentContig_, start + k, r, a});
        const int32_t* t = &tumorCounts_[size_t{k} * 5];
        const int64_t total = int64_t{t[0]} + t[1] + t[2] + t[3] + t[4];
        if (total < tn_.minRawReads())
            continue;
        // The tumour gets no binomial test: a skewed ratio is kept, as the imbalance is what the
        // later segmentation works on. A position covered only by other letters passes the depth
        // check but yields two zeros and is dropped.
        const int32_t tr = t[refIndex];
        const int32_t ta = t[0] + t[1] + t[2] + t[3] - tr;
        if (tr != 0 || ta != 0)
            tumorSites_.push_back({currentContig_, start + k, tr, ta});
    }
}

// Hands the collected sites to a new result, which merge takes over and deletes.
Algo::Result* TNcnv::Engine::finish()
{
    auto* r = new Result;
    if (!tn_.hetFileMode()) {
        r->tumorSites = std::move(tumorSites_);
        r->normalSites = std::move(normalSites_);
    }
    // A moved-from vector has unspecified contents, so both are cleared before the engine can
    // collect again.
    tumorSites_.clear();
    normalSites_.clear();
    return r;
}

REGISTER_ALGO(TNcnv, "TNcnv", "_TNcnv", kOptions);
