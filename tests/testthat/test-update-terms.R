# Prior ratio and the Metropolis acceptance probability.

prior_ratio_r <- function(prop, curr, means, sds) {
  n <- length(prop)
  ratios <- dnorm(prop, means[seq_len(n)], sds[seq_len(n)]) /
    dnorm(curr, means[seq_len(n)], sds[seq_len(n)])
  seq_prod(ratios)
}

test_that("the prior ratio is the running product of per-parameter density ratios", {
  set.seed(51)
  for (n in c(1, 2, 5, 9, 40)) {
    means <- rnorm(n)
    sds <- runif(n, 0.2, 3)
    prop <- means + rnorm(n) * sds * 2
    curr <- means + rnorm(n) * sds * 2
    expect_identical(native("rcpp_compute_prior_ratio", prop, curr, means, sds),
                     prior_ratio_r(prop, curr, means, sds), info = n)
  }
  # One running product: 1e195 * 1e195 overflows before the small factors
  # come (pairing even and odd factors would give 1).
  expect_identical(native("rcpp_compute_prior_ratio", c(0, 0, 30, 30), c(30, 30, 0, 0),
                          rep(0, 4), rep(1, 4)), Inf)
  # A single parameter: exactly one quotient of densities.
  expect_identical(native("rcpp_compute_prior_ratio", 0.3, -1.2, 0.1, 0.7),
                   dnorm(0.3, 0.1, 0.7) / dnorm(-1.2, 0.1, 0.7))
})

test_that("prior ratio edge cases", {
  ratio <- function(...) native("rcpp_compute_prior_ratio", ...)
  # No parameters: 1 whatever the other vectors hold.
  expect_identical(ratio(numeric(0), numeric(0), numeric(0), numeric(0)), 1)
  expect_identical(ratio(numeric(0), NaN, TRUE, -1), 1)
  expect_identical(ratio(c(0.4, -2), c(0.4, -2), c(0, 1), c(1, 3)), 1)
  # Longer curr, means and sds: extra elements ignored.
  expect_identical(ratio(c(0.4, 0.1), c(0.2, 0.3, 99), c(0, 1, NaN), c(1, 2, -5)),
                   ratio(c(0.4, 0.1), c(0.2, 0.3), c(0, 1), c(1, 2)))
  # A proposal whose density is exactly 0: the product is 0 ...
  expect_identical(ratio(c(0.1, 60), c(0.2, 1), c(0, 0), c(1, 1)), 0)
  # ... unless another factor is infinite (0 * Inf) or NaN.
  expect_identical(ratio(c(60, 1), c(1, 60), c(0, 0), c(1, 1)), NaN)
  expect_identical(ratio(c(60, 70), c(0, 1), c(0, 0), c(1, 1)), 0)
  # Both densities 0: NaN; current density 0 alone: Inf.
  expect_identical(ratio(60, 70, 0, 1), NaN)
  expect_identical(ratio(1, 60, 0, 1), Inf)
  # R's dnorm decides the odd standard deviations.
  expect_identical(suppressWarnings(ratio(c(0.5, 1), c(1, 1), c(0, 0), c(-1, 1))),
                   suppressWarnings(prior_ratio_r(c(0.5, 1), c(1, 1), c(0, 0), c(-1, 1))))
  expect_identical(ratio(0, 0, 0, 0), NaN)
})

test_that("short prior vectors fail with an index error", {
  good <- c(0.1, 0.2, 0.3)
  for (which in 2:4) {
    args <- list(good, good, good, good)
    args[[which]] <- good[1:2]
    expect_cpp_error(do.call(native, c("rcpp_compute_prior_ratio", args)),
                     "std::out_of_range", "Mat::operator(): index out of bounds", info = which)
  }
  expect_cpp_error(native("rcpp_compute_prior_ratio", good, numeric(0), numeric(0), numeric(0)),
                   "std::out_of_range", "Mat::operator(): index out of bounds")
})

test_that("the acceptance probability is min(1, prior ratio x likelihood ratio)", {
  set.seed(52)
  n <- 12
  y <- rnorm(n, 3)
  good <- y + rnorm(n, sd = 0.05)
  bad <- y + rnorm(n, sd = 0.2)
  means <- c(0, 1, -1, 0.5, 0)
  sds <- c(1, 0.5, 2, 1, 0.3)
  near <- means + 0.1
  far <- means + c(0.5, -0.3, 1, 0.2, 0.4)
  cases <- list(
    list(far, near, bad, good, 2, 0.01),    # worse on both counts: r < 1
    list(near, far, good, bad, 2, 0.01),    # better on both: r > 1, capped at 1
    list(far, near, good, bad, 2, 0.01),    # mixed
    list(near, near, good, good, 2, 0.01),  # nothing changes
    list(c(0, 1, -1, 0.5, 60), c(0, 1, -1, 0.5, 70), good, bad, 2, 0.01),  # NaN prior ratio
    list(near, far, replace(good, 3, NaN), bad, 2, 0.01),                  # NaN likelihood ratio
    list(far, near, good, bad + 50, 2, 1e-4)                               # ratio overflows
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    prior <- native("rcpp_compute_prior_ratio", case[[1]], case[[2]], means, sds)
    lik <- drop(native("rcpp_calc_post_pred_rat", y, case[[3]], case[[4]], case[[5]], case[[6]],
                       1:5, 5:1))
    r <- prior * lik[1]
    accept <- if (isTRUE(r < 1)) r else 1
    got <- native("rcpp_compute_trans_prob", case[[1]], case[[2]], means, sds, y, case[[3]],
                  case[[4]], case[[5]], case[[6]], 1:5, 5:1)
    expect_identical(got, matrix(c(accept, prior, lik)), info = k)
  }
  # The cases cover every branch of the minimum.
  accepts <- vapply(cases, function(case) {
    native("rcpp_compute_trans_prob", case[[1]], case[[2]], means, sds, y, case[[3]], case[[4]],
           case[[5]], case[[6]], 1:5, 5:1)[1]
  }, numeric(1))
  expect_true(accepts[1] < 1 && accepts[1] > 0)
  expect_identical(accepts[c(2, 4, 5, 6, 7)], rep(1, 5))
  same <- drop(native("rcpp_compute_trans_prob", near, near, means, sds, y, good, good, 2, 0.01,
                      0, 0))
  expect_identical(same[1:3], c(1, 1, 1))
  expect_identical(same[4], same[5])
})

test_that("a zero prior ratio skips the likelihood and its errors", {
  zeros <- matrix(c(0, 0, 0, 0, 0))
  expect_identical(native("rcpp_compute_trans_prob", 60, 0, 0, 1, 1:3, 1:2, 1:4, 2, 1, 1:2, 1),
                   zeros)
  expect_identical(native("rcpp_compute_trans_prob", c(60, 0), c(0, 0), c(0, 0), c(1, 1),
                          numeric(0), 1, 2, 2, 0, numeric(0), 1), zeros)
})

test_that("acceptance-probability errors: the prior's first, then the likelihood's", {
  sub <- function(a, b) sprintf("subtraction: incompatible matrix dimensions: 1x%d and 1x%d", a, b)
  cases <- list(
    # a short prior vector stops everything, whatever else is wrong
    list(list(c(0, 0), 0, c(0, 0), c(1, 1), 1:3, 1:2, 1:4, 2, 0, 1:2, 1),
         "std::out_of_range", "Mat::operator(): index out of bounds"),
    list(list(c(0, 0), c(0, 0), c(0, 0), 1, 1:3, 1:3, 1:3, 2, 1, 0, 0),
         "std::out_of_range", "Mat::operator(): index out of bounds"),
    # then the likelihood ratio's, in its own order
    list(list(0, 0, 0, 1, 1:3, 1:2, 1:4, 2, 1, 1:2, 1), "std::logic_error", sub(3, 2)),
    list(list(0, 0, 0, 1, 1:3, 1:3, 1:4, 2, 1, 1:2, 1), "std::logic_error", sub(3, 4)),
    list(list(0, 0, 0, 1, 1:3, 1:3, 1:3, 2, 0, 1:2, 1),
         "std::runtime_error", "inv(): matrix is singular"),
    list(list(0, 0, 0, 1, 1:6, 1:6, 1:6, 2, 0, 1:2, 1),
         "std::runtime_error", "inv(): matrix is singular"),
    list(list(0, 0, 0, 1, 1:3, 1:3, 1:3, 2, 1, 1:2, 1), "std::logic_error", sub(2, 1)),
    # a NaN prior ratio is not zero: the likelihood is evaluated
    list(list(60, 70, 0, 1, 1:3, 1:2, 1:3, 2, 1, 0, 0), "std::logic_error", sub(3, 2))
  )
  for (case in cases) {
    expect_cpp_error(do.call(native, c("rcpp_compute_trans_prob", case[[1]])),
                     case[[2]], case[[3]], info = case[[3]])
  }
})
