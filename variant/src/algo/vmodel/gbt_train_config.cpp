// The parameter texts of the trainer: "name=value" pairs separated by
// blanks, read over the defaults of GbtConfig. A name may be the tree
// library's own or one of the aliases model training passes; every name
// sets one field, and the last pair for a field wins.

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vmodel/gbt_train_impl.h"
#include "base/Exception.h"
#include "base/string_parse.h"
#include "base/text.h"

namespace {

// Setters reject a value through this call. Because it cannot return, code after it may rely on
// the value being good, as the metric setter does when it uses the metric it has just chosen.
[[noreturn]] void badValue(const std::string& name, const std::string& value, const char* what)
{
    throw InvalidArgument("Invalid value '" + value + "' of parameter " + name + ": " + what);
}

// Both bounds are inclusive. Callers pass bounds that fit in an int, so the narrowing at the end
// loses nothing.
int intValue(const std::string& name, const std::string& value, int64_t lo, int64_t hi)
{
    int64_t v = 0;
    int rc = parse_integer(value.c_str(), 10, lo, hi, v);
    // ERANGE is told apart from other failures so that the message can show the accepted range, as
    // in "not in 2..131072" for num_leaves.
    if (rc == ERANGE)
        badValue(name, value, ("not in " + std::to_string(lo) + ".." + std::to_string(hi)).c_str());
    if (rc != 0)
        badValue(name, value, "not an integer");
    return static_cast<int>(v);
}

// A finite number, the whole text, in [lo, hi] (or (lo, hi] when lo is open).
double realValue(const std::string& name, const std::string& value, double lo, double hi,
                 bool openLow = false)
{
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The end pointer must reach the terminator, so "0.1x" is refused as a whole instead of being
    // read as 0.1. The isfinite test refuses "inf", "nan" and numbers too large for a double, such
    // as 1e999.
    if (value.empty() || end == value.c_str() || *end != '\0' || !std::isfinite(v))
        badValue(name, value, "not a number");
    // With openLow the lower bound itself is refused: learning_rate=0 fails, while lambda_l1=0
    // passes because its range is closed.
    if (v < lo || v > hi || (openLow && v == lo))
        badValue(name, value, "out of range");
    return v;
}

bool boolValue(const std::string& name, const std::string& value)
{
    bool b = false;
    if (parse_bool(value.c_str(), b) != 0)
        badValue(name, value, "not true or false");
    return b;
}

// One field of GbtConfig with the names that set it. The setter receives the name as the caller
// typed it, so an error about an alias shows that alias.
struct ParamDef {
    std::vector<const char*> names; // the first is the tree library's name
    std::function<void(GbtConfig&, const std::string& name, const std::string& value)> set;
};

// Built once, on the first call, and shared afterwards. A name must appear in one entry only,
// since parseGbtConfig looks through the whole table and keeps the last match.
const std::vector<ParamDef>& paramTable()
{
    static const std::vector<ParamDef> table = {
        {{"objective"},
         [](GbtConfig&, const std::string& n, const std::string& v) {
             // Nothing is stored: the setter only refuses other objectives, and gbtConfigText
             // writes "multiclass" as a constant.
             if (v != "multiclass" && v != "softmax")
                 badValue(n, v, "only multiclass is supported");
         }},
        {{"num_class"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.numClass = intValue(n, v, 1, 1 << 20); }},
        {{"boosting", "boosting_type"},
         [](GbtConfig&, const std::string& n, const std::string& v) {
             if (v != "gbdt")
                 badValue(n, v, "only gbdt is supported");
         }},
        {{"metric"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             // The new list replaces the default and any earlier metric pair instead of adding to
             // them.
             c.metrics.clear();
             forEachField(v, ",", LastField::UnlessEmpty, [&](std::string_view m) {
                 GbtMetric metric;
                 if (m == "multi_logloss")
                     metric = GbtMetric::MultiLogloss;
                 else if (m == "multi_error")
                     metric = GbtMetric::MultiError;
                 else
                     badValue(n, v, "metrics are multi_logloss and multi_error");
                 // A repeated metric is dropped and the first position counts:
                 // "multi_error,multi_logloss,multi_error" gives multi_error, then multi_logloss.
                 // The return leaves only the lambda for this field.
                 for (GbtMetric have : c.metrics)
                     if (have == metric)
                         return;
                 c.metrics.push_back(metric);
             });
             if (c.metrics.empty()) // the objective's own
                 c.metrics.push_back(GbtMetric::MultiLogloss);
         }},
        {{"num_iterations", "num_trees"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.numIterations = intValue(n, v, 0, INT32_MAX); }},
        {{"early_stopping_round"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             c.earlyStoppingRound = intValue(n, v, INT32_MIN, INT32_MAX);
         }},
        {{"learning_rate"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             c.learningRate = realValue(n, v, 0.0, 1e300, true);
         }},
        {{"num_leaves"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.numLeaves = intValue(n, v, 2, 131072); }},
        {{"max_depth"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.maxDepth = intValue(n, v, INT32_MIN, INT32_MAX); }},
        {{"min_data_in_leaf"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.minDataInLeaf = intValue(n, v, 0, INT32_MAX); }},
        {{"min_sum_hessian_in_leaf", "min_child_weight"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             c.minSumHessianInLeaf = realValue(n, v, 0.0, 1e300);
         }},
        {{"feature_fraction"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             // The range is open at 0 and closed at 1, so a fraction of 1 is valid and 0 is
             // refused.
             c.featureFraction = realValue(n, v, 0.0, 1.0, true);
         }},
        {{"bagging_freq"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.baggingFreq = intValue(n, v, 0, INT32_MAX); }},
        {{"bagging_fraction"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             c.baggingFraction = realValue(n, v, 0.0, 1.0, true);
         }},
        {{"min_gain_to_split", "min_split_gain"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.minGainToSplit = realValue(n, v, 0.0, 1e300); }},
        {{"lambda_l1", "reg_alpha"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.lambdaL1 = realValue(n, v, 0.0, 1e300); }},
        {{"lambda_l2", "reg_lambda"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.lambdaL2 = realValue(n, v, 0.0, 1e300); }},
        {{"seed"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             c.seed = intValue(n, v, INT32_MIN, INT32_MAX);
             // Kept apart from the value so that seed=0 counts as a given seed: the three seed
             // methods then derive from 0 instead of returning their fixed numbers.
             c.seedSet = true;
         }},
        {{"num_threads"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.numThreads = intValue(n, v, 0, 65536); }},
        {{"verbosity"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.verbosity = intValue(n, v, INT32_MIN, INT32_MAX); }},
        {{"header"},
         [](GbtConfig&, const std::string& n, const std::string& v) {
             // The value must still parse as a bool, so "header=false" is accepted and has no
             // effect, while a true value or other text throws.
             if (boolValue(n, v))
                 badValue(n, v, "files have no header line");
         }},
        {{"label_column"},
         [](GbtConfig&, const std::string& n, const std::string& v) {
             if (intValue(n, v, 0, INT32_MAX) != 0)
                 badValue(n, v, "the label is in column 0");
         }},
        {{"two_round"},
         [](GbtConfig& c, const std::string& n, const std::string& v) { c.twoRound = boolValue(n, v); }},
        {{"bin_construct_sample_cnt", "subsample_for_bin"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             c.binConstructSampleCnt = intValue(n, v, 1, INT32_MAX);
         }},
        {{"categorical_feature"},
         [](GbtConfig& c, const std::string& n, const std::string& v) {
             // As with metric, a later pair replaces the whole list.
             c.categoricalFeatures.clear();
             forEachField(v, ",", LastField::UnlessNoText, [&](std::string_view f) {
                 // Only the lower bound can be checked here. The number of features is known once
                 // the file has been scanned, so GbtDataset::fromFile checks the upper one.
                 c.categoricalFeatures.push_back(intValue(n, std::string(f), 0, INT32_MAX));
             });
         }},
    };
    return table;
}

} // namespace

// Splits the text into words, then applies the pairs from left to right on a local config. The
// first bad pair throws, so a caller never sees a config that is half filled in.
GbtConfig parseGbtConfig(const std::string& text)
{
    GbtConfig cfg;
    cfg.metrics = {GbtMetric::MultiLogloss};
    std::vector<std::string_view> words;
    for (size_t i = 0; i < text.size();) {
        // The cast matters: isspace is undefined for a negative char, which a byte above 127 can
        // be.
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t b = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        // Blanks at the end of the text leave b equal to i, and no empty word may be stored for
        // them.
        if (i > b)
            words.push_back(std::string_view(text).substr(b, i - b));
    }
    for (std::string_view w : words) {
        size_t eq = w.find('=');
        // The first '=' splits the word, so "a=b=c" has the name "a" and the value "b=c". An empty
        // name is refused here; an empty value is left for the setter to judge.
        if (eq == std::string_view::npos || eq == 0)
            throw InvalidArgument("Parameter '" + std::string(w) + "' is not name=value");
        std::string name(w.substr(0, eq)), value(w.substr(eq + 1));
        const ParamDef* def = nullptr;
        for (const ParamDef& d : paramTable())
            for (const char* n : d.names)
                if (name == n)
                    def = &d;
        if (!def)
            throw InvalidArgument("Unknown parameter " + name);
        def->set(cfg, name, value);
    }
    return cfg;
}

// The three seed methods take successive outputs of one generator started from the user's seed:
// the first for data, the second for bagging, the third for features. A negative seed wraps to 32
// bits, so -1 starts it at 4294967295. Without a seed the fixed values are 1, 3 and 2.
uint64_t GbtConfig::dataSeed() const
{
    return seedSet ? GbtRandom(static_cast<uint32_t>(seed)).next() : 1;
}

uint64_t GbtConfig::baggingSeed() const
{
    if (!seedSet)
        return 3;
    GbtRandom r(static_cast<uint32_t>(seed));
    // Skips the output that dataSeed uses, so that sampling and bagging do not start from the same
    // seed. Changing how many outputs are skipped changes the models a given seed yields.
    r.next();
    return r.next();
}

uint64_t GbtConfig::featureSeed() const
{
    if (!seedSet)
        return 2;
    GbtRandom r(static_cast<uint32_t>(seed));
    r.next();
    r.next();
    return r.next();
}

// Writes one "[name: value]" line per parameter in a fixed order. Settings given by an alias
// appear under the first name of their table entry, so reg_alpha=1 and lambda_l1=1 give the same
// text.
std::string gbtConfigText(const GbtConfig& c)
{
    // Everything that shapes the model; num_threads does not, and is left
    // out so the text is the same at any thread count.
    auto real = [](double v) {
        char buf[32];
        // Seventeen significant digits bring any double back exactly, at the price of texts like
        // 0.10000000000000001 for 0.1. The longest result has 24 characters, so the buffer cannot
        // be too short.
        int n = std::snprintf(buf, sizeof buf, "%.17g", v);
        return std::string(buf, static_cast<size_t>(n));
    };
    std::string metrics;
    for (GbtMetric m : c.metrics)
        metrics += std::string(metrics.empty() ? "" : ",") +
                   (m == GbtMetric::MultiLogloss ? "multi_logloss" : "multi_error");
    std::string cats;
    for (int f : c.categoricalFeatures)
        cats += (cats.empty() ? "" : ",") + std::to_string(f);
    std::string out;
    auto line = [&out](const char* name, const std::string& value) {
        out += "[";
        out += name;
        out += ": ";
        out += value;
        out += "]\n";
    };
    // Boosting and objective are constants because their setters accept nothing that means
    // anything else.
    line("boosting", "gbdt");
    line("objective", "multiclass");
    line("metric", metrics);
    line("num_class", std::to_string(c.numClass));
    line("num_iterations", std::to_string(c.numIterations));
    line("learning_rate", real(c.learningRate));
    line("num_leaves", std::to_string(c.numLeaves));
    line("max_depth", std::to_string(c.maxDepth));
    line("min_data_in_leaf", std::to_string(c.minDataInLeaf));
    line("min_sum_hessian_in_leaf", real(c.minSumHessianInLeaf));
    line("bagging_fraction", real(c.baggingFraction));
    line("bagging_freq", std::to_string(c.baggingFreq));
    line("feature_fraction", real(c.featureFraction));
    line("early_stopping_round", std::to_string(c.earlyStoppingRound));
    line("lambda_l1", real(c.lambdaL1));
    line("lambda_l2", real(c.lambdaL2));
    line("min_gain_to_split", real(c.minGainToSplit));
    line("seed", c.seedSet ? std::to_string(c.seed) : "0");
    // From here to min_data_in_bin the parameters have no entry in paramTable, so a parameter text
    // cannot change them and the lines show what GbtConfig starts with.
    line("max_cat_to_onehot", std::to_string(c.maxCatToOnehot));
    line("max_cat_threshold", std::to_string(c.maxCatThreshold));
    line("cat_smooth", real(c.catSmooth));
    line("cat_l2", real(c.catL2));
    line("min_data_per_group", std::to_string(c.minDataPerGroup));
    line("max_bin", std::to_string(c.maxBin));
    line("min_data_in_bin", std::to_string(c.minDataInBin));
    line("bin_construct_sample_cnt", std::to_string(c.binConstructSampleCnt));
    line("two_round", c.twoRound ? "1" : "0");
    line("categorical_feature", cats);
    return out;
}
