# Calibration against data simulated from known parameters: the chain after
# adaptation covers the truth, and the closest fits improve on the start.

test_that("both samplers recover the parameters of simulated data", {
  truths <- list(gt = c(10, 500, 0.02, 0.02, 0.03), st = c(10, 500, 0.02, 0.05))
  for (key in names(sampler_models)) {
    model <- sampler_models[[key]]
    truth <- truths[[key]]
    a <- model$a
    # 50 points from the unloaded state through all three regimes to beyond
    # crit_upper (1.07), with additive noise of sd 0.1 (stresses reach ~35).
    sigma <- 0.1
    stretch <- seq(1, 1.12, length.out = 50)
    set.seed(6)
    data_stress <- model_stress(model, log(truth), stretch) + rnorm(50, 0, sigma)
    args <- sampler_args(
      model, stretch = stretch, data_stress = data_stress,
      init_params = truth * c(1.1, 0.95, 1.1, 0.9, 1.1)[seq_len(a)],
      prior_means = log(truth) + c(0.1, -0.1, 0.1, -0.1, 0.1)[seq_len(a)],
      prior_sds = rep(0.3, a),
      batch_len = 100, adapt_end = 10000, chain_len = 30001, scale_step = 0.9,
      target_rates = c(0.2, 0.4), ig_shape = 2, ig_scale = 2 * sigma^2,
      use_window = TRUE, window_len = 2000, n_fits = 10
    )
    set.seed(1)
    res <- run_sampler(model, args)

    post <- res[[1]][-seq_len(args$adapt_end + 1), ]
    bounds <- apply(post, 2, quantile, probs = c(0.025, 0.975))
    expect_true(all(bounds[1, ] < log(truth) & log(truth) < bounds[2, ]),
                label = paste(model$name, "truth inside the central 95% intervals"))
    # After adaptation the rates settle inside a loose band around the targets.
    late_rates <- res[[3]][-seq_len(args$adapt_end / args$batch_len)]
    expect_true(mean(late_rates) > 0.15 && mean(late_rates) < 0.5)

    err0 <- res[[2]][1, err_col(model)]
    fits <- res[[5]]
    expect_true(all(fits[, 2] <= err0))
    expect_true(fits[1, 2] < err0)
    expect_false(is.unsorted(fits[, 2]))
  }
})
