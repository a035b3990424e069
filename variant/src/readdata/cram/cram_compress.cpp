// Block compression: uncompressing a block read from a file, and choosing a
// block's compression by periodic trials per content id.

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/Deflaters.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"

// ---- uncompressing ---------------------------------------------------------------

char* zlib_inflate_buffer(const char* data, size_t size, size_t expected, size_t* out_size)
{
    // Deflate expands at most about 1032-fold; a larger expected size comes
    // from a damaged header and is not allocated up front.
    size_t cap = size * 1040 + 1024;
    // With no stated size the first guess is 1.2 times the input plus 100 bytes, so 1000 input
    // bytes start with a 1300-byte buffer that the loop below can enlarge. A stated size within
    // the cap is allocated exactly.
    size_t alloc = expected ? std::min(expected, cap) : static_cast<size_t>(size * 1.2 + 100);
    if (alloc == 0)
        alloc = 1;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(alloc));
    if (!out)
        return nullptr;
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    s.avail_in = static_cast<uInt>(size);
    // Window bits of 15 plus 32 let zlib detect the wrapper itself, so gzip and zlib streams are
    // both accepted.
    int err = inflateInit2(&s, 15 + 32);
    if (err != Z_OK) {
        std::fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(err));
        std::free(out);
        return nullptr;
    }
    s.next_out = out;
    s.avail_out = static_cast<uInt>(alloc);
    // The loop ends when the input runs out, the stream ends or inflate fails. Whatever was
    // produced by then is returned with its count, so a caller that knows the size must compare
    // the two, as cram_uncompress_block does.
    while (s.avail_in) {
        err = inflate(&s, Z_NO_FLUSH);
        if (err == Z_STREAM_END)
            break;
        if (err != Z_OK) {
            std::fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(err));
            break;
        }
        // Grow by about what the remaining input will produce at the ratio so
        // far, but never past the largest size deflate can reach.
        size_t consumed = size - s.avail_in;
        // Example: with 400 of 1000 input bytes consumed and 2000 bytes produced, the remaining
        // 600 are estimated at 2000 * 600 / 400 + 100 = 3100 more. Ten times the remaining input,
        // here 6000, is the upper limit for one step.
        size_t more = std::min<size_t>(size_t{10} * s.avail_in,
                                       consumed ? s.total_out * s.avail_in / consumed + 100 : 100);
        if (alloc + more > cap)
            more = cap > alloc ? cap - alloc : 0;
        // At the cap with a full buffer another inflate call could write nothing, so decoding
        // stops with what it has.
        if (!more && !s.avail_out)
            break;
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(out, alloc + more));
        // A failed realloc leaves the old buffer allocated, so it is still freed here.
        if (!grown) {
            inflateEnd(&s);
            std::free(out);
            return nullptr;
        }
        out = grown;
        alloc += more;
        // realloc may have moved the buffer, so the output pointer is rebuilt from the new base
        // and the bytes already written.
        s.next_out = out + s.total_out;
        s.avail_out = static_cast<uInt>(alloc - s.total_out);
    }
    inflateEnd(&s);
    *out_size = s.total_out;
    return reinterpret_cast<char*>(out);
}

namespace {

// Twice what preset 9, the largest, needs (a 64 MiB dictionary): every
// preset's blocks decode, and a stream asking for more is refused before it
// allocates.
constexpr uint64_t kXzDecoderMemory = uint64_t{128} << 20;

// Decodes an xz stream into a new malloc buffer that the caller frees. The result is either
// exactly expected bytes or null; out_size is written only on success.
char* lzma_decode(const char* in, size_t in_size, size_t expected, size_t* out_size)
{
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, kXzDecoderMemory, 0) != LZMA_OK)
        return nullptr;
    size_t alloc = 0, out_pos = 0;
    unsigned char* out = nullptr;
    s.next_in = reinterpret_cast<const uint8_t*>(in);
    s.avail_in = in_size;
    bool ok = true;
    while (s.avail_in) {
        // Room is added while free output space is smaller than the remaining input. The limit of
        // expected + 1 leaves one spare byte, which is how a stream longer than stated shows
        // itself. With expected 1000 and 300 input bytes, the first step is min(33968, 1001) =
        // 1001. alloc never passes that limit, so the subtraction cannot wrap.
        if (alloc - out_pos < s.avail_in) {
            // Output past the expected size is refused, so never hold more.
            size_t grow = std::min<size_t>(4 * s.avail_in + 32768, expected + 1 - alloc);
            if (grow) {
                unsigned char* g = static_cast<unsigned char*>(std::realloc(out, alloc + grow));
                if (!g) {
                    ok = false;
                    break;
                }
                out = g;
                alloc += grow;
            } else if (alloc == out_pos) {
                ok = false;
                break;
            }
        }
        s.next_out = out + out_pos;
        s.avail_out = alloc - out_pos;
        lzma_ret r = lzma_code(&s, LZMA_RUN);
        // The decoder counts avail_out down, so the write position is recovered from what is left
        // of the buffer.
        out_pos = alloc - s.avail_out;
        if (r != LZMA_OK && r != LZMA_STREAM_END) {
            std::fprintf(stderr, "r=%d\n", static_cast<int>(r));
            std::fprintf(stderr, "mem=%lldd\n", static_cast<long long>(lzma_memusage(&s)));
            if (r == LZMA_MEMLIMIT_ERROR)
                std::fprintf(stderr, "xz block needs %llu bytes to decode, more than the %llu allowed\n",
                             static_cast<unsigned long long>(lzma_memusage(&s)),
                             static_cast<unsigned long long>(kXzDecoderMemory));
            ok = false;
            break;
        }
        if (r == LZMA_STREAM_END)
            break;
        if (out_pos > expected) {
            ok = false;
            break;
        }
    }
    // The loop can stop because the input is used up while the decoder still holds output. This
    // call drains it into the remaining room; after a finished stream it just reports
    // LZMA_STREAM_END again.
    if (ok) {
        s.next_out = out + out_pos;
        s.avail_out = alloc - out_pos;
        lzma_ret r = lzma_code(&s, LZMA_FINISH);
        out_pos = alloc - s.avail_out;
        if (r != LZMA_OK && r != LZMA_STREAM_END) {
            std::fprintf(stderr, "r=%d\n", static_cast<int>(r));
            ok = false;
        }
    }
    lzma_end(&s);
    // LZMA_OK alone does not prove a complete stream, so a short result is refused here along with
    // the failures above.
    if (!ok || out_pos != expected) {
        std::free(out);
        return nullptr;
    }
    *out_size = out_pos;
    return reinterpret_cast<char*>(out);
}

}  // namespace

// Replaces b's data by its uncompressed form and marks it RAW. Returns 0 on success, also for
// blocks that are empty or already RAW, and -1 otherwise. A failure leaves the block's data and
// fields as they were, since the result is built in a separate buffer.
int cram_uncompress_block(cram_block* b)
{
    if (b->uncomp_size == 0) {
        b->method = RAW;
        return 0;
    }
    if (b->method == RAW)
        return 0;
    // The sizes come from the file, so they are checked before being cast to unsigned types.
    // comp_size must also fit in the allocated data, because the decoders read that many bytes
    // from it.
    if (b->uncomp_size < 0 || b->uncomp_size > CRAM_MAX_BLOCK_SIZE || b->comp_size < 0 ||
        static_cast<size_t>(b->comp_size) > b->alloc)
        return -1;
    const size_t usize = static_cast<size_t>(b->uncomp_size);
    const char* in = reinterpret_cast<const char*>(b->data);
    size_t got = 0;
    char* out = nullptr;
    switch (b->method) {
    case GZIP:
        out = zlib_inflate_buffer(in, b->comp_size, usize, &got);
        break;
    case BZIP2: {
        out = static_cast<char*>(std::malloc(usize));
        // len goes in as the buffer's capacity and comes back as the number of bytes written,
        // which the common check below compares with usize.
        unsigned int len = static_cast<unsigned int>(usize);
        if (out && BZ2_bzBuffToBuffDecompress(out, &len, const_cast<char*>(in),
                                              static_cast<unsigned int>(b->comp_size), 0, 0) == BZ_OK) {
            got = len;
        } else {
            std::free(out);
            out = nullptr;
        }
        break;
    }
    case LZMA:
        out = lzma_decode(in, b->comp_size, usize, &got);
        break;
    case RANS0: {
        // The stream states its own length; it must be the block's before
        // anything is allocated for it.
        const unsigned char* p = b->data;
        // Bytes 5 to 8 hold the length, lowest byte first: 0x10 0x27 0x00 0x00 is 10000. The test
        // for 9 bytes must come first so that p[8] exists, and the cast keeps a high top byte from
        // being shifted into the sign bit.
        if (b->comp_size < 9 ||
            (p[5] | p[6] << 8 | p[7] << 16 | static_cast<uint32_t>(p[8]) << 24) != usize)
            return -1;
        out = reinterpret_cast<char*>(rans_uncompress(b->data, b->comp_size, &got));
        break;
    }
    default:
        return -1;
    }
    if (!out || got != usize) {
        std::free(out);
        return -1;
    }
    // The old data goes only once the replacement is known to be good, and the block then owns the
    // new buffer. comp_size keeps the stored size; cram_read_SAM_hdr relies on that when it counts
    // the bytes a block took in the stream.
    std::free(b->data);
    b->data = reinterpret_cast<unsigned char*>(out);
    b->alloc = got;
    b->uncomp_size = static_cast<int>(got);
    b->method = RAW;
    return 0;
}

// ---- compressing -----------------------------------------------------------------

namespace {

// Goes through zlib because the strategy matters here; cram_compress_by_method calls it for Z_RLE.
// The output buffer is sized once, at 1.3 times the input and at least 4096 bytes, and is never
// grown: running out of room is a failure.
char* gzip_compress(const char* in, size_t in_size, size_t* out_size, int level, int strat)
{
    size_t alloc = std::max<size_t>(4096, static_cast<size_t>(in_size * 1.3));
    char* out = static_cast<char*>(std::malloc(alloc));
    if (!out)
        return nullptr;
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    s.avail_in = static_cast<uInt>(in_size);
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = static_cast<uInt>(alloc);
    // Adding 16 to the window bits asks for a gzip wrapper, which zlib_inflate_buffer's header
    // detection accepts.
    int err = deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, strat);
    if (err != Z_OK) {
        std::fprintf(stderr, "zlib deflateInit2 error: %s\n", s.msg ? s.msg : zError(err));
        std::free(out);
        return nullptr;
    }
    while (s.avail_in) {
        if (!s.avail_out) {
            std::fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            deflateEnd(&s);
            std::free(out);
            return nullptr;
        }
        err = deflate(&s, Z_NO_FLUSH);
        if (err != Z_OK) {
            std::fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(err));
            break;
        }
    }
    // Z_FINISH must answer Z_STREAM_END. Any other answer means the tail did not fit or an earlier
    // deflate call failed, and a truncated stream must not be returned.
    err = deflate(&s, Z_FINISH);
    if (err != Z_STREAM_END) {
        std::fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(err));
        deflateEnd(&s);
        std::free(out);
        return nullptr;
    }
    if ((err = deflateEnd(&s)) != Z_OK) {
        std::fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(err));
        std::free(out);
        return nullptr;
    }
    *out_size = s.total_out;
    return out;
}

// Whole-buffer gzip for the default strategy: the same format as zlib's at
// a few times its speed, and no larger.
char* gzip_compress_whole(const char* in, size_t in_size, size_t* out_size, int level)
{
    libdeflate_compressor* c = threadDeflater(level);
    if (!c)
        return nullptr;
    // The bound is the worst case for this input size, so one call is enough and no growing loop
    // is needed. libdeflate reports an output that does not fit as 0 bytes.
    const size_t bound = libdeflate_gzip_compress_bound(c, in_size);
    char* out = static_cast<char*>(std::malloc(bound));
    if (!out)
        return nullptr;
    const size_t n = libdeflate_gzip_compress(c, in, in_size, out, bound);
    if (!n) {
        std::free(out);
        return nullptr;
    }
    *out_size = n;
    return out;
}

}  // namespace

// Compresses in with one method into a new malloc buffer owned by the caller, or returns null on
// failure, an oversized input or an unknown method. strat is looked at for GZIP alone. The input
// is never changed, so run_trial can pass the same bytes to one candidate after another.
char* cram_compress_by_method(const char* in, size_t in_size, size_t* out_size, int method,
                              int level, int strat)
{
    if (in_size > static_cast<size_t>(CRAM_MAX_BLOCK_SIZE))
        return nullptr;
    switch (method) {
    case GZIP:
        // libdeflate takes no strategy, so Z_RLE needs zlib. Other strategies, Z_FILTERED among
        // them, take the faster whole-buffer path.
        return strat == Z_RLE ? gzip_compress(in, in_size, out_size, level, strat)
                              : gzip_compress_whole(in, in_size, out_size, level);
    case BZIP2: {
        // bzip2 asks for room of the input plus 1% plus 600 bytes to be sure the output fits:
        // about 101600 for 100000 bytes of input.
        unsigned int len = static_cast<unsigned int>(in_size * 1.01 + 600);
        char* out = static_cast<char*>(std::malloc(len));
        if (!out)
            return nullptr;
        if (BZ2_bzBuffToBuffCompress(out, &len, const_cast<char*>(in), static_cast<unsigned int>(in_size),
                                     level, 0, 30) != BZ_OK) {
            std::free(out);
            return nullptr;
        }
        *out_size = len;
        return out;
    }
    case LZMA: {
        size_t bound = lzma_stream_buffer_bound(in_size);
        char* out = static_cast<char*>(std::malloc(bound));
        if (!out)
            return nullptr;
        size_t pos = 0;
        if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32,
                                    nullptr, reinterpret_cast<const uint8_t*>(in), in_size,
                                    reinterpret_cast<uint8_t*>(out), &pos, bound) != LZMA_OK) {
            std::free(out);
            return nullptr;
        }
        *out_size = pos;
        return out;
    }
    case RANS0:
    case RANS1:
        // The two methods differ just in the order passed on, 0 or 1.
        return reinterpret_cast<char*>(rans_compress(reinterpret_cast<const unsigned char*>(in), in_size,
                                                     out_size, method == RANS0 ? 0 : 1));
    default:
        return nullptr;
    }
}

namespace {

// The six trial candidates in trial order, with where their bookkeeping
// lives in a trial record.
struct Candidate {
    // Used as a shift count: the candidate is enabled when 1 << bit is set in the mask. It differs
    // from method for GZIP_RLE, which is a mask bit of its own but is compressed as GZIP.
    int bit;     // mask bit
    int method;  // cram_compress_by_method's method
    int strat;
    // Pointers to members let run_trial and choose_method treat the six sets of counters in one
    // loop.
    int cram_block_metrics::*size;
    int cram_block_metrics::*losses;
    double cram_block_metrics::*extra;
};

// The position in this table is also the index into level_factors' arrays, so both must be
// reordered together. Order settles ties too, as an equal size never displaces an earlier
// candidate.
const Candidate kCandidates[6] = {
    {GZIP_RLE, GZIP, Z_RLE, &cram_block_metrics::sz_gz_rle, &cram_block_metrics::gz_rle_cnt,
     &cram_block_metrics::gz_rle_extra},
    {GZIP, GZIP, Z_FILTERED, &cram_block_metrics::sz_gz_def, &cram_block_metrics::gz_def_cnt,
     &cram_block_metrics::gz_def_extra},
    {RANS0, RANS0, 0, &cram_block_metrics::sz_rans0, &cram_block_metrics::rans0_cnt,
     &cram_block_metrics::rans0_extra},
    {RANS1, RANS1, 0, &cram_block_metrics::sz_rans1, &cram_block_metrics::rans1_cnt,
     &cram_block_metrics::rans1_extra},
    {BZIP2, BZIP2, 0, &cram_block_metrics::sz_bzip2, &cram_block_metrics::bzip2_cnt,
     &cram_block_metrics::bzip2_extra},
    {LZMA, LZMA, 0, &cram_block_metrics::sz_lzma, &cram_block_metrics::lzma_cnt,
     &cram_block_metrics::lzma_extra},
};

// Cost factors of the candidates at a file's level: cheaper methods win
// unless a dearer one saves enough.
void level_factors(int level, double f[6])
{
    // At level 5, an LZMA total of 970 counts as 1018 and loses to a RANS0 total of 1000, though
    // it is really smaller. Above level 6 sizes are compared as they are.
    static const double low[6] = {1, 1.04, 1, 1.02, 1.08, 1.10};
    static const double mid[6] = {1, 1.02, 1, 1.01, 1.03, 1.05};
    for (int k = 0; k < 6; ++k)
        f[k] = level <= 3 ? low[k] : level <= 6 ? mid[k] : 1;
}

// Picks the method for the next period from the accumulated trial sizes and
// drops methods that keep losing by a wide margin.
void choose_method(cram_block_metrics* m, int level)
{
    double f[6];
    level_factors(level, f);
    int best = -1;
    for (int k = 0; k < 6; ++k) {
        const Candidate& c = kCandidates[k];
        // The weighted total overwrites the raw one and stays in the record. run_trial halves it
        // when the next period starts, so old trials fade while still having some say.
        m->*c.size = static_cast<int>(m->*c.size * f[k]);
        if ((m->revised_method & (1 << c.bit)) && (best < 0 || m->*c.size < m->*kCandidates[best].size))
            best = k;
    }
    // No candidate's bit is enabled, so the record keeps the method it had.
    if (best < 0)
        return;
    const Candidate& w = kCandidates[best];
    m->method = w.method;
    m->strat = w.bit == GZIP_RLE ? Z_RLE : Z_FILTERED;
    // A win clears the method's record of losses, so being dropped takes a run of losses with no
    // win between them.
    m->*w.losses = 0;
    m->*w.extra = 0;
    int best_size = m->*w.size;
    for (int k = 0; k < 6; ++k) {
        const Candidate& c = kCandidates[k];
        // A total no larger than the winner's is not a loss. That also passes over candidates
        // outside the mask whose total is 0.
        if (k == best || m->*c.size <= best_size)
            continue;
        // The first three losses are only counted. From the fourth on the relative excess is added
        // up, and 0.20 drops the method: at 1150 against 1000 each loss adds 0.15, so the fifth
        // brings 0.30 and clears the bit. The winner is skipped, so one method always remains.
        if (++(m->*c.losses) >= 4 && best_size > 0) {
            m->*c.extra += static_cast<double>(m->*c.size) / best_size - 1.0;
            if (m->*c.extra >= 0.20)
                m->revised_method &= ~(1 << c.bit);
        }
    }
}

// Runs every candidate of the record's mask on b's data and keeps the
// smallest output in b. When all of them fail b stays RAW.
void run_trial(cram_block* b, cram_block_metrics* m, int mask, int level, int file_level)
{
    // The caller's mask is taken once, while revised_method is still 0. Later trials use the
    // narrowed copy, so methods dropped by choose_method stay out.
    if (!m->revised_method)
        m->revised_method = mask;
    // cram_compress_block's countdown brings next_trial to 0. A new period then begins with two
    // trial blocks, after which 49 blocks use the chosen method before the count runs out again.
    if (m->next_trial == 0) {
        m->trial = 2;
        m->next_trial = 50;
        for (const Candidate& c : kCandidates)
            m->*c.size /= 2;
    }
    const char* in = reinterpret_cast<const char*>(b->data);
    size_t in_size = static_cast<size_t>(b->uncomp_size);
    char* kept = nullptr;
    size_t kept_size = INT_MAX;
    int kept_method = RAW;
    for (const Candidate& c : kCandidates) {
        size_t size = 0;
        if (m->revised_method & (1 << c.bit)) {
            char* out = cram_compress_by_method(in, in_size, &size, c.method,
                                                c.bit == GZIP_RLE ? 1 : level, c.strat);
            if (!out) {
                // A failed candidate is charged twice the input plus 1000 bytes, 21000 for a
                // 10000-byte block, so failing cannot look like good compression.
                size = in_size * 2 + 1000;
            } else if (size < kept_size) {
                std::free(kept);
                kept = out, kept_size = size, kept_method = c.bit == GZIP_RLE ? GZIP : c.method;
            } else {
                std::free(out);
            }
        }
        // Candidates that were not run add 0. The sum is capped at INT_MAX because the counters
        // are ints.
        m->*c.size = static_cast<int>(std::min<size_t>(m->*c.size + size, INT_MAX));
    }
    if (kept) {
        // The input had to survive until the last candidate was done, so it is freed here and not
        // in the loop.
        std::free(b->data);
        b->data = reinterpret_cast<unsigned char*>(kept);
        b->alloc = kept_size;
        b->comp_size = static_cast<int>(kept_size);
        b->method = kept_method;
    } else {
        b->comp_size = b->uncomp_size;
    }
    // The second trial of a period brings the count to 0 and fixes the method for the blocks that
    // follow.
    if (--m->trial == 0)
        choose_method(m, file_level);
}

}  // namespace

// Compresses a RAW block in place, by plain GZIP without metrics, by the remembered method between
// trials, or by run_trial. Returns -1 and sets an error bit in fd when a direct compression fails;
// a trial in which nothing works leaves the block RAW and returns 0.
int cram_compress_block(cram_file* fd, cram_block* b, cram_block_metrics* metrics, int method,
                        int level)
{
    if (b->method != RAW)
        return 0;
    const bool v3 = (fd->version >> 8) >= 3;
    if (!method || !level || b->uncomp_size == 0) {
        b->comp_size = b->uncomp_size;
        if (v3)
            cram_block_set_crc(b);
        return 0;
    }
    const char* in = reinterpret_cast<const char*>(b->data);
    size_t in_size = static_cast<size_t>(b->uncomp_size);
    // Hands out's ownership to the block. The old data, which in points to, is freed, so in must
    // not be used afterwards.
    auto take = [b](char* out, size_t size, int m) {
        std::free(b->data);
        b->data = reinterpret_cast<unsigned char*>(out);
        b->alloc = size;
        b->comp_size = static_cast<int>(size);
        b->method = m;
    };
    if (!metrics) {
        size_t size;
        char* out = cram_compress_by_method(in, in_size, &size, GZIP, level, Z_FILTERED);
        if (!out) {
            std::fprintf(stderr, "Compression failed!\n");
            fd->err |= CRAM_ERR_LIB;
            return -1;
        }
        take(out, size, GZIP);
    } else if (metrics->trial <= 0 && metrics->next_trial-- > 1) {
        // While trial is above 0 the condition stops at its first half and next_trial is not
        // counted down, so trial blocks do not use up the period.
        size_t size;
        // No method of the mask could be chosen: the block stays as it is.
        if (metrics->method == RAW) {
            b->comp_size = b->uncomp_size;
            if (v3)
                cram_block_set_crc(b);
            return 0;
        }
        char* out = cram_compress_by_method(in, in_size, &size, metrics->method, level, metrics->strat);
        if (!out) {
            fd->err |= CRAM_ERR_LIB;
            return -1;
        }
        take(out, size, metrics->method);
    } else {
        run_trial(b, metrics, method, level, fd->level);
    }
    if (fd->verbose)
        std::fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id,
                     b->uncomp_size, b->comp_size, cram_method_name(b->method));
    // Readers know a single rANS method: cram_uncompress_block has a case for RANS0 and would
    // reject RANS1. The change follows the verbose message so that the message can still tell the
    // two apart.
    if (b->method == RANS1)
        b->method = RANS0;
    // The block's checksum covers its method byte, sizes and data, so it has to be computed after
    // the last change to them.
    if (v3)
        cram_block_set_crc(b);
    return 0;
}
