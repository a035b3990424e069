// End-to-end runs of the driver with the Realigner algo: the read flow
// against ReadWriter on the bundled example data, options and known sites.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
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

std::string qt(const std::string& s)
{
    return testutil::quoted(s);
}

// Empty fields between tabs are kept, but an empty field after a final tab is not, because getline
// finds nothing more to read there.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string x;
    while (std::getline(in, x, '\t'))
        f.push_back(x);
    return f;
}

// Records of a BAM with each record's aux fields sorted and the field the
// mate fixer adds (MQ) left out, then the records sorted: what must match
// between Realigner without realignment and ReadWriter.
std::string normalised(const std::string& bam)
{
    std::istringstream in(sh("samtools view " + qt(bam)));
    std::vector<std::string> records;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = splitTabs(line);
        std::vector<std::string> aux;
        // The first 11 SAM columns are mandatory and the tags follow. MC is not left out, so the
        // two tools must agree on it.
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].rfind("MQ:", 0) != 0)
                aux.push_back(f[i]);
        std::sort(aux.begin(), aux.end());
        // Cuts off the tags in their file order before the sorted ones are appended; min keeps a
        // short line from being padded.
        f.resize(std::min<size_t>(f.size(), 11));
        f.insert(f.end(), aux.begin(), aux.end());
        std::string r;
        for (const std::string& x : f)
            r += x + "\t";
        records.push_back(r);
    }
    // Sorting whole records removes differences in order between reads that share a start.
    std::sort(records.begin(), records.end());
    std::string out;
    for (const std::string& r : records)
        out += r + "\n";
    return out;
}

// Paired reads whose MQ is not their mate's mapping quality, for pairs the
// fixer matches (mapped, same contig, insert size within the limit).
std::vector<std::string> wrongMateQualities(const std::string& bam)
{
    std::istringstream in(sh("samtools view " + qt(bam)));
    struct End {
        int flag, mapq, isize;
        std::string rnext, mq;
    };
    std::map<std::string, End> ends;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = splitTabs(line);
        // SAM columns counted from 0: flag, mapping quality, insert size and the mate's contig. mq
        // stays empty when the read has no MQ.
        End e{std::stoi(f[1]), std::stoi(f[4]), std::stoi(f[8]), f[6], ""};
        // Skips secondary (0x100) and supplementary (0x800) records, so that they do not overwrite
        // the primary one stored for the same name and end.
        if (e.flag & 0x900)
            continue;
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].rfind("MQ:", 0) == 0)
                e.mq = f[i].substr(5);
        ends[f[0] + (e.flag & 0x40 ? "/1" : "/2")] = e;
    }
    std::vector<std::string> bad;
    for (const auto& [key, e] : ends) {
        // 0xC covers the read or its mate being unmapped, and "=" means the same contig. The 3000
        // has to agree with the limit of the run under test, which passes no limit of its own.
        if (!(e.flag & 1) || (e.flag & 0xC) || e.rnext != "=" || e.isize > 3000 || e.isize < -3000)
            continue;
        // Swaps the final 1 and 2 of the key, so "x/1" looks up "x/2".
        const std::string mate = key.substr(0, key.size() - 1) + (key.back() == '1' ? "2" : "1");
        auto it = ends.find(mate);
        // A read whose other end is not in the file is passed over. A missing MQ compares as empty
        // text and is therefore reported.
        if (it != ends.end() && e.mq != std::to_string(it->second.mapq))
            bad.push_back(key + " MQ " + e.mq);
    }
    return bad;
}

// Runs the driver as a separate process on files in a scratch directory of each test. The input
// paths are static because they are shared by the suite and never written to.
class RealignerRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string ex = testutil::sourceDir() + "/example";
        ref_ = ex + "/ref.fa";
        in_ = ex + "/reads.bam";
    }
    void SetUp() override
    {
        int st = -1;
        shellOut("samtools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1", &st);
        // Skipping here returns before dir_ is set, and the test body is not run.
        if (st != 0)
            GTEST_SKIP() << "samtools or bgzip not installed";
        dir_ = testutil::scratchDir("realigner");
    }
    void TearDown() override
    {
        // TearDown also runs for a skipped test, where dir_ is empty and there is nothing to
        // remove.
        if (!dir_.empty())
            shellOut("rm -rf " + qt(dir_));
    }

    testutil::ProcessResult run(const std::vector<std::string>& driverArgs, const std::string& algo,
                                const std::vector<std::string>& algoArgs,
                                const std::map<std::string, std::string>& env = {})
    {
        // Driver options must come before --algo, and the algo's own options and output after it;
        // that order is built here for the tests.
        std::vector<std::string> args = driverArgs;
        args.insert(args.end(), {"--algo", algo});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return runProcess(testutil::driverPath(), args, env);
    }
    std::vector<std::string> inputs() const { return {"-r", ref_, "-i", in_}; }

    // A bgzipped, indexed VCF of these data lines under the example's contigs.
    std::string vcf(const std::string& name, const std::string& lines, const std::string& contigs =
                        "##contig=<ID=chr20a,length=100000>\n##contig=<ID=chr20b,length=100000>\n")
    {
        const std::string path = dir_ + "/" + name + ".vcf";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before bgzip opens it. The same holds for the other files written this way.
        std::ofstream(path) << "##fileformat=VCFv4.2\n" << contigs
                            << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" << lines;
        sh("bgzip -f " + qt(path) + " && tabix -p vcf " + qt(path + ".gz"));
        return path + ".gz";
    }

    static std::string ref_, in_;
    std::string dir_;
};

std::string RealignerRun::ref_, RealignerRun::in_;

} // namespace

TEST_F(RealignerRun, WithoutCleaningWritesWhatReadWriterWrites)
{
    const std::string rw = dir_ + "/rw.bam";
    // The ReadWriter output is the yardstick: with nothing realigned and mate fixing off,
    // Realigner should write the same records.
    auto r = run({"-t", "4", "-r", ref_, "-i", in_}, "ReadWriter", {rw});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = normalised(rw);
    // An empty yardstick would equal an empty output, so it is ruled out first.
    ASSERT_FALSE(want.empty());

    // No known sites: the example's reads carry few indels, and the read
    // flow, not the cleaning, is under test here.
    std::string first;
    // Varies threads and shard settings, from small shards to large ones, so that shard borders
    // fall in different places among the reads.
    const std::vector<std::vector<std::string>> configs = {
        {"-t", "1"},
        {"-t", "8"},
        {"-t", "8", "--traverse_param", "1000/100"},
        {"-t", "3", "--traverse_param", "5000/700"},
        {"-t", "2", "--traverse_param", "20000/20000"},
    };
    for (size_t k = 0; k < configs.size(); ++k) {
        const auto& config = configs[k];
        std::string name;
        for (const std::string& a : config)
            name += a + " ";
        const std::string out = dir_ + "/ra" + std::to_string(k) + ".bam";
        std::vector<std::string> args = inputs();
        args.insert(args.end(), config.begin(), config.end());
        r = run(args, "Realigner", {"--max_isize_for_matefix", "0", out});
        ASSERT_EQ(r.status, 0) << name << r.err;
        int st = -1;
        shellOut("samtools quickcheck " + qt(out), &st);
        EXPECT_EQ(st, 0) << name;
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both complete texts.
        EXPECT_TRUE(normalised(out) == want) << name;
        // Byte for byte the same records whatever the threads and shards.
        const std::string records = sh("samtools view " + qt(out));
        // The first configuration, with one thread, sets the text that the later ones must repeat,
        // order and tag order included; normalised() would hide such differences.
        if (first.empty())
            first = records;
        EXPECT_TRUE(records == first) << name;
        EXPECT_EQ(sh("samtools idxstats " + qt(out)), sh("samtools idxstats " + qt(in_))) << name;
        // Mate fixing off: no MQ added.
        EXPECT_EQ(sh("samtools view " + qt(out) + " | grep -c 'MQ:i:' || true"), "0\n") << name;
    }
    // The output is sorted (samtools refuses to index a file that is not).
    sh("samtools index -o " + qt(dir_ + "/check.bai") + " " + qt(dir_ + "/ra0.bam"));
}

TEST_F(RealignerRun, MateFixingGivesPairsTheirMatesFields)
{
    const std::string rw = dir_ + "/rw.bam", ra = dir_ + "/ra.bam", ra1 = dir_ + "/ra1.bam";
    ASSERT_EQ(run({"-t", "4", "-r", ref_, "-i", in_}, "ReadWriter", {rw}).status, 0);
    // Many threads with small shards put mates into different shards; the single-threaded run
    // below must still give identical records.
    auto r = run({"-t", "8", "--traverse_param", "2000/300", "-r", ref_, "-i", in_}, "Realigner", {ra});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run({"-t", "1", "-r", ref_, "-i", in_}, "Realigner", {ra1}).status, 0);
    EXPECT_TRUE(sh("samtools view " + qt(ra)) == sh("samtools view " + qt(ra1)));
    // With MQ set aside, the fixer must leave the remaining fields as ReadWriter has them.
    EXPECT_TRUE(normalised(ra) == normalised(rw));
    // Every paired read whose mate is mapped on the same contig within the
    // insert-size limit carries the mate's mapping quality as MQ.
    EXPECT_EQ(wrongMateQualities(ra), std::vector<std::string>{});
    // Makes sure the empty list above does not come from a file in which no pair qualified.
    EXPECT_GT(std::stol(sh("samtools view " + qt(ra) + " | grep -c 'MQ:i:'")), 1000);
}

TEST_F(RealignerRun, OptionErrorsAreRefusedWithTheirMessages)
{
    const std::string good = vcf("good", "chr20a\t500\tk1\tAT\tA\t.\t.\t.\n");
    // Same contig names, but chr20a has length 99 instead of 100000, so the refusal must come from
    // comparing lengths as well as names.
    const std::string other = vcf("other", "chr20a\t500\tk1\tAT\tA\t.\t.\t.\n",
                                  "##contig=<ID=chr20a,length=99>\n##contig=<ID=chr20b,length=100000>\n");
    const std::string badList = dir_ + "/bad.interval_list";
    std::ofstream(badList) << "@HD\tVN:1.6\n@SQ\tSN:chrX\tLN:100\nchrX\t1\t50\t+\tx\n";
    // message is searched for within stderr, so other output around it does not matter. env sets
    // extra variables for the one run.
    struct Case {
        std::vector<std::string> driver;
        std::vector<std::string> algo;
        std::string message;
        std::map<std::string, std::string> env;
    } cases[] = {
        {inputs(), {}, "Realigner: missing output file", {}},
        {inputs(), {"a.bam", "b.bam"}, "Realigner: extra argument after output", {}},
        {inputs(), {"--bogus", "x", "a.bam"}, "Realigner: unknown option", {}},
        {inputs(), {"-"}, "Don't support using \"-\" as output file name", {}},
        {{"-i", in_}, {"a.bam"}, "Realigner: Missing reference", {}},
        {inputs(), {"-k", other, "a.bam"}, "Realigner: Contigs in vcf " + other + " are not compatible with reference", {}},
        {inputs(), {"--interval_list", dir_ + "/none.bed", "a.bam"}, "Realigner: Failed to load interval list " + dir_ + "/none.bed", {}},
        {inputs(), {"--interval_list", badList, "a.bam"}, "Realigner: the contigs in target list don't match the reference", {}},
        {{"-r", ref_, "-i", in_, "--interval", "chr20a:1-1000"}, {"a.bam"}, "Realigner: interval is not supported", {{"dbglevel", ""}}},
        // Whatever the debug setting.
        {{"-r", ref_, "-i", in_, "--interval", "chr20a:1-1000"}, {"a.bam"}, "Realigner: interval is not supported", {{"dbglevel", "1"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> algo = c.algo;
        // Turns a bare name such as a.bam into a path in the scratch directory. "-", option names
        // and the VCF path do not end in .bam and pass unchanged.
        for (std::string& a : algo)
            if (a.size() > 3 && a.ends_with(".bam"))
                a = dir_ + "/" + a;
        const auto r = run(c.driver, "Realigner", algo, c.env);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    }
    (void)good;
}

TEST_F(RealignerRun, KnownSiteFilesAreUsedInOrder)
{
    // The same deletion in both files: its marks are printed per file.
    const std::string a = vcf("a", "chr20a\t5000\tfirstfile\tATT\tA\t.\t.\t.\n");
    const std::string b = vcf("b", "chr20a\t5000\tsecondfile\tATT\tA\t.\t.\t.\n");
    // b is passed before a although it was made second, so that command-line order can be told
    // from order by name.
    const std::string out = dir_ + "/ks.bam", small = dir_ + "/small.bam";
    // Cuts the input down to reads around the site, which keeps the per-locus debug output short.
    sh("samtools view -b -o " + qt(small) + " " + qt(in_) + " chr20a:4900-5100 && samtools index " + qt(small));
    // -k and --known_sites are mixed to show that both feed one list. A dbglevel of 16 prints the
    // lines searched for below, and one thread keeps their order fixed.
    auto r = run({"-t", "1", "-r", ref_, "-i", small}, "Realigner",
                 {"-k", b, "--known_sites", a, out}, {{"dbglevel", "16"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t second = r.err.find("locus:5000 set indel by event secondfile");
    const size_t first = r.err.find("locus:5000 set indel by event firstfile");
    // Both must be found before they are compared: npos is the largest value, so a missing
    // firstfile line would pass the order check.
    ASSERT_NE(second, std::string::npos) << r.err.substr(0, 2000);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);
    int st = -1;
    shellOut("samtools quickcheck " + qt(out), &st);
    EXPECT_EQ(st, 0);
}

// ---------------------------------------------------------------- cleaning

namespace {

// A 3 kb reference with a run of eight A at [1000, 1008) and reads of a
// haplotype that lacks one of them, aligned in the ways aligners do.
class HomopolymerRun : public RealignerRun {
protected:
    // ref_ here is the sequence itself and hides the base class's ref_, which is a path. Runs of
    // this class therefore pass fasta_ and do not use inputs().
    void SetUp() override
    {
        RealignerRun::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone. Without this check the
        // setup would go on with an empty dir_.
        if (IsSkipped())
            return;
        // A fixed seed gives the same sequence on every run. Keeping A out of the rest makes the
        // run's borders unambiguous, so the leftmost place for the deletion is exactly 1000.
        uint32_t x = 777;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            ref_ += "CGT"[(x >> 16) % 3]; // no A outside the run
        }
        for (int i = 1000; i < 1008; ++i)
            ref_[static_cast<size_t>(i)] = 'A';
        // Drops base 1000. Haplotype and reference offsets agree below 1000, and from there on
        // haplotype offset h is reference base h + 1.
        hap_ = ref_.substr(0, 1000) + ref_.substr(1001);
        fasta_ = dir_ + "/ref.fa";
        // chrU serves as the contig for a mate that lies elsewhere and has no reads of its own.
        std::ofstream(fasta_) << ">chrT\n" << ref_ << "\n>chrU\n" << std::string(3000, 'C') << "\n";
        sh("samtools faidx " + qt(fasta_));
    }

    // A read of 100 haplotype bases from hapStart, placed at pos.
    std::string read(const std::string& name, int pos, const std::string& cigar, int hapStart, int mapq,
                     const std::string& tags = "", int flag = 0, const std::string& mate = "*\t0\t0",
                     const std::string& group = "rg1")
    {
        // pos is 0-based and written 1-based. The CIGAR must use exactly 100 read bases; mate
        // holds the three SAM columns for mate contig, mate position and insert size.
        return name + "\t" + std::to_string(flag) + "\tchrT\t" + std::to_string(pos + 1) + "\t" +
               std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" +
               hap_.substr(static_cast<size_t>(hapStart), 100) + "\t" + std::string(100, 'I') + "\tRG:Z:" + group +
               tags + "\n";
    }
    std::string bam(const std::string& name, const std::string& records)
    {
        const std::string sam = dir_ + "/" + name + ".sam", out = dir_ + "/" + name + ".bam";
        // Reads name one of two read groups, which differ in platform; the rg454 group lets a test
        // check that its reads are left alone.
        std::ofstream(sam) << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrT\tLN:3000\n@SQ\tSN:chrU\tLN:3000\n@RG\tID:rg1\tSM:s\tPL:ILLUMINA\n"
                              "@RG\tID:rg454\tSM:s\tPL:LS454\n"
                           << records;
        // Sorting here lets the tests append records in whatever order is easiest to read.
        sh("samtools sort -o " + qt(out) + " " + qt(sam) + " 2>/dev/null && samtools index " + qt(out));
        return out;
    }
    // name -> "pos cigar mapq NM OC OP MD" of the output.
    std::map<std::string, std::string> realign(const std::string& in, const std::vector<std::string>& extra = {})
    {
        // Replaces the four characters of ".bam", so the output lands beside the input.
        const std::string out = in.substr(0, in.size() - 4) + ".out.bam";
        std::vector<std::string> driver = {"-t", "2", "-r", fasta_, "-i", in};
        std::vector<std::string> algo = extra;
        algo.push_back(out);
        const auto r = run(driver, "Realigner", algo);
        EXPECT_EQ(r.status, 0) << r.err;
        int st = -1;
        shellOut("samtools quickcheck " + qt(out), &st);
        EXPECT_EQ(st, 0);
        std::map<std::string, std::string> got;
        std::istringstream lines(sh("samtools view " + qt(out)));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f = splitTabs(line);
            std::map<std::string, std::string> tags;
            // A tag such as NM:i:1 splits into its two-letter name and, from offset 5, its value.
            for (size_t i = 11; i < f.size(); ++i)
                tags[f[i].substr(0, 2)] = f[i].substr(5);
            auto tag = [&](const char* t) { return tags.count(t) ? tags[t] : "-"; };
            // Keyed by read name, so names must be unique within a test or a later record replaces
            // an earlier one.
            got[f[0]] = f[3] + " " + f[5] + " " + f[4] + " " + tag("NM") + " " + tag("OC") + " " + tag("OP") +
                        " " + tag("MD");
        }
        return got;
    }

    std::string ref_, hap_, fasta_;
};

} // namespace

TEST_F(HomopolymerRun, ReadsAgreeOnTheLeftAlignedIndel)
{
    std::string records;
    // The deletion at shifted places in the run.
    for (int d = 0; d < 8; ++d)
        records += read("shift" + std::to_string(d), 940 + d, std::to_string(60) + "M1D40M", 940 + d, 60,
                        "\tNM:i:1\tMD:Z:60^A40");
    // Starts at 945 with the deletion after 62 bases, at 1007, the last A of the run. Left-aligned
    // it belongs after 1000 - 945 = 55.
    records += read("shifted", 945, "62M1D38M", 945, 60, "\tNM:i:1");
    // As mismatches at the read's end, with three mapping qualities.
    records += read("mis60", 920, "100M", 920, 60, "\tNM:i:9\tMD:Z:bogus");
    // These two probe the top of the quality range: a realigned read gains 10, but 250 stops at
    // 254, since 255 means "unavailable" in SAM and is left as it is.
    records += read("mis250", 921, "100M", 921, 250, "\tNM:i:9");
    records += read("mis255", 922, "100M", 922, 255);
    // Placed one base left of its place, with mismatches all along.
    records += read("left", 949, "100M", 950, 60, "\tNM:i:70");
    // Reads never moved, each like mis60 otherwise; and a duplicate, moved.
    records += read("mapq0", 920, "100M", 920, 0);
    // 0x200 is QC fail, 0x100 secondary and 0x400 duplicate, while 0x21 is a paired read with its
    // mate on the reverse strand. farmate's insert size of 3001 is one past 3000.
    records += read("qcfail", 920, "100M", 920, 60, "", 0x200);
    records += read("secondary", 920, "100M", 920, 60, "", 0x100);
    records += read("farmate", 920, "100M", 920, 60, "", 0x21, "=\t1900\t3001");
    records += read("otherchr", 920, "100M", 920, 60, "", 0x21, "chrU\t100\t0");
    records += read("ls454", 920, "100M", 920, 60, "", 0, "*\t0\t0", "rg454");
    records += read("dup", 920, "100M", 920, 60, "", 0x400);
    const auto got = realign(bam("hp", records));
    // Nine characters cover the start, the CIGAR and the blank after it, so a changed start or
    // CIGAR is caught.
    for (const char* kept : {"mapq0", "qcfail", "secondary", "farmate", "otherchr", "ls454"})
        EXPECT_EQ(got.at(kept).substr(0, 9), "921 100M ") << kept;
    EXPECT_EQ(got.at("dup"), "921 80M1D20M 70 - 100M - -");

    // 1-based 1001 is the run's first base: "60M1D40M" from 941.
    EXPECT_EQ(got.at("shift0"), "941 60M1D40M 60 1 - - 60^A40");  // already there: unchanged
    // Starts at 943, so the run begins after 57 bases. The old CIGAR goes to OC; there is no OP
    // because the start stays, and the old MD is dropped.
    EXPECT_EQ(got.at("shift3"), "944 57M1D43M 70 1 60M1D40M - -");
    EXPECT_EQ(got.at("shifted"), "946 55M1D45M 70 1 62M1D38M - -");
    // From 920 there are 80 bases before the run, so 100M becomes 80M1D20M. The nine mismatches
    // give way to one deleted base, hence NM 1.
    EXPECT_EQ(got.at("mis60"), "921 80M1D20M 70 1 100M - -");
    EXPECT_EQ(got.at("mis250"), "922 79M1D21M 254 1 100M - -");
    EXPECT_EQ(got.at("mis255"), "923 78M1D22M 255 - 100M - -");  // no NM before, none after
    // The sole read here whose start moves: from 949 to 950, which is 951 in the output, with the
    // old start kept 1-based in OP as 950.
    EXPECT_EQ(got.at("left"), "951 50M1D50M 70 1 100M 950 -");
}

// A known deletion far into the contig, carried by reads that show it only
// as mismatches at their ends, makes the consensus they move to.
TEST_F(HomopolymerRun, KnownDeletionAnywhereOnTheContigIsACandidate)
{
    std::string records;
    // Starts run from 915 to 933 in steps of 2, so between 85 and 67 bases lie before the deletion
    // and 15 to 33 after it. No read has the deletion in its CIGAR, so it has to come from the
    // known site.
    for (int i = 0; i < 10; ++i)
        records += read("m" + std::to_string(i), 915 + 2 * i, "100M", 915 + 2 * i, 60);
    const std::string in = bam("known", records);
    const std::string vcf = dir_ + "/known.vcf";
    // POS 1000 is 0-based 999, the anchor base before the run. REF adds the first A and ALT drops
    // it, which is the haplotype's deletion in left-aligned form.
    std::ofstream(vcf) << "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=3000>\n##contig=<ID=chrU,length=3000>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       << "chrT\t1000\tk1\t" << ref_.substr(999, 2) << "\t" << ref_.substr(999, 1) << "\t.\t.\t.\n";
    sh("bgzip -f " + qt(vcf) + " && tabix -f -p vcf " + qt(vcf + ".gz"));
    const auto got = realign(in, {"-k", vcf + ".gz"});
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // Bases before the deletion: for i = 3 the read starts at 921, so lead is 79 and the
        // expected text is "922 79M1D21M".
        const int lead = 1000 - (915 + 2 * i);
        const std::string& f = got.at("m" + std::to_string(i)); // "pos cigar ..."
        // Cuts at the second blank, leaving start and CIGAR for the comparison.
        EXPECT_EQ(f.substr(0, f.find(' ', f.find(' ') + 1)),
                  std::to_string(916 + 2 * i) + " " + std::to_string(lead) + "M1D" + std::to_string(100 - lead) + "M")
            << i;
    }
}

TEST_F(HomopolymerRun, TargetsOverTheReadCapStayUnchanged)
{
    std::string records;
    // These reads show the deletion openly, so the target has indel evidence and would be
    // realigned if it had fewer reads.
    for (int d = 0; d < 8; ++d)
        records += read("shift" + std::to_string(d), 940 + d, "60M1D40M", 940 + d, 60);
    // Starts cycle through 920 to 969, 400 reads on each, and all of them cover the run.
    for (int i = 0; i < 20000; ++i)
        records += read("mis" + std::to_string(i), 920 + i % 50, "100M", 920 + i % 50, 60);
    const auto got = realign(bam("cap", records));
    // 20000 plus the 8 shifted reads: a target that is passed over must still have its reads
    // written.
    ASSERT_EQ(got.size(), 20008u);
    // These reads carry no NM or MD, so an unchanged one ends in four dashes and contains " - - ".
    // A realigned one has its old CIGAR between the NM and OP columns, and its last two dashes
    // have no blank after them, so the search fails.
    for (const auto& [name, fields] : got)
        ASSERT_NE(fields.find(" - - "), std::string::npos) << name << " " << fields; // no OC, no OP
}
