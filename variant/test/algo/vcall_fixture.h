#ifndef VARIANT_TEST_ALGO_VCALL_FIXTURE_H
#define VARIANT_TEST_ALGO_VCALL_FIXTURE_H

// A minimal caller over the VariantCallAlgo base, a two-contig reference and
// a shard context, for driving the base outside the driver.

#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoContext.h"
#include "algo/Shard.h"
#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/SpillIOHandle.h"
#include "readdata/scratch.h"
#include "test_util.h"

namespace vcalltest {

class TestCaller : public VariantCallAlgo {
public:
    class TestEngine : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void exec(uint32_t, uint32_t) override {}
    };

    TestCaller(AlgoContext& ctx, const char* name = "TestCaller") : VariantCallAlgo(ctx, name)
    {
        if (ctx.mode == MODE_HELP)
            addMode(MODE_HELP);
    }
    Algo::Engine* createEngine(AlgoContext& ctx) override { return new TestEngine(ctx, *this); }
};

// chr1: 1000 bases, chr2: 500 bases, a repeating ACGT pattern.
inline std::string refBase(uint32_t pos)
{
    return std::string(1, "ACGT"[pos % 4]);
}

struct Reference {
    explicit Reference(const ScratchDir& dir)
    {
        path = dir.file("ref.fa");
        std::string text;
        for (auto [name, len] : {std::pair<const char*, int>{"chr1", 1000}, {"chr2", 500}}) {
            text += std::string(">") + name + "\n";
            for (int i = 0; i < len; i++) {
                text += refBase(i);
                if (i % 60 == 59 || i == len - 1)
                    text += "\n";
            }
        }
        spit(path, text);
        shell("samtools faidx " + testutil::quoted(path));
        fa = FAHandle::open(path.c_str());
        std::map<std::string, int> names;
        fa->getContigs(contigs, names);
    }
    std::string path;
    std::unique_ptr<FAHandle> fa;
    std::vector<Contig> contigs;
};

// The walker side of a run: a context placed on one shard at a time.
struct ShardContext {
    ShardContext(const AlgoContext& run, const std::vector<Contig>& contigs) : contigs(contigs)
    {
        ctx = run;
    }
    void place(const char* contig, uint32_t start, uint32_t end, int number)
    {
        for (const Contig& c : contigs)
            if (std::string(c.name) == contig)
                ctx.current_contig = &c;
        ctx.shard = Shard();
        ctx.shard.contig = ctx.current_contig->name;
        ctx.shard.start = start;
        ctx.shard.end = end;
        ctx.shard.number = number;
        ctx.shard_start = start;
        ctx.shard_end = end;
        ctx.shard_number = number;
    }
    AlgoContext ctx;
    const std::vector<Contig>& contigs;
};

// Data lines of a VCF text (header lines dropped).
inline std::vector<std::string> dataLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

inline std::vector<std::string> headerLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '#')
            out.push_back(line);
    return out;
}

inline std::vector<std::string> tabs(const std::string& line)
{
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t t = line.find('\t', p);
        out.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos)
            return out;
        p = t + 1;
    }
}

// The text a shard's result carries, from memory or from the file its part
// spilled to (removed with the result).
inline std::string partText(const VCFWriter::Result& r)
{
    if (!r.part)
        return "";
    return r.part->spilled ? slurp(r.part->path) : std::string(r.part->data.begin(), r.part->data.end());
}

} // namespace vcalltest

#endif
