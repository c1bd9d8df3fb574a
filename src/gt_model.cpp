#include "gt_model.h"

#include <cmath>

namespace {

// Quantities derived from the four log-scale fibril parameters. The regime
// kernels below take them precomputed so that a vector is evaluated with one
// set of exponentials and logarithms instead of one per element; the values
// are the same either way.
struct GtShape {
  double E, a, g1, g2, m, b, D1, D2, D3, ln_a, ln_m, ln_b;
};

GtShape gt_shape(double log_fib_modulus, double log_lower_excess, double log_mode_gap,
                 double log_upper_gap) {
  GtShape s;
  s.E = std::exp(log_fib_modulus);
  s.a = std::exp(log_lower_excess) + 1.0;
  s.g1 = std::exp(log_mode_gap);
  s.g2 = std::exp(log_upper_gap);
  s.m = s.a + s.g1;
  s.b = s.m + s.g2;
  s.D1 = (s.g1 + s.g2) * s.g1;
  s.D2 = s.g1 * s.g2;
  s.D3 = (s.g1 + s.g2) * s.g2;
  s.ln_a = std::log(s.a);
  s.ln_m = std::log(s.m);
  s.ln_b = std::log(s.b);
  return s;
}

inline double gt_regime1(const GtShape& s, double x) {
  const double a = s.a;
  return (((((-2.0 * a) * x) * std::log(x / a) + x * x) - a * a) / s.D1) * s.E;
}

inline double gt_regime2(const GtShape& s, double x) {
  const double a = s.a, m = s.m, b = s.b;
  const double T1 = ((2.0 * a * x) * s.ln_a) / s.D1;
  const double T2 = (m * m) / s.D2;
  const double T3 = -(a * a) / s.D1;
  const double T4 = -((2.0 * m * x) * s.ln_m) / s.D2;
  const double T5 = -(x * x) / s.D3;
  const double T6 = ((2.0 * b * x) * std::log(x)) / s.D3;
  return ((((T1 + (T2 + T3)) + T4) + T5) + T6) * s.E;
}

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

void gt_tot_1pkstress_into(const arma::vec& params, const arma::vec& stretch, arma::vec& out) {
  const GtShape s = gt_shape(params[1], params[2], params[3], params[4]);
  const double mu = std::exp(params[0]);
  out.set_size(stretch.n_elem);
  for (arma::uword i = 0; i < stretch.n_elem; ++i) {
    const double x = stretch[i];
    out[i] = (gt_fib_element(s, x) + ncm_cstress_element(mu, x)) / x;
  }
}
