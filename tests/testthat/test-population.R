# fit_population(): the stage-two sampler against closed forms, the
# reweighting diagnostics, and the interface on small studies.

# Pure R code (the stage-two sampler, file parsing, the adequacy statistics):
# valgrind watches compiled code, which the other files exercise, and would
# run this fifty times slower. ASan and the plain run still run it.
if (under_valgrind()) skip("R-level code: not run under valgrind")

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
  # What was drawn: on the row labelled by each specimen, its own
  # calibration's median (open) and its shrunken median (filled); the
  # groups' population medians as lines; per group the curve of the median
  # specimen.
  calls <- drawn(plot(pop, pars = "fib_modulus"))
  rows <- Filter(function(e) e$name == "C_axis" && is.character(e$args[[3]]), calls)[[1]]$args
  ids <- rows[[3]][order(rows[[2]])]
  expect_setequal(ids, c("S01", "S02", "S03"))
  # (The legend's key is drawn as points too, not at the rows.)
  pts <- Filter(function(p) identical(as.numeric(p$y), c(1, 2, 3)), drawn_xy(calls, "p"))
  expect_length(pts, 2)
  own <- vapply(ids, function(id) coef(st[[id]])[["fib_modulus"]], numeric(1))
  expect_equal(pts[[2]]$x, unname(own))
  med <- s$specimens[s$specimens$quantity == "fib_modulus", ]
  expect_equal(pts[[1]]$x, med$median[match(ids, med$specimen)])
  pop_med <- s$population[s$population$quantity == "fib_modulus", ]
  v <- Filter(function(e) e$name == "C_abline", calls)[[1]]$args[[4]]
  expect_equal(unname(v), pop_med$median[match(names(v), pop_med$group)])
  expect_true(all(c("fib_modulus", "population median", "d1", "d2") %in% drawn_text(calls)))
  calls <- drawn(plot(pop, type = "curves", n_draws = 20))
  curves <- drawn_xy(calls, "l")
  expect_length(curves, 2)
  for (g in 1:2) {
    m <- s$population[s$population$group == c("d1", "d2")[g], ]
    at <- stats::setNames(m$median, m$quantity)[info$params]
    expect_equal(curves[[g]]$y, tendon_stress(curves[[g]]$x, at), tolerance = 1e-8)
  }
  expect_length(Filter(function(e) e$name == "C_polygon", calls), 2)
  expect_true(all(c("Population curves (median specimen)", "Stretch", "d1", "d2") %in%
                    drawn_text(calls)))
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
  # A specimen calibrated with another model by an override is named, not
  # left out unseen; leaving it out with `[` is the way to go on.
  mixed <- small_study(init = gt_truth,
                       overrides = list(S03 = list(model = "st", init = st_truth)))
  expect_error(fit_population(mixed, model = "gt", iter = 100, burn_in = 10),
               "share the model, but 1 specimen of the study has no GT fit: S03 \\(ST\\)",
               class = "quillmere_input_error")
  expect_identical(dimnames(fit_population(mixed[c("S01", "S02")], iter = 100, burn_in = 10,
                                           min_ess = 0)$theta)[[2]], c("S01", "S02"))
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

# A specimen with a single stored draw stays at it, so the stage-two
# updates are those of the conjugate model with theta known; a prior sd of
# the coefficients near 0 holds B at its prior mean as well.
known_theta <- function(J, p, seed) {
  set.seed(seed)
  theta <- matrix(rnorm(J * p, 0.5, 0.3), J, p)
  theta[, 2] <- theta[, 2] + 0.5 * theta[, 1]
  draws <- lapply(seq_len(J), function(j) theta[j, , drop = FALSE])
  list(theta = theta, draws = draws, log_prior = lapply(draws, function(d) 0),
       pm = setNames(rep(0, p), paste0("p", seq_len(p))))
}

test_that("the covariance given theta and B has the conjugate inverse Wishart and gamma moments", {
  # Pure R: the plain and sanitizer runs check it; memcheck would take minutes.
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "too slow under a memory checker")
  J <- 10
  p <- 3
  k <- known_theta(J, p, seed = 3)
  X <- matrix(1, J, 1, dimnames = list(NULL, "(Intercept)"))
  b0 <- c(p1 = 0.4, p2 = 0.7, p3 = 0.6)
  tau <- c(p1 = 0.3, p2 = 0.2, p3 = 0.4)
  for (df in list(NULL, p + 4)) {
    nu <- if (is.null(df)) p + 2 else df
    hyper <- resolve_population_prior(population_prior(mean = b0, mean_sd = 1e-6, spread = tau,
                                                       df = df), X, k$pm, k$pm + 1)
    # The prior: E[Sigma] = diag(tau^2) whatever the degrees of freedom.
    psi0 <- diag(tau^2 * (nu - p - 1), p)
    E <- sweep(k$theta, 2, b0)
    for (cov in c("full", "diagonal")) {
      set.seed(11)
      out <- population_gibbs(k$draws, k$log_prior, X, hyper, cov, iter = 4000, mh_steps = 1)
      keep <- 101:4000
      expect_lt(max(abs(out$B[keep, 1, ] - rep(b0, each = length(keep)))), 1e-4)
      S <- apply(out$Sigma[keep, , , drop = FALSE], c(2, 3), mean)
      if (cov == "full") {
        # Sigma | theta, B ~ IW(nu + J, psi0 + E'E), mean psi / (nu + J - p - 1).
        psi <- psi0 + crossprod(E)
        exact <- psi / (nu + J - p - 1)
        sd_diag <- sqrt(2 * diag(psi)^2 / ((nu + J - p - 1)^2 * (nu + J - p - 3)))
        expect_lt(abs(S[1, 2] - exact[1, 2]), 0.1 * sqrt(exact[1, 1] * exact[2, 2]),
                  label = paste("df", nu))
      } else {
        # Each variance | theta, B ~ IG((nu - p + 1) / 2 + J / 2, psi0_kk / 2 + SSE_k / 2).
        shape <- (nu - p + 1) / 2 + J / 2
        rate <- diag(psi0) / 2 + colSums(E^2) / 2
        exact <- diag(rate / (shape - 1), p)
        sd_diag <- sqrt(rate^2 / ((shape - 1)^2 * (shape - 2)))
        expect_identical(S[1, 2], 0)
      }
      # 3900 independent draws: a Monte Carlo error of at most 1% of the mean.
      expect_lt(max(abs(diag(S) - diag(exact)) / diag(exact)), 0.04,
                label = paste(cov, "df", nu))
      expect_lt(max(abs(apply(out$Sigma[keep, , , drop = FALSE], 2:3, sd)[cbind(1:p, 1:p)] /
                          sd_diag - 1)), 0.15, label = paste(cov, "df", nu))
    }
  }
})

test_that("the coefficients given theta and Sigma have the conjugate normal posterior", {
  # Pure R: the plain and sanitizer runs check it; memcheck would take minutes.
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "too slow under a memory checker")
  J <- 8
  p <- 2
  k <- known_theta(J, p, seed = 4)
  X <- matrix(1, J, 1, dimnames = list(NULL, "(Intercept)"))
  Sigma <- matrix(c(0.09, 0.04, 0.04, 0.06), 2)
  m0 <- c(p1 = 0.2, p2 = 0.9)
  s0 <- c(p1 = 0.1, p2 = 0.3)
  hyper <- resolve_population_prior(population_prior(mean = m0, mean_sd = s0), X, k$pm, k$pm + 1)
  # Normal prior N(m0, diag(s0^2)) and J observations N(mu, Sigma):
  # precision J Sigma^-1 + diag(s0^-2), mean its inverse times
  # (Sigma^-1 sum theta_j + m0 / s0^2).
  prec <- J * solve(Sigma) + diag(1 / s0^2)
  exact_cov <- solve(prec)
  exact_mean <- as.vector(exact_cov %*% (solve(Sigma, colSums(k$theta)) + m0 / s0^2))
  set.seed(12)
  out <- population_gibbs(k$draws, k$log_prior, X, hyper, "full", iter = 6000, mh_steps = 1,
                          fixed_sigma = Sigma)
  b <- out$B[, 1, ]
  expect_lt(max(abs(colMeans(b) - exact_mean) / sqrt(diag(exact_cov))), 0.06)
  expect_lt(max(abs(cov(b) / exact_cov - 1)), 0.08)
})

test_that("the stage-two prior has the documented hyperparameters for any degrees of freedom", {
  pm <- c(a = 0.5, b = 1, c = 2)
  ps <- c(a = 1, b = 2, c = 0.5)
  X <- cbind("(Intercept)" = 1, treated = rep(0:1, 3))
  for (df in list(NULL, 6, 12.5)) {
    h <- resolve_population_prior(population_prior(spread = c(b = 0.2), coef_sd = 0.7, df = df),
                                  X, pm, ps)
    nu <- if (is.null(df)) 5 else df
    expect_identical(h$df, nu)
    # Inverse Wishart mean S0 / (df - p - 1) = diag(tau^2); each variance's
    # marginal inverse gamma((df - p + 1) / 2, S0_kk / 2) has the same mean.
    tau2 <- c(0.3, 0.2, 0.3)^2
    expect_equal(h$S0 / (nu - 3 - 1), diag(tau2))
    expect_equal((diag(h$S0) / 2) / ((nu - 3 + 1) / 2 - 1), tau2)
    expect_equal(h$B0, rbind("(Intercept)" = pm, treated = 0))
    expect_equal(h$V0, rbind("(Intercept)" = ps^2, treated = 0.49))
  }
  # A draw from the prior itself: the sample mean of IW(df, S0) is diag(tau^2).
  h <- resolve_population_prior(population_prior(df = 9), X, pm, ps)
  set.seed(13)
  w <- rWishart(20000, h$df, solve(h$S0))
  mean_sigma <- apply(w, 3, solve)
  expect_lt(max(abs(matrix(rowMeans(mean_sigma), 3) - diag(0.09, 3))), 0.09 * 0.03)
})
