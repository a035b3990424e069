/*
 * Checks the way from annotation names to values in a record: the registry resolves a name to a
 * builder, the builder creates an annotator, and the annotator declares its fields in a header and
 * writes them to records. Four builders with names of their own are registered during static
 * initialization, before any test runs, and the registry tests rely on that order. The annotators
 * append to a shared log, from which one test reads the order in which headers were declared.
 * Algos that do no work serve only as types for the builders to score.
 */
#include "algo/annotator/Annotator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotatorRegistry.h"
#include "readdata/VCFHeader.h"
#include "readdata/VCFRecord.h"

namespace {

// Annotator kinds of this test only: the "T_" names stay clear of the
// standard ones.
std::vector<std::string> runLog;

// Calls each kind of setter once and T_COUNT twice, so a test sees both which names get through
// and that a repeated call adds a value. Whether a name is enabled is left to the setters.
class LoggingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& r, const AnnotationContext&) const override
    {
        // The first field's ID tells which table, and so which builder, the annotator came from.
        runLog.push_back(fields[0].id);
        setInfoInt(r, "T_COUNT", 7);
        setInfoInt(r, "T_COUNT", 8);
        setInfoFloat(r, "T_FLOAT", 1.0 / 3);
        setInfo(r, "T_TEXT", "%s-%d", "x", 3);
        setInfoFlag(r, "T_FLAG", true);
        setFormat(r, "s1", "T_FMT", 5);
    }
    void addHeaders(VCFHeader& h) override
    {
        runLog.push_back(std::string("header ") + fields[0].id);
        Annotator::addHeaders(h);
    }
};
// Behaves like its base but is a separate type, so that several builders of different annotator
// classes can compete for one name.
class OtherAnnotator : public LoggingAnnotator {
    using LoggingAnnotator::LoggingAnnotator;
};

// The row with a null ID ends the table. Descriptions carry their own quotation marks, and tests
// compare them in that form.
const AnnotatorField kGenericFields[] = {
    {ANNOTATION_INFO, "T_COUNT", "A", "Integer", "\"count\""},
    {ANNOTATION_INFO, "T_FLOAT", "1", "Float", "\"float\""},
    {ANNOTATION_INFO, "T_TEXT", "1", "String", "\"text\""},
    {ANNOTATION_INFO, "T_FLAG", "0", "Flag", "\"flag\""},
    {ANNOTATION_FORMAT, "T_FMT", "1", "Integer", "\"format\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotatorField kSpecialFields[] = {
    {ANNOTATION_INFO, "T_SPECIAL", "1", "Integer", "\"special\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotatorField kLateFields[] = {
    {ANNOTATION_INFO, "T_AAA", "1", "Integer", "\"late\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The smallest concrete algo: it is passed for scoring and never run here, so a null engine is
// enough. merge takes ownership of the result and deletes it.
class PlainAlgo : public Algo {
public:
    explicit PlainAlgo(AlgoContext& ctx) : Algo(ctx, "plain") {}
    void merge(const ShardRecord*, Result* r) override { delete r; }
    Engine* createEngine(AlgoContext&) override { return nullptr; }
};
class SpecialAlgo : public PlainAlgo {
    using PlainAlgo::PlainAlgo;
};
// Shows that a builder tied to SpecialAlgo also accepts classes derived from it.
class DerivedSpecialAlgo : public SpecialAlgo {
    using SpecialAlgo::SpecialAlgo;
};

// Registration order: generic, special, a second generic (tie), late.
TemplateAnnotatorBuilder<LoggingAnnotator> genericBuilder(kGenericFields);
// Scores 0 when there is no algo or one of another type, which rules it out; for a SpecialAlgo it
// beats the generic score of 1.
AlgoSpecificAnnotatorBuilder<OtherAnnotator, SpecialAlgo> specialBuilder(kSpecialFields);
TemplateAnnotatorBuilder<OtherAnnotator> tieBuilder(kGenericFields);
TemplateAnnotatorBuilder<OtherAnnotator> lateBuilder(kLateFields);

// The initializer runs after the builders above it, since objects in one file are initialized in
// order of definition. The registry hands back these same addresses, so the builders must have
// static lifetime. Changing the order of the calls changes ties and ranks.
const bool registered = [] {
    registerAnnotatorBuilder(&genericBuilder,
                             {"T_COUNT", "T_FLOAT", "T_TEXT", "T_FLAG", "T_SHARED"}, {"T_FMT"});
    registerAnnotatorBuilder(&specialBuilder, {"T_SHARED", "T_SPECIAL"}, {});
    registerAnnotatorBuilder(&tieBuilder, {"T_COUNT"}, {});
    // Sorts before every other name but registers last.
    registerAnnotatorBuilder(&lateBuilder, {"T_AAA"}, {});
    return true;
}();

TEST(AnnotatorRegistry, ResolvesToTheHighestScoreFirstRegisteredOnTies)
{
    ASSERT_TRUE(registered);
    AlgoContext ctx;
    PlainAlgo plain(ctx);
    SpecialAlgo special(ctx);
    DerivedSpecialAlgo derived(ctx);
    // T_SHARED is offered by both the generic and the special builder, so the algo alone decides.
    // T_SPECIAL has only the special builder, so without a fitting algo the result is null and not
    // a builder with score 0.
    struct Case {
        const char* name;
        const Algo* algo;
        const AnnotatorBuilder* want;
    } cases[] = {
        {"T_SHARED", &special, &specialBuilder},
        {"T_SHARED", &derived, &specialBuilder},
        {"T_SHARED", &plain, &genericBuilder},
        {"T_SHARED", nullptr, &genericBuilder},
        {"T_SPECIAL", &special, &specialBuilder},
        {"T_SPECIAL", &plain, nullptr},
        {"T_SPECIAL", nullptr, nullptr},
        {"T_COUNT", &plain, &genericBuilder}, // equal scores: first registered
        {"T_NONE", &plain, nullptr},
        {"T_FMT", &plain, nullptr}, // a FORMAT name is not an INFO name
    };
    for (const Case& c : cases)
        EXPECT_EQ(InfoAnnotatorRegistry().resolve(c.name, c.algo), c.want) << c.name;
    EXPECT_EQ(FormatAnnotatorRegistry().resolve("T_FMT", &plain), &genericBuilder);
    EXPECT_EQ(specialBuilder.score(nullptr), 0);
    EXPECT_EQ(genericBuilder.score(nullptr), 1);
    EXPECT_EQ(genericBuilder.createRawData("T_COUNT"), nullptr);
}

TEST(AnnotatorRegistry, EqualNamesKeepRegistrationOrder)
{
    // Both builders stay in the registry under T_COUNT; a tie is settled by their order here and
    // not by refusing the second.
    auto range = InfoAnnotatorRegistry().entries().equal_range("T_COUNT");
    std::vector<const AnnotatorBuilder*> got;
    for (auto it = range.first; it != range.second; ++it)
        got.push_back(it->second);
    EXPECT_EQ(got, (std::vector<const AnnotatorBuilder*>{&genericBuilder, &tieBuilder}));
    // Ranks are compared only with each other, because the standard annotators may hold places of
    // their own in the same sequence. A null builder ranks below them all at -1.
    EXPECT_LT(annotatorBuilderRank(&genericBuilder), annotatorBuilderRank(&specialBuilder));
    EXPECT_LT(annotatorBuilderRank(&tieBuilder), annotatorBuilderRank(&lateBuilder));
    EXPECT_EQ(annotatorBuilderRank(nullptr), -1);
}

TEST(AnnotatorRegistry, OneAnnotatorPerBuilderInRegistrationOrder)
{
    AlgoContext ctx;
    SpecialAlgo special(ctx);
    VCFHeader header;
    // The log is shared by the tests of this program, so entries left by another test must go
    // first.
    runLog.clear();
    auto annotators = createAnnotators(
        &special, {"T_AAA", "T_COUNT", "T_SHARED", "T_SPECIAL", "T_TEXT"}, {"T_FMT"}, true, header);
    // Seven names make three annotators, because names that resolve to the same builder are
    // gathered in one. The check is fatal since the lines below index the result.
    ASSERT_EQ(annotators.size(), 3u);
    // Generic (T_COUNT, T_TEXT, T_FMT), special (T_SHARED wins by score,
    // T_SPECIAL), late (T_AAA) although its name sorts first.
    EXPECT_EQ(annotators[0]->fields, kGenericFields);
    EXPECT_EQ(annotators[0]->infoNames, (Annotator::NameSet{"T_COUNT", "T_TEXT"}));
    EXPECT_EQ(annotators[0]->formatNames, (Annotator::NameSet{"T_FMT"}));
    // Compares addresses: the annotator points at the table itself, not at a copy.
    EXPECT_EQ(annotators[1]->fields, kSpecialFields);
    EXPECT_EQ(annotators[1]->infoNames, (Annotator::NameSet{"T_SHARED", "T_SPECIAL"}));
    EXPECT_EQ(annotators[2]->fields, kLateFields);
    for (const auto& a : annotators)
        EXPECT_TRUE(a->gvcf);
    // createAnnotators has each annotator declare its headers once, in the order of the list. The
    // special one logs T_SPECIAL, the first row of its table, though it also serves T_SHARED.
    EXPECT_EQ(runLog, (std::vector<std::string>{"header T_COUNT", "header T_SPECIAL",
                                                "header T_AAA"}));
}

TEST(AnnotatorRegistry, UnresolvedNameIsAnInternalError)
{
    // The death test runs the call in a child process and looks for the failed condition in its
    // stderr. A name without a usable builder ends the program and is not skipped.
    AlgoContext ctx;
    PlainAlgo plain(ctx);
    VCFHeader header;
    // T_SPECIAL scores 0 for a plain algo.
    EXPECT_DEATH(createAnnotators(&plain, {"T_SPECIAL"}, {}, false, header), "builder != nullptr");
}

// The IDs defined under kind ("INFO" or "FORMAT") in header order; empty when the header has no
// such kind.
std::vector<std::string> infoIds(const VCFHeader& h, const char* kind)
{
    std::vector<std::string> ids;
    auto it = h.definitions.find(kind);
    if (it != h.definitions.end())
        for (const auto& d : it->second)
            ids.push_back(d.id);
    return ids;
}

TEST(Annotator, HeaderKeepsOnlyEnabledFieldsInTableOrder)
{
    VCFHeader header;
    // As copied from an input: stale definitions of the table's IDs, and one
    // foreign ID that must stay.
    header.addInfo("T_TEXT", "1", "String", "\"old\"");
    header.addInfo("T_FLAG", "0", "Flag", "\"old\"");
    header.addInfo("OTHER", "1", "Integer", "\"other\"");
    header.addFormat("T_FMT", "1", "Integer", "\"old\"");

    auto a = genericBuilder.create(false);
    a->infoNames = {"T_TEXT", "T_COUNT"};
    a->addHeaders(header);
    // The old T_TEXT and T_FLAG are removed first and the enabled fields appended, so OTHER moves
    // to the front and T_COUNT precedes T_TEXT as in the table. T_FLAG and T_FMT are not enabled
    // and do not return.
    EXPECT_EQ(infoIds(header, "INFO"), (std::vector<std::string>{"OTHER", "T_COUNT", "T_TEXT"}));
    EXPECT_EQ(infoIds(header, "FORMAT"), std::vector<std::string>{});
    const char *number, *type, *description;
    ASSERT_TRUE(header.getInfo("T_TEXT", number, type, description));
    // The new description proves that the stale definition was replaced and not merely kept.
    EXPECT_STREQ(description, "\"text\"");
    ASSERT_TRUE(header.getInfo("T_COUNT", number, type, description));
    EXPECT_STREQ(number, "A");
    EXPECT_STREQ(type, "Integer");

    // Nothing enabled: every definition of the table goes.
    auto none = genericBuilder.create(false);
    none->addHeaders(header);
    EXPECT_EQ(infoIds(header, "INFO"), std::vector<std::string>{"OTHER"});
}

TEST(Annotator, SettersWriteOnlyEnabledNamesOneValuePerCall)
{
    AnnotationContext ctx;
    VCFRecord rec;
    auto a = genericBuilder.create(false);
    // No names are enabled yet, so the setters must leave the record untouched, without even an
    // empty entry.
    a->annotate(rec, ctx);
    EXPECT_TRUE(rec.info.empty());
    EXPECT_TRUE(rec.format.empty());

    a->infoNames = {"T_COUNT", "T_FLOAT", "T_TEXT", "T_FLAG"};
    a->formatNames = {"T_FMT"};
    a->annotate(rec, ctx);
    // The two calls gave 7 and 8, in that order. The float 1/3 is written with two decimals.
    EXPECT_EQ(rec.info["T_COUNT"], (VCFRecord::Values{"7", "8"}));
    EXPECT_EQ(rec.info["T_FLOAT"], VCFRecord::Values{"0.33"});
    EXPECT_EQ(rec.info["T_TEXT"], VCFRecord::Values{"x-3"});
    // A flag is a key without values. The count has to come before the lookup on the next line,
    // because operator[] would create a missing key.
    EXPECT_TRUE(rec.info.count("T_FLAG"));
    EXPECT_TRUE(rec.info["T_FLAG"].empty());
    EXPECT_EQ(rec.format["s1"]["T_FMT"], VCFRecord::Values{"5"});

    // Setting a flag to false removes the key from the record.
    a->setInfoFlag(rec, "T_FLAG", false);
    EXPECT_FALSE(rec.info.count("T_FLAG"));
    // Disabling a name stops later writes but leaves values already in the record: T_COUNT keeps 7
    // and 8, and the 9 is ignored.
    a->eraseInfoName("T_COUNT");
    a->eraseFormatName("T_FMT");
    EXPECT_FALSE(a->infoEnabled("T_COUNT"));
    EXPECT_FALSE(a->formatEnabled("T_FMT"));
    a->setInfoInt(rec, "T_COUNT", 9);
    EXPECT_EQ(rec.info["T_COUNT"].size(), 2u);
}

} // namespace
