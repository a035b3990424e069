/*
 * Checks the built-in annotators as a set: the order in which they are created, the class that
 * each name leads to, and the way each key is merged in joint genotyping. The tests go through
 * createAnnotators(), through resolve() on the INFO and FORMAT registries, and through
 * createRawData(). The expected tables spell out the mapping name by name, so a changed
 * registration, field table or merge rule shows up here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>
#include <vector>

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
#include "algo/annotator/RawData.h"
#include "algo/annotator/StrandBiasAnnotator.h"
#include "algo/annotator/TandemRepeatAnnotator.h"
#include "readdata/VCFHeader.h"

namespace {

// The sets hand over the names alphabetically, so the expected order cannot come from them:
// "Entropy" is third among the INFO names but its class runs last. Fourteen names give twelve
// annotators, because PGT and PID share one class, as do FS and SAC.
TEST(StandardAnnotators, RunInTheirRegistrationOrderWhateverTheNames)
{
    const std::set<std::string> info = {
        "Entropy", "GC", "RU", "FS", "MQRankSum", "MQ0", "ExcessHet", "NCC", "DP", "AN",
    };
    const std::set<std::string> format = {"PGT", "PID", "MBQ", "SAC"};
    VCFHeader header;
    auto annotators = createAnnotators(nullptr, info, format, false, header);
    std::vector<std::string> got;
    for (const auto& a : annotators) {
        // On a reference to a polymorphic object, typeid reports the class that was created and
        // not the base class.
        const Annotator& annotator = *a;
        got.push_back(typeid(annotator).name());
    }
    const std::vector<std::string> want = {
        typeid(AlleleCountAnnotator).name(), typeid(CoverageAnnotator).name(),
        typeid(GQStatAnnotator).name(),      typeid(InbreedingAnnotator).name(),
        typeid(MQZeroAnnotator).name(),      typeid(RankSumAnnotator).name(),
        typeid(StrandBiasAnnotator).name(),  typeid(TandemRepeatAnnotator).name(),
        typeid(GCContentAnnotator).name(),   typeid(MedianMetricsAnnotator).name(),
        typeid(PhaserAnnotator).name(),      typeid(EntropyAnnotator).name(),
    };
    EXPECT_EQ(got, want);
    // Header lines of every enabled name.
    const char *number, *type, *description;
    // The header started empty, so these lines were added while the annotators were created.
    for (const std::string& n : info)
        EXPECT_TRUE(header.getInfo(n.c_str(), number, type, description)) << n;
    for (const std::string& n : format)
        EXPECT_TRUE(header.getFormat(n.c_str(), number, type, description)) << n;
    ASSERT_TRUE(header.getInfo("MQRankSum", number, type, description));
    // The double quotes are part of the stored description.
    EXPECT_STREQ(description,
                 "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\"");
}

TEST(StandardAnnotators, EveryNameResolvesToTheClassThatWritesIt)
{
    struct Case {
        // Selects the registry to ask and, further down, the kind expected in the table row.
        bool info;
        std::vector<const char*> names;
        // The address of the table identifies the class, so no cast to the concrete type is
        // needed.
        const AnnotatorField* table;
    } cases[] = {
        {true, {"AN", "AC", "AF", "MLEAC", "MLEAF"}, AlleleCountAnnotator::fieldTable},
        {true,
         {"DP", "UDP", "MQ", "RAW_MQ", "QD", "AS_MQ", "AS_RAW_MQ", "AS_QD"},
         CoverageAnnotator::fieldTable},
        {false, {"MIN_DP"}, CoverageAnnotator::fieldTable},
        {true, {"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"}, GQStatAnnotator::fieldTable},
        {true,
         {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"},
         InbreedingAnnotator::fieldTable},
        {true, {"MQ0"}, MQZeroAnnotator::fieldTable},
        {true,
         {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ",
          "AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum", "AS_RAW_BaseQRankSum",
          "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum"},
         RankSumAnnotator::fieldTable},
        {true, {"FS", "SOR", "AS_FS", "AS_SOR", "AS_SB_TABLE"}, StrandBiasAnnotator::fieldTable},
        {false, {"SB", "SAC"}, StrandBiasAnnotator::fieldTable},
        {true, {"RPA", "RU", "STR"}, TandemRepeatAnnotator::fieldTable},
        {true, {"GC"}, GCContentAnnotator::fieldTable},
        {false, {"MBQ", "MPOS", "MFRL", "MMQ"}, MedianMetricsAnnotator::fieldTable},
        {false, {"PGT", "PID"}, PhaserAnnotator::fieldTable},
        {true, {"Entropy"}, EntropyAnnotator::fieldTable},
    };
    for (const Case& c : cases) {
        for (const char* name : c.names) {
            AnnotatorRegistry& reg = c.info ? InfoAnnotatorRegistry() : FormatAnnotatorRegistry();
            AnnotatorBuilder* b = reg.resolve(name, nullptr);
            // The builder is dereferenced on the next lines, so a missing one has to end the test
            // here.
            ASSERT_NE(b, nullptr) << name;
            EXPECT_EQ(b->score(nullptr), 1);
            // The annotator is a temporary that is gone after this statement; only its table
            // pointer is compared.
            EXPECT_EQ(b->create(false)->fields, c.table) << name;
            // Each name has its row in the class's table.
            bool found = false;
            // The row with a null id ends the table. The kind has to match as well as the name, 1
            // for INFO and 2 for FORMAT, so a row of the other kind is not enough.
            for (const AnnotatorField* f = c.table; f->id; f++)
                found = found || (std::string(f->id) == name && f->kind == (c.info ? 1 : 2));
            EXPECT_TRUE(found) << name;
        }
    }
}

// The merging behaviours told apart below; the per-allele sums are split by number type because
// the two are separate template classes.
enum RawKind { NONE, MEDIAN, SUM, AS_SUM_DOUBLE, AS_SUM_INT, AS_KV };

// Finds the merger's class by trying casts in turn. NONE stands both for a null pointer, meaning
// that the key is not merged, and for a class that is not listed here.
RawKind kindOf(const Annotator::RawData* r)
{
    if (!r)
        return NONE;
    if (dynamic_cast<const MedianRawData*>(r))
        return MEDIAN;
    if (dynamic_cast<const SumRawData*>(r))
        return SUM;
    if (dynamic_cast<const ASSumRawData<double>*>(r))
        return AS_SUM_DOUBLE;
    if (dynamic_cast<const ASSumRawData<int>*>(r))
        return AS_SUM_INT;
    if (dynamic_cast<const ASKVRawData<int, int>*>(r))
        return AS_KV;
    return NONE;
}

// Totals and raw tables can be added up, so DP, RAW_MQ and AS_SB_TABLE are summed, the last one
// per allele. Finished scores such as FS and MQRankSum cannot be added and take the median, and so
// does a key that nobody registered. Keys such as QD and AN get no merger at all.
TEST(StandardAnnotators, JointGenotypingMergesEachKeyItsOwnWay)
{
    const struct {
        const char* key;
        RawKind kind;
    } cases[] = {
        {"DP", SUM},
        {"RAW_MQ", SUM},
        {"UDP", SUM},
        {"AS_RAW_MQ", AS_SUM_DOUBLE},
        {"QD", NONE},
        {"AS_QD", NONE},
        {"MQ", MEDIAN},
        {"AS_MQ", MEDIAN},
        {"MQ0", SUM},
        {"AS_RAW_MQRankSum", AS_KV},
        {"MQRankSum", MEDIAN},
        {"NBQ", MEDIAN},
        {"AS_SB_TABLE", AS_SUM_INT},
        {"FS", MEDIAN},
        {"SOR", MEDIAN},
        {"Entropy", SUM},
        {"AN", NONE},
        {"AF", NONE},
        {"ExcessHet", NONE},
        {"NCC", NONE},
        {"RPA", NONE},
        {"GC", NONE},
        {"UNKNOWN_KEY", MEDIAN},
    };
    // The temporary merger lives until the end of the comparison, so passing its raw pointer to
    // kindOf() is enough.
    for (const auto& c : cases)
        EXPECT_EQ(kindOf(createRawData(nullptr, c.key).get()), c.kind) << c.key;

    // The FORMAT-only classes merge their names as medians too.
    for (const char* name : {"MBQ", "PGT"}) {
        // These names are looked up in the FORMAT registry, so the builder is asked directly for
        // its merger.
        AnnotatorBuilder* b = FormatAnnotatorRegistry().resolve(name, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(kindOf(b->createRawData(name).get()), MEDIAN) << name;
    }
    // The raw table of strand bias merges two numbers per allele.
    auto sb = createRawData(nullptr, "AS_SB_TABLE");
    std::string key, value;
    // The text is 7 characters long. Two numbers per allele is the only size that accepts it: a
    // merger set to one would find too many, and one set to three too few.
    ASSERT_TRUE(sb->accumulate({0, 1}, "1,2|3,4", 7));
    ASSERT_TRUE(sb->output(key, value));
    // A single input comes back unchanged, since it is added to zeros.
    EXPECT_EQ(value, "1,2|3,4");
}

} // namespace
