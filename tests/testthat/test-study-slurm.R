# calibrate_study() as Slurm jobs through future.batchtools, with the job
# template the package ships, on a real cluster: the results equal the
# sequential ones, and a cancelled job, a failing specimen and an interrupted
# submitting session behave as documented. These run only against a cluster
# started for them (CI starts one with tools/slurm-cluster.sh), once, in the
# plain test run.

slurm_template <- function() system.file("templates", "slurm.tmpl", package = "Quillmere")

# Output lines of a Slurm command, or NULL when it fails or hangs.
slurm_command <- function(cmd, args) {
  if (!nzchar(Sys.which(cmd))) return(NULL)
  out <- suppressWarnings(tryCatch(system2(cmd, args, stdout = TRUE, stderr = FALSE, timeout = 20),
                                   error = function(e) NULL))
  if (!is.null(attr(out, "status"))) return(NULL)
  out
}

# The tests run where QUILLMERE_SLURM=up says that a cluster was started for
# them (DIR/env of tools/slurm-cluster.sh sets it with SLURM_CONF), never on
# whatever cluster the Slurm commands would otherwise reach.
skip_unless_slurm <- function() {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")),
          "the Slurm tests run once, in the test run without a memory checker")
  skip_if_not(identical(Sys.getenv("QUILLMERE_SLURM"), "up"),
              paste("no Slurm cluster for the tests (tools/slurm-cluster.sh start DIR starts one;",
                    ". DIR/env points the tests at it)"))
  skip_if_not_installed("future.batchtools")
  state <- slurm_command("sinfo", c("-h", "-o", "%t"))
  if (!any(state %in% c("idle", "mix", "alloc", "comp"))) {
    stop("QUILLMERE_SLURM=up, but no Slurm cluster answers to sinfo (SLURM_CONF=",
         Sys.getenv("SLURM_CONF"), ")")
  }
}

# The jobs of the cluster that are pending, running or completing.
slurm_active_jobs <- function() {
  slurm_command("squeue", c("-h", "-t", "PD,R,CG,S", "-o", "%A"))
}

# Completed jobs (squeue lists them for a minute after they end).
slurm_completed_jobs <- function() {
  slurm_command("squeue", c("-h", "-t", "CD", "-o", "%A"))
}

# A plan of Slurm jobs with the shipped template; `nested` chain processes
# per job on a second level.
slurm_plan <- function(ncpus = 1, nested = NULL) {
  top <- future::tweak(future.batchtools::batchtools_slurm, template = slurm_template(),
                       resources = list(ncpus = ncpus, memory = "1G", walltime = 300))
  if (is.null(nested)) future::plan(top) else {
    future::plan(list(top, future::tweak(future::multicore, workers = nested)))
  }
}

# The registries of the jobs go to a folder of their own (the nodes must
# see it; here they are this machine).
local_slurm_plan <- function(..., env = parent.frame()) {
  withr::local_options(future.cache.path = tempfile("slurm-futures"), .local_envir = env)
  old_plan <- future::plan()
  withr::defer(future::plan(old_plan), envir = env)
  slurm_plan(...)
}

slurm_reference <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      old <- future::plan(future::sequential)
      on.exit(future::plan(old))
      cache <<- small_study(study_data(4), init = gt_truth)
    }
    cache
  }
})

expect_reference <- function(st, label) {
  reference <- slurm_reference()
  expect_identical(as.data.frame(st), as.data.frame(reference), label = label)
  expect_identical(st[["S04"]]$chains, reference[["S04"]]$chains, label = label)
}

# Waits until the cluster has no job left pending, running or completing.
wait_for_empty_queue <- function(timeout = 60) {
  wait_for(function() identical(length(slurm_active_jobs()), 0L), timeout)
}

test_that("Slurm jobs, alone and with chains forked inside each job, match sequential", {
  skip_unless_slurm()
  local_slurm_plan(ncpus = 1)
  before <- slurm_completed_jobs()
  expect_reference(small_study(study_data(4), init = gt_truth), "batchtools_slurm")
  # Every specimen was a job of its own. (A job's result is read before
  # Slurm has seen the job end.)
  expect_true(wait_for_empty_queue())
  expect_gte(length(setdiff(slurm_completed_jobs(), before)), 4)

  slurm_plan(ncpus = 2, nested = 2)
  expect_reference(small_study(study_data(4), init = gt_truth),
                   "batchtools_slurm with multicore inside")
})

test_that("the template hands the job the library paths of the submitting session", {
  skip_unless_slurm()
  local_slurm_plan()
  # As for a package in a personal library named in the session only: the
  # job's environment, copied from this one, says nothing of .libPaths().
  withr::local_envvar(R_LIBS = NA, R_LIBS_USER = NA, R_LIBS_SITE = NA)
  st <- small_study(study_data(1), init = gt_truth)
  expect_identical(st$specimens$status, "done")
})

test_that("a job waiting in the queue is not taken for expired where USER is not set", {
  skip_unless_slurm()
  local_slurm_plan()
  # batchtools lists the jobs of "$USER"; without USER it would see none and
  # give up on the study's job a few seconds after submitting it. A job on
  # every CPU of the node keeps it queued for longer than that.
  withr::local_envvar(USER = NA)
  expect_true(wait_for_empty_queue())
  cpus <- slurm_command("sinfo", c("-h", "-N", "-o", "%c"))[1]
  blocker <- slurm_command("sbatch", c("--parsable", paste0("--cpus-per-task=", cpus),
                                       "--job-name=quillmere-blocker", "--output=/dev/null",
                                       "--wrap", shQuote("sleep 8")))
  expect_true(wait_for(function() {
    identical(slurm_command("squeue", c("-h", "-t", "R", "-j", blocker, "-o", "%A")), blocker)
  }, 30))
  st <- small_study(study_data(1), init = gt_truth)
  expect_identical(st$specimens$status, "done")
  expect_identical(Sys.getenv("USER", NA), NA_character_)
})

test_that("a failing specimen is recorded as failed in its job and the others are done", {
  skip_unless_slurm()
  local_slurm_plan()
  d <- study_data(3)
  d$stress[d$specimen == "S02"][3] <- Inf
  dir <- tempfile("slurm-failing")
  expect_warning(st <- small_study(d, init = gt_truth, output_dir = dir),
                 "1 of 3 specimens failed.*S02: stress must contain finite values")
  expect_identical(st$specimens$status, c("done", "failed", "done"))
  expect_match(st$specimens$message[2], "finite")
  # The failure is in the record too: a second call tries it again and
  # reads the others back.
  expect_warning(again <- small_study(d, init = gt_truth, output_dir = dir), "1 of 3")
  expect_identical(again$specimens$resumed, c(TRUE, FALSE, TRUE))
})

test_that("a job cancelled with scancel stops the call and the next call resumes", {
  skip_unless_slurm()
  # The expired future's finalizer would print its error once more as R
  # exits, after the totals of the test run; its registry goes with tempdir().
  withr::local_options(future.finalize = FALSE)
  local_slurm_plan()
  d <- study_data(4)
  dir <- tempfile("slurm-cancelled")
  cancelled <- tempfile()
  # Cancels the job of the second specimen as soon as it runs; the jobs of
  # the tests before must have left the queue, since they have the same names.
  expect_true(wait_for_empty_queue())
  watcher <- sprintf(paste(
    "for i in $(seq 1 600); do",
    "  id=$(squeue -h -t R -n future_lapply-2 -o %%A 2>/dev/null | head -n 1);",
    "  if [ -n \"$id\" ]; then scancel \"$id\"; echo \"$id\" > %s; exit 0; fi;",
    "  sleep 0.1;",
    "done"), shQuote(cancelled))
  system2("bash", c("-c", shQuote(watcher)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  expect_error(small_study(d, init = gt_truth, output_dir = dir),
               "worker ended unexpectedly.*CANCELLED.*call calibrate_study\\(\\) again")
  expect_true(file.exists(cancelled))
  # The other jobs are the scheduler's: they finish on their own.
  expect_true(wait_for_empty_queue())
  written <- record_files(dir)
  expect_false(any(startsWith(written, "S02-")))
  resumed <- small_study(d, init = gt_truth, output_dir = dir)
  expect_identical(sum(resumed$specimens$resumed), length(written))
  expect_false(resumed$specimens$resumed[2])
  expect_reference(resumed, "resumed after scancel")
})

test_that("after an interrupt of the submitting session the next call resumes", {
  skip_on_os("windows")
  skip_unless_slurm()
  d <- study_data(4)
  data_path <- tempfile(fileext = ".rds")
  saveRDS(d, data_path)
  dir <- tempfile("slurm-interrupted")
  result <- tempfile()
  started <- tempfile()
  child <- start_child(c(
    "library(Quillmere)",
    sprintf("options(future.cache.path = %s)", deparse(tempfile("slurm-futures"))),
    sprintf("future::plan(future.batchtools::batchtools_slurm, template = %s,",
            deparse(slurm_template())),
    "             resources = list(ncpus = 1, memory = '1G', walltime = 300), workers = 1)",
    sprintf("d <- readRDS(%s)", deparse(data_path)),
    sprintf("cat(Sys.getpid(), file = %s)", deparse(started)),
    "set.seed(7)",
    "res <- tryCatch(",
    sprintf("  calibrate_study(d, groups = 'donor', output_dir = %s, chain_len = 1000,",
            deparse(dir)),
    sprintf("                  n_chains = 2, init = %s),", paste(deparse(gt_truth), collapse = "")),
    "  interrupt = function(e) 'interrupted')",
    sprintf("saveRDS(res, %s)", deparse(result))))
  # One job at a time, interrupted once the first specimen is written: the
  # others are still to be submitted or running.
  expect_true(wait_for(function() length(record_files(dir)) >= 1, 120),
              info = paste(readLines(child), collapse = "\n"))
  tools::pskill(as.integer(readLines(started, warn = FALSE)), tools::SIGINT)
  expect_true(wait_for(function() file.exists(result), 30))
  expect_identical(readRDS(result), "interrupted")
  # The jobs already submitted are under Slurm's control: cancel them.
  left <- slurm_active_jobs()
  if (length(left)) system2("scancel", left)
  expect_true(wait_for_empty_queue())
  written <- record_files(dir)
  expect_lt(length(written), 4)
  local_slurm_plan()
  resumed <- small_study(d, init = gt_truth, output_dir = dir)
  expect_identical(sum(resumed$specimens$resumed), length(written))
  expect_reference(resumed, "resumed after an interrupt")
})
