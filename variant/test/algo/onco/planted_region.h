#ifndef VARIANT_TEST_ALGO_ONCO_PLANTED_REGION_H
#define VARIANT_TEST_ALGO_ONCO_PLANTED_REGION_H

// A tumor-normal region caller run on a planted region: reads around the
// locus, each explaining one haplotype best, SNV and deletion events, and
// the emitted data lines.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/VIdevurizida.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/Read.h"
#include "readdata/ReadClip.h"
#include "readdata/VCFRecord.h"
#include "videvurizida_fixture.h"

namespace videvurizida {

// Keeps the data lines the engine emits.
class CaptureEngine : public VIdevurizida::Engine {
public:
    using VIdevurizida::Engine::Engine;
    void emit(VCFRecord& record) override
    {
        std::string line;
        record.appendLine(line, {"S1", "S2"});
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// Column c (0-based) of a data line.
inline std::string column(const std::string& line, int c)
{
    size_t from = 0;
    for (int i = 0; i < c; i++)
        from = line.find('\t', from) + 1;
    return line.substr(from, line.find_first_of("\t\n", from) - from);
}

// The value of INFO key, "" without it, "flag" for a flag.
inline std::string info(const std::string& line, const std::string& key)
{
    const std::string field = ";" + column(line, 7) + ";";
    size_t at = field.find(";" + key + "=");
    if (at != std::string::npos) {
        at += key.size() + 2;
        return field.substr(at, field.find(';', at) - at);
    }
    return field.find(";" + key + ";") != std::string::npos ? "flag" : "";
}


// Reads of a planted region: each supports one haplotype (log10 -1 for it,
// -5 for the others).
struct PlantedRead {
    std::string rg;
    int haplotype;
    int flag = 0;
    int mapq = 60;
};

struct Planted {
    std::vector<PlantedRead> reads;
    int haplotypes = 2;
    std::vector<std::pair<uint32_t, int>> events; // position, haplotype (an SNP)
    // A deletion of haplotype 1: position, REF length (its ALT the first base).
    std::vector<std::pair<uint32_t, int>> deletions;
};

inline std::vector<PlantedRead> many(const std::string& rg, int n, int haplotype, int flag = 0)
{
    return std::vector<PlantedRead>(static_cast<size_t>(n), PlantedRead{rg, haplotype, flag});
}

inline Planted plant(std::vector<std::vector<PlantedRead>> groups, std::vector<std::pair<uint32_t, int>> events,
              int haplotypes = 2)
{
    Planted p;
    for (auto& g : groups)
        p.reads.insert(p.reads.end(), g.begin(), g.end());
    p.events = std::move(events);
    p.haplotypes = haplotypes;
    return p;
}

// Runs the region caller of an engine made with args over planted and
// returns the emitted lines.
// The region caller under test; the engine's own without one.
using RegionCaller = std::function<void(VIdevurizida::Engine&, VIdevurizida::CalledRegion&)>;

inline std::vector<std::string> callPlanted(const ScratchDir& dir, Genome& genome, const Planted& planted,
                                            std::vector<std::string> args, bool paired = true,
                                            const RegionCaller& caller = nullptr)
{
    std::vector<SamRead> sam;
    std::map<std::string, const PlantedRead*> byName;
    for (size_t i = 0; i < planted.reads.size(); i++) {
        SamRead r = around(genome, "r" + std::to_string(i), planted.reads[i].rg);
        r.flag = planted.reads[i].flag;
        r.mapq = planted.reads[i].mapq;
        sam.push_back(r);
        byName[r.name] = &planted.reads[i];
    }
    CallerRun run(dir, genome, sam, 0, paired ? "@RG\tID:g1\tSM:S1\n@RG\tID:g2\tSM:S2\n" : "@RG\tID:g1\tSM:S1\n");
    if (!paired)
        args.insert(args.begin(), {"--tumor_sample", "S1"});
    auto a = makeAlgo(dir, run, paired ? withPair(args) : args);
    CaptureEngine e(run.ctx, *a);
    prepare(run, e, 0, 3000);
    if (e.dbsnp)
        e.dbsnp->advance(P - 100, P + 100);
    for (auto& c : e.cosmicCaches)
        c->advance(P - 100, P + 100);
    for (auto& c : e.ponCaches)
        c->advance(P - 100, P + 100);
    std::vector<Read*> reads;
    e.fetchRegion(Region{"chr1", P - 100, P + 100}, reads);
    std::vector<ReadClip> clips;
    makeReadClips(P - 100, P + 100, reads, clips);
    const size_t H = static_cast<size_t>(planted.haplotypes);
    std::vector<double> matrix;
    for (const ReadClip& c : clips)
        for (size_t h = 0; h < H; h++)
            matrix.push_back(static_cast<int>(h) == byName.at(c.read->name)->haplotype ? -1.0 : -5.0);
    std::vector<Allele> haplotypes(H);
    haplotypes[0].isRef = 1;
    static const std::string alts = "ACGT";
    VIdevurizida::AlleleEventMap events;
    for (const auto& [pos, h] : planted.events) {
        const char base = genome.seq("chr1")[pos];
        const char* alt = &alts[(alts.find(base) + static_cast<size_t>(h)) % 4];
        events[pos].push_back(VIdevurizida::AlleleEvent{h, genome.seq("chr1").data() + pos, 1, 0, alt, 1, 0});
    }
    for (const auto& [pos, length] : planted.deletions) {
        const char* at = genome.seq("chr1").data() + pos;
        events[pos].push_back(VIdevurizida::AlleleEvent{1, at, length, 0, at, 1, VIdevurizida::kNotSubstitution});
    }
    std::vector<int> status(clips.size(), 3), mates(clips.size(), -1);
    VIdevurizida::CalledRegion region;
    region.calling = Region{"chr1", P - 20, P + 20};
    region.reads = &reads;
    region.clips = &clips;
    region.haplotypes = &haplotypes;
    region.mates = &mates;
    region.likelihoods = &matrix;
    region.events = &events;
    region.clipStatus = &status;
    if (caller)
        caller(e, region);
    else
        e.callRegion(region);
    delete e.finish();
    return e.lines;
}

} // namespace videvurizida

#endif
