// The ContaminationModel engine lets the read cache drop what lies behind each
// window, also in windows without a population site: the cache frees reads
// only when asked for reads, so an engine that skips the request keeps every
// read of the contig loaded.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/contamination/ContaminationModel.h"
#include "algo/vcall/dravolin_fixture.h"

namespace {

using dravolin::CallerRun;
using dravolin::Genome;

// pop.vcf.gz with one SNP record per position given (AF inside the default band).
std::string populationVcf(const ScratchDir& dir, const Genome& g, const std::vector<int>& positions)
{
    std::string vcf = "##fileformat=VCFv4.2\n##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n";
    vcf += "##contig=<ID=chr1,length=" + std::to_string(g.contigs[0].second) + ">\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int p : positions) {
        const char ref = g.seqs[0][static_cast<size_t>(p)];
        vcf += "chr1\t" + std::to_string(p + 1) + "\t.\t" + ref + "\t" + dravolin::otherBase(ref) + "\t.\t.\tAF=0.1\n";
    }
    spit(dir.file("pop.vcf"), vcf);
    EXPECT_EQ(shell("bgzip -f " + testutil::quoted(dir.file("pop.vcf")) + " && tabix -f -p vcf " +
                    testutil::quoted(dir.file("pop.vcf.gz"))),
              0);
    return dir.file("pop.vcf.gz");
}

TEST(ContaminationModelEngine, CacheKeepsAboutOneWindowWithOrWithoutSites)
{
    struct Case {
        const char* name;
        std::vector<int> sites;
    };
    const Case cases[] = {
        {"no site at all", {}},
        {"a site in the first window only", {500}},
        {"a site in every window", {500, 1500, 2500, 3500, 4500, 5500, 6500, 7500, 8500, 9500, 10500, 11500}},
    };
    Genome genome;
    genome.contigs = {{"chr1", 12000}};
    genome.seqs.assign(1, std::string());
    std::mt19937 rng(5);
    for (int i = 0; i < 12000; ++i)
        genome.seqs[0] += "ACGT"[rng() % 4];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("contamination_engine");
        std::vector<dravolin::SamRead> reads;
        for (int p = 0; p + 100 <= 12000; p += 20)
            reads.push_back(dravolin::matchingRead(genome, "r" + std::to_string(p), "chr1", p, 100));
        CallerRun run(dir, genome, reads);
        std::vector<std::string> args = {"ContaminationModel", "-v", populationVcf(dir, genome, c.sites),
                                         "--tumor_sample", "S1", dir.file("c.tsv")};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ContaminationModel algo(run.ctx, static_cast<int>(args.size()), argv.data());
        algo.init();
        std::unique_ptr<Algo::Engine> e(algo.createEngine(run.ctx));

        // 50 reads start in a window, 5 more reach into it from the left.
        delete run.walkShard(*e, "chr1", 0, 12000, 0, 1000, nullptr, [&](uint32_t start) {
            EXPECT_LE(run.cache->size(), 60u) << "window " << start;
        });
    }
}

} // namespace
