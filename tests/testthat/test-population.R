# fit_population(): the stage-two sampler against closed forms, the
# reweighting diagnostics, and the interface on small studies.

# Gaussian specimen posteriors: specimen j has a Gaussian likelihood
# centred at y[j, ] with variances `lik_var`, and the calibration prior
# N(0, prior_sd^2) per parameter; its exact posterior is drawn iid.
gaussian_stage_one <- function(y, lik_var, prior_sd, n_draws, seed) {
  set.seed(seed)
  post_var <- 1 / (1 / lik_var + 1 / prior_sd^2)
  lapply(seq_len(nrow(y)), function(j) {
    mean <- post_var * y[j, ] / lik_var
    d <- matrix(rnorm(n_draws * ncol(y), mean, sqrt(post_var)), n_draws, byrow = TRUE)
    list(draws = d, log_prior = specimen_log_prior(d, rep(0, ncol(y)), rep(prior_sd, ncol(y))))
  })
}

test_that("with a fixed covariance the population means match the closed form", {
  # Each specimen's y_j | mu ~ N(X_j B, Sigma + lik_var); under a flat prior
  # on the cell means each group mean is normal with precision
  # n_g / (Sigma + lik_var) around the group average of y.
  cases <- list(
    list(groups = rep(1, 12), sigma = c(0.3, 0.2), lik = c(0.1, 0.15)^2),
    list(groups = rep(1:2, each = 7), sigma = 0.25, lik = 0.2^2)
  )
  for (cs in cases) {
    p <- length(cs$sigma)
    J <- length(cs$groups)
    g <- factor(cs$groups)
    X <- if (nlevels(g) > 1) model.matrix(~g) else matrix(1, J, 1)
    set.seed(5)
    cell_mu <- matrix(rnorm(nlevels(g) * p), nlevels(g))
    theta <- cell_mu[cs$groups, , drop = FALSE] +
      matrix(rnorm(J * p, 0, cs$sigma), J, byrow = TRUE)
    y <- theta + matrix(rnorm(J * p, 0, sqrt(cs$lik)), J, byrow = TRUE)
    s1 <- gaussian_stage_one(y, cs$lik, prior_sd = 5, n_draws = 3000, seed = 6)
    pm <- setNames(rep(0, p), paste0("p", seq_len(p)))
    hyper <- resolve_population_prior(population_prior(mean_sd = 1e3, coef_sd = 1e3), X, pm,
                                      pm + 1)
    set.seed(7)
    out <- population_gibbs(lapply(s1, `[[`, "draws"), lapply(s1, `[[`, "log_prior"), X,
                            hyper, "full", iter = 6000, mh_steps = 5,
                            fixed_sigma = diag(cs$sigma^2, p))
    keep <- 1001:6000
    for (lev in seq_len(nlevels(g))) {
      xg <- X[match(lev, cs$groups), ]
      for (k in seq_len(p)) {
        mu <- out$B[keep, , k, drop = FALSE]
        mu <- matrix(mu, length(keep)) %*% xg
        v <- cs$sigma[k]^2 + cs$lik[k]
        exact_sd <- sqrt(v / sum(cs$groups == lev))
        exact_mean <- mean(y[cs$groups == lev, k])
        expect_lt(abs(mean(mu) - exact_mean), 0.15 * exact_sd)
        expect_lt(abs(sd(mu) / exact_sd - 1), 0.12)
      }
    }
  }
})

test_that("the reweighting ESS counts the draws that carry the weight", {
  set.seed(2)
  d <- matrix(rnorm(400), 200)
  X <- matrix(1, 1, 1)
  out <- list(B = array(0.3, c(10, 1, 2)), Sigma = array(diag(c(0.5, 2)), c(2, 2, 10)))
  out$Sigma <- aperm(out$Sigma, c(3, 1, 2))
  # A calibration prior equal to the population density: equal weights.
  lp_same <- specimen_log_prior(d, c(0.3, 0.3), sqrt(c(0.5, 2)))
  # A flat calibration prior: the weights are the population density.
  lp_flat <- rep(0, 200)
  w <- dnorm(d[, 1], 0.3, sqrt(0.5)) * dnorm(d[, 2], 0.3, sqrt(2))
  expect_equal(reweighting_ess(list(d, d), list(lp_same, lp_flat), rbind(X, X), out),
               c(200, sum(w)^2 / sum(w^2)))
})

test_that("a study's population: tables, draws, plots and reproducibility", {
  st <- small_study(init = gt_truth)
  set.seed(11)
  pop <- fit_population(st, ~donor, covariance = "diagonal", iter = 600, burn_in = 100,
                        min_ess = 0)
  set.seed(11)
  again <- fit_population(st, ~donor, covariance = "diagonal", iter = 600, burn_in = 100,
                          min_ess = 0)
  expect_identical(pop$B, again$B)
  expect_identical(pop$theta, again$theta)
  set.seed(12)
  other <- fit_population(st, ~donor, covariance = "diagonal", iter = 600, burn_in = 100,
                          min_ess = 0)
  expect_false(identical(pop$B, other$B))
  # Thinning keeps every k-th iteration of the same chain.
  set.seed(11)
  thinned <- fit_population(st, ~donor, covariance = "diagonal", iter = 600, burn_in = 100,
                            thin = 5, min_ess = 0)
  expect_identical(thinned$B, pop$B[seq(5, 500, by = 5), , , drop = FALSE])
  expect_identical(thinned$theta, pop$theta[seq(5, 500, by = 5), , , drop = FALSE])

  s <- summary(pop, level = 0.9)
  info <- Quillmere:::model_info("gt")
  expect_setequal(s$population$group, c("d1", "d2"))
  expect_equal(nrow(s$population), 2 * (length(info$params) + length(info$crit)))
  # The critical stretches are those of the median specimen: monotone in
  # lower_excess, so their median is 1 + the median lower_excess.
  for (g in c("d1", "d2")) {
    t <- s$population[s$population$group == g, ]
    expect_equal(t$median[t$quantity == "crit_lower"],
                 1 + t$median[t$quantity == "lower_excess"])
    expect_true(all(t$lower <= t$median & t$median <= t$upper))
  }
  expect_equal(s$contrasts$coefficient, rep("donord2", length(info$params)))
  expect_true(all(s$contrasts$prob_above_1 >= 0 & s$contrasts$prob_above_1 <= 1))
  expect_equal(s$contrasts$median,
               unname(apply(exp(pop$B[, "donord2", ]), 2, median)))
  expect_true(all(s$spread$median > 0))
  expect_equal(sort(unique(s$specimens$specimen)), c("S01", "S02", "S03"))
  expect_output(print(s), "Ratios of population medians")
  expect_output(print(pop), "Population of 3 specimens")
  expect_output(print(pop), "Population chain: largest R-hat")
  expect_setequal(rownames(s$diagnostics),
                  c(paste0("B[", rep(c("(Intercept)", "donord2"), 5), ",",
                           rep(info$params, each = 2), "]"), paste0("cv[", info$params, "]")))
  expect_true(all(s$diagnostics$ess_bulk > 0))

  dr <- posterior::as_draws(pop, specimens = TRUE)
  expect_s3_class(dr, "draws_df")
  expect_equal(posterior::ndraws(dr), 500)
  expect_true(all(c("median[d1,fib_modulus]", "cv[fib_modulus]",
                    "ratio[donord2,fib_modulus]", "theta[S02,crit_upper]") %in%
                    posterior::variables(dr)))

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(pop))
  expect_invisible(plot(pop, type = "curves", n_draws = 20))
})

test_that("a short population chain says so, unless convergence warnings are off", {
  st <- small_study(init = gt_truth)
  withr::local_options(quillmere.convergence_warnings = TRUE)
  set.seed(3)
  expect_warning(fit_population(st, covariance = "diagonal", iter = 60, burn_in = 10,
                                min_ess = 0),
                 "effective sample size is below 400 for .*Run more iterations \\(iter\\)",
                 class = "quillmere_convergence_warning")
  withr::local_options(quillmere.convergence_warnings = FALSE)
  expect_no_warning(fit_population(st, covariance = "diagonal", iter = 60, burn_in = 10,
                                   min_ess = 0))
})

test_that("too few distinct stored draws are named in a warning; bad input is refused", {
  st <- small_study(init = gt_truth)
  set.seed(1)
  expect_warning(fit_population(st, covariance = "diagonal", iter = 200, burn_in = 50,
                                max_draws = 10),
                 "3 specimens \\(S01: .*longer chains")
  errors <- list(
    list(args = list(st, ~treatment), msg = "treatment, which is not a grouping column"),
    list(args = list(st[1]), msg = "at least two calibrated specimens"),
    list(args = list(st, model = "st"), msg = "holds no ST fits"),
    list(args = list(st, covariance = "banded"), msg = "covariance"),
    list(args = list(st, ~donor, prior = list(spread = 1)), msg = "population_prior"),
    list(args = list(st, "donor"), msg = "one-sided formula")
  )
  for (e in errors) {
    expect_error(do.call(fit_population, e$args), e$msg, class = "quillmere_input_error")
  }
  both <- small_study(study_data(2), model = c("gt", "st"), init = NULL)
  expect_error(fit_population(both), "GT and ST models; say which", 
               class = "quillmere_input_error")
})

test_that("stored draws that repeat each other count as fewer independent draws", {
  st <- small_study(init = gt_truth)
  # Specimen 2's kept rows, shuffled over its chains (nearly independent
  # draws), or shuffled and then each repeated 25 times: the same values,
  # which the reweighting alone cannot tell apart.
  with_rows <- function(fit, pick) {
    rows <- kept_rows(fit, fit$burn_in)
    pooled <- function(part) do.call(rbind, lapply(fit$chains, function(ch) {
      as.matrix(ch[[part]])[rows, , drop = FALSE]
    }))
    set.seed(5)
    new <- pick(sample(length(rows) * length(fit$chains)))
    chain_of <- rep(seq_along(fit$chains), each = length(rows))
    for (part in c("param_chain", "log_chain", "sse")) {
      m <- pooled(part)[new, , drop = FALSE]
      for (k in seq_along(fit$chains)) {
        if (part == "sse") {
          fit$chains[[k]]$sse[rows] <- m[chain_of == k, 1]
        } else {
          fit$chains[[k]][[part]][rows, ] <- m[chain_of == k, ]
        }
      }
    }
    fit$diagnostics <- convergence_table(fit, fit$burn_in, rownames(fit$diagnostics))
    fit
  }
  spaced <- repeated <- st
  spaced$fits[[2]]$gt <- with_rows(st$fits[[2]]$gt, identity)
  repeated$fits[[2]]$gt <- with_rows(st$fits[[2]]$gt, function(i) {
    i[rep(seq(1, length(i), by = 25), each = 25)][seq_along(i)]
  })
  fit_weights <- function(x) {
    set.seed(6)
    fit_population(x, covariance = "diagonal", iter = 300, burn_in = 50, min_ess = 0)$weights
  }
  a <- fit_weights(spaced)
  b <- fit_weights(repeated)
  expect_gt(a$draws_ess[2], 20 * b$draws_ess[2])
  expect_lt(b$effective_draws[2], a$effective_draws[2] / 5)
  expect_equal(b$draws_ess[-2], a$draws_ess[-2])
  expect_gt(b$ess[2], a$ess[2] / 3)
  min_ess <- sqrt(a$effective_draws[2] * b$effective_draws[2])
  set.seed(6)
  expect_warning(fit_population(repeated, covariance = "diagonal", iter = 300, burn_in = 50,
                                min_ess = min_ess),
                 "S02: [0-9.]+.*independent stored draws carry the population weight")
  set.seed(6)
  w <- capture_warnings(fit_population(spaced, covariance = "diagonal", iter = 300,
                                       burn_in = 50, min_ess = min_ess))
  expect_false(any(grepl("S02", w)))
})

test_that("named stage-two prior values reach their parameters", {
  pm <- c(a = 0, b = 1)
  h <- resolve_population_prior(population_prior(mean = c(b = 5), spread = c(a = 0.1)),
                                matrix(1, 3, 1, dimnames = list(NULL, "(Intercept)")), pm,
                                c(a = 2, b = 3))
  expect_equal(h$B0[1, ], c(a = 0, b = 5))
  expect_equal(h$V0[1, ], c(a = 4, b = 9))
  expect_equal(h$tau, c(a = 0.1, b = 0.3))
  expect_error(population_prior(mean = c(z = 1)) |>
                 resolve_population_prior(matrix(1, 3, 1), pm, pm + 1),
               "named by the parameters a, b", class = "quillmere_input_error")
})
