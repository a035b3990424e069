/*
 * Delivers sorted lines one at a time from several VcfHandle runs, merged on the caller's thread
 * or on a producer thread. The merge keeps a heap of run cursors with the earliest line on top;
 * next() copies that line out, advances its cursor and puts it back while lines remain. The
 * threaded form circulates three buffers: free_ carries empty ones to the producer, filled_ brings
 * them back with lines, and a null pointer marks the end of either queue.
 */
#include "readdata/VcfRecordStream.h"

#include <utility>

// ------------------------------------------------------------ base, cursor

VcfRecordStream::~VcfRecordStream() = default;

VcfRecordStream::FetchState::~FetchState()
{
    reset();
}

void VcfRecordStream::FetchState::reset()
{
    if (holder) {
        vcfLineFree(*holder);
        delete holder;
        holder = nullptr;
    }
    stream = nullptr;
}

bool VcfRecordStream::FetchState::fetch()
{
    return stream && stream->next(holder) > 0;
}

bool VcfRecordStream::FetchState::advance()
{
    if (fetch())
        return true;
    reset();
    return false;
}

bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a,
                                    const VcfRecordStream::iterator& b)
{
    bool la = a->stream && a->holder, lb = b->stream && b->holder;
    // Two cursors without a line count as equal, which keeps this a strict weak ordering.
    if (!la || !lb)
        return !la && lb;
    return vcfLineLess(*b->holder, *a->holder);
}

// ------------------------------------------------------------- aggregate

AggregateVcfRecordStream::AggregateVcfRecordStream(const std::vector<VcfHandle*>& handles)
    : handles_(handles)
{
    try {
        for (VcfHandle* h : handles_) {
            auto state = std::make_shared<VcfHandle::FetchState>(h);
            if (state->fetchBatch())
                queue_.push(state);
            else
                state->release();
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so cursors and handles are
        // released here.
        while (!queue_.empty())
            queue_.pop();
        for (VcfHandle* h : handles_)
            delete h;
        throw;
    }
}

AggregateVcfRecordStream::~AggregateVcfRecordStream()
{
    while (!queue_.empty())
        queue_.pop();
    for (VcfHandle* h : handles_)
        delete h;
}

int AggregateVcfRecordStream::next(VcfLine*& holder)
{
    if (queue_.empty())
        return 0;
    if (!holder)
        holder = new VcfLine;
    VcfHandle::iterator top = queue_.top();
    vcfLineCopy(*holder, *top->current);
    // The cursor leaves the heap before it advances, since changing its line inside would break
    // the heap order.
    queue_.pop();
    if (top->next())
        queue_.push(top);
    return 1;
}

// ------------------------------------------------------ producer/consumer

AsyncAggregateVcfRecordStream::RecordBuffer::RecordBuffer() = default;

AsyncAggregateVcfRecordStream::RecordBuffer::~RecordBuffer()
{
    for (VcfLine& l : slots)
        vcfLineFree(l);
}

AsyncAggregateVcfRecordStream::AsyncAggregateVcfRecordStream(const std::vector<VcfHandle*>& handles)
{
    inner_ = new AggregateVcfRecordStream(handles);
    try {
        for (int i = 0; i < 3; i++)
            free_.push(new RecordBuffer);
        pool_.addThread([this] { run(); });
    } catch (...) {
        free_.push(nullptr);
        while (RecordBuffer* b = free_.pop())
            delete b;
        delete inner_;
        throw;
    }
}

void AsyncAggregateVcfRecordStream::run()
{
    try {
        for (;;) {
            RecordBuffer* b = free_.pop();
            if (!b)
                break;
            b->count = 0;
            b->readIndex = 0;
            b->bytesUsed = 0;
            bool exhausted = false;
            // The limit is tested before a line is added, so a buffer may pass it by one line.
            while (b->bytesUsed < RecordBuffer::kByteLimit && b->count < RecordBuffer::kCapacity) {
                VcfLine* slot = &b->slots[b->count];
                if (!inner_->next(slot)) {
                    exhausted = true;
                    break;
                }
                b->count++;
                b->bytesUsed += slot->len + 24;
            }
            // The last buffer goes over even if it is empty; next() passes over empty ones.
            filled_.push(b);
            if (exhausted)
                break;
        }
    } catch (...) {
        // Handed to the consumer, which rethrows it after the lines before.
        error_ = std::current_exception();
    }
    // Sent after success and failure alike, and after error_ is set, so the consumer finds the
    // error once it pops the null.
    filled_.push(nullptr);
}

int AsyncAggregateVcfRecordStream::next(VcfLine*& holder)
{
    while (!current_ || current_->readIndex >= current_->count) {
        if (current_ && !free_.push(current_))
            delete current_;
        current_ = filled_.pop();
        if (!current_) {
            if (error_)
                std::rethrow_exception(error_);
            return 0;
        }
    }
    if (!holder)
        holder = new VcfLine;
    // The swap hands over the text without copying it and leaves the caller's old line in the slot
    // for the producer to refill.
    std::swap(*holder, current_->slots[current_->readIndex++]);
    return 1;
}

AsyncAggregateVcfRecordStream::~AsyncAggregateVcfRecordStream()
{
    // The producer has to end before the buffers and inner_ that it uses are deleted.
    free_.push(nullptr);
    pool_.shutdown();
    while (RecordBuffer* b = free_.pop())
        delete b;
    while (RecordBuffer* b = filled_.pop())
        delete b;
    delete current_;
    if (ownsInner_)
        delete inner_;
}
