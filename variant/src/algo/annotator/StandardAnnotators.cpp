// The builders of the standard annotators, registered from this one file:
// annotators run in the order their builders were first registered, and the
// order of static initialisers across files is not defined.

#include "algo/annotator/AlleleCountAnnotator.h"
#include "algo/annotator/AnnotatorRegistry.h"
#include "algo/annotator/CoverageAnnotator.h"
#include "algo/annotator/EntropyAnnotator.h"
#include "algo/annotator/GCContentAnnotator.h"
#include "algo/annotator/GQStatAnnotator.h"
#include "algo/annotator/InbreedingAnnotator.h"
#include "algo/annotator/MQZeroAnnotator.h"
#include "algo/annotator/MedianMetricsAnnotator.h"
#include "algo/annotator/PhaserAnnotator.h"
#include "algo/annotator/RankSumAnnotator.h"
#include "algo/annotator/StrandBiasAnnotator.h"
#include "algo/annotator/TandemRepeatAnnotator.h"

namespace {

// The builder of an annotator whose INFO values joint genotyping merges the
// way T::rawData chooses.
template <class T> class MergingAnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    // T has to supply a static fieldTable and a static rawData; a class without them does not
    // compile here.
    MergingAnnotatorBuilder() : TemplateAnnotatorBuilder<T>(T::fieldTable) {}
    std::unique_ptr<Annotator::RawData> createRawData(const std::string& name) const override
    {
        // This overrides the builder's merge choice for one key. StrandBiasAnnotator, for
        // instance, answers with a summed table for AS_SB_TABLE and a median for its other keys.
        return T::rawData(name);
    }
};

// The builders are static objects because the registry is handed their addresses. They must stay
// above the registered constant: initialisers within one source file run from top to bottom, so
// the builders are constructed before the registration uses them.
TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(AlleleCountAnnotator::fieldTable);
MergingAnnotatorBuilder<CoverageAnnotator> coverageBuilder;
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(GQStatAnnotator::fieldTable);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(InbreedingAnnotator::fieldTable);
MergingAnnotatorBuilder<MQZeroAnnotator> mqZeroBuilder;
MergingAnnotatorBuilder<RankSumAnnotator> rankSumBuilder;
MergingAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder;
TemplateAnnotatorBuilder<TandemRepeatAnnotator>
    tandemRepeatBuilder(TandemRepeatAnnotator::fieldTable);
TemplateAnnotatorBuilder<GCContentAnnotator> gcContentBuilder(GCContentAnnotator::fieldTable);
MergingAnnotatorBuilder<MedianMetricsAnnotator> medianMetricsBuilder;
MergingAnnotatorBuilder<PhaserAnnotator> phaserBuilder;
MergingAnnotatorBuilder<EntropyAnnotator> entropyBuilder;

// The constant exists for the side effect of its initialiser, which registers the builders before
// main uses them. The order of these calls, not that of the definitions above, is the order in
// which the annotators run, so moving a call can change what a later annotator finds in the
// record.
const bool registered = [] {
    registerAnnotatorBuilder(&alleleCountBuilder, {"AN", "AC", "AF", "MLEAC", "MLEAF"}, {});
    registerAnnotatorBuilder(&coverageBuilder,
                             {"DP", "UDP", "MQ", "RAW_MQ", "QD", "AS_MQ", "AS_RAW_MQ", "AS_QD"},
                             {"MIN_DP"});
    registerAnnotatorBuilder(&gqStatBuilder, {"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"}, {});
    registerAnnotatorBuilder(&inbreedingBuilder,
                             {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"}, {});
    registerAnnotatorBuilder(&mqZeroBuilder, {"MQ0"}, {});
    registerAnnotatorBuilder(&rankSumBuilder,
                             {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                              "ReadPosEndDist", "NBQ", "AS_BaseQRankSum", "AS_MQRankSum",
                              "AS_ReadPosRankSum", "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum",
                              "AS_RAW_ReadPosRankSum"},
                             {});
    // The first list holds INFO keys and the second FORMAT keys. They repeat the names in
    // StrandBiasAnnotator::fieldTable, so a field added there belongs here as well.
    registerAnnotatorBuilder(&strandBiasBuilder, {"FS", "SOR", "AS_FS", "AS_SOR", "AS_SB_TABLE"},
                             {"SB", "SAC"});
    // These are the INFO names of TandemRepeatAnnotator::fieldTable, which has no FORMAT fields.
    registerAnnotatorBuilder(&tandemRepeatBuilder, {"RPA", "RU", "STR"}, {});
    registerAnnotatorBuilder(&gcContentBuilder, {"GC"}, {});
    registerAnnotatorBuilder(&medianMetricsBuilder, {}, {"MBQ", "MPOS", "MFRL", "MMQ"});
    registerAnnotatorBuilder(&phaserBuilder, {}, {"PGT", "PID"});
    registerAnnotatorBuilder(&entropyBuilder, {"Entropy"}, {});
    return true;
}();

} // namespace
