/*
 * Checks, while partial files are added in merge order, that the regions they were run on follow
 * each other without disorder, overlap or gap on the contigs they touch. add recovers a file's
 * regions from the command line recorded in its header, orders them by the header's contig lines
 * and compares them with last_, the final region seen so far. finish must follow the last add,
 * since only then is it known that the final contig gets no more. A file whose regions cannot be
 * told or ranked ends the gap checking for all later files. Problems are thrown as RuntimeError.
 */
#include "readdata/ShardCoverage.h"

#include <algorithm>
#include <cstdlib>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/string_parse.h"
#include "readdata/Region.h"

namespace {

const char kCommandLine[] = "##QuorvaneCommandLine.";
const char kContig[] = "##contig=<";

// Lines of text, without their newlines.
std::vector<std::string> textLines(const std::string& text)
{
    std::vector<std::string> out;
    // A last line without a newline still counts, while a newline at the very end adds no empty
    // line.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The value of key in a header line's <...> attributes, up to ',' or '>'.
std::string attribute(const std::string& line, const char* key)
{
    // The key has to follow '<' or ',', so that it is not found at the tail of a longer key. In
    // "##contig=<ID=chr1,length=1000>" the key length gives "1000".
    const std::string k = std::string(key) + "=";
    size_t at = line.find("<" + k);
    at = at == std::string::npos ? line.find("," + k) : at;
    if (at == std::string::npos)
        return "";
    at += k.size() + 1;
    return line.substr(at, line.find_first_of(",>", at) - at);
}

} // namespace

std::vector<ShardCoverage::Shard> ShardCoverage::runShards(const std::string& headerText, const std::string& algo)
{
    // The line of the run that wrote the file: the merging algo's own, as
    // the lines of a caller's inputs may follow it; else the last one.
    const std::string own = kCommandLine + algo + "=";
    std::string command;
    bool haveOwn = false;
    for (const std::string& l : textLines(headerText)) {
        if (l.compare(0, sizeof kCommandLine - 1, kCommandLine) != 0)
            continue;
        const bool isOwn = !algo.empty() && l.compare(0, own.size(), own) == 0;
        // Once an own line is found only another own line replaces it, so the last own line wins.
        if (isOwn || !haveOwn)
            command = l;
        haveOwn = haveOwn || isOwn;
    }
    const size_t from = command.find("CommandLine=\"");
    if (from == std::string::npos)
        return {};
    // The driver's options come before the algo's; the regions hold no
    // blank, quote or backslash, so the quoting of the value does not matter.
    command = command.substr(from + 13);
    // Without an algo option find returns npos and the whole text stays.
    command = command.substr(0, command.find(" --algo "));
    std::vector<std::string> words;
    for (size_t at = 0; at < command.size();) {
        size_t sp = command.find(' ', at);
        if (sp == std::string::npos)
            sp = command.size();
        if (sp > at)
            words.push_back(command.substr(at, sp - at));
        at = sp + 1;
    }
    std::vector<Shard> out;
    // Takes both "--shard list" and "--shard=list", as often as they occur. The list
    // "chr1:1-1000,chr2" gives chr1 from 0 to 1000 and chr2 from 0 to UINT32_MAX, the open end.
    for (size_t i = 0; i < words.size(); i++) {
        std::string list;
        if (words[i] == "--shard" && i + 1 < words.size())
            list = words[++i];
        else if (words[i].compare(0, 8, "--shard=") == 0)
            list = words[i].substr(8);
        else
            continue;
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            // A copy, because Region::parse writes into its text. Pieces that do not parse, and
            // the unmapped reads, are left out without an error.
            std::string piece = list.substr(at, comma - at);
            Region r;
            if (!piece.empty() && Region::parse(r, piece.data()) && !isNoCoor(r.contig))
                out.push_back({r.contig, r.start, r.end});
            at = comma + 1;
        }
    }
    return out;
}

// The place among the contig lines is the sort order of all checks here; -1 means the header did
// not name the contig.
int ShardCoverage::rank(const std::string& contig) const
{
    for (size_t i = 0; i < contigs_.size(); i++)
        if (contigs_[i].name == contig)
            return static_cast<int>(i);
    return -1;
}

std::string ShardCoverage::describe(const std::string& contig, uint32_t start, uint32_t end) const
{
    // Widened before adding 1, so the largest start cannot wrap.
    std::string text = contig + ":" + std::to_string(static_cast<uint64_t>(start) + 1) + "-";
    const int r = rank(contig);
    // An open end is shown as the contig's length where that is known; otherwise nothing follows
    // the dash.
    if (end != UINT32_MAX)
        text += std::to_string(end);
    else if (r >= 0 && contigs_[static_cast<size_t>(r)].length >= 0)
        text += std::to_string(contigs_[static_cast<size_t>(r)].length);
    return text;
}

// Always throws, so the callers need no exit of their own after it.
void ShardCoverage::gap(const std::string& path, const char* where, const std::string& contig, uint32_t start,
                        uint32_t end) const
{
    throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s leaves a gap %s it: %s is in no input file\n", who_.c_str(),
                                     path.c_str(), where, describe(contig, start, end).c_str()));
}

void ShardCoverage::add(const std::string& path, const std::string& headerText, bool blockLines)
{
    // A file without block lines counts as having no shards, whatever its header says.
    const std::vector<Shard> given = blockLines ? runShards(headerText, who_) : std::vector<Shard>();
    // Checking never comes back on. What is still refused is a sharded file after one without
    // shards.
    if (!checking_) {
        // Its blocks would be joined to a section written whole, and its
        // records were lost.
        if (!unshardedPath_.empty() && !given.empty())
            throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s is a partial file of a sharded run, but %s before "
                                             "it was not written by one; they cannot be merged\n",
                                             who_.c_str(), path.c_str(), unshardedPath_.c_str()));
        return;
    }
    // Taken from the first header that names any contig and then kept, so all files are ranked in
    // one order.
    if (contigs_.empty()) {
        for (const std::string& l : textLines(headerText)) {
            if (l.compare(0, sizeof kContig - 1, kContig) != 0)
                continue;
            const std::string id = attribute(l, "ID"), length = attribute(l, "length");
            int64_t n = -1;
            // A missing or unreadable length becomes -1, which turns off the checks against the
            // contig's end.
            if (!id.empty())
                contigs_.push_back({id, parse_integer(length.c_str(), 10, 0, INT64_MAX, n) == 0 ? n : -1});
        }
    }
    std::vector<Shard> shards = given;
    // all_of is true for an empty list, hence the separate test for empty. Every contig must be
    // ranked, because the code below uses rank as an index without testing for -1.
    const bool known = std::all_of(shards.begin(), shards.end(), [this](const Shard& s) { return rank(s.contig) >= 0; });
    if (shards.empty() || !known) {
        checking_ = false;
        if (shards.empty())
            unshardedPath_ = path;
        return;
    }
    std::stable_sort(shards.begin(), shards.end(), [this](const Shard& a, const Shard& b) {
        return rank(a.contig) != rank(b.contig) ? rank(a.contig) < rank(b.contig) : a.start < b.start;
    });
    // The driver joins a run's own overlapping or touching regions, so
    // they are one stretch here too.
    std::vector<Shard> joined;
    // [0, 100) and [50, 200) become [0, 200). The loop below compares a shard with the one before
    // it even inside one file, and unjoined it would report these two as an overlap between files.
    for (const Shard& s : shards) {
        if (!joined.empty() && joined.back().contig == s.contig && s.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, s.end);
        else
            joined.push_back(s);
    }
    shards.swap(joined);
    for (const Shard& s : shards) {
        // If the last shard is chr1 from 1000 to 2000, a next start of 500 is out of order, 1500
        // overlaps, 2000 fits, and 2500 leaves the gap chr1:2001-2500.
        if (haveLast_ && (rank(s.contig) < rank(last_.contig) || (s.contig == last_.contig && s.start < last_.start)))
            throw RuntimeError(ERRMSG_FORMAT(
                "%s: Input file %s out of order: its shard %s comes before the shard %s of the file before it\n",
                who_.c_str(), path.c_str(), describe(s.contig, s.start, s.end).c_str(),
                describe(last_.contig, last_.start, last_.end).c_str()));
        if (haveLast_ && s.contig == last_.contig) {
            if (s.start < last_.end)
                throw RuntimeError(ERRMSG_FORMAT("%s: Input file %s overlaps the file before it: shards %s and %s\n",
                                                 who_.c_str(), path.c_str(), describe(s.contig, s.start, s.end).c_str(),
                                                 describe(last_.contig, last_.start, last_.end).c_str()));
            if (s.start > last_.end)
                gap(path, "before", s.contig, last_.end, s.start);
        } else {
            // On a change of contig the old one must have been covered to its end, as far as its
            // length is known, and the new one must begin at 0.
            if (haveLast_) {
                const int64_t length = contigs_[static_cast<size_t>(rank(last_.contig))].length;
                if (last_.end != UINT32_MAX && length >= 0 && last_.end < length)
                    gap(path, "before", last_.contig, last_.end, UINT32_MAX);
            }
            if (s.start > 0)
                gap(path, "before", s.contig, 0, s.start);
        }
        // Moved on for each shard, so a gap between two regions of the same file is found too.
        last_ = s;
        lastPath_ = path;
        haveLast_ = true;
    }
}

// -1 stands both for an unknown contig and for one whose header line gave no usable length.
int64_t ShardCoverage::contigLength(const std::string& contig) const
{
    const int r = rank(contig);
    return r < 0 ? -1 : contigs_[static_cast<size_t>(r)].length;
}

void ShardCoverage::finish()
{
    if (!checking_ || !haveLast_)
        return;
    // The rank is a valid index, since add stores only shards whose contigs it could rank.
    const int64_t length = contigs_[static_cast<size_t>(rank(last_.contig))].length;
    // A last shard ending at 900 on a contig of 1000 is reported as the gap 901-1000 after the
    // last file.
    if (last_.end != UINT32_MAX && length >= 0 && last_.end < length)
        gap(lastPath_, "after", last_.contig, last_.end, UINT32_MAX);
}
