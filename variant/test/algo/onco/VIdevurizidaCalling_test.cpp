// VIdevurizida's region caller and its per-locus steps: the alleles of a
// position and the reads' likelihoods per allele, contamination and mate
// overlap, the known-site lookups, and the records and filters of a region
// built from planted reads and likelihoods.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "planted_region.h"
#include "videvurizida_fixture.h"

namespace {

using namespace videvurizida;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The per-locus bits a clip needs before its likelihoods count at a position. The tests feed this
// value as the state left by computeAlleleLikelihoods(), so it has no downsampling bit yet.
constexpr int kInformative = VIdevurizida::CLIP_PASS_BASE_FILTER | VIdevurizida::CLIP_PASS_HAP_ERROR |
                             VIdevurizida::CLIP_COVERS_ALLELE;
// What applyContaminationDownsampling() leaves on a clip it keeps: the informative bits plus its
// own. The overlap step then works from this state.
constexpr int kKept = kInformative | VIdevurizida::CLIP_PASS_DOWNSAMPLE;

using Event = VIdevurizida::AlleleEvent;

// Gives each test its own scratch directory and genome. Tests that edit the genome work on a copy,
// and tests that run the caller several times in one body open further scratch directories.
class VIdevurizidaCallingTest : public testing::Test {
protected:
    VIdevurizidaCallingTest() : dir("videvurizida_calling") {}

    // Raw pointer to the contig's bases, so that an event's REF can point straight at the
    // reference, as chr1() + P does. It stays valid only while the genome's sequence is not
    // changed.
    const char* chr1() const { return genome.seq("chr1").data(); }

    ScratchDir dir;
    Genome genome;
};

// ---------------------------------------------------------------- locus alleles

TEST_F(VIdevurizidaCallingTest, EventsAtAPositionShareTheLongestReference)
{
    CallerRun run(dir, genome, {});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    // The engine is prepared for the shard 0 to 3000, but no region is fetched, since the events
    // below bring their own reference text.
    prepare(run, e, 0, 3000);
    const std::string ref = "ACTGG";
    // An SNP A>G on haplotypes 0 and 2, a deletion ACT>A on haplotype 1;
    // haplotype 3 has nothing here.
    std::vector<Event> events = {
        {0, ref.data(), 1, 0, "G", 1, 0},
        {1, ref.data(), 3, 0, "A", 1, VIdevurizida::kNotSubstitution},
        {2, ref.data(), 1, 0, "G", 1, 0},
    };
    // The events are keyed by their 0-based position. Only positions inside the region asked for
    // add to the buffer size, which is why the query from P + 1 on gives 0.
    VIdevurizida::AlleleEventMap map{{P, events}};
    const size_t need = VIdevurizida::Engine::eventBufferSize(Region{"chr1", P, P + 1}, map);
    EXPECT_EQ(need, 3u + 1u + 3u); // both SNPs grow to 3 bases, the deletion is rebuilt
    EXPECT_EQ(VIdevurizida::Engine::eventBufferSize(Region{"chr1", P + 1, P + 5}, map), 0u);
    // The buffer gets exactly the computed size before the call. The cursor starts at 0 and ends
    // at 7, so the three rewritten alleles of 3, 1 and 3 bases fill it with nothing left over.
    e.eventBuffer.assign(need, 0);
    size_t cursor = 0;
    std::vector<char> carried(4, 0);
    std::vector<int> status;
    VIdevurizida::Engine::LocusAlleles L;
    // With no clips and no likelihood matrix the alleles are still worked out, but the call
    // returns false because there is nothing to score.
    EXPECT_FALSE(e.computeAlleleLikelihoods(P, {}, events, 0, cursor, {}, status, carried, L));

    // The deletion has the longest REF, ACT, so it becomes the REF of the whole position. The SNP
    // A>G is rewritten against it by appending the two missing bases: G + CT = GCT. The deletion
    // ACT>A already spans it and keeps its ALT.
    EXPECT_EQ(L.refLength, 3);
    EXPECT_EQ(std::string(L.ref.bases, 3), "ACT");
    ASSERT_EQ(e.locusAlts.size(), 2u);
    EXPECT_EQ(std::string(e.locusAlts[0].bases, size_t(e.locusAlts[0].length)), "GCT");
    EXPECT_EQ(std::string(e.locusAlts[1].bases, size_t(e.locusAlts[1].length)), "A");
    // The number beside each text is the allele's index: 0 for the reference, then 1 and 2 in the
    // order of locusAlts. The list itself has another order, with A (index 2) before GCT (index
    // 1), so a place in this list must not be used as an allele index.
    const std::vector<std::pair<std::string, int>> texts = {{"ACT", 0}, {"A", 2}, {"GCT", 1}};
    EXPECT_EQ(L.texts, texts);
    // Indexed by allele: the reference gets haplotype 3, which has no event here, GCT gets 0 and
    // 2, and A gets 1. The two equal SNP events are merged into one allele.
    EXPECT_EQ(L.haplotypes, (std::vector<std::vector<int>>{{3}, {0, 2}, {1}}));
    EXPECT_EQ(carried, std::vector<char>(4, 0));
    // The extension: 2 reference bases for the SNP, none for the deletion.
    EXPECT_EQ(events[0].flags, 2);
    EXPECT_EQ(events[1].flags, 0);
    // The origin keeps the REF of the event that opened the allele, beside the rewritten text in
    // locusAlts.
    EXPECT_EQ(std::string(e.locusOrigins[0].ref.bases, 1), "A");
    EXPECT_EQ(cursor, 7u);
    // finish() hands over an object that the caller has to delete. It closes the engine's work, so
    // it comes after the last look at the engine's state.
    delete e.finish();
}

// When a file of given alleles is set, a haplotype's event opens an allele only if the same allele
// is among the given ones. Given alleles come in as events with haplotype -1.
TEST_F(VIdevurizidaCallingTest, WithGivenAllelesOnlyTheyOpenAlleles)
{
    // The file has no records. It is there only to make the engine hold a given cache, which
    // switches the mode on; the given allele itself is planted in the events below.
    const std::string path = indexedVcf(dir, "given.vcf", "");
    CallerRun run(dir, genome, {around(genome, "t1", "g1")});
    auto a = makeAlgo(dir, run, kPair);
    a->given = new VCFCache(path, GenomeIndex::Param());
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    ASSERT_NE(e.given, nullptr);
    std::vector<Read*> reads;
    // The fetch fills refWindow with the bases from P - 50 on. It has to run before the alleles
    // are computed, because the given event's REF is redirected into that window.
    e.fetchRegion(Region{"chr1", P - 50, P + 50}, reads);
    // The base is copied into a string of its own, so it equals the reference in value but not in
    // address. The pointer comparison further down can then tell whether the REF was really
    // replaced.
    const std::string given = "T", hapAlt = "C", stored(1, chr1()[P]);
    // The given allele's REF comes from the engine's reference.
    std::vector<Event> events = {
        {-1, stored.data(), 1, 0, given.data(), 1, 0},
        {0, chr1() + P, 1, 0, hapAlt.data(), 1, 0},
        {1, chr1() + P, 1, 0, given.data(), 1, 0},
    };
    std::vector<char> carried(3, 0);
    std::vector<int> status;
    size_t cursor = 0;
    VIdevurizida::Engine::LocusAlleles L;
    e.computeAlleleLikelihoods(P, {}, events, 0, cursor, {}, status, carried, L);
    ASSERT_EQ(e.locusAlts.size(), 1u);
    EXPECT_EQ(e.locusAlts[0].bases[0], 'T');
    EXPECT_EQ(events[0].ref, e.refWindow.data() + (P - e.refWindowStart));
    // Haplotype 0's allele is not given: it is in no list.
    EXPECT_EQ(L.haplotypes, (std::vector<std::vector<int>>{{2}, {1}}));
    delete e.finish();
}

// Checks how one row of haplotype likelihoods per clip becomes one row of allele likelihoods, and
// which clips count as covering the position.
TEST_F(VIdevurizidaCallingTest, ReadLikelihoodsPerAlleleAndTheCoverageBoundary)
{
    CallerRun run(dir, genome, {around(genome, "t1", "g1")});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> reads;
    e.fetchRegion(Region{"chr1", P - 50, P + 50}, reads);
    ASSERT_EQ(reads.size(), 1u);
    const int n = reads[0]->len;
    // Clips ending (exclusive) at P - 1 and at P - 2 with no clipped tail,
    // one over P with a NaN row, and one over P not passing the base filter.
    auto clipEnding = [&](uint32_t end) {
        ReadClip c;
        c.read = reads[0];
        c.qstart = 0;
        c.qstop = n;
        c.rstop = end;
        c.rstart = end - static_cast<uint32_t>(n);
        return c;
    };
    std::vector<ReadClip> clips = {clipEnding(P - 1), clipEnding(P - 2), clipEnding(P + 20), clipEnding(P + 20)};
    // The value 3 stands for the base filter and haplotype error bits together; adding the
    // coverage bit gives kInformative. The last clip has only the first of them.
    std::vector<int> status = {3 | VIdevurizida::CLIP_FOR_ANNOTATION, 3, 3, 1};
    // Haplotypes: 0 reference, 1 and 2 the SNP; row 2 not scored.
    const std::vector<double> hap = {-1, -4, -3, -2, -5, kNaN, kNaN, -1, -1, -1, -2, -3};
    const std::string alt = "G", given = "T";
    std::vector<Event> events = {{1, chr1() + P, 1, 0, alt.data(), 1, 0},
                                 {2, chr1() + P, 1, 0, alt.data(), 1, 0},
                                 {-1, chr1() + P, 1, 0, given.data(), 1, 0}};
    std::vector<char> carried(3, 0);
    size_t cursor = 0;
    VIdevurizida::Engine::LocusAlleles L;
    // True this time, since the first clip yields usable likelihoods.
    EXPECT_TRUE(e.computeAlleleLikelihoods(P, clips, events, 0, cursor, hap, status, carried, L));
    // The coverage bit is set from coordinates alone: the clip ending at P - 1 gets it, the one
    // ending at P - 2 does not. A NaN row or a missing filter bit does not prevent it, so coverage
    // by itself does not mean that a clip was scored. The annotation bit on the first clip does
    // not survive the call.
    EXPECT_EQ(status, (std::vector<int>{kInformative, 3, kInformative, 1 | VIdevurizida::CLIP_COVERS_ALLELE}));
    ASSERT_EQ(e.locusLikelihoods.size(), 4u * 3u);
    // The best over the allele's haplotypes; a given allele no haplotype
    // carries is minus infinity.
    EXPECT_EQ(std::vector<double>(e.locusLikelihoods.begin(), e.locusLikelihoods.begin() + 3),
              (std::vector<double>{-1, -3, -kInf}));
    // The other rows are NaN for three different reasons: no coverage, a row that was not scored,
    // and a missing filter bit.
    for (size_t j = 1; j < 4; j++)
        for (size_t c = 0; c < 3; c++)
            EXPECT_TRUE(std::isnan(e.locusLikelihoods[j * 3 + c])) << j << " " << c;
    delete e.finish();
}

// ---------------------------------------------------------------- contamination and overlap

struct OverlapCase {
    const char* name;
    bool tumor;
    std::vector<double> earlier, later; // rows: REF, ALT
    bool laterCovers;
    int earlierStatus; // status before the steps
    bool earlierKept, laterKept;
};

// Two mates over the same base are one observation of one fragment, so at most one may count.
// Which one is kept depends on the sample, on the allele each supports and on how likely it is.
TEST_F(VIdevurizidaCallingTest, OverlappingMatesCountOnce)
{
    CallerRun run(dir, genome, {around(genome, "t1", "g1"), around(genome, "n1", "g2")});
    auto a = makeAlgo(dir, run, kPair);
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    std::vector<Read*> reads;
    e.fetchRegion(Region{"chr1", P - 50, P + 50}, reads);
    ASSERT_EQ(reads.size(), 2u);
    // The sample number picks the reads, since the order in which the two samples' reads are
    // returned is not relied on.
    Read* tumorRead = readSampleNumber(reads[0]) == e.tumorIndex ? reads[0] : reads[1];
    Read* normalRead = tumorRead == reads[0] ? reads[1] : reads[0];
    const std::string alt = "G";
    // One alternate allele makes a likelihood row two values wide, REF then ALT, matching the rows
    // in the cases.
    e.locusAlts = {AlleleSpan{alt.data(), 1}};

    // If the mates agree, the more likely one is kept, and the later one on a tie. If they
    // disagree, a tumor pair is dropped altogether, while a normal pair keeps the mate with the
    // alt, so that evidence against a somatic call is not lost. In the third case ALT leads by
    // only 5e-7, less than 2e-6, so both count as REF; otherwise the pair would disagree and both
    // would go.
    const std::vector<OverlapCase> cases = {
        {"same best, earlier more likely", true, {-1, -3}, {-2, -3}, true, kInformative, true, false},
        {"same best, equal", true, {-1, -3}, {-1, -3}, true, kInformative, false, true},
        {"within 2e-6 the reference stays best", true, {-1, -3}, {-1.0000005, -1.0}, true, kInformative, true, false},
        {"tumor mates disagree", true, {-1, -3}, {-3, -1}, true, kInformative, false, false},
        {"normal: the earlier supports the alt", false, {-3, -1}, {-1, -3}, true, kInformative, true, false},
        {"normal: the later supports the alt", false, {-1, -3}, {-3, -1}, true, kInformative, false, true},
        {"only one covers the position", true, {-1, -3}, {-1, -3}, false, kInformative, true, true},
        {"the earlier was dropped by downsampling", true, {-1, -3}, {-1, -3}, true, 3, false, true},
    };
    for (const OverlapCase& c : cases) {
        Read* r = c.tumor ? tumorRead : normalRead;
        ReadClip earlier, later;
        earlier.read = later.read = r;
        earlier.rstart = P - 30;
        earlier.rstop = P + 30;
        // Starting at P + 1, the later clip misses the position although its status says it covers
        // it. The overlap step therefore has to look at the coordinates itself, and both mates are
        // kept.
        later.rstart = c.laterCovers ? P : P + 1;
        later.rstop = P + 40;
        const std::vector<ReadClip> clips = {earlier, later};
        e.locusLikelihoods = c.earlier;
        e.locusLikelihoods.insert(e.locusLikelihoods.end(), c.later.begin(), c.later.end());
        std::vector<int> status = {c.earlierStatus, kInformative};
        std::vector<int> mates = {1, 0};
        // Has to run before the overlap step, which considers only clips that carry the bit set
        // here. In the last case the earlier clip comes in without the coverage bit, so it does
        // not get this one, and its mate is then kept as if alone.
        e.applyContaminationDownsampling(clips, {{"A", 0}, {"G", 1}}, 0, status);
        EXPECT_EQ(status[1], kKept) << c.name;
        e.call_region_removeOverlap(P, clips, 0, mates, status);
        EXPECT_EQ((status[0] & VIdevurizida::CLIP_ALLELE_PASS_OVERLAP) != 0, c.earlierKept) << c.name;
        EXPECT_EQ((status[1] & VIdevurizida::CLIP_ALLELE_PASS_OVERLAP) != 0, c.laterKept) << c.name;
        // Linked both ways again.
        EXPECT_EQ(mates, (std::vector<int>{1, 0})) << c.name;
    }

    // A single clip points to itself; one not kept stays unlinked.
    ReadClip single;
    single.read = tumorRead;
    single.rstart = P - 30;
    single.rstop = P + 30;
    // Two rows of two values, one for each copy of the clip. The second copy lacks the coverage
    // bit, so it takes no part although its likelihoods are the same.
    e.locusLikelihoods = {-1, -3, -1, -3};
    std::vector<int> status = {kKept, kInformative & ~VIdevurizida::CLIP_COVERS_ALLELE};
    std::vector<int> mates = {-1, -1};
    e.call_region_removeOverlap(P, {single, single}, 0, mates, status);
    EXPECT_EQ(mates, (std::vector<int>{0, -1}));
    delete e.finish();
}

// ---------------------------------------------------------------- known sites

TEST_F(VIdevurizidaCallingTest, KnownSiteFlagsAndDbsnpIdentifiers)
{
    // VCF positions are 1-based, the engine's are 0-based, so the record at 501 is looked up as
    // 500. The records cover an overlapping deletion, a record with several ALTs including a
    // symbolic one, a plain SNP, and a deletion written with a longer REF than needed.
    const std::string dbsnp = indexedVcf(dir, "dbsnp.vcf",
                                          "chr1\t499\trsSpan\tACGT\tA\t.\t.\t.\n"
                                          "chr1\t501\trs1;rs2\tAT\tA,<DEL>,ATT\t.\t.\t.\n"
                                          "chr1\t503\trs3\tC\tT\t.\t.\t.\n"
                                          "chr1\t511\trsLong\tATG\tAG\t.\t.\t.\n");
    const std::string cosmic1 = indexedVcf(dir, "cosmic1.vcf", "chr1\t700\tc0\tA\tG\t.\t.\t.\n");
    const std::string cosmic2 = indexedVcf(dir, "cosmic2.vcf", "chr1\t503\tc1\tC\tT\t.\t.\t.\n");
    CallerRun run(dir, genome, {around(genome, "t1", "g1")});
    auto a = makeAlgo(dir, run, withPair({"--dbsnp", dbsnp, "--cosmic", cosmic1, "--cosmic", cosmic2}));
    VIdevurizida::Engine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    ASSERT_NE(e.dbsnp, nullptr);
    ASSERT_EQ(e.cosmicCaches.size(), 2u);
    // The caches answer only for the range they were advanced to, so this comes before the
    // lookups. All positions asked for below lie between 400 and 800.
    e.dbsnp->advance(400, 800);
    for (auto& c : e.cosmicCaches)
        c->advance(400, 800);
    // 0-based: 500 dbSNP only; 502 in dbSNP and the second COSMIC file; 499
    // inside a dbSNP deletion that starts before it.
    EXPECT_TRUE(e.knownSiteFlags(500, 0));
    EXPECT_FALSE(e.knownSiteFlags(502, 0));
    EXPECT_FALSE(e.knownSiteFlags(499, 0));
    EXPECT_FALSE(e.knownSiteFlags(699, 0));

    struct Case {
        uint32_t pos;
        std::string ref, alt, id;
    };
    // An identifier is set only when position, REF and ALT agree with a dbSNP record, and the
    // record's whole ID is copied, as in rs1;rs2. At 510, AT>A removes the same base as the
    // record's ATG>AG, but the texts are compared without normalizing them, so nothing is set.
    const std::vector<Case> cases = {
        {500, "AT", "ATT", "rs1;rs2"}, {500, "AT", "ATTT", ""},      {500, "AT", "A", "rs1;rs2"},
        {502, "C", "T", "rs3"},        {502, "C", "G", ""},          {510, "AT", "A", ""}, // another REF span
        {499, "C", "T", ""},
    };
    for (const Case& c : cases) {
        VCFRecord rec;
        e.setDbsnpId(c.pos, rec, AlleleSpan{c.ref.data(), int(c.ref.size())},
                     AlleleSpan{c.alt.data(), int(c.alt.size())});
        EXPECT_EQ(rec.id, c.id) << c.pos << " " << c.alt;
        // The DB flag goes with the identifier: both are set or neither is.
        EXPECT_EQ(rec.info.count("DB"), c.id.empty() ? 0u : 1u) << c.pos << " " << c.alt;
    }
    delete e.finish();

    // Without dbSNP: never at risk, nothing set.
    ScratchDir other("videvurizida_calling_plain");
    CallerRun plain(other, genome, {around(genome, "t1", "g1")});
    auto b = makeAlgo(other, plain, kPair);
    VIdevurizida::Engine f(plain.ctx, *b);
    prepare(plain, f, 0, 3000);
    EXPECT_FALSE(f.knownSiteFlags(500, 0));
    VCFRecord rec;
    const std::string r = "AT", x = "ATT";
    f.setDbsnpId(500, rec, AlleleSpan{r.data(), 2}, AlleleSpan{x.data(), 3});
    EXPECT_TRUE(rec.id.empty());
    delete f.finish();
}

// ---------------------------------------------------------------- region calling

TEST_F(VIdevurizidaCallingTest, EventDistancesAndClusteredEvents)
{
    struct Case {
        std::vector<uint32_t> positions;
        std::string minEd, maxEd;
        bool clustered;
    };
    // The distances belong to the region, not to the record: with events at P, P + 1 and P + 3 the
    // smallest gap is 1 and the span from first to last is 3, and all three records report both.
    // For the record at P + 1 alone the farthest event would be only 2 away. A single event has no
    // distance and gets a dot.
    const std::vector<Case> cases = {
        {{P, P + 1, P + 3}, "1", "3", true},
        {{P, P + 2}, "2", "2", false},
        {{P}, ".", ".", false},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint32_t, int>> events;
        for (uint32_t p : c.positions)
            events.emplace_back(p, 1);
        // Half of the 20 tumor reads support haplotype 1, which carries all the events, and the
        // normal is pure reference, so no filter other than those on event counts should apply.
        const auto lines =
            callPlanted(dir, genome, plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, events), {});
        ASSERT_EQ(lines.size(), c.positions.size());
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string& l = lines[i];
            EXPECT_EQ(column(l, 1), std::to_string(c.positions[i] + 1));
            EXPECT_EQ(info(l, "ECNT"), std::to_string(c.positions.size()));
            EXPECT_EQ(info(l, "MIN_ED"), c.minEd) << l;
            EXPECT_EQ(info(l, "MAX_ED"), c.maxEd) << l;
            EXPECT_EQ(info(l, "HCNT"), "1");
            const std::string filter = column(l, 6);
            EXPECT_EQ(filter.find("clustered_events") != std::string::npos, c.clustered) << l;
            if (c.positions.size() == 3) {
                EXPECT_EQ(filter, "clustered_events;homologous_mapping_event") << l;
            }
            if (c.positions.size() == 1) {
                EXPECT_EQ(filter, "PASS") << l;
            }
        }
    }
}

// Each case changes one thing against the clean call, so the expected FILTER shows what that
// change triggers. The comparison is on the whole column, which also catches an extra filter.
TEST_F(VIdevurizidaCallingTest, PerRecordFilters)
{
    struct Case {
        const char* name;
        Planted planted;
        std::vector<std::string> args;
        std::string filter; // expected FILTER of the record at P
    };
    const std::string pon = indexedVcf(dir, "pon.vcf", "chr1\t501\t.\tC\tG\t.\t.\t.\n");
    // In numbers: the weak case has 2 alt reads of 20, a fraction of 0.1 below the bound 0.2; the
    // normal in the fourth case has 2 alt reads of 30; the strand case has 10 alt reads among 20
    // forward ones and none among 30 reverse ones.
    const std::vector<Case> cases = {
        {"a clean call", plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}}), {}, "PASS"},
        {"two alleles pass: the first is called",
         plant({many("g1", 10, 1), many("g1", 10, 2), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}, {P, 2}}, 3),
         {"--filter_strand_bias", "1"},
         "triallelic_site"},
        {"weak tumor evidence, low fraction",
         plant({many("g1", 2, 1), many("g1", 18, 0), many("g2", 20, 0)}, {{P, 1}}),
         {"--filter_t_alt_frac", "0.2"},
         "low_t_alt_frac;t_lod_fstar"},
        {"alt reads in the normal", plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 2, 1), many("g2", 28, 0)},
                                          {{P, 1}}),
         {},
         "alt_allele_in_normal;germline_risk"},
        {"panel of normals", plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {{P, 1}}),
         {"--pon", pon},
         "panel_of_normals"},
        {"alt reads on one strand only",
         plant({many("g1", 10, 1), many("g1", 10, 0), many("g1", 30, 0, 0x10), many("g2", 20, 0)}, {{P, 1}}),
         {"--filter_strand_bias", "1"},
         "strand_artifact"},
    };
    for (const Case& c : cases) {
        const auto lines = callPlanted(dir, genome, c.planted, c.args);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        const std::string& l = lines[0];
        EXPECT_EQ(column(l, 1), std::to_string(P + 1)) << c.name;
        EXPECT_EQ(column(l, 6), c.filter) << c.name << "\n" << l;
        if (c.filter == "triallelic_site") {
            const std::string bases = "ACGT";
            // Haplotype 1 carries the base after the reference in ACGT, wrapping round at T. For
            // the reference base C that is G, the allele named in the panel file.
            const size_t refBase = bases.find(genome.seq("chr1")[P]);
            EXPECT_EQ(column(l, 4), std::string(1, bases[(refBase + 1) % 4]));
            EXPECT_EQ(info(l, "TLOD_FWD"), "") << "strand values only with one passing allele";
        }
        if (c.filter == "strand_artifact") {
            // No alt read lies on the reverse strand, so that strand adds no evidence, and the
            // forward strand has it all. The filter needs the high reverse power too: without it,
            // the missing alt reads could be chance.
            EXPECT_EQ(info(l, "TLOD_REV"), "0.00");
            EXPECT_GT(std::stod(info(l, "TLOD_FWD")), 2.0);
            // Both powers use the combined fraction 0.2: 30 reverse reads
            // give enough to expect alt reads there.
            EXPECT_GT(std::stod(info(l, "TUMOR_SB_POWER_REV")), 0.9);
            EXPECT_LT(std::stod(info(l, "TUMOR_SB_POWER_FWD")), std::stod(info(l, "TUMOR_SB_POWER_REV")));
        }
    }
}

TEST_F(VIdevurizidaCallingTest, ContractionOfARepeatOfTwoOrMoreBases)
{
    struct Case {
        const char* repeat; // planted at P - 1
        int length;         // REF length of the deletion at P - 1
        std::string filter;
    };
    // The REF length includes the anchor base at P - 1, so length 3 removes one AC and length 5
    // removes two. Only the loss of exactly one unit of at least two bases is filtered.
    const std::vector<Case> cases = {
        {"GACACACACG", 3, "str_contraction"}, // AC x4 to x3
        {"GACACACACG", 5, "PASS"},            // two units less
        {"GTTTTTTTTG", 2, "PASS"},            // a unit of one base
    };
    for (const Case& c : cases) {
        Genome g = genome;
        // Ten bases replace ten, so the coordinates behind the repeat stay as they were. The edit
        // is made on the copy, and the reads have to be planted on that same copy.
        g.seqs[0].replace(P - 1, 10, c.repeat);
        Planted planted = plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 20, 0)}, {});
        planted.deletions = {{P - 1, c.length}};
        const auto lines = callPlanted(dir, g, planted, {});
        ASSERT_EQ(lines.size(), 1u) << c.repeat;
        EXPECT_EQ(column(lines[0], 6), c.filter) << lines[0];
        // The STR flag is set in all three cases, also where the filter does not apply, so it
        // marks the repeat and not the contraction.
        EXPECT_EQ(info(lines[0], "STR"), "flag") << lines[0];
    }
}

TEST_F(VIdevurizidaCallingTest, DetectPonLeavesOutTheNormalEvidenceFilters)
{
    const std::string pon = indexedVcf(dir, "pon.vcf", "chr1\t501\t.\tC\tG\t.\t.\t.\n");
    const Planted planted = plant({many("g1", 10, 1), many("g1", 10, 0)}, {{P, 1}, {P + 1, 1}, {P + 3, 1}});
    const std::vector<std::string> args = {"--pon", pon, "--filter_t_alt_frac", "0.9"};
    // The last argument runs the caller without a normal sample. The panel has a record at P only,
    // so the first line is the one that can match it, and its fraction of 0.5 is below the bound
    // 0.9.
    auto lines = callPlanted(dir, genome, planted, args, false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(column(lines[0], 6), "clustered_events;homologous_mapping_event;low_t_alt_frac;panel_of_normals");
    // Tumor only: no normal values.
    EXPECT_EQ(info(lines[0], "NLOD"), "");
    std::vector<std::string> detect = args;
    // With this option the panel, clustering and mapping filters are no longer applied, while the
    // allele fraction filter stays. The event distances are still written, so only the filtering
    // changes.
    detect.push_back("--detect_pon");
    lines = callPlanted(dir, genome, planted, detect, false);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines)
        EXPECT_EQ(column(l, 6), "low_t_alt_frac") << l;
    EXPECT_EQ(info(lines[0], "MAX_ED"), "3");
}

TEST_F(VIdevurizidaCallingTest, GermlineRiskThresholdAtDbsnpOnlySites)
{
    // Both files list C>T while the planted allele is C>G. The threshold therefore depends on the
    // position being known, not on the allele.
    const std::string dbsnp = indexedVcf(dir, "dbsnp.vcf", "chr1\t501\trsX\tC\tT\t.\t.\t.\n");
    const std::string cosmic = indexedVcf(dir, "cosmic.vcf", "chr1\t501\tcX\tC\tT\t.\t.\t.\n");
    // 14 normal reference reads: NLOD about 4.2, between 2.2 and 5.5.
    const Planted planted = plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 14, 0)}, {{P, 1}});
    struct Case {
        std::vector<std::string> args;
        std::string filter;
    };
    // A normal reference read adds about log10(2) = 0.30 to NLOD, so 14 reads give 4.2. That
    // passes the general bound 2.2 but not the 5.5 asked for at a site known to dbSNP alone. A
    // COSMIC record at the site brings the lower bound back.
    const std::vector<Case> cases = {
        {{}, "PASS"},
        {{"--dbsnp", dbsnp}, "germline_risk"},
        {{"--dbsnp", dbsnp, "--cosmic", cosmic}, "PASS"},
    };
    for (const Case& c : cases) {
        const auto lines = callPlanted(dir, genome, planted, c.args);
        ASSERT_EQ(lines.size(), 1u);
        const double nlod = std::stod(info(lines[0], "NLOD"));
        EXPECT_GT(nlod, 2.2);
        EXPECT_LT(nlod, 5.5);
        EXPECT_EQ(column(lines[0], 6), c.filter) << lines[0];
    }
}

TEST_F(VIdevurizidaCallingTest, NoRecordWithoutEnoughTumorEvidence)
{
    // One alt read of 20 leaves no record at all, whereas two of 20 in the filter test still gave
    // one marked t_lod_fstar. Too little evidence thus has two levels: no record, or a filtered
    // one.
    EXPECT_TRUE(callPlanted(dir, genome, plant({many("g1", 1, 1), many("g1", 19, 0), many("g2", 20, 0)}, {{P, 1}}), {})
                    .empty());
    // Normal evidence below the initial normal threshold drops the allele.
    EXPECT_TRUE(callPlanted(dir, genome, plant({many("g1", 10, 1), many("g1", 10, 0), many("g2", 10, 1)}, {{P, 1}}), {})
                    .empty());
}

// Instances of the caller one after another in one thread call the same
// records: nothing of an earlier instance's engines carries over.
TEST_F(VIdevurizidaCallingTest, LaterInstancesInOneThreadCallTheSame)
{
    // The fixed seed makes the reads the same on every run. They are built once, before the loop,
    // so the three instances see identical input.
    std::mt19937 rng(5);
    std::vector<SamRead> sam;
    // Tumor reads, a third with an SNV at P and some with another 10 bases
    // on; normal reads of the reference.
    for (int i = 0; i < 120; i++) {
        // Starts fall from P - 90 to P - 11, so P lies at offset 11 to 90 of a 100-base read and
        // can be edited without a check. P + 10 can fall on offset 100, just past the end, hence
        // the check in the second edit.
        const uint32_t start = P - 90 + static_cast<uint32_t>(rng() % 80);
        SamRead r = dravolin::matchingRead(genome, "t" + std::to_string(i), "chr1", start, 100);
        r.rg = "g1";
        if (i % 3 == 0)
            r.seq[P - start] = dravolin::otherBase(r.seq[P - start]);
        if (i % 7 == 0 && P + 10 - start < 100)
            r.seq[P + 10 - start] = dravolin::otherBase(r.seq[P + 10 - start]);
        sam.push_back(r);
    }
    for (int i = 0; i < 60; i++) {
        const uint32_t start = P - 90 + static_cast<uint32_t>(rng() % 80);
        SamRead r = dravolin::matchingRead(genome, "n" + std::to_string(i), "chr1", start, 100);
        r.rg = "g2";
        sam.push_back(r);
    }
    std::vector<std::vector<std::string>> runs;
    for (int k = 0; k < 3; k++) {
        // Directory, run, algorithm and engine are all new in each round, so only state that
        // outlives an instance, such as static or per-thread data, could make the results differ.
        ScratchDir d(("videvurizida_instance" + std::to_string(k)).c_str());
        CallerRun run(d, genome, sam);
        auto a = makeAlgo(d, run, withPair({}));
        CaptureEngine e(run.ctx, *a);
        prepare(run, e, 0, 3000);
        for (uint32_t w = 0; w < 3000; w += 1000)
            e.exec(w, w + 1000);
        delete e.finish();
        // The lines are taken after finish(), so records written while closing are included.
        runs.push_back(e.lines);
    }
    // Two records are expected, at P and at P + 10. Without this check three empty results would
    // compare as equal.
    ASSERT_EQ(runs[0].size(), 2u);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
}

} // namespace
