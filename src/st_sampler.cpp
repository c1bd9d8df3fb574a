#include "sampler.h"
#include "st_model.h"
#include "transforms.h"

namespace {

// crit_lower and crit_upper of the starting row from the model-scale values.
void st_start_stretches(const arma::vec& init, arma::mat& param_chain) {
  const arma::uword a = 4;
  param_chain(0, a) = init(a - 2) + 1.0;
  param_chain(0, a + 1) = (init(a - 2) + init(a - 1)) + 1.0;
}

const SamplerModel kStModel = {4, 2, rcpp_transf_true_params, rcpp_transf_log_params,
                               st_tot_1pkstress_into, st_start_stretches};

}  // namespace

Rcpp::List rcpp_st_run_mcmc(arma::vec stretch, arma::vec data_stress, arma::vec init_params,
                            arma::vec prior_means, arma::vec prior_sds, unsigned int n_params,
                            unsigned int batch_len, unsigned long adapt_end,
                            unsigned long chain_len, double scale_step, arma::vec target_rates,
                            double ig_shape, double ig_scale, unsigned long window_len,
                            bool use_window, bool adapt, unsigned long print_every,
                            unsigned int n_fits) {
  return run_adaptive_mcmc(kStModel, stretch, data_stress, init_params, prior_means, prior_sds,
                           n_params, batch_len, adapt_end, chain_len, scale_step, target_rates,
                           ig_shape, ig_scale, window_len, use_window, adapt, print_every,
                           n_fits);
}
