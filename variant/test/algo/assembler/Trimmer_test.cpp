#include "algo/assembler/Trimmer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const char* kChr = "chr1";

// A reference window and haplotypes over it; owns everything.
class Assembly {
public:
    Assembly(int32_t start, std::string bases) : refBases_(std::move(bases))
    {
        ref_ = std::make_unique<Haplotype>(refBases_.data(), refBases_.size(),
                                           GenomeLoc{start, start + static_cast<int32_t>(refBases_.size()), kChr}, true);
        ref_->cigar = parseCigar(std::to_string(refBases_.size()) + "M");
        haps.push_back(ref_.get());
    }
    ~Assembly()
    {
        for (Haplotype* h : trimmed)
            delete h;
    }
    const Haplotype& H() const { return *ref_; }
    const std::string& bases() const { return refBases_; }

    // A haplotype over the whole window with its bases and CIGAR.
    void add(std::string bases, const std::string& cigar)
    {
        store_.push_back(std::make_unique<std::string>(std::move(bases)));
        auto h = std::make_unique<Haplotype>(store_.back()->data(), store_.back()->size(), ref_->genomeLoc);
        h->cigar = parseCigar(cigar);
        haps.push_back(h.get());
        owned_.push_back(std::move(h));
    }

    std::vector<Haplotype*> haps;
    std::vector<Haplotype*> trimmed;

private:
    std::string refBases_;
    std::unique_ptr<Haplotype> ref_;
    std::vector<std::unique_ptr<std::string>> store_;
    std::vector<std::unique_ptr<Haplotype>> owned_;
};

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::uniform_int_distribution<int> d(0, 3);
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[d(rng)];
    return s;
}

std::string region(const GenomeLoc& g) { return std::to_string(g.start) + "-" + std::to_string(g.end); }

std::string snp(std::string s, size_t at)
{
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

struct Regions {
    std::string active, extended;
};

Regions trim(Assembly& a, const TrimParams& p, GenomeLoc R, int maxExtendedPadding = 100)
{
    GenomeLoc active{-1, -1, nullptr}, extended{-1, -1, nullptr};
    trimAssemblyResult(p, R, maxExtendedPadding, a.H(), a.haps, EventMap(), active, extended, a.trimmed, nullptr);
    return {region(active), region(extended)};
}

TEST(TrimAssembly, RegionsFollowTheEvents)
{
    std::mt19937 rng(1);
    const std::string ref = randomBases(rng, 100);
    const GenomeLoc R{1040, 1060, kChr};
    struct Case {
        const char* what;
        std::string hap, cigar;
        bool variantSpan;
        Regions want;
        size_t kept;
    } cases[] = {
        // SNP at 1050: padded by 20 to [1030, 1071), active cut to R,
        // extended by the larger overhang (11).
        {"snp", snp(ref, 50), "100M", false, {"1040-1060", "1029-1071"}, 2},
        {"snp, active is the variant span", snp(ref, 50), "100M", true, {"1050-1051", "1030-1071"}, 2},
        // An event outside R: the variant span is R, padded by 20; the cut
        // haplotypes no longer differ.
        {"snp outside", snp(ref, 10), "100M", false, {"1040-1060", "1020-1080"}, 1},
        // A deletion: padded by 150, limited to R widened by 25.
        {"deletion", ref.substr(0, 50) + ref.substr(52), "50M2D48M", false, {"1040-1060", "1015-1085"}, 2},
    };
    for (const Case& c : cases) {
        Assembly a(1000, ref);
        a.add(c.hap, c.cigar);
        TrimParams p;
        p.activeIsVariantSpan = c.variantSpan;
        const Regions got = trim(a, p, R);
        EXPECT_EQ(got.active, c.want.active) << c.what;
        EXPECT_EQ(got.extended, c.want.extended) << c.what;
        // The distinct haplotypes cut to the extended region.
        ASSERT_EQ(a.trimmed.size(), c.kept) << c.what;
        for (const Haplotype* h : a.trimmed) {
            EXPECT_EQ(region(h->genomeLoc), c.want.extended) << c.what;
            EXPECT_STREQ(h->genomeLoc.contigName, kChr);
            EXPECT_TRUE(h->ownsBases);
        }
    }
    // The extended region grows by at most maxExtendedPadding.
    Assembly a(1000, ref);
    a.add(snp(ref, 50), "100M");
    EXPECT_EQ(trim(a, TrimParams(), R, 5).extended, "1035-1065");
}

TEST(TrimAssembly, WithoutEventsNothingChanges)
{
    std::mt19937 rng(2);
    Assembly a(1000, randomBases(rng, 100));
    a.haps.push_back(a.haps[0]); // the reference twice: no events
    GenomeLoc active{7, 8, kChr}, extended{9, 10, kChr};
    Haplotype* keep = nullptr;
    a.trimmed.push_back(keep);
    trimAssemblyResult(TrimParams(), GenomeLoc{1040, 1060, kChr}, 100, a.H(), a.haps, EventMap(), active, extended,
                       a.trimmed, nullptr);
    EXPECT_EQ(region(active), "7-8");
    EXPECT_EQ(region(extended), "9-10");
    EXPECT_EQ(a.trimmed.size(), 1u);
    a.trimmed.clear();
}

TEST(TrimAssembly, CutsHaplotypesAndDropsIndelEnds)
{
    const std::string ref = "ACGTACGTACGTACGTACGT";
    std::string ins = ref.substr(0, 10) + "TT" + ref.substr(10);
    std::string del = ref.substr(0, 8) + ref.substr(12);
    struct Case {
        const char* what;
        std::string hap, cigar;
        int32_t start, end;
        std::string want; // bases/CIGAR of the kept haplotypes
    } cases[] = {
        // An insertion right at the window's end is cut off.
        {"insertion at the end", ins, "10M2I10M", 100, 110, "ACGTACGTAC/10M "},
        // One at the window's start stays, so the haplotype is dropped.
        {"insertion at the start", ins, "10M2I10M", 110, 120, "GTACGTACGT/10M "},
        // A window starting inside a deletion: dropped.
        {"inside a deletion", del, "8M4D8M", 110, 120, "GTACGTACGT/10M "},
        {"around an insertion", ins, "10M2I10M", 105, 115, "CGTACGTACG/10M CGTACTTGTACG/5M2I5M "},
        // Identical after cutting: kept once.
        {"equal after cut", snp(ref, 15), "20M", 100, 110, "ACGTACGTAC/10M "},
        // Soft clips at either end go with the cut.
        {"leading clip", "GG" + ref, "2S20M", 100, 104, "ACGT/4M GGACGT/2S4M "},
        {"trailing clip", ref + "GG", "20M2S", 116, 120, "ACGT/4M ACGTGG/4M2S "},
    };
    for (const Case& c : cases) {
        Assembly a(100, ref);
        a.add(c.hap, c.cigar);
        std::vector<Haplotype*> out;
        trimCigar(GenomeLoc{c.start, c.end, kChr}, a.haps, out);
        std::string got;
        for (Haplotype* h : out) {
            got += std::string(h->bases, h->length) + "/" + cigarOpsToString(h->cigar) + " ";
            delete h;
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(TrimAssembly, CoverIndelsMovesBoundariesOffInsertions)
{
    std::mt19937 rng(3);
    const std::string ref = randomBases(rng, 100);
    // A SNP at 1050 makes the extended region [1029, 1071); an insertion
    // after 1028 sits on its start.
    const std::string hap = snp(ref.substr(0, 29) + "GG" + ref.substr(29), 52);
    for (bool cover : {false, true}) {
        Assembly a(1000, ref);
        a.add(hap, "29M2I71M");
        TrimParams p;
        p.coverIndels = cover;
        EXPECT_EQ(trim(a, p, GenomeLoc{1040, 1060, kChr}).extended, "1029-1071");
        if (!cover) {
            // The cut haplotype would start with the insertion: dropped.
            ASSERT_EQ(a.trimmed.size(), 1u);
            EXPECT_EQ(region(a.trimmed[0]->genomeLoc), "1029-1071");
        } else {
            // The marks [1027, 1030) push the start to 1026.
            ASSERT_EQ(a.trimmed.size(), 2u);
            for (const Haplotype* h : a.trimmed)
                EXPECT_EQ(region(h->genomeLoc), "1026-1071");
            const Haplotype* alt = a.trimmed[0]->isRef ? a.trimmed[1] : a.trimmed[0];
            EXPECT_EQ(cigarOpsToString(alt->cigar), "3M2I42M");
        }
    }
}

TEST(TrimAssembly, CoverDeletionsWidensByTheLargestOverlap)
{
    std::mt19937 rng(4);
    const std::string ref = randomBases(rng, 100);
    Assembly a(1000, ref);
    // A 5-base deletion after 1050: its event spans [1050, 1056).
    a.add(ref.substr(0, 51) + ref.substr(56), "51M5D44M");
    TrimParams p;
    p.coverDeletions = true;
    p.indelPadding = 10;
    // Variant span [1050, 1056) padded by 10 to [1040, 1066); active
    // [1040, 1060) extended by 6; the haplotypes widened by 6 more.
    EXPECT_EQ(trim(a, p, GenomeLoc{1040, 1060, kChr}).extended, "1034-1066");
    ASSERT_EQ(a.trimmed.size(), 2u);
    EXPECT_EQ(region(a.trimmed[0]->genomeLoc), "1028-1072");
}

TEST(TrimAssembly, TandemRepeatsPadByTheirRun)
{
    // An insertion of CACA after the A at 1150.
    const std::string left = std::string(150, 'T'), right = std::string(142, 'T');
    struct Case {
        const char* what;
        std::string after; // the reference after the anchor
        std::string extended;
    } cases[] = {
        // Q = 2, refRun 6, altRun 10: padded by 10 + 75.
        {"in a repeat", "CACACAG", "1065-1236"},
        // No run in the reference: indelPadding, limited to R +- 100.
        {"no repeat", "GTGTGTG", "1040-1260"},
    };
    for (const Case& c : cases) {
        const std::string ref = left + "A" + c.after + right;
        Assembly a(1000, ref);
        a.add(left + "ACACA" + c.after + right, "151M4I149M");
        TrimParams p;
        p.maxExtension = 100;
        GenomeLoc active{-1, -1, nullptr}, extended{-1, -1, nullptr};
        trimAssemblyResultWithEvents(p, GenomeLoc{1140, 1160, kChr}, a.H(), a.haps, EventMap(), active, extended,
                                     a.trimmed, nullptr);
        EXPECT_EQ(region(active), "1150-1151") << c.what;
        EXPECT_EQ(region(extended), c.extended) << c.what;
    }
}

TEST(TrimAssembly, DebugPrintShowsRegionsAndHaplotypes)
{
    const std::string ref = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";
    Assembly a(100, ref);
    a.add(snp(ref, 20), "40M");
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    TrimParams p;
    p.snpPadding = 5;
    GenomeLoc active, extended;
    trimAssemblyResult(p, GenomeLoc{118, 123, kChr}, 100, a.H(), a.haps, EventMap(), active, extended, a.trimmed, f);
    std::fclose(f);
    const std::string out(buf, size);
    std::free(buf);
    EXPECT_EQ(out, "after trim :\n"
                   "active region chr1:119-123\n"
                   "extended active region chr1:116-126\n"
                   "haplotype region chr1:116-126\n"
                   "refHaplotype : bases=TACGTACGTAC,len=11,GenomeLoc=chr1:116-126,isRef=t,score=0*.001,cigar=11M,"
                   "events=EventMap{}\n"
                   "0 : bases=TACGTACGTAC,len=11,GenomeLoc=chr1:116-126,isRef=t,score=0*.001,cigar=11M,"
                   "events=EventMap{}\n"
                   "1 : bases=TACGTCCGTAC,len=11,GenomeLoc=chr1:116-126,isRef=f,score=0*.001,cigar=11M,"
                   "events=EventMap{chr1:121-121/C,}\n");
}

// A window that ends at the last position a contig can have (2^31 - 1) gives
// the same regions, relative to the window, as one far from it.
TEST(TrimAssembly, RegionsDoNotWrapAtTheLargestContigEnd)
{
    std::mt19937 rng(3);
    const std::string ref = randomBases(rng, 200);
    struct Case {
        const char* what;
        std::string hap, cigar;
        bool withEvents;
    } cases[] = {
        {"snp near the end", snp(ref, 190), "200M", false},
        {"snp near the end, repeat padding", snp(ref, 190), "200M", true},
        {"deletion near the end", ref.substr(0, 180) + ref.substr(182), "180M2D18M", false},
        {"deletion near the end, repeat padding", ref.substr(0, 180) + ref.substr(182), "180M2D18M", true},
    };
    auto relative = [](const GenomeLoc& g, int32_t base) {
        return std::to_string(g.start - base) + "-" + std::to_string(g.end - base);
    };
    for (const Case& c : cases) {
        std::string got[2][2];
        const int32_t bases[2] = {1000, INT32_MAX - 200};
        for (int k = 0; k < 2; ++k) {
            const int32_t b = bases[k];
            Assembly a(b, ref);
            a.add(c.hap, c.cigar);
            GenomeLoc active{-1, -1, nullptr}, extended{-1, -1, nullptr};
            const GenomeLoc R{b + 170, b + 200, kChr};
            if (c.withEvents)
                trimAssemblyResultWithEvents(TrimParams(), R, a.H(), a.haps, EventMap(), active, extended,
                                             a.trimmed, nullptr);
            else
                trimAssemblyResult(TrimParams(), R, 100, a.H(), a.haps, EventMap(), active, extended, a.trimmed,
                                   nullptr);
            got[k][0] = relative(active, b);
            got[k][1] = relative(extended, b);
        }
        EXPECT_EQ(got[1][0], got[0][0]) << c.what << ": active";
        EXPECT_EQ(got[1][1], got[0][1]) << c.what << ": extended";
    }
}

} // namespace
