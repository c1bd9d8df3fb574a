# Measures how the sampler's defaults were chosen.
#
#   Rscript bench/defaults.R [--warmups 5000,10000,20000,50000] [--reps 2]
#   Rscript bench/defaults.R --sampler classic [--lens 2.5e5,5e5,1e6] [--windows 1e4,5e4]
#
# Default sampler: for the example data, a 2000-point curve and a curve
# whose recruitment lies partly beyond the data, 4 chains on 4 cores with
# automatic length, per warm-up length (adapt_end): the rows the chains ran
# to reach R-hat <= 1.01 and ESS >= 400, whether a second warm-up was
# needed, the diagnostics and the elapsed time. Writes
# inst/bench-results/defaults.csv. The classic sampler: fixed chain lengths and
# adaptation windows, as it was tuned (inst/bench-results/defaults-classic.csv).
suppressPackageStartupMessages(library(Quillmere))
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                 value = TRUE)[1]))), "args.R"))
options(quillmere.convergence_warnings = FALSE)
nums <- function(x) as.numeric(strsplit(x, ",")[[1]])
sampler <- arg("sampler", "adaptive")
reps <- as.numeric(arg("reps", 2))
truth <- attr(tendon_example, "true_params")
set.seed(99)
x <- seq(1, 1.1, length.out = 2000)
curve2000 <- data.frame(stretch = x, stress = tendon_stress(x, truth) + rnorm(2000, sd = 0.05))
x <- seq(1, 1.05, length.out = 200)
beyond <- data.frame(stretch = x, stress = tendon_stress(x, c(ncm_modulus = 3, fib_modulus = 1200,
  lower_excess = 0.02, mode_gap = 0.03, upper_gap = 0.04)) + rnorm(200, sd = 0.3))
sets <- list(example = tendon_example, curve2000 = curve2000, beyond = beyond)

one <- function(set, rep, ...) {
  set.seed(rep)
  t <- system.time(fit <- calibrate(sets[[set]], n_chains = 4, cores = 4, verbose = FALSE,
                                    ...))[["elapsed"]]
  d <- fit$diagnostics[names(truth), ]
  data.frame(data = set, rep = rep, seconds = t, rows = fit$settings$chain_len,
             warmup = fit$settings$adapt_end, max_rhat = max(d$rhat),
             min_bulk = min(d$ess_bulk), min_tail = min(d$ess_tail),
             min_acc = min(fit$acceptance))
}

rows <- list()
if (sampler == "classic") {
  for (set in names(sets)) for (len in nums(arg("lens", "2.5e5,5e5,1e6")))
    for (w in nums(arg("windows", "1e4,5e4"))) for (rep in seq_len(reps)) {
      r <- cbind(chain_len = len, window_len = w,
                 one(set, rep, sampler = "classic", chain_len = len, window_len = w))
      rows[[length(rows) + 1]] <- r
      print(r, row.names = FALSE)
    }
  file <- "defaults-classic"
} else {
  for (set in names(sets)) for (w in nums(arg("warmups", "5000,10000,20000,50000")))
    for (rep in seq_len(reps)) {
      r <- cbind(adapt_end = w, one(set, rep, adapt_end = w))
      r$second_warmup <- r$warmup > w
      rows[[length(rows) + 1]] <- r
      print(r, row.names = FALSE)
    }
  file <- "defaults"
}
tab <- do.call(rbind, rows)
write_result(tab, file)
print(tab, row.names = FALSE, digits = 4)
