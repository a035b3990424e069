// The .crai table: loading, the region query and positioning a reader.

#include "readdata/cram/cram_index.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Assert.h"
#include "base/errmsg.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"

namespace {

void make_head(cram_index* e, int refId)
{
    *e = cram_index{};
    e->refId = refId;
    e->start = INT_MIN;
    e->end = INT_MAX;
}

void free_children(cram_index* e)
{
    for (int i = 0; i < e->count; ++i)
        free_children(&e->children[i]);
    std::free(e->children);
    e->children = nullptr;
    e->count = e->capacity = 0;
}

// Appends a copy of entry to parent's children: the new child, or null.
cram_index* append_child(cram_index* parent, const cram_index& entry)
{
    if (parent->count + 1 >= parent->capacity) {
        const int cap = parent->capacity ? parent->capacity * 2 : 16;
        void* p = std::realloc(parent->children, sizeof(cram_index) * static_cast<size_t>(cap));
        if (!p)
            return nullptr;
        parent->children = static_cast<cram_index*>(p);
        parent->capacity = cap;
    }
    cram_index* child = &parent->children[parent->count++];
    *child = entry;
    return child;
}

}  // namespace

void cram_index_free(cram_index* table, int size)
{
    if (!table)
        return;
    for (int i = 0; i < size; ++i)
        free_children(&table[i]);
    std::free(table);
}

int cram_index_read(cram_index** tablep, int* sizep, const char* path)
{
    if (*tablep)
        return 0;
    int size = 1;
    auto* table = static_cast<cram_index*>(std::malloc(sizeof(cram_index)));
    if (!table)
        return -1;
    make_head(&table[0], -1);

    char name[1024];
    std::snprintf(name, sizeof name, "%s.crai", path);
    IOHandle* in = openGzipHandle(name, "r");
    if (!in) {
        cram_index_free(table, size);
        return -1;
    }

    // Open entries, innermost last: only ancestors of the next entry, so
    // growing a child array never moves an entry held here.
    std::vector<cram_index*> stack{&table[0]};
    int current = -1;
    // References whose lines came in more than one group.
    std::vector<int> regrouped;
    cram_slice_numbering numbering;
    char line[4096];
    bool failed = false;
    while (ioh_gets(line, sizeof line, in)) {
        int refId, start, span, sliceOffset, sliceSize;
        long long containerOffset;
        if (std::sscanf(line, "%d %d %d %lld %d %d", &refId, &start, &span, &containerOffset,
                        &sliceOffset, &sliceSize) != 6)
            continue;
        const int sliceNumber = numbering.next(containerOffset, sliceOffset);
        // An id without room for its list head in an int table is damage.
        if (refId < -1 || refId > INT_MAX - 2) {
            std::fprintf(stderr, "Malformed index file, refid %d\n", refId);
            failed = true;
            break;
        }
        cram_index e;
        e.refId = refId;
        e.start = start;
        e.end = static_cast<int>(static_cast<int64_t>(start) + span - 1);
        e.sliceOffset = sliceOffset;
        e.sliceSize = sliceSize;
        e.containerOffset = containerOffset;
        e.sliceNumber = sliceNumber;

        if (refId != current) {
            if (refId + 1 >= size) {
                void* p = std::realloc(table, sizeof(cram_index) * static_cast<size_t>(refId + 2));
                if (!p) {
                    failed = true;
                    break;
                }
                table = static_cast<cram_index*>(p);
                for (int i = size; i < refId + 2; ++i)
                    make_head(&table[i], i - 1);
                size = refId + 2;
            }
            // A reference met again keeps its earlier lines: a query must
            // not miss their slices.
            if (table[refId + 1].count > 0)
                regrouped.push_back(refId + 1);
            current = refId;
            stack.assign(1, &table[refId + 1]);
        }
        while (stack.size() > 1 && !(stack.back()->start <= e.start && e.end <= stack.back()->end))
            stack.pop_back();
        cram_index* child = append_child(stack.back(), e);
        if (!child) {
            failed = true;
            break;
        }
        stack.push_back(child);
    }
    const int closed = ioh_close(in);
    if (!failed && closed != 0) {
        std::fputs(ERRMSG_FORMAT("Failed to read file %s\n", name), stderr);
        failed = true;
    }
    if (failed) {
        cram_index_free(table, size);
        return -1;
    }
    // The walk of a query stops at the first slice past the region: the
    // groups of a reference read in two pieces go back into position order.
    for (int i : regrouped) {
        cram_index* head = &table[i];
        std::stable_sort(head->children, head->children + head->count,
                         [](const cram_index& a, const cram_index& b) { return a.start < b.start; });
    }
    *tablep = table;
    *sizep = size;
    return 0;
}

cram_index* cram_index_query(cram_index* table, int size, int refId, int pos, cram_index* list)
{
    if (!table || refId < -1 || refId + 1 >= size)
        return nullptr;
    if (!list)
        list = &table[refId + 1];
    if (list->count == 0)
        return nullptr;
    VASSERT(list->children);
    cram_index* e = list->children;
    const int n = list->count;
    int lo = 0, hi = n - 1;
    if (n >= 3) {
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (e[mid].refId > refId)
                hi = mid;
            else if (e[mid].refId < refId)
                lo = mid + 1;
            else
                break;
        }
    }
    for (int i = lo; i < n; ++i) {
        if (e[i].refId == refId && e[i].start <= pos && pos <= e[i].end)
            return &e[i];
        if (e[i].start > pos)
            return i > 0 ? &e[i - 1] : &e[0];
    }
    return &e[n - 1];
}

int cram_index_seek(cram_file* fd, int refId, int start)
{
    const cram_index* e = cram_index_query(fd->index, fd->index_sz, refId, start, nullptr);
    if (!e)
        return -1;
    if (cram_seek(fd, e->containerOffset, SEEK_SET) < 0 &&
        cram_seek(fd, e->containerOffset - fd->first_container, SEEK_CUR) < 0)
        return -1;
    if (fd->ctr) {
        fd->stat_dropped += std::max(fd->ctr->max_rec - fd->ctr->curr_rec, 0);
        cram_free_container(fd->ctr);
        fd->ctr = nullptr;
        fd->ooc = 0;
    }
    return 0;
}
