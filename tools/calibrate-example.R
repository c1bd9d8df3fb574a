# Calibrates the example data set (tendon_example) with the GT and the ST
# model, prints both summaries and their comparison, and writes PNG plots.
# Usage: Rscript tools/calibrate-example.R [output-folder]
# The folder defaults to $QUILLMERE_OUTPUT, else ./quillmere-output.
suppressPackageStartupMessages(library(Quillmere))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else Sys.getenv("QUILLMERE_OUTPUT", "quillmere-output")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

n_chains <- 4
cores <- parallel::detectCores()
cores <- if (is.na(cores)) 1 else min(n_chains, cores)

rule <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n", strrep("=", 72), "\n", sep = "")

set.seed(20240611)
fits <- list()
for (model in c("gt", "st")) {
  elapsed <- system.time(
    fits[[model]] <- calibrate(tendon_example, model = model, n_chains = n_chains, cores = cores)
  )[["elapsed"]]
  rule(sprintf("%s model: %d chains of %d iterations (%.1f s)", toupper(model), n_chains,
               fits[[model]]$settings$chain_len, elapsed))
  print(summary(fits[[model]]))
}

rule("True parameters of the simulated data (GT model)")
truth <- attr(tendon_example, "true_params")
print(rbind(true = truth, posterior_median = coef(fits$gt)), digits = 4)
print(critical_stretches(truth))

rule("Comparison (smaller DIC is better)")
print(compare_fits(fits), digits = 4)

plots <- c(
  fit_gt = function() plot(fits$gt),
  fit_st = function() plot(fits$st),
  trace_gt = function() plot(fits$gt, type = "trace"),
  trace_st = function() plot(fits$st, type = "trace"),
  density_gt = function() plot(fits$gt, type = "density",
                               pars = c("crit_lower", "crit_mode", "crit_upper")),
  acceptance_gt = function() plot(fits$gt, type = "acceptance")
)
for (name in names(plots)) {
  grDevices::png(file.path(out_dir, paste0(name, ".png")), width = 1000, height = 750, res = 110)
  plots[[name]]()
  grDevices::dev.off()
}
cat("\nPlots (", paste0(names(plots), ".png", collapse = ", "), ") written to ",
    normalizePath(out_dir), "\n", sep = "")
