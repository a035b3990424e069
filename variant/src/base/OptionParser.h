#ifndef VARIANT_BASE_OPTIONPARSER_H
#define VARIANT_BASE_OPTIONPARSER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct option;

// What an option's value must be. The parser checks every value against its
// row before handing it on, so a typo never reads as 0.
enum class OptionKind : uint8_t {
    Text,      // any text: a path, a name, a list the algo parses itself
    Int,       // one whole number in [min, max], within 32 bits unless widened
    Int64,     // one whole number in [min, max]
    Real,      // one finite number in [min, max]
    Word,      // one of `words` ("a|b|c"), compared without regard to case
    IntList,   // whole numbers separated by ",", each in [min, max]; a leading
               // "+" (append to the current list) is allowed
    KeyValues, // key=number items separated by ",", each with a key
};

// One row of an option table; tables end with a row whose name is null.
// Strings are not copied: they must outlive the parser (string literals).
struct OptionDef {
    const char* name;
    int32_t has_arg;   // 0 none (a flag), 1 required, 2 optional
    char letter;       // short alias, 0 when none
    const char* help;  // null hides the row from the usage block
    OptionKind kind = OptionKind::Text;
    double min = -1.7976931348623157e308; // inclusive bounds for numbers
    double max = 1.7976931348623157e308;
    const char* words = nullptr;   // Word: the accepted words, "|" between
    // The error text after the owner's name, followed by the value, where the
    // algo has its own (": invalid ploidy "); null: ": invalid value for
    // <option>: ". An IntList value is named without its leading "+".
    const char* message = nullptr;
    // Whole numbers also in C notation: "0x" hexadecimal, leading-0 octal.
    bool cNotation = false;
};

// Drives getopt_long over a table of OptionDef rows, checks each value
// against its row and prints usage blocks.
class OptionParser {
public:
    OptionParser() = default;
    explicit OptionParser(const struct option* longopts);
    ~OptionParser();
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    // The name that starts every value error (the algo's name).
    void setOwner(const std::string& owner) { owner_ = owner; }
    void addOptions(const OptionDef* table);
    void addOption(const OptionDef& row);

    // One getopt_long step. Returns -1 at the end, the short letter of a known
    // option, 0 for a known option without a letter (row index in *longindex),
    // or '?'/':' for an unknown option or a missing argument. A value that its
    // row refuses throws InvalidArgument before the option is returned.
    int parse(int argc, char* const* argv, int* longindex);

    // The checked value of the option parse() returned last.
    const OptionDef& row() const { return rows_.at(static_cast<size_t>(current_)); }
    const char* text() const { return value_; }
    int intValue() const { return static_cast<int>(int_); }
    int64_t int64Value() const { return int_; }
    double realValue() const { return real_; }
    // Word: the place of the value among the row's words, from 0.
    int wordIndex() const;
    // IntList: the numbers (without the "+"); appends() tells whether it had one.
    const std::vector<int>& intList() const { return list_; }
    bool appends() const { return appends_; }
    // KeyValues: the items in order; a repeated key keeps its last value.
    const std::map<std::string, double>& keyValues() const { return keyValues_; }

    // Throws the row's value error for the option parse() returned last, for
    // checks the table cannot state (an algo's own syntax).
    [[noreturn]] void refuse() const;

    void printUsage(FILE* out, const char* header, ...) const
        __attribute__((format(printf, 3, 4)));

    void reset();

    const std::vector<OptionDef>& rows() const { return rows_; }
    const char* name(int index) const { return rows_.at(static_cast<size_t>(index)).name; }
    const std::string& shortOptions() const { return shortopts_; }

private:
    void build();
    void check(const OptionDef& row, const char* value);

    std::vector<OptionDef> rows_;
    std::string shortopts_;
    struct option* longopts_ = nullptr;
    std::string owner_;

    int current_ = -1;
    const char* value_ = nullptr;
    int64_t int_ = 0;
    double real_ = 0;
    std::vector<int> list_;
    bool appends_ = false;
    std::map<std::string, double> keyValues_;
};

// The checks of one row, outside a parser (model-file words, tests): throws
// InvalidArgument as the parser would.
void checkOptionValue(const std::string& owner, const OptionDef& row, const char* value);

// The items of a key=number list (the KeyValues rule) outside a parser, such
// as the values of a Text row joined from several occurrences: a repeated key
// keeps its last value; text that breaks the rule throws the row's value
// error naming the whole text.
std::map<std::string, double> optionKeyValues(const std::string& owner, const OptionDef& row, const char* value);

#endif
