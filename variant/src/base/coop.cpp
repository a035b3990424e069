/*
 * Runs queued functions on worker threads and lets a task that waits for sub-tasks run them
 * itself. submit() pairs a function with a promise and enqueue() files it under the caller's
 * level; serve(), as a worker's main loop or inside wait(), takes it through dequeue(), runs it
 * and settles the promise. One mutex guards the queues and the hold count, while the thread-local
 * nesting value decides which levels a thread fills and drains. The loop helpers at the end are
 * built on submit() and wait().
 */
#include "base/coop.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/Assert.h"
#include "base/timer.h"

// In a worker, the number of tasks now on its stack; -1 outside a pool, and lower after
// prioritize(). It belongs to the thread, not to one pool.
thread_local int thread_coop::nested = -1;
thread_local int thread_coop::workerIndex = -1;

namespace {

// Settling a promise can only fail on a broken invariant; stop at once then.
void settle(std::promise<void>& promise, std::exception_ptr error) noexcept
{
    if (error)
        promise.set_exception(error);
    else
        promise.set_value();
}

void addElapsed(std::atomic<uint64_t>& total, uint64_t before, uint64_t after)
{
    // The counters are unsigned, so a sample that did not advance must be skipped or the
    // difference would wrap to a huge time.
    if (after > before)
        total.fetch_add(after - before, std::memory_order_relaxed);
}

} // namespace

thread_coop::thread_coop(NamedTimer* timer) : timer_(timer) {}

thread_coop::~thread_coop()
{
    bool running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = !workers_.empty();
    }
    if (running)
        shutdown();
}

void thread_coop::addThread(std::function<void()> init)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the thread exists, so a shutdown() during init cannot bring the count to 0
    // until this worker has given its hold back.
    ++hold_;
    int index = int(workers_.size());
    try {
        workers_.emplace_back(&thread_coop::workerMain, this, std::move(init), index);
    } catch (...) {
        // No worker will release this hold.
        --hold_;
        throw;
    }
}

void thread_coop::workerMain(std::function<void()> init, int index)
{
    nested = 0;
    workerIndex = index;
    // Runs outside any try block: an exception leaving init would end the process.
    init();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hold_-- <= 1)
            wakeAllLocked();
    }
    serve(-1);
}

std::future<void> thread_coop::submit(std::function<void()> fn)
{
    Task task{std::move(fn), std::promise<void>()};
    std::future<void> future = task.promise.get_future();
    enqueue(std::move(task));
    return future;
}

void thread_coop::enqueue(Task task)
{
    VASSERT(nested < (int)taskq.size());
    // A worker inside one task has nested 1 and queues at level 1; an outside thread at -1 gives
    // level 0, and at -2, after one prioritize(), level 1.
    int level = nested >= 0 ? nested : -nested - 1;
    VASSERT(level < (int)taskq.size());
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a waiter at this level or below may take the task; the nearest
    // one is preferred.
    for (int l = level; l >= 0; --l) {
        if (taskq[l].waiting != 0) {
            // Notifying before the push is fine: the woken thread needs the mutex, which is held
            // until the task is in the list.
            taskq[l].cv.notify_one();
            break;
        }
    }
    taskq[level].tasks.push_back(std::move(task));
    ++taskq[level].count;
}

bool thread_coop::dequeue(Task& slot, int timeout_ms)
{
    VASSERT(nested >= 0);
    // A task at the deepest level may help-wait, but nothing can be queued
    // above it.
    if (nested >= (int)taskq.size())
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Levels below the caller's own are left alone, so a waiting task never starts work from a
        // shallower level on top of itself.
        for (int l = (int)taskq.size() - 1; l >= nested; --l) {
            Level& lv = taskq[l];
            if (lv.count != 0) {
                slot.func = std::move(lv.tasks.front().func);
                slot.promise = std::move(lv.tasks.front().promise);
                lv.tasks.pop_front();
                --lv.count;
                return true;
            }
        }
        // With timeout 0 the deadline has already passed here, so the call ends after one scan
        // that finds nothing.
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        // Tested only after the scan found no task, which is what makes workers drain the queue
        // before they leave.
        if (hold_ <= 0)
            return false;

        Level& lv = taskq[nested];
        ThreadTimeSample before, after;
        if (timer_)
            sampleThreadTimes(before);
        ++lv.waiting;
        if (nested == 0)
            idle_.fetch_add(1, std::memory_order_relaxed);
        if (timeout_ms < 0)
            lv.cv.wait_for(lock, std::chrono::seconds(3600));
        else
            lv.cv.wait_until(lock, deadline);
        --lv.waiting;
        if (nested == 0)
            idle_.fetch_sub(1, std::memory_order_relaxed);
        if (timer_) {
            sampleThreadTimes(after);
            addElapsed(timer_->user, before.user, after.user);
            addElapsed(timer_->sys, before.sys, after.sys);
            addElapsed(timer_->real, before.real, after.real);
            timer_->calls.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void thread_coop::serve(int timeout_ms)
{
    if (nested < 0) {
        std::this_thread::yield();
        return;
    }
    Task task;
    while (dequeue(task, timeout_ms)) {
        // Counts tasks on this thread's stack, whatever level the task came from: an idle worker
        // taking a level 3 task runs it at 1, and its submissions go to level 1.
        ++nested;
        std::exception_ptr error;
        try {
            if (!task.func)
                throw std::bad_function_call();
            task.func();
        } catch (...) {
            error = std::current_exception();
        }
        // Release what the task holds before its waiter wakes up.
        task.func = nullptr;
        settle(task.promise, error);
        --nested;
    }
}

void thread_coop::wait(std::vector<std::future<void>>& futures)
{
    // Every future is waited for before any get() can throw, so no task in the list is still using
    // the caller's data when the exception leaves.
    for (auto& f : futures) {
        serve(0);
        f.wait();
    }
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    futures.clear();
    if (first)
        std::rethrow_exception(first);
}

void thread_coop::wakeAllLocked()
{
    for (Level& lv : taskq)
        lv.cv.notify_all();
}

void thread_coop::shutdown()
{
    // No yield first: the workers drain the queue before they see the
    // release, and on a loaded machine a yield can cost a time slice.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Drops the pool's own hold, the 1 it starts with. If a worker is still in init, the count
        // stays above 0 and that worker does the waking.
        if (hold_-- <= 1)
            wakeAllLocked();
    }
    // Joined without the lock: the workers need it to drain the queue.
    for (std::thread& t : workers_)
        t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
    // Restores the starting hold, without which workers added later would leave as soon as the
    // queue was empty.
    ++hold_;
}

size_t thread_coop::numThreads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

void thread_coop::prioritize()
{
    VASSERT(nested < 0);
    --nested;
}

int thread_coop::threadIndex()
{
    return workerIndex;
}

void forEachIndex(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn)
{
    if (!pool || pool->numThreads() < 2 || n < 2) {
        for (size_t i = 0; i < n; ++i)
            fn(i);
        return;
    }
    std::vector<std::future<void>> jobs;
    // With the space reserved, push_back cannot fail after a submit, so each queued task has its
    // future in jobs.
    jobs.reserve(n);
    try {
        for (size_t i = 0; i < n; ++i)
            jobs.push_back(pool->submit([&fn, i] { fn(i); }));
    } catch (...) {
        // The tasks already queued refer to fn: let them finish first.
        try {
            pool->wait(jobs);
        } catch (...) {
        }
        throw;
    }
    pool->wait(jobs);
}

void forEachChunk(thread_coop* pool, size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn)
{
    chunk = std::max<size_t>(chunk, 1);
    // Rounds up: n = 10 and chunk = 4 give 3 calls, [0, 4), [4, 8) and [8, 10); n = 0 gives none.
    forEachIndex(pool, (n + chunk - 1) / chunk, [&](size_t i) { fn(i * chunk, std::min(n, (i + 1) * chunk)); });
}
