/*
 * Checks how ReadWriterAlgo::joinCommandLine() builds a command line: shard arguments are removed,
 * and if there were any, the output name is replaced by a fixed word.
 */
#include "algo/ReadWriterAlgo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// args is taken by value because argv needs writable char pointers; they point into these strings,
// which live until the call returns.
std::string join(const std::string& driver, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    return ReadWriterAlgo::joinCommandLine(driver, static_cast<int>(argv.size()), argv.data());
}

TEST(ReadWriterAlgoCommandLine, DropsShardArgumentsAndNamesShardedOutputsAlike)
{
    // driver holds the command line up to --algo. The algo's own options pass through unchanged;
    // just the last argument, the output, can be replaced.
    struct Case {
        const char* driver;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"driver -t 8 -i in.bam",
         {"ReadWriter", "out.bam"},
         "driver -t 8 -i in.bam --algo ReadWriter out.bam"},
        {"driver -t 8 --shard 1:1-100 -i in.bam",
         {"ReadWriter", "--output_format", "cram", "out.cram"},
         "driver -t 8 -i in.bam --algo ReadWriter --output_format cram "
         "QUORVANE_SHARDED_BAM_OUTPUT"},
        // Every occurrence goes, with the blanks around its argument.
        {"driver --shard  chr1 -t 2 --shard chr2:1-5   -i in.bam",
         {"ReadWriter", "o.bam"},
         "driver -t 2 -i in.bam --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        // At the end the blank before it stays.
        {"driver -i in.bam --shard NO_COOR",
         {"ReadWriter", "o.bam"},
         "driver -i in.bam  --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        EXPECT_EQ(join(c.driver, c.args), c.expected);
    }
}

} // namespace
