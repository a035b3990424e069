/*
 * Maps annotation names to the builders that can serve them, and turns an algo's enabled names
 * into ready annotators. registerAnnotatorBuilder enters a builder in the INFO and FORMAT
 * registries, and add also notes it in one order list that both share. createAnnotators resolves
 * each name, gathers the names by builder, and sorts by that order before header lines are added.
 * Registration has to be finished before names are resolved.
 */
#include "algo/annotator/AnnotatorRegistry.h"

#include <algorithm>

#include "base/Assert.h"

namespace {

// Builders in the order of their first registration.
std::vector<const AnnotatorBuilder*>& builderOrder()
{
    // Local static as with the registries below: add may run from another file's static
    // initialiser, and the list is then built on first use.
    static std::vector<const AnnotatorBuilder*> order;
    return order;
}

} // namespace

void AnnotatorRegistry::add(const std::string& name, AnnotatorBuilder* builder)
{
    std::vector<const AnnotatorBuilder*>& order = builderOrder();
    // A builder comes here once per name and registry; keeping only its first entry gives it one
    // fixed rank.
    if (std::find(order.begin(), order.end(), builder) == order.end())
        order.push_back(builder);
    // A multimap inserts an equal key after the ones already there.
    map_.emplace(name, builder);
}

AnnotatorBuilder* AnnotatorRegistry::resolve(std::string_view name, const Algo* algo) const
{
    AnnotatorBuilder* best = nullptr;
    int bestScore = 0;
    auto range = map_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        int s = it->second->score(algo);
        // Strictly greater, so on a tie the earlier registered builder stays: scores 0, 2, 2 pick
        // the second builder.
        if (s > bestScore) {
            bestScore = s;
            best = it->second;
        }
    }
    return best;
}

// Function-local registries: static initialisers of other files may
// register before this file's statics would have been constructed. Never
// destroyed: they hold no resources, and exit need not walk them.
AnnotatorRegistry& InfoAnnotatorRegistry()
{
    static auto* registry = new AnnotatorRegistry;
    return *registry;
}

AnnotatorRegistry& FormatAnnotatorRegistry()
{
    static auto* registry = new AnnotatorRegistry;
    return *registry;
}

void registerAnnotatorBuilder(AnnotatorBuilder* builder, std::initializer_list<const char*> info,
                              std::initializer_list<const char*> format)
{
    for (const char* name : info)
        InfoAnnotatorRegistry().add(name, builder);
    for (const char* name : format)
        FormatAnnotatorRegistry().add(name, builder);
}

int annotatorBuilderRank(const AnnotatorBuilder* builder)
{
    const std::vector<const AnnotatorBuilder*>& order = builderOrder();
    auto it = std::find(order.begin(), order.end(), builder);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

std::vector<std::unique_ptr<Annotator>> createAnnotators(const Algo* algo,
                                                         const std::set<std::string>& infoNames,
                                                         const std::set<std::string>& formatNames,
                                                         bool gvcf, VCFHeader& header)
{
    struct Made {
        int rank;
        std::unique_ptr<Annotator> annotator;
    };
    std::map<const AnnotatorBuilder*, Made> made;
    auto annotatorOf = [&](const AnnotatorBuilder* builder) -> Annotator& {
        VASSERT(builder != nullptr);
        // The first lookup inserts an empty entry, so a null annotator marks a builder not yet
        // used. INFO and FORMAT names of one builder end up in the same annotator.
        Made& m = made[builder];
        if (!m.annotator) {
            m.rank = annotatorBuilderRank(builder);
            m.annotator = builder->create(gvcf);
        }
        return *m.annotator;
    };
    for (const std::string& name : infoNames)
        annotatorOf(InfoAnnotatorRegistry().resolve(name, algo)).infoNames.insert(name);
    for (const std::string& name : formatNames)
        annotatorOf(FormatAnnotatorRegistry().resolve(name, algo)).formatNames.insert(name);

    // The map is ordered by builder address, which can differ between runs, so the entries are
    // sorted by rank instead.
    std::vector<Made*> ordered;
    for (auto& [builder, m] : made)
        ordered.push_back(&m);
    std::sort(ordered.begin(), ordered.end(),
              [](const Made* a, const Made* b) { return a->rank < b->rank; });
    std::vector<std::unique_ptr<Annotator>> out;
    out.reserve(ordered.size());
    for (Made* m : ordered) {
        // Runs only once all names are in, since addHeaders may swap some of them, as
        // CoverageAnnotator does.
        m->annotator->addHeaders(header);
        out.push_back(std::move(m->annotator));
    }
    return out;
}
