#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

// Digests are not computed yet: a header passes only when every @SQ line
// already carries its M5 tag.
int cram_add_reference_digests(cram_file*, sam_hdr* hdr)
{
    for (const sam_hdr_sq& sq : hdr->ref)
        if (!sam_hdr_line_tag(hdr, sq.ty, "M5", nullptr))
            return -1;
    return 0;
}
