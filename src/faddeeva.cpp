// The Faddeeva package's interface (inst/include/Faddeeva.hh), exported from
// the shared library beside the routines (not registered for .Call), computed
// here from the published mathematics:
//
// - w(z) for |z| < 7, Im z >= 0: Weideman's rational expansion in
//   Z = (L + iz)/(L - iz) with N = 40 terms (J. A. C. Weideman, Computation of
//   the complex error function, SIAM J. Numer. Anal. 31 (1994) 1497-1518);
//   its coefficients come from data-raw/faddeeva-weideman.py.
// - w(z) for |z| >= 7, Im z >= 0: the Laplace continued fraction
//   w(z) = (i/sqrt(pi)) / (z - (1/2)/(z - 1/(z - (3/2)/(z - ...)))), cut at a
//   depth that falls with |z| (Abramowitz and Stegun, ch. 7; W. Gautschi,
//   SIAM J. Numer. Anal. 7 (1970) 187-198).
// - Im z < 0 by w(z) = 2 exp(-z^2) - w(-z); exp(-z^2) with -z^2 formed
//   exactly in double-double (Dekker's product) and its phase reduced by a
//   three-part pi/2, so that |z| up to 1e6 keeps full relative accuracy.
// - erf, Dawson and their relatives near 0 by their Taylor series, elsewhere
//   through w; the real functions by the same expansions in real arithmetic.
//
// The accuracy targets and tests follow M. R. Zaghloul and A. N. Ali,
// Algorithm 916, ACM Trans. Math. Softw. 38 (2011) 15: relative error in
// |f| against high-precision values over the plane (tests/testthat/
// test-faddeeva.R, bench/faddeeva.R). The relerr arguments are accepted for
// compatibility; every function works to near machine precision.
#include "fp_exact.h"  // first: the double-double steps need unfused arithmetic
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's vectoriser turns the complex products below into fused
// multiply-add-subtract instructions even with contraction off.
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

#include "../inst/include/Faddeeva.hh"

#include <cmath>
#include <limits>

namespace {

// --- constants --------------------------------------------------------------

constexpr double kInvSqrtPi = 0.56418958354775628695;   // 1/sqrt(pi)
constexpr double kTwoInvSqrtPi = 1.1283791670955125739; // 2/sqrt(pi)
constexpr double kSqrtPiHalf = 0.88622692545275801365;  // sqrt(pi)/2
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Weideman's expansion with N = 40 terms (data-raw/faddeeva-weideman.py).
constexpr int kWeidemanN = 40;
constexpr double kWeidemanL = 5.3182958969449886163;
// a_1, ..., a_N
constexpr double kWeidemanA[kWeidemanN] = {
    2.8996245093897052475,
    2.6160541527618603689,
    2.2015137948783119299,
    1.725383084817977807,
    1.2563815675765132352,
    8.4721745765938182153e-1,
    5.266528988277086387e-1,
    2.998943799615006298e-1,
    1.5504263802479494272e-1,
    7.1823617790743368281e-2,
    2.920291647124186709e-2,
    1.0048186242783424125e-2,
    2.7054056330737913119e-3,
    4.3980701598696678275e-4,
    -3.9393631454895687296e-5,
    -5.5913092642483182232e-5,
    -1.8007447144750957155e-5,
    -1.0660138984947143888e-6,
    1.4835661132200779868e-6,
    5.9121369518994938457e-7,
    1.4198642399935674566e-8,
    -6.3517734850442910835e-8,
    -1.8315616783040463185e-8,
    3.2497465180436973908e-9,
    3.0177805400090708496e-9,
    2.1086006347066517903e-10,
    -3.5632339865976532683e-10,
    -9.0551244509282926874e-11,
    3.4727267093045500073e-11,
    1.7714495214011191861e-11,
    -2.727602315820045184e-12,
    -2.9076883421828669205e-12,
    1.2031458219387987553e-13,
    4.5329666782606727739e-13,
    1.3725620586715500429e-14,
    -7.0740862602868555223e-14,
    -5.4093102828821422337e-15,
    1.135768719899924165e-14,
    1.1280735623644020605e-15,
    -1.8996949473949269957e-15,
};
// erf(z) = 2/sqrt(pi) z sum c_n z^(2n), c_n = (-1)^n / (n! (2n + 1))
constexpr double kErfTaylor[14] = {
    1.0,
    -0.33333333333333333333,
    0.1,
    -0.023809523809523809524,
    0.0046296296296296296296,
    -0.00075757575757575757576,
    0.00010683760683760683761,
    -0.000013227513227513227513,
    1.4589169000933706816e-6,
    -1.4503852223150468765e-7,
    1.3122532963802805073e-8,
    -1.089222103714857338e-9,
    8.3507027951472395917e-11,
    -5.9477940136376350368e-12,
};
// Dawson(z) = z sum d_n z^(2n), d_n = (-2)^n / (2n + 1)!!
constexpr double kDawsonTaylor[14] = {
    1.0,
    -0.66666666666666666667,
    0.26666666666666666667,
    -0.076190476190476190476,
    0.016931216931216931217,
    -0.0030784030784030784031,
    0.00047360047360047360047,
    -0.000063146729813396480063,
    7.4290270368701741251e-6,
    -7.8200284598633411843e-7,
    7.4476461522508011279e-8,
    -6.4762140454354792416e-9,
    5.1809712363483833933e-10,
    -3.8377564713691728839e-11,
};
constexpr double kPio2[3] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110};

// --- complex arithmetic on plain pairs ----------------------------------------
// std::complex's multiply goes through a NaN-recovering library call; these
// inline forms are enough where no operand is infinite.

struct cx {
  double re, im;
};

inline cx mul(cx a, cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline cx scale(double s, cx a) { return {s * a.re, s * a.im}; }

// 1/b for |b| well inside the range (no scaling).
inline cx recip(cx b) {
  const double d = b.re * b.re + b.im * b.im;
  return {b.re / d, -b.im / d};
}

// a/b by Smith's algorithm, safe for any finite nonzero b.
inline cx divide(cx a, cx b) {
  if (std::fabs(b.re) >= std::fabs(b.im)) {
    const double r = b.im / b.re, d = b.re + b.im * r;
    return {(a.re + a.im * r) / d, (a.im - a.re * r) / d};
  }
  const double r = b.re / b.im, d = b.re * r + b.im;
  return {(a.re * r + a.im) / d, (a.im * r - a.re) / d};
}

// --- double-double steps (Dekker 1971) ----------------------------------------

// s + e = a + b exactly.
inline void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// p + e = a * b exactly, for |a|, |b| < 1e150 (Veltkamp's split).
inline void two_prod(double a, double b, double& p, double& e) {
  const double ca = 134217729.0 * a, cb = 134217729.0 * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  p = a * b;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// exp(h + l) for |l| <= ulp(h).
inline double exp_dd(double h, double l) {
  const double e = std::exp(h);
  return std::isinf(e) ? e : e + e * l;
}

// exp(h + l) * m for m > 0, with log m folded into the exponent exactly so
// that neither factor leaves the range before the product does.
inline double exp_dd_times(double h, double l, double m) {
  if (h > -700 && h < 700) return exp_dd(h, l) * m;
  double s, t;
  two_sum(h, std::log(m), s, t);
  return exp_dd(s, t + l);
}

// exp(-x^2), exp(x^2) with x^2 exact.
inline double exp_neg_sq(double x) {
  if (std::fabs(x) > 1e150) return 0;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd(-p, -e);
}
inline double exp_sq(double x) {
  if (std::fabs(x) > 1e150) return kInf;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd(p, e);
}

// exp(x^2) * m and exp(-x^2) * m for m > 0.
inline double exp_sq_times(double x, double m) {
  if (std::fabs(x) > 1e150) return kInf;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd_times(p, e, m);
}
inline double exp_neg_sq_times(double x, double m) {
  if (std::fabs(x) > 1e150) return 0;
  double p, e;
  two_prod(x, x, p, e);
  return exp_dd_times(-p, -e, m);
}

// cos and sin of h + l (|l| <= ulp(h)), reduced by pi/2 in three parts
// (Cody and Waite) so that phases up to ~1e15 (|z| up to ~2e7 near the
// diagonals) keep an absolute error near 1e-16 whatever the C library's own
// reduction does. Beyond, l is dropped: the phase is then only as exact as h.
void cis_dd(double h, double l, double& c, double& s) {
  if (std::fabs(h) <= 0.785398163397448) {
    const double ch = std::cos(h), sh = std::sin(h);
    c = ch - sh * l;
    s = sh + ch * l;
    return;
  }
  if (!(std::fabs(h) < 1e15)) {  // huge or not a number: no reduction helps
    c = std::cos(h);
    s = std::sin(h);
    return;
  }
  const double k = std::nearbyint(h * 0.63661977236758134308);
  double p, e;
  two_prod(k, kPio2[0], p, e);
  const double r = h - p;  // exact: h and p agree to within a factor 2
  const double t = ((l - e) - k * kPio2[1]) - k * kPio2[2];
  const double rh = r + t, rl = (r - rh) + t;
  const double ch = std::cos(rh), sh = std::sin(rh);
  const double cr = ch - sh * rl, sr = sh + ch * rl;
  switch (static_cast<long long>(std::fmod(k, 4.0)) & 3) {
    case 0: c = cr; s = sr; break;
    case 1: c = -sr; s = cr; break;
    case 2: c = -cr; s = -sr; break;
    default: c = sr; s = -cr; break;
  }
}

// exp(-z^2) * m for finite z = x + iy. -z^2 = (y^2 - x^2) - 2ixy is formed
// exactly in double-double. Each component of the result is exp(y^2 - x^2)
// times that of cis(-2xy) m, with the logarithm of the latter folded into the
// exponent where the former alone would leave the double range; components
// that are exactly zero stay zero (never Inf * 0).
cx exp_neg_sq_times(double x, double y, cx m) {
  double ah, al, ph, pl;
  if (std::fabs(x) > 1e150 || std::fabs(y) > 1e150) {
    ah = (y - x) * (y + x);
    al = 0;
    ph = -2 * x * y;
    pl = 0;
  } else {
    double px, ex, py, ey, s, t;
    two_prod(x, x, px, ex);
    two_prod(y, y, py, ey);
    two_sum(py, -px, s, t);
    t += ey - ex;
    ah = s + t;
    al = (s - ah) + t;
    two_prod(x, y, ph, pl);
    ph *= -2;
    pl *= -2;
  }
  // Below exp(-746) the product with |m| <= 2 rounds to zero.
  if (ah < -746 && std::fabs(m.re) <= 2 && std::fabs(m.im) <= 2) return {0, 0};
  cx v = m;
  if (ph != 0) {  // otherwise x or y is zero and the factor is real
    double c, s;
    cis_dd(ph, pl, c, s);
    v = mul({c, s}, m);
  }
  if (ah > -700 && ah < 700) {
    const double e = exp_dd(ah, al);
    return {e * v.re, e * v.im};
  }
  // Above exp(1500) even the smallest subnormal component overflows.
  const bool huge = ah > 1500;
  const auto part = [ah, al, huge](double c) {
    if (huge && c != 0 && !std::isnan(c)) return std::copysign(kInf, c);
    return c == 0 || std::isnan(c) ? c : std::copysign(exp_dd_times(ah, al, std::fabs(c)), c);
  };
  return {part(v.re), part(v.im)};
}

// --- the Faddeeva function in the closed upper half-plane ---------------------

// Weideman's expansion, |z| < 7, y >= 0. p(Z) is summed as
// p_even(Z^2) + Z p_odd(Z^2): two independent Horner chains of half the length.
cx w_weideman(double x, double y) {
  static_assert(kWeidemanN % 2 == 0, "even and odd halves of equal length");
  const cx rd = recip({kWeidemanL + y, -x});           // 1/(L - iz)
  const cx Z = mul({kWeidemanL - y, x}, rd);           // (L + iz)/(L - iz)
  const cx Z2 = mul(Z, Z);
  cx pe = {kWeidemanA[kWeidemanN - 2], 0}, po = {kWeidemanA[kWeidemanN - 1], 0};
  for (int n = kWeidemanN - 4; n >= 0; n -= 2) {
    pe = mul(pe, Z2);
    po = mul(po, Z2);
    pe.re += kWeidemanA[n];
    po.re += kWeidemanA[n + 1];
  }
  const cx zo = mul(po, Z);
  const cx p = {pe.re + zo.re, pe.im + zo.im};
  cx v = scale(2, mul(p, rd));
  v.re += kInvSqrtPi;
  return mul(v, rd);
}

// Depth of the continued fraction for |z|^2 = r2 >= 49 (relative error below
// 1e-16 over the quadrant, found by comparison with high precision).
inline int cf_depth(double r2) {
  if (r2 < 64) return 15;
  if (r2 < 100) return 12;
  if (r2 < 225) return 10;
  if (r2 < 900) return 8;
  if (r2 < 1e4) return 6;
  if (r2 < 1e6) return 4;
  if (r2 < 1e16) return 2;
  return 0;
}

// Laplace's continued fraction, |z| >= 7, y >= 0, evaluated from the tail.
cx w_cf(double x, double y, double r2) {
  const int n = cf_depth(r2);
  if (n == 0) return divide({0, kInvSqrtPi}, {x, y});  // i/(sqrt(pi) z)
  cx t = {x, y};
  for (int k = n; k >= 1; --k) {
    const cx q = scale(0.5 * k, recip(t));
    t = {x - q.re, y - q.im};
  }
  return scale(kInvSqrtPi, mul({0, 1}, recip(t)));
}

// w(z) for finite z with y >= 0.
cx w_upper(double x, double y) {
  const double r2 = x * x + y * y;
  if (r2 < 49) return w_weideman(x, y);
  return w_cf(x, y, r2);
}

// --- real functions -------------------------------------------------------------

// erfcx(x) for x >= 0: Weideman's expansion on the imaginary axis, where
// Z = (L - x)/(L + x) is real; the continued fraction from x = 7.
double erfcx_nonneg(double x) {
  if (x < 7) {
    const double r = 1 / (kWeidemanL + x);
    const double Z = (kWeidemanL - x) * r, Z2 = Z * Z;
    double pe = kWeidemanA[kWeidemanN - 2], po = kWeidemanA[kWeidemanN - 1];
    for (int n = kWeidemanN - 4; n >= 0; n -= 2) {
      pe = pe * Z2 + kWeidemanA[n];
      po = po * Z2 + kWeidemanA[n + 1];
    }
    return (2 * (pe + Z * po) * r + kInvSqrtPi) * r;
  }
  if (x > 1e8) return kInvSqrtPi / x;  // erfcx(x) = 1/(sqrt(pi) x) (1 - 1/(2x^2) ...)
  const int n = cf_depth(x * x);
  double t = x;
  for (int k = n; k >= 1; --k) t = x + 0.5 * k / t;
  return kInvSqrtPi / t;
}

double erfcx_real(double x) {
  if (std::isnan(x)) return x;
  if (x >= 0) return erfcx_nonneg(x);
  if (x < -26.7) return kInf;
  return 2 * exp_sq(x) - erfcx_nonneg(-x);  // erfcx(-x) = 2 exp(x^2) - erfcx(x)
}

// Dawson's integral for real x.
double dawson_real(double x) {
  const double ax = std::fabs(x);
  if (std::isnan(x)) return x;
  if (ax < 0.5) {
    const double u = x * x;
    double p = kDawsonTaylor[13];
    for (int n = 12; n >= 0; --n) p = p * u + kDawsonTaylor[n];
    return x * p;
  }
  double im;
  if (ax < 7) {
    im = w_weideman(ax, 0).im;
  } else if (ax > 1e8) {
    im = kInvSqrtPi / ax;
  } else {
    // The continued fraction on the real line: all its convergents' poles lie
    // below |x| = 6 at this depth.
    const int n = cf_depth(ax * ax);
    double t = ax;
    for (int k = n; k >= 1; --k) t = ax - 0.5 * k / t;
    im = kInvSqrtPi / t;
  }
  return std::copysign(kSqrtPiHalf * im, x);
}

double erf_taylor(double x) {
  const double u = x * x;
  double p = kErfTaylor[13];
  for (int n = 12; n >= 0; --n) p = p * u + kErfTaylor[n];
  return kTwoInvSqrtPi * x * p;
}

double erfc_real(double x) {
  if (std::isnan(x)) return x;
  if (x < 0) {
    if (x < -6) return 2;
    return 2 - exp_neg_sq_times(x, erfcx_nonneg(-x));
  }
  if (x > 27.3) return 0;  // below the smallest subnormal
  return exp_neg_sq_times(x, erfcx_nonneg(x));
}

double erf_real(double x) {
  const double ax = std::fabs(x);
  if (std::isnan(x)) return x;
  if (ax < 0.5) return erf_taylor(x);
  if (ax > 6) return std::copysign(1.0, x);
  return std::copysign(1 - exp_neg_sq_times(ax, erfcx_nonneg(ax)), x);
}

double erfi_real(double x) {
  if (std::isnan(x)) return x;
  const double ax = std::fabs(x);
  if (ax < 0.5) return kTwoInvSqrtPi * dawson_real(x) * exp_sq(x);
  if (ax >= 27) return std::copysign(kInf, x);  // exp(729) / (sqrt(pi) 27) overflows
  return std::copysign(exp_sq_times(ax, kTwoInvSqrtPi * dawson_real(ax)), x);
}

// --- complex functions ------------------------------------------------------------

inline bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }
const cx kNaNs = {kNaN, kNaN};

cx w_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (y == kInf) return {0, 0};                             // w -> i/(sqrt(pi) z) -> 0
    if (std::isinf(x) && y > -kInf) return {0, std::copysign(0.0, x)};
    return x == 0 ? cx{kInf, x} : kNaNs;                      // y = -Inf: 2 exp(-z^2)
  }
  if (y == 0) return {exp_neg_sq(x), Faddeeva::w_im(x)};
  if (x == 0) return {erfcx_real(y), x};
  if (y > 0) return w_upper(x, y);
  const cx e = exp_neg_sq_times(x, y, {2, 0});
  const cx v = w_upper(-x, -y);
  return {e.re - v.re, e.im - v.im};
}

// erfc(z) = exp(-z^2) w(iz) for x > 0; erfc(z) = 2 - erfc(-z) for x < 0.
cx erfc_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (std::isinf(y)) return x == 0 ? cx{1, -y} : kNaNs;
    return x > 0 ? cx{0, -y * 0} : cx{2, -y * 0};
  }
  if (y == 0) return {erfc_real(x), -y};
  if (x == 0) return {1, -erfi_real(y)};
  if (x > 0) return exp_neg_sq_times(x, y, w_upper(-y, x));
  const cx v = exp_neg_sq_times(x, y, w_upper(y, -x));
  return {2 - v.re, -v.im};
}

cx erf_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (std::isinf(y)) return x == 0 ? cx{x, y} : kNaNs;
    return {std::copysign(1.0, x), y * 0};
  }
  if (y == 0) return {erf_real(x), y};
  if (x == 0) return {x, erfi_real(y)};
  if (x * x + y * y < 0.25) {
    const cx u = mul({x, y}, {x, y});
    cx p = {kErfTaylor[13], 0};
    for (int n = 12; n >= 0; --n) {
      p = mul(p, u);
      p.re += kErfTaylor[n];
    }
    return scale(kTwoInvSqrtPi, mul(p, {x, y}));
  }
  if (x > 0) {
    const cx v = exp_neg_sq_times(x, y, w_upper(-y, x));
    return {1 - v.re, -v.im};
  }
  const cx v = exp_neg_sq_times(x, y, w_upper(y, -x));  // erf(z) = -erf(-z)
  return {v.re - 1, v.im};
}

cx dawson_complex(double x, double y) {
  if (!finite(x, y)) {
    if (std::isnan(x) || std::isnan(y)) return kNaNs;
    if (std::isinf(y)) return x == 0 ? cx{x, y} : kNaNs;
    return {std::copysign(0.0, x), y * 0 * std::copysign(1.0, x)};  // D -> 1/(2z)
  }
  if (y == 0) {
    const double d = dawson_real(x);
    return {d, std::copysign(0.0, y * (1 - 2 * x * d))};  // Im ~ y D'(x)
  }
  if (x == 0) {
    // D(iy) = i sqrt(pi)/2 exp(y^2) erf(y)
    const double e = erf_real(y);
    return {x, std::copysign(exp_sq_times(y, kSqrtPiHalf * std::fabs(e)), e)};
  }
  if (x * x + y * y < 0.25) {
    const cx u = mul({x, y}, {x, y});
    cx p = {kDawsonTaylor[13], 0};
    for (int n = 12; n >= 0; --n) {
      p = mul(p, u);
      p.re += kDawsonTaylor[n];
    }
    return mul(p, {x, y});
  }
  // D is odd and D(conj z) = conj D(z): work in the first quadrant, where
  // D(z) = i sqrt(pi)/2 (exp(-z^2) - w(z)).
  const double ax = std::fabs(x), ay = std::fabs(y);
  const cx e = exp_neg_sq_times(ax, ay, {1, 0});
  const cx v = w_upper(ax, ay);
  const double re = kSqrtPiHalf * (v.im - e.im), im = kSqrtPiHalf * (e.re - v.re);
  return {x < 0 ? -re : re, y < 0 ? -im : im};
}

inline std::complex<double> to_std(cx v) { return {v.re, v.im}; }

}  // namespace

namespace Faddeeva {

std::complex<double> w(std::complex<double> z, double) {
  return to_std(w_complex(z.real(), z.imag()));
}

double w_im(double x) {
  if (std::isinf(x)) return std::copysign(0.0, x);
  return kTwoInvSqrtPi * dawson_real(x);
}

// erfcx(z) = w(iz)
std::complex<double> erfcx(std::complex<double> z, double) {
  const double x = z.real(), y = z.imag();
  if (y == 0 && std::isfinite(x)) return {erfcx_real(x), -y};
  return to_std(w_complex(-y, x));
}
double erfcx(double x) { return erfcx_real(x); }

std::complex<double> erf(std::complex<double> z, double) {
  return to_std(erf_complex(z.real(), z.imag()));
}
double erf(double x) { return erf_real(x); }

// erfi(z) = -i erf(iz)
std::complex<double> erfi(std::complex<double> z, double) {
  const cx v = erf_complex(-z.imag(), z.real());
  return {v.im, -v.re};
}
double erfi(double x) { return erfi_real(x); }

std::complex<double> erfc(std::complex<double> z, double) {
  return to_std(erfc_complex(z.real(), z.imag()));
}
double erfc(double x) { return erfc_real(x); }

std::complex<double> Dawson(std::complex<double> z, double) {
  return to_std(dawson_complex(z.real(), z.imag()));
}
double Dawson(double x) {
  if (std::isinf(x)) return std::copysign(0.0, x);
  return dawson_real(x);
}

}  // namespace Faddeeva
