# The load-cell offset estimated with the parameters by the adaptive sampler.

# GT data with offset `offset` and noise `noise`.
offset_data <- function(offset, noise, n = 41, seed = 5) {
  d <- synthetic_data(n = n, noise = noise, seed = seed)
  d$stress <- d$stress + offset
  d
}

test_that("with a flat likelihood every coordinate, the offset too, follows its prior", {
  # A noise scale of 1e6 stress units makes the likelihood flat over every
  # state the priors reach, so the chains sample the prior: the offset
  # N(0.4, 0.5^2) and the log parameters their normals.
  d <- synthetic_data(n = 21)
  pr <- default_priors(d, model = "gt")
  pr$sd[] <- 0.5
  pr$offset <- c(mean = 0.4, sd = 0.5)
  set.seed(2)
  fit <- calibrate(d, model = "gt", priors = pr, offset = "estimate", ig_shape = 2,
                   ig_scale = 2e12, chain_len = 8000, n_chains = 2, init = gt_truth)
  lp <- pooled_draws(fit, fit$burn_in, "log")
  means <- c(pr$mean, pr$offset[["mean"]])
  sds <- c(pr$sd, pr$offset[["sd"]])
  ess <- pmax(100, fit$diagnostics[c(names(pr$mean), "offset"), "ess_bulk"])
  # Means within 4.5 standard errors, sds within 25%, a uniform probability
  # integral transform (Kolmogorov distance of the ESS-sized sample).
  z <- (colMeans(lp) - means) / (sds / sqrt(ess))
  expect_true(all(abs(z) < 4.5), info = paste(signif(z, 3), collapse = ", "))
  expect_true(all(abs(apply(lp, 2, stats::sd) / sds - 1) < 0.25))
  u <- stats::pnorm(lp[, "offset"], 0.4, 0.5)
  ks <- max(abs(stats::ecdf(u)(seq(0.05, 0.95, 0.05)) - seq(0.05, 0.95, 0.05)))
  expect_lt(ks, 1.8 / sqrt(ess[length(ess)]))
})

test_that("on data with a known offset and little noise the estimate recovers it", {
  d <- offset_data(-0.3, noise = 0.002)
  set.seed(3)
  fit <- calibrate(d, model = "gt", offset = "estimate", chain_len = 6000, n_chains = 2)
  s <- summary(fit)$statistics
  expect_equal(s["offset", "50%"], -0.3, tolerance = 0.02 / 0.3)
  expect_lt(s["offset", "2.5%"], -0.3)
  expect_gt(s["offset", "97.5%"], -0.3)
  expect_equal(unname(coef(fit)[names(gt_truth)]), unname(gt_truth), tolerance = 0.05)
  # The same data taken as exact at zero miss the matrix modulus.
  set.seed(3)
  expect_warning(plain <- calibrate(d, model = "gt", offset = "none", chain_len = 6000,
                                    n_chains = 2), "below zero by more than the noise")
  expect_false("offset" %in% rownames(summary(plain)$statistics))
  expect_gt(abs(log(coef(plain)[["ncm_modulus"]] / 2)), 0.3)
})

test_that("the stored fit error and sum of squares include the offset", {
  d <- offset_data(-0.2, noise = 0.05, n = 25)
  set.seed(4)
  fit <- calibrate(d, model = "st", offset = "estimate", chain_len = 1500, n_chains = 1,
                   init = st_truth)
  ch <- fit$chains[[1]]
  expect_identical(colnames(ch$log_chain), c(paste0("log_", names(st_truth)), "offset"))
  expect_identical(colnames(ch$param_chain),
                   c(names(st_truth), "crit_lower", "crit_upper", "fit_error", "offset"))
  expect_identical(ch$param_chain[, "offset"], ch$log_chain[, "offset"])
  for (i in c(2, 700, nrow(ch$log_chain))) {
    f <- tendon_stress(d$stretch, stats::setNames(exp(ch$log_chain[i, 1:4]), names(st_truth))) +
      ch$log_chain[i, "offset"]
    expect_equal(ch$sse[i], sum((d$stress - f)^2), tolerance = 1e-12)
    expect_equal(ch$param_chain[i, "fit_error"][[1]],
                 mean(abs((d$stress[-1] - f[-1]) / d$stress[-1])), tolerance = 1e-12)
  }
  expect_named(fit$closest_fits, c("chain", "iteration", "fit_error", names(st_truth), "offset"))
})

test_that("the offset setting is checked, and the default follows the data", {
  d <- synthetic_data(n = 21)
  expect_error(calibrate(d, sampler = "classic", offset = "estimate", chain_len = 500),
               "needs sampler = \"adaptive\".*classic sampler")
  expect_error(calibrate(d, offset = "yes", chain_len = 500), "offset must be one of")
  expect_error(calibrate(d, offset = "estimate", chain_len = 500,
                         priors = list(offset = c(mean = 0, sd = -1))),
               "priors\\$offset must be c\\(mean = , sd = \\)")
  expect_error(default_priors(d, offset = NA), "offset")
  off <- offset_data(-0.3, noise = 0.05)
  tared <- prepare_tensile(off, deformation = "stretch", offset = "auto", quiet = TRUE)
  expect_match(paste(attr(tared, "preparation")$account, collapse = " "),
               "calibrate\\(\\) estimates the remainder")
  cases <- list(list(x = d, sampler = "adaptive", is = "none"),
                list(x = off, sampler = "adaptive", is = "estimate"),
                list(x = tared, sampler = "adaptive", is = "estimate"),
                list(x = off, sampler = "classic", is = "none"))
  for (case in cases) {
    data <- suppressWarnings(stress_data(case$x))
    expect_identical(resolve_offset(NULL, data, case$sampler), case$is)
  }
  # The default prior: twice the root mean square of the lowest 5% (at least
  # 3 points), at least 0.5% of the stress range.
  pr <- default_priors(off, offset = TRUE)$offset
  expect_equal(pr, c(mean = 0, sd = 2 * sqrt(mean(off$stress[1:3]^2))))
  flat <- data.frame(stretch = d$stretch, stress = c(0, 0, 0, rep(1, 18)))
  expect_equal(default_priors(flat, offset = TRUE)$offset[["sd"]], 0.005)
})

test_that("every method reports the offset of an offset fit", {
  d <- offset_data(-0.25, noise = 0.05, n = 31)
  set.seed(6)
  fit <- calibrate(d, model = "gt", offset = "estimate", chain_len = 3000, n_chains = 2,
                   init = gt_truth)
  draws <- pooled_draws(fit, fit$burn_in)[, "offset"]
  expect_output(print(fit), "Load-cell offset estimated")
  expect_true("offset" %in% rownames(summary(fit)$statistics))
  expect_output(print(summary(fit)), "offset")
  expect_equal(coef(fit)[["offset"]], stats::median(draws))
  expect_named(coef(fit, "max_posterior"), c(names(gt_truth), "offset"))
  # tendon_stress() takes the coefficients as they are; the offset is not the model's.
  expect_equal(tendon_stress(1.05, coef(fit)), tendon_stress(1.05, coef(fit)[names(gt_truth)]))
  expect_true("offset" %in% posterior::variables(posterior::as_draws(fit)))
  expect_true("offset" %in% colnames(as.mcmc(fit)[[1]]))
  p0 <- predict(fit, newdata = c(1, 1.05), n_draws = 200)
  p1 <- predict(fit, newdata = c(1, 1.05), n_draws = 200, offset = TRUE)
  td <- thinned_draws(fit, fit$burn_in, 200)
  expect_equal(p1$mean - p0$mean, rep(mean(td$offset), 2))
  expect_error(predict(fit, type = "fibril", offset = TRUE), "type = \"pk1\"")
  cmp <- compare_fits(fit, loo = FALSE)
  sse <- pooled_draws(fit, fit$burn_in, "sse")
  expect_equal(cmp$mean_deviance, mean(-2 * t_log_lik(sse, nrow(d), 2, fit$settings$ig_scale)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("fit", "trace", "density")) expect_silent(plot(fit, type = type))
  expect_silent(plot(fit, pars = "offset", type = "density"))
})

test_that("studies pass the offset through; populations leave it out and say so", {
  skip_if(under_valgrind())
  x <- study_data(n = 3)
  x$stress <- x$stress - 0.2
  st <- small_study(x, offset = "estimate", init = gt_truth)
  tab <- summary(st)$statistics
  expect_identical(sort(unique(tab$specimen[tab$parameter == "offset"])), unique(x$specimen))
  expect_message(suppressWarnings(fit_population(st, iter = 300, burn_in = 100,
                                                 covariance = "diagonal")),
                 "offset .* left out of the population model")
})
