# Model comparison by the deviance information criterion.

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
#' @param ... `quillmere_fit` objects, optionally named (`gt = fit1, st =
#'   fit2`), or a single list of them.
#' @param burn_in Number of leading chain rows to leave out of every fit;
#'   `NULL` (default) takes each fit's own burn-in.
#' @return A data frame with one row per fit: `model`, `n_params`, `n_draws`,
#'   `mean_deviance`, `deviance_at_mean`, `p_d`, `dic`, `delta_dic` (DIC minus
#'   the smallest DIC in the table), `are_best` (average relative error of
#'   the best fit found) and `are_at_mean` (average relative error at the
#'   posterior mean).
#' @examples
#' set.seed(1)
#' gt <- calibrate(tendon_example, model = "gt", chain_len = 4000)
#' st <- calibrate(tendon_example, model = "st", chain_len = 4000)
#' compare_fits(gt = gt, st = st)
#' @export
compare_fits <- function(..., burn_in = NULL) {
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
