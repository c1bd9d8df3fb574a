# Model comparison: the deviance information criterion and leave-one-out
# cross-validation (PSIS-LOO, by the loo package).

#' Compare calibrations of the same data
#'
#' Puts GT and ST fits (or fits with different settings) of the same data
#' into one table. The deviance is \eqn{-2} times the log of the integrated
#' Student t likelihood the sampler uses (n-variate t with `2 * ig_shape`
#' degrees of freedom, location the model stresses, scale `ig_scale /
#' ig_shape` times the identity), evaluated for every kept posterior draw.
#' The effective number of parameters is `p_d` = mean deviance - deviance at
#' the posterior mean of the natural-scale parameters, and DIC = mean
#' deviance + `p_d`. (The natural scale is used because the posterior of the
#' critical stretches lies along nearly straight ridges there, so the mean
#' stays on them; on the log scale the ridges are curved and the poorly
#' identified matrix modulus has a long tail, which can put the mean in a
#' region of low likelihood and make `p_d` negative.) A smaller DIC is better;
#' differences of a few units are not decisive. Fits compared by DIC should
#' use the same noise prior (`ig_shape`, `ig_scale`); a warning says when they
#' do not.
#'
#' @section Leave-one-out cross-validation:
#' With `loo = TRUE` (default) the table also gives the expected log
#' predictive density of leave-one-out cross-validation, estimated by Pareto
#' smoothed importance sampling ([loo::loo()]; Vehtari, Gelman and Gabry
#' 2017). The pointwise log likelihoods are those of the normal measurement
#' model, each conditional on one of at most `loo_draws` posterior draws
#' (spread evenly over the kept draws) and on a noise variance drawn from
#' its exact conditional posterior given that draw: inverse gamma with shape
#' `ig_shape + n/2` and scale `ig_scale + SSE/2`. These variance draws use
#' R's random-number generator, so results are reproducible with
#' [set.seed()]. The differences of `elpd_loo` to the best fit come with their
#' standard errors ([loo::loo_compare()]): a difference of less than about
#' two standard errors does not separate the models. Pareto k values above
#' 0.7 mean that the estimate for those points cannot be trusted (a warning
#' says so): the point is influential, typically the unloaded reference point
#' or a point where the model does not fit.
#'
#' @param ... `quillmere_fit` objects, optionally named (`gt = fit1, st =
#'   fit2`), or a single list of them.
#' @param burn_in Number of leading chain rows to leave out of every fit;
#'   `NULL` (default) takes each fit's own burn-in.
#' @param loo `TRUE` to add the PSIS-LOO columns.
#' @param loo_draws The largest number of posterior draws for PSIS-LOO.
#' @return A data frame with one row per fit: `model`, `n_params`, `n_draws`,
#'   `mean_deviance`, `deviance_at_mean`, `p_d`, `dic`, `delta_dic` (DIC minus
#'   the smallest DIC in the table), `are_best` (average relative error of
#'   the best fit found) and `are_at_mean` (average relative error at the
#'   posterior mean); with `loo = TRUE` also `elpd_loo` and `se_elpd_loo`
#'   (expected log predictive density and its standard error), `p_loo`
#'   (effective number of parameters), `looic` (-2 `elpd_loo`),
#'   `elpd_diff` and `se_diff` (difference to the fit with the largest
#'   `elpd_loo`, 0 for that one), `max_pareto_k` and `n_high_k` (points
#'   with k > 0.7). The [loo::loo()] objects are in the attribute `"loo"`.
#' @examples
#' set.seed(1)
#' gt <- calibrate(tendon_example, model = "gt", chain_len = 4000)
#' st <- calibrate(tendon_example, model = "st", chain_len = 4000)
#' compare_fits(gt = gt, st = st)
#' @export
compare_fits <- function(..., burn_in = NULL, loo = TRUE, loo_draws = 4000) {
  loo <- check_flag(loo, "loo")
  loo_draws <- check_count(loo_draws, "loo_draws", lower = 10, upper = 1e6)
  fits <- list(...)
  if (length(fits) == 1 && is.list(fits[[1]]) && !inherits(fits[[1]], "quillmere_fit")) {
    fits <- fits[[1]]
  }
  if (!length(fits)) input_error("compare_fits() needs at least one fit.")
  ok <- vapply(fits, inherits, logical(1), "quillmere_fit")
  if (!all(ok)) {
    input_error("every argument of compare_fits() must be a fit from calibrate(); argument",
                if (sum(!ok) > 1) "s", " ", paste(which(!ok), collapse = ", "),
                if (sum(!ok) > 1) " are" else " is", " not.")
  }
  nms <- names(fits)
  if (is.null(nms)) nms <- rep("", length(fits))
  auto <- nms == ""
  nms[auto] <- vapply(fits[auto], `[[`, character(1), "model")
  nms <- make.unique(nms)
  ref <- fits[[1]]$data
  same <- vapply(fits, function(f) identical(f$data, ref), logical(1))
  if (!all(same)) {
    input_error("the fits were calibrated to different data (fit",
                if (sum(!same) > 1) "s", " ", paste(nms[!same], collapse = ", "),
                " differ from ", nms[1], "); DIC compares fits of the same data only.")
  }
  noise <- vapply(fits, function(f) paste(f$settings$ig_shape, f$settings$ig_scale),
                  character(1))
  if (length(unique(noise)) > 1) {
    warning("the fits use different noise priors (ig_shape, ig_scale), so their ",
            "likelihoods, and DICs, are not on the same footing.", call. = FALSE)
  }
  rows <- lapply(fits, function(f) {
    b <- if (is.null(burn_in)) f$burn_in else check_burn_in(burn_in, f)
    fit_criteria(f, b)
  })
  out <- do.call(rbind, rows)
  out$delta_dic <- out$dic - min(out$dic)
  out <- out[c("model", "n_params", "n_draws", "mean_deviance", "deviance_at_mean", "p_d",
               "dic", "delta_dic", "are_best", "are_at_mean")]
  rownames(out) <- nms
  if (!loo) return(out)
  loos <- lapply(seq_along(fits), function(k) {
    f <- fits[[k]]
    b <- if (is.null(burn_in)) f$burn_in else burn_in
    fit_loo(f, b, loo_draws)
  })
  names(loos) <- nms
  add_loo_columns(out, loos)
}

# The Pareto k above which an importance-sampling estimate is unreliable.
pareto_k_limit <- 0.7

# PSIS-LOO of one fit from pointwise normal log likelihoods, each given a
# thinned draw and a noise variance drawn from its conditional posterior.
fit_loo <- function(fit, burn_in, n_draws) {
  s <- fit$settings
  d <- fit$data
  n <- nrow(d)
  rows <- kept_rows(fit, burn_in)
  per_chain <- max(1, floor(n_draws / length(fit$chains)))
  pick <- rows[unique(round(seq(1, length(rows), length.out = min(per_chain, length(rows)))))]
  routine <- model_info(fit$model)$routines$pk1
  ll <- do.call(rbind, lapply(fit$chains, function(ch) {
    sigma2 <- 1 / stats::rgamma(length(pick), shape = s$ig_shape + n / 2,
                                rate = s$ig_scale + ch$sse[pick] / 2)
    lp <- unname(ch$log_chain[pick, , drop = FALSE])
    t(vapply(seq_along(pick), function(j) {
      f <- as.vector(native_stress(routine, lp[j, ], d$stretch))
      # An estimated offset is the log chain's last column.
      if (fit_has_offset(fit)) f <- f + lp[j, ncol(lp)]
      stats::dnorm(d$stress, f, sqrt(sigma2[j]), log = TRUE)
    }, numeric(n)))
  }))
  chain_id <- rep(seq_along(fit$chains), each = length(pick))
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain_id)
  suppressWarnings(loo::loo(ll, r_eff = r_eff))
}

add_loo_columns <- function(out, loos) {
  est <- t(vapply(loos, function(l) l$estimates[, "Estimate"], numeric(3)))
  se <- vapply(loos, function(l) l$estimates["elpd_loo", "SE"], numeric(1))
  out$elpd_loo <- est[, "elpd_loo"]
  out$se_elpd_loo <- se
  out$p_loo <- est[, "p_loo"]
  out$looic <- est[, "looic"]
  if (length(loos) > 1) {
    cmp <- loo::loo_compare(loos)
    out$elpd_diff <- cmp[rownames(out), "elpd_diff"]
    out$se_diff <- cmp[rownames(out), "se_diff"]
  } else {
    out$elpd_diff <- 0
    out$se_diff <- 0
  }
  k <- lapply(loos, function(l) l$diagnostics$pareto_k)
  out$max_pareto_k <- vapply(k, max, numeric(1))
  out$n_high_k <- vapply(k, function(v) sum(v > pareto_k_limit), integer(1))
  high <- out$n_high_k > 0
  if (any(high)) {
    warning("PSIS-LOO is unreliable for ", paste0(rownames(out)[high], " (",
            out$n_high_k[high], " point", ifelse(out$n_high_k[high] > 1, "s", ""),
            " with Pareto k above ", pareto_k_limit, ")", collapse = ", "),
            "; those points are too influential for importance sampling. Compare by ",
            "elpd with care, or refit without them to check.", call. = FALSE)
  }
  attr(out, "loo") <- loos
  out
}

# Deviance-based criteria of one fit.
fit_criteria <- function(fit, burn_in) {
  info <- model_info(fit$model)
  s <- fit$settings
  d <- fit$data
  n <- nrow(d)
  sse <- pooled_draws(fit, burn_in, "sse")
  dev <- -2 * t_log_lik(sse, n, s$ig_shape, s$ig_scale)
  nat_mean <- colMeans(pooled_draws(fit, burn_in)[, info$params, drop = FALSE])
  f_mean <- model_stress(fit$model, log(nat_mean), d$stretch)
  if (fit_has_offset(fit)) f_mean <- f_mean + mean(pooled_draws(fit, burn_in)[, "offset"])
  dev_mean <- -2 * t_log_lik(sum((d$stress - f_mean)^2), n, s$ig_shape, s$ig_scale)
  mean_dev <- mean(dev)
  p_d <- mean_dev - dev_mean
  data.frame(model = info$label, n_params = length(info$params), n_draws = length(sse),
             mean_deviance = mean_dev, deviance_at_mean = dev_mean, p_d = p_d,
             dic = mean_dev + p_d, delta_dic = NA_real_,
             are_best = if (nrow(fit$closest_fits)) fit$closest_fits$fit_error[1] else NA_real_,
             are_at_mean = .Call(`_Quillmere_rcpp_calc_ave_rel_err`, d$stress, f_mean))
}

# Sum of squared residuals of every row of the log-scale draws `lp` of a
# fit.
draw_sse <- function(fit, lp) states_sse(model_info(fit$model), fit$data, lp)
