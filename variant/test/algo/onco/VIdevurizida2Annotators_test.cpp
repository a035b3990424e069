// The somatic caller's annotators on hand-built sites: the caller's read
// assignment per clip, tumor and normal columns, and dropped alleles.

#include "algo/onco/VIdevurizida2Annotators.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../annotator/annotator_fixture.h"
#include "algo/annotator/AnnotatorRegistry.h"

using annotest::makeAnnotator;
using annotest::ReadSpec;
using annotest::Site;

namespace {

// A site of two samples (S1 the tumor, S2 the normal) whose clips carry the
// caller's assignment; the context the annotators get is built from it.
struct SomaticSite {
    explicit SomaticSite(std::vector<std::string> alts = {"C"}) : site("A", std::move(alts), 2, 100) {}

    // A 10-base read from 95 of sample s assigned to allele a (row leading
    // for it by 1), base offset 5 at the site.
    ReadClip& add(int s, int a, ReadSpec r = {}, int offset = 5)
    {
        // The read starts at 95 and the site lies at 100, hence the default offset of 5; a spec
        // that moves the site within the read needs its own offset.
        r.pos = 95;
        r.sample = s;
        // A zero isize means the spec left it unset, so a test can still give its own fragment
        // length; 300 is the value MFRL expects below.
        if (r.isize == 0)
            r.isize = 300;
        // One entry per allele with the reference first, so a site with one alternate has two:
        // assigned to allele 1, the row is {-2, -1}.
        std::vector<double> row(site.alts.size() + 1, -2.0);
        // An unassigned read still leads for the reference in its row. Annotators that go by the
        // rows therefore count it, while those that go by the assignment do not.
        row[static_cast<size_t>(a < 0 ? 0 : a)] = -1.0;
        ReadClip& c = site.clipRead(r, row);
        // alleles and offsets grow in step with site.rows, one entry per clip, because the
        // annotators match them by index.
        alleles.push_back(a);
        offsets.push_back(a < 0 ? SomaticAnnotationContext::kNoOffset : offset);
        return c;
    }
    // Several alike.
    void add(int n, int s, int a, ReadSpec r = {})
    {
        // Three leading integers pick this overload; a ReadSpec in third place picks the
        // single-read one, which the loop calls.
        for (int i = 0; i < n; i++)
            add(s, a, r);
    }

    // Rebuilds the whole context from the clips on each call, so rows or alleles that a test edits
    // after add() are taken into account. The result points into this object and holds only while
    // the site lives and stays unchanged.
    const SomaticAnnotationContext& context()
    {
        // Assigns only the base part of the context; the somatic fields are set one by one below.
        static_cast<AnnotationContext&>(ctx) = site.ctx;
        // The likelihoods reach the annotators as the flat alleleRows only, so the pointer copied
        // from the site is cleared.
        ctx.readLikelihoods = nullptr;
        flat.clear();
        for (const auto& row : site.rows)
            flat.insert(flat.end(), row.begin(), row.end());
        // Reads assigned to no allele (-1) add to no count, so the sum can be lower than the
        // number of clips.
        counts.assign(site.alts.size() + 1, 0);
        for (int a : alleles)
            if (a >= 0)
                counts[static_cast<size_t>(a)]++;
        ctx.readAlleles = &alleles;
        ctx.alleleReadCounts = &counts;
        ctx.readOffsets = &offsets;
        // Row after row, alts.size() + 1 values each. The pointer is taken once flat is filled,
        // since growing the vector can move its data.
        ctx.alleleRows = flat.data();
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
        return ctx;
    }

    template <class T>
    void run(std::initializer_list<const char*> info, std::initializer_list<const char*> format = {})
    {
        makeAnnotator<T>(info, format)->annotate(site.rec, context());
    }
    void runAll()
    {
        run<videvurizida2::CoverageAnnotator>({"DP"}, {"DP"});
        run<videvurizida2::AlleleDepthAnnotator>({}, {"AD"});
        run<videvurizida2::OxoGReadCountsAnnotator>({}, {"F1R2", "F2R1"});
        run<videvurizida2::MedianMetricsAnnotator>({"MBQ", "MPOS", "MFRL", "MMQ"});
        run<videvurizida2::StrandBiasAnnotator>({"AS_SB_TABLE"}, {"SB"});
    }

    Site site;
    SomaticAnnotationContext ctx;
    std::vector<int> alleles, offsets, counts;
    std::vector<double> flat;
};

ReadSpec reverse()
{
    ReadSpec r;
    r.flag = 0x10;
    return r;
}

TEST(VIdevurizida2Annotators, AssignedReadsPerSampleAndAllele)
{
    SomaticSite s;
    s.add(6, 0, 0);
    s.add(4, 0, 0, reverse());
    s.add(3, 0, 1, reverse());
    s.add(12, 1, 0);
    // Unassigned: counts for the site depth only.
    s.add(0, -1);
    // Excluded: counts nowhere.
    s.add(1, -1);
    // The marker in the reference entry of the last row is what excludes the clip; its assignment
    // of -1 alone would still leave it in the site depth.
    s.site.rows.back()[0] = annotest::filteredNaN();
    s.runAll();
    const Site& r = s.site;
    // 13 assigned tumor reads, 12 normal ones and the unassigned one. The sample depths below
    // leave the last one out.
    EXPECT_EQ(r.info("DP"), "26");
    EXPECT_EQ(r.fmt("S1", "DP"), "13");
    EXPECT_EQ(r.fmt("S2", "DP"), "12");
    EXPECT_EQ(r.fmt("S1", "AD"), "10,3");
    EXPECT_EQ(r.fmt("S2", "AD"), "12,0");
    // Unpaired forward reads are F2R1, reverse ones F1R2.
    EXPECT_EQ(r.fmt("S1", "F1R2"), "4,3");
    EXPECT_EQ(r.fmt("S1", "F2R1"), "6,0");
    EXPECT_EQ(r.fmt("S1", "SB"), "7,4,0,3"); // the unassigned read leads for the reference
    EXPECT_EQ(r.fmt("S2", "SB"), "12,0,0,0");
    // Both samples summed: 7 + 12 forward and 4 reverse for the reference, 3 reverse for the
    // alternate.
    EXPECT_EQ(r.info("AS_SB_TABLE"), "19,4|0,3");
    EXPECT_EQ(r.info("MBQ"), "30,30");
    EXPECT_EQ(r.info("MFRL"), "300,300");
    EXPECT_EQ(r.info("MMQ"), "60,60");
    EXPECT_EQ(r.info("MPOS"), "4"); // offset 5 of 10 bases: 4 to the far end
}

TEST(VIdevurizida2Annotators, EdgeCasesOfOneSite)
{
    struct Case {
        const char* what;
        std::vector<std::string> alts;
        std::function<void(SomaticSite&)> build;
        std::vector<std::pair<std::string, std::string>> expected; // "INFO" or "S1:KEY" -> value
    };
    // 255 is the SAM value for an unavailable mapping quality, and 0x41 is paired plus first of
    // pair, on the forward strand. Hard-clipped bases are not stored, so 3H2S8M goes with ten
    // bases.
    ReadSpec mq255, firstForward, quality10, clipped;
    mq255.mapq = 255;
    firstForward.flag = 0x41;
    quality10.qual = 10;
    clipped.cigar = "3H2S8M";
    clipped.seq = "AAAAAAAAAA";
    const Case cases[] = {
        {"a dropped allele is skipped", {"C", "T", "G"},
         [](SomaticSite& s) {
             // A length of zero marks the allele as dropped. It gets no column, so reads assigned
             // to allele 3 show up in the third AD column, and MPOS has two values for three
             // alternates.
             s.site.alts[1].length = 0;
             s.add(3, 0, 0);
             s.add(3, 0, 3, reverse());
         },
         {{"S1:AD", "3,0,3"}, {"S1:F1R2", "0,0,3"}, {"S1:F2R1", "3,0,0"}, {"S1:SB", "3,0,0,3"},
          {"AS_SB_TABLE", "3,0|0,0|0,3"}, {"MPOS", "50,4"}, {"MMQ", "60,60,60"}}},
        {"no read for an allele", {"C"}, [](SomaticSite& s) { s.add(2, 0, 0); },
         {{"MMQ", "60,60"}, {"MPOS", "50"}, {"MFRL", "300,0"}, {"MBQ", "30,0"}}},
        {"mapping quality 255: no strand count", {"C"},
         [&](SomaticSite& s) {
             // Six qualities, three of 60 and three of 255: the median is the mean of the middle
             // two, 157.5, rounded up to 158. Only the three reads of quality 60 reach the strand
             // table.
             s.add(3, 0, 1, mq255);
             s.add(3, 0, 1);
         },
         {{"S1:AD", "0,6"}, {"S1:DP", "6"}, {"S1:SB", "0,0,3,0"}, {"MMQ", "60,158"}}},
        {"first of pair forward is F1R2; low quality counts for neither", {"C"},
         [&](SomaticSite& s) {
             s.add(2, 0, 1, firstForward);
             // Base qualities 30, 30, 10 and 10 give the median 20, so the low ones do count there
             // although they are left out of F1R2 and F2R1.
             s.add(2, 0, 1, quality10);
         },
         {{"S1:F1R2", "0,2"}, {"S1:F2R1", "0,0"}, {"MBQ", "0,20"}}},
        {"a base in a soft clip: a position, no quality", {"C"},
         [&](SomaticSite& s) { s.add(0, 1, clipped, -1); },
         {{"S1:F1R2", "0,0"}, {"S1:F2R1", "0,0"}, {"MBQ", "0,0"}, {"MPOS", "4"}, {"S1:AD", "0,1"}}},
        {"two strand-counted reads of a sample stay out of the site table", {"C"},
         [](SomaticSite& s) {
             s.add(2, 0, 1);
             s.add(3, 1, 0);
         },
         {{"S1:SB", "0,0,2,0"}, {"S2:SB", "3,0,0,0"}, {"AS_SB_TABLE", "3,0|0,0"}}},
        {"three do count", {"C"},
         [](SomaticSite& s) {
             s.add(3, 0, 1);
             s.add(3, 1, 0);
         },
         {{"AS_SB_TABLE", "3,0|3,0"}}},
        {"an alternate 0.2 ahead is no strand evidence", {"C"},
         [](SomaticSite& s) {
             s.add(4, 0, 0);
             // The fourth read stays assigned to the reference, but its row now leads for the
             // alternate by only 0.2. It counts for neither side, which leaves three.
             s.site.rows[3] = {-1.0, -0.8};
         },
         {{"S1:SB", "3,0,0,0"}, {"AS_SB_TABLE", "3,0|0,0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SomaticSite s(c.alts);
        c.build(s);
        s.runAll();
        for (const auto& [key, value] : c.expected) {
            const size_t colon = key.find(':');
            // A key such as "S1:AD" is split into sample and FORMAT name; one without a colon is
            // looked up in INFO.
            const std::string got =
                colon == std::string::npos ? s.site.info(key) : s.site.fmt(key.substr(0, colon), key.substr(colon + 1));
            EXPECT_EQ(got, value) << key;
        }
    }
}

TEST(VIdevurizida2Annotators, NothingWithoutClipsOrForOtherNames)
{
    SomaticSite s;
    s.runAll();
    // Without clips the fields must be absent altogether, not written as zeros.
    EXPECT_TRUE(s.site.rec.info.empty());
    EXPECT_TRUE(s.site.rec.format.empty());

    // Only the enabled names are written.
    SomaticSite t;
    t.add(3, 0, 1);
    t.run<videvurizida2::MedianMetricsAnnotator>({"MMQ"});
    t.run<videvurizida2::CoverageAnnotator>({}, {"DP"});
    EXPECT_EQ(t.site.info("MMQ"), "60,60");
    EXPECT_EQ(t.site.info("MBQ"), "-");
    EXPECT_EQ(t.site.info("DP"), "-");
    EXPECT_EQ(t.site.fmt("S1", "DP"), "3");
}

TEST(VIdevurizida2Annotators, IntegerMedian)
{
    struct Case {
        std::vector<int> values;
        int median;
    };
    // Repeating a list leaves its median as it was but makes it over a thousand values long, so
    // the same answers are asked of large inputs.
    auto repeated = [](std::vector<int> v, int times) {
        std::vector<int> out;
        for (int t = 0; t < times; t++)
            out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    const Case cases[] = {
        {{}, 0},
        {{7}, 7},
        {{9, 1, 5}, 5},
        {{13, 1, 9, 5}, 7},
        {{2, 3}, 3}, // half up
        {repeated({9, 1, 5}, 401), 5},
        {repeated({13, 1, 9, 5}, 300), 7},
        {repeated({2, 3}, 600), 3},
        {repeated({500000, 1, 2}, 400), 2}, // too large to count: sorted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        // A working copy, so that the table of cases stays as written whatever medianInt does to
        // its argument.
        std::vector<int> v = c.values;
        EXPECT_EQ(medianInt(v), c.median);
    }
}

TEST(VIdevurizida2Annotators, BuildersServeOnlyTheSomaticCaller)
{
    // Without a VIdevurizida2 algo the generic builders win.
    for (const char* name : {"DP", "AS_SB_TABLE"}) {
        AnnotatorBuilder* b = InfoAnnotatorRegistry().resolve(name, nullptr);
        ASSERT_NE(b, nullptr) << name;
        auto a = b->create(false);
        // A null cast shows that the annotator created is not the somatic one, without tying the
        // test to the generic type.
        EXPECT_EQ(dynamic_cast<videvurizida2::CoverageAnnotator*>(a.get()), nullptr) << name;
        EXPECT_EQ(dynamic_cast<videvurizida2::StrandBiasAnnotator*>(a.get()), nullptr) << name;
    }
    // Registered under every name of their tables.
    for (const char* name : {"MBQ", "MPOS", "MFRL", "MMQ"})
        EXPECT_EQ(InfoAnnotatorRegistry().entries().count(name), 1u) << name;
    // At least one entry is asked for here, while the INFO names above must be registered exactly
    // once.
    for (const char* name : {"AD", "F1R2", "F2R1", "SA_POST_PROB", "SA_MAP_AF"})
        EXPECT_GE(FormatAnnotatorRegistry().entries().count(name), 1u) << name;
}

} // namespace
