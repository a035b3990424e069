// The walk of DNAModelTrain: each window's training records become feature
// rows, labelled from their own INFO LABEL or against a truth VCF, and the
// rows inside the window go to the shard's twelve matrix files.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "algo/shard_files.h"
#include "algo/vcf_line_record.h"
#include "algo/vmodel/DNAModelTrain.h"
#include "algo/vmodel/event_order.h"
#include "algo/vmodel/model_rows.h"
#include "algo/vmodel/training_rows.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/temp_files.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFRecord.h"

namespace {

// Records this far around a window are encoded too, for the features that
// compare a record with its neighbours.
constexpr uint32_t kNeighbourMargin = 1000;

using Event = VCFCache::Event;

// Gives back the sample's values for one FORMAT key as a single string, so two GT values come out
// with a comma between them. A null sample, a sample without data, an absent key and an empty
// value list all give the caller's missing text: "" for GT, "." for BD.
std::string joinedValues(const VCFRecord& record, const std::string* sample, const char* key, const char* missing)
{
    if (!sample)
        return missing;
    const auto s = record.format.find(*sample);
    if (s == record.format.end())
        return missing;
    const auto v = s->second.find(key);
    if (v == s->second.end() || v->second.empty())
        return missing;
    std::string out;
    for (const std::string& text : v->second) {
        if (!out.empty())
            out += ',';
        out += text;
    }
    return out;
}

// Null when the header lists too few samples, which joinedValues turns into its missing text. The
// pointer leads into the header, so it must not outlive it.
const std::string* sampleAt(const VCFHeader& header, size_t i)
{
    return header.samples.size() > i ? &header.samples[i] : nullptr;
}

} // namespace

DNAModelTrain::Result::~Result()
{
    // A result dropped without its merge (a failed run) leaves nothing.
    for (const std::string& path : paths)
        if (!path.empty())
            removeTempFile(path);
}

// Owns one shard's files and scratch. init opens the files, each exec call appends the rows of one
// window, and finish closes the files and hands their paths to a Result. Rows of one input never
// mix with those of another, because rows_ is emptied before each VCF.
class DNAModelTrain::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, DNAModelTrain& algo) : Algo::Engine(ctx, algo), train_(algo)
    {
        // Each engine builds its own caches, since setContig and advance change them as its shard
        // moves along.
        for (const auto& c : algo.vcfCaches_)
            vcf_.push_back(std::make_unique<VCFCache>(*c));
        for (const auto& c : algo.truthCaches_)
            truth_.push_back(std::make_unique<VCFCache>(*c));
        // Null handles let the destructor call closeFiles even when init never ran or threw
        // halfway.
        files_.assign(kMatrixCount, nullptr);
    }

    // Passes false because a destructor must not throw; a failed close is ignored here, while
    // finish reports it.
    ~Engine() override { closeFiles(false); }

    void init() override
    {
        Algo::Engine::init();
        for (auto& c : vcf_)
            c->setContig(ctx_->shard.contig);
        for (auto& c : truth_)
            c->setContig(ctx_->shard.contig);
        paths_.assign(kMatrixCount, std::string());
        for (int k = 0; k < kMatrixCount; k++) {
            // Paths and handles share the index k, the same fixed order that matrixIndex computes
            // and matrixSuffix names.
            paths_[k] = tempfile(*this, train_.outputPath_ + matrixSuffix(k), 0);
            files_[k] = openShardFile(paths_[k], "w", O_WRONLY | O_TRUNC);
            // Rows written to nowhere would be lost without a word.
            if (!files_[k])
                throw RuntimeError(train_.name() + ": Failed to create tmp file " + paths_[k] + ": " +
                                   std::strerror(errno));
        }
    }

    void exec(uint32_t start, uint32_t end) override
    {
        fetch_start_ = end;
        // Widens the window by the margin without wrapping around: 5000 to 6000 becomes 4000 to
        // 7000, a start of 500 becomes 0, and an end near the top of the range becomes UINT32_MAX.
        const uint32_t from = start > kNeighbourMargin ? start - kNeighbourMargin : 0;
        const uint32_t to = end > UINT32_MAX - kNeighbourMargin ? UINT32_MAX : end + kNeighbourMargin;
        for (size_t i = 0; i < vcf_.size(); i++) {
            rows_.clear();
            if (truth_.empty())
                unlabelledRows(i, from, to);
            else
                labelledRows(i, from, to);
            // Needs the margin rows still in rows_, so it runs before writeRows drops whatever
            // lies outside the window.
            ModelRows::addWindowFeatures(rows_, train_.vcfHasDB_[i] != 0);
            writeRows(start, end, train_.weights_[i]);
        }
        rows_.clear();
    }

    Algo::Result* finish() override
    {
        // Buffered rows may reach the disk only at fclose, so a full disk can show up here first;
        // the close is checked before the paths are handed over.
        closeFiles(true);
        auto* result = new Result();
        result->paths = std::move(paths_);
        paths_.clear();
        return result;
    }

private:
    void closeFiles(bool check)
    {
        for (int k = 0; k < kMatrixCount; k++) {
            FILE* f = files_[k];
            // Cleared before the close, because fclose ends the handle even when it fails; if the
            // throw below happens, the destructor then won't close it a second time.
            files_[k] = nullptr;
            if (f && std::fclose(f) != 0 && check)
                throw RuntimeError(train_.name() + ": Failed to write to file " + paths_[k] + ": " +
                                   std::strerror(errno));
        }
    }

    // Replaces the contents of events_, so a caller that needs two fetches must copy the first
    // result out before the second.
    void fetch(VCFCache& cache, uint32_t from, uint32_t to)
    {
        cache.advance(from, to);
        events_.clear();
        cache.getEvents(from, to, events_);
    }

    // Every record of the window carries its label in INFO LABEL.
    void unlabelledRows(size_t i, uint32_t from, uint32_t to)
    {
        fetch(*vcf_[i], from, to);
        const VCFHeader& header = train_.vcfHeaders_[i];
        for (const Event* e : events_) {
            if (static_cast<uint32_t>(e->start) < from)
                continue;
            FeatureRecord row;
            const bool encoded = encodeTrainingRow(train_.modelData_, *e, header, record_, row);
            // Read before the encoded test, so a bad LABEL stops the run even on a record that
            // would be refused.
            int32_t label = -1;
            if (!readLabel(record_, label))
                throw RuntimeError(ERRMSG_FORMAT("%s: Invalid LABEL value in vcf %s at %s:%d, it must be an integer "
                                                 "from -1 to 3",
                                                 train_.name().c_str(), train_.vcfFiles_[i].c_str(), e->chrom(),
                                                 e->start + 1));
            // Refused records have no features to learn from, nor to lend
            // their neighbours, just as when a model scores.
            if (!encoded)
                continue;
            row.label = label;
            rows_.push_back(std::move(row));
        }
    }

    // Labels each training record against the truth records that start
    // where it starts and end no later.
    void labelledRows(size_t i, uint32_t from, uint32_t to)
    {
        tagged_.clear();
        fetch(*truth_[i], from, to);
        // Source 0 marks truth and 1 marks training records. Truth goes in first, and the stable
        // sort keeps that order among events that compare equal.
        for (const Event* e : events_)
            tagged_.emplace_back(0, e);
        fetch(*vcf_[i], from, to);
        for (const Event* e : events_)
            tagged_.emplace_back(1, e);
        std::stable_sort(tagged_.begin(), tagged_.end(), eventOrderLess);

        pending_.clear();
        for (const auto& [source, e] : tagged_) {
            if (static_cast<uint32_t>(e->start) < from)
                continue;
            // pending_ holds truth records of a single start position. With truth at 100, a
            // training record at 100 is compared with it, while one at 105 empties the list and
            // gets no row.
            if (!pending_.empty() && static_cast<uint32_t>(pending_.front()->start) < static_cast<uint32_t>(e->start))
                pending_.clear();
            // A training record that meets no pending truth record is left out entirely, so it
            // doesn't serve as a neighbour either.
            if (source == 0)
                pending_.push_back(e);
            else if (!pending_.empty())
                labelRecord(i, *e);
        }
    }

    void labelRecord(size_t i, const Event& e)
    {
        const VCFHeader& header = train_.vcfHeaders_[i];
        const VCFHeader& truthHeader = train_.truthHeaders_[i];
        FeatureRecord row;
        // The call also parses the event into record_, which the allele and genotype lookups below
        // read.
        if (!encodeTrainingRow(train_.modelData_, e, header, record_, row))
            return;
        const std::string ref = alleleText(record_.ref, record_.refLength);
        alts_.clear();
        for (const VCFRecord::Allele& a : record_.alts)
            alts_.push_back(alleleToString(a));
        const std::string genotype = joinedValues(record_, sampleAt(header, 0), "GT", "");

        // Entries are reused between records, which is why each call's alts are cleared before
        // being refilled.
        calls_.resize(pending_.size());
        for (size_t t = 0; t < pending_.size(); t++) {
            parseVCFLine(*pending_[t], truthHeader, truthRecord_);
            TruthCall& call = calls_[t];
            call.ref = alleleText(truthRecord_.ref, truthRecord_.refLength);
            call.alts.clear();
            for (const VCFRecord::Allele& a : truthRecord_.alts)
                call.alts.push_back(alleleToString(a));
            // The decision comes from the truth header's second sample and the genotype from its
            // first.
            call.decision = joinedValues(truthRecord_, sampleAt(truthHeader, 1), "BD", ".");
            call.genotype = joinedValues(truthRecord_, sampleAt(truthHeader, 0), "GT", "");
        }
        const AlleleTally tally = tallyAgainstTruth(ref, alts_, genotype, calls_);
        if (tally.invalid)
            std::fprintf(stderr,
                         "%s: Warning: the true genotype of the record at %s:%d of vcf %s has more than two ALT "
                         "copies or an allele the record lacks; the record is not labelled\n",
                         train_.name().c_str(), e.chrom(), e.start + 1, train_.vcfFiles_[i].c_str());
        // A row labelled -1 still goes into rows_, where its neighbours can be compared with it,
        // but writeRows skips it.
        row.label = truthLabel(tally, row.ploidy);
        const bool twoAlts = alts_.size() == 2 && row.label != -1;
        // Copied rather than moved, since the same row is then mirrored to give a second example
        // with its own label.
        rows_.push_back(row);
        if (twoAlts && mirrorRecord(train_.modelData_, row)) {
            row.label = mirroredTruthLabel(tally);
            rows_.push_back(std::move(row));
        }
    }

    static std::string alleleText(const char* bases, int32_t length)
    {
        VCFRecord::Allele a;
        a.bases = bases;
        a.length = length;
        return alleleToString(a);
    }

    // Writes the labelled rows inside [start, end): the holdout contig's to
    // the test set, elsewhere positions 80 to 99 of every hundred to the
    // validation set and the rest to the training set.
    void writeRows(uint32_t start, uint32_t end, float weight)
    {
        // An empty holdout name means no holdout, and the null test guards the string comparison.
        const bool holdout = !train_.holdoutContig_.empty() && ctx_->shard.contig &&
                             train_.holdoutContig_ == ctx_->shard.contig;
        char weightText[64];
        std::snprintf(weightText, sizeof weightText, "%g\n", static_cast<double>(weight));
        for (FeatureRecord& row : rows_) {
            const uint32_t p = row.position;
            // The half-open range keeps a record in the margins of two adjacent windows from being
            // written twice.
            if (p < start || p >= end || row.label < 0)
                continue;
            train_.modelData_.addContextFeatures(row);
            // Position 1279 leaves 79 and goes to training, 1280 leaves 80 and goes to validation,
            // and 1300 leaves 0 and goes to training again.
            const int set = holdout ? TEST : (p % 100 >= 80 ? VALID : TRAIN);
            const int cls = row.type == 0 ? SNP : INDEL;
            formatTrainingRow(train_.modelData_, row, line_);
            line_ += '\n';
            // Row and weight are written as a pair, so line n of the weight file belongs to line n
            // of the feature file. For INDEL validation the indexes are 1 * 6 + 1 * 2 = 8 and 9.
            std::fputs(line_.c_str(), files_[matrixIndex(cls, set, false)]);
            std::fputs(weightText, files_[matrixIndex(cls, set, true)]);
        }
    }

    DNAModelTrain& train_;
    std::vector<std::unique_ptr<VCFCache>> vcf_;
    std::vector<std::unique_ptr<VCFCache>> truth_;
    std::vector<std::string> paths_;
    // Open handles by matrix index; null before init and after closeFiles.
    std::vector<FILE*> files_;

    // Scratch, reused from window to window.
    std::vector<FeatureRecord> rows_;
    std::vector<const Event*> events_;
    std::vector<std::pair<int32_t, const Event*>> tagged_;
    std::vector<const Event*> pending_;
    std::vector<TruthCall> calls_;
    std::vector<std::string> alts_;
    VCFRecord record_;
    VCFRecord truthRecord_;
    std::string line_;
};

// The engine keeps a reference to this algo and reads its headers, weights and model data, so the
// algo must outlive it.
Algo::Engine* DNAModelTrain::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

REGISTER_ALGO(DNAModelTrain, "DNAModelTrain", "_DNAModelTrain", DNAModelTrain::options());
