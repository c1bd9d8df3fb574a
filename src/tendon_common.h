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

// A model's fibril stress at every stretch: element i is fib(stretch[i]).
template <class Fib>
arma::vec fib_cstress_vector(const arma::vec& stretch, Fib fib) {
  arma::vec out(stretch.n_elem);
  for (arma::uword i = 0; i < stretch.n_elem; ++i) out[i] = fib(stretch[i]);
  return out;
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

// Narrow recruitment ranges.
//
// The fibril stress is E times the integral of p(x) (lambda / x - 1) over the
// critical stretches x below the stretch lambda, p being the triangular density
// with lower limit a, mode m = a + g1 and upper limit b = m + g2. The closed
// forms of the regimes add terms of order E b^2 (1 + 2 ln b) / (g1 g2) that
// cancel to a stress on the scale E (g1 + g2), so rounding costs them about
// kappa eps of that scale, kappa = b^2 (1 + 2 ln b) / (g1 g2 (g1 + g2)):
// nothing at ordinary gaps, a few per cent of the scale at gaps of 1e-5.
// (Measured over gaps of 1e-6 to 5 and lower limits up to 6, the error stays
// below 3 kappa eps.)
//
// Whether the closed forms keep their accuracy, from the upper limit b and
// its logarithm: kappa eps at most 1.1e-8. For b up to 2.2 that includes
// every gap (GT) and width (ST) of 1e-2 and more. NaN keeps the closed forms.
inline bool closed_forms_accurate(double g1, double g2, double b, double ln_b) {
  return !((g1 * g2) * (g1 + g2) < 2e-8 * ((b * b) * (1.0 + 2.0 * ln_b)));
}

// Where they do not, the stress is the same integral written as
//   E (w_lower L + w_upper U),
//   L = integral over t in [0, min(g1, s)] of t (s - t) / (a + t),
//   U = integral over t in [0, min(g2, s2)] of (g2 - t) (s2 - t) / (m + t),
// with s = lambda - a, s2 = s - g1 (U = 0 for s2 <= 0), and w_lower,
// w_upper the density's slopes on its two halves (GT: 2 / ((g1 + g2) g1) and
// 2 / ((g1 + g2) g2); ST, unnormalised: 1). Both integrands are
// non-negative, and the gaps enter as themselves: which half a stretch
// reaches into is decided from s against g1 and g2, not by the rounded mode
// and upper limit, which at gaps near 1e-12 lie some 1e-4 of a gap off the
// exact ones. L and U are formed from the moments of 1 / (c + t) over
// [0, h], c = a or m:
//   L = s M1 - M2,  U = g2 s2 M0 - (g2 + s2) M1 + M2,
// which lose at most a factor 3 to cancellation (h = s, or h = g1 <= s for
// L; h = s2 <= g2, or h = g2 <= s2 for U). Beyond the upper limit both are
// affine in the stretch, and the stress costs two products.
struct Recruitment {
  double E, a, g1, g2, m;
  double w_lower, w_upper;
  double A1, B1;  // L = s A1 - B1 once s >= g1
  double A2, B2;  // U = s2 A2 - B2 once s2 >= g2
};

// m is the mode a + g1 as the model rounds it; it only enters the
// denominators m + t.
Recruitment recruitment(double E, double a, double g1, double g2, double m, double w_lower,
                        double w_upper);

// Whether the stretch x lies beyond the upper limit: s2 > g2.
inline bool recruitment_beyond(const Recruitment& r, double x) {
  return (x - r.a) - r.g1 > r.g2;
}

// The stress at a stretch x beyond the upper limit.
inline double recruitment_stress_beyond(const Recruitment& r, double x) {
  const double s = x - r.a;
  const double s2 = s - r.g1;
  return r.E * (r.w_lower * (s * r.A1 - r.B1) + r.w_upper * (s2 * r.A2 - r.B2));
}

// The stress at a stretch x at or above the lower limit a.
double recruitment_stress(const Recruitment& r, double x);

// The stress of one element: 0 below the lower limit and for NaN.
inline double recruitment_fib(const Recruitment& r, const RegimeLimits& l, double x) {
  return l.lower <= x ? recruitment_stress(r, x) : 0.0;
}

// The sampler's evaluation of a narrow recruitment range for
// tot_1pkstress_by_regime: the fibril stress is (factor * v) * scale of the
// recruitment stress v, as the model's vector function scales it (GT: 1 and
// 1, which leave v as it is; ST: 4 and exp(-2 log_width)).
struct RecruitmentSampled {
  const Recruitment& r;
  const RegimeLimits& l;
  double factor, scale;
  double below() const { return (factor * 0.0) * scale; }
  void range1(const StressRange& out, arma::uword lo, arma::uword hi) const;
  void range2(const StressRange& out, arma::uword lo, arma::uword hi) const {
    range1(out, lo, hi);
  }
  void range3(const StressRange& out, arma::uword lo, arma::uword hi) const;
  double fib(double x, double /* ln_x */) const {
    return (factor * recruitment_fib(r, l, x)) * scale;
  }
};

#endif
