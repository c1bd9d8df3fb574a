#include "sampler.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "fit_tracking.h"
#include "routines.h"
#include "update_terms.h"

namespace {

typedef std::uint32_t u32;

// 1/32767 as a double: the pair deviates scale uniforms on (0, 32767).
constexpr double kPairScale = 1.0 / 32767.0;

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

// Square root of the proposal covariance as arma::mvnrnd forms it: the lower
// Cholesky factor, or eigenvectors * sqrt(eigenvalues) with tiny negative
// eigenvalues set to 0. Draws nothing; false when cov is not positive
// semi-definite.
bool proposal_factor(const arma::mat& cov, arma::mat& factor) {
  if (arma::op_chol::apply_direct(factor, cov, 1)) return true;
  arma::vec eigval;
  arma::mat eigvec;
  if (!arma::eig_sym_helper(eigval, eigvec, cov, 'd', "mvnrnd()")) return false;
  const double tol = -100.0 * std::numeric_limits<double>::epsilon() * arma::norm(cov, "fro");
  if (!std::isfinite(tol)) return false;
  for (arma::uword i = 0; i < eigval.n_elem; ++i)
    if (eigval[i] < tol || !std::isfinite(eigval[i])) return false;
  for (arma::uword i = 0; i < eigval.n_elem; ++i)
    if (eigval[i] < 0.0) eigval[i] = 0.0;
  factor = eigvec * arma::diagmat(arma::sqrt(eigval));
  return true;
}

// The checks and warning of arma::mvnrnd before its factorisation.
bool check_proposal_cov(const arma::vec& mean, const arma::mat& cov) {
  if (mean.n_rows != cov.n_rows)
    throw std::logic_error(
        "mvnrnd(): number of rows in given mean vector and covariance matrix must match");
  const bool symmetric = arma::auxlib::rudimentary_sym_check(cov);
  if (!symmetric) arma::arma_warn_level(1, "mvnrnd(): given matrix is not symmetric");
  return symmetric;
}

// Column sums of the chain rows [first, end) of the first A columns, each
// as arrayops::accumulate forms it (even and odd positions in two running
// sums, then their sum), all columns side by side.
template <int A>
void column_sums(const double* const (&col)[A], u32 first, u32 end, double (&sum)[A]) {
  double even[A] = {}, odd[A] = {};
  u32 l = first;
  for (; l + 1 < end; l += 2) {
#pragma GCC unroll 8
    for (int k = 0; k < A; ++k) {
      even[k] += col[k][l];
      odd[k] += col[k][l + 1];
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < A; ++k) {
    if (l < end) even[k] += col[k][l];
    sum[k] = even[k] + odd[k];
  }
}

// Sums over the chain rows [first, end) of the products of the centred
// values of columns i and j, for the upper triangle (j in order, then i =
// 0..j). Each sum adds its products row by row in order, exactly as the
// reference BLAS dsyrk does for the cross product; keeping all entries side
// by side makes the loop limited by throughput instead of by the latency of
// one running sum.
template <int A>
QUILLMERE_VECTOR_CLONES void centred_cross_sums(const double* const (&col)[A], u32 first,
                                                u32 end, const double (&mean)[A], double* sums) {
  constexpr int P = A * (A + 1) / 2;
  double acc[P] = {};
  for (u32 l = first; l < end; ++l) {
    double c[A];
#pragma GCC unroll 8
    for (int k = 0; k < A; ++k) c[k] = col[k][l] - mean[k];
    int p = 0;
#pragma GCC unroll 8
    for (int j = 0; j < A; ++j)
#pragma GCC unroll 8
      for (int i = 0; i <= j; ++i, ++p) acc[p] = acc[p] + c[i] * c[j];
  }
  for (int p = 0; p < P; ++p) sums[p] = acc[p];
}

// arma::cov of the log_chain rows [first, end) of a chain with A columns,
// read in place. Armadillo centres the columns on their means
// (op_mean::direct_mean), forms the upper triangle of the cross product
// with BLAS dsyrk (for more than 48 elements), mirrors it and divides by
// N - 1; this does the same in the same order. False when a mean is not
// finite (Armadillo then recomputes it another way).
template <int A>
bool window_cov_in_place(const arma::mat& log_chain, u32 first, u32 end, arma::mat& cov) {
  const double* col[A];
  for (int k = 0; k < A; ++k) col[k] = log_chain.colptr(k);
  const double n_rows = static_cast<double>(end - first);
  double mean[A];
  column_sums<A>(col, first, end, mean);
  for (int k = 0; k < A; ++k) {
    mean[k] /= n_rows;
    if (!std::isfinite(mean[k])) return false;
  }
  double sums[A * (A + 1) / 2];
  centred_cross_sums<A>(col, first, end, mean, sums);
  cov.set_size(A, A);
  const double norm = n_rows - 1.0;
  int p = 0;
  for (int j = 0; j < A; ++j)
    for (int i = 0; i <= j; ++i, ++p) cov(i, j) = cov(j, i) = sums[p] / norm;
  return true;
}

// arma::cov of the log_chain rows [first, end). Selections that Armadillo
// treats differently (48 elements or fewer, a single row) go to arma::cov
// itself, as do columns whose mean is not finite.
arma::mat window_cov(const arma::mat& log_chain, u32 first, u32 end) {
  const arma::uword a = log_chain.n_cols, n_rows = end - first;
  arma::mat cov;
  const bool in_place = n_rows >= 2 && n_rows * a > 48;
  if (in_place && a == 5 && window_cov_in_place<5>(log_chain, first, end, cov)) return cov;
  if (in_place && a == 4 && window_cov_in_place<4>(log_chain, first, end, cov)) return cov;
  return arma::cov(arma::mat(log_chain.submat(first, 0, end - 1, a - 1)));
}

// factor * z. For more than 4 rows Armadillo hands the product to BLAS
// dgemv, which the reference BLAS forms column by column: y_i := y_i +
// z_j * factor(i, j) for j in order, from y = 0. With finite operands that
// order alone decides every bit, and the loop below follows it; otherwise,
// and for the 4 x 4 factor that Armadillo multiplies itself, Armadillo's
// product.
arma::vec factor_times(const arma::mat& factor, bool factor_finite, const arma::vec& z) {
  const arma::uword p = factor.n_rows;
  if (p <= 4 || !factor_finite || factor.n_cols != z.n_elem || !z.is_finite())
    return factor * z;
  arma::vec y(p, arma::fill::zeros);
  for (arma::uword j = 0; j < factor.n_cols; ++j) {
    const double zj = z[j];
    const double* col = factor.colptr(j);
    for (arma::uword i = 0; i < p; ++i) y[i] = y[i] + zj * col[i];
  }
  return y;
}

// Row `to` of m := row `from`: one element per column, m being column-major.
void copy_row(arma::mat& m, arma::uword from, arma::uword to) {
  double* col = m.memptr();
  for (arma::uword k = 0; k < m.n_cols; ++k, col += m.n_rows) col[to] = col[from];
}

}  // namespace

arma::vec standard_normal_deviates(arma::uword n) {
  arma::vec z(n);
  arma::uword k = 0;
  for (; k + 1 < n; k += 2) {
    double t1, t2, w;
    do {
      const double u1 = R::runif(0.0, 32767.0);
      const double u2 = R::runif(0.0, 32767.0);
      t1 = (u1 + u1) * kPairScale - 1.0;
      t2 = (u2 + u2) * kPairScale - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    const double scale = std::sqrt((std::log(w) * -2.0) / w);
    z[k] = t1 * scale;
    z[k + 1] = t2 * scale;
  }
  if (k < n) {
    double t1, t2, w;
    do {
      const double u1 = R::runif(0.0, 1.0);
      const double u2 = R::runif(0.0, 1.0);
      t1 = (u1 + u1) - 1.0;
      t2 = (u2 + u2) - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    z[k] = t1 * std::sqrt((std::log(w) * -2.0) / w);
  }
  return z;
}

Rcpp::List run_adaptive_mcmc(const SamplerModel& model, const arma::vec& stretch,
                             const arma::vec& data_stress, const arma::vec& init_params,
                             const arma::vec& prior_means, const arma::vec& prior_sds,
                             unsigned int n_params, unsigned int batch_len,
                             unsigned long adapt_end_arg, unsigned long chain_len_arg,
                             double scale_step, const arma::vec& target_rates, double ig_shape,
                             double ig_scale, unsigned long window_len_arg, bool use_window,
                             bool adapt, unsigned long print_every_arg, unsigned int n_fits) {
  // Counts are used as unsigned 32-bit values throughout.
  const u32 a = n_params, b = batch_len, n = static_cast<u32>(chain_len_arg);
  const u32 adapt_end = static_cast<u32>(adapt_end_arg);
  const u32 window_len = static_cast<u32>(window_len_arg);
  const u32 print_every = static_cast<u32>(print_every_arg);

  // Limits the algorithm relies on, checked before any work or random draw.
  require(a == model.n_params, "n_params must be " + std::to_string(model.n_params) +
                                   " for this model, not " + std::to_string(a) + ".");
  require(b >= 1, "batch_len must be at least 1.");
  require(print_every >= 1, "print_every must be at least 1.");
  require(n >= 1, "chain_len must be at least 1.");

  const arma::uword n_chain_cols = a + model.n_derived + 1;
  const arma::uword err_col = a + model.n_derived;

  // Set-up.
  arma::mat closest_fits(n_fits, a + 2);
  closest_fits.fill(1000000.0);
  // param_chain is the widest chain matrix. Refuse a chain it cannot hold
  // (32-bit element counts) before the rate vector and log_chain, which
  // could otherwise take tens of gigabytes first, are allocated and zeroed.
  if (static_cast<std::uint64_t>(n) * n_chain_cols > 0xFFFFFFFFull)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  arma::vec accept_rates((n - 1) / b, arma::fill::zeros);
  arma::mat log_chain(n, a, arma::fill::zeros);
  arma::mat param_chain(n, n_chain_cols, arma::fill::zeros);

  arma::vec curr_params = model.to_log(init_params);
  log_chain.row(0) = curr_params.t();
  param_chain.row(0).cols(0, a - 1) = init_params.t();
  model.start_stretches(init_params, param_chain);

  const StretchTerms terms = stretch_terms(stretch);
  arma::vec curr_fit, prop_fit;
  model.stress(curr_params, model.to_model(curr_params), stretch, terms, curr_fit);
  const double err0 = ave_rel_err(data_stress, curr_fit);
  param_chain(0, err_col) = err0;
  closest_fits(0, 0) = 1.0;
  closest_fits(0, 1) = err0;
  for (u32 k = 0; k < a; ++k) closest_fits(0, 2 + k) = param_chain(0, k);

  arma::mat prop_cov = arma::diagmat(prior_sds) * 0.2;
  double cov_scale = 1.0;
  u32 n_accepted = 0;

  const IidTLik lik = iid_t_lik(data_stress.n_elem, ig_shape, ig_scale);
  // The current state's log likelihood depends only on its fit: computed
  // when first needed and carried over from the proposal on acceptance.
  double log_lik_curr = 0.0;
  bool have_log_lik_curr = false;

  arma::vec curr_prior(a), prop_prior(a);
  bool have_curr_prior = false;

  // The proposal factor is recomputed only when the covariance changes
  // (unless it is not symmetric, when every draw repeats the warning).
  arma::mat factor;
  bool factor_current = false, factor_finite = false;

  // Iterations to the next batch boundary and progress line, counted down
  // instead of dividing by b and print_every every iteration.
  u32 to_boundary = b, to_progress = print_every, batch = 0;
  for (u32 i = 1; i < n; ++i) {
    const u32 j = i - 1;

    // Proposal.
    const bool symmetric = check_proposal_cov(curr_params, prop_cov);
    if (!factor_current || !symmetric) {
      if (!proposal_factor(prop_cov, factor))
        throw std::runtime_error(
            "mvnrnd(): given covariance matrix is not symmetric positive semi-definite");
      factor_current = symmetric;
      factor_finite = factor.is_finite();
    }
    const arma::vec z = standard_normal_deviates(a);
    arma::vec prop_params = factor_times(factor, factor_finite, z);
    prop_params += curr_params;

    const arma::vec prop_model = model.to_model(prop_params);
    model.stress(prop_params, prop_model, stretch, terms, prop_fit);

    // Acceptance probability: prior ratio, then the likelihood ratio unless
    // the prior ratio is 0; min(1, r) with a NaN r giving 1.
    double accept_prob = 0.0, log_lik_prop = 0.0;
    // Prior ratio as a running product of per-parameter density ratios; the
    // current state's densities are kept until it changes.
    if (!have_curr_prior) {
      for (u32 k = 0; k < a; ++k)
        curr_prior(k) = R::dnorm(curr_params(k), prior_means(k), prior_sds(k), false);
      have_curr_prior = true;
    }
    double prior = 1.0;
    for (u32 k = 0; k < a; ++k) {
      prop_prior(k) = R::dnorm(prop_params(k), prior_means(k), prior_sds(k), false);
      prior *= prop_prior(k) / curr_prior(k);
    }
    if (prior != 0.0) {
      log_lik_prop = iid_t_log_lik(lik, data_stress, prop_fit);
      if (!have_log_lik_curr) {
        log_lik_curr = iid_t_log_lik(lik, data_stress, curr_fit);
        have_log_lik_curr = true;
      }
      const double r = prior * std::exp(log_lik_prop - log_lik_curr);
      accept_prob = r < 1.0 ? r : 1.0;
    }

    const double u = R::runif(0.0, 1.0);
    if (accept_prob >= u) {
      const double fit_err = ave_rel_err(data_stress, prop_fit);
      log_chain.row(i) = prop_params.t();
      param_chain.row(i).cols(0, err_col - 1) = prop_model.t();
      param_chain(i, err_col) = fit_err;
      curr_fit.swap(prop_fit);
      curr_params = prop_params;
      log_lik_curr = log_lik_prop;
      curr_prior.swap(prop_prior);
      ++n_accepted;
      alter_closest_fits(closest_fits, n_fits, fit_err, static_cast<double>(i),
                         prop_model.head(a));
    } else {
      copy_row(log_chain, j, i);
      copy_row(param_chain, j, i);
    }

    if (--to_boundary == 0) {
      to_boundary = b;
      const double rate = static_cast<double>(n_accepted) / static_cast<double>(b);
      accept_rates(batch++) = rate;
      if (adapt && i <= adapt_end) {
        if (rate < arma::min(target_rates)) {
          cov_scale = (cov_scale * scale_step) * scale_step;
        } else if (rate > arma::max(target_rates)) {
          cov_scale = (2.0 - scale_step) * (cov_scale * (2.0 - scale_step));
        }
        const bool windowed = use_window && i > window_len;
        const u32 first = windowed ? i - window_len : 1u;
        const arma::mat emp_cov = window_cov(log_chain, first, i);
        prop_cov = (emp_cov + arma::eye(a, a) * 0.00001) * cov_scale;
        factor_current = false;
      }
      n_accepted = 0;
    }

    if (--to_progress == 0) {
      to_progress = print_every;
      Rcpp::Rcout << "iteration: " << i << "\n";
    }
  }

  // The R copies are allocated by R, whose failure is a long jump; each
  // chain is released once copied, so that at most one chain is held twice.
  Rcpp::List result;
  run_protected([&] {
    result = Rcpp::List(5);
    result[0] = Rcpp::wrap(log_chain);
    log_chain.reset();
    result[1] = Rcpp::wrap(param_chain);
    param_chain.reset();
    result[2] = Rcpp::wrap(accept_rates);
    result[3] = Rcpp::wrap(prop_cov);
    result[4] = Rcpp::wrap(closest_fits);
  });
  return result;
}
