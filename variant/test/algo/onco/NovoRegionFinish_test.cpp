// The end of a small-variant region: syn-mode record selection, Fisher
// p-values, event distances, the syn filter chain and FILTER.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/NovoRegion.h"
#include "algo/onco/Pelorix.h"
#include "readdata/VCFRecord.h"

namespace {

// A record and its summary: a clear somatic SNV unless changed.
struct Call {
    int position = 100;
    std::string contig = "chr1";
    bool indel = false;
    bool triallelic = false;
    NovoCallSummary s = strong();

    static NovoCallSummary strong()
    {
        NovoCallSummary s;
        s.tlod = s.tlodLowMq = 30;
        s.tumorAf = s.tumorAfLowMq = 0.4;
        s.nlod = s.nlodLowMq = s.nlodf = s.nlodfLowMq = 8;
        s.tumorAfdp = s.tumorAfdpLowMq = 40;
        s.normalAfdp = s.normalAfdpLowMq = 30;
        s.tumorAltHc = s.tumorAltHcLowMq = 16;
        return s;
    }
};

struct Finished {
    std::vector<VCFRecord> records;
    std::vector<NovoCallSummary> summaries;

    std::string info(size_t i, const char* key) const
    {
        const auto it = records[i].info.find(key);
        return it == records[i].info.end() ? "-" : it->second.empty() ? "" : it->second[0];
    }
    std::string filter(size_t i) const
    {
        std::string f;
        for (const std::string& x : records[i].filters)
            f += (f.empty() ? "" : ";") + x;
        return f;
    }
};

Finished finish(const std::vector<Call>& calls, int synMode, bool paired = true, bool given = false,
                const SynThresholds* thresholds = nullptr)
{
    static const SynThresholds defaults;
    Finished out;
    for (const Call& c : calls) {
        out.records.emplace_back();
        VCFRecord& r = out.records.back();
        r.contig = c.contig;
        r.position = c.position;
        r.ref = c.indel ? "AC" : "A";
        r.refLength = c.indel ? 2 : 1;
        r.alts.push_back(VCFRecord::Allele{"G", 1});
        if (c.triallelic)
            r.filters.insert("triallelic_site");
        out.summaries.push_back(c.s);
        if (c.triallelic)
            out.summaries.back().filters.insert("triallelic_site");
    }
    NovoFinishSettings settings;
    settings.synMode = synMode;
    settings.paired = paired;
    settings.given = given;
    settings.thresholds = thresholds ? thresholds : &defaults;
    finishNovoRegion(out.records, out.summaries, settings);
    return out;
}

Call at(int position)
{
    Call c;
    c.position = position;
    return c;
}

TEST(NovoRegionFinish, EventDistances)
{
    Finished f = finish({at(100), at(100), at(105)}, 0);
    const std::vector<std::string> minEd = {"0", "0", "5"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(f.info(i, "ECNT"), "3");
        EXPECT_EQ(f.info(i, "MIN_ED"), minEd[i]);
        EXPECT_EQ(f.info(i, "MAX_ED"), "5");
        EXPECT_EQ(f.filter(i), "PASS"); // no region-level filters outside syn mode 4
    }
    f = finish({at(100), at(103), at(110)}, 0);
    EXPECT_EQ(f.info(1, "MIN_ED"), "3");
    EXPECT_EQ(f.info(2, "MIN_ED"), "7");
    f = finish({at(100)}, 0);
    EXPECT_EQ(f.info(0, "ECNT"), "1");
    EXPECT_EQ(f.info(0, "MIN_ED"), ".");
    EXPECT_EQ(f.info(0, "MAX_ED"), ".");
}

TEST(NovoRegionFinish, PValuesOutsideTheSelectingModes)
{
    for (int mode : {0, 1}) {
        Finished f = finish({at(100)}, mode);
        // 16 of 40 tumor reads against 0 of 30, one tail only (both tails
        // would give 0.0008).
        EXPECT_EQ(f.info(0, "PV"), "0.0004") << mode;
        EXPECT_EQ(f.info(0, "PV2"), "0.0004") << mode;
        EXPECT_EQ(f.info(0, "PVLOWMQ"), "-");
        f = finish({at(100)}, mode, false);
        EXPECT_EQ(f.info(0, "PV"), "-") << mode;
    }
}

TEST(NovoRegionFinish, SynModeRecordSelection)
{
    Call weakTumor = at(100);
    weakTumor.s.tlod = weakTumor.s.tlodLowMq = 3.5;
    Call normalAlt = at(101);
    normalAlt.s.normalAltHc = 3;
    Call lowFraction = at(102);
    lowFraction.s.tumorAf = lowFraction.s.tumorAfLowMq = 0.03;
    // 2 of 34 tumor reads against none of 42: PV 0.21.
    Call borderline = at(103);
    borderline.s.tumorAfdp = 34;
    borderline.s.tumorAf = 2.0 / 34;
    borderline.s.tumorAltHc = 2;
    borderline.s.normalAfdp = 42;
    Call triallelic = at(104);
    triallelic.triallelic = true;
    triallelic.s.filters.insert("t_lod_fstar");
    const std::vector<Call> calls = {weakTumor, normalAlt, lowFraction, borderline, triallelic, at(105)};

    struct Case {
        int mode;
        bool given;
        std::vector<int> kept; // positions
        std::string pv;        // of the borderline record, "-" when not written or dropped
    };
    const std::vector<Case> cases = {
        {2, false, {103, 104, 105}, "-"},
        {3, false, {104, 105}, "-"},
        {3, true, {100, 101, 102, 103, 104, 105}, "0.21"},
    };
    for (const Case& c : cases) {
        Finished f = finish(calls, c.mode, true, c.given);
        std::vector<int> kept;
        std::string pv = "-";
        for (size_t i = 0; i < f.records.size(); i++) {
            kept.push_back(f.records[i].position);
            if (f.records[i].position == 103)
                pv = f.info(i, "PV");
            if (f.records[i].position == 104) // collected filters are cleared; the site's own stays
                EXPECT_EQ(f.filter(i), "triallelic_site") << c.mode;
            else
                EXPECT_EQ(f.filter(i), "PASS") << c.mode;
            EXPECT_EQ(f.info(i, "ECNT"), std::to_string(f.records.size())); // kept records only
        }
        EXPECT_EQ(kept, c.kept) << c.mode << c.given;
        EXPECT_EQ(pv, c.pv) << c.mode << c.given;
    }
    // Without a normal only the tumor side can be weak.
    Finished f = finish(calls, 3, false);
    EXPECT_EQ(f.records.size(), 4u);
    EXPECT_EQ(f.info(0, "PV"), "-");
}

TEST(NovoRegionFinish, SynFilterChain)
{
    struct Case {
        const char* name;
        Call call;
        std::string filter;
    };
    auto with = [](auto change, const char* contig = "chr1", bool indel = false) {
        Call c = at(100);
        c.contig = contig;
        c.indel = indel;
        change(c.s);
        return c;
    };
    const std::vector<Case> cases = {
        {"clean", with([](NovoCallSummary&) {}), "PASS"},
        // TLODLOWMQ 15 is below the snv bound 16.8, and 4 of 40 tumor
        // reads against none of 30 (PV 0.12) fail the bound 0.0075 too:
        // only the first filter of the chain.
        {"low TLODLOWMQ and a weak p-value",
         with([](NovoCallSummary& s) {
             s.tlodLowMq = 15;
             s.tumorAltHc = 4;
             s.tumorAf = 0.1;
         }),
         "t_lod_fstar"},
        {"the chrX row takes TLODLOWMQ 15", with([](NovoCallSummary& s) { s.tlodLowMq = 15; }, "chrX"), "PASS"},
        {"the X row too", with([](NovoCallSummary& s) { s.tlodLowMq = 15; }, "X"), "PASS"},
        {"an indel's row", with([](NovoCallSummary& s) { s.tlodLowMq = 18; }, "chr1", true), "t_lod_fstar"},
        // An indel, whose bound 2.95 lies above the evidence test's 0.5.
        {"NLODFLOWMQ", with([](NovoCallSummary& s) { s.nlodfLowMq = 1; }, "chr1", true), "germline_risk"},
        {"NLODFLOWMQ at a germline-at-risk site",
         with([](NovoCallSummary& s) {
             s.nlodfLowMq = 6;
             s.germlineAtRisk = true;
         }),
         "germline_risk"},
        {"alt reads in the normal",
         with([](NovoCallSummary& s) {
             s.normalAltQualSum = 30;
             s.normalAltHcLowMq = 2;
         }),
         "alt_allele_in_normal"},
    };
    for (const Case& c : cases) {
        Finished f = finish({c.call}, 4);
        ASSERT_EQ(f.records.size(), 1u) << c.name;
        EXPECT_EQ(f.filter(0), c.filter) << c.name;
    }

    // Region-level tests: records at p, p, p+5 have MIN_ED 0, 0, 5.
    Finished f = finish({at(100), at(100), at(105)}, 4);
    EXPECT_EQ(f.filter(0), "homologous_mapping_event");
    EXPECT_EQ(f.filter(1), "homologous_mapping_event");
    EXPECT_EQ(f.filter(2), "clustered_events");
    // Two records 20 apart: neither clustered nor homologous; a normal alt
    // read marks both.
    Call a = at(100), b = at(120);
    b.s.normalAltHcLowMq = 1;
    f = finish({a, b}, 4);
    EXPECT_EQ(f.filter(0), "PASS");
    EXPECT_EQ(f.filter(1), "multi_event_alt_allele_in_normal");
    f = finish({a, b}, 4, false);
    EXPECT_EQ(f.filter(1), "PASS");
    // A changed row is what the chain reads.
    SynThresholds t;
    t.rows[SynThresholds::Snv][0] = 40;
    f = finish({at(100)}, 4, true, false, &t);
    EXPECT_EQ(f.filter(0), "t_lod_fstar");
    // Mode 3 applies no chain.
    Call low = at(100);
    low.s.tlodLowMq = 15;
    f = finish({low}, 3);
    EXPECT_EQ(f.filter(0), "PASS");
}

} // namespace
