// GT tendon model: fibrils with a general triangular distribution of
// critical stretches (lower limit, mode and upper limit), plus the matrix
// stress.
#ifndef QUILLMERE_GT_MODEL_H
#define QUILLMERE_GT_MODEL_H

#include <RcppArmadillo.h>

#include "tendon_common.h"

// The closed form of one fibril regime, evaluated at any stretch.
double rcpp_calc_gt_fib_cstress1(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch);
double rcpp_calc_gt_fib_cstress2(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch);
double rcpp_calc_gt_fib_cstress3(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch);

// Fibril, total Cauchy and total first Piola-Kirchhoff stresses: the closed
// forms of the regimes, or where a narrow recruitment range makes them cancel
// (closed_forms_accurate), the recruitment integral (tendon_common.h).
arma::vec rcpp_calc_gt_fib_cstress(double log_fib_modulus, double log_lower_excess,
                                   double log_mode_gap, double log_upper_gap, arma::vec stretch);
arma::vec rcpp_calc_gt_tot_cstress(double log_ncm_modulus, double log_fib_modulus,
                                   double log_lower_excess, double log_mode_gap,
                                   double log_upper_gap, arma::vec stretch);
arma::vec rcpp_calc_gt_tot_1pkstress(double log_ncm_modulus, double log_fib_modulus,
                                     double log_lower_excess, double log_mode_gap,
                                     double log_upper_gap, arma::vec stretch);

// Sampler entry point: first Piola-Kirchhoff stress for the log-scale state
// `params` (5 values) whose model-scale values (their exponentials, as the
// backward transform gives them) are `natural`, written into `out`. Bit for
// bit the values of rcpp_calc_gt_tot_1pkstress.
void gt_tot_1pkstress_into(const arma::vec& params, const arma::vec& natural,
                           const arma::vec& stretch, const StretchTerms& terms, arma::vec& out);

#endif
