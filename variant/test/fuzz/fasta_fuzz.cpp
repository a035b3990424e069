// A FASTA file and its .fai index (one input cut in two at the split line):
// open, list the contigs, fetch windows of each contig as the walker does,
// through the master handle and a per-thread copy.

#include "fuzz_util.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxWindow = 4096;

// Bases [beg, end) of the contig, or -1; end - beg is at most kMaxWindow.
int64_t fetch(FAHandle& fa, const char* name, uint32_t beg, uint32_t end, std::string& out)
{
    out.assign(kMaxWindow + 1, '\0');
    const int64_t n = fa.getSequence(name, beg, end, out.data());
    // A window never yields more than it asked for, nor more than the
    // contig holds.
    if (n > static_cast<int64_t>(end > beg ? end - beg : 0))
        std::abort();
    if (out[kMaxWindow] != '\0')
        std::abort();
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

void walk(FAHandle& fa, FAHandle& copy)
{
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    fa.getContigs(contigs, names);
    if (names.size() != contigs.size())
        std::abort();
    (void)fa.build();
    std::string whole, left, right, other;
    size_t done = 0;
    for (const Contig& c : contigs) {
        if (++done > 8)
            break;
        const uint32_t len = static_cast<uint32_t>(c.length);
        const uint32_t w = std::min(len, kMaxWindow);
        const uint32_t mid = len / 2;
        struct Range {
            uint32_t beg, end;
        };
        const Range ranges[] = {
            {0, w},
            {len - w, len},
            {mid, mid + std::min(len - mid, 100u)},
            {len > 5 ? len - 5 : 0, len > 5 ? len + 5 : 10}, // runs past the end
            {len, len + 10},                                 // starts at the end
            {len + 1000, len + 1000 + 10},                   // beyond it
            {w / 3, w / 3},                                  // empty
        };
        for (const Range& r : ranges) {
            if (r.end < r.beg || r.end - r.beg > kMaxWindow)
                continue;
            const int64_t n = fetch(fa, c.name, r.beg, r.end, whole);
            if (n <= 0)
                continue;
            // A window cut in two reads the same bases as the whole, and a
            // copy of the handle reads what the master reads.
            const uint32_t cut = r.beg + static_cast<uint32_t>(n) / 2;
            const uint32_t stop = r.beg + static_cast<uint32_t>(n);
            if (fetch(copy, c.name, r.beg, cut, left) < 0 ||
                fetch(copy, c.name, cut, stop, right) < 0 ||
                fetch(fa, c.name, r.beg, stop, other) < 0)
                continue;
            if (left + right != whole || other != whole)
                std::abort();
        }
    }
    // A name the index lacks; a fixed one is no good, as the fuzzer learns
    // it from the comparisons and writes it into the index.
    std::string absent = "no-such-contig";
    while (findContig(fa.index(), absent.c_str()))
        absent += '~';
    std::string none;
    if (fetch(fa, absent.c_str(), 0, 10, none) != -1)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto pieces = fuzz::splitInput(data, size, 2);
    const std::string fasta = fuzz::writeScratch(".fa", pieces[0]);
    fuzz::writeScratch(".fa.fai", pieces[1]);
    fuzz::expectCleanRefusal([&] {
        auto fa = FAHandle::open(fasta.c_str());
        FAHandle copy(*fa);
        walk(*fa, copy);
        copy.release();
        fa->release();
    });
    return 0;
}
