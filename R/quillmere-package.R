#' Quillmere: Bayesian calibration of triangular-distribution tendon models
#'
#' Quillmere calibrates two constitutive models of tendon against uniaxial
#' stress-stretch data. In both, collagen fibrils become taut at critical
#' stretches that follow a triangular distribution -- a general triangle
#' (GT model: lower limit, mode and upper limit) or a symmetric one (ST
#' model: lower limit and width) -- and a neo-Hookean non-collagenous matrix
#' adds its own stress. Calibration is Bayesian: an adaptive random-walk
#' Metropolis sampler on the log scale of the parameters, with normal priors
#' and a Student t likelihood in which the noise variance is integrated out.
#'
#' The main functions:
#' \describe{
#'   \item{[calibrate()]}{run the sampler (one or several chains, optionally
#'     on several cores) and get a `quillmere_fit`;}
#'   \item{[summary()][summary.quillmere_fit], [coef()][coef.quillmere_fit],
#'     [predict()][predict.quillmere_fit], [plot()][plot.quillmere_fit],
#'     [as.mcmc()][as.mcmc.quillmere_fit]}{inspect a fit;}
#'   \item{[compare_fits()]}{compare GT and ST fits by DIC and fit error;}
#'   \item{[calibrate_study()], [read_study()]}{calibrate many specimens,
#'     under any plan of the future framework, resumably, and look at them
#'     together;}
#'   \item{[fit_population()], [population_prior()]}{the population of a
#'     study: typical parameters, spread between specimens and group
#'     ratios, from the specimens' posteriors;}
#'   \item{[tendon_stress()], [critical_stretches()]}{evaluate the models;}
#'   \item{[default_priors()], [find_start()]}{the defaults `calibrate()`
#'     uses;}
#'   \item{[tendon_example]}{synthetic example data.}
#' }
#'
#' @keywords internal
#' @useDynLib Quillmere, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
