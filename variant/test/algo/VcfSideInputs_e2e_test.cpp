// Every algo that reads a known-sites, dbSNP or given-alleles VCF beside its
// main input, run through the driver on the callers' simulated sample: one
// reader rule for all of them. A malformed, out-of-order or off-contig
// record stops the run with the file and the record named and no output
// left behind; a last line without its newline is read like any other.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "algo/vcall/planted_variants_fixture.h"
#include "test_util.h"

namespace {

using planted::lines;
using testutil::quoted;

class VcfSideInputs : public planted::PlantedVariantsTest {
protected:
    // Each algo with the side input in its place; {} stands for it.
    struct Reader {
        const char* name;
        bool reads; // takes the BAM input
        std::vector<std::string> args;
    };

    static std::vector<Reader> readers()
    {
        const std::string good = file("truth.vcf.gz");
        return {
            {"QualCal", true, {"-k", "{}", "out.table"}},
            {"Realigner", true, {"-k", "{}", "out.bam"}},
            {"Haplotyper", true, {"-d", "{}", "out.vcf.gz"}},
            {"Haplotyper", true, {"--given", "{}", "out.vcf.gz"}},
            {"Genotyper", true, {"-d", "{}", "out.vcf.gz"}},
            {"Genotyper", true, {"--given", "{}", "out.vcf.gz"}},
            {"SequenceArtifactMetricsAlgo", true, {"--dbsnp", "{}", "out"}},
            {"CollectVCMetrics", false, {"-v", good, "-d", "{}", "out"}},
            {"CollectVCMetrics", false, {"-v", "{}", "-d", good, "out"}},
            {"GVCFtyper", false, {"-d", "{}", "-v", file("sample.g.vcf.gz"), "out.vcf.gz"}},
        };
    }

    void SetUp() override
    {
        planted::PlantedVariantsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!std::filesystem::exists(file("sample.g.vcf.gz"))) {
            auto r = runAlgo("Haplotyper", {}, {"--emit_mode", "gvcf", file("sample.g.vcf.gz")});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        if (!std::filesystem::exists(file("truth.vcf.gz"))) {
            ASSERT_EQ(bgzipAndIndex(testutil::readFile(file("truth.vcf")), "truth.vcf.gz"), "");
        }
    }

    // Writes text bgzip-compressed (stored: uncompressed blocks) and, unless
    // told not to, tabix-indexed; "" or the tools' complaint.
    static std::string bgzipAndIndex(const std::string& text, const std::string& name, bool stored = false,
                                     bool index = true)
    {
        const std::string path = file(name);
        spit(path + ".txt", text);
        int st = -1;
        std::string log = testutil::shellOut(std::string("bgzip ") + (stored ? "-l 0 " : "") + "-c " +
                                                 quoted(path + ".txt") + " > " + quoted(path) +
                                                 (index ? " && tabix -f -p vcf " + quoted(path) : "") + " 2>&1",
                                             &st);
        return st == 0 ? "" : log;
    }

    // Runs a reader with side input `input`, its outputs in a directory of
    // their own.
    static testutil::ProcessResult run(const Reader& reader, const std::string& input, const std::string& outDir)
    {
        std::filesystem::create_directories(outDir);
        std::vector<std::string> args = {"-r", file("ref.fa")};
        if (reader.reads)
            args.insert(args.end(), {"-i", file("reads.bam")});
        args.insert(args.end(), {"--algo", reader.name});
        for (const std::string& a : reader.args) {
            if (a == "{}")
                args.push_back(input);
            else if (a.rfind("out", 0) == 0)
                args.push_back(outDir + "/" + a);
            else
                args.push_back(a);
        }
        return testutil::runProcess(testutil::driverPath(), args);
    }

    static std::string describe(const Reader& r) { return std::string(r.name) + " " + r.args[0] + " " + r.args[1]; }

    // The truth set's data lines, its header apart.
    static void split(std::string& header, std::vector<std::string>& data)
    {
        for (const std::string& l : lines(testutil::readFile(file("truth.vcf")))) {
            if (l.empty())
                continue;
            if (l[0] == '#')
                header += l + "\n";
            else
                data.push_back(l);
        }
    }
};

TEST_F(VcfSideInputs, EveryReaderStopsAtABadRecordNamingFileAndRecord)
{
    std::string header;
    std::vector<std::string> data;
    split(header, data);
    ASSERT_GT(data.size(), 20u);
    auto join = [&](const std::vector<std::string>& d) {
        std::string t = header;
        for (const std::string& l : d)
            t += l + "\n";
        return t;
    };
    auto posOf = [](const std::string& l) { return l.substr(7, l.find('\t', 7) - 7); };

    // Ten columns cut to five.
    std::vector<std::string> few = data;
    size_t cut = 0;
    for (int tabs = 0; tabs < 5; tabs++)
        cut = few[10].find('\t', cut + 1);
    few[10].resize(cut);
    ASSERT_EQ(bgzipAndIndex(join(few), "few.vcf.gz"), "");

    // Two lines of equal length swapped after indexing, in a file of stored
    // blocks so that every offset in the index stays valid.
    size_t k = 1;
    while (k + 1 < data.size() && data[k].size() != data[k + 1].size())
        k++;
    ASSERT_LT(k + 1, data.size());
    ASSERT_EQ(bgzipAndIndex(join(data), "unsorted.vcf.gz", true), "");
    std::vector<std::string> swapped = data;
    std::swap(swapped[k], swapped[k + 1]);
    ASSERT_EQ(bgzipAndIndex(join(swapped), "unsorted.vcf.gz", true, false), "");

    // One record past the contig's 12,000 bases.
    std::vector<std::string> beyond = data;
    beyond.push_back("chr20v\t12010\t.\tA\tG\t.\tPASS\t.\tGT\t0|1");
    ASSERT_EQ(bgzipAndIndex(join(beyond), "beyond.vcf.gz"), "");

    struct Case {
        const char* file;
        std::string message; // after "<path>: " or naming the path
    } cases[] = {
        // Readers that read the header also ask for its sample column.
        {"few.vcf.gz", "Corrupted vcf file %s: record chr20v:" + posOf(data[10]) + " has 5 columns, "},
        {"unsorted.vcf.gz", "Unsorted vcf file %s: record chr20v:" + posOf(swapped[k + 1]) + " comes after position " +
                                posOf(swapped[k])},
        {"beyond.vcf.gz", "Record chr20v:12010 of vcf file %s starts past the end of contig chr20v in the reference "
                          "(12000 bases)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string want = c.message;
        want.replace(want.find("%s"), 2, file(c.file));
        for (const Reader& reader : readers()) {
            const std::string outDir = file("bad" + std::to_string(n++));
            auto r = run(reader, file(c.file), outDir);
            EXPECT_NE(r.status, 0) << describe(reader) << " " << c.file;
            EXPECT_NE(r.err.find(want), std::string::npos) << describe(reader) << "\n" << r.err;
            EXPECT_TRUE(std::filesystem::is_empty(outDir)) << describe(reader) << " " << c.file;
        }
    }
}

TEST_F(VcfSideInputs, EveryReaderReadsALastLineWithoutNewline)
{
    std::string text = testutil::readFile(file("truth.vcf"));
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    ASSERT_EQ(bgzipAndIndex(text, "nonl.vcf.gz"), "");
    int n = 0;
    for (const Reader& reader : readers()) {
        const std::string with = file("with" + std::to_string(n)), without = file("without" + std::to_string(n));
        n++;
        auto a = run(reader, file("truth.vcf.gz"), with);
        auto b = run(reader, file("nonl.vcf.gz"), without);
        ASSERT_EQ(a.status, 0) << describe(reader) << "\n" << a.err;
        ASSERT_EQ(b.status, 0) << describe(reader) << "\n" << b.err;
        // The same records give the same outputs; only lines naming the
        // input or the run may differ.
        auto textOf = [](const std::string& path) {
            std::string raw = path.ends_with(".bam")  ? testutil::shellOut("samtools view " + quoted(path))
                              : path.ends_with(".gz") ? testutil::shellOut("bgzip -dc " + quoted(path))
                                                      : testutil::readFile(path);
            std::string out;
            for (const std::string& l : lines(raw))
                if (l.find("truth.vcf.gz") == std::string::npos && l.find("nonl.vcf.gz") == std::string::npos &&
                    l.find("CommandLine") == std::string::npos)
                    out += l + "\n";
            return out;
        };
        size_t compared = 0;
        for (const auto& e : std::filesystem::directory_iterator(with)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".tbi") || name.ends_with(".bai") || name.ends_with(".idx"))
                continue;
            EXPECT_EQ(textOf(with + "/" + name), textOf(without + "/" + name)) << describe(reader) << " " << name;
            compared++;
        }
        EXPECT_GT(compared, 0u) << describe(reader);
    }
}

TEST_F(VcfSideInputs, AFileWithoutItsEofBlockIsNamedOnce)
{
    const std::string sites = testutil::readFile(file("truth.vcf.gz"));
    const std::string gvcf = testutil::readFile(file("sample.g.vcf.gz"));
    // The 28-byte empty block that ends a BGZF file.
    spit(file("cut.vcf.gz"), sites.substr(0, sites.size() - 28));
    spit(file("cut.vcf.gz.tbi"), testutil::readFile(file("truth.vcf.gz.tbi")));
    spit(file("cut.g.vcf.gz"), gvcf.substr(0, gvcf.size() - 28));
    spit(file("cut.g.vcf.gz.tbi"), testutil::readFile(file("sample.g.vcf.gz.tbi")));
    // QualCal opens its known sites twice: to check them, then to read them.
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "4", "-r", file("ref.fa"), "--algo", "GVCFtyper", "-d", file("cut.vcf.gz"), "-v", file("cut.g.vcf.gz"),
         file("cut-out.vcf.gz")},
        {"-t", "4", "-r", file("ref.fa"), "-i", file("reads.bam"), "--algo", "QualCal", "-k", file("cut.vcf.gz"),
         file("cut-out.table")},
    };
    for (const std::vector<std::string>& args : runs) {
        auto r = testutil::runProcess(testutil::driverPath(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* name : {"cut.vcf.gz", "cut.g.vcf.gz"}) {
            if (std::find(args.begin(), args.end(), file(name)) == args.end())
                continue;
            const std::string warning =
                "Warning: EOF marker is absent in " + file(name) + ". The input is probably truncated\n";
            EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
        }
    }
    auto r = testutil::runProcess(testutil::driverPath(),
                                  {"-r", file("ref.fa"), "--algo", "GVCFtyper", "-d", file("truth.vcf.gz"), "-v",
                                   file("sample.g.vcf.gz"), file("whole-out.vcf.gz")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("EOF marker"), std::string::npos) << r.err;
}

} // namespace
