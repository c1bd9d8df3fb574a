# One small study, two ways: fit_population() (two stages, from the
# specimens' stored posteriors) against a one-stage joint fit of all
# specimens, written here independently of the package's stage-two code:
# Metropolis-within-Gibbs, with random-walk steps for each specimen's log
# parameters under the integrated Student t likelihood and the population
# density, and the same conjugate updates of the population coefficients
# and covariance. The population coefficients and sds must agree within
# Monte Carlo error. The two-stage error has two parts: that of its own
# chain, and that of the specimens' stored draws, a finite sample of each
# posterior. The second is measured by refitting the population from eight
# disjoint parts of the stored draws (each half of each calibration chain):
# the spread of those eight estimates, divided by sqrt(8), is the error of
# the estimate from all the draws (an upper bound, as it includes the
# refits' own chain error).
#
#   Rscript bench/population_joint.R [--specimens 10] [--workers 15] [--chain_len 1e6]
#                                    [--stage_two_iter 200000] [--joint_iter 60000]
suppressPackageStartupMessages(library(Quillmere))
options(quillmere.convergence_warnings = FALSE)

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[1])))
source(file.path(bench_dir, "args.R"))
source(file.path(bench_dir, "population_design.R"))
J <- as.integer(arg("specimens", 10))
workers <- as.integer(arg("workers", parallelly::availableCores()))
joint_iter <- as.integer(arg("joint_iter", 60000))
chain_len <- as.numeric(arg("chain_len", 1e6))
stage_two_iter <- as.integer(arg("stage_two_iter", 200000))

set.seed(20261221)
truth <- draw_truth("full", J)
Sigma_true <- truth$Sigma
mu <- truth$mu
effect <- truth$effect
treated <- truth$treated
ids <- truth$ids
d <- study_curves(truth)

future::plan(future::multisession, workers = min(workers, J))
t0 <- Sys.time()
st <- calibrate_study(d, groups = "treatment", chain_len = chain_len, n_chains = 4, cores = 1,
                      priors = calib_prior)
cat(sprintf("stage one: %d specimens, 4 x %g rows each, %.0f s\n", J, chain_len,
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))
future::plan(future::sequential)
t0 <- Sys.time()
pop <- fit_population(st, ~treatment, prior = stage_two, iter = stage_two_iter, burn_in = stage_two_iter %/% 10,
                      max_draws = 1e5)
cat(sprintf("stage two: %d iterations, %.0f s\n", stage_two_iter,
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))

# The joint sampler.
X <- cbind("(Intercept)" = 1, treatmenttreated = as.numeric(treated))
fits <- lapply(ids, function(id) st[[id]])
data_j <- lapply(fits, `[[`, "data")
ig <- fits[[1]]$settings[c("ig_shape", "ig_scale")]
log_lik <- function(j, lp) {
  f <- Quillmere:::model_stress("gt", lp, data_j[[j]]$stretch)
  v <- Quillmere:::t_log_lik(sum((data_j[[j]]$stress - f)^2), length(f), ig$ig_shape,
                             ig$ig_scale)
  if (is.finite(v)) v else -Inf
}
# Random-walk proposals scaled from each specimen's calibration posterior.
prop_chol <- lapply(fits, function(f) {
  chol(stats::cov(Quillmere:::pooled_draws(f, f$burn_in, "log")) * 2.38^2 / p)
})
start <- t(vapply(fits, function(f) {
  apply(Quillmere:::pooled_draws(f, f$burn_in, "log"), 2, stats::median)
}, numeric(p)))
hyper <- list(B0 = rbind(centre, 0), V0 = rbind(rep(0.2^2, p), rep(0.2^2, p)), df = p + 2,
              S0 = diag(tau^2, p))

joint_chain <- function(chain) {
  set.seed(500 + chain)
  th <- start
  ll <- vapply(seq_len(J), function(j) log_lik(j, th[j, ]), numeric(1))
  Sigma <- diag(tau^2, p)
  keep_B <- array(NA_real_, c(joint_iter, 2, p))
  keep_S <- array(NA_real_, c(joint_iter, p, p))
  for (it in seq_len(joint_iter)) {
    # Population coefficients, column by column of the Kronecker system.
    Si <- solve(Sigma)
    prec <- kronecker(Si, crossprod(X)) + diag(1 / as.vector(hyper$V0))
    lin <- as.vector(t(X) %*% th %*% Si) + as.vector(hyper$B0) / as.vector(hyper$V0)
    V <- solve(prec)
    b <- as.vector(V %*% lin) + drop(t(chol(V)) %*% stats::rnorm(2 * p))
    B <- matrix(b, 2, p)
    M <- X %*% B
    E <- th - M
    Sigma <- solve(stats::rWishart(1, hyper$df + J, solve(hyper$S0 + crossprod(E)))[, , 1])
    Si <- solve(Sigma)
    for (j in seq_len(J)) {
      for (step in 1:3) {
        prop <- th[j, ] + drop(stats::rnorm(p) %*% prop_chol[[j]])
        ll_prop <- log_lik(j, prop)
        dn <- -0.5 * (drop(crossprod(prop - M[j, ], Si %*% (prop - M[j, ]))) -
                        drop(crossprod(th[j, ] - M[j, ], Si %*% (th[j, ] - M[j, ]))))
        if (log(stats::runif(1)) < ll_prop - ll[j] + dn) {
          th[j, ] <- prop
          ll[j] <- ll_prop
        }
      }
    }
    keep_B[it, , ] <- B
    keep_S[it, , ] <- Sigma
  }
  list(B = keep_B, Sigma = keep_S)
}
t0 <- Sys.time()
chains <- parallel::mclapply(1:4, joint_chain, mc.cores = 4)
cat(sprintf("joint fit: 4 chains x %d iterations, %.0f s\n", joint_iter,
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))

# Refits from disjoint parts of the stored draws.
hyper_two <- Quillmere:::resolve_population_prior(stage_two, X, centre, calib_prior$sd)
t0 <- Sys.time()
refits <- parallel::mclapply(1:8, function(part) {
  set.seed(900 + part)
  refit_part(fits, part, X, hyper_two, stage_two_iter)
}, mc.cores = 8)
refits <- do.call(rbind, refits)
cat(sprintf("8 refits from parts of the stored draws: %.0f s\n",
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))

# Compare means with their Monte Carlo standard errors.
burn <- seq_len(joint_iter %/% 5)
joint <- lapply(chains, function(ch) quantity_draws(ch$B[-burn, , , drop = FALSE],
                                                    ch$Sigma[-burn, , , drop = FALSE]))
two <- quantity_draws(pop$B, pop$Sigma)
tab <- do.call(rbind, lapply(colnames(two), function(q) {
  jm <- vapply(joint, function(m) m[, q], numeric(nrow(joint[[1]])))
  data.frame(quantity = q, two_stage = mean(two[, q]), joint = mean(jm),
             mcse_two = posterior::mcse_mean(two[, q]),
             mcse_stored = stats::sd(refits[, q]) / sqrt(nrow(refits)),
             mcse_joint = posterior::mcse_mean(jm), rhat_joint = posterior::rhat(jm))
}))
tab$z <- (tab$two_stage - tab$joint) /
  sqrt(tab$mcse_two^2 + tab$mcse_stored^2 + tab$mcse_joint^2)
print(tab, digits = 3, row.names = FALSE)
cat(sprintf("largest |z| %.2f over %d quantities (|z| < 3 expected for each)\n",
            max(abs(tab$z)), nrow(tab)))
saveRDS(list(table = tab, truth = list(mu = mu, effect = effect, Sigma = Sigma_true)),
        "pop-joint.rds")
write_result(tab, "population-joint")
