// The sum of squared residuals of a log-scale state to the data, for the
// start search, which evaluates it thousands of times: the stretch terms
// are formed once (search_terms()) and the vectors are read in place.
#ifndef QUILLMERE_SEARCH_OBJECTIVE_H
#define QUILLMERE_SEARCH_OBJECTIVE_H

#include <RcppArmadillo.h>

#include "sampler.h"  // SamplerModel

// The stretches with the samplers' stretch terms, as a list for R to hold.
Rcpp::List rcpp_search_terms(arma::vec stretch);

// sum((data_stress - (stress + offset))^2) as R computes it: each residual
// squared in double, summed in long double in order, with R's overflow to
// Inf; the stresses are the samplers' own (the model's first Piola-Kirchhoff
// stress of the log-scale parameters `lp`) at the stretches of `terms`.
double sum_sq_residuals_of(const SamplerModel& model, const Rcpp::List& terms,
                           const Rcpp::NumericVector& data_stress,
                           const Rcpp::NumericVector& lp, double offset);

template <const SamplerModel& model>
double model_sum_sq_residuals(Rcpp::List terms, Rcpp::NumericVector data_stress,
                              Rcpp::NumericVector lp, double offset) {
  return sum_sq_residuals_of(model, terms, data_stress, lp, offset);
}

inline constexpr auto& rcpp_gt_sum_sq_residuals = model_sum_sq_residuals<gt_sampler_model>;
inline constexpr auto& rcpp_st_sum_sq_residuals = model_sum_sq_residuals<st_sampler_model>;

#endif
