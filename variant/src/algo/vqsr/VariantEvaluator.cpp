/*
 * Compares evaluation call sets with comparison call sets and writes the counts as a GATK report.
 * The constructor opens the tracks and the report, and init lays out the table of cells that the
 * engines, merge and the report all index alike: stratum times the number of evaluators, plus the
 * evaluator. Each engine gathers the records of a window, pairs them by position and hands the
 * pairs to evaluate, which updates the cells of every stratum the pair falls in. merge folds each
 * engine result into total_, and finish prints it, so init must come before any engine starts and
 * finish after the last merge.
 */
#include "algo/vqsr/VariantEvaluator.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "algo/vqsr/eval_evaluators.h"
#include "algo/vqsr/eval_stratifiers.h"
#include "base/Exception.h"
#include "base/OptionParser.h"
#include "base/RunFiles.h"
#include "base/errmsg.h"
#include "readdata/VCFCache.h"
#include "readdata/VCFHeader.h"

namespace {

using Event = VCFCache::Event;

const char kUsage[] = "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n";

const OptionDef kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

// ---------------------------------------------------------------- engine

class VariantEvaluator::Engine : public Algo::Engine {
public:
    // Each engine gets its own copies of the caches, because setting the contig and advancing
    // through a window change a cache.
    Engine(AlgoContext& ctx, VariantEvaluator& algo) : Algo::Engine(ctx, algo), algo_(algo)
    {
        for (const auto& c : algo.caches_)
            caches_.push_back(std::make_unique<VCFCache>(*c));
    }

    void init() override
    {
        Algo::Engine::init();
        for (auto& c : caches_)
            c->setContig(ctx_->shard.contig);
        processedLoci_ = 0;
        // Cleared before the resize so that every cell starts out null; a resize alone would keep
        // old counts. The size comes from the algo's init.
        cells_.clear();
        cells_.resize(algo_.cellCount());
    }

    void exec(uint32_t start, uint32_t end) override;

    // Hands the cells over without copying them. The caller owns the result, and merge takes it
    // over and deletes it.
    Algo::Result* finish() override
    {
        auto* r = new Result;
        r->processedLoci = processedLoci_;
        r->cells = std::move(cells_);
        cells_.clear();
        processedLoci_ = 0;
        return r;
    }

private:
    // A record of the window: its position and which track of which side.
    struct Item {
        uint32_t pos;
        bool comp;
        int track;
        Site site;
        // An offset, not a pointer: codes_ still grows while items are collected and may move in
        // memory.
        size_t codesAt; // into codes_
        size_t ncodes;
    };

    void pairAt(size_t from, size_t to);

    VariantEvaluator& algo_;
    std::vector<std::unique_ptr<VCFCache>> caches_; // eval tracks first
    Cells cells_;
    uint64_t processedLoci_ = 0;
    // Window scratch, reused.
    std::vector<const Event*> events_;
    std::vector<Item> items_;
    std::vector<int> codes_;
    std::vector<SitePair> evalPairs_, compPairs_;
    std::vector<std::vector<uint8_t>> masks_;
};

void VariantEvaluator::Engine::exec(uint32_t start, uint32_t end)
{
    fetch_start_ = end;
    // Each record once: in the window that holds its start, or in the
    // first window of a walked region when it starts before the region.
    const uint32_t low = ownReadsFrom(start);
    // caches_ holds the eval tracks first, so an index below nEval is an eval track. With 2 eval
    // tracks, t = 3 is comp track 1.
    const size_t nEval = algo_.evalPaths_.size();
    items_.clear();
    codes_.clear();
    for (size_t t = 0; t < caches_.size(); ++t) {
        VCFCache& cache = *caches_[t];
        cache.advance(start, end);
        events_.clear();
        cache.getEvents(start, end, events_);
        const bool comp = t >= nEval;
        const int track = static_cast<int>(comp ? t - nEval : t);
        for (const Event* e : events_) {
            const uint32_t pos = static_cast<uint32_t>(e->start);
            // A fetched record may merely overlap the window. Dropping those that start outside
            // [low, end) keeps a record from being counted in two windows.
            if (pos < low || pos >= end)
                continue;
            const size_t at = codes_.size();
            genotypeCodes(*e, codes_);
            items_.push_back({pos, comp, track, Site(*e, track), at, codes_.size() - at});
        }
    }
    // Only now is codes_ complete and its storage fixed, so the spans can be set. It must happen
    // before pairing, which copies the sites along with their spans.
    for (Item& it : items_)
        it.site.codes = std::span<const int>(codes_.data() + it.codesAt, it.ncodes);
    // By position; at each, eval records before comp records, each track in
    // track order and file order.
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.pos < b.pos; });
    // Takes each run of equal positions as one group: positions 100, 100, 105 give [0, 2) and [2,
    // 3).
    for (size_t i = 0; i < items_.size();) {
        size_t j = i + 1;
        while (j < items_.size() && items_[j].pos == items_[i].pos)
            ++j;
        pairAt(i, j);
        i = j;
    }
    // Counts the window's length, whether or not it holds records.
    processedLoci_ += end - start;
}

// Pairs and counts the records items_[from, to) of one position, for every
// eval track against every comp track.
void VariantEvaluator::Engine::pairAt(size_t from, size_t to)
{
    const int nEval = static_cast<int>(algo_.evalPaths_.size());
    const int nComp = static_cast<int>(algo_.compPaths_.size());
    for (int e = 0; e < nEval; ++e) {
        for (int c = 0; c < nComp; ++c) {
            // The pairs are built afresh for each combination of tracks, so an eval record is
            // counted once per comp track. The side not yet found is an empty site, told by its
            // null event.
            compPairs_.clear();
            evalPairs_.clear();
            for (size_t k = from; k < to; ++k) {
                const Item& it = items_[k];
                if (it.comp && it.track == c)
                    compPairs_.push_back({Site::empty(e), it.site});
                else if (!it.comp && it.track == e)
                    evalPairs_.push_back({it.site, Site::empty(c)});
            }
            // The first comp record of the same alleles, else the first of a
            // compatible type.
            for (SitePair& p : evalPairs_) {
                bool exact = false;
                for (SitePair& q : compPairs_) {
                    const int quality = matchQuality(p.eval, q.comp);
                    if (quality == 0)
                        continue;
                    // The first compatible record is taken, and an exact one may replace it once.
                    // With qualities 1, 2, 2 the match moves from the first record to the second
                    // and stays there.
                    if (!p.comp.event || (quality == 2 && !exact)) {
                        p.comp = q.comp;
                        q.eval = p.eval;
                        exact = quality == 2;
                    }
                }
            }
            // Eval records are counted matched or not; the loop after this adds only the comp
            // records that no eval record took. A matched pair is therefore counted from the eval
            // side alone.
            for (const SitePair& p : evalPairs_)
                algo_.evaluate(p, cells_, masks_);
            for (const SitePair& q : compPairs_)
                if (!q.eval.event)
                    algo_.evaluate(q, cells_, masks_);
        }
    }
}

// ---------------------------------------------------------------- algo

VariantEvaluator::VariantEvaluator(AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0])
{
    OptionParser parser;
    parser.setOwner(name_);
    parser.addOptions(kOptions);
    if (printHelp(parser, kUsage))
        return;
    // Keyed by track name: this gives the tracks their order, and a name given again keeps the
    // last path.
    std::map<std::string, std::string> comp, eval;
    std::set<std::string> known;
    const char* trackName = nullptr;
    const auto check = [&](const std::string& path, bool strict, const char* what) {
        if (!check_vcf_file(ctx.reference, path, strict))
            throw InvalidArgument(name_ + ": Contigs in vcf " + path + " are not compatible with reference");
        if (ctx.files)
            ctx.files->addInput(path, what);
    };
    int row = -1;
    int c;
    while ((c = parser.parse(argc, argv, &row)) != -1) {
        // Options with a letter come back as that letter, the others as 0 with their row in
        // kOptions. Any other code ends in the unknown option error.
        const std::string option = c == 'd' ? "dbsnp" : c == 'k' ? "known" : c == 0 ? kOptions[row].name : "";
        const char* value = parser.text();
        if (option == "name") {
            trackName = value;
        } else if (option == "comp") {
            comp[trackName ? trackName : "comp"] = value;
            check(value, true, "comparison file");
        } else if (option == "eval") {
            eval[trackName ? trackName : "eval"] = value;
            check(value, true, "evaluation file");
        } else if (option == "dbsnp") {
            comp["dbsnp"] = value;
            check(value, false, "dbSNP file");
        } else if (option == "known") {
            known.insert(value);
            check(value, false, "known variants file");
        } else {
            throw InvalidArgument(name_ + ": unknown option");
        }
    }
    // After the options exactly one argument must remain, the report path.
    if (optind >= argc)
        throw InvalidArgument(name_ + ": missing output file");
    if (argc - optind > 1)
        throw InvalidArgument(name_ + ": extra argument after output");
    if (!ctx.reference)
        throw InvalidArgument(ERRMSG_FORMAT("%s: Missing reference", name_.c_str()));
    reportPath_ = argv[optind];
    if (eval.empty())
        throw InvalidArgument(name_ + ": no evaluation track");

    // Tracks in name order. A comp track given to --known by the same path
    // holds the known variants.
    for (const auto& [name, path] : comp) {
        // The size before the push is the index this track is about to get, so the test must come
        // first. A --known path that matches no comp track has no effect.
        if (known.count(path))
            knownCompTracks_.insert(static_cast<int>(compNames_.size()));
        compNames_.push_back(name);
        compPaths_.push_back(path);
    }
    for (const auto& [name, path] : eval) {
        evalNames_.push_back(name);
        evalPaths_.push_back(path);
    }
    // Eval before comp: the engine tells the two sides apart by this order alone.
    for (const std::vector<std::string>* paths : {&evalPaths_, &compPaths_}) {
        for (const std::string& path : *paths) {
            caches_.push_back(std::make_unique<VCFCache>(path, GenomeIndex::Param()));
            // From here on every record must carry the header's samples.
            VCFHeader header;
            caches_.back()->readHeader(header);
        }
    }

    declareOutput(reportPath_);
    // Opened here so that a bad path fails before the walk. When err is set, the detailed message
    // goes to stderr and a plain one is thrown; with err still 0 the exception passes on
    // unchanged.
    int err = 0;
    try {
        report_.open(reportPath_, name_, "", ": ", &err);
    } catch (const InvalidArgument& e) {
        if (!err)
            throw;
        std::fprintf(stderr, "%s\n", e.what());
        throw InvalidArgument(name_ + ": failed to open output file");
    }
}

// An unfinished report is not left behind: its output removes the
// temporary.
VariantEvaluator::~VariantEvaluator() = default;

void VariantEvaluator::init()
{
    // Any walk will do: the base's check of the mode is not wanted.
    if (ctx_->mode == MODE_HELP)
        return;
    // Made before the evaluators, three of which keep a pointer to its processedLoci. It must not
    // be replaced afterwards, or those pointers would dangle; merge therefore adds to it in place.
    total_ = std::make_unique<Result>();
    stratifiers_ = makeEvalStratifiers(compNames_, evalNames_, knownCompTracks_);
    // The report's table order.
    const uint64_t* loci = &total_->processedLoci;
    evaluators_.push_back(makeCompOverlap());
    evaluators_.push_back(makeCountVariants(loci));
    evaluators_.push_back(makeIndelLengthHistogram());
    evaluators_.push_back(makeIndelSummary());
    evaluators_.push_back(makeMultiallelicSummary(loci));
    evaluators_.push_back(makeTiTvVariantEvaluator());
    evaluators_.push_back(makeValidationReport());
    evaluators_.push_back(makeVariantSummary(loci));
    // One cell per evaluator and combination of states: 8 evaluators with stratifiers of 2 and 3
    // states need 8 * 2 * 3 = 48. The limit is tested after each factor, before the product can
    // outgrow 64 bits.
    uint64_t cells = evaluators_.size();
    for (const auto& s : stratifiers_) {
        states_.push_back(s->states());
        cells *= states_.back().size();
        if (cells > UINT32_MAX)
            throw InvalidArgument(name_ + ": too many tracks");
    }
    cellCount_ = static_cast<uint32_t>(cells);
    total_->cells.resize(cellCount_);
}

Algo::Engine* VariantEvaluator::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

// Const, and writes only to the cells and masks passed in, so the engines can share one algo while
// each keeps its own counts.
void VariantEvaluator::evaluate(const SitePair& pair, Cells& cells, std::vector<std::vector<uint8_t>>& masks) const
{
    masks.resize(stratifiers_.size());
    for (size_t k = 0; k < stratifiers_.size(); ++k)
        stratifiers_[k]->stratify(pair, masks[k]);
    const size_t n = evaluators_.size();
    StratumWalk walk;
    // The masks select states per stratifier, and the walk visits their combinations. With 8
    // evaluators, stratum 3 and evaluator 2 meet in cell 3 * 8 + 2 = 26.
    for (bool more = walk.start(masks); more; more = walk.next())
        for (size_t e = 0; e < n; ++e)
            evaluators_[e]->update(cells[walk.index() * n + e], pair);
}

// Takes ownership of the result; a null one is ignored.
void VariantEvaluator::merge(const ShardRecord*, Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r)
        return;
    total_->processedLoci += r->processedLoci;
    const size_t n = evaluators_.size();
    for (size_t k = 0; k < r->cells.size() && k < total_->cells.size(); ++k) {
        std::unique_ptr<Evaluation>& from = r->cells[k];
        if (!from)
            continue;
        // The first result to reach a cell is moved in whole, later ones are added by the
        // evaluator that owns the cell. That is k % n: cell 26 of 8 evaluators belongs to
        // evaluator 2.
        std::unique_ptr<Evaluation>& into = total_->cells[k];
        if (!into)
            into = std::move(from);
        else
            evaluators_[k % n]->merge(into, from);
        from.reset();
    }
}

void VariantEvaluator::writeReport(FILE* out) const
{
    const size_t n = evaluators_.size();
    std::vector<std::vector<uint8_t>> all;
    // Every state is switched on, so the walk covers all combinations under the same indices that
    // evaluate used.
    for (const auto& s : states_)
        all.emplace_back(s.size(), 1);
    std::fprintf(out, "#:GATKReport.v1.1:%zu\n", n);
    for (size_t e = 0; e < n; ++e) {
        const Evaluator& ev = *evaluators_[e];
        StratumWalk walk;
        unsigned rows = 0;
        // The table header states the row count, so the filled cells are counted in a walk of
        // their own before any row is printed.
        for (bool more = walk.start(all); more; more = walk.next())
            if (total_->cells[walk.index() * n + e])
                rows += ev.rowCount();
        const std::vector<ReportColumn>& columns = ev.columns();
        // The leading 1 stands for the column with the table's name. The column formats are part
        // of the report's text, hence the doubled percent sign for a literal "%s:".
        std::fprintf(out, "#:GATKTable:%d:%u:%%s:", static_cast<int>(1 + stratifiers_.size() + columns.size()),
                     rows);
        for (size_t k = 0; k < stratifiers_.size(); ++k)
            std::fputs("%s:", out);
        for (const ReportColumn& c : columns)
            std::fprintf(out, "%s:", c.format);
        std::fputs(";\n", out);
        std::fprintf(out, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
        std::fputs(ev.name(), out);
        for (const auto& s : stratifiers_)
            std::fprintf(out, "\t%s", s->name());
        for (const ReportColumn& c : columns)
            std::fprintf(out, "\t%s", c.name);
        std::fputc('\n', out);
        for (bool more = walk.start(all); more; more = walk.next()) {
            // A null cell means no counts were gathered for this stratum, and it gets no row. This
            // test must agree with the counting walk above.
            const Evaluation* cell = total_->cells[walk.index() * n + e].get();
            if (!cell)
                continue;
            for (unsigned r = 0; r < ev.rowCount(); ++r) {
                std::fputs(ev.name(), out);
                for (size_t k = 0; k < states_.size(); ++k)
                    std::fprintf(out, "\t%s", states_[k][static_cast<size_t>(walk.states()[k])].c_str());
                ev.printRow(out, *cell, r);
                std::fputc('\n', out);
            }
        }
        std::fputc('\n', out);
    }
}

void VariantEvaluator::finish()
{
    // After a help request the constructor returns before opening the report, so there is nothing
    // to write.
    if (!report_.isOpen())
        return;
    writeReport(report_.file());
    report_.close();
    caches_.clear();
}

REGISTER_ALGO(VariantEvaluator, "VariantEvaluator", "_VariantEvaluator", kOptions);
