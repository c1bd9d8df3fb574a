qm <- asNamespace("Quillmere")

# The curve of the reports: 600 points of GT stresses up to about 60 MPa.
report_truth <- c(ncm_modulus = 4, fib_modulus = 1200, lower_excess = 0.02, mode_gap = 0.02,
                  upper_gap = 0.03)
report_curve <- function(offset = 0, noise = 0.1) {
  x <- seq(1, 1.1, length.out = 600)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(5)
  data.frame(stretch = x, stress = tendon_stress(x, report_truth) + offset +
               stats::rnorm(600, sd = noise))
}

test_that("strains passed as stretches are refused with a hint, in every entry point", {
  d <- report_curve()
  pct <- 100 * (d$stretch - 1)
  cases <- list(
    list(function() calibrate(pct, d$stress), "look like strain in percent"),
    list(function() calibrate(d$stretch - 1, d$stress), "look like strain as a fraction"),
    list(function() calibrate(c(0, 0.01, 0.02), c(0, 1, 2)), "look like strain as a fraction"),
    list(function() calibrate(c(0.6, 0.8, 0.9), c(0, 1, 2)), "every stretch is at most 1"),
    list(function() calibrate(c(1, 2.5, 4.5), c(0, 1, 2)), "reaches a stretch above 4"),
    list(function() calibrate(c(1.5, 2.5, 3.5), c(0, 1, 2)), "starting that far above 1"),
    list(function() default_priors(pct, d$stress), "look like strain in percent"),
    list(function() find_start(pct, d$stress), "look like strain in percent")
  )
  for (case in cases) {
    err <- expect_error(case[[1]](), case[[2]], fixed = TRUE, class = "quillmere_input_error")
    expect_match(conditionMessage(err), "prepare_tensile(", fixed = TRUE)
  }
})

test_that("data that look unprepared are warned about, and prepared or clean data are not", {
  d <- report_curve()
  off <- report_curve(offset = -0.2)
  # Short single chains from given starts: the warnings come before sampling.
  run <- function(..., init = report_truth) {
    calibrate(..., chain_len = 300, n_chains = 1, init = init)
  }
  warns <- list(
    list(function() run(off), "below zero by more than the noise explains"),
    list(function() run(off), "prepare_tensile(offset = \"auto\")"),
    list(function() run(c(0.998, d$stretch), c(0, d$stress)),
         "1 of the 601 stretches is below 1 (the smallest is 0.998)"),
    list(function() run(d$stretch, -d$stress), "most stresses are negative")
  )
  for (case in warns) expect_warning(case[[1]](), case[[2]], fixed = TRUE)
  quiet <- list(
    function() run(tendon_example, init = gt_truth),
    function() run(synthetic_data(), init = gt_truth),
    # An offset well within the noise of the lowest points is no evidence.
    function() run(report_curve(offset = -0.01)),
    function() run(prepare_tensile(off, deformation = "stretch", offset = "auto", quiet = TRUE))
  )
  for (f in quiet) expect_no_warning(f())
})

test_that("na.action follows R's convention and the messages count the rows", {
  d <- synthetic_data(n = 20)
  d$stress[c(3, 7)] <- NA
  d$stretch[12] <- NA
  rows <- "3 rows (rows 3, 7, 12 of 20)"
  expect_message(fit <- calibrate(d, chain_len = 300, n_chains = 1),
                 paste(rows, "with NA left out"), fixed = TRUE)
  expect_identical(as.vector(fit$data_info$na_action), c(3L, 7L, 12L))
  expect_identical(nrow(fit$data), 17L)
  expect_output(print(fit), "3 rows with NA left out")
  expect_message(ex <- qm$stress_data(d, na.action = stats::na.exclude), "na.exclude")
  expect_s3_class(attr(ex, "data_info")$na_action, "exclude")
  errors <- list(
    list(list(x = d, na.action = stats::na.fail), paste("the data have NA in", rows)),
    list(list(x = d, na.action = "na.fail"), "and na.action = na.fail refuses them"),
    list(list(x = stress ~ stretch, data = d, na.action = na.fail), paste("NA in", rows)),
    list(list(x = d$stretch, y = d$stress, na.action = stats::na.pass),
         paste("na.action = na.pass keeps", rows, "with NA")),
    list(list(x = d, na.action = 3), "na.action must be a function such as na.omit"),
    list(list(x = d, na.action = "no_such_function"), "na.action names no function")
  )
  for (case in errors) {
    expect_error(do.call(calibrate, c(case[[1]], chain_len = 300)), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
  old <- options(na.action = "na.fail")
  on.exit(options(old))
  expect_error(calibrate(d, chain_len = 300), "na.action = na.fail refuses", fixed = TRUE)
})

test_that("numbers with a class on top are refused, naming the class", {
  x <- c(1, 1.05, 1.1)
  classed <- function(v, cls) structure(v, class = cls)
  cases <- list(
    list(function() tendon_stress(classed(x, "integer64"), gt_truth),
         "stretch must hold plain numbers (double or integer), not an object of class integer64"),
    list(function() calibrate(classed(x, "units"), c(0, 1, 2)), "class units"),
    list(function() calibrate(x, classed(c(0, 1, 2), "integer64")),
         "stress must hold plain numbers"),
    list(function() calibrate(x, c(0, 1, 2), chain_len = classed(500, "integer64")),
         "chain_len must hold plain numbers"),
    list(function() critical_stretches(c(as.list(gt_truth[-1]),
                                         ncm_modulus = list(classed(2, "integer64")))),
         "params: ncm_modulus must hold plain numbers")
  )
  for (case in cases) {
    expect_error(case[[1]](), case[[2]], fixed = TRUE, class = "quillmere_input_error")
  }
  skip_if_not_installed("bit64")
  expect_error(tendon_stress(bit64::as.integer64(1:2), gt_truth), "class integer64",
               class = "quillmere_input_error")
})

test_that("formulas follow R's conventions: one response, one predictor, variables or I()", {
  d <- synthetic_data(n = 11)
  raw <- data.frame(stress = d$stress, strain = 100 * (d$stretch - 1))
  ref <- qm$stress_data(d)
  same <- list(stress ~ stretch, stress ~ stretch^2, stress ~ stretch * stretch,
               stress ~ I(stretch), I(stress) ~ stretch, stress ~ .)
  for (f in same) expect_equal(qm$stress_data(f, data = d), ref)
  expect_equal(qm$stress_data(stress ~ I(1 + strain / 100), data = raw), ref)
  refused <- list(
    list(log(stress) ~ stretch, "transforms log(stress): the model describes the measured"),
    list(stress ~ log(stretch), "transforms log(stretch)"),
    list(cbind(stress, stress) ~ stretch, "transforms cbind(stress, stress)"),
    list(stress ~ stretch + strain, "must have one response and one predictor"),
    list(stress ~ stretch - 1, "must have one response and one predictor"),
    list(stress ~ stretch + offset(stress), "must have one response and one predictor"),
    list(~ stretch, "must have one response and one predictor"),
    list(stress ~ no_such_column, "the variables of the formula stress ~ no_such_column cannot")
  )
  for (case in refused) {
    expect_error(calibrate(case[[1]], data = d), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
  unused <- list(
    list(list(stress ~ stretch, y = "stress", data = d), "y is not used with a formula"),
    list(list(d, data = d), "data is not used unless x is a formula"),
    list(list(d$stretch, d$stress, data = d), "data is not used unless x is a formula"),
    list(list(stress ~ stretch, data = "d"), "data must be a data frame holding the variables"),
    list(list(raw), "or use a formula (a strain column goes through prepare_tensile() first)")
  )
  for (case in unused) {
    expect_error(do.call(calibrate, case[[1]]), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("prior means given on the natural scale are refused, data in other units are not", {
  d <- synthetic_data(n = 11)
  err <- expect_error(calibrate(d, priors = list(mean = c(fib_modulus = 800))),
                      class = "quillmere_input_error")
  msg <- conditionMessage(err)
  for (part in c("priors$mean: fib_modulus = 800 is implausible", "means are logarithms",
                 "exp(800) = Inf", "log(800) = 6.685")) {
    expect_match(msg, part, fixed = TRUE)
  }
  defaults <- qm$prior_defaults(d, "gt")
  for (shift in c(-4.9, 4.9)) {
    m <- replace(defaults$mean, "lower_excess", defaults$mean[["lower_excess"]] + shift)
    expect_equal(qm$resolve_priors(list(mean = m[3]), d, "gt")$mean, m)
  }
  expect_error(qm$resolve_priors(list(mean = defaults$mean[3] + 5.1), d, "gt"),
               "lower_excess = ", class = "quillmere_input_error")
  # The same tendon in Pa: the defaults move with the data, so Pa-sized means pass.
  pa <- transform(d, stress = stress * 1e6)
  pr <- qm$resolve_priors(list(mean = c(fib_modulus = log(800e6))), pa, "gt")
  expect_identical(pr$mean[["fib_modulus"]], log(800e6))
  # A complete set whose defaults cannot be derived is taken as it is.
  flat <- data.frame(stretch = c(1, 1.1), stress = c(0, 0))
  expect_identical(qm$resolve_priors(defaults, flat, "gt"), defaults)
})

test_that("a start the posterior cannot evaluate is explained", {
  d <- synthetic_data(n = 11)
  huge <- replace(gt_truth, "fib_modulus", 1e306)
  expect_error(calibrate(d, init = huge, n_chains = 2, chain_len = 300),
               paste("init: the posterior cannot be evaluated at the starting values:",
                     "the model stresses reach"),
               fixed = TRUE, class = "quillmere_input_error")
  expect_error(calibrate(d, init = list(gt_truth, huge), n_chains = 2, chain_len = 300),
               "starting values of chain 2:", fixed = TRUE, class = "quillmere_input_error")
  pr <- qm$prior_defaults(d, "gt")
  pr$mean[["fib_modulus"]] <- 800
  expect_error(qm$search_start(d, "gt", pr, 2, qm$default_ig_scale(d, 2)),
               "no starting values can be found", class = "quillmere_input_error")
  expect_identical(qm$posterior_failure(pr$mean, "gt", d, pr, 2, 1),
                   "fib_modulus is exp(800) = Inf, beyond the range of double precision")
})

test_that("silent mistakes are caught, each naming its likely cause", {
  d <- report_curve()[seq(1, 600, by = 10), ]
  x <- d$stretch
  lu <- data.frame(stretch = c(x, rev(x)), stress = c(d$stress, 0.8 * rev(d$stress)))
  errors <- list(
    list(function() calibrate(lu, chain_len = 500), "turns back once in the order given (at row 60)"),
    list(function() calibrate(lu, chain_len = 500), "prepare_tensile() keeps one loading branch"),
    list(function() calibrate(stretch ~ stress, data = d, chain_len = 500),
         "the formula looks reversed. The response (left of ~) is the stress"),
    list(function() calibrate(d$stress, d$stretch, chain_len = 500),
         "stretch and stress look swapped"),
    list(function() calibrate(x, rep(2, 60), chain_len = 500),
         "every one of the 60 stresses is 2: is this the stress column?"),
    list(function() prepare_tensile(x, rep(0, 60), deformation = "stretch", quiet = TRUE),
         "is this the stress column?"),
    list(function() prepare_tensile(rep(1.05, 20), 1:20, deformation = "stretch", quiet = TRUE),
         "every one of the 20 points has the stretch 1.05, so there is no curve to fit"),
    list(function() prepare_tensile(x, d$stress, deformation = "strain", quiet = TRUE),
         "deformation = \"strain\", but the values run from 1 to 1.098, which look like stretches"),
    list(function() calibrate(d, chain_len = 500, priors = list(sd = c(fib_modulus = 1e-300))),
         "priors$sd: fib_modulus = 1e-300 is too small to form the prior covariance"),
    list(function() calibrate(d, chain_len = 500, priors = list(sd = c(ncm_modulus = 1e200))),
         "priors$sd: ncm_modulus = 1e+200 is too large")
  )
  for (case in errors) {
    expect_error(case[[1]](), case[[2]], fixed = TRUE, class = "quillmere_input_error")
  }
  # Values already stretches, declared as percent strain: possible, so a warning.
  expect_warning(p <- prepare_tensile(x, d$stress, deformation = "percent", quiet = TRUE),
                 "give deformation = \"stretch\"", fixed = TRUE)
  expect_equal(max(p$stretch), 1 + max(x) / 100)
  # Recorded while unloading: kept, with a warning and an account that says so.
  expect_warning(u <- prepare_tensile(rev(x), rev(d$stress), deformation = "stretch",
                                      quiet = TRUE),
                 "the curve only unloads: the stretch falls from 1.098 to 1 ", fixed = TRUE)
  expect_match(attr(u, "preparation")$account, "only falls in the order given", all = FALSE,
               fixed = TRUE)
  # Merely out of order: sorted, with a message.
  set.seed(1)
  expect_message(fit <- calibrate(d[sample(60), ], chain_len = 200, n_chains = 1),
                 "not in the order of the stretch; they are sorted", fixed = TRUE)
  expect_identical(fit$data$stretch, x)
  expect_no_message(calibrate(d, chain_len = 200, n_chains = 1))
  # Only falling: an unloading curve or rows in reverse, sorted with a warning.
  expect_warning(fit <- calibrate(rev(x), rev(d$stress), chain_len = 200, n_chains = 1),
                 "the curve only unloads: the stretch falls from 1.098 to 1 in the order given",
                 fixed = TRUE)
  expect_identical(fit$data$stretch, x)
  # A ligament that starts at stretch 1 is a stretch, however far it goes.
  lig <- seq(1, 2.08, length.out = 30)
  expect_message(p <- prepare_tensile(lig, 50 * (lig - 1)^2),
                 "taken to be stretch (the values run from 1 to 2.08, starting near 1",
                 fixed = TRUE)
  expect_equal(range(p$stretch), c(1, 2.08))
  expect_message(prepare_tensile(lig * 5 - 5, 50 * (lig - 1)^2), "strain in percent")
})
