// The log posterior of a log-scale state, for the start search, which
// evaluates it thousands of times: the stretch terms are formed once
// (search_terms()) and the vectors are read in place.
#ifndef QUILLMERE_SEARCH_OBJECTIVE_H
#define QUILLMERE_SEARCH_OBJECTIVE_H

#include <RcppArmadillo.h>

#include "sampler.h"  // SamplerModel

// The stretches with the samplers' stretch terms, as a list for R to hold.
Rcpp::List rcpp_search_terms(arma::vec stretch);

// The search's log posterior at `lp` (log-scale parameters, then the offset
// when `objective$offset` holds its prior's mean and sd), as the R
// expression (const - h * log1p(sse / nu_c)) + prior forms it, with
// prior = sum(dnorm(lp[1:a], prior_mean, prior_sd, log = TRUE)) (plus the
// offset's dnorm) and sse = sum((stress - (f + offset))^2): each residual
// squared in double and summed in long double in order, with R's overflow
// to Inf, f the samplers' own stresses at the stretches of the terms; -Inf
// where the value is not finite. `objective` holds the terms, the stresses,
// the prior and const, h and nu_c of the likelihood.
double log_posterior_of(const SamplerModel& model, const Rcpp::List& objective,
                        const Rcpp::NumericVector& lp);

template <const SamplerModel& model>
double model_log_posterior(Rcpp::List objective, Rcpp::NumericVector lp) {
  return log_posterior_of(model, objective, lp);
}

inline constexpr auto& rcpp_gt_log_posterior = model_log_posterior<gt_sampler_model>;
inline constexpr auto& rcpp_st_log_posterior = model_log_posterior<st_sampler_model>;

// Nelder-Mead on minus that log posterior from `start`, as
// stats::optim(start, function(lp) -log_posterior(lp), method = "Nelder-Mead",
// control = list(maxit = maxit, reltol = reltol)) runs it: R's own nmmin with
// optim()'s settings, so the same steps and values, without an R call per
// evaluation. Returns par, value, counts (of evaluations) and convergence as
// optim() does (counts without the gradient's NA, par without names).
Rcpp::List nelder_mead_of(const SamplerModel& model, const Rcpp::List& objective,
                          const Rcpp::NumericVector& start, int maxit, double reltol);

template <const SamplerModel& model>
Rcpp::List model_nelder_mead(Rcpp::List objective, Rcpp::NumericVector start, int maxit,
                             double reltol) {
  return nelder_mead_of(model, objective, start, maxit, reltol);
}

inline constexpr auto& rcpp_gt_nelder_mead = model_nelder_mead<gt_sampler_model>;
inline constexpr auto& rcpp_st_nelder_mead = model_nelder_mead<st_sampler_model>;

#endif
