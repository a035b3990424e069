#include "algo/vcall/Haplotyper.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/HCLocalAssembler.h"
#include "algo/debug_loci.h"
#include "algo/vcall/GenotypeLikelihoodTable.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "algo/caller_option_rows.h"
#include "base/OptionParser.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/HeaderSpec.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"

namespace {

// Counts, sizes and thresholds that cannot be negative start at 0; options
// whose negative values mean something (assemble_qlen -1: twice the pool's
// threads) or that are read as switches (0 or not 0) take any int.
const OptionDef kOptions[] = {
    caller_options::kAnnotation,
    caller_options::kDbsnp,
    caller_options::kCallConf,
    caller_options::kEmitConf,
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)", OptionKind::Word, 0, 0,
     "variant|confident|all|gvcf", ": unknown emit mode "},
    caller_options::kGenotypeModel,
    caller_options::kGiven,
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)", OptionKind::Text, 0, 0, nullptr,
     ": invalid GQ bands "},
    caller_options::kIndelHeterozygosity,
    {"kmer_sizes", 1, 0, nullptr, OptionKind::IntList, HCLocalAssembler::kMinKmerSize,
     HCLocalAssembler::kMaxKmerSize, nullptr, ": kmer size list "},
    {"kmer_missing_rate", 1, 0, nullptr, OptionKind::Real, 0, 1},
    caller_options::kMerge,
    {"max_alt_alleles", 1, 0, nullptr, OptionKind::Int, 0, INT_MAX, nullptr, ": invalid max_alt_alleles "},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)", OptionKind::Int, 0, 255, nullptr,
     ": invalid min_base_qual "},
    {"min_map_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr, ": invalid min_map_qual "},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)", OptionKind::Word, 0,
     0, "NONE|HOSTILE|AGGRESSIVE|CONSERVATIVE", ": invalid PCR indel model "},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)",
     OptionKind::Int},
    {"phmm_chunk_size", 1, 0, nullptr, OptionKind::Int, 0},
    caller_options::kPhmmParam,
    {"ploidy", 1, 0, "Sample ploidy (default: 2)", OptionKind::Int, 1, INT_MAX, nullptr, ": invalid ploidy "},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)", OptionKind::Int, 0},
    {"refconf_margin", 1, 0, nullptr, OptionKind::Int, 0},
    caller_options::kSnpHeterozygosity,
    caller_options::kSample,
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr, OptionKind::Int, 0},
    {"assemble_qlen", 1, 0, nullptr, OptionKind::Int},
    {"resample_depth", 1, 0, nullptr, OptionKind::Int, 0},
    {"resample_read_len", 1, 0, nullptr, OptionKind::Int, 0},
    {"fg_min_base_qual", 1, 0, nullptr, OptionKind::Int, 0, 255, nullptr, ": invalid fg_min_base_qual "},
    {"fg_min_depth", 1, 0, nullptr, OptionKind::Int, 0},
    {"fg_min_indel_support", 1, 0, nullptr, OptionKind::Int, 0},
    {"fg_min_indel_ratio", 1, 0, nullptr, OptionKind::Real, 0, 1},
    {"fg_min_snp_support", 1, 0, nullptr, OptionKind::Int, 0},
    {"fg_min_snp_ratio", 1, 0, nullptr, OptionKind::Real, 0, 1},
    {"fg_min_scaffold_support", 1, 0, nullptr, OptionKind::Int, 0},
    {"fg_max_haplotype", 1, 0, nullptr, OptionKind::Int, 0},
    {"fg_extend_softclip", 1, 0, nullptr, OptionKind::Int},
    {"fg_extend_softclip_thresh", 1, 0, nullptr, OptionKind::Int},
    {"bam_output", 1, 0, nullptr},
    // A region of at most 0 bases would be taken as 1.
    {"max_region_size", 1, 0, nullptr, OptionKind::Int, 1},
    {"region_extension", 1, 0, nullptr, OptionKind::Int, 0},
    {"expect_dcov_MK", 1, 0, nullptr, OptionKind::Int, 0},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr, OptionKind::Int},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr, OptionKind::Int},
    {nullptr, 0, 0, nullptr},
};

enum OptionRow {
    OPT_ANNOTATION,
    OPT_DBSNP,
    OPT_CALL_CONF,
    OPT_EMIT_CONF,
    OPT_EMIT_MODE,
    OPT_GENOTYPE_MODEL,
    OPT_GIVEN,
    OPT_GQ_BANDS,
    OPT_INDEL_HET,
    OPT_KMER_SIZES,
    OPT_KMER_MISSING_RATE,
    OPT_MERGE,
    OPT_MAX_ALT_ALLELES,
    OPT_MIN_BASE_QUAL,
    OPT_MIN_MAP_QUAL,
    OPT_PCR_INDEL_MODEL,
    OPT_PHASING,
    OPT_PHMM_CHUNK_SIZE,
    OPT_PHMM_PARAM,
    OPT_PLOIDY,
    OPT_PRUNE_FACTOR,
    OPT_REFCONF_MARGIN,
    OPT_SNP_HET,
    OPT_SAMPLE,
    OPT_TRIM_SOFT_CLIP,
    OPT_ASSEMBLE_MODE,
    OPT_ASSEMBLE_QLEN,
    OPT_RESAMPLE_DEPTH,
    OPT_RESAMPLE_READ_LEN,
    OPT_FG_MIN_BASE_QUAL,
    OPT_FG_MIN_DEPTH,
    OPT_FG_MIN_INDEL_SUPPORT,
    OPT_FG_MIN_INDEL_RATIO,
    OPT_FG_MIN_SNP_SUPPORT,
    OPT_FG_MIN_SNP_RATIO,
    OPT_FG_MIN_SCAFFOLD_SUPPORT,
    OPT_FG_MAX_HAPLOTYPE,
    OPT_FG_EXTEND_SOFTCLIP,
    OPT_FG_EXTEND_SOFTCLIP_THRESH,
    OPT_BAM_OUTPUT,
    OPT_MAX_REGION_SIZE,
    OPT_REGION_EXTENSION,
    OPT_EXPECT_DCOV_MK,
    OPT_OUTPUT_ASSEMBLE_METRIC,
    OPT_CLEAN_NOCALL_BASE,
    OPT_READ_FLAG_MASK,
    OPT_COALIGN_HAP,
    OPT_COUNT,
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

const Logger& haplotyperLogger()
{
    static const Logger logger("Haplotyper");
    return logger;
}

struct DebugLoci {
    std::vector<std::string> texts; // the parsed pieces the regions point into
    std::vector<Region> regions;
    int flags = 1;
};

DebugLoci& debugLoci()
{
    static DebugLoci loci;
    return loci;
}

// Alternate alleles beyond which the genotypes of a site would exceed a
// million: N - 1 for the smallest N >= 2 with C(ploidy + N, N) > 10^6.
int defaultMaxAltAlleles(int ploidy)
{
    double c = ploidy + 1.0; // C(ploidy + 1, 1)
    for (int n = 2;; n++) {
        c = c * (ploidy + n) / n;
        if (c > 1e6)
            return n - 1;
    }
}

} // namespace

// ---------------------------------------------------------------- histograms

AssemblyMetricHistograms::AssemblyMetricHistograms()
    : hist_org_hcnt(129), hist_unmatched_read_ratio(101), hist_hcnt(129), hist_poor_read_ratio(101)
{
}

void AssemblyMetricHistograms::add(const AssemblyMetricHistograms& o)
{
    auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            a[i] += b[i];
    };
    sum(hist_org_hcnt, o.hist_org_hcnt);
    sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
    sum(hist_hcnt, o.hist_hcnt);
    sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

void AssemblyMetricHistograms::clear()
{
    *this = AssemblyMetricHistograms();
}

void Haplotyper::printHistograms(FILE* out, const AssemblyMetricHistograms& h)
{
    auto counters = [out](const std::vector<int64_t>& v) {
        long total = 0;
        for (int64_t c : v) {
            fprintf(out, "%ld\t", static_cast<long>(c));
            total += static_cast<long>(c);
        }
        return total;
    };
    fprintf(out, "hist_org_hcnt : \n");
    long total = counters(h.hist_org_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", total);
    total = counters(h.hist_unmatched_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", total);
    fprintf(out, "hist_hcnt : \n");
    total = counters(h.hist_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", total);
    total = counters(h.hist_poor_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", total);
}

// ---------------------------------------------------------------- debug loci

int Haplotyper::debugFlags(const char* contig, uint32_t start, uint32_t end)
{
    const DebugLoci& loci = debugLoci();
    for (const Region& r : loci.regions) {
        if (strcmp(r.contig, "*") == 0)
            return loci.flags;
        if (contig && strcmp(r.contig, contig) == 0 && r.start < end && start < r.end)
            return loci.flags;
    }
    return 0;
}

void Haplotyper::logInfo(const char* message)
{
    haplotyperLogger().log(Logger::INFO, message);
}

std::mutex& Haplotyper::debugMutex()
{
    static std::mutex m;
    return m;
}

std::mutex& Haplotyper::histogramMutex()
{
    static std::mutex m;
    return m;
}

void Haplotyper::readDebugLoci()
{
    const char* env = envKnob(EnvKnob::DebugLoci);
    if (!env)
        return;
    DebugLoci& loci = debugLoci();
    loci.flags = parseDebugLoci(env, loci.texts, loci.regions);
}

// ---------------------------------------------------------------- construction

Haplotyper::Haplotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    commandLine = ctx.cmdline + " --algo";
    for (int i = 0; i < argc; i++) {
        commandLine += ' ';
        commandLine += argv[i];
    }
    addCommandLine(argc, argv);
    loadModelFile(&argc, &argv, kOptions);

    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
        return;
    parseOptions(parser, argc, argv);
}

Haplotyper::~Haplotyper() = default;

void Haplotyper::parseOptions(OptionParser& parser, int argc, char** argv)
{
    Param& p = param;
    CallerOptions common;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + ": " + message); };

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == 'd')
            row = OPT_DBSNP;
        else if (c != 0)
            throw fail("unknown option");
        if (takeCallerOption(parser, common))
            continue;
        switch (row) {
        case OPT_GQ_BANDS:
            if (!parseGQBands(gqBands, optarg))
                parser.refuse();
            break;
        case OPT_KMER_SIZES:
            // A lone "+" keeps the list.
            if (!parser.appends())
                p.kmer_sizes.clear();
            p.kmer_sizes.insert(p.kmer_sizes.end(), parser.intList().begin(), parser.intList().end());
            break;
        case OPT_KMER_MISSING_RATE:
            p.kmer_missing_rate = parser.realValue();
            break;
        case OPT_MAX_ALT_ALLELES:
            p.max_alt_alleles = parser.intValue();
            break;
        case OPT_MIN_BASE_QUAL:
            p.min_base_qual = parser.intValue();
            p.assembly_min_base_qual = p.min_base_qual;
            break;
        case OPT_MIN_MAP_QUAL:
            p.min_map_qual = parser.intValue();
            break;
        case OPT_PCR_INDEL_MODEL:
            p.pcr_indel_model = parser.wordIndex();
            break;
        case OPT_PHASING:
            p.phasing = parser.intValue();
            break;
        case OPT_PHMM_CHUNK_SIZE:
            p.phmm_chunk_size = parser.intValue();
            break;
        case OPT_PLOIDY:
            p.ploidy = parser.intValue();
            break;
        case OPT_PRUNE_FACTOR:
            p.prune_factor = parser.intValue();
            break;
        case OPT_REFCONF_MARGIN:
            p.refconf_margin = parser.intValue();
            break;
        case OPT_TRIM_SOFT_CLIP:
            p.read_clip_flags |= 1;
            break;
        case OPT_ASSEMBLE_MODE:
            p.assemble_mode = parser.intValue();
            break;
        case OPT_ASSEMBLE_QLEN:
            p.assemble_qlen = parser.intValue();
            break;
        case OPT_RESAMPLE_DEPTH:
            p.resample_depth = parser.intValue();
            break;
        case OPT_RESAMPLE_READ_LEN:
            p.resample_read_len = parser.intValue();
            break;
        case OPT_FG_MIN_BASE_QUAL:
            p.fg_min_base_qual = parser.intValue();
            break;
        case OPT_FG_MIN_DEPTH:
            p.fg_min_depth = parser.intValue();
            break;
        case OPT_FG_MIN_INDEL_SUPPORT:
            p.fg_min_indel_support = parser.intValue();
            break;
        case OPT_FG_MIN_INDEL_RATIO:
            p.fg_min_indel_ratio = parser.realValue();
            break;
        case OPT_FG_MIN_SNP_SUPPORT:
            p.fg_min_snp_support = parser.intValue();
            break;
        case OPT_FG_MIN_SNP_RATIO:
            p.fg_min_snp_ratio = parser.realValue();
            break;
        case OPT_FG_MIN_SCAFFOLD_SUPPORT:
            p.fg_min_scaffold_support = parser.intValue();
            break;
        case OPT_FG_MAX_HAPLOTYPE:
            p.fg_max_haplotype = parser.intValue();
            break;
        case OPT_FG_EXTEND_SOFTCLIP:
            p.fg_extend_softclip = parser.intValue() == 1;
            break;
        case OPT_FG_EXTEND_SOFTCLIP_THRESH:
            p.fg_extend_softclip_thresh = parser.intValue();
            break;
        case OPT_BAM_OUTPUT:
            bamOutput = optarg;
            break;
        case OPT_MAX_REGION_SIZE:
            p.max_region_size = parser.intValue();
            break;
        case OPT_REGION_EXTENSION:
            p.region_extension = parser.intValue();
            break;
        case OPT_EXPECT_DCOV_MK:
            p.expect_dcov_MK = parser.intValue();
            break;
        case OPT_OUTPUT_ASSEMBLE_METRIC:
            p.output_assemble_metric = true;
            break;
        case OPT_CLEAN_NOCALL_BASE:
            p.clean_nocall_base = parser.intValue() != 0;
            break;
        case OPT_READ_FLAG_MASK:
            p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, optarg, p.read_flag_fixed);
            break;
        case OPT_COALIGN_HAP:
            p.coalign_hap = parser.intValue() != 0;
            break;
        default:
            throw fail("unknown option");
        }
    }

    p.phmm_param = common.phmmParam;
    // The multi-k-mer assembler's depth figures are derived for reads of 80
    // bases, which must have room for a k-mer, and a rate it can reach. The
    // search is left out where the assembler is not used: its cost grows
    // with the prune factor.
    if (p.assemble_mode & 8) {
        const int minKmerSize = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
        if (!MultiKmerParam::init(minKmerSize, p.prune_factor, p.multi_kmer, 0.5 / p.ploidy, p.kmer_missing_rate,
                                  80.0))
            throw fail("assemble_mode " + std::to_string(p.assemble_mode) +
                       " needs kmer sizes below 80 and a kmer_missing_rate between 0 and 1");
    }

    takeOutputArgument(argc, argv, common.merge);
    // Known before any algo opens an output, so the driver refuses a clash.
    if (!dbsnpPath.empty())
        addInputFile(dbsnpPath, "dbSNP file");
    if (!bamOutput.empty()) {
        declareOutput(bamOutput);
        declareOutput(bamOutput + ".bai");
    }
    if (common.merge) {
        bindMergeArguments(argc, argv);
        return;
    }
    requireReferenceAndReads();

    if (!common.given.empty()) {
        if (emitMode == EMIT_GVCF)
            throw fail("cannot specify a given vcf in gvcf emit mode");
        openGiven(common.given);
    }
    if (!common.samples.empty())
        selectSamples(common.samples);

    removeInfoAnnotation("MQ0");
    if (!common.annotations.empty())
        setAnnotations(common.annotations);

    if (emitMode == EMIT_GVCF) {
        callConf = 0;
        emitConf = 0;
        for (const char* a : {"AC", "AF", "AN", "QD"})
            removeInfoAnnotation(a);
        if (p.phasing != 0) {
            if (p.ploidy == 2) {
                addFormatAnnotation("PID");
                addFormatAnnotation("PGT");
            } else if (p.phasing > 0) {
                throw fail("phasing is only support for diploid samples");
            } else {
                p.phasing = 0;
            }
        }
    } else {
        p.phasing = 0;
    }
    if (p.phasing == 0) {
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }

    setUpPairHMM(common);

    if (p.max_alt_alleles == 0)
        p.max_alt_alleles = defaultMaxAltAlleles(p.ploidy);
    likelihoodTable = std::make_unique<GenotypeLikelihoodTable>(p.ploidy);

    if (!bamOutput.empty()) {
        HeaderSpec spec;
        const BamHeader* input = ctx_->reads->header();
        spec.inputHeader = input;
        addProgramLine(spec, "quorvane-" + name_, commandLine, "");
        bamWriter = std::make_unique<HapBamWriter>(input, spec, HapBamWriter::Options());
    }
    readDebugLoci();
}

void Haplotyper::setUpPairHMM(const CallerOptions& common)
{
    pairHMM = std::make_unique<PairHMM>(param.pcr_indel_model);
    applyPhmmParam(*pairHMM, common);
}

// ---------------------------------------------------------------- run

void Haplotyper::init()
{
    VariantCallAlgo::init();
    if (ctx_->mode == MODE_HELP || ctx_->mode == MODE_NON_TRAVERSAL)
        return;
    if (bamWriter)
        bamWriter->open(bamOutput.c_str());
}

void Haplotyper::finish()
{
    VariantCallAlgo::finish();
    if (bamWriter && bamWriter->writer)
        bamWriter->close();
    if (param.output_assemble_metric)
        printHistograms(stdout, histograms);
}

void Haplotyper::merge(const ShardRecord* shard, Algo::Result* result)
{
    if (!result)
        return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    VASSERT(r != nullptr);
    VariantCallAlgo::Result* vc = r->vcResult;
    r->vcResult = nullptr;
    VariantCallAlgo::merge(shard, vc);
    if (bamWriter && !r->bamPath.empty()) {
        bamWriter->merge(r->bamPath.c_str());
        r->bamPath.clear();
    }
    if (param.output_assemble_metric)
        histograms.add(r->histograms);
}

Algo::Engine* Haplotyper::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

Haplotyper::Result::~Result()
{
    // A result dropped before its merge takes its files along.
    if (vcResult && !vcResult->tempPath.empty())
        unlink(vcResult->tempPath.c_str());
    delete vcResult;
    if (!bamPath.empty())
        unlink(bamPath.c_str());
}

size_t Haplotyper::Result::size() const
{
    return vcResult ? vcResult->size() : 1024;
}

REGISTER_ALGO(Haplotyper, "Haplotyper", "", kOptions);
