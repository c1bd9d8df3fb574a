# Progress of a calibration: one line that updates (a cli progress bar) in
# an interactive session, a few plain lines otherwise. The counts come from
# the sampler's own progress lines, which each forked chain writes to a
# file of its own.

# Rough cost of one iteration in seconds for n data points (bench/bench.R
# measures the sampler): used only to decide whether a run is long enough
# to show progress.
iteration_seconds <- function(n) (2.5 + 0.0052 * n) * 1e-6

# Runs longer than this many seconds show their progress by default.
progress_after_seconds <- 3

# Whether calibrate() reports progress: verbose = TRUE always, FALSE never,
# NULL when the run is expected to take long.
wants_progress <- function(verbose, chain_len, n_chains, cores, n) {
  if (isTRUE(verbose)) return(TRUE)
  if (!is.null(verbose)) return(FALSE)
  rounds <- ceiling(n_chains / min(cores, n_chains))
  chain_len * rounds * iteration_seconds(n) > progress_after_seconds
}

# A reporter for `n_chains` chains of `chain_len` iterations: update(done,
# finished) with the iterations done over all chains and the number of
# chains finished, and close().
progress_reporter <- function(chain_len, n_chains, cores, label = NULL) {
  total <- chain_len * n_chains
  start <- proc.time()[["elapsed"]]
  what <- paste0(n_chains, " chain", if (n_chains > 1) "s", " of ",
                 format(chain_len, big.mark = ",", scientific = FALSE), " iterations on ",
                 cores, " core", if (cores > 1) "s", if (!is.null(label)) paste0(" (", label, ")"))
  if (interactive() || cli::is_dynamic_tty()) {
    env <- new.env()
    env$finished <- 0
    env$done_text <- "0"
    id <- cli::cli_progress_bar(
      total = total, clear = TRUE, .envir = env,
      format = paste0("Sampling {cli::pb_bar} {finished}/", n_chains, " chains done | ",
                      "{done_text}/", format(total, big.mark = ",", scientific = FALSE),
                      " iterations | {cli::pb_elapsed} elapsed | {cli::pb_eta} left"))
    return(list(
      update = function(done, finished) {
        env$finished <- finished
        env$done_text <- format(done, big.mark = ",", scientific = FALSE)
        cli::cli_progress_update(set = done, id = id, .envir = env)
      },
      close = function() cli::cli_progress_done(id = id, .envir = env)))
  }
  message("Sampling ", what)
  next_mark <- 0.25
  list(
    update = function(done, finished) {
      if (done / total < next_mark || done >= total) return(invisible())
      elapsed <- proc.time()[["elapsed"]] - start
      left <- elapsed * (total - done) / max(done, 1)
      message(sprintf("  %3.0f%% of the iterations, %d of %d chains done, %s elapsed, about %s left",
                      100 * done / total, finished, n_chains, format_seconds(elapsed),
                      format_seconds(left)))
      while (done / total >= next_mark) next_mark <<- next_mark + 0.25
    },
    close = function() {
      message("  done in ", format_seconds(proc.time()[["elapsed"]] - start))
    })
}

format_seconds <- function(s) {
  if (s < 60) sprintf("%.1f s", s) else sprintf("%d min %02d s", s %/% 60, round(s %% 60))
}

# The last iteration count a chain has written to its progress file.
iterations_written <- function(path) {
  if (!file.exists(path)) return(0)
  lines <- readLines(path, warn = FALSE)
  hits <- grep("^iteration: [0-9]+$", lines, value = TRUE)
  if (!length(hits)) return(0)
  as.numeric(sub("^iteration: ", "", hits[length(hits)]))
}
