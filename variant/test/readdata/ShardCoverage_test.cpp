/*
 * Checks that a merge stops on partial files whose shards do not tile the contigs. The tests build
 * VCF headers as text, and all but the runShards test feed them to ShardCoverage with add, in
 * merge order, then call finish, which can report what is known only once no file follows. A
 * refused merge shows up as a RuntimeError whose text is compared with a table. The later tests
 * settle which files count as partial, what happens without contig lines, and which run line
 * supplies the shards.
 */
#include "readdata/ShardCoverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"

namespace {

// A partial file's header as a sharded run writes it; driverArgs stand
// between the driver's path and --algo.
std::string header(const std::string& driverArgs, bool contigs = true)
{
    std::string h = "##fileformat=VCFv4.2\n";
    // These lengths (1000, 500 and 300) close the ranges the tests expect: a bare --shard chr2 is
    // reported as chr2:1-500, and a lone chr1:1-300 leaves chr1:301-1000 open.
    if (contigs)
        h += "##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=500>\n##contig=<ID=chr3,length=300>\n";
    // The --shard chr9 after --algo is bait. Only options before --algo belong to the driver, so a
    // parser that reads on would pick up a shard on a contig the header does not declare.
    h += "##QuorvaneCommandLine.Haplotyper=<ID=Haplotyper,Version=\"1\",Date=\"2026-01-01T00:00:00Z\","
         "CommandLine=\"/bin/driver -r ref.fa -i in.bam " +
         driverArgs + " --algo Haplotyper --shard chr9 out.g.vcf.gz\">\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
}

// The error a merge of these partial files' headers (named f0, f1, ...)
// stops with, or "".
std::string mergeError(const char* algo, const std::vector<std::string>& headers)
{
    ShardCoverage coverage(algo);
    try {
        // The index gives both the file's name and its place in the merge, so f1 in a message is
        // the second header, and "the file before it" is f0.
        for (size_t i = 0; i < headers.size(); i++)
            coverage.add("f" + std::to_string(i), headers[i]);
        // A gap after the last file can only be found here, since add cannot know that no further
        // file will come. Leaving this call out would make "the last file missing" pass unnoticed.
        coverage.finish();
    } catch (const RuntimeError& e) {
        // Only the first problem is returned, because the exception ends the loop. Any other
        // exception type passes through and fails the test.
        return e.what();
    }
    return "";
}

// Shards are 1-based with both ends included, so chr1:1-400 must be followed by chr1:401. A contig
// that any shard touches must be covered from 1 to its length, while one that no shard names may
// be skipped. Within one run, shards may come in any order and overlap: 1-400 with 301-700 counts
// as 1-700, and 11-20 inside 1-700 must not pull the end back to 20. Between files an overlap is
// an error, as is a shard that lies wholly before the previous one.
TEST(ShardCoverage, PartialFilesMustTileTheContigsInOrder)
{
    struct Case {
        const char* what;
        std::vector<std::string> runs; // the driver options of each file's run, in merge order
        std::string error;             // "" when the files tile
    } cases[] = {
        {"in order", {"--shard chr1:1-400", "--shard chr1:401-1000", "--shard chr2 --shard chr3"}, ""},
        {"several shards a run, any order", {"--shard chr1:401-1000,chr1:1-400", "--shard=chr2"}, ""},
        {"a shard past the contig's end", {"--shard chr1:1-600", "--shard chr1:601-5000"}, ""},
        {"a run's own shards overlap", {"--shard chr1:1-400 --shard chr1:301-700", "--shard chr1:701-1000"}, ""},
        {"a run's shard inside another", {"--shard chr1:1-700,chr1:11-20", "--shard chr1:701-1000,chr2"}, ""},
        // Runs may skip contigs whole (decoys between chromosomes).
        {"a contig left out whole", {"--shard chr1", "--shard chr3"}, ""},
        {"a run that was not sharded", {"--shard chr1:1-400", "-t 4"}, ""},
        // The merge joined the partial file's leading block to a section
        // written whole and dropped every record of it and of the files after.
        {"a sharded run after one that was not",
         {"--interval chr1:1-400", "--shard chr1:401-1000"},
         "Haplotyper: Input file f1 is a partial file of a sharded run, but f0 before it was not written by one"},
        {"a sharded run after an unsharded one in the middle",
         {"--shard chr1:1-400", "--interval chr1:401-700", "--shard chr1:701-1000"},
         "Haplotyper: Input file f2 is a partial file of a sharded run, but f1 before it was not written by one"},
        {"runs that were not sharded only", {"--interval chr1:1-400", "--interval chr1:401-1000"}, ""},
        {"the first file missing",
         {"--shard chr1:401-1000"},
         "Haplotyper: Input file f0 leaves a gap before it: chr1:1-400 is in no input file"},
        {"a file missing inside a contig",
         {"--shard chr1:1-300", "--shard chr1:401-1000"},
         "Haplotyper: Input file f1 leaves a gap before it: chr1:301-400 is in no input file"},
        {"a contig's end missing",
         {"--shard chr1:1-300", "--shard chr2"},
         "Haplotyper: Input file f1 leaves a gap before it: chr1:301-1000 is in no input file"},
        {"the last file missing",
         {"--shard chr1:1-300"},
         "Haplotyper: Input file f0 leaves a gap after it: chr1:301-1000 is in no input file"},
        {"a file given twice",
         {"--shard chr1:1-400", "--shard chr1:1-400"},
         "Haplotyper: Input file f1 overlaps the file before it: shards chr1:1-400 and chr1:1-400"},
        {"shards that overlap",
         {"--shard chr1:1-400", "--shard chr1:301-1000"},
         "Haplotyper: Input file f1 overlaps the file before it: shards chr1:301-1000 and chr1:1-400"},
        {"files out of order",
         {"--shard chr1:1-400", "--shard chr1:401-1000", "--shard chr1:1-400"},
         "Haplotyper: Input file f2 out of order: its shard chr1:1-400 comes before the shard chr1:401-1000 of the "
         "file before it"},
        {"contigs out of order",
         {"--shard chr1", "--shard chr3", "--shard chr2"},
         "Haplotyper: Input file f2 out of order: its shard chr2:1-500 comes before the shard chr3:1-300"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        for (const std::string& r : c.runs)
            headers.push_back(header(r));
        // The algo name passed here is the one in the headers' run line and the prefix of the
        // expected messages.
        const std::string error = mergeError("Haplotyper", headers);
        // The empty case needs its own exact comparison, since find("") succeeds on any text and
        // would accept an unexpected error. The others match a part of the message, so a table
        // entry may stop early, as the last one does.
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.what;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// A merged output keeps the run line of its first partial file but holds no
// block line: it is complete, like the output of a run that was not sharded.
TEST(ShardCoverage, MergedOutputsAreNotPartialFiles)
{
    // blockLines becomes the third argument of add. With false the file counts as complete
    // whatever its run line says, so "--shard chr2:1-100" leaves no gap at chr2:101-500.
    struct File {
        const char* run;
        bool blockLines;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::string error;
    } cases[] = {
        {"after a run that was not sharded", {{"--interval chr1", false}, {"--shard chr2:1-100", false}}, ""},
        {"after partial files", {{"--shard chr1", true}, {"--shard chr2:1-100", false}}, ""},
        {"two merged outputs", {{"--shard chr1:1-10", false}, {"--shard chr2:1-100", false}}, ""},
        {"a partial file after a merged output",
         {{"--shard chr1:1-10", false}, {"--shard chr2", true}},
         "Haplotyper: Input file f1 is a partial file of a sharded run, but f0 before it was not written by one"},
    };
    for (const Case& c : cases) {
        ShardCoverage coverage("Haplotyper");
        std::string error;
        try {
            // The flag is passed explicitly here. The two-argument calls in the other tests expect
            // their sharded files to be judged as partial ones.
            for (size_t i = 0; i < c.files.size(); i++)
                coverage.add("f" + std::to_string(i), header(c.files[i].run), c.files[i].blockLines);
            coverage.finish();
        } catch (const RuntimeError& e) {
            error = e.what();
        }
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.what;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// The files are out of order, 401-1000 before 1-400, which would be refused if the header gave
// contig lengths. There is nothing to compare: an exception from add or finish fails the test by
// itself.
TEST(ShardCoverage, NothingIsCheckedWithoutContigLines)
{
    ShardCoverage coverage("Haplotyper");
    coverage.add("f0", header("--shard chr1:401-1000", false));
    coverage.add("f1", header("--shard chr1:1-400", false));
    coverage.finish();
}

// The older Genotyper line also names chr2 before its --algo, so a count of 3 shows that neither
// that line nor the chr9 after --algo was read. Shards come back in the order written, across both
// the comma list and the repeated option.
TEST(ShardCoverage, ShardsComeFromTheDriverPartOfTheLastRunLine)
{
    const std::string older = "##QuorvaneCommandLine.Genotyper=<ID=Genotyper,CommandLine=\"driver --shard chr2 "
                              "--algo Genotyper out\">\n";
    const auto shards = ShardCoverage::runShards(older + header("--shard chr1:11-20,chr3:5 --shard=chr2"));
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards[0].contig, "chr1");
    // Positions are stored with a 0-based start and an exclusive end: 11-20 becomes 10 and 20, and
    // the single base chr3:5 becomes 4 and 5.
    EXPECT_EQ(shards[0].start, 10u);
    EXPECT_EQ(shards[0].end, 20u);
    EXPECT_EQ(shards[1].contig, "chr3");
    EXPECT_EQ(shards[1].start, 4u);
    EXPECT_EQ(shards[1].end, 5u);
    EXPECT_EQ(shards[2].contig, "chr2");
    // runShards does not apply contig lengths, so a whole contig ends at the largest value rather
    // than at 500.
    EXPECT_EQ(shards[2].end, UINT32_MAX);
    EXPECT_TRUE(ShardCoverage::runShards(header("-t 2")).empty());
}

// The merging algo is GVCFtyper, and its line comes first here, so the rule of taking the last run
// line would pick the Haplotyper one. Every file would then claim chr1, and the tiling pair chr1
// and chr2 would be refused as an overlap.
TEST(ShardCoverage, TheMergingAlgosOwnRunLineWinsOverItsInputsLines)
{
    // A joint caller's header: its own line, then the line its input GVCF
    // carried from the sharded run that made it.
    const std::string h = "##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=500>\n"
                          "##QuorvaneCommandLine.GVCFtyper=<ID=GVCFtyper,CommandLine=\"driver --shard %s "
                          "--algo GVCFtyper out\">\n"
                          "##QuorvaneCommandLine.Haplotyper=<ID=Haplotyper,CommandLine=\"driver --shard chr1 "
                          "--algo Haplotyper in\">\n";
    // Puts the shard in place of the two characters "%s" in a fresh copy, so h stays a reusable
    // template.
    auto run = [&](const char* shard) {
        std::string t = h;
        return t.replace(t.find("%s"), 2, shard);
    };
    struct Case {
        const char* what;
        std::vector<std::string> shards;
        std::string error;
    } cases[] = {
        {"tiling files", {"chr1", "chr2"}, ""},
        {"a file given twice", {"chr1", "chr1"}, "overlaps the file before it"},
        {"a file missing inside a contig", {"chr1:1-400", "chr1:601-1000"}, "leaves a gap before it: chr1:401-600"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        for (const std::string& shard : c.shards)
            headers.push_back(run(shard.c_str()));
        const std::string error = mergeError("GVCFtyper", headers);
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.what;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

} // namespace
