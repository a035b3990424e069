// Realignment targets: per-locus marks from reads and known sites, and the
// events they merge into.

#include "algo/RealignTargets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace {

// cigar is a borrowed pointer, so the text must outlive the TestRead. The defaults describe an
// unpaired forward read.
struct TestRead {
    const char* cigar;
    int32_t pos;
    uint16_t flag = 0;
    int32_t mpos = -1;
    int32_t isize = 0;
};

std::unique_ptr<BAMRead> makeRead(const TestRead& t)
{
    RecordFields f;
    f.name = "r";
    f.pos = t.pos;
    f.cigar = t.cigar;
    f.flag = t.flag;
    // A mate contig is set only along with a mate position, so an mpos of -1 leaves the read
    // without a mate.
    f.mtid = t.mpos >= 0 ? 0 : -1;
    f.mpos = t.mpos;
    f.isize = t.isize;
    int32_t qlen = 0;
    // Bit 1 of bam_cigar_type marks operations that consume read bases, so 10M2D10M gets 20 bases
    // and the deletion adds none.
    for (uint32_t w : cigarWords(t.cigar))
        if (bam_cigar_type(bam_cigar_op(w)) & 1)
            qlen += static_cast<int32_t>(bam_cigar_oplen(w));
    f.seq = std::string(static_cast<size_t>(qlen), 'A');
    BamPtr rec = makeRecord(f);
    return std::make_unique<BAMRead>(rec.get(), nullptr, 0);
}

// Marks of [from, to) from reads, then sites: "pos REF ALT" (0-based pos).
struct Site {
    int32_t pos;
    const char* ref;
    const char* alt;
};

std::vector<LocusMark> marks(uint32_t from, uint32_t to, const std::vector<TestRead>& reads,
                             const std::vector<Site>& sites = {})
{
    // Element k stands for locus from + k, and to is exclusive.
    std::vector<LocusMark> loci(to - from);
    TargetDebug dbg;
    for (const Site& s : sites)
        markKnownSite(loci, from, s.pos, std::strlen(s.ref), s.alt, ".", dbg);
    for (const TestRead& t : reads) {
        auto r = makeRead(t);
        markRead(loci, from, r.get(), dbg);
    }
    // Reads marked without debug lines can leave their reach pending, so the marks have to be
    // settled before anything reads them.
    settleMarks(loci, from);
    return loci;
}

// "locus:flags:farestPos" of every marked locus.
std::vector<std::string> marked(const std::vector<LocusMark>& loci, uint32_t from, uint8_t mask = 7)
{
    // Loci whose farestPos was raised but which carry no flag in mask stay out of the list. In the
    // expected strings 1 is an indel, 2 a point, and an insertion shows as 5.
    std::vector<std::string> out;
    for (size_t i = 0; i < loci.size(); ++i)
        if (loci[i].flags & mask)
            out.push_back(std::to_string(from + i) + ":" + std::to_string(loci[i].flags) + ":" +
                          std::to_string(loci[i].farestPos));
    return out;
}

// "eventStart-eventStop/farestPos" of every event.
std::vector<std::string> eventsOf(const std::vector<LocusMark>& loci, uint32_t from,
                                  const std::vector<Region>* intervals = nullptr)
{
    // A null intervals pointer puts no limit on the events. An event that is not reportable would
    // show up with " no" after it.
    std::vector<RealignEvent> events;
    int32_t index = 0;
    makeEvents(loci, from, "chr1", intervals, index, events, TargetDebug{});
    std::vector<std::string> out;
    for (const RealignEvent& e : events)
        out.push_back(std::to_string(e.eventStart) + "-" + std::to_string(e.eventStop) + "/" +
                      std::to_string(e.farestPos) + (e.reportable() ? "" : " no"));
    return out;
}

using Strings = std::vector<std::string>;

} // namespace

TEST(RealignTargets, IndelsOfReadsMarkTheirLoci)
{
    // For 10M2D10M at 100 the deleted bases are 110 and 111, and the read's exclusive end, 122,
    // becomes farestPos. An insertion marks the base before it, 109, and its event runs to 110. In
    // the short fragment, 60 + 30 ends at 90, so the deletion at 95 is ignored while the one at 80
    // counts.
    struct Case {
        const char* what;
        std::vector<TestRead> reads;
        Strings marks;
        Strings events;
    } cases[] = {
        {"deletion", {{"10M2D10M", 100}}, {"110:1:122", "111:1:122"}, {"110-111/122"}},
        {"insertion at the base before it", {{"10M2I10M", 100}}, {"109:5:120"}, {"109-110/120"}},
        {"deletion past the window", {{"95M5D10M", 60}}, {}, {}},
        {"mapped bases only raise farestPos", {{"50M", 60}}, {}, {}},
        // Forward end of a 30-base fragment: bases after 30 are adapter.
        {"short fragment", {{"35M2D5M", 60, 0x63, 60, 30}}, {}, {}},
        {"short fragment, deletion inside", {{"20M2D20M", 60, 0x63, 60, 30}}, {"80:1:102", "81:1:102"}, {"80-81/102"}},
    };
    for (const Case& c : cases) {
        auto loci = marks(50, 150, c.reads);
        EXPECT_EQ(marked(loci, 50), c.marks) << c.what;
        EXPECT_EQ(eventsOf(loci, 50), c.events) << c.what;
    }
}

TEST(RealignTargets, KnownSitesMarkIndelsAndPoints)
{
    // A known deletion marks its anchor base as well: ATT to A at 500 marks 500 to 502 and reaches
    // 503, whereas a read's deletion marks the deleted bases alone. A lone SNP keeps farestPos at
    // -1 and yields no event. In the mixed row the point and indel bits add up to 3.
    struct Case {
        const char* what;
        std::vector<Site> sites;
        Strings marks;
        Strings events;
    } cases[] = {
        {"known deletion", {{500, "ATT", "A"}}, {"500:1:503", "501:1:503", "502:1:503"}, {"500-502/503"}},
        {"known insertion", {{500, "A", "AT"}}, {"500:5:501"}, {"500-501/501"}},
        {"SNP: a point only, never cleaned", {{500, "A", "G"}}, {"500:2:-1"}, {}},
        {"symbolic", {{500, "A", "<DEL>"}}, {}, {}},
        {"breakend", {{500, "A", "A[chr2:100["}}, {}, {}},
        {"dot", {{500, "A", "A."}}, {}, {}},
        {"mixed", {{500, "A", "A,AT"}}, {"500:3:501"}, {"500-500/501"}},
        {"MNP", {{500, "AT", "GC"}}, {}, {}},
    };
    for (const Case& c : cases) {
        auto loci = marks(450, 600, {}, c.sites);
        EXPECT_EQ(marked(loci, 450), c.marks) << c.what;
        EXPECT_EQ(eventsOf(loci, 450), c.events) << c.what;
    }
}

TEST(RealignTargets, NeighbouringEventsMergeWhileReadsConnectThem)
{
    // Two deletions 30 apart: one read spans both, or each has its own.
    auto joined = marks(0, 300, {{"20M1D29M1D30M", 80}});
    EXPECT_EQ(eventsOf(joined, 0), Strings{"100-130/161"});
    // The first read ends at 111, short of the second deletion at 130, so nothing connects the
    // events.
    auto apart = marks(0, 300, {{"20M1D10M", 80}, {"20M1D20M", 110}});
    EXPECT_EQ(eventsOf(apart, 0), (Strings{"100-100/111", "130-130/151"}));

    // Points 9 loci apart widen the indel event; 10 apart are only listed.
    for (int gap : {9, 10}) {
        // This event is an indel and a point at once, so it already lists a point of its own; with
        // the merged one that makes two, whether or not the event widens.
        RealignEvent e("chr1", 100, 100, 300, RealignEvent::INDEL | RealignEvent::POINT);
        RealignEvent p("chr1", static_cast<uint32_t>(100 + gap), static_cast<uint32_t>(100 + gap), 320,
                       RealignEvent::POINT);
        e.merge(p);
        EXPECT_EQ(e.eventStop, gap == 9 ? 109 : 100) << gap;
        EXPECT_EQ(e.pointEvents.size(), 2u);
    }
}

TEST(RealignTargets, IntervalsRestrictTheEvents)
{
    // The deletions lie at 100 and 200. The interval from 150 to 250 keeps the second, whose read
    // ends at 180 + 20 + 1 + 20 = 221.
    auto loci = marks(0, 300, {{"20M1D10M", 80}, {"20M1D20M", 180}});
    std::vector<Region> inside{{"chr1", 150, 250}};
    EXPECT_EQ(eventsOf(loci, 0, &inside), Strings{"200-200/221"});
    std::vector<Region> none{{"chr1", 0, 50}};
    EXPECT_TRUE(eventsOf(loci, 0, &none).empty());
}

TEST(RealignTargets, AlleleClasses)
{
    struct Case {
        const char* ref;
        const char* alts;
        int cls;
    } cases[] = {
        {"A", "G", ALLELE_SNP},       {"AT", "GC", ALLELE_MNP}, {"A", "AT", ALLELE_INDEL},
        {"AT", "A", ALLELE_INDEL},    {"A", "G,AT", ALLELE_MIXED}, {"A", "<DEL>", ALLELE_SYMBOLIC},
        {"A", ".A", ALLELE_SYMBOLIC}, {"A", "]chr1:5]A", ALLELE_SYMBOLIC}, {"A", "", ALLELE_NONE},
        {"A", "\x01", ALLELE_SYMBOLIC},
    };
    // classifyAlleles gets the length of REF, not its bases, so an ALT of equal length counts as a
    // SNP or MNP without being compared with REF.
    for (const Case& c : cases)
        EXPECT_EQ(classifyAlleles(std::strlen(c.ref), c.alts), c.cls) << c.ref << " " << c.alts;
}

TEST(RealignTargets, PendingReachesSettleAsEveryLocusMarkedInTurn)
{
    // Random reads (gaps, skips, clips, short fragments, reads across the
    // range ends) over random known sites: the marks made with the per-locus
    // debug lines, one locus at a time, are the ones settled at the end.
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    // A fixed seed makes the rounds the same on every run. next(n) gives 0 to n - 1 and needs n
    // above zero; to - from is at least 50, so the site draw below meets that.
    uint32_t x = 99;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    // M is repeated to make aligned stretches the commonest draw. The sizeof below subtracts 1 to
    // leave out the terminating null.
    const char kOps[] = "MMMMMDINS=X";
    for (int round = 0; round < 300; ++round) {
        const uint32_t from = 1000 + next(200), to = from + 50 + next(300);
        std::vector<TestRead> reads;
        std::vector<std::string> cigars;
        for (int i = 0, n = static_cast<int>(next(30)); i < n; ++i) {
            std::string cigar;
            for (int k = 0, ops = 1 + static_cast<int>(next(5)); k < ops; ++k)
                cigar += std::to_string(1 + next(60)) + kOps[next(sizeof kOps - 1)];
            cigars.push_back(cigar);
        }
        std::sort(cigars.begin(), cigars.end()); // stable storage for the cigar texts
        // The reads keep c_str() pointers into cigars, so they are built after the last push_back
        // and the sort, either of which could move the texts.
        for (const std::string& c : cigars) {
            TestRead t{c.c_str(), static_cast<int32_t>(from - 150 + next(500))};
            if (next(3) == 0) { // a pair with a short fragment, either strand
                t.flag = static_cast<uint16_t>(next(2) ? 0x63 : 0x93);
                // The mate lies 40 bases left to 39 right of the read. The insert size runs from
                // -20 to 119, so zero and negative sizes occur as well.
                t.mpos = t.pos + static_cast<int32_t>(next(80)) - 40;
                t.isize = static_cast<int32_t>(next(140)) - 20;
            }
            reads.push_back(t);
        }
        std::vector<Site> sites;
        const char* kAlts[] = {"G", "AT", "GC"};
        for (int i = 0, n = static_cast<int>(next(4)); i < n; ++i) {
            const int k = static_cast<int>(next(3));
            // k pairs REF with ALT: A to G is a SNP, A to AT an insertion, AT to GC an MNP.
            sites.push_back({static_cast<int32_t>(from + next(to - from)), k == 2 ? "AT" : "A", kAlts[k]});
        }
        // Both vectors get the same sites and reads in the same order. eager is marked with debug
        // lines on, locus by locus; lazy is marked quietly and may leave work pending.
        std::vector<LocusMark> eager(to - from), lazy(to - from);
        TargetDebug lines, quiet;
        lines.out = sink;
        lines.level = 0x10;
        // The widest possible shard range, so no locus is left without its debug line because of
        // its position.
        lines.shardStart = 0;
        lines.shardEnd = UINT32_MAX;
        for (const Site& s : sites) {
            markKnownSite(eager, from, s.pos, std::strlen(s.ref), s.alt, ".", lines);
            markKnownSite(lazy, from, s.pos, std::strlen(s.ref), s.alt, ".", quiet);
        }
        for (const TestRead& t : reads) {
            auto r = makeRead(t);
            markRead(eager, from, r.get(), lines);
            markRead(lazy, from, r.get(), quiet);
        }
        // Only lazy is settled; eager must already be final without it.
        settleMarks(lazy, from);
        for (size_t k = 0; k < eager.size(); ++k) {
            ASSERT_EQ(lazy[k].flags, eager[k].flags) << round << " " << k;
            ASSERT_EQ(lazy[k].farestPos, eager[k].farestPos) << round << " " << from + k;
        }
    }
    std::fclose(sink);
}
