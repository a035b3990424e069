#ifndef VARIANT_TEST_ALGO_VCALL_DRAVOLIN_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_DRAVOLIN_FIXTURE_H

// Dravolin outside the driver: a random two-contig reference, reads written
// as SAM text and sorted into a BAM by samtools, a run context with an
// optional task pool, and a walk of one shard the way the driver's walker
// does it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "algo/vcall/Dravolin.h"
#include "base/coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/Region.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace dravolin {

// chr1 3000 and chr2 1000 random bases, fixed seed.
struct Genome {
    Genome()
    {
        std::mt19937 rng(17);
        for (auto& [name, length] : contigs) {
            std::string s;
            for (int i = 0; i < length; i++)
                s += "ACGT"[rng() % 4];
            seqs.push_back(s);
        }
    }
    const std::string& seq(const std::string& contig) const { return contig == "chr1" ? seqs[0] : seqs[1]; }
    std::vector<std::pair<std::string, int>> contigs = {{"chr1", 3000}, {"chr2", 1000}};
    std::vector<std::string> seqs;
};

// Another base than b.
inline char otherBase(char b)
{
    return b == 'A' ? 'C' : 'A';
}

// One SAM record; pos and matePos are 0-based.
struct SamRead {
    std::string name;
    int flag = 0;
    std::string contig = "chr1";
    uint32_t pos = 0;
    int mapq = 60;
    std::string cigar;
    std::string seq;
    std::string qual;
    int64_t matePos = -1;
    int64_t tlen = 0;
    std::string rg = "g1";
    std::string mateContig = "="; // with matePos
};

// A read that matches the reference over [pos, pos + length), Q30.
inline SamRead matchingRead(const Genome& g, const std::string& name, const std::string& contig, uint32_t pos,
                            uint32_t length)
{
    SamRead r;
    r.name = name;
    r.contig = contig;
    r.pos = pos;
    r.cigar = std::to_string(length) + "M";
    r.seq = g.seq(contig).substr(pos, length);
    r.qual = std::string(length, '?');
    return r;
}

// Reads of 100 bases starting every 10 over [from, to), each carrying the
// other base at every position of snps.
inline std::vector<SamRead> tiledReads(const Genome& g, const std::string& contig, uint32_t from, uint32_t to,
                                       const std::vector<uint32_t>& snps)
{
    std::vector<SamRead> reads;
    for (uint32_t p = from; p + 100 <= to; p += 10) {
        SamRead r = matchingRead(g, contig + "_" + std::to_string(p), contig, p, 100);
        for (uint32_t s : snps)
            if (s >= p && s < p + 100)
                r.seq[s - p] = otherBase(r.seq[s - p]);
        reads.push_back(r);
    }
    return reads;
}

// A reference, a BAM of reads and a run context over them.
class CallerRun {
public:
    CallerRun(const ScratchDir& dir, const Genome& g, const std::vector<SamRead>& reads, int threads = 0,
              const std::string& readGroups = "@RG\tID:g1\tSM:S1\n@RG\tID:g2\tSM:S2\n")
        : dir_(dir)
    {
        std::string fasta, sam = "@HD\tVN:1.6\tSO:unsorted\n";
        for (size_t i = 0; i < g.contigs.size(); i++) {
            fasta += ">" + g.contigs[i].first + "\n" + g.seqs[i] + "\n";
            sam += "@SQ\tSN:" + g.contigs[i].first + "\tLN:" + std::to_string(g.contigs[i].second) + "\n";
        }
        sam += readGroups;
        for (const SamRead& r : reads) {
            const std::string mate = r.matePos < 0 ? "*\t0" : r.mateContig + "\t" + std::to_string(r.matePos + 1);
            sam += r.name + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" + std::to_string(r.pos + 1) +
                   "\t" + std::to_string(r.mapq) + "\t" + r.cigar + "\t" + mate + "\t" + std::to_string(r.tlen) +
                   "\t" + r.seq + "\t" + r.qual + "\tRG:Z:" + r.rg + "\n";
        }
        refPath = dir.file("ref.fa");
        bamPath = dir.file("reads.bam");
        spit(refPath, fasta);
        spit(dir.file("reads.sam"), sam);
        EXPECT_EQ(shell("samtools faidx " + testutil::quoted(refPath) + " && samtools sort -o " +
                        testutil::quoted(bamPath) + " " + testutil::quoted(dir.file("reads.sam")) +
                        " 2>/dev/null && samtools index " + testutil::quoted(bamPath)),
                  0);
        fa = FAHandle::open(refPath.c_str());
        std::map<std::string, int> names;
        fa->getContigs(contigs, names);
        bam.reset(BAMHandle::create(bamPath.c_str(), nullptr, true));
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
        for (const Contig& c : contigs)
            regions.push_back(Region{c.name, 0, static_cast<uint32_t>(c.length)});
        ctx.reference = fa.get();
        ctx.reads = cache.get();
        ctx.regions = &regions;
        ctx.cmdline = "driver";
        ctx.tmpdir = dir.path();
        if (threads > 0) {
            for (int i = 0; i < threads; i++)
                pool.addThread();
            ctx.pool = &pool;
        }
    }
    ~CallerRun() { pool.shutdown(); }

    // Dravolin with these arguments (the output in the scratch directory
    // is added), initialised.
    std::unique_ptr<Dravolin> algo(std::vector<std::string> args, const std::string& output = "out.vcf")
    {
        args.insert(args.begin(), "Dravolin");
        args.push_back(dir_.file(output));
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        auto a = std::make_unique<Dravolin>(ctx, static_cast<int>(args.size()), argv.data());
        a->init();
        return a;
    }

    // One shard [start, end) of region number group walked in windows of
    // step, as the driver's walker does it; the engine's result.
    std::unique_ptr<Haplotyper::Result> walk(Algo::Engine& e, const char* contig, uint32_t start, uint32_t end,
                                             int group, uint32_t step,
                                             const std::function<void()>& afterInit = nullptr)
    {
        return std::unique_ptr<Haplotyper::Result>(
            dynamic_cast<Haplotyper::Result*>(walkShard(e, contig, start, end, group, step, afterInit)));
    }

    // The same for any engine; the caller owns the result. afterWindow sees
    // each window's start once the engine has run it.
    Algo::Result* walkShard(Algo::Engine& e, const char* contig, uint32_t start, uint32_t end, int group,
                            uint32_t step, const std::function<void()>& afterInit = nullptr,
                            const std::function<void(uint32_t)>& afterWindow = nullptr)
    {
        cache->setContig(contig);
        cache->setOwnedRange(start, end);
        for (const Contig& c : contigs)
            if (std::string(c.name) == contig)
                ctx.current_contig = &c;
        ctx.shard = Shard();
        ctx.shard.contig = ctx.current_contig->name;
        ctx.shard.start = ctx.shard_start = start;
        ctx.shard.end = ctx.shard_end = end;
        ctx.shard.group = group;
        ctx.shard.number = ctx.shard_number = shardNumber++;
        e.init();
        if (afterInit)
            afterInit();
        uint32_t fetchStart = e.fetchStart();
        const uint32_t fetchEnd = std::min<uint32_t>(e.fetchEnd(), static_cast<uint32_t>(ctx.current_contig->length));
        for (uint32_t w = start; w < end; w += step) {
            const uint32_t we = std::min(w + step, end);
            cache->fill(fetchStart, std::max(fetchEnd, end) - end + we);
            stage = "exec";
            e.exec(w, we);
            if (afterWindow)
                afterWindow(w);
            fetchStart = std::min(we, e.fetchStart());
        }
        stage = "finish";
        return e.finish();
    }

    const ScratchDir& dir_;
    std::string refPath;
    std::string bamPath;
    thread_coop pool;
    std::unique_ptr<FAHandle> fa;
    std::vector<Contig> contigs;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    std::vector<Region> regions;
    AlgoContext ctx;
    int shardNumber = 0;
    std::string stage; // the engine step walk is in
};

} // namespace dravolin

#endif
