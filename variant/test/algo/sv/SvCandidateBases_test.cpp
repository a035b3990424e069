// Candidate base calling: which candidates are called and how, and the
// called indels of the breakend VCF matched against a candidate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/SvCandidateBases.h"
#include "readdata/GenomeIndex.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

// Only the position and the two lengths carry meaning; the bases are filler. indel(1000, 81, 1)
// has 81 REF bases and 1 ALT base, so it stands for an 80-base deletion.
BndAllele indel(int32_t pos, size_t refLen, size_t altLen)
{
    BndAllele a;
    a.pos = pos;
    a.ref = std::string(refLen, 'A');
    a.alt = std::string(altLen, 'C');
    return a;
}

TEST(SvCandidateBases, CalledIndelsMatchTheEdge)
{
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, size_t>> indels; // REF, ALT lengths
        int32_t distLoc, distOff;
        bool matched;
    };
    // The expected size is distLoc - distOff: 200 - 50 asks for 150 deleted bases, 50 - 200 for
    // 150 inserted ones. The rows fit a limit of half that size, 75 bases: a 74-base deletion
    // fails and a 75-base insertion passes. Sizes add up, so two 60-base deletions pass with 120
    // where one alone fails.
    const Case cases[] = {
        {"one 80-base deletion for 150 expected", {{81, 1}}, 200, 50, true},
        {"two 60-base deletions", {{61, 1}, {61, 1}}, 200, 50, true},
        {"one 60-base deletion", {{61, 1}}, 200, 50, false},
        {"a 74-base deletion", {{75, 1}}, 200, 50, false},
        {"insertions do not explain a deletion", {{1, 200}}, 200, 50, false},
        {"an insertion expected", {{1, 76}}, 50, 200, true},
        {"nothing expected, nothing called", {}, 200, 200, true},
        {"no indel called", {}, 200, 50, false},
    };
    for (const Case& c : cases) {
        std::vector<BndAllele> found;
        for (const auto& [ref, alt] : c.indels)
            found.push_back(indel(1000, ref, alt));
        EXPECT_EQ(indelsMatchEdge(found, c.distLoc, c.distOff, 0), c.matched) << c.what;
    }
}

TEST(SvCandidateBases, CalledIndelsFromTheVcf)
{
    const std::string dir = testutil::scratchDir("svcandbases");
    const std::string path = dir + "/calls.vcf";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Records stand in position order because tabix refuses an unsorted file. A FILTER of "."
    // counts like PASS, as the record at 1400 shows, while a named filter drops the record.
    std::fputs("##fileformat=VCFv4.2\n##contig=<ID=c,length=5000>\n"
               "##FILTER=<ID=Low,Description=\"low\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
               "c\t850\t.\tAC\tA\t50\tPASS\t.\n"            // before the window
               "c\t1001\t.\tACGTA\tA,ACGTT\t50\tPASS\t.\n" // one deletion, one substitution
               "c\t1100\t.\tA\tG\t50\t.\t.\n"               // a single-base substitution
               "c\t1200\t.\tA\tATTT\t50\tLow\t.\n"          // filtered
               "c\t1300\t.\tA\tA.\t50\t.\t.\n"              // a single breakend
               "c\t1400\t.\tA\tATT,<DEL>\t50\t.\t.\n"       // an insertion and a symbolic allele
               "c\t1500\t.\tAC\tA\t50\t.\t.\n",             // after the window
               f);
    std::fclose(f);
    // bgzip replaces calls.vcf with calls.vcf.gz and tabix puts its index beside it, so the reader
    // below opens the .gz path. The file has to be closed first, or buffered records could be
    // missing from the compressed copy.
    testutil::shellOk("bgzip -f " + testutil::quoted(path) + " && tabix -f -p vcf " + testutil::quoted(path + ".gz"));
    VCFCache reader(path + ".gz", GenomeIndex::Param());
    std::vector<BndAllele> found;
    fetchCalledIndels(&reader, "c", 900, 1450, found);
    std::vector<std::string> texts;
    for (const BndAllele& a : found)
        texts.push_back(std::to_string(a.pos) + ":" + a.ref + ">" + a.alt);
    // Positions come back 0-based, one less than POS: 1001 gives 1000 and 1400 gives 1399. Each
    // ALT allele is judged by itself, so ACGTA>ACGTT is dropped while its neighbour ACGTA>A stays,
    // and both alleles at 1400 are kept.
    EXPECT_EQ(texts, (std::vector<std::string>{"1000:ACGTA>A", "1399:A>ATT", "1399:A><DEL>"}));
    // Emptied so that the check below can only see what the call with a null reader adds.
    found.clear();
    fetchCalledIndels(nullptr, "c", 900, 1450, found);
    EXPECT_TRUE(found.empty());
    testutil::shellOut("rm -rf " + testutil::quoted(dir));
}

// Records the regions it is asked to call.
class RegionRecorder : public SvCandidateBaseCaller {
public:
    // The vector is held by reference and must outlive the recorder, since the test reads it after
    // the worker has done its calls.
    RegionRecorder(SvCaller::Worker& w, std::vector<std::string>& regions) : SvCandidateBaseCaller(w), regions_(regions) {}
    int callRegionBases(int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out) override
    {
        regions_.push_back(std::to_string(tid) + ":" + std::to_string(start) + "-" + std::to_string(end));
        // Leaves exactly one record whatever was in the output before, so an output size of 1
        // shows that region calling took place.
        out.assign(1, SVCalledCandidate());
        return 0;
    }

private:
    std::vector<std::string>& regions_;
};

TEST(SvCandidateBases, WhatIsCalled)
{
    // Both ends lie on contig 0 and the first is always a plus end. The ranges are unsigned, so
    // spread must not exceed either position.
    auto cand = [](uint32_t p1, uint32_t p2, bool plus2, bool junction, uint32_t spread) {
        SVCalledCandidate c;
        c.end1 = {0, p1, true};
        c.end2 = {0, p2, plus2};
        c.junction = junction;
        c.pos1Min = p1 - spread;
        c.pos1Max = p1 + spread;
        c.pos2Min = p2 - spread;
        c.pos2Max = p2 + spread;
        c.status = 4;
        return c;
    };
    struct Case {
        const char* what;
        SVCalledCandidate c;
        bool indelIgnoreBnd;
        std::vector<std::string> regions;
        size_t records;
    };
    // A region runs from pos1Min to pos2Max: 1000 - 10 to 1300 + 10 gives 0:990-1310. Without
    // indel_ignore_bnd the width of the ranges decides: 20 bases from low to high is skipped, 26
    // is called. Two plus ends count as linear for a segment but as a breakend for a junction.
    const Case cases[] = {
        {"a linear candidate goes to region calling", cand(1000, 1300, false, true, 10), true, {"0:990-1310"}, 1},
        {"an aligned segment too", cand(1000, 1300, true, false, 5), true, {"0:995-1305"}, 1},
        {"narrow ranges without indel_ignore_bnd", cand(1000, 1300, false, true, 10), false, {}, 0},
        {"wide ranges without indel_ignore_bnd", cand(1000, 1300, false, true, 13), false, {"0:987-1313"}, 1},
        {"a breakend is not called by default", cand(1000, 1300, true, true, 10), true, {}, 0},
    };
    const std::vector<Contig> contigs = {{"c", 0, 5000}};
    const std::map<std::string, int> names = {{"c", 0}};
    for (const Case& c : cases) {
        LongReadSV::Param param;
        param.indel_ignore_bnd = c.indelIgnoreBnd;
        std::deque<SVCalledCandidate> cands;
        VCFHeader header;
        SvCaller caller(param, contigs, names, cands, header, "unused.vcf");
        std::vector<std::string> regions;
        // The factory is set before the worker is constructed, so the worker gets the recorder and
        // no real calling runs. The regions vector is new for each row and declared before the
        // worker, so it outlives it.
        caller.makeBaseCaller = [&](SvCaller::Worker& w) { return std::make_unique<RegionRecorder>(w, regions); };
        SvCaller::Worker worker(caller);
        SVCalledCandidate cnd = c.c;
        // Starts with three stale records: a skipped candidate must end with 0, so the output has
        // to be cleared even when nothing is called.
        std::deque<SVCalledCandidate> out(3);
        worker.callCandidateBases(cnd, out);
        EXPECT_EQ(regions, c.regions) << c.what;
        EXPECT_EQ(out.size(), c.records) << c.what;
        EXPECT_EQ(cnd.status, 4u) << c.what;
    }
}

} // namespace
