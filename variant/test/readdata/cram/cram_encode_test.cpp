// CRAM files written by our encoder from BAM records: samtools and our own
// reader read them to the records samtools reads from its own CRAM of the
// same input (MD and NM included), in 3.0 and 2.1, with and without and with
// an embedded reference, unsorted, with multi-reference slices, exotic tags,
// stored MD/NM right, wrong and missing; header digests equal samtools
// dict; containers encoded on the pool give the same bytes as serially.

#include "readdata/cram/cram_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/BAMHandle.h"
#include "readdata/FAHandle.h"
#include "readdata/bam_record.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_files_fixture.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"
#include "readdata/cram/sam_header.h"

namespace {

using cramfix::q;

struct Options {
    const char* version = nullptr;
    int perSlice = 0;
    int slicesPerContainer = 0;
    int noRef = 0;
    int embedRef = 0;
    int multi = -2;  // not set
    int level = -1;  // not set
};

// Every record of a BAM file, in file order, and its header.
struct Records {
    std::vector<bamfix::Rec> recs;
    std::string text;
    explicit Records(const std::string& bam)
    {
        std::unique_ptr<BAMHandle> in(BAMHandle::create(bam.c_str(), nullptr, false));
        EXPECT_EQ(in->readHeader(), 0);
        text.assign(in->header()->text, in->header()->l_text);
        bam1_t* r = nullptr;
        while (in->readRecord(r) > 0) {
            recs.emplace_back(r);
            r = nullptr;
        }
        bam1_destroy(r);
    }
};

// A CRAM file being written through our codec, reference from path.
struct Writer {
    cram_file* fd = nullptr;
    std::unique_ptr<FAHandle> fa;

    Writer(const std::string& path, const std::string& ref, const std::string& text, const Options& o)
    {
        fd = cram_open(path.c_str(), "wb");
        EXPECT_TRUE(fd);
        if (o.version) {
            EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, o.version), 0);
        }
        if (o.perSlice)
            cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, o.perSlice);
        if (o.slicesPerContainer)
            cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, o.slicesPerContainer);
        cram_set_option(fd, CRAM_OPT_NO_REF, o.noRef);
        cram_set_option(fd, CRAM_OPT_EMBED_REF, o.embedRef);
        if (o.multi != -2)
            cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, o.multi);
        if (o.level >= 0)
            cram_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, o.level);
        EXPECT_EQ(cram_set_header(fd, sam_hdr_parse_text(text.c_str(), text.size())), 0);
        if (!ref.empty()) {
            fa = FAHandle::open(ref.c_str());
            fd->refs->provider = getCramRef(fa.get());
        }
        EXPECT_EQ(cram_write_SAM_hdr(fd, fd->header), 0);
    }
    int close()
    {
        int r = cram_close_file(fd);
        fd = nullptr;
        return r;
    }
    ~Writer()
    {
        if (fd)
            (void)cram_close_file(fd);
        if (fa) {
            dropCramRefCache(fa.get());
            fa->release();
        }
    }
};

std::string writeCram(const std::string& path, const std::string& ref, const Records& in,
                      const Options& o)
{
    Writer w(path, ref, in.text, o);
    for (const auto& r : in.recs)
        EXPECT_EQ(cram_put_record(w.fd, r.get()), 0);
    EXPECT_EQ(w.close(), 0);
    return path;
}

// Our reader's records, as samtools prints them.
std::vector<std::string> readOurs(const std::string& path, const std::string& ref, int decodeMd = 1)
{
    cram_file* fd = cram_open(path.c_str(), "rb");
    EXPECT_TRUE(fd);
    if (!fd)
        return {};
    std::unique_ptr<FAHandle> fa;
    if (!ref.empty()) {
        fa = FAHandle::open(ref.c_str());
        fd->refs->provider = getCramRef(fa.get());
    }
    cram_set_option(fd, CRAM_OPT_DECODE_MD, decodeMd);
    bam_hdr_t* hdr = cram_header_snapshot(fd->header);
    std::vector<std::string> out;
    bam1_t* b = nullptr;
    while (cram_next_bam_record(fd, &b) >= 0) {
        std::string line = bamfix::dump(b, hdr);
        // A read without bases prints empty fields here and "*" in samtools.
        if (b->core.l_qseq == 0) {
            size_t p = 0;
            for (int k = 0; k < 9 && p != std::string::npos; ++k)
                p = line.find('\t', p) + 1;
            if (p != std::string::npos && line.compare(p, 1, "\t") == 0) {
                line.insert(p, "*");
                line.insert(p + 2, "*");
            }
        }
        out.push_back(line);
    }
    EXPECT_EQ(fd->err, 0);
    bam1_destroy(b);
    (void)cram_close_file(fd);
    bam_hdr_destroy(hdr);
    std::free(hdr);
    if (fa) {
        dropCramRefCache(fa.get());
        fa->release();
    }
    return out;
}

using cramfix::canonical;
using cramfix::canonicalAll;

std::vector<std::string> samtoolsLines(const std::string& path, const std::string& ref, int decodeMd = 1)
{
    return canonicalAll(bamfix::lines(bamfix::capture(
        "samtools view --no-PG " + (ref.empty() ? std::string() : "-T " + q(ref) + " ") +
        (decodeMd ? "" : "--input-fmt-option decode_md=0 ") + q(path) + " 2>&1")));
}

// What samtools reads from its own CRAM of an alignment file, written with
// the output options of o: the records a CRAM of that input should give.
std::vector<std::string> samtoolsOwn(const std::string& input, const std::string& ref, const Options& o)
{
    const std::string path = input + ".samtools.cram";
    std::string cmd = "samtools view --no-PG -C -T " + q(ref) + " -o " + q(path);
    if (o.version)
        cmd += std::string(" --output-fmt-option version=") + o.version;
    if (o.noRef)
        cmd += " --output-fmt-option no_ref=1";
    if (o.embedRef)
        cmd += " --output-fmt-option embed_ref=1";
    EXPECT_EQ(shell(cmd + " " + q(input)), 0) << cmd;
    return samtoolsLines(path, ref);
}

// Container headers after the file header: (reference id, records) each.
std::vector<std::pair<int, int>> containers(const std::string& path)
{
    std::vector<std::pair<int, int>> out;
    cram_file* fd = cram_open(path.c_str(), "rb");
    if (!fd)
        return out;
    while (cram_container* c = cram_read_container(fd)) {
        if (c->num_records || c->ref_seq_id != -1)
            out.emplace_back(c->ref_seq_id, c->num_records);
        const int64_t next = c->file_offset + c->offset + c->length;
        cram_free_container(c);
        if (ioh_seek(fd->fp, next, SEEK_SET) < 0)
            break;
    }
    (void)cram_close_file(fd);
    return out;
}

// The codec of a data series in the file's first container (-1: none or
// unreadable), and the container's positions-as-deltas flag.
int firstContainerCodec(const std::string& path, int series, int* apDelta = nullptr)
{
    int codec = -1;
    cram_file* fd = cram_open(path.c_str(), "rb");
    if (!fd)
        return codec;
    if (cram_container* c = cram_read_container(fd)) {
        if (cram_read_compression_header(fd, c) == 0) {
            if (c->comp_hdr->codecs[series])
                codec = c->comp_hdr->codecs[series]->codec;
            if (apDelta)
                *apDelta = c->comp_hdr->ap_delta;
        }
        cram_free_container(c);
    }
    (void)cram_close_file(fd);
    return codec;
}

// The tags of a record by key, as stored; NM by value, as a generated one
// takes an integer type of its own.
std::map<std::string, std::string> tagBytes(const bam1_t* b)
{
    std::vector<const uint8_t*> fields;
    bam1_aux_list(b, fields);
    const uint8_t* end = b->data + b->data_len;
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < fields.size(); ++i) {
        const uint8_t* f = fields[i];
        const uint8_t* next = i + 1 < fields.size() ? fields[i + 1] : end;
        std::string key(reinterpret_cast<const char*>(f), 2);
        if (key == "NM" && f[2] != 'Z')
            out[key] = std::to_string(bam1_aux2i(f + 2));
        else
            out[key] = std::string(reinterpret_cast<const char*>(f), next - f);
    }
    return out;
}

std::vector<std::map<std::string, std::string>> readTags(const std::string& path, const std::string& ref)
{
    std::vector<std::map<std::string, std::string>> out;
    cram_file* fd = cram_open(path.c_str(), "rb");
    if (!fd)
        return out;
    std::unique_ptr<FAHandle> fa = FAHandle::open(ref.c_str());
    fd->refs->provider = getCramRef(fa.get());
    bam1_t* b = nullptr;
    while (cram_next_bam_record(fd, &b) >= 0)
        out.push_back(tagBytes(b));
    bam1_destroy(b);
    (void)cram_close_file(fd);
    dropCramRefCache(fa.get());
    fa->release();
    return out;
}

class CramEncode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!bamfix::haveSamtools())
            return;
        std::vector<std::pair<std::string, int>> spec = {{"chr1", 9000}, {"chr2", 7000}};
        for (int i = 0; i < 10; ++i)
            spec.push_back({"frag" + std::to_string(i), 1200});
        data = new cramfix::DataSet(spec, 40, 31, true);
        in = new Records(data->bam);
        sam = canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " + q(data->bam))));
    }
    static void TearDownTestSuite()
    {
        delete in;
        delete data;
        in = nullptr;
        data = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(data && data->ok);
        ASSERT_FALSE(in->recs.empty());
    }
    static cramfix::DataSet* data;
    static Records* in;
    static std::vector<std::string> sam;
};
cramfix::DataSet* CramEncode::data = nullptr;
Records* CramEncode::in = nullptr;
std::vector<std::string> CramEncode::sam;

struct RoundTrip {
    const char* name;
    Options o;
    bool samtoolsNeedsRef;
};

class CramEncodeEach : public CramEncode, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(CramEncodeEach, SamtoolsAndOurReaderGetTheRecordsOfSamtoolsOwnFile)
{
    const RoundTrip& t = GetParam();
    const std::string path = data->dir.file(std::string(t.name) + ".cram");
    writeCram(path, t.o.noRef ? std::string() : data->ref, *in, t.o);
    EXPECT_EQ(shell("samtools quickcheck " + q(path)), 0);
    const std::string ref = t.samtoolsNeedsRef ? data->ref : std::string();
    const auto want = samtoolsOwn(data->bam, data->ref, t.o);
    ASSERT_EQ(want.size(), sam.size());
    EXPECT_EQ(samtoolsLines(path, ref), want);
    EXPECT_EQ(canonicalAll(readOurs(path, ref)), want);
    EXPECT_EQ(canonicalAll(readOurs(path, ref, 0)), samtoolsLines(path, ref, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CramEncodeEach,
    ::testing::Values(RoundTrip{"v30", {}, true}, RoundTrip{"v21", {"2.1"}, true},
                      RoundTrip{"v30small", {nullptr, 7, 3}, true},
                      RoundTrip{"v21small", {"2.1", 7, 3}, true},
                      RoundTrip{"v30noref", {nullptr, 0, 0, 1}, false},
                      RoundTrip{"v21noref", {"2.1", 0, 0, 1}, false},
                      RoundTrip{"v30embed", {nullptr, 0, 0, 0, 1}, false},
                      RoundTrip{"v21embed", {"2.1", 50, 0, 0, 1}, false},
                      RoundTrip{"v30multi", {nullptr, 0, 0, 0, 0, 1}, true},
                      RoundTrip{"v30embedmulti", {nullptr, 100, 0, 0, 1, 1}, true},
                      RoundTrip{"v30level9", {nullptr, 0, 0, 0, 0, -2, 9}, true},
                      RoundTrip{"v30level1", {nullptr, 0, 0, 0, 0, -2, 1}, true},
                      RoundTrip{"v30level0", {nullptr, 0, 0, 0, 0, -2, 0}, true}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

TEST_F(CramEncode, DigestsEqualSamtoolsDict)
{
    const std::string path = writeCram(data->dir.file("dict.cram"), data->ref, *in, {});
    auto m5 = [](const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& l : bamfix::lines(text)) {
            size_t p = l.find("\tM5:");
            if (l.rfind("@SQ", 0) == 0 && p != std::string::npos)
                out.push_back(l.substr(p + 4, 32));
        }
        return out;
    };
    const auto ours = m5(bamfix::capture("samtools view -H " + q(path)));
    EXPECT_EQ(ours.size(), data->contigs.size());
    EXPECT_EQ(ours, m5(bamfix::capture("samtools dict " + q(data->ref))));
}

TEST(CramDigest, RunsAreBalancedByLength)
{
    auto firstRuns = [](const std::vector<std::pair<size_t, size_t>>& runs, size_t k) {
        return std::vector<std::pair<size_t, size_t>>(runs.begin(), runs.begin() + k);
    };
    // Twenty references of length 1: fifteen runs of one, the last five together.
    auto runs = cram_digest_runs(std::vector<int64_t>(20, 1));
    ASSERT_EQ(runs.size(), 16u);
    for (size_t k = 0; k < 15; ++k)
        EXPECT_EQ(runs[k], std::make_pair(k, k + 1));
    EXPECT_EQ(runs[15], std::make_pair(size_t(15), size_t(20)));
    // One reference: one run and fifteen empty ones.
    runs = cram_digest_runs({5000});
    EXPECT_EQ(runs[0], std::make_pair(size_t(0), size_t(1)));
    for (size_t k = 1; k < 16; ++k)
        EXPECT_EQ(runs[k].first, runs[k].second);
    // A long reference ends its run at once; the short ones after it do
    // not reach the target and share the next run.
    runs = cram_digest_runs({10, 1000000, 10, 10});
    EXPECT_EQ(firstRuns(runs, 2), (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 4}}));
}

TEST_F(CramEncode, UnsortedInputWritesAbsoluteStarts)
{
    Records shuffled(data->bam);
    std::mt19937 rng(5);
    std::shuffle(shuffled.recs.begin(), shuffled.recs.end(), rng);
    // The same shuffle of the SAM lines, as samtools reads them from its own
    // CRAM.
    std::vector<std::string> lines = bamfix::lines(bamfix::capture("samtools view --no-PG " + q(data->bam)));
    std::mt19937 again(5);
    std::shuffle(lines.begin(), lines.end(), again);
    std::string samText = shuffled.text;
    for (const std::string& l : lines)
        samText += l + "\n";
    const auto want = samtoolsOwn(bamfix::makeBam(data->dir, "shuffled", samText, false), data->ref, {});
    ASSERT_EQ(want.size(), shuffled.recs.size());
    const std::string path = writeCram(data->dir.file("unsorted.cram"), data->ref, shuffled,
                                       {nullptr, 0, 0, 0, 0, 1});
    EXPECT_EQ(shell("samtools quickcheck " + q(path)), 0);
    EXPECT_EQ(samtoolsLines(path, data->ref), want);
    EXPECT_EQ(canonicalAll(readOurs(path, data->ref)), want);
    // The preservation map says so.
    int apDelta = -1;
    EXPECT_EQ(firstContainerCodec(path, DS_AP, &apDelta), E_BETA);
    EXPECT_EQ(apDelta, 0);
}

// A container of at most 256 records whose values of one series are at
// least 200 distinct (here read lengths) codes that series with a beta codec
// over the values' range.
TEST_F(CramEncode, ManyDistinctValuesAmongFewRecordsGetABetaCodec)
{
    const std::string& chr1 = data->contigs[0].bases;
    std::string samText = in->text;
    for (int i = 0; i < 230; ++i) {
        const int pos = 1 + 30 * i, len = 30 + i;
        samText += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t" +
                   std::to_string(len) + "M\t*\t0\t0\t" + chr1.substr(static_cast<size_t>(pos - 1), len) +
                   "\t" + std::string(static_cast<size_t>(len), 'I') + "\n";
    }
    const std::string bam = bamfix::makeBam(data->dir, "lengths", samText, false);
    const auto want = samtoolsOwn(bam, data->ref, {});
    ASSERT_EQ(want.size(), 230u);
    const std::string path = writeCram(data->dir.file("lengths.cram"), data->ref, Records(bam), {});
    EXPECT_EQ(shell("samtools quickcheck " + q(path)), 0);
    EXPECT_EQ(samtoolsLines(path, data->ref), want);
    EXPECT_EQ(canonicalAll(readOurs(path, data->ref)), want);
    EXPECT_EQ(firstContainerCodec(path, DS_RL), E_BETA);
}

TEST_F(CramEncode, SmallSegmentsSwitchToMultiReferenceSlicesUnlessEmbedded)
{
    // 400 reads per slice: two segments in a row below 110 records (each
    // contig holds about 70) switch the rest of the file to multi-reference
    // slices.
    const struct {
        int embed;
        bool multi;
    } cases[] = {{0, true}, {1, false}};
    const auto want = samtoolsOwn(data->bam, data->ref, {});
    for (const auto& t : cases) {
        SCOPED_TRACE(t.embed);
        const std::string path = writeCram(data->dir.file("auto.cram"), data->ref, *in,
                                           {nullptr, 400, 0, 0, t.embed});
        const auto cs = containers(path);
        const bool anyMulti = std::any_of(cs.begin(), cs.end(), [](auto& c) { return c.first == -2; });
        EXPECT_EQ(anyMulti, t.multi);
        // Without the switch, every container holds one reference.
        if (!t.multi) {
            EXPECT_GE(cs.size(), data->contigs.size());
        }
        EXPECT_EQ(samtoolsLines(path, data->ref), want);
    }
}

TEST_F(CramEncode, TagsOfEveryTypeDecode)
{
    const std::string samText =
        cramfix::samHeader(data->contigs) +
        "r1\t0\tchr1\t100\t30\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tXA:A:x\tXc:i:-5\tXC:i:200\t"
        "Xs:i:-3000\tXS:i:60000\tXi:i:-70000\tXI:i:3000000000\tXf:f:1.5\tOQ:Z:IIIIIIIIII\t"
        "BQ:Z:@@@@@@@@@@\tXZ:Z:hello\tXH:H:1AE3\tFZ:B:S,1,2,3\tXB:B:c,-1,2\tZM:B:s,-5,5\t"
        "XF:B:f,1.5,2.5\tBC:Z:ACGT\tMD:Z:10\tNM:i:0\tRG:Z:grp1\tCQ:Z:abc\n"
        "r2\t0\tchr1\t120\t30\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:nosuch\tXZ:Z:x\tNM:Z:odd\n";
    const std::string bam = bamfix::makeBam(data->dir, "tags", samText, false);
    Records tags(bam);
    // A double-typed tag, which SAM text cannot express.
    {
        bam1_t* b = tags.recs[1].get();
        const double d = 2.25;
        ASSERT_EQ(bam1_aux_append(b, "XD", 'd', 8, &d), 0);
    }
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        Options o;
        o.version = version;
        const std::string path = writeCram(data->dir.file("tags.cram"), data->ref, tags, o);
        EXPECT_EQ(shell("samtools quickcheck " + q(path)), 0);
        auto got = samtoolsLines(path, data->ref);
        auto input = canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " + q(bam))));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], input[0]);
        // The read group the header lacks stays a tag.
        EXPECT_NE(got[1].find("RG:Z:nosuch"), std::string::npos) << got[1];
        EXPECT_NE(got[1].find("XD:"), std::string::npos) << got[1];
        // An NM of a type the decoder never makes is kept as it is.
        EXPECT_NE(got[1].find("\tNM:Z:odd\t"), std::string::npos) << got[1];
        // Our reader gives back every tag byte for byte (its text dump
        // knows only some types).
        const auto back = readTags(path, data->ref);
        ASSERT_EQ(back.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto want = tagBytes(tags.recs[i].get());
            auto got = back[i];
            // MD and NM the record lacks are generated.
            for (const char* key : {"MD", "NM"}) {
                if (!want.count(key)) {
                    EXPECT_EQ(got.erase(key), 1u) << key;
                }
            }
            EXPECT_EQ(got, want);
        }
        // Each tag's values have a block of their own, named by its key;
        // none share the general ones.
        std::set<int> ids;
        {
            cram_file* fd = cram_open(path.c_str(), "rb");
            ASSERT_TRUE(fd);
            cram_container* c = cram_read_container(fd);
            ASSERT_TRUE(c);
            cram_block* ch = cram_read_block(fd);
            ASSERT_TRUE(ch);
            cram_free_block(ch);
            cram_slice* s = cram_read_slice(fd);
            ASSERT_TRUE(s);
            for (int k = 1; k < s->hdr->num_blocks; ++k)
                ids.insert(s->block[k]->content_id);
            cram_free_slice(s, false);
            cram_free_container(c);
            (void)cram_close_file(fd);
        }
        for (int general = 1; general <= 9; ++general)
            EXPECT_EQ(ids.count(general), 0u) << general;
        for (const auto& [key, bytes] : tagBytes(tags.recs[0].get())) {
            if (key != "RG" && key != "MD" && key != "NM") {
                EXPECT_EQ(ids.count(key[0] << 16 | key[1] << 8 | static_cast<uint8_t>(bytes[2])), 1u) << key;
            }
        }
    }
}

// MD and NM right, wrong and missing, reads without bases, bases at a
// reference N and at IUPAC codes, split deletions: samtools' file read by us,
// our file read by samtools and by us all give what samtools reads from its
// own file, with MD/NM generated on reading and without.
TEST(CramMdNm, StoredTagsStayAndMissingOnesAreGeneratedAsSamtoolsDoes)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("crammdnm");
    cramfix::Contig m1{"m1", ""};
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        m1.bases += "ACGT"[(x >> 16) & 3];
    }
    m1.bases[100] = 'N';  // position 101
    m1.bases[101] = 'R';
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, {m1});
    auto at = [&](int pos, int n) { return m1.bases.substr(pos - 1, n); };
    auto read = [](const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
                   const std::string& tags, const std::string& qual = "") {
        const std::string q = !qual.empty() ? qual : seq == "*" ? "*" : std::string(seq.size(), 'I');
        return name + "\t" + std::to_string(flag) + "\tm1\t" + std::to_string(pos) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t" + q + "\t" + tags + "RG:Z:g\n";
    };
    std::string n4 = at(96, 16), iupac = at(96, 16);
    n4[4] = 'N';
    iupac[3] = 'Y';
    const std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:m1\tLN:300\n@RG\tID:g\tSM:s\n" +
        read("good", 0, 10, "20M", at(10, 20), "MD:Z:20\tNM:i:0\t") +
        read("wrongnm", 0, 10, "20M", at(10, 20), "NM:i:7\tMD:Z:20\t") +
        read("wrongmd", 0, 10, "20M", at(10, 20), "MD:Z:19A0\tNM:i:0\t") +
        read("missing", 0, 10, "20M", at(10, 20), "") +
        read("onlynm", 0, 10, "20M", at(10, 20), "NM:i:0\t") +
        read("noseq", 0, 12, "20M", "*", "MD:Z:20\tNM:i:0\t") +
        read("noseqnone", 0, 12, "4M1D15M", "*", "") +
        read("clipped", 0, 40, "3S10M2I5M", "GGG" + at(40, 10) + "TT" + at(50, 5), "MD:Z:15\tNM:i:2\t") +
        read("split", 0, 60, "2M1D1D3M", at(60, 2) + at(64, 3), "") +
        read("atN", 0, 96, "16M", at(96, 16), "MD:Z:5N10\tNM:i:1\t") +
        read("readN", 0, 96, "16M", n4, "") +
        read("iupac", 0, 96, "16M", iupac, "") +
        read("unplaced", 4, 150, "*", at(150, 10), "NM:i:3\t") +
        read("noqual", 0, 200, "10M", at(200, 10), "", "*") +
        read("overhang", 0, 291, "20M", at(291, 10) + "ACGTACGTAC", "MD:Z:20\tNM:i:0\t");
    const std::string bam = bamfix::makeBam(dir, "mdnm", sam, false);
    Records in(bam);
    ASSERT_EQ(in.recs.size(), 15u);
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        Options o;
        o.version = version;
        const std::string ours = writeCram(dir.file("ours.cram"), ref, in, o);
        const std::string theirs = dir.file("theirs.cram");
        ASSERT_EQ(shell("samtools view --no-PG -C -T " + q(ref) + " --output-fmt-option version=" + version +
                        " -o " + q(theirs) + " " + q(bam)),
                  0);
        for (int decodeMd : {1, 0}) {
            SCOPED_TRACE(decodeMd);
            const auto want = samtoolsLines(theirs, ref, decodeMd);
            ASSERT_EQ(want.size(), 15u);
            EXPECT_EQ(canonicalAll(readOurs(theirs, ref, decodeMd)), want);
            EXPECT_EQ(samtoolsLines(ours, ref, decodeMd), want);
            EXPECT_EQ(canonicalAll(readOurs(ours, ref, decodeMd)), want);
        }
        // The stored values come back as they were, once each.
        const auto got = canonicalAll(readOurs(ours, ref));
        auto line = [&](const std::string& name) {
            for (const std::string& l : got)
                if (l.rfind(name + "\t", 0) == 0)
                    return l;
            return std::string();
        };
        EXPECT_NE(line("wrongnm").find("\tMD:Z:20\tNM:i:7\t"), std::string::npos) << line("wrongnm");
        EXPECT_NE(line("wrongmd").find("\tMD:Z:19A0\tNM:i:0\t"), std::string::npos) << line("wrongmd");
        EXPECT_NE(line("noseq").find("\tMD:Z:20\tNM:i:0\t"), std::string::npos) << line("noseq");
        EXPECT_NE(line("atN").find("\tMD:Z:5N10\tNM:i:1\t"), std::string::npos) << line("atN");
        EXPECT_NE(line("unplaced").find("\tNM:i:3\t"), std::string::npos) << line("unplaced");
        EXPECT_NE(line("split").find("\tMD:Z:2^" + at(62, 1) + "0^" + at(63, 1) + "3\tNM:i:2\t"), std::string::npos)
            << line("split");
    }
}

// Mates that start at one position, in pairs and in a template of three:
// samtools' file read by us gives what samtools reads, and our file gives
// the input's template lengths to samtools and to us.
TEST(CramTemplateLength, MatesOnOneStartReadAsSamtoolsReadsThem)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("cramtlen");
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, {{"ref", "AAAAACCCCCGGGGGTTTTTACGTACGTAC"}});
    const std::string r11 = "AACCCCCGGGG", r14 = "AACCCCCGGGGGTT";
    auto read = [](const std::string& name, int flag, const std::string& seq, int tlen) {
        return name + "\t" + std::to_string(flag) + "\tref\t3\t0\t" + std::to_string(seq.size()) +
               "M\t=\t3\t" + std::to_string(tlen) + "\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g\n";
    };
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ref\tLN:30\n@RG\tID:g\tSM:s\n" +
                            // read 1 reversed and first in the file, then read 2
                            read("p1", 81, r11, 14) + read("p1", 161, r14, -14) +
                            // read 2 first
                            read("p2", 145, r11, -14) + read("p2", 97, r14, 14) +
                            // a middle segment (read 1 and read 2) between them
                            read("t3", 97, r14, -14) + read("t3", 209, r14, 14) + read("t3", 177, r14, -14);
    const std::string bam = bamfix::makeBam(dir, "tlen", sam, false);
    Records in(bam);
    const auto input = canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " + q(bam))));
    ASSERT_EQ(input.size(), 7u);
    auto tlens = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            std::istringstream cells(l);
            std::string f;
            for (int k = 0; k < 9; ++k)
                std::getline(cells, f, '\t');
            out.push_back(f);
        }
        return out;
    };
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        const std::string theirs = dir.file("theirs.cram");
        ASSERT_EQ(shell("samtools view --no-PG -C -T " + q(ref) + " --output-fmt-option version=" + version +
                        " -o " + q(theirs) + " " + q(bam)),
                  0);
        EXPECT_EQ(canonicalAll(readOurs(theirs, ref)), samtoolsLines(theirs, ref));
        Options o;
        o.version = version;
        const std::string ours = writeCram(dir.file("ours.cram"), ref, in, o);
        EXPECT_EQ(tlens(samtoolsLines(ours, ref)), tlens(input));
        EXPECT_EQ(tlens(canonicalAll(readOurs(ours, ref))), tlens(input));
    }
}

// A mapped record with neither CIGAR nor bases (samtools reads such records
// from its CRAM of zero-length operations) keeps its flags and mapping
// quality; one with bases but no CIGAR is stored as unmapped.
TEST(CramRecordFlags, AMappedRecordWithoutCigarOrBasesStaysMapped)
{
    REQUIRE_SAMTOOLS();
    ScratchDir dir("cramnocigar");
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, {{"c", "ACGTACGTACGTACGTACGTACGTACGTAC"}});
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:30\n@RG\tID:g\tSM:s\n"
                            "z1\t16\tc\t4\t37\t0M\t*\t0\t0\t*\t*\tRG:Z:g\n"
                            "z2\t0\tc\t5\t20\t0H\t*\t0\t0\t*\t*\tRG:Z:g\n";
    const std::string samPath = dir.file("z.sam"), viaCram = dir.file("z.cram"), bam = dir.file("z.bam");
    spit(samPath, sam);
    ASSERT_EQ(shell("samtools view -C -T " + q(ref) + " -o " + q(viaCram) + " " + q(samPath) +
                    " && samtools view -b -T " + q(ref) + " -o " + q(bam) + " " + q(viaCram)),
              0);
    Records in(bam);
    ASSERT_EQ(in.recs.size(), 2u);
    ASSERT_EQ(in.recs[0]->core.n_cigar, 0u);
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        Options o;
        o.version = version;
        const std::string path = writeCram(dir.file("ours.cram"), ref, in, o);
        const auto want = samtoolsOwn(bam, ref, o);
        EXPECT_EQ(samtoolsLines(path, ref), want);
        EXPECT_EQ(canonicalAll(readOurs(path, ref)), want);
        EXPECT_EQ(want[0].rfind("z1\t16\tc\t4\t37\t*\t", 0), 0u) << want[0];
    }
}

TEST_F(CramEncode, ReadsWithoutBasesAndEditsAgainstTheReferenceComeBack)
{
    // No bases ("*"), a read N against the reference, an IUPAC base, a one-
    // and a two-base insertion, a read running past the contig's end.
    const std::string& c1 = data->contigs[2].bases;  // frag0, 1200 bases
    std::string sub = c1.substr(99, 10);
    sub[3] = 'N';
    sub[5] = 'R';
    const std::string past = c1.substr(1189) + "ACGTACGTA";
    const std::string samText =
        cramfix::samHeader(data->contigs) +
        "z1\t0\tfrag0\t50\t30\t20M\t*\t0\t0\t*\t*\n"
        "z2\t0\tfrag0\t100\t30\t10M\t*\t0\t0\t" + sub + "\tIIIIIIIIII\n"
        "z3\t0\tfrag0\t120\t30\t4M1I3M2I4M\t*\t0\t0\t" + c1.substr(119, 4) + "G" + c1.substr(123, 3) +
        "TT" + c1.substr(126, 4) + "\t*\n"
        "z4\t0\tfrag0\t1190\t30\t20M\t*\t0\t0\t" + past + "\tIIIIIIIIIIIIIIIIIIII\n";
    const std::string bam = bamfix::makeBam(data->dir, "edits", samText, false);
    Records recs(bam);
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        Options o;
        o.version = version;
        const std::string path = writeCram(data->dir.file("edits.cram"), data->ref, recs, o);
        EXPECT_EQ(shell("samtools quickcheck " + q(path)), 0);
        // CRAM 2.1 stores no "no bases" flag: such a read comes back with
        // the reference's bases, from samtools' own 2.1 files too.
        const auto want = samtoolsOwn(bam, data->ref, o);
        ASSERT_EQ(want.size(), 4u);
        EXPECT_EQ(want[0].find("\t*\t*\t") == std::string::npos, version[0] == '2') << want[0];
        EXPECT_EQ(samtoolsLines(path, data->ref), want);
        EXPECT_EQ(canonicalAll(readOurs(path, data->ref)), want);
    }
}

TEST_F(CramEncode, SoftMaskedReferenceBasesCompareInEitherCase)
{
    // A reference in runs of both cases (and an N run), and reads whose one
    // difference from it falls on each offset of their first 24 bases, so
    // that bases are compared alone and in groups across every boundary.
    ScratchDir dir("cramsoftmask");
    std::string bases = cramfix::randomContigs({{"mask", 400}}, 17)[0].bases;
    for (size_t i = 0; i < bases.size(); ++i)
        if ((i / 13) % 2)
            bases[i] = static_cast<char>(std::tolower(bases[i]));
    bases.replace(200, 5, "NNnnN");
    const std::vector<cramfix::Contig> contigs = {{"mask", bases}};
    const std::string ref = dir.file("ref.fa");
    cramfix::writeFasta(ref, contigs);
    std::string samText = cramfix::samHeader(contigs);
    for (int run = 0; run < 2; ++run) {
        for (int k = 0; k < 24; ++k) {
            const int start = run ? 190 + k : 10 + 7 * k;
            std::string seq = bases.substr(start - 1, 40);
            for (char& ch : seq)
                ch = static_cast<char>(std::toupper(ch));
            seq[k] = seq[k] == 'A' ? 'C' : 'A';
            samText += "r" + std::to_string(k) + "_" + std::to_string(start) + "\t0\tmask\t" +
                       std::to_string(start) + "\t30\t40M\t*\t0\t0\t" + seq + "\t*\n";
        }
    }
    const std::string bam = bamfix::makeBam(dir, "masked", samText, false);
    Records recs(bam);
    const auto want = canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " + q(bam))));
    ASSERT_EQ(want.size(), 48u);
    const std::string path = writeCram(dir.file("masked.cram"), ref, recs, {});
    EXPECT_EQ(samtoolsLines(path, ref, 0), want);
    EXPECT_EQ(canonicalAll(readOurs(path, ref, 0)), want);
}

// Containers ended by their owner and encoded on a pool, written in order
// through another file (the final one) after renumbering.
std::string writeDetached(const std::string& path, const std::string& ref, const Records& in,
                          thread_coop* pool)
{
    Options o;
    o.perSlice = 30;
    o.multi = 0;
    Writer fin(path, ref, in.text, o);
    Writer part(path + ".part", ref, in.text, o);
    part.fd->record_counter = 1000000;  // unrelated to the final file's
    std::vector<cram_container*> done;
    std::vector<std::future<void>> jobs;
    std::vector<int> results;
    results.reserve(4096);
    auto end = [&] {
        cram_container* c = cram_api_current_container(part.fd);
        if (!c)
            return;
        EXPECT_EQ(cram_api_next_slice(part.fd, c), 0);
        cram_api_detach_container(part.fd);
        done.push_back(c);
        results.push_back(-1);
        int* r = &results.back();
        cram_file* fd = part.fd;
        if (pool)
            jobs.push_back(pool->submit([fd, c, r] { *r = cram_api_encode_container(fd, c); }));
        else
            *r = cram_api_encode_container(fd, c);
    };
    int tid = -2;
    for (const auto& r : in.recs) {
        cram_container* c = cram_api_current_container(part.fd);
        if (c && (cram_api_container_full(c) || r->core.tid != tid))
            end();
        tid = r->core.tid;
        EXPECT_EQ(cram_api_put_record(part.fd, r.get()), 0);
    }
    end();
    if (pool)
        pool->wait(jobs);
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(cram_renumber_container(fin.fd, done[i]), 0);
        EXPECT_EQ(cram_api_write_container(fin.fd, done[i], 1), 0);
        cram_api_free_container(done[i]);
    }
    EXPECT_EQ(fin.close(), 0);
    return slurp(path);
}

TEST_F(CramEncode, PoolEncodingGivesTheSerialBytes)
{
    Options o;
    o.perSlice = 30;
    o.multi = 0;
    const std::string plain = slurp(writeCram(data->dir.file("plain.cram"), data->ref, *in, o));
    ASSERT_GT(in->recs.size(), 300u);  // record counters outgrow one byte
    EXPECT_EQ(writeDetached(data->dir.file("serial.cram"), data->ref, *in, nullptr), plain);
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(writeDetached(data->dir.file("pool.cram"), data->ref, *in, &pool), plain);
    pool.shutdown();
    EXPECT_EQ(samtoolsLines(data->dir.file("pool.cram"), data->ref), samtoolsOwn(data->bam, data->ref, {}));
}

TEST_F(CramEncode, MatesInOneSliceAttachWhenTheirFieldsAgree)
{
    // Two 10M segments of one template, in file order; all but the first
    // pair and the tie in pair order have a field the other contradicts.
    struct Seg {
        int flag, pos, mpos, tlen;
    };
    struct Case {
        const char* name;
        Seg a, b;
        bool attached;
    };
    const Case cases[] = {
        {"agree", {99, 100, 150, 60}, {147, 150, 100, -60}, true},
        {"tlenOffByOne", {99, 100, 150, 61}, {147, 150, 100, -61}, false},
        {"matePosWrong", {99, 100, 151, 60}, {147, 150, 100, -60}, false},
        {"supplementary", {99, 100, 150, 60}, {147 | 2048, 150, 100, -60}, false},
        {"tieFirstOfPairFirst", {99, 100, 100, 10}, {147, 100, 100, -10}, true},
        // Readers take the first in the file or the first of the pair as
        // the leftmost: here they disagree.
        {"tieSecondOfPairFirst", {163, 100, 100, -10}, {83, 100, 100, 10}, false},
    };
    const std::string& bases = data->contigs[0].bases;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::string samText = cramfix::samHeader(data->contigs);
        for (const Seg& g : {t.a, t.b})
            samText += "p\t" + std::to_string(g.flag) + "\tchr1\t" + std::to_string(g.pos) + "\t60\t10M\t=\t" +
                       std::to_string(g.mpos) + "\t" + std::to_string(g.tlen) + "\t" + bases.substr(g.pos - 1, 10) +
                       "\tIIIIIIIIII\n";
        const std::string bam = bamfix::makeBam(data->dir, t.name, samText, false);
        Records recs(bam);
        ASSERT_EQ(recs.recs.size(), 2u);
        const std::string path = data->dir.file("mates.cram");
        Writer w(path, data->ref, recs.text, {});
        for (const auto& r : recs.recs)
            ASSERT_EQ(cram_put_record(w.fd, r.get()), 0);
        cram_container* c = cram_api_current_container(w.fd);
        ASSERT_TRUE(c);
        ASSERT_EQ(cram_api_next_slice(w.fd, c), 0);
        cram_api_detach_container(w.fd);
        ASSERT_EQ(cram_encode_container(w.fd, c), 0);
        const cram_record* cr = c->slices[0]->crecs;
        // Attached: the first points at the next record, the second keeps
        // no mate fields of its own.
        EXPECT_EQ((cr[0].record_flags & 6) == 4, t.attached);
        EXPECT_EQ((cr[1].record_flags & 2) == 0, t.attached);
        if (t.attached) {
            EXPECT_EQ(cr[0].mate_index, 0);
        }
        ASSERT_EQ(cram_api_write_container(w.fd, c, 1), 0);
        cram_api_free_container(c);
        ASSERT_EQ(w.close(), 0);
        const auto want = canonicalAll(bamfix::lines(bamfix::capture("samtools view --no-PG " + q(bam))));
        EXPECT_EQ(samtoolsLines(path, data->ref, 0), want);
        EXPECT_EQ(canonicalAll(readOurs(path, data->ref, 0)), want);
    }
}

TEST_F(CramEncode, RenumberingShiftsLandmarksByTheHeaderGrowth)
{
    // One container encoded with counter 0 and renumbered to a counter
    // that needs more bytes.
    Writer w(data->dir.file("renum.cram"), data->ref, in->text, {});
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(cram_put_record(w.fd, in->recs[i].get()), 0);
    cram_container* c = cram_api_current_container(w.fd);
    ASSERT_TRUE(c);
    ASSERT_EQ(cram_api_next_slice(w.fd, c), 0);
    cram_api_detach_container(w.fd);
    c->record_counter = 0;
    ASSERT_EQ(cram_encode_container(w.fd, c), 0);
    const int len = c->length, land = c->landmark[0], hdr = c->slices[0]->hdr_size;
    w.fd->record_counter = int64_t(1) << 40;
    ASSERT_EQ(cram_renumber_container(w.fd, c), 0);
    const int grow = ltf8_size(int64_t(1) << 40) - ltf8_size(0);
    EXPECT_EQ(c->landmark[0], land);
    EXPECT_EQ(c->slices[0]->hdr_size, hdr + grow);
    EXPECT_EQ(c->length, len + grow);
    EXPECT_EQ(c->slices[0]->hdr->record_counter, int64_t(1) << 40);
    cram_free_container(c);
}

TEST_F(CramEncode, BasesTheReferenceCannotSupplyFailTheContainer)
{
    Writer w(data->dir.file("badref.cram"), data->ref, in->text, {});
    // The header was written; now the first contig names nothing in the FASTA.
    auto renamed = std::make_shared<std::vector<cram_ref_entry>>(*w.fd->refs->entries);
    (*renamed)[0].name = "chrX";
    w.fd->refs->entries = renamed;
    bool failed = false;
    for (const auto& r : in->recs)
        if ((failed = cram_put_record(w.fd, r.get()) < 0))
            break;
    // The container of the first contig fails when the second contig's
    // first record flushes it.
    EXPECT_TRUE(failed);
    EXPECT_NE(w.fd->err & CRAM_ERR_REFERENCE, 0);
    EXPECT_EQ(cram_api_current_container(w.fd), nullptr);
}

}  // namespace
