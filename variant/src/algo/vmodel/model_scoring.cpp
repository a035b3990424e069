// Scoring the records of one window with a model's two boosters, and
// writing them back with the model's verdict: DNAModelApply::Predictor.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "algo/vcf_line_record.h"
#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/gbt_model.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/VCFWriter.h"

namespace {

// Records this far before a window still lend it their features.
constexpr uint32_t kNeighborSpan = 1000;
// Each row gets four scores, for 0/0, 0/a, a/a and a/b, where a is the row's allele1 and b its
// allele2.
constexpr int kClasses = 4;
// The diploid genotypes of the scores, as index pairs into [0, a, b].
constexpr int kGenotypePairs[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};

// The first index of the largest value: a later value must be strictly
// greater to win.
int16_t argmax(const double (&v)[6])
{
    int16_t best = 0;
    for (int16_t i = 1; i < 6; i++)
        if (v[i] > v[best])
            best = i;
    return best;
}

} // namespace

DNAModelApply::Predictor::Predictor(const std::string& name, const VCFHeader& header, const ModelInfo& model)
    : name_(name), header_(header), model_(model), rows_(model.modelData)
{
    // Both are required because predict dereferences both, whichever types of row a window holds.
    if (!model.snpBooster || !model.indelBooster)
        throw RuntimeError(ERRMSG_FORMAT("%s: no model is loaded", name.c_str()));
}

DNAModelApply::Predictor::~Predictor() = default;

// Fills out with one prediction per event that starts in [start, end), in event order. Rows are
// first encoded, then given their window features, then sorted into a SNP and an INDEL batch, and
// each batch is scored in one call.
void DNAModelApply::Predictor::predict(const char* contig, uint32_t start, uint32_t end, const Events& events,
                                       std::vector<Prediction>& out)
{
    out.clear();
    windowRows_.clear();
    for (Batch* b : {&snp_, &indel_}) {
        b->matrix.clear();
        b->owners.clear();
    }
    if (events.empty())
        return;

    parsedCount_ = 0;
    for (size_t i = 0; i < events.size(); i++) {
        const VCFCache::Event& e = *events[i];
        const uint32_t recordStart = static_cast<uint32_t>(e.start);
        // For a start of 5000 a record at 4000 is kept and one at 3999 skipped. The sum is 64-bit
        // so that it cannot wrap. Events from end onwards are not skipped: they serve as
        // neighbours too.
        if (uint64_t(recordStart) + kNeighborSpan < start)
            continue;
        const bool predicted = recordStart >= start && recordStart < end;
        if (predicted) {
            // The record parsed to encode it is the one format rewrites.
            if (parsed_.size() <= out.size())
                parsed_.resize(out.size() + 1);
            parsed_[out.size()].event = &e;
            rows_.encode(e, header_, parsed_[out.size()].record, encoded_);
            // Raised only after encode has returned, so a slot whose parsing threw is not counted.
            parsedCount_ = out.size() + 1;
        } else {
            rows_.encode(e, header_, encoded_);
        }
        // Applies to neighbours and to records without a row as well, since encodeRecord sets the
        // ploidy before it can leave early.
        if (encoded_.ploidy != model_.ploidy)
            throw RuntimeError(ERRMSG_FORMAT("%s: Inconsistent ploidy at %s:%u", name_.c_str(), e.chrom(),
                                             recordStart + 1));
        if (predicted) {
            Prediction p;
            p.eventIndex = static_cast<int32_t>(i);
            // Holds the index the row will get in windowRows_ when it is pushed below, or -1 for a
            // record without a row. The next loop replaces the index with the alleles.
            p.rowOrAlleles = encoded_.type < 0 ? -1 : static_cast<int32_t>(windowRows_.size());
            if (model_.debugLevel > 0) {
                const uint32_t recordEnd = static_cast<uint32_t>(e.end);
                for (const Region& r : model_.debugRegions)
                    if (std::strcmp(r.contig, "*") == 0 ||
                        (std::strcmp(r.contig, contig) == 0 && r.start < recordEnd && r.end > recordStart))
                        p.flags |= kDebugLocus;
            }
            out.push_back(p);
        }
        // Records without a row are left out, so they do not count as neighbours either.
        if (encoded_.type >= 0)
            windowRows_.push_back(encoded_);
    }

    // Needs the complete window, and must come before any mirror is copied or any value enters a
    // matrix.
    ModelRows::addWindowFeatures(windowRows_, model_.hasDB);

    for (size_t k = 0; k < out.size(); k++) {
        Prediction& p = out[k];
        if (p.rowOrAlleles < 0)
            continue;
        FeatureRecord& row = windowRows_[static_cast<size_t>(p.rowOrAlleles)];
        // Packs both allele numbers into one integer, 16 bits each: alleles 1 and 2 give 65538.
        // rewrite takes them apart again.
        p.rowOrAlleles = row.allele1 * 65536 + row.allele2;
        // The mirror is made from the row as read, as training makes it:
        // the context features rewrite the repeat unit's text. Only rows
        // that mirror are copied.
        std::optional<FeatureRecord> mirror;
        if (mirrorable(model_.modelData, row))
            mirror = row;
        // The row as read must go in before its mirror, because mergePredictions tells the two
        // apart by arrival order alone. Both land in the same batch, since mirroring keeps the
        // type.
        addRow(contig, p, static_cast<int32_t>(k), row, 0);
        if (mirror) {
            mirrorRecord(model_.modelData, *mirror);
            addRow(contig, p, static_cast<int32_t>(k), *mirror, 1);
        }
    }
    score(*model_.snpBooster, snp_, out);
    score(*model_.indelBooster, indel_, out);
}

void DNAModelApply::Predictor::addRow(const char* contig, const Prediction& p, int32_t owner, FeatureRecord& row,
                                      int mirrored)
{
    // Fills the last features, so it must precede appendValues. It also changes the row's texts.
    model_.modelData.addContextFeatures(row);
    Batch& batch = row.type == 0 ? snp_ : indel_;
    rows_.appendValues(row, batch.matrix);
    // One owner per matrix row: score derives the row count from the owners and the column count
    // from the matrix size.
    batch.owners.push_back(owner);
    if (p.flags & kDebugLocus)
        std::fprintf(stderr, "Event %d/%d %s:%u %d/%d %s\n", p.eventIndex, mirrored, contig, row.position + 1,
                     row.allele1, row.allele2, featureText(row).c_str());
}

void DNAModelApply::Predictor::score(const GbtModel& booster, Batch& batch, std::vector<Prediction>& predictions)
{
    const size_t nrow = batch.owners.size();
    // An empty batch would make the column count below a division by zero.
    if (nrow == 0)
        return;
    batch.scores.resize(nrow * kClasses);
    std::string error;
    if (!booster.predict(batch.matrix.data(), nrow, batch.matrix.size() / nrow, batch.scores.data(), error))
        throw RuntimeError(ERRMSG_FORMAT("%s: Failed to score records: %s", name_.c_str(), error.c_str()));
    mergePredictions(batch.scores, batch.owners, predictions);
}

void DNAModelApply::Predictor::mergePredictions(const std::vector<double>& scores, const std::vector<int32_t>& owners,
                                                std::vector<Prediction>& predictions) const
{
    for (size_t k = 0; k < owners.size(); k++) {
        const double* s = &scores[k * kClasses];
        Prediction& p = predictions[static_cast<size_t>(owners[k])];
        if (p.flags & kDebugLocus)
            std::fprintf(stderr, "Pred %d/%d %f,%f,%f,%f\n", p.eventIndex, p.rows, s[0], s[1], s[2], s[3]);
        if (p.rows == 0) {
            // Spread over the order of kGenotypePairs, so a/b goes to slot 4. The slots for 0/b
            // and b/b stay 0, as this row has no class for them.
            const double first[6] = {s[0], s[1], s[2], 0, s[3], 0};
            std::memcpy(p.prob, first, sizeof first);
            p.best = argmax(p.prob);
        } else {
            // The mirrored row: its classes name b where the first named a.
            const double mirrored[6] = {s[0], 0, 0, s[1], s[3], s[2]};
            const int16_t m = argmax(mirrored);
            // If both rows favour the reference, its probability becomes exactly 1. If only one
            // does, the other row wins. If neither does, the row with the lower reference score
            // wins: a mirror with 0.05 replaces a first row with 0.1, and a tie keeps the first.
            if (m == 0 && p.best == 0) {
                const double ref[6] = {1, 0, 0, 0, 0, 0};
                std::memcpy(p.prob, ref, sizeof ref);
            } else if (p.best == 0 || (m != 0 && p.prob[0] > s[0])) {
                std::memcpy(p.prob, mirrored, sizeof mirrored);
                p.best = m;
            }
        }
        p.rows++;
    }
}

std::string DNAModelApply::Predictor::featureText(const FeatureRecord& row) const
{
    std::string text;
    rows_.appendText(row, true, text);
    return text;
}

void DNAModelApply::Predictor::format(const Events& events, const std::vector<Prediction>& predictions,
                                      Lines& out)
{
    out.clear();
    for (size_t k = 0; k < predictions.size(); k++) {
        const Prediction& p = predictions[k];
        const VCFCache::Event& e = *events[static_cast<size_t>(p.eventIndex)];
        VCFRecord* record = &record_;
        // The event pointer is compared too, so predictions from elsewhere fall back to parsing
        // the line again.
        if (k < parsedCount_ && parsed_[k].event == &e)
            record = &parsed_[k].record;
        else
            parseVCFLine(e, header_, record_);
        rewrite(*record, p);
        record->appendLine(out.text, header_.samples);
        const uint32_t begin = static_cast<uint32_t>(record->position);
        const uint32_t last = static_cast<uint32_t>(record->end);
        // The line's end is the running size of the text, so its start is the previous line's end.
        // An empty range is widened to one base: 100 to 100 becomes 100 to 101.
        out.lines.push_back({out.text.size(), begin, last > begin ? last : begin + 1});
    }
    // The kept records are rewritten now: a second format parses afresh.
    parsedCount_ = 0;
}

void DNAModelApply::Predictor::write(VCFWriter& writer, const Lines& lines, const std::string& name)
{
    IOHandle* out = writer.out();
    size_t from = 0;
    for (const Lines::Line& line : lines.lines) {
        const size_t n = line.end - from;
        // A short write counts as a failure, not only an error return.
        if (out->write(lines.text.data() + from, n) != static_cast<int64_t>(n))
            throw RuntimeError(ERRMSG_FORMAT("%s: Failed to write to file %s, %s", name.c_str(),
                                             writer.path().c_str(), out->strerror()));
        // The index takes the output's offset after each line.
        writer.indexRecord(line.begin, line.last);
        from = line.end;
    }
}

void DNAModelApply::Predictor::writeRecords(VCFWriter& writer, const Events& events,
                                            const std::vector<Prediction>& predictions)
{
    format(events, predictions, lines_);
    write(writer, lines_, name_);
}

void DNAModelApply::Predictor::rewrite(VCFRecord& record, const Prediction& p) const
{
    if (header_.samples.empty())
        return; // nothing was scored
    const char* sample = header_.samples[0].c_str();
    std::map<std::string, VCFRecord::Values>& values = record.format[header_.samples[0]];
    const int64_t n = 1 + static_cast<int64_t>(record.alts.size());
    // Without a scored row the verdict is -1, which leaves the genotype alone. The alleles
    // unpacked below are then meaningless, and every path returns before using them.
    const int g0 = p.rows > 0 ? p.best : -1;
    const int64_t a = static_cast<uint32_t>(p.rowOrAlleles) >> 16;
    const int64_t b = static_cast<uint32_t>(p.rowOrAlleles) & 0xffff;
    const int ploidy = model_.ploidy;

    int g;
    if (model_.isGVCF) {
        if (g0 < 0)
            return;
        // One value per allele when haploid, one per genotype when diploid: 3 alleles give 6.
        std::vector<double> ml(static_cast<size_t>(ploidy == 1 ? n : n * (n + 1) / 2), 0.0);
        auto set = [&](int64_t i, double v) {
            // An allele number of n means that no such allele was called. Its diploid index starts
            // at n * (n + 1) / 2, just past the list, so its scores are dropped here.
            if (i < static_cast<int64_t>(ml.size()))
                ml[static_cast<size_t>(i)] = v;
        };
        if (ploidy == 1) {
            set(0, p.prob[0]);
            set(a, p.prob[1]);
            set(b, p.prob[2]);
        } else {
            // The same genotype order as PL: a = 1 and b = 2 fill slots 0 to 5 in turn.
            const int64_t ia = a * (a + 1) / 2, ib = b * (b + 1) / 2;
            set(0, p.prob[0]);
            set(ia, p.prob[1]);
            set(ia + a, p.prob[2]);
            set(ib, p.prob[3]);
            set(ib + a, p.prob[4]);
            set(ib + b, p.prob[5]);
        }
        values.erase("ML");
        // Values are rounded to thousandths first, so 0.98765 is written as 0.988.
        for (double v : ml)
            record.setFormat(sample, "ML", "%.3g", std::round(v * 1000) * 0.001);
        // If the genotype named no usable alternate allele, the call becomes homozygous reference
        // whatever the scores say.
        g = a == n && b == n ? 0 : g0;
        if (g == 0) {
            values.erase("GT");
            record.setFormat(sample, "GT", "%s", ploidy == 1 ? "0" : "0/0");
        }
    } else {
        std::string gt;
        if (auto it = values.find("GT"); it != values.end())
            for (const std::string& v : it->second)
                gt += (gt.empty() ? "" : ",") + v;
        // A comparison of text, so a phased "1|2" does not count as 1/2.
        const bool is12 = gt == "1/2";
        // The genotype and filters are left alone in two cases: a 1/2 call judged non-reference
        // from a single row, and any other call that was scored twice. A 1/2 call judged reference
        // is still rejected.
        g = (is12 && g0 > 0 && p.rows == 1) || (!is12 && p.rows == 2) ? -1 : g0;
        if (g == 0) {
            // A rejected call has not passed.
            record.filters.erase("PASS");
            record.filters.insert("MLrejected");
        }
        // The header says Number=1: the new value replaces an old one.
        record.info.erase("ML_PROB");
        record.setInfoFloat("ML_PROB", p.rows > 0 ? p.prob[0] : 0.0);
    }
    // A rejected VCF call keeps its genotype and shows the verdict in its filter only; a GVCF
    // reference call was already rewritten above.
    if (g <= 0)
        return;

    const int64_t alleles[3] = {0, a, b};
    if (ploidy == 1) {
        // Classes 3 to 5 name a pair, which one allele cannot carry.
        if (g > 2 || alleles[g] >= n)
            return;
        values.erase("GT");
        record.setFormat(sample, "GT", "%lld", static_cast<long long>(alleles[g]));
    } else {
        // Verdict 4 with a = 1 and b = 2 picks the pair {1, 2} and writes "1/2". A verdict that
        // names an allele the record lacks leaves the genotype as it was.
        const int64_t x = alleles[kGenotypePairs[g][0]], y = alleles[kGenotypePairs[g][1]];
        if (x >= n || y >= n)
            return;
        values.erase("GT");
        record.setFormat(sample, "GT", "%lld/%lld", static_cast<long long>(x), static_cast<long long>(y));
    }
}
