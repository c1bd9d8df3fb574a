// The posterior predictive check's heavy part: the fitted curves of many
// posterior draws at every data point, and the lag-1 serial correlation of
// each draw's residuals, computed as the R expressions they replace do.
#ifndef QUILLMERE_RESIDUAL_CHECK_H
#define QUILLMERE_RESIDUAL_CHECK_H

#include <RcppArmadillo.h>

#include "sampler.h"  // SamplerModel

// The model's first Piola-Kirchhoff stress at `stretch` of each row of
// `log_draws` (log-scale parameters), plus that draw's entry of `offsets`:
// a points x draws matrix, equal to the stresses of the model's stress
// routine plus the offsets.
arma::mat fitted_curves_of(const SamplerModel& model, const arma::vec& stretch,
                           const arma::mat& log_draws, const arma::vec& offsets);

template <const SamplerModel& model>
arma::mat model_fitted_curves(arma::vec stretch, arma::mat log_draws, arma::vec offsets) {
  return fitted_curves_of(model, stretch, log_draws, offsets);
}

inline constexpr auto& rcpp_gt_fitted_curves = model_fitted_curves<gt_sampler_model>;
inline constexpr auto& rcpp_st_fitted_curves = model_fitted_curves<st_sampler_model>;

// Of the residuals r = stress - curves (a column per draw): `noisy`, the
// points where some draw's residual is not zero (NA where one is NaN), as
// rowSums(r != 0) > 0; `finite`, whether every residual at the noisy points
// is finite; and, when it is, `serial`, each column's
// sum(r[-1] * r[-m]) / sum(r^2) over the noisy points (m of them), both sums
// in long double in order as colSums() adds.
Rcpp::List rcpp_serial_residuals(Rcpp::NumericVector stress, Rcpp::NumericMatrix curves);

#endif
