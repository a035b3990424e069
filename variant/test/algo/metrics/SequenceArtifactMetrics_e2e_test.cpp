// End-to-end runs of the driver with SequenceArtifactMetricsAlgo on a small
// BAM made with a fixed seed: the context-free counts checked against a
// script over samtools view of the same file, the six files and their row
// counts for every context size, planted oxidation, known sites, libraries,
// independence from threads and shards, and the command-line errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/LibraryArtifacts.h"
#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::readFile;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

std::string q(const std::string& text)
{
    return testutil::quoted(text);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> columns(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');)
        out.push_back(c);
    return out;
}

// Line i (0-based) of a text, without its line end.
std::string nthLine(const std::string& text, size_t i)
{
    size_t at = 0;
    for (; i > 0 && at < text.size(); --i) {
        at = text.find('\n', at);
        at = at == std::string::npos ? text.size() : at + 1;
    }
    return at >= text.size() ? "" : text.substr(at, text.find('\n', at) - at);
}

// The pre-adapter and bait-bias counts of every cell at context size 0, one
// line per cell in cell order: REF ALT, the four pro/con counts, the four
// strand counts. From samtools view text of one library's reads, the
// reference (ref.fa), the known positions (known.txt: contig, 0-based
// position) and the read filters (minbq, minmq, minins, maxins, unpaired,
// dups, tandem). It follows the counting rules base by base and cell by
// cell.
const char kExpectScript[] = R"AWK(
function bit(f, b) { return int(f / b) % 2 }
BEGIN {
    split("A C G T", B, " "); for (i = 1; i <= 4; i++) code[B[i]] = i - 1
    for (i = 33; i < 127; i++) ord[sprintf("%c", i)] = i - 33
    while ((getline line < ref) > 0) {
        if (line ~ /^>/) { name = substr(line, 2); seq[name] = "" } else seq[name] = seq[name] line
    }
    while ((getline line < known) > 0) { split(line, kv, " "); skip[kv[1] " " kv[2]] = 1 }
}
function count(contig, p, q,    b, r, c, bb, cc, a) {
    if (ord[substr(qual, q + 1, 1)] < minbq) return
    b = substr(bases, q + 1, 1); if (!(b in code)) return
    if ((contig " " p) in skip) return
    r = substr(seq[contig], p + 1, 1); if (!(r in code)) return
    c = code[r]; bb = code[b]; cc = 3 - c
    if (bb == c) {
        for (a = 0; a < 4; a++) if (a != c) { pr[c, a] += pro; cr[c, a] += 1 - pro; fr[c, a]++ }
        for (a = 0; a < 4; a++) if (a != cc) { pr[cc, a] += 1 - pro; cr[cc, a] += pro; rr[cc, a]++ }
    } else {
        pa[c, bb] += pro; ca[c, bb] += 1 - pro; fa[c, bb]++
        pa[cc, 3 - bb] += 1 - pro; ca[cc, 3 - bb] += pro; ra[cc, 3 - bb]++
    }
}
{
    f = $2 + 0
    if (bit(f, 4) || bit(f, 256) || bit(f, 512) || (bit(f, 1024) && !dups) || $5 < minmq) next
    ins = $9 < 0 ? -$9 : $9
    if (!unpaired && ((maxins && ins > maxins) || ins < minins)) next
    second = bit(f, 1) && bit(f, 128); rev = bit(f, 16)
    pro = tandem ? !rev : (second == rev) ? 1 : 0
    bases = $10; qual = $11
    rpos = $4 - 1; qpos = 0; cig = $6
    while (match(cig, /^[0-9]+[MIDNSHP=X]/)) {
        n = substr(cig, 1, RLENGTH - 1) + 0; op = substr(cig, RLENGTH, 1); cig = substr(cig, RLENGTH + 1)
        if (op == "M" || op == "=" || op == "X") { for (j = 0; j < n; j++) count($3, rpos + j, qpos + j); rpos += n; qpos += n }
        else if (op == "I" || op == "S") qpos += n
        else if (op == "D" || op == "N") rpos += n
    }
}
END {
    for (c = 0; c < 4; c++) for (a = 0; a < 4; a++) if (a != c)
        printf "%s\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", B[c + 1], B[a + 1], pr[c, a], pa[c, a], cr[c, a], ca[c, a], fr[c, a], fa[c, a], rr[c, a], ra[c, a]
}
)AWK";

// A reference of two contigs (one with a run of N), and a sorted, indexed
// BAM of pairs in both orientations from three read groups: two of library
// "libA" (samples s1 and s2) and one without a library (sample s1). Reads
// in the pro orientation turn reference G into T one time in ten; every
// other error is one the metrics must not count with their defaults:
// A>C on unpaired reads, A>T on duplicates, C>G on reads of low mapping
// quality and at bases of low quality, C>T on QC-failed and secondary
// records. Known sites: A>G at five positions and, under one record with a
// REF of three bases, transitions at three.
class ArtifactMetricsRun : public testing::Test {
protected:
    static constexpr int kLen1 = 6000, kLen2 = 3000;
    static constexpr int kReadLen = 50;

    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1 && "
                 "tabix --version >/dev/null 2>&1",
                 &st);
        if (st != 0)
            return;
        dir_ = testutil::scratchDir("artifacts");
        std::mt19937 rng(20261214);
        auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        std::string seq1, seq2;
        for (int i = 0; i < kLen1; ++i)
            seq1 += i >= 3000 && i < 3005 ? 'N' : "ACGT"[pick(4)];
        for (int i = 0; i < kLen2; ++i)
            seq2 += "ACGT"[pick(4)];
        {
            std::ofstream fa(dir_ + "/ref.fa");
            for (auto [name, s] : {std::pair<const char*, std::string*>{"c1", &seq1}, {"c2", &seq2}}) {
                fa << '>' << name << '\n';
                for (size_t i = 0; i < s->size(); i += 60)
                    fa << s->substr(i, 60) << '\n';
            }
        }
        // Known sites on c1: five A positions (A>G in every read), and a
        // three-base record.
        // 0-based start of the three-base record, on a C: its transitions
        // are C>T among others.
        int block = 1500;
        while (seq1[static_cast<size_t>(block)] != 'C')
            ++block;
        std::set<int> snps;
        for (int p = 200; snps.size() < 5;) {
            if (seq1[static_cast<size_t>(p)] == 'A' && (p < block - 2 || p > block + 4)) {
                snps.insert(p);
                p += 517;
            } else {
                ++p;
            }
        }
        {
            std::map<int, std::string> records;
            for (int p : snps)
                records[p] = "A\tG";
            records[block] = seq1.substr(block, 3) + "\tT";
            std::ofstream vcf(dir_ + "/known.vcf");
            vcf << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" << kLen1
                << ">\n##contig=<ID=c2,length=" << kLen2
                << ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
            for (const auto& [p, alleles] : records)
                vcf << "c1\t" << p + 1 << "\t.\t" << alleles << "\t.\t.\t.\n";
            std::ofstream known(dir_ + "/known.txt");
            for (int p : snps)
                known << "c1 " << p << '\n';
            for (int j = 0; j < 3; ++j)
                known << "c1 " << block + j << '\n';
        }

        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" << kLen1 << "\n@SQ\tSN:c2\tLN:" << kLen2
            << "\n@RG\tID:rgA\tSM:s1\tLB:libA\n@RG\tID:rgB\tSM:s2\tLB:libA\n@RG\tID:rgC\tSM:s1\n";
        int serial = 0;
        // One record; err(ref base, read offset) may change a base.
        auto record = [&](const std::string& name, int flag, const char* contig, int pos, int mapq,
                          int mpos, int isize, const std::string& rg, const std::string& cigar,
                          auto&& err) {
            const std::string& ref = contig[1] == '1' ? seq1 : seq2;
            std::string bases, quals;
            int r = pos, qo = 0;
            for (size_t i = 0; i < cigar.size();) {
                size_t used;
                const int n = std::stoi(cigar.substr(i), &used);
                const char op = cigar[i + used];
                i += used + 1;
                for (int j = 0; j < n; ++j) {
                    if (op == 'D') {
                        ++r;
                        continue;
                    }
                    char b = op == 'M' ? ref[static_cast<size_t>(r)] : "ACGT"[pick(4)];
                    char qc = 'I'; // 40
                    if (b == 'N')
                        b = "ACGT"[pick(4)];
                    if (op == 'M')
                        err(ref[static_cast<size_t>(r)], r, b, qc);
                    bases += b;
                    quals += qc;
                    ++qo;
                    if (op == 'M')
                        ++r;
                }
            }
            sam << name << '\t' << flag << '\t' << contig << '\t' << pos + 1 << '\t' << mapq << '\t'
                << cigar << '\t' << (mpos < 0 ? "*" : "=") << '\t' << (mpos < 0 ? 0 : mpos + 1) << '\t'
                << isize << '\t' << bases << '\t' << quals << "\tRG:Z:" << rg << '\n';
        };
        auto clean = [](char, int, char&, char&) {};
        const std::string rgs[] = {"rgA", "rgB", "rgC"};
        for (int i = 0; i < 700; ++i) {
            const bool first = pick(3) < 2;
            const char* contig = first ? "c1" : "c2";
            const int len = first ? kLen1 : kLen2;
            const int left = pick(len - 300);
            const int right = left + 30 + pick(150);
            const int isize = right + kReadLen - left;
            const std::string rg = rgs[i % 10 == 9 ? 2 : pick(2)];
            const std::string name = "p" + std::to_string(serial++);
            const bool f1r2 = pick(2);
            // Reads cover the known sites as the genome has them; pro reads
            // add oxidation; a few bases of low quality carry C>G.
            auto genome = [&](bool pro) {
                return [&, pro](char ref, int p, char& b, char& qc) {
                    if (first && snps.count(p))
                        b = 'G';
                    if (first && p >= block && p < block + 3)
                        b = "GTAC"[std::string("ACGT").find(ref)];
                    if (pro && ref == 'G' && pick(10) == 0)
                        b = 'T';
                    if (ref == 'C' && pick(40) == 0) {
                        b = 'G';
                        qc = '+'; // 10
                    } else if (pick(20) == 0) {
                        qc = '5'; // 20: counted
                    }
                };
            };
            std::string cigarL = "50M", cigarR = "50M";
            if (i % 50 == 7)
                cigarL = "20M2D28M2S";
            if (i % 50 == 13)
                cigarR = "5S25M1I19M";
            record(name, f1r2 ? 0x63 : 0xA3, contig, left, 60, right, isize, rg, cigarL,
                   genome(f1r2));
            record(name, f1r2 ? 0x93 : 0x53, contig, right, 60, left, -isize, rg, cigarR,
                   genome(f1r2));
        }
        auto with = [](char from, char to) {
            return [from, to](char ref, int, char& b, char&) {
                if (ref == from)
                    b = to;
            };
        };
        for (int i = 0; i < 40; ++i) {
            const int left = 100 + pick(kLen2 - 400);
            const int right = left + 100;
            const std::string name = "x" + std::to_string(i);
            switch (i % 5) {
            case 0: // unpaired
                record(name, i % 2 ? 0x10 : 0, "c2", left, 60, -1, 0, "rgA", "50M", with('A', 'C'));
                break;
            case 1: // duplicates
                record(name, 0x463, "c2", left, 60, right, 150, "rgA", "50M", with('A', 'T'));
                break;
            case 2: // low mapping quality (29)
                record(name, 0x63, "c2", left, 29, right, 150, "rgA", "50M", with('C', 'G'));
                break;
            case 3: // QC-failed
                record(name, 0x263, "c2", left, 60, right, 150, "rgA", "50M", with('C', 'T'));
                break;
            default: // secondary
                record(name, 0x163, "c2", left, 60, right, 150, "rgA", "50M", with('C', 'T'));
            }
        }
        // A supplementary record counts like a primary one; mapping quality
        // 30 is enough.
        record("sup", 0x863, "c2", 2500, 30, 2600, 150, "rgA", "50M", clean);
        // An unmapped read placed on c1 counts nothing.
        sam << "u\t4\tc1\t101\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:rgA\n";
        {
            std::ofstream out(dir_ + "/reads.sam");
            out << sam.str();
        }
        sh("cd " + q(dir_) + " && samtools faidx ref.fa && samtools view -b reads.sam 2>/dev/null | "
           "samtools sort -o reads.bam - 2>/dev/null && samtools index reads.bam && "
           "bgzip -f known.vcf && tabix -p vcf known.vcf.gz");
        {
            std::ofstream out(dir_ + "/expect.awk");
            out << kExpectScript;
        }
    }

    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            shellOut("rm -rf " + q(dir_));
    }

    void SetUp() override
    {
        struct stat s;
        if (dir_.empty() || stat((dir_ + "/known.vcf.gz.tbi").c_str(), &s) != 0)
            GTEST_SKIP() << "samtools, bgzip or tabix not installed";
        out_ = testutil::scratchDir("artifacts_run");
    }
    void TearDown() override
    {
        if (!out_.empty())
            shellOut("rm -rf " + q(out_));
    }

    // driver -r ref -i bam [driver] --algo SequenceArtifactMetricsAlgo [options] out/<name>
    testutil::ProcessResult run(const std::vector<std::string>& driver,
                                const std::vector<std::string>& options, const std::string& name)
    {
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam"};
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(), {"--algo", "SequenceArtifactMetricsAlgo"});
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out_ + "/" + name);
        return runProcess(testutil::driverPath(), args);
    }

    // The lines of one of the six files after the header line.
    std::vector<std::string> table(const std::string& name, ArtifactTable t)
    {
        std::vector<std::string> all = lines(readFile(out_ + "/" + name + kArtifactTableSuffix[t]));
        EXPECT_FALSE(all.empty());
        if (!all.empty())
            all.erase(all.begin());
        return all;
    }

    // The data rows of a table for one library.
    std::vector<std::string> libraryRows(const std::string& name, ArtifactTable t,
                                         const std::string& library)
    {
        std::vector<std::string> out;
        for (const std::string& line : table(name, t))
            if (columns(line).size() > 1 && columns(line)[1] == library)
                out.push_back(line);
        return out;
    }

    // ALT_COUNT of an error-summary row ("C>A") of the first library.
    uint64_t errorCount(const std::string& name, const std::string& sub)
    {
        for (const std::string& line : table(name, kErrorSummary)) {
            const auto c = columns(line);
            if (c.size() == 6 && c[2] == sub)
                return std::stoull(c[4]);
        }
        ADD_FAILURE() << sub;
        return 0;
    }

    static std::string dir_;
    std::string out_;
};

std::string ArtifactMetricsRun::dir_;

TEST_F(ArtifactMetricsRun, CountsEveryBaseAsTheScript)
{
    const std::string known = dir_ + "/known.vcf.gz";
    const std::string defaults = "-v minbq=20 -v minmq=30 -v minins=60 -v maxins=600 ";
    const struct {
        std::vector<std::string> options;
        std::string script; // the same filters for the script
    } cases[] = {
        {{}, defaults},
        {{"--dbsnp", known}, defaults + "-v known=" + q(dir_ + "/known.txt")},
        // Quality and mapping quality at their limits count.
        {{"--min_base_qual", "40", "--min_map_qual", "60", "--max_insert_size", "0"},
         "-v minbq=40 -v minmq=60 -v minins=60 -v maxins=0"},
        {{"--min_base_qual", "0", "--min_insert_size", "150", "--max_insert_size", "200"},
         "-v minbq=0 -v minmq=30 -v minins=150 -v maxins=200"},
        {{"--tandem_reads", "true", "--include_unpaired", "true", "--include_duplicates", "true"},
         defaults + "-v tandem=1 -v unpaired=1 -v dups=1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = {"--context_size", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const auto r = run({"-t", "3"}, options, "k0");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string ours;
        const auto pre = libraryRows("k0", kPreAdapterDetail, "libA");
        const auto bait = libraryRows("k0", kBaitBiasDetail, "libA");
        ASSERT_EQ(pre.size(), 12u);
        ASSERT_EQ(bait.size(), 12u);
        for (size_t i = 0; i < 12; ++i) {
            const auto p = columns(pre[i]), b = columns(bait[i]);
            ours += p[2] + "\t" + p[3] + "\t" + p[5] + "\t" + p[6] + "\t" + p[7] + "\t" + p[8] + "\t" +
                    b[5] + "\t" + b[6] + "\t" + b[7] + "\t" + b[8] + "\n";
        }
        const std::string want =
            sh("samtools view -r rgA -r rgB " + q(dir_ + "/reads.bam") + " | awk -v ref=" +
               q(dir_ + "/ref.fa") + " -v known=/dev/null " + c.script + " -f " +
               q(dir_ + "/expect.awk"));
        EXPECT_EQ(ours, want) << c.script;
    }
}

TEST_F(ArtifactMetricsRun, ErrorsTheDefaultsLeaveOutAndKnownSites)
{
    const auto plain = run({"-t", "2"}, {}, "plain");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto known = run({"-t", "2"}, {"--dbsnp", dir_ + "/known.vcf.gz"}, "known");
    ASSERT_EQ(known.status, 0) << known.err;
    // Unpaired, duplicate, low-quality, QC-failed and secondary errors are
    // not counted; the known sites are, until dbSNP names them.
    const struct {
        const char* sub;
        bool plain, known;
    } cases[] = {
        {"A>C", false, false}, {"A>T", false, false}, {"C>G", false, false},
        {"A>G", true, false},  {"C>T", true, false},  {"C>A", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorCount("plain", c.sub) > 0, c.plain) << c.sub;
        EXPECT_EQ(errorCount("known", c.sub) > 0, c.known) << c.sub;
    }
    // The options that take them in.
    const auto all = run({"-t", "2"},
                         {"--include_unpaired", "true", "--include_duplicates", "true",
                          "--min_map_qual", "29", "--min_base_qual", "10", "--include_non_pf_reads",
                          "true"},
                         "all");
    ASSERT_EQ(all.status, 0) << all.err;
    for (const char* sub : {"A>C", "A>T", "C>G"})
        EXPECT_GT(errorCount("all", sub), 0u) << sub;
    EXPECT_GT(errorCount("all", "C>T"), errorCount("plain", "C>T"));
}

TEST_F(ArtifactMetricsRun, PlantedOxidationGivesLowOxoGQualities)
{
    const auto r = run({"-t", "4"}, {"--dbsnp", dir_ + "/known.vcf.gz"}, "oxo");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string lib : {"libA", "UnknownLibrary"}) {
        const auto summary = libraryRows("oxo", kPreAdapterSummary, lib);
        ASSERT_EQ(summary.size(), 12u);
        for (const std::string& row : summary) {
            const auto c = columns(row);
            const int total = std::stoi(c[4]);
            if (c[2] == "G" && c[3] == "T") {
                EXPECT_EQ(c[11], "OxoG");
                EXPECT_LT(total, 20) << row;
            } else {
                EXPECT_GE(total, 40) << row; // no other pro-only error
            }
        }
        // Every OxoG row with bases shows the oxidation: more pro than con
        // G>T errors, a low quality.
        const auto oxog = libraryRows("oxo", kOxoG, lib);
        ASSERT_EQ(oxog.size(), 16u);
        for (const std::string& row : oxog) {
            const auto c = columns(row);
            EXPECT_EQ(c[3], "0"); // TOTAL_SITES
            if (std::stoull(c[4]) < 500)
                continue;
            EXPECT_GT(std::stoull(c[9]), std::stoull(c[8])) << row;
            EXPECT_LT(std::stoi(c[11]), 25) << row;
        }
    }
}

// Context sizes 4 and 5 write tables of hundreds of megabytes: their row
// counts are checked by bench/artifact_metrics_bench.sh.
TEST_F(ArtifactMetricsRun, SixFilesWithTheirRowsForEveryContextSize)
{
    for (int k = 0; k <= 3; ++k) {
        const std::string name = "k" + std::to_string(k);
        const auto r = run({"-t", "4"}, {"--context_size", std::to_string(k)}, name);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t D = size_t{1} << (4 * k);
        const size_t perLibrary[kArtifactTables] = {12 * D, 12, 12 * D, 12, 6, D};
        for (int t = 0; t < kArtifactTables; ++t) {
            const std::string text = readFile(out_ + "/" + name + kArtifactTableSuffix[t]);
            const size_t n = perLibrary[t];
            EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 2 + 2 * n)
                << name << kArtifactTableSuffix[t];
            EXPECT_EQ(nthLine(text, 0), "#QuorvaneCommandLine: " + testutil::driverPath() + " -r " +
                                            dir_ + "/ref.fa -i " + dir_ +
                                            "/reads.bam -t 4 --algo SequenceArtifactMetricsAlgo "
                                            "--context_size " + std::to_string(k) + " " + out_ +
                                            "/" + name);
            EXPECT_EQ(nthLine(text, 1), kArtifactTableTitle[t]);
            if (t == kErrorSummary)
                continue;
            // Library by library, in header order, one sample alias: the
            // first and last rows of each.
            for (size_t i : {size_t{2}, n + 1, n + 2, 2 * n + 1}) {
                const auto c = columns(nthLine(text, i));
                ASSERT_GE(c.size(), 2u);
                EXPECT_EQ(c[0], "s1,s2");
                EXPECT_EQ(c[1], i <= n + 1 ? "libA" : "UnknownLibrary") << i;
            }
        }
        if (k == 1) {
            // Context strings by pre, then post base.
            const auto pre = table(name, kPreAdapterDetail);
            EXPECT_EQ(columns(pre[1])[4], "AAA");
            EXPECT_EQ(columns(pre[2])[4], "AAC");
            EXPECT_EQ(columns(pre[5])[4], "CAA");
            EXPECT_EQ(columns(pre[17])[3], "G"); // A>G after the 16 contexts of A>C
            EXPECT_EQ(columns(table(name, kOxoG)[1])[2], "ACA");
        }
    }
}

class ArtifactMetricsShardFree : public ArtifactMetricsRun,
                                 public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ArtifactMetricsShardFree, TablesEqualThoseOfOneThread)
{
    const std::vector<std::string> options = {"--context_size", "2", "--dbsnp",
                                              dir_ + "/known.vcf.gz"};
    ASSERT_EQ(run({"-t", "1"}, options, "one").status, 0);
    const auto r = run(GetParam(), options, "many");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int t = 0; t < kArtifactTables; ++t)
        EXPECT_EQ(table("many", static_cast<ArtifactTable>(t)), table("one", static_cast<ArtifactTable>(t)))
            << kArtifactTableSuffix[t];
}

INSTANTIATE_TEST_SUITE_P(
    ThreadsShardsWindows, ArtifactMetricsShardFree,
    testing::Values(std::vector<std::string>{"-t", "8"},
                    std::vector<std::string>{"-t", "8", "--traverse_param", "1000/100"},
                    std::vector<std::string>{"-t", "4", "--traverse_param", "97/13"}));

TEST_F(ArtifactMetricsRun, CommandLineErrors)
{
    const std::string name = "SequenceArtifactMetricsAlgo: ";
    const struct {
        std::vector<std::string> options;
        std::string output;
        std::string message;
    } cases[] = {
        {{"--context_size", "6"}, "x", name + "context_size above 5 is not supported\n"},
        {{"--context_size", "-1"}, "x", name + "context_size should be a positive number\n"},
        {{"--context_size", "x"}, "x", name + "invalid value for context_size: x\n"},
        {{"--min_base_qual", "none"}, "x", name + "invalid value for min_base_qual: none\n"},
        {{"--tandem_reads", "yes"}, "x", name + "set true or false for argument tandem_reads\n"},
        {{"--include_unpaired=TRUE"}, "x", name + "set true or false for argument include_unpaired\n"},
        {{"--foo"}, "x", name + "invalid option ?\n"},
        {{}, "", name + "missing output file\n"},
        {{"x"}, "y", name + "extra argument after output\n"},
        {{"--dbsnp", "bad.vcf.gz"}, "x",
         name + "Contigs in vcf " + "bad.vcf.gz are not compatible with reference\n"},
        // The error names the file that cannot be made.
        {{}, "no/such/dir/x",
         "cannot open file no/such/dir/x.pre_adapter_detail_metrics, No such file or directory\n"},
    };
    // A dbSNP whose c1 has another length.
    sh("cd " + q(out_) + " && printf '##fileformat=VCFv4.2\\n##contig=<ID=c1,length=5>\\n"
       "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' | bgzip > bad.vcf.gz && "
       "tabix -p vcf bad.vcf.gz");
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-r", dir_ + "/ref.fa", "-i", dir_ + "/reads.bam", "--algo",
                                         "SequenceArtifactMetricsAlgo"};
        for (const std::string& o : c.options)
            args.push_back(o == "bad.vcf.gz" ? out_ + "/" + o : o);
        if (!c.output.empty())
            args.push_back(out_ + "/" + c.output);
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 1) << c.message << r.err;
        std::string want = c.message;
        for (const std::string path : {"bad.vcf.gz", "no/such"})
            if (want.find(path) != std::string::npos)
                want.replace(want.find(path), 0, out_ + "/");
        EXPECT_TRUE(contains(r.err, want)) << want << r.err;
    }
    // A failed run leaves no table.
    EXPECT_EQ(sh("ls -A " + q(out_)), "bad.vcf.gz\nbad.vcf.gz.tbi\n");
    // Without reference or reads.
    const auto noRef = runProcess(testutil::driverPath(), {"-i", dir_ + "/reads.bam", "--algo",
                                                           "SequenceArtifactMetricsAlgo", out_ + "/x"});
    EXPECT_TRUE(contains(noRef.err, "Error: SequenceArtifactMetricsAlgo: Missing reference\n"))
        << noRef.err;
}

TEST_F(ArtifactMetricsRun, HelpPrintsUsageAndOptions)
{
    const auto r = runProcess(testutil::driverPath(), {"--help", "algo", "SequenceArtifactMetricsAlgo"});
    EXPECT_EQ(r.status, 0);
    const std::string usage =
        "Usage for SequenceArtifactMetricsAlgo:\n  driver -i input.bam -r reference.fasta "
        "[driver_options] \\\n         --algo SequenceArtifactMetricsAlgo  artifact_metrics\n\n"
        "Options for SequenceArtifactMetricsAlgo:\n";
    EXPECT_EQ(r.err.substr(0, usage.size()), usage);
    EXPECT_TRUE(contains(r.err, "      --context_size    Number of context bases to include on "
                                "each side\n"))
        << r.err;
}

} // namespace
