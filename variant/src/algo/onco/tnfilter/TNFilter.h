#ifndef VARIANT_ALGO_TNFILTER_TNFILTER_H
#define VARIANT_ALGO_TNFILTER_TNFILTER_H

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/OptionParser.h"

class SomaticClustering;
class VCFHeader;
struct TNFilterThreshold;
struct VCFRecord;

// What kind of error a filter's probability stands for; the algo keeps the
// largest of each kind per ALT allele.
enum TNErrorType : int { Artifact = 0, NonSomatic = 1, WeakEvidence = 2 };

class TNFilter;

// A prediction is empty (no opinion) or holds one probability per ALT allele.
typedef std::vector<double> TNPrediction;
// The predictions of one record, by filter.
typedef std::map<const TNFilter*, TNPrediction> TNPredictions;
// Option values as the command line gave them, by option name.
typedef std::map<std::string, std::string> TNFilterOptions;

struct TNFilterContext {
    std::string tumorSample;
    std::string normalSample; // empty: no normal sample
    SomaticClustering* model = nullptr;
};

// One tumor-normal filter. In the writing pass one object serves every
// thread: predict, annotate, alleleStatus, siteFilters, errorType and
// statName change nothing. Learning runs on clones, one per engine; merge
// and endPass run on one thread between passes.
class TNFilter {
public:
    virtual ~TNFilter();
    // Same class, options, context values, learnt state and name.
    virtual TNFilter* clone() const = 0;
    virtual void merge(const TNFilter& clone);
    // maxima: per error type, the largest probability of each ALT allele.
    virtual void learn(const VCFRecord& record, const std::vector<double>& combined,
                       const std::array<std::vector<double>, 3>& maxima,
                       const TNPredictions& predictions);
    virtual void endPass();
    // refBases: the current window's reference bases, from windowStart;
    // empty unless some filter's readsReference() is true.
    virtual TNPrediction predict(const VCFRecord& record, std::string_view refBases,
                                 int64_t windowStart) const = 0;
    // predict for a learning pass, on a clone: learn follows for the same
    // record, and a filter may keep what both need.
    virtual TNPrediction predictToLearn(const VCFRecord& record, std::string_view refBases,
                                        int64_t windowStart);
    // Whether predict looks at the reference bases; the engine reads a
    // window's bases only when one filter does.
    virtual bool readsReference() const;
    virtual void addHeader(VCFHeader& header) const = 0;
    // state: the algo's threshold state; threshold: its current threshold
    // clamped to [1e-10, 0.9999999999].
    virtual void annotate(VCFRecord& record, const TNPrediction& prediction,
                          const TNFilterThreshold* state, double threshold) const;
    // Allele level: the name for each value above the threshold, else "SITE";
    // site level (SiteTNFilter): nothing.
    virtual std::vector<std::string> alleleStatus(const TNPrediction& prediction,
                                                  double threshold) const;
    // Allele level: {name: 1} when every value is above the threshold; site
    // level: {name: first value} when that is above it.
    virtual std::map<std::string, double> siteFilters(const TNPrediction& prediction,
                                                      double threshold) const;
    virtual int errorType(double probability) const;
    virtual std::string statName() const = 0;
};

// The two levels' answers, for the filter of that name.
std::vector<std::string> alleleLevelStatus(const std::string& name,
                                           const TNPrediction& prediction, double threshold);
std::map<std::string, double> alleleLevelSiteFilters(const std::string& name,
                                                     const TNPrediction& prediction,
                                                     double threshold);
std::map<std::string, double> siteLevelSiteFilters(const std::string& name,
                                                   const TNPrediction& prediction,
                                                   double threshold);

// A filter that judges the whole site.
class SiteTNFilter : public TNFilter {
public:
    std::vector<std::string> alleleStatus(const TNPrediction& prediction,
                                          double threshold) const override;
    std::map<std::string, double> siteFilters(const TNPrediction& prediction,
                                              double threshold) const override;
};

// Adds the filter's FILTER line, the description quoted.
void addFilterLine(VCFHeader& header, const std::string& id, const char* description);

// What every filter kind shares: its registry name, its FILTER line
// (Self::kDescription) and a clone that copies every member.
template <class Self, class Base = TNFilter>
class NamedTNFilter : public Base {
public:
    TNFilter* clone() const override { return new Self(static_cast<const Self&>(*this)); }
    void addHeader(VCFHeader& header) const override
    {
        addFilterLine(header, name_, Self::kDescription);
    }
    std::string statName() const override { return name_; }

protected:
    explicit NamedTNFilter(std::string name) : name_(std::move(name)) {}

    std::string name_;
};

// The somatic model of a model-holding filter: a created filter points at
// the algo's model; a clone owns a deep copy, so that learning-pass clones
// consult and extend their own without locks.
class TNFilterModel {
public:
    explicit TNFilterModel(SomaticClustering* model);
    TNFilterModel(const TNFilterModel& other);
    TNFilterModel& operator=(const TNFilterModel&) = delete;
    ~TNFilterModel();
    SomaticClustering& operator*() const { return *model; }
    SomaticClustering* operator->() const { return model; }

private:
    SomaticClustering* model;
    bool ownsModel = false;
};

// The factory of one filter kind. `options` rows take a required text value
// each and end with a row without a name.
class TNFilterBuilder {
public:
    TNFilterBuilder(const char* title, const OptionDef* options) : title(title), options(options) {}
    virtual ~TNFilterBuilder();
    // Throws InvalidArgument for an option value that is not a number of the
    // option's kind or lies out of its range.
    virtual TNFilter* create(const TNFilterOptions& options, const TNFilterContext& context,
                             const std::string& name) const = 0;

    const char* title;
    const OptionDef* options;
};

template <class Filter>
class TemplateTNFilterBuilder : public TNFilterBuilder {
public:
    using TNFilterBuilder::TNFilterBuilder;
    TNFilter* create(const TNFilterOptions& options, const TNFilterContext& context,
                     const std::string& name) const override
    {
        return new Filter(options, context, name);
    }
};

// The nineteen filter kinds by registry name (also their FILTER IDs).
const std::map<std::string, const TNFilterBuilder*>& builders();

// Range checks of filter options. INT_MIN + 1 / INT_MAX and -DBL_MAX /
// DBL_MAX stand for an open bound. Throw InvalidArgument "TNfilter: ...".
void checkDoubleParam(double lower, double upper, double value, const char* name);
void checkIntParam(int lower, int upper, int value, const char* name);
constexpr int kOpenIntLow = -INT_MAX;
constexpr int kOpenIntHigh = INT_MAX;

// An option's value: the default when the map lacks it, else the text read as
// a leading number (leading blanks skipped, what follows ignored) and checked
// against [lower, upper]. Text that holds no number of the kind throws
// InvalidArgument naming the option.
double doubleOption(const TNFilterOptions& options, const char* name, double fallback,
                    double lower, double upper);
int intOption(const TNFilterOptions& options, const char* name, int fallback, int lower, int upper);
// A text option: empty when absent.
std::string textOption(const TNFilterOptions& options, const char* name);


#endif
