#include "tendon_common.h"

#include <cmath>

arma::vec rcpp_calc_ncm_cstress(double log_ncm_modulus, arma::vec stretch) {
  const double mu = std::exp(log_ncm_modulus);
  arma::vec out(stretch.n_elem);
  for (arma::uword i = 0; i < stretch.n_elem; ++i) out[i] = ncm_cstress_element(mu, stretch[i]);
  return out;
}

StretchTerms stretch_terms(const arma::vec& stretch) {
  const arma::uword n = stretch.n_elem;
  StretchTerms t;
  t.log_x.set_size(n);
  t.sq_x.set_size(n);
  t.inv_x.set_size(n);
  t.ascending = true;
  for (arma::uword i = 0; i < n; ++i) {
    const double x = stretch[i];
    t.log_x[i] = std::log(x);
    t.sq_x[i] = x * x;
    t.inv_x[i] = 1.0 / x;
    if (std::isnan(x) || (i > 0 && x < stretch[i - 1])) t.ascending = false;
  }
  return t;
}

namespace {

// For x[0 .. n) ordered so that before(x[i]) holds on a leading run only,
// the length of that run. A binary search whose steps select rather than
// branch: the proposals' limits fall anywhere, so its branches would be
// mispredicted half the time.
template <class Before>
arma::uword leading_run(const double* x, arma::uword n, Before before) {
  if (n == 0) return 0;
  const double* base = x;
  while (n > 1) {
    const arma::uword half = n / 2;
    base = before(base[half]) ? base + half : base;
    n -= half;
  }
  return static_cast<arma::uword>(base - x) + (before(*base) ? 1 : 0);
}

}  // namespace

bool split_regimes(const StretchTerms& terms, const arma::vec& stretch, double lower,
                   double mode, double upper, arma::uword (&cut)[3]) {
  if (!terms.ascending || std::isnan(lower) || std::isnan(mode) || std::isnan(upper))
    return false;
  const double* x = stretch.memptr();
  const arma::uword n = stretch.n_elem;
  cut[0] = leading_run(x, n, [lower](double v) { return v < lower; });   // first x >= lower
  cut[1] = leading_run(x, n, [mode](double v) { return v <= mode; });    // first x > mode
  cut[2] = leading_run(x, n, [upper](double v) { return v <= upper; });  // first x > upper
  return true;
}

QUILLMERE_VECTOR_CLONES
void tot_1pkstress_range_below(const StressRange& r, double fib, arma::uword lo, arma::uword hi) {
  const double *x = r.x, *sq = r.sq, *inv = r.inv;
  const double mu = r.mu;
  double* out = r.out;
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) out[i] = (fib + (sq[i] - inv[i]) * mu) / x[i];
}

QUILLMERE_VECTOR_CLONES
void log_ratio_range(const double* x, double a, arma::uword lo, arma::uword hi, double* out) {
#pragma omp simd
  for (arma::uword i = lo; i < hi; ++i) out[i] = x[i] / a;
  for (arma::uword i = lo; i < hi; ++i) out[i] = std::log(out[i]);
}
