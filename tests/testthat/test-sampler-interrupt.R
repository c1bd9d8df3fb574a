# A user interrupt ends a sampler run. Each run below goes on in a forked
# child R long after SIGINT reaches it; the call must end soon after as R's
# interrupt condition, with R's random-number state saved as after any
# failure, and the child's next run must give the usual result. (Under
# valgrind and the sanitizers the checks also see that nothing the run had
# allocated is lost.)

# Valgrind and AddressSanitizer slow everything down many times over: there
# the call only has to end well before the run could have finished.
under_memory_checker <- function() grepl("asan|valgrind|vgpreload", Sys.getenv("LD_PRELOAD"))

# Runs `args` in a forked child, sends SIGINT a second after the call has
# begun and collects what the child saw: the condition that ended the call,
# the seconds from the signal to the end of the call, whether R's stream had
# moved, and the result of a short run with `next_args` and seed 2 after it.
# NULL when the child has not finished within `limit` seconds. The child is
# left to exit by itself (under valgrind its leak check runs then).
interrupt_run <- function(model, args, next_args, limit) {
  started <- tempfile()
  done <- tempfile()
  on.exit(unlink(c(started, done)))
  job <- parallel::mcparallel({
    set.seed(1)
    before <- .Random.seed
    file.create(started)
    ended <- tryCatch({
      run_sampler(model, args)
      NULL
    }, interrupt = function(e) e)
    end_time <- Sys.time()
    moved <- !identical(.Random.seed, before)
    set.seed(2)
    next_run <- run_sampler(model, next_args)
    file.create(done)
    list(ended = ended, end_time = end_time, moved = moved, next_run = next_run)
  }, mc.set.seed = FALSE, silent = TRUE)
  wait_until <- Sys.time() + limit
  wait_for <- function(path) {
    while (!file.exists(path) && Sys.time() < wait_until) Sys.sleep(0.01)
    file.exists(path)
  }
  wait_for(started)
  Sys.sleep(1)
  signal_time <- Sys.time()
  tools::pskill(job$pid, tools::SIGINT)
  if (!wait_for(done)) tools::pskill(job$pid, tools::SIGKILL)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  # Under valgrind the child's leak check runs after it has sent its result:
  # wait until it has exited (gone, or a zombie).
  stat <- sprintf("/proc/%d/stat", job$pid)
  running <- function() {
    line <- tryCatch(readLines(stat, warn = FALSE), condition = function(e) "")
    length(line) == 1 && grepl("\\) [^Z] ", line)
  }
  while (running() && Sys.time() < wait_until + 60) Sys.sleep(0.05)
  if (is.null(res)) return(NULL)
  if (inherits(res, "try-error")) stop("the child failed: ", res)
  res$late <- as.numeric(difftime(res$end_time, signal_time, units = "secs"))
  res
}

test_that("an interrupt ends a run within a second or two as R's interrupt condition", {
  skip_on_cran()
  skip_on_os("windows")
  slow <- under_memory_checker()
  cases <- list(
    # The largest data set the likelihood takes: a third of a millisecond
    # an iteration, and only a few iterations between checks. Uninterrupted,
    # each run would take half a minute or more.
    list(model = sampler_models$gt, n = 65535, chain_len = 1e5),
    # A smaller one: many iterations between checks.
    list(model = sampler_models$st, n = 4000, chain_len = 1e6)
  )
  for (case in cases) {
    model <- case$model
    label <- paste(model$name, "n =", case$n)
    data <- sampler_data(model, n = case$n)
    args <- sampler_args(model, data = data, chain_len = case$chain_len, batch_len = 100,
                         adapt_end = case$chain_len, use_window = TRUE, window_len = 500)
    next_args <- sampler_args(model, chain_len = 30)
    res <- interrupt_run(model, args, next_args, limit = if (slow) 600 else 30)
    expect_false(is.null(res), label = paste(label, "child ended"))
    if (is.null(res)) next
    expect_identical(class(res$ended), c("interrupt", "condition"), label = label)
    expect_lt(res$late, if (slow) 20 else 2, label = label)
    expect_true(res$moved, label = paste(label, "R's stream saved"))
    set.seed(2)
    expect_identical(res$next_run, run_sampler(model, next_args), label = label)
  }
})
