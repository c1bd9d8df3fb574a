// The ST model as the sampler sees it: four parameters, two critical
// stretches.
#include "fp_exact.h"  // first: no contraction in anything below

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

}  // namespace

extern const SamplerModel st_sampler_model = {4, 2, rcpp_transf_true_params,
                                              rcpp_transf_log_params, st_tot_1pkstress_into,
                                              st_start_stretches};
