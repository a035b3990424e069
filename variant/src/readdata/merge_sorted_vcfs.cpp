/*
 * Merges sorted VCF runs into one output with its index. Each range of each file becomes an input
 * handle; the handles are split into groups, and each group is merged by an asynchronous stream. A
 * priority queue over the streams' cursors then picks the next line, which is written and indexed
 * contig by contig. The overloads that take an output path or a list of files end up in the one
 * that takes a writer, which also closes that writer.
 */
#include "readdata/merge_sorted_vcfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>

#include "base/Exception.h"
#include "base/clamped_end.h"
#include "base/coop.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/VcfRecordStream.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"

namespace {

// The setting is read on the first call and kept for the rest of the process.
bool skipWrite()
{
    static const bool skip = envKnob(EnvKnob::VcfMergeSkipWrite) != nullptr;
    return skip;
}

// Finishes the writer's current contig and registers it.
void endContig(VCFWriter& w)
{
    VCFWriter::Result r;
    GenomeIndex::ContigIndex* ci = w.flush(r);
    r.ci = nullptr;
    if (ci)
        w.index()->addContigIndex(ci);
}

} // namespace

// Lines that were left out give a warning as long as others were kept, and an exception when none
// were. An input without any lines passes silently.
void reportSkipped(const std::string& name, const std::string& output, uint64_t kept, uint64_t skipped)
{
    if (skipped == 0)
        return;
    if (kept == 0)
        throw RuntimeError(ERRMSG_FORMAT(
            "%s: None of the %llu lines for %s lie on a contig of the contig list\n", name.c_str(),
            static_cast<unsigned long long>(skipped), output.c_str()));
    fprintf(stderr, "Warning: %s: %llu lines on contigs outside the contig list were left out of %s\n",
            name.c_str(), static_cast<unsigned long long>(skipped), output.c_str());
}

void readHeaderFile(const std::string& path, VCFHeader& header)
{
    std::unique_ptr<IOHandle> in(openIOHandleGz(path.c_str(), "r"));
    if (!in)
        throw RuntimeError(ERRMSG_FORMAT("Failed to open file %s: %s", path.c_str(), strerror(errno)));
    // The stream's error state is checked afterwards, so a read failure is reported instead of
    // leaving a header that is cut short.
    header.read(in.get());
    if (in->error())
        throw RuntimeError(ERRMSG_FORMAT("Failed to read file %s: %s", path.c_str(), in->strerror()));
    // Read only, and its errors checked above.
    (void)in->close();
}

void merge_sorted_vcfs(const std::string& name, const std::vector<Contig>& contigs, const VcfRunMap& runs,
                       const std::string& output, VCFHeader* header, int threads, thread_coop* pool)
{
    VCFWriter w(name);
    w.open(output);
    merge_sorted_vcfs(name, contigs, runs, w, header, threads, pool);
}

void merge_sorted_vcfs(const std::string& name, const std::vector<Contig>& contigs, const VcfRunMap& runs,
                       VCFWriter& w, VCFHeader* header, int threads, thread_coop* pool)
{
    const std::string output = w.path();
    // Clone sources, one per file; the clones read the runs.
    std::vector<std::unique_ptr<VcfHandle>> files;
    // One handle per range. The guard below deletes those not yet passed to a stream when an
    // exception leaves the function.
    std::vector<VcfHandle*> inputs;
    struct Inputs {
        std::vector<VcfHandle*>& v;
        ~Inputs()
        {
            for (VcfHandle* h : v)
                delete h;
        }
    } inputsGuard{inputs};
    for (const auto& f : runs) {
        files.emplace_back(new VcfHandle(name, &contigs, f.first));
        for (const auto& r : f.second) {
            inputs.push_back(files.back()->clone());
            inputs.back()->setRange(r.first, r.second);
        }
    }

    // Blocks handed to a pool without workers would never be written.
    if (pool && pool->numThreads() > 0)
        w.setThreadPool(pool);
    w.index()->setContigs(contigs);
    if (header) {
        w.writeHeader(*header);
    } else if (!runs.empty()) {
        // Without a header from the caller, the one of the first file in runs is used; with no
        // runs at all, none is written.
        VCFHeader h;
        readHeaderFile(runs.begin()->first, h);
        w.writeHeader(h);
    }

    // Groups of consecutive inputs, one producer thread each.
    std::vector<std::unique_ptr<VcfRecordStream>> streams;
    std::vector<std::unique_ptr<VcfRecordStream::FetchState>> cursors;
    const size_t k = inputs.size();
    // k - 1 below would wrap around for an unsigned zero.
    if (k > 0) {
        size_t g = std::max(1, threads / 2);
        // Rounds k / g up. Ten inputs and 8 threads give g = 4 and s = 9 / 4 + 1 = 3, so groups of
        // 3, 3, 3 and 1; with one thread g is 1 and all inputs share a group.
        size_t s = (k - 1) / g + 1;
        for (size_t i = 0; i * s < k; i++) {
            std::vector<VcfHandle*> group(inputs.begin() + i * s, inputs.begin() + std::min(k, (i + 1) * s));
            // The stream owns its handles from here on.
            for (size_t j = i * s; j < std::min(k, (i + 1) * s); j++)
                inputs[j] = nullptr;
            streams.emplace_back(new AsyncAggregateVcfRecordStream(group));
            cursors.emplace_back(new VcfRecordStream::FetchState(streams.back().get()));
            // Loads the first record, which the queue needs for comparing cursors.
            cursors.back()->advance();
        }
    }
    const bool skip = skipWrite();

    std::priority_queue<VcfRecordStream::iterator, std::vector<VcfRecordStream::iterator>,
                        decltype(&vcf_record_stream_iterator_cmp)>
        queue(&vcf_record_stream_iterator_cmp);
    // Cursors without a first record stay out, as the loop reads the holder of each queued one.
    for (auto& c : cursors)
        if (c->holder && c->stream)
            queue.push(c.get());
    int32_t contig = -1;
    uint64_t merged = 0;
    IOHandle* out = w.out();
    while (!queue.empty()) {
        VcfRecordStream::iterator top = queue.top();
        const VcfLine& line = *top->holder;
        // A contig is finished when the first line of another one arrives, so the queue must
        // deliver each contig's lines in one stretch.
        if (line.contig != contig) {
            if (contig >= 0)
                endContig(w);
            contig = line.contig;
            w.beginContig(contigs[contig].name);
        }
        if (!skip) {
            if (out->write(line.text, line.len) != line.len)
                throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                 output.c_str(), out->strerror()));
            // POS counts from 1, the index from 0: POS 101 with a REF length of 3 is passed on as
            // begin 100 and length 3. A negative length counts as 0.
            uint32_t begin = static_cast<uint32_t>(line.pos - 1);
            w.indexRecord(begin, clampedEnd(begin, static_cast<uint64_t>(std::max(line.reflen, 0))));
        }
        merged++;
        // The cursor leaves the queue before it advances, because a changed record inside the heap
        // would break its order. line refers to the cursor's record and must not be used after
        // this.
        queue.pop();
        if (top->advance())
            queue.push(top);
    }
    // Cursors go before the streams they point to.
    cursors.clear();
    streams.clear();
    if (contig >= 0)
        endContig(w);
    // Closed before the skipped lines are reported, so the output is complete even if
    // reportSkipped throws.
    w.close();
    uint64_t skipped = 0;
    for (const auto& f : files)
        skipped += *f->skipped;
    reportSkipped(name, output, merged, skipped);
}

void merge_sorted_vcfs(const std::string& name, const std::vector<Contig>& contigs,
                       const std::vector<std::string>& paths, const std::string& output,
                       VCFHeader* header, int threads, thread_coop* pool)
{
    // Each path gets one run with the range 0 to -1; a path listed twice gets two runs and is read
    // by two inputs.
    VcfRunMap runs;
    for (const std::string& p : paths)
        runs[p].emplace_back(0, -1);
    merge_sorted_vcfs(name, contigs, runs, output, header, threads, pool);
}
