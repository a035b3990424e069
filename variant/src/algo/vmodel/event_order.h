#ifndef VARIANT_ALGO_VMODEL_EVENT_ORDER_H
#define VARIANT_ALGO_VMODEL_EVENT_ORDER_H

#include <cstdint>
#include <utility>

#include "readdata/VCFCache.h"

// The order of VCF lines gathered from several inputs: start, end, input
// index, then the ALT text byte by byte.
bool eventOrderLess(const std::pair<int32_t, const VCFCache::Event*>& a,
                    const std::pair<int32_t, const VCFCache::Event*>& b);

#endif
