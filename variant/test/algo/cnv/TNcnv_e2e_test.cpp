// End-to-end runs of the driver with TNcnv: the het-site files checked
// record by record against bcftools mpileup's allele depths, files that do
// not depend on the thread count or the shard size, the construction and
// set-up messages, the het-file mode and the help text.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/cnv/TNcnv.h"
#include "algo/metrics/driver_run_fixture.h"

using metricstest::q;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

// Zero-based and half-open, as in BED: {"c1", 500, 1500} covers the one-based positions 501 to
// 1500 that the tangent-normal table and the call file use.
struct Span {
    const char* contig;
    uint32_t start, end;
};

// Target intervals; the first two overlap.
const std::vector<Span> kTargets = {
    {"c1", 500, 1500}, {"c1", 1400, 2600}, {"c1", 3000, 3500}, {"c2", 200, 1200}, {"c2", 2000, 2100}};
// A reference N inside a target.
constexpr uint32_t kRefN = 1000;

// Takes a zero-based position, so callers holding a one-based one subtract 1 first. A position in
// the overlap of the first two targets simply matches the earlier one.
bool inTargets(const std::string& contig, uint32_t pos)
{
    for (const Span& s : kTargets)
        if (contig == s.contig && pos >= s.start && pos < s.end)
            return true;
    return false;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A reference of three contigs; a tumor BAM with samples T and X and a
// normal BAM with sample N, single-end reads made with a fixed seed. Het
// sites, in and outside the targets, carry one alternate letter; the normal
// shows it in half of its reads, the tumor in 30% (c1) or 50% (c2), X in
// most. Some reads have low mapping quality, soft clips or deletions, some
// bases low quality.
class TNcnvRun : public metricstest::DriverRun<struct TNcnvRunTag> {
protected:
    // Builds the inputs once for the whole suite, and returns before writing any of them when
    // samtools or bcftools cannot be run. Every random choice comes from one seeded generator in a
    // fixed order, so adding, removing or moving a single draw changes all the sites and reads
    // made after it.
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1 && bcftools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("tncnvrun");
        std::mt19937 rng(112);
        // Plain modulo on the raw output keeps the data the same across standard libraries: the
        // mt19937 sequence is fixed by the standard, while the results of
        // std::uniform_int_distribution are not.
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        auto chance = [&](double p) { return std::generate_canonical<double, 32>(rng) < p; };
        const std::vector<std::pair<std::string, uint32_t>> contigs = {{"c1", 6000}, {"c2", 4000}, {"c3", 2000}};
        std::map<std::string, std::string> ref;
        {
            // The enclosing block closes the FASTA, so it is completely on disk before samtools
            // faidx reads it further down.
            std::ofstream fa(dir_ + "/ref.fa");
            for (const auto& [name, len] : contigs) {
                std::string seq;
                for (uint32_t i = 0; i < len; ++i)
                    seq += "ACGT"[pick(4)];
                // The N replaces a letter that was already drawn, so it does not shift the random
                // sequence. Zero-based 1000 lies inside the first target.
                if (name == "c1")
                    seq[kRefN] = 'N';
                ref[name] = seq;
                fa << '>' << name << '\n';
                // samtools faidx needs every sequence line of a contig, except the last, to have
                // the same length.
                for (uint32_t i = 0; i < len; i += 60)
                    fa << seq.substr(i, 60) << '\n';
            }
        }
        // Het sites: position -> alternate letter; some homozygous in the
        // normal.
        std::map<std::string, std::map<uint32_t, std::pair<char, bool>>> sites;
        // Redraws until the alternate differs from the reference letter; at the reference N the
        // first draw is taken. Adding a position twice keeps only the later entry, so the 60 draws
        // below may yield fewer than 60 sites.
        auto addSite = [&](const std::string& contig, uint32_t pos, bool het) {
            const char r = ref[contig][pos];
            char alt = "ACGT"[pick(4)];
            while (alt == r)
                alt = "ACGT"[pick(4)];
            sites[contig][pos] = {alt, het};
        };
        for (int i = 0; i < 60; ++i) {
            const Span& s = kTargets[pick(static_cast<uint32_t>(kTargets.size()))];
            // Numbers 0, 10, 20, 30, 40 and 50 are homozygous in the normal, so six of the sixty
            // draws plant a site where the normal shows no reference letter.
            addSite(s.contig, s.start + pick(s.end - s.start), i % 10 != 0);
        }
        addSite("c1", kRefN, true);
        // These three fall before, between and after the c1 targets, and c3 has no target at all.
        // The reads show an alternate there too, so only the interval restriction keeps the sites
        // out of the het files.
        for (uint32_t pos : {300u, 2800u, 4500u})
            addSite("c1", pos, true);
        addSite("c3", 700, true);

        std::ostringstream bed;
        for (const Span& s : kTargets)
            bed << s.contig << '\t' << s.start << '\t' << s.end << '\n';
        std::ofstream(dir_ + "/targets.bed") << bed.str();

        std::string sq;
        for (const auto& [name, len] : contigs)
            sq += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
        std::ostringstream tumor, normal;
        // T and X share one BAM and are told apart only by the SM tag of their read groups. Reads
        // of X counted for T would shift the depths, as X carries the alternate in 90% of its
        // reads at het sites.
        tumor << "@HD\tVN:1.6\tSO:unsorted\n" << sq << "@RG\tID:t1\tSM:T\n@RG\tID:x1\tSM:X\n";
        normal << "@HD\tVN:1.6\tSO:unsorted\n" << sq << "@RG\tID:n1\tSM:N\n";
        // Runs on across samples and contigs, so each read name is unique in both files and no two
        // reads look like a pair.
        int serial = 0;
        for (const char* sample : {"T", "N", "X"}) {
            std::ostringstream& out = sample[0] == 'N' ? normal : tumor;
            const char* rg = sample[0] == 'T' ? "t1" : sample[0] == 'N' ? "n1" : "x1";
            const double share = sample[0] == 'X' ? 0.5 : 1.0;
            for (const auto& [contig, len] : contigs) {
                // 45 reads per 100 reference bases, each 100 bases long, give about 45-fold depth:
                // c1 gets 6000 * 45 / 100 = 2700 reads for T and N, and 1350 for X.
                const int reads = static_cast<int>(len * 45 / 100 * share);
                for (int i = 0; i < reads; ++i) {
                    // The margin of 110 keeps every read inside the contig. The last possible
                    // start is len - 111, and a read with the deletion spans 103 reference bases,
                    // so it ends before the contig does.
                    const uint32_t pos = pick(len - 110);
                    // Of 20 equally likely shapes, 0 to 2 are soft-clipped and 3 to 5 carry a
                    // deletion, so 15% of the reads are of each kind and 70% are plain matches.
                    const uint32_t shape = pick(20);
                    std::string cigar = "100M";
                    uint32_t clip = 0, delAt = 0;
                    if (shape < 3) {
                        cigar = "5S95M";
                        clip = 5;
                    } else if (shape < 6) {
                        cigar = "50M3D50M";
                        delAt = 50;
                    }
                    std::string seq, qual;
                    // Clipped bases are random letters that use up no reference: the SAM position
                    // names the first aligned base, so p still starts at pos while k starts at
                    // clip.
                    for (uint32_t k = 0; k < clip; ++k)
                        seq += "ACGT"[pick(4)];
                    uint32_t p = pos;
                    for (uint32_t k = clip; k < 100; ++k, ++p) {
                        // Skips the three deleted reference bases. Read bases 0 to 49 come from
                        // pos to pos + 49, and base 50 comes from pos + 53, as 50M3D50M says.
                        if (delAt && k == delAt)
                            p += 3;
                        char b = ref[contig][p];
                        // Reads over the reference N show A or C, so that position has real
                        // coverage and is left out because of its reference letter, not for lack
                        // of depth.
                        if (b == 'N')
                            b = "AC"[pick(2)];
                        auto site = sites[contig].find(p);
                        if (site != sites[contig].end()) {
                            // A site homozygous in the normal shows the alternate in all of the
                            // normal's reads but in half of those of T and X. Without the contig
                            // test, T would have the same share on c1 as on c2.
                            const double pAlt = !site->second.second ? (sample[0] == 'N' ? 1.0 : 0.5)
                                                : sample[0] == 'N'   ? 0.5
                                                : sample[0] == 'X'   ? 0.9
                                                : contig == "c1"     ? 0.3
                                                                     : 0.5;
                            if (chance(pAlt))
                                b = site->second.first;
                        }
                        seq += b;
                    }
                    // Qualities are 30 for about 85% of the bases and 5 to 19 for the rest,
                    // written with the offset of 33. The low ones all fall below the cutoff of 20
                    // that the bcftools comparison uses.
                    for (uint32_t k = 0; k < 100; ++k)
                        qual += static_cast<char>(33 + (chance(0.85) ? 30 : 5 + pick(15)));
                    // About one read in ten has mapping quality 20, below the comparison's cutoff
                    // of 30, so the depths agree only if such reads are left out on both sides.
                    const int mapq = chance(0.9) ? 60 : 20;
                    // SAM positions are one-based, hence pos + 1. Flag 16 puts about half of the
                    // reads on the reverse strand; their sequence is still written in reference
                    // orientation, as SAM requires.
                    out << "r" << serial++ << '\t' << (pick(2) ? 16 : 0) << '\t' << contig << '\t' << pos + 1 << '\t'
                        << mapq << '\t' << cigar << "\t*\t0\t0\t" << seq << '\t' << qual << "\tRG:Z:" << rg << '\n';
                }
            }
        }
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before samtools sort opens it.
        std::ofstream(dir_ + "/tumor.sam") << tumor.str();
        std::ofstream(dir_ + "/normal.sam") << normal.str();
        for (const char* name : {"tumor", "normal"}) {
            const std::string base = dir_ + "/" + name;
            sh("samtools sort -o " + q(base + ".bam") + " " + q(base + ".sam") + " 2>/dev/null && samtools index " +
               q(base + ".bam"));
        }
        sh("cd " + q(dir_) + " && samtools faidx ref.fa");

        // The tangent-normal table lists c2 before c1 and a contig the
        // reference lacks; the tumor has two columns. The call file follows
        // the reference.
        std::ofstream(dir_ + "/tn.tsv") << "contig\tstart\tstop\tname\tT\tN\tT\tQ\n"
                                           "c2\t201\t1200\td\t0.1\t0\t0.2\t0\n"
                                           "c2\t2001\t2100\te\t0.1\t0\t0.2\t0\n"
                                           "cX\t1\t100\tx\t0.1\t0\t0.2\t0\n"
                                           "c1\t501\t1500\ta\t0.1\t0\t0.2\t0\n"
                                           "c1\t1501\t2600\tb\t0.1\t0\t0.2\t0\n"
                                           "c1\t3001\t3500\tc\t0.1\t0\t0.2\t0\n";
        // The first call spans two table rows, 501-1500 and 1501-2600, hence its 2 probes. The two
        // c2 calls are neighbours and both neutral, so a default run merges them and reports 3
        // copy-ratio segments from these 4 rows. The neutral c1 call stays separate because its
        // neighbour lies on another contig.
        std::ofstream(dir_ + "/calls.tsv") << "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                              "T\tc1\t501\t2600\t2\t0.200000\t+\n"
                                              "T\tc1\t3001\t3500\t1\t0.000000\t0\n"
                                              "T\tc2\t201\t1200\t1\t0.010000\t0\n"
                                              "T\tc2\t2001\t2100\t1\t-0.020000\t0\n";
    }

    void SetUp() override { startTest("normal.bam.bai", "samtools or bcftools"); }

    std::vector<std::string> reads() const
    {
        return {"-r", dir_ + "/ref.fa", "-i", dir_ + "/tumor.bam", "-i", dir_ + "/normal.bam"};
    }
    // The output path must stay last, since an argument after it is refused. Tests that add
    // options therefore insert them at the front.
    std::vector<std::string> options(const std::string& out) const
    {
        return {"--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", dir_ + "/tn.tsv", "--cnv",
                dir_ + "/calls.tsv", out};
    }
    // driver [driver args] --interval targets.bed --algo TNcnv [options]
    testutil::ProcessResult run(std::vector<std::string> driver, const std::vector<std::string>& opts)
    {
        // Arguments before --algo go to the driver and those after it to TNcnv. The vector is
        // taken by value, so a caller can use its own copy again.
        driver.insert(driver.end(), {"--interval", dir_ + "/targets.bed", "--algo", "TNcnv"});
        driver.insert(driver.end(), opts.begin(), opts.end());
        return runProcess(testutil::driverPath(), driver);
    }
};

// The het files bcftools' allele depths give: every target position with
// an A, C, G or T reference where the normal's depths pass the binomial
// test.
std::pair<std::string, std::string> expectedFromBcftools(const std::string& mpileup)
{
    // Only the normal's text begins with a header line; the tumor file is expected to hold nothing
    // but records.
    std::string normal = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", tumor;
    std::istringstream in(mpileup);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string contig, ref, alt, field;
        uint32_t pos = 0;
        // Columns follow the bcftools query format: contig, one-based position, reference and
        // alternates, then one SAMPLE=depths field per sample. A field such as N=12,9 becomes
        // ad["N"] = {12, 9}, and a missing depth written as a dot counts as 0.
        f >> contig >> pos >> ref >> alt;
        std::map<std::string, std::vector<int32_t>> ad;
        while (f >> field) {
            const size_t eq = field.find('=');
            std::vector<int32_t>& v = ad[field.substr(0, eq)];
            std::istringstream values(field.substr(eq + 1));
            std::string n;
            while (std::getline(values, n, ','))
                v.push_back(n == "." ? 0 : std::stoi(n));
        }
        if (!inTargets(contig, pos - 1) || ref.size() != 1 || tncnvBaseIndex(ref[0]) > 3)
            continue;
        // Per-letter counts from the alleles' depths.
        std::vector<std::string> alleles = {ref};
        std::istringstream alts(alt);
        while (std::getline(alts, field, ','))
            alleles.push_back(field);
        // Turns depths listed per allele into counts per letter. With reference A, alternates
        // G,<*> and depths 12,9,0, A gets 12 and G gets 9, while <*> is passed over because it is
        // longer than one character. An empty depth list gives all zeros.
        auto letters = [&](const std::vector<int32_t>& depth) {
            std::vector<int32_t> c(5, 0);
            for (size_t k = 0; k < alleles.size() && k < depth.size(); ++k)
                if (alleles[k].size() == 1)
                    c[static_cast<size_t>(tncnvBaseIndex(alleles[k][0]))] += depth[k];
            return c;
        };
        const int refIndex = tncnvBaseIndex(ref[0]);
        // Calls the engine's own site test, so the comparison proves the depths and the choice of
        // positions, not the binomial test itself. The run leaves the related options at their
        // defaults, and 15 and 0.05 have to agree with those for the files to match. A result of
        // (0, 0) means the site is dropped.
        const auto [r, a] = TNcnv::Engine::testNormalSite(letters(ad["N"]).data(), refIndex, 15, 0.05);
        if (r == 0 && a == 0)
            continue;
        const std::string at = contig + '\t' + std::to_string(pos) + '\t';
        normal += at + std::to_string(r) + '\t' + std::to_string(a) + '\n';
        // Reached only for positions the normal has passed, so the tumor's positions are a subset
        // of the normal's.
        const std::vector<int32_t> t = letters(ad["T"]);
        const int32_t total = t[0] + t[1] + t[2] + t[3] + t[4];
        const int32_t tr = t[static_cast<size_t>(refIndex)];
        // The fifth slot counts towards the depth limit but not towards the alternate count. With
        // 20 reference reads, 8 and 1 of two other letters and none in the fifth slot, the record
        // reads 20 and 9.
        if (total >= 15 && total > 0)
            tumor += at + std::to_string(tr) + '\t' + std::to_string(total - t[4] - tr) + '\n';
    }
    return {normal, tumor};
}

// One run is compared with bcftools as text, the fixture is then checked for sites worth
// comparing, and further runs with other thread and shard settings must reproduce the first run's
// files.
TEST_F(TNcnvRun, HetFilesEqualBcftoolsAlleleDepths)
{
    const std::string out = out_ + "/run";
    const auto r = run(reads(), options(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string normal = readFile(out + "_normal.het");
    const std::string tumor = readFile(out + "_tumor.het");

    // The cutoffs of 30 and 20 split the fixture's two quality levels, -B keeps base qualities as
    // written instead of lowering them near indels, and the depth limit lies far above the
    // coverage. Indel records, which the planted deletions can produce, are left out because the
    // het files hold single letters only.
    const std::string mpileup =
        sh("bcftools mpileup -a FORMAT/AD -B -d 10000 -q 30 -Q 20 -f " + q(dir_ + "/ref.fa") + " " +
           q(dir_ + "/tumor.bam") + " " + q(dir_ + "/normal.bam") +
           " 2>/dev/null | bcftools query -e 'INDEL=1' -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%SAMPLE=%AD]\\n'");
    const auto [expectedNormal, expectedTumor] = expectedFromBcftools(mpileup);
    EXPECT_EQ(normal, expectedNormal);
    EXPECT_EQ(tumor, expectedTumor);

    // The fixture does what it is for: many sites, none at the reference N
    // or outside the targets, and the tumor's records differ from the
    // normal's.
    EXPECT_GT(std::count(normal.begin(), normal.end(), '\n'), 30) << normal;
    // The files are one-based, so the reference N is looked up as 1001, and the planted site 300
    // outside the targets as 301 below.
    EXPECT_EQ(normal.find("c1\t" + std::to_string(kRefN + 1) + "\t"), std::string::npos);
    EXPECT_EQ(normal.find("c3\t"), std::string::npos);
    EXPECT_EQ(normal.find("c1\t301\t"), std::string::npos);
    // With a start position of 0, rfind can match only at the very beginning, so this requires the
    // first line to be a c1 record.
    EXPECT_NE(tumor.rfind("c1\t", 0), std::string::npos) << "no header line in the tumor file";
    // The normal's header is cut off first; otherwise the two texts would differ even with
    // identical records.
    EXPECT_NE(normal.substr(normal.find('\n') + 1), tumor);
    // Each newline in the tumor file stands for one site, because there is no header line to
    // subtract.
    EXPECT_NE(r.err.find("TNcnv: " + std::to_string(std::count(tumor.begin(), tumor.end(), '\n')) +
                         " tumor het sites, 3 copy-ratio segments"),
              std::string::npos)
        << r.err;

    // The first rerun changes only the thread count; the others also change the shard settings, so
    // that shard borders fall at different places in the targets. The last argument labels a
    // failure.
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "1000/100"},
          {"-t", "3", "--traverse_param", "700/97"}}) {
        std::vector<std::string> args = reads();
        args.insert(args.end(), driver.begin(), driver.end());
        const auto again = run(args, options(out_ + "/again"));
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(readFile(out_ + "/again_normal.het"), normal) << driver.back();
        EXPECT_EQ(readFile(out_ + "/again_tumor.het"), tumor) << driver.back();
        for (const char* suffix : {".seg", ".af.param", ".cr.param"})
            EXPECT_EQ(readFile(out_ + "/again" + suffix), readFile(out + suffix)) << suffix << driver.back();
    }
}

TEST_F(TNcnvRun, ConstructionAndSetUpMessages)
{
    const std::string o = out_ + "/o";
    // The base options with some replaced or added, and extra arguments.
    auto with = [&](const std::vector<std::string>& changes, const std::vector<std::string>& after = {}) {
        std::vector<std::string> opts = options(o);
        // Takes option and value in pairs. An option already in the base list gets its value
        // replaced, as with --cnv, and a new one such as --pThresh goes to the front so that the
        // output stays last.
        for (size_t i = 0; i + 1 < changes.size(); i += 2) {
            auto it = std::find(opts.begin(), opts.end(), changes[i]);
            if (it != opts.end())
                it[1] = changes[i + 1];
            else
                opts.insert(opts.begin(), {changes[i], changes[i + 1]});
        }
        opts.insert(opts.end(), after.begin(), after.end());
        return opts;
    };
    const std::string tn = dir_ + "/tn.tsv", calls = dir_ + "/calls.tsv", callsQ = out_ + "/q.tsv";
    std::ofstream(callsQ) << "Q\tc1\t501\t3500\t3\t0.0\t0\nQ\tc2\t201\t2100\t2\t0.0\t0\n";
    // Calls in the table's row order, not the reference's.
    const std::string callsRows = out_ + "/rows.tsv";
    std::ofstream(callsRows) << "T\tc2\t201\t2100\t2\t0.0\t0\nT\tc1\t501\t3500\t3\t0.0\t0\n";
    struct Case {
        std::vector<std::string> options;
        std::string message; // empty: the run succeeds
    };
    // Limits are tried on both sides: widths 2 and 5 pass while 1 and 6 fail, and pThresh passes
    // at both 0 and 1. Where a case breaks several rules, the expected message also fixes the
    // order of the checks: Q has no reads either, but with the T calls the sample mismatch is
    // reported first.
    const std::vector<Case> cases = {
        {with({"--pThresh", "0"}), ""},
        {with({"--pThresh", "1"}), ""},
        {with({"--pThresh", "1.5"}), "pThresh should be between 0 and 1."},
        {with({"--max_snp_iter", "0"}), "Maximum SNP segmentation iteration has to be positive."},
        {with({"--min_snp_width", "1"}), "Minimum SNP segmentation width has to be between 2 and 5."},
        {with({"--min_snp_width", "6"}), "Minimum SNP segmentation width has to be between 2 and 5."},
        {with({"--min_snp_width", "2"}), ""},
        {with({"--min_snp_width", "5"}), ""},
        {with({"--min_raw_reads", "12x"}), "TNcnv: invalid value for min_raw_reads: 12x"},
        {with({"--num_copyratio_samples", "50"}),
         "TNcnv: num_copyratio_samples must be larger than num_copyratio_burnin."},
        {with({"--num_allelefraction_burnin", "200"}),
         "TNcnv: num_allelefraction_samples must be larger than num_allelefraction_burnin."},
        {with({"--no_such_option", "1"}), "TNcnv: invalid option"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", tn, "--cnv", calls},
         "TNcnv: missing output file"},
        {with({}, {o}), "TNcnv: extra argument after output"},
        {{"--normal_sample", "N", "--tan_normal", tn, "--cnv", calls, o},
         "TNcnv: required to specify tumor and normal sample name."},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--cnv", calls, o}, "TNcnv: missing tangent normal input file"},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", tn, o},
         "TNcnv: missing CNV variant call input file"},
        {with({"--normal_sample", "T"}), "TNcnv: tumor and normal sample names must differ."},
        {with({"--tumor_sample", "X"}), "TNcnv: Tumor sample is not found in the tangent norm input file."},
        // Q has a column and calls but no reads; Z neither.
        {with({"--tumor_sample", "Q", "--normal_sample", "Z", "--cnv", callsQ}),
         "Tumor sample not found in the input BAM file."},
        {with({"--normal_sample", "Z"}), "Normal sample not found in the input BAM file."},
        {with({"--tumor_sample", "Q"}), "Sample name of the CNV result file does not match."},
        {with({"--tan_normal", calls}), "Ill-constructed input data file."},
        {with({"--cnv", callsRows}), "Interval list contig/start/end locus does not match those in the CNV result file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const auto r = run(reads(), c.options);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(exists(o + "_normal.het"));
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // A rejected set-up must stop before any het output is created, not merely end with an
            // error.
            EXPECT_FALSE(exists(o + "_normal.het"));
        }
        // Removes the het files so that the next case cannot find those of an earlier one. The
        // pattern stands outside the quoted path because the shell would not expand it inside
        // quotes.
        shellOut("rm -f " + q(o) + "_*");
    }
    // The set-up checks that need another driver command line.
    auto noInterval = reads();
    // Put together by hand because run() adds the --interval option to every command.
    noInterval.insert(noInterval.end(), {"--algo", "TNcnv"});
    for (const std::string& s : options(o))
        noInterval.push_back(s);
    const auto r1 = runProcess(testutil::driverPath(), noInterval);
    EXPECT_NE(r1.err.find("TNcnv: missing interval list or bed file."), std::string::npos) << r1.err;
    const auto r2 = runProcess(testutil::driverPath(),
                               {"-i", dir_ + "/tumor.bam", "--interval", dir_ + "/targets.bed", "--algo", "TNcnv",
                                "--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", tn, "--cnv", calls, o});
    EXPECT_NE(r2.err.find("TNcnv: missing reference"), std::string::npos) << r2.err;
    // Here the interval is a region string instead of a file. It names a stretch covered by
    // targets, so the refusal concerns the kind of source and not the coordinates.
    const auto r3 = runProcess(testutil::driverPath(),
                               {"-r", dir_ + "/ref.fa", "-i", dir_ + "/tumor.bam", "-i", dir_ + "/normal.bam",
                                "--interval", "c1:501-2600", "--algo", "TNcnv", "--tumor_sample", "T",
                                "--normal_sample", "N", "--tan_normal", tn, "--cnv", calls, o});
    EXPECT_NE(r3.status, 0);
    EXPECT_NE(r3.err.find("TNcnv: the interval list must come from a BED or interval list file."),
              std::string::npos)
        << r3.err;
}

// Runs without any BAM: the tumor's sites come from a file given with --tumor_het, and only the
// reference is passed to the driver.
TEST_F(TNcnvRun, HetFileModeReadsTheTumorSitesAndWritesNoHetFiles)
{
    const std::string o = out_ + "/o";
    const std::string het = out_ + "/t.het";
    std::ofstream(het) << "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nc1\t600\t10\t5\nc1\t700\t8\t9\nc2\t300\t3\t12\n";
    const std::vector<std::string> ref = {"-r", dir_ + "/ref.fa"};
    auto opts = options(o);
    opts.insert(opts.begin(), {"--tumor_het", het});
    const auto r = run(ref, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("TNcnv: 3 tumor het sites, 3 copy-ratio segments"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(o + "_normal.het"));
    EXPECT_FALSE(exists(o + "_tumor.het"));
    // Neutral neighbours stay apart when asked.
    opts.insert(opts.begin(), "--no_merge_neutral");
    // All four rows of the call file now survive, where the run above joined the two neutral c2
    // rows and reported three.
    const auto apart = run(ref, opts);
    ASSERT_EQ(apart.status, 0) << apart.err;
    EXPECT_NE(apart.err.find("TNcnv: 3 tumor het sites, 4 copy-ratio segments"), std::string::npos) << apart.err;

    // Overwrites the file that opts already names with a row lacking the alternate count, so the
    // same command line now meets a malformed record.
    std::ofstream(het) << "c1\t600\t10\n";
    const auto bad = run(ref, opts);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("Ill-formed tumor pileup file."), std::string::npos) << bad.err;
    // Uses the base options without --tumor_het, which leaves no source of sites at all.
    const auto none = run(ref, options(o));
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."),
              std::string::npos)
        << none.err;
}

TEST_F(TNcnvRun, HelpListsTheVisibleOptions)
{
    const auto r = runProcess(testutil::driverPath(), {"--help", "algo", "TNcnv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Usage for TNcnv: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                         "         --algo TNcnv [algo_options] output.tsv\nOptions for TNcnv:\n"),
              std::string::npos)
        << r.err;
    for (const char* option : {"--tumor_sample", "--normal_sample", "--tan_normal", "--cnv", "--pThresh",
                               "--no_merge_neutral", "--tumor_het", "--resample_after_iterations"})
        EXPECT_NE(r.err.find(option), std::string::npos) << option;
    // The option works, and later tests pass it, but the help text must not show it. In the same
    // way the driver's general help must not mention TNcnv on either output stream.
    EXPECT_EQ(r.err.find("--debug"), std::string::npos);
    EXPECT_EQ(r.err.find("--read_flag_mask"), std::string::npos);
    const auto list = runProcess(testutil::driverPath(), {"--help"});
    EXPECT_EQ(list.err.find("TNcnv"), std::string::npos);
    EXPECT_EQ(list.out.find("TNcnv"), std::string::npos);
}

// The joint segments the debug lines list after small-segment merging.
std::vector<std::tuple<std::string, uint32_t, uint32_t>> finalPieces(const std::string& err)
{
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
    const size_t at = err.find("After merging small segments:\n");
    if (at == std::string::npos)
        return out;
    // 30 is the length of the heading including its newline; it has to change together with the
    // text searched for above.
    std::istringstream in(err.substr(at + 30));
    std::string line;
    while (std::getline(in, line)) {
        char contig[64];
        unsigned n = 0, start = 0, end = 0;
        // Reads lines of the form "0: c1 500 -> 2600" and stops at the first that does not fit,
        // which ends the list. The limit of 63 characters leaves room for the terminating null in
        // the 64-byte buffer.
        if (std::sscanf(line.c_str(), "%u: %63s %u -> %u", &n, contig, &start, &end) != 4)
            break;
        out.emplace_back(contig, start, end);
    }
    return out;
}

// Copy ratio and allele balance change at the same place on c1, so the joint segmentation must
// keep a border there. The pieces are read from the debug lines on the error stream, which is why
// the run needs --debug.
TEST_F(TNcnvRun, JointPiecesKeepThePlantedEventsApart)
{
    // c1: balanced sites over the gained segment, skewed ones (0.2) over the
    // neutral one; c2 balanced.
    const std::string het = out_ + "/planted.het";
    {
        std::ofstream f(het);
        f << "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
        // The alternate count cycles through 19, 20 and 21 against 20 reference reads, so the
        // sites are balanced on average without being identical.
        for (uint32_t p = 600; p <= 2500; p += 50)
            f << "c1\t" << p << "\t20\t" << 19 + p % 3 << '\n';
        // Counts of 7 to 9 against 32 average 8 of 40 reads, a minor share of 0.2.
        for (uint32_t p = 3010; p <= 3490; p += 20)
            f << "c1\t" << p << "\t32\t" << 7 + p % 3 << '\n';
        for (uint32_t p = 300; p <= 1100; p += 50)
            f << "c2\t" << p << "\t20\t" << 19 + p % 3 << '\n';
    }
    // The debug files go to the run's temporary directory, not the test's.
    const std::vector<std::string> ref = {"-r", dir_ + "/ref.fa", "--temp_dir", out_};
    auto opts = options(out_ + "/p");
    opts.insert(opts.begin(), {"--tumor_het", het, "--debug", "1", "--min_snp_width", "2"});
    const auto r = run(ref, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("SNP segmentation result:"), std::string::npos) << r.err;
    const auto pieces = finalPieces(r.err);
    ASSERT_FALSE(pieces.empty()) << r.err;
    for (const auto& [contig, start, end] : pieces) {
        EXPECT_LT(start, end);
        if (contig == "c1") {
            // 2600 is the end of the gained segment. A piece may touch it from either side, but
            // one running from 500 to 3500 would have joined the two events and fails.
            EXPECT_TRUE(end <= 2600 || start >= 2600) << start << " -> " << end << "\n" << r.err;
        }
    }
    // Pieces are expected in reference order, though the tangent-normal table lists c2 before c1.
    EXPECT_EQ(std::get<0>(pieces.front()), "c1");
    EXPECT_EQ(std::get<0>(pieces.back()), "c2");
    const auto again = run(ref, opts);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(finalPieces(again.err), pieces);

    // A tumor without het sites cannot be segmented.
    std::ofstream(het) << "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
    // opts still names the het file, which now holds only its header, so the run gets no sites and
    // has to end with an error.
    const auto none = run(ref, opts);
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("no heterozygous sites"), std::string::npos) << none.err;
}

// Splits each line at its tabs. An empty last field is not returned, so a row ending in a tab
// comes out one field short in the column counts below.
std::vector<std::vector<std::string>> tableOf(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, '\t'))
            fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// The number after text in err, -1 when absent.
long countAfter(const std::string& err, const std::string& text)
{
    // Searches from the end because each merging pass prints its own count; the last one belongs
    // to the segments that are finally written.
    const size_t at = err.rfind(text);
    long n = -1;
    if (at != std::string::npos)
        std::istringstream(err.substr(at + text.size())) >> n;
    return n;
}

// Runs the full model on planted data, checks the three tables against the debug output and the
// planted values, then repeats the run with the same options, with other merging settings and with
// settings that must fail.
TEST_F(TNcnvRun, ModelsTheJointSegmentsAndWritesTheTables)
{
    // Planted sites: c1 balanced up to 2600 then skewed (0.2); c2 balanced.
    // The tumor's copy ratios differ by target.
    const std::string het = out_ + "/model.het", tn = out_ + "/tn2.tsv";
    {
        std::ofstream f(het);
        f << "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
        for (uint32_t p = 600; p <= 2500; p += 40)
            f << "c1\t" << p << "\t20\t" << 19 + p % 3 << '\n';
        for (uint32_t p = 3010; p <= 3490; p += 20)
            f << "c1\t" << p << "\t32\t" << 7 + p % 3 << '\n';
        for (uint32_t p = 300; p <= 1100; p += 40)
            f << "c2\t" << p << "\t20\t" << 19 + p % 3 << '\n';
    }
    // The rows cover the same ranges as the targets' call file, which is reused here. The first
    // two, 0.25 and 0.15, lie under the single gained call, and the others stay close to 0.
    std::ofstream(tn) << "contig\tstart\tstop\tname\tT\n"
                         "c1\t501\t1500\ta\t0.25\n"
                         "c1\t1501\t2600\tb\t0.15\n"
                         "c1\t3001\t3500\tc\t0.01\n"
                         "c2\t201\t1200\td\t0.02\n"
                         "c2\t2001\t2100\te\t-0.03\n";
    const std::vector<std::string> ref = {"-r", dir_ + "/ref.fa", "--temp_dir", out_};
    // Builds a complete option list for each output name, with the extras placed before the output
    // path, which has to come last.
    auto opts = [&](const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> o = {"--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", tn, "--cnv",
                                      dir_ + "/calls.tsv", "--tumor_het", het, "--min_snp_width", "2", "--debug", "1"};
        o.insert(o.end(), extra.begin(), extra.end());
        o.push_back(out);
        return o;
    };
    const auto r = run(ref, opts(out_ + "/m", {}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto seg = tableOf(readFile(out_ + "/m.seg"));
    ASSERT_GE(seg.size(), 2u);
    EXPECT_EQ(seg[0][0], "Sample");
    EXPECT_EQ(seg[0].back(), "MAF_Post_90");
    for (const auto& row : seg)
        EXPECT_EQ(row.size(), 30u);
    const long kept = countAfter(r.err, "after merging: ");
    // The header line is not a segment, so one row is subtracted before comparing with the last
    // count reported.
    EXPECT_EQ(static_cast<long>(seg.size()) - 1, kept) << r.err;
    EXPECT_NE(r.err.find("Iteration 1: before merging: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Performing final model fitting.\n"), std::string::npos) << r.err;
    // Starts far outside the tolerance, so the check below fails if no c1 segment begins at or
    // after 2600. If several do, the last one decides.
    double minor = 1;
    for (size_t i = 1; i < seg.size(); ++i) {
        EXPECT_EQ(seg[i][0], "T");
        if (seg[i][1] == "c1" && std::stoul(seg[i][2]) >= 2600)
            minor = std::stod(seg[i][18]);
    }
    // The skewed sites' segment: 8 of 40 reads.
    EXPECT_NEAR(minor, 0.2, 0.05);
    for (const char* name : {"/m.af.param", "/m.cr.param"}) {
        const auto t = tableOf(readFile(out_ + name));
        // A header and at least two parameter rows; the header must have as many columns as the
        // rows under it.
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t[0][0], "Parameter");
        for (const auto& row : t)
            EXPECT_EQ(row.size(), 13u) << name;
    }
    EXPECT_EQ(tableOf(readFile(out_ + "/m.af.param"))[1][0], "MEAN_BIAS");
    EXPECT_EQ(tableOf(readFile(out_ + "/m.cr.param"))[1][0], "VARIANCE");

    // A second run writes the same bytes.
    const auto again = run(ref, opts(out_ + "/m2", {}));
    ASSERT_EQ(again.status, 0) << again.err;
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
        EXPECT_EQ(readFile(out_ + "/m2" + suffix), readFile(out_ + "/m" + suffix)) << suffix;

    // No merging pass: the first fit over the joint segments is written.
    const auto once = run(ref, opts(out_ + "/m0", {"--segment_merging_iter", "0"}));
    ASSERT_EQ(once.status, 0) << once.err;
    // With zero merging passes no iteration may be logged, and the table must have one row for
    // each segment left by the initial merging.
    EXPECT_EQ(once.err.find("Iteration 1:"), std::string::npos) << once.err;
    EXPECT_EQ(static_cast<long>(tableOf(readFile(out_ + "/m0.seg")).size()) - 1,
              countAfter(once.err, "Number of segments after initial merging: "))
        << once.err;

    // Refits only at convergence or after the last pass.
    const auto lazy =
        run(ref, opts(out_ + "/m3", {"--segment_merging_iter", "3", "--resample_after_iterations", "0"}));
    ASSERT_EQ(lazy.status, 0) << lazy.err;
    EXPECT_NE(lazy.err.find("Performing final model fitting.\n"), std::string::npos) << lazy.err;
    EXPECT_TRUE(exists(out_ + "/m3.seg"));

    // A run that fails leaves no tables behind.
    const auto failed = run(ref, opts(out_ + "/mx", {"--num_copyratio_samples", "1", "--num_copyratio_burnin", "0"}));
    // One sample with no burn-in satisfies the rule that samples exceed burn-in, so the run gets
    // past the option checks and fails only later, when the posterior is computed. That makes it a
    // test of what a late failure leaves on disk.
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.err.find("Cannot get posterior for zero-length dataset."), std::string::npos) << failed.err;
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
        EXPECT_FALSE(exists(out_ + "/mx" + suffix)) << suffix;
}

} // namespace
