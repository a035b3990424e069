/*
 * Backs the algo base class and the name registry from which a run creates its algos. Static
 * builder objects fill the registry, then createAlgo looks up argv[0] and lets the builder it
 * finds construct the algo. Mode bits gathered during construction are checked by init against the
 * run mode in the context. Engines take their fetch range from the context's current shard, and
 * ownReadsFrom decides which read starts a window counts as its own. Per-shard temporary names
 * carry the shard number, which keeps the parts of one output apart.
 */
#include "algo/Algo.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Assert.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "base/redact.h"
#include "readdata/Region.h"

namespace {

std::map<std::string, AlgoBuilder*>& registry()
{
    // Function-local: usable by the first registration whatever the order of
    // static initialisation. Never destroyed: it holds no resources, and
    // exit need not walk it.
    static auto* r = new std::map<std::string, AlgoBuilder*>;
    return *r;
}

} // namespace

const char* algoModeName(uint32_t mode)
{
    static const char* const names[] = {"traversal", "sharded traversal", "non-traversal"};
    return mode <= 2 ? names[mode] : "unknown";
}

void Algo::init()
{
    const uint32_t m = ctx_->mode;
    // Help mode is number 31 and so tests bit 31, which printHelp sets. modes_ starts at 1, so an
    // algo that adds nothing accepts traversal alone.
    if (modes_ & (1u << (m % 32)))
        return;
    char buf[256];
    if (m > 2)
        std::snprintf(buf, sizeof(buf), "Algo %s unknown mode %d", name_.c_str(), static_cast<int>(m));
    else
        std::snprintf(buf, sizeof(buf), "Algo %s does not support %s mode", name_.c_str(),
                      algoModeName(m));
    throw RuntimeError(buf);
}

void Algo::declareOutput(const std::string& path)
{
    if (ctx_->files)
        ctx_->files->declareOutput(path, name_);
}

bool Algo::printHelp(const OptionParser& parser, const char* usage)
{
    if (ctx_->mode != MODE_HELP)
        return false;
    addMode(MODE_HELP);
    std::fprintf(stderr, usage, name_.c_str(), name_.c_str());
    parser.printUsage(stderr, "Options for %s:\n", name_.c_str());
    return true;
}

void Algo::requireReferenceAndReads() const
{
    if (!ctx_->reference) {
        if (ctx_->reads)
            throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference and bam input", name_.c_str()));
    }
    if (!ctx_->reads)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing bam input", name_.c_str()));
}

void Algo::destroyEngine(Engine* engine)
{
    delete engine;
}

void Algo::Engine::init()
{
    fetch_start_ = ctx_->shard_start;
    fetch_end_ = ctx_->shard_end;
}

uint32_t Algo::Engine::ownReadsFrom(uint32_t start) const
{
    return ::ownReadsFrom(ctx_->shard, start);
}

// With records [100, 200) and [300, 400) on one contig, the window at 300 takes reads starting
// from 200 on and a window at 350 those from 350 on. The window at 100 gets 0 when its record is
// the contig's first.
uint32_t ownReadsFrom(const Shard& shard, uint32_t start)
{
    const Region* record = shard.region;
    if (!record || start != record->start)
        return start;
    // group is the region's index in the list, so a group above 0 is what makes record[-1] a valid
    // element.
    if (shard.group > 0) {
        const Region& before = record[-1]; // records are one contiguous list
        if (before.contig && record->contig && std::strcmp(before.contig, record->contig) == 0)
            return before.end;
    }
    return 0;
}

void Algo::Engine::exec_no_coor()
{
    const Algo& algo = *algo_;
    // The base does nothing with these reads; the assertion holds the caller to skipping this call
    // for algos that ignore them.
    VASSERT(!algo.ignoreNoCoor());
}

void registerAlgo(const std::string& name, AlgoBuilder* builder)
{
    // A second registration under the same name replaces the first.
    registry()[name] = builder;
}

const std::map<std::string, AlgoBuilder*>& algoRegistry()
{
    return registry();
}

Algo* createAlgo(AlgoContext& ctx, int argc, char** argv)
{
    const char* name = argc > 0 ? argv[0] : "";
    auto it = registry().find(name);
    if (it == registry().end()) {
        std::fprintf(stderr, "Unknown algo %s\n", name);
        return nullptr;
    }
    return it->second->create(ctx, argc, argv);
}

std::vector<std::string> listAlgos()
{
    std::vector<std::string> names;
    for (const auto& [name, builder] : registry())
        if (builder->visibleInHelp())
            names.push_back(name);
    return names;
}

void printAlgoHelp(int nwords, char** words)
{
    if (nwords == 1) {
        std::fprintf(stderr, "\nAvailable algos:\n");
        for (const std::string& n : listAlgos())
            std::fprintf(stderr, "  %s\n", n.c_str());
        std::fprintf(stderr, "\nFor specific algo help information, type\n");
        std::fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    for (int i = 1; i < nwords; ++i) {
        AlgoContext help;
        help.mode = MODE_HELP;
        char* argv[2] = {words[i], nullptr};
        // Construction itself prints the help, through printHelp in the algo's constructor, and
        // the object is then discarded. An unknown name gives null and the loop goes on.
        std::unique_ptr<Algo> algo(createAlgo(help, 1, argv));
    }
}

std::string tempfile(const Algo::Engine& engine, const std::string& file, size_t slen)
{
    // "out.bam" with slen 4 in shard 3 becomes "out_3.bam"; the strict comparison keeps at least
    // one character before the suffix.
    VASSERT(file.size() > (size_t)slen);
    // Built by appends: GCC 12 at -O3 sees a false overlap (-Wrestrict) in
    // the operator+ chain.
    std::string name(file, 0, file.size() - slen);
    name += '_';
    name += std::to_string(engine.context().shard_number);
    name.append(file, file.size() - slen, slen);
    return tempfile(engine.context().tmpdir, name, slen);
}

std::string shardOutputTempfile(const Algo::Engine& engine, const std::string& output)
{
    // With slen 0 the shard number goes last: "out.bam" in shard 3 gives "out.bam_3".
    return tempfile(engine, output == "-" ? "stdout" + std::to_string(getpid()) : output, 0);
}

std::string Algo::algoCommandLine(int argc, char* const* argv) const
{
    std::string text = ctx_->cmdline + " --algo";
    for (int i = 0; i < argc; ++i) {
        text += ' ';
        text += argv[i];
    }
    return redactCredentials(text);
}
