#ifndef VARIANT_ALGO_METRICS_COLLECTVCMETRICS_H
#define VARIANT_ALGO_METRICS_COLLECTVCMETRICS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/MetricsFile.h"
#include "readdata/VCFCache.h"

// Counts of one set of call-set records (the whole set, or one sample's
// variant genotypes) and the ratios derived from them. Known means found in
// dbSNP at the record's position with the record's kind of allele.
struct VCSummaryMetrics {
    int64_t totalSnps = 0;
    int64_t numInDbSnp = 0;
    int64_t filteredSnps = 0;
    int64_t totalIndels = 0;
    int64_t filteredIndels = 0;
    int64_t numInDbSnpIndels = 0;
    double totalMultiallelicSnps = 0;
    double numInDbSnpMultiallelic = 0;
    double totalComplexIndels = 0;
    double numInDbSnpComplexIndels = 0;
    int64_t numSingletons = 0;
    // Derived by derive().
    int64_t novelSnps = 0;
    float pctDbsnp = 0;
    double dbsnpTitv = 0;
    double novelTitv = 0;
    int64_t novelIndels = 0;
    float pctDbsnpIndels = 0;
    double dbsnpInsDelRatio = 0;
    double novelInsDelRatio = 0;
    double snpReferenceBias = 0;
    // Allele depths of heterozygous SNP genotypes.
    int64_t refDepth = 0;
    int64_t altDepth = 0;
    int64_t novelDeletions = 0;
    int64_t novelInsertions = 0;
    int64_t novelTransitions = 0;
    int64_t novelTransversions = 0;
    int64_t knownDeletions = 0;
    int64_t knownInsertions = 0;
    int64_t knownTransitions = 0;
    int64_t knownTransversions = 0;

    // Adds the counts (not the derived values).
    void add(const VCSummaryMetrics& o);
    void derive();
    // The 20 values of a table row, tab-separated.
    std::string row() const;
};

struct VCDetailMetrics : VCSummaryMetrics {
    double hetHomvarRatio = 0;
    int64_t hetCount = 0;
    int64_t homvarCount = 0;

    void add(const VCDetailMetrics& o);
    void derive();
};

// Allele class bits of ALT alleles.
enum : int {
    ALLELE_SNP = 1,
    ALLELE_INDEL = 2,
    ALLELE_MNP = 4,
    ALLELE_SYMBOLIC = 8,
};

// One allele of a record, not terminated.
struct AlleleText {
    const char* text;
    size_t length;
    bool operator==(const AlleleText& o) const;
};

// The classes of the ALT alleles against REF (those with carried[i] set when
// carried is given).
int classifyAlleles(const AlleleText& ref, const std::vector<AlleleText>& alts,
                    const std::vector<uint8_t>* carried = nullptr);
bool isTransition(const AlleleText& ref, const AlleleText& alt);
// The ALT column cut at commas.
void splitAlleles(const char* alt, std::vector<AlleleText>& out);

// What countRecord needs of one call-set record: its alleles, which of them
// the samples carry, and each sample's genotype class and allele depths.
struct RecordGenotypes {
    enum : uint8_t { NO_CALL = 0, HOM_REF = 1, HOM_VAR = 2, HET = 3 };

    AlleleText ref{"", 0};
    std::vector<AlleleText> alts;
    std::vector<uint8_t> carried;
    bool hasGenotypes = false;     // GT in FORMAT and a sample column
    std::vector<uint8_t> classes;  // one per sample of the header
    std::vector<std::vector<int64_t>> depths; // AD per sample, {0} without

    // Fills everything from the record; returns the class of the carried
    // alleles.
    int parse(const VCFCache::Event& event, size_t samples);
};

// Adds one record to a set's counters and its samples'.
class VCCounter {
public:
    explicit VCCounter(size_t samples) : samples(samples) {}
    void countRecord(const VCFCache::Event& event, bool knownSnp, bool knownIndel);
    // Back to zero counts.
    void clear();

    VCSummaryMetrics summary;
    std::vector<VCDetailMetrics> samples;

private:
    // Adds 1 to a field of the summary and of every variant sample.
    template <class T>
    void count(T VCSummaryMetrics::*field);

    RecordGenotypes g_;
};

// The algo "CollectVCMetrics": SNP and indel counts, dbSNP membership,
// Ti/Tv and insertion/deletion ratios of a call set, overall and per sample.
class CollectVCMetrics : public Algo {
public:
    class Engine;
    class Result;

    CollectVCMetrics(AlgoContext& ctx, int argc, char** argv);
    ~CollectVCMetrics() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;

    const std::vector<std::string>& sampleNames() const { return samples_; }
    VCFCache& calls() const { return *calls_; }
    VCFCache& dbsnp() const { return *dbsnp_; }

private:
    // Writes the title, the rows and an empty line, then commits the file.
    void writeTable(MetricsFile& out, const std::string& text);

    std::string vcfPath_, dbsnpPath_;
    std::unique_ptr<VCFCache> calls_, dbsnp_;
    std::vector<std::string> samples_;
    VCSummaryMetrics summary_;
    std::vector<VCDetailMetrics> details_;
    MetricsFile summaryOut_, detailOut_;
};

#endif
