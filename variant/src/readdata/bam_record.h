#ifndef VARIANT_READDATA_BAMRECORD_H
#define VARIANT_READDATA_BAMRECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The packed alignment record and header of the BAM format, and the plain
// helpers every reader, writer and read transform uses on them. Records and
// headers are C structures whose buffers live on the C heap (malloc/free), so
// that they can be filled straight from a file and handed between layers.

constexpr int BAM_CORE_SIZE = 32;

// BAM flag bits.
constexpr uint16_t BAM_FPAIRED = 0x1;
constexpr uint16_t BAM_FPROPER_PAIR = 0x2;
constexpr uint16_t BAM_FUNMAP = 0x4;
constexpr uint16_t BAM_FMUNMAP = 0x8;
constexpr uint16_t BAM_FREVERSE = 0x10;
constexpr uint16_t BAM_FMREVERSE = 0x20;
constexpr uint16_t BAM_FREAD1 = 0x40;
constexpr uint16_t BAM_FREAD2 = 0x80;
constexpr uint16_t BAM_FSECONDARY = 0x100;
constexpr uint16_t BAM_FQCFAIL = 0x200;
constexpr uint16_t BAM_FDUP = 0x400;
constexpr uint16_t BAM_FSUPPLEMENTARY = 0x800;

// CIGAR operation codes; a CIGAR word is length << BAM_CIGAR_SHIFT | code.
enum : uint32_t {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};
constexpr uint32_t BAM_CIGAR_SHIFT = 4;
constexpr uint32_t BAM_CIGAR_MASK = 0xf;
// Two bits per op code: bit 0 consumes the query, bit 1 the reference.
constexpr uint32_t BAM_CIGAR_TYPE = 0x3C1A7;
inline constexpr char BAM_CIGAR_STR[] = "MIDNSHP=XB";
inline constexpr char BAM_BASE_STR[] = "=ACMGRSVTWYHKDBN";

inline uint32_t bam_cigar_op(uint32_t c) { return c & BAM_CIGAR_MASK; }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> BAM_CIGAR_SHIFT; }
inline uint32_t bam_cigar_gen(uint32_t len, uint32_t op) { return len << BAM_CIGAR_SHIFT | op; }
inline uint32_t bam_cigar_type(uint32_t op) { return BAM_CIGAR_TYPE >> (op << 1) & 3; }
inline char bam_cigar_opchr(uint32_t op) { return op < 10 ? BAM_CIGAR_STR[op] : '?'; }

// The fixed part of a record. Field order and widths are the 32 bytes that
// follow block_size in a BAM file (little-endian host), so a reader can copy
// them in one go: l_qname, mapq, bin is the file's bin<<16|mapq<<8|l_qname
// word and n_cigar, flag its flag<<16|n_cigar word.
struct bam1_core_t {
    int32_t tid;      // contig index, -1 for none
    int32_t pos;      // 0-based leftmost position, -1 for none
    uint8_t l_qname;  // query name length including its NUL
    uint8_t mapq;     // 255: not available
    uint16_t bin;     // BAI bin of [pos, end)
    uint16_t n_cigar;
    uint16_t flag;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
};
static_assert(sizeof(bam1_core_t) == BAM_CORE_SIZE);
static_assert(offsetof(bam1_core_t, l_qname) == 8 && offsetof(bam1_core_t, bin) == 10);
static_assert(offsetof(bam1_core_t, n_cigar) == 12 && offsetof(bam1_core_t, flag) == 14);

// One alignment record: the core plus the variable block exactly as the file
// stores it (name, CIGAR, 4-bit bases, qualities, aux fields).
// Invariant: data_len = l_qname + 4*n_cigar + (l_qseq+1)/2 + l_qseq + l_aux
// <= m_data; growers round m_data up to a power of two.
struct bam1_t {
    bam1_core_t core;
    int32_t l_aux;     // bytes of aux fields at the end of data
    int32_t data_len;  // bytes of data in use
    int32_t m_data;    // bytes allocated
    int32_t end;       // cached exclusive alignment end; 0: not computed
    uint8_t* data;     // owned, C heap, unless borrowed
    // data belongs to someone else (a read slab): it is never freed or
    // reallocated here, and growing the record first copies it to the heap.
    bool borrowed;
};

// The packed BAM header. Owns its names, arrays and text (freed by
// bam_hdr_destroy); the structure itself is calloc'ed and freed by its owner.
struct bam_hdr_t {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;  // l_text bytes plus a NUL
};

// Views into the block.
inline char* bam1_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
// May be unaligned: read words with bam1_cigar_word or memcpy.
inline uint32_t* bam1_cigar(const bam1_t* b)
{
    return reinterpret_cast<uint32_t*>(b->data + b->core.l_qname);
}
inline uint32_t bam1_cigar_word(const uint32_t* cigar, int k)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(cigar) + 4 * static_cast<size_t>(k), 4);
    return w;
}
inline uint8_t* bam1_seq(const bam1_t* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam1_qual(const bam1_t* b) { return bam1_seq(b) + (b->core.l_qseq + 1) / 2; }
inline uint8_t* bam1_aux(const bam1_t* b) { return bam1_qual(b) + b->core.l_qseq; }
inline int bam1_seqi(const uint8_t* seq, int i) { return seq[i >> 1] >> ((~i & 1) << 2) & 0xf; }

// A zeroed heap record without block, and its release (block and record).
bam1_t* bam1_init();
void bam1_destroy(bam1_t* b);
// Drops b's buffer (freed unless borrowed): b then has none.
void bam1_free_data(bam1_t* b);
// Gives b a buffer of cap bytes that keeps its first data_len bytes (as
// realloc does; a borrowed buffer is copied to the heap and left alone).
// False, b unchanged, when memory runs out.
[[nodiscard]] bool bam1_resize_data(bam1_t* b, size_t cap);

// Bits of the compare mask: the low 16 are flag bits left out of the order,
// the others leave out a field or compare more loosely.
constexpr uint32_t BAM_CMP_FLAG_BITS = 0xffff;
constexpr uint32_t BAM_CMP_NO_ISIZE = 0x10000000;
constexpr uint32_t BAM_CMP_NO_BIN = 0x20000000;
constexpr uint32_t BAM_CMP_FOLD_MATCHES = 0x40000000; // M, = and X runs compare as M

// Order on the core fields (tid unsigned unless ignoreTid, pos, strand, name,
// flag without the mask's flag bits, mapq, mtid, mpos, isize unless
// BAM_CMP_NO_ISIZE, bin unless BAM_CMP_NO_BIN). The sign gives the order.
int bam1_compare(const bam1_t* a, const bam1_t* b, int ignoreTid = 0, uint32_t mask = 0);
// bam1_compare, then by level: 1 the CIGAR, bases and qualities (folded
// under BAM_CMP_FOLD_MATCHES); 2 and up the aux fields (the
// listed tags at levels 2-3, all fields in tag order at level 4, the raw aux
// block otherwise). Throws RuntimeError on a listed BI/BD field too short for
// the bases.
int bam1_compare_fields(const bam1_t* a, const bam1_t* b, int level,
                        const std::vector<std::string>* tags = nullptr, int* coreResult = nullptr,
                        int ignoreTid = 0, uint32_t mask = 0);
// Writes the CIGAR with every run of M, = and X ops as one M op into out (room
// for n_cigar words); returns the op count.
int bam1_fold_cigar(const bam1_t* b, uint32_t* out);

// Aux fields. A "type pointer" points at the type letter of a field, whose tag
// is the two bytes before. Walks stop at the record end: a field that does not
// fit before data_len is not found.
uint8_t* bam1_aux_find(const bam1_t* b, const char tag[2]);
void bam1_aux_list(const bam1_t* b, std::vector<const uint8_t*>& fields);  // pointers at tags
bool bam1_aux_tag_less(const uint8_t* a, const uint8_t* b);
int bam1_aux_compare(const uint8_t* fa, const uint8_t* fb);
int32_t bam1_aux2i(const uint8_t* s);
float bam1_aux2f(const uint8_t* s);
double bam1_aux2d(const uint8_t* s);
char bam1_aux2A(const uint8_t* s);
const char* bam1_aux2Z(const uint8_t* s);
// Editing; 0, or -1 when the block cannot be grown (record unchanged).
// Deleting only shrinks the block: it cannot fail and always returns 0.
[[nodiscard]] int bam1_aux_append(bam1_t* b, const char tag[2], char type, int len,
                                  const void* value);
[[nodiscard]] int bam1_aux_update(bam1_t* b, const char tag[2], char type, int len,
                                  const void* value);
int bam1_aux_del(bam1_t* b, uint8_t* s);
// Removes the first field with this tag, when there is one.
void bam1_aux_remove(bam1_t* b, const char tag[2]);
void bam1_strip_pg(bam1_t* b);
// Copy of an aux block with every BI/BD text cut by front and back characters.
// Without BI/BD returns aux itself; otherwise a new malloc'ed block (the
// caller frees it) with its length in *outSize, or null when out of memory.
uint8_t* bam1_aux_trim_bibd(uint8_t* aux, int size, int* outSize, int front, int back);
// SAM-like text of the field at p (its tag).
int bam1_aux_format(char* buf, size_t size, const uint8_t* p);
int bam1_aux_sprint(char* buf, const uint8_t* p);

// CIGAR arithmetic.
int32_t bam1_ref_end(const bam1_t* b, const uint32_t* cigar);
int32_t bam1_cigar_qlen(const bam1_t* b, const uint32_t* cigar);
int32_t bam1_cigar_rlen(const bam1_t* b, const uint32_t* cigar);
// Bits of bam1_check_cigar.
constexpr int BAM_CHECK_QLEN = 1;      // query length mismatch or unknown op
constexpr int BAM_CHECK_MALFORMED = 2; // ops in an order or length no aligner writes
constexpr int BAM_CHECK_REF_SKIP = 4;  // an N op
constexpr int BAM_CHECK_NO_REFLEN = 8; // no reference length
int bam1_check_cigar(const bam1_t* b, const uint32_t* cigar);
// The same for n operations that need not be the record's own.
int bam1_check_cigar_n(const bam1_t* b, const uint32_t* cigar, int32_t n);
// A read of more CIGAR operations than the record's 16-bit count holds is
// stored, as the BAM format has it, with the CIGAR "<l_qseq>S<span>N" and
// its real operations in a CG:B,I tag. Those operations (maybe unaligned),
// *n their count; null when the record has no such CIGAR and tag, or when
// the tag does not fit the sequence length and the span.
const uint32_t* bam1_cg_cigar(const bam1_t* b, int32_t* n);
// The writing side: the stand-in pair of a read of len bases over span
// reference bases, and the CG:B,I tag of n operations (bam1_cg_tag_bytes
// of them) written at p, returning its end.
void bam1_cg_stand_in(uint32_t len, uint32_t span, uint32_t out[2]);
inline int64_t bam1_cg_tag_bytes(int64_t n) { return 8 + 4 * n; }
uint8_t* bam1_put_cg_tag(uint8_t* p, const uint32_t* ops, uint32_t n);
// The alignment end as the end cache holds it: pos + 1 without CIGAR.
int32_t bam1_calc_end(const bam1_t* b);

// Read marks, bits 16-22 of the extended flag word.
constexpr uint8_t BAM_MARK_BADMATE = 0x01;
constexpr uint8_t BAM_MARK_MALFORMED = 0x02;
constexpr uint8_t BAM_MARK_NOMAPQ = 0x04;
constexpr uint8_t BAM_MARK_ZEROMAPQ = 0x08;
constexpr uint8_t BAM_MARK_BADCIGAR = 0x10;
constexpr uint8_t BAM_MARK_NCIGAR = 0x20;
constexpr uint8_t BAM_MARK_ZEROREFLEN = 0x40;
uint8_t bam1_read_marks(const bam1_t* b);

// Mates.
int32_t bam1_calc_isize(int32_t tid, uint32_t flag, int32_t pos, int32_t end, int32_t mtid,
                        uint32_t mflag, int32_t mpos, int32_t mend);
int32_t bam1_calc_tlen(const bam1_t* a, const bam1_t* b);
void bam1_sync_mate_flags(uint16_t* fa, uint16_t* fb);

// Bases: letters "=ACMGRSVTWYHKDBN" <-> 4-bit codes, first base in the high
// nibble; reverse walks back and complements.
void bam1_unpack_seq(int l_qseq, const uint8_t* packed, char* out, int reverse);
// The IUPAC complement of a base letter, upper case, for either case of
// input: '=' stays, A<->T, C<->G, M<->K, R<->Y, V<->B, H<->D, S, W and N
// stay; any other character gives 'N'.
char bam_complement_base(char c);
void bam1_pack_seq(int l_qseq, uint8_t* out, const char* letters, int reverse);

// Fills the whole record (end cache untouched). qual null: no qualities.
// 0, or -1 when the block cannot be grown or a length is out of range (names
// longer than 254 characters included).
[[nodiscard]] int bam1_set(bam1_t* b, const char* name, int l_name, uint16_t flag, int32_t tid, int32_t pos,
             int32_t end, uint8_t mapq, int n_cigar, const uint32_t* cigar, int32_t mtid,
             int32_t mpos, int32_t isize, int l_qseq, const char* seq, const uint8_t* qual,
             int l_aux, const uint8_t* aux);
// A new heap record holding a copy (m_data = data_len, end 0); null when out
// of memory.
[[nodiscard]] bam1_t* bam1_dup(const bam1_t* b);
// Copies src into dst and returns dst; null (dst unchanged) when out of memory.
[[nodiscard]] bam1_t* bam1_copy(bam1_t* dst, const bam1_t* src);
// Replaces B ops by an equivalent CIGAR without them, merging the overlapped
// bases; -1 (and the unmapped bit set) when that is impossible.
[[nodiscard]] int bam1_remove_back_ops(bam1_t* b);
// Byte-swaps the CIGAR words and numeric aux values of a block (big-endian
// hosts). isHost: the block is in host order now, else in file order.
void bam1_swap_data(const bam1_t* b, int data_len, uint8_t* data, int isHost = 0);

// Flags as letters "pPuUrR12sqdS----bMn0CNz" (bit 0 first); buf holds 24.
void bam1_flag2str(uint32_t flag, char* buf);
void bam1_flag_legend(int extended);

// Text dumps.
const char* bam1_tid_name(const char* const* names, int count, int tid);
void bam1_text_legend(char* buf, int long_);
int bam1_text(const bam1_t* b, char* buf, size_t size, int level, const char* const* names,
              int count);

bam_hdr_t* bam_hdr_dup(const bam_hdr_t* h);
void bam_hdr_destroy(bam_hdr_t* h);
int bam_hdr_compare(const bam_hdr_t* a, const bam_hdr_t* b);

// Standard BAI bin of [beg, end).
uint16_t bam_reg2bin(int64_t beg, int64_t end);

#endif
