// Maps parameter vectors between the model (natural) scale and the log
// scale on which the samplers move.
#ifndef QUILLMERE_TRANSFORMS_H
#define QUILLMERE_TRANSFORMS_H

#include <RcppArmadillo.h>

arma::vec rcpp_transf_true_params_gt(arma::vec true_params);
arma::vec rcpp_transf_true_params(arma::vec true_params);
arma::vec rcpp_transf_log_params_gt(arma::vec log_params);
arma::vec rcpp_transf_log_params(arma::vec log_params);

#endif
