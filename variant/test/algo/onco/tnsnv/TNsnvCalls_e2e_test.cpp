// TNsnv's calls through the real driver on a small tumor/normal BAM with one
// site per case: the somatic call and its record, every rejection reason,
// the choice among alternates, the call-statistics columns and the output
// modes, the same output at any thread count and shard size.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "tnsnv_fixture.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// Splits on one character and keeps empty fields. std::getline yields nothing after a final
// separator, so the last empty field is added by hand: "a,b," gives three fields. Without that, a
// row whose last column is empty would come out one field short. An empty string gives no fields
// at all.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(s);
    while (std::getline(in, field, sep))
        out.push_back(field);
    if (!s.empty() && s.back() == sep)
        out.emplace_back();
    return out;
}

// Call-statistics columns by name.
enum Column {
    // The values are 0-based indexes into a split row, which has 51 fields, so JUDGEMENT at 50 is
    // the last one. The gaps are columns these tests do not look at.
    CONTIG = 0,
    POSITION = 1,
    CONTEXT = 2,
    REF = 3,
    ALT = 4,
    NORMAL_NAME = 6,
    DBSNP_SITE = 8,
    COVERED = 9,
    POWER = 10,
    TUMOR_POWER = 11,
    TUMOR_F = 21,
    T_REF_COUNT = 25,
    T_ALT_COUNT = 26,
    T_DEL_COUNT = 32,
    N_REF_COUNT = 37,
    N_ALT_COUNT = 38,
    FPIR_MEDIAN = 44,
    RPIR_MAD = 47,
    OBSERVED_IN_NORMALS = 48,
    FAILURE_REASONS = 49,
    JUDGEMENT = 50,
};

// The sites of the cases, 0-based on chr1; one case per site.
enum Site : uint32_t {
    // Sites lie 150 bases apart while reads are 50 bases long and each covers its own site, so no
    // read reaches a neighbouring site. Keep that distance when adding a case, or the counts of
    // two cases will mix.
    SOMATIC = 100,
    GERMLINE = 250,
    WEAK = 400,
    NEAR_DELETIONS = 550,
    CONTAMINATION = 700,
    DBSNP = 850,
    DBSNP_COSMIC = 1000,
    THIN_NORMAL = 1150,
    ALT_IN_NORMAL = 1300,
    CLUSTERED = 1450,
    ONE_STRAND = 1600,
    MAPQ0 = 1750,
    LOW_ALT_MAPQ = 1900,
    PON = 2050,
    PON_COSMIC = 2200,
    TRIALLELIC = 2350,
    PON_MLEAC = 2500,
    MATES = 2650,
};

// Builds one tumor/normal BAM and its site lists once for the whole suite, then lets each test run
// the driver on them with its own options. The static members are shared and only read by the
// tests. out_ belongs to a single test and takes all its output, so runs do not overwrite each
// other.
class TNsnvCalls : public testing::Test {
protected:
    // Reads of one kind at a site.
    struct Group {
        // The members after rg have defaults, so a plain reference group is written as {40,
        // "rgN"}. The initializers are positional: {20, "rgT", 1, 60, 0} sets base, mapping
        // quality and flag in that order.
        int n;
        const char* rg; // "rgT" or "rgN"
        int base = 0;   // 0 the reference, 1 or 2 the first or second other base
        int mapq = 60;
        int flag = -1;   // -1: forward and reverse in turn
        int offset = -1; // the site's read offset; -1: spread over 5 .. 44
        bool deletionAfter = false; // a deletion two bases after the site
    };

    // Returns the k-th base other than ref in the order A, C, G, T, with k counted from 1. The
    // counter drops only on bases that differ: for ref G, k = 1 gives A, k = 2 gives C and k = 3
    // gives T. Any other k falls through to N.
    static char otherBase(char ref, int k)
    {
        for (char b : std::string("ACGT"))
            if (b != ref && --k == 0)
                return b;
        return 'N';
    }

    // Appends the reads of one site to reads_. The serial number runs on across the groups, so a
    // later group continues the spread of offsets and strands where the one before stopped, and
    // does not repeat its pattern.
    static void add(uint32_t site, const std::vector<Group>& groups)
    {
        tnsnvtest::Inputs& in = *in_;
        const char ref = in.ref("chr1")[site];
        int serial = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
            const Group& gr = groups[g];
            for (int i = 0; i < gr.n; ++i, ++serial) {
                // 7 and 40 share no factor, so any 40 reads in a row take each offset from 5 to 44
                // once: serial 0 gives 5, serial 1 gives 12, serial 6 gives 7. This keeps
                // alternates from clustering in the read unless a group asks for a fixed offset.
                const int offset = gr.offset >= 0 ? gr.offset : 5 + (serial * 7) % 40;
                // Flag 16 marks a reverse-strand read, so odd serials are reverse and even ones
                // forward.
                const int flag = gr.flag >= 0 ? gr.flag : (serial % 2 ? 16 : 0);
                // Site, group and index make each name unique. Two reads with the same name at a
                // site would be taken for overlapping mates and counted once or not at all.
                const std::string name =
                    "s" + std::to_string(site) + "_" + std::to_string(g) + "_" + std::to_string(i);
                // The start is chosen so that the base at index offset of the read falls on the
                // site.
                SamRead r = in.read(name, flag, gr.rg, site - static_cast<uint32_t>(offset), 50);
                r.mapq = gr.mapq;
                if (gr.base != 0)
                    r.seq[static_cast<size_t>(offset)] = otherBase(ref, gr.base);
                if (gr.deletionAfter) {
                    const uint32_t start = r.pos;
                    // With offset 10 the CIGAR is 12M1D38M: the read matches the site and the base
                    // after it, then skips the reference base at site + 2. The second piece of
                    // sequence therefore starts one base further on. Both pieces come from the
                    // reference, which replaces the sequence set above, so such a group should
                    // have base 0.
                    const int before = offset + 2;
                    r.cigar = std::to_string(before) + "M1D" + std::to_string(50 - before) + "M";
                    r.seq = in.refSeq("chr1", start, static_cast<uint32_t>(before)) +
                            in.refSeq("chr1", start + static_cast<uint32_t>(before) + 1,
                                      static_cast<uint32_t>(50 - before));
                }
                reads_.push_back(r);
            }
        }
    }

    // The somatic-looking tumor: 20 of 100 reads another base.
    static std::vector<Group> somaticTumor()
    {
        // The alternates come first, so they take serials 0 to 19: twenty different offsets, ten
        // reads on each strand. That keeps the position and strand filters quiet in the cases
        // meant to test something else.
        return {{20, "rgT", 1}, {80, "rgT"}};
    }

    // Runs once before the first test. Without the external tools it returns early and leaves in_
    // null, which SetUp() takes as the sign to skip.
    static void SetUpTestSuite()
    {
        if (!tnsnvtest::haveTools())
            return;
        dir_ = testutil::scratchDir("tnsnv_calls");
        in_ = new tnsnvtest::Inputs(dir_, 3000, 300);
        auto with = [](std::vector<Group> tumor, std::vector<Group> normal) {
            tumor.insert(tumor.end(), normal.begin(), normal.end());
            return tumor;
        };
        const std::vector<Group> normal40 = {{40, "rgN"}};
        add(SOMATIC, with(somaticTumor(), normal40));
        // Half of the reads in both samples carry the alternate, as at an inherited heterozygous
        // site.
        add(GERMLINE, {{50, "rgT", 1}, {50, "rgT"}, {20, "rgN", 1}, {20, "rgN"}});
        // Two alternates in 100 reads are too few for the tumor threshold. The next but one case
        // has three in 100, which pass it but can still be explained by contamination.
        add(WEAK, {{2, "rgT", 1}, {98, "rgT"}, {40, "rgN"}});
        // The groups add up to 100 tumor reads. The three deletion reads show the reference at the
        // site and have their gap two bases on, so they count as nearby events, not as alternates.
        add(NEAR_DELETIONS, {{20, "rgT", 1}, {77, "rgT"}, {3, "rgT", 0, 60, -1, -1, true}, {40, "rgN"}});
        add(CONTAMINATION, {{3, "rgT", 1}, {97, "rgT"}, {40, "rgN"}});
        // Ten normal reads are too few at a dbSNP site but enough elsewhere. This case and the
        // next have the same make-up and differ only in the COSMIC entry added below.
        add(DBSNP, with(somaticTumor(), {{10, "rgN"}}));
        add(DBSNP_COSMIC, with(somaticTumor(), {{10, "rgN"}}));
        add(THIN_NORMAL, with(somaticTumor(), {{5, "rgN"}}));
        add(ALT_IN_NORMAL, with(somaticTumor(), {{2, "rgN", 1}, {38, "rgN"}}));
        // All twenty alternates sit at index 3 of their reads, while the reference reads stay
        // spread out.
        add(CLUSTERED, {{20, "rgT", 1, 60, -1, 3}, {80, "rgT"}, {40, "rgN"}});
        // Flag 0 puts every alternate on the forward strand; the reference reads still alternate.
        add(ONE_STRAND, {{20, "rgT", 1, 60, 0}, {80, "rgT"}, {40, "rgN"}});
        // The 150 extra reads with mapping quality 0 outnumber the 100 well-mapped tumor reads.
        // They carry the reference base, so the alternates themselves look like those of the
        // somatic case.
        add(MAPQ0, with(somaticTumor(), {{150, "rgT", 0, 0}, {40, "rgN"}}));
        add(LOW_ALT_MAPQ, {{20, "rgT", 1, 15}, {80, "rgT"}, {40, "rgN"}});
        add(PON, with(somaticTumor(), normal40));
        add(PON_COSMIC, with(somaticTumor(), normal40));
        add(TRIALLELIC, {{20, "rgT", 1}, {20, "rgT", 2}, {60, "rgT"}, {40, "rgN"}});
        add(PON_MLEAC, with(somaticTumor(), normal40));
        add(MATES, with(somaticTumor(), normal40));
        // Overlapping mates that disagree at MATES: the tumor pair counts
        // nothing (its non-reference base with detect_pon), the normal pair
        // its non-reference base.
        for (const char* rg : {"rgT", "rgN"}) {
            // Flags 99 and 147 describe a proper pair: first read forward, second read reverse.
            // The lead covers MATES - 20 to MATES + 29 and the mate MATES - 10 to MATES + 39, so
            // both cover the site, and the outer span is 60 bases, as in tlen.
            SamRead lead = in_->read(std::string("mates_") + rg, 99, rg, MATES - 20, 50);
            SamRead mate = in_->read(std::string("mates_") + rg, 147, rg, MATES - 10, 50);
            lead.rnext = mate.rnext = "=";
            lead.pnext = MATES - 10;
            mate.pnext = MATES - 20;
            lead.tlen = 60;
            mate.tlen = -60;
            // The mate starts ten bases before the site, so index 10 is the site. The lead keeps
            // the reference base there, which makes the two disagree.
            mate.seq[10] = otherBase(in_->ref("chr1")[MATES], 1);
            reads_.insert(reads_.end(), {lead, mate});
        }
        bam_ = in_->bam("calls", reads_);
        std::vector<SamRead> tumorOnly;
        for (const SamRead& r : reads_)
            if (r.rg == "rgT")
                tumorOnly.push_back(r);
        // The tumor-only BAM has a header with the one read group, so the panel-of-normals run can
        // go without sample names.
        tumorBam_ = in_->bam("tumor", tumorOnly, "@RG\tID:rgT\tSM:T\n");
        // Sites are 0-based here but written 1-based to the site files.
        auto at = [](uint32_t site, const std::string& rest) { return "chr1\t" + std::to_string(site + 1) + rest; };
        dbsnp_ = in_->sites("dbsnp", {at(DBSNP, "\trs850"), at(DBSNP_COSMIC, "\trs1000")});
        cosmic_ = in_->sites("cosmic", {at(DBSNP_COSMIC, "\tcosm1000"), at(PON_COSMIC, "\tcosm2200")});
        // MLEAC stands before AC in the last entry, so a plain text search for "AC=" would find
        // the wrong value first.
        pon_ = in_->sites("pon", {at(PON, "\t.\tAC=2,3;AF=0.1"), at(PON_COSMIC, "\t.\tAC=4"),
                                  at(PON_MLEAC, "\t.\tMLEAC=7;AC=2")});
    }
    // Also runs when the setup returned early: deleting a null pointer does nothing, and the check
    // on dir_ keeps rm from running without a path.
    static void TearDownTestSuite()
    {
        delete in_;
        in_ = nullptr;
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
        dir_.clear();
    }
    void SetUp() override
    {
        if (!in_)
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("tnsnv_calls_out");
    }
    // GoogleTest calls this after a skipped SetUp() too, when out_ is still empty.
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    // A calling run into dir: calls.txt and out.vcf.gz.
    static testutil::ProcessResult call(const std::string& dir, const std::vector<std::string>& extra,
                                        const std::vector<std::string>& driverArgs = {},
                                        const std::vector<std::string>& samples = {"--tumor_sample", "T",
                                                                                   "--normal_sample", "N"},
                                        const std::string& bam = bam_,
                                        const std::map<std::string, std::string>& env = {})
    {
        // The directory is created first, so tests can pass a subdirectory of out_ that does not
        // exist yet. The default for bam is evaluated at each call, after the suite setup has
        // filled bam_.
        testutil::shellOk("mkdir -p " + q(dir));
        std::vector<std::string> args = driverArgs;
        // The order matters: driver options go before --algo, the options of the algorithm after
        // it, and the output VCF comes last.
        args.insert(args.end(), {"-r", in_->file("ref.fa"), "-i", bam, "--algo", "TNsnv"});
        args.insert(args.end(), samples.begin(), samples.end());
        args.insert(args.end(), {"--dbsnp", dbsnp_, "--cosmic", cosmic_, "--pon", pon_, "--call_stats_out",
                                 dir + "/calls.txt"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir + "/out.vcf.gz");
        return runProcess(testutil::driverPath(), args, env);
    }

    // The rows of a call-statistics file after its two header lines.
    static std::vector<std::vector<std::string>> rows(const std::string& path)
    {
        std::vector<std::vector<std::string>> out;
        const auto lines = linesOf(readFile(path));
        // Starts at 2 to pass the header lines; a file with nothing but headers gives no rows.
        for (size_t k = 2; k < lines.size(); ++k)
            out.push_back(split(lines[k], '\t'));
        return out;
    }
    // The rows at a 0-based position of chr1.
    static std::vector<std::vector<std::string>> rowsAt(const std::vector<std::vector<std::string>>& all,
                                                        uint32_t site)
    {
        // Takes the 0-based site and compares with the 1-based column. Rows too short to have a
        // position are passed over and not indexed.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : all)
            if (r.size() > POSITION && r[CONTIG] == "chr1" && r[POSITION] == std::to_string(site + 1))
                out.push_back(r);
        return out;
    }
    static std::set<std::string> reasonsOf(const std::vector<std::string>& row)
    {
        // A kept row has an empty reason column and gives an empty set.
        std::set<std::string> out;
        for (const std::string& r : split(row[FAILURE_REASONS], ','))
            if (!r.empty())
                out.insert(r);
        return out;
    }
    // The data lines of a VCF as written, by 1-based position of chr1.
    static std::map<std::string, std::vector<std::string>> records(const std::string& vcf)
    {
        std::map<std::string, std::vector<std::string>> out;
        // grep exits with 1 when it selects no line, so "|| true" keeps a VCF without records from
        // looking like a failed command.
        for (const std::string& line : linesOf(testutil::shellOk("zcat " + q(vcf) + " | grep -v '^#' || true"))) {
            auto f = split(line, '\t');
            if (f.size() > 1 && f[0] == "chr1")
                out[f[1]] = f;
        }
        return out;
    }

    // Inline static members are defined in the class itself. The paths stay empty until the suite
    // setup has run.
    static inline std::string dir_, bam_, tumorBam_, dbsnp_, cosmic_, pon_;
    static inline tnsnvtest::Inputs* in_ = nullptr;
    static inline std::vector<SamRead> reads_;
    std::string out_;
};

TEST_F(TNsnvCalls, ASomaticSiteIsKeptAndAGermlineHetRejected)
{
    const auto r = call(out_, {});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto all = rows(out_ + "/calls.txt");
    ASSERT_FALSE(all.empty());
    for (const auto& row : all)
        EXPECT_EQ(row.size(), 51u) << row[POSITION];

    const auto somatic = rowsAt(all, SOMATIC);
    ASSERT_EQ(somatic.size(), 1u);
    const auto& s = somatic[0];
    EXPECT_EQ(s[JUDGEMENT], "KEEP");
    EXPECT_EQ(s[FAILURE_REASONS], "");
    EXPECT_EQ(s[ALT], std::string(1, otherBase(in_->ref("chr1")[SOMATIC], 1)));
    EXPECT_EQ(s[T_ALT_COUNT], "20");
    EXPECT_EQ(s[T_REF_COUNT], "80");
    EXPECT_EQ(s[TUMOR_F], "0.200000");
    EXPECT_EQ(s[N_ALT_COUNT], "0");
    EXPECT_EQ(s[N_REF_COUNT], "40");
    EXPECT_EQ(s[DBSNP_SITE], "NOVEL");
    EXPECT_EQ(s[COVERED], "COVERED");
    EXPECT_EQ(s[OBSERVED_IN_NORMALS], "0");
    // The context is three reference bases, an "x" in place of the site, and the next three bases.
    EXPECT_EQ(s[CONTEXT], in_->refSeq("chr1", SOMATIC - 3, 3) + "x" + in_->refSeq("chr1", SOMATIC + 1, 3));

    const auto vcf = records(out_ + "/out.vcf.gz");
    ASSERT_TRUE(vcf.count(std::to_string(SOMATIC + 1)));
    const auto& rec = vcf.at(std::to_string(SOMATIC + 1));
    // Eight fixed VCF columns, FORMAT and one column for each of the two samples.
    ASSERT_EQ(rec.size(), 11u);
    EXPECT_EQ(rec[2], ".");
    EXPECT_EQ(rec[5], ".");
    EXPECT_EQ(rec[6], "PASS");
    EXPECT_EQ(rec[7], "SOMATIC;VT=SNP");
    EXPECT_EQ(rec[8], "GT:AD:BQ:DP:FA:SS");
    // The tumor column follows the FORMAT keys: 80 reference and 20 alternate reads, a depth of
    // 100 and a fraction of 0.200. SS is 2 for the tumor and 0 for the normal.
    EXPECT_EQ(rec[9], "0/1:80,20:40:100:0.200:2");
    EXPECT_EQ(rec[10], "0/0:40,0:.:40:0.000:0");

    const auto germline = rowsAt(all, GERMLINE);
    ASSERT_EQ(germline.size(), 1u);
    EXPECT_EQ(germline[0][JUDGEMENT], "REJECT");
    EXPECT_TRUE(reasonsOf(germline[0]).count("normal_lod"));
    EXPECT_TRUE(reasonsOf(germline[0]).count("alt_allele_in_normal"));
    // A rejected record without extra information says only REJECT. It names no reason, has an
    // empty INFO column and lacks the SS key.
    const auto& g = vcf.at(std::to_string(GERMLINE + 1));
    EXPECT_EQ(g[5], ".");
    EXPECT_EQ(g[6], "REJECT");
    EXPECT_EQ(g[7], ".");
    EXPECT_EQ(g[8], "GT:AD:BQ:DP:FA");

    // With more information, FILTER names the reasons and QUAL, NLOD and
    // TLOD are set.
    const std::string more = out_ + "/more";
    ASSERT_EQ(call(more, {"--more_info_in_vcf"}).status, 0);
    const auto moreRecords = records(more + "/out.vcf.gz");
    const auto moreRows = rows(more + "/calls.txt");
    const auto& gm = moreRecords.at(std::to_string(GERMLINE + 1));
    std::string joined = rowsAt(moreRows, GERMLINE)[0][FAILURE_REASONS];
    // The text file separates reasons with commas and the VCF FILTER column with semicolons; the
    // order must be the same.
    std::replace(joined.begin(), joined.end(), ',', ';');
    EXPECT_EQ(gm[6], joined);
    EXPECT_NE(gm[5], ".");
    EXPECT_TRUE(contains(gm[7], "NLOD=")) << gm[7];
    EXPECT_TRUE(contains(gm[7], "TLOD=")) << gm[7];
    EXPECT_EQ(gm[8], "GT:AD:BQ:DP:FA:RLOWBQ:RMAPQ0:RSC");
    const auto& sm = moreRecords.at(std::to_string(SOMATIC + 1));
    EXPECT_EQ(sm[6], "PASS");
    EXPECT_EQ(sm[8], "GT:AD:BQ:DP:FA:RLOWBQ:RMAPQ0:RSC:SS");
    // The semicolons on both sides show that SOMATIC now has other INFO entries before and after
    // it.
    EXPECT_TRUE(contains(sm[7], ";SOMATIC;")) << sm[7];
    // Both files open in bcftools, FILTER lists included.
    for (const std::string& dir : {out_, more})
        testutil::shellOk("bcftools view " + q(dir + "/out.vcf.gz") + " > /dev/null");
    // The somatic site has the lowest position of all cases, so it must be the first passing
    // record. This also shows that bcftools can select on the FILTER column.
    EXPECT_EQ(testutil::shellOk("bcftools view -H -f PASS " + q(more + "/out.vcf.gz") + " | cut -f2 | head -1"),
              std::to_string(SOMATIC + 1) + "\n");
}

TEST_F(TNsnvCalls, EveryRejectionReasonHasItsCase)
{
    const auto r = call(out_, {});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto all = rows(out_ + "/calls.txt");
    struct Case {
        Site site;
        std::string reason;
    };
    // The whole reason column is compared, so each case must fail for exactly the listed reasons.
    // A change to the reads that trips a second filter breaks its case here.
    const Case cases[] = {
        // A weak site is also within reach of contamination.
        {WEAK, "fstar_tumor_lod,possible_contamination"},
        {NEAR_DELETIONS, "nearby_gap_events"},
        {CONTAMINATION, "possible_contamination"},
        {DBSNP, "germline_risk"},
        {THIN_NORMAL, "normal_lod"},
        {ALT_IN_NORMAL, "alt_allele_in_normal"},
        {CLUSTERED, "clustered_read_position"},
        {ONE_STRAND, "strand_artifact"},
        {MAPQ0, "poor_mapping_region_mapq0"},
        {LOW_ALT_MAPQ, "poor_mapping_region_alternate_allele_mapq"},
        {PON, "seen_in_panel_of_normals"},
        {PON_MLEAC, "seen_in_panel_of_normals"},
        {TRIALLELIC, "triallelic_site"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto at = rowsAt(all, c.site);
        ASSERT_EQ(at.size(), 1u);
        EXPECT_EQ(at[0][JUDGEMENT], "REJECT");
        EXPECT_EQ(at[0][FAILURE_REASONS], c.reason);
    }
    // Reasons are listed in bit order.
    const std::vector<std::string>& order = tnsnvtest::kReasons;
    for (const auto& row : all) {
        size_t last = 0;
        for (const std::string& reason : split(row[FAILURE_REASONS], ',')) {
            if (reason.empty())
                continue;
            // find() returns the end for an unknown name, which makes k equal to the list size and
            // fails the assertion below.
            const size_t k = static_cast<size_t>(std::find(order.begin(), order.end(), reason) - order.begin());
            ASSERT_LT(k, order.size()) << reason;
            EXPECT_GE(k, last) << row[FAILURE_REASONS];
            last = k;
        }
    }

    // The other normal-LOD threshold at a dbSNP site: a thin normal there is
    // a germline risk, not a low normal LOD; with COSMIC too, neither.
    EXPECT_FALSE(reasonsOf(rowsAt(all, DBSNP)[0]).count("normal_lod"));
    EXPECT_EQ(rowsAt(all, DBSNP)[0][DBSNP_SITE], "DBSNP");
    // The reads are made up like those of the DBSNP site. Only the COSMIC entry differs, so the
    // change from REJECT to KEEP comes from it.
    const auto twin = rowsAt(all, DBSNP_COSMIC)[0];
    EXPECT_EQ(twin[DBSNP_SITE], "DBSNP+COSMIC");
    EXPECT_EQ(twin[JUDGEMENT], "KEEP") << twin[FAILURE_REASONS];
    // A panel-of-normals site that is a COSMIC site too is kept.
    const auto ponCosmic = rowsAt(all, PON_COSMIC)[0];
    EXPECT_EQ(ponCosmic[JUDGEMENT], "KEEP") << ponCosmic[FAILURE_REASONS];
    EXPECT_EQ(ponCosmic[DBSNP_SITE], "COSMIC");
    // Observed in normals: AC=2,3 counts 5, AC=4 counts 4, and only the AC
    // entry counts ("MLEAC=7;AC=2" is 2).
    EXPECT_EQ(rowsAt(all, PON)[0][OBSERVED_IN_NORMALS], "5");
    EXPECT_EQ(ponCosmic[OBSERVED_IN_NORMALS], "4");
    EXPECT_EQ(rowsAt(all, PON_MLEAC)[0][OBSERVED_IN_NORMALS], "2");
    // Three reads with a deletion next to the site.
    EXPECT_EQ(rowsAt(all, NEAR_DELETIONS)[0][T_DEL_COUNT], "3");
    // The reads at the site itself carry 20 of 80 alternates; the mates
    // that disagree count only in the normal.
    const auto mates = rowsAt(all, MATES)[0];
    EXPECT_EQ(mates[T_ALT_COUNT], "20");
    EXPECT_EQ(mates[T_REF_COUNT], "80");
    // The 40 single normal reads all show the reference. The pair adds its alternate and not its
    // reference base, so the counts are 1 and 40, not 1 and 41.
    EXPECT_EQ(mates[N_ALT_COUNT], "1");
    EXPECT_EQ(mates[N_REF_COUNT], "40");

    // Without contamination nothing is possible contamination.
    const std::string clean = out_ + "/clean";
    // With a fraction of 0 the contamination case passes, which shows that nothing else was held
    // against it. The weak site keeps its other reason and stays rejected.
    ASSERT_EQ(call(clean, {"--contamination_frac", "0"}).status, 0);
    const auto cleanRows = rows(clean + "/calls.txt");
    EXPECT_EQ(rowsAt(cleanRows, CONTAMINATION)[0][JUDGEMENT], "KEEP");
    EXPECT_EQ(rowsAt(cleanRows, WEAK)[0][FAILURE_REASONS], "fstar_tumor_lod");
    for (const auto& row : cleanRows)
        EXPECT_FALSE(reasonsOf(row).count("possible_contamination")) << row[POSITION];
}

TEST_F(TNsnvCalls, TwoStrongAlternatesMakeATriallelicSite)
{
    ASSERT_EQ(call(out_, {}).status, 0);
    const auto tri = rowsAt(rows(out_ + "/calls.txt"), TRIALLELIC);
    ASSERT_EQ(tri.size(), 1u);
    // Both reach min_tumor_lod; one is reported.
    const char ref = in_->ref("chr1")[TRIALLELIC];
    // Both alternates have 20 reads, so the test accepts either one.
    EXPECT_TRUE(tri[0][ALT] == std::string(1, otherBase(ref, 1)) || tri[0][ALT] == std::string(1, otherBase(ref, 2)));
    EXPECT_EQ(tri[0][FAILURE_REASONS], "triallelic_site");

    // Every alternate on its own row, without the triallelic mark, and no
    // VCF record.
    const std::string each = out_ + "/each";
    ASSERT_EQ(call(each, {"--out_all_allele"}).status, 0);
    const auto rowsEach = rowsAt(rows(each + "/calls.txt"), TRIALLELIC);
    ASSERT_EQ(rowsEach.size(), 2u);
    // The rows of one position come in base order, whichever letters the reference leaves over.
    EXPECT_EQ(rowsEach[0][ALT], std::string(1, std::min(otherBase(ref, 1), otherBase(ref, 2))));
    EXPECT_EQ(rowsEach[1][ALT], std::string(1, std::max(otherBase(ref, 1), otherBase(ref, 2))));
    for (const auto& row : rowsEach) {
        EXPECT_EQ(row[JUDGEMENT], "KEEP") << row[FAILURE_REASONS];
        EXPECT_EQ(row[T_ALT_COUNT], "20");
    }
    // The VCF is still written and opens, but it has a header only.
    EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(each + "/out.vcf.gz")), "");
}

TEST_F(TNsnvCalls, OnlyPassingCallsWithOutOnlyPass)
{
    ASSERT_EQ(call(out_, {"--out_only_pass"}).status, 0);
    const auto all = rows(out_ + "/calls.txt");
    ASSERT_FALSE(all.empty());
    std::set<std::string> kept;
    for (const auto& row : all) {
        EXPECT_EQ(row[JUDGEMENT], "KEEP") << row[POSITION];
        kept.insert(row[POSITION]);
    }
    EXPECT_TRUE(kept.count(std::to_string(SOMATIC + 1)));
    EXPECT_FALSE(kept.count(std::to_string(GERMLINE + 1)));
    const auto vcf = records(out_ + "/out.vcf.gz");
    // The set holds each kept position once, so equal sizes mean one VCF record per kept position.
    EXPECT_EQ(vcf.size(), kept.size());
    for (const auto& [pos, rec] : vcf)
        EXPECT_EQ(rec[6], "PASS") << pos;
}

TEST_F(TNsnvCalls, APanelOfNormalsRunFiltersOnTheTumorAlone)
{
    // No sample names are passed, and the BAM has just the tumor read group.
    ASSERT_EQ(call(out_, {"--detect_pon"}, {}, {}, tumorBam_).status, 0);
    const auto all = rows(out_ + "/calls.txt");
    ASSERT_FALSE(all.empty());
    for (const auto& row : all) {
        EXPECT_EQ(row[NORMAL_NAME], "none");
        // Without a normal sample the combined power is the tumor power alone.
        EXPECT_EQ(row[POWER], row[TUMOR_POWER]);
        for (const std::string& reason : reasonsOf(row))
            EXPECT_TRUE(reason == "fstar_tumor_lod" || reason == "triallelic_site") << row[POSITION] << " " << reason;
    }
    // Both sites are rejected in the paired run. The germline site passes here because there is no
    // normal to compare with, and the clustered one because the position filter does not apply.
    EXPECT_EQ(rowsAt(all, GERMLINE)[0][JUDGEMENT], "KEEP");
    EXPECT_EQ(rowsAt(all, CLUSTERED)[0][JUDGEMENT], "KEEP");
    EXPECT_EQ(rowsAt(all, WEAK)[0][FAILURE_REASONS], "fstar_tumor_lod");
    EXPECT_EQ(rowsAt(all, TRIALLELIC)[0][FAILURE_REASONS], "triallelic_site");
    // The tumor mates that disagree keep their non-reference base.
    EXPECT_EQ(rowsAt(all, MATES)[0][T_ALT_COUNT], "21");
    // The newline straight after T shows that the VCF has a single sample column.
    EXPECT_TRUE(contains(testutil::shellOk("bcftools view -h " + q(out_ + "/out.vcf.gz")), "\tFORMAT\tT\n"));
}

TEST_F(TNsnvCalls, EveryLocusGetsARowWithOutAllLocus)
{
    // chr2 has no reads: every position reaches the test.
    ASSERT_EQ(call(out_, {"--out_all_locus"}, {"--interval", "chr2"}).status, 0);
    const auto all = rows(out_ + "/calls.txt");
    ASSERT_EQ(all.size(), static_cast<size_t>(in_->len2));
    const std::string& chr2 = in_->ref("chr2");
    for (size_t k = 0; k < all.size(); ++k) {
        const auto& row = all[k];
        SCOPED_TRACE(row[POSITION]);
        ASSERT_EQ(row.size(), 51u);
        // Row k must be position k + 1, so the rows are in order, without gaps or repeats.
        EXPECT_EQ(row[POSITION], std::to_string(k + 1));
        // Equal scores everywhere: the highest other base is reported.
        EXPECT_EQ(row[ALT], chr2[k] == 'T' ? "G" : "T");
        EXPECT_EQ(row[TUMOR_F], "0.000000");
        EXPECT_EQ(row[FPIR_MEDIAN], "n/a");
        EXPECT_EQ(row[RPIR_MAD], "n/a");
        EXPECT_EQ(row[COVERED], "UNCOVERED");
        // A depth of 0 makes fractions and medians undefined; none of them may be printed as
        // "nan".
        for (const std::string& field : row)
            EXPECT_FALSE(contains(field, "nan")) << field;
    }
    // At the second base only one base lies to the left, so the context is padded with two dashes.
    EXPECT_EQ(all[1][CONTEXT], std::string("--") + chr2[0] + "x" + chr2.substr(2, 3));
    // At the last base the right side is padded with N, not with dashes. The three bases before it
    // start at size - 4.
    EXPECT_EQ(all.back()[CONTEXT], chr2.substr(chr2.size() - 4, 3) + "xNNN");
}

TEST_F(TNsnvCalls, RowsAndRecordsAreTheSameAtAnyThreadCountAndShardSize)
{
    ASSERT_EQ(call(out_ + "/base", {}, {"-t", "1"}).status, 0);
    const std::string calls = readFile(out_ + "/base/calls.txt");
    const std::string body = testutil::shellOk("bcftools view -H " + q(out_ + "/base/out.vcf.gz"));
    // Guards against a comparison of files that are all but empty, which would pass without
    // showing anything.
    ASSERT_GT(linesOf(calls).size(), 10u);
    // Every row of the run has 51 fields.
    EXPECT_EQ(testutil::shellOk("awk -F'\\t' 'NR > 2 && NF != 51' " + q(out_ + "/base/calls.txt") + " | wc -l"),
              "0\n");
    // The shard settings cut chr1 at different places, so reads of one site can fall on both sides
    // of a cut. The results must not show it.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "100/7"},
        {"-t", "3", "--traverse_param", "333/50"},
    };
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(testing::PrintToString(runs[k]));
        const std::string dir = out_ + "/run" + std::to_string(k);
        const auto r = call(dir, {}, runs[k]);
        ASSERT_EQ(r.status, 0) << r.err;
        // The call statistics must match byte for byte, headers included, while the VCFs are
        // compared by their data lines only.
        EXPECT_EQ(readFile(dir + "/calls.txt"), calls);
        EXPECT_EQ(testutil::shellOk("bcftools view -H " + q(dir + "/out.vcf.gz")), body);
    }
}

TEST_F(TNsnvCalls, DebugLociDumpTheTestAndLeaveTheCallsAlone)
{
    ASSERT_EQ(call(out_ + "/plain", {"--more_info_in_vcf"}).status, 0);
    // The loci are written 1-based with both ends included, so each range is a single base. They
    // reach the driver through the environment variable dbgloc, not as an option.
    const std::string loci = "chr1:" + std::to_string(SOMATIC + 1) + "-" + std::to_string(SOMATIC + 1) + ",chr1:" +
                             std::to_string(NEAR_DELETIONS + 1) + "-" + std::to_string(NEAR_DELETIONS + 1) + "#3";
    const auto r = call(out_ + "/debug", {"--more_info_in_vcf"}, {}, {"--tumor_sample", "T", "--normal_sample", "N"},
                        bam_, {{"dbgloc", loci}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The dump prints 0-based positions, so the site is used here without the + 1 of the loci
    // string.
    const std::string site = std::to_string(SOMATIC);
    const char alt = otherBase(in_->ref("chr1")[SOMATIC], 1);
    for (const std::string& line :
         {"c org tumor pileup at " + site + "\n", "c final normal pileup at " + site + "\n", std::string("Total cnt = 100\n"),
          "c t2 pileup at " + site + " for alt " + alt + "\n", "c normal likelihood at locus " + site + " alt " + alt,
          std::string("candidate score = "), "c tumor del reads at " + std::to_string(NEAR_DELETIONS) + "\n",
          std::string("likelihood after update with base ")})
        EXPECT_TRUE(contains(r.err, line)) << line;
    // The row of each debug locus goes to standard error as well.
    EXPECT_TRUE(contains(r.err, "chr1\t" + std::to_string(SOMATIC + 1) + "\t")) << r.err.substr(0, 2000);
    // The debug output goes to standard error and must not alter the results. For the VCF the "##"
    // header lines are left out, but the column line is still compared.
    EXPECT_EQ(readFile(out_ + "/debug/calls.txt"), readFile(out_ + "/plain/calls.txt"));
    EXPECT_EQ(testutil::shellOk("zcat " + q(out_ + "/debug/out.vcf.gz") + " | grep -v '^##'"),
              testutil::shellOk("zcat " + q(out_ + "/plain/out.vcf.gz") + " | grep -v '^##'"));
}

} // namespace
