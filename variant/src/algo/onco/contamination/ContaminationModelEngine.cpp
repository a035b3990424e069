// The ContaminationModel engine: per window, the population SNP sites whose
// allele frequency lies in the asked band, and the reads of each sample
// counted there by base.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "algo/onco/contamination/ContaminationModel.h"
#include "algo/vcall/RealignedRead.h"
#include "readdata/BamHeader.h"
#include "readdata/Contig.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

namespace {

// A candidate site of the window.
struct Site {
    uint32_t position;
    char ref, alt;
    double alleleFrequency;
};

bool singleBase(const char* allele)
{
    return allele[0] && !allele[1];
}

// The value of the INFO key AF (the key itself, never a longer one ending in
// AF), read as a leading real; false without it.
bool infoAlleleFrequency(const VCFCache::Event& ev, double& out)
{
    for (EventFieldIterator it(ev, -1); !it.done(); it.next()) {
        if (it.keyLength != 2 || std::strncmp(it.key, "AF", 2) != 0)
            continue;
        if (!it.value || it.valueLength == 0)
            return false;
        const std::string text(it.value, static_cast<size_t>(it.valueLength));
        char* end = nullptr;
        out = std::strtod(text.c_str(), &end);
        return end != text.c_str();
    }
    return false;
}

} // namespace

class ContaminationModel::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, ContaminationModel& owner)
        : Algo::Engine(ctx, owner), algo_(&owner), population_(std::make_unique<VCFCache>(*owner.population))
    {
        // Sample index of each read group: 0 tumor, 1 normal, -1 neither.
        const BamHeader* header = ctx.reads->header();
        for (const ReadGroup& rg : header->readGroups) {
            int index = -1;
            if (rg.sample && owner.tumorSample == rg.sample)
                index = 0;
            else if (rg.sample && !owner.normalSample.empty() && owner.normalSample == rg.sample)
                index = 1;
            sampleOfGroup_.push_back(index);
        }
        samples_ = owner.normalSample.empty() ? 1 : 2;
    }

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

private:
    void findSites(uint32_t start, uint32_t upper);
    void countRead(Read* r, int sample, uint32_t start, uint32_t upper);

    ContaminationModel* algo_;
    std::unique_ptr<VCFCache> population_;
    std::vector<int> sampleOfGroup_;
    int samples_ = 1;
    const char* contig_ = "";
    uint32_t contigEnd_ = 0;
    std::unique_ptr<Result> result_;

    // Window state.
    std::vector<const VCFCache::Event*> events_;
    std::vector<Site> sites_;
    std::vector<uint32_t> positions_;
    std::vector<PileupRecord> counts_; // site-major, one per sample
    std::vector<Read*> reads_;
};

Algo::Engine* ContaminationModel::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void ContaminationModel::Engine::init()
{
    Algo::Engine::init();
    contig_ = ctx_->shard.contig ? ctx_->shard.contig : "";
    contigEnd_ = ctx_->shard_end;
    if (const Contig* c = ctx_->current_contig; c && c->length >= 0)
        contigEnd_ = std::min(contigEnd_, static_cast<uint32_t>(c->length));
    population_->setContig(contig_);
    result_ = std::make_unique<Result>();
}

Algo::Result* ContaminationModel::Engine::finish()
{
    return result_.release();
}

void ContaminationModel::Engine::exec(uint32_t start, uint32_t end)
{
    // A window past the contig's end stops there.
    const uint32_t upper = std::min(end, contigEnd_);
    fetch_start_ = end;
    if (start >= upper)
        return;
    findSites(start, upper);
    const ContaminationModel& algo = *algo_;
    // The cache frees the reads left behind only when asked for reads: a
    // window without sites asks too, or a whole contig's reads stay loaded.
    reads_.clear();
    ctx_->reads->getReads(start, upper, algo.readFlagMask, reads_);
    if (sites_.empty())
        return;

    counts_.clear();
    for (const Site& s : sites_)
        for (int k = 0; k < samples_; ++k)
            counts_.push_back({contig_, s.position, s.alleleFrequency, 0, 0, 0, 0, 0});
    for (Read* r : reads_) {
        const ReadGroup* rg = readGroupOf(r);
        const int sample = rg && rg->index >= 0 && static_cast<size_t>(rg->index) < sampleOfGroup_.size()
                               ? sampleOfGroup_[static_cast<size_t>(rg->index)]
                               : -1;
        if (sample >= 0)
            countRead(r, sample, start, upper);
    }
    for (size_t i = 0; i < sites_.size(); ++i) {
        result_->tumorSites.push_back(counts_[i * static_cast<size_t>(samples_)]);
        if (samples_ == 2)
            result_->normalSites.push_back(counts_[i * 2 + 1]);
    }
}

void ContaminationModel::Engine::findSites(uint32_t start, uint32_t upper)
{
    const ContaminationModel& algo = *algo_;
    events_.clear();
    sites_.clear();
    positions_.clear();
    population_->advance(start, upper);
    population_->getEvents(start, upper, events_);
    for (size_t i = 0; i < events_.size(); ++i) {
        const VCFCache::Event* ev = events_[i];
        // A position with two or more records is left out entirely.
        if ((i > 0 && events_[i - 1]->start == ev->start) ||
            (i + 1 < events_.size() && events_[i + 1]->start == ev->start))
            continue;
        if (ev->start < 0 || static_cast<uint32_t>(ev->start) < start || static_cast<uint32_t>(ev->start) >= upper)
            continue;
        if (!ev->has(VCFCache::Event::INFO) || !singleBase(ev->column(VCFCache::Event::REF)) ||
            !singleBase(ev->column(VCFCache::Event::ALT)))
            continue;
        double af = 0;
        if (!infoAlleleFrequency(*ev, af) || !(algo.minAf < af && af < algo.maxAf))
            continue;
        const auto upperCase = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
        sites_.push_back({static_cast<uint32_t>(ev->start), upperCase(ev->column(VCFCache::Event::REF)[0]),
                          upperCase(ev->column(VCFCache::Event::ALT)[0]), af});
        positions_.push_back(static_cast<uint32_t>(ev->start));
    }
}

void ContaminationModel::Engine::countRead(Read* r, int sample, uint32_t start, uint32_t upper)
{
    const ContaminationModel& algo = *algo_;
    uint32_t from = std::max(start, r->pos);
    uint32_t to = std::min(upper, r->end);
    const auto first = std::lower_bound(positions_.begin(), positions_.end(), from);
    if (first == positions_.end() || *first >= to)
        return;
    // The adapter bases of a short fragment are left out.
    const ReadSpan span = adapterClippedSpan(*r);
    from = std::max(from, span.from);
    to = std::min(to, span.to);
    if (from >= to)
        return;
    const bool lowMapq = r->mapq < algo.minMapQual;
    const uint8_t* quals = nullptr;
    BlockIter it;
    Read::initBlockIter(r, &it, from, to, BLOCK_ALIGNED | BLOCK_DELETION);
    while (Read::nextBlock(r, &it)) {
        if (it.rend <= it.rbeg)
            continue;
        const auto lo = std::lower_bound(positions_.begin(), positions_.end(), it.rbeg);
        const auto hi = std::lower_bound(lo, positions_.end(), it.rend);
        for (auto p = lo; p != hi; ++p) {
            const size_t site = static_cast<size_t>(p - positions_.begin());
            PileupRecord& rec = counts_[site * static_cast<size_t>(samples_) + static_cast<size_t>(sample)];
            if (lowMapq || it.kind == BLOCK_DELETION) {
                rec.filteredCount += 1;
                continue;
            }
            // A read touches a site or two: its bases are read one at a
            // time rather than unpacked whole.
            if (!quals)
                quals = r->quals();
            const uint32_t q = *p - it.rbeg + it.qbeg;
            if (quals[q] < algo.minBaseQual)
                continue;
            const char base = r->baseAt(q);
            if (base == sites_[site].ref)
                rec.refCount += 1;
            else if (base == sites_[site].alt)
                rec.altCount += 1;
            else if (base != 'N')
                rec.otherAltCount += 1;
        }
    }
}
