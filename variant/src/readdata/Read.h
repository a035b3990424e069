#ifndef VARIANT_READDATA_READ_H
#define VARIANT_READDATA_READ_H

#include <cstdint>
#include <string>

#include "readdata/bam_record.h"

struct ReadGroup;

// A CIGAR word as it sits in a record: right after the read name, so it may
// be unaligned. Indexing a pointer to this type is safe at any address.
typedef uint32_t cigar_word_t __attribute__((aligned(1)));

// Kinds of CIGAR blocks; a mask of them selects what a block walk reports.
// H has kind 0 and is never reported.
enum : uint32_t {
    BLOCK_ALIGNED = 1,        // M, =, X
    BLOCK_INSERTION = 2,      // I
    BLOCK_DELETION = 4,       // D
    BLOCK_SOFTCLIP = 16,      // S
    BLOCK_OTHER = 0x80000000, // N, P, B
};

// State of one CIGAR block walk over a reference window.
struct BlockIter {
    uint32_t rbeg, rend; // reference span of the block; rend is the reference cursor
    uint32_t wbeg, wend; // the window clipped to the read
    uint32_t qbeg, qend; // read span of the block; qend is the read cursor
    uint32_t op;         // letter of the block's operation
    uint32_t index;      // next CIGAR index
    uint32_t kinds;      // wanted kinds
    uint32_t kind, prevKind, nextKind;
};

// The in-memory aligned read every algo works on. A Read owns nothing: its
// pointers point into storage of the subclass, or of a record given to init.
class Read {
public:
    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read();

    virtual const char* bases();
    // bases()[i], without producing the whole string where the read can.
    virtual char baseAt(uint32_t i) { return bases()[i]; }
    virtual const uint8_t* quals();
    // Base insertion / deletion qualities (BI / BD texts), null when absent.
    virtual const char* insQuals();
    virtual const char* delQuals();
    // Packs the read into out, reusing out's buffer when it is big enough.
    virtual void toBam(bam1_t* out);
    // Points the read at rec (which must outlive the read's use of it);
    // input and xflag are left alone, bases reset.
    virtual void init(bam1_t* rec);
    // cigar and n_cigar from the record: its own operations, or those of
    // its CG tag when it has the stand-in CIGAR of a longer one.
    void pointCigar(const bam1_t* rec);
    // Points the read at other operations.
    void setCigar(cigar_word_t* ops, int32_t n)
    {
        cigar = ops;
        n_cigar = n;
        walkHint_ = 0;
    }
    // The read group the read carries, null without one.
    virtual const ReadGroup* readGroup() const { return nullptr; }

    // The flag word read-flag masks test: BAM flag, read marks in bits 16-22.
    uint32_t flagWord() const { return flag | static_cast<uint32_t>(xflag) << 16; }

    // A point of the CIGAR: an operation, and the reference position and
    // read offset it starts at.
    struct CigarPoint {
        uint32_t index, ref, query;
    };
    // The operation a walk to the reference position beg starts from: every
    // one before it ends before beg, and it is not the last. Walks of a long
    // read go forward window by window or site by site: the read keeps
    // where the last one got to and the next one starts from there.
    CigarPoint seekCigar(uint32_t beg) const;

    // CIGAR block walk over the reference window [beg, end).
    static void initBlockIter(const Read* r, BlockIter* it, uint32_t beg, uint32_t end,
                              uint32_t kinds);
    static bool nextBlock(const Read* r, BlockIter* it);

    // Read offsets [qbeg, qend) aligned to the reference window [beg, end);
    // false when the read does not overlap it. Inserted and clipped bases go
    // with the aligned base before them.
    bool getAlignment(uint32_t beg, uint32_t end, int32_t& qbeg, int32_t& qend) const;
    uint32_t unclippedStart() const;
    void softClipLengths(int32_t& lead, int32_t& trail) const;
    void hardClipLengths(int32_t& lead, int32_t& trail) const;
    void countHighQualSoftClips(int32_t& lead, int32_t& trail, int minQual);
    std::string cigarString() const;

    int32_t input = 0;          // index of the input file
    const char* name = nullptr; // NUL-terminated
    char* bases_ = nullptr;     // len letters, null until produced (bases())
    uint8_t* quals_ = nullptr;  // len phred values
    int32_t len = 0;
    uint8_t mapq = 0;
    uint8_t xflag = 0;          // read marks (BAM_MARK_*)
    uint16_t flag = 0;
    int32_t tid = -1;
    uint32_t pos = 0;
    uint32_t end = 0;           // exclusive
    int32_t mtid = -1;
    uint32_t mpos = 0;
    int32_t isize = 0;
    cigar_word_t* cigar = nullptr;
    int32_t n_cigar = 0;

private:
    // seekCigar's last point: operation (20 bits), reference position from
    // pos (22 bits), read offset (22 bits); 0 is the first operation. One
    // word, read and written atomically, so that walks of a read on two
    // threads never see half of one.
    alignas(8) mutable uint64_t walkHint_ = 0;
};

// CIGAR text of n operations.
std::string cigarToString(int n, const cigar_word_t* ops);

// A read backed by its own copy of a packed record. The copy's buffer holds
// the record's data, then `extra` spare bytes for tags the read filters
// append, then len bytes for the decoded bases.
class BAMRead : public Read {
public:
    // input: the record's input (its tid and mtid are that input's own
    // numbers); it is used to find the contig's length for the end check.
    BAMRead(const bam1_t* rec, const ReadGroup* rg, int extra, int input = 0);
    // The same in a buffer of room(rec, extra) bytes that stays its lender's
    // (a read slab): the read never frees it and copies out to grow.
    BAMRead(const bam1_t* rec, const ReadGroup* rg, int extra, int input, uint8_t* buffer);
    BAMRead(const BAMRead&) = delete;
    // Makes this read what the constructor would make of the arguments,
    // keeping its buffer when that is big enough (else growing it by doubling).
    void assign(const bam1_t* rec, const ReadGroup* rg, int extra, int input = 0);
    // The same, but takes rec's buffer instead of copying it when it has the
    // room, and hands rec this read's old one: rec's data is then gone.
    void take(bam1_t* rec, const ReadGroup* rg, int extra, int input = 0);
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    const char* bases() override;
    // Read from the packed sequence until bases() has run.
    char baseAt(uint32_t i) override;
    const ReadGroup* readGroup() const override { return rg; }
    const char* insQuals() override;
    const char* delQuals() override;
    // Keeps the record's own fields but takes tid, mtid and flag from the read
    // and drops a PG tag; the cached end of out is cleared.
    void toBam(bam1_t* out) override;

    // Names of tid / mtid in the merged header, or null. For reads whose
    // contig numbers are merged-header numbers (reads of the ReadCache).
    const char* contigName() const;
    const char* mateContigName() const;
    // After a transform edited the record in place (its aux fields, maybe
    // its buffer): points the read at the record again and forgets the
    // decoded bases and the BI / BD places. Numbers the read cache set
    // (tid, mtid) stay.
    void recordEdited();

    // Bytes of buffer a read of rec with extra spare bytes holds.
    static int32_t room(const bam1_t* rec, int extra);

    const ReadGroup* rg;
    bam1_t bam;
    int32_t bi_offset = 0; // 0 not looked up, -1 absent, else offset of the text
    int32_t bd_offset = 0;

private:
    void reserve(int32_t room);
    // Everything but the data bytes, which are in place.
    void setFrom(const bam1_t* rec, const ReadGroup* rg, int input);
    const char* auxQuals(const char tag[2], int32_t& offset, bool ins);
};

#endif
