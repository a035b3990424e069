#include "readdata/cram/cram_stats.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "readdata/cram/cram_io.h"

cram_stats* cram_stats_create() { return new (std::nothrow) cram_stats; }

void cram_stats_free(cram_stats* st)
{
    if (!st)
        return;
    delete st->h;
    delete st;
}

int cram_stats_add(cram_stats* st, int val)
{
    if (val >= 0 && val < 1024) {
        st->freqs[val]++;
    } else {
        try {
            if (!st->h)
                st->h = new std::unordered_map<int, int>;
            (*st->h)[val]++;
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    st->nsamp++;
    return 0;
}

void cram_stats_del(cram_stats* st, int val)
{
    if (val >= 0 && val < 1024) {
        st->freqs[val]--;
        assert(st->freqs[val] >= 0);
        st->nsamp--;
        return;
    }
    if (!st->h || !st->h->count(val)) {
        std::fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
        return;
    }
    auto it = st->h->find(val);
    if (--it->second == 0)
        st->h->erase(it);
    st->nsamp--;
}

// Every value a series has seen, with its count: the small ones from the
// table, the rest from the map.
template <class F>
void forEachValue(const cram_stats* st, F&& f)
{
    for (int i = 0; i < 1024; ++i)
        if (st->freqs[i])
            f(i, st->freqs[i]);
    if (st->h)
        for (const auto& [v, count] : *st->h)
            f(v, count);
}

int cram_stats_encoding(cram_file* fd, cram_stats* st)
{
    int nvals = 0, min_val = 0, max_val = 0;
    bool any = false;
    int ntot = 0;
    auto see = [&](int v, int count) {
        if (!any || v < min_val)
            min_val = v;
        if (v > max_val)
            max_val = v;
        any = true;
        ntot += count;
        ++nvals;
    };
    forEachValue(st, see);
    st->nvals = nvals;
    assert(ntot == st->nsamp);
    if (nvals <= 1)
        return E_HUFFMAN;
    if (fd && fd->verbose > 1)
        std::fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", min_val, max_val, nvals, ntot);
    if (ntot > 256)
        return E_EXTERNAL;
    if (nvals >= 200)
        return E_BETA;
    // A Huffman code carries its values and their code lengths in the
    // compression header: with many distinct values among few samples (mate
    // positions, template lengths) that table outweighs the values
    // themselves, which then go to a block of their own as ITF8.
    double table = 2 + nvals, code = 0, block = 12;  // a block's header and id
    auto cost = [&](int v, int count) {
        table += itf8_size(v);
        code += count * std::log2(static_cast<double>(ntot) / count) / 8;  // about its entropy
        block += static_cast<double>(count) * itf8_size(v);
    };
    forEachValue(st, cost);
    return block < table + code ? E_EXTERNAL : E_HUFFMAN;
}
