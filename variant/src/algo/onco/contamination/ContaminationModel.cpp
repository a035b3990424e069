// ContaminationModel: options, inputs and outputs, the in-order merge of
// the shards' sites, and the finish that filters, fits and writes the
// tables.

#include "algo/onco/contamination/ContaminationModel.h"

#include <getopt.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/metrics/MetricsFile.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"

namespace {

// Turns the command line into settings, opens the tables, gathers the sites that the engines count
// and derives the contamination from them. The constructor parses and checks the options, and init
// loads the population VCF that every engine copies. Each merge call then appends one shard's
// sites to two shared vectors, tumor and normal. finish writes those vectors out raw, filters them
// in place by depth and hands them to Contamination objects for fitting, so its steps can't be
// reordered freely. In help mode the constructor, init and finish all return early.
const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output_contamination.tsv\n\n";

const OptionDef kOptions[] = {
    {"min_base_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr, nullptr, true},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 50)", OptionKind::Int, 0, 255, nullptr, nullptr,
     true},
    {"vcf", 1, 'v', "Common population variant VCF file"},
    {"min_af", 1, 0, "Minimum population allele frequency (default: 0.01)", OptionKind::Real, 0, 1},
    {"max_af", 1, 0, "Maximum population allele frequency (default: 0.2)", OptionKind::Real, 0, 1},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used"},
    {"min_depth", 1, 0, nullptr, OptionKind::Int, 0, INT32_MAX, nullptr, nullptr, true},
    {"tumor_pileup", 1, 0, nullptr},
    {"normal_pileup", 1, 0, nullptr},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Each value is the index of its row in kOptions, and parseOptions switches on it, so both lists
// must keep the same order.
enum OptionRow {
    OPT_MIN_BASE_QUAL,
    OPT_MIN_MAP_QUAL,
    OPT_VCF,
    OPT_MIN_AF,
    OPT_MAX_AF,
    OPT_TUMOR_SAMPLE,
    OPT_NORMAL_SAMPLE,
    OPT_MIN_DEPTH,
    OPT_TUMOR_PILEUP,
    OPT_NORMAL_PILEUP,
    OPT_TUMOR_SEGMENTS,
    OPT_READ_FLAG_MASK,
    OPT_COUNT,
};
// Twelve options and the null end row make 13, which is OPT_COUNT + 1. This checks the count but
// not the order, so two swapped rows would still compile.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

// Depth outside (lower, upper) marks a site of copy gain, loss or mapping
// trouble.
constexpr double kHighDepthRatio = 3.0;
// Multiplies the median, while the upper ratio multiplies the mean.
constexpr double kLowDepthRatio = 0.5;

// A table that was not asked for has a null pointer here and is passed over.
void closeTable(std::unique_ptr<MetricsFile>& file)
{
    if (file && file->isOpen())
        file->close();
}

} // namespace

REGISTER_ALGO(ContaminationModel, "ContaminationModel", "ContaminationModel", kOptions);

ContaminationModel::ContaminationModel(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    parseOptions(parser, argc, argv);

    // optind points at the first argument after the options, so this has to follow parseOptions.
    output = metricsOutputArgument(ctx, name_, argc, argv, optind);
    if (tumorSample.empty())
        throw InvalidArgument(name_ + ": Missing tumor sample name");
    if (vcf.empty())
        throw InvalidArgument(name_ + ": Germline population vcf (--vcf or -v) is required.");
    // Written as a negation so that NaN bounds are refused too. Equal bounds also fail: the engine
    // compares strictly on both sides, so such a band could hold no site.
    if (!(minAf < maxAf))
        throw InvalidArgument(
            ERRMSG_FORMAT("%s: max_af %g has to be larger than min_af %g\n", name_.c_str(), maxAf, minAf));

    const BamHeader* header = ctx.reads->header();
    // Null entries are skipped because comparing a std::string with a null pointer is undefined.
    auto known = [header](const std::string& sample) {
        for (const char* s : header->samples)
            if (s && sample == s)
                return true;
        return false;
    };
    if (!known(tumorSample))
        throw InvalidArgument(name_ + ": Tumor sample name not found: " + tumorSample + ".");
    if (!normalSample.empty() && !known(normalSample))
        throw InvalidArgument(name_ + ": Normal sample name not found: " + normalSample + ".");
    // The normal's pile-up only exists in matched mode.
    if (normalSample.empty())
        normalPileup.clear();

    if (ctx.files)
        ctx.files->addInput(vcf, "population VCF");
    // Runs after normalPileup is cleared for tumor-only mode, so a table that will not be written
    // is not declared.
    for (const std::string* path : {&tumorPileup, &normalPileup, &tumorSegments, &output})
        if (!path->empty())
            declareOutput(*path);
}

ContaminationModel::~ContaminationModel() = default;

void ContaminationModel::parseOptions(OptionParser& parser, int argc, char** argv)
{
    const OptionRefusal refusal = [this](const OptionDef& row, const char* value, OptionRefused why) {
        refuseOptionValue(name_, row, value, why);
    };
    int row = -1;
    int c;
    while ((c = parseMetricsOption(parser, argc, argv, &row, refusal)) != -1) {
        // The short form is mapped to its row by hand. For 0 the row stored by the parser stands,
        // and any other code is refused.
        if (c == 'v')
            row = OPT_VCF;
        else if (c != 0)
            throw InvalidArgument(name_ + ": unknown option");
        switch (row) {
        case OPT_MIN_BASE_QUAL:
            minBaseQual = parser.intValue();
            break;
        case OPT_MIN_MAP_QUAL:
            minMapQual = parser.intValue();
            break;
        case OPT_VCF:
            vcf = optarg;
            break;
        case OPT_MIN_AF:
            minAf = parser.realValue();
            break;
        case OPT_MAX_AF:
            maxAf = parser.realValue();
            break;
        case OPT_TUMOR_SAMPLE:
            tumorSample = optarg;
            break;
        case OPT_NORMAL_SAMPLE:
            normalSample = optarg;
            break;
        case OPT_MIN_DEPTH:
            minDepth = parser.intValue();
            break;
        case OPT_TUMOR_PILEUP:
            tumorPileup = optarg;
            break;
        case OPT_NORMAL_PILEUP:
            normalPileup = optarg;
            break;
        case OPT_TUMOR_SEGMENTS:
            tumorSegments = optarg;
            break;
        case OPT_READ_FLAG_MASK:
            // The current mask is passed in, so a repeated option starts from the result of the
            // one before.
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadFlagBits);
            break;
        default:
            throw InvalidArgument(name_ + ": unknown option");
        }
    }
}

void ContaminationModel::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    // One sample as both would leave the normal without reads and the
    // estimate without sites: a silent 0.
    if (normalSample == tumorSample)
        throw InvalidArgument(name_ + ": tumor and normal sample are both " + tumorSample);

    // Each engine's constructor dereferences and copies this cache, so it must be set before
    // createEngine is called.
    population = std::make_unique<VCFCache>(vcf, GenomeIndex::Param());
    VCFHeader header;
    population->readHeader(header);
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ctx_->reference->getContigs(contigs, names);
    if (!population->checkContigs(header, contigs, names, false))
        throw InvalidArgument(name_ + ": contigs in vcf " + vcf + " are not compatible with the reference");
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    // The engine skips records without an AF value, so a VCF lacking the field would give no
    // sites. The header is checked here, before any counting.
    if (!header.getInfo("AF", number, type, description))
        throw InvalidArgument(name_ + ": Population VCF file  " + vcf + " does not contain AF INFO field.");

    // An empty path leaves the pointer null, which finish and its helpers read as a table not
    // requested.
    auto open = [this](std::unique_ptr<MetricsFile>& file, const std::string& path) {
        if (path.empty())
            return;
        file = std::make_unique<MetricsFile>();
        file->open(path, name_, name_ + ": cannot open file ", ", ");
    };
    open(tumorPileupFile_, tumorPileup);
    open(normalPileupFile_, normalPileup);
    open(segmentsFile_, tumorSegments);
    open(outputFile_, output);
}

// Takes ownership of the result and frees it on return. Sites are appended in call order, so the
// vectors follow the genome only if shards are merged in that order.
void ContaminationModel::merge(const ShardRecord*, Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    tumorSites.insert(tumorSites.end(), r->tumorSites.begin(), r->tumorSites.end());
    normalSites.insert(normalSites.end(), r->normalSites.begin(), r->normalSites.end());
}

// Example with minDepth 10 and totals of 8, 12, six times 30, and 300: the 8 is left out of the
// statistics, the median is 30 and the mean 492 / 8 = 61.5. The limits become 15 and 184.5, so 8,
// 12 and 300 are dropped and the six sites of 30 stay.
void ContaminationModel::filterDepth(std::vector<PileupRecord>& sites, int minDepth)
{
    std::vector<int32_t> totals;
    for (PileupRecord& site : sites) {
        // altFraction divides by this total, so it must be set before any fraction is taken.
        // Filtered reads are not part of it.
        site.total = site.refCount + site.altCount + site.otherAltCount;
        if (site.total > minDepth)
            totals.push_back(site.total);
    }
    // Without this return the mean would divide by zero and the median would index an empty
    // vector.
    if (totals.empty()) {
        sites.clear();
        return;
    }
    // 64 bits wide, since 32-bit depths added over many sites can overflow an int32_t.
    int64_t sum = 0;
    for (int32_t t : totals)
        sum += t;
    const double mean = static_cast<double>(sum) / static_cast<double>(totals.size());
    std::sort(totals.begin(), totals.end());
    const size_t n = totals.size();
    const double median = n % 2 ? totals[n / 2] : (static_cast<double>(totals[n / 2 - 1]) + totals[n / 2]) / 2;
    // minDepth stays the floor when half the median is lower: a median of 16 gives 8, so the
    // default of 10 applies.
    const double lower = std::max(kLowDepthRatio * median, static_cast<double>(minDepth));
    const double upper = kHighDepthRatio * mean;
    // Both limits are exclusive. remove_if keeps the survivors in their order, so sites of a
    // contig stay together for segmentation.
    sites.erase(std::remove_if(sites.begin(), sites.end(),
                               [&](const PileupRecord& s) { return !(lower < s.total && s.total < upper); }),
                sites.end());
}

void ContaminationModel::finish()
{
    if (ctx_->mode == MODE_HELP)
        return;
    // Written before filterDepth erases sites, so the pile-up tables also show those of abnormal
    // depth.
    writePileupTable(tumorPileupFile_.get(), tumorSample, tumorSites);
    writePileupTable(normalPileupFile_.get(), normalSample, normalSites);
    closeTable(tumorPileupFile_);
    closeTable(normalPileupFile_);

    filterDepth(tumorSites, minDepth);
    filterDepth(normalSites, minDepth);
    Contamination tumor(tumorSites);
    // Set before fit, whose likelihood sums can run on the pool.
    tumor.pool = ctx_->pool;
    tumor.fit();
    if (!normalSample.empty()) {
        Contamination normal(normalSites);
        normal.pool = ctx_->pool;
        normal.fit();
        // Genotypes come from the normal's sites and the foreign alleles are counted in the
        // tumor's. The result lands in the normal object, which is why that one is written, under
        // the tumor's name.
        normal.estimateContamination(tumor);
        writeContaminationTable(*outputFile_, normal, tumorSample);
    } else {
        // Without a normal, the tumor's own sites serve for both genotyping and counting.
        tumor.estimateContamination(tumor);
        writeContaminationTable(*outputFile_, tumor, tumorSample);
    }
    if (segmentsFile_) {
        writeSegmentationTable(*segmentsFile_, tumorSample, tumor);
        closeTable(segmentsFile_);
    }
    closeTable(outputFile_);
}

void ContaminationModel::writePileupTable(MetricsFile* file, const std::string& sample,
                                          const std::vector<PileupRecord>& sites)
{
    if (!file)
        return;
    FILE* f = file->file();
    std::fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    std::fputs("contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n", f);
    for (const PileupRecord& s : sites) {
        // A site with filtered reads alone is still written, with three zero counts. Bases below
        // min_base_qual raise no counter, so a site covered by nothing else is left out.
        if (s.refCount == 0 && s.altCount == 0 && s.otherAltCount == 0 && s.filteredCount == 0)
            continue;
        // Positions are held 0-based and printed 1-based: 999 becomes 1000.
        std::fprintf(f, "%s\t%u\t%d\t%d\t%d\t%.3g\n", s.contig, s.position + 1, s.refCount, s.altCount,
                     s.otherAltCount, s.alleleFrequency);
    }
}

void ContaminationModel::writeContaminationTable(MetricsFile& file, const Contamination& estimate,
                                                 const std::string& sample)
{
    std::fputs("sample\tcontamination\terror\n", file.file());
    std::fprintf(file.file(), "%s\t%.10g\t%.10g\n", sample.c_str(), estimate.contamination, estimate.error);
}

// Needs a fitted tumor, because the fractions are read by segment index and must run parallel to
// segments().
void ContaminationModel::writeSegmentationTable(MetricsFile& file, const std::string& sample,
                                                const Contamination& tumor)
{
    FILE* f = file.file();
    std::fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    std::fputs("contig\tstart\tend\tminor_allele_fraction\n", f);
    const auto& segments = tumor.segments();
    // A segment spans its first to its last site, both included and 1-based: sites at 99 and 499
    // print as 100 and 500. front and back require each segment to hold at least one site.
    for (size_t s = 0; s < segments.size(); ++s)
        std::fprintf(f, "%s\t%u\t%u\t%.10g\n", segments[s].front().contig, segments[s].front().position + 1,
                     segments[s].back().position + 1, tumor.minorAlleleFractions[s]);
}
