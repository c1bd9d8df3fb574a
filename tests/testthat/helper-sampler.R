# Shared fixtures for the sampler tests: the two models, a small data set per
# model, argument lists for the run routines and an R replay of a run.

# The samplers' constants: the first proposal covariance is
# diag(prior_sds) * initial_proposal_scale, every adaptation adds cov_jitter
# to the diagonal of the empirical covariance, and the rows of the
# closest-fits table not yet filled carry the fit error empty_fit_error.
initial_proposal_scale <- 0.2
cov_jitter <- 0.00001
empty_fit_error <- 1e6

sampler_models <- list(
  gt = list(
    name = "GT", a = 5L, n_derived = 3L,
    run = "rcpp_gt_run_mcmc",
    stress = "rcpp_calc_gt_tot_1pkstress",
    to_model = "rcpp_transf_log_params_gt",
    # crit_lower, crit_mode, crit_upper of the starting row, summed from the
    # model-scale values as a three-element accu adds them (first, third,
    # then second).
    start_stretches = function(x) {
      c(x[3] + 1, (x[3] + x[4]) + 1, ((x[3] + x[5]) + x[4]) + 1)
    },
    truth = c(2, 500, 0.02, 0.02, 0.03)
  ),
  st = list(
    name = "ST", a = 4L, n_derived = 2L,
    run = "rcpp_st_run_mcmc",
    stress = "rcpp_calc_st_tot_1pkstress",
    to_model = "rcpp_transf_log_params",
    start_stretches = function(x) c(x[3] + 1, (x[3] + x[4]) + 1),
    truth = c(2, 500, 0.02, 0.05)
  )
)

# Model first Piola-Kirchhoff stresses of a log-scale state, as a plain vector.
model_stress <- function(model, log_params, stretch) {
  drop(do.call(native, c(list(model$stress), as.list(log_params), list(stretch))))
}

# Column of param_chain holding the fit error (1-based).
err_col <- function(model) model$a + model$n_derived + 1L

# Stresses at `params` (by default `truth`) over stretches through all three
# regimes, with a fixed relative perturbation (no random draws, so fixtures
# never move R's stream).
sampler_data <- function(model, n = 12, params = model$truth,
                         stretch = seq(1, 1.12, length.out = n)) {
  clean <- model_stress(model, log(params), stretch)
  list(stretch = stretch, data_stress = clean * (1 + 0.03 * sin(seq_along(stretch) * 2.3)))
}

# The 18 run arguments, in order, with `...` replacing any of them by name.
sampler_args <- function(model, ..., data = sampler_data(model)) {
  a <- model$a
  args <- list(
    stretch = data$stretch, data_stress = data$data_stress,
    init_params = model$truth * c(1.1, 0.95, 1.05, 0.9, 1.1)[seq_len(a)],
    prior_means = log(model$truth), prior_sds = rep(0.1, a),
    n_params = a, batch_len = 4, adapt_end = 100, chain_len = 25,
    scale_step = 0.8, target_rates = c(0.25, 0.45),
    ig_shape = 2, ig_scale = 0.5,
    window_len = 100, use_window = FALSE, adapt = TRUE,
    print_every = 1e6, n_fits = 5
  )
  over <- list(...)
  stopifnot(all(names(over) %in% names(args)))
  args[names(over)] <- over
  args
}

run_sampler <- function(model, args) {
  do.call(native, c(list(model$run), unname(args)))
}

# Standard normal deviates by the polar method, drawn from R's stream in the
# sampler's order: pairs from runif(0, 32767) scaled by 1/32767, a last odd
# entry from runif(0, 1).
polar_deviates <- function(a) {
  h <- 1 / 32767
  z <- numeric(a)
  k <- 1L
  while (k + 1L <= a) {
    repeat {
      u1 <- runif(1, 0, 32767)
      u2 <- runif(1, 0, 32767)
      t1 <- (u1 + u1) * h - 1
      t2 <- (u2 + u2) * h - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    s <- sqrt((log(w) * -2) / w)
    z[k] <- t1 * s
    z[k + 1L] <- t2 * s
    k <- k + 2L
  }
  if (k == a) {
    repeat {
      u1 <- runif(1, 0, 1)
      u2 <- runif(1, 0, 1)
      t1 <- (u1 + u1) - 1
      t2 <- (u2 + u2) - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    z[k] <- t1 * sqrt((log(w) * -2) / w)
  }
  z
}

# Lower Cholesky factor from LAPACK's dpotrf, the factorisation the proposal
# draw uses, taken from the LAPACK library R itself runs on.
lapack_lower_chol <- function(S) {
  lib <- La_library()
  if (!nzchar(lib)) skip("R names no LAPACK library")
  path <- normalizePath(lib)
  loaded <- Filter(function(d) identical(normalizePath(d[["path"]], mustWork = FALSE), path),
                   getLoadedDLLs())
  dll <- if (length(loaded)) loaded[[1]][["name"]] else dyn.load(lib)[["name"]]
  n <- nrow(S)
  out <- .Fortran("dpotrf", charToRaw("L"), n, S, n, info = 0L, PACKAGE = dll)
  stopifnot(out$info == 0L)
  L <- matrix(out[[3]], n, n)
  L[upper.tri(L)] <- 0
  L
}

# Armadillo's cov() of a matrix of more than 48 elements: column means from
# two accumulators, then the cross product of the centred columns by BLAS
# dsyrk, which is also how R's one-argument crossprod() forms it.
arma_cov <- function(X) {
  stopifnot(length(X) > 48)
  centred <- sweep(X, 2, apply(X, 2, two_acc_sum) / nrow(X))
  crossprod(centred) / (nrow(X) - 1)
}

# The samplers' acceptance probability from the result `tp` of
# rcpp_compute_trans_prob for the log-scale proposal `prop` and current
# state `curr`: element 1 of tp wherever prior ratio x likelihood ratio is a
# number. Where that product is NaN, the log posteriors decide (the log prior
# densities summed in order, plus the log likelihood): a proposal whose log
# posterior is NaN or -Inf has probability 0, any other proposal from a
# current state whose log posterior is NaN or -Inf probability 1, and
# otherwise min(1, exp(difference)), a NaN difference giving 0.
sampler_accept_prob <- function(tp, prop, curr, args) {
  if (!is.nan(tp[2] * tp[3])) return(tp[1])
  log_post <- function(p, log_lik) {
    seq_sum(dnorm(p, args$prior_means, args$prior_sds, log = TRUE)) + log_lik
  }
  impossible <- function(x) is.nan(x) || x == -Inf
  lp <- log_post(prop, tp[4])
  if (impossible(lp)) return(0)
  lc <- log_post(curr, tp[5])
  if (impossible(lc)) return(1)
  r <- exp(lp - lc)
  if (is.nan(r)) 0 else min(1, r)
}

# Replays a run in R from the current state of R's stream, using the native
# routines only for the pieces of one step (model stress, transform,
# acceptance probability, which evaluates both log likelihoods every time,
# fit error, closest-fits update). By default the proposal factor is exact
# while prop_cov is diagonal and R's t(chol()) after an adaptation, which
# agrees with the native factor to rounding. With exact = TRUE the factor
# comes from LAPACK at every step and the covariance is formed as Armadillo
# forms it, so the replay is bit for bit (row selections of more than 48
# elements). Returns the five results plus `accepted` and `log_space` (one
# flag per iteration: the proposal was accepted; its acceptance probability
# came from the log posteriors).
replay_sampler <- function(model, args, exact = FALSE) {
  a <- model$a
  n <- args$chain_len
  b <- args$batch_len
  data <- args$data_stress
  log_chain <- matrix(0, n, a)
  param_chain <- matrix(0, n, a + model$n_derived + 1L)
  init <- args$init_params
  log_chain[1, ] <- log(init)
  param_chain[1, ] <- c(init, model$start_stretches(init), NA)
  fit <- model_stress(model, log_chain[1, ], args$stretch)
  param_chain[1, err_col(model)] <- native("rcpp_calc_ave_rel_err", data, fit)
  fits <- matrix(empty_fit_error, args$n_fits, a + 2)
  fits[1, ] <- c(1, param_chain[1, err_col(model)], init)
  rates <- numeric((n - 1) %/% b)
  prop_cov <- diag(args$prior_sds) * initial_proposal_scale
  diagonal <- TRUE
  cov_scale <- 1
  n_acc <- 0
  accepted <- logical(n - 1)
  log_space <- logical(n - 1)
  for (i in seq_len(n - 1)) {
    curr <- log_chain[i, ]
    z <- polar_deviates(a)
    prop <- if (exact) {
      L <- lapack_lower_chol(prop_cov)
      Lz <- numeric(a)
      for (k in seq_len(a)) Lz <- Lz + L[, k] * z[k]
      Lz + curr
    } else if (diagonal) {
      sqrt(diag(prop_cov)) * z + curr
    } else {
      drop(t(chol(prop_cov)) %*% z) + curr
    }
    prop_model <- drop(native(model$to_model, prop))
    prop_fit <- model_stress(model, prop, args$stretch)
    tp <- native("rcpp_compute_trans_prob", prop, curr, args$prior_means,
                 args$prior_sds, data, prop_fit, fit, args$ig_shape,
                 args$ig_scale, prop_model[seq_len(a)], param_chain[i, seq_len(a)])
    log_space[i] <- is.nan(tp[2] * tp[3])
    ap <- sampler_accept_prob(tp, prop, curr, args)
    if (ap >= runif(1)) {
      err <- native("rcpp_calc_ave_rel_err", data, prop_fit)
      log_chain[i + 1, ] <- prop
      param_chain[i + 1, ] <- c(prop_model, err)
      fit <- prop_fit
      n_acc <- n_acc + 1
      accepted[i] <- TRUE
      fits <- native("rcpp_alter_closest_fits_mat", fits, args$n_fits, err, i,
                     prop_model[seq_len(a)])
    } else {
      log_chain[i + 1, ] <- log_chain[i, ]
      param_chain[i + 1, ] <- param_chain[i, ]
    }
    if (i %% b == 0) {
      rate <- n_acc / b
      rates[i / b] <- rate
      if (args$adapt && i <= args$adapt_end) {
        step <- args$scale_step
        if (rate < min(args$target_rates)) {
          cov_scale <- (cov_scale * step) * step
        } else if (rate > max(args$target_rates)) {
          cov_scale <- (2 - step) * (cov_scale * (2 - step))
        }
        first <- if (args$use_window && i > args$window_len) i - args$window_len else 1
        rows <- log_chain[(first:(i - 1)) + 1, , drop = FALSE]
        prop_cov <- ((if (exact) arma_cov(rows) else cov(rows)) + diag(a) * cov_jitter) * cov_scale
        diagonal <- FALSE
      }
      n_acc <- 0
    }
  }
  list(log_chain, param_chain, matrix(rates), prop_cov, fits, accepted = accepted,
       log_space = log_space)
}

# Flags of accepted iterations read off a returned log chain (a proposal
# equal to the current state has probability 0).
accepted_rows <- function(log_chain) {
  n <- nrow(log_chain)
  if (n < 2) return(logical(0))
  rowSums(log_chain[-1, , drop = FALSE] != log_chain[-n, , drop = FALSE]) > 0
}

# Failures a caller can reach, as argument changes and the expected error.
# `pristine`: refused before any random draw.
sampler_failure_cases <- function(model) {
  a <- model$a
  big <- ceiling(2^32 / (a + model$n_derived + 1))
  other_a <- if (a == 5L) 4L else 5L
  sds <- rep(0.1, a)
  one_point <- list(stretch = 1.05, data_stress = 1)
  cases <- list(
    list("prior_sds too short", list(prior_sds = sds[-1]), "std::logic_error",
         "mvnrnd(): number of rows in given mean vector and covariance matrix must match"),
    list("prior_sds too long", list(prior_sds = c(sds, 0.1)), "std::logic_error",
         "mvnrnd(): number of rows in given mean vector and covariance matrix must match"),
    list("negative prior sd", list(prior_sds = replace(sds, 2, -0.1)), "std::runtime_error",
         "mvnrnd(): given covariance matrix is not symmetric positive semi-definite"),
    list("b = 1 without window", list(batch_len = 1), "std::out_of_range",
         "Mat::submat(): indices out of bounds or incorrectly used"),
    list("window_len = 0", list(use_window = TRUE, window_len = 0), "std::out_of_range",
         "Mat::submat(): indices out of bounds or incorrectly used"),
    list("b = 2 without window", list(batch_len = 2), "std::logic_error",
         sprintf("addition: incompatible matrix dimensions: 1x1 and %dx%d", a, a)),
    list("window_len = 1", list(use_window = TRUE, window_len = 1), "std::logic_error",
         sprintf("addition: incompatible matrix dimensions: 1x1 and %dx%d", a, a)),
    list("empty target_rates", list(target_rates = numeric(0)), "std::logic_error",
         "min(): object has no elements"),
    list("init_params too short", list(init_params = model$truth[-1]), "std::logic_error",
         sprintf("copy into submatrix: incompatible matrix dimensions: 1x%d and 1x%d", a, a - 1)),
    list("n_fits = 0", list(n_fits = 0), "std::out_of_range",
         "Mat::operator(): index out of bounds"),
    list("data_stress longer than stretch",
         list(data_stress = c(sampler_data(model)$data_stress, 1)), "std::out_of_range",
         "Col::subvec(): indices out of bounds or incorrectly used"),
    list("data_stress shorter than stretch",
         list(data_stress = sampler_data(model)$data_stress[-1]), "std::logic_error",
         "subtraction: incompatible matrix dimensions: 1x11 and 1x12"),
    list("one data point", one_point, "std::out_of_range",
         "Col::subvec(): indices out of bounds or incorrectly used"),
    list("prior_means too short", list(prior_means = log(model$truth)[-a]), "std::out_of_range",
         "Mat::operator(): index out of bounds"),
    list("chain beyond 2^32 elements", list(chain_len = big, batch_len = 2^31),
         "std::logic_error",
         "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"),
    list("batch_len = 0", list(batch_len = 0), "std::invalid_argument",
         "batch_len must be at least 1.", pristine = TRUE),
    list("print_every = 0", list(print_every = 0), "std::invalid_argument",
         "print_every must be at least 1.", pristine = TRUE),
    list("chain_len = 0", list(chain_len = 0), "std::invalid_argument",
         "chain_len must be at least 1.", pristine = TRUE),
    list("wrong n_params", list(n_params = other_a), "std::invalid_argument",
         sprintf("n_params must be %d for this model, not %d.", a, other_a), pristine = TRUE),
    list("negative count", list(chain_len = -1), "Rcpp::not_compatible",
         "Not a valid count: [value=-1; expected a number from 0 to below 2^32].",
         pristine = TRUE),
    list("NA count", list(batch_len = NA), "Rcpp::not_compatible",
         "Not a valid count: [value=NA; expected a number from 0 to below 2^32].",
         pristine = TRUE),
    list("infinite count", list(window_len = Inf), "Rcpp::not_compatible",
         "Not a valid count: [value=Inf; expected a number from 0 to below 2^32].",
         pristine = TRUE),
    list("count of 2^32", list(n_fits = 2^32), "Rcpp::not_compatible",
         "Not a valid count: [value=4294967296; expected a number from 0 to below 2^32].",
         pristine = TRUE)
  )
  lapply(cases, function(x) {
    list(label = x[[1]], change = x[[2]], class = x[[3]], message = x[[4]],
         pristine = isTRUE(x$pristine))
  })
}

# Runs every failure case of `model` and checks class, message and, for the
# limits checked up front, that R's stream did not move.
expect_sampler_failures <- function(model) {
  for (case in sampler_failure_cases(model)) {
    set.seed(11)
    before <- .Random.seed
    err <- caught(run_sampler(model, do.call(sampler_args, c(list(model), case$change))))
    expect_s3_class(err, "error")
    label <- paste(model$name, case$label)
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"), label = label)
    expect_identical(conditionMessage(err), case$message, label = label)
    if (case$pristine) expect_identical(.Random.seed, before, label = label)
  }
}

# Sets one of the package's internal constants for the rest of the calling
# test, for a run the defaults no longer produce.
local_namespace_value <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("Quillmere")
  old <- get(name, envir = ns)
  set <- function(v) {
    unlockBinding(name, ns)
    assign(name, v, envir = ns)
    lockBinding(name, ns)
  }
  set(value)
  withr::defer(set(old), envir = env)
}
