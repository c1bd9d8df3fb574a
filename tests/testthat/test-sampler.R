# Both samplers: failures, set-up and run behaviour, checked on each model
# with the model's own values where they differ.

test_that("every reachable failure, with its class and message", {
  for (model in sampler_models) expect_sampler_failures(model)
})

test_that("chain_len = 1 returns the set-up without drawing", {
  gt_init <- c(2.1, 480, 0.0253, 0.0448, 0.0236)
  st_init <- c(2.1, 480, 0.0206, 0.0249)
  cases <- list(
    list(model = sampler_models$gt, init = gt_init, n_fits = 3,
         prior_sds = c(0.3, 0.1, 0.25, 0.5, 0.05),
         stretches = c(gt_init[3] + 1, (gt_init[3] + gt_init[4]) + 1,
                       ((gt_init[3] + gt_init[5]) + gt_init[4]) + 1),
         # Stretch sums whose value depends on the order of the additions:
         # crit_upper added in index order differs.
         other_order = list(col = 8, value = ((gt_init[3] + gt_init[4]) + gt_init[5]) + 1)),
    list(model = sampler_models$st, init = st_init, n_fits = 2,
         prior_sds = c(0.3, 0.1, 0.25, 0.5),
         stretches = c(st_init[3] + 1, (st_init[3] + st_init[4]) + 1),
         # crit_upper of the starting row differs from the transform's
         # (exp + 1) + exp order for these values.
         other_order = list(col = 6, value = (st_init[3] + 1) + st_init[4]))
  )
  for (case in cases) {
    model <- case$model
    init <- case$init
    args <- sampler_args(model, init_params = init, chain_len = 1, n_fits = case$n_fits,
                         prior_sds = case$prior_sds)
    set.seed(8)
    seed <- .Random.seed
    res <- run_sampler(model, args)
    expect_identical(.Random.seed, seed, label = model$name)

    fit <- model_stress(model, log(init), args$stretch)
    err0 <- native("rcpp_calc_ave_rel_err", args$data_stress, fit)
    expect_identical(res[[1]], matrix(log(init), 1), label = model$name)
    row0 <- c(init, case$stretches, err0)
    expect_identical(res[[2]], matrix(row0, 1), label = model$name)
    expect_false(identical(row0[case$other_order$col], case$other_order$value),
                 label = model$name)
    expect_identical(res[[3]], matrix(numeric(0), 0, 1), label = model$name)
    expect_identical(res[[4]], diag(args$prior_sds) * initial_proposal_scale, label = model$name)
    expect_identical(res[[5]], rbind(c(1, err0, init),
                                     matrix(empty_fit_error, case$n_fits - 1, model$a + 2)),
                     label = model$name)
  }
})

test_that("both samplers: every row follows from its state, and the closest fits are the best ones", {
  for (model in sampler_models) {
    a <- model$a
    args <- sampler_args(model, chain_len = 80, batch_len = 5, adapt_end = 40, n_fits = 4)
    set.seed(21)
    res <- run_sampler(model, args)
    log_chain <- res[[1]]
    param_chain <- res[[2]]
    acc <- accepted_rows(log_chain)
    expect_true(sum(acc) >= 5 && sum(!acc) >= 5)
    for (i in seq_along(acc)) {
      if (acc[i]) {
        state <- log_chain[i + 1, ]
        fit <- model_stress(model, state, args$stretch)
        expect_identical(param_chain[i + 1, ],
                         c(drop(native(model$to_model, state)),
                           native("rcpp_calc_ave_rel_err", args$data_stress, fit)))
      } else {
        # A rejected proposal repeats the whole row, fit error included.
        expect_identical(param_chain[i + 1, ], param_chain[i, ])
      }
    }
    # Offered fits: the start (label 1) and every accepted state (label i).
    rows <- c(1, which(acc) + 1)
    offered <- cbind(c(1, which(acc)), param_chain[rows, err_col(model)],
                     param_chain[rows, seq_len(a), drop = FALSE])
    best <- offered[order(offered[, 2])[seq_len(args$n_fits)], ]
    expect_identical(res[[5]], unname(best))
  }
})

test_that("both samplers: batch rates come from the chain; adaptation off keeps the proposal", {
  settings <- list(
    list(chain_len = 23, batch_len = 5, adapt = TRUE, adapt_end = 100),  # 2 iterations left over
    list(chain_len = 21, batch_len = 4, adapt = FALSE, adapt_end = 100),
    list(chain_len = 21, batch_len = 4, adapt = TRUE, adapt_end = 3)
  )
  for (model in sampler_models) {
    for (s in settings) {
      args <- do.call(sampler_args, c(list(model), s))
      set.seed(4)
      res <- run_sampler(model, args)
      b <- s$batch_len
      n_batches <- (s$chain_len - 1) %/% b
      acc <- accepted_rows(res[[1]])
      rates <- vapply(seq_len(n_batches), function(k) sum(acc[(k - 1) * b + seq_len(b)]) / b, 0)
      expect_identical(res[[3]], matrix(rates))
      adapted <- s$adapt && s$adapt_end >= b
      expect_identical(identical(res[[4]], diag(args$prior_sds) * initial_proposal_scale), !adapted)
    }
  }
})

test_that("both samplers: a rate equal to a bound keeps the scale, beyond a bound it moves", {
  for (model in sampler_models) {
    # One adaptive boundary at the last iteration, so every run below has
    # the same chain and only the scale applied to the covariance differs.
    run <- function(target) {
      set.seed(11)
      run_sampler(model, sampler_args(model, chain_len = 9, batch_len = 8, adapt_end = 8,
                                      scale_step = 0.8, target_rates = target))
    }
    base <- run(c(0, 1))
    rate <- base[[3]][1]
    expect_true(rate > 0 && rate < 1)
    for (target in list(rate, c(rate, 1), c(0, rate), c(rate, rate))) {
      expect_identical(run(target)[[4]], base[[4]])
    }
    expect_identical(run(rate + 0.01)[[4]], base[[4]] * (0.8 * 0.8))
    expect_identical(run(c(0, rate - 0.01))[[4]], base[[4]] * ((2 - 0.8) * (2 - 0.8)))
  }
})

test_that("both samplers: the covariance uses rows 1 to i - 1, or the window once i exceeds it", {
  # Adaptive boundaries at 4 and 8; expected rows (0-based) of the last one.
  cases <- list(
    list(chain_len = 5, use_window = FALSE, window_len = 2, rows = 1:3),
    list(chain_len = 5, use_window = TRUE, window_len = 2, rows = 2:3),
    list(chain_len = 5, use_window = TRUE, window_len = 4, rows = 1:3),
    list(chain_len = 9, use_window = FALSE, window_len = 4, rows = 1:7),
    list(chain_len = 9, use_window = TRUE, window_len = 4, rows = 4:7),
    list(chain_len = 9, use_window = TRUE, window_len = 6, rows = 2:7),
    list(chain_len = 9, use_window = TRUE, window_len = 8, rows = 1:7)
  )
  for (model in sampler_models) {
    for (case in cases) {
      args <- sampler_args(model, chain_len = case$chain_len, batch_len = 4, adapt_end = 8,
                           use_window = case$use_window, window_len = case$window_len,
                           target_rates = c(0, 1))
      # A seed whose early acceptances make every pair of selections differ.
      set.seed(50)
      res <- run_sampler(model, args)
      emp <- cov(res[[1]][case$rows + 1, ])
      expect_equal(res[[4]], emp + diag(model$a) * cov_jitter, tolerance = 1e-12)
    }
  }
})

test_that("both samplers: scale changes accumulate over the boundaries", {
  for (model in sampler_models) {
    for (case in list(list(target = c(2, 3), factor = 0.8), list(target = -1, factor = 1.2))) {
      args <- sampler_args(model, chain_len = 13, batch_len = 4, adapt_end = 12,
                           scale_step = 0.8, target_rates = case$target)
      set.seed(6)
      res <- run_sampler(model, args)
      emp <- cov(res[[1]][2:12, ])
      expect_equal(res[[4]], (emp + diag(model$a) * cov_jitter) * case$factor^6,
                   tolerance = 1e-12)
    }
  }
})

test_that("both samplers: progress lines every print_every iterations", {
  cases <- list(
    list(print_every = 3, chain_len = 10, lines = sprintf("iteration: %d", c(3, 6, 9))),
    list(print_every = 1, chain_len = 4, lines = sprintf("iteration: %d", 1:3)),
    list(print_every = 9, chain_len = 10, lines = "iteration: 9"),
    list(print_every = 10, chain_len = 10, lines = character(0))
  )
  for (model in sampler_models) {
    for (case in cases) {
      args <- sampler_args(model, print_every = case$print_every, chain_len = case$chain_len)
      set.seed(1)
      expect_identical(capture.output(res <- run_sampler(model, args)), case$lines)
    }
  }
})

test_that("both samplers: the acceptance decision where the plain-density ratio is 0 or NaN", {
  # Each run is replayed in R (with the decision from the log posteriors
  # wherever prior ratio x likelihood ratio is NaN), so every iteration's
  # decision and its uniform draw are checked. `check` adds what the case
  # must show.
  err <- function(model, res) res[[2]][, err_col(model)]
  for (model in sampler_models) {
    # Some decisions in log space, not every proposal accepted, and no state
    # whose stresses overflow (its fit error would not be finite).
    overflow_rejected <- function(res, ref) {
      expect_true(any(ref$log_space))
      expect_false(all(ref$accepted))
      expect_true(all(is.finite(err(model, res))))
    }
    a <- model$a
    init <- sampler_args(model)$init_params
    # Stretches to 2, where a matrix modulus above about 5e307 overflows the
    # stress; data fitted by the modulus `fitted`, a prior around it, and a
    # likelihood scale of 1e308 that keeps the log likelihood of such fits
    # finite.
    huge <- function(fitted) {
      list(data = sampler_data(model, params = replace(init, 1, fitted),
                               stretch = seq(1, 2, length.out = 12)),
           prior_means = replace(log(model$truth), 1, log(fitted)),
           prior_sds = replace(rep(0.1, a), 1, 2), ig_shape = 1, ig_scale = 1e308)
    }
    cases <- list(
      list(label = "zero prior ratio",
           # The first parameter starts at log 1 = 0, the mean of a prior so
           # narrow that every proposal (moving it by about 1e-101) has
           # density 0: a ratio of 0, never accepted.
           change = list(init_params = replace(init, 1, 1), prior_means = c(0, log(init[-1])),
                         prior_sds = c(1e-200, rep(0.1, a - 1))),
           check = function(res, ref) {
             expect_true(!any(ref$accepted) && !any(ref$log_space))
           }),
      list(label = "every prior density 0",
           # Both prior densities of every parameter are 0, so each plain
           # ratio is 0/0; in log space the proposals nearer the prior
           # means are the likelier ones.
           change = list(prior_means = log(init) + 100),
           check = function(res, ref) {
             expect_true(all(ref$log_space))
             expect_true(any(ref$accepted) && !all(ref$accepted))
           }),
      list(label = "start far in the prior tail",
           change = list(init_params = replace(init, 1, 1e-300)),
           check = function(res, ref) {
             expect_true(all(ref$log_space))
             expect_true(any(ref$accepted) && !all(ref$accepted))
             n <- nrow(res[[1]])
             expect_gt(res[[1]][n, 1], res[[1]][1, 1])
           }),
      list(label = "vague priors",
           # Proposals of sd 450 on the log scale: many of them overflow.
           change = list(prior_sds = rep(1e6, a)),
           check = overflow_rejected),
      list(label = "proposals that overflow",
           # A start whose stresses are finite, proposals of a larger
           # modulus whose stresses are not (a NaN log likelihood).
           change = c(huge(4e307), list(init_params = replace(init, 1, 4e307))),
           check = overflow_rejected),
      list(label = "a start that overflows",
           # The starting stresses overflow (a NaN log likelihood): the
           # first proposal with finite stresses is accepted, and from there
           # the chain moves as usual.
           change = c(huge(1e307), list(init_params = replace(init, 1, 1e308))),
           check = function(res, ref) {
             first <- which(ref$accepted)[1]
             expect_true(ref$log_space[first])
             expect_false(is.finite(err(model, res)[1]))
             expect_true(all(is.finite(err(model, res)[-seq_len(first)])))
             expect_true(any(!ref$accepted[-seq_len(first)]))
           })
    )
    for (case in cases) {
      label <- paste(model$name, case$label)
      args <- do.call(sampler_args, c(list(model), case$change,
                                      list(chain_len = 40, adapt = FALSE)))
      set.seed(9)
      res <- run_sampler(model, args)
      seed_after_run <- .Random.seed
      set.seed(9)
      ref <- replay_sampler(model, args)
      expect_identical(res, unname(ref[1:5]), label = label)
      expect_identical(.Random.seed, seed_after_run, label = label)
      expect_identical(accepted_rows(res[[1]]), ref$accepted, label = label)
      case$check(res, ref)
    }
  }
})

test_that("both samplers: a singular proposal covariance falls back to its eigen square root", {
  for (model in sampler_models) {
    a <- model$a
    init <- sampler_args(model)$init_params
    # A prior sd of the smallest subnormal makes prop_cov singular (0.2 times
    # it is 0): the Cholesky factorisation fails, the eigen square root holds
    # that parameter still, at its prior mean. There its density overflows
    # (a plain ratio of Inf / Inf) while its log density is finite, so the
    # other parameters and the fit decide.
    args <- sampler_args(model, prior_sds = c(5e-324, rep(0.1, a - 1)),
                         prior_means = replace(log(model$truth), 1, log(init[1])),
                         chain_len = 30, adapt = FALSE)
    set.seed(12)
    res <- run_sampler(model, args)
    log_chain <- res[[1]]
    expect_true(all(log_chain[, 1] == log_chain[1, 1]))
    acc <- accepted_rows(log_chain)
    expect_true(any(acc) && !all(acc))
    # Every accepted proposal moves all the other parameters.
    moved <- log_chain[-1, -1, drop = FALSE] != log_chain[-nrow(log_chain), -1, drop = FALSE]
    expect_true(all(moved[acc, ]))
    expect_identical(res[[4]], diag(args$prior_sds) * initial_proposal_scale)
    set.seed(12)
    ref <- replay_sampler(model, args)
    expect_identical(res, unname(ref[1:5]))
    expect_true(all(ref$log_space))
  }
})
