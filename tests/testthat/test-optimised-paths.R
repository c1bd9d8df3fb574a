# The samplers' fast paths against the straightforward calls: the model
# stress evaluated in place against the stress routine, the current log
# likelihood carried between iterations against the acceptance routine that
# evaluates both, and the proposal factor kept between adaptations against a
# fresh factorisation at every step. All comparisons are bit for bit.

# Lower Cholesky factor from LAPACK's dpotrf, the factorisation the proposal
# draw uses, taken from the LAPACK library R itself runs on.
lapack_lower_chol <- function(S) {
  if (!is.loaded("dpotrf")) {
    lib <- La_library()
    if (!nzchar(lib)) skip("R names no LAPACK library")
    dyn.load(lib)
  }
  n <- nrow(S)
  out <- .Fortran("dpotrf", charToRaw("L"), n, S, n, info = 0L)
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

# A run replayed from R's uniforms with one routine call per piece of a step:
# the backward transform, the stress routine, the acceptance probability
# (which evaluates both log likelihoods every time), the fit error and the
# closest-fits update. The proposal factor is recomputed at every iteration.
exact_replay <- function(model, args) {
  a <- model$a
  n <- args$chain_len
  b <- args$batch_len
  data <- args$data_stress
  init <- args$init_params
  log_chain <- matrix(0, n, a)
  param_chain <- matrix(0, n, a + model$n_derived + 1L)
  log_chain[1, ] <- drop(native("rcpp_transf_true_params_gt", init))
  fit <- model_stress(model, log_chain[1, ], args$stretch)
  err0 <- native("rcpp_calc_ave_rel_err", data, fit)
  param_chain[1, ] <- c(init, model$start_stretches(init), err0)
  fits <- matrix(1e6, args$n_fits, a + 2)
  fits[1, ] <- c(1, err0, init)
  rates <- numeric((n - 1) %/% b)
  prop_cov <- diag(args$prior_sds) * 0.2
  cov_scale <- 1
  n_acc <- 0
  for (i in seq_len(n - 1)) {
    curr <- log_chain[i, ]
    L <- lapack_lower_chol(prop_cov)
    z <- polar_deviates(a)
    Lz <- numeric(a)
    for (k in seq_len(a)) Lz <- Lz + L[, k] * z[k]
    prop <- Lz + curr
    prop_model <- drop(native(model$to_model, prop))
    prop_fit <- model_stress(model, prop, args$stretch)
    ap <- native("rcpp_compute_trans_prob", prop, curr, args$prior_means, args$prior_sds,
                 data, prop_fit, fit, args$ig_shape, args$ig_scale,
                 prop_model[seq_len(a)], param_chain[i, seq_len(a)])[1]
    if (ap >= runif(1)) {
      err <- native("rcpp_calc_ave_rel_err", data, prop_fit)
      log_chain[i + 1, ] <- prop
      param_chain[i + 1, ] <- c(prop_model, err)
      fit <- prop_fit
      n_acc <- n_acc + 1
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
        c <- args$scale_step
        if (rate < min(args$target_rates)) cov_scale <- (cov_scale * c) * c
        else if (rate > max(args$target_rates)) cov_scale <- (2 - c) * (cov_scale * (2 - c))
        first <- if (args$use_window && i > args$window_len) i - args$window_len else 1
        rows <- log_chain[(first:(i - 1)) + 1, , drop = FALSE]
        prop_cov <- (arma_cov(rows) + diag(a) * 0.00001) * cov_scale
      }
      n_acc <- 0
    }
  }
  list(log_chain, param_chain, matrix(rates), prop_cov, fits)
}

test_that("the in-place model stress equals the stress routine at every stretch", {
  cases <- list(
    list(model = "gt", init = c(2, 500, 0.02, 0.02, 0.03)),
    list(model = "gt", init = c(0.5, 2000, 0.001, 1e-6, 1e-7)),
    list(model = "gt", init = c(10, 50, 0.05, 0.3, 2)),
    list(model = "st", init = c(2, 500, 0.02, 0.05)),
    list(model = "st", init = c(0.5, 2000, 0.001, 1e-6)),
    list(model = "st", init = c(10, 50, 0.05, 3))
  )
  for (case in cases) {
    model <- sampler_models[[case$model]]
    p <- log(case$init)
    # The regime limits as the model forms them, and their neighbours.
    limits <- if (case$model == "gt") {
      lower <- exp(p[3]) + 1
      mode <- exp(p[4]) + lower
      c(lower, mode, exp(p[5]) + mode)
    } else {
      lower <- exp(p[3]) + 1
      mode <- exp(p[4]) * 0.5 + lower
      c(lower, mode, exp(p[4]) * 0.5 + mode)
    }
    near <- c(limits, limits * (1 - 2^-52), limits * (1 + 2^-52))
    grid <- c(near, seq(1.001, 1.3, length.out = 60), 4, 1e3)
    # Element 0 is not part of the fit error; no stretch of 1 after it, whose
    # stress of 0 would make its relative error 0/0. Unordered stretches, and
    # ascending ones with every limit twice.
    orders <- list(unordered = c(1, grid, 0.97), ascending = sort(c(0.97, grid, limits)))
    for (order in names(orders)) {
      stretch <- orders[[order]]
      label <- paste(case$model, case$init[3], order)
      # With the routine's stresses as the data, the start's fit error is 0
      # exactly when the sampler's own evaluation agrees at every element.
      data <- model_stress(model, p, stretch)
      args <- sampler_args(model, stretch = stretch, data_stress = data,
                           init_params = case$init, chain_len = 1)
      res <- run_sampler(model, args)
      expect_identical(res[[1]][1, ], p, label = label)
      expect_identical(res[[2]][1, err_col(model)], 0, label = label)
    }
  }
})

test_that("runs through several adaptations equal a replay that recomputes everything", {
  configs <- list(
    list(label = "growing selection", use_window = FALSE, window_len = 1000, n = 12),
    list(label = "window", use_window = TRUE, window_len = 30, n = 12),
    # Four data points take the dense likelihood path.
    list(label = "dense likelihood", use_window = TRUE, window_len = 30, n = 4)
  )
  for (model in sampler_models) {
    for (cfg in configs) {
      label <- paste(model$name, cfg$label)
      # Adaptive boundaries at 15, 30, ..., 120, then two fixed ones; every
      # row selection has more than 48 elements (see arma_cov).
      args <- sampler_args(model, data = sampler_data(model, n = cfg$n), chain_len = 151,
                           batch_len = 15, adapt_end = 120, use_window = cfg$use_window,
                           window_len = cfg$window_len, n_fits = 6)
      set.seed(41)
      res <- run_sampler(model, args)
      seed_after <- .Random.seed
      set.seed(41)
      ref <- exact_replay(model, args)
      expect_identical(.Random.seed, seed_after, label = label)
      for (k in 1:5) expect_identical(res[[k]], ref[[k]], label = paste(label, "element", k))

      # The run exercises both outcomes and leaves the starting proposal.
      acc <- accepted_rows(res[[1]])
      expect_true(sum(acc) >= 10 && sum(!acc) >= 10, label = label)
      expect_true(all(res[[4]][lower.tri(res[[4]])] != 0), label = label)
    }
  }
})
