// The GT model as the sampler sees it: five parameters, three critical
// stretches.
#include "fp_exact.h"  // first: no contraction in anything below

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

}  // namespace

extern const SamplerModel gt_sampler_model = {5, 3, rcpp_transf_true_params_gt,
                                              rcpp_transf_log_params_gt, gt_tot_1pkstress_into,
                                              gt_start_stretches};
