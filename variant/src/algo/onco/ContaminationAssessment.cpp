// ContaminationAssessment: options, the run's inputs and outputs, the
// in-order merge of shard results and the finish that writes the estimate
// table.

#include "algo/onco/ContaminationAssessment.h"

#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>

#include "algo/metrics/MetricsFile.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/shard_files.h"
#include "algo/vcall/RealignedRead.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/env_knobs.h"
#include "base/temp_files.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"
#include "base/string_parse.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.txt\n\n";

// Eight columns, in the order of the format string in finish; change both together.
const char kTableHeader[] = "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
                            "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n";
// Written once by init, before merge appends the shards' parts below it.
const char kBaseReportHeader[] = "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\t"
                                 "geli_gt\tmaf\tmajor_allele_counts\tminor_allele_counts\ta_counts\tc_counts\t"
                                 "g_counts\tt_counts\n";

// Below this step the grid outgrows any use.
constexpr double kMinPrecision = 0.001;

const OptionDef kOptions[] = {
    {"type", 1, 0, "Category of the estimate: SAMPLE, READGROUP or META (default: META)", OptionKind::Text, 0, 0,
     nullptr, ": invalid type (must be SAMPLE, READGROUP or META) "},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)", OptionKind::Int},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 20)", OptionKind::Int},
    {"trim_frac", 1, 0, "Largest fraction of sites that may be trimmed (default: 0.01)", OptionKind::Real},
    {"beta_thresh", 1, 0, nullptr, OptionKind::Real},
    {"trim_thresh", 1, 0, "Threshold on p(f>=0.5) at or above which a site is trimmed (default: 0.95)",
     OptionKind::Real},
    {"precision", 1, 0, "Step of the estimate, in percent (default: 0.1)", OptionKind::Real, kMinPrecision},
    {"min_basecount", 1, 0, "Minimum number of counted bases in a category (default: 500)", OptionKind::Int},
    {"population", 1, 0, "Population of the allele frequencies (default: CEU)"},
    {"trim_interval", 1, 0, nullptr, OptionKind::Int},
    {"min_depth", 1, 0, nullptr, OptionKind::Int},
    {"min_genotype_depth", 1, 0, nullptr, OptionKind::Int},
    {"min_genotype_ratio", 1, 0, nullptr, OptionKind::Real},
    {"min_ug_likelihood", 1, 0, nullptr, OptionKind::Real},
    {"pop_vcf", 1, 0, "Population VCF"},
    {"genotype_vcf", 1, 0, "Genotype VCF of the examined individual"},
    {"base_report", 1, 0, "Base report output file"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Each value is the index of its row in kOptions, which the parser hands back through row. A new
// option needs its row and its enumerator at the same position.
enum OptionRow {
    OPT_TYPE,
    OPT_MIN_BASE_QUAL,
    OPT_MIN_MAP_QUAL,
    OPT_TRIM_FRAC,
    OPT_BETA_THRESH,
    OPT_TRIM_THRESH,
    OPT_PRECISION,
    OPT_MIN_BASECOUNT,
    OPT_POPULATION,
    OPT_TRIM_INTERVAL,
    OPT_MIN_DEPTH,
    OPT_MIN_GENOTYPE_DEPTH,
    OPT_MIN_GENOTYPE_RATIO,
    OPT_MIN_UG_LIKELIHOOD,
    OPT_POP_VCF,
    OPT_GENOTYPE_VCF,
    OPT_BASE_REPORT,
    OPT_READ_FLAG_MASK,
    OPT_COUNT,
};
// The extra one is the null row that ends the table. Only the number of rows is checked here; two
// rows swapped in one list alone would still compile and set the wrong fields.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

const Logger& logger()
{
    static const Logger log("ContaminationAssessment");
    return log;
}

} // namespace

REGISTER_ALGO(ContaminationAssessment, "ContaminationAssessment", "ContaminationAssessment", kOptions);

// Settles everything that depends only on the command line and the BAM header: options, declared
// files, category names and grid size. Opening files and building tables waits for init. After
// printed help it returns early, with the paths and categories still empty.
ContaminationAssessment::ContaminationAssessment(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    parseOptions(parser, argc, argv);

    // Has to follow parseOptions, since optind points past the options only once getopt has
    // consumed them.
    output = metricsOutputArgument(ctx, name_, argc, argv, optind);
    if (output.empty())
        throw InvalidArgument(name_ + ": must provide valid output file name");
    if (popVcf.empty())
        throw InvalidArgument(name_ + ": must provide population vcf name");
    if (genotypeVcf.empty())
        throw InvalidArgument(name_ + ": must provide genotype vcf name");
    genotypeSampleIndex = 0;

    if (ctx.files) {
        ctx.files->addInput(popVcf, "population VCF");
        ctx.files->addInput(genotypeVcf, "genotype VCF");
    }
    declareOutput(output);
    if (!baseReport.empty())
        declareOutput(baseReport);

    // A category's position in this list is the index categoryOf returns and the slot in siteData,
    // so names must be pushed in header order, without skipping or sorting.
    const BamHeader* h = ctx.reads->header();
    if (type == SAMPLE) {
        for (const char* s : h->samples)
            categories.push_back(s);
    } else if (type == READGROUP) {
        for (const ReadGroup& rg : h->readGroups)
            categories.push_back(rg.id);
    } else {
        categories.push_back("META");
    }
    // Computed after parsing because it depends on the final precision; the defaults pair a step
    // of 0.1 with 1001 grid points.
    grid = contaminationGridSize(precision);
}

// Defined here rather than in the header, where MetricsFile, VCFCache and Result are still
// incomplete and the unique_ptr members could not be destroyed.
ContaminationAssessment::~ContaminationAssessment() = default;

// Dispatches on the table row rather than on a letter code: a long option yields 0 and sets row,
// and any other code is refused. A repeated plain option overwrites the earlier value.
void ContaminationAssessment::parseOptions(OptionParser& parser, int argc, char** argv)
{
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c != 0)
            throw InvalidArgument(name_ + ": unknown option ");
        switch (row) {
        case OPT_TYPE: {
            // The order must match the Type enum, because the index found is stored directly as
            // type; READGROUP, for example, gives 1.
            static const char* const kTypes[] = {"SAMPLE", "READGROUP", "META"};
            int found = -1;
            for (int t = 0; t < 3; ++t)
                if (std::strcmp(optarg, kTypes[t]) == 0)
                    found = t;
            if (found < 0)
                parser.refuse();
            type = found;
            break;
        }
        case OPT_MIN_BASE_QUAL:
            minBaseQual = parser.intValue();
            break;
        case OPT_MIN_MAP_QUAL:
            minMapQual = parser.intValue();
            break;
        case OPT_TRIM_FRAC:
            trimFrac = parser.realValue();
            break;
        // Both names set the same threshold, so the later one on the command line wins.
        case OPT_BETA_THRESH:
        case OPT_TRIM_THRESH:
            trimThresh = parser.realValue();
            break;
        case OPT_PRECISION:
            precision = parser.realValue();
            break;
        case OPT_MIN_BASECOUNT:
            minBasecount = parser.intValue();
            break;
        case OPT_POPULATION:
            population = optarg;
            break;
        case OPT_TRIM_INTERVAL:
            trimInterval = parser.intValue();
            break;
        case OPT_MIN_DEPTH:
            minDepth = parser.intValue();
            break;
        case OPT_MIN_GENOTYPE_DEPTH:
            minGenotypeDepth = parser.intValue();
            break;
        case OPT_MIN_GENOTYPE_RATIO:
            minGenotypeRatio = parser.realValue();
            break;
        case OPT_MIN_UG_LIKELIHOOD:
            minUgLikelihood = parser.realValue();
            break;
        case OPT_POP_VCF:
            popVcf = optarg;
            break;
        case OPT_GENOTYPE_VCF:
            genotypeVcf = optarg;
            break;
        case OPT_BASE_REPORT:
            baseReport = optarg;
            break;
        case OPT_READ_FLAG_MASK:
            // The current mask is passed in, so a repeated option starts from the earlier outcome.
            // The default 0x320704 already holds all the fixed bits 0x320204, plus 0x500.
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadFlagBits);
            break;
        default:
            throw InvalidArgument(name_ + ": unknown option ");
        }
    }
}

// The result indexes categories. META takes every read, even one without a read group; the other
// types return -1 for such a read, which callers must test before indexing.
int ContaminationAssessment::categoryOf(const Read* read) const
{
    if (type == META)
        return 0;
    const ReadGroup* rg = readGroupOf(read);
    if (!rg)
        return -1;
    return type == SAMPLE ? rg->sampleIndex : rg->index;
}

// Prepares what the walk reads and what merge fills, so it must run before either. In help mode
// nothing is opened, and merge and finish test the same mode before touching these members.
void ContaminationAssessment::init()
{
    Algo::init();
    if (ctx_->mode == MODE_HELP)
        return;
    if (const char* level = envKnob(EnvKnob::DebugLevel)) {
        int64_t v = 0;
        if (parse_integer(level, 0, 0, INT32_MAX, v) != 0)
            throw RuntimeError(name_ + ": invalid debug level " + level);
        // finish tests the bit of value 2, so levels 2 and 3 turn on the estimate's debug output
        // while 1 and 4 do not.
        debugFlags = static_cast<int>(v);
    }
    popCache = openCheckedVcf(ctx_->reference, popVcf, name_);
    genotypeCache = openCheckedVcf(ctx_->reference, genotypeVcf, name_);
    // Needs the parsed minBaseQual; finish later passes the error probabilities from these tables
    // to the estimator.
    tables.build(minBaseQual);

    mergedResult_ = std::make_unique<Result>();
    // One slot per category, even if it stays empty: finish indexes siteData by category without
    // checking its size.
    mergedResult_->siteData.resize(categories.size());

    outputFile_ = std::make_unique<MetricsFile>();
    outputFile_->open(output, name_, name_ + ": Failed to open file ", ": ");
    if (!baseReport.empty()) {
        baseReportFile_ = std::make_unique<MetricsFile>();
        baseReportFile_->open(baseReport, name_, name_ + ": Failed to open file ", ": ");
        std::fputs(kBaseReportHeader, baseReportFile_->file());
    }
}

// Takes ownership of result and frees it on return. Counters are summed, while site records and
// report parts are appended, so shards must arrive in genome order for the merged data to keep
// that order.
void ContaminationAssessment::merge(const ShardRecord* shard, Algo::Result* result)
{
    (void)shard;
    if (!result || ctx_->mode == MODE_HELP)
        return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);
    if (!r->tempName.empty()) {
        // A shard can only bring a report part when the base report was requested and init opened
        // its file.
        VASSERT(baseReportFile_ != nullptr);
        std::string part;
        // Emptying tempName keeps the Result destructor from removing the part as well; from here
        // the local name is the only one.
        part.swap(r->tempName);
        appendShardFile(baseReportFile_->file(), baseReport, part, name_, name_ + ": failed to open temp file ");
    }
    Result& m = *mergedResult_;
    m.baseCount += r->baseCount;
    m.popSiteCount += r->popSiteCount;
    m.homVarSiteCount += r->homVarSiteCount;
    m.coveredCount += r->coveredCount;
    m.recordCount += r->recordCount;
    for (size_t d = 0; d < m.siteData.size() && d < r->siteData.size(); ++d) {
        std::vector<ContaminationData>& to = m.siteData[d];
        std::vector<ContaminationData>& from = r->siteData[d];
        // The first shard with records hands over its buffer whole; later ones are moved onto the
        // end.
        if (to.empty())
            to.swap(from);
        else
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    }
}

// Also drops the merged result and both VCF caches, so nothing may read them afterwards. The base
// report is optional and tested for null, whereas init always creates the main output.
void ContaminationAssessment::closeOutputs()
{
    if (baseReportFile_)
        baseReportFile_->close();
    outputFile_->close();
    mergedResult_.reset();
    popCache.reset();
    genotypeCache.reset();
}

void ContaminationAssessment::endWithStatus(const char* message, int status)
{
    // Closing comes before the throw so that the lines already written are in the table when the
    // error ends the run.
    closeOutputs();
    throw RuntimeError(name_ + ": " + message, status);
}

// Runs once all shards are merged. Each category is estimated on its own, and one with too little
// data costs only a warning and its row; the run fails with status 4 only if no row at all was
// written.
void ContaminationAssessment::finish()
{
    if (ctx_->mode == MODE_HELP)
        return;
    FILE* out = outputFile_->file();
    std::fputs(kTableHeader, out);
    char msg[1024];
    const Result& m = *mergedResult_;
    // The three checks go from the broadest condition to the narrowest and the first zero decides
    // the status: 900 population sites but no homozygous variant site ends with 2, whatever the
    // coverage count.
    if (m.popSiteCount == 0) {
        std::snprintf(msg, sizeof msg, "no valid site having variant for population %s", population.c_str());
        logger().log(Logger::WARN, msg);
        endWithStatus(msg, 1);
    }
    if (m.homVarSiteCount == 0) {
        logger().log(Logger::WARN, "no valid hom variant site from genotype vcf");
        endWithStatus("no valid hom variant site from genotype vcf", 2);
    }
    if (m.coveredCount == 0) {
        logger().log(Logger::WARN, "no valid site with enough read coverage");
        endWithStatus("no valid site with enough read coverage", 3);
    }

    EstimateSettings settings;
    settings.trimFrac = trimFrac;
    settings.trimThresh = trimThresh;
    settings.grid = grid;
    settings.debug = (debugFlags & 2) != 0;
    bool wrote = false;
    for (size_t d = 0; d < categories.size(); ++d) {
        std::vector<ContaminationData> records;
        // Moves the records out of the merged result, so each category's memory is released at the
        // end of its turn instead of being held until the last one.
        records.swap(mergedResult_->siteData[d]);
        const char* category = categories[d].c_str();
        if (records.empty()) {
            std::snprintf(msg, sizeof msg, "no valid sites for category %s", category);
            logger().log(Logger::WARN, msg);
            continue;
        }
        uint64_t counted = 0;
        for (const ContaminationData& r : records)
            counted += r.basesMatching + r.basesMismatching;
        // The minimum is clamped at 0 because a negative value cast to unsigned would become huge
        // and reject every category. With the default of 500, a category with 499 bases is skipped
        // and one with 500 is estimated.
        if (counted < static_cast<uint64_t>(std::max(minBasecount, 0))) {
            std::snprintf(msg, sizeof msg, "cnt of total valid bases (%" PRIu64 ") is smaller than %d for category %s",
                          counted, minBasecount, category);
            logger().log(Logger::WARN, msg);
            continue;
        }
        const ContaminationEstimate e = estimateContamination(records, settings, tables.errorProbTable, ctx_->pool);
        // Printed, not formatted into a fixed buffer: a long sample or read
        // group name must not cut the row and its newline.
        auto print = [&](FILE* f) {
            // The population_fit column has no computed value and is filled with n/a to keep the
            // columns aligned with the header.
            std::fprintf(f, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", category, population.c_str(), "n/a",
                         e.contamination, e.width, e.low, e.high, e.sites);
        };
        print(out);
        // With debugging on, the same row is repeated on stderr.
        if (settings.debug)
            print(stderr);
        wrote = true;
    }
    if (!wrote)
        endWithStatus("no category has enough valid bases", 4);
    closeOutputs();
}

// Removes the part of a result that was destroyed without being merged, for example when the run
// stops early; merge empties the name of those it takes over.
ContaminationAssessment::Result::~Result()
{
    if (!tempName.empty())
        removeTempFile(tempName);
}
