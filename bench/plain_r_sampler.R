# The GT calibration sampler written in plain R: the baseline the native
# sampler is timed against. Same algorithm, arguments and result list as
# rcpp_gt_run_mcmc: random-walk Metropolis on the log scale, normal priors,
# the integrated-noise Student t likelihood in O(n), polar-method deviates
# from R's uniforms, batch adaptation with the windowed empirical covariance,
# and the closest-fits table. With the polar deviates it consumes R's stream
# as the native sampler does and retraces its chain to rounding; `deviates =
# "rnorm"` swaps in R's own normal generator. It is written the way an R
# programmer would write it to be quick: vectorised over the data, with the
# current log likelihood and the Cholesky factor kept until they change.
# It is not part of the package.

# GT first Piola-Kirchhoff stress at the stretches x for the log-scale state p.
plain_gt_1pkstress <- function(p, x) {
  mu <- exp(p[1])
  E <- exp(p[2])
  a <- exp(p[3]) + 1
  g1 <- exp(p[4])
  g2 <- exp(p[5])
  m <- a + g1
  b <- m + g2
  D1 <- (g1 + g2) * g1
  D2 <- g1 * g2
  D3 <- (g1 + g2) * g2
  fib <- numeric(length(x))
  i1 <- which(a <= x & x <= m)
  i2 <- which(m < x & x <= b)
  i3 <- which(b < x)
  y <- x[i1]
  fib[i1] <- (((((-2 * a) * y) * log(y / a) + y * y) - a * a) / D1) * E
  y <- x[i2]
  fib[i2] <- ((((((2 * a * y) * log(a)) / D1 + ((m * m) / D2 + (-(a * a) / D1))) +
                 (-((2 * m * y) * log(m)) / D2)) + (-(y * y) / D3)) +
                ((2 * b * y) * log(y)) / D3) * E
  y <- x[i3]
  fib[i3] <- E * ((-((2 * m * y) * log(m)) / D2) +
                    (((2 * b * y) * log(b)) / D3 + (((2 * a * y) * log(a)) / D1 - 1)))
  (fib + ((x * x) - 1 / x) * mu) / x
}

# Log density of the n-variate t distribution with 2 * ig_shape degrees of
# freedom, location `fit` and scale (ig_scale / ig_shape) I, at `data`: a
# constant plus an O(n) term.
plain_t_loglik <- function(n, ig_shape, ig_scale) {
  c0 <- ig_scale / ig_shape
  nu <- ig_shape + ig_shape
  h <- (n + nu) * 0.5
  const <- lgamma(h) - lgamma(nu * 0.5) - log(nu) * (n * 0.5) -
    (n * 0.5) * log(pi) - 0.5 * (n * log(c0))
  function(data, fit) {
    d <- data - fit
    const - h * log(sum(d * d) / c0 / nu + 1)
  }
}

# Standard normal deviates by the polar method, pairs from uniforms on
# (0, 32767), an odd last one from uniforms on (0, 1).
plain_deviates <- function(k) {
  z <- numeric(k)
  j <- 1L
  while (j + 1L <= k) {
    repeat {
      u <- runif(2, 0, 32767)
      t <- (u + u) * (1 / 32767) - 1
      w <- t[1] * t[1] + t[2] * t[2]
      if (w < 1) break
    }
    z[j:(j + 1L)] <- t * sqrt((log(w) * -2) / w)
    j <- j + 2L
  }
  if (j == k) {
    repeat {
      u <- runif(2)
      t <- (u + u) - 1
      w <- t[1] * t[1] + t[2] * t[2]
      if (w < 1) break
    }
    z[j] <- t[1] * sqrt((log(w) * -2) / w)
  }
  z
}

plain_gt_run_mcmc <- function(stretch, data_stress, init_params, prior_means, prior_sds,
                              n_params, batch_len, adapt_end, chain_len, scale_step,
                              target_rates, ig_shape, ig_scale, window_len, use_window,
                              adapt, print_every, n_fits, deviates = c("polar", "rnorm")) {
  deviates <- match.arg(deviates)
  draw <- if (deviates == "polar") plain_deviates else rnorm
  a <- n_params
  n <- chain_len
  b <- batch_len
  ave_rel_err <- function(fit) {
    idx <- -1L
    mean(abs(data_stress[idx] - fit[idx]) / abs(data_stress[idx]))
  }
  loglik <- plain_t_loglik(length(data_stress), ig_shape, ig_scale)

  closest_fits <- matrix(1e6, n_fits, a + 2)
  accept_rates <- numeric((n - 1) %/% b)
  log_chain <- matrix(0, n, a)
  param_chain <- matrix(0, n, a + 4)

  curr <- log(init_params)
  log_chain[1, ] <- curr
  param_chain[1, ] <- c(init_params, init_params[3] + 1, init_params[3] + init_params[4] + 1,
                        init_params[3] + init_params[5] + init_params[4] + 1, 0)
  curr_fit <- plain_gt_1pkstress(curr, stretch)
  param_chain[1, a + 4] <- ave_rel_err(curr_fit)
  closest_fits[1, ] <- c(1, param_chain[1, a + 4], init_params)

  prop_cov <- diag(prior_sds, a) * 0.2
  factor <- t(chol(prop_cov))
  cov_scale <- 1
  n_accepted <- 0L
  ll_curr <- loglik(data_stress, curr_fit)
  lo <- min(target_rates)
  hi <- max(target_rates)

  for (i in seq_len(n - 1)) {
    prop <- as.vector(factor %*% draw(a)) + curr
    prop_model <- exp(prop)
    prop_fit <- plain_gt_1pkstress(prop, stretch)
    prior <- prod(dnorm(prop, prior_means, prior_sds) / dnorm(curr, prior_means, prior_sds))
    accept_prob <- 0
    if (prior != 0) {
      ll_prop <- loglik(data_stress, prop_fit)
      r <- prior * exp(ll_prop - ll_curr)
      accept_prob <- if (is.na(r) || r >= 1) 1 else r
    }
    if (accept_prob >= runif(1)) {
      err <- ave_rel_err(prop_fit)
      log_chain[i + 1, ] <- prop
      le_mg <- prop_model[3] + prop_model[4]
      param_chain[i + 1, ] <- c(prop_model, prop_model[3] + 1, le_mg + 1,
                                (le_mg + prop_model[5]) + 1, err)
      curr <- prop
      curr_fit <- prop_fit
      ll_curr <- ll_prop
      n_accepted <- n_accepted + 1L
      if (err < max(closest_fits[, 2])) {
        closest_fits[n_fits, ] <- c(i, err, prop_model)
        closest_fits <- closest_fits[order(closest_fits[, 2]), , drop = FALSE]
      }
    } else {
      log_chain[i + 1, ] <- log_chain[i, ]
      param_chain[i + 1, ] <- param_chain[i, ]
    }
    if (i %% b == 0) {
      rate <- n_accepted / b
      accept_rates[i %/% b] <- rate
      if (adapt && i <= adapt_end) {
        if (rate < lo) {
          cov_scale <- (cov_scale * scale_step) * scale_step
        } else if (rate > hi) {
          cov_scale <- (2 - scale_step) * (cov_scale * (2 - scale_step))
        }
        first <- if (use_window && i > window_len) i - window_len else 1
        rows <- log_chain[(first + 1):i, , drop = FALSE]  # chain rows first .. i - 1
        prop_cov <- (cov(rows) + diag(a) * 0.00001) * cov_scale
        factor <- t(chol(prop_cov))
      }
      n_accepted <- 0L
    }
    if (i %% print_every == 0) cat("iteration: ", i, "\n", sep = "")
  }
  list(log_chain, param_chain, matrix(accept_rates, ncol = 1), prop_cov, closest_fits)
}
