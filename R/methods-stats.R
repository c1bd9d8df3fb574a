# The model-object conventions of R's stats package (as rstanarm and brms
# follow them for posterior draws): fitted values, residuals, the number of
# observations, the log likelihood and the covariance of the parameters.

# The model stresses at the data's stretches for up to n_draws kept draws
# (one row per draw, one column per data point, as rstanarm's
# posterior_epred() gives them).
# With an estimated offset, each draw's offset is added: the stress the load
# cell reads, which is what the data are.
draw_curves <- function(fit, burn_in, n_draws) {
  td <- thinned_draws(fit, burn_in, n_draws)
  lp <- td$log
  stretch <- fit$data$stretch
  out <- matrix(0, nrow(lp), length(stretch))
  for (k in seq_len(nrow(lp))) out[k, ] <- model_stress(fit$model, lp[k, ], stretch) + td$offset[k]
  out
}

#' Fitted stresses and residuals of a calibration
#'
#' `fitted()` gives the model's nominal stress at the data's stretches (with
#' an estimated offset, plus the offset: the stress the load cell reads): the
#' posterior median curve (pointwise medians over the draws, as rstanarm's
#' `fitted()` gives the posterior median of the linear predictor), or with
#' `draws = TRUE` the stress of each of up to `n_draws` kept draws (a matrix
#' with one row per draw and one column per data point, as rstanarm's
#' `posterior_epred()`). `residuals()` is the data's stress minus that:
#' `type = "response"` in the stress unit, `type = "pearson"` divided by the
#' posterior median of the noise sd (given a draw, the noise variance has
#' the posterior mean `(ig_scale + SSE/2) / (ig_shape + n/2 - 1)`; its
#' square root at the median SSE is used). The data are in stretch order,
#' as in `fit$data`.
#'
#' @param object A `quillmere_fit` from [calibrate()].
#' @param draws `FALSE` for the median curve, `TRUE` for one row per draw.
#' @param type `"response"` or `"pearson"` residuals.
#' @param n_draws Number of posterior draws, spread evenly over the kept
#'   draws of all chains.
#' @param burn_in Number of leading chain rows to leave out.
#' @param ... Unused.
#' @return A numeric vector with one value per data point, or with `draws =
#'   TRUE` a matrix of draws by data points.
#' @seealso [predict()][predict.quillmere_fit] for other stretches and for
#'   intervals; [nobs()][nobs.quillmere_fit].
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' plot(fit$data$stretch, residuals(fit))
#' dim(fitted(fit, draws = TRUE, n_draws = 100))
#' @importFrom stats fitted residuals nobs logLik vcov
#' @export
fitted.quillmere_fit <- function(object, draws = FALSE, n_draws = 1000,
                                 burn_in = object$burn_in, ...) {
  draws <- check_flag(draws, "draws")
  n_draws <- check_count(n_draws, "n_draws", lower = 1, upper = 1e6)
  burn_in <- check_burn_in(burn_in, object)
  curves <- draw_curves(object, burn_in, n_draws)
  if (draws) return(curves)
  apply(curves, 2, stats::median)
}

#' @rdname fitted.quillmere_fit
#' @export
residuals.quillmere_fit <- function(object, type = c("response", "pearson"), draws = FALSE,
                                    n_draws = 1000, burn_in = object$burn_in, ...) {
  type <- check_choice(type, "type", c("response", "pearson"))
  f <- fitted.quillmere_fit(object, draws = draws, n_draws = n_draws, burn_in = burn_in)
  y <- object$data$stress
  r <- if (draws) sweep(-f, 2, y, "+") else y - f
  if (type == "pearson") r <- r / noise_sd_estimate(object, burn_in)
  r
}

# The noise sd at the median sum of squared residuals of the kept draws:
# the square root of the posterior mean of the variance given that draw.
noise_sd_estimate <- function(fit, burn_in) {
  s <- fit$settings
  n <- nrow(fit$data)
  sse <- stats::median(pooled_draws(fit, burn_in, "sse"))
  sqrt((s$ig_scale + sse / 2) / (s$ig_shape + n / 2 - 1))
}

#' Number of observations, log likelihood and parameter covariance
#'
#' `nobs()` is the number of data points. `logLik()` is the log of the
#' likelihood the sampler uses (the Student t density of the data with the
#' noise variance integrated out, see [calibrate()]) at the kept draw with
#' the highest posterior, with attributes `df` (the number of model
#' parameters: 5 for GT, 4 for ST, one more with an estimated offset; the
#' noise variance is integrated out, not estimated) and `nobs`, so that [stats::AIC()] and [stats::BIC()] work.
#' For Bayesian model comparison use [compare_fits()] (PSIS-LOO) instead.
#' `vcov()` is the covariance matrix of the kept draws of the parameters
#' (and of the offset, on its natural scale, when it was estimated),
#' on the log scale (where the sampler moves and the priors are normal) or
#' on the natural scale, as rstanarm and brms give the covariance of their
#' posterior draws.
#'
#' @param object A `quillmere_fit` from [calibrate()].
#' @param scale `"log"` or `"natural"`.
#' @param burn_in Number of leading chain rows to leave out.
#' @param ... Unused.
#' @return `nobs()`: an integer. `logLik()`: an object of class `logLik`.
#'   `vcov()`: a matrix named by the parameters.
#' @examples
#' set.seed(1)
#' fit <- calibrate(tendon_example, chain_len = 3000, n_chains = 2)
#' nobs(fit)
#' logLik(fit)
#' sqrt(diag(vcov(fit)))   # posterior sds of the log parameters
#' @export
nobs.quillmere_fit <- function(object, ...) nrow(object$data)

#' @rdname nobs.quillmere_fit
#' @export
logLik.quillmere_fit <- function(object, burn_in = object$burn_in, ...) {
  burn_in <- check_burn_in(burn_in, object)
  best <- max_posterior_draw(object, burn_in)
  s <- object$settings
  d <- object$data
  params <- model_info(object$model)$params
  offset <- if (fit_has_offset(object)) best$params[["offset"]] else 0
  f <- model_stress(object$model, log(best$params[params]), d$stretch) + offset
  sse <- sum((d$stress - f)^2)
  structure(t_log_lik(sse, nrow(d), s$ig_shape, s$ig_scale),
            df = length(params) + fit_has_offset(object), nobs = nrow(d), class = "logLik")
}

#' @rdname nobs.quillmere_fit
#' @export
vcov.quillmere_fit <- function(object, scale = c("log", "natural"), burn_in = object$burn_in,
                               ...) {
  scale <- check_choice(scale, "scale", c("log", "natural"))
  burn_in <- check_burn_in(burn_in, object)
  params <- c(model_info(object$model)$params, if (fit_has_offset(object)) "offset")
  draws <- if (scale == "log") pooled_draws(object, burn_in, "log") else
    pooled_draws(object, burn_in)[, params, drop = FALSE]
  colnames(draws) <- params
  stats::cov(draws)
}
