/*
 * Writes small BAM files with hand-made headers, merges them through the BamHeader constructor and
 * checks the merged tables, the kept lines and the exact error text. Most tests go through the
 * fixture's merge(), which creates the files, opens them as inputs, captures standard error and
 * hands back either a header or the exception text. Later tests take such a merged header further:
 * they look up a record's read group in it, or check its contigs against a reference list. The
 * path list and the open inputs grow side by side, so input number k is also the file that %k
 * stands for in expected messages. The last two tests call the contig ordering and line parsing
 * functions directly, without files.
 */
#include "readdata/BamHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "bamfixture.h"
#include "readdata/bam_record.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using ContigList = std::vector<std::pair<std::string, uint32_t>>;

// A plain char pointer, so one side of each + must be a std::string; that is why some tests wrap
// HD or the literal after it. It ends in a line feed, so further header lines can be appended
// directly.
const char* const HD = "@HD\tVN:1.6\tSO:coordinate\n";

// The contig list is given apart from the text, so a header text without @SQ lines still yields a
// file with contigs.
struct InputHeader {
    std::string text;
    ContigList contigs;
};

struct Merge {
    // Held by pointer because each read group points back at its header: returning a Merge moves
    // the pointer and leaves the header at its address. It stays null when the constructor throws,
    // so tests assert that what is empty before using it.
    std::unique_ptr<BamHeader> header;
    std::string what; // the exception text, empty on success
    std::string err;  // standard error
};

class BamHeaderTest : public ::testing::Test {
protected:
    ScratchDir dir{"hdr"};
    Inputs inputs;
    std::vector<std::string> paths;

    // Writes one BAM file per entry, adds it to the inputs and then builds the merged header from
    // everything in inputs. Files are numbered by the current length of paths (in0.bam, in1.bam,
    // ...), so a second call in the same test would merge the earlier files again unless paths and
    // inputs are reset first.
    Merge merge(const std::vector<InputHeader>& headers,
                const std::vector<ReadHeaderModifier*>* modifiers = nullptr)
    {
        for (const InputHeader& s : headers) {
            paths.push_back(rawBam(dir, "in" + std::to_string(paths.size()) + ".bam", s.text,
                                   s.contigs));
            inputs.add(paths.back());
        }
        Merge m;
        // Capturing starts after the files are written, so err holds just what the constructor
        // prints. It is read after the catch block, which gives the messages for both a successful
        // and a failed merge.
        CaptureStderr();
        try {
            m.header = std::make_unique<BamHeader>(inputs.handles, modifiers);
        } catch (const RuntimeError& e) {
            m.what = e.what();
        }
        m.err = GetCapturedStderr();
        return m;
    }

    // Replaces %0, %1, ... by the input paths.
    std::string withPaths(std::string s) const
    {
        // Each key is searched again from the start until none is left, so a path must not itself
        // contain a key such as %0. Since %1 also matches the start of %10, the scheme holds for
        // up to ten inputs.
        for (size_t k = 0; k < paths.size(); ++k) {
            std::string key = "%" + std::to_string(k);
            for (size_t at; (at = s.find(key)) != std::string::npos;)
                s.replace(at, key.size(), paths[k]);
        }
        return s;
    }
};

TEST_F(BamHeaderTest, ContigUnionAndTranslationTables)
{
    std::string rg = "@RG\tID:r\tSM:s\n";
    // Both inputs carry the same @RG line, which counts as one shared group and not as a conflict.
    // The contigs join in order of first appearance: chr1 and chr2 from input 0, then chr3 from
    // input 1.
    Merge m = merge({{HD + rg, {{"chr1", 100}, {"chr2", 200}}},
                     {HD + rg, {{"chr2", 200}, {"chr3", 300}}}});
    ASSERT_EQ(m.what, "");
    EXPECT_EQ(m.err, "");
    const BamHeader& h = *m.header;
    ASSERT_EQ(h.contigs.size(), 3u);
    EXPECT_STREQ(h.contigs[2].name, "chr3");
    EXPECT_EQ(h.contigs[2].length, 300);
    EXPECT_EQ(h.contigMap.at("chr1"), 0);
    EXPECT_EQ(h.contigMap.at("chr3"), 2);
    // The table is indexed by input, then by merged contig, and gives the contig's index within
    // that input or -1 if the input lacks it. Input 1 holds chr2 and chr3 as its contigs 0 and 1,
    // hence {-1, 0, 1}.
    EXPECT_EQ(h.globalToLocal[0], (std::vector<int32_t>{0, 1, -1}));
    EXPECT_EQ(h.globalToLocal[1], (std::vector<int32_t>{-1, 0, 1}));
    ASSERT_EQ(h.localNames[1].size(), 2u);
    EXPECT_STREQ(h.localNames[1][0], "chr2");
    // EXPECT_EQ on two char pointers compares addresses, so this requires one shared string and
    // not just equal text.
    EXPECT_EQ(h.localNames[1][0], h.contigs[1].name); // the map's key text
}

TEST_F(BamHeaderTest, SamtoolsMadeInputMergesSilently)
{
    // The text is turned into BAM by samtools, so the header has the form real inputs have. The
    // @PG lines are not checked, because samtools commands can add one of their own.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\tM5:abc\n"
                      "@RG\tID:g1\tSM:sample1\tPL:ILLUMINA\tLB:lib\n"
                      "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n";
    paths.push_back(samtoolsBam(dir, "st.bam", sam));
    inputs.add(paths.back());
    CaptureStderr();
    BamHeader h(inputs.handles, nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(h.readGroups.size(), 1u);
    const ReadGroup& rg = h.readGroups[0];
    EXPECT_STREQ(rg.id, "g1");
    EXPECT_STREQ(rg.sample, "sample1");
    EXPECT_STREQ(rg.platform, "ILLUMINA");
    EXPECT_STREQ(rg.library, "lib");
    // A tag missing from the @RG line gives a null pointer, not an empty string, so callers must
    // test before reading it.
    EXPECT_EQ(rg.center, nullptr);
    EXPECT_EQ(rg.platformUnit, nullptr);
    EXPECT_EQ(rg.sampleIndex, 0);
    EXPECT_EQ(rg.header, &h);
    EXPECT_EQ(h.rgLines, std::vector<std::string>{"@RG\tID:g1\tSM:sample1\tPL:ILLUMINA\tLB:lib"});
    EXPECT_TRUE(h.otherLines.empty()); // @HD is not kept
    EXPECT_EQ(h.sqMd5.at("chr1"), "abc");
    EXPECT_EQ(h.sqEntries.at("chr1").text, "@SQ\tSN:chr1\tLN:1000\tM5:abc");
}

TEST_F(BamHeaderTest, EachProblemIsPrintedThenTheMergeFails)
{
    const ContigList c1 = {{"c", 10}};
    const std::string rg = "@RG\tID:r\tSM:s\n";
    // The err text is compared whole, so each case also proves that nothing else is printed. The
    // read group conflict case leaves @HD out of input 1 as well: that message comes first and the
    // conflicts still follow, which shows that checking goes on after an error. Its conflicts are
    // listed as b, then z, though z stands first in the text. A conflict inside a single file
    // names that file twice.
    struct Case {
        const char* name;
        std::vector<InputHeader> inputs;
        const char* err;
    } cases[] = {
        {"unsorted", {{"@HD\tVN:1.6\tSO:unsorted\n" + rg, c1}},
         "Error: BAM file %0 is not sorted by coordinate\n"},
        {"no SO", {{"@HD\tVN:1.6\n" + rg, c1}}, "Error: BAM file %0 is not sorted by coordinate\n"},
        {"CRLF", {{"@HD\tVN:1.6\tSO:coordinate\r\n" + rg, c1}},
         "Error: BAM file %0 is not sorted by coordinate\n"},
        {"no HD", {{rg, c1}}, "Error: The header line (@HD) is missing in BAM file %0\n"},
        {"no RG", {{HD, c1}}, "Error: There is no readgroup (@RG) in BAM file %0\n"},
        {"RG without ID", {{HD + std::string("@RG\tSM:s\n"), c1}},
         "Error: Readgroup from %0 does not have ID\n"},
        {"RG without SM", {{HD + std::string("@RG\tID:r\tLB:l\n"), c1}},
         "Error: Readgroup r from BAM file %0 has no SM tag\n"},
        {"RG with an empty SM", {{HD + std::string("@RG\tID:r\tSM:\tLB:l\n"), c1}},
         "Error: Readgroup r from BAM file %0 has no SM tag\n"},
        {"SQ without SN, reported once",
         {{HD + std::string("@SQ\tLN:10\n@SQ\tLN:20\n") + rg, c1}},
         "Error: BAM file %0 does not have SN at one @SQ line\n"},
        {"contig lengths", {{HD + rg, c1}, {HD + rg, {{"c", 11}}}},
         "Error: Incompatible contig length (c) among input BAM files\n"},
        {"M5",
         {{HD + std::string("@SQ\tSN:c\tLN:10\tM5:aa\n") + rg, c1},
          {HD + std::string("@SQ\tSN:c\tLN:10\tM5:bb\n") + rg, c1}},
         "Error: BAM file %1 @SQ SN:c M5:bb does not match M5:aa from previous input files\n"},
        {"AH",
         {{HD + std::string("@SQ\tSN:c\tLN:10\tAH:*\n") + rg, c1},
          {HD + std::string("@SQ\tSN:c\tLN:10\n") + rg, c1}},
         "Error: Inconsistent AH tag in @SQ lines for SN:c in the input headers\n"},
        {"RG conflicts, listed by ID after all inputs",
         {{HD + std::string("@RG\tID:z\tSM:s\tLB:a\n@RG\tID:b\tSM:s\n"), c1},
          {"@RG\tID:z\tSM:s\tLB:b\n@RG\tID:b\tSM:t\n", c1}},
         "Error: The header line (@HD) is missing in BAM file %1\n"
         "Readgroup b with different attributes is present in multiple bam files: %0, %1.\n"
         "Readgroup z with different attributes is present in multiple bam files: %0, %1.\n"},
        {"one contig listed twice in one input", {{HD + rg, {{"c", 10}, {"c", 10}}}},
         "Error: BAM file %0 has duplicated contig c\n"},
        {"RG conflict within one input",
         {{HD + std::string("@RG\tID:r\tSM:s\n@RG\tID:r\tSM:t\n"), c1}},
         "Readgroup r with different attributes is present in multiple bam files: %0, %0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are reset together, so that input k and paths[k] mean the same file again and %0
        // stands for this case's first input.
        paths.clear();
        inputs = Inputs();
        Merge m = merge(c.inputs);
        // The exception text is the same for each problem; the details go to standard error alone.
        EXPECT_EQ(m.what, "Error: Invalid input BAM files");
        EXPECT_EQ(m.err, withPaths(c.err));
    }
}

TEST_F(BamHeaderTest, LinesAreMergedAndKept)
{
    const ContigList c = {{"c", 10}};
    // Read groups are compared by their attributes, not their text: x has its tags in another
    // order in the second input and, once PG is dropped from the first, is the same group. The
    // second input adds just w, one @CO line and the AS tag of contig c.
    Merge m = merge({
        {"@HD\tVN:1.6\tSO:coordinate\n"
         "@SQ\tSN:c\tLN:10\tUR:one\n"
         "@RG\tSM:s1\tPG:bwa\tID:x\tLB:l\n" // PG dropped, reformatted
         "@RG\tSM:s2\tID:y\n"               // kept as written
         "@PG\tID:bwa\tPN:bwa\n@CO\thello\n@XY\tAB:1\nnot a header line\n@CO\n",
         c},
        {"@HD\tVN:1.6\tSO:coordinate\n"
         "@SQ\tSN:c\tLN:10\tUR:two\tAS:hg\n"
         "@RG\tLB:l\tID:x\tSM:s1\n" // the same read group in another order
         "@RG\tID:w\tSM:s2\n"
         "@PG\tID:bwa\tPN:bwa\n@CO\thello\n@CO\tbye\n",
         c},
    });
    ASSERT_EQ(m.what, "");
    EXPECT_EQ(m.err, "");
    const BamHeader& h = *m.header;
    // Losing its PG tag forces x to be written anew, with ID first, while y keeps its SM before ID
    // because nothing in it changed.
    EXPECT_EQ(h.rgLines,
              (std::vector<std::string>{"@RG\tID:x\tLB:l\tSM:s1", "@RG\tSM:s2\tID:y",
                                        "@RG\tID:w\tSM:s2"}));
    ASSERT_EQ(h.readGroups.size(), 3u);
    EXPECT_EQ(h.readGroups[0].attributes.count("PG"), 0u);
    EXPECT_EQ(h.readGroupMap.at("w"), 2);
    // Samples in order of first appearance, shared by read groups.
    ASSERT_EQ(h.samples.size(), 2u);
    EXPECT_STREQ(h.samples[0], "s1");
    EXPECT_STREQ(h.samples[1], "s2");
    EXPECT_EQ(h.readGroups[1].sampleIndex, 1);
    EXPECT_EQ(h.readGroups[2].sampleIndex, 1);
    // An address comparison again: groups y and w both belong to s2 and point at the one string
    // held in samples.
    EXPECT_EQ(h.readGroups[2].sample, h.samples[1]);

    EXPECT_EQ(h.pgLines, std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"});
    // The identical @PG text is stored once, yet pgSources has an entry for each of the two inputs
    // that brought it.
    ASSERT_EQ(h.pgSources.size(), 2u);
    EXPECT_EQ(h.pgSources[1].second, 1);
    // The repeated hello is kept once. The bare @CO and the line without a leading @ are dropped
    // without a message, while the unknown type @XY goes to otherLines.
    EXPECT_EQ(h.coLines, (std::vector<std::string>{"@CO\thello", "@CO\tbye"}));
    EXPECT_EQ(h.otherLines, std::vector<std::string>{"@XY\tAB:1"});

    // The first @SQ text stays; attributes are a union, first value kept.
    const BamHeader::SqEntry& sq = h.sqEntries.at("c");
    EXPECT_EQ(sq.text, "@SQ\tSN:c\tLN:10\tUR:one");
    EXPECT_EQ(sq.attrs, (HeaderAttrs{{"SN", "c"}, {"LN", "10"}, {"UR", "one"}, {"AS", "hg"}}));
}

// Renames read group "old" of input 0, adds a read group to input 1 and
// drops @CO lines everywhere.
class TestModifier : public ReadHeaderModifier {
public:
    // Returning true tells the merge that attrs was changed, and leaving attrs empty drops the
    // line. The merge also calls this with no ID set, as an offer to add a read group; input 1 has
    // no @RG line of its own and gets its group that way.
    bool modify(const std::string& type, HeaderAttrs& attrs, int input) override
    {
        if (type == "CO") {
            attrs.clear();
            return true;
        }
        if (type != "RG")
            return false;
        if (input == 0 && attrs["ID"] == "old") {
            // The whole attribute set is replaced, so the LB tag of the old group does not survive
            // into the merged line.
            attrs = {{"ID", "new"}, {"SM", "s"}};
            return true;
        }
        if (input == 1 && attrs["ID"].empty()) {
            attrs = {{"ID", "added"}, {"SM", "t"}};
            return true;
        }
        return false;
    }
    RawReadFilter* makeReadTransform() override { return nullptr; }
};

TEST_F(BamHeaderTest, ModifiersRewriteAddAndDropLines)
{
    TestModifier mod;
    std::vector<ReadHeaderModifier*> mods = {&mod};
    const ContigList c = {{"c", 10}};
    // Input 1 would fail with the missing read group error by itself. It passes because the group
    // added by the modifier counts.
    Merge m = merge({{std::string(HD) + "@RG\tID:old\tSM:x\tLB:y\n@CO\tdropped\n", c},
                     {std::string(HD) + "@CO\tdropped too", c}}, // no final line feed
                    &mods);
    ASSERT_EQ(m.what, "") << m.err;
    EXPECT_EQ(m.err, "");
    const BamHeader& h = *m.header;
    EXPECT_EQ(h.rgLines,
              (std::vector<std::string>{"@RG\tID:new\tSM:s", "@RG\tID:added\tSM:t"}));
    EXPECT_TRUE(h.coLines.empty());
    EXPECT_EQ(h.readGroupMap.count("old"), 0u);
}

TEST_F(BamHeaderTest, ReadGroupLookup)
{
    Merge m = merge({{std::string(HD) + "@RG\tID:a\tSM:s\n@RG\tID:b\tSM:s\n", {{"c", 10}}}});
    ASSERT_EQ(m.what, "");
    // Zeroed memory gives the record a null data pointer to start from. The data buffer is a
    // separate allocation, so it is freed before the record at the end.
    bam1_t* rec = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    // BAM packs a CIGAR operation as the length shifted left by four bits plus the operation code.
    // Code 0 is M, so this is 4M, matching the four bases.
    uint32_t cigar = 4 << 4;
    ASSERT_EQ(bam1_set(rec, "read1", 5, 0, 0, 0, 4, 60, 1, &cigar, -1, -1, 0, 4, "ACGT", nullptr,
                       0, nullptr),
              0);
    // Turns both outcomes into a string, the group's ID or the exception text. It refers to rec
    // itself, so each call sees the RG tag as it is at that moment.
    auto what = [&]() -> std::string {
        try {
            const ReadGroup* rg = m.header->getReadGroup(rec, 0);
            return rg->id;
        } catch (const RuntimeError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(what(), "Error: Read read1 from " + paths[0] + " has no readgroup\n");
    // The length of 2 counts the terminating zero byte, which belongs to a Z tag's data.
    ASSERT_EQ(bam1_aux_append(rec, "RG", 'Z', 2, reinterpret_cast<const uint8_t*>("b")), 0);
    EXPECT_EQ(what(), "b");
    EXPECT_EQ(m.header->getReadGroup(rec, 0), &m.header->readGroups[1]);
    ASSERT_EQ(bam1_aux_update(rec, "RG", 'Z', 2, reinterpret_cast<const uint8_t*>("q")), 0);
    EXPECT_EQ(what(), "Error: Read read1 from " + paths[0] +
                          " has a readgroup q not present in the BAM header\n");
    free(rec->data);
    free(rec);
}

// The remembered group must never answer for an ID it only shares a prefix
// with, in either direction.
TEST_F(BamHeaderTest, ReadGroupLookupFromTheLastGroup)
{
    Merge m = merge({{std::string(HD) + "@RG\tID:a\tSM:s\n@RG\tID:ab\tSM:s\n@RG\tID:b\tSM:s\n",
                      {{"c", 10}}}});
    ASSERT_EQ(m.what, "");
    bam1_t* rec = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    uint32_t cigar = 4 << 4;
    ASSERT_EQ(bam1_set(rec, "read1", 5, 0, 0, 0, 4, 60, 1, &cigar, -1, -1, 0, 4, "ACGT", nullptr,
                       0, nullptr),
              0);
    ASSERT_EQ(bam1_aux_append(rec, "RG", 'Z', 2, reinterpret_cast<const uint8_t*>("a")), 0);
    // The order of the cases matters, as each lookup starts from the group the previous one left
    // in last. It goes from nothing to ab, to its prefix a, back to ab, then to ab again for a
    // plain repeat. The two unknown IDs stand between two lookups of b, so a failure must leave
    // the remembered group usable.
    const struct {
        const char* id;
        int expect; // index in readGroups, -1 for an unknown ID
    } cases[] = {{"ab", 1}, {"a", 0}, {"ab", 1}, {"ab", 1}, {"b", 2}, {"", -1}, {"q", -1}, {"b", 2}};
    const ReadGroup* last = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // One is added for the terminating zero byte, so the empty ID is stored with length 1 and
        // ab with length 3.
        ASSERT_EQ(bam1_aux_update(rec, "RG", 'Z', static_cast<int>(std::strlen(c.id)) + 1,
                                  reinterpret_cast<const uint8_t*>(c.id)),
                  0);
        const ReadGroup* before = last;
        if (c.expect < 0) {
            EXPECT_THROW((void)m.header->getReadGroup(rec, 0, last), RuntimeError);
            // A failed lookup must leave last as it was, or the next call would start from a wrong
            // group.
            EXPECT_EQ(last, before);
            continue;
        }
        EXPECT_EQ(m.header->getReadGroup(rec, 0, last), &m.header->readGroups[c.expect]);
        EXPECT_EQ(last, &m.header->readGroups[c.expect]);
    }
    free(rec->data);
    free(rec);
}

class ContigCheckTest : public BamHeaderTest {
protected:
    // None of the inputs below has chrM, so these tests also show that a reference contig absent
    // from the BAM files is no error.
    const std::vector<Contig> reference = {
        {"chr1", 0, 100}, {"chr2", 0, 200}, {"chr3", 0, 300}, {"chrM", 0, 16}};
    const std::string rg = "@RG\tID:r\tSM:s\n";
};

TEST_F(ContigCheckTest, MergedContigsTakeReferenceOrder)
{
    // Input 0 comes first and has just chr2, so the merged order starts as chr2, chr1, the reverse
    // of the reference.
    Merge m = merge({{HD + rg, {{"chr2", 200}}}, {HD + rg, {{"chr1", 100}, {"chr2", 200}}}});
    ASSERT_EQ(m.what, "");
    BamHeader& h = *m.header;
    ASSERT_STREQ(h.contigs[0].name, "chr2");
    CaptureStderr();
    EXPECT_EQ(checkContigsAgainstReference(&h, reference), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(h.contigs.size(), 2u);
    EXPECT_STREQ(h.contigs[0].name, "chr1");
    EXPECT_STREQ(h.contigs[1].name, "chr2");
    EXPECT_EQ(h.contigMap.at("chr1"), 0);
    EXPECT_EQ(h.contigMap.at("chr2"), 1);
    // The translation tables must be rearranged along with the contigs. Before the check they were
    // {0, -1} and {1, 0}, for the order chr2, chr1.
    EXPECT_EQ(h.globalToLocal[0], (std::vector<int32_t>{-1, 0}));
    EXPECT_EQ(h.globalToLocal[1], (std::vector<int32_t>{0, 1}));
}

TEST_F(ContigCheckTest, InputOutOfReferenceOrderFails)
{
    // Input 0 has chr2 before chr1. Rearranging the merged list cannot mend that, since the file's
    // own records follow its own contig order. Input 1 is in order, so the message names input 0
    // alone.
    Merge m = merge({{HD + rg, {{"chr2", 200}, {"chr1", 100}, {"chr3", 300}}},
                     {HD + rg, {{"chr1", 100}, {"chr3", 300}}}});
    ASSERT_EQ(m.what, "");
    CaptureStderr();
    EXPECT_EQ(checkContigsAgainstReference(m.header.get(), reference), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Contigs in bam file " + paths[0] +
                  " are not in the same order as the reference contigs. The input bam file need "
                  "be sorted in the reference order.\n");
}

TEST_F(ContigCheckTest, MissingAndResizedContigsAreAllReported)
{
    // Two separate faults: chrX is unknown to the reference, and chr2 has 201 bases where the
    // reference has 200. Both must be reported in one call, and the header must not be partly
    // reordered when the check fails.
    Merge m = merge({{HD + rg, {{"chr1", 100}, {"chrX", 50}, {"chr2", 201}, {"chr3", 300}}}});
    ASSERT_EQ(m.what, "");
    BamHeader& h = *m.header;
    CaptureStderr();
    EXPECT_EQ(checkContigsAgainstReference(&h, reference), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Error: Contig chrX from the bam files is not present in the reference\n"
              "Error: Contig chr2 has different size in the bam files than in the reference\n");
    // Left as it was.
    ASSERT_EQ(h.contigs.size(), 4u);
    EXPECT_STREQ(h.contigs[1].name, "chrX");
    EXPECT_EQ(h.contigMap.at("chrX"), 1);
}

TEST(OrderContigs, SubsetsKeepReferenceRank)
{
    std::vector<Contig> ref = {{"a", 0, 1}, {"b", 0, 2}, {"c", 0, 3}, {"d", 0, 4}};
    // The list is sorted in place by position in the reference; a and c, which it lacks, are not
    // added.
    std::vector<Contig> merged = {{"d", 0, 4}, {"b", 0, 2}};
    EXPECT_EQ(orderContigsByReference(merged, ref), 0);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_STREQ(merged[0].name, "b");
    EXPECT_STREQ(merged[1].name, "d");
}

TEST(HeaderLine, ParseAndFormat)
{
    std::string type;
    HeaderAttrs attrs;
    // A field splits at its first colon, a field without a colon gets an empty value, and a
    // repeated tag keeps its last value, so SM ends as c. Merging @SQ lines across inputs does the
    // opposite and keeps the first value.
    EXPECT_TRUE(parseHeaderLine("@RG\tSM:a:b\tID:x\tFLAG\tSM:c", type, attrs));
    EXPECT_EQ(type, "RG");
    EXPECT_EQ(attrs, (HeaderAttrs{{"ID", "x"}, {"FLAG", ""}, {"SM", "c"}}));
    // ID is written first and the other tags follow in alphabetical order. FLAG gains a colon, so
    // formatting a parsed line need not give back the original text.
    EXPECT_EQ(formatHeaderLine(type, attrs), "@RG\tID:x\tFLAG:\tSM:c");
    EXPECT_TRUE(parseHeaderLine("@CO\tfree text: here", type, attrs));
    EXPECT_EQ(type, "CO");
    // A type without a tab after it is refused, as is a line without the leading @.
    EXPECT_FALSE(parseHeaderLine("@CO", type, attrs));
    EXPECT_FALSE(parseHeaderLine("RG\tID:x", type, attrs));
    EXPECT_EQ(formatHeaderLine("PG", {{"PN", "p"}, {"CL", "c"}}), "@PG\tCL:c\tPN:p");
}

} // namespace
