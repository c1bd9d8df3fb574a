// The adaptive random-walk Metropolis driver shared by the GT and ST
// samplers. A model is described by the few values and functions in which
// the two samplers differ (gt_sampler.cpp, st_sampler.cpp); the routines
// R calls are the one routine below, specialised for each description.
#ifndef QUILLMERE_SAMPLER_H
#define QUILLMERE_SAMPLER_H

#include <RcppArmadillo.h>

#include <cstdint>
#include <utility>

#include "tendon_common.h"  // StretchTerms, QUILLMERE_VECTOR_CLONES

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

extern const SamplerModel gt_sampler_model;  // gt_sampler.cpp
extern const SamplerModel st_sampler_model;  // st_sampler.cpp

// The arguments of a run, in the routines' order; every count is used as an
// unsigned 32-bit value.
struct McmcArgs {
  arma::vec stretch, data_stress, init_params, prior_means, prior_sds;
  std::uint32_t n_params, batch_len, adapt_end, chain_len;
  double scale_step;
  arma::vec target_rates;
  double ig_shape, ig_scale;
  std::uint32_t window_len;
  bool use_window, adapt;
  std::uint32_t print_every;
  unsigned int n_fits;
};

Rcpp::List run_adaptive_mcmc(const SamplerModel& model, const McmcArgs& args);

// The sampler routine of one model, as R calls it.
template <const SamplerModel& model>
Rcpp::List run_model_mcmc(arma::vec stretch, arma::vec data_stress, arma::vec init_params,
                          arma::vec prior_means, arma::vec prior_sds, unsigned int n_params,
                          unsigned int batch_len, unsigned long adapt_end,
                          unsigned long chain_len, double scale_step, arma::vec target_rates,
                          double ig_shape, double ig_scale, unsigned long window_len,
                          bool use_window, bool adapt, unsigned long print_every,
                          unsigned int n_fits) {
  typedef std::uint32_t u32;
  return run_adaptive_mcmc(
      model, McmcArgs{std::move(stretch), std::move(data_stress), std::move(init_params),
                      std::move(prior_means), std::move(prior_sds), n_params, batch_len,
                      static_cast<u32>(adapt_end), static_cast<u32>(chain_len), scale_step,
                      std::move(target_rates), ig_shape, ig_scale, static_cast<u32>(window_len),
                      use_window, adapt, static_cast<u32>(print_every), n_fits});
}

// The GT sampler takes n_params = 5, the ST sampler n_params = 4.
inline constexpr auto& rcpp_gt_run_mcmc = run_model_mcmc<gt_sampler_model>;
inline constexpr auto& rcpp_st_run_mcmc = run_model_mcmc<st_sampler_model>;

// n standard normal deviates from R's uniform generator by the polar method:
// pairs from R::runif(0, 32767) scaled by 1/32767, then a last odd entry from
// R::runif(0, 1). The proposal is mean + D z with D the lower Cholesky factor
// of its covariance (or the eigen-decomposition square root when that fails).
arma::vec standard_normal_deviates(arma::uword n);
// The same deviates written to z[0 .. n - 1], without an allocation.
void fill_standard_normal(double* z, arma::uword n);

// The same deviates from any source of uniforms with R::runif()'s
// signature, `source.uniform(a, b)`.
template <class Source>
void fill_standard_normal_from(Source& source, double* z, arma::uword n) {
  const double pair_scale = 1.0 / 32767.0;
  arma::uword k = 0;
  for (; k + 1 < n; k += 2) {
    double t1, t2, w;
    do {
      const double u1 = source.uniform(0.0, 32767.0);
      const double u2 = source.uniform(0.0, 32767.0);
      t1 = (u1 + u1) * pair_scale - 1.0;
      t2 = (u2 + u2) * pair_scale - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    const double scale = std::sqrt((std::log(w) * -2.0) / w);
    z[k] = t1 * scale;
    z[k + 1] = t2 * scale;
  }
  if (k < n) {
    double t1, t2, w;
    do {
      const double u1 = source.uniform(0.0, 1.0);
      const double u2 = source.uniform(0.0, 1.0);
      t1 = (u1 + u1) - 1.0;
      t2 = (u2 + u2) - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    z[k] = t1 * std::sqrt((std::log(w) * -2.0) / w);
  }
}

// R's own generator, as such a source.
struct RUniforms {
  double uniform(double a, double b) const { return R::runif(a, b); }
};

#endif
