/*
 * Reorders lines through temporary files and writes them as one indexed output. addFile() and
 * addLines() pass lines to addLine(), which appends each kept line to the newest chunk file of its
 * contig's bucket. finish() closes those files, runs sortBucket() per bucket, on the pool if it
 * has workers, and calls appendBucket() in bucket order on the calling thread. Buckets cover
 * rising contig ranges, so appending needs no further merge. tmpdir must be set before the first
 * line is added, the header and pool before finish().
 */
#include "readdata/VcfSorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/Exception.h"
#include "base/coop.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "base/tempfile.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/VcfHandle.h"
#include "readdata/merge_sorted_vcfs.h"
#include "readdata/vcf_copy_index.h"

namespace {

// Text arenas of VCF_MAX_LEN bytes for the lines of one chunk file.
class Arenas {
public:
    ~Arenas()
    {
        for (char* a : list_)
            free(a);
    }
    // Cuts n bytes from the newest block and starts another block when they do not fit, leaving
    // the old tail unused. n must not exceed vcfMaxLen(), which sortBucket() ensures by refusing
    // longer lines. Blocks do not move, so the pointers hold until the Arenas object goes.
    char* take(size_t n)
    {
        const size_t size = static_cast<size_t>(vcfMaxLen());
        if (list_.empty() || used_ + n > size) {
            char* a = static_cast<char*>(malloc(size));
            if (!a)
                throw std::bad_alloc();
            list_.push_back(a);
            used_ = 0;
        }
        char* p = list_.back() + used_;
        used_ += n;
        return p;
    }

private:
    std::vector<char*> list_;
    size_t used_ = 0;
};

} // namespace

VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output,
                     int linesPerChunk, int buckets)
    : name_(name), contigs_(contigs), output_(output), linesPerChunk_(linesPerChunk)
{
    // At least one bucket, so that the division below has no zero divisor.
    const int n = std::max(1, buckets);
    const int c = static_cast<int>(contigs->size());
    // With 10 contigs and 4 buckets, q and r are both 2: contigs 0-2 go to bucket 0, 3-5 to bucket
    // 1, 6-7 to bucket 2 and 8-9 to bucket 3. With fewer contigs than buckets q is 0 and r equals
    // c, so the division by q is not reached.
    const int q = c / n, r = c % n;
    buckets_.resize(n);
    bucketOfContig_.resize(c);
    // The first r buckets take q + 1 consecutive contigs, the others q.
    for (int i = 0; i < c; i++)
        bucketOfContig_[i] = i < r * (q + 1) ? i / (q + 1) : r + (i - r * (q + 1)) / q;
    // A contig name listed twice keeps its later index.
    for (int i = 0; i < c; i++)
        contigMap_[(*contigs)[i].name] = i;
}

VcfSorter::~VcfSorter()
{
    removeChunkFiles();
}

void VcfSorter::setHeader(const VCFHeader& header)
{
    header_.reset(new VCFHeader(header));
}

// Expects at least one byte and a terminating NUL, as getline() gives. Header and blank lines are
// dropped uncounted, lines without a known contig are counted in skipped_, and the rest are
// written to a chunk file or end in an exception.
void VcfSorter::addLine(const char* line, size_t n)
{
    if (line[0] == '#' || (n == 1 && line[0] == '\n'))
        return;
    const char* tab = static_cast<const char*>(memchr(line, '\t', n));
    auto it = tab ? contigMap_.find(std::string_view(line, tab - line)) : contigMap_.end();
    if (it == contigMap_.end()) {
        skipped_++;
        return;
    }
    if (vcfLinePos(tab + 1) < 0) {
        std::string pos(tab + 1, strcspn(tab + 1, "\t\n"));
        throw RuntimeError(ERRMSG_FORMAT("%s: Position %s on contig %s is negative or too large\n",
                                         name_.c_str(), pos.c_str(), it->first.c_str()));
    }
    // Longer lines could not be read back whole when the bucket is sorted.
    const bool newline = line[n - 1] == '\n';
    // The sum counts the NUL and a newline still to be added: with a limit of 100, a line may have
    // 98 bytes including its newline, or 97 without one. sortBucket() applies the same bound when
    // it reads the line back.
    if (n + (newline ? 1 : 2) >= static_cast<size_t>(vcfMaxLen()))
        throw RuntimeError(ERRMSG_FORMAT("%s: A line of %zu bytes is longer than VCF_MAX_LEN allows (%d)\n",
                                         name_.c_str(), n, vcfMaxLen()));
    const int b = bucketOfContig_[it->second];
    std::vector<ChunkFile>& files = buckets_[b];
    if (files.empty())
        files.emplace_back();
    // A full chunk file is closed before the next one starts, so a bucket has at most one file
    // open.
    if (files.back().lines >= linesPerChunk_) {
        ChunkFile& last = files.back();
        if (last.fp) {
            int rc = fclose(last.fp);
            // Cleared before the result is checked, because fclose() ends the stream even when it
            // fails and removeChunkFiles() would close it again.
            last.fp = nullptr;
            if (rc != 0)
                throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", name_.c_str(),
                                                 last.path.c_str(), strerror(errno)));
        }
        files.emplace_back();
    }
    ChunkFile& cf = files.back();
    if (!cf.fp) {
        if (cf.path.empty()) {
            char stem[4096];
            // For output out.vcf, the second chunk file of bucket 3 gets the stem out.vcf_tmp_3_1.
            snprintf(stem, sizeof stem, "%s_tmp_%d_%d", output_.c_str(), b,
                     static_cast<int>(files.size() - 1));
            cf.path = tempfile(tmpdir, stem, 0);
        }
        cf.fp = fopen(cf.path.c_str(), "w");
        if (!cf.fp)
            throw RuntimeError(ERRMSG_FORMAT("%s: Cannot not open file %s, %s", name_.c_str(), cf.path.c_str(),
                                             strerror(errno)));
    }
    // A last line without its newline still ends as a line of its own.
    if (fwrite(line, 1, n, cf.fp) != n || (!newline && fputc('\n', cf.fp) == EOF))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", name_.c_str(),
                                         cf.path.c_str(), strerror(errno)));
    cf.lines++;
    kept_++;
}

void VcfSorter::addLines(FILE* in)
{
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    try {
        // One buffer serves all lines and grows as needed. getline() returns -1 both at the end
        // and on an error, so ferror() has to tell them apart after the loop.
        while ((n = getline(&line, &cap, in)) > 0)
            addLine(line, static_cast<size_t>(n));
    } catch (...) {
        free(line);
        throw;
    }
    free(line);
    if (ferror(in))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to read input lines: %s\n", name_.c_str(), strerror(errno)));
}

void VcfSorter::addFile(const std::string& path)
{
    FILE* in = fopen(path.c_str(), "r");
    if (!in)
        throw RuntimeError(
            ERRMSG_FORMAT("%s: Cannot not open file %s, %s", name_.c_str(), path.c_str(), strerror(errno)));
    try {
        addLines(in);
    } catch (...) {
        fclose(in);
        throw;
    }
    fclose(in);
}

// Sorts each chunk file in memory, writes it back in place and merges the results into item.path.
// It may run on a pool thread: it changes just its own bucket's file list and its own item, and
// reads the shared contig map.
void VcfSorter::sortBucket(Data& item)
{
    // Set before anything else can throw, so that finish() knows which file to remove after a
    // failure.
    item.path = tempfile(tmpdir, output_ + "_tmp_" + std::to_string(item.bucket), 0);
    std::vector<std::string> runs;
    int total = 0;
    std::vector<ChunkFile>& files = buckets_[item.bucket];
    for (ChunkFile& cf : files) {
        // Lines and their text live for one chunk file, so a task holds one chunk in memory at a
        // time.
        Arenas arenas;
        std::vector<VcfLine> lines;
        FILE* in = fopen(cf.path.c_str(), "r");
        if (!in)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Cannot not open file %s, %s", name_.c_str(),
                                                cf.path.c_str(), strerror(errno)));
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n;
        bool corrupt = false;
        while ((n = getline(&buf, &cap, in)) > 0) {
            if (buf[0] == '#')
                continue;
            const char* tab = static_cast<const char*>(memchr(buf, '\t', n));
            // addLine() writes no line this long or without a tab, so meeting one means that the
            // file is damaged.
            if (n + 1 >= vcfMaxLen() || !tab) {
                corrupt = true;
                break;
            }
            auto it = contigMap_.find(std::string_view(buf, tab - buf));
            if (it == contigMap_.end())
                continue;
            char* text = arenas.take(n + 1);
            memcpy(text, buf, n + 1);
            VcfLine l;
            l.contig = it->second;
            l.pos = vcfLinePos(tab + 1);
            l.len = static_cast<int32_t>(n);
            l.reflen = 1;
            l.text = text;
            lines.push_back(l);
        }
        free(buf);
        // Read before fclose(), after which the stream may no longer be used.
        bool readError = ferror(in);
        fclose(in);
        if (corrupt || readError)
            throw RuntimeError(ERRMSG_FORMAT("%s: %s is corrupted", name_.c_str(), cf.path.c_str()));
        std::sort(lines.begin(), lines.end(), vcfLineLess);
        // Opening for writing empties the file; its lines are already in the arenas.
        FILE* out = fopen(cf.path.c_str(), "w");
        if (!out)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Cannot not open file %s, %s", name_.c_str(),
                                                cf.path.c_str(), strerror(errno)));
        for (const VcfLine& l : lines) {
            if (fwrite(l.text, 1, l.len, out) != static_cast<size_t>(l.len)) {
                // fclose() may change errno, so it is saved for the message.
                int e = errno;
                fclose(out);
                throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", name_.c_str(),
                                                 cf.path.c_str(), strerror(e)));
            }
        }
        if (fclose(out) != 0)
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", name_.c_str(),
                                             cf.path.c_str(), strerror(errno)));
        runs.push_back(cf.path);
        total += static_cast<int>(lines.size());
    }
    // A bucket without lines is not merged; its count of 0 makes appendBucket() pass over it.
    if (total > 0)
        merge_sorted_vcfs(name_, *contigs_, runs, item.path, nullptr, 0, nullptr);
    item.count = total;
    for (ChunkFile& cf : files)
        removeTempFile(cf.path);
    files.clear();
}

void VcfSorter::appendBucket(VCFWriter& writer, Data& item)
{
    if (item.count > 0) {
        // For a .gz output the writer gets a .gz made from the bucket file. That file and its .tbi
        // are temporary and are removed on success and on failure.
        if (output_.ends_with(".gz")) {
            std::string gz = item.path + ".gz";
            try {
                VcfIndexCaller caller{name_, nullptr};
                indexVcfFile(caller, item.path.c_str(), gz.c_str());
                writer.merge(gz);
            } catch (...) {
                removeTempFile(gz);
                removeTempFile(gz + ".tbi");
                throw;
            }
            removeTempFile(gz);
            removeTempFile(gz + ".tbi");
        } else {
            writer.merge(item.path);
        }
    }
    removeTempFile(item.path);
    removeTempFile(item.path + ".idx");
}

// Leaves the lists empty, so the destructor may call it again after finish() has done so.
void VcfSorter::removeChunkFiles()
{
    for (auto& files : buckets_) {
        for (ChunkFile& cf : files) {
            if (cf.fp)
                fclose(cf.fp);
            cf.fp = nullptr;
            if (!cf.path.empty())
                removeTempFile(cf.path);
        }
        files.clear();
    }
}

void VcfSorter::finish()
{
    if (skipped_ > 0 && kept_ == 0) {
        // Set before reportSkipped(), so that close() does not start finish() again should that
        // call throw.
        finished_ = true;
        removeChunkFiles();
        reportSkipped(name_, output_, kept_, skipped_);
    }
    VCFWriter w(name_);
    w.open(output_);
    w.index()->setContigs(*contigs_);
    if (header_)
        w.writeHeader(*header_);
    // Lines may still sit in the stream buffers; without this close sortBucket() would read
    // incomplete files.
    for (auto& files : buckets_) {
        for (ChunkFile& cf : files) {
            if (!cf.fp)
                continue;
            int rc = fclose(cf.fp);
            cf.fp = nullptr;
            if (rc != 0)
                throw RuntimeError(
                    ERRMSG_FORMAT("Failed to close file %s: %s\n", cf.path.c_str(), strerror(errno)));
        }
    }
    const size_t n = buckets_.size();
    // The tasks hold references to these elements, so the vector must keep its size until they
    // have ended.
    std::vector<Data> items(n);
    for (size_t b = 0; b < n; b++)
        items[b].bucket = static_cast<int>(b);
    // A pool without workers would leave the tasks queued for good.
    thread_coop* p = pool && pool->numThreads() > 0 ? pool : nullptr;
    std::vector<std::future<void>> futures;
    size_t waited = 0;
    try {
        if (p) {
            for (size_t b = 0; b < n; b++)
                futures.push_back(p->submit([this, &items, b] { sortBucket(items[b]); }));
            // Waiting in index order keeps the output in contig order, whichever task ends first.
            for (; waited < n; waited++) {
                p->serve(0);
                std::vector<std::future<void>> one;
                // Moving the future out leaves an invalid one behind, which is why the catch block
                // tests valid().
                one.push_back(std::move(futures[waited]));
                p->wait(one);
                appendBucket(w, items[waited]);
            }
        } else {
            for (size_t b = 0; b < n; b++) {
                sortBucket(items[b]);
                appendBucket(w, items[b]);
            }
        }
        w.close();
    } catch (...) {
        // The tasks use this sorter's buckets: let them end first.
        for (std::future<void>& f : futures)
            if (f.valid())
                f.wait();
        for (Data& d : items)
            if (!d.path.empty()) {
                removeTempFile(d.path);
                removeTempFile(d.path + ".idx");
            }
        finished_ = true;
        removeChunkFiles();
        throw;
    }
    finished_ = true;
    removeChunkFiles();
    reportSkipped(name_, output_, kept_, skipped_);
}

void VcfSorter::close()
{
    if (!finished_)
        finish();
    header_.reset();
}

void sort_vcf(const std::string& name, const std::vector<Contig>* contigs,
              const std::vector<std::string>& inputs, const std::string& output, const std::string& tmpdir,
              VCFHeader* header, thread_coop* pool)
{
    VcfSorter sorter(name, contigs, output, 1000000, 256);
    if (header) {
        sorter.setHeader(*header);
    } else if (!inputs.empty()) {
        VCFHeader h;
        readHeaderFile(inputs.front(), h);
        sorter.setHeader(h);
    }
    // addLine() creates chunk files under tmpdir, so it is set before the first input is read.
    sorter.tmpdir = tmpdir;
    sorter.pool = pool;
    for (const std::string& in : inputs)
        sorter.addFile(in);
    sorter.close();
}
