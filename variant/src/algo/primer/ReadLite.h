#ifndef VARIANT_ALGO_PRIMER_READLITE_H
#define VARIANT_ALGO_PRIMER_READLITE_H

#include <cstdint>
#include <string>
#include <vector>

class Read;
struct bam1_t;

// What primer matching and trimming read of a read, over either a Read or a
// packed record. Positions are 0-based; end is exclusive (pos + 1 without a
// CIGAR).
class ReadLite {
public:
    ReadLite() = default;
    ReadLite(const ReadLite&) = delete;
    ReadLite& operator=(const ReadLite&) = delete;
    virtual ~ReadLite();

    virtual const char* name() const = 0;
    // Null when the read (mate) has no contig.
    virtual const char* contigName() const = 0;
    virtual const char* mateContigName() const = 0;
    virtual int32_t length() const = 0;
    virtual uint16_t flag() const = 0;
    // One letter per base.
    virtual const char* bases() const = 0;
    virtual int64_t pos() const = 0;
    virtual int64_t end() const = 0;
    virtual int64_t matePos() const = 0;
    virtual int32_t insertSize() const = 0;
    // Soft clips at the two ends of the CIGAR, hard clips passed over.
    virtual void softClipLengths(int32_t& lead, int32_t& trail) const = 0;
};

// Over a read of the read source: contig names are the merged header's.
class ReadLiteOnRead : public ReadLite {
public:
    explicit ReadLiteOnRead(Read* read) : read_(read) {}

    const char* name() const override;
    const char* contigName() const override;
    const char* mateContigName() const override;
    int32_t length() const override;
    uint16_t flag() const override;
    const char* bases() const override;
    int64_t pos() const override;
    int64_t end() const override;
    int64_t matePos() const override;
    int32_t insertSize() const override;
    void softClipLengths(int32_t& lead, int32_t& trail) const override;

private:
    Read* read_;
};

// Over a packed record whose contig numbers index contigs. The bases are
// decoded into buffer on first use; the end is taken when the view is made.
class ReadLiteOnBam : public ReadLite {
public:
    ReadLiteOnBam(const std::vector<std::string>* contigs, const bam1_t* record,
                  std::vector<char>* buffer);

    const char* name() const override;
    const char* contigName() const override;
    const char* mateContigName() const override;
    int32_t length() const override;
    uint16_t flag() const override;
    const char* bases() const override;
    int64_t pos() const override;
    int64_t end() const override;
    int64_t matePos() const override;
    int32_t insertSize() const override;
    void softClipLengths(int32_t& lead, int32_t& trail) const override;

private:
    const char* contig(int32_t tid) const;

    const std::vector<std::string>* contigs_;
    const bam1_t* record_;
    std::vector<char>* buffer_;
    mutable bool decoded_ = false;
    int64_t end_;
};

#endif
