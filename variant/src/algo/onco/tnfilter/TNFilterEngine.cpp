// The per-record work of TNfilter's passes: rating, combining, learning,
// status texts and writing.
#include "algo/onco/tnfilter/TNFilterEngine.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "algo/vcf_line_record.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/FAHandle.h"
#include "readdata/IOHandle.h"

namespace {

// Reference bases held before and after a window, for the filters that
// look at the bases around a record.
constexpr uint32_t kBasesBefore = 5;
// A window from 1000 to 2000 is thus read as 995 to 2100, as long as neither end has to be
// clamped.
constexpr uint32_t kBasesAfter = 100;

// Site filters with this probability or less stay out of FILTER.
constexpr double kSiteFilterCut = 0.1;

} // namespace

// The engine's kind is fixed here by whether the algo holds a writer yet. The clustering and
// threshold pointers start at the algo's own objects and are turned to private copies further down
// when learning, so the rest of the code uses them without asking which kind it is.
TNFilterAlgo::Engine::Engine(AlgoContext& ctx, TNFilterAlgo& algo)
    : Algo::Engine(ctx, algo), algo_(algo), learning_(!algo.writer_), outputPath_(algo.output_),
      reader_(algo.takeReader()), clustering_(algo.clustering_.get()),
      threshold_(&algo.threshold_)
{
    if (algo.writer_)
        writer_.reset(algo.writer_->clone());
    for (auto& f : algo.filters_) {
        readsReference_ = readsReference_ || f->readsReference();
        if (learning_) {
            // The clones keep the order of the algo's filters, because fold() pairs the two lists
            // by index.
            ownFilters_.emplace_back(f->clone());
            filters_.push_back(ownFilters_.back().get());
        } else {
            filters_.push_back(f.get());
        }
    }
    // Workers learn at the same time, so each changes copies only; the shared model and threshold
    // stay as they are until fold().
    if (learning_) {
        ownClustering_ = std::make_unique<SomaticClustering>(*algo.clustering_);
        clustering_ = ownClustering_.get();
        ownThreshold_ = algo.threshold_;
        threshold_ = &ownThreshold_;
    }
    if (algo.debugProb_)
        printDebugHeader();
}

TNFilterAlgo::Engine::~Engine()
{
    // A shard that failed half-way: its part, and any file it spilled to,
    // go with the writer.
    writer_.reset();
    // The next engine can take this reader over instead of making a new copy.
    algo_.returnReader(std::move(reader_));
}

void TNFilterAlgo::Engine::printDebugHeader() const
{
    std::string line = "Contig,Position";
    // The columns follow the order of filters_, as the rows in learnRecord() do; a change to one
    // needs the same change in the other.
    for (const TNFilter* f : filters_)
        line += "," + f->statName();
    line += ",NonSomatic,Artifact\n";
    fwrite(line.data(), 1, line.size(), algo_.debugOut_);
}

void TNFilterAlgo::Engine::init()
{
    Algo::Engine::init();
    contig_ = ctx_->shard.contig ? ctx_->shard.contig : "";
    reader_->setContig(contig_.c_str());
    // A learning engine has no writer, so it must leave before the lines below use it.
    if (learning_)
        return;
    // The part's file is made only if it outgrows memory.
    writer_->openPart(outputPath_, [this] { return shardOutputTempfile(*this, outputPath_); });
    writer_->beginContig(contig_.c_str());
}

void TNFilterAlgo::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end;
    events_.clear();
    reader_->advance(start, end);
    reader_->getEvents(start, end, events_);
    if (events_.empty())
        return;

    windowStart_ = start > kBasesBefore ? start - kBasesBefore : 0;
    refBases_.clear();
    if (readsReference_)
        readReference(start, end);

    for (const VCFCache::Event* e : events_) {
        // The sign is tested before the cast, since -1 would turn into 4294967295 and pass as a
        // late start. With a window from 1000, a record that starts at 990 and reaches into it is
        // skipped.
        if (e->start < 0 || static_cast<uint32_t>(e->start) < start)
            continue; // handled in the window where it starts
        parseVCFLine(*e, algo_.header_, record_);
        // While learning, rateRecord() stores nothing for a filter without an opinion, so an entry
        // left from the previous record would otherwise count for this one.
        predictions_.clear();
        rateRecord();
        if (learning_)
            learnRecord();
        else
            writeRecord();
    }
}

void TNFilterAlgo::Engine::readReference(uint32_t start, uint32_t end)
{
    // Adding the margin near the top of the 32-bit range would wrap round to a small number, so
    // the end is capped instead.
    const uint32_t hi = end > UINT32_MAX - kBasesAfter ? UINT32_MAX : end + kBasesAfter;
    refBases_.resize(hi - windowStart_);
    // A run without a reference takes the value -1 and ends in the same error as a failed read.
    const int64_t got = ctx_->reference
                            ? ctx_->reference->getSequence(contig_.c_str(), windowStart_, hi,
                                                           refBases_.data())
                            : -1;
    // Records are never dropped without a word.
    if (got <= 0)
        throw RuntimeError(algo_.name() + ": cannot read the reference bases of " + contig_ + ":" +
                           std::to_string(start + 1) + "-" + std::to_string(end));
    // If fewer bases came back than were asked for, the unfilled tail is cut off so that filters
    // don't take it for sequence.
    refBases_.resize(static_cast<size_t>(got));
}

void TNFilterAlgo::Engine::rateRecord()
{
    const std::string_view ref(refBases_);
    for (TNFilter* f : filters_) {
        // When writing, empty predictions are stored too, which lets writeRecord() call annotate()
        // on every filter.
        TNPrediction p = learning_ ? f->predictToLearn(record_, ref, windowStart_)
                                   : f->predict(record_, ref, windowStart_);
        // The learning passes keep only opinions.
        if (!learning_ || !p.empty())
            predictions_[f] = std::move(p);
    }
    combine(predictions_, record_.alts.size(), combined_, maxima_);
}

void TNFilterAlgo::Engine::combine(const TNPredictions& predictions, size_t n,
                                   std::vector<double>& combined,
                                   std::array<std::vector<double>, 3>& maxima)
{
    // Everything starts at 0, so an allele that no filter rated ends with a combined probability
    // of 1 - 1 * 1 * 1 = 0.
    combined.assign(n, 0.0);
    for (auto& m : maxima)
        m.assign(n, 0.0);
    for (const auto& [filter, values] : predictions) {
        const size_t count = std::min(values.size(), n);
        for (size_t i = 0; i < count; ++i) {
            const double p = values[i];
            if (std::isnan(p))
                continue;
            // The type is used as an index into the three maxima, so anything outside 0 to 2 has
            // to be dropped first.
            const int t = filter->errorType(p);
            if (t < 0 || t > 2)
                continue;
            if (p > maxima[static_cast<size_t>(t)][i])
                maxima[static_cast<size_t>(t)][i] = p;
        }
    }
    // Filters of one type don't add up, as only the highest counts; the three types are then
    // combined as if independent. Artifact values of 0.5 and 0.2 with a NonSomatic value of 0.1
    // and no WeakEvidence give 1 - 0.5 * 0.9 * 1 = 0.55.
    for (size_t i = 0; i < n; ++i)
        combined[i] = 1 - (1 - maxima[Artifact][i]) * (1 - maxima[NonSomatic][i]) *
                              (1 - maxima[WeakEvidence][i]);
}

void TNFilterAlgo::Engine::learnRecord()
{
    if (algo_.debugProb_) {
        std::string line;
        char buf[64];
        for (size_t i = 0; i < combined_.size(); ++i) {
            line = contig_;
            snprintf(buf, sizeof buf, ",%u", static_cast<unsigned>(record_.position));
            line += buf;
            for (const TNFilter* f : filters_) {
                // A filter with no opinion, or with a value that is not a number, is printed as 0
                // to keep the columns aligned.
                double v = 0;
                auto it = predictions_.find(f);
                if (it != predictions_.end() && i < it->second.size() && !std::isnan(it->second[i]))
                    v = it->second[i];
                snprintf(buf, sizeof buf, ",%.10f", v);
                line += buf;
            }
            snprintf(buf, sizeof buf, ",%.10f,%.10f\n", maxima_[NonSomatic][i], maxima_[Artifact][i]);
            line += buf;
            // One write per line keeps the lines of several workers whole.
            fwrite(line.data(), 1, line.size(), algo_.debugOut_);
        }
    }
    for (double c : combined_)
        threshold_->addSample(record_.contig, static_cast<uint32_t>(record_.position), c);
    // This relies on rateRecord() having just filled the combined values, maxima and predictions
    // for the same record.
    for (TNFilter* f : filters_)
        f->learn(record_, combined_, maxima_, predictions_);
    clustering_->accumulate(record_, algo_.tumorSample_, maxima_[Artifact], maxima_[NonSomatic]);
}

void TNFilterAlgo::Engine::setStatus(VCFRecord& record, const TNPredictions& predictions,
                                     double u)
{
    const size_t n = record.alts.size();
    std::vector<std::set<std::string>> words(n);
    std::map<std::string, double> site;
    // Words are gathered per allele and site filters per record. When two filters name the same
    // site filter, emplace keeps the probability of the one met first.
    for (const auto& [filter, values] : predictions) {
        if (values.empty())
            continue;
        const std::vector<std::string> status = filter->alleleStatus(values, u);
        for (size_t i = 0; i < status.size() && i < n; ++i)
            words[i].insert(status[i]);
        for (const auto& s : filter->siteFilters(values, u))
            site.emplace(s);
    }
    std::string joined;
    bool anyPass = false;
    for (size_t i = 0; i < n; ++i) {
        // "SITE" stands only for an allele without any other word. Words of {SITE, weak_evidence}
        // for the first allele and {SITE} for the second give "weak_evidence|SITE", and the second
        // allele counts as passing.
        if (words[i].size() > 1)
            words[i].erase("SITE");
        std::string text;
        // An allele that no filter failed passes, whether or not any filter
        // had an opinion on it.
        if (isSymbolicAllele(record, i) || words[i].empty()) {
            text = "SITE";
        } else {
            for (const std::string& w : words[i])
                text += (text.empty() ? "" : ",") + w;
        }
        anyPass = anyPass || text == "SITE";
        joined += (i ? "|" : "") + text;
    }
    record.setInfo("AS_FilterStatus", "%s", joined.c_str());
    // FAIL is used only when every allele failed and no filter named a site filter; its 1.0 lies
    // above the cut, so it reaches FILTER.
    if (site.empty() && !anyPass)
        site.emplace("FAIL", 1.0);
    // Whatever FILTER held in the input is replaced, not added to. A probability of exactly 0.1 is
    // left out.
    record.filters.clear();
    for (const auto& s : site)
        if (s.second > kSiteFilterCut)
            record.filters.insert(s.first);
    if (record.filters.empty())
        record.filters.insert("PASS");
}

void TNFilterAlgo::Engine::writeRecord()
{
    // One threshold value serves the annotations, the status and the statistics, so that they
    // agree on each record.
    const double u = threshold_->clamped();
    // The annotations and the status change the record, so both have to come before it is turned
    // into text.
    for (const auto& [filter, values] : predictions_)
        filter->annotate(record_, values, threshold_, u);
    setStatus(record_, predictions_, u);

    line_.clear();
    record_.appendLine(line_, algo_.header_.samples);
    IOHandle* out = writer_->out();
    if (out->write(line_.data(), line_.size()) != static_cast<int64_t>(line_.size()))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s", algo_.name().c_str(),
                                         writer_->path().c_str(), out->strerror()));
    const uint32_t begin = static_cast<uint32_t>(record_.position);
    const uint32_t last = static_cast<uint32_t>(record_.end);
    // The indexed span must cover at least one base: a position of 500 with an end of 500 is
    // entered as 500 to 501.
    writer_->indexRecord(begin, last > begin ? last : begin + 1);

    // The lists point into predictions_ instead of copying, so they hold only until the next
    // record clears it.
    std::vector<std::pair<std::string, const std::vector<double>*>> lists;
    for (const auto& [filter, values] : predictions_)
        if (!values.empty())
            lists.emplace_back(filter->statName(), &values);
    stats_.update(combined_, lists, u);
}

Algo::Result* TNFilterAlgo::Engine::finish()
{
    // What a learning engine gathered stays in its private copies until fold() collects it.
    if (learning_)
        return nullptr;
    // The smart pointer frees the result if flushing or closing throws; ownership passes to the
    // caller only at the release.
    std::unique_ptr<Result> r(new Result);
    r->stats = std::move(stats_);
    stats_ = TNFilterStats();
    writer_->flush(*r);
    writer_->close(); // the result's part owns any file from here
    return r.release();
}

// Call this once, after the engine's last window, and on a learning engine only: it gives up the
// private copies, which exec() and a second call would need. It takes no lock itself while
// changing the algo's shared state, so engines should be folded one after another.
void TNFilterAlgo::Engine::fold(TNFilterAlgo& algo)
{
    for (size_t i = 0; i < ownFilters_.size(); ++i)
        algo.filters_[i]->merge(*ownFilters_[i]);
    ownFilters_.clear();
    filters_.clear();
    algo.clustering_->merge(*ownClustering_);
    ownClustering_.reset();
    algo.threshold_.mergeSamples(ownThreshold_, algo.contigs_);
}
