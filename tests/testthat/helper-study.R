# Fixtures for the tests of calibrate_study(): small studies, child R
# processes and the detection of a run under valgrind.

# A long data frame of `n` specimens (synthetic GT data, each with its own
# noise and a stiffness factor) with a donor column.
study_data <- function(n = 3, points = 25) {
  do.call(rbind, lapply(seq_len(n), function(k) {
    d <- synthetic_data(n = points, seed = 100 + k)
    d$stress <- d$stress * (0.9 + 0.1 * k)
    cbind(specimen = sprintf("S%02d", k), donor = c("d1", "d2")[1 + k %% 2], d)
  }))
}

# The settings of the small calibrations of these tests.
study_settings <- list(chain_len = 1000, n_chains = 2)

# A start for the GT model, so that the tests skip the start search.
study_init <- list(init = gt_truth)

small_study <- function(x = study_data(), ..., seed = 7) {
  set.seed(seed)
  do.call(calibrate_study, c(list(x, groups = "donor"), study_settings, list(...)))
}

# TRUE when the suite runs under valgrind (its preload library is in the
# environment), where R itself runs some fifty times slower.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"))

# Starts `code` (a character vector of R lines) in a child Rscript with the
# package library of this session; returns the path of its output file.
start_child <- function(code) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".out")
  writeLines(code, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = out, stderr = out, wait = FALSE, env = paste0("R_LIBS=", shQuote(libs)))
  out
}

# Waits (polling) until `cond()` holds or `timeout` seconds have passed.
wait_for <- function(cond, timeout = 60) {
  end <- Sys.time() + timeout
  while (!cond() && Sys.time() < end) Sys.sleep(0.05)
  cond()
}

# Specimen records (not fits) in an output folder.
record_files <- function(dir) {
  f <- list.files(dir, pattern = "\\.rds$")
  f[!grepl("\\.fits\\.rds$", f)]
}

process_alive <- function(pid) file.exists(file.path("/proc", pid))
