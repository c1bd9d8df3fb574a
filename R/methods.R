# Methods for calibration results: print, summary, coef, predict and the
# conversion to coda objects.

# Every number to `digits` significant digits on its own scale (moduli are
# hundreds, stretches close to 1), as a named character vector for printing.
format_each <- function(x, digits) {
  noquote(vapply(x, function(v) format(signif(v, digits), digits = digits), character(1)))
}

# The kept draw with the largest log posterior (log-scale normal prior
# densities plus the integrated Student t log likelihood, as the sampler
# targets them): list(params, log_posterior, chain, iteration).
max_posterior_draw <- function(fit, burn_in) {
  info <- model_info(fit$model)
  rows <- kept_rows(fit, burn_in)
  s <- fit$settings
  best <- NULL
  for (k in seq_along(fit$chains)) {
    ch <- fit$chains[[k]]
    lp <- ch$log_chain[rows, , drop = FALSE]
    pm <- c(fit$priors$mean, fit$priors$offset[["mean"]])
    psd <- c(fit$priors$sd, fit$priors$offset[["sd"]])
    prior <- rowSums(stats::dnorm(lp, rep(pm, each = nrow(lp)), rep(psd, each = nrow(lp)),
                                  log = TRUE))
    value <- prior + t_log_lik(ch$sse[rows], nrow(fit$data), s$ig_shape, s$ig_scale)
    value[is.na(value)] <- -Inf
    j <- which.max(value)
    if (length(j) && (is.null(best) || value[j] > best$log_posterior)) {
      best <- list(params = ch$param_chain[rows[j], c(info$params,
                                                      if (fit_has_offset(fit)) "offset")],
                   log_posterior = value[j],
                   chain = k, iteration = ch$rows[rows[j]] - 1)
    }
  }
  best
}

# Prints the closest fit, or why there is none.
print_closest_fit <- function(cf, digits) {
  if (!nrow(cf)) return(invisible())
  if (is.finite(cf$fit_error[1])) {
    cat("Closest fit (smallest average relative error): ",
        format(cf$fit_error[1], digits = digits), " (chain ", cf$chain[1], ", iteration ",
        format(cf$iteration[1], scientific = FALSE), ")\n", sep = "")
  } else {
    cat("Closest fit (smallest average relative error): none; the error is infinite for ",
        "every state, because stresses of 0 beyond the first data point divide it.\n",
        sep = "")
  }
}

#' @export
print.quillmere_fit <- function(x, ...) {
  info <- model_info(x$model)
  s <- x$settings
  cat(info$label, " model calibrated to ", nrow(x$data), " data points\n", sep = "")
  cat(data_info_text(x$data_info), sep = "")
  cat(s$n_chains, " chain", if (s$n_chains > 1) "s", " of ",
      format(s$chain_len, scientific = FALSE), " iterations; ",
      format(x$burn_in, scientific = FALSE), " left out as burn-in",
      if (s$thin > 1) paste0("; every ", ordinal(s$thin), " row kept"), "\n", sep = "")
  cat(run_length_text(s))
  cat("Acceptance rate after burn-in: ", paste(format(x$acceptance, digits = 3), collapse = ", "),
      "\n", sep = "")
  if (fit_has_offset(x)) {
    cat("Load-cell offset estimated with the parameters (normal prior, mean ",
        format(signif(x$priors$offset[["mean"]], 3)), ", sd ",
        format(signif(x$priors$offset[["sd"]], 3)), "); the model stress is the data less it\n",
        sep = "")
  }
  cat("\nPosterior medians:\n")
  print(format_each(stats::coef(x), 4), right = TRUE)
  best <- max_posterior_draw(x, x$burn_in)
  cat("\nHighest-posterior draw (log posterior ", format(best$log_posterior, digits = 6),
      "):\n", sep = "")
  print(format_each(best$params, 4), right = TRUE)
  cat("\n")
  cat(adequacy_text(x$adequacy), sep = "\n")
  cat("Size of the fit object: ", format(utils::object.size(x), units = "auto"), "\n", sep = "")
  invisible(x)
}

# One line on how the chains' length was decided, for print(): the
# sampler, and with automatic length whether the targets were met or the
# budget ran out.
run_length_text <- function(s) {
  if (!identical(s$sampler, "adaptive")) return("Sampler: classic adaptive Metropolis\n")
  why <- switch(if (is.null(s$stop_reason)) "fixed length" else s$stop_reason,
    converged = paste0("ran until R-hat <= ", auto_rhat_target, " and bulk and tail ESS >= ",
                       auto_ess_target, " (", nrow(s$checks), " check",
                       if (nrow(s$checks) > 1) "s", ")"),
    budget = paste0("stopped at the iteration budget (max_chain_len = ",
                    format(s$max_chain_len, scientific = FALSE), ") before converging"),
    "fixed chain_len")
  rows_text <- function(rows) {
    paste(format(rows, big.mark = ",", scientific = FALSE, trim = TRUE), collapse = " and ")
  }
  # Checks after which the warm-up started over (its end moved).
  restarted <- if (!is.null(s$checks)) s$checks$rows[which(diff(s$checks$warmup) != 0)]
  if (length(restarted)) {
    why <- paste0(why, "; the warm-up started over after row",
                  if (length(restarted) > 1) "s", " ", rows_text(restarted))
  }
  # A check that met the targets on long-tailed draws, after which the run
  # went on to confirm them.
  confirmed <- if (!is.null(s$checks)) s$checks$rows[s$checks$long_tails %in% TRUE]
  if (length(confirmed)) {
    why <- paste0(why, "; with long tails, ran on past the targets met at row ",
                  rows_text(confirmed), " to confirm them")
  }
  k <- s$independent_chains
  indep <- if (!is.null(k) && k > 0) {
    paste0(" (with independent proposals in ", k, " of ", s$n_chains, " chain",
           if (s$n_chains > 1) "s", ")")
  }
  paste0("Sampler: adaptive Metropolis with a fixed kernel after the warm-up", indep, "; ",
         why, "\n")
}

#' Summarise a calibration
#'
#' Posterior summaries of the parameters and critical stretches after the
#' burn-in: mean, sd and quantiles, with the convergence diagnostics of
#' Vehtari et al. (2021) computed by the \pkg{posterior} package: Monte
#' Carlo standard errors of the mean and the sd, the rank-normalised split
#' R-hat ([posterior::rhat()]) and the bulk and tail effective sample sizes
#' ([posterior::ess_bulk()], [posterior::ess_tail()]). R-hat below 1.01 and
#' effective sample sizes of at least 100 per chain are the usual marks of
#' chains that can be trusted; [calibrate()] warns when they are missed.
#' Also reported: the acceptance rate of each chain, the highest-posterior
#' draw, the closest fit (smallest average relative error) and the model
#' adequacy ([model_adequacy]: whether the model describes the curve, and
#' which parameters the data inform). `print(fit)` shows the same without
#' the closest fit, which [coef()][coef.quillmere_fit] gives with
#' `estimate = "best"`.
#'
#' @param object A `quillmere_fit` from [calibrate()].
#' @param burn_in Number of leading chain rows (the starting state counts as
#'   the first) to leave out; defaults to the adaptation phase.
#' @param probs Probabilities of the quantiles to report.
#' @param ... Unused.
#' @return An object of class `summary.quillmere_fit`: a list with
#'   `statistics` (data frame, one row per quantity), `acceptance` (per
#'   chain), `max_posterior` (the highest-posterior draw: `params`,
#'   `log_posterior`, `chain`, `iteration`), `closest_fit` (the first row of
#'   the closest fits), `adequacy` (see [model_adequacy]), and descriptive
#'   fields. It has a print method.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' s <- summary(fit)
#' s
#' s$statistics[, c("mean", "sd", "rhat", "ess_bulk", "ess_tail")]
#' @export
summary.quillmere_fit <- function(object, burn_in = object$burn_in,
                                  probs = c(0.025, 0.5, 0.975), ...) {
  burn_in <- check_burn_in(burn_in, object)
  probs <- check_numeric_vector(probs, "probs", min_length = 1)
  if (any(probs < 0 | probs > 1)) input_error("probs must lie between 0 and 1.")
  info <- model_info(object$model)
  cols <- fit_quantities(object)
  rows <- kept_rows(object, burn_in)
  draws <- pooled_draws(object, burn_in)[, cols, drop = FALSE]
  q <- t(apply(draws, 2, stats::quantile, probs = probs, names = FALSE))
  colnames(q) <- paste0(100 * probs, "%")
  diag <- if (burn_in == object$burn_in) object$diagnostics else
    convergence_table(object, burn_in, cols)
  stats_df <- data.frame(mean = colMeans(draws), sd = apply(draws, 2, stats::sd), q,
                         diag[cols, c("mcse_mean", "mcse_sd", "rhat", "ess_bulk", "ess_tail")],
                         check.names = FALSE)
  acc <- if (burn_in == object$burn_in) object$acceptance else
    vapply(object$chains, acceptance_fraction, numeric(1), rows = rows)
  names(acc) <- paste0("chain", seq_along(acc))
  structure(list(model = object$model, n_data = nrow(object$data),
                 n_chains = length(object$chains), chain_len = object$settings$chain_len,
                 burn_in = burn_in, thin = object$settings$thin, n_draws = nrow(draws),
                 statistics = stats_df, acceptance = acc,
                 max_posterior = max_posterior_draw(object, burn_in),
                 closest_fit = utils::head(object$closest_fits, 1),
                 adequacy = object$adequacy, data_info = object$data_info),
            class = "summary.quillmere_fit")
}

#' @export
print.summary.quillmere_fit <- function(x, digits = 5, ...) {
  info <- model_info(x$model)
  cat(info$label, " model, ", x$n_data, " data points; ", x$n_chains, " chain",
      if (x$n_chains > 1) "s", " of ", format(x$chain_len, scientific = FALSE),
      " iterations, burn-in ", format(x$burn_in, scientific = FALSE), ", ",
      if (x$thin > 1) paste0("every ", ordinal(x$thin), " row kept: "),
      format(x$n_draws, scientific = FALSE), " draws kept\n", sep = "")
  cat(data_info_text(x$data_info), "\n", sep = "")
  st <- x$statistics
  diag_cols <- c("rhat", "ess_bulk", "ess_tail")
  num <- setdiff(names(st), diag_cols)
  # Each row on its own scale: the moduli are hundreds, the stretches near 1.
  out <- t(apply(as.matrix(st[num]), 1, function(r) format_each(r, digits)))
  colnames(out) <- num
  out <- cbind(out, rhat = format(round(st$rhat, 3), nsmall = 3),
               ess_bulk = format(round(st$ess_bulk)), ess_tail = format(round(st$ess_tail)))
  print(noquote(out), right = TRUE)
  cat("\nAcceptance rate after burn-in: ",
      paste(sprintf("%s %.3f", names(x$acceptance), x$acceptance), collapse = ", "),
      "\n", sep = "")
  b <- x$max_posterior
  cat("Highest-posterior draw: log posterior ", format(b$log_posterior, digits = digits + 2),
      " (chain ", b$chain, ", iteration ", format(b$iteration, scientific = FALSE), ")\n",
      sep = "")
  print(format_each(b$params, digits), right = TRUE)
  print_closest_fit(x$closest_fit, digits)
  if (nrow(x$closest_fit) && is.finite(x$closest_fit$fit_error)) {
    shown <- intersect(c(info$params, "offset"), names(x$closest_fit))
    print(format_each(unlist(x$closest_fit[shown]), digits), right = TRUE)
  }
  cat("\n")
  cat(adequacy_text(x$adequacy), sep = "\n")
  invisible(x)
}

#' Point estimates of the parameters
#'
#' @param object A `quillmere_fit` from [calibrate()].
#' @param estimate `"median"` (posterior median of each parameter, the same
#'   on the log and natural scales), `"mean"` (posterior mean on the natural
#'   scale), `"max_posterior"` (the kept draw with the largest log
#'   posterior) or `"best"` (the closest fit: the accepted state with the
#'   smallest average relative error; that error gives the nearly unloaded
#'   points, whose stresses are tiny, a large weight, so it is a fit
#'   criterion, not a posterior summary).
#' @param burn_in Number of leading chain rows to leave out (not used for
#'   `"best"`).
#' @param ... Unused.
#' @return A named numeric vector of natural-scale parameters (and, for a
#'   fit that estimated it, the load-cell `offset` in the data's unit, which
#'   the stress functions ignore), which
#'   [tendon_stress()] and [critical_stretches()] accept.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000)
#' coef(fit)
#' critical_stretches(coef(fit))
#' coef(fit, "max_posterior")
#' @export
coef.quillmere_fit <- function(object, estimate = c("median", "mean", "max_posterior", "best"),
                               burn_in = object$burn_in, ...) {
  estimate <- check_choice(estimate, "estimate", c("median", "mean", "max_posterior", "best"))
  info <- model_info(object$model)
  if (estimate == "best") {
    b <- object$closest_fits
    if (!is.finite(b$fit_error[1])) {
      input_error("no fit has a finite average relative error (the data have stresses of 0 ",
                  "beyond the first point), so there is no closest fit; use estimate = ",
                  "\"max_posterior\" or \"median\".")
    }
    return(unlist(b[1, intersect(c(info$params, "offset"), names(b))]))
  }
  burn_in <- check_burn_in(burn_in, object)
  if (estimate == "max_posterior") return(max_posterior_draw(object, burn_in)$params)
  draws <- pooled_draws(object, burn_in)[, c(info$params, if (fit_has_offset(object)) "offset"),
                                        drop = FALSE]
  if (estimate == "median") apply(draws, 2, stats::median) else colMeans(draws)
}

#' Predict stresses from a calibration
#'
#' Posterior summaries of the model stress at given stretches: the
#' posterior mean and median curve and a credible interval from posterior
#' draws, and (for `type = "pk1"`, the measured quantity) a
#' posterior-predictive interval for a new measurement.
#'
#' The predictive interval adds the measurement noise as the data inform it.
#' Given the parameters \eqn{\theta}{theta} of a draw, the noise variance has
#' the inverse-gamma posterior with shape `ig_shape + n/2` and scale
#' `ig_scale + SSE/2` (`SSE` the sum of squared residuals of that draw at
#' the n data points), so a new measurement is Student t with
#' `2 * ig_shape + n` degrees of freedom around the model stress, with squared scale
#' `(ig_scale + SSE/2) / (ig_shape + n/2)`. The interval is formed from the
#' exact quantiles of the mixture of these t distributions over the draws; no
#' random numbers are used, so predictions are reproducible.
#'
#' @param object A `quillmere_fit` from [calibrate()].
#' @param newdata Stretches: a numeric vector or a data frame with a
#'   `stretch` column. Default: the data's stretches. Stretches outside the
#'   data's range give a warning (class `quillmere_extrapolation_warning`).
#' @param type Stress type, as in [tendon_stress()].
#' @param level Probability of the intervals.
#' @param n_draws Number of posterior draws used, spread evenly over the kept
#'   draws of all chains.
#' @param burn_in Number of leading chain rows to leave out.
#' @param offset For a fit that estimated the load-cell offset: `FALSE`
#'   (default) predicts the tissue's stress, the model alone; `TRUE` adds
#'   each draw's offset, predicting what the load cell reads (the scale of
#'   the data). Without an estimated offset both are the same.
#' @param ... Unused.
#' @return A data frame with columns `stretch`, `mean`, `median`, `lower`,
#'   `upper` (credible interval of the model stress) and `pred_lower`,
#'   `pred_upper` (predictive interval; `NA` unless `type = "pk1"`).
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 4000)
#' predict(fit, newdata = c(1.02, 1.05, 1.08))
#' predict(fit, newdata = c(1.02, 1.05), type = "fibril", level = 0.9)
#' @export
predict.quillmere_fit <- function(object, newdata = NULL,
                                  type = c("pk1", "cauchy", "fibril", "matrix"),
                                  level = 0.95, n_draws = 1000, burn_in = object$burn_in,
                                  offset = FALSE, ...) {
  type <- check_choice(type, "type", c("pk1", "cauchy", "fibril", "matrix"))
  level <- check_number(level, "level", lower = 0, upper = 1, lower_open = TRUE,
                        upper_open = TRUE)
  n_draws <- check_count(n_draws, "n_draws", lower = 1, upper = 1e6)
  burn_in <- check_burn_in(burn_in, object)
  stretch <- if (is.null(newdata)) {
    object$data$stretch
  } else if (is.data.frame(newdata)) {
    if (is.null(newdata$stretch)) input_error("newdata has no column named stretch.")
    newdata$stretch
  } else {
    newdata
  }
  stretch <- check_numeric_vector(stretch, "newdata", min_length = 1, positive = TRUE)
  warn_extrapolation(stretch, object$data$stretch)
  offset <- check_flag(offset, "offset")
  if (offset && type != "pk1") {
    input_error("offset = TRUE shifts the first Piola-Kirchhoff stress, the measured one, by ",
                "the load cell's offset; use type = \"pk1\".")
  }
  draws <- thinned_draws(object, burn_in, n_draws)
  lp <- draws$log
  curves <- matrix(0, nrow(lp), length(stretch))
  for (k in seq_len(nrow(lp))) curves[k, ] <- model_stress(object$model, lp[k, ], stretch, type)
  if (offset) curves <- curves + draws$offset
  alpha <- (1 - level) / 2
  band <- apply(curves, 2, stats::quantile, probs = c(alpha, 0.5, 1 - alpha), names = FALSE)
  band <- matrix(band, nrow = 3)
  out <- data.frame(stretch = stretch, mean = colMeans(curves), median = band[2, ],
                    lower = band[1, ], upper = band[3, ],
                    pred_lower = NA_real_, pred_upper = NA_real_)
  if (type == "pk1" && length(stretch)) {
    s <- object$settings
    n <- nrow(object$data)
    sse <- draws$sse
    scale <- sqrt((s$ig_scale + sse / 2) / (s$ig_shape + n / 2))
    dof <- 2 * s$ig_shape + n
    q <- t_mixture_quantiles(curves, scale, dof, c(alpha, 1 - alpha),
                             cores = default_cores(length(object$chains)))
    out$pred_lower <- q[1, ]
    out$pred_upper <- q[2, ]
  }
  out
}

# Stretches beyond the data's range: the model's stress there is not
# checked by any measurement (warning class quillmere_extrapolation_warning).
warn_extrapolation <- function(stretch, data_stretch) {
  range <- range(data_stretch)
  out <- stretch[stretch < range[1] | stretch > range[2]]
  if (!length(out)) return(invisible())
  msg <- paste0(length(out), " of the stretches in newdata (",
                paste(signif(utils::head(out, 3), 4), collapse = ", "),
                if (length(out) > 3) ", ...", ") ", if (length(out) > 1) "lie" else "lies",
                " outside the data, which run from stretch ",
                signif(range[1], 4), " to ", signif(range[2], 4), ": the predictions there ",
                "extrapolate the model beyond what was measured.")
  warning(structure(class = c("quillmere_extrapolation_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
}

# Quantiles `probs` of every column's mixture (one row per probability),
# the columns split into blocks over `cores` forked processes when the
# mixture is large; columns are independent, so the split changes nothing.
t_mixture_quantiles <- function(locs, scale, dof, probs, cores = 1) {
  blocks <- if (cores > 1 && .Platform$OS.type == "unix" && length(locs) > 1e6) {
    split(seq_len(ncol(locs)), cut(seq_len(ncol(locs)), cores, labels = FALSE))
  } else {
    list(seq_len(ncol(locs)))
  }
  one <- function(cols) {
    vapply(probs, function(p) t_mixture_quantile(locs[, cols, drop = FALSE], scale, dof, p),
           numeric(length(cols)))
  }
  res <- if (length(blocks) > 1) parallel::mclapply(blocks, one, mc.cores = cores) else
    lapply(blocks, one)
  for (r in res) if (inherits(r, "try-error")) stop(r, call. = FALSE)
  t(do.call(rbind, lapply(res, matrix, ncol = length(probs))))
}

# Quantile `p` of each column's mixture (equal weights over rows) of
# Student t distributions with `dof` degrees of freedom, located at the
# column's values, with one scale per row: safeguarded Newton iterations on
# the mixture's distribution function, inside a bracket that always holds the
# quantile.
t_mixture_quantile <- function(locs, scale, dof, p) {
  tq <- stats::qt(p, dof) * scale
  lo <- apply(locs + tq, 2, min)
  hi <- apply(locs + tq, 2, max)
  x <- colMeans(locs + tq)
  # Only the columns not yet converged are iterated on.
  active <- seq_len(ncol(locs))
  for (iter in 1:100) {
    l <- locs[, active, drop = FALSE]
    xa <- x[active]
    z <- (matrix(xa, nrow(l), ncol(l), byrow = TRUE) - l) / scale
    f <- colMeans(stats::pt(z, dof)) - p
    dens <- colMeans(stats::dt(z, dof) / scale)
    lo[active][f < 0] <- xa[f < 0]
    hi[active][f > 0] <- xa[f > 0]
    step <- xa - f / dens
    outside <- !is.finite(step) | step < lo[active] | step > hi[active]
    step[outside] <- (lo[active][outside] + hi[active][outside]) / 2
    # Newton converges quadratically here: once a step is below 1e-5 of the
    # scale, the next would be near 1e-10 of it, the accuracy asked for, so
    # a step that small ends the iteration of its column. Bisection steps
    # (outside the bracket) do not count.
    size <- abs(step - xa)
    done <- f == 0 | size <= 1e-10 * pmax(scale[1], abs(xa)) |
      (!outside & size <= 1e-5 * scale[1])
    x[active] <- ifelse(f == 0, xa, step)
    active <- active[!done]
    if (!length(active)) break
  }
  x
}

#' Convert a calibration to coda objects
#'
#' @param x A `quillmere_fit` from [calibrate()].
#' @param burn_in Number of leading chain rows to leave out; iteration labels
#'   are the chain rows.
#' @param scale `"natural"` for the model-scale parameters and critical
#'   stretches, `"log"` for the log-scale parameters the sampler moves on.
#' @param include For `"natural"`: the columns to keep; default the
#'   parameters. The critical stretches (`"crit_lower"` and so on) and
#'   `"fit_error"` (the average relative error) can be added; the critical
#'   stretches are exact functions of the parameters, so coda's multivariate
#'   diagnostics ([coda::gelman.diag()]) refuse a set that holds them with
#'   all the parameters.
#' @param ... Unused.
#' @return `as.mcmc()`: a [coda::mcmc()] object for a single chain, an
#'   [coda::mcmc.list()] for several; `as.mcmc.list()`: always an
#'   `mcmc.list`.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' mc <- coda::as.mcmc.list(fit)
#' coda::effectiveSize(mc)
#' summary(coda::as.mcmc(fit, scale = "log"))
#' @importFrom coda as.mcmc as.mcmc.list
#' @method as.mcmc quillmere_fit
#' @export
as.mcmc.quillmere_fit <- function(x, burn_in = x$burn_in, scale = c("natural", "log"),
                                  include = NULL, ...) {
  out <- as.mcmc.list.quillmere_fit(x, burn_in = burn_in, scale = scale, include = include)
  if (length(out) == 1) out[[1]] else out
}

#' @rdname as.mcmc.quillmere_fit
#' @method as.mcmc.list quillmere_fit
#' @export
as.mcmc.list.quillmere_fit <- function(x, burn_in = x$burn_in, scale = c("natural", "log"),
                                       include = NULL, ...) {
  burn_in <- check_burn_in(burn_in, x)
  scale <- check_choice(scale, "scale", c("natural", "log"))
  info <- model_info(x$model)
  rows <- kept_rows(x, burn_in)
  if (scale == "natural") {
    all_cols <- chain_columns(info, fit_has_offset(x))
    if (is.null(include)) include <- c(info$params, if (fit_has_offset(x)) "offset")
    bad <- setdiff(include, all_cols)
    if (!is.character(include) || length(bad)) {
      input_error("include must name columns among ", paste(all_cols, collapse = ", "), ".")
    }
  }
  at <- x$chains[[1]]$rows[rows]
  coda::mcmc.list(lapply(x$chains, function(ch) {
    m <- if (scale == "natural") ch$param_chain[rows, include, drop = FALSE] else
      ch$log_chain[rows, , drop = FALSE]
    coda::mcmc(m, start = at[1], thin = x$settings$thin)
  }))
}

#' Convert a calibration to posterior draws
#'
#' The kept draws of every chain as a [posterior::draws_array()]
#' (iterations x chains x variables), for the \pkg{posterior} package and
#' the packages built on it (\pkg{bayesplot}, \pkg{loo}, ...).
#'
#' @param x A `quillmere_fit` from [calibrate()].
#' @param burn_in Number of leading chain rows to leave out.
#' @param variables The quantities: names among the parameters, the critical
#'   stretches, `"fit_error"` and (when estimated) `"offset"`; default the
#'   parameters, the critical stretches and the offset.
#' @param ... Unused.
#' @return A `draws_array`.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' d <- posterior::as_draws(fit)
#' posterior::summarise_draws(d, "median", "rhat")
#' @importFrom posterior as_draws as_draws_array
#' @method as_draws quillmere_fit
#' @export
as_draws.quillmere_fit <- function(x, burn_in = x$burn_in, variables = NULL, ...) {
  as_draws_array.quillmere_fit(x, burn_in = burn_in, variables = variables)
}

#' @rdname as_draws.quillmere_fit
#' @method as_draws_array quillmere_fit
#' @export
as_draws_array.quillmere_fit <- function(x, burn_in = x$burn_in, variables = NULL, ...) {
  burn_in <- check_burn_in(burn_in, x)
  info <- model_info(x$model)
  if (is.null(variables)) variables <- fit_quantities(x)
  all_cols <- chain_columns(info, fit_has_offset(x))
  if (!is.character(variables) || !length(variables) ||
      length(setdiff(variables, all_cols))) {
    input_error("variables must name quantities among ", paste(all_cols, collapse = ", "), ".")
  }
  fit_draws_array(x, burn_in, variables)
}
