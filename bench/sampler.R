# The default sampler on a table of hard cases, against the classic sampler
# and against a fixed-covariance reference, plus its cost per iteration
# against the compiled floor. Writes inst/bench-results/sampler-cases.csv
# (or sampler-cases-classic.csv with --classic) and sampler-floor.csv, and
# prints both.
#
#   Rscript bench/sampler.R [--classic] [--cases a,b,...] [--seed n] [--seeds k]
#
# Cases: the example data; a 500-point curve with noise 0.03 % of its
# largest stress; a 2000-point load-frame curve (percent strain, an offset,
# a preload, an unloading branch) after prepare_tensile(); 1e6 points
# binned to 62 500; a curve whose fibril recruitment lies partly beyond
# the data. Each with GT and ST, four chains, default settings.
# --classic also runs the classic sampler at its defaults (1e6 rows).
# The reference is plain random-walk Metropolis with the proposal fixed at
# 2.38^2 / d times the posterior covariance of a long converged run (ten
# times the default run's length), run on the same posterior by the same
# native code (no warm-up). The default run's own draws would not do: on
# long-tailed posteriors their covariance is narrower than the posterior's,
# and a reference built on it was up to 1.7 times faster per iteration than
# one built on the posterior's.
suppressPackageStartupMessages(library(Quillmere))
source(file.path(local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(normalizePath(sub("^--file=", "", f[1]))) else "bench"
}), "args.R"))
opts <- list(classic = "--classic" %in% commandArgs(TRUE), cases = arg("cases", ""),
             seed = as.numeric(arg("seed", 1)), seeds = as.numeric(arg("seeds", 5)))
qm <- asNamespace("Quillmere")
options(quillmere.convergence_warnings = FALSE)

gt_true <- c(ncm_modulus = 3, fib_modulus = 1200, lower_excess = 0.02, mode_gap = 0.03,
             upper_gap = 0.04)

# A curve of n points over [1, top] from the GT model plus noise.
model_curve <- function(n, noise, top = 1.12, params = gt_true, seed = 1) {
  set.seed(seed)
  lam <- seq(1, top, length.out = n)
  f <- tendon_stress(lam, params)
  data.frame(stretch = lam, stress = f + stats::rnorm(n, 0, noise))
}

# A load-frame record: strain in percent, stress in MPa with a load-cell
# offset, a preload, a loading ramp and an unloading branch; prepared.
load_frame <- function(n_raw, seed = 2) {
  set.seed(seed)
  up <- seq(0, 12, length.out = ceiling(n_raw * 0.7))
  down <- seq(12, 6, length.out = n_raw - length(up))
  strain <- c(up, down)
  lam <- 1 + strain / 100
  f <- tendon_stress(lam, gt_true)
  raw <- data.frame(strain = strain, stress = f - 0.15 + stats::rnorm(length(lam), 0, 0.05))
  suppressMessages(prepare_tensile(raw$strain, raw$stress, deformation = "percent",
                                   unit = "MPa", branch = "first", offset = "auto",
                                   max_points = if (n_raw > 65535) 62500 else n_raw,
                                   quiet = TRUE))
}

cases <- list(
  example = function() tendon_example,
  n500 = function() {
    d <- model_curve(500, 0)
    model_curve(500, 0.0003 * max(d$stress))
  },
  loadframe2000 = function() load_frame(2860),
  binned62500 = function() load_frame(1e6),
  beyond = function() model_curve(200, 0.3, top = 1.05)
)
if (nzchar(opts$cases)) cases <- cases[strsplit(opts$cases, ",")[[1]]]

ess_per_iter <- function(fit) {
  d <- fit$diagnostics[qm$fit_params(fit), ]
  post <- (fit$settings$chain_len - fit$burn_in) * length(fit$chains)
  min(d$ess_bulk) / post
}

# The log-scale posterior covariance of a run on data `d` ten times as long
# as `fit`'s (within about 2e9 point evaluations per chain), or of `fit`'s
# kept draws when such a run would be no longer.
long_run_cov <- function(fit, d) {
  len <- min(10 * fit$settings$chain_len, round(2e9 / nrow(d)))
  if (len <= fit$settings$chain_len) {
    return(stats::cov(qm$pooled_draws(fit, fit$burn_in, "log")))
  }
  long <- calibrate(d, model = fit$model, chain_len = len,
                    thin = max(1, round(len / 20000)), verbose = FALSE)
  stats::cov(qm$pooled_draws(long, long$burn_in, "log"))
}

# Plain random-walk Metropolis with a fixed proposal 2.38^2 / d times the
# posterior covariance of a long run, 4 chains of `n_rows` from draws of
# `fit`, by the adaptive routine without warm-up.
reference_ess_per_iter <- function(fit, d, n_rows) {
  info <- qm$model_info(fit$model)
  lp <- qm$pooled_draws(fit, fit$burn_in, "log")
  a <- ncol(lp)
  cov <- long_run_cov(fit, d) * 2.38^2 / a
  runs <- lapply(1:4, function(k) {
    start <- lp[sample.int(nrow(lp), 1), ]
    qm$native_adaptive(info$routines$adaptive, list(
      stretch = fit$data$stretch, data_stress = fit$data$stress,
      prior_means = unname(fit$priors$mean), prior_sds = unname(fit$priors$sd),
      ig_shape = fit$settings$ig_shape, ig_scale = fit$settings$ig_scale,
      state = c(list(params = unname(start), prop_cov = cov, log_scale = 0, rows_done = 0),
                if (!is.null(fit$priors$offset)) list(offset_prior = unname(fit$priors$offset))),
      warmup = 0, n_rows = n_rows, thin = 1, batch_len = 50, target_rate = 0.3, n_fits = 1,
      print_every = 2^31))$log_chain
  })
  arr <- array(unlist(runs), c(n_rows, a, 4))
  ess <- vapply(seq_len(a), function(j) posterior::ess_bulk(arr[, j, ]), numeric(1))
  min(ess) / (4 * n_rows)
}

rows <- list()
for (nm in names(cases)) {
  d <- cases[[nm]]()
  for (model in c("gt", "st")) {
    set.seed(opts$seed)
    t <- system.time(fit <- calibrate(d, model = model, verbose = FALSE))[["elapsed"]]
    dg <- fit$diagnostics
    # Rows for an ESS of at least about 1000 in the reference, whose own
    # estimate is otherwise too noisy on the long-tailed posteriors, within
    # about 2e9 point evaluations per chain.
    ref_rows <- min(2e6, max(2e4, round(250 / max(ess_per_iter(fit), 1e-6))),
                    max(2e4, round(2e9 / nrow(d))))
    set.seed(opts$seed + 1)
    ref <- reference_ess_per_iter(fit, d, ref_rows)
    # One run's ESS per iteration varies up to fourfold with its seed on the
    # long-tailed posteriors (where the run stops, and the ESS estimate
    # itself): the median over `--seeds` runs (this one first) is the
    # sampler's.
    per_seed <- c(ess_per_iter(fit), vapply(seq_len(opts$seeds - 1), function(k) {
      set.seed(opts$seed + 100 + k)
      ess_per_iter(calibrate(d, model = model, verbose = FALSE))
    }, numeric(1)))
    row <- data.frame(case = nm, n = nrow(d), model = model, sampler = "adaptive",
                      seconds = t, chain_len = fit$settings$chain_len,
                      stop = fit$settings$stop_reason, max_rhat = max(dg$rhat),
                      min_ess_bulk = min(dg$ess_bulk), min_ess_tail = min(dg$ess_tail),
                      ess_per_iter = ess_per_iter(fit), ess_per_iter_median = stats::median(per_seed),
                      ess_per_iter_range = paste(signif(range(per_seed), 3), collapse = " - "),
                      reference_ess_per_iter = ref,
                      ratio_to_reference = stats::median(per_seed) / ref)
    rows[[length(rows) + 1]] <- row
    print(row, row.names = FALSE)
    if (opts$classic) {
      set.seed(opts$seed)
      t <- system.time(fc <- calibrate(d, model = model, sampler = "classic",
                                       verbose = FALSE))[["elapsed"]]
      dg <- fc$diagnostics
      row <- data.frame(case = nm, n = nrow(d), model = model, sampler = "classic",
                        seconds = t, chain_len = fc$settings$chain_len, stop = "fixed length",
                        max_rhat = max(dg$rhat), min_ess_bulk = min(dg$ess_bulk),
                        min_ess_tail = min(dg$ess_tail), ess_per_iter = ess_per_iter(fc),
                        ess_per_iter_median = NA, ess_per_iter_range = NA,
                        reference_ess_per_iter = NA, ratio_to_reference = NA)
      rows[[length(rows) + 1]] <- row
      print(row, row.names = FALSE)
    }
  }
}
tab <- do.call(rbind, rows)
write_result(tab, if (opts$classic) "sampler-cases-classic" else "sampler-cases")

# Cost per iteration against the compiled floor (the model's stresses, the
# likelihood and the random draws alone), timed in alternation.
floor_rows <- list()
for (n in c(50, 200, 2000, 10000)) {
  d <- model_curve(n, 0.3)
  for (model in c("gt", "st")) {
    info <- qm$model_info(model)
    pr <- qm$resolve_priors(NULL, d, model)
    igc <- qm$default_ig_scale(d, 2)
    st <- qm$search_start(d, model, pr, 2, igc)
    lp <- log(unname(st))
    iters <- max(2000, round(4e6 / n))
    t_s <- t_f <- 0
    for (rep in 1:3) {
      t_s <- t_s + system.time(qm$native_adaptive(info$routines$adaptive, list(
        stretch = d$stretch, data_stress = d$stress, prior_means = unname(pr$mean),
        prior_sds = unname(pr$sd), ig_shape = 2, ig_scale = igc,
        state = list(params = lp, prop_cov = diag(1e-6, length(lp)), log_scale = 0,
                     rows_done = 0, jump_prob = qm$jump_prob, jump_factor = qm$jump_factor,
                     natural_prob = qm$natural_prob),
        warmup = 0, n_rows = iters, thin = 10, batch_len = 50, target_rate = 0.3, n_fits = 10,
        print_every = 2^31)))[["elapsed"]]
      t_f <- t_f + system.time(qm$native_kernel_floor(info$routines$floor, d$stretch, d$stress,
                                                       lp, 2, igc, iters))[["elapsed"]]
    }
    row <- data.frame(n = n, model = model, sampler_us = 1e6 * t_s / (3 * iters),
                      floor_us = 1e6 * t_f / (3 * iters), ratio = t_s / t_f)
    floor_rows[[length(floor_rows) + 1]] <- row
    print(row, row.names = FALSE)
  }
}
write_result(do.call(rbind, floor_rows), "sampler-floor")
