// The per-record half of ApplyVarCal: the engines that rewrite each shard's
// records into a temporary VCF, and the merge that appends those in order.

#include "algo/vqsr/ApplyVarCal.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFWriter.h"

namespace {

using Event = VCFCache::Event;
using Entry = ApplyVarCal::ParsedRecord::Entry;

// These two outlive every record on purpose: filterFor hands them out by reference, and setFilter
// keeps only a view of the name until the record is written.
const std::string kPass = "PASS";
const std::string kLowVqslod = "LOW_VQSLOD";

// Case is ignored, so "pass" counts too. The length test comes first because a view has no
// terminator, and strncasecmp may then read exactly four bytes.
bool isPass(std::string_view v)
{
    return v.size() == 4 && strncasecmp(v.data(), "PASS", 4) == 0;
}

// atoi of a view: leading blanks, a sign and digits; 0 when there are none.
int64_t leadingInteger(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // from_chars takes a minus sign but not a plus, so the plus is stepped over here.
    if (i < text.size() && text[i] == '+')
        ++i;
    // from_chars leaves v alone when it finds no digits or the number overflows, so both give 0.
    // Trailing text is ignored: "12abc" gives 12.
    int64_t v = 0;
    std::from_chars(text.data() + i, text.data() + text.size(), v);
    return v;
}

} // namespace

double readVqslod(std::string_view text)
{
    // strtod needs a terminated string; a VQSLOD is short.
    char small[64];
    std::string large;
    const char* text0 = small;
    // Strictly less, so that 63 characters still leave a byte for the terminator; longer text goes
    // through the heap string.
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        text0 = large.c_str();
    }
    char* end = nullptr;
    const double v = std::strtod(text0, &end);
    // strtod must have consumed the whole text: "3.5" is a number, while "3.5x" and "" give NaN,
    // which filterFor treats as below every cut.
    return !text.empty() && end == text0 + text.size() ? v : std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------- record

void ApplyVarCal::ParsedRecord::parseInfo(const Event& e)
{
    // The entries are views into the event's line, so the event must stay alive for as long as
    // they are used.
    info.clear();
    const std::string_view column = e.has(Event::INFO) ? e.column(Event::INFO) : "";
    if (column == ".")
        return;
    // Callers mostly write their keys in order, each once: then the column
    // is the list as it stands.
    bool ordered = true;
    forEachField(column, ";", LastField::UnlessEmpty, [&](std::string_view piece) {
        const size_t eq = piece.find('=');
        // Only the first "=" splits, so a value may itself contain one. A flag gets an empty
        // value, which write prints without "=".
        const Entry entry = eq == std::string_view::npos ? Entry(piece, {}) : Entry(piece.substr(0, eq), piece.substr(eq + 1));
        // The comparison is strict, so a repeated key also counts as out of order and takes the
        // sorting path below.
        ordered = ordered && (info.empty() || info.back().first < entry.first);
        info.push_back(entry);
    });
    if (ordered)
        return;
    // std::sort is not stable, so each entry carries its place in the column as the tie-breaker.
    // "DP=3;AC=1;DP=4" sorts to AC=1, DP=3, DP=4, and the last of each run of equal keys is kept:
    // AC=1, DP=4.
    sorting_.clear();
    for (const Entry& entry : info)
        sorting_.emplace_back(entry, static_cast<uint32_t>(sorting_.size()));
    info.clear();
    std::sort(sorting_.begin(), sorting_.end(), [](const auto& a, const auto& b) {
        return a.first.first != b.first.first ? a.first.first < b.first.first : a.second < b.second;
    });
    // A repeated key keeps its last value.
    for (size_t i = 0; i < sorting_.size(); ++i)
        if (i + 1 == sorting_.size() || sorting_[i + 1].first.first != sorting_[i].first.first)
            info.push_back(sorting_[i].first);
}

void ApplyVarCal::ParsedRecord::parse(const Event& e)
{
    // Only the pointer is kept; write later reads the untouched columns through it.
    event = &e;
    typeBits = alleleTypeMask(e.has(Event::REF) ? e.column(Event::REF) : "", e.has(Event::ALT) ? e.column(Event::ALT) : "");
    filters.clear();
    if (e.has(Event::FILTER))
        forEachField(e.column(Event::FILTER), ";", LastField::UnlessEmpty,
                     [&](std::string_view v) { filters.push_back(v); });
    parseInfo(e);
}

void ApplyVarCal::ParsedRecord::setFilter(std::string_view name)
{
    // The first value alone decides. "PASS", "." or nothing is replaced by the name, whereas "q10"
    // followed by LOW_VQSLOD becomes "q10;LOW_VQSLOD". The name is stored as a view and must
    // outlive the record's writing.
    if (filters.empty() || filters.front().empty() || filters.front() == "." || isPass(filters.front())) {
        filters.assign(1, name);
        return;
    }
    if (std::find(filters.begin(), filters.end(), name) == filters.end())
        filters.push_back(name);
}

void ApplyVarCal::ParsedRecord::mergeInfo(const std::vector<Entry>& more)
{
    auto byKey = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    merged_.clear();
    // Both are sorted with unique keys; the record's own value wins.
    std::set_union(info.begin(), info.end(), more.begin(), more.end(), std::back_inserter(merged_), byKey);
    // Swapping instead of copying lets both vectors keep their capacity for the next record.
    info.swap(merged_);
}

void ApplyVarCal::ParsedRecord::eraseInfo(std::string_view key)
{
    // The binary search relies on info being sorted with unique keys, which parseInfo and
    // mergeInfo both maintain.
    const auto it = std::lower_bound(info.begin(), info.end(), key,
                                     [](const Entry& a, std::string_view k) { return a.first < k; });
    if (it != info.end() && it->first == key)
        info.erase(it);
}

const std::string_view* ApplyVarCal::ParsedRecord::findInfo(std::string_view key) const
{
    const auto it = std::lower_bound(info.begin(), info.end(), key,
                                     [](const Entry& a, std::string_view k) { return a.first < k; });
    return it != info.end() && it->first == key ? &it->second : nullptr;
}

void ApplyVarCal::ParsedRecord::write(std::string& out) const
{
    const Event& e = *event;
    out.append(e.chrom());
    out += '\t';
    // A 32-bit position has at most ten digits, so the conversion cannot run out of room and its
    // error code is dropped.
    char pos[16];
    // Starts are 0-based in memory and 1-based in the VCF: start 99 is written as 100.
    const auto [end, ec] = std::to_chars(pos, pos + sizeof pos, static_cast<uint32_t>(e.start + 1));
    (void)ec;
    out.append(pos, end);
    // CHROM and POS are already out; c uses the same indices as Event's columns. Just the columns
    // the input record has are written, so a line without a FILTER or INFO column does not gain
    // one.
    for (uint32_t c = 0; c < e.ncols; ++c) {
        out += '\t';
        if (c == Event::FILTER) {
            if (filters.empty())
                out += kPass;
            for (size_t i = 0; i < filters.size(); ++i) {
                if (i)
                    out += ';';
                out += filters[i];
            }
        } else if (c == Event::INFO) {
            if (info.empty())
                out += '.';
            for (size_t i = 0; i < info.size(); ++i) {
                if (i)
                    out += ';';
                out += info[i].first;
                // An empty value is printed as a bare key, so "DB" stays "DB".
                if (!info[i].second.empty()) {
                    out += '=';
                    out += info[i].second;
                }
            }
        } else {
            out.append(e.column(static_cast<int>(c)));
        }
    }
    out += '\n';
}

// ---------------------------------------------------------------- model

void ApplyVarCal::VqsrModel::fetch(uint32_t start, uint32_t end)
{
    // Cleared before the reader is checked, so a model without a reader has an empty window and
    // apply finds no match in it.
    window.clear();
    if (!recalReader)
        return;
    recalReader->advance(start, end);
    recalReader->getEvents(start, end, window);
}

const std::string& ApplyVarCal::VqsrModel::filterFor(double x) const
{
    // With cuts of -2, 0.5 and 3 in tranche order, 4 gives PASS, 1 gives the second tranche's
    // name, -1 the first's, and -5 the first's name with "+".
    if (trancheMode()) {
        // minVQSLod rises from the first tranche to the last; the highest
        // cut that x reaches decides. NaN reaches none.
        for (size_t i = tranches.size(); i-- > 0;)
            if (x >= tranches[i].minVQSLod)
                return i + 1 == tranches.size() ? kPass : tranches[i].name;
        return plusName_;
    }
    // Tested on its own because NaN compares false with any cutoff and would otherwise come out as
    // PASS.
    if (std::isnan(x))
        return kLowVqslod;
    if (vqslodCutoff == kNotSet)
        return kPass;
    // A VQSLOD equal to the cutoff passes.
    return x < vqslodCutoff ? kLowVqslod : kPass;
}

// Several recalibration records may share a start, so the one wanted must also have an END equal
// to the record's end, and a VQSLOD. The first such record is merged and the search stops. The
// merged entries point into the window, so the record has to be written before the next fetch.
void ApplyVarCal::VqsrModel::apply(ParsedRecord& record, ParsedRecord& scratch) const
{
    const Event& e = *record.event;
    // The window is in position order.
    auto it = std::lower_bound(window.begin(), window.end(), e.start,
                               [](const Event* w, int32_t start) { return w->start < start; });
    for (; it != window.end() && (*it)->start == e.start; ++it) {
        scratch.parseInfo(**it);
        const std::string_view* end = scratch.findInfo("END");
        if (!end || leadingInteger(*end) != e.end || !scratch.findInfo("VQSLOD"))
            continue;
        record.mergeInfo(scratch.info);
        record.eraseInfo("END");
        break;
    }
    // Runs whether or not a match was found. It reads the merged INFO, so a VQSLOD the input
    // record already had is the one that decides.
    if (const std::string_view* vqslod = record.findInfo("VQSLOD"))
        record.setFilter(filterFor(readVqslod(*vqslod)));
}

// ---------------------------------------------------------------- engine

class ApplyVarCal::Result : public Algo::Result, public VCFWriter::Result {
};

// Rewrites one shard: init opens the part and sets the readers' contig, exec handles one window at
// a time, and finish hands the part over as a Result for merge. Writer, readers and models are the
// engine's own copies, so position and window state is not shared between engines.
class ApplyVarCal::Engine : public Algo::Engine {
public:
    Engine(AlgoContext& ctx, ApplyVarCal& algo)
        : Algo::Engine(ctx, algo), outputPath_(algo.outputPath_), ignoreFilters_(algo.ignoreFilters_),
          writer_(algo.writer_->clone())
    {
        if (algo.inputReader_)
            inputReader_ = std::make_unique<VCFCache>(*algo.inputReader_);
        for (const auto& m : algo.models_)
            models_.push_back(m->clone());
    }

    void init() override
    {
        Algo::Engine::init();
        const char* contig = ctx_->shard.contig ? ctx_->shard.contig : "";
        // Compressed on this walker's thread: the walkers already share the
        // shards, and a pool stream per shard costs more than it saves. The
        // part's file is made only if it outgrows memory.
        writer_->openPart(outputPath_, [this] { return shardOutputTempfile(*this, outputPath_); });
        writer_->beginContig(contig);
        if (inputReader_)
            inputReader_->setContig(contig);
        for (auto& m : models_)
            if (m->recalReader)
                m->recalReader->setContig(contig);
    }

    void exec(uint32_t start, uint32_t end) override
    {
        fetch_start_ = end; // no reads needed
        // Every model's window is loaded before the records are visited, because apply searches
        // that window for each of them.
        for (auto& m : models_)
            m->fetch(start, end);
        records_.clear();
        if (!inputReader_)
            return;
        inputReader_->advance(start, end);
        inputReader_->getEvents(start, end, records_);
        // Windows are half-open, so a record starting at 990 and reaching past 1000 is skipped in
        // [1000, 2000) and left to the window holding 990. Negative starts are tested before the
        // cast, which would turn them into huge positions.
        for (const Event* e : records_) {
            // A record that starts outside the window belongs to another.
            if (e->start < 0 || static_cast<uint32_t>(e->start) < start || static_cast<uint32_t>(e->start) >= end)
                continue;
            record_.parse(*e);
            // A record with no allele type bits, or with a filter that blocks it, skips the models
            // but is still written below.
            if (record_.typeBits != 0 && !blocked(record_)) {
                // Any length-changing allele sends the whole record to the INDEL model, even
                // beside a SNP allele. A model for both types has both bits and matches either
                // way.
                const int bit = (record_.typeBits & ALLELE_TYPE_LENGTH) ? RecalModel::INDEL : RecalModel::SNP;
                for (const auto& m : models_)
                    if (m->varType & bit) {
                        m->apply(record_, scratch_);
                        break; // models share no type
                    }
            }
            writeRecord(record_);
        }
    }

    Algo::Result* finish() override
    {
        // Held by a unique_ptr so that it is freed if flush or close throws; release then passes
        // ownership to the caller.
        std::unique_ptr<Result> r(new Result);
        writer_->flush(*r);
        writer_->close(); // the result's part owns any file from here
        return r.release();
    }

private:
    bool blocked(const ParsedRecord& record) const
    {
        for (std::string_view f : record.filters)
            if (isFilteredOut(ignoreFilters_, f))
                return true;
        return false;
    }

    void writeRecord(const ParsedRecord& record)
    {
        line_.clear();
        record.write(line_);
        const Event& e = *record.event;
        const uint32_t begin = static_cast<uint32_t>(e.start);
        // The span covers at least one base, and a negative end is raised to 0 before the cast:
        // start 99 with end -1 gives [99, 100).
        const uint32_t end = std::max(begin + 1, static_cast<uint32_t>(std::max(e.end, 0)));
        VCFWriter::RecordLine scope(writer_.get(), begin, end);
        IOHandle* out = writer_->out();
        // A short write counts as a failure too, since it would leave a truncated record in the
        // part.
        if (out->write(line_.data(), line_.size()) != static_cast<int64_t>(line_.size()))
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to temp file %s, %s\n", algo_->name().c_str(),
                                             writer_->path().c_str(), out->strerror()));
    }

    std::string outputPath_;
    // Refers to the algo's own set, so the algo must outlive its engines.
    const FilterSet& ignoreFilters_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> inputReader_;
    std::vector<const Event*> records_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
    ParsedRecord record_, scratch_;
    std::string line_;
};

Algo::Engine* ApplyVarCal::createEngine(AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void ApplyVarCal::merge(const ShardRecord*, Algo::Result* result)
{
    if (!result)
        return;
    // Ownership is taken before the cast, so a result of another type is freed as well. The part
    // stays alive until appendPart has returned.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    writer_->appendPart(r);
}
