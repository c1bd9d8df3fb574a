# Running the chains: the native sampler per chain, one random-number
# stream per chain, serially or in forked processes, and the naming of the
# native results.

# Runs the native sampler of `info`'s model for every chain, from the
# starts of `init` (see resolve_init()), and returns the condensed chains,
# each with its `init`.
sample_chains <- function(info, data, init, priors, settings, cores, verbose) {
  s <- settings
  starts <- init$init
  use_window <- !is.null(s$window_len)
  show_progress <- wants_progress(verbose, s$chain_len, s$n_chains, cores, nrow(data))
  # The native progress lines: as many as asked for, a hundred per chain
  # for the progress display, or none (an interval of the chain length).
  print_every <- if (is.numeric(verbose)) verbose else
    if (show_progress) max(1, floor(s$chain_len / 100)) else s$chain_len
  args <- list(stretch = data$stretch, data_stress = data$stress, init_params = NULL,
               prior_means = unname(priors$mean), prior_sds = unname(priors$sd),
               n_params = length(info$params), batch_len = s$batch_len,
               adapt_end = s$adapt_end, chain_len = s$chain_len, scale_step = s$scale_step,
               target_rates = s$target_rates, ig_shape = s$ig_shape, ig_scale = s$ig_scale,
               window_len = if (use_window) s$window_len else 0, use_window = use_window,
               adapt = s$adapt, print_every = print_every, n_fits = s$n_fits)
  # The chain is condensed where it was produced, so that a worker sends
  # back only what the fit keeps.
  run_one <- function(k) {
    start <- starts[k, ]
    if (!is.null(init$spread)) {
      start <- disperse_start(start, init$spread, data, info$model, priors, s$ig_shape,
                              s$ig_scale)
    }
    args$init_params <- unname(start)
    ch <- condense_chain(native_sampler(info$routines$sampler, args), info, data, s)
    ch$init <- start
    ch
  }
  run_chains(s$n_chains, cores, run_one, progress = if (show_progress) s$chain_len)
}

# The rows a fit stores of a chain of `chain_len` rows: every `thin`-th row
# of the adaptation phase from the starting state on (for the traces), and
# every `thin`-th row after it, ending at the last row when it is a
# multiple. With thin = 1, every row.
stored_rows <- function(chain_len, warmup, thin) {
  c(if (warmup > 0) seq.int(1, warmup, by = thin),
    if (chain_len - warmup >= thin) seq.int(warmup + thin, chain_len, by = thin))
}

# The named native results of one chain, reduced to the stored rows, with
# per stored row the running count of the moves of the full chain (so that
# acceptance rates of any span stay exact) and the sum of squared residuals
# of its state.
condense_chain <- function(res, info, data, settings) {
  ch <- name_chain(res, info)
  n <- nrow(ch$log_chain)
  moved <- rowSums(ch$log_chain[-1, , drop = FALSE] != ch$log_chain[-n, , drop = FALSE]) > 0
  rows <- stored_rows(n, warmup_rows(settings), settings$thin)
  ch$moves <- c(0, cumsum(moved))[rows]
  ch$rows <- rows
  ch$log_chain <- ch$log_chain[rows, , drop = FALSE]
  ch$param_chain <- ch$param_chain[rows, , drop = FALSE]
  ch$sse <- states_sse(info, data, ch$log_chain)
  ch
}

# Rows of the adaptation phase, which the fit leaves out by default.
warmup_rows <- function(settings) if (settings$adapt) settings$adapt_end else 0

# Runs `run_one(k)` for chains k = 1..n_chains, each on its own
# L'Ecuyer-CMRG stream derived from one draw of the user's generator, and
# restores the user's generator kind and state (after that draw) at the end,
# also after an error or an interrupt. With several cores, or with progress
# to show (`progress`: the chain length), the chains run in forked
# processes, at most `cores` at a time, while this process waits and
# reports; otherwise (and where forking is unavailable) they run here, one
# after the other.
run_chains <- function(n_chains, cores, run_one, progress = NULL) {
  rng <- chain_streams(n_chains)
  on.exit(rng$restore(), add = TRUE)
  run_on_streams(rng$streams, cores, run_one, progress)
}

# One L'Ecuyer-CMRG stream per chain, derived from one draw of the user's
# generator; restore() puts back the user's generator kind and its state
# after that draw.
chain_streams <- function(n_chains) {
  seed <- sample.int(.Machine$integer.max, 1L)
  user_seed <- get(".Random.seed", envir = globalenv())
  user_kind <- RNGkind()
  restore <- function() {
    suppressWarnings(RNGkind(user_kind[1], user_kind[2], user_kind[3]))
    assign(".Random.seed", user_seed, envir = globalenv())
  }
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  streams <- vector("list", n_chains)
  s <- get(".Random.seed", envir = globalenv())
  for (k in seq_len(n_chains)) {
    streams[[k]] <- s
    s <- parallel::nextRNGStream(s)
  }
  list(streams = streams, restore = restore)
}

# Runs `run_one(k)` for every chain k on the random-number state
# streams[[k]]; each result carries the state its chain left the generator
# in as attribute "rng_state", so that a chain can be continued. Serially,
# or in forked processes (see run_chains()).
run_on_streams <- function(streams, cores, run_one, progress = NULL, label = NULL) {
  n_chains <- length(streams)
  one <- function(k) {
    assign(".Random.seed", streams[[k]], envir = globalenv())
    res <- run_one(k)
    attr(res, "rng_state") <- get(".Random.seed", envir = globalenv())
    res
  }
  can_fork <- .Platform$OS.type == "unix"
  if (!can_fork || (cores == 1 && is.null(progress)) || (n_chains == 1 && is.null(progress))) {
    return(lapply(seq_len(n_chains), one))
  }
  run_forked(n_chains, min(cores, n_chains), one, progress, label)
}

# How often a waiting calibration looks at its forked chains, in seconds.
poll_seconds <- 0.2

# Runs one(k) for every chain in forked processes, at most `cores` at a
# time, and returns the results in chain order. Waiting here keeps the
# session responsive: an interrupt or an error stops every chain still
# running and reaps it before the call ends.
run_forked <- function(n_chains, cores, one, progress, label = NULL) {
  files <- if (!is.null(progress)) {
    vapply(seq_len(n_chains), function(k) tempfile(sprintf("chain%d-", k)), "")
  }
  reporter <- if (!is.null(progress)) progress_reporter(progress, n_chains, cores, label)
  # A chain hands its result over in a file of its own, in R's native
  # binary form: through the pipe to the parent, the rows of a short chain
  # took longer to arrive than to sample.
  result_files <- vapply(seq_len(n_chains), function(k) tempfile(sprintf("result%d-", k)), "")
  written <- "written"
  running <- list()  # jobs by process id
  chain_of <- integer(0)
  results <- vector("list", n_chains)
  finished <- logical(n_chains)
  on.exit({
    for (job in running) tools::pskill(job$pid, tools::SIGKILL)
    if (length(running)) suppressWarnings(parallel::mccollect(running, wait = TRUE))
    if (!is.null(files)) unlink(files)
    unlink(result_files)
    if (!is.null(reporter)) reporter$close()
  }, add = TRUE)
  start_chain <- function(k) {
    progress_file <- files[k]
    job <- parallel::mcparallel({
      if (!is.null(progress_file)) sink(progress_file)
      res <- one(k)
      con <- file(result_files[k], "wb")
      serialize(res, con, xdr = FALSE)
      close(con)
      written
    })
    running[[as.character(job$pid)]] <<- job
    chain_of[as.character(job$pid)] <<- k
  }
  read_result <- function(k) {
    con <- file(result_files[k], "rb")
    on.exit(close(con))
    unserialize(con)
  }
  next_chain <- 1
  while (!all(finished)) {
    while (length(running) < cores && next_chain <= n_chains) {
      start_chain(next_chain)
      next_chain <- next_chain + 1
    }
    out <- parallel::mccollect(running, wait = FALSE, timeout = poll_seconds)
    for (pid in names(out)) {
      k <- chain_of[[pid]]
      running[[pid]] <- NULL
      res <- if (identical(out[[pid]], written)) read_result(k) else out[[pid]]
      results[k] <- list(checked_chain_result(res, k))
      finished[k] <- TRUE
    }
    if (!is.null(reporter)) {
      done <- vapply(seq_len(n_chains), function(k) {
        if (finished[k]) progress else min(progress, iterations_written(files[k]))
      }, numeric(1))
      reporter$update(sum(done), sum(finished))
    }
  }
  results
}

# The result a forked chain sent back, or the error it ended with.
checked_chain_result <- function(res, k) {
  if (inherits(res, "try-error")) {
    cond <- attr(res, "condition")
    stop(if (inherits(cond, "condition")) conditionMessage(cond) else as.character(res),
         call. = FALSE)
  }
  if (!is.list(res) || is.null(res$log_chain)) {
    stop("chain ", k, " did not finish: its process ended unexpectedly ",
         "(perhaps for lack of memory); try cores = 1 or a shorter chain.", call. = FALSE)
  }
  res
}

# The native closest-fits table fills the slots no fit has reached with
# this value in every column.
empty_fit_slot <- 1e6

# Names the five matrices of one native run: log chain, parameter chain,
# batch acceptance rates, final proposal covariance and closest fits.
name_chain <- function(res, info) {
  log_names <- paste0("log_", info$params)
  log_chain <- res[[1]]
  colnames(log_chain) <- log_names
  param_chain <- res[[2]]
  colnames(param_chain) <- chain_columns(info)
  prop_cov <- res[[4]]
  dimnames(prop_cov) <- list(log_names, log_names)
  cf <- res[[5]]
  empty <- apply(cf == empty_fit_slot, 1, all)
  cf <- as.data.frame(cf[!empty, , drop = FALSE])
  names(cf) <- c("iteration", "fit_error", info$params)
  list(param_chain = param_chain, log_chain = log_chain,
       accept_rates = as.vector(res[[3]]), prop_cov = prop_cov, closest_fits = cf)
}
