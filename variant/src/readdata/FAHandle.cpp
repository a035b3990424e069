#include "readdata/FAHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/cram/cram_api.h"
#include "readdata/IOHandle.h"

namespace {

// Reads one unsigned decimal number that fits in limit, after any white
// space. False when there is none or it does not fit.
bool parseUnsigned(const char*& p, uint64_t limit, uint64_t& out)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Parses one .fai line in place. False when it is malformed: no tab, fewer
// than four numbers, a number too wide for its field, or line geometry that
// cannot locate the bases (or places them beyond any seekable position).
bool parseFaiLine(char* line, std::string_view& name, FaiEntry& e)
{
    char* tab = std::strchr(line, '\t');
    if (!tab)
        return false;
    char* cut = line;
    while (cut < tab && std::isgraph(static_cast<unsigned char>(*cut)))
        ++cut;
    name = std::string_view(line, static_cast<size_t>(cut - line));

    const char* p = tab + 1;
    uint64_t length, offset, lineBases, lineWidth;
    if (!parseUnsigned(p, UINT32_MAX, length) || !parseUnsigned(p, UINT64_MAX, offset) ||
        !parseUnsigned(p, UINT32_MAX, lineBases) || !parseUnsigned(p, UINT32_MAX, lineWidth))
        return false;
    if (length > 0 && (lineBases == 0 || lineWidth < lineBases))
        return false;
    // The last base must lie where a seek can reach; an offset near 2^64
    // would otherwise wrap round to the start of the file and read the wrong
    // bases. The span cannot overflow: both factors are below 2^32.
    if (length > 0) {
        const uint64_t span = length / lineBases * lineWidth + length % lineBases;
        if (offset > static_cast<uint64_t>(INT64_MAX) - span)
            return false;
    }
    e.length = static_cast<uint32_t>(length);
    e.offset = offset;
    e.lineBases = static_cast<uint32_t>(lineBases);
    e.lineWidth = static_cast<uint32_t>(lineWidth);
    return true;
}

bool fileExists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

} // namespace

const char* guessGenomeBuild(const char* text)
{
    const std::string s = toLower(text);
    struct Group {
        const char* keys[4];
        const char* build;
    };
    static const Group groups[] = {
        {{"hg38", "h38", "hs38", "grch38"}, "hg38"},
        {{"b37", "v37", "hs37", "grch37"}, "b37"},
        {{"b36"}, "b36"},
        {{"hg19"}, "hg19"},
        {{"hg18"}, "hg18"},
    };
    for (const Group& g : groups)
        for (const char* k : g.keys)
            if (k && s.find(k) != std::string::npos)
                return g.build;
    return "unknown";
}

const FaiEntry* findContig(const FaiIndex* index, const char* name)
{
    auto it = index->entries.find(std::string_view(name));
    return it == index->entries.end() ? nullptr : &it->second;
}

int loadFaiIndex(FaiIndex* index, const char* indexName)
{
    IOHandle* h = openIOHandle(indexName, "r");
    if (!h) {
        int e = errno;
        ERRMSG_PRINT(stderr, "Failed to open FASTA index file %s: %s\n", indexName,
                     std::strerror(e));
        return -1;
    }
    int rc = 0;
    char buf[4096];
    int line = 0;
    int64_t n;
    while ((n = h->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        ++line;
        buf[n] = '\0';
        std::string_view name;
        FaiEntry e{};
        if (!parseFaiLine(buf, name, e)) {
            ERRMSG_PRINT(stderr, "FASTA: Malformed index entry at line %d\n", line);
            rc = -1;
            break;
        }
        e.index = static_cast<int32_t>(index->names.size());
        if (!index->entries.emplace(std::string(name), e).second) {
            ERRMSG_PRINT(stderr, "FASTA: Duplicate index entry at line %d\n", line);
            rc = -1;
            break;
        }
        index->names.emplace_back(name);
    }
    // A read error is sticky, so close reports it.
    if (h->close() < 0) {
        ERRMSG_PRINT(stderr, "Failed to close file %s: %s\n", indexName,
                     h->strerror());
        rc = -1;
    }
    delete h;
    return rc;
}

std::unique_ptr<FAHandle> FAHandle::open(const char* path)
{
    std::unique_ptr<FAHandle> fa(new FAHandle());
    fa->path_ = path;
    fa->handle_ = openIOHandle(path, "r");
    if (!fa->handle_) {
        int e = errno;
        throw InvalidArgument(
            ERRMSG_FORMAT("Failed to open FASTA file %s: %s\n", path, std::strerror(e)));
    }
    fa->scanHeader();
    fa->openIndex();
    return fa;
}

// Finds the first header line (skipping blank lines and ';' comments) and
// guesses the genome build from it, else from the file name.
void FAHandle::scanHeader()
{
    char buf[1024];
    int line = 0;
    const char* header = nullptr;
    for (;;) {
        int64_t n = handle_->read_until(buf, sizeof buf - 1, '\n');
        if (n <= 0)
            break;
        buf[n] = '\0';
        ++line;
        if ((n == 1 && buf[0] == '\n') || (n == 2 && buf[0] == '\r' && buf[1] == '\n'))
            continue;
        if (buf[0] == ';') {
            bool ended = buf[n - 1] == '\n';
            bool eof = false;
            for (int more = 0; !ended && more < 10; ++more) {
                n = handle_->read_until(buf, sizeof buf - 1, '\n');
                if (n <= 0) {
                    eof = true;
                    break;
                }
                ended = buf[n - 1] == '\n';
            }
            // A last comment line without a line feed is not too long.
            if (eof)
                break;
            if (!ended) {
                ERRMSG_PRINT(stderr, "FASTA: Comment too long at line %d in %s\n",
                             line, path_.c_str());
                throw InvalidArgument(ERRMSG_FORMAT("Invalid input file"));
            }
            continue;
        }
        if (buf[0] == '>') {
            header = buf + 1;
            break;
        }
        ERRMSG_PRINT(stderr, "FASTA: Invalid header at line %d in %s\n", line,
                     path_.c_str());
        throw InvalidArgument(ERRMSG_FORMAT("Invalid input file"));
    }
    if (header) {
        const char* b = guessGenomeBuild(header);
        if (std::strcmp(b, "unknown") != 0)
            build_ = b;
    }
    if (build_.empty()) {
        size_t slash = path_.rfind('/');
        build_ = guessGenomeBuild(slash == std::string::npos ? path_.c_str()
                                                             : path_.c_str() + slash + 1);
    }
}

// The index is path.fai, else the path with its suffix replaced by .fai. It
// is never built here.
void FAHandle::openIndex()
{
    std::string name = path_ + ".fai";
    if (!fileExists(name)) {
        // Only a dot in the file name starts a suffix: a dot in a directory
        // name must not lead to an unrelated .fai.
        size_t slash = path_.rfind('/');
        size_t dot = path_.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            throw InvalidArgument(
                ERRMSG_FORMAT("Failed to find FASTA index file for %s\n", path_.c_str()));
        if (path_.compare(dot, std::string::npos, ".fai") == 0)
            throw InvalidArgument(
                ERRMSG_FORMAT("FASTA input %s is an index file\n", path_.c_str()));
        name = path_.substr(0, dot) + ".fai";
        if (!fileExists(name))
            throw InvalidArgument(
                ERRMSG_FORMAT("Failed to find FASTA index file for %s\n", path_.c_str()));
    }
    indexPath_ = name;
    index_ = new FaiIndex();
    sharedIndex_ = false;
    if (loadFaiIndex(index_, name.c_str()) < 0)
        throw InvalidArgument(ERRMSG_FORMAT("Invalid input file %s", name.c_str()));
}

FAHandle::FAHandle(const FAHandle& parent)
    : path_(parent.path_), indexPath_(parent.indexPath_), index_(parent.index_),
      sharedIndex_(true), build_(parent.build_), failed_(parent.failed_)
{
    handle_ = parent.handle_->dup();
    if (!handle_)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open FASTA file %s: %s\n", path_.c_str(),
                                         parent.handle_->strerror()));
}

FAHandle::~FAHandle()
{
    delete handle_;
    if (!sharedIndex_)
        delete index_;
}

void FAHandle::release()
{
    dropCramRefCache(this);
}

int64_t FAHandle::getSequence(const char* name, uint32_t beg, uint32_t end, char* buf)
{
    const FaiEntry* e = findContig(index_, name);
    if (!e)
        return -1;
    if (end <= beg || beg >= e->length)
        return 0;
    end = std::min(end, e->length);
    const uint64_t count = end - beg;
    const uint64_t lb = e->lineBases, lw = e->lineWidth;
    const uint64_t start = e->offset + beg / lb * lw + beg % lb;
    const uint64_t stop = e->offset + end / lb * lw + end % lb;

    // Consecutive windows continue where the last one stopped: no seek.
    int64_t pos = handle_->seek(0, SEEK_CUR);
    if (pos != static_cast<int64_t>(start))
        pos = handle_->seek(static_cast<int64_t>(start), SEEK_SET);
    if (pos < 0) {
        failed_->store(true, std::memory_order_relaxed);
        ERRMSG_PRINT(stderr, "Failed to seek to contig %s:%u in FASTA file %s: %s\n",
                     name, beg, path_.c_str(), handle_->strerror());
        return -1;
    }

    char local[4096];
    uint64_t stored = 0;
    uint64_t col = (static_cast<uint64_t>(pos) - e->offset) % lw;
    while (static_cast<uint64_t>(pos) < stop && stored < count) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(stop - pos, sizeof local));
        int64_t n = handle_->read(local, want);
        if (n < 0) {
            failed_->store(true, std::memory_order_relaxed);
            ERRMSG_PRINT(stderr, "Failed to read FASTA file %s: %s\n",
                         path_.c_str(), handle_->strerror());
            return -1;
        }
        if (n == 0)
            break;
        for (int64_t i = 0; i < n && stored < count; ++i) {
            // A line end where the index has a base, or a base where it has
            // a line end: the .fai describes another layout of the file.
            const bool lineEnd = local[i] == '\n' || local[i] == '\r';
            if ((col < lb) == lineEnd || (col < lb && local[i] == '>')) {
                failed_->store(true, std::memory_order_relaxed);
                ERRMSG_PRINT(stderr, "FASTA index %s does not match %s at contig %s:%u\n",
                             indexPath_.c_str(), path_.c_str(), name, beg);
                return -1;
            }
            if (col < lb)
                buf[stored++] = static_cast<char>(local[i] & 0xDF);
            if (++col == lw)
                col = 0;
        }
        pos += n;
    }
    if (stored < count) {
        failed_->store(true, std::memory_order_relaxed);
        ERRMSG_PRINT(stderr, "Truncated contig %s in FASTA file %s\n", name,
                     path_.c_str());
        return -1;
    }
    return static_cast<int64_t>(count);
}

void FAHandle::getContigs(std::vector<Contig>& out, std::map<std::string, int>& nameMap) const
{
    for (const std::string& name : index_->names) {
        auto it = index_->entries.find(name);
        if (it == index_->entries.end() || nameMap.count(name))
            continue;
        nameMap.emplace(name, static_cast<int>(out.size()));
        out.push_back(Contig{name.c_str(), 0, static_cast<int32_t>(it->second.length)});
    }
}
