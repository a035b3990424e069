#ifndef VARIANT_ALGO_VQSR_APPLYVARCAL_H
#define VARIANT_ALGO_VQSR_APPLYVARCAL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VarCalSites.h"
#include "readdata/Contig.h"
#include "readdata/VCFCache.h"

class IOHandle;
class VCFWriter;
struct OptionDef;

// The algo "ApplyVarCal": filters a call set by a recalibration that VarCal
// wrote. Each record of the input VCF takes the VQSLOD, culprit and training
// flags of its record in the recalibration VCF, and a FILTER from the
// truth-sensitivity tranche its VQSLOD falls in, or from a plain VQSLOD
// cutoff. Shards are written to temporary files and appended in order.
class ApplyVarCal : public Algo {
public:
    class Engine;
    class Result;
    class ParsedRecord;

    // "Not set" for a sensitivity or a cutoff.
    static constexpr double kNotSet = -1.7976931348623157e308;

    // One recalibration model: the variant types it serves, its
    // recalibration VCF and its tranches, and how it picks a FILTER.
    class VqsrModel {
    public:
        VqsrModel() = default;
        // The copy an engine works with: settings, tranches and a reader of
        // its own; an empty window.
        VqsrModel(const VqsrModel& other);
        VqsrModel& operator=(const VqsrModel&) = delete;
        ~VqsrModel();
        std::unique_ptr<VqsrModel> clone() const;

        // Stores and checks one model's settings; prints a line on standard
        // error for every problem and returns false when there was one.
        bool parseParams(const std::map<std::string, std::string>& settings);
        // Picks the mode, reads and selects the tranches and opens the
        // recalibration reader. False, with the reason printed, when both a
        // sensitivity and a cutoff are set or no tranche reaches the
        // sensitivity. Throws for files that cannot be read.
        bool load();
        void unload();

        // Tranche mode: a sensitivity and at least one tranche reaching it.
        bool trancheMode() const { return sensitivity >= 0.0 && !tranches.empty(); }
        // The recalibration records of the window [start, end) of the
        // contig the reader is on.
        void fetch(uint32_t start, uint32_t end);
        // Annotates the record from its recalibration record in the window,
        // if any, and sets its FILTER from its VQSLOD, if it has one.
        // scratch is working space, reused from record to record.
        void apply(ParsedRecord& record, ParsedRecord& scratch) const;
        // The FILTER value for a VQSLOD; NaN is below every cut.
        const std::string& filterFor(double vqslod) const;

        std::string name = "recal_mode";
        std::map<std::string, std::string> params; // as the user wrote them
        int varType = 1;                           // 1 SNP, 2 INDEL, 3 BOTH
        std::string recalPath;
        std::string tranchesPath;
        std::vector<Tranche> tranches; // retained, descending target
        std::unique_ptr<VCFCache> recalReader;
        double sensitivity = kNotSet;
        double vqslodCutoff = kNotSet;
        // The window's recalibration records, in file (position) order.
        std::vector<const VCFCache::Event*> window;

    private:
        std::string plusName_; // first tranche's name followed by "+"
    };

    ApplyVarCal(AlgoContext& ctx, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void finish() override;
    void merge(const ShardRecord* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(AlgoContext& ctx) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& info) override;

    static const OptionDef* options();

    const std::vector<std::unique_ptr<VqsrModel>>& models() const { return models_; }
    const FilterSet& ignoreFilters() const { return ignoreFilters_; }
    const std::string& outputPath() const { return outputPath_; }
    const std::string& vcfPath() const { return vcfPath_; }
    // The driver part and the algo's arguments, credentials redacted.
    const std::string& commandLine() const { return commandLine_; }

    // Writes the output header: the input's, with the recalibration's INFO
    // and the models' FILTER definitions (each table sorted by ID right
    // before "#CHROM") and the command lines of the recalibration runs and
    // of this run after the input's first run of command lines.
    void writeHeader(IOHandle* out);

private:
    // The one --vqsr_model argument text into a model, checked against the
    // models before it.
    void addModel(const std::string& text);

    std::vector<std::unique_ptr<VqsrModel>> models_;
    std::unique_ptr<VCFWriter> writer_;
    std::string outputPath_;
    std::string vcfPath_;
    FilterSet ignoreFilters_;
    std::vector<Contig> contigs_;
    std::map<std::string, int> contigMap_;
    std::unique_ptr<VCFCache> inputReader_;
    std::string commandLine_;
};

// One input record being rewritten: its FILTER values and its INFO entries,
// which point into the record's line and into the recalibration record's.
// Reused from record to record, so that nothing is allocated once warm.
class ApplyVarCal::ParsedRecord {
public:
    using Entry = std::pair<std::string_view, std::string_view>; // key, value ("" for a flag)

    // The FILTER column cut at ";" (a trailing empty piece does not count),
    // and the INFO column as key=value pairs sorted by key, the last of a
    // repeated key kept; "." has none.
    void parse(const VCFCache::Event& event);
    // Only the INFO entries of an event, as parse reads them.
    void parseInfo(const VCFCache::Event& event);
    // The name alone unless the first value is a filter the run ignores;
    // then it is added unless already there.
    void setFilter(std::string_view name);
    // Adds the entries whose keys the record lacks.
    void mergeInfo(const std::vector<Entry>& more);
    void eraseInfo(std::string_view key);
    const std::string_view* findInfo(std::string_view key) const;
    // The record line with its FILTER and INFO (sorted) rewritten, and a
    // newline, appended to out.
    void write(std::string& out) const;

    const VCFCache::Event* event = nullptr;
    int16_t typeBits = 0; // alleleTypeMask of REF and ALT
    std::vector<std::string_view> filters;
    std::vector<Entry> info;

private:
    std::vector<std::pair<Entry, uint32_t>> sorting_; // entry, place in the column
    std::vector<Entry> merged_;
};

// The ID of a header line: the ID= field inside its "<...>", "" when none.
std::string headerLineId(std::string_view line);

// "The VQSLOD of a record": the whole text as a number, NaN when it is not one.
double readVqslod(std::string_view text);

#endif
