# Model stresses and critical stretches from natural-scale parameters.

#' Stresses of the GT and ST tendon models
#'
#' Evaluates the stress of a tendon model at given stretches. Both models
#' describe the tissue as collagen fibrils plus a neo-Hookean
#' non-collagenous matrix (NCM) whose Cauchy stress is
#' \eqn{\mu(\lambda^2 - 1/\lambda)}{mu (stretch^2 - 1/stretch)}. Each fibril
#' becomes taut at its own critical stretch; the critical stretches follow a
#' general triangular distribution (GT model: lower limit, mode and upper
#' limit free) or a symmetric one (ST model: lower limit and width). A taut
#' fibril with critical stretch \eqn{x} carries \eqn{E(\lambda/x - 1)}, and
#' the fibril stress is its average over the distribution.
#'
#' Parameters are given on their natural scale, by name:
#' \describe{
#'   \item{`ncm_modulus`}{matrix modulus \eqn{\mu}{mu} (stress units).}
#'   \item{`fib_modulus`}{fibril modulus \eqn{E} (stress units).}
#'   \item{`lower_excess`}{`crit_lower - 1`: how far beyond the unloaded
#'     state the first fibrils become taut.}
#'   \item{`mode_gap`, `upper_gap`}{(GT) `crit_mode - crit_lower` and
#'     `crit_upper - crit_mode`.}
#'   \item{`width`}{(ST) `crit_upper - crit_lower`; the mode lies in the
#'     middle.}
#' }
#' All must be positive. [critical_stretches()] gives the derived limits.
#'
#' @param stretch Numeric vector of stretches (1 = unloaded), all positive.
#' @param params Named numeric vector or named list of the model's
#'   natural-scale parameters (see Details), for example `coef(fit)`.
#' @param model `"gt"` or `"st"`; `NULL` (the default) tells the model from
#'   the names in `params` (`width` means ST, `mode_gap`/`upper_gap` GT).
#' @param type Which stress: `"pk1"` (total first Piola-Kirchhoff, i.e.
#'   nominal stress, the quantity calibrated against), `"cauchy"` (total
#'   Cauchy stress), `"fibril"` (Cauchy stress of the fibrils) or `"matrix"`
#'   (Cauchy stress of the NCM). The first Piola-Kirchhoff stress is the total
#'   Cauchy stress divided by the stretch.
#' @return A numeric vector with one stress per element of `stretch`.
#' @seealso [critical_stretches()], [calibrate()].
#' @examples
#' gt <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02,
#'         mode_gap = 0.015, upper_gap = 0.04)
#' x <- seq(1, 1.1, by = 0.01)
#' tendon_stress(x, gt)
#' tendon_stress(x, gt, type = "fibril")
#'
#' # The ST model with the same lower limit and a width of 0.055
#' st <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02, width = 0.055)
#' plot(x, tendon_stress(x, gt), type = "l", xlab = "stretch", ylab = "stress")
#' lines(x, tendon_stress(x, st), lty = 2)
#' @export
tendon_stress <- function(stretch, params, model = NULL,
                          type = c("pk1", "cauchy", "fibril", "matrix")) {
  type <- check_choice(type, "type", c("pk1", "cauchy", "fibril", "matrix"))
  stretch <- check_numeric_vector(stretch, "stretch", positive = TRUE)
  p <- check_params(params, model)
  model_stress(p$model, log(p$values), stretch, type)
}

# Stress of `model` at `stretch` for log-scale parameters `lp` (in the
# model's order), as a plain vector.
model_stress <- function(model, lp, stretch, type = "pk1") {
  routine <- model_info(model)$routines[[type]]
  if (is.null(routine)) stop("unknown stress type ", type, call. = FALSE)
  as.vector(native_stress(routine, unname(lp), stretch))
}

#' Critical stretches of a tendon model
#'
#' The limits of the triangular distribution of fibril critical stretches
#' that follow from natural-scale parameters: `crit_lower = 1 +
#' lower_excess`, and for the GT model `crit_mode = crit_lower + mode_gap`,
#' `crit_upper = crit_mode + upper_gap`; for the ST model `crit_upper =
#' crit_lower + width` (its mode is the midpoint).
#'
#' @inheritParams tendon_stress
#' @return A named numeric vector: `crit_lower`, `crit_mode`, `crit_upper`
#'   (GT) or `crit_lower`, `crit_upper` (ST).
#' @seealso [tendon_stress()].
#' @examples
#' critical_stretches(c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.02,
#'                      mode_gap = 0.015, upper_gap = 0.04))
#' critical_stretches(list(ncm_modulus = 2, fib_modulus = 800,
#'                         lower_excess = 0.02, width = 0.05))
#' @export
critical_stretches <- function(params, model = NULL) {
  p <- check_params(params, model)
  model_info(p$model)$crit_stretches(p$values)
}
