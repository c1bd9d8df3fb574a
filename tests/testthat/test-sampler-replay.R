# The samplers' use of R's random-number stream, replayed step by step in R.

test_that("a run replays from R's uniforms, exactly until the first adaptation", {
  for (model in sampler_models) {
    # Boundaries at 4, 8, ..., 24; the proposal adapts at 4, 8 and 12.
    args <- sampler_args(model, chain_len = 25, batch_len = 4, adapt_end = 12)
    set.seed(3)
    res <- run_sampler(model, args)
    seed_after_run <- .Random.seed
    set.seed(3)
    ref <- replay_sampler(model, args)
    expect_identical(.Random.seed, seed_after_run)

    expect_type(res, "list")
    expect_null(names(res))
    expect_length(res, 5)
    # Both outcomes occur, so the replay checks acceptance and rejection.
    expect_true(any(ref$accepted) && !all(ref$accepted))
    expect_identical(accepted_rows(res[[1]]), ref$accepted)

    # Rows 0 to 4 are formed with the diagonal starting factor.
    expect_identical(res[[1]][1:5, ], ref[[1]][1:5, ])
    expect_identical(res[[2]][1:5, ], ref[[2]][1:5, ])
    expect_identical(res[[3]], ref[[3]])
    # Later rows use the adapted factor, which R forms with other rounding.
    expect_equal(res[[1]], ref[[1]], tolerance = 1e-12)
    expect_equal(res[[2]], ref[[2]], tolerance = 1e-9)
    expect_equal(res[[4]], ref[[4]], tolerance = 1e-10)
    expect_equal(res[[5]], ref[[5]], tolerance = 1e-9)
  }
})

test_that("the same seed and arguments give the same results", {
  for (model in sampler_models) {
    args <- sampler_args(model, chain_len = 40, batch_len = 5, use_window = TRUE,
                         window_len = 8)
    set.seed(99)
    first <- run_sampler(model, args)
    set.seed(99)
    expect_identical(run_sampler(model, args), first)
    # A different seed moves the chain.
    set.seed(100)
    expect_false(identical(run_sampler(model, args)[[1]], first[[1]]))
  }
})

test_that("after a failure R's stream holds exactly the draws made before it", {
  for (model in sampler_models) {
    # Two iterations, then a one-row covariance fails at the boundary i = 2.
    args <- sampler_args(model, batch_len = 2)
    set.seed(5)
    err <- caught(run_sampler(model, args))
    expect_match(conditionMessage(err), "^addition: incompatible matrix dimensions")
    after_failure <- .Random.seed

    set.seed(5)
    replay_sampler(model, sampler_args(model, chain_len = 3, adapt = FALSE))
    expect_identical(after_failure, .Random.seed)
  }
})
