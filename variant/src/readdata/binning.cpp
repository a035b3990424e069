/*
 * Tries levels from the deepest up; [16383, 16385) with shift 14 and 5 levels gives bin 585 of
 * level 4.
 */
#include "readdata/binning.h"

uint32_t reg2bin(int64_t beg, int64_t end, int minShift, int levels)
{
    const int64_t last = end - 1;
    for (int level = levels; level > 0; --level) {
        const int shift = binShift(level, minShift, levels);
        if (beg >> shift == last >> shift)
            return static_cast<uint32_t>(binFirst(level) + (beg >> shift));
    }
    return 0;
}
