// The factors of the Metropolis acceptance probability: prior ratio,
// multivariate t log density, likelihood ratio and transition probability.
#ifndef QUILLMERE_UPDATE_TERMS_H
#define QUILLMERE_UPDATE_TERMS_H

#include <RcppArmadillo.h>

double rcpp_compute_prior_ratio(arma::vec prop_params, arma::vec curr_params,
                                arma::vec prior_means, arma::vec prior_sds);

double rcpp_compute_dmvt(arma::rowvec x, arma::rowvec location, arma::mat scale_matrix,
                         double dof);

arma::vec rcpp_calc_post_pred_rat(arma::rowvec data_stress, arma::rowvec prop_fit,
                                  arma::rowvec curr_fit, double ig_shape, double ig_scale,
                                  arma::rowvec prop_aux, arma::rowvec curr_aux);

arma::vec rcpp_compute_trans_prob(arma::vec prop_params, arma::vec curr_params,
                                  arma::vec prior_means, arma::vec prior_sds,
                                  arma::rowvec data_stress, arma::rowvec prop_fit,
                                  arma::rowvec curr_fit, double ig_shape, double ig_scale,
                                  arma::rowvec prop_aux, arma::rowvec curr_aux);

// Reference-taking form of the prior ratio used inside the samplers.
double prior_ratio(const arma::vec& prop_params, const arma::vec& curr_params,
                   const arma::vec& prior_means, const arma::vec& prior_sds);

// The integrated-noise likelihood of n data points: an n-variate t density
// with 2 * ig_shape degrees of freedom and scale (ig_scale / ig_shape) * I.
// Everything that does not depend on the fit is computed once here; the
// log density of a fit then costs O(n) and equals, bit for bit, the dense
// evaluation with the n x n scale matrix.
struct IidTLik {
  arma::uword n;
  double scale;      // c = ig_scale / ig_shape
  double inv_scale;  // 1 / c, the diagonal of the inverse scale matrix
  double dof;        // nu
  double half_sum;   // h = (n + nu) / 2
  double constant;   // ((((T1 - T2) - T3) - T4) - T5) of the log density
  bool dense;        // tiny or non-finite scale: evaluate with the dense matrix
};

IidTLik iid_t_lik(arma::uword n, double ig_shape, double ig_scale);

// Log likelihood of `fit` for `data`. Raises the dense evaluation's errors:
// too many data points, mismatched lengths, a singular scale matrix.
double iid_t_log_lik(const IidTLik& lik, const arma::vec& data, const arma::vec& fit);

#endif
