// The combined caller's merge modes through the real driver: evidence and
// call files of runs over single contigs joined into what one run over the
// whole genome writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/run_process.h"
#include "sv/sv_fixture.h"
#include "test_util.h"

using testutil::runProcess;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// Both contigs must be long enough for the planted reads: the last clipped site is at 500 + 2 *
// 800 = 2100 and mate positions reach 2600.
constexpr int kLen1 = 4000;
constexpr int kLen2 = 3000;

// Compares runs over single contigs, once merged, with one run over everything. The two BAM files
// are built once and shared by the tests, which write their own outputs under out_.
class PelorixMergeRun : public svtest::SvSuite<PelorixMergeRun> {
protected:
    static void SetUpTestSuite()
    {
        svtest::SvInputs* in = makeInputs("pelorix_merge", kLen1, kLen2);
        // Without inputs the BAM paths stay empty.
        if (!in)
            return;
        std::vector<SamRead> t, n;
        for (const char* contig : {"chr1", "chr2"}) {
            // Three sites per contig, at 500, 1300 and 2100, with three reads each that share the
            // same clip.
            for (int j = 0; j < 3; ++j) {
                const uint32_t pos = 500 + 800 * uint32_t(j);
                // The clipped bases come from the other contig, at 100, 400 and 700, so each site
                // looks like a junction between chr1 and chr2.
                const std::string clip = in->refSeq(contig == std::string("chr1") ? "chr2" : "chr1", 100 + 300 * j, 25);
                for (int k = 0; k < 3; ++k) {
                    SamRead r = in->clipped(std::string(contig) + "c" + std::to_string(j) + "_" + std::to_string(k),
                                            pos, clip, "", 75);
                    r.contig = contig;
                    // The clipped() call is given no contig, so the contig and the bases are set
                    // here: 25 clipped plus 75 that match this contig at pos.
                    r.seq = clip + in->refSeq(contig, pos, 75);
                    t.push_back(r);
                }
            }
            // Pairs whose mates lie far away or on the same strand.
            for (int k = 0; k < 3; ++k) {
                SamRead r = in->read(std::string(contig) + "m" + std::to_string(k), 33, "rgT", 200 + 400 * uint32_t(k),
                                     100, contig);
                r.rnext = "=";
                // Reads start at 200, 600 and 1000 and their mates at 2500, 2510 and 2520, so the
                // starts lie 1520 to 2300 bases apart.
                r.pnext = 2500 + 10 * k;
                t.push_back(r);
            }
            SamRead r = in->read(std::string(contig) + "nm", 33, "rgN", 300, 100, contig);
            r.rnext = "=";
            r.pnext = 2600;
            n.push_back(r);
        }
        std::sort(t.begin(), t.end(), [](const SamRead& a, const SamRead& b) { return a.contig < b.contig; });
        // The SM names T and N must match the sample names that call() passes.
        tumor_ = in->bam("t", t, "@RG\tID:rgT\tSM:T\n");
        normal_ = in->bam("n", n, "@RG\tID:rgN\tSM:N\n");
    }

    // driver -r ref -i tumor -i normal [driver] --algo <algo> <args>
    testutil::ProcessResult call(const std::vector<std::string>& driver, const std::string& algo,
                                 const std::vector<std::string>& args) const
    {
        // Driver options such as --interval have to come before --algo; what follows it belongs to
        // the algorithm, with the output path last.
        std::vector<std::string> a = {"-r", in_->file("ref.fa"), "-i", tumor_, "-i", normal_};
        a.insert(a.end(), driver.begin(), driver.end());
        a.insert(a.end(), {"--algo", algo, "--tumor_sample", "T", "--normal_sample", "N"});
        a.insert(a.end(), args.begin(), args.end());
        return runProcess(testutil::driverPath(), a);
    }
    static testutil::ProcessResult merge(const std::string& mode, const std::vector<std::string>& files)
    {
        // A merge takes no reference or reads, just the mode, the output and then the parts.
        std::vector<std::string> a = {"--algo", "Pelorix", mode};
        a.insert(a.end(), files.begin(), files.end());
        return runProcess(testutil::driverPath(), a);
    }
    static std::string body(const std::string& path)
    {
        // Header lines are left out, so comparisons cover the records alone.
        return testutil::shellOk("bcftools view -H " + q(path));
    }

    inline static std::string tumor_, normal_;
};

TEST_F(PelorixMergeRun, EvidencePartsJoinIntoTheWholeRunsFiles)
{
    // The argument is a prefix: the run writes several files under it, and the loop below picks
    // two of them by suffix.
    auto r = call({}, "VAdi", {out_ + "/whole"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* contig : {"chr1", "chr2"}) {
        r = call({"--interval", contig}, "VAdi", {out_ + "/" + contig});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const auto& [mode, suffix] : {std::pair<std::string, std::string>{"--merge_sv_data", ".data.vcf.gz"},
                                       {"--merge_sv_mate", ".mat.vcf.gz"}}) {
        const std::string whole = out_ + "/whole" + suffix;
        const std::string merged = out_ + "/merged" + suffix;
        // Given out of order: the merge sorts by position.
        r = merge(mode, {merged, out_ + "/chr2" + suffix, out_ + "/chr1" + suffix});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("hdr contig set size 1\n"), std::string::npos) << r.err;
        const std::string records = body(whole);
        // Guards the comparison below: with records from both contigs, two empty or one-sided
        // files cannot pass as equal.
        EXPECT_NE(records.find("chr1\t"), std::string::npos) << mode;
        EXPECT_NE(records.find("chr2\t"), std::string::npos) << mode;
        EXPECT_EQ(body(merged), records) << mode;
        // A region query needs an index, so this also checks that the merged file has a usable
        // one.
        EXPECT_EQ(testutil::shellOk("tabix " + q(merged) + " chr2 | wc -l"),
                  testutil::shellOk("tabix " + q(whole) + " chr2 | wc -l"));
    }
    // A missing part stops the merge and leaves no output.
    r = merge("--merge_sv_data", {out_ + "/bad.vcf.gz", out_ + "/none.data.vcf.gz"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to open file " + out_ + "/none.data.vcf.gz"), std::string::npos) << r.err;
    // The echo runs only if the file exists, so any other output means the failed merge left
    // nothing behind.
    EXPECT_NE(testutil::shellOut("test -e " + q(out_ + "/bad.vcf.gz") + " && echo there"), "there\n");
}

TEST_F(PelorixMergeRun, CallPartsJoinInCommandLineOrder)
{
    auto r = call({}, "TNsnv", {out_ + "/whole.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> parts;
    for (const char* contig : {"chr1", "chr2"}) {
        parts.push_back(out_ + "/" + contig + ".vcf.gz");
        r = call({"--shard", contig}, "TNsnv", {parts.back()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The parts are named in genome order, chr1 then chr2, because the joined records are compared
    // with the whole run's in sequence.
    r = merge("--merge", {out_ + "/merged.vcf.gz", parts[0], parts[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(out_ + "/merged.vcf.gz"), body(out_ + "/whole.vcf.gz"));
    // The merged header must keep both sample columns, tumor first.
    EXPECT_NE(testutil::shellOk("bcftools view -h " + q(out_ + "/merged.vcf.gz")).find("\tFORMAT\tT\tN\n"),
              std::string::npos);
    // The listing itself is not used; tabix -l needs the index, so the call checks that the merge
    // produced one.
    testutil::shellOk("tabix -l " + q(out_ + "/merged.vcf.gz"));
}

} // namespace
