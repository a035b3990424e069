#ifndef VARIANT_TEST_ALGO_VCALL_PLANTED_VARIANTS_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_PLANTED_VARIANTS_FIXTURE_H

// The callers' end-to-end suites: a diploid sample with planted SNPs and
// indels, reads simulated from real sequence (scripts/gen-variant-data.sh),
// made once per test directory and copied into each suite's scratch
// folder; runs of the real driver on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_process.h"
#include "readdata/scratch.h"

namespace planted {

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// POS, REF, ALT and GT ("|" read as "/") of the data lines of a VCF.
inline std::set<std::string> calls(const std::string& path, bool truthPhased)
{
    int st = -1;
    std::set<std::string> out;
    const std::string cmd = std::string(truthPhased ? "cat " : "bgzip -dc ") + testutil::quoted(path);
    for (const std::string& l : lines(testutil::shellOut(cmd, &st))) {
        if (l.empty() || l[0] == '#')
            continue;
        std::istringstream f(l);
        std::vector<std::string> c;
        std::string x;
        while (std::getline(f, x, '\t'))
            c.push_back(x);
        const bool nonRefOnly = c.size() >= 5 && c[4] == "<NON_REF>";
        if (c.size() < 10 || nonRefOnly)
            continue;
        std::string gt = c[9].substr(0, c[9].find(':'));
        std::replace(gt.begin(), gt.end(), '|', '/');
        std::string alt = c[4];
        const size_t nr = alt.find(",<NON_REF>");
        if (nr != std::string::npos)
            alt.resize(nr);
        out.insert(c[1] + " " + c[3] + " " + alt + " " + gt);
    }
    return out;
}

// Simulating and aligning the reads costs seconds, and every test runs in a
// process of its own: the same script with the same arguments makes the same
// bytes, so a sample is made once under the test directory (keyed by the
// script, named by prefix) and each suite takes a copy into dir, which it may
// write beside. False when the script fails or the copy is incomplete.
inline bool copySample(ScratchDir& dir, const std::string& scriptArgs, const std::string& prefix)
{
    const std::string script = testutil::sourceDir() + "/scripts/gen-variant-data.sh";
    const char* root = std::getenv("VARIANT_TEST_TMP");
    char key[24];
    snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(testutil::readFile(script)));
    const std::string shared = std::string(root && *root ? root : "/tmp") + "/" + prefix + key;
    if (!std::filesystem::exists(shared + "/truth.vcf")) {
        int st = -1;
        const std::string made = dir.file("made");
        const std::string log = testutil::shellOut(
            "bash " + testutil::quoted(script) + " " + testutil::quoted(made) + " " + scriptArgs + " 2>&1", &st);
        if (st != 0) {
            fprintf(stderr, "%s\n", log.c_str());
            return false;
        }
        // Whole or not at all; another process may have placed it first.
        std::error_code ec;
        std::filesystem::rename(made, shared, ec);
    }
    std::error_code ec;
    std::filesystem::copy(shared, dir.path(), std::filesystem::copy_options::recursive, ec);
    return !ec && std::filesystem::exists(dir.file("truth.vcf"));
}

class PlantedVariantsTest : public testing::Test {
protected:
    // Skips the suite's tests when a tool that makes the sample is missing.
    static void SetUpTestSuite()
    {
        int st = -1;
        testutil::shellOut("bcftools --version && tabix --version && samtools --version && bwa 2>&1 | grep -q "
                           "Version && command -v art_illumina && test -r /usr/share/doc/vt/examples/ref/20.fa.gz",
                           &st);
        if (st != 0)
            return;
        dir_ = new ScratchDir("planted");
        ready_ = copySample(*dir_, "", "planted_sample_");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "bcftools, tabix, samtools, bwa, art_illumina or vt-examples not installed";
        ASSERT_TRUE(ready_);
    }

    // ref.fa, reads.bam and truth.vcf, and whatever a test writes there.
    static std::string file(const std::string& name) { return dir_->file(name); }

    static testutil::ProcessResult runAlgo(const std::string& algo, const std::vector<std::string>& driverArgs,
                                           const std::vector<std::string>& algoArgs)
    {
        std::vector<std::string> args = {"-r", file("ref.fa"), "-i", file("reads.bam")};
        args.insert(args.end(), driverArgs.begin(), driverArgs.end());
        args.insert(args.end(), {"--algo", algo});
        args.insert(args.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runProcess(testutil::driverPath(), args);
    }

    // Reference blocks and records cover every base of the contig once.
    static void checkTiling(const std::string& path)
    {
        int st = -1;
        std::string q = testutil::shellOut("bcftools query -f '%POS\\t%INFO/END\\t%REF\\n' " +
                                           testutil::quoted(path), &st);
        ASSERT_EQ(st, 0);
        uint32_t next = 1;
        for (const std::string& l : lines(q)) {
            std::istringstream f(l);
            std::string pos, end, ref;
            f >> pos >> end >> ref;
            const uint32_t p = static_cast<uint32_t>(std::stoul(pos));
            const uint32_t e = end == "." ? p + static_cast<uint32_t>(ref.size()) - 1
                                          : static_cast<uint32_t>(std::stoul(end));
            // A deletion's REF may reach past the block that follows it.
            ASSERT_LE(p, next) << "gap before " << l;
            if (end != ".") {
                ASSERT_EQ(p, next) << "block overlaps at " << l;
            }
            next = std::max(next, e + 1);
        }
        int64_t length = 0;
        std::istringstream fai(testutil::readFile(file("ref.fa.fai")));
        std::string name;
        fai >> name >> length;
        EXPECT_EQ(next, static_cast<uint32_t>(length) + 1);
    }

    // The decompressed text without the run header line (date and command).
    static std::string textWithoutRunLine(const std::string& path)
    {
        int st = -1;
        std::string out;
        for (const std::string& l : lines(testutil::shellOut("bgzip -dc " + testutil::quoted(path), &st)))
            if (l.compare(0, 22, "##QuorvaneCommandLine.") != 0)
                out += l + "\n";
        EXPECT_EQ(st, 0) << path;
        return out;
    }

    inline static ScratchDir* dir_ = nullptr;
    inline static bool ready_ = false;
};

} // namespace planted

#endif
