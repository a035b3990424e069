/*
 * Checks the two ways a RealignedRead is built from a ReadClip: from a haplotype alignment with
 * its own start and CIGAR, or from the read's own alignment cut to the clip's window. Each case
 * table gives the expected position, end and CIGAR, and the clip itself must come back holding the
 * realigned coordinates. The last test feeds clips whose query and reference ranges disagree and
 * expects an assertion to stop the process.
 */
#include "algo/vcall/RealignedRead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hap_fixture.h"
#include "readdata/BamHeader.h"
#include "readdata/bam_record.h"
#include "readdata/ReadClip.h"
#include "readdata/bam_record_builder.h"

namespace {

using hapfix::ReadOf;

// Leading deletions move the start instead of staying in the CIGAR: 2D3M1I4M from 100 starts at
// 102, and its 3 + 4 matched bases end it at 109.
TEST(RealignedRead, HaplotypeAlignmentPlacesTheRead)
{
    struct Case {
        const char* ops;
        // When true, an insertion at either end becomes a soft clip, even behind a leading
        // deletion: 1D1I7M gives 1S7M at 101.
        bool edge;
        uint32_t pos, end;
        const char* cigar;
    } cases[] = {
        {"2D3M1I4M", false, 102, 109, "3M1I4M"},
        {"3D2D4M", false, 105, 109, "4M"},
        {"4M2D3M", false, 100, 109, "4M2D3M"},
        {"1I5M2I", true, 100, 105, "1S5M2S"},
        {"1I5M2I", false, 100, 105, "1I5M2I"},
        {"1D1I7M", true, 101, 108, "1S7M"},
        {"2M3N2M", false, 100, 107, "2M3N2M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ops);
        // The read lies at 500, far from the haplotype start of 100, so coordinates left over from
        // the old alignment cannot pass.
        ReadOf src(500, "20M");
        ReadClip clip;
        clip.read = src.read.get();
        clip.qstart = 3;
        clip.qstop = 11;
        clip.rstart = 503;
        clip.rstop = 511;
        RealignedRead r(clip, 100, cigarWords(c.ops), 2, c.edge);
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.cigarString(), c.cigar);
        EXPECT_EQ(r.haplotypeIndex, 2);
        EXPECT_EQ(r.len, 8);
        // Pointers are compared: the bases are not copied, so src must outlive r.
        EXPECT_EQ(r.bases(), src.read->bases() + 3);
        EXPECT_EQ(r.quals(), src.read->quals() + 3);
        // The constructor rewrites the clip, and its query range now counts from the clipped
        // bases: 3 to 11 becomes 0 to 8.
        EXPECT_EQ(clip.rstart, c.pos);
        EXPECT_EQ(clip.rstop, c.end);
        EXPECT_EQ(clip.qstart, 0);
        EXPECT_EQ(clip.qstop, 8);
    }
}

TEST(RealignedRead, OwnAlignmentIsCutToTheClip)
{
    struct Case {
        const char* what;
        const char* cigar;
        // Half-open reference window and query range. With 5S10M at 100, query base 0 would sit at
        // 95, so window 97 with query 1 is moved to 96.
        uint32_t ws, we;
        int32_t rs, re;
        bool edge;
        uint32_t pos, end;
        const char* out;
    } cases[] = {
        {"inside a match", "10M", 102, 108, 2, 8, false, 102, 108, "6M"},
        {"whole read keeps its clip", "5S10M", 100, 110, 0, 15, false, 100, 110, "5S10M"},
        {"window into the leading clip", "5S10M", 97, 110, 2, 15, false, 97, 110, "13M"},
        {"window moved into the clip", "5S10M", 97, 101, 1, 5, false, 96, 100, "4M"},
        {"window into the trailing clip", "10M5S", 100, 115, 0, 15, false, 100, 115, "15M"},
        {"hard clips dropped", "3H10M2H", 100, 110, 0, 10, false, 100, 110, "10M"},
        {"hard clip is not the first op", "3H4S10M", 98, 110, 2, 14, false, 98, 110, "12M"},
        {"edge insertion kept", "2I8M", 100, 108, 0, 10, false, 100, 108, "2I8M"},
        {"edge insertion clipped", "2I8M", 100, 108, 0, 10, true, 100, 108, "2S8M"},
        {"cut through indels", "4M2D3M1I4M", 102, 111, 2, 10, false, 102, 111, "2M2D3M1I2M"},
        {"insertion at the window end", "4M2D3M1I4M", 100, 109, 0, 8, true, 100, 109, "4M2D3M1S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadOf src(100, c.cigar);
        ReadClip clip;
        clip.read = src.read.get();
        clip.rstart = c.ws;
        clip.rstop = c.we;
        clip.qstart = c.rs;
        clip.qstop = c.re;
        RealignedRead r(c.edge, clip);
        EXPECT_EQ(r.cigarString(), c.out);
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_EQ(r.end, c.end);
        // No haplotype is involved on this path, which -1 marks.
        EXPECT_EQ(r.haplotypeIndex, -1);
        EXPECT_EQ(r.len, c.re - c.rs);
        EXPECT_EQ(r.bases(), src.read->bases() + c.rs);
        EXPECT_EQ(clip.rstart, c.pos);
        EXPECT_EQ(clip.rstop, c.end);

        // Packed with the read group as its only tag.
        BamPtr b(bam1_init());
        r.toBam(b.get());
        EXPECT_EQ(b->core.pos, static_cast<int32_t>(c.pos));
        EXPECT_STREQ(bam1_aux2Z(bam1_aux_find(b.get(), "RG")), "g");
        EXPECT_EQ(bam1_aux_find(b.get(), "NM"), nullptr);
    }
}

// For 5S10M at 100, query base 3 would sit at 98, so a window starting at 97 contradicts it.
TEST(RealignedRead, ClipsThatDoNotFitTheReadAreAnInternalError)
{
    struct Case {
        const char* cigar;
        uint32_t ws, we;
        int32_t rs, re;
        // A regular expression, hence the escaped plus signs.
        const char* assertion;
    } cases[] = {
        {"5S10M", 98, 110, 1, 15, "clip.eloc < clip.sloc \\+ opl"},
        {"5S10M", 97, 110, 3, 15, "clip.sloc == sloc \\+ clip.soff - soff"},
        {"10M5S", 100, 114, 0, 15, "clip.eloc == sloc \\+ clip.eoff - soff"},
        {"5S10M", 101, 110, 2, 15, "opl > 0"},
    };
    for (const Case& c : cases) {
        ReadOf src(100, c.cigar);
        ReadClip clip;
        clip.read = src.read.get();
        clip.rstart = c.ws;
        clip.rstop = c.we;
        clip.qstart = c.rs;
        clip.qstop = c.re;
        // The statement runs in a child process, so the loop goes on after each abort; assertions
        // must be compiled in.
        EXPECT_DEATH(RealignedRead(false, clip), std::string("Assertion `") + c.assertion + "' failed");
    }
}

} // namespace
