// Writing counts: the text table (checked line by line and read back by our
// reader), its quantization map, and partial tables added up exactly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/QualCalCollector.h"
#include "algo/qcal/QualCalTableWriter.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "readdata/bamfile_fixture.h"
#include "readdata/scratch.h"

namespace {

// The lines of one table (header, name, titles, rows), by name.
std::vector<std::string> table(const std::string& text, const std::string& name)
{
    const std::vector<std::string> all = bamfix::lines(text);
    // The match is on the name line, one below the header line, so the loop stops one short of the
    // end.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        // The closing colon makes the name match as a whole and not as the start of a longer one.
        if (all[i + 1].rfind("#:QUORVANE_QCAL_TABLE:" + name + ":", 0) != 0)
            continue;
        std::vector<std::string> t;
        // A blank line ends a table. The result is three heading lines followed by rows, so the
        // first row is at index 3. An unknown name gives an empty vector, which the callers' size
        // checks catch before they index.
        for (size_t k = i; k < all.size() && !all[k].empty(); ++k)
            t.push_back(all[k]);
        return t;
    }
    return {};
}

// Finds a cell by its offset inside the section of one event, 0 for M and 1 for I. The group's
// array must already be allocated.
QCalCount& at(QualCalCollector& c, size_t g, int event, int offset)
{
    return c.counts[g][static_cast<size_t>(c.sectionOffset(event) + offset)];
}

// A collector of one read group "PUu" (header IDs a and b) with a few cells.
void fill(QualCalCollector& c, int64_t scale = 1)
{
    // Both IDs share the unit "u" and so fall into one group with one set of counts. A collector
    // that already has a group keeps it, which lets tests fill a group of their own naming.
    if (c.groups.empty()) {
        c.registerRGId("a", "u", "ILLUMINA");
        c.registerRGId("b", "u", "ILLUMINA");
    }
    // Registering a group does not allocate its cells, so this has to come before the first call
    // of at.
    if (!c.counts[0])
        c.counts[0] = QCalCountArray(static_cast<size_t>(c.cellsPerGroup));
    const int slotsM = c.contextSlots(0);
    auto add = [&](int event, int offset, int64_t n, double errors) {
        QCalCount& cell = at(c, 0, event, offset);
        cell.observations += n * scale;
        // Scaling happens before the conversion to units, so a fill at scale 4 may round
        // differently from the sum of fills at 1 and 3.
        cell.errors += errorUnits(errors * static_cast<double>(scale));
    };
    add(0, 0, 1000, 12.5);       // read-group cell M
    // A section holds one read-group cell, then 94 quality cells, then the contexts by quality,
    // then the cycles by quality. Quality 30 is therefore at offset 31.
    add(0, 1 + 30, 1000, 12.5);  // quality 30
    add(0, 1 + 94 + 30 * slotsM + 6, 400, 4); // context 6 = "GC"
    const int cycles = 1 + 94 + 94 * slotsM;
    // Cycles are signed and shifted by the maximum to give a slot: with the default 500, cycle -3
    // is slot 497 of the block for quality 30.
    add(0, cycles + 30 * c.cycleSlots() + (-3 + c.args.maximum_cycle_value), 10, 0.5); // cycle -3
    add(1, 0, 1000, 1);
    // 78 is the character 'N', which is 45 + 33.
    add(1, 1 + 78, 1000, 1); // key 78: quality 45
}

class Writer : public testing::Test {
protected:
    ScratchDir dir_{"qcalwrite"};
};

TEST_F(Writer, EmptyCollectorWritesEmptyTablesAndTheLowestMerges)
{
    QualCalCollector c;
    const std::string path = dir_.file("t.txt");
    writeQualCalTable(c, path, false);
    const std::string text = slurp(path);
    const std::vector<std::string> lines = bamfix::lines(text);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "#:QUORVANE_QCAL_TABLE.V1:5");
    EXPECT_EQ(lines[1], "#:QUORVANE_QCAL_TABLE:2:17;");
    EXPECT_EQ(lines[2], "#:QUORVANE_QCAL_TABLE:Arguments:Recalibration argument collection values "
                        "used in this run");
    const std::vector<std::string> args = table(text, "Arguments");
    // Three heading lines and 17 rows, the row count that the table's own header line announces as
    // 2:17.
    ASSERT_EQ(args.size(), 3u + 17u);
    EXPECT_EQ(args[4], "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate");
    EXPECT_EQ(args[11], "maximum_cycle_value\t500");
    EXPECT_EQ(args[19], "solid_recal_mode\tSET_Q_ZERO");

    const std::vector<std::string> q = table(text, "Quantized");
    ASSERT_EQ(q.size(), 3u + 94u);
    EXPECT_EQ(q[0], "#:QUORVANE_QCAL_TABLE:3:94");
    EXPECT_EQ(q[2], "QualityScore\tCount\tQuantizedScore");
    // With no counts, qualities 0 to 78 merge into one interval that takes the score 93, and 79 to
    // 93 stay single: 1 + 15 = 16 intervals.
    for (int i = 0; i <= 93; ++i)
        EXPECT_EQ(q[static_cast<size_t>(3 + i)],
                  std::to_string(i) + "\t0\t" + std::to_string(i <= 78 ? 93 : i));
    for (const char* name : {"RecalTable0", "RecalTable1", "RecalTable2"}) {
        const std::vector<std::string> t = table(text, name);
        ASSERT_EQ(t.size(), 3u) << name;
        // The number after the last colon is the row count, so an empty table still has its three
        // heading lines.
        EXPECT_EQ(t[0].substr(t[0].rfind(':')), ":0");
    }
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    // A file without any rows must still load, as a run may count no reads.
    ReadQualCal back(path, false);
    back.load(0);
    EXPECT_TRUE(back.readGroupIndex.empty());
}

TEST_F(Writer, RowsOfEveryTableUnderEachHeaderId)
{
    QualCalCollector c;
    fill(c);
    const std::string path = dir_.file("t.txt");
    writeQualCalTable(c, path, false);
    const std::string text = slurp(path);

    const std::vector<std::string> rg = table(text, "RecalTable0");
    // Two events under two header IDs make four rows.
    ASSERT_EQ(rg.size(), 3u + 4u);
    EXPECT_EQ(rg[0], "#:QUORVANE_QCAL_TABLE:6:4");
    EXPECT_EQ(rg[1], "#:QUORVANE_QCAL_TABLE:RecalTable0:");
    // Each row once per header ID, the IDs innermost; EQ of M is quality 30.
    EXPECT_EQ(rg[3].substr(0, 2), "a\t");
    EXPECT_EQ(rg[4].substr(0, 2), "b\t");
    // Both IDs stand for the same group, so their rows differ in the ID alone.
    EXPECT_EQ(rg[3].substr(2), rg[4].substr(2));
    EXPECT_NE(rg[3].find("\tM\t"), std::string::npos);
    EXPECT_NE(rg[3].find("\t30.0000\t1000\t12.50"), std::string::npos) << rg[3];
    EXPECT_NE(rg[5].find("a\tI\t"), std::string::npos);
    EXPECT_NE(rg[5].find("\t45.0000\t1000\t1.00"), std::string::npos) << rg[5];

    const std::vector<std::string> qs = table(text, "RecalTable1");
    ASSERT_EQ(qs.size(), 3u + 4u);
    EXPECT_EQ(qs[3].substr(0, 7), "a\t30\tM\t");
    EXPECT_EQ(qs[5].substr(0, 7), "a\t45\tI\t"); // key 78 shows as quality 45

    const std::vector<std::string> cov = table(text, "RecalTable2");
    ASSERT_EQ(cov.size(), 3u + 4u);
    EXPECT_EQ(cov[0], "#:QUORVANE_QCAL_TABLE:8:4");
    // For the same quality, context rows come before cycle rows.
    EXPECT_EQ(cov[3].substr(0, 18), "a\t30\tGC\tContext\tM\t");
    EXPECT_EQ(cov[5].substr(0, 16), "a\t30\t-3\tCycle\tM\t");
    EXPECT_NE(cov[5].find("\t10\t0.50"), std::string::npos);

    // Our reader takes it back with the same counts.
    ReadQualCal back(path, true);
    back.load(0);
    // Looks up the second ID, which shows that the reader gets a full entry for it and not just
    // for the first.
    EXPECT_EQ(back.readGroupTable.at("b").at(ReadQualCal::M).observations, 1000);
    // Compared in internal units, so a loss in the two-decimal text form would show.
    EXPECT_EQ(back.readGroupTable.at("b").at(ReadQualCal::M).errors, errorUnits(12.5));
    EXPECT_EQ(back.contextTable.at("a").at(ReadQualCal::M).at(30).count("GC"), 1u);
    EXPECT_EQ(back.cycleTable.at("a").at(ReadQualCal::M).at(30).count("-3"), 1u);
}

TEST_F(Writer, LongReadGroupIdsKeepWholeRows)
{
    // IDs up to the reader's line limit (4,095 bytes) come back with every
    // count; a 1,000-byte ID once lost the tail of each row.
    for (size_t len : {size_t(1), size_t(995), size_t(1000), size_t(4000)}) {
        SCOPED_TRACE(len);
        const std::string id(len, 'r');
        QualCalCollector c;
        // Registered before fill, which then leaves the group alone and puts its cells under this
        // ID.
        c.registerRGId(id.c_str(), nullptr, "ILLUMINA");
        fill(c);
        const std::string path = dir_.file("long.txt");
        writeQualCalTable(c, path, false);
        ReadQualCal back(path, true);
        back.load(0);
        // The error count stands at the end of a row, where a cut would show first. The checks
        // cover the read-group, quality, context and cycle rows, since their lengths differ.
        EXPECT_EQ(back.readGroupTable.at(id).at(ReadQualCal::M).errors, errorUnits(12.5));
        EXPECT_EQ(back.readGroupTable.at(id).at(ReadQualCal::I).errors, errorUnits(1));
        EXPECT_EQ(back.qualityScoreTable.at(id).at(ReadQualCal::M).at(30).errors, errorUnits(12.5));
        EXPECT_EQ(back.contextTable.at(id).at(ReadQualCal::M).at(30).at("GC").errors, errorUnits(4));
        EXPECT_EQ(back.cycleTable.at(id).at(ReadQualCal::M).at(30).at("-3").errors, errorUnits(0.5));
    }
}

TEST_F(Writer, Diagnostics)
{
    QualCalCollector c;
    c.registerRGId("a", nullptr, "ILLUMINA");
    c.counts[0] = QCalCountArray(static_cast<size_t>(c.cellsPerGroup));
    // A single cell with errors, so the reported maximum can come from nowhere else.
    at(c, 0, 0, 0).errors = errorUnits(5.5);
    setenv("QualCal_print_max_error", "", 1);
    testing::internal::CaptureStderr();
    // The variable is already set here, so one message in the captured text, not two, shows that
    // an empty path returns before the diagnostics.
    writeQualCalTable(c, "", false); // no path: nothing at all
    writeQualCalTable(c, dir_.file("t.txt"), false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The environment belongs to the whole process, and later tests that compare stderr would see
    // the extra line.
    unsetenv("QualCal_print_max_error");
    // 5.5 errors are shown as 5, which is 101 in binary and so takes 3 bits.
    EXPECT_EQ(err, "maxError = 5, 3 bits\n");
}

TEST_F(Writer, OpenAndWriteFailures)
{
    QualCalCollector c;
    const std::string bad = dir_.file("no/such/dir/t.txt");
    // The same unusable path gives a different exception type for a text table than for a partial
    // one, and callers can tell them apart.
    EXPECT_THROW(writeQualCalTable(c, bad, false), InvalidArgument);
    EXPECT_THROW(writeQualCalTable(c, bad, true), RuntimeError);
    // A finished table replaces an earlier file only when complete, and
    // leaves no temporary file behind.
    spit(dir_.file("t.txt"), "old");
    writeQualCalTable(c, dir_.file("t.txt"), false);
    EXPECT_EQ(slurp(dir_.file("t.txt")).rfind("#:QUORVANE_QCAL_TABLE.V1:5\n", 0), 0u);
    // grep exits with 1 when no line matches, so 1 means that no file name contains tmp.
    EXPECT_EQ(shell("ls " + testutil::quoted(dir_.path()) + " | grep -q tmp"), 1);
}

TEST(Quantization, LevelsAndDeepCounts)
{
    std::vector<int64_t> hist(94, 0);
    // Gives uneven counts that are the same on every run, such as 919000 for quality 1.
    for (int q = 0; q < 94; ++q)
        hist[static_cast<size_t>(q)] = (q * 7919) % 1000 * 1000;
    // Counts runs of equal neighbours. This is stricter than counting distinct scores, since two
    // separate runs could share a score.
    auto intervals = [](const std::vector<uint8_t>& z) {
        int runs = 0;
        for (size_t i = 0; i < z.size(); ++i)
            runs += i == 0 || z[i] != z[i - 1] ? 1 : 0;
        return runs;
    };
    const std::vector<uint8_t> z = quantizeQualities(hist, 93, 16, 6);
    ASSERT_EQ(z.size(), 94u);
    EXPECT_LE(intervals(z), 16);
    std::set<int> distinct(z.begin(), z.end());
    EXPECT_LE(distinct.size(), 16u);
    // Levels out of range are clamped: one interval, or every quality.
    const std::vector<uint8_t> one = quantizeQualities(hist, 93, 0, 6);
    EXPECT_EQ(std::set<int>(one.begin(), one.end()).size(), 1u);
    const std::vector<uint8_t> all = quantizeQualities(hist, 93, 500, 6);
    for (int q = 0; q < 94; ++q)
        EXPECT_EQ(all[static_cast<size_t>(q)], q);
    // Counts of a deep genome overflow 32-bit error products.
    std::vector<int64_t> deep(94, int64_t(1) << 40);
    // Half the maximum leaves room for the other 93 counts of 2^40, about 10^14 together, so the
    // plain total still fits in 64 bits.
    deep[0] = INT64_MAX / 2;
    // An overflow could push a score out of range, so the whole map is checked, including the
    // entry for quality 0.
    for (uint8_t s : quantizeQualities(deep, 93, 16, 6)) {
        EXPECT_GE(s, 1);
        EXPECT_LE(s, 93);
    }
}

class Partial : public testing::Test {
protected:
    ScratchDir dir_{"qcalpartial"};

    // Passing true selects the binary partial form that loadPartial reads, and the returned path
    // can go straight to load.
    std::string write(QualCalCollector& c, const char* name)
    {
        const std::string p = dir_.file(name);
        writeQualCalTable(c, p, true);
        return p;
    }
    // Loading has two steps: loadPartial reads the file into a separate set, and addArrays adds
    // that set to the counts after success. A refused file therefore leaves the collector's counts
    // as they were.
    static bool load(QualCalCollector& into, const std::string& path, std::string* err = nullptr)
    {
        QualCalCollector::ArraySet set;
        testing::internal::CaptureStderr();
        const bool ok = into.loadPartial(path, set);
        const std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        if (ok)
            into.addArrays(set);
        return ok;
    }
};

TEST_F(Partial, AddUpExactlyInAnyOrder)
{
    QualCalCollector a, b, none;
    fill(a, 1);
    fill(b, 3);
    // Registers the same group as the others but has no cell array, like a run that met the header
    // and counted nothing.
    none.registerRGId("a", "u", "ILLUMINA");
    none.registerRGId("b", "u", "ILLUMINA");
    const std::string pa = write(a, "a.bin"), pb = write(b, "b.bin"), pn = write(none, "n.bin");
    // Both start without groups, so the group and its members must come from the files.
    QualCalCollector ab, ba;
    ASSERT_TRUE(load(ab, pa));
    ASSERT_TRUE(load(ab, pb));
    ASSERT_TRUE(load(ab, pn)); // no read counted: adds nothing
    ASSERT_TRUE(load(ba, pn));
    ASSERT_TRUE(load(ba, pb));
    ASSERT_TRUE(load(ba, pa));
    ASSERT_EQ(ab.groups.size(), 1u);
    EXPECT_EQ(ab.groups[0].key, "PUu");
    // The platform given at registration does not come back from a partial file; a group made by
    // loading has -1.
    EXPECT_EQ(ab.groups[0].platform, -1);
    EXPECT_EQ(ab.groupMembers.at("PUu"), (std::vector<std::string>{"a", "b"}));
    for (int32_t i = 0; i < a.cellsPerGroup; ++i) {
        const QCalCount& x = ab.counts[0][static_cast<size_t>(i)];
        const QCalCount& y = ba.counts[0][static_cast<size_t>(i)];
        // The scales 1 and 3 add up to 4: 1000 + 3000 observations in the read-group cell.
        ASSERT_EQ(x.observations, a.counts[0][static_cast<size_t>(i)].observations * 4) << i;
        // Errors are compared with the sum of the two inputs and not with four times the first,
        // because each input was converted to units separately.
        ASSERT_EQ(x.errors, a.counts[0][static_cast<size_t>(i)].errors + b.counts[0][static_cast<size_t>(i)].errors) << i;
        ASSERT_EQ(x.observations, y.observations);
        ASSERT_EQ(x.errors, y.errors);
    }
    // The merged text table equals one written from the summed collector.
    QualCalCollector sum;
    fill(sum, 4);
    // Takes over the merged errors, so rounding in a fill at scale 4 cannot make the two texts
    // differ.
    for (int32_t i = 0; i < sum.cellsPerGroup; ++i)
        sum.counts[0][static_cast<size_t>(i)].errors = ab.counts[0][static_cast<size_t>(i)].errors;
    writeQualCalTable(ab, dir_.file("ab.txt"), false);
    writeQualCalTable(sum, dir_.file("sum.txt"), false);
    EXPECT_EQ(slurp(dir_.file("ab.txt")), slurp(dir_.file("sum.txt")));
}

TEST_F(Partial, RefusesCutMismatchedAndForeignFiles)
{
    QualCalCollector a;
    fill(a);
    // The file a.bin also stays on disk and is loaded again further down.
    const std::string whole = slurp(write(a, "a.bin"));
    // Cut anywhere from the slot count on: reported, no array set.
    for (size_t cut : {whole.size() - 1, whole.size() - 10, whole.size() / 2, size_t(200)}) {
        spit(dir_.file("cut.bin"), whole.substr(0, cut));
        QualCalCollector c;
        std::string err;
        EXPECT_FALSE(load(c, dir_.file("cut.bin"), &err)) << cut;
        EXPECT_EQ(err, "File " + dir_.file("cut.bin") + " terminated unexpectedly\n") << cut;
        EXPECT_TRUE(c.counts.empty());
    }
    // Bytes after the table, as when two partial files are joined: refused.
    for (const std::string& tail : {whole, std::string(1, '\0')}) {
        // One stray zero byte is refused just like a whole second table, so the check is for the
        // exact end of the file.
        spit(dir_.file("joined.bin"), whole + tail);
        QualCalCollector c;
        std::string err;
        EXPECT_FALSE(load(c, dir_.file("joined.bin"), &err)) << tail.size();
        EXPECT_EQ(err, "File " + dir_.file("joined.bin") + " has data after its table\n");
        EXPECT_TRUE(c.counts.empty());
    }
    // A maximum quality beyond the table's qualities would size the merged
    // table's histogram from the file.
    for (int32_t maxq : {-1, 94, INT32_MAX}) {
        // Works on a fresh copy, so just the first field differs from a valid file. The values lie
        // just below the range, just above it and far beyond it.
        std::string bad = whole;
        std::memcpy(bad.data(), &maxq, sizeof maxq); // the first field, little-endian
        spit(dir_.file("maxq.bin"), bad);
        QualCalCollector c;
        std::string err;
        EXPECT_FALSE(load(c, dir_.file("maxq.bin"), &err)) << maxq;
        EXPECT_EQ(err, "File " + dir_.file("maxq.bin") + " has maximum quality " + std::to_string(maxq) +
                           ", outside 0..93\n");
    }
    std::string err;
    QualCalCollector other;
    // The file was written with the default limit of 500. Another limit changes the number of
    // cycle slots, so cells of the two layouts would not line up.
    other.setCycleLimit(300);
    EXPECT_FALSE(load(other, dir_.file("a.bin"), &err));
    EXPECT_NE(err.find("was written with other recalibration settings (cycle_val_max 500"),
              std::string::npos)
        << err;
    // Slots add by index: another group in the same slot is refused.
    QualCalCollector foreign;
    foreign.registerRGId("x", "v", "ILLUMINA");
    // The group PUv is already registered, so fill adds cells to it and does not create PUu.
    fill(foreign);
    QualCalCollector c;
    // The first file settles that slot 0 belongs to PUu, and the foreign file is then checked
    // against it.
    ASSERT_TRUE(load(c, dir_.file("a.bin")));
    EXPECT_FALSE(load(c, write(foreign, "f.bin"), &err));
    EXPECT_NE(err.find("has read group PUv in slot 0 where PUu was expected"), std::string::npos);
    QualCalCollector probe;
    // A file that cannot be opened is reported by the return value and a message, as the other
    // refusals are, and not by an exception.
    EXPECT_FALSE(load(probe, dir_.file("missing.bin"), &err));
    EXPECT_NE(err.find("Failed to open file"), std::string::npos);
}

} // namespace
