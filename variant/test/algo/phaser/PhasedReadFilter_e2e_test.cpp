// PhasedReadFilter through the real driver and ReadWriter: reads of two
// planted haplotypes over a phased VCF are selected or tagged, and every
// parameter error stops the run at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "read_phaser_fixture.h"

using phasertest::q;
using readphasertest::PlantedRead;
using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;

namespace {

// Sites lie at 0-based positions 2000, 2050 and so on up to 2950. The phase set is the 1-based
// position of the first site, 2001. The grep patterns in the tag test spell that number out, so
// they must change along with kFirstSite.
constexpr int kFirstSite = 2000, kSites = 20, kSiteStep = 50;

// The inputs are built once per suite and shared through static members. The counters are filled
// while the reads are planted and then serve as expected values, so changing the read loops needs
// no change in the tests.
class PhasedReadFilterE2E : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const auto ref = readphasertest::reference();
        const std::string& seq = ref.at("chr20b");
        // Alternating orientation, so neither haplotype is the reference.
        std::string vcf = readphasertest::vcfMeta();
        // Maps a 0-based site position to the base that haplotype carries there; index 0 is the
        // left allele of the genotype.
        std::map<int, char> hap[2];
        for (int i = 0; i < kSites; ++i) {
            const int pos = kFirstSite + i * kSiteStep;
            const char refBase = seq[static_cast<size_t>(pos)], alt = readphasertest::otherBase(refBase);
            // Site 0 is 0|1, so hap[0] gets the reference base; site 1 is 1|0, so hap[0] gets the
            // alternative. The genotype string and the two hap assignments below must agree, or
            // the reads would contradict the VCF.
            const bool flip = i % 2;
            vcf += readphasertest::site(ref, "chr20b", pos, std::string(1, alt),
                                        std::string(flip ? "1|0" : "0|1") + ":" + std::to_string(kFirstSite + 1));
            hap[0][pos] = flip ? alt : refBase;
            hap[1][pos] = flip ? refBase : alt;
        }
        std::vector<PlantedRead> reads;
        // Starts run from 1950 to 2950 in steps of 25, which makes (2950 - 1950) / 25 + 1 = 41
        // reads per haplotype. The last one starts on the last site and has no other, so a single
        // site must be enough to decide it.
        for (int start = kFirstSite - 50; start <= kFirstSite + (kSites - 1) * kSiteStep; start += 25) {
            for (int h = 0; h < 2; ++h) {
                // The part of the name before the underscore records the true haplotype, and the
                // shell pipelines group by it.
                PlantedRead r{"h" + std::to_string(h + 1) + "_" + std::to_string(start), "chr20b", start};
                for (const auto& [pos, b] : hap[h])
                    if (pos >= start && pos < start + r.length)
                        r.bases[pos] = b;
                // A stale haplotype number is overwritten.
                r.tags = "\tHP:i:9";
                reads.push_back(r);
                ++count_[h];
            }
        }
        // Away from every site: undecided; their stale tags must go.
        for (int start = 8000; start <= 8500; start += 50) {
            // Eleven reads, from 8000 to 8500, far beyond the last site at 2950. They carry both
            // PS and HP, so the tag test can see that both are removed.
            PlantedRead r{"u_" + std::to_string(start), "chr20b", start};
            r.tags = "\tPS:i:7\tHP:i:2";
            reads.push_back(r);
            ++undecided_;
        }
        // short.vcf has a header and no records. Its chr20b is 500 bases long, shorter than the
        // contig the reads lie on, which provokes the contig mismatch in the parameter test.
        dir_ = phasertest::makeInputs("phased_read_filter",
                                      {{"phased.vcf", vcf},
                                       {"short.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr20b,length=500>\n"
                                                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"}});
        // An empty dir_ marks failed preparation: SetUp then skips the tests and the teardown
        // deletes nothing.
        if (!dir_.empty() && !readphasertest::writeBam(dir_, reads))
            dir_.clear();
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
    }
    void SetUp() override
    {
        if (dir_.empty())
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools missing";
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }
    // Runs ReadWriter through the filter; the output BAM's path.
    static std::string run(const std::string& params, const std::string& out, const std::string& threads = "1")
    {
        // params is appended directly to the VCF path, so a non-empty value must begin with a
        // comma. The status is checked with EXPECT because ASSERT macros cannot be used in a
        // function that returns a value; the path is returned even after a failed run.
        const auto r = runProcess(testutil::driverPath(),
                                  {"-t", threads, "-r", file("ref.fa"), "-i", file("reads.bam"), "--read_filter",
                                   "PhasedReadFilter,phased_vcf=" + file("phased.vcf.gz") + params, "--algo",
                                   "ReadWriter", file(out)});
        EXPECT_EQ(r.status, 0) << r.err;
        return file(out);
    }
    static std::string names(const std::string& bam)
    {
        // h1_1950 is cut to h1 before counting. The sort is needed because uniq merges adjacent
        // lines only.
        return shellOut("samtools view " + q(bam) + " | cut -f1 | sed 's/_.*//' | sort | uniq -c");
    }
    static std::string counts(int h1, int h2, int u)
    {
        std::string s;
        // Reproduces the uniq -c output: the count padded to seven columns, then the name. A zero
        // count adds no line, since uniq prints nothing for a name that does not occur. The calls
        // below follow the sort order h1, h2, u.
        auto add = [&](int n, const char* name) {
            if (n) {
                char line[64];
                snprintf(line, sizeof line, "%7d %s\n", n, name);
                s += line;
            }
        };
        add(h1, "h1");
        add(h2, "h2");
        add(u, "u");
        return s;
    }

    static std::string dir_;
    static int count_[2];
    static int undecided_;
};

std::string PhasedReadFilterE2E::dir_;
int PhasedReadFilterE2E::count_[2];
int PhasedReadFilterE2E::undecided_;

TEST_F(PhasedReadFilterE2E, SelectionKeepsTheReadsOfTheChosenPhases)
{
    const std::string one = run(",phase_select=1", "hap1.bam");
    EXPECT_EQ(shellOut("samtools view -c " + q(one)), std::to_string(count_[0]) + "\n");
    EXPECT_EQ(names(one), counts(count_[0], 0, 0));
    struct Case {
        const char* select;
        int h1, h2, u;
    };
    // Phases joined by + select their union, and 0 selects the reads that could not be assigned to
    // either haplotype.
    const Case cases[] = {
        {"2", 0, count_[1], 0},
        {"1+2", count_[0], count_[1], 0},
        {"0", 0, 0, undecided_},
        {"0x2", 0, count_[1], 0}, // base 0: phase 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        EXPECT_EQ(names(run(std::string(",phase_select=") + c.select, "sel.bam")),
                  counts(c.h1, c.h2, c.u));
    }
}

TEST_F(PhasedReadFilterE2E, TagModeWritesPhaseSetAndHaplotype)
{
    const std::string tagged = run("", "tagged.bam", "3");
    const std::string expected = counts(count_[0], 0, 0) + counts(0, count_[1], 0) + counts(0, 0, undecided_);
    // Each read's name prefix, then its PS and haplotype tags as written.
    const std::string tags = shellOut(
        "samtools view " + q(tagged) +
        " | awk '{ps=\"-\"; hp=\"-\"; for (i = 12; i <= NF; i++) { if ($i ~ /^PS:/) ps=$i; if ($i ~ /^HP:/) hp=$i }"
        " split($1, n, \"_\"); print n[1], ps, hp}' | sort | uniq -c");
    char want[256];
    snprintf(want, sizeof want, "%7d h1 PS:i:%d HP:i:1\n%7d h2 PS:i:%d HP:i:2\n%7d u - -\n", count_[0],
             kFirstSite + 1, count_[1], kFirstSite + 1, undecided_);
    EXPECT_EQ(tags, want);
    EXPECT_EQ(names(tagged), expected);
    // The same at one thread.
    const std::string single = run("", "tagged1.bam", "1");
    // Without -h, samtools view prints no header, so the digests compare just the records and
    // their order, which must not depend on the thread count.
    EXPECT_EQ(shellOut("samtools view " + q(single) + " | md5sum"), shellOut("samtools view " + q(tagged) + " | md5sum"));
    // "tag" alone is the default tag.
    const std::string plain = run(",phase_select=tag", "tag.bam");
    EXPECT_EQ(shellOut("samtools view " + q(plain) + " | md5sum"), shellOut("samtools view " + q(tagged) + " | md5sum"));

    // Another tag: the haplotype goes there, the stale HP stays.
    const std::string ph = run(",phase_select=tag:PH", "ph.bam");
    // The \| in the pattern is grep's alternation, so PS and PH may come in either order.
    EXPECT_EQ(shellOut("samtools view " + q(ph) + " | grep -c 'PS:i:2001.*PH:i:1\\|PH:i:1.*PS:i:2001'"),
              std::to_string(count_[0]) + "\n");
    // Both haplotypes count here, 41 + 41 = 82. The undecided reads were planted with HP:i:2 and
    // cannot match.
    EXPECT_EQ(shellOut("samtools view " + q(ph) + " | grep -c 'HP:i:9'"), std::to_string(count_[0] + count_[1]) + "\n");
}

TEST_F(PhasedReadFilterE2E, ParameterErrorsStopTheRun)
{
    const std::string vcf = "phased_vcf=" + file("phased.vcf.gz");
    struct Case {
        std::string filter;
        std::vector<std::string> messages; // in this order
    };
    // Text that does not parse as a phase list, such as 3+x or a trailing +, is reported with the
    // whole value, while a number that parses but is out of range, such as 40 or -1, is reported
    // by itself.
    const Case cases[] = {
        {"PhasedReadFilter", {"PhasedReadFilter: missing option phased_vcf\n"}},
        {"PhasedReadFilter,phase_select=1", {"PhasedReadFilter: missing option phased_vcf\n"}},
        {"PhasedReadFilter," + vcf + ",phase_select=3+x", {"PhasedReadFilter: Invalid phase_select 3+x\n"}},
        {"PhasedReadFilter," + vcf + ",phase_select=1+", {"PhasedReadFilter: Invalid phase_select 1+\n"}},
        {"PhasedReadFilter," + vcf + ",phase_select=40", {"PhasedReadFilter: Invalid phase 40\n"}},
        {"PhasedReadFilter," + vcf + ",phase_select=-1", {"PhasedReadFilter: Invalid phase -1\n"}},
        {"PhasedReadFilter," + vcf + ",phase_select=tag:HPX",
         {"PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)\n"}},
        {"PhasedReadFilter," + vcf + ",phase_select=tagXY",
         {"PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)\n"}},
        // Messages come in key order, not in the order given.
        {"PhasedReadFilter,zz=1," + vcf + ",phase_select=40",
         {"PhasedReadFilter: Invalid phase 40\n", "PhasedReadFilter: Unknown option zz\n"}},
        {"PhasedReadFilter,phased_vcf=" + file("short.vcf.gz"),
         {"PhasedReadFilter: contigs in phased vcf are not compatible with the bam/cram input\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto r = runProcess(testutil::driverPath(), {"-r", file("ref.fa"), "-i", file("reads.bam"),
                                                           "--read_filter", c.filter, "--algo", "ReadWriter",
                                                           file("refused.bam")});
        EXPECT_EQ(r.status, 1) << r.err;
        // The search for a message resumes after the end of the previous one, which enforces their
        // order. When one is missing the offset stays put, so the remaining messages are still
        // looked up from a valid position.
        size_t at = 0;
        for (const std::string& m : c.messages) {
            const size_t found = r.err.find(m, at);
            EXPECT_NE(found, std::string::npos) << r.err;
            at = found == std::string::npos ? at : found + m.size();
        }
        // The output must not even have been created. The cases share one file name, so a file
        // left by one case would make the later ones fail too.
        EXPECT_EQ(access(file("refused.bam").c_str(), F_OK), -1);
    }
}

TEST_F(PhasedReadFilterE2E, HelpShowsTheParameters)
{
    // Help for a single filter is expected on the error stream, while the list of filters below
    // may appear on either stream.
    const auto r = runProcess(testutil::driverPath(), {"--help", "read_filter", "PhasedReadFilter"});
    EXPECT_TRUE(contains(r.err, "PhasedReadFilter option:\n\n  --read_filter PhasedReadFilter,phased_vcf=STRING,"
                                "phase_select=INT\n\n"))
        << r.err << r.out;
    const auto all = runProcess(testutil::driverPath(), {"--help", "read_filter"});
    EXPECT_TRUE(contains(all.err + all.out, "PhasedReadFilter")) << all.err;
}

} // namespace
