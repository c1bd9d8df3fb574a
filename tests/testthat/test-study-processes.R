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

# R lines for a child that runs a study under plan(multisession) whose first
# specimen is quick and the others far longer than the test waits, is
# interrupted, waits for the file `go`, and then calls calibrate_study()
# again in the same session with quick settings (which resume the first
# specimen if it was written), saving its status table to `result2`.
child_interrupted <- function(data_path, dir, log, result, go, result2) {
  # 3e7 rows take some 15 s here (1e6 half a second, which a loaded
  # machine may finish before the interrupt arrives).
  slow <- paste0(", n_chains = 1, chain_len = 3e7, overrides = list(S01 = list(",
                 "chain_len = 1000)), init = ", paste(deparse(gt_truth), collapse = ""))
  study <- child_study(data_path, dir, log, result, plan = "future::multisession, workers = 2",
                       args = slow)
  at <- grep("^res <- tryCatch", study)
  c(sprintf("cat('parent', '-', Sys.getpid(), '\\n', file = %s)", deparse(log)),
    study[seq_len(at - 1)],
    sprintf("cat('go', '-', 0, '\\n', file = %s, append = TRUE)", deparse(log)),
    study[-seq_len(at - 1)],
    sprintf("while (!file.exists(%s)) Sys.sleep(0.05)", deparse(go)),
    "set.seed(7)",
    "res2 <- tryCatch(calibrate_study(d, groups = 'donor', output_dir = ",
    sprintf("  %s, n_chains = 1, chain_len = 1000, init = %s)$specimens,", deparse(dir),
            paste(deparse(gt_truth), collapse = "")),
    "  error = function(e) conditionMessage(e))",
    sprintf("saveRDS(res2, %s)", deparse(result2)))
}

# The multisession workers of a local R process (parallelly names the
# parent on their command line).
session_workers <- function(pid) {
  out <- suppressWarnings(system2("pgrep", c("-f", paste0("parallelly.parent=", pid)),
                                  stdout = TRUE, stderr = FALSE))
  setdiff(as.integer(out), NA)
}

test_that("an interrupt at any moment stops the workers and keeps the files and the session", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "timing under a memory checker")
  skip_if_not(nzchar(Sys.which("pgrep")), "pgrep is needed to find the workers")
  d <- study_data(5)
  data_path <- tempfile(fileext = ".rds")
  saveRDS(d, data_path)
  started <- function(ev) ev$specimen[ev$event == "start"]
  # Before any worker has reported, while two specimens are computing, and
  # after the quick one has been written with two slow ones computing.
  moments <- list(
    before_reports = function(ev) "go" %in% ev$event,
    during = function(ev) length(started(ev)) >= 2,
    after_one_done = function(ev) {
      "S01" %in% ev$specimen[ev$event == "end"] && sum(started(ev) != "S01") >= 2
    })
  # A child left running by a failed expectation goes at the end.
  children <- data.frame(pid = integer(0), done = character(0))
  on.exit(for (k in seq_len(nrow(children))) {
    if (!file.exists(children$done[k])) tools::pskill(children$pid[k], tools::SIGKILL)
    tools::pskill(session_workers(children$pid[k]), tools::SIGKILL)
  }, add = TRUE)
  for (moment in names(moments)) {
    dir <- tempfile("interrupted")
    log <- tempfile()
    result <- tempfile()
    go <- tempfile()
    result2 <- tempfile()
    start_child(child_interrupted(data_path, dir, log, result, go, result2))
    expect_true(wait_for(function() length(child_pid(log)) && !is.na(child_pid(log))),
                label = moment)
    parent <- child_pid(log)
    children <- rbind(children, data.frame(pid = parent, done = result2))
    expect_true(wait_for(function() length(session_workers(parent)) >= 2), label = moment)
    expect_true(wait_for(function() moments[[moment]](read_events(log)), 120), label = moment)
    # In the call, before the futures have reported back.
    if (moment == "before_reports") Sys.sleep(0.3)
    workers <- unique(c(session_workers(parent),
                        read_events(log)$pid[read_events(log)$event %in% c("start", "end")]))
    tools::pskill(parent, tools::SIGINT)
    expect_true(wait_for(function() file.exists(result), 30), label = moment)
    expect_identical(readRDS(result), "interrupted", label = moment)
    written <- record_files(dir)
    Sys.sleep(2)
    # Nothing computes or writes on.
    expect_false(any(vapply(workers, process_alive, logical(1))), label = moment)
    expect_identical(record_files(dir), written, label = moment)
    if (moment == "after_one_done") {
      expect_length(written, 1)
      expect_match(written, "^S01-")
    }
    # The next call in the same session works under the same plan, and
    # resumes what was written.
    file.create(go)
    expect_true(wait_for(function() file.exists(result2), 120), label = moment)
    sp <- readRDS(result2)
    expect_true(is.data.frame(sp), label = paste(moment, if (is.character(sp)) sp))
    if (is.data.frame(sp)) {
      expect_identical(sp$status, rep("done", 5), label = moment)
      expect_identical(sum(sp$resumed), length(written), label = moment)
    }
  }
})
