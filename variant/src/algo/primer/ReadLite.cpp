/*
 * Gives primer code one read interface with two sources behind it: a Read object, or a packed BAM
 * record that was never turned into one. The Read version forwards to the object's fields and asks
 * a BAMRead for contig names. The packed version reads the record's core fields, looks contig
 * numbers up in a list, fixes the end position when it is built and unpacks bases on demand. Both
 * hold plain pointers, so what they are built over must outlive them.
 */
#include "algo/primer/ReadLite.h"

#include "readdata/Read.h"
#include "readdata/bam_record.h"

ReadLite::~ReadLite() {}

// ---------------------------------------------------------------- ReadLiteOnRead

const char* ReadLiteOnRead::name() const
{
    return read_->name;
}

const char* ReadLiteOnRead::contigName() const
{
    // Contig names exist only on BAMRead. Another kind of Read gives null here, and
    // TrimPrimer::matchSpan then finds no amplicon for it.
    const auto* b = dynamic_cast<const BAMRead*>(read_);
    return b ? b->contigName() : nullptr;
}

const char* ReadLiteOnRead::mateContigName() const
{
    const auto* b = dynamic_cast<const BAMRead*>(read_);
    return b ? b->mateContigName() : nullptr;
}

int32_t ReadLiteOnRead::length() const
{
    return read_->len;
}

uint16_t ReadLiteOnRead::flag() const
{
    return read_->flag;
}

const char* ReadLiteOnRead::bases() const
{
    return read_->bases();
}

int64_t ReadLiteOnRead::pos() const
{
    return read_->pos;
}

int64_t ReadLiteOnRead::end() const
{
    return read_->end;
}

int64_t ReadLiteOnRead::matePos() const
{
    return read_->mpos;
}

int32_t ReadLiteOnRead::insertSize() const
{
    return read_->isize;
}

void ReadLiteOnRead::softClipLengths(int32_t& lead, int32_t& trail) const
{
    read_->softClipLengths(lead, trail);
}

// ---------------------------------------------------------------- ReadLiteOnBam

ReadLiteOnBam::ReadLiteOnBam(const std::vector<std::string>* contigs, const bam1_t* record,
                             std::vector<char>* buffer)
    : contigs_(contigs), record_(record), buffer_(buffer)
{
    // A nonzero end already stored in the record is used as it is; zero means it has to be worked
    // out. Without a CIGAR the read covers one base, so pos 100 gives end 101.
    if (record->end)
        end_ = record->end;
    else if (record->core.n_cigar == 0)
        end_ = static_cast<int64_t>(record->core.pos) + 1;
    else
        end_ = bam1_ref_end(record, bam1_cigar(record));
}

const char* ReadLiteOnBam::contig(int32_t tid) const
{
    // An unplaced read or mate has number -1 and ends up here, as does a number past the list. The
    // returned pointer belongs to the list's string.
    if (!contigs_ || tid < 0 || static_cast<size_t>(tid) >= contigs_->size())
        return nullptr;
    return (*contigs_)[static_cast<size_t>(tid)].c_str();
}

const char* ReadLiteOnBam::name() const
{
    return bam1_qname(record_);
}

const char* ReadLiteOnBam::contigName() const
{
    return contig(record_->core.tid);
}

const char* ReadLiteOnBam::mateContigName() const
{
    return contig(record_->core.mtid);
}

int32_t ReadLiteOnBam::length() const
{
    return record_->core.l_qseq;
}

uint16_t ReadLiteOnBam::flag() const
{
    return record_->core.flag;
}

const char* ReadLiteOnBam::bases() const
{
    // decoded_ belongs to this view but the buffer is the caller's. If a second view decodes into
    // the same buffer, this one still thinks its letters are there, so use one view per buffer at
    // a time.
    if (!decoded_) {
        const int n = record_->core.l_qseq > 0 ? record_->core.l_qseq : 0;
        buffer_->resize(static_cast<size_t>(n) + 1);
        bam1_unpack_seq(n, bam1_seq(record_), buffer_->data(), 0);
        (*buffer_)[static_cast<size_t>(n)] = '\0';
        decoded_ = true;
    }
    return buffer_->data();
}

int64_t ReadLiteOnBam::pos() const
{
    return record_->core.pos;
}

int64_t ReadLiteOnBam::end() const
{
    return end_;
}

int64_t ReadLiteOnBam::matePos() const
{
    return record_->core.mpos;
}

int32_t ReadLiteOnBam::insertSize() const
{
    return record_->core.isize;
}

void ReadLiteOnBam::softClipLengths(int32_t& lead, int32_t& trail) const
{
    // Each loop walks inwards from one end, adds up soft clips, steps over hard clips and stops at
    // the first other operation. 5H10S80M7S gives lead 10 and trail 7. A CIGAR of 20S alone is
    // counted from both ends, giving 20 and 20, and no CIGAR gives 0 and 0.
    lead = trail = 0;
    const uint32_t* cigar = bam1_cigar(record_);
    const int n = record_->core.n_cigar;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        if (bam_cigar_op(w) == BAM_CSOFT_CLIP)
            lead += static_cast<int32_t>(bam_cigar_oplen(w));
        else if (bam_cigar_op(w) != BAM_CHARD_CLIP)
            break;
    }
    for (int k = n - 1; k >= 0; --k) {
        const uint32_t w = bam1_cigar_word(cigar, k);
        if (bam_cigar_op(w) == BAM_CSOFT_CLIP)
            trail += static_cast<int32_t>(bam_cigar_oplen(w));
        else if (bam_cigar_op(w) != BAM_CHARD_CLIP)
            break;
    }
}
