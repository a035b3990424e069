/*
 * Exercises thread_coop, a pool whose tasks may submit sub-tasks and run queued work while they
 * wait for them. A task submitted from outside goes to level 0, runs at nesting 1 and submits its
 * own sub-tasks to level 1, and so on down to level 7; a free worker takes the deepest level
 * first. The tests fix the order of events by queueing before a worker is added, or by promises
 * exchanged between the test thread and a running task. Plain variables that tasks write are read
 * after a get(), a pool wait or shutdown(), which orders the accesses.
 */
#include "base/coop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/crash_handler.h"
#include "base/timer.h"

namespace {

using namespace std::chrono_literals;

// Polls with a zero time-out, so it neither blocks nor consumes the result; get() can still be
// called afterwards.
bool isReady(std::future<void>& f)
{
    return f.wait_for(0s) == std::future_status::ready;
}

// Records the order in which tasks ran.
struct RunLog {
    // Guards names against tasks on several workers. The tests read names without it, but only
    // after shutdown().
    std::mutex mutex;
    std::vector<std::string> names;

    std::function<void()> task(std::string name)
    {
        // Holds a pointer to the log, which must therefore outlive the pool's use of the task; the
        // name is copied.
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            names.push_back(name);
        };
    }
};

// Submits from a fresh thread outside the pool that has called prioritize()
// `raise` times, so the tasks go to level `raise`.
std::vector<std::future<void>> submitAtLevel(thread_coop& pool, int raise, std::vector<std::function<void()>> fns)
{
    std::vector<std::future<void>> futures;
    // prioritize() changes the calling thread's own level, so a throwaway thread keeps the test
    // thread at top level. The join makes the futures vector readable here without a lock.
    std::thread([&] {
        for (int i = 0; i < raise; ++i)
            thread_coop::prioritize();
        for (auto& fn : fns)
            futures.push_back(pool.submit(fn));
    }).join();
    return futures;
}

TEST(ThreadCoop, PoolWithoutWorkersQueuesUntilOneIsAdded)
{
    thread_coop pool;
    std::atomic<int> runs{0};
    // There is no worker yet, so the task stays queued; the two serve calls below must not run it
    // on this thread.
    std::future<void> f = pool.submit([&] { ++runs; });
    // Outside the pool, serve only yields.
    pool.serve(0);
    pool.serve(-1);
    EXPECT_FALSE(isReady(f));
    EXPECT_EQ(runs.load(), 0);

    pool.addThread();
    // Blocks until the new worker has picked up the task that was queued before it existed.
    f.get();
    EXPECT_EQ(runs.load(), 1);
    pool.shutdown();
}

TEST(ThreadCoop, WorkerRunsItsOwnSubtasksWhenHelping)
{
    thread_coop pool;
    pool.addThread();
    std::thread::id parentId, childIds[2];
    bool readyAfterServe = false;
    // The parent occupies the only worker, so its children can run before it ends only if serve
    // runs them on the same thread.
    std::future<void> parent = pool.submit([&] {
        parentId = std::this_thread::get_id();
        std::future<void> a = pool.submit([&] { childIds[0] = std::this_thread::get_id(); });
        std::future<void> b = pool.submit([&] { childIds[1] = std::this_thread::get_id(); });
        // The only worker is busy here, so serving runs both and then returns.
        pool.serve(0);
        // Has to be checked inside the parent: once it returns, the worker would run the children
        // anyway and the test would prove nothing.
        readyAfterServe = isReady(a) && isReady(b);
    });
    parent.get();
    EXPECT_TRUE(readyAfterServe);
    EXPECT_EQ(childIds[0], parentId);
    EXPECT_EQ(childIds[1], parentId);
    pool.shutdown();
}

TEST(ThreadCoop, IdleOnlyWhileAWorkerWaitsWithoutATask)
{
    thread_coop pool;
    EXPECT_EQ(pool.idleWorkers(), 0);
    pool.addThread();
    pool.addThread();
    // A worker counts as idle only once it has reached its wait, which may be some time after
    // addThread returns, hence the polling.
    while (pool.idleWorkers() < 2)
        std::this_thread::yield();
    EXPECT_TRUE(pool.hasIdleWorker());
    std::promise<void> release;
    std::atomic<bool> busy{false};
    std::future<void> task = pool.submit([&] {
        busy = true;
        release.get_future().wait();
    });
    // Without this wait the count could be taken before either worker had picked up the task, and
    // 2 would be a correct answer.
    while (!busy)
        std::this_thread::yield();
    // The one running a task is not idle; the other may wake for nothing,
    // which only lowers the count.
    EXPECT_LE(pool.idleWorkers(), 1);
    release.set_value();
    task.get();
    // The future becomes ready before the worker is back in its wait, so the count has to be
    // polled again.
    while (pool.idleWorkers() < 2)
        std::this_thread::yield();
    pool.shutdown();
    EXPECT_EQ(pool.idleWorkers(), 0);
}

TEST(ThreadCoop, DeepestLevelFirstAndSubmissionOrderWithinALevel)
{
    thread_coop pool;
    RunLog log;
    std::vector<std::future<void>> all;
    // All six tasks are queued before a worker exists, so their order depends on level and
    // submission alone, not on timing.
    for (auto& f : submitAtLevel(pool, 0, {log.task("0a"), log.task("0b")}))
        all.push_back(std::move(f));
    for (auto& f : submitAtLevel(pool, 2, {log.task("2a"), log.task("2b")}))
        all.push_back(std::move(f));
    for (auto& f : submitAtLevel(pool, 1, {log.task("1a")}))
        all.push_back(std::move(f));
    for (auto& f : submitAtLevel(pool, 7, {log.task("7a")}))
        all.push_back(std::move(f));

    // A single worker makes the log strictly serial; with two, tasks of neighbouring levels could
    // overlap.
    pool.addThread();
    pool.shutdown();
    for (auto& f : all)
        EXPECT_TRUE(isReady(f));
    // Submitted as 0a 0b 2a 2b 1a 7a. Level 7 empties first, then 2, 1 and 0, and each pair keeps
    // its submission order.
    EXPECT_EQ(log.names, (std::vector<std::string>{"7a", "2a", "2b", "1a", "0a", "0b"}));
}

TEST(ThreadCoop, HelpingTaskTakesOnlyLevelsAtOrAboveItsOwn)
{
    thread_coop pool;
    pool.addThread();
    // Handshake: inner reports that it is running, then blocks until the test thread has queued
    // the competing task.
    std::promise<void> innerRunning, otherQueued;
    std::atomic<bool> otherRan{false};
    bool subtaskDoneInHelp = false;
    bool otherRanDuringHelp = true;
    // outer runs at nesting 1 and inner at nesting 2 on the one worker.
    std::future<void> outer = pool.submit([&] {
        std::vector<std::future<void>> f;
        f.push_back(pool.submit([&] {
            innerRunning.set_value();
            otherQueued.get_future().wait();
            // Submitted at nesting 2, so it goes to level 2, while other sits on level 1. The
            // serve call below may take the first but not the second.
            std::future<void> sub = pool.submit([] {});
            pool.serve(0);
            subtaskDoneInHelp = isReady(sub);
            otherRanDuringHelp = otherRan.load();
        }));
        // The only worker is inside outer, so inner can run only because this wait executes it on
        // outer's stack.
        pool.wait(f);
    });
    innerRunning.get_future().wait();
    // Queued only after inner has started; earlier, outer's wait could have run it before inner
    // and otherRan would already be true.
    auto other = submitAtLevel(pool, 1, {[&] { otherRan = true; }});
    otherQueued.set_value();
    outer.get();
    EXPECT_TRUE(subtaskDoneInHelp);
    EXPECT_FALSE(otherRanDuringHelp);
    // outer's own helping wait (nesting 1) may take it.
    other[0].get();
    EXPECT_TRUE(otherRan.load());
    pool.shutdown();
}

TEST(ThreadCoop, ShutdownRunsEveryQueuedTaskAndWorkersCanBeAddedAgain)
{
    thread_coop pool;
    std::atomic<int> runs{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 50; ++i)
        futures.push_back(pool.submit([&] { ++runs; }));
    pool.addThread();
    pool.addThread();
    // Drains the queue before the workers end, so all 50 runs are counted and no thread is left.
    pool.shutdown();
    EXPECT_EQ(runs.load(), 50);
    EXPECT_EQ(pool.numThreads(), 0u);

    // threadIndex gives -1 outside a pool and 0 or more on a worker, so -2 left here would show
    // that the init function did not run.
    int indexAfterRestart = -2;
    pool.addThread([&] { indexAfterRestart = thread_coop::threadIndex(); });
    EXPECT_EQ(pool.numThreads(), 1u);
    pool.submit([&] { ++runs; }).get();
    pool.shutdown();
    EXPECT_EQ(runs.load(), 51);
    // Numbering starts again at 0 after a shutdown instead of going on from the two earlier
    // workers.
    EXPECT_EQ(indexAfterRestart, 0);

    // An owner that forgets to shut down still gets its queued work done.
    {
        // Its destructor finishes the ten queued tasks because a worker was added, giving 51 + 10
        // = 61. A pool that never had a worker drops them instead, as
        // TasksLeftInADestroyedPoolBreakTheirPromises shows.
        thread_coop scoped;
        for (int i = 0; i < 10; ++i)
            futures.push_back(scoped.submit([&] { ++runs; }));
        scoped.addThread();
    }
    EXPECT_EQ(runs.load(), 61);
}

TEST(ThreadCoop, ThreadIndexFollowsTheOrderWorkersWereAdded)
{
    EXPECT_EQ(thread_coop::threadIndex(), -1);
    thread_coop pool;
    constexpr int kWorkers = 4;
    // Each worker's init function writes its own slot, so no lock is needed; i is captured by
    // value because the loop goes on changing it.
    int seen[kWorkers];
    for (int i = 0; i < kWorkers; ++i)
        pool.addThread([&seen, i] { seen[i] = thread_coop::threadIndex(); });
    pool.shutdown();
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(thread_coop::threadIndex(), -1);
}

TEST(ThreadCoop, ExceptionReachesTheFutureOfTheTaskThatThrew)
{
    thread_coop pool;
    pool.addThread();
    std::future<void> bad = pool.submit([] { throw RuntimeError("Error: task failed\n"); });
    try {
        bad.get();
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: task failed\n");
    }
    // The worker survives the failure.
    std::atomic<int> runs{0};
    // The pool has one worker, so this get() would hang if the exception had ended that thread.
    pool.submit([&] { ++runs; }).get();
    EXPECT_EQ(runs.load(), 1);

    // An empty function is a failure of that task only.
    EXPECT_THROW(pool.submit(std::function<void()>()).get(), std::bad_function_call);
    pool.shutdown();
}

TEST(ThreadCoop, WaitRethrowsTheFirstFailureAfterAllFuturesAreDone)
{
    thread_coop pool;
    pool.addThread();
    pool.addThread();
    std::atomic<int> runs{0};
    std::string caught;
    // wait is called from inside a task, so the calling worker helps to run the four sub-tasks
    // instead of only blocking.
    pool.submit([&] {
            std::vector<std::future<void>> futures;
            futures.push_back(pool.submit([&] { ++runs; }));
            futures.push_back(pool.submit([&] {
                ++runs;
                throw RuntimeError("first");
            }));
            futures.push_back(pool.submit([&] {
                ++runs;
                throw InvalidArgument("second");
            }));
            futures.push_back(pool.submit([&] { ++runs; }));
            try {
                // With two workers either error may be thrown earlier in time. The result must
                // still be "first", so the order that counts is that of the vector.
                pool.wait(futures);
            } catch (const Exception& e) {
                caught = e.what();
                // Every sub-task had finished before the error came back.
                EXPECT_EQ(runs.load(), 4);
            }
            // wait empties the vector even when it throws, so no future is left that could be
            // waited on twice.
            EXPECT_TRUE(futures.empty());
        })
        .get();
    EXPECT_EQ(caught, "first");
    pool.shutdown();
}

TEST(ThreadCoop, HelpingWaitDoesNotReceiveAnotherJobsException)
{
    thread_coop pool;
    std::promise<void> parentStarted, otherQueued;
    std::future<void> otherFuture;
    bool parentThrew = false;
    std::future<void> parent = pool.submit([&] {
        std::vector<std::future<void>> futures;
        // Goes to level 1, the same level as the failing task that the test thread adds, so the
        // parent's wait is allowed to take both.
        futures.push_back(pool.submit([] {}));
        parentStarted.set_value();
        // Holds the parent back until the foreign task is queued; otherwise its wait could finish
        // before there was anything foreign to run.
        otherQueued.get_future().wait();
        // The helping wait runs the other job's failing task too (same level).
        try {
            pool.wait(futures);
        } catch (...) {
            parentThrew = true;
        }
    });
    pool.addThread();
    parentStarted.get_future().wait();
    otherFuture = std::move(submitAtLevel(pool, 1, {[] { throw RuntimeError("other"); }})[0]);
    otherQueued.set_value();
    parent.get();
    // The error belongs to the future of the task that threw it, not to the task on whose stack it
    // happened to run.
    EXPECT_FALSE(parentThrew);
    EXPECT_THROW(otherFuture.get(), RuntimeError);
    pool.shutdown();
}

TEST(ThreadCoop, TasksLeftInADestroyedPoolBreakTheirPromises)
{
    // Declared outside the block so that it outlives the pool. Destroying the unrun task destroys
    // its promise, which makes the future ready with broken_promise.
    std::future<void> f;
    bool ran = false;
    {
        thread_coop pool;
        f = pool.submit([&] { ran = true; });
    }
    try {
        f.get();
        FAIL() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    EXPECT_FALSE(ran);
}

TEST(ThreadCoop, PrioritizedOutsideThreadOutranksTopLevelWork)
{
    thread_coop pool;
    RunLog log;
    // The walker is queued first yet has to run last, because one prioritize() call puts the merge
    // on level 1, above level 0.
    auto top = submitAtLevel(pool, 0, {log.task("walker")});
    auto merge = submitAtLevel(pool, 1, {log.task("merge")});
    pool.addThread();
    pool.shutdown();
    EXPECT_EQ(log.names, (std::vector<std::string>{"merge", "walker"}));
}

TEST(ThreadCoop, IdleTimerCountsWaits)
{
    NamedTimer* timer = getNamedTimer("coop-test-idle");
    // The timer is looked up by name and may already hold counts from an earlier run, so only the
    // increase is checked.
    uint32_t before = timer->calls.load();
    thread_coop pool(timer);
    pool.addThread();
    // Nothing is queued, so serving with a time-out waits once.
    pool.submit([&] { pool.serve(1); }).get();
    pool.shutdown();
    // A lower bound, since the worker may also wait when it has no task.
    EXPECT_GE(timer->calls.load(), before + 1);
}

// A divide-and-conquer sum: every level waits on its two halves, so workers
// help each other through several nesting levels.
long treeSum(thread_coop& pool, int lo, int hi, int depth)
{
    // The depth limit keeps nesting within the pool's levels: depth 0 runs at nesting 1, so depth
    // 6 runs at nesting 7 and submits nothing. For 1000 numbers this limit ends the recursion, at
    // 15 or 16 numbers a leaf.
    if (hi - lo <= 4 || depth == 6) {
        long s = 0;
        for (int i = lo; i < hi; ++i)
            s += i;
        return s;
    }
    int mid = (lo + hi) / 2;
    // The sub-tasks write these through references into this stack frame, so the function must not
    // return before wait has seen both futures.
    long left = 0, right = 0;
    std::vector<std::future<void>> futures;
    futures.push_back(pool.submit([&] { left = treeSum(pool, lo, mid, depth + 1); }));
    futures.push_back(pool.submit([&] { right = treeSum(pool, mid, hi, depth + 1); }));
    pool.wait(futures);
    return left + right;
}

TEST(ThreadCoop, NestedHelpingWaitsOnManyWorkers)
{
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    // The initial -1 cannot be a correct sum, so a job that did not run would show.
    std::vector<long> sums(16, -1);
    std::vector<std::future<void>> futures;
    for (int j = 0; j < 16; ++j)
        futures.push_back(pool.submit([&, j] { sums[j] = treeSum(pool, 0, 1000 + j, 0); }));
    pool.wait(futures);
    pool.shutdown();
    for (int j = 0; j < 16; ++j) {
        long n = 1000 + j;
        // Sum of 0 to n - 1; for j = 0 that is 1000 * 999 / 2 = 499500.
        EXPECT_EQ(sums[j], n * (n - 1) / 2);
    }
}

TEST(ThreadCoopDeathTest, FailingWorkerInitEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An init function has no future to carry its exception, so the error ends the process through
    // the crash handler's report and SIGABRT.
    EXPECT_EXIT(
        {
            installCrashHandlers();
            thread_coop pool;
            pool.addThread([] { throw RuntimeError("init failed"); });
            pool.shutdown();
        },
        testing::KilledBySignal(SIGABRT), "Uncaught exception \"RuntimeError\": init failed");
}

TEST(ThreadCoopDeathTest, BrokenNestingInvariantsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // prioritize() is for threads outside the pool, whose nesting is negative; a worker running a
    // task must fail the assertion.
    EXPECT_DEATH(
        {
            thread_coop pool;
            pool.addThread();
            pool.submit([] { thread_coop::prioritize(); }).get();
        },
        "prioritize: variant/src/base/coop:[0-9]+: Assertion `nested < 0' failed");
    // Eight calls ask for level 8, one past the last valid level 7. They run in the child process,
    // so this thread's level stays as it was.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 8; ++i)
                thread_coop::prioritize();
            thread_coop pool;
            pool.submit([] {});
        },
        "enqueue: variant/src/base/coop:[0-9]+: Assertion `level < \\(int\\)taskq.size\\(\\)' failed");
    EXPECT_DEATH(
        {
            thread_coop pool;
            pool.addThread();
            // The task at depth d runs at nesting d; depth 8 may not submit.
            std::function<void(int)> deep = [&](int depth) {
                std::vector<std::future<void>> f;
                // depth is copied because the task is run later. One worker suffices, as each wait
                // runs the next depth on its own stack until the submit at nesting 8 asserts.
                f.push_back(pool.submit([&, depth] { deep(depth + 1); }));
                pool.wait(f);
            };
            std::vector<std::future<void>> f;
            f.push_back(pool.submit([&] { deep(1); }));
            pool.wait(f);
        },
        "enqueue: variant/src/base/coop:[0-9]+: Assertion `nested < \\(int\\)taskq.size\\(\\)' failed");
}

} // namespace
