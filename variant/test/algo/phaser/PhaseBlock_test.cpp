/*
 * Tests the helpers around a phase block: reading a locus and its genotype from a VCF event,
 * joining BED entries, trimming a block to its extension, printing it and checking its ranges.
 * ParsedEvent turns a text record into the event that fillLocus reads, and isHetGT then judges the
 * filled locus. In a block the variants, their tags and each haplotype row are parallel arrays, so
 * an operation that drops a locus must drop the same index from all of them.
 */
#include "algo/phaser/PhaseBlock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// An event parsed from one data line, as the VCF cache holds it.
struct ParsedEvent {
    explicit ParsedEvent(const std::string& line) : text(line.begin(), line.end())
    {
        // parse gets a plain char pointer without a length, so the copied line needs a terminator.
        // The buffer is a member so that it lives as long as the event parsed from it.
        text.push_back('\0');
        ok = event.parse(text.data()) == 0;
    }
    std::vector<char> text;
    VCFCache::Event event;
    bool ok = false;
};

std::string record(const std::string& ref, const std::string& alt, const std::string& format,
                   const std::string& sample)
{
    // POS is 101 because VCF counts from 1, while the filled locus is expected to hold 100,
    // counted from 0.
    return "chr1\t101\t.\t" + ref + "\t" + alt + "\t50\tPASS\t.\t" + format + "\t" + sample;
}

PhaseBlock block(std::vector<uint32_t> positions)
{
    PhaseBlock pb;
    pb.chr = "chr1";
    pb.haps.resize(2);
    for (uint32_t p : positions) {
        PhaseLocus l;
        l.contig = "chr1";
        l.pos = p;
        l.ref = 'A';
        l.alts = "C";
        pb.variants.push_back(l);
        // Tag and second allele are derived from the position, 2 for a locus at 200, so a value
        // that slips to another locus during trimming shows up.
        pb.variant_tags.push_back(static_cast<uint8_t>(p / 100));
        pb.haps[0].push_back(0);
        pb.haps[1].push_back(static_cast<int32_t>(p / 100));
    }
    return pb;
}

std::vector<uint32_t> positions(const PhaseBlock& pb)
{
    std::vector<uint32_t> out;
    for (const PhaseLocus& l : pb.variants)
        out.push_back(l.pos);
    return out;
}

} // namespace

TEST(PhaseBlock, FillLocusAndHetGenotype)
{
    struct Case {
        std::string ref, alt, format, sample;
        bool filled;
        std::string alts;
        bool het;
    };
    // A locus is filled only if the reference and each alternative are one base long. To count as
    // het it also needs at most two alternatives and an unphased genotype of two different
    // alleles; GT is found by its place in FORMAT, as DP:GT with 7:0/1 shows.
    const Case cases[] = {
        {"A", "C", "GT", "0/1", true, "C", true},
        {"A", "C", "GT:AD", "1/0:3,4", true, "C", true},
        {"A", ".", "GT", "0/1", true, "", true},       // no alternatives, GT alone decides
        {"A", "C,G", "GT", "1/2", true, "CG", true},
        {"A", "C,G,T", "GT", "0/1", true, "CGT", false}, // more than two alternatives
        {"AC", "A", "GT", "0/1", false, "", false},
        {"A", "C,GT", "GT", "0/1", false, "", false},
        {"A", "C", "GT", "0/0", true, "C", false},
        {"A", "C", "GT", "./.", true, "C", false},
        {"A", "C", "GT", "0/1/1", true, "C", false},
        {"A", "C", "GT", "0|1", true, "C", false}, // phased on input: one number, not a candidate
        {"A", "C", "GT", "1|1", true, "C", false},
        {"A", "C", "AD", "3,4", true, "C", false}, // no GT
        {"A", "C", "DP:GT", "7:0/1", true, "C", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref + " " + c.alt + " " + c.format + " " + c.sample);
        ParsedEvent ev(record(c.ref, c.alt, c.format, c.sample));
        ASSERT_TRUE(ev.ok);
        EventLocus locus;
        EXPECT_EQ(fillLocus(locus, &ev.event), c.filled);
        // The event pointer is set even when the locus is refused, so it does not show that the
        // other fields were filled.
        EXPECT_EQ(locus.evt, &ev.event);
        if (!c.filled)
            continue;
        EXPECT_STREQ(locus.contig, "chr1");
        EXPECT_EQ(locus.pos, 100u);
        EXPECT_EQ(locus.ref, c.ref[0]);
        EXPECT_EQ(locus.alts, c.alts);
        EXPECT_EQ(isHetGT(locus), c.het);
    }
    EventLocus none;
    EXPECT_FALSE(fillLocus(none, nullptr));
    EXPECT_EQ(getGT(none), "");
}

TEST(PhaseBlock, AppendBedEntryMergesTouchingTail)
{
    struct Case {
        const char* name;
        std::vector<BedEntry> in;
        std::vector<BedEntry> out;
    };
    // A new entry is cut back to the end of the tail: 103-108 after 100-105 becomes 105-108, and
    // 101-104 has nothing left and vanishes. Touching entries merge only if their flags agree.
    const Case cases[] = {
        {"run of equal flags", {{"c", 100, 101, 1}, {"c", 101, 102, 1}, {"c", 102, 110, 1}}, {{"c", 100, 110, 1}}},
        {"flag change", {{"c", 100, 105, 1}, {"c", 105, 107, 3}}, {{"c", 100, 105, 1}, {"c", 105, 107, 3}}},
        {"overlap shortened", {{"c", 100, 105, 1}, {"c", 103, 108, 3}}, {{"c", 100, 105, 1}, {"c", 105, 108, 3}}},
        {"covered dropped", {{"c", 100, 105, 1}, {"c", 101, 104, 3}}, {{"c", 100, 105, 1}}},
        {"gap kept", {{"c", 100, 105, 1}, {"c", 106, 108, 1}}, {{"c", 100, 105, 1}, {"c", 106, 108, 1}}},
        {"other contig", {{"c", 100, 105, 1}, {"d", 100, 108, 1}}, {{"c", 100, 105, 1}, {"d", 100, 108, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BedList list;
        for (const BedEntry& e : c.in)
            appendBedEntry(list, e);
        ASSERT_EQ(list.size(), c.out.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_STREQ(list[i].contig, c.out[i].contig);
            EXPECT_EQ(list[i].start, c.out[i].start);
            EXPECT_EQ(list[i].end, c.out[i].end);
            EXPECT_EQ(list[i].flags, c.out[i].flags);
        }
    }
}

TEST(PhaseBlock, TrimToExtension)
{
    struct Case {
        uint32_t ext_s, ext_e;
        std::vector<uint32_t> kept;
    };
    // The extension is half open. With 250 to 260 the first locus at or after 250 is 300, which is
    // kept although it lies past the end, so the block does not become empty.
    const Case cases[] = {
        {150, 300, {200}},           // both ends cut
        {0, 1000, {100, 200, 300}},  // all inside: unchanged
        {100, 300, {100, 200}},      // at ext_s kept, at ext_e dropped
        {250, 260, {300}},           // the first locus at or after ext_s always stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ext_s) + "-" + std::to_string(c.ext_e));
        PhaseBlock pb = block({100, 200, 300});
        pb.ext_s = c.ext_s;
        pb.ext_e = c.ext_e;
        trimToExtension(pb);
        EXPECT_EQ(positions(pb), c.kept);
        ASSERT_EQ(pb.variant_tags.size(), c.kept.size());
        for (size_t i = 0; i < c.kept.size(); ++i) {
            // Tags and alleles stay with their locus.
            EXPECT_EQ(pb.variant_tags[i], c.kept[i] / 100);
            EXPECT_EQ(pb.haps[0][i], 0);
            EXPECT_EQ(pb.haps[1][i], static_cast<int32_t>(c.kept[i] / 100));
        }
    }
}

TEST(PhaseBlock, DebugPrintByLevel)
{
    PhaseBlock pb = block({100, 200});
    pb.s = 100;
    pb.e = 201;
    pb.re = 250;
    pb.ext_s = 90;
    pb.ext_e = 260;
    pb.variant_tags = {TAG_POOR, TAG_BIASED};
    pb.haps.push_back({1, 1}); // a third haplotype prints a third group
    pb.readScores["r1"] = ReadScoreEntry{95, 240, {-1.0, -2.0, 0.0}};
    // open_memstream makes buf and len valid only after a flush or close, so fclose comes before
    // the copy. The buffer belongs to the caller and must be freed.
    auto print = [&](int level) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        debugoutPhaseBlock(pb, level, f);
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    };
    const std::string summary = "PhaseBlock chr1:100-201(250) ext(90-260), V2 H3 R1\n";
    EXPECT_EQ(print(1), summary);
    // Each level adds to the one before. A group holds the position, a tag letter and one allele
    // per haplotype: at 200 that is B for TAG_BIASED, then 0, 200 / 100 = 2, and 1 from the third
    // row.
    EXPECT_EQ(print(2), summary + "100P/0/1/1\t200B/0/2/1\t\n");
    EXPECT_EQ(print(3), summary + "100P/0/1/1\t200B/0/2/1\t\nr1\t95-240\t-1.000000 -2.000000 0.000000 \n");
}

TEST(PhaseBlockDeathTest, CheckNamesTheBrokenRange)
{
    PhaseBlock pb = block({100});
    pb.s = 100;
    pb.e = 101;
    pb.rs = 100;
    pb.re = 101;
    pb.ext_s = 100;
    pb.ext_e = 101;
    // The intact block has to pass first, so that the death below can only come from ext_s, the
    // one field changed.
    check(pb);
    pb.ext_s = 101;
    EXPECT_DEATH(check(pb), "ext_s <= s");
}
