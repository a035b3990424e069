/*
 * Forwards four LAPACK routines to a shared library opened at run time. Each public function
 * fetches one table of function pointers through api(); the first call fills it by way of load()
 * and symbol(), and later calls reuse it. Arguments pass through untouched, so results and status
 * codes land directly in the caller's own variables.
 */
#include "base/lapack.h"

#include <dlfcn.h>

#include <string>

#include "base/Exception.h"

namespace lapack {
namespace {

using Dgesvd = void (*)(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                        const int*, double*, const int*, double*, const int*, int*, size_t, size_t);
using Dpotr = void (*)(const char*, const int*, double*, const int*, int*, size_t);
using Dgetrf = void (*)(const int*, const int*, double*, const int*, int*, int*);

constexpr const char* kLibrary = "liblapack.so.3";

struct Api {
    Dgesvd dgesvd = nullptr;
    Dpotr dpotrf = nullptr;
    Dpotr dpotri = nullptr;
    Dgetrf dgetrf = nullptr;
};

template <typename F>
F symbol(void* handle, const char* name)
{
    dlerror();
    void* p = dlsym(handle, name);
    if (p == nullptr)
        throw RuntimeError(std::string("Failed to find ") + name + " in " + kLibrary);
    return reinterpret_cast<F>(p);
}

// Resolves all four symbols before returning, so a library lacking one of them fails the first
// call to any routine, not just to that one.
Api load()
{
    // Kept open for the life of the process.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() can return null, which must not be appended to a string, hence the fallback
        // text.
        const char* why = dlerror();
        throw RuntimeError(std::string("Failed to load ") + kLibrary + ": " + (why ? why : "unknown error"));
    }
    Api api;
    api.dgesvd = symbol<Dgesvd>(handle, "dgesvd_");
    api.dpotrf = symbol<Dpotr>(handle, "dpotrf_");
    api.dpotri = symbol<Dpotr>(handle, "dpotri_");
    api.dgetrf = symbol<Dgetrf>(handle, "dgetrf_");
    return api;
}

const Api& api()
{
    // Initialising a local static is thread-safe, so concurrent first calls load once. If load()
    // throws, the static stays uninitialised and the next call tries again.
    static const Api loaded = load();
    return loaded;
}

} // namespace

void dgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
            double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
            size_t jobuLen, size_t jobvtLen)
{
    api().dgesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, jobuLen, jobvtLen);
}

void dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLen)
{
    api().dpotrf(uplo, n, a, lda, info, uploLen);
}

void dpotri(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLen)
{
    api().dpotri(uplo, n, a, lda, info, uploLen);
}

void dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info)
{
    api().dgetrf(m, n, a, lda, ipiv, info);
}

} // namespace lapack
