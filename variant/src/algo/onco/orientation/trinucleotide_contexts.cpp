/*
 * Builds the context and artifact-name tables and computes positions in them. The base order A C G
 * T fixes the codes, the contexts and the names alike. Each table is a function-local static,
 * filled on first use and returned by reference, so concurrent first calls are allowed.
 * contextIndex and artifactIndex use arithmetic that must agree with the loops filling the tables.
 */
#include "algo/onco/orientation/trinucleotide_contexts.h"

namespace {

constexpr char kBases[] = "ACGT";

std::vector<std::string> artifactNames(const std::vector<std::string>& contexts)
{
    std::vector<std::string> names;
    for (const std::string& c : contexts)
        for (int a = 0; a < 4; ++a) {
            if (kBases[a] == c[1])
                continue;
            names.push_back(c + "_" + kBases[a] + "_F1R2");
            names.push_back(c + "_" + kBases[a] + "_F2R1");
        }
    return names;
}

} // namespace

const std::array<uint8_t, 256>& baseCodeTable()
{
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t;
        t.fill(78);
        const char* letters = "ACGTND";
        for (uint8_t i = 0; i < 6; ++i) {
            t[static_cast<uint8_t>(letters[i])] = i;
            t[static_cast<uint8_t>(letters[i] - 'A' + 'a')] = i;
        }
        return t;
    }();
    return table;
}

const std::vector<std::string>& allContexts()
{
    static const std::vector<std::string> contexts = [] {
        std::vector<std::string> out;
        // The index is read as three base-4 digits: 27 is 1, 2, 3 and gives CGT.
        for (int i = 0; i < 64; ++i)
            out.push_back({kBases[i >> 4], kBases[(i >> 2) & 3], kBases[i & 3]});
        return out;
    }();
    return contexts;
}

const std::vector<std::string>& canonicalContexts()
{
    static const std::vector<std::string> contexts = [] {
        std::vector<std::string> out;
        // No trinucleotide is its own reverse complement, since the middle base would have to pair
        // with itself. The strict comparison therefore keeps one of each pair, 32 in all.
        for (const std::string& c : allContexts())
            if (c < reverseComplement(c))
                out.push_back(c);
        return out;
    }();
    return contexts;
}

const std::map<std::string, std::string>& contextToCanonical()
{
    static const std::map<std::string, std::string> map = [] {
        std::map<std::string, std::string> out;
        for (const std::string& c : allContexts())
            out[c] = std::min(c, reverseComplement(c));
        return out;
    }();
    return map;
}

int contextIndex(const char* bases)
{
    int index = 0;
    for (int i = 0; i < 3; ++i) {
        const uint8_t code = baseCode(bases[i]);
        if (code > 3)
            return -1;
        index = index * 4 + code;
    }
    return index;
}

const std::vector<std::string>& allArtifactNames()
{
    static const std::vector<std::string> names = artifactNames(allContexts());
    return names;
}

const std::vector<std::string>& canonicalArtifactNames()
{
    static const std::vector<std::string> names = artifactNames(canonicalContexts());
    return names;
}

int artifactIndex(int context, int altCode, bool f1r2)
{
    const int middle = (context >> 2) & 3;
    // The middle base has no names, so codes above it move down by one. For ACG, index 6, alt T
    // has code 3 and rank 2, and its F2R1 name is at 36 + 4 + 1 = 41.
    const int rank = altCode - (altCode > middle ? 1 : 0);
    return context * 6 + rank * 2 + (f1r2 ? 0 : 1);
}

std::string partnerArtifactName(const std::string& name)
{
    // "CCC_A_F1R2": context, alt base, orientation.
    const bool f1r2 = name.compare(6, 4, "F1R2") == 0;
    return reverseComplement(std::string_view(name).substr(0, 3)) + "_" + complementBase(name[4]) +
           (f1r2 ? "_F2R1" : "_F1R2");
}
