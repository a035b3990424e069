/*
 * Checks how a called site becomes a VCF record: the GT, PL, GQ, AD and DP values of its samples,
 * its alleles and end, and its dbSNP ID. A Site builds a context and an empty record, the
 * functions under test write into both, and the expectations read them back. Site fields are
 * written first; genotype filling or dbSNP marking then follows on the same record. Reads supplies
 * alignments for the depth counts, and Dbsnp supplies parsed lines for the ID matching. These
 * helpers hand out pointers into their own storage, so they have to outlive the calls that use
 * them.
 */
#include "algo/vcall/site_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/annotator/AnnotationContext.h"
#include "readdata/BamHeader.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "readdata/bam_record_builder.h"
#include "readdata/Read.h"

namespace {

// One site: alleles as text, per-sample likelihoods, and the context and
// record the steps work on.
struct Site {
    Site(const std::string& refText, std::vector<std::string> altTexts, std::vector<GenotypeLikelihoods> gls,
         std::vector<std::string> names = {"S1"})
        : refText(refText), altTexts(std::move(altTexts)), gls(std::move(gls)), samples(std::move(names))
    {
        // The this-> matters: the parameters share the members' names, and the altTexts parameter
        // has already been moved from. The spans point at the members' characters, so a Site must
        // stay where it was built and its texts unchanged. An empty alternate text gives a span of
        // length 0, which marks a dropped allele.
        ref = {this->refText.c_str(), static_cast<int32_t>(this->refText.size())};
        for (const std::string& a : this->altTexts)
            alts.push_back({a.c_str(), static_cast<int32_t>(a.size())});
        // Samples and input columns correspond one to one here, so a single identity table serves
        // both directions in the context.
        for (size_t i = 0; i < samples.size(); i++)
            inputIndex.push_back(static_cast<int>(i));
        ctx.contig = "chr1";
        // Zero-based: this is POS 100 in the dbSNP lines further down.
        ctx.pos = 99;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 50;
        ctx.likelihoods = &this->gls;
        ctx.samples = &samples;
        ctx.sampleInputIndex = &inputIndex;
        ctx.inputSampleColumn = &inputIndex;
        ctx.variantType = static_cast<uint32_t>(getVariantType(ref, alts));
    }

    // Besides the record this changes gls through the context: a sample with flat likelihoods
    // comes back with them emptied.
    void fill()
    {
        fillSiteFields(ctx, rec);
        fillGenotypeFields(ctx, rec);
    }

    // A sample's values of a key joined by ',', or "-" when unset.
    std::string fmt(const std::string& sample, const std::string& key) const
    {
        // An absent sample and an absent key both read as "-", so that result does not tell which
        // of the two is missing.
        auto s = rec.format.find(sample);
        if (s == rec.format.end())
            return "-";
        auto k = s->second.find(key);
        if (k == s->second.end())
            return "-";
        std::string out;
        for (const std::string& v : k->second)
            out += (out.empty() ? "" : ",") + v;
        return out;
    }

    std::string refText;
    std::vector<std::string> altTexts;
    AlleleSpan ref;
    std::vector<AlleleSpan> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> samples;
    std::vector<int> inputIndex;
    AnnotationContext ctx;
    VCFRecord rec;
};

// Takes log10 likelihoods in VCF genotype order, for one alternate at ploidy 2 thus 0/0, 0/1, 1/1.
// The best value need not be 0.
GenotypeLikelihoods gl(std::vector<double> v, int ploidy = 2)
{
    GenotypeLikelihoods g(ploidy);
    g.gl = std::move(v);
    return g;
}

// Reads on chr1 for the depth paths; each belongs to the read group of its
// sample.
struct Reads {
    Reads()
    {
        // The index ties a read to a place in Site::samples. Sites with S1 alone have no sample 1,
        // so reads of the second group must stay out of S1's depths.
        for (int i = 0; i < 2; i++) {
            groups[i] = ReadGroup();
            groups[i].sampleIndex = i;
        }
    }
    Read* add(int32_t pos, const std::string& cigar, const std::string& seq, int sample = 0, uint16_t flag = 0,
              int32_t mpos = -1, int32_t isize = 0)
    {
        RecordFields f;
        f.pos = pos;
        f.cigar = cigar;
        f.seq = seq;
        f.flag = flag;
        // Without a mate position the mate contig is unset as well; with one, the mate lies on the
        // same contig.
        f.mtid = mpos >= 0 ? 0 : -1;
        f.mpos = mpos;
        f.isize = isize;
        BamPtr b = makeRecord(f);
        owned.push_back(std::make_unique<BAMRead>(b.get(), &groups[sample], 0));
        // Each read has its own heap allocation, so its address holds while owned grows, and list
        // and clips can keep plain pointers. Both follow the order of the add calls.
        list.push_back(owned.back().get());
        ReadClip c;
        c.read = owned.back().get();
        clips.push_back(c);
        return list.back();
    }
    ReadGroup groups[2];
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> list;
    std::vector<ReadClip> clips;
};

TEST(GenotypeFields, CallsPerSample)
{
    // PL is -10 times a likelihood's distance from the best one, and GQ is the second smallest PL:
    // {-9, -2, -0.5} gives 85,15,0 and GQ 15. With two equally good genotypes the second smallest
    // PL is 0, and so is GQ.
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        std::vector<double> gl;
        int ploidy;
        const char* gt;
        const char* pl;
        const char* gq;
    } cases[] = {
        {"het SNP", "A", {"G"}, {-3, 0, -4}, 2, "0/1", "30,0,40", "30"},
        {"hom alt", "A", {"G"}, {-9, -2, -0.5}, 2, "1/1", "85,15,0", "15"},
        {"flat likelihoods", "A", {"G"}, {0, 0, 0}, 2, "./.", "-", "-"},
        {"flat with a dropped allele", "A", {"G", ""}, {-1, -1, -1, -1, -1, -1}, 2, "./.", "-", "-"},
        {"flat, not relative to the best", "A", {"G"}, {-6, -6, -6}, 2, "./.", "-", "-"},
        {"ploidy 3", "A", {"G"}, {-2, 0, -3, -6}, 3, "0/0/1", "20,0,30,60", "20"},
        {"haploid", "A", {"G"}, {-5, 0}, 1, "1", "50,0", "50"},
        {"reference site", "A", {}, {0}, 2, "0/0", "-", "-"},
        {"two best genotypes: the first wins", "A", {"G"}, {0, 0, -3}, 2, "0/0", "0,0,30", "0"},
        // Genotypes 00 01 11 02 12 22 03 13 23 33; those with the dropped
        // allele 2 are left out, and T is numbered 2.
        {"dropped allele", "A", {"G", "", "T"}, {-5, -5, -5, -1, -1, -1, -5, 0, -1, -5}, 2, "1/2",
         "50,50,50,50,0,50", "50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(c.ref, c.alts, {gl(c.gl, c.ploidy)});
        s.fill();
        EXPECT_EQ(s.fmt("S1", "GT"), c.gt);
        EXPECT_EQ(s.fmt("S1", "PL"), c.pl);
        EXPECT_EQ(s.fmt("S1", "GQ"), c.gq);
        EXPECT_EQ(s.fmt("S1", "AD"), "-");
        EXPECT_EQ(s.fmt("S1", "DP"), "-");
        // A missing call goes with emptied likelihoods. The reference site has a single genotype,
        // yet it is called 0/0 and keeps its value.
        EXPECT_EQ(s.gls[0].gl.empty(), std::string(c.gt)[0] == '.');
    }
}

TEST(GenotypeFields, SiteFieldsSkipDroppedAlleles)
{
    // The empty second alternate is left out, so ACC moves from index 2 to index 1. The end is
    // exclusive: 99 plus the two bases of AC is 101. The trailing dot in "AC." is breakend
    // notation, hence SVTYPE BND.
    Site s("AC", {"A", "", "ACC", "AC."}, {gl({})});
    s.fill();
    EXPECT_EQ(s.rec.contig, "chr1");
    EXPECT_EQ(s.rec.position, 99);
    EXPECT_EQ(s.rec.end, 101);
    ASSERT_EQ(s.rec.alts.size(), 3u);
    EXPECT_EQ(alleleToString(s.rec.alts[1]), "ACC");
    EXPECT_EQ(s.rec.quality, 50);
    EXPECT_EQ(s.rec.info["SVTYPE"], VCFRecord::Values{"BND"});
    EXPECT_EQ(s.fmt("S1", "GT"), "./.");
}

TEST(GenotypeFields, ManyGenotypesWritePLOnlyForDiploidSamplesWithReads)
{
    // 13 alternate alleles: 105 diploid genotypes.
    std::vector<std::string> alts;
    // Lengths 2 to 14 keep the alternates distinct. With the reference there are 14 alleles, which
    // make 14 * 15 / 2 = 105 genotypes.
    for (int i = 0; i < 13; i++)
        alts.push_back(std::string(i + 2, 'A'));
    std::vector<double> v(105, -3);
    v[2] = 0; // 1/1
    Site plain("A", alts, {gl(v)});
    plain.fill();
    EXPECT_EQ(plain.fmt("S1", "GT"), "1/1");
    EXPECT_EQ(plain.fmt("S1", "PL"), "-");
    EXPECT_EQ(plain.fmt("S1", "GQ"), "30");

    // Same likelihoods as in plain; attaching a pileup, even an empty one, is what gets PL
    // written. The 105 values have 104 commas between them.
    Site withReads("A", alts, {gl(v)});
    std::vector<Read*> none;
    withReads.ctx.pileup = &none;
    withReads.fill();
    std::string pl = withReads.fmt("S1", "PL");
    EXPECT_EQ(std::count(pl.begin(), pl.end(), ','), 104);
}

TEST(GenotypeFields, GQStatistics)
{
    // S1 has GQ 30, S3 has 50, and the uncalled S2 is left out, so the mean is 40. The deviation
    // divides by n - 1: (100 + 100) / 1 = 200 under the root. A single GQ therefore has a mean but
    // a NaN deviation, and with no GQ the mean is NaN too.
    Site s("A", {"G"}, {gl({-3, 0, -4}), gl({0, 0, 0}), gl({-9, 0, -5})}, {"S1", "S2", "S3"});
    s.fill();
    EXPECT_EQ(s.fmt("S2", "GT"), "./.");
    EXPECT_DOUBLE_EQ(s.ctx.gqMean, 40);
    EXPECT_NEAR(s.ctx.gqStdDev, std::sqrt(200.0), 1e-12);
    EXPECT_EQ(s.ctx.sampleAlleleCounts[0], (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(s.ctx.sampleAlleleCounts[2], (std::vector<int32_t>{1, 1}));

    Site one("A", {"G"}, {gl({-3, 0, -4})});
    one.fill();
    EXPECT_DOUBLE_EQ(one.ctx.gqMean, 30);
    EXPECT_TRUE(std::isnan(one.ctx.gqStdDev));
    Site none("A", {}, {gl({0})});
    none.fill();
    EXPECT_TRUE(std::isnan(none.ctx.gqMean));
}

TEST(GenotypeFields, PileupDepths)
{
    // Site at 99: A, with an insertion allele AT after it and a SNP G.
    Reads r;
    // The base at the site has to be found through the CIGAR. In the second read, 10M covers 85 to
    // 94 and 2D covers 95 and 96, so 99 is at offset 12. In the third, five clipped and nine
    // aligned bases come before it, which gives offset 14.
    r.add(80, "30M", std::string(19, 'C') + "A" + std::string(10, 'C'));
    r.add(85, "10M2D20M", std::string(12, 'C') + "A" + std::string(17, 'C'));
    r.add(90, "5S20M", std::string(14, 'C') + "A" + std::string(10, 'C'));
    r.add(95, "10M", "CCCCGCCCCC");
    r.add(96, "10M", "CCCCCCCCCC");
    r.add(96, "10M", "CCCNCCCCCC");
    r.add(97, "10M", "CCGCCCCCCC", 1);   // another sample
    r.add(60, "20M", std::string(20, 'A')); // ends before the site
    r.add(92, "5M5D5M", "AAAAAAAAAA");       // deleted at the site
    // Short fragments: each mate counts only its own part.
    r.add(95, "10M", "CCCCACCCCC", 0, 0x1 | 0x20, 100, 10);       // up to 105: counts
    // The alignment runs over 99, but 85 plus the fragment length 10 ends this mate's share at 95.
    // The reverse read that follows is limited from the other side, by its mate's start at 101.
    r.add(85, "20M", std::string(20, 'A'), 0, 0x1 | 0x20, 90, 10); // up to 95: not
    r.add(95, "20M", std::string(20, 'A'), 0, 0x1 | 0x10, 101, -10); // from 101: not
    r.add(99, "5M", "GGGGG");
    // Add further reads above this one, since those behind it would not be reached.
    r.add(100, "5M", "GGGGG"); // starts after the site: the walk stops
    Site s("A", {"AT", "G"}, {gl({-3, 0, -4, -5, -5, -5})});
    s.ctx.pileup = &r.list;
    s.fill();
    // Seven bases count: four A, two G and one C. The C fits no allele, so it is in DP but not in
    // AD, while the N and the deleted read are in neither. AT also begins with A, and the four A
    // reads are expected on it rather than on the reference.
    EXPECT_EQ(s.fmt("S1", "AD"), "0,4,2");
    EXPECT_EQ(s.fmt("S1", "DP"), "7");

    // A reference site: depth but no allele depths.
    Site ref("A", {}, {gl({0})});
    ref.ctx.pileup = &r.list;
    ref.fill();
    EXPECT_EQ(ref.fmt("S1", "GT"), "0/0");
    EXPECT_EQ(ref.fmt("S1", "AD"), "-");
    EXPECT_EQ(ref.fmt("S1", "DP"), "7");
}

TEST(GenotypeFields, ReadLikelihoodDepths)
{
    Reads r;
    // Read 3 belongs to the other sample and read 4 has N at the site, which separates counting by
    // likelihood from counting by base.
    for (int i = 0; i < 5; i++)
        r.add(90, "20M", std::string(20, i == 4 ? 'N' : 'A'), i == 3 ? 1 : 0);
    const double nan = std::nan("");
    // Row i belongs to read i of r.clips, reference first and alternate second, so rows and reads
    // have to stay in the same order.
    std::vector<std::vector<double>> rows = {
        {0, -1},    // reference, clearly
        {-0.2, 0},  // the alternate by exactly the margin: not counted for AD
        {nan, 0},   // no likelihoods here
        {-5, 0},    // another sample
        {-3, 0},    // alternate, clearly (base N)
    };
    // AD is 1,1 from reads 0 and 4. Without a pileup DP equals those two. With one, the diploid
    // sample counts its reads 0, 1, 2 and 4 whatever their likelihoods or bases; the haploid
    // sample loses read 4 to its N, leaving 3.
    struct Case {
        int ploidy;
        bool pileup;
        const char* ad;
        const char* dp;
    } cases[] = {
        {2, false, "1,1", "2"},
        {2, true, "1,1", "4"},
        {1, true, "1,1", "3"}, // non-diploid: DP from the reads' bases
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ploidy * 10 + c.pileup);
        std::vector<double> v = c.ploidy == 2 ? std::vector<double>{-3, 0, -4} : std::vector<double>{-3, 0};
        Site s("A", {"G"}, {gl(v, c.ploidy)});
        s.ctx.reads = &r.clips;
        s.ctx.readLikelihoods = &rows;
        s.ctx.pileup = c.pileup ? &r.list : nullptr;
        s.fill();
        EXPECT_EQ(s.fmt("S1", "AD"), c.ad);
        EXPECT_EQ(s.fmt("S1", "DP"), c.dp);
    }
}

TEST(GenotypeFields, PhasedHomAltKeepsItsPhase)
{
    // PGT is already in the record when the fill starts. The 1/1 call has to turn it into 1|1,
    // while the 0/1 call leaves 0|1 as it was.
    for (auto [v, pgt] : {std::pair<std::vector<double>, const char*>{{-9, -3, 0}, "1|1"}, {{-3, 0, -4}, "0|1"}}) {
        Site s("A", {"G"}, {gl(v)});
        s.rec.setFormat("S1", "PGT", "%s", "0|1");
        s.fill();
        EXPECT_EQ(s.fmt("S1", "PGT"), pgt);
        EXPECT_EQ(s.fmt("S1", "DP"), "-");
    }
}

// dbSNP lines become events; the record is filled from the site first.
struct Dbsnp {
    explicit Dbsnp(std::vector<std::string> lines) : text(std::move(lines))
    {
        // parse gets a writable pointer to the characters in text. That member is declared before
        // events and destroyed after them, so the characters last as long as the events do.
        for (std::string& t : text) {
            // A deque leaves earlier events in place as it grows. EXPECT is used because a fatal
            // ASSERT returns from the function, which does not compile in a constructor.
            events.emplace_back();
            EXPECT_EQ(events.back().parse(t.data()), 0);
        }
        for (const VCFCache::Event& e : events)
            ptrs.push_back(&e);
    }
    std::vector<std::string> text;
    std::deque<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> ptrs;
};

TEST(MarkDbsnp, Matching)
{
    // Bases that the longer alleles share at their end are set aside before comparing: AC to ATC
    // without the final C is A to AT. The number of matched alternates ranks before the number of
    // unmatched ones: for G and T, rsB with C,G,T matches two and beats rsA, which matches one and
    // has none left over.
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        std::vector<std::string> lines;
        const char* id; // "" for no match
    } cases[] = {
        {"same SNP", "A", {"G"}, {"chr1\t100\trs1\tA\tG\t.\t.\t."}, "rs1"},
        {"other allele", "A", {"G"}, {"chr1\t100\trs1\tA\tT\t.\t.\t."}, ""},
        {"other position", "A", {"G"}, {"chr1\t101\trs1\tA\tG\t.\t.\t."}, ""},
        {"insertion with a trailing base", "A", {"AT"}, {"chr1\t100\trs2\tAC\tATC\t.\t.\t."}, "rs2"},
        {"deletion with a trailing base", "AC", {"A"}, {"chr1\t100\trs3\tACG\tAG\t.\t.\t."}, "rs3"},
        {"record with a trailing base", "ACG", {"AG"}, {"chr1\t100\trs4\tAC\tA\t.\t.\t."}, "rs4"},
        {"trailing bases that differ", "A", {"AT"}, {"chr1\t100\trs5\tAC\tATG\t.\t.\t."}, ""},
        {"fewest unmatched alleles win", "A", {"G"},
         {"chr1\t100\trsA\tA\tG,T,C\t.\t.\t.", "chr1\t100\trsB\tA\tG\t.\t.\t."}, "rsB"},
        {"most matches win", "A", {"G", "T"},
         {"chr1\t100\trsA\tA\tG\t.\t.\t.", "chr1\t100\trsB\tA\tC,G,T\t.\t.\t."}, "rsB"},
        {"full tie: the first", "A", {"G"},
         {"chr1\t100\trsA\tA\tG,C\t.\t.\t.", "chr1\t100\trsB\tA\tG,T\t.\t.\t."}, "rsA"},
        {"events before are skipped, after end the search", "A", {"G"},
         {"chr1\t99\trsX\tA\tG\t.\t.\t.", "chr1\t101\trsY\tA\tG\t.\t.\t.", "chr1\t100\trsZ\tA\tG\t.\t.\t."}, ""},
        {"symbolic alleles", "A", {"G"}, {"chr1\t100\trs6\tA\t<NON_REF>,G\t.\t.\t."}, "rs6"},
    };
    // The case with rsZ shows that events must be sorted by position: rsZ would match, but the
    // event at 101 before it ends the search.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(c.ref, c.alts, {gl({})});
        fillSiteFields(s.ctx, s.rec);
        Dbsnp db(c.lines);
        markDbsnp(s.ctx, s.rec, db.ptrs);
        EXPECT_EQ(s.rec.id, c.id);
        EXPECT_EQ(s.rec.info.count("DB"), *c.id ? 1u : 0u);
    }
}

TEST(MarkDbsnp, LineCutBeforeAltMatchesNothing)
{
    // The next line's text lies right after the cut one, as in a cache
    // block; it must not be taken for the missing ALT column.
    for (const char* cut : {"chr1\t100\trs7\tA", "chr1\t100\trs7"}) {
        SCOPED_TRACE(cut);
        // Appending '\0' as a char keeps the terminator in the string, where a literal would end
        // at it. The G behind it equals the site's alternate, so reading past the cut would
        // produce a match.
        std::string block = std::string(cut) + '\0' + "G\t.\t." + '\0';
        VCFCache::Event ev;
        // Parsing accepts both cut lines, so the missing columns have to be handled when matching.
        ASSERT_EQ(ev.parse(block.data()), 0);
        Site s("A", {"G"}, {gl({})});
        fillSiteFields(s.ctx, s.rec);
        markDbsnp(s.ctx, s.rec, {&ev});
        EXPECT_EQ(s.rec.id, "");
        EXPECT_EQ(s.rec.info.count("DB"), 0u);
    }
}

} // namespace
