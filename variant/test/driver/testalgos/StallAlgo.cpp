// Test-only algo, linked into the driver_testalgos executable.
//
// Stall holds a run in the middle of its walk so that tests can interrupt
// it while the other algos' outputs are unfinished: the first window it sees
// creates the marker file named by its argument, then it sleeps (up to a
// minute) or, with --throw, fails (--throw-oom: as an allocation fails).

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "algo/Algo.h"
#include "base/Exception.h"

namespace {

class StallAlgo : public Algo {
public:
    StallAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
    {
        addMode(MODE_SHARDED);
        if (ctx.mode == MODE_HELP) {
            modes_ |= 1u << 31;
            return;
        }
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--throw") == 0)
                throw_ = true;
            else if (std::strcmp(argv[i], "--throw-oom") == 0)
                throwOom_ = true;
            else
                marker_ = argv[i];
        }
        if (marker_.empty())
            throw InvalidArgument("Stall: a marker file is required");
    }

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext& ctx, StallAlgo& algo) : Algo::Engine(ctx, algo), stall_(algo) {}
        void exec(uint32_t, uint32_t) override
        {
            const int fd = open(stall_.marker_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0)
                return; // another walker got there first
            close(fd);
            if (stall_.throw_)
                throw RuntimeError("Stall: failing as asked");
            if (stall_.throwOom_)
                throw std::bad_alloc();
            for (int i = 0; i < 600; ++i)
                usleep(100000);
        }
        Algo::Result* finish() override { return nullptr; }

    private:
        StallAlgo& stall_;
    };

    void merge(const ShardRecord*, Result* r) override { delete r; }
    Algo::Engine* createEngine(AlgoContext& ctx) override { return new Engine(ctx, *this); }

private:
    std::string marker_;
    bool throw_ = false;
    bool throwOom_ = false;
};

REGISTER_ALGO(StallAlgo, "Stall", "_test", nullptr);

} // namespace
