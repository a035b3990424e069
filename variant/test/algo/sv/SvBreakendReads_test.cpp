// The offset of a breakend on a read, over match, soft-clip, deletion and
// insertion blocks.
#include <gtest/gtest.h>

#include "algo/sv/SvBetweenBreakends.h"
#include "sv_test_read.h"

namespace {

TEST(SvBreakendReads, OffsetOnRead)
{
    struct Case {
        const char* cigar;
        uint32_t pos;
        int32_t refPos;
        bool forward;
        int32_t offset; // -1: fails
    };
    const Case cases[] = {
        {"100M", 1000, 1050, true, 50},
        {"100M", 1000, 1050, false, 50},
        {"100M", 1000, 1000, true, -1}, // offsets must be above 0
        {"100M", 1000, 1000, false, -1},
        {"100M", 1000, 1099, true, 99},
        {"100M", 1000, 1100, true, -1},
        // Soft clips laid out as if aligned, but not on the read's far side.
        {"60M40S", 1000, 1070, true, 70},
        {"60M40S", 1000, 1070, false, -1},
        {"40S60M", 1000, 990, false, 30},
        {"40S60M", 1000, 990, true, -1},
        {"40S60M", 1000, 1010, false, 50},
        // Deletions count only for a read coming from the right.
        {"50M20D50M", 1000, 1060, true, -1},
        {"50M20D50M", 1000, 1060, false, 40},
        // The insertion is met before the match block that also covers it.
        {"50M10I50M", 1000, 1055, true, 55},
        {"50M10I50M", 1000, 1045, false, 55},
        {"50M10I50M", 1000, 1045, true, 45},
        // Leading hard clips count into the offset.
        {"30H100M", 1000, 1050, true, 80},
        {"30H100M", 1000, 1050, false, 80},
        // Blocks from position 0 on are searched.
        {"300M", 0, 150, true, 150},
        {"300M", 0, 150, false, 150},
        // Only blocks within 200 bases of the breakend are looked at.
        {"10S500M", 1000, 1400, true, 410},
    };
    for (const Case& c : cases) {
        TestRead r("q", c.pos, c.cigar);
        int32_t offset = -1;
        const bool ok = readOffsetAt(r.read, c.refPos, c.forward, offset);
        SCOPED_TRACE(std::string(c.cigar) + " at " + std::to_string(c.refPos) + (c.forward ? " forward" : " reverse"));
        EXPECT_EQ(ok, c.offset >= 0);
        if (ok) {
            EXPECT_EQ(offset, c.offset);
        }
    }
}

} // namespace
