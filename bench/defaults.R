# Measures how the sampler's defaults were chosen: for the example data and a
# 2000-point curve, 4 chains on 4 cores, the largest R-hat, the smallest
# bulk and tail ESS over the parameters, and the elapsed time of
# calibrate(), for several chain lengths and adaptation windows.
# Usage: Rscript bench/defaults.R   (with the package installed)
suppressPackageStartupMessages(library(Quillmere))
options(quillmere.convergence_warnings = FALSE)
truth <- attr(tendon_example, "true_params")
set.seed(99)
x <- seq(1, 1.1, length.out = 2000)
curve2000 <- data.frame(stretch = x, stress = tendon_stress(x, truth) + rnorm(2000, sd = 0.05))
sets <- list(example = tendon_example, curve2000 = curve2000)
args <- commandArgs(trailingOnly = TRUE)
lens <- if (length(args)) as.numeric(strsplit(args[1], ",")[[1]]) else c(2.5e5, 5e5, 1e6)
windows <- if (length(args) > 1) as.numeric(strsplit(args[2], ",")[[1]]) else c(1e4, 5e4)
rows <- list()
for (set in names(sets)) for (len in lens) for (w in windows) for (rep in 1:2) {
  set.seed(rep)
  t <- system.time(fit <- calibrate(sets[[set]], chain_len = len, window_len = w,
                                    n_chains = 4, cores = 4))[["elapsed"]]
  d <- fit$diagnostics[names(truth), ]
  rows[[length(rows) + 1]] <- data.frame(data = set, chain_len = len, window_len = w, rep = rep,
    seconds = t, max_rhat = max(d$rhat), min_bulk = min(d$ess_bulk), min_tail = min(d$ess_tail),
    min_acc = min(fit$acceptance))
  print(rows[[length(rows)]], row.names = FALSE)
}
print(do.call(rbind, rows), row.names = FALSE, digits = 4)
