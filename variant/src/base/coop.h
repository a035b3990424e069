#ifndef VARIANT_BASE_COOP_H
#define VARIANT_BASE_COOP_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

struct NamedTimer;

// The task pool of a run. Every thread carries a nesting level: a task
// submitted from inside a task goes one level above the task that queued it,
// threads always take the deepest work first, and a task waiting for its
// sub-tasks runs queued work on its own thread instead of blocking.
//
// A task that throws hands the exception to its future; whoever waits on the
// future rethrows it. Wait on every future you get, or the error is lost.
class thread_coop {
public:
    struct Task {
        std::function<void()> func;
        std::promise<void> promise;
    };

    static constexpr int kLevels = 8;

    // The timer (not owned, may be null) receives the time workers spend
    // waiting for work.
    explicit thread_coop(NamedTimer* timer = nullptr);
    // Shuts the pool down first if the owner has not; tasks still queued
    // are dropped and their futures report a broken promise.
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Starts one worker; it runs init first, then serves until shutdown.
    void addThread(std::function<void()> init = [] {});

    // Queues fn at the caller's level; the future is ready once it has run.
    std::future<void> submit(std::function<void()> fn);

    // Runs queued tasks the caller may take until none comes within the
    // timeout (ms; 0: only what is queued now; negative: until shutdown).
    // A thread outside the pool only yields.
    void serve(int timeout_ms);

    // The helping wait: for each future in order, runs queued work, then
    // waits for it. Once all are done, rethrows the first failure, if any.
    // The futures are consumed.
    void wait(std::vector<std::future<void>>& futures);

    // Lets every worker finish the queued tasks and joins them. Workers may
    // be added again afterwards.
    void shutdown();

    // The number of workers.
    size_t numThreads();

    // How many workers wait for work with no task of its own; only a hint,
    // which may change at once.
    int idleWorkers() const { return idle_.load(std::memory_order_relaxed); }
    bool hasIdleWorker() const { return idleWorkers() > 0; }

    // For a thread outside the pool: its later submissions go one level
    // higher, ahead of top-level work.
    static void prioritize();

    // The calling thread's index among its pool's workers, -1 elsewhere.
    static int threadIndex();

private:
    struct Level {
        std::list<Task> tasks;
        uint64_t count = 0;
        std::condition_variable cv;
        int32_t waiting = 0;
    };

    void workerMain(std::function<void()> init, int index);
    void enqueue(Task task);
    bool dequeue(Task& slot, int timeout_ms);
    void wakeAllLocked();

    std::mutex mutex_;
    std::array<Level, kLevels> taskq;
    std::vector<std::thread> workers_;
    int32_t hold_ = 1;
    std::atomic<int32_t> idle_{0};
    NamedTimer* timer_;

    static thread_local int nested;
    static thread_local int workerIndex;
};

// Runs fn(i) for i in [0, n), on the pool when it has workers to share
// (pool may be null), and rethrows the first failure.
void forEachIndex(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn);

// The same over consecutive runs [from, to) of [0, n), `chunk` long (the
// last may be shorter). Each call must write only its own outputs, so the
// result does not depend on the threads.
void forEachChunk(thread_coop* pool, size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn);

#endif
