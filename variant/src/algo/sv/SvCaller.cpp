// Stage 2: the candidates called into the output VCF.
#include "algo/sv/SvCaller.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <limits>
#include <utility>

#include "algo/input_samples.h"
#include "algo/sv/SvContigs.h"
#include "algo/sv/SvFileOutput.h"
#include "algo/sv/SvStageFiles.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/HeaderSpec.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFWriter.h"
#include "readdata/bam_record.h"

namespace {

// A rough measure of a shard's work, so that the heaviest start first: a
// region's clips are aligned to sequences as long as its span or its
// insertion, at a cost that grows with the square of that length.
double shardWork(const SvClusterShard& shard)
{
    double work = 0;
    for (const SvCallCluster& cluster : shard) {
        uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
        int64_t inserted = 0;
        for (const SVCalledCandidate* c : cluster) {
            lo = std::min({lo, c->pos1Min, c->pos2Min});
            hi = std::max({hi, c->pos1Max, c->pos2Max});
            inserted = std::max<int64_t>(inserted, c->dist_off);
        }
        const double length = (hi >= lo ? double(hi - lo) : 0.0) + double(inserted) + 200.0;
        work += length * length;
    }
    return work;
}

} // namespace

void SvCaller::sortRecords(std::deque<SVCalledCandidate>& records) const
{
    // Stable: records equal in every key keep the order they were made in,
    // whichever mode made them. The index needs the written positions in
    // order, and a breakend record is written one base before its end.
    std::vector<std::pair<uint32_t, SVCalledCandidate*>> keyed;
    keyed.reserve(records.size());
    for (SVCalledCandidate& r : records)
        keyed.emplace_back(recordStart(r), &r);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second->end1.tid != b.second->end1.tid)
            return a.second->end1.tid < b.second->end1.tid;
        if (a.first != b.first)
            return a.first < b.first;
        return calledBefore(*a.second, *b.second);
    });
    std::deque<SVCalledCandidate> sorted;
    for (auto& k : keyed)
        sorted.push_back(std::move(*k.second));
    records.swap(sorted);
}

std::string callStatusText(uint32_t status)
{
    std::string s;
    if (status & SV_STATUS_M)
        s += 'M';
    if (status & SV_STATUS_L)
        s += 'L';
    if (status & SV_STATUS_R)
        s += 'R';
    s += status & SV_STATUS_1 ? '1' : status & SV_STATUS_2 ? '2' : '0';
    return s;
}

SvCaller::SvCaller(const LongReadSV::Param& param, const std::vector<Contig>& contigs,
                   const std::map<std::string, int>& contigIndex, std::deque<SVCalledCandidate>& candidates,
                   VCFHeader& header, const std::string& output)
    : param(param), header(header), contigs(contigs), contigIndex(contigIndex), candidates(candidates),
      output(output)
{
}

void SvCaller::call()
{
    VCFWriter writer("SvCaller");
    writer.open(output);
    writer.index()->setContigs(contigs);
    completeHeader();
    writer.writeHeader(header);

    std::fputs("Cluster candidates ...\n", stderr);
    std::deque<SvCallCluster> clusters;
    clusterCandidates(clusters);
    std::deque<SvClusterShard> shards;
    makeShards(clusters, shards);
    std::fprintf(stderr, "Total %d Clusters shards\n", static_cast<int>(shards.size()));
    if (param.debug != 0) {
        for (size_t s = 0; s < shards.size(); ++s) {
            std::fprintf(stderr, "Candiates shard %d contains %d clusters :\n", static_cast<int>(s),
                         static_cast<int>(shards[s].size()));
            for (size_t c = 0; c < shards[s].size(); ++c) {
                std::fprintf(stderr, "Candiates cluster %d-%d contains %d candidates :\n", static_cast<int>(s),
                             static_cast<int>(c), static_cast<int>(shards[s][c].size()));
                for (const SVCalledCandidate* cand : shards[s][c]) {
                    printCandidate(*cand, stderr, contigs);
                    std::fputc('\n', stderr);
                }
            }
        }
    }

    std::fputs("Calling candidates ...\n", stderr);
    // A pool without workers would never run the tasks: one thread then.
    if (!pool || pool->numThreads() < 2)
        callSequential(writer, shards);
    else
        callParallel(writer, shards);
    writer.close();
}

void SvCaller::callParallel(VCFWriter& writer, const std::deque<SvClusterShard>& shards)
{
    std::vector<std::deque<SVCalledCandidate>> results(shards.size());
    shardBamRecords_.assign(shards.size(), {});
    // Records of shards that never reach the writer (a failed run) are freed.
    struct Release {
        std::vector<std::vector<bam1_t*>>& records;
        ~Release()
        {
            for (std::vector<bam1_t*>& v : records)
                for (bam1_t* b : v)
                    bam1_destroy(b);
            records.clear();
        }
    } release{shardBamRecords_};
    // Each shard fills its own slots, so the order the tasks start in
    // changes nothing but how well the threads are used to the end.
    std::vector<double> work(shards.size());
    std::vector<size_t> order(shards.size());
    for (size_t i = 0; i < shards.size(); ++i) {
        work[i] = shardWork(shards[i]);
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
    std::vector<std::future<void>> futures;
    futures.reserve(shards.size());
    for (size_t i : order)
        futures.push_back(pool->submit([this, i, &shards, &results] {
            callShard(static_cast<int>(i), shards[i], results[i]);
        }));
    // Every task is waited for before the first failure is rethrown: none
    // may still run once the shards go.
    pool->wait(futures);
    for (std::vector<bam1_t*>& records : shardBamRecords_)
        pushHapBamRecords(records);
    std::deque<SVCalledCandidate> all;
    for (std::deque<SVCalledCandidate>& r : results) {
        for (SVCalledCandidate& rec : r)
            all.push_back(std::move(rec));
        r.clear();
    }
    sortRecords(all);
    for (const SVCalledCandidate& rec : all)
        saveRecord(writer, rec);
}

void SvCaller::callSequential(VCFWriter& writer, const std::deque<SvClusterShard>& shards)
{
    // The earliest place, in record order, that shard R or a later one can
    // still write to: its candidates' smallest bound less the region
    // padding. Records before it are final.
    const uint32_t pad = static_cast<uint32_t>(std::max(param.call_cluster_pad, 0));
    using Place = std::pair<int32_t, uint32_t>;
    std::vector<Place> reach(shards.size() + 1, Place(std::numeric_limits<int32_t>::max(), 0));
    for (size_t r = shards.size(); r-- > 0;) {
        Place p = reach[r + 1];
        for (const SvCallCluster& cluster : shards[r])
            for (const SVCalledCandidate* c : cluster) {
                const uint32_t low = std::min({c->end1.pos, c->pos1Min, c->pos2Min});
                p = std::min(p, Place(c->end1.tid, low > pad ? low - pad : 0));
            }
        reach[r] = p;
    }

    Worker worker(*this);
    std::deque<SVCalledCandidate> records, shardOut;
    int called = 0, saved = 0;
    for (size_t r = 0; r < shards.size(); ++r) {
        if (r != 0 && r % 100 == 0) {
            sortRecords(records);
            while (!records.empty() && Place(records.front().end1.tid, recordStart(records.front())) < reach[r]) {
                saveRecord(writer, records.front());
                records.pop_front();
                ++saved;
            }
            std::fprintf(stderr, "Call candiate shard %d, called %d, saved %d\n", static_cast<int>(r), called, saved);
        }
        worker.callClusterShard(static_cast<int>(r), shards[r], shardOut);
        pushHapBamRecords(worker.bamRecords);
        called += static_cast<int>(shardOut.size());
        for (SVCalledCandidate& rec : shardOut)
            records.push_back(std::move(rec));
        shardOut.clear();
    }
    if (bamWriter)
        bamWriter->flush(2147483647);
    sortRecords(records);
    for (const SVCalledCandidate& rec : records)
        saveRecord(writer, rec);
}

// ---------------------------------------------------------------- stage entry

void LongReadSV::call()
{
    std::deque<SVCalledCandidate> called;
    auto keep = [&](const SvCandidate& c) {
        // Calls between two secondary sequences (alternate, unplaced,
        // decoy...) are not made.
        if (isSecondaryContig(contigs[static_cast<size_t>(c.end1.tid)].name) &&
            isSecondaryContig(contigs[static_cast<size_t>(c.end2.tid)].name))
            return;
        called.emplace_back(c);
    };
    if (param.stage == 2) {
        FILE* in = std::fopen(candidate.c_str(), "r");
        if (!in)
            throw RuntimeError(name_ + ": Failed to open candidate file " + candidate);
        const bool ok = forEachLine(in, [&](char* line, size_t len, int lineNo) {
            SvCandidate c;
            if (parseCandidateLine(contigIndex, line, len, c, lineNo))
                keep(c);
        });
        std::fclose(in);
        if (!ok)
            throw RuntimeError(name_ + ": failed to read candidate file " + candidate);
    } else {
        for (const SVCandidateWithReads& c : candidates)
            keep(c);
        candidates.clear();
    }

    std::unique_ptr<VCFCache> bndReader;
    if (!bnd_vcf.empty())
        bndReader = std::make_unique<VCFCache>(bnd_vcf, GenomeIndex::Param());
    std::unique_ptr<HapBamWriter> bamWriter;
    if (!bam_output.empty()) {
        HeaderSpec bamSpec;
        bamSpec.inputHeader = ctx_->reads->header();
        bamWriter = std::make_unique<HapBamWriter>(bamSpec.inputHeader, bamSpec, HapBamWriter::Options());
        bamWriter->open(bam_output.c_str());
    }

    SvCaller caller(param, contigs, contigIndex, called, header, output);
    caller.pool = ctx_->pool;
    caller.reference = ctx_->reference;
    caller.reads = ctx_->reads;
    caller.bndVcf = bndReader.get();
    caller.bamWriter = bamWriter.get();
    caller.samples = inputSampleNames(*ctx_);
    caller.call();

    if (param.stage == 2 || param.debug != 0) {
        const std::string path = candidate + ".call";
        std::unique_ptr<SvFileOutput> out;
        try {
            out = std::make_unique<SvFileOutput>(path, name_, "candidate call file");
        } catch (const Exception& e) {
            throw RuntimeError(name_ + ": Failed to open candidate call file " + path + " (" + e.what() + ")");
        }
        for (const SVCalledCandidate& c : called) {
            printCandidate(c, out->file(), contigs);
            std::fprintf(out->file(), "\t%s\n", callStatusText(c.status).c_str());
        }
        out->commit();
    }
    bndReader.reset();
    if (bamWriter) {
        // Records still buffered from the pool's tasks go out before the end.
        bamWriter->flush(2147483647);
        bamWriter->close();
    }
}
