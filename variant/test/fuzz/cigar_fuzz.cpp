// CIGAR text as stored haplotypes carry it: parsed, printed back, cut by
// read positions, left-aligned over sequences of its lengths, and projected
// through a second CIGAR. Input: "<cigar>|<cigar>" with an optional second
// part; the first byte also picks the offsets.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "algo/assembler/CigarUtils.h"

namespace {

bool onlyReadWindowOps(const Cigar& c)
{
    for (CigarOp op : c) {
        const uint32_t code = cigarOpCode(op);
        if (code == BAM_CREF_SKIP || code == BAM_CHARD_CLIP || code == BAM_CPAD || code == BAM_CBACK)
            return false;
    }
    return true;
}

Cigar parsedRoundTrip(const std::string& text)
{
    const Cigar c = parseCigar(text);
    if (parseCigar(cigarOpsToString(c)) != c)
        std::abort();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t bar = text.find('|');
    const Cigar a = parsedRoundTrip(text.substr(0, bar));
    const int pick = size ? data[0] : 0;

    if (!a.empty() && onlyReadWindowOps(a)) {
        const int64_t readLen = a.getReadLength();
        Cigar cut = a;
        const int start = static_cast<int>(pick % (readLen + 1));
        const int end = start + static_cast<int>((pick / 7) % (readLen - start + 1));
        trimCigar(cut, start, end);
        if (cut.getReadLength() != end - start)
            std::abort();
        // Left alignment keeps both lengths (it asserts the reference one).
        const int64_t refLen = a.getReferenceLength();
        if (readLen <= 4096 && refLen <= 4096) {
            std::string ref(static_cast<size_t>(refLen), 'A'), read(static_cast<size_t>(readLen), 'A');
            for (size_t i = 0; i < ref.size(); ++i)
                ref[i] = "ACAG"[(i * (pick | 1)) % 4];
            for (size_t i = 0; i < read.size(); ++i)
                read[i] = "CAAG"[(i * 3 + static_cast<size_t>(pick)) % 4];
            Cigar left;
            leftAlignCigarSequentially(a, ref.data(), read.data(), 0, 0, left, pick & 1);
            if (left.getReadLength() != readLen)
                std::abort();
        }
    }
    if (bar != std::string::npos) {
        const Cigar b = parsedRoundTrip(text.substr(bar + 1));
        Cigar out;
        projectCigarToReference(a, b, out, pick % 32);
        // Every read base stays in the projected CIGAR.
        if (out.getReadLength() != a.getReadLength())
            std::abort();
    }
    return 0;
}
