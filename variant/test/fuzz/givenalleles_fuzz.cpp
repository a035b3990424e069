// The REF, ALT and FILTER columns of a given-alleles VCF record as the
// Genotyper reads them: symbolic and unusable alleles dropped, shared bases
// trimmed. The input is the three columns separated by tabs.

#include "fuzz_util.h"
#include "algo/vcall/Genotyper.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool inside(const char* p, int32_t n, const std::string& text)
{
    return p >= text.data() && n >= 0 && p + n <= text.data() + text.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> cols = fuzz::tabFields(data, size, 3);
    const uint32_t position = size ? data[0] : 0;
    GivenAlleles g;
    if (!g.read(position, cols[0].c_str(), cols[1].c_str(), cols[2].c_str()))
        return 0;
    // Every allele still lies in its column (or is REF's one-byte code), the
    // site moved right by what was trimmed from the front, and every kept
    // allele keeps at least one base.
    const bool refCode = g.ref.length == 1 && !inside(g.ref.bases, 1, cols[0]);
    if (!refCode && !inside(g.ref.bases, g.ref.length, cols[0]))
        std::abort();
    if (g.pos < position || (!refCode && g.pos - position != static_cast<uint32_t>(g.ref.bases - cols[0].data())))
        std::abort();
    for (const AlleleSpan& a : g.alts)
        if (!inside(a.bases, a.length, cols[1]) || a.length < 1 || (g.ref.length < 1 && !cols[0].empty()))
            std::abort();
    if (g.alts.empty() && g.type != 0)
        std::abort();
    return 0;
}
