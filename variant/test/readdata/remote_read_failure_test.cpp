// A server that stops answering is a read failure of the input, not an index
// made for another version of the file: the message must name the I/O error
// and must not send the user off to rebuild an index that is fine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "base/Exception.h"
#include "bamfile_fixture.h"
#include "loopback.h"
#include "readdata/BAMHandle.h"
#include "readdata/VCFCache.h"
#include "scratch.h"
#include "test_util.h"
#include "vcf_fixture.h"

namespace {

using loopback::PyServer;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Over 1 MiB compressed, so that the GET at the index's end is a request of
// its own and not served from the first buffer.
std::string bigVcfBody(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    for (int i = 0; i < n; ++i) {
        std::string noise(48, ' ');
        for (char& c : noise)
            c = "0123456789abcdef"[rng() & 15];
        s += "chr1\t" + std::to_string(100 + 10 * i) + "\t.\tA\tC\t50\tPASS\tX=" + noise + "\n";
    }
    return s;
}

TEST(RemoteReadFailure, TabixEndProbeTellsAFailedReadFromAStaleIndex)
{
    ScratchDir d("remoteprobe");
    PyServer server(d.file("srv"));
    const std::string header = vcffix::header({{"chr1", 10000000}}, false);
    const std::string plain = d.file("v.vcf"), gz = plain + ".gz";
    auto bgzip = [&](const std::string& body) {
        spit(plain, header + body);
        return shell("bgzip -f -c " + testutil::quoted(plain) + " > " + testutil::quoted(gz));
    };
    // The index of the first 40,000 of 100,000 records, kept for the stale case.
    ASSERT_EQ(bgzip(bigVcfBody(40000, 3)), 0);
    ASSERT_EQ(shell("tabix -f -p vcf " + testutil::quoted(gz)), 0);
    const std::string oldIndex = slurp(gz + ".tbi");
    ASSERT_EQ(bgzip(bigVcfBody(100000, 3)), 0);
    ASSERT_EQ(shell("tabix -f -p vcf " + testutil::quoted(gz)), 0);
    ASSERT_GT(slurp(gz).size(), size_t{1} << 21);

    // GETs of the data at open: the end-of-file marker, the first buffer,
    // then the probe at the index's end.
    const json serveAll = json::object();
    const json probeFails = {{"GET /v.vcf.gz",
                              {{{"file", "v.vcf.gz"}}, {{"file", "v.vcf.gz"}}, {{"status", 500}}}}};
    const struct {
        const char* what;
        bool staleIndex;
        json routes;
        const char* expected; // null: opens
    } cases[] = {
        {"own index, every range served", false, serveAll, nullptr},
        {"index of the earlier version", true, serveAll, "the index is stale"},
        {"own index, the GET at its end fails", false, probeFails, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.addFile("v.vcf.gz", slurp(gz));
        server.addFile("v.vcf.gz.tbi", c.staleIndex ? oldIndex : slurp(gz + ".tbi"));
        server.setRoutes(c.routes);
        try {
            VCFCache cache(server.url("/v.vcf.gz"), GenomeIndex::Param());
            EXPECT_EQ(c.expected, nullptr) << "opened";
        } catch (const RuntimeError& e) {
            ASSERT_NE(c.expected, nullptr) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
            if (!c.staleIndex) {
                EXPECT_THAT(e.what(), Not(HasSubstr("stale")));
            }
        }
    }
}

TEST(RemoteReadFailure, AFailedReadAfterAnIndexSeekDoesNotBlameTheIndex)
{
    REQUIRE_SAMTOOLS();
    ScratchDir d("remotebamread");
    PyServer server(d.file("srv"));
    // Random bases compress badly: several MiB, so the second contig's
    // records lie outside the buffer filled at open.
    const std::string bam =
        bamfix::makeBam(d, "r", bamfix::randomSam(11, {{"c1", 2000000}, {"c2", 2000000}}, 20000, 0), true);
    server.addFile("r.bam", slurp(bam));
    server.addFile("r.bam.bai", slurp(bam + ".bai"));
    ASSERT_GT(slurp(bam).size(), size_t{3} << 20);

    std::unique_ptr<BAMHandle> h(BAMHandle::create(server.url("/r.bam").c_str(), nullptr, true));
    ASSERT_EQ(h->readHeader(), 0) << h->errorMessage();
    auto cursor = h->newFetchState();
    // From here on the server answers every read with 500.
    server.setRoutes({{"GET /r.bam", {{{"status", 500}}}}});
    try {
        cursor->fetch(1, 1000000, 1001000, 1000000);
        ADD_FAILURE() << "read records from a server that answers 500";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Input/output error"));
        EXPECT_THAT(e.what(), Not(HasSubstr("stale")));
    }
}

} // namespace
