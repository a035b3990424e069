#include "readdata/cram/cram_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/errmsg.h"
#include "readdata/IOHandle.h"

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

// Without the codec no CRAM file is ever open, so these see no container.
cram_container* cram_api_current_container(cram_file*) { return nullptr; }

bool cram_api_container_full(cram_container*) { return false; }

int cram_api_next_slice(cram_file*, cram_container*)
{
    errno = ENOTSUP;
    return -1;
}

void cram_api_detach_container(cram_file*) {}

int cram_api_encode_container(cram_file*, cram_container*)
{
    errno = ENOTSUP;
    return -1;
}

void cram_api_load_stats(cram_file*, cram_container*) {}

int cram_api_save_stats(cram_file*, cram_container*, int) { return -1; }

int cram_api_write_container(cram_file*, cram_container*, int)
{
    errno = ENOTSUP;
    return -1;
}

void cram_api_free_container(cram_container*) {}
