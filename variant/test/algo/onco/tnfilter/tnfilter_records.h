#ifndef VARIANT_TEST_ALGO_TNFILTER_TNFILTER_RECORDS_H
#define VARIANT_TEST_ALGO_TNFILTER_TNFILTER_RECORDS_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/vcf_line_record.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace tnfilter_test {

// A somatic call line of samples TUMOR and NORMAL, parsed as the algo does;
// the record borrows the line's text.
struct Line {
    std::string text;
    VCFCache::Event ev;
    VCFRecord rec;

    explicit Line(const std::string& line) : text(line)
    {
        VCFHeader h;
        h.addSample("TUMOR");
        h.addSample("NORMAL");
        EXPECT_EQ(ev.parse(text.data()), 0) << line;
        parseVCFLine(ev, h, rec);
    }
    Line(const Line&) = delete;
};

// A record at chr1:1000 with the given REF, ALT, INFO and the FORMAT keys
// and values of the two samples.
inline std::unique_ptr<Line> call(const std::string& ref, const std::string& alt,
                                  const std::string& info, const std::string& format = "GT",
                                  const std::string& tumor = "0/1",
                                  const std::string& normal = "0/0", int pos1 = 1000)
{
    return std::make_unique<Line>("chr1\t" + std::to_string(pos1) + "\t.\t" + ref + "\t" + alt +
                                  "\t.\t.\t" + info + "\t" + format + "\t" + tumor + "\t" +
                                  normal);
}

// The algo's context: tumor, normal and a fresh somatic model.
struct Context {
    SomaticClustering model{1e6};
    TNFilterContext ctx;
    explicit Context(const std::string& normal = "NORMAL")
    {
        ctx.tumorSample = "TUMOR";
        ctx.normalSample = normal;
        ctx.model = &model;
    }
    std::unique_ptr<TNFilter> make(const std::string& name, const TNFilterOptions& options = {})
    {
        return std::unique_ptr<TNFilter>(builders().at(name)->create(options, ctx, name));
    }
};

} // namespace tnfilter_test

#endif
