/*
 * Runs a source's reads through a list of filters and remembers each outcome, so that a read met
 * again in an overlapping fetch is not filtered twice. A master gathers filters with add, clone
 * copies them for one engine, and only a clone may call fetch and advance. The cache owns the
 * copies that filters make, while input reads stay with their source. A copy handed out by fetch
 * therefore lives only until advance or a cache clear drops its entry, or the chain is destroyed.
 */
#include "algo/ReadFilterChain.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "algo/AlgoContext.h"
#include "base/Assert.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/Read.h"

bool ReadFilterChain::ReadKey::operator<(const ReadKey& o) const
{
    if (pos != o.pos)
        return pos < o.pos;
    if (end != o.end)
        return end < o.end;
    // Distinct reads can share pos and end, so the address decides; std::less gives a total order
    // even for unrelated pointers.
    return std::less<Read*>()(read, o.read);
}

ReadFilterChain::~ReadFilterChain()
{
    clearCache();
    for (ReadFilter* f : filters)
        delete f;
}

void ReadFilterChain::release(const ReadKey& key, Read* value)
{
    // A value other than the key's read is a filter's copy, owned here.
    if (value && value != key.read)
        delete value;
}

void ReadFilterChain::clearCache()
{
    for (const auto& [key, value] : cache)
        release(key, value);
    cache.clear();
}

bool ReadFilterChain::add(const char* name, const char* params)
{
    const bool is_clone = isClone;
    VASSERT(!is_clone);
    const std::string label = *algoName + ":" + name;
    ReadFilterBuilder* builder = findReadFilterBuilder(name);
    if (!builder) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", name);
        return false;
    }
    std::unique_ptr<ReadFilter> f(builder->create(label.c_str(), params));
    if (!f)
        return false;
    ReadCache* reads = context ? context->reads : nullptr;
    if (!f->init(reads ? reads->header() : nullptr, context ? context->reference : nullptr,
                 context ? context->pool : nullptr))
        return false;
    filters.push_back(f.release());
    return true;
}

ReadFilterChain* ReadFilterChain::clone(AlgoContext* ctx) const
{
    const bool is_clone = isClone;
    VASSERT(!is_clone);
    std::unique_ptr<ReadFilterChain> c(new ReadFilterChain(algoName, ctx, flagMask));
    c->filters.reserve(filters.size());
    for (ReadFilter* f : filters)
        c->filters.push_back(f->clone(ctx ? ctx->reference : nullptr));
    c->isClone = true;
    return c.release();
}

uint32_t ReadFilterChain::fetch(uint32_t beg, uint32_t end, std::vector<Read*>& list)
{
    const bool is_clone = isClone;
    VASSERT(is_clone);
    ReadCache* reads = context ? context->reads : nullptr;
    if (!reads)
        return 0;
    // Must precede the lookups below. release only compares the key's pointer, so it works even
    // after the source has freed that read.
    if (reads->clears() != sourceClears_) {
        clearCache();
        sourceClears_ = reads->clears();
    }

    const size_t first = list.size();
    const uint32_t n = reads->getReads(beg, end, static_cast<uint32_t>(flagMask), list);
    if (n == 0 || filters.empty())
        return n;
    // Only the reads appended here: earlier elements are the caller's and
    // may already be outcomes of this chain.
    size_t w = first;
    for (size_t i = first; i < list.size(); ++i) {
        Read* r = list[i];
        const ReadKey key{static_cast<int32_t>(r->pos), static_cast<int32_t>(r->end), r};
        auto it = cache.lower_bound(key);
        if (it == cache.end() || key < it->first) {
            Read* cur = r;
            // Each copy is deleted once a later filter replaces or drops it, but never r itself.
            // If the first filter copies r and the second returns null, the copy goes and null is
            // cached as the outcome.
            for (ReadFilter* f : filters) {
                Read* out = f->apply(cur);
                if (out != cur && cur != r)
                    delete cur;
                cur = out;
                if (!cur)
                    break;
            }
            it = cache.emplace_hint(it, key, cur);
        }
        // Compacts in place: with first = 1, [x, a, b, c] with b dropped becomes [x, a, c], and 3
        // is returned.
        if (it->second)
            list[w++] = it->second;
    }
    list.resize(w);
    return static_cast<uint32_t>(list.size());
}

void ReadFilterChain::advance(uint32_t pos)
{
    const bool is_clone = isClone;
    VASSERT(is_clone);
    const int64_t p = pos;
    // Keys sort by pos, so the walk can stop at the first read starting at or after p. For p =
    // 200, 100-180 is erased and 150-260 stays.
    for (auto it = cache.begin(); it != cache.end() && it->first.pos < p;) {
        if (it->first.end <= p) {
            release(it->first, it->second);
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}
