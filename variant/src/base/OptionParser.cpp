/*
 * Parses command lines with getopt_long from a table of OptionDef rows and checks an option's
 * value against its row. Adding rows discards the built getopt tables; parse rebuilds them when
 * needed, handles one option per call and leaves the row, the text and the typed value in members.
 * checkValue holds the rules for each kind and also serves checkOptionValue and optionKeyValues,
 * which need no parser. A refused value ends in refuseValue, which throws InvalidArgument.
 * getopt's scanning position is global to the process, so two parsers cannot take turns.
 */
#include "base/OptionParser.h"

#include <getopt.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"

namespace {

// The whole text as one finite number: strtod alone takes leading blanks,
// trailing text, "nan" and overflow to infinity. A subnormal result also
// sets ERANGE but is a value; only an underflow to zero is refused.
bool readReal(const char* begin, const char* stop, double& out)
{
    if (begin == stop || std::isspace(static_cast<unsigned char>(*begin)))
        return false;
    const std::string text(begin, stop);
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(out) && !(errno == ERANGE && out == 0);
}

bool readWhole(const char* begin, const char* stop, int64_t& out, bool cNotation)
{
    if (begin == stop)
        return false;
    const char c = *begin;
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+'))
        return false;
    // The copy ends the text at stop, so strtoll cannot run on into the next list item. Base 0
    // reads 0x1F as 31 and 010 as 8; base 10 reads 010 as 10 and refuses 0x1F at the x.
    const std::string text(begin, stop);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, cNotation ? 0 : 10);
    if (end != text.c_str() + text.size() || errno == ERANGE)
        return false;
    out = v;
    return true;
}

bool inRange(double v, const OptionDef& row)
{
    return v >= row.min && v <= row.max;
}

// The bounds of a whole-number row: Int stays within 32 bits.
bool wholeInRange(int64_t v, const OptionDef& row)
{
    // This also keeps the cast to int in the IntList case from losing bits.
    if (row.kind != OptionKind::Int64 && (v < INT_MIN || v > INT_MAX))
        return false;
    // Compared as doubles: a bound of +-1.8e308 means none.
    return inRange(static_cast<double>(v), row);
}

// The place of value among words ("a|b|c"), from 0; -1 when none.
int findWord(const char* value, const char* words)
{
    const size_t n = std::strlen(value);
    int index = 0;
    for (const char* w = words; w && *w; ++index) {
        const char* bar = std::strchr(w, '|');
        const size_t len = bar ? static_cast<size_t>(bar - w) : std::strlen(w);
        // The lengths must match first, so a prefix is no match; case is ignored. Among "a|bc|b"
        // the value "B" gives 2.
        if (len == n && strncasecmp(w, value, n) == 0)
            return index;
        if (!bar)
            break;
        w = bar + 1;
    }
    return -1;
}

[[noreturn]] void refuseValue(const std::string& owner, const OptionDef& row, const char* value)
{
    // The "+" of an IntList asks to append; it is no part of the list.
    if (value && row.kind == OptionKind::IntList && *value == '+')
        value++;
    const std::string v = value ? value : "";
    // The row's message is joined to owner and value with nothing between them, so it must bring
    // its own punctuation and spaces.
    if (row.message)
        throw InvalidArgument(owner + row.message + v);
    throw InvalidArgument(owner + ": invalid value for " + row.name + ": " + v);
}

// Checks value against row; the parsed numbers go to the out parameters.
bool checkValue(const OptionDef& row, const char* value, int64_t& whole, double& real,
                std::vector<int>& list, bool& appends, std::map<std::string, double>& keyValues)
{
    const char* end = value + std::strlen(value);
    switch (row.kind) {
    case OptionKind::Text:
        return true;
    case OptionKind::Int:
    case OptionKind::Int64:
        if (!readWhole(value, end, whole, row.cNotation) || !wholeInRange(whole, row))
            return false;
        // Whole numbers are stored as a double too, so both out parameters hold the value.
        real = static_cast<double>(whole);
        return true;
    case OptionKind::Real:
        return readReal(value, end, real) && inRange(real, row);
    case OptionKind::Word:
        return findWord(value, row.words) >= 0;
    case OptionKind::IntList: {
        list.clear();
        // "+3,4" sets appends and yields 3 and 4. The first "+" is always taken as the append
        // mark, not as a sign.
        appends = *value == '+';
        const char* p = appends ? value + 1 : value;
        if (!*p)
            return appends; // a lone "+" adds nothing
        for (;;) {
            const char* comma = std::strchr(p, ',');
            const char* stop = comma ? comma : end;
            int64_t v = 0;
            // readWhole refuses empty text, so "1,,2" and "1," both fail here.
            if (!readWhole(p, stop, v, row.cNotation) || !wholeInRange(v, row))
                return false;
            list.push_back(static_cast<int>(v));
            if (!comma)
                return true;
            p = comma + 1;
        }
    }
    // "a=1,b=2," gives a = 1 and b = 2. A repeated key keeps its last value, and an empty text
    // passes with no items.
    case OptionKind::KeyValues: {
        keyValues.clear();
        for (const char* p = value; *p;) {
            const char* comma = std::strchr(p, ',');
            const char* stop = comma ? comma : end;
            // The search stops at the comma, so in "a,b=1" the item "a" cannot borrow the "=" of
            // the next one and is refused.
            const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
            double v = 0;
            if (!eq || eq == p || !readReal(eq + 1, stop, v))
                return false;
            keyValues[std::string(p, eq)] = v;
            if (!comma)
                break;
            p = comma + 1;
            // A trailing "," ends the list; an empty item inside it does not.
            if (!*p)
                break;
        }
        return true;
    }
    }
    return false;
}

// The checks of one row outside a parser; a KeyValues value's items go to kv.
void checkAlone(const std::string& owner, const OptionDef& row, const char* value,
                std::map<std::string, double>& kv)
{
    int64_t whole = 0;
    double real = 0;
    std::vector<int> list;
    bool appends = false;
    // A null value is refused too, and reported as empty text.
    if (!value || !checkValue(row, value, whole, real, list, appends, kv))
        refuseValue(owner, row, value);
}

} // namespace

void checkOptionValue(const std::string& owner, const OptionDef& row, const char* value)
{
    std::map<std::string, double> kv;
    checkAlone(owner, row, value, kv);
}

// Works on a copy of the row with its kind changed, so a row of another kind can be read as
// key=value items while its name and message still serve the error.
std::map<std::string, double> optionKeyValues(const std::string& owner, const OptionDef& row, const char* value)
{
    OptionDef rule = row;
    rule.kind = OptionKind::KeyValues;
    std::map<std::string, double> kv;
    checkAlone(owner, rule, value, kv);
    return kv;
}

OptionParser::OptionParser(const struct option* longopts)
{
    // The list ends at a null name. Names are kept as pointers, so their text must outlive the
    // parser; only the low 8 bits of val are kept as the letter.
    for (const struct option* o = longopts; o && o->name; ++o)
        rows_.push_back({o->name, o->has_arg, static_cast<char>(o->val & 0xff), nullptr});
}

OptionParser::~OptionParser()
{
    reset();
}

void OptionParser::addOptions(const OptionDef* table)
{
    for (const OptionDef* r = table; r && r->name; ++r)
        rows_.push_back(*r);
    // Without this, parse would go on using tables that lack the new rows. The rebuild also sets
    // optind to 1, so rows added in the middle of a parse restart the scan.
    reset();
}

void OptionParser::addOption(const OptionDef& row)
{
    rows_.push_back(row);
    reset();
}

void OptionParser::reset()
{
    delete[] longopts_;
    longopts_ = nullptr;
    shortopts_.clear();
}

void OptionParser::build()
{
    shortopts_.clear();
    for (const OptionDef& r : rows_) {
        if (!r.letter)
            continue;
        shortopts_ += r.letter;
        if (r.has_arg == 1)
            shortopts_ += ':';
        else if (r.has_arg == 2)
            shortopts_ += "::";
    }
    // The additional entry is the all-zero one by which getopt_long finds the end of the table.
    longopts_ = new struct option[rows_.size() + 1];
    // Entry i matches row i, so the index getopt_long reports is also a row number. A row without
    // a letter gets val 0, and parse then identifies it by that index alone.
    for (size_t i = 0; i < rows_.size(); ++i)
        longopts_[i] = {rows_[i].name, rows_[i].has_arg, nullptr, static_cast<unsigned char>(rows_[i].letter)};
    longopts_[rows_.size()] = {nullptr, 0, nullptr, 0};
    optind = 1;
}

int OptionParser::parse(int argc, char* const* argv, int* longindex)
{
    if (!longopts_)
        build();
    int index = -1;
    const int c = getopt_long(argc, argv, shortopts_.c_str(), longopts_, &index);
    current_ = -1;
    value_ = nullptr;
    if (c == -1 || c == '?' || c == ':')
        return c;
    // A long option that has a letter returns that letter too, so both spellings settle on the
    // first row with it.
    if (c != 0) {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i].letter == static_cast<char>(c)) {
                index = static_cast<int>(i);
                break;
            }
    }
    if (index < 0)
        return c;
    if (longindex)
        *longindex = index;
    current_ = index;
    value_ = optarg;
    const OptionDef& r = rows_[static_cast<size_t>(index)];
    // A missing optional value skips the check and leaves the typed members as an earlier option
    // set them.
    if (r.has_arg != 0 && optarg && !checkValue(r, optarg, int_, real_, list_, appends_, keyValues_))
        refuseValue(owner_, r, optarg);
    return c;
}

int OptionParser::wordIndex() const
{
    // The position is looked up again because checkValue only tests that the word exists.
    return value_ ? findWord(value_, row().words) : -1;
}

// Throws for the current option with the same text a failed check in parse gives.
void OptionParser::refuse() const
{
    refuseValue(owner_, row(), value_);
}

void OptionParser::printUsage(FILE* out, const char* header, ...) const
{
    if (rows_.empty())
        return;
    if (header) {
        va_list ap;
        va_start(ap, header);
        std::vfprintf(out, header, ap);
        va_end(ap);
    }
    constexpr int kHelpColumn = 24;
    for (const OptionDef& r : rows_) {
        if (!r.help)
            continue;
        int len = r.letter ? std::fprintf(out, "  -%c, --%s", r.letter, r.name)
                           : std::fprintf(out, "      --%s", r.name);
        // Help starts at column 24: "  -h, --help" takes 12 characters and gets 12 blanks. A
        // prefix of 24 or more stays on its own line, and the help starts on the next.
        if (len >= kHelpColumn) {
            std::fputc('\n', out);
            len = 0;
        }
        do {
            std::fputc(' ', out);
        } while (++len < kHelpColumn);
        for (const char* p = r.help;;) {
            const char* nl = std::strchr(p, '\n');
            size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
            std::fwrite(p, 1, n, out);
            std::fputc('\n', out);
            if (!nl)
                break;
            p = nl + 1;
            // Each further line of a help text is indented to the same column.
            std::fprintf(out, "%*s", kHelpColumn, "");
        }
    }
}
