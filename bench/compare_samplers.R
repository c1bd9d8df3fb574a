# The default sampler (calibrate() with its defaults) against Stan's NUTS
# and against mcmc::metrop tuned from pilot runs, on the same GT posterior:
# normal priors on the log parameters from default_priors(), and the
# integrated-noise likelihood (multivariate t, 2 * ig_shape degrees of
# freedom, scale (ig_scale / ig_shape) I) with the package's default
# ig_scale. Writes bench/results/compare-samplers.csv (one row per case) and
# compare-samplers-params.csv (per sampler and parameter) and prints both.
#
#   Rscript bench/compare_samplers.R [--cases n50,n200,n2000,example] [--seed n]
#                                    [--metrop-len rows]
#
# Each sampler runs 4 chains in parallel on 4 cores. ESS per second = the
# smallest bulk ESS (posterior::ess_bulk over the 4 chains) of the five log
# parameters over the wall time of the whole run: calibrate() with its
# start search, warm-up and automatic length; Stan's warm-up and sampling
# (iter 2000, warmup 1000; the compilation is timed apart and left out);
# metrop's pilot runs and its final run. Stan and metrop start near the
# data's generating parameters (jittered per chain), which favours them.
# Agreement: every posterior mean within 3 combined Monte Carlo standard
# errors of Stan's (sqrt(mcse_a^2 + mcse_stan^2)), every sd within 10 %.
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
opts <- list(cases = arg("cases", "n50,n200,n2000,example"), seed = as.numeric(arg("seed", 1)),
             metrop_len = as.numeric(arg("metrop-len", 50000)))
qm <- asNamespace("Quillmere")
out_dir <- file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
options(quillmere.convergence_warnings = FALSE)
rstan_options(auto_write = FALSE)
n_chains <- 4
ig_shape <- 2
params <- c("ncm_modulus", "fib_modulus", "lower_excess", "mode_gap", "upper_gap")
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

# ---------------------------------------------------------------------------
# Stan: compile once (timed apart), then check its stress against the
# package's at a few parameter sets, on stretches across all three regimes
# and on the regime limits themselves.

t_compile <- system.time(
  stan_gt <- stan_model(file.path(bench_dir, "tendon_gt.stan"), model_name = "tendon_gt",
                        boost_lib = if (!nzchar(system.file("include", package = "BH")))
                          "/usr/include")
)[["elapsed"]]
cat(sprintf("Stan compile: %.1f s\n", t_compile))

stan_stress <- function(lp, x) {
  d <- list(n = length(x), stretch = x, stress = numeric(length(x)), prior_mean = rep(0, 5),
            prior_sd = rep(1, 5), ig_shape = 2, ig_scale = 1, n_check = length(x))
  f <- sampling(stan_gt, data = d, algorithm = "Fixed_param", iter = 1, warmup = 0,
                chains = 1, init = list(list(theta = lp)), refresh = 0, seed = 1)
  as.vector(as.matrix(f, pars = "fit_check"))
}
check_sets <- rbind(gt_true, attr(tendon_example, "true_params"),
                    c(0.5, 300, 0.005, 0.08, 0.01), c(20, 5000, 0.05, 0.002, 0.1))
stress_err <- apply(check_sets, 1, function(p) {
  p <- stats::setNames(p, params)
  crit <- critical_stretches(p)
  x <- sort(c(seq(0.98, 1.25, length.out = 300), crit))
  ref <- tendon_stress(x, p)
  got <- stan_stress(log(p), x)
  big <- abs(ref) > 1e-8 * max(abs(ref))
  max(abs(got - ref)[big] / abs(ref)[big], abs(got - ref)[!big] / max(abs(ref)))
})
cat(sprintf("Stan stress against tendon_stress(): max relative difference %.2e\n",
            max(stress_err)))
if (max(stress_err) > 1e-10) stop("the Stan program's stress differs from the package's")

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
  lapply(seq_len(n_chains), function(k) log(unname(truth)) + stats::rnorm(5, 0, 0.05))
}

# One metrop chain: pilot runs from `start` until the acceptance rate lies in
# 0.1 .. 0.5 with a scalar scale, then pilots with 2.38 / sqrt(5) times the
# Cholesky factor of the previous pilot's covariance, times a factor nudged
# until the rate lies in 0.2 .. 0.3 (as in bench/bench.R), then the final
# run of `len` rows.
metrop_chain <- function(log_post, start, len, seed) {
  set.seed(seed)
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
    v <- v + diag(1e-10 * pmax(diag(v), 1e-12), 5)
    sc <- f * 2.38 / sqrt(5) * t(chol(v))
    pilot <- metrop(pilot, nbatch = 10000, scale = sc)
    if (k >= 2 && pilot$accept >= 0.2 && pilot$accept <= 0.3) break
    if (pilot$accept < 0.2) f <- f * 0.8 else if (pilot$accept > 0.3) f <- f * 1.2
  }
  final <- metrop(pilot, nbatch = len, scale = sc)
  list(batch = final$batch, accept = final$accept)
}

# |mean - Stan's| / combined MCSE and sd / Stan's sd, per parameter.
agreement <- function(s, ref) {
  z <- abs(s[, "mean"] - ref[, "mean"]) / sqrt(s[, "mcse"]^2 + ref[, "mcse"]^2)
  r <- s[, "sd"] / ref[, "sd"]
  c(max_z = max(z), max_sd_dev = max(abs(r - 1)), pass = max(z) <= 3 && max(abs(r - 1)) <= 0.1)
}

# ---------------------------------------------------------------------------
# The cases

rows <- list()
per_param <- list()
for (nm in names(cases)) {
  cs <- cases[[nm]]()
  d <- cs$data
  pr <- default_priors(d, model = "gt")
  ig_scale <- qm$default_ig_scale(d, ig_shape)

  # Quillmere: calibrate() with its defaults.
  set.seed(opts$seed)
  t_q <- system.time(fit <- calibrate(d, model = "gt", verbose = FALSE))[["elapsed"]]
  stopifnot(isTRUE(all.equal(fit$priors, pr)), isTRUE(all.equal(fit$settings$ig_scale, ig_scale)))
  keep <- qm$kept_rows(fit, fit$burn_in)
  arr_q <- simplify2array(lapply(fit$chains, function(ch) ch$log_chain[keep, , drop = FALSE]))
  arr_q <- aperm(arr_q, c(1, 3, 2))
  s_q <- summarise_draws(arr_q)

  # The same posterior in R, for metrop and for checking Stan's log density.
  loglik <- plain_t_loglik(nrow(d), ig_shape, ig_scale)
  log_post <- function(p) {
    sum(stats::dnorm(p, pr$mean, pr$sd, log = TRUE)) +
      loglik(d$stress, plain_gt_1pkstress(p, d$stretch))
  }

  # Stan: 4 chains in parallel.
  starts <- jittered_starts(cs$truth, opts$seed + 100)
  sd_stan <- list(n = nrow(d), stretch = d$stretch, stress = d$stress,
                  prior_mean = unname(pr$mean), prior_sd = unname(pr$sd), ig_shape = ig_shape,
                  ig_scale = ig_scale, n_check = 0L)
  t_s <- system.time(
    fs <- sampling(stan_gt, data = sd_stan, chains = n_chains, cores = n_chains, iter = 2000,
                   warmup = 1000, seed = opts$seed, refresh = 0,
                   init = lapply(starts, function(s) list(theta = s)))
  )[["elapsed"]]
  arr_s <- as.array(fs, pars = "theta")
  s_s <- summarise_draws(arr_s)
  lp_gap <- max(vapply(1:3, function(k) {
    th <- arr_s[k * 100, 1, ]
    abs(log_prob(fs, th, adjust_transform = FALSE) - log_post(th))
  }, numeric(1)))
  sp <- get_sampler_params(fs, inc_warmup = FALSE)
  divergent <- sum(vapply(sp, function(x) sum(x[, "divergent__"]), numeric(1)))
  leapfrog <- mean(vapply(sp, function(x) mean(x[, "n_leapfrog__"]), numeric(1)))

  # metrop: 4 chains in parallel, each tuned by its own pilots.
  t_m <- system.time(
    mets <- parallel::mclapply(seq_len(n_chains), function(k) {
      metrop_chain(log_post, starts[[k]], opts$metrop_len, opts$seed + 200 + k)
    }, mc.cores = n_chains)
  )[["elapsed"]]
  arr_m <- aperm(simplify2array(lapply(mets, `[[`, "batch")), c(1, 3, 2))
  s_m <- summarise_draws(arr_m)

  a_q <- agreement(s_q, s_s)
  a_m <- agreement(s_m, s_s)
  rate <- c(quillmere = min(s_q[, "ess_bulk"]) / t_q, stan = min(s_s[, "ess_bulk"]) / t_s,
            metrop = min(s_m[, "ess_bulk"]) / t_m)
  row <- data.frame(
    case = nm, n = nrow(d),
    q_seconds = t_q, q_min_ess_bulk = min(s_q[, "ess_bulk"]), q_ess_per_s = rate[["quillmere"]],
    q_rows = fit$settings$chain_len, q_stop = fit$settings$stop_reason,
    stan_seconds = t_s, stan_min_ess_bulk = min(s_s[, "ess_bulk"]), stan_ess_per_s = rate[["stan"]],
    stan_divergent = divergent, stan_mean_leapfrog = leapfrog,
    stan_max_rhat = max(vapply(seq_len(5), function(j) posterior::rhat(arr_s[, , j]), 1)),
    stan_compile_seconds = t_compile, stan_logdens_gap = lp_gap,
    metrop_seconds = t_m, metrop_min_ess_bulk = min(s_m[, "ess_bulk"]),
    metrop_ess_per_s = rate[["metrop"]],
    metrop_accept = mean(vapply(mets, `[[`, numeric(1), "accept")),
    ratio_q_stan = rate[["quillmere"]] / rate[["stan"]],
    ratio_q_metrop = rate[["quillmere"]] / rate[["metrop"]],
    q_mean_max_z = a_q[["max_z"]], q_sd_max_dev = a_q[["max_sd_dev"]],
    q_agrees_with_stan = as.logical(a_q[["pass"]]),
    metrop_mean_max_z = a_m[["max_z"]], metrop_sd_max_dev = a_m[["max_sd_dev"]],
    metrop_agrees_with_stan = as.logical(a_m[["pass"]]),
    stress_check_max_rel = max(stress_err))
  rows[[nm]] <- row
  per_param[[nm]] <- do.call(rbind, lapply(list(quillmere = s_q, stan = s_s, metrop = s_m),
    function(s) data.frame(param = params, s, check.names = FALSE)))
  per_param[[nm]] <- cbind(case = nm, sampler = rep(c("quillmere", "stan", "metrop"), each = 5),
                           per_param[[nm]])
  print(row[c("case", "n", "q_ess_per_s", "stan_ess_per_s", "metrop_ess_per_s",
              "ratio_q_stan", "ratio_q_metrop", "q_agrees_with_stan")], row.names = FALSE)
}

tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(out_dir, "compare-samplers.csv"), row.names = FALSE)
pp <- do.call(rbind, per_param)
utils::write.csv(pp, file.path(out_dir, "compare-samplers-params.csv"), row.names = FALSE)
options(width = 250)
cat("\nQuillmere (calibrate() defaults) against Stan NUTS and mcmc::metrop, GT model, ",
    n_chains, " chains in parallel each\n\n", sep = "")
print(tab[c("case", "n", "q_seconds", "q_min_ess_bulk", "q_ess_per_s", "stan_seconds",
            "stan_min_ess_bulk", "stan_ess_per_s", "metrop_seconds", "metrop_min_ess_bulk",
            "metrop_ess_per_s", "ratio_q_stan", "ratio_q_metrop")], row.names = FALSE, digits = 3)
cat("\n")
print(tab[c("case", "q_rows", "q_stop", "stan_divergent", "stan_mean_leapfrog",
            "stan_max_rhat", "stan_logdens_gap", "metrop_accept", "q_mean_max_z", "q_sd_max_dev",
            "q_agrees_with_stan", "metrop_mean_max_z", "metrop_sd_max_dev",
            "metrop_agrees_with_stan")], row.names = FALSE, digits = 3)
cat("\nPer parameter (log scale)\n")
print(pp, row.names = FALSE, digits = 4)
cat(sprintf(paste0("\nStan compile %.1f s (not in its ESS/s); Stan stress against the ",
                   "package's: max relative difference %.1e. Whole benchmark: %.0f s.\n"),
            t_compile, max(stress_err), proc.time()[["elapsed"]] - t_start))
