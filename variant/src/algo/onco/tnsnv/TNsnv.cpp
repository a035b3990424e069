/*
 * Turns a command line into a ready somatic SNV caller: the option table, its parsing, the checks
 * on inputs and the set-up that walkers later read. The constructor drives it all in a fixed
 * order: parse the options, take the positional arguments, register the files, derive the
 * likelihood and power tables from the final settings, and last match sample names to read groups.
 * A help request or a merge run leaves early, with the tables unbuilt and both sample ids still
 * -1. Bad input ends in an InvalidArgument whose message starts with the algo name.
 */
#include "algo/onco/tnsnv/TNsnv.h"

#include <getopt.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>

#include "algo/VariantCallAlgo.h"
#include "algo/metrics/MetricsFile.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/BamHeader.h"
#include "readdata/GenomeIndex.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"

namespace {

const char kUsage[] = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Single-precision settings take what a float holds; every number is parsed
// strictly, and the mapping quality is a byte.
#define TNSNV_FLOAT OptionKind::Real, -FLT_MAX, FLT_MAX
// Names no range, unlike the float rows: these values are stored as doubles and are not narrowed.
#define TNSNV_DOUBLE OptionKind::Real
#define TNSNV_INT OptionKind::Int

// The position of a row is its identity: parseOptions switches on the row number, so the order
// here must be that of OptionRow. The null row at the end closes the table.
const OptionDef kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name (SM tag)"},
    {"tumor_sample", 1, 0, "Tumor sample name (SM tag)"},
    {"cosmic", 1, 0, "COSMIC file (may be given more than once)"},
    {"pon", 1, 0, "Panel of normals file (may be given more than once)"},
    {"call_stats_out", 1, 0, "Call statistics output file"},
    {"stdcov_out", 1, 0, "Standard coverage track output file"},
    {"q20cov_out", 1, 0, "Q20 coverage track output file"},
    {"power_out", 1, 0, "Power track output file"},
    {"tumor_depth_out", 1, 0, "Tumor depth track output file"},
    {"normal_depth_out", 1, 0, "Normal depth track output file"},
    {"detect_pon", 0, 0, "Panel of normals VCF generation mode"},
    {"pon_sample", 1, 0, nullptr},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)", TNSNV_FLOAT},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)", TNSNV_FLOAT},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)", TNSNV_FLOAT},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of cells with the mutation (default: 0)", TNSNV_FLOAT},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)", TNSNV_DOUBLE},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)", TNSNV_FLOAT},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)", TNSNV_FLOAT},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at a dbSNP site (default: 5.5)", TNSNV_FLOAT},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)", TNSNV_FLOAT},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele fraction (default: 0.005)", TNSNV_FLOAT},
    {"min_base_qual", 1, 0, "Minimum base quality considered (default: 5)", TNSNV_INT},
    {"max_indel", 1, 0, "Maximum number of reads with a nearby indel (default: 3)", TNSNV_INT},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of soft-clipped reads (default: 0.3)", TNSNV_FLOAT},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapping quality 0 reads (default: 0.5)", TNSNV_FLOAT},
    {"min_pir_median", 1, 0, "Minimum median of the alternate bases' position in the read (default: 10)",
     TNSNV_DOUBLE},
    {"min_pir_mad", 1, 0, "Minimum median absolute deviation of that position (default: 3)", TNSNV_DOUBLE},
    {"max_alt_mapq", 1, 0, "Minimum of the highest mapping quality of the tumor's alternate reads (default: 20)",
     OptionKind::Int, 0, 255},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alternate reads (default: 2)", TNSNV_INT},
    {"max_normal_alt_qsum", 1, 0, "Maximum base quality sum of normal alternate reads (default: 20)", TNSNV_INT},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alternate fraction (default: 0.03)", TNSNV_DOUBLE},
    {"power_allele_frac", 1, 0, "Allele fraction of the power calculation (default: 0.3)", TNSNV_DOUBLE},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Row numbers of kOptions, in the same order. A new option goes in at the same place in both
// lists; the assertion below compares their lengths and would not notice two rows swapped.
enum OptionRow {
    OPT_DBSNP,
    OPT_NORMAL_SAMPLE,
    OPT_TUMOR_SAMPLE,
    OPT_COSMIC,
    OPT_PON,
    OPT_CALL_STATS_OUT,
    OPT_STDCOV_OUT,
    OPT_Q20COV_OUT,
    OPT_POWER_OUT,
    OPT_TUMOR_DEPTH_OUT,
    OPT_NORMAL_DEPTH_OUT,
    OPT_DETECT_PON,
    OPT_PON_SAMPLE,
    OPT_OUT_ONLY_PASS,
    OPT_MIN_INIT_TUMOR_LOD,
    OPT_MIN_TUMOR_LOD,
    OPT_CONTAMINATION_FRAC,
    OPT_MIN_CELL_MUTATION_FRAC,
    OPT_MIN_NORMAL_LOD,
    OPT_MIN_STRAND_BIAS_LOD,
    OPT_MIN_STRAND_BIAS_POWER,
    OPT_MIN_DBSNP_NORMAL_LOD,
    OPT_MIN_NORMAL_ALLELE_FRAC,
    OPT_MIN_TUMOR_ALLELE_FRAC,
    OPT_MIN_BASE_QUAL,
    OPT_MAX_INDEL,
    OPT_MAX_READ_CLIP_FRAC,
    OPT_MAX_MAPQ0_FRAC,
    OPT_MIN_PIR_MEDIAN,
    OPT_MIN_PIR_MAD,
    OPT_MAX_ALT_MAPQ,
    OPT_MAX_NORMAL_ALT_CNT,
    OPT_MAX_NORMAL_ALT_QSUM,
    OPT_MAX_NORMAL_ALT_FRAC,
    OPT_POWER_ALLELE_FRAC,
    OPT_OUT_ALL_LOCUS,
    OPT_OUT_ALL_ALLELE,
    OPT_VERBOSE_WIGGLE_FILE,
    OPT_MORE_INFO_IN_VCF,
    OPT_MERGE,
    OPT_MERGE_VCF,
    OPT_MERGE_TXT,
    OPT_READ_FLAG_MASK,
    OPT_COUNT,
};
// The extra 1 is the closing null row, which has no enumerator.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

// The outputs of the option rows, by output index.
constexpr int kOutputOfRow[][2] = {
    {OPT_CALL_STATS_OUT, TNsnv::OUT_CALL_STATS}, {OPT_STDCOV_OUT, TNsnv::OUT_STDCOV},
    {OPT_Q20COV_OUT, TNsnv::OUT_Q20COV},         {OPT_POWER_OUT, TNsnv::OUT_POWER},
    {OPT_TUMOR_DEPTH_OUT, TNsnv::OUT_TUMOR_DEPTH}, {OPT_NORMAL_DEPTH_OUT, TNsnv::OUT_NORMAL_DEPTH},
};

} // namespace

REGISTER_ALGO(TNsnv, "TNsnv", "TNsnv", kOptions);

// The literals join into a single tab-separated line that carries its own newline. A column added
// or moved here needs the same change in the rows of writeCallStatsRow, or values end up under the
// wrong heading.
const char* const TNsnv::kCallStatsColumns =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\t"
    "dbsnp_site\tcovered\tpower\ttumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\t"
    "total_reads\tmap_Q0_reads\tinit_t_lod\tt_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\t"
    "tumor_f\tcontaminant_fraction\tcontaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\t"
    "t_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\tinit_n_lod\t"
    "normal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\tpower_to_detect_positive_strand_artifact\t"
    "power_to_detect_negative_strand_artifact\tstrand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\t"
    "tumor_alt_rpir_median\ttumor_alt_rpir_mad\tobserved_in_normals_count\tfailure_reasons\tjudgement\n";

// outputs gets its full size before parsing because parseOptions stores the names by index. The
// settings become final once parseOptions returns, and whatever is computed from them has to come
// after it.
TNsnv::TNsnv(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]), outputs(OUTPUT_COUNT)
{
    // Recorded ahead of parseOptions because GNU getopt may reorder argv while scanning; the
    // header line then keeps the arguments in the order they were received.
    header.addRunLine(name_, algoCommandLine(argc, argv));

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    parseOptions(parser, argc, argv);

    // Parsing leaves optind at the first argument that is not an option, so left counts the
    // positional ones. For "--merge out.vcf a b" it is 3: the output, then two partial files.
    const int left = argc - optind;
    if (left < 1)
        throw InvalidArgument(name_ + ": missing output file");
    if (!mergeMode_ && left > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    outputs[OUT_VCF] = argv[optind];
    // A merge works on finished partial files, so it needs neither reference nor reads and returns
    // before the checks that demand them.
    if (mergeMode_) {
        if (ctx.mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(name_ + ": --merge must not have input reference or bam files");
        if (left < 2)
            throw InvalidArgument(name_ + ": no partial files for merge");
        partialFiles_.assign(argv + optind + 1, argv + argc);
        addMode(MODE_NON_TRAVERSAL);
        registerFiles();
        return;
    }
    // The reference is tested first, with the reads inside, so a run lacking both gets one message
    // naming both.
    if (!ctx.reference) {
        if (ctx.reads)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference and bam input", name_.c_str()));
    }
    if (!ctx.reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    addMode(MODE_SHARDED);
    registerFiles();

    // The larger of the two fractions wins: with the defaults, max(0, 0.02) gives 0.02. It is
    // needed before tumorPower and contaminationModel are set up, as both take it.
    effectiveContamination = static_cast<double>(std::max(minCellMutationFrac, contaminationFrac));
    if (minCellMutationFrac == contaminationFrac)
        effectiveContamination = static_cast<double>(contaminationFrac);
    tables.build(minBaseQual);
    // With the default options this tabulates depths 0 to 1023 for an allele fraction of 0.3, a
    // LOD threshold of 6.3 and a cap of 0.02. The final 1.0 is not 0, so it switches errorInAlt
    // on.
    tumorPower.init(powerTableSize, powerErrorRate, effectiveContamination, static_cast<double>(minTumorLod),
                    powerAlleleFrac, 1.0);
    // The cap is 0 here, so contamination plays no part in the strand calculation, unlike in the
    // tumor's.
    strandBiasPower.init(powerTableSize, powerErrorRate, 0, static_cast<double>(minStrandBiasLod), 1.0);
    // The two normal calculators differ only in their threshold, by default 2.2 in general and 5.5
    // at dbSNP sites; the stricter one needs its own table.
    normalPower.init(powerTableSize, powerErrorRate, minNormalLod);
    dbsnpNormalPower.init(powerTableSize, powerErrorRate, static_cast<double>(minDbsnpNormalLod));
    hetModel.buildCache(0.5, 0);
    contaminationModel.buildCache(effectiveContamination, 0);

    if (const char* env = envKnob(EnvKnob::DebugLoci)) {
        debugLoci.parse(env);
        debugLevel = debugLoci.level();
    }
    // Reads the BAM header through the context, which is why it waits until the reads are known to
    // be present.
    identifySamples();
}

// Defined here and not in the header because destroying the MetricsFile pointers needs the
// complete type, which the header only forward-declares.
TNsnv::~TNsnv() = default;

// Applies the options in the order the parser delivers them: a repeated single-value option
// overwrites the earlier value, while cosmic and pon collect every file given.
void TNsnv::parseOptions(OptionParser& parser, int argc, char** argv)
{
    // The float rows limit the value to what a float can hold, so the cast cannot overflow; it
    // only rounds, as 6.3 becomes about 6.3000002.
    auto asFloat = [&parser]() { return static_cast<float>(parser.realValue()); };
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // An option with a letter comes back as that letter and its row is set by hand. One
        // without a letter comes back as 0, with row filled in by the parser.
        if (c == 'd')
            row = OPT_DBSNP;
        else if (c != 0)
            throw InvalidArgument(name_ + ": unknown option ");
        switch (row) {
        case OPT_DBSNP:
            dbsnp = optarg;
            break;
        case OPT_NORMAL_SAMPLE:
            normalSample = optarg;
            break;
        case OPT_TUMOR_SAMPLE:
        // Both names fill the same field, so if both are given the later one counts.
        case OPT_PON_SAMPLE:
            tumorSample = optarg;
            break;
        case OPT_COSMIC:
            cosmic.push_back(optarg);
            break;
        case OPT_PON:
            pon.push_back(optarg);
            break;
        case OPT_CALL_STATS_OUT:
        case OPT_STDCOV_OUT:
        case OPT_Q20COV_OUT:
        case OPT_POWER_OUT:
        case OPT_TUMOR_DEPTH_OUT:
        case OPT_NORMAL_DEPTH_OUT:
            // Looks up the output slot of the row: --power_out, for example, lands in outputs[4].
            // The VCF has no row in that table because its name is the positional argument.
            for (const auto& [r, out] : kOutputOfRow)
                if (r == row)
                    outputs[static_cast<size_t>(out)] = optarg;
            break;
        case OPT_DETECT_PON:
            detectPon = true;
            break;
        case OPT_OUT_ONLY_PASS:
            outOnlyPass = true;
            break;
        case OPT_MIN_INIT_TUMOR_LOD:
            minInitTumorLod = asFloat();
            break;
        case OPT_MIN_TUMOR_LOD:
            minTumorLod = asFloat();
            break;
        case OPT_CONTAMINATION_FRAC:
            contaminationFrac = asFloat();
            break;
        case OPT_MIN_CELL_MUTATION_FRAC:
            minCellMutationFrac = asFloat();
            break;
        case OPT_MIN_NORMAL_LOD:
            minNormalLod = parser.realValue();
            break;
        case OPT_MIN_STRAND_BIAS_LOD:
            minStrandBiasLod = asFloat();
            break;
        case OPT_MIN_STRAND_BIAS_POWER:
            minStrandBiasPower = asFloat();
            break;
        case OPT_MIN_DBSNP_NORMAL_LOD:
            minDbsnpNormalLod = asFloat();
            break;
        case OPT_MIN_NORMAL_ALLELE_FRAC:
            minNormalAlleleFrac = asFloat();
            break;
        case OPT_MIN_TUMOR_ALLELE_FRAC:
            minTumorAlleleFrac = asFloat();
            break;
        case OPT_MIN_BASE_QUAL:
            minBaseQual = parser.intValue();
            break;
        case OPT_MAX_INDEL:
            maxIndel = parser.intValue();
            break;
        case OPT_MAX_READ_CLIP_FRAC:
            maxReadClipFrac = asFloat();
            break;
        case OPT_MAX_MAPQ0_FRAC:
            maxMapq0Frac = asFloat();
            break;
        case OPT_MIN_PIR_MEDIAN:
            minPirMedian = parser.realValue();
            break;
        case OPT_MIN_PIR_MAD:
            minPirMad = parser.realValue();
            break;
        case OPT_MAX_ALT_MAPQ:
            // The option row admits 0 to 255 only, so the cast to a byte loses nothing.
            maxAltMapq = static_cast<uint8_t>(parser.intValue());
            break;
        case OPT_MAX_NORMAL_ALT_CNT:
            maxNormalAltCnt = parser.intValue();
            break;
        case OPT_MAX_NORMAL_ALT_QSUM:
            maxNormalAltQsum = parser.intValue();
            break;
        case OPT_MAX_NORMAL_ALT_FRAC:
            maxNormalAltFrac = parser.realValue();
            break;
        case OPT_POWER_ALLELE_FRAC:
            powerAlleleFrac = parser.realValue();
            break;
        case OPT_OUT_ALL_LOCUS:
            outAllLocus = true;
            break;
        case OPT_OUT_ALL_ALLELE:
            outAllAllele = true;
            break;
        case OPT_VERBOSE_WIGGLE_FILE:
            verboseWiggleFile = true;
            break;
        case OPT_MORE_INFO_IN_VCF:
            moreInfoInVcf = true;
            break;
        case OPT_MERGE:
            mergeMode_ = true;
            break;
        case OPT_MERGE_VCF:
            // Chooses the kind of merge without turning merging on; that takes --merge. VCF is the
            // default, and the later of --merge_vcf and --merge_txt wins.
            mergeText_ = false;
            break;
        case OPT_MERGE_TXT:
            mergeText_ = true;
            break;
        case OPT_READ_FLAG_MASK:
            // Hands over the mask as it stands, so a repeated option is applied to the earlier
            // result and not to the default.
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kFixedReadFlagBits);
            break;
        // Every row has a case above, so this catches a row added to the table without one.
        default:
            throw InvalidArgument(name_ + ": unknown option ");
        }
    }
}

void TNsnv::registerFiles()
{
    // The file registry may be absent; then the inputs go unregistered, while the outputs below
    // are still declared.
    if (ctx_->files) {
        if (mergeMode_) {
            for (const std::string& p : partialFiles_)
                ctx_->files->addInput(p, "partial file");
        } else {
            if (!dbsnp.empty())
                ctx_->files->addInput(dbsnp, "dbSNP file");
            for (const std::string& p : cosmic)
                ctx_->files->addInput(p, "COSMIC file");
            for (const std::string& p : pon)
                ctx_->files->addInput(p, "panel of normals file");
        }
    }
    // A merge writes one file, always named in the VCF slot even when the content is text, so the
    // other output names are ignored there.
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        const std::string& path = outputs[static_cast<size_t>(i)];
        if (path.empty() || (mergeMode_ && i != OUT_VCF))
            continue;
        declareOutput(path);
        // The index written beside a VCF is an output too and has to be declared with it. Standard
        // output and a text merge have none.
        if (i == OUT_VCF && path != "-" && !(mergeMode_ && mergeText_))
            declareOutput(outputIndexFile(path));
    }
}

// Translates the sample names into the input's sample indexes and insists on a complete match: the
// tumor must be found, a named normal must be found, and no read group may be left over. Without a
// normal name normalSampleId stays -1.
void TNsnv::identifySamples()
{
    const BamHeader* h = ctx_->reads->header();
    bool unused = false;
    for (const ReadGroup& rg : h->readGroups) {
        // Further read groups of a sample already found are passed over. The id >= 0 test matters:
        // without it, an id of -1 would equal the unset sample ids and the group would be skipped
        // unnoticed.
        const int id = rg.sampleIndex;
        if (id >= 0 && (id == tumorSampleId || id == normalSampleId))
            continue;
        // A read group without a sample name belongs to no sample here.
        const char* sm = rg.sample;
        if (!sm) {
            unused = true;
            continue;
        }
        // In detect_pon mode each named read group counts as tumor whatever its name, so a second
        // sample in the input raises the error below. Outside it the tumor name is tried first,
        // and a sample given as both tumor and normal is taken as the tumor.
        if (detectPon || tumorSample == sm) {
            if (tumorSampleId >= 0)
                throw InvalidArgument(name_ + ": multiple tumor sample id");
            tumorSampleId = id;
            // Adopts the SM tag only when no name was given; a name from the command line is kept
            // even if the tag differs.
            if (tumorSample.empty())
                tumorSample = sm;
        } else if (normalSample == sm) {
            if (normalSampleId >= 0)
                throw InvalidArgument(name_ + ": multiple normal sample id");
            normalSampleId = id;
        } else {
            unused = true;
        }
    }
    if (tumorSampleId < 0)
        throw InvalidArgument(name_ + ": tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
    if (!normalSample.empty() && normalSampleId < 0)
        throw InvalidArgument(name_ + ": normal sample SM tag \"" + normalSample +
                              "\" is not present in the bam file");
    // Checked last, so a mistyped sample name is reported as not present and not as an unused tag.
    // A BAM with samples T and N run with only T named as tumor stops here.
    if (unused)
        throw InvalidArgument(name_ + ": the input bam file has SM tags that are not being used");
}

// The engine is given this object by reference and reads its settings and tables through it, so
// the caller must outlive each engine it creates.
Algo::Engine* TNsnv::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}
