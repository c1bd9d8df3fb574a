# Peak memory of the default sampler: four chains of 10^7 iterations run
# one after the other in this process (cores = 1, so that every chain's
# memory is this process's), against the process's size just before.
# Writes inst/bench-results/sampler-memory.csv.
#
#   Rscript bench/sampler_memory.R [--chain_len 1e7]
suppressPackageStartupMessages(library(Quillmere))
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                 value = TRUE)[1]))), "args.R"))
chain_len <- as.numeric(arg("chain_len", 1e7))
options(quillmere.convergence_warnings = FALSE)
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", line))
}
d <- data.frame(stretch = seq(1, 1.1, length.out = 11))
d$stress <- tendon_stress(d$stretch, c(ncm_modulus = 3, fib_modulus = 1200, lower_excess = 0.02,
                                       mode_gap = 0.03, upper_gap = 0.04)) +
  c(0, stats::rnorm(10, 0, 0.2))
invisible(calibrate(d, chain_len = 5000, n_chains = 1, verbose = FALSE))  # load everything once
gc()
before <- status_kb("VmRSS")
# VmHWM is the peak since the process started; it was set by loading, so the
# peak of the run shows only when it exceeds that.
set.seed(1)
t <- system.time(fit <- calibrate(d, chain_len = chain_len, n_chains = 4, cores = 1,
                                  verbose = FALSE))[["elapsed"]]
peak <- status_kb("VmHWM")
res <- data.frame(chain_len = chain_len, n_chains = 4, seconds = t,
                  rss_before_mb = before / 1024, peak_mb = peak / 1024,
                  added_mb = (peak - before) / 1024,
                  fit_mb = as.numeric(utils::object.size(fit)) / 2^20)
write_result(res, "sampler-memory")
print(res, row.names = FALSE)
