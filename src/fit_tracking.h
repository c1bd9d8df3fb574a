// How well a fit matches the data, and the table of the best fits seen.
#ifndef QUILLMERE_FIT_TRACKING_H
#define QUILLMERE_FIT_TRACKING_H

#include <RcppArmadillo.h>

// The fit error that marks a row of the closest-fits table not yet filled;
// the samplers start every row but the first with it.
constexpr double kEmptyFitError = 1000000.0;

double rcpp_calc_ave_rel_err(arma::vec data_stress, arma::vec model_stress);

arma::mat rcpp_alter_closest_fits_mat(arma::mat closest_fits, unsigned int n_fits, double fit_err,
                                      double fit_iter, arma::vec fit_params);

// Reference-taking forms used inside the samplers (no argument copies).
double ave_rel_err(const arma::vec& data_stress, const arma::vec& model_stress);
void alter_closest_fits(arma::mat& closest_fits, unsigned int n_fits, double fit_err,
                        double fit_iter, const arma::vec& fit_params);

#endif
