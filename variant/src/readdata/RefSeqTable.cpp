/*
 * Reads a tab-separated transcript table line by line and answers interval queries over it. load
 * cuts each line in place into columns, checks them, drops transcripts without a usable coding
 * region, and files the rest under both a gene and a contig. The two maps hold plain pointers to
 * transcripts kept alive by one owning list, and since std::map nodes do not move, pointers to
 * genes and contig keys stay good as the table grows. query builds on findTranscripts, which scans
 * one contig's list from front to back.
 */
#include "readdata/RefSeqTable.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errmsg.h"

namespace {

// atoi without its undefined overflow: the leading number, clamped.
int32_t toInt(const char* text)
{
    // strtol stops at the first character that is no digit, which lets parseIntList pass the rest
    // of a list without cutting it. Text without a number gives 0, not an error.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The position in the list is the status number, and load compares against it (2 and up are kept),
// so the order matters. Unknown text gives -1.
int statusCode(const char* text)
{
    static const char* const names[] = {"none", "unk", "incmpl", "cmpl"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(text, names[i]) == 0)
            return i;
    return -1;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// getline allocates and regrows the block with malloc, hence free. One buffer serves all lines of
// a file.
struct LineBuffer {
    char* data = nullptr;
    size_t cap = 0;
    ~LineBuffer() { std::free(data); }
};

constexpr size_t kColumns = 16;

} // namespace

void parseIntList(const char* text, std::vector<int32_t>& out)
{
    out.clear();
    const char* p = text;
    // "10,20," gives 10, 20, 0, as the empty piece after the last comma is converted too. Empty
    // text gives a single 0, never an empty list.
    for (;;) {
        out.push_back(toInt(p));
        const char* comma = std::strchr(p, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
}

bool RefSeqTable::load(const std::string& path)
{
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (!file) {
        std::fputs(ERRMSG_FORMAT("Failed to open RefSeq file %s, %s\n", path.c_str(),
                                 std::strerror(errno)),
                   stderr);
        return false;
    }
    LineBuffer buf;
    std::string shown;
    std::vector<char*> cols;
    for (;;) {
        // getline returns -1 both at the end and on an error; ferror tells them apart, and a
        // cleared errno keeps an older code out of the message.
        errno = 0;
        ssize_t n = getline(&buf.data, &buf.cap, file.get());
        if (n < 0) {
            if (std::ferror(file.get())) {
                std::fputs(ERRMSG_FORMAT("Failed to read RefSeq file %s, %s\n", path.c_str(),
                                         std::strerror(errno ? errno : EIO)),
                           stderr);
                return false;
            }
            break;
        }
        char* line = buf.data;
        if (line[0] == '#')
            continue;
        while (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        // Copied before the tabs become terminators; otherwise the error messages would show only
        // the first column.
        shown.assign(line, static_cast<size_t>(n));

        cols.clear();
        // The columns point into the line buffer and hold only until the next getline, so whatever
        // is kept is copied out.
        for (char* p = line;;) {
            cols.push_back(p);
            char* tab = std::strchr(p, '\t');
            if (!tab)
                break;
            *tab = '\0';
            p = tab + 1;
        }
        if (cols.size() < kColumns) {
            std::fputs(ERRMSG_FORMAT("Failed to parse transcripts in RefSeq file %s, expecting at "
                                     "least 16 columns\n",
                                     path.c_str()),
                       stderr);
            return false;
        }

        auto t = std::make_unique<Transcript>();
        t->bin = toInt(cols[0]);
        t->name = cols[1];
        t->strand = std::strcmp(cols[3], "+") == 0 ? 1 : -1;
        t->tx_start = toInt(cols[4]);
        t->tx_end = toInt(cols[5]);
        t->cds_start = toInt(cols[6]);
        t->cds_end = toInt(cols[7]);
        t->exon_count = toInt(cols[8]);
        parseIntList(cols[9], t->exon_starts);
        parseIntList(cols[10], t->exon_ends);
        t->score = toInt(cols[11]);
        const int start_stat = statusCode(cols[13]);
        const int end_stat = statusCode(cols[14]);
        parseIntList(cols[15], t->exon_frames);
        // An unknown status fails the whole load, even on a line that the coding filter would have
        // dropped.
        if (start_stat < 0 || end_stat < 0) {
            std::fputs(ERRMSG_FORMAT("Unknown cds stat descr at line \"%s\" in RefSeq file %s\n",
                                     shown.c_str(), path.c_str()),
                       stderr);
            return false;
        }
        t->cds_start_stat = start_stat;
        t->cds_end_stat = end_stat;
        // A negative count cannot describe any exon list.
        const size_t count = static_cast<size_t>(t->exon_count);
        if (t->exon_count < 0 || t->exon_starts.size() < count || t->exon_ends.size() < count ||
            t->exon_frames.size() < count) {
            std::fputs(ERRMSG_FORMAT("Exon starts or ends or frames count does not match exonCount "
                                     "at line \"%s\" in RefSeq file %s\n",
                                     shown.c_str(), path.c_str()),
                       stderr);
            return false;
        }
        // Cuts the extra 0 of a trailing comma: "100,300," with a count of 2 parses to three
        // values and keeps two. findTranscripts relies on these lengths when it indexes by
        // exon_count.
        t->exon_starts.resize(count);
        t->exon_ends.resize(count);
        t->exon_frames.resize(count);

        // Keep only transcripts with a known coding region.
        if (start_stat <= 1 || end_stat <= 1 || t->cds_start == t->cds_end)
            continue;

        // Reached only by kept transcripts, so a gene without any gets no entry. Indexes run from
        // 0 in order of first appearance and match positions in genes_by_index_.
        auto [git, new_gene] = genes_.try_emplace(cols[12]);
        Gene& gene = git->second;
        if (new_gene) {
            gene.name = git->first;
            gene.index = static_cast<int32_t>(genes_by_index_.size());
            genes_by_index_.push_back(&gene);
        }
        auto cit = contigs_.try_emplace(cols[2]).first;
        t->contig = cit->first.c_str();
        t->gene = &gene;
        // The raw pointers are stored before ownership moves to owned_; moving the unique_ptr
        // leaves the object at its address.
        gene.transcripts.push_back(t.get());
        cit->second.push_back(t.get());
        exon_count_ += t->exon_count;
        ++transcript_count_;
        owned_.push_back(std::move(t));
    }
    return true;
}

bool RefSeqTable::findTranscripts(const char* contig, int32_t start, int32_t end,
                                  std::vector<const Transcript*>& out) const
{
    out.clear();
    auto it = contigs_.find(contig);
    if (it == contigs_.end())
        return false;
    for (const Transcript* t : it->second) {
        // Both ranges are half-open, so a transcript ending at 500 does not overlap a query
        // starting at 500.
        if (!(t->tx_start < end && start < t->tx_end))
            continue;
        // A query inside an intron finds nothing: with exons 100-200 and 400-500, [250, 300)
        // overlaps the transcript but no exon. The break lists a transcript once however many
        // exons match.
        for (int32_t i = 0; i < t->exon_count; ++i) {
            if (t->exon_starts[i] < end && start < t->exon_ends[i]) {
                out.push_back(t);
                break;
            }
        }
    }
    return !out.empty();
}

bool RefSeqTable::query(const char* contig, int32_t start, int32_t end,
                        std::vector<const Gene*>& out, bool perTranscript) const
{
    out.clear();
    std::vector<const Transcript*> found;
    // The result can be ignored, since an unknown contig leaves found empty.
    findTranscripts(contig, start, end, found);
    for (const Transcript* t : found) {
        bool seen = false;
        if (!perTranscript)
            for (const Gene* g : out)
                seen = seen || g == t->gene;
        if (!seen)
            out.push_back(t->gene);
    }
    return !out.empty();
}
