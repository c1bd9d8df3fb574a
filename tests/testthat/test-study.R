# calibrate_study() in this session (sequential plan): the forms of the
# data, overrides, failures, the collection's methods and the output folder.

qm <- asNamespace("Quillmere")
study_cache <- new.env()
cached_study <- function() {
  if (is.null(study_cache$st)) study_cache$st <- small_study(init = gt_truth)
  study_cache$st
}

test_that("a long data frame and a named list give the same study, with the groups carried", {
  d <- study_data()
  st <- cached_study()
  sets <- lapply(split(d[c("stretch", "stress")], d$specimen), `rownames<-`, NULL)
  groups <- unique(d[c("specimen", "donor")])
  set.seed(7)
  from_list <- do.call(calibrate_study, c(list(sets, groups = groups, init = gt_truth),
                                          study_settings))
  expect_identical(as.data.frame(from_list), as.data.frame(st))
  stats <- as.data.frame(st)
  expect_identical(unique(stats$specimen), c("S01", "S02", "S03"))
  expect_identical(unique(stats[c("specimen", "donor")])$donor, c("d2", "d1", "d2"))
  expect_setequal(stats$parameter, c(names(gt_truth), "crit_lower", "crit_mode", "crit_upper"))
  expect_true(all(c("mean", "sd", "q2.5", "q50", "q97.5", "rhat", "ess_bulk", "ess_tail") %in%
                    names(stats)))
  # The fit of a specimen is what calibrate() gives under that specimen's
  # stream: the chains match the summary.
  fit <- st[["S02"]]
  expect_s3_class(fit, "quillmere_fit")
  row <- stats[stats$specimen == "S02" & stats$parameter == "fib_modulus", ]
  expect_equal(row$mean, mean(pooled_draws(fit, fit$burn_in)[, "fib_modulus"]))
  # One draw of the user's generator, as calibrate() makes.
  set.seed(7)
  sample.int(.Machine$integer.max, 1L)
  expected <- .Random.seed
  small_study(init = gt_truth)
  expect_identical(.Random.seed, expected)
})

test_that("overrides change single specimens, as a list or a data frame", {
  d <- study_data()
  by_list <- small_study(d, overrides = list(S02 = list(chain_len = 1500, model = "st")))
  by_frame <- small_study(d, overrides = data.frame(specimen = c("S01", "S02"),
                                                    chain_len = c(NA, 1500)))
  expect_identical(by_list$specimens$model, c("gt", "st", "gt"))
  expect_identical(by_list[["S02"]]$settings$chain_len, 1500)
  expect_identical(by_frame[["S02"]]$settings$chain_len, 1500)
  expect_identical(by_frame[["S01"]]$settings$chain_len, 1000)
  # The other specimens are as without the override.
  expect_identical(by_frame[["S03"]]$chains, by_list[["S03"]]$chains)
})

test_that("a failing specimen is recorded with its message and the others finish", {
  d <- study_data(2)
  d$stress[d$specimen == "S02"][4] <- Inf
  expect_warning(st <- small_study(d, model = c("gt", "st")),
                 "1 of 2 specimens failed.*S02: stress must contain finite values only")
  sp <- st$specimens
  expect_identical(sp$status, rep(c("done", "failed"), each = 2))
  expect_match(sp$message[sp$specimen == "S02"], "stress must contain finite values only")
  expect_error(st[["S02"]], "specimen S02 failed: stress must contain finite values only")
  expect_output(print(st), "Failed:\n  S02 \\(gt\\): stress")
  # Both models ran for the other, so they are compared.
  cmp <- as.data.frame(st, what = "comparison")
  expect_identical(cmp$specimen, c("S01", "S01"))
  expect_identical(cmp$model, c("gt", "st"))
  fits <- st[["S01"]]
  expect_identical(names(fits), c("gt", "st"))
  expect_equal(cmp$dic, compare_fits(fits)$dic)
})

test_that("invalid studies are refused before any work, naming the argument", {
  d <- study_data()
  cases <- list(
    list(args = list(d, specimen = "sample"), error = "no specimen column named sample"),
    list(args = list(d, groups = "site"), error = "no grouping column site"),
    list(args = list(transform(d, donor = seq_len(nrow(d))), groups = "donor"),
         error = "grouping column donor varies within specimen S01"),
    list(args = list(unname(split(d, d$specimen))), error = "must be named"),
    list(args = list(d, model = "xx"), error = "model must be one of"),
    list(args = list(d, chain_len = -1), error = "chain_len must be a whole number"),
    list(args = list(d, verbose = TRUE), error = "cannot pass on verbose"),
    list(args = list(d, "specimen", NULL, NULL, "gt", 1000), error = "must be named"),
    list(args = list(d, overrides = list(S09 = list(chain_len = 10))),
         error = "specimens? that the data do not have: S09"),
    list(args = list(d, overrides = list(S01 = list(n_chains = 0))),
         error = "overrides for specimen S01: n_chains must be"),
    list(args = list(d, cores = 0), error = "cores must be a whole number"),
    list(args = list(d, keep_fits = NA), error = "keep_fits must be TRUE or FALSE"),
    list(args = list(d, chain_len = 4e8, sampler = "classic"), error = "chains would need about .* of memory")
  )
  for (case in cases) {
    expect_error(do.call(calibrate_study, case$args), case$error,
                 class = "quillmere_input_error")
  }
})

test_that("the memory check counts the fits kept and one calibration per local worker", {
  per_specimen <- qm$specimen_settings(c("A", "B"), c("gt", "st"),
                                list(chain_len = 1e5, n_chains = 4), list())
  names(per_specimen) <- c("A", "B")
  need <- qm$check_study_memory(per_specimen, c("A", "B"), keep_fits = TRUE, available = Inf)
  one <- qm$check_study_memory(per_specimen, c("A", "B"), keep_fits = FALSE, available = Inf)
  expect_lt(one, need)
  expect_error(qm$check_study_memory(per_specimen, c("A", "B"), keep_fits = TRUE, available = need - 1),
               "for the fits kept in memory, .* for 1 calibration at a time")
  expect_silent(qm$check_study_memory(per_specimen, c("A", "B"), keep_fits = FALSE, available = one))
})

test_that("explicit chain processes that oversubscribe the local workers warn", {
  skip_on_os("windows")
  old_plan <- future::plan(future::multicore, workers = 64)
  on.exit(future::plan(old_plan), add = TRUE)
  n_cores <- parallelly::availableCores()
  skip_if(n_cores >= 128, "this machine has the cores for it")
  expect_warning(qm$check_oversubscription(2),
                 paste0("64 workers on this machine, each with cores = 2 chain processes: 128 ",
                        "processes on ", n_cores, " available cores"))
  expect_silent(qm$check_oversubscription(NULL))
})

test_that("the collection prints, summarises, subsets and plots", {
  st <- cached_study()
  expect_output(print(st), "Study of 3 specimens, GT model\n3 done, 0 with warnings, 0 failed")
  s <- summary(st)
  expect_output(print(s), "GT model, 3 specimens: posterior means across specimens")
  expect_null(s$comparison)
  sub <- st[c("S03", "S01")]
  expect_identical(names(sub$records), c("S03", "S01"))
  expect_identical(unique(as.data.frame(sub)$specimen), c("S03", "S01"))
  expect_identical(st[c(FALSE, TRUE, FALSE)][[1]], st[["S02"]])
  expect_identical(st[[2]], st[["S02", "gt"]])
  expect_error(st[["S09"]], "no specimen \"S09\"")
  expect_error(st[["S01", "st"]], "not calibrated with the ST model")
  expect_identical(as.data.frame(st, what = "specimens"), st$specimens)
  expect_gt(png_size(plot(st, group = "donor")), 5000)
  expect_gt(png_size(plot(st, pars = "crit_lower", order = "crit_lower")), 3000)
  expect_gt(png_size(plot(st, type = "curves", group = "donor")), 5000)
  expect_error(plot(st, group = "site"), "group must be one of \"donor\"")
})

test_that("an output folder keeps every specimen, and a second call resumes", {
  dir <- tempfile("study")
  d <- study_data()
  first <- small_study(d, init = gt_truth, output_dir = dir)
  expect_length(record_files(dir), 3)
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 6)
  expect_null(first$fits$S01)
  expect_output(print(first), "on disk in")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  steps <- 0
  count_steps <- function(p) if (p$type == "update") steps <<- steps + p$amount
  again <- withCallingHandlers(small_study(d, init = gt_truth, output_dir = dir),
                               progression = count_steps)
  expect_identical(steps, 3)
  expect_true(all(again$specimens$resumed))
  expect_identical(as.data.frame(again), as.data.frame(cached_study()))
  expect_identical(again[["S03"]], cached_study()[["S03"]])
  kept <- small_study(d, init = gt_truth, output_dir = dir, keep_fits = TRUE)
  expect_identical(kept$fits$S02$gt, cached_study()[["S02"]])
  read <- read_study(dir)
  expect_identical(as.data.frame(read), as.data.frame(again))
  # Other settings, seed or data are not mixed with the stored results.
  changed <- list(
    list(call = function() small_study(d, init = gt_truth, output_dir = dir, seed = 8),
         differs = "seed"),
    list(call = function() small_study(d, init = gt_truth, output_dir = dir, ig_shape = 3),
         differs = "settings"),
    list(call = function() small_study(transform(d, stress = stress * 1.01), init = gt_truth,
                                       output_dir = dir),
         differs = "data"))
  for (ch in changed) {
    expect_error(ch$call(), paste0("3 specimens: S01 \\(", ch$differs, "\\)"),
                 class = "quillmere_input_error")
  }
  # A failed specimen is tried again; overwrite recalibrates changed ones.
  rec <- readRDS(file.path(dir, record_files(dir)[2]))
  rec$results$gt$status <- "failed"
  saveRDS(rec, file.path(dir, record_files(dir)[2]))
  steps <- 0
  partly <- withCallingHandlers(small_study(d, init = gt_truth, output_dir = dir),
                                progression = count_steps)
  expect_identical(steps, 3)
  expect_identical(partly$specimens$resumed, c(TRUE, FALSE, TRUE))
  expect_identical(as.data.frame(partly), as.data.frame(cached_study()))
  redone <- small_study(d, init = gt_truth, output_dir = dir, seed = 8, overwrite = TRUE)
  expect_false(any(redone$specimens$resumed))
  expect_false(identical(as.data.frame(redone), as.data.frame(cached_study())))
})

test_that("the study plots draw each specimen's interval, median, data and curve", {
  st <- cached_study()
  tab <- as.data.frame(st)
  calls <- drawn(plot(st, pars = "crit_lower", order = "crit_lower"))
  s <- tab[tab$parameter == "crit_lower", ]
  ids <- s$specimen[order(s$q50)]
  s <- s[match(ids, s$specimen), ]
  seg <- Filter(function(e) e$name == "C_segments", calls)
  expect_length(seg, 1)
  # Ordered by the median: the first specimen at the top (y = 3).
  expect_equal(unname(seg[[1]]$args[1:4]), list(s$q2.5, 3:1, s$q97.5, 3:1), ignore_attr = TRUE)
  med <- Filter(function(p) length(p$x) == 3, drawn_xy(calls, "p"))
  expect_equal(med[[1]]$x, s$q50)
  expect_true(all(c("crit_lower", ids) %in% c(drawn_text(calls), unlist(lapply(
    Filter(function(e) e$name == "C_axis", calls), function(e) Filter(is.character, e$args))))))
  calls <- drawn(plot(st, type = "curves", group = "donor"))
  pts <- drawn_xy(calls, "p")
  crv <- drawn_xy(calls, "l")
  expect_length(pts, 3)
  expect_length(crv, 3)
  # Every specimen once (in the order of the groups), its curve with its data.
  seen <- integer(0)
  for (k in 1:3) {
    j <- which(vapply(1:3, function(i) identical(pts[[k]], list(x = st[[i]]$data$stretch,
                                                              y = st[[i]]$data$stress)), TRUE))
    expect_length(j, 1)
    expect_identical(crv[[k]]$y, st$records[[j]]$results$gt$curve$median)
    seen <- c(seen, j)
  }
  expect_setequal(seen, 1:3)
  expect_true("GT model fits of 3 specimens" %in% drawn_text(calls))
})

test_that("the warnings of a specimen are shown with their text and counted in the overview", {
  d <- study_data(2)
  # A zero stress beyond the first point makes every fit's average relative
  # error infinite, which calibrate() warns about.
  d$stress[d$specimen == "S02"][5] <- 0
  dir <- tempfile("warned")
  st <- small_study(d, init = gt_truth, output_dir = dir)
  expect_identical(st$specimens$warnings, c(0L, 1L))
  expect_match(st$specimens$warning_text[2], "^the stress is 0 at 1 data point besides .*\\.\\.\\.$")
  expect_lte(nchar(st$specimens$warning_text[2]), 70)
  for (x in list(st, read_study(dir))) {
    expect_output(print(x), paste0("1 done, 1 with warnings, 0 failed\n.*Warnings:\n",
                                   "  S02 \\(gt\\): the stress is 0 at 1 data point"))
    expect_output(print(summary(x)), "Warnings:\n  S02 \\(gt\\): the stress is 0 at 1")
  }
})

test_that("fit_population refuses specimens of different units, models or parameters, naming them", {
  st <- cached_study()
  cases <- list(
    list(change = function(f, id) {
      f$data_info$unit <- c(S01 = "MPa", S02 = "MPa", S03 = "kPa")[[id]]
      f
    }, error = "share the stress unit, but they have MPa \\(S01, S02\\), kPa \\(S03\\)"),
    list(change = function(f, id) {
      if (id == "S02") f$data_info$unit <- "MPa"
      f
    }, error = "stress unit, but they have no unit \\(S01, S03\\), MPa \\(S02\\)"),
    list(change = function(f, id) {
      if (id == "S03") f$model <- "st"
      f
    }, error = "share the model, but they have GT \\(S01, S02\\), ST \\(S03\\)"),
    list(change = function(f, id) {
      if (id == "S02") names(f$priors$mean)[1] <- "matrix_modulus"
      f
    }, error = "share the parameters of the model, but they have .*matrix_modulus.* \\(S02\\)"))
  for (case in cases) {
    x <- st
    for (id in names(x$fits)) x$fits[[id]]$gt <- case$change(x$fits[[id]]$gt, id)
    expect_error(fit_population(x, iter = 100, burn_in = 10), case$error,
                 class = "quillmere_input_error")
  }
})
