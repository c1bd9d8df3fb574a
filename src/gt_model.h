// GT tendon model: fibrils with a general triangular distribution of
// critical stretches, plus the neo-Hookean matrix stress shared by both
// models.
#ifndef QUILLMERE_GT_MODEL_H
#define QUILLMERE_GT_MODEL_H

#include <RcppArmadillo.h>

arma::vec rcpp_calc_ncm_cstress(double log_ncm_modulus, arma::vec stretch);

// Matrix Cauchy stress at one stretch for the modulus mu = exp(log_ncm_modulus).
inline double ncm_cstress_element(double mu, double x) { return ((x * x) - (1.0 / x)) * mu; }

// The sampler's element-wise loops are compiled twice on x86-64 with GCC,
// for AVX2 and for the baseline instruction set, and the processor picks one
// when the library is loaded. They use no fused multiply-add, and every
// operation in them is exactly rounded either way, so the results agree.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define QUILLMERE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUILLMERE_VECTOR_CLONES
#endif

// What the sampler's model evaluations need of the data stretches, formed
// once per run: log(x) (fibril regime 2), x * x and 1 / x (matrix stress),
// and whether the stretches ascend without NaN, which lets an evaluation
// find each regime as one contiguous range instead of testing every element.
struct StretchTerms {
  arma::vec log_x, sq_x, inv_x;
  bool ascending;
};
StretchTerms stretch_terms(const arma::vec& stretch);

// For ascending stretches and regime limits that are not NaN (lower <= mode
// <= upper), the regime tests split the stretches into four consecutive
// ranges: [0, cut[0]) below lower, [cut[0], cut[1]) with lower <= x <= mode,
// [cut[1], cut[2]) with mode < x <= upper, and [cut[2], n) beyond upper.
// False, with cut untouched, when that does not hold.
bool split_regimes(const StretchTerms& terms, const arma::vec& stretch, double lower,
                   double mode, double upper, arma::uword (&cut)[3]);

double rcpp_calc_gt_fib_cstress1(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch);
double rcpp_calc_gt_fib_cstress2(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch);
double rcpp_calc_gt_fib_cstress3(double log_fib_modulus, double log_lower_excess,
                                 double log_mode_gap, double log_upper_gap, double stretch);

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
