/*
 * Tests indexed FASTA access: opening a file with its .fai, fetching ranges as upper-case bases,
 * and guessing the genome build. Small files are written to a scratch directory, with an index
 * made by samtools or written by hand where the test needs exact or wrong offsets. Results are
 * compared with samtools or with literal bases, and error texts with the exception and the
 * captured standard error. Further tests cover handles copied from a master for use by several
 * threads, which share its index and its record of failed reads.
 */
#include "readdata/FAHandle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "scratch.h"
#include "test_util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// eol is the line ending of this contig alone, so one file can mix LF and CRLF.
struct ContigLayout {
    std::string name;
    size_t length;
    size_t lineBases;
    const char* eol;
};

// Deterministic mixed-case bases laid out in lines.
std::string fastaText(const std::vector<ContigLayout>& contigs, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out;
    for (const ContigLayout& c : contigs) {
        out += ">" + c.name + " some description" + c.eol;
        for (size_t i = 0; i < c.length; ++i) {
            out += "ACGTNacgtn"[rng() % 10];
            // The second condition ends a short last line. Joined by "or", the two write just one
            // line end when the length is a multiple of lineBases, as with 120 bases in lines of
            // 120.
            if ((i + 1) % c.lineBases == 0 || i + 1 == c.length)
                out += c.eol;
        }
    }
    return out;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// samtools faidx output for a list of regions, one sequence per region with
// its lines joined.
std::vector<std::string> samtoolsFaidx(const ScratchDir& dir, const std::string& fa,
                                       const std::vector<std::string>& regions)
{
    std::string regionFile = dir.file("regions.txt");
    std::string text;
    for (const std::string& r : regions)
        text += r + "\n";
    spit(regionFile, text);
    std::string outFile = dir.file("faidx.out");
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function with a result.
    EXPECT_EQ(shell("samtools faidx -n 1000000 " + testutil::quoted(fa) + " -r " +
                    testutil::quoted(regionFile) + " > " + testutil::quoted(outFile)),
              0);
    std::vector<std::string> seqs;
    std::ifstream in(outFile);
    std::string line;
    while (std::getline(in, line)) {
        // A header opens a new entry even if no bases follow, so the results stay in step with the
        // regions.
        if (!line.empty() && line[0] == '>')
            seqs.emplace_back();
        else if (!seqs.empty())
            seqs.back() += line;
    }
    return seqs;
}

class FAHandleTest : public ::testing::Test {
protected:
    ScratchDir dir{"fa"};

    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string p = dir.file(name);
        spit(p, bytes);
        return p;
    }

    // Opens, expecting InvalidArgument; returns its text and the captured
    // standard error.
    std::pair<std::string, std::string> openFails(const std::string& path)
    {
        // Capturing starts before open() so that messages printed ahead of the exception are
        // included.
        CaptureStderr();
        std::string what;
        try {
            FAHandle::open(path.c_str());
            // Reached only when open() succeeds; the marker then fails the caller's comparison
            // with the expected text.
            what = "(opened)";
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        return {what, GetCapturedStderr()};
    }
};

TEST_F(FAHandleTest, SequenceMatchesSamtoolsAcrossLineEndsAndContigEnds)
{
    // The layouts differ on purpose: chrM fills exactly one line, short does not fill its only
    // line, and crlf has 2049 = 32 * 64 + 1 bases, so its last line holds a single one.
    std::vector<ContigLayout> contigs = {
        {"chr1", 5000, 60, "\n"}, {"chr2", 777, 50, "\r\n"}, {"chrM", 120, 120, "\n"},
        {"short", 3, 7, "\n"},    {"crlf", 2049, 64, "\r\n"},
    };
    std::string fa = write("ref.fa", fastaText(contigs, 7));
    ASSERT_EQ(shell("samtools faidx " + testutil::quoted(fa)), 0);

    // Ranges at line boundaries, at contig ends, and random ones.
    std::mt19937 rng(11);
    struct Range {
        std::string name;
        uint32_t beg, end;
    };
    std::vector<Range> ranges;
    for (const ContigLayout& c : contigs) {
        uint32_t len = static_cast<uint32_t>(c.length);
        uint32_t lb = static_cast<uint32_t>(c.lineBases);
        ranges.push_back({c.name, 0, len});
        ranges.push_back({c.name, len - 1, len});
        ranges.push_back({c.name, 0, 1});
        if (len > lb) {
            // The first range takes one base from each side of the first line end, [59, 61) for
            // chr1. The second takes the whole second line, or what there is of it. Contigs of one
            // line have neither.
            ranges.push_back({c.name, lb - 1, lb + 1});
            ranges.push_back({c.name, lb, 2 * lb < len ? 2 * lb : len});
        }
        for (int i = 0; i < 20; ++i) {
            uint32_t b = static_cast<uint32_t>(rng() % len);
            // len - b is at least 1, so the modulus is never zero and e lies in [b + 1, len]. With
            // len 3 and b 2, e can only be 3. No random range is empty or runs past the contig.
            uint32_t e = b + 1 + static_cast<uint32_t>(rng() % (len - b));
            ranges.push_back({c.name, b, e});
        }
    }
    std::vector<std::string> regions;
    for (const Range& r : ranges)
        regions.push_back(r.name + ":" + std::to_string(r.beg + 1) + "-" + std::to_string(r.end));
    std::vector<std::string> want = samtoolsFaidx(dir, fa, regions);
    ASSERT_EQ(want.size(), ranges.size());

    std::unique_ptr<FAHandle> master = FAHandle::open(fa.c_str());
    // Walks all ranges once, starting at index first and wrapping round. Mismatches are collected
    // as region names in the caller's vector, so each thread can write to its own without a lock.
    auto check = [&](FAHandle& h, size_t first, std::vector<std::string>& errors) {
        // The buffer must hold the longest range, which is all 5000 bases of chr1.
        std::string buf(8192, '\0');
        for (size_t k = 0; k < ranges.size(); ++k) {
            size_t i = (first + k) % ranges.size();
            const Range& r = ranges[i];
            int64_t n = h.getSequence(r.name.c_str(), r.beg, r.end, buf.data());
            // A negative result is tested first, since cast to size_t it would become a huge
            // length.
            if (n < 0 || buf.substr(0, static_cast<size_t>(n)) != upper(want[i]))
                errors.push_back(regions[i]);
        }
    };
    std::vector<std::string> errors;
    check(*master, 0, errors);
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();

    // Per-thread copies, each walking the ranges from its own starting point.
    const int nThreads = 4;
    // Sized before the threads start, so the element each thread refers to does not move.
    std::vector<std::vector<std::string>> threadErrors(nThreads);
    {
        std::vector<std::unique_ptr<FAHandle>> copies;
        for (int t = 0; t < nThreads; ++t)
            copies.emplace_back(new FAHandle(*master));
        std::vector<std::thread> threads;
        for (int t = 0; t < nThreads; ++t)
            threads.emplace_back([&, t] {
                // Different starting points make the threads read different parts of the file at
                // the same time.
                check(*copies[t], static_cast<size_t>(t) * 37, threadErrors[t]);
            });
        for (std::thread& th : threads)
            th.join();
        for (auto& c : copies) {
            // A copy points to the master's index instead of loading its own.
            EXPECT_EQ(c->index(), master->index());
            c->release();
        }
    }
    for (int t = 0; t < nThreads; ++t)
        EXPECT_TRUE(threadErrors[t].empty()) << "thread " << t << ": " << threadErrors[t].front();
    master->release();
}

TEST_F(FAHandleTest, RangeEdges)
{
    // The header takes 3 bytes, so the bases start at offset 3, with 10 bases in each 11-byte
    // line. The mixed case in the file checks that the result is upper case.
    std::string fa = write("r.fa", ">c\nacgtACGTac\ngt\n");
    write("r.fa.fai", "c\t12\t3\t10\t11\n");
    std::unique_ptr<FAHandle> h = FAHandle::open(fa.c_str());
    char buf[64];
    // ret is the number of bases written, or -1 for an unknown contig. An end past the contig is
    // cut back, so [8, 100) of 12 bases gives 4, and an empty or reversed range gives 0. None of
    // these cases prints anything.
    struct Case {
        const char* name;
        uint32_t beg, end;
        int64_t ret;
        const char* bases;
    } cases[] = {
        {"c", 0, 12, 12, "ACGTACGTACGT"}, {"c", 8, 100, 4, "ACGT"}, // end clipped
        {"c", 12, 20, 0, ""},            {"c", 13, 14, 0, ""},     // at / past the end
        {"c", 5, 5, 0, ""},              {"c", 6, 2, 0, ""},       // empty ranges
        {"nope", 0, 5, -1, ""},          {"c", 9, 11, 2, "CG"},    // across the line end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ":" + std::to_string(c.beg) + "-" +
                     std::to_string(c.end));
        CaptureStderr();
        int64_t n = h->getSequence(c.name, c.beg, c.end, buf);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_EQ(n, c.ret);
        if (n > 0) {
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.bases);
        }
    }
}

TEST_F(FAHandleTest, TruncatedFileFailsAndHandleStaysUsable)
{
    std::string fa = write("t.fa", ">c\nACGTACGTAC\nGT\n>d\nTTTT\n");
    // The index claims d has 8 bases; the file has 4.
    write("t.fa.fai", "c\t12\t3\t10\t11\nd\t8\t20\t4\t5\n");
    std::unique_ptr<FAHandle> h = FAHandle::open(fa.c_str());
    char buf[16];
    CaptureStderr();
    EXPECT_EQ(h->getSequence("d", 0, 8, buf), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Error: Truncated contig d in FASTA file " + fa + "\n");
    // The failed read leaves the file at its end, so this one has to find its own position again.
    EXPECT_EQ(h->getSequence("c", 2, 6, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "GTAC");
}

// The driver asks the master after the walk whether any window lost its
// bases; the failures happen in the walkers' copies.
TEST_F(FAHandleTest, AFailedReadInACopyIsSeenByTheMaster)
{
    std::string fa = write("f.fa", ">c\nACGTACGTAC\nGT\n>d\nTTTT\n");
    write("f.fa.fai", "c\t12\t3\t10\t11\nd\t8\t20\t4\t5\n");
    std::unique_ptr<FAHandle> master = FAHandle::open(fa.c_str());
    // Reads go through the copy, and the flag is then checked on both handles.
    FAHandle copy(*master);
    char buf[16];
    // The cases run in order on one copy because the flag is sticky: once a read has failed, it
    // stays set even after a good range. An unknown contig returns -1 too, but does not count as a
    // failed read.
    struct Case {
        const char* what;
        const char* contig;
        uint32_t beg, end;
        int64_t result;
        bool failed;
    } cases[] = {
        {"good range", "c", 0, 12, 12, false},
        {"unknown contig", "x", 0, 4, -1, false},
        {"empty range", "d", 4, 4, 0, false},
        {"past the file's end", "d", 0, 8, -1, true},
        {"good range after a failure", "c", 2, 6, 4, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CaptureStderr();
        EXPECT_EQ(copy.getSequence(k.contig, k.beg, k.end, buf), k.result);
        // Ends the capture; the text itself does not matter here.
        GetCapturedStderr();
        EXPECT_EQ(master->readFailed(), k.failed);
        EXPECT_EQ(copy.readFailed(), k.failed);
    }
    // Another master of the same file starts clean.
    EXPECT_FALSE(FAHandle::open(fa.c_str())->readFailed());
}

// A FIFO cannot seek: reading from it works only as long as the handle never
// seeks, which is what consecutive windows promise.
TEST_F(FAHandleTest, ConsecutiveWindowsDoNotSeek)
{
    std::string content = fastaText({{"c", 3000, 60, "\n"}}, 3);
    std::string plain = write("plain.fa", content);
    ASSERT_EQ(shell("samtools faidx " + testutil::quoted(plain)), 0);
    std::string fifo = dir.file("pipe.fa");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Indexing the pipe itself would use up its bytes, so the index comes from a regular file with
    // the same content.
    write("pipe.fa.fai", slurp(plain + ".fai"));
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread.
    std::thread writer([&] { spit(fifo, content); });
    // Joined however the test ends; the writer finishes once a reader opened.
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{writer};

    std::unique_ptr<FAHandle> ref = FAHandle::open(plain.c_str());
    std::unique_ptr<FAHandle> h = FAHandle::open(fifo.c_str());
    std::string a(1000, '\0'), b(1000, '\0');
    // Each window begins where the last one ended, including across line ends: 1000 is not a
    // multiple of 60, so the first window stops 40 bases into a line.
    for (uint32_t beg = 0; beg < 3000; beg += 1000) {
        ASSERT_EQ(h->getSequence("c", beg, beg + 1000, a.data()), 1000) << beg;
        ASSERT_EQ(ref->getSequence("c", beg, beg + 1000, b.data()), 1000);
        EXPECT_EQ(a, b) << beg;
    }
    // Going back needs a seek, which the pipe refuses.
    CaptureStderr();
    EXPECT_EQ(h->getSequence("c", 0, 10, a.data()), -1);
    // Only part of the message is compared.
    EXPECT_NE(GetCapturedStderr().find("Failed to seek to contig c:0 in FASTA file " + fifo),
              std::string::npos);
}

TEST_F(FAHandleTest, OpenFailures)
{
    // Each case: file name, FASTA bytes, index bytes (null: none), expected
    // exception text, expected standard error.
    struct Case {
        const char* name;
        const char* fasta;
        const char* fai;
        const char* what;
        const char* err;
    } cases[] = {
        {"bad1.fa", "\n\r\nACGT\n", "", "Error: Invalid input file",
         "Error: FASTA: Invalid header at line 3 in %P\n"},
        {"bad2.fa", ";c\n\rx\n>c\n", "", "Error: Invalid input file",
         "Error: FASTA: Invalid header at line 2 in %P\n"},
        {"noidx.fa", ">c\nACGT\n", nullptr, "Error: Failed to find FASTA index file for %P\n",
         ""},
        {"noext", ">c\nACGT\n", nullptr, "Error: Failed to find FASTA index file for %P\n", ""},
        {"notab.fa", ">c\nACGT\n", "c\t4\t3\t4\t5\nd 4 3 4 5\n",
         "Error: Invalid input file %P.fai", "Error: FASTA: Malformed index entry at line 2\n"},
        {"few.fa", ">c\nACGT\n", "c\t4\t3\t4\n", "Error: Invalid input file %P.fai",
         "Error: FASTA: Malformed index entry at line 1\n"},
        {"zero.fa", ">c\nACGT\n", "c\t4\t3\t0\t1\n", "Error: Invalid input file %P.fai",
         "Error: FASTA: Malformed index entry at line 1\n"},
        {"narrow.fa", ">c\nACGT\n", "c\t4\t3\t4\t3\n", "Error: Invalid input file %P.fai",
         "Error: FASTA: Malformed index entry at line 1\n"},
        {"wide.fa", ">c\nACGT\n", "c\t4294967296\t3\t4\t5\n", "Error: Invalid input file %P.fai",
         "Error: FASTA: Malformed index entry at line 1\n"},
        // Offsets whose bases lie past 2^63 would wrap round to the file's start.
        {"far.fa", ">c\nACGT\n", "c\t4\t18446744073709551615\t4\t5\n",
         "Error: Invalid input file %P.fai", "Error: FASTA: Malformed index entry at line 1\n"},
        {"past63.fa", ">c\nACGT\n", "c\t4\t9223372036854775804\t4\t5\n",
         "Error: Invalid input file %P.fai", "Error: FASTA: Malformed index entry at line 1\n"},
        {"dup.fa", ">c\nACGT\n", "c\t4\t3\t4\t5\nc\t4\t3\t4\t5\n",
         "Error: Invalid input file %P.fai", "Error: FASTA: Duplicate index entry at line 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write(c.name, c.fasta);
        // Null means no index file at all, which is a different case from an empty one.
        if (c.fai)
            write(std::string(c.name) + ".fai", c.fai);
        // Replaces the first %P only; no expected text has more than one.
        auto subst = [&](std::string s) {
            size_t at = s.find("%P");
            if (at != std::string::npos)
                s.replace(at, 2, path);
            return s;
        };
        auto [what, err] = openFails(path);
        EXPECT_EQ(what, subst(c.what));
        EXPECT_EQ(err, subst(c.err));
    }

    // The name was never written, so this fails on opening the FASTA, before an index is looked
    // for.
    auto [what, err] = openFails(dir.file("missing.fa"));
    EXPECT_EQ(what, "Error: Failed to open FASTA file " + dir.file("missing.fa") +
                        ": No such file or directory\n");
}

TEST_F(FAHandleTest, LongCommentsAndCommentOnlyFiles)
{
    std::string longComment = ";" + std::string(1023 * 11, 'x') + "\n";
    std::string okComment = ";" + std::string(1023 * 5, 'x') + "\n";
    std::string p = write("long.fa", "\n" + longComment + ">c\nAC\n");
    auto [what, err] = openFails(p);
    EXPECT_EQ(what, "Error: Invalid input file");
    EXPECT_EQ(err, "Error: FASTA: Comment too long at line 2 in " + p + "\n");

    // Comments, blank lines, and a last comment without a line feed open.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty.fa", ""},
        {"comments.fa", ";one\n\n\r\n;two\n"},
        {"tail.fa", ";one\n;no line feed"},
        {"okcomment.fa", okComment + ">c\nAC\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write(c.name, c.text);
        // An empty index is valid and lists no contigs. okcomment.fa does hold a sequence, so its
        // empty result shows that contigs come from the index and not from the FASTA.
        write(std::string(c.name) + ".fai", "");
        std::unique_ptr<FAHandle> h;
        EXPECT_NO_THROW(h = FAHandle::open(path.c_str()));
        std::vector<Contig> contigs;
        std::map<std::string, int> names;
        // EXPECT_NO_THROW lets the test go on after an exception, in which case h is still null.
        if (h)
            h->getContigs(contigs, names);
        EXPECT_TRUE(contigs.empty());
    }
}

TEST_F(FAHandleTest, IndexNameFallbacks)
{
    // ref.fa indexed by ref.fai.
    std::string fa = write("ref.fa", ">c\nACGT\n");
    // There is no ref.fa.fai here, so the handle must find the name with .fa replaced.
    write("ref.fai", "c\t4\t3\t4\t5\n");
    std::unique_ptr<FAHandle> h = FAHandle::open(fa.c_str());
    char buf[4];
    EXPECT_EQ(h->getSequence("c", 0, 4, buf), 4);

    // An index given as the reference, with no index beside it. (Only an
    // empty one gets past the header scan.)
    std::string fai = write("e.fai", "");
    auto [what, err] = openFails(fai);
    EXPECT_EQ(what, "Error: FASTA input " + fai + " is an index file\n");

    // A dot in a directory name does not start a suffix.
    ASSERT_EQ(mkdir(dir.file("v1.2").c_str(), 0755), 0);
    // A decoy: cutting the path at its last dot would turn v1.2/ref into v1 and find this file.
    write("v1.fai", "c\t4\t3\t4\t5\n");
    std::string inDir = write("v1.2/ref", ">c\nACGT\n");
    auto [what2, err2] = openFails(inDir);
    EXPECT_EQ(what2, "Error: Failed to find FASTA index file for " + inDir + "\n");
}

TEST(GenomeBuild, Guess)
{
    // Matching ignores case, as HG19 shows. GRCh37 and hs37d5 count as b37 and not hg19, and a
    // text naming both hg19 and GRCh38 gives hg38.
    struct Case {
        const char* text;
        const char* build;
    } cases[] = {
        {"chr1 GRCh38 primary", "hg38"}, {"Homo_sapiens_assembly38 hs38DH", "hg38"},
        {"1 dna:chromosome GRCh37", "b37"}, {"human_g1k_v37.fasta", "b37"},
        {"hs37d5", "b37"},                  {"NCBI36 b36", "b36"},
        {"ucsc.HG19.fasta", "hg19"},        {"hg18", "hg18"},
        {"hg19 and GRCh38", "hg38"},        {"chr1", "unknown"},
        {"", "unknown"},
    };
    // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    for (const Case& c : cases)
        EXPECT_STREQ(guessGenomeBuild(c.text), c.build) << c.text;
}

TEST_F(FAHandleTest, BuildFromHeaderElseFileName)
{
    // The file name counts only when the header gives no build, as in hs37d5x.fa, or when there is
    // no header, as in hg19nohdr.fa.
    struct Case {
        const char* file;
        const char* text;
        const char* build;
    } cases[] = {
        {"plain.fa", ">chr1 GRCh38\nACGT\n", "hg38"},
        {"hs37d5.fa", ">1 GRCh38\nACGT\n", "hg38"}, // the header wins
        {"hs37d5x.fa", ">1 dna\nACGT\n", "b37"},
        {"hg19nohdr.fa", ";only a comment\n", "hg19"},
        {"other.fa", ">1 dna\nACGT\n", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string p = write(c.file, c.text);
        write(std::string(c.file) + ".fai", "");
        EXPECT_EQ(FAHandle::open(p.c_str())->build(), c.build);
    }
}

TEST_F(FAHandleTest, ContigsSkipNamesAlreadyMapped)
{
    std::string fa = write("g.fa", ">a\nAC\n>b\nACG\n>c\nACGT\n");
    ASSERT_EQ(shell("samtools faidx " + testutil::quoted(fa)), 0);
    std::unique_ptr<FAHandle> h = FAHandle::open(fa.c_str());
    // names maps each contig name to its position in contigs, so the two must agree before the
    // call. b is already in both and must be neither added again nor renumbered.
    std::vector<Contig> contigs = {Contig{"x", 0, 9}, Contig{"b", 0, 3}};
    std::map<std::string, int> names = {{"x", 0}, {"b", 1}};
    h->getContigs(contigs, names);
    ASSERT_EQ(contigs.size(), 4u);
    // New contigs are appended in file order, so a and c take positions 2 and 3.
    EXPECT_STREQ(contigs[2].name, "a");
    EXPECT_EQ(contigs[2].length, 2);
    EXPECT_STREQ(contigs[3].name, "c");
    EXPECT_EQ(contigs[3].length, 4);
    EXPECT_EQ(contigs[3].start, 0);
    EXPECT_EQ(names["a"], 2);
    EXPECT_EQ(names["b"], 1);
    EXPECT_EQ(names["c"], 3);
}

// A .fai left from another layout of the FASTA (rewrapped, or a contig that
// grew or shrank) must not turn line ends or the next header into bases.
TEST_F(FAHandleTest, IndexOfAnotherLayoutFails)
{
    // c: 12 bases; as written now, in lines of 6 (the old index said 10).
    std::string fa = write("s.fa", ">c\nACGTAC\nGTACGT\n>d\nTTTTGGGG\n");
    // Bases of c start at byte 3. With lines of 10, base 6 is expected at byte 9, which is a line
    // end. With lines of 4, byte 7 should be a line end but holds an A. With 16 bases, base 12 is
    // expected at byte 17, the > of the next header. Offset 19 is one byte short of d and hits the
    // line end of its header.
    struct Case {
        const char* what;
        const char* fai;
        const char* contig;
        uint32_t beg, end;
    } cases[] = {
        {"rewrapped shorter: a line end where a base should be", "c\t12\t3\t10\t11\n", "c", 0, 12},
        {"rewrapped shorter: only the second line", "c\t12\t3\t10\t11\n", "c", 6, 8},
        {"rewrapped longer: a base where the line end should be", "c\t12\t3\t4\t5\n", "c", 0, 6},
        {"contig longer than written: runs into the next header", "c\t16\t3\t6\t7\n", "c", 10, 16},
        {"offset of another file", "d\t8\t19\t8\t9\n", "d", 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the index before it opens a new handle.
        write("s.fa.fai", c.fai);
        std::unique_ptr<FAHandle> h = FAHandle::open(fa.c_str());
        char buf[32];
        CaptureStderr();
        EXPECT_EQ(h->getSequence(c.contig, c.beg, c.end, buf), -1);
        EXPECT_NE(GetCapturedStderr().find("does not match"), std::string::npos);
    }
    // The matching index still reads across line ends, LF and CRLF alike.
    write("s.fa.fai", "c\t12\t3\t6\t7\nd\t8\t20\t8\t9\n");
    std::unique_ptr<FAHandle> h = FAHandle::open(fa.c_str());
    char buf[32];
    ASSERT_EQ(h->getSequence("c", 4, 12, buf), 8);
    EXPECT_EQ(std::string(buf, 8), "ACGTACGT");
    ASSERT_EQ(h->getSequence("d", 0, 8, buf), 8);
    EXPECT_EQ(std::string(buf, 8), "TTTTGGGG");
    std::string crlf = write("w.fa", ">c\r\nACGTAC\r\nGTACGT\r\n");
    // With CRLF the header takes 4 bytes and each line of 6 bases takes 8, so both the offset and
    // the line width differ from the LF file.
    write("w.fa.fai", "c\t12\t4\t6\t8\n");
    std::unique_ptr<FAHandle> w = FAHandle::open(crlf.c_str());
    ASSERT_EQ(w->getSequence("c", 0, 12, buf), 12);
    EXPECT_EQ(std::string(buf, 12), "ACGTACGTACGT");
}

} // namespace
