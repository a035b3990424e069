#include "driver/DriverCommandLine.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/errmsg.h"
#include "base/redact.h"
#include "base/text.h"
#include "driver/DriverOptions.h"
#include "driver/HelpTopics.h"
#include "driver/ReadFilterString.h"
#include "driver/progress.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"

const char* const kDriverVersion = "quorvane-genomics-202112.05";

const OptionDef kDriverOptionTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

CommandLine cutCommandLine(int argc, char** argv)
{
    CommandLine cl;
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--algo") == 0) {
            first = i;
            break;
        }
    }
    for (int i = 0; i < argc; ++i) {
        if (i)
            cl.full += ' ';
        cl.full += argv[i];
        if (i < first) {
            if (i)
                cl.driver += ' ';
            cl.driver += argv[i];
            cl.driverArgs.push_back(argv[i]);
        }
    }
    if (argc == 0)
        cl.driverArgs.push_back(const_cast<char*>("driver"));
    cl.driverArgs.push_back(nullptr);
    for (int i = first; i < argc;) {
        int j = i + 1;
        while (j < argc && std::strcmp(argv[j], "--algo") != 0)
            ++j;
        cl.segments.push_back({j - i - 1, argv + i + 1});
        i = j;
    }
    return cl;
}

int64_t parseDecimal(const char* text)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const uint64_t next = v * 10 + static_cast<uint64_t>(*p - '0');
        v = next > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : next; // saturate
    }
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

bool parseMemoryCapacity(const char* text, int64_t& out)
{
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || v < 0)
        return false;
    int shift = 0;
    switch (*end) {
    case '\0':
        break;
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        return false;
    }
    if (v > (INT64_MAX >> shift))
        return false;
    out = static_cast<int64_t>(v) << shift;
    return true;
}

namespace {

bool isReadableLocalFile(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && access(path, R_OK) == 0;
}

} // namespace

OptionOutcome parseDriverOptions(OptionParser& parser, CommandLine& cl, DriverOptions& opts,
                                 ParsedArgs& parsed)
{
    const int argc = static_cast<int>(cl.driverArgs.size()) - 1;
    char** argv = cl.driverArgs.data();
    size_t inputsAtReplaceRg = 0;
    bool replaceRg = false;
    int index = -1;
    int c;
    while ((c = parser.parse(argc, argv, &index)) != -1) {
        const char* name = nullptr;
        switch (c) {
        case 'r': name = "reference"; break;
        case 'i': name = "input"; break;
        case 'q': name = "qual_cal"; break;
        case 't': name = "thread_count"; break;
        case 'h': name = "help"; break;
        case 0: name = parser.name(index); break;
        default:
            std::fprintf(stderr, "Unknown option\n");
            printDriverUsage(argv[0], parser);
            return OptionOutcome::EXIT_ERROR;
        }
        const std::string opt(name);
        const char* value = optarg;
        if (opt == "reference") {
            opts.reference = value;
        } else if (opt == "input") {
            opts.inputs.push_back(value);
        } else if (opt == "qual_cal") {
            const std::string text = std::string("QualCalFilter,table=") + value;
            ReadFilter* f = parseReadFilterString(text.c_str());
            if (!f) {
                std::fputs(ERRMSG_FORMAT("Invalid QualCal table \"%s\"\n", value), stderr);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.read_filters.push_back(f);
        } else if (opt == "thread_count") {
            const int64_t n = parseDecimal(value);
            if (n <= 0 || n > INT32_MAX) {
                std::fprintf(stderr, "Invalid thread count %s\n", value);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.thread_count = static_cast<int>(n);
        } else if (opt == "interval") {
            if (!opts.intervals)
                opts.intervals = std::make_unique<IntervalList>();
            const bool ok = isReadableLocalFile(value) ? opts.intervals->load(value)
                                                       : opts.intervals->parse(value);
            if (!ok)
                return OptionOutcome::EXIT_ERROR;
        } else if (opt == "interval_padding") {
            opts.interval_padding = parseDecimal(value);
        } else if (opt == "skip_no_coor") {
            opts.skip_no_coor = true;
        } else if (opt == "passthru") {
            opts.mode = 2;
        } else if (opt == "scheduler_capacity") {
            opts.scheduler_capacity = static_cast<uint32_t>(parseDecimal(value));
        } else if (opt == "traverse_group_ref_len") {
            opts.traverse_group_ref_len = static_cast<int>(parseDecimal(value));
        } else if (opt == "traverse_group_ref_gap") {
            opts.traverse_group_ref_gap = static_cast<int>(parseDecimal(value));
        } else if (opt == "inter_traverse_group_steal_policy") {
            if (strcasecmp(value, "least") == 0) {
                opts.inter_steal_policy = DriverOptions::STEAL_LEAST;
            } else if (strcasecmp(value, "most") == 0) {
                opts.inter_steal_policy = DriverOptions::STEAL_MOST;
            } else if (strcasecmp(value, "random") == 0) {
                opts.inter_steal_policy = DriverOptions::STEAL_RANDOM_QUEUE;
            } else {
                std::fprintf(stderr,
                             "Invalid --inter_traverse_group_steal_policy %s, least/most/random "
                             "expected\n",
                             value);
                return OptionOutcome::EXIT_ERROR;
            }
        } else if (opt == "intra_traverse_group_steal_policy") {
            if (strcasecmp(value, "first") == 0) {
                opts.intra_steal_policy = DriverOptions::STEAL_FIRST;
            } else if (strcasecmp(value, "last") == 0) {
                opts.intra_steal_policy = DriverOptions::STEAL_LAST;
            } else if (strcasecmp(value, "random") == 0) {
                opts.intra_steal_policy = DriverOptions::STEAL_RANDOM_SHARD;
            } else {
                std::fprintf(stderr,
                             "Invalid --intra_traverse_group_steal_policy %s, first/last/random "
                             "expected\n",
                             value);
                return OptionOutcome::EXIT_ERROR;
            }
        } else if (opt == "scheduler_memory_capacity") {
            if (!parseMemoryCapacity(value, opts.scheduler_memory_capacity)) {
                std::fprintf(stderr, "Invalid %s %s\n", name, value);
                return OptionOutcome::EXIT_ERROR;
            }
        } else if (opt == "shard") {
            std::string text(value);
            if (!parse_region_list(text.data(), opts.shard_regions))
                return OptionOutcome::EXIT_ERROR;
        } else if (opt == "traverse_param") {
            unsigned size = 0, step = 0;
            if (std::sscanf(value, "%u/%u", &size, &step) == 2) {
                // A shard size of 0 cannot be cut and a step of 0 never
                // moves the window on: refuse them rather than hang.
                if (size == 0 || step == 0) {
                    std::fprintf(stderr,
                                 "Invalid --traverse_param %s, shard size and step must be "
                                 "above 0\n",
                                 value);
                    return OptionOutcome::EXIT_ERROR;
                }
                opts.shard_size = size;
                opts.step = step;
            }
        } else if (opt == "temp_dir") {
            opts.tmpdir = value;
        } else if (opt == "progress") {
            setProgressLevel(static_cast<int>(parseDecimal(value)));
        } else if (opt == "cram_read_options") {
            parse_key_values(value, ",", "=", opts.cram_read_options);
        } else if (opt == "version") {
            std::printf("%s\n", kDriverVersion);
            return OptionOutcome::EXIT_OK;
        } else if (opt == "help") {
            opts.mode = 31;
        } else if (opt == "query_error_format") {
            errmsg_dump(stderr);
            return OptionOutcome::EXIT_OK;
        } else if (opt == "read_filter") {
            ReadFilter* f = parseReadFilterString(value);
            if (!f) {
                std::fputs(ERRMSG_FORMAT("Invalid read filter string \"%s\"\n", value), stderr);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.read_filters.push_back(f);
        } else if (opt == "replace_rg") {
            opts.rg_modifiers.push_back(
                new ReadGroupModifier(value, static_cast<int>(opts.inputs.size())));
            replaceRg = true;
            parsed.lastReplaceRg = value;
            inputsAtReplaceRg = opts.inputs.size();
        }
    }
    for (int i = optind; i < argc; ++i)
        parsed.leftover.push_back(argv[i]);
    parsed.replaceRgWithoutInput = replaceRg && opts.inputs.size() == inputsAtReplaceRg;
    opts.cmdline = redactCredentials(cl.driver);
    return OptionOutcome::RUN;
}
