// A record's feature row: encoded from its line, completed by its window,
// laid out in its model's list order as numbers and as text.
#include "algo/vmodel/model_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/model_test_util.h"
#include "readdata/VCFHeader.h"

namespace {

using modeltest::EventLine;

TEST(ModelRows, ARowInItsModelsOrder)
{
    DNAModelData data(20220301, {}, {"DP", "QUAL", "DB_present"}, {"QUAL", "RU_A_r", "NB_1000"});
    VCFHeader header;
    header.addSample("S");
    ModelRows rows(data);

    EventLine snp("c1\t100\t.\tA\tC\t12.5\tPASS\tDP=7\tGT\t0/1");
    EventLine indel("c1\t400\t.\tA\tAAAC\t1e-7\tPASS\tDP=3;RU=AAC\tGT\t1/1");
    std::vector<FeatureRecord> window(2);
    rows.encode(snp.event, header, window[0]);
    EXPECT_EQ(rows.record().position, 99);
    rows.encode(indel.event, header, window[1]);
    window[1].label = 2;
    ModelRows::addWindowFeatures(window, true);
    for (FeatureRecord& r : window)
        data.addContextFeatures(r);

    EXPECT_EQ(&rows.columns(window[0]), &data.snpColumns);
    EXPECT_EQ(&rows.columns(window[1]), &data.indelColumns);
    std::vector<double> matrix = {-1};
    rows.appendValues(window[0], matrix);
    rows.appendValues(window[1], matrix);
    // RU "AAC": (2 A + 0.25) / 4; one other record within 1000 bases.
    EXPECT_EQ(matrix, (std::vector<double>{-1, 7, 12.5, 1, 1e-7, 0.5625, 1}));

    std::string text = "x";
    rows.appendText(window[0], false, text);
    EXPECT_EQ(text, "x0,7,12.5,1");
    text.clear();
    rows.appendText(window[1], true, text);
    EXPECT_EQ(text, "2,QUAL=1e-07,RU_A_r=0.5625,NB_1000=1");
}

} // namespace
