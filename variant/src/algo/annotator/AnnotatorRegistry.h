#ifndef VARIANT_ALGO_ANNOTATOR_ANNOTATORREGISTRY_H
#define VARIANT_ALGO_ANNOTATOR_ANNOTATORREGISTRY_H

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/Annotator.h"

class Algo;
class VCFHeader;

// Annotation name (byte-wise order) to the builders registered under it;
// equal names keep their registration order. Filled by static initialisers
// before main and only read afterwards; never owns the builders.
class AnnotatorRegistry {
public:
    typedef std::multimap<std::string, AnnotatorBuilder*, std::less<>> Map;

    void add(const std::string& name, AnnotatorBuilder* builder);
    // The first builder with the highest score above 0 for the algo (null
    // allowed), or null when no builder scores above 0.
    AnnotatorBuilder* resolve(std::string_view name, const Algo* algo) const;
    const Map& entries() const { return map_; }

private:
    Map map_;
};

AnnotatorRegistry& InfoAnnotatorRegistry();
AnnotatorRegistry& FormatAnnotatorRegistry();

// Registers a builder under its INFO and FORMAT names. Annotators run in
// the order their builders were first registered, so register builders in
// the order their annotators must run.
void registerAnnotatorBuilder(AnnotatorBuilder* builder, std::initializer_list<const char*> info,
                              std::initializer_list<const char*> format);

// Position of a builder in registration order; -1 when never registered.
int annotatorBuilderRank(const AnnotatorBuilder* builder);

// The annotators of an algo's enabled names: one per builder the names
// resolve to, holding the names it serves, in builder registration order,
// each having added its header lines. Every name must resolve (checked when
// it was enabled); one that does not is an internal error.
std::vector<std::unique_ptr<Annotator>> createAnnotators(const Algo* algo,
                                                         const std::set<std::string>& infoNames,
                                                         const std::set<std::string>& formatNames,
                                                         bool gvcf, VCFHeader& header);

#endif
