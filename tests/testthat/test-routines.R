# The .Call boundary: registration, argument and result conversion, and the
# translation of C++ exceptions into R conditions.

routine_table <- c(
  rcpp_alter_closest_fits_mat = 5L, rcpp_calc_ave_rel_err = 2L,
  rcpp_transf_true_params_gt = 1L, rcpp_transf_log_params_gt = 1L,
  rcpp_gt_run_mcmc = 18L, rcpp_calc_gt_fib_cstress1 = 5L,
  rcpp_calc_gt_fib_cstress2 = 5L, rcpp_calc_gt_fib_cstress3 = 5L,
  rcpp_calc_gt_fib_cstress = 5L, rcpp_calc_gt_tot_cstress = 6L,
  rcpp_calc_gt_tot_1pkstress = 6L, rcpp_transf_true_params = 1L,
  rcpp_transf_log_params = 1L, rcpp_compute_prior_ratio = 4L,
  rcpp_compute_dmvt = 4L, rcpp_calc_post_pred_rat = 7L,
  rcpp_compute_trans_prob = 11L, rcpp_st_run_mcmc = 18L,
  rcpp_calc_ncm_cstress = 2L, rcpp_calc_st_fib_cstress1 = 3L,
  rcpp_calc_st_fib_cstress2 = 4L, rcpp_calc_st_fib_cstress3 = 4L,
  rcpp_calc_st_fib_cstress = 4L, rcpp_calc_st_tot_cstress = 5L,
  rcpp_calc_st_tot_1pkstress = 5L
)

# Routines added after the 25, in registration order: each model's adaptive
# sampler and per-iteration floor, the convergence diagnostics, each model's
# adaptive sampler for all chains on threads, the start search's stretch
# terms, the posterior predictive check's fitted curves and serial
# correlations, and each model's log posterior and Nelder-Mead for the start
# search.
added_routines <- c(rcpp_gt_run_adaptive = 14L, rcpp_st_run_adaptive = 14L,
                    rcpp_gt_kernel_floor = 6L, rcpp_st_kernel_floor = 6L,
                    rcpp_draw_diagnostics = 3L, rcpp_gt_run_adaptive_chains = 15L,
                    rcpp_st_run_adaptive_chains = 15L, rcpp_search_terms = 1L,
                    rcpp_gt_fitted_curves = 3L, rcpp_st_fitted_curves = 3L,
                    rcpp_serial_residuals = 2L, rcpp_gt_log_posterior = 2L,
                    rcpp_st_log_posterior = 2L, rcpp_gt_nelder_mead = 4L,
                    rcpp_st_nelder_mead = 4L)

test_that("the 25 .Call routines are registered in table order with their argument counts", {
  calls <- getDLLRegisteredRoutines("Quillmere")$.Call
  all_routines <- c(routine_table, added_routines)
  expect_identical(names(calls)[seq_along(routine_table)],
                   paste0("_Quillmere_", names(routine_table)))
  expect_identical(names(calls), paste0("_Quillmere_", names(all_routines)))
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  expect_identical(unname(counts), unname(all_routines))
  # Every model's registry entry names routines that are registered.
  for (m in Quillmere:::known_models()) {
    r <- unlist(Quillmere:::model_info(m)$routines)
    expect_true(all(paste0("_Quillmere_", r) %in% names(calls)), info = m)
  }
  other <- getDLLRegisteredRoutines("Quillmere")[c(".C", ".Fortran", ".External")]
  expect_true(all(lengths(other) == 0))
  # The namespace symbols are the registered routines themselves.
  for (name in names(routine_table)) {
    sym <- get(paste0("_Quillmere_", name), envir = asNamespace("Quillmere"))
    expect_identical(sym$numParameters, routine_table[[name]], info = name)
  }
})

test_that("R resolves only registered names in the library", {
  dll <- getLoadedDLLs()[["Quillmere"]]
  expect_false(dll[["dynamicLookup"]])
  expect_true(is.loaded("_Quillmere_rcpp_calc_ave_rel_err", PACKAGE = "Quillmere"))
  # R_init_Quillmere and Faddeeva::erf(double) are exported by the shared
  # library but not registered, so R must not find them.
  for (exported in c("R_init_Quillmere", "_ZN8Faddeeva3erfEd")) {
    expect_false(is.loaded(exported, PACKAGE = "Quillmere"), info = exported)
    expect_error(getNativeSymbolInfo(exported, "Quillmere"), "no such symbol", info = exported)
  }
  # A call with the wrong number of arguments is refused by R itself.
  expect_error(native("rcpp_calc_ave_rel_err", c(1, 2)), "expecting 2")
})

# Arguments of a one-row GT run (no iterations), with some replaced.
gt_run_args <- function(...) {
  args <- list(stretch = seq(1, 1.1, length.out = 5), data_stress = 1:5,
               init_params = c(2, 400, 0.02, 0.03, 0.04), prior_means = rep(0, 5),
               prior_sds = rep(0.5, 5), n_params = 5, batch_len = 10, adapt_end = 1000,
               chain_len = 1, scale_step = 0.9, target_rates = c(0.2, 0.4), ig_shape = 2,
               ig_scale = 0.01, window_len = 5, use_window = TRUE, adapt = TRUE,
               print_every = 1e6, n_fits = 3)
  changes <- list(...)
  args[names(changes)] <- changes
  unname(args)
}

test_that("arguments that cannot be converted fail with Rcpp's conversion errors", {
  not_compatible <- "Rcpp::not_compatible"
  cases <- list(
    list("rcpp_calc_gt_fib_cstress1", list(c(1, 2), 0, 0, 0, 1.1),
         not_compatible, "Expecting a single value: [extent=2]."),
    list("rcpp_calc_gt_fib_cstress1", list(NULL, 0, 0, 0, 1.1),
         not_compatible, "Expecting a single value: [extent=0]."),
    list("rcpp_calc_gt_fib_cstress1", list("1", 0, 0, 0, 1.1),
         not_compatible, "Not compatible with requested type: [type=character; target=double]."),
    list("rcpp_calc_ncm_cstress", list(0, "1"),
         not_compatible, "Not compatible with requested type: [type=character; target=double]."),
    list("rcpp_calc_ncm_cstress", list(0, NULL),
         not_compatible, "Not compatible with requested type: [type=NULL; target=double]."),
    list("rcpp_calc_ncm_cstress", list(0, list(1, 2)),
         not_compatible, "Not compatible with requested type: [type=list; target=double]."),
    list("rcpp_compute_dmvt", list(1, 1, 1, 1), "Rcpp::not_a_matrix", "Not a matrix."),
    list("rcpp_alter_closest_fits_mat", list(c(1, 0.5, 3), 1, 0.1, 2, 4),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list("rcpp_gt_run_mcmc", gt_run_args(use_window = "yes"),
         not_compatible, "Not compatible with requested type: [type=character; target=logical]."),
    list("rcpp_gt_run_mcmc", gt_run_args(adapt = c(TRUE, FALSE)),
         not_compatible, "Expecting a single value: [extent=2]."),
    list("rcpp_alter_closest_fits_mat", list(diag(3), "3", 0.1, 2, 4),
         not_compatible, "Not compatible with requested type: [type=character; target=double]."),
    # First and last argument both wrong: the last one is reported.
    list("rcpp_calc_ave_rel_err", list("a", NULL),
         not_compatible, "Not compatible with requested type: [type=NULL; target=double]."),
    list("rcpp_compute_dmvt", list("a", 0, diag(1), c(1, 2)),
         not_compatible, "Expecting a single value: [extent=2]."),
    list("rcpp_alter_closest_fits_mat", list(1:3, 1, 0.1, 2, "p"),
         not_compatible, "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    e <- caught(do.call(native, c(case[[1]], case[[2]])))
    label <- paste(case[[1]], case[[4]])
    expect_identical(class(e), c(case[[3]], "C++Error", "error", "condition"), info = label)
    expect_identical(conditionMessage(e), case[[4]], info = label)
  }
})

test_that("integers, logicals, NA and 1 x k matrices are accepted as numbers", {
  expected <- native("rcpp_calc_ncm_cstress", 1, c(1, 2, 3))
  expect_identical(native("rcpp_calc_ncm_cstress", 1L, 1:3), expected)
  expect_identical(native("rcpp_calc_ncm_cstress", TRUE, as.raw(1:3)), expected)
  expect_identical(native("rcpp_calc_ncm_cstress", 1 + 0i, c(1, 2, 3) + 0i), expected)
  expect_identical(native("rcpp_calc_ncm_cstress", 0, c(TRUE, FALSE)),
                   native("rcpp_calc_ncm_cstress", 0, c(1, 0)))
  expect_identical(native("rcpp_calc_ncm_cstress", NA, 2), matrix(NA_real_))
  # A matrix passed as a vector gives its elements in column-major order.
  expect_identical(native("rcpp_calc_ncm_cstress", 0, matrix(c(1, 2, 3, 4), 2)),
                   native("rcpp_calc_ncm_cstress", 0, c(1, 2, 3, 4)))
  # A 1 x k matrix is a matrix; an integer matrix is converted.
  table <- matrix(c(1, 0.5, 3), 1, 3)
  expect_identical(native("rcpp_alter_closest_fits_mat", table, 1, 0.25, 7L, 9L),
                   matrix(c(7, 0.25, 9), 1, 3))
  expect_identical(native("rcpp_compute_dmvt", 0L, 0, matrix(1L), 1L),
                   native("rcpp_compute_dmvt", 0, 0, matrix(1), 1))
})

test_that("results arrive as length-1 vectors, n x 1 matrices and matrices", {
  err <- native("rcpp_calc_ave_rel_err", c(1, 2, 4), c(100, 1, 5))
  expect_identical(err, 0.375)
  expect_null(attributes(err))
  one <- native("rcpp_calc_gt_fib_cstress1", 0, 0, 0, 0, 2)
  expect_true(is.double(one) && length(one) == 1 && is.null(attributes(one)))
  col <- native("rcpp_transf_log_params", c(0, 0, 0, 0))
  expect_identical(dim(col), c(6L, 1L))
  expect_identical(dim(native("rcpp_calc_post_pred_rat", 1:3, 1:3, 1:3, 2, 1, 0, 0)), c(3L, 1L))
  expect_identical(dim(native("rcpp_calc_gt_tot_cstress", 0, 0, 0, 0, 0, numeric(0))), c(0L, 1L))
  table <- matrix(c(1, 7, 0.2, 0.5, 5, 6), 2, 3)
  expect_identical(dim(native("rcpp_alter_closest_fits_mat", table, 2, 0.3, 3, 8)), c(2L, 3L))
})

test_that("a C++ exception keeps its type name in the condition class", {
  e <- caught(native("rcpp_transf_log_params_gt", c(1, 2)))
  expect_identical(class(e), c("std::out_of_range", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(e), "Mat::operator(): index out of bounds")
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_null(e$cppstack)
  # A user-defined stop() in the global environment does not intercept it.
  assign("stop", function(...) "intercepted", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_error(native("rcpp_transf_log_params", 1), "index out of bounds")
})

test_that("routines leave their R arguments unchanged", {
  stretch <- c(1.01, 1.05, 1.2)
  kept <- stretch + 0
  native("rcpp_calc_gt_tot_1pkstress", 0, 0, log(0.02), log(0.03), log(0.05), stretch)
  expect_identical(stretch, kept)
  table <- matrix(c(1, 7, 0.5, 0.2, 5, 6), 2, 3)
  table_kept <- table + 0
  native("rcpp_alter_closest_fits_mat", table, 2, 0.1, 3, 8)
  expect_identical(table, table_kept)
})

test_that("unsigned counts must be finite, non-negative and below 2^32", {
  table <- matrix(c(1, 7, 0.2, 0.5, 5, 6), 2, 3)
  for (bad in list(-1, -0.5, NA, NA_integer_, NaN, Inf, -Inf, 2^32, 1e300)) {
    e <- caught(native("rcpp_alter_closest_fits_mat", table, bad, 0.3, 3, 8))
    label <- format(bad)
    expect_identical(class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition"),
                     info = label)
    expect_true(startsWith(conditionMessage(e), "Not a valid count"), info = label)
  }
  expected <- native("rcpp_alter_closest_fits_mat", table, 2, 0.3, 3, 8)
  # Truncation toward zero: 2.7 is 2, 1.9 is 1 (one row short of the table).
  expect_identical(native("rcpp_alter_closest_fits_mat", table, 2.7, 0.3, 3, 8), expected)
  expect_identical(native("rcpp_alter_closest_fits_mat", table, 2L, 0.3, 3, 8), expected)
  expect_identical(conditionMessage(caught(native("rcpp_alter_closest_fits_mat", table, 1.9,
                                                  0.3, 3, 8))),
                   "Mat::row(): index out of bounds")
  # 2^32 - 1 is a valid count; the table it asks for is too large.
  expect_identical(conditionMessage(caught(native("rcpp_alter_closest_fits_mat", table,
                                                  2^32 - 1, 0.3, 3, 8))),
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  # 0 is a valid count (and the wrong one for this table).
  expect_identical(conditionMessage(caught(native("rcpp_alter_closest_fits_mat", table, 0,
                                                  0.3, 3, 8))),
                   "Mat::row(): index out of bounds")
})

test_that("a routine that draws nothing leaves R's random-number state alone", {
  set.seed(20240611)
  seed <- get(".Random.seed", envir = globalenv())
  native("rcpp_calc_gt_tot_1pkstress", 0, 0, log(0.02), log(0.03), log(0.05), c(1, 1.1))
  native("rcpp_calc_post_pred_rat", c(1, 2, 3, 4, 5), c(1, 2, 3, 4, 4), c(1, 2, 3, 3, 5),
         2, 1, 0, 0)
  caught(native("rcpp_transf_log_params", 1))
  expect_identical(get(".Random.seed", envir = globalenv()), seed)
})

test_that("NA passed for a bool acts as true", {
  stretch <- seq(1, 1.12, length.out = 15)
  truth <- c(2, 400, 0.02, 0.03, 0.04)
  data <- drop(native("rcpp_calc_gt_tot_1pkstress", log(truth[1]), log(truth[2]),
                      log(truth[3]), log(truth[4]), log(truth[5]), stretch))
  data <- data * (1 + 0.01 * sin(seq_along(data)))
  run <- function(use_window, adapt) {
    set.seed(7)
    native("rcpp_gt_run_mcmc", stretch, data, truth, log(truth), rep(0.5, 5), 5, 10, 1000,
           31, 0.9, c(0.2, 0.4), 2, 0.01, 5, use_window, adapt, 1e6, 3)
  }
  on <- run(TRUE, TRUE)
  expect_identical(run(TRUE, NA), on)
  expect_identical(run(NA, TRUE), on)
  expect_identical(run(TRUE, 2.5), on)
  # The flags do matter for this run, so the comparisons above mean something.
  expect_false(identical(on[[4]], diag(initial_proposal_scale * rep(0.5, 5))))
  expect_identical(run(TRUE, FALSE)[[4]], diag(initial_proposal_scale * rep(0.5, 5)))
  expect_false(identical(run(FALSE, TRUE)[[4]], on[[4]]))
  expect_identical(run(TRUE, 0)[[4]], diag(initial_proposal_scale * rep(0.5, 5)))
})

test_that("the tests' own model table agrees with the package's model registry", {
  # The sampler tests describe each model independently of the code (they
  # are its oracle); a model added to one and not the other fails here.
  expect_setequal(names(sampler_models), Quillmere:::known_models())
  for (m in names(sampler_models)) {
    info <- Quillmere:::model_info(m)
    oracle <- sampler_models[[m]]
    expect_identical(length(info$params), oracle$a, info = m)
    expect_identical(length(info$crit), oracle$n_derived, info = m)
    expect_identical(info$routines$sampler, oracle$run, info = m)
    expect_identical(info$routines$pk1, oracle$stress, info = m)
    expect_identical(toupper(info$label), oracle$name, info = m)
  }
})
