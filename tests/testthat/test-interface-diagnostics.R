# Convergence diagnostics, their warning, and the conversion to posterior.

# The reference: the posterior package's functions, NA where they give no
# finite value.
posterior_diagnostics <- function(x) {
  out <- suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x),
                            posterior::mcse_mean(x), posterior::mcse_sd(x)))
  out[!is.finite(out)] <- NA_real_
  out
}

test_that("the diagnostics are posterior's, on the kept draws of every chain", {
  fit <- quick_fit("gt")
  arr <- posterior::as_draws(fit)
  expect_s3_class(arr, "draws_array")
  expect_identical(dim(arr), c(2400L, 2L, 8L))
  expect_identical(posterior::variables(arr), c(names(gt_truth), "crit_lower", "crit_mode",
                                                "crit_upper"))
  expect_identical(unclass(arr)[, 2, "mode_gap"],
                   fit$chains[[2]]$param_chain[601:3000, "mode_gap"], ignore_attr = TRUE)
  s <- summary(fit)$statistics
  for (v in c("fib_modulus", "crit_mode")) {
    x <- posterior::extract_variable_matrix(arr, v)
    expect_equal(unlist(s[v, c("rhat", "ess_bulk", "ess_tail", "mcse_mean", "mcse_sd")]),
                 posterior_diagnostics(x), tolerance = 1e-12, ignore_attr = TRUE)
  }
  # Another burn-in recomputes them.
  later <- summary(fit, burn_in = 2000)$statistics
  x <- posterior::extract_variable_matrix(posterior::as_draws(fit, burn_in = 2000), "mode_gap")
  expect_equal(later["mode_gap", "ess_bulk"], posterior::ess_bulk(x), tolerance = 1e-12)
  expect_identical(dim(posterior::as_draws_array(fit, variables = "fit_error")), c(2400L, 2L, 1L))
  expect_error(posterior::as_draws(fit, variables = "width"), "variables must name",
               class = "quillmere_input_error")
})

test_that("the compiled diagnostics agree with posterior's, edge cases included", {
  set.seed(31)
  ar1 <- function(n, m, phi) {
    vapply(seq_len(m), function(j) as.vector(stats::filter(rnorm(n), phi, method = "recursive")),
           numeric(n))
  }
  with_value <- function(x, value) {
    x[5, 2] <- value
    x
  }
  cases <- list(
    independent = matrix(rnorm(4000), 1000, 4),
    # Short autocorrelation (lag by lag) and long (by FFT), one of each sign.
    correlated = ar1(2001, 3, 0.9),
    very_correlated = ar1(5000, 4, 0.995),
    alternating = ar1(1000, 4, -0.7),
    odd_length = matrix(rnorm(35), 7, 5),
    one_chain = matrix(rnorm(500), 500, 1),
    chains_apart = cbind(rnorm(300), rnorm(300) + 3, rnorm(300), rnorm(300)),
    stuck_chain = cbind(rep(1, 200), matrix(rnorm(600), 200, 3)),
    ties = matrix(sample(1:5, 4000, TRUE) * 1, 1000, 4),
    rare_event = matrix(rbinom(4000, 1, 0.03) * 1, 1000, 4),
    heavy_tails = matrix(rt(4000, 1.5), 1000, 4),
    never_moved = matrix(3, 100, 4),
    missing = with_value(matrix(rnorm(400), 100, 4), NA),
    infinite = with_value(matrix(rnorm(400), 100, 4), Inf),
    # Infinite draws on both sides of a finite median, and a median that is
    # itself infinite (the folded draws are then undefined).
    infinite_both = rbind(matrix(rnorm(392), 98, 4), c(Inf, -Inf, Inf, -Inf)),
    mostly_infinite = cbind(rnorm(50), matrix(Inf, 50, 3)),
    # Ties at equal distances either side of the median.
    symmetric_ties = matrix(rep(c(-2, -1, 0, 1, 2), 160) * 1, 200, 4))
  for (nm in names(cases)) {
    expect_equal(unname(native_draw_diagnostics(cases[[nm]])), posterior_diagnostics(cases[[nm]]),
                 tolerance = 1e-12, info = nm)
  }
})

test_that("diagnostics of several quantities at once do not depend on the threads", {
  set.seed(33)
  x <- array(vapply(c(0, 0.5, 0.9, -0.5, 0.99), function(phi) {
    as.vector(stats::filter(rnorm(4 * 3001), phi, method = "recursive"))
  }, numeric(4 * 3001)), c(3001, 4, 5), dimnames = list(NULL, NULL, letters[1:5]))
  one_by_one <- t(apply(x, 3, function(q) draw_diagnostics(q)))
  for (threads in c(1, 3, 8)) {
    expect_identical(draw_diagnostics(x, threads), one_by_one, info = threads)
  }
  # A stopping check leaves out only the MCSEs.
  check <- draw_diagnostics(x, 3, mcse = FALSE)
  expect_identical(check[, 1:3], one_by_one[, 1:3])
  expect_true(all(is.na(check[, 4:5])))
})

test_that("the ESS and the MCSE of an AR(1) chain are its closed forms", {
  # For x[t] = phi x[t-1] + e[t] with unit innovations, the integrated
  # autocorrelation time is (1 + phi) / (1 - phi) and the stationary sd
  # 1 / sqrt(1 - phi^2).
  set.seed(32)
  phi <- 0.8
  n <- 25000
  x <- vapply(1:4, function(j) {
    as.vector(stats::filter(rnorm(n + 100) * 1, phi, method = "recursive"))[-(1:100)]
  }, numeric(n))
  d <- native_draw_diagnostics(x)
  ess <- 4 * n * (1 - phi) / (1 + phi)
  expect_equal(d[2], ess, tolerance = 0.08)
  expect_equal(d[4], 1 / sqrt(1 - phi^2) / sqrt(ess), tolerance = 0.05)
  expect_lt(d[1], 1.005)
})

test_that("calibrate() warns once when the chains cannot be trusted, naming what failed", {
  withr::local_options(quillmere.convergence_warnings = TRUE)
  d <- synthetic_data(n = 21, noise = 0.05)
  cases <- list(
    # Too short to mix.
    list(args = list(chain_len = 600),
         match = c("R-hat is above 1.01", "below 200", "Leave chain_len = NULL")),
    # A noise prior that leaves no room for the residuals: nothing is accepted.
    list(args = list(chain_len = 2000, ig_scale = 1e-20, sampler = "classic",
                     init = gt_truth * c(1.5, 1.1, 1, 1, 1)),
         match = c("acceptance rate after adaptation is below 0.02",
                   "Run longer chains (chain_len)"))
  )
  for (case in cases) {
    set.seed(3)
    w <- testthat::capture_warnings(do.call(calibrate, c(list(d, n_chains = 2), case$args)))
    expect_length(w, 1)
    for (m in case$match) expect_match(w, m, fixed = TRUE)
  }
  cond <- tryCatch(calibrate(d, chain_len = 600, n_chains = 2), warning = identity)
  expect_s3_class(cond, "quillmere_convergence_warning")
})

test_that("the default calibration of the example data converges without a warning", {
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "too slow under a memory checker")
  withr::local_options(quillmere.convergence_warnings = TRUE)
  set.seed(1)
  expect_silent(fit <- calibrate(tendon_example, verbose = FALSE))
  expect_true(all(fit$diagnostics$rhat < 1.01))
  expect_true(all(fit$diagnostics$ess_bulk > 400 & fit$diagnostics$ess_tail > 400))
  # Every chain starts from its own point.
  expect_identical(nrow(unique(fit$init)), 4L)
})

test_that("the highest-posterior draw maximises the log posterior the sampler targets", {
  fit <- quick_fit("gt")
  s <- fit$settings
  b <- summary(fit)$max_posterior
  lp <- log(b$params)
  f <- tendon_stress(fit$data$stretch, b$params)
  target <- asNamespace("Quillmere")$t_log_lik(sum((fit$data$stress - f)^2), nrow(fit$data),
                                             s$ig_shape, s$ig_scale) +
    sum(stats::dnorm(lp, fit$priors$mean, fit$priors$sd, log = TRUE))
  expect_equal(b$log_posterior, target, tolerance = 1e-10)
  expect_identical(coef(fit, "max_posterior"), b$params)
  expect_identical(unname(b$params),
                   unname(fit$chains[[b$chain]]$param_chain[b$iteration + 1, names(gt_truth)]))
  expect_output(print(fit), "Highest-posterior draw")
  # With zero stresses the closest fit is undefined, and says so.
  d <- synthetic_data(n = 11)
  d$stress[3] <- 0
  set.seed(1)
  z <- suppressWarnings(calibrate(d, chain_len = 300, n_chains = 1))
  expect_output(print(summary(z)), "Closest fit (smallest average relative error): none",
                fixed = TRUE)
  expect_error(coef(z, "best"), "no fit has a finite average relative error",
               class = "quillmere_input_error")
})

test_that("vague priors or a start deep in the prior tail no longer accept every proposal", {
  d <- synthetic_data(n = 21, noise = 0.05)
  vague <- list(sd = stats::setNames(rep(1e6, 5), names(gt_truth)))
  tail_start <- replace(gt_truth, "ncm_modulus", 1e-300)
  for (args in list(list(priors = vague), list(init = tail_start))) {
    set.seed(2)
    fit <- do.call(calibrate, c(list(d, chain_len = 4000, n_chains = 2), args))
    expect_true(all(fit$acceptance < 0.9))
    expect_true(all(is.finite(coef(fit))))
  }
})
