#ifndef VARIANT_ALGO_VCALL_GVCFTYPER_H
#define VARIANT_ALGO_VCALL_GVCFTYPER_H

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/VariantCallEngine.h"
#include "algo/annotator/Annotator.h"
#include "base/coop.h"
#include "readdata/Region.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"

class FAHandle;

// One allele of a joint-genotyping site: a view of its characters (in a
// record's line, a shared constant, the engine's allele buffer or a one-byte
// symbolic code) and its code in the merged site.
struct AlleleRef {
    // Index codes besides k > 0, position k (1-based) in the merged ALT list.
    enum : int32_t {
        NON_REF = 0,  // the input's <NON_REF>
        SPAN_DEL = -1, // "*", or a deletion passing over the position
        ABSENT = -2,  // not at this position, or pruned
    };

    bool equals(const char* t, int32_t n) const { return length == n && memcmp(text, t, static_cast<size_t>(n)) == 0; }
    bool isNonRef() const { return equals(VCFRecord::nonRefAllele.bases, VCFRecord::nonRefAllele.length); }
    bool isStar() const
    {
        return equals(VCFRecord::spanningDeletionAllele.bases, VCFRecord::spanningDeletionAllele.length);
    }
    // A one-byte code: <NON_REF>, or a symbolic name without a code.
    bool isSymbolic() const { return length == 1 && static_cast<unsigned char>(text[0]) < 32; }

    const char* text = nullptr;
    int32_t length = 0; // 0: dropped
    int32_t index = 0;
};

// One input's record at the site being genotyped, its alleles parsed.
struct SampleSite {
    const VCFCache::Event* record = nullptr;
    const char* ref = nullptr;
    int32_t refLength = 0;
    std::vector<AlleleRef> alts;
};

// One merged sample's FORMAT values, in merged allele order.
struct SampleFormat {
    std::vector<int32_t> ad;  // empty: no AD
    std::vector<int32_t> sac; // two per allele; empty: no SAC
    int32_t dp = 0;
    std::vector<std::pair<std::string_view, std::string_view>> other; // copied through
};

// The bases a called deletion removes: [start, end) of the engine's contig.
struct SpanningDeletion {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

// A record with an allele other than <NON_REF>.
bool isVariantRecord(const VCFCache::Event& e);

// The starts, sorted and distinct, of the inputs' variant records that begin
// in [floor, pos) and reach into pos: the deletions a window starting at pos
// must know. The caches are left holding [keep, pos + 1).
std::vector<uint32_t> variantStartsReaching(const std::vector<VCFCache*>& caches, uint32_t keep, uint32_t floor,
                                            uint32_t pos);

// The reference of [start - 10, end + 110) (cut at 0 and at the contig's end)
// into bases; end is lowered to the contig's end when it lies beyond.
void fetchReferenceWindow(FAHandle* reference, const char* contig, uint32_t start, uint32_t& end,
                          std::vector<char>& bases, uint32_t& refStart, uint32_t& refEnd);

// Joint genotyping: merges the GVCFs of many samples site by site and
// genotypes all samples together into one VCF, either shard by shard (each
// walker reads every input over its shard) or, with io_threads, by streaming
// the inputs through two task pools of its own.
class GVCFtyper : public VariantCallAlgo {
public:
    class Engine;
    class ShardEngine;
    class StreamEngine;
    class StreamResult;
    class StreamHandler;
    class Streamer;
    struct StreamTask;

    GVCFtyper(AlgoContext& ctx, int argc, char** argv);
    ~GVCFtyper() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    // Opens and checks the inputs, merges their headers, samples and
    // ploidies, and sets up the output header and the annotations.
    void mergeVCFHeaders();
    // Opens inputs [first, last) into caches, merges their headers into
    // header, fills their column maps and the ploidies of header's samples.
    static void loadInputHeaders(const std::vector<std::string>& inputs, size_t first, size_t last,
                                 const GenomeIndex::Param& param, std::vector<VCFCache*>& caches,
                                 VCFHeader& header, std::vector<std::vector<int>>& columnMaps,
                                 std::vector<int>& ploidies, const std::vector<Contig>& contigs,
                                 const std::map<std::string, int>& contigMap);

    // The number of alleles of a GT value ("." counts one).
    static int genotypePloidy(std::string_view gt);

    int32_t maxAltAlleles = 100; // 0: no limit
    int32_t minBndOverlap = 20;  // breakend haplotype bases two alleles must share
    bool uniquifySamples = false;
    int32_t ioThreads = 0; // 1 or more: streaming
    int32_t ioQdepth = 0;
    int32_t ioWinsize = 0;
    int32_t ioMinskip = 0;
    // The input list is the base's inputFiles.
    std::vector<std::string> annotationList;
    // Per input: its sample column -> merged sample, -1 when not used.
    std::vector<std::vector<int>> columnMaps;
    std::vector<VCFCache*> caches; // owned, one per input
    std::vector<int> ploidies;     // per merged sample
    Streamer* streamer = nullptr;  // owned while streaming
    // INFO IDs of the output header, fixed at init.
    std::set<std::string, std::less<>> declaredInfo;

private:
    void parseOptions(OptionParser& parser, int argc, char** argv);
    void readInputList();
};

// What joint genotyping of one position shares between the shard engine and
// the streaming handlers: the per-input site entries, the merged alleles and
// per-sample values of the current site, and the state kept from site to
// site (called deletions, INFO accumulators).
class GVCFtyper::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext& ctx, GVCFtyper& algo);
    ~Engine() override;

    void exec(uint32_t start, uint32_t end) override = 0;

    // Makes the entry speak for record (null: none). The same record again
    // only resets the allele indices.
    void loadSampleSite(SampleSite& site, const VCFCache::Event* record);
    // Genotypes pos (0-based) from the loaded entries and emits at most one
    // record. referenceBases hold [refStart, refEnd), which covers pos.
    // Throws RuntimeError for sample values that do not fit their alleles.
    void genotypeSite(const char* contig, uint32_t pos, std::vector<SampleSite>& sites, uint32_t refStart,
                      uint32_t refEnd, const std::vector<char>& referenceBases,
                      const std::vector<const VCFCache::Event*>& dbsnpEvents);
    // Only the calling of the site, to learn the deletions it calls: what a
    // shard needs of the positions before it.
    void callSiteDeletions(const char* contig, uint32_t pos, std::vector<SampleSite>& sites, uint32_t refStart,
                           uint32_t refEnd, const std::vector<char>& referenceBases);

    // The number of called ALT alleles (> 0), 0 when the site is not
    // written, -1 when it is written as a non-variant site. Uncalled alleles
    // get length 0; called deletions are recorded.
    int callAlleles(const char* contig, uint32_t pos, AlleleRef& ref, std::vector<AlleleRef>& alts,
                    std::vector<GenotypeLikelihoods>& genotypes, double& qual, bool refLengthAllele);
    // The INFO key's accumulator, made on first use; null: never merged.
    Annotator::RawData* getRawData(std::string_view key);
    void resetRawData();
    // Merged INFO values pass through whatever keys the inputs held; a key
    // the output header does not declare is dropped before writing.
    void dropUndeclaredInfo(VCFRecord& record) const;

    // Restricts a packed CIGAR to the query interval [from, to); operations
    // that consume no query are kept whole once the interval has begun.
    static void trimCigar(std::vector<uint32_t>& cigar, int from, int to);

    // Sets every input's cursor to the start of its records of a window,
    // each list in file order; positions must then rise.
    void beginWindow(const std::vector<std::vector<const VCFCache::Event*>>& records);
    // Loads every entry for pos: the input's first record that starts there,
    // else its first that covers it. Counts the inputs whose record starts at
    // pos (starting) and those whose record only covers it (covering).
    void loadSitesAt(uint32_t pos, int& starting, int& covering);
    // Empties every entry.
    void resetSites();

    const int32_t* maxAltAlleles;
    const int32_t* minBndOverlap;
    const std::vector<std::vector<int>>* columnMaps;
    const std::vector<int>* ploidies;

    std::vector<SampleSite> sites;
    std::vector<AlleleRef> alts; // breakend alleles first
    std::vector<std::string> bndHaps;
    std::vector<char> alleleBuffer;
    std::vector<std::vector<int32_t>> alleleMaps;
    std::vector<GenotypeLikelihoods> genotypes;
    std::vector<SampleFormat> formats;
    std::map<std::string, std::unique_ptr<Annotator::RawData>, std::less<>> rawData;
    std::deque<SpanningDeletion> deletions;

protected:
    GVCFtyper& typer() const { return *static_cast<GVCFtyper*>(algo_); }

private:
    struct Cursor {
        const std::vector<const VCFCache::Event*>* records = nullptr;
        size_t next = 0;
        std::vector<const VCFCache::Event*> active; // covering the last position, file order
    };
    // The FORMAT keys of one input record.
    struct FormatKeys {
        int gt = -1, pl = -1, ad = -1, dp = -1, sac = -1, gq = -1;
        std::vector<std::string_view> keys;
    };

    // Up to pruning and per-sample likelihoods; false when the site ends.
    bool prepareSite(const char* contig, uint32_t pos, std::vector<SampleSite>& sites, uint32_t refStart,
                     const std::vector<char>& referenceBases, bool& refLengthAllele, bool& referenceOnly);
    void mergeBndHap(uint32_t pos, std::vector<SampleSite>& sites);
    bool mergeAlleles(uint32_t pos, std::vector<SampleSite>& sites, uint32_t refStart,
                      const std::vector<char>& referenceBases, bool& refLengthAllele, bool& referenceOnly);
    void pruneAlleles(const char* contig, uint32_t pos, std::vector<SampleSite>& sites);
    void sampleLikelihoods(const char* contig, uint32_t pos, std::vector<SampleSite>& sites);
    // FORMAT values, INFO merging, dropping rules, trimming and annotation.
    void writeSite(const char* contig, uint32_t pos, int called, double qual, bool referenceOnly,
                   std::vector<SampleSite>& sites, uint32_t refStart, uint32_t refEnd,
                   const std::vector<char>& referenceBases,
                   const std::vector<const VCFCache::Event*>& dbsnpEvents);
    void readFormatKeys(const VCFCache::Event& record, FormatKeys& keys) const;
    // Ploidy from a column's GT value; -1 without one.
    static int gtPloidy(const FormatKeys& keys, const std::vector<std::string_view>& values);
    // PL of a column checked against its alleles and ploidy; false without PL.
    bool readPL(const FormatKeys& keys, const std::vector<std::string_view>& values, int alleles, int ploidy,
                const char* contig, uint32_t pos, int sample);
    // The first of several SPAN_DEL alleles of a site entry, or the one whose
    // homozygous genotype has the smallest PL in scratch_; 1-based.
    int bestDeletionAllele(const SampleSite& site, int ploidy);

    AlleleRef ref_;
    std::vector<Cursor> cursors_;
    std::vector<int32_t> scratch_; // parsed PL, AD, SAC
    std::vector<int32_t> counts_;
    std::vector<double> scores_;
    std::vector<std::string_view> values_;
    FormatKeys keys_;
    std::vector<AlleleSpan> spans_;
};

// The engine of sharded joint genotyping: reads every input over its shard
// with readers of its own and writes the shard's temporary VCF.
class GVCFtyper::ShardEngine : public GVCFtyper::Engine {
public:
    ShardEngine(AlgoContext& ctx, GVCFtyper& algo);
    ~ShardEngine() override;

    void init() override;
    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;
    void emit(VCFRecord& record) override;

    std::vector<VCFCache*> caches; // owned copies of the algo's readers

private:
    // The deletions called before the shard, within its region, that reach
    // into it: so that each shard decides its positions as a single walk
    // over the region would, and no position is written twice.
    void primeDeletions();

    std::vector<std::vector<const VCFCache::Event*>> records_;
    std::vector<uint8_t> marks_;
    std::vector<int32_t> cover_;
};

// A shard's window boundaries: its first window start, then every window end.
class GVCFtyper::StreamResult : public Algo::Result {
public:
    std::vector<uint32_t> steps;
};

// The walker's engine while streaming: records the shard's windows only.
class GVCFtyper::StreamEngine : public Algo::Engine {
public:
    StreamEngine(AlgoContext& ctx, GVCFtyper& algo, Streamer& streamer);

    void exec(uint32_t start, uint32_t end) override;
    Algo::Result* finish() override;

    Streamer* streamer;
    std::vector<uint32_t> steps;
};

// One window of the streaming pipeline.
struct GVCFtyper::StreamTask {
    struct Line {
        uint32_t start;
        uint32_t end;
        size_t offset; // into text
        size_t length;
    };
    // OUTSIDE: a variant record's start in no interval, called only for the
    // deletions it carries into the next interval.
    enum : uint8_t { VARIANT_START = 1, INSIDE_VARIANT = 2, REFERENCE = 4, OUTSIDE = 8 };

    const char* contig = nullptr; // null: the slot holds no window
    uint32_t base = 0;
    uint32_t loadedEnd = 0;
    std::atomic<uint32_t> gtStart{0};
    std::atomic<uint32_t> gtEnd{0};
    uint32_t refStart = 0;
    uint32_t refEnd = 0;
    std::vector<char> referenceBases;
    std::vector<const VCFCache::Event*> dbsnp;
    std::vector<std::vector<const VCFCache::Event*>> records; // per input
    std::vector<uint8_t> flags; // per position of [base, loadedEnd), atomic OR only
    std::vector<Line> lines;
    std::string text;
    std::vector<std::future<void>> futures;
    std::atomic<uint32_t> busy{0};
};

// A compute thread's genotyper of streamed windows.
class GVCFtyper::StreamHandler : public GVCFtyper::Engine {
public:
    StreamHandler(AlgoContext& ctx, GVCFtyper& algo, Streamer& streamer);

    void exec(uint32_t start, uint32_t end) override;
    void emit(VCFRecord& record) override;
    void genotypeWindow(StreamTask& task);

private:
    Streamer* streamer_;
    StreamTask* task_ = nullptr; // the window being genotyped
};

// The streaming pipeline: windows of the shards handed over in order are
// loaded on the io pool, genotyped on the compute pool and written in order
// on the thread that submits them.
class GVCFtyper::Streamer {
public:
    Streamer(AlgoContext& ctx, GVCFtyper& algo);
    // Stops the pools and hands the writer and readers back to the algo.
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // One shard's window boundaries; the output thread, in shard order.
    void submit(const Shard& shard, const std::vector<uint32_t>& steps);
    // Genotypes and writes everything left; the main thread, at the end.
    void close();
    // A walker's engine has finished shard number n: keeps the engines in
    // shard order and no more than a few results ahead of the merge.
    void shardFinished(int n);

    const RegionMap& intervals() const { return intervals_; }

private:
    void load(uint32_t end);
    // Where loading for an interval that starts at start begins: the start
    // of the earliest variant record that reaches into it from at or after
    // floor, so that the deletions it calls are known inside; else start.
    uint32_t reachBack(uint32_t start, uint32_t floor);
    void submitLoaded();
    void write(StreamTask& task);
    void markSites(StreamTask& task, size_t input) const;
    void finishContig();
    std::unique_ptr<StreamTask> newTask();

    AlgoContext& ctx_;
    GVCFtyper& algo_;
    VCFWriter* writer_ = nullptr;
    VCFCache* dbsnp_ = nullptr;
    VCFCache* given_ = nullptr;
    std::vector<std::unique_ptr<StreamHandler>> handlers_;
    RegionMap intervals_;
    const char* contig_ = nullptr;
    uint32_t nextLoadStart_ = 0;
    uint32_t target_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    int32_t nextShard_ = 1;
    int32_t waiting_ = 0;
    std::unique_ptr<StreamTask> loading_;
    std::deque<std::unique_ptr<StreamTask>> queue_;
    std::vector<std::unique_ptr<StreamTask>> spare_;
    thread_coop compute_;
    thread_coop io_;
    bool closed_ = false;
};

#endif
