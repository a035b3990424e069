/*
 * Fills one list of intervals per contig from text in several formats, then reshapes, checks or
 * exports those lists. load() opens a file, lets detectFormat() find the first telling line,
 * rewinds, and runs the matching loader, which cuts lines in place and files the results through
 * addContig() and add(). contigs_ and intervals_ run in parallel under the index that
 * contig_index_ holds for a name, so the two must grow together. pad(), merge(), split() and
 * shrinkOverlaps() edit the stored intervals; shrinkOverlaps() looks at list neighbours only and
 * so relies on an order by start, which among these four only merge() sets up.
 */
#include "readdata/IntervalList.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "base/clamped_end.h"
#include "base/errmsg.h"
#include "readdata/Contig.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace {

// Whole lines of a stream, without their newline, in one reused buffer.
class LineReader {
public:
    explicit LineReader(IOHandle* in) : in_(in) {}

    // 1 with a line, 0 at the end, -1 on a read error.
    int next()
    {
        // Pointers taken from text() for the previous line go stale here, since the same buffer is
        // filled again.
        line_.clear();
        char buf[4096];
        for (;;) {
            int64_t n = in_->read_until(buf, sizeof(buf), '\n');
            if (n < 0)
                return -1;
            // A last line without a newline is still handed out as a line; the call after it finds
            // line_ empty and reports the end.
            if (n == 0) {
                if (line_.empty())
                    return 0;
                break;
            }
            line_.append(buf, static_cast<size_t>(n));
            // A full buffer without a newline at its end is only part of a line, so the loop goes
            // on appending until the newline or the end of the stream.
            if (buf[n - 1] == '\n') {
                line_.pop_back();
                break;
            }
        }
        // Counted only once a line is complete, so after a read error number() is still that of
        // the last line delivered.
        ++number_;
        return 1;
    }

    // Writable because the column cutters put NUL bytes into the line; the columns they return
    // point into this buffer.
    char* text() { return line_.data(); }
    bool startsWith(const char* prefix) const { return line_.rfind(prefix, 0) == 0; }
    int number() const { return number_; }
    const char* error() const { return in_->strerror(); }

private:
    IOHandle* in_;
    std::string line_;
    int number_ = 0;
};

bool isSpace(char c)
{
    // The cast matters for bytes above 127: a negative char passed to isspace is undefined
    // behaviour.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Leading and trailing white space cut off, in place.
char* trim(char* s)
{
    // The closing NUL is not white space, so this stops at the end of an empty or all-blank line.
    while (isSpace(*s))
        ++s;
    size_t n = std::strlen(s);
    while (n > 0 && isSpace(s[n - 1]))
        s[--n] = '\0';
    return s;
}

// A column at every tab, empty columns kept.
void tabColumns(char* line, std::vector<char*>& cols)
{
    // Trimming comes first, so empty columns survive only inside the line: "a\t\tb\t" gives "a",
    // "" and "b". An empty line gives one empty column, not zero.
    cols.clear();
    char* p = trim(line);
    for (;;) {
        cols.push_back(p);
        char* tab = std::strchr(p, '\t');
        if (!tab)
            return;
        *tab = '\0';
        p = tab + 1;
    }
}

// Columns separated by one tab or by a run of blanks; the first empty column
// ends the cutting.
void looseColumns(char* line, std::vector<char*>& cols)
{
    // "chr1   10\t20" gives three columns, while "chr1\t\t20" gives only "chr1", because the
    // second tab stands where a column should begin. A blank line gives no columns, which callers
    // use to skip it.
    cols.clear();
    char* p = trim(line);
    while (*p && *p != '\t' && *p != ' ') {
        cols.push_back(p);
        char* e = p + std::strcspn(p, "\t ");
        if (!*e)
            return;
        // Remembered before the NUL overwrites it, because only a blank lets the blanks after it
        // be skipped; after a tab, a further tab or blank ends the loop.
        const char sep = *e;
        *e = '\0';
        p = e + 1;
        if (sep == ' ')
            while (*p == ' ')
                ++p;
    }
}

// A decimal number read leniently: leading blanks and a sign allowed,
// trailing text ignored, no digits reading as 0. Values past 32 bits stick
// at the largest one rather than wrapping; a negative one reads as 0.
uint32_t lenientU32(const char* s)
{
    // " +12abc" reads as 12, "-5" and "abc" as 0, and "5000000000" as 4294967295.
    while (isSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    uint64_t v = 0;
    // Clamping after each digit keeps v within 32 bits, so the next multiplication by ten cannot
    // overflow 64 bits however long the digit run is.
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
        v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*s - '0'), 0xffffffffu);
    return negative ? 0 : static_cast<uint32_t>(v);
}

// A BED coordinate: decimal digits only, below 2^32.
bool bedNumber(const char* s, uint32_t& out)
{
    // An empty column is refused here, since the loop below would otherwise accept it as 0.
    if (!*s)
        return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (!std::isdigit(static_cast<unsigned char>(*s)))
            return false;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        // Tested inside the loop so that v stays small enough for the next step; an overlong
        // number cannot wrap round to a valid one. out is written only on success.
        if (v > 0xffffffffu)
            return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Lets unique_ptr delete the handle on each return path of load().
struct HandleCloser {
    void operator()(IOHandle* h) const { delete h; }
};

} // namespace

// A name already known keeps its entry and its length; the length argument counts only for a new
// one. Callers that learn a length later must set it in contigs_ themselves, as the header loops
// do.
size_t IntervalList::addContig(const std::string& name, uint32_t length)
{
    auto [it, added] = contig_index_.try_emplace(name, contigs_.size());
    if (added) {
        ContigEntry e;
        // Points at the map's own key. Map nodes do not move when others are inserted, so the
        // pointer, and the copies of it in the intervals, hold as long as the list exists.
        e.name = it->first.c_str();
        e.length = length;
        contigs_.push_back(e);
        intervals_.emplace_back();
    }
    return it->second;
}

// Returns a pointer to the index inside the map node, or null for an unknown name. It stays valid
// when further contigs are added.
const size_t* IntervalList::findContig(const std::string& name) const
{
    auto it = contig_index_.find(name);
    return it == contig_index_.end() ? nullptr : &it->second;
}

// contig must be an index from addContig() or findContig(). The bounds are stored as given, so
// empty intervals can enter the list, and later steps test for end <= start themselves.
void IntervalList::add(size_t contig, uint32_t start, uint32_t end, bool minus, std::string name)
{
    NamedInterval iv;
    iv.contig = contigs_[contig].name;
    iv.start = start;
    iv.end = end;
    iv.minus_strand = minus;
    iv.name = std::move(name);
    intervals_[contig].push_back(std::move(iv));
}

// Counted afresh on each call, so merge() and split() have no counter to keep up to date;
// loaded_count_ in contrast stays at its value from the last successful load.
uint64_t IntervalList::size() const
{
    uint64_t n = 0;
    for (const auto& v : intervals_)
        n += v.size();
    return n;
}

bool IntervalList::load(const std::string& path)
{
    std::unique_ptr<IOHandle, HandleCloser> in(openIOHandleGz(path.c_str(), "r"));
    if (!in) {
        std::fputs(ERRMSG_FORMAT("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)),
                   stderr);
        return false;
    }
    // A negative kind means a read error that detectFormat() has already reported.
    const int kind = detectFormat(in.get());
    if (kind < 0)
        return false;
    if (in->seek(0, 0) != 0) {
        std::fputs(ERRMSG_FORMAT("Failed to read file %s: %s\n", path.c_str(), in->strerror()),
                   stderr);
        return false;
    }
    // The list may already hold intervals from earlier loads, so an empty file shows only as an
    // unchanged total.
    const uint64_t before = size();
    bool ok = true;
    switch (kind) {
    case FORMAT_PICARD:
        if (!(ok = loadPicard(in.get())))
            std::fputs(ERRMSG_FORMAT("Failed to load Picard style interval list %s\n", path.c_str()),
                       stderr);
        break;
    case FORMAT_BED:
        if (!(ok = loadBed(in.get())))
            std::fputs(ERRMSG_FORMAT("Failed to load BED file %s\n", path.c_str()), stderr);
        break;
    case FORMAT_VCF:
        if (!(ok = loadVcf(in.get())))
            std::fputs(ERRMSG_FORMAT("Failed to load VCF file %s as interval list\n", path.c_str()),
                       stderr);
        break;
    case FORMAT_REGIONS:
        if (!(ok = loadRegions(in.get())))
            std::fputs(ERRMSG_FORMAT("Failed to load intervals from file %s\n", path.c_str()),
                       stderr);
        break;
    // FORMAT_NONE, a file without a deciding line, ends here: ok stays true, so it gets the
    // warning below and counts as a successful load.
    default:
        break;
    }
    if (!ok)
        return false;
    // An interval file that gives nothing is almost always the wrong file.
    if (size() == before)
        std::fprintf(stderr, "Warning: no intervals found in %s\n", path.c_str());
    in.reset();
    // Collects the kinds of all files loaded so far as a bit set, which exportSorted() tests. It
    // is not reached after a failure, although intervals added before the failure stay.
    formats_ |= kind;
    loaded_count_ = size();
    return true;
}

// The first line that decides wins. Other header and comment lines are passed over, so an @ line
// that is not @HD settles nothing and a later line is judged by its columns.
int IntervalList::detectFormat(IOHandle* in)
{
    LineReader lines(in);
    std::vector<char*> cols;
    uint32_t number = 0;
    for (;;) {
        const int r = lines.next();
        if (r < 0) {
            std::fputs(ERRMSG_FORMAT("Failed to read header at line %d: %s\n", lines.number(),
                                     lines.error()),
                       stderr);
            return FORMAT_READ_ERROR;
        }
        if (r == 0)
            return FORMAT_NONE;
        if (lines.startsWith("@")) {
            if (lines.startsWith("@HD\t"))
                return FORMAT_PICARD;
            continue;
        }
        if (lines.startsWith("#")) {
            if (lines.startsWith("##fileformat=VCF"))
                return FORMAT_VCF;
            continue;
        }
        if (lines.startsWith("browser") || lines.startsWith("track"))
            return FORMAT_BED;
        // "chr1:5-10 note" has two columns but no number in the second, so it is a region line;
        // "chr1 100" is taken for BED, where loadBed() reports it as too short.
        looseColumns(lines.text(), cols);
        // A number in the second column is a BED line short of its end,
        // not a region string followed by a comment.
        if (cols.size() > 2 || (cols.size() == 2 && bedNumber(cols[1], number)))
            return FORMAT_BED;
        // Blank lines have no columns and decide nothing, so the search goes on.
        if (!cols.empty())
            return FORMAT_REGIONS;
    }
}

// One reader serves two loops: the header loop stops at the first line that does not begin with @
// or #, and the data loop starts with that same line still in the buffer. Header errors are
// counted so that one run reports them all; the first bad data line ends the load.
bool IntervalList::loadPicard(IOHandle* in)
{
    LineReader lines(in);
    std::vector<char*> cols;
    int errors = 0;
    int r;
    // Header: @SQ lines fill the dictionary.
    while ((r = lines.next()) > 0) {
        if (lines.startsWith("#"))
            continue;
        if (!lines.startsWith("@"))
            break;
        tabColumns(lines.text(), cols);
        if (cols.size() < 2 || std::strcmp(cols[0], "@SQ") != 0)
            continue;
        const char* sn = nullptr;
        const char* ln = nullptr;
        for (size_t i = 1; i < cols.size(); ++i) {
            // Cut at the first colon only, so a value may hold more of them: "SN:A:01" has the key
            // "SN" and the value "A:01".
            char* colon = std::strchr(cols[i], ':');
            const char* value = "";
            if (colon) {
                *colon = '\0';
                value = colon + 1;
            }
            if (!sn && std::strcmp(cols[i], "SN") == 0)
                sn = value;
            else if (!ln && std::strcmp(cols[i], "LN") == 0)
                ln = value;
        }
        if (!sn) {
            ERRMSG_PRINT(stderr, "Missing SN in @SQ header at line %d\n", lines.number());
            ++errors;
            continue;
        }
        if (!ln) {
            ERRMSG_PRINT(stderr, "Missing LN in @SQ header at line %d\n", lines.number());
            ++errors;
            continue;
        }
        const uint32_t length = lenientU32(ln);
        const size_t* known = findContig(sn);
        if (!known) {
            addContig(sn, length);
        } else if (contigs_[*known].length == UNKNOWN_LENGTH) {
            // The contig came from an earlier source that gave no length, so the header may supply
            // it now.
            contigs_[*known].length = length;
        } else if (contigs_[*known].length != length) {
            ERRMSG_PRINT(stderr, "Inconsistent LN in @SQ header at line %d\n",
                         lines.number());
            ++errors;
        }
    }
    // An end of file (r == 0) is not an error: a list of header lines alone passes, and the data
    // loop does not run.
    if (r < 0) {
        ERRMSG_PRINT(stderr, "Failed to read header at line %d: %s\n", lines.number(),
                     lines.error());
        return false;
    }
    if (errors)
        return false;

    // Data: the line that ended the header is the first one.
    for (; r > 0; r = lines.next()) {
        if (lines.startsWith("#"))
            continue;
        tabColumns(lines.text(), cols);
        if (cols.size() != 5) {
            ERRMSG_PRINT(stderr, "5 tab separated columns expected, got %zu at line %d\n",
                         cols.size(), lines.number());
            return false;
        }
        // The dictionary also holds contigs from earlier loads, so a name missing from this file's
        // header can still be found.
        const size_t* contig = findContig(cols[0]);
        if (!contig) {
            ERRMSG_PRINT(stderr, "Cannot find contig %s at line %d\n", cols[0],
                         lines.number());
            return false;
        }
        const uint32_t start = lenientU32(cols[1]);
        const uint32_t end = lenientU32(cols[2]);
        // Columns are 1-based with both ends included. A start of 0 wraps to the largest 32-bit
        // value, which lies below no end and is therefore refused; [5,5] passes as 4 < 5 and [5,4]
        // fails as 4 < 4.
        if (!(start - 1 < end)) {
            ERRMSG_PRINT(stderr, "Invalid interval [%s,%s] at line %d\n", cols[1], cols[2],
                         lines.number());
            return false;
        }
        const bool plus = std::strcmp(cols[3], "+") == 0;
        if (!plus && std::strcmp(cols[3], "-") != 0) {
            ERRMSG_PRINT(stderr, "Invalid strand flag %s at line %d\n", cols[3],
                         lines.number());
            return false;
        }
        const uint32_t length = contigs_[*contig].length;
        // Only a warning: the interval is kept and its end is not cut back to the contig length.
        if (length != UNKNOWN_LENGTH && end > length)
            std::fprintf(stderr, "Warning: target out of bound at line %d\n", lines.number());
        // Taking one from the start alone turns the closed range into a half-open one: [101,200]
        // is stored as 100 to 200.
        add(*contig, start - 1, end, !plus, cols[4]);
    }
    if (r < 0) {
        ERRMSG_PRINT(stderr, "Failed to read file at line %d: %s\n", lines.number(),
                     lines.error());
        return false;
    }
    return true;
}

bool IntervalList::loadBed(IOHandle* in)
{
    LineReader lines(in);
    std::vector<char*> cols;
    int errors = 0;
    int r;
    // The error count is tested before reading, so the load gives up after about ten problems
    // instead of listing a whole wrong file. A line with two bad numbers counts twice.
    while (errors <= 9 && (r = lines.next()) > 0) {
        if (lines.startsWith("#") || lines.startsWith("browser") || lines.startsWith("track"))
            continue;
        looseColumns(lines.text(), cols);
        if (cols.empty())
            continue;
        if (cols.size() < 3) {
            ERRMSG_PRINT(stderr, "Failed to parse line %d\n", lines.number());
            ++errors;
            continue;
        }
        uint32_t start = 0, end = 0;
        bool ok = true;
        // Both coordinates are checked before the line is dropped, so that each bad one gets its
        // own message.
        if (!bedNumber(cols[1], start)) {
            ERRMSG_PRINT(stderr, "Invalid chromStart value %s at line %d\n", cols[1],
                         lines.number());
            ++errors;
            ok = false;
        }
        if (!bedNumber(cols[2], end)) {
            ERRMSG_PRINT(stderr, "Invalid chromEnd value %s at line %d\n", cols[2],
                         lines.number());
            ++errors;
            ok = false;
        }
        if (!ok)
            continue;
        // Equal values pass: an empty interval is stored, which pad() later leaves alone and
        // merge() drops.
        if (end < start) {
            ERRMSG_PRINT(stderr, "chromStart > chromEnd at line %d\n", lines.number());
            ++errors;
            continue;
        }
        const size_t contig = addContig(cols[0], UNKNOWN_LENGTH);
        // After the first error nothing more is added, since the load will fail anyway; reading
        // goes on only to report further errors.
        if (!errors)
            add(contig, start, end, false, cols.size() > 3 ? cols[3] : "");
    }
    // Tested before r, because the loop then ended on the error count and r still belongs to the
    // last line read.
    if (errors > 9)
        return false;
    if (r < 0) {
        ERRMSG_PRINT(stderr, "Failed to read file at line %d: %s\n", lines.number(),
                     lines.error());
        return false;
    }
    return errors == 0;
}

bool IntervalList::loadVcf(IOHandle* in)
{
    LineReader lines(in);
    std::vector<char*> cols;
    int errors = 0;
    int r;
    // Header: ##contig lines fill the dictionary.
    while ((r = lines.next()) > 0) {
        if (!lines.startsWith("#"))
            break;
        if (!lines.startsWith("##contig=<"))
            continue;
        char* text = lines.text();
        // Cannot be null, as the prefix tested above contains the bracket. The closing one is
        // searched from the right, so a ">" inside a value does not end the list early.
        char* open = std::strchr(text, '<');
        char* close = std::strrchr(text, '>');
        if (!close)
            continue;
        *close = '\0';
        const char* id = nullptr;
        const char* len = nullptr;
        // Walks the key=value pairs, cutting at each comma, quoted or not. "ID=chr1,length=1000"
        // sets id to "chr1" and len to "1000"; other keys are ignored, and the first ID and length
        // count.
        for (char* p = open + 1; p;) {
            char* comma = std::strchr(p, ',');
            if (comma)
                *comma = '\0';
            char* eq = std::strchr(p, '=');
            if (eq) {
                *eq = '\0';
                if (!id && std::strcmp(p, "ID") == 0)
                    id = eq + 1;
                else if (!len && std::strcmp(p, "length") == 0)
                    len = eq + 1;
            }
            p = comma ? comma + 1 : nullptr;
        }
        if (!id) {
            ERRMSG_PRINT(stderr, "Missing ID in contig header at line %d\n", lines.number());
            ++errors;
            // Leaves the header loop at once; the counted error makes the function return false
            // before any record is read.
            break;
        }
        // A header line without a length is valid and leaves the contig's length open, to be
        // filled in by a later line or file.
        const uint32_t length = len ? lenientU32(len) : UNKNOWN_LENGTH;
        const size_t* known = findContig(id);
        if (!known) {
            addContig(id, length);
        } else if (len) {
            ContigEntry& e = contigs_[*known];
            if (e.length == UNKNOWN_LENGTH) {
                e.length = length;
            } else if (e.length != length) {
                ERRMSG_PRINT(stderr, "Inconsistent length in contig header at line %d\n",
                             lines.number());
                ++errors;
            }
        }
    }
    if (r < 0) {
        ERRMSG_PRINT(stderr, "Failed to read header at line %d: %s\n", lines.number(),
                     lines.error());
        return false;
    }
    if (errors)
        return false;

    for (; r > 0; r = lines.next()) {
        if (lines.startsWith("#"))
            continue;
        tabColumns(lines.text(), cols);
        if (cols.size() < 4) {
            ERRMSG_PRINT(stderr, "Too few columns at line %d\n", lines.number());
            return false;
        }
        // Records may name contigs the header did not list; they enter the dictionary with an
        // unknown length.
        const size_t contig = addContig(cols[0], UNKNOWN_LENGTH);
        const uint32_t pos = lenientU32(cols[1]);
        const uint32_t start = pos - 1;
        // Without an END entry the interval's end follows from its start and the length of the
        // fourth column.
        uint32_t end = clampedEnd(start, std::strlen(cols[3]));
        if (cols.size() >= 8) {
            const char* info = cols[7];
            // END must be a whole key, at the start of the column or right after a semicolon.
            // "CIEND=0,10" is therefore not taken for it.
            const char* hit = std::strncmp(info, "END=", 4) == 0 ? info : std::strstr(info, ";END=");
            if (hit) {
                // Steps over ";END=" (5 characters) or "END=" (4). The value is 1-based and
                // inclusive, which equals a half-open end, so it needs no correction: position 100
                // with END=150 gives 99 to 150.
                const uint32_t value = lenientU32(hit + (*hit == ';' ? 5 : 4));
                if (!(value > start)) {
                    ERRMSG_PRINT(stderr, "Invalid END value %u < %u at line %d\n", value,
                                 pos, lines.number());
                    return false;
                }
                end = value;
            }
        }
        add(contig, start, end, false, std::string());
    }
    if (r < 0) {
        ERRMSG_PRINT(stderr, "Failed to read file at line %d: %s\n", lines.number(),
                     lines.error());
        return false;
    }
    return true;
}

// A text that parses to an empty contig name adds nothing and still succeeds. parse() gets the
// text as a writable buffer, so callers copy it beforehand for their message.
bool IntervalList::addRegionText(char* text)
{
    Region region;
    if (!Region::parse(region, text))
        return false;
    if (*region.contig) {
        const size_t contig = addContig(region.contig, UNKNOWN_LENGTH);
        add(contig, region.start, region.end, false, std::string());
    }
    return true;
}

// Only the first column of each line is used; what follows it may be a remark. The first string
// that fails to parse ends the load.
bool IntervalList::loadRegions(IOHandle* in)
{
    LineReader lines(in);
    std::vector<char*> cols;
    int r;
    while ((r = lines.next()) > 0) {
        if (lines.startsWith("#"))
            continue;
        looseColumns(lines.text(), cols);
        if (cols.empty())
            continue;
        std::string shown = cols[0];
        if (!addRegionText(cols[0])) {
            ERRMSG_PRINT(stderr, "Failed to parse interval string %s at line %d\n",
                         shown.c_str(), lines.number());
            return false;
        }
    }
    if (r < 0) {
        ERRMSG_PRINT(stderr, "Failed to read file at line %d: %s\n", lines.number(),
                     lines.error());
        return false;
    }
    return true;
}

// Works on a copy because commas are overwritten. Each comma separates, so "chr1:1,000" would be
// read as the two pieces "chr1:1" and "000". Pieces before a bad one stay in the list, and
// formats_ and loaded_count_ are not touched.
bool IntervalList::parse(const std::string& text)
{
    std::string copy = text;
    char* piece = copy.data();
    while (piece) {
        char* comma = std::strchr(piece, ',');
        if (comma)
            *comma = '\0';
        std::string shown = piece;
        if (!addRegionText(piece)) {
            std::fputs(ERRMSG_FORMAT("Failed to parse interval string %s\n", shown.c_str()), stderr);
            return false;
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return true;
}

void IntervalList::pad(int64_t amount)
{
    if (amount == 0)
        return;
    const uint64_t n = static_cast<uint64_t>(amount > 0 ? amount : -amount);
    for (auto& v : intervals_) {
        for (NamedInterval& iv : v) {
            // Padding an empty interval would make it cover bases, so it is left as it is.
            if (iv.end <= iv.start)
                continue;
            if (amount > 0) {
                // Clamped at both ends of the 32-bit range: start 50 padded by 100 becomes 0. The
                // contig length is not consulted, so an end may pass it.
                iv.start = iv.start < n ? 0 : static_cast<uint32_t>(iv.start - n);
                iv.end = static_cast<uint32_t>(std::min<uint64_t>(iv.end + n, 0xffffffffu));
            } else {
                // Narrowing may cross the bounds: 100 to 150 narrowed by 30 becomes 130 to 120.
                // Such an interval stays in the list and counts as empty, and merge() removes it.
                iv.start = static_cast<uint32_t>(std::min<uint64_t>(iv.start + n, 0xffffffffu));
                iv.end = iv.end < n ? 0 : static_cast<uint32_t>(iv.end - n);
            }
        }
    }
}

// Sorts, then compacts each vector in place: the first n entries are the finished intervals, and
// each later one either extends the last of them or is moved up behind it.
void IntervalList::merge()
{
    for (auto& v : intervals_) {
        std::sort(v.begin(), v.end(), [](const NamedInterval& a, const NamedInterval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        size_t n = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            NamedInterval& iv = v[i];
            if (iv.end <= iv.start)
                continue;
            // A strict comparison, so touching intervals join: 10 to 20 and 20 to 30 become 10 to
            // 30. Sorting by start makes the last kept interval the only one that can meet iv.
            if (n == 0 || iv.start > v[n - 1].end) {
                // Without this test an interval already in place would be moved onto itself, which
                // can lose its name.
                if (n != i)
                    v[n] = std::move(iv);
                ++n;
                continue;
            }
            NamedInterval& kept = v[n - 1];
            // The maximum is needed because an interval inside the kept one ends earlier. Strand
            // stays that of the first interval joined.
            kept.end = std::max(kept.end, iv.end);
            if (!iv.name.empty()) {
                if (kept.name.empty())
                    kept.name = iv.name;
                else
                    kept.name += "|" + iv.name;
            }
        }
        v.resize(n);
    }
}

// Intervals shorter than twice size keep their name and bounds. The doubling is done in 64 bits,
// where it cannot wrap.
void IntervalList::split(uint32_t size)
{
    if (size == 0)
        return;
    const uint64_t s = size;
    for (auto& v : intervals_) {
        std::vector<NamedInterval> out;
        out.reserve(v.size());
        for (NamedInterval& iv : v) {
            const uint64_t len = iv.end > iv.start ? iv.end - iv.start : 0;
            if (len < 2 * s) {
                out.push_back(std::move(iv));
                continue;
            }
            // Spreads the remainder over the pieces: length 299 with size 100 gives 299 / 100 = 2
            // pieces and a step of 149, so the pieces hold 149 and 150 bases.
            const uint64_t step = len / (len / s);
            uint64_t pos = iv.start;
            for (int i = 0; pos < iv.end; ++i) {
                NamedInterval piece;
                piece.contig = iv.contig;
                piece.minus_strand = iv.minus_strand;
                piece.start = static_cast<uint32_t>(pos);
                // The last piece takes all that is left once less than twice size remains, so no
                // short tail is produced and no base is lost.
                piece.end = iv.end - pos < 2 * s ? iv.end : static_cast<uint32_t>(pos + step);
                // Pieces are numbered from 0, as in "x_0" and "x_1"; those of an unnamed interval
                // stay unnamed.
                if (!iv.name.empty())
                    piece.name = iv.name + "_" + std::to_string(i);
                pos = piece.end;
                out.push_back(std::move(piece));
            }
        }
        v.swap(out);
    }
}

void IntervalList::shrinkOverlaps()
{
    for (auto& v : intervals_) {
        for (size_t i = 1; i < v.size(); ++i) {
            NamedInterval& a = v[i - 1];
            NamedInterval& b = v[i];
            // Intervals that only touch are left alone. Overlaps arise, for example, when pad()
            // follows merge().
            if (a.end > b.start) {
                // The midpoint is rounded up, and summed in 64 bits to avoid wrapping: 10 to 20
                // and 15 to 30 meet at (20 + 15 + 1) / 2 = 18, giving 10 to 18 and 18 to 30.
                const uint32_t mid = static_cast<uint32_t>((uint64_t(a.end) + b.start + 1) / 2);
                a.end = mid;
                b.start = mid;
            }
        }
    }
}

// A differing length outranks a missing contig in the result, but the loops run through in either
// case so that each problem is printed. An empty list returns 1.
int IntervalList::checkContigs(const std::vector<Contig>& contigs) const
{
    std::vector<bool> found(contigs_.size(), false);
    bool differs = false;
    for (const Contig& c : contigs) {
        const size_t* i = findContig(c.name);
        if (!i)
            continue;
        found[*i] = true;
        const uint32_t length = contigs_[*i].length;
        // A length is compared only if both sides know it; a negative one in the contig list
        // counts as unknown.
        if (length != UNKNOWN_LENGTH && c.length >= 0 && length != static_cast<uint32_t>(c.length)) {
            std::fprintf(stderr, "Contig %s from the interval list has an unexpected size %u != %u\n",
                         c.name, length, static_cast<uint32_t>(c.length));
            differs = true;
        }
    }
    uint64_t lost = 0;
    size_t lostContigs = 0;
    std::string names;
    for (size_t i = 0; i < contigs_.size(); ++i) {
        // A missing contig without intervals loses nothing and gets no warning, yet it still makes
        // the result 0.
        if (!found[i] && !intervals_[i].empty()) {
            lost += intervals_[i].size();
            ++lostContigs;
            names += names.empty() ? ": " : ", ";
            names += contigs_[i].name;
        }
    }
    if (lost)
        std::fprintf(stderr,
                     "Warning: %llu intervals lie on %zu contigs that are not in the contig list%s\n",
                     static_cast<unsigned long long>(lost), lostContigs, names.c_str());
    if (differs)
        return -1;
    return std::find(found.begin(), found.end(), false) == found.end() ? 1 : 0;
}

// The format bits belong to the whole list: once a Picard or BED file was loaded, intervals from
// other sources are exported too. The copies keep their pointers to this list's names, so the list
// must outlive them.
bool IntervalList::exportSorted(std::map<std::string, std::vector<NamedInterval>>& out) const
{
    if (!(formats_ & (FORMAT_PICARD | FORMAT_BED)))
        return false;
    for (size_t i = 0; i < contigs_.size(); ++i) {
        if (intervals_[i].empty())
            continue;
        // A contig already present in out keeps its own intervals, which are merely sorted; this
        // list's are not added to them.
        auto [it, added] = out.try_emplace(contigs_[i].name);
        if (added)
            it->second = intervals_[i];
        std::sort(it->second.begin(), it->second.end(),
                  [](const NamedInterval& a, const NamedInterval& b) {
                      return a.start != b.start ? a.start < b.start : a.end < b.end;
                  });
    }
    return true;
}

// Appends to whatever out already holds. Empty intervals are passed on as well.
void IntervalList::toMap(RegionMap& out) const
{
    for (size_t i = 0; i < contigs_.size(); ++i) {
        for (const NamedInterval& iv : intervals_[i]) {
            Region r;
            r.contig = iv.contig;
            r.start = iv.start;
            r.end = iv.end;
            out[iv.contig].push_back(r);
        }
    }
}
