/*
 * Declares the ST sampler's entry point as a plain function, without the model description or its
 * template.
 */
#ifndef QUILLMERE_ST_SAMPLER_H
#define QUILLMERE_ST_SAMPLER_H

#include <RcppArmadillo.h>

/* The `unsigned long` counts are reduced modulo 2^32, so a chain_len of 4294967297 becomes 1;
   init_params holds model-scale values, not logs. */
Rcpp::List rcpp_st_run_mcmc(arma::vec stretch, arma::vec data_stress, arma::vec init_params,
                            arma::vec prior_means, arma::vec prior_sds, unsigned int n_params,
                            unsigned int batch_len, unsigned long adapt_end,
                            unsigned long chain_len, double scale_step, arma::vec target_rates,
                            double ig_shape, double ig_scale, unsigned long window_len,
                            bool use_window, bool adapt, unsigned long print_every,
                            unsigned int n_fits);

#endif
