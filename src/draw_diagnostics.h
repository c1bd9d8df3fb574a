// Convergence diagnostics of MCMC draws (R-hat, bulk and tail ESS, MCSEs).
#ifndef QUILLMERE_DRAW_DIAGNOSTICS_H
#define QUILLMERE_DRAW_DIAGNOSTICS_H

#include <RcppArmadillo.h>

#include <vector>

// Of the draws of one quantity (iterations x chains): rank-normalised split
// R-hat, bulk ESS, tail ESS, MCSE of the mean and MCSE of the sd, each NA
// where it is not defined (a non-finite draw, or draws that never moved).
std::vector<double> compute_draw_diagnostics(const arma::mat& draws);

inline std::vector<double> rcpp_draw_diagnostics(arma::mat draws) {
  return compute_draw_diagnostics(draws);
}

#endif
