test_that("summary reports every parameter and critical stretch after the burn-in", {
  for (model in c("gt", "st")) {
    fit <- quick_fit(model)
    info <- asNamespace("Quillmere")$model_info(model)
    s <- summary(fit)
    expect_s3_class(s, "summary.quillmere_fit")
    expect_identical(rownames(s$statistics), c(info$params, info$crit))
    expect_identical(names(s$statistics),
                     c("mean", "sd", "2.5%", "50%", "97.5%", "mcse_mean", "mcse_sd", "rhat",
                       "ess_bulk", "ess_tail"))
    expect_equal(s$n_draws, 2 * (3000 - 600))
    kept <- rbind(fit$chains[[1]]$param_chain[601:3000, ], fit$chains[[2]]$param_chain[601:3000, ])
    expect_equal(s$statistics$mean, unname(colMeans(kept[, c(info$params, info$crit)])))
    expect_true(all(s$statistics$ess_bulk > 0 & s$statistics$ess_tail > 0 &
                      s$statistics$rhat > 0.9))
    expect_true(all(s$acceptance > 0 & s$acceptance < 1))
    expect_identical(s$closest_fit, fit$closest_fits[1, ])
    expect_output(print(s), "burn-in 600, 4800 draws kept")
  }
  # A single chain has a split R-hat too.
  single <- summary(quick_fit("gt", n_chains = 1))
  expect_true(all(single$statistics$rhat > 0.9))
  expect_equal(summary(quick_fit("gt"), burn_in = 0)$n_draws, 6000)
  expect_error(summary(quick_fit("gt"), burn_in = 2999), "burn_in must be a whole number from 0 to 2998")
  expect_output(print(quick_fit("st")), "ST model calibrated to 41 data points")
})

test_that("coef gives medians, means or the best fit, ready for tendon_stress()", {
  fit <- quick_fit("gt")
  kept <- rbind(fit$chains[[1]]$param_chain[601:3000, 1:5], fit$chains[[2]]$param_chain[601:3000, 1:5])
  expect_identical(coef(fit), apply(kept, 2, stats::median))
  expect_identical(coef(fit, "mean"), colMeans(kept))
  best <- coef(fit, "best")
  expect_identical(best, unlist(fit$closest_fits[1, names(gt_truth)]))
  stress <- tendon_stress(fit$data$stretch, best)
  expect_equal(native("rcpp_calc_ave_rel_err", fit$data$stress, stress), fit$closest_fits$fit_error[1])
})

test_that("predictive intervals cover new measurements at their level", {
  # 201 points with noise sd 0.1 and a nearly flat noise prior: the noise
  # sd is known to about 5%, so the intervals cover new measurements at the
  # truth within 0.04 of their level (0.90 and 0.50); a scale off by a
  # factor sqrt(2) would cover 0.75 and 0.37.
  x <- seq(1, 1.1, length.out = 201)
  set.seed(21)
  d <- data.frame(stretch = x, stress = tendon_stress(x, gt_truth) + rnorm(201, sd = 0.1))
  fit <- calibrate(d, chain_len = 3000, n_chains = 2, ig_shape = 0.01, ig_scale = 1e-8)
  new <- matrix(tendon_stress(x, gt_truth), 201, 30) + rnorm(201 * 30, sd = 0.1)
  for (level in c(0.9, 0.5)) {
    p <- predict(fit, level = level, n_draws = 200)
    covered <- mean(new >= p$pred_lower & new <= p$pred_upper)
    expect_lt(abs(covered - level), 0.04, label = paste("coverage at level", level))
  }
})

test_that("predict gives ordered intervals around the median curve", {
  fit <- quick_fit("gt")
  x <- c(1.005, 1.03, 1.06, 1.09, 1.099)
  p <- predict(fit, x)
  expect_identical(names(p), c("stretch", "mean", "median", "lower", "upper", "pred_lower", "pred_upper"))
  expect_identical(p$stretch, x)
  expect_true(all(p$pred_lower < p$lower & p$lower <= p$median & p$median <= p$upper &
                    p$upper < p$pred_upper))
  expect_identical(predict(fit, data.frame(stretch = x)), p)
  narrow <- predict(fit, x, level = 0.5)
  expect_true(all(narrow$upper - narrow$lower < p$upper - p$lower))
  fib <- predict(fit, x, type = "fibril", n_draws = 50)
  expect_true(all(is.na(fib$pred_lower)) && all(fib$lower <= fib$upper))
  expect_identical(fib$median[1], 0)  # below every critical stretch
  # The data were simulated with noise sd 0.1. The predictive interval adds
  # the noise to the curve's uncertainty, variances adding up.
  pred_half <- (p$pred_upper - p$pred_lower) / 2
  cred_half <- (p$upper - p$lower) / 2
  noise_sd <- sqrt(pred_half^2 - cred_half^2) / stats::qnorm(0.975)
  expect_true(all(noise_sd > 0.07 & noise_sd < 0.14))
})

test_that("predictive quantiles solve the t mixture's distribution function", {
  locs <- matrix(c(0, 1, 5, 2, 2.5, 3, -1, 0, 40), 3)
  scale <- c(0.5, 1, 2)
  for (p in c(0.025, 0.5, 0.975)) {
    q <- asNamespace("Quillmere")$t_mixture_quantile(locs, scale, 7, p)
    cdf <- colMeans(stats::pt((matrix(q, 3, 3, byrow = TRUE) - locs) / scale, 7))
    expect_equal(cdf, rep(p, 3), tolerance = 1e-9)
  }
})

test_that("as.mcmc converts to coda objects with iteration labels after the burn-in", {
  fit <- quick_fit("gt")
  ml <- coda::as.mcmc.list(fit)
  expect_s3_class(ml, "mcmc.list")
  expect_identical(coda::nchain(ml), 2L)
  # By default the parameters only: the critical stretches are exact
  # functions of them, which coda's multivariate diagnostics cannot take.
  expect_identical(coda::varnames(ml), names(gt_truth))
  expect_identical(coda::varnames(coda::as.mcmc.list(fit, include = c("crit_lower", "crit_upper"))),
                   c("crit_lower", "crit_upper"))
  expect_identical(stats::start(ml), 601)
  expect_identical(unclass(ml[[2]])[, "fib_modulus"],
                   fit$chains[[2]]$param_chain[601:3000, "fib_modulus"], ignore_attr = TRUE)
  lg <- coda::as.mcmc(fit, scale = "log", burn_in = 0)
  expect_s3_class(lg, "mcmc.list")
  expect_identical(coda::niter(lg), 3000L)
  for (model in c("gt", "st")) {
    ml <- coda::as.mcmc.list(quick_fit(model))
    expect_true(all(is.finite(coda::gelman.diag(ml)$mpsrf)))
    expect_true(all(is.finite(coda::effectiveSize(ml))))
    expect_true(all(is.finite(coda::geweke.diag(ml)[[1]]$z)))
  }
  one <- coda::as.mcmc(quick_fit("gt", n_chains = 1), include = "fit_error")
  expect_s3_class(one, "mcmc")
  expect_identical(coda::varnames(one), "fit_error")
})

test_that("the fit plot draws the data, the median curve, the bands and the residuals", {
  fit <- quick_fit("st")
  d <- fit$data
  calls <- drawn(plot(fit, n_draws = 50))
  # Points of more than one symbol (the legend's key is one).
  pts <- Filter(function(p) length(p$x) > 1, drawn_xy(calls, "p"))
  expect_length(pts, 2)
  expect_identical(pts[[1]], list(x = d$stretch, y = d$stress))
  # The residual panel shows residuals() of the same draws, at the data.
  expect_identical(pts[[2]]$x, d$stretch)
  expect_equal(pts[[2]]$y, residuals(fit, n_draws = 50), tolerance = 1e-12)
  curve <- drawn_xy(calls, "l")
  expect_length(curve, 1)
  pr <- predict(fit, curve[[1]]$x, n_draws = 50)
  expect_equal(range(curve[[1]]$x), range(d$stretch))
  expect_equal(curve[[1]]$y, pr$median, tolerance = 1e-12)
  # Predictive, then credible band, in each panel (the residual panel
  # relative to the median curve).
  bands <- Filter(function(e) e$name == "C_polygon", calls)
  expect_length(bands, 4)
  n <- nrow(pr)
  expect_equal(bands[[1]]$args[[2]], c(pr$pred_lower, rev(pr$pred_upper)), tolerance = 1e-12)
  expect_equal(bands[[2]]$args[[2]], c(pr$lower, rev(pr$upper)), tolerance = 1e-12)
  expect_equal(bands[[3]]$args[[2]], c(pr$pred_lower - pr$median,
                                       rev(pr$pred_upper - pr$median)), tolerance = 1e-12)
  crit <- Filter(function(e) e$name == "C_abline" && !is.null(e$args[[4]]), calls)
  expect_length(crit, 2)
  expect_equal(crit[[1]]$args[[4]], apply(as.matrix(posterior::as_draws_matrix(fit)[
    , c("crit_lower", "crit_upper")]), 2, stats::median), ignore_attr = TRUE)
  expect_true(all(c("ST model fit", "Nominal stress", "Residual", "Stretch") %in%
                    drawn_text(calls)))
  # Without the residual panel: the data and the curve only once.
  calls <- drawn(plot(fit, residuals = FALSE, main = "ST", n_draws = 50))
  expect_length(Filter(function(p) length(p$x) > 1, drawn_xy(calls, "p")), 1)
  expect_true("ST" %in% drawn_text(calls))
})

test_that("trace, density and acceptance plots draw the chains, posteriors and rates", {
  fit <- quick_fit("st")
  calls <- drawn(plot(fit, "trace", pars = c("crit_upper", "fit_error")))
  tr <- drawn_xy(calls, "l")
  expect_length(tr, 2 * length(fit$chains))
  ch2 <- fit$chains[[2]]
  # Long chains are thinned evenly to at most 2000 points a line.
  shown <- seq(1, length(ch2$rows), by = ceiling(length(ch2$rows) / 2000))
  expect_identical(tr[[2]]$x, ch2$rows[shown])
  expect_identical(tr[[2]]$y, unname(ch2$param_chain[shown, "crit_upper"]))
  expect_identical(tr[[4]]$y, unname(ch2$param_chain[shown, "fit_error"]))
  expect_true(all(c("crit_upper", "fit_error", "Iteration") %in% drawn_text(calls)))
  calls <- drawn(plot(fit, "density", pars = "fib_modulus"))
  dens <- drawn_xy(calls, "l")
  expect_length(dens, 2)
  v <- posterior::as_draws_matrix(fit)[, "fib_modulus"]
  ref <- stats::density(as.vector(v))
  expect_equal(dens[[1]]$y, ref$y)
  expect_equal(dens[[2]]$y, stats::dlnorm(ref$x, fit$priors$mean[["fib_modulus"]],
                                          fit$priors$sd[["fib_modulus"]]))
  calls <- drawn(plot(fit, "acceptance"))
  rates <- drawn_xy(calls, "l")
  expect_length(rates, length(fit$chains))
  expect_equal(rates[[1]]$y, fit$chains[[1]]$accept_rates)
  expect_error(plot(fit, "density", pars = "mode_gap"), "pars must name quantities")
})

test_that("fitted, residuals, nobs, logLik and vcov follow R's conventions", {
  fit <- quick_fit("gt")
  d <- fit$data
  f <- fitted(fit, n_draws = 100)
  expect_equal(f, predict(fit, n_draws = 100)$median)
  expect_identical(residuals(fit, n_draws = 100), d$stress - f)
  per_draw <- fitted(fit, draws = TRUE, n_draws = 100)
  expect_identical(dim(per_draw), c(100L, nrow(d)))
  expect_equal(apply(per_draw, 2, median), f)
  expect_equal(residuals(fit, draws = TRUE, n_draws = 100), sweep(-per_draw, 2, d$stress, "+"))
  # Pearson residuals of simulated noise of sd 0.1 have about unit spread.
  expect_lt(abs(sd(residuals(fit, "pearson")) - 1), 0.25)
  expect_identical(nobs(fit), nrow(d))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 5L)
  expect_identical(attr(ll, "nobs"), nrow(d))
  best <- coef(fit, "max_posterior")
  sse <- sum((d$stress - tendon_stress(d$stretch, best))^2)
  s <- fit$settings
  expect_equal(as.numeric(ll), t_log_lik(sse, nrow(d), s$ig_shape, s$ig_scale))
  expect_equal(AIC(ll), -2 * as.numeric(ll) + 10)
  expect_identical(attr(logLik(quick_fit("st")), "df"), 4L)
  # The covariance of the kept draws: its diagonal is summary()'s sd on the
  # natural scale, and the log-scale one is that of as.mcmc(scale = "log").
  v <- vcov(fit, "natural")
  expect_identical(dimnames(v), list(names(gt_truth), names(gt_truth)))
  expect_equal(sqrt(diag(v)), summary(fit)$statistics[names(gt_truth), "sd"],
               ignore_attr = TRUE)
  expect_equal(vcov(fit), cov(as.matrix(coda::as.mcmc(fit, scale = "log"))), ignore_attr = TRUE)
  expect_error(vcov(fit, "raw"), "scale must be", class = "quillmere_input_error")
})

test_that("predict warns at stretches outside the data", {
  fit <- quick_fit("gt")
  expect_warning(predict(fit, c(1.05, 1.2, 0.99), n_draws = 20),
                 "2 of the stretches in newdata \\(1.2, 0.99\\) lie outside the data, which run from stretch 1 to 1.1",
                 class = "quillmere_extrapolation_warning")
  expect_no_warning(predict(fit, range(fit$data$stretch), n_draws = 20))
})
