// The assembly arena: blocks reused by size, a fresh start once a region has
// given everything back, oversized blocks from the system, and an arena that
// outlives its thread while its blocks are in use.

#include "algo/assembler/AssemblyArena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "algo/assembler/SeqGraph.h"

TEST(AssemblyArena, FreedBlocksServeTheNextRequestOfTheirSize)
{
    AssemblyArena& a = AssemblyArena::local();
    const struct {
        size_t first, again; // same class: the block comes back
    } cases[] = {{1, 16}, {17, 32}, {1000, 1008}, {1025, 2048}, {3000, 4000}, {size_t{3} << 20, size_t{4} << 20}};
    for (const auto& c : cases) {
        void* p = a.allocate(c.first);
        std::memset(p, 0xab, c.first); // the whole request is usable
        a.deallocate(p, c.first);
        void* q = a.allocate(c.again);
        EXPECT_EQ(q, p) << c.first << " " << c.again;
        void* r = a.allocate(c.again); // the free list is empty again
        EXPECT_NE(r, q) << c.first;
        a.deallocate(q, c.again);
        a.deallocate(r, c.again);
    }
    a.release();
}

TEST(AssemblyArena, StartsOverOnlyWhenNothingIsInUse)
{
    AssemblyArena& a = AssemblyArena::local();
    a.release();
    void* first = a.allocate(48);
    void* kept = a.allocate(200);
    a.deallocate(first, 48);
    {
        AssemblyArena::Scope region; // ends with a block in use: no fresh start
    }
    // Carving goes on after the block in use, and the freed one waits.
    void* after = a.allocate(200);
    EXPECT_GT(after, kept);
    void* next = a.allocate(48);
    EXPECT_EQ(next, first);
    a.deallocate(after, 200);
    a.deallocate(next, 48);
    a.deallocate(kept, 200);
    EXPECT_EQ(a.stats().inUse, 0u);
    {
        AssemblyArena::Scope region;
    }
    // Carving starts again where the first block was.
    void* again = a.allocate(300);
    EXPECT_EQ(again, first);
    a.deallocate(again, 300);
    a.release();
}

TEST(AssemblyArena, OversizedBlocksComeFromTheSystem)
{
    AssemblyArena& a = AssemblyArena::local();
    const uint64_t before = a.stats().systemAllocations;
    const size_t big = (size_t{4} << 20) + 1;
    void* p = a.allocate(big);
    std::memset(p, 1, big);
    EXPECT_EQ(a.stats().systemAllocations, before + 1);
    a.deallocate(p, big);
    void* q = a.allocate(big);
    EXPECT_EQ(a.stats().systemAllocations, before + 2);
    a.deallocate(q, big);
}

TEST(AssemblyArena, BlocksOutliveTheThreadThatMadeThem)
{
    // A vector filled on a thread that then ends goes back to that thread's
    // arena, which lives until then.
    std::vector<ArenaVector<int>> moved;
    std::thread t([&moved] {
        ArenaVector<int> v;
        for (int i = 0; i < 10000; ++i)
            v.push_back(i);
        moved.push_back(std::move(v));
    });
    t.join();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].back(), 9999);
    moved[0].push_back(1); // grows in the orphaned arena
    moved.clear();
}

TEST(AssemblyArena, GraphsComeBackWhole)
{
    // Vertices, edges and their lists all return to the arena: a region
    // that built and dropped a graph leaves nothing in use.
    AssemblyArena& a = AssemblyArena::local();
    a.release();
    const size_t inUse = a.stats().inUse;
    {
        int ids = 0;
        GRAPH::SeqStringGraph g(3, &ids);
        std::vector<GRAPH::SeqVertexHandle> vs;
        for (int i = 0; i < 100; ++i) {
            GRAPH::SeqStringVertex d;
            d.sequence = std::string(20, 'A');
            vs.push_back(g.newVertex(std::move(d)));
            if (i > 0)
                g.addOrUpdateEdge(vs[static_cast<size_t>(i) - 1], vs.back(), 1, i % 2 == 0);
        }
        for (size_t i = 0; i < vs.size(); i += 3)
            g.eraseVertex(vs[i]);
        EXPECT_GT(a.stats().inUse, inUse);
    }
    EXPECT_EQ(a.stats().inUse, inUse);
}
