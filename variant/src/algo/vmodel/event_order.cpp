/*
 * Compares two events key by key, each key deciding only when the ones before it tie, with the
 * pair's first member as the input index.
 */
#include "algo/vmodel/event_order.h"

#include <cstring>

namespace {

const char* altText(const VCFCache::Event& e)
{
    return e.has(VCFCache::Event::ALT) ? e.column(VCFCache::Event::ALT) : "";
}

} // namespace

bool eventOrderLess(const std::pair<int32_t, const VCFCache::Event*>& a,
                    const std::pair<int32_t, const VCFCache::Event*>& b)
{
    const VCFCache::Event& x = *a.second;
    const VCFCache::Event& y = *b.second;
    // Positions compare as unsigned, so a start of -1 would sort after every non-negative one.
    if (x.start != y.start)
        return static_cast<uint32_t>(x.start) < static_cast<uint32_t>(y.start);
    if (x.end != y.end)
        return static_cast<uint32_t>(x.end) < static_cast<uint32_t>(y.end);
    if (a.first != b.first)
        return a.first < b.first;
    return strcmp(altText(x), altText(y)) < 0;
}
