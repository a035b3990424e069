#include "algo/vqsr/tranches.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "algo/vqsr/vqsr_types.h"
#include "base/Exception.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

const char* const kHead = "# Variant quality score tranches file\n"
                          "# Version number 5\n"
                          "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                          "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";

struct Site {
    double lod;
    bool truth = false, known = false, snp = true, ti = false;
};

struct Sites {
    explicit Sites(const std::vector<Site>& sites)
    {
        // Stored out of score order: the computation sorts.
        for (size_t i = sites.size(); i-- > 0;) {
            VariantDatum d;
            d.lod = sites[i].lod;
            d.truth = sites[i].truth;
            d.known = sites[i].known;
            d.snp = sites[i].snp;
            d.ti = sites[i].ti && sites[i].snp;
            store.push_back(d);
        }
        for (VariantDatum& d : store)
            all.push_back(&d);
    }
    std::vector<VariantDatum> store;
    std::vector<VariantDatum*> all;
};

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

class Tranches : public testing::Test {
protected:
    void SetUp() override { dir_ = testutil::scratchDir("tranches"); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// Scores 1..20, truth sites at the even scores: T = 10.
std::vector<Site> evenTruth()
{
    std::vector<Site> s;
    for (int i = 1; i <= 20; ++i)
        s.push_back({double(i), i % 2 == 0});
    return s;
}

// The same with known sites (every third), transitions (every fourth) and
// indels (every fifth).
std::vector<Site> mixed()
{
    std::vector<Site> s;
    for (int i = 1; i <= 20; ++i)
        s.push_back({double(i), i % 2 == 0, i % 3 == 0, i % 5 != 0, i % 4 == 0});
    return s;
}

TEST_F(Tranches, CutsForTargets)
{
    struct Case {
        const char* what;
        std::vector<Site> sites;
        double target;
        bool found;
        double minLod;
        int accessible, called;
    } cases[] = {
        // 1 - 9/10 equals 90/(-100) + 1 to the bit: the first index with nine
        // truth sites at or above it qualifies.
        {"T=10 at 90", evenTruth(), 90, true, 3, 10, 9},
        {"100 takes index 0", evenTruth(), 100, true, 1, 10, 10},
        {"0 with a truth site on top", evenTruth(), 0, false, 0, 0, 0},
        {"0 above the best truth site", {{1, true}, {2, true}, {3}, {4}}, 0, true, 3, 2, 0},
        // Equal scores at the cut count in full: 3 of 4 truth sites kept at 50.
        {"ties at the cut", {{1, true}, {2, true}, {2, true}, {3}, {4, true}}, 50, true, 2, 4, 3},
        {"no truth sites", {{1}, {2}}, 90, false, 0, 0, 0},
        {"no data", {}, 100, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Sites s(c.sites);
        const std::vector<Tranche> t = computeTranches(s.all, {c.target}, RecalModel::SNP);
        ASSERT_EQ(t.size(), c.found ? 1u : 0u) << c.what;
        if (!c.found)
            continue;
        EXPECT_EQ(t[0].name, "anonymous");
        EXPECT_EQ(t[0].targetTruthSensitivity, c.target) << c.what;
        EXPECT_EQ(t[0].minVQSLod, c.minLod) << c.what;
        EXPECT_EQ(t[0].accessibleTruthSites, c.accessible) << c.what;
        EXPECT_EQ(t[0].callsAtTruthSites, c.called) << c.what;
        EXPECT_EQ(t[0].model, RecalModel::SNP);
    }
}

// Known sites count in the Ti/Tv only as SNPs; novel ones always, a novel
// indel as a transversion. A ratio without transversions is 0.
TEST_F(Tranches, TiTvCounts)
{
    Site knownTi{5, true, true, true, true}, knownTv{5, false, true, true, false}, knownIndel{5, false, true, false};
    Site novelTi{5, false, false, true, true}, novelIndel{5, false, false, false};
    Sites s({knownTi, knownTi, knownTi, knownTv, knownIndel, knownIndel, novelTi, novelTi, novelIndel, novelIndel,
             {1, true}});
    std::vector<Tranche> t = computeTranches(s.all, {50}, RecalModel::SNP);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].numKnown, 6);
    EXPECT_EQ(t[0].numNovel, 4);
    EXPECT_EQ(t[0].knownTiTv, 3.0);
    EXPECT_EQ(t[0].novelTiTv, 1.0);

    Sites noTv({knownTi, novelTi, {1, true}});
    t = computeTranches(noTv.all, {50}, RecalModel::SNP);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].knownTiTv, 0.0);
    EXPECT_EQ(t[0].novelTiTv, 0.0);
    writeTranches(t, path("t"));
    EXPECT_EQ(slurp(path("t")), std::string(kHead) +
                                    "50.00,1,1,0.0000,0.0000,5.0000,VQSRTrancheSNP0.00to50.00,SNP,2,1,0.5000\n");
}

TEST_F(Tranches, FileText)
{
    // The default targets, given in the order the recalibration appends them.
    Sites s(mixed());
    std::vector<Tranche> t = computeTranches(s.all, {100, 99.9, 99, 90}, RecalModel::SNP);
    writeTranches(t, path("default"));
    EXPECT_EQ(slurp(path("default")),
              std::string(kHead) +
                  "90.00,6,12,0.2500,0.3333,3.0000,VQSRTrancheSNP0.00to90.00,SNP,10,9,0.9000\n"
                  "99.00,6,12,0.2500,0.3333,3.0000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.9000\n"
                  "99.90,6,12,0.2500,0.3333,3.0000,VQSRTrancheSNP99.00to99.90,SNP,10,9,0.9000\n"
                  "100.00,6,14,0.2500,0.2727,1.0000,VQSRTrancheSNP99.90to100.00,SNP,10,10,1.0000\n");

    // Out of order and repeated; INDEL names; the tranche's own name is not
    // written; an empty list leaves the header alone.
    t = computeTranches(s.all, {99, 90, 100, 99}, RecalModel::INDEL);
    ASSERT_EQ(t.size(), 4u);
    std::swap(t[0], t[3]);
    writeTranches(t, path("indel"));
    const std::string text = slurp(path("indel"));
    std::vector<std::string> names;
    for (size_t at = text.find("VQSRTranche"); at != std::string::npos; at = text.find("VQSRTranche", at + 1))
        names.push_back(text.substr(at, text.find(',', at) - at));
    EXPECT_EQ(names, (std::vector<std::string>{"VQSRTrancheINDEL0.00to90.00", "VQSRTrancheINDEL90.00to99.00",
                                               "VQSRTrancheINDEL99.00to99.00", "VQSRTrancheINDEL99.00to100.00"}));
    EXPECT_EQ(text.find("anonymous"), std::string::npos);
    writeTranches({}, path("indel"));
    EXPECT_EQ(slurp(path("indel")), kHead);
}

TEST_F(Tranches, ReadBack)
{
    Sites s(evenTruth());
    writeTranches(computeTranches(s.all, {100, 99.9, 99, 90}, RecalModel::BOTH), path("t"));
    const std::vector<Tranche> t = readTranches(path("t"));
    ASSERT_EQ(t.size(), 4u);
    const double targets[] = {100, 99.9, 99, 90};
    const char* names[] = {"VQSRTrancheBOTH99.90to100.00", "VQSRTrancheBOTH99.00to99.90",
                           "VQSRTrancheBOTH90.00to99.00", "VQSRTrancheBOTH0.00to90.00"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].targetTruthSensitivity, targets[i]);
        EXPECT_EQ(t[i].name, names[i]);
        EXPECT_EQ(t[i].model, RecalModel::BOTH);
        EXPECT_EQ(t[i].accessibleTruthSites, 10);
    }
    EXPECT_EQ(t[3].minVQSLod, 3.0);
    EXPECT_EQ(t[3].callsAtTruthSites, 9);
    EXPECT_EQ(t[3].numNovel, 18);
    EXPECT_EQ(t[0].minVQSLod, 1.0);

    // Lower-case models; no header needed; lines of any length.
    writeFile(path("lower"), "99.00,1,2,2.1000,1.9000,-1.5000,VQSRTrancheSNP0.00to99.00,snp,5,4,0.8000\n"
                             "# " + std::string(10000, 'x') + "\n"
                             "90.00,1,2,2.1000,1.9000,0.5000,mine,indel,5,4,0.8000");
    const std::vector<Tranche> lower = readTranches(path("lower"));
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(lower[0].model, RecalModel::SNP);
    EXPECT_EQ(lower[0].minVQSLod, -1.5);
    EXPECT_EQ(lower[1].name, "mine");
    EXPECT_EQ(lower[1].model, RecalModel::INDEL);
}

TEST_F(Tranches, ReaderRefusals)
{
    const std::string good = "99.00,1,2,2.1,1.9,-1.5,VQSRTrancheSNP0.00to99.00,SNP,5,4,0.8\n";
    const std::string p = path("bad");
    struct Case {
        std::string text, message;
    } cases[] = {
        {"99.00,1,2,2.1,1.9,-1.5,VQSRTrancheSNP0.00to99.00,SNP,5,4\n", "Unsupported tranche file " + p},
        {good + "\n", "Unsupported tranche file " + p},
        {"99.00,1,2,2.1,1.9,-1.5," + std::string(256, 'n') + ",SNP,5,4,0.8\n", "Unsupported tranche file " + p},
        {"99.00,1,2,2.1,1.9,-1.5,name,SNP,5,99999999999,0.8\n", "Unsupported tranche file " + p},
        {"99.00,1,2,2.1,1.9,-1.5,name,MNP,5,4,0.8\n", "Unsupported model=MNP in tranche file " + p},
        {"99.00,1,2,2.1,1.9,-1.5,name,NON_VARIANT,5,4,0.8\n", "Unsupported model=NON_VARIANT in tranche file " + p},
        {"100.5,1,2,2.1,1.9,-1.5,name,SNP,5,4,0.8\n",
         "Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file " + p},
        {"nan,1,2,2.1,1.9,-1.5,name,SNP,5,4,0.8\n",
         "Invalid targetTruthSensitivity nan: should be in range [0.0, 100.0] in tranch file " + p},
        // A NaN threshold qualified no record: every record of the tranche
        // took the next tranche's filter, with exit 0.
        {"99.00,1,2,2.1,1.9,nan,name,SNP,5,4,0.8\n", "Invalid minVQSLod nan in tranche file " + p},
        {"99.00,1,2,2.1,1.9,inf,name,SNP,5,4,0.8\n", "Invalid minVQSLod inf in tranche file " + p},
        {"99.00,1,2,2.1,1.9,-inf,name,SNP,5,4,0.8\n", "Invalid minVQSLod -inf in tranche file " + p},
        // The row checks run in order: the model before the target.
        {"-1,1,2,2.1,1.9,-1.5,name,MNP,5,4,0.8\n", "Unsupported model=MNP in tranche file " + p},
    };
    for (const Case& c : cases) {
        writeFile(p, kHead + c.text);
        try {
            readTranches(p);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    try {
        readTranches(path("none"));
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(e.what(), "cannot open file " + path("none") + ", No such file or directory");
    }
}

TEST_F(Tranches, WriterErrors)
{
    const std::string p = path("missing/t");
    try {
        writeTranches({}, p);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(e.what(), "cannot open file " + p + ", No such file or directory");
    }
    // A full device fails the close.
    try {
        writeTranches({}, "/dev/full");
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: VarCal: Failed to close file /dev/full: No space left on device\n");
    }
}

TEST(RecalModel, Names)
{
    EXPECT_STREQ(recalModelName(0), "NON_VARIANT");
    EXPECT_STREQ(recalModelName(RecalModel::SNP), "SNP");
    EXPECT_STREQ(recalModelName(RecalModel::INDEL), "INDEL");
    EXPECT_STREQ(recalModelName(RecalModel::BOTH), "BOTH");
    EXPECT_STREQ(recalModelName(RecalModel::MNP), "MNP");
    EXPECT_STREQ(recalModelName(5), "");
    EXPECT_STREQ(recalModelName(-1), "");
}

} // namespace
