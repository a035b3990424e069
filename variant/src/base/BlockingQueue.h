#ifndef VARIANT_BASE_BLOCKINGQUEUE_H
#define VARIANT_BASE_BLOCKINGQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

// A producer/consumer queue of pointers it does not own. Pushing null closes
// it: later pushes fail, and pops return what is left, then null.
template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(size_t capacity = 2147483647) : capacity_(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Waits while the queue is full. False once the queue is closed.
    bool push(T* p)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        if (!p) {
            closed_ = true;
            notEmpty_.notify_all();
            return true;
        }
        notFull_.wait(lock, [this] { return items_.size() < capacity_; });
        items_.push_back(p);
        notEmpty_.notify_one();
        return true;
    }

    // The oldest pointer, waiting for one while the queue is open; null once
    // the queue is closed and empty.
    T* pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty() || closed_; });
        if (items_.empty())
            return nullptr;
        T* p = items_.front();
        items_.pop_front();
        notFull_.notify_one();
        return p;
    }

private:
    std::deque<T*> items_;
    std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    size_t capacity_;
    bool closed_ = false;
};

#endif
