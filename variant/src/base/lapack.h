#ifndef VARIANT_BASE_LAPACK_H
#define VARIANT_BASE_LAPACK_H

#include <cstddef>

// LAPACK's Fortran entry points (gfortran calling convention: arguments by
// pointer, character lengths passed last). The library is loaded on the first
// call rather than at start-up: it and the Fortran run time it brings cost
// every run a few milliseconds of loading while few algos need them. A
// missing library throws RuntimeError naming it.
namespace lapack {

void dgesvd(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
            double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
            size_t jobuLen, size_t jobvtLen);
void dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLen);
void dpotri(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLen);
void dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);

} // namespace lapack

#endif
