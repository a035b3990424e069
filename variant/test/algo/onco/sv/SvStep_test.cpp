// The SV step driver on evidence files written the way the collector
// writes them: effective settings and thresholds, loading through the
// region cache, the log lines, and the header-only SV VCF.

#include "algo/onco/sv/SvStep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "driver/run_process.h"
#include "readdata/VCFHeader.h"
#include "readdata/VcfSorter.h"
#include "test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr int32_t kLen1 = 6000;
constexpr int32_t kLen2 = 3000;

// One clip line of the data file at 1-based pos.
std::string clipLine(const std::string& contig, uint32_t pos, char type, uint32_t rct, uint32_t tmapq,
                     const std::string& ref = "ACGTACGTACGTACGTACGT", const std::string& alt = "TTGCA",
                     const std::string& refColumn = "*")
{
    // The end is always pos + 1 and the depth rct + 7. For example chr1, 101, 'L', 2, 12 gives
    // end=102, rct=2, tmapq=12 and rd=9; the loading test relies on these offsets.
    return contig + "\t" + std::to_string(pos) + "\t*\t" + refColumn + "\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref + ";alt=" + alt +
           ";tmapq=" + std::to_string(tmapq) + ";rd=" + std::to_string(rct + 7);
}

// Each test gets its own scratch directory and parameters that already form a valid run on empty
// evidence, so a test replaces only the fields it is about.
class SvStepTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("sv_step");
        tmp_ = dir_ + "/tmp";
        // The directory must exist before evidence() is called below, since the sorter is given it
        // for its temporary files.
        mkdir(tmp_.c_str(), 0700);
        // The contigs come before the evidence files because evidence() builds the VCF header and
        // the sort order from contigs_.
        contigs_ = {{"chr1", 0, kLen1}, {"chr2", 0, kLen2}};
        params_.algoName = "Pelorix";
        params_.dataPath = evidence("data", {});
        params_.matePath = evidence("mate", {});
        params_.outputPath = dir_ + "/sv.vcf.gz";
        params_.tumorSample = "T";
        params_.normalSample = "N";
        params_.contigs = contigs_;
        params_.tempDir = tmp_;
    }
    void TearDown() override
    {
        // This flag lives outside the fixture, so a value left by one test would carry over into
        // the next if it were not reset.
        singleSampleOutput = false;
        testutil::shellOut("rm -rf " + testutil::quoted(dir_));
    }

    // A sorted, indexed evidence file made as the collector makes it.
    std::string evidence(const std::string& name, const std::vector<std::string>& lines)
    {
        const std::string text = dir_ + "/" + name + ".txt";
        FILE* f = std::fopen(text.c_str(), "w");
        for (const std::string& l : lines)
            std::fprintf(f, "%s\n", l.c_str());
        // Closing flushes the buffered lines; the sorter opens the file by name and would
        // otherwise miss them.
        std::fclose(f);
        std::vector<Contig> contigs;
        // The region is taken by reference, so c_str() points into contigs_, which outlives the
        // sort, and not into a loop copy.
        for (const SvRegion& r : contigs_)
            contigs.push_back({r.contig.c_str(), 0, r.end});
        VCFHeader header;
        header.setContigs(contigs, nullptr);
        const std::string out = dir_ + "/" + name + ".vcf.gz";
        sort_vcf("VAdi", &contigs, {text}, out, tmp_, &header, nullptr);
        return out;
    }

    std::string dir_, tmp_;
    std::vector<SvRegion> contigs_;
    SvStepParams params_;
};

// The mode picks the defaults: syn mode selects DEL, INV and DUP up to 1000000 bases with a
// mapping quality threshold of -1, the other mode selects FUS with no size limit and a threshold
// of 6. A type list replaces the default kinds, and a given size or quality wins in both modes.
TEST_F(SvStepTest, EffectiveSettings)
{
    const uint32_t none = 2147483647;
    const struct {
        int syn;
        const char* svType;
        bool maxGiven;
        bool mapqGiven;
        uint32_t maxSize;
        // The kinds are a bit mask: 15 is 1 + 2 + 4 + 8 for all four, and 13 is 15 without the INV
        // bit, 2.
        uint32_t kinds;
        float mapq;
    } cases[] = {
        {0, "", false, false, none, SV_BIT_FUS, 6.0f},
        {1, "", false, false, 1000000, SV_BIT_DEL | SV_BIT_INV | SV_BIT_DUP, -1.0f},
        {0, "", true, true, 5000, SV_BIT_FUS, 9.0f},
        {1, "", true, true, 5000, SV_BIT_DEL | SV_BIT_INV | SV_BIT_DUP, 9.0f},
        {0, "ALL", false, false, none, 15, 6.0f},
        {0, "DUP", false, false, none, SV_BIT_DUP, 6.0f},
        {1, "ALL,-INV", false, false, 1000000, 13, -1.0f},
    };
    for (const auto& c : cases) {
        VAdi::OncoSVAlgoParam p;
        p.syn_mode = c.syn;
        p.sv_type = c.svType;
        p.maxSVSizeGiven = c.maxGiven;
        // The size and the quality are set in every case, also where their Given flags are false.
        // Those cases show that the flag decides and not the value.
        p.MaxSVSize = 5000;
        p.minMapQGiven = c.mapqGiven;
        p.min_mapQ = 9;
        const SvSettings s = effectiveSvSettings(p);
        EXPECT_EQ(s.maxSvSize, c.maxSize) << c.syn << " " << c.svType;
        EXPECT_EQ(s.kinds, c.kinds) << c.syn << " " << c.svType;
        EXPECT_EQ(s.mapqThreshold, c.mapq) << c.syn << " " << c.svType;
        EXPECT_EQ(s.minSvSize, 150u);
    }
    // An unknown kind alone selects nothing.
    VAdi::OncoSVAlgoParam p;
    // A list that is given but matches nothing leaves the mask at 0; it does not fall back to the
    // default of the mode.
    p.sv_type = "BOGUS";
    CaptureStderr();
    EXPECT_EQ(effectiveSvSettings(p).kinds, 0u);
    EXPECT_EQ(GetCapturedStderr(), "Error: unrecognized SV Type: BOGUS\n");
}

// Each step includes its upper bound: 100000 records still need 3 reads and 100001 need 5. The
// pair support moves only once, from 2 to 5, above 1000000.
TEST(SvStepThresholds, StepsAtTheirBoundaries)
{
    const struct {
        uint64_t n;
        int support;
        int pairs;
    } cases[] = {
        {0, 3, 2},        {100000, 3, 2},  {100001, 5, 2},   {1000000, 5, 2},  {1000001, 7, 5},
        {1500000, 7, 5},  {1500001, 10, 5}, {1800000, 10, 5}, {1800001, 12, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(automaticReadSupport(c.n), c.support) << c.n;
        EXPECT_EQ(pairSupportFor(c.n), c.pairs) << c.n;
    }
}

// Ordinals follow string order, so chr10 comes before chr2, whatever the order of the regions.
// chrX has a record list but no region and gets no ordinal.
TEST(SvStepContigs, OrdinalsFollowNamesAmongTheRegions)
{
    const std::vector<SvRegion> regions = {{"chr2", 0, 20}, {"chr10", 0, 30}, {"chr1", 0, 10}, {"chr2", 5, 25}};
    RecordLists records;
    // Indexing with operator[] creates an empty list; the presence of the name is enough for a
    // contig to be numbered.
    for (const char* name : {"chr1", "chr10", "chr2", "chrX"})
        records[name];
    std::map<std::string, int> ordinals;
    std::vector<SvRegion> ordered;
    indexCandidateContigs(regions, records, ordinals, ordered);
    EXPECT_EQ(ordinals, (std::map<std::string, int>{{"chr1", 0}, {"chr10", 1}, {"chr2", 2}}));
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].contig, "chr1");
    EXPECT_EQ(ordered[1].contig, "chr10");
    EXPECT_EQ(ordered[2].contig, "chr2");
    EXPECT_EQ(ordered[2].start, 5); // a later entry replaces an earlier one
}

// Covers the quality rule, the split into windows and the field mapping on the same seven lines in
// both modes. The record at 996 has a 12-base REF and so spans 996 to 1007; both windows touch it,
// but it must be loaded once.
TEST_F(SvStepTest, LoadingKeepsWellMappedBreakingPointsOnce)
{
    // (rct, tmapq): mean 6.0 fails the default threshold, 6.5 passes; 0 / 0
    // fails, 5 / 0 passes.
    params_.dataPath = evidence("data", {
        clipLine("chr1", 101, 'L', 2, 12),
        clipLine("chr1", 201, 'L', 2, 13),
        clipLine("chr1", 301, 'R', 0, 0),
        clipLine("chr1", 401, 'R', 0, 5),
        // Starts in the first window, reaches into the second.
        clipLine("chr1", 996, 'L', 4, 240, "ACGTACGTACGTACGTACGT", "TTGCA", "ACGTACGTACGT"),
        clipLine("chr1", 1001, 'R', 4, 240),
        clipLine("chr2", 51, 'L', 9, 540),
    });
    for (int syn : {0, 1}) {
        params_.param.syn_mode = syn;
        SvStepRun run(params_);
        loadBreakingPoints(run);
        // The count is taken before the quality filter, so it is 7 in both modes although one mode
        // drops two of the records.
        EXPECT_EQ(run.recordsRead, 7u) << syn;
        std::vector<uint32_t> positions;
        for (const BreakpointRecord& r : run.records["chr1"])
            positions.push_back(r.pos);
        // The threshold of 6 drops 101, with a mean of exactly 6, and 301, with no reads and no
        // quality. Syn mode keeps both.
        if (syn == 0)
            EXPECT_EQ(positions, (std::vector<uint32_t>{201, 401, 996, 1001}));
        else
            EXPECT_EQ(positions, (std::vector<uint32_t>{101, 201, 301, 401, 996, 1001}));
        ASSERT_EQ(run.records["chr2"].size(), 1u);
        // This is the line at chr2:51 with 9 reads: the depth 16 is 9 + 7 and the end 52 is 51 +
        // 1, as clipLine() writes them.
        const BreakpointRecord& r = run.records["chr2"][0];
        EXPECT_EQ(r.side, 'L');
        EXPECT_EQ(r.supportReads, 9u);
        EXPECT_EQ(r.mapqSum, 540u);
        EXPECT_EQ(r.depth, 16);
        EXPECT_EQ(r.endPos, 52u);
        // On the left side the clipped bases come before the anchored ones, so the 5 bases of alt
        // lead the 20 of ref. The right side below has them the other way round.
        EXPECT_EQ(fullSequence(r), "TTGCAACGTACGTACGTACGTACGT");
        EXPECT_EQ(r.clippedLen, 5);
        EXPECT_EQ(r.anchoredLen, 20);
        // The list is in position order, so the last entry is the 'R' line at 1001.
        const BreakpointRecord& right = run.records["chr1"].back();
        EXPECT_EQ(fullSequence(right), "ACGTACGTACGTACGTACGTTTGCA");
        EXPECT_EQ(run.contigOrdinals, (std::map<std::string, int>{{"chr1", 0}, {"chr2", 1}}));
        EXPECT_EQ(run.orderedNames, (std::vector<std::string>{"chr1", "chr2"}));
    }
}

// A count that is not a number must raise an error, not be read as 0 or skipped, and the message
// must name the contig and position so that the line can be found.
TEST_F(SvStepTest, MalformedCountStopsTheLoad)
{
    std::string bad = clipLine("chr1", 101, 'L', 2, 12);
    bad.replace(bad.find("rct=2"), 5, "rct=x2");
    params_.dataPath = evidence("data", {bad});
    SvStepRun run(params_);
    try {
        loadBreakingPoints(run);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("chr1:101"), std::string::npos) << e.what();
    }
}

// The log of one run; the SV VCF is left at params.outputPath.
std::string runLogged(const SvStepParams& params)
{
    // Capturing starts before the run, so that messages written while the settings are worked out
    // are included.
    CaptureStderr();
    try {
        RunSVDetection(params);
    } catch (...) {
        // The capture must end before the exception goes on, because GoogleTest allows only one
        // stderr capture at a time and a caller may run again after a failure.
        GetCapturedStderr();
        throw;
    }
    return GetCapturedStderr();
}

// The whole log is compared, so a run on empty evidence without debug may write nothing but the
// kinds line. The kinds appear in the fixed order DEL, INV, DUP, FUS, and the name in the error is
// in upper case.
TEST_F(SvStepTest, SelectedKindsAreLogged)
{
    const struct {
        int syn;
        const char* svType;
        const char* line;
    } cases[] = {
        {0, "", "SV detections with FUS \n"},
        {1, "", "SV detections with DEL INV DUP \n"},
        {0, "all", "SV detections with DEL INV DUP FUS \n"},
        {0, "INV,FUS", "SV detections with INV FUS \n"},
        {0, "what", "Error: unrecognized SV Type: WHAT\nSV detections with \n"},
    };
    for (const auto& c : cases) {
        params_.param.syn_mode = c.syn;
        params_.param.sv_type = c.svType;
        EXPECT_EQ(runLogged(params_), c.line) << c.svType;
    }
}

// An override of -1000 or less means automatic, which is 3 for a single record. Anything above it
// is taken as it stands, even the negative -999.
TEST_F(SvStepTest, ReadSupportOverride)
{
    params_.dataPath = evidence("data", {clipLine("chr1", 101, 'L', 5, 300)});
    params_.debug = true;
    const struct {
        int32_t override;
        const char* line;
    } cases[] = {
        {-1000, "\rmin_read_support = 3                \n"},
        {-1001, "\rmin_read_support = 3                \n"},
        {-999, "\rmin_read_support = -999                \n"},
        {8, "\rmin_read_support = 8                \n"},
    };
    for (const auto& c : cases) {
        params_.param.final_min_read_support = c.override;
        const std::string log = runLogged(params_);
        EXPECT_NE(log.find(c.line), std::string::npos) << c.override << log;
    }
}

// Of the three lines, the one at chr1:101 has a mean quality of 6 and is dropped, the other two
// have 60 and 10. This gives 3 records read and 2 loaded.
TEST_F(SvStepTest, DebugLog)
{
    params_.dataPath = evidence("data", {clipLine("chr1", 101, 'L', 2, 12), clipLine("chr1", 201, 'L', 5, 300),
                                         clipLine("chr2", 301, 'R', 4, 40)});
    std::string quiet = runLogged(params_);
    // The read-pair stage reports its progress whatever the debug flag.
    EXPECT_EQ(quiet.substr(0, quiet.find("VAdi 3rd stage: progress")), "SV detections with FUS \n");

    params_.debug = true;
    const std::string log = runLogged(params_);
    // The entries are searched one by one and their order is not checked, except where one entry
    // spans several lines. The input block shows the unresolved read support of -1000, the final
    // block the 3 it was resolved to. The spelling must match the log letter for letter.
    for (const char* line : {
             "SV detections with FUS \n",
             "Input params: \n\tsyn_mode=0\n\tpairend_mode=1\n\tsv_type=\n\tmin_mapQ=6\n\tNormal sample=N\n"
             "\tTumor_sample=T\n\tgaptolinit=20\n\tMinSVSize=150\n\tMaxSVSize=2147483647\n\tMinMutLen=40\n"
             "\tMinReadSupport=8\n\tInitMinMutLen=70\n\tInitMinReadSupport=5\n\tminMatchLen=40\n\tMaxGap=1000\n"
             "\tMinGap=-500\n\tisize_margin=500\n\tminReadPairSupport=10\n\tmin_read_support=-1000\n"
             "Current mem: ",
             "Read 3 records\n",
             "With default min_read_support (3), there are 2 breaking points\n",
             "With min_read_support 3, there are 2 breaking points\n",
             "With MapQ threshold 6, there are 2 breaking points\n",
             "\rLoad 2.                     \n",
             "\rDetecting                                 ",
             "Final params: \n\tsyn_mode=0\n\tpairend_mode=1\n\tmin_mapQ=6\n\tgaptolinit=20\n",
             "\tmin_read_support=3\nAfter BND pairng: Current mem: ",
             "Elapsed time in BND pairing ",
             "After INS pairng: Current mem: ",
             "Cluster pairs\nElapsed time before clustering ",
             "Elapsed time during clustering ",
             "\rIdentified 0 SVs             \nCurrent mem: ",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- in ---\n" << log;
    EXPECT_EQ(log.find("Realigning"), std::string::npos);
    EXPECT_EQ(log.find("Dedup"), std::string::npos);

    // Syn mode together with a mapping command brings in the Dedup and Realigning stages that the
    // log above must lack, and leaves out the INS pairing and the clustering of pairs.
    params_.param.syn_mode = 1;
    params_.mapCommand = "unused";
    const std::string syn = runLogged(params_);
    EXPECT_NE(syn.find("\rDedup chr1........              \rDedup chr2"), std::string::npos) << syn;
    EXPECT_NE(syn.find("\rRealigning...   \r"), std::string::npos);
    EXPECT_EQ(syn.find("Cluster pairs"), std::string::npos);
    EXPECT_EQ(syn.find("After INS pairng"), std::string::npos);
}

// Runs once with a normal sample and once without; an empty normal name must drop its column and
// leave the rest of the header unchanged.
TEST_F(SvStepTest, EmptyEvidenceGivesAnIndexedHeaderOnlyVcf)
{
    if (testutil::shellOut("command -v bcftools tabix >/dev/null && echo ok") != "ok\n")
        GTEST_SKIP() << "bcftools or tabix not installed";
    for (const char* normal : {"N", ""}) {
        params_.normalSample = normal;
        runLogged(params_);
        const std::string out = params_.outputPath;
        const std::string header = testutil::shellOk("bcftools view -h " + testutil::quoted(out));
        const std::string columns = *normal ? "FORMAT\tT\tN\n" : "FORMAT\tT\n";
        // The newline at the end of the column list makes sure that no further sample column
        // follows.
        EXPECT_NE(header.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\t" + columns), std::string::npos)
            << header;
        for (const char* line : {"##ALT=<ID=BND,Description=\"Breakend\">", "##FORMAT=<ID=AD,",
                                 "##FILTER=<ID=q30,", "##contig=<ID=chr1,length=6000>",
                                 "##contig=<ID=chr2,length=3000>", "##INFO=<ID=MATEID,"})
            EXPECT_NE(header.find(line), std::string::npos) << line;
        EXPECT_EQ(testutil::shellOk("bcftools view -H " + testutil::quoted(out) + " | wc -l"), "0\n");
        // The index names only contigs that have records, so the list is empty although the header
        // declares two contigs.
        EXPECT_EQ(testutil::shellOk("tabix -l " + testutil::quoted(out)), "");
        // Nothing of the step is left behind in the run's directory.
        EXPECT_EQ(testutil::shellOk("ls -A " + testutil::quoted(tmp_)), "");
    }
    // Syn mode names the symbolic kinds.
    params_.param.syn_mode = 1;
    // The sample settings are still those of the last pass, without a normal, and the output
    // replaces the file of that pass.
    runLogged(params_);
    const std::string header = testutil::shellOk("bcftools view -h " + testutil::quoted(params_.outputPath));
    EXPECT_NE(header.find("##ALT=<ID=INV,Description=\"Inversion\">"), std::string::npos);
    EXPECT_EQ(header.find("##ALT=<ID=BND"), std::string::npos);
}

// A run that fails must clean up its scratch files just as a successful one does.
TEST_F(SvStepTest, ScratchFileGoesOnFailure)
{
    // The parent directory does not exist, so the output cannot be created and the run has to
    // throw.
    params_.outputPath = dir_ + "/missing/sv.vcf.gz";
    EXPECT_ANY_THROW(runLogged(params_));
    EXPECT_EQ(testutil::shellOk("ls -A " + testutil::quoted(tmp_)), "");
    params_.matePath = dir_ + "/none.vcf.gz";
    // A second run is possible here because runLogged() closed its capture when the first one
    // threw.
    EXPECT_ANY_THROW(runLogged(params_));
}

} // namespace
