# The adaptive sampler: its target distribution, the hand-over of a chain
# between segments, the stored rows, and calibrate()'s automatic length.

qm <- asNamespace("Quillmere")

# One native segment of model `m` (a registry entry) on data `d` from the
# log-scale state `state`, with a flat or informative likelihood.
adaptive_segment <- function(m, d, state, warmup, n_rows, thin = 1, priors = NULL,
                             ig_scale = 1, print_every = 2^31) {
  pr <- if (is.null(priors)) qm$resolve_priors(NULL, d, m$model) else priors
  qm$native_adaptive(m$routines$adaptive, list(
    stretch = d$stretch, data_stress = d$stress, prior_means = unname(pr$mean),
    prior_sds = unname(pr$sd), ig_shape = 2, ig_scale = ig_scale, state = state,
    warmup = warmup, n_rows = n_rows, thin = thin, batch_len = 50, target_rate = 0.3,
    n_fits = 5, print_every = print_every))
}

# A new chain's state. Its independent proposals pass any gate, so that the
# tests below run the whole kernel.
new_state <- function(m, params, indep_gate = 0) {
  a <- length(m$params)
  list(params = log(unname(params)), prop_cov = diag(0.01, a),
       log_scale = qm$initial_log_scale(a), rows_done = 0, jump_prob = qm$jump_prob,
       jump_factor = qm$jump_factor, natural_prob = qm$natural_prob, indep_prob = qm$indep_prob, indep_df = qm$indep_df,
       indep_gate = indep_gate, indep_probes = 64)
}

model_truths <- list(gt = gt_truth, st = st_truth)

test_that("with a flat likelihood the kept draws follow the priors, for every model", {
  # A noise scale of 1e12 makes the likelihood constant over the prior's
  # range, so the posterior is the product of the normal priors on the log
  # scale: means and sds known exactly.
  for (model in qm$known_models()) {
    m <- qm$model_info(model)
    d <- synthetic_data(model_truths[[model]], n = 11)
    priors <- list(mean = stats::setNames(seq(-1, 1, length.out = length(m$params)), m$params),
                   sd = stats::setNames(seq(0.3, 0.8, length.out = length(m$params)), m$params))
    set.seed(42)
    res <- adaptive_segment(m, d, new_state(m, exp(priors$mean)), warmup = 5000,
                            n_rows = 45000, priors = priors, ig_scale = 1e12)
    post <- res$log_chain[res$rows > 5000, , drop = FALSE]
    for (k in seq_along(m$params)) {
      x <- post[, k]
      mcse <- posterior::mcse_mean(x)
      expect_lt(abs(mean(x) - priors$mean[[k]]), 5 * mcse)
      expect_lt(abs(stats::sd(x) / priors$sd[[k]] - 1), 0.08)
    }
    # The learnt proposal has the prior's shape: variances in the ratio of
    # the prior variances, whatever the starting shape was.
    ratio <- diag(res$state$prop_cov) / priors$sd^2
    expect_lt(max(ratio) / min(ratio), 2.5)
  }
})

test_that("independent proposals keep the target, and the gate decides whether a chain uses them", {
  # Under a flat likelihood the posterior is the normal priors. A kernel
  # whose independent proposals are centred one prior sd off and too narrow
  # still has them as its target; a wrong proposal density in the
  # acceptance ratio would pull the draws towards the proposal.
  for (model in qm$known_models()) {
    m <- qm$model_info(model)
    a <- length(m$params)
    d <- synthetic_data(model_truths[[model]], n = 11)
    priors <- list(mean = stats::setNames(seq(-1, 1, length.out = a), m$params),
                   sd = stats::setNames(seq(0.3, 0.8, length.out = a), m$params))
    st <- new_state(m, exp(priors$mean))
    st$rows_done <- 1000
    st$prop_cov <- diag(unname(priors$sd)^2)
    st$indep_prob <- 0.8
    st$indep_mean <- unname(priors$mean + priors$sd)
    st$indep_shape <- diag(unname(0.6 * priors$sd)^2)
    set.seed(3)
    res <- adaptive_segment(m, d, st, warmup = 1000, n_rows = 60000, priors = priors,
                            ig_scale = 1e12)
    for (k in seq_len(a)) {
      x <- res$log_chain[, k]
      expect_lt(abs(mean(x) - priors$mean[[k]]), 5 * posterior::mcse_mean(x))
      expect_lt(abs(stats::sd(x) / priors$sd[[k]] - 1), 0.06)
    }
    expect_identical(res$state$indep_mean, st$indep_mean)

    # A new chain sets its proposal at the warm-up's end. On this normal
    # target a t with the learnt shape is accepted often; a gate above that
    # rate keeps the chain to the random walk, and draws the same warm-up.
    set.seed(4)
    open <- adaptive_segment(m, d, new_state(m, exp(priors$mean), indep_gate = 0.3),
                             warmup = 4000, n_rows = 4500, priors = priors, ig_scale = 1e12)
    rate <- open$state$indep_rate
    expect_gt(rate, 0.5)
    expect_lte(rate, 1)
    expect_length(open$state$indep_mean, a)
    expect_lt(max(abs(open$state$indep_mean - priors$mean) / priors$sd), 0.5)
    set.seed(4)
    shut <- adaptive_segment(m, d, new_state(m, exp(priors$mean), indep_gate = 1),
                             warmup = 4000, n_rows = 4500, priors = priors, ig_scale = 1e12)
    expect_identical(shut$state$indep_rate, rate)
    expect_null(shut$state$indep_mean)
    warm <- open$rows <= 4000
    expect_identical(shut$log_chain[warm, ], open$log_chain[warm, ])
    expect_false(identical(shut$log_chain[!warm, ], open$log_chain[!warm, ]))
  }
})

test_that("natural-scale steps keep the target, and learn the natural-scale covariance", {
  # Under a flat likelihood the log parameters are normal and the offset
  # is normal on its own scale, so the natural values are lognormal: mean
  # exp(mu + s^2 / 2), variance (exp(s^2) - 1) exp(2 mu + s^2). Without the
  # Jacobian in the acceptance ratio the log draws would centre about s^2
  # too high; an offset taken as a log value would not keep its normal.
  for (model in qm$known_models()) {
    m <- qm$model_info(model)
    a <- length(m$params)
    d <- synthetic_data(model_truths[[model]], n = 11)
    mu <- seq(-1, 1, length.out = a)
    s <- seq(0.3, 0.6, length.out = a)
    priors <- list(mean = stats::setNames(mu, m$params), sd = stats::setNames(s, m$params))
    st <- new_state(m, exp(mu))
    st$params <- c(st$params, 0.2)
    st$prop_cov <- diag(c(s, 0.5)^2)
    st$offset_prior <- c(0.2, 0.5)
    st$indep_prob <- 0
    st$jump_prob <- 0
    st$natural_prob <- 0.8
    set.seed(11)
    res <- adaptive_segment(m, d, st, warmup = 20000, n_rows = 80000, priors = priors,
                            ig_scale = 1e12)
    post <- res$log_chain[res$rows > 20000, , drop = FALSE]
    for (k in seq_len(a + 1)) {
      x <- post[, k]
      target <- if (k <= a) c(mu[k], s[k]) else c(0.2, 0.5)
      expect_lt(abs(mean(x) - target[1]), 5 * posterior::mcse_mean(x))
      expect_lt(abs(stats::sd(x) / target[2] - 1), 0.06)
    }
    expected <- c((exp(s^2) - 1) * exp(2 * mu + s^2), 0.5^2)
    ratio <- diag(res$state$natural_cov) / expected
    expect_true(all(abs(ratio - 1) < 0.35), info = model)
    # The shape is the warm-up's, and is kept after it.
    later <- adaptive_segment(m, d, res$state, warmup = 20000, n_rows = 1000, priors = priors,
                              ig_scale = 1e12)
    expect_identical(later$state$natural_cov, res$state$natural_cov)
  }
  # A start so far out on the log scale that its natural-scale shape
  # overflows still runs: the shape falls back to floored variances.
  m <- qm$model_info("gt")
  far <- new_state(m, gt_truth)
  far$params[2] <- 600
  set.seed(2)
  res <- adaptive_segment(m, synthetic_data(n = 11), far, warmup = 200, n_rows = 400)
  expect_true(all(is.finite(res$state$natural_cov)))
  expect_identical(nrow(res$log_chain), 400L)
})

test_that("a chain continued in segments is the chain run in one, row for row", {
  for (model in qm$known_models()) {
    m <- qm$model_info(model)
    d <- synthetic_data(model_truths[[model]], n = 21, noise = 0.05)
    start <- new_state(m, model_truths[[model]])
    set.seed(7)
    whole <- adaptive_segment(m, d, start, warmup = 1000, n_rows = 4000, thin = 2)
    set.seed(7)
    first <- adaptive_segment(m, d, start, warmup = 1000, n_rows = 2500, thin = 2)
    second <- adaptive_segment(m, d, first$state, warmup = 1000, n_rows = 1500, thin = 2)
    for (part in c("log_chain", "param_chain")) {
      expect_identical(rbind(first[[part]], second[[part]]), whole[[part]], info = part)
    }
    for (part in c("sse", "rows", "accept_rates")) {
      expect_identical(c(first[[part]], second[[part]]), whole[[part]], info = part)
    }
    expect_identical(c(first$moves, first$n_moves + second$moves), whole$moves)
    expect_identical(second$state$closest_fits, whole$state$closest_fits)
    expect_identical(second$state$prop_cov, whole$state$prop_cov)
    # After the warm-up the kernel is fixed: shape and scale no longer change.
    expect_identical(first$state$prop_cov, whole$state$prop_cov)
    expect_identical(first$state$log_scale, whole$state$log_scale)
    expect_identical(first$proposal_cov, whole$proposal_cov)
  }
})

test_that("chains on threads draw what each draws alone on its stream of R's generator", {
  withr::local_seed(5, .rng_kind = "L'Ecuyer-CMRG")
  seeds <- list(.Random.seed)
  for (k in 2:3) seeds[[k]] <- parallel::nextRNGStream(seeds[[k - 1]])
  for (model in qm$known_models()) {
    m <- qm$model_info(model)
    d <- synthetic_data(model_truths[[model]], n = 21, noise = 0.05)
    pr <- qm$resolve_priors(NULL, d, model)
    args <- list(stretch = d$stretch, data_stress = d$stress, prior_means = unname(pr$mean),
                 prior_sds = unname(pr$sd), ig_shape = 2, ig_scale = 1, warmup = 600,
                 n_rows = 1500, thin = 2, batch_len = 50, target_rate = 0.3, n_fits = 5,
                 print_every = 2^31)
    # A new chain, one with an estimated offset, and one continued after
    # its warm-up.
    with_offset <- new_state(m, model_truths[[model]])
    with_offset$params <- c(with_offset$params, 0.01)
    with_offset$prop_cov <- diag(0.01, length(m$params) + 1)
    with_offset$offset_prior <- c(0, 0.1)
    assign(".Random.seed", seeds[[3]], envir = globalenv())
    earlier <- qm$native_adaptive(m$routines$adaptive,
                                  c(args, list(state = new_state(m, model_truths[[model]]))))
    seeds[[3]] <- .Random.seed
    states <- list(new_state(m, model_truths[[model]]), with_offset, earlier$state)
    alone <- lapply(1:3, function(k) {
      assign(".Random.seed", seeds[[k]], envir = globalenv())
      res <- qm$native_adaptive(m$routines$adaptive, c(args, list(state = states[[k]])))
      list(res = res, seed = .Random.seed)
    })
    for (threads in c(1, 3)) {
      run <- qm$native_adaptive_chains(m$routines$adaptive_chains, args, states, seeds, threads)
      expect_identical(run$results, lapply(alone, `[[`, "res"), info = model)
      expect_identical(run$seeds, lapply(alone, `[[`, "seed"), info = model)
    }
  }
  expect_error(qm$native_adaptive_chains(m$routines$adaptive_chains, args, states, seeds[1:2], 2),
               "one generator state per chain")
  seeds[[2]][1] <- 10403L  # Mersenne-Twister
  expect_error(qm$native_adaptive_chains(m$routines$adaptive_chains, args, states, seeds, 2),
               "L'Ecuyer-CMRG")
})

test_that("a segment stores every thin-th row, with its sum of squares and move count", {
  m <- qm$model_info("gt")
  d <- synthetic_data(n = 21, noise = 0.05)
  start <- new_state(m, gt_truth)
  set.seed(3)
  all_rows <- adaptive_segment(m, d, start, warmup = 500, n_rows = 2000, thin = 1)
  set.seed(3)
  thinned <- adaptive_segment(m, d, start, warmup = 500, n_rows = 2000, thin = 7)
  expect_identical(as.vector(thinned$rows), qm$stored_rows(2000, 500, 7))
  idx <- qm$stored_rows(2000, 500, 7)
  expect_identical(thinned$log_chain, all_rows$log_chain[idx, , drop = FALSE])
  expect_identical(thinned$param_chain, all_rows$param_chain[idx, , drop = FALSE])
  # Moves counted from the full chain; residual sums of the stored states.
  lc <- all_rows$log_chain
  moved <- c(0, cumsum(rowSums(lc[-1, ] != lc[-nrow(lc), ]) > 0))
  expect_identical(as.vector(thinned$moves), moved[idx])
  f <- qm$model_stress("gt", thinned$log_chain[9, ], d$stretch)
  expect_equal(thinned$sse[9], sum((d$stress - f)^2), tolerance = 1e-12)
  # The starting row shows the starting values themselves.
  start$start <- unname(gt_truth)
  set.seed(3)
  first <- adaptive_segment(m, d, start, warmup = 500, n_rows = 10)
  expect_identical(first$param_chain[1, 1:5], unname(gt_truth))
  expect_identical(first$param_chain[1, 6:8],
                   unname(qm$model_info("gt")$crit_stretches(gt_truth)))
})

test_that("automatic length stops at the targets, reproducibly and whatever the cores", {
  d <- synthetic_data(n = 41, noise = 0.05)
  set.seed(11)
  fit <- calibrate(d, model = "st")
  s <- fit$settings
  expect_identical(s$sampler, "adaptive")
  expect_identical(s$stop_reason, "converged")
  last <- s$checks[nrow(s$checks), ]
  expect_identical(last$rows, s$chain_len)
  expect_true(last$max_rhat <= 1.01 && last$min_ess >= qm$auto_ess_target)
  # The checks before the last one missed the targets; this posterior is
  # close to normal, so none met them on long tails.
  expect_false(any(s$checks$long_tails))
  if (nrow(s$checks) > 1) {
    before <- s$checks[-nrow(s$checks), ]
    expect_true(all(before$max_rhat > 1.01 | before$min_ess < qm$auto_ess_target))
  }
  # The stored rows are those of the final thinning, as if thinned at once.
  expect_identical(fit$chains[[1]]$rows, qm$stored_rows(s$chain_len, s$adapt_end, s$thin))
  # The last check's diagnostics, which the fit takes over, are those of its
  # kept draws.
  expect_identical(fit$diagnostics,
                   qm$convergence_table(fit, fit$burn_in, qm$fit_quantities(fit)))
  expect_output(print(fit), "ran until R-hat <= 1.01")
  # This near-normal posterior passes the gate of the independent proposals.
  used <- vapply(fit$chains, function(ch) ch$independent[["used"]] == 1, TRUE)
  expect_gt(sum(used), 0)
  expect_identical(s$independent_chains, sum(used))
  expect_output(print(fit), paste0("independent proposals in ", sum(used), " of 4 chains"))
  set.seed(11)
  again <- calibrate(d, model = "st", cores = 1)
  expect_identical(again$chains, fit$chains)
  expect_identical(again$settings, fit$settings)
  # Chains that report their progress run as processes, the others on
  # threads: the same draws either way.
  set.seed(11)
  expect_silent(in_processes <- calibrate(d, model = "st", verbose = 1e9))
  expect_identical(in_processes$chains, fit$chains)
})

test_that("a kernel still mixing slowly after long rows starts its warm-up over with their shape", {
  # A weakly informed GT posterior: few, noisy points. Natural-scale steps
  # mix it well; without them the random walk still mixes slowly after long
  # rows, as it can on strongly curved measured curves.
  local_namespace_value("natural_prob", 0)
  d <- synthetic_data(n = 25, noise = 0.5)
  set.seed(1)
  fit <- suppressWarnings(calibrate(d, model = "gt", n_chains = 2, max_chain_len = 4e5))
  s <- fit$settings
  ch <- s$checks
  restarts <- which(diff(ch$warmup) != 0)
  # An early restart (a low ESS at the first check) and the one after long rows.
  expect_length(restarts, 2)
  late <- ch[restarts[2], ]
  expect_gte(late$rows - late$warmup, qm$auto_reshape_rows)
  expect_lt(late$min_ess, qm$auto_reshape_ess)
  # It lasts as long as the first warm-up (10 000 rows by default).
  expect_identical(s$adapt_end, late$rows + 10000)
  expect_identical(ch$warmup[restarts[2] + 1], s$adapt_end)
  # None after it, although the ESS stayed low: the budget ran out.
  expect_true(all(ch$warmup[-seq_len(restarts[2])] == s$adapt_end))
  expect_identical(s$stop_reason, "budget")
  expect_output(print(fit), paste0("the warm-up started over after rows ",
                                   format(ch$rows[restarts[1]], big.mark = ","), " and ",
                                   format(late$rows, big.mark = ",")), fixed = TRUE)
  # Both chains took the one shape of the pooled rows and kept it (only the
  # scales differ), rather than learning their own.
  ratio <- fit$chains[[1]]$prop_cov / fit$chains[[2]]$prop_cov
  expect_equal(ratio, matrix(ratio[1, 1], 5, 5, dimnames = dimnames(ratio)), tolerance = 1e-12)
  # After the new warm-up the stored rows are every thin-th, as always; the
  # rows of the earlier kernel are now warm-up rows, thinned alike, so that
  # the traces have no gap.
  rows <- fit$chains[[1]]$rows
  expected <- qm$stored_rows(s$chain_len, s$adapt_end, s$thin)
  expect_identical(rows[rows > s$adapt_end], expected[expected > s$adapt_end])
  warm <- rows[rows <= s$adapt_end]
  expect_identical(warm[1], 1)
  expect_lte(max(diff(warm)), 2 * s$thin)
  expect_gte(length(warm), s$adapt_end / (2 * s$thin))
  # The memory guard, which sees the settings before the run, allowed for them.
  expect_lte(length(rows), qm$settings_stored_rows(modifyList(s, list(adapt_end = 10000))))
  set.seed(1)
  again <- suppressWarnings(calibrate(d, model = "gt", n_chains = 2, max_chain_len = 4e5,
                                      cores = 1))
  expect_identical(again$chains, fit$chains)
})

test_that("the tail stretch is 1 for a normal and log(50) / log(2) / 3.4525 for a Laplace", {
  p <- stats::ppoints(1e5)
  laplace <- ifelse(p < 0.5, log(2 * p), -log(2 * (1 - p)))
  long <- log(50) / log(2) / (stats::qnorm(0.99) / stats::qnorm(0.75))
  cases <- list(normal = list(stats::qnorm(p), 1), laplace = list(laplace, long),
                # One long tail, on either side.
                left = list(log(p), long), right = list(-log(p), long),
                # Scale and location do not matter.
                shifted = list(3 + 0.01 * laplace, long))
  for (k in names(cases)) {
    expect_equal(qm$tail_stretch(cases[[k]][[1]]), cases[[k]][[2]], tolerance = 1e-3, label = k)
  }
  expect_identical(qm$tail_stretch(rep(2, 100)), NA_real_)
})

test_that("a run that meets its targets on long tails goes on to confirm them", {
  # A matrix modulus the data hardly inform, with a long lower tail.
  d <- synthetic_data(st_truth, n = 81, noise = 0.1)
  set.seed(2)
  fit <- calibrate(d, model = "st", n_chains = 2)
  s <- fit$settings
  ch <- s$checks
  met <- which(ch$long_tails)
  expect_length(met, 1)
  expect_true(ch$max_rhat[met] <= qm$auto_rhat_target && ch$min_ess[met] >= qm$auto_ess_target)
  # The next check falls at three times the rows after the warm-up, and the
  # run stops at the first check after it that meets the targets.
  post <- ch$rows[met] - ch$warmup[met]
  expect_identical(ch$rows[met + 1], ch$warmup[met] + post + min(2 * post, qm$auto_tail_max_rows))
  expect_identical(s$stop_reason, "converged")
  expect_identical(ch$rows[nrow(ch)], s$chain_len)
  expect_gt(max(apply(qm$pooled_draws(fit, fit$burn_in, "log"), 2, qm$tail_stretch)),
            qm$auto_tail_index)
  expect_output(print(fit), paste0("with long tails, ran on past the targets met at row ",
                                   format(ch$rows[met], big.mark = ","), " to confirm them"),
                fixed = TRUE)
  set.seed(2)
  expect_identical(calibrate(d, model = "st", n_chains = 2, cores = 1)$chains, fit$chains)
})

test_that("a run that spends its budget says so, and an explicit length is kept", {
  withr::local_options(quillmere.convergence_warnings = TRUE)
  d <- synthetic_data(n = 41, noise = 0.05)
  set.seed(5)
  w <- testthat::capture_warnings(
    fit <- calibrate(d, model = "gt", n_chains = 2, max_chain_len = 3000, adapt_end = 1000))
  expect_identical(fit$settings$stop_reason, "budget")
  expect_identical(fit$settings$chain_len, 3000)
  expect_length(w, 1)
  expect_match(w, "raise max_chain_len (now 3000)", fixed = TRUE)
  expect_output(print(fit), "stopped at the iteration budget")
  # Short of the run's own targets but within the warning's limits, it
  # still warns, and names what fell short at the last check.
  near <- fit
  near$diagnostics[] <- 1.005
  near$diagnostics[, c("ess_bulk", "ess_tail")] <- 600
  last <- nrow(near$settings$checks)
  cases <- list(
    list(rhat = 1.005, ess = 600, says = "the ESS fell short of the run's target"),
    list(rhat = 1.02, ess = 1200, says = "R-hat fell short of the run's target"),
    list(rhat = 1.02, ess = 600, says = "R-hat and the ESS fell short of the run's targets"))
  for (case in cases) {
    near$settings$checks$max_rhat[last] <- case$rhat
    near$settings$checks$min_ess[last] <- case$ess
    expect_warning(qm$warn_convergence(near), paste0(
      "the chains may not represent the posterior: ", case$says, " (largest R-hat ",
      format(case$rhat, nsmall = 3), ", target 1.01; smallest bulk or tail ESS ", case$ess,
      ", target 1000). The iteration budget ran out first"), fixed = TRUE)
  }
  near$settings$stop_reason <- "converged"
  expect_no_warning(qm$warn_convergence(near))
  set.seed(5)
  fixed <- suppressWarnings(calibrate(d, model = "gt", n_chains = 2, chain_len = 2500))
  expect_identical(fixed$settings$chain_len, 2500)
  expect_identical(fixed$settings$stop_reason, "fixed length")
  expect_identical(max(fixed$chains[[1]]$rows), 2500)
  expect_identical(fixed$chains[[1]]$rows, qm$stored_rows(2500, 500, 1))
})

test_that("the memory guard counts the rows the adaptive sampler holds", {
  info <- qm$model_info("gt")
  s <- qm$resolve_settings(synthetic_data(), chain_len = 1e7, n_chains = 4, cores = 4,
                           batch_len = 50, adapt_end = NULL, scale_step = 0.9,
                           target_rates = NULL, window_len = 20000, adapt = TRUE,
                           ig_shape = 2, ig_scale = NULL, thin = NULL, n_fits = 10,
                           verbose = FALSE, sampler = "adaptive")$settings
  adaptive <- qm$check_settings_storage(s, info, cores = 4, available = Inf)
  expect_lt(adaptive, 200e6)
  s$sampler <- "classic"
  classic <- qm$check_settings_storage(s, info, cores = 4, available = Inf)
  expect_gt(classic, 4 * 3 * 8 * 14 * 1e7)
})
