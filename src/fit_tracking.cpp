#include "fp_exact.h"  // first: no contraction in anything below

#include "fit_tracking.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

double ave_rel_err(const arma::vec& data_stress, const arma::vec& model_stress) {
  const arma::uword n = data_stress.n_elem;
  // subvec raises Armadillo's bounds error for n < 2 or a short model_stress.
  const arma::subview_col<double> d = data_stress.subvec(1, n - 1);
  const arma::subview_col<double> m = model_stress.subvec(1, n - 1);
  // Two running sums over even and odd terms, as Armadillo's accu forms them.
  double sum_even = 0.0, sum_odd = 0.0;
  arma::uword j = 0;
  for (; j + 1 < d.n_elem; j += 2) {
    sum_even += std::abs(d[j] - m[j]) / std::abs(d[j]);
    sum_odd += std::abs(d[j + 1] - m[j + 1]) / std::abs(d[j + 1]);
  }
  if (j < d.n_elem) sum_even += std::abs(d[j] - m[j]) / std::abs(d[j]);
  return (sum_even + sum_odd) / static_cast<double>(n - 1);
}

double rcpp_calc_ave_rel_err(arma::vec data_stress, arma::vec model_stress) {
  return ave_rel_err(data_stress, model_stress);
}

void alter_closest_fits(arma::mat& closest_fits, unsigned int n_fits, double fit_err,
                        double fit_iter, const arma::vec& fit_params) {
  const arma::uword n_cols = closest_fits.n_cols;
  // Armadillo's own errors, raised before a column view of an empty table
  // is formed (that would bind a reference through a null pointer).
  if (n_cols < 2) throw std::out_of_range("Mat::col(): index out of bounds");
  // The size a replacement would need is checked up front, without allocating it.
  if (static_cast<std::uint64_t>(n_fits) * n_cols > 0xFFFFFFFFull)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  if (closest_fits.n_rows == 0) throw std::logic_error("max(): object has no elements");
  const double worst = arma::max(closest_fits.col(1));  // NaN entries are skipped
  if (!(fit_err < worst)) return;

  arma::rowvec row(n_cols);
  row(0) = fit_iter;
  row(1) = fit_err;
  row.subvec(2, n_cols - 1) = fit_params.t();
  closest_fits.row(n_fits - 1) = row;

  const arma::uvec order = arma::sort_index(closest_fits.col(1), "ascend");
  arma::mat sorted(n_fits, n_cols);
  for (arma::uword i = 0; i < closest_fits.n_rows; ++i)
    sorted.row(i) = closest_fits.row(order(i));
  closest_fits = std::move(sorted);
}

arma::mat rcpp_alter_closest_fits_mat(arma::mat closest_fits, unsigned int n_fits, double fit_err,
                                      double fit_iter, arma::vec fit_params) {
  alter_closest_fits(closest_fits, n_fits, fit_err, fit_iter, fit_params);
  return closest_fits;
}
