// What the GT and ST tendon models share: the neo-Hookean matrix stress, the
// per-run stretch terms of the sampler, the split of ascending stretches into
// fibril regimes, and the evaluation of a model's total first Piola-Kirchhoff
// stress regime by regime.
#ifndef QUILLMERE_TENDON_COMMON_H
#define QUILLMERE_TENDON_COMMON_H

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

// The limits that select a fibril regime, as a model's vector function forms
// them.
struct RegimeLimits {
  double lower, mode, upper;
};

// The fibril regime of stretch x, tested in this order: lower <= x <= mode
// gives regime1(), mode < x <= upper regime2(), upper < x regime3(); a
// stretch below the lower limit, or any comparison with NaN, gives 0.
template <class R1, class R2, class R3>
inline double select_regime(const RegimeLimits& l, double x, R1 regime1, R2 regime2,
                            R3 regime3) {
  if (l.lower <= x && x <= l.mode) return regime1();
  if (l.mode < x && x <= l.upper) return regime2();
  if (l.upper < x) return regime3();
  return 0.0;
}

// The sampler's view of the stretches and of the result: element i of `out`
// receives the total first Piola-Kirchhoff stress at x[i], whose logarithm,
// square and reciprocal are ln_x[i], sq[i] and inv[i]; mu is the matrix modulus.
struct StressRange {
  const double *x, *ln_x, *sq, *inv;
  double mu;
  double* out;
};

// out[i] = (fib(i) + matrix stress) / x[i] over lo .. hi - 1: the total
// first Piola-Kirchhoff stress from the fibril Cauchy stress fib(i).
template <class Fib>
inline void tot_1pkstress_loop(const StressRange& r, arma::uword lo, arma::uword hi, Fib fib) {
  for (arma::uword i = lo; i < hi; ++i)
    r.out[i] = (fib(i) + (r.sq[i] - r.inv[i]) * r.mu) / r.x[i];
}

// The same over a range whose fibril stress is the constant `fib`, the
// value of the elements below the lower limit: a loop the compiler vectorises.
void tot_1pkstress_range_below(const StressRange& r, double fib, arma::uword lo, arma::uword hi);

// out[i] = log(x[i] / a) over lo .. hi - 1: the quotients in a vectorised
// pass, then their logarithms, for the regime-1 loops of both models.
void log_ratio_range(const double* x, double a, arma::uword lo, arma::uword hi, double* out);

// Total first Piola-Kirchhoff stress of one model at `stretch` into `out`.
// The model supplies its regime limits and
//   below():              the fibril stress of the elements below the lower limit,
//   range1/2/3(r, lo, hi): the total stress over a range in that regime,
//   fib(x, ln_x):         the fibril stress of one element, by the regime tests.
// Ascending stretches are evaluated range by range, others element by element;
// both give the same values.
template <class Model>
void tot_1pkstress_by_regime(const Model& model, const RegimeLimits& l, double mu,
                             const arma::vec& stretch, const StretchTerms& terms,
                             arma::vec& out) {
  const arma::uword n = stretch.n_elem;
  out.set_size(n);
  const StressRange r = {stretch.memptr(), terms.log_x.memptr(), terms.sq_x.memptr(),
                         terms.inv_x.memptr(), mu, out.memptr()};
  arma::uword cut[3];
  if (split_regimes(terms, stretch, l.lower, l.mode, l.upper, cut)) {
    tot_1pkstress_range_below(r, model.below(), 0, cut[0]);
    model.range1(r, cut[0], cut[1]);
    model.range2(r, cut[1], cut[2]);
    model.range3(r, cut[2], n);
    return;
  }
  tot_1pkstress_loop(r, 0, n, [&](arma::uword i) { return model.fib(r.x[i], r.ln_x[i]); });
}

#endif
