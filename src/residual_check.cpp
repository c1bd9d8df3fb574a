/*
 * Turns parameter draws into fitted curves, then reduces the residuals of such curves to one lag-1
 * ratio per draw. The second step leaves out points that every draw fits exactly, and returns no
 * ratios if a kept residual is not finite. Residuals are recomputed in each pass rather than
 * stored as a matrix.
 */
#include "fp_exact.h"  // first: no contraction in anything below
#include "residual_check.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_sums.h"

arma::mat fitted_curves_of(const SamplerModel& model, const arma::vec& stretch,
                           const arma::mat& log_draws, const arma::vec& offsets) {
  if (log_draws.n_cols != model.n_params) {
    throw std::invalid_argument("log_draws must have " + std::to_string(model.n_params) +
                                " columns.");
  }
  if (offsets.n_elem != log_draws.n_rows) {
    throw std::invalid_argument("offsets must have one entry per draw.");
  }
  // These depend on the stretch alone, so one set serves all draws.
  const StretchTerms terms = stretch_terms(stretch);
  arma::mat curves(stretch.n_elem, log_draws.n_rows);
  arma::vec fit(stretch.n_elem);
  for (arma::uword k = 0; k < log_draws.n_rows; ++k) {
    const arma::vec p = log_draws.row(k).t();
    model.stress(p, model.to_model(p), stretch, terms, fit);
    double* col = curves.colptr(k);
    for (arma::uword i = 0; i < stretch.n_elem; ++i) col[i] = fit[i] + offsets[k];
  }
  return curves;
}

Rcpp::List rcpp_serial_residuals(Rcpp::NumericVector stress, Rcpp::NumericMatrix curves) {
  const R_xlen_t n = stress.size(), m = curves.ncol();
  if (curves.nrow() != n) throw std::invalid_argument("curves must have a row per stress.");
  const double* y = stress.begin();
  const double* c = curves.begin();
  Rcpp::LogicalVector noisy(n);
  bool any_na = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    bool nonzero = false, nan = false;
    for (R_xlen_t k = 0; k < m; ++k) {
      const double r = y[i] - c[i + k * n];
      if (std::isnan(r)) nan = true;
      else if (r != 0.0) nonzero = true;
    }
    noisy[i] = nan ? NA_LOGICAL : nonzero;
    any_na = any_na || nan;
  }
  // Points as res[noisy, ] selects them (an NA selects a row of NAs).
  std::vector<R_xlen_t> rows;
  for (R_xlen_t i = 0; i < n; ++i) {
    // NA_LOGICAL is a nonzero integer, so NA points are kept as well.
    if (noisy[i] != 0) rows.push_back(i);
  }
  bool finite = !any_na;
  for (R_xlen_t k = 0; finite && k < m; ++k) {
    for (R_xlen_t i : rows) {
      if (!std::isfinite(y[i] - c[i + k * n])) {
        finite = false;
        break;
      }
    }
  }
  Rcpp::NumericVector serial(finite ? m : 0);
  if (finite) {
    const std::size_t rn = rows.size();
    for (R_xlen_t k = 0; k < m; ++k) {
      const double* ck = c + k * n;
      long double lagged = 0.0L, squares = 0.0L;
      // Written as j + 1 < rn because rn is unsigned: rn - 1 would wrap when no point is noisy.
      for (std::size_t j = 0; j + 1 < rn; ++j) {
        // Rounded to double before it is added, as an element of an R vector would be; only the
        // sum is wider.
        const double product = (y[rows[j + 1]] - ck[rows[j + 1]]) * (y[rows[j]] - ck[rows[j]]);
        lagged += product;
      }
      for (std::size_t j = 0; j < rn; ++j) {
        const double r = y[rows[j]] - ck[rows[j]];
        const double square = r * r;
        squares += square;
      }
      // Residuals 1, 2, 3 give (2 + 6) / (1 + 4 + 9), about 0.571. A draw with only zero residuals
      // here gives 0 / 0, a NaN.
      serial[k] = r_sum_value(lagged) / r_sum_value(squares);
    }
  }
  return Rcpp::List::create(Rcpp::Named("noisy") = noisy, Rcpp::Named("finite") = finite,
                            Rcpp::Named("serial") = serial);
}
