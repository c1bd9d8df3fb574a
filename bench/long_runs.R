# Long runs with the default settings: cost against the chain length,
# post-processing against sampling, and the pay-off of running the chains
# in parallel. Prints one table; every row says what it compares and its
# target.
# Usage: Rscript bench/long_runs.R   (with the package installed; about 5 min)
suppressPackageStartupMessages(library(Quillmere))
options(quillmere.convergence_warnings = FALSE)
qm <- asNamespace("Quillmere")
elapsed <- function(expr) system.time(expr)[["elapsed"]]
rows <- list()
add <- function(what, value, target, pass) {
  rows[[length(rows) + 1]] <<- data.frame(what = what, value = value, target = target,
                                          result = if (is.na(pass)) "info" else if (pass) "PASS" else "FAIL")
  cat(sprintf("%-62s %10s  %-14s %s\n", what, value, target,
              if (is.na(pass)) "info" else if (pass) "PASS" else "FAIL"))
}

truth <- attr(tendon_example, "true_params")
set.seed(99)
x <- seq(1, 1.1, length.out = 2000)
curve2000 <- data.frame(stretch = x, stress = tendon_stress(x, truth) + rnorm(2000, sd = 0.05))
sets <- list("example data" = tendon_example, "2000-point curve" = curve2000)

# 1. Linear in the chain length: the default run at 1e6 and 1e7 rows.
t6 <- elapsed({set.seed(1); calibrate(tendon_example, chain_len = 1e6, verbose = FALSE)})
t7 <- elapsed({set.seed(1); calibrate(tendon_example, chain_len = 1e7, verbose = FALSE)})
add("calibrate() at chain_len 1e7 / at 1e6 (example data)", sprintf("%.1f", t7 / t6),
    "<= 12", t7 / t6 <= 12)

# 2. Post-processing against the calibrate() call that made the fit.
for (nm in names(sets)) {
  d <- sets[[nm]]
  set.seed(1)
  t_gt <- elapsed(gt <- calibrate(d, verbose = FALSE))
  t_st <- elapsed(st <- calibrate(d, model = "st", verbose = FALSE))
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file, 1000, 750)
  ops <- list(
    "summary()" = function() summary(gt),
    "predict()" = function() predict(gt),
    "plot(type = \"fit\")" = function() plot(gt),
    "plot(type = \"trace\")" = function() plot(gt, type = "trace"),
    "plot(type = \"density\")" = function() plot(gt, type = "density"),
    "plot(type = \"acceptance\")" = function() plot(gt, type = "acceptance"),
    "compare_fits(loo = FALSE)" = function() compare_fits(gt, st, loo = FALSE))
  for (op in names(ops)) {
    t <- elapsed(ops[[op]]())
    add(sprintf("%s / calibrate() (%s)", op, nm), sprintf("%.3f", t / t_gt), "<= 0.25",
        t / t_gt <= 0.25)
  }
  t <- elapsed(compare_fits(gt, st))
  add(sprintf("compare_fits() with LOO / both calibrate() (%s)", nm),
      sprintf("%.3f", t / (t_gt + t_st)), "<= 1", t <= t_gt + t_st)
  grDevices::dev.off()
  add(sprintf("calibrate() seconds, GT (%s)", nm), sprintf("%.1f", t_gt), "", NA)
}

# 3. Four chains on four cores against one core: from the first chain's
# start to the last chain's result in this process, the start search left
# out, at chain_len 2e5 with the default thinning.
info <- qm$model_info("gt")
d <- tendon_example
pr <- qm$resolve_priors(NULL, d, "gt")
span <- function(cores) {
  run <- qm$resolve_settings(d, chain_len = 2e5, n_chains = 4, cores = cores, batch_len = 50,
                             adapt_end = NULL, scale_step = 0.9, target_rates = c(0.25, 0.35),
                             window_len = 20000, adapt = TRUE, ig_shape = 2, ig_scale = NULL,
                             thin = NULL, n_fits = 10, verbose = FALSE)
  starts <- qm$resolve_init(NULL, 4, "gt", d, pr, 2, run$settings$ig_scale)
  set.seed(3)
  elapsed(qm$sample_chains(info, d, starts, pr, run$settings, cores, FALSE))
}
one <- median(replicate(3, span(1)))
four <- median(replicate(3, span(4)))
add("4 chains on 4 cores / on 1 core (span, chain_len 2e5)", sprintf("%.2f", four / one),
    "<= 0.5", four / one <= 0.5)

cat("\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))), "args.R"))
write_result(do.call(rbind, rows), "long-runs")
