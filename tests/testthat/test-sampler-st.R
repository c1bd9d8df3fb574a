# ST sampler: failures and set-up. The run behaviour shared with the GT
# sampler is checked for both samplers in test-sampler-gt.R.

test_that("ST sampler: every reachable failure, with its class and message", {
  expect_sampler_failures(sampler_models$st)
})

test_that("ST sampler: chain_len = 1 returns the set-up without drawing", {
  model <- sampler_models$st
  # crit_upper of the starting row differs from the transform's
  # (exp + 1) + exp order for these values.
  init <- c(2.1, 480, 0.0206, 0.0249)
  args <- sampler_args(model, init_params = init, chain_len = 1, n_fits = 2,
                       prior_sds = c(0.3, 0.1, 0.25, 0.5))
  set.seed(8)
  seed <- .Random.seed
  res <- run_sampler(model, args)
  expect_identical(.Random.seed, seed)

  fit <- model_stress(model, log(init), args$stretch)
  err0 <- native("rcpp_calc_ave_rel_err", args$data_stress, fit)
  expect_identical(res[[1]], matrix(log(init), 1))
  row0 <- c(init, init[3] + 1, (init[3] + init[4]) + 1, err0)
  expect_identical(res[[2]], matrix(row0, 1))
  expect_false(identical(row0[6], (init[3] + 1) + init[4]))
  expect_identical(res[[3]], matrix(numeric(0), 0, 1))
  expect_identical(res[[4]], diag(args$prior_sds) * 0.2)
  expect_identical(res[[5]], rbind(c(1, err0, init), matrix(1e6, 1, 6)))
})
