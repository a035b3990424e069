// An eval line and a comp line as the call-set evaluation pairs and counts
// them: each summarised, compared, and counted by every evaluator alone and
// as a pair, the cells merged and printed. The input is the eval line from
// REF on, a newline, then the comp line from REF on (CHROM, POS and ID are
// supplied); an empty part is an empty side.

#include "fuzz_util.h"
#include "algo/vqsr/eval_evaluators.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Line {
    std::vector<char> text;
    VCFCache::Event event;
    std::vector<int> codes;
};

// The site of a line, or an empty side when it has no text or does not
// split into columns.
Site siteOf(std::deque<Line>& lines, std::string_view part)
{
    if (part.empty())
        return Site::empty(0);
    Line& l = lines.emplace_back();
    const std::string text = "c1\t100\t.\t" + std::string(part);
    l.text.assign(text.begin(), text.end());
    l.text.push_back('\0');
    if (l.event.parse(l.text.data()) != 0)
        return Site::empty(0);
    Site s(l.event, 0);
    genotypeCodes(l.event, l.codes);
    if (l.codes.empty())
        std::abort();
    s.codes = l.codes;
    if (s.altCount < 0 || s.typeFlags < 0 || s.typeFlags > 15)
        std::abort();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input;
    for (size_t i = 0; i < size; i++)
        if (data[i] != '\0')
            input += static_cast<char>(data[i]);
    const size_t nl = input.find('\n');
    std::string evalText = input.substr(0, nl), compText = nl == std::string::npos ? "" : input.substr(nl + 1);
    for (std::string* t : {&evalText, &compText})
        std::erase(*t, '\n');
    std::deque<Line> lines;
    const Site eval = siteOf(lines, evalText), comp = siteOf(lines, compText);
    // A record is its own twin; quality does not depend on the order.
    for (const Site* s : {&eval, &comp})
        if (s->event && (matchQuality(*s, *s) != 2 || !allelesConcordant(*s, *s)))
            std::abort();
    if (eval.event && comp.event) {
        const int q = matchQuality(eval, comp);
        if (q < 0 || q > 2 || q != matchQuality(comp, eval))
            std::abort();
    }
    static uint64_t loci = 1000;
    std::vector<EvaluatorPtr> evaluators;
    evaluators.push_back(makeCompOverlap());
    evaluators.push_back(makeCountVariants(&loci));
    evaluators.push_back(makeIndelLengthHistogram());
    evaluators.push_back(makeIndelSummary());
    evaluators.push_back(makeMultiallelicSummary(&loci));
    evaluators.push_back(makeTiTvVariantEvaluator());
    evaluators.push_back(makeValidationReport());
    evaluators.push_back(makeVariantSummary(&loci));
    FILE* out = std::fopen("/dev/null", "w");
    if (!out)
        std::abort();
    const SitePair pairs[] = {{eval, comp}, {eval, Site::empty(0)}, {Site::empty(0), comp}};
    for (const auto& ev : evaluators) {
        std::unique_ptr<VariantEvaluator::Evaluation> total;
        for (const SitePair& p : pairs) {
            std::unique_ptr<VariantEvaluator::Evaluation> cell;
            ev->update(cell, p);
            if (!cell)
                continue;
            if (!total)
                total = std::move(cell);
            else
                ev->merge(total, cell);
        }
        if (total)
            for (unsigned r = 0; r < ev->rowCount(); ++r)
                ev->printRow(out, *total, r);
    }
    std::fclose(out);
    return 0;
}
