/*
 * Writes and reads back the tab-separated lines that carry signatures and candidates between
 * stages. The printers build on one another: an edge takes the first eight columns, and a
 * signature or candidate appends its own. For reading, forEachLine hands out a reused line buffer,
 * splitColumns cuts it in place into column pointers, and the parsers convert those columns into a
 * record. The printers and the column indexes in the parsers have to change together.
 */
#include "algo/sv/SvStageFiles.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/timer.h"

namespace {

// An id outside the table or a contig without a name prints as "*", so the line keeps its number
// of columns.
const char* contigName(const std::vector<Contig>& contigs, int32_t tid)
{
    if (tid < 0 || static_cast<size_t>(tid) >= contigs.size() || !contigs[static_cast<size_t>(tid)].name)
        return "*";
    return contigs[static_cast<size_t>(tid)].name;
}

void printEnd(const SvEdgeEnd& end, FILE* out, const std::vector<Contig>& contigs)
{
    // The position is printed as signed, so 4294967295 appears as -1; parseEnd reverses this and
    // gets the same value back.
    std::fprintf(out, "%s\t%d\t%c", contigName(contigs, end.tid), static_cast<int32_t>(end.pos), end.plus ? '+' : '-');
}

// Columns 0-2 and 3-5 are the two ends, 6 the offset and 7 the kind, S for a junction and R for a
// segment; parseEdgeColumns relies on these places.
void printEdge(const SvEdge& edge, FILE* out, const std::vector<Contig>& contigs)
{
    printEnd(edge.end1, out, contigs);
    std::fputc('\t', out);
    printEnd(edge.end2, out, contigs);
    std::fprintf(out, "\t%d\t%c", edge.dist_off, edge.junction ? 'S' : 'R');
}

// Like atoi: text that is not a number reads as 0; no overflow trap.
int32_t number(const char* text)
{
    // Text after the digits is ignored, and a value beyond 32 bits keeps its low bits: 5000000000
    // gives 705032704.
    return static_cast<int32_t>(std::strtoll(text, nullptr, 10));
}

// Cuts off the line ends and splits at tabs; false (with its message) for a
// line without a line end or with fewer than need columns.
bool splitColumns(char* line, size_t len, int lineNo, size_t need, std::vector<char*>& cols)
{
    // A last line without its line end may have been cut short in the middle of a column, so it is
    // refused rather than parsed.
    if (len == 0 || line[len - 1] != '\n') {
        std::fprintf(stderr, "Incomplete line (without EOL) for line %d %.*s\n", lineNo, static_cast<int>(len), line);
        return false;
    }
    // A carriage return or spaces before the line end are no part of the
    // last column: kept, they would make one read two names. Tabs stay: they
    // end columns, and a last column may be empty.
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' '))
        line[--len] = '\0';
    cols.clear();
    cols.push_back(line);
    for (size_t i = 0; i < len; ++i) {
        // Each tab starts a column, even at the end of the text: "a\tb\t" gives three, the last of
        // them empty.
        if (line[i] == '\t') {
            line[i] = '\0';
            cols.push_back(line + i + 1);
        }
    }
    // need is a minimum; further columns are accepted and left to the caller.
    if (cols.size() < need) {
        std::fprintf(stderr, "parse candidate %d failed due to columen size %d\n", lineNo,
                     static_cast<int>(cols.size()));
        return false;
    }
    return true;
}

// Takes three columns starting at cols: name, position, strand. The name has to match a key of the
// map exactly, and a strand other than "+" reads as minus.
bool parseEnd(const SvContigNames& names, char* const* cols, SvEdgeEnd& end, int lineNo, int which)
{
    const auto it = names.find(cols[0]);
    if (it == names.end()) {
        std::fprintf(stderr, "Failed to parse tid%d for candidate %d\n", which, lineNo);
        return false;
    }
    end.tid = it->second;
    end.pos = static_cast<uint32_t>(number(cols[1]));
    end.plus = std::strcmp(cols[2], "+") == 0;
    return true;
}

bool parseEdgeColumns(const SvContigNames& names, const std::vector<char*>& cols, SvEdge& edge, int lineNo)
{
    if (cols.size() < 8) {
        std::fprintf(stderr, "parse candidate %d failed due to columen size %d\n", lineNo,
                     static_cast<int>(cols.size()));
        return false;
    }
    // Stops at the first end that fails, so a line with two unknown contigs gives one message, and
    // edge may already be partly filled.
    if (!parseEnd(names, &cols[0], edge.end1, lineNo, 0) || !parseEnd(names, &cols[3], edge.end2, lineNo, 1))
        return false;
    edge.dist_off = number(cols[6]);
    edge.junction = std::strcmp(cols[7], "S") == 0;
    return true;
}

} // namespace

void printSignature(const SvEdgeSignature& sig, FILE* out, const std::vector<Contig>& contigs)
{
    printEdge(sig, out, contigs);
    std::fprintf(out, "\t%s", sig.name.c_str());
}

void printCandidate(const SvCandidate& cand, FILE* out, const std::vector<Contig>& contigs)
{
    printEdge(cand, out, contigs);
    std::fprintf(out, "\t%d", cand.support);
    // Four range columns after the eight of the edge and the support make 13, the number
    // parseCandidateLine asks for.
    std::fprintf(out, "\t%d\t%d\t%d\t%d", static_cast<int32_t>(cand.pos1Min), static_cast<int32_t>(cand.pos1Max),
                 static_cast<int32_t>(cand.pos2Min), static_cast<int32_t>(cand.pos2Max));
}

void printCandidateReads(const SVCandidateWithReads& cand, FILE* out, const std::vector<Contig>& contigs)
{
    printCandidate(cand, out, contigs);
    std::fprintf(out, "\t%s", joinReadNames(cand.reads).c_str());
}

void printCandidateLine(const SVCandidateWithReads& cand, FILE* out, const std::vector<Contig>& contigs)
{
    printCandidateReads(cand, out, contigs);
    std::fputc('\n', out);
}

void printAlignmentLine(const SvReadAlignment& aln, int index, FILE* out)
{
    std::fprintf(out, "%s\t%d", aln.name.c_str(), index);
    // Each block prints as tid:refStart-refEnd:queryStart-queryEnd, with the numeric id rather
    // than the contig name. A reverse-strand block shows its larger reference position first, as
    // in 0:5300-5000:600-900.
    for (const SvAlignedBlock& b : aln.blocks)
        std::fprintf(out, "\t%d:%d-%d:%d-%d%c", b.tid, static_cast<int32_t>(b.refStart),
                     static_cast<int32_t>(b.refEnd), b.queryStart, b.queryEnd, b.queryEnd < b.queryStart ? '*' : ' ');
    std::fputc('\n', out);
}

// Needs nine columns, the eight of the edge and the read name in cols[8].
bool parseSignatureLine(const SvContigNames& names, char* line, size_t len, SvEdgeSignature& rec, int lineNo)
{
    std::vector<char*> cols;
    if (!splitColumns(line, len, lineNo, 9, cols) || !parseEdgeColumns(names, cols, rec, lineNo))
        return false;
    rec.name = cols[8];
    return true;
}

bool parseCandidateLine(const SvContigNames& names, char* line, size_t len, SvCandidate& rec, int lineNo)
{
    std::vector<char*> cols;
    if (!splitColumns(line, len, lineNo, 13, cols) || !parseEdgeColumns(names, cols, rec, lineNo))
        return false;
    rec.support = number(cols[8]);
    rec.pos1Min = static_cast<uint32_t>(number(cols[9]));
    rec.pos1Max = static_cast<uint32_t>(number(cols[10]));
    rec.pos2Min = static_cast<uint32_t>(number(cols[11]));
    rec.pos2Max = static_cast<uint32_t>(number(cols[12]));
    return true;
}

// fn may write into the line but must not keep the pointer, since getline reuses or moves the
// buffer for the next line.
bool forEachLine(FILE* in, const std::function<void(char* line, size_t len, int lineNo)>& fn)
{
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineNo = 0;
    try {
        // getline returns -1 both at the end of the file and on an error; the ferror test at the
        // end tells them apart. Lines before an error have already gone to fn.
        while ((len = getline(&line, &cap, in)) >= 0) {
            // A byte-order mark would hide the first contig name and cost
            // the first record.
            const size_t mark =
                lineNo == 0 ? byteOrderMarkLength(std::string_view(line, static_cast<size_t>(len))) : 0;
            fn(line + mark, static_cast<size_t>(len) - mark, lineNo++);
        }
    } catch (...) {
        std::free(line);
        throw;
    }
    std::free(line);
    return std::ferror(in) == 0;
}

int peakMemoryMiB()
{
    return static_cast<int>(get_peak_rss() >> 20);
}
