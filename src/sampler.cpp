#include "fp_exact.h"  // first: no contraction in anything below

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

void fill_standard_normal(double* z, arma::uword n) {
  RUniforms r;
  fill_standard_normal_from(r, z, n);
}

arma::vec standard_normal_deviates(arma::uword n) {
  arma::vec z(n);
  fill_standard_normal(z.memptr(), n);
  return z;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The first proposal covariance is diagmat(prior_sds) times this.
constexpr double kInitialProposalScale = 0.2;
// Added to the diagonal of the empirical covariance when the proposal adapts.
constexpr double kCovarianceJitter = 0.00001;

// A run checks for a user interrupt whenever it has done about this much
// work since the last check, counted in the elements its steps pass over: an
// iteration the data points (model, likelihood and fit error each go through
// all of them) plus kIterationWork, an acceptance the rows of the
// closest-fits table, an adaptation the chain rows of its covariance. One
// unit is a few nanoseconds, so checks come one to a few milliseconds
// apart, whatever the data length; a check costs some tens of nanoseconds.
constexpr std::uint64_t kWorkBetweenInterruptChecks = std::uint64_t(1) << 18;
// The work of an iteration that does not depend on the data: the proposal
// draw, the transform and the prior densities.
constexpr std::uint64_t kIterationWork = 64;

// The proposal distribution: its covariance, the running multiplier applied
// to the empirical covariance, and the square root of the covariance, which
// is recomputed only when the covariance changes (or, while Armadillo finds
// it not symmetric, at every draw, so that every draw repeats the warning).
struct Proposal {
  arma::mat cov;
  double scale = 1.0;
  arma::mat factor;
  bool factor_current = false, factor_finite = false;
};

// The current state with its model stresses, and what is computed of it when
// first needed and kept until it changes: its prior densities and its log
// likelihood.
struct CurrentState {
  arma::vec params, fit, prior;
  bool have_prior = false;
  double log_lik = 0.0;
  bool have_log_lik = false;
};

// Everything a run keeps from set-up to result.
struct Run {
  arma::mat log_chain, param_chain, closest_fits;
  arma::vec accept_rates;
  Proposal proposal;
  CurrentState curr;
  arma::vec prop_fit, prop_prior;  // model stresses and prior densities of the latest proposal
  StretchTerms terms;              // of the data stretches, for every model evaluation
  IidTLik lik;                     // the likelihood's terms that do not depend on the fit
  u32 n_accepted = 0;              // acceptances in the batch in progress
  u32 batch = 0;                   // batches completed
  // Iterations to the next batch boundary and progress line, counted down
  // instead of dividing by batch_len and print_every every iteration.
  u32 to_boundary = 0, to_progress = 0;
  std::uint64_t work = 0;  // since the last check for a user interrupt
};

// Column of param_chain that holds the fit error.
arma::uword err_col(const SamplerModel& model) { return model.n_params + model.n_derived; }

// Limits the algorithm relies on, checked before any work or random draw.
void check_limits(const SamplerModel& model, const McmcArgs& args) {
  require(args.n_params == model.n_params, "n_params must be " + std::to_string(model.n_params) +
                                               " for this model, not " +
                                               std::to_string(args.n_params) + ".");
  require(args.batch_len >= 1, "batch_len must be at least 1.");
  require(args.print_every >= 1, "print_every must be at least 1.");
  require(args.chain_len >= 1, "chain_len must be at least 1.");
}

// The chains and tables at full size, row 0 from the starting state, and
// the starting proposal. Draws nothing.
Run set_up(const SamplerModel& model, const McmcArgs& args) {
  const u32 a = args.n_params, n = args.chain_len;
  const arma::uword n_chain_cols = err_col(model) + 1;
  Run run;
  run.closest_fits = arma::mat(args.n_fits, a + 2);
  run.closest_fits.fill(kEmptyFitError);
  // param_chain is the widest chain matrix. Refuse a chain it cannot hold
  // (32-bit element counts) before the rate vector and log_chain, which
  // could otherwise take tens of gigabytes first, are allocated and zeroed.
  if (static_cast<std::uint64_t>(n) * n_chain_cols > 0xFFFFFFFFull)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  run.accept_rates = arma::vec((n - 1) / args.batch_len, arma::fill::zeros);
  run.log_chain = arma::mat(n, a, arma::fill::zeros);
  run.param_chain = arma::mat(n, n_chain_cols, arma::fill::zeros);

  CurrentState& curr = run.curr;
  curr.params = model.to_log(args.init_params);
  run.log_chain.row(0) = curr.params.t();
  run.param_chain.row(0).cols(0, a - 1) = args.init_params.t();
  model.start_stretches(args.init_params, run.param_chain);

  run.terms = stretch_terms(args.stretch);
  model.stress(curr.params, model.to_model(curr.params), args.stretch, run.terms, curr.fit);
  const double err0 = ave_rel_err(args.data_stress, curr.fit);
  run.param_chain(0, err_col(model)) = err0;
  run.closest_fits(0, 0) = 1.0;
  run.closest_fits(0, 1) = err0;
  for (u32 k = 0; k < a; ++k) run.closest_fits(0, 2 + k) = run.param_chain(0, k);

  run.proposal.cov = arma::diagmat(args.prior_sds) * kInitialProposalScale;
  run.lik = iid_t_lik(args.data_stress.n_elem, args.ig_shape, args.ig_scale);
  curr.prior = arma::vec(a);
  run.prop_prior = arma::vec(a);
  run.to_boundary = args.batch_len;
  run.to_progress = args.print_every;
  return run;
}

// A draw of the proposal around the current state `curr` (a values):
// curr + D z with D the square root of the proposal covariance.
arma::vec draw_proposal(Proposal& proposal, const arma::vec& curr, u32 a) {
  const bool symmetric = check_proposal_cov(curr, proposal.cov);
  if (!proposal.factor_current || !symmetric) {
    if (!proposal_factor(proposal.cov, proposal.factor))
      throw std::runtime_error(
          "mvnrnd(): given covariance matrix is not symmetric positive semi-definite");
    proposal.factor_current = symmetric;
    proposal.factor_finite = proposal.factor.is_finite();
  }
  const arma::vec z = standard_normal_deviates(a);
  arma::vec prop_params = factor_times(proposal.factor, proposal.factor_finite, z);
  prop_params += curr;
  return prop_params;
}

// Log posterior density (up to its constant) of the log-scale state
// `params` with log likelihood `log_lik`: the sum of its log prior densities
// in index order, plus the log likelihood.
double log_posterior(const McmcArgs& args, const arma::vec& params, double log_lik) {
  double sum = 0.0;
  for (u32 k = 0; k < args.n_params; ++k)
    sum += R::dnorm(params(k), args.prior_means(k), args.prior_sds(k), true);
  return sum + log_lik;
}

// The acceptance probability from the log posteriors of the proposal and of
// the current state, for a ratio of plain densities that is NaN (0 / 0 or
// Inf / Inf of densities that under- or overflow, 0 x Inf, or a NaN log
// likelihood from stresses that overflow). A proposal whose log posterior
// is NaN or -Inf is rejected; any other is accepted from a current state
// whose log posterior is NaN or -Inf; otherwise min(1, exp(difference)),
// where a difference of two infinite log posteriors (NaN) rejects.
double log_space_acceptance(const McmcArgs& args, const arma::vec& prop_params,
                            double log_lik_prop, const CurrentState& curr) {
  const double log_post_prop = log_posterior(args, prop_params, log_lik_prop);
  if (std::isnan(log_post_prop) || log_post_prop == -kInf) return 0.0;
  const double log_post_curr = log_posterior(args, curr.params, curr.log_lik);
  if (std::isnan(log_post_curr) || log_post_curr == -kInf) return 1.0;
  const double r = std::exp(log_post_prop - log_post_curr);
  if (std::isnan(r)) return 0.0;
  return r < 1.0 ? r : 1.0;
}

// The acceptance probability of the proposal `prop_params`, whose model
// stresses are in run.prop_fit: min(1, r) for r = prior ratio x likelihood
// ratio, and 0 without evaluating the likelihood when the prior ratio is 0.
// The prior ratio is the running product of the per-parameter density
// ratios. Where r is NaN the log posteriors decide instead. Leaves the
// proposal's prior densities in run.prop_prior and its log likelihood (0
// when not evaluated) in `log_lik_prop`.
double acceptance_probability(const McmcArgs& args, Run& run, const arma::vec& prop_params,
                              double& log_lik_prop) {
  const u32 a = args.n_params;
  CurrentState& curr = run.curr;
  if (!curr.have_prior) {
    for (u32 k = 0; k < a; ++k)
      curr.prior(k) = R::dnorm(curr.params(k), args.prior_means(k), args.prior_sds(k), false);
    curr.have_prior = true;
  }
  double prior = 1.0;
  for (u32 k = 0; k < a; ++k) {
    run.prop_prior(k) = R::dnorm(prop_params(k), args.prior_means(k), args.prior_sds(k), false);
    prior *= run.prop_prior(k) / curr.prior(k);
  }
  log_lik_prop = 0.0;
  if (prior == 0.0) return 0.0;
  log_lik_prop = iid_t_log_lik(run.lik, args.data_stress, run.prop_fit);
  if (!curr.have_log_lik) {
    curr.log_lik = iid_t_log_lik(run.lik, args.data_stress, curr.fit);
    curr.have_log_lik = true;
  }
  const double r = prior * std::exp(log_lik_prop - curr.log_lik);
  if (std::isnan(r)) return log_space_acceptance(args, prop_params, log_lik_prop, curr);
  return r < 1.0 ? r : 1.0;
}

// Iteration i: a proposal, its acceptance test against one uniform draw,
// and row i of the chains, the proposal's or a copy of row i - 1.
void run_iteration(const SamplerModel& model, const McmcArgs& args, Run& run, u32 i) {
  const u32 a = args.n_params;
  CurrentState& curr = run.curr;
  const arma::vec prop_params = draw_proposal(run.proposal, curr.params, a);
  const arma::vec prop_model = model.to_model(prop_params);
  model.stress(prop_params, prop_model, args.stretch, run.terms, run.prop_fit);
  double log_lik_prop;
  const double accept_prob = acceptance_probability(args, run, prop_params, log_lik_prop);

  const double u = R::runif(0.0, 1.0);
  if (accept_prob >= u) {
    const double fit_err = ave_rel_err(args.data_stress, run.prop_fit);
    run.log_chain.row(i) = prop_params.t();
    run.param_chain.row(i).cols(0, err_col(model) - 1) = prop_model.t();
    run.param_chain(i, err_col(model)) = fit_err;
    curr.fit.swap(run.prop_fit);
    curr.params = prop_params;
    curr.log_lik = log_lik_prop;
    curr.prior.swap(run.prop_prior);
    ++run.n_accepted;
    alter_closest_fits(run.closest_fits, args.n_fits, fit_err, static_cast<double>(i),
                       prop_model.head(a));
    run.work += args.n_fits;
  } else {
    copy_row(run.log_chain, i - 1, i);
    copy_row(run.param_chain, i - 1, i);
  }
  run.work += args.data_stress.n_elem + kIterationWork;
}

// The proposal adapted at the batch boundary i with acceptance rate `rate`:
// the scale moves when the rate lies outside the targets, and the covariance
// becomes the regularised empirical covariance of rows 1 .. i - 1 of the log
// chain, or of the last window_len of them once i exceeds window_len.
void adapt_proposal(const McmcArgs& args, const arma::mat& log_chain, double rate, u32 i,
                    Proposal& proposal, std::uint64_t& work) {
  const double c = args.scale_step;
  if (rate < arma::min(args.target_rates)) {
    proposal.scale = (proposal.scale * c) * c;
  } else if (rate > arma::max(args.target_rates)) {
    proposal.scale = (2.0 - c) * (proposal.scale * (2.0 - c));
  }
  const bool windowed = args.use_window && i > args.window_len;
  const u32 first = windowed ? i - args.window_len : 1u;
  const arma::mat emp_cov = window_cov(log_chain, first, i);
  work += i - first;
  const u32 a = args.n_params;
  proposal.cov = (emp_cov + arma::eye(a, a) * kCovarianceJitter) * proposal.scale;
  proposal.factor_current = false;
}

// The batch boundary at iteration i: the batch's acceptance rate, the
// proposal adapted while adaptation is on, and a new batch.
void batch_boundary(const McmcArgs& args, Run& run, u32 i) {
  run.to_boundary = args.batch_len;
  const double rate = static_cast<double>(run.n_accepted) / static_cast<double>(args.batch_len);
  run.accept_rates(run.batch++) = rate;
  if (args.adapt && i <= args.adapt_end)
    adapt_proposal(args, run.log_chain, rate, i, run.proposal, run.work);
  run.n_accepted = 0;
}

// A user interrupt pending in R ends the run with Rcpp's interrupt
// exception, which unwinds the C++ frames (R's own check would jump over
// them); the routine boundary hands it back to R as R's interrupt.
void check_interrupt(Run& run) {
  run.work = 0;
  Rcpp::checkUserInterrupt();
}

void report_progress(const McmcArgs& args, Run& run, u32 i) {
  run.to_progress = args.print_every;
  Rcpp::Rcout << "iteration: " << i << "\n";
}

// The unnamed list of the five results. The R copies are allocated by R,
// whose failure is a long jump; each chain is released once copied, so that
// at most one chain is held twice.
Rcpp::List run_result(Run& run) {
  Rcpp::List result;
  run_protected([&] {
    result = Rcpp::List(5);
    result[0] = Rcpp::wrap(run.log_chain);
    run.log_chain.reset();
    result[1] = Rcpp::wrap(run.param_chain);
    run.param_chain.reset();
    result[2] = Rcpp::wrap(run.accept_rates);
    result[3] = Rcpp::wrap(run.proposal.cov);
    result[4] = Rcpp::wrap(run.closest_fits);
  });
  return result;
}

}  // namespace

Rcpp::List run_adaptive_mcmc(const SamplerModel& model, const McmcArgs& args) {
  check_limits(model, args);
  Run run = set_up(model, args);
  for (u32 i = 1; i < args.chain_len; ++i) {
    run_iteration(model, args, run, i);
    if (--run.to_boundary == 0) batch_boundary(args, run, i);
    if (--run.to_progress == 0) report_progress(args, run, i);
    if (run.work >= kWorkBetweenInterruptChecks) check_interrupt(run);
  }
  return run_result(run);
}
