/*
 * Checks the lookup tables that turn base letters and base qualities into indexes, probabilities
 * and log10 likelihoods. build() takes the minimum base quality and fills one object's tables, so
 * it must run before they are read. The letter tables need no build().
 */
#include "algo/onco/tnsnv/SnvQualTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

TEST(SnvQualTables, BaseLettersAndGenotypes)
{
    EXPECT_EQ(baseIndexTable['A'], 0);
    EXPECT_EQ(baseIndexTable['C'], 1);
    EXPECT_EQ(baseIndexTable['G'], 2);
    EXPECT_EQ(baseIndexTable['T'], 3);
    for (char c : std::string("acgtN-*"))
        EXPECT_EQ(baseIndexTable[static_cast<uint8_t>(c)], 4) << c;
    EXPECT_EQ(std::string(indexBaseTable), "ACGT");
    EXPECT_EQ(std::string(genotypeTable), "AAACCCAGCGGGATCTGTTT");
}

TEST(SnvQualTables, ValuesByQuality)
{
    auto t = std::make_unique<SnvQualTables>();
    t->build(17);
    EXPECT_EQ(t->errorProbTable[0], 1);
    for (int q : {0, 1, 10, 30, 93, 255}) {
        // The Phred scale: quality 30 gives an error of 0.001, and quality 0 gives 1.
        const double e = std::pow(10.0, -q / 10.0);
        EXPECT_NEAR(t->errorProbTable[q] / e, 1, 1e-15) << q;
        // Two of the three wrong bases share this entry, hence 2e/3: at quality 10 it is
        // log10(0.0667).
        EXPECT_NEAR(t->log10OtherBaseTable[q], std::log10(2 * e / 3), 1e-13) << q;
        EXPECT_EQ(t->passMinBaseQualTable[q], q >= 17) << q;
        EXPECT_EQ(t->q20Table[q], q >= 20) << q;
        // Reference C, alternate T: the observed reference, alternate and
        // the two other bases.
        if (q > 0) {
            EXPECT_NEAR(t->refModelTable[1][3][1][q], std::log10(1 - e), 1e-13) << q;
        }
        EXPECT_NEAR(t->refModelTable[1][3][3][q], std::log10(e / 3), 1e-13) << q;
        EXPECT_EQ(t->refModelTable[1][3][0][q], t->log10OtherBaseTable[q]) << q;
        EXPECT_EQ(t->refModelTable[1][3][2][q], t->log10OtherBaseTable[q]) << q;
    }
    // At quality 0 the chance of a correct base is 1 - 1 = 0, whose log10 is minus infinity. The
    // loop above skips this entry because a difference of infinities is not a number.
    EXPECT_EQ(t->refModelTable[2][0][2][0], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(t->q20Table[19], 0);
    EXPECT_EQ(t->passMinBaseQualTable[16], 0);
    EXPECT_EQ(t->passMinBaseQualTable[17], 1);
}

TEST(SnvQualTables, EachCallerKeepsItsOwnMinimumQuality)
{
    auto low = std::make_unique<SnvQualTables>();
    auto high = std::make_unique<SnvQualTables>();
    low->build(10);
    high->build(30);
    // Quality 20 passes a minimum of 10 but not one of 30. With shared tables the second build()
    // would change the first answer.
    EXPECT_EQ(low->passMinBaseQualTable[20], 1);
    EXPECT_EQ(high->passMinBaseQualTable[20], 0);
}

} // namespace
