#ifndef VARIANT_TEST_ALGO_VQSR_EVAL_FIXTURE_H
#define VARIANT_TEST_ALGO_VQSR_EVAL_FIXTURE_H

// Sites made from data-line text, kept alive for a test, and the values an
// evaluator prints for a cell.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/vqsr/VariantEvaluator.h"
#include "algo/vqsr/eval_site.h"

namespace evaltest {

// A data line at c1:100: REF, ALT, then the sample columns (none: a
// sites-only line), FILTER, INFO and FORMAT.
inline std::string line(const std::string& ref, const std::string& alt, const std::string& samples = "",
                        const std::string& filter = "PASS", const std::string& info = ".",
                        const std::string& format = "GT")
{
    std::string text = "c1\t100\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t" + info;
    if (!samples.empty())
        text += "\t" + format + "\t" + samples;
    return text;
}

class Lines {
public:
    // The site of a line, with its genotype codes.
    Site site(const std::string& text, int track = 0)
    {
        std::vector<char>& buf = texts_.emplace_back(text.begin(), text.end());
        buf.push_back('\0');
        VCFCache::Event& ev = events_.emplace_back();
        EXPECT_EQ(ev.parse(buf.data()), 0) << text;
        Site s(ev, track);
        std::vector<int>& codes = codes_.emplace_back();
        genotypeCodes(ev, codes);
        s.codes = codes;
        return s;
    }
    // An eval line and a comp line ("" for an empty side).
    SitePair pair(const std::string& eval, const std::string& comp)
    {
        return {eval.empty() ? Site::empty(0) : site(eval), comp.empty() ? Site::empty(0) : site(comp)};
    }

private:
    std::deque<std::vector<char>> texts_;
    std::deque<VCFCache::Event> events_;
    std::deque<std::vector<int>> codes_;
};

// What printRow writes for one row of a cell.
inline std::string printed(const VariantEvaluator::Evaluator& ev, const VariantEvaluator::Evaluation& cell,
                           unsigned row = 0)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    ev.printRow(out, cell, row);
    std::fclose(out);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

// The values of a row by column name.
inline std::map<std::string, std::string> rowValues(const VariantEvaluator::Evaluator& ev,
                                                    const VariantEvaluator::Evaluation& cell, unsigned row = 0)
{
    std::map<std::string, std::string> out;
    const std::string text = printed(ev, cell, row);
    size_t at = 0;
    for (const ReportColumn& c : ev.columns()) {
        EXPECT_EQ(text[at], '\t') << text;
        const size_t next = text.find('\t', at + 1);
        out[c.name] = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
    }
    EXPECT_EQ(at, std::string::npos) << "more values than columns: " << text;
    return out;
}

} // namespace evaltest

#endif
