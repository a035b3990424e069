/*
 * Parses a text table of amplicons into checked records and builds a lookup by contig and end
 * position. Each line is trimmed, cut in place into fields, converted and checked for the nesting
 * pcrStart <= insertStart <= insertEnd <= pcrEnd before it is stored. A single error fails the
 * whole load, yet reading goes on for a while so that one run reports several bad lines. The index
 * holds pointers into the loaded vector, so it is built once loading is done.
 */
#include "algo/primer/Amplicon.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace {

constexpr int kLineBytes = 1023; // longer lines are read in pieces, each one a line
constexpr int kMaxErrors = 10;
constexpr int kColumns = 8;

// Fields end at a tab or a blank; blanks after a blank are skipped. An empty
// field (a tab or blank run followed by a tab, a tab followed by a blank)
// ends the cutting.
void cutFields(char* line, std::vector<char*>& fields)
{
    // The fields point into line, whose separators become terminators, so they are valid only
    // while that buffer is unchanged.
    fields.clear();
    char* p = line;
    for (;;) {
        fields.push_back(p);
        char* q = p;
        while (*q && *q != '\t' && *q != ' ')
            ++q;
        if (!*q)
            return;
        const char sep = *q;
        *q++ = '\0';
        if (sep == ' ')
            while (*q == ' ')
                ++q;
        // Stopping here leaves the list short, so the caller's column count rejects the line: "a",
        // two tabs, "b" gives one field, while "a", two blanks, "b" gives two.
        if (*q == '\t' || (sep == '\t' && *q == ' '))
            return;
        p = q;
    }
}

// An unsigned number in base 10, 16 ("0x") or 8 (leading 0), at least one
// digit, at most 32 bits; what follows the digits is ignored.
bool parseColumn(const char* text, uint32_t& out)
{
    const char* p = text;
    int base = 10;
    // The prefix counts only with a hex digit after it: "0x1F" is 31, but "0x" alone is read as
    // octal and gives 0. Likewise "010" is 8 and "12ab" is 12.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const int c = static_cast<unsigned char>(*p);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checked after each digit, so v is at most 32 bits wide before the next multiplication
        // and cannot overflow its 64 bits.
        if (v > UINT32_MAX)
            return false;
    }
    if (digits == 0)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool loadAmpliconTable(const char* path, std::vector<Amplicon>& out)
{
    out.clear();
    std::unique_ptr<IOHandle> in(openIOHandleGz(path, "r"));
    if (!in) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::set<std::tuple<std::string, uint32_t, uint32_t>> keys;
    std::vector<char*> fields;
    // One byte more than is asked for, to leave room for the terminator.
    char buf[kLineBytes + 1];
    int errors = 0;
    int lineNo = 0;
    while (errors < kMaxErrors) {
        const int64_t got = in->read_until(buf, kLineBytes, '\n');
        ++lineNo;
        if (got < 0) {
            std::fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo, in->strerror());
            ++errors;
            break;
        }
        if (got == 0)
            break;
        buf[got] = '\0';
        // Tested before leading space is removed, so an indented "#" line is parsed as data.
        if (buf[0] == '#' || std::strncmp(buf, "browser", 7) == 0 || std::strncmp(buf, "track", 5) == 0)
            continue;
        char* line = buf;
        while (std::isspace(static_cast<unsigned char>(*line)))
            ++line;
        char* end = line + std::strlen(line);
        while (end > line && std::isspace(static_cast<unsigned char>(end[-1])))
            *--end = '\0';
        if (!*line)
            continue;
        cutFields(line, fields);
        if (fields.size() != kColumns) {
            std::fprintf(stderr, "Failed to parse line %d\n", lineNo);
            ++errors;
            continue;
        }
        Amplicon a;
        // Problems are counted per line, so that one line can report more than one. A column that
        // cannot be parsed leaves its value at 0, which the checks below then compare.
        int bad = 0;
        auto number = [&](int col, uint32_t& v, const char* what) {
            if (!parseColumn(fields[col], v)) {
                std::fprintf(stderr, "Invalid %s value %s at line %d\n", what, fields[col], lineNo);
                ++bad;
            }
        };
        auto check = [&](bool wrong, const char* format) {
            if (wrong) {
                std::fprintf(stderr, format, lineNo);
                ++bad;
            }
        };
        number(1, a.pcrStart, "PCR start");
        number(2, a.pcrEnd, "PCR end");
        check(a.pcrEnd < a.pcrStart, "PCR start > PCR end at line %d\n");
        number(6, a.insertStart, "insert start");
        number(7, a.insertEnd, "insert end");
        check(a.insertEnd < a.insertStart, "insert end < insert start at line %d\n");
        check(a.insertStart < a.pcrStart, "insert start < PCR start at line %d\n");
        check(a.pcrEnd < a.insertEnd, "PCR end < insert end at line %d\n");
        errors += bad;
        // After the first error no more rows are stored; later lines are still parsed and checked,
        // only for their messages.
        if (errors != 0)
            continue;
        a.contig = fields[0];
        a.col4 = fields[3];
        a.col5 = fields[4];
        a.col6 = fields[5];
        // Taken before the push, so the ordinal equals the index of the amplicon in out.
        a.ordinal = static_cast<int32_t>(out.size());
        // Only contig, PCR start and PCR end make the key: two rows that differ just in their
        // insert are duplicates.
        if (!keys.emplace(a.contig, a.pcrStart, a.pcrEnd).second) {
            std::fprintf(stderr, "Duplictated amplicon at line %d\n", lineNo);
            errors = 1;
        }
        out.push_back(std::move(a));
    }
    if (errors != 0) {
        // Drops the rows stored before the first error, so a failed load never hands out part of a
        // table.
        out.clear();
        return false;
    }
    return true;
}

void buildAmpliconIndex(const std::vector<Amplicon>& amplicons, AmpliconIndex& index)
{
    index.clear();
    for (const Amplicon& a : amplicons) {
        AmpliconPositions& positions = index[a.contig];
        // A product from 100 to 250 is entered under 100 and under 250, so a range query that
        // spans both ends meets it twice.
        positions.emplace(a.pcrStart, &a);
        positions.emplace(a.pcrEnd, &a);
    }
}
