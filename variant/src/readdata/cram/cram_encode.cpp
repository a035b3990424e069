#include "readdata/cram/cram_encode.h"

#include "readdata/cram/cram_io.h"

// No container is encoded yet: records cannot be put, so a file being
// written never holds one, and a caller that brings one is told so.

int cram_load_slice_ref(cram_file* fd, cram_container*, int, int)
{
    fd->err |= CRAM_ERR_USAGE;
    return -1;
}

int cram_encode_container(cram_file* fd, cram_container*)
{
    fd->err |= CRAM_ERR_USAGE;
    return -1;
}
