#include "base/OptionParser.h"

#include <getopt.h>

#include <cstdarg>
#include <cstring>

OptionParser::OptionParser(const struct option* longopts)
{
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
    longopts_ = new struct option[rows_.size() + 1];
    for (size_t i = 0; i < rows_.size(); ++i)
        longopts_[i] = {rows_[i].name, rows_[i].has_arg, nullptr, static_cast<unsigned char>(rows_[i].letter)};
    longopts_[rows_.size()] = {nullptr, 0, nullptr, 0};
    optind = 1;
}

int OptionParser::parse(int argc, char* const* argv, int* longindex)
{
    if (!longopts_)
        build();
    return getopt_long(argc, argv, shortopts_.c_str(), longopts_, longindex);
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
            std::fprintf(out, "%*s", kHelpColumn, "");
        }
    }
}
