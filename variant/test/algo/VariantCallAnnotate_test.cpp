/*
 * Drives a caller's engine over one shard and checks the VCF lines that its annotate step leaves
 * in the part file. A small annotator, registered during static initialisation, copies parts of
 * its context into INFO, so values inside the engine become text the tests can compare. A test
 * calls start() first, then feeds sites or reference rows, and reads the lines through
 * finishLines(). Positions handed to the engine count from 0, while POS in the output counts from
 * 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/AnnotatorRegistry.h"
#include "algo/vcall_fixture.h"

using namespace vcalltest;

namespace {

// Writes what it saw of the context, so the test sees the context the
// annotate step built.
class SeenAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& r, const AnnotationContext& ctx) const override
    {
        setInfoInt(r, "V_SEEN", static_cast<int>(ctx.variantType));
        if (!std::isnan(ctx.gqMean))
            setInfoInt(r, "V_GQMEAN", static_cast<int>(ctx.gqMean));
        // Counts the alleles of the first sample, the reference included: one ALT gives 2, two
        // give 3. With no sample counts it writes -1, which no real count can equal.
        setInfoInt(r, "V_CALLED", ctx.sampleAlleleCounts.empty() ? -1 : static_cast<int>(ctx.sampleAlleleCounts[0].size()));
    }
};
const AnnotatorField kSeenFields[] = {
    {ANNOTATION_INFO, "V_SEEN", "1", "Integer", "\"variant type\""},
    {ANNOTATION_INFO, "V_GQMEAN", "1", "Integer", "\"mean GQ\""},
    {ANNOTATION_INFO, "V_CALLED", "1", "Integer", "\"alleles counted\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
TemplateAnnotatorBuilder<SeenAnnotator> seenBuilder(kSeenFields);
// The initialiser is there for its side effect. seenBuilder is defined above it and so is already
// constructed when its address is passed.
const bool registered = [] {
    registerAnnotatorBuilder(&seenBuilder, {"V_SEEN", "V_GQMEAN", "V_CALLED"}, {});
    return true;
}();

class AnnotateTest : public testing::Test {
protected:
    AnnotateTest() : dir("vcannotate"), ref(dir)
    {
        run.reference = ref.fa.get();
        for (uint32_t i = 0; i < 500; i++)
            window.push_back(refBase(i)[0]);
    }

    void start(int emitMode)
    {
        caller = std::make_unique<TestCaller>(run);
        caller->samples = {"S1"};
        caller->emitMode = emitMode;
        caller->outputPath = dir.file("out.vcf");
        caller->setAnnotations({"none", "V_SEEN", "V_GQMEAN", "V_CALLED"});
        caller->init();
        // The tests read each shard's part from its file.
        if (caller->writer)
            caller->writer->setPartMemoryLimit(0);
        shard = std::make_unique<ShardContext>(run, ref.contigs);
        engineOwner.reset(caller->createEngine(shard->ctx));
        // A borrowed view of the object engineOwner holds; the cast gives null if createEngine()
        // returned another type.
        engine = dynamic_cast<VariantCallAlgo::Engine*>(engineOwner.get());
        shard->place("chr1", 0, 500, 0);
        engine->init();
        engine->refWindowStart = 0;
        engine->refWindowEnd = static_cast<uint32_t>(window.size());
        engine->refWindow = window;
    }

    // One site: likelihoods (-3, 0, -4) make S1 a het call with GQ 30.
    void site(uint32_t pos, const char* refText, std::vector<const char*> altTexts, double qual)
    {
        AlleleSpan r{refText, static_cast<int32_t>(strlen(refText))};
        std::vector<AlleleSpan> alts;
        for (const char* a : altTexts)
            alts.push_back({a, static_cast<int32_t>(strlen(a))});
        GenotypeLikelihoods g(2);
        // On the phred scale these are PL 30,0,40; the gap from het to the next best genotype is
        // 30, hence GQ 30.
        g.gl = {-3, 0, -4};
        std::vector<GenotypeLikelihoods> gls = {g};
        engine->annotate(pos, r, alts, gls, nullptr, qual, nullptr, nullptr);
        EXPECT_TRUE(engine->record.alts.empty()) << "the record is cleared for the next site";
    }

    std::vector<std::string> finishLines()
    {
        std::unique_ptr<VariantCallAlgo::Result> r(dynamic_cast<VariantCallAlgo::Result*>(engine->finish()));
        return dataLines(partText(*r));
    }

    ScratchDir dir;
    Reference ref;
    AlgoContext run;
    std::vector<char> window;
    std::unique_ptr<TestCaller> caller;
    std::unique_ptr<ShardContext> shard;
    std::unique_ptr<Algo::Engine> engineOwner;
    VariantCallAlgo::Engine* engine = nullptr;
};

TEST_F(AnnotateTest, FillsRunsAnnotatorsAndMarksLowQuality)
{
    start(EMIT_VARIANT);
    std::string id = "chr1\t21\trs7\tA\tT\t.\t.\t.";
    VCFCache::Event ev;
    ASSERT_EQ(ev.parse(id.data()), 0);
    engine->dbsnpEvents = {&ev};
    // The known variant is listed for this site too, but it has POS 21 and this site POS 11, so
    // the line gets no DB flag.
    site(10, "G", {"A"}, 29.99);
    site(20, "A", {"T", "A"}, 30); // equal to the threshold: not low
    engine->dbsnpEvents.clear();
    // The empty ALT is counted by the annotator (V_CALLED=3) but left out of the ALT column, which
    // shows "G." alone. A NaN quality is written as a dot and does not set LowQual.
    site(30, "G", {"G.", ""}, NAN);
    site(40, "GTA", {"G", "GCA"}, 100);

    auto lines = finishLines();
    ASSERT_EQ(lines.size(), 4u);
    auto f = tabs(lines[0]);
    EXPECT_EQ(f[0], "chr1");
    EXPECT_EQ(f[1], "11");
    EXPECT_EQ(f[5], "29.99");
    EXPECT_EQ(f[6], "LowQual");
    EXPECT_EQ(f[7], "V_CALLED=2;V_GQMEAN=30;V_SEEN=1");
    EXPECT_EQ(f[8], "GT:GQ:PL"); // no reads: no AD or DP
    EXPECT_EQ(f[9], "0/1:30:30,0,40");
    f = tabs(lines[1]);
    EXPECT_EQ(f[2], "rs7");
    EXPECT_EQ(f[4], "T,A");
    EXPECT_EQ(f[6], ".");
    EXPECT_EQ(f[7], "DB;V_CALLED=3;V_GQMEAN=30;V_SEEN=1");
    f = tabs(lines[2]);
    EXPECT_EQ(f[4], "G.");
    EXPECT_EQ(f[5], ".");
    EXPECT_EQ(f[6], ".");
    EXPECT_EQ(f[7], "SVTYPE=BND;V_CALLED=3;V_GQMEAN=30;V_SEEN=8");
    f = tabs(lines[3]);
    EXPECT_EQ(f[7], "V_CALLED=3;V_GQMEAN=30;V_SEEN=6");
}

TEST_F(AnnotateTest, VariantsCutReferenceBlocks)
{
    start(EMIT_GVCF);
    auto feed = [&](uint32_t a, uint32_t e) {
        std::vector<double> rows;
        std::vector<int32_t> depths;
        for (uint32_t i = a; i < e; i++) {
            // -4.55 is 45.5 on the phred scale. All positions have the same confidence, so it is
            // the sites that split the run.
            rows.insert(rows.end(), {0.0, -4.55, -10.0});
            depths.push_back(5);
        }
        engine->addRefConfidence(a, e, window.data() + a, depths.data(), rows.data(), 2);
    };
    // The deletion closes [0, 10), which becomes the shard's head block. That is kept in the
    // result and not written, so the four lines start with POS 11.
    feed(0, 10);
    site(10, "GTA", {"G"}, 50);
    feed(10, 20); // [10, 13) lies under the deletion
    site(20, "A", {"T"}, 50);
    site(499, "T", {"C"}, 50);
    EXPECT_EQ(engine->pending.bases.values(), std::vector<char>{'.'});
    auto lines = finishLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(tabs(lines[0])[1], "11");
    EXPECT_EQ(tabs(lines[1])[1], "14");
    EXPECT_EQ(tabs(lines[1])[7], "END=20");
    EXPECT_EQ(tabs(lines[2])[1], "21");
    EXPECT_EQ(tabs(lines[3])[1], "500");
}

} // namespace
