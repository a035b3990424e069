// The .crai table: loading, the region query and positioning a reader.

#include "readdata/cram/cram_index.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <new>
#include <vector>

#include "base/Assert.h"
#include "base/errmsg.h"
#include "readdata/BGZFHandle.h"
#include "readdata/IOHandle.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_reader.h"

namespace {

// The widest possible range lets every entry of the reference fit inside its head.
void make_head(cram_index* e, int refId)
{
    *e = cram_index{};
    e->refId = refId;
    e->start = INT_MIN;
    e->end = INT_MAX;
}

// Goes down before freeing, because the pointers to deeper arrays live inside this one. The entry
// itself is not freed: it sits in its parent's array or in the table.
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
    // Doubles while one slot is still free: capacity 16 becomes 32 when the 16th child is added.
    // The realloc may move all children, so pointers to them do not survive an append to the same
    // parent.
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

// A non-null table means loaded, so the outputs are written on success alone and a failed load can
// be tried again.
int cram_index_read(cram_index** tablep, int* sizep, const char* path)
{
    if (*tablep)
        return 0;
    // Any length the file system takes: a cut name would open another file.
    const std::string name = std::string(path) + ".crai";
    IOHandle* in = openGzipHandle(name.c_str(), "r");
    if (!in)
        return -1;

    // One list head per reference that has lines, whatever its id: the
    // table is no larger than the file's lines can describe.
    std::vector<cram_index> heads;
    // Holds positions rather than pointers, since heads moves its elements as it grows.
    std::map<int, size_t> slotOf;
    auto release = [&] {
        for (cram_index& h : heads)
            free_children(&h);
    };
    // Open entries, innermost last: only ancestors of the next entry, so
    // growing a child array never moves an entry held here.
    std::vector<cram_index*> stack;
    // No valid id equals INT_MIN, so the first entry always opens a list.
    int current = INT_MIN;
    // References whose lines came in more than one group.
    std::vector<size_t> regrouped;
    cram_slice_numbering numbering;
    char line[4096];
    bool failed = false;
    try {
        while (ioh_gets(line, sizeof line, in)) {
            long long refId, start, span, containerOffset, sliceOffset, sliceSize;
            // Lines without six numbers are skipped, not treated as errors. Reading into long long
            // lets the range checks below run before anything is narrowed to int.
            if (std::sscanf(line, "%lld %lld %lld %lld %lld %lld", &refId, &start, &span, &containerOffset,
                            &sliceOffset, &sliceSize) != 6)
                continue;
            if (refId < -1 || refId > INT_MAX) {
                std::fprintf(stderr, "Malformed index file, refid %lld\n", refId);
                failed = true;
                break;
            }
            auto isInt = [](long long v) { return v >= INT_MIN && v <= INT_MAX; };
            if (!isInt(start) || !isInt(span) || !isInt(sliceOffset) || !isInt(sliceSize)) {
                std::fprintf(stderr, "Malformed index file, line %.*s\n", static_cast<int>(std::strcspn(line, "\n")),
                             line);
                failed = true;
                break;
            }
            // Container and slice offsets (5000, 300), (5000, 300), (5000, 900), (8000, 300) get
            // the numbers 0, 0, 1, 0. Each accepted line must pass through here in file order.
            const int sliceNumber = numbering.next(containerOffset, sliceOffset);
            cram_index e;
            e.refId = static_cast<int>(refId);
            e.start = static_cast<int>(start);
            // Start 100 with span 50 ends at 149. The sum of two ints can leave the int range, so
            // it is formed in long long and clamped.
            e.end = static_cast<int>(std::clamp<long long>(start + span - 1, INT_MIN, INT_MAX));
            e.sliceOffset = static_cast<int>(sliceOffset);
            e.sliceSize = static_cast<int>(sliceSize);
            e.containerOffset = containerOffset;
            e.sliceNumber = sliceNumber;

            if (e.refId != current) {
                auto [it, fresh] = slotOf.try_emplace(e.refId, heads.size());
                if (fresh) {
                    heads.emplace_back();
                    make_head(&heads.back(), e.refId);
                } else if (heads[it->second].count > 0) {
                    // A reference met again keeps its earlier lines: a
                    // query must not miss their slices.
                    regrouped.push_back(it->second);
                }
                current = e.refId;
                // Restarting the stack also drops pointers into heads, which emplace_back may just
                // have moved.
                stack.assign(1, &heads[it->second]);
            }
            // Closes entries that do not contain the new one; the head at the bottom always stays.
            // After 100-500 and 150-200, an entry 300-400 pops the second and becomes a child of
            // the first.
            while (stack.size() > 1 && !(stack.back()->start <= e.start && e.end <= stack.back()->end))
                stack.pop_back();
            cram_index* child = append_child(stack.back(), e);
            if (!child) {
                failed = true;
                break;
            }
            stack.push_back(child);
        }
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    // Closed on failure too, and its result is checked because ioh_gets ends the loop the same way
    // for a read error as for the end of the file.
    const int closed = ioh_close(in);
    if (!failed && closed != 0) {
        std::fputs(ERRMSG_FORMAT("Failed to read file %s\n", name.c_str()), stderr);
        failed = true;
    }
    // The extra element keeps the size above zero, so an index without entries still gives a
    // non-null table, with size 0.
    auto* table = failed ? nullptr : static_cast<cram_index*>(std::malloc(sizeof(cram_index) * (heads.size() + 1)));
    if (!table) {
        release();
        return -1;
    }
    // The walk of a query stops at the first slice past the region: the
    // groups of a reference read in two pieces go back into position order.
    for (size_t i : regrouped) {
        cram_index* head = &heads[i];
        // Entries with equal starts keep their reading order. Nested entries move along with their
        // parent, which holds the pointer to them.
        std::stable_sort(head->children, head->children + head->count,
                         [](const cram_index& a, const cram_index& b) { return a.start < b.start; });
    }
    // cram_index_list needs this order for its binary search. It has to come after the loop above,
    // as regrouped holds positions in the unsorted heads.
    std::sort(heads.begin(), heads.end(), [](const cram_index& a, const cram_index& b) { return a.refId < b.refId; });
    // The copy is shallow: the table now owns the child arrays, so release must not run after
    // this.
    std::copy(heads.begin(), heads.end(), table);
    *tablep = table;
    *sizep = static_cast<int>(heads.size());
    return 0;
}

cram_index* cram_index_list(cram_index* table, int size, int refId)
{
    if (!table || size <= 0)
        return nullptr;
    cram_index* end = table + size;
    cram_index* at = std::lower_bound(table, end, refId,
                                      [](const cram_index& h, int id) { return h.refId < id; });
    // lower_bound gives the first id not below refId, which may be a later reference, hence the
    // second test.
    return at != end && at->refId == refId ? at : nullptr;
}

// Searches one level of the list and does not enter nested entries; to search those, pass their
// parent as list. Null means no entries, while a position outside every slice still gets a
// neighbouring one.
cram_index* cram_index_query(cram_index* table, int size, int refId, int pos, cram_index* list)
{
    if (!list)
        list = cram_index_list(table, size, refId);
    if (!list || list->count == 0)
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
    // Relies on ascending starts. With 1-100, 101-200 and 301-400, position 250 stops at the third
    // entry and returns the second; position 500 runs off the end and returns the third.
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
    // If the absolute seek fails, the same distance is tried as a relative move, counted from the
    // first container: offset 5000 with first_container 1200 moves 3800 bytes on.
    if (cram_seek(fd, e->containerOffset, SEEK_SET) < 0 &&
        cram_seek(fd, e->containerOffset - fd->first_container, SEEK_CUR) < 0)
        return -1;
    if (fd->ctr) {
        // The container in hand belongs to the old position. Its unread records are counted as
        // dropped, never as a negative number, and it is freed so that reading resumes at the new
        // place.
        fd->stat_dropped += std::max(fd->ctr->max_rec - fd->ctr->curr_rec, 0);
        cram_free_container(fd->ctr);
        fd->ctr = nullptr;
        fd->ooc = 0;
    }
    return 0;
}
