/*
 * Turns argv into the settings of a run. cutCommandLine() splits the arguments at each "--algo";
 * parseDriverOptions() reads only the part before the first one and leaves the algo segments
 * untouched. It handles options in the order given, which matters where one refers to the inputs
 * before it. A bad value is reported here on stderr, and the caller just gets an outcome telling
 * it to run or to exit. Scanning uses getopt's global optarg and optind, so it is not for several
 * threads at once.
 */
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
#include <thread>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "driver/DriverOptions.h"
#include "driver/HelpTopics.h"
#include "driver/ReadFilterString.h"
#include "driver/progress.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadGroupModifier.h"

// Printed by --version and written to the head of the run log, so both change together.
const char* const kDriverVersion = "quorvane-genomics-202112.05";

// Each row gives the long name, whether a value follows, the short letter or 0, and the help text.
// A new option also needs a branch in parseDriverOptions(), which silently ignores a name it has
// no branch for, and a short letter needs a case in its switch too. The row of nulls ends the
// table.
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

// "driver -t 4 --algo A --x 1 --algo B" gives the driver part "driver -t 4" and two segments, "A
// --x 1" with argc 3 and "B" with argc 1. The argument pointers are those of the caller's argv,
// not copies, so argv must outlive the result.
CommandLine cutCommandLine(int argc, char** argv)
{
    CommandLine cl;
    // Stays at argc when there is no "--algo": everything then belongs to the driver and no
    // segment is made.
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
    // parseDriverOptions() passes argv[0] to the usage text, so there has to be a program name
    // even for an empty argv.
    if (argc == 0)
        cl.driverArgs.push_back(const_cast<char*>("driver"));
    // Ends the list with a null pointer as main's argv does; parseDriverOptions() leaves it out of
    // its count.
    cl.driverArgs.push_back(nullptr);
    for (int i = first; i < argc;) {
        int j = i + 1;
        while (j < argc && std::strcmp(argv[j], "--algo") != 0)
            ++j;
        // The "--algo" word itself is left out, so argv[0] of a segment is the algo name. With
        // nothing up to the next "--algo" argc is 0, which the driver reports as a missing name.
        cl.segments.push_back({j - i - 1, argv + i + 1});
        i = j;
    }
    return cl;
}

// Prints the message itself, so callers only have to return. EINVAL is reported as text that is no
// integer; other errors name the allowed range.
bool parseOptionInteger(const char* name, const char* value, int64_t lo, int64_t hi,
                        int64_t& out)
{
    switch (parse_integer(value, 10, lo, hi, out)) {
    case 0:
        return true;
    case EINVAL:
        std::fprintf(stderr, "Invalid --%s %s, an integer expected\n", name, value);
        return false;
    default:
        std::fprintf(stderr, "Invalid --%s %s, an integer from %lld to %lld expected\n", name,
                     value, static_cast<long long>(lo), static_cast<long long>(hi));
        return false;
    }
}

// The upper limit for --thread_count: a fixed multiple of the hardware threads, with an unknown
// hardware count taken as 1.
int maxThreadCount()
{
    const unsigned n = std::thread::hardware_concurrency();
    return kThreadsPerHardwareThread * static_cast<int>(n ? n : 1);
}

// Reads digits with at most one unit letter, in powers of 1024: "4g" is 4 << 30, or 4294967296.
// out is written only on success, so a refused text leaves the earlier value.
bool parseMemoryCapacity(const char* text, int64_t& out)
{
    // Asking for a digit first shuts out the signs and leading blanks that strtoll would accept.
    if (!text || !std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    // strtoll sets errno only on an error, so an old value has to be cleared before the call.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // On overflow strtoll returns the largest value, which would pass the limit check below when
    // no unit follows.
    if (errno == ERANGE)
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
    // Testing *end first keeps end[1] inside the string. "4gb" is refused here.
    if (*end && end[1] != '\0')
        return false; // nothing may follow the unit
    // Compared before shifting, since the shift itself could overflow: with "g" the largest
    // accepted number is 8589934591.
    if (v > (INT64_MAX >> shift))
        return false;
    out = static_cast<int64_t>(v) << shift;
    return true;
}

namespace {

// A path that names a local file: loaded as an interval file (whose loader
// reports why it cannot be read), never parsed as region strings.
bool namesLocalFile(const char* path)
{
    struct stat st;
    // Anything that exists and is not a directory counts, so a named pipe is also loaded as a
    // file.
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// A value that can only be meant as an interval file: no region string ends
// like this.
bool looksLikeIntervalFile(const std::string& value)
{
    // Compared with the end of the value and with regard to case, so the ".gz" forms need entries
    // of their own.
    static const char* const suffixes[] = {".bed", ".bed.gz", ".interval_list", ".intervals",
                                           ".list", ".txt", ".vcf", ".vcf.gz"};
    // A URL is not reported as a missing local file; it goes on to the interval parser.
    if (value.find("://") != std::string::npos)
        return false;
    for (const char* s : suffixes) {
        const size_t n = std::strlen(s);
        // The value must be longer than the suffix, so a bare ".bed" does not match; this also
        // keeps the subtraction from wrapping.
        if (value.size() > n && value.compare(value.size() - n, n, s) == 0)
            return true;
    }
    return false;
}

} // namespace

// Stops at the first option that fails or asks to exit, leaving opts filled only up to that point.
// Repeating an option that sets a single value keeps the last one, while inputs, filters and side
// inputs add up. Exceptions not caught here reach the handler in driverMain.
OptionOutcome parseDriverOptions(OptionParser& parser, CommandLine& cl, DriverOptions& opts,
                                 ParsedArgs& parsed)
{
    // Leaves out the null pointer that cutCommandLine() put at the end.
    const int argc = static_cast<int>(cl.driverArgs.size()) - 1;
    char** argv = cl.driverArgs.data();
    size_t inputsAtReplaceRg = 0;
    bool replaceRg = false;
    int index = -1;
    int c;
    while ((c = parser.parse(argc, argv, &index)) != -1) {
        const char* name = nullptr;
        // Short letters are mapped to their long names, so the chain below tests one name per
        // option. A result of 0 stands for an option without a letter, found through its index in
        // the table.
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
        // Options that take no argument must not read this; their branches below leave it alone.
        const char* value = optarg;
        if (opt == "reference") {
            opts.reference = value;
        } else if (opt == "input") {
            opts.inputs.push_back(value);
        } else if (opt == "qual_cal") {
            // A short form of --read_filter: "-q recal.table" builds the filter from
            // "QualCalFilter,table=recal.table".
            const std::string text = std::string("QualCalFilter,table=") + value;
            ReadFilter* f = nullptr;
            try {
                f = parseReadFilterString(text.c_str());
            } catch (const Exception& e) {
                // A table that does not load: its reason, then the option's.
                std::fprintf(stderr, "%s\n", redactCredentials(e.what()).c_str());
            }
            // f is null both after an exception and when the parser returned nothing, so this one
            // message closes both cases.
            if (!f) {
                std::fputs(ERRMSG_FORMAT("Invalid QualCal table \"%s\"\n", value), stderr);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.read_filters.push_back(f);
            // Registered as an input, so an output declared under the same name is noticed before
            // anything is written.
            opts.side_inputs.emplace_back(value, "recalibration table");
        } else if (opt == "thread_count") {
            int64_t n = 0;
            // The bound is wide on purpose, so that a number merely too large for the machine gets
            // the message below, which names the limit. Zero is refused here.
            if (parse_integer(value, 10, 1, INT64_MAX, n) != 0) {
                std::fprintf(stderr, "Invalid thread count %s\n", value);
                return OptionOutcome::EXIT_ERROR;
            }
            const int max = maxThreadCount();
            // Compared in 64 bits before the cast, as a huge count could otherwise wrap to a small
            // int.
            if (n > max) {
                std::fprintf(stderr, "Invalid thread count %s, this machine runs at most %d threads\n",
                             value, max);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.thread_count = static_cast<int>(n);
        } else if (opt == "interval") {
            // Repeated --interval options share one list. It stays null when none is given, and
            // the driver tests for that.
            if (!opts.intervals)
                opts.intervals = std::make_unique<IntervalList>();
            bool ok;
            // An existing file wins over a region string of the same text. A missing "targets.bed"
            // gets a file error, while "chr1:100-200" goes to the region parser.
            if (namesLocalFile(value)) {
                ok = opts.intervals->load(value);
                opts.side_inputs.emplace_back(value, "interval file");
            } else if (looksLikeIntervalFile(value)) {
                std::fprintf(stderr, "Failed to open interval file %s: %s\n", value,
                             std::strerror(ENOENT));
                return OptionOutcome::EXIT_ERROR;
            } else {
                ok = opts.intervals->parse(value);
            }
            if (!ok)
                return OptionOutcome::EXIT_ERROR;
        } else if (opt == "interval_padding") {
            // Padding may be negative. The bound is widened to 64 bits before the minus sign,
            // because negating the unsigned 32-bit value would wrap to 1.
            if (!parseOptionInteger(name, value, -int64_t(UINT32_MAX), UINT32_MAX,
                                    opts.interval_padding))
                return OptionOutcome::EXIT_ERROR;
        } else if (opt == "skip_no_coor") {
            opts.skip_no_coor = true;
        } else if (opt == "passthru") {
            opts.mode = 2;
        } else if (opt == "scheduler_capacity") {
            int64_t n = 0;
            // The range matches the field, so the cast below loses nothing.
            if (!parseOptionInteger(name, value, 0, UINT32_MAX, n))
                return OptionOutcome::EXIT_ERROR;
            opts.scheduler_capacity = static_cast<uint32_t>(n);
        } else if (opt == "traverse_group_ref_len" || opt == "traverse_group_ref_gap") {
            // Both options share one check, and the conditional expression below picks the field
            // to assign. Zero and negative values pass here; driverMain later raises a length
            // below 1 to 1.
            int64_t n = 0;
            if (!parseOptionInteger(name, value, INT32_MIN, INT32_MAX, n))
                return OptionOutcome::EXIT_ERROR;
            (opt == "traverse_group_ref_len" ? opts.traverse_group_ref_len
                                             : opts.traverse_group_ref_gap) = static_cast<int>(n);
        } else if (opt == "inter_traverse_group_steal_policy") {
            // Policy names are matched without regard to case.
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
            // parse_region_list() takes writable text, so it works on a copy and argv stays as it
            // was.
            std::string text(value);
            if (!parse_region_list(text.data(), opts.shard_regions))
                return OptionOutcome::EXIT_ERROR;
        } else if (opt == "traverse_param") {
            const char* slash = std::strchr(value, '/');
            int64_t size = 0, step = 0;
            // Everything before the slash is the size: "1000000/10000" gives size 1000000 and step
            // 10000. Without a slash this is empty, and the test below stops before it reads slash
            // + 1.
            const std::string first(value, slash ? size_t(slash - value) : 0);
            if (!slash || parse_integer(first.c_str(), 10, 0, UINT32_MAX, size) != 0 ||
                parse_integer(slash + 1, 10, 0, UINT32_MAX, step) != 0) {
                std::fprintf(stderr, "Invalid --traverse_param %s, shard size/step expected\n",
                             value);
                return OptionOutcome::EXIT_ERROR;
            }
            // A shard size of 0 cannot be cut and a step of 0 never moves
            // the window on: refuse them rather than hang.
            if (size == 0 || step == 0) {
                std::fprintf(stderr,
                             "Invalid --traverse_param %s, shard size and step must be above 0\n",
                             value);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.shard_size = static_cast<uint32_t>(size);
            opts.step = static_cast<uint32_t>(step);
        } else if (opt == "temp_dir") {
            // Replaces a directory taken from the environment; driverMain then adds the job's own
            // subdirectory.
            opts.tmpdir = value;
        } else if (opt == "progress") {
            int64_t level = 0;
            if (!parseOptionInteger(name, value, 0, INT32_MAX, level))
                return OptionOutcome::EXIT_ERROR;
            // Takes effect at once through a global setting instead of being stored in opts.
            setProgressLevel(static_cast<int>(level));
        } else if (opt == "cram_read_options") {
            // Split into pairs at commas and at "=", then passed to each reader when the inputs
            // are opened.
            parse_key_values(value, ",", "=", opts.cram_read_options);
        } else if (opt == "version") {
            std::printf("%s\n", kDriverVersion);
            // Leaves at once: options after this one are not looked at, while a bad one before it
            // has already ended the parse.
            return OptionOutcome::EXIT_OK;
        } else if (opt == "help") {
            // Written to the same field as --passthru, so the later of the two decides the mode.
            opts.mode = 31;
        } else if (opt == "query_error_format") {
            errmsg_dump(stderr);
            return OptionOutcome::EXIT_OK;
        } else if (opt == "read_filter") {
            ReadFilter* f = parseReadFilterString(value);
            // Covers only a null result; an exception from the filter string is not caught here,
            // unlike for --qual_cal.
            if (!f) {
                std::fputs(ERRMSG_FORMAT("Invalid read filter string \"%s\"\n", value), stderr);
                return OptionOutcome::EXIT_ERROR;
            }
            opts.read_filters.push_back(f);
        } else if (opt == "replace_rg") {
            // The number of inputs so far is the index the next --input will get: in "-i a.bam
            // --replace_rg X -i b.bam" it is 1, the index of b.bam.
            opts.rg_modifiers.push_back(
                new ReadGroupModifier(value, static_cast<int>(opts.inputs.size())));
            replaceRg = true;
            parsed.lastReplaceRg = value;
            inputsAtReplaceRg = opts.inputs.size();
        }
    }
    // After the scan optind stands at the first argument that is not an option; the driver treats
    // what remains as help topics or as an error.
    for (int i = optind; i < argc; ++i)
        parsed.leftover.push_back(argv[i]);
    // Only the last --replace_rg is judged: it lacks an input if the count has not grown since.
    // "--replace_rg X -i a.bam --replace_rg Y" therefore warns about Y.
    parsed.replaceRgWithoutInput = replaceRg && opts.inputs.size() == inputsAtReplaceRg;
    // Credentials are taken out before the text is stored, as this is the command line that the
    // algos receive.
    opts.cmdline = redactCredentials(cl.driver);
    return OptionOutcome::RUN;
}
