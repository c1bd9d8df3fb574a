# The one place where R calls the model routines of the native library. Each
# routine's name stays literal at its .Call, with its full argument list, so
# that R CMD check can match every call with the registered routine and its
# argument count. A new model adds its lines to both tables.

# Stress routine `routine` at `stretch` for the log-scale parameters `lp`
# (in the model's order). Total stresses take every parameter, fibril
# stresses all but the matrix modulus, the matrix stress only that one.
native_stress <- function(routine, lp, stretch) {
  switch(routine,
    rcpp_calc_gt_tot_1pkstress =
      .Call(`_Quillmere_rcpp_calc_gt_tot_1pkstress`, lp[1], lp[2], lp[3], lp[4], lp[5], stretch),
    rcpp_calc_gt_tot_cstress =
      .Call(`_Quillmere_rcpp_calc_gt_tot_cstress`, lp[1], lp[2], lp[3], lp[4], lp[5], stretch),
    rcpp_calc_gt_fib_cstress =
      .Call(`_Quillmere_rcpp_calc_gt_fib_cstress`, lp[2], lp[3], lp[4], lp[5], stretch),
    rcpp_calc_st_tot_1pkstress =
      .Call(`_Quillmere_rcpp_calc_st_tot_1pkstress`, lp[1], lp[2], lp[3], lp[4], stretch),
    rcpp_calc_st_tot_cstress =
      .Call(`_Quillmere_rcpp_calc_st_tot_cstress`, lp[1], lp[2], lp[3], lp[4], stretch),
    rcpp_calc_st_fib_cstress =
      .Call(`_Quillmere_rcpp_calc_st_fib_cstress`, lp[2], lp[3], lp[4], stretch),
    rcpp_calc_ncm_cstress = .Call(`_Quillmere_rcpp_calc_ncm_cstress`, lp[1], stretch),
    stop("no native stress routine named ", routine, call. = FALSE))
}

# Sampler routine `routine` with the run's arguments `a`, a list named as
# the routine's parameters.
native_sampler <- function(routine, a) {
  switch(routine,
    rcpp_gt_run_mcmc = .Call(`_Quillmere_rcpp_gt_run_mcmc`, a$stretch, a$data_stress,
      a$init_params, a$prior_means, a$prior_sds, a$n_params, a$batch_len, a$adapt_end,
      a$chain_len, a$scale_step, a$target_rates, a$ig_shape, a$ig_scale, a$window_len,
      a$use_window, a$adapt, a$print_every, a$n_fits),
    rcpp_st_run_mcmc = .Call(`_Quillmere_rcpp_st_run_mcmc`, a$stretch, a$data_stress,
      a$init_params, a$prior_means, a$prior_sds, a$n_params, a$batch_len, a$adapt_end,
      a$chain_len, a$scale_step, a$target_rates, a$ig_shape, a$ig_scale, a$window_len,
      a$use_window, a$adapt, a$print_every, a$n_fits),
    stop("no native sampler routine named ", routine, call. = FALSE))
}

# Adaptive sampler routine `routine` for one segment, with the arguments
# `a` named as the routine's parameters.
native_adaptive <- function(routine, a) {
  switch(routine,
    rcpp_gt_run_adaptive = .Call(`_Quillmere_rcpp_gt_run_adaptive`, a$stretch, a$data_stress,
      a$prior_means, a$prior_sds, a$ig_shape, a$ig_scale, a$state, a$warmup, a$n_rows, a$thin,
      a$batch_len, a$target_rate, a$n_fits, a$print_every),
    rcpp_st_run_adaptive = .Call(`_Quillmere_rcpp_st_run_adaptive`, a$stretch, a$data_stress,
      a$prior_means, a$prior_sds, a$ig_shape, a$ig_scale, a$state, a$warmup, a$n_rows, a$thin,
      a$batch_len, a$target_rate, a$n_fits, a$print_every),
    stop("no native adaptive sampler routine named ", routine, call. = FALSE))
}

# One segment of every chain on up to `threads` threads (`a` as for
# native_adaptive(), with `states` and `seeds`, the chains' .Random.seed
# streams, for `state`; no progress lines).
native_adaptive_chains <- function(routine, a, states, seeds, threads) {
  switch(routine,
    rcpp_gt_run_adaptive_chains = .Call(`_Quillmere_rcpp_gt_run_adaptive_chains`, a$stretch,
      a$data_stress, a$prior_means, a$prior_sds, a$ig_shape, a$ig_scale, states, seeds,
      a$warmup, a$n_rows, a$thin, a$batch_len, a$target_rate, a$n_fits, threads),
    rcpp_st_run_adaptive_chains = .Call(`_Quillmere_rcpp_st_run_adaptive_chains`, a$stretch,
      a$data_stress, a$prior_means, a$prior_sds, a$ig_shape, a$ig_scale, states, seeds,
      a$warmup, a$n_rows, a$thin, a$batch_len, a$target_rate, a$n_fits, threads),
    stop("no native adaptive chains routine named ", routine, call. = FALSE))
}

# The stretches with the stretch terms the samplers form of them, for
# native_log_posterior().
native_search_terms <- function(stretch) .Call(`_Quillmere_rcpp_search_terms`, stretch)

# The log posterior of log-scale parameters `lp` (then the offset, when the
# objective has its prior) as posterior_objective() builds the objective.
native_log_posterior <- function(routine, objective, lp) {
  switch(routine,
    rcpp_gt_log_posterior = .Call(`_Quillmere_rcpp_gt_log_posterior`, objective, lp),
    rcpp_st_log_posterior = .Call(`_Quillmere_rcpp_st_log_posterior`, objective, lp),
    stop("no native log posterior routine named ", routine, call. = FALSE))
}

# Nelder-Mead on minus that log posterior from `start`, as stats::optim()
# runs it with control = list(maxit = maxit, reltol = reltol): list(par,
# value, counts, convergence).
native_nelder_mead <- function(routine, objective, start, maxit, reltol) {
  switch(routine,
    rcpp_gt_nelder_mead = .Call(`_Quillmere_rcpp_gt_nelder_mead`, objective, start, maxit, reltol),
    rcpp_st_nelder_mead = .Call(`_Quillmere_rcpp_st_nelder_mead`, objective, start, maxit, reltol),
    stop("no native Nelder-Mead routine named ", routine, call. = FALSE))
}

# The model's stresses at `stretch` of each row of `log_draws` plus its
# offset: a points x draws matrix (as model_stress() per draw gives them).
native_fitted_curves <- function(routine, stretch, log_draws, offsets) {
  switch(routine,
    rcpp_gt_fitted_curves = .Call(`_Quillmere_rcpp_gt_fitted_curves`, stretch, log_draws, offsets),
    rcpp_st_fitted_curves = .Call(`_Quillmere_rcpp_st_fitted_curves`, stretch, log_draws, offsets),
    stop("no native fitted-curves routine named ", routine, call. = FALSE))
}

# Of the residuals stress - curves: the points with noise, whether they are
# finite there, and each draw's lag-1 serial correlation over those points
# (see residual_check()).
native_serial_residuals <- function(stress, curves) {
  .Call(`_Quillmere_rcpp_serial_residuals`, stress, curves)
}

# The compiled per-iteration floor of a model (benchmarks only).
native_kernel_floor <- function(routine, stretch, stress, lp, ig_shape, ig_scale, n_iter) {
  switch(routine,
    rcpp_gt_kernel_floor = .Call(`_Quillmere_rcpp_gt_kernel_floor`, stretch, stress, lp,
      ig_shape, ig_scale, n_iter),
    rcpp_st_kernel_floor = .Call(`_Quillmere_rcpp_st_kernel_floor`, stretch, stress, lp,
      ig_shape, ig_scale, n_iter),
    stop("no native floor routine named ", routine, call. = FALSE))
}

# Rank-normalised split R-hat, bulk and tail ESS, MCSE of the mean and of the
# sd of one quantity's draws (an iterations x chains matrix: a vector of 5),
# or of several (an iterations x chains x quantities array: a row each,
# computed on up to `threads` threads); without `mcse`, the MCSEs are NA.
native_draw_diagnostics <- function(draws, threads = 1, mcse = TRUE) {
  one <- length(dim(draws)) == 2
  if (one) dim(draws) <- c(dim(draws), 1L)
  out <- .Call(`_Quillmere_rcpp_draw_diagnostics`, draws, threads, mcse)
  if (one) out[1, ] else out
}
