// The calling stage: record lines, clusters and cluster shards, the ids of
// shard calling, and whole runs through a stand-in base caller, checked
// with bcftools and tabix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/SvCaller.h"
#include "base/coop.h"
#include "driver/run_process.h"
#include "readdata/FAHandle.h"
#include "readdata/VCFHeader.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::shellOk;
using testutil::shellOut;

namespace {

// Both contigs get this length. It must stay above the largest end used in the tests, 2000 + 3000
// * 129 + 200 = 389200 in the whole run, and it matches the length=400000 that the header check
// expects.
constexpr uint32_t kContigLength = 400000;

// Positions are 0-based boundaries. In the expected lines a plus end at 1000 is anchored on base
// 999, the last one before it, and a minus end at 3000 on base 3000 itself.
SvEdgeEnd end(int32_t tid, uint32_t pos, bool plus)
{
    SvEdgeEnd e;
    e.tid = tid;
    e.pos = pos;
    e.plus = plus;
    return e;
}

// The bounds of both ends collapse to the exact positions, so a test about inexact ends has to
// widen pos1Min to pos2Max itself. A junction of false makes a segment, which is neither clustered
// nor written.
SVCalledCandidate candidate(SvEdgeEnd b0, SvEdgeEnd b1, int32_t distOff = 0, bool junction = true)
{
    SVCalledCandidate c;
    c.end1 = b0;
    c.end2 = b1;
    c.dist_off = distOff;
    c.junction = junction;
    c.support = 3;
    c.pos1Min = c.pos1Max = b0.pos;
    c.pos2Min = c.pos2Max = b1.pos;
    return c;
}

// A deletion-like candidate over [lo, hi] on tid.
SVCalledCandidate linear(uint32_t lo, uint32_t hi, int32_t tid = 0)
{
    // Plus at the low end and minus at the high end is the orientation that isLinear accepts; two
    // ends of the same strand count as a breakend.
    return candidate(end(tid, lo, true), end(tid, hi, false));
}

// The reference is costly to make, so it is built once and shared by the suite through static
// pointers, while parameters, candidates and header belong to the fixture object that gtest
// creates anew for each test.
class SvCallerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory name has to be set first, because ref() and file() dereference it.
        dir_ = new std::string(testutil::scratchDir("svcaller"));
        seqs_ = new std::vector<std::string>;
        // A fixed seed gives the same bases on each run. The tests take their expected REF text
        // from the sequences kept in seqs_, so no base is spelled out in them.
        std::mt19937 rng(24121);
        std::ostringstream fa;
        for (const char* name : {"chr2", "chr5"}) {
            std::string seq(kContigLength, 'N');
            for (char& c : seq)
                c = "ACGT"[rng() % 4];
            fa << ">" << name << "\n";
            // Lines are of equal width except the last, which faidx requires: 400000 bases make
            // 6666 lines of 60 and one of 40.
            for (size_t i = 0; i < seq.size(); i += 60)
                fa << seq.substr(i, 60) << "\n";
            seqs_->push_back(seq);
        }
        FILE* f = std::fopen(ref().c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = fa.str();
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the text, so samtools indexes the complete file.
        std::fclose(f);
        shellOk("samtools faidx " + testutil::quoted(ref()));
        // The raw pointer takes over ownership from the smart pointer, since the handle has to
        // outlive the single tests; TearDownTestSuite deletes it.
        fasta_ = FAHandle::open(ref().c_str()).release();
    }
    static void TearDownTestSuite()
    {
        // The handle goes before the directory holding its file, and dir_ is freed only after the
        // command that names it has run.
        delete fasta_;
        shellOut("rm -rf " + testutil::quoted(*dir_));
        delete dir_;
        delete seqs_;
    }

    static std::string file(const std::string& name) { return *dir_ + "/" + name; }
    static std::string ref() { return file("ref.fa"); }
    // Takes a 0-based half-open range, so bases(0, 999, 1000) is the one base that VCF calls
    // position 1000.
    static std::string bases(int tid, uint32_t beg, uint32_t end)
    {
        return (*seqs_)[static_cast<size_t>(tid)].substr(beg, end - beg);
    }

    // Set the parameters and candidates before calling this. The reference is only lent to the
    // caller: many callers use the one handle and the tear-down deletes it.
    SvCaller makeCaller()
    {
        SvCaller caller(param_, contigs_, names_, cands_, header_, file("out.vcf.gz"));
        caller.reference = fasta_;
        caller.samples = {"s"};
        return caller;
    }

    LongReadSV::Param param_;
    // The index in this list is the tid used by end(), and names_ and seqs_ have to keep the same
    // order: chr2 is 0 and chr5 is 1.
    const std::vector<Contig> contigs_ = {{"chr2", 0, static_cast<int32_t>(kContigLength)},
                                          {"chr5", 0, static_cast<int32_t>(kContigLength)}};
    const std::map<std::string, int> names_ = {{"chr2", 0}, {"chr5", 1}};
    // The caller works on this deque itself and not on a copy: clusters point at its elements, and
    // the whole run finds the status flags set here afterwards.
    std::deque<SVCalledCandidate> cands_;
    // Filled in through the caller by completeHeader(), then read back from here.
    VCFHeader header_;

    inline static std::string* dir_ = nullptr;
    inline static std::vector<std::string>* seqs_ = nullptr;
    inline static FAHandle* fasta_ = nullptr;
};

// ---------------------------------------------------------------- records

TEST_F(SvCallerTest, RecordLines)
{
    // An empty expected line stands for a refusal by formatRecord. The three limits are spelled
    // out per case, so the rows do not depend on the parameter defaults.
    struct Case {
        const char* what;
        SVCalledCandidate rec;
        std::string expected; // empty: not written
        double minAf = 0.15;
        int minSvSize = 25;
        int debug = 0;
    };
    // The first depth is that of the reference allele, followed by one for each consensus in the
    // same order, so {3, 1} means three reference reads and one for the consensus.
    auto rec = [](SVCalledCandidate c, std::vector<std::string> cons, std::vector<int32_t> ad) {
        c.consensuses = std::move(cons);
        c.ad = std::move(ad);
        return c;
    };
    // Group a lists the haplotypes carrying allele a. With three haplotypes, 1 and 2 are the sides
    // of PGT: {{0, 2}, {1}} puts the alternate allele on 1 and gives 1|0. In {{0}, {1, 2}} the
    // reference has neither of them, so PID and PGT are left out. With two haplotypes the sides
    // are 0 and 1.
    auto phased = [](SVCalledCandidate c, uint32_t hapCount, std::vector<std::vector<int32_t>> groups) {
        c.hapCount = hapCount;
        c.hapGroups = std::move(groups);
        c.pid = "pidA";
        return c;
    };
    // Spans the 100 bases from 1000 to 1100, so a consensus of 10 bases gives SVLEN 10 - 100 =
    // -90.
    const SVCalledCandidate del = candidate(end(0, 1000, true), end(0, 1100, false));
    const std::string del100 = "chr2\t1001\t.\t" + bases(0, 1000, 1100) + "\t";
    const std::string ten = "ACGTACGTAC";
    // A join on the plus side of 1000 is written at the base before it, which is index 999 and POS
    // 1000.
    const std::string anchor = bases(0, 999, 1000), base3000 = bases(0, 3000, 3001);
    SVCalledCandidate debugged = rec(del, {ten}, {3, 1});
    debugged.cid = 30007;
    debugged.rid = 2;
    // Apart from this flag it equals the first row, which is written, so the flag alone must cause
    // the refusal.
    SVCalledCandidate segment = rec(del, {ten}, {3, 1});
    segment.junction = false;

    // AF is an allele's depth over the sum of all depths. Depths 2, 5, 3 give 0.500 and 0.300 for
    // the alternates, and the reference with 0.2 is left out of the genotype although it passes
    // min_af, as only two alleles are called. In the breakend rows SVLEN is one less than the
    // consensus length. Two rows lower min_af to 0 so that the frequency limit cannot be what
    // rejects them.
    std::vector<Case> cases = {
        {"one alternate allele", rec(del, {ten}, {3, 1}),
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.250;END=1101\tGT:AD\t0/1:3,1"},
        {"no reference depth", rec(del, {ten}, {0, 5}),
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=1.000;END=1101\tGT:AD\t1/1:0,5"},
        {"no alternate depth", rec(del, {ten}, {10, 0}), ""},
        {"no depth at all", rec(del, {ten}, {0, 0}), ""},
        {"three called alleles: the two best supported", rec(del, {ten, "ACGTA"}, {2, 5, 3}),
         del100 + ten + ",ACGTA\t60\t.\tSVTYPE=DEL;SVLEN=-90,-95;AF=0.500,0.300;END=1101\tGT:AD\t1/2:2,5,3"},
        {"deletion and insertion consensuses",
         rec(candidate(end(0, 1000, true), end(0, 2000, false)), {std::string(10, 'A'), std::string(1100, 'C')},
             {2, 3, 3}),
         "chr2\t1001\t.\t" + bases(0, 1000, 2000) + "\t" + std::string(10, 'A') + "," + std::string(1100, 'C') +
             "\t60\t.\tSVTYPE=DEL;SVLEN=-990,100;AF=0.375,0.375;END=2001\tGT:AD\t1/2:2,3,3"},
        {"difference of 24", rec(del, {std::string(76, 'G')}, {3, 3}), ""},
        {"difference of 25", rec(del, {std::string(75, 'G')}, {3, 3}),
         del100 + std::string(75, 'G') + "\t60\t.\tSVTYPE=DEL;SVLEN=-25;AF=0.500;END=1101\tGT:AD\t0/1:3,3"},
        {"difference of 24 with a smaller min_sv_size", rec(del, {std::string(76, 'G')}, {3, 3}),
         del100 + std::string(76, 'G') + "\t60\t.\tSVTYPE=DEL;SVLEN=-24;AF=0.500;END=1101\tGT:AD\t0/1:3,3", 0.15,
         24},
        {"consensus as long as the span: breakends", rec(del, {std::string(100, 'T')}, {3, 3}),
         "chr2\t1000\t.\t" + anchor + "\t" + anchor + std::string(100, 'T') +
             "[chr2:1101[\t60\t.\tSVTYPE=BND;SVLEN=99;AF=0.500;END=1001\tGT:AD\t0/1:3,3"},
        {"insertion at one point", rec(candidate(end(0, 1000, true), end(0, 1000, false), 300), {std::string(30, 'T')}, {3, 3}),
         "chr2\t1000\t.\t" + anchor + "\t" + anchor + std::string(30, 'T') +
             "[chr2:1001[\t60\t.\tSVTYPE=INS;SVLEN=29;AF=0.500;END=1001\tGT:AD\t0/1:3,3"},
        {"insertion between two points", rec(candidate(end(0, 1000, true), end(0, 1002, false), 300), {std::string(40, 'A')}, {3, 3}),
         "chr2\t1001\t.\t" + bases(0, 1000, 1002) + "\t" + std::string(40, 'A') +
             "\t60\t.\tSVTYPE=INS;SVLEN=38;AF=0.500;END=1003\tGT:AD\t0/1:3,3"},
        {"a join to another contig", rec(candidate(end(0, 1000, true), end(1, 5000, false)), {"ACG"}, {3, 3}),
         "chr2\t1000\t.\t" + anchor + "\t" + anchor +
             "ACG[chr5:5001[\t60\t.\tSVTYPE=BND;SVLEN=2;AF=0.500;END=1001\tGT:AD\t0/1:3,3"},
        {"a join from the right", rec(candidate(end(0, 3000, false), end(1, 6000, true)), {"ACG"}, {3, 3}),
         "chr2\t3001\t.\t" + base3000 + "\t]chr5:6000]ACG" + base3000 +
             "\t60\t.\tSVTYPE=BND;SVLEN=2;AF=0.500;END=3002\tGT:AD\t0/1:3,3"},
        {"debug adds the ids", debugged,
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.250;END=1101;CID=30007;RID=2\tGT:AD\t0/1:3,1", 0.15, 25,
         1},
        {"three haplotypes, 1|0", phased(rec(del, {ten}, {3, 3}), 3, {{0, 2}, {1}}),
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.500;END=1101\tGT:AD:PID:PGT\t0/1:3,3:pidA:1|0"},
        {"three haplotypes, 0|1", phased(rec(del, {ten}, {3, 3}), 3, {{0, 1}, {2}}),
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.500;END=1101\tGT:AD:PID:PGT\t0/1:3,3:pidA:0|1"},
        {"two haplotypes", phased(rec(del, {ten}, {3, 3}), 2, {{0}, {1}}),
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.500;END=1101\tGT:AD:PID:PGT\t0/1:3,3:pidA:0|1"},
        {"reference allele without a phase", phased(rec(del, {ten}, {3, 3}), 3, {{0}, {1, 2}}),
         del100 + ten + "\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.500;END=1101\tGT:AD\t0/1:3,3"},
        {"a segment record", segment, ""},
        {"no ALT allele", rec(del, {}, {5}), "", 0.0},
        {"depths without their alleles", rec(del, {ten}, {5}), "", 0.0},
        {"an empty consensus", rec(del, {""}, {3, 3}), ""},
        {"a join before the contig start", rec(candidate(end(0, 0, true), end(1, 10, false)), {"A"}, {3, 3}), ""},
    };

    std::vector<std::string> written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        param_.min_af = c.minAf;
        param_.min_sv_size = c.minSvSize;
        param_.debug = c.debug;
        // Made anew for each case, after its limits have been put into param_.
        SvCaller caller = makeCaller();
        std::string line;
        uint32_t begin = 0, endPos = 0;
        const bool ok = caller.formatRecord(c.rec, line, begin, endPos);
        EXPECT_EQ(ok, !c.expected.empty()) << line;
        // A refused record leaves nothing to compare and must not reach the bcftools checks below.
        if (!ok)
            continue;
        EXPECT_EQ(line, c.expected);
        EXPECT_LT(begin, endPos);
        written.push_back(line);
    }

    // Every line is a valid record of the completed header, with the
    // reference bases bcftools finds.
    param_ = LongReadSV::Param();
    // Debug stays on so that the header declares CID and RID, which one of the collected lines
    // carries.
    param_.debug = 1;
    SvCaller caller = makeCaller();
    caller.completeHeader();
    // The number starts at offset 5, after "chr2" and the tab. This holds because each case puts
    // its first end on chr2; chr5 occurs only inside ALT as the mate.
    std::stable_sort(written.begin(), written.end(), [](const std::string& a, const std::string& b) {
        return std::stoul(a.substr(5)) < std::stoul(b.substr(5));
    });
    // bcftools norm refuses breakend ALTs: their REF base is checked with
    // samtools instead.
    const std::string head = header_.text();
    // The first text gets all the lines for bcftools view, the second only those without breakends
    // for bcftools norm.
    std::string text = head, resolved = head;
    for (const std::string& line : written) {
        text += line + "\n";
        std::vector<std::string> cols;
        std::stringstream in(line);
        for (std::string col; std::getline(in, col, '\t');)
            cols.push_back(col);
        // Column 4 is ALT, and square brackets occur there only in breakend notation.
        if (cols[4].find_first_of("[]") == std::string::npos) {
            resolved += line + "\n";
            continue;
        }
        // The region is a single base. The faidx output starts with a name line, which is cut off
        // before the comparison with REF, so a REF longer than one base would fail too.
        const std::string fa = shellOut("samtools faidx " + testutil::quoted(ref()) + " " + cols[0] + ":" + cols[1] +
                                        "-" + cols[1]);
        EXPECT_EQ(fa.substr(fa.find('\n') + 1), cols[3] + "\n") << line;
    }
    // A lambda that returns a value cannot use ASSERT, so a failed open is reported with EXPECT
    // and the path is still returned.
    auto save = [&](const std::string& name, const std::string& content) {
        const std::string path = file(name);
        FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        return path;
    };
    int status = 0;
    // Header lines are suppressed and messages discarded, so each newline counted below is one
    // record that bcftools could parse.
    const std::string viewed =
        shellOut("bcftools view -H " + testutil::quoted(save("records.vcf", text)) + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::count(viewed.begin(), viewed.end(), '\n'), static_cast<long>(written.size())) << viewed;
    // With --check-ref e a REF that differs from the FASTA makes the command fail. The records
    // themselves go to /dev/null, and the captured text holds the messages and the summary line.
    const std::string norm = shellOut("bcftools norm --check-ref e -f " + testutil::quoted(ref()) + " " +
                                          testutil::quoted(save("resolved.vcf", resolved)) + " -o /dev/null 2>&1",
                                      &status);
    EXPECT_EQ(status, 0) << norm;
    // Lines of the file minus lines of the header give the number of records, so the total shows
    // that norm read each of them.
    EXPECT_TRUE(contains(norm, "total/split/realigned/skipped:\t" +
                                   std::to_string(std::count(resolved.begin(), resolved.end(), '\n') -
                                                  std::count(head.begin(), head.end(), '\n'))))
        << norm;
    EXPECT_TRUE(contains(text, "##contig=<ID=chr2,length=400000>\n")) << text;
    EXPECT_TRUE(contains(text, "\tFORMAT\ts\n")) << text;
    for (const char* key : {"SVTYPE", "SVLEN", "AF", "END", "CID", "RID"})
        EXPECT_TRUE(contains(text, std::string("##INFO=<ID=") + key + ",")) << key;
    for (const char* key : {"GT", "AD", "PID", "PGT"})
        EXPECT_TRUE(contains(text, std::string("##FORMAT=<ID=") + key + ",")) << key;
}

TEST_F(SvCallerTest, ReadsWithoutSampleGiveSitesOnlyRecords)
{
    SvCaller caller = makeCaller();
    // Without a sample the line has to end after INFO, with no FORMAT and no genotype column,
    // although the depths are still used for AF.
    caller.samples.clear();
    SVCalledCandidate rec = candidate(end(0, 1000, true), end(0, 1100, false));
    rec.consensuses = {"ACGTACGTAC"};
    rec.ad = {3, 1};
    std::string line;
    uint32_t begin = 0, endPos = 0;
    ASSERT_TRUE(caller.formatRecord(rec, line, begin, endPos));
    EXPECT_EQ(line, "chr2\t1001\t.\t" + bases(0, 1000, 1100) + "\tACGTACGTAC\t60\t.\tSVTYPE=DEL;SVLEN=-90;AF=0.250;END=1101");
    // The reported interval is 0-based and half-open, 1000 to 1100, while the line itself says POS
    // 1001.
    EXPECT_EQ(begin, 1000u);
    EXPECT_EQ(endPos, 1100u);
}

TEST_F(SvCallerTest, CallStatusText)
{
    // The letters come in the order M, L, R, followed by one digit. If both digit flags are set, 1
    // wins over 2, as the last case shows.
    EXPECT_EQ(callStatusText(0), "0");
    EXPECT_EQ(callStatusText(SV_STATUS_L | SV_STATUS_R | SV_STATUS_1), "LR1");
    EXPECT_EQ(callStatusText(SV_STATUS_M | SV_STATUS_2), "M2");
    EXPECT_EQ(callStatusText(SV_STATUS_M | SV_STATUS_L | SV_STATUS_R | SV_STATUS_1 | SV_STATUS_2), "MLR1");
}

// ---------------------------------------------------------------- clusters

// The clusters as lists of candidate indexes.
std::vector<std::vector<size_t>> clusterIndexes(SvCaller& caller)
{
    // Clusters hold pointers into caller.candidates, so members are identified by address.
    // Comparing values could not tell two equal candidates apart.
    std::deque<SvCallCluster> clusters;
    caller.clusterCandidates(clusters);
    std::vector<std::vector<size_t>> out;
    for (const SvCallCluster& c : clusters) {
        out.emplace_back();
        for (const SVCalledCandidate* m : c)
            for (size_t i = 0; i < caller.candidates.size(); ++i)
                if (&caller.candidates[i] == m)
                    out.back().push_back(i);
    }
    return out;
}

TEST_F(SvCallerTest, Clusters)
{
    using Clusters = std::vector<std::vector<size_t>>;
    // Its ends lie on two contigs, so it is not linear whatever the positions.
    const SVCalledCandidate bnd = candidate(end(0, 20000, true), end(1, 500, false));
    struct Case {
        const char* what;
        std::vector<SVCalledCandidate> cands;
        Clusters expected;
        bool ignoreBnd = true;
    };
    // A space of 900 bases between two members still joins them and one of 1000 does not. In the
    // last two rows the extent decides: 10000 to 20001 is cut and 10000 to 20000 is not. Both
    // spaces there are 500 wide, and the cut falls at the first, which leaves 14500 to 20001 as
    // one cluster.
    const Case cases[] = {
        {"overlapping within the padding", {linear(10000, 10500), linear(11400, 12000)}, {{0, 1}}},
        {"just beyond the padding", {linear(10000, 10500), linear(11500, 12000)}, {{0}, {1}}},
        {"two contigs", {linear(10000, 10500), linear(10000, 10500, 1)}, {{0}, {1}}},
        {"breakends ignored", {linear(10000, 10500), bnd, linear(10600, 10700)}, {{0, 2}}},
        {"breakends stand alone, ahead of the open cluster", {linear(10000, 10500), bnd, linear(10600, 10700)},
         {{1}, {0, 2}}, false},
        {"segments are in no cluster",
         {linear(10000, 10500), candidate(end(0, 10100, false), end(0, 10400, true), 300, false)},
         {{0}}},
        {"three members over 10001 bases",
         {linear(10000, 14000), linear(14500, 18000), linear(18500, 20001)},
         {{0}, {1, 2}}},
        {"three members over 10000 bases",
         {linear(10000, 14000), linear(14500, 18000), linear(18500, 20000)},
         {{0, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cands_.assign(c.cands.begin(), c.cands.end());
        // Has to be set before the caller is made, like the candidates above.
        param_.ignore_bnd = c.ignoreBnd;
        SvCaller caller = makeCaller();
        EXPECT_EQ(clusterIndexes(caller), c.expected);
    }
}

TEST_F(SvCallerTest, LinearRanges)
{
    // The range is compared only for linear candidates, so the breakend rows leave lo and hi at
    // zero.
    struct Case {
        const char* what;
        SVCalledCandidate cand;
        bool linear;
        uint32_t lo = 0, hi = 0;
    };
    // Only the outer bounds are widened, to show that the range runs from the first end's minimum
    // to the second end's maximum: 9900 to 10300 instead of 10000 to 10100.
    SVCalledCandidate spread = linear(10000, 10100);
    spread.pos1Min = 9900;
    spread.pos2Max = 10300;
    // The ends are 150000 apart and the read distance is 160000. The raised pos1Max has no effect
    // on the range here; it matters further down, where the first end alone gives the range.
    SVCalledCandidate far = candidate(end(0, 10000, true), end(0, 160000, false), 160000);
    far.pos1Max = 10050;
    const Case cases[] = {
        {"near: both ends' bounds", spread, true, 9900, 10300},
        {"far, read distance beyond: both ends' bounds", far, true, 10000, 160000},
        {"far, read distance short: a breakend", candidate(end(0, 10000, true), end(0, 160000, false), 100), false},
        {"same strands: a breakend", candidate(end(0, 10000, true), end(0, 10100, true)), false},
        {"two contigs: a breakend", candidate(end(0, 10000, true), end(1, 10100, false)), false},
    };
    SvCaller caller = makeCaller();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(caller.isLinear(c.cand), c.linear);
        if (!c.linear)
            continue;
        uint32_t lo = 0, hi = 0;
        caller.linearRange(c.cand, lo, hi);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
    // Beyond 99999 bases with a short read distance only the first end's
    // bounds count.
    param_.max_sv_size = 200000;
    // The limit of 200000 is above the span of 150000. That makes the candidate linear even with a
    // read distance of 100, which the default limit does not.
    SvCaller wide = makeCaller();
    uint32_t lo = 0, hi = 0;
    wide.linearRange(far, lo, hi);
    EXPECT_EQ(hi, 160000u);
    // Keeps pos1Max at 10050, so the first end alone gives the range 10000 to 10050.
    SVCalledCandidate farShort = far;
    farShort.dist_off = 100;
    ASSERT_TRUE(wide.isLinear(farShort));
    wide.linearRange(farShort, lo, hi);
    EXPECT_EQ(lo, 10000u);
    EXPECT_EQ(hi, 10050u);
}

TEST_F(SvCallerTest, OversizedClustersAreSplit)
{
    // With 1001 members the extent is 10 + 1000 * 9 = 9010 bases, below the 10000 at which a
    // cluster is cut for its length. The member count alone therefore causes the split.
    for (const size_t n : {size_t(1000), size_t(1001)}) {
        SCOPED_TRACE(n);
        cands_.clear();
        // Overlapping members over 9000 bases.
        for (size_t i = 0; i < n; ++i)
            cands_.push_back(linear(static_cast<uint32_t>(10000 + i * 9), static_cast<uint32_t>(10000 + i * 9) + 10));
        SvCaller caller = makeCaller();
        const auto clusters = clusterIndexes(caller);
        // Splitting must neither lose nor repeat a candidate, so the sizes have to add up to the
        // input.
        size_t members = 0;
        for (const auto& c : clusters)
            members += c.size();
        EXPECT_EQ(members, n);
        if (n == 1000) {
            ASSERT_EQ(clusters.size(), 1u);
        } else {
            EXPECT_GT(clusters.size(), 1u);
            for (const auto& c : clusters)
                EXPECT_LT(c.size(), 1000u);
        }
    }
}

// The arguments are the extent limit, the member limit, the ends, starts and gaps, the half-open
// range of members to look at, and the list receiving the cuts. A cut is the index of the first
// member after it.
TEST(SvSplit, CutsAtTheSmallestGapFirst)
{
    // Gaps 50, -200, 300 and an extent above the limit.
    const std::vector<uint32_t> ends = {150, 5100, 5700, 20000}, starts = {0, 100, 5300, 5400};
    // Each value is a member's end minus the next member's start, so a negative one is open space:
    // 150 - 100 = 50, 5100 - 5300 = -200, 5700 - 5400 = 300. The smallest value is thus the widest
    // space.
    const std::vector<int32_t> gaps = {50, -200, 300};
    std::vector<size_t> cuts;
    split(10000, 1000, ends, starts, gaps, 0, 4, cuts);
    ASSERT_FALSE(cuts.empty());
    // The whole range covers 20000 bases and is cut at -200, before member 2. Members 0 and 1 then
    // cover 5100 bases and stay together, while 2 and 3 still cover 14700 and are cut before
    // member 3.
    EXPECT_EQ(cuts[0], 2u);
    // Cuts are recorded in the order they are made, not by position, so they are sorted before the
    // full comparison.
    std::sort(cuts.begin(), cuts.end());
    EXPECT_EQ(cuts, (std::vector<size_t>{2, 3}));
    // Members below both limits are not cut.
    cuts.clear();
    split(10000, 1000, ends, starts, gaps, 0, 2, cuts);
    EXPECT_TRUE(cuts.empty());
    // Nor a single member.
    split(10, 1, ends, starts, gaps, 3, 4, cuts);
    EXPECT_TRUE(cuts.empty());
}

TEST_F(SvCallerTest, ClusterShards)
{
    // The expected sizes count clusters per shard, not candidates.
    struct Case {
        const char* what;
        std::vector<SVCalledCandidate> cands;
        std::vector<size_t> shardSizes;
    };
    // Starts exactly 100000 apart still share a shard and one base more opens a new one. A change
    // of contig always does, even for positions that are close.
    const Case cases[] = {
        {"100000 apart", {linear(100000, 100100), linear(200000, 200100)}, {2}},
        {"100001 apart", {linear(100000, 100100), linear(200001, 200100)}, {1, 1}},
        {"another contig", {linear(100000, 100100), linear(100500, 100600, 1)}, {1, 1}},
        {"no candidates", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cands_.assign(c.cands.begin(), c.cands.end());
        SvCaller caller = makeCaller();
        std::deque<SvCallCluster> clusters;
        caller.clusterCandidates(clusters);
        std::deque<SvClusterShard> shards;
        caller.makeShards(clusters, shards);
        std::vector<size_t> sizes;
        for (const SvClusterShard& s : shards)
            sizes.push_back(s.size());
        EXPECT_EQ(sizes, c.shardSizes);
    }
}

// ---------------------------------------------------------------- shard calling

// Each candidate call gives one record, a region call two; the region
// result is set per test.
class FakeBaseCaller : public SvBaseCaller {
public:
    // The result steers the caller, as the cases below show: 0 keeps the region's records, 1 skips
    // the linear members, and 2 has each of them called singly.
    explicit FakeBaseCaller(int regionResult) : regionResult_(regionResult) {}
    void callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out) override
    {
        out.clear();
        // Set on the candidate before the copy is made, so the record carries the flag as well.
        cand.status |= SV_STATUS_1;
        out.emplace_back(cand);
    }
    int callRegionBases(int32_t tid, uint32_t start, uint32_t stop, std::deque<SVCalledCandidate>& out) override
    {
        out.clear();
        // Both records are handed over whatever the result, so the cases with 1 and 2 also show
        // that the caller drops them.
        out.push_back(linear(start, stop, tid));
        out.push_back(linear(start + 1, stop, tid));
        return regionResult_;
    }

private:
    int regionResult_;
};

TEST_F(SvCallerTest, ShardCallingIds)
{
    // The rid counts the calls that gave records within a cluster: the two records of one region
    // call share 0, and a breakend called after them gets 1. After a skipped region the breakend
    // gets 0, as no number was used up.
    struct Case {
        const char* what;
        std::vector<SVCalledCandidate> cluster;
        int regionResult;
        std::vector<int32_t> rids;
    };
    const SVCalledCandidate bnd = candidate(end(0, 20000, true), end(1, 500, false));
    const std::vector<SVCalledCandidate> three = {linear(1000, 1100), linear(1050, 1200), linear(1150, 1300)};
    std::vector<SVCalledCandidate> threeAndBnd = three;
    threeAndBnd.push_back(bnd);
    // In the first row the region result is 0 but one record comes back instead of two, so a lone
    // linear candidate is called directly and not as a region.
    const Case cases[] = {
        {"one linear candidate", {linear(1000, 1100)}, 0, {0}},
        {"region called", three, 0, {0, 0}},
        {"region not settled", three, 2, {0, 1, 2}},
        {"region skipped, then a breakend", threeAndBnd, 1, {0}},
        {"region called, then a breakend", threeAndBnd, 0, {0, 0, 1}},
        {"a breakend alone", {bnd}, 2, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cands_.assign(c.cluster.begin(), c.cluster.end());
        SvCaller caller = makeCaller();
        caller.makeBaseCaller = [&](SvCaller::Worker&) { return std::make_unique<FakeBaseCaller>(c.regionResult); };
        // Cluster 7 of shard 3.
        SvClusterShard shard(8);
        // Clusters 0 to 6 stay empty and must yield no records.
        for (SVCalledCandidate& m : cands_)
            shard[7].push_back(&m);
        std::deque<SVCalledCandidate> out;
        testing::internal::CaptureStderr();
        SvCaller::Worker worker(caller);
        // A leftover value that the call has to set back to 0, as checked below.
        worker.last_loc = 5000;
        worker.callClusterShard(3, shard, out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(worker.last_loc, 0u);
        std::vector<int32_t> rids;
        for (const SVCalledCandidate& r : out) {
            // The cluster id is the shard number times 10000 plus the cluster's index: 3 * 10000 +
            // 7.
            EXPECT_EQ(r.cid, 30007);
            rids.push_back(r.rid);
        }
        EXPECT_EQ(rids, c.rids);
    }
    // The region spans the first member's start and all members' bounds.
    cands_.assign(three.begin(), three.end());
    SvCaller caller = makeCaller();
    caller.makeBaseCaller = [](SvCaller::Worker&) { return std::make_unique<FakeBaseCaller>(0); };
    SvClusterShard shard(1);
    for (SVCalledCandidate& m : cands_)
        shard[0].push_back(&m);
    std::deque<SVCalledCandidate> out;
    // Goes through the caller's own entry point instead of a worker made by the test. The starts
    // are 1000, 1050 and 1150 and the ends 1100, 1200 and 1300, so the region has to be 1000 to
    // 1300.
    caller.callShard(0, shard, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].end1.pos, 1000u);
    EXPECT_EQ(out[0].end2.pos, 1300u);
}

// ---------------------------------------------------------------- whole runs

// Records at the candidate and 500 bases before it, so that shards' records
// interleave; breakend-like candidates give joins to the other contig.
class StandInCaller : public SvBaseCaller {
public:
    void callCandidateBases(SVCalledCandidate& cand, std::deque<SVCalledCandidate>& out) override
    {
        out.clear();
        cand.status |= SV_STATUS_M;
        // The unshifted record comes first, so each call hands back its two records in descending
        // order and the output is sorted only if the caller sorts it.
        for (uint32_t shift : {0u, 500u}) {
            SVCalledCandidate r(cand);
            r.end1.pos -= shift;
            r.end2.pos -= shift;
            r.consensuses = {"A"};
            r.ad = {2, 3};
            out.push_back(r);
        }
    }
    int callRegionBases(int32_t, uint32_t, uint32_t, std::deque<SVCalledCandidate>& out) override
    {
        out.clear();
        // Has linear members called one by one through callCandidateBases, so no region record can
        // enter the output.
        return 2;
    }
};

TEST_F(SvCallerTest, WholeRunSortedIndexedAndSameForAnyPool)
{
    // By default starts within 100000 bases share a shard. The small value separates deletions
    // that are 3000 bases apart, which gives the 260 shards expected below.
    param_.group_shard_size = 10;
    // Holds the output of the run without workers, which the later runs have to match byte for
    // byte.
    std::string first;
    // No worker or one: one thread, with progress lines; eight: the pool.
    for (const int threads : {0, 1, 8}) {
        SCOPED_TRACE(threads);
        // 130 deletions on each contig, each its own shard.
        cands_.clear();
        for (int tid = 0; tid < 2; ++tid)
            for (uint32_t k = 0; k < 130; ++k)
                cands_.push_back(linear(2000 + 3000 * k, 2000 + 3000 * k + 200, tid));
        thread_coop pool;
        for (int i = 0; i < threads; ++i)
            pool.addThread();
        const std::string out = file("run" + std::to_string(threads) + ".vcf.gz");
        // The caller completes the header in place, so each run starts from a blank one.
        header_ = VCFHeader();
        SvCaller caller(param_, contigs_, names_, cands_, header_, out);
        caller.reference = fasta_;
        caller.samples = {"s"};
        // The pool is declared before the caller and therefore outlives it; it is shut down only
        // after call() has returned.
        caller.pool = &pool;
        caller.makeBaseCaller = [](SvCaller::Worker&) { return std::make_unique<StandInCaller>(); };
        testing::internal::CaptureStderr();
        caller.call();
        const std::string err = testing::internal::GetCapturedStderr();
        pool.shutdown();
        EXPECT_TRUE(contains(err, "Cluster candidates ...\nTotal 260 Clusters shards\nCalling candidates ...\n")) << err;
        const std::regex progress("Call candiate shard (\\d+), called (\\d+), saved (\\d+)\n");
        std::vector<std::string> shardsSeen;
        for (auto it = std::sregex_iterator(err.begin(), err.end(), progress); it != std::sregex_iterator(); ++it) {
            shardsSeen.push_back((*it)[1]);
            // Each shard holds one candidate and gives two records, so shard 100 must report 200
            // called. The saved count is matched but not compared.
            EXPECT_EQ((*it)[2], std::to_string(std::stoi((*it)[1]) * 2));
        }
        // A progress line comes after each 100 shards, so 260 shards give two. With the pool of
        // eight none is printed.
        const std::vector<std::string> expectedShards = threads < 2 ? std::vector<std::string>{"100", "200"}
                                                                   : std::vector<std::string>{};
        EXPECT_EQ(shardsSeen, expectedShards);
        // The flag was set through pointers into cands_, so this also shows that each candidate
        // was called.
        for (const SVCalledCandidate& c : cands_)
            EXPECT_EQ(c.status, SV_STATUS_M);

        const std::string data = readFile(out);
        if (first.empty())
            first = data;
        else
            EXPECT_TRUE(data == first) << "output differs between pools";
        int status = 0;
        EXPECT_EQ(shellOut("tabix -l " + testutil::quoted(out), &status), "chr2\nchr5\n");
        EXPECT_EQ(status, 0);
        const std::string body = shellOut("bcftools view -H " + testutil::quoted(out), &status);
        EXPECT_EQ(status, 0);
        // 260 candidates with two records each.
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 520);
        // Sorted: bcftools sort changes nothing.
        EXPECT_EQ(shellOut("bcftools sort " + testutil::quoted(out) + " 2>/dev/null | bcftools view -H"), body);
        // A region inside the deletion at chr5:302001-302200.
        const std::string hit = shellOut("bcftools view -H -r chr5:302100-302110 " + testutil::quoted(out), &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(hit.rfind("chr5\t302001\t", 0) == 0) << hit;
        EXPECT_EQ(std::count(hit.begin(), hit.end(), '\n'), 1) << hit;
    }
}

// A breakend joined on the plus side is written one base before its end, so
// records go out by written position, not by end: the index needs them in
// order.
TEST_F(SvCallerTest, RecordsGoOutInWrittenOrder)
{
    SvCaller caller = makeCaller();
    auto bnd = [](uint32_t pos, bool plus) {
        SVCalledCandidate c = candidate(end(0, pos, plus), end(1, 5000, true));
        c.consensuses = {"A"};
        c.ad = {3, 3};
        return c;
    };
    // The written starts are 1000, 1000 and 999. Sorting by end1.pos would leave the first record
    // in front, though the third has to be written before it.
    std::deque<SVCalledCandidate> records = {bnd(1000, false), bnd(1001, true), bnd(1000, true)};
    EXPECT_EQ(caller.recordStart(records[0]), 1000u);
    EXPECT_EQ(caller.recordStart(records[1]), 1000u);
    EXPECT_EQ(caller.recordStart(records[2]), 999u);
    caller.sortRecords(records);
    std::vector<uint32_t> starts;
    for (const SVCalledCandidate& r : records)
        starts.push_back(caller.recordStart(r));
    EXPECT_EQ(starts, (std::vector<uint32_t>{999, 1000, 1000}));
    // The two records starting at 1000 may come in either order, so only the first place is
    // checked for its identity.
    EXPECT_EQ(records[0].end1.pos, 1000u);
    EXPECT_TRUE(records[0].end1.plus);
    // An indel record starts at its end.
    SVCalledCandidate del = candidate(end(0, 1000, true), end(0, 1100, false));
    // The consensus has to be set before asking for the start, because its length decides the
    // form. With 10 bases over a span of 100 this is a deletion starting at 1000, while 100 bases
    // would make it a breakend record at 999.
    del.consensuses = {"ACGTACGTAC"};
    EXPECT_EQ(caller.recordStart(del), 1000u);
}

TEST_F(SvCallerTest, NoCandidatesGiveAHeaderOnlyVcf)
{
    cands_.clear();
    const std::string out = file("empty.vcf.gz");
    SvCaller caller(param_, contigs_, names_, cands_, header_, out);
    caller.reference = fasta_;
    caller.samples = {"s"};
    testing::internal::CaptureStderr();
    caller.call();
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "Total 0 Clusters shards\n"));
    int status = 0;
    // The exit status matters as much as the empty text: a file without a valid header would also
    // give no records.
    EXPECT_EQ(shellOut("bcftools view -H " + testutil::quoted(out), &status), "");
    EXPECT_EQ(status, 0);
    // The list of names is ignored, as there are no records to list. Only the status counts, which
    // shows that an index is written for an empty file too.
    shellOut("tabix -l " + testutil::quoted(out), &status);
    EXPECT_EQ(status, 0);
}

} // namespace
