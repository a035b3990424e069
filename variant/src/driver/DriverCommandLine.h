#ifndef VARIANT_DRIVER_DRIVERCOMMANDLINE_H
#define VARIANT_DRIVER_DRIVERCOMMANDLINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/OptionParser.h"

struct DriverOptions;

extern const char* const kDriverVersion;
// The driver's option table; rows without help text are hidden from usage.
extern const OptionDef kDriverOptionTable[];

// The command line cut at every "--algo": the driver's own arguments, and
// one segment per algo whose argv starts with the algo name.
struct CommandLine {
    struct Segment {
        int argc;
        char** argv; // points into the process's argv
    };
    std::string full;   // every argument, joined by blanks
    std::string driver; // argv[0] and the driver arguments
    // argv[0] and the driver arguments, null-terminated: a copy the option
    // scanner may permute.
    std::vector<char*> driverArgs;
    std::vector<Segment> segments;
};
CommandLine cutCommandLine(int argc, char** argv);

// A whole decimal number in [lo, hi]; otherwise prints "Invalid --name
// value, ..." and returns false.
bool parseOptionInteger(const char* name, const char* value, int64_t lo, int64_t hi,
                        int64_t& out);
// Bytes with an optional K, M or G (any case; powers of 1024) as the last
// character; false for anything else after the digits or a negative value.
bool parseMemoryCapacity(const char* text, int64_t& out);

// Threads a run may ask for: this many per hardware thread. More only
// thrash, and enough of them fail to start.
constexpr int kThreadsPerHardwareThread = 16;
int maxThreadCount();

enum class OptionOutcome { RUN, EXIT_OK, EXIT_ERROR };

struct ParsedArgs {
    std::vector<char*> leftover; // driver arguments that are not options
    std::string lastReplaceRg;   // value of the last --replace_rg
    bool replaceRgWithoutInput = false; // no input follows the last --replace_rg
};

// Parses the driver arguments of cl into opts with parser (already loaded
// with the table); opts.cmdline gets the driver command line with URL
// credentials redacted. Prints every problem. Exceptions from option
// handling pass through.
OptionOutcome parseDriverOptions(OptionParser& parser, CommandLine& cl, DriverOptions& opts,
                                 ParsedArgs& parsed);

#endif
