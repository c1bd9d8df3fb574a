#include "fp_exact.h"  // first: no contraction in anything below

#include "st_model.h"

#include <cmath>

namespace {

// Derived quantities of the symmetric triangle, computed once per vector.
// The regime values are w^2/4 times the fibril stress; the vector function
// applies the normalisation.
struct StShape {
  double E, e, a, w, m, M, B, ln_a, ln_m, ln_B, W4;
};

// From the model-scale values and log_width, of which the last regime takes
// a second exponential.
StShape st_shape_from(double fib_modulus, double lower_excess, double width, double log_width) {
  StShape s;
  s.E = fib_modulus;
  s.e = lower_excess;
  s.a = s.e + 1.0;
  s.w = width;
  s.m = s.w * 0.5 + s.a;
  s.M = (2.0 * s.e + 2.0) + s.w;
  s.B = s.a + s.w;
  s.ln_a = std::log(s.a);
  s.ln_m = std::log(s.m);
  s.ln_B = std::log(s.B);
  s.W4 = -0.25 * std::exp(log_width + log_width);
  return s;
}

StShape st_shape(double log_fib_modulus, double log_lower_excess, double log_width) {
  return st_shape_from(std::exp(log_fib_modulus), std::exp(log_lower_excess),
                       std::exp(log_width), log_width);
}

inline double st_regime1(double E, double a, double x) {
  return ((((-a) * x) * std::log(x / a) + (x * x) * 0.5) - (a * a) * 0.5) * E;
}

// ln_x is log(x), passed in so that the sampler can form it once per run.
inline double st_regime2(const StShape& s, double x, double ln_x) {
  const double V1 = (s.a * x) * s.ln_a;
  const double V2 = (s.a * s.a) * 0.5;
  const double V3 = 0.5 * (x * x);
  const double V4 = (s.B * x) * ln_x;
  const double V5 = ((-s.M) * x) * s.ln_m;
  const double V6 = (s.M * s.M) * 0.25;
  return (((((V1 - V2) - V3) + V4) + V5) + V6) * s.E;
}

inline double st_regime2(const StShape& s, double x) { return st_regime2(s, x, std::log(x)); }

inline double st_regime3(const StShape& s, double x) {
  const double W1 = ((-s.M) * x) * s.ln_m;
  const double W2 = (s.a * x) * s.ln_a;
  const double W3 = (s.B * x) * s.ln_B;
  return (((W1 + W2) + W3) + s.W4) * s.E;
}

// Regime limits as the vector function forms them: the upper limit adds the
// half width twice, which can differ in the last bit from B = a + w.
RegimeLimits st_limits(const StShape& s) {
  RegimeLimits l;
  l.lower = s.e + 1.0;
  l.mode = s.w * 0.5 + l.lower;
  l.upper = s.w * 0.5 + l.mode;
  return l;
}

// The same unnormalised value by the integral where the closed forms lose
// their accuracy: both halves of the triangle are w / 2 wide, and the density
// slopes 4 / w^2 are the normalisation the vector function applies.
Recruitment st_recruitment(const StShape& s, const RegimeLimits& l) {
  return recruitment(s.E, l.lower, s.w * 0.5, s.w * 0.5, l.mode, 1.0, 1.0);
}

// Unnormalised fibril value of one element by the regime tests; ln_x()
// gives log(x), which only regime 2 needs.
template <class Ln>
inline double st_fib_element(const StShape& s, const RegimeLimits& l, double x, Ln ln_x) {
  return select_regime(
      l, x, [&] { return st_regime1(s.E, s.a, x); }, [&] { return st_regime2(s, x, ln_x()); },
      [&] { return st_regime3(s, x); });
}

}  // namespace

double rcpp_calc_st_fib_cstress1(double log_fib_modulus, double log_lower_excess, double stretch) {
  return st_regime1(std::exp(log_fib_modulus), std::exp(log_lower_excess) + 1.0, stretch);
}

double rcpp_calc_st_fib_cstress2(double log_fib_modulus, double log_lower_excess,
                                 double log_width, double stretch) {
  return st_regime2(st_shape(log_fib_modulus, log_lower_excess, log_width), stretch);
}

double rcpp_calc_st_fib_cstress3(double log_fib_modulus, double log_lower_excess,
                                 double log_width, double stretch) {
  return st_regime3(st_shape(log_fib_modulus, log_lower_excess, log_width), stretch);
}

arma::vec rcpp_calc_st_fib_cstress(double log_fib_modulus, double log_lower_excess,
                                   double log_width, arma::vec stretch) {
  const StShape s = st_shape(log_fib_modulus, log_lower_excess, log_width);
  const RegimeLimits l = st_limits(s);
  const double scale = std::exp(-2.0 * log_width);
  if (closed_forms_accurate(s.w * 0.5, s.w * 0.5, s.B, s.ln_B)) {
    return fib_cstress_vector(stretch, [&](double x) {
      return (4.0 * st_fib_element(s, l, x, [x] { return std::log(x); })) * scale;
    });
  }
  const Recruitment r = st_recruitment(s, l);
  return fib_cstress_vector(stretch,
                            [&](double x) { return (4.0 * recruitment_fib(r, l, x)) * scale; });
}

arma::vec rcpp_calc_st_tot_cstress(double log_ncm_modulus, double log_fib_modulus,
                                   double log_lower_excess, double log_width, arma::vec stretch) {
  return rcpp_calc_st_fib_cstress(log_fib_modulus, log_lower_excess, log_width, stretch) +
         rcpp_calc_ncm_cstress(log_ncm_modulus, stretch);
}

arma::vec rcpp_calc_st_tot_1pkstress(double log_ncm_modulus, double log_fib_modulus,
                                     double log_lower_excess, double log_width,
                                     arma::vec stretch) {
  return rcpp_calc_st_tot_cstress(log_ncm_modulus, log_fib_modulus, log_lower_excess, log_width,
                                  stretch) /
         stretch;
}

namespace {

// Total first Piola-Kirchhoff stress over a range of elements that all lie
// in one fibril regime (see gt_model.cpp); `scale` is the normalisation
// exp(-2 log_width), applied to every element as the vector function does.
QUILLMERE_VECTOR_CLONES
void st_range1(const StShape& s, double scale, const StressRange& r, arma::uword lo,
               arma::uword hi) {
  const double a_sq_half = (s.a * s.a) * 0.5;
  const double *x = r.x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
  log_ratio_range(x, s.a, lo, hi, out);
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) {
    const double S1 = ((((-s.a) * x[i]) * out[i] + sq[i] * 0.5) - a_sq_half) * s.E;
    out[i] = ((4.0 * S1) * scale + (sq[i] - inv[i]) * mu) / x[i];
  }
}

QUILLMERE_VECTOR_CLONES
void st_range2(const StShape& s, double scale, const StressRange& r, arma::uword lo,
               arma::uword hi) {
  const double *x = r.x, *ln_x = r.ln_x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    out[i] = ((4.0 * st_regime2(s, x[i], ln_x[i])) * scale + (sq[i] - inv[i]) * mu) / x[i];
}

QUILLMERE_VECTOR_CLONES
void st_range3(const StShape& s, double scale, const StressRange& r, arma::uword lo,
               arma::uword hi) {
  const double *x = r.x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i)
    out[i] = ((4.0 * st_regime3(s, x[i])) * scale + (sq[i] - inv[i]) * mu) / x[i];
}

// The ST model as tot_1pkstress_by_regime evaluates it.
struct StSampled {
  const StShape& s;
  const RegimeLimits& l;
  double scale;
  double below() const { return (4.0 * 0.0) * scale; }
  void range1(const StressRange& r, arma::uword lo, arma::uword hi) const {
    st_range1(s, scale, r, lo, hi);
  }
  void range2(const StressRange& r, arma::uword lo, arma::uword hi) const {
    st_range2(s, scale, r, lo, hi);
  }
  void range3(const StressRange& r, arma::uword lo, arma::uword hi) const {
    st_range3(s, scale, r, lo, hi);
  }
  double fib(double x, double ln_x) const {
    return (4.0 * st_fib_element(s, l, x, [ln_x] { return ln_x; })) * scale;
  }
};

}  // namespace

void st_tot_1pkstress_into(const arma::vec& params, const arma::vec& natural,
                           const arma::vec& stretch, const StretchTerms& terms, arma::vec& out) {
  const StShape s = st_shape_from(natural[1], natural[2], natural[3], params[3]);
  const RegimeLimits l = st_limits(s);
  const double scale = std::exp(-2.0 * params[3]);
  if (closed_forms_accurate(s.w * 0.5, s.w * 0.5, s.B, s.ln_B)) {
    tot_1pkstress_by_regime(StSampled{s, l, scale}, l, natural[0], stretch, terms, out);
    return;
  }
  const Recruitment r = st_recruitment(s, l);
  tot_1pkstress_by_regime(RecruitmentSampled{r, l, 4.0, scale}, l, natural[0], stretch, terms,
                          out);
}
