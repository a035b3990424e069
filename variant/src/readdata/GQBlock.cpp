/*
 * Turns a GQBlock into one tab-separated text line and back, so that a block left open at the edge
 * of a partial file can be taken up again by the merge that reads it. Writer and parser must agree
 * field by field: signed length, both bands, contig, 1-based start, base runs, DP runs, GQ runs,
 * minPL list. Reading checks the tag, collects the rest of the line and hands it to the parser,
 * which moves one cursor from left to right and gives up at the first mismatch. The length comes
 * first because the run lists are checked against it.
 */
#include "readdata/GQBlock.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "base/clamped_end.h"
#include "readdata/IOHandle.h"

namespace {

// Values 30, 30, 30, 12 become "30x3+12". An empty list leaves just the tab, which runs() accepts
// when it wants no values.
void appendRuns(std::string& line, const ValueRuns<int32_t>& v)
{
    char num[48];
    bool first = true;
    v.forEachRun([&](int32_t value, uint64_t count) {
        if (!first)
            line += '+';
        first = false;
        if (count == 1)
            snprintf(num, sizeof num, "%d", value);
        else
            snprintf(num, sizeof num, "%dx%llu", value, static_cast<unsigned long long>(count));
        line += num;
    });
    line += '\t';
}

// Reads the fields of a "#FGQB" line; every reader stops at the first
// character it does not expect.
class Cursor {
public:
    Cursor(const char* p, const char* end) : p_(p), end_(end) {}

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool take(char c)
    {
        if (!at(c))
            return false;
        p_++;
        return true;
    }
    // Optionally signed decimal; with `needDigits` false no digits read 0.
    bool number(int64_t& v, bool needDigits, int64_t lo, int64_t hi)
    {
        bool neg = false;
        if (at('-') || at('+'))
            neg = *p_++ == '-';
        int64_t x = 0;
        int digits = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            x = x * 10 + (*p_++ - '0');
            // Twelve digits stay far below the int64_t limit, so x cannot overflow before the
            // range test.
            if (++digits > 12)
                return false;
        }
        if (needDigits && digits == 0)
            return false;
        v = neg ? -x : x;
        return v >= lo && v <= hi;
    }
    bool int32(int32_t& v, bool needDigits)
    {
        int64_t x;
        if (!number(x, needDigits, INT32_MIN, INT32_MAX))
            return false;
        v = static_cast<int32_t>(x);
        return true;
    }
    // Base runs up to TAB: a byte, then an optional count of further copies.
    bool bases(ValueRuns<char>& out, size_t want)
    {
        out.clear();
        while (!at('\t')) {
            // at() is also false at the end of the text, so a missing tab has to be caught here.
            if (p_ >= end_ || *p_ == '\n')
                return false;
            char b = *p_++;
            int64_t more = 0;
            // Entered on a digit only: a '+' or '-' here is the next base, not the sign of a
            // count. "A2C" reads as A, A, A, C.
            if (p_ < end_ && *p_ >= '0' && *p_ <= '9' && !number(more, true, 0, want))
                return false;
            if (out.size() + 1 + more > want)
                return false;
            out.append(b, static_cast<size_t>(1 + more));
        }
        p_++;
        return out.size() == want;
    }
    // Value runs "v" or "vxn" joined by '+', up to TAB.
    bool runs(ValueRuns<int32_t>& out, size_t want)
    {
        out.clear();
        if (take('\t'))
            return want == 0;
        for (;;) {
            int32_t v;
            int64_t n = 1;
            if (!int32(v, true))
                return false;
            if (take('x') && !number(n, true, 1, want))
                return false;
            // Tested before appending, so a bad count cannot grow the list past the block's
            // length.
            if (out.size() + n > want)
                return false;
            out.append(v, static_cast<size_t>(n));
            if (take('\t'))
                break;
            if (!take('+'))
                return false;
        }
        return out.size() == want;
    }
    bool done() const { return p_ == end_; }

    const char* p_;
    const char* end_;
};

} // namespace

// An empty block still has a position, which mergeGQBlock compares with its neighbour's.
void GQBlock::clear(uint32_t pos)
{
    bandLow = bandHigh = -1;
    start = end = pos;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    bases.clear();
}

void GQBlock::swap(GQBlock& o)
{
    std::swap(bandLow, o.bandLow);
    std::swap(bandHigh, o.bandHigh);
    std::swap(start, o.start);
    std::swap(end, o.end);
    minPL.swap(o.minPL);
    GQs.swap(o.GQs);
    DPs.swap(o.DPs);
    bases.swap(o.bases);
}

void GQBlock::formatLine(const GQBlock& b, const char* contig, std::string& line)
{
    char head[64];
    // A reversed block gets a negative length: start 100 and end 99 give -1, and parseLine adds it
    // back to start with unsigned wrap-around.
    snprintf(head, sizeof head, "#FGQB\t%d\t%d\t%d\t", static_cast<int32_t>(b.end - b.start),
             b.bandLow, b.bandHigh);
    line += head;
    line += contig;
    snprintf(head, sizeof head, "\t%u\t", b.start + 1);
    line += head;
    b.bases.forEachRun([&line](char base, uint64_t count) {
        line += base;
        if (count > 1)
            line += std::to_string(count - 1);
    });
    line += '\t';
    appendRuns(line, b.DPs);
    appendRuns(line, b.GQs);
    for (size_t i = 0; i < b.minPL.size(); i++) {
        if (i)
            line += ',';
        line += std::to_string(b.minPL[i]);
    }
    line += '\n';
}

bool GQBlock::writeLine(const GQBlock& b, IOHandle* out, const char* contig)
{
    std::string line;
    formatLine(b, contig, line);
    return out->write(line.data(), line.size()) == static_cast<int64_t>(line.size()) &&
           out->error() == 0;
}

// On false, the block and name may already be partly overwritten, so callers must not use them.
bool GQBlock::parseLine(GQBlock& b, const char* line, size_t len, char* name, size_t nameSize,
                        const ContigLength& contigLength)
{
    Cursor c(line, line + len);
    int32_t length;
    if (!c.int32(length, false) || !c.take('\t') || !c.int32(b.bandLow, false) || !c.take('\t') ||
        !c.int32(b.bandHigh, false) || !c.take('\t'))
        return false;
    const char* tab = static_cast<const char*>(memchr(c.p_, '\t', c.end_ - c.p_));
    // The extra byte is for the terminator: a name that does not fit is refused, not cut.
    if (!tab || memchr(c.p_, '\n', tab - c.p_) || static_cast<size_t>(tab - c.p_) + 1 > nameSize)
        return false;
    memcpy(name, c.p_, tab - c.p_);
    name[tab - c.p_] = '\0';
    c.p_ = tab + 1;
    int64_t start1;
    if (!c.number(start1, false, INT64_MIN / 2, INT64_MAX / 2) || !c.take('\t'))
        return false;
    // Empty and reversed blocks skip this test. With start 98 and length 5, 97 + 5 = 102 exceeds a
    // contig of 100 bases and the line is refused.
    if (contigLength && length > 0) {
        const int64_t limit = contigLength(name);
        if (limit < 0 || start1 - 1 + length > limit)
            return false;
    }
    b.start = static_cast<uint32_t>(start1 - 1);
    b.end = length < 0 ? b.start + static_cast<uint32_t>(length)
                       : clampedEnd(b.start, static_cast<uint64_t>(length));
    size_t n = length < 0 ? 0 : static_cast<size_t>(length);
    // A reversed block carries one base, but its DP and GQ lists must be empty.
    if (!c.bases(b.bases, length < 0 ? 1 : n) || !c.runs(b.DPs, n) || !c.runs(b.GQs, n))
        return false;
    b.minPL.clear();
    if (!c.at('\n')) {
        for (;;) {
            int32_t v;
            if (!c.int32(v, true))
                return false;
            b.minPL.push_back(v);
            if (!c.take(','))
                break;
        }
    }
    // A line cut off before its newline fails here, as does text after the newline.
    return c.take('\n') && c.done();
}

bool GQBlock::readLine(GQBlock& b, IOHandle* in, char* name, size_t nameSize,
                       const ContigLength& contigLength)
{
    int64_t pos = in->seek(0, SEEK_CUR);
    char head[6];
    int64_t n = in->read_until(head, 6, '\t');
    if (n < 0)
        return false;
    // The tag was consumed by the read, so the stream goes back to where it stood; merge() takes
    // the empty name as "no block line here".
    if (n != 6 || memcmp(head, "#FGQB\t", 6) != 0) {
        in->seek(pos, SEEK_SET);
        b.clear(b.end);
        if (nameSize)
            name[0] = '\0';
        return true;
    }
    thread_local std::string line;
    line.clear();
    char buf[4096];
    for (;;) {
        // A line longer than the buffer arrives in pieces, and only the last one ends in a
        // newline.
        int64_t m = in->read_until(buf, sizeof buf, '\n');
        if (m < 0)
            return false;
        if (m == 0)
            break;
        line.append(buf, m);
        if (buf[m - 1] == '\n')
            break;
    }
    return parseLine(b, line.data(), line.size(), name, nameSize, contigLength);
}
