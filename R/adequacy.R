# Model adequacy of a calibration: does the model describe the curve
# (a posterior predictive check of the residuals' serial structure), and
# which parameters do the data inform (posterior against prior spread)?
# Computed once from a finished fit, whichever sampler drew it.

#' Model adequacy of a calibration
#'
#' Every fit from [calibrate()] carries, in `fit$adequacy`, two checks
#' computed once from its kept draws; `print()` and `summary()` show them,
#' and `calibrate()` warns when they fail.
#'
#' @section Does the model describe the curve?:
#' A posterior predictive check of the residuals' structure. For each of up
#' to 200 kept draws \eqn{\theta}, the residuals of the data in stretch
#' order give the lag-1 serial correlation
#' \eqn{T = \sum r_i r_{i+1} / \sum r_i^2}{T = sum r_i r_(i+1) / sum r_i^2}.
#' Data replicated from the model given \eqn{\theta} and the noise variance
#' have independent normal residuals, whose \eqn{T} has a distribution that
#' does not depend on the variance (mean 0, variance \eqn{(n-1)/(n(n+2))});
#' the p-value is the posterior mean of \eqn{P(T_{rep} \ge T)}{P(T_rep >=
#' T)}, the tail taken from 4000 simulated noise vectors (a stream of its
#' own, so the check is reproducible and leaves the caller's generator
#' alone) up to 100 points, and beyond from the normal distribution (at 100
#' points its tail probability at the normal 1% point is 0.0092). A
#' point the model passes through exactly (stress 0 at stretch 1) is left
#' out, and curves of fewer than 10 other points are not checked.
#'
#' A model that misses the curve leaves long runs of residuals on one side
#' and a large \eqn{T}. Below p = 0.01 a warning of class
#' `quillmere_misfit_warning` names the stretch ranges where the data lie
#' above and below the median curve (where a moving average of its
#' residuals over a fifteenth of the points keeps its sign, for at least a
#' tenth of the points): the model does not describe the curve, so its
#' parameters are not the tissue's. Measured in `bench/adequacy.R` (400
#' curves simulated from each model, 200 fascicles pulled to failure with no
#' toe region and 100 exponential-then-linear curves, each fitted by both
#' models): no false alarm in 400 GT curves and 1 in 400 ST curves at the
#' nominal 1%, and every misfit curve flagged, both with short chains and
#' at the automatic run length. Measured curves whose noise
#' is itself correlated (filtered, or smoothed before export) also fail the
#' check, correctly: their residuals are not independent noise.
#'
#' @section Do the data inform each parameter?:
#' `fit$adequacy$contraction` is the posterior sd of each log parameter over
#' its prior sd. Above 0.9 the data have narrowed the prior by less than 10%
#' and the parameter is reported as set by the prior: `print()` marks it
#' "(prior)", and a warning of class `quillmere_uninformed_warning` names it
#' (and says so when the fibrils' recruitment starts beyond the data's
#' largest stretch). With fewer data points than parameters the same class
#' of warning comes before sampling.
#'
#' `options(quillmere.adequacy_warnings = FALSE)` turns these warnings off.
#' @name model_adequacy
#' @seealso [calibrate()], [compare_fits()], [residuals()][residuals.quillmere_fit]
NULL

# The check alarms below this posterior predictive p-value.
adequacy_level <- 0.01
# Posterior draws the check uses, at most.
adequacy_draws <- 200
# Fewer points than this (beyond the exact reference point) are not checked.
adequacy_min_points <- 10
# A parameter whose posterior sd is above this share of its prior sd (log
# scale) is not informed by the data.
contraction_limit <- 0.9

# The adequacy of a fit from its kept draws: list(check, contraction).
fit_adequacy <- function(fit) {
  list(check = residual_check(fit), contraction = fit_contraction(fit))
}

# Lag-1 serial correlation of residuals in stretch order, about zero (the
# model has no offset to estimate): sum r_i r_{i+1} / sum r_i^2. For
# independent normal noise it does not depend on the noise sd, so its
# posterior predictive distribution is the same for every draw.
serial_correlation <- function(r) {
  r <- as.matrix(r)
  n <- nrow(r)
  colSums(r[-1, , drop = FALSE] * r[-n, , drop = FALSE]) / colSums(r^2)
}

# Upper tail probability of the serial correlation of n independent normal
# values at `t`. Its mean is 0 and its variance (n - 1) / (n (n + 2)) exactly
# (the ratio of quadratic forms is independent of the sum of squares); up
# to `null_sim_points` the tail is taken from simulated noise, beyond it
# from the normal distribution, which it is close to there.
null_sim_points <- 100
null_sim_reps <- 4000
null_cache <- new.env(parent = emptyenv())

serial_null_upper <- function(t, n) {
  if (n > null_sim_points) {
    return(stats::pnorm(t / sqrt((n - 1) / (n * (n + 2))), lower.tail = FALSE))
  }
  key <- as.character(n)
  null <- null_cache[[key]]
  if (is.null(null)) {
    # A fixed stream of its own, so the check is reproducible and leaves the
    # caller's generator alone.
    null <- withr::with_seed(20240, sort(serial_correlation(
      matrix(stats::rnorm(n * null_sim_reps), n))), .rng_kind = "Mersenne-Twister",
      .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection")
    null_cache[[key]] <- null
  }
  1 - findInterval(t, null, left.open = TRUE) / length(null)
}

# The posterior predictive check. For a draw theta, the residuals of the
# data have the serial correlation T(y, theta); a replicate of the data
# given theta and the noise variance has noise residuals, whose T follows
# the null of serial_null_upper() whatever the variance. The p-value is the
# posterior mean of P(T_rep >= T(y, theta)). Systematic misfit leaves long
# runs of residuals on one side of the curve and a large T.
residual_check <- function(fit) {
  d <- fit$data
  td <- thinned_draws(fit, fit$burn_in, adequacy_draws)
  draws <- td$log
  # With an estimated offset the data are the model's stress plus it.
  curves <- native_fitted_curves(model_info(fit$model)$routines$curves, as.double(d$stretch),
                                 draws, as.double(td$offset))
  # A point the model passes through exactly (the unloaded reference point,
  # stress 0 at stretch 1) carries no noise.
  res <- native_serial_residuals(as.double(d$stress), curves)
  noisy <- res$noisy
  n <- sum(noisy)
  median_res <- d$stress - matrixStats::rowMedians(curves)
  out <- list(statistic = "lag-1 serial correlation of the residuals in stretch order",
              n_points = n, n_draws = ncol(curves), level = adequacy_level,
              observed = NA_real_, p_value = NA_real_, misfit = FALSE, runs = NULL)
  if (n < adequacy_min_points || !res$finite) return(out)
  t_obs <- res$serial
  out$observed <- stats::median(t_obs)
  out$p_value <- mean(serial_null_upper(t_obs, n))
  out$misfit <- out$p_value < adequacy_level
  out$runs <- residual_runs(d$stretch[noisy], median_res[noisy])
  out
}

# The stretch ranges where the residuals of the median curve run to one
# side: the stretches where a moving average of them (over a fifteenth of
# the points) keeps one sign, for a tenth of the points or more.
residual_runs <- function(stretch, r) {
  n <- length(r)
  h <- max(1, round(n / 30))
  lo <- pmax(1, seq_len(n) - h)
  hi <- pmin(n, seq_len(n) + h)
  cs <- c(0, cumsum(r))
  smooth <- (cs[hi + 1] - cs[lo]) / (hi - lo + 1)
  side <- sign(smooth)
  # Runs of one sign (a zero counts as below), those long enough kept.
  points <- tabulate(cumsum(c(TRUE, side[-1] != side[-n])))
  last <- cumsum(points)
  first <- last - points + 1L
  keep <- points >= max(3, n / 10)
  first <- first[keep]
  last <- last[keep]
  runs <- data.frame(from = stretch[first], to = stretch[last], points = points[keep],
                     side = c("below", "above")[(side[first] > 0) + 1L],
                     mean = vapply(seq_along(first), function(k) mean(r[first[k]:last[k]]), 0))
  # Neighbours on the same side, once the short runs between them are
  # dropped, are one run.
  if (nrow(runs) > 1) {
    g <- cumsum(c(TRUE, runs$side[-1] != runs$side[-nrow(runs)]))
    runs <- do.call(rbind, lapply(split(runs, g), function(r) {
      data.frame(from = r$from[1], to = r$to[nrow(r)], points = sum(r$points), side = r$side[1],
                 mean = sum(r$mean * r$points) / sum(r$points))
    }))
  }
  rownames(runs) <- NULL
  runs
}

# Posterior sd of each log parameter over its prior sd.
fit_contraction <- function(fit) {
  info <- model_info(fit$model)
  # The log-scale draws hold the parameters in the model's order (then the
  # offset, when estimated, which is no tissue parameter).
  rows <- kept_rows(fit, fit$burn_in)
  sds <- vapply(seq_along(info$params), function(j) {
    stats::sd(unlist(lapply(fit$chains, function(ch) ch$log_chain[rows, j])))
  }, 0)
  ratio <- sds / fit$priors$sd[info$params]
  stats::setNames(as.vector(ratio), info$params)
}

# "data above the curve from stretch 1 to 1.08, below it from 1.08 to 1.17"
runs_text <- function(runs) {
  if (is.null(runs) || !nrow(runs)) return("")
  paste0(ifelse(runs$side == "above", "above", "below"), " the curve from stretch ",
         signif(runs$from, 4), " to ", signif(runs$to, 4), collapse = ", ")
}

# Warnings from the adequacy of a fit: a misfit (class
# quillmere_misfit_warning) and parameters the data do not inform (class
# quillmere_uninformed_warning). options(quillmere.adequacy_warnings =
# FALSE) turns them off.
warn_adequacy <- function(fit) {
  if (!isTRUE(getOption("quillmere.adequacy_warnings", TRUE))) return(invisible(FALSE))
  a <- fit$adequacy
  label <- model_info(fit$model)$label
  chk <- a$check
  if (isTRUE(chk$misfit)) {
    where <- runs_text(chk$runs)
    msg <- paste0("the ", label, " model does not describe this curve: its residuals are ",
                  "serially correlated (lag-1 correlation ", signif(chk$observed, 2),
                  ", posterior predictive p ", format_p(chk$p_value), ")",
                  if (nzchar(where)) paste0("; the data run ", where), ". The fit misses ",
                  "the curve systematically, so its parameters are not the tissue's. Check ",
                  "that the curve is a loading curve with a toe region (see prepare_tensile()) ",
                  "and compare the other model; plot(fit) shows the residuals.")
    warning(structure(class = c("quillmere_misfit_warning", "warning", "condition"),
                      list(message = msg, call = NULL)))
  }
  high <- a$contraction[a$contraction > contraction_limit]
  if (length(high)) {
    top <- max(fit$data$stretch)
    crit <- stats::median(pooled_draws(fit, fit$burn_in)[, "crit_lower"])
    beyond <- crit > top
    msg <- paste0("the data do not inform ", paste(names(high), collapse = ", "),
                  ": the posterior sd", if (length(high) > 1) "s are " else " is ",
                  paste(sprintf("%.2f", high), collapse = ", "), " of the prior sd",
                  if (length(high) > 1) "s", " (log scale; above ", contraction_limit,
                  "), so ", if (length(high) > 1) "these posteriors are" else
                    "this posterior is", " essentially the prior",
                  if (beyond) paste0("; the fibrils' recruitment starts at stretch ",
                                     signif(crit, 4), ", beyond the largest stretch of the ",
                                     "data (", signif(top, 4), ")"),
                  ". Report ", if (length(high) > 1) "them" else "it",
                  " as set by the prior, not measured; more points, a curve to larger ",
                  "stretches or an informative prior are needed.")
    warning(structure(class = c("quillmere_uninformed_warning", "warning", "condition"),
                      list(message = msg, call = NULL)))
  }
  invisible(TRUE)
}

format_p <- function(p) if (p < 0.001) "< 0.001" else paste("=", format(signif(p, 2)))

# The adequacy lines of print(fit) and summary(fit).
adequacy_text <- function(a) {
  if (is.null(a)) return(character(0))
  chk <- a$check
  fit_line <- if (is.na(chk$p_value)) {
    paste0("Model adequacy: not checked (", chk$n_points, " points, fewer than ",
           adequacy_min_points, ")")
  } else {
    paste0("Model adequacy: lag-1 residual correlation ", signif(chk$observed, 2),
           ", posterior predictive p ", format_p(chk$p_value),
           if (chk$misfit) paste0(": MISFIT, the model misses the curve",
                                  if (!is.null(chk$runs) && nrow(chk$runs))
                                    paste0(" (data ", runs_text(chk$runs), ")"))
           else ": no systematic misfit")
  }
  ok <- a$contraction <= contraction_limit
  c(fit_line,
    paste0("Posterior sd / prior sd (log scale; above ", contraction_limit,
           " = not informed by the data):"),
    paste0("  ", paste0(names(a$contraction), " ", sprintf("%.2f", a$contraction),
                        ifelse(ok, "", " (prior)"), collapse = ", ")))
}

# Before sampling: fewer data points than parameters leave the posterior
# mostly the prior (class quillmere_uninformed_warning).
warn_few_points <- function(data, info) {
  n <- nrow(data)
  p <- length(info$params)
  if (n >= p || !isTRUE(getOption("quillmere.adequacy_warnings", TRUE))) return(invisible())
  msg <- paste0("the data have ", n, " point", if (n != 1) "s", ", fewer than the ", p,
                " parameters of the ", info$label, " model, so they cannot determine them: ",
                "the posterior will be mostly the prior. Calibrate against the whole curve ",
                "(prepare_tensile() reduces long curves), not a few points of it.")
  warning(structure(class = c("quillmere_uninformed_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
}
