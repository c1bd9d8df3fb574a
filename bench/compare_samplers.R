# The default sampler (calibrate() with its defaults) against Stan's NUTS
# and against mcmc::metrop tuned from pilot runs, on the same GT (and ST)
# posterior: normal priors on the log parameters from default_priors(), and the
# integrated-noise likelihood (multivariate t, 2 * ig_shape degrees of
# freedom, scale (ig_scale / ig_shape) I) with the package's default
# ig_scale. Writes inst/bench-results/compare-samplers.csv (one row per case) and
# compare-samplers-params.csv (per sampler and parameter) and prints both.
#
#   Rscript bench/compare_samplers.R [--cases n50,n200,n2000,example] [--models gt]
#                                    [--seed n] [--metrop-len rows] [--is-draws n]
#                                    [--q-seeds n] [--stan-long draws]
#
# GT alone takes about 12 minutes on a busy machine, most of it Stan at
# n = 2000; --models gt,st adds the ST model (about 18 minutes in all).
#
# Each sampler runs 4 chains in parallel on 4 cores. ESS per second = the
# smallest bulk ESS (posterior::ess_bulk over the 4 chains) of the log
# parameters over the wall time of the whole run: calibrate() with its
# start search, warm-up and automatic length; Stan's warm-up and sampling
# (its defaults, iter 2000 with warmup 1000, except iter 1000 with warmup
# 500 above 1000 points, where Stan takes minutes; the compilation is timed
# apart and left out);
# metrop's pilot runs and its final run. Stan and metrop start near the
# data's generating parameters (jittered per chain), which favours them.
# Agreement: every posterior mean within 3 combined Monte Carlo standard
# errors of Stan's (sqrt(mcse_a^2 + mcse_stan^2)), every sd within 10 %, on
# the log scale and, since some log parameters have long tails that make
# their sds slow to settle, on the natural scale too. Every sampler is also
# held to the same criteria against an importance-sampling reference
# (--is-draws proposals, 0 to skip), which no mixing problem can bias, but
# whose weights on the long-tailed cases are so uneven that its sds moved
# by 15 % between runs; and, up to 1000 points, against a long Stan run
# (--stan-long draws per chain after 2000 warm-up iterations, thinned by 5;
# 0 to skip), whose sds three seeds reproduced to 1.3 %. Stan's default run
# (4000 draws) is itself up to 23 % off its long run's sds on these
# long-tailed posteriors, so the long run is the reference that the sds are
# judged against, for the first seed and over all --q-seeds seeds
# (q_seeds_*: the mean deviation of each sd, worst parameter, and the share
# of seeds with every sd within 10 %).
# How long calibrate() runs depends on its seed (its checks stop it when the
# targets are met; on weakly informed GT fits the rows vary tenfold between
# seeds), so it also runs with --q-seeds seeds in all (default 11):
# q_ess_per_s_median and ratio_q_stan_median are the median over them,
# q_ess_per_s_range their smallest and largest; the other q_ columns are
# the first seed's.
suppressPackageStartupMessages({
  library(Quillmere)
  library(rstan)
  library(mcmc)
})
bench_dir <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(normalizePath(sub("^--file=", "", f[1]))) else "bench"
})
source(file.path(bench_dir, "args.R"))
source(file.path(bench_dir, "plain_r_sampler.R"))
opts <- list(cases = arg("cases", "n50,n200,n2000,example"), models = arg("models", "gt"),
             seed = as.numeric(arg("seed", 1)),
             metrop_len = as.numeric(arg("metrop-len", 50000)),
             is_draws = as.numeric(arg("is-draws", 2e6)),
             q_seeds = as.numeric(arg("q-seeds", 11)),
             stan_long = as.numeric(arg("stan-long", 25000)))
qm <- asNamespace("Quillmere")
options(quillmere.convergence_warnings = FALSE)
rstan_options(auto_write = FALSE)
n_chains <- 4
ig_shape <- 2
t_start <- proc.time()[["elapsed"]]

gt_true <- c(ncm_modulus = 3, fib_modulus = 1200, lower_excess = 0.02, mode_gap = 0.03,
             upper_gap = 0.04)

# n points over stretch 1 .. 1.12 from the GT model plus normal noise of sd 0.3 MPa.
synthetic <- function(n, seed) {
  set.seed(seed)
  lam <- seq(1, 1.12, length.out = n)
  data.frame(stretch = lam, stress = tendon_stress(lam, gt_true) + stats::rnorm(n, 0, 0.3))
}
cases <- list(
  n50 = function() list(data = synthetic(50, 50), truth = gt_true),
  n200 = function() list(data = synthetic(200, 200), truth = gt_true),
  n2000 = function() list(data = synthetic(2000, 2000), truth = gt_true),
  example = function() list(data = as.data.frame(tendon_example)[c("stretch", "stress")],
                            truth = attr(tendon_example, "true_params"))
)
cases <- cases[strsplit(opts$cases, ",")[[1]]]

# The ST first Piola-Kirchhoff stress in plain R, written as
# plain_gt_1pkstress() is (bench/plain_r_sampler.R).
plain_st_1pkstress <- function(p, x) {
  mu <- exp(p[1])
  E <- exp(p[2])
  e <- exp(p[3])
  w <- exp(p[4])
  a <- e + 1
  m <- w * 0.5 + a
  M <- (2 * e + 2) + w
  B <- a + w
  mode <- w * 0.5 + a
  upper <- w * 0.5 + mode
  fib <- numeric(length(x))
  i1 <- which(a <= x & x <= mode)
  i2 <- which(mode < x & x <= upper)
  i3 <- which(upper < x)
  y <- x[i1]
  fib[i1] <- ((((-a) * y) * log(y / a) + (y * y) * 0.5) - (a * a) * 0.5) * E
  y <- x[i2]
  fib[i2] <- ((((((a * y) * log(a) - (a * a) * 0.5) - 0.5 * (y * y)) + (B * y) * log(y)) +
                 ((-M) * y) * log(m)) + (M * M) * 0.25) * E
  y <- x[i3]
  fib[i3] <- (((((-M) * y) * log(m) + (a * y) * log(a)) + (B * y) * log(B)) +
                -0.25 * exp(p[4] + p[4])) * E
  ((4 * fib) * exp(-2 * p[4]) + ((x * x) - 1 / x) * mu) / x
}

# Per model: its Stan program, plain-R stress, parameters, and the start
# of Stan and metrop from GT generating parameters (ST: the same lower
# limit and the GT range as its width).
models <- list(
  gt = list(stan = "tendon_gt.stan", stress = plain_gt_1pkstress,
            params = c("ncm_modulus", "fib_modulus", "lower_excess", "mode_gap", "upper_gap"),
            from_gt = function(p) unname(p),
            check_sets = rbind(gt_true, attr(tendon_example, "true_params"),
                               c(0.5, 300, 0.005, 0.08, 0.01), c(20, 5000, 0.05, 0.002, 0.1))),
  st = list(stan = "tendon_st.stan", stress = plain_st_1pkstress,
            params = c("ncm_modulus", "fib_modulus", "lower_excess", "width"),
            from_gt = function(p) unname(c(p[1:3], p[4] + p[5])),
            check_sets = rbind(c(3, 1200, 0.02, 0.07), c(2, 800, 0.02, 0.055),
                               c(0.5, 300, 0.005, 0.09), c(20, 5000, 0.05, 0.01)))
)
models <- models[strsplit(opts$models, ",")[[1]]]

# ---------------------------------------------------------------------------
# Stan: compile each program once (timed apart), then check its stress
# against the package's at a few parameter sets, on stretches across all
# three regimes and on the regime limits themselves.

boost <- if (!nzchar(system.file("include", package = "BH"))) "/usr/include"
stan_stress <- function(model, lp, x) {
  k <- length(lp)
  d <- list(n = length(x), stretch = x, stress = numeric(length(x)), prior_mean = rep(0, k),
            prior_sd = rep(1, k), ig_shape = 2, ig_scale = 1, n_check = length(x))
  f <- sampling(model, data = d, algorithm = "Fixed_param", iter = 1, warmup = 0,
                chains = 1, init = list(list(theta = lp)), refresh = 0, seed = 1)
  as.vector(as.matrix(f, pars = "fit_check"))
}
for (mn in names(models)) {
  mod <- models[[mn]]
  mod$compile_seconds <- system.time(
    mod$stan_model <- stan_model(file.path(bench_dir, mod$stan), model_name = paste0("tendon_", mn),
                                 boost_lib = boost)
  )[["elapsed"]]
  mod$stress_err <- max(apply(mod$check_sets, 1, function(p) {
    p <- stats::setNames(p, mod$params)
    crit <- critical_stretches(p)
    x <- sort(c(seq(0.98, 1.25, length.out = 300), crit))
    ref <- tendon_stress(x, p)
    big <- abs(ref) > 1e-8 * max(abs(ref))
    err_stan <- abs(stan_stress(mod$stan_model, log(p), x) - ref)
    err_r <- abs(mod$stress(log(p), x) - ref)
    max(pmax(err_stan, err_r)[big] / abs(ref)[big], pmax(err_stan, err_r)[!big] / max(abs(ref)))
  }))
  cat(sprintf("%s: Stan compile %.1f s; Stan and plain-R stresses against tendon_stress(): max relative difference %.2e\n",
              toupper(mn), mod$compile_seconds, mod$stress_err))
  if (mod$stress_err > 1e-10) stop("the ", mn, " stress of Stan or plain R differs from the package's")
  models[[mn]] <- mod
}

# ---------------------------------------------------------------------------
# Helpers

# Per parameter of a draws array (iterations x chains x parameters): bulk
# ESS, mean, its MCSE, sd.
summarise_draws <- function(arr) {
  t(vapply(seq_len(dim(arr)[3]), function(j) {
    x <- arr[, , j]
    c(ess_bulk = posterior::ess_bulk(x), mean = mean(x), mcse = posterior::mcse_mean(x),
      sd = stats::sd(as.vector(x)))
  }, numeric(4)))
}

# Start points of Stan and metrop: the generating parameters, jittered.
jittered_starts <- function(truth, seed) {
  set.seed(seed)
  lapply(seq_len(n_chains), function(k) log(truth) + stats::rnorm(length(truth), 0, 0.05))
}

# One metrop chain: pilot runs from `start` until the acceptance rate lies in
# 0.1 .. 0.5 with a scalar scale, then pilots with 2.38 / sqrt(d) times the
# Cholesky factor of the previous pilot's covariance, times a factor nudged
# until the rate lies in 0.2 .. 0.3 (as in bench/bench.R), then the final
# run of `len` rows.
metrop_chain <- function(log_post, start, len, seed) {
  set.seed(seed)
  a <- length(start)
  sc <- 0.01
  pilot <- metrop(log_post, start, 2000, scale = sc)
  for (k in 1:15) {
    if (pilot$accept >= 0.1 && pilot$accept <= 0.5) break
    sc <- if (pilot$accept < 0.1) sc / 3 else sc * 2
    pilot <- metrop(pilot, nbatch = 2000, scale = sc)
  }
  f <- 1
  for (k in 1:6) {
    v <- stats::cov(pilot$batch)
    v <- v + diag(1e-10 * pmax(diag(v), 1e-12), a)
    sc <- f * 2.38 / sqrt(a) * t(chol(v))
    pilot <- metrop(pilot, nbatch = 10000, scale = sc)
    if (k >= 2 && pilot$accept >= 0.2 && pilot$accept <= 0.3) break
    if (pilot$accept < 0.2) f <- f * 0.8 else if (pilot$accept > 0.3) f <- f * 1.2
  }
  final <- metrop(pilot, nbatch = len, scale = sc)
  list(batch = final$batch, accept = final$accept)
}

# A reference for the posterior means and sds that depends on no chain
# mixing: defensive importance sampling with `n_draws` proposals, 80 % from a
# multivariate t (3 df) around the pooled draws of the samplers with 4 times
# their covariance, 20 % from the prior, which bounds the weights by the
# likelihood. Log densities from the package's own stress routine. Monte
# Carlo errors from 20 random batches. Returns a summary like
# summarise_draws() (ess_bulk = the weights' effective sample size), on the
# log and the natural scale.
is_reference <- function(model, d, pr, ig_scale, pooled, n_draws, seed) {
  k <- ncol(pooled)
  mu <- colMeans(pooled)
  L <- t(chol(4 * stats::cov(pooled)))
  df <- 3
  loglik <- plain_t_loglik(nrow(d), ig_shape, ig_scale)
  chunk <- function(i) {
    set.seed(seed + i)
    m <- n_draws %/% n_chains
    X <- t(mu + L %*% matrix(stats::rnorm(m * k), k) * rep(sqrt(df / stats::rchisq(m, df)), each = k))
    n_prior <- m %/% 5
    X[seq_len(n_prior), ] <- matrix(stats::rnorm(n_prior * k, pr$mean, pr$sd), n_prior, byrow = TRUE)
    Y <- forwardsolve(L, t(X) - mu)
    l_t <- lgamma((df + k) / 2) - lgamma(df / 2) - k / 2 * log(df * pi) - sum(log(diag(L))) -
      (df + k) / 2 * log1p(colSums(Y^2) / df)
    l_prior <- colSums(stats::dnorm(t(X), pr$mean, pr$sd, log = TRUE))
    l_q <- log(0.8 * exp(l_t) + 0.2 * exp(l_prior))
    l_post <- l_prior + vapply(seq_len(m), function(j) {
      loglik(d$stress, qm$model_stress(model, X[j, ], d$stretch))
    }, numeric(1))
    list(X = X, lw = l_post - l_q)
  }
  parts <- parallel::mclapply(seq_len(n_chains), chunk, mc.cores = n_chains)
  X <- do.call(rbind, lapply(parts, `[[`, "X"))
  lw <- unlist(lapply(parts, `[[`, "lw"))
  lw[!is.finite(lw)] <- -Inf
  est <- function(Z, i) {
    w <- exp(lw[i] - max(lw[i]))
    i <- i[w > 0]  # weights of 0 include far proposals whose exp() overflows
    w <- w[w > 0] / sum(w)
    m <- colSums(Z[i, , drop = FALSE] * w)
    c(m, sqrt(colSums(t(t(Z[i, , drop = FALSE]) - m)^2 * w)), 1 / sum(w^2))
  }
  set.seed(seed)
  batches <- split(sample.int(nrow(X)), rep(1:20, length.out = nrow(X)))
  lapply(list(log = X, nat = exp(X)), function(Z) {
    all <- est(Z, seq_len(nrow(Z)))
    se <- apply(vapply(batches, function(i) est(Z, i), numeric(2 * k + 1)), 1, stats::sd) /
      sqrt(length(batches))
    cbind(ess_bulk = all[2 * k + 1], mean = all[seq_len(k)], mcse = se[seq_len(k)],
          sd = all[k + seq_len(k)], sd_se = se[k + seq_len(k)])
  })
}

# |mean - Stan's| / combined MCSE and sd / Stan's sd, worst over the parameters.
agreement <- function(s, ref) {
  z <- abs(s[, "mean"] - ref[, "mean"]) / sqrt(s[, "mcse"]^2 + ref[, "mcse"]^2)
  r <- s[, "sd"] / ref[, "sd"]
  c(max_z = max(z), max_sd_dev = max(abs(r - 1)), pass = max(z) <= 3 && max(abs(r - 1)) <= 0.1)
}

# ---------------------------------------------------------------------------
# The cases

rows <- list()
per_param <- list()
for (mn in names(models)) for (nm in names(cases)) {
  mod <- models[[mn]]
  k <- length(mod$params)
  cs <- cases[[nm]]()
  d <- cs$data
  pr <- default_priors(d, model = mn)
  ig_scale <- qm$default_ig_scale(d, ig_shape)

  # Quillmere: calibrate() with its defaults.
  set.seed(opts$seed)
  t_q <- system.time(fit <- calibrate(d, model = mn, verbose = FALSE))[["elapsed"]]
  stopifnot(isTRUE(all.equal(fit$priors, pr)), isTRUE(all.equal(fit$settings$ig_scale, ig_scale)))
  # The same run with further seeds: its smallest bulk ESS (rank-based, so
  # the same on the natural and the log scale) per second of wall time.
  # Each seed's sds of the log parameters too.
  log_sds <- function(f) apply(qm$pooled_draws(f, f$burn_in, "log")[, seq_len(k), drop = FALSE], 2, stats::sd)
  seed_runs <- c(list(c(min(fit$diagnostics[mod$params, "ess_bulk"]) / t_q, log_sds(fit))),
                 lapply(seq_len(max(0, opts$q_seeds - 1)), function(j) {
    set.seed(opts$seed + 1000 + j)
    t <- system.time(f <- calibrate(d, model = mn, verbose = FALSE))[["elapsed"]]
    c(min(f$diagnostics[mod$params, "ess_bulk"]) / t, log_sds(f))
  }))
  seed_rates <- vapply(seed_runs, `[[`, numeric(1), 1)
  seed_sds <- do.call(rbind, lapply(seed_runs, `[`, -1))
  keep <- qm$kept_rows(fit, fit$burn_in)
  arr_q <- simplify2array(lapply(fit$chains, function(ch) ch$log_chain[keep, , drop = FALSE]))
  arr_q <- aperm(arr_q, c(1, 3, 2))

  # The same posterior in R, for metrop and for checking Stan's log density.
  loglik <- plain_t_loglik(nrow(d), ig_shape, ig_scale)
  log_post <- function(p) {
    sum(stats::dnorm(p, pr$mean, pr$sd, log = TRUE)) + loglik(d$stress, mod$stress(p, d$stretch))
  }

  # Stan: 4 chains in parallel.
  starts <- jittered_starts(mod$from_gt(cs$truth), opts$seed + 100)
  stan_data <- list(n = nrow(d), stretch = d$stretch, stress = d$stress,
                    prior_mean = unname(pr$mean), prior_sd = unname(pr$sd), ig_shape = ig_shape,
                    ig_scale = ig_scale, n_check = 0L)
  stan_iter <- if (nrow(d) > 1000) 1000 else 2000
  t_s <- system.time(
    fs <- sampling(mod$stan_model, data = stan_data, chains = n_chains, cores = n_chains,
                   iter = stan_iter, warmup = stan_iter / 2, seed = opts$seed, refresh = 0,
                   init = lapply(starts, function(s) list(theta = s)))
  )[["elapsed"]]
  arr_s <- as.array(fs, pars = "theta")
  lp_gap <- max(vapply(1:3, function(i) {
    th <- arr_s[i * 100, 1, ]
    abs(log_prob(fs, th, adjust_transform = FALSE) - log_post(th))
  }, numeric(1)))
  sp <- get_sampler_params(fs, inc_warmup = FALSE)
  divergent <- sum(vapply(sp, function(x) sum(x[, "divergent__"]), numeric(1)))
  leapfrog <- mean(vapply(sp, function(x) mean(x[, "n_leapfrog__"]), numeric(1)))

  # metrop: 4 chains in parallel, each tuned by its own pilots.
  t_m <- system.time(
    mets <- parallel::mclapply(seq_len(n_chains), function(i) {
      metrop_chain(log_post, starts[[i]], opts$metrop_len, opts$seed + 200 + i)
    }, mc.cores = n_chains)
  )[["elapsed"]]
  arr_m <- aperm(simplify2array(lapply(mets, `[[`, "batch")), c(1, 3, 2))

  # A long Stan run: the reference for the sds.
  long <- NULL
  if (opts$stan_long > 0 && nrow(d) <= 1000) {
    t_l <- system.time(
      fl <- sampling(mod$stan_model, data = stan_data, chains = n_chains, cores = n_chains,
                     iter = 2000 + opts$stan_long, warmup = 2000, thin = 5, seed = opts$seed + 400,
                     refresh = 0, init = lapply(starts, function(s) list(theta = s)))
    )[["elapsed"]]
    long <- as.array(fl, pars = "theta")
  }

  arrs <- list(quillmere = arr_q, stan = arr_s, metrop = arr_m)
  s_log <- lapply(arrs, summarise_draws)
  s_nat <- lapply(arrs, function(a) summarise_draws(exp(a)))
  secs <- c(quillmere = t_q, stan = t_s, metrop = t_m)
  ref_agree <- stats::setNames(rep(NA, 3), names(arrs))
  ref_sd_dev <- ref_agree
  ref_ess <- NA
  if (opts$is_draws > 0) {
    pooled <- rbind(apply(arr_q, 3, c), apply(arr_s, 3, c))
    t_r <- system.time(ref <- is_reference(mn, d, pr, ig_scale, pooled, opts$is_draws,
                                           opts$seed + 300))[["elapsed"]]
    ref_ess <- ref$log[1, "ess_bulk"]
    for (sm in names(arrs)) {
      a <- agreement(s_log[[sm]], ref$log)
      ref_agree[[sm]] <- as.logical(a[["pass"]])
      ref_sd_dev[[sm]] <- a[["max_sd_dev"]]
    }
    s_log$reference <- ref$log[, c("ess_bulk", "mean", "mcse", "sd")]
    s_nat$reference <- ref$nat[, c("ess_bulk", "mean", "mcse", "sd")]
    secs[["reference"]] <- t_r
  }
  long_cols <- list(stan_long_min_ess_bulk = NA, stan_long_seconds = NA, q_stan_long_sd_max_dev = NA,
                    q_agrees_with_stan_long = NA, stan_stan_long_sd_max_dev = NA,
                    stan_agrees_with_stan_long = NA, q_seeds_sd_mean_dev = NA,
                    q_seeds_sd_within_10 = NA)
  if (!is.null(long)) {
    s_log$stan_long <- summarise_draws(long)
    s_nat$stan_long <- summarise_draws(exp(long))
    secs[["stan_long"]] <- t_l
    a_l <- agreement(s_log$quillmere, s_log$stan_long)
    a_sl <- agreement(s_log$stan, s_log$stan_long)
    dev <- t(t(seed_sds) / s_log$stan_long[, "sd"]) - 1
    mean_dev <- colMeans(dev)
    long_cols <- list(stan_long_min_ess_bulk = min(s_log$stan_long[, "ess_bulk"]),
                      stan_long_seconds = t_l, q_stan_long_sd_max_dev = a_l[["max_sd_dev"]],
                      q_agrees_with_stan_long = as.logical(a_l[["pass"]]),
                      stan_stan_long_sd_max_dev = a_sl[["max_sd_dev"]],
                      stan_agrees_with_stan_long = as.logical(a_sl[["pass"]]),
                      q_seeds_sd_mean_dev = mean_dev[which.max(abs(mean_dev))],
                      q_seeds_sd_within_10 = mean(apply(abs(dev) <= 0.1, 1, all)))
  }
  a_q <- agreement(s_log$quillmere, s_log$stan)
  a_m <- agreement(s_log$metrop, s_log$stan)
  n_q <- agreement(s_nat$quillmere, s_nat$stan)
  n_m <- agreement(s_nat$metrop, s_nat$stan)
  ess <- vapply(s_log[names(arrs)], function(s) min(s[, "ess_bulk"]), numeric(1))
  rate <- ess / secs[names(arrs)]
  row <- data.frame(
    model = mn, case = nm, n = nrow(d),
    q_seconds = t_q, q_min_ess_bulk = ess[["quillmere"]], q_ess_per_s = rate[["quillmere"]],
    q_rows = fit$settings$chain_len, q_stop = fit$settings$stop_reason,
    q_ess_per_s_median = stats::median(seed_rates),
    q_ess_per_s_range = paste(format(range(seed_rates), digits = 3), collapse = " - "),
    stan_iter = stan_iter, stan_seconds = t_s, stan_min_ess_bulk = ess[["stan"]],
    stan_ess_per_s = rate[["stan"]],
    stan_divergent = divergent, stan_mean_leapfrog = leapfrog,
    stan_max_rhat = max(vapply(seq_len(k), function(j) posterior::rhat(arr_s[, , j]), 1)),
    stan_compile_seconds = mod$compile_seconds, stan_logdens_gap = lp_gap,
    metrop_seconds = t_m, metrop_min_ess_bulk = ess[["metrop"]],
    metrop_ess_per_s = rate[["metrop"]],
    metrop_accept = mean(vapply(mets, `[[`, numeric(1), "accept")),
    ratio_q_stan = rate[["quillmere"]] / rate[["stan"]],
    ratio_q_metrop = rate[["quillmere"]] / rate[["metrop"]],
    ratio_q_stan_median = stats::median(seed_rates) / rate[["stan"]],
    ratio_q_metrop_median = stats::median(seed_rates) / rate[["metrop"]],
    q_mean_max_z = a_q[["max_z"]], q_sd_max_dev = a_q[["max_sd_dev"]],
    q_agrees_with_stan = as.logical(a_q[["pass"]]),
    q_nat_mean_max_z = n_q[["max_z"]], q_nat_sd_max_dev = n_q[["max_sd_dev"]],
    q_nat_agrees_with_stan = as.logical(n_q[["pass"]]),
    metrop_mean_max_z = a_m[["max_z"]], metrop_sd_max_dev = a_m[["max_sd_dev"]],
    metrop_agrees_with_stan = as.logical(a_m[["pass"]]),
    metrop_nat_agrees_with_stan = as.logical(n_m[["pass"]]),
    ref_is_ess = ref_ess, q_ref_sd_max_dev = ref_sd_dev[["quillmere"]],
    q_agrees_with_ref = ref_agree[["quillmere"]],
    stan_ref_sd_max_dev = ref_sd_dev[["stan"]], stan_agrees_with_ref = ref_agree[["stan"]],
    metrop_ref_sd_max_dev = ref_sd_dev[["metrop"]], metrop_agrees_with_ref = ref_agree[["metrop"]],
    long_cols, stress_check_max_rel = mod$stress_err)
  rows[[length(rows) + 1]] <- row
  per_param[[length(per_param) + 1]] <- do.call(rbind, lapply(names(s_log), function(sm) {
    data.frame(model = mn, case = nm, sampler = sm, param = mod$params, s_log[[sm]],
               nat_mean = s_nat[[sm]][, "mean"], nat_mcse = s_nat[[sm]][, "mcse"],
               nat_sd = s_nat[[sm]][, "sd"], seconds = secs[[sm]], check.names = FALSE)
  }))
  print(row[c("model", "case", "n", "q_ess_per_s", "stan_ess_per_s", "metrop_ess_per_s",
              "ratio_q_stan", "ratio_q_metrop", "q_agrees_with_stan")], row.names = FALSE)
}

tab <- do.call(rbind, rows)
write_result(tab, "compare-samplers")
pp <- do.call(rbind, per_param)
write_result(pp, "compare-samplers-params")
options(width = 250)
cat("\nQuillmere (calibrate() defaults) against Stan NUTS and mcmc::metrop, ",
    n_chains, " chains in parallel each (", parallel::detectCores(), " cores, load ",
    readLines("/proc/loadavg")[1], ")\n\n", sep = "")
print(tab[c("model", "case", "n", "q_seconds", "q_min_ess_bulk", "q_ess_per_s", "stan_seconds",
            "stan_min_ess_bulk", "stan_ess_per_s", "metrop_seconds", "metrop_min_ess_bulk",
            "metrop_ess_per_s", "ratio_q_stan", "ratio_q_metrop")], row.names = FALSE, digits = 3)
cat("\nOver ", opts$q_seeds, " seeds of calibrate()\n\n", sep = "")
print(tab[c("model", "case", "q_ess_per_s_median", "q_ess_per_s_range", "ratio_q_stan_median",
            "ratio_q_metrop_median")], row.names = FALSE, digits = 3)
cat("\n")
print(tab[c("model", "case", "q_rows", "q_stop", "stan_iter", "stan_divergent", "stan_mean_leapfrog",
            "stan_max_rhat", "stan_logdens_gap", "metrop_accept", "q_mean_max_z", "q_sd_max_dev",
            "q_agrees_with_stan", "q_nat_mean_max_z", "q_nat_sd_max_dev", "q_nat_agrees_with_stan",
            "metrop_agrees_with_stan", "metrop_nat_agrees_with_stan")],
      row.names = FALSE, digits = 3)
cat("\nAgainst the importance-sampling reference (means within 3 MCSE, sds within 10 %)\n\n")
print(tab[c("model", "case", "ref_is_ess", "q_ref_sd_max_dev", "q_agrees_with_ref",
            "stan_ref_sd_max_dev", "stan_agrees_with_ref", "metrop_ref_sd_max_dev",
            "metrop_agrees_with_ref")],
      row.names = FALSE, digits = 3)
cat("\nAgainst a long Stan run (", n_chains, " x ", opts$stan_long / 5,
    " draws; sds within 10 %): the first seed, Stan's default run, and over ", opts$q_seeds,
    " seeds of calibrate()\n\n", sep = "")
print(tab[c("model", "case", "stan_long_min_ess_bulk", "stan_long_seconds", "q_stan_long_sd_max_dev",
            "q_agrees_with_stan_long", "stan_stan_long_sd_max_dev", "stan_agrees_with_stan_long",
            "q_seeds_sd_mean_dev", "q_seeds_sd_within_10")], row.names = FALSE, digits = 3)
cat("\nPer parameter (log scale; nat_* on the natural scale)\n")
print(pp, row.names = FALSE, digits = 4)
cat(sprintf("\nStan compile (not in its ESS/s): %s. Whole benchmark: %.0f s.\n",
            paste(sprintf("%s %.1f s", toupper(names(models)),
                          vapply(models, `[[`, 1, "compile_seconds")), collapse = ", "),
            proc.time()[["elapsed"]] - t_start))
