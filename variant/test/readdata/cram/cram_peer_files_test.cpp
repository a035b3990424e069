// Alignment files of another project's test suite (peer/README.md): the CRAM
// files another implementation wrote read as samtools reads them, and the
// driver reads each SAM file converted by samtools to BAM, CRAM 3.0 and CRAM
// 2.1 to the records samtools reads, and writes them back to CRAM that
// samtools reads to those records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/BAMHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

using cramfix::q;

std::string peerFile(const std::string& name)
{
    return testutil::sourceDir() + "/variant/test/readdata/cram/peer/" + name;
}

// A copy of a fixture FASTA with its index, in dir.
std::string indexedFasta(const ScratchDir& dir, const std::string& name)
{
    const std::string fa = dir.file(name);
    EXPECT_EQ(shell("cp " + q(peerFile(name)) + " " + q(fa) + " && samtools faidx " + q(fa)), 0);
    return fa;
}

// The records samtools prints, tags in sorted order.
std::vector<std::string> samtoolsView(const std::string& path, const std::string& ref,
                                      const std::string& options = "")
{
    return cramfix::canonicalAll(bamfix::lines(bamfix::capture(
        "samtools view --no-PG " + options + " -T " + q(ref) + " " + q(path) + " 2>/dev/null")));
}

// Our reader's records through a BAM file, as samtools prints them.
std::vector<std::string> oursView(const ScratchDir& dir, const std::string& path, const std::string& ref,
                                  const std::map<std::string, std::string>& readOptions = {})
{
    std::unique_ptr<FAHandle> fa = FAHandle::open(ref.c_str());
    std::unique_ptr<BAMHandle> in(BAMHandle::create(path.c_str(), fa.get(), false));
    EXPECT_TRUE(in->setOptions(readOptions));
    EXPECT_EQ(in->readHeader(), 0) << in->errorMessage();
    const std::string out = dir.file("ours.bam");
    {
        BamWriter w(out.c_str(), {});
        w.open(nullptr, in->header(), true, false);
        bam1_t* r = nullptr;
        while (in->readRecord(r) > 0)
            EXPECT_EQ(w.write(r), 0);
        bam1_destroy(r);
        EXPECT_EQ(in->errorCode(), 0u) << in->errorMessage();
        EXPECT_EQ(w.close(), 0);
    }
    in.reset();
    fa->release();
    return cramfix::canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " + q(out))));
}

// Equal record lists, told by count and first difference.
void expectRecords(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i]) {
            ADD_FAILURE() << "record " << i << ":\nours: " << got[i] << "\nwant: " << want[i];
            return;
        }
}

TEST(CramPeerFiles, FilesOfAnotherWriterReadAsSamtoolsReadsThem)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("crampeer");
    const struct {
        const char* cram;
        const char* fasta;
    } cases[] = {
        // Qualities not stored, aux values of every type.
        {"auxf#values_java.cram", "auxf.fa"},
        // A secondary alignment without bases, clips and an insertion.
        {"ce#5b_java.cram", "ce5.fa"},
        {"xx#large_aux_java.cram", "xx.fa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cram);
        const std::string fa = indexedFasta(dir, c.fasta);
        const std::string cram = peerFile(c.cram);
        expectRecords(oursView(dir, cram, fa), samtoolsView(cram, fa));
        expectRecords(oursView(dir, cram, fa, {{"decode_md", "0"}}),
                      samtoolsView(cram, fa, "--input-fmt-option decode_md=0"));
    }
}

// The SAM text made fit for the driver as little as it takes: an @HD line,
// a read group with a sample (after a catch-all "UNKNOWN" one, which CRAM
// readers leave off their reads) and an RG tag on reads without one.
std::string fitForTheDriver(const std::string& text)
{
    std::vector<std::string> header, reads;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            (l[0] == '@' ? header : reads).push_back(l);
    std::string group;
    std::string lastGroup;
    for (const std::string& h : header)
        if (h.rfind("@RG\t", 0) == 0) {
            const size_t id = h.find("\tID:");
            lastGroup = h.substr(id + 4, h.find('\t', id + 1) - id - 4);
            if (group.empty() && h.find("\tSM:") != std::string::npos)
                group = lastGroup;
        }
    std::string out;
    if (header.empty() || header[0].rfind("@HD\t", 0) != 0)
        out += "@HD\tVN:1.6\n";
    for (const std::string& h : header)
        out += h + "\n";
    if (group.empty() || lastGroup == "UNKNOWN") {
        group = "peer";
        out += "@RG\tID:peer\tSM:peer\n";
    }
    for (const std::string& r : reads)
        out += r + (r.find("\tRG:Z:") == std::string::npos ? "\tRG:Z:" + group : "") + "\n";
    return out;
}

std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');)
        f.push_back(c);
    return f;
}

// What a CRAM of the input should read as: the input's records, with what
// the format cannot keep as samtools' own CRAM of them reads: the CIGAR
// (=/X and zero-length operations), in 2.1 the bases of reads without any,
// and the MD and NM generated.
std::vector<std::string> expectedCram(const std::vector<std::string>& input, const std::vector<std::string>& own,
                                      bool v21)
{
    EXPECT_EQ(input.size(), own.size());
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min(input.size(), own.size()); ++i) {
        std::vector<std::string> in = cells(input[i]), theirs = cells(own[i]);
        if (in.size() < 11 || theirs.size() < 11)
            return own;
        in[5] = theirs[5];
        if (v21)
            in[9] = theirs[9];
        auto mdNm = [](const std::string& t) { return t.rfind("MD:", 0) == 0 || t.rfind("NM:", 0) == 0; };
        std::vector<std::string> tags;
        for (size_t k = 11; k < in.size(); ++k)
            if (!mdNm(in[k]))
                tags.push_back(in[k]);
        for (size_t k = 11; k < theirs.size(); ++k)
            if (mdNm(theirs[k]))
                tags.push_back(theirs[k]);
        std::string line;
        for (size_t k = 0; k < 11; ++k)
            line += in[k] + "\t";
        for (const std::string& t : tags)
            line += t + "\t";
        out.push_back(cramfix::canonical(line));
    }
    return out;
}

struct PeerSam {
    const char* sam;
    const char* fasta;
    const char* shows;
};

class CramPeerSam : public testing::TestWithParam<PeerSam> {};

// Each file as BAM, as samtools' CRAM 3.0, 2.1 and 3.0 with xz at level 9:
// the driver reads the records samtools reads from it, and its CRAM of them
// reads in samtools as those records (MD/NM generated as for samtools' own
// CRAM; samtools' own is not the measure where it loses a template length).
TEST_P(CramPeerSam, TheDriverReadsAndWritesTheRecordsSamtoolsDoes)
{
    REQUIRE_SAMTOOLS();
    const PeerSam& t = GetParam();
    ScratchDir dir("crampeersam");
    const std::string fa = indexedFasta(dir, t.fasta);
    const std::string sam = dir.file("in.sam"), bam = dir.file("in.bam");
    spit(sam, fitForTheDriver(slurp(peerFile(t.sam))));
    ASSERT_EQ(shell("samtools sort --no-PG -o " + q(bam) + " " + q(sam) + " 2>/dev/null && samtools index " + q(bam)),
              0);
    struct Input {
        const char* name;
        std::string options;  // samtools' CRAM options; empty: the BAM
    };
    const Input inputs[] = {{"bam", ""},
                            {"v30", "version=3.0"},
                            {"v21", "version=2.1"},
                            {"xz9", "version=3.0,use_lzma=1,level=9"}};
    auto driver = [&](const std::string& in, const std::vector<std::string>& algo) {
        std::vector<std::string> args = {"-r", fa, "-i", in, "--algo", "ReadWriter"};
        args.insert(args.end(), algo.begin(), algo.end());
        return testutil::runProcess(testutil::driverPath(), args);
    };
    auto samtoolsCram = [&](const std::string& in, const std::string& options, const std::string& out) {
        std::string cmd = "samtools view --no-PG -C -T " + q(fa) + " -o " + q(out);
        std::istringstream each(options);
        for (std::string o; std::getline(each, o, ',');)
            cmd += " --output-fmt-option " + o;
        return shell(cmd + " " + q(in) + " 2>/dev/null && samtools index " + q(out));
    };
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        std::string in = bam;
        if (!input.options.empty()) {
            in = dir.file(std::string(input.name) + ".cram");
            ASSERT_EQ(samtoolsCram(bam, input.options, in), 0);
        }
        const auto want = samtoolsView(in, fa);
        ASSERT_FALSE(want.empty());
        const std::string read = dir.file(std::string(input.name) + ".out.bam");
        auto r = driver(in, {read});
        ASSERT_EQ(r.status, 0) << r.err;
        expectRecords(samtoolsView(read, fa), want);

        for (const char* version : {"3.0", "2.1"}) {
            if (version[0] == '2' && !input.options.empty())
                continue;  // 2.1 output from the BAM is enough
            SCOPED_TRACE(version);
            const std::string ours = dir.file(std::string(input.name) + ".out" + version + ".cram");
            const std::string theirs = dir.file(std::string(input.name) + ".own" + version + ".cram");
            r = driver(in, {"--cram_write_options", std::string("version=") + version, ours});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(samtoolsCram(in, std::string("version=") + version, theirs), 0);
            expectRecords(samtoolsView(ours, fa), expectedCram(want, samtoolsView(theirs, fa), version[0] == '2'));
        }
    }
}

// samtools' CRAM with a reference built from the reads (embed_ref=2) marks
// the reads that had no MD or NM with a cF tag: the tag is not the read's,
// and MD/NM against that built reference would be wrong, so neither shows.
TEST(CramPeerFiles, ReadsOfAReferenceBuiltFromTheReadsKeepTheirTags)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("crampeeremb2");
    const struct {
        const char* sam;
        const char* fasta;
    } cases[] = {
        {"c1#unknown.sam", "c1.fa"},  // reads without bases across indels
        {"tlen_b8.sam", "tlen.fa"},   // mapped pairs without MD/NM
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sam);
        const std::string fa = indexedFasta(dir, c.fasta);
        const std::string sam = dir.file("in.sam"), cram = dir.file("in.cram"), out = dir.file("out.bam");
        spit(sam, fitForTheDriver(slurp(peerFile(c.sam))));
        ASSERT_EQ(shell("samtools sort --no-PG " + q(sam) + " 2>/dev/null | samtools view --no-PG -C -T " + q(fa) +
                        " --output-fmt-option embed_ref=2 -o " + q(cram) + " - && samtools index " + q(cram)),
                  0);
        const auto r = testutil::runProcess(testutil::driverPath(),
                                            {"-r", fa, "-i", cram, "--algo", "ReadWriter", out});
        ASSERT_EQ(r.status, 0) << r.err;
        expectRecords(samtoolsView(out, fa), samtoolsView(cram, fa));
    }
}

INSTANTIATE_TEST_SUITE_P(
    HtslibTestFiles, CramPeerSam,
    testing::Values(PeerSam{"md#1.sam", "md.fa", "MD/NM at reference N and IUPAC bases"},
                    PeerSam{"c1#noseq.sam", "c1.fa", "MD/NM of reads without bases"},
                    PeerSam{"c1#unknown.sam", "c1.fa", "reads without bases across indels"},
                    PeerSam{"xx#minimal.sam", "xx.fa", "zero-length operations, no bases"},
                    PeerSam{"tlen_b8.sam", "tlen.fa", "mates on one start, read 1 reversed"},
                    PeerSam{"tlen_d4e.sam", "tlen.fa", "a template of three on one start"}),
    [](const testing::TestParamInfo<PeerSam>& info) {
        std::string n = info.param.sam;
        n = n.substr(0, n.rfind('.'));
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

}  // namespace
