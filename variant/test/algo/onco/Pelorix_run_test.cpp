// The combined somatic caller's run outside the driver: its detectors, the
// engine that drives one sub-engine of each, and the small-variant
// detector's own read-filter chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/ReadFilterChain.h"
#include "algo/onco/Pelorix.h"
#include "algo/onco/VIdevurizidaNovo.h"
#include "base/Exception.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "videvurizida_fixture.h"

namespace {

using dravolin::CallerRun;
using dravolin::Genome;
using dravolin::SamRead;

// A pair over the amplicon [1000, 1260) of chr1, primers of 22 bases at
// each end, and reads of both samples elsewhere.
std::vector<SamRead> ampliconReads(const Genome& g)
{
    std::vector<SamRead> reads = dravolin::tiledReads(g, "chr1", 1400, 1800, {});
    for (size_t i = 0; i < reads.size(); i++)
        reads[i].rg = i % 2 ? "g2" : "g1";
    SamRead first = dravolin::matchingRead(g, "amp", "chr1", 1000, 100);
    first.flag = 99;
    first.matePos = 1160;
    first.tlen = 260;
    SamRead second = dravolin::matchingRead(g, "amp", "chr1", 1160, 100);
    second.flag = 147;
    second.matePos = 1000;
    second.tlen = -260;
    reads.push_back(first);
    reads.push_back(second);
    return reads;
}

class PelorixRunTest : public testing::Test {
protected:
    PelorixRunTest() : dir("pelorix_run"), run(dir, genome, ampliconReads(genome)) {}

    // Pelorix over the run, samples S1 (tumor) and S2 (normal), in sharded
    // mode so that the walk's steps can run without the SV stages.
    std::unique_ptr<Pelorix> make(std::vector<std::string> args)
    {
        run.ctx.mode = MODE_SHARDED;
        args.insert(args.begin(), {"Pelorix", "--tumor_sample", "S1", "--normal_sample", "S2"});
        args.push_back(dir.file("out.vcf.gz"));
        keep.push_back(args);
        std::vector<char*> argv;
        for (std::string& a : keep.back())
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return std::make_unique<Pelorix>(run.ctx, static_cast<int>(argv.size() - 1), argv.data());
    }

    std::vector<std::string> svFiles()
    {
        return {"--sv_data_tmp_output", dir.file("sv.data.vcf.gz"), "--sv_mate_tmp_output", dir.file("sv.mate.vcf.gz")};
    }

    ScratchDir dir;
    Genome genome;
    CallerRun run;
    std::vector<std::vector<std::string>> keep;
};

TEST_F(PelorixRunTest, EngineFetchesTheUnionOfItsDetectorsSpans)
{
    auto a = make(svFiles());
    ASSERT_TRUE(a->snvDetector && a->svDetector);
    a->init();
    std::unique_ptr<Pelorix::Engine> e(static_cast<Pelorix::Engine*>(a->createEngine(run.ctx)));
    ASSERT_TRUE(e->snv && e->sv);
    videvurizida::prepare(run, *e, 1000, 2000);
    // The collector reaches further back, the small-variant engine further on.
    EXPECT_EQ(e->sv->fetchStart(), 850u);
    EXPECT_LT(e->sv->fetchStart(), e->snv->fetchStart());
    EXPECT_GT(e->snv->fetchEnd(), e->sv->fetchEnd());
    EXPECT_EQ(e->fetchStart(), e->sv->fetchStart());
    EXPECT_EQ(e->fetchEnd(), e->snv->fetchEnd());
    // The novo engine spreads an event's activity over the positions it covers.
    EXPECT_FALSE(static_cast<VIdevurizidaNovo::Engine&>(*e->snv).activity.repeatAtCentre);

    e->exec(1000, 2000);
    EXPECT_LE(e->fetchStart(), std::min(e->snv->fetchStart(), e->sv->fetchStart()));
    std::unique_ptr<Algo::Result> r(e->finish());
    auto* parts = dynamic_cast<Pelorix::Result*>(r.get());
    ASSERT_NE(parts, nullptr);
    EXPECT_NE(parts->snv, nullptr);
    EXPECT_NE(parts->sv, nullptr);
    a->merge(&run.ctx.shard, r.release());
}

TEST_F(PelorixRunTest, DisabledSmallVariantDetectorGetsNoEngine)
{
    auto a = make({"--disable_detector", "snv_indel", "--sv_data_tmp_output", dir.file("d.vcf.gz"),
                   "--sv_mate_tmp_output", dir.file("m.vcf.gz")});
    ASSERT_TRUE(a->snvDetector && a->svDetector);
    a->init();
    std::unique_ptr<Pelorix::Engine> e(static_cast<Pelorix::Engine*>(a->createEngine(run.ctx)));
    EXPECT_EQ(e->snv, nullptr);
    ASSERT_NE(e->sv, nullptr);
    videvurizida::prepare(run, *e, 0, 3000);
    EXPECT_EQ(e->fetchStart(), e->sv->fetchStart());
    EXPECT_EQ(e->fetchEnd(), e->sv->fetchEnd());
    e->exec(0, 3000);
    std::unique_ptr<Algo::Result> r(e->finish());
    auto* parts = dynamic_cast<Pelorix::Result*>(r.get());
    ASSERT_NE(parts, nullptr);
    EXPECT_EQ(parts->snv, nullptr);
    EXPECT_NE(parts->sv, nullptr);
    // A missing part is skipped.
    a->merge(&run.ctx.shard, r.release());
}

TEST_F(PelorixRunTest, TrimPrimerRoutesReadsThroughTheTransform)
{
    const std::string table = dir.file("amplicons.txt");
    spit(table, "chr1\t1000\t1260\tamp0\t.\t+\t1022\t1238\n");
    for (const bool trimmed : {false, true}) {
        SCOPED_TRACE(trimmed);
        std::vector<std::string> args = {"--disable_detector", "sv"};
        if (trimmed)
            args.insert(args.end(), {"--trim_primer", table});
        auto a = make(args);
        a->init();
        ASSERT_NE(a->snvDetector->readFilters, nullptr);
        EXPECT_EQ(a->snvDetector->readFilters->filters.size(), trimmed ? 1u : 0u);
        std::unique_ptr<Pelorix::Engine> e(static_cast<Pelorix::Engine*>(a->createEngine(run.ctx)));
        videvurizida::prepare(run, *e, 0, 3000);
        auto& novo = static_cast<VIdevurizidaNovoBase::Engine&>(*e->snv);
        std::vector<Read*> reads;
        novo.fetchReads(900, 1300, reads);
        // The primer bases get a quality too low to count; the bases of the
        // insert keep theirs.
        int seen = 0;
        for (Read* r : reads) {
            if (std::string(r->name) != "amp")
                continue;
            seen++;
            const bool forward = r->pos == 1000;
            const uint8_t* quals = r->quals();
            const int primer = forward ? 0 : 100 - 22;
            EXPECT_EQ(quals[primer] < 10, trimmed) << int(quals[primer]);
            EXPECT_EQ(quals[primer + 21] < 10, trimmed);
            EXPECT_EQ(quals[forward ? 22 : 100 - 23], 30);
        }
        EXPECT_EQ(seen, 2);
        delete e->finish();
    }

    // A table the transform cannot load stops the set-up.
    spit(table, "not a table\n");
    auto a = make({"--disable_detector", "sv", "--trim_primer", table});
    try {
        testing::internal::CaptureStderr();
        a->init();
        testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(e.what()),
                  "Pelorix: failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
    }
}

TEST_F(PelorixRunTest, SmallVariantDetectorTakesTheWholeKnownSiteLists)
{
    std::vector<std::string> args = {"--disable_detector", "sv"};
    for (const char* name : {"c1.vcf", "c2.vcf", "p1.vcf"}) {
        const std::string path = videvurizida::indexedVcf(dir, name, "chr1\t1500\t.\tA\tC\t.\tPASS\t.\n");
        args.insert(args.end(), {name[0] == 'c' ? "--cosmic" : "--pon", path});
    }
    auto a = make(args);
    EXPECT_EQ(a->snvDetector->cosmic.size(), 2u);
    EXPECT_EQ(a->snvDetector->pon.size(), 1u);
    a->init();
    EXPECT_EQ(a->snvDetector->cosmicCaches.size(), 2u);
    EXPECT_EQ(a->snvDetector->ponCaches.size(), 1u);
    // The run's output is the detector's own when the SV detector is off.
    EXPECT_EQ(a->snvDetector->outputPath, dir.file("out.vcf.gz"));
    EXPECT_EQ(a->svDetector, nullptr);
}

} // namespace
