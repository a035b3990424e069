/*
 * Checks a queue of pointers in which pushing null closes it: later pushes are refused, while pops
 * hand out what is still queued and then keep returning null. The first test runs on one thread;
 * the others start real threads, so a lost wake-up would show as a hang, not as a failed check.
 */
#include "base/BlockingQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(BlockingQueue, ClosedQueueHandsOutWhatIsLeftThenNull)
{
    int a = 1, b = 2, c = 3;
    BlockingQueue<int> q;
    EXPECT_TRUE(q.push(&a));
    EXPECT_TRUE(q.push(&b));
    EXPECT_TRUE(q.push(nullptr));
    EXPECT_FALSE(q.push(&c));
    EXPECT_FALSE(q.push(nullptr));
    EXPECT_EQ(q.pop(), &a);
    EXPECT_EQ(q.pop(), &b);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.pop(), nullptr);
}

TEST(BlockingQueue, ClosingWakesWaitingConsumers)
{
    BlockingQueue<int> q;
    // A non-null filler that is not dereferenced: a slot ends up null through a pop() that
    // returned null.
    std::vector<int*> got(3, reinterpret_cast<int*>(1));
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i)
        consumers.emplace_back([&, i] { got[i] = q.pop(); });
    q.push(nullptr);
    for (auto& t : consumers)
        t.join();
    for (int* p : got)
        EXPECT_EQ(p, nullptr);
}

TEST(BlockingQueue, BoundedQueuePassesItemsInOrder)
{
    // Capacity 1 makes the producer wait for the consumer on every item.
    constexpr int kItems = 2000;
    std::vector<int> items(kItems);
    for (int i = 0; i < kItems; ++i)
        items[i] = i;
    BlockingQueue<int> q(1);
    std::thread producer([&] {
        for (int& x : items)
            q.push(&x);
        // Closing ends the consumer's loop below; without it pop() would wait after the last item.
        q.push(nullptr);
    });
    std::vector<int> seen;
    while (int* p = q.pop())
        seen.push_back(*p);
    producer.join();
    EXPECT_EQ(seen, items);
}

} // namespace
