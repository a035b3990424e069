// Preloaded into a driver under test: thread creation fails with EAGAIN
// once FAIL_THREADS_AFTER threads have started, as when a machine runs out
// of threads, without starving the process of memory the way an address
// space limit does.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static atomic_int started;
    static create_fn real;
    if (!real)
        real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char* limit = getenv("FAIL_THREADS_AFTER");
    if (limit && atomic_fetch_add(&started, 1) >= atoi(limit))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
