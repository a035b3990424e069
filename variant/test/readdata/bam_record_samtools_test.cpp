// Packed records against samtools: the records samtools writes for a SAM text
// equal the ones we build from the same fields, byte for byte; our SAM dump of
// them equals `samtools view`; and samtools reads the records we pack.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam_record.h"
#include "readdata/bam_record_builder.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Records whose SAM text our dump reproduces.
const char* const kPrintable[] = {
    "r001\t99\tchr1\t7\t30\t8M2I4M1D3M\t=\t37\t39\tTTAGATAAAGGATACTG\tABCDEFGHIJKLMNOPQ\tNM:i:1"
    "\tRG:Z:grp1\tXA:A:x",
    "r002\t147\tchr1\t37\t60\t9M\t=\t7\t-39\tCAGCGGCAT\t#####IIII\tMD:Z:9\tXc:i:-5\tXs:i:-300"
    "\tXS:i:60000\tXI:i:70000\tXi:i:-70000\tXH:H:1AE301",
    "r003\t0\tchr1\t9\t0\t5S6M\t*\t0\t0\tGCCTAAGCTAA\t!!!!!!!!!!!\tXC:i:200",
    "r004\t16\tchr1\t16\t255\t6M14N5M\t*\t0\t0\tATAGCTTCAGC\t0123456789:",
    "r005\t65\tchr1\t100\t30\t3H5M2H\tchr2\t50\t0\tACGTA\tIIIII",
    "r006\t4\tchr1\t200\t0\t*\t=\t200\t0\tACGTN\tIIII#",
    "r007\t2048\tchr2\t1\t40\t1=1X1=\t*\t0\t0\tACG\tFFF",
    "r008\t0\tchr2\t10\t40\t12M\t*\t0\t0\tacgt=RYKMNbd\t~~~~~~~~~~~~",
    "r009\t0\tchr1\t16380\t40\t10M\t*\t0\t0\tAAAAACCCCC\tIIIIIIIIII",
    "r010\t0\tchr1\t65530\t40\t4M2D3M\t*\t0\t0\tGGGGTTT\tIIIIIII\tPG:Z:x",
};

// Records we pack like samtools but print differently (missing qualities or
// bases, float and array values, a mate-less unplaced read).
const char* const kPackedOnly[] = {
    "p001\t0\tchr1\t50\t20\t5M\t*\t0\t0\tACGTA\t*",
    "p002\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*",
    ("p003\t0\tchr2\t20\t20\t3M\t*\t0\t0\tCCC\tIII\tXf:f:1.5\tXB:B:c,1,-2\tXU:B:S,1,65535"
     "\tXF:B:f,0.5,2"),
    "p004\t73\tchr2\t30\t20\t4M\t*\t0\t0\tTTTT\tIIII",
};

// The order of the @SQ lines sets the contig numbers: chr1 is tid 0 and chr2 is tid 1. The contig
// names in the records above must appear here, and SamtoolsReadsOurRecords writes the same two
// contigs again in binary form.
const char* const kHeader = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:5000\n";

// A missing program makes the shell exit with a non-zero status, so the answer is true when
// samtools both exists and runs. Its output is dropped to keep the test log short.
bool haveSamtools() { return std::system("samtools --version >/dev/null 2>&1") == 0; }

// Makes a fresh directory for each call. mkdtemp replaces the six X characters in place, which is
// why the path is first built in a writable string. An unset or empty VARIANT_TEST_TMP falls back
// to /tmp.
fs::path scratchDir()
{
    const char* env = std::getenv("VARIANT_TEST_TMP");
    fs::path root = env && *env ? env : "/tmp";
    fs::create_directories(root);
    std::string tmpl = (root / "bamrecord.XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

// A newline at the end of the text adds no empty last element, and empty text gives an empty
// vector, so the result size is the number of records in a samtools dump.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

// ASSERT_EQ needs a void function and leaves just this one: after a failed command the caller
// carries on with its next statement.
void run(const std::string& cmd)
{
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A BAM file decoded with zlib (BGZF is gzip with extra fields).
struct DecodedBam {
    std::vector<std::string> names;
    std::vector<BamPtr> records;
};

// Reads one value at the cursor and moves the cursor past it. On short input it records a failure
// and returns zero, yet still advances, so a loop that runs while the cursor is inside the buffer
// comes to an end. memcpy is used because the values in the stream need not be aligned.
template <class T>
T take(const std::string& buf, size_t& at)
{
    T v{};
    EXPECT_LE(at + sizeof v, buf.size());
    if (at + sizeof v <= buf.size())
        std::memcpy(&v, buf.data() + at, sizeof v);
    at += sizeof v;
    return v;
}

// Inflates the whole file into one string, then walks it in file order: magic, header text, contig
// table, records. The lengths in the stream drive the cursor, so each field must be taken even
// when its value is not needed.
DecodedBam decodeBam(const fs::path& path)
{
    DecodedBam out;
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    std::string buf;
    char chunk[65536];
    int n;
    while ((n = gzread(f, chunk, sizeof chunk)) > 0)
        buf.append(chunk, static_cast<size_t>(n));
    gzclose(f);

    size_t at = 0;
    EXPECT_EQ(buf.compare(0, 4, "BAM\1"), 0);
    at = 4;
    const auto lText = take<uint32_t>(buf, at);
    at += lText;
    const auto nRef = take<int32_t>(buf, at);
    for (int32_t i = 0; i < nRef; ++i) {
        const auto lName = take<uint32_t>(buf, at);
        // The stored name ends in a NUL that lName counts, so the C string constructor stops at
        // the right place and the cursor then skips the NUL too.
        out.names.emplace_back(buf.c_str() + at);
        at += lName;
        take<uint32_t>(buf, at);
    }
    while (at < buf.size()) {
        const auto blockSize = take<int32_t>(buf, at);
        EXPECT_GE(blockSize, BAM_CORE_SIZE);
        EXPECT_LE(at + static_cast<size_t>(blockSize), buf.size());
        BamPtr b(bam1_init());
        // The core is the file's 32 bytes as they are.
        std::memcpy(&b->core, buf.data() + at, BAM_CORE_SIZE);
        b->data_len = blockSize - BAM_CORE_SIZE;
        b->m_data = b->data_len;
        b->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(b->data_len)));
        std::memcpy(b->data, buf.data() + at + BAM_CORE_SIZE, static_cast<size_t>(b->data_len));
        const bam1_core_t& c = b->core;
        // The file holds no aux length; it is what remains after the name, CIGAR, bases and
        // qualities. For r004 that is 34 - 5 - 12 - 6 - 11 = 0: a five-byte name with NUL, three
        // CIGAR words, and 11 bases in 6 packed and 11 quality bytes.
        b->l_aux = b->data_len - c.l_qname - 4 * c.n_cigar - (c.l_qseq + 1) / 2 - c.l_qseq;
        out.records.push_back(std::move(b));
        at += static_cast<size_t>(blockSize);
    }
    return out;
}

// The order matters: the printable records come first, so the dump test can stop after them by
// index alone.
std::vector<std::string> allSamLines()
{
    std::vector<std::string> v(std::begin(kPrintable), std::end(kPrintable));
    v.insert(v.end(), std::begin(kPackedOnly), std::end(kPackedOnly));
    return v;
}

// Each test gets its own run of samtools: in.sam is turned into in.bam, which is decoded into bam_
// and also dumped into view_. Both start with the long-name record, so the entry for
// allSamLines()[i] is at index i + 1.
class BamRecordSamtools : public testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once and the test body does not run. dir_ is then still
        // empty, which TearDown checks before it removes anything.
        if (!haveSamtools())
            GTEST_SKIP() << "samtools not installed";
        dir_ = scratchDir();
        std::ofstream sam(dir_ / "in.sam");
        // A name of 254 letters plus its NUL gives 255, the largest length that fits the one-byte
        // l_qname.
        sam << kHeader << (std::string(254, 'L') + "\t0\tchr1\t1\t1\t1M\t*\t0\t0\tA\tI\n");
        for (const std::string& l : allSamLines())
            sam << l << '\n';
        // Closing flushes the text to disk, which must happen before samtools opens the file.
        sam.close();
        run("samtools view -b -o " + testutil::quoted((dir_ / "in.bam").string()) + " " +
            testutil::quoted((dir_ / "in.sam").string()));
        bam_ = decodeBam(dir_ / "in.bam");
        run("samtools view " + testutil::quoted((dir_ / "in.bam").string()) + " > " +
            testutil::quoted((dir_ / "view.txt").string()));
        view_ = lines(slurp(dir_ / "view.txt"));
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    fs::path dir_;
    DecodedBam bam_;
    std::vector<std::string> view_;
};

TEST_F(BamRecordSamtools, BuiltRecordsEqualTheirs)
{
    const std::vector<std::string> sam = allSamLines();
    ASSERT_EQ(bam_.names, (std::vector<std::string>{"chr1", "chr2"}));
    ASSERT_EQ(bam_.records.size(), sam.size() + 1);
    std::vector<std::string> all = {std::string(254, 'L') + "\t0\tchr1\t1\t1\t1M\t*\t0\t0\tA\tI"};
    all.insert(all.end(), sam.begin(), sam.end());
    for (size_t i = 0; i < all.size(); ++i) {
        BamPtr ours = recordFromSam(all[i], bam_.names);
        const bam1_t* theirs = bam_.records[i].get();
        const std::string name = all[i].substr(0, 8);
        EXPECT_EQ(0, std::memcmp(&ours->core, &theirs->core, sizeof(bam1_core_t))) << name;
        EXPECT_EQ(ours->core.bin, theirs->core.bin) << name;
        EXPECT_EQ(ours->l_aux, theirs->l_aux) << name;
        // This must stop the test on a mismatch, as the memcmp below reads ours->data_len bytes
        // from both blocks.
        ASSERT_EQ(ours->data_len, theirs->data_len) << name;
        EXPECT_EQ(0, std::memcmp(ours->data, theirs->data, static_cast<size_t>(ours->data_len)))
            << name;
        EXPECT_EQ(bam1_compare_fields(ours.get(), theirs, 5), 0) << name;
    }
}

TEST_F(BamRecordSamtools, TextDumpMatchesSamtoolsView)
{
    ASSERT_EQ(view_.size(), bam_.records.size());
    std::vector<const char*> names;
    for (const std::string& n : bam_.names)
        names.push_back(n.c_str());
    std::vector<char> buf(4096);
    // The long-name record and the printable ones come first.
    const size_t printable = 1 + std::size(kPrintable);
    for (size_t i = 0; i < printable; ++i) {
        const int n = bam1_text(bam_.records[i].get(), buf.data(), buf.size(), 2, names.data(),
                                static_cast<int>(names.size()));
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), view_[i]);
    }
}

TEST_F(BamRecordSamtools, SamtoolsReadsOurRecords)
{
    // Header and records as a BAM stream; plain gzip, which samtools accepts.
    std::string bytes = "BAM\1";
    // Appends the four bytes in host order. BAM is little-endian, so the stream is right on a
    // little-endian host.
    auto put32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const std::string text = kHeader;
    put32(static_cast<uint32_t>(text.size()));
    bytes += text;
    put32(2);
    for (auto [name, len] : {std::pair<std::string, uint32_t>{"chr1", 100000}, {"chr2", 5000}}) {
        put32(static_cast<uint32_t>(name.size() + 1));
        bytes.append(name.c_str(), name.size() + 1);
        put32(len);
    }
    std::vector<std::string> sam = allSamLines();
    for (const std::string& line : sam) {
        BamPtr b = recordFromSam(line, {"chr1", "chr2"});
        // The block size does not count its own four bytes. For r004 it is 32 + 34 = 66.
        put32(static_cast<uint32_t>(BAM_CORE_SIZE + b->data_len));
        bytes.append(reinterpret_cast<const char*>(&b->core), BAM_CORE_SIZE);
        bytes.append(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->data_len));
    }
    const fs::path ours = dir_ / "ours.bam";
    gzFile f = gzopen(ours.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    // gzclose writes what zlib still holds, so the file is complete for samtools after this line
    // and not before.
    ASSERT_EQ(gzclose(f), Z_OK);

    run("samtools view " + testutil::quoted(ours.string()) + " > " +
        testutil::quoted((dir_ / "ours.txt").string()) + " 2>/dev/null");
    const std::vector<std::string> got = lines(slurp(dir_ / "ours.txt"));
    // samtools' own view of the same SAM, without the long-name record.
    EXPECT_EQ(got, std::vector<std::string>(view_.begin() + 1, view_.end()));
}

}  // namespace
