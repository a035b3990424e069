// Region calling through the real driver: simulated long reads of two
// haplotypes, one with a 300-base deletion and the other with a 100-base
// insertion, called into sequence-resolved records and a haplotype BAM.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "test_util.h"

using testutil::readFile;
using testutil::runProcess;
using testutil::shellOk;

namespace {

std::string q(const std::string& path)
{
    return testutil::quoted(path);
}

// The whole layout derives from these numbers: the events lie 12000 bases apart and at least 8000
// from either end, so no 2500-base read meets both.
constexpr int kContigLength = 30000;
// The deleted bases are 8000 to 8299. The base before them has 1-based position 8000, which is why
// the expected VCF position is the same number.
constexpr int kDelStart = 8000; // 0-based, 300 bases deleted on haplotype 0
constexpr int kDelLength = 300;
constexpr int kInsAt = 20000; // 0-based, 100 bases inserted before it on haplotype 1
constexpr int kInsLength = 100;

// One base of a haplotype: its reference position, or -1 when inserted.
struct HapBase {
    char base;
    int ref;
};

// Builds the CIGAR of the haplotype bases [b, e) and sets pos to the 0-based reference position of
// the first aligned base. The range must hold at least one base that is not inserted; 2500-base
// reads over a 100-base insertion meet this. A read starting at 7850 on haplotype 0 gives
// 150M300D2350M.
std::string cigarOf(const std::vector<HapBase>& bases, size_t b, size_t e, int& pos)
{
    // Inserted bases at either end are soft-clipped.
    size_t first = b, last = e;
    while (first < e && bases[first].ref < 0)
        ++first;
    while (last > first && bases[last - 1].ref < 0)
        --last;
    std::ostringstream out;
    char op = 0;
    int n = 0;
    // Merges equal neighbouring operations into one run. A run is written only when a different
    // operation arrives, so the last one stays pending until a final call.
    auto emit = [&](char o, int k) {
        if (o == op) {
            n += k;
            return;
        }
        // On the first call n is still 0, so the empty starting operation is not written.
        if (n > 0)
            out << n << op;
        op = o;
        n = k;
    };
    if (first > b)
        emit('S', static_cast<int>(first - b));
    pos = bases[first].ref;
    // The reference position the next aligned base has if nothing is deleted. Inserted bases leave
    // it unchanged.
    int expected = pos;
    for (size_t i = first; i < last; ++i) {
        if (bases[i].ref < 0) {
            emit('I', 1);
            continue;
        }
        // A jump in reference position is a deletion: after base 7999 the next one on haplotype 0
        // is 8300 while 8000 is expected, giving 300D.
        if (bases[i].ref > expected)
            emit('D', bases[i].ref - expected);
        emit('M', 1);
        expected = bases[i].ref + 1;
    }
    if (last < e)
        emit('S', static_cast<int>(e - last));
    // Operation 0 differs from every real letter, so this flushes the pending run and adds nothing
    // itself.
    emit(0, 0);
    return out.str();
}

// The reference and reads are built once and shared by the tests, which only read them. Each test
// writes its outputs under names of its own in the same directory.
class LongReadSvRegionRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(testutil::scratchDir("longreadsv_region"));
        // The fixed seed makes the data the same on each run. Reference, insertion and
        // substitutions draw from this one generator in turn, so an added draw changes everything
        // after it.
        std::mt19937 rng(24141);
        auto base = [&] { return "ACGT"[rng() % 4]; };
        std::string ref(kContigLength, 'A');
        for (char& c : ref)
            c = base();
        std::string ins(kInsLength, 'A');
        for (char& c : ins)
            c = base();
        // Neither event can slide along the reference.
        auto other = [](char c) { return c == 'A' ? 'C' : 'A'; };
        // A deletion can shift right only if its first base equals the base after it, and left
        // only if its last base equals the base before it. These edits rule out both, and the next
        // two do the same for the insertion, so each event has one possible position. They must
        // come before the FASTA and the haplotypes are made from ref.
        ref[kDelStart + kDelLength] = other(ref[kDelStart]);
        ref[kDelStart + kDelLength - 1] = other(ref[kDelStart - 1]);
        ins[0] = other(ref[kInsAt]);
        ins[kInsLength - 1] = other(ref[kInsAt - 1]);

        std::ostringstream fa;
        fa << ">1\n";
        for (int i = 0; i < kContigLength; i += 60)
            fa << ref.substr(static_cast<size_t>(i), 60) << "\n";
        spit(file("ref.fa"), fa.str());
        shellOk("samtools faidx " + q(file("ref.fa")));

        // The index in each vector is the haplotype coordinate: haplotype 0 has 29700 bases and
        // haplotype 1 has 30100.
        std::vector<HapBase> haps[2];
        for (int i = 0; i < kContigLength; ++i) {
            if (i < kDelStart || i >= kDelStart + kDelLength)
                haps[0].push_back({ref[static_cast<size_t>(i)], i});
            if (i == kInsAt)
                for (char c : ins)
                    haps[1].push_back({c, -1});
            haps[1].push_back({ref[static_cast<size_t>(i)], i});
        }

        // Reads of 2500 bases every 250 bases of each haplotype, with one
        // substitution in a hundred, on alternating strands.
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:1\tLN:" << kContigLength << "\n@RG\tID:g\tSM:sample\n";
        int serial = 0;
        for (int h = 0; h < 2; ++h) {
            const std::vector<HapBase>& hap = haps[h];
            // A 2500-base read every 250 bases gives a depth of about 10 per haplotype, 20 in all.
            // The bound drops a last read that would be cut short.
            for (size_t s = 100; s + 2500 <= hap.size(); s += 250) {
                std::string seq;
                // Substitutions don't touch ref, so they stay inside M runs and the CIGAR is the
                // same as without them.
                for (size_t i = s; i < s + 2500; ++i)
                    seq += rng() % 100 == 0 ? other(hap[i].base) : hap[i].base;
                int pos = 0;
                // Must run before the line is written, because it also fills in pos.
                const std::string cigar = cigarOf(hap, s, s + 2500, pos);
                // SAM stores SEQ in reference orientation on both strands, so flag 16 needs no
                // reverse complement here.
                sam << "read" << serial << "\t" << (serial % 2 ? 16 : 0) << "\t1\t" << pos + 1 << "\t60\t" << cigar
                    << "\t*\t0\t0\t" << seq << "\t*\tRG:Z:g\n";
                ++serial;
            }
        }
        spit(file("reads.sam"), sam.str());
        shellOk("samtools sort -o " + q(file("reads.bam")) + " " + q(file("reads.sam")) +
                " 2>&1 && samtools index " + q(file("reads.bam")));
    }
    static void TearDownTestSuite()
    {
        testutil::shellOut("rm -rf " + q(*dir_));
        delete dir_;
    }

    static std::string file(const std::string& name) { return *dir_ + "/" + name; }
    // Returns void because a fatal gtest assertion may only be used in a void function.
    static void spit(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    static testutil::ProcessResult call(const std::string& threads, const std::string& name)
    {
        return runProcess(testutil::driverPath(),
                          {"-t", threads, "-r", file("ref.fa"), "-i", file("reads.bam"), "--algo", "LongReadSV",
                           "--bam_output", file(name + ".bam"), file(name + ".vcf.gz")});
    }

    inline static std::string* dir_ = nullptr;
};

TEST_F(LongReadSvRegionRun, CallsDeletionAndInsertion)
{
    const testutil::ProcessResult one = call("1", "t1");
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string vcf = file("t1.vcf.gz");
    // The position is the 1-based base before the event, and END is one past its last base: 8000 +
    // 300 + 1 = 8301 for the deletion, 20000 + 1 for the insertion.
    EXPECT_EQ(shellOk("bcftools query -f '%CHROM %POS %INFO/SVTYPE %INFO/SVLEN %INFO/END [%GT]\\n' " + q(vcf)),
              "1 8000 DEL -300 8301 0/1\n"
              "1 20000 INS 100 20001 0/1\n");
    // Both haplotypes are read about equally often.
    std::istringstream depths(shellOk("bcftools query -f '[%AD]\\n' " + q(vcf)));
    for (std::string line; std::getline(depths, line);) {
        int refDepth = 0, altDepth = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d", &refDepth, &altDepth), 2) << line;
        EXPECT_GE(refDepth, 5) << line;
        EXPECT_GE(altDepth, 5) << line;
    }
    shellOk("bcftools view " + q(vcf) + " > /dev/null");
    // Stops with an error if a REF allele differs from the FASTA, which would show an anchor base
    // or deleted sequence taken from the wrong place.
    shellOk("bcftools norm --check-ref e -f " + q(file("ref.fa")) + " " + q(vcf) + " > /dev/null");
    // The inserted bases are the inserted sequence, after the anchor base.
    const std::string alt = shellOk("bcftools query -i 'INFO/SVTYPE=\"INS\"' -f '%ALT' " + q(vcf));
    EXPECT_EQ(alt.size(), static_cast<size_t>(kInsLength + 1));

    const std::string bam = file("t1.bam");
    shellOk("samtools quickcheck " + q(bam));
    shellOk("samtools index " + q(bam));
    const std::string tags = shellOk("samtools view " + q(bam) + " | grep -c 'ZH:Z:A'");
    EXPECT_GT(std::stoi(tags), 20);
    // grep exits with 1 when it counts no line, which is the wanted outcome here, so its status is
    // discarded and only the printed 0 is compared.
    EXPECT_EQ(shellOk("samtools view " + q(bam) + " | grep -v -c 'ZH:Z:A' || true"), "0\n");
    EXPECT_EQ(std::stoi(shellOk("samtools view " + q(bam) + " | grep -c '^HAPLOTYPE'")), 4);

    const testutil::ProcessResult eight = call("8", "t8");
    ASSERT_EQ(eight.status, 0) << eight.err;
    // Only the records are compared, because headers may differ between runs.
    EXPECT_EQ(shellOk("bcftools view -H " + q(vcf)), shellOk("bcftools view -H " + q(file("t8.vcf.gz"))));
    EXPECT_EQ(shellOk("samtools view " + q(bam)), shellOk("samtools view " + q(file("t8.bam"))));
}

//
// Stage 2 must call a candidate file whatever the order of its lines: a
// file reordered by hand or concatenated from pieces gave only the calls of
// the lines that came first in genome order before the fix.
TEST_F(LongReadSvRegionRun, CandidateFileOrderDoesNotChangeTheCalls)
{
    auto run = [&](const std::vector<std::string>& algo) {
        std::vector<std::string> args = {"-t", "2", "-r", file("ref.fa"), "-i", file("reads.bam"), "--algo",
                                         "LongReadSV"};
        args.insert(args.end(), algo.begin(), algo.end());
        const testutil::ProcessResult r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // Each stage feeds the next through its file: stage 0 writes the signatures, stage 1 turns
    // them into candidates, and stage 2 below needs only the candidates.
    run({"--stage", "0", "--signature", file("ord.sig"), file("ord0.vcf")});
    run({"--stage", "1", "--signature", file("ord.sig"), "--candidate", file("ord.cand"), file("ord1.vcf")});
    const std::string sorted = shellOk("cat " + q(file("ord.cand")));
    // First and last newline coincide, or are both absent, when there are fewer than two lines;
    // reordering would then change nothing.
    ASSERT_NE(sorted.find("\n"), sorted.rfind("\n")) << "needs two candidates or more: " << sorted;

    struct Case {
        const char* name;
        const char* reorder; // shell filter from the sorted file
    };
    // With five lines the last filter gives 3, 4, 5, 1, 2. The sorted case must stay first, since
    // its calls become the expected ones.
    const std::vector<Case> cases = {
        {"sorted", "cat"},
        {"reversed", "tac"},
        {"halves swapped", "awk '{l[NR]=$0} END{h=int(NR/2); for(i=h+1;i<=NR;i++)print l[i]; for(i=1;i<=h;i++)print l[i]}'"},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cand = file(std::string("ord_") + c.name + ".cand");
        const std::string vcf = file(std::string("ord_") + c.name + ".vcf.gz");
        shellOk(std::string(c.reorder) + " < " + q(file("ord.cand")) + " > " + q(cand));
        run({"--stage", "2", "--candidate", cand, vcf});
        const std::string calls = shellOk("bcftools query -f '%CHROM %POS %INFO/SVTYPE %INFO/SVLEN\\n' " + q(vcf));
        if (expected.empty())
            expected = calls;
        EXPECT_EQ(calls, expected);
    }
    // Equal results alone would also hold if each order gave the same wrong calls, so the content
    // is checked too.
    EXPECT_EQ(expected, "1 8000 DEL -300\n1 20000 INS 100\n");
}

TEST_F(LongReadSvRegionRun, DepthLimit)
{
    auto run = [&](int maxDepth, const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-t", "1", "-r", file("ref.fa"), "-i", file("reads.bam"), "--algo",
                                         "LongReadSV", "--max_depth", std::to_string(maxDepth)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(file(name + ".vcf.gz"));
        return runProcess(testutil::driverPath(), args);
    };
    // The depth of the deletion's region, as the skip message gives it.
    const testutil::ProcessResult probe = run(1, "probe", {"--debug", "2", "--candidate", file("probe.cand"), "--signature", file("probe.sig")});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const size_t at = probe.err.find("skip due to high depth ");
    ASSERT_NE(at, std::string::npos) << probe.err;
    // The searched text is 23 characters long, so the number starts right after it; stoi stops at
    // the first non-digit.
    const int depth = std::stoi(probe.err.substr(at + 23));
    ASSERT_GT(depth, 10);

    auto deletions = [&](const std::string& name) {
        return shellOk("bcftools query -i 'INFO/SVTYPE=\"DEL\"' -f '%POS\\n' " + q(file(name + ".vcf.gz")));
    };
    // The limit is inclusive: a region exactly as deep as the limit is called, and with a limit
    // one lower it is skipped.
    ASSERT_EQ(run(depth, "atLimit", {}).status, 0);
    EXPECT_EQ(deletions("atLimit"), "8000\n");
    ASSERT_EQ(run(depth - 1, "overLimit", {}).status, 0);
    EXPECT_EQ(deletions("overLimit"), "");
}

} // namespace
