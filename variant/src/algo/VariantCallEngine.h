#ifndef VARIANT_ALGO_VARIANTCALLENGINE_H
#define VARIANT_ALGO_VARIANTCALLENGINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/AlleleFrequency.h"
#include "readdata/GQBlock.h"
#include "readdata/GVCFWriter.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"

class Read;
struct ReadClip;
struct Region;

// What a shard hands to the output thread: its temporary VCF with the
// contig index of its records, and the reference blocks at its two edges
// (head: the first finished one, tail: the one still open), which the GVCF
// writer joins with the neighbouring shards' blocks.
class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
public:
    size_t size() const override { return memorySize(); }
    virtual size_t memorySize() const;
};

// The per-walker worker of a caller. Records go through annotate() into a
// temporary VCF of the shard; reference positions of GVCF mode go through
// addRefConfidence() into GQ-banded reference blocks.
class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, VariantCallAlgo& algo);
    ~Engine() override;

    // Opens the shard's temporary file and resets the block state.
    void init() override;
    // Hands over the temporary file and the edge blocks; null without a writer.
    Algo::Result* finish() override;
    // The empty result finish fills; a caller with more to hand over makes
    // its own kind.
    virtual Result* newResult() { return new Result; }
    // Writes one record line into the shard's temporary file and indexes it.
    virtual void emit(VCFRecord& record);
    // Emits a finished reference block as its record.
    virtual void emitBlock(GQBlock& block);

    // Positions [start, end): per position one reference base, one depth
    // and one row of k+1 genotype log10 likelihoods (rows laid out one after
    // another). Positions already covered are skipped.
    void addRefConfidence(uint32_t start, uint32_t end, const char* bases, const int32_t* depths,
                          const double* rows, int k);
    // Finishes the pending block: the shard's first becomes its head, the
    // others are written.
    void flushGVCFBlock();
    // Writes a block's line as emit would write its record, without making
    // the record; for an engine that holds nothing back.
    void writeBlock(GQBlock& block);

    // Whether a site is emitted, with which alternate alleles (the others get
    // length 0) and which QUAL, from the engine's priors into afResult:
    // the number of kept alleles, -1 for a reference site, 0 for none.
    int computeAlleleCounts(const AlleleSpan& ref, std::vector<AlleleSpan>& alts,
                            const std::vector<GenotypeLikelihoods>& likelihoods, double& qual, int emitMode,
                            double callConf, double emitConf, int genotypeModel, bool snp);
    // The engine's coalescent log10 priors for n chromosomes.
    const std::vector<double>& logPriors(int n, bool snp);

    // The annotate step of one site; the contig, reference window and dbSNP
    // events are the engine's.
    void annotate(uint32_t pos, const AlleleSpan& ref, const std::vector<AlleleSpan>& alts,
                  std::vector<GenotypeLikelihoods>& likelihoods, const std::vector<Read*>* pileup,
                  double qual, const std::vector<ReadClip>* reads,
                  const std::vector<std::vector<double>>* readLikelihoods);
    // Emits a filled variant record, closing the reference block before it
    // and skipping the positions it covers.
    void emitVariant(VCFRecord& record, uint32_t refWindowStart, uint32_t refWindowEnd,
                     const std::vector<char>& refWindow);

    // The shard's contig name; empty outside a shard.
    const char* contigName() const;
    // The output column of the read's sample; -1 when it has none.
    int sampleColumn(const Read* read) const;
    // The regions of the run that reach back from the shard's own to pos,
    // earliest first: those of the shard's contig that end after pos. A
    // run without a region list has the whole contig.
    std::vector<const Region*> regionsReaching(uint32_t pos) const;
    // [s, e) cut to the regions reaching s, each cut in consecutive parts
    // of at most size bases, in order.
    void splitRegion(uint32_t s, uint32_t e, uint32_t size, std::vector<Region>& pieces) const;

    const VCFHeader* header;
    const std::vector<std::unique_ptr<Annotator>>* annotators;
    const std::vector<std::string>* samples;
    const std::vector<int>* sampleInputIndex;
    const std::vector<int>* inputSampleColumn;
    std::string outputPath;
    double callConf;
    double emitConf;
    int emitMode;
    int genotypeModel;
    int varType;
    VCFWriter* writer = nullptr; // owned clone of the algo's writer
    const std::vector<int>* gqBands;
    GQBlock pending;
    GQBlock head;
    AlleleFrequencyPriors priors;
    AlleleFrequencyResult afResult;
    VCFRecord record;
    VCFCache* dbsnp = nullptr; // owned per-thread copies
    VCFCache* given = nullptr;
    std::vector<const VCFCache::Event*> dbsnpEvents;
    uint32_t refWindowStart = 0;
    uint32_t refWindowEnd = 0;
    std::vector<char> refWindow;

protected:
    VariantCallAlgo& vcAlgo() const { return *static_cast<VariantCallAlgo*>(algo_); }
    // One line into the shard's temporary file, indexed over [start, end).
    void writeLine(const std::string& line, uint32_t start, uint32_t end);
};

#endif
