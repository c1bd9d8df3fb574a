#' Synthetic stress-stretch data of a tendon
#'
#' A uniaxial tensile test of a tendon fascicle, simulated from the GT model:
#' 51 stretches from 1 to 1.1 in steps of 0.002, with first Piola-Kirchhoff
#' (nominal) stresses in MPa. The stresses are those of [tendon_stress()]
#' for the parameters below, plus independent normal noise with a standard
#' deviation of 0.05 MPa; the first point is the unloaded reference state
#' (stretch 1, stress 0, no noise). The script `data-raw/make-tendon-example.R`
#' in the package sources makes the data with a fixed seed.
#'
#' True parameters (GT model):
#' \tabular{lll}{
#'   `ncm_modulus` \tab 2 \tab MPa \cr
#'   `fib_modulus` \tab 800 \tab MPa \cr
#'   `lower_excess` \tab 0.02 \tab (`crit_lower` = 1.02) \cr
#'   `mode_gap` \tab 0.015 \tab (`crit_mode` = 1.035) \cr
#'   `upper_gap` \tab 0.04 \tab (`crit_upper` = 1.075) \cr
#' }
#' The fibrils thus start to become taut at 2% strain, most of them around
#' 3.5%, and all are taut beyond 7.5%: a toe region followed by a linear
#' region, with a skewed (not symmetric) distribution, so the GT model should
#' be preferred over the ST model.
#'
#' @format A data frame with 51 rows and 2 columns:
#' \describe{
#'   \item{stretch}{stretch (dimensionless, 1 = unloaded).}
#'   \item{stress}{first Piola-Kirchhoff stress, MPa.}
#' }
#' The attribute `"true_params"` holds the parameters above as a named
#' vector.
#' @source Simulated; see `data-raw/make-tendon-example.R`.
#' @examples
#' head(tendon_example)
#' attr(tendon_example, "true_params")
#' plot(tendon_example, xlab = "Stretch", ylab = "Stress (MPa)")
#' lines(tendon_example$stretch,
#'       tendon_stress(tendon_example$stretch, attr(tendon_example, "true_params")))
"tendon_example"
