/*
 * Fills a RecalArguments from the Arguments rows of a recalibration table, one row per call of
 * parseLine. A row is split at its tab, and its name picks the field and the check its value must
 * pass. Numbers go through integerField into a shared 64-bit n and are narrowed to the field's
 * type after the check.
 */
#include "algo/qcal/RecalArguments.h"

#include <cstdio>

#include "algo/qcal/recal_text.h"
#include "base/text.h"

namespace {

int32_t clampInt32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

} // namespace

bool RecalArguments::parseLine(const std::string& line)
{
    std::vector<std::string> f;
    split_string(line, "\t", f);
    if (f.size() != 2) {
        std::fprintf(stderr, "Error: there should be %d tokens in this line: %s\n", 2, line.c_str());
        return false;
    }
    const std::string& name = f[0];
    const std::string& value = f[1];
    // Tested before the name, so a "null" row leaves its field at the value it had, such as 45 for
    // deletions_default_quality by default.
    if (value == "null")
        return true;
    // Integer settings; the 8-bit ones hold what their field can.
    int64_t n = 0;
    // Writes n by reference, so a branch may read n only after this returned true.
    auto integer = [&](int64_t lo, int64_t hi) {
        return integerField(value, name.c_str(), line, n, lo, hi);
    };
    if (name == "binary_tag_name") {
        binary_tag_name = value;
    } else if (name == "default_platform") {
        default_platform = value;
    } else if (name == "force_platform") {
        force_platform = value;
    } else if (name == "covariate") {
        split_string(value, ",", covariate);
    } else if (name == "deletions_default_quality" || name == "insertions_default_quality" ||
               name == "low_quality_tail" || name == "mismatches_default_quality") {
        // The bounds come before the narrowing cast: 200 is refused here, where the cast alone
        // would give -56.
        if (!integer(INT8_MIN, INT8_MAX))
            return false;
        int8_t& field = name == "deletions_default_quality"    ? deletions_default_quality
                        : name == "insertions_default_quality" ? insertions_default_quality
                        : name == "low_quality_tail"           ? low_quality_tail
                                                               : mismatches_default_quality;
        field = static_cast<int8_t>(n);
    } else if (name == "indels_context_size") {
        if (!integer(1, kMaxContextSize))
            return false;
        indels_context_size = static_cast<int32_t>(n);
    } else if (name == "mismatches_context_size") {
        if (!integer(1, kMaxContextSize))
            return false;
        mismatches_context_size = static_cast<int32_t>(n);
    } else if (name == "maximum_cycle_value") {
        if (!integer(1, kMaxCycleValue))
            return false;
        maximum_cycle_value = static_cast<int32_t>(n);
    } else if (name == "quantizing_levels") {
        // These bounds let every saturated value through; clampInt32 then turns 3000000000 into
        // 2147483647 instead of refusing the row.
        if (!integer(INT64_MIN, INT64_MAX))
            return false;
        quantizing_levels = clampInt32(n);
    } else if (name == "no_standard_covs" || name == "run_without_dbsnp") {
        bool& flag = name == "no_standard_covs" ? no_standard_covs : run_without_dbsnp;
        if (value == "true")
            flag = true;
        else if (value == "false")
            flag = false;
        else
            return false;
    }
    // Names matched by no branch end here too, so rows with other settings are accepted without
    // effect.
    return true;
}
