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
#' @section Verdict:
#' Printing the table ends with one line. With `loo = TRUE` it compares the
#' best two fits by their `elpd_diff` and `se_diff`: "GT is better supported
#' (elpd difference 24.8, SE 3.4)" when the difference exceeds two standard
#' errors and 4 (smaller differences are small whatever their standard
#' error), otherwise "no clear difference (|difference| < 2 SE)". With `loo =
#' FALSE` it names the fit with the smallest DIC and the difference. When
#' the adequacy check of a fit (see [model_adequacy])
#' finds that it misses the curve, the line says so: a better-supported
#' model that misses the curve is only the less wrong one.
#'
#' @return A data frame of class `quillmere_comparison`, one row per fit
#'   (named as the arguments), with the columns
#'   \describe{
#'     \item{`model`}{the model, `"GT"` or `"ST"`.}
#'     \item{`n_params`}{its number of parameters.}
#'     \item{`n_draws`}{the number of kept draws the criteria use.}
#'     \item{`mean_deviance`}{the posterior mean of the deviance.}
#'     \item{`deviance_at_mean`}{the deviance at the posterior mean of the
#'       natural-scale parameters.}
#'     \item{`p_d`}{effective number of parameters, `mean_deviance -
#'       deviance_at_mean`.}
#'     \item{`dic`}{`mean_deviance + p_d`; smaller is better.}
#'     \item{`delta_dic`}{DIC minus the smallest DIC in the table.}
#'     \item{`misfit_p`}{the posterior predictive p-value of the fit's
#'       adequacy check (serial correlation of the residuals); below 0.01 the
#'       model misses the curve.}
#'     \item{`are_best`}{average relative error of the closest fit found
#'       (dominated by the points of smallest stress: a fit criterion, not a
#'       measure of support).}
#'     \item{`are_at_mean`}{average relative error at the posterior mean.}
#'     \item{`elpd_loo`, `se_elpd_loo`}{(with `loo = TRUE`) the expected log
#'       predictive density of leave-one-out cross-validation and its
#'       standard error; larger is better.}
#'     \item{`p_loo`}{the effective number of parameters by PSIS-LOO.}
#'     \item{`looic`}{`-2 * elpd_loo`.}
#'     \item{`elpd_diff`, `se_diff`}{`elpd_loo` minus that of the fit with
#'       the largest `elpd_loo` (0 for that one), and the standard error of
#'       the difference ([loo::loo_compare()]).}
#'     \item{`max_pareto_k`, `n_high_k`}{the largest Pareto k and the number
#'       of points with k above 0.7.}
#'   }
#'   The [loo::loo()] objects are in the attribute `"loo"`, the verdict in
#'   the attribute `"verdict"`.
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
  out$misfit_p <- vapply(fits, function(f) {
    p <- f$adequacy$check$p_value
    if (is.null(p)) NA_real_ else p
  }, numeric(1))
  out <- out[c("model", "n_params", "n_draws", "mean_deviance", "deviance_at_mean", "p_d",
               "dic", "delta_dic", "misfit_p", "are_best", "are_at_mean")]
  rownames(out) <- nms
  if (loo) {
    loos <- lapply(seq_along(fits), function(k) {
      f <- fits[[k]]
      b <- if (is.null(burn_in)) f$burn_in else burn_in
      fit_loo(f, b, loo_draws)
    })
    names(loos) <- nms
    out <- add_loo_columns(out, loos)
  }
  attr(out, "verdict") <- comparison_verdict(out)
  class(out) <- c("quillmere_comparison", "data.frame")
  out
}

# elpd differences below this are small whatever their standard error
# (their SE is then unreliable; Sivula, Magnusson and Vehtari 2020).
loo_small_difference <- 4

# One line: which fit the data support, from the PSIS-LOO difference of the
# best two and its standard error (or from DIC without PSIS-LOO), and
# whether the adequacy check finds them missing the curve.
comparison_verdict <- function(tab) {
  # Fits named after their model are shown by its label ("GT").
  nms <- ifelse(tolower(rownames(tab)) == tolower(tab$model), tab$model, rownames(tab))
  misfit <- nms[!is.na(tab$misfit_p) & tab$misfit_p < adequacy_level]
  if (nrow(tab) < 2) {
    main <- paste0("one fit, nothing to compare")
  } else if (!is.null(tab$elpd_diff)) {
    ord <- order(-tab$elpd_diff)
    d <- -tab$elpd_diff[ord[2]]
    se <- tab$se_diff[ord[2]]
    shown <- paste0("elpd difference ", format(round(d, 1), nsmall = 1), ", SE ",
                    format(round(se, 1), nsmall = 1))
    main <- if (d > 2 * se && d >= loo_small_difference) {
      paste0(nms[ord[1]], " is better supported than ", nms[ord[2]], " (", shown, ")")
    } else {
      paste0("no clear difference between ", nms[ord[1]], " and ", nms[ord[2]], " (", shown,
             if (d <= 2 * se) ": |difference| < 2 SE" else
               paste0(": a difference below ", loo_small_difference, " is small"), ")")
    }
  } else {
    ord <- order(tab$dic)
    main <- paste0(nms[ord[1]], " has the smallest DIC, by ",
                   format(round(tab$delta_dic[ord[2]], 1), nsmall = 1), " (differences of a few ",
                   "units are not decisive)")
  }
  if (length(misfit)) {
    main <- paste0(main, "; but ", paste(misfit, collapse = " and "),
                   if (length(misfit) > 1) " miss" else " misses",
                   " the curve systematically (misfit_p < ", adequacy_level, "), so ",
                   if (length(misfit) == nrow(tab)) "no model describes it" else
                     "only the others describe it")
  }
  paste0("Verdict: ", main, ".")
}

#' @export
print.quillmere_comparison <- function(x, ...) {
  verdict <- attr(x, "verdict")
  tab <- x
  attr(tab, "loo") <- attr(tab, "verdict") <- NULL
  class(tab) <- "data.frame"
  print(tab, ...)
  if (!is.null(verdict)) cat(verdict, "\n", sep = "")
  invisible(x)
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
