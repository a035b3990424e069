// Opening, reading and writing CRAM files made by samtools and by us:
// headers, container walks, truncation, the header container and options.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "readdata/IOHandle.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"
#include "readdata/bamfile_fixture.h"

namespace {

using cramfix::q;

// Closing through the smart pointer drops the result of cram_close_file, so a test that has to
// check this result keeps a raw cram_file* and closes it itself.
struct FileCloser {
    void operator()(cram_file* fd) const
    {
        if (fd)
            (void)cram_close_file(fd);
    }
};
using FilePtr = std::unique_ptr<cram_file, FileCloser>;

struct ContainerDeleter {
    void operator()(cram_container* c) const { cram_free_container(c); }
};
using ContainerPtr = std::unique_ptr<cram_container, ContainerDeleter>;

// One data set for the whole suite: made once, read by every test.
class CramFiles : public ::testing::Test {
protected:
    // Without samtools this returns with data still null, so SetUp has to run REQUIRE_SAMTOOLS
    // before it looks at data->ok.
    static void SetUpTestSuite()
    {
        if (!bamfix::haveSamtools())
            return;
        // Each contig gets 60 draws of one or two records and 6 unplaced reads follow, so the set
        // holds between 186 and 366 records. Both CRAM files come from the same BAM and differ in
        // format version.
        data = new cramfix::DataSet({{"chrA", 6000}, {"chrB", 5000}, {"chrC", 3000}}, 60, 11);
        v30 = data->cram("v30.cram", {"seqs_per_slice=50"});
        v21 = data->cram("v21.cram", {"version=2.1", "seqs_per_slice=50"});
    }
    static void TearDownTestSuite()
    {
        delete data;
        data = nullptr;
    }
    // The order matters: data is null when samtools is absent. DataSet::ok tells whether the BAM
    // was made, and an empty path is how DataSet::cram reports that its samtools run failed.
    void SetUp() override
    {
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(data->ok);
        ASSERT_FALSE(v30.empty());
        ASSERT_FALSE(v21.empty());
    }

    // Tests also write into data->dir (cut.cram, hdr.cram). Such names must differ from v30.cram
    // and v21.cram, which later tests still read.
    static cramfix::DataSet* data;
    static std::string v30, v21;
};
cramfix::DataSet* CramFiles::data = nullptr;
std::string CramFiles::v30, CramFiles::v21;

// Walks the container headers after the file header, skipping their bodies:
// the number of containers read.
int walkContainers(cram_file* fd)
{
    int n = 0;
    // The container is freed at the end of each round. A null result ends the walk both at a
    // proper end and on an error, so callers look at fd->eof and fd->err to tell which it was.
    while (ContainerPtr c{cram_read_container(fd)}) {
        ++n;
        // The sum is the position just past the container's last block, where the next container
        // header starts. A failed seek stops the walk, but the container already read stays in the
        // count.
        if (ioh_seek(fd->fp, c->file_offset + c->offset + c->length, SEEK_SET) < 0)
            break;
    }
    return n;
}

TEST_F(CramFiles, SamtoolsFilesOpenWithTheirHeaderAndWalkToTheEndOfFileContainer)
{
    // Versions are held as major * 256 + minor, so 3.0 is 0x300 and 2.1 is 0x201.
    for (const auto& [path, version] : {std::pair{v30, 0x300}, std::pair{v21, 0x201}}) {
        SCOPED_TRACE(path);
        FilePtr fd(cram_open(path.c_str(), "rb"));
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd->version, version);
        EXPECT_EQ(fd->use_rans, version == 0x300);
        // With --no-PG samtools does not add a @PG line for this very command, which would make
        // the two texts differ.
        EXPECT_EQ(std::string(sam_hdr_text(fd->header)),
                  bamfix::capture("samtools view -H --no-PG " + q(path)));
        ASSERT_EQ(fd->refs->size(), 3u);
        // Table order follows the @SQ lines, which samHeader writes in the order of the DataSet's
        // contigs, so index 1 is chrB.
        EXPECT_EQ((*fd->refs)[1].name, "chrB");
        EXPECT_EQ((*fd->refs)[1].length, 5000);
        EXPECT_EQ(fd->prefix, version == 0x300 ? "v30.cram" : "v21.cram");

        // Slices of 50 records: several containers, the end-of-file one included.
        int n = walkContainers(fd.get());
        EXPECT_GT(n, 6);
        EXPECT_EQ(fd->err, 0);
        EXPECT_EQ(fd->eof, 1);
        EXPECT_EQ(fd->empty_container, 1);
        EXPECT_EQ(fd->stat_containers, n + 1);  // the header's container counts too
    }
}

TEST_F(CramFiles, FirstSliceReadsWithItsBlocks)
{
    for (const std::string& path : {v30, v21}) {
        SCOPED_TRACE(path);
        FilePtr fd(cram_open(path.c_str(), "rb"));
        ASSERT_TRUE(fd);
        // cram_open has already consumed the header's container, so this read gives the first one
        // with records. From here the reads must follow the stream: container header, compression
        // header block, then slice.
        ContainerPtr c(cram_read_container(fd.get()));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->ref_seq_id, 0);
        // One landmark means one slice in the container, which is what lets the position check at
        // the end of this test hold after a single cram_read_slice.
        EXPECT_EQ(c->num_landmarks, 1);
        cram_block* ch = cram_read_block(fd.get());
        ASSERT_TRUE(ch);
        EXPECT_EQ(ch->content_type, COMPRESSION_HEADER);
        cram_free_block(ch);
        cram_slice* s = cram_read_slice(fd.get());
        ASSERT_TRUE(s);
        // The count comes from seqs_per_slice=50. chrA has at least 60 records and they sort
        // first, so this slice is full and lies on reference 0 alone.
        EXPECT_EQ(s->hdr->num_records, 50);
        EXPECT_EQ(s->hdr->ref_seq_id, 0);
        EXPECT_EQ(s->last_apos, s->hdr->ref_seq_start);
        ASSERT_GT(s->hdr->num_blocks, 1);
        EXPECT_EQ(s->block[0]->content_type, CORE);
        // Tag blocks of samtools files take ids made from the tag's letters.
        int hi = 0;
        // Block 0 is the core block, checked just above, so the search for the highest content id
        // starts at 1.
        for (int i = 1; i < s->hdr->num_blocks; ++i)
            hi = std::max(hi, s->block[i]->content_id);
        // The lookup table by content id is expected exactly when the highest id is below 1024.
        // With a larger id block_by_id stays null and the loop below makes no rounds.
        ASSERT_EQ(s->block_by_id != nullptr, hi < 1024);
        for (int i = 1; s->block_by_id && i < s->hdr->num_blocks; ++i)
            EXPECT_EQ(s->block_by_id[s->block[i]->content_id], s->block[i]);
        // Reading the slice must use up the container to its last byte; a block left over or read
        // twice would put the stream elsewhere.
        EXPECT_EQ(ioh_tell(fd->fp), c->file_offset + c->offset + c->length);
        // Passing false releases the slice with its header; true would keep the header alive, as
        // the CramSlice test in cram_io_test.cpp shows.
        cram_free_slice(s, false);
    }
}

TEST_F(CramFiles, TruncatedFilesAreToldFromCompleteOnes)
{
    const std::string bytes = slurp(v30);
    int n;
    // cram_eof_container returns the marker's bytes and stores their number through the pointer;
    // here just the number is wanted.
    cram_eof_container(0x300, &n);
    ASSERT_EQ(n, 38);
    // Our end-of-file container is samtools' own.
    int size;
    const unsigned char* eof = cram_eof_container(0x300, &size);
    EXPECT_EQ(bytes.substr(bytes.size() - 38), std::string(reinterpret_cast<const char*>(eof), 38));
    const std::string v21bytes = slurp(v21);
    eof = cram_eof_container(0x201, &size);
    ASSERT_EQ(size, 30);
    EXPECT_EQ(v21bytes.substr(v21bytes.size() - 30), std::string(reinterpret_cast<const char*>(eof), 30));

    // Without its end-of-file container the walk ends with eof 2.
    const std::string cut = data->dir.file("cut.cram");
    // The cut falls exactly between two containers, so what remains is well formed. That is why
    // err stays 0 and the missing marker shows as eof 2 instead of 1.
    spit(cut, bytes.substr(0, bytes.size() - 38));
    {
        FilePtr fd(cram_open(cut.c_str(), "rb"));
        ASSERT_TRUE(fd);
        walkContainers(fd.get());
        EXPECT_EQ(fd->eof, 2);
        EXPECT_EQ(fd->err, 0);
    }
    // CRAM 1.x, like 2.0, has no end-of-file container: its end is clean.
    const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n";
    // The explicit length 6 keeps the zero minor version byte, which would otherwise end the C
    // string after five characters. With the 20 id bytes this makes the 26-byte file definition.
    std::string v10 = std::string("CRAM\x01\x00", 6) + std::string(20, '\0');
    const uint32_t len = static_cast<uint32_t>(text.size());
    // In 1.x the header text follows its length as four bytes, lowest first. The text here has 45
    // characters, so the bytes are 2D 00 00 00.
    for (int i = 0; i < 4; ++i)
        v10 += static_cast<char>(len >> (8 * i) & 0xff);
    spit(cut, v10 + text);
    {
        FilePtr fd(cram_open(cut.c_str(), "rb"));
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd->version, 0x100);
        // The file stops right after the header text, so the first read already meets the end: no
        // containers, and eof 1 although no marker was seen.
        EXPECT_EQ(walkContainers(fd.get()), 0);
        EXPECT_EQ(fd->eof, 1);
        EXPECT_EQ(fd->err, 0);
    }
    // Cut inside a container header: damage, not an end.
    spit(cut, bytes.substr(0, bytes.size() - 38 + 6));
    {
        FilePtr fd(cram_open(cut.c_str(), "rb"));
        ASSERT_TRUE(fd);
        walkContainers(fd.get());
        // Six of the marker's 38 bytes are left, so the reader starts on a container header that
        // it cannot finish. This must set the error flag, unlike the cut between containers above.
        EXPECT_NE(fd->err & CRAM_ERR_IO, 0);
    }
    // Cut inside a slice: the slice does not read.
    {
        // The complete file is opened here just to learn where its first container ends.
        FilePtr fd(cram_open(v30.c_str(), "rb"));
        ContainerPtr c(cram_read_container(fd.get()));
        ASSERT_TRUE(c);
        // The cut is 10 bytes before the end of the first container, so its header still reads and
        // the damage shows up in cram_read_slice.
        spit(cut, bytes.substr(0, c->file_offset + c->offset + c->length - 10));
    }
    {
        FilePtr fd(cram_open(cut.c_str(), "rb"));
        ContainerPtr c(cram_read_container(fd.get()));
        ASSERT_TRUE(c);
        // The compression header block stands before the slice and has to be read past, though its
        // content is not needed.
        cram_free_block(cram_read_block(fd.get()));
        EXPECT_EQ(cram_read_slice(fd.get()), nullptr);
        EXPECT_NE(fd->err & CRAM_ERR_IO, 0);
    }
    // A file cut inside its header does not open.
    spit(cut, bytes.substr(0, 40));
    // The 40 bytes kept are the 26-byte file definition and 14 bytes of the header's container.
    EXPECT_EQ(cram_open(cut.c_str(), "rb"), nullptr);
    // Now the first four bytes are wrong as well, while the version and id that follow them are
    // the real ones.
    spit(cut, "BAM\1" + bytes.substr(4, 100));
    EXPECT_EQ(cram_open(cut.c_str(), "rb"), nullptr);
}

// Writes a file holding only a header: the path written.
std::string writeHeaderOnly(const std::string& path, const char* version, const std::string& text,
                            int noRef)
{
    // Both options are set before cram_write_SAM_hdr because its work depends on them: the version
    // decides how many blocks the header container gets, and noRef whether an @SQ line without M5
    // is an error. The pointer is raw so that the result of closing can be checked.
    cram_file* fd = cram_open(path.c_str(), "wb");
    EXPECT_TRUE(fd);
    if (!fd)
        return path;
    if (version) {
        EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, version), 0);
    }
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_NO_REF, noRef), 0);
    EXPECT_EQ(cram_set_header(fd, sam_hdr_parse_text(text.c_str(), text.size())), 0);
    EXPECT_EQ(cram_write_SAM_hdr(fd, fd->header), 0);
    // Closing is what appends the end-of-file container, so the file is complete only after this
    // call.
    EXPECT_EQ(cram_close_file(fd), 0);
    return path;
}

TEST_F(CramFiles, HeaderOnlyFilesWePassSamtoolsAndReadBack)
{
    // The @SQ line already carries an M5 digest, so the header can be written with noRef 0 and no
    // reference at hand. The comment line with tabs checks that free text comes back byte for
    // byte.
    const std::string text =
        "@HD\tVN:1.6\tSO:coordinate\n"
        "@SQ\tSN:chrA\tLN:6000\tM5:0123456789abcdef0123456789abcdef\n"
        "@RG\tID:grp1\tSM:s1\n@PG\tID:driver\tPN:driver\n@CO\tmade\twith tabs\n";
    // A null version leaves the writer's default in place, and its expected sizes are the same as
    // for 3.0.
    const struct {
        const char* version;
        int eofSize;
        int blocks;
    } cases[] = {{nullptr, 38, 2}, {"3.0", 38, 2}, {"2.1", 30, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "default");
        const std::string path = writeHeaderOnly(data->dir.file("hdr.cram"),
                                                 c.version, text, 0);
        // samtools quickcheck looks for a readable header and the end-of-file marker without
        // decoding records.
        EXPECT_EQ(shell("samtools quickcheck " + q(path)), 0);
        EXPECT_EQ(bamfix::capture("samtools view -H --no-PG " + q(path)), text);
        EXPECT_EQ(bamfix::capture("samtools view -c " + q(path)), "0\n");

        const std::string bytes = slurp(path);
        int n;
        // The null test must stay in front, since the default case has no version string to index.
        const unsigned char* eof = cram_eof_container(c.version && c.version[0] == '2' ? 0x201 : 0x300, &n);
        ASSERT_EQ(n, c.eofSize);
        EXPECT_EQ(bytes.substr(bytes.size() - n), std::string(reinterpret_cast<const char*>(eof), n));
        // The file definition is 4 bytes of magic, 2 of version and 20 of id, so offsets 20 to 25
        // are the last six bytes of the id.
        EXPECT_EQ(bytes.substr(20, 6), std::string(6, '\0'));  // file id: nothing of the path

        FilePtr fd(cram_open(path.c_str(), "rb"));
        ASSERT_TRUE(fd);
        EXPECT_EQ(std::string(sam_hdr_text(fd->header)), text);
        // The header container's length covers its blocks exactly.
        ASSERT_EQ(ioh_seek(fd->fp, 26, SEEK_SET), 0);
        // Position 26 is the first byte after the file definition. cram_open has read this
        // container once already; reading it again gives its sizes as a cram_container.
        ContainerPtr hc(cram_read_container(fd.get()));
        ASSERT_TRUE(hc);
        EXPECT_EQ(hc->num_blocks, c.blocks);
        EXPECT_EQ(hc->file_offset + hc->offset + hc->length,
                  static_cast<int64_t>(bytes.size()) - n);
        // Reading the container header leaves the stream in front of its blocks, so the walk needs
        // this seek or it would take block bytes for a container header.
        ASSERT_EQ(ioh_seek(fd->fp, hc->file_offset + hc->offset + hc->length, SEEK_SET), 0);
        EXPECT_EQ(walkContainers(fd.get()), 1);  // the end-of-file container is all that follows
        EXPECT_EQ(fd->eof, 1);
    }
}

TEST(CramFile, HeaderWithoutDigestsNeedsNoRefUntilDigestsAreMade)
{
    ScratchDir dir("cramhdr");
    const std::string text = "@SQ\tSN:c1\tLN:100\n";
    cram_file* fd = cram_open(dir.file("a.cram").c_str(), "wb");
    ASSERT_TRUE(fd);
    ASSERT_EQ(cram_set_header(fd, sam_hdr_parse_text(text.c_str(), text.size())), 0);
    // The @SQ line has no M5 and NO_REF was not set, so the digest would have to come from a
    // reference. The write is refused, yet closing the file afterwards still succeeds.
    EXPECT_EQ(cram_write_SAM_hdr(fd, fd->header), -1);
    EXPECT_NE(fd->err & CRAM_ERR_REFERENCE, 0);
    EXPECT_EQ(cram_close_file(fd), 0);

    // With noRef 1 the same text is accepted, and it reads back without an M5 field added.
    writeHeaderOnly(dir.file("b.cram"), nullptr, text, 1);
    FilePtr back(cram_open(dir.file("b.cram").c_str(), "rb"));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(sam_hdr_text(back->header)), text);
}

TEST(CramFile, EmptyWriteFileIsTheEndOfFileContainer)
{
    ScratchDir dir("cramempty");
    for (const char* version : {"3.0", "2.1"}) {
        const std::string path = dir.file(std::string("e") + version + ".cram");
        // Nothing but the version is set before closing, so the result has neither file definition
        // nor header: 38 bytes for 3.0 and 30 for 2.1.
        cram_file* fd = cram_open(path.c_str(), "w");
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd->mode, 'w');
        EXPECT_EQ(fd->level, 5);
        ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, version), 0);
        ASSERT_EQ(cram_close_file(fd), 0);
        int n;
        const unsigned char* eof = cram_eof_container(version[0] == '3' ? 0x300 : 0x201, &n);
        EXPECT_EQ(slurp(path), std::string(reinterpret_cast<const char*>(eof), n));
    }
    // A digit in the mode string sets the compression level; without one it is 5, as checked
    // above.
    cram_file* fd = cram_open(dir.file("l.cram").c_str(), "wb9");
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->level, 9);
    EXPECT_EQ(fd->prefix, "l.cram");
    EXPECT_EQ(cram_close_file(fd), 0);
}

TEST(CramFile, VersionAndOtherOptions)
{
    ScratchDir dir("cramopt");
    FilePtr fd(cram_open(dir.file("o.cram").c_str(), "wb"));
    ASSERT_TRUE(fd);
    // The cases share one file and must run in this order. The refused strings have to leave the
    // version as the last accepted case set it, so they expect 0x100 from "1.0". "3.1" parses but
    // is not supported, while "3" and "3.0x" do not parse as major.minor.
    const struct {
        const char* text;
        int result;
        int version;
        int rans;
        const char* message;
    } cases[] = {
        {"2.1", 0, 0x201, 0, ""},
        {"3.0", 0, 0x300, 1, ""},
        {"1.0", 0, 0x100, 0, ""},
        {"3.1", -1, 0x100, 0, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"4.0", -1, 0x100, 0, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"3", -1, 0x100, 0, "Malformed version string 3\n"},
        {"3.0x", -1, 0x100, 0, "Malformed version string 3.0x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_set_option(fd.get(), CRAM_OPT_VERSION, c.text), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(fd->version, c.version);
        EXPECT_EQ(fd->use_rans, c.rans);
    }
    // 1.x numbers its flag bits the other way.
    EXPECT_EQ(fd->bam_flag_swap[0x100], 0x1);
    // A version change has to rebuild the flag tables too: 0x100 maps to 0x1 under 1.0 and to
    // itself under 3.0.
    ASSERT_EQ(cram_set_option(fd.get(), CRAM_OPT_VERSION, "3.0"), 0);
    EXPECT_EQ(fd->bam_flag_swap[0x100], 0x100);

    EXPECT_EQ(cram_set_option(fd.get(), CRAM_OPT_PREFIX, "run7"), 0);
    EXPECT_EQ(fd->prefix, "run7");
    EXPECT_EQ(cram_set_option(fd.get(), CRAM_OPT_DECODE_MD, 0), 0);
    EXPECT_EQ(fd->decode_md, 0);
    EXPECT_EQ(cram_set_option(fd.get(), CRAM_OPT_COMPRESSION_LEVEL, 1), 0);
    EXPECT_EQ(fd->level, 1);
    // The type of the last argument depends on the option: a string for version and prefix, an int
    // for MD and level, and here the address of a cram_range.
    cram_range r{2, 100, 200};
    EXPECT_EQ(cram_set_option(fd.get(), CRAM_OPT_RANGE, &r), 0);
    EXPECT_EQ(fd->range.refid, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_set_option(fd.get(), 9, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown CRAM option code 9\n");
    EXPECT_EQ(cram_set_option(nullptr, CRAM_OPT_DECODE_MD, 1), -1);
}

TEST_F(CramFiles, ReaderStatisticsAtCloseAndCloneCounters)
{
    const struct {
        const char* value;
        bool printed;
    } cases[] = {{"1", true}, {"0", false}};
    // The variable's value counts, not merely its presence: "0" must print nothing.
    for (const auto& c : cases) {
        setenv("cram_dumpstat", c.value, 1);
        cram_file* fd = cram_open(v30.c_str(), "rb");
        ASSERT_TRUE(fd);
        walkContainers(fd);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_close_file(fd), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with start position 0 can match at the front only, so this asks whether the output
        // begins with the text.
        EXPECT_EQ(err.rfind("cram stat: total ", 0) == 0, c.printed) << err;
        if (c.printed) {
            EXPECT_NE(err.find("reads/skipped/dropped " + v30 + "\n"), std::string::npos) << err;
        }
    }
    // A clone adds its counters to the reader it was made from, silently.
    setenv("cram_dumpstat", "1", 1);
    // Starting from ones tells adding from overwriting: the container counter at index 3 must end
    // as 1 + 1 + n. The array has to outlive fd, because closing writes into it through
    // stat_parent.
    int64_t parent[6] = {1, 1, 1, 1, 1, 1};
    cram_file* fd = cram_open(v30.c_str(), "rb");
    ASSERT_TRUE(fd);
    fd->stat_parent = parent;
    int n = walkContainers(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_close_file(fd), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(parent[3], 1 + 1 + n);  // the header's and the walked ones
    // The environment belongs to the whole process, so leaving the variable set would make readers
    // closed by later tests print too.
    unsetenv("cram_dumpstat");
}

TEST_F(CramFiles, ClonesClosedOnOtherThreadsAllAddTheirCounters)
{
    constexpr int kClones = 4;
    setenv("cram_dumpstat", "1", 1);
    cram_file* fd = cram_open(v30.c_str(), "rb");
    ASSERT_TRUE(fd);
    std::vector<cram_file*> clones;
    // The clones are made here, before any thread starts; each thread then walks and closes just
    // its own clone.
    for (int i = 0; i < kClones; ++i) {
        clones.push_back(cram_api_clone(fd, v30.c_str()));
        ASSERT_TRUE(clones.back());
    }
    std::vector<std::thread> threads;
    for (cram_file* c : clones)
        threads.emplace_back([c] {
            walkContainers(c);
            EXPECT_EQ(cram_close_file(c), 0);
        });
    const int n = walkContainers(fd);
    // A clone adds its counters to fd when it closes, so the threads must be joined before fd
    // itself is closed and prints the sum.
    for (auto& t : threads)
        t.join();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_close_file(fd), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("cram_dumpstat");
    // Each file counts its header's container and the walked ones.
    EXPECT_EQ(err.rfind("cram stat: total " + std::to_string((kClones + 1) * (1 + n)) + "/", 0), 0u)
        << err;
}

TEST_F(CramFiles, ReferenceRequestsOutsideTheTableGetNothing)
{
    FilePtr fd(cram_open(v30.c_str(), "rb"));
    ASSERT_TRUE(fd);
    int dummy = 0;
    // The table has ids 0 to 2, so 3 and -1 must be turned away before the provider is used; dummy
    // is a plain int and could not serve as one.
    fd->refs->provider = &dummy;  // never reached
    EXPECT_EQ(cram_ref_get(fd.get(), nullptr, 3, 1, 10, 0), nullptr);
    EXPECT_EQ(cram_ref_get(fd.get(), nullptr, -1, 1, 10, 0), nullptr);
    // Without a provider even a valid id gives null.
    fd->refs->provider = nullptr;
    EXPECT_EQ(cram_ref_get(fd.get(), nullptr, 0, 1, 10, 0), nullptr);
}

}  // namespace
