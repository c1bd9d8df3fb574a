# The samplers' fast paths against the straightforward calls: the model
# stress evaluated in place against the stress routine, the current log
# likelihood carried between iterations against the acceptance routine that
# evaluates both, and the proposal factor kept between adaptations against a
# fresh factorisation at every step. All comparisons are bit for bit.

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
      ref <- replay_sampler(model, args, exact = TRUE)
      expect_identical(.Random.seed, seed_after, label = label)
      for (k in 1:5) expect_identical(res[[k]], ref[[k]], label = paste(label, "element", k))

      # The run exercises both outcomes and leaves the starting proposal.
      acc <- accepted_rows(res[[1]])
      expect_true(sum(acc) >= 10 && sum(!acc) >= 10, label = label)
      expect_true(all(res[[4]][lower.tri(res[[4]])] != 0), label = label)
    }
  }
})

test_that("the covariance of a long window equals Armadillo's, formed from the returned chain", {
  # Chains of thousands of rows, as calibrations run them: the final
  # proposal covariance is rebuilt from the returned log chain and the batch
  # acceptance rates alone, with the window and scale rules of the sampler.
  configs <- list(
    list(use_window = TRUE, window_len = 2000, chain_len = 5001, adapt_end = 4600),
    list(use_window = FALSE, window_len = 2000, chain_len = 3001, adapt_end = 3000)
  )
  for (model in sampler_models) {
    for (cfg in configs) {
      label <- paste(model$name, if (cfg$use_window) "window" else "all rows")
      args <- sampler_args(model, chain_len = cfg$chain_len, batch_len = 100,
                           adapt_end = cfg$adapt_end, use_window = cfg$use_window,
                           window_len = cfg$window_len, target_rates = c(0.2, 0.3),
                           scale_step = 0.9)
      set.seed(5)
      res <- run_sampler(model, args)
      boundaries <- seq(args$batch_len, min(args$adapt_end, args$chain_len - 1),
                        by = args$batch_len)
      scale <- 1
      for (k in seq_along(boundaries)) {
        rate <- res[[3]][k]
        if (rate < 0.2) scale <- (scale * 0.9) * 0.9
        else if (rate > 0.3) scale <- (2 - 0.9) * (scale * (2 - 0.9))
      }
      i <- max(boundaries)
      first <- if (cfg$use_window && i > cfg$window_len) i - cfg$window_len else 1
      rows <- res[[1]][(first + 1):i, , drop = FALSE]  # chain rows first .. i - 1
      expected <- (arma_cov(rows) + diag(model$a) * cov_jitter) * scale
      expect_identical(res[[4]], expected, label = label)
      expect_true(sum(accepted_rows(res[[1]])) > 200, label = label)
    }
  }
})

test_that("the start search's log posterior is the R expression's, bit for bit", {
  qm <- asNamespace("Quillmere")
  # As the search's objective used to be formed, from the stress routine
  # and R's own sum().
  in_r <- function(lp, model, data, priors, ig_shape, ig_scale) {
    a <- length(priors$mean)
    f <- qm$model_stress(model, lp[seq_len(a)], data$stretch)
    prior <- sum(stats::dnorm(lp[seq_len(a)], priors$mean, priors$sd, log = TRUE))
    if (!is.null(priors$offset)) {
      f <- f + lp[[a + 1]]
      prior <- prior + stats::dnorm(lp[[a + 1]], priors$offset[["mean"]], priors$offset[["sd"]],
                                    log = TRUE)
    }
    v <- qm$t_log_lik(sum((data$stress - f)^2), nrow(data), ig_shape, ig_scale) + prior
    if (is.finite(v)) v else -Inf
  }
  set.seed(3)
  for (model in qm$known_models()) {
    for (n in c(7, 300)) {
      d <- synthetic_data(list(gt = gt_truth, st = st_truth)[[model]], n = n, noise = 0.05)
      for (with_offset in c(FALSE, TRUE)) {
        pr <- qm$resolve_priors(NULL, d, model)
        if (with_offset) pr$offset <- c(mean = 0.01, sd = 0.2)
        lpf <- qm$log_posterior_fn(model, d, pr, 2, 0.7)
        # Points near and far from the data, beyond the stretches, and one
        # whose stresses overflow.
        pts <- lapply(1:300, function(i) {
          c(stats::rnorm(length(pr$mean), pr$mean, pr$sd * stats::runif(1, 0.01, 4)),
            if (with_offset) stats::rnorm(1, 0, 0.5))
        })
        pts[[301]] <- c(pr$mean + c(800, rep(0, length(pr$mean) - 1)), if (with_offset) 0)
        expect_identical(vapply(pts, lpf, 0),
                         vapply(pts, in_r, 0, model = model, data = d, priors = pr, ig_shape = 2,
                                ig_scale = 0.7),
                         info = paste(model, n, with_offset))
      }
    }
  }
})

test_that("the start search's Nelder-Mead takes optim()'s steps, bit for bit", {
  qm <- asNamespace("Quillmere")
  set.seed(4)
  for (model in qm$known_models()) {
    routine <- qm$model_info(model)$routines$nelder_mead
    for (n in c(7, 300)) {
      d <- synthetic_data(list(gt = gt_truth, st = st_truth)[[model]], n = n, noise = 0.05)
      for (with_offset in c(FALSE, TRUE)) {
        pr <- qm$resolve_priors(NULL, d, model)
        if (with_offset) pr$offset <- c(mean = 0.01, sd = 0.2)
        obj <- qm$posterior_objective(d, pr, 2, 0.7)
        lpf <- qm$log_posterior_fn(model, objective = obj)
        # From the prior means, and from a fibril modulus so large that the
        # first simplex reaches points whose residuals overflow (-Inf); few
        # evaluations stop at maxit, many at convergence or a collapsed
        # simplex.
        far <- pr$mean + c(0, 330, rep(0, length(pr$mean) - 2))
        for (start in list(pr$mean, far)) {
          start <- c(start, if (with_offset) 0.05)
          for (maxit in c(4L, 200L, 3000L)) {
            label <- paste(model, n, with_offset, maxit)
            ref <- stats::optim(start, function(lp) -lpf(lp), method = "Nelder-Mead",
                                control = list(maxit = maxit, reltol = 1e-12))
            got <- qm$native_nelder_mead(routine, obj, as.double(start), maxit, 1e-12)
            expect_identical(got$par, unname(ref$par), label = label)
            expect_identical(got$value, ref$value, label = label)
            expect_identical(got$counts, ref$counts[["function"]], label = label)
            expect_identical(got$convergence, ref$convergence, label = label)
          }
        }
      }
    }
    # Where the posterior cannot be evaluated at the start, both refuse it.
    d <- synthetic_data(list(gt = gt_truth, st = st_truth)[[model]], n = 7, noise = 0.05)
    pr <- qm$resolve_priors(NULL, d, model)
    obj <- qm$posterior_objective(d, pr, 2, 0.7)
    lpf <- qm$log_posterior_fn(model, objective = obj)
    bad <- pr$mean + c(800, rep(0, length(pr$mean) - 1))
    expect_error(stats::optim(bad, function(lp) -lpf(lp), method = "Nelder-Mead"),
                 "cannot be evaluated at initial parameters")
    expect_error(qm$native_nelder_mead(routine, obj, bad, 10L, 1e-12),
                 "cannot be evaluated at initial parameters")
  }
})

test_that("the residual check's curves and serial correlations are the R expressions', bit for bit", {
  qm <- asNamespace("Quillmere")
  # As the check used to form them: the stress routine per draw, then R's
  # arithmetic on the residual matrix.
  in_r <- function(model, stretch, stress, draws, offsets) {
    curves <- vapply(seq_len(nrow(draws)), function(k) {
      qm$model_stress(model, draws[k, ], stretch) + offsets[k]
    }, numeric(length(stretch)))
    curves <- matrix(curves, length(stretch))
    res <- stress - curves
    noisy <- rowSums(res != 0) > 0
    finite <- all(is.finite(res[noisy, ]))
    list(curves = curves, noisy = noisy, finite = finite,
         serial = if (finite) qm$serial_correlation(res[noisy, , drop = FALSE]) else numeric(0))
  }
  native <- function(model, stretch, stress, draws, offsets) {
    curves <- qm$native_fitted_curves(qm$model_info(model)$routines$curves, stretch, draws,
                                      offsets)
    res <- qm$native_serial_residuals(stress, curves)
    list(curves = curves, noisy = res$noisy, finite = res$finite, serial = res$serial)
  }
  set.seed(5)
  for (model in qm$known_models()) {
    truth <- list(gt = gt_truth, st = st_truth)[[model]]
    d <- synthetic_data(truth, n = 300, noise = 0.05)
    # The unloaded point, which no draw misses, first.
    stretch <- c(1, d$stretch)
    stress <- c(0, d$stress)
    lp <- log(truth)
    draws <- t(replicate(40, stats::rnorm(length(lp), lp, 0.05)))
    one <- draws[1, , drop = FALSE]
    exact <- qm$model_stress(model, one[1, ], stretch)
    cases <- list(
      plain = list(stress = stress, draws = draws, offsets = numeric(40)),
      offsets = list(stress = stress, draws = draws, offsets = stats::rnorm(40, 0, 0.3)),
      one_draw = list(stress = stress, draws = one, offsets = 0.1),
      # Every residual zero: no noisy point, a serial correlation of 0/0.
      exact = list(stress = exact, draws = one[c(1, 1), ], offsets = c(0, 0)),
      # A draw whose stresses overflow, and data that are not numbers.
      overflow = list(stress = stress, draws = rbind(draws[1:3, ], lp + c(800, rep(0, length(lp) - 1))),
                      offsets = numeric(4)),
      nan = list(stress = replace(stress, 7, NaN), draws = draws[1:5, ], offsets = numeric(5)),
      inf = list(stress = replace(stress, 9, Inf), draws = draws[1:5, ], offsets = numeric(5))
    )
    for (name in names(cases)) {
      cs <- cases[[name]]
      expect_identical(native(model, stretch, cs$stress, cs$draws, cs$offsets),
                       in_r(model, stretch, cs$stress, cs$draws, cs$offsets),
                       info = paste(model, name))
    }
  }
})
