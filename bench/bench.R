# Performance benchmarks of Quillmere's native samplers. Run through
# bench/run.sh, which installs the package first; prints one table.
#
#   Rscript bench/bench.R                      the benchmarks
#   Rscript bench/bench.R --child MODEL N LEN  (internal) one sampler call in
#                                              a fresh process, for its peak RSS
suppressPackageStartupMessages({
  library(Quillmere)
  library(coda)
  library(mcmc)
})

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})

routine <- function(name) get(paste0("_Quillmere_", name), envir = asNamespace("Quillmere"))
r_gt_stress <- routine("rcpp_calc_gt_tot_1pkstress")
r_st_stress <- routine("rcpp_calc_st_tot_1pkstress")
r_post_pred <- routine("rcpp_calc_post_pred_rat")
r_gt_run <- routine("rcpp_gt_run_mcmc")
r_st_run <- routine("rcpp_st_run_mcmc")
r_log_transf <- routine("rcpp_transf_true_params_gt")

# ---------------------------------------------------------------------------
# Fixtures

models <- list(
  gt = list(name = "GT", a = 5, truth = c(2, 800, 0.02, 0.03, 0.04), run = r_gt_run,
            stress = function(p, x) .Call(r_gt_stress, p[1], p[2], p[3], p[4], p[5], x)),
  st = list(name = "ST", a = 4, truth = c(2, 800, 0.02, 0.07), run = r_st_run,
            stress = function(p, x) .Call(r_st_stress, p[1], p[2], p[3], p[4], x))
)
ig_shape <- 2
ig_scale <- 0.5

# n stretches over 1 .. 1.12 (all three fibril regimes) and the model's
# stresses at the true parameters plus normal noise.
make_data <- function(model, n, seed = n, truth = model$truth, noise_sd = 0.5) {
  set.seed(seed)
  stretch <- seq(1, 1.12, length.out = n)
  clean <- as.vector(model$stress(log(truth), stretch))
  list(stretch = stretch, data_stress = clean + rnorm(n, 0, noise_sd), truth = truth)
}

# The 18 run arguments: start 10% off the truth, priors of sd 1 around a
# shifted mean, batches of 100, adaptation on over the whole chain with a
# window of the last 2000 rows, no progress output.
run_args <- function(model, data, chain_len, adapt_end = chain_len) {
  list(data$stretch, data$data_stress, data$truth * 1.1, log(data$truth) + 0.1,
       rep(1, model$a), model$a, 100, adapt_end, chain_len, 0.9, c(0.2, 0.3),
       ig_shape, ig_scale, 2000, TRUE, TRUE, 1e9, 10)
}

run_native <- function(model, args) do.call(.Call, c(list(model$run), args))

# ---------------------------------------------------------------------------
# Child mode: one sampler call, then the peak resident set it added.

vm_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

child <- match("--child", commandArgs(TRUE))
if (!is.na(child)) {
  a <- commandArgs(TRUE)[child + 1:3]
  model <- models[[a[1]]]
  data <- make_data(model, as.numeric(a[2]))
  args <- run_args(model, data, as.numeric(a[3]))
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")  # VmHWM := VmRSS
  base <- vm_kb("VmRSS")
  res <- run_native(model, args)
  cat(base, vm_kb("VmHWM"), "\n")
  quit(save = "no")
}

source(file.path(bench_dir, "plain_r_sampler.R"))

# ---------------------------------------------------------------------------
# Helpers

elapsed <- function(f) system.time(f(), gcFirst = TRUE)[["elapsed"]]
median_time <- function(f, reps) median(vapply(seq_len(reps), function(i) elapsed(f), 0))
fmt_us <- function(s) sprintf("%.2f us", s * 1e6)
rows <- list()
add_row <- function(comparison, size, native, reference, ratio, target, status, detail = "") {
  rows[[length(rows) + 1]] <<- data.frame(
    comparison = comparison, size = size, native = native, reference = reference,
    ratio = ratio, target = target, status = status, detail = detail,
    stringsAsFactors = FALSE)
}
pass <- function(ok) if (ok) "PASS" else "FAIL"
sizes <- c(50, 200, 1000, 10000, 65535)
t_start <- proc.time()[["elapsed"]]

# ---------------------------------------------------------------------------
# 1. Per-iteration time of both samplers against the floor: one stress
#    routine call plus one likelihood-ratio routine call (two log
#    likelihoods), both through .Call in a loop.

call_overhead <- {
  one <- 1
  k <- 1e5
  median_time(function() for (i in seq_len(k)) .Call(r_log_transf, one), 3) / k
}

for (key in names(models)) {
  model <- models[[key]]
  for (n in sizes) {
    data <- make_data(model, n)
    # Chain length for about 0.8 s, from a short calibration run.
    t_cal <- elapsed(function() run_native(model, run_args(model, data, 301))) / 300
    chain_len <- as.integer(min(4e5, max(300, round(0.8 / t_cal))))
    args <- run_args(model, data, chain_len)
    res <- NULL
    t_it <- median_time(function() { set.seed(7); res <<- run_native(model, args) }, 3) /
      (chain_len - 1)

    p <- log(model$truth)
    fit <- model$stress(p, data$stretch)
    y <- data$data_stress
    aux <- model$truth
    floor_once <- function() {
      f <- model$stress(p, data$stretch)
      .Call(r_post_pred, y, f, fit, ig_shape, ig_scale, aux, aux)
    }
    t_one <- elapsed(function() for (i in 1:50) floor_once()) / 50
    k <- as.integer(min(2e5, max(50, round(0.5 / max(t_one, 1e-7)))))
    t_floor <- median_time(function() for (i in seq_len(k)) floor_once(), 3) / k

    ratio <- t_it / t_floor
    add_row(paste(model$name, "sampler / floor"), paste0("n=", n), paste0(fmt_us(t_it), "/it"),
            fmt_us(t_floor), sprintf("%.2f", ratio), if (n >= 200) "<= 1.5" else "-",
            if (n >= 200) pass(ratio <= 1.5) else "info",
            sprintf("chain %d, acc %.2f", chain_len, mean(res[[3]])))
  }
}

# ---------------------------------------------------------------------------
# 2. Native sampler against the same sampler in plain R, on the same
#    arguments and seed; the polar-deviate version retraces the native chain.
#    The two are timed in alternation, so that a change in the machine's load
#    during the measurement reaches both sides alike.

gt <- models$gt
plain_run <- function(args, deviates) do.call(plain_gt_run_mcmc, c(args, list(deviates = deviates)))
invisible(plain_run(run_args(gt, make_data(gt, 200), 500), "polar"))  # JIT warm-up
invisible(plain_run(run_args(gt, make_data(gt, 200), 500), "rnorm"))

# Per-iteration times of the native and the plain-R run in `reps`
# alternating pairs, the native side repeating its run to about 0.4 s: the
# median time of each side, and the median of the pairs' speed-ups.
paired_times <- function(args, deviates, reps) {
  chain_len <- args[[9]]
  nat <- function() { set.seed(9); run_native(gt, args) }
  k <- max(1L, as.integer(ceiling(0.4 / max(elapsed(nat), 1e-3))))
  t <- vapply(seq_len(reps), function(r) {
    c(elapsed(function() for (r in seq_len(k)) nat()) / k,
      elapsed(function() { set.seed(9); plain_run(args, deviates) }))
  }, numeric(2)) / (chain_len - 1)
  c(native = median(t[1, ]), plain = median(t[2, ]), speedup = median(t[2, ] / t[1, ]))
}

speed_row <- function(n, args, deviates, primary, detail) {
  t <- paired_times(args, deviates, 7)
  add_row(paste0("GT native vs plain R (", deviates, ")"), paste0("n=", n),
          paste0(fmt_us(t[["native"]]), "/it"), paste0(fmt_us(t[["plain"]]), "/it"),
          sprintf("%.1fx", t[["speedup"]]), if (primary) ">= 50x" else "-",
          if (primary) pass(t[["speedup"]] >= 50) else "info", detail)
}

for (n in c(200, 1000)) {
  data <- make_data(gt, n)
  t_cal <- elapsed(function() plain_run(run_args(gt, data, 501), "polar")) / 500
  chain_len <- as.integer(max(1000, round(0.8 / t_cal)))
  args <- run_args(gt, data, chain_len)
  set.seed(9)
  nat <- run_native(gt, args)
  set.seed(9)
  pr <- plain_run(args, "polar")
  agree <- max(abs(nat[[1]] - pr[[1]]))
  speed_row(n, args, "polar", n == 200,
            sprintf("chain %d, max |log-chain diff| %.1e", chain_len, agree))
  speed_row(n, args, "rnorm", FALSE, sprintf("chain %d", chain_len))
}

# The same comparison at n = 200 with adaptation over the first fifth of the
# chain only, as calibrate() runs by default.
local({
  data <- make_data(gt, 200)
  t_cal <- elapsed(function() plain_run(run_args(gt, data, 501, 100), "polar")) / 500
  chain_len <- as.integer(max(1000, round(0.8 / t_cal)))
  speed_row(200, run_args(gt, data, chain_len, adapt_end = chain_len %/% 5), "polar", FALSE,
            sprintf("chain %d, adaptation in the first fifth only", chain_len))
})

# ---------------------------------------------------------------------------
# 3. Peak resident set added by one GT sampler call in a fresh process,
#    against the number of data points and against the chain length.

child_peak_mb <- function(key, n, chain_len) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(file.path(bench_dir, "bench.R")), "--child", key,
                   format(n, scientific = FALSE), format(chain_len, scientific = FALSE)),
                 stdout = TRUE,
                 env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                         # A fixed mmap threshold: freed large blocks go back to
                         # the system, so the resident set follows live memory.
                         "MALLOC_MMAP_THRESHOLD_=65536"))
  kb <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  (kb[2] - kb[1]) / 1024
}

mem_rows <- 2000
mem_n <- vapply(sizes, function(n) child_peak_mb("gt", n, mem_rows), 0)
# Growth per data point between the two largest sizes: a few vectors of the
# data length give a few doubles per point; a dense n x n matrix would add
# about 8 n bytes per point (half a megabyte at these sizes).
slope_hi <- (mem_n[5] - mem_n[4]) / (sizes[5] - sizes[4]) * 2^20  # bytes per point
linear_n <- slope_hi <= 16 * 8
for (i in seq_along(sizes)) {
  last <- i == length(sizes)
  add_row("GT peak RSS added by one run", paste0("n=", sizes[i]),
          sprintf("%.2f MB", mem_n[i]), "-",
          if (sizes[i] >= 10000)
            sprintf("%.0f B/pt", (mem_n[i] - mem_n[1]) / (sizes[i] - sizes[1]) * 2^20)
          else "-",
          if (last) "linear: <= 128 B/pt" else "-", if (last) pass(linear_n) else "info",
          if (last) sprintf("%d-row chain; %.0f B/pt from n=10000", mem_rows, slope_hi)
          else sprintf("%d-row chain", mem_rows))
}
chain_sizes <- c(25000, 1e5, 2e5)
mem_c <- vapply(chain_sizes, function(len) child_peak_mb("gt", 200, len), 0)
per_row <- diff(mem_c) / diff(chain_sizes) * 2^20
linear_c <- max(per_row) <= 1.5 * min(per_row)
for (i in seq_along(chain_sizes)) {
  last <- i == length(chain_sizes)
  add_row("GT peak RSS added by one run",
          paste0("rows=", format(chain_sizes[i], scientific = FALSE, big.mark = ",")),
          sprintf("%.2f MB", mem_c[i]), "-",
          if (i > 1) sprintf("%.0f B/row", per_row[i - 1]) else "-",
          if (last) "linear in rows" else "-", if (last) pass(linear_c) else "info",
          "n=200")
}

# ---------------------------------------------------------------------------
# 4. Effective samples per second on one GT posterior (100 points), against
#    mcmc::metrop with an R log density of the same posterior. Both counts
#    include the tuning: the native adaptation phase, metrop's pilot runs.
#    A stiffer matrix and less noise than above give a posterior whose
#    effective sample sizes are stable enough to compare.

data <- make_data(gt, 100, seed = 2024, truth = c(50, 800, 0.02, 0.03, 0.04), noise_sd = 0.2)
post_len <- 100000
adapt_len <- 20000
chain_len <- adapt_len + 1 + post_len
args <- run_args(gt, data, chain_len, adapt_end = adapt_len)
set.seed(11)
t_nat <- elapsed(function() nat <<- run_native(gt, args))
ess_nat <- effectiveSize(mcmc(nat[[1]][(adapt_len + 2):chain_len, ]))

prior_means <- args[[4]]
prior_sds <- args[[5]]
loglik <- plain_t_loglik(100, ig_shape, ig_scale)
log_post <- function(p) {
  sum(dnorm(p, prior_means, prior_sds, log = TRUE)) +
    loglik(data$data_stress, plain_gt_1pkstress(p, data$stretch))
}
set.seed(12)
tuned <- NULL
t_tune <- elapsed(function() {
  # Pilot runs: the scale is 2.38 / sqrt(5) times the Cholesky factor of the
  # previous pilot's covariance, times a factor nudged until the acceptance
  # rate lies within 0.2 .. 0.3.
  pilot <- metrop(log_post, log(data$truth * 1.1), 5000, scale = 0.005)
  f <- 1
  for (k in 1:6) {
    sc <- f * 2.38 / sqrt(5) * t(chol(cov(pilot$batch)))
    pilot <- metrop(pilot, nbatch = 10000, scale = sc)
    if (k >= 2 && pilot$accept >= 0.2 && pilot$accept <= 0.3) break
    if (pilot$accept < 0.2) f <- f * 0.8 else if (pilot$accept > 0.3) f <- f * 1.2
  }
  tuned <<- list(pilot = pilot, scale = sc, k = k)
})
t_final <- elapsed(function() {
  met <<- metrop(tuned$pilot, nbatch = post_len, scale = tuned$scale)
})
ess_met <- effectiveSize(mcmc(met$batch))
rate_nat <- min(ess_nat) / t_nat
rate_met <- min(ess_met) / (t_tune + t_final)
add_row("ESS/s, min over params, vs metrop", "n=100",
        sprintf("%.0f /s", rate_nat), sprintf("%.0f /s", rate_met),
        sprintf("%.1fx", rate_nat / rate_met), ">= 10x", pass(rate_nat / rate_met >= 10),
        sprintf("ESS %.0f vs %.0f in %.2f s vs %.2f s; acc %.2f vs %.2f", min(ess_nat),
                min(ess_met), t_nat, t_tune + t_final,
                mean(nat[[3]][-seq_len(adapt_len / 100)]), met$accept))

# The same comparison with metrop given the native run's final proposal
# covariance, which separates the speed per iteration from the tuning.
t_same <- elapsed(function() {
  met_same <<- metrop(log_post, nat[[1]][chain_len, ], nbatch = post_len,
                      scale = t(chol(nat[[4]])))
})
ess_same <- effectiveSize(mcmc(met_same$batch))
rate_same <- min(ess_same) / t_same
rate_nat_post <- min(ess_nat) / (t_nat * post_len / (chain_len - 1))
add_row("ESS/s, same proposal covariance", "n=100",
        sprintf("%.0f /s", rate_nat_post), sprintf("%.0f /s", rate_same),
        sprintf("%.1fx", rate_nat_post / rate_same), "-", "info",
        sprintf("post-adaptation only; ESS %.0f vs %.0f; acc %.2f", min(ess_nat),
                min(ess_same), met_same$accept))

# ---------------------------------------------------------------------------

table <- do.call(rbind, rows)
options(width = 250)
cat("\nQuillmere benchmarks (R ", as.character(getRversion()), ", ", parallel::detectCores(),
    " cores)\n\n", sep = "")
print(table, right = FALSE, row.names = FALSE)
cat("\nNotes:\n",
    "- Times are elapsed seconds (proc.time), median of 3 runs; per iteration = run time /\n",
    "  (chain_len - 1). Native against plain R: 7 alternating pairs of measurements (the\n",
    "  native one of as many repeated runs as fill about 0.4 s); the median time of each\n",
    "  side and the median of the pairs' speed-ups.\n",
    "- Floor = one rcpp_calc_*_tot_1pkstress call + one rcpp_calc_post_pred_rat call (which\n",
    "  evaluates two log likelihoods), timed as .Call in an R loop; nothing subtracted. One\n",
    sprintf("  .Call of a trivial routine costs %.2f us here.\n", call_overhead * 1e6),
    "- Sampler runs: adaptation on, batches of 100, window of 2000 rows; acc = mean batch\n",
    "  acceptance rate. Peak RSS: VmHWM - VmRSS around one call in a child Rscript.\n",
    sprintf("- ESS: coda::effectiveSize on the log-scale chain after adaptation (%d rows),\n",
            post_len),
    sprintf("  minimum over the 5 parameters; metrop tuned with %d pilot runs (in its time);\n",
            tuned$k + 1),
    "  the second ESS row gives metrop the native run's final proposal covariance.\n",
    sprintf("- Whole benchmark: %.0f s.\n", proc.time()[["elapsed"]] - t_start), sep = "")

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))), "args.R"))
write_result(table, "bench")
