// Records decoded from samtools-made CRAM files against samtools' view of the
// source BAM and samtools' reading: every field, MD/NM against calmd and
// samtools, references embedded, absent
// and wrong, multi-reference slices, reads past the reference end, unmapped
// reads, generated names; region reads and slice seeks.

#include "readdata/cram/cram_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/bam_record.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

using cramfix::q;

// A CRAM reader with its reference cache.
struct Reader {
    cram_file* fd = nullptr;
    std::unique_ptr<FAHandle> fa;
    bam_hdr_t* hdr = nullptr;

    // With an empty ref no provider is set, so decoding has only what the file itself carries. MD
    // and NM generation is off by default, which lets the records be compared with the source BAM.
    // A failed open is reported as a test failure and leaves every member null.
    Reader(const std::string& path, const std::string& ref, int decodeMd = 0)
    {
        fd = cram_open(path.c_str(), "rb");
        EXPECT_TRUE(fd) << path;
        if (!fd)
            return;
        if (!ref.empty()) {
            fa = FAHandle::open(ref.c_str());
            // The descriptor's reference cache gets its bases through this provider, which comes
            // from fa, so fa has to outlive the descriptor.
            fd->refs->provider = getCramRef(fa.get());
        }
        cram_set_option(fd, CRAM_OPT_DECODE_MD, decodeMd);
        // A separate header for printing records, freed by the destructor independently of the
        // descriptor.
        hdr = cram_header_snapshot(fd->header);
    }
    ~Reader()
    {
        // The CRAM is closed before the FASTA is released, because its reference cache holds a
        // provider obtained from that FASTA.
        if (fd)
            (void)cram_close_file(fd);
        if (fa)
            fa->release();
        bam_hdr_destroy(hdr);
        std::free(hdr);
    }
    // Every record left as samtools prints it; stops at the first failure.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        bam1_t* b = nullptr;
        // The record starts null and is reused from call to call, so one destroy after the loop is
        // enough. A negative result ends the loop at the end of the file as well as on an error,
        // so callers tell the two apart by fd->err and fd->eof.
        while (cram_next_bam_record(fd, &b) >= 0)
            out.push_back(bamfix::dump(b, hdr));
        bam1_destroy(b);
        return out;
    }
};

using cramfix::canonical;
using cramfix::canonicalAll;

// Tag value of a SAM line, or "".
std::string tag(const std::string& line, const std::string& key)
{
    // The leading tab makes the key match only at the start of a field. The result is the whole
    // field, not the bare value: for key NM, a line ending in "\tNM:i:2" gives "NM:i:2". When no
    // tab follows, the field runs to the end of the line.
    size_t p = line.find("\t" + key + ":");
    if (p == std::string::npos)
        return "";
    size_t e = line.find('\t', p + 1);
    return line.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
}

// Holds one data set for the whole suite, with samtools' text of its BAM as the expected records.
// Tests make their own CRAM files from it and decode them through Reader.
class CramDecode : public ::testing::Test {
protected:
    // Without samtools nothing is built and data stays null, which SetUp must handle before a test
    // touches it.
    static void SetUpTestSuite()
    {
        if (!bamfix::haveSamtools())
            return;
        // Many small references give samtools' multi-reference containers.
        std::vector<std::pair<std::string, int>> spec = {{"chr1", 9000}, {"chr2", 7000}};
        for (int i = 0; i < 12; ++i)
            spec.push_back({"frag" + std::to_string(i), 1200});
        data = new cramfix::DataSet(spec, 40, 21, true);
        // The region test queries this BAM by position, which samtools can do only with an index.
        shell("samtools index " + q(data->bam));
        sam = bamfix::lines(bamfix::capture("samtools view " + q(data->bam)));
    }
    static void TearDownTestSuite()
    {
        delete data;
        // The derived parameterized suite runs these same suite hooks, so the pointer is cleared
        // for the next setup to fill and never left dangling.
        data = nullptr;
    }
    void SetUp() override
    {
        // This check comes before the assertion because a missing samtools leaves data null, which
        // would otherwise show as a failure.
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(data && data->ok);
    }
    static cramfix::DataSet* data;
    static std::vector<std::string> sam;
};
cramfix::DataSet* CramDecode::data = nullptr;
std::vector<std::string> CramDecode::sam;

// One way of writing the CRAM: the file name, the samtools output options and whether decoding
// gets a FASTA. Where needsRef is false, the reader is opened without one and must manage with the
// embedded bases or with bases stored without a reference.
struct Variant {
    const char* name;
    std::vector<std::string> options;
    bool needsRef;
};

class CramDecodeEach : public CramDecode, public ::testing::WithParamInterface<Variant> {};

TEST_P(CramDecodeEach, EveryFieldEqualsTheSourceBam)
{
    const Variant& c = GetParam();
    const std::string path = data->cram(c.name, c.options);
    ASSERT_FALSE(path.empty());
    Reader r(path, c.needsRef ? data->ref : "");
    std::vector<std::string> got = r.lines();
    EXPECT_EQ(r.fd->err, 0);
    // Reader::lines() also stops on failure, so the end flag shows that the loop really reached
    // the end of the file.
    EXPECT_EQ(r.fd->eof, 1);
    ASSERT_EQ(got.size(), sam.size());
    EXPECT_EQ(canonicalAll(got), canonicalAll(sam));
    // The variant is recognised by its name prefix, so a new multi-reference case needs a name
    // starting with "multi" to get this check.
    if (std::string(c.name).rfind("multi", 0) == 0) {
        EXPECT_EQ(r.fd->multi_ref_per_slice, 1);  // multi-reference containers were read
    }
    // With MD and NM generated, every record is what samtools reads.
    Reader withMd(path, c.needsRef ? data->ref : "", 1);
    EXPECT_EQ(canonicalAll(withMd.lines()),
              canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " +
                                                         (c.needsRef ? "-T " + q(data->ref) + " " : std::string()) +
                                                         q(path)))));
}

INSTANTIATE_TEST_SUITE_P(
    SamtoolsFiles, CramDecodeEach,
    ::testing::Values(Variant{"v30.cram", {}, true}, Variant{"v21.cram", {"version=2.1"}, true},
                      Variant{"embed30.cram", {"embed_ref=1"}, false},
                      Variant{"embed21.cram", {"embed_ref=1", "version=2.1"}, false},
                      Variant{"noref30.cram", {"no_ref=1"}, false},
                      Variant{"multi30.cram", {"multi_seq_per_slice=1", "seqs_per_slice=60"}, true},
                      Variant{"multi21.cram", {"multi_seq_per_slice=1", "seqs_per_slice=60", "version=2.1"}, true},
                      Variant{"bzip30.cram", {"use_bzip2=1", "use_lzma=1", "level=9"}, true}),
    [](const ::testing::TestParamInfo<Variant>& info) {
        std::string n = info.param.name;
        // Test names may hold only letters, digits and underscores, so the suffix is cut off:
        // "v30.cram" becomes "v30".
        return n.substr(0, n.find('.'));
    });

TEST_F(CramDecode, MdAndNmEqualCalmd)
{
    const std::string path = data->cram("md30.cram");
    std::map<std::string, std::pair<std::string, std::string>> calmd;  // name+flag -> MD, NM
    for (const std::string& l :
         bamfix::lines(bamfix::capture("samtools calmd " + q(data->bam) + " " + q(data->ref) + " 2>/dev/null"))) {
        if (l[0] == '@')
            continue;
        std::istringstream in(l);
        std::string name, flag;
        in >> name >> flag;
        // Both reads of a pair share a name, so the flag is part of the key: a pair named r1 with
        // flags 99 and 147 is kept as "r1/99" and "r1/147".
        calmd[name + "/" + flag] = {tag(l, "MD"), tag(l, "NM")};
    }
    Reader r(path, data->ref, 1);
    std::vector<std::string> got = r.lines();
    ASSERT_EQ(got.size(), sam.size());
    int compared = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        std::istringstream in(got[i]);
        std::string name, flag;
        in >> name >> flag;
        // An unmapped read has no alignment to describe, so it must come out without MD even
        // though generation is on.
        if (std::stoi(flag) & BAM_FUNMAP) {
            EXPECT_EQ(tag(got[i], "MD"), "") << got[i];
            continue;
        }
        // Reads hanging off the reference are not calmd's to judge.
        if (name.rfind("overhang", 0) == 0)
            continue;
        // A read that calmd did not print yields an empty pair here, so it shows up as a mismatch
        // if our record has the tags.
        const auto& want = calmd[name + "/" + flag];
        EXPECT_EQ(tag(got[i], "MD"), want.first) << got[i];
        EXPECT_EQ(tag(got[i], "NM"), want.second) << got[i];
        ++compared;
    }
    // Guards against the loop passing because it skipped nearly everything.
    EXPECT_GT(compared, 500);
    // Every record, the overhanging ones too, is what samtools reads.
    EXPECT_EQ(canonicalAll(got), canonicalAll(bamfix::lines(bamfix::capture(
                                     "samtools view --no-PG -T " + q(data->ref) + " " + q(path)))));
}

TEST_F(CramDecode, GeneratedNamesAreSamtoolsNames)
{
    const std::string path = data->cram("lossy30.cram", {"lossy_names=1"});
    Reader r(path, data->ref, 1);
    std::vector<std::string> got = r.lines();
    const std::vector<std::string> theirs = bamfix::lines(
        bamfix::capture("samtools view --reference " + q(data->ref) + " " + q(path)));
    ASSERT_EQ(got.size(), theirs.size());
    int generated = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(canonical(got[i]), canonical(theirs[i]));
        // Generated names begin with the CRAM's file name and a colon. The comparison adds 1 for
        // such a name and 0 for any other.
        generated += got[i].rfind("lossy30.cram:", 0) == 0;
    }
    EXPECT_GT(generated, 100);
}

TEST_F(CramDecode, AWrongReferenceFailsTheSliceWithTheDigests)
{
    const std::string path = data->cram("wrong30.cram");
    std::vector<cramfix::Contig> bad = data->contigs;
    // Changes a single base to one that surely differs: A becomes C, anything else becomes A. The
    // length stays the same, so coordinates still fit and only the digest can expose the change.
    bad[0].bases[4000] = bad[0].bases[4000] == 'A' ? 'C' : 'A';
    const std::string badRef = data->dir.file("bad.fa");
    cramfix::writeFasta(badRef, bad);
    Reader r(path, badRef);
    testing::internal::CaptureStderr();
    std::vector<std::string> got = r.lines();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: md5sum reference mismatch for ref 0 pos "), std::string::npos) << err;
    EXPECT_NE(err.find("\nCRAM: "), std::string::npos) << err;
    EXPECT_NE(err.find("\nRef : "), std::string::npos) << err;
    EXPECT_NE(err.find("Failure to decode slice\n"), std::string::npos) << err;
    EXPECT_NE(r.fd->err & CRAM_ERR_IO, 0);
    // Slices decoded before the bad one may still deliver records, so the count is only required
    // to fall short, not to be zero.
    EXPECT_LT(got.size(), sam.size());

    // Told to ignore digests, the same reference decodes (with its wrong base).
    Reader lax(path, badRef);
    cram_set_option(lax.fd, CRAM_OPT_IGNORE_MD5, 1);
    // Only the count is compared, as bases rebuilt from the altered reference may differ from the
    // source.
    EXPECT_EQ(lax.lines().size(), sam.size());
    EXPECT_EQ(lax.fd->err, 0);
}

TEST_F(CramDecode, AbsentReferenceIsAFailureUnlessEmbedded)
{
    const std::string path = data->cram("noprov30.cram");
    Reader r(path, "");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(r.lines().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to fetch reference #0 "), std::string::npos) << err;
    EXPECT_NE(r.fd->err, 0);
}

TEST_F(CramDecode, TruncatedFileIsAnErrorAfterItsRecords)
{
    const std::string path = data->cram("trunc30.cram");
    const std::string bytes = slurp(path);
    const std::string cut = data->dir.file("trunc-cut.cram");
    // The cut takes nothing from the records: all of them are still expected below, and the reader
    // has to notice the missing end by itself.
    spit(cut, bytes.substr(0, bytes.size() - 38));
    Reader r(cut, data->ref);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.lines().size(), sam.size());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is truncated"), std::string::npos);
    EXPECT_NE(r.fd->err & CRAM_ERR_IO, 0);
}

// The records of one reference from a position, read with a range.
std::vector<std::string> readRange(Reader& r, int tid, int start, int end)
{
    // Turns a zero-based start with an exclusive end into a one-based inclusive range: 3000 and
    // 7000 become 3001 to 7000. The range is assigned directly to the descriptor, so reading goes
    // on from the current position, and it stays set for later reads.
    cram_range range{tid, start + 1, end};
    r.fd->range = range;
    return r.lines();
}

TEST_F(CramDecode, RegionReadsSkipContainersOutsideTheRegion)
{
    // Small slices spread the reads over many containers, so that there are several to skip before
    // the region.
    const std::string path = data->cram("region30.cram", {"seqs_per_slice=20"});
    // Expected: records of chr2 ending at or after 3001, in file order.
    std::vector<std::string> want;
    for (const std::string& l : bamfix::lines(
             bamfix::capture("samtools view " + q(data->bam) + " chr2:3001-7000"))) {
        want.push_back(canonical(l));
    }
    Reader r(path, data->ref);
    // Taken before any record is read, this is the offset just after the header, to which the
    // second pass returns.
    const int64_t dataStart = ioh_tell(r.fd->fp);
    std::vector<std::string> got = readRange(r, 1, 3000, 7000);
    ASSERT_FALSE(got.empty());
    // samtools' region holds the same records; ours may start earlier only
    // with records overlapping the start, as a region read does.
    EXPECT_EQ(canonicalAll(got), want);
    EXPECT_EQ(r.fd->err, 0);
    EXPECT_EQ(r.fd->eof, 1);
    // chr1's containers were read, not decoded: only slices of the region were.
    int inRegion = 0, chr1 = 0;
    for (const auto& [off, sum] : r.fd->container_cache->by_offset) {
        // Only the lower bound needs testing, because the region ends at 7000, the length of chr2.
        // A container of chr2 that ends at 3000 is outside and one that ends at 3001 is inside.
        inRegion += sum.ref_seq_id == 1 && sum.end >= 3001;
        chr1 += sum.ref_seq_id == 0;
    }
    EXPECT_GT(chr1, 3);
    // Containers can be compared with decoded slices here because each container is expected to
    // hold one slice.
    EXPECT_EQ(r.fd->stat_slices, inRegion);

    // A second pass skips through the cache, reading no header before.
    const int64_t containers = r.fd->stat_containers;
    ASSERT_EQ(cram_seek(r.fd, dataStart, SEEK_SET), 0);
    ASSERT_TRUE(r.fd->container_cache);
    // The first pass leaves its container and end-of-data flags in the descriptor. They are
    // cleared by hand so that reading starts afresh at the new position, and the pointer is nulled
    // so that nothing uses the freed container.
    cram_free_container(r.fd->ctr);
    r.fd->ctr = nullptr;
    r.fd->ooc = 0;
    r.fd->eof = 0;
    std::vector<std::string> again = readRange(r, 1, 3000, 7000);
    EXPECT_EQ(again, got);
    // Headers read again: those of the region and the one after it.
    EXPECT_LE(r.fd->stat_containers - containers, inRegion + 1);
}

TEST_F(CramDecode, UnmappedRangeSkipsEveryMappedContainer)
{
    const std::string path = data->cram("unmapped30.cram", {"seqs_per_slice=20"});
    Reader r(path, data->ref);
    // Reference -1 stands for reads without a reference. The helper turns the positions into start
    // 0 and end -1.
    std::vector<std::string> got = readRange(r, -1, -1, -1);
    std::vector<std::string> want;
    for (const std::string& l : sam)
        if (l.rfind("unplaced", 0) == 0)
            want.push_back(canonical(l));
    EXPECT_EQ(canonicalAll(got), want);
    EXPECT_EQ(r.fd->err, 0);
}

TEST_F(CramDecode, SliceSeeksRewindAndReportWhatTheyCannotFind)
{
    // Several slices per container are needed, since the test seeks to a slice other than the
    // first.
    const std::string path = data->cram("seek30.cram", {"seqs_per_slice=20", "slices_per_container=3"});
    Reader r(path, data->ref);
    // The first data container: where the stream stands after the header.
    const int64_t first = ioh_tell(r.fd->fp);
    cram_container* c0 = nullptr;
    {
        ASSERT_EQ(cram_seek(r.fd, first, SEEK_SET), 0);
        c0 = cram_read_container(r.fd);
        ASSERT_TRUE(c0);
    }
    // The offsets are copied out because the container is freed before the seeks that use them.
    const int64_t at = c0->file_offset;
    const int slices = c0->num_landmarks;
    const int landmark1 = c0->landmark[1];
    cram_free_container(c0);
    ASSERT_GE(slices, 2);

    // The last argument says how the third is read: with 0 it is a slice index, with 1 a byte
    // offset that must equal one of the container's landmarks.
    ASSERT_EQ(cram_seek_to_slice(r.fd, at, 1, 0), 0);
    ASSERT_TRUE(r.fd->ctr && r.fd->ctr->slice);
    // The counter stands one past the loaded slice: after a seek to index 1 it is 2.
    EXPECT_EQ(r.fd->ctr->curr_slice, 2);
    cram_record* a = cram_next_record(r.fd);
    ASSERT_TRUE(a);
    const int start = a->align_start;
    // The same slice again: a rewind, no new decoding.
    const int64_t decoded = r.fd->stat_slices;
    ASSERT_EQ(cram_seek_to_slice(r.fd, at, landmark1, 1), 0);
    EXPECT_EQ(r.fd->stat_rewind_slices, 1);
    EXPECT_EQ(r.fd->stat_slices, decoded);
    EXPECT_EQ(cram_next_record(r.fd)->align_start, start);

    testing::internal::CaptureStderr();
    // An index past the end is not an error: the seek succeeds on the last slice and only prints a
    // notice.
    ASSERT_EQ(cram_seek_to_slice(r.fd, at, 5, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cram seek to container (@" + std::to_string(at) + ") slice 5, beyond the number of slices " +
                  std::to_string(slices) + ". Seek to slice " + std::to_string(slices - 1) + " instead.\n");
    EXPECT_EQ(r.fd->ctr->curr_slice, slices);

    testing::internal::CaptureStderr();
    // A byte offset, unlike an index, is not adjusted: one byte past a landmark matches none, and
    // the seek fails.
    EXPECT_EQ(cram_seek_to_slice(r.fd, at, landmark1 + 1, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "slice offset within container does not match to numbers in landmarks: container offset " +
                  std::to_string(at) + ", slice offset " + std::to_string(landmark1 + 1) + "\n");

    // Reading on from a seek delivers the rest of the file in order.
    ASSERT_EQ(cram_seek_to_slice(r.fd, at, 0, 0), 0);
    // The seek went to the first slice of the first data container, so the rest is the whole file.
    // It also shows that the reader still works after the failed seek.
    std::vector<std::string> rest = r.lines();
    EXPECT_EQ(canonicalAll(rest), canonicalAll(sam));
}

// Covers the edges of the conversion: zero must still give one digit, 10 must keep its trailing
// zero, and 4294967295 is the largest 32-bit value. The function returns the position after the
// last digit and the test writes the terminator there, so the longest case takes 11 of the 16
// bytes.
TEST(CramPutDecimal, Digits)
{
    const struct {
        uint32_t v;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}};
    for (const auto& c : cases) {
        char buf[16];
        *cram_put_decimal(buf, c.v) = 0;
        EXPECT_STREQ(buf, c.text);
    }
}

}  // namespace
