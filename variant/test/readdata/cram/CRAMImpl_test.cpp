// The CRAM alignment-file handle over samtools-made CRAM files: region
// fetches and the unmapped tail against samtools, reading copies, virtual
// offsets, read options and the refusals of the handle.

#include "readdata/cram/CRAMImpl.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/cram/crai_fixture.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/cram/cram_io.h"

namespace {

using cramfix::q;

// Start offsets of the containers in index order. Neighbouring entries with one offset are merged,
// because a container can have several index lines: entries at 500, 500 and 900 give 500 and 900.
std::vector<int64_t> containerOffsets(const std::string& crai)
{
    std::vector<int64_t> out;
    for (const CramIndexEntry& e : craifix::entries(crai))
        if (out.empty() || out.back() != e.containerOffset)
            out.push_back(e.containerOffset);
    return out;
}

// A record as samtools prints it: missing qualities (0xFF) are "*" there.
std::string samLine(const bam1_t* b, const bam_hdr_t* h)
{
    std::string s = bamfix::dump(b, h);
    size_t at = 0;
    // Ten tabs are passed, which leaves the position at the tab before QUAL, the eleventh column.
    // A line with fewer columns is returned unchanged.
    for (int i = 0; i < 10 && at != std::string::npos; ++i)
        at = s.find('\t', at + 1);
    if (at == std::string::npos)
        return s;
    const size_t end = s.find('\t', at + 1);
    const std::string qual = s.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    // A missing quality of 0xFF plus the offset 33 wraps to 32 in one byte, which is a space. A
    // QUAL column of nothing but spaces therefore stands for missing qualities.
    if (!qual.empty() && qual.find_first_not_of(' ') == std::string::npos)
        s.replace(at + 1, qual.size(), "*");
    return s;
}

// Equal record lists, told by count and first difference rather than whole.
#define EXPECT_RECORDS(got, want)                                                         \
    do {                                                                                 \
        const std::vector<std::string>& g_ = (got);                                     \
        const std::vector<std::string>& w_ = (want);                                    \
        EXPECT_EQ(g_.size(), w_.size());                                                \
        for (size_t i_ = 0; i_ < std::min(g_.size(), w_.size()); ++i_)                  \
            if (g_[i_] != w_[i_]) {                                                     \
                ADD_FAILURE() << "record " << i_ << ":\n" << g_[i_] << "\n" << w_[i_]; \
                break;                                                                  \
            }                                                                           \
    } while (0)

// Fixture for tests that share one generated data set. The reference, the BAM and the two CRAM
// files are made once for the suite, while the reference handle is opened and released around each
// test. The BAM handles borrow that reference handle as a raw pointer, so they have to be gone
// before TearDown; as locals of the test bodies they are.
class CramHandle : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // data stays null without samtools. SetUp therefore asks for samtools before it looks at
        // data.
        if (!bamfix::haveSamtools())
            return;
        data = new cramfix::DataSet({{"chr1", 30000}, {"chr2", 20000}, {"chr3", 800}}, 250, 77);
        // Small slices: many containers to seek between.
        cram = data->cram("in.cram", {"seqs_per_slice=100"});
        // The BAM index must exist before the next command, which fetches regions from that BAM.
        shell("samtools index " + q(cram) + " && samtools index " + q(data->bam));
        mappedOnly = data->dir.file("mapped.cram");
        // Naming the three contigs as regions leaves out the unplaced reads, so this file has no
        // unmapped tail.
        shell("samtools view -C -T " + q(data->ref) + " -o " + q(mappedOnly) + " " + q(data->bam) +
              " chr1 chr2 chr3 && samtools index " + q(mappedOnly));
    }
    static void TearDownTestSuite()
    {
        delete data;
        data = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(data && data->ok && !cram.empty());
        fa = FAHandle::open(data->ref.c_str());
    }
    void TearDown() override
    {
        if (fa)
            fa->release();
    }
    std::unique_ptr<BAMHandle> open(const std::string& path)
    {
        // The handle is returned with its header already read, which samLine needs for the contig
        // names. A failure here is recorded but does not end the calling test.
        std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), fa.get(), true));
        EXPECT_EQ(h->format(), "CRAM");
        EXPECT_EQ(h->readHeader(), 0) << h->errorMessage();
        return h;
    }
    std::vector<std::string> samtools(const std::string& path, const std::string& region)
    {
        // The region is in single quotes so that the shell does not expand \"*\", the name for the
        // unplaced reads, into file names.
        return bamfix::lines(bamfix::capture("samtools view -T " + q(data->ref) + " " + q(path) + " '" +
                                             region + "'"));
    }
    // The records a cursor delivers for one fetch.
    static std::vector<std::string> fetch(BAMHandle& h, BAMHandle::FetchState& st, int tid, int beg,
                                          int end, int minStart)
    {
        std::vector<std::string> out;
        // fetch already places the cursor on the first record, and a null cur means the window is
        // done. The record is turned into text before next moves the cursor away from it.
        st.fetch(tid, beg, end, minStart);
        while (st.cur) {
            out.push_back(samLine(st.cur, h.header()));
            st.next();
        }
        return out;
    }

    static cramfix::DataSet* data;
    static std::string cram, mappedOnly;
    std::unique_ptr<FAHandle> fa;
};
cramfix::DataSet* CramHandle::data = nullptr;
std::string CramHandle::cram, CramHandle::mappedOnly;

TEST_F(CramHandle, RegionsReadAsSamtoolsReadsThem)
{
    auto h = open(cram);
    struct Case {
        int tid, beg, end;
        const char* region;
    };
    // The numbers are zero-based and half-open, the region strings one-based and inclusive: 14999
    // to 15100 is chr1:15000-15100. The cases also go back from chr3 to chr1, so one cursor has to
    // seek backwards as well as forwards.
    const Case cases[] = {
        {0, 0, 2000, "chr1:1-2000"},          {0, 14999, 15100, "chr1:15000-15100"},
        {1, 0, 20000, "chr2"},                {2, 99, 200, "chr3:100-200"},
        {0, 29990, 30000, "chr1:29991-30000"}, {1, 5000, 5001, "chr2:5001-5001"},
    };
    auto st = h->newFetchState();
    // The copy gets a cursor of its own, and the fetches of the two handles alternate. A reading
    // position shared between them would show up as wrong records.
    std::unique_ptr<BAMHandle> copy(h->reopen());
    ASSERT_TRUE(copy);
    auto copySt = copy->newFetchState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        const std::vector<std::string> want = samtools(cram, c.region);
        EXPECT_RECORDS(fetch(*h, *st, c.tid, c.beg, c.end, 0), want);
        // A reading copy has no header of its own: dumped with the source's.
        std::vector<std::string> got;
        copySt->fetch(c.tid, c.beg, c.end, 0);
        for (; copySt->cur; copySt->next())
            got.push_back(samLine(copySt->cur, h->header()));
        EXPECT_RECORDS(got, want);
    }
}

TEST_F(CramHandle, ConsecutiveWindowsDeliverEveryRecordOnce)
{
    auto h = open(cram);
    auto st = h->newFetchState();
    for (int tid = 0; tid < 3; ++tid) {
        static const char* const names[] = {"chr1", "chr2", "chr3"};
        static const int lengths[] = {30000, 20000, 800};
        std::vector<std::string> got;
        // The window start is also passed as the least start position, so a record reaching over a
        // border is delivered only by the window it starts in. One that starts at 650 and ends at
        // 720 belongs to window 0-700 and is left out of 700-1400. The last window may run past
        // the end of the contig.
        for (int b = 0; b < lengths[tid]; b += 700)
            for (const std::string& r : fetch(*h, *st, tid, b, b + 700, b))
                got.push_back(r);
        SCOPED_TRACE(names[tid]);
        EXPECT_RECORDS(got, samtools(cram, names[tid]));
    }
    // Then the unmapped tail, in file order.
    EXPECT_RECORDS(fetch(*h, *st, -1, 0, 0, 0), samtools(cram, "*"));
    EXPECT_FALSE(samtools(cram, "*").empty());
}

TEST_F(CramHandle, MultiReferenceSlicesReadPerContig)
{
    // Many small references: samtools puts them into shared slices, which
    // its .crai lists once per reference run.
    std::vector<std::pair<std::string, int>> spec;
    for (int i = 0; i < 12; ++i)
        spec.push_back({"frag" + std::to_string(i), 1200});
    cramfix::DataSet small(spec, 12, 5);
    ASSERT_TRUE(small.ok);
    const std::string path = small.cram("multi.cram");
    ASSERT_EQ(shell("samtools index " + q(path)), 0);
    const std::vector<int64_t> containers = containerOffsets(path + ".crai");
    const std::vector<std::string> lines = bamfix::lines(bamfix::capture("zcat " + q(path + ".crai")));
    // Fewer containers than index lines means that at least one container is listed several times.
    // Without that the test would not cover shared slices at all.
    ASSERT_LT(containers.size(), lines.size());

    std::unique_ptr<FAHandle> ref = FAHandle::open(small.ref.c_str());
    std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), ref.get(), true));
    ASSERT_EQ(h->readHeader(), 0);
    // samtools' records by contig, in file order ("*" last).
    std::map<std::string, std::vector<std::string>> want;
    for (const std::string& line :
         bamfix::lines(bamfix::capture("samtools view -T " + q(small.ref) + " " + q(path)))) {
        // a is the start of the third column, the contig name: one past the second tab. Lines keep
        // their file order within each contig.
        const size_t a = line.find('\t', line.find('\t') + 1) + 1;
        want[line.substr(a, line.find('\t', a) - a)].push_back(line);
    }
    auto st = h->newFetchState();
    for (int tid = 0; tid < 12; ++tid) {
        SCOPED_TRACE(spec[tid].first);
        std::vector<std::string> got;
        // The least start equals the window start, so reads over a border at 400 or 800 are not
        // counted twice. Each contig must yield only its own reads, although neighbours share its
        // slice.
        for (int b = 0; b < 1200; b += 400)
            for (const std::string& r : fetch(*h, *st, tid, b, b + 400, b))
                got.push_back(r);
        EXPECT_RECORDS(got, want[spec[tid].first]);
    }
    EXPECT_RECORDS(fetch(*h, *st, -1, 0, 0, 0), want["*"]);
    EXPECT_FALSE(want["*"].empty());
    // The handle holds a raw pointer to the reference, so it goes first.
    h.reset();
    ref->release();
}

TEST_F(CramHandle, UnmappedTailWithoutUnmappedRecordsIsEmpty)
{
    auto h = open(mappedOnly);
    ASSERT_TRUE(samtools(mappedOnly, "*").empty());
    // Seeking to an absent tail succeeds. Reading then gives 0, the end of the data, and gives it
    // again on the next call, with no error code set.
    EXPECT_EQ(h->seekNoCoor(), 0);
    bam1_t* r = nullptr;
    EXPECT_EQ(h->readRecord(r), 0);
    EXPECT_EQ(h->readRecord(r), 0);
    EXPECT_EQ(h->errorCode(), 0u);
    // A seek ends it.
    const std::vector<int64_t> containers = containerOffsets(mappedOnly + ".crai");
    ASSERT_FALSE(containers.empty());
    // A virtual offset carries the container's file offset above its low 16 bits. The seek has to
    // clear the end state left by the empty tail, or the read below would still return 0.
    ASSERT_EQ(h->seek(containers[0] << 16), 0);
    EXPECT_GT(h->readRecord(r), 0);
    bam1_destroy(r);
}

TEST_F(CramHandle, UnplacedOnlyFileReadsThroughABai)
{
    // A .bai without mapped slices points at the first container.
    const std::string path = data->dir.file("unplaced.cram");
    ASSERT_EQ(shell("samtools view -C -T " + q(data->ref) + " -o " + q(path) + " " + q(data->bam) +
                    " '*' && samtools index " + q(path)),
              0);
    // The .bai is made from the .crai, which is then removed, so the .bai is the only index left
    // beside the file.
    craifix::rewrite(path, 3, path + ".crai", path + ".bai");
    ASSERT_EQ(std::remove((path + ".crai").c_str()), 0);
    auto h = open(path);
    auto st = h->newFetchState();
    // The expected reads come from the full CRAM, which was made from the same BAM and so has the
    // same unplaced reads.
    const std::vector<std::string> want = samtools(cram, "*");
    ASSERT_FALSE(want.empty());
    EXPECT_RECORDS(fetch(*h, *st, -1, 0, 0, 0), want);
}

// A .crai that names references the header does not list (a header
// replaced without re-indexing) would leave their slices unread: the walk
// asks only for the header's contigs.
TEST_F(CramHandle, IndexNamingReferencesTheHeaderLacksIsRefused)
{
    const struct {
        const char* name;
        const char* keep;  // the @SQ lines kept
        int listed;
    } cases[] = {
        {"no @SQ", "^@SQ", 0},
        {"first contig only", "^@SQ.*SN:chr[23]\\b", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = data->dir.file("reheadered.cram");
        // The pattern goes to grep -v, so it names the lines that are dropped. The first case
        // drops all @SQ lines and leaves 0 contigs; the second drops chr2 and chr3 and leaves 1.
        // The old index is copied next to the new file and still mentions id 2, which is chr3.
        ASSERT_EQ(shell("samtools view -H " + q(cram) + " | grep -v '" + c.keep + "' > " +
                        q(data->dir.file("hdr.sam")) + " && samtools reheader " + q(data->dir.file("hdr.sam")) +
                        " " + q(cram) + " > " + q(path) + " && cp " + q(cram + ".crai") + " " + q(path + ".crai")),
                  0);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(path.c_str(), fa.get(), true));
        // The refusal has to come from reading the header, before any record is asked for. FAIL is
        // reached only if nothing is thrown.
        try {
            (void)h->readHeader();
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: The index " + path + ".crai of " + path +
                                                 " names reference id 2, but the header lists " +
                                                 std::to_string(c.listed) +
                                                 " references; the index is stale or the header was replaced\n");
        }
    }
}

TEST_F(CramHandle, TellNamesTheSliceOfTheNextRecord)
{
    auto h = open(cram);
    const std::vector<int64_t> containers = containerOffsets(cram + ".crai");
    ASSERT_GE(containers.size(), 3u);
    ASSERT_EQ(h->seek(containers[1] << 16), 0);
    EXPECT_EQ(h->tell(), containers[1] << 16);
    bam1_t* r = nullptr;
    int n = 0;
    // The position names the slice of the record to be read next, so it stays the same until the
    // slice's last record has been taken. With 100 records per slice the loop runs 100 times.
    while (h->tell() == containers[1] << 16) {
        ASSERT_GT(h->readRecord(r), 0);
        ++n;
    }
    // The last record of the slice moves it on already.
    EXPECT_EQ(h->tell(), (containers[1] << 16) + 1);
    EXPECT_EQ(n, 100);
    // Seeking there reads on.
    ASSERT_EQ(h->seek((containers[1] << 16) + 1), 0);
    ASSERT_GT(h->readRecord(r), 0);
    // The offset one past the container's only slice leads on to the next container, and once a
    // record has been read the position is given by that container's own offset.
    EXPECT_EQ(h->tell(), containers[2] << 16);
    bam1_destroy(r);
}

TEST_F(CramHandle, ReadOptions)
{
    struct Case {
        BAMHandle::Options options;
        const char* error;  // null: accepted
        int decodeMd;
        int verbose;
    };
    // Options that concern BAM output or memory are accepted without effect on the two fields
    // checked here. Unknown keys are reported together and in sorted order: zz and aa come out as
    // \"aa, zz\". In that last case verbose=1 is a known key, yet verbose stays 0, because one
    // unknown key rejects the whole set.
    const Case cases[] = {
        {{{"decode_md", ""}}, nullptr, 1, 0},
        {{{"decode_md", "0"}, {"bam_compression", "6"}, {"async_pool_mem", "9"}}, nullptr, 0, 0},
        {{{"verbose", "2"}, {"ignore_md5", "1"}, {"ignore_crc32", "1"}}, nullptr, 1, 2},
        {{{"compressor", "gzip"}}, "Error: cram_read_options: Unknown option keys: compressor\n", 1, 0},
        {{{"zz", "1"}, {"aa", "2"}, {"verbose", "1"}}, "Error: cram_read_options: Unknown option keys: aa, zz\n",
         1, 0},
    };
    for (const Case& c : cases) {
        // Each case needs a new handle, since accepted options stay set on the one they were given
        // to.
        auto h = open(cram);
        // The downcast relies on the file being a CRAM, which open checks through the format name.
        auto* impl = static_cast<CRAMImpl*>(h.get());
        testing::internal::CaptureStderr();
        std::string error;
        try {
            EXPECT_TRUE(h->setOptions(c.options));
        } catch (const InvalidArgument& e) {
            error = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error ? c.error : "");
        // Refused options come after the help text and set nothing.
        EXPECT_EQ(err, c.error ? "supported cram read options as key/value pairs, separated by \",\":\n"
                                 "  decode_md:   1/0 (default: 1)\n"
                               : "");
        EXPECT_EQ(impl->codecFile()->decode_md, c.decodeMd) << error;
        EXPECT_EQ(impl->codecFile()->verbose, c.verbose) << error;
    }
}

// Sets the alignment span of the first container of records to 0, as
// htsjdk writes some, with the header's CRC made good for CRAM 3.x.
void zeroFirstContainerSpan(const std::string& path)
{
    cram_file* fd = cram_open(path.c_str(), "rb");
    ASSERT_TRUE(fd);
    cram_container* c = nullptr;
    // Containers without records, such as the one holding the file header, are passed over. Only
    // the container header has been read at this point, so the next one is reached by an explicit
    // seek past the header and the body.
    while ((c = cram_read_container(fd)) && c->num_records == 0) {
        const int64_t next = c->file_offset + c->offset + c->length;
        cram_free_container(c);
        ASSERT_EQ(ioh_seek(fd->fp, next, SEEK_SET), 0);
    }
    ASSERT_TRUE(c);
    char buf[5];
    // Finds the span field by adding up what precedes it: four bytes of length, then the reference
    // id and the start in ITF8, whose sizes depend on their values. For id 0 and start 100 both
    // take one byte, so the span is at header offset 6. Five bytes of buffer hold the longest ITF8
    // number.
    const int64_t at = c->file_offset + 4 + itf8_put(buf, c->ref_seq_id) + itf8_put(buf, c->ref_seq_start);
    // The values are copied because the container is freed before the file is edited.
    const int64_t header = c->file_offset, headerSize = c->offset, span = c->ref_seq_span;
    const int major = fd->version >> 8;
    cram_free_container(c);
    (void)cram_close_file(fd);
    std::string bytes = slurp(path);
    // ITF8 stores values below 128 in one byte. Zero takes one byte too, so nothing after the
    // field moves and the recorded lengths stay right.
    ASSERT_TRUE(span > 0 && span < 128);  // one byte: the header keeps its size
    ASSERT_EQ(static_cast<unsigned char>(bytes[at]), span);
    bytes[at] = 0;
    if (major >= 3) {
        // From CRAM 3 on, the container header ends in a CRC32 of the bytes before it, stored low
        // byte first. It is computed after the span has been changed; earlier versions have no
        // such field.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + header),
                                static_cast<uInt>(headerSize - 4));
        for (int k = 0; k < 4; ++k)
            bytes[header + headerSize - 4 + k] = static_cast<char>(crc >> (8 * k));
    }
    spit(path, bytes);
}

TEST(CramHandleAlone, AContainerOfSpanZeroIsReadForEveryRegion)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("cramspan");
    cramfix::Contig c{"c", ""};
    for (int i = 0; i < 1000; ++i)
        c.bases += "ACGT"[(i * 7 + i / 3) % 4];
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, {c});
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:1000\n@RG\tID:g\tSM:s\n";
    // Five reads of 20 bases at 100, 120, 140, 160 and 180 cover 100 to 199. That is a span of
    // 100, small enough for the one-byte edit in zeroFirstContainerSpan.
    for (int k = 0; k < 5; ++k) {
        const int pos = 100 + 20 * k;
        sam += "r" + std::to_string(k) + "\t0\tc\t" + std::to_string(pos) + "\t60\t20M\t*\t0\t0\t" +
               c.bases.substr(pos - 1, 20) + "\t" + std::string(20, 'I') + "\tRG:Z:g\n";
    }
    const std::string bam = bamfix::makeBam(dir, "span", sam, false);
    std::unique_ptr<FAHandle> fa = FAHandle::open(ref.c_str());
    // The two versions take both ways through the edit: 3.0 with a header CRC to renew, 2.1
    // without.
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        const std::string good = dir.file("good.cram"), zero = dir.file("zero.cram");
        ASSERT_EQ(shell("samtools view -C -T " + q(ref) + " --output-fmt-option version=" + version + " -o " +
                        q(good) + " " + q(bam) + " && cp " + q(good) + " " + q(zero)),
                  0);
        zeroFirstContainerSpan(zero);
        // Indexing comes after the edit, so the index of the changed file is built from the zero
        // span too.
        ASSERT_EQ(shell("samtools index " + q(good) + " && samtools index " + q(zero)), 0);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(zero.c_str(), fa.get(), true));
        ASSERT_EQ(h->readHeader(), 0) << h->errorMessage();
        auto st = h->newFetchState();
        const struct {
            int beg, end;
            const char* region;
        } cases[] = {{149, 200, "c:150-200"}, {189, 300, "c:190-300"}, {0, 1000, "c"}, {100, 200, "c:101-200"}};
        for (const auto& r : cases) {
            SCOPED_TRACE(r.region);
            std::vector<std::string> got;
            st->fetch(0, r.beg, r.end, 0);
            for (; st->cur; st->next())
                got.push_back(samLine(st->cur, h->header()));
            // The expected reads come from the unchanged file. The region c:190-300, for one,
            // touches only the read at 180, which a reader trusting the span of 0 would miss.
            const auto want =
                bamfix::lines(bamfix::capture("samtools view -T " + q(ref) + " " + q(good) + " " + r.region));
            EXPECT_FALSE(want.empty());
            EXPECT_RECORDS(got, want);
        }
    }
    fa->release();
}

// Reads with no reference-consuming operation start at their position and
// end one before it in CRAM terms; a window starting at that position must
// still deliver them, whether they share a slice with other reads or not.
TEST(CramHandleAlone, ReadsWithoutReferenceBasesReachWindowsStartingAtThem)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("cramzero");
    cramfix::Contig c{"c", ""};
    for (int i = 0; i < 2000; ++i)
        c.bases += "ACGT"[(i * 7 + i / 3) % 4];
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, {c});
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:2000\n@RG\tID:g\tSM:s\n";
    // The three reads in the middle use up 20 read bases but no reference bases. Their one-based
    // position 1001 is 1000 in zero-based terms, which is where a window starts in each case
    // below.
    const struct {
        const char* name;
        int pos;
        const char* cigar;
    } reads[] = {{"before", 900, "20M"}, {"ins", 1001, "20I"}, {"clipins", 1001, "5S15I"},
                 {"clip", 1001, "20S"},  {"after", 1100, "20M"}};
    for (const auto& r : reads)
        sam += std::string(r.name) + "\t0\tc\t" + std::to_string(r.pos) + "\t60\t" + r.cigar + "\t*\t0\t0\t" +
               c.bases.substr(r.pos - 1, 20) + "\t" + std::string(20, 'I') + "\tRG:Z:g\n";
    const std::string bam = bamfix::makeBam(dir, "zero", sam, false);
    std::unique_ptr<FAHandle> fa = FAHandle::open(ref.c_str());
    const struct {
        const char* what;
        const char* slicing;        // samtools CRAM option
        std::vector<int> windows;   // consecutive window starts, then the end
        // With two reads per slice the first slice holds \"before\" and \"ins\", so it ends in a
        // read without reference bases. Cases whose first window starts at 1000 owe everything but
        // \"before\", hence index 1.
        size_t firstWanted;         // index in `all` of the first record owed
    } cases[] = {
        {"one slice, windows meeting at the reads", "seqs_per_slice=10000", {0, 1000, 2000}, 0},
        {"one slice, first window at the reads", "seqs_per_slice=10000", {1000, 2000}, 1},
        {"a slice per read, windows meeting at the reads", "seqs_per_slice=1", {0, 1000, 2000}, 0},
        {"a slice per read, first window at the reads", "seqs_per_slice=1", {1000, 2000}, 1},
        {"a slice ending in one of them", "seqs_per_slice=2", {0, 1000, 2000}, 0},
        {"a slice ending in one of them, first window at the reads", "seqs_per_slice=2", {1000, 2000}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string cram = dir.file("zero.cram");
        // The wildcard also removes the index of the previous case, which would not fit the new
        // slices.
        ASSERT_EQ(shell("rm -f " + q(cram) + "* && samtools view -C -T " + q(ref) + " --output-fmt-option " +
                        k.slicing + " -o " + q(cram) + " " + q(bam) + " && samtools index " + q(cram)),
                  0);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(cram.c_str(), fa.get(), true));
        ASSERT_EQ(h->readHeader(), 0) << h->errorMessage();
        const std::vector<std::string> all =
            bamfix::lines(bamfix::capture("samtools view -T " + q(ref) + " " + q(cram)));
        // The count must be right before firstWanted is used to step into the list.
        ASSERT_EQ(all.size(), 5u);
        auto st = h->newFetchState();
        std::vector<std::string> got;
        // Neighbouring entries form a window, so {0, 1000, 2000} gives 0-1000 and 1000-2000. The
        // least start is the window start; together the windows must deliver each read exactly
        // once.
        for (size_t w = 0; w + 1 < k.windows.size(); ++w) {
            st->fetch(0, k.windows[w], k.windows[w + 1], k.windows[w]);
            for (; st->cur; st->next())
                got.push_back(samLine(st->cur, h->header()));
        }
        EXPECT_RECORDS(got, std::vector<std::string>(all.begin() + k.firstWanted, all.end()));
    }
    fa->release();
}

TEST(CramHandleAlone, Refusals)
{
    ScratchDir dir("cramhandle");
    CRAMImpl out(dir.file("out.cram").c_str());

    // A record named by a single NUL is refused before anything else.
    bam1_t* r = bam1_init();
    // The name length includes the closing NUL, so 1 means an empty name. The handle was not
    // opened, which shows that the name is checked before the output is used.
    r->core.l_qname = 1;
    EXPECT_EQ(out.writeRecord(r), -1);
    EXPECT_EQ(out.errorCode(), 64u);
    EXPECT_STREQ(out.errorMessage(), "output empty query name");
    bam1_destroy(r);

    try {
        CRAMImpl missing(dir.file("missing.cram").c_str());
        missing.open("r");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to open cram file " + dir.file("missing.cram") +
                                             ": No such file or directory\n");
    }

    // Versions this system does not read are named, not taken for damage.
    for (const char* version : {"\x03\x01", "\x04\x00", "\x02\x02", "\x00\x09"}) {
        const std::string path = dir.file("v.cram");
        const std::string name = std::to_string(version[0]) + "." + std::to_string(version[1]);
        SCOPED_TRACE(name);
        // The version is given with its length because some of the byte pairs contain a NUL, which
        // would cut the string short. The file starts like a real one: the magic, two version
        // bytes and a 20-byte file id. The rest is filler that must not be reached as data.
        spit(path, std::string("CRAM") + std::string(version, 2) + std::string(20, '\0') + std::string(100, 'x'));
        CRAMImpl in(path.c_str());
        // The supported versions are named on stderr, while the exception carries only the
        // system's text for ENOTSUP, so both are checked.
        testing::internal::CaptureStderr();
        try {
            in.open("r");
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Failed to open cram file " + path + ": " + std::strerror(ENOTSUP) + "\n");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  path + " is CRAM version " + name + ", which is not supported: CRAM 1.0, 2.0, 2.1 and 3.0 are read\n");
    }
}

// One record out of place ends a window and stops the reading there: the
// records after it on the contig must not vanish from a run that succeeds,
// whether the record after it shares its slice or starts the next one
// (samtools gives a record of another contig a container of its own).
TEST(CramHandleAlone, RecordOutOfPlaceThatEndsAWindowStopsTheRun)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("cramorder");
    cramfix::Contig c1{"c1", ""}, c2{"c2", ""};
    for (int i = 0; i < 20000; ++i)
        c1.bases += "ACGT"[(i * 7 + i / 3) % 4];
    // c2 repeats the start of c1, so a read at the same position has the same bases on either
    // contig and the helper below can cut both from c1.
    c2.bases = c1.bases.substr(0, 5000);
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, {c1, c2});
    auto line = [&](const std::string& name, int flag, const std::string& contig, int pos) {
        // An unplaced read has position 0, for which pos - 1 would lie outside the string, so it
        // gets fixed bases instead.
        const std::string seq = contig == "*" ? std::string(50, 'A') : c1.bases.substr(pos - 1, 50);
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t" +
               (contig == "*" ? "0\t*" : "60\t50M") + "\t*\t0\t0\t" + seq + "\t" + std::string(50, 'I') + "\n";
    };
    const struct {
        const char* what;
        int flag;
        const char* contig;
        int pos;
        int at;  // its index among the 900 records of c1; 499 ends a slice of 100
    } cases[] = {
        {"unplaced, mid-slice", 4, "*", 0, 450},        {"unplaced, ending a slice", 4, "*", 0, 499},
        {"far ahead, mid-slice", 0, "c1", 19901, 450},  {"far ahead, ending a slice", 0, "c1", 19901, 499},
        {"next contig, mid-slice", 0, "c2", 1001, 450}, {"next contig, ending a slice", 0, "c2", 1001, 499},
    };
    std::unique_ptr<FAHandle> fa = FAHandle::open(ref.c_str());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@SQ\tSN:c2\tLN:5000\n";
        std::vector<std::string> want;  // the records of c1 the windows cover
        for (int i = 0; i < 900; ++i) {
            const std::string name = "r" + std::to_string(i);
            const bool stray = i == k.at;
            // Regular reads start every 20 bases, from 1001 up to 1001 + 20 * 899 = 18981. All of
            // them begin inside the windows below, which end at 19000; the stray at 19901 does not
            // and is therefore not expected.
            sam += stray ? line(name, k.flag, k.contig, k.pos) : line(name, 0, "c1", 1001 + 20 * i);
            if (!stray)
                want.push_back(name);
        }
        const std::string samPath = dir.file("order.sam"), cram = dir.file("order.cram");
        spit(samPath, sam);
        ASSERT_EQ(shell("rm -f " + q(cram) + "* && samtools view -C -T " + q(ref) +
                        " --output-fmt-option seqs_per_slice=100 -o " + q(cram) + " " + q(samPath) +
                        " && samtools index " + q(cram)),
                  0);
        std::unique_ptr<BAMHandle> h(BAMHandle::create(cram.c_str(), fa.get(), true));
        ASSERT_EQ(h->readHeader(), 0) << h->errorMessage();
        auto st = h->newFetchState();
        std::vector<std::string> got;
        // Two outcomes pass: every regular read of c1 is delivered, or the run stops with an error
        // about the sort order. A run that ends normally with reads lacking fails.
        try {
            // Windows that stop short of the one far ahead, as an interval would.
            for (int b = 0; b < 19000; b += 1000) {
                st->fetch(0, b, b + 1000, b);
                for (; st->cur; st->next())
                    got.push_back(bam1_qname(st->cur));
            }
            // Both lists are sorted because the names are compared as sets of reads, not by the
            // order of delivery: as text, r10 comes before r2.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << "no error, and records of c1 lost";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("not sorted by coordinate"), std::string::npos) << e.what();
        }
    }
    fa->release();
}

}  // namespace
