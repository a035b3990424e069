/*
 * Runs the driver program as a child process with chosen arguments and checks its exit status,
 * standard output and standard error, then calls cutCommandLine and parseMemoryCapacity directly
 * in this process. The process tests share no state: runProcess gets a binary and an argument
 * list, and its result carries status, out and err. The error table looks for a piece of standard
 * error, while usage, version and the cram help topics are held to exact text or an exact
 * beginning. Two binaries are used, the plain driver and the one from testAlgosDriverPath, which
 * knows the ReadCount algo.
 */
#include "driver/DriverCommandLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/DriverOptions.h"
#include "driver/run_process.h"

using testutil::runProcess;

namespace {

const char* const kUsageHead = "Usage: ";
// The closing block of the usage, byte for byte, with its leading newline. It serves twice: the
// unknown topic case expects it right after its message, and the usage test compares it with the
// tail of standard error. A new visible topic has to be added here in name order.
const char* const kTopicList =
    "\nFor algo or other help information, type\n"
    "  driver --help algo\n"
    "  driver --help cram_read_options\n"
    "  driver --help cram_write_options\n"
    "  driver --help read_filter\n"
    "  driver --help read_flag_bits\n";

bool contains(const std::string& text, const std::string& part)
{
    // An empty part is found in any text, so an expectation left empty would pass whatever was
    // printed.
    return text.find(part) != std::string::npos;
}

// One command line that must fail. The args hold only the words after the program path, which
// runProcess takes separately.
struct ArgvCase {
    const char* what;
    std::vector<std::string> args;
    // Compared exactly, so a case tells an error the driver reports (1) from an exception that
    // ends the process (255).
    int status;
    std::string err; // expected inside standard error
};

TEST(DriverArgv, ErrorTable)
{
    // Where --algo x is added, the need for at least one algo is met, so the expected text has to
    // come from the option under test. The junk cases begin with a valid value: a parser that
    // stopped at the first bad character would take 8abc as 8 or 3Gx as 3G and miss the message.
    const std::vector<ArgvCase> cases = {
        {"thread count 0", {"-t", "0", "--algo", "x"}, 1, "Invalid thread count 0\n"},
        {"thread count text", {"--thread_count", "many"}, 1, "Invalid thread count many\n"},
        {"thread count negative", {"-t", "-2", "--algo", "x"}, 1, "Invalid thread count -2\n"},
        {"thread count junk", {"-t", "8abc", "--algo", "x"}, 1, "Invalid thread count 8abc\n"},
        {"thread count huge", {"-t", "100000", "--algo", "x"}, 1,
         "Invalid thread count 100000, this machine runs at most "},
        {"padding text", {"--interval_padding", "abc", "--algo", "x"}, 1,
         "Invalid --interval_padding abc, an integer expected\n"},
        {"padding junk", {"--interval_padding", "10bp", "--algo", "x"}, 1,
         "Invalid --interval_padding 10bp, an integer expected\n"},
        {"capacity range", {"--scheduler_capacity", "-1", "--algo", "x"}, 1,
         "Invalid --scheduler_capacity -1, an integer from 0 to 4294967295 expected\n"},
        {"progress junk", {"--progress", "2x", "--algo", "x"}, 1,
         "Invalid --progress 2x, an integer expected\n"},
        {"group length junk", {"--traverse_group_ref_len", "5k", "--algo", "x"}, 1,
         "Invalid --traverse_group_ref_len 5k, an integer expected\n"},
        {"traverse param junk", {"--traverse_param", "1000/100x", "--algo", "x"}, 1,
         "Invalid --traverse_param 1000/100x, shard size/step expected\n"},
        {"traverse param one number", {"--traverse_param", "1000", "--algo", "x"}, 1,
         "Invalid --traverse_param 1000, shard size/step expected\n"},
        {"memory unit T", {"--scheduler_memory_capacity", "1T", "--algo", "x"}, 1,
         "Invalid scheduler_memory_capacity 1T\n"},
        {"memory text", {"--scheduler_memory_capacity", "lots"}, 1,
         "Invalid scheduler_memory_capacity lots\n"},
        {"memory negative", {"--scheduler_memory_capacity", "-1G"}, 1,
         "Invalid scheduler_memory_capacity -1G\n"},
        {"memory junk after unit", {"--scheduler_memory_capacity", "3Gx"}, 1,
         "Invalid scheduler_memory_capacity 3Gx\n"},
        {"no algo", {"--thread_count", "2"}, 1, "Please specify at least one algo.\n"},
        {"missing algo name", {"--algo"}, 1, "Missing algo name\n"},
        {"missing algo name later", {"--algo", "--algo", "x"}, 1, "Missing algo name\n"},
        {"unknown algo", {"--algo", "NoSuchAlgo"}, 1, "Unknown algo NoSuchAlgo\n"},
        {"stray argument", {"stray", "--algo", "x"}, 1, "driver: extra argument \"stray\"\n"},
        {"unknown option", {"--bogus", "--algo", "x"}, 1, "Unknown option\n"},
        {"missing argument", {"-t"}, 1, "Unknown option\n"},
        {"stdin input", {"-i", "-", "--algo", "x"}, 1,
         "driver: Don't support \"-\" as input file name\n"},
        {"passthru with shard", {"--passthru", "--shard", "chr1", "--algo", "x"}, 1,
         "Non-sharded mode with --shard options\n"},
        {"help with shard", {"--help", "--shard", "chr1", "--algo", "x"}, 1,
         "Non-sharded mode with --shard options\n"},
        {"bad shard", {"--shard", "chr1:0-5", "--algo", "x"}, 1,
         "Failed to parse interval string chr1:0-5\n"},
        {"bad interval string", {"--interval", "chr1:9-5", "--algo", "x"}, 1,
         "Failed to parse interval string"},
        {"inter policy", {"--inter_traverse_group_steal_policy", "fair"}, 1,
         "Invalid --inter_traverse_group_steal_policy fair, least/most/random expected\n"},
        {"intra policy", {"--intra_traverse_group_steal_policy", "middle"}, 1,
         "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"},
        {"shard size 0", {"--traverse_param", "0/1000", "--algo", "x"}, 1,
         "Invalid --traverse_param 0/1000"},
        {"step 0", {"--traverse_param", "1000/0", "--algo", "x"}, 1,
         "Invalid --traverse_param 1000/0"},
        {"unknown read filter", {"--read_filter", "NoSuchFilter,a=1", "--algo", "x"}, 1,
         "Unknown ReadFilter NoSuchFilter\nError: Invalid read filter string "
         "\"NoSuchFilter,a=1\"\n"},
        {"read filter with empty name", {"--read_filter", ",a=1", "--algo", "x"}, 1,
         "Unknown ReadFilter \n"},
        {"qual cal", {"-q", "table.txt", "--algo", "x"}, 1,
         "Error: Invalid QualCal table \"table.txt\"\n"},
        {"missing reference", {"-r", "/nonexistent/ref.fa", "--algo", "x"}, 1,
         "/nonexistent/ref.fa"},
        {"missing input", {"-i", "/nonexistent/in.bam", "--algo", "x"}, 1, "/nonexistent/in.bam"},
        // An exception from option handling ends the process at once.
        {"bad replace_rg", {"--replace_rg", "x", "--algo", "x"}, 255, "replace_rg"},
        {"unknown help topic", {"--help", "nosuch"}, 1,
         std::string("Unknown --help nosuch\n") + kTopicList},
    };
    for (const ArgvCase& c : cases) {
        // Names the case in each failure below; the loop uses EXPECT, so one failing row does not
        // hide the rows after it.
        SCOPED_TRACE(c.what);
        const auto r = runProcess(testutil::driverPath(), c.args);
        EXPECT_EQ(r.status, c.status);
        // A substring is enough because some messages go on with text that depends on the machine,
        // such as the limit after "at most".
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        // Errors belong on standard error alone; output meant for a pipe must stay empty.
        EXPECT_EQ(r.out, "");
    }
}

// An empty command line counts as a request for help and exits with 0, like --help and -h. Giving
// an option but no algo is an error instead, as NoAlgoPrintsUsageAfterTheMessage shows.
TEST(DriverArgv, UsageWithoutArgumentsOrWithHelp)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"},
          std::vector<std::string>{"-h"}}) {
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 0);
        // The usage names the program by the path it was started with, so the expected head is
        // built from that path.
        const std::string head = std::string(kUsageHead) + testutil::driverPath() +
                                 " [options] --algo <algo_name> [algo_options]\n\nOptions:\n";
        // With position 0, rfind can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        // The topics close the usage, in name order.
        ASSERT_GE(r.err.size(), std::strlen(kTopicList));
        // Relies on the ASSERT before it: with output shorter than the list, the unsigned
        // subtraction would wrap to a huge position and substr would throw.
        EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(kTopicList)), kTopicList);
        // Hidden options stay out of the usage.
        EXPECT_TRUE(contains(r.err, "  -t, --thread_count    Number of threads\n"));
        // The error table shows that the driver recognises both options. The word passthru is
        // searched for without dashes, so it may not appear in a description either.
        EXPECT_FALSE(contains(r.err, "passthru"));
        EXPECT_FALSE(contains(r.err, "--shard"));
    }
}

// Stricter than the "no algo" row of the table: the message must be the very first text, so no
// complaint about ref.fa may come before it, and the usage starts on the next line.
TEST(DriverArgv, NoAlgoPrintsUsageAfterTheMessage)
{
    const auto r = runProcess(testutil::driverPath(), {"-r", "ref.fa"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Please specify at least one algo.\nUsage: ", 0), 0u) << r.err;
}

// The second command line also holds a bad thread count and an unknown option. Since --version
// stands before them, the run must still end with 0 and an empty standard error.
TEST(DriverArgv, VersionGoesToStandardOutputAlone)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"},
          std::vector<std::string>{"--version", "-t", "0", "--bogus"}}) {
        const auto r = runProcess(testutil::driverPath(), args);
        EXPECT_EQ(r.status, 0);
        // The whole output is compared, so this text has to change together with the version
        // string of the driver.
        EXPECT_EQ(r.out, "quorvane-genomics-202112.05\n");
        EXPECT_EQ(r.err, "");
    }
}

// Help is written to standard error with status 0. The two cram topics are compared whole, while
// the algo and filter lists are searched only for their heading, so entries can be added there
// without a change here.
TEST(DriverArgv, HelpTopicsReachTheirPrinters)
{
    auto r = runProcess(testutil::driverPath(), {"--help", "cram_read_options"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "supported cram read options as key/value pairs, separated by \",\":\n"
                     "  decode_md:   1/0 (default: 1)\n");
    r = runProcess(testutil::driverPath(), {"--help", "cram_write_options"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "supported cram write options as key/value pairs, separated by \",\":\n"
                     "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n"
                     "  version:     2.1, 3.0 (default: 3.0)\n");
    r = runProcess(testutil::driverPath(), {"--help", "algo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Available algos:")) << r.err;
    r = runProcess(testutil::driverPath(), {"--help", "read_filter"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Available read filters:")) << r.err;
    r = runProcess(testutil::driverPath(), {"--help", "read_flag_bits"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.err.empty());
    // The words after the topic go to its printer: the algo's own usage.
    r = runProcess(testutil::testAlgosDriverPath(), {"--help", "algo", "ReadCount"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "ReadCount options:\n  -o, --output")) << r.err;
}

// The three segments are empty, ReadCount and NoSuch. In a normal run an empty segment ends the
// driver with status 1, as the table shows; here each segment prints its own text in command line
// order, with a blank line between them, and even the unknown name leaves the status at 0.
TEST(DriverArgv, HelpWithAlgoSegmentsPrintsEachUsage)
{
    // In help mode an empty segment is only skipped.
    const auto r = runProcess(testutil::testAlgosDriverPath(),
                              {"--help", "--algo", "--algo", "ReadCount", "--algo", "NoSuch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Missing algo name\n\nReadCount options:\n"
                     "  -o, --output          Output file\n\nUnknown algo NoSuch\n");
}

// The option succeeds although --algo x follows it. One entry stands for the whole list: the same
// words that the table expects after an unknown read filter.
TEST(DriverArgv, QueryErrorFormatListsFormats)
{
    const auto r = runProcess(testutil::driverPath(), {"--query_error_format", "--algo", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Invalid read filter string")) << r.err;
}

// Follows nine words through the cut: the first three stay with the driver, and each --algo opens
// a segment that runs up to the next one, giving {A, -x}, {} and {B}. The --algo words themselves
// belong to no segment.
TEST(DriverCommandLine, CutsAtEveryAlgo)
{
    const char* raw[] = {"driver", "-t", "2", "--algo", "A", "-x", "--algo", "--algo", "B"};
    // cutCommandLine takes char** as main does, so the literals lose their const here. Writing
    // through these pointers would be undefined behaviour, so the cut has to leave the characters
    // alone.
    std::vector<char*> argv;
    for (const char* a : raw)
        argv.push_back(const_cast<char*>(a));
    const CommandLine cl = cutCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(cl.full, "driver -t 2 --algo A -x --algo --algo B");
    EXPECT_EQ(cl.driver, "driver -t 2");
    // Three words and a closing null pointer, the layout the language gives to the argv of main.
    // ASSERT is needed because element 3 is read next.
    ASSERT_EQ(cl.driverArgs.size(), 4u);
    EXPECT_EQ(cl.driverArgs[3], nullptr);
    ASSERT_EQ(cl.segments.size(), 3u);
    EXPECT_EQ(cl.segments[0].argc, 2);
    EXPECT_STREQ(cl.segments[0].argv[0], "A");
    EXPECT_STREQ(cl.segments[0].argv[1], "-x");
    // Two --algo in a row keep an empty segment between them instead of being merged, so the
    // missing name can still be reported.
    EXPECT_EQ(cl.segments[1].argc, 0);
    EXPECT_EQ(cl.segments[2].argc, 1);
    EXPECT_STREQ(cl.segments[2].argv[0], "B");

    const char* plain[] = {"driver", "-t", "2"};
    // Without an --algo there is nothing to cut, and the driver part is the whole line.
    const CommandLine none = cutCommandLine(3, const_cast<char**>(plain));
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.driver, "driver -t 2");
}

// Units count in powers of 1024: 2G is 2 * 1024 * 1024 * 1024 = 2147483648 and 10k is 10 * 1024 =
// 10240, while a bare number is taken as it is. 99999999999G would be about 1.07e20, above the
// int64_t limit of about 9.22e18, and must be refused rather than wrap. The leading space in " 5"
// matters because the strtol family would skip it.
TEST(DriverCommandLine, MemoryCapacityUnits)
{
    const struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"2G", true, 2147483648LL}, {"512m", true, 536870912LL}, {"3Gx", false, 0},
        {"10k", true, 10240},       {"1000", true, 1000},         {"1T", false, 0},
        {"-1", false, 0},             {"99999999999G", false, 0},   {"G", false, 0},
        {" 5", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value that no accepted row expects, so a success that never wrote the result
        // is noticed.
        int64_t v = -1;
        EXPECT_EQ(parseMemoryCapacity(c.text, v), c.ok) << c.text;
        // What a refused text leaves in v is not checked; the 0 in those rows is only filler.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

} // namespace
