// End-to-end runs of the driver with RNASplitReadsAtJunction on spliced
// reads: simulated transcripts of a few genes on the example's real chr20
// sequence, with junction-spanning reads, reads that run a few bases into an
// intron, planted reads of known shape, and unmapped reads; checked with
// samtools.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::contains;
using testutil::runProcess;
using testutil::shellOut;
constexpr auto sh = &testutil::shellOk;

namespace {

std::string loadContig(const std::string& fasta, const std::string& name)
{
    std::ifstream in(fasta);
    std::string line, seq;
    bool on = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            // The name runs from after ">" to the first blank: in ">chr20a x" the blank is at 7
            // and 6 characters are taken. Without a blank, npos - 1 is still larger than the line
            // and substr stops at its end.
            on = line.substr(1, line.find_first_of(" \t") - 1) == name;
            continue;
        }
        if (on)
            seq += line;
    }
    return seq;
}

char otherBase(char c)
{
    // The result differs from c for any input, which the planted mismatches rely on; a letter
    // other than A, C or G, such as T or N, gives 'A'.
    return c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A';
}

struct Exon {
    int start, end; // 0-based, exclusive
};

// The spliced read set, written once for the whole suite.
class RnaData {
public:
    explicit RnaData(const std::string& dir) : dir_(dir)
    {
        const std::string ex = testutil::sourceDir() + "/example";
        ref_ = ex + "/ref.fa";
        chr_ = loadContig(ref_, "chr20a");
    }

    std::string ref() const { return ref_; }
    std::string bam() const { return dir_ + "/rna.bam"; }
    const std::string& chr() const { return chr_; }

    void write()
    {
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n";
        // chr20b gets no reads of its own, but the planted reads name it as their mate's contig,
        // so it must be declared.
        sam << "@SQ\tSN:chr20a\tLN:100000\n@SQ\tSN:chr20b\tLN:100000\n";
        sam << "@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n";
        const std::vector<std::vector<Exon>> genes = {
            {{2000, 2300}, {3300, 3500}, {5000, 5400}},
            {{20000, 20150}, {20500, 20800}, {22000, 22100}, {22600, 23000}},
            {{48000, 48400}, {49500, 49700}, {51000, 51500}},
            {{80000, 80250}, {80900, 81100}, {85000, 85300}, {85400, 85700}},
        };
        // The fixed seed, with the remainder taken directly from mt19937, gives the same draws
        // with any standard library; the results of a std distribution may differ between
        // libraries. An added or removed draw changes the reads after it.
        std::mt19937 rng(20240501);
        auto draw = [&](uint32_t n) { return static_cast<int>(rng() % n); };
        int id = 0;
        for (const auto& exons : genes) {
            std::string tx;
            for (const Exon& e : exons)
                tx += chr_.substr(static_cast<size_t>(e.start), static_cast<size_t>(e.end - e.start));
            for (int k = 0; k < 700; ++k) {
                const int len = 100;
                // The last start is tx.size() - len, so the read fits in the transcript. The first
                // gene's transcript has 300 + 200 + 400 = 900 bases, which gives starts 0 to 800.
                const int s = draw(static_cast<uint32_t>(tx.size() - len + 1));
                std::string bases = tx.substr(static_cast<size_t>(s), len);
                for (char& c : bases)
                    if (draw(200) == 0)
                        c = otherBase(c);
                // Sections of the read on the genome: (genome start, length).
                std::vector<std::pair<int, int>> parts;
                // off is where the current exon starts in the transcript, at the next read base
                // and left the bases still to place. In the first gene s = 250 gives (2250, 50)
                // from the first exon and (3300, 50) from the second, which becomes 50M1000N50M.
                int off = 0, left = len, at = s;
                for (const Exon& e : exons) {
                    const int el = e.end - e.start;
                    if (at >= off + el) {
                        off += el;
                        continue;
                    }
                    const int take = std::min(left, off + el - at);
                    parts.push_back({e.start + (at - off), take});
                    left -= take;
                    at += take;
                    off += el;
                    if (!left)
                        break;
                }
                // A short end section is often aligned into the intron
                // instead, as aligners do.
                if (parts.size() > 1 && parts.back().second < 8 && draw(10) < 7) {
                    // The bases stay those of the next exon while the alignment runs on into the
                    // intron: (2205, 95), (3300, 5) becomes (2205, 100). Where they differ from
                    // the intron, the algorithm gets an overhang to clip.
                    const int n = parts.back().second;
                    parts.pop_back();
                    parts.back().second += n;
                }
                if (parts.size() > 1 && parts.front().second < 8 && draw(10) < 7) {
                    // At the front the start moves back as well: (2295, 5), (3300, 95) becomes
                    // (3295, 100), so the rest of the read keeps its place.
                    const int n = parts.front().second;
                    parts.erase(parts.begin());
                    parts.front().first -= n;
                    parts.front().second += n;
                }
                std::string cigar;
                int pos = parts.front().first;
                int lead = 0;
                // One read in twenty, if its first section is long enough, gets four soft-clipped
                // bases. POS names the first aligned base, so it moves by 4; requiring more than
                // 10 leaves at least 7M after the clip.
                if (draw(20) == 0 && parts.front().second > 10) {
                    lead = 4;
                    pos += 4;
                }
                for (size_t p = 0; p < parts.size(); ++p) {
                    if (p)
                        cigar += std::to_string(parts[p].first -
                                                (parts[p - 1].first + parts[p - 1].second)) +
                                 "N";
                    // The clip comes off the first M only: a first section of 50 gives 4S46M.
                    // parts keeps the unclipped lengths, so the N computed above is the same with
                    // or without a clip.
                    const int m = parts[p].second - (p == 0 ? lead : 0);
                    cigar += (p == 0 && lead ? std::to_string(lead) + "S" : "") +
                             std::to_string(m) + "M";
                }
                const int r = draw(20);
                // Of 20 draws 16 give 255, 2 give 3, 1 gives 1 and 1 gives 0, so reads that
                // --reassign_mapq 255:60 must change are mixed with reads it must leave.
                const int mapq = r < 16 ? 255 : r < 18 ? 3 : r < 19 ? 1 : 0;
                // SAM stores the bases of a reverse-strand read in reference direction, so flag 16
                // needs no change to bases.
                const int flag = draw(2) ? 16 : 0;
                sam << "r" << ++id << "\t" << flag << "\tchr20a\t" << pos + 1 << "\t" << mapq
                    << "\t" << cigar << "\t*\t0\t0\t" << bases << "\t" << std::string(len, 'I')
                    << "\tRG:Z:rg1\tNH:i:1\n";
            }
        }
        planted(sam);
        // Mapping quality 255 on these 20 unmapped reads lets the split test see that reassignment
        // leaves them alone.
        for (int k = 0; k < 20; ++k)
            sam << "u" << k << "\t4\t*\t0\t255\t*\t*\t0\t0\t" << chr_.substr(60000 + 100 * k, 100)
                << "\t" << std::string(100, 'I') << "\tRG:Z:rg1\n";
        {
            // The inner block closes the stream, so the text is flushed to the file before
            // samtools reads it.
            std::ofstream out(dir_ + "/rna.sam");
            out << sam.str();
        }
        sh("samtools sort -o " + testutil::quoted(bam()) + " " +
           testutil::quoted(dir_ + "/rna.sam") + " 2>&1 && samtools index " +
           testutil::quoted(bam()));
    }

private:
    // Reads of known shape: their pieces and clips are checked by name.
    void planted(std::ostringstream& sam)
    {
        auto ref = [&](int from, int n) { return chr_.substr(static_cast<size_t>(from), n); };
        // pos is 0-based like the exon table and is written as pos + 1. Flag 97 is paired (1),
        // mate reversed (32) and first in pair (64), and the mate is on chr20b, so the test can
        // see that pieces keep these fields.
        auto line = [&](const std::string& name, int pos, const std::string& cigar,
                        const std::string& bases, const std::string& extra = "") {
            sam << name << "\t97\tchr20a\t" << pos + 1 << "\t255\t" << cigar
                << "\tchr20b\t1001\t0\t" << bases << "\t"
                << std::string(bases.size(), '5') << "\tRG:Z:rg1\tXS:Z:tag" << extra << "\n";
        };
        line("plant_split", 30000, "50M1000N50M", ref(30000, 50) + ref(31050, 50));
        line("plant_soft", 35000, "5S45M100N50M", "ACGTA" + ref(35000, 45) + ref(35145, 50));
        // Each M section has its own BI letter, repeated for the section's length, so a tag cut at
        // the wrong base shows in the output. The section starts follow from the CIGAR: 40000 + 30
        // + 200 = 40230, and 40230 + 40 + 300 = 40570.
        line("plant_two", 40000, "30M200N40M300N30M",
             ref(40000, 30) + ref(40230, 40) + ref(40570, 30),
             "\tBI:Z:" + std::string(30, 'a') + std::string(40, 'b') + std::string(30, 'c'));
        // Junction [20150, 20500) is spanned by many reads of the second gene.
        std::string left = ref(20497, 100);
        // The read covers the intron bases 20497 to 20499. The first two are changed and the third
        // matches, which gives two mismatches in an overhang of three. The read has no N itself,
        // so the junction must come from other reads.
        left[0] = otherBase(left[0]);
        left[1] = otherBase(left[1]);
        line("plant_left", 20497, "100M", left);
        std::string one = ref(20499, 100); // one base into the intron, matching
        line("plant_match1", 20499, "100M", one);
        one[0] = otherBase(one[0]);
        line("plant_miss1", 20499, "100M", one);
        // Junction [22100, 22600): two differing bases run into the intron.
        std::string right = ref(22002, 100);
        right[98] = otherBase(right[98]);
        right[99] = otherBase(right[99]);
        line("plant_right", 22002, "100M", right);
        // 50 bases into the intron, more than overhang_max_bases: kept.
        std::string longer = ref(20450, 100);
        for (int k = 0; k < 50; ++k)
            longer[static_cast<size_t>(k)] = otherBase(longer[static_cast<size_t>(k)]);
        line("plant_long", 20450, "100M", longer);
    }

    std::string dir_, ref_, chr_;
};

// The read set is made once per suite in suiteDir_ and only read by the tests, while each test
// writes into its own dir_. A null data_ means that samtools is missing and makes SetUp skip.
class RnaSplitRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1", &st);
        if (st != 0)
            return;
        suiteDir_ = testutil::scratchDir("rnadata");
        data_ = new RnaData(suiteDir_);
        data_->write();
    }
    static void TearDownTestSuite()
    {
        delete data_;
        data_ = nullptr;
        if (!suiteDir_.empty())
            shellOut("rm -rf " + testutil::quoted(suiteDir_));
    }
    void SetUp() override
    {
        if (!data_)
            GTEST_SKIP() << "samtools not installed";
        dir_ = testutil::scratchDir("rnasplit");
    }
    void TearDown() override
    {
        if (!dir_.empty())
            shellOut("rm -rf " + testutil::quoted(dir_));
    }

    testutil::ProcessResult run(std::vector<std::string> driverArgs,
                                const std::vector<std::string>& algoArgs, bool withRef = true)
    {
        std::vector<std::string> args;
        if (withRef)
            args.insert(args.end(), {"-r", data_->ref()});
        args.insert(args.end(), {"-i", data_->bam()});
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", "RNASplitReadsAtJunction"});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args);
    }

    // "CIGAR POS" of every record of the name, in file order.
    std::string shapes(const std::string& bam, const std::string& name)
    {
        return sh("samtools view " + bam + " | awk -v n=" + name +
                  " '$1 == n {print $6, $4}'");
    }

    static RnaData* data_;
    static std::string suiteDir_;
    std::string dir_;
};

RnaData* RnaSplitRun::data_ = nullptr;
std::string RnaSplitRun::suiteDir_;

TEST_F(RnaSplitRun, SplitsAtJunctionsAndClipsOverhangs)
{
    const std::string out = dir_ + "/split.bam";
    const auto r = run({"-t", "4"}, {"--reassign_mapq", "255:60", out});
    ASSERT_EQ(r.status, 0) << r.err;

    struct Case {
        const char* name;
        const char* shapes; // 1-based positions, as samtools prints them
    };
    // A piece's hard clips cover what the rest of the read's CIGAR spans, skipped bases included.
    // For 50M1000N50M the first piece ends in 1000 + 50 = 1050H; for 30M200N40M300N30M the middle
    // piece has 30 + 200 = 230H before it and 300 + 30 = 330H after. A clipped left overhang moves
    // the position: 20498 + 3 = 20501.
    const Case cases[] = {
        {"plant_split", "50M1050H 30001\n1050H50M 31051\n"},
        {"plant_soft", "5S45M150H 35001\n150H50M 35146\n"},
        {"plant_two", "30M570H 40001\n230H40M330H 40231\n570H30M 40571\n"},
        {"plant_left", "3H97M 20501\n"},    // 2 of 3 bases differ: 2 > 1
        {"plant_match1", "100M 20500\n"},   // a matching base stays
        {"plant_miss1", "1H99M 20501\n"},   // one differing base of one is enough
        {"plant_right", "98M2H 22003\n"},
        {"plant_long", "100M 20451\n"},     // 50 bases: over overhang_max_bases
    };
    for (const Case& c : cases)
        EXPECT_EQ(shapes(out, c.name), c.shapes) << c.name;

    // Pieces keep flag, mate fields and tags; mapping quality is reassigned;
    // BI is cut with the bases.
    EXPECT_EQ(sh("samtools view " + out +
                 " | awk '$1 == \"plant_two\" {print $2, $5, $7, $8, $9, length($10)}'"),
              "97 60 chr20b 1001 0 30\n97 60 chr20b 1001 0 40\n97 60 chr20b 1001 0 30\n");
    EXPECT_EQ(sh("samtools view " + out + " | awk '$1 == \"plant_two\"' | grep -o 'BI:Z:[a-c]*'"),
              "BI:Z:" + std::string(30, 'a') + "\nBI:Z:" + std::string(40, 'b') + "\nBI:Z:" +
                  std::string(30, 'c') + "\n");
    EXPECT_EQ(sh("samtools view " + out + " | awk '$1 == \"plant_left\"' | grep -o 'XS:Z:tag'"),
              "XS:Z:tag\n");
    // The clipped bases leave the record.
    EXPECT_EQ(sh("samtools view " + out + " | awk '$1 == \"plant_left\" {print $10}'"),
              data_->chr().substr(20500, 97) + "\n");

    // One record per section of every mapped read, plus the unmapped ones;
    // no N op is left.
    const std::string expected = sh(
        "samtools view " + data_->bam() +
        " | awk '{n = 1; c = $6; while (match(c, /[0-9]+N/)) {n++; c = substr(c, RSTART + "
        "RLENGTH)} t += n} END {print t}'");
    // The awk program counts one record per read plus one for each N op, so 30M200N40M300N30M
    // counts 3 and an unmapped "*" counts 1.
    EXPECT_EQ(sh("samtools view -c " + out), expected);
    EXPECT_EQ(sh("samtools view " + out + " | awk '$6 ~ /N/' | wc -l"), "0\n");
    // 255 became 60 on every placed read, but not on the unmapped batch.
    EXPECT_EQ(sh("samtools view -F 4 " + out + " | awk '$5 == 255' | wc -l"), "0\n");
    EXPECT_EQ(sh("samtools view -f 4 " + out + " | awk '$5 == 255' | wc -l"), "20\n");
    EXPECT_EQ(sh("samtools view -F 4 " + data_->bam() + " | awk '$5 == 3' | wc -l"),
              sh("samtools view -F 4 " + data_->bam() + " | awk '$5 == 3' | wc -l"));

    int st = -1;
    shellOut("samtools quickcheck " + testutil::quoted(out), &st);
    EXPECT_EQ(st, 0);
    // Sorted, and the index answers region queries.
    EXPECT_EQ(sh("samtools view " + out +
                 " | awk '$3 != c {if (seen[$3]++) bad++; c = $3; p = 0} $4 < p {bad++} {p = $4} "
                 "END {print bad + 0}'"),
              "0\n");
    // uniq without sort keeps repeated runs, so this output means that chr20a forms one block and
    // the unplaced reads come last.
    EXPECT_EQ(sh("samtools view " + out + " | cut -f 3 | uniq | tr '\\n' ' '"), "chr20a * ");
    EXPECT_EQ(sh("samtools view -c " + out + " chr20a"),
              sh("samtools view " + out + " | awk '$3 == \"chr20a\"' | wc -l"));
    EXPECT_TRUE(contains(r.err, "\nmax reads per step ")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nmax splices per step ")) << r.err;
}

TEST_F(RnaSplitRun, SameRecordsForAnyThreadsAndShards)
{
    const std::vector<std::vector<std::string>> configs = {
        {"-t", "1"},
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "5000/1000"},
        {"-t", "3", "--traverse_param", "2000/300"},
        {"-t", "4", "--traverse_param", "1000/100"},
    };
    std::string first;
    int n = 0;
    for (const auto& config : configs) {
        SCOPED_TRACE(config.size() > 2 ? config[3] : config[1]);
        const std::string out = dir_ + "/t" + std::to_string(++n) + ".bam";
        const auto r = run(config, {"--reassign_mapq", "255:60", out});
        ASSERT_EQ(r.status, 0) << r.err;
        int st = -1;
        shellOut("samtools quickcheck " + testutil::quoted(out), &st);
        EXPECT_EQ(st, 0);
        const std::string records = sh("samtools view " + out);
        // Besides refusing an empty output, this makes first.empty() true in the first round only.
        ASSERT_FALSE(records.empty());
        if (first.empty())
            first = records;
        else
            EXPECT_TRUE(records == first) << "records differ";
    }
}

TEST_F(RnaSplitRun, ShardedRunsJoinIntoTheWholeFile)
{
    // The cut lies inside the third gene, between reads spliced across it.
    const std::string a = dir_ + "/a.bam", b = dir_ + "/b.bam", whole = dir_ + "/w.bam";
    auto r = run({"--shard", "chr20a:1-50000", "-t", "2"}, {a});
    ASSERT_EQ(r.status, 0) << r.err;
    // The second shard also takes chr20b and NO_COOR, the reads without a position, so the two
    // runs together cover the whole input and, joined in this order, follow the order of the full
    // run.
    r = run({"--shard", "chr20a:50001-100000,chr20b,NO_COOR", "-t", "2"}, {b});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "2"}, {whole});
    ASSERT_EQ(r.status, 0) << r.err;
    // The region lies within the intron from 49700 to 51000. samtools counts a read there if its
    // span, skipped bases included, overlaps it, so a nonzero count shows that reads reach across
    // the cut.
    ASSERT_GT(std::stol(sh("samtools view -c " + data_->bam() + " chr20a:49990-50010")), 0);
    EXPECT_TRUE(sh("samtools cat " + a + " " + b + " | samtools view -") ==
                sh("samtools view " + whole));
}

TEST_F(RnaSplitRun, HistogramsAndStepLines)
{
    const std::string out = dir_ + "/h.bam", reads = dir_ + "/reads.txt",
                      splices = dir_ + "/splices.txt";
    auto r = run({"-t", "2", "--traverse_param", "100000/1000"},
                 {"--reads_hist", reads, "--splices_hist", splices, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Lines "start sum", starts a round width apart from 0, the sums adding
    // up to the number of windows (100 per contig).
    for (const std::string& path : {reads, splices}) {
        const std::string text = testutil::readFile(path);
        ASSERT_FALSE(text.empty()) << path;
        // The first start must be 0, the second sets the width w, and later starts must be w
        // apart. The output is the error flag, then the total of the second column, so "0 200"
        // means even spacing and 100 windows from each of the two contigs.
        EXPECT_EQ(sh("awk 'NR == 1 && $1 != 0 {bad = 1} NR == 2 {w = $1} NR > 2 && $1 - p != w "
                     "{bad = 1} {p = $1; t += $2} END {print bad + 0, t}' " + path),
                  "0 200\n")
            << text;
    }
    EXPECT_TRUE(contains(r.err, "max splices per step ")) << r.err;
    // This check would also pass if the line were absent, so it needs the one above.
    EXPECT_FALSE(contains(r.err, "max splices per step 0\n")) << r.err;

    // Without overhang fixing nothing is clipped and both histograms hold
    // only the key 0: one line, every window in it.
    const std::string plain = dir_ + "/plain.bam";
    r = run({"-t", "2", "--traverse_param", "100000/1000"},
            {"--ignore_overhang", "--reads_hist", reads, "--splices_hist", splices, plain});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same paths were written by the run before, so an exact match also shows that the files
    // are replaced, not appended to.
    EXPECT_EQ(testutil::readFile(reads), "0 200\n");
    EXPECT_EQ(testutil::readFile(splices), "0 200\n");
    EXPECT_TRUE(contains(r.err, "max reads per step 0\nmax splices per step 0\n")) << r.err;
    // 20498 is the planted 20497 made 1-based: the overhang stays. The next line shows that
    // splitting at N does not depend on overhang fixing.
    EXPECT_EQ(shapes(plain, "plant_left"), "100M 20498\n");
    EXPECT_EQ(shapes(plain, "plant_split"), "50M1050H 30001\n1050H50M 31051\n");
    // No reassignment asked: 255 stays.
    EXPECT_NE(sh("samtools view -F 4 " + plain + " | awk '$5 == 255' | wc -l"), "0\n");
}

TEST_F(RnaSplitRun, RefusesBadArguments)
{
    struct Case {
        std::vector<std::string> args;
        bool withRef;
        const char* message;
    };
    const std::string out = dir_ + "/x.bam";
    // A value without the "from:to" form and a well-formed pair out of range get different
    // messages. 99999999999 does not fit in 32 bits and must be reported as out of range, not
    // wrapped into a valid value. Messages that start with ":" leave the text before them open.
    const Case cases[] = {
        {{"--reassign_mapq", "256:60", out}, true, ": invalid mapq values, [0,255] expected"},
        {{"--reassign_mapq", "60", out}, true,
         ": invalid reassign_mapq value, \"from:to\" expected"},
        {{"--reassign_mapq", "-1:60", out}, true, ": invalid mapq values, [0,255] expected"},
        {{"--reassign_mapq", "99999999999:60", out}, true, ": invalid mapq values, [0,255] expected"},
        // Text after either number is a typo, not a value to cut short.
        {{"--reassign_mapq", "255:6O", out}, true, ": invalid reassign_mapq value, \"from:to\" expected"},
        {{"--reassign_mapq", "255x:60", out}, true, ": invalid reassign_mapq value, \"from:to\" expected"},
        {{"--reassign_mapq", "255:60:1", out}, true, ": invalid reassign_mapq value, \"from:to\" expected"},
        {{out}, false, "RNASplitReadsAtJunction: Missing reference"},
        {{}, true, "RNASplitReadsAtJunction: missing output file"},
        {{out, out + "2"}, true, "RNASplitReadsAtJunction: extra argument after output"},
        {{"--readahead", "-5", out}, true, "RNASplitReadsAtJunction: invalid value for readahead: -5"},
        {{"--reads_hist", dir_ + "/no/such/dir/h.txt", out}, true, ": cannot open file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = run({}, c.args, c.withRef);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

} // namespace
