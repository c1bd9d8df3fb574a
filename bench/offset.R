# The load-cell offset estimated with the parameters (calibrate(offset =
# "estimate")), for both models:
#
#   Rscript bench/offset.R --part sbc|sweep|cost [--datasets 200] [--workers 6]
#                          [--seed 1] [--max_chain_len 2e5] [--out bench/output]
#                          [--from 1 --to 200]
#
# --from/--to run the data sets from..to of `datasets` only (each on its own
# stream, so chunks add up to the whole run); --part summary-<part> then
# tabulates every chunk of that part found in the output folder.
#
# sbc    Simulation-based calibration as in bench/sbc.R (the same fixed design
#        of 51 stretches, the same fixed priors and noise prior, the same
#        criteria: chi-square p-value of the ranks among 199 thinned draws in
#        20 bins above 0.01 / (number of parameters), and the 50/90/95%
#        coverage counts within their binomial 99% limits), with an offset
#        drawn from its prior, N(0, 0.3^2), which is given explicitly. The
#        offset and the noise variance are ranked too.
# sweep  Fixed offsets of -3, -1, 0, 1 and 3 noise sds (noise sd 0.2) added to
#        the same curves (truth from the fixed priors, one noise draw per
#        curve): the 95% coverage of every parameter with the joint estimate
#        (offset = "estimate", its default prior from the data) and with the
#        plug-in tare (prepare_tensile(offset = "auto"), then offset =
#        "none"), side by side, against the binomial 99% limits.
# cost   Effective samples per second with and without the offset, on curves
#        without one: the smallest bulk or tail ESS of the parameters over
#        the elapsed time of the calibration (4 chains on one core).
#
# Each part writes inst/bench-results/offset-<part>.csv, and to --out (and an RDS of the
# per-data-set results). Fits use the default, automatic length, with the
# iteration budget max_chain_len (2e5 rows here, for time: fits that stop
# at it are counted).

suppressPackageStartupMessages({
  library(Quillmere)
  library(parallel)
})
source(file.path("bench", "args.R"))
part <- arg("part", "sbc")
n_sets <- as.numeric(arg("datasets", 200))
workers <- as.numeric(arg("workers", 6))
seed <- as.numeric(arg("seed", 1))
max_len <- as.numeric(arg("max_chain_len", 2e5))
out_dir <- arg("out", file.path("bench", "output"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
from <- as.numeric(arg("from", 1))
to <- as.numeric(arg("to", n_sets))
summary_only <- grepl("^summary-", part)
part <- sub("^summary-", "", part)
stopifnot(part %in% c("sbc", "sweep", "cost"), from >= 1, to <= n_sets, from <= to)

# ---- The fixed design (bench/sbc.R's) -----------------------------------------

stretch <- seq(1, 1.1, length.out = 51)
n <- length(stretch)
ig_shape <- 2
ig_scale <- ig_shape * (0.005 * diff(range(tendon_example$stress)))^2
models <- c("gt", "st")
priors <- lapply(setNames(models, models), function(m) default_priors(tendon_example, model = m))
offset_prior <- c(mean = 0, sd = 0.3)
levels <- c(0.5, 0.9, 0.95)
n_draws <- 199
bins <- 20
noise_sd <- 0.2
sweep_sds <- c(-3, -1, 0, 1, 3)

draw_truth <- function(model) {
  pr <- priors[[model]]
  v <- exp(stats::rnorm(length(pr$mean), pr$mean, pr$sd))
  names(v) <- names(pr$mean)
  v
}

fit_once <- function(model, x, y = NULL, ...) {
  t0 <- proc.time()[["elapsed"]]
  fit <- calibrate(x, y, model = model, ig_shape = ig_shape, ig_scale = ig_scale, cores = 1,
                   verbose = FALSE, max_chain_len = max_len, ...)
  list(fit = fit, seconds = proc.time()[["elapsed"]] - t0)
}

# Kept draws of all chains: the quantities `cols` and the sums of squared
# residuals.
kept_draws <- function(fit, cols) {
  kept <- which(fit$chains[[1]]$rows > fit$burn_in)
  do.call(rbind, lapply(fit$chains, function(ch) {
    cbind(ch$param_chain[kept, cols, drop = FALSE], sse = ch$sse[kept])
  }))
}

interval_hit <- function(v, truth, lev) {
  q <- stats::quantile(v, c((1 - lev) / 2, (1 + lev) / 2), names = FALSE)
  truth >= q[1] && truth <= q[2]
}

# ---- SBC -------------------------------------------------------------------------

sbc_one <- function(model) {
  pr <- priors[[model]]
  pars <- c(names(pr$mean), "offset")
  truth <- c(draw_truth(model), offset = stats::rnorm(1, 0, offset_prior[["sd"]]))
  sigma2 <- 1 / stats::rgamma(1, shape = ig_shape, rate = ig_scale)
  y <- tendon_stress(stretch, truth, model = model) + truth[["offset"]] +
    stats::rnorm(n, 0, sqrt(sigma2))
  r <- fit_once(model, stretch, y, priors = c(pr, list(offset = offset_prior)),
                offset = "estimate")
  fit <- r$fit
  all <- kept_draws(fit, pars)
  all <- cbind(all[, pars], sigma2 = 1 / stats::rgamma(nrow(all), shape = ig_shape + n / 2,
                                                       rate = ig_scale + all[, "sse"] / 2))
  n_chains <- length(fit$chains)
  per <- nrow(all) / n_chains
  pick <- as.vector(outer(unique(round(seq(1, per, length.out = ceiling(n_draws / n_chains)))),
                          (seq_len(n_chains) - 1) * per, `+`))[seq_len(n_draws)]
  truth_all <- c(truth, sigma2 = sigma2)
  ranks <- vapply(names(truth_all), function(p) sum(all[pick, p] < truth_all[[p]]), numeric(1))
  covered <- t(vapply(names(truth_all), function(p) {
    vapply(levels, function(lev) interval_hit(all[, p], truth_all[[p]], lev), logical(1))
  }, logical(length(levels))))
  list(model = model, ranks = ranks, covered = covered, seconds = r$seconds,
       rows = fit$settings$chain_len, reason = fit$settings$stop_reason,
       min_ess = min(fit$diagnostics[pars, c("ess_bulk", "ess_tail")]))
}

# ---- Sweep -------------------------------------------------------------------------

sweep_one <- function(model) {
  pars <- names(priors[[model]]$mean)
  truth <- draw_truth(model)
  mu <- tendon_stress(stretch, truth, model = model)
  eps <- stats::rnorm(n, 0, noise_sd)
  out <- list()
  for (k in sweep_sds) {
    y <- mu + eps + k * noise_sd
    joint <- fit_once(model, stretch, y, priors = priors[[model]], offset = "estimate")
    prep <- prepare_tensile(data.frame(stretch = stretch, stress = y), offset = "auto", deformation = "stretch",
                            quiet = TRUE)
    tare <- fit_once(model, prep, priors = priors[[model]], offset = "none")
    one <- function(r, cols, tv) {
      dr <- kept_draws(r$fit, cols)
      data.frame(quantity = cols,
                 covered = vapply(cols, function(p) interval_hit(dr[, p], tv[[p]], 0.95),
                                  logical(1)),
                 median = apply(dr[, cols, drop = FALSE], 2, stats::median),
                 truth = unlist(tv[cols]), seconds = r$seconds,
                 stop = r$fit$settings$stop_reason, row.names = NULL)
    }
    tv <- c(as.list(truth), offset = k * noise_sd)
    out[[length(out) + 1]] <- cbind(method = "joint", offset_sds = k,
                                    one(joint, c(pars, "offset"), tv))
    out[[length(out) + 1]] <- cbind(method = "plug-in tare", offset_sds = k,
                                    one(tare, pars, tv),
                                    tare = attr(prep, "preparation")$offset)
  }
  out <- lapply(out, function(d) {
    if (is.null(d$tare)) d$tare <- NA_real_
    d
  })
  cbind(model = model, do.call(rbind, out))
}

# ---- Cost --------------------------------------------------------------------------

cost_one <- function(model) {
  pars <- names(priors[[model]]$mean)
  truth <- draw_truth(model)
  y <- tendon_stress(stretch, truth, model = model) + stats::rnorm(n, 0, noise_sd)
  do.call(rbind, lapply(c("none", "estimate"), function(o) {
    r <- fit_once(model, stretch, y, priors = priors[[model]], offset = o)
    cols <- c(pars, if (o == "estimate") "offset")
    ess <- min(r$fit$diagnostics[cols, c("ess_bulk", "ess_tail")])
    ess_model <- min(r$fit$diagnostics[pars, c("ess_bulk", "ess_tail")])
    data.frame(model = model, offset = o, seconds = r$seconds, rows = r$fit$settings$chain_len,
               min_ess = ess, min_ess_params = ess_model,
               ess_per_s = ess_model / r$seconds, stop = r$fit$settings$stop_reason)
  }))
}

# ---- Run ---------------------------------------------------------------------------

RNGkind("L'Ecuyer-CMRG")
set.seed(seed + match(part, c("sbc", "sweep", "cost")) * 1000)
jobs <- expand.grid(index = seq_len(n_sets), model = models, stringsAsFactors = FALSE)
jobs <- jobs[order(jobs$index, jobs$model), ]
streams <- vector("list", nrow(jobs))
s <- .Random.seed
for (k in seq_along(streams)) {
  s <- nextRNGStream(s)
  streams[[k]] <- s
}
worker <- switch(part, sbc = sbc_one, sweep = sweep_one, cost = cost_one)
chunk_file <- function(a, b) file.path(out_dir, sprintf("offset-%s-%03d-%03d.rds", part, a, b))
if (!summary_only) {
  run <- which(jobs$index >= from & jobs$index <= to)
  cat(sprintf("offset %s: data sets %d to %d of %d per model, %d workers, budget %g rows\n",
              part, from, to, n_sets, workers, max_len))
  t_start <- proc.time()[["elapsed"]]
  res <- mclapply(run, function(j) {
    assign(".Random.seed", streams[[j]], envir = globalenv())
    options(quillmere.convergence_warnings = FALSE)
    tryCatch(suppressWarnings(worker(jobs$model[j])), error = function(e) conditionMessage(e))
  }, mc.cores = workers, mc.preschedule = FALSE, mc.set.seed = FALSE)
  elapsed <- proc.time()[["elapsed"]] - t_start
  failed <- vapply(res, is.character, logical(1))
  cat(sprintf("elapsed %.0f s; %d failed%s\n", elapsed, sum(failed),
              if (any(failed)) paste0(" (first: ", res[failed][[1]], ")") else ""))
  saveRDS(list(jobs = jobs[run, ], res = res, elapsed = elapsed), chunk_file(from, to))
}
chunks <- lapply(Sys.glob(file.path(out_dir, sprintf("offset-%s-*-*.rds", part))), readRDS)
jobs <- do.call(rbind, lapply(chunks, `[[`, "jobs"))
res <- do.call(c, lapply(chunks, `[[`, "res"))
ok <- !vapply(res, is.character, logical(1))
res <- res[ok]
jobs <- jobs[ok, ]
cat(sprintf("%d chunk(s), %d results, %.0f s of elapsed time\n", length(chunks), length(res),
            sum(vapply(chunks, `[[`, 0, "elapsed"))))

if (part == "sbc") {
  rows <- list()
  for (m in models) {
    fits <- res[jobs$model == m]
    N <- length(fits)
    ranks <- do.call(rbind, lapply(fits, `[[`, "ranks"))
    covered <- simplify2array(lapply(fits, `[[`, "covered"))
    lim <- vapply(levels, function(lev) stats::qbinom(c(0.005, 0.995), N, lev), numeric(2))
    threshold <- 0.01 / length(priors[[m]]$mean)
    for (p in colnames(ranks)) {
      counts <- tabulate(floor(ranks[, p] / ((n_draws + 1) / bins)) + 1, bins)
      stat <- sum((counts - N / bins)^2 / (N / bins))
      pval <- stats::pchisq(stat, bins - 1, lower.tail = FALSE)
      hits <- rowSums(matrix(covered[p, , ], length(levels)))
      rows[[length(rows) + 1]] <- data.frame(
        model = toupper(m), quantity = p, n = N, p_value = pval, cov50 = hits[1] / N,
        cov90 = hits[2] / N, cov95 = hits[3] / N,
        pass = pval > threshold && all(hits >= lim[1, ] & hits <= lim[2, ]))
    }
    cat(sprintf("%s: %d of %d stopped at the budget; median %.1f s per fit\n", toupper(m),
                sum(vapply(fits, `[[`, "", "reason") == "budget"), N,
                stats::median(vapply(fits, `[[`, 0, "seconds"))))
  }
  tab <- do.call(rbind, rows)
} else if (part == "sweep") {
  all <- do.call(rbind, res)
  tab <- stats::aggregate(covered ~ model + method + offset_sds + quantity, all,
                          function(v) c(n = length(v), cov95 = mean(v)))
  tab <- do.call(data.frame, tab)
  names(tab)[5:6] <- c("n", "cov95")
  tab$lower <- stats::qbinom(0.005, tab$n, 0.95) / tab$n
  tab$upper <- stats::qbinom(0.995, tab$n, 0.95) / tab$n
  tab$within <- tab$cov95 >= tab$lower & tab$cov95 <= tab$upper
  tab$model <- toupper(tab$model)
  tab <- tab[order(tab$model, tab$quantity, tab$offset_sds, tab$method), ]
  write.csv(all, file.path(out_dir, "offset-sweep-fits.csv"), row.names = FALSE)
  # Side by side: one row per model, quantity and method, one column per
  # offset (in noise sds); a * marks a coverage outside its limits.
  cell <- sprintf("%.3f%s", tab$cov95, ifelse(tab$within, "", "*"))
  wide <- reshape(cbind(tab[c("model", "method", "offset_sds", "quantity")], cell = cell),
                  idvar = c("model", "quantity", "method"), timevar = "offset_sds",
                  direction = "wide")
  names(wide) <- sub("^cell\\.", "offset_sds_", names(wide))
  wide <- wide[order(wide$model, wide$quantity, wide$method), ]
  write.csv(wide, file.path(out_dir, "offset-sweep-table.csv"), row.names = FALSE)
  write_result(wide, "offset-sweep-table")
  print(wide, row.names = FALSE)
  tare <- all[all$method == "plug-in tare" & !duplicated(all[c("model", "offset_sds", "tare",
                                                               "seconds")]), ]
  err <- tare$tare - tare$offset_sds * noise_sd
  joint <- all[all$method == "joint" & all$quantity == "offset", ]
  cat(sprintf("plug-in tare error: mean %.3g, sd %.3g; joint offset median error: sd %.3g\n",
              mean(err), stats::sd(err), stats::sd(joint$median - joint$truth)))
  cat(sprintf("binomial 99%% limits of the 95%% coverage of %d curves: [%.3f, %.3f]\n",
              tab$n[1], tab$lower[1], tab$upper[1]))
} else {
  all <- do.call(rbind, res)
  tab <- stats::aggregate(cbind(seconds, rows, min_ess_params, ess_per_s) ~ model + offset, all,
                          stats::median)
  tab$model <- toupper(tab$model)
  tab$n <- as.vector(table(all$model, all$offset)[cbind(tolower(tab$model), tab$offset)])
}
write.csv(tab, file.path(out_dir, paste0("offset-", part, ".csv")), row.names = FALSE)
write_result(tab, paste0("offset-", part))
print(tab, row.names = FALSE)
