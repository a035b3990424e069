// Reads reaching two ends, reduced to one pair of offsets per read name on
// the name's main alignment.
#include "algo/sv/SvClipPair.h"

#include <atomic>

#include "readdata/Read.h"

// Reduces the clip pairs of a read's several alignments to one pair per read name. A main
// alignment without hard clips is picked for each name, the offsets of the other alignments are
// moved onto it, and pairs sharing a name are then merged. Once both offsets lie on one read,
// their difference is the distance between the two ends; the printing functions serve the debug
// trace.
int32_t ClipPair::getDist() const
{
    if (!bnds[0].read || bnds[0].read != bnds[1].read)
        return 0;
    const int32_t d = bnds[1].off - bnds[0].off;
    // Reversed offsets run backwards, so the sign is turned back: offsets 300 and 450 of a
    // 1000-base read become 700 and 550, and -150 is returned as 150.
    return bnds[0].reversed ? -d : d;
}

int32_t unclippedLength(const Read& read)
{
    int32_t lead = 0, trail = 0;
    read.hardClipLengths(lead, trail);
    return lead + read.len + trail;
}

void printClipBoundary(const ClipBoundary& b, FILE* f)
{
    if (b.read)
        std::fprintf(f, "%s%s%s%d/%d(P%d/O%d)", b.read->name, (b.read->flag & 0x10) ? "-" : "+", b.reversed ? "*" : "",
                     b.read->len, unclippedLength(*b.read), b.pos, b.off);
    else
        std::fprintf(f, "%s%s%s%d/%d(P%d/O%d)", "NULL", "", b.reversed ? "*" : "", 0, 0, b.pos, b.off);
}

void printClipPair(const ClipPair& p, FILE* f)
{
    printClipBoundary(p.bnds[0], f);
    std::fputs("<===>", f);
    printClipBoundary(p.bnds[1], f);
    if (p.complete())
        std::fprintf(f, " dist=%d", p.getDist());
}

uint32_t ClipPairs::number(Read* read)
{
    // The current size is the next free number; a read already known keeps its own, and index and
    // reads stay in step.
    const auto [it, added] = index.emplace(read, static_cast<uint32_t>(reads.size()));
    if (added)
        reads.push_back(read);
    return it->second;
}

void chooseMainReads(const ClipPairs& pairs, std::map<std::string, Read*>& mainReads)
{
    static std::atomic<bool> warned{false};
    mainReads.clear();
    for (const auto& entry : pairs.pairs) {
        Read* r = pairs.reads[entry.first];
        const bool hardClipped = unclippedLength(*r) != r->len;
        if (r->flag & (0x100 | 0x800)) {
            // emplace keeps an entry already there, while the assignment for primary alignments
            // below overwrites it, so a primary one wins in whichever order they come.
            if (!hardClipped)
                mainReads.emplace(r->name, r);
        } else if (hardClipped) {
            // Only reachable when the calling stage runs on its own: the
            // stage reading alignments refuses such reads.
            if (!warned.exchange(true))
                std::fprintf(stderr, "Warning: LongReadSV skips primary alignments with hard clips (first: %s)\n",
                             r->name);
        } else {
            mainReads[r->name] = r;
        }
    }
}

void combineClipPairs(ClipPairs& pairs, int debug, std::map<std::string, ClipPair>& combined)
{
    std::map<std::string, Read*> mainReads;
    chooseMainReads(pairs, mainReads);
    combined.clear();
    auto trace = [&](const char* head, const ClipPair& p) {
        if (debug < 2)
            return;
        std::fputs(head, stderr);
        printClipPair(p, stderr);
        std::fputc('\n', stderr);
    };
    for (auto& entry : pairs.pairs) {
        ClipPair& p = entry.second;
        const Read* r = pairs.reads[entry.first];
        trace("Iterate clip ", p);
        const auto found = mainReads.find(r->name);
        if (found == mainReads.end()) {
            if (debug >= 2)
                std::fputs("Can't find main read, skip\n", stderr);
            continue;
        }
        Read* main = found->second;
        for (ClipBoundary& b : p.bnds) {
            if (!b.read || b.read == main)
                continue;
            if ((b.read->flag ^ main->flag) & 0x10) {
                // The main read has no hard clips, so its len is the full read length and mirrors
                // the offset onto the other strand.
                b.off = main->len - b.off;
                b.reversed = true;
            }
            b.read = main;
        }
        trace("adjusted to ", p);

        const auto [it, added] = combined.emplace(r->name, p);
        if (added)
            continue;
        ClipPair& e = it->second;
        trace("Combine with ", e);
        char left = 'f', right = 'f';
        if (e.complete()) {
            // The first complete pair of a name stays.
        } else if (p.complete()) {
            // A complete pair replaces a partial one whole, so both offsets come from the same
            // pair.
            e = p;
            left = right = 't';
        } else if (p.bnds[0].read && !e.bnds[0].read) {
            // Two halves from different alignments of a read join into a complete pair here; a
            // side already filled is not overwritten.
            e.bnds[0] = p.bnds[0];
            left = 't';
        } else if (!e.bnds[1].read && p.bnds[1].read) {
            e.bnds[1] = p.bnds[1];
            right = 't';
        }
        if (debug >= 2) {
            std::fprintf(stderr, "replace(%c,%c) combined clip ", left, right);
            printClipPair(e, stderr);
            std::fputc('\n', stderr);
        }
    }
}
