/*
 * Rewrites the qualities of flow-based reads inside their BAM records, in one of two ways picked
 * by the flags that parse sets. Without USE_OQ, convertFlow reads the per-base tp array and the
 * optional t0 text, works out an insertion and a deletion quality for each homopolymer run, writes
 * them to BI and BD, and then sets the base qualities. With USE_OQ, restoreFromOQ hands the record
 * to restoreOriginalQualities instead. extraSpace tells how many bytes the missing tags will take;
 * convertFlow still reserves room itself before it appends.
 */
#include "readdata/UltimaReadFilter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/log10_tables.h"
#include "base/string_parse.h"
#include "base/text.h"
#include "readdata/Read.h"
#include "readdata/quality_tags.h"

REGISTER_READ_FILTER(UltimaReadFilter, "UltimaReadFilter", "_hidden");

namespace {

// Length of a text field at type pointer p, -1 for other types.
int64_t textLength(const uint8_t* p)
{
    if (p[0] != 'Z' && p[0] != 'H')
        return -1;
    return static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(p + 1)));
}

// Width of an integer array subtype, 0 for others.
int intWidth(uint8_t sub)
{
    switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': return 4;
    default: return 0;
    }
}

// The sign of element i of an integer B array at type pointer p.
int arraySign(const uint8_t* p, int i)
{
    // In a BAM B array the type byte is followed by a subtype byte and a 4-byte count, so the
    // elements begin at p + 6. They need not be aligned, hence the memcpy for the wider types. The
    // caller must have refused subtypes of width 0, as the default case reads 4 bytes.
    const uint8_t sub = p[1];
    const uint8_t* v = p + 6 + static_cast<size_t>(i) * intWidth(sub);
    int64_t x;
    switch (sub) {
    case 'c': x = static_cast<int8_t>(v[0]); break;
    case 'C': x = v[0]; break;
    case 's': { int16_t t; std::memcpy(&t, v, 2); x = t; break; }
    case 'S': { uint16_t t; std::memcpy(&t, v, 2); x = t; break; }
    case 'i': { int32_t t; std::memcpy(&t, v, 4); x = t; break; }
    default: { uint32_t t; std::memcpy(&t, v, 4); x = t; break; }
    }
    return (x > 0) - (x < 0);
}

// Caps at 255 before narrowing, so a large sum cannot wrap round to a low quality. Where char is
// signed, bytes above 127 come out negative, so readers of BI and BD go through unsigned char.
inline char runChar(int64_t v) { return static_cast<char>(std::min<int64_t>(v, 255)); }

} // namespace

// Makes two passes because kv is sorted by key, not by the order typed: remove_bi_bd and remove_oq
// come before use_oq, which sets or clears both of their bits and would undo them. A bad entry
// makes the result false, but the entries after it are still read.
bool UltimaReadFilter::parse(const char* text)
{
    if (!text)
        return true;
    std::map<std::string, std::string> kv;
    parse_key_values(text, ",", "=", kv);
    const char* label = name.c_str();
    bool ok = true;
    auto unknownVal = [&](const std::string& key, const std::string& value) {
        std::fprintf(stderr, "%s: Unknown %s val %s\n", label, key.c_str(), value.c_str());
        ok = false;
    };
    for (const auto& [key, value] : kv) {
        if (key == "flat_base_qual" || key == "flat_ins_qual" || key == "flat_del_qual") {
            int32_t& field = key == "flat_base_qual" ? flat_base_qual
                             : key == "flat_ins_qual" ? flat_ins_qual
                                                      : flat_del_qual;
            char* end = nullptr;
            errno = 0;
            // Base 0 also takes hex and octal forms, so 0x28 and 050 both mean 40.
            const long v = std::strtol(value.c_str(), &end, 0);
            if (end == value.c_str()) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label, key.c_str(), value.c_str());
                ok = false;
            } else if (errno != ERANGE && v >= 0 && v <= 255) {
                field = static_cast<int32_t>(v);
            } else {
                // The nearest bound is stored although the parse fails. A negative flat_base_qual
                // therefore cannot be given here; that default holds only while the key is left
                // out.
                field = v < 0 ? 0 : 255;
                std::fprintf(stderr, "%s: %s val %s is %s\n", label, key.c_str(), value.c_str(),
                             formatRange(0, 255).c_str());
                ok = false;
            }
        } else if (key == "keep_oq" || key == "use_oq") {
            bool b;
            if (parse_bool(value.c_str(), b) != 0) {
                unknownVal(key, value);
                continue;
            }
            // use_oq=true turns on both removals as defaults, which the second pass can switch off
            // one by one. use_oq=false clears all three bits.
            const uint8_t bits = key == "keep_oq" ? KEEP_OQ : USE_OQ | REMOVE_BI_BD | REMOVE_OQ;
            flags = b ? flags | bits : flags & ~bits;
        } else if (key != "remove_bi_bd" && key != "remove_oq") {
            // unknownOption stands first so that it still runs when an earlier entry has failed.
            ok = unknownOption(key) && ok;
        }
    }
    for (const auto& [key, value] : kv) {
        if (key != "remove_bi_bd" && key != "remove_oq")
            continue;
        if (!(flags & USE_OQ)) {
            std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", label, key.c_str());
            ok = false;
        }
        bool b;
        if (parse_bool(value.c_str(), b) != 0) {
            unknownVal(key, value);
            continue;
        }
        const uint8_t bit = key == "remove_bi_bd" ? REMOVE_BI_BD : REMOVE_OQ;
        flags = b ? flags | bit : flags & ~bit;
    }
    return ok;
}

void UltimaReadFilter::printHelp(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    std::fprintf(stderr, "\n");
}

ReadFilter* UltimaReadFilter::clone(FAHandle*) { return new UltimaReadFilter(*this); }

int UltimaReadFilter::extraSpace(const ReadGroup*, const bam1_t* rec)
{
    if (flags & USE_OQ)
        return 0;
    // Bytes of one text tag: two for the name, one for the type, the text and a NUL. A read of 150
    // bases needs 154 for each missing tag.
    const int field = rec->core.l_qseq + 4;
    int n = 0;
    if (!bam1_aux_find(rec, "BI"))
        n += field;
    if (!bam1_aux_find(rec, "BD"))
        n += field;
    if ((flags & KEEP_OQ) && !bam1_aux_find(rec, "OQ"))
        n += field;
    return n;
}

Read* UltimaReadFilter::apply(Read* r)
{
    BAMRead* br = dynamic_cast<BAMRead*>(r);
    if (!br)
        return r;
    if (flags & USE_OQ)
        restoreFromOQ(br);
    else
        convertFlow(br);
    return r;
}

void UltimaReadFilter::restoreFromOQ(BAMRead* r)
{
    restoreOriginalQualities(&r->bam, r->len, flags & REMOVE_OQ, flags & REMOVE_BI_BD);
    r->bi_offset = r->bd_offset = 0;
}

void UltimaReadFilter::convertFlow(BAMRead* r)
{
    bam1_t* b = &r->bam;
    const int len = r->len;
    const uint8_t* tp = bam1_aux_find(b, "tp");
    if (!tp)
        return;
    uint32_t count = 0;
    if (tp[0] == 'B')
        std::memcpy(&count, tp + 2, 4);
    // Float arrays have width 0 and are refused along with other types and wrong counts. From here
    // on, every index below len is a tp element of known width.
    if (tp[0] != 'B' || !intWidth(tp[1]) || count != static_cast<uint32_t>(len))
        throw RuntimeError(
            ERRMSG_FORMAT("tp tag length is different from the read length for read %s.\n", r->name));
    const uint8_t* t0 = bam1_aux_find(b, "t0");
    if (t0 && textLength(t0) != len)
        throw RuntimeError(
            ERRMSG_FORMAT("t0 tag length is different from the read length for read %s.\n", r->name));
    const bool hasBI = findQualityText(b, "BI", len), hasBD = findQualityText(b, "BD", len);
    const bool keepOQ = flags & KEEP_OQ;
    const bool hasOQ = keepOQ ? findQualityText(b, "OQ", len) : bam1_aux_find(b, "OQ");

    // Room for the new fields and, at the very end, the decoded bases. The
    // read source reserved it; a read made elsewhere may need more.
    const int64_t field = static_cast<int64_t>(len) + 4;
    reserveRecordRoom(b, (hasBI ? 0 : field) + (hasBD ? 0 : field) + (keepOQ && !hasOQ ? field : 0) +
                             len);

    // Both tags are filled with the flat values, present or not. A flat value
    // of 223 or more would not fit a phred+33 byte.
    const char flatIns = runChar(flat_ins_qual + 33), flatDel = runChar(flat_del_qual + 33);
    if (!hasBI)
        appendQualityText(b, "BI", len, flatIns);
    if (!hasBD)
        appendQualityText(b, "BD", len, flatDel);
    uint8_t* qual = bam1_qual(b);
    if (keepOQ && !hasOQ)
        appendQualityText(b, "OQ", len, 0);
    char* bi = reinterpret_cast<char*>(bam1_aux_find(b, "BI") + 1);
    char* bd = reinterpret_cast<char*>(bam1_aux_find(b, "BD") + 1);
    std::memset(bi, flatIns, static_cast<size_t>(len));
    std::memset(bd, flatDel, static_cast<size_t>(len));
    // Reserving room may have moved the record's data, so the pointers taken before it are looked
    // up again.
    tp = bam1_aux_find(b, "tp");
    t0 = bam1_aux_find(b, "t0");
    const char* t0text = t0 ? reinterpret_cast<const char*>(t0 + 1) : nullptr;

    // Homopolymer runs of the packed bases, which appending never touches.
    const uint8_t* seq = bam1_seq(b);
    for (int s = 0; s < len;) {
        const int base = bam1_seqi(seq, s);
        int e = s + 1;
        while (e < len && bam1_seqi(seq, e) == base)
            ++e;
        // The run covers [s, e). Dividing an error probability by m raises its phred value by
        // 10*log10(m), which is u: a run of 3 gives 4.77, rounded to 5. Signs are searched only in
        // the first half, middle base included, so h is 3 for a run of 5.
        const int m = e - s;
        const int64_t u = std::lround(10.0 * log10_int(m));
        const int h = (m + 1) / 2;
        int neg = -1, pos = -1;
        for (int i = s; i < s + h; ++i) {
            const int sign = arraySign(tp, i);
            if (sign < 0 && neg < 0)
                neg = i;
            if (sign > 0 && pos < 0)
                pos = i;
        }
        // The quality at the first negative tp value goes to the whole run in BI. Quality 20 in a
        // run of 3 gives 20 + 5 + 33 = 58. Without a negative value the flat fill stays.
        if (neg >= 0)
            std::memset(bi + s, runChar(qual[neg] + u + 33), static_cast<size_t>(m));
        if (pos >= 0) {
            int64_t d = qual[pos];
            if (t0text) {
                // Adds two error probabilities in log10 space, that of the base and that of t0 at
                // the run's last base. Qualities 20 and 20 give 0.02, or 17 after rounding. Two
                // qualities of 0 would give -3, which the floor lifts to 3.
                const double t = static_cast<unsigned char>(t0text[e - 1]) - 33;
                const double sum = log10_add(-static_cast<double>(qual[pos]) / 10.0, -t / 10.0);
                d = std::max<int64_t>(3, std::lround(-10.0 * sum));
            }
            std::memset(bd + s, runChar(d + u + 33), static_cast<size_t>(m));
        } else if (t0text) {
            // The t0 byte already carries the 33, so only u is added.
            std::memset(bd + s, runChar(static_cast<unsigned char>(t0text[e - 1]) + u),
                        static_cast<size_t>(m));
        }
        // Comes last in the run, since the steps above need the old qual values and the minimum
        // needs the new BI and BD bytes. Bytes 58 and 50 give a base quality of 17. Later runs
        // read only their own part of qual, so it can change in place.
        for (int i = s; i < e; ++i) {
            if (flat_base_qual > 0)
                qual[i] = static_cast<uint8_t>(flat_base_qual);
            else if (flat_base_qual < 0)
                qual[i] = static_cast<uint8_t>(
                    std::min(static_cast<unsigned char>(bi[i]), static_cast<unsigned char>(bd[i])) - 33);
        }
        s = e;
    }

    r->recordEdited();
}
