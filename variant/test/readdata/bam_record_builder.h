/*
 * Turns readable SAM text or a handful of fields into packed bam1_t records, and turns parts of a
 * record back into text for comparison. recordFromSam() splits a line into RecordFields,
 * makeRecord() packs these into a new record, and addAux() then appends the optional fields one at
 * a time. Bad input is reported through test failures, so the helpers work only inside a running
 * test. Records are owned by a BamPtr, which destroys them.
 */
#ifndef VARIANT_TEST_READDATA_BAMRECORD_BUILDER_H
#define VARIANT_TEST_READDATA_BAMRECORD_BUILDER_H

// Builds packed records from SAM-like fields for the record tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam_record.h"

// Records come from bam1_init() and must go back through bam1_destroy(), which also frees their
// data block; a plain delete would do neither correctly.
struct BamDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
using BamPtr = std::unique_ptr<bam1_t, BamDeleter>;

// The packed words of a CIGAR text, zero lengths and all ("*": none). Not
// parseCigar, whose name the CIGAR utilities of the program hold.
inline std::vector<uint32_t> cigarWords(const std::string& s)
{
    std::vector<uint32_t> out;
    if (s == "*")
        return out;
    uint32_t len = 0;
    // Digits build up len until an operation letter closes the word and resets it. "10M2D" gives a
    // word with length 10 and operation 0, then one with length 2 and operation 2, the code being
    // the letter's place in BAM_CIGAR_STR.
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + static_cast<uint32_t>(c - '0');
            continue;
        }
        const char* op = std::strchr(BAM_CIGAR_STR, c);
        EXPECT_NE(op, nullptr) << "bad CIGAR " << s;
        out.push_back(bam_cigar_gen(len, static_cast<uint32_t>(op - BAM_CIGAR_STR)));
        len = 0;
    }
    return out;
}

// The defaults describe a forward read on the first contig with no CIGAR, bases, qualities or
// mate, so a test sets only the fields it cares about.
struct RecordFields {
    std::string name = "r";
    uint16_t flag = 0;
    int32_t tid = 0;
    int32_t pos = 100;  // 0-based
    uint8_t mapq = 60;
    std::string cigar = "*";
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    std::string seq = "";
    std::string qual = "*";  // Phred+33 text, "*" for none
};

// The alignment end a writer would compute: pos + reference length, pos + 1
// without reference length.
inline int32_t fieldsEnd(const RecordFields& s)
{
    // Bit 2 of the operation type marks those that consume reference. At pos 100, "10M2I3D" counts
    // 10 + 3 and ends at 113, while "*" ends at 101. The sum is 64-bit and is capped at INT32_MAX,
    // so long operations cannot wrap.
    int64_t rlen = 0;
    for (uint32_t w : cigarWords(s.cigar))
        if (bam_cigar_type(bam_cigar_op(w)) & 2)
            rlen += bam_cigar_oplen(w);
    return static_cast<int32_t>(std::min<int64_t>(s.pos + (rlen ? rlen : 1), INT32_MAX));
}

// The qualities are passed without a length of their own, so a qual text other than "*" must be as
// long as seq. Failures use EXPECT because ASSERT cannot be used in a function that returns a
// value.
inline BamPtr makeRecord(const RecordFields& s)
{
    BamPtr b(bam1_init());
    std::vector<uint32_t> cigar = cigarWords(s.cigar);
    std::vector<uint8_t> qual;
    // Phred+33 text to raw values: 'I' is 73 and becomes 40. For "*" the vector stays empty and a
    // null pointer is passed instead.
    if (s.qual != "*")
        for (char c : s.qual)
            qual.push_back(static_cast<uint8_t>(c - 33));
    const int rc = bam1_set(b.get(), s.name.c_str(), static_cast<int>(s.name.size()), s.flag, s.tid,
                            s.pos, fieldsEnd(s), s.mapq, static_cast<int>(cigar.size()),
                            cigar.data(), s.mtid, s.mpos, s.isize, static_cast<int>(s.seq.size()),
                            s.seq.c_str(), qual.empty() ? nullptr : qual.data(), 0, nullptr);
    EXPECT_EQ(rc, 0);
    return b;
}

// Copies the bytes of x in the machine's order, which is BAM's order on little-endian hosts. The
// type T sets how many bytes are written, so callers cast to the exact width first.
template <class T>
inline void appendValue(std::vector<uint8_t>& v, T x)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), p, p + sizeof x);
}

// Appends a SAM aux field "XX:T:value"; integers take the smallest type that
// holds them, as SAM-to-BAM converters do.
inline void addAux(bam1_t* b, const std::string& field)
{
    // The tag is at 0 and 1, the type at 3 and the value from 5 on. Five characters are the
    // minimum, which lets an empty Z value through.
    ASSERT_GE(field.size(), 5u) << field;
    const char tag[2] = {field[0], field[1]};
    char type = field[3];
    const std::string val = field.substr(5);
    std::vector<uint8_t> bytes;
    switch (type) {
    case 'A':
        bytes.push_back(static_cast<uint8_t>(val[0]));
        break;
    case 'i': {
        // type is overwritten along with the width, since it is stored with the bytes and tells a
        // reader how many to take. 300 is above 255 and becomes 'S' with two bytes; -129 is below
        // -128 and becomes 's'. Only values under -32768 stay 'i'.
        const long long x = std::stoll(val);
        if (x < 0) {
            if (x >= -128) {
                type = 'c';
                appendValue(bytes, static_cast<int8_t>(x));
            } else if (x >= -32768) {
                type = 's';
                appendValue(bytes, static_cast<int16_t>(x));
            } else {
                appendValue(bytes, static_cast<int32_t>(x));
            }
        } else if (x <= 255) {
            type = 'C';
            appendValue(bytes, static_cast<uint8_t>(x));
        } else if (x <= 65535) {
            type = 'S';
            appendValue(bytes, static_cast<uint16_t>(x));
        } else {
            type = 'I';
            appendValue(bytes, static_cast<uint32_t>(x));
        }
        break;
    }
    case 'f':
        appendValue(bytes, std::stof(val));
        break;
    case 'Z':
    case 'H':
        bytes.assign(val.begin(), val.end());
        // The terminating zero is part of the stored value and counts towards its length.
        bytes.push_back(0);
        break;
    case 'B': {
        // The elements are collected first because their count is stored ahead of them. "s,1,2"
        // becomes the subtype byte, a four-byte count of 2 and two elements of two bytes, nine
        // bytes in all.
        std::stringstream ss(val);
        std::string item;
        std::getline(ss, item, ',');
        const char sub = item[0];
        std::vector<std::string> items;
        while (std::getline(ss, item, ','))
            items.push_back(item);
        bytes.push_back(static_cast<uint8_t>(sub));
        appendValue(bytes, static_cast<uint32_t>(items.size()));
        for (const std::string& it : items) {
            switch (sub) {
            case 'c': appendValue(bytes, static_cast<int8_t>(std::stoi(it))); break;
            case 'C': appendValue(bytes, static_cast<uint8_t>(std::stoi(it))); break;
            case 's': appendValue(bytes, static_cast<int16_t>(std::stoi(it))); break;
            case 'S': appendValue(bytes, static_cast<uint16_t>(std::stoi(it))); break;
            case 'i': appendValue(bytes, static_cast<int32_t>(std::stol(it))); break;
            // Needs stoul, as values above 2147483647 do not fit the int that stoi returns.
            case 'I': appendValue(bytes, static_cast<uint32_t>(std::stoul(it))); break;
            case 'f': appendValue(bytes, std::stof(it)); break;
            default: ADD_FAILURE() << "bad B subtype " << field;
            }
        }
        break;
    }
    default:
        FAIL() << "unsupported aux type in " << field;
    }
    ASSERT_EQ(bam1_aux_append(b, tag, type, static_cast<int>(bytes.size()), bytes.data()), 0);
}

inline std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    // An empty field between two tabs is kept, but one after a final tab is not.
    while (std::getline(ss, f, '\t'))
        out.push_back(f);
    return out;
}

// A record from one SAM line; contigs are looked up in names.
inline BamPtr recordFromSam(const std::string& line, const std::vector<std::string>& names)
{
    const std::vector<std::string> f = splitTabs(line);
    EXPECT_GE(f.size(), 11u) << line;
    // Names not in the list, "*" among them, give -1, the BAM value for no contig.
    auto tidOf = [&](const std::string& n) -> int32_t {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == n)
                return static_cast<int32_t>(i);
        return -1;
    };
    RecordFields s;
    s.name = f[0];
    s.flag = static_cast<uint16_t>(std::stoi(f[1]));
    s.tid = tidOf(f[2]);
    // SAM positions are 1-based, so 101 becomes 100 and the 0 of an unplaced read becomes -1.
    s.pos = std::stoi(f[3]) - 1;
    s.mapq = static_cast<uint8_t>(std::stoi(f[4]));
    s.cigar = f[5];
    // "=" copies s.tid, which therefore has to be set before this.
    s.mtid = f[6] == "=" ? s.tid : tidOf(f[6]);
    s.mpos = std::stoi(f[7]) - 1;
    s.isize = std::stoi(f[8]);
    s.seq = f[9] == "*" ? "" : f[9];
    s.qual = f[10];
    BamPtr b = makeRecord(s);
    for (size_t k = 11; k < f.size(); ++k)
        addAux(b.get(), f[k]);
    return b;
}

// The reverse of cigarWords(), except that a record without a CIGAR gives an empty string and not
// "*".
inline std::string cigarString(const bam1_t* b)
{
    std::string out;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam1_cigar_word(bam1_cigar(b), k);
        out += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
    }
    return out;
}

inline std::string seqString(const bam1_t* b)
{
    // Sized beforehand because the bases are unpacked straight into the string's own storage.
    std::string s(static_cast<size_t>(b->core.l_qseq), '\0');
    bam1_unpack_seq(b->core.l_qseq, bam1_seq(b), s.data(), 0);
    return s;
}

#endif
