// ContaminationModel through the real driver: the sites it takes from the
// population VCF, its pile-up counts against samtools mpileup, the three
// tables, matched and tumor-only mode, its refusals, and the same output at
// any thread count and shard size.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/onco/tnfilter/ContaminationGermlineFilters.h"
#include "algo/onco/tnsnv/tnsnv_fixture.h"
#include "base/Exception.h"
#include "driver/run_process.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using tnsnvtest::linesOf;
using tnsnvtest::q;
using tnsnvtest::SamRead;

namespace {

// At this spacing a 100-base read spans two population positions. The VCF covers 192 positions, of
// which 141 are meant to become sites: 100 on chr1 and 41 on chr2.
constexpr int kLen1 = 7000, kLen2 = 3000;
constexpr uint32_t kSpacing = 50;

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One pile-up row: ref, alt, other-alt counts.
struct Counts {
    // The zero defaults let Counts{} stand for a site without coverage in the comparisons.
    int ref = 0, alt = 0, other = 0;
    bool operator==(const Counts& o) const { return ref == o.ref && alt == o.alt && other == o.other; }
};

// Splits at tabs and keeps empty fields, so a line with n tabs gives n + 1 fields; an empty line
// gives one empty field.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> f;
    size_t p = 0;
    for (size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1)
        f.push_back(line.substr(p, t - p));
    f.push_back(line.substr(p));
    return f;
}

// contig:pos (1-based) to counts, from a pile-up table.
std::map<std::string, Counts> pileupRows(const std::string& path, const std::string& sample)
{
    const std::vector<std::string> lines = linesOf(readFile(path));
    // ASSERT macros need a function returning void, so the size is checked with EXPECT and the
    // early return keeps lines[0] and lines[1] in range.
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2)
        return {};
    EXPECT_EQ(lines[0], "#<METADATA>SAMPLE=" + sample);
    EXPECT_EQ(lines[1], "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency");
    std::map<std::string, Counts> out;
    for (size_t i = 2; i < lines.size(); ++i) {
        const auto f = fieldsOf(lines[i]);
        EXPECT_EQ(f.size(), 6u) << lines[i];
        if (f.size() != 6)
            continue;
        // The frequency column is counted above but not kept. The key has the form chr1:121, with
        // the table's 1-based position.
        out[f[0] + ":" + f[1]] = {std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4])};
    }
    return out;
}

// The genome, population VCF and BAM files are built once for the suite and shared through static
// members, which the tests must leave unchanged. Each test writes its results to its own out_
// directory.
class ContaminationModelRun : public testing::Test {
protected:
    // A site of the population VCF.
    struct PopSite {
        std::string contig;
        uint32_t pos; // 0-based
        char alt;
        double af;
    };

    // Writes the population VCF first, then draws genotypes for the sites it kept, then builds
    // reads from those genotypes. If the tools are missing, in_ stays null and SetUp skips each
    // test.
    static void SetUpTestSuite()
    {
        if (!tnsnvtest::haveTools())
            return;
        dir_ = testutil::scratchDir("contmod_e2e");
        in_ = new tnsnvtest::Inputs(dir_, kLen1, kLen2);
        tnsnvtest::Inputs& in = *in_;
        // One generator with a fixed seed feeds frequencies, genotypes and reads in turn, so an
        // added or removed draw changes everything generated after it.
        std::mt19937 rng(4242);
        std::uniform_real_distribution<double> unit(0, 1);

        // Population sites every kSpacing bases, and records that never make
        // a site next to some of them.
        std::string pop = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kLen1) +
                          ">\n##contig=<ID=chr2,length=" + std::to_string(kLen2) +
                          ">\n##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">\n"
                          "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"-log10 frequency\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        // Takes a 0-based position and writes the 1-based one. Records must be added in ascending
        // position within a contig, because tabix needs sorted input.
        auto record = [&](const std::string& contig, uint32_t pos, const std::string& ref, const std::string& alt,
                          const std::string& info) {
            pop += contig + "\t" + std::to_string(pos + 1) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\n";
        };
        // Runs on across both contigs, so chr2 continues the cycle of record kinds where chr1
        // stopped.
        int k = 0;
        for (const auto& [contig, len] : {std::pair<std::string, int>{"chr1", kLen1}, {"chr2", kLen2}}) {
            // The 120-base margin is wider than a read, which keeps sites off the contig ends.
            for (uint32_t p = 120; p + 120 < static_cast<uint32_t>(len); p += kSpacing, ++k) {
                const std::string ref(1, in.ref(contig)[p]);
                const char alt = in.altBase(contig, p);
                // Lies between 0.02 and 0.19, inside the default band. It is drawn before the
                // switch, so each position uses one draw whatever its kind.
                const double af = 0.02 + 0.17 * unit(rng);
                switch (k % 23) {
                case 3: // two records at one position
                    record(contig, p, ref, std::string(1, alt), "AF=0.1");
                    // The first record would qualify alone; sharing its position with a second one
                    // rules the position out. The alternate here is chosen to differ from the
                    // reference base.
                    record(contig, p, ref, ref == "G" ? "T" : "G", "AF=0.5");
                    skipped_.insert(contig + ":" + std::to_string(p + 1));
                    continue;
                case 5:
                    // A one-base deletion: REF has two bases and ALT one, so it is not a SNP.
                    record(contig, p, ref + in.ref(contig)[p + 1], ref, "AF=0.1");
                    skipped_.insert(contig + ":" + std::to_string(p + 1));
                    continue;
                case 7:
                    // Two alternate alleles in one record, although both frequencies are in the
                    // band.
                    record(contig, p, ref, std::string(1, alt) + ",T", "AF=0.1,0.05");
                    skipped_.insert(contig + ":" + std::to_string(p + 1));
                    continue;
                case 9:
                    // The limits of the default band themselves, which must both be excluded.
                    // Since 23 is odd, k changes parity from one cycle to the next: k = 9 writes
                    // 0.01 and k = 32 writes 0.2.
                    record(contig, p, ref, std::string(1, alt), k % 2 ? "AF=0.01" : "AF=0.2");
                    skipped_.insert(contig + ":" + std::to_string(p + 1));
                    continue;
                case 11:
                    // POPAF alone must not be taken for AF.
                    record(contig, p, ref, std::string(1, alt), "POPAF=1.2");
                    skipped_.insert(contig + ":" + std::to_string(p + 1));
                    continue;
                case 13: // AF only as the end of a longer key
                    record(contig, p, ref, std::string(1, alt), "XAF=0.1;DP=3");
                    skipped_.insert(contig + ":" + std::to_string(p + 1));
                    continue;
                case 15:
                    // AF stands between two other keys here, one of them ending in the same
                    // letters; the first test looks for this 0.15 in the table.
                    record(contig, p, ref, std::string(1, alt), "DP=40;AF=0.15;POPAF=0.8");
                    break;
                default:
                    record(contig, p, ref, std::string(1, alt), "AF=" + std::to_string(af));
                }
                // Reached only by the kinds that leave the switch with break; the unfit ones have
                // gone on to the next position.
                sites_.push_back({contig, p, alt, af});
            }
        }
        in.write("pop.vcf", pop);
        // tabix indexes the compressed file, so bgzip has to finish first.
        testutil::shellOk("bgzip -f " + q(in.file("pop.vcf")) + " && tabix -f -p vcf " + q(in.file("pop.vcf.gz")));
        pop_ = in.file("pop.vcf.gz");

        // Genotypes of the individual and of a contaminant.
        std::map<std::string, int> own, foreign;
        for (const PopSite& s : sites_) {
            const std::string key = s.contig + ":" + std::to_string(s.pos);
            // Two draws at 0.4 add up to 0, 1 or 2 alternate alleles, with 1 about 48 percent of
            // the time. These keys hold the 0-based position, unlike skipped_ and the result
            // tables.
            own[key] = (unit(rng) < 0.4) + (unit(rng) < 0.4);
            foreign[key] = (unit(rng) < 0.4) + (unit(rng) < 0.4);
        }
        // Simulates one sample's reads, each taken from the foreign genotypes with the given
        // probability and otherwise from the individual's own. It draws from the shared generator,
        // so the order of the calls affects the data.
        auto makeReads = [&](const std::string& rg, double contamination) {
            std::vector<SamRead> reads;
            int n = 0;
            for (const auto& [contig, len] : {std::pair<std::string, int>{"chr1", kLen1}, {"chr2", kLen2}}) {
                // Thirtyfold depth with 100-base reads: 2100 reads on chr1 and 900 on chr2.
                const int count = len * 30 / 100;
                for (int i = 0; i < count; ++i) {
                    // The largest start is len - 101, so a read ends inside the contig.
                    const uint32_t start = static_cast<uint32_t>(rng() % static_cast<unsigned>(len - 100));
                    SamRead r = in.read(rg + "_" + std::to_string(n++), rng() % 2 ? 16 : 0, rg, start, 100, contig);
                    for (char& c : r.qual)
                        c = static_cast<char>('#' + rng() % 38);
                    const double roll = unit(rng);
                    // The thresholds are cumulative: 5 percent of reads get mapping quality 20,
                    // the next 2 percent are marked duplicate and the next 1 percent secondary.
                    // Both pile-ups have to leave these reads out.
                    if (roll < 0.05)
                        r.mapq = 20;
                    else if (roll < 0.07)
                        r.flag |= 0x400;
                    else if (roll < 0.08)
                        r.flag |= 0x100;
                    // Drawn once per read, so the sites on one read come from the same genome.
                    const bool foreignRead = unit(rng) < contamination;
                    for (const PopSite& s : sites_) {
                        if (s.contig != contig || s.pos < start || s.pos >= start + 100)
                            continue;
                        const std::string key = s.contig + ":" + std::to_string(s.pos);
                        const int g = foreignRead ? foreign[key] : own[key];
                        char& base = r.seq[s.pos - start];
                        // g / 2 is the chance of the alternate base: never for 0, half the time
                        // for 1 and, as the draw stays below 1, every time for 2. Otherwise the
                        // reference base remains.
                        if (unit(rng) < g / 2.0)
                            base = s.alt;
                        // One percent of bases become N, which belongs in none of the three
                        // counts, and another percent turn into T, or G where the base was T
                        // already, to give the other-alt column something to count.
                        const double noise = unit(rng);
                        if (noise < 0.01)
                            base = 'N';
                        else if (noise < 0.02)
                            base = base == 'T' ? 'G' : 'T';
                    }
                    // A deletion over some sites.
                    if (unit(rng) < 0.1) {
                        // 40 + 57 read bases and 3 deleted ones still span 100 reference bases, so
                        // the read stays within the contig. A site at offset 40 to 42 has no base
                        // in this read.
                        r.cigar = "40M3D57M";
                        // The first 40 bases keep their alleles; the rest is taken anew from the
                        // reference behind the deletion, at start + 40 + 3, so sites there show
                        // the reference base.
                        r.seq = r.seq.substr(0, 40) + in.refSeq(contig, start + 43, 57);
                        // Qualities must match the 97 bases the CIGAR consumes.
                        r.qual.resize(97);
                    }
                    reads.push_back(r);
                }
            }
            return reads;
        };
        // The tumor carries 5 percent foreign reads and the normal none. The samples get different
        // read groups and SM names, so they can be told apart when both BAM files are given.
        tumor_ = in.bam("tumor", makeReads("rgT", 0.05), "@RG\tID:rgT\tSM:T\n");
        normal_ = in.bam("normal", makeReads("rgN", 0.0), "@RG\tID:rgN\tSM:N\n");
    }
    static void TearDownTestSuite()
    {
        delete in_;
        in_ = nullptr;
        // dir_ is empty when the tools were missing, and then there is nothing to remove.
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
        dir_.clear();
    }
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, yet TearDown still runs, which is why
        // it checks that out_ was set.
        if (!in_)
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("contmod_out");
    }
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    // driver -r ref (-i bam)... [driver] --algo ContaminationModel [algo].
    static testutil::ProcessResult run(const std::vector<std::string>& bams, const std::vector<std::string>& driver,
                                       const std::vector<std::string>& algo)
    {
        // Options before --algo go to the driver and those after it to the algo, so the two lists
        // must not be merged. The exit status is left for the caller to check.
        std::vector<std::string> args = {"-r", in_->file("ref.fa")};
        for (const std::string& b : bams)
            args.insert(args.end(), {"-i", b});
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "ContaminationModel"});
        args.insert(args.end(), algo.begin(), algo.end());
        return runProcess(testutil::driverPath(), args);
    }

    // mpileup's ref / alt / other counts at the sites, by contig:pos.
    static std::map<std::string, Counts> mpileup(const std::string& bam)
    {
        // Builds the reference answer: mpileup is limited to the expected sites, and its base
        // column is then decoded into the same three counts. sites.txt is rewritten by each call.
        std::string list;
        std::map<std::string, char> alts;
        for (const PopSite& s : sites_) {
            list += s.contig + "\t" + std::to_string(s.pos + 1) + "\n";
            alts[s.contig + ":" + std::to_string(s.pos + 1)] = s.alt;
        }
        in_->write("sites.txt", list);
        // -B turns off base alignment quality, -x keeps both mates where they overlap and -Q0
        // accepts low base qualities, so bases are not lost to these. -q50 drops the reads given
        // mapping quality 20, and --ff the duplicate and secondary ones.
        const std::string text = testutil::shellOk(
            "samtools mpileup -B -x -Q0 -q50 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -f " +
            q(in_->file("ref.fa")) + " -l " + q(in_->file("sites.txt")) + " " + q(bam) + " 2>/dev/null");
        std::map<std::string, Counts> out;
        for (const std::string& line : linesOf(text)) {
            if (line.empty())
                continue;
            const auto f = fieldsOf(line);
            const std::string key = f[0] + ":" + f[1];
            if (!alts.count(key))
                continue;
            Counts c;
            const std::string& bases = f[4];
            for (size_t i = 0; i < bases.size(); ++i) {
                // Lower case marks the reverse strand; folding it counts both strands together.
                const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(bases[i])));
                if (b == '^') {
                    // The character after ^ is the read's mapping quality and could look like a
                    // base, so it is stepped over.
                    ++i;
                } else if (b == '+' || b == '-') {
                    // An indel is written as sign, length and bases, which are not bases of this
                    // column. For -3ACG, j stops on the A and i ends on the G, so the loop's own
                    // increment moves past it.
                    size_t j = i + 1;
                    int len = 0;
                    while (j < bases.size() && std::isdigit(static_cast<unsigned char>(bases[j])))
                        len = len * 10 + (bases[j++] - '0');
                    i = j + static_cast<size_t>(len) - 1;
                } else if (b == '.' || b == ',') {
                    // Dot and comma are reference matches on the forward and reverse strand.
                    c.ref += 1;
                } else if (b == alts[key]) {
                    c.alt += 1;
                } else if (b == 'A' || b == 'C' || b == 'G' || b == 'T') {
                    // The site's own alternate was taken above, so other bases land here. N, the
                    // deletion mark * and the read end $ match no branch and stay uncounted.
                    c.other += 1;
                }
            }
            out[key] = c;
        }
        return out;
    }

    std::string out(const std::string& name) const { return out_ + "/" + name; }

    inline static std::string dir_;
    inline static tnsnvtest::Inputs* in_ = nullptr;
    inline static std::vector<PopSite> sites_;
    // Keys are contig:pos with the 1-based position, so they compare directly with the rows of a
    // pile-up table.
    inline static std::set<std::string> skipped_;
    inline static std::string pop_, tumor_, normal_;
    std::string out_;
};

TEST_F(ContaminationModelRun, PileupCountsMatchSamtoolsAndSkipUnfitRecords)
{
    const auto r = run({tumor_, normal_}, {"-t", "4"},
                       {"-v", pop_, "--tumor_sample", "T", "--normal_sample", "N", "--tumor_pileup", out("t.tsv"),
                        "--normal_pileup", out("n.tsv"), out("c.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [sample, bam, table] : {std::tuple<std::string, std::string, std::string>{"T", tumor_, "t.tsv"},
                                             {"N", normal_, "n.tsv"}}) {
        SCOPED_TRACE(sample);
        const auto ours = pileupRows(out(table), sample);
        const auto theirs = mpileup(bam);
        // With 141 sites this asks for more than 126 rows, so an almost empty table cannot pass
        // the loops below.
        ASSERT_GT(ours.size(), sites_.size() * 9 / 10);
        for (const auto& [key, counts] : ours) {
            const auto it = theirs.find(key);
            // mpileup may print no line for a site without coverage; our row must then be all
            // zero.
            EXPECT_TRUE(it != theirs.end() ? it->second == counts : counts == Counts{}) << key;
            EXPECT_EQ(skipped_.count(key), 0u) << key;
        }
        // The other direction: a site with counted bases must have a row, while one with zero
        // counts may be left out.
        for (const auto& [key, counts] : theirs)
            EXPECT_TRUE(ours.count(key) || counts == Counts{}) << key;
    }
    // The record whose AF follows another key is a site.
    const std::string tumorTable = readFile(out("t.tsv"));
    // The frequency is the last column, hence the tab before it and the newline after it.
    EXPECT_TRUE(contains(tumorTable, "\t0.15\n")) << tumorTable;
}

TEST_F(ContaminationModelRun, TablesAndModes)
{
    // Tumor-only: the normal pile-up is never written, reads of N are left
    // out, so the tumor's rows are those of the tumor BAM alone.
    auto r = run({tumor_, normal_}, {},
                 {"-v", pop_, "--tumor_sample", "T", "--tumor_pileup", out("t.tsv"), "--normal_pileup", out("n.tsv"),
                  "--tumor_segments", out("seg.tsv"), out("c.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(out("n.tsv")));
    ASSERT_EQ(run({tumor_}, {}, {"-v", pop_, "--tumor_sample", "T", "--tumor_pileup", out("t1.tsv"), out("c1.tsv")})
                  .status,
              0);
    // Byte equality shows that the reads of N had no influence, not even on row order.
    EXPECT_EQ(readFile(out("t.tsv")), readFile(out("t1.tsv")));
    const auto tumorRows = pileupRows(out("t.tsv"), "T");

    const auto table = linesOf(readFile(out("c.tsv")));
    ASSERT_EQ(table.size(), 2u) << readFile(out("c.tsv"));
    EXPECT_EQ(table[0], "sample\tcontamination\terror");
    const auto row = fieldsOf(table[1]);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], "T");
    const double c = std::stod(row[1]), e = std::stod(row[2]);
    EXPECT_GE(c, 0.0);
    EXPECT_LT(c, 0.5);
    EXPECT_GT(e, 0.0);

    // One segment per contig (under 100 het sites each), from its first het
    // site to its last, both 1-based and inclusive.
    const auto seg = linesOf(readFile(out("seg.tsv")));
    // Two header lines plus one row for each of the two contigs.
    ASSERT_EQ(seg.size(), 4u) << readFile(out("seg.tsv"));
    EXPECT_EQ(seg[0], "#<METADATA>SAMPLE=T");
    EXPECT_EQ(seg[1], "contig\tstart\tend\tminor_allele_fraction");
    // The sites the depth filter keeps: totals above 10, within (half the
    // median, three times the mean).
    std::vector<int> totals;
    // The median and mean are taken from totals above 10 only, so shallow sites do not pull the
    // limits down.
    for (const auto& [key, counts] : tumorRows)
        if (counts.ref + counts.alt + counts.other > 10)
            totals.push_back(counts.ref + counts.alt + counts.other);
    std::sort(totals.begin(), totals.end());
    ASSERT_FALSE(totals.empty());
    double sum = 0;
    for (int t : totals)
        sum += t;
    const size_t nt = totals.size();
    const double median = nt % 2 ? totals[nt / 2] : (totals[nt / 2 - 1] + totals[nt / 2]) / 2.0;
    // For totals 12, 20, 30 and 40 the median is 25 and the mean 25.5, which gives limits of 12.5
    // and 76.5, so the site with 12 is dropped. The lower limit never falls below 10.
    const double lower = std::max(0.5 * median, 10.0), upper = 3 * sum / static_cast<double>(nt);
    std::map<std::string, std::pair<long, long>> hetSpan;
    for (const auto& [key, counts] : tumorRows) {
        const int total = counts.ref + counts.alt + counts.other;
        // An uncovered site gets fraction 0 rather than a division by zero.
        const double a = total ? static_cast<double>(counts.alt) / total : 0;
        // Depth limits are exclusive. The het band has a slack of 1e-10, so 3 alternate bases in
        // 30 still count as 0.1 despite rounding.
        if (!(lower < total && total < upper) || !(0.1 - 1e-10 < a && a < 0.9 + 1e-10))
            continue;
        const std::string contig = key.substr(0, key.find(':'));
        const long pos = std::atol(key.substr(key.find(':') + 1).c_str());
        // The map is sorted by text, which puts chr1:1021 before chr1:121, so the span has to be
        // widened by minimum and maximum instead of taking the first and last entry.
        auto [it, fresh] = hetSpan.emplace(contig, std::make_pair(pos, pos));
        it->second.first = std::min(it->second.first, pos);
        it->second.second = std::max(it->second.second, pos);
    }
    for (size_t i = 2; i < seg.size(); ++i) {
        const auto f = fieldsOf(seg[i]);
        ASSERT_EQ(f.size(), 4u) << seg[i];
        ASSERT_TRUE(hetSpan.count(f[0])) << seg[i];
        EXPECT_EQ(std::atol(f[1].c_str()), hetSpan[f[0]].first) << seg[i];
        EXPECT_EQ(std::atol(f[2].c_str()), hetSpan[f[0]].second) << seg[i];
        const double m = std::stod(f[3]);
        // The bounds are the lower edge of the het band and one half, the most a minor allele can
        // have.
        EXPECT_GE(m, 0.1);
        EXPECT_LE(m, 0.5);
    }
    EXPECT_EQ(fieldsOf(seg[2])[0], "chr1");
    EXPECT_EQ(fieldsOf(seg[3])[0], "chr2");

    // Matched: the row still names the tumor.
    r = run({tumor_, normal_}, {}, {"-v", pop_, "--tumor_sample", "T", "--normal_sample", "N", out("m.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto matched = linesOf(readFile(out("m.tsv")));
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_EQ(fieldsOf(matched[1])[0], "T");

    // No site deep enough: contamination 0, error 1, and a segmentation
    // table of its two header lines.
    r = run({tumor_}, {}, {"-v", pop_, "--tumor_sample", "T", "--min_depth", "1000", "--tumor_segments",
                           out("seg0.tsv"), out("z.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reads were made at thirtyfold depth, so a minimum of 1000 leaves no site to work with; the
    // run must still succeed.
    EXPECT_EQ(readFile(out("z.tsv")), "sample\tcontamination\terror\nT\t0\t1\n");
    EXPECT_EQ(readFile(out("seg0.tsv")), "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n");
}

TEST_F(ContaminationModelRun, SameOutputAtAnyThreadCountAndShardSize)
{
    // The tag names a separate set of four outputs, so that runs within this test do not overwrite
    // each other.
    auto algo = [&](const std::string& tag) {
        return std::vector<std::string>{"-v", pop_, "--tumor_sample", "T", "--normal_sample", "N", "--tumor_pileup",
                                        out(tag + ".t"), "--normal_pileup", out(tag + ".n"), "--tumor_segments",
                                        out(tag + ".s"), out(tag + ".c")};
    };
    // The single-threaded run with default traversal is the one the others are compared with.
    ASSERT_EQ(run({tumor_, normal_}, {"-t", "1"}, algo("a")).status, 0);
    int n = 0;
    for (const auto& d : {std::vector<std::string>{"-t", "8"}, {"-t", "8", "--traverse_param", "1000/70"},
                          {"-t", "3", "--traverse_param", "777/100"}}) {
        const std::string tag = "b" + std::to_string(n++);
        const auto r = run({tumor_, normal_}, d, algo(tag));
        ASSERT_EQ(r.status, 0) << r.err;
        // Files are compared as text, so row order and number formatting must not depend on
        // scheduling either.
        for (const char* ext : {".t", ".n", ".s", ".c"})
            EXPECT_EQ(readFile(out(tag + ext)), readFile(out(std::string("a") + ext))) << d.back() << ext;
    }
}

TEST_F(ContaminationModelRun, RefusesBadRequests)
{
    struct Case {
        std::vector<std::string> algo;
        std::string message;
        // Rows that leave this out run on the tumor BAM alone.
        std::vector<std::string> bams = {tumor_};
    };
    const std::string c = out("c.tsv");
    const std::vector<std::string> base = {"-v", pop_, "--tumor_sample", "T"};
    // Extra arguments follow the base ones, so a row puts the output path last in its own list.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Setting only min_af tests it against the default max_af of 0.2; 0.2 itself is refused, so
    // the band must not be empty. For 1.5 the range error is expected, not the comparison with
    // max_af.
    const Case cases[] = {
        {with({}), "ContaminationModel: missing output file"},
        {with({c, out("d.tsv")}), "ContaminationModel: extra argument after output"},
        {{"-v", pop_, c}, "ContaminationModel: Missing tumor sample name"},
        {{"--tumor_sample", "T", c}, "ContaminationModel: Germline population vcf (--vcf or -v) is required."},
        {with({"--min_af", "0.3", c}), "ContaminationModel: max_af 0.2 has to be larger than min_af 0.3"},
        {with({"--min_af", "0.2", c}), "ContaminationModel: max_af 0.2 has to be larger than min_af 0.2"},
        {with({"--min_af", "1.5", c}), "ContaminationModel: min_af value 1.5 is out of range [0.000000, 1.000000]."},
        {with({"--max_af", "x", c}), "ContaminationModel: Invalid max_af value x."},
        {with({"--min_map_qual", "256", c}), "ContaminationModel: min_map_qual value 256 is out of range [0, 255]."},
        {with({"--min_depth", "-1", c}), "ContaminationModel: min_depth value -1 is not an integer >= 0."},
        {with({"--min_base_qual", "q", c}), "ContaminationModel: Invalid min_base_qual value q."},
        {{"-v", pop_, "--tumor_sample", "X", c}, "ContaminationModel: Tumor sample name not found: X."},
        {with({"--normal_sample", "Y", c}), "ContaminationModel: Normal sample name not found: Y."},
        {with({"--normal_sample", "T", c}), "ContaminationModel: tumor and normal sample are both T"},
        {with({"--bogus", c}), "ContaminationModel: unknown option"},
        {{"-v", in_->file("normal.bam"), "--tumor_sample", "T", c}, "normal.bam"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        const auto r = run(k.bams, {}, k.algo);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, k.message)) << r.err;
        // The rows share this path, so a file left by one refused run would also fail the rows
        // after it.
        EXPECT_FALSE(exists(c));
    }

    // A VCF without an AF definition, or with contigs the reference lacks.
    const std::string noAf = in_->file("noaf.vcf");
    // The record does carry AF=0.1; the missing header definition alone must lead to the refusal.
    in_->write("noaf.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kLen1) +
                               ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t200\t.\tA\tC\t.\t.\tAF=0.1\n");
    testutil::shellOk("bgzip -f " + q(noAf) + " && tabix -f -p vcf " + q(noAf + ".gz"));
    auto r = run({tumor_}, {}, {"-v", noAf + ".gz", "--tumor_sample", "T", c});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "ContaminationModel: Population VCF file  " + noAf +
                                    ".gz does not contain AF INFO field."))
        << r.err;
    const std::string alien = in_->file("alien.vcf");
    // The contig name exists in the reference, but its length is 99 here against 7000 there, so
    // matching names are not enough.
    in_->write("alien.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=99>\n"
                            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t20\t.\tA\tC\t.\t.\tAF=0.1\n");
    testutil::shellOk("bgzip -f " + q(alien) + " && tabix -f -p vcf " + q(alien + ".gz"));
    r = run({tumor_}, {}, {"-v", alien + ".gz", "--tumor_sample", "T", c});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "ContaminationModel: contigs in vcf " + alien + ".gz are not compatible with the "
                                    "reference"))
        << r.err;
    EXPECT_FALSE(exists(c));

    // Without reads.
    r = runProcess(testutil::driverPath(),
                   {"-r", in_->file("ref.fa"), "--algo", "ContaminationModel", "-v", pop_, "--tumor_sample", "T", c});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "ContaminationModel: Missing bam input")) << r.err;
}

// Passes the written tables to the readers of the filter stage, so a change of format on either
// side shows up here.
TEST_F(ContaminationModelRun, TnFilterReadsTheTablesWritten)
{
    ASSERT_EQ(run({tumor_, normal_}, {},
                  {"-v", pop_, "--tumor_sample", "T", "--tumor_segments", out("seg.tsv"), out("c.tsv")})
                  .status,
              0);
    const auto table = ContaminationTNFilter::readContaminationTable(out("c.tsv"));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "T");
    // Both sides parse the same digits of the file, so exact equality holds.
    EXPECT_EQ(table.begin()->second, std::stod(fieldsOf(linesOf(readFile(out("c.tsv")))[1])[1]));
    const auto segments = GermlineTNFilter::readSegmentationTable(out("seg.tsv"), "T");
    ASSERT_EQ(segments.size(), 2u);
    const auto rows = linesOf(readFile(out("seg.tsv")));
    // The file's 1-based inclusive ends become a half-open 0-based range.
    EXPECT_EQ(segments[0].start + 1, std::atol(fieldsOf(rows[2])[1].c_str()));
    EXPECT_EQ(segments[0].end, std::atol(fieldsOf(rows[2])[2].c_str()));
    // The table's first line names sample T, so asking for N must be refused.
    EXPECT_THROW(GermlineTNFilter::readSegmentationTable(out("seg.tsv"), "N"), InvalidArgument);
}

} // namespace
