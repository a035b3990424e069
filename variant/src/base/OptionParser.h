#ifndef VARIANT_BASE_OPTIONPARSER_H
#define VARIANT_BASE_OPTIONPARSER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct option;

// One row of an option table; tables end with a row whose name is null.
// Strings are not copied: they must outlive the parser (string literals).
struct OptionDef {
    const char* name;
    int32_t has_arg;   // 0 none, 1 required, 2 optional
    char letter;       // short alias, 0 when none
    const char* help;  // null hides the row from the usage block
};

// Drives getopt_long over a table of OptionDef rows and prints usage blocks.
class OptionParser {
public:
    OptionParser() = default;
    explicit OptionParser(const struct option* longopts);
    ~OptionParser();
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    void addOptions(const OptionDef* table);
    void addOption(const OptionDef& row);

    // One getopt_long step. Returns -1 at the end, the short letter of a known
    // option, 0 for a known option without a letter (row index in *longindex),
    // or '?'/':' for an unknown option or a missing argument.
    int parse(int argc, char* const* argv, int* longindex);

    void printUsage(FILE* out, const char* header, ...) const
        __attribute__((format(printf, 3, 4)));

    void reset();

    const std::vector<OptionDef>& rows() const { return rows_; }
    const char* name(int index) const { return rows_.at(static_cast<size_t>(index)).name; }
    const std::string& shortOptions() const { return shortopts_; }

private:
    void build();

    std::vector<OptionDef> rows_;
    std::string shortopts_;
    struct option* longopts_ = nullptr;
};

#endif
