// Slice decoding: the data series of every record, the reference window and
// its MD5 check, the bases, CIGAR and MD/NM rebuilt from read features, and
// mates resolved inside the slice.

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md_nm.h"
#include "readdata/cram/cram_reader.h"
#include "readdata/cram/sam_header.h"

// Digits come out lowest first and are copied back in reverse: 105 is collected as 5, 0, 1. The do
// loop makes 0 print as "0", ten places hold the largest uint32_t, and no terminator is written,
// so the caller goes on from the returned end.
char* cram_put_decimal(char* buf, uint32_t v)
{
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *buf++ = tmp[--n];
    return buf;
}

namespace {

// Once per process from each place.
std::atomic<bool> gapBoundaryTold{false};
std::atomic<bool> tailBoundaryTold{false};

// One record's walk over its features.
class SeqDecoder {
public:
    // Serves a single record. seq and qual must each have cr->len bytes and must not move during
    // the walk; MD and NM go to the aux block, which is a separate one.
    SeqDecoder(cram_file* fd, cram_container* c, cram_slice* s, cram_block* core, cram_record* cr,
               int cf, unsigned stored, char* seq, char* qual)
        : fd(fd), ch(c->comp_hdr), s(s), core(core), cr(cr), cf(cf), stored(stored), seq(seq), qual(qual),
          len(cr->len), aux(s->work[AUX_BLK])
    {
    }
    int run();

private:
    // Decodes one int of a series: false when its codec is missing or fails.
    bool getInt(int id, int32_t* v)
    {
        cram_codec* cc = ch->codecs[id];
        int one = 1;
        return cc && cc->decode && cc->decode(s, cc, core, reinterpret_cast<char*>(v), &one) == 0;
    }
    bool getByte(int id, char* v)
    {
        cram_codec* cc = ch->codecs[id];
        int one = 1;
        return cc && cc->decode && cc->decode(s, cc, core, v, &one) == 0;
    }
    // Bytes of a series into out (room bytes there; null to drop them).
    bool getBytes(int id, char* out, int room, int* got)
    {
        cram_codec* cc = ch->codecs[id];
        if (!cc || !cc->decode)
            return false;
        *got = room;
        // got carries the room in and the decoded length out. With a null out nothing is stored,
        // so a length beyond the room is accepted here and left to the caller's own check.
        return cc->decode(s, cc, core, out, got) == 0 && *got >= 0 && (!out || *got <= room);
    }
    bool growCigar()
    {
        // One feature can store three operations: with a deletion pending, a gap before a soft
        // clip stores the deletion, the match and the clip. One call per feature therefore
        // suffices, the last pending operation included.
        if (s->cigar_alloc - s->ncigar >= 3)
            return true;
        int n = s->cigar_alloc ? s->cigar_alloc * 2 : 1024;
        // The result goes to a temporary so the old array stays owned by the slice if this fails.
        // Records keep an index into the array, not a pointer, because it can move here.
        void* p = std::realloc(s->cigar, static_cast<size_t>(n) * sizeof(uint32_t));
        if (!p) {
            fd->err |= CRAM_ERR_MEMORY;
            return false;
        }
        s->cigar = static_cast<uint32_t*>(p);
        s->cigar_alloc = n;
        return true;
    }
    void store()
    {
        // Needs a free slot, which growCigar has provided. A pendingLen of 0 afterwards means that
        // nothing is pending.
        s->cigar[s->ncigar++] = bam_cigar_gen(static_cast<uint32_t>(pendingLen), pendingOp);
        pendingLen = 0;
    }
    void flushUnless(uint32_t op)
    {
        if (pendingLen > 0 && pendingOp != op)
            store();
    }
    void add(uint32_t op, int n)
    {
        if (n == 0)
            return;  // an operation of none leaves the CIGAR as it was
        // Neighbours of the same kind merge: a gap of 10, a substitution and a tail of 20 become
        // one 31M rather than three operations.
        flushUnless(op);
        pendingOp = op;
        pendingLen += n;
    }
    // The reference base at position p (1-based), 'N' off the reference.
    char refBase(int64_t p) const
    {
        if (!s->ref || p < s->ref_start || p > s->ref_end)
            return 'N';
        // ref points at the base of position ref_start, and ref_end is inclusive.
        return s->ref[p - s->ref_start];
    }
    // Makes the per-record window reach position need; a slice window is not
    // extended.
    bool extend(int64_t need);
    // Copies n reference bases after refPos into the read from seqPos: how
    // many of them lie on the reference (the rest are N), or -1.
    int fill(int n, std::atomic<bool>& told);
    // MD/NM of n aligned bases against the reference after refPos; those
    // past the reference's end add nothing.
    bool mdBases(const char* bases, int n);
    // The result is false in every case, so "return fail() ? 0 : -1" sets the bits and returns -1
    // in one statement, and bool methods can return it directly.
    bool fail(int bits = CRAM_ERR_IO)
    {
        fd->err |= bits;
        return false;
    }

    cram_file* fd;
    cram_compression_header* ch;
    cram_slice* s;
    cram_block* core;
    cram_record* cr;
    int cf;
    unsigned stored;
    char* seq;
    char* qual;
    // A copy, since run sets cr->len to 0 at its end for a record without bases while the walk
    // still needs the length.
    int len;
    cram_block* aux;
    // True once run has fetched the window itself; only such a window may be released and replaced
    // by extend.
    bool perRecordWindow = false;
    int64_t refLength = 0;
    // The next read base to be produced, 1-based, so len + 1 means the read is full.
    int seqPos = 1;
    // The last reference position consumed. The next base is refPos + 1, which is why the window
    // offsets add 1.
    int64_t refPos = 0;
    // The operation being collected. It reaches the CIGAR when another kind follows or the walk
    // ends.
    uint32_t pendingOp = BAM_CMATCH;
    int pendingLen = 0;
    bool md = false;  // MD or NM or both are generated
    // Starts without a block. run gives it the aux block only when MD text is to be written;
    // otherwise it serves the edit count.
    CramMdNm mdnm{nullptr};
};

bool SeqDecoder::extend(int64_t need)
{
    if (need <= s->ref_end)
        return true;
    // The slice's window belongs to the caller, so a need beyond it is a failure here.
    if (!perRecordWindow)
        return false;
    cram_ref_release(fd, nullptr, s->ref);
    // Reads one read length ahead, so the following features seldom need another fetch. With len
    // 100, a need of 350 asks for 450 or the reference's end, whichever comes first.
    int64_t end = std::min<int64_t>(need + len, refLength);
    // ref_start stays the same, so offsets remain valid, but the pointer may change and callers
    // must take s->ref again after this call. A failed fetch leaves it null, and cram_decode_seq
    // then has nothing to release.
    s->ref = cram_ref_get(fd, nullptr, cr->ref_id, s->ref_start, static_cast<int>(end), 1);
    s->ref_end = static_cast<int>(end);
    return s->ref != nullptr && need <= s->ref_end;
}

int SeqDecoder::fill(int n, std::atomic<bool>& told)
{
    char* out = seq + seqPos - 1;
    if (refPos + n > refLength) {
        if (!told.exchange(true))
            std::fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
        // With a reference of 1000, refPos 995 and n 8, five bases are copied, three become N, and
        // 5 is returned so that MD covers just the copied ones.
        const int avail = static_cast<int>(std::max<int64_t>(refLength - refPos, 0));
        if (avail == 0) {
            // The rest of the read is filled, not just n bases. Features further on overwrite
            // their own places.
            std::memset(out, 'N', len - seqPos + 1);
            return 0;
        }
        if (!extend(refPos + avail))
            return fail() ? 0 : -1;
        std::memcpy(out, s->ref + (refPos + 1 - s->ref_start), avail);
        std::memset(out + avail, 'N', n - avail);
        return avail;
    }
    // Both ends must lie in the window before the copy; the start matters when the slice's window
    // begins later than this record needs.
    if (refPos + 1 < s->ref_start || !extend(refPos + n))
        return fail() ? 0 : -1;
    std::memcpy(out, s->ref + (refPos + 1 - s->ref_start), n);
    return n;
}

bool SeqDecoder::mdBases(const char* bases, int n)
{
    // With a reference of 1000, refPos 998 and n 5, just 2 bases are compared.
    const int on = static_cast<int>(std::clamp<int64_t>(refLength - refPos, 0, n));
    if (on == 0)
        return true;
    if (!extend(refPos + on))
        return fail();
    // Taken after extend, which may have moved the window.
    const char* ref = s->ref + (refPos + 1 - s->ref_start);
    for (int i = 0; i < on; ++i)
        if (!mdnm.base(bases[i], ref[i]))
            return fail(CRAM_ERR_MEMORY);
    return true;
}

// Decodes in the order the record was written: feature count, features, mapping quality, then
// whole-read qualities. Codecs take the next value from streams shared by the records, so a value
// must be decoded even when it is not used, and reordering these calls would shift what follows.
int SeqDecoder::run()
{
    const int major = fd->version >> 8;
    // The id comes from the data and indexes refs right below.
    if (cr->ref_id < 0 || static_cast<size_t>(cr->ref_id) >= fd->refs->size())
        return fail() ? 0 : -1;
    refLength = (*fd->refs)[cr->ref_id].length;
    if (!s->ref && !fd->no_ref) {
        // Two read lengths leave room for deletions and skips before extend has to fetch again: a
        // read of 100 at 1000 asks for 1000 to 1200. A read that starts past the reference's end
        // gets no window.
        const int64_t end = std::min<int64_t>(static_cast<int64_t>(cr->align_start) + 2 * len, refLength);
        if (cr->align_start <= refLength) {
            s->ref = cram_ref_get(fd, nullptr, cr->ref_id, cr->align_start, static_cast<int>(end), 1);
            if (!s->ref)
                return fail(CRAM_ERR_IO | CRAM_ERR_REFERENCE) ? 0 : -1;
            s->ref_start = cr->align_start;
            s->ref_end = static_cast<int>(end);
            perRecordWindow = true;
        }
    }
    // Without a window the gaps keep the '=' that the slice loop put in the read, and no MD or NM
    // is made.
    const bool window = s->ref != nullptr;
    // An earlier start would give negative offsets into the window.
    if (window && cr->align_start < s->ref_start) {
        const char* name = reinterpret_cast<const char*>(s->work[NAME_BLK]->data) + cr->name_offset;
        std::fprintf(stderr, "Failed to decode read %.*s at %s:%d\n", cr->name_len,
                     cr->name_len ? name : "", (*fd->refs)[cr->ref_id].name.c_str(),
                     cr->align_start);
        return fail() ? 0 : -1;
    }
    // A tag the record stores is its own: only a missing one is generated.
    const bool genMd = !(stored & CRAM_STORED_MD), genNm = !(stored & CRAM_STORED_NM);
    // Both tags need reference letters and read bases, so they are skipped without a window or for
    // a record whose bases were not stored (flag 8).
    md = fd->decode_md && window && !(cf & 8) && (genMd || genNm);
    // Qualities the file does not store are missing ('*'), as samtools and
    // other readers decode them; features may still give some.
    if (!(cf & 1))
        std::memset(qual, 0xFF, len);
    // Taken before the tag's letters, so the size added at the end covers the whole tag.
    const size_t mdStart = aux->byte;
    if (md && genMd) {
        // The text is appended during the walk, so nothing else may append to this block until the
        // terminator is written. The record's stored tags are already in front of it.
        if (cram_block_append(aux, "MDZ", 3) < 0)
            return fail(CRAM_ERR_MEMORY) ? 0 : -1;
        mdnm = CramMdNm(aux);
    }

    int32_t nfeat;
    if (!getInt(DS_FN, &nfeat) || nfeat < 0)
        return fail() ? 0 : -1;
    cr->cigar_index = s->ncigar;
    refPos = cr->align_start - 1;
    int lastPos = 0;
    for (int f = 0; f < nfeat; ++f) {
        if (!growCigar())
            return -1;
        char code;
        int32_t delta;
        if (!getByte(DS_FC, &code) || !getInt(DS_FP, &delta))
            return fail() ? 0 : -1;
        // Positions are stored as steps from the previous feature: 5, 3, 0 means 5, 8, 8. The sum
        // is made in 64 bits so a large step cannot wrap. Position len + 1 is allowed, because a
        // deletion or clip may follow the last base.
        const int64_t pos64 = static_cast<int64_t>(delta) + lastPos;
        // A read stored without bases (length 0) still has its CIGAR's
        // features, past its length; nothing is written for them.
        if (pos64 < 1 || pos64 > (len > 0 ? static_cast<int64_t>(len) + 1 : int64_t{INT32_MAX / 2}))
            return fail() ? 0 : -1;
        const int pos = static_cast<int>(pos64);
        if (pos > seqPos) {
            // Read bases between features equal the reference. A first feature at 5 means bases 1
            // to 4 are copied and counted as 4M.
            const int gap = pos - seqPos;
            const int onRef = window && len > 0 ? fill(gap, gapBoundaryTold) : 0;
            if (onRef < 0)
                return -1;
            if (md && !mdnm.copied(seq + seqPos - 1, onRef))
                return fail(CRAM_ERR_MEMORY) ? 0 : -1;
            add(BAM_CMATCH, gap);
            refPos += gap;
            seqPos = pos;
        }
        lastPos = pos;
        // False at len + 1 and for a read without bases. Operands are still decoded then, to keep
        // the streams in step, and simply not stored.
        const bool inRead = pos <= len;
        char* at = inRead ? seq + pos - 1 : nullptr;
        // The bytes from this position to the end of the read, 0 at len + 1.
        const int room = len - (pos - 1);
        switch (code) {
        case 'B': {
            char base, q;
            if (!getByte(DS_BA, &base) || !getByte(DS_QS, &q))
                return fail() ? 0 : -1;
            if (inRead) {
                *at = base;
                qual[pos - 1] = q;
            }
            if (md && !mdBases(&base, 1))
                return -1;
            // A base given outright still aligns to the reference, so it counts as a match
            // operation and moves both positions.
            add(BAM_CMATCH, 1);
            ++seqPos, ++refPos;
            break;
        }
        case 'X': {
            char sub;
            if (!getByte(DS_BS, &sub))
                return fail() ? 0 : -1;
            // The reference letter selects the matrix row, so it must be loaded first. Past the
            // reference's end the row for N is used instead.
            if (window && refPos + 1 <= refLength && !extend(refPos + 1))
                return fail() ? 0 : -1;
            const unsigned char code4 = static_cast<unsigned char>(sub);
            // The code indexes a row of four. The unsigned cast turns a negative byte into a large
            // one, so this test covers both sides. With the default matrix, code 2 against A gives
            // T.
            if (code4 > 3)
                return fail() ? 0 : -1;
            const char ref = window && refPos < refLength ? refBase(refPos + 1) : 'N';
            const int row = fd->L1[static_cast<unsigned char>(ref)];
            const char base = ch->substitution_matrix[row][code4];
            if (inRead)
                *at = base;
            if (md && !mdBases(&base, 1))
                return -1;
            add(BAM_CMATCH, 1);
            ++seqPos, ++refPos;
            break;
        }
        case 'D': {
            int32_t n;
            if (!getInt(DS_DL, &n) || n < 0)
                return fail() ? 0 : -1;
            add(BAM_CDEL, n);
            if (md) {
                // Bases past the reference's end are counted, not shown.
                const int on = static_cast<int>(std::clamp<int64_t>(refLength - refPos, 0, n));
                // refPos moves after this block, because the deleted letters start at refPos + 1.
                if (on && !extend(refPos + on))
                    return fail() ? 0 : -1;
                if ((on || !n) && !mdnm.deletion(on ? s->ref + (refPos + 1 - s->ref_start) : nullptr, on))
                    return fail(CRAM_ERR_MEMORY) ? 0 : -1;
                // For a deletion of 10 with 6 bases on the reference, 6 letters go to deletion and
                // the other 4 go to the edit count alone.
                mdnm.addEdits(n - on);
            }
            refPos += n;
            break;
        }
        case 'I': {
            int n;
            if (!getBytes(DS_IN, len ? at : nullptr, room, &n))
                return fail() ? 0 : -1;
            add(BAM_CINS, n);
            // Inserted bases use up the read but not the reference, so refPos stays.
            seqPos += n;
            mdnm.addEdits(n);
            break;
        }
        case 'i': {
            char base;
            if (!getByte(DS_BA, &base))
                return fail() ? 0 : -1;
            if (inRead)
                *at = base;
            add(BAM_CINS, 1);
            ++seqPos;
            mdnm.addEdits(1);
            break;
        }
        case 'S': {
            int n = 1;
            // Version 1 keeps clipped bases in the insertion series. Without a codec the clip is
            // taken as a single base, N.
            const int id = major == 1 ? DS_IN : DS_SC;
            if (ch->codecs[id]) {
                if (!getBytes(id, len ? at : nullptr, room, &n))
                    return fail() ? 0 : -1;
            } else if (inRead) {
                *at = 'N';
            }
            // A clip bypasses add: what is pending is stored first, then the clip as an operation
            // of its own, so it does not merge with a clip next to it.
            if (pendingLen > 0)
                store();
            pendingOp = BAM_CSOFT_CLIP;
            pendingLen = n;
            store();
            seqPos += n;
            break;
        }
        case 'H':
        case 'N':
        case 'P': {
            int32_t n;
            const int id = code == 'H' ? DS_HC : code == 'N' ? DS_RS : DS_PD;
            if (!getInt(id, &n) || n < 0)
                return fail() ? 0 : -1;
            add(code == 'H' ? BAM_CHARD_CLIP : code == 'N' ? BAM_CREF_SKIP : BAM_CPAD, n);
            // Of these three a skip alone moves along the reference, and none of them uses read
            // bases.
            if (code == 'N')
                refPos += n;
            break;
        }
        case 'Q': {
            char q;
            if (!getByte(DS_QS, &q))
                return fail() ? 0 : -1;
            // Sets a quality and nothing else. seqPos stays, so the base itself is still filled
            // from the reference by a later gap or the tail.
            if (inRead)
                qual[pos - 1] = q;
            break;
        }
        case 'b':
        case 'q': {
            int n;
            char* out = code == 'b' ? at : (inRead ? qual + pos - 1 : nullptr);
            if (!getBytes(code == 'b' ? DS_BB : DS_QQ, len ? out : nullptr, room, &n))
                return fail() ? 0 : -1;
            // Compares the bases just written to the read, so it is skipped when there was no
            // place for them.
            if (md && code == 'b' && inRead && !mdBases(at, n))
                return -1;
            add(BAM_CMATCH, n);
            seqPos += n;
            refPos += n;
            break;
        }
        default:
            // An unknown code cannot be passed over: which series hold its operands is not known,
            // so later values would be misread.
            return fail() ? 0 : -1;
        }
        // Features never write past the read.
        if (len > 0 && seqPos > len + 1)
            return fail() ? 0 : -1;
    }
    // What the features left open equals the reference. A read of 100 without features is copied
    // whole here and becomes 100M.
    if (len >= seqPos) {
        if (!growCigar())
            return -1;
        const int n = len - seqPos + 1;
        const int onRef = window ? fill(n, tailBoundaryTold) : 0;
        if (onRef < 0)
            return -1;
        if (md && !mdnm.copied(seq + seqPos - 1, onRef))
            return fail(CRAM_ERR_MEMORY) ? 0 : -1;
        refPos += n;
        add(BAM_CMATCH, n);
    }
    // Ends the MD text, so it must run after the tail and before the terminator below.
    if (md && !mdnm.finish())
        return fail(CRAM_ERR_MEMORY) ? 0 : -1;
    if (pendingLen > 0)
        store();
    cr->cigar_count = s->ncigar - cr->cigar_index;
    // refPos is the last position consumed, so this end is inclusive: start 101 with 50M gives
    // 150.
    cr->align_end = static_cast<int32_t>(refPos);

    int32_t mq;
    if (!getInt(DS_MQ, &mq))
        return fail() ? 0 : -1;
    cr->mapq = mq;
    if (cf & 1) {
        // Replaces the whole quality array, including anything features wrote to it.
        int n = len;
        cram_codec* qs = ch->codecs[DS_QS];
        if (!qs || !qs->decode || qs->decode(s, qs, core, qual, &n) < 0)
            return fail() ? 0 : -1;
    }
    if (cf & 8)
        cr->len = 0;
    if (md && genMd) {
        // MD is a Z tag and needs a closing zero. "MDZ", "100" and the zero add 7 bytes to the
        // record's aux size.
        if (cram_block_append(aux, "", 1) < 0)
            return fail(CRAM_ERR_MEMORY) ? 0 : -1;
        cr->aux_size += static_cast<int32_t>(aux->byte - mdStart);
    }
    if (md && genNm) {
        const uint32_t edits = mdnm.nm();
        // BAM integers are little-endian: 300 edits are stored as 2C 01 00 00 after the letters
        // and the type.
        const unsigned char nm[7] = {'N', 'M', 'I', static_cast<unsigned char>(edits),
                                     static_cast<unsigned char>(edits >> 8),
                                     static_cast<unsigned char>(edits >> 16),
                                     static_cast<unsigned char>(edits >> 24)};
        if (cram_block_append(aux, nm, 7) < 0)
            return fail(CRAM_ERR_MEMORY) ? 0 : -1;
        cr->aux_size += 7;
    }
    return 0;
}

}  // namespace

int cram_decode_seq(cram_file* fd, cram_container* c, cram_slice* s, cram_block* core,
                    cram_record* cr, sam_hdr*, int cf, unsigned stored, char* seq, char* qual)
{
    // A window present on entry is the slice's and stays. One fetched for this record is released
    // below whether run succeeded or not, so the next record starts without a window again.
    const bool hadWindow = s->ref != nullptr;
    int r = SeqDecoder(fd, c, s, core, cr, cf, stored, seq, qual).run();
    if (!hadWindow && s->ref) {
        cram_ref_release(fd, nullptr, s->ref);
        s->ref = nullptr;
        s->ref_start = s->ref_end = 0;
    }
    return r;
}

// ---- the slice ---------------------------------------------------------------------------

namespace {

// Rows of the batch buffer.
enum { B_BF, B_CF, B_RI, B_RL, B_AP, B_RG, B_ROWS };
constexpr int kBatch = 256;

void hex32(const unsigned char* d, char* out)
{
    // out needs 33 bytes. Each pair's terminator is overwritten by the next pair, and the last one
    // closes the string.
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}

// Reserves n bytes at the end of a working block: their offset, or -1.
int reserve(cram_block* b, int n)
{
    if (cram_block_grow(b, n) < 0)
        return -1;
    // An offset is returned instead of a pointer, because later growth of the block may move its
    // data.
    int at = static_cast<int>(b->byte);
    b->byte += n;
    b->uncomp_size = static_cast<int>(b->byte);
    return at;
}

bool is_batched(const cram_codec* c)
{
    // Batching reads values ahead of their records. That suits external blocks, but in the core
    // block the series share one bit stream, and reading ahead would take bits that belong to
    // others.
    return c && c->codec == E_EXTERNAL && (c->kind == E_INT || c->kind == E_LONG);
}

}  // namespace

// Works in passes: unpack the blocks, set up and check the reference window, decode the records,
// then link mates. Mates come last because a record's mate lies further on, and its position, end
// and flags must be known.
int cram_decode_slice(cram_file* fd, cram_container* c, cram_slice* s, sam_hdr* sh)
{
    cram_compression_header* ch = c->comp_hdr;
    cram_slice_header* hdr = s->hdr;
    const int major = fd->version >> 8;
    for (int i = 0; i < hdr->num_blocks; ++i) {
        if (cram_uncompress_block(s->block[i]) < 0) {
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
        // Rewinds the block, so its series are read from the start.
        s->block[i]->idx = 0;
    }
    ch->series_to_decode = 0xFFFFFFFFu;
    if (hdr->num_blocks < 1 || s->block[0]->content_type != CORE) {
        fd->err |= CRAM_ERR_IO;
        return -1;
    }
    cram_block* core = s->block[0];
    core->byte = 0;
    // Bits are taken from the top of a byte down.
    core->bit = 7;
    // Records of a last read group named UNKNOWN are reported as having none. If there is no such
    // group this stays -1, and the comparison further on changes nothing.
    int unknownRg = -1;
    if (!sh->rg.empty() && sh->rg.back().name == "UNKNOWN")
        unknownRg = static_cast<int>(sh->rg.size()) - 1;

    const int n = hdr->num_records;
    std::free(s->crecs);
    // Zeroed, so fields that a record's branch does not set read as 0. One element is allocated
    // for an empty slice to tell it from a failed allocation.
    s->crecs = static_cast<cram_record*>(std::calloc(n ? n : 1, sizeof(cram_record)));
    if (!s->crecs) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }
    s->max_rec = n;
    s->ncigar = 0;
    // The working blocks are emptied but keep their memory for this slice.
    for (cram_block* w : s->work)
        if (w)
            w->byte = 0, w->uncomp_size = 0;
    if (cram_presize_slice(fd, s) < 0) {
        fd->err |= CRAM_ERR_MEMORY;
        return -1;
    }

    // The slice's reference window.
    const int refId = hdr->ref_seq_id;
    // Marks a window that came from cram_ref_get and has to be given back; an embedded one belongs
    // to its block.
    bool requested = false;
    cram_block* embedded = nullptr;
    s->ref = nullptr;
    s->ref_id = refId;
    if (refId >= 0) {
        if (hdr->ref_base_id >= 0) {
            // Found like any external block: samtools' tag blocks take ids
            // beyond the lookup table.
            for (int i = 0; i < hdr->num_blocks && !embedded; ++i)
                if (s->block[i]->content_type == EXTERNAL && s->block[i]->content_id == hdr->ref_base_id)
                    embedded = s->block[i];
            if (!embedded) {
                fd->err |= CRAM_ERR_IO;
                return -1;
            }
            // Points straight into the block's data, so that block must outlive the window.
            s->ref = reinterpret_cast<char*>(embedded->data);
            s->ref_start = hdr->ref_seq_start;
            // A short block bounds the window: nothing is read past its data.
            s->ref_end = cram_span_end(hdr->ref_seq_start, std::min(hdr->ref_seq_span, embedded->uncomp_size));
        } else if (!fd->no_ref) {
            int start = hdr->ref_seq_start;
            const int end = cram_span_end(hdr->ref_seq_start, hdr->ref_seq_span);
            if (start < 1) {
                if (start < 0)
                    std::fprintf(stderr, "Slice starts before base 1.\n");
                start = 1;
            }
            s->ref = cram_ref_get(fd, nullptr, refId, start, end, 0);
            requested = s->ref != nullptr;
            s->ref_start = start;
            // The end is first set as asked and then cut to the reference's length, so offsets up
            // to ref_end stay on the sequence.
            s->ref_end = end;
            if (static_cast<size_t>(refId) < fd->refs->size() &&
                s->ref_end > (*fd->refs)[refId].length)
                s->ref_end = static_cast<int>((*fd->refs)[refId].length);
        }
        if (!s->ref && !fd->no_ref) {
            std::fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", refId,
                         hdr->ref_seq_start, cram_span_end(hdr->ref_seq_start, hdr->ref_seq_span));
            fd->err |= CRAM_ERR_IO;
            return -1;
        }
    }
    // The exits from here on go through this, and clearing requested makes a second call do
    // nothing.
    auto releaseWindow = [&] {
        if (requested)
            cram_ref_release(fd, nullptr, s->ref);
        s->ref = nullptr;
        requested = false;
    };

    static const unsigned char zero[16] = {};
    if (major != 1 && refId >= 0 && !fd->ignore_md5 && std::memcmp(hdr->md5, zero, 16) != 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        bool have = false;
        if (s->ref) {
            // The sum covers the header's span, while the window may have been moved up to base 1.
            // A start of 0 gives -1 here, which is raised to 0.
            int64_t off = static_cast<int64_t>(hdr->ref_seq_start) - s->ref_start;
            if (off < 0) {
                std::fprintf(stderr, "Slice starts before base 1.\n");
                off = 0;
            }
            const int64_t window = static_cast<int64_t>(s->ref_end) - s->ref_start + 1;
            int64_t count = hdr->ref_seq_span;
            if (window < count) {
                std::fprintf(stderr, "Slice ends beyond reference end.\n");
                count = window;
            }
            // With a span of 1000 and a window of 600, 600 bases are hashed, less any offset into
            // the window.
            count = std::min(count, window - off);
            have = EVP_Digest(s->ref + off, static_cast<size_t>(std::max<int64_t>(count, 0)), digest,
                              &dlen, EVP_md5(), nullptr) == 1;
        }
        if (!have || std::memcmp(digest, hdr->md5, 16) != 0) {
            char want[33], got[33];
            hex32(hdr->md5, want);
            if (have)
                hex32(digest, got);
            else
                std::strcpy(got, "00000000000000000000000000000000");
            std::fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", refId,
                         s->ref_start, s->ref_end);
            std::fprintf(stderr, "CRAM: %s\n", want);
            std::fprintf(stderr, "Ref : %s\n", got);
            releaseWindow();
            fd->err |= CRAM_ERR_IO | CRAM_ERR_REFERENCE;
            return -1;
        }
    }

    // The records.
    int32_t batch[B_ROWS][kBatch];
    // Reference id -2 marks a slice over several references, where each record carries its own id
    // in RI.
    const bool multi = refId == -2 && major != 1;
    cram_codec* rowCodec[B_ROWS] = {ch->codecs[DS_BF], ch->codecs[DS_CF], multi ? ch->codecs[DS_RI] : nullptr,
                                    ch->codecs[DS_RL], ch->codecs[DS_AP], ch->codecs[DS_RG]};
    bool batched[B_ROWS];
    for (int k = 0; k < B_ROWS; ++k)
        batched[k] = is_batched(rowCodec[k]) && !(k == B_CF && major == 1);
    const char* const path = fd->path.c_str();
    // For use as "return fail(r)": it names the record, gives back the window and yields -1. Error
    // bits set deeper down are kept, since this one is added to them.
    auto fail = [&](int r) {
        std::fprintf(stderr, "Failed to decode record %d of a slice of %s (container at %lld)\n", r,
                     path, static_cast<long long>(c->file_offset));
        releaseWindow();
        fd->err |= CRAM_ERR_IO;
        return -1;
    };
    // Batched rows were filled when r reached a multiple of kBatch, so record 300 reads slot 44 of
    // the second filling. Other rows decode one value now.
    auto series = [&](int row, int r, int32_t* v) {
        if (batched[row]) {
            *v = batch[row][r % kBatch];
            return true;
        }
        cram_codec* cc = rowCodec[row];
        int one = 1;
        return cc && cc->decode && cc->decode(s, cc, core, reinterpret_cast<char*>(v), &one) == 0;
    };
    auto one = [&](int id, int32_t* v) {
        cram_codec* cc = ch->codecs[id];
        int k = 1;
        return cc && cc->decode && cc->decode(s, cc, core, reinterpret_cast<char*>(v), &k) == 0;
    };
    cram_block* names = s->work[NAME_BLK];
    cram_block* auxb = s->work[AUX_BLK];
    auto readName = [&](cram_record& cr) {
        cram_codec* rn = ch->codecs[DS_RN];
        if (!rn || !rn->decode)
            return false;
        cr.name_offset = static_cast<int32_t>(names->byte);
        int k = 1;
        // The RN codec appends to the block passed in place of a char buffer, and the name's
        // length is how far that block grew.
        if (rn->decode(s, rn, core, reinterpret_cast<char*>(names), &k) < 0)
            return false;
        cr.name_len = static_cast<int32_t>(names->byte) - cr.name_offset;
        return true;
    };
    // One tag (two letters and a type) of a record: its letters and value
    // appended to the aux block.
    auto decodeTag = [&](const char* e, cram_record& cr, unsigned& stored) {
        // Noted so that cram_decode_seq does not generate a second copy of a tag the record has.
        if (e[0] == 'M' && e[1] == 'D')
            stored |= CRAM_STORED_MD;
        else if (e[0] == 'N' && e[1] == 'M')
            stored |= CRAM_STORED_NM;
        // Must match the key tagMap built, signed letters included, or the tag's codec is not
        // found.
        const int key = static_cast<signed char>(e[0]) * 65536 + static_cast<signed char>(e[1]) * 256 +
                        static_cast<signed char>(e[2]);
        cram_encoding_entry* ent = cram_map_find(ch->tag_encoding_map, key, true);
        if (!ent || !ent->codec || !ent->codec->decode || cram_block_append(auxb, e, 3) < 0)
            return false;
        int k = 1;
        // Lies past the three letters just appended, so the value is what follows it.
        const size_t before = auxb->byte;
        if (ent->codec->decode(s, ent->codec, core, reinterpret_cast<char*>(auxb), &k) < 0)
            return false;
        // cF (integer) is the writer's note that the record had no MD (bit 1)
        // or no NM (bit 2): not a tag of the read, and none is generated.
        if (e[0] == 'c' && e[1] == 'F' && std::strchr("cCsSiI", e[2]) && auxb->byte > before) {
            // The value is little-endian, so it is put together from its last byte: 03 00 gives 3,
            // which turns off both MD and NM.
            unsigned f = 0;
            for (size_t i = auxb->byte; i > before; --i)
                f = (f << 8) | auxb->data[i - 1];
            if (f & 1)
                stored |= CRAM_STORED_MD;
            if (f & 2)
                stored |= CRAM_STORED_NM;
            // Takes back the value and the three letters, and leaves aux_size as it was.
            auxb->byte = before - 3;
            return true;
        }
        cr.aux_size += static_cast<int32_t>(auxb->byte - before) + 3;
        return true;
    };
    // The first record's position step counts from the slice's start.
    s->last_apos = hdr->ref_seq_start;
    int changes = 0;
    // Starts at the slice's id, so in a slice with id -2 the first record already counts as a
    // change. References 3, 3, 3 give 1 change, and 3, 3, 4 give 2.
    int prevRef = refId;
    for (int r = 0; r < n; ++r) {
        if (r % kBatch == 0) {
            // For 300 records the batches are 256 and 44. The last one is cut short so that no
            // values beyond the slice are asked for.
            int count = std::min(kBatch, n - r);
            for (int k = 0; k < B_ROWS; ++k)
                if (batched[k] && rowCodec[k]->decode(s, rowCodec[k], core,
                                                      reinterpret_cast<char*>(batch[k]), &count) < 0)
                    return fail(r);
        }
        cram_record& cr = s->crecs[r];
        int32_t v;
        // The value indexes bam_flag_swap, so it is limited to 12 bits first.
        if (!series(B_BF, r, &v) || v < 0 || v > 4095)
            return fail(r);
        cr.flags = fd->bam_flag_swap[v];
        if (!series(B_CF, r, &v))
            return fail(r);
        cr.record_flags = major == 1 ? (v & 0xFF) : v;
        if (multi) {
            if (!series(B_RI, r, &cr.ref_id))
                return fail(r);
        } else {
            cr.ref_id = refId;
        }
        if (!series(B_RL, r, &cr.len) || cr.len < 0)
            return fail(r);
        if (!series(B_AP, r, &v))
            return fail(r);
        // From a start of 1000, steps of 0, 5 and 12 give 1000, 1005 and 1017. Without ap_delta
        // the value is the position itself.
        cr.align_start = ch->ap_delta ? static_cast<int32_t>(static_cast<int64_t>(v) + s->last_apos) : v;
        s->last_apos = cr.align_start;
        if (!series(B_RG, r, &cr.read_group))
            return fail(r);
        if (cr.read_group == unknownRg)
            cr.read_group = -1;
        cr.name_len = 0;
        // The name comes either here or, when names are not kept in general, after the mate flags
        // of a detached record. The two conditions exclude each other, so a record reads at most
        // one name.
        if (ch->read_names_included && !readName(cr))
            return fail(r);
        cr.mate_index = -1;
        cr.mate_ref_id = -1;
        cr.mate_pos = 0;
        // A detached record stores its mate's place and the template length outright, so the mate
        // pass does not compute them.
        if (cr.record_flags & 2) {
            if (!one(DS_MF, &cr.mate_flags))
                return fail(r);
            if (major == 1)
                cr.mate_flags &= 0xFF;
            if (!ch->read_names_included && !readName(cr))
                return fail(r);
            if (!one(DS_NS, &cr.mate_ref_id) || !one(DS_NP, &cr.mate_pos) ||
                !one(DS_TS, &cr.template_len))
                return fail(r);
        } else if (cr.record_flags & 4) {
            if (!one(DS_NF, &v) || v < 0)
                return fail(r);
            // The value counts the records in between: record 5 with 0 has its mate at 6, with 2
            // at 8. An oversized sum is capped and later reported as out of bounds.
            cr.mate_index = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(r) + 1 + v, INT32_MAX));
            // Marks a length still to be worked out. The mate pass replaces it, and what remains
            // of it becomes 0 at the end.
            cr.template_len = INT32_MIN;
        } else {
            cr.mate_flags = 0;
            cr.template_len = INT32_MIN;
        }
        // Tags.
        cr.aux_offset = static_cast<int32_t>(auxb->byte);
        cr.aux_size = 0;
        unsigned stored = 0;
        if (major != 1) {
            if (!one(DS_TL, &v) || v < 0 || v >= ch->n_tag_lists)
                return fail(r);
            const char* list = ch->tag_lists[v];
            // A list is a run of three-character entries, so "MDZNMC" holds 2 tags and an empty
            // list none.
            const int ntags = static_cast<int>(std::strlen(list)) / 3;
            cr.tag_count = ntags;
            for (int t = 0; t < ntags; ++t) {
                if (!decodeTag(list + 3 * t, cr, stored))
                    return fail(r);
            }
        } else {
            char tc;
            cram_codec* tcc = ch->codecs[DS_TC];
            int k = 1;
            if (!tcc || !tcc->decode || tcc->decode(s, tcc, core, &tc, &k) < 0)
                return fail(r);
            // Read as unsigned, so counts above 127 do not turn negative.
            cr.tag_count = static_cast<unsigned char>(tc);
            for (int t = 0; t < cr.tag_count; ++t) {
                int32_t tn;
                if (!one(DS_TN, &tn))
                    return fail(r);
                // Version 1 packs the letters and the type into one integer, first letter highest.
                // The array has no terminator; decodeTag reads just its three characters.
                const char e[3] = {static_cast<char>(tn >> 16), static_cast<char>(tn >> 8),
                                   static_cast<char>(tn)};
                if (!decodeTag(e, cr, stored))
                    return fail(r);
            }
        }
        // Room for bases and qualities.
        cr.seq_offset = reserve(s->work[SEQS_BLK], cr.len);
        cr.qual_offset = reserve(s->work[QUAL_BLK], cr.len);
        if (cr.seq_offset < 0 || cr.qual_offset < 0)
            return fail(r);
        // The pointers are taken after both reservations, and the blocks must not grow again while
        // this record is decoded.
        char* seq = reinterpret_cast<char*>(s->work[SEQS_BLK]->data) + cr.seq_offset;
        char* qual = reinterpret_cast<char*>(s->work[QUAL_BLK]->data) + cr.qual_offset;
        // '=' stands for a base equal to the reference. It stays where no reference can be copied
        // in, and later steps overwrite the rest.
        if (!s->ref)
            std::memset(seq, '=', cr.len);
        // An unmapped read has no features: its bases are stored whole in BA, and there is no
        // CIGAR or mapping quality to decode.
        if (cr.flags & BAM_FUNMAP) {
            cr.cigar_index = cr.cigar_count = 0;
            cr.align_end = cr.align_start;
            cr.mapq = 0;
            if (cr.len) {
                cram_codec* ba = ch->codecs[DS_BA];
                int k = cr.len;
                if (!ba || !ba->decode || ba->decode(s, ba, core, seq, &k) < 0)
                    return fail(r);
            }
            if (cr.record_flags & 1) {
                cram_codec* qs = ch->codecs[DS_QS];
                int k = cr.len;
                if (cr.len && (!qs || !qs->decode || qs->decode(s, qs, core, qual, &k) < 0))
                    return fail(r);
            } else {
                std::memset(qual, 0xFF, cr.len);  // not stored: missing
            }
        } else if (cram_decode_seq(fd, c, s, core, &cr, sh, cr.record_flags, stored, seq, qual) < 0) {
            return fail(r);
        }
        // Counted in record order; the check for a single-reference slice at the end relies on it.
        if (cr.ref_id != prevRef)
            ++changes;
        prevRef = cr.ref_id;
    }

    // Mates inside the slice.
    for (int r = 0; r < n; ++r) {
        cram_record& cr = s->crecs[r];
        // No mate in this slice: the stored mate flags are turned into their BAM bits.
        if (cr.mate_index < 0) {
            if (cr.mate_flags & 1)
                cr.flags |= BAM_FPAIRED | BAM_FMREVERSE;
            if (cr.mate_flags & 2)
                cr.flags |= BAM_FMUNMAP;
            if (!(cr.flags & BAM_FPAIRED))
                cr.mate_ref_id = -1;
        } else if (cr.mate_index < n) {
            cram_record& m = s->crecs[cr.mate_index];
            if (cr.template_len == INT32_MIN) {
                // Only the forward link is stored, so the way back is made here. The mate comes
                // later in this loop, finds its length already set and then takes its position and
                // flags from this record.
                if (m.mate_index == -1)
                    m.mate_index = r;
                // The template's span, as the writer of the file measured
                // it: positive for the leftmost segment.
                cram_record& other = m;
                int32_t tlen = 0;
                // A span needs both ends placed on one reference; otherwise the length stays 0.
                if (cr.ref_id == other.ref_id && !(cr.flags & BAM_FUNMAP) && !(other.flags & BAM_FUNMAP)) {
                    const int64_t left = std::min(cr.align_start, other.align_start);
                    const int64_t right = std::max(cr.align_end, other.align_end);
                    // Both ends are inclusive: reads at 100..149 and 300..349 span 250, which the
                    // first gets as 250 and the second as -250.
                    tlen = static_cast<int32_t>(right - left + 1);
                }
                // Positive for the leftmost segment; on one start, for each
                // segment that is read 1, as samtools decodes it.
                cr.template_len = cram_tlen_positive(cr.align_start, cr.flags, other.align_start) ? tlen : -tlen;
                other.template_len =
                    cram_tlen_positive(other.align_start, other.flags, cr.align_start) ? tlen : -tlen;
            }
            cr.mate_pos = m.align_start;
            cr.mate_ref_id = m.ref_id;
            cr.flags |= BAM_FPAIRED;
            // An unmapped segment on either side clears the length, as there is no distance to
            // give.
            if (m.flags & BAM_FUNMAP) {
                cr.flags |= BAM_FMUNMAP;
                cr.template_len = 0;
            }
            if (cr.flags & BAM_FUNMAP)
                cr.template_len = 0;
            if (m.flags & BAM_FREVERSE)
                cr.flags |= BAM_FMREVERSE;
        } else {
            // The slice still succeeds. The record keeps no mate reference or position, and its
            // length becomes 0 below.
            std::fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", cr.mate_index, n - 1);
        }
    }
    // Clears the marker from records that no mate supplied with a length.
    for (int r = 0; r < n; ++r)
        if (s->crecs[r].template_len == INT32_MIN)
            s->crecs[r].template_len = 0;

    // The bases have been copied into the working blocks by now, so the window is no longer
    // needed.
    releaseWindow();
    // A multi-reference slice that turned out to hold one reference.
    if (hdr->ref_seq_id == -2 && fd->range.refid != -2 && changes == 1 && c->num_landmarks == 1 && n > 0) {
        int start = s->crecs[0].align_start, end = 0;
        for (int r = 0; r < n; ++r)
            end = std::max(end, s->crecs[r].align_end);
        const int x = s->crecs[0].ref_id;
        s->ref_start = start;
        s->ref_end = end;
        s->ref_id = x;
        // The container and the slice header are both rewritten, and before the summary below is
        // taken, so that the cached summary carries the single reference. The test for one
        // landmark matters because the container's fields can describe one slice only.
        c->ref_seq_id = hdr->ref_seq_id = x;
        c->ref_seq_start = hdr->ref_seq_start = start;
        // Inclusive again, so 100 to 349 gives 250, computed in 64 bits and capped to fit an int.
        c->ref_seq_span = hdr->ref_seq_span =
            static_cast<int>(std::min<int64_t>(static_cast<int64_t>(end) - start + 1, INT32_MAX));
        cram_container_cache_put(fd, cram_container_summary_of(c));
    }
    cram_sizing_account(fd, s);
    // The counters move for a slice that decoded completely; the failing paths return earlier.
    ++fd->stat_slices;
    fd->stat_reads += n;
    return 0;
}
