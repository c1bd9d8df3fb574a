#include "fp_exact.h"  // first: no contraction in anything below

#include "tendon_common.h"

#include <cmath>

arma::vec rcpp_calc_ncm_cstress(double log_ncm_modulus, arma::vec stretch) {
  const double mu = std::exp(log_ncm_modulus);
  arma::vec out(stretch.n_elem);
  for (arma::uword i = 0; i < stretch.n_elem; ++i) out[i] = ncm_cstress_element(mu, stretch[i]);
  return out;
}

StretchTerms stretch_terms(const arma::vec& stretch) {
  const arma::uword n = stretch.n_elem;
  StretchTerms t;
  t.log_x.set_size(n);
  t.sq_x.set_size(n);
  t.inv_x.set_size(n);
  t.ascending = true;
  for (arma::uword i = 0; i < n; ++i) {
    const double x = stretch[i];
    t.log_x[i] = std::log(x);
    t.sq_x[i] = x * x;
    t.inv_x[i] = 1.0 / x;
    if (std::isnan(x) || (i > 0 && x < stretch[i - 1])) t.ascending = false;
  }
  return t;
}

namespace {

// For x[0 .. n) ordered so that before(x[i]) holds on a leading run only,
// the length of that run. A binary search whose steps select rather than
// branch: the proposals' limits fall anywhere, so its branches would be
// mispredicted half the time.
template <class Before>
arma::uword leading_run(const double* x, arma::uword n, Before before) {
  if (n == 0) return 0;
  const double* base = x;
  while (n > 1) {
    const arma::uword half = n / 2;
    base = before(base[half]) ? base + half : base;
    n -= half;
  }
  return static_cast<arma::uword>(base - x) + (before(*base) ? 1 : 0);
}

}  // namespace

bool split_regimes(const StretchTerms& terms, const arma::vec& stretch, double lower,
                   double mode, double upper, arma::uword (&cut)[3]) {
  if (!terms.ascending || std::isnan(lower) || std::isnan(mode) || std::isnan(upper))
    return false;
  const double* x = stretch.memptr();
  const arma::uword n = stretch.n_elem;
  cut[0] = leading_run(x, n, [lower](double v) { return v < lower; });   // first x >= lower
  cut[1] = leading_run(x, n, [mode](double v) { return v <= mode; });    // first x > mode
  cut[2] = leading_run(x, n, [upper](double v) { return v <= upper; });  // first x > upper
  return true;
}

QUILLMERE_VECTOR_CLONES
void tot_1pkstress_range_below(const StressRange& r, double fib, arma::uword lo, arma::uword hi) {
  const double *x = r.x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) out[i] = (fib + (sq[i] - inv[i]) * mu) / x[i];
}

QUILLMERE_VECTOR_CLONES
void log_ratio_range(const double* x, double a, arma::uword lo, arma::uword hi, double* out) {
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) out[i] = x[i] / a;
  for (arma::uword i = lo; i < hi; ++i) out[i] = std::log(out[i]);
}

namespace {

// Eight-point Gauss-Legendre rule on [0, 1]: nodes (1 -+ x_k) / 2 and
// weights w_k / 2 of the rule on [-1, 1].
constexpr double kLegendreX[4] = {0.18343464249564980494, 0.52553240991632898582,
                                  0.79666647741362673959, 0.96028985649753623168};
constexpr double kLegendreW[4] = {0.36268378337836198297, 0.31370664587788728734,
                                  0.22238103445337447054, 0.10122853629037625915};
constexpr double kNode[8] = {
    0.5 - 0.5 * kLegendreX[3], 0.5 - 0.5 * kLegendreX[2], 0.5 - 0.5 * kLegendreX[1],
    0.5 - 0.5 * kLegendreX[0], 0.5 + 0.5 * kLegendreX[0], 0.5 + 0.5 * kLegendreX[1],
    0.5 + 0.5 * kLegendreX[2], 0.5 + 0.5 * kLegendreX[3]};
constexpr double kWeight[8] = {0.5 * kLegendreW[3], 0.5 * kLegendreW[2], 0.5 * kLegendreW[1],
                               0.5 * kLegendreW[0], 0.5 * kLegendreW[0], 0.5 * kLegendreW[1],
                               0.5 * kLegendreW[2], 0.5 * kLegendreW[3]};

// M_k = integral over t in [0, h] of t^k / (c + t), for k = 0, 1, 2 and c > 0.
struct Moments {
  double m0, m1, m2;
};

// For h <= c / 4 the closed forms of M1 and M2 would cancel to (h / c)^2 of
// their terms. The integrands' only singularity, the pole at t = -c, then
// lies at least 4h before the interval, so the eight-point Gauss-Legendre
// rule (exact for polynomials of degree 15) leaves a relative error near
// rho^-16 ~ 1e-20, rho = 9 + sqrt(80) being the Bernstein ellipse through the
// pole. Its terms are all positive. Wider intervals take the closed forms,
// which there lose at most a factor 60 to cancellation.
Moments moments(double c, double h) {
  Moments mo;
  if (h <= 0.25 * c) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (int k = 0; k < 8; ++k) {
      const double q = kWeight[k] / (c + h * kNode[k]);
      s0 += q;
      s1 += q * kNode[k];
      s2 += (q * kNode[k]) * kNode[k];
    }
    mo.m0 = h * s0;
    mo.m1 = (h * h) * s1;
    mo.m2 = ((h * h) * h) * s2;
  } else {
    const double ln = std::log1p(h / c);
    mo.m0 = ln;
    mo.m1 = h - c * ln;
    mo.m2 = h * (0.5 * h - c) + (c * c) * ln;
  }
  return mo;
}

// L over [0, h] at the offset s (h <= s), and U over [0, h] at the offset s2.
inline double lower_half(const Moments& mo, double s) { return s * mo.m1 - mo.m2; }
inline double upper_half(const Moments& mo, double g2, double s2) {
  return ((g2 * s2) * mo.m0 - (g2 + s2) * mo.m1) + mo.m2;
}

}  // namespace

Recruitment recruitment(double E, double a, double g1, double g2, double m, double w_lower,
                        double w_upper) {
  Recruitment r = {E, a, g1, g2, m, w_lower, w_upper, 0.0, 0.0, 0.0, 0.0};
  const Moments lo = moments(a, g1);
  r.A1 = lo.m1;
  r.B1 = lo.m2;
  const Moments up = moments(m, g2);
  r.A2 = g2 * up.m0 - up.m1;
  r.B2 = g2 * up.m1 - up.m2;
  return r;
}

double recruitment_stress(const Recruitment& r, double x) {
  const double s = x - r.a;
  if (s <= r.g1) return r.E * (r.w_lower * lower_half(moments(r.a, s), s));
  if (recruitment_beyond(r, x)) return recruitment_stress_beyond(r, x);
  const double s2 = s - r.g1;
  return r.E * (r.w_lower * (s * r.A1 - r.B1) +
                r.w_upper * upper_half(moments(r.m, s2), r.g2, s2));
}

void RecruitmentSampled::range1(const StressRange& out, arma::uword lo, arma::uword hi) const {
  tot_1pkstress_loop(out, lo, hi, [&](arma::uword i) {
    return (factor * recruitment_stress(r, out.x[i])) * scale;
  });
}

namespace {

QUILLMERE_VECTOR_CLONES
void recruitment_range_beyond(const Recruitment& r, double factor, double scale,
                              const StressRange& out, arma::uword lo, arma::uword hi) {
  const double *x = out.x, *sq = out.sq, *inv = out.inv;
  const double mu = out.mu;
  double* o = out.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    o[i] = ((factor * recruitment_stress_beyond(r, x[i])) * scale + (sq[i] - inv[i]) * mu) / x[i];
}

}  // namespace

// Ascending stretches above the rounded upper limit: those still within the
// exact one, if any, come first.
void RecruitmentSampled::range3(const StressRange& out, arma::uword lo, arma::uword hi) const {
  arma::uword first = lo;
  while (first < hi && !recruitment_beyond(r, out.x[first])) ++first;
  range1(out, lo, first);
  recruitment_range_beyond(r, factor, scale, out, first, hi);
}
