#ifndef VARIANT_READDATA_CRAM_CRAM_DECODE_H
#define VARIANT_READDATA_CRAM_CRAM_DECODE_H

// The compression header and slice header of a container in memory, and the
// record model that slices decode into and containers encode from.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/cram/cram_io.h"

struct cram_codec;

// Data series: the index of each series' codec (and, when encoding, of its
// statistics and external block). 40 to 43 are the encoder's length series.
enum cram_DS_ID {
    DS_RN = 11, DS_QS, DS_IN, DS_SC, DS_BF, DS_CF, DS_AP, DS_RG, DS_MQ, DS_NS,
    DS_MF, DS_TS, DS_NP, DS_NF, DS_RL, DS_FN, DS_FC, DS_FP, DS_DL, DS_BA,
    DS_BS, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC, DS_BB, DS_QQ, DS_TN,
    DS_RN_len = 40, DS_SC_len, DS_BB_len, DS_QQ_len,
    DS_TC = 44, DS_TM, DS_TV,
    DS_END
};
static_assert(DS_QQ == 38 && DS_TN == 39);

// One entry of an encoding map. key: first letter * 256 + second for a
// series; first * 65536 + second * 256 + type for a tag (signed letters).
struct cram_encoding_entry {
    int key = 0;
    int encoding = 0;
    int offset = 0;  // of the parameters, from the start of the header's data
    int size = 0;
    cram_codec* codec = nullptr;  // tags only; series codecs live in codecs[]
    cram_encoding_entry* next = nullptr;
};

constexpr int CRAM_MAP_CHAINS = 32;

struct cram_compression_header {
    // Major version 1 keeps these container fields here.
    int ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0, num_records = 0, num_landmarks = 0;
    int* landmark = nullptr;  // malloc'd
    int mapped_quals_included = 0;    // MI (1.x)
    int unmapped_quals_included = 0;  // UI (1.x)
    int unmapped_placed = 0;          // PI (1.x)
    int quals_included = 0;
    int read_names_included = 0;      // RN
    int ap_delta = 1;                 // AP
    // Read base for reference base A, C, G, T, N (row) and code 0-3.
    char substitution_matrix[5][4] = {
        {'C', 'G', 'T', 'N'}, {'A', 'G', 'T', 'N'}, {'A', 'C', 'T', 'N'}, {'A', 'C', 'G', 'N'}, {'A', 'C', 'G', 'T'}};
    cram_block* tag_dictionary = nullptr;  // zero-terminated lists of 3-letter entries
    int n_tag_lists = 0;
    std::vector<char*> tag_lists;  // into tag_dictionary
    std::unordered_map<std::string, int> tag_list_index;  // encoder only
    // Two-letter key -> the value byte, or where the SM and TD bytes start.
    std::map<int, int> preservation_map;
    cram_encoding_entry* series_encoding_map[CRAM_MAP_CHAINS] = {};
    cram_encoding_entry* tag_encoding_map[CRAM_MAP_CHAINS] = {};
    cram_codec* codecs[DS_END] = {};
    uint32_t series_to_decode = 0xFFFFFFFFu;
};

// The chain of an encoding-map key's first two letters.
int cram_map_chain(int first, int second);
// The entry added last for a series key (tag: a tag key), or null.
cram_encoding_entry* cram_map_find(cram_encoding_entry* const* map, int key, bool tag);

// One read of a slice. 1-based positions.
struct cram_record {
    int32_t ref_id;        // -1 unplaced
    int32_t flags;         // BAM flags
    int32_t record_flags;  // 0x1 whole-read qualities, 0x2 detached, 0x4 mate follows, 0x8 no bases
    int32_t len;
    int32_t align_start;
    int32_t read_group;    // -1 none
    int32_t name_offset;
    int32_t name_len;      // 0: no stored name
    int32_t mate_index;    // -1 none; while encoding, records to the mate
    int32_t mate_ref_id;
    int32_t mate_pos;      // 0 none
    int32_t template_len;
    int32_t tag_count;
    int32_t aux_offset;
    int32_t aux_size;
    int32_t tn_index;      // encoder only
    int32_t tag_list;      // encoder only
    int32_t seq_offset;
    int32_t qual_offset;
    int32_t cigar_index;
    int32_t cigar_count;
    int32_t align_end;     // inclusive
    int32_t mapq;
    int32_t feature_index;  // encoder only
    int32_t feature_count;  // encoder only
    int32_t mate_flags;    // 0x1 mate reverse, 0x2 mate unmapped
};
static_assert(sizeof(cram_record) == 26 * 4);

// One read feature as the encoder collects it; the operands by code.
struct cram_feature {
    int32_t pos;   // 1-based in the read
    int32_t code;  // 'B', 'X', 'I', 'i', 'S', 'D', 'N', 'H', 'P', 'Q', 'b'
    union {
        struct { int32_t base, qual; } B;
        struct { int32_t code; } X;
        struct { int32_t len, seq_idx; } I;  // also 'S'
        struct { int32_t base; } i;
        struct { int32_t len; } D;           // also 'N', 'H', 'P'
        struct { int32_t qual; } Q;
        struct { int32_t seq_idx, len; } b;
    };
};
static_assert(sizeof(cram_feature) == 16);

// Null on failure, with the error bits of fd set.
cram_compression_header* cram_decode_compression_header(cram_file* fd, cram_block* b);
// Reads the ITF8 size and the dictionary at [cp, end): bytes consumed, or -1.
int cram_decode_tag_dictionary(const char* cp, const char* end, cram_compression_header* h);
cram_slice_header* cram_decode_slice_header(cram_file* fd, cram_block* b);
void cram_free_compression_header(cram_compression_header* h);

// Decodes every record of a slice of c (its compression header decoded):
// bases, CIGAR, MD/NM and mates. 0, or -1 with the error bits set; a record
// that fails fails the slice.
int cram_decode_slice(cram_file* fd, cram_container* c, cram_slice* s, sam_hdr* sh);
// The MD and NM tags a record stores (bits of cram_decode_seq's stored).
enum { CRAM_STORED_MD = 1, CRAM_STORED_NM = 2 };
// Rebuilds one mapped record's bases, qualities, CIGAR and the MD/NM it
// does not store from its features and the reference: 0, or -1.
int cram_decode_seq(cram_file* fd, cram_container* c, cram_slice* s, cram_block* core,
                    cram_record* cr, sam_hdr* sh, int cf, unsigned stored, char* seq, char* qual);
// The sign of a template length the decoder gives a segment at start
// (flags: its BAM flags) whose mate starts at mateStart: positive for the
// leftmost one; on one start, for read 1 (each segment on its own).
inline bool cram_tlen_positive(int32_t start, int32_t flags, int32_t mateStart)
{
    return start != mateStart ? start < mateStart : (flags & 0x40) != 0;
}
// Writes v in decimal at buf: the end of the digits.
char* cram_put_decimal(char* buf, uint32_t v);

#endif
