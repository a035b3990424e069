// Test-only algos, linked into the driver_testalgos executable.
//
// ReadCount counts the distinct reads that overlap the walked windows (and
// the unmapped reads), the reads that start inside a window, the most reads
// the read source held at one window (what the run's engines keep it from
// releasing), and checks that shard results arrive in release order. It writes its figures to the
// file given with -o, one "key value" line each.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/Shard.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"

namespace {

// Figures of one shard: allocated in Engine::init, filled by the exec calls, handed over by
// Engine::finish and deleted in ReadCountAlgo::merge.
struct CountResult : Algo::Result {
    std::vector<std::string> keys; // reads overlapping the shard, once each
    uint64_t starts = 0;           // reads starting in a window
    uint64_t unmapped = 0;
    uint64_t windows = 0;
    // A peak, so both the engine and merge combine it by maximum where the other counts are
    // summed.
    uint64_t maxCached = 0;
};

class ReadCountAlgo : public Algo {
public:
    ReadCountAlgo(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
    {
        addMode(MODE_SHARDED);
        static const OptionDef table[] = {
            {"output", 1, 'o', "Output file"},
            {nullptr, 0, 0, nullptr},
        };
        OptionParser parser;
        parser.addOptions(table);
        // Help leaves before the check for -o, which a usage request need not carry.
        if (ctx.mode == MODE_HELP) {
            parser.printUsage(stderr, "ReadCount options:\n");
            modes_ |= 1u << 31;
            return;
        }
        int index = 0;
        int c;
        while ((c = parser.parse(argc, argv, &index)) != -1) {
            if (c == 'o')
                output_ = optarg;
            else
                throw InvalidArgument("ReadCount: bad option");
        }
        if (output_.empty())
            throw InvalidArgument("ReadCount: -o is required");
    }

    void init() override
    {
        Algo::init();
        // The driver creates the temporary directory before any algo init.
        if (!ctx_->tmpdir.empty()) {
            struct stat st;
            tmpdir_ = ctx_->tmpdir;
            // lstat does not follow links, so a symbolic link to a directory is recorded as -1, as
            // is a failed call. The mask keeps the permission bits together with setuid, setgid
            // and sticky.
            tmpdirMode_ = lstat(tmpdir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                              ? static_cast<int>(st.st_mode & 07777)
                              : -1;
        }
    }

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext& ctx, Algo& algo) : Algo::Engine(ctx, algo) {}
        void init() override
        {
            Algo::Engine::init();
            // Replaces the pointer without freeing it, so an earlier result must already have been
            // taken by finish.
            result_ = new CountResult;
            first_ = true;
        }
        void exec(uint32_t start, uint32_t end) override
        {
            ++result_->windows;
            list_.clear();
            if (ctx_->reads)
                ctx_->reads->getReads(start, end, 0, list_);
            // With windows [100, 200) and [200, 300), a read from 180 to 230 is listed in both;
            // the second skips it because 180 < 200 and first_ is false. In a shard's first
            // window, reads that start before it are kept too.
            for (Read* r : list_) {
                // Each read once per shard: in the first window it overlaps.
                if (first_ || r->pos >= start)
                    result_->keys.push_back(key(r));
                // The half-open test gives a read on a window boundary to the later window only,
                // so starts can be summed across shards without a set.
                if (r->pos >= start && r->pos < end)
                    ++result_->starts;
            }
            first_ = false;
            // Set before the cache is measured below, so the figure is taken with this engine's
            // need already moved to end.
            fetch_start_ = end; // no earlier read is needed again
            list_.clear();
            if (ctx_->reads)
                result_->maxCached = std::max<uint64_t>(result_->maxCached, ctx_->reads->getAllReads(0, list_));
        }
        // Takes these reads without the window tests, since they have no position to compare;
        // starts and windows stay unchanged.
        void exec_no_coor() override
        {
            list_.clear();
            ctx_->reads->getAllReads(0, list_);
            for (Read* r : list_) {
                result_->keys.push_back(key(r));
                ++result_->unmapped;
            }
        }
        Result* finish() override
        {
            // Gives up ownership; clearing the pointer keeps the destructor from deleting a result
            // that merge will delete.
            Result* r = result_;
            result_ = nullptr;
            return r;
        }
        // Frees a result only when the engine goes away between init and finish.
        ~Engine() override { delete result_; }

    private:
        static std::string key(const Read* r)
        {
            // The mask keeps the SAM first-in-pair (0x40) and second-in-pair (0x80) bits, so mates
            // sharing a name stay apart as "r/64" and "r/128", while several alignments of one
            // read collapse into one key.
            return std::string(r->name) + "/" + std::to_string(r->flag & 0xc0);
        }
        CountResult* result_ = nullptr;
        std::vector<Read*> list_;
        bool first_ = true;
    };

    Algo::Engine* createEngine(AlgoContext& ctx) override { return new Engine(ctx, *this); }
    bool ignoreNoCoor() const override { return false; }

    // Folds a shard into the totals and deletes its result. Nothing is locked here, so calls must
    // not overlap.
    void merge(const ShardRecord* shard, Result* result) override
    {
        auto* r = static_cast<CountResult*>(result);
        // The engine removes repeats only within a shard; a read that spans two shards arrives in
        // both results, and the set counts it once.
        for (const std::string& k : r->keys)
            reads_.insert(k);
        starts_ += r->starts;
        unmapped_ += r->unmapped;
        windows_ += r->windows;
        maxCached_ = std::max(maxCached_, r->maxCached);
        ++shards_;
        const std::pair<int, int> key(shard->group, shard->number);
        // Keys must rise strictly, by group and then number: (0, 1) before (1, 0) is in order,
        // while a repeat or a step back clears the flag for good. The first shard has nothing to
        // be compared with.
        if (shards_ > 1 && !(last_ < key))
            inOrder_ = false;
        last_ = key;
        delete r;
    }

    // Runs on the merged totals, so it must follow the last merge. The tmpdir and cmdline lines
    // appear only when those strings are non-empty, so the number of lines varies.
    void finish() override
    {
        FILE* f = std::fopen(output_.c_str(), "w");
        if (!f)
            throw RuntimeError("ReadCount: cannot write " + output_);
        std::fprintf(f, "reads %zu\nstarts %llu\nunmapped %llu\nshards %llu\nwindows %llu\n",
                     reads_.size(), static_cast<unsigned long long>(starts_),
                     static_cast<unsigned long long>(unmapped_),
                     static_cast<unsigned long long>(shards_),
                     static_cast<unsigned long long>(windows_));
        std::fprintf(f, "inorder %d\npid %d\n", inOrder_ ? 1 : 0, static_cast<int>(getpid()));
        std::fprintf(f, "maxcached %llu\n", static_cast<unsigned long long>(maxCached_));
        if (!tmpdir_.empty())
            std::fprintf(f, "tmpdir %s %o\n", tmpdir_.c_str(), tmpdirMode_);
        if (!ctx_->cmdline.empty())
            std::fprintf(f, "cmdline %s\n", ctx_->cmdline.c_str());
        std::fclose(f);
    }

    void collectStats(std::map<std::string, std::vector<std::string>>& info) override
    {
        info["counted reads"].push_back(std::to_string(reads_.size()));
    }

private:
    std::string output_;
    std::string tmpdir_;
    int tmpdirMode_ = -1;
    std::set<std::string> reads_;
    uint64_t starts_ = 0;
    uint64_t unmapped_ = 0;
    uint64_t shards_ = 0;
    uint64_t windows_ = 0;
    uint64_t maxCached_ = 0;
    std::pair<int, int> last_{-1, -1};
    bool inOrder_ = true;
};

REGISTER_ALGO(ReadCountAlgo, "ReadCount", "", nullptr);

} // namespace
