/*
 * Writes heterozygous sites as tab-separated text and reads such a file back into HetPileup
 * records. Positions are 1-based in the text and 0-based in memory, so the writer adds one and the
 * reader takes it off. The reader goes line by line: it cleans the line, skips non-records, splits
 * the fields, checks them and only then appends the site. Any bad record ends the whole read with
 * an error that names its line.
 */
#include "algo/cnv/HetPileup.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "base/Exception.h"
#include "base/string_parse.h"
#include "base/text.h"

const char kHetPileupHeader[] = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";

// The stream's error flag is sticky, so the result also covers failures from before this call.
// Output still sitting in the stdio buffer can fail later, when the caller flushes or closes.
bool writeHetPileups(FILE* out, const std::vector<HetPileup>& sites, bool header)
{
    if (header)
        std::fputs(kHetPileupHeader, out);
    for (const HetPileup& s : sites)
        std::fprintf(out, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount);
    return std::ferror(out) == 0;
}

namespace {

[[noreturn]] void badLine(const std::string& path, size_t lineNo, const std::string& why)
{
    throw RuntimeError("Ill-formed tumor pileup file. Line " + std::to_string(lineNo) + " of " + path + ": " +
                       why);
}

} // namespace

std::vector<HetPileup> readHetPileupFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw InvalidArgument("Failed to open tumor pileup file. (" + path + ": " + std::strerror(errno) + ")");
    std::vector<HetPileup> sites;
    // Contigs whose run of sites has ended.
    std::set<std::string> closed;
    std::string line;
    size_t lineNo = 0;
    // The loop counts skipped lines too, so the number in an error message matches what an editor
    // shows.
    while (std::getline(in, line)) {
        ++lineNo;
        // A byte-order mark would stick to the first contig name, and that
        // site would be segmented on a contig of its own.
        if (lineNo == 1)
            line.erase(0, byteOrderMarkLength(line));
        // getline leaves the carriage return of a CRLF file in place; it would end up in the last
        // field, or make a blank line look filled.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || line.compare(0, 6, "CONTIG") == 0)
            continue;
        std::vector<std::string> fields;
        // Empty fields are kept: two tabs in a row give an empty string between them, so later
        // columns do not shift to the left.
        for (size_t from = 0;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        if (fields.size() < 4)
            badLine(path, lineNo, "fewer than 4 fields");
        HetPileup s;
        s.contig = fields[0];
        int64_t pos = 0, ref = 0, alt = 0;
        if (parse_integer(fields[1].c_str(), 0, 1, UINT32_MAX, pos) != 0)
            badLine(path, lineNo, "POSITION " + fields[1] + " is not a 1-based position");
        if (parse_integer(fields[2].c_str(), 10, 0, INT32_MAX, ref) != 0 ||
            parse_integer(fields[3].c_str(), 10, 0, INT32_MAX, alt) != 0)
            badLine(path, lineNo, "REF_COUNT and ALT_COUNT must be counts");
        // Both counts are 64-bit here, so two values near INT32_MAX add up without overflow.
        // Rejecting zero means altFraction can divide by the total of a site read here.
        if (ref + alt == 0)
            badLine(path, lineNo, "the site has no reads");
        // A change of contig closes the previous one. For chr1, chr2, chr1 the third site closes
        // chr2, finds chr1 already closed and is refused.
        if (!sites.empty() && sites.back().contig != s.contig) {
            closed.insert(sites.back().contig);
            if (closed.count(s.contig))
                badLine(path, lineNo, "contig " + s.contig + " appears again after another contig");
        }
        s.position = static_cast<uint32_t>(pos - 1);
        s.refCount = static_cast<int32_t>(ref);
        s.altCount = static_cast<int32_t>(alt);
        sites.push_back(std::move(s));
    }
    // getline also stops at the normal end of the file; only the bad flag tells a read error from
    // that. A file without records gives an empty list.
    if (in.bad())
        throw RuntimeError("Failed to read tumor pileup file " + path + ": " + std::strerror(errno));
    return sites;
}
