#include "base/special_functions.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/cpu_features.h"
#include "base/math_error.h"

namespace {

// Chebyshev coefficients, computed to beyond double precision by
// scripts/gen_special_series.py.

// psi(1 + y) for 0 <= y <= 1, in 2y - 1.
const double kPsiCs[42] = {
    -3.805708083521792152044e-2,
    4.91415393029387127482e-1,
    -5.681574782124473024289e-2,
    8.357821225914313136278e-3,
    -1.333232857994342599808e-3,
    2.203132870693082489287e-4,
    -3.704023817845688359289e-5,
    6.283793654854989893365e-6,
    -1.071263908506184985528e-6,
    1.831283946548416580573e-7,
    -3.135350936180850986901e-8,
    5.372808776200776626047e-9,
    -9.211681415978427571788e-10,
    1.579812652148182278225e-10,
    -2.709864613238044306544e-11,
    4.648722859909683487295e-12,
    -7.97527256383036897265e-13,
    1.368272385747699224925e-13,
    -2.347515606065897271732e-14,
    4.027630715560354110791e-15,
    -6.910251853117903784655e-16,
    1.185604713886334955293e-16,
    -2.034168961626155930815e-17,
    3.490074968646304385037e-18,
    -5.988014693497671100301e-19,
    1.02738016280805882584e-19,
    -1.762704942456107136836e-20,
    3.024322801815692045744e-21,
    -5.188916830209231377405e-22,
    8.90277303458457139127e-23,
    -1.527474289942672839222e-23,
    2.620731479896208306199e-24,
    -4.496464273822069822558e-25,
    7.714712959634509123887e-26,
    -1.323635476188770254238e-26,
    2.270999436240821880915e-27,
    -3.896419021537477376489e-28,
    6.685198138885644675107e-29,
    -1.146998665491299880006e-29,
    1.967938588658964760252e-30,
    -3.376448818935499165113e-31,
    5.793070319256273619821e-32,
};

// psi(x) - ln(x) + 1/(2x) for x >= 10, in 200/x^2 - 1.
const double kAsymptoticPsiCs[16] = {
    -8.327107910692907601745e-4,
    -4.162518421927393528216e-4,
    1.034315609787412911745e-7,
    -1.214681841359041529873e-10,
    3.113694319983561555212e-13,
    -1.364613371931770417765e-15,
    9.020517513154165651308e-18,
    -8.3154299742159146483e-20,
    1.012242570739072541898e-21,
    -1.562702494356225076564e-23,
    2.965427168089038960894e-25,
    -6.746868867657015177075e-27,
    1.803453116971848615524e-28,
    -5.569016182448517553175e-30,
    1.958679226107512697841e-31,
    -7.751958921498001091857e-33,
};

// Inverse error function on four ranges, first coefficient counted in full.
// A: erfinv(a)/a for a <= 0.8, in 3.125 a^2 - 1.
const double kErfinvA[33] = {
    9.928853766189408231496e-1,
    1.204675161431044864648e-1,
    1.60781993420999447257e-2,
    2.686704437162315827959e-3,
    4.99634730235726294717e-4,
    9.889821859912044099107e-5,
    2.039181276399443373401e-5,
    4.327271617735421875849e-6,
    9.380814128593406757983e-7,
    2.067347208683427411445e-7,
    4.615969910543000781883e-8,
    1.041667970271462171969e-8,
    2.371500999592122150528e-9,
    5.439284068471389707315e-10,
    1.255489864097987199743e-10,
    2.913818036632014852071e-11,
    6.794942180879718519558e-12,
    1.591234333146928164388e-12,
    3.740250585245403154855e-13,
    8.820877624208700762943e-14,
    2.086508977245106891918e-14,
    4.948804103865822575465e-15,
    1.176639473974698352931e-15,
    2.803855724565150534574e-16,
    6.695066384181517099544e-17,
    1.60165495391672822105e-17,
    3.838258273050620757104e-18,
    9.212851492460249641267e-19,
    2.214614849076716755365e-19,
    5.33091187907569967697e-20,
    1.284882529909869933678e-20,
    3.100611876950878546702e-21,
    7.490664681745590290062e-22,
};

// B, C: erfinv(a)/w with w = sqrt(-ln(1 - a^2)), linear in w, for 1 - a in
// [0.0025, 0.2] and [5e-16, 0.0025].
const double kErfinvB[26] = {
    9.121588034175537733059e-1,
    -1.626628186766369585467e-2,
    4.335564729494453650585e-4,
    2.144385700744592065218e-4,
    2.625751075764813017485e-6,
    -3.021091050103796991113e-6,
    -1.240606183675721417141e-8,
    6.240660929999173727912e-8,
    -5.401247900957848019193e-10,
    -1.423207897531590540253e-9,
    3.438402819553018836971e-11,
    3.358487039001504522629e-11,
    -1.45842885165140883147e-12,
    -8.102174258829487603796e-13,
    5.253240858800596034246e-14,
    1.971154086076687930107e-14,
    -1.749433382085997207288e-15,
    -4.80059661960938239261e-16,
    5.573030005037891897555e-17,
    1.163260646800663895022e-17,
    -1.726249712577988813093e-18,
    -2.784969706663583570701e-19,
    5.244927740325789140921e-20,
    6.52733653407499097285e-21,
    -1.570655398446111213994e-21,
    -1.477216342236969445224e-22,
};

const double kErfinvC[35] = {
    9.566797090204925274526e-1,
    -2.310700430906490369999e-2,
    -4.374236097508407733321e-3,
    -5.765034226511854809362e-4,
    -1.096102230709239312368e-5,
    2.510854702464427879848e-5,
    1.056233606794775119612e-5,
    2.754412330030639150623e-6,
    4.324844983283380694148e-7,
    -2.053033665520869126643e-8,
    -4.38915366654316777611e-8,
    -1.768400950808817908791e-8,
    -3.99128902804634147649e-9,
    -1.869324124559209291825e-10,
    2.729227396746083928798e-10,
    1.328172131565501819948e-10,
    3.183424844822911985048e-11,
    1.670060775193020162781e-12,
    -2.036464961153065265071e-12,
    -9.648468127959663473407e-13,
    -2.195672778122752560587e-13,
    -9.568981300993980878597e-15,
    1.370325722356449180628e-14,
    6.253850542097255002258e-15,
    1.458461527064587433593e-15,
    1.078123997431513444279e-16,
    -7.092299794268135513593e-17,
    -3.914117705748246359781e-17,
    -1.116592042109240720549e-17,
    -1.577036143502585282262e-18,
    2.853153299568455602839e-19,
    2.71666679801100130958e-19,
    9.577748302098203433903e-20,
    1.768394219274884759556e-20,
    -9.821328118244625453543e-22,
};

// D: the same for 1 - a in [1e-300, 5e-16], linear in 1/sqrt(w).
const double kErfinvD[20] = {
    9.88575064066189313646e-1,
    1.085770518459947761603e-2,
    -1.751165102762795249481e-3,
    2.119699320656334380002e-5,
    1.566487140424350879304e-5,
    -5.190416869103124243503e-7,
    -3.713578974267177628103e-8,
    1.217430866235744531954e-9,
    -1.768115526613425199289e-10,
    -1.193721825561445275557e-11,
    3.802505358315077742546e-13,
    -6.601883223476824368969e-14,
    -8.791705515427771299247e-15,
    -3.506869315446027770989e-16,
    -6.972214830913984746307e-17,
    -1.095679278595917941829e-17,
    -1.153637770487865088577e-18,
    -1.326223345058811680487e-19,
    -2.63927260120138361319e-20,
    5.350611193650649257411e-22,
};

struct PsiSettings {
    double eps;
    double tol;
    int ntpsi;
    int ntapsi;
    double xbig;
};

const PsiSettings& psiSettings()
{
    static const PsiSettings s = [] {
        PsiSettings p;
        p.eps = 0x1p-52;
        p.tol = std::sqrt(p.eps);
        constexpr double eta = 1.1102230246251566e-17;
        p.ntpsi = DINITS(kPsiCs, 42, eta);
        p.ntapsi = DINITS(kAsymptoticPsiCs, 16, eta);
        p.xbig = 1.0 / std::sqrt(0x1p-53);
        return p;
    }();
    return s;
}

bool isNegativeInteger(double x) { return x < 0 && x == std::floor(x); }

struct Series {
    const double* cs;
    int size;
};

constexpr Series kErfinvSeries[4] = {
    {kErfinvA, static_cast<int>(std::size(kErfinvA))},
    {kErfinvB, static_cast<int>(std::size(kErfinvB))},
    {kErfinvC, static_cast<int>(std::size(kErfinvC))},
    {kErfinvD, static_cast<int>(std::size(kErfinvD))},
};

// Each series is cut after its first coefficient below 2^-54.
const std::array<int, 4>& erfinvLengths()
{
    static const std::array<int, 4> lengths = [] {
        std::array<int, 4> n{};
        for (size_t s = 0; s < 4; ++s) {
            const Series& series = kErfinvSeries[s];
            n[s] = series.size;
            for (int k = 0; k < series.size; ++k)
                if (std::fabs(series.cs[k]) < 0x1p-54) {
                    n[s] = k + 1;
                    break;
                }
        }
        return n;
    }();
    return lengths;
}

// Clenshaw's recurrence with the first coefficient counted in full.
double erfinvSeries(int which, double y)
{
    const double* c = kErfinvSeries[which].cs;
    const int n = erfinvLengths()[static_cast<size_t>(which)];
    double b1 = 0, b2 = 0;
    for (int k = n - 1; k >= 1; --k) {
        const double b0 = 2 * y * b1 - b2 + c[k];
        b2 = b1;
        b1 = b0;
    }
    return y * b1 - b2 + c[0];
}

// Cut the series before main, while only one thread runs.
[[maybe_unused]] const double kErfcinvWarm = erfcinv(0.5);

} // namespace

double DCSEVL(const double* cs, int n, double y)
{
    if (n < 1)
        reportMathErrorReal("DCSEVL", 1, 0, "NUMBER OF TERMS .LE. 0", "ARG", y, '.');
    if (n > 1000)
        reportMathErrorReal("DCSEVL", 2, 0, "NUMBER OF TERMS .GT. 1000", "ARG", y, '.');
    double b0 = 0, b1 = 0, b2 = 0;
    const double twoy = 2 * y;
    for (int i = n - 1; i >= 0; --i) {
        b2 = b1;
        b1 = b0;
        b0 = twoy * b1 - b2 + cs[i];
    }
    return 0.5 * (b0 - b2);
}

int DINITS(const double* cs, int n, double eta)
{
    if (n < 1) {
        reportMathErrorInt("DINITS", 1, 0, "Number of coefficients < 1", "NOS", n, '.');
        reportMathErrorReal("DINITS", 2, 0, "Requested accuracy ETA is too small.", "ETA", eta, '.');
        return n;
    }
    int i = 1;
    double err = 0;
    for (int k = n; k >= 1; --k) {
        err += std::fabs(cs[k - 1]);
        if (err > eta) {
            i = k;
            break;
        }
    }
    if (i == n || n == 1) {
        reportMathErrorReal("DINITS", 2, 0, "Requested accuracy ETA is too small.", "ETA", eta, '.');
        return n;
    }
    return i;
}

double DPSI(double x)
{
    const PsiSettings& s = psiSettings();
    const double ax = std::fabs(x);
    double psi, b;
    if (ax <= 10) {
        if (x == 0) {
            reportMathError("DPSI", 1, 2, "X is 0.0", '.');
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (isNegativeInteger(x)) {
            reportMathErrorReal("DPSI", 2, 2, "X is a negative integer", "X", x, '.');
            return std::numeric_limits<double>::quiet_NaN();
        }
        const double fl = std::floor(x);
        const int n = static_cast<int>(fl);
        const double y = x - fl;
        // The series gives psi(1 + y); the recurrence moves it to x.
        psi = DCSEVL(kPsiCs, s.ntpsi, 2 * y - 1);
        if (n >= 2) {
            for (int i = 1; i <= n - 1; ++i)
                psi += 1.0 / (y + i);
        } else if (n <= 0) {
            for (int i = 0; i <= -n; ++i)
                psi -= 1.0 / (x + i);
        }
        if (x >= -0.5)
            return psi;
        b = M_PI / std::tan(M_PI * x);
    } else {
        if (isNegativeInteger(x)) {
            reportMathErrorReal("DPSI", 2, 2, "X is a negative integer", "X", x, '.');
            return std::numeric_limits<double>::quiet_NaN();
        }
        double a = 0;
        if (ax < s.xbig) {
            const double t = 10 / ax;
            a = DCSEVL(kAsymptoticPsiCs, s.ntapsi, 2 * (t * t) - 1);
        }
        if (x > 0)
            return std::log(x) - 0.5 / x + a;
        // Reflection: psi(x) = psi(1 - x) - pi / tan(pi x).
        b = M_PI / std::tan(M_PI * x);
        psi = std::log(ax) - 0.5 / x + a - b;
    }
    const double err = std::max(s.eps, std::fabs(s.eps * x * (b * b) / psi));
    if (err > s.tol) {
        reportMathError("DPSI", -3, 1, "Desired precision not achieved because X is too near a negative integer", ',');
        mathErrorText("or a zero of PSI(x)", ',');
        mathErrorRealValue("TOL", s.tol, ',');
        mathErrorRealValue("ERR", err, ',');
        mathErrorRealValue("X", x, '.');
    }
    return psi;
}

namespace {

// The positive root of psi, 1.46163214496836234126..., as a sum of two doubles.
constexpr double kPsiRootHi = 1.4616321449683622;
constexpr double kPsiRootLo = 9.549995429965697e-17;

// psi(1.5 + t) / (1.5 + t - root) on -0.5 <= t <= 0.5 as 1 + P(t) / Q(t),
// from a (7, 7) Pade approximant (scripts/gen_special_series.py), good to
// 3e-19.
constexpr double kPsiRootP[8] = {
    -4.894412396816712028895e-2,
    -5.115394905865416286932e-1,
    -5.808373557498647108934e-1,
    -2.602906261969093294779e-1,
    -5.578239505565933530788e-2,
    -5.803241879083803464703e-3,
    -2.624244408478639052003e-4,
    -3.606653826525650604842e-6,
};
constexpr double kPsiRootQ[8] = {
    1.0,
    1.796172087220489684471,
    1.235533208093122976581,
    4.195733953318770626181e-1,
    7.489705708833222666165e-2,
    6.839903223994220825665e-3,
    2.813541300428075548059e-4,
    3.629529057844971260742e-6,
};

// B_2k / 2k for k = 1..7: psi(x) ~ ln x - 1/2x - sum of these times x^-2k,
// truncated where the next term is below 5e-17 at x = 10.
constexpr double kPsiAsymptotic[7] = {1.0 / 12,  -1.0 / 120,        1.0 / 252, -1.0 / 240,
                                      1.0 / 132, -691.0 / 32760.0, 1.0 / 12};
constexpr double kPsiAsymptoticFrom = 10;

// psi(x) for x in [1, 2], given t = x - 1.5 and d = x - root. Taken as d
// times a smooth factor, psi keeps its relative accuracy near the root.
double psiNearRoot(double t, double d)
{
    double p = kPsiRootP[7], q = kPsiRootQ[7];
    for (int i = 6; i >= 0; --i) {
        p = p * t + kPsiRootP[i];
        q = q * t + kPsiRootQ[i];
    }
    return d * (1 + p / q);
}

// psi(x) - ln(x) for x >= kPsiAsymptoticFrom, negated.
double psiAsymptoticTail(double x)
{
    const double inv = 1 / x;
    const double z = inv * inv;
    double s = 0;
    for (int k = 6; k >= 0; --k)
        s = s * z + kPsiAsymptotic[k];
    return 0.5 * inv + s * z;
}

// Below this, fastDigamma takes no logarithm.
constexpr double kPsiRecurrenceUpFrom = 6;

} // namespace

double fastDigamma(double x)
{
    if (!(x >= 0.5))
        return DPSI(x);
    // psi(x + 1) = psi(x) + 1/x moves x into [1, 2] or up to the series,
    // whichever is fewer steps. The shifts below are exact.
    if (x < 1)
        return psiNearRoot(x - 0.5, (x - (kPsiRootHi - 1)) - kPsiRootLo) - 1 / x;
    if (x <= 2)
        return psiNearRoot(x - 1.5, (x - kPsiRootHi) - kPsiRootLo);
    double sum = 0;
    if (x < kPsiRecurrenceUpFrom) {
        do {
            x -= 1;
            sum += 1 / x;
        } while (x > 2);
        return psiNearRoot(x - 1.5, (x - kPsiRootHi) - kPsiRootLo) + sum;
    }
    for (; x < kPsiAsymptoticFrom; x += 1)
        sum += 1 / x;
    return std::log(x) - psiAsymptoticTail(x) - sum;
}

double digammaSplit(double x, double& logArg)
{
    if (!(x >= kPsiRecurrenceUpFrom)) {
        logArg = 1;
        return fastDigamma(x);
    }
    double sum = 0;
    for (; x < kPsiAsymptoticFrom; x += 1)
        sum += 1 / x;
    logArg = x;
    return -psiAsymptoticTail(x) - sum;
}

namespace {

// Vector operations for the lanes; AVX without AVX-512 is left out, as its
// two halves measured slower than the scalar form. Clang has no target
// pragma of GCC's kind: it takes the attribute on every function instead.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
struct L {
    using V = __m512d;
    using M = __mmask8;
    static V load(const double* p) { return _mm512_load_pd(p); }
    static void store(double* p, V v) { _mm512_store_pd(p, v); }
    static V set(double a) { return _mm512_set1_pd(a); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V neg(V a)
    {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a),
                                                    _mm512_set1_epi64(INT64_MIN)));
    }
    static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static M both(M a, M b) { return static_cast<M>(a & b); }
    static M either(M a, M b) { return static_cast<M>(a | b); }
    static V pick(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
};
// The lanes of digammaSplit: every lane runs the scalar code's operations in
// its order (recurrence steps as masked steps, both tails computed, one kept),
// so each lane has the scalar bits.
[[gnu::always_inline]] inline void digammaSplitLanes(const double* in, double* rest,
                                                     double* logArg)
{
    using V = L::V;
    using M = L::M;
    const V x0 = L::load(in);
    const V zero = L::set(0), one = L::set(1);
    const M below1 = L::lt(x0, one);
    const M down = L::both(L::gt(x0, L::set(2)), L::lt(x0, L::set(kPsiRecurrenceUpFrom)));
    const M up = L::ge(x0, L::set(kPsiRecurrenceUpFrom));
    // The scalar steps x - 1 (below 6) and x + 1 (from 6 on) reach the
    // doubles x0 - j and x0 + j rounded once: going down every value is
    // exact; going up, rounding to the coarser grid from 8 on commutes with
    // adding a whole number. So the steps need not wait for one another.
    V w[5];
    w[0] = x0;
    for (int j = 1; j <= 4; ++j) {
        const V jv = L::set(j);
        w[j] = L::pick(down, L::sub(x0, jv), L::pick(up, L::add(x0, jv), x0));
    }
    // Below 1 the scalar form subtracts 1/x at the end.
    V sum = L::pick(below1, L::div(one, x0), zero);
    V x = x0;
    // At most four steps: down from below 6 into (1, 2], up from 6 to 10.
    for (int j = 0; j < 4; ++j) {
        const M goDown = L::both(down, L::gt(w[j], L::set(2)));
        const M go = L::either(goDown, L::both(up, L::lt(w[j], L::set(kPsiAsymptoticFrom))));
        const V inv = L::div(one, L::pick(goDown, w[j + 1], w[j]));
        sum = L::pick(go, L::add(sum, inv), sum);
        x = L::pick(go, w[j + 1], x);
    }
    const V t = L::sub(x, L::pick(below1, L::set(0.5), L::set(1.5)));
    const V d = L::sub(L::sub(x, L::pick(below1, L::set(kPsiRootHi - 1), L::set(kPsiRootHi))),
                       L::set(kPsiRootLo));
    V p = L::set(kPsiRootP[7]), q = L::set(kPsiRootQ[7]);
    for (int i = 6; i >= 0; --i) {
        p = L::add(L::mul(p, t), L::set(kPsiRootP[i]));
        q = L::add(L::mul(q, t), L::set(kPsiRootQ[i]));
    }
    const V nearRoot = L::mul(d, L::add(one, L::div(p, q)));
    const V inv = L::div(one, x);
    const V z = L::mul(inv, inv);
    // The scalar series starts from 0 * z plus its last coefficient, which
    // is that coefficient for any z >= 0.
    V s = L::set(kPsiAsymptotic[6]);
    for (int k = 5; k >= 0; --k)
        s = L::add(L::mul(s, z), L::set(kPsiAsymptotic[k]));
    const V tail = L::add(L::mul(L::set(0.5), inv), L::mul(s, z));
    // From 1 to 2 the scalar form adds no sum.
    const V belowSix =
        L::pick(below1, L::sub(nearRoot, sum), L::pick(down, L::add(nearRoot, sum), nearRoot));
    L::store(rest, L::pick(up, L::sub(L::neg(tail), sum), belowSix));
    L::store(logArg, L::pick(up, x, one));
}
} // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Arguments the lanes do not take (below 0.5, NaN) go to the scalar form.
bool lanesTakeAll(const double* x)
{
    for (int i = 0; i < 8; ++i)
        if (!(x[i] >= 0.5))
            return false;
    return true;
}

void digammaLanesScalar(DigammaLanes& l)
{
    for (int i = 0; i < l.count; ++i)
        l.rest[i] = digammaSplit(l.x[i], l.logArg[i]);
}

__attribute__((target("avx512f"))) void digammaLanesAVX512(DigammaLanes& l)
{
    if (!lanesTakeAll(l.x))
        return digammaLanesScalar(l);
    avx512::digammaSplitLanes(l.x, l.rest, l.logArg);
}

} // namespace

DigammaLanesFn digammaLanesKernel()
{
    return cpuHasAVX512() ? digammaLanesAVX512 : digammaLanesScalar;
}

double erfcinv(double x)
{
    if (x == 1)
        return 0;
    const double a = std::fabs(1 - x);
    double r;
    if (a <= 0.8) {
        r = a * erfinvSeries(0, 3.125 * a * a - 1);
    } else {
        const double c = std::min(x, 2 - x);
        const double w = std::sqrt(-std::log(x * (2 - x)));
        if (c < 5e-16)
            r = w * erfinvSeries(3, -9.199992358830151 / std::sqrt(w) + 2.7949908201245997);
        else if (c >= 0.0025)
            r = w * erfinvSeries(1, -1.5488130423732616 * w + 2.565490123147816);
        else
            r = w * erfinvSeries(2, -0.5594576313298323 * w + 2.2879157162633574);
    }
    return x > 1 ? -r : r;
}

double logGamma(double x)
{
    int sign;
    return lgamma_r(x, &sign);
}
