/*
 * Copies small VCF texts to bgzip or indexes them where they are, then checks the results with the
 * bgzip and tabix programs and by loading the index through Tabix or LinearIndex. kHeader and
 * body() supply the shared input, whose chrB records test how far a record reaches. positions()
 * asks tabix for a region, and errorOf() turns an exception into a string so that exact messages
 * can be compared.
 */
#include "readdata/vcf_copy_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "base/Exception.h"
#include "base/coop.h"
#include "readdata/GenomeIndex.h"
#include "readdata/LinearIndex.h"
#include "readdata/Tabix.h"
#include "scratch.h"
#include "vcf_test_util.h"
#include "test_util.h"

using vcftest::capture;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##contig=<ID=chrA,length=100000>\n"
    "##contig=<ID=chrB,length=50000>\n"
    "##contig=<ID=chrC,length=50000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Makes 404 records: 400 on chrA at 1, 201, up to 79801, three on chrB and one on chrC. The chrB
// record at 200 ends at 150, before it starts, so 403 are expected in the index.
std::string body()
{
    std::string s;
    for (int i = 0; i < 400; i++)
        s += "chrA\t" + std::to_string(1 + i * 200) + "\t.\tA\tC\t.\tPASS\t.\n";
    s += "chrB\t100\t.\tA\t<DEL>\t.\tPASS\tEND=500\n";
    s += "chrB\t200\t.\tA\t<DEL>\t.\tPASS\tX=1;END=150\n";
    s += "chrB\t300\t.\t" + std::string(1500, 'G') + "\tG\t.\tPASS\t.\n";
    s += "chrC\t7\t.\tA\tT\t.\tPASS\t.\n";
    return s;
}

// An empty result means that nothing was thrown. Exceptions of types not derived from Exception
// pass through to the test.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// The positions of records tabix returns for a region.
std::string positions(const std::string& file, const std::string& region)
{
    return capture("tabix " + testutil::quoted(file) + " " + region + " | cut -f 2 | tr '\\n' ' '");
}

} // namespace

TEST(VcfCopyIndex, CopiesToBgzipWithTabixIndex)
{
    ScratchDir dir("vci");
    std::string in = dir.file("in.vcf");
    std::string text = kHeader + body();
    // CR LF line ends are kept byte for byte.
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    thread_coop pool;
    pool.addThread();
    pool.addThread();
    // Runs each text once without a pool and once with it. The four copies write to the same
    // output path, so each must fully replace the one before.
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
        for (const std::string& t : {text, crlf}) {
            spit(in, t);
            std::string out = dir.file("out.vcf.gz");
            indexVcfFile({"copy", p}, in.c_str(), out.c_str());
            int st = -1;
            capture("bgzip -t " + testutil::quoted(out), &st);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(out)), t);
            EXPECT_EQ(capture("tabix -l " + testutil::quoted(out)), "chrA\nchrB\nchrC\n");
            // Both ends of the region count: 1401 is returned, while 801 and 1601 lie outside.
            EXPECT_EQ(positions(out, "chrA:1000-1401"), "1001 1201 1401 ");
            // END=500 at 100 covers 450; an END before POS is not indexed.
            EXPECT_EQ(positions(out, "chrB:450-450"), "100 300 ");
            // The long REF (past the first 1023 bytes of its line) reaches 1799.
            EXPECT_EQ(positions(out, "chrB:1700-1700"), "300 ");
            EXPECT_EQ(positions(out, "chrC"), "7 ");
            Tabix ours{GenomeIndex::Param()};
            ASSERT_TRUE(ours.load(out));
            EXPECT_EQ(ours.contigs().size(), 3u);
            EXPECT_EQ(ours.total() > 0, true);
        }
    }
    pool.shutdown();
}

TEST(VcfCopyIndex, IndexesInPlace)
{
    ScratchDir dir("vci");
    std::string text = kHeader + body();
    std::string gz = dir.file("x.vcf.gz");
    spit(dir.file("x.vcf"), text);
    capture("bgzip -c " + testutil::quoted(dir.file("x.vcf")) + " > " + testutil::quoted(gz));
    // A leftover index of the other kind is planted beside the compressed file; indexing must
    // remove it as well as write the tabix index.
    spit(gz + ".idx", "stale");
    // A null output means that the input is indexed where it is, without a copy.
    indexVcfFile({"idx", nullptr}, gz.c_str(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(gz + ".idx"));
    EXPECT_EQ(capture("tabix -l " + testutil::quoted(gz)), "chrA\nchrB\nchrC\n");
    EXPECT_EQ(positions(gz, "chrA:1000-1401"), "1001 1201 1401 ");
    EXPECT_EQ(positions(gz, "chrB:450-450"), "100 300 ");

    std::string plain = dir.file("x.vcf");
    indexVcfFile({"idx", nullptr}, plain.c_str(), nullptr);
    LinearIndex li{GenomeIndex::Param()};
    ASSERT_TRUE(li.load(plain));
    // One fewer than the 404 records of body(), because of the record whose END precedes its POS.
    EXPECT_EQ(li.total(), 403);
    ChunkList c;
    // Only the record at 300 reaches position 1700, yet the chunk starts at the byte offset of the
    // first chrB record: the index gives a place to start reading, not the exact record.
    ASSERT_TRUE(li.getContigIndex("chrB")->query(1700, 1701, c));
    EXPECT_EQ(c.front().first, static_cast<int64_t>(text.find("chrB\t100")));
}

TEST(VcfCopyIndex, CopiesStandardInput)
{
    ScratchDir dir("vci");
    std::string in = dir.file("in.vcf");
    spit(in, kHeader + body());
    int saved = dup(0);
    int fd = ::open(in.c_str(), O_RDONLY);
    dup2(fd, 0);
    ::close(fd);
    std::string out = dir.file("o.vcf.gz");
    // Going through errorOf() keeps an Exception from leaving the test while descriptor 0 still
    // points at the file. The error is checked only after standard input has been put back.
    std::string err = errorOf([&] { indexVcfFile({"copy", nullptr}, "-", out.c_str()); });
    dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(err, "");
    EXPECT_EQ(capture("bgzip -dc " + testutil::quoted(out)), kHeader + body());
    EXPECT_EQ(positions(out, "chrC"), "7 ");
}

TEST(VcfCopyIndex, Errors)
{
    ScratchDir dir("vci");
    std::string in = dir.file("in.vcf");
    std::string out = dir.file("o.vcf.gz");
    struct Case {
        const char* what;
        std::string text;
        std::string message; // after "Error: c: "
    };
    std::vector<Case> cases = {
        {"contig again", std::string(kHeader) + "chrA\t5\t.\tA\tC\n" + "chrB\t5\t.\tA\tC\n" + "chrA\t9\t.\tA\tC\n",
         "Input file " + in + " is not sorted at line 10 (chrA:9)\n"},
        {"start before previous", std::string(kHeader) + "chrA\t50\t.\tA\tC\n" + "chrA\t40\t.\tAAAA\tC\n",
         "Input file " + in + " is not sorted at line 9 (chrA:40)\n"},
        {"too few fields", std::string(kHeader) + "chrA\t50\t.\n", "Too few fields at line 8\n"},
        {"truncated", std::string(kHeader) + "chrA\t50\t.\tA\tC", "Truncated file " + in + "\n"},
    };
    for (const Case& c : cases) {
        spit(in, c.text);
        // All cases share one output name, so an index left from an earlier case would spoil the
        // check that a failed copy leaves none.
        unlink((out + ".tbi").c_str());
        EXPECT_EQ(errorOf([&] { indexVcfFile({"c", nullptr}, in.c_str(), out.c_str()); }), "Error: c: " + c.message)
            << c.what;
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi")) << c.what;
    }
    // Messages marked invalid are compared whole. The others end in a comma and a space because
    // further text follows, so only the beginning is compared.
    struct Usage {
        const char *in, *out;
        std::string message;
        bool invalid;
    };
    std::vector<Usage> usage = {
        {"-", nullptr, "Error: c: Indexing of stdin not supported\n", true},
        {in.c_str(), "-", "Error: c: Output to stdout not supported\n", true},
        {in.c_str(), "/no/such/dir/o.vcf.gz", "Error: c: Failed to create file /no/such/dir/o.vcf.gz, ", false},
        {"/no/such.vcf", nullptr, "Error: c: Failed to open file /no/such.vcf, ", false},
    };
    for (const Usage& u : usage) {
        try {
            indexVcfFile({"c", nullptr}, u.in, u.out);
            ADD_FAILURE() << u.message;
        } catch (const InvalidArgument& e) {
            EXPECT_TRUE(u.invalid);
            EXPECT_EQ(e.what(), u.message);
        } catch (const RuntimeError& e) {
            EXPECT_FALSE(u.invalid);
            EXPECT_EQ(std::string(e.what()).rfind(u.message, 0), 0u) << e.what();
        }
    }
}

TEST(VcfCopyIndex, PositionsBeyondThe32BitRangeAreLeftOutOfTheIndex)
{
    // atoll saturates on such numbers; the line is copied but has no place
    // a plain index can give it, like before the saturation was bounded.
    ScratchDir dir("vcihuge");
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, a position before the 7 of the
    // first record.
    std::string text = std::string(kHeader) + "chrC\t7\t.\tA\tT\t.\tPASS\t.\n" +
                       "chrC\t99999999999999999999\t.\tAAA\tT\t.\tPASS\t.\n" + "chrC\t4294967297\t.\tA\tT\t.\tPASS\t.\n";
    std::string plain = dir.file("h.vcf");
    spit(plain, text);
    indexVcfFile({"idx", nullptr}, plain.c_str(), nullptr);
    LinearIndex li{GenomeIndex::Param()};
    ASSERT_TRUE(li.load(plain));
    // Only the record at 7 is counted; the other two do not make the indexing fail.
    EXPECT_EQ(li.total(), 1);
}
