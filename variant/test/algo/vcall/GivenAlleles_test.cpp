/*
 * Feeds REF, ALT and FILTER strings to GivenAlleles::read() and checks the position, trimmed REF,
 * ALT spans and variant type it leaves in the object. The return value says whether the record was
 * taken; only then are the other fields compared. Symbolic, star and empty ALT entries drop out of
 * the list without rejecting the record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/Genotyper.h"

namespace {

TEST(GivenAlleles, RecordsAreTrimmedToTheirDifferingBases)
{
    struct Case {
        const char* ref;
        const char* alt;
        const char* filter;
        bool taken;
        uint32_t shift; // how far the site moves right
        std::string trimmedRef;
        std::vector<std::string> alts;
        int type;
    };
    // ATG to ACG loses the shared G behind and the shared A in front, leaving T to C one base to
    // the right. CAGT to CT loses only the T, since cutting the C as well would leave an empty
    // allele.
    const std::vector<Case> cases = {
        {"ATG", "ACG", "PASS", true, 1, "T", {"C"}, VT_SNP},
        {"AT", "A", ".", true, 0, "AT", {"A"}, VT_INDEL},
        {"GAT", "G,GATAT", "PASS", true, 0, "GAT", {"G", "GATAT"}, VT_INDEL},
        {"CAGT", "CT", ".", true, 0, "CAG", {"C"}, VT_INDEL},
        {"AC", "TACG", ".", true, 0, "AC", {"TACG"}, VT_INDEL},
        {"ACGT", "ACGT", ".", true, 0, "A", {"A"}, 0},
        {"A", "A,,C", "PASS", true, 0, "A", {"A", "C"}, VT_SNP},
        {"a", "c", "PASS", true, 0, "a", {"c"}, VT_SNP},
        {"A", "<NON_REF>,G,<FOO>", "PASS", true, 0, "A", {"G"}, VT_SNP},
        {"A", ".", "PASS", true, 0, "A", {}, 0},
        {"A", "*", ".", true, 0, "A", {}, 0},
        {"A", "X,C", ".", true, 0, "A", {"C"}, VT_SNP},
        {"AT", "GC", ".", true, 0, "AT", {"GC"}, VT_MNP},
        {"A", "C", "LowQual", false, 0, "", {}, 0},
        {"A", "C", "PASS;q10", false, 0, "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.alt + " " + c.filter);
        GivenAlleles g;
        ASSERT_EQ(g.read(100, c.ref, c.alt, c.filter), c.taken);
        if (!c.taken)
            continue;
        EXPECT_EQ(g.pos, 100 + c.shift);
        EXPECT_EQ(std::string(g.ref.bases, static_cast<size_t>(g.ref.length)), c.trimmedRef);
        std::vector<std::string> alts;
        // The spans carry a length, so each string is built from pointer and length.
        for (const AlleleSpan& a : g.alts)
            alts.emplace_back(a.bases, static_cast<size_t>(a.length));
        EXPECT_EQ(alts, c.alts);
        EXPECT_EQ(g.type, c.type);
    }
    // A symbolic REF stands as its one-byte code.
    GivenAlleles g;
    ASSERT_TRUE(g.read(5, "<NON_REF>", "A", "."));
    EXPECT_EQ(g.ref.length, 1);
    EXPECT_EQ(g.ref.bases[0], static_cast<char>(VCFRecord::SYMBOLIC_NON_REF));
}

} // namespace
