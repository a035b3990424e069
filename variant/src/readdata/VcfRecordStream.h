#ifndef VARIANT_READDATA_VCFRECORDSTREAM_H
#define VARIANT_READDATA_VCFRECORDSTREAM_H

#include <cstdint>
#include <exception>
#include <queue>
#include <vector>

#include "base/BlockingQueue.h"
#include "base/coop.h"
#include "readdata/VcfHandle.h"

// A stream of VCF-shaped lines in (contig, POS, text) order.
class VcfRecordStream {
public:
    // A cursor over one stream: its current line, owned with its text.
    class FetchState {
    public:
        explicit FetchState(VcfRecordStream* stream) : stream(stream) {}
        virtual ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        // Frees the line and detaches the stream.
        virtual void reset();
        // Asks the stream for the next line; false when none came.
        virtual bool fetch();
        // Fetches, resetting when nothing came.
        virtual bool advance();

        VcfRecordStream* stream; // not owned
        VcfLine* holder = nullptr;
    };
    typedef FetchState* iterator;

    VcfRecordStream() = default;
    VcfRecordStream(const VcfRecordStream&) = delete;
    VcfRecordStream& operator=(const VcfRecordStream&) = delete;
    virtual ~VcfRecordStream();
    // Puts the next line into holder (allocated when null): 1, or 0 at the end.
    virtual int next(VcfLine*& holder) = 0;
};

// Heap order of cursors: true when a's line comes after b's; cursors
// without a line come last.
bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a,
                                    const VcfRecordStream::iterator& b);

// Merges sorted runs on the calling thread. Owns the handles.
class AggregateVcfRecordStream : public VcfRecordStream {
public:
    explicit AggregateVcfRecordStream(const std::vector<VcfHandle*>& handles);
    ~AggregateVcfRecordStream() override;
    int next(VcfLine*& holder) override;

private:
    struct Later {
        bool operator()(const VcfHandle::iterator& a, const VcfHandle::iterator& b) const
        {
            return vcfLineLess(*b->current, *a->current);
        }
    };
    std::vector<VcfHandle*> handles_;
    std::priority_queue<VcfHandle::iterator, std::vector<VcfHandle::iterator>, Later> queue_;
};

// Merges sorted runs on a producer thread of its own, handing the lines
// over in buffers through two queues. Owns the handles.
class AsyncAggregateVcfRecordStream : public VcfRecordStream {
public:
    struct RecordBuffer {
        static const int32_t kCapacity = 5120;
        static const int64_t kByteLimit = 20971520;
        RecordBuffer();
        ~RecordBuffer();
        RecordBuffer(const RecordBuffer&) = delete;
        RecordBuffer& operator=(const RecordBuffer&) = delete;

        int32_t count = 0;
        int32_t readIndex = 0;
        int64_t bytesUsed = 0;
        VcfLine slots[kCapacity];
    };

    explicit AsyncAggregateVcfRecordStream(const std::vector<VcfHandle*>& handles);
    // Closes the queues first, so that a stream left before its end
    // stops its producer instead of waiting for it.
    ~AsyncAggregateVcfRecordStream() override;
    // Rethrows what failed on the producer.
    int next(VcfLine*& holder) override;

private:
    void run();

    thread_coop pool_;
    BlockingQueue<RecordBuffer> filled_;
    BlockingQueue<RecordBuffer> free_;
    RecordBuffer* current_ = nullptr;
    AggregateVcfRecordStream* inner_ = nullptr;
    bool ownsInner_ = true;
    std::exception_ptr error_;
};

#endif
