# The lab app's server logic, driven through shiny::testServer: reading an
# upload, the preparation controls, a calibration in the background
# process, Cancel, the messages for bad input and the downloads.

skip_if_not_installed("shiny")
skip_if_not_installed("bslib")
skip_if_not_installed("callr")
skip_if_not_installed("ps")
# The app's logic is R code and background R processes; the memory checkers
# watch the compiled code, which the other tests exercise.
skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "R-level app logic: not run under a memory checker")

upload <- function(path, name = basename(path)) {
  data.frame(name = name, size = file.size(path), type = "", datapath = path,
             stringsAsFactors = FALSE)
}

html <- function(ui) as.character(ui$html)

# Waits for the background job the module started, then lets the module's
# polling observer pick up its result.
finish_job <- function(session, state) {
  job <- shiny::isolate(state$job)
  if (!is.null(job)) job$proc$wait(60000)
  session$elapse(300)
}

test_that("the app refuses to start without its packages, naming them", {
  expect_error(check_app_packages(c("shiny", "notapackage.quillmere")),
               "notapackage\\.quillmere.*install\\.packages", class = "quillmere_input_error")
  expect_error(run_app(host = 1), "host must be one address")
  expect_error(run_app(port = 0), "port")
})

test_that("the controls become prepare_tensile() arguments, defaults left out", {
  cases <- list(
    list(args = list("x", "y"), want = list(y = c("x", "y"))),
    list(args = list("x", "y", deformation = "percent", unit = " kPa ", branch = "first",
                     offset = "auto", preload = 0.5),
         want = list(y = c("x", "y"), deformation = "percent", unit = "kPa", branch = "first",
                     offset = "auto", preload = 0.5)),
    list(args = list("x", "y", branch = "2", offset = "value", offset_value = -0.1,
                     max_points = 500, reduce = "thin", area = "0.0924", gauge_length = "800 µm"),
         want = list(y = c("x", "y"), branch = 2, offset = -0.1, max_points = 500,
                     reduce = "thin", area = 0.0924, gauge_length = "800 µm")),
    # A blank preload or offset value means none.
    list(args = list("x", "y", offset = "value", offset_value = NA, preload = NA),
         want = list(y = c("x", "y")))
  )
  for (case in cases) expect_identical(do.call(app_prepare_args, case$args), case$want)

  expect_identical(app_guess_columns(c("Time", "Extension", "Load")),
                   c(x = "Extension", y = "Load"))
  expect_identical(app_guess_columns(c("Strain", "Tensile stress", "Force")),
                   c(x = "Strain", y = "Tensile stress"))
  expect_identical(app_guess_columns(c("a", "b", "c")), c(x = "a", y = "b"))
})

test_that("an upload is read, prepared under the chosen options and calibrated as calibrate() does", {
  tmp <- withr::local_tempdir()
  path <- export_file(metadata_style(), dir = tmp, name = "T01.csv")
  app_dir <- file.path(tmp, "app")
  shiny::testServer(specimen_server, args = list(dir = app_dir), {
    state <- session$getReturned()
    session$setInputs(file = upload(path), xcol = "Extension", ycol = "Load", deformation = "",
                      unit = "", area = "", gauge_length = "", branch = "last",
                      offset = "none", offset_value = 0, preload = NA, max_points = 65535,
                      reduce = "bin", model = "both", chain_len = 3000, n_chains = 2, seed = 7)
    expect_match(output$reading, "T01\\.csv.*Extension")
    d <- prepared()$value
    expect_s3_class(d, "quillmere_data")
    expect_equal(d, prepare_tensile(read_tensile(path, quiet = TRUE), y = c("Extension", "Load"),
                                    quiet = TRUE))
    expect_match(output$preparation, "Read 51 rows")
    before <- d

    # A changed option reaches prepare_tensile(): stretch 1 moves to the preload.
    session$setInputs(preload = 0.5)
    expect_false(is.null(attr(prepared()$value, "preparation")$preload))
    expect_false(isTRUE(all.equal(prepared()$value$stretch, before$stretch)))
    d <- prepared()$value

    session$setInputs(run = 1)
    expect_false(is.null(state$job))
    expect_match(html(output$progress), "progress-bar")
    finish_job(session, state)
    res <- state$result
    expect_null(state$job_error)
    expect_named(res$fits, c("gt", "st"))

    # The same seed and settings give the same draws as calibrate() here.
    withr::with_seed(7, {
      gt <- calibrate(d, model = "gt", chain_len = 3000, n_chains = 2)
      st <- calibrate(d, model = "st", chain_len = 3000, n_chains = 2)
    })
    expect_equal(coef(res$fits$gt), coef(gt))
    expect_equal(coef(res$fits$st), coef(st))
    session$setInputs(show = "gt")
    expect_match(output$summary, "fib_modulus")
    expect_match(output$verdict, "^Verdict: ")
    expect_match(output$comparison, "elpd_loo")
    # Chains this short do not converge: the warning is shown in words.
    expect_match(html(output$warnings), "may not represent the posterior")

    # Downloads: the table, the fits, the figures, and a script that
    # repeats the analysis from the file.
    tab <- utils::read.csv(output$dl_csv)
    expect_setequal(unique(tab$model), c("GT", "ST"))
    expect_equal(tab$mean[tab$model == "GT"], unname(summary(gt)$statistics$mean),
                 tolerance = 1e-6)
    expect_equal(coef(readRDS(output$dl_rds)$st), coef(st))
    expect_identical(readBin(output$dl_png, "raw", 8)[2:4], charToRaw("PNG"))
    expect_identical(readChar(output$dl_pdf, 4), "%PDF")

    run_dir <- file.path(tmp, "script")
    dir.create(run_dir)
    file.copy(path, run_dir)
    script <- file.path(run_dir, "analysis.R")
    file.copy(output$dl_script, script)
    cat('saveRDS(lapply(fits, coef), "coef.rds")\n', file = script, append = TRUE)
    run <- callr::rscript(script, wd = run_dir, stderr = "2>&1", libpath = .libPaths(),
                            show = FALSE, fail_on_status = FALSE)
    expect_identical(run$status, 0L, info = run$stdout)
    expect_equal(readRDS(file.path(run_dir, "coef.rds")), list(gt = coef(gt), st = coef(st)))
    expect_true(file.exists(file.path(run_dir, "fit-gt.png")))

    # The app's folder holds the copy of the upload and the job's log.
    written <- list.files(app_dir, recursive = TRUE)
    expect_true("upload/T01.csv" %in% written)
    expect_true(all(grepl("^upload/T01\\.csv$|^calibration-.*\\.log$", written)),
                info = paste(written, collapse = ", "))
  })
})

test_that("the script for one model with an automatic length leaves chain_len out", {
  s <- app_script("a b.csv", list(y = c("Strain", "Stress"), deformation = "percent",
                                  offset = "auto"), "gt", NULL, 4, 3)
  expect_true(any(s == 'raw <- read_tensile("a b.csv")'))
  expect_true(any(s == paste0('d <- prepare_tensile(raw, y = c("Strain", "Stress"), ',
                              'deformation = "percent", offset = "auto")')))
  expect_true(any(s == 'fit_gt <- calibrate(d, model = "gt", n_chains = 4)'))
  expect_false(any(grepl("compare_fits", s)))
  expect_silent(parse(text = s))
})

test_that("Cancel ends the calibration and the processes of its chains within 2 s", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  path <- export_file(metadata_style(), dir = dir, name = "T01.csv")
  shiny::testServer(specimen_server, args = list(dir = dir), {
    state <- session$getReturned()
    session$setInputs(file = upload(path), xcol = "Extension", ycol = "Load", deformation = "",
                      unit = "", area = "", gauge_length = "", branch = "last",
                      offset = "none", offset_value = 0, preload = NA, max_points = 65535,
                      reduce = "bin", model = "gt", chain_len = 2e7, n_chains = 2, seed = 1)
    session$setInputs(run = 1)
    proc <- state$job$proc
    # Wait until the chains run in their own processes.
    children <- list()
    deadline <- Sys.time() + 20
    while (length(children) < 2 && Sys.time() < deadline) {
      Sys.sleep(0.1)
      children <- tryCatch(ps::ps_children(proc$as_ps_handle(), recursive = TRUE),
                           error = function(e) list())
    }
    expect_gte(length(children), 2)
    t0 <- Sys.time()
    session$setInputs(cancel = 1)
    alive <- function() {
      c(proc$is_alive(), vapply(children, function(h) {
        ps::ps_is_running(h) && ps::ps_status(h) != "zombie"
      }, logical(1)))
    }
    while (any(alive()) && Sys.time() - t0 < 2) Sys.sleep(0.05)
    expect_false(any(alive()))
    expect_null(state$job)
    expect_match(html(output$message), "cancelled")
  })
})

test_that("a spreadsheet upload is read and its columns offered by name and unit", {
  sheet <- test_path("fixtures", "tensile-sheet.xlsx")
  skip_if_not_installed("readxl")
  dir <- withr::local_tempdir()
  shiny::testServer(specimen_server, args = list(dir = dir), {
    session$setInputs(file = upload(sheet), xcol = "Displacement", ycol = "Force",
                      deformation = "", unit = "", area = "", gauge_length = "",
                      branch = "last", offset = "none", offset_value = 0, preload = NA,
                      max_points = 65535, reduce = "bin")
    expect_match(output$reading, "tensile-sheet\\.xlsx \\(spreadsheet")
    expect_identical(nrow(prepared()$value), 51L)
    expect_match(output$preparation, "gauge length 20 mm")
  })
  r <- read_tensile(sheet, quiet = TRUE)
  expect_identical(app_guess_columns(names(r$data)), c(x = "Displacement", y = "Force"))
})

test_that("bad input gets a message in the app", {
  dir <- withr::local_tempdir()
  not_table <- export_file(c("Dear colleague,", "the tendon broke at the grip.",
                             "Best wishes"), ext = "txt", dir = dir)
  no_numbers <- export_file(c("Specimen,Operator", "T01,Ann", "T02,Bob", "T03,Cy"), dir = dir)
  constant <- export_file(c("Stretch,Stress", sprintf("%.3f,1", seq(1, 1.1, by = 0.01))),
                          dir = dir)
  good <- export_file(metadata_style(), dir = dir)
  shiny::testServer(specimen_server, args = list(dir = dir), {
    session$setInputs(file = upload(not_table, "letter.txt"))
    expect_match(html(output$message), "letter\\.txt could not be read as a table")
    session$setInputs(file = upload(no_numbers, "people.csv"))
    expect_match(html(output$message), "people\\.csv")
    expect_match(html(output$message), "alert-danger")

    session$setInputs(file = upload(constant, "flat.csv"), xcol = "Stretch", ycol = "Stress",
                      deformation = "", unit = "", area = "", gauge_length = "",
                      branch = "last", offset = "none", offset_value = 0, preload = NA,
                      max_points = 65535, reduce = "bin")
    expect_match(html(output$message), "could not be prepared")
    session$setInputs(run = 1)
    expect_match(html(output$message), "no prepared curve")

    # An extension without a gauge length is refused with the reason.
    session$setInputs(file = upload(good, "T01.csv"), xcol = "Extension", ycol = "Load",
                      gauge_length = "abc")
    expect_match(html(output$message), "could not be prepared.*gauge")
  })
})

test_that("a curve longer than the app takes is reduced, and the app says so", {
  # The same path as a file of more than a million rows, lowered to a size
  # a test can read quickly.
  dir <- withr::local_tempdir()
  x <- seq(1, 1.1, length.out = 3000)
  path <- export_file(c("Stretch,Stress", sprintf("%.7f,%.6f", x, 100 * (x - 1)^2)), dir = dir)
  shiny::testServer(specimen_server, args = list(dir = dir, huge_rows = 2000), {
    session$setInputs(file = upload(path), xcol = "Stretch", ycol = "Stress",
                      deformation = "", unit = "MPa", area = "", gauge_length = "",
                      branch = "last", offset = "none", offset_value = 0, preload = NA,
                      max_points = 1000, reduce = "bin")
    expect_identical(nrow(prepared()$value), 1000L)
    expect_match(html(output$message), "3,000 rows, more than 2,000.*reduced to 1,000 points")
  })
  # Under a million rows, no such note.
  expect_null(app_prepare(read_tensile(path, quiet = TRUE), list(y = c("Stretch", "Stress")))$note)
})

test_that("a study tab calibrates the uploads by group and shows the group ratios", {
  dir <- withr::local_tempdir()
  paths <- vapply(c("A1", "A2", "B1", "B2"), function(id) {
    export_file(metadata_style(id, stress_factor = if (startsWith(id, "B")) 1.5 else 1),
                dir = dir, name = paste0(id, ".csv"))
  }, "")
  shiny::testServer(study_server, args = list(dir = file.path(dir, "app"),
                                             population_args = list(iter = 4000, burn_in = 1000)), {
    state <- session$getReturned()
    session$setInputs(files = upload(paths), xcol = "Extension", ycol = "Tensile stress", model = "gt",
                      chain_len = 3000, n_chains = 2, workers = 2, seed = 3,
                      group_1 = "a", group_2 = "a", group_3 = "b", group_4 = "b")
    expect_match(html(output$groups), "A1.*A2.*B1.*B2")
    expect_identical(attr(prepared()$value, "groups")$group, c("a", "a", "b", "b"))
    session$setInputs(run = 1)
    finish_job(session, state)
    expect_null(state$error)
    expect_s3_class(state$result$study, "quillmere_study")
    expect_match(output$study, "Study of 4 specimens")
    # Group b was written with stresses 1.5 times a's: its fibril modulus too.
    tab <- contrasts()
    fib <- tab[tab$parameter == "fib_modulus", ]
    expect_identical(fib$coefficient, "groupb")
    expect_equal(fib$median, 1.5, tolerance = 0.05)
    files <- utils::unzip(output$dl_zip, list = TRUE)$Name
    expect_true(all(c("study.rds", "population.rds", "group-ratios.csv") %in% files))
  })
  # One file is not a study.
  shiny::testServer(study_server, args = list(dir = file.path(dir, "app2")), {
    session$setInputs(files = upload(paths[1]))
    expect_match(html(output$message), "at least two exports")
  })
})

test_that("one long export with a specimen column is a study, with each specimen's state shown as it runs", {
  dir <- withr::local_tempdir()
  path <- export_file(long_style(c("A", "B", "C"), c(1, 1, 1.4)), dir = dir, name = "long.csv")
  expect_identical(app_guess_specimen_column(c("Specimen", "Donor", "Strain", "Stress"),
                                             c("Specimen", "Donor")), "Specimen")
  expect_identical(app_guess_specimen_column(c("Run", "Donor", "Strain"), c("Run", "Donor")),
                   "Run")
  expect_identical(app_guess_specimen_column(c("Strain", "Stress")), "")
  app_dir <- file.path(dir, "app")
  # Long enough that each specimen runs through several polls of its state
  # (with 2000 rows a calibration ends within one poll).
  chain_len <- 1e6
  shiny::testServer(study_server, args = list(dir = app_dir,
                                             population_args = list(iter = 4000, burn_in = 1000)), {
    state <- session$getReturned()
    session$setInputs(files = upload(path))
    # The drop-down offers the columns without numbers first.
    expect_identical(single()$value$other_columns, c("Specimen", "Donor"))
    expect_match(html(output$message), "specimen column")
    # A column of measurements is not taken for one that names specimens.
    session$setInputs(specimen_col = "Strain")
    expect_match(html(output$message), "does not look like a specimen column")
    session$setInputs(specimen_col = "Specimen", xcol = "Strain", ycol = "Stress", model = "gt",
                      chain_len = chain_len, n_chains = 2, workers = 2, seed = 5,
                      group_1 = "a", group_2 = "a", group_3 = "b")
    expect_match(html(output$groups), "A.*B.*C")
    expect_identical(names(prepared()$value), c("A", "B", "C"))

    session$setInputs(run = 1)
    expect_identical(status()$state, rep("waiting", 3))
    expect_match(html(output$progress), "0 of 3 specimens calibrated")
    seen <- character()
    job <- state$job
    while (job$proc$is_alive()) {
      Sys.sleep(0.1)
      session$elapse(500)
      seen <- union(seen, status()$state)
    }
    session$elapse(300)
    expect_null(state$error)
    expect_true(all(c("running", "waiting") %in% seen), info = paste(seen, collapse = ", "))
    expect_true(all(seen %in% c("waiting", "running", "done", "done, with warnings")))

    # After the run, the table is the study's: the same as calibrate_study()
    # gives directly for the split export.
    final <- status()
    expect_identical(final$specimen, c("A", "B", "C"))
    expect_identical(final$group, c("a", "a", "b"))
    expect_true(all(final$state %in% c("done", "done, with warnings")))
    tab <- data.frame(specimen = c("A", "B", "C"), group = c("a", "a", "b"))
    direct <- withr::with_seed(5, suppressWarnings(calibrate_study(
      prepare_tensile(read_tensile(path, specimen_column = "Specimen", specimen_table = tab,
                                   quiet = TRUE), y = c("Strain", "Stress"), quiet = TRUE),
      chain_len = chain_len, n_chains = 2)))
    stats <- as.data.frame(direct)
    expect_equal(final$`max R-hat`, vapply(c("A", "B", "C"), function(id) {
      max(stats$rhat[stats$specimen == id])
    }, 0), ignore_attr = TRUE)
    expect_equal(as.data.frame(state$result$study), stats)
    expect_match(output$specimen_status, "max R-hat.*done")

    # The same table from the run's folder as it was part-way: the record of
    # C not yet written, C started or not, and after a Cancel.
    folder <- shiny::isolate(state$run$output_dir)
    part <- file.path(dir, "part")
    dir.create(part)
    keep <- list.files(folder, full.names = TRUE)
    file.copy(keep[!startsWith(basename(keep), "C-")], part)
    cache <- new.env()
    mid <- app_read_partial_study(part, cache)
    expect_identical(app_specimen_status(c("A", "B", "C"), tab, mid, started = 1:3)$state[3],
                     "running")
    waiting <- app_specimen_status(c("A", "B", "C"), tab, mid, started = 1:2)
    expect_identical(waiting$state[3], "waiting")
    expect_identical(waiting[1:2, ], final[1:2, ], ignore_attr = TRUE)
    expect_identical(app_specimen_status(c("A", "B", "C"), tab, mid, 1:3, ended = TRUE)$state[3],
                     "stopped")
    expect_identical(app_specimen_status(c("A", "B", "C"), tab, NULL, 1, ended = TRUE)$state,
                     c("stopped", "not started", "not started"))
    files <- utils::unzip(output$dl_zip, list = TRUE)$Name
    expect_true("specimens.csv" %in% files)
  })
})
