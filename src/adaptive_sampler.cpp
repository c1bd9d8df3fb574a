#include "fp_exact.h"
#include "adaptive_sampler.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "chain_rng.h"
#include "fit_tracking.h"
#include "update_terms.h"

// Warm-up (rows 1 .. warmup - 1 of a chain, 0-based):
//  * a first tenth adapts only the scale, with the starting shape of the
//    proposal (the Laplace approximation), so that chains started away from
//    the mode reach it before any covariance is learnt from their path;
//  * the rest is cut into windows of lengths 1 : 2 : 4. Within a window the
//    running mean and co-moments (Welford) of its rows are kept; at every
//    batch boundary the proposal's shape becomes their covariance blended
//    with the shape the previous window ended with, which carries the
//    weight of half a window. A window thus starts from what the last one
//    learnt and forgets the earliest, least representative part of the path.
//  * the log scale follows Robbins-Monro steps (i + 1)^-0.6 (alpha - target)
//    with alpha the acceptance probability of each proposal.
//  * with natural-scale steps, the same windows and blends give the shape of
//    the natural values (exponentials of the log parameters, the offset as
//    it is), starting from the first shape carried to the natural scale.
// Rows after jumps and natural-scale steps adapt neither. From row `warmup`
// on, shapes and scale stay as the warm-up left them.
namespace {

typedef std::uint32_t u32;

constexpr double kStageOneFraction = 0.1;
constexpr int kWindows = 3;
constexpr double kStepDecay = 0.6;
// The natural-scale steps are the shape's factor times 2.38 / sqrt(d), the
// classic scaling of a Gaussian target.
constexpr double kNaturalStep = 2.38;
// Relative ridge and absolute floor of the learnt variances: they keep the
// shape positive definite without changing any variance measurably.
constexpr double kRelativeRidge = 1e-5;
constexpr double kVarianceFloor = 1e-14;
constexpr std::uint64_t kWorkBetweenInterruptChecks = std::uint64_t(1) << 18;
constexpr std::uint64_t kIterationWork = 64;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows of the warm-up's last window kept, evenly spaced, to judge the
// independent proposal against.
constexpr std::uint64_t kGateRows = 256;
// The kind code of "L'Ecuyer-CMRG" in the last two digits of .Random.seed[1].
constexpr int kCmrgKind = 7;

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

// Running mean and co-moment matrix of the rows added since the last reset.
struct Moments {
  arma::vec mean, delta;
  arma::mat comoment;
  double count = 0.0;
  void reset(arma::uword a) {
    mean.zeros(a);
    delta.zeros(a);
    comoment.zeros(a, a);
    count = 0.0;
  }
  // The running mean alone (for rows whose co-moments are not needed).
  void add_to_mean(const arma::vec& x) {
    count += 1.0;
    for (arma::uword k = 0; k < x.n_elem; ++k) {
      delta[k] = x[k] - mean[k];
      mean[k] += delta[k] / count;
    }
  }
  void add(const arma::vec& x) {
    add_to_mean(x);
    const arma::uword a = x.n_elem;
    for (arma::uword j = 0; j < a; ++j) {
      const double dj = x[j] - mean[j];
      for (arma::uword k = 0; k <= j; ++k) comoment(k, j) += delta[k] * dj;
    }
  }
  arma::mat covariance() const {
    arma::mat c = arma::symmatu(comoment) / (count - 1.0);
    return c;
  }
};

// Row r of the lower-triangular product factor * z, summed from the first
// column on.
inline double lower_row_product(const arma::mat& factor, const arma::vec& z, arma::uword r) {
  double s = 0.0;
  for (arma::uword c = 0; c <= r; ++c) s += factor(r, c) * z[c];
  return s;
}

// The shape regularised relative to its own variances.
arma::mat regularised(arma::mat shape) {
  for (arma::uword k = 0; k < shape.n_rows; ++k) {
    double v = shape(k, k);
    if (!(v > kVarianceFloor)) v = kVarianceFloor;
    shape(k, k) = v + kRelativeRidge * v;
  }
  return shape;
}

// A window's shape: the covariance of its rows blended with the shape the
// previous window ended with, which carries the weight `w_prev`.
arma::mat blended_shape(const Moments& m, const arma::mat& prev, double w_prev) {
  return regularised((m.covariance() * m.count + prev * w_prev) / (m.count + w_prev));
}

// Lower Cholesky factor of `shape`; false when it is not positive definite.
bool lower_factor(const arma::mat& shape, arma::mat& factor) {
  if (!shape.is_finite()) return false;
  arma::mat f;
  if (!arma::chol(f, shape, "lower")) return false;
  factor = f;
  return true;
}

// The natural scale of a state: the exponentials of the `a` log-scale
// parameters; an offset after them is on the natural scale already.
void to_natural_scale(const arma::vec& p, arma::uword a, arma::vec& out) {
  for (arma::uword k = 0; k < p.n_elem; ++k) out[k] = k < a ? std::exp(p[k]) : p[k];
}

// The derivative of the natural scale with respect to the state, coordinate
// by coordinate.
arma::vec natural_scale_gradient(const arma::vec& p, arma::uword a) {
  arma::vec g(p.n_elem);
  to_natural_scale(p, a, g);
  for (arma::uword k = a; k < p.n_elem; ++k) g[k] = 1.0;
  return g;
}

// Which rows a chain stores: every `thin`-th of the warm-up from row 0 on,
// and every `thin`-th after it, counted from the warm-up's end (0-based row
// r; in 1-based rows, 1, 1 + thin, ... and warmup + thin, warmup + 2 thin).
inline bool stored_row(std::uint64_t r, std::uint64_t warmup, std::uint64_t thin) {
  if (r < warmup) return r % thin == 0;
  return (r + 1 - warmup) % thin == 0 && r + 1 > warmup;
}

double log_prior(const arma::vec& p, const arma::vec& means, const arma::vec& sds) {
  double s = 0.0;
  for (arma::uword k = 0; k < p.n_elem; ++k) {
    const double z = (p[k] - means[k]) / sds[k];
    s -= 0.5 * z * z;
  }
  return s;
}

double sum_sq_residuals(const arma::vec& data, const arma::vec& fit) {
  double s = 0.0;
  for (arma::uword i = 0; i < data.n_elem; ++i) {
    const double r = data[i] - fit[i];
    s += r * r;
  }
  return s;
}

}  // namespace

namespace {

// One chain's segment: its settings and state as read from R, then what the
// run stores and where it leaves the chain (apart from other chains' on
// cache lines of its own).
struct alignas(64) Segment {
  arma::uword a = 0, d = 0, width = 0;
  bool with_offset = false;
  arma::vec means, sds;  // of the state, the offset's prior last
  StretchTerms terms;
  IidTLik lik;
  std::uint64_t warmup = 0, n_rows = 0, thin = 1, print_every = 1;
  std::uint64_t rows_done = 0, warmup_start = 0, end = 0;
  unsigned int batch_len = 1, n_fits = 1;
  double target_rate = 0.3, jump_prob = 0.0, jump_factor = 1.0, natural_prob = 0.0;
  bool learn_shape = true, has_start = false;
  arma::vec start;
  // The independent proposal (see run_segment): its settings, and once the
  // warm-up has set it, its centre and shape with the shape's factor.
  double indep_prob = 0.0, indep_gate = 1.0, indep_rate = kNaN;
  unsigned int indep_df = 5, indep_probes = 0;
  bool have_indep = false;
  arma::vec indep_mean;
  arma::mat indep_shape, indep_factor;
  // The chain's state, which the run updates.
  arma::vec curr;
  arma::mat cov, factor;
  arma::mat natural_cov, natural_factor;  // the shape of the natural-scale steps
  double log_scale = 0.0;
  u32 n_accepted = 0;
  arma::mat closest;
  // What the run stores.
  arma::mat log_out, param_out;
  arma::vec rows_out, sse_out, moves_out, rates;
  std::uint64_t n_moves = 0;
};

// A segment's settings and chain state, read from R (on R's thread).
Segment parse_segment(const SamplerModel& model, const arma::vec& stretch,
                      const arma::vec& data_stress, const arma::vec& prior_means,
                      const arma::vec& prior_sds, double ig_shape, double ig_scale,
                      const Rcpp::List& state, unsigned long warmup_arg, unsigned long n_rows_arg,
                      unsigned long thin_arg, unsigned int batch_len, double target_rate,
                      unsigned int n_fits, unsigned long print_every_arg) {
  const arma::uword a = model.n_params;
  // With `state$offset_prior` = c(mean, sd) the state has one more entry, an
  // additive stress offset on the natural scale with a normal prior: the fit
  // is the model's stress plus the offset. It is the last column of both
  // stored chains and of the closest fits.
  const bool with_offset =
      state.containsElementNamed("offset_prior") && !Rf_isNull(state["offset_prior"]);
  arma::vec means = prior_means, sds = prior_sds;
  if (with_offset) {
    const arma::vec op = Rcpp::as<arma::vec>(state["offset_prior"]);
    require(op.n_elem == 2 && op.is_finite() && op[1] > 0.0,
            "state$offset_prior must be a finite mean and a positive sd.");
    means.resize(a + 1);
    sds.resize(a + 1);
    means[a] = op[0];
    sds[a] = op[1];
  }
  const arma::uword d = a + (with_offset ? 1 : 0);  // length of the state
  const arma::uword width = a + model.n_derived + 1 + (with_offset ? 1 : 0);
  const std::uint64_t warmup = warmup_arg, n_rows = n_rows_arg, thin = thin_arg;
  const std::uint64_t print_every = print_every_arg;
  require(thin >= 1, "thin must be at least 1.");
  require(batch_len >= 1, "batch_len must be at least 1.");
  require(print_every >= 1, "print_every must be at least 1.");
  require(n_fits >= 1, "n_fits must be at least 1.");
  require(prior_means.n_elem == a && prior_sds.n_elem == a,
          "prior_means and prior_sds must have " + std::to_string(a) + " entries.");
  require(stretch.n_elem == data_stress.n_elem && stretch.n_elem >= 2,
          "stretch and data_stress must have the same length, at least 2.");
  require(target_rate > 0.0 && target_rate < 1.0, "target_rate must lie in (0, 1).");

  arma::vec curr = Rcpp::as<arma::vec>(state["params"]);
  arma::mat cov = Rcpp::as<arma::mat>(state["prop_cov"]);
  double log_scale = Rcpp::as<double>(state["log_scale"]);
  const std::uint64_t rows_done = static_cast<std::uint64_t>(Rcpp::as<double>(state["rows_done"]));
  u32 n_accepted = state.containsElementNamed("n_accepted")
                       ? static_cast<u32>(Rcpp::as<double>(state["n_accepted"]))
                       : 0u;
  // A share of the proposals is a long jump, `jump_factor` times the usual
  // step: the kernel stays symmetric, and chains cross the long, narrowing
  // tails of these posteriors that one fixed step size handles badly.
  const double jump_prob = state.containsElementNamed("jump_prob") ? Rcpp::as<double>(state["jump_prob"]) : 0.0;
  const double jump_factor = state.containsElementNamed("jump_factor") ? Rcpp::as<double>(state["jump_factor"]) : 1.0;
  require(jump_prob >= 0.0 && jump_prob < 1.0 && jump_factor > 0.0,
          "jump_prob must lie in [0, 1) and jump_factor be positive.");
  // A share `natural_prob` of the proposals steps on the natural scale of the
  // parameters (see run_segment).
  const double natural_prob =
      state.containsElementNamed("natural_prob") ? Rcpp::as<double>(state["natural_prob"]) : 0.0;
  require(natural_prob >= 0.0 && jump_prob + natural_prob < 1.0,
          "natural_prob must be at least 0, and below 1 with jump_prob.");
  // After the warm-up, a share `indep_prob` of the proposals may ignore the
  // current state (run_segment); `indep_gate` is the estimated acceptance
  // rate they must reach for the chain to use them.
  const double indep_prob =
      state.containsElementNamed("indep_prob") ? Rcpp::as<double>(state["indep_prob"]) : 0.0;
  const double indep_gate =
      state.containsElementNamed("indep_gate") ? Rcpp::as<double>(state["indep_gate"]) : 1.0;
  const double indep_df_arg =
      state.containsElementNamed("indep_df") ? Rcpp::as<double>(state["indep_df"]) : 5.0;
  const double indep_probes_arg =
      state.containsElementNamed("indep_probes") ? Rcpp::as<double>(state["indep_probes"]) : 256.0;
  require(indep_prob >= 0.0 && indep_prob < 1.0 && indep_gate >= 0.0 && indep_gate <= 1.0,
          "indep_prob must lie in [0, 1) and indep_gate in [0, 1].");
  require(indep_df_arg >= 1.0 && indep_df_arg <= 100.0 && indep_df_arg == std::floor(indep_df_arg) &&
              indep_probes_arg >= 1.0 && indep_probes_arg <= 1e5 &&
              indep_probes_arg == std::floor(indep_probes_arg),
          "indep_df must be a whole number in [1, 100] and indep_probes one in [1, 1e5].");
  require(curr.n_elem == d && curr.is_finite(),
          "state$params must be " + std::to_string(d) + " finite values (log-scale parameters" +
              (with_offset ? ", then the offset)." : ")."));
  require(cov.n_rows == d && cov.n_cols == d, "state$prop_cov must be a square matrix of side " +
                                                  std::to_string(d) + ".");
  arma::mat closest;
  if (state.containsElementNamed("closest_fits") && !Rf_isNull(state["closest_fits"])) {
    closest = Rcpp::as<arma::mat>(state["closest_fits"]);
    require(closest.n_rows == n_fits && closest.n_cols == d + 2,
            "state$closest_fits does not match n_fits and the model.");
  } else {
    closest = arma::mat(n_fits, d + 2);
    closest.fill(kEmptyFitError);
  }
  // A warm-up runs from row `warmup_start` (0 for a new chain; later when a
  // chain that mixed badly warms up again from where it stands).
  const std::uint64_t warmup_start =
      state.containsElementNamed("warmup_start")
          ? static_cast<std::uint64_t>(Rcpp::as<double>(state["warmup_start"]))
          : 0;
  // Whether the warm-up learns the proposal's shape, or only its scale (for
  // a shape given from elsewhere, such as the rows of all chains).
  const bool learn_shape =
      !state.containsElementNamed("learn_shape") || Rcpp::as<bool>(state["learn_shape"]);
  require(warmup_start <= warmup && (rows_done == warmup_start || rows_done >= warmup),
          "a segment starts a chain, starts a warm-up, or continues after the warm-up.");
  const std::uint64_t end = rows_done + n_rows;
  require(end < (std::uint64_t(1) << 32), "a chain must have fewer than 2^32 rows.");

  arma::mat factor;
  if (!lower_factor(cov, factor)) {
    arma::mat diag_only = arma::diagmat(arma::max(cov.diag(), arma::vec(d).fill(kVarianceFloor)));
    if (!lower_factor(regularised(diag_only), factor))
      throw std::runtime_error("the proposal covariance is not positive definite.");
    cov = diag_only;
  }

  // The natural-scale shape: as given, or for a new chain the log-scale shape
  // carried to the natural scale at the start (to first order).
  arma::mat natural_cov, natural_factor;
  if (natural_prob > 0.0) {
    if (state.containsElementNamed("natural_cov") && !Rf_isNull(state["natural_cov"])) {
      natural_cov = Rcpp::as<arma::mat>(state["natural_cov"]);
      require(natural_cov.n_rows == d && natural_cov.n_cols == d,
              "state$natural_cov must be a square matrix of side " + std::to_string(d) + ".");
    } else {
      const arma::vec g = natural_scale_gradient(curr, a);
      natural_cov = cov % (g * g.t());
    }
    if (!lower_factor(natural_cov, natural_factor)) {
      // Its variances alone, those that overflowed (a state far out on the
      // log scale) or vanished at the floor: steps there are then tiny,
      // and the log-scale steps move the chain on.
      arma::vec v = natural_cov.diag();
      for (double& x : v) {
        if (!std::isfinite(x) || !(x > kVarianceFloor)) x = kVarianceFloor;
      }
      natural_cov = regularised(arma::diagmat(v));
      lower_factor(natural_cov, natural_factor);
    }
  }

  // The starting row of a new chain shows the starting values as given.
  const bool has_start = rows_done == 0 && state.containsElementNamed("start");
  arma::vec start;
  if (has_start) {
    start = Rcpp::as<arma::vec>(state["start"]);
    require(start.n_elem == d, "state$start must have " + std::to_string(d) + " entries.");
  }

  Segment seg;
  seg.a = a;
  seg.d = d;
  seg.width = width;
  seg.with_offset = with_offset;
  seg.means = means;
  seg.sds = sds;
  seg.terms = stretch_terms(stretch);
  seg.lik = iid_t_lik(data_stress.n_elem, ig_shape, ig_scale);
  seg.warmup = warmup;
  seg.n_rows = n_rows;
  seg.thin = thin;
  seg.print_every = print_every;
  seg.rows_done = rows_done;
  seg.warmup_start = warmup_start;
  seg.end = end;
  seg.batch_len = batch_len;
  seg.n_fits = n_fits;
  seg.target_rate = target_rate;
  seg.jump_prob = jump_prob;
  seg.jump_factor = jump_factor;
  seg.natural_prob = natural_prob;
  seg.natural_cov = natural_cov;
  seg.natural_factor = natural_factor;
  seg.learn_shape = learn_shape;
  seg.has_start = has_start;
  seg.start = start;
  seg.curr = curr;
  seg.cov = cov;
  seg.factor = factor;
  seg.log_scale = log_scale;
  seg.n_accepted = n_accepted;
  seg.closest = closest;
  seg.indep_prob = indep_prob;
  seg.indep_gate = indep_gate;
  seg.indep_df = static_cast<unsigned int>(indep_df_arg);
  seg.indep_probes = static_cast<unsigned int>(indep_probes_arg);
  if (state.containsElementNamed("indep_rate") && !Rf_isNull(state["indep_rate"]))
    seg.indep_rate = Rcpp::as<double>(state["indep_rate"]);
  // A chain still warming up sets its own when its warm-up ends.
  if (rows_done >= warmup && state.containsElementNamed("indep_mean") &&
      !Rf_isNull(state["indep_mean"])) {
    const arma::vec m = Rcpp::as<arma::vec>(state["indep_mean"]);
    const arma::mat shape = Rcpp::as<arma::mat>(state["indep_shape"]);
    require(m.n_elem == d && m.is_finite() && shape.n_rows == d && shape.n_cols == d,
            "state$indep_mean and state$indep_shape must describe " + std::to_string(d) +
                " coordinates.");
    require(lower_factor(shape, seg.indep_factor), "state$indep_shape is not positive definite.");
    seg.indep_mean = m;
    seg.indep_shape = shape;
    seg.have_indep = true;
  }
  return seg;
}

// Runs a parsed segment, drawing from `source` (uniform(a, b) as
// R::runif; progress(i) for the progress lines; interrupt_point() where the
// run may be stopped). Touches no R object, so it can run on any thread.
template <class Source>
void run_segment(const SamplerModel& model, const arma::vec& stretch,
                 const arma::vec& data_stress, Segment& seg, Source& source) {
  const arma::uword a = seg.a, d = seg.d, width = seg.width;
  const bool with_offset = seg.with_offset;
  const arma::vec& means = seg.means;
  const arma::vec& sds = seg.sds;
  const std::uint64_t warmup = seg.warmup, thin = seg.thin, print_every = seg.print_every;
  const std::uint64_t rows_done = seg.rows_done, warmup_start = seg.warmup_start, end = seg.end;
  const unsigned int batch_len = seg.batch_len, n_fits = seg.n_fits;
  const double target_rate = seg.target_rate, jump_prob = seg.jump_prob,
               jump_factor = seg.jump_factor, natural_prob = seg.natural_prob;
  const double natural_step = kNaturalStep / std::sqrt(static_cast<double>(d));
  const bool learn_shape = seg.learn_shape;
  arma::vec& curr = seg.curr;
  arma::mat& cov = seg.cov;
  arma::mat& factor = seg.factor;
  // Copies, written back at the end: in a local the compiler can keep them
  // in registers through the loop's stores.
  double log_scale = seg.log_scale;
  u32 n_accepted = seg.n_accepted;
  arma::mat& closest = seg.closest;
  const StretchTerms& terms = seg.terms;
  const IidTLik& lik = seg.lik;

  // The stored rows of this segment.
  std::uint64_t n_stored = 0;
  for (std::uint64_t r = rows_done; r < end; ++r) n_stored += stored_row(r, warmup, thin);
  arma::mat& log_out = seg.log_out;
  arma::mat& param_out = seg.param_out;
  log_out.set_size(n_stored, d);
  param_out.set_size(n_stored, width);
  arma::vec& rows_out = seg.rows_out;
  arma::vec& sse_out = seg.sse_out;
  arma::vec& moves_out = seg.moves_out;
  rows_out.set_size(n_stored);
  sse_out.set_size(n_stored);
  moves_out.set_size(n_stored);
  std::uint64_t n_batches = 0;
  for (std::uint64_t r = std::max<std::uint64_t>(rows_done, 1); r < end; ++r)
    n_batches += (r % batch_len == 0);
  arma::vec& rates = seg.rates;
  rates.set_size(n_batches);

  arma::vec curr_fit(stretch.n_elem), prop_fit(stretch.n_elem);
  // The model's natural-scale values (with critical stretches) and the fit
  // of a state; returns its log posterior.
  auto evaluate = [&](const arma::vec& p, arma::vec& natural, arma::vec& fit) {
    if (!with_offset) {
      natural = model.to_model(p);
      model.stress(p, natural, stretch, terms, fit);
    } else {
      const arma::vec m = p.head(a);
      natural = model.to_model(m);
      model.stress(m, natural, stretch, terms, fit);
      fit += p[a];
    }
    return log_prior(p, means, sds) + iid_t_log_lik(lik, data_stress, fit);
  };
  // The closest fits record the natural-scale parameters, then the offset.
  arma::vec fit_params(d);
  auto natural_params = [&](const arma::vec& p, const arma::vec& natural) -> const arma::vec& {
    for (arma::uword k = 0; k < a; ++k) fit_params[k] = natural[k];
    if (with_offset) fit_params[a] = p[a];
    return fit_params;
  };
  arma::vec curr_natural;
  double curr_lp = evaluate(curr, curr_natural, curr_fit);
  double curr_err = ave_rel_err(data_stress, curr_fit);
  double curr_sse = sum_sq_residuals(data_stress, curr_fit);

  // Warm-up stages, in 0-based rows: [w0, stage_two) scale only (w0 = 1 for
  // a new chain, whose row 0 is its start), then the windows ending at
  // window_end[0..kWindows-1] = warmup.
  const std::uint64_t w0 = warmup_start == 0 ? 1 : warmup_start;
  const std::uint64_t stage_two =
      warmup > w0 ? w0 + static_cast<std::uint64_t>(std::floor((warmup - w0) * kStageOneFraction))
                  : warmup;
  std::uint64_t window_end[kWindows];
  {
    const double span = warmup > stage_two ? static_cast<double>(warmup - stage_two) : 0.0;
    const double total = (1 << kWindows) - 1;
    double cum = 0.0;
    for (int w = 0; w < kWindows; ++w) {
      cum += static_cast<double>(1 << w);
      window_end[w] = stage_two + static_cast<std::uint64_t>(std::floor(span * cum / total));
    }
    window_end[kWindows - 1] = std::max(warmup, stage_two);
  }
  Moments moments, natural_moments;
  moments.reset(d);
  natural_moments.reset(d);
  arma::mat prev_shape = cov;  // the shape the previous window ended with
  arma::mat prev_natural_shape = seg.natural_cov;
  arma::vec curr_on_natural(d);
  int window = 0;
  while (window < kWindows - 1 && rows_done >= window_end[window]) ++window;

  std::uint64_t n_moves = 0, stored = 0, batch = 0, work = 0;
  arma::vec z(d), prop(d), step(d);

  // The independent proposal: a multivariate t with indep_df degrees of
  // freedom, centred on the mean of the warm-up's last window, with the
  // learnt shape as its scale matrix. Where the posterior is close to it,
  // such proposals give nearly independent draws.
  const unsigned int nu = seg.indep_df;
  arma::vec white(d), chi(nu);
  // Its log density at x, up to a constant.
  auto indep_log_density = [&](const arma::vec& x) {
    double q = 0.0;
    for (arma::uword r = 0; r < d; ++r) {
      double s = x[r] - seg.indep_mean[r];
      for (arma::uword c = 0; c < r; ++c) s -= seg.indep_factor(r, c) * white[c];
      white[r] = s / seg.indep_factor(r, r);
      q += white[r] * white[r];
    }
    return -0.5 * (static_cast<double>(nu) + static_cast<double>(d)) *
           std::log1p(q / static_cast<double>(nu));
  };
  // A draw from it: the shape's factor times a standard normal vector,
  // divided by the root of a chi-square over its degrees of freedom.
  auto indep_draw = [&](arma::vec& y) {
    fill_standard_normal_from(source, z.memptr(), d);
    fill_standard_normal_from(source, chi.memptr(), nu);
    double c2 = 0.0;
    for (unsigned int k = 0; k < nu; ++k) c2 += chi[k] * chi[k];
    const double w = std::sqrt(static_cast<double>(nu) / c2);
    for (arma::uword r = 0; r < d; ++r)
      y[r] = seg.indep_mean[r] + w * lower_row_product(seg.indep_factor, z, r);
  };
  // The warm-up's last window: the running mean of its rows, and some of
  // them, evenly spaced, with their log posteriors.
  const std::uint64_t last_start = kWindows > 1 ? window_end[kWindows - 2] : stage_two;
  const bool judge_indep = seg.indep_prob > 0.0 && warmup > last_start && rows_done <= last_start &&
                           end >= warmup;
  const std::uint64_t gate_stride =
      judge_indep ? std::max<std::uint64_t>(1, (warmup - last_start) / kGateRows) : 1;
  Moments last_window;
  last_window.reset(d);
  std::vector<arma::vec> gate_rows;
  std::vector<double> gate_lp;
  // At the warm-up's end: the proposal is set, and used after it when the
  // acceptance rate it would have, estimated from fresh draws of it against
  // the kept rows, reaches indep_gate.
  auto judge_independent_proposal = [&]() {
    if (last_window.count <= static_cast<double>(d + 1)) return;
    seg.indep_mean = last_window.mean;
    seg.indep_shape = cov;
    if (!lower_factor(seg.indep_shape, seg.indep_factor)) return;
    std::vector<double> w_draws(seg.indep_probes), w_rows(gate_rows.size());
    arma::vec y(d), y_natural, y_fit(stretch.n_elem);
    for (unsigned int j = 0; j < seg.indep_probes; ++j) {
      indep_draw(y);
      const double w = evaluate(y, y_natural, y_fit) - indep_log_density(y);
      w_draws[j] = std::isnan(w) ? -kInf : w;
    }
    for (std::size_t i = 0; i < gate_rows.size(); ++i)
      w_rows[i] = gate_lp[i] - indep_log_density(gate_rows[i]);
    double total = 0.0;
    for (double wr : w_rows)
      for (double wd : w_draws) total += wd >= wr ? 1.0 : std::exp(wd - wr);
    seg.indep_rate = total / (static_cast<double>(w_rows.size()) * static_cast<double>(w_draws.size()));
    seg.have_indep = seg.indep_rate >= seg.indep_gate;
  };
  const arma::uword err_col = a + model.n_derived;  // fit_error's column

  auto store = [&](std::uint64_t r) {
    for (arma::uword k = 0; k < d; ++k) log_out(stored, k) = curr[k];
    for (arma::uword k = 0; k < err_col; ++k) param_out(stored, k) = curr_natural[k];
    param_out(stored, err_col) = curr_err;
    if (with_offset) param_out(stored, width - 1) = curr[a];
    rows_out[stored] = static_cast<double>(r + 1);
    sse_out[stored] = curr_sse;
    moves_out[stored] = static_cast<double>(n_moves);
    ++stored;
  };

  std::uint64_t first = rows_done;
  if (seg.has_start) {
    // The starting row shows the starting values as given, with their
    // critical stretches, as the classic sampler's first row does.
    const arma::vec start_model = seg.start.head(a);
    arma::mat row0(1, a + model.n_derived + 1, arma::fill::zeros);
    row0.row(0).cols(0, a - 1) = start_model.t();
    model.start_stretches(start_model, row0);
    for (arma::uword k = 0; k < err_col; ++k) curr_natural[k] = row0(0, k);
  }
  if (rows_done == 0) {
    // Row 0 is the starting state, the first entry of the closest fits.
    closest(0, 0) = 1.0;
    closest(0, 1) = curr_err;
    natural_params(curr, curr_natural);
    for (arma::uword k = 0; k < d; ++k) closest(0, 2 + k) = fit_params[k];
    if (stored_row(0, warmup, thin)) store(0);
    first = 1;
  }

  // The independent proposal's log density at the current state, once
  // needed (NaN: not yet known for this state).
  double curr_lq = kNaN;
  for (std::uint64_t i = first; i < end; ++i) {
    const bool adapting = i < warmup;
    const bool indep = !adapting && seg.have_indep && source.uniform(0.0, 1.0) < seg.indep_prob;
    bool jump = false, natural = false, outside = false;
    if (indep) {
      indep_draw(prop);
    } else {
      fill_standard_normal_from(source, z.memptr(), d);
      const double kind = jump_prob > 0.0 || natural_prob > 0.0 ? source.uniform(0.0, 1.0) : 1.0;
      jump = kind < jump_prob;
      natural = !jump && kind < jump_prob + natural_prob;
      if (natural) {
        // A step on the natural scale, from the state's natural values; one
        // that leaves the positive values is refused.
        for (arma::uword r = 0; r < d; ++r) {
          const double s = lower_row_product(seg.natural_factor, z, r);
          if (r < a) {
            const double v = std::exp(curr[r]) + natural_step * s;
            outside = outside || !(v > 0.0);
            prop[r] = std::log(v);
          } else {
            prop[r] = curr[r] + natural_step * s;
          }
        }
      } else {
        const double scale = std::exp(log_scale) * (jump ? jump_factor : 1.0);
        for (arma::uword r = 0; r < d; ++r) prop[r] = curr[r] + scale * lower_row_product(factor, z, r);
      }
    }
    arma::vec prop_natural;
    const double prop_lp = outside ? -kInf : evaluate(prop, prop_natural, prop_fit);
    double log_ratio = prop_lp - curr_lp;
    if (natural && !outside) {
      // The proposal density on the log scale carries the Jacobian of the
      // natural scale, the product of the exponentials.
      for (arma::uword k = 0; k < a; ++k) log_ratio += curr[k] - prop[k];
    }
    double prop_lq = kNaN;
    if (indep) {
      if (std::isnan(curr_lq)) curr_lq = indep_log_density(curr);
      prop_lq = indep_log_density(prop);
      log_ratio += curr_lq - prop_lq;
    }
    const double u = source.uniform(0.0, 1.0);
    double alpha = 0.0;
    if (!std::isnan(log_ratio) && prop_lp > -kInf) alpha = log_ratio >= 0.0 ? 1.0 : std::exp(log_ratio);
    if (alpha > 0.0 && u <= alpha) {
      curr = prop;
      curr_natural = prop_natural;
      curr_fit.swap(prop_fit);
      curr_lp = prop_lp;
      curr_lq = prop_lq;
      curr_err = ave_rel_err(data_stress, curr_fit);
      curr_sse = sum_sq_residuals(data_stress, curr_fit);
      ++n_moves;
      ++n_accepted;
      if (with_offset) {
        alter_closest_fits(closest, n_fits, curr_err, static_cast<double>(i),
                           natural_params(curr, curr_natural));
      } else {
        alter_closest_fits(closest, n_fits, curr_err, static_cast<double>(i), curr_natural.head(a));
      }
      work += n_fits + 2 * data_stress.n_elem;
    }
    if (adapting && !jump && !natural) {
      log_scale += std::pow(static_cast<double>(i - warmup_start) + 1.0, -kStepDecay) *
                   (alpha - target_rate);
      if (learn_shape && i >= stage_two) {
        moments.add(curr);
        if (natural_prob > 0.0) {
          to_natural_scale(curr, a, curr_on_natural);
          natural_moments.add(curr_on_natural);
        }
        const bool window_done = i + 1 == window_end[window];
        if ((i % batch_len == 0 || window_done) && moments.count > static_cast<double>(d + 1)) {
          const double w_prev = 0.5 * static_cast<double>(window_end[window] -
                                                          (window ? window_end[window - 1] : stage_two));
          const arma::mat shape = blended_shape(moments, prev_shape, w_prev);
          arma::mat f;
          if (lower_factor(shape, f)) {
            cov = shape;
            factor = f;
          }
          if (natural_prob > 0.0) {
            const arma::mat nat = blended_shape(natural_moments, prev_natural_shape, w_prev);
            if (lower_factor(nat, f)) {
              seg.natural_cov = nat;
              seg.natural_factor = f;
            }
          }
        }
        if (window_done) {
          prev_shape = cov;
          prev_natural_shape = seg.natural_cov;
          moments.reset(d);
          natural_moments.reset(d);
          if (window < kWindows - 1) ++window;
        }
      }
    }
    if (judge_indep && adapting && i >= last_start) {
      last_window.add_to_mean(curr);
      if ((i - last_start) % gate_stride == 0) {
        gate_rows.push_back(curr);
        gate_lp.push_back(curr_lp);
      }
      if (i + 1 == warmup) judge_independent_proposal();
    }
    if (i % batch_len == 0) {
      rates[batch++] = static_cast<double>(n_accepted) / static_cast<double>(batch_len);
      n_accepted = 0;
    }
    if (stored_row(i, warmup, thin)) store(i);
    if (i % print_every == 0) source.progress(i);
    work += data_stress.n_elem + kIterationWork;
    if (work >= kWorkBetweenInterruptChecks) {
      work = 0;
      source.interrupt_point();
    }
  }
  seg.n_moves = n_moves;
  seg.log_scale = log_scale;
  seg.n_accepted = n_accepted;
}

// An R vector without the one-column dim that Armadillo vectors get.
Rcpp::NumericVector plain_vector(const arma::vec& x) {
  return Rcpp::NumericVector(x.begin(), x.end());
}

// A run segment as R sees it: its stored rows, and the state to continue
// the chain from.
Rcpp::List segment_result(const Segment& seg, const Rcpp::List& state) {
  const arma::mat& cov = seg.cov;
  const double log_scale = seg.log_scale;
  // The state of the next segment keeps the shape and the log scale apart,
  // so that a continued chain draws exactly what one long run would; the
  // proposal covariance itself is reported beside it.
  const arma::mat proposal_cov = cov * std::exp(2.0 * log_scale);

  Rcpp::List next = Rcpp::List::create(
      Rcpp::Named("params") = Rcpp::wrap(seg.curr), Rcpp::Named("prop_cov") = Rcpp::wrap(cov),
      Rcpp::Named("log_scale") = log_scale, Rcpp::Named("rows_done") = static_cast<double>(seg.end),
      Rcpp::Named("n_accepted") = static_cast<double>(seg.n_accepted),
      Rcpp::Named("closest_fits") = Rcpp::wrap(seg.closest), Rcpp::Named("jump_prob") = seg.jump_prob,
      Rcpp::Named("jump_factor") = seg.jump_factor);
  if (seg.natural_prob > 0.0) {
    next.push_back(seg.natural_prob, "natural_prob");
    next.push_back(Rcpp::wrap(seg.natural_cov), "natural_cov");
  }
  if (seg.indep_prob > 0.0) {
    next.push_back(seg.indep_prob, "indep_prob");
    next.push_back(seg.indep_gate, "indep_gate");
    next.push_back(static_cast<double>(seg.indep_df), "indep_df");
    next.push_back(static_cast<double>(seg.indep_probes), "indep_probes");
    next.push_back(seg.indep_rate, "indep_rate");
    if (seg.have_indep) {
      next.push_back(plain_vector(seg.indep_mean), "indep_mean");
      next.push_back(Rcpp::wrap(seg.indep_shape), "indep_shape");
    }
  }
  if (seg.with_offset) next.push_back(state["offset_prior"], "offset_prior");
  return Rcpp::List::create(
      Rcpp::Named("log_chain") = Rcpp::wrap(seg.log_out), Rcpp::Named("param_chain") = Rcpp::wrap(seg.param_out),
      Rcpp::Named("rows") = plain_vector(seg.rows_out), Rcpp::Named("sse") = plain_vector(seg.sse_out),
      Rcpp::Named("moves") = plain_vector(seg.moves_out), Rcpp::Named("n_moves") = static_cast<double>(seg.n_moves),
      Rcpp::Named("accept_rates") = plain_vector(seg.rates),
      Rcpp::Named("proposal_cov") = Rcpp::wrap(proposal_cov), Rcpp::Named("state") = next);
}

// A segment run in R's session: R's generator, progress lines on R's
// console, and R's interrupt check.
struct SessionSource {
  double uniform(double a, double b) { return R::runif(a, b); }
  void progress(std::uint64_t i) { Rcpp::Rcout << "iteration: " << i << "\n"; }
  void interrupt_point() { Rcpp::checkUserInterrupt(); }
};

// Thrown in a chain's thread when the run has been asked to stop.
struct SegmentStopped {};

// A segment run on a thread of its own: the chain's own stream of R's
// generator, no progress lines, and a stop flag that R's thread raises.
// Each on a cache line of its own, as the streams change at every draw.
struct alignas(64) ThreadSource {
  CmrgStream stream;
  const std::atomic<bool>* stop;
  double uniform(double a, double b) { return stream.uniform(a, b); }
  void progress(std::uint64_t) {}
  void interrupt_point() {
    if (stop->load(std::memory_order_relaxed)) throw SegmentStopped();
  }
};

}  // namespace

Rcpp::List run_adaptive_segment(const SamplerModel& model, const arma::vec& stretch,
                                const arma::vec& data_stress, const arma::vec& prior_means,
                                const arma::vec& prior_sds, double ig_shape, double ig_scale,
                                const Rcpp::List& state, unsigned long warmup,
                                unsigned long n_rows, unsigned long thin,
                                unsigned int batch_len, double target_rate, unsigned int n_fits,
                                unsigned long print_every) {
  Segment seg = parse_segment(model, stretch, data_stress, prior_means, prior_sds, ig_shape,
                              ig_scale, state, warmup, n_rows, thin, batch_len, target_rate,
                              n_fits, print_every);
  SessionSource source;
  run_segment(model, stretch, data_stress, seg, source);
  return segment_result(seg, state);
}

Rcpp::List run_adaptive_chains(const SamplerModel& model, const arma::vec& stretch,
                               const arma::vec& data_stress, const arma::vec& prior_means,
                               const arma::vec& prior_sds, double ig_shape, double ig_scale,
                               const Rcpp::List& states, const Rcpp::List& seeds,
                               unsigned long warmup, unsigned long n_rows, unsigned long thin,
                               unsigned int batch_len, double target_rate, unsigned int n_fits,
                               unsigned int threads) {
  const std::size_t n_chains = states.size();
  require(seeds.size() == static_cast<R_xlen_t>(n_chains),
          "seeds must hold one generator state per chain.");
  require(threads >= 1, "threads must be at least 1.");
  std::vector<Segment> segs;
  std::vector<ThreadSource> sources;
  std::atomic<bool> stop(false);
  segs.reserve(n_chains);
  sources.reserve(n_chains);
  for (std::size_t k = 0; k < n_chains; ++k) {
    const Rcpp::IntegerVector seed = seeds[k];
    require(seed.size() == 7 && seed[0] % 100 == kCmrgKind,
            "each seed must be a .Random.seed of the L'Ecuyer-CMRG generator.");
    segs.push_back(parse_segment(model, stretch, data_stress, prior_means, prior_sds, ig_shape,
                                 ig_scale, states[k], warmup, n_rows, thin, batch_len,
                                 target_rate, n_fits, std::uint64_t(1) << 62));
    sources.push_back(ThreadSource{CmrgStream(seed.begin() + 1), &stop});
  }

  // Each thread takes the next chain not yet taken; results do not depend
  // on which thread ran a chain, or on how many there were.
  std::atomic<std::size_t> next_chain(0), finished(0);
  std::vector<std::exception_ptr> errors(n_chains);
  std::mutex mutex;
  std::condition_variable all_done;
  auto work = [&]() {
    for (std::size_t k; (k = next_chain.fetch_add(1)) < n_chains;) {
      try {
        run_segment(model, stretch, data_stress, segs[k], sources[k]);
      } catch (...) {
        errors[k] = std::current_exception();
        stop.store(true);
      }
      std::lock_guard<std::mutex> lock(mutex);
      finished.fetch_add(1);
      all_done.notify_one();
    }
  };
  std::vector<std::thread> pool;
  const std::size_t n_threads = std::min<std::size_t>(threads, n_chains);
  for (std::size_t t = 0; t < n_threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started share the chains
    }
  }
  auto join_all = [&]() {
    for (auto& th : pool) th.join();
  };
  if (pool.empty()) {
    work();
  } else {
    // R's thread waits, looking for an interrupt now and then; on one, every
    // chain stops at its next check and is joined before the interrupt goes on.
    try {
      std::unique_lock<std::mutex> lock(mutex);
      while (finished.load() < n_chains) {
        all_done.wait_for(lock, std::chrono::milliseconds(20));
        if (finished.load() < n_chains) {
          lock.unlock();
          Rcpp::checkUserInterrupt();
          lock.lock();
        }
      }
    } catch (...) {
      stop.store(true);
      join_all();
      throw;
    }
    join_all();
  }
  for (std::size_t k = 0; k < n_chains; ++k) {
    if (!errors[k]) continue;
    try {
      std::rethrow_exception(errors[k]);
    } catch (const SegmentStopped&) {
      // stopped because another chain failed: that chain's error is reported
    }
  }

  Rcpp::List results(n_chains), new_seeds(n_chains);
  for (std::size_t k = 0; k < n_chains; ++k) {
    results[k] = segment_result(segs[k], states[k]);
    Rcpp::IntegerVector seed = Rcpp::clone(Rcpp::as<Rcpp::IntegerVector>(seeds[k]));
    sources[k].stream.store(seed.begin() + 1);
    new_seeds[k] = seed;
  }
  return Rcpp::List::create(Rcpp::Named("results") = results, Rcpp::Named("seeds") = new_seeds);
}

double kernel_floor(const SamplerModel& model, const arma::vec& stretch,
                    const arma::vec& data_stress, const arma::vec& params, double ig_shape,
                    double ig_scale, unsigned long n_iter) {
  const arma::uword a = model.n_params;
  require(params.n_elem == a, "params must have " + std::to_string(a) + " entries.");
  const StretchTerms terms = stretch_terms(stretch);
  const IidTLik lik = iid_t_lik(data_stress.n_elem, ig_shape, ig_scale);
  arma::vec fit(stretch.n_elem), z(a), p(a);
  double total = 0.0;
  for (unsigned long i = 0; i < n_iter; ++i) {
    fill_standard_normal(z.memptr(), a);
    for (arma::uword k = 0; k < a; ++k) p[k] = params[k] + 1e-12 * z[k];
    model.stress(p, model.to_model(p), stretch, terms, fit);
    total += iid_t_log_lik(lik, data_stress, fit) + R::runif(0.0, 1.0);
  }
  return total;
}
