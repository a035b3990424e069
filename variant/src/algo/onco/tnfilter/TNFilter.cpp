/*
 * Supplies the default behaviour of tumor-normal filters and the helpers that read their options.
 * A filter that overrides nothing optional learns nothing, reads no reference bases and reports
 * its probabilities as artifacts at allele level, while SiteTNFilter switches the reporting to
 * site level. The reporting methods pass statName() and the prediction to free functions, which a
 * filter can also call directly under another name. Option readers look up the text, parse it and
 * pass the number to the range checks, which throw on a bad value.
 */
#include "algo/onco/tnfilter/TNFilter.h"

#include <cfloat>
#include <cmath>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/tn_record_values.h"
#include "base/Assert.h"
#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/VCFHeader.h"

TNFilter::~TNFilter() = default;

// Does nothing by default, which suits a filter that gathers no state of its own; one that
// overrides learn to collect data needs this too, or the data of its clones is lost.
void TNFilter::merge(const TNFilter&) {}

void TNFilter::learn(const VCFRecord&, const std::vector<double>&,
                     const std::array<std::vector<double>, 3>&, const TNPredictions&)
{
}

void TNFilter::endPass() {}

// Falls back to the const predict, so a filter without work to share between prediction and
// learning needs no override.
TNPrediction TNFilter::predictToLearn(const VCFRecord& record, std::string_view refBases,
                                      int64_t windowStart)
{
    return predict(record, refBases, windowStart);
}

bool TNFilter::readsReference() const
{
    return false;
}

void TNFilter::annotate(VCFRecord&, const TNPrediction&, const TNFilterThreshold*, double) const {}

std::vector<std::string> alleleLevelStatus(const std::string& name,
                                           const TNPrediction& prediction, double threshold)
{
    std::vector<std::string> out;
    // A value equal to the threshold does not fail: at 0.5, the prediction {0.7, 0.5} gives the
    // name and then "SITE". An empty prediction gives an empty list.
    for (double p : prediction)
        out.push_back(p > threshold ? name : "SITE");
    return out;
}

std::map<std::string, double> alleleLevelSiteFilters(const std::string& name,
                                                     const TNPrediction& prediction,
                                                     double threshold)
{
    // Without this check the loop below would find no passing allele and an empty prediction would
    // fail the site.
    if (prediction.empty())
        return {};
    // One allele at or below the threshold is enough to keep the filter off the site: {0.9, 0.2}
    // at 0.5 gives nothing, {0.9, 0.8} gives the name with 1.0.
    for (double p : prediction)
        if (!(p > threshold))
            return {};
    return {{name, 1.0}};
}

std::map<std::string, double> siteLevelSiteFilters(const std::string& name,
                                                   const TNPrediction& prediction,
                                                   double threshold)
{
    // Only the first value is read, and the emptiness test must come first so that it exists. The
    // result carries the probability itself, not 1.0.
    if (prediction.empty() || !(prediction[0] > threshold))
        return {};
    return {{name, prediction[0]}};
}

std::vector<std::string> TNFilter::alleleStatus(const TNPrediction& prediction,
                                                double threshold) const
{
    return alleleLevelStatus(statName(), prediction, threshold);
}

std::map<std::string, double> TNFilter::siteFilters(const TNPrediction& prediction,
                                                    double threshold) const
{
    return alleleLevelSiteFilters(statName(), prediction, threshold);
}

// The probability is ignored here; a filter whose kind of error differs, or depends on the value,
// overrides this.
int TNFilter::errorType(double) const
{
    return Artifact;
}

// The verdict belongs to the site, so no allele gets a status, not even "SITE".
std::vector<std::string> SiteTNFilter::alleleStatus(const TNPrediction&, double) const
{
    return {};
}

std::map<std::string, double> SiteTNFilter::siteFilters(const TNPrediction& prediction,
                                                        double threshold) const
{
    return siteLevelSiteFilters(statName(), prediction, threshold);
}

TNFilterModel::TNFilterModel(SomaticClustering* m) : model(m)
{
    // The model is dereferenced without further checks, also by the copy constructor, so null is
    // refused here. The pointer stays the caller's and must outlive this object.
    VASSERT(model);
}

TNFilterModel::TNFilterModel(const TNFilterModel& other)
    : model(new SomaticClustering(*other.model)), ownsModel(true)
{
}

TNFilterModel::~TNFilterModel()
{
    // A copy deletes the model it made; an object built from a pointer leaves the model to its
    // owner.
    if (ownsModel)
        delete model;
}

TNFilterBuilder::~TNFilterBuilder() = default;

void checkDoubleParam(double lower, double upper, double value, const char* name)
{
    // The open bounds choose the message. With 0 and DBL_MAX, -1 is reported as not >= 0; with 0
    // and 1, the value 2 passes the first two tests and is reported as out of [0, 1].
    const bool openLow = lower == -DBL_MAX, openHigh = upper == DBL_MAX;
    if (value < lower && !openLow && openHigh)
        throw InvalidArgument(
            ERRMSG_FORMAT("TNfilter: %s %g is not a double >= %g.", name, value, lower));
    if (value > upper && !openHigh && openLow)
        throw InvalidArgument(
            ERRMSG_FORMAT("TNfilter: %s %g is not a double <= %g.", name, value, upper));
    if (value < lower || value > upper)
        throw InvalidArgument(ERRMSG_FORMAT("TNfilter: %s %g is out of range [%g, %g].", name,
                                            value, lower, upper));
}

void checkIntParam(int lower, int upper, int value, const char* name)
{
    // Same choice of message as for doubles, with the int markers for an open side.
    const bool openLow = lower == kOpenIntLow, openHigh = upper == kOpenIntHigh;
    if (value < lower && !openLow && openHigh)
        throw InvalidArgument(
            ERRMSG_FORMAT("TNfilter: %s %d is not an int >= %d.", name, value, lower));
    if (value > upper && !openHigh && openLow)
        throw InvalidArgument(
            ERRMSG_FORMAT("TNfilter: %s %d is not an int <= %d.", name, value, upper));
    if (value < lower || value > upper)
        throw InvalidArgument(ERRMSG_FORMAT("TNfilter: %s %d is out of range [%d, %d].", name,
                                            value, lower, upper));
}

namespace {

[[noreturn]] void invalidOption(const char* name, const std::string& text)
{
    throw InvalidArgument(
        ERRMSG_FORMAT("TNfilter: invalid value for %s: %s", name, text.c_str()));
}

} // namespace

double doubleOption(const TNFilterOptions& options, const char* name, double fallback,
                    double lower, double upper)
{
    auto it = options.find(name);
    // The fallback is returned as it is, without a range check.
    if (it == options.end())
        return fallback;
    double v;
    if (!leadingDouble(it->second, v))
        invalidOption(name, it->second);
    checkDoubleParam(lower, upper, v, name);
    return v;
}

int intOption(const TNFilterOptions& options, const char* name, int fallback, int lower, int upper)
{
    auto it = options.find(name);
    if (it == options.end())
        return fallback;
    int v;
    if (!leadingInt(it->second, v))
        invalidOption(name, it->second);
    checkIntParam(lower, upper, v, name);
    return v;
}

std::string textOption(const TNFilterOptions& options, const char* name)
{
    auto it = options.find(name);
    // An absent option and one given as empty text look the same to the caller.
    return it == options.end() ? std::string() : it->second;
}

void addFilterLine(VCFHeader& header, const std::string& id, const char* description)
{
    // The quotes become part of the value. description is joined into a std::string, so it must
    // not be null.
    const std::string quoted = std::string("\"") + description + "\"";
    header.addDefinition("FILTER", id.c_str(), "Description", quoted.c_str(),
                         static_cast<const char*>(nullptr));
}
