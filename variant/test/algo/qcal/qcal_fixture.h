/*
 * Builds a complete recalibration table as one string that a test can write to disk. str() emits a
 * version line and five tables in a fixed order: the arguments, an identity quantization map, then
 * the three tables whose rows the test supplies. Argument rows come from a default list that a map
 * may override by name. Supplied rows are copied unchecked, so a malformed one reaches the text as
 * given.
 */
#ifndef VARIANT_TEST_ALGO_QCAL_QCAL_FIXTURE_H
#define VARIANT_TEST_ALGO_QCAL_QCAL_FIXTURE_H

// Recalibration table texts for the tests, written line by line so that a
// test can break any line of the format.

#include <map>
#include <string>
#include <vector>

namespace qcaltest {

// The Arguments rows a default run writes, by name; a test overrides some.
inline std::vector<std::pair<std::string, std::string>> defaultArguments()
{
    // str() declares 17 rows for the Arguments table, so adding or dropping an entry here means
    // changing that number too.
    return {{"binary_tag_name", "null"},
            {"covariate", "ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate"},
            {"default_platform", "null"},
            {"deletions_default_quality", "45"},
            {"force_platform", "null"},
            {"indels_context_size", "3"},
            {"insertions_default_quality", "45"},
            {"low_quality_tail", "2"},
            {"maximum_cycle_value", "500"},
            {"mismatches_context_size", "2"},
            {"mismatches_default_quality", "-1"},
            {"no_standard_covs", "false"},
            {"quantizing_levels", "16"},
            {"recalibration_report", "null"},
            {"run_without_dbsnp", "false"},
            {"solid_nocall_strategy", "THROW_EXCEPTION"},
            {"solid_recal_mode", "SET_Q_ZERO"}};
}

// Each row string holds tab-separated fields without the newline, which str() adds.
struct TableText {
    std::map<std::string, std::string> arguments; // overrides of defaultArguments
    std::vector<std::string> rg;                  // RecalTable0 rows
    std::vector<std::string> qs;                  // RecalTable1 rows
    std::vector<std::string> cov;                 // RecalTable2 rows

    std::string str() const
    {
        std::string s = "#:QUORVANE_QCAL_TABLE.V1:5\n";
        s += "#:QUORVANE_QCAL_TABLE:2:17;\n";
        s += "#:QUORVANE_QCAL_TABLE:Arguments:Recalibration argument collection values used in "
             "this run\n";
        s += "Argument\tValue\n";
        for (auto [name, value] : defaultArguments()) {
            // The lookup runs over the defaults, so an override whose name is not among them never
            // reaches the text.
            auto it = arguments.find(name);
            s += name + "\t" + (it == arguments.end() ? value : it->second) + "\n";
        }
        s += "\n#:QUORVANE_QCAL_TABLE:3:94\n#:QUORVANE_QCAL_TABLE:Quantized:Quality quantization "
             "map\nQualityScore\tCount\tQuantizedScore\n";
        // Scores 0 to 93 make the 94 rows declared above, each mapped to itself.
        for (int q = 0; q <= 93; ++q)
            s += std::to_string(q) + "\t0\t" + std::to_string(q) + "\n";
        s += "\n";
        auto table = [&s](const char* name, int cols, const char* titles,
                          const std::vector<std::string>& rows) {
            // The row count is taken from the vector, so pushed rows keep the header in step:
            // three cov rows give 8:3.
            s += "#:QUORVANE_QCAL_TABLE:" + std::to_string(cols) + ":" + std::to_string(rows.size()) +
                 "\n#:QUORVANE_QCAL_TABLE:" + name + ":\n" + titles + "\n";
            for (const std::string& r : rows)
                s += r + "\n";
            s += "\n";
        };
        table("RecalTable0", 6,
              "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", rg);
        table("RecalTable1", 6,
              "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", qs);
        table("RecalTable2", 8,
              "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
              "Observations\tErrors",
              cov);
        return s;
    }
};

} // namespace qcaltest

#endif
