/*
 * Calls LAPACK's dgesvd twice with the same matrices, first to learn the workspace size, then to
 * factor.
 */
#include "algo/onco/contamination/svd.h"

#include <cmath>
#include <cstddef>

#include "base/lapack.h"

svd::~svd() = default;

bool svd::compute(char jobu, char jobvt, double* a, bool copy)
{
    if ((jobu != 'N' && jobu != 'S') || (jobvt != 'N' && jobvt != 'S') || m < 1 || n < 1)
        return false;
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n), kk = static_cast<size_t>(k);
    std::vector<double> own;
    if (copy) {
        own.assign(a, a + mm * nn);
        a = own.data();
    }
    s.assign(kk, 0.0);
    // A factor not asked for still gets one element and a leading dimension of 1, the least LAPACK
    // accepts.
    U.assign(jobu == 'S' ? mm * kk : 1, 0.0);
    VT.assign(jobvt == 'S' ? kk * nn : 1, 0.0);
    const int ldu = jobu == 'S' ? m : 1, ldvt = jobvt == 'S' ? k : 1;
    int info = 0, lwork = -1;
    double query = 0;
    // With lwork at -1 this is only a size query: the answer lands in query and the matrix stays
    // intact.
    lapack::dgesvd(&jobu, &jobvt, &m, &n, a, &m, s.data(), U.data(), &ldu, VT.data(), &ldvt, &query, &lwork, &info, 1, 1);
    if (info != 0)
        return false;
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<size_t>(lwork > 1 ? lwork : 1));
    lapack::dgesvd(&jobu, &jobvt, &m, &n, a, &m, s.data(), U.data(), &ldu, VT.data(), &ldvt, work.data(), &lwork, &info,
            1, 1);
    return info == 0;
}
