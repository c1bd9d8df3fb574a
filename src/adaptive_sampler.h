// The default sampler of calibrate(): random-walk Metropolis on the log
// scale whose proposal learns the posterior's covariance during a warm-up
// (running co-moments, no stored rows) and its scale by Robbins-Monro steps,
// then stays fixed, so that the rows after the warm-up come from one
// time-homogeneous Metropolis kernel. A run can be continued from the state
// it returns, which lets calibrate() extend the chains in segments until
// they have converged. Only every `thin`-th row is stored.
#ifndef QUILLMERE_ADAPTIVE_SAMPLER_H
#define QUILLMERE_ADAPTIVE_SAMPLER_H

#include <RcppArmadillo.h>

#include "sampler.h"  // SamplerModel

// The arguments of one segment. `state` is the list a previous segment
// returned, or for a new chain a list with `params` (log-scale start),
// `prop_cov` (the starting shape of the proposal), `log_scale` (log of the
// factor applied to its Cholesky factor) and `rows_done` = 0.
Rcpp::List run_adaptive_segment(const SamplerModel& model, const arma::vec& stretch,
                                const arma::vec& data_stress, const arma::vec& prior_means,
                                const arma::vec& prior_sds, double ig_shape, double ig_scale,
                                const Rcpp::List& state, unsigned long warmup,
                                unsigned long n_rows, unsigned long thin, unsigned int batch_len,
                                double target_rate, unsigned int n_fits,
                                unsigned long print_every);

template <const SamplerModel& model>
Rcpp::List run_model_adaptive(arma::vec stretch, arma::vec data_stress, arma::vec prior_means,
                              arma::vec prior_sds, double ig_shape, double ig_scale,
                              Rcpp::List state, unsigned long warmup, unsigned long n_rows,
                              unsigned long thin, unsigned int batch_len, double target_rate,
                              unsigned int n_fits, unsigned long print_every) {
  return run_adaptive_segment(model, stretch, data_stress, prior_means, prior_sds, ig_shape,
                              ig_scale, state, warmup, n_rows, thin, batch_len, target_rate,
                              n_fits, print_every);
}

inline constexpr auto& rcpp_gt_run_adaptive = run_model_adaptive<gt_sampler_model>;
inline constexpr auto& rcpp_st_run_adaptive = run_model_adaptive<st_sampler_model>;

// One segment of every chain, each on the stream of R's L'Ecuyer-CMRG
// generator that `seeds` holds for it (a .Random.seed each), on up to
// `threads` threads. The chains draw exactly what run_adaptive_segment()
// draws with .Random.seed set to their seed, without progress lines.
// Returns list(results = the segments' results, seeds = the streams as the
// chains left them).
Rcpp::List run_adaptive_chains(const SamplerModel& model, const arma::vec& stretch,
                               const arma::vec& data_stress, const arma::vec& prior_means,
                               const arma::vec& prior_sds, double ig_shape, double ig_scale,
                               const Rcpp::List& states, const Rcpp::List& seeds,
                               unsigned long warmup, unsigned long n_rows, unsigned long thin,
                               unsigned int batch_len, double target_rate, unsigned int n_fits,
                               unsigned int threads);

template <const SamplerModel& model>
Rcpp::List run_model_adaptive_chains(arma::vec stretch, arma::vec data_stress,
                                     arma::vec prior_means, arma::vec prior_sds, double ig_shape,
                                     double ig_scale, Rcpp::List states, Rcpp::List seeds,
                                     unsigned long warmup, unsigned long n_rows,
                                     unsigned long thin, unsigned int batch_len,
                                     double target_rate, unsigned int n_fits,
                                     unsigned int threads) {
  return run_adaptive_chains(model, stretch, data_stress, prior_means, prior_sds, ig_shape,
                             ig_scale, states, seeds, warmup, n_rows, thin, batch_len,
                             target_rate, n_fits, threads);
}

inline constexpr auto& rcpp_gt_run_adaptive_chains = run_model_adaptive_chains<gt_sampler_model>;
inline constexpr auto& rcpp_st_run_adaptive_chains = run_model_adaptive_chains<st_sampler_model>;

// The least work any random-walk Metropolis iteration on these posteriors
// must do, for benchmarks: per iteration, d normal deviates and one uniform
// from R's generator, the model's stresses and the integrated likelihood,
// with the run's precomputed stretch terms. Returns the sum of the log
// likelihoods, so that nothing is optimised away.
double kernel_floor(const SamplerModel& model, const arma::vec& stretch,
                    const arma::vec& data_stress, const arma::vec& params, double ig_shape,
                    double ig_scale, unsigned long n_iter);

template <const SamplerModel& model>
double run_model_floor(arma::vec stretch, arma::vec data_stress, arma::vec params,
                       double ig_shape, double ig_scale, unsigned long n_iter) {
  return kernel_floor(model, stretch, data_stress, params, ig_shape, ig_scale, n_iter);
}

inline constexpr auto& rcpp_gt_kernel_floor = run_model_floor<gt_sampler_model>;
inline constexpr auto& rcpp_st_kernel_floor = run_model_floor<st_sampler_model>;

#endif
