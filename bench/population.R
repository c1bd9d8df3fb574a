# Coverage of fit_population(): simulated studies whose population mean,
# covariance and group ratio are drawn from the stage-two prior; the
# specimens are calibrated with short chains through calibrate_study() on
# multisession workers, and the 90% intervals of the population means (of
# the reference group, log scale), of the between-specimen sds and of the
# group ratios are checked against the truth. Each study's result is
# appended to the output file, so that a partial run can be tallied.
#
#   Rscript bench/population.R [--studies 400] [--workers 15] [--out pop-coverage.rds]
#   Rscript bench/population.R --tally pop-coverage.rds
suppressPackageStartupMessages(library(Quillmere))
options(quillmere.convergence_warnings = FALSE)

arg <- function(name, default) {
  a <- commandArgs(TRUE)
  at <- match(paste0("--", name), a)
  if (is.na(at)) default else a[at + 1]
}

tally <- function(path) {
  res <- readRDS(path)
  hits <- do.call(rbind, lapply(res, `[[`, "covered"))
  n <- nrow(hits)
  lim <- stats::qbinom(c(0.005, 0.995), n, 0.9) / n
  tab <- data.frame(quantity = colnames(hits), coverage = colMeans(hits),
                    lower_99 = lim[1], upper_99 = lim[2],
                    inside = colMeans(hits) >= lim[1] & colMeans(hits) <= lim[2],
                    row.names = NULL)
  cat(sprintf("%d studies; 90%% intervals; binomial 99%% limits [%.3f, %.3f]\n", n, lim[1],
              lim[2]))
  print(tab, row.names = FALSE, digits = 3)
  low <- vapply(res, function(r) r$n_low_ess, numeric(1))
  cat(sprintf("studies with a low-ESS warning: %d; median seconds per study: %.0f\n",
              sum(low > 0), stats::median(vapply(res, `[[`, numeric(1), "seconds"))))
  invisible(tab)
}

if (!is.na(match("--tally", commandArgs(TRUE)))) {
  tally(arg("tally", "pop-coverage.rds"))
  quit(save = "no")
}

n_studies <- as.integer(arg("studies", 400))
workers <- as.integer(arg("workers", parallelly::availableCores()))
out <- arg("out", "pop-coverage.rds")

params <- c("ncm_modulus", "fib_modulus", "lower_excess", "mode_gap", "upper_gap")
centre <- log(c(2, 800, 0.02, 0.015, 0.04))
names(centre) <- params
calib_prior <- list(mean = centre, sd = setNames(rep(1, 5), params))
stage_two <- population_prior(mean = centre, mean_sd = 0.2, coef_sd = 0.2, spread = 0.15)
stretch <- seq(1, 1.1, length.out = 50)
p <- length(params)

future::plan(future::multisession, workers = workers)
results <- if (file.exists(out)) readRDS(out) else list()
for (s in seq_len(n_studies)) {
  if (s <= length(results)) next
  set.seed(1000 + s)
  t0 <- Sys.time()
  J <- sample(20:40, 1)
  df <- p + 2
  Sigma <- solve(stats::rWishart(1, df, solve(diag(0.15^2 * (df - p - 1), p)))[, , 1])
  mu <- stats::rnorm(p, centre, 0.2)
  effect <- stats::rnorm(p, 0, 0.2)
  treated <- rep(c(FALSE, TRUE), length.out = J)
  theta <- t(vapply(seq_len(J), function(j) {
    mu + treated[j] * effect + drop(stats::rnorm(p) %*% chol(Sigma))
  }, numeric(p)))
  d <- do.call(rbind, lapply(seq_len(J), function(j) {
    clean <- tendon_stress(stretch, setNames(exp(theta[j, ]), params))
    data.frame(specimen = sprintf("S%02d", j), treatment = if (treated[j]) "treated" else "control",
               stretch = stretch,
               stress = clean + c(0, stats::rnorm(49, sd = 0.01 * max(clean))))
  }))
  st <- suppressWarnings(calibrate_study(d, groups = "treatment", chain_len = 20000,
                                         n_chains = 4, priors = calib_prior))
  n_low <- 0
  pop <- withCallingHandlers(
    fit_population(st, ~treatment, prior = stage_two, iter = 3000, burn_in = 500,
                   max_draws = 1e5),
    warning = function(w) {
      if (grepl("effective stored draws", conditionMessage(w))) n_low <<- n_low + 1
      invokeRestart("muffleWarning")
    })
  inside <- function(draws, truth) {
    q <- apply(draws, 2, stats::quantile, c(0.05, 0.95))
    q[1, ] <= truth & truth <= q[2, ]
  }
  sds <- sqrt(vapply(params, function(k) pop$Sigma[, k, k], numeric(dim(pop$Sigma)[1])))
  covered <- c(stats::setNames(inside(pop$B[, "(Intercept)", ], mu), paste0("mu_", params)),
               stats::setNames(inside(sds, sqrt(diag(Sigma))), paste0("sd_", params)),
               stats::setNames(inside(exp(pop$B[, "treatmenttreated", ]), exp(effect)),
                               paste0("ratio_", params)))
  results[[s]] <- list(covered = covered, J = J, n_low_ess = n_low,
                       seconds = as.numeric(difftime(Sys.time(), t0, units = "secs")))
  saveRDS(results, out)
  cat(sprintf("study %d: %d specimens, %.0f s, %d of 15 covered\n", s, J,
              results[[s]]$seconds, sum(covered)))
}
tally(out)
