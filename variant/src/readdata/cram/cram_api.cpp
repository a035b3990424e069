#include "readdata/cram/cram_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"

int is_cram_file(const char* path)
{
    IOHandle* h = ioh_open(path, "r");
    if (!h)
        return 0;
    char head[26];
    int64_t n = ioh_read(head, 1, sizeof head, h);
    // Only peeked at: a short read already answers no.
    (void)ioh_close(h);
    return n == static_cast<int64_t>(sizeof head) && std::memcmp(head, "CRAM", 4) == 0;
}

void printCramOptionsHelp(int write)
{
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
                 write ? "write" : "read");
    // Without the codec no option is accepted yet.
}

void cramNotSupported()
{
    throw RuntimeError(ERRMSG_FORMAT("CRAM input is not supported yet\n"));
}

// ---- the write path -------------------------------------------------------------------

int cram_api_put_record(cram_file* fd, const bam1_t* b) { return cram_put_record(fd, b); }

cram_container* cram_api_current_container(cram_file* fd) { return fd->ctr; }

bool cram_api_container_full(cram_container* c) { return c->curr_c_rec == c->max_c_rec; }

int cram_api_slice_count(cram_container* c) { return c->curr_slice; }

int cram_api_next_slice(cram_file* fd, cram_container* c)
{
    if (c->slice) {
        ++c->curr_slice;
        c->slice = nullptr;
    }
    return cram_load_slice_ref(fd, c, 0, 1);
}

void cram_api_detach_container(cram_file* fd) { fd->ctr = nullptr; }

int cram_api_encode_container(cram_file* fd, cram_container* c) { return cram_encode_container(fd, c); }

void cram_api_load_stats(cram_file* fd, cram_container* c)
{
    for (int i = 0; i < CRAM_NUM_METRICS; ++i)
        if (fd->m[i] && c->metrics[i])
            *c->metrics[i] = *fd->m[i];
}

int cram_api_save_stats(cram_file* fd, cram_container* c, int force)
{
    // A small last container, or qualities still on trial, teach nothing.
    if (c->curr_slice <= 1 && !force && c->curr_rec < c->max_rec / 2)
        return -1;
    if (c->metrics[12] && c->metrics[12]->trial > 0)
        return -1;
    for (int i = 0; i < CRAM_NUM_METRICS; ++i)
        if (fd->m[i] && c->metrics[i])
            *fd->m[i] = *c->metrics[i];
    return 0;
}

int cram_api_write_container(cram_file* fd, cram_container* c, int complete)
{
    return complete ? cram_write_container(fd, c) : cram_write_container_body(fd, c);
}

int cram_api_flush_container_at(cram_file* fd, cram_container* c, int64_t offset, IOHandle* src)
{
    if (cram_renumber_container(fd, c) < 0)
        return -1;
    if (offset >= 0 && ioh_seek(src, offset, SEEK_SET) != 0)
        return -1;
    return cram_write_container_copy(fd, c, src);
}

void cram_api_free_container(cram_container* c) { cram_free_container(c); }
