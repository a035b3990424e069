// The ContaminationAssessment engine: per window, the population sites where
// the genotype VCF says the individual is homozygous for the alternate
// allele, the pile-up of counted bases there, and one evidence record per
// site and category.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/site_evidence.h"
#include "algo/metrics/MetricsFile.h"
#include "algo/onco/ContaminationAssessment.h"
#include "algo/shard_files.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/Contig.h"
#include "readdata/FAHandle.h"
#include "readdata/Read.h"
#include "readdata/ReadCache.h"
#include "readdata/VCFCache.h"

namespace {

// Bits of flags_, one byte per window position. SITE_HOM_VAR is set only where SITE_POPULATION
// already is, so a test of the second bit proves both.
enum : uint8_t { SITE_POPULATION = 1, SITE_HOM_VAR = 2 };
enum : uint8_t { ENTRY_COUNTED = 1 };

// One read's base at a site.
struct PileupEntry {
    // Points at a read in reads_, so an entry is good only until exec clears that list for the
    // next window.
    const Read* read;
    uint8_t base; // 0-3 ACGT, 4 other
    uint8_t quality;
    uint8_t flags;
    int32_t category; // -1: none
};

// False for an empty allele, an indel such as "AT" and a list such as "A,C". The second character
// is looked at only when the first exists.
bool singleBase(const char* allele)
{
    return allele[0] && !allele[1];
}

} // namespace

class ContaminationAssessment::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, ContaminationAssessment& owner)
        : Algo::Engine(ctx, owner), algo_(&owner), popCache_(std::make_unique<VCFCache>(*owner.popCache)),
          genotypeCache_(std::make_unique<VCFCache>(*owner.genotypeCache))
    {
    }
    // Cleans up after an engine that is dropped before finish has handed the report over. After a
    // normal finish both members are empty and nothing happens here.
    ~Engine() override
    {
        if (report_)
            std::fclose(report_);
        if (!reportName_.empty())
            removeTempFile(reportName_);
    }

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

private:
    void findSites(uint32_t a, uint32_t b);
    void buildPileups(uint32_t a, uint32_t b);
    void processSite(size_t k);
    void dumpEntries(const std::vector<const PileupEntry*>& entries);

    ContaminationAssessment* algo_;
    std::unique_ptr<VCFCache> popCache_, genotypeCache_;
    FILE* report_ = nullptr;
    std::string reportName_;
    std::unique_ptr<Result> result_;
    const char* contig_ = "";
    // The smaller of shard end and contig length; it bounds the reference read in exec, not the
    // window itself.
    uint32_t contigEnd_ = 0;

    // Window state, rebuilt by every exec.
    uint32_t winStart_ = 0;
    std::vector<uint8_t> flags_;
    std::vector<SiteInfo> info_;
    std::vector<char> ref_;
    std::vector<uint32_t> sitePositions_;
    EventIndex index_;
    // Entry k belongs to sitePositions_[k] and to index_.locus(k). The vector only grows, so
    // entries past sitePositions_.size() may hold an older window's data and must not be read.
    std::vector<std::vector<PileupEntry>> pileups_;
    std::vector<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
    // Per site: the counted entries by category.
    std::vector<uint32_t> byCategory_;
    // Category d owns byCategory_[categoryStart_[d]] up to, but not including,
    // byCategory_[categoryStart_[d + 1]]. The values there are indexes into the site's pile-up.
    std::vector<uint32_t> categoryStart_;
    // Quality in the low byte, 0x100 added for the major allele, so plain integer sorting puts the
    // minor allele first and orders by quality within each allele.
    std::vector<uint16_t> evidenceKeys_;
};

Algo::Engine* ContaminationAssessment::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void ContaminationAssessment::Engine::init()
{
    Algo::Engine::init();
    const ContaminationAssessment& a = *algo_;
    contig_ = ctx_->shard.contig ? ctx_->shard.contig : "";
    contigEnd_ = ctx_->shard_end;
    // A negative length is ignored, leaving the shard end as the only bound.
    if (const Contig* c = ctx_->current_contig; c && c->length >= 0)
        contigEnd_ = std::min(contigEnd_, static_cast<uint32_t>(c->length));
    popCache_->setContig(contig_);
    genotypeCache_->setContig(contig_);
    result_ = std::make_unique<Result>();
    // One record list per category, present from the start because processSite indexes siteData by
    // category number.
    result_->siteData.resize(a.categoryCount());
    if (!a.baseReport.empty()) {
        reportName_ = tempfile(*this, a.baseReport, 0);
        report_ = openShardFile(reportName_, "w", O_WRONLY | O_TRUNC);
        if (!report_)
            throw RuntimeError(a.name() + ": failed to open temp file " + reportName_ + ", " + std::strerror(errno));
    }
}

// Gives the result away, so it can run once per init: a second call would find result_ null and
// dereference it.
Algo::Result* ContaminationAssessment::Engine::finish()
{
    std::unique_ptr<Result> r = std::move(result_);
    if (report_) {
        FILE* f = report_;
        // Forgotten before the close, so that the destructor does not close the stream again if
        // the throw below happens. reportName_ is still set then, and the destructor removes the
        // file.
        report_ = nullptr;
        if (const int err = closeStream(f))
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to close file %s: %s\n", algo_->name().c_str(),
                                             reportName_.c_str(), std::strerror(err)));
    }
    // The result owns the part file from here.
    r->tempName.swap(reportName_);
    // The swap left the result's former tempName here; clearing it keeps the destructor from
    // removing a file under that name.
    reportName_.clear();
    return r.release();
}

// Handles the half-open window [a, b). The site index needs the sites and the pile-ups need the
// index, so the steps below cannot change places.
void ContaminationAssessment::Engine::exec(uint32_t a, uint32_t b)
{
    // Nothing before the window end is needed again.
    fetch_start_ = b;
    if (a >= b)
        return;
    const ContaminationAssessment& algo = *algo_;
    result_->baseCount += b - a;
    const uint32_t n = b - a;
    winStart_ = a;
    flags_.assign(n, 0);
    info_.assign(n, SiteInfo{});
    ref_.assign(n, 'N');
    // Positions past the contig end keep 'N'. With a = 900, b = 1100 and a contig end of 1000, the
    // first 100 bases are read and the last 100 stay 'N'.
    const uint32_t refEnd = std::min(b, contigEnd_);
    if (a < refEnd && ctx_->reference->getSequence(contig_, a, refEnd, ref_.data()) < 0)
        throw RuntimeError(algo.name() + ": failed to read the reference at " + contig_ + ":" + std::to_string(a + 1));
    for (uint32_t i = 0; i < n; ++i)
        info_[i].refBase = ref_[i];

    reads_.clear();
    ctx_->reads->getReads(a, b, algo.readFlagMask, reads_);
    // A window without reads is in baseCount already, but its sites never reach popSiteCount or
    // homVarSiteCount, since findSites is not run.
    if (reads_.empty())
        return;
    findSites(a, b);
    if (sitePositions_.empty())
        return;
    index_.init(a, b, sitePositions_);
    // Never shrunk, so the inner vectors keep their memory from window to window; clear below
    // empties them without releasing it.
    if (pileups_.size() < sitePositions_.size())
        pileups_.resize(sitePositions_.size());
    for (size_t k = 0; k < sitePositions_.size(); ++k) {
        pileups_[k].clear();
        pileups_[k].reserve(1000);
    }
    buildPileups(a, b);
    // A site that no read covers is skipped here, so it does not add to coveredCount even when
    // minDepth is 0.
    for (size_t k = 0; k < sitePositions_.size(); ++k)
        if (!pileups_[k].empty())
            processSite(k);
}

// Two passes in a fixed order: the population VCF marks positions and fills in their alleles, then
// the genotype VCF picks the homozygous ones among those marked.
void ContaminationAssessment::Engine::findSites(uint32_t a, uint32_t b)
{
    const ContaminationAssessment& algo = *algo_;
    // Keeps single-base records that start inside the window. A record starting before a would
    // make start - a wrap around and index far outside flags_; the sign test comes first because
    // the cast would turn a negative start into a large position.
    auto startsHere = [a, b](const VCFCache::Event* ev) {
        return ev->start >= 0 && static_cast<uint32_t>(ev->start) >= a && static_cast<uint32_t>(ev->start) < b &&
               ev->has(VCFCache::Event::INFO) && singleBase(ev->column(VCFCache::Event::REF)) &&
               singleBase(ev->column(VCFCache::Event::ALT));
    };
    events_.clear();
    popCache_->advance(a, b);
    popCache_->getEvents(a, b, events_);
    for (const VCFCache::Event* ev : events_) {
        if (!startsHere(ev))
            continue;
        const uint32_t i = static_cast<uint32_t>(ev->start) - a;
        // The counter goes up per accepted record, not per position: two records at one position
        // count twice, and the later one's alleles stay.
        if (parsePopulationAlleles(ev->column(VCFCache::Event::INFO), algo.population, info_[i])) {
            flags_[i] |= SITE_POPULATION;
            result_->popSiteCount += 1;
        }
    }
    events_.clear();
    genotypeCache_->advance(a, b);
    genotypeCache_->getEvents(a, b, events_);
    for (const VCFCache::Event* ev : events_) {
        if (!startsHere(ev) || !ev->has(VCFCache::Event::SAMPLE))
            continue;
        const uint32_t i = static_cast<uint32_t>(ev->start) - a;
        if (!(flags_[i] & SITE_POPULATION))
            continue;
        if (!isHomVarGenotype(ev->column(VCFCache::Event::FORMAT), ev->column(VCFCache::Event::SAMPLE),
                              algo.genotypeSampleIndex))
            continue;
        flags_[i] |= SITE_HOM_VAR;
        result_->homVarSiteCount += 1;
        info_[i].altBase = ev->column(VCFCache::Event::ALT)[0];
    }
    // Built from the flags and not from the events, which makes the list ascending and free of
    // duplicates, as EventIndex::init requires.
    sitePositions_.clear();
    for (uint32_t i = 0; i < b - a; ++i)
        if (flags_[i] & SITE_HOM_VAR)
            sitePositions_.push_back(a + i);
}

// Walks the reads once and drops each base that lies on a site into that site's pile. Within a
// pile the entries therefore follow the order of reads_.
void ContaminationAssessment::Engine::buildPileups(uint32_t a, uint32_t b)
{
    const ContaminationAssessment& algo = *algo_;
    for (Read* r : reads_) {
        uint32_t from = std::max(a, r->pos);
        uint32_t to = std::min(b, r->end);
        // Cheap way out for reads that touch no site: with sites at 105 and 120, a read over [106,
        // 120) has one site before either end and is skipped. The from >= to test must come first,
        // as the index only accepts positions within the window.
        if (from >= to || index_.getEventCntBefore(from) == index_.getEventCntBefore(to))
            continue;
        // The adapter bases of a short fragment are left out.
        const ReadSpan span = adapterClippedSpan(*r);
        from = std::max(from, span.from);
        to = std::min(to, span.to);
        if (from >= to)
            continue;
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        const int32_t category = algo.categoryOf(r);
        const bool mapqPasses = r->mapq >= algo.minMapQual;
        BlockIter it;
        Read::initBlockIter(r, &it, from, to, BLOCK_ALIGNED);
        while (Read::nextBlock(r, &it)) {
            if (it.kind != BLOCK_ALIGNED)
                continue;
            // Sites k0 up to k1 - 1 are those with rbeg <= locus < rend, so the loop below visits
            // just the sites in this block.
            const uint64_t k0 = index_.getEventCntBefore(it.rbeg);
            const uint64_t k1 = index_.getEventCntBefore(it.rend);
            if (k0 == k1)
                continue;
            // Fetched at the first block that holds a site, so a read whose sites all fall outside
            // its aligned blocks never needs them.
            if (!bases) {
                bases = r->bases();
                quals = r->quals();
            }
            for (uint64_t k = k0; k < k1; ++k) {
                const uint32_t pos = index_.locus(k);
                // Inside an aligned block read and reference advance together: with rbeg = 1000
                // and qbeg = 12, position 1007 is read offset 19.
                const uint32_t q = it.qbeg + (pos - it.rbeg);
                PileupEntry e;
                e.read = r;
                e.base = baseIndexTable[static_cast<uint8_t>(bases[q])];
                e.quality = quals[q];
                // Bases below either quality limit are stored too, with no flag. They appear in
                // the "org pileup" dump, and processSite leaves them out of depth and evidence.
                e.flags = e.quality >= algo.minBaseQual && mapqPasses ? ENTRY_COUNTED : 0;
                e.category = category;
                pileups_[k].push_back(e);
            }
        }
    }
}

void ContaminationAssessment::Engine::dumpEntries(const std::vector<const PileupEntry*>& entries)
{
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    char buf[1024];
    for (const PileupEntry* e : entries) {
        std::snprintf(buf, sizeof buf, "%s %d %d %d", e->read->name, e->read->mapq, indexBaseTable[e->base],
                      e->quality);
        lines.emplace_back(buf);
    }
    // Sorting the text makes the dump independent of the order in which the reads arrived.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        std::fprintf(stderr, "%s\n", l.c_str());
    std::fprintf(stderr, "Total cnt = %zu\n", lines.size());
}

// Splits one pile by category, then makes at most one record per category. A category with too
// little depth gives nothing, and one whose alleles do not fit is counted as covered but gives no
// record.
void ContaminationAssessment::Engine::processSite(size_t k)
{
    const ContaminationAssessment& algo = *algo_;
    const std::vector<PileupEntry>& pile = pileups_[k];
    const uint32_t pos = sitePositions_[k];
    const SiteInfo& site = info_[pos - winStart_];
    const bool dumpSites = (algo.debugFlags & 1) != 0;
    if (dumpSites) {
        std::fprintf(stderr, "Locus: %u\n", pos + 1);
        std::fputs("org pileup:\n", stderr);
        std::vector<const PileupEntry*> all;
        for (const PileupEntry& e : pile)
            all.push_back(&e);
        dumpEntries(all);
    }

    // The counted entries, by category in pile-up order.
    const size_t ncat = algo.categoryCount();
    // A counting sort: tallies go one slot to the right and are then summed. Categories with 3, 0
    // and 2 entries give starts 0, 3, 3, 5.
    categoryStart_.assign(ncat + 1, 0);
    for (const PileupEntry& e : pile)
        if ((e.flags & ENTRY_COUNTED) && e.base <= 3 && e.category >= 0 && static_cast<size_t>(e.category) < ncat)
            categoryStart_[static_cast<size_t>(e.category) + 1] += 1;
    for (size_t d = 0; d < ncat; ++d)
        categoryStart_[d + 1] += categoryStart_[d];
    byCategory_.resize(categoryStart_[ncat]);
    {
        // Write positions advance in a copy, as categoryStart_ is still needed to find each range.
        // The condition in this loop must equal the one in the tally loop, or entries would run
        // into the next category or past the end.
        std::vector<uint32_t> next(categoryStart_.begin(), categoryStart_.end() - 1);
        for (uint32_t i = 0; i < pile.size(); ++i) {
            const PileupEntry& e = pile[i];
            if ((e.flags & ENTRY_COUNTED) && e.base <= 3 && e.category >= 0 && static_cast<size_t>(e.category) < ncat)
                byCategory_[next[static_cast<size_t>(e.category)]++] = i;
        }
    }

    // An allele letter that maps above 3 matches no entry, because the entries kept have bases 0
    // to 3; its count is then 0.
    const int major = baseIndexTable[static_cast<uint8_t>(site.majorAllele)];
    const int minor = baseIndexTable[static_cast<uint8_t>(site.minorAllele)];
    for (size_t d = 0; d < ncat; ++d) {
        const uint32_t* first = byCategory_.data() + categoryStart_[d];
        const uint32_t* last = byCategory_.data() + categoryStart_[d + 1];
        const char* category = algo.categories[d].c_str();
        if (dumpSites) {
            std::fprintf(stderr, "Category: %s\n", category);
            std::fputs("filtered pileup:\n", stderr);
            std::vector<const PileupEntry*> chosen;
            for (const uint32_t* i = first; i < last; ++i)
                chosen.push_back(&pile[*i]);
            dumpEntries(chosen);
        }
        const uint64_t depth = static_cast<uint64_t>(last - first);
        // A negative minDepth acts as 0; cast directly it would become a huge number and reject
        // every category.
        if (depth < static_cast<uint64_t>(std::max(algo.minDepth, 0)))
            continue;
        result_->coveredCount += 1;
        // The individual is homozygous for altBase, so only where that is the population's rarer
        // allele do reads of the major allele point to someone else's DNA.
        if (site.minorAllele != site.altBase)
            continue;
        uint64_t counts[4] = {0, 0, 0, 0};
        for (const uint32_t* i = first; i < last; ++i)
            counts[pile[*i].base] += 1;

        ContaminationData rec;
        // Only the pointer is stored, so the contig name has to outlive the result.
        rec.contig = contig_;
        rec.position = pos;
        rec.maf = site.maf;
        rec.basesMismatching = major <= 3 ? counts[major] : 0;
        rec.basesMatching = minor <= 3 ? counts[minor] : 0;
        rec.otherBases = depth - rec.basesMismatching - rec.basesMatching;

        if (report_ || dumpSites) {
            char line[1024];
            std::snprintf(line, sizeof line,
                          "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
                          "\t%" PRIu64 "\t%" PRIu64 "\n",
                          category, contig_, static_cast<int>(pos + 1), site.refBase, site.majorAllele,
                          site.minorAllele, site.minorAllele, site.minorAllele, site.maf, rec.basesMismatching,
                          rec.basesMatching, counts[0], counts[1], counts[2], counts[3]);
            if (report_)
                std::fputs(line, report_);
            if (dumpSites)
                std::fputs(line, stderr);
        }

        // The reads of the two alleles by quality; the fit in read order.
        evidenceKeys_.clear();
        // popFit is a floating-point sum and depends on the order of its terms, which is why it is
        // taken before the keys are sorted. Reads with a third base count in depth but add neither
        // fit nor evidence.
        for (const uint32_t* i = first; i < last; ++i) {
            const PileupEntry& e = pile[*i];
            const double err = algo.tables.errorProbTable[e.quality];
            if (e.base == minor) {
                rec.popFit += std::log(err);
                evidenceKeys_.push_back(e.quality);
            } else if (e.base == major) {
                rec.popFit += std::log(site.maf + err);
                evidenceKeys_.push_back(static_cast<uint16_t>(0x100 | e.quality));
            }
        }
        std::sort(evidenceKeys_.begin(), evidenceKeys_.end());
        // Collapses equal keys into one item with a count. Keys 30, 30, 37, 0x11e become two minor
        // reads of quality 30, one minor of 37 and one major of 30.
        for (size_t i = 0; i < evidenceKeys_.size();) {
            size_t j = i;
            while (j < evidenceKeys_.size() && evidenceKeys_[j] == evidenceKeys_[i])
                ++j;
            rec.evidence.push_back({static_cast<uint32_t>(j - i), static_cast<uint8_t>(evidenceKeys_[i] & 0xff),
                                    static_cast<uint8_t>(evidenceKeys_[i] >> 8)});
            i = j;
        }
        // The record lives on in the result after the window is gone, so spare capacity would add
        // up over the sites.
        rec.evidence.shrink_to_fit();
        rec.p = majorAlleleProbability(rec.basesMismatching, rec.basesMatching, contig_, pos);
        if (dumpSites) {
            std::fprintf(stderr, "pop fit: %1.4f\n", rec.popFit);
            std::vector<double> bins(static_cast<size_t>(algo.grid), 0.0);
            rec.addLikelihoods(algo.grid, 0, algo.grid, algo.tables.errorProbTable, bins.data());
            for (double v : bins)
                std::fprintf(stderr, "%1.4f,", v);
            std::fputc('\n', stderr);
        }
        result_->siteData[d].push_back(std::move(rec));
        result_->recordCount += 1;
    }
}
