// The SV step with its pairing passes and realignment, on evidence files
// with planted junctions: the exact IMPRECISE records of a syn-mode run,
// the kinds each selection produces, a poorly mapped deletion confirmed
// through the project's mapper wrapper, and breakend and insertion records
// written directly without read-pair clustering.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/sv/PackedSequence.h"
#include "algo/onco/sv/SvStep.h"
#include "driver/run_process.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"
#include "sv_test_util.h"
#include "test_util.h"

namespace {

constexpr int32_t kLen = 8000;

class SvPasses : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("sv_passes");
        tmp_ = dir_ + "/tmp";
        mkdir(tmp_.c_str(), 0700);
        std::mt19937 rng(2027);
        ref_ = svtest::randomBases(rng, kLen);
        params_.algoName = "Pelorix";
        params_.matePath = evidence("mate", {});
        params_.outputPath = dir_ + "/sv.vcf.gz";
        params_.tumorSample = "T";
        params_.normalSample = "N";
        params_.contigs = {{"chr1", 0, kLen}};
        params_.tempDir = tmp_;
        params_.param.syn_mode = 1;
    }
    void TearDown() override
    {
        singleSampleOutput = false;
        testutil::shellOut("rm -rf " + testutil::quoted(dir_));
    }
    std::string r(int from, int to) const
    {
        return ref_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    }
    static std::string rc(const std::string& s) { return reverseComplement(s); }

    // One clip record at 1-based pos: clipped and anchored bases as on the
    // reference, with rct reads of mean mapping quality mapq.
    void clip(uint32_t pos, char side, const std::string& clipped, const std::string& anchored, uint32_t mapq = 60,
              uint32_t rct = 6)
    {
        lines_.push_back("chr1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
                         ";rct=" + std::to_string(rct) + ";type=" + side + ";ref=" + anchored + ";alt=" + clipped +
                         ";tmapq=" + std::to_string(mapq * rct) + ";rd=" + std::to_string(rct + 20));
    }
    // Inversion of ref[x, y): both junctions seen from both sides.
    void inversion(int x, int y)
    {
        clip(x + 1, 'L', rc(r(y, y + 40)), r(x, x + 60));
        clip(x + 1, 'R', rc(r(y - 40, y)), r(x - 60, x));
        clip(y + 1, 'L', rc(r(x, x + 40)), r(y, y + 60));
        clip(y + 1, 'R', rc(r(x - 40, x)), r(y - 60, y));
    }
    // ref[rEnd, lStart) joined out (a deletion when rEnd < lStart, a tandem
    // duplication of ref[lStart, rEnd) otherwise).
    void join(int rEnd, int lStart, uint32_t mapq = 60)
    {
        clip(rEnd + 1, 'R', r(lStart, lStart + 40), r(rEnd - 60, rEnd), mapq);
        clip(lStart + 1, 'L', r(rEnd - 40, rEnd), r(lStart, lStart + 60), mapq);
    }
    // A sorted, indexed evidence file as the collector makes it.
    std::string evidence(const std::string& name, std::vector<std::string> lines)
    {
        std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
        });
        const std::string text = dir_ + "/" + name + ".txt";
        std::ofstream(text) << [&] {
            std::string all;
            for (const std::string& l : lines)
                all += l + "\n";
            return all;
        }();
        std::vector<Contig> contigs = {{"chr1", 0, kLen}};
        VCFHeader header;
        header.setContigs(contigs, nullptr);
        const std::string out = dir_ + "/" + name + ".vcf.gz";
        sort_vcf("VAdi", &contigs, {text}, out, tmp_, &header, nullptr);
        return out;
    }
    // The record lines of the SV VCF.
    std::vector<std::string> run()
    {
        params_.dataPath = evidence("data", lines_);
        testing::internal::CaptureStderr();
        RunSVDetection(params_);
        log_ = testing::internal::GetCapturedStderr();
        std::vector<std::string> records;
        std::istringstream text(testutil::shellOut("bgzip -dc " + testutil::quoted(params_.outputPath)));
        for (std::string line; std::getline(text, line);)
            if (!line.empty() && line[0] != '#')
                records.push_back(line);
        return records;
    }
    std::string imprecise(const char* kind, int pos, int end, char refBase) const
    {
        return "chr1\t" + std::to_string(pos) + "\t.\t" + std::string(1, refBase) + "\t<" + kind +
               ">\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=" + kind + ";SVLEN=" + std::to_string(end - pos) +
               ";SOMATIC;CIEND=-100,100;END=" + std::to_string(end) + "\tGT\t./.\t./.";
    }
    char at(int i) const { return ref_[static_cast<size_t>(i)]; }

    std::string dir_, tmp_, ref_, log_;
    std::vector<std::string> lines_;
    SvStepParams params_;
};

TEST_F(SvPasses, SynModeWritesImpreciseRecords)
{
    inversion(1000, 2500);
    join(3500, 4200);
    join(6000, 5300);
    const std::vector<std::string> expected = {
        imprecise("INV", 1001, 2502, at(1000)),
        imprecise("DEL", 3501, 4202, at(4200)),
        imprecise("DUP", 5302, 6001, at(5300)),
    };
    EXPECT_EQ(run(), expected) << log_;

    // Deletions and duplications come out together whichever is asked for.
    for (const char* kinds : {"DUP", "DEL", "INV"}) {
        params_.param.sv_type = kinds;
        const std::vector<std::string> records = run();
        if (std::string(kinds) == "INV")
            EXPECT_EQ(records, std::vector<std::string>{expected[0]});
        else
            EXPECT_EQ(records, std::vector<std::string>(expected.begin() + 1, expected.end())) << kinds;
    }
}

TEST_F(SvPasses, PoorlyMappedDeletionNeedsTheMapper)
{
    int status = 0;
    testutil::shellOut("minimap2 --version >/dev/null 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "minimap2 not installed";
    join(3500, 4700, 2);
    // Without a mapper the queued candidate is dropped.
    EXPECT_EQ(run(), std::vector<std::string>{});
    {
        std::ofstream fa(dir_ + "/ref.fa");
        fa << ">chr1\n";
        for (size_t i = 0; i < ref_.size(); i += 60)
            fa << ref_.substr(i, 60) << "\n";
    }
    params_.referencePath = dir_ + "/ref.fa";
    params_.mapCommand = testutil::sourceDir() + "/scripts/sv-map.sh minimap2";
    params_.mapTempBase = tmp_ + "/map";
    EXPECT_EQ(run(), std::vector<std::string>{imprecise("DEL", 3501, 4702, at(4700))}) << log_;
    // Nothing of the mapper's is left behind.
    EXPECT_EQ(testutil::shellOut("ls " + testutil::quoted(tmp_)), "");
}

TEST_F(SvPasses, DirectBreakendAndInsertionRecordsWithoutClustering)
{
    params_.param.syn_mode = 0;
    params_.param.pairend_mode = 0;
    params_.param.sv_type = "FUS";
    // The end of ref[.., 2000) joined to the reverse complement of
    // ref[.., 6000): each side's clip reads the other.
    clip(2001, 'R', rc(r(5960, 6000)), r(1940, 2000));
    clip(6001, 'R', rc(r(1960, 2000)), r(5940, 6000));
    // 30 new bases inserted at 4000.
    std::mt19937 rng(5);
    const std::string inserted = svtest::randomBases(rng, 30);
    clip(4001, 'R', inserted, r(3940, 4000));
    clip(4001, 'L', inserted, r(4000, 4060));
    std::vector<std::string> kinds;
    for (const std::string& line : run()) {
        std::istringstream f(line);
        std::string contig, pos, id, base, alt;
        f >> contig >> pos >> id >> base >> alt;
        kinds.push_back(pos + " " + id + " " + base + " " + alt);
    }
    // Without a reference the REF bases come from the junction bases: the
    // last anchored base of a right clip, the first of a left clip (the
    // insertion's first end).
    const std::string a(1, at(1999)), b(1, at(5999)), i(1, at(4000));
    const std::vector<std::string> expected = {"2000 bnd_0 " + a + " " + a + "]chr1:6000]",
                                               "4000 ins_0 " + i + " <INS>",
                                               "6000 bnd_1 " + b + " " + b + "]chr1:2000]"};
    EXPECT_EQ(kinds, expected) << log_;
}

} // namespace
