/*
 * Holds one VCF data row and turns it, or a reference block, into a line of text. The setters add
 * formatted values to the info and format maps, appendLine() renders the columns from them, and
 * write() sends the line out. A GQBlock can take two routes: a constructor turns it into a record,
 * while appendBlockLine() writes its line directly. Both use the same genotype and GQ helpers but
 * name their fields separately, so a change to one route has to be repeated in the other.
 */
#include "readdata/VCFRecord.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "readdata/GQBlock.h"
#include "readdata/IOHandle.h"

namespace {

// Indexed by the code byte, so each text must sit at the place given by its SYMBOLIC_ constant.
// Codes stay below 32, where no base letter or other printable character lies.
const char* const kSymbolic[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "<NON_REF>", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// These are objects with addresses because a symbolic allele stores a pointer to its code byte,
// which has to stay valid for as long as the allele is used.
const char kDelCode = VCFRecord::SYMBOLIC_DEL;
const char kNonRefCode = VCFRecord::SYMBOLIC_NON_REF;
const char kNoCode = 0;

// The symbolic text of a one-byte allele, or null.
const char* symbolicText(const VCFRecord::Allele& a)
{
    if (a.length != 1)
        return nullptr;
    // Without the unsigned cast, a byte above 127 could be negative where char is signed, pass the
    // test and index before the table.
    unsigned char c = static_cast<unsigned char>(a.bases[0]);
    return c < 32 ? kSymbolic[c] : nullptr;
}

// printf into a string: a small stack buffer first, the exact length when
// the text is longer; never truncated.
std::string vformat(const char* fmt, va_list ap)
{
    char small[64];
    // The first vsnprintf uses up ap, so the copy for a second pass must be made before it. Text
    // of 63 characters still fits the small buffer with its null; 64 needs the second pass.
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string s;
    if (n < 0) {
        va_end(ap2);
        return s;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        s.assign(small, n);
    } else {
        s.resize(n + 1);
        vsnprintf(s.data(), n + 1, fmt, ap2);
        s.resize(n);
    }
    va_end(ap2);
    return s;
}

void appendValues(std::string& line, const VCFRecord::Values& v)
{
    for (size_t i = 0; i < v.size(); i++) {
        if (i)
            line += ',';
        line += v[i];
    }
}

// A REF base as written: upper case, N for anything but A, C, G and T.
char refBaseText(char b)
{
    const char c = static_cast<char>(toupper(static_cast<unsigned char>(b)));
    return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
}

// An ALT as written. A run of letters is bases, and may carry reference
// bases (an indel's anchor) that are IUPAC codes: those follow the REF rule
// so REF and ALT agree. Anything else ("*", breakends) is written as is.
void appendAltText(std::string& line, const char* bases, int32_t length)
{
    // One character that is not a letter decides for the whole allele, so the scan finishes before
    // any base is converted: "ARt" becomes "ANT", while "*" is copied.
    for (int32_t i = 0; i < length; i++)
        if (!isalpha(static_cast<unsigned char>(bases[i]))) {
            line.append(bases, static_cast<size_t>(length));
            return;
        }
    for (int32_t i = 0; i < length; i++)
        line += refBaseText(bases[i]);
}

// A reference block's genotype for its number of PLs: "0/0" for three.
void appendBlockGenotype(std::string& text, size_t pls)
{
    // Writes one zero fewer than there are PLs: two give "0", and none or one gives no text.
    for (size_t i = 1; i < pls; i++)
        text += i == 1 ? "0" : "/0";
}

// A reference block's GQ: its two lowest PLs apart, at most 99; 0 without PLs.
int blockGQ(const std::vector<int32_t>& minPL)
{
    if (minPL.empty())
        return 0;
    // PLs 0, 30, 400 give 30, and 0, 120, 1800 give 99. A tie for the lowest gives 0. A lone PL of
    // 0 leaves second at INT32_MAX and so ends at the cap; the subtraction is done in 64 bits to
    // stay in range.
    int32_t lo = INT32_MAX, second = INT32_MAX;
    for (int32_t pl : minPL) {
        if (pl < lo) {
            second = lo;
            lo = pl;
        } else if (pl < second) {
            second = pl;
        }
    }
    return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(second) - lo, 99));
}

} // namespace

const VCFRecord::Allele VCFRecord::nonRefAllele = {&kNonRefCode, 1};
const VCFRecord::Allele VCFRecord::spanningDeletionAllele = {"*", 1};
const VCFRecord::Allele VCFRecord::emptyAllele = {"", 0};
const VCFRecord::Values VCFRecord::noValues;

// Unknown text gives a pointer to a zero byte rather than null, so a caller can test *code
// directly.
const char* lookupSymbolicAllele(const char* text, size_t length)
{
    if (length == 7 && memcmp(text, "<*:DEL>", 7) == 0)
        return &kDelCode;
    if (length == 9 && memcmp(text, "<NON_REF>", 9) == 0)
        return &kNonRefCode;
    return &kNoCode;
}

// Accepts both forms alleleOf() can produce: a single code byte, or bracketed text that has no
// code and was left as it was.
bool VCFRecord::Allele::isSymbolic() const
{
    if (length == 1)
        return static_cast<unsigned char>(bases[0]) < 32;
    return length >= 3 && bases[0] == '<' && bases[length - 1] == '>';
}

// The allele owns no text: it points either at a static code byte or into the caller's buffer,
// which must then outlive it.
VCFRecord::Allele VCFRecord::alleleOf(const char* text, size_t length)
{
    if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
        const char* code = lookupSymbolicAllele(text, length);
        if (*code)
            return {code, 1};
    }
    return {text, static_cast<int32_t>(length)};
}

std::string alleleToString(const VCFRecord::Allele& allele)
{
    if (const char* t = symbolicText(allele))
        return t;
    return std::string(allele.bases, allele.length);
}

VCFRecord::VCFRecord()
{
    clear();
}

void VCFRecord::clear()
{
    alts.clear();
    contig.clear();
    position = 0;
    end = 0;
    id.clear();
    filters.clear();
    // NaN marks a missing quality, which appendLine() prints as a dot.
    quality = NAN;
    info.clear();
    format.clear();
}

// Appends rather than replaces, as setFormatV() does: two calls with 3 and 5 print key=3,5. The
// block constructor builds its PL list this way, one call per value.
void VCFRecord::setInfoV(const char* key, const char* fmt, va_list ap)
{
    info[key].push_back(vformat(fmt, ap));
}

void VCFRecord::setInfo(const char* key, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    setInfoV(key, fmt, ap);
    va_end(ap);
}

void VCFRecord::setInfoInt(const char* key, int value)
{
    setInfo(key, "%d", value);
}

void VCFRecord::setInfoFloat(const char* key, double value)
{
    setInfo(key, "%.2f", value);
}

// A flag is a key with an empty value list, printed without '='. Switching it on also drops any
// values the key held.
void VCFRecord::setInfoFlag(const char* key, bool on)
{
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

void VCFRecord::setFormatV(const char* sample, const char* key, const char* fmt, va_list ap)
{
    format[sample][key].push_back(vformat(fmt, ap));
}

void VCFRecord::setFormat(const char* sample, const char* key, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    setFormatV(sample, key, fmt, ap);
    va_end(ap);
}

void VCFRecord::setFormatInt(const char* sample, const char* key, int value)
{
    setFormat(sample, key, "%d", value);
}

void VCFRecord::setFormatSize(const char* sample, const char* key, size_t value)
{
    setFormat(sample, key, "%zu", value);
}

// Adds to the end of line without clearing it, newline included. position counts from 0 and the
// POS column from 1, hence the + 1.
void VCFRecord::appendLine(std::string& line, const std::vector<std::string>& sampleNames) const
{
    char num[64];
    line += contig.empty() ? "." : contig;
    snprintf(num, sizeof num, "\t%d\t", position + 1);
    line += num;
    line += id.empty() ? "." : id;
    line += '\t';
    for (int32_t i = 0; i < refLength; i++)
        line += refBaseText(ref[i]);
    line += '\t';
    if (alts.empty())
        line += '.';
    for (size_t i = 0; i < alts.size(); i++) {
        if (i)
            line += ',';
        if (const char* t = symbolicText(alts[i]))
            line += t;
        else
            appendAltText(line, alts[i].bases, alts[i].length);
    }
    line += '\t';
    if (std::isnan(quality)) {
        line += '.';
    } else {
        snprintf(num, sizeof num, "%4.2f", quality);
        line += num;
    }
    line += '\t';
    if (filters.empty())
        line += '.';
    for (auto it = filters.begin(); it != filters.end(); ++it) {
        if (it != filters.begin())
            line += ';';
        line += *it;
    }
    line += '\t';
    if (info.empty())
        line += '.';
    for (auto it = info.begin(); it != info.end(); ++it) {
        if (it != info.begin())
            line += ';';
        line += it->first;
        if (!it->second.empty()) {
            line += '=';
            appendValues(line, it->second);
        }
    }
    if (sampleNames.empty()) {
        line += '\n';
        return;
    }
    // Keys of every sample; GT leads, the rest in byte order.
    std::set<std::string> all;
    for (const auto& s : format)
        for (const auto& kv : s.second)
            all.insert(kv.first);
    std::vector<std::string> keys;
    keys.reserve(all.size() + 1);
    // erase() both tests for GT and takes it out, so it is not listed twice: AD, DP and GT give
    // GT:AD:DP. With no keys at all GT stands alone, so the column is not empty.
    if (all.erase("GT") > 0 || all.empty())
        keys.emplace_back("GT");
    for (auto& k : all)
        keys.push_back(k);
    line += '\t';
    for (size_t i = 0; i < keys.size(); i++) {
        if (i)
            line += ':';
        line += keys[i];
    }
    for (const std::string& name : sampleNames) {
        line += '\t';
        auto s = format.find(name);
        // A sample without values gets just "./."; VCF allows trailing fields to be left off.
        if (s == format.end() || s->second.empty()) {
            line += "./.";
            continue;
        }
        for (size_t i = 0; i < keys.size(); i++) {
            if (i)
                line += ':';
            auto v = s->second.find(keys[i]);
            if (v == s->second.end())
                line += i == 0 ? "./." : ".";
            else
                appendValues(line, v->second);
        }
    }
    line += '\n';
}

// Gives the same fields as the block constructor followed by appendLine(), but without filling any
// maps. The key order here is fixed by hand and has to agree with the sorted order there.
void VCFRecord::appendBlockLine(std::string& line, const GQBlock& b, const char* contig, const char* sample,
                                const std::vector<std::string>& sampleNames)
{
    auto number = [&line](int64_t v) {
        char buf[24];
        line.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    line += *contig ? contig : ".";
    line += '\t';
    // Widened before adding 1 so that the largest 32-bit start does not overflow. Only start is
    // shifted: start 99 and end 150 print as POS 100 and END=150.
    number(int64_t{static_cast<int32_t>(b.start)} + 1);
    line += "\t.\t";
    if (!b.bases.empty())
        line += refBaseText(b.bases.front());
    line += "\t<NON_REF>\t.\t.\tEND=";
    number(static_cast<int32_t>(b.end));
    if (sampleNames.empty()) {
        line += '\n';
        return;
    }
    // GT first, the others in byte order.
    const bool depths = !b.DPs.empty(), pls = !b.minPL.empty();
    line += depths ? "\tGT:DP:GQ:MIN_DP" : "\tGT:GQ";
    if (pls)
        line += ":PL";
    const int gq = blockGQ(b.minPL);
    for (const std::string& name : sampleNames) {
        line += '\t';
        if (name != sample) {
            line += "./.";
            continue;
        }
        appendBlockGenotype(line, b.minPL.size());
        if (depths) {
            line += ':';
            number(b.DPs.nthSmallest(b.DPs.size() / 2));
        }
        line += ':';
        number(gq);
        if (depths) {
            line += ':';
            number(b.DPs.minimum());
        }
        if (pls) {
            line += ':';
            for (size_t i = 0; i < b.minPL.size(); i++) {
                if (i)
                    line += ',';
                number(b.minPL[i]);
            }
        }
    }
    line += '\n';
}

void VCFRecord::write(IOHandle* out, const std::vector<std::string>& sampleNames) const
{
    // One buffer per thread: no allocation per record once it has grown.
    thread_local std::string line;
    line.clear();
    appendLine(line, sampleNames);
    // A failed write leaves the handle's error set; the writer's close reports it.
    (void)out->write(line.data(), line.size());
}

VCFRecord::VCFRecord(const GQBlock& b, const char* contigName, const char* sample)
{
    clear();
    contig = contigName;
    position = static_cast<int32_t>(b.start);
    end = static_cast<int32_t>(b.end);
    // ref points into the block's own bases, so the block must stay alive and unchanged while the
    // record's ref is in use.
    ref = b.bases.empty() ? nullptr : &b.bases.front();
    refLength = b.bases.empty() ? 0 : 1;
    alts.push_back(nonRefAllele);
    setInfo("END", "%d", static_cast<int32_t>(b.end));
    if (!b.DPs.empty()) {
        setFormatInt(sample, "MIN_DP", b.DPs.minimum());
        setFormatInt(sample, "DP", b.DPs.nthSmallest(b.DPs.size() / 2));
    }
    for (int32_t pl : b.minPL)
        setFormatInt(sample, "PL", pl);
    std::string gt;
    appendBlockGenotype(gt, b.minPL.size());
    setFormat(sample, "GT", "%s", gt.c_str());
    setFormatInt(sample, "GQ", blockGQ(b.minPL));
}
