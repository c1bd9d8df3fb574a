// The adaptive random-walk Metropolis driver shared by the GT and ST
// samplers. A model is described by the few functions in which the two
// samplers differ.
#ifndef QUILLMERE_SAMPLER_H
#define QUILLMERE_SAMPLER_H

#include <RcppArmadillo.h>

#include "gt_model.h"  // StretchTerms

struct SamplerModel {
  arma::uword n_params;   // length of the state
  arma::uword n_derived;  // critical stretches appended by the backward transform
  arma::vec (*to_log)(arma::vec);    // model scale -> log scale
  arma::vec (*to_model)(arma::vec);  // log scale -> model scale plus critical stretches
  // First Piola-Kirchhoff stress of the log-scale state at the data stretches,
  // given also its model-scale values (`to_model` of it); `terms` are the
  // run's stretch_terms(stretch).
  void (*stress)(const arma::vec& params, const arma::vec& natural, const arma::vec& stretch,
                 const StretchTerms& terms, arma::vec& out);
  // Critical stretches of the starting row, formed from the model-scale values.
  void (*start_stretches)(const arma::vec& init_params, arma::mat& param_chain);
};

Rcpp::List run_adaptive_mcmc(const SamplerModel& model, const arma::vec& stretch,
                             const arma::vec& data_stress, const arma::vec& init_params,
                             const arma::vec& prior_means, const arma::vec& prior_sds,
                             unsigned int n_params, unsigned int batch_len,
                             unsigned long adapt_end, unsigned long chain_len, double scale_step,
                             const arma::vec& target_rates, double ig_shape, double ig_scale,
                             unsigned long window_len, bool use_window, bool adapt,
                             unsigned long print_every, unsigned int n_fits);

// The routine signature both samplers share; the GT sampler takes
// n_params = 5, the ST sampler n_params = 4.
typedef Rcpp::List McmcRoutine(arma::vec stretch, arma::vec data_stress, arma::vec init_params,
                               arma::vec prior_means, arma::vec prior_sds,
                               unsigned int n_params, unsigned int batch_len,
                               unsigned long adapt_end, unsigned long chain_len,
                               double scale_step, arma::vec target_rates, double ig_shape,
                               double ig_scale, unsigned long window_len, bool use_window,
                               bool adapt, unsigned long print_every, unsigned int n_fits);

McmcRoutine rcpp_gt_run_mcmc;  // gt_sampler.cpp
McmcRoutine rcpp_st_run_mcmc;  // st_sampler.cpp

// n standard normal deviates from R's uniform generator by the polar method:
// pairs from R::runif(0, 32767) scaled by 1/32767, then a last odd entry from
// R::runif(0, 1). The proposal is mean + D z with D the lower Cholesky factor
// of its covariance (or the eigen-decomposition square root when that fails).
arma::vec standard_normal_deviates(arma::uword n);

#endif
