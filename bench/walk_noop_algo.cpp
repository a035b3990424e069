// A no-op algo for the walk benchmark: its engines take the reads of every
// window and every batch of unmapped reads and do nothing with them, so a
// run measures the driver's own cost of reading and walking the inputs.

#include <vector>

#include "algo/Algo.h"
#include "readdata/ReadCache.h"

namespace {

class NoOpAlgo : public Algo {
public:
    NoOpAlgo(AlgoContext& ctx, int, char** argv) : Algo(ctx, argv[0]) {}

    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        // Taking the window's reads is what lets the cache drop the ones
        // behind it; no earlier read is needed again.
        void exec(uint32_t start, uint32_t end) override
        {
            reads_.clear();
            if (ctx_->reads)
                ctx_->reads->getReads(start, end, 0, reads_);
            fetch_start_ = end;
        }
        void exec_no_coor() override {}
        Result* finish() override { return nullptr; }

    private:
        std::vector<Read*> reads_;
    };

    Algo::Engine* createEngine(AlgoContext& ctx) override { return new Engine(ctx, *this); }
    bool ignoreNoCoor() const override { return false; }
    void merge(const ShardRecord*, Result* result) override { delete result; }
};

REGISTER_ALGO(NoOpAlgo, "NoOp", "_bench", nullptr);

} // namespace
