// Convergence diagnostics of MCMC draws (R-hat, bulk and tail ESS, MCSEs).
#ifndef QUILLMERE_DRAW_DIAGNOSTICS_H
#define QUILLMERE_DRAW_DIAGNOSTICS_H

#include <RcppArmadillo.h>

// The diagnostics of each slice of `draws` (iterations x chains x
// quantities), a row per quantity, on up to `threads` threads: rank-normalised
// split R-hat, bulk ESS, tail ESS, MCSE of the mean and MCSE of the sd, each
// NA where it is not defined (a non-finite draw, or draws that never moved).
// Without `with_mcse`, the two MCSEs are left NA (a stopping check needs only
// the others).
arma::mat rcpp_draw_diagnostics(const arma::cube& draws, unsigned int threads, bool with_mcse);

#endif
