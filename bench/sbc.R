# Simulation-based calibration (Talts et al. 2018) of the whole calibration
# pipeline, for both models.
#
#   Rscript bench/sbc.R [--datasets 200] [--workers 12] [--seed 1]
#                       [--draws 199] [--bins 20] [--models gt,st] [--out bench/output]
#
# (with the package installed; bench/run-sbc.sh installs it first.)
#
# For every data set: the parameters are drawn from one fixed prior (the
# default priors of the example data, log-normal), the noise variance from
# one fixed inverse gamma (ig_shape = 2 and the example data's default
# ig_scale, a noise sd of 0.5% of its stress range), the stresses are
# simulated on a fixed design of 51 stretches from 1 to 1.1, and the model is
# calibrated with that same prior and noise prior given explicitly, all other
# settings at their defaults. The rank of each true value among L thinned
# posterior draws (evenly spaced within each chain) is uniform on 0..L when
# the pipeline is correct. The noise variance, which the sampler integrates
# out, is ranked too: for each thinned draw of the parameters one variance is
# drawn from its exact conditional posterior, inverse gamma with shape
# ig_shape + n/2 and scale ig_scale + SSE/2.
#
# Per quantity: a chi-square test of the ranks in `bins` equal bins and the
# coverage of the central 50%, 90% and 95% posterior intervals (from all kept
# draws). The check passes when every p-value exceeds 0.01 divided by the
# number of model parameters (5 for GT, 4 for ST; the noise variance is held
# to the same threshold) and every coverage count lies within its binomial
# 99% limits. Writes the rank histograms (PNG), the table (CSV) and the
# per-data-set results (RDS) to the output folder.

suppressPackageStartupMessages({
  library(Quillmere)
  library(parallel)
})

# ---- Command line ------------------------------------------------------------

parse_args <- function(args) {
  out <- list(datasets = 200, workers = min(12, max(1, detectCores() - 3)), seed = 1,
              draws = 199, bins = 20, models = "gt,st", out = file.path("bench", "output"))
  i <- 1
  while (i <= length(args)) {
    key <- sub("^--", "", args[i])
    if (!key %in% names(out) || i == length(args)) stop("unknown or incomplete option ", args[i])
    val <- args[i + 1]
    out[[key]] <- if (is.numeric(out[[key]])) as.numeric(val) else val
    i <- i + 2
  }
  out$models <- strsplit(out$models, ",")[[1]]
  stopifnot(all(out$models %in% c("gt", "st")), out$datasets >= 1, out$workers >= 1,
            out$draws >= 1, out$bins >= 2, (out$draws + 1) %% out$bins == 0)
  out
}
opt <- parse_args(commandArgs(trailingOnly = TRUE))
dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)

# ---- The fixed simulation design ---------------------------------------------

stretch <- seq(1, 1.1, length.out = 51)
ig_shape <- 2
# ig_shape times the square of 0.5% of the example data's stress range: the
# example data's own default, so the prior noise sd is about 0.2 stress units
# (curves drawn from the prior reach a median largest stress of about 26).
ig_scale <- ig_shape * (0.005 * diff(range(tendon_example$stress)))^2
priors <- lapply(setNames(opt$models, opt$models),
                 function(m) default_priors(tendon_example, model = m))
levels <- c(0.5, 0.9, 0.95)
rhat_limit <- 1.01
ess_per_chain <- 100
acceptance_limits <- c(0.02, 0.9)

# ---- One data set --------------------------------------------------------------

# Draws the truth, simulates the data, calibrates and returns the ranks, the
# interval hits and the convergence diagnostics. Runs on the random-number
# stream `stream` (L'Ecuyer-CMRG), so its result depends only on the seed
# and the data set's number.
one_dataset <- function(model, stream) {
  assign(".Random.seed", stream, envir = globalenv())
  options(quillmere.convergence_warnings = FALSE)
  pr <- priors[[model]]
  pars <- names(pr$mean)
  truth <- exp(stats::rnorm(length(pars), pr$mean, pr$sd))
  names(truth) <- pars
  sigma2 <- 1 / stats::rgamma(1, shape = ig_shape, rate = ig_scale)
  mu <- tendon_stress(stretch, truth, model = model)
  if (!all(is.finite(mu))) stop("non-finite model stress for the truth ", toString(truth))
  y <- mu + stats::rnorm(length(stretch), 0, sqrt(sigma2))
  t0 <- proc.time()[["elapsed"]]
  fit <- calibrate(stretch, y, model = model, priors = pr, ig_shape = ig_shape,
                   ig_scale = ig_scale, cores = 1, verbose = FALSE)
  seconds <- proc.time()[["elapsed"]] - t0

  # Kept draws per chain (natural scale) and their sums of squared residuals.
  kept <- which(fit$chains[[1]]$rows > fit$burn_in)
  n_chains <- length(fit$chains)
  per_chain <- ceiling(opt$draws / n_chains)
  pick <- unique(round(seq(1, length(kept), length.out = per_chain)))
  thin_draws <- do.call(rbind, lapply(fit$chains, function(ch) {
    cbind(ch$param_chain[kept[pick], pars, drop = FALSE], sse = ch$sse[kept[pick]])
  }))
  thin_draws <- thin_draws[seq_len(min(opt$draws, nrow(thin_draws))), , drop = FALSE]
  n <- length(stretch)
  sigma2_draws <- 1 / stats::rgamma(nrow(thin_draws), shape = ig_shape + n / 2,
                                    rate = ig_scale + thin_draws[, "sse"] / 2)
  thin_draws <- cbind(thin_draws[, pars, drop = FALSE], sigma2 = sigma2_draws)
  truth_all <- c(truth, sigma2 = sigma2)
  ranks <- vapply(names(truth_all), function(p) sum(thin_draws[, p] < truth_all[[p]]),
                  numeric(1))

  # Central intervals from all kept draws; the noise variance from one
  # conditional draw per kept draw.
  all_draws <- do.call(rbind, lapply(fit$chains, function(ch) {
    cbind(ch$param_chain[kept, pars, drop = FALSE], sse = ch$sse[kept])
  }))
  all_sigma2 <- 1 / stats::rgamma(nrow(all_draws), shape = ig_shape + n / 2,
                                  rate = ig_scale + all_draws[, "sse"] / 2)
  all_draws <- cbind(all_draws[, pars, drop = FALSE], sigma2 = all_sigma2)
  covered <- t(vapply(names(truth_all), function(p) {
    vapply(levels, function(lev) {
      q <- stats::quantile(all_draws[, p], c((1 - lev) / 2, (1 + lev) / 2), names = FALSE)
      truth_all[[p]] >= q[1] && truth_all[[p]] <= q[2]
    }, logical(1))
  }, logical(length(levels))))
  colnames(covered) <- paste0("cov", 100 * levels)

  d <- fit$diagnostics[pars, ]
  # Whether calibrate() would have given its convergence warning (the
  # package's own rule, which also weighs the acceptance rates).
  warned <- local({
    old <- options(quillmere.convergence_warnings = TRUE)
    on.exit(options(old))
    inherits(tryCatch(asNamespace("Quillmere")$warn_convergence(fit), warning = identity),
             "quillmere_convergence_warning")
  })
  list(model = model, truth = truth_all, ranks = ranks, covered = covered,
       n_draws = nrow(thin_draws), max_rhat = max(d$rhat), min_ess_bulk = min(d$ess_bulk),
       min_ess_tail = min(d$ess_tail), acceptance = fit$acceptance, warned = warned,
       max_stress = max(mu), seconds = seconds,
       stop_reason = if (is.null(fit$settings$stop_reason)) "fixed length" else
         fit$settings$stop_reason, rows = fit$settings$chain_len)
}

# ---- All data sets, in parallel --------------------------------------------------

RNGkind("L'Ecuyer-CMRG")
set.seed(opt$seed)
jobs <- expand.grid(index = seq_len(opt$datasets), model = opt$models, stringsAsFactors = FALSE)
# Data set i of GT runs on stream 2i - 1 and of ST on stream 2i, so that a
# data set's result depends neither on the number of data sets, nor on the
# models run, nor on the workers.
all_streams <- vector("list", 2 * opt$datasets)
s <- .Random.seed
for (k in seq_along(all_streams)) {
  s <- nextRNGStream(s)
  all_streams[[k]] <- s
}
streams <- all_streams[2 * (jobs$index - 1) + match(jobs$model, c("gt", "st"))]
# Interleave the models so that both progress together.
order_run <- order(jobs$index, jobs$model)
cat(sprintf("SBC: %d data sets per model (%s), %d workers, %d ranked draws, seed %g\n",
            opt$datasets, toString(toupper(opt$models)), opt$workers, opt$draws, opt$seed))
t_start <- proc.time()[["elapsed"]]
res <- mclapply(order_run, function(j) {
  tryCatch(one_dataset(jobs$model[j], streams[[j]]),
           error = function(e) list(model = jobs$model[j], error = conditionMessage(e)))
}, mc.cores = opt$workers, mc.preschedule = FALSE, mc.set.seed = FALSE)
res[order_run] <- res
elapsed <- proc.time()[["elapsed"]] - t_start
failed <- vapply(res, function(r) !is.null(r$error) || inherits(r, "try-error"), logical(1))
if (any(failed)) {
  msgs <- vapply(res[failed], function(r) if (is.list(r)) r$error else as.character(r), "")
  stop(sum(failed), " data sets failed; first: ", msgs[1])
}
saveRDS(list(options = opt, stretch = stretch, priors = priors, ig_shape = ig_shape,
             ig_scale = ig_scale, results = res), file.path(opt$out, "sbc-results.rds"))

# ---- Ranks, uniformity and coverage -------------------------------------------------

threshold <- function(model) 0.01 / length(priors[[model]]$mean)
rows <- list()
rank_sets <- list()
for (m in opt$models) {
  fits <- res[jobs$model == m]
  N <- length(fits)
  L <- fits[[1]]$n_draws
  ranks <- do.call(rbind, lapply(fits, `[[`, "ranks"))
  covered <- simplify2array(lapply(fits, `[[`, "covered"))  # quantity x level x data set
  lim <- vapply(levels, function(lev) stats::qbinom(c(0.005, 0.995), N, lev), numeric(2))
  for (p in colnames(ranks)) {
    counts <- tabulate(floor(ranks[, p] / ((L + 1) / opt$bins)) + 1, opt$bins)
    expected <- N / opt$bins
    stat <- sum((counts - expected)^2 / expected)
    pval <- stats::pchisq(stat, opt$bins - 1, lower.tail = FALSE)
    hits <- rowSums(matrix(covered[p, , ], length(levels)))
    cov_ok <- all(hits >= lim[1, ] & hits <= lim[2, ])
    rows[[length(rows) + 1]] <- data.frame(
      model = toupper(m), quantity = p, p_value = pval,
      cov50 = hits[1] / N, cov90 = hits[2] / N, cov95 = hits[3] / N,
      pass = pval > threshold(m) && cov_ok)
    rank_sets[[length(rank_sets) + 1]] <- list(model = m, quantity = p, counts = counts,
                                               N = N, L = L, p = pval)
  }
}
tab <- do.call(rbind, rows)
write.csv(tab, file.path(opt$out, "sbc-table.csv"), row.names = FALSE)
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                 value = TRUE)[1]))), "args.R"))
stops <- do.call(rbind, lapply(opt$models, function(m) {
  fits <- res[jobs$model == m]
  data.frame(model = toupper(m), fits = length(fits),
             stopped_at_budget = sum(vapply(fits, function(r) identical(r$stop_reason, "budget"),
                                            logical(1))),
             would_warn = sum(vapply(fits, `[[`, logical(1), "warned")),
             median_rows = stats::median(vapply(fits, function(r) r$rows, numeric(1))),
             mean_seconds = mean(vapply(fits, `[[`, numeric(1), "seconds")))
}))
write_result(tab, paste0("sbc-", paste(opt$models, collapse = "-")))
write_result(stops, paste0("sbc-runs-", paste(opt$models, collapse = "-")))

# ---- Rank histograms ----------------------------------------------------------------

png_path <- file.path(opt$out, "sbc-ranks.png")
n_cols <- max(vapply(opt$models, function(m) length(priors[[m]]$mean) + 1, numeric(1)))
grDevices::png(png_path, width = 300 * n_cols, height = 300 * length(opt$models), res = 100)
graphics::par(mfrow = c(length(opt$models), n_cols), mar = c(4, 3, 3, 1), mgp = c(2, 0.6, 0))
for (m in opt$models) {
  sets <- Filter(function(r) r$model == m, rank_sets)
  for (r in sets) {
    band <- stats::qbinom(c(0.005, 0.5, 0.995), r$N, 1 / opt$bins)
    ymax <- max(r$counts, band[3]) * 1.1
    mids <- graphics::barplot(r$counts, space = 0, ylim = c(0, ymax), col = "grey80",
                              border = "grey40", xlab = sprintf("rank (0..%d), %d bins", r$L,
                                                                opt$bins),
                              main = sprintf("%s %s\np = %.3g", toupper(m), r$quantity, r$p))
    graphics::rect(0, band[1], opt$bins, band[3], col = grDevices::adjustcolor("steelblue", 0.2),
                   border = NA)
    graphics::abline(h = band[2], col = "steelblue")
  }
  if (length(sets) < n_cols) for (k in seq_len(n_cols - length(sets))) graphics::plot.new()
}
invisible(grDevices::dev.off())

# ---- Report ----------------------------------------------------------------------------

N <- opt$datasets
cat(sprintf("\nElapsed: %.1f s (%.1f min); mean %.1f s per calibration\n", elapsed,
            elapsed / 60, mean(vapply(res, `[[`, numeric(1), "seconds"))))
for (m in opt$models) {
  fits <- res[jobs$model == m]
  cat(sprintf("%s: %d of %d fits would have warned (R-hat > %.2f, ESS < %d per chain or",
              toupper(m), sum(vapply(fits, `[[`, logical(1), "warned")), length(fits),
              rhat_limit, ess_per_chain),
      sprintf("acceptance outside [%.2f, %.2f], or the budget ran out); largest R-hat %.3f, smallest ESS %.0f\n",
              acceptance_limits[1], acceptance_limits[2],
              max(vapply(fits, `[[`, numeric(1), "max_rhat")),
              min(vapply(fits, function(r) min(r$min_ess_bulk, r$min_ess_tail), numeric(1)))))
  reasons <- vapply(fits, function(r) if (is.null(r$stop_reason)) NA_character_ else
    r$stop_reason, character(1))
  rows <- vapply(fits, function(r) if (is.null(r$rows)) NA_real_ else r$rows, numeric(1))
  cat(sprintf("%s: runs by how they stopped: %s; rows per chain: median %.0f, largest %.0f\n",
              toupper(m), paste(names(table(reasons)), table(reasons), sep = " ", collapse = ", "),
              stats::median(rows), max(rows)))
}
lim <- vapply(levels, function(lev) stats::qbinom(c(0.005, 0.995), N, lev) / N, numeric(2))
cat(sprintf("\nRanks among %d draws in %d bins, chi-square test; p-value threshold %s.\n",
            res[[1]]$n_draws, opt$bins,
            paste(sprintf("0.01/%d = %.4f (%s)", lengths(lapply(priors[opt$models], `[[`, "mean")),
                          vapply(opt$models, threshold, numeric(1)), toupper(opt$models)),
                  collapse = ", ")))
cat("Coverage limits (binomial 99%):",
    paste(sprintf("%g%%: [%.3f, %.3f]", 100 * levels, lim[1, ], lim[2, ]), collapse = "; "), "\n\n")
out <- tab
out$p_value <- formatC(out$p_value, digits = 3, format = "g")
out[c("cov50", "cov90", "cov95")] <- lapply(out[c("cov50", "cov90", "cov95")], sprintf,
                                             fmt = "%.3f")
out$pass <- ifelse(tab$pass, "pass", "FAIL")
print(out, row.names = FALSE, right = TRUE)
cat("\nRank histograms:", png_path, "\n")
cat("Overall:", if (all(tab$pass)) "PASS" else "FAIL", "\n")
quit(status = if (all(tab$pass)) 0 else 1)
