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
