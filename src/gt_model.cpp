#include "gt_model.h"

#include <cmath>

namespace {

// Quantities derived from the four log-scale fibril parameters. The regime
// kernels below take them precomputed so that a vector is evaluated with one
// set of exponentials and logarithms instead of one per element; the values
// are the same either way.
struct GtShape {
  double E, a, g1, g2, m, b, D1, D2, D3, ln_a, ln_m, ln_b;
  double T23;  // T2 + T3 of regime 2, which do not depend on the stretch
};

// From the model-scale values (the exponentials of the log parameters).
GtShape gt_shape_from(double fib_modulus, double lower_excess, double mode_gap,
                      double upper_gap) {
  GtShape s;
  s.E = fib_modulus;
  s.a = lower_excess + 1.0;
  s.g1 = mode_gap;
  s.g2 = upper_gap;
  s.m = s.a + s.g1;
  s.b = s.m + s.g2;
  s.D1 = (s.g1 + s.g2) * s.g1;
  s.D2 = s.g1 * s.g2;
  s.D3 = (s.g1 + s.g2) * s.g2;
  s.ln_a = std::log(s.a);
  s.ln_m = std::log(s.m);
  s.ln_b = std::log(s.b);
  s.T23 = (s.m * s.m) / s.D2 + (-(s.a * s.a) / s.D1);
  return s;
}

GtShape gt_shape(double log_fib_modulus, double log_lower_excess, double log_mode_gap,
                 double log_upper_gap) {
  return gt_shape_from(std::exp(log_fib_modulus), std::exp(log_lower_excess),
                       std::exp(log_mode_gap), std::exp(log_upper_gap));
}

inline double gt_regime1(const GtShape& s, double x) {
  const double a = s.a;
  return (((((-2.0 * a) * x) * std::log(x / a) + x * x) - a * a) / s.D1) * s.E;
}

// ln_x is log(x), passed in so that the sampler can form it once per run.
inline double gt_regime2(const GtShape& s, double x, double ln_x) {
  const double T1 = ((2.0 * s.a * x) * s.ln_a) / s.D1;
  const double T4 = -((2.0 * s.m * x) * s.ln_m) / s.D2;
  const double T5 = -(x * x) / s.D3;
  const double T6 = ((2.0 * s.b * x) * ln_x) / s.D3;
  return ((((T1 + s.T23) + T4) + T5) + T6) * s.E;
}

inline double gt_regime2(const GtShape& s, double x) { return gt_regime2(s, x, std::log(x)); }

inline double gt_regime3(const GtShape& s, double x) {
  const double U1 = ((2.0 * s.a * x) * s.ln_a) / s.D1;
  const double U2 = ((2.0 * s.b * x) * s.ln_b) / s.D3;
  const double U3 = -((2.0 * s.m * x) * s.ln_m) / s.D2;
  return s.E * (U3 + (U2 + (U1 - 1.0)));
}

// Regime selection; NaN stretches and stretches below the lower limit stay 0.
inline double gt_fib_element(const GtShape& s, double x) {
  if (s.a <= x && x <= s.m) return gt_regime1(s, x);
  if (s.m < x && x <= s.b) return gt_regime2(s, x);
  if (s.b < x) return gt_regime3(s, x);
  return 0.0;
}

}  // namespace

arma::vec rcpp_calc_ncm_cstress(double log_ncm_modulus, arma::vec stretch) {
  const double mu = std::exp(log_ncm_modulus);
  arma::vec out(stretch.n_elem);
  for (arma::uword i = 0; i < stretch.n_elem; ++i) out[i] = ncm_cstress_element(mu, stretch[i]);
  return out;
}

double rcpp_calc_gt_fib_cstress1(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch) {
  return gt_regime1(gt_shape(log_fib_modulus, log_lower_excess, log_mode_gap, log_upper_gap),
                    stretch);
}

double rcpp_calc_gt_fib_cstress2(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch) {
  return gt_regime2(gt_shape(log_fib_modulus, log_lower_excess, log_mode_gap, log_upper_gap),
                    stretch);
}

double rcpp_calc_gt_fib_cstress3(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch) {
  return gt_regime3(gt_shape(log_fib_modulus, log_lower_excess, log_mode_gap, log_upper_gap),
                    stretch);
}

arma::vec rcpp_calc_gt_fib_cstress(double log_fib_modulus, double log_lower_excess,
                                   double log_mode_gap, double log_upper_gap, arma::vec stretch) {
  const GtShape s = gt_shape(log_fib_modulus, log_lower_excess, log_mode_gap, log_upper_gap);
  arma::vec out(stretch.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < stretch.n_elem; ++i) out[i] = gt_fib_element(s, stretch[i]);
  return out;
}

arma::vec rcpp_calc_gt_tot_cstress(double log_ncm_modulus, double log_fib_modulus,
                                   double log_lower_excess, double log_mode_gap,
                                   double log_upper_gap, arma::vec stretch) {
  return rcpp_calc_gt_fib_cstress(log_fib_modulus, log_lower_excess, log_mode_gap,
                                  log_upper_gap, stretch) +
         rcpp_calc_ncm_cstress(log_ncm_modulus, stretch);
}

arma::vec rcpp_calc_gt_tot_1pkstress(double log_ncm_modulus, double log_fib_modulus,
                                     double log_lower_excess, double log_mode_gap,
                                     double log_upper_gap, arma::vec stretch) {
  return rcpp_calc_gt_tot_cstress(log_ncm_modulus, log_fib_modulus, log_lower_excess,
                                  log_mode_gap, log_upper_gap, stretch) /
         stretch;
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

namespace {

// Total first Piola-Kirchhoff stress over elements lo .. hi - 1 that all lie
// in one fibril regime: branch-free loops the compiler can vectorise.
// Regime 1 divides first, takes the logarithms, then finishes in place.
QUILLMERE_VECTOR_CLONES
void gt_range_below(const double* x, const double* sq, const double* inv, double mu,
                    arma::uword lo, arma::uword hi, double* out) {
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) out[i] = (0.0 + (sq[i] - inv[i]) * mu) / x[i];
}

QUILLMERE_VECTOR_CLONES
void gt_range1(const GtShape& s, const double* x, const double* sq, const double* inv,
               double mu, arma::uword lo, arma::uword hi, double* out) {
  const double minus_2a = -2.0 * s.a, a_sq = s.a * s.a;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) out[i] = x[i] / s.a;
  for (arma::uword i = lo; i < hi; ++i) out[i] = std::log(out[i]);
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) {
    const double fib = ((((minus_2a * x[i]) * out[i] + sq[i]) - a_sq) / s.D1) * s.E;
    out[i] = (fib + (sq[i] - inv[i]) * mu) / x[i];
  }
}

QUILLMERE_VECTOR_CLONES
void gt_range2(const GtShape& s, const double* x, const double* ln_x, const double* sq,
               const double* inv, double mu, arma::uword lo, arma::uword hi, double* out) {
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    out[i] = (gt_regime2(s, x[i], ln_x[i]) + (sq[i] - inv[i]) * mu) / x[i];
}

QUILLMERE_VECTOR_CLONES
void gt_range3(const GtShape& s, const double* x, const double* sq, const double* inv,
               double mu, arma::uword lo, arma::uword hi, double* out) {
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    out[i] = (gt_regime3(s, x[i]) + (sq[i] - inv[i]) * mu) / x[i];
}

}  // namespace

void gt_tot_1pkstress_into(const arma::vec& /* params */, const arma::vec& natural,
                           const arma::vec& stretch, const StretchTerms& terms, arma::vec& out) {
  const GtShape s = gt_shape_from(natural[1], natural[2], natural[3], natural[4]);
  const double mu = natural[0];
  const arma::uword n = stretch.n_elem;
  out.set_size(n);
  const double* x = stretch.memptr();
  const double* ln_x = terms.log_x.memptr();
  const double* sq = terms.sq_x.memptr();
  const double* inv = terms.inv_x.memptr();
  double* o = out.memptr();
  arma::uword cut[3];
  if (split_regimes(terms, stretch, s.a, s.m, s.b, cut)) {
    gt_range_below(x, sq, inv, mu, 0, cut[0], o);
    gt_range1(s, x, sq, inv, mu, cut[0], cut[1], o);
    gt_range2(s, x, ln_x, sq, inv, mu, cut[1], cut[2], o);
    gt_range3(s, x, sq, inv, mu, cut[2], n, o);
    return;
  }
  for (arma::uword i = 0; i < n; ++i) {
    const double fib = (s.a <= x[i] && x[i] <= s.m) ? gt_regime1(s, x[i])
                       : (s.m < x[i] && x[i] <= s.b) ? gt_regime2(s, x[i], ln_x[i])
                       : (s.b < x[i])                ? gt_regime3(s, x[i])
                                                     : 0.0;
    o[i] = (fib + (sq[i] - inv[i]) * mu) / x[i];
  }
}
