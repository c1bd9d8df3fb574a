# The model registry: everything the R side knows about a tendon model, in
# one entry per model. Every function that depends on the model reads it
# from here (through model_info()) instead of testing the model's name.
#
# To add a model: write its native kernel (stresses and sampler routine,
# registered in src/routines.cpp), add its routines to the two tables of
# R/native.R, and add one entry below. Nothing else changes.
#
# An entry holds
#   model, label   the name users pass and the name printed;
#   params         natural-scale parameter names, in the native order
#                  (the log-scale state of the sampler has the same order);
#   crit           the derived critical stretches, in the native order of
#                  the parameter chain's extra columns;
#   identifying    parameter names that tell this model from the others
#                  when a parameter vector is given without a model;
#   routines       the native routines: the classic sampler, the adaptive
#                  sampler, the search's log posterior and Nelder-Mead, the
#                  adequacy check's curves, the per-iteration floor
#                  (benchmarks), and the stresses by
#                  type (total stresses take all log parameters, the fibril
#                  stress all but the matrix modulus, the matrix stress only
#                  the matrix modulus);
#   crit_stretches function of the natural-scale values (named vector)
#                  giving the critical stretches, grouped as the native
#                  transform groups them;
#   shape_priors   function of the strain range r giving the prior means
#                  and sds of the parameters after lower_excess;
#   start_grid     function of the grid fractions f and r giving the grid of
#                  shape parameters (lower_excess onwards) of the start
#                  search.
model_registry <- list(
  gt = list(
    model = "gt", label = "GT",
    params = c("ncm_modulus", "fib_modulus", "lower_excess", "mode_gap", "upper_gap"),
    crit = c("crit_lower", "crit_mode", "crit_upper"),
    identifying = c("mode_gap", "upper_gap"),
    routines = list(sampler = "rcpp_gt_run_mcmc", adaptive = "rcpp_gt_run_adaptive",
                    adaptive_chains = "rcpp_gt_run_adaptive_chains",
                    log_posterior = "rcpp_gt_log_posterior",
                    nelder_mead = "rcpp_gt_nelder_mead", curves = "rcpp_gt_fitted_curves",
                    floor = "rcpp_gt_kernel_floor", pk1 = "rcpp_calc_gt_tot_1pkstress",
                    cauchy = "rcpp_calc_gt_tot_cstress", fibril = "rcpp_calc_gt_fib_cstress",
                    matrix = "rcpp_calc_ncm_cstress"),
    crit_stretches = function(v) {
      c(crit_lower = v[["lower_excess"]] + 1,
        crit_mode = (v[["lower_excess"]] + v[["mode_gap"]]) + 1,
        crit_upper = ((v[["lower_excess"]] + v[["mode_gap"]]) + v[["upper_gap"]]) + 1)
    },
    # The mode and the upper limit a quarter and a half of the range beyond
    # the lower limit's prior median.
    shape_priors = function(r) {
      list(mean = c(mode_gap = log(r / 4), upper_gap = log(r / 4)),
           sd = c(mode_gap = 1, upper_gap = 1))
    },
    start_grid = function(f, r) {
      expand.grid(lower_excess = f * r, mode_gap = f * r, upper_gap = f * r)
    }
  ),
  st = list(
    model = "st", label = "ST",
    params = c("ncm_modulus", "fib_modulus", "lower_excess", "width"),
    crit = c("crit_lower", "crit_upper"),
    identifying = "width",
    routines = list(sampler = "rcpp_st_run_mcmc", adaptive = "rcpp_st_run_adaptive",
                    adaptive_chains = "rcpp_st_run_adaptive_chains",
                    log_posterior = "rcpp_st_log_posterior",
                    nelder_mead = "rcpp_st_nelder_mead", curves = "rcpp_st_fitted_curves",
                    floor = "rcpp_st_kernel_floor", pk1 = "rcpp_calc_st_tot_1pkstress",
                    cauchy = "rcpp_calc_st_tot_cstress", fibril = "rcpp_calc_st_fib_cstress",
                    matrix = "rcpp_calc_ncm_cstress"),
    crit_stretches = function(v) {
      lower <- v[["lower_excess"]] + 1
      c(crit_lower = lower, crit_upper = lower + v[["width"]])
    },
    shape_priors = function(r) list(mean = c(width = log(r / 2)), sd = c(width = 1)),
    start_grid = function(f, r) expand.grid(lower_excess = f * r, width = 2 * f * r)
  )
)

known_models <- function() names(model_registry)

# The registry entry of `model`; an unknown name is an error naming the
# known ones, whichever function asks.
model_info <- function(model) {
  model <- check_model(model)
  model_registry[[model]]
}

check_model <- function(model, name = "model") {
  if (is.character(model) && length(model) == 1 && !is.na(model)) model <- tolower(model)
  check_choice(model, name, known_models())
}

# Columns of a parameter chain: the parameters, the critical stretches and
# the average relative error of each row, then the load-cell offset when the
# calibration estimated one.
chain_columns <- function(info, offset = FALSE) {
  c(info$params, info$crit, "fit_error", if (offset) "offset")
}

# Whether a fit estimated an additive stress offset with the parameters.
fit_has_offset <- function(fit) !is.null(fit$priors$offset)

# The reported quantities of a fit: parameters, critical stretches and, when
# estimated, the offset.
fit_quantities <- function(fit) {
  info <- model_info(fit$model)
  c(info$params, info$crit, if (fit_has_offset(fit)) "offset")
}

# The model whose identifying parameter names occur in `nms`, or NULL.
# Entries are tried from the last to the first, so a vector that mixes the
# names of two models is checked against the later one, whose check then
# reports the other model's names as unknown.
model_from_names <- function(nms) {
  for (info in rev(model_registry)) {
    if (any(info$identifying %in% nms)) return(info$model)
  }
  NULL
}
