// Far-mate records read back from score lines: the key, the first-wins
// rule, malformed lines, and parsing in parallel jobs.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/demo/MateInfo.h"
#include "base/Exception.h"
#include "base/coop.h"
#include "dedup_fixture.h"

using deduptest::Reads;

namespace {

constexpr uint16_t P = BAM_FPAIRED, R1 = BAM_FREAD1, R2 = BAM_FREAD2;

// Score lines parsed into events, as a VCF cache hands them out.
class Lines {
public:
    void add(const std::string& line)
    {
        text_.emplace_back(line.begin(), line.end());
        text_.back().push_back('\0');
        events_.emplace_back();
        ASSERT_EQ(events_.back().parse(text_.back().data()), 0) << line;
        ev.events.push_back(&events_.back());
    }
    // Marks the end of one file's lines.
    void endFile(const std::string& path) { ev.files.emplace_back(path, ev.events.size()); }

    ScoreEvents ev;

private:
    std::deque<std::vector<char>> text_;
    std::deque<VCFCache::Event> events_;
};

std::string line(const char* chrom, int pos1, const std::string& info)
{
    return std::string(chrom) + "\t" + std::to_string(pos1) + "\t*\t*\t*\t*\t*\t" + info;
}

TEST(MateInfo, EachMateFindsTheOthersRecord)
{
    // Both mates of "p" start at 1000: only the read-1 bit tells the records
    // apart. "q"'s second read has its record filed at its mate's start 5000.
    Lines l;
    l.add(line("chr1", 1001, "990;1050;300;" + std::to_string(P | R1) + ";4;p"));
    l.add(line("chr1", 1001, "1049;1050;400;" + std::to_string(P | R2) + ";5;p"));
    l.add(line("chr1", 5001, "100;150;200;" + std::to_string(P | R2) + ";9;q"));
    l.endFile("a.txt.gz");
    MateInfoByVcf info;
    info.build(l.ev, nullptr);
    EXPECT_EQ(info.size(), 3u);

    Reads reads;
    Read* p1 = reads.add({"p", P | R1, 0, 1000, "50M", 0, 1000});
    Read* p2 = reads.add({"p", P | R2, 0, 1000, "50M", 0, 1000});
    Read* q1 = reads.add({"q", P | R1, 0, 5000, "50M", 0, 100});
    Read* q2 = reads.add({"q", P | R2, 0, 100, "50M", 0, 5000});
    Read* other = reads.add({"pp", P | R1, 0, 1000, "50M", 0, 1000});
    const ScoreRecord* m = info.lookup(*p1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->score, 400); // the second read's record
    m = info.lookup(*p2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->score, 300);
    m = info.lookup(*q1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->unclipped5, 100);
    EXPECT_EQ(m->end, 150);
    EXPECT_EQ(m->order, 9);
    EXPECT_STREQ(m->name, "q");
    EXPECT_EQ(info.lookup(*q2), nullptr); // its mate wrote no line
    EXPECT_EQ(info.lookup(*other), nullptr);

    info.build(Lines().ev, nullptr); // a window without score lines
    EXPECT_EQ(info.size(), 0u);
    EXPECT_EQ(info.lookup(*p1), nullptr);
}

TEST(MateInfo, FirstLineOfAKeyWins)
{
    // Two score files over the same reads.
    Lines l;
    const std::string flags = std::to_string(P | R2);
    l.add(line("chr1", 201, "1;2;111;" + flags + ";1;r"));
    l.endFile("a.txt");
    l.add(line("chr1", 201, "1;2;222;" + flags + ";1;r"));
    l.endFile("b.txt");
    MateInfoByVcf info;
    info.build(l.ev, nullptr);
    EXPECT_EQ(info.size(), 1u);
    const ScoreRecord* m = info.find(200, "r", true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->score, 111);
}

TEST(MateInfo, MalformedLineNamesFileAndLine)
{
    const char* bad[] = {"12;34;56;78", "1;2;x;4;5;n"};
    for (const char* info : bad) {
        Lines l;
        l.add(line("chr1", 10, "1;2;3;4;5;fine"));
        l.endFile("first.txt.gz");
        l.add(line("chr1", 20, "1;2;3;4;5;fine"));
        l.add(line("chr2", 77, info));
        l.endFile("second.txt.gz");
        MateInfoByVcf m;
        try {
            m.build(l.ev, nullptr);
            ADD_FAILURE() << info << " accepted";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("Dedup: score info file is in incorrect format or corrupted"), std::string::npos);
            EXPECT_NE(what.find("second.txt.gz"), std::string::npos) << what;
            EXPECT_NE(what.find("chr2:77"), std::string::npos) << what;
            EXPECT_NE(what.find(info), std::string::npos) << what;
        }
    }
}

TEST(MateInfo, ParallelJobsGiveTheSameLookups)
{
    // Three jobs' worth of lines with long names, so that names fill several
    // arenas; duplicates of a key across job boundaries keep the first.
    Lines l;
    const std::string pad(120, 'x');
    const int n = 2 * static_cast<int>(MateInfoByVcf::kChunkEvents) + 5000;
    for (int i = 0; i < n; ++i) {
        const int key = i % 45000; // lines 45000.. repeat earlier keys
        l.add(line("chr1", 1 + key / 3, "0;0;" + std::to_string(i) + ";" + std::to_string(P | R2) + ";0;" +
                                           pad + std::to_string(key)));
    }
    l.endFile("s.txt.gz");
    MateInfoByVcf serial;
    serial.build(l.ev, nullptr);
    thread_coop pool;
    for (int t = 0; t < 3; ++t)
        pool.addThread();
    MateInfoByVcf parallel;
    parallel.build(l.ev, &pool);
    ASSERT_EQ(serial.size(), 45000u);
    ASSERT_EQ(parallel.size(), 45000u);
    for (int key = 0; key < 45000; ++key) {
        const std::string name = pad + std::to_string(key);
        const ScoreRecord* a = serial.find(static_cast<uint32_t>(key / 3), name.c_str(), true);
        const ScoreRecord* b = parallel.find(static_cast<uint32_t>(key / 3), name.c_str(), true);
        ASSERT_NE(a, nullptr) << key;
        ASSERT_NE(b, nullptr) << key;
        EXPECT_EQ(a->score, key);
        EXPECT_EQ(b->score, key);
        EXPECT_STREQ(b->name, name.c_str());
    }

    // A malformed line in the last job fails the parallel build as well.
    l.add(line("chr1", 5, "1;2;3"));
    l.ev.files.back().second = l.ev.events.size();
    EXPECT_THROW(parallel.build(l.ev, &pool), RuntimeError);
    EXPECT_THROW(serial.build(l.ev, nullptr), RuntimeError);
    pool.shutdown();
}

} // namespace
