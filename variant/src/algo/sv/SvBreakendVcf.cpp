/*
 * Reads single-breakend alleles out of VCF records and turns them into BndAllele entries for base
 * calling. The reader is first moved to a contig and range, the records that start there are kept,
 * and their INFO fields are scanned before the ALT alleles are walked. ALT allele i is matched
 * with BNDHAP entry i through the same field splitter, so the two comma lists must stay in step.
 * Events are only borrowed from the reader, while the text of each accepted allele is copied.
 */
#include "algo/sv/SvBreakendVcf.h"

#include <cstdio>

#include "base/string_parse.h"
#include "readdata/VCFCache.h"

bool nthField(std::string_view text, char delim, size_t i, std::string_view& field)
{
    size_t from = 0;
    for (; i > 0; --i) {
        const size_t at = text.find(delim, from);
        if (at == std::string_view::npos)
            return false;
        from = at + 1;
    }
    // The last field has no delimiter after it; find then gives npos and substr stops at the end
    // of the text. For "a,b,c" and i = 1, from is 2 and the field is "b". Empty fields count as
    // fields, and the result is a view into text.
    field = text.substr(from, text.find(delim, from) - from);
    return true;
}

void eventsStartingIn(VCFCache* reader, const char* contig, uint32_t start, uint32_t end,
                      std::vector<const VCFCache::Event*>& out)
{
    out.clear();
    if (!reader)
        return;
    reader->setContig(contig);
    reader->advance(start, end);
    reader->getEvents(start, end, out);
    // The range is applied again on the start position alone, so a record that merely reaches into
    // it is dropped. A negative start is refused before the casts to unsigned.
    std::erase_if(out, [&](const VCFCache::Event* ev) {
        return ev->start < 0 || static_cast<uint32_t>(ev->start) < start || static_cast<uint32_t>(ev->start) >= end;
    });
}

void fetchBreakends(VCFCache* reader, const char* contig, uint32_t start, uint32_t end, int forward,
                    std::vector<BndAllele>& out, int& maxDp)
{
    if (!reader)
        return;
    using E = VCFCache::Event;
    std::vector<const E*> events;
    eventsStartingIn(reader, contig, start, end, events);
    maxDp = 0;
    std::string number;
    for (const E* ev : events) {
        std::string_view bndhap;
        bool hasBndhap = false;
        for (EventFieldIterator it(*ev, -1); !it.done(); it.next()) {
            const std::string_view key(it.key, static_cast<size_t>(it.keyLength));
            if (key == "DP" && it.value) {
                // The value is a pointer with a length, while parse_integer takes a C string, so
                // it is copied first. A DP that does not parse leaves maxDp as it was.
                number.assign(it.value, static_cast<size_t>(it.valueLength));
                int64_t dp = 0;
                if (parse_integer(number.c_str(), 10, 0, INT32_MAX, dp) == 0 && dp > maxDp)
                    maxDp = static_cast<int>(dp);
            } else if (key == "BNDHAP" && it.value && !hasBndhap) {
                bndhap = std::string_view(it.value, static_cast<size_t>(it.valueLength));
                hasBndhap = true;
            }
        }
        const std::string_view filter = ev->column(E::FILTER);
        // The DP was read before this test, so a record dropped here has still counted towards
        // maxDp.
        if (filter != "." && filter != "PASS")
            continue;
        const std::string_view ref = ev->column(E::REF);
        const std::string_view alts = ev->column(E::ALT);
        if (ref.size() == 1 && alts.size() == 1)
            continue;
        std::string_view allele;
        for (size_t i = 0; nthField(alts, ',', i, allele); ++i) {
            // Forward 1 keeps alleles such as "A." and forward 0 those such as ".A"; the first
            // character alone decides the side.
            if (!isSingleBreakend(allele) || (allele.front() == '.') == (forward != 0))
                continue;
            std::string_view entry;
            if (!hasBndhap || !nthField(bndhap, ',', i, entry))
                continue;
            // From "ACGT|4M" only "ACGT" is kept as the haplotype; an entry without the bar is
            // refused.
            const size_t bar = entry.find('|');
            if (bar == std::string_view::npos)
                continue;
            BndAllele& a = out.emplace_back();
            a.contig = contig;
            a.pos = ev->start;
            a.forward = static_cast<uint8_t>(forward);
            a.ref.assign(ref);
            a.alt.assign(allele);
            a.hap.assign(entry.substr(0, bar));
        }
    }
}

void printBndAllele(const BndAllele& a)
{
    std::fprintf(stderr, "%s\t%d\t", a.contig ? a.contig : "", a.pos);
    std::fprintf(stderr, "%s\t", a.ref.empty() ? "." : a.ref.c_str());
    std::fprintf(stderr, "%s\t", a.alt.empty() ? "." : a.alt.c_str());
    if (!a.hap.empty())
        std::fprintf(stderr, "BNDHAP=%s\t", a.hap.c_str());
    std::fputc('\n', stderr);
}
