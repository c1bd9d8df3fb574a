# Parameter transforms between the model scale and the log (sampling) scale.

test_that("forward transforms are the element-wise natural logarithm", {
  set.seed(3)
  inputs <- list(c(1, exp(2), 0.5), numeric(0), c(0, -1, NaN, Inf, 1e-300),
                 rexp(400))  # long enough for a parallel evaluation
  for (x in inputs) {
    for (fn in c("rcpp_transf_true_params_gt", "rcpp_transf_true_params")) {
      expect_identical(suppressWarnings(native(fn, x)), matrix(suppressWarnings(log(x))),
                       info = fn)
    }
  }
  expect_equal(drop(native("rcpp_transf_true_params", c(1, exp(2), 0.5))), c(0, 2, -log(2)))
  expect_identical(native("rcpp_transf_true_params_gt", 0), matrix(-Inf))
})

# The backward transforms formed in R with the additions in the same order.
log_params_gt_r <- function(x) {
  r <- exp(x); n <- length(x)
  c(r, r[n - 2] + 1, (r[n - 2] + r[n - 1]) + 1, ((r[n - 2] + r[n - 1]) + r[n]) + 1)
}
log_params_st_r <- function(x) {
  r <- exp(x); n <- length(x)
  lower <- r[n - 1] + 1
  c(r, lower, lower + r[n])
}

test_that("backward transforms append the critical stretches", {
  expect_identical(native("rcpp_transf_log_params_gt", rep(0, 5)), matrix(c(1, 1, 1, 1, 1, 2, 3, 4)))
  expect_identical(native("rcpp_transf_log_params", rep(0, 4)), matrix(c(1, 1, 1, 1, 2, 3)))
  set.seed(4)
  cases <- list(
    log(c(2, 500, 0.02, 0.03, 0.05)), rnorm(5, sd = 3), rnorm(3), rnorm(7),
    c(0, 0, 800, -800, 1), c(1, 2, -800, -800, -800), c(0, 0, NaN, 0, 0)
  )
  for (k in 1:100) cases[[length(cases) + 1]] <- rnorm(5, -2, 2)
  for (x in cases) {
    expect_identical(native("rcpp_transf_log_params_gt", x), matrix(log_params_gt_r(x)))
  }
  # The ST stretches use the last two entries whatever the length.
  st_cases <- c(list(log(c(2, 500, 0.02, 0.08)), rnorm(2), rnorm(6), c(0, 0, 800, 1),
                 c(0, 0, -800, -800)), replicate(100, rnorm(4, -2, 2), simplify = FALSE))
  for (x in st_cases) {
    expect_identical(native("rcpp_transf_log_params", x), matrix(log_params_st_r(x)))
  }
  # Three entries: exp(a), exp(b), exp(c), then the three sums.
  x <- c(-0.3, 0.1, 0.7)
  e <- exp(x)
  expect_identical(drop(native("rcpp_transf_log_params_gt", x)),
                   c(e, e[1] + 1, (e[1] + e[2]) + 1, ((e[1] + e[2]) + e[3]) + 1))
  # Overflow and underflow: infinite or exactly-1 stretches, no error.
  expect_identical(drop(native("rcpp_transf_log_params_gt", c(0, 0, 800, 0, 0)))[6:8],
                   c(Inf, Inf, Inf))
  expect_identical(drop(native("rcpp_transf_log_params", c(0, 0, -800, -800)))[5:6], c(1, 1))
  # A backward then forward transform keeps the leading entries.
  x <- log(c(2, 500, 0.02, 0.03, 0.05))
  back <- native("rcpp_transf_log_params_gt", x)
  expect_equal(drop(native("rcpp_transf_true_params_gt", back))[1:5], x, tolerance = 1e-15)
})

test_that("backward transforms of too short vectors fail with an index error", {
  cases <- list(
    list("rcpp_transf_log_params_gt", numeric(0)), list("rcpp_transf_log_params_gt", 1),
    list("rcpp_transf_log_params_gt", c(1, 2)),
    list("rcpp_transf_log_params", numeric(0)), list("rcpp_transf_log_params", 1)
  )
  for (case in cases) {
    e <- caught(native(case[[1]], case[[2]]))
    expect_identical(class(e), c("std::out_of_range", "C++Error", "error", "condition"),
                     info = case[[1]])
    expect_identical(conditionMessage(e), "Mat::operator(): index out of bounds", info = case[[1]])
  }
})
