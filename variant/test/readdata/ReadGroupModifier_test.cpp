/*
 * Checks how an option of the form old=FIELDS renames one read group of one input, in the header
 * and in the records' RG tags. The first tests take the steps singly: parsing the text, unescaping
 * it, changing a header line, rewriting a tag. The fixture tests then write small BAM files, open
 * them through a ReadCache that holds the modifiers, and compare the merged header with the tag
 * and group of the reads that come out. Inputs have to be added before the cache is built, because
 * its constructor takes the list of handles.
 */
#include "readdata/ReadGroupModifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bamfile_fixture.h"
#include "bam_record_builder.h"
#include "base/Exception.h"
#include "readdata/ReadCache.h"
#include "readdata/Read.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ReadGroupModifier, ParsesTheOptionValue)
{
    // The first row separates fields with a backslash and a t, the second with a real tab; both
    // parse alike. An empty text before the equals sign is a valid old ID.
    struct Case {
        const char* value;
        const char* oldId;
        HeaderAttrs attributes;
        bool changesId;
    } cases[] = {
        {"old=ID:new\\tSM:s\\tPL:x", "old", {{"ID", "new"}, {"SM", "s"}, {"PL", "x"}}, true},
        {"old=ID:old\tSM:s", "old", {{"ID", "old"}, {"SM", "s"}}, false},
        {"=ID:new\\tSM:s", "", {{"ID", "new"}, {"SM", "s"}}, true},
        {"o=ID:a\\tID:b\\tDS:x:y\\tKS", "o", {{"ID", "b"}, {"DS", "x:y"}, {"KS", ""}}, true},
        {"a=ID:b=c", "a", {{"ID", "b=c"}}, true}, // only the first '=' separates
    };
    for (const Case& c : cases) {
        ReadGroupModifier m(c.value, 3);
        EXPECT_EQ(m.inputIndex, 3);
        EXPECT_EQ(m.oldId, c.oldId) << c.value;
        // A repeated key keeps its last value, so ID:a followed by ID:b gives b. A field splits at
        // its first colon, so DS:x:y has the value x:y, and KS without a colon gets an empty one.
        EXPECT_EQ(m.attributes, c.attributes) << c.value;
        EXPECT_EQ(m.newId, c.attributes.at("ID")) << c.value;
        EXPECT_EQ(m.changesId, c.changesId) << c.value;
        // No transform is made when the new ID equals the old one, since the tags in the records
        // are right already.
        std::unique_ptr<RawReadFilter> t(m.makeReadTransform());
        EXPECT_EQ(t != nullptr, c.changesId) << c.value;
    }

    struct Bad {
        const char* value;
        const char* what;
    } bad[] = {
        {nullptr, "Error: replace_rg: Empty option\n"},
        {"oldID:new", "Error: replace_rg: Invalid option \"oldID:new\"\n"},
        {"old=SM:s\\tPL:x",
         "Error: replace_rg: Invalid option \"old=SM:s\\tPL:x\", no ID for readgroup old\n"},
    };
    for (const Bad& b : bad) {
        try {
            // The message quotes the value as it was given, with the backslash and t still
            // unexpanded.
            ReadGroupModifier m(b.value, 0);
            ADD_FAILURE() << "no error for " << (b.value ? b.value : "(null)");
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), b.what);
        }
    }
}

TEST(ReadGroupModifier, UnescapesOptions)
{
    // The literals carry a second layer of escaping. The third row is a, two backslashes, t, b:
    // the pair collapses to one backslash first, so the t stays a letter and no tab appears. An
    // unknown escape such as \q and a lone backslash at the end come through unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\tb", "a\tb"}, {"a\\nb", "a\nb"}, {"a\\\\tb", "a\\tb"}, {"a\\\rb", "a\rb"},
        {"a\\qb", "a\\qb"}, {"a\\", "a\\"},   {"plain", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unescapeOption(c.in), c.out) << c.in;
}

TEST(ReadGroupModifier, ModifiesOnlyItsOwnInputsLine)
{
    ReadGroupModifier m("old=ID:new\\tSM:s", 1);
    struct Case {
        const char* type;
        HeaderAttrs in;
        int input;
        bool changed;
    } cases[] = {
        {"RG", {{"ID", "old"}, {"SM", "a"}, {"LB", "l"}}, 1, true},
        {"RG", {{"ID", "old"}, {"SM", "a"}}, 0, false},
        {"RG", {{"ID", "other"}, {"SM", "a"}}, 1, false},
        {"RG", {{"SM", "a"}}, 1, false},
        {"SQ", {{"ID", "old"}}, 1, false},
        {"RG", {{"ID", "new"}, {"SM", "s"}}, 1, false},
    };
    for (const Case& c : cases) {
        // modify() writes into its argument, so it works on a copy and c.in stays available as the
        // expected value.
        HeaderAttrs attrs = c.in;
        EXPECT_EQ(m.modify(c.type, attrs, c.input), c.changed) << c.type << " " << c.input;
        // A matching line has its whole field set replaced, not merged: the LB of the first row is
        // gone afterwards because the option doesn't name it.
        EXPECT_EQ(attrs, c.changed ? m.attributes : c.in);
    }
    // A line the option already describes is left as it is.
    ReadGroupModifier same("old=ID:old\\tSM:s", 0);
    HeaderAttrs attrs = {{"ID", "old"}, {"SM", "s"}};
    // The result reports a change, not a match: input and ID fit here, but the fields are equal
    // already.
    EXPECT_FALSE(same.modify("RG", attrs, 0));
}

TEST(ReadGroupModifier, TransformRenamesTheTagOfItsInputOnly)
{
    ReadGroupReadTransform t("old", "new", 1);
    std::unique_ptr<RawReadFilter> copy(t.clone());
    EXPECT_EQ(copy->name, "ReadGroupReadTransform");

    struct Case {
        std::vector<std::string> aux;
        int input;
        // Order matters in this list. A renamed tag is found behind the others, so RG moves after
        // NM in the first row, while untouched records keep their order. IDs are compared whole,
        // so "older" does not match "old".
        std::vector<std::string> want;
    } cases[] = {
        {{"RG:Z:old", "NM:i:1"}, 1, {"NM:i:1", "RG:Z:new"}},
        {{"RG:Z:old", "NM:i:1"}, 0, {"RG:Z:old", "NM:i:1"}},
        {{"RG:Z:older", "NM:i:1"}, 1, {"RG:Z:older", "NM:i:1"}},
        {{"NM:i:1"}, 1, {"NM:i:1"}},
    };
    for (const Case& c : cases) {
        BamPtr b = makeRecord(RecordFields{});
        for (const std::string& a : c.aux)
            addAux(b.get(), a);
        // The calls go through the clone, which must therefore have taken over both IDs and the
        // input number.
        EXPECT_EQ(copy->apply(b.get(), c.input), b.get());
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b.get(), fields);
        std::vector<std::string> got;
        char buf[256];
        for (const uint8_t* f : fields) {
            bam1_aux_format(buf, sizeof buf, f);
            got.push_back(buf);
        }
        EXPECT_EQ(got, c.want);
    }

    // An empty old ID gives records without a tag the new one.
    ReadGroupReadTransform add("", "new", 0);
    BamPtr b = makeRecord(RecordFields{});
    add.apply(b.get(), 0);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(b.get(), "RG")), "new");
    BamPtr tagged = makeRecord(RecordFields{});
    addAux(tagged.get(), "RG:Z:g");
    add.apply(tagged.get(), 0);
    EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(tagged.get(), "RG")), "g");
}

// --replace_rg through the read source.
class ReplaceRgTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SAMTOOLS(); }

    // Each string in records becomes one read, named after its read group and tagged with it;
    // "none" gives a read without an RG tag.
    void addInput(const std::string& rgLines, const std::vector<std::string>& records)
    {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n" + rgLines;
        // Each input starts at 100 again, so the first reads of two inputs share a position.
        int pos = 100;
        for (const std::string& r : records) {
            sam += r + "\t0\tc1\t" + std::to_string(pos) + "\t30\t4M\t*\t0\t0\tACGT\tIIII";
            // NM follows RG, so an RG tag that was left alone is not the last one. A rewritten tag
            // is appended, and Got::last tells the two apart.
            sam += std::string(r == "none" ? "" : "\tRG:Z:" + r) + "\tNM:i:0\n";
            pos += 10;
        }
        paths.push_back(bamfix::makeBam(dir, "in" + std::to_string(paths.size()), sam, true));
        owned.emplace_back(BAMHandle::create(paths.back().c_str(), nullptr, true));
        // handles only borrows. The objects belong to owned and stay in place when that vector
        // grows.
        handles.push_back(owned.back().get());
    }

    // (input, read group ID, the record's RG tag, whether RG is the last tag).
    struct Got {
        int input;
        std::string rg, tag;
        bool last;
        bool operator==(const Got& o) const
        {
            return input == o.input && rg == o.rg && tag == o.tag && last == o.last;
        }
    };
    static std::vector<Got> reads(ReadCache& c)
    {
        std::vector<Got> out;
        c.setContig("c1");
        c.fill(0, 10000);
        std::vector<Read*> list;
        c.getReads(0, 10000, 0, list);
        for (Read* r : list) {
            auto* b = static_cast<BAMRead*>(r);
            const uint8_t* rg = bam1_aux_find(&b->bam, "RG");
            std::vector<const uint8_t*> fields;
            bam1_aux_list(&b->bam, fields);
            // The list points at a tag's two-letter name and bam1_aux_find at the type byte behind
            // it, hence the 2.
            out.push_back({r->input, b->rg->id, bam1_aux2Z(rg), fields.back() + 2 == rg});
        }
        return out;
    }

    // Declared first and so destroyed last, after the open handles in owned.
    ScratchDir dir{"replacerg"};
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
};

TEST_F(ReplaceRgTest, RewritesOnlyItsOwnInputsHeaderAndTags)
{
    const std::string rg = "@RG\tID:old\tSM:a\tLB:l\n";
    addInput(rg, {"old", "old"});
    addInput(rg, {"old"});
    ReadCache cache(handles, {new ReadGroupModifier("old=ID:new\\tSM:s\\tPL:x", 1)});
    const BamHeader& h = *cache.header();
    ASSERT_EQ(h.readGroups.size(), 2u);
    EXPECT_EQ(h.readGroups[0].attributes, (HeaderAttrs{{"ID", "old"}, {"SM", "a"}, {"LB", "l"}}));
    EXPECT_EQ(h.readGroups[1].attributes, (HeaderAttrs{{"ID", "new"}, {"SM", "s"}, {"PL", "x"}}));
    // The rebuilt line has PL before SM although the option gave SM first.
    EXPECT_EQ(h.rgLines[1], "@RG\tID:new\tPL:x\tSM:s");
    // Both inputs have a read at 100, and input 0 comes first; its second read at 110 ends the
    // list.
    const std::vector<Got> want = {
        {0, "old", "old", false}, {1, "new", "new", true}, {0, "old", "old", false}};
    EXPECT_EQ(reads(cache), want);
    // A clone has to apply the same renaming to what it reads.
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    EXPECT_EQ(reads(*clone), want);
}

TEST_F(ReplaceRgTest, SameIdReplacesTheFieldsOnly)
{
    addInput("@RG\tID:old\tSM:a\tLB:l\n", {"old"});
    ReadCache cache(handles, {new ReadGroupModifier("old=ID:old\\tSM:s2", 0)});
    // LB disappears here too, as the option's fields replace the line. The tag keeps its place
    // before NM because the ID did not change.
    EXPECT_EQ(cache.header()->readGroups[0].attributes, (HeaderAttrs{{"ID", "old"}, {"SM", "s2"}}));
    EXPECT_EQ(reads(cache), (std::vector<Got>{{0, "old", "old", false}}));
}

TEST_F(ReplaceRgTest, EmptyOldIdAddsAReadGroup)
{
    addInput("@RG\tID:g\tSM:a\n", {"g", "none"});
    ReadCache cache(handles, {new ReadGroupModifier("=ID:new\\tSM:s", 0)});
    EXPECT_EQ(cache.header()->readGroups.size(), 2u);
    // The read that had no tag joins the new group, while the tagged one stays in g.
    EXPECT_EQ(reads(cache), (std::vector<Got>{{0, "g", "g", false}, {0, "new", "new", true}}));
}

TEST_F(ReplaceRgTest, OptionsActInOrder)
{
    addInput("@RG\tID:a\tSM:s\n@RG\tID:b\tSM:s\n", {"a", "b"});
    // a -> x, b -> y; and a chain a -> c -> d.
    ReadCache two(handles, {new ReadGroupModifier("a=ID:x\\tSM:s", 0),
                            new ReadGroupModifier("b=ID:y\\tSM:s", 0)});
    EXPECT_EQ(reads(two), (std::vector<Got>{{0, "x", "x", true}, {0, "y", "y", true}}));
    ReadCache chain(handles, {new ReadGroupModifier("a=ID:c\\tSM:s", 0),
                              new ReadGroupModifier("c=ID:d\\tSM:s", 0)});
    // The second option sees what the first one produced: a becomes c, then d. Group b matches
    // neither option and keeps its tag in place.
    EXPECT_EQ(reads(chain), (std::vector<Got>{{0, "d", "d", true}, {0, "b", "b", false}}));
}

TEST_F(ReplaceRgTest, FieldsWithoutSampleFailTheMerge)
{
    addInput("@RG\tID:old\tSM:a\n", {"old"});
    CaptureStderr();
    try {
        // The option's fields replace SM:a, so the new group has no sample. The exception carries
        // only a general text; the line naming group and file goes to stderr, which is why it is
        // captured.
        ReadCache cache(handles, {new ReadGroupModifier("old=ID:new\\tPL:x", 0)});
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid input BAM files");
    }
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Readgroup new from BAM file " + paths[0] + " has no SM tag\n"),
              std::string::npos)
        << err;
}

} // namespace
