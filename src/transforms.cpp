#include "fp_exact.h"  // first: no contraction in anything below

#include "transforms.h"

#include <cmath>

arma::vec rcpp_transf_true_params_gt(arma::vec true_params) { return arma::log(true_params); }

arma::vec rcpp_transf_true_params(arma::vec true_params) { return arma::log(true_params); }

// Exponentials of all entries, then crit_lower, crit_mode and crit_upper
// from the last three. Checked indexing: fewer than three entries is an
// out-of-range error, not a read outside the vector.
arma::vec rcpp_transf_log_params_gt(arma::vec log_params) {
  const arma::uword n = log_params.n_elem;
  arma::vec r(n + 3, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) r(i) = std::exp(log_params(i));
  r(n) = r(n - 3) + 1.0;
  r(n + 1) = (r(n - 3) + r(n - 2)) + 1.0;
  r(n + 2) = ((r(n - 3) + r(n - 2)) + r(n - 1)) + 1.0;
  return r;
}

// Exponentials of all entries, then crit_lower and crit_upper from the last
// two.
arma::vec rcpp_transf_log_params(arma::vec log_params) {
  const arma::uword n = log_params.n_elem;
  arma::vec r(n + 2, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) r(i) = std::exp(log_params(i));
  r(n) = r(n - 2) + 1.0;
  r(n + 1) = r(n) + r(n - 1);
  return r;
}
