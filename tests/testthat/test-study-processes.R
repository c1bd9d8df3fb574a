# A study in a child R process that is killed or interrupted: what was
# written stays, a second call finishes the rest and equals an uninterrupted
# study, and an interrupt leaves no worker computing.

# R lines for a child that runs the study of `data_path` with `args`
# (deparsed calibrate_study() arguments), logging every specimen event to
# `log` and saving the outcome (or "interrupted") to `result`.
child_study <- function(data_path, dir, log, result, plan = "future::sequential", args = "") {
  c("library(Quillmere)",
    sprintf("future::plan(%s)", plan),
    sprintf("d <- readRDS(%s)", deparse(data_path)),
    "set.seed(7)",
    "events <- function(e) {",
    sprintf("  cat(e$event, e$specimen, e$pid, '\\n', file = %s, append = TRUE)", deparse(log)),
    "}",
    "res <- tryCatch(withCallingHandlers(",
    sprintf("  calibrate_study(d, groups = 'donor', output_dir = %s%s),", deparse(dir), args),
    "  quillmere_specimen_event = events), interrupt = function(e) 'interrupted')",
    sprintf("saveRDS(res, %s)", deparse(result)))
}

# The events of a child's log: data frame with event, specimen and pid.
read_events <- function(log) {
  if (!file.exists(log)) return(data.frame(event = character(0), specimen = character(0),
                                           pid = integer(0)))
  utils::read.table(log, col.names = c("event", "specimen", "pid"),
                    colClasses = c("character", "character", "integer"))
}

child_pid <- function(log) {
  ev <- read_events(log)
  ev$pid[1]
}

test_that("a study killed after some specimens resumes to the uninterrupted result", {
  skip_on_os("windows")
  skip_if(under_valgrind(), "the resumed and the reference study are too slow under valgrind")
  d <- study_data(6)
  data_path <- tempfile(fileext = ".rds")
  saveRDS(d, data_path)
  dir <- tempfile("killed")
  log <- tempfile()
  settings <- paste0(", chain_len = 10000, n_chains = 2, init = ",
                     paste(deparse(gt_truth), collapse = ""))
  start_child(child_study(data_path, dir, log, tempfile(), args = settings))
  expect_true(wait_for(function() length(record_files(dir)) >= 2))
  tools::pskill(child_pid(log), tools::SIGKILL)
  expect_true(wait_for(function() !process_alive(child_pid(log)), 10))
  n_written <- length(record_files(dir))
  expect_lt(n_written, 6)
  set.seed(7)
  resumed <- calibrate_study(d, groups = "donor", output_dir = dir, chain_len = 10000,
                             n_chains = 2, init = gt_truth)
  expect_identical(sum(resumed$specimens$resumed), n_written)
  expect_length(list.files(dir, pattern = "^\\.part-", all.files = TRUE), 0)
  set.seed(7)
  whole <- calibrate_study(d, groups = "donor", chain_len = 10000, n_chains = 2,
                           init = gt_truth)
  expect_identical(as.data.frame(resumed), as.data.frame(whole))
  expect_identical(resumed[["S06"]], whole[["S06"]])
})

test_that("an interrupt returns, stops the busy workers and keeps what was written", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "timing under a memory checker")
  d <- study_data(5)
  data_path <- tempfile(fileext = ".rds")
  saveRDS(d, data_path)
  dir <- tempfile("interrupted")
  log <- tempfile()
  result <- tempfile()
  # The first specimen is quick; the others would take far longer than the
  # test waits for them.
  slow <- ", n_chains = 1, chain_len = 1e6, overrides = list(S01 = list(chain_len = 1000))"
  start_child(c(sprintf("cat('parent', '-', Sys.getpid(), '\\n', file = %s)", deparse(log)),
                child_study(data_path, dir, log, result,
                            plan = "future::multisession, workers = 2", args = slow)))
  busy <- function() {
    ev <- read_events(log)
    started <- ev$specimen[ev$event == "start"]
    "S01" %in% ev$specimen[ev$event == "end"] && sum(started != "S01") >= 2
  }
  expect_true(wait_for(busy, 120))
  ev <- read_events(log)
  workers <- unique(ev$pid[ev$event %in% c("start", "end")])
  tools::pskill(child_pid(log), tools::SIGINT)
  expect_true(wait_for(function() file.exists(result), 30))
  expect_identical(readRDS(result), "interrupted")
  expect_true(wait_for(function() !any(vapply(workers, process_alive, logical(1))), 10))
  expect_length(record_files(dir), 1)
  expect_match(record_files(dir), "^S01-")
})
