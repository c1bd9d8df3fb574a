test_that("DIC prefers the model that generated the data", {
  # A strongly skewed triangle, which the symmetric model cannot follow.
  skewed <- c(ncm_modulus = 2, fib_modulus = 800, lower_excess = 0.01, mode_gap = 0.005,
              upper_gap = 0.06)
  d <- synthetic_data(skewed, n = 41, noise = 0.1)
  set.seed(5)
  gt <- calibrate(d, model = "gt", chain_len = 6000, n_chains = 2)
  st <- calibrate(d, model = "st", chain_len = 6000, n_chains = 2)
  tab <- compare_fits(gt = gt, st = st, loo = FALSE)
  expect_identical(rownames(tab), c("gt", "st"))
  expect_identical(names(tab), c("model", "n_params", "n_draws", "mean_deviance",
                                 "deviance_at_mean", "p_d", "dic", "delta_dic", "are_best",
                                 "are_at_mean"))
  expect_identical(tab$model, c("GT", "ST"))
  expect_identical(tab$n_params, c(5L, 4L))
  expect_lt(tab$dic[1], tab$dic[2])
  expect_identical(tab$delta_dic, tab$dic - min(tab$dic))
  expect_equal(tab$dic, tab$mean_deviance + tab$p_d)
  # The effective number of parameters is close to the number of parameters.
  expect_true(all(tab$p_d > 1 & tab$p_d < 2 * tab$n_params))
  expect_identical(tab$are_best, c(gt$closest_fits$fit_error[1], st$closest_fits$fit_error[1]))
  expect_true(all(tab$are_best <= tab$are_at_mean))
  # Unnamed fits are labelled by model; a list works as well.
  expect_identical(rownames(compare_fits(list(gt, gt), loo = FALSE)), c("gt", "gt.1"))

  # PSIS-LOO agrees, with differences and Pareto k diagnostics.
  set.seed(9)
  with_loo <- compare_fits(gt = gt, st = st, loo_draws = 400)
  expect_identical(with_loo[names(tab)], tab)
  expect_identical(names(with_loo)[-seq_along(tab)],
                   c("elpd_loo", "se_elpd_loo", "p_loo", "looic", "elpd_diff", "se_diff",
                     "max_pareto_k", "n_high_k"))
  expect_gt(with_loo$elpd_loo[1], with_loo$elpd_loo[2])
  expect_identical(with_loo$elpd_diff[1], 0)
  expect_equal(with_loo$elpd_diff[2], with_loo$elpd_loo[2] - with_loo$elpd_loo[1])
  expect_equal(with_loo$looic, -2 * with_loo$elpd_loo)
  expect_true(all(with_loo$se_diff >= 0 & with_loo$max_pareto_k < 0.7))
  expect_identical(dim(attr(with_loo, "loo")$gt$pointwise)[1], nrow(d))
  # The variance draws come from R's generator.
  set.seed(9)
  expect_identical(compare_fits(gt = gt, st = st, loo_draws = 400), with_loo)
})

test_that("the deviance is -2 times the native log likelihood of each draw", {
  fit <- quick_fit("gt", n_chains = 1)
  s <- fit$settings
  d <- fit$data
  draws <- fit$chains[[1]]$log_chain[c(700, 1500, 3000), ]
  qm <- asNamespace("Quillmere")
  sse <- qm$draw_sse(fit, draws)
  for (k in 1:3) {
    f <- tendon_stress(d$stretch, stats::setNames(exp(draws[k, ]), names(gt_truth)))
    ll <- native("rcpp_calc_post_pred_rat", d$stress, f, f, s$ig_shape, s$ig_scale, 1, 1)[2]
    expect_equal(qm$t_log_lik(sse[k], nrow(d), s$ig_shape, s$ig_scale), ll, tolerance = 1e-12)
  }
})

test_that("fits of different data or noise priors are not compared silently", {
  a <- quick_fit("gt")
  set.seed(1)
  b <- calibrate(synthetic_data(seed = 99), chain_len = 1000)
  expect_error(compare_fits(a = a, b = b), "calibrated to different data", class = "quillmere_input_error")
  set.seed(1)
  c2 <- calibrate(synthetic_data(), model = "st", chain_len = 1000, ig_scale = 1)
  expect_warning(compare_fits(a, c2), "different noise priors")
  expect_error(compare_fits(a, "b"), "argument 2 is not", class = "quillmere_input_error")
})
