#ifndef VARIANT_TEST_ALGO_ONCO_SV_SV_FIXTURE_H
#define VARIANT_TEST_ALGO_ONCO_SV_SV_FIXTURE_H

// Tumor reads with planted soft clips over the random two-contig reference
// of the TNsnv fixture, and a suite base that makes them once per suite and
// a scratch directory per test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_util.h"
#include "../tnsnv/tnsnv_fixture.h"

namespace svtest {

using tnsnvtest::q;
using tnsnvtest::SamRead;

class SvInputs : public tnsnvtest::Inputs {
public:
    using Inputs::Inputs;

    // A tumor read (group rgT) on chr1 at pos: lead clip, anchor bases, tail clip.
    SamRead clipped(const std::string& name, uint32_t pos, const std::string& lead, const std::string& tail,
                    uint32_t anchor) const
    {
        SamRead r = read(name, 0, "rgT", pos, anchor);
        r.cigar = (lead.empty() ? "" : std::to_string(lead.size()) + "S") + std::to_string(anchor) + "M" +
                  (tail.empty() ? "" : std::to_string(tail.size()) + "S");
        r.seq = lead + r.seq + tail;
        r.qual = std::string(r.seq.size(), 'I');
        return r;
    }
};

// Suite is the derived fixture, so that every suite has inputs of its own.
template <class Suite>
class SvSuite : public testing::Test {
protected:
    // The inputs under a new scratch directory; null without the tools.
    static SvInputs* makeInputs(const char* tag, int len1, int len2)
    {
        if (!tnsnvtest::haveTools())
            return nullptr;
        dir_ = testutil::scratchDir(tag);
        in_ = std::make_unique<SvInputs>(dir_, len1, len2);
        return in_.get();
    }
    static void TearDownTestSuite()
    {
        in_.reset();
        if (!dir_.empty())
            testutil::shellOut("rm -rf " + q(dir_));
    }
    void SetUp() override
    {
        if (!in_)
            GTEST_SKIP() << "samtools, bgzip, tabix or bcftools not installed";
        out_ = testutil::scratchDir("sv_out");
    }
    void TearDown() override
    {
        if (!out_.empty())
            testutil::shellOut("rm -rf " + q(out_));
    }

    inline static std::string dir_;
    inline static std::unique_ptr<SvInputs> in_;
    std::string out_;
};

} // namespace svtest

#endif
