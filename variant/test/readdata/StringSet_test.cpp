/*
 * Tests two containers of read names, one held in memory as a hash set and one kept in an LMDB
 * file. The tests fill a set by single inserts, by batches or from a names file in the fixture's
 * scratch directory, then question it through size and contains. What a set leaves on disk is
 * judged by LMDB's own tools: mdb_dump lists the keys, and mdb_load makes a file for a set to
 * open, so both commands must be installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "readdata/ReadNameFilter.h"
#include "scratch.h"
#include "test_util.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Returns what the command prints on standard output. The exit status from pclose is dropped, so a
// command that fails without printing looks the same as one with nothing to say: both give an
// empty string.
std::string capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Keys of an LMDB file as mdb_dump prints them in text mode, one per line.
std::vector<std::string> dumpKeys(const std::string& path)
{
    std::string text = capture("mdb_dump -n -p " + testutil::quoted(path));
    std::vector<std::string> keys;
    // The dump begins with header lines that end at HEADER=END. Without that marker there is no
    // data section, and the caller gets an empty list, which then fails its comparison.
    size_t at = text.find("HEADER=END\n");
    if (at == std::string::npos)
        return keys;
    // 11 is the length of "HEADER=END\n", so pos lands on the first data line.
    size_t pos = at + 11;
    // Data lines alternate between key and value. The flag flips after each line, so only the
    // first, third, fifth and so on are kept; an empty value still takes up a line of its own.
    bool key = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line == "DATA=END")
            break;
        if (key)
            keys.push_back(line.substr(1)); // text mode lines start with a blank
        key = !key;
    }
    return keys;
}

class StringSetTest : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture object for each test, so dir is set up again every time.
    ScratchDir dir{"names"};
};

TEST_F(StringSetTest, LoadFileSkipsCommentsAndTrims)
{
    std::string path = dir.file("names.txt");
    // Five names come out of this text. The '#' is looked for before blanks are trimmed, so "
    // #not a comment" is a name while "#header line" is dropped. The blank line yields the empty
    // name, and "last" counts although no newline follows it.
    spit(path, "#header line\n  r3\t \n\n  #not a comment\r\nr1\nlast");
    StringHashSet set;
    ASSERT_TRUE(set.loadFile(path.c_str()));
    EXPECT_EQ(set.size(), 5u);
    for (const char* n : {"r3", "", "#not a comment", "r1", "last"})
        EXPECT_TRUE(set.contains(n)) << n;
    EXPECT_FALSE(set.contains("#header line"));
    EXPECT_FALSE(set.contains("  r3"));
}

// A file saved by a Windows editor starts with a byte-order mark, which
// belongs to no name and must not hide the first line's name or comment.
TEST_F(StringSetTest, LoadFileSkipsByteOrderMark)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"mark before a name", "\xEF\xBB\xBFr1\r\nr2\r\n", {"r1", "r2"}},
        {"mark before a comment", "\xEF\xBB\xBF#names\nr1\n", {"r1"}},
        {"mark in a later line stays", "r1\n\xEF\xBB\xBFr2\n", {"r1", "\xEF\xBB\xBFr2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("bom.txt");
        spit(path, c.text);
        StringHashSet set;
        ASSERT_TRUE(set.loadFile(path.c_str()));
        EXPECT_EQ(set.size(), c.names.size());
        for (const std::string& n : c.names)
            EXPECT_TRUE(set.contains(n.c_str())) << n;
    }
}

TEST_F(StringSetTest, LoadFileCutsOverlongLinesIntoPieces)
{
    std::string path = dir.file("long.txt");
    // Pieces hold at most 65,535 characters, so this line of 65,545 becomes two names, one of
    // 65,535 and one of 10. Both consist of the same letter, which leaves length as the only thing
    // that tells them apart.
    std::string line(65535 + 10, 'a');
    spit(path, line + "\n");
    StringHashSet set;
    ASSERT_TRUE(set.loadFile(path.c_str()));
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(std::string(65535, 'a').c_str()));
    EXPECT_TRUE(set.contains(std::string(10, 'a').c_str()));
}

TEST_F(StringSetTest, LoadFileFailsOnMissingOrUnreadablePath)
{
    StringHashSet set;
    // Cleared first so that the code checked below must have been set by this loadFile call.
    errno = 0;
    EXPECT_FALSE(set.loadFile(dir.file("absent.txt").c_str()));
    EXPECT_EQ(errno, ENOENT);
    // A directory opens but cannot be read: the names would be lost.
    errno = 0;
    EXPECT_FALSE(set.loadFile(dir.path().c_str()));
    EXPECT_EQ(errno, EISDIR);
}

TEST(StringHashSetTest, KeepsDistinctNamesAcrossBlocks)
{
    StringHashSet set;
    set.insert("dup");
    set.insert("dup");
    EXPECT_EQ(set.size(), 1u);

    // 200,000 x 101 bytes span about twenty blocks.
    char name[101];
    for (int i = 0; i < 200000; ++i) {
        // The padding makes 100 digits, which with the NUL fill the 101-byte buffer exactly.
        // Changing one of the two sizes means changing the other, or snprintf cuts off the last
        // digits and different numbers turn into the same name.
        std::snprintf(name, sizeof name, "%0100d", i);
        ASSERT_TRUE(set.insert(name));
    }
    EXPECT_EQ(set.size(), 200001u);
    for (int i = 0; i < 200000; i += 997) {
        std::snprintf(name, sizeof name, "%0100d", i);
        EXPECT_TRUE(set.contains(name)) << i;
    }
    // The loop stopped at 199,999, so this is the first number that was not inserted.
    std::snprintf(name, sizeof name, "%0100d", 200000);
    EXPECT_FALSE(set.contains(name));
}

TEST(StringHashSetTest, StoresNamesLongerThanABlock)
{
    StringHashSet set;
    set.insert("before");
    // Two sizes around the block limit: one too long for any block, one that fits with no byte to
    // spare. The short names inserted before and after them show that ordinary storage goes on
    // working on either side.
    std::string huge(StringHashSet::blockSize + 5, 'x');
    std::string exact(StringHashSet::blockSize - 1, 'y'); // with its NUL fills a block
    set.insert(huge.c_str());
    set.insert(exact.c_str());
    set.insert("after");
    EXPECT_EQ(set.size(), 4u);
    for (const std::string& n : {std::string("before"), huge, exact, std::string("after")})
        EXPECT_TRUE(set.contains(n.c_str())) << n.size();
    // One character shorter than the stored name, so a lookup that compared only part of a long
    // name would be caught.
    EXPECT_FALSE(set.contains(huge.substr(1).c_str()));
}

TEST_F(StringSetTest, MdbSetWrittenHereReadsBackAndInMdbDump)
{
    std::string path = dir.file("dups.db");
    {
        // The inner block destroys the writer before the same path is opened for reading below.
        // LMDB does not support having one file open twice in the same process.
        StringMdbSet set(path, "w", 10485760);
        set.insert("r2");
        set.insert("r1");
        set.insert("r1");
        set.insertMany({"r3", "r2", "name with blank"});
        EXPECT_EQ(set.size(), 4u);
        EXPECT_TRUE(set.contains("r3"));
        EXPECT_FALSE(set.contains("r4"));
    }
    // LMDB keeps keys in byte order, so the expected list is sorted and does not follow the order
    // of insertion. Six names went in, and the repeats of r1 and r2 leave four.
    EXPECT_EQ(dumpKeys(path),
              (std::vector<std::string>{"name with blank", "r1", "r2", "r3"}));

    StringMdbSet in(path, "r", 10485760);
    EXPECT_EQ(in.size(), 4u);
    EXPECT_TRUE(in.contains("name with blank"));
    EXPECT_TRUE(in.contains("r1"));
    // "r" is a prefix of stored keys and must not match them. The empty name cannot be an LMDB
    // key, yet looking it up answers false and does not throw, unlike inserting it.
    EXPECT_FALSE(in.contains("r"));
    EXPECT_FALSE(in.contains(""));
}

TEST_F(StringSetTest, MdbSetReadsFileMadeByMdbLoad)
{
    std::string path = dir.file("peer.db");
    // -T: plain lines, key then value.
    spit(dir.file("peer.txt"), "readA\n\nreadB\n\n");
    // Asserted, because the checks below mean nothing if the peer file was not made. The empty
    // lines in peer.txt are the values.
    ASSERT_EQ(
        shell("mdb_load -n -T -f " + testutil::quoted(dir.file("peer.txt")) + " " + testutil::quoted(path)),
        0);
    StringMdbSet set(path, "r", 10485760);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains("readA"));
    EXPECT_TRUE(set.contains("readB"));
    EXPECT_FALSE(set.contains("readC"));
}

TEST_F(StringSetTest, MdbSetLoadsNamesFileAndGrows)
{
    std::string names = dir.file("dups.txt");
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "read:" + std::to_string(i) + ":xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
    spit(names, text);
    std::string path = dir.file("grow.db");
    // The map starts at 64 KiB while the names add up to more than 400,000 bytes, so loading
    // cannot succeed unless the map is enlarged on the way.
    StringMdbSet set(path, "w", 65536);
    const uint64_t before = set.mapSize();
    ASSERT_TRUE(set.loadFile(names.c_str()));
    EXPECT_GT(set.mapSize(), before);
    EXPECT_EQ(set.size(), 20000u);
    EXPECT_TRUE(set.contains("read:0:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"));
    EXPECT_TRUE(set.contains("read:19999:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"));
    // Dumped while the set is still open: the names must be in the file once loadFile returns, not
    // only after the destructor.
    EXPECT_EQ(dumpKeys(path).size(), 20000u);
}

TEST_F(StringSetTest, MdbInsertManyGrowsAndKeepsEveryName)
{
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i)
        names.push_back("batch" + std::to_string(i) + std::string(60, 'q'));
    // 5,000 names of at least 66 bytes need over 330,000 bytes, about ten times this map. The
    // batch therefore runs out of room partway, and names handled before the growth must not be
    // lost or counted twice.
    StringMdbSet set(dir.file("many.db"), "w", 32768);
    set.insertMany(names);
    EXPECT_EQ(set.size(), 5000u);
    EXPECT_GE(set.mapSize(), 2u * 32768u);
    for (size_t i = 0; i < names.size(); i += 250)
        EXPECT_TRUE(set.contains(names[i].c_str()));
}

TEST_F(StringSetTest, MdbRemove)
{
    std::string path = dir.file("rm.db");
    StringMdbSet set(path, "w", 1 << 20);
    set.insertMany({"a", "b"});
    std::vector<std::string> before = dumpKeys(path);
    // Removing an absent name reports -1 and leaves the file's keys as they were; a successful
    // removal reports 0.
    EXPECT_EQ(set.remove("zz"), -1);
    EXPECT_EQ(dumpKeys(path), before);
    EXPECT_EQ(set.remove("a"), 0);
    EXPECT_FALSE(set.contains("a"));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(dumpKeys(path), std::vector<std::string>{"b"});
}

TEST_F(StringSetTest, MdbOpenFailureNamesTheCall)
{
    std::string path = dir.file("absent.db");
    testing::internal::CaptureStderr();
    try {
        StringMdbSet set(path, "r", 10485760);
        FAIL() << "opened a missing file";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("mdb failed"));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ContainsRegex("^variant/src/readdata/ReadNameFilter:[0-9]+: "));
    // The message quotes the failing call as it is spelled in the source, so rewording that
    // mdb_env_open expression, even its spacing, means updating this text too.
    EXPECT_THAT(err, HasSubstr(": mdb_env_open(env, filename.c_str(), "
                               "MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
                               "No such file or directory\n"));
}

TEST_F(StringSetTest, MdbNameThatCannotBeStoredIsAnError)
{
    // LMDB keys hold 1 to 511 bytes; a name outside that range must not
    // vanish from a duplicate list unnoticed.
    StringMdbSet set(dir.file("bad.db"), "w", 1 << 20);
    // The two names lie on either side of the permitted range, with 0 and 600 bytes.
    for (const std::string& name : {std::string(), std::string(600, 'n')}) {
        testing::internal::CaptureStderr();
        EXPECT_THROW(set.insert(name.c_str()), RuntimeError);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr(": mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA): "));
        // "ok" comes first in the batch and could be stored by itself. The failure of the second
        // name has to undo it, which the size of 0 at the end confirms.
        testing::internal::CaptureStderr();
        EXPECT_THROW(set.insertMany({"ok", name}), RuntimeError);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(set.size(), 0u);
}

TEST_F(StringSetTest, MdbSetReadByManyThreads)
{
    std::string path = dir.file("mt.db");
    {
        StringMdbSet w(path, "w", 1 << 20);
        std::vector<std::string> names;
        for (int i = 0; i < 1000; i += 2)
            names.push_back("n" + std::to_string(i));
        w.insertMany(names);
    }
    // The reader passes a map size of 0 and still has to find what was written under a 1 MiB map.
    StringMdbSet set(path, "r", 0);
    std::vector<int> hits(4, 0);
    std::vector<std::thread> threads;
    // Each thread adds only to its own element of hits, and the totals are read after the joins,
    // so the counters need no lock. t is captured by value because the loop changes it. Only even
    // numbers were stored, hence 500 hits out of 1,000 lookups.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                hits[t] += set.contains(("n" + std::to_string(i)).c_str());
        });
    for (auto& th : threads)
        th.join();
    for (int h : hits)
        EXPECT_EQ(h, 500);
}

} // namespace
