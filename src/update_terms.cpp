#include "fp_exact.h"  // first: no contraction in anything below

#include "update_terms.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kLogPi = 1.1447298858494002;
constexpr arma::uword kMaxDenseSide = 65535;  // n * n must stay below 2^32

const char* const kTooLarge =
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD";

// Sum of the element-wise products with two accumulators (even and odd
// indices), the order Armadillo's accu uses for a plain vector. Written out
// because accu(a % b) is turned into a BLAS dot product with another order.
double two_acc_dot(const double* a, const double* b, arma::uword n) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    even += a[i] * b[i];
    odd += a[i + 1] * b[i + 1];
  }
  if (i < n) even += a[i] * b[i];
  return even + odd;
}

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// ln det(S) when det(S) has under- or overflowed: from the diagonal when S is
// diagonal, otherwise from Armadillo's log-determinant. A negative
// determinant gives NaN, as the logarithm of the determinant itself would.
double log_det_without_overflow(const arma::mat& S, double det) {
  if (S.is_diagmat()) {
    double sum = 0.0;
    bool negative = false;
    for (arma::uword i = 0; i < S.n_rows; ++i) {
      const double d = S(i, i);
      sum += std::log(std::abs(d));
      if (d < 0.0) negative = !negative;
    }
    return negative ? nan() : sum;
  }
  double val = 0.0, sign = 0.0;
  if (!arma::log_det(val, sign, S)) return std::log(det);
  return sign < 0.0 ? nan() : val;
}

// The same for S = c * I of size n, without forming S.
double log_det_scaled_identity(double c, arma::uword n) {
  const double log_abs = std::log(std::abs(c));
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) sum += log_abs;
  return (c < 0.0 && n % 2 == 1) ? nan() : sum;
}

double log_det_term(double det, double log_det_fallback) {
  const double log_det = (det == 0.0 || std::isinf(det)) ? log_det_fallback : std::log(det);
  return 0.5 * log_det;
}

arma::mat scaled_identity(arma::uword n, double c) {
  if (n > kMaxDenseSide) throw std::logic_error(kTooLarge);
  return arma::eye(n, n) * c;
}

}  // namespace

double prior_ratio(const arma::vec& prop_params, const arma::vec& curr_params,
                   const arma::vec& prior_means, const arma::vec& prior_sds) {
  const int n = static_cast<int>(prop_params.n_elem);
  double product = 1.0;
  for (int i = 0; i < n; ++i) {
    const double num = R::dnorm(prop_params(i), prior_means(i), prior_sds(i), false);
    const double den = R::dnorm(curr_params(i), prior_means(i), prior_sds(i), false);
    product *= num / den;
  }
  return product;
}

double rcpp_compute_prior_ratio(arma::vec prop_params, arma::vec curr_params,
                                arma::vec prior_means, arma::vec prior_sds) {
  return prior_ratio(prop_params, curr_params, prior_means, prior_sds);
}

double rcpp_compute_dmvt(arma::rowvec x, arma::rowvec location, arma::mat scale_matrix,
                         double dof) {
  const double p = static_cast<double>(static_cast<int>(x.n_elem));
  const double h = (p + dof) * 0.5;
  const double T1 = std::lgamma(h);
  const double T2 = std::lgamma(dof * 0.5);
  const double T3 = std::log(dof) * (p * 0.5);
  const double T4 = (p * 0.5) * kLogPi;
  const double det = arma::det(scale_matrix);
  const bool det_out_of_range = (det == 0.0 || std::isinf(det));
  const double T5 = log_det_term(
      det, det_out_of_range ? log_det_without_overflow(scale_matrix, det) : 0.0);
  const arma::rowvec d = x - location;
  const arma::mat inv_scale = arma::inv(scale_matrix);
  const arma::rowvec t = d * inv_scale;
  const double q = two_acc_dot(d.memptr(), t.memptr(), d.n_elem);
  const double T6 = h * std::log(q / dof + 1.0);
  return ((((T1 - T2) - T3) - T4) - T5) - T6;
}

IidTLik iid_t_lik(arma::uword n, double ig_shape, double ig_scale) {
  IidTLik lik;
  lik.n = n;
  lik.scale = ig_scale / ig_shape;
  lik.inv_scale = 1.0 / lik.scale;
  lik.dof = ig_shape + ig_shape;
  // Armadillo treats matrices of side 4 or less with closed formulas, and a
  // non-finite c fills the off-diagonal with NaN (0 * Inf): both go dense.
  lik.dense = n <= 4 || !std::isfinite(lik.scale);
  const double p = static_cast<double>(static_cast<int>(n));
  lik.half_sum = (p + lik.dof) * 0.5;
  const double T1 = std::lgamma(lik.half_sum);
  const double T2 = std::lgamma(lik.dof * 0.5);
  const double T3 = std::log(lik.dof) * (p * 0.5);
  const double T4 = (p * 0.5) * kLogPi;
  // det of a diagonal matrix: the running product of its diagonal from 1.
  double det = 1.0;
  for (arma::uword i = 0; i < n; ++i) det *= lik.scale;
  const bool det_out_of_range = (det == 0.0 || std::isinf(det));
  const double T5 =
      log_det_term(det, det_out_of_range ? log_det_scaled_identity(lik.scale, n) : 0.0);
  lik.constant = (((T1 - T2) - T3) - T4) - T5;
  return lik;
}

double iid_t_log_lik(const IidTLik& lik, const arma::vec& data, const arma::vec& fit) {
  if (lik.n > kMaxDenseSide) throw std::logic_error(kTooLarge);
  if (lik.dense)
    return rcpp_compute_dmvt(data.t(), fit.t(), scaled_identity(lik.n, lik.scale), lik.dof);

  // Armadillo's size check and message for the difference.
  if (data.n_elem != fit.n_elem) (void)arma::rowvec(data.t() - fit.t());
  if (lik.scale == 0.0) throw std::runtime_error("inv(): matrix is singular");
  // t = d * inv(c I) with d = data - fit. Element j is d_j / c plus d_i * 0
  // for every other i, so a single non-finite d_i turns every element, and
  // so q, into NaN (Inf * 0).
  const double r = lik.inv_scale;
  const double* y = data.memptr();
  const double* f = fit.memptr();
  const arma::uword n = data.n_elem;
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    const double d0 = y[i] - f[i], d1 = y[i + 1] - f[i + 1];
    even += d0 * (d0 * r);
    odd += d1 * (d1 * r);
  }
  if (i < n) {
    const double d0 = y[i] - f[i];
    even += d0 * (d0 * r);
  }
  // A non-finite d_i makes its term, and with it the sum, non-finite; only
  // then can there be one to find.
  if (!std::isfinite(even + odd)) {
    for (arma::uword k = 0; k < n; ++k) {
      if (!std::isfinite(y[k] - f[k])) {
        even = nan();
        break;
      }
    }
  }
  const double q = even + odd;
  const double T6 = lik.half_sum * std::log(q / lik.dof + 1.0);
  return lik.constant - T6;
}

arma::vec rcpp_calc_post_pred_rat(arma::rowvec data_stress, arma::rowvec prop_fit,
                                  arma::rowvec curr_fit, double ig_shape, double ig_scale,
                                  arma::rowvec prop_aux, arma::rowvec curr_aux) {
  const IidTLik lik = iid_t_lik(data_stress.n_elem, ig_shape, ig_scale);
  const arma::vec data = data_stress.t();
  const double log_lik_prop = iid_t_log_lik(lik, data, prop_fit.t());
  const double log_lik_curr = iid_t_log_lik(lik, data, curr_fit.t());
  const arma::rowvec aux_check = prop_aux - curr_aux;  // lengths must agree
  return arma::vec{std::exp(log_lik_prop - log_lik_curr), log_lik_prop, log_lik_curr};
}

arma::vec rcpp_compute_trans_prob(arma::vec prop_params, arma::vec curr_params,
                                  arma::vec prior_means, arma::vec prior_sds,
                                  arma::rowvec data_stress, arma::rowvec prop_fit,
                                  arma::rowvec curr_fit, double ig_shape, double ig_scale,
                                  arma::rowvec prop_aux, arma::rowvec curr_aux) {
  const double prior = prior_ratio(prop_params, curr_params, prior_means, prior_sds);
  if (prior == 0.0) return arma::vec(5, arma::fill::zeros);
  const arma::vec lik = rcpp_calc_post_pred_rat(data_stress, prop_fit, curr_fit, ig_shape,
                                                ig_scale, prop_aux, curr_aux);
  const double r = prior * lik(0);
  const double accept_prob = arma::min(arma::vec{1.0, r});
  return arma::vec{accept_prob, prior, lik(0), lik(1), lik(2)};
}
