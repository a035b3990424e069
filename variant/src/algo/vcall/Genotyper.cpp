#include "algo/vcall/Genotyper.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"

namespace {

const OptionDef kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"cap_base_qual", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

enum OptionRow {
    OPT_ANNOTATION,
    OPT_DBSNP,
    OPT_VAR_TYPE,
    OPT_CALL_CONF,
    OPT_EMIT_CONF,
    OPT_EMIT_MODE,
    OPT_GENOTYPE_MODEL,
    OPT_MIN_BASE_QUAL,
    OPT_CAP_BASE_QUAL,
    OPT_PHMM_PARAM,
    OPT_PLOIDY,
    OPT_GIVEN,
    OPT_MERGE,
    OPT_READ_FLAG_MASK,
    OPT_SAMPLE,
    OPT_COUNT,
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

// The index of text among words, compared without regard to case; -1 when
// it is none of them.
int wordIndex(const char* text, std::initializer_list<const char*> words)
{
    int i = 0;
    for (const char* w : words) {
        if (strcasecmp(text, w) == 0)
            return i;
        i++;
    }
    return -1;
}

} // namespace

Genotyper::Genotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    addCommandLine(argc, argv);
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.addOptions(kOptions);
        printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    parseOptions(argc, argv);
}

Genotyper::~Genotyper() = default;

void Genotyper::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addOptions(kOptions);
    CallerOptions common;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + ": " + message); };

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == 'd')
            row = OPT_DBSNP;
        else if (c != 0)
            throw fail("unknown option");
        if (takeCallerOption(kOptions[row].name, optarg, common))
            continue;
        switch (row) {
        case OPT_VAR_TYPE: {
            const int k = wordIndex(optarg, {"SNP", "INDEL", "BOTH", "ALL"});
            if (k < 0)
                throw fail(std::string("unknown variant type ") + optarg);
            param.var_type = k == 0 ? VT_SNP : k == 1 ? VT_INDEL : VT_SNP | VT_INDEL;
            break;
        }
        case OPT_MIN_BASE_QUAL:
            param.min_base_qual = atoi(optarg);
            if (static_cast<unsigned>(param.min_base_qual) > 255)
                throw fail(std::string("invalid min_base_qual ") + optarg);
            break;
        case OPT_CAP_BASE_QUAL:
            param.cap_base_qual = atoi(optarg);
            if (param.cap_base_qual != 0 && param.cap_base_qual != 1)
                throw fail(std::string("invalid cap_base_qual ") + optarg);
            break;
        case OPT_PLOIDY:
            param.ploidy = atoi(optarg);
            if (param.ploidy < 1)
                throw fail(std::string("invalid ploidy ") + optarg);
            break;
        case OPT_READ_FLAG_MASK:
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kReadFlagFixed);
            break;
        default:
            throw fail("unknown option");
        }
    }
    phmmParam = common.phmmParam;

    takeOutputArgument(argc, argv, common.merge);
    // Known before any algo opens an output, so the driver refuses a clash.
    if (!dbsnpPath.empty())
        addInputFile(dbsnpPath, "dbSNP file");
    if (common.merge) {
        bindMergeArguments(argc, argv);
        return;
    }
    requireReferenceAndReads();
    if ((param.var_type & ~(VT_SNP | VT_INDEL)) != 0 || param.var_type == 0)
        throw fail("invalid variant type");
    varType = param.var_type;

    if (!common.given.empty())
        openGiven(common.given);
    if (!common.samples.empty())
        selectSamples(common.samples);
    if (!common.annotations.empty())
        setAnnotations(common.annotations);
    pairHMM = std::make_unique<PairHMM>(static_cast<uint8_t>(45), static_cast<uint8_t>(10));
    if (!phmmParam.empty())
        applyPhmmParam(*pairHMM, phmmParam);
    table.init(param.ploidy);
}

Algo::Engine* Genotyper::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

REGISTER_ALGO(Genotyper, "Genotyper", "", kOptions);
