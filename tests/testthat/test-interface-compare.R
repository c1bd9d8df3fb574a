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
                                 "deviance_at_mean", "p_d", "dic", "delta_dic", "misfit_p",
                                 "are_best", "are_at_mean"))
  expect_identical(tab$misfit_p, c(gt$adequacy$check$p_value, st$adequacy$check$p_value))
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
  expect_identical(with_loo[names(tab)], `attr<-`(tab, "verdict", NULL))
  expect_identical(names(with_loo)[-seq_along(tab)],
                   c("elpd_loo", "se_elpd_loo", "p_loo", "looic", "elpd_diff", "se_diff",
                     "max_pareto_k", "n_high_k"))
  expect_gt(with_loo$elpd_loo[1], with_loo$elpd_loo[2])
  expect_identical(with_loo$elpd_diff[1], 0)
  expect_equal(with_loo$elpd_diff[2], with_loo$elpd_loo[2] - with_loo$elpd_loo[1])
  expect_equal(with_loo$looic, -2 * with_loo$elpd_loo)
  expect_true(all(with_loo$se_diff >= 0 & with_loo$max_pareto_k < 0.7))
  expect_identical(dim(attr(with_loo, "loo")$gt$pointwise)[1], nrow(d))
  # Printed with the verdict of the elpd difference.
  expect_output(print(with_loo), paste0("Verdict: GT is better supported than ST (elpd difference ",
                                        format(round(-with_loo$elpd_diff[2], 1), nsmall = 1)),
                fixed = TRUE)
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

test_that("the comparison's verdict follows the elpd difference, its SE and the adequacy check", {
  tab <- function(diff, se, misfit = c(0.5, 0.5), loo = TRUE) {
    t <- data.frame(model = c("GT", "ST"), dic = c(10, 10 - diff), delta_dic = c(diff, 0),
                    misfit_p = misfit, row.names = c("gt", "st"))
    if (loo) {
      t$elpd_diff <- c(0, -diff)
      t$se_diff <- c(0, se)
    }
    t
  }
  cases <- list(
    list(tab(24.8, 3.4), "Verdict: GT is better supported than ST (elpd difference 24.8, SE 3.4)."),
    list(tab(5, 3), "no clear difference between GT and ST (elpd difference 5.0, SE 3.0: |difference| < 2 SE)"),
    list(tab(0.03, 0.01), "no clear difference between GT and ST (elpd difference 0.0, SE 0.0: a difference below 4 is small)"),
    list(tab(30, 3, misfit = c(0.001, 0.002)), "but GT and ST miss the curve systematically (misfit_p < 0.01), so no model describes it"),
    list(tab(30, 3, misfit = c(0.4, 0.002)), "but ST misses the curve systematically (misfit_p < 0.01), so only the others describe it"),
    list(tab(3.2, NA, loo = FALSE), "Verdict: ST has the smallest DIC, by 3.2")
  )
  for (cs in cases) expect_match(comparison_verdict(cs[[1]]), cs[[2]], fixed = TRUE)
  t <- tab(24.8, 3.4)
  rownames(t) <- c("fascicle", "st")
  expect_match(comparison_verdict(t), "fascicle is better supported than ST", fixed = TRUE)
})
