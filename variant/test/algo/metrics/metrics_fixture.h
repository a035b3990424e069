/*
 * Builds BAM records from a few text fields, wraps them as BAMRead under one shared read group,
 * and collects the single table or title that a metric emits. Reads owns what it hands out as
 * plain pointers, so it has to outlive each use of them. Malformed input is reported through
 * EXPECT, which lets helpers that return values carry on.
 */
#ifndef VARIANT_TEST_ALGO_METRICS_METRICS_FIXTURE_H
#define VARIANT_TEST_ALGO_METRICS_METRICS_FIXTURE_H

// Reads made from SAM-like fields, and the tables a metric prints, for the
// metrics tests.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"
#include "readdata/BamHeader.h"
#include "readdata/Read.h"
#include "readdata/bam_record_builder.h"

namespace metricstest {

class Reads {
public:
    Reads()
    {
        group_.id = "rg";
        group_.sample = group_.platform = group_.center = group_.library = nullptr;
        group_.platformUnit = nullptr;
        group_.index = 0;
        group_.sampleIndex = -1;
        group_.header = nullptr;
    }

    // qual: Phred+33 text, "*" for none.
    Read* add(uint16_t flag, const std::string& seq, const std::string& qual, int32_t pos = 100)
    {
        RecordFields f;
        f.name = "r" + std::to_string(reads_.size());
        f.flag = flag;
        f.pos = pos;
        // Unmapped reads (flag 0x4) and empty sequences get no alignment; otherwise the whole
        // sequence matches, so 50 bases give "50M".
        f.cigar = (flag & 0x4) || seq.empty() ? "*" : std::to_string(seq.size()) + "M";
        f.seq = seq;
        f.qual = qual;
        return add(f);
    }

    // Any record; tags: "XN:i:1 SA:Z:c1,5,+,10M,60,0" (blank-separated,
    // integer and text fields).
    Read* add(const RecordFields& f, const std::string& tags = "")
    {
        BamPtr rec = makeRecord(f);
        std::istringstream in(tags);
        std::string tag;
        while (in >> tag) {
            // The type letter sits at index 3 and the value starts at 5, so an empty value is
            // reported as malformed.
            EXPECT_TRUE(tag.size() > 5 && tag[2] == ':' && tag[4] == ':') << tag;
            const std::string value = tag.substr(5);
            int rc;
            if (tag[3] == 'i') {
                const int32_t v = std::stoi(value);
                rc = bam1_aux_append(rec.get(), tag.c_str(), 'i', 4,
                                     reinterpret_cast<const uint8_t*>(&v));
            } else {
                // The extra byte is the terminating NUL, which a Z field's length includes.
                rc = bam1_aux_append(rec.get(), tag.c_str(), 'Z', static_cast<int>(value.size() + 1),
                                     reinterpret_cast<const uint8_t*>(value.c_str()));
            }
            EXPECT_EQ(rc, 0) << tag;
        }
        reads_.emplace_back(new BAMRead(rec.get(), &group_, 0, 0));
        return reads_.back().get();
    }

private:
    ReadGroup group_{};
    // Held by pointer, so growth of the vector leaves the addresses returned earlier valid.
    std::vector<std::unique_ptr<BAMRead>> reads_;
};

// A metric's single table, as lines.
inline std::vector<std::string> table(const ReadMetrics& m)
{
    std::vector<std::vector<std::string>> out;
    m.getTextOutputs(out);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::vector<std::string>{} : out[0];
}

inline std::string title(const ReadMetrics& m)
{
    std::vector<std::string> out;
    m.getTitles(out);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? "" : out[0];
}

// n quality letters of Phred value q.
inline std::string quals(size_t n, int q)
{
    // Phred 30 gives character 63, '?'.
    return std::string(n, static_cast<char>(33 + q));
}

} // namespace metricstest

#endif
