#ifndef VARIANT_READDATA_CRAM_CRAM_MD_NM_H
#define VARIANT_READDATA_CRAM_CRAM_MD_NM_H

// The MD and NM values the decoder generates for a mapped record, built as
// its aligned bases are met. The rules are those samtools decodes by, so
// that a tag dropped by one writer comes back equal from either reader:
// - a read base matches when it equals the reference base (case aside) and
//   is not N; a reference N matches nothing;
// - each deletion is a "^" run of its own, even next to another one;
// - inserted and deleted bases add to NM, clips and reference skips do not.
// The decoder calls it per read feature; the encoder replays a record's
// CIGAR through it to know whether a stored MD or NM would come back the
// same, and keeps the tag otherwise.

#include <cstdint>
#include <cstring>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"

class CramMdNm {
public:
    // md: the block the MD digits and letters are appended to, or null when
    // only NM is wanted.
    explicit CramMdNm(cram_block* md) : md_(md) {}

    // One aligned base against the reference base at its position. false:
    // out of memory.
    bool base(char read, char ref)
    {
        const char r = upper(ref);
        if (upper(read) == r && r != 'N') {
            ++run_;
            return true;
        }
        ++nm_;
        return !md_ || (flush() && cram_block_append(md_, &r, 1) == 0);
    }
    // n bases taken from the reference: matches unless the reference has N.
    bool copied(const char* ref, int n)
    {
        while (n > 0) {
            const size_t left = static_cast<size_t>(n);
            const char* hit = static_cast<const char*>(std::memchr(ref, 'N', left));
            if (const void* low = std::memchr(ref, 'n', hit ? static_cast<size_t>(hit - ref) : left))
                hit = static_cast<const char*>(low);
            const int k = hit ? static_cast<int>(hit - ref) : n;
            run_ += static_cast<uint32_t>(k);
            if (!hit)
                return true;
            if (!base('N', 'N'))
                return false;
            ref = hit + 1;
            n -= k + 1;
        }
        return true;
    }
    // n deleted reference bases; a deletion of none still shows its '^'.
    bool deletion(const char* ref, int n)
    {
        nm_ += static_cast<uint32_t>(n);
        if (!md_)
            return true;
        if (!flush() || cram_block_append(md_, "^", 1) < 0)
            return false;
        for (int i = 0; i < n; ++i) {
            const char r = upper(ref[i]);
            if (cram_block_append(md_, &r, 1) < 0)
                return false;
        }
        return true;
    }
    // Edits MD does not show: inserted bases, deleted ones past the
    // reference's end.
    void addEdits(int n) { nm_ += static_cast<uint32_t>(n); }
    // The closing run: MD always ends in a number.
    bool finish() { return !md_ || flush(); }
    uint32_t nm() const { return nm_; }

private:
    static char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
    bool flush()
    {
        char buf[12];
        const size_t n = static_cast<size_t>(cram_put_decimal(buf, run_) - buf);
        run_ = 0;
        return cram_block_append(md_, buf, n) == 0;
    }

    cram_block* md_;
    uint32_t run_ = 0;
    uint32_t nm_ = 0;
};

#endif
