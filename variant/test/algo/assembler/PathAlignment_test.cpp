// Path alignment against the reference window, checked against samtools.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "sw_test_util.h"
#include "test_util.h"

namespace {

using namespace swtest;

std::string pathCigar(const std::string& ref, const std::string& path)
{
    Cigar c;
    if (!alignPathToReference(ref.data(), static_cast<int>(ref.size()), path.data(), static_cast<int>(path.size()), c))
        return "rejected";
    return cigarOpsToString(c);
}

std::vector<std::string> pathCigars(const std::string& ref, const std::vector<std::string>& paths)
{
    std::vector<std::pair<const char*, int>> in;
    for (const std::string& p : paths)
        in.emplace_back(p.data(), static_cast<int>(p.size()));
    std::vector<Cigar> out;
    alignPathsToReference(out, ref.data(), static_cast<int>(ref.size()), in);
    std::vector<std::string> s;
    for (const Cigar& c : out)
        s.push_back(cigarOpsToString(c));
    return s;
}

const std::string kRef = "GATTACAGGCTTAACGTACCGTAGGCATTCGATCGGATACCTTGAGCATCGATTGCA";

TEST(PathAlignment, SinglePaths)
{
    std::string snp = kRef, ins = kRef, del = kRef, twoEvents = kRef;
    snp[20] = 'T';
    ins.insert(30, "GGT");
    del.erase(25, 4);
    twoEvents[10] = 'A';
    twoEvents.erase(40, 2);
    struct Case {
        const char* what;
        std::string path, want;
    } cases[] = {
        {"the reference itself", kRef, std::to_string(kRef.size()) + "M"},
        {"empty path", "", std::to_string(kRef.size()) + "D"},
        {"snp", snp, std::to_string(kRef.size()) + "M"},
        {"insertion", ins, "30M3I27M"},
        {"deletion", del, "25M4D28M"},
        // More than three operations: aligned again by the engine.
        {"two events", twoEvents, "40M2D15M"},
        // A path that shares nothing with the window is clipped: unusable.
        {"unrelated", std::string(300, 'C'), "rejected"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathCigar(kRef, c.path), c.want) << c.what;
    // A short path: the window's rest is one deletion at the end.
    EXPECT_EQ(pathCigar(kRef, kRef.substr(0, 40)), "40M17D");
}

TEST(PathAlignment, IndelsMoveLeftInRepeats)
{
    const std::string ref = "ACGTCAGCAGCAGCAGTTACCGATGCA";
    std::string path = ref;
    path.erase(13, 3); // one CAG of the repeat
    EXPECT_EQ(pathCigar(ref, path), "4M3D20M");
}

// 15 paths go one by one; from 16 on, one multiple alignment. An empty path
// shows the route: alone it is a deletion of the window, in the multiple
// alignment it is clipped and dropped.
TEST(PathAlignment, SixteenPathsTakeTheBatchRoute)
{
    std::mt19937 rng(9);
    const std::string ref = randomBases(rng, 200);
    std::vector<std::string> paths{""};
    while (paths.size() < 16) {
        std::string p = ref;
        std::uniform_int_distribution<size_t> at(30, 170);
        switch (paths.size() % 3) {
        case 0:
            p[at(rng)] = 'N';
            break;
        case 1:
            p.insert(at(rng), "TTA");
            break;
        default:
            p.erase(at(rng), 2);
        }
        paths.push_back(p);
    }
    const std::vector<std::string> fifteen = pathCigars(ref, std::vector<std::string>(paths.begin(), paths.begin() + 15));
    const std::vector<std::string> sixteen = pathCigars(ref, paths);
    ASSERT_EQ(fifteen.size(), 15u);
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(fifteen[0], "200D");
    EXPECT_EQ(sixteen[0], "");
    // Each result in its path's place, equal to the single alignment.
    for (size_t i = 1; i < paths.size(); ++i) {
        EXPECT_EQ(sixteen[i], pathCigar(ref, paths[i])) << i;
        if (i < 15) {
            EXPECT_EQ(fifteen[i], sixteen[i]) << i;
        }
    }
}

// ---- samtools ------------------------------------------------------------

std::string capture(const std::string& cmd)
{
    int status = 0;
    const std::string out = runCommand(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

// Haplotypes written as SAM records on their window read back through
// samtools, and the edit distance samtools computes from the reference
// equals the one of their events.
TEST(PathAlignment, HaplotypeRecordsPassSamtools)
{
    if (std::system("samtools --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "samtools not installed";
    std::mt19937 rng(17);
    const int winStart = 1000;
    std::string contig = randomBases(rng, 1500);
    const std::string window = contig.substr(winStart, 300);
    std::vector<std::string> haps;
    for (int i = 0; i < 24; ++i) {
        std::string h = window;
        // Events away from the ends, where the CIGAR cannot start or end
        // with an indel.
        std::uniform_int_distribution<size_t> at(40, 250), kind(0, 2), len(1, 8);
        for (int e = 0; e < 1 + i % 4; ++e) {
            const size_t pos = at(rng);
            switch (kind(rng)) {
            case 0:
                h[pos] = h[pos] == 'A' ? 'C' : 'A';
                break;
            case 1:
                h.insert(pos, randomBases(rng, len(rng)));
                break;
            default:
                h.erase(pos, len(rng));
            }
        }
        haps.push_back(h);
    }
    // Both routes: the first 10 alone, all 24 as a batch.
    std::vector<std::string> cigars = pathCigars(window, std::vector<std::string>(haps.begin(), haps.begin() + 10));
    const std::vector<std::string> batch = pathCigars(window, haps);
    cigars.insert(cigars.end(), batch.begin(), batch.end());
    std::vector<std::string> seqs(haps.begin(), haps.begin() + 10);
    seqs.insert(seqs.end(), haps.begin(), haps.end());

    const std::string dir = testutil::scratchDir("pathsam");
    {
        std::ofstream fa(dir + "/ref.fa");
        fa << ">chrT\n";
        for (size_t i = 0; i < contig.size(); i += 60)
            fa << contig.substr(i, 60) << "\n";
        std::ofstream sam(dir + "/haps.sam");
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrT\tLN:" << contig.size() << "\n";
        for (size_t i = 0; i < cigars.size(); ++i) {
            ASSERT_FALSE(cigars[i].empty()) << i;
            sam << "hap" << i << "\t0\tchrT\t" << winStart + 1 << "\t60\t" << cigars[i] << "\t*\t0\t0\t" << seqs[i]
                << "\t*\n";
        }
    }
    capture("samtools faidx " + testutil::quoted(dir) + "/ref.fa");
    const std::string out = capture("samtools view -h " + testutil::quoted(dir) + "/haps.sam | samtools calmd - " + testutil::quoted(dir) +
                                    "/ref.fa 2>/dev/null | samtools view -");
    std::map<std::string, int> nm;
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = out.find('\n', at);
        const std::string line = out.substr(at, eol - at);
        at = eol + 1;
        const size_t tag = line.find("\tNM:i:");
        ASSERT_NE(tag, std::string::npos) << line;
        nm[line.substr(0, line.find('\t'))] = std::atoi(line.c_str() + tag + 6);
    }
    ASSERT_EQ(nm.size(), cigars.size());

    Haplotype ref(window.data(), window.size(), GenomeLoc{winStart, winStart + 300, "chrT"}, true);
    for (size_t i = 0; i < cigars.size(); ++i) {
        Haplotype h(seqs[i].data(), seqs[i].size(), GenomeLoc{winStart, winStart + 300, "chrT"});
        h.cigar = parseCigar(cigars[i]);
        EventMap events;
        h.getEvents(ref, events, 0);
        int distance = 0;
        for (const HaplotypeEvent& e : events)
            distance += e.type == HaplotypeEvent::SUBSTITUTION ? e.altLength
                        : e.type == HaplotypeEvent::INSERTION  ? e.altLength - 1
                                                               : e.loc.end - e.loc.start - 1;
        EXPECT_EQ(nm["hap" + std::to_string(i)], distance) << cigars[i];
    }
    EXPECT_EQ(std::system(("rm -rf " + testutil::quoted(dir)).c_str()), 0);
}

} // namespace
