#include "fp_exact.h"  // first: no contraction in anything below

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

// The regimes are selected by the limits a, m and b.
RegimeLimits gt_limits(const GtShape& s) { return RegimeLimits{s.a, s.m, s.b}; }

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

// The same stress by the integral where the closed forms lose their
// accuracy: the slopes of the density are 2 / D1 and 2 / D3.
Recruitment gt_recruitment(const GtShape& s) {
  return recruitment(s.E, s.a, s.g1, s.g2, s.m, 2.0 / s.D1, 2.0 / s.D3);
}

// Fibril stress of one element by the regime tests; ln_x() gives log(x),
// which only regime 2 needs.
template <class Ln>
inline double gt_fib_element(const GtShape& s, double x, Ln ln_x) {
  return select_regime(
      gt_limits(s), x, [&] { return gt_regime1(s, x); },
      [&] { return gt_regime2(s, x, ln_x()); }, [&] { return gt_regime3(s, x); });
}

}  // namespace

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
  if (closed_forms_accurate(s.g1, s.g2, s.b, s.ln_b)) {
    return fib_cstress_vector(stretch, [&](double x) {
      return gt_fib_element(s, x, [x] { return std::log(x); });
    });
  }
  const Recruitment r = gt_recruitment(s);
  const RegimeLimits l = gt_limits(s);
  return fib_cstress_vector(stretch, [&](double x) { return recruitment_fib(r, l, x); });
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

namespace {

// Total first Piola-Kirchhoff stress over a range of elements that all lie
// in one fibril regime: branch-free loops the compiler can vectorise.
// Regime 1 divides first, takes the logarithms, then finishes in place.
QUILLMERE_VECTOR_CLONES
void gt_range1(const GtShape& s, const StressRange& r, arma::uword lo, arma::uword hi) {
  const double minus_2a = -2.0 * s.a, a_sq = s.a * s.a;
  const double *x = r.x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
  log_ratio_range(x, s.a, lo, hi, out);
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) {
    const double fib = ((((minus_2a * x[i]) * out[i] + sq[i]) - a_sq) / s.D1) * s.E;
    out[i] = (fib + (sq[i] - inv[i]) * mu) / x[i];
  }
}

QUILLMERE_VECTOR_CLONES
void gt_range2(const GtShape& s, const StressRange& r, arma::uword lo, arma::uword hi) {
  const double *x = r.x, *ln_x = r.ln_x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    out[i] = (gt_regime2(s, x[i], ln_x[i]) + (sq[i] - inv[i]) * mu) / x[i];
}

QUILLMERE_VECTOR_CLONES
void gt_range3(const GtShape& s, const StressRange& r, arma::uword lo, arma::uword hi) {
  const double *x = r.x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    out[i] = (gt_regime3(s, x[i]) + (sq[i] - inv[i]) * mu) / x[i];
}

// The GT model as tot_1pkstress_by_regime evaluates it.
struct GtSampled {
  const GtShape& s;
  double below() const { return 0.0; }
  void range1(const StressRange& r, arma::uword lo, arma::uword hi) const {
    gt_range1(s, r, lo, hi);
  }
  void range2(const StressRange& r, arma::uword lo, arma::uword hi) const {
    gt_range2(s, r, lo, hi);
  }
  void range3(const StressRange& r, arma::uword lo, arma::uword hi) const {
    gt_range3(s, r, lo, hi);
  }
  double fib(double x, double ln_x) const {
    return gt_fib_element(s, x, [ln_x] { return ln_x; });
  }
};

}  // namespace

void gt_tot_1pkstress_into(const arma::vec& /* params */, const arma::vec& natural,
                           const arma::vec& stretch, const StretchTerms& terms, arma::vec& out) {
  const GtShape s = gt_shape_from(natural[1], natural[2], natural[3], natural[4]);
  const RegimeLimits l = gt_limits(s);
  if (closed_forms_accurate(s.g1, s.g2, s.b, s.ln_b)) {
    tot_1pkstress_by_regime(GtSampled{s}, l, natural[0], stretch, terms, out);
    return;
  }
  const Recruitment r = gt_recruitment(s);
  tot_1pkstress_by_regime(RecruitmentSampled{r, l, 1.0, 1.0}, l, natural[0], stretch, terms, out);
}
