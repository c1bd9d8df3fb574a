#include "gt_model.h"
#include "sampler.h"
#include "transforms.h"

namespace {

// crit_lower, crit_mode, crit_upper of the starting row from the model-scale
// values; the three-term sum is in the order Armadillo's accu adds a
// sub-vector (first, third, then second).
void gt_start_stretches(const arma::vec& init, arma::mat& param_chain) {
  const arma::uword a = 5;
  param_chain(0, a) = init(a - 3) + 1.0;
  param_chain(0, a + 1) = (init(a - 3) + init(a - 2)) + 1.0;
  param_chain(0, a + 2) = ((init(a - 3) + init(a - 1)) + init(a - 2)) + 1.0;
}

const SamplerModel kGtModel = {5, 3, rcpp_transf_true_params_gt, rcpp_transf_log_params_gt,
                               gt_tot_1pkstress_into, gt_start_stretches};

}  // namespace

Rcpp::List rcpp_gt_run_mcmc(arma::vec stretch, arma::vec data_stress, arma::vec init_params,
                            arma::vec prior_means, arma::vec prior_sds, unsigned int n_params,
                            unsigned int batch_len, unsigned long adapt_end,
                            unsigned long chain_len, double scale_step, arma::vec target_rates,
                            double ig_shape, double ig_scale, unsigned long window_len,
                            bool use_window, bool adapt, unsigned long print_every,
                            unsigned int n_fits) {
  return run_adaptive_mcmc(kGtModel, stretch, data_stress, init_params, prior_means, prior_sds,
                           n_params, batch_len, adapt_end, chain_len, scale_step, target_rates,
                           ig_shape, ig_scale, window_len, use_window, adapt, print_every,
                           n_fits);
}
