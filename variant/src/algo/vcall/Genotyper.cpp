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

// key=value items joined by ","; every value a number strtod reads to the
// end of its item.
bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out)
{
    std::vector<std::string> items;
    split_string(text, ",", items);
    for (const std::string& item : items) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size())
            return false;
        const char* value = item.c_str() + eq + 1;
        char* end = nullptr;
        const double v = strtod(value, &end);
        if (end != item.c_str() + item.size())
            return false;
        out[item.substr(0, eq)] = v;
    }
    return true;
}

} // namespace

Genotyper::Genotyper(AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0])
{
    addCommandLine(argc, argv);
    if (ctx.mode == MODE_HELP) {
        addMode(MODE_HELP);
        OptionParser parser;
        parser.addOptions(kOptions);
        fprintf(stderr,
                "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                argv[0], argv[0]);
        parser.printUsage(stderr, "Options for %s:\n", argv[0]);
        return;
    }
    parseOptions(argc, argv);
}

Genotyper::~Genotyper() = default;

void Genotyper::parseOptions(int argc, char** argv)
{
    OptionParser parser;
    parser.addOptions(kOptions);
    std::vector<std::string> annotations;
    std::vector<std::string> sampleNames;
    std::string givenPath;
    bool mergeMode = false;
    auto fail = [this](const std::string& message) { return InvalidArgument(name_ + ": " + message); };

    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        if (c == 'd')
            row = OPT_DBSNP;
        else if (c != 0)
            throw fail("unknown option");
        switch (row) {
        case OPT_ANNOTATION:
            split_string(optarg, ",", annotations);
            break;
        case OPT_DBSNP:
            dbsnpPath = optarg;
            break;
        case OPT_VAR_TYPE: {
            const int k = wordIndex(optarg, {"SNP", "INDEL", "BOTH", "ALL"});
            if (k < 0)
                throw fail(std::string("unknown variant type ") + optarg);
            param.var_type = k == 0 ? VT_SNP : k == 1 ? VT_INDEL : VT_SNP | VT_INDEL;
            break;
        }
        case OPT_CALL_CONF:
            callConf = atof(optarg);
            break;
        case OPT_EMIT_CONF:
            emitConf = atof(optarg);
            break;
        case OPT_EMIT_MODE: {
            const int k = wordIndex(optarg, {"variant", "confident", "all"});
            if (k < 0)
                throw fail(std::string("unknown emit mode ") + optarg);
            emitMode = k; // EMIT_VARIANT, EMIT_CONFIDENT, EMIT_ALL
            break;
        }
        case OPT_GENOTYPE_MODEL: {
            const int k = wordIndex(optarg, {"coalescent", "multinomial"});
            if (k < 0)
                throw fail(std::string("unknown genotype model ") + optarg);
            genotypeModel = k;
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
        case OPT_PHMM_PARAM:
            if (!phmmParam.empty())
                phmmParam += ",";
            phmmParam += optarg;
            break;
        case OPT_PLOIDY:
            param.ploidy = atoi(optarg);
            if (param.ploidy < 1)
                throw fail(std::string("invalid ploidy ") + optarg);
            break;
        case OPT_GIVEN:
            givenPath = optarg;
            break;
        case OPT_MERGE:
            mergeMode = true;
            break;
        case OPT_READ_FLAG_MASK:
            readFlagMask = parseReadFlagMask(readFlagMask, optarg, kReadFlagFixed);
            break;
        case OPT_SAMPLE:
            split_string(optarg, ",", sampleNames);
            break;
        default:
            throw fail("unknown option");
        }
    }

    // Positional arguments: the output, and in merge mode the partial files.
    const int left = argc - optind;
    if (left < 1)
        throw fail("missing output file");
    if (!mergeMode && left > 1)
        throw fail("extra argument after output");
    outputPath = argv[optind];
    if (mergeMode) {
        if (ctx_->mode != MODE_NON_TRAVERSAL)
            throw fail("--merge must not have input reference or bam files");
        if (left < 2)
            throw fail("no partial files for merge");
        std::vector<std::string> files(argv + optind + 1, argv + argc);
        mergeJob = [this, files]() {
            std::vector<char*> ptrs;
            for (const std::string& s : files)
                ptrs.push_back(const_cast<char*>(s.c_str()));
            mergePartialFiles(static_cast<int>(ptrs.size()), ptrs.data());
        };
        return;
    }

    if (!ctx_->reference) {
        if (ctx_->reads)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference and bam input", name_.c_str()));
    }
    if (!ctx_->reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
    if ((param.var_type & ~(VT_SNP | VT_INDEL)) != 0 || param.var_type == 0)
        throw fail("invalid variant type");
    varType = param.var_type;

    if (!givenPath.empty())
        openGiven(givenPath);
    if (!sampleNames.empty())
        selectSamples(sampleNames);
    if (!annotations.empty())
        setAnnotations(annotations);
    setUpPairHMM();
    table.init(param.ploidy);
}

void Genotyper::openGiven(const std::string& path)
{
    given = new VCFCache(path, GenomeIndex::Param());
    std::vector<Contig> contigs;
    std::map<std::string, int> nameMap;
    ctx_->reference->getContigs(contigs, nameMap);
    if (!given->checkHeader(contigs, nameMap, false))
        throw InvalidArgument(name_ + ": contigs in vcf " + path + " are not compatible with the reference");
}

void Genotyper::selectSamples(const std::vector<std::string>& names)
{
    const std::vector<std::string> inputs = samples;
    std::vector<std::string> chosen;
    std::vector<int> chosenInput;
    std::vector<int> column(inputs.size(), -1);
    bool bad = false;
    for (const std::string& s : names) {
        if (std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
            fprintf(stderr, ERRMSG_LOOKUP("%s: sample name %s is already specified\n"), name_.c_str(), s.c_str());
            bad = true;
            continue;
        }
        auto it = std::find(inputs.begin(), inputs.end(), s);
        if (it == inputs.end()) {
            fprintf(stderr, ERRMSG_LOOKUP("%s: sample name %s is not in input\n"), name_.c_str(), s.c_str());
            bad = true;
            continue;
        }
        const int input = static_cast<int>(it - inputs.begin());
        column[static_cast<size_t>(input)] = static_cast<int>(chosen.size());
        chosen.push_back(s);
        chosenInput.push_back(input);
    }
    if (bad)
        throw InvalidArgument(name_ + ": invalid sample list");
    samples = chosen;
    sampleInputIndex = chosenInput;
    inputSampleColumn = column;
}

void Genotyper::setUpPairHMM()
{
    pairHMM = std::make_unique<PairHMM>(static_cast<uint8_t>(45), static_cast<uint8_t>(10));
    if (phmmParam.empty())
        return;
    std::map<std::string, double> settings;
    if (!parsePhmmParam(phmmParam, settings))
        throw InvalidArgument(name_ + ": invalid phmm_param format " + phmmParam);
    if (!pairHMM->setParams(settings))
        throw InvalidArgument(name_ + ": invalid phmm_param settings " + phmmParam);
}

Algo::Engine* Genotyper::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

REGISTER_ALGO(Genotyper, "Genotyper", "");
