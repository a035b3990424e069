#ifndef VARIANT_ALGO_REALIGNER_H
#define VARIANT_ALGO_REALIGNER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/RealignMateFixer.h"
#include "algo/RealignTargets.h"
#include "algo/ReadWriterAlgo.h"
#include "readdata/Region.h"

class AlignedRead;
class IntervalList;
class VCFCache;

// The process-wide debug bits of the realigner (environment dbglevel).
uint32_t realignerDebugLevel();
void setRealignerDebugLevel(uint32_t level);

// The algo "Realigner": writes every read like ReadWriter, after moving the
// reads around candidate indels (from the reads and from known sites) onto
// the one alignment that explains them best. Every read passes through a
// mate fixer that keeps pairs consistent and the output sorted.
class Realigner : public ReadWriterAlgo {
public:
    class Engine;

    Realigner(AlgoContext& ctx, int argc, char** argv);
    ~Realigner() override;

    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const std::vector<std::unique_ptr<VCFCache>>& knownSites() const { return knownSites_; }
    uint32_t chunkSize() const { return chunkSize_; }
    bool hasIntervalList() const { return hasIntervalList_; }
    uint32_t targetReadMask() const { return targetReadMask_; }
    const RegionMap& intervals() const { return intervals_; }
    bool allGroupsExcluded() const { return allGroupsExcluded_; }
    bool someGroupsExcluded() const { return someGroupsExcluded_; }
    uint32_t maxIsizeForMatefix() const { return maxIsizeForMatefix_; }

    // Read groups of platforms whose indel errors realignment would spread.
    static bool excludedPlatform(const char* platform);

private:
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    uint32_t chunkSize_ = 10000;
    bool hasIntervalList_ = false;
    uint32_t targetReadMask_ = 0x3F0704;
    RegionMap intervals_;
    std::unique_ptr<IntervalList> intervalList_; // the names intervals_ points at
    bool allGroupsExcluded_ = false;
    bool someGroupsExcluded_ = false;
    uint32_t maxIsizeForMatefix_ = 3000;
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(AlgoContext& ctx, Realigner& algo);
    ~Engine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;

    using CleanedMap = std::unordered_map<Read*, std::unique_ptr<AlignedRead>>;
    // Realigns the reads of one target; fills cleaned with the reads it moved.
    virtual void cleanReads(const RealignEvent& e, const std::vector<Read*>& toClean,
                            CleanedMap& cleaned);

protected:
    Realigner& realigner() const { return static_cast<Realigner&>(*algo_); }

    void collectEvents(uint32_t from, uint32_t to);
    void emitReads(uint32_t position);
    void processTarget(const RealignEvent& e);
    void emitTargetReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                         CleanedMap& cleaned);
    // Drops the list elements before the anchor; the index of the first
    // element after it (0 without anchor). False when the anchor is gone.
    bool dropEmitted(size_t& first);
    bool excludedRead(const Read* r, const RealignEvent& e) const;
    void debugRecord(const char* title, Read* r, const bam1_t* rec = nullptr);

    RealignMateFixer mateFixer_;
    std::vector<LocusMark> loci_;
    uint32_t lastLocus_ = 0;
    std::vector<RealignEvent> events_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    uint32_t chunkSize_;
    bool allGroupsExcluded_, someGroupsExcluded_;
    uint32_t maxIsizeForMatefix_;
    bool hasIntervalList_;
    const RegionMap* intervals_;
    int32_t intervalIndex_ = 0;
    const std::vector<Region>* contigIntervals_ = nullptr;
    Read* lastEmitted_ = nullptr;
    std::vector<Read*> pending_;  // this window's reads
    size_t next_ = 0;             // first of them not handed on yet
    std::vector<Read*> listed_;   // scratch of collectEvents
    std::vector<const void*> sites_; // scratch of collectEvents
    uint32_t debug_ = 0;
};

#endif
