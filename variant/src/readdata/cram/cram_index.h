#ifndef VARIANT_READDATA_CRAM_CRAM_INDEX_H
#define VARIANT_READDATA_CRAM_CRAM_INDEX_H

// The .crai table: gzip text, one line per slice (or per run of one
// reference in a multi-reference slice) of six integers: reference id,
// 1-based start, span, container offset, slice offset, slice size.
//
// In memory: one list head per reference id that has lines (-1: records
// without reference), sorted by id. An entry whose range lies inside the
// entry read just before it becomes its child; a list thus holds non-nested
// slices in file order, each with the slices nested inside it.

#include <cstdint>

struct cram_file;

struct cram_index {
    int count = 0;
    int capacity = 0;
    cram_index* children = nullptr;  // malloc'd
    int refId = 0;
    int start = 0;  // 1-based; list heads: INT_MIN
    int end = 0;    // start + span - 1; list heads: INT_MAX
    int sliceOffset = 0;
    int sliceSize = 0;
    int64_t containerOffset = 0;
    int sliceNumber = 0;  // 0-based in its container, derived at load
};

// Numbers the slices of index entries met in file order: 0 for the first
// entry of a container, one more for each new slice offset within it (the
// runs of a multi-reference slice share their slice's number).
struct cram_slice_numbering {
    int64_t container = -1;
    int64_t slice_offset = -1;
    int number = 0;
    int next(int64_t containerOffset, int64_t sliceOffset)
    {
        if (containerOffset != container)
            number = 0;
        else if (sliceOffset != slice_offset)
            ++number;
        container = containerOffset;
        slice_offset = sliceOffset;
        return number;
    }
};

// Loads "<path>.crai" into an empty table (0 at once when one is loaded):
// 0, or -1 (message on standard error for a malformed file).
int cram_index_read(cram_index** table, int* size, const char* path);
// The list head of refId, or null when the index has no line for it.
cram_index* cram_index_list(cram_index* table, int size, int refId);
// Frees the nested entries depth first, then the table.
void cram_index_free(cram_index* table, int size);
// The entry of list (default: the list head of refId) where a walk for the
// 1-based position pos starts, or null when the reference has none.
cram_index* cram_index_query(cram_index* table, int size, int refId, int pos, cram_index* list);
// Positions a reader at the first slice of the region through the table
// lent to the file: 0, or -1.
int cram_index_seek(cram_file* fd, int refId, int start);

#endif
