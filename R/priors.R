# Priors: the data-derived defaults, user priors merged into them, and the
# default noise prior.

#' Default priors for calibrating a tendon model
#'
#' The samplers put an independent normal prior on the natural logarithm of
#' every model parameter. These defaults are weakly informative and scale
#' with the data: with \eqn{r} = (largest stretch - 1) and \eqn{S} = the
#' largest absolute stress,
#' \itemize{
#'   \item `fib_modulus`: mean `log(2 * S / r)`, sd 1. A fibril population
#'     taut over about half the stretch range reaches the stress \eqn{S}
#'     with this modulus.
#'   \item `ncm_modulus`: mean `log(2 * S / r / 300)`, sd 2. In tendon the
#'     matrix is two to three orders of magnitude softer than the fibrils;
#'     the wide sd leaves this poorly identified parameter to the data.
#'   \item `lower_excess`: mean `log(r / 5)`, sd 1 (fibrils start to become
#'     taut in the first part of the range).
#'   \item `mode_gap`, `upper_gap` (GT): mean `log(r / 4)`, sd 1 each;
#'     `width` (ST): mean `log(r / 2)`, sd 1.
#' }
#'
#' An additive stress offset of the load cell, when [calibrate()] estimates
#' one (`offset = "estimate"`), has a normal prior on the natural scale (in
#' the data's unit) with mean 0 and sd twice the root mean square of the
#' stresses of the 5% of the points with the lowest stretches (at least 3
#' points), and at least 0.5% of the stress range. Near stretch 1 the
#' models carry almost no stress, so those points read the offset plus
#' noise: the sd covers both, and the prior stays weakly informative
#' whatever the zero of the curve. `default_priors(offset = TRUE)` adds it
#' as element `offset`, `c(mean = , sd = )`; give your own the same way in
#' `calibrate(priors = list(offset = c(mean = 0, sd = 0.05)))`.
#'
#' So the prior medians place the whole critical-stretch distribution inside
#' the tested stretch range, and one prior sd is a factor of about 2.7.
#' Because the prior sds also set the sampler's first proposal (a diagonal
#' covariance of 0.2 times the sds), very small sds slow the first
#' adaptation down.
#'
#' @inheritParams calibrate
#' @param offset `TRUE` to add the prior of the load-cell offset.
#' @return A list with elements `mean` and `sd`, named numeric vectors (log
#'   scale) in the model's parameter order, and with `offset = TRUE` element
#'   `offset`, `c(mean = 0, sd = )` (natural scale). Modify it and pass it to
#'   [calibrate()] as `priors`.
#' @seealso [calibrate()]
#' @examples
#' pr <- default_priors(tendon_example, model = "gt")
#' exp(pr$mean)   # prior medians on the natural scale
#' pr$sd["fib_modulus"] <- 0.5
#' @export
default_priors <- function(x, y = NULL, data = NULL, model = c("gt", "st"),
                           na.action = getOption("na.action"), offset = FALSE) {
  model <- check_model(model)
  offset <- check_flag(offset, "offset")
  d <- stress_data(x, y, data, na.action)
  out <- prior_defaults(d, model)
  if (offset) out$offset <- offset_prior_default(d)
  out
}

# The default prior of the offset (see default_priors()).
offset_prior_share <- 0.05
offset_prior_points <- 3
offset_prior_factor <- 2

offset_prior_default <- function(data) {
  n <- nrow(data)
  k <- min(n, max(offset_prior_points, ceiling(offset_prior_share * n)))
  rms <- sqrt(mean(data$stress[seq_len(k)]^2))
  floor <- default_noise_fraction * diff(range(data$stress))
  sd <- max(offset_prior_factor * rms, floor)
  if (!(sd > 0)) {
    input_error("every stress in the data is 0, so no default prior of the offset can be ",
                "derived; give priors$offset = c(mean = , sd = ).")
  }
  c(mean = 0, sd = sd)
}

# A given prior of the offset: c(mean = , sd = ), sd positive.
check_offset_prior <- function(p) {
  ok <- is.numeric(p) && length(p) == 2 && setequal(names(p), c("mean", "sd")) &&
    all(is.finite(p)) && p[["sd"]] > 0
  if (!ok) {
    input_error("priors$offset must be c(mean = , sd = ), the normal prior of the load-cell ",
                "offset in the data's unit (finite, sd positive), not ", show_value(p), ".")
  }
  c(mean = p[["mean"]], sd = p[["sd"]])
}

# Data-derived scales of the default priors (see default_priors()): the
# fibril modulus that reaches the largest stress over half the strain range,
# the matrix modulus that much softer, and the first critical stretch a fifth
# into the range.
fibril_reach <- 2
fibril_to_matrix_ratio <- 300
lower_excess_fraction <- 1 / 5

prior_defaults <- function(data, model) {
  info <- model_info(model)
  r <- strain_range(data, "default priors")
  s <- max(abs(data$stress))
  if (!(s > 0)) {
    input_error("every stress in the data is 0, so no default priors can be derived; ",
                "give priors explicitly.")
  }
  fib <- log(fibril_reach * s / r)
  shape <- info$shape_priors(r)
  mean <- c(ncm_modulus = fib - log(fibril_to_matrix_ratio), fib_modulus = fib,
            lower_excess = log(r * lower_excess_fraction), shape$mean)
  sd <- c(ncm_modulus = 2, fib_modulus = 1, lower_excess = 1, shape$sd)
  list(mean = mean[info$params], sd = sd[info$params])
}

# Merges user priors (a list with `mean` and/or `sd`, possibly naming only
# some parameters) into the defaults. A complete set needs no defaults, but
# they are still used, when the data give them, to refuse implausible means.
resolve_priors <- function(priors, data, model) {
  info <- model_info(model)
  if (is.null(priors)) return(prior_defaults(data, model))
  if (!is.list(priors) || is.null(names(priors)) ||
      length(setdiff(names(priors), c("mean", "sd", "offset")))) {
    input_error("priors must be a list with elements mean and/or sd (named vectors of the ",
                "prior means and standard deviations of the log parameters), and offset ",
                "when the offset is estimated, as default_priors() returns.")
  }
  priors$offset <- NULL
  if (!length(priors)) return(prior_defaults(data, model))
  full <- all(info$params %in% names(priors$mean)) && all(info$params %in% names(priors$sd))
  defaults <- if (full) {
    tryCatch(prior_defaults(data, model), quillmere_input_error = function(e) NULL)
  } else {
    prior_defaults(data, model)
  }
  out <- if (full) list(mean = NULL, sd = NULL) else defaults
  if (!is.null(priors$mean)) {
    m <- check_params(priors$mean, model, "priors$mean", positive = FALSE, partial = TRUE)
    if (!is.null(defaults)) check_prior_means(m$values, defaults$mean)
    out$mean[names(m$values)] <- m$values
  }
  if (!is.null(priors$sd)) {
    s <- check_params(priors$sd, model, "priors$sd", positive = TRUE, partial = TRUE)
    check_prior_sds(s$values)
    out$sd[names(s$values)] <- s$values
  }
  list(mean = out$mean[info$params], sd = out$sd[info$params])
}

# The prior variances set the sampler's first proposal covariance (and the
# spread of the starting points): sds whose squares underflow, or are so far
# below the others that no covariance with them can be factored, are refused,
# as are sds whose squares overflow.
prior_sd_range <- c(1e-6, 1e100)

check_prior_sds <- function(sds) {
  bad <- names(sds)[sds < prior_sd_range[1] | sds > prior_sd_range[2]]
  if (!length(bad)) return(invisible())
  p <- bad[1]
  v <- sds[[p]]
  input_error("priors$sd: ", p, " = ", format(v, digits = 4), " is too ",
              if (v < prior_sd_range[1]) "small" else "large", " to form the prior ",
              "covariance that the sampler's proposals and starting points are built from ",
              "(its square ", if (v < prior_sd_range[1]) "vanishes next to" else
                "swamps", " the other variances). Give a sd from ",
              format(prior_sd_range[1]), " to ", format(prior_sd_range[2]), " (log scale)",
              if (v < prior_sd_range[1]) paste0("; to hold ", p, " practically fixed, a sd ",
                                                "of 1e-4 keeps it within 0.01%"), ".")
}

# Prior means are logarithms. One that lies more than `prior_mean_reach`
# (a factor of about 150) from the data-derived default is taken for a value
# given on the natural scale by mistake; data in other units (Pa instead of
# MPa) move the defaults with them, so they are not refused.
prior_mean_reach <- 5

check_prior_means <- function(means, defaults) {
  far <- names(means)[abs(means - defaults[names(means)]) > prior_mean_reach]
  if (!length(far)) return(invisible())
  p <- far[1]
  v <- means[[p]]
  d <- defaults[[p]]
  hint <- if (v > 0) paste0("; for a prior median of ", signif(v, 4), " give log(", signif(v, 4),
                            ") = ", signif(log(v), 4)) else ""
  input_error("priors$mean: ", p, " = ", signif(v, 4), " is implausible for these data. Prior ",
              "means are logarithms (of the prior median): ", signif(v, 4), " stands for ",
              "exp(", signif(v, 4), ") = ", format(exp(v), digits = 4), ", while the data ",
              "suggest about exp(", signif(d, 4), ") = ", format(exp(d), digits = 4),
              " (the default mean, ", signif(d, 4), "; means more than ", prior_mean_reach,
              " away from it are refused)", hint, ".")
}

# Default inverse-gamma scale: ig_shape times the square of 0.5% of the
# stress range (see calibrate's documentation).
default_noise_fraction <- 0.005

default_ig_scale <- function(data, ig_shape) {
  spread <- diff(range(data$stress))
  if (!(spread > 0)) {
    input_error("all stresses in the data are equal, so no default ig_scale can be ",
                "derived; give ig_scale explicitly.")
  }
  ig_shape * (default_noise_fraction * spread)^2
}

