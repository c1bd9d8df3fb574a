# Model adequacy: the null distribution of the residuals' serial
# correlation, the posterior predictive check on curves the model does and
# does not describe, and the parameters the data do not inform.

# Pure R code (the stage-two sampler, file parsing, the adequacy statistics):
# valgrind watches compiled code, which the other files exercise, and would
# run this fifty times slower. ASan and the plain run still run it.
if (under_valgrind()) skip("R-level code: not run under valgrind")

test_that("the serial correlation of independent noise has the exact null moments and tails", {
  for (n in c(12, 50)) {
    set.seed(n)
    t <- serial_correlation(matrix(rnorm(n * 4000), n))
    # Mean 0 by symmetry; variance (n - 1) / (n (n + 2)) exactly.
    v <- (n - 1) / (n * (n + 2))
    expect_lt(abs(mean(t)) / sqrt(v / 4000), 4)
    expect_lt(abs(var(t) / v - 1), 0.07)
  }
  # The upper tail probabilities of fresh noise are uniform, for the
  # simulated null (up to 100 points) and the normal one beyond.
  for (n in c(40, 3000)) {
    set.seed(100 + n)
    p <- serial_null_upper(serial_correlation(matrix(rnorm(n * 600), n)), n)
    expect_gt(suppressWarnings(stats::ks.test(p, "punif")$p.value), 0.001)
    expect_lt(abs(mean(p < 0.05) - 0.05), 0.03)
  }
  expect_equal(serial_null_upper(0, 3000), 0.5)
  # Leaves the caller's generator alone.
  set.seed(1)
  before <- .Random.seed
  serial_null_upper(0.1, 37)
  expect_identical(.Random.seed, before)
})

test_that("the check passes a curve of the model and flags one without a toe, naming where", {
  # The shared short fit is made (when this file runs first) with the
  # warnings off; its check is computed all the same.
  fit <- quick_fit("gt")
  withr::local_options(quillmere.adequacy_warnings = TRUE)
  chk <- fit$adequacy$check
  expect_false(chk$misfit)
  expect_gt(chk$p_value, 0.05)
  expect_identical(chk$n_points, nrow(fit$data) - 1L)  # the exact point at stretch 1 is left out
  expect_output(print(fit), "Model adequacy: .* no systematic misfit")
  # No misfit warning (the matrix modulus of this short fit may be reported
  # as set by its prior, which is the other warning's business).
  classes <- character(0)
  withCallingHandlers(warn_adequacy(fit), warning = function(w) {
    classes <<- c(classes, class(w))
    invokeRestart("muffleWarning")
  })
  expect_false("quillmere_misfit_warning" %in% classes)
  # A fascicle pulled to failure: concave from the start.
  set.seed(3)
  lam <- seq(1, 1.17, length.out = 60)
  d <- data.frame(stretch = lam, stress = 200 * (1 - exp(-12 * (lam - 1))) + rnorm(60, sd = 2))
  w <- list()
  bad <- withCallingHandlers(calibrate(d, model = "st", chain_len = 6000, n_chains = 2),
                             warning = function(w_) {
                               w[[length(w) + 1]] <<- w_
                               invokeRestart("muffleWarning")
                             })
  cls <- vapply(w, function(x) class(x)[1], "")
  expect_setequal(cls, c("quillmere_misfit_warning", "quillmere_uninformed_warning"))
  misfit <- conditionMessage(w[[which(cls == "quillmere_misfit_warning")]])
  expect_match(misfit, "the ST model does not describe this curve", fixed = TRUE)
  expect_match(misfit, "the data run above the curve from stretch 1 to 1[.][0-9]+, below the curve from stretch 1[.][0-9]+ to 1.17[.]")
  expect_match(misfit, "its parameters are not the tissue's", fixed = TRUE)
  runs <- bad$adequacy$check$runs
  expect_identical(runs$side, c("above", "below", "above")[seq_len(nrow(runs))])
  expect_true(all(runs$side[runs$mean > 0] == "above"))
  expect_lt(bad$adequacy$check$p_value, 0.001)
  # The fibrils' recruitment beyond the data: their parameters are the prior's.
  uninf <- conditionMessage(w[[which(cls == "quillmere_uninformed_warning")]])
  expect_match(uninf, "beyond the largest stretch of the data (1.17)", fixed = TRUE)
  high <- names(which(bad$adequacy$contraction > 0.9))
  expect_true("width" %in% high)
  for (p in high) expect_match(uninf, p, fixed = TRUE)
  out <- capture.output(print(bad))
  expect_true(any(grepl("MISFIT", out)))
  expect_true(any(grepl("width [0-9.]+ \\(prior\\)", out)))
  expect_false(any(grepl("Closest fit", out)))
  expect_output(print(summary(bad)), "MISFIT")
  # The comparison says the models miss the curve.
  expect_match(attr(compare_fits(bad, loo = FALSE), "verdict"), "misses the curve")
})

test_that("fewer points than parameters are warned about before sampling", {
  withr::local_options(quillmere.adequacy_warnings = TRUE)
  d <- synthetic_data()[c(1, 15, 25, 40), ]
  # Raised before the sampler starts: even when the starting values given
  # are then refused.
  w <- NULL
  expect_error(withCallingHandlers(calibrate(d, chain_len = 500, n_chains = 1, init = list("x")),
                                   warning = function(x) {
                                     w <<- x
                                     invokeRestart("muffleWarning")
                                   }), class = "quillmere_input_error")
  expect_s3_class(w, "quillmere_uninformed_warning")
  expect_match(conditionMessage(w), "4 points, fewer than the 5 parameters of the GT model",
               fixed = TRUE)
  expect_warning(calibrate(d[1:3, ], model = "st", chain_len = 500, n_chains = 1),
                 "fewer than the 4 parameters", class = "quillmere_uninformed_warning") |>
    suppressWarnings()
  withr::local_options(quillmere.adequacy_warnings = FALSE)
  expect_no_warning(warn_few_points(d, model_info("gt")))
})
