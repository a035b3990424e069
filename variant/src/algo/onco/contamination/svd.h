#ifndef VARIANT_ALGO_ONCO_CONTAMINATION_SVD_H
#define VARIANT_ALGO_ONCO_CONTAMINATION_SVD_H

#include <vector>

// One singular value decomposition A = U diag(s) VT of an m x n matrix by
// LAPACK, all matrices column-major. Thin factors only: U is m x k and VT is
// k x n with k = min(m, n).
class svd {
public:
    svd(int rows, int cols) : m(rows), n(cols), k(rows < cols ? rows : cols) {}
    virtual ~svd();

    // jobu / jobvt: 'S' for the thin factor, 'N' for none; anything else is
    // refused. a holds m x n values; it is overwritten unless copy is set.
    // True when LAPACK reports success.
    bool compute(char jobu, char jobvt, double* a, bool copy);

    int m, n, k;
    std::vector<double> s;
    std::vector<double> U;
    std::vector<double> VT;
};

#endif
