// The clip evidence with syn_mode set, which only an embedding algo can do:
// VAdi built from a parameter record (the test algo VAdiRecord) over planted
// junctions, each locus read with the mode off and on.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"
#include "sv_fixture.h"

using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

constexpr int kLen1 = 6000;
constexpr int kLen2 = 2000;

class SynModeRun : public svtest::SvSuite<SynModeRun> {
protected:
    static void SetUpTestSuite()
    {
        svtest::SvInputs* made = makeInputs("vadi_syn", kLen1, kLen2);
        if (!made)
            return;
        svtest::SvInputs& in = *made;
        auto seq = [&in](const std::string& contig, uint32_t pos, uint32_t len) { return in.refSeq(contig, pos, len); };
        auto clipped = [&in](const std::string& name, uint32_t pos, const std::string& lead, uint32_t anchor) {
            return in.clipped(name, pos, lead, "", anchor);
        };

        // Clips are chr2 bases, foreign to chr1; breakpoints lie 600 apart.
        std::vector<SamRead> t, n;
        // 600: mapping quality 255, which the read mask drops before the
        // evidence stage whatever the mode.
        for (int k = 0; k < 3; ++k) {
            SamRead r = clipped("q" + std::to_string(k), 600, seq("chr2", 0, 20), 80);
            r.mapq = 255;
            t.push_back(r);
        }
        // 1200: clipped at both ends (60 anchored bases).
        for (int k = 0; k < 3; ++k)
            t.push_back(in.clipped("b" + std::to_string(k), 1200, seq("chr2", 100, 20), seq("chr2", 200, 20), 60));
        // 1800: three anchors alike and one that differs at its 31st base.
        for (int k = 0; k < 4; ++k) {
            SamRead r = clipped("a" + std::to_string(k), 1800, seq("chr2", 300, 20), 80);
            if (k == 1)
                r.seq[50] = other(r.seq[50]);
            t.push_back(r);
        }
        // 2400: a clip too long for its anchor, ending like the others' clip.
        for (int k = 0; k < 2; ++k)
            t.push_back(clipped("r" + std::to_string(k), 2400, seq("chr2", 400, 20), 80));
        t.push_back(clipped("r2", 2400, seq("chr2", 380, 40), 20));
        // 3000: a 30-base clip whose last 4 bases are the reference's, and
        // clips of 3 and 2 reference bases, so the group reaches its seed
        // support at 3 bases; a normal read over 3000 agrees on 4 bases.
        {
            std::string clip = seq("chr2", 500, 26) + seq("chr1", 2996, 4);
            if (clip[25] == in.ref("chr1")[2995])
                clip[25] = other(clip[25]);
            t.push_back(clipped("s0", 3000, clip, 70));
            t.push_back(clipped("s1", 3000, seq("chr1", 2997, 3), 97));
            t.push_back(clipped("s2", 3000, seq("chr1", 2998, 2), 98));
            n.push_back(in.read("ns", 0, "rgN", 2950, 100));
        }
        // 3600: a normal read aligned from 3600 after a 12-base clip whose
        // last base only agrees with the tumor's clip.
        {
            const std::string Y = seq("chr2", 600, 30);
            for (int k = 0; k < 3; ++k)
                t.push_back(clipped("e" + std::to_string(k), 3600, Y, 70));
            std::string z = seq("chr2", 700, 12);
            z[11] = Y[29];
            if (z[10] == Y[28])
                z[10] = other(z[10]);
            SamRead r = in.read("ne", 0, "rgN", 3600, 88);
            r.cigar = "12S88M";
            r.seq = z + r.seq;
            r.qual = std::string(r.seq.size(), 'I');
            n.push_back(r);
        }
        // 4200 and 4800: two and three supporting reads.
        for (int k = 0; k < 2; ++k)
            t.push_back(clipped("m" + std::to_string(k), 4200, seq("chr2", 800, 20), 80));
        for (int k = 0; k < 3; ++k)
            t.push_back(clipped("p" + std::to_string(k), 4800, seq("chr2", 900, 20), 80));

        tumor_ = in.bam("t", t, "@RG\tID:rgT\tSM:T\n");
        normal_ = in.bam("n", n, "@RG\tID:rgN\tSM:N\n");
    }
    static char other(char b) { return b == 'A' ? 'C' : 'A'; }

    // POS and type ("601 L") -> rct of the clip lines of a record-built run.
    std::map<std::string, int> clipCounts(const std::vector<std::string>& algo) const
    {
        const std::string out = out_ + "/o" + std::to_string(runs_++);
        std::vector<std::string> args = {"-r", in_->file("ref.fa"), "-i", tumor_, "-i", normal_, "--algo", "VAdiRecord",
                                         "--tumor_sample", "T", "--normal_sample", "N"};
        args.insert(args.end(), algo.begin(), algo.end());
        args.push_back(out);
        const auto r = runProcess(testutil::kTestAlgosDriverPath, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, int> counts;
        for (const std::string& l : linesOf(testutil::shellOk("zcat " + q(out + ".data.vcf.gz")))) {
            if (l.empty() || l[0] == '#')
                continue;
            const size_t tab = l.find('\t'), pos = tab + 1, type = l.find(";type=") + 6, rct = l.find(";rct=") + 5;
            EXPECT_EQ(l.substr(0, tab), "chr1") << l;
            counts[l.substr(pos, l.find('\t', pos) - pos) + " " + l[type]] = std::stoi(l.substr(rct));
        }
        return counts;
    }

    inline static std::string tumor_, normal_;
    mutable int runs_ = 0;
};

TEST_F(SynModeRun, EvidenceRulesChangeWithTheMode)
{
    struct Case {
        const char* what;
        const char* line; // POS and type
        int off;          // rct with the mode off, 0 for no line
        int on;           // with it on and min_read_support 2
    };
    const Case cases[] = {
        {"mapping quality 255 reads never arrive", "601 L", 0, 0},
        {"a read clipped at both ends gives no left event", "1201 L", 3, 0},
        {"a read clipped at both ends gives no right event", "1261 R", 3, 0},
        {"anchors are compared beyond 25 bases", "1801 L", 4, 3},
        {"a read with a rejected clip supports the consensus", "2401 L", 2, 3},
        {"a normal read agreeing on the seed support's clip length drops it", "3001 L", 3, 0},
        {"a normal read aligned from the breakpoint after a long clip drops it", "3601 L", 3, 0},
        {"support no higher than min_read_support gives nothing", "4201 L", 2, 0},
        {"support above min_read_support gives the line", "4801 L", 3, 3},
    };
    const auto off = clipCounts({});
    const auto on = clipCounts({"--syn_mode", "1", "--min_read_support", "2"});
    for (const Case& c : cases) {
        EXPECT_EQ(off.count(c.line) ? off.at(c.line) : 0, c.off) << "off: " << c.what;
        EXPECT_EQ(on.count(c.line) ? on.at(c.line) : 0, c.on) << "on: " << c.what;
    }
    EXPECT_EQ(off.size(), 8u);
    EXPECT_EQ(on.size(), 3u);
    // The default min_read_support 3 keeps only loci above three reads.
    const auto onDefault = clipCounts({"--syn_mode", "1"});
    EXPECT_EQ(onDefault, (std::map<std::string, int>{}));
}

} // namespace
