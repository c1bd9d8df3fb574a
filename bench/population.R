# Coverage of fit_population() over simulated studies.
#
# Each study draws its population mean, covariance and group ratio from the
# stage-two prior the analysis then uses, 20-40 specimens in two groups
# from that population, and a 50-point tensile curve per specimen. Three
# checks:
#   --stage one    the stored calibration draws alone: 15 specimens per
#                  "study" from one fixed population N(centre, s^2 I)
#                  (s = --spread, by default tau),
#                  calibrated by calibrate_study(); each specimen's draws,
#                  reweighted from the calibration prior to that population
#                  (which is then the specimen's true prior), must cover
#                  its truth; counted per specimen and parameter;
#   --stage two    the specimen posteriors are exact (Gaussian likelihoods):
#                  checks the stage-two sampler alone, fast;
#                  --lik_cor r correlates the three gaps' likelihoods,
#                  --lik_sd curves takes their widths from the 50-point
#                  calibrations, --draws_ess n draws them as an
#                  autocorrelated sequence of that effective size;
#   --stage both   (default) the specimens are calibrated by
#                  calibrate_study() and the population fitted from their
#                  draws: the whole analysis.
# The 90% intervals of the population means (reference group, log scale),
# the between-specimen sds and the group ratios are checked against the
# truth; coverage is reported against binomial 99% limits. Studies run in
# parallel (one per future worker, each calibrating its specimens in turn);
# every study's result is its own file in --out, so an interrupted run
# resumes and a partial run can be tallied.
#
# Study s is drawn under set.seed(seed + s); another --seed gives an
# independent replicate run, and --tally pools the runs it is given.
#
#   Rscript bench/population.R [--stage both|one|two] [--studies 400] [--workers 15]
#                              [--chain_len 2e5|auto] [--sampler adaptive|classic]
#                              [--covariance full|diagonal] [--seed 1000]
#                              [--spread 0.15] [--lik_cor 0] [--lik_sd low|curves]
#                              [--draws_ess Inf] [--out DIR] [--result NAME]
#   Rscript bench/population.R --tally DIR[,DIR...]
suppressPackageStartupMessages(library(Quillmere))
options(quillmere.convergence_warnings = FALSE)

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[1])))
source(file.path(bench_dir, "args.R"))
source(file.path(bench_dir, "population_design.R"))

tally <- function(dirs) {
  files <- unlist(lapply(dirs, list.files, "^study-[0-9]+\\.rds$", full.names = TRUE))
  res <- lapply(files, readRDS)
  hits <- do.call(rbind, lapply(res, `[[`, "covered"))
  n <- nrow(hits)
  lim <- stats::qbinom(c(0.005, 0.995), n, 0.9) / n
  rate <- colMeans(hits)
  tab <- data.frame(quantity = colnames(hits), coverage = rate, inside = rate >= lim[1] &
                      rate <= lim[2], row.names = NULL)
  cat(sprintf("%s: %d %s; 90%% intervals; binomial 99%% limits [%.3f, %.3f]\n",
              paste(dirs, collapse = " + "), n,
              if (isTRUE(res[[1]]$stage == "one")) "specimens" else "studies",
              lim[1], lim[2]))
  below <- do.call(rbind, lapply(res, `[[`, "below"))
  if (!is.null(below) && nrow(below) == n) {
    # Which side the misses fall on: truth above the interval means the
    # posterior sits too low.
    tab$truth_above <- colSums(!hits & below > 0.5)
    tab$truth_below <- colSums(!hits & below <= 0.5)
    # The truth's posterior quantile is uniform when the posteriors are
    # right: a chi-squared test over ten bins checks the whole interval
    # range, not only the 90% one.
    tab$uniform_p <- apply(below, 2, function(u) {
      # (small partial runs make chisq.test warn about its approximation)
      suppressWarnings(stats::chisq.test(tabulate(pmin(floor(u * 10) + 1, 10), 10))$p.value)
    })
  }
  print(tab, row.names = FALSE, digits = 3)
  num <- function(k) vapply(res, function(r) as.numeric(r[[k]]), numeric(1))
  if (isTRUE(res[[1]]$stage == "one")) {
    cat(sprintf(paste0("all inside: %s; specimens with a reweighting ESS below 50: %d; ",
                       "median reweighting ESS: %.0f; median seconds per specimen: %.1f\n"),
                all(tab$inside), sum(num("n_low_weight")),
                stats::median(unlist(lapply(res, `[[`, "ess"))),
                stats::median(num("seconds") / num("J"))))
    return(invisible(tab))
  }
  cat(sprintf(paste0("all inside: %s; studies with a low-weight warning: %d, with a chain ",
                     "warning: %d; median seconds per study: %.0f (stage two %.0f); ",
                     "median smallest stage-two ESS: %.0f\n"),
              all(tab$inside), sum(num("n_low_weight") > 0), sum(num("chain_warning") > 0),
              stats::median(num("seconds")), stats::median(num("stage_two_seconds")),
              stats::median(num("min_ess"))))
  eff <- vapply(res, function(r) if (is.null(r$effective_draws)) NA_real_ else
    r$effective_draws, numeric(1))
  if (any(!is.na(eff))) {
    cat(sprintf(paste0("independent stored draws carrying a specimen's weight: median over ",
                       "the studies %.0f\n"), stats::median(eff, na.rm = TRUE)))
  }
  low <- vapply(res, function(r) if (is.null(r$low_share)) NA_real_ else r$low_share,
                numeric(1))
  if (any(!is.na(low))) {
    cat(sprintf("share of specimens below the low-weight line (50): mean over the studies %.3f\n",
                mean(low, na.rm = TRUE)))
  }
  invisible(tab)
}

if (!is.na(match("--tally", commandArgs(TRUE)))) {
  tally(strsplit(arg("tally", "pop-coverage"), ",", fixed = TRUE)[[1]])
  quit(save = "no")
}

stage <- match.arg(arg("stage", "both"), c("both", "one", "two"))
n_studies <- as.integer(arg("studies", 400))
workers <- as.integer(arg("workers", parallelly::availableCores()))
covariance <- match.arg(arg("covariance", "full"), c("full", "diagonal"))
out <- arg("out", paste0("pop-coverage-", stage, "-", covariance))
dir.create(out, showWarnings = FALSE, recursive = TRUE)

# --chain_len auto runs the default sampler to convergence; --sampler
# classic runs the reference sampler.
chain_len <- arg("chain_len", "2e5")
chain_len <- if (identical(chain_len, "auto")) NULL else as.integer(as.numeric(chain_len))
sampler <- match.arg(arg("sampler", "adaptive"), c("adaptive", "classic"))
seed <- as.integer(arg("seed", 1000))
spread <- as.numeric(arg("spread", tau))
lik_cor <- as.numeric(arg("lik_cor", 0))
lik_sd_kind <- match.arg(arg("lik_sd", "low"), c("low", "curves"))
draws_ess <- as.numeric(arg("draws_ess", Inf))

# The whole analysis: tensile curves, calibrate_study(), fit_population().
population_from_curves <- function(truth) {
  d <- study_curves(truth)
  st <- calibrate_study(d, groups = "treatment", chain_len = chain_len, n_chains = 4, cores = 1,
                        priors = calib_prior, sampler = sampler)
  t0 <- Sys.time()
  pop <- fit_population(st, ~treatment, covariance = covariance, prior = stage_two)
  list(pop = pop, seconds = as.numeric(difftime(Sys.time(), t0, units = "secs")))
}

# The stage-two sampler alone: each specimen's likelihood is Gaussian around
# a noisy copy of its truth, so its posterior under the calibration prior is
# Gaussian and is drawn exactly: independent draws, or (--draws_ess n) an
# autocorrelated sequence (AR(1) in every coordinate) with that effective
# sample size, as a Markov chain gives.
population_from_exact <- function(truth) {
  lik_sd <- if (lik_sd_kind == "low") {
    # From much narrower than the population spread to twice as wide.
    stats::runif(p, 0.02, 0.3)
  } else {
    # The ranges of the posterior sds of 50-point calibrations (log-uniform).
    exp(stats::runif(p, log(c(0.03, 0.006, 0.06, 0.12, 0.13)),
                     log(c(0.1, 0.012, 0.3, 0.66, 0.55))))
  }
  # The three gaps' likelihood errors correlated, neighbours trading off
  # (correlation -lik_cor), the outer two +lik_cor^2.
  R <- diag(p)
  R[3:5, 3:5] <- (-lik_cor)^abs(outer(1:3, 1:3, `-`))
  lik_cov <- diag(lik_sd) %*% R %*% diag(lik_sd)
  lik_prec <- solve(lik_cov)
  post_cov <- solve(lik_prec + diag(1 / calib_prior$sd^2))
  U <- chol(post_cov)
  n_draws <- 20000
  phi <- if (is.finite(draws_ess)) (n_draws - draws_ess) / (n_draws + draws_ess) else 0
  draws <- lapply(seq_len(truth$J), function(j) {
    y <- truth$theta[j, ] + drop(stats::rnorm(p) %*% chol(lik_cov))
    m <- drop(post_cov %*% (lik_prec %*% y + centre / calib_prior$sd^2))
    z <- matrix(stats::rnorm(n_draws * p), n_draws)
    if (phi > 0) {
      z <- apply(z, 2, function(e) {
        as.numeric(stats::filter(e * sqrt(1 - phi^2), phi, "recursive", init = stats::rnorm(1)))
      })
    }
    sweep(z %*% U, 2, m, `+`)
  })
  log_prior <- lapply(draws, Quillmere:::specimen_log_prior, centre, calib_prior$sd)
  X <- cbind("(Intercept)" = 1, treatmenttreated = as.numeric(truth$treated))
  hyper <- Quillmere:::resolve_population_prior(stage_two, X, centre, calib_prior$sd)
  t0 <- Sys.time()
  g <- Quillmere:::population_gibbs(draws, log_prior, X, hyper, covariance, iter = 40000,
                                    mh_steps = 20)
  keep <- 4001:40000
  B <- g$B[keep, , , drop = FALSE]
  Sigma <- g$Sigma[keep, , , drop = FALSE]
  dimnames(B) <- list(NULL, colnames(X), params)
  dimnames(Sigma) <- list(NULL, params, params)
  pop <- list(B = B, Sigma = Sigma, diagnostics = Quillmere:::population_diagnostics(B, Sigma))
  # As fit_population() counts them: reweighting ESS times the draws' ESS
  # per draw.
  rw_ess <- Quillmere:::reweighting_ess(draws, log_prior, X, list(B = B, Sigma = Sigma))
  pop$weights <- data.frame(effective_draws = rw_ess * min(1, draws_ess / n_draws))
  list(pop = pop, seconds = as.numeric(difftime(Sys.time(), t0, units = "secs")))
}

# The stored draws of calibrations whose specimens come from one known
# population N(centre, spread^2 I): weighted by that density over the
# calibration prior, they are draws of each specimen's posterior under its
# true prior, so the truth's weighted posterior quantile is uniform.
specimens_from_curves <- function(J = 15) {
  t0 <- Sys.time()
  theta <- matrix(stats::rnorm(J * p, centre, spread), J, byrow = TRUE,
                  dimnames = list(NULL, params))
  truth <- list(J = J, theta = theta, treated = rep(c(FALSE, TRUE), length.out = J),
                ids = sprintf("S%02d", seq_len(J)))
  st <- calibrate_study(study_curves(truth), groups = "treatment", chain_len = chain_len,
                        n_chains = 4, cores = 1, priors = calib_prior, sampler = sampler)
  per <- lapply(seq_len(J), function(j) {
    fit <- st[[truth$ids[j], model = "gt"]]
    d <- Quillmere:::thinned_draws(fit, fit$burn_in, 20000)$log
    colnames(d) <- params
    z_pop <- sweep(d, 2, centre) / spread
    lw <- -0.5 * rowSums(z_pop^2) - Quillmere:::specimen_log_prior(d, centre, calib_prior$sd)
    w <- exp(lw - max(lw))
    w <- w / sum(w)
    below <- colSums(w * sweep(d, 2, theta[j, ], `<`))
    list(below = below, ess = 1 / sum(w^2))
  })
  below <- do.call(rbind, lapply(per, `[[`, "below"))
  ess <- vapply(per, `[[`, numeric(1), "ess")
  list(stage = "one", covered = below >= 0.05 & below <= 0.95, below = below, ess = ess,
       J = J, n_low_weight = sum(ess < 50),
       seconds = as.numeric(difftime(Sys.time(), t0, units = "secs")))
}

one_study <- function(s) {
  file <- file.path(out, sprintf("study-%03d.rds", s))
  if (file.exists(file)) return(invisible())
  set.seed(seed + s)
  save_result <- function(res) {
    tmp <- paste0(file, ".tmp")
    saveRDS(res, tmp)
    file.rename(tmp, file)
    invisible()
  }
  if (stage == "one") return(save_result(specimens_from_curves()))
  t0 <- Sys.time()
  truth <- draw_truth(covariance)
  n_low <- 0
  fitted <- withCallingHandlers(
    if (stage == "both") population_from_curves(truth) else population_from_exact(truth),
    warning = function(w) {
      if (grepl("stored draws carry", conditionMessage(w))) n_low <<- n_low + 1
      invokeRestart("muffleWarning")
    })
  pop <- fitted$pop
  inside <- function(draws, truth) {
    q <- apply(draws, 2, stats::quantile, c(0.05, 0.95))
    q[1, ] <= truth & truth <= q[2, ]
  }
  sds <- sqrt(vapply(params, function(k) pop$Sigma[, k, k], numeric(dim(pop$Sigma)[1])))
  estimands <- list(mu = list(pop$B[, "(Intercept)", ], truth$mu),
                    sd = list(sds, sqrt(diag(truth$Sigma))),
                    ratio = list(exp(pop$B[, "treatmenttreated", ]), exp(truth$effect)))
  named <- function(x) stats::setNames(unlist(x, use.names = FALSE),
                                       paste0(rep(names(estimands), each = p), "_", params))
  covered <- named(lapply(estimands, function(e) inside(e[[1]], e[[2]])))
  # The truth's posterior quantile: a miss with 'below' near 1 is a truth
  # above the interval.
  below <- named(lapply(estimands, function(e) colMeans(sweep(e[[1]], 2, e[[2]], `<`))))
  res <- list(covered = covered, below = below, J = truth$J, n_low_weight = n_low,
              # Judged from the diagnostics, as fit_population() warns, whether
              # or not this process shows convergence warnings.
              chain_warning = length(Quillmere:::convergence_problems(
                pop$diagnostics, NULL, 1, Quillmere:::population_min_ess)) > 0,
              min_ess = min(pop$diagnostics$ess_bulk, pop$diagnostics$ess_tail),
              # Independent stored draws carrying a specimen's weight (the
              # calibrated studies only): the study's median.
              effective_draws = if (is.null(pop$weights)) NA_real_ else {
                stats::median(pop$weights$effective_draws)
              },
              # The share of specimens below fit_population()'s warning line.
              low_share = if (is.null(pop$weights)) NA_real_ else {
                mean(pop$weights$effective_draws < 50)
              },
              stage_two_seconds = fitted$seconds,
              seconds = as.numeric(difftime(Sys.time(), t0, units = "secs")))
  save_result(res)
}

future::plan(future::multisession, workers = workers)
t0 <- Sys.time()
invisible(future.apply::future_lapply(seq_len(n_studies), one_study, future.seed = NULL,
                                      future.packages = "Quillmere"))
cat(sprintf("%d studies in %.1f min on %d workers\n", n_studies,
            as.numeric(difftime(Sys.time(), t0, units = "mins")), workers))
tab <- tally(out)
res <- lapply(list.files(out, "^study-[0-9]+\\.rds$", full.names = TRUE), readRDS)
per_study <- data.frame(
  seconds = vapply(res, `[[`, numeric(1), "seconds"),
  effective_draws = vapply(res, function(r) if (is.null(r$effective_draws)) NA_real_ else
    r$effective_draws, numeric(1)),
  low_share = vapply(res, function(r) if (is.null(r$low_share)) NA_real_ else r$low_share,
                     numeric(1)))
name <- arg("result", "")
if (nzchar(name)) {
  write_result(tab, paste0(name, "-coverage"))
  write_result(per_study, paste0(name, "-studies"))
}
