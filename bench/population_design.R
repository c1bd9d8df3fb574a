# The simulated studies of the population benchmarks: the GT parameters'
# population centre and spread, the calibration and stage-two priors, the
# tensile curves, and a study's truth drawn from the stage-two prior.
params <- c("ncm_modulus", "fib_modulus", "lower_excess", "mode_gap", "upper_gap")
p <- length(params)
centre <- stats::setNames(log(c(20, 800, 0.02, 0.03, 0.03)), params)
tau <- 0.15
stage_two <- population_prior(mean = centre, mean_sd = 0.2, coef_sd = 0.2, spread = tau)
calib_prior <- list(mean = centre, sd = stats::setNames(rep(1, p), params))
stretch <- seq(1, 1.1, length.out = 50)
noise <- 0.005  # sd of the measurement noise, as a fraction of the largest stress

# A study's truth: J specimens alternating between two groups, their log
# parameters from N(mu + treated * effect, Sigma), with mu, effect and Sigma
# (full or diagonal) drawn from the stage-two prior.
draw_truth <- function(covariance = "full", J = sample(20:40, 1)) {
  force(J)
  df <- p + 2
  S0 <- diag(tau^2 * (df - p - 1), p)
  Sigma <- if (covariance == "full") {
    solve(stats::rWishart(1, df, solve(S0))[, , 1])
  } else {
    diag(1 / stats::rgamma(p, (df - p + 1) / 2, diag(S0) / 2), p)
  }
  mu <- stats::rnorm(p, centre, 0.2)
  effect <- stats::rnorm(p, 0, 0.2)
  treated <- rep(c(FALSE, TRUE), length.out = J)
  theta <- t(vapply(seq_len(J), function(j) {
    mu + treated[j] * effect + drop(stats::rnorm(p) %*% chol(Sigma))
  }, numeric(p)))
  colnames(theta) <- params
  list(J = J, Sigma = Sigma, mu = mu, effect = effect, treated = treated, theta = theta,
       ids = sprintf("S%02d", seq_len(J)))
}

# The study's tensile curves as one long data frame: the GT stress of each
# specimen plus noise (none at stretch 1, the unloaded reference).
study_curves <- function(truth) {
  do.call(rbind, lapply(seq_len(truth$J), function(j) {
    clean <- tendon_stress(stretch, exp(truth$theta[j, ]))
    data.frame(specimen = truth$ids[j],
               treatment = c("control", "treated")[truth$treated[j] + 1], stretch = stretch,
               stress = clean + c(0, stats::rnorm(length(stretch) - 1,
                                                  sd = noise * max(clean))))
  }))
}

# The compared population quantities: log population medians of the control
# group, log ratios treated / control, between-specimen sds (log scale).
quantity_draws <- function(B, Sigma) {
  out <- cbind(B[, 1, ], B[, 2, ], sqrt(vapply(seq_len(p), function(k) Sigma[, k, k],
                                                numeric(dim(Sigma)[1]))))
  colnames(out) <- c(paste0("log_median_control[", params, "]"),
                     paste0("log_ratio[", params, "]"), paste0("sd[", params, "]"))
  out
}

# The population refitted from one of eight disjoint parts of the stored
# draws (part k: one half of calibration chain ceiling(k / 2)): the means of
# the compared quantities, the first tenth of the chain dropped. The spread
# of the eight, over sqrt(8), estimates the stored draws' Monte Carlo error.
refit_part <- function(fits, part, X, hyper, iter) {
  dr <- lapply(fits, function(f) {
    ch <- f$chains[[(part + 1) %/% 2]]
    rows <- which(ch$rows > f$burn_in)
    half <- length(rows) %/% 2
    rows <- if (part %% 2 == 1) rows[seq_len(half)] else rows[-seq_len(half)]
    ch$log_chain[rows, , drop = FALSE]
  })
  lp <- lapply(dr, Quillmere:::specimen_log_prior, centre, calib_prior$sd)
  g <- Quillmere:::population_gibbs(dr, lp, X, hyper, "full", iter = iter, mh_steps = 20)
  keep <- -seq_len(iter %/% 10)
  colMeans(quantity_draws(g$B[keep, , , drop = FALSE], g$Sigma[keep, , , drop = FALSE]))
}
