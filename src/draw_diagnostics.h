// Convergence diagnostics of MCMC draws (R-hat, bulk and tail ESS, MCSEs).
#ifndef QUILLMERE_DRAW_DIAGNOSTICS_H
#define QUILLMERE_DRAW_DIAGNOSTICS_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

// Of the draws of one quantity (iterations x chains): rank-normalised split
// R-hat, bulk ESS, tail ESS, MCSE of the mean and MCSE of the sd, each NA
// where it is not defined (a non-finite draw, or draws that never moved).
std::vector<double> compute_draw_diagnostics(const double* draws, std::size_t n_iter,
                                             std::size_t n_chains);

// The diagnostics of each slice of `draws` (iterations x chains x
// quantities), a row per quantity, on up to `threads` threads.
arma::mat rcpp_draw_diagnostics(const arma::cube& draws, unsigned int threads);

#endif
