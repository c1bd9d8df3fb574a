# Calibration: data handling, default priors and noise settings, the search
# for starting values, and the runs of the native sampler (one or several
# chains, serially or on several cores).

# Collects stretch-stress data from two vectors, a data frame (columns
# `stretch` and `stress`, or the two names given in `y`), or a formula
# `stress ~ stretch` evaluated in `data`. Returns the checked data frame,
# sorted by stretch.
stress_data <- function(x, y = NULL, data = NULL) {
  if (missing(x) || is.null(x)) {
    input_error("x must be the stretches, a data frame with columns stretch and stress, ",
                "or a formula stress ~ stretch.")
  }
  if (inherits(x, "formula")) {
    if (length(x) != 3) input_error("the formula must have the form stress ~ stretch.")
    rhs <- attr(stats::terms(x, data = data), "term.labels")
    if (length(rhs) != 1) {
      input_error("the formula must have one variable on each side (stress ~ stretch), ",
                  "not ", deparse(x), ".")
    }
    env <- environment(x)
    if (is.null(data)) data <- env
    stress <- eval(x[[2]], data, env)
    stretch <- eval(x[[3]], data, env)
    return(check_stress_data(stretch, stress))
  }
  if (is.data.frame(x) || is.list(x) || is.matrix(x)) {
    cols <- if (is.matrix(x)) colnames(x) else names(x)
    wanted <- c(stretch = "stretch", stress = "stress")
    if (!is.null(y)) {
      if (!is.character(y) || length(y) != 2 || anyNA(y)) {
        input_error("with a data frame x, y must name its stretch and stress columns, ",
                    "as in c(\"stretch\", \"stress\"); not ", show_value(y), ".")
      }
      wanted[] <- y
      if (!is.null(names(y)) && all(c("stretch", "stress") %in% names(y))) {
        wanted[] <- y[c("stretch", "stress")]
      }
    }
    miss <- setdiff(wanted, cols)
    if (length(miss)) {
      input_error("x has no column", if (length(miss) > 1) "s", " named ",
                  paste(miss, collapse = " and "), "; name the columns stretch and stress, ",
                  "give their names in y, or use a formula.")
    }
    col <- function(nm) if (is.matrix(x)) x[, nm] else x[[nm]]
    return(check_stress_data(col(wanted[["stretch"]]), col(wanted[["stress"]])))
  }
  if (is.null(y)) {
    input_error("y (the stresses) is missing; give stretch and stress vectors, a data frame ",
                "or a formula.")
  }
  check_stress_data(x, y)
}

# The stretch range beyond the unloaded state, which the defaults scale with.
strain_range <- function(data, what) {
  r <- max(data$stretch) - 1
  if (!(r > 0)) {
    input_error("the largest stretch in the data is ", show_value(max(data$stretch)),
                ", so no ", what, " can be derived from the data; give ", what,
                " explicitly.")
  }
  r
}

#' Default priors for calibrating a tendon model
#'
#' The samplers put an independent normal prior on the natural logarithm of
#' every model parameter. These defaults are weakly informative and scale
#' with the data: with \eqn{r} = (largest stretch - 1) and \eqn{S} = the
#' largest absolute stress,
#' \itemize{
#'   \item `fib_modulus`: mean `log(2 * S / r)`, sd 1. A fibril population
#'     taut over about half the stretch range reaches the stress \eqn{S}
#'     with this modulus.
#'   \item `ncm_modulus`: mean `log(2 * S / r / 300)`, sd 2. In tendon the
#'     matrix is two to three orders of magnitude softer than the fibrils;
#'     the wide sd leaves this poorly identified parameter to the data.
#'   \item `lower_excess`: mean `log(r / 5)`, sd 1 (fibrils start to become
#'     taut in the first part of the range).
#'   \item `mode_gap`, `upper_gap` (GT): mean `log(r / 4)`, sd 1 each;
#'     `width` (ST): mean `log(r / 2)`, sd 1.
#' }
#' So the prior medians place the whole critical-stretch distribution inside
#' the tested stretch range, and one prior sd is a factor of about 2.7.
#' Because the prior sds also set the sampler's first proposal (a diagonal
#' covariance of 0.2 times the sds), very small sds slow the first
#' adaptation down.
#'
#' @inheritParams calibrate
#' @return A list with elements `mean` and `sd`, named numeric vectors (log
#'   scale) in the model's parameter order. Modify it and pass it to
#'   [calibrate()] as `priors`.
#' @seealso [calibrate()]
#' @examples
#' pr <- default_priors(tendon_example, model = "gt")
#' exp(pr$mean)   # prior medians on the natural scale
#' pr$sd["fib_modulus"] <- 0.5
#' @export
default_priors <- function(x, y = NULL, data = NULL, model = c("gt", "st")) {
  model <- check_model(model)
  d <- stress_data(x, y, data)
  prior_defaults(d, model)
}

prior_defaults <- function(data, model) {
  r <- strain_range(data, "default priors")
  s <- max(abs(data$stress))
  if (!(s > 0)) {
    input_error("every stress in the data is 0, so no default priors can be derived; ",
                "give priors explicitly.")
  }
  fib <- log(2 * s / r)
  mean <- c(ncm_modulus = fib - log(300), fib_modulus = fib, lower_excess = log(r / 5))
  sd <- c(ncm_modulus = 2, fib_modulus = 1, lower_excess = 1)
  if (model == "gt") {
    mean <- c(mean, mode_gap = log(r / 4), upper_gap = log(r / 4))
    sd <- c(sd, mode_gap = 1, upper_gap = 1)
  } else {
    mean <- c(mean, width = log(r / 2))
    sd <- c(sd, width = 1)
  }
  list(mean = mean, sd = sd)
}

# Merges user priors (a list with `mean` and/or `sd`, possibly naming only
# some parameters) into the defaults.
resolve_priors <- function(priors, data, model) {
  info <- model_info(model)
  if (is.null(priors)) return(prior_defaults(data, model))
  if (!is.list(priors) || is.null(names(priors)) ||
      length(setdiff(names(priors), c("mean", "sd")))) {
    input_error("priors must be a list with elements mean and/or sd (named vectors of the ",
                "prior means and standard deviations of the log parameters), as ",
                "default_priors() returns.")
  }
  full <- all(info$params %in% names(priors$mean)) && all(info$params %in% names(priors$sd))
  out <- if (full) list(mean = NULL, sd = NULL) else prior_defaults(data, model)
  if (!is.null(priors$mean)) {
    m <- check_params(priors$mean, model, "priors$mean", positive = FALSE, partial = TRUE)
    out$mean[names(m$values)] <- m$values
  }
  if (!is.null(priors$sd)) {
    s <- check_params(priors$sd, model, "priors$sd", positive = TRUE, partial = TRUE)
    out$sd[names(s$values)] <- s$values
  }
  list(mean = out$mean[info$params], sd = out$sd[info$params])
}

# Default inverse-gamma scale: ig_shape times the square of 0.5% of the
# stress range (see calibrate's documentation).
default_ig_scale <- function(data, ig_shape) {
  spread <- diff(range(data$stress))
  if (!(spread > 0)) {
    input_error("all stresses in the data are equal, so no default ig_scale can be ",
                "derived; give ig_scale explicitly.")
  }
  ig_shape * (0.005 * spread)^2
}

# Log of the integrated Student t likelihood of fits with sums of squared
# residuals `sse` to n data points: n-variate t with 2 * ig_shape degrees of
# freedom and scale (ig_scale / ig_shape) times the identity.
t_log_lik <- function(sse, n, ig_shape, ig_scale) {
  nu <- 2 * ig_shape
  c <- ig_scale / ig_shape
  h <- (n + nu) / 2
  lgamma(h) - lgamma(nu / 2) - (n / 2) * log(nu) - (n / 2) * log(pi) - (n / 2) * log(c) -
    h * log1p(sse / (nu * c))
}

# Log posterior (up to a constant) at log-scale parameters `lp`.
log_posterior <- function(lp, model, data, priors, ig_shape, ig_scale) {
  f <- model_stress(model, lp, data$stretch)
  sse <- sum((data$stress - f)^2)
  lp_val <- t_log_lik(sse, nrow(data), ig_shape, ig_scale) +
    sum(stats::dnorm(lp, priors$mean, priors$sd, log = TRUE))
  if (is.finite(lp_val)) lp_val else -Inf
}

# Deterministic search for starting values: a grid over the shape
# parameters (the critical stretches) with the two moduli fitted by
# non-negative least squares at each grid point (the stress is linear in
# them), then Nelder-Mead on the log scale of all parameters, maximising the
# log posterior (the integrated likelihood depends on the fit only through
# the sum of squared residuals).
search_start <- function(data, model, priors, ig_shape, ig_scale) {
  info <- model_info(model)
  r <- strain_range(data, "starting values")
  x <- data$stretch
  y <- data$stress
  floor_mod <- exp(priors$mean[1:2] - 3 * priors$sd[1:2])
  g <- model_stress(model, c(0, 0, rep(0, length(info$params) - 2)), x, "matrix") / x
  fractions <- c(0.02, 0.1, 0.25, 0.5)
  grid <- if (model == "gt") {
    expand.grid(lower_excess = fractions * r, mode_gap = fractions * r,
                upper_gap = fractions * r)
  } else {
    expand.grid(lower_excess = fractions * r, width = 2 * fractions * r)
  }
  best <- NULL
  best_val <- -Inf
  for (k in seq_len(nrow(grid))) {
    shape <- log(unlist(grid[k, ]))
    h <- model_stress(model, c(0, 0, shape), x, "fibril") / x
    mod <- nonneg_ls(g, h, y, floor_mod)
    lp <- c(log(mod), shape)
    val <- log_posterior(lp, model, data, priors, ig_shape, ig_scale)
    if (val > best_val) {
      best_val <- val
      best <- lp
    }
  }
  if (is.null(best)) best <- priors$mean
  objective <- function(lp) -log_posterior(lp, model, data, priors, ig_shape, ig_scale)
  for (round in 1:2) {
    opt <- stats::optim(best, objective, method = "Nelder-Mead",
                        control = list(maxit = 3000, reltol = 1e-12))
    if (is.finite(opt$value) && -opt$value >= best_val) {
      best <- opt$par
      best_val <- -opt$value
    }
  }
  out <- exp(best)
  names(out) <- info$params
  if (!all(is.finite(out) & out > 0)) out <- exp(priors$mean)
  out
}

# Least squares for y ~ a * g + b * h with a, b at least their floors.
nonneg_ls <- function(g, h, y, floors) {
  sse <- function(ab) sum((y - ab[1] * g - ab[2] * h)^2)
  candidates <- list()
  A <- matrix(c(sum(g * g), sum(g * h), sum(g * h), sum(h * h)), 2)
  ab <- tryCatch(solve(A, c(sum(g * y), sum(h * y))), error = function(e) c(NA, NA))
  if (all(is.finite(ab)) && all(ab >= floors)) candidates[[1]] <- ab
  b_only <- if (sum(h * h) > 0) sum(h * (y - floors[1] * g)) / sum(h * h) else NA
  a_only <- if (sum(g * g) > 0) sum(g * (y - floors[2] * h)) / sum(g * g) else NA
  candidates[[length(candidates) + 1]] <- c(floors[1], max(floors[2], b_only, na.rm = TRUE))
  candidates[[length(candidates) + 1]] <- c(max(floors[1], a_only, na.rm = TRUE), floors[2])
  vals <- vapply(candidates, sse, numeric(1))
  vals[!is.finite(vals)] <- Inf
  unname(candidates[[which.min(vals)]])
}

#' Starting values for a calibration
#'
#' Finds natural-scale starting values by a cheap deterministic search: a
#' small grid over the shape parameters (`lower_excess` and the gaps or the
#' width, as fractions of the stretch range), with the two moduli fitted by
#' non-negative least squares at every grid point, followed by Nelder-Mead
#' ([stats::optim()]) on the log scale of all parameters. The criterion is
#' the log posterior: the priors plus the integrated Student t likelihood,
#' which depends on a fit only through its sum of squared residuals. (The
#' average relative error is not used here: it gives the nearly unloaded
#' points, whose stresses are tiny, an outsized weight.) [calibrate()] calls
#' this when `init` is `NULL`.
#'
#' @inheritParams calibrate
#' @return A named numeric vector of starting values (natural scale).
#' @seealso [calibrate()]
#' @examples
#' find_start(tendon_example, model = "gt")
#' @export
find_start <- function(x, y = NULL, data = NULL, model = c("gt", "st"), priors = NULL,
                       ig_shape = 2, ig_scale = NULL) {
  model <- check_model(model)
  d <- stress_data(x, y, data)
  pr <- resolve_priors(priors, d, model)
  ig_shape <- check_number(ig_shape, "ig_shape", lower = 0, lower_open = TRUE)
  ig_scale <- if (is.null(ig_scale)) default_ig_scale(d, ig_shape) else
    check_number(ig_scale, "ig_scale", lower = 0, lower_open = TRUE)
  search_start(d, model, pr, ig_shape, ig_scale)
}

#' Calibrate a tendon model to stress-stretch data
#'
#' Runs the adaptive random-walk Metropolis sampler for the GT or ST model
#' against measured first Piola-Kirchhoff (nominal) stresses. The chain moves
#' on the log scale of the parameters, with independent normal priors; the
#' measurement noise is normal with a common variance that has an
#' inverse-gamma prior and is integrated out, so the likelihood is a
#' multivariate Student t density with `2 * ig_shape` degrees of freedom,
#' centred on the model stresses, with scale `ig_scale / ig_shape` times the
#' identity.
#'
#' @section Data:
#' The data are sorted by stretch. The average relative error that ranks the
#' closest fits leaves out the point with the smallest stretch (normally the
#' unloaded reference point, whose stress is 0); any other point with a
#' stress of exactly 0 makes that error infinite, and a warning says so.
#'
#' @section Adaptation:
#' At every `batch_len`-th iteration the batch acceptance rate is recorded.
#' While adapting (iterations up to `adapt_end`) the proposal covariance is
#' then replaced by the empirical covariance of the chain so far (or of its
#' last `window_len` rows), plus \eqn{10^{-5}} on the diagonal, times a
#' running scale factor that is multiplied by `scale_step^2` when the rate was
#' below `min(target_rates)` and by `(2 - scale_step)^2` when above
#' `max(target_rates)`. The first proposal covariance is 0.2 times the
#' diagonal matrix of the prior sds. The adaptation phase is also the burn-in:
#' [summary()][summary.quillmere_fit], [predict()][predict.quillmere_fit] and
#' the plots leave out the first `adapt_end` chain rows by default.
#'
#' @section Noise prior:
#' The default `ig_shape = 2` with `ig_scale = ig_shape * (0.005 * R)^2`,
#' `R` the range of the stresses, makes `ig_scale / ig_shape` the square of
#' 0.5% of the stress range: the noise prior is worth `2 * ig_shape = 4`
#' pseudo-observations with a noise sd of 0.5% of the range, a plausible
#' level for a tensile test. Given the parameters, the noise variance has the
#' posterior mean (ig_scale + SSE/2) / (ig_shape + n/2 - 1) for n points with
#' sum of squared residuals SSE, so the data outweigh the prior once their
#' residual sd exceeds about `0.005 * R * 2 / sqrt(n)` (0.14% of the range for
#' 50 points). Noisier data are thus left to speak for themselves, while for
#' very clean data the prior keeps the noise level from collapsing to zero
#' and widens the intervals a little. A larger fraction (a few percent) would
#' dominate typical data of a few dozen points and inflate the intervals; a
#' much smaller one makes the likelihood nearly proportional to
#' SSE^(-n/2), the usual non-informative limit.
#'
#' @section Several chains:
#' With `n_chains > 1`, one integer is drawn from R's generator
#' ([sample.int()]), and from it one L'Ecuyer-CMRG stream per chain
#' ([parallel::nextRNGStream()]); chain `k` always runs on stream `k`. The
#' results therefore depend on [set.seed()] only, not on `cores`. Afterwards
#' the random-number kind and state are those after that one draw. With
#' `cores > 1` the chains run in forked processes ([parallel::mclapply()]);
#' where forking is unavailable (Windows) they run one after the other.
#'
#' @section Limits:
#' At most 65535 data points (the likelihood's limit); every count below
#' \eqn{2^{32}}; a parameter chain (`chain_len` times 9 values for GT, 7 for
#' ST) of fewer than \eqn{2^{32}} elements; and the chains must fit in the
#' available memory (about `8 * chain_len * 14 * (2 * n_chains + 1)` bytes
#' for GT, with 11 in place of 14 for ST). Calls beyond these limits are
#' refused before sampling, with the size needed.
#'
#' @param x The data: a numeric vector of stretches (with the stresses in
#'   `y`), a data frame with columns `stretch` and `stress` (other names can be
#'   given in `y`, e.g. `y = c("lambda", "P")`, stretch first), or a formula
#'   `stress ~ stretch` whose variables are taken from `data`.
#' @param y The stresses (first Piola-Kirchhoff), when `x` is a vector; or the
#'   two column names when `x` is a data frame.
#' @param data A data frame for the formula interface.
#' @param model `"gt"` (general triangle, five parameters) or `"st"`
#'   (symmetric triangle, four parameters).
#' @param chain_len Number of chain rows per chain, the starting state
#'   included. The default of 50000 takes well under a second per chain for
#'   data of a few dozen points; the posterior of the critical stretches is
#'   strongly correlated, so the random walk needs many iterations per
#'   effective draw.
#' @param n_chains Number of independent chains.
#' @param cores Number of processes to run the chains on.
#' @param init Starting values on the natural scale: a named vector or list
#'   ([tendon_stress()] lists the names), used for every chain, or an unnamed
#'   list of such vectors, one per chain. `NULL` (default) finds them with
#'   [find_start()].
#' @param priors Normal priors of the log parameters: a list with named
#'   vectors `mean` and `sd`, as returned by [default_priors()]. Parameters
#'   left out keep their defaults.
#' @param batch_len Batch length: acceptance rates are recorded, and the
#'   proposal adapted, every `batch_len` iterations. At least 3 when
#'   adapting (the empirical covariance needs at least two rows).
#' @param adapt_end Last iteration at which the proposal adapts; also the
#'   default burn-in. Default: a fifth of `chain_len`, at least `batch_len`.
#' @param scale_step Factor of the proposal-scale adaptation, in (0, 1].
#' @param target_rates Target acceptance rates; the scale shrinks when a
#'   batch's rate is below their minimum and grows when above their maximum.
#' @param window_len `NULL` (default) to adapt with the covariance of the whole
#'   chain so far; a number (at least 2) to use only its last `window_len`
#'   rows.
#' @param adapt `TRUE` to adapt the proposal up to `adapt_end`.
#' @param ig_shape,ig_scale Shape and scale of the inverse-gamma prior of the
#'   noise variance; see the section on the noise prior. `ig_scale = NULL`
#'   takes the default relative to the stress range.
#' @param n_fits Number of closest fits (smallest average relative error)
#'   kept per chain.
#' @param verbose `TRUE` to print the sampler's progress lines
#'   ("iteration: N") ten times per chain, or a number giving the interval;
#'   `FALSE` (default) for silence.
#' @return An object of class `quillmere_fit`, a list with
#'   \describe{
#'     \item{`model`}{`"gt"` or `"st"`.}
#'     \item{`data`}{the data, sorted by stretch.}
#'     \item{`chains`}{one list per chain with `param_chain` (natural-scale
#'       parameters, critical stretches and `fit_error`, the average relative
#'       error, per row), `log_chain` (log-scale parameters), `accept_rates`
#'       (one per completed batch), `prop_cov` (final proposal covariance,
#'       log scale) and `closest_fits` (data frame: `iteration`, `fit_error`,
#'       parameters).}
#'     \item{`closest_fits`}{the closest fits of all chains, best first, with
#'       a `chain` column.}
#'     \item{`init`}{matrix of the starting values, one row per chain.}
#'     \item{`priors`, `settings`}{the priors and sampler settings used.}
#'     \item{`burn_in`}{number of leading chain rows left out by default.}
#'     \item{`call`}{the call.}
#'   }
#'   Methods: `print()`,
#'   [summary()][summary.quillmere_fit], [coef()][coef.quillmere_fit],
#'   [predict()][predict.quillmere_fit], [plot()][plot.quillmere_fit],
#'   [as.mcmc()][as.mcmc.quillmere_fit]; [compare_fits()] compares fits.
#' @seealso [default_priors()], [find_start()], [compare_fits()],
#'   [tendon_example].
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, model = "gt", chain_len = 4000)
#' fit
#' summary(fit)
#'
#' # Other ways to give the data
#' fit_st <- calibrate(stress ~ stretch, data = tendon_example, model = "st",
#'                     chain_len = 4000)
#' fit_v <- calibrate(tendon_example$stretch, tendon_example$stress,
#'                    chain_len = 2000, n_chains = 2)
#' @export
calibrate <- function(x, y = NULL, data = NULL, model = c("gt", "st"),
                      chain_len = 50000, n_chains = 1, cores = 1, init = NULL,
                      priors = NULL, batch_len = 50, adapt_end = NULL, scale_step = 0.9,
                      target_rates = c(0.25, 0.35), window_len = NULL, adapt = TRUE,
                      ig_shape = 2, ig_scale = NULL, n_fits = 10, verbose = FALSE) {
  cl <- match.call()
  d <- stress_data(x, y, data)
  model <- check_model(model)
  info <- model_info(model)
  a <- length(info$params)

  chain_len <- check_count(chain_len, "chain_len", lower = 2)
  n_chains <- check_count(n_chains, "n_chains", lower = 1, upper = 100000)
  cores <- check_count(cores, "cores", lower = 1, upper = 1024)
  adapt <- check_flag(adapt, "adapt")
  batch_len <- check_count(batch_len, "batch_len", lower = 1)
  if (adapt && batch_len < 3) {
    input_error("batch_len must be at least 3 when adapt = TRUE (every adaptation takes the ",
                "covariance of the chain rows since the start, at least two of them), not ",
                batch_len, ".")
  }
  if (is.null(adapt_end)) adapt_end <- max(batch_len, floor(chain_len / 5))
  adapt_end <- check_count(adapt_end, "adapt_end")
  scale_step <- check_number(scale_step, "scale_step", lower = 0, upper = 1, lower_open = TRUE)
  target_rates <- check_numeric_vector(target_rates, "target_rates", min_length = 1)
  if (any(target_rates <= 0 | target_rates >= 1)) {
    input_error("target_rates must lie between 0 and 1 (exclusive), not ",
                show_value(target_rates), ".")
  }
  use_window <- !is.null(window_len)
  window_len <- if (use_window) check_count(window_len, "window_len", lower = 0) else 0
  if (use_window && window_len < 2) {
    input_error("window_len must be at least 2 (the covariance of a window needs two rows), ",
                "not ", window_len, "; use window_len = NULL to adapt without a window.")
  }
  ig_shape <- check_number(ig_shape, "ig_shape", lower = 0, lower_open = TRUE)
  ig_scale <- if (is.null(ig_scale)) default_ig_scale(d, ig_shape) else
    check_number(ig_scale, "ig_scale", lower = 0, lower_open = TRUE)
  n_fits <- check_count(n_fits, "n_fits", lower = 1)
  print_every <- progress_interval(verbose, chain_len)

  if (adapt) {
    if (chain_len <= batch_len) {
      input_error("chain_len (", chain_len, ") must be greater than batch_len (", batch_len,
                  ") for the proposal to adapt at least once; lengthen the chain, shorten ",
                  "the batches or set adapt = FALSE.")
    }
    if (adapt_end < batch_len) {
      input_error("adapt_end (", adapt_end, ") is shorter than one batch (batch_len = ",
                  batch_len, "), so the proposal would never adapt; raise adapt_end or set ",
                  "adapt = FALSE.")
    }
    if (adapt_end > chain_len - 2) {
      input_error("adapt_end (", format(adapt_end, scientific = FALSE),
                  ") must be at most chain_len - 2 (", format(chain_len - 2, scientific = FALSE),
                  ") so that draws remain after the adaptation phase; lengthen the chain or ",
                  "lower adapt_end.")
    }
  }
  n_fits <- min(n_fits, chain_len)
  check_chain_storage(chain_len, a, if (model == "gt") 4 else 3, n_chains, n_fits)

  pr <- resolve_priors(priors, d, model)
  init_mat <- resolve_init(init, n_chains, model, d, pr, ig_shape, ig_scale)
  warn_zero_stress(d)

  settings <- list(chain_len = chain_len, n_chains = n_chains, batch_len = batch_len,
                   adapt = adapt, adapt_end = adapt_end, scale_step = scale_step,
                   target_rates = target_rates, window_len = if (use_window) window_len,
                   ig_shape = ig_shape, ig_scale = ig_scale, n_fits = n_fits)
  routine <- if (model == "gt") `_Quillmere_rcpp_gt_run_mcmc` else `_Quillmere_rcpp_st_run_mcmc`
  run_one <- function(k) {
    .Call(routine, d$stretch, d$stress, unname(init_mat[k, ]), unname(pr$mean),
          unname(pr$sd), a, batch_len, adapt_end, chain_len, scale_step, target_rates,
          ig_shape, ig_scale, window_len, use_window, adapt, print_every, n_fits)
  }
  raw <- run_chains(n_chains, cores, run_one)
  chains <- lapply(raw, name_chain, info = info, batch_len = batch_len)

  fit <- structure(list(model = model, data = d, chains = chains,
                        closest_fits = combine_closest(chains, n_fits),
                        init = init_mat, priors = pr, settings = settings,
                        burn_in = if (adapt) adapt_end else 0, call = cl),
                   class = "quillmere_fit")
  fit
}

progress_interval <- function(verbose, chain_len) {
  if (is.logical(verbose) && length(verbose) == 1 && !is.na(verbose)) {
    return(if (verbose) max(1, floor(chain_len / 10)) else chain_len)
  }
  if (is.numeric(verbose) && length(verbose) == 1) {
    return(check_count(verbose, "verbose", lower = 1))
  }
  input_error("verbose must be TRUE, FALSE or a whole number (the progress interval), not ",
              show_value(verbose), ".")
}

# Starting values: one row per chain, natural scale.
resolve_init <- function(init, n_chains, model, data, priors, ig_shape, ig_scale) {
  info <- model_info(model)
  if (is.null(init)) {
    start <- search_start(data, model, priors, ig_shape, ig_scale)
    rows <- rep(list(start), n_chains)
  } else if (is.list(init) && is.null(names(init))) {
    if (length(init) != n_chains) {
      input_error("init must be one named vector of starting values, or a list of ",
                  n_chains, " (one per chain), not a list of ", length(init), ".")
    }
    rows <- lapply(seq_along(init), function(k) {
      check_params(init[[k]], model, paste0("init[[", k, "]]"))$values
    })
  } else {
    rows <- rep(list(check_params(init, model, "init")$values), n_chains)
  }
  m <- do.call(rbind, rows)
  dimnames(m) <- list(paste0("chain", seq_len(n_chains)), info$params)
  m
}

warn_zero_stress <- function(data) {
  zero <- which(data$stress[-1] == 0) + 1
  if (length(zero)) {
    warning("the stress is 0 at ", length(zero), " data point", if (length(zero) > 1) "s",
            " besides the one with the smallest stretch (stretch ",
            paste(format(utils::head(data$stretch[zero], 3)), collapse = ", "),
            if (length(zero) > 3) ", ...", "), so the average relative error of every fit ",
            "is infinite and the closest-fits table cannot rank fits. The posterior is not ",
            "affected.", call. = FALSE)
  }
}

# Runs `run_one(k)` for chains k = 1..n_chains, each on its own
# L'Ecuyer-CMRG stream derived from one draw of the user's generator, and
# restores the user's generator kind and state (after that draw) at the end.
run_chains <- function(n_chains, cores, run_one) {
  seed <- sample.int(.Machine$integer.max, 1L)
  user_seed <- get(".Random.seed", envir = globalenv())
  user_kind <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(user_kind[1], user_kind[2], user_kind[3]))
    assign(".Random.seed", user_seed, envir = globalenv())
  }, add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  streams <- vector("list", n_chains)
  s <- get(".Random.seed", envir = globalenv())
  for (k in seq_len(n_chains)) {
    streams[[k]] <- s
    s <- parallel::nextRNGStream(s)
  }
  one <- function(k) {
    assign(".Random.seed", streams[[k]], envir = globalenv())
    run_one(k)
  }
  use_fork <- cores > 1 && n_chains > 1 && .Platform$OS.type == "unix"
  if (!use_fork) return(lapply(seq_len(n_chains), one))
  res <- parallel::mclapply(seq_len(n_chains), one, mc.cores = min(cores, n_chains),
                            mc.set.seed = FALSE, mc.preschedule = FALSE)
  for (k in seq_len(n_chains)) {
    if (inherits(res[[k]], "try-error")) {
      cond <- attr(res[[k]], "condition")
      stop(if (inherits(cond, "condition")) conditionMessage(cond) else as.character(res[[k]]),
           call. = FALSE)
    }
    if (!is.list(res[[k]]) || length(res[[k]]) != 5) {
      stop("chain ", k, " did not finish: its process ended unexpectedly ",
           "(perhaps for lack of memory); try cores = 1 or a shorter chain.", call. = FALSE)
    }
  }
  res
}

# Names the five matrices of one native run.
name_chain <- function(res, info, batch_len) {
  log_names <- paste0("log_", info$params)
  log_chain <- res[[1]]
  colnames(log_chain) <- log_names
  param_chain <- res[[2]]
  colnames(param_chain) <- c(info$params, info$crit, "fit_error")
  prop_cov <- res[[4]]
  dimnames(prop_cov) <- list(log_names, log_names)
  cf <- res[[5]]
  empty <- apply(cf == 1e6, 1, all)
  cf <- as.data.frame(cf[!empty, , drop = FALSE])
  names(cf) <- c("iteration", "fit_error", info$params)
  list(param_chain = param_chain, log_chain = log_chain,
       accept_rates = as.vector(res[[3]]), prop_cov = prop_cov, closest_fits = cf)
}

combine_closest <- function(chains, n_fits) {
  all <- do.call(rbind, lapply(seq_along(chains), function(k) {
    cf <- chains[[k]]$closest_fits
    if (!nrow(cf)) return(NULL)
    cbind(chain = k, cf)
  }))
  all <- all[order(all$fit_error, all$chain, all$iteration), , drop = FALSE]
  rownames(all) <- NULL
  utils::head(all, n_fits)
}
