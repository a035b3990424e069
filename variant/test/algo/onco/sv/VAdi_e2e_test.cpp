// VAdi through the real driver: clip and mate evidence files on reads with
// planted junctions and abnormal pairs, checked field by field and against
// bgzip, tabix and a samtools count; the same lines at any thread count and
// shard size; the option and sample checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"
#include "../tnsnv/tnsnv_fixture.h"

using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// The contig header test spells these lengths out as 6000 and 2000, so a change here has to be
// made there too.
constexpr int kLen1 = 6000;
constexpr int kLen2 = 2000;
constexpr uint32_t kNRun = 4500; // chr1 [4500, 4510) is N

// The inputs are built once per suite and only read by the tests: a random reference, one BAM per
// sample, and the tumor reads kept in memory so that expected depths can be recomputed. Each test
// runs the driver into a scratch directory of its own and compares the evidence lines with ones
// derived from the same reference and reads.
class VAdiRun : public testing::Test {
protected:
    static bool haveTools() { return tnsnvtest::haveTools(); }

    // Leaves dir_ empty when the tools are missing, which is what SetUp and TearDownTestSuite look
    // at. The reference has to be complete, N run included, before the first read is made, because
    // the reads copy their bases from it.
    static void SetUpTestSuite()
    {
        if (!haveTools())
            return;
        dir_ = testutil::scratchDir("vadi_e2e");
        // The seed is fixed and the same generator later makes the chr2 clips, so adding or
        // removing a draw here changes those clips as well.
        std::mt19937 rng(9107);
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", kLen1}, {"chr2", kLen2}}) {
            std::string& s = ref_[name];
            for (int i = 0; i < len; ++i)
                s += "ACGT"[rng() % 4];
        }
        for (uint32_t i = kNRun; i < kNRun + 10; ++i)
            ref_["chr1"][i] = 'N';
        std::string fa;
        // The map iterates in name order, so chr1 comes before chr2, the same order as the @SQ
        // lines that bam() writes.
        for (const auto& [name, s] : ref_) {
            fa += ">" + name + "\n";
            // The index made by samtools faidx needs equal line lengths within a contig except for
            // the last line; chr2 gives 33 lines of 60 bases and one of 20.
            for (size_t i = 0; i < s.size(); i += 60)
                fa += s.substr(i, 60) + "\n";
        }
        write("ref.fa", fa);
        testutil::shellOk("samtools faidx " + q(file("ref.fa")));

        std::vector<SamRead> t, n;
        // A: left clips of 30, 25 and 20 bases at 1000.
        const std::string F = seq("chr2", 100, 30);
        // Each clip keeps the end of F that touches the breakpoint, so the three reads agree on
        // one junction. With c = 20 the clip is F[10, 30) and the anchor 80 bases; every read is
        // 100 bases long.
        for (int c : {30, 25, 20})
            t.push_back(clipped("tA" + std::to_string(c), 1000, F.substr(30 - c), "", 100 - c));
        // B: right clips ending at 1500.
        const std::string G = seq("chr2", 300, 30);
        // The start moves with the clip so that all anchors end just before 1500: c = 30 starts at
        // 1430 with 70 anchored bases, c = 20 at 1420 with 80. Here the clip keeps the first bases
        // of G, the ones next to the breakpoint.
        for (int c : {30, 25, 20})
            t.push_back(clipped("tB" + std::to_string(c), 1500 - (100 - c), "", G.substr(0, c), 100 - c));
        // C: hard clip before a 10-base soft clip.
        for (int k = 0; k < 2; ++k) {
            SamRead r = clipped("tC" + std::to_string(k), 2000, seq("chr2", 400, 10), "", 90);
            // Gives 5H10S90M. Hard-clipped bases are not stored in a SAM record, so the 100 bases
            // and qualities stay as they are.
            r.cigar = "5H" + r.cigar;
            t.push_back(r);
        }
        // D and E: a 15-base clip on 10 and on 11 anchored bases.
        for (int k = 0; k < 2; ++k) {
            // The two groups differ by a single anchored base, and only the one with 11 is
            // expected to give a line, so they pin the limit from both sides.
            t.push_back(clipped("tD" + std::to_string(k), 2500, seq("chr2", 450, 15), "", 10));
            t.push_back(clipped("tE" + std::to_string(k), 2800, seq("chr2", 470, 15), "", 11));
        }
        // F: an N inside the clip.
        for (int k = 0; k < 2; ++k) {
            std::string clip = seq("chr2", 500, 20);
            // The clip is 20 bases long with the N at index 5. The expected clip is the 14 bases
            // after it, the part that still reaches the breakpoint.
            clip[5] = 'N';
            t.push_back(clipped("tF" + std::to_string(k), 3100, clip, "", 80));
        }
        // G: clipped at the start of a reference N run.
        for (int k = 0; k < 2; ++k) {
            SamRead r = clipped("tG" + std::to_string(k), kNRun, seq("chr2", 550, 20), "", 80);
            // The anchor was copied from the reference, so its first ten bases, at read offsets 20
            // to 29, are N. They become ACGTACGTAC, which gives the read real bases over the N
            // run; the expected line has them as part of the clip, with the breakpoint moved to
            // 4510.
            for (int i = 20; i < 30; ++i)
                r.seq[size_t(i)] = "ACGT"[i % 4];
            t.push_back(r);
        }
        // H: the same junction seen 3 bases apart.
        const std::string K = seq("chr2", 600, 20);
        t.push_back(clipped("tH0", 5000, K, "", 80));
        // This read has the same 100 bases as tH0. Its clip only takes in three more reference
        // bases, 23S77M at 5003 against 20S80M at 5000, so the two reads differ in breakpoint and
        // not in sequence.
        t.push_back(clipped("tH1", 5003, K + seq("chr1", 5000, 3), "", 77));
        // I: a junction the normal also carries.
        const std::string J = seq("chr2", 700, 20);
        for (int k = 0; k < 2; ++k)
            t.push_back(clipped("tI" + std::to_string(k), 5500, J, "", 80));
        {
            SamRead r = plain("nI", 0, "rgN", 5480, 100);
            const std::string junction = J.substr(10) + seq("chr1", 5500, 10);
            // The normal read shows the junction without any clip. It is aligned as 100M from
            // 5480, and its 10 + 20 + 70 bases put the last ten bases of J where the reference has
            // 5490 to 5499, directly before the bases from 5500 on.
            r.seq = seq("chr1", 5480, 10) + junction + seq("chr1", 5510, 70);
            n.push_back(r);
        }
        // Pairs: 1099 is too close, 1100 far enough; same strand; mate
        // unmapped (with and without a mate contig); a mate on chr2; low
        // mapping quality; a normal read.
        t.push_back(paired("m1", 33, "rgT", 100, "=", 1099));
        t.push_back(paired("m2", 33, "rgT", 100, "=", 1100));
        t.push_back(paired("m3", 1, "rgT", 200, "=", 300));
        t.push_back(paired("m4", 9, "rgT", 250, "=", 250));
        t.push_back(paired("m5", 9, "rgT", 260, "*", -1));
        t.push_back(paired("m6", 33, "rgT", 300, "chr2", 50));
        // Flag 17 is paired with the read itself reversed, so the distance is taken the other way:
        // 350 - 900 = -550, which lies beyond the lower limit of -500.
        t.push_back(paired("m7", 17, "rgT", 350, "=", 900));
        SamRead low = paired("m8", 33, "rgT", 450, "=", 3000);
        // One below the lowest mapping quality that counts, 6. The mate distance of 2550 would
        // qualify otherwise, so only the quality keeps this pair out.
        low.mapq = 5;
        t.push_back(low);
        n.push_back(paired("m9", 33, "rgN", 400, "=", 2000));
        n.push_back(paired("m10", 1, "rgN", 420, "=", 950));

        // Many junctions in one window, on chr2.
        for (int i = 0; i < 110; ++i) {
            // The breakpoints run from 150 to 804 in steps of 6. Each has a random clip of its own
            // on two reads, which makes more than 100 separate junctions close together.
            const uint32_t p = 150 + 6 * uint32_t(i);
            std::string clip;
            for (int k = 0; k < 20; ++k)
                clip += "ACGT"[rng() % 4];
            for (int k = 0; k < 2; ++k) {
                SamRead r = clipped("tP" + std::to_string(i) + "_" + std::to_string(k), p, clip, "", 60);
                r.contig = "chr2";
                // clipped() takes its anchor from chr1, so contig and bases are both replaced. The
                // length stays 20 + 60, which keeps the CIGAR and the qualities valid.
                r.seq = clip + seq("chr2", p, 60);
                t.push_back(r);
            }
        }
        // The SM fields are the names the tests pass as tumor and normal sample, and the IDs must
        // equal the rg value set on the reads.
        tumor_ = bam("t", t, "@RG\tID:rgT\tSM:T\n");
        normal_ = bam("n", n, "@RG\tID:rgN\tSM:N\n");
        tumorReads_ = t;
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }
    // dir_ is empty only if SetUpTestSuite returned early for want of the tools, so every test is
    // skipped then instead of failing.
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("vadi_out");
    }
    // GoogleTest calls this for a skipped test too, and out_ is still empty in that case.
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }
    // ASSERT_NE needs a function that returns void, and a failure leaves only this helper, not its
    // caller.
    static void write(const std::string& name, const std::string& text)
    {
        FILE* f = std::fopen(file(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Positions are 0-based and at() throws for an unknown contig. Bases inside the planted run
    // come back as N.
    static std::string seq(const std::string& contig, uint32_t pos, uint32_t len)
    {
        return ref_.at(contig).substr(pos, len);
    }
    static SamRead plain(const std::string& name, int flag, const std::string& rg, uint32_t pos, uint32_t len)
    {
        SamRead r;
        r.name = name;
        r.flag = flag;
        r.pos = pos;
        r.cigar = std::to_string(len) + "M";
        r.seq = seq("chr1", pos, len);
        r.qual = std::string(len, 'I');
        r.rg = rg;
        return r;
    }
    // A tumor read on chr1 at pos: lead clip, anchor bases, tail clip.
    static SamRead clipped(const std::string& name, uint32_t pos, const std::string& lead, const std::string& tail,
                           uint32_t anchor)
    {
        // As in SAM, pos is the first anchored base and not the first base of the read, so a lead
        // clip does not move it.
        SamRead r = plain(name, 0, "rgT", pos, anchor);
        // An empty part adds no operation: a 30-base lead, 70 anchored bases and no tail give
        // 30S70M.
        r.cigar = (lead.empty() ? "" : std::to_string(lead.size()) + "S") + std::to_string(anchor) + "M" +
                  (tail.empty() ? "" : std::to_string(tail.size()) + "S");
        r.seq = lead + r.seq + tail;
        r.qual = std::string(r.seq.size(), 'I');
        return r;
    }
    static SamRead paired(const std::string& name, int flag, const std::string& rg, uint32_t pos,
                          const std::string& rnext, int64_t pnext)
    {
        SamRead r = plain(name, flag, rg, pos, 100);
        r.rnext = rnext;
        r.pnext = pnext;
        return r;
    }
    // The reads may come in any order although the header already says coordinate, since samtools
    // sort puts them in place before the index is made. Returns the path of the BAM.
    static std::string bam(const std::string& name, const std::vector<SamRead>& reads, const std::string& rg)
    {
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kLen1) +
                           "\n@SQ\tSN:chr2\tLN:" + std::to_string(kLen2) + "\n" + rg;
        for (const SamRead& r : reads)
            text += r.text();
        write(name + ".sam", text);
        testutil::shellOk("samtools sort -o " + q(file(name + ".bam")) + " " + q(file(name + ".sam")) +
                          " 2>&1 && samtools index " + q(file(name + ".bam")));
        return file(name + ".bam");
    }

    // driver -r ref -i bams [driver] --algo VAdi [algo] out
    testutil::ProcessResult run(const std::vector<std::string>& bams, const std::vector<std::string>& driver,
                                const std::vector<std::string>& algo, const std::vector<std::string>& outs) const
    {
        std::vector<std::string> args = {"-r", file("ref.fa")};
        for (const std::string& b : bams)
            args.insert(args.end(), {"-i", b});
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "VAdi"});
        args.insert(args.end(), algo.begin(), algo.end());
        args.insert(args.end(), outs.begin(), outs.end());
        return runProcess(testutil::driverPath(), args);
    }
    testutil::ProcessResult runTN(const std::string& out, const std::vector<std::string>& driver = {},
                                  const std::vector<std::string>& algo = {}) const
    {
        std::vector<std::string> a = {"--tumor_sample", "T", "--normal_sample", "N"};
        a.insert(a.end(), algo.begin(), algo.end());
        return run({tumor_, normal_}, driver, a, {out});
    }
    // The data lines of a bgzipped evidence file.
    static std::vector<std::string> body(const std::string& path)
    {
        std::vector<std::string> out;
        for (const std::string& l : linesOf(testutil::shellOk("zcat " + q(path))))
            if (!l.empty() && l[0] != '#')
                out.push_back(l);
        return out;
    }
    // The tab after the number keeps a search for 500 from matching 5004. An empty result means
    // there is no such line, which the tests use as the expected value for junctions that must not
    // be reported.
    static std::string lineAt(const std::vector<std::string>& lines, const std::string& contig, uint32_t pos)
    {
        const std::string lead = contig + "\t" + std::to_string(pos) + "\t";
        for (const std::string& l : lines)
            if (l.compare(0, lead.size(), lead) == 0)
                return l;
        return "";
    }
    // Tumor reads covering the 0-based position.
    static int depthAt(uint32_t pos)
    {
        int d = 0;
        for (const SamRead& r : tumorReads_) {
            if (r.contig != "chr1")
                continue;
            uint32_t len = 0, num = 0;
            for (char c : r.cigar) {
                if (isdigit(static_cast<unsigned char>(c))) {
                    num = num * 10 + uint32_t(c - '0');
                    continue;
                }
                // Only M and D advance along the reference. For 30S70M the 30 is dropped at the S
                // and the length becomes 70.
                if (c == 'M' || c == 'D')
                    len += num;
                num = 0;
            }
            // The end is exclusive. The left clips at 1000 therefore count 3, while the right
            // clips, whose anchors end before 1500, leave a depth of 0 at 1500.
            d += r.pos <= pos && pos < r.pos + len;
        }
        return d;
    }
    // start is the 0-based breakpoint, so 1000 gives POS 1001 and end=1002. mapq is the sum over
    // the supporting reads: three reads of quality 60 give 180.
    static std::string clipLine(uint32_t start, char type, const std::string& ref, const std::string& alt, int rct,
                                int mapq)
    {
        return "chr1\t" + std::to_string(start + 1) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(start + 2) +
               ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref + ";alt=" + alt +
               ";tmapq=" + std::to_string(mapq) + ";rd=" + std::to_string(depthAt(start));
    }

    // Filled once by SetUpTestSuite and shared by all tests, so a test must not change them; only
    // out_ belongs to a single test.
    inline static std::string dir_;
    inline static std::map<std::string, std::string> ref_;
    inline static std::string tumor_, normal_;
    inline static std::vector<SamRead> tumorReads_;
    std::string out_;
};

TEST_F(VAdiRun, FilesAreIndexedVcfWithTheInputContigs)
{
    const std::string out = out_ + "/sv";
    const auto r = runTN(out);
    ASSERT_EQ(r.status, 0) << r.err;
    // The sorters' part files and their indexes are gone with the run.
    EXPECT_EQ(testutil::shellOk("ls " + q(out_)), "sv.data.vcf.gz\nsv.data.vcf.gz.tbi\nsv.mat.vcf.gz\nsv.mat.vcf.gz.tbi\n");
    for (const std::string suffix : {".data.vcf.gz", ".mat.vcf.gz"}) {
        const std::string path = out + suffix;
        testutil::shellOk("bgzip -t " + q(path));
        // With -f this replaces the index the driver wrote. It also checks the order of the lines,
        // as tabix refuses to index unsorted positions.
        testutil::shellOk("tabix -f -p vcf " + q(path));
        const std::string head = testutil::shellOk("zcat " + q(path) + " | grep '^##contig'");
        EXPECT_EQ(head, "##contig=<ID=chr1,length=6000>\n##contig=<ID=chr2,length=2000>\n") << suffix;
        // Every line's region answers a tabix query.
        EXPECT_NE(testutil::shellOk("tabix " + q(path) + " chr1 | wc -l"), "0\n") << suffix;
    }
    // The mate without a contig is gone.
    for (const std::string& l : body(out + ".mat.vcf.gz"))
        EXPECT_NE(l.substr(0, 2), "*\t") << l;
}

// Counts the mate lines by class and sample and compares the totals with a second implementation
// of the pair rules that reads the BAMs through samtools, then checks single lines for the exact
// fields.
TEST_F(VAdiRun, MateLinesMatchAnIndependentCount)
{
    const std::string out = out_ + "/sv";
    ASSERT_EQ(runTN(out).status, 0);
    const std::vector<std::string> lines = body(out + ".mat.vcf.gz");
    std::map<std::string, int> ours;
    for (const std::string& l : lines) {
        // Builds keys such as "AR0 TN1", spelled exactly as the awk program prints them, because
        // the two maps are compared as a whole.
        const size_t ar = l.find("AR="), tn = l.find(";TN=");
        ours["AR" + l.substr(ar + 3, tn - ar - 3) + " TN" + l.substr(tn + 4, 1)] += 1;
    }
    // The pair rules in awk over both inputs: paired, mapped, mapq 6..254;
    // mate unmapped 2; strands alike 1; else another contig or a distance
    // out of (-500, 1000) 0. A mate without a contig gives no line.
    const std::string awk =
        "awk -v tn=TNV 'function bit(v, b) { return int(v / b) % 2 }"
        " BEGIN{OFS=\"\"} {f=$2; if (!bit(f,1) || bit(f,4) || $5<6 || $5==255 || $7==\"*\") next;"
        " if (bit(f,8)) c=2; else if (bit(f,16) == bit(f,32)) c=1;"
        " else { d = bit(f,16) ? $4-$8 : $8-$4; if ($7!=\"=\" || d<=-500 || d>=1000) c=0; else next }"
        " print \"AR\", c, \" TN\", tn}'";
    // The parenthesis opened here is closed after the second command, so both samples go into one
    // stream. TNV stands for the sample value, 1 for tumor and 0 for normal.
    std::string cmd = "(samtools view " + q(tumor_) + " chr1 chr2 | " + awk;
    cmd.replace(cmd.find("TNV"), 3, "1");
    std::string cmdN = "samtools view " + q(normal_) + " chr1 chr2 | " + awk;
    cmdN.replace(cmdN.find("TNV"), 3, "0");
    std::map<std::string, int> theirs;
    for (const std::string& l : linesOf(testutil::shellOk(cmd + "; " + cmdN + ")")))
        if (!l.empty())
            theirs[l] += 1;
    // From the planted pairs the tumor has three of class 0 (m2, m6, m7) and one each of class 1
    // (m3) and class 2 (m4). The normal has one of class 0 (m9) and one of class 1 (m10).
    EXPECT_EQ(ours, theirs);

    // The 1099 mate is too close, the 1100 one far enough; the chr2 mate is
    // kept as a discordant pair.
    std::string names;
    // Takes three characters of the name column, so a short name brings its tab along and a search
    // for m1 does not find m10.
    for (const std::string& l : lines)
        names += l.substr(l.find('\t', l.find('\t') + 1) + 1, 3);
    EXPECT_EQ(names.find("m1\t"), std::string::npos);
    EXPECT_NE(names.find("m2\t"), std::string::npos);
    // A line sits at the mate's position and holds the read's own place in the apr fields. The
    // mate at 0-based 50 on chr2 gives POS 51, while aprpos and aprend stay the 0-based 300 and
    // the exclusive end 400.
    EXPECT_EQ(lineAt(lines, "chr2", 51),
              "chr2\t51\tm6\t*\t*\t33\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=300;aprmapq=60;aprend=400");
    EXPECT_EQ(lineAt(lines, "chr1", 901),
              "chr1\t901\tm7\t*\t*\t17\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=350;aprmapq=60;aprend=450");
}

TEST_F(VAdiRun, ClipLinesFollowTheJunctionRules)
{
    const std::string out = out_ + "/sv";
    ASSERT_EQ(runTN(out).status, 0);
    const std::vector<std::string> lines = body(out + ".data.vcf.gz");
    const std::string F = seq("chr2", 100, 30), G = seq("chr2", 300, 30);
    struct Case {
        const char* what;
        uint32_t pos; // 1-based POS looked up
        std::string expected; // empty: no line
    };
    // What is left of clip F after its N, 20 - 6 = 14 bases.
    std::string clipF = seq("chr2", 500, 20).substr(6);
    std::string gAnchor;
    for (int i = 20; i < 30; ++i)
        gAnchor += "ACGT"[i % 4];
    // For reads that agree on a breakpoint the expected line joins the longest anchor with the
    // longest clip. The left clips have 80 anchored bases from the read with c = 20 and all 30
    // bases of F from the read with c = 30, with rct=3 and tmapq=180.
    const Case cases[] = {
        {"left clips", 1001, clipLine(1000, 'L', seq("chr1", 1000, 80), F, 3, 180)},
        {"right clips", 1501, clipLine(1500, 'R', seq("chr1", 1420, 80), G, 3, 180)},
        {"hard clip first", 2001, clipLine(2000, 'L', seq("chr1", 2000, 90), seq("chr2", 400, 10), 2, 120)},
        {"15 on 10", 2501, ""},
        {"15 on 11", 2801, clipLine(2800, 'L', seq("chr1", 2800, 11), seq("chr2", 470, 15), 2, 120)},
        {"N in the clip", 3101, clipLine(3100, 'L', seq("chr1", 3100, 80), clipF, 2, 120)},
        {"reference N", kNRun + 1, ""},
        {"after reference N", kNRun + 11,
         clipLine(kNRun + 10, 'L', seq("chr1", kNRun + 10, 70), seq("chr2", 550, 20) + gAnchor, 2, 120)},
        {"gap 0 keeps apart", 5004, ""},
        {"normal carries the junction", 5501, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lineAt(lines, "chr1", c.pos), c.expected) << c.what;

    // A gap of 5 joins the two clips of H at the later breakpoint.
    const std::string gapOut = out_ + "/gap";
    // The breakpoints of tH0 and tH1 lie 3 apart, within the gap of 5. The joined line has rct=2,
    // and its clip is the 23 bases of tH1.
    ASSERT_EQ(runTN(gapOut, {}, {"--max_locus_gap", "5"}).status, 0);
    EXPECT_EQ(lineAt(body(gapOut + ".data.vcf.gz"), "chr1", 5004),
              clipLine(5003, 'L', seq("chr1", 5003, 77), seq("chr2", 600, 20) + seq("chr1", 5000, 3), 2, 120));

    // Without the normal the junction at 5500 stands.
    const std::string tOnly = out_ + "/tonly";
    // The same tumor reads without the normal BAM, which shows that the line missing at 5501 above
    // was held back by the normal read and not by a rule on the tumor reads.
    const auto r = run({tumor_}, {}, {"--tumor_sample", "T"}, {tOnly});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lineAt(body(tOnly + ".data.vcf.gz"), "chr1", 5501),
              clipLine(5500, 'L', seq("chr1", 5500, 80), seq("chr2", 700, 20), 2, 120));
}

// Compares sorted lines, so it is about the content of the files and not the order in which lines
// are written. The run with one thread is the reference for the others.
TEST_F(VAdiRun, SameLinesAtAnyThreadCountAndShardSize)
{
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::string base = out_ + "/base";
    ASSERT_EQ(runTN(base, {"-t", "1"}).status, 0);
    const auto data = sorted(body(base + ".data.vcf.gz")), mate = sorted(body(base + ".mat.vcf.gz"));
    int chr2Lines = 0;
    for (const std::string& l : data)
        chr2Lines += l.compare(0, 5, "chr2\t") == 0;
    // Makes sure the crowded stretch on chr2 really gives that many lines; with fewer, the
    // comparisons below would no longer cover this case.
    EXPECT_GT(chr2Lines, 100); // the window over 100 consensus records
    const std::vector<std::vector<std::string>> variants = {
        {"-t", "8"}, {"-t", "8", "--traverse_param", "700/300"}, {"-t", "3", "--traverse_param", "1500/250"}};
    int k = 0;
    for (const auto& d : variants) {
        const std::string o = out_ + "/v" + std::to_string(k++);
        ASSERT_EQ(runTN(o, d).status, 0);
        EXPECT_EQ(sorted(body(o + ".data.vcf.gz")), data) << d.back();
        EXPECT_EQ(sorted(body(o + ".mat.vcf.gz")), mate) << d.back();
    }
}

// Built the way an embedding algo builds it: the same files; without names
// nothing is written; a third sample is refused there too.
TEST_F(VAdiRun, RecordConstructorWritesTheSameFiles)
{
    const std::string cli = out_ + "/cli", rec = out_ + "/rec";
    ASSERT_EQ(runTN(cli, {}, {"--min_mut_len", "12"}).status, 0);
    // Same inputs as run(), but through the test driver that knows VAdiRecord, with the output
    // name as the last entry of algo.
    auto runRecord = [&](const std::vector<std::string>& bams, const std::vector<std::string>& algo) {
        std::vector<std::string> args = {"-r", file("ref.fa")};
        for (const std::string& b : bams)
            args.insert(args.end(), {"-i", b});
        args.insert(args.end(), {"--algo", "VAdiRecord"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::kTestAlgosDriverPath, args);
    };
    const auto r = runRecord({tumor_, normal_}, {"--tumor_sample", "T", "--normal_sample", "N", "--min_mut_len", "12", rec});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole text, header included, so a header line that named the output path would
    // make this fail.
    for (const std::string suffix : {".data.vcf.gz", ".mat.vcf.gz"})
        EXPECT_EQ(testutil::shellOk("zcat " + q(rec + suffix)), testutil::shellOk("zcat " + q(cli + suffix))) << suffix;

    // Taken before the run and compared afterwards; -a makes hidden leftovers show up as well.
    const std::string listing = testutil::shellOk("ls -a " + q(out_));
    const auto none = runRecord({tumor_, normal_}, {"--tumor_sample", "T", "--normal_sample", "N", "none"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(testutil::shellOk("ls -a " + q(out_)), listing);

    // The normal BAM is among the inputs but only T is named, so sample N matches nothing.
    const auto third = runRecord({tumor_, normal_}, {"--tumor_sample", "T", out_ + "/third"});
    EXPECT_NE(third.err.find("VAdi: unmatched sample name"), std::string::npos) << third.err;
}

TEST_F(VAdiRun, RefusesBadRequests)
{
    struct Case {
        std::vector<std::string> algo;
        std::vector<std::string> outs;
        std::string message;
    };
    const std::string o = out_ + "/x";
    // The empty string as output must give the same message as no output at all. The rows on
    // sample names run with both BAMs, so a sample left out or misspelled leaves a read group
    // without a match.
    const Case cases[] = {
        {{"--tumor_sample", "T", "--normal_sample", "N"}, {}, "VAdi: missing output file"},
        {{"--tumor_sample", "T", "--normal_sample", "N"}, {o, o + "2"}, "VAdi: extra argument after output"},
        {{"--tumor_sample", "T", "--normal_sample", "N"}, {""}, "VAdi: missing output file"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--syn_mode", "1"}, {o}, "VAdi: unknown option --syn_mode"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--min_mut_len", "ten"}, {o}, "min_mut_len"},
        {{"--tumor_sample", "T"}, {o}, "VAdi: unmatched sample name"},
        {{"--tumor_sample", "T", "--normal_sample", "X"}, {o}, "VAdi: unmatched sample name"},
        {{"--normal_sample", "N"}, {o}, "VAdi: unmatched sample name"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--read_flag_mask", "bogus"}, {o}, "read_flag_mask"},
    };
    for (const Case& c : cases) {
        const auto r = run({tumor_, normal_}, {}, c.algo, c.outs);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // Only the normal sample in the inputs.
    const auto r = run({normal_}, {}, {"--normal_sample", "N"}, {o});
    EXPECT_NE(r.err.find("VAdi: tumor sample id not initialized"), std::string::npos) << r.err;
    const auto n = run({tumor_}, {}, {"--tumor_sample", "T", "--normal_sample", "N"}, {o});
    EXPECT_NE(n.err.find("VAdi: normal sample id not initialized"), std::string::npos) << n.err;
    // bam_tmp_output is accepted and changes nothing.
    EXPECT_EQ(runTN(o, {}, {"--bam_tmp_output", out_ + "/ignored"}).status, 0);

    // Not listed among the algos, though TNsnv is.
    const auto help = runProcess(testutil::driverPath(), {"--help", "algo"});
    // Shows that the help text does list algos; without this an empty text would satisfy the check
    // for VAdi below.
    EXPECT_NE((help.out + help.err).find("TNsnv"), std::string::npos);
    EXPECT_EQ((help.out + help.err).find("VAdi"), std::string::npos);
}

} // namespace
