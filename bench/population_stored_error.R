# How much of a population estimate's spread is the Monte Carlo error of
# the specimens' stored draws. fit_population()'s intervals are conditional
# on the stored draws: they do not include the error from each calibration
# being a finite, autocorrelated sample of its posterior. Here, for studies
# of the coverage benchmark (same design and seeds, bench/population.R),
# the population is fitted from all the stored draws and refitted from
# eight disjoint parts of them (each half of each calibration chain); the
# spread of the eight refits over sqrt(8) estimates the error of the full
# fit, and its ratio r to the posterior sd gives the coverage a 90%
# interval keeps when that error is added: P(|Z| < 1.645 / sqrt(1 + r^2)).
#
#   Rscript bench/population_stored_error.R [--studies 30] [--first 1] [--seed 1000]
#                                           [--workers 15] [--chain_len 2e5]
#                                           [--refit_iter 20000] [--out DIR]
suppressPackageStartupMessages(library(Quillmere))
options(quillmere.convergence_warnings = FALSE)

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[1])))
source(file.path(bench_dir, "args.R"))
source(file.path(bench_dir, "population_design.R"))
n_studies <- as.integer(arg("studies", 30))
first <- as.integer(arg("first", 1))
seed <- as.integer(arg("seed", 1000))
workers <- as.integer(arg("workers", parallelly::availableCores()))
chain_len <- as.integer(arg("chain_len", 2e5))
refit_iter <- as.integer(arg("refit_iter", 20000))
out <- arg("out", "pop-stored-error")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

one_study <- function(s) {
  file <- file.path(out, sprintf("study-%03d.rds", s))
  if (file.exists(file)) return(invisible())
  # (set here too: multisession workers do not inherit the option)
  options(quillmere.convergence_warnings = FALSE)
  # The coverage benchmark's study s: same truth, curves and calibrations.
  set.seed(seed + s)
  truth <- draw_truth("full")
  st <- calibrate_study(study_curves(truth), groups = "treatment", chain_len = chain_len,
                        n_chains = 4, cores = 1, priors = calib_prior)
  pop <- fit_population(st, ~treatment, prior = stage_two)
  full <- quantity_draws(pop$B, pop$Sigma)
  fits <- lapply(truth$ids, function(id) st[[id, model = "gt"]])
  X <- pop$X
  hyper <- Quillmere:::resolve_population_prior(stage_two, X, centre, calib_prior$sd)
  refits <- do.call(rbind, lapply(1:8, function(part) {
    refit_part(fits, part, X, hyper, refit_iter)
  }))
  res <- list(post_sd = apply(full, 2, stats::sd),
              mcse_chain = apply(full, 2, posterior::mcse_mean),
              stored_error = apply(refits, 2, stats::sd) / sqrt(nrow(refits)))
  tmp <- paste0(file, ".tmp")
  saveRDS(res, tmp)
  file.rename(tmp, file)
  invisible()
}

future::plan(future::multisession, workers = workers)
t0 <- Sys.time()
invisible(future.apply::future_lapply(seq(first, length.out = n_studies), one_study,
                                      future.seed = NULL, future.packages = "Quillmere"))
cat(sprintf("%d studies in %.1f min on %d workers\n", n_studies,
            as.numeric(difftime(Sys.time(), t0, units = "mins")), workers))

res <- lapply(list.files(out, "^study-[0-9]+\\.rds$", full.names = TRUE), readRDS)
get <- function(k) do.call(rbind, lapply(res, `[[`, k))
# The refits' own chain error inflates their spread: remove it (each refit
# runs refit_iter iterations against the full fit's, so its chain error is
# larger by about the square root of the ratio).
pop_iter <- 40000 - 4000
refit_chain <- get("mcse_chain")^2 * (pop_iter / (refit_iter * 0.9))
stored <- sqrt(pmax(get("stored_error")^2 - refit_chain / 8, 0))
r <- stored / get("post_sd")
tab <- data.frame(quantity = colnames(r), median_ratio = apply(r, 2, stats::median),
                  implied_coverage = colMeans(2 * stats::pnorm(1.645 / sqrt(1 + r^2)) - 1),
                  row.names = NULL)
cat(sprintf("%d studies: stored-draw error over posterior sd, and the coverage of a 90%%",
            length(res)), "interval it implies (mean over the studies)\n")
print(tab, digits = 3, row.names = FALSE)
write_result(tab, "population-stored-error")
