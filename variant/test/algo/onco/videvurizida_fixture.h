#ifndef VARIANT_TEST_ALGO_ONCO_VIDEVURIZIDA_FIXTURE_H
#define VARIANT_TEST_ALGO_ONCO_VIDEVURIZIDA_FIXTURE_H

// VIdevurizida's engine outside the driver: the algo over a CallerRun, an
// engine set up on one shard, and reads around one locus.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/dravolin_fixture.h"

namespace videvurizida {

using dravolin::CallerRun;
using dravolin::Genome;
using dravolin::SamRead;

// The locus the cases look at.
constexpr uint32_t P = 500;

// The algo over run with these arguments (the output is added), initialised.
inline std::unique_ptr<VIdevurizida> makeAlgo(const ScratchDir& dir, CallerRun& run, std::vector<std::string> args)
{
    args.insert(args.begin(), "VIdevurizida");
    args.push_back(dir.file("out.vcf"));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto a = std::make_unique<VIdevurizida>(run.ctx, static_cast<int>(args.size()), argv.data());
    a->init();
    return a;
}

// The engine's shard [start, end) of chr1 (region number group) set up with
// its reads loaded, as the walker would before the first window.
inline void prepare(CallerRun& run, Algo::Engine& e, uint32_t start, uint32_t end, int group = 0)
{
    run.cache->setContig("chr1");
    run.cache->setOwnedRange(start, end);
    run.ctx.current_contig = &run.contigs[0];
    run.ctx.shard = Shard();
    run.ctx.shard.contig = run.contigs[0].name;
    run.ctx.shard.start = run.ctx.shard_start = start;
    run.ctx.shard.end = run.ctx.shard_end = end;
    run.ctx.shard.group = group;
    run.ctx.shard.number = run.ctx.shard_number = run.shardNumber++;
    e.init();
    run.cache->fill(e.fetchStart(), e.fetchEnd());
}

// A read of group rg matching the reference over [P - 30, P + 30), Q30.
inline SamRead around(const Genome& g, const std::string& name, const std::string& rg)
{
    SamRead r = dravolin::matchingRead(g, name, "chr1", P - 30, 60);
    r.rg = rg;
    return r;
}

// The same carrying another base at P with quality q.
inline SamRead carrying(const Genome& g, const std::string& name, const std::string& rg, int q = 30)
{
    SamRead r = around(g, name, rg);
    r.seq[30] = dravolin::otherBase(r.seq[30]);
    r.qual[30] = static_cast<char>(q + 33);
    return r;
}

// n reads of group rg, the first alt of them carrying another base at P.
inline std::vector<SamRead> pileup(const Genome& g, const std::string& rg, int n, int alt)
{
    std::vector<SamRead> v;
    for (int i = 0; i < n; i++)
        v.push_back(i < alt ? carrying(g, rg + "_alt" + std::to_string(i), rg)
                            : around(g, rg + "_ref" + std::to_string(i), rg));
    return v;
}

// A bgzipped, tabix-indexed VCF name in dir (".gz" added) of the given
// data lines over chr1 and chr2.
inline std::string indexedVcf(const ScratchDir& dir, const std::string& name, const std::string& lines)
{
    const std::string path = dir.file(name);
    spit(path, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
               "##FILTER=<ID=LowQual,Description=\"x\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                   lines);
    EXPECT_EQ(shell("bgzip -f " + testutil::quoted(path) + " && tabix -p vcf " + testutil::quoted(path + ".gz")), 0);
    return path + ".gz";
}

inline std::vector<SamRead> join(std::vector<SamRead> a, const std::vector<SamRead>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kPair = {"--tumor_sample", "S1", "--normal_sample", "S2"};

inline std::vector<std::string> withPair(std::vector<std::string> args)
{
    args.insert(args.begin(), kPair.begin(), kPair.end());
    return args;
}

} // namespace videvurizida

#endif
