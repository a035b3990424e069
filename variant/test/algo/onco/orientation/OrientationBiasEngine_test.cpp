// The OrientationBias engine lets the read cache drop what it has counted:
// after each window its fetch start is the window's end, so the reads a shard
// keeps alive are those of one window, not of the whole shard.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/onco/orientation/OrientationBias.h"
#include "algo/vcall/dravolin_fixture.h"

namespace {

using dravolin::CallerRun;
using dravolin::Genome;

TEST(OrientationBiasEngine, FetchStartFollowsTheWindowEnd)
{
    ScratchDir dir("orientation_engine");
    Genome genome;
    std::vector<dravolin::SamRead> reads;
    for (int i = 0; i < 40; i++)
        reads.push_back(dravolin::matchingRead(genome, "r" + std::to_string(i), "chr1", 60 * i, 100));
    CallerRun run(dir, genome, reads);
    std::vector<std::string> args = {"OrientationBias", "--tumor_sample", "S1", dir.file("prior.tsv")};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    OrientationBias algo(run.ctx, static_cast<int>(args.size()), argv.data());
    algo.init();
    std::unique_ptr<Algo::Engine> e(algo.createEngine(run.ctx));

    run.cache->setContig("chr1");
    run.cache->setOwnedRange(0, 3000);
    run.ctx.current_contig = &run.contigs[0];
    run.ctx.shard = Shard();
    run.ctx.shard.contig = run.contigs[0].name;
    run.ctx.shard.start = run.ctx.shard_start = 0;
    run.ctx.shard.end = run.ctx.shard_end = 3000;
    e->init();
    for (uint32_t start = 0; start < 3000; start += 1000) {
        run.cache->fill(e->fetchStart(), start + 1000);
        e->exec(start, start + 1000);
        EXPECT_EQ(e->fetchStart(), start + 1000) << "window " << start;
    }
    delete e->finish();
}

} // namespace
