qm <- asNamespace("Quillmere")

test_that("the scalar checks accept good values and name the argument otherwise", {
  ok <- function(f, args, value) list(f = f, args = args, value = value)
  bad <- function(f, args, error) list(f = f, args = args, error = error)
  cases <- list(
    ok(qm$check_count, list(3, "n"), 3),
    ok(qm$check_count, list(0, "n"), 0),
    ok(qm$check_count, list(4294967295, "n"), 4294967295),
    bad(qm$check_count, list(2.5, "n"), "n must be a whole number, not 2.5"),
    bad(qm$check_count, list(-1, "n"), "n must be a whole number from 0 to 4294967295, not -1"),
    bad(qm$check_count, list(2^32, "n"), "n must be a whole number from 0 to 4294967295"),
    bad(qm$check_count, list(NA_real_, "n"), "n must not be NA"),
    bad(qm$check_count, list(Inf, "n"), "n must be a whole number, not Inf"),
    bad(qm$check_count, list(c(1, 2), "n"), "n must be a single whole number"),
    bad(qm$check_count, list("3", "n"), "n must be a single whole number, not \"3\""),
    bad(qm$check_count, list(1, "n", 2), "n must be a whole number from 2"),
    ok(qm$check_number, list(0.5, "p", 0, 1), 0.5),
    bad(qm$check_number, list(0, "p", 0, lower_open = TRUE), "p must be greater than 0, not 0"),
    bad(qm$check_number, list(2, "p", 0, 1), "p must be between 0 and 1, not 2"),
    bad(qm$check_number, list(1, "p", 0, 1, TRUE, TRUE), "p must be between 0 and 1 (exclusive), not 1"),
    bad(qm$check_number, list(NaN, "p"), "p must not be NA"),
    bad(qm$check_number, list(-Inf, "p"), "p must be finite"),
    bad(qm$check_number, list(TRUE, "p"), "p must be a single number"),
    ok(qm$check_flag, list(FALSE, "f"), FALSE),
    bad(qm$check_flag, list(NA, "f"), "f must be TRUE or FALSE, not NA"),
    bad(qm$check_flag, list(1, "f"), "f must be TRUE or FALSE, not 1"),
    ok(qm$check_choice, list(c("a", "b"), "k", c("a", "b")), "a"),
    ok(qm$check_choice, list("b", "k", c("a", "b")), "b"),
    bad(qm$check_choice, list("c", "k", c("a", "b")), "k must be one of \"a\", \"b\", not \"c\"")
  )
  for (case in cases) {
    if (is.null(case$error)) {
      expect_identical(do.call(case$f, case$args), case$value)
    } else {
      expect_error(do.call(case$f, case$args), case$error, fixed = TRUE,
                   class = "quillmere_input_error")
    }
  }
})

test_that("vector and data checks report what is wrong and where", {
  cases <- list(
    list(list(c(1, NA, 3), "v"), "v must not contain NA (element 2)"),
    list(list(c(1, Inf), "v"), "v must contain finite values only (element 2 infinite)"),
    list(list(c(1, 0, -1), "v", positive = TRUE), "v must be positive (elements 2, 3 are zero"),
    list(list(numeric(0), "v", min_length = 1), "v must have at least 1 element, not 0"),
    list(list(matrix(1:4, 2), "v"), "v must be a numeric vector, not a matrix"),
    list(list(list(1, 2), "v"), "v must be a numeric vector")
  )
  for (case in cases) {
    expect_error(do.call(qm$check_numeric_vector, case[[1]]), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
  expect_identical(qm$check_numeric_vector(matrix(1:3, 3, 1), "v"), c(1, 2, 3))

  data_cases <- list(
    list(c(1, 1.1), c(0, 1, 2), "stretch and stress must have the same length, not 2 and 3"),
    list(1.1, 1, "at least 2 points"),
    list(c(1, 0, 1.1), c(0, 1, 2), "the stretches look like strain in percent"),
    list(c(1, NA), c(0, 1), "stretch must not contain NA (element 2)"),
    list(c(1, 1.1), c(0, NaN), "stress must not contain NA (element 2)"),
    list(c("1", "1.1"), c(0, 1), "stretch must be a numeric vector"),
    list(seq(1, 2, length.out = 65536), numeric(65536), "at most 65535 points")
  )
  for (case in data_cases) {
    expect_error(qm$check_stress_data(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
  d <- qm$check_stress_data(c(1.2, 1, 1.1), c(5, 0, 2))
  expect_identical(d, data.frame(stretch = c(1, 1.1, 1.2), stress = c(0, 2, 5)))
})

test_that("parameter checks tell the model from the names and catch bad names and values", {
  p <- qm$check_params(list(width = 0.05, fib_modulus = 800, ncm_modulus = 2,
                            lower_excess = 0.02))
  expect_identical(p$model, "st")
  expect_identical(names(p$values), c("ncm_modulus", "fib_modulus", "lower_excess", "width"))
  expect_identical(qm$check_params(gt_truth)$model, "gt")

  cases <- list(
    list(list(c(ncm_modulus = 1, fib_modulus = 2)), "cannot tell the model"),
    list(list(unname(gt_truth)), "params must be named"),
    list(list(c(gt_truth, fib_modulous = 3)), "unknown parameter name fib_modulous"),
    list(list(gt_truth[-2]), "params lacks fib_modulus"),
    list(list(replace(gt_truth, 3, -0.02)), "params: lower_excess must be positive"),
    list(list(replace(gt_truth, 1, NA)), "params: ncm_modulus must not be NA"),
    list(list(c(gt_truth, ncm_modulus = 3)), "names parameter ncm_modulus more than once"),
    list(list(list(ncm_modulus = 1:2, width = 1)), "must hold one number per parameter"),
    list(list(st_truth, model = "gt"), "unknown parameter name width for the GT model"),
    list(list(gt_truth, model = "xt"), "model must be one of \"gt\", \"st\"")
  )
  for (case in cases) {
    expect_error(do.call(qm$check_params, case[[1]]), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("an unknown model is an error naming the known ones, in every entry point", {
  lp <- log(gt_truth)
  calls <- list(
    function() qm$model_info("xt"),
    function() qm$model_stress("xt", lp, c(1, 1.05)),
    function() qm$prior_defaults(synthetic_data(n = 11), "xt"),
    function() qm$search_start(synthetic_data(n = 11), "xt", NULL, 2, 1),
    function() default_priors(synthetic_data(n = 11), model = "xt"),
    function() tendon_stress(c(1, 1.05), gt_truth, model = "xt"),
    function() critical_stretches(gt_truth, model = "xt")
  )
  for (f in calls) {
    expect_error(f(), "model must be one of \"gt\", \"st\", not \"xt\"", fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("chain storage beyond 2^32 elements or the available memory is refused", {
  # 477218588 rows of 9 values stay below 2^32 elements, one more row does not.
  expect_silent(qm$check_chain_storage(477218588, 5, 4, 1, 10, available = Inf))
  expect_error(qm$check_chain_storage(477218589, 5, 4, 1, 10, available = Inf),
               "fewer than 2^32 = 4294967296; use chain_len below 477218589", fixed = TRUE)
  # Each running chain holds three times its native rows; the fit keeps the
  # stored rows with their move counts and residual sums.
  bytes <- qm$check_chain_storage(1000, 5, 4, 2, 10, available = Inf)
  expect_identical(bytes, 3 * 8 * 14 * 1000 + 2 * (1000 * (8 * 14 + 16) + 8 * 10 * 7))
  expect_identical(qm$check_chain_storage(1000, 5, 4, 2, 10, cores = 2, stored_rows = 100,
                                          available = Inf),
                   2 * 3 * 8 * 14 * 1000 + 2 * (100 * (8 * 14 + 16) + 8 * 10 * 7))
  err <- expect_error(qm$check_chain_storage(1e8, 4, 3, 2, 10, cores = 2, available = 1e9),
                      class = "quillmere_input_error")
  expect_match(conditionMessage(err), "need about 73.6 GB of memory \\(2 chains of 100000000")
  expect_match(conditionMessage(err), "only 1.0 GB is available \\(available memory\\); use a shorter chain_len")
  expect_match(conditionMessage(err), "at most about 1358695\\), fewer cores or fewer chains")
  # The tightest limit refuses, by name.
  err <- expect_error(qm$check_chain_storage(1e7, 5, 4, 1, 10,
                                             available = c(memory = 2e10, "the address-space limit" = 1e9)),
                      class = "quillmere_input_error")
  expect_match(conditionMessage(err), "only 1.0 GB is available (the address-space limit)", fixed = TRUE)
})

test_that("the address-space and control-group limits are read where they exist", {
  limits <- tempfile()
  status <- tempfile()
  writeLines(c("Limit                     Soft Limit           Hard Limit           Units",
               "Max address space         4096000000           unlimited            bytes"), limits)
  writeLines("VmSize:\t  1000000 kB", status)
  expect_identical(qm$address_space_left(limits, status), 4096000000 - 1024000000)
  writeLines("Max address space         unlimited            unlimited            bytes", limits)
  expect_identical(qm$address_space_left(limits, status), NA_real_)
  root <- tempfile()
  dir.create(file.path(root, "memory", "job"), recursive = TRUE)
  cg <- tempfile()
  writeLines(c("4:memory:/job", "0::/"), cg)
  writeLines("2000000000", file.path(root, "memory", "job", "memory.limit_in_bytes"))
  writeLines("500000000", file.path(root, "memory", "job", "memory.usage_in_bytes"))
  expect_identical(qm$cgroup_memory_left(root, cg), 1.5e9)
  writeLines("9223372036854771712", file.path(root, "memory", "job", "memory.limit_in_bytes"))
  expect_identical(qm$cgroup_memory_left(root, cg), NA_real_)
  dir.create(file.path(root, "slice"))
  writeLines("0::/slice", cg)
  writeLines("3000000000", file.path(root, "slice", "memory.max"))
  writeLines("1000000000", file.path(root, "slice", "memory.current"))
  expect_identical(qm$cgroup_memory_left(root, cg), 2e9)
  writeLines("max", file.path(root, "slice", "memory.max"))
  expect_identical(qm$cgroup_memory_left(root, cg), NA_real_)
  unlink(c(limits, status, cg, root), recursive = TRUE)
})

test_that("a run that the address-space limit cannot hold is refused before sampling", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "memory checkers reserve address space")
  script <- tempfile(fileext = ".R")
  writeLines(c("library(Quillmere)",
               "d <- data.frame(stretch = seq(1, 1.1, length.out = 11), stress = (0:10) / 10)",
               "r <- tryCatch(calibrate(d, chain_len = 2e7, n_chains = 1, sampler = 'classic'), error = conditionMessage)",
               "cat(r)"), script)
  out <- system2("bash", c("-c", shQuote(paste("ulimit -v 4000000;", file.path(R.home("bin"), "Rscript"),
                                               "--vanilla", script))),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_match(paste(out, collapse = "\n"), "address-space limit of the process (ulimit -v)",
               fixed = TRUE)
  unlink(script)
})

test_that("available memory is read from meminfo, with a fixed bound otherwise", {
  info <- tempfile()
  writeLines(c("MemTotal:       32000000 kB", "MemAvailable:   1000 kB"), info)
  expect_identical(qm$available_memory(info), 1000 * 1024)
  writeLines("MemTotal:       32000000 kB", info)
  expect_identical(qm$available_memory(info), 16 * 1024^3)
  expect_identical(qm$available_memory(tempfile()), 16 * 1024^3)
  unlink(info)
})

test_that("calibrate() refuses bad arguments in R, naming the argument", {
  d <- synthetic_data(n = 11)
  cases <- list(
    list(list(x = "a", y = 1), "stretch must be a numeric vector, not \"a\""),
    list(list(x = d$stretch, y = d$stress[-1]), "same length, not 11 and 10"),
    list(list(x = d$stretch), "y (the stresses) is missing"),
    list(list(x = d, y = c("lambda", "P")), "x has no columns named lambda and P"),
    list(list(x = stress ~ stretch + foo, data = d), "must have one response and one predictor"),
    list(list(model = "xx"), "model must be one of \"gt\", \"st\""),
    list(list(chain_len = 2.5), "chain_len must be a whole number, not 2.5"),
    list(list(chain_len = 2^32), "chain_len must be a whole number from 2 to 4294967295"),
    list(list(chain_len = NA), "chain_len must be a single whole number, not NA"),
    list(list(n_chains = 0), "n_chains must be a whole number from 1"),
    list(list(cores = 0), "cores must be a whole number from 1"),
    list(list(batch_len = 2, sampler = "classic"), "batch_len must be at least 3 when adapt = TRUE"),
    list(list(sampler = "nuts"), "sampler must be one of \"adaptive\", \"classic\""),
    list(list(chain_len = NULL, max_chain_len = 2), "max_chain_len must be a whole number from 3"),
    list(list(batch_len = 0, adapt = FALSE), "batch_len must be a whole number from 1"),
    list(list(window_len = 1), "window_len must be at least 2"),
    list(list(chain_len = 40, batch_len = 50), "chain_len (40) must be greater than batch_len (50)"),
    list(list(chain_len = 1000, adapt_end = 20), "adapt_end (20) is shorter than one batch"),
    list(list(chain_len = 1000, adapt_end = 999), "adapt_end (999) must be at most chain_len - 2"),
    list(list(target_rates = numeric(0)), "target_rates must have at least 1 element"),
    list(list(target_rates = c(0.2, 1.2)), "target_rates must lie between 0 and 1"),
    list(list(scale_step = 0), "scale_step must be greater than 0 and at most 1, not 0"),
    list(list(ig_shape = 0), "ig_shape must be greater than 0"),
    list(list(ig_scale = -1), "ig_scale must be greater than 0, not -1"),
    list(list(n_fits = 0), "n_fits must be a whole number from 1"),
    list(list(verbose = "yes"), "verbose must be NULL, TRUE, FALSE or a whole number"),
    list(list(init = gt_truth[-1]), "init lacks ncm_modulus"),
    list(list(init = replace(gt_truth, 2, 0)), "init: fib_modulus must be positive, not 0"),
    list(list(init = list(gt_truth)), "a list of 2 (one per chain), not a list of 1"),
    list(list(priors = list(sd = c(fib_modulus = 0))), "priors$sd: fib_modulus must be positive"),
    list(list(priors = list(sd = c(fib_modulus = -1))), "priors$sd: fib_modulus must be positive"),
    list(list(priors = list(mean = c(width = 1))), "unknown parameter name width"),
    list(list(priors = list(means = 1)), "priors must be a list with elements mean and/or sd"),
    list(list(chain_len = 477218589, sampler = "classic"), "a chain matrix must have fewer than 2^32")
  )
  defaults <- list(x = d, n_chains = 2, chain_len = 1000)
  for (case in cases) {
    args <- c(case[[1]], defaults[setdiff(names(defaults), names(case[[1]]))])
    expect_error(do.call(calibrate, args), case[[2]], fixed = TRUE,
                 class = "quillmere_input_error")
  }
})

test_that("a calibration too large for the memory is refused before sampling", {
  # 3e8 GT rows are below the element limit but need about 100 GB.
  skip_if(qm$available_memory() > 9e10, "this machine has the memory for it")
  expect_error(calibrate(synthetic_data(n = 11), chain_len = 3e8, n_chains = 1, sampler = "classic"),
               "of memory (1 chain of 300000000 iterations", fixed = TRUE,
               class = "quillmere_input_error")
})

test_that("a thinning reads as an ordinal (every 2nd row, not every 2th)", {
  k <- c(1, 2, 3, 4, 10, 11, 12, 13, 21, 22, 23, 101, 111, 112, 128)
  expect_identical(vapply(k, ordinal, ""),
                   c("1st", "2nd", "3rd", "4th", "10th", "11th", "12th", "13th", "21st", "22nd",
                     "23rd", "101st", "111th", "112th", "128th"))
})
