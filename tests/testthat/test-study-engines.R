# calibrate_study() on real future engines: each gives the results of the
# sequential plan, with the specimens run in other processes.

engine_reference <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) cache <<- small_study(study_data(4), init = gt_truth)
    cache
  }
})

# Runs the small study of four specimens under the current plan and checks it
# against the sequential one; returns the ids of the processes that ran it.
expect_sequential_results <- function(label, d = study_data(4)) {
  pids <- integer(0)
  st <- withCallingHandlers(small_study(d, init = gt_truth),
                            quillmere_specimen_event = function(e) pids <<- c(pids, e$pid))
  reference <- engine_reference()
  expect_identical(as.data.frame(st), as.data.frame(reference), label = label)
  expect_identical(st[["S04"]]$chains, reference[["S04"]]$chains, label = label)
  expect_false(Sys.getpid() %in% pids, label = label)
  unique(pids)
}

test_that("multisession, a socket cluster, multicore and nested plans match sequential", {
  skip_if(under_valgrind(), "several R processes per engine; too slow under valgrind")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  engines <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() future::plan(future::cluster, workers = 2),
    # Two levels: two specimens at a time, each with its two chains forked.
    nested = function() {
      future::plan(list(future::tweak(future::multisession, workers = 2),
                        future::tweak(future::multicore, workers = 2)))
    })
  if (.Platform$OS.type == "unix") {
    engines$multicore <- function() future::plan(future::multicore, workers = 2)
  }
  for (name in names(engines)) {
    engines[[name]]()
    expect_gte(length(expect_sequential_results(name)), 2)
  }
})

test_that("the batchtools local backend matches sequential and records failures", {
  skip_if_not_installed("future.batchtools")
  skip_if(under_valgrind(), "one R process per specimen; too slow under valgrind")
  old <- options(future.cache.path = tempfile("batchtools"))
  on.exit(options(old), add = TRUE)
  old_plan <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_sequential_results("batchtools_local")
  d <- study_data(2)
  d$stress[d$specimen == "S02"][3] <- Inf
  expect_warning(st <- small_study(d, init = gt_truth), "1 of 2 specimens failed")
  expect_identical(st$specimens$status, c("done", "failed"))
})
