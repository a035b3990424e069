// VIdevurizida's event collection: a region's haplotypes become pair-HMM
// alleles and a map of their events by position.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/PairHMM.h"

namespace {

const std::string kRef = "ACGTACGTTGCAACGTTAGCCGATCGATGGCATTACGAGTCA";

std::unique_ptr<Haplotype> haplotype(const std::string& bases, const std::string& cigar, bool isRef = false)
{
    return std::unique_ptr<Haplotype>(Haplotype::makeOwned(
        bases.data(), bases.size(), GenomeLoc{1000, 1000 + static_cast<int32_t>(kRef.size()), "chr1"}, isRef, 0,
        parseCigar(cigar)));
}

// "h:REF/ALT" per record of a position, with "+" for a non-substitution.
std::string records(const std::vector<VIdevurizida::AlleleEvent>& events)
{
    std::string s;
    for (const auto& e : events)
        s += (s.empty() ? "" : " ") + std::to_string(e.haplotype) + ":" + std::string(e.ref, size_t(e.refLength)) +
             "/" + std::string(e.alt, size_t(e.altLength)) + (e.flags == VIdevurizida::kNotSubstitution ? "+" : "");
    return s;
}

TEST(VIdevurizidaEvents, EventsArePerPositionAndHaplotype)
{
    std::string snp = kRef, snpIns = kRef, withN = kRef;
    snp[10] = 'T';
    snpIns[20] = 'A'; // a mismatch at 1020 and an insertion after it
    snpIns.insert(21, "GG");
    withN[30] = 'N';
    std::string del = kRef.substr(0, 11) + kRef.substr(13);
    auto ref = haplotype(kRef, "42M", true);
    auto h1 = haplotype(snp, "42M");
    auto h2 = haplotype(snpIns, "21M2I21M");
    auto h3 = haplotype(withN, "42M");
    auto h4 = haplotype(del, "11M2D29M");
    const std::vector<Haplotype*> haps = {ref.get(), h1.get(), h2.get(), h3.get(), h4.get()};

    VIdevurizida::AlleleEventMap events;
    std::vector<Allele> alleles;
    VIdevurizida::Engine::collectEvents(*ref, haps, events, alleles, false);
    ASSERT_EQ(alleles.size(), haps.size());
    for (size_t i = 0; i < haps.size(); i++) {
        EXPECT_EQ(static_cast<size_t>(alleles[i].length), haps[i]->length);
        EXPECT_EQ(reinterpret_cast<const char*>(alleles[i].bases), haps[i]->bases);
        EXPECT_EQ(alleles[i].isRef != 0, i == 0);
    }
    std::map<uint32_t, std::string> seen;
    for (const auto& [pos, list] : events)
        seen[pos] = records(list);
    const std::map<uint32_t, std::string> expected = {
        {1010, "1:C/T 4:CAA/C+"},
        // The mismatch and the insertion at one position: one record of the
        // longer lengths, its ALT the haplotype's bases from there.
        {1020, "2:C/AGG"},
    };
    EXPECT_EQ(seen, expected);

    // Restricted to the positions already listed, nothing new is added.
    VIdevurizida::AlleleEventMap only;
    only[1020];
    std::vector<Allele> more = {alleles[0]};
    VIdevurizida::Engine::collectEvents(*ref, {h1.get(), h2.get()}, only, more, true);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(records(only[1020]), "2:C/AGG");
    EXPECT_EQ(more.size(), 3u);
}

} // namespace
