test_that("a fit holds named chains, rates, covariance and closest fits of the right shapes", {
  shapes <- list(gt = list(a = 5, fit = quick_fit("gt")), st = list(a = 4, fit = quick_fit("st")))
  for (model in names(shapes)) {
    fit <- shapes[[model]]$fit
    a <- shapes[[model]]$a
    info <- asNamespace("Quillmere")$model_info(model)
    expect_s3_class(fit, "quillmere_fit")
    expect_identical(fit$model, model)
    expect_length(fit$chains, 2)
    expect_identical(fit$burn_in, 600)
    expect_identical(dimnames(fit$init), list(c("chain1", "chain2"), info$params))
    for (ch in fit$chains) {
      expect_identical(colnames(ch$param_chain), c(info$params, info$crit, "fit_error"))
      expect_identical(colnames(ch$log_chain), paste0("log_", info$params))
      expect_identical(dim(ch$param_chain), c(3000L, as.integer(a + length(info$crit) + 1)))
      expect_identical(dim(ch$log_chain), c(3000L, as.integer(a)))
      expect_length(ch$accept_rates, floor(2999 / 50))
      expect_null(dim(ch$accept_rates))
      expect_identical(dimnames(ch$prop_cov), list(colnames(ch$log_chain), colnames(ch$log_chain)))
      expect_identical(names(ch$closest_fits), c("iteration", "fit_error", info$params))
      expect_false(is.unsorted(ch$closest_fits$fit_error))
      # The chains agree across scales, and the closest fits are chain states.
      expect_equal(exp(ch$log_chain), unname(ch$param_chain[, info$params]),
                   ignore_attr = TRUE, tolerance = 1e-14)
      best <- ch$closest_fits[1, ]
      expect_equal(unname(unlist(best[info$params])),
                   unname(ch$param_chain[best$iteration + 1, info$params]))
    }
    expect_identical(names(fit$closest_fits), c("chain", "iteration", "fit_error", info$params))
    expect_identical(fit$closest_fits$fit_error[1],
                     min(vapply(fit$chains, function(ch) ch$closest_fits$fit_error[1], 0)))
    expect_identical(fit$data$stretch, sort(synthetic_data()$stretch))
  }
})

test_that("the data may be given as vectors, a data frame, column names or a formula", {
  d <- synthetic_data(n = 15)
  renamed <- data.frame(P = d$stress, lambda = d$stretch)
  shuffled <- d[c(5, 1, 15:6, 2:4), ]
  forms <- list(
    function() calibrate(d$stretch, d$stress, chain_len = 500),
    function() calibrate(shuffled, chain_len = 500),
    function() calibrate(renamed, c("lambda", "P"), chain_len = 500),
    function() calibrate(P ~ lambda, data = renamed, chain_len = 500)
  )
  ref <- NULL
  for (f in forms) {
    set.seed(3)
    fit <- f()
    if (is.null(ref)) ref <- fit else expect_identical(fit$chains, ref$chains)
  }
})

test_that("results depend on set.seed only, not on the number of cores", {
  d <- synthetic_data(n = 15)
  run <- function(...) {
    set.seed(7)
    fit <- calibrate(d, chain_len = 800, ...)
    list(chains = fit$chains, after = stats::runif(1))
  }
  one <- run()
  expect_identical(run(), one)
  serial <- run(n_chains = 3, cores = 1)
  expect_identical(run(n_chains = 3, cores = 2), serial)
  expect_identical(run(n_chains = 3), serial)
  # Every chain has a stream of its own.
  expect_false(identical(serial$chains[[1]]$log_chain, serial$chains[[2]]$log_chain))
  # The caller's stream moves on by exactly the one draw that seeds the chains.
  set.seed(7)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(serial$after, stats::runif(1))
})

test_that("the caller's random-number kind survives a calibration, even a failed one", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind("Wichmann-Hill", "Box-Muller")
  set.seed(1)
  calibrate(synthetic_data(n = 11), chain_len = 300, n_chains = 2)
  expect_identical(RNGkind()[1:2], c("Wichmann-Hill", "Box-Muller"))
  run_chains <- asNamespace("Quillmere")$run_chains
  expect_error(run_chains(2, 1, function(k) stop("chain failed")), "chain failed")
  expect_identical(RNGkind()[1:2], c("Wichmann-Hill", "Box-Muller"))
})

test_that("starting values are found close to the truth, or taken as given per chain", {
  clean <- synthetic_data(noise = 0.01)
  for (case in list(list("gt", gt_truth), list("st", st_truth))) {
    data <- synthetic_data(case[[2]], noise = 0.01)
    start <- find_start(data, model = case[[1]])
    expect_named(start, names(case[[2]]))
    # The moduli and the stretches that shape the curve are well determined.
    expect_equal(start[2:length(start)], case[[2]][2:length(start)], tolerance = 0.05)
  }
  inits <- list(gt_truth, gt_truth * 1.1)
  set.seed(1)
  fit <- calibrate(clean, chain_len = 300, n_chains = 2, init = inits)
  for (k in 1:2) {
    expect_identical(fit$chains[[k]]$param_chain[1, names(gt_truth)], inits[[k]])
  }
})

test_that("a number for verbose prints the sampler's progress lines, otherwise it is silent", {
  d <- synthetic_data(n = 11)
  expect_silent(calibrate(d, chain_len = 400))
  out <- capture.output(fit <- calibrate(d, chain_len = 400, n_chains = 1, verbose = 40))
  expect_identical(out, paste("iteration:", seq(40, 360, by = 40)))
  out <- capture.output(fit <- calibrate(d, chain_len = 400, n_chains = 1, verbose = 150))
  expect_identical(out, c("iteration: 150", "iteration: 300"))
})

test_that("progress is reported in a few plain lines when not interactive", {
  d <- synthetic_data(n = 11)
  for (cores in c(1, 2)) {
    msgs <- character(0)
    withCallingHandlers(
      fit <- calibrate(d, chain_len = 2000, n_chains = 3, cores = cores, verbose = TRUE),
      message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_match(msgs[1], paste0("Sampling 3 chains of 2,000 iterations on ", cores, " core"))
    expect_match(msgs[length(msgs)], "^  done in [0-9.]+ s")
    expect_lte(length(msgs), 6)
  }
  # The same chains as without progress.
  set.seed(2)
  quiet <- calibrate(d, chain_len = 2000, n_chains = 3, cores = 1, verbose = FALSE)
  set.seed(2)
  loud <- suppressMessages(calibrate(d, chain_len = 2000, n_chains = 3, cores = 2,
                                     verbose = TRUE))
  expect_identical(loud$chains, quiet$chains)
})

test_that("a zero stress beyond the first point is flagged", {
  d <- synthetic_data(n = 11)
  d$stress[3] <- 0
  expect_warning(calibrate(d, chain_len = 300), "stress is 0 at 1 data point")
})

test_that("thinning keeps every thin-th row of the same chain, with exact acceptance and fits", {
  d <- synthetic_data(n = 15)
  set.seed(4)
  full <- calibrate(d, chain_len = 2000, n_chains = 2, thin = 1)
  set.seed(4)
  thinned <- calibrate(d, chain_len = 2000, n_chains = 2, thin = 7)
  rows <- c(seq(1, 400, by = 7), seq(407, 2000, by = 7))
  expect_identical(thinned$settings$thin, 7)
  for (k in 1:2) {
    a <- full$chains[[k]]
    b <- thinned$chains[[k]]
    expect_identical(b$rows, rows)
    expect_identical(b$log_chain, a$log_chain[rows, ])
    expect_identical(b$param_chain, a$param_chain[rows, ])
    expect_identical(b$sse, a$sse[rows])
    expect_identical(b$closest_fits, a$closest_fits)
    # Moves are counted over every iteration, not between kept rows.
    lc <- a$log_chain
    span <- 407:1996
    moved <- mean(rowSums(lc[span[-1], ] != lc[span[-length(span)], ]) > 0)
    expect_identical(summary(thinned)$acceptance[[k]], moved)
  }
  expect_identical(thinned$closest_fits, full$closest_fits)
  expect_identical(coda::thin(coda::as.mcmc.list(thinned)), 7)
  expect_identical(stats::start(coda::as.mcmc.list(thinned)), 407)
  # By default about 10000 rows per chain are kept after the adaptation phase.
  qm <- asNamespace("Quillmere")
  expect_identical(qm$resolve_settings(d, chain_len = 1e6, n_chains = 4, cores = 1,
                                       batch_len = 50, adapt_end = NULL, scale_step = 0.9,
                                       target_rates = c(0.25, 0.35), window_len = NULL,
                                       adapt = TRUE, ig_shape = 2, ig_scale = NULL, thin = NULL,
                                       n_fits = 10, verbose = FALSE)$settings$thin, 80)
  expect_error(calibrate(d, chain_len = 1000, thin = 0), "thin must be a whole number from 1",
               class = "quillmere_input_error")
})

test_that("an interrupt ends a calibration at once, stops its chains and leaves the session usable", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("QUILLMERE_MEMCHECK")), "timing under a memory checker")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "run.R")
  cores_cases <- c(1, 2)
  writeLines(c(
    "library(Quillmere)",
    "options(quillmere.convergence_warnings = FALSE)",
    "args <- commandArgs(TRUE); dir <- args[1]; cores <- as.numeric(args[2])",
    "x <- seq(1, 1.1, length.out = 2000)",
    "d <- data.frame(stretch = x, stress = tendon_stress(x, attr(tendon_example, 'true_params')) + rnorm(2000, sd = 0.05))",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "r <- tryCatch(calibrate(d, chain_len = 3e6, n_chains = 2, cores = cores, verbose = FALSE),",
    "              interrupt = function(e) 'interrupted')",
    "ended <- as.numeric(Sys.time())",
    "ppid <- function(f) { s <- tryCatch(readLines(f, warn = FALSE), error = function(e) '')",
    "  if (length(s) && nzchar(s)) strsplit(sub('^.*\\\\) ', '', s), ' ')[[1]][2] else '' }",
    "left <- Filter(function(f) ppid(f) == Sys.getpid(), Sys.glob('/proc/[0-9]*/stat'))",
    "fit <- calibrate(d[1:50, ], chain_len = 2000, n_chains = 2, cores = cores, verbose = FALSE)",
    "saveRDS(list(result = if (is.character(r)) r else 'finished', ended = ended,",
    "             children = length(left), fit = class(fit)), file.path(dir, 'out.rds'))"
  ), script)
  for (cores in cores_cases) {
    unlink(file.path(dir, c("pid", "out.rds")))
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, dir, cores), wait = FALSE,
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    for (i in 1:200) if (!file.exists(file.path(dir, "pid"))) Sys.sleep(0.05)
    pid <- as.integer(readLines(file.path(dir, "pid")))
    Sys.sleep(1.5)
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    for (i in 1:600) if (!file.exists(file.path(dir, "out.rds"))) Sys.sleep(0.05)
    out <- readRDS(file.path(dir, "out.rds"))
    expect_identical(out$result, "interrupted")
    expect_lt(out$ended - sent, 2)
    expect_identical(out$children, 0L)
    expect_identical(out$fit, "quillmere_fit")
  }
})
