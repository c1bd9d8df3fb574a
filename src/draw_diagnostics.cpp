#include "fp_exact.h"  // first: no contraction in anything below

// Convergence diagnostics of MCMC draws: rank-normalised split R-hat, bulk
// and tail effective sample sizes and the Monte Carlo standard errors of the
// mean and the sd (Vehtari, Gelman, Simpson, Carpenter and Buerkner 2021,
// Bayesian Analysis 16:667). The definitions, including their edge cases,
// are those of the posterior package (version 1.4.0), which the tests use as
// the reference; compiled, because the adaptive calibration evaluates them
// at every stopping check.

#include <RcppArmadillo.h>
#include <Rmath.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "draw_diagnostics.h"

namespace {

// Draws of one quantity, iterations x chains, column-major.
struct Draws {
  std::vector<double> v;
  std::size_t n_iter;
  std::size_t n_chains;
  double at(std::size_t i, std::size_t j) const { return v[j * n_iter + i]; }
};

// R's mean(): a long-double sum, refined by a second pass.
double r_mean(const double* x, std::size_t n) {
  long double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0;
    for (std::size_t i = 0; i < n; ++i) t += (x[i] - s);
    s += t / n;
  }
  return static_cast<double>(s);
}

// R's var() of a vector: squared deviations from the refined mean.
double r_var(const double* x, std::size_t n) {
  if (n < 2) return NA_REAL;
  const double m = r_mean(x, n);
  long double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
  return static_cast<double>(s / (n - 1));
}

// A non-finite value, or all values within machine epsilon of each other:
// the diagnostics are not defined.
bool undefined(const std::vector<double>& x) {
  if (x.empty()) return true;
  double lo = x[0], hi = x[0];
  for (double value : x) {
    if (!std::isfinite(value)) return true;
    lo = std::min(lo, value);
    hi = std::max(hi, value);
  }
  return std::fabs(hi - lo) < DBL_EPSILON;
}

// Each chain cut into its first and second half (the middle iteration of an
// odd count is dropped).
Draws split_chains(const Draws& x) {
  if (x.n_iter == 1) return x;
  const std::size_t half = x.n_iter / 2;
  const std::size_t second = x.n_iter - half;
  Draws out{std::vector<double>(2 * half * x.n_chains), half, 2 * x.n_chains};
  for (std::size_t j = 0; j < x.n_chains; ++j) {
    for (std::size_t i = 0; i < half; ++i) {
      out.v[(2 * j) * half + i] = x.at(i, j);
      out.v[(2 * j + 1) * half + i] = x.at(second + i, j);
    }
  }
  return out;
}

// The order of the draws: (value, position) pairs, ascending.
typedef std::vector<std::pair<double, std::size_t>> Order;

// The draws (no NaN among them) in the order that sorting (value, index)
// pairs gives: by value, ties (-0 and +0 among them) by index. A radix sort
// on the values' bits, a byte at a time from the lowest: each pass is
// stable, so ties keep their index order, and it is several times faster
// than comparison sorting on the long chains the checks see.
Order sorted_order(const Draws& x) {
  const std::size_t s = x.v.size();
  if (s == 0) return Order();
  std::vector<std::uint64_t> key(s), key_next(s);
  std::vector<std::size_t> index(s), index_next(s);
  for (std::size_t i = 0; i < s; ++i) {
    const double v = x.v[i] == 0.0 ? 0.0 : x.v[i];  // -0 sorts as +0
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative values in reverse, below the positive ones.
    key[i] = (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
    index[i] = i;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {0};
    for (std::size_t i = 0; i < s; ++i) ++count[((key[i] >> shift) & 0xff) + 1];
    if (count[((key[0] >> shift) & 0xff) + 1] == s) continue;  // one digit: nothing moves
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (std::size_t i = 0; i < s; ++i) {
      const std::size_t to = count[(key[i] >> shift) & 0xff]++;
      key_next[to] = key[i];
      index_next[to] = index[i];
    }
    key.swap(key_next);
    index.swap(index_next);
  }
  Order order(s);
  for (std::size_t k = 0; k < s; ++k) order[k] = {x.v[index[k]], index[k]};
  return order;
}

// The order of |x - centre| from the order of x, by merging the values
// below the centre (taken downwards) with those from the centre up: the
// distances on each side are monotone in x, so no second sort is needed.
Order folded_order(const Order& order, double centre) {
  const std::size_t s = order.size();
  const std::size_t up = static_cast<std::size_t>(
      std::lower_bound(order.begin(), order.end(), centre,
                       [](const std::pair<double, std::size_t>& a, double c) { return a.first < c; }) -
      order.begin());
  Order folded(s);
  std::size_t below = up, above = up;
  for (std::size_t k = 0; k < s; ++k) {
    const bool take_below =
        above == s ||
        (below > 0 && std::fabs(order[below - 1].first - centre) <
                          std::fabs(order[above].first - centre));
    const auto& from = take_below ? order[--below] : order[above++];
    folded[k] = {std::fabs(from.first - centre), from.second};
  }
  return folded;
}

// The draws replaced by the normal quantiles of their average ranks,
// (rank - 3/8) / (S + 1/4), given the draws' order.
Draws z_scale(const Order& order, std::size_t n_iter, std::size_t n_chains) {
  const std::size_t s = order.size();
  Draws z{std::vector<double>(s), n_iter, n_chains};
  const double denominator = (static_cast<double>(s) - 2 * 0.375) + 1;
  for (std::size_t i = 0; i < s;) {
    std::size_t j = i;
    while (j + 1 < s && order[j + 1].first == order[i].first) ++j;
    const double rank = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2;
    const double z_value = R::qnorm((rank - 0.375) / denominator, 0.0, 1.0, 1, 0);
    for (std::size_t k = i; k <= j; ++k) z.v[order[k].second] = z_value;
    i = j + 1;
  }
  return z;
}

// The chains' mean autocovariance at each lag, each chain's taken about its
// own mean and divided by its length (the biased estimate). Computed lag by
// lag as the ESS asks for them while few are needed, and for all lags at
// once by FFT when many are.
class MeanAutocovariance {
 public:
  explicit MeanAutocovariance(const Draws& x)
      : n_(x.n_iter), m_(x.n_chains), centred_(x.v), chain_means_(x.n_chains) {
    for (std::size_t j = 0; j < m_; ++j) {
      double* col = &centred_[j * n_];
      const double mean = r_mean(col, n_);
      chain_means_[j] = mean;
      for (std::size_t i = 0; i < n_; ++i) col[i] -= mean;
    }
  }

  // Each chain's mean (R's mean()).
  const std::vector<double>& chain_means() const { return chain_means_; }

  double at(std::size_t lag) {
    if (lag >= acov_.size()) extend(lag);
    return acov_[lag];
  }

 private:
  static constexpr std::size_t direct_lag_limit = 128;

  double direct(std::size_t lag) const {
    double sum = 0;
    for (std::size_t j = 0; j < m_; ++j) {
      const double* col = &centred_[j * n_];
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      const std::size_t count = n_ - lag;
      std::size_t t = 0;
      for (; t + 4 <= count; t += 4) {
        s0 += col[t] * col[t + lag];
        s1 += col[t + 1] * col[t + 1 + lag];
        s2 += col[t + 2] * col[t + 2 + lag];
        s3 += col[t + 3] * col[t + 3 + lag];
      }
      for (; t < count; ++t) s0 += col[t] * col[t + lag];
      sum += (s0 + s1) + (s2 + s3);
    }
    return sum / static_cast<double>(n_) / static_cast<double>(m_);
  }

  void extend(std::size_t lag) {
    if (lag < direct_lag_limit) {
      while (acov_.size() <= lag) acov_.push_back(direct(acov_.size()));
      return;
    }
    // Zero-padding to at least twice the length keeps the circular
    // correlation of the FFT from wrapping round.
    std::size_t padded = 1;
    while (padded < 2 * n_) padded *= 2;
    // Two chains go into one complex transform, as its real and imaginary
    // parts: the sum of their power spectra at k is half the sum of the
    // transform's power at k and at -k.
    // Plain loops over the transforms: Armadillo's element-wise expressions
    // may start OpenMP threads, which cost more than they save here.
    arma::cx_vec power(padded, arma::fill::zeros);
    arma::cx_vec y(padded);
    for (std::size_t j = 0; j < m_; j += 2) {
      y.zeros();
      for (std::size_t i = 0; i < n_; ++i) {
        const double im = j + 1 < m_ ? centred_[(j + 1) * n_ + i] : 0.0;
        y[i] = std::complex<double>(centred_[j * n_ + i], im);
      }
      const arma::cx_vec f = arma::fft(y);
      for (std::size_t k = 0; k < padded; ++k) {
        power[k] += (std::norm(f[k]) + std::norm(f[(padded - k) % padded])) / 2;
      }
    }
    const arma::cx_vec sums = arma::ifft(power);
    acov_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) {
      acov_[k] = sums[k].real() / static_cast<double>(n_) / static_cast<double>(m_);
    }
  }

  std::size_t n_;
  std::size_t m_;
  std::vector<double> centred_;
  std::vector<double> chain_means_;
  std::vector<double> acov_;
};

// Effective sample size of (split) chains by Geyer's initial monotone
// sequence over the chains' mean autocorrelations.
double ess(const Draws& x) {
  const std::size_t n = x.n_iter, m = x.n_chains;
  if (n < 3 || undefined(x.v)) return NA_REAL;
  MeanAutocovariance acov(x);
  const double mean_var = acov.at(0) * n / (n - 1);
  double var_plus = mean_var * (n - 1) / n;
  if (m > 1) var_plus += r_var(acov.chain_means().data(), m);
  std::vector<double> rho(n, 0.0);
  std::size_t t = 0;
  double rho_even = 1;
  rho[0] = rho_even;
  double rho_odd = 1 - (mean_var - acov.at(1)) / var_plus;
  rho[1] = rho_odd;
  while (t + 5 < n && !std::isnan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
    t += 2;
    rho_even = 1 - (mean_var - acov.at(t)) / var_plus;
    rho_odd = 1 - (mean_var - acov.at(t + 1)) / var_plus;
    if (rho_even + rho_odd >= 0) {
      rho[t] = rho_even;
      rho[t + 1] = rho_odd;
    }
  }
  const std::size_t max_t = t;
  if (rho_even > 0) rho[max_t] = rho_even;
  for (t = 2; t + 2 <= max_t; t += 2) {
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2;
      rho[t + 1] = rho[t];
    }
  }
  // The sum runs over the first max_t autocorrelations; when max_t is 0 the
  // reference sums the first one (an R index range 1:0).
  long double rho_sum = 0;
  for (std::size_t k = 0; k < std::max<std::size_t>(max_t, 1); ++k) rho_sum += rho[k];
  const double draws = static_cast<double>(m * n);
  double tau = -1 + 2 * static_cast<double>(rho_sum) + rho[max_t];
  tau = std::max(tau, 1 / std::log10(draws));
  return draws / tau;
}

double rhat_basic(const Draws& x) {
  if (undefined(x.v)) return NA_REAL;
  const std::size_t n = x.n_iter, m = x.n_chains;
  std::vector<double> chain_mean(m), chain_var(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double* col = &x.v[j * n];
    long double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += col[i];
    chain_mean[j] = static_cast<double>(s / n);
    long double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += (col[i] - chain_mean[j]) * (col[i] - chain_mean[j]);
    chain_var[j] = static_cast<double>(ss / (n - 1));
  }
  const double var_between = n * r_var(chain_mean.data(), m);
  const double var_within = r_mean(chain_var.data(), m);
  return std::sqrt((var_between / var_within + n - 1) / n);
}

double na_max(double a, double b) { return ISNAN(a) || ISNAN(b) ? NA_REAL : std::max(a, b); }
double na_min(double a, double b) { return ISNAN(a) || ISNAN(b) ? NA_REAL : std::min(a, b); }

// R's quantile of type 7 of the sorted values.
double quantile7(const std::vector<double>& sorted, double prob) {
  const double index = 1 + (static_cast<double>(sorted.size()) - 1) * prob;
  const double lo = std::floor(index), hi = std::ceil(index);
  double q = sorted[static_cast<std::size_t>(lo) - 1];
  const double upper = sorted[static_cast<std::size_t>(hi) - 1];
  if (index > lo && upper != q) {
    const double h = index - lo;
    q = (1 - h) * q + h * upper;
  }
  return q;
}

// R's median() of sorted values.
double sorted_median(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  const std::size_t half = (n + 1) / 2;
  if (n % 2 == 1) return sorted[half - 1];
  const double pair[2] = {sorted[half - 1], sorted[half]};
  return r_mean(pair, 2);
}

double ess_quantile(const Draws& x, const std::vector<double>& sorted, double prob) {
  const double q = quantile7(sorted, prob);
  Draws indicator{std::vector<double>(x.v.size()), x.n_iter, x.n_chains};
  for (std::size_t i = 0; i < x.v.size(); ++i) indicator.v[i] = x.v[i] <= q ? 1.0 : 0.0;
  return ess(split_chains(indicator));
}

// A non-finite value is NA in the results.
void finite_or_na(double* value, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(value[k])) value[k] = NA_REAL;
  }
}

// The rank-based diagnostics of one quantity's draws (with no NaN): R-hat,
// bulk ESS and tail ESS into out[0 .. 2].
void rank_diagnostics(const Draws& x, double* out) {
  const double na = NA_REAL;
  // Rank-based: defined also with infinite draws. One sort serves the
  // ranks of the split chains, those of their distances from the median
  // and, when the split keeps every draw (an even number of iterations),
  // the quantiles.
  const Draws split = split_chains(x);
  const Order order = sorted_order(split);
  const Draws z = z_scale(order, split.n_iter, split.n_chains);
  std::vector<double> sorted;
  if (split.v.size() == x.v.size()) {
    sorted.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = order[i].first;
  } else {
    sorted = x.v;
    std::sort(sorted.begin(), sorted.end());
  }
  const double centre = sorted_median(sorted);
  // (More than half the draws infinite leave the folded draws undefined.)
  const bool folded_defined = std::none_of(x.v.begin(), x.v.end(), [centre](double v) {
    return std::isnan(std::fabs(v - centre));
  });
  out[0] = folded_defined
               ? na_max(rhat_basic(z),
                        rhat_basic(z_scale(folded_order(order, centre), split.n_iter, split.n_chains)))
               : na;
  out[1] = ess(z);
  // The tail ESS needs finite draws that moved (without them, R-hat and
  // the bulk ESS stand as they came out).
  if (undefined(x.v)) return;
  out[2] = na_min(ess_quantile(x, sorted, 0.05), ess_quantile(x, sorted, 0.95));
  finite_or_na(out, 3);
}

// The MCSEs of the mean and of the sd of one quantity's draws (with no NaN)
// into out[0 .. 1]; they need finite draws that moved.
void mcse_diagnostics(const Draws& x, double* out) {
  if (undefined(x.v)) return;
  const std::size_t s = x.v.size();
  const double sd = std::sqrt(r_var(x.v.data(), s));
  out[0] = sd / std::sqrt(ess(split_chains(x)));

  Draws squared = x;
  const double centre_mean = r_mean(x.v.data(), s);
  std::vector<double> fourth(s);
  for (std::size_t i = 0; i < s; ++i) {
    const double c = x.v[i] - centre_mean;
    squared.v[i] = c * c;
    fourth[i] = std::pow(c, 4.0);
  }
  const double e_var = r_mean(squared.v.data(), s);
  const double var_var = (r_mean(fourth.data(), s) - e_var * e_var) / ess(split_chains(squared));
  out[1] = std::sqrt(var_var / e_var / 4);
  finite_or_na(out, 2);
}

// The draws of one quantity, or none when one of them is NaN (every
// diagnostic is then NA).
bool quantity_draws(const double* draws, std::size_t n_iter, std::size_t n_chains, Draws& x) {
  x = Draws{std::vector<double>(draws, draws + n_iter * n_chains), n_iter, n_chains};
  return !x.v.empty() && std::none_of(x.v.begin(), x.v.end(), [](double v) { return ISNAN(v); });
}

}  // namespace

arma::mat rcpp_draw_diagnostics(const arma::cube& draws, unsigned int threads, bool with_mcse) {
  const std::size_t n_quantities = draws.n_slices;
  arma::mat out(n_quantities, 5);
  out.fill(NA_REAL);
  // Each task is one quantity's rank-based diagnostics or its MCSEs,
  // computed on its own by whichever thread takes it next, so the results
  // do not depend on the threads (and a few quantities still share many
  // threads). An error in a thread is passed on once all have stopped; if
  // no more threads can be started, those running (and this one) share the
  // rest.
  const std::size_t parts = with_mcse ? 2 : 1;
  const std::size_t n_tasks = n_quantities * parts;
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, n_tasks));
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  auto work = [&](std::size_t w) {
    try {
      for (std::size_t task = next++; task < n_tasks; task = next++) {
        const std::size_t q = task / parts;
        Draws x;
        if (!quantity_draws(draws.slice_memptr(q), draws.n_rows, draws.n_cols, x)) continue;
        double d[3] = {NA_REAL, NA_REAL, NA_REAL};
        if (task % parts == 0) {
          rank_diagnostics(x, d);
          for (std::size_t k = 0; k < 3; ++k) out(q, k) = d[k];
        } else {
          mcse_diagnostics(x, d);
          for (std::size_t k = 0; k < 2; ++k) out(q, 3 + k) = d[k];
        }
      }
    } catch (...) {
      errors[w] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (auto& t : pool) t.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return out;
}
