/*
 * Turns the command line into the settings that the window engines share. The constructor feeds
 * the option table to a parser, and parseOptions sends each option either to the common caller
 * options or to this algo's own parameters. Inputs, output and scoring tables are set up only
 * after the last option is read, because they depend on the final values. Help and merge mode stop
 * early, before the pair-HMM and the likelihood table exist.
 */
#include "algo/vcall/Genotyper.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "algo/caller_option_rows.h"
#include "base/OptionParser.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadFlagFilter.h"
#include "readdata/VCFCache.h"

namespace {

const OptionDef kOptions[] = {
    caller_options::kAnnotation,
    caller_options::kDbsnp,
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)", OptionKind::Word, 0, 0,
     "SNP|INDEL|BOTH|ALL", ": unknown variant type "},
    caller_options::kCallConf,
    caller_options::kEmitConf,
    caller_options::kEmitMode,
    caller_options::kGenotypeModel,
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)", OptionKind::Int, 0, 255, nullptr,
     ": invalid min_base_qual "},
    {"cap_base_qual", 1, 0, nullptr, OptionKind::Int, 0, 1, nullptr, ": invalid cap_base_qual "},
    caller_options::kPhmmParam,
    {"ploidy", 1, 0, "Sample ploidy (default: 2)", OptionKind::Int, 1, INT_MAX, nullptr, ": invalid ploidy "},
    caller_options::kGiven,
    caller_options::kMerge,
    {"read_flag_mask", 1, 0, nullptr},
    caller_options::kSample,
    {nullptr, 0, 0, nullptr},
};

// The values index kOptions, so both lists must keep the same order; inserting an option means
// editing both at the same place.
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
// The extra one is the null row that ends the table. Only the number of rows is checked here, not
// their order.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == OPT_COUNT + 1, "one row per option");

} // namespace

Genotyper::Genotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    addCommandLine(argc, argv);
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
        return;
    parseOptions(parser, argc, argv);
}

Genotyper::~Genotyper() = default;

void Genotyper::parseOptions(OptionParser& parser, int argc, char** argv)
{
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
        case OPT_VAR_TYPE: {
            // In the order of the row's words.
            static const int kTypes[] = {VT_SNP, VT_INDEL, VT_SNP | VT_INDEL, VT_SNP | VT_INDEL};
            // BOTH (2) and ALL (3) give the same mask. The word index is used directly as a
            // subscript, so a word added to the option row needs an entry here too.
            param.var_type = kTypes[parser.wordIndex()];
            break;
        }
        case OPT_MIN_BASE_QUAL:
            param.min_base_qual = parser.intValue();
            break;
        case OPT_CAP_BASE_QUAL:
            param.cap_base_qual = parser.intValue();
            break;
        case OPT_PLOIDY:
            param.ploidy = parser.intValue();
            break;
        case OPT_READ_FLAG_MASK:
            // The current mask goes in and the result replaces it, so a repeated option starts
            // from the mask the previous one left.
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kReadFlagFixed);
            break;
        default:
            throw fail("unknown option");
        }
    }
    phmmParam = common.phmmParam;

    // Has to follow the loop, since whether merge was asked for is known only once all options are
    // read.
    takeOutputArgument(argc, argv, common.merge);
    // Known before any algo opens an output, so the driver refuses a clash.
    if (!dbsnpPath.empty())
        addInputFile(dbsnpPath, "dbSNP file");
    // Merge mode leaves before the reference and read checks, and with pairHMM still null.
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
    applyPhmmParam(*pairHMM, common);
    // Needs the final ploidy; the engines take their pile-up entry width from this table.
    table.init(param.ploidy);
}

// The engine keeps references to this object's param, pairHMM and table, so the Genotyper must
// outlive it and must not rebuild them while it runs.
Algo::Engine* Genotyper::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

REGISTER_ALGO(Genotyper, "Genotyper", "", kOptions);
